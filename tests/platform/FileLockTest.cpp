// Whole-file locks across processes and the check that a name still gives
// an open file.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/FileSystem.h"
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

}  // namespace
