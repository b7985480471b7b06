/*
 * Binds the speech synthesis library at run time, keeps track of the one voice it holds, and words
 * the start-up failures for the user. The constructor loads the module and looks up its entries; a
 * failure in either sets errorCode_, and usable() then keeps the voice calls here away from the
 * entry table. initDatabase and loadVoice both go through initVoice, which alone updates
 * voiceState_ and loadedVoice_. Only initDatabase records its outcome in the fields that
 * startupReport reads, so a later voice change leaves that report as it was.
 */
#include "speech/mbrola_library.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kLibraryErrorTextCapacity = 1024;

void copyText(char* target, size_t capacity, const char* text) {
  std::snprintf(target, capacity, "%s", text);
}

}  // namespace

// Names and kEntry_ indices expand from the same MBROLA_ENTRIES list, so position i here matches
// slot i of entries_.
const char* const MbrolaLibrary::kEntryNames[kEntryCount] = {MBROLA_ENTRIES(MBROLA_ENTRY_NAME)};

MbrolaLibrary::MbrolaLibrary(const char* libraryName) : libraryName_(libraryName) {
  module_ = platform::loadLibrary(libraryName);
  if (module_ == nullptr) {
    errorCode_ = kErrorNotFound;
    copyText(lastErrorText_, sizeof lastErrorText_, "Mbrola Library not found");
    loaderText_ = platform::lastLoadError();
    return;
  }
  resolveEntries();
}

MbrolaLibrary::~MbrolaLibrary() = default;

void MbrolaLibrary::resolveEntries() {
  // A miss does not stop the loop, so the report can name every absent entry at once.
  for (int i = 0; i < kEntryCount; ++i) {
    entries_[i] = platform::findSymbol(module_, kEntryNames[i]);
    if (entries_[i] == nullptr) {
      if (!missingEntries_.empty()) missingEntries_ += ", ";
      missingEntries_ += kEntryNames[i];
    }
  }
  if (missingEntries_.empty()) return;
  errorCode_ = kErrorNotValid;
  copyText(lastErrorText_, sizeof lastErrorText_, "Not a valid DLL");
  // The path is asked for while the module is still loaded, since the handle is given up right
  // after.
  refusedPath_ = platform::libraryPath(module_);
  platform::freeLibrary(module_);
  module_ = nullptr;
  // Entries of a released library must never be reachable.
  for (void*& slot : entries_) slot = nullptr;
}

int MbrolaLibrary::initDatabase(const char* databaseName) {
  databaseName_ = databaseName;
  initResult_ = initVoice(databaseName, initErrorText_);
  // Zero or more counts as success; the -1 of an unusable binding sets the flag too.
  startupVoiceFailed_ = initResult_ < 0;
  return initResult_;
}

bool MbrolaLibrary::loadVoice(const char* databaseName, std::string& error) {
  if (!usable()) {
    error = "the synthesis library is not loaded";
    return false;
  }
  if (voiceState_ == VoiceState::kReady) entry<EntryType::close_MBR>(kEntry_close_MBR)();
  const int result = initVoice(databaseName, error);
  if (result >= 0) return true;
  if (error.empty()) error = "no reason given";
  // For example, result -40 with the text "voice 'x' not found" gives "voice 'x' not found
  // (init_MBR returned -40)".
  error += " (init_MBR returned " + std::to_string(result) + ")";
  return false;
}

int MbrolaLibrary::initVoice(const char* databaseName, std::string& error) {
  // Both are cleared before databaseName is read, so it must not point into loadedVoice_ or error.
  loadedVoice_.clear();
  error.clear();
  if (!usable()) {
    voiceState_ = VoiceState::kFailed;
    return -1;
  }
  // init_MBR takes a mutable string; hand it a copy so that the caller's text stays untouched.
  std::string name(databaseName);
  const int result = entry<EntryType::init_MBR>(kEntry_init_MBR)(name.data());
  if (result >= 0) {
    voiceState_ = VoiceState::kReady;
    loadedVoice_ = databaseName;
    return result;
  }
  voiceState_ = VoiceState::kFailed;
  char text[kLibraryErrorTextCapacity] = {};
  entry<EntryType::lastErrorStr_MBR>(kEntry_lastErrorStr_MBR)(text, static_cast<int>(sizeof text));
  text[sizeof text - 1] = '\0';  // the library's own terminator is not relied on
  error = text;
  return result;
}

std::string MbrolaLibrary::startupReport() const {
  std::string report;
  // Binding errors are tested first: initDatabase on an unusable binding also sets
  // startupVoiceFailed_, and the voice message would hide the real cause.
  if (errorCode_ == kErrorNotFound) {
    report = std::string(lastErrorText_) + ": " + libraryName_ + " could not be loaded (" +
             loaderText_ + ").\nKavel forwards visemes but speaks nothing. Put " + libraryName_ +
             " beside the kavel program, or put the folder of a library with the same entries "
             "first on " +
             platform::kLibrarySearchPath + ", and start Kavel again.";
  } else if (errorCode_ == kErrorNotValid) {
    report = std::string(lastErrorText_) + ": " + refusedPath_ +
             " is not a synthesis library; it lacks " + missingEntries_ +
             ".\nKavel forwards visemes but speaks nothing. Replace it with a library that "
             "exports all 23 entries (the one built beside the kavel program, or a real MBROLA "
             "build first on " +
             platform::kLibrarySearchPath + "), and start Kavel again.";
  } else if (startupVoiceFailed_) {
    report = "The voice database \"" + databaseName_ + "\" could not be initialised: " +
             (initErrorText_.empty() ? std::string("no reason given") : initErrorText_) +
             " (init_MBR returned " + std::to_string(initResult_) +
             ").\nKavel forwards visemes but speaks no phoneme message, nor text in a "
             "language whose voice it is. Start it again with -base and the name or path of an "
             "installed voice.";
  }
  return report;
}
