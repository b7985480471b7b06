// The reader of diphone group files (tools/group2voice) on tiny files built here: what a valid
// file holds, and that every truncation or corruption is refused with a message. Then the
// converter itself on files built to make it hold more than its bounds allow.
#include "group_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with __SANITIZE_ADDRESS__, clang through __has_feature. The
// __has_feature call sits in an #if of its own because a preprocessor that lacks it could not
// parse the call in the same condition as the defined() check.
#define KAVEL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAVEL_UNDER_ASAN 1
#endif
#endif

namespace group2voice {
namespace {

using Keys = std::vector<std::pair<std::string, std::string>>;

// Replaces the value where the key already stands and appends only a new key. The order matters,
// because header() writes the keys in vector order and EST_File has to stay on the first line.
void set(Keys& keys, const std::string& key, const std::string& value) {
  for (auto& [k, v] : keys) {
    if (k == key) {
      v = value;
      return;
    }
  }
  keys.emplace_back(key, value);
}

// One diphone of a group file as written: its track's header keys and frames (time, then power
// and predictor coefficients), its residual, and its .snd header.
struct Entry {
  std::string name;
  // Counted from 0: with the three frames below, 2 is still accepted and 3 is refused as past the
  // last frame.
  size_t boundaryFrame = 1;
  // These keys are written as they stand and are not derived from the frames, so a test can make
  // the header disagree with the data. NumChannels counts the power and the two coefficients, not
  // the time or the break flag.
  Keys trackKeys = {{"EST_File", "Track"}, {"DataType", "binary"}, {"NumFrames", "3"},
                    {"ByteOrder", "01"},   {"NumChannels", "3"},   {"BreaksPresent", "true"},
                    {"CommentChar", ";"}};
  std::vector<std::vector<float>> frames = {
      {0.0025f, 1.5f, 0.5f, -0.25f}, {0.005f, 2.0f, 0.75f, -0.5f}, {0.0075f, 1.0f, 0.25f, 0.125f}};
  // As mu-law these bytes decode to kResidual, one sample each. For example 0xF0 inverted is 0x0F,
  // exponent 0 and mantissa 15, which gives 15 * 8 + 132 - 132 = 120; 0x70 differs only in the
  // sign bit and gives -120.
  std::vector<uint8_t> residual = {0xFF, 0x80, 0x00, 0x7F, 0xF0, 0x70, 0xAB, 0x2B};
  uint32_t magic = 0x2e736e64;                                                       // ".snd"
  uint32_t headerSize = 24, dataSize = 0, encoding = 1, rate = 16000, channels = 1;  // 0: whole
  // A line given here goes into the index unchanged, so it has to bring its own newline.
  std::string indexLine;  // "" for the line that the layout gives
};

struct GroupFile {
  // NumEntries is fixed text, not the size of `entries`: a test that uses another number of
  // entries has to set it as well.
  Keys indexKeys = {{"EST_File", "index"},
                    {"DataType", "ascii"},
                    {"NumEntries", "2"},
                    {"IndexName", "tiny"},
                    {"DataFormat", "grouped"},
                    {"Version", "2"},
                    {"track_file_format", "est_binary"},
                    {"sig_file_format", "snd"}};
  std::vector<Entry> entries;
};

// Where the parts of a built file lie.
struct Layout {
  // Index lines need offsets relative to this, while byte edits and messages of the reader use
  // absolute ones; subtract base to get from the second to the first.
  size_t base = 0;  // the data after the index, from which its offsets count
  std::vector<size_t> track, frames, signal;  // absolute offsets per entry
};

// The .snd header fields are big-endian whatever ByteOrder the track declares: 24 becomes 00 00 00
// 18.
void bigEndian(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += char((v >> shift) & 0xFF);
}

std::string header(const Keys& keys) {
  std::string text;
  for (const auto& [k, v] : keys) text += k + " " + v + "\n";
  return text + "EST_Header_End\n";
}

// Lays out the data first and the index afterwards, since the index lines hold offsets into the
// data. These count from the end of the index, so its own length does not change them. For tiny()
// a track header takes 118 bytes, its frames 60 and the signal 32: the tracks lie at 0 and 210,
// the signals at 178 and 388, and the data ends at 420.
std::string build(const GroupFile& g, Layout* layout = nullptr) {
  std::string data;
  std::vector<std::pair<size_t, size_t>> offsets;
  Layout l;
  for (const Entry& e : g.entries) {
    l.track.push_back(data.size());
    // The signal's offset is unknown until the track has been written, so 0 holds its place until
    // then.
    offsets.emplace_back(data.size(), 0);
    data += header(e.trackKeys);
    l.frames.push_back(data.size());
    // The float layout follows the header keys, so setting ByteOrder or BreaksPresent in a test
    // changes the bytes with it and the file stays consistent.
    bool swap = false, breaks = false;
    for (const auto& [k, v] : e.trackKeys) {
      swap = swap || (k == "ByteOrder" && v == "10");
      breaks = breaks || (k == "BreaksPresent" && v == "true");
    }
    for (const auto& frame : e.frames) {
      std::vector<float> values = frame;
      // The break flag stands between the time and the power: {time, power, c1, c2} becomes {time,
      // 1, power, c1, c2}, five floats or 20 bytes a frame.
      if (breaks) values.insert(values.begin() + 1, 1.0f);
      for (float f : values) {
        char b[4];
        std::memcpy(b, &f, 4);
        // memcpy gives the host's byte order, which is the "01" order on a little-endian machine;
        // "10" is the same four bytes reversed.
        if (swap) std::swap(b[0], b[3]), std::swap(b[1], b[2]);
        data.append(b, 4);
      }
    }
    l.signal.push_back(data.size());
    offsets.back().second = data.size();
    bigEndian(data, e.magic);
    bigEndian(data, e.headerSize);
    // A nonzero dataSize is written even if it is wrong: 9 on the last entry claims one byte more
    // than its 8 residual bytes, and so runs past the end of the file.
    bigEndian(data, e.dataSize ? e.dataSize : uint32_t(e.residual.size()));
    bigEndian(data, e.encoding);
    bigEndian(data, e.rate);
    bigEndian(data, e.channels);
    // Pads only headers of 25 to 64 bytes. A claimed size of 16 would make the subtraction wrap
    // around, and one of 1u << 31 would append 2 GiB; both are just written into the field, with
    // 24 bytes of header behind them.
    data.append(e.headerSize > 24 && e.headerSize <= 64 ? e.headerSize - 24 : 0, '\0');
    data.append(e.residual.begin(), e.residual.end());
  }
  std::string index = header(g.indexKeys);
  for (size_t i = 0; i < g.entries.size(); ++i) {
    const Entry& e = g.entries[i];
    index += e.indexLine.empty() ? e.name + " " + std::to_string(offsets[i].first) + " " +
                                       std::to_string(offsets[i].second) + " " +
                                       std::to_string(e.boundaryFrame) + "\n"
                                 : e.indexLine;
  }
  // Only now is the index length known, so the offsets gathered above are moved from relative to
  // absolute here.
  l.base = index.size();
  for (auto* v : {&l.track, &l.frames, &l.signal}) {
    for (size_t& at : *v) at += l.base;
  }
  if (layout) *layout = l;
  return index + data;
}

// The second entry differs from the first in its boundary frame and last time, so a reader that
// mixed up the two units would be noticed. The fuzz seed is compared with this file byte for byte.
GroupFile tiny() {
  GroupFile g;
  g.entries.resize(2);
  g.entries[0].name = "pau-a";
  g.entries[1].name = "a-pau";
  g.entries[1].boundaryFrame = 2;
  g.entries[1].frames[2][0] = 0.01f;
  return g;
}

// The residual bytes above as the reader decodes them (G.711 mu-law on a 16-bit scale).
const std::vector<double> kResidual = {0, 32124, -32124, -0.0, 120, -120, 5116, -5116};

TEST(GroupFileTest, ReadsWhatATinyFileHolds) {
  struct Case {
    const char* name;
    std::function<void(Entry&)> variant;
  };
  const Case cases[] = {
      {"as recorded: little-endian floats with break flags, mu-law", [](Entry&) {}},
      {"big-endian floats", [](Entry& e) { set(e.trackKeys, "ByteOrder", "10"); }},
      {"no break flags", [](Entry& e) { set(e.trackKeys, "BreaksPresent", "false"); }},
      {"16-bit linear residual, a longer .snd header",
       [](Entry& e) {
         e.encoding = 3;
         // The 8 bytes beyond the usual 24 are zero padding from build(). A reader that took the
         // samples from byte 24 would see four extra zeros instead of the first sample.
         e.headerSize = 32;
         e.residual.clear();
         for (double v : kResidual) {
           // The cast goes through int16_t so that a negative value becomes its two's complement:
           // -32124 turns into 0x8284, written as 0x82, 0x84. The -0.0 is written as 0, which
           // still compares equal to it.
           const auto u = uint16_t(int16_t(v));
           e.residual.push_back(uint8_t(u >> 8));
           e.residual.push_back(uint8_t(u & 0xFF));
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GroupFile g = tiny();
    for (Entry& e : g.entries) c.variant(e);
    std::vector<GroupUnit> units;
    std::string error;
    ASSERT_TRUE(parseGroupFile(build(g), units, error)) << error;
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].left, "pau");
    EXPECT_EQ(units[0].right, "a");
    EXPECT_EQ(units[1].left, "a");
    EXPECT_EQ(units[1].right, "pau");
    for (size_t u = 0; u < 2; ++u) {
      SCOPED_TRACE(u);
      const Entry& e = g.entries[u];
      EXPECT_EQ(units[u].boundaryFrame, e.boundaryFrame);
      EXPECT_EQ(units[u].rate, 16000);
      ASSERT_EQ(units[u].frames.size(), e.frames.size());
      for (size_t f = 0; f < e.frames.size(); ++f) {
        // Both sides come from the same float, and widening a float to double is exact. This is
        // also why the coefficients can be compared as whole vectors.
        EXPECT_DOUBLE_EQ(units[u].frames[f].time, e.frames[f][0]);
        EXPECT_DOUBLE_EQ(units[u].frames[f].power, e.frames[f][1]);
        EXPECT_EQ(units[u].frames[f].coefficients,
                  (std::vector<double>{e.frames[f][2], e.frames[f][3]}));
      }
      EXPECT_EQ(units[u].residual, kResidual);
    }
  }
}

// Tries each proper prefix, from the empty one to the file without its last byte. Every byte
// counts because the last entry's samples end exactly where the file ends. The assertions stop at
// the first prefix accepted, rather than reporting each one.
TEST(GroupFileTest, EveryTruncationIsRefused) {
  const std::string whole = build(tiny());
  for (size_t size = 0; size < whole.size(); ++size) {
    std::vector<GroupUnit> units;
    std::string error;
    ASSERT_FALSE(parseGroupFile(std::string_view(whole).substr(0, size), units, error))
        << "accepted the first " << size << " of " << whole.size() << " bytes";
    ASSERT_FALSE(error.empty()) << size;
  }
}

TEST(GroupFileTest, CorruptionsAreRefusedWithWhatIsWrong) {
  // These offsets belong to the unchanged file. The cases that overwrite bytes at them therefore
  // pass `none` as their change, since a different index length would move everything behind it.
  Layout at;
  build(tiny(), &at);
  struct Case {
    const char* name;
    std::function<void(GroupFile&)> change;       // before the file is laid out
    std::function<void(std::string&)> overwrite;  // after
    // A part of the message is enough, so cases whose index line goes on with computed offsets
    // give only its beginning.
    std::string says;
  };
  // Index and change are captured by value, because the returned function runs in the loop below,
  // long after this call has ended.
  auto entry = [](size_t i, std::function<void(Entry&)> change) {
    return [i, change](GroupFile& g) { change(g.entries[i]); };
  };
  auto none = [](GroupFile&) {};
  auto untouched = [](std::string&) {};
  // Edits the finished bytes, in the host's float order. With `floats` per frame, frame 1's time
  // is at 4 * 5 = 20 bytes from the start of the frames, and its first coefficient at 4 * (5 + 3)
  // = 32.
  auto putFloat = [](size_t offset, float value) {
    return [offset, value](std::string& b) { std::memcpy(b.data() + offset, &value, 4); };
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const size_t floats = 5;  // per frame: time, break flag, power, two coefficients
  // A cut inside the second track or its frames leaves the index's signal offset, 388, beyond the
  // remaining data, so the message expected there is about offsets and not about the track. Cases
  // that must run past the end of the file change entry 1, because behind entry 0 there are still
  // the bytes of the next one.
  const Case cases[] = {
      // Truncated: inside the index header, the index lines, a track header, the frames, a .snd
      // header, and the samples.
      {"cut in the index header", none, [](std::string& b) { b.resize(60); },
       "header at byte 0 has no EST_Header_End line"},
      {"cut in the index lines", none, [&](std::string& b) { b.resize(at.base - 10); },
       "index ends after 1 of 2 entries (truncated?)"},
      {"cut in a track header", none, [&](std::string& b) { b.resize(at.track[1] + 30); },
       "a-pau: offsets past the end of the file"},
      {"cut in the frames", none, [&](std::string& b) { b.resize(at.frames[1] + 20); },
       "a-pau: offsets past the end of the file"},
      {"cut in a .snd header", none, [&](std::string& b) { b.resize(at.signal[1] + 10); },
       "a-pau: signal header runs past the end of the file"},
      {"cut in the samples", none, [&](std::string& b) { b.resize(b.size() - 1); },
       "a-pau: signal data runs past the end of the file"},
      // The index.
      {"not an index", none, [](std::string& b) { b.replace(9, 5, "Track"); },
       "not a diphone group file (it does not start with 'EST_File index')"},
      {"no entry count", [](GroupFile& g) { set(g.indexKeys, "NumEntries", "two"); }, untouched,
       "missing or bad NumEntries"},
      {"another format", [](GroupFile& g) { set(g.indexKeys, "track_file_format", "htk"); },
       untouched, "only grouped files with est_binary tracks and snd signals are read"},
      {"three fields", entry(0, [](Entry& e) { e.indexLine = "pau-a 0 188\n"; }), untouched,
       "bad index line 'pau-a 0 188'"},
      {"five fields", entry(0, [](Entry& e) { e.indexLine = "pau-a 0 188 1 1\n"; }), untouched,
       "bad index line 'pau-a 0 188 1 1'"},
      {"a name without its dash", entry(0, [](Entry& e) { e.name = "paua"; }), untouched,
       "bad index line 'paua "},
      {"a name of three phones", entry(0, [](Entry& e) { e.name = "pau-a-b"; }), untouched,
       "bad index line 'pau-a-b "},
      {"an offset that is not a number", entry(1, [](Entry& e) { e.indexLine = "a-pau 1x 2 1\n"; }),
       untouched, "bad index line 'a-pau 1x 2 1'"},
      {"a track past the end", entry(1, [](Entry& e) { e.indexLine = "a-pau 500 10 1\n"; }),
       untouched, "a-pau: offsets past the end of the file"},
      {"a signal offset at a track", entry(1, [](Entry& e) { e.indexLine = "a-pau 0 0 1\n"; }),
       untouched, "a-pau: signal is not a .snd block"},
      {"a track offset at a signal",
       [&](GroupFile& g) {
         // The new line "a-pau 388 388 1" is as long as the one it replaces, "a-pau 210 388 2", so
         // base stays the same and the absolute offset expected in the message still holds. It has
         // to be the last signal: behind the first one a search would still find the next track's
         // EST_Header_End.
         g.entries[1].indexLine = "a-pau " + std::to_string(at.signal[1] - at.base) + " " +
                                  std::to_string(at.signal[1] - at.base) + " 1\n";
       },
       untouched,
       "a-pau: header at byte " + std::to_string(at.signal[1]) + " has no EST_Header_End line"},
      {"a boundary past the frames", entry(0, [](Entry& e) { e.boundaryFrame = 3; }), untouched,
       "pau-a: boundary frame past its last frame"},
      // Track headers.
      {"an ASCII track", entry(0, [](Entry& e) { set(e.trackKeys, "DataType", "ascii"); }),
       untouched, "pau-a: not a binary track"},
      {"no frames", entry(0, [](Entry& e) { set(e.trackKeys, "NumFrames", "0"); }), untouched,
       "pau-a: a track needs frames and at least two channels"},
      {"a frame count that is not a number",
       entry(0, [](Entry& e) { set(e.trackKeys, "NumFrames", "3x"); }), untouched,
       "pau-a: missing or bad NumFrames"},
      {"too many frames", entry(0, [](Entry& e) { set(e.trackKeys, "NumFrames", "5000"); }),
       untouched, "pau-a: missing or bad NumFrames"},
      {"more frames than the file holds",
       entry(1, [](Entry& e) { set(e.trackKeys, "NumFrames", "30"); }), untouched,
       "a-pau: track frames run past the end of the file"},
      {"one channel", entry(0, [](Entry& e) { set(e.trackKeys, "NumChannels", "1"); }), untouched,
       "pau-a: a track needs frames and at least two channels"},
      {"an unknown byte order", entry(0, [](Entry& e) { set(e.trackKeys, "ByteOrder", "11"); }),
       untouched, "pau-a: unknown ByteOrder '11'"},
      // Frame values.
      {"a time that is not a number", none, putFloat(at.frames[0] + 4 * floats, nan),
       "pau-a: frame 1 has a bad time or value"},
      {"an infinite coefficient", none, putFloat(at.frames[0] + 4 * (floats + 3), inf),
       "pau-a: frame 1 has a bad time or value"},
      {"a power that is not a number", none, putFloat(at.frames[1] + 4 * 2, nan),
       "a-pau: frame 0 has a bad time or value"},
      {"a negative time", none, putFloat(at.frames[0], -0.001f),
       "pau-a: frame 0 has a bad time or value"},
      {"times out of order", none, putFloat(at.frames[0] + 4 * 2 * floats, 0.001f),
       "pau-a: frame 2 has a bad time or value"},
      // .snd headers.
      {"not a .snd block", entry(0, [](Entry& e) { e.magic = 0x2e736e78; }), untouched,
       "pau-a: signal is not a .snd block"},
      {"A-law samples", entry(0, [](Entry& e) { e.encoding = 27; }), untouched,
       "pau-a: signal is not mono mu-law or 16-bit linear at 8-48 kHz"},
      {"stereo", entry(0, [](Entry& e) { e.channels = 2; }), untouched,
       "pau-a: signal is not mono mu-law or 16-bit linear at 8-48 kHz"},
      {"a rate of 4 kHz", entry(0, [](Entry& e) { e.rate = 4000; }), untouched,
       "pau-a: signal is not mono mu-law or 16-bit linear at 8-48 kHz"},
      {"a header shorter than a header", entry(0, [](Entry& e) { e.headerSize = 16; }), untouched,
       "pau-a: signal is not mono mu-law or 16-bit linear at 8-48 kHz"},
      {"more samples than the file holds", entry(1, [](Entry& e) { e.dataSize = 9; }), untouched,
       "a-pau: signal data runs past the end of the file"},
      {"a header larger than the file", entry(1, [](Entry& e) { e.headerSize = 1u << 31; }),
       untouched, "a-pau: signal data runs past the end of the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GroupFile g = tiny();
    // The order is fixed: `change` edits the description, build() turns it into bytes, and only
    // then can `overwrite` reach them.
    c.change(g);
    std::string bytes = build(g);
    c.overwrite(bytes);
    std::vector<GroupUnit> units;
    std::string error;
    EXPECT_FALSE(parseGroupFile(bytes, units, error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

TEST(GroupFileTest, TheFuzzSeedIsAValidFile) {
  // The seed corpus of group_file_fuzz starts from a file the reader accepts.
  std::ifstream in(KAVEL_SOURCE_DIR "/fuzz/corpus/group_file_fuzz/tiny.group", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  // Ties the seed to this file's builder: a change to tiny(), to the defaults of Entry or
  // GroupFile, or to build() needs the seed written again. A seed that cannot be opened reads as
  // empty and fails here too.
  EXPECT_EQ(bytes.str(), build(tiny()));
  std::vector<GroupUnit> units;
  std::string error;
  EXPECT_TRUE(parseGroupFile(bytes.str(), units, error)) << error;
}

// Runs group2voice with `args`, its stderr into `errorsPath`, and returns its exit status (128 +
// the signal that ended it). What it may hold is limited to 3 GiB, so that a converter without
// its bounds fails at once instead of taking the machine's memory.
int runConverter(const std::vector<std::string>& args, const std::string& errorsPath) {
  std::vector<std::string> words = {KAVEL_BIN_DIR "/group2voice"};
  words.insert(words.end(), args.begin(), args.end());
  // Points into `words`, which must not grow or change from here until execv. The null pointer at
  // the end is how execv finds the end of the list.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
#ifdef KAVEL_UNDER_ASAN
    // AddressSanitizer reserves its shadow memory at start, which an address-space limit would
    // refuse; it watches the resident size itself instead.
    const char* options = std::getenv("ASAN_OPTIONS");
    // Added behind the options already set, so that those are kept. 3072 MB is the same 3 GiB as
    // the limit in the other branch.
    setenv("ASAN_OPTIONS",
           (std::string(options ? options : "") + ":hard_rss_limit_mb=3072").c_str(), 1);
#else
    // The cast comes before the shift because 3 << 30 does not fit a 32-bit int. The limit is set
    // in the child alone and stays in force across execv, so the test process keeps its own.
    const rlimit limit{rlim_t(3) << 30, rlim_t(3) << 30};
    setrlimit(RLIMIT_AS, &limit);
#endif
    // Truncated on each run, since the test counts the lines of one run only.
    const int fd = open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit ends the child without running the exit handlers or flushing the stdio buffers it
    // copied from the test process. 126 and 127 differ from the 0 and 1 that the test expects, so
    // a converter that never started cannot pass for one that refused its input.
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  // -1 stands for a failed fork or wait, which no exit status can be mistaken for. A signal gives
  // 128 and its number, so SIGKILL (9) becomes 137.
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A group file of `count` index lines that all name the one track and signal of `entry`.
std::string everyLineNames(const Entry& entry, size_t count) {
  GroupFile g;
  g.entries = {entry};
  Layout at;
  // Only the data part of this file is used. Its index has one line under a NumEntries of 2, and
  // is replaced by the one made below.
  const std::string one = build(g, &at);
  set(g.indexKeys, "NumEntries", std::to_string(count));
  std::string index = header(g.indexKeys);
  for (size_t i = 0; i < count; ++i) {
    // The names p0-a, p1-a and so on differ while the offsets repeat, so each line is a unit of
    // its own that costs the file a few bytes but the reader a full decoding.
    index += "p" + std::to_string(i) + "-a " + std::to_string(at.track[0] - at.base) + " " +
             std::to_string(at.signal[0] - at.base) + " 1\n";
  }
  // The data can be put behind a much longer index unchanged, because the offsets count from the
  // end of the index.
  return index + one.substr(at.base);
}

TEST(GroupFileTest, WhatAFileMayMakeTheConverterHoldIsBounded) {
  // 2,000 index lines naming one 4 MiB signal (a 4.2 MB file) would decode 8.4 billion samples;
  // 2,000 naming one track of 4,096 frames of 64 channels, 524 million track values.
  Entry longSignal;
  // One mu-law byte is one sample, so this is 4,194,304 samples for each index line.
  longSignal.residual.assign(size_t(4) << 20, 0xFF);
  Entry longTrack;
  set(longTrack.trackKeys, "NumFrames", "4096");
  set(longTrack.trackKeys, "NumChannels", "64");
  // 65 values are the time and 64 channels; build() adds the break flag, as BreaksPresent is still
  // true. The times set below have to rise, or the track would be refused for a bad time before
  // the bound is reached.
  longTrack.frames.assign(4096, std::vector<float>(65, 0.0f));
  for (size_t f = 0; f < longTrack.frames.size(); ++f)
    longTrack.frames[f][0] = 0.001f * float(f + 1);
  struct Case {
    const char* name;
    // A reference, so the large entries are not copied; they are declared before the cases and
    // outlive them.
    const Entry& entry;
    std::string says;
  };
  const Case cases[] = {
      {"one 4 MiB signal", longSignal,
       "decode to more than " + std::to_string(kMaxTotalResidualSamples) + " samples in all"},
      {"one track of 4,096 frames", longTrack,
       "decode to more than " + std::to_string(kMaxTotalTrackValues) + " track values in all"},
  };
  // The process id keeps test processes that run at the same time out of each other's files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kavel-group-bound-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string group = (dir / "large.group").string(), out = (dir / "out.dph").string();
    const std::string errorsPath = (dir / "errors").string();
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the converter opens it.
    std::ofstream(group, std::ios::binary) << everyLineNames(c.entry, 2000);
    // --or-skip promises one line and status 0; without it the same line ends with 1.
    for (bool orSkip : {true, false}) {
      SCOPED_TRACE(orSkip ? "--or-skip" : "without --or-skip");
      std::vector<std::string> args = {group, out};
      if (orSkip) args.insert(args.begin(), "--or-skip");
      EXPECT_EQ(runConverter(args, errorsPath), orSkip ? 0 : 1);
      std::ifstream in(errorsPath);
      const std::string errors{std::istreambuf_iterator<char>(in), {}};
      // Exactly one newline: a second message fails the test as much as silence does.
      EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
      EXPECT_NE(errors.find(c.says), std::string::npos) << errors;
      // A refused input must leave no database behind, whichever status the converter ends with.
      EXPECT_FALSE(std::filesystem::exists(out));
    }
  }
  std::filesystem::remove_all(dir);

  // A file larger than any database by four times is refused before it is read.
  std::vector<GroupUnit> units;
  std::string error;
  // The spaces are no valid index either, so it is the message checked next that shows the size
  // was judged before the content.
  EXPECT_FALSE(parseGroupFile(std::string(kMaxGroupFileBytes + 1, ' '), units, error));
  EXPECT_NE(error.find("larger than " + std::to_string(kMaxGroupFileBytes) + " bytes"),
            std::string::npos)
      << error;
}

}  // namespace
}  // namespace group2voice
