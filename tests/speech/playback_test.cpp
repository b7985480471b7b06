// Real playback: through ALSA's file plugin (the exact bytes that reach the device) and through a
// PulseAudio daemon with a null sink, recorded from its monitor (synchronous, real-time playback).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/sound_player.h"
#include "speech/mbrola_library.h"
#include "speech_test_support.h"

// POSIX leaves this declaration to the program. Child passes it on, so variables set with setenv
// reach the processes started afterwards.
extern char** environ;

namespace {

// Raw format means samples without a header, so the capture can be compared byte for byte.
std::string fileDevice(const std::string& path) { return "file:FILE=" + path + ",FORMAT=raw"; }

std::string alertToneBytes() {
  const auto tone = platform::alertTone();
  return std::string(reinterpret_cast<const char*>(tone.data()), tone.size() * sizeof(int16_t));
}

// Skips the 44-byte WAV header. The min keeps substr from throwing on a shorter file: 10 bytes
// give substr(10), an empty string, and the caller's comparison fails normally.
std::string dataOf(const std::string& waveBytes) {
  return waveBytes.substr(std::min<size_t>(44, waveBytes.size()));
}

class FilePlayback : public testing::Test {
 protected:
  // The member folder_ is built before this body runs, so capture() already has its path, and the
  // relative file names in the tests land in that folder.
  FilePlayback() { platform::setSoundDevice(fileDevice(capture()).c_str()); }
  // The device setting outlives the fixture, so it is put back for the tests that follow.
  ~FilePlayback() override { platform::setSoundDevice("default"); }
  std::string capture() const { return folder_.path() + "/device.raw"; }

  WorkingFolder folder_;
};

TEST_F(FilePlayback, TheFileSamplesReachTheDeviceUnchanged) {
  std::string raw;
  // Makes 5000 different-looking samples, low byte first: i = 300 gives 300 & 0xFF = 44 and 2100
  // >> 8 = 8. The high byte climbs to 136, so both positive and negative samples occur, and a
  // swapped, scaled or lost byte would show.
  for (int i = 0; i < 5000; ++i)
    raw += std::string{static_cast<char>(i & 0xFF), static_cast<char>((i * 7) >> 8)};
  writeFile("raw", raw);
  // Writing a wave file needs no synthesizer, so a library that fails to load will do here.
  MbrolaLibrary writer(fixturePath("libkavel-no-such-synthesizer.so").c_str());
  writer.writeWave("sound.wav", "raw", 16, 16000);
  platform::playSoundSync("sound.wav");
  EXPECT_EQ(readFile(capture()), raw);
}

TEST_F(FilePlayback, AnEmptySoundPlaysNothing) {
  writeFile("raw", "");
  MbrolaLibrary writer(fixturePath("libkavel-no-such-synthesizer.so").c_str());
  writer.writeWave("sound.wav", "raw", 16, 16000);
  platform::playSoundSync("sound.wav");
  // The file's existence shows that playback got as far as the device; without it, an empty
  // capture could also mean that nothing was tried.
  ASSERT_TRUE(fileExists(capture())) << "the device was opened";
  EXPECT_EQ(readFile(capture()), "");
}

TEST_F(FilePlayback, AFileThatCannotBePlayedGivesTheAlertTone) {
  writeFile("garbage.wav", "RIFF but not really a sound file");
  for (const char* path : {"absent.wav", "garbage.wav"}) {
    SCOPED_TRACE(path);
    platform::playSoundSync(path);
    // The second round again expects one tone, not two, so each playback must start the capture
    // afresh.
    EXPECT_EQ(readFile(capture()), alertToneBytes());
  }
  // An empty tone would let the comparisons above pass with nothing played.
  EXPECT_GT(platform::alertTone().size(), 1000u);
}

TEST_F(FilePlayback, SpeakPlaysTheSynthesizedFileAndDeletesTheWorkFiles) {
  MbrolaLibrary library(fixturePath("libkavel_fixture_tone.so").c_str());
  ASSERT_EQ(library.initDatabase("tone"), 0);
  writeFile("in.pho", "a 120\n_ 30\na 60\n");
  // speak deletes its own work files, so the same phonemes are synthesized separately to have
  // something to compare with.
  library.synthesize("in.pho", "expected.wav");
  const std::string expected = dataOf(readFile("expected.wav"));
  // 120 + 30 + 60 = 210 ms, which at 16000 samples a second is 3360 samples or 6720 bytes.
  ASSERT_EQ(expected.size(), 2u * 16000 * 210 / 1000);
  EXPECT_EQ(library.speak("in.pho"), 1);
  EXPECT_EQ(readFile(capture()), expected);
  EXPECT_FALSE(fileExists("~temp.wav"));
  EXPECT_FALSE(fileExists("~temp"));
}

TEST_F(FilePlayback, SpeakingAMissingFileGivesTheBoxAndTheAlertTone) {
  MbrolaLibrary library(fixturePath("libkavel_fixture_tone.so").c_str());
  ASSERT_EQ(library.initDatabase("tone"), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(library.speak("absent.pho"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Can't open I/O file\n");
  // No sound file came out of the failed synthesis, yet playback still follows the box and falls
  // back to the alert tone.
  EXPECT_EQ(readFile(capture()), alertToneBytes());
}

TEST_F(FilePlayback, AWorkFileThatIsALinkIsNeitherWrittenNorPlayed) {
  MbrolaLibrary library(fixturePath("libkavel_fixture_tone.so").c_str());
  ASSERT_EQ(library.initDatabase("tone"), 0);
  writeFile("in.pho", "a 120\n");
  // The link's target is itself a playable sound, so following the link at playback would put this
  // sound in the capture instead of the tone.
  library.synthesize("in.pho", "outside.wav");
  const std::string outside = readFile("outside.wav");
  for (const char* workFile : {"~temp", "~temp.wav"}) {
    SCOPED_TRACE(workFile);
    ASSERT_EQ(symlink("outside.wav", workFile), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(library.speak("in.pho"), 1);
    // The text is not under test, but the capture has to be ended before the next round can start
    // one.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(readFile("outside.wav"), outside) << "the link's target is left as it was";
    EXPECT_EQ(readFile(capture()), alertToneBytes()) << "only the alert tone is played";
    // Frees the name, so that the second round meets only the link at ~temp.wav.
    unlink(workFile);
  }
}

TEST(DevicePlayback, ADeviceThatCannotBeOpenedIsReportedOncePerFailure) {
  WorkingFolder folder;
  writeFile("raw", std::string(320, '\1'));
  MbrolaLibrary writer(fixturePath("libkavel-no-such-synthesizer.so").c_str());
  writer.writeWave("sound.wav", "raw", 16, 16000);
  testing::internal::CaptureStderr();
  // Eight playbacks fail but only two lines are expected. Repeating a device, playing the absent
  // file on it, or coming back to it after another one adds no further line.
  for (const char* device : {"kavel_no_such_device", "kavel_no_such_device", "kavel_other_device",
                             "kavel_no_such_device"}) {
    platform::setSoundDevice(device);
    platform::playSoundSync("sound.wav");
    platform::playSoundSync("absent.wav");
  }
  platform::setSoundDevice("default");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kavel: cannot open the sound device \"kavel_no_such_device\": No such file or "
            "directory; nothing is played (choose another with -audio DEVICE)\n"
            "kavel: cannot open the sound device \"kavel_other_device\": No such file or "
            "directory; nothing is played (choose another with -audio DEVICE)\n");
}

// A process started with the test's environment; stopped by its id.
class Child {
 public:
  // The argv entries point into the caller's strings, which live until the spawn is done; the
  // closing nullptr marks the end of the list. Without an output path the child keeps the test's
  // stdout.
  Child(const std::vector<std::string>& arguments, const std::string& output = "") {
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!output.empty())
      posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    // The sound server's clients say on stderr whatever fails while the server comes up.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A failed start leaves -1, which turns stop and wait into calls that do nothing.
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { stop(SIGTERM); }
  bool running() const { return pid_ > 0; }
  // Waits for the process to end, so whatever it writes on the signal is complete on return. The
  // result is the raw wait status, not an exit code as from wait.
  int stop(int signal) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Once waited for, the id may be given to another process, so it is forgotten; the destructor
    // then sends no second signal.
    pid_ = -1;
    return status;
  }
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // A child that exits with 0 gives 0; one killed by a signal gives -1 and so cannot pass for a
    // success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// Runs the command through the shell, so redirections work in it. A pipe that cannot be opened
// gives an empty string, the same as a command that prints nothing.
std::string commandOutput(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
  }
  return output;
}

// Tries at once, then every 20 ms up to 500 times: about 10 seconds, plus the time the condition
// itself takes.
bool waitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A PulseAudio daemon of the test's own, with a 16 kHz mono null sink as its only sink; ALSA's
// "default" reaches it through PULSE_SERVER.
class NullSinkPlayback : public testing::Test {
 protected:
  void SetUp() override {
    const std::string base = folder_.path();
    mkdir((base + "/runtime").c_str(), 0700);
    mkdir((base + "/state").c_str(), 0700);
    // These must be set before the daemon starts, because it takes its environment from the test
    // at that moment.
    setenv("PULSE_RUNTIME_PATH", (base + "/runtime").c_str(), 1);
    setenv("PULSE_STATE_PATH", (base + "/state").c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + base + "/native").c_str(), 1);
    // Staying in the foreground keeps the spawned process the server itself, so stopping the Child
    // stops the server. The sink has the rate and channel count of the test sounds, which lets
    // recorded samples be compared exactly.
    daemon_ = std::make_unique<Child>(std::vector<std::string>{
        "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
        "--log-target=file:" + base + "/pulse.log", "-L",
        "module-native-protocol-unix socket=" + base + "/native auth-anonymous=1", "-L",
        "module-null-sink sink_name=kavel_null rate=16000 channels=1 norewinds=1"});
    ASSERT_TRUE(daemon_->running());
    // A started process is not yet a listening server, so pactl is run until it gets an answer.
    ASSERT_TRUE(waitFor([] {
      return Child({"pactl", "info"}, "/dev/null").wait() == 0;
    })) << readFile(base + "/pulse.log");
    platform::setSoundDevice("default");
  }
  void TearDown() override {
    // GoogleTest comes here even after a failed assertion in SetUp; stopping a Child that did not
    // start is harmless.
    if (daemon_) daemon_->stop(SIGTERM);
    // Otherwise later users of the default device would look for a server that is gone.
    unsetenv("PULSE_SERVER");
  }

  // Speaks `phonemeFile` while recording the sink's monitor, and stops the recording as soon as
  // speak returns: a sound that had not ended by then would be cut short in the recording.
  std::vector<int16_t> recordSpeaking(MbrolaLibrary& library, const char* phonemeFile) {
    const std::string recording = folder_.path() + "/monitor.raw";
    Child recorder({"parec", "-d", "kavel_null.monitor", "--rate=16000", "--channels=1",
                    "--format=s16le", "--latency-msec=20"},
                   recording);
    // Speaking before the recorder is connected would lose the start of the sound. The server is
    // the test's own, so a listed source output is this recorder.
    EXPECT_TRUE(waitFor(
        [] { return !commandOutput("pactl list short source-outputs 2>/dev/null").empty(); }));
    const auto start = std::chrono::steady_clock::now();
    library.speak(phonemeFile);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Ends the recorder and waits for it, so the file is finished before it is read.
    recorder.stop(SIGINT);
    std::printf("speak took %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    const std::string bytes = readFile(recording);
    // The division drops an odd last byte, half a sample left by stopping the recorder.
    std::vector<int16_t> samples(bytes.size() / 2);
    std::copy_n(bytes.data(), samples.size() * 2, reinterpret_cast<char*>(samples.data()));
    return samples;
  }

  static std::vector<int16_t> samplesOf(const std::string& waveFile) {
    const std::string data = dataOf(readFile(waveFile));
    std::vector<int16_t> samples(data.size() / 2);
    std::copy_n(data.data(), samples.size() * 2, reinterpret_cast<char*>(samples.data()));
    return samples;
  }

  // The recording also holds what came before and after the sound, so the sound is sought as one
  // unbroken run; a single missing or changed sample makes it fail. An empty sound would match any
  // non-empty recording, so the callers check its length first.
  static bool containsWhole(const std::vector<int16_t>& recording,
                            const std::vector<int16_t>& sound) {
    return std::search(recording.begin(), recording.end(), sound.begin(), sound.end()) !=
           recording.end();
  }

  WorkingFolder folder_;
  // Declared after folder_ and so destroyed before it: the server ends before its folder is
  // removed.
  std::unique_ptr<Child> daemon_;
};

TEST_F(NullSinkPlayback, SpeakReturnsOnlyAfterTheWholeSoundHasBeenPlayed) {
  MbrolaLibrary library(fixturePath("libkavel_fixture_tone.so").c_str());
  ASSERT_EQ(library.initDatabase("tone"), 0);
  writeFile("in.pho", "a 400\n_ 100\na 500\n");  // ends in tone: a cut tail shows
  library.synthesize("in.pho", "expected.wav");
  const std::vector<int16_t> expected = samplesOf("expected.wav");
  // 400 + 100 + 500 ms make one second, 16000 samples.
  ASSERT_EQ(expected.size(), 16000u);
  const std::vector<int16_t> recorded = recordSpeaking(library, "in.pho");
  EXPECT_TRUE(containsWhole(recorded, expected))
      << "recorded " << recorded.size() << " samples; the sound is " << expected.size();
}

TEST_F(NullSinkPlayback, TheBuiltInLibrarySpeaksAPhonemeFileAloud) {
  const std::string builtIn = std::string(KAVEL_BIN_DIR) + "/libmbrola.so";
  if (!fileExists(builtIn)) GTEST_SKIP() << "no built-in " << builtIn << " yet";
  MbrolaLibrary library(builtIn.c_str());
  ASSERT_EQ(library.errorCode(), 0) << library.startupReport();
  ASSERT_EQ(library.initDatabase("fr3"), 0) << library.startupReport();
  writeFile("in.pho", "b 80\no 150\nZ 90\nu 200\nR 80\n_ 200\n");
  library.synthesize("in.pho", "expected.wav");
  const std::vector<int16_t> expected = samplesOf("expected.wav");
  // The durations add up to 800 ms, 12800 samples at 16000 Hz; unlike for the tone fixture, only a
  // loose lower bound is asked of real synthesis.
  ASSERT_GT(expected.size(), 8000u);
  // An all-zero sound could be found in the silence around it, and the search below would prove
  // nothing.
  ASSERT_TRUE(std::any_of(expected.begin(), expected.end(), [](int16_t s) { return s != 0; }));
  const std::vector<int16_t> recorded = recordSpeaking(library, "in.pho");
  EXPECT_TRUE(containsWhole(recorded, expected))
      << "recorded " << recorded.size() << " samples; the sound is " << expected.size();
}

}  // namespace
