// CreatePrivateDir: 0700 whatever the umask, an existing folder untouched,
// errors as numbers, and the creation going through the replaceable mkdir.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/PrivateDir.h"
#include "support/TestSupport.h"

namespace {

// A path that can't be read gives mode_t(-1), which no masked result (at most 07777) can equal, so
// the tests can tell a missing folder from one with odd bits.
mode_t FolderModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

// Fails the way the system call does, with errno set and -1 returned, but touches no disk.
int RefusingMkdir(const char*, unsigned) {
  errno = ENOSPC;
  return -1;
}

TEST(PrivateDirTest, CreatedForTheOwnerOnlyWhateverTheUmask) {
  testsupport::TempDir d("tolvane-private");
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    // The umask belongs to the whole process, so it is put back before the assertions, which may
    // leave the test early.
    const mode_t old = ::umask(mask);
    const std::string path = d.Lx("m" + std::to_string(mask));
    const int made = platform::CreatePrivateDir(platform::LinuxPath(path));
    ::umask(old);
    ASSERT_EQ(made, 0);
    EXPECT_EQ(FolderModeOf(path), 0700u);
  }
}

TEST(PrivateDirTest, ErrorsComeBackAsNumbers) {
  testsupport::TempDir d("tolvane-private");
  ASSERT_EQ(::mkdir(d.Lx("open").c_str(), 0755), 0);
  // mkdir's mode is cut by the umask and chmod's is not, so the folder starts at exactly 0755.
  ASSERT_EQ(::chmod(d.Lx("open").c_str(), 0755), 0);
  EXPECT_EQ(platform::CreatePrivateDir(platform::LinuxPath(d.Lx("open"))), EEXIST);
  EXPECT_EQ(FolderModeOf(d.Lx("open")), 0755u) << "an existing folder keeps its mode";
  EXPECT_EQ(platform::CreatePrivateDir(platform::LinuxPath(d.Lx("missing/child"))), ENOENT);
  EXPECT_EQ(platform::CreatePrivateDir(platform::LinuxPath("")), ENOENT);

  platform::FileSyscallTable().mkdir = RefusingMkdir;
  const int refused = platform::CreatePrivateDir(platform::LinuxPath(d.Lx("full")));
  platform::ResetFileSyscalls();
  EXPECT_EQ(refused, ENOSPC);
  EXPECT_EQ(FolderModeOf(d.Lx("full")), mode_t(-1));
}

}  // namespace
