// The process-wide binding is built before main runs, with the bare name libmbrola.so.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <string>

#include "speech/mbrola_library.h"

namespace {

// Called by dl_iterate_phdr for each loaded object; a result other than 0 ends the walk. The
// suffix starts with a slash, so a file whose name merely ends in libmbrola.so doesn't match. The
// size test must come first, because the unsigned subtraction would wrap for a shorter name.
int findLibmbrola(struct dl_phdr_info* info, size_t, void* data) {
  const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  const std::string suffix = "/libmbrola.so";
  if (name.size() >= suffix.size() &&
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    *static_cast<std::string*>(data) = name;
    return 1;
  }
  return 0;
}

// Gives the path of the first match in the walk, or an empty string when no such library is
// loaded.
std::string loadedLibmbrola() {
  std::string path;
  dl_iterate_phdr(findLibmbrola, &path);
  return path;
}

TEST(ProcessWideBinding, IsSettledBeforeMainWithTheExpectedLibrary) {
  // Fixed when the test is compiled, and it selects the case: empty expects no library, "on-path"
  // expects the copy in on_path, and another name the copy in beside.
  const std::string expected = KAVEL_EXPECTED_LIBRARY;
  if (expected.empty()) {
    EXPECT_EQ(mbrolaLibrary.errorCode(), MbrolaLibrary::kErrorNotFound);
    EXPECT_STREQ(mbrolaLibrary.lastErrorText(), "Mbrola Library not found");
    EXPECT_EQ(loadedLibmbrola(), "");
    EXPECT_EQ(mbrolaLibrary.startupReport().rfind(
                  "Mbrola Library not found: libmbrola.so could not be loaded (libmbrola.so: "
                  "cannot open shared object file: No such file or directory).\n",
                  0),
              0u)
        << mbrolaLibrary.startupReport();
    return;
  }
  EXPECT_EQ(mbrolaLibrary.errorCode(), MbrolaLibrary::kErrorNone);
  const std::string path = loadedLibmbrola();
  const std::string folder =
      expected == "on-path" ? "/on_path/libmbrola.so" : "/beside/libmbrola.so";
  EXPECT_NE(path.find(folder), std::string::npos) << path;
  // Whichever copy was found is the one the binding calls.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  // The lookup above doesn't load anything, so a handle proves that this copy was already in the
  // process.
  ASSERT_NE(handle, nullptr);
  auto name = reinterpret_cast<const char* (*)()>(dlsym(handle, "fixture_name"));
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name(), expected.c_str());
  dlclose(handle);
}

}  // namespace
