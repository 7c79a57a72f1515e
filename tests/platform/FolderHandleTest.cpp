// Folder handles: walks that never pass a symbolic link, new files with
// exactly the mode asked for and never through a link, renames that do not
// replace, the case-insensitive find, the lock across handles, and the
// replaceable calls.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include "platform/FolderHandle.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using platform::EntryStatus;
using platform::FolderHandle;

class FolderHandleTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_EQ(root_.OpenRoot(platform::LinuxPath(dir_.path())), 0);
  }
  void TearDown() override { platform::ResetFolderSyscalls(); }
  static unsigned ModeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
  }

  testsupport::TempDir dir_{"tolvane-folders"};
  testsupport::TempDir outside_{"tolvane-folders-out"};
  FolderHandle root_;
};

TEST_F(FolderHandleTest, ChildrenAreNeverReachedThroughALink) {
  dir_.Put("real/f.txt", "f");
  fs::create_directory_symlink(outside_.path(), dir_.Lx("link"));
  fs::create_symlink(dir_.Lx("real/f.txt"), dir_.Lx("filelink"));
  const struct {
    const char* name;
    bool create;
    int error;
  } cases[] = {
      {"real", false, 0},
      {"link", false, ELOOP},
      {"link", true, ELOOP},  // never made in the link's place
      {"filelink", false, ELOOP},
      {"missing", false, ENOENT},
      {"..", false, EINVAL},
      {"a/b", false, EINVAL},
      {"", false, EINVAL},
  };
  for (const auto& c : cases) {
    FolderHandle child;
    EXPECT_EQ(root_.OpenChild(c.name, c.create, 0700, child), c.error) << c.name;
    EXPECT_EQ(child.IsOpen(), c.error == 0) << c.name;
  }
  FolderHandle real, notFolder;
  ASSERT_EQ(root_.OpenChild("real", false, 0700, real), 0);
  EXPECT_EQ(real.OpenChild("f.txt", false, 0700, notFolder), ENOTDIR);

  // Made with the mode asked for (the umask may only take rights away).
  FolderHandle made;
  ASSERT_EQ(root_.OpenChild("made", true, 0700, made), 0);
  EXPECT_EQ(ModeOf(dir_.Lx("made")), 0700u);
  EXPECT_TRUE(fs::is_empty(outside_.path()));

  EntryStatus status;
  ASSERT_EQ(root_.Status("link", status), 0);
  EXPECT_EQ(status.kind, EntryStatus::Kind::Link);
  ASSERT_EQ(root_.Status("real", status), 0);
  EXPECT_EQ(status.kind, EntryStatus::Kind::Folder);
  EXPECT_EQ(root_.Status("missing", status), ENOENT);
}

TEST_F(FolderHandleTest, NewFilesTakeTheirModeAndNeverFollowALink) {
  const mode_t old = ::umask(022);
  EXPECT_EQ(root_.WriteNewFile("secret", "s", 0600, true), 0);
  EXPECT_EQ(root_.WriteNewFile("group", "g", 0660, false), 0);
  ::umask(old);
  EXPECT_EQ(ModeOf(dir_.Lx("secret")), 0600u);
  EXPECT_EQ(ModeOf(dir_.Lx("group")), 0660u) << "the umask does not decide";
  EXPECT_EQ(root_.WriteNewFile("secret", "again", 0600, false), EEXIST);
  EXPECT_EQ(testsupport::ReadWholeFile(dir_.Lx("secret")), "s");

  // A dangling link in the name's place: refused, nothing made where it points.
  fs::create_symlink(outside_.Lx("made-through-link"), dir_.Lx("dangling"));
  EXPECT_EQ(root_.WriteNewFile("dangling", "x", 0600, false), EEXIST);
  EXPECT_FALSE(fs::exists(outside_.Lx("made-through-link")));
  std::string data;
  EXPECT_EQ(root_.ReadFile("dangling", data), ELOOP);

  EXPECT_EQ(root_.SetModeAndOwner("group", 0640, false, 0, 0), 0);
  EXPECT_EQ(ModeOf(dir_.Lx("group")), 0640u);
  EXPECT_NE(root_.SetModeAndOwner("dangling", 0600, false, 0, 0), 0);

  // A failing write leaves no file behind.
  platform::FileSyscallTable().write = [](int, const void*, size_t) -> long {
    errno = ENOSPC;
    return -1;
  };
  EXPECT_EQ(root_.WriteNewFile("full", "data", 0600, false), ENOSPC);
  platform::ResetFileSyscalls();
  EXPECT_FALSE(fs::exists(dir_.Lx("full")));
}

TEST_F(FolderHandleTest, LinksRenamesAndRemovals) {
  dir_.Put("a", "A");
  dir_.Put("b", "B");
  EXPECT_EQ(root_.Link("a", "a2"), 0);
  EXPECT_EQ(root_.Link("a", "b"), EEXIST);
  EXPECT_EQ(root_.RenameTo("a2", root_, "b", true), EEXIST);
  EXPECT_EQ(testsupport::ReadWholeFile(dir_.Lx("b")), "B");
  EXPECT_EQ(root_.RenameTo("a2", root_, "b", false), 0);
  EXPECT_EQ(testsupport::ReadWholeFile(dir_.Lx("b")), "A");
  FolderHandle sub;
  ASSERT_EQ(root_.OpenChild("sub", true, 0700, sub), 0);
  EXPECT_EQ(root_.RenameTo("b", sub, "moved", true), 0);
  EXPECT_EQ(testsupport::ReadWholeFile(dir_.Lx("sub/moved")), "A");
  EXPECT_EQ(root_.RemoveFolder("sub"), ENOTEMPTY);
  EXPECT_EQ(sub.Remove("moved"), 0);
  EXPECT_EQ(root_.RemoveFolder("sub"), 0);

  // The replaceable calls: a failing rename is reported and changes nothing.
  platform::FolderSyscallTable().renameat = [](int, const char*, int, const char*, bool) {
    errno = EIO;
    return -1;
  };
  EXPECT_EQ(root_.RenameTo("a", root_, "c", false), EIO);
  platform::ResetFolderSyscalls();
  EXPECT_TRUE(fs::exists(dir_.Lx("a")));
  EXPECT_FALSE(fs::exists(dir_.Lx("c")));
}

TEST_F(FolderHandleTest, FindTakesTheSingleCaseInsensitiveMatch) {
  dir_.Put("Config.DAT", "1");
  dir_.Put("twice.txt", "1");
  dir_.Put("TWICE.txt", "2");
  std::string found;
  EntryStatus status;
  EXPECT_EQ(root_.Find("config.dat", found, status), 0);
  EXPECT_EQ(found, "Config.DAT");
  EXPECT_EQ(status.kind, EntryStatus::Kind::File);
  EXPECT_EQ(root_.Find("TWICE.txt", found, status), 0) << "the exact name first";
  EXPECT_EQ(found, "TWICE.txt");
  EXPECT_EQ(root_.Find("Twice.txt", found, status), ENOENT) << "two matches: none";
  EXPECT_EQ(root_.Find("none", found, status), ENOENT);
}

TEST_F(FolderHandleTest, OneLockHolderAtATime) {
  FolderHandle second;
  ASSERT_EQ(second.OpenRoot(platform::LinuxPath(dir_.path())), 0);
  ASSERT_EQ(root_.Lock(std::chrono::milliseconds(0)), 0);
  EXPECT_EQ(second.Lock(std::chrono::milliseconds(0)), EWOULDBLOCK);
  root_.Close();
  EXPECT_EQ(second.Lock(std::chrono::milliseconds(0)), 0);
}

}  // namespace
