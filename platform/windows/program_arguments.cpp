#include "platform/program_arguments.h"

#include <windows.h>

namespace platform {

bool rawArguments(std::string& text) {
  const char* line = GetCommandLineA();
  if (line == nullptr) line = "";
  // The program's name: up to the closing quotation mark when it starts with one, else up to the
  // first blank.
  if (*line == '"') {
    ++line;
    while (*line != '\0' && *line != '"') ++line;
    if (*line == '"') ++line;
  } else {
    while (*line != '\0' && *line != ' ' && *line != '\t') ++line;
  }
  while (*line == ' ' || *line == '\t') ++line;
  text = line;
  return true;
}

}  // namespace platform
