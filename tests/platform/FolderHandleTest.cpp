// Folder handles: walks that never pass a symbolic link (to a child or to
// a file below), new files with exactly the mode asked for and never
// through a link, renames that do not replace, moves with the rules of a
// move by name, the case-insensitive find (through the folder's index),
// the lock across handles, and the replaceable calls.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/FolderHandle.h"
#include "platform/FolderIndex.h"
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

  // A file below: no link on the way, nor as the file.
  outside_.Put("f.txt", "outside");
  const struct {
    const char* relative;
    int error;
  } below[] = {
      {"real/f.txt", 0}, {"link/f.txt", ELOOP},     {"filelink", ELOOP}, {"real", EISDIR},
      {"real/", EINVAL}, {"real/../real/f.txt", EINVAL}, {"", EINVAL},  {"real/missing", ENOENT},
  };
  for (const auto& c : below) {
    platform::File file;
    EXPECT_EQ(root_.OpenFileBelow(c.relative, file), c.error) << c.relative;
    EXPECT_EQ(file.IsOpen(), c.error == 0) << c.relative;
  }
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

// A move between open folders holds the rules of a move by name: a file
// replaces a file, never a folder or a read-only file, a link moves as the
// link, and the same file in both places changes nothing.
TEST_F(FolderHandleTest, MovesReplaceOnlyAWritableFile) {
  FolderHandle to;
  ASSERT_EQ(root_.OpenChild("to", true, 0700, to), 0);
  dir_.Put("new", "N");
  dir_.Put("over", "O");
  dir_.Put("to/over", "old");
  dir_.Put("locked", "L");
  dir_.Put("to/locked", "kept");
  ASSERT_EQ(::chmod(dir_.Lx("to/locked").c_str(), 0444), 0);
  dir_.Put("onfolder", "F");
  dir_.Put("to/onfolder/inner", "i");
  dir_.Put("folder/inner", "i");
  dir_.Put("to/folder", "file");
  dir_.Put("same", "S");
  fs::create_hard_link(dir_.Lx("same"), dir_.Lx("to/same"));
  fs::create_symlink(outside_.Lx("target"), dir_.Lx("link"));
  const struct {
    const char* name;
    int error;
    bool gone;  // from is not (or no longer) in the first folder
  } cases[] = {
      {"new", 0, true},          {"over", 0, true},      {"locked", EACCES, false}, {"onfolder", EEXIST, false},
      {"folder", EEXIST, false}, {"same", 0, false},     {"link", 0, true},         {"missing", ENOENT, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(root_.MoveTo(c.name, to, c.name), c.error) << c.name;
    EXPECT_EQ(!fs::exists(fs::symlink_status(dir_.Lx(c.name))), c.gone) << c.name;
  }
  EXPECT_EQ(testsupport::ReadWholeFile(dir_.Lx("to/new")), "N");
  EXPECT_EQ(testsupport::ReadWholeFile(dir_.Lx("to/over")), "O");
  EXPECT_EQ(testsupport::ReadWholeFile(dir_.Lx("to/locked")), "kept");
  EXPECT_EQ(testsupport::ReadWholeFile(dir_.Lx("to/folder")), "file");
  EXPECT_EQ(fs::read_symlink(dir_.Lx("to/link")).string(), outside_.Lx("target"));
  EXPECT_TRUE(fs::is_empty(outside_.path()));
}

// Across file systems (the rename answering EXDEV) a plain file is copied
// from its one open, with its mode and last-write time, renamed over the
// target and then removed; a link gives EXDEV and stays.
TEST_F(FolderHandleTest, AMoveAcrossFileSystemsCopiesAPlainFileOnly) {
  FolderHandle to;
  ASSERT_EQ(root_.OpenChild("to", true, 0700, to), 0);
  dir_.Put("f", "content");
  ASSERT_EQ(::chmod(dir_.Lx("f").c_str(), 0640), 0);
  const struct timespec times[2] = {{1600000000, 5}, {1600000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir_.Lx("f").c_str(), times, 0), 0);
  dir_.Put("to/f", "old");
  fs::create_symlink(outside_.Lx("target"), dir_.Lx("link"));
  // Only a rename of a name the move gave itself (".*.partial") goes
  // through: the others are between two file systems.
  platform::FolderSyscallTable().renameat = [](int fromDir, const char* from, int toDir, const char* to, bool) {
    if (!std::string(from).ends_with(".partial")) {
      errno = EXDEV;
      return -1;
    }
    return ::renameat(fromDir, from, toDir, to);
  };
  EXPECT_EQ(root_.MoveTo("f", to, "f"), 0);
  EXPECT_EQ(root_.MoveTo("link", to, "link"), EXDEV);
  platform::ResetFolderSyscalls();
  EXPECT_FALSE(fs::exists(dir_.Lx("f")));
  EXPECT_EQ(testsupport::ReadWholeFile(dir_.Lx("to/f")), "content");
  EXPECT_EQ(ModeOf(dir_.Lx("to/f")), 0640u);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Lx("to/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  EXPECT_TRUE(fs::is_symlink(dir_.Lx("link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.Lx("to/link"))));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_.Lx("to"))) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"f"}) << "no partial file is left";
}

TEST_F(FolderHandleTest, FindTakesTheSingleCaseInsensitiveMatch) {
  dir_.Put("Config.DAT", "1");
  dir_.Put("twice.txt", "1");
  dir_.Put("TWICE.txt", "2");
  platform::FolderIndex index;
  ASSERT_EQ(index.Read(root_), 0);
  std::string found;
  EntryStatus status;
  EXPECT_EQ(index.Find(root_, "config.dat", found, status), 0);
  EXPECT_EQ(found, "Config.DAT");
  EXPECT_EQ(status.kind, EntryStatus::Kind::File);
  EXPECT_EQ(index.Find(root_, "TWICE.txt", found, status), 0) << "the exact name first";
  EXPECT_EQ(found, "TWICE.txt");
  EXPECT_EQ(index.Find(root_, "Twice.txt", found, status), ENOENT) << "two matches: none";
  EXPECT_EQ(index.Find(root_, "none", found, status), ENOENT);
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
