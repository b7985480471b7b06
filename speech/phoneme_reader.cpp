/*
 * Cuts a phoneme file into terminated line pieces with CRLF turned into a line feed; end of file
 * and read errors are both remembered and stop further reading.
 */
#include "speech/phoneme_reader.h"

#include <cerrno>

#include "platform/stdio_file.h"

bool PhonemeFileReader::open(const char* path) {
  close();
  file_ = platform::openForReading(path);  // binary: the CRLF rule below is the only translation
  atEnd_ = false;
  readError_ = 0;
  return file_ != nullptr;
}

void PhonemeFileReader::close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

int PhonemeFileReader::nextCharacter() {
  errno = 0;
  int c = platform::readByte(file_);
  if (c != EOF) return c;
  if (std::ferror(file_)) {
    // EIO fills in when errno stayed 0, so that finished() still turns true and reading loops end.
    readError_ = errno != 0 ? errno : EIO;
  } else {
    atEnd_ = true;
  }
  return EOF;
}

size_t PhonemeFileReader::readPiece(char* buffer, size_t capacity) {
  size_t length = 0;
  while (!finished() && length + 1 < capacity) {
    int c = nextCharacter();
    if (c == EOF) break;
    if (c == '\r') {
      int following = nextCharacter();
      if (following == '\n') {
        c = '\n';
      } else if (following != EOF) {
        // The byte is reread as the next character: CR CR LF yields CR, then LF.
        ungetc(following, file_);
      }
    }
    buffer[length++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  if (capacity > 0) buffer[length] = '\0';
  return length;
}
