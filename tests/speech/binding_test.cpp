/*
 * Checks what MbrolaLibrary does at each stage of taking a synthesis library into use: a library
 * that cannot be loaded, one that lacks an entry, a complete one, and then voices that initialise
 * or fail. Each test builds an MbrolaLibrary from a path and compares its error code, texts and
 * start-up report. Where the calls matter, a RecordingFixture on the same path shares the loaded
 * copy and gives its call log, so it is reset before the library under test is built. Tests that
 * speak first enter a WorkingFolder, which keeps their files apart.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "speech/mbrola_library.h"
#include "speech_test_support.h"

namespace {

// RTLD_NOLOAD makes dlopen give a handle only if the library is already in the process, so asking
// does not load it.
bool isLoaded(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  // The successful probe took a reference of its own; kept, it would hold the library loaded and
  // spoil later answers.
  dlclose(handle);
  return true;
}

TEST(Binding, MissingLibraryIsErrorOneAndCallsNothing) {
  MbrolaLibrary library(fixturePath("libkavel-no-such-synthesizer.so").c_str());
  EXPECT_EQ(library.errorCode(), MbrolaLibrary::kErrorNotFound);
  EXPECT_STREQ(library.lastErrorText(), "Mbrola Library not found");
  EXPECT_FALSE(library.usable());
  EXPECT_EQ(library.initDatabase("fr3"), -1);
  // With position 0, rfind can match only at the very start, so this is a prefix test. It runs
  // after the refused initDatabase, so the load failure must still lead the report.
  EXPECT_EQ(library.startupReport().rfind("Mbrola Library not found: ", 0), 0u);

  // With no library, speak plays nothing and leaves no work file behind.
  WorkingFolder folder;
  writeFile("in.pho", "a 90\n");
  testing::internal::CaptureStderr();
  // The result is 1 although nothing was spoken, so the checks on stderr and on the files below
  // are the ones that tell.
  EXPECT_EQ(library.speak("in.pho"), 1);
  library.synthesize("in.pho", "out.wav");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fileExists("~temp"));
  EXPECT_FALSE(fileExists("~temp.wav"));
  EXPECT_FALSE(fileExists("out.wav"));
}

TEST(Binding, ReportForAMissingLibrarySaysWhatToDo) {
  const std::string path = fixturePath("libkavel-no-such-synthesizer.so");
  MbrolaLibrary library(path.c_str());
  // The path stands here three times: as what was tried, at the head of the loader's own message
  // in the brackets, and in the advice.
  EXPECT_EQ(library.startupReport(),
            "Mbrola Library not found: " + path + " could not be loaded (" + path +
                ": cannot open shared object file: No such file or directory).\n"
                "Kavel forwards visemes but speaks nothing. Put " +
                path +
                " beside the kavel program, or put the folder of a library with the same entries "
                "first on LD_LIBRARY_PATH, and start Kavel again.");
}

TEST(Binding, AFileThatIsNoLibraryIsNotFound) {
  WorkingFolder folder;
  writeFile("libmbrola.so", std::string(512, '#'));  // long enough to be read as ELF
  MbrolaLibrary library((folder.path() + "/libmbrola.so").c_str());
  // Code and short text are the same as for an absent file; only the loader's message inside the
  // report tells the two apart.
  EXPECT_EQ(library.errorCode(), MbrolaLibrary::kErrorNotFound);
  EXPECT_STREQ(library.lastErrorText(), "Mbrola Library not found");
  EXPECT_NE(library.startupReport().find("invalid ELF header"), std::string::npos)
      << library.startupReport();
}

TEST(Binding, LibraryMissingOneEntryIsRefusedAndReleased) {
  const std::string path = fixturePath("libkavel_fixture_no_appendf0.so");
  // If the library were already loaded, the release check below could not say anything about this
  // refusal.
  ASSERT_FALSE(isLoaded(path));
  MbrolaLibrary library(path.c_str());
  EXPECT_EQ(library.errorCode(), MbrolaLibrary::kErrorNotValid);
  EXPECT_STREQ(library.lastErrorText(), "Not a valid DLL");
  // The object is still alive here, so the release must have happened during construction, not in
  // the destructor.
  EXPECT_FALSE(isLoaded(path)) << "a refused library must be released";
  EXPECT_EQ(library.initDatabase("fr3"), -1);
  EXPECT_EQ(library.startupReport(),
            "Not a valid DLL: " + path +
                " is not a synthesis library; it lacks appendf0_Phone.\n"
                "Kavel forwards visemes but speaks nothing. Replace it with a library that "
                "exports all 23 entries (the one built beside the kavel program, or a real "
                "MBROLA build first on LD_LIBRARY_PATH), and start Kavel again.");
}

TEST(Binding, LibraryWithAllEntriesIsAcceptedAndKeptLoaded) {
  const std::string path = fixturePath("libkavel_fixture_recording.so");
  RecordingFixture fixture(path);
  fixture.reset();
  {
    // The inner block ends the library's life before the log is read, so a call made by its
    // destructor would show up there too.
    MbrolaLibrary library(path.c_str());
    EXPECT_EQ(library.errorCode(), MbrolaLibrary::kErrorNone);
    EXPECT_STREQ(library.lastErrorText(), "");
    EXPECT_TRUE(library.usable());
    EXPECT_EQ(library.startupReport(), "");
  }
  // Loading resolves entries but calls none, and the destructor neither closes nor releases.
  EXPECT_TRUE(fixture.calls().empty());
  EXPECT_TRUE(isLoaded(path));
}

TEST(Binding, InitDatabasePassesTheNameAndReturnsTheResult) {
  const std::string path = fixturePath("libkavel_fixture_recording.so");
  RecordingFixture fixture(path);
  fixture.reset();
  MbrolaLibrary library(path.c_str());
  EXPECT_EQ(library.initDatabase("fr3"), 0);
  // Comparing the whole log, not just looking for the entry, also proves that no other entry was
  // called.
  EXPECT_EQ(fixture.calls(), std::vector<std::string>{"init_MBR(fr3)"});
  EXPECT_EQ(library.startupReport(), "");
}

TEST(Binding, FailedInitDatabaseIsReportedWithTheLibraryTextAndSilencesSpeak) {
  const std::string path = fixturePath("libkavel_fixture_recording.so");
  RecordingFixture fixture(path);
  fixture.reset();
  fixture.scriptInit(-40, "Database file fr9 not found");
  MbrolaLibrary library(path.c_str());
  EXPECT_EQ(library.initDatabase("fr9"), -40);
  EXPECT_EQ(
      library.startupReport(),
      "The voice database \"fr9\" could not be initialised: Database file fr9 not found "
      "(init_MBR returned -40).\nKavel forwards visemes but speaks no phoneme message, nor text "
      "in a language whose voice it is. Start it again with -base and the name or path of "
      "an installed voice.");

  WorkingFolder folder;
  writeFile("in.pho", "a 90\n");
  EXPECT_EQ(library.speak("in.pho"), 1);
  // The error text was fetched once and nothing follows it, so speak gave up before it reached the
  // library.
  EXPECT_EQ(fixture.calls(), (std::vector<std::string>{"init_MBR(fr9)", "lastErrorStr_MBR"}));
  EXPECT_FALSE(fileExists("~temp.wav"));
}

TEST(Binding, LoadVoiceReleasesTheHeldVoiceFirstButNeverAfterAFailedInit) {
  const std::string path = fixturePath("libkavel_fixture_recording.so");
  RecordingFixture fixture(path);
  fixture.reset();
  MbrolaLibrary library(path.c_str());
  ASSERT_EQ(library.initDatabase("fr3"), 0);
  EXPECT_EQ(library.loadedVoice(), "fr3");
  std::string error;
  EXPECT_TRUE(library.loadVoice("us1", error));
  EXPECT_EQ(library.loadedVoice(), "us1");
  EXPECT_EQ(error, "");
  fixture.scriptInit(-40, "Database file us9 not found");
  // The voice us1 is held at this point, so it is closed before us9 is tried. When us9 fails, no
  // voice is left, and the old one does not come back.
  EXPECT_FALSE(library.loadVoice("us9", error));
  EXPECT_EQ(error, "Database file us9 not found (init_MBR returned -40)");
  EXPECT_EQ(library.loadedVoice(), "");
  // A failed load is not the start-up voice's failure.
  EXPECT_EQ(library.startupReport(), "");
  WorkingFolder folder;
  writeFile("in.pho", "a 90\n");
  EXPECT_EQ(library.speak("in.pho"), 1);  // no voice held: nothing is synthesized
  fixture.scriptInit(0, "");
  EXPECT_TRUE(library.loadVoice("fr3", error));
  // The two close_MBR calls belong to fr3 and us1. None stands between the failed us9 and the last
  // fr3, because nothing was held then; speak left no trace either.
  EXPECT_EQ(fixture.calls(),
            (std::vector<std::string>{"init_MBR(fr3)", "close_MBR", "init_MBR(us1)", "close_MBR",
                                      "init_MBR(us9)", "lastErrorStr_MBR", "init_MBR(fr3)"}));
}

}  // namespace
