// Phoneme text through write_MBR, cut into pieces, with flushes and reads in between.
// The first byte of each piece chooses what follows it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "mbrola.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool loaded = [] {
    std::string path = FR3_VOICE;
    return init_MBR(path.data()) == 0;
  }();
  if (!loaded) __builtin_trap();
  reset_MBR();
  setNoError_MBR(size > 0 && data[0] & 1);
  std::string piece;
  int16_t samples[512];
  size_t i = 0;
  while (i < size) {
    const uint8_t control = data[i++];
    const size_t length = control & 0x3F;
    piece.assign(reinterpret_cast<const char*>(data + i), std::min(length, size - i));
    i += piece.size();
    for (char& c : piece) {
      if (c == '\0') c = '\n';
    }
    write_MBR(piece.data());
    if (control & 0x40) flush_MBR();
    if (control & 0x80) {
      const int type = control & 3;
      while (readtype_MBR(samples, 512, type) > 0) {
      }
    }
  }
  flush_MBR();
  while (read_MBR(samples, 512) > 0) {
  }
  return 0;
}
