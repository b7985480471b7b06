/*
 * Thin stdio wrappers; readByte takes no lock, so threads mustn't share a FILE unguarded.
 */
#include "platform/stdio_file.h"

namespace platform {

std::FILE* openForReading(const char* path) { return std::fopen(path, "rbe"); }  // e: O_CLOEXEC

int readByte(std::FILE* file) { return getc_unlocked(file); }

}  // namespace platform
