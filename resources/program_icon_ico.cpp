// Writes the program icon (program_icon.xpm) as a Windows icon file: one 32 by 32 image in 16
// colours, the XPM's transparent colour in the mask. The Windows build's resources take the file
// windows/program_icon.ico that this made; a test checks that the two still agree.
//   program_icon_ico OUT.ico       write the icon
//   program_icon_ico --check ICO   exit 1 when ICO differs from what would be written
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "resources/program_icon.xpm"

namespace {

constexpr int kSize = 32;
constexpr int kColours = 16;

void put(std::vector<unsigned char>& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

bool fail(const std::string& why) {
  std::fprintf(stderr, "program_icon_ico: %s\n", why.c_str());
  return false;
}

bool makeIcon(std::vector<unsigned char>& ico) {
  int width = 0, height = 0, colours = 0, perPixel = 0;
  if (std::sscanf(kProgramIconXpm[0], "%d %d %d %d", &width, &height, &colours, &perPixel) != 4 ||
      width != kSize || height != kSize || colours > kColours || perPixel != 1)
    return fail("the XPM is not 32 by 32 pixels in at most 16 colours, one character each");
  // The palette in the XPM's order; the transparent colour keeps black under the mask.
  unsigned char palette[kColours][3] = {};
  int indexOf[256];
  for (int& index : indexOf) index = -1;
  int transparent = -1;
  for (int i = 0; i < colours; ++i) {
    const char* line = kProgramIconXpm[1 + i];
    const unsigned char key = static_cast<unsigned char>(line[0]);
    indexOf[key] = i;
    const char* value = std::strstr(line + 1, " c ");
    if (value == nullptr) return fail(std::string("colour line without c: ") + line);
    value += 3;
    if (std::strcmp(value, "None") == 0) {
      transparent = i;
    } else if (value[0] == '#' && std::strlen(value) == 7) {
      const unsigned long rgb = std::strtoul(value + 1, nullptr, 16);
      palette[i][0] = static_cast<unsigned char>(rgb >> 16);
      palette[i][1] = static_cast<unsigned char>(rgb >> 8);
      palette[i][2] = static_cast<unsigned char>(rgb);
    } else {
      return fail(std::string("colour is neither #RRGGBB nor None: ") + line);
    }
  }
  const char* const* rows = kProgramIconXpm + 1 + colours;
  for (int y = 0; y < kSize; ++y) {
    if (std::strlen(rows[y]) != kSize) return fail("a pixel row is not 32 characters");
    for (int x = 0; x < kSize; ++x)
      if (indexOf[static_cast<unsigned char>(rows[y][x])] < 0)
        return fail("a pixel uses an undeclared colour");
  }

  constexpr uint32_t kColourBytes = kSize * kSize / 2;  // 4 bits a pixel, rows of 16 bytes
  constexpr uint32_t kMaskBytes = kSize * 4;            // 1 bit a pixel, rows of 4 bytes
  constexpr uint32_t kImageBytes = 40 + kColours * 4 + kColourBytes + kMaskBytes;
  ico.clear();
  put(ico, 0, 2);  // the icon directory: reserved, type 1 (icon), one image
  put(ico, 1, 2);
  put(ico, 1, 2);
  ico.push_back(kSize);  // its entry: width, height, colours, reserved
  ico.push_back(kSize);
  ico.push_back(kColours);
  ico.push_back(0);
  put(ico, 1, 2);  // planes
  put(ico, 4, 2);  // bits per pixel
  put(ico, kImageBytes, 4);
  put(ico, 22, 4);  // offset of the image
  put(ico, 40, 4);  // BITMAPINFOHEADER; the height counts the colour image and the mask
  put(ico, kSize, 4);
  put(ico, 2 * kSize, 4);
  put(ico, 1, 2);
  put(ico, 4, 2);
  put(ico, 0, 4);  // no compression
  put(ico, kColourBytes + kMaskBytes, 4);
  put(ico, 0, 4);
  put(ico, 0, 4);
  put(ico, kColours, 4);
  put(ico, 0, 4);
  for (const auto& colour : palette) {  // RGBQUAD: blue, green, red, reserved
    ico.push_back(colour[2]);
    ico.push_back(colour[1]);
    ico.push_back(colour[0]);
    ico.push_back(0);
  }
  for (int y = kSize - 1; y >= 0; --y)  // bottom-up rows
    for (int x = 0; x < kSize; x += 2) {
      const int left = indexOf[static_cast<unsigned char>(rows[y][x])];
      const int right = indexOf[static_cast<unsigned char>(rows[y][x + 1])];
      ico.push_back(static_cast<unsigned char>(left << 4 | right));
    }
  for (int y = kSize - 1; y >= 0; --y)
    for (int x = 0; x < kSize; x += 8) {
      unsigned char bits = 0;
      for (int b = 0; b < 8; ++b)
        if (indexOf[static_cast<unsigned char>(rows[y][x + b])] == transparent)
          bits |= static_cast<unsigned char>(0x80 >> b);
      ico.push_back(bits);
    }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool check = argc == 3 && std::strcmp(argv[1], "--check") == 0;
  if (argc != 2 && !check) {
    std::fprintf(stderr, "usage: program_icon_ico OUT.ico | program_icon_ico --check ICO\n");
    return 2;
  }
  std::vector<unsigned char> ico;
  if (!makeIcon(ico)) return 1;
  const char* path = argv[argc - 1];
  if (check) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> existing((std::istreambuf_iterator<char>(in)),
                                              std::istreambuf_iterator<char>());
    if (existing == ico) return 0;
    std::fprintf(stderr,
                 "program_icon_ico: %s does not match program_icon.xpm; run program_icon_ico %s "
                 "and commit the file\n",
                 path, path);
    return 1;
  }
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(ico.data()), static_cast<std::streamsize>(ico.size()));
  return out ? 0 : 1;
}
