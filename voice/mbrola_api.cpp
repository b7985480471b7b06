// The exported C entries: one lock, one engine, one error state. Nothing throws past here.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include "engine.h"
#include "mbrola.h"
#include "system.h"

// Every entry of the one list is declared above with the list's type, and exported (exports.map).
#define KAVEL_CHECK_ENTRY(name, result, parameters)                      \
  static_assert(std::is_same_v<decltype(&::name), result(*) parameters>, \
                #name " differs from its place in MBROLA_ENTRIES");
// Expands to one static_assert per entry, so init_MBR must have exactly the type int(*)(char*). A
// changed signature or a missing declaration then stops the build instead of breaking programs
// that resolve the names at run time.
MBROLA_ENTRIES(KAVEL_CHECK_ENTRY)
#undef KAVEL_CHECK_ENTRY

#ifndef KAVEL_VOICES_RELATIVE
#define KAVEL_VOICES_RELATIVE "../../share/kavel/voices"
#endif

namespace {

constexpr const char* kVersion = "Kavel formant engine 1.0";
// The messages in init_Phone and appendf0_Phone spell out 64 and 1024 as text, so change them
// together with these constants.
constexpr size_t kMaxPhoneName = 64;
constexpr size_t kMaxPhonePoints = 1024;

// Constant-initialised where the thread library allows it (not under mingw's winpthreads, whose
// mutex initialiser is not a constant expression): no global constructor can fail.
// gLock guards the engine and its settings; gErrorLock the error state alone (taken after gLock,
// never before it), so that the error and phone entries work from inside a parser callback.
#ifdef _WIN32
#define KAVEL_CONSTINIT
#else
#define KAVEL_CONSTINIT constinit
#endif
KAVEL_CONSTINIT std::mutex gLock;
KAVEL_CONSTINIT std::mutex gErrorLock;
// Owned here through a raw pointer: initLocked and close_MBR delete it, and null means no voice is
// loaded.
voice::Engine* gEngine = nullptr;
// Kept outside the engine so that the setting can be made before a voice is loaded and survives a
// change of voice.
bool gNoError = false;
// Borrowed from the caller and never freed here. Loading or closing a voice clears it.
PhoneParser* gParser = nullptr;

// Built on first use, which avoids a global constructor for the string inside. Callers hold
// gErrorLock while they use the reference.
voice::ErrorState& errorState() {
  static voice::ErrorState state;
  return state;
}

void setError(int code, const std::string& text) noexcept {
  std::lock_guard<std::mutex> lock(gErrorLock);
  try {
    errorState().set(code, text);
  } catch (...) {
    // Copying the text can itself run out of memory; the code is still recorded then, without its
    // new text.
    errorState().code = code;
  }
}

// The two results count differently: for "abc", a null buffer gives 4 (terminator included), while
// a size of 3 stores "ab" and returns 2.
int copyText(const std::string& text, char* buffer, int size) {
  if (!buffer || size <= 0) return int(text.size()) + 1;
  const size_t n = std::min(text.size(), size_t(size) - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return int(n);
}

bool isFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Accepts only names that form a single path component, because locateVoice pastes the name into
// folder paths. Separators are refused by the character test, and "." and ".." by the last line.
bool plainName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
    // non-ASCII bytes.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
      return false;
  }
  return name != "." && name != "..";
}

// Resolves a voice name or path to a .voice file; "" with `tried` listing the places looked at.
std::string locateVoice(const std::string& name, std::string& tried) {
  // An existing file or folder wins over an installed voice, so "fr3" is tried relative to the
  // working directory before the library's own folders.
  if (isFile(name)) return name;
  if (isDirectory(name)) {
    // For "/v/fr3/" the trailing separator goes first, the base becomes "fr3" and the file looked
    // for is "/v/fr3/fr3.voice". Without the trimming the base would be empty.
    std::string dir = name;
    while (dir.size() > 1 && voice::os::isSeparator(dir.back())) dir.pop_back();
    const size_t slash = voice::os::lastSeparator(dir);
    const std::string base = slash == std::string::npos ? dir : dir.substr(slash + 1);
    const std::string file = dir + "/" + base + ".voice";
    if (isFile(file)) return file;
    tried = file;
    // A folder without its voice file ends the search; the installed voices are not tried after
    // it.
    return "";
  }
  if (!plainName(name)) {
    tried = name;
    return "";
  }
  const std::string folder = voice::os::moduleFolder();
  const std::string candidates[] = {
      folder + "/voices/" + name + "/" + name + ".voice",
      folder + "/" KAVEL_VOICES_RELATIVE "/" + name + "/" + name + ".voice",
  };
  for (const std::string& c : candidates) {
    if (isFile(c)) return c;
    tried += (tried.empty() ? "" : ", ") + c;
  }
  return "";
}

int initLocked(const char* databaseName, const char* renames, const char* clones) {
  // The old voice goes before the new one is looked up, so any failure below leaves no voice
  // loaded. The caller must hold gLock.
  delete gEngine;
  gEngine = nullptr;
  gParser = nullptr;
  if (!databaseName || !*databaseName) {
    setError(MBR_ERROR_FILE_NOT_FOUND, "init_MBR needs a voice name or path, such as fr3");
    return MBR_ERROR_FILE_NOT_FOUND;
  }
  std::string tried;
  const std::string path = locateVoice(databaseName, tried);
  if (path.empty()) {
    setError(MBR_ERROR_FILE_NOT_FOUND, std::string("voice '") + databaseName +
                                           "' not found (looked for " + tried +
                                           "); give a voice name such as fr3 or a path to a "
                                           ".voice file");
    return MBR_ERROR_FILE_NOT_FOUND;
  }
  // Success does not touch the shared error state, so an earlier error stays readable until it is
  // replaced or reset.
  voice::ErrorState error;
  std::unique_ptr<voice::Engine> engine = voice::Engine::open(path, renames, clones, error);
  if (!engine) {
    setError(error.code, error.text);
    return error.code;
  }
  // A new engine starts with its own defaults, so the global setting has to be handed over. Rate,
  // volume and parser are not carried over.
  engine->setNoError(gNoError);
  gEngine = engine.release();
  return 0;
}

// Returns the code it records, so an entry can report and return in one statement; entries with
// another failure value ignore the result.
int noVoice(const char* entry) {
  setError(MBR_ERROR_NO_VOICE, std::string(entry) + ": no voice is loaded; call init_MBR first");
  return MBR_ERROR_NO_VOICE;
}

// Runs `body` under the lock, turning an exception into an error code.
template <typename F>
auto guarded(int failure, F body) noexcept -> decltype(body()) {
  try {
    // Taken inside the try because locking can throw. Unwinding releases it before a handler runs,
    // so setError is then called without gLock.
    std::lock_guard<std::mutex> lock(gLock);
    return body();
  } catch (const std::bad_alloc&) {
    setError(MBR_ERROR_OUT_OF_MEMORY, "out of memory");
  } catch (...) {
    setError(MBR_ERROR_OUT_OF_MEMORY, "internal error");
  }
  using Result = decltype(body());
  if constexpr (std::is_pointer_v<Result>) {
    return nullptr;
  } else {
    return Result(failure);
  }
}

// Runs `body` without the engine lock (entries that touch only their arguments or the error
// state), turning an exception into an error code.
template <typename F>
auto unlocked(int failure, F body) noexcept -> decltype(body()) {
  try {
    // A body may hold gErrorLock. Unwinding has released it when the handler runs, so setError can
    // lock it again without deadlock.
    return body();
  } catch (...) {
    setError(MBR_ERROR_OUT_OF_MEMORY, "out of memory");
  }
  using Result = decltype(body());
  if constexpr (std::is_pointer_v<Result>) {
    return nullptr;
  } else {
    return Result(failure);
  }
}

// Reports an engine's error into the shared state.
struct Reporter {
  voice::ErrorState local;
  ~Reporter() {
    // Publishes when the body ends, still under gLock, which keeps the lock order. A code of 0
    // leaves the shared error alone, so a successful call does not clear an older one.
    if (local.code != 0) setError(local.code, local.text);
  }
};

}  // namespace

struct Phone {
  std::string name;
  double lengthMs;
  std::vector<voice::PitchPoint> points;
};

namespace {
// Asks the parser for phones without holding the engine lock: its callback may use the phone
// and error entries.
std::vector<std::unique_ptr<Phone>> pullParser() {
  std::vector<std::unique_ptr<Phone>> phones;
  PhoneParser* parser = nullptr;
  {
    std::lock_guard<std::mutex> lock(gLock);
    // Without an engine the parser is not asked, since nothing could take its phones.
    parser = gEngine ? gParser : nullptr;
  }
  if (!parser || !parser->nextPhone) return phones;
  // Caps one read at 4096 phones, so a parser that never returns null cannot keep the loop
  // running; the next read asks for more.
  while (phones.size() < voice::kDrainAdvisedPhonemes) {
    Phone* phone = parser->nextPhone(parser->userData);
    if (!phone) break;
    // From here the phone belongs to the vector, so the parser must not close or reuse it.
    phones.emplace_back(phone);
  }
  return phones;
}
}  // namespace

extern "C" {

int init_MBR(char* databaseName) {
  return guarded(MBR_ERROR_OUT_OF_MEMORY,
                 [&] { return initLocked(databaseName, nullptr, nullptr); });
}

int init_rename_MBR(char* databaseName, char* renames, char* clones) {
  return guarded(MBR_ERROR_OUT_OF_MEMORY,
                 [&] { return initLocked(databaseName, renames, clones); });
}

void close_MBR(void) {
  guarded(0, [] {
    delete gEngine;
    gEngine = nullptr;
    gParser = nullptr;
    return 0;
  });
}

int write_MBR(char* text) {
  return guarded(MBR_ERROR_OUT_OF_MEMORY, [&] {
    if (!gEngine) return noVoice("write_MBR");
    // Must come before the call below, because a string_view cannot be built from a null pointer.
    if (!text) {
      setError(MBR_ERROR_BAD_ARGUMENT, "write_MBR: null text");
      // The cast gives every return of the lambda the type int; an enum value would break the
      // deduction of its result type.
      return int(MBR_ERROR_BAD_ARGUMENT);
    }
    Reporter r;
    return gEngine->write(text, r.local);
  });
}

int flush_MBR(void) {
  return guarded(0, [] {
    if (!gEngine) {
      noVoice("flush_MBR");
      return 0;
    }
    Reporter r;
    return gEngine->flush(r.local);
  });
}

int readtype_MBR(void* buffer, int count, int audioType) {
  // Declared outside the guarded body, so the phones are freed on every return path, even if the
  // engine was closed meanwhile.
  std::vector<std::unique_ptr<Phone>> phones;
  try {
    // Runs outside guarded, whose lock the callback must not meet, and so needs its own handler to
    // keep exceptions from the C caller.
    phones = pullParser();
  } catch (...) {
    setError(MBR_ERROR_OUT_OF_MEMORY, "out of memory");
    return MBR_ERROR_OUT_OF_MEMORY;
  }
  return guarded(MBR_ERROR_OUT_OF_MEMORY, [&] {
    // Checked again because gLock was free during the callbacks and another thread may have closed
    // the voice.
    if (!gEngine) return noVoice("readtype_MBR");
    Reporter r;
    for (const auto& phone : phones) {
      // Phones are queued before the read, whatever count is. An error from one phone shows only
      // in the error state and does not stop the rest.
      gEngine->pushPhone(phone->name, phone->lengthMs, phone->points, r.local);
    }
    return gEngine->read(buffer, count, audioType, r.local);
  });
}

int read_MBR(short* buffer, int count) { return readtype_MBR(buffer, count, MBR_AUDIO_LIN16); }

int reset_MBR(void) {
  return guarded(0, [] {
    if (!gEngine) {
      noVoice("reset_MBR");
      return 0;
    }
    // The parser stays installed, so the next read asks it for phones again.
    gEngine->reset();
    return 1;
  });
}

int lastError_MBR(void) {
  return unlocked(0, [] {
    std::lock_guard<std::mutex> lock(gErrorLock);
    return errorState().code;
  });
}

int lastErrorStr_MBR(char* buffer, int size) {
  return unlocked(0, [&] {
    std::lock_guard<std::mutex> lock(gErrorLock);
    return copyText(errorState().text, buffer, size);
  });
}

void resetError_MBR(void) {
  unlocked(0, [] {
    std::lock_guard<std::mutex> lock(gErrorLock);
    errorState().set(0, "");
    return 0;
  });
}

void setNoError_MBR(int on) {
  guarded(0, [&] {
    gNoError = on != 0;
    if (gEngine) gEngine->setNoError(gNoError);
    return 0;
  });
}

int getNoError_MBR(void) {
  return guarded(0, [] { return gNoError ? 1 : 0; });
}

void setFreq_MBR(int rate) {
  guarded(0, [&] {
    // The entry returns nothing, so a caller learns of a missing voice or a refused rate only from
    // lastError_MBR.
    if (!gEngine) return noVoice("setFreq_MBR");
    Reporter r;
    gEngine->setRate(rate, r.local);
    return 0;
  });
}

int getFreq_MBR(void) {
  // Without a voice this returns 0 and sets no error.
  return guarded(0, [] { return gEngine ? gEngine->rate() : 0; });
}

void setVolumeRatio_MBR(float ratio) {
  guarded(0, [&] {
    if (!gEngine) return noVoice("setVolumeRatio_MBR");
    // NaN fails both comparisons, so the finite test is what refuses it. A refused ratio leaves
    // the volume as it was.
    if (!std::isfinite(ratio) || ratio < 0 || ratio > 16) {
      setError(MBR_ERROR_BAD_ARGUMENT, "setVolumeRatio_MBR: the ratio must lie within 0..16");
      return 0;
    }
    gEngine->setVolume(ratio);
    return 0;
  });
}

float getVolumeRatio_MBR(void) {
  return guarded(0, [] { return gEngine ? gEngine->volume() : 0.0f; });
}

int getVersion_MBR(char* buffer, int size) {
  return guarded(0, [&] { return copyText(kVersion, buffer, size); });
}

int getDatabaseInfo_MBR(char* buffer, int size, int index) {
  return guarded(MBR_ERROR_OUT_OF_MEMORY, [&] {
    if (!gEngine) return noVoice("getDatabaseInfo_MBR");
    // Checked here because info returns an empty text past the last index, which copyText would
    // report as a valid result.
    if (index < 0 || index > 5) {
      setError(MBR_ERROR_BAD_ARGUMENT,
               "getDatabaseInfo_MBR: index " + std::to_string(index) + " is past the last (0..5)");
      return int(MBR_ERROR_BAD_ARGUMENT);
    }
    return copyText(gEngine->info(index), buffer, size);
  });
}

void setParser_MBR(void* parser) {
  guarded(0, [&] {
    if (!gEngine) return noVoice("setParser_MBR");
    gParser = static_cast<PhoneParser*>(parser);
    return 0;
  });
}

Phone* init_Phone(char* name, float lengthMs) {
  return unlocked(0, [&]() -> Phone* {
    // The null test must stay first, as strlen needs a valid string.
    if (!name || std::strlen(name) == 0 || std::strlen(name) > kMaxPhoneName ||
        !std::isfinite(lengthMs) || lengthMs < 0 || lengthMs > voice::kMaxPhonemeMs) {
      setError(MBR_ERROR_BAD_ARGUMENT,
               "init_Phone needs a name of 1 to 64 bytes and a length of 0 to 60000 ms");
      return nullptr;
    }
    // The name is copied, so the caller may reuse its buffer.
    return new Phone{name, double(lengthMs), {}};
  });
}

void reset_Phone(Phone* phone) {
  unlocked(0, [&] {
    if (!phone) {
      setError(MBR_ERROR_BAD_ARGUMENT, "reset_Phone: null phone");
      return 0;
    }
    phone->points.clear();
    return 0;
  });
}

void close_Phone(Phone* phone) { delete phone; }

void appendf0_Phone(Phone* phone, float positionPercent, float frequencyHz) {
  unlocked(0, [&] {
    if (!phone || !std::isfinite(positionPercent) || !std::isfinite(frequencyHz) ||
        frequencyHz < 1 || frequencyHz > 2000 || phone->points.size() >= kMaxPhonePoints) {
      setError(MBR_ERROR_BAD_ARGUMENT,
               "appendf0_Phone needs a phone, a finite position and 1..2000 Hz, and takes at "
               "most 1024 points");
      return 0;
    }
    // Positions are clamped, so 130 is stored as 100, whereas a frequency out of range is refused
    // above. Points keep the order of the calls.
    phone->points.push_back({std::clamp(double(positionPercent), 0.0, 100.0), frequencyHz});
    return 0;
  });
}

}  // extern "C"
