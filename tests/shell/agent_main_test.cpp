// The start-up sequence in console mode (no display), with a bus agent of the test's own.
#include "shell/agent_main.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/component_services.h"
#include "platform/event_loop.h"
#include "platform/sound_player.h"
#include "resources/program_resources.h"
#include "shell/settings.h"
#include "tests/shell/fake_agent_startup.h"

namespace {

struct StartUp {
  int exitCode;
  std::string out;
  std::string err;
};

class AgentMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("DISPLAY");
    agentStartupCalls = 0;
    agentStartupFails = false;
    platform::failComponentServicesForTesting(false);
  }
  void TearDown() override { platform::failComponentServicesForTesting(false); }

  // For the paths that end before the event loop, which runs only once per process.
  static StartUp run(const char* commandLine) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int exitCode = AgentMain(resources::programModule(), nullptr, commandLine, 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    return {exitCode, out, err};
  }
};

TEST_F(AgentMainTest, HelpGoesToStdoutWithoutADisplayAndEndsWithZeroBeforeTheAgent) {
  for (const char* commandLine : {"-h", "-show -h", "-l -h", "-h -b"}) {
    SCOPED_TRACE(commandLine);
    StartUp result = run(commandLine);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out,
              "Parameters\n\t -l : [l]anguage lang\n\t -b : [b]us address ip_adress:port\n\t -h : "
              "[h]elp\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(agentStartupCalls, 0);
  }
}

TEST_F(AgentMainTest, RefusedValueEndsWithMinusOneBeforeTheAgent) {
  StartUp result = run(("-base " + std::string(256, 'd')).c_str());
  EXPECT_EQ(result.exitCode, -1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "Error: The value of -base is too long: a voice database name may have at most 255 "
            "characters, and 256 were given (\"dddddddddddddddddddddddddddddddddddddddd...\").\n");
  EXPECT_EQ(agentStartupCalls, 0);

  result = run("-l de -b");
  EXPECT_EQ(result.exitCode, -1);
  EXPECT_EQ(result.err,
            "Error: The option -b needs a bus address (IP:port) after it, but it stands last on "
            "the command line.\n");
}

TEST_F(AgentMainTest, ComponentServicesFailureShowsTheOleBoxAndEndsWithMinusOne) {
  platform::failComponentServicesForTesting(true);
  StartUp result = run("");
  EXPECT_EQ(result.exitCode, -1);
  EXPECT_EQ(result.err, "Error: OLE initialization failed.\n");
  EXPECT_EQ(agentStartupCalls, 1);  // the agent is up by then, and is left so
}

TEST_F(AgentMainTest, AgentThatCannotBeCreatedEndsWithMinusOne) {
  agentStartupFails = true;
  platform::failComponentServicesForTesting(true);  // never reached
  StartUp result = run("-b 127.255.255.255:24190");
  EXPECT_EQ(result.exitCode, -1);
  EXPECT_EQ(result.err, "Error: Kavel could not create its bus agent (not enough memory).\n");
}

// The one test of this program that runs the event loop; a quit request posted beforehand ends it
// as soon as it starts.
TEST_F(AgentMainTest, FullRunStoresTheSettingsAndEndsWithTheQuitRequest) {
  ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);  // not a terminal: never read
  platform::postQuitRequest(0);
  StartUp result = run("-b 127.255.255.255:24191 -l de -base us1 -show -audio null");
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "Kavel 1.2: no display (DISPLAY is unset or cannot be opened), so it runs without a "
            "window; end it with Ctrl+C or SIGTERM.\n");
  EXPECT_EQ(agentStartupCalls, 1);
  EXPECT_STREQ(busAddress, "127.255.255.255:24191");
  EXPECT_STREQ(language, "de");
  EXPECT_STREQ(databaseName, "us1");
  EXPECT_TRUE(showResults);
  EXPECT_STREQ(audioDevice, "null");
  EXPECT_STREQ(platform::soundDevice(), "null");
  EXPECT_EQ(instanceHandle, resources::programModule());
  EXPECT_EQ(theAgent, nullptr);  // the test's agent makes none
}

}  // namespace
