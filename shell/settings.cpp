#include "shell/settings.h"

char busAddress[kBusAddressCapacity];
char language[kLanguageCapacity];
char databaseName[kDatabaseNameCapacity];
bool showResults = false;
char audioDevice[kAudioDeviceCapacity];

const void* instanceHandle = nullptr;
SpeechAgent* theAgent = nullptr;
