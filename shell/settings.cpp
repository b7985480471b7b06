#include "shell/settings.h"

char busAddress[kBusAddressCapacity];
char language[kLanguageCapacity];
char databaseName[kDatabaseNameCapacity];
bool showResults = false;
char audioDevice[kAudioDeviceCapacity];
char recordFile[kRecordFileCapacity];
char frenchVoice[kVoiceNameCapacity];
char englishVoice[kVoiceNameCapacity];

const void* instanceHandle = nullptr;
SpeechAgent* theAgent = nullptr;
