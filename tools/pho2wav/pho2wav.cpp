// pho2wav [-base VOICE] [--rate HZ] [--volume X] IN.pho OUT.wav
// pho2wav --text TEXT [-l fr|en] [-base VOICE] [--rate HZ] [--volume X] OUT.wav
// pho2wav --list-voices | --version
// Loads libmbrola.so at run time, resolves its 23 entries as Kavel does (the same list, the same
// library search), feeds the phoneme file line by line and streams the samples into a 16-bit mono
// WAV file, so memory stays the same whatever the length of the input. IN may be "-" for standard
// input, OUT "-" for standard output. With --text the phoneme lines come from the text front end
// (text/), with the text's own durations and pitch. Exit status: 0 on success, 1 when some lines
// were reported (the WAV is still written), 2 when the WAV could not be written (a partly written
// OUT file is removed).
#include <dirent.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dynamic_library.h"
#include "system.h"
#include "text/text_speech.h"
#include "voice/mbrola_entries.h"

namespace {

using pho2wav::kLibraryName;

constexpr const char* kUsage =
    "usage: pho2wav [-base VOICE] [--rate HZ] [--volume X] IN.pho OUT.wav   (IN, OUT may be -)\n"
    "       pho2wav --text TEXT [-l fr|en] [-base VOICE] [--rate HZ] [--volume X] OUT.wav\n"
    "       pho2wav --text TEXT [-l fr|en] [-base VOICE] --phonemes   (the phoneme lines only)\n"
    "       pho2wav --list-voices | --version | --help\n";

// The library's entries, by their own names (lib.write_MBR...), from the one list.
#define PHO2WAV_ENTRY_FIELD(name, result, parameters) result(*name) parameters = nullptr;
struct Library {
  MBROLA_ENTRIES(PHO2WAV_ENTRY_FIELD)
};
#undef PHO2WAV_ENTRY_FIELD

template <typename T>
bool resolve(platform::LibraryHandle handle, const char* name, T& out) {
  out = reinterpret_cast<T>(platform::findSymbol(handle, name));
  if (!out) std::fprintf(stderr, "pho2wav: %s lacks the entry %s\n", kLibraryName, name);
  return out != nullptr;
}

// Finds libmbrola.so as Kavel does: LD_LIBRARY_PATH, beside the program (or ../lib/kavel of an
// install), the system folders.
bool load(Library& lib) {
  platform::LibraryHandle handle = platform::loadLibrary(kLibraryName);
  if (!handle) {
    std::fprintf(stderr, "pho2wav: cannot load %s: %s\n", kLibraryName, platform::lastLoadError());
    return false;
  }
  bool ok = true;
#define PHO2WAV_RESOLVE(name, result, parameters) ok = resolve(handle, #name, lib.name) && ok;
  MBROLA_ENTRIES(PHO2WAV_RESOLVE)
#undef PHO2WAV_RESOLVE
  return ok;
}

std::string lastError(const Library& lib) {
  char text[1024];
  lib.lastErrorStr_MBR(text, sizeof text);
  return text;
}

bool parseNumber(const char* text, double low, double high, double& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text, &end);
  return errno == 0 && end != text && *end == '\0' && out >= low && out <= high;
}

// ---- the phoneme file, a line at a time ----

// A line longer than this reaches the library in pieces, so the memory held for a line is bounded
// whatever the input. The library buffers a partial line, joins the pieces and applies its own
// length rule, so a long line is refused exactly as if it had been written whole.
constexpr size_t kPieceBytes = 65536;

enum class Piece { kLine, kPart, kEnd };

class LineReader {
 public:
  explicit LineReader(FILE* in) : in_(in) { text_.reserve(kPieceBytes + 2); }

  // The next piece of text: kLine ends with '\n' (one is added to a last line without it), kPart
  // is the start of a line longer than kPieceBytes. A CR right before the end of a line is
  // dropped, so CRLF files read as LF files.
  Piece next() {
    text_.clear();
    if (done_) return Piece::kEnd;
    for (int c; (c = pho2wav::readByte(in_)) != EOF;) {
      lineStarted_ = true;
      if (pendingCr_ && c != '\n') text_ += '\r';
      pendingCr_ = c == '\r';
      if (c == '\n') return endLine();
      if (c != '\r') text_ += char(c);
      if (text_.size() >= kPieceBytes) return Piece::kPart;
    }
    done_ = true;
    error_ = std::ferror(in_) ? errno : 0;
    return lineStarted_ ? endLine() : Piece::kEnd;
  }

  char* text() { return text_.data(); }
  // The errno of a failed read once next() has returned kEnd, 0 after a clean end of input.
  int error() const { return error_; }

 private:
  Piece endLine() {
    text_ += '\n';
    lineStarted_ = pendingCr_ = false;
    return Piece::kLine;
  }

  FILE* in_;
  std::string text_;
  bool lineStarted_ = false, pendingCr_ = false, done_ = false;
  int error_ = 0;
};

// ---- the WAV file, written as the samples come ----

constexpr size_t kHeaderBytes = 44;
constexpr size_t kBufferSamples = 32768;
// The largest data chunk whose RIFF size (36 + data) still fits the header's 32 bits.
constexpr uint64_t kMaxDataBytes = (0xFFFFFFFFull - 36) & ~1ull;
// What a header written ahead to a stream declares for the RIFF and data sizes: the usual
// "unknown length" of streamed WAV. A reader takes the samples up to the end of the stream (sox
// does, warning of an early end).
constexpr uint32_t kUnknownSize = 0xFFFFFFFF;

void putLittle(unsigned char* at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The canonical 44-byte header of 16-bit mono PCM (RIFF, fmt, data), byte for byte what
// libsndfile wrote for earlier versions of this program.
std::array<unsigned char, kHeaderBytes> wavHeader(uint32_t rate, uint32_t riffBytes,
                                                  uint32_t dataBytes) {
  std::array<unsigned char, kHeaderBytes> h{};
  std::memcpy(&h[0], "RIFF", 4);
  putLittle(&h[4], riffBytes, 4);
  std::memcpy(&h[8], "WAVEfmt ", 8);
  putLittle(&h[16], 16, 4);        // fmt chunk size
  putLittle(&h[20], 1, 2);         // PCM
  putLittle(&h[22], 1, 2);         // mono
  putLittle(&h[24], rate, 4);      // frames per second
  putLittle(&h[28], rate * 2, 4);  // bytes per second
  putLittle(&h[32], 2, 2);         // bytes per frame
  putLittle(&h[34], 16, 2);        // bits per sample
  std::memcpy(&h[36], "data", 4);
  putLittle(&h[40], dataBytes, 4);
  return h;
}

// OUT is a regular file: a provisional header first, the true sizes patched in at the end, and
// the file removed if it cannot be completed. Anything else ("-", a pipe, a device) cannot be
// patched, so its header says kUnknownSize and the samples follow as they come.
class WavOutput {
 public:
  WavOutput() : buffer_(kBufferSamples) {}

  // Opens OUT and writes the header. Refuses the file IN is read from: truncating it would
  // destroy the input before it is read.
  bool open(const std::string& name, const pho2wav::FileIdentity& input, uint32_t rate,
            std::string& why) {
    name_ = name == "-" ? "standard output" : name;
    path_ = name;
    rate_ = rate;
    fd_ = name == "-" ? pho2wav::binaryStdout() : pho2wav::openOutput(name.c_str());
    if (fd_ < 0) return failed("opening", why);
    const pho2wav::FileIdentity st = pho2wav::identify(fd_);
    if (!st.known) return failed("opening", why);
    if (st.regular && pho2wav::sameFile(st, input)) {
      why = "IN and OUT are the same file (" + name_ + "); choose another OUT";
      return false;
    }
    // A regular file named on the command line is ours from here on: emptied, patched, removed
    // on failure. Standard output is written as a stream whatever it is, so its bytes are the
    // same whether it is a pipe or a redirection.
    ownsFile_ = name != "-" && st.regular;
    if (ownsFile_ && !pho2wav::truncateFile(fd_)) return failed("emptying", why);
    started_ = true;
    const auto header =
        ownsFile_ ? wavHeader(rate, 36, 0) : wavHeader(rate, kUnknownSize, kUnknownSize);
    return pho2wav::writeAll(fd_, header.data(), header.size()) || failed("writing", why);
  }

  short* space() { return buffer_.data() + used_; }
  int spaceLeft() const { return int(buffer_.size() - used_); }
  void commit(int samples) { used_ += size_t(samples); }

  // Writes the buffered samples, little-endian as WAV wants them.
  bool flush(std::string& why) {
    if (dataBytes_ + used_ * 2 > kMaxDataBytes) {
      why = name_ + " would pass the 4 GiB a WAV file can hold; split IN into shorter files";
      return false;
    }
    if constexpr (std::endian::native == std::endian::big) {
      for (size_t i = 0; i < used_; ++i) {
        buffer_[i] = short(uint16_t(buffer_[i]) << 8 | uint16_t(buffer_[i]) >> 8);
      }
    }
    if (!pho2wav::writeAll(fd_, buffer_.data(), used_ * 2)) return failed("writing", why);
    dataBytes_ += used_ * 2;
    used_ = 0;
    return true;
  }

  // Writes what is left, patches the sizes into a regular file's header and closes OUT.
  bool finish(std::string& why) {
    if (!flush(why)) return false;
    if (ownsFile_) {
      const auto header = wavHeader(rate_, uint32_t(36 + dataBytes_), uint32_t(dataBytes_));
      if (!pho2wav::writeAll(fd_, header.data(), header.size(), 0)) return failed("writing", why);
    }
    const int fd = fd_;
    fd_ = -1;
    return pho2wav::closeFile(fd) || failed("closing", why);
  }

  // Reports a failure on one stderr line, with what became of OUT. Returns the exit status.
  int abandon(const std::string& why) {
    if (fd_ >= 0) pho2wav::closeFile(fd_);
    fd_ = -1;
    std::string fate;
    if (ownsFile_) {
      fate = pho2wav::removeFile(path_) ? "; the partial " + name_ + " was removed"
                                        : "; the partial " + name_ + " could not be removed (" +
                                              std::strerror(errno) + "), delete it";
    } else if (started_) {
      fate = "; what reached " + name_ + " is not a complete WAV";
    }
    std::fprintf(stderr, "pho2wav: %s%s\n", why.c_str(), fate.c_str());
    return 2;
  }

 private:
  // "writing OUT failed: <the system's reason>; <what to do>", errno still that of the failure.
  bool failed(const char* doing, std::string& why) {
    const int error = errno;
    const char* advice = pho2wav::diskFull(error) ? "free some space or choose another OUT"
                         : error == EFBIG
                             ? "raise the file size limit (ulimit -f) or choose another OUT"
                         : error == EISDIR ? "give OUT a file name, not a folder"
                                           : "check the path and its permissions";
    why = std::string(doing) + " " + name_ + " failed: " + std::strerror(error) + "; " + advice;
    return false;
  }

  std::vector<short> buffer_;
  size_t used_ = 0;
  uint64_t dataBytes_ = 0;
  std::string name_, path_;
  uint32_t rate_ = 0;
  int fd_ = -1;
  bool ownsFile_ = false, started_ = false;
};

// ---- the run ----

struct Options {
  std::string voice = "fr3";
  bool voiceGiven = false;
  double rate = 0, volume = 1;
  std::vector<std::string> files;  // IN and OUT, or OUT alone with --text
  bool withText = false, printPhonemes = false;
  std::string text, language;
};

// Stores the value of -base, --rate, --volume, --text or -l; false, reported on stderr, when out
// of range.
bool setOption(const std::string& option, const char* value, Options& options) {
  if (option == "--rate") {
    if (parseNumber(value, 8000, 96000, options.rate)) return true;
    std::fprintf(stderr, "pho2wav: --rate takes a rate from 8000 to 96000 Hz\n");
    return false;
  }
  if (option == "--volume") {
    if (parseNumber(value, 0, 16, options.volume)) return true;
    std::fprintf(stderr, "pho2wav: --volume takes a ratio from 0 to 16\n");
    return false;
  }
  if (option == "--text") {
    options.withText = true;
    options.text = value;
    return true;
  }
  if (option == "-l") {
    text::Language language;
    if (text::parseLanguage(value, language)) {
      options.language = value;
      return true;
    }
    std::fprintf(stderr, "pho2wav: -l takes fr or en, not '%s'\n", value);
    return false;
  }
  options.voice = value;
  options.voiceGiven = true;
  return true;
}

// ---- the voices that can be found ----

using pho2wav::programFolder;

// The [voice] keys name, language, method and rate of a .voice file, "" for those missing.
std::vector<std::string> voiceFields(const std::string& path) {
  std::vector<std::string> fields = {"", "", "formant", ""};
  FILE* file = std::fopen(path.c_str(), "r");
  if (!file) return {};
  const char* keys[] = {"name", "language", "method", "rate"};
  bool inVoice = false;
  char line[1024];
  while (std::fgets(line, sizeof line, file)) {
    std::string text = line;
    text.erase(text.find_last_not_of(" \t\r\n") + 1);
    if (!text.empty() && text[0] == '[') inVoice = text == "[voice]";
    const size_t equals = text.find('=');
    if (!inVoice || equals == std::string::npos) continue;
    std::string key = text.substr(0, equals), value = text.substr(equals + 1);
    key.erase(key.find_last_not_of(' ') + 1);
    value.erase(0, value.find_first_not_of(' '));
    for (size_t i = 0; i < 4; ++i)
      if (key == keys[i]) fields[i] = value;
  }
  std::fclose(file);
  return fields;
}

// Prints each voice found beside the program (the build's bin/voices, an install's
// share/kavel/voices): name, language, method, rate.
int listVoices() {
  const std::string folder = programFolder();
  std::vector<std::vector<std::string>> rows;
  for (const std::string& place : {folder + "/voices", folder + "/../share/kavel/voices"}) {
    DIR* dir = opendir(place.c_str());
    if (!dir) continue;
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.empty() || name[0] == '.') continue;
      std::vector<std::string> fields = voiceFields(place + "/" + name + "/" + name + ".voice");
      if (fields.empty()) continue;
      if (fields[0].empty()) fields[0] = name;
      if (std::none_of(rows.begin(), rows.end(), [&](const auto& r) { return r[0] == fields[0]; }))
        rows.push_back(fields);
    }
    closedir(dir);
  }
  std::sort(rows.begin(), rows.end());
  std::printf("%-14s %-9s %-8s %s\n", "name", "language", "method", "rate");
  for (const auto& r : rows)
    std::printf("%-14s %-9s %-8s %s\n", r[0].c_str(), r[1].c_str(), r[2].c_str(), r[3].c_str());
  if (rows.empty()) {
    std::fprintf(stderr, "pho2wav: no voice found in %s/voices or %s/../share/kavel/voices\n",
                 folder.c_str(), folder.c_str());
    return 1;
  }
  return 0;
}

// Fills `options`; returns -1 to go on, or the exit status (0 after --help, --version or
// --list-voices, 2 on a bad argument).
int parseArguments(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-base" || arg == "--base" || arg == "--rate" || arg == "--volume" ||
        arg == "--text" || arg == "-l") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "pho2wav: %s needs a value\n%s", arg.c_str(), kUsage);
        return 2;
      }
      if (!setOption(arg, argv[++i], options)) return 2;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("pho2wav (Kavel) %s\n", KAVEL_PROGRAM_VERSION);
      return 0;
    } else if (arg == "--phonemes") {
      options.printPhonemes = true;
    } else if (arg == "--list-voices") {
      return listVoices();
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "pho2wav: unknown option %s\n%s", arg.c_str(), kUsage);
      return 2;
    } else {
      options.files.push_back(arg);
    }
  }
  if ((!options.language.empty() || options.printPhonemes) && !options.withText) {
    std::fprintf(stderr, "pho2wav: -l and --phonemes go with --text\n%s", kUsage);
    return 2;
  }
  const size_t files = options.printPhonemes ? 0 : options.withText ? 1 : 2;
  if (options.files.size() == files) return -1;
  std::fputs(kUsage, stderr);
  return 2;
}

// The phoneme lines of --text, or "" after reporting why there are none. Symbols the voice
// lacks are reported (`reported` counts them) and spoken as short pauses.
std::string textToPhonemes(Options& options, int& reported) {
  text::Language language = text::Language::kFrench;
  if (!options.language.empty())
    text::parseLanguage(options.language, language);
  else
    language = text::voiceLanguage(options.voice);
  // Without -base the voice follows the language.
  if (!options.voiceGiven) options.voice = language == text::Language::kFrench ? "fr3" : "us1";
  const text::Speech speech = text::speak(options.text, language, options.voice);
  if (!speech.error.empty()) {
    std::fprintf(stderr, "pho2wav: --text refused: %s\n", speech.error.c_str());
    return "";
  }
  for (const std::string& what : speech.unmapped) {
    std::fprintf(stderr, "pho2wav: --text: %s; spoken as a pause\n", what.c_str());
    ++reported;
  }
  std::string lines;
  for (const std::string& line : speech.lines) lines += line + "\n";
  return lines;
}

// Loads the library and the voice at the asked rate and volume; reports on stderr otherwise.
bool startVoice(Library& lib, const Options& options) {
  if (!load(lib)) return false;
  std::string voice = options.voice;  // init_MBR takes a char*
  if (lib.init_MBR(voice.data()) != 0) {
    std::fprintf(stderr, "pho2wav: %s\n", lastError(lib).c_str());
    return false;
  }
  if (options.rate > 0) {
    lib.setFreq_MBR(int(options.rate));
    if (lib.getFreq_MBR() != int(options.rate)) {
      std::fprintf(stderr, "pho2wav: %s\n", lastError(lib).c_str());
      return false;
    }
  }
  lib.setVolumeRatio_MBR(float(options.volume));
  return true;
}

// Moves every sample the library has ready into `out`, through its bounded buffer.
bool drain(const Library& lib, WavOutput& out, std::string& why) {
  for (;;) {
    if (out.spaceLeft() == 0 && !out.flush(why)) return false;
    const int n = lib.readtype_MBR(out.space(), out.spaceLeft(), 0);
    if (n < 0 || n > out.spaceLeft()) {
      why = "reading samples failed: " +
            (n < 0 ? lastError(lib) : std::string("the library returned more than asked"));
      return false;
    }
    if (n == 0) return true;
    out.commit(n);
  }
}

// Feeds IN to the library line by line and streams the samples to `out`. Lines the library
// refuses are reported with their line numbers and counted in `reported`.
bool synthesize(const Library& lib, FILE* in, const std::string& inName, WavOutput& out,
                int& reported, std::string& why) {
  LineReader reader(in);
  int lineNumber = 0;
  bool lineStart = true, lineReported = false;
  lib.flush_MBR();
  for (Piece piece; (piece = reader.next()) != Piece::kEnd;) {
    if (lineStart) {
      ++lineNumber;
      lineReported = false;
    }
    lineStart = piece == Piece::kLine;
    if (lib.write_MBR(reader.text()) < 0 && !lineReported) {
      ++reported;
      lineReported = true;
      std::fprintf(stderr, "%s:%d: %s\n", inName.c_str(), lineNumber, lastError(lib).c_str());
    }
    if (!drain(lib, out, why)) return false;
  }
  if (reader.error() != 0) {
    why = "reading " + inName + " failed: " + std::strerror(reader.error()) +
          "; check that IN is a readable phoneme file";
    return false;
  }
  lib.flush_MBR();
  return drain(lib, out, why);
}

// Opens IN ("-" is standard input) before OUT is touched, so a wrong IN leaves OUT as it was.
FILE* openInput(const std::string& path, pho2wav::FileIdentity& st) {
  FILE* in = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (in) st = pho2wav::identify(fileno(in));
  if (!in || !st.known) {
    std::fprintf(stderr, "pho2wav: cannot open %s: %s; check IN\n", path.c_str(),
                 std::strerror(errno));
  } else if (st.folder) {
    std::fprintf(stderr, "pho2wav: %s is a folder; give IN a phoneme file, or - to read stdin\n",
                 path.c_str());
  } else {
    return in;
  }
  if (in && in != stdin) std::fclose(in);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const int status = parseArguments(argc, argv, options); status >= 0) return status;
  int reported = 0;
  std::string phonemes;
  if (options.withText && (phonemes = textToPhonemes(options, reported)).empty()) return 2;
  if (options.printPhonemes) {
    std::fputs(phonemes.c_str(), stdout);
    return reported > 0 ? 1 : 0;
  }
  Library lib;
  if (!startVoice(lib, options)) return 2;
  const std::string& inPath = options.withText ? std::string("--text") : options.files[0];
  const bool fromStdin = inPath == "-";
  pho2wav::FileIdentity inStat;
  FILE* in = options.withText ? pho2wav::readText(phonemes) : openInput(inPath, inStat);
  if (!in) return 2;
  const std::string inName = fromStdin ? "<stdin>" : options.withText ? "<text>" : inPath;
  WavOutput out;
  std::string why;
  const bool done = out.open(options.files.back(), inStat, uint32_t(lib.getFreq_MBR()), why) &&
                    synthesize(lib, in, inName, out, reported, why) && out.finish(why);
  if (!fromStdin) std::fclose(in);
  lib.close_MBR();
  if (!done) return out.abandon(why);
  return reported > 0 ? 1 : 0;
}
