/*
 * Runs MbrolaLibrary::synthesize on small phoneme files against a scripted recording library, and
 * compares three things: the exact sequence of library calls, the bytes of the WAV file and the
 * text on standard error. The sequence checked throughout is an opening flush, one write per line
 * or piece, a drain by repeated reads, a final flush and a second drain. The recording library
 * numbers its samples on from call to call until it is reset, so the expected WAV contents also
 * show which call a sample came from. Loops over several cases therefore reset it at the start of
 * each round.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "speech/mbrola_library.h"
#include "speech_test_support.h"

namespace {

using Calls = std::vector<std::string>;

// Member order matters: folder_ comes first, so the relative file names used by the tests resolve
// inside it, and it is removed last. library_ has a default initialiser and so exists before the
// constructor body runs initDatabase. fixture_ opens the same path, which is why its scripts and
// its call log apply to what library_ does.
class Synthesis : public testing::Test {
 protected:
  Synthesis() : fixture_(fixturePath("libkavel_fixture_recording.so")) {
    fixture_.reset();
    EXPECT_EQ(library_.initDatabase("fr3"), 0);
    fixture_.reset();  // the calls below start after the voice initialisation
  }

  WorkingFolder folder_;
  RecordingFixture fixture_;
  MbrolaLibrary library_{fixturePath("libkavel_fixture_recording.so").c_str()};
};

struct LineCase {
  const char* name;
  std::string fileText;
  std::vector<std::string> written;
};

TEST_F(Synthesis, EachLineOrPieceReachesTheLibraryExactlyOnce) {
  // The longest piece is 4095 characters. A line of 5000 therefore arrives as 4095 and 905 plus
  // its line end, and a line of exactly 4095 sends its line end alone. 4094 characters and CRLF
  // are 4096 bytes in the file but 4095 once the CR is gone, so they stay in one piece.
  const std::string x4095(4095, 'x');
  const std::vector<LineCase> cases = {
      {"last line ends with a line end", "a 90\nb 80\n_ 90\n", {"a 90\n", "b 80\n", "_ 90\n"}},
      {"last line without a line end", "a 90\nb 80", {"a 90\n", "b 80"}},
      {"empty file", "", {}},
      {"a single line end", "\n", {"\n"}},
      {"CRLF becomes LF", "a 90\r\nb 80\r\n", {"a 90\n", "b 80\n"}},
      {"a lone CR stays", "a\rb 90\nc 80\r", {"a\rb 90\n", "c 80\r"}},
      {"a line longer than the buffer comes in pieces",
       std::string(5000, 'y') + "\nz 9\n",
       {std::string(4095, 'y'), std::string(905, 'y') + "\n", "z 9\n"}},
      {"a line that fills the buffer leaves its line end for the next piece",
       x4095 + "\n",
       {x4095, "\n"}},
      {"CRLF at the buffer's end fits as one LF",
       std::string(4094, 'w') + "\r\n",
       {std::string(4094, 'w') + "\n"}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    fixture_.reset();
    writeFile("in.pho", c.fileText);
    library_.synthesize("in.pho", "out.wav");
    EXPECT_EQ(fixture_.writtenTexts(), c.written);
    // After the reset the library makes no samples, so the WAV file is the bare header; the lines
    // still have to be written.
    EXPECT_EQ(readFile("out.wav"), waveHeader(0));
    EXPECT_FALSE(fileExists("~temp"));
  }
}

TEST_F(Synthesis, FlushesAtEachEndAndDrainsAfterTheLines) {
  writeFile("in.pho", "a 90\n_ 90\n");
  // Two lines at 3 samples each give one read of 6, which is 12 bytes of data. A read of 0 ends
  // the drain, so each drain closes with one.
  fixture_.samplesPerWrite(3);
  library_.synthesize("in.pho", "out.wav");
  EXPECT_EQ(fixture_.calls(),
            (Calls{"flush_MBR", "write_MBR(a 90\n)", "write_MBR(_ 90\n)", "readtype_MBR(4096,0)=6",
                   "readtype_MBR(4096,0)=0", "flush_MBR", "readtype_MBR(4096,0)=0"}));
  EXPECT_EQ(readFile("out.wav"), waveHeader(12) + numberedSamples(1, 6));
}

TEST_F(Synthesis, EmptyFileGetsOnePassWithADrain) {
  writeFile("in.pho", "");
  library_.synthesize("in.pho", "out.wav");
  EXPECT_EQ(fixture_.calls(),
            (Calls{"flush_MBR", "readtype_MBR(4096,0)=0", "flush_MBR", "readtype_MBR(4096,0)=0"}));
  // Spelled out in full so that this check does not lean on waveHeader, which the other tests use.
  // The cast is needed because 0x80 does not fit a signed char and would be a narrowing error in
  // the braces.
  const std::string empty44 = {'R',  'I', 'F', 'F', 36,
                               0,    0,   0,   'W', 'A',
                               'V',  'E', 'f', 'm', 't',
                               ' ',  16,  0,   0,   0,
                               1,    0,   1,   0,   static_cast<char>(0x80),
                               0x3E, 0,   0,   0,   0x7D,
                               0,    0,   2,   0,   16,
                               0,    'd', 'a', 't', 'a',
                               0,    0,   0,   0};
  EXPECT_EQ(readFile("out.wav"), empty44);
}

TEST_F(Synthesis, SamplesMadeAvailableByTheFinalFlushStayWithTheirFile) {
  writeFile("in.pho", "");
  fixture_.samplesPerFlush(5);
  library_.synthesize("in.pho", "first.wav");
  library_.synthesize("in.pho", "second.wav");
  // Each call's opening flush and its final flush make five samples each; all are its own.
  EXPECT_EQ(readFile("first.wav"), waveHeader(20) + numberedSamples(1, 10));
  // Numbering goes on from the first call. A sample left behind by that call would make this file
  // start below 11.
  EXPECT_EQ(readFile("second.wav"), waveHeader(20) + numberedSamples(11, 10));
}

TEST_F(Synthesis, ALibraryThatHoldsSamplesUntilTheFlushGivesEachFileItsOwn) {
  // With samples held back, the drain after the lines finds nothing and the one after the final
  // flush gets them all. Without that second drain the 6 samples of the first message would land
  // in silence.wav; with it the files hold 1 to 6, 7 to 9 and 10 to 15.
  fixture_.holdUntilFlush(true);
  fixture_.samplesPerWrite(3);
  writeFile("message.pho", "a 90\nb 90\n");
  writeFile("silence.pho", "_ 90\n");
  library_.synthesize("message.pho", "first.wav");
  library_.synthesize("silence.pho", "silence.wav");
  library_.synthesize("message.pho", "second.wav");
  // Every sample of the first message precedes its silence, and none of it plays with the next.
  EXPECT_EQ(readFile("first.wav"), waveHeader(12) + numberedSamples(1, 6));
  EXPECT_EQ(readFile("silence.wav"), waveHeader(6) + numberedSamples(7, 3));
  EXPECT_EQ(readFile("second.wav"), waveHeader(12) + numberedSamples(10, 6));
}

TEST_F(Synthesis, WriteResultOfZeroOrBelowDrainsThenGoesOnWithTheNextLine) {
  for (int refusal : {0, -2}) {
    SCOPED_TRACE(refusal);
    fixture_.reset();
    fixture_.samplesPerWrite(3);
    // The second write is refused, so a drain follows at once and fetches the 6 samples of lines a
    // and b. Line b is not sent again: the log goes straight on to c. All four lines make samples,
    // 4 x 3 = 12, so the WAV file holds 24 bytes.
    fixture_.scriptWrite({5, refusal, 5, 5});
    writeFile("in.pho", "a 1\nb 2\nc 3\nd 4\n");
    library_.synthesize("in.pho", "out.wav");
    EXPECT_EQ(fixture_.calls(),
              (Calls{"flush_MBR", "write_MBR(a 1\n)", "write_MBR(b 2\n)", "readtype_MBR(4096,0)=6",
                     "readtype_MBR(4096,0)=0", "write_MBR(c 3\n)", "write_MBR(d 4\n)",
                     "readtype_MBR(4096,0)=6", "readtype_MBR(4096,0)=0", "flush_MBR",
                     "readtype_MBR(4096,0)=0"}));
    EXPECT_EQ(readFile("out.wav"), waveHeader(24) + numberedSamples(1, 12));
  }
}

TEST_F(Synthesis, DrainsInBlocksOfTheSampleBuffer) {
  // 10000 samples are read as 4096 + 4096 + 1808. The short third read does not end the drain; the
  // 0 after it does.
  fixture_.samplesPerWrite(10000);
  writeFile("in.pho", "a 625\n");
  library_.synthesize("in.pho", "out.wav");
  EXPECT_EQ(fixture_.calls(),
            (Calls{"flush_MBR", "write_MBR(a 625\n)", "readtype_MBR(4096,0)=4096",
                   "readtype_MBR(4096,0)=4096", "readtype_MBR(4096,0)=1808",
                   "readtype_MBR(4096,0)=0", "flush_MBR", "readtype_MBR(4096,0)=0"}));
  EXPECT_EQ(readFile("out.wav"), waveHeader(20000) + numberedSamples(1, 10000));
}

TEST_F(Synthesis, NegativeReadResultEndsThatDrainOnlyAndIsReportedOnce) {
  fixture_.samplesPerWrite(2);
  // The first write returns 0 and starts a drain in the middle of the file; the second returns 1
  // and does not, so its drain comes after the last line.
  fixture_.scriptWrite({0, 1});
  // The script covers the first three reads. The first drain gets -3, the second gets 4 and then
  // -3, and the reads after the final flush are answered from the samples really held: two writes
  // of 2 make 4.
  fixture_.scriptReadtype({-3, 4, -3});
  // Only the text matters here, since the voice was initialised in the constructor. It is the
  // reason quoted in the report, and lastErrorStr_MBR is called once although -3 comes twice.
  fixture_.scriptInit(0, "the voice lost its way");
  writeFile("in.pho", "a 1\nb 2\n");
  testing::internal::CaptureStderr();
  library_.synthesize("in.pho", "out.wav");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kavel: the synthesis library failed while giving the samples of \"in.pho\" "
            "(readtype_MBR returned -3: the voice lost its way); part of this sound may be "
            "missing, check the phoneme file and the voice\n");
  EXPECT_EQ(fixture_.calls(),
            (Calls{"flush_MBR", "write_MBR(a 1\n)", "readtype_MBR(4096,0)=-3", "lastErrorStr_MBR",
                   "write_MBR(b 2\n)", "readtype_MBR(4096,0)=4", "readtype_MBR(4096,0)=-3",
                   "flush_MBR", "readtype_MBR(4096,0)=4", "readtype_MBR(4096,0)=0"}));
  // The scripted 4 and, after the final flush, the four that the library still held.
  EXPECT_EQ(readFile("out.wav"), waveHeader(16) + numberedSamples(1, 8));
}

TEST_F(Synthesis, OversizedReadResultEndsTheSynthesisWithoutReadingPastTheBuffer) {
  fixture_.scriptWrite({0, 0});
  // 3 is a good result and 4097 is one more than the buffer holds. After it neither line b nor
  // another read follows, but the closing flush is still made.
  fixture_.scriptReadtype({3, 4097});
  writeFile("in.pho", "a 1\nb 2\n");
  testing::internal::CaptureStderr();
  library_.synthesize("in.pho", "out.wav");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kavel: the synthesis library reported 4097 samples for a buffer of 4096; the "
            "synthesis of \"in.pho\" ends here\n");
  EXPECT_EQ(fixture_.calls(), (Calls{"flush_MBR", "write_MBR(a 1\n)", "readtype_MBR(4096,0)=3",
                                     "readtype_MBR(4096,0)=4097", "flush_MBR"}));
  // What came before the faulty result is kept; nothing of the faulty one is.
  EXPECT_EQ(readFile("out.wav"), waveHeader(6) + numberedSamples(1, 3));
  EXPECT_FALSE(fileExists("~temp"));
}

TEST_F(Synthesis, MissingPhonemeFileGivesTheBoxAndNoWaveFile) {
  writeFile("out.wav", "earlier");
  testing::internal::CaptureStderr();
  library_.synthesize("absent.pho", "out.wav");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Can't open I/O file\n");
  // The phoneme file is opened before the WAV file is touched, so the earlier sound survives.
  EXPECT_EQ(readFile("out.wav"), "earlier");
  // The opening flush comes before the files are opened, so it is the one call seen even when
  // opening fails.
  EXPECT_EQ(fixture_.calls(), Calls{"flush_MBR"});
}

TEST_F(Synthesis, RawFileThatCannotBeCreatedGivesTheBoxAndNoWaveFile) {
  ASSERT_EQ(mkdir("~temp", 0755), 0);  // not even root can open a folder for writing
  writeFile("in.pho", "a 90\n");
  testing::internal::CaptureStderr();
  library_.synthesize("in.pho", "out.wav");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Can't open I/O file\n");
  EXPECT_FALSE(fileExists("out.wav"));
  EXPECT_EQ(fixture_.calls(), Calls{"flush_MBR"});
}

TEST_F(Synthesis, ReadErrorEndsTheLoopAndIsReported) {
  ASSERT_EQ(mkdir("folder.pho", 0755), 0);  // opens, but every read fails
  testing::internal::CaptureStderr();
  library_.synthesize("folder.pho", "out.wav");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kavel: reading the phoneme file \"folder.pho\" failed (Is a directory); the rest is "
            "not spoken\n");
  // The failed read counts as the end of the lines: both drains and the final flush still run, and
  // a WAV file with no samples is made.
  EXPECT_EQ(fixture_.calls(),
            (Calls{"flush_MBR", "readtype_MBR(4096,0)=0", "flush_MBR", "readtype_MBR(4096,0)=0"}));
  EXPECT_EQ(readFile("out.wav"), waveHeader(0));
}

// Standard error read through a pipe: unlike a file, a pipe is not bound by the file size limit
// that the test below uses to make the disk look full.
class PipedStderr {
 public:
  PipedStderr() {
    EXPECT_EQ(pipe(fds_), 0);
    saved_ = dup(2);
    dup2(fds_[1], 2);
  }
  std::string finish() {
    // Flush while descriptor 2 is still the pipe, or buffered text would go to the real standard
    // error.
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    // Restoring descriptor 2 closed one write end and this closes the other. With either still
    // open, the read loop below would wait forever instead of reaching the end of the pipe.
    close(fds_[1]);
    std::string text;
    char chunk[512];
    // Nothing is read before this point, so a report larger than the pipe's capacity would block
    // its writer.
    for (ssize_t n; (n = read(fds_[0], chunk, sizeof chunk)) > 0;) text.append(chunk, n);
    close(fds_[0]);
    return text;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

TEST_F(Synthesis, FailedSampleWritesAreReportedOnceAndLeaveNoWaveFile) {
  writeFile("in.pho", "a 1\nb 2\n");
  // Two lines at 3 samples make 12 bytes, at 10000 samples 40000 bytes; both exceed the 8 bytes
  // allowed below.
  for (int samples : {3, 10000}) {  // caught when the buffer is written out, or at once
    SCOPED_TRACE(samples);
    fixture_.reset();
    fixture_.samplesPerWrite(samples);
    struct rlimit previous {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    struct rlimit limit = previous;
    limit.rlim_cur = 8;  // bytes: less than the samples of one line
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG, the "File
    // too large" in the report.
    void (*previousHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    PipedStderr captured;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    library_.synthesize("in.pho", "out.wav");
    // Lift the limit before the checks, since it holds for the whole process and would also cut
    // off what the test program writes to a file.
    setrlimit(RLIMIT_FSIZE, &previous);
    signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(captured.finish(),
              "kavel: writing the samples to \"~temp\" failed (File too large); this sound is not "
              "played (free some space in the folder or check its permissions)\n");
    EXPECT_FALSE(fileExists("out.wav"));
    EXPECT_FALSE(fileExists("~temp"));
  }
}

}  // namespace
