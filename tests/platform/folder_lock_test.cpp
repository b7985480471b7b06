// The folder lock on real files of a temporary folder: two lock objects stand for two Kavels (the
// system treats two opens of one file as two holders).
#include "platform/folder_lock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using Result = platform::FolderLock::Result;

class FolderLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; folder_.empty() || fs::exists(folder_); ++i)
      folder_ =
          fs::temp_directory_path() /
          ("kavel-lock-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
           "-" + std::to_string(i));
    fs::create_directory(folder_);
    path_ = (folder_ / "~kavel.lock").string();
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  // Takes without waiting long: an interruption that answers true on its `polls`-th question.
  static Result takeWithin(platform::FolderLock& lock, int polls = 3) {
    int asked = 0;
    return lock.take([&] { return ++asked >= polls; }, 60000, {});
  }
  // Only its user may open the lock file (POSIX: mode 0600).
  void expectPrivate() {
#ifndef _WIN32
    struct stat status {};
    ASSERT_EQ(stat(path_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
#endif
  }
  fs::path folder_;
  std::string path_;
};

TEST_F(FolderLockTest, OneHolderAtATimeAndAnInterruptedWaitHoldsNothing) {
  platform::FolderLock first(path_.c_str()), second(path_.c_str()), third(path_.c_str());
  ASSERT_EQ(takeWithin(first), Result::kTaken);
  expectPrivate();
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
  // Renamed away while the first keeps it open (as a removal would, on a system that keeps the
  // name of an open file until it is closed); the second makes and locks the new file.
  fs::rename(path_, folder_ / "old");
  ASSERT_EQ(takeWithin(second), Result::kTaken);
  // The first now waits for the new file rather than locking the old one.
  EXPECT_EQ(takeWithin(first), Result::kInterrupted);
  second.give();
  ASSERT_EQ(takeWithin(first), Result::kTaken);
  EXPECT_EQ(takeWithin(second), Result::kInterrupted);
  first.give();
  // Replaced by another file of that name while no one holds it.
  fs::rename(path_, folder_ / "older");
  std::ofstream(path_).close();
#ifndef _WIN32
  chmod(path_.c_str(), 0644);
#endif
  ASSERT_EQ(takeWithin(first), Result::kTaken);
  EXPECT_EQ(takeWithin(second), Result::kInterrupted);
  expectPrivate();  // a wider access is narrowed
  first.give();
}

TEST_F(FolderLockTest, ALockFileThatCannotBeTrustedIsRefusedWithTheReason) {
  platform::FolderLock first(path_.c_str());
  fs::create_directory(path_);
  EXPECT_EQ(takeWithin(first), Result::kRefused);
  EXPECT_EQ(first.error(),
            path_ + " is not a regular file (a folder, a pipe or a device): remove it");
  fs::remove(path_);
  std::error_code linked;
  fs::create_symlink(folder_, path_, linked);
  if (!linked) {
    platform::FolderLock second(path_.c_str());
    EXPECT_EQ(takeWithin(second), Result::kRefused);
    EXPECT_EQ(second.error(), path_ + " is a symbolic link; Kavel never opens one: remove it");
    fs::remove(path_);
  }
#ifndef _WIN32
  // Another user's file: that user could hold it for ever.
  std::ofstream(path_).close();
  if (geteuid() != 0 || chown(path_.c_str(), 65534, 65534) != 0)
    GTEST_SKIP() << "giving a file to another user needs root";
  platform::FolderLock third(path_.c_str());
  EXPECT_EQ(takeWithin(third), Result::kRefused);
  EXPECT_EQ(third.error(), path_ +
                               " belongs to another user (uid 65534), who could hold it and keep "
                               "Kavel silent: remove it, or start Kavel in a folder of its own");
#endif
}

}  // namespace
