/*
 * Defines the process-wide settings and pointers, all zero or null until start-up fills them.
 */
#include "shell/settings.h"

char busAddress[kBusAddressCapacity];
char language[kLanguageCapacity];
char databaseName[kDatabaseNameCapacity];
bool showResults = false;
char audioDevice[kAudioDeviceCapacity];
char recordFile[kRecordFileCapacity];

const void* instanceHandle = nullptr;
SpeechAgent* theAgent = nullptr;
