/*
 * Loads shared libraries and looks up symbols through the platform layer, once with a missing
 * library and once with the C library.
 */
#include "platform/dynamic_library.h"

#include <gtest/gtest.h>

#include <string>

TEST(DynamicLibrary, MissingLibraryReportsTheLoaderText) {
  EXPECT_EQ(platform::loadLibrary("libkavel-no-such-library.so"), nullptr);
  EXPECT_NE(std::string(platform::lastLoadError()).find("libkavel-no-such-library.so"),
            std::string::npos);
}

TEST(DynamicLibrary, FindsAnExportedSymbolAndNotAnAbsentOne) {
  platform::LibraryHandle libc = platform::loadLibrary("libc.so.6");
  // A fatal check, so no lookup runs on a null handle.
  ASSERT_NE(libc, nullptr);
  EXPECT_NE(platform::findSymbol(libc, "strlen"), nullptr);
  EXPECT_EQ(platform::findSymbol(libc, "kavel_no_such_symbol"), nullptr);
  platform::freeLibrary(libc);
}
