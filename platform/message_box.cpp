#include "platform/message_box.h"

#include <cstdio>
#include <string>

namespace platform {

// Console form; the windowed form replaces this once the window system is up.
void showMessageBox(const char* caption, const char* text, BoxIcon) {
  std::string line = text;
  for (char& c : line)
    if (c == '\n' || c == '\t') c = ' ';
  std::fprintf(stderr, "%s: %s\n", caption, line.c_str());
}

}  // namespace platform
