/*
 * Decodes the bytes of a grouped diphone file into units that hold LPC frames, a residual, a
 * sample rate and a boundary frame. The file's own header comes first, then the index lines, and
 * only then can an entry be decoded, because the offsets in a line count from the byte after the
 * last index line. Each entry leads to a track and then a signal, and one running total of what
 * has been decoded is passed through both. The first failure ends the parse with a message, to
 * which the entry's name is added once that is known.
 */
#include "group_file.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <map>

namespace group2voice {
namespace {

constexpr std::string_view kHeaderEnd = "EST_Header_End\n";
// Bounds the search for the end line, which must lie wholly within this many bytes of the header's
// start, so data without one is not scanned to its end.
constexpr size_t kMaxHeaderBytes = 64 * 1024;

// What the entries decoded so far hold, against the file's bounds.
struct Held {
  // Shared by all entries of one parse: index lines may point at the same bytes, so the file's
  // size alone does not bound what they decode to.
  size_t samples = 0, trackValues = 0;
};

// Counts `count` more of what `total` holds; false, with the refusal, past `limit`.
bool take(size_t& total, size_t count, size_t limit, const char* what, std::string& error) {
  // `total` grows only after this test, so it never exceeds `limit` and the subtraction cannot
  // wrap, as `total + count` might.
  if (count > limit - total) {
    error = "the entries up to this one decode to more than " + std::to_string(limit) + " " + what +
            " in all (four times the largest diphone database known); refused";
    return false;
  }
  total += count;
  return true;
}

// The "key value" lines of an ASCII header starting at `pos`; `pos` moves past its end line.
bool readHeader(std::string_view data, size_t& pos, std::map<std::string, std::string>& keys,
                std::string& error) {
  const size_t end = data.substr(pos, kMaxHeaderBytes).find(kHeaderEnd);
  if (end == std::string_view::npos) {
    error = "header at byte " + std::to_string(pos) + " has no EST_Header_End line";
    return false;
  }
  std::string_view header = data.substr(pos, end);
  pos += end + kHeaderEnd.size();
  while (!header.empty()) {
    size_t nl = header.find('\n');
    std::string_view line = header.substr(0, nl);
    header = nl == std::string_view::npos ? std::string_view() : header.substr(nl + 1);
    const size_t space = line.find(' ');
    if (line.empty()) continue;
    if (space == std::string_view::npos) {
      // A line without a space becomes a key with an empty value; a key that appears twice keeps
      // its last value.
      keys[std::string(line)] = "";
    } else {
      keys[std::string(line.substr(0, space))] = std::string(line.substr(space + 1));
    }
  }
  return true;
}

// The whole text must be decimal digits: an empty text, a sign, a trailing character or an
// overflow is refused. `out` may already be changed when the limit is what fails.
bool toSize(const std::string& text, size_t limit, size_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out <= limit;
}

bool sizeKey(const std::map<std::string, std::string>& keys, const char* key, size_t limit,
             size_t& out, std::string& error) {
  auto it = keys.find(key);
  if (it == keys.end() || !toSize(it->second, limit, out)) {
    error = std::string("missing or bad ") + key;
    return false;
  }
  return true;
}

uint32_t bigEndian32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Expands a mu-law byte to the 16-bit scale, so both encodings give residuals of like size. The
// byte is stored inverted: 0xFF becomes 0 and gives (132 << 0) - 132 = 0, while 0x00 becomes 0xFF,
// exponent 7 and mantissa 15, and gives -((252 << 7) - 132) = -32124.
double fromMuLaw(unsigned char byte) {
  const int b = ~byte & 0xFF;
  const int exponent = (b >> 4) & 7, mantissa = b & 0x0F;
  const int magnitude = (((mantissa << 3) + 0x84) << exponent) - 0x84;
  return (b & 0x80) ? -magnitude : magnitude;
}

// `pos` is a copy, which readHeader moves on to the first frame's bytes. Keys are looked up with
// [], so a missing one reads as empty and fails its comparison.
bool readTrack(std::string_view data, size_t pos, GroupUnit& unit, Held& held, std::string& error) {
  std::map<std::string, std::string> keys;
  if (!readHeader(data, pos, keys, error)) return false;
  if (keys["EST_File"] != "Track" || keys["DataType"] != "binary") {
    error = "not a binary track";
    return false;
  }
  size_t frames = 0, channels = 0;
  if (!sizeKey(keys, "NumFrames", kMaxTrackFrames, frames, error) ||
      !sizeKey(keys, "NumChannels", kMaxTrackChannels, channels, error))
    return false;
  // The filter in rebuild() indexes a frame without checking that there is one, and channel 0 is
  // the power, so a second channel is needed for even one coefficient.
  if (frames == 0 || channels < 2) {
    error = "a track needs frames and at least two channels";
    return false;
  }
  const std::string order = keys["ByteOrder"];
  if (order != "01" && order != "10") {
    error = "unknown ByteOrder '" + order + "'";
    return false;
  }
  const bool swap = order == "10";  // "01": least significant byte first
  // A frame is stored as its time, a break value if the header announces one, then its channels.
  // With 17 channels and breaks that is 19 floats, or 76 bytes, and the channels start at float 2.
  const size_t floats = channels + 1 + (keys["BreaksPresent"] == "true" ? 1 : 0);
  if (pos > data.size() || frames * floats * 4 > data.size() - pos) {
    error = "track frames run past the end of the file";
    return false;
  }
  // Counted before any frame is stored, so a refused track takes no memory for its values.
  if (!take(held.trackValues, frames * channels, kMaxTotalTrackValues, "track values", error))
    return false;
  auto value = [&](size_t i) {
    unsigned char b[4];
    std::memcpy(b, data.data() + pos + i * 4, 4);
    if (swap) std::swap(b[0], b[3]), std::swap(b[1], b[2]);
    float f;
    std::memcpy(&f, b, 4);
    return double(f);
  };
  for (size_t f = 0; f < frames; ++f) {
    LpcFrame frame;
    const size_t base = f * floats, first = floats - channels;
    frame.time = value(base);
    frame.power = value(base + first);
    for (size_t c = 1; c < channels; ++c) frame.coefficients.push_back(value(base + first + c));
    bool finite = std::isfinite(frame.time) && std::isfinite(frame.power);
    for (double a : frame.coefficients) finite = finite && std::isfinite(a);
    // Times must rise strictly from frame to frame and stay within 60 seconds, which at 48000 Hz
    // keeps a mark at or below sample 2,880,000. NaN would pass these comparisons, hence the
    // separate finite test.
    if (!finite || frame.time < 0 || frame.time > 60 ||
        (!unit.frames.empty() && frame.time <= unit.frames.back().time)) {
      error = "frame " + std::to_string(f) + " has a bad time or value";
      return false;
    }
    unit.frames.push_back(std::move(frame));
  }
  return true;
}

bool readSignal(std::string_view data, size_t pos, GroupUnit& unit, Held& held,
                std::string& error) {
  // The fixed part of the header is six big-endian 32-bit words, 24 bytes, read below.
  if (pos > data.size() || data.size() - pos < 24) {
    error = "signal header runs past the end of the file";
    return false;
  }
  const auto* h = reinterpret_cast<const unsigned char*>(data.data() + pos);
  if (std::memcmp(h, ".snd", 4) != 0) {
    error = "signal is not a .snd block";
    return false;
  }
  const uint32_t headerSize = bigEndian32(h + 4), dataSize = bigEndian32(h + 8);
  const uint32_t encoding = bigEndian32(h + 12), rate = bigEndian32(h + 16);
  const uint32_t channels = bigEndian32(h + 20);
  if (headerSize < 24 || channels != 1 || rate < 8000 || rate > 48000 ||
      (encoding != 1 && encoding != 3)) {
    error = "signal is not mono mu-law or 16-bit linear at 8-48 kHz";
    return false;
  }
  const size_t bytesPerSample = encoding == 1 ? 1 : 2;
  // The order matters: the header must fit before its size is subtracted, or the unsigned
  // remainder would wrap. At least one whole sample is required, since rebuild() clamps marks to
  // the last sample.
  if (headerSize > data.size() - pos || dataSize > data.size() - pos - headerSize ||
      dataSize / bytesPerSample > kMaxResidualSamples || dataSize < bytesPerSample) {
    error = "signal data runs past the end of the file";
    return false;
  }
  const auto* s = h + headerSize;
  // An odd last byte of 16-bit data is dropped: 5 bytes give 2 samples.
  const size_t n = dataSize / bytesPerSample;
  if (!take(held.samples, n, kMaxTotalResidualSamples, "samples", error)) return false;
  unit.residual.resize(n);
  for (size_t i = 0; i < n; ++i) {
    // The 16-bit samples have their high byte first: 0xFF 0xFE becomes 0xFFFE, which is -2.
    unit.residual[i] =
        encoding == 1 ? fromMuLaw(s[i]) : double(int16_t(uint16_t(s[2 * i] << 8 | s[2 * i + 1])));
  }
  unit.rate = int(rate);
  return true;
}

// An index line holds a name, the track's offset, the signal's offset and the boundary frame's
// number, separated by runs of spaces or tabs. `base` is where the offsets count from.
bool readEntry(std::string_view data, size_t base, std::string_view line, GroupUnit& unit,
               Held& held, std::string& error) {
  std::string name;
  size_t offsets[3];
  size_t field = 0, start = 0;
  // Runs one step past the last character so that the line's end closes the final word.
  for (size_t i = 0; i <= line.size() && field < 5; ++i) {
    if (i < line.size() && line[i] != ' ' && line[i] != '\t') continue;
    if (i > start) {
      std::string word(line.substr(start, i - start));
      if (field == 0) {
        // Any word after the fourth is refused here, before it could index past `offsets`.
        name = word;
      } else if (field > 3 || !toSize(word, data.size(), offsets[field - 1])) {
        error = "bad index line '" + std::string(line.substr(0, 80)) + "'";
        return false;
      }
      ++field;
    }
    start = i + 1;
  }
  // Exactly one dash, with text on both sides, splits the name: "a-b" gives left "a" and right
  // "b", while "a-", "-b" and "a-b-c" are refused.
  const size_t dash = name.find('-');
  if (field != 4 || dash == std::string::npos || dash == 0 || dash + 1 == name.size() ||
      name.find('-', dash + 1) != std::string::npos) {
    error = "bad index line '" + std::string(line.substr(0, 80)) + "'";
    return false;
  }
  unit.left = name.substr(0, dash);
  unit.right = name.substr(dash + 1);
  if (base > data.size() || offsets[0] > data.size() - base || offsets[1] > data.size() - base) {
    error = name + ": offsets past the end of the file";
    return false;
  }
  if (!readTrack(data, base + offsets[0], unit, held, error) ||
      !readSignal(data, base + offsets[1], unit, held, error)) {
    error = name + ": " + error;
    return false;
  }
  // Can be checked only after readTrack has filled the frames; rebuild() finds the boundary mark
  // by meeting this frame's number.
  if (offsets[2] >= unit.frames.size()) {
    error = name + ": boundary frame past its last frame";
    return false;
  }
  unit.boundaryFrame = offsets[2];
  return true;
}

}  // namespace

// On failure `units` may still hold the entries decoded before the bad one, so use it only when
// the result is true. An index of zero entries succeeds and leaves it empty.
bool parseGroupFile(std::string_view data, std::vector<GroupUnit>& units, std::string& error) {
  units.clear();
  if (data.size() > kMaxGroupFileBytes) {
    error = "larger than " + std::to_string(kMaxGroupFileBytes) +
            " bytes (four times the largest diphone database known); refused";
    return false;
  }
  size_t pos = 0;
  std::map<std::string, std::string> keys;
  if (data.substr(0, 14) != "EST_File index") {
    error = "not a diphone group file (it does not start with 'EST_File index')";
    return false;
  }
  if (!readHeader(data, pos, keys, error)) return false;
  size_t entries = 0;
  if (!sizeKey(keys, "NumEntries", kMaxGroupEntries, entries, error)) return false;
  if (keys["DataFormat"] != "grouped" || keys["track_file_format"] != "est_binary" ||
      keys["sig_file_format"] != "snd") {
    error = "only grouped files with est_binary tracks and snd signals are read";
    return false;
  }
  // Views into `data`, gathered first because `pos` is the base for offsets only once it has
  // passed the whole index.
  std::vector<std::string_view> lines;
  for (size_t i = 0; i < entries; ++i) {
    const size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos || nl - pos > 256) {
      error = "index ends after " + std::to_string(i) + " of " + std::to_string(entries) +
              " entries (truncated?)";
      return false;
    }
    lines.push_back(data.substr(pos, nl - pos));
    pos = nl + 1;
  }
  Held held;
  for (std::string_view line : lines) {
    GroupUnit unit;
    if (!readEntry(data, pos, line, unit, held, error)) return false;
    units.push_back(std::move(unit));
  }
  return true;
}

}  // namespace group2voice
