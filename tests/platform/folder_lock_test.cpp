// The folder lock on real files of a temporary folder: two lock objects stand for two Kavels (the
// system treats two opens of one file as two holders).
#include "platform/folder_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using Result = platform::FolderLock::Result;

class FolderLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                          "/kavel-lock-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    path_ = folder_ + "/~kavel.lock";
  }
  void TearDown() override {
    std::remove(path_.c_str());
    rmdir(path_.c_str());
    rmdir(folder_.c_str());
  }
  // Takes without waiting long: an interruption that answers true on its `polls`-th question.
  static Result takeWithin(platform::FolderLock& lock, int polls = 3) {
    int asked = 0;
    return lock.take([&] { return ++asked >= polls; }, 60000, {});
  }
  std::string folder_, path_;
};

TEST_F(FolderLockTest, OneHolderAtATimeAndAnInterruptedWaitHoldsNothing) {
  platform::FolderLock first(path_.c_str()), second(path_.c_str()), third(path_.c_str());
  ASSERT_EQ(takeWithin(first), Result::kTaken);
  struct stat status {};
  ASSERT_EQ(stat(path_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(takeWithin(second), Result::kInterrupted);
  // The long wait is told once, and the wait goes on after it.
  int told = 0, asked = 0;
  EXPECT_EQ(second.take([&] { return ++asked == 20; }, 0, [&] { ++told; }), Result::kInterrupted);
  EXPECT_EQ(told, 1);
  first.give();
  // The second's given-up wait must not keep the lock once it gets it: the third takes it.
  EXPECT_EQ(third.take({}, 60000, {}), Result::kTaken);
  EXPECT_EQ(takeWithin(first), Result::kInterrupted);
  third.give();
  EXPECT_EQ(second.take({}, 60000, {}), Result::kTaken);
  second.give();
}

TEST_F(FolderLockTest, ALockFileRemovedOrReplacedUnderItsHolderIsLeftForTheNewOne) {
  platform::FolderLock first(path_.c_str()), second(path_.c_str());
  ASSERT_EQ(takeWithin(first), Result::kTaken);
  first.give();
  // Removed while the first keeps it open; the second makes and locks the new file.
  ASSERT_EQ(std::remove(path_.c_str()), 0);
  ASSERT_EQ(takeWithin(second), Result::kTaken);
  // The first now waits for the new file rather than locking the removed one.
  EXPECT_EQ(takeWithin(first), Result::kInterrupted);
  second.give();
  ASSERT_EQ(takeWithin(first), Result::kTaken);
  EXPECT_EQ(takeWithin(second), Result::kInterrupted);
  first.give();
  // Replaced by another file of that name while no one holds it.
  ASSERT_EQ(std::rename((path_ + "").c_str(), (folder_ + "/old").c_str()), 0);
  std::FILE* replacement = std::fopen(path_.c_str(), "w");
  ASSERT_NE(replacement, nullptr);
  std::fclose(replacement);
  chmod(path_.c_str(), 0644);
  ASSERT_EQ(takeWithin(first), Result::kTaken);
  EXPECT_EQ(takeWithin(second), Result::kInterrupted);
  struct stat status {};
  ASSERT_EQ(stat(path_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);  // a wider mode is narrowed
  first.give();
  std::remove((folder_ + "/old").c_str());
}

TEST_F(FolderLockTest, ALockFileThatCannotBeTrustedIsRefusedWithTheReason) {
  struct Case {
    const char* name;
    int (*make)(const std::string& path);
    const char* reason;
  };
  const Case cases[] = {
      {"a link", [](const std::string& p) { return symlink("/tmp", p.c_str()); },
       " is a symbolic link; Kavel never opens one: remove it"},
      {"a folder", [](const std::string& p) { return mkdir(p.c_str(), 0700); },
       " is not a regular file (a folder, a pipe or a device): remove it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.make(path_), 0);
    platform::FolderLock lock(path_.c_str());
    EXPECT_EQ(takeWithin(lock), Result::kRefused);
    EXPECT_EQ(lock.error(), path_ + c.reason);
    std::remove(path_.c_str());
  }
  // Another user's file: that user could hold it for ever.
  std::FILE* file = std::fopen(path_.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  if (geteuid() != 0 || chown(path_.c_str(), 65534, 65534) != 0)
    GTEST_SKIP() << "giving a file to another user needs root";
  platform::FolderLock lock(path_.c_str());
  EXPECT_EQ(takeWithin(lock), Result::kRefused);
  EXPECT_EQ(lock.error(), path_ +
                              " belongs to another user (uid 65534), who could hold it and keep "
                              "Kavel silent: remove it, or start Kavel in a folder of its own");
}

}  // namespace
