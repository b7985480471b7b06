// The built libmbrola.so (mbrola.dll on Windows), loaded at run time from the build's bin folder
// exactly as programs do, so tests see the exported interface and nothing else.
#pragma once

#ifdef _WIN32
#include <windows.h>
#undef near  // old memory-model macros of windows.h, words the tests use
#undef far
#define KAVEL_TEST_LIBRARY KAVEL_BIN_DIR "/mbrola.dll"
#else
#include <dlfcn.h>
#define KAVEL_TEST_LIBRARY KAVEL_BIN_DIR "/libmbrola.so"
#endif

#include <cstdint>
#include <string>
#include <vector>

#include "mbrola.h"

namespace voicetest {

struct Mbrola {
  decltype(&::init_MBR) init;
  decltype(&::init_rename_MBR) initRename;
  decltype(&::write_MBR) write;
  decltype(&::flush_MBR) flush;
  decltype(&::readtype_MBR) readtype;
  decltype(&::read_MBR) read;
  decltype(&::reset_MBR) reset;
  decltype(&::close_MBR) close;
  decltype(&::lastError_MBR) lastError;
  decltype(&::lastErrorStr_MBR) lastErrorStr;
  decltype(&::resetError_MBR) resetError;
  decltype(&::setNoError_MBR) setNoError;
  decltype(&::getNoError_MBR) getNoError;
  decltype(&::setFreq_MBR) setFreq;
  decltype(&::getFreq_MBR) getFreq;
  decltype(&::setVolumeRatio_MBR) setVolumeRatio;
  decltype(&::getVolumeRatio_MBR) getVolumeRatio;
  decltype(&::getVersion_MBR) getVersion;
  decltype(&::getDatabaseInfo_MBR) getDatabaseInfo;
  decltype(&::setParser_MBR) setParser;
  decltype(&::init_Phone) initPhone;
  decltype(&::reset_Phone) resetPhone;
  decltype(&::close_Phone) closePhone;
  decltype(&::appendf0_Phone) appendf0Phone;

  // Loads the library once per process; null when it cannot be loaded or lacks an entry.
  static const Mbrola* get() {
    static const Mbrola* instance = load();
    return instance;
  }

  // Writes `text` (as one write_MBR call) and returns the result.
  int put(const std::string& text) const {
    std::string copy = text;
    return write(copy.data());
  }
  // Drains every 16-bit sample available now.
  std::vector<int16_t> drain() const {
    std::vector<int16_t> all;
    int16_t buffer[4096];
    for (int n; (n = readtype(buffer, 4096, MBR_AUDIO_LIN16)) > 0;)
      all.insert(all.end(), buffer, buffer + n);
    return all;
  }
  // Synthesizes a whole text: write, flush, drain.
  std::vector<int16_t> speak(const std::string& text) const {
    put(text);
    flush();
    return drain();
  }
  // The same text written a line at a time, draining after each line, then flushed and drained:
  // what a streaming caller hears.
  std::vector<int16_t> speakLineByLine(const std::vector<std::string>& lines) const {
    return speakInterleaved(lines, 1, 4096, -1);
  }
  // The same text written `linesPerWrite` lines at a time (0: all in one write), with reads of at
  // most `readSize` samples: after each write, `readsPerWrite` of them (-1: until none is left);
  // then flushed and drained.
  std::vector<int16_t> speakInterleaved(const std::vector<std::string>& lines, size_t linesPerWrite,
                                        int readSize, int readsPerWrite) const {
    std::vector<int16_t> all, buffer(static_cast<size_t>(readSize));
    auto readSome = [&](int reads) {
      for (int i = 0, n; i != reads && (n = readtype(buffer.data(), readSize, MBR_AUDIO_LIN16)) > 0;
           ++i)
        all.insert(all.end(), buffer.begin(), buffer.begin() + n);
    };
    const size_t step = linesPerWrite ? linesPerWrite : lines.size();
    for (size_t i = 0; i < lines.size(); i += step) {
      std::string text;
      for (size_t j = i; j < i + step && j < lines.size(); ++j) text += lines[j];
      put(text);
      readSome(readsPerWrite);
    }
    flush();
    readSome(-1);
    return all;
  }
  std::string errorText() const {
    char text[2048];
    lastErrorStr(text, sizeof text);
    return text;
  }

 private:
  static const Mbrola* load() {
#ifdef _WIN32
    HMODULE h = LoadLibraryA(KAVEL_TEST_LIBRARY);
    auto dlsym = [](HMODULE module, const char* name) {
      return reinterpret_cast<void*>(GetProcAddress(module, name));
    };
#else
    void* h = dlopen(KAVEL_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
#endif
    if (!h) return nullptr;
    static Mbrola m;
    bool ok = true;
    auto get = [&](auto& f, const char* name) {
      f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(dlsym(h, name));
      ok = ok && f;
    };
    get(m.init, "init_MBR");
    get(m.initRename, "init_rename_MBR");
    get(m.write, "write_MBR");
    get(m.flush, "flush_MBR");
    get(m.readtype, "readtype_MBR");
    get(m.read, "read_MBR");
    get(m.reset, "reset_MBR");
    get(m.close, "close_MBR");
    get(m.lastError, "lastError_MBR");
    get(m.lastErrorStr, "lastErrorStr_MBR");
    get(m.resetError, "resetError_MBR");
    get(m.setNoError, "setNoError_MBR");
    get(m.getNoError, "getNoError_MBR");
    get(m.setFreq, "setFreq_MBR");
    get(m.getFreq, "getFreq_MBR");
    get(m.setVolumeRatio, "setVolumeRatio_MBR");
    get(m.getVolumeRatio, "getVolumeRatio_MBR");
    get(m.getVersion, "getVersion_MBR");
    get(m.getDatabaseInfo, "getDatabaseInfo_MBR");
    get(m.setParser, "setParser_MBR");
    get(m.initPhone, "init_Phone");
    get(m.resetPhone, "reset_Phone");
    get(m.closePhone, "close_Phone");
    get(m.appendf0Phone, "appendf0_Phone");
    return ok ? &m : nullptr;
  }
};

inline char* mutableText(std::string& s) { return s.data(); }

}  // namespace voicetest
