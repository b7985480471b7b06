// A stand-in for espeak-ng in the letters-to-sounds tests, built for every platform (Debian has no
// Windows espeak-ng): it checks that it got the arguments Kavel passes, then prints for each
// non-blank line of its input the IPA that espeak-ng gives for it, for the few lines it knows.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(1, _O_BINARY);
#endif
  const char* expected[] = {"-q", "--ipa", "--sep=/", "-v", nullptr, "--stdin"};
  if (argc != 7) return std::fprintf(stderr, "espeak-ng stand-in: %d arguments\n", argc - 1), 1;
  for (int i = 0; i < 6; ++i)
    if (expected[i] != nullptr && std::strcmp(argv[i + 1], expected[i]) != 0)
      return std::fprintf(stderr, "espeak-ng stand-in: argument %d is '%s'\n", i + 1, argv[i + 1]),
             1;
  // `espeak-ng -q --ipa --sep=/ -v VOICE --stdin`, line by line.
  const std::map<std::string, std::string> known = {{"Bonjour", "b/ɔ̃/ʒ/ˈu/ʁ"},
                                                    {"my name", "m/aɪ n/ˈeɪ/m"}};
  for (std::string line; std::getline(std::cin, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const auto found = known.find(line);
    std::printf("%s\n", found != known.end() ? found->second.c_str() : "a");
  }
  return 0;
}
