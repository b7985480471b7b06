// The text of the arguments the program was started with, where the platform keeps it whole.
#pragma once

#include <string>

namespace platform {

// Windows: true, with `text` set to the command line as it was given, less the program's name and
// the blanks after it (what WinMain receives): quotation marks and tabs stay as they are.
// POSIX: false; the system passes the arguments already split.
bool rawArguments(std::string& text);

}  // namespace platform
