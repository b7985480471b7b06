// The process-wide settings, filled once at start-up from the defaults and the command line and
// read-only afterwards.
#pragma once

#include <cstddef>

#include "ivy/Ivy.h"

class SpeechAgent;

inline constexpr size_t kBusAddressCapacity = 100;    // 99 characters and the terminator
inline constexpr size_t kLanguageCapacity = 100;      // 99 characters and the terminator
inline constexpr size_t kDatabaseNameCapacity = 256;  // 255 characters and the terminator
inline constexpr size_t kAudioDeviceCapacity = 100;   // 99 characters and the terminator
inline constexpr size_t kRecordFileCapacity = 256;    // 255 characters and the terminator
inline constexpr size_t kVoiceNameCapacity = kDatabaseNameCapacity;  // a language's voice

inline constexpr const char* kDefaultBusAddress = ivy::kDefaultBusAddress;
inline constexpr const char* kDefaultLanguage = "fr";
inline constexpr const char* kDefaultDatabaseName = "fr3";
inline constexpr const char* kDefaultAudioDevice = "default";

extern char busAddress[kBusAddressCapacity];
extern char language[kLanguageCapacity];
extern char databaseName[kDatabaseNameCapacity];
extern bool showResults;
extern char audioDevice[kAudioDeviceCapacity];
extern char recordFile[kRecordFileCapacity];  // "" when nothing is recorded
// The voices of French and English text (-voice:fr, -voice:en); "" when the command line names
// none, and the agent then takes -base for the language it speaks, fr3 or us1 for the other.
extern char frenchVoice[kVoiceNameCapacity];
extern char englishVoice[kVoiceNameCapacity];

// The instance handle received at entry (kept for the window's icon) and the agent made at
// start-up.
extern const void* instanceHandle;
extern SpeechAgent* theAgent;
