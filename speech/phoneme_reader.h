// Reads a phoneme file as text, in line pieces that fit a fixed buffer.
#pragma once

#include <cstddef>
#include <cstdio>

class PhonemeFileReader {
 public:
  PhonemeFileReader() = default;
  ~PhonemeFileReader() { close(); }
  PhonemeFileReader(const PhonemeFileReader&) = delete;
  PhonemeFileReader& operator=(const PhonemeFileReader&) = delete;

  bool open(const char* path);
  void close();
  bool isOpen() const { return file_ != nullptr; }

  // Reads the characters of the next line up to and including its line feed, but at most
  // `capacity` - 1 of them, and terminates them. A carriage return right before a line feed is
  // dropped, so a CRLF line ends in a single line feed. Returns the number of characters placed;
  // 0 when the file ended, or a read failed, before any character.
  size_t readPiece(char* buffer, size_t capacity);

  // True once a read has met the end of the file or failed: nothing more will come.
  bool finished() const { return atEnd_ || readError_ != 0; }
  // The errno of a failed read, 0 when none failed.
  int readError() const { return readError_; }

 private:
  int nextCharacter();

  std::FILE* file_ = nullptr;
  bool atEnd_ = false;
  int readError_ = 0;
};
