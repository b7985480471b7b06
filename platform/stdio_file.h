// Reading files through the C library's streams, alike on every platform.
#pragma once

#include <cstdio>

namespace platform {

// Opens `path` for reading its bytes as they are (no line-end translation), in a stream that no
// child process inherits; nullptr with errno set when it cannot be opened.
std::FILE* openForReading(const char* path);

// The next byte of `file`, or EOF: getc without taking the stream's lock, for a stream that one
// thread reads alone.
int readByte(std::FILE* file);

}  // namespace platform
