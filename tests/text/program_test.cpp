// The letters-to-sounds program as users meet it: "espeak-ng" looked up on the PATH (espeak-ng.exe
// on Windows), here a stand-in of the tests' own beside this test, and a clear refusal when the
// PATH has none.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "text/text_speech.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

// The folder of this test's program, with its separator.
std::string programFolder() {
#ifdef _WIN32
  char self[MAX_PATH];
  std::string path(self, GetModuleFileNameA(nullptr, self, sizeof self));
  return path.substr(0, path.find_last_of('\\') + 1);
#else
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self);
  std::string path(self, length > 0 ? size_t(length) : 0);
  return path.substr(0, path.find_last_of('/') + 1);
#endif
}

void setPath(const std::string& path) {
#ifdef _WIN32
  SetEnvironmentVariableA("PATH", path.c_str());
#else
  setenv("PATH", path.c_str(), 1);
#endif
}

TEST(LettersToSounds, TheProgramOnThePathIsRunAndNoneIsAClearRefusal) {
  const char* saved = std::getenv("PATH");
  const std::string kept = saved != nullptr ? saved : "";
  text::PhonemizerOptions options;  // "espeak-ng", as Kavel runs it
  setPath(programFolder() + "standin");
  const text::Speech french = text::speak("Bonjour", text::Language::kFrench, "fr3", options);
  EXPECT_EQ(french.error, "");
  EXPECT_EQ(french.symbols, "b o~ Z u R");
  const text::Speech english = text::speak("my name", text::Language::kEnglish, "us1", options);
  EXPECT_EQ(english.error, "");
  EXPECT_EQ(english.symbols, "m AI n EI m");
  // A PATH without it: refused, saying what to do.
#ifdef _WIN32
  const std::string advice =
      "not found on the PATH; install espeak-ng for Windows and add the folder of espeak-ng.exe "
      "to the PATH";
#else
  const std::string advice = "not found; install espeak-ng (scripts/install-deps)";
#endif
  setPath(programFolder() + "no-such-folder");
  EXPECT_EQ(text::speak("Bonjour", text::Language::kFrench, "fr3", options).error,
            "cannot run espeak-ng: " + advice);
  setPath(kept);
}

}  // namespace
