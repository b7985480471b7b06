// pho2wav [-base VOICE] [--rate HZ] [--volume X] IN.pho OUT.wav
// Loads libmbrola.so at run time, resolves its 23 entries as Kavel does, feeds the phoneme file
// line by line and writes the samples as a 16-bit mono WAV file. IN may be "-" for standard
// input. Exit status: 0 on success, 1 when some lines were reported (the WAV is still written),
// 2 when nothing could be written.
#include <dlfcn.h>
#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kSampleBufferSamples = 4096;
constexpr const char* kUsage =
    "usage: pho2wav [-base VOICE] [--rate HZ] [--volume X] IN.pho OUT.wav   (IN may be -)\n";

struct Library {
  int (*init)(char*);
  int (*initRename)(char*, char*, char*);
  int (*write)(char*);
  int (*flush)();
  int (*read)(short*, int);
  int (*readtype)(void*, int, int);
  void (*close)();
  int (*reset)();
  int (*lastError)();
  int (*lastErrorStr)(char*, int);
  void (*setNoError)(int);
  int (*getNoError)();
  void (*setFreq)(int);
  int (*getFreq)();
  void (*setVolumeRatio)(float);
  float (*getVolumeRatio)();
  int (*getVersion)(char*, int);
  int (*getDatabaseInfo)(char*, int, int);
  void (*setParser)(void*);
  void* (*initPhone)(char*, float);
  void (*resetPhone)(void*);
  void (*closePhone)(void*);
  void (*appendf0Phone)(void*, float, float);
};

template <typename T>
bool resolve(void* handle, const char* name, T& out) {
  out = reinterpret_cast<T>(dlsym(handle, name));
  if (!out) std::fprintf(stderr, "pho2wav: libmbrola.so lacks the entry %s\n", name);
  return out != nullptr;
}

// dlopen("libmbrola.so") searches LD_LIBRARY_PATH, then the RUNPATH of its caller ($ORIGIN and
// ../lib/kavel). A sanitizer's dlopen interceptor becomes that caller and loses the RUNPATH, so the
// same two folders beside the program are tried by hand after it.
void* openLibrary() {
  void* handle = dlopen("libmbrola.so", RTLD_NOW | RTLD_LOCAL);
  if (handle) return handle;
  const std::string firstError = dlerror();
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    std::string folder(self);
    folder.erase(folder.rfind('/'));
    for (const char* relative : {"/libmbrola.so", "/../lib/kavel/libmbrola.so"}) {
      handle = dlopen((folder + relative).c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle) return handle;
    }
  }
  std::fprintf(stderr, "pho2wav: cannot load libmbrola.so: %s\n", firstError.c_str());
  return nullptr;
}

bool load(Library& lib) {
  void* handle = openLibrary();
  if (!handle) return false;
  bool ok = true;
  ok &= resolve(handle, "init_MBR", lib.init);
  ok &= resolve(handle, "init_rename_MBR", lib.initRename);
  ok &= resolve(handle, "write_MBR", lib.write);
  ok &= resolve(handle, "flush_MBR", lib.flush);
  ok &= resolve(handle, "read_MBR", lib.read);
  ok &= resolve(handle, "readtype_MBR", lib.readtype);
  ok &= resolve(handle, "close_MBR", lib.close);
  ok &= resolve(handle, "reset_MBR", lib.reset);
  ok &= resolve(handle, "lastError_MBR", lib.lastError);
  ok &= resolve(handle, "lastErrorStr_MBR", lib.lastErrorStr);
  ok &= resolve(handle, "setNoError_MBR", lib.setNoError);
  ok &= resolve(handle, "getNoError_MBR", lib.getNoError);
  ok &= resolve(handle, "setFreq_MBR", lib.setFreq);
  ok &= resolve(handle, "getFreq_MBR", lib.getFreq);
  ok &= resolve(handle, "setVolumeRatio_MBR", lib.setVolumeRatio);
  ok &= resolve(handle, "getVolumeRatio_MBR", lib.getVolumeRatio);
  ok &= resolve(handle, "getVersion_MBR", lib.getVersion);
  ok &= resolve(handle, "getDatabaseInfo_MBR", lib.getDatabaseInfo);
  ok &= resolve(handle, "setParser_MBR", lib.setParser);
  ok &= resolve(handle, "init_Phone", lib.initPhone);
  ok &= resolve(handle, "reset_Phone", lib.resetPhone);
  ok &= resolve(handle, "close_Phone", lib.closePhone);
  ok &= resolve(handle, "appendf0_Phone", lib.appendf0Phone);
  return ok;
}

std::string lastError(const Library& lib) {
  char text[1024];
  lib.lastErrorStr(text, sizeof text);
  return text;
}

// Moves every sample available now into `samples`; false on a read error.
bool drain(const Library& lib, std::vector<short>& samples) {
  short buffer[kSampleBufferSamples];
  for (;;) {
    const int n = lib.readtype(buffer, kSampleBufferSamples, 0);
    if (n < 0) {
      std::fprintf(stderr, "pho2wav: reading samples failed: %s\n", lastError(lib).c_str());
      return false;
    }
    if (n == 0) return true;
    samples.insert(samples.end(), buffer, buffer + n);
  }
}

bool parseNumber(const char* text, double low, double high, double& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text, &end);
  return errno == 0 && end != text && *end == '\0' && out >= low && out <= high;
}

}  // namespace

int main(int argc, char** argv) {
  std::string voiceName = "fr3";
  double rate = 0, volume = 1;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "-base" || arg == "--base" || arg == "--rate" || arg == "--volume") &&
        i + 1 >= argc) {
      std::fprintf(stderr, "pho2wav: %s needs a value\n%s", arg.c_str(), kUsage);
      return 2;
    }
    if (arg == "-base" || arg == "--base") {
      voiceName = argv[++i];
    } else if (arg == "--rate") {
      if (!parseNumber(argv[++i], 8000, 96000, rate)) {
        std::fprintf(stderr, "pho2wav: --rate takes a rate from 8000 to 96000 Hz\n");
        return 2;
      }
    } else if (arg == "--volume") {
      if (!parseNumber(argv[++i], 0, 16, volume)) {
        std::fprintf(stderr, "pho2wav: --volume takes a ratio from 0 to 16\n");
        return 2;
      }
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "pho2wav: unknown option %s\n%s", arg.c_str(), kUsage);
      return 2;
    } else {
      files.push_back(arg);
    }
  }
  if (files.size() != 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  Library lib;
  if (!load(lib)) return 2;
  if (lib.init(voiceName.data()) != 0) {
    std::fprintf(stderr, "pho2wav: %s\n", lastError(lib).c_str());
    return 2;
  }
  if (rate > 0) {
    lib.setFreq(int(rate));
    if (lib.getFreq() != int(rate)) {
      std::fprintf(stderr, "pho2wav: %s\n", lastError(lib).c_str());
      return 2;
    }
  }
  lib.setVolumeRatio(float(volume));

  const bool fromStdin = files[0] == "-";
  FILE* in = fromStdin ? stdin : std::fopen(files[0].c_str(), "rb");
  if (!in) {
    std::fprintf(stderr, "pho2wav: cannot open %s: %s\n", files[0].c_str(), std::strerror(errno));
    return 2;
  }
  const std::string inName = fromStdin ? "<stdin>" : files[0];
  std::vector<short> samples;
  std::string line;
  int lineNumber = 0, reported = 0;
  bool readFailed = false;
  lib.flush();
  for (int c = 0; c != EOF && !readFailed;) {
    line.clear();
    while ((c = std::fgetc(in)) != EOF && c != '\n') line += char(c);
    if (c == EOF && line.empty()) break;
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line += '\n';
    const int result = lib.write(line.data());
    if (result < 0) {
      ++reported;
      std::fprintf(stderr, "%s:%d: %s\n", inName.c_str(), lineNumber, lastError(lib).c_str());
    }
    readFailed = !drain(lib, samples);
  }
  if (std::ferror(in)) {
    std::fprintf(stderr, "pho2wav: reading %s failed\n", inName.c_str());
    readFailed = true;
  }
  if (!fromStdin) std::fclose(in);
  lib.flush();
  if (!readFailed) readFailed = !drain(lib, samples);
  const int outRate = lib.getFreq();
  lib.close();
  if (readFailed) return 2;

  SF_INFO info = {};
  info.samplerate = outRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* out = sf_open(files[1].c_str(), SFM_WRITE, &info);
  if (!out) {
    std::fprintf(stderr, "pho2wav: cannot write %s: %s\n", files[1].c_str(), sf_strerror(nullptr));
    return 2;
  }
  const sf_count_t written = sf_write_short(out, samples.data(), sf_count_t(samples.size()));
  const int closed = sf_close(out);
  if (written != sf_count_t(samples.size()) || closed != 0) {
    std::fprintf(stderr, "pho2wav: writing %s failed\n", files[1].c_str());
    return 2;
  }
  return reported > 0 ? 1 : 0;
}
