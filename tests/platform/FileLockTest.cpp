// Whole-file locks across processes and the check that a name still gives
// an open file.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "support/TestSupport.h"

namespace {

// What another process finds when it tries to take the lock without
// waiting: "free" or "held".
std::string OtherProcessSees(const std::string& linuxPath, bool exclusive) {
  std::string out;
  const int rc = testsupport::RunProgram(
      {"/usr/bin/python3", "-c",
       "import fcntl, os, sys\n"
       "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
       "try:\n"
       "    fcntl.flock(fd, (fcntl.LOCK_EX if sys.argv[2] == '1' else fcntl.LOCK_SH) | fcntl.LOCK_NB)\n"
       "    print('free')\n"
       "except BlockingIOError:\n"
       "    print('held')\n",
       linuxPath, exclusive ? "1" : "0"},
      out);
  EXPECT_EQ(rc, 0) << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(FileLock, ExcludesOtherProcessesUntilReleased) {
  testsupport::TempDir dir("tolvane-lock");
  dir.Put("data.bin", "x");
  platform::File file;
  ASSERT_EQ(file.Open(dir.Sys("data.bin"), false, platform::FileAccess::ReadWrite,
                      platform::FileCreate::OpenExisting),
            0);
  ASSERT_EQ(platform::LockFile(file, true), 0);
  EXPECT_EQ(OtherProcessSees(dir.Lx("data.bin"), false), "held");
  ASSERT_EQ(platform::UnlockFile(file), 0);
  EXPECT_EQ(OtherProcessSees(dir.Lx("data.bin"), true), "free");

  // Shared locks admit other readers, not a writer.
  ASSERT_EQ(platform::LockFile(file, false), 0);
  EXPECT_EQ(OtherProcessSees(dir.Lx("data.bin"), false), "free");
  EXPECT_EQ(OtherProcessSees(dir.Lx("data.bin"), true), "held");
  // Closing releases.
  ASSERT_EQ(file.Close(), 0);
  EXPECT_EQ(OtherProcessSees(dir.Lx("data.bin"), true), "free");

  EXPECT_EQ(platform::LockFile(file, true), EBADF);
  EXPECT_EQ(platform::UnlockFile(file), EBADF);
}

TEST(FileLock, AFileReplacedWholeIsNoLongerTheNamedOne) {
  testsupport::TempDir dir("tolvane-lock");
  dir.Put("Data.bin", "old");
  platform::File file;
  ASSERT_EQ(file.Open(dir.Sys("data.bin"), false, platform::FileAccess::Read, platform::FileCreate::OpenExisting), 0);
  EXPECT_TRUE(platform::IsSameFile(file, dir.Sys("DATA.BIN"), false));  // names are looked up as Open does
  ASSERT_EQ(platform::ReplaceFile(dir.Sys("Data.bin"), false, "new"), 0);
  EXPECT_FALSE(platform::IsSameFile(file, dir.Sys("Data.bin"), false));
  EXPECT_FALSE(platform::IsSameFile(file, dir.Sys("missing.bin"), false));
  platform::File closed;
  EXPECT_FALSE(platform::IsSameFile(closed, dir.Sys("Data.bin"), false));
}

// A lock another process keeps for good makes LockFile give up with
// ETIMEDOUT after the (shortened) wait instead of hanging its caller.
TEST(FileLock, AWaitForALockHeldForGoodEndsAtTheTimeOut) {
  testsupport::TempDir dir("tolvane-lock");
  dir.Put("held.bin", "x");
  platform::ProcessOptions holder;
  // One process that takes the lock and sleeps: killing it ends the hold
  // (no child of its own keeps the lock or the test waiting).
  holder.argv = {"/usr/bin/python3", "-c",
                 "import fcntl, os, sys, time\n"
                 "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
                 "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                 "time.sleep(30)\n",
                 dir.Lx("held.bin")};
  platform::ChildProcess child;
  ASSERT_TRUE(child.Start(holder));
  // Until the holder has the lock, a try succeeds: wait for it to fail.
  platform::File probe;
  ASSERT_EQ(probe.Open(dir.Sys("held.bin"), false, platform::FileAccess::Read, platform::FileCreate::OpenExisting), 0);
  platform::SetFileLockTimeoutForTest(std::chrono::milliseconds(20));
  for (int i = 0; i < 500 && platform::LockFile(probe, true) == 0; ++i) {
    platform::UnlockFile(probe);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  platform::SetFileLockTimeoutForTest(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::LockFile(probe, true), ETIMEDOUT);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::seconds(5));
  platform::SetFileLockTimeoutForTest(std::chrono::milliseconds(0));
  child.Kill();
}

}  // namespace
