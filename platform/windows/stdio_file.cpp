#include "platform/stdio_file.h"

namespace platform {

// N: the handle is not inherited by child processes (the runtime's own flag for it).
std::FILE* openForReading(const char* path) { return std::fopen(path, "rbN"); }

int readByte(std::FILE* file) { return _fgetc_nolock(file); }

}  // namespace platform
