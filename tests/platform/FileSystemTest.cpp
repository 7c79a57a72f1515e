#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/FolderHandle.h"
#include "support/TestSupport.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

// A fresh folder per test; the writing calls are put back afterwards.
class FileSystemTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_FALSE(root_.empty()); }
  void TearDown() override { ResetFileSyscalls(); }
  std::string Sys(const std::string& rel) const { return dir_.Sys(rel); }
  std::string Lx(const std::string& rel) const { return dir_.Lx(rel); }
  void Put(const std::string& rel, const std::string& content) const { dir_.Put(rel, content); }
  static std::string Get(const std::string& path) { return testsupport::ReadWholeFile(path); }
  std::set<std::string> Names(const std::string& rel = "") const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(rel.empty() ? root_ : Lx(rel)))
      out.insert(e.path().filename().string());
    return out;
  }
  testsupport::TempDir dir_{"fs-test"};
  const std::string& root_ = dir_.path();
};

// Fault injection through the writing calls.
long gWriteBudget = 0;  // bytes that may still be written
long LimitedWrite(int fd, const void* data, size_t size) {
  if (gWriteBudget <= 0) {
    errno = ENOSPC;
    return -1;
  }
  size_t n = std::min<size_t>(size, size_t(gWriteBudget));
  gWriteBudget -= long(n);
  return long(::write(fd, data, n));
}
int FailingFsync(int) {
  errno = EIO;
  return -1;
}
int FailingRename(const char*, const char*) {
  errno = EIO;
  return -1;
}
std::string gCrossDeviceFrom;
int CrossDeviceRename(const char* from, const char* to) {
  if (gCrossDeviceFrom == from) {
    errno = EXDEV;
    return -1;
  }
  return ::rename(from, to);
}

// A file system that refuses RENAME_NOREPLACE, and one that has no hard
// links either; the plain rename counts its calls.
int RefusedRenameNoReplace(const char*, const char*) {
  errno = EINVAL;
  return -1;
}
int RefusedLink(const char*, const char*) {
  errno = EPERM;
  return -1;
}
int FailingUnlink(const char*) {
  errno = EIO;
  return -1;
}
int gPlainRenames = 0;
int CountingRename(const char* from, const char* to) {
  ++gPlainRenames;
  return ::rename(from, to);
}

}  // namespace

TEST_F(FileSystemTest, DrivePrefixIsRefusedWithClearError) {
  File f;
  EXPECT_EQ(f.Open("C:\\data\\x.txt", false, FileAccess::Read, FileCreate::OpenExisting),
            kErrDrivePrefix);
  EXPECT_EQ(LastFileError(), kErrDrivePrefix);
  EXPECT_NE(FileErrorText(kErrDrivePrefix).find("C:"), std::string::npos);
  EXPECT_EQ(ReplaceFile("d:x", false, "data"), kErrDrivePrefix);
  std::string p;
  EXPECT_EQ(MapName("", false, p), ENOENT);
  EXPECT_EQ(MapName(std::string("a\0b", 3), true, p), EINVAL);
  ASSERT_EQ(MapName("\\a\\b/c", false, p), 0);
  EXPECT_EQ(p, "/a/b/c");
}

// The 8-bit name (e acute as byte 0xE9) and the UTF-8 name reach one file.
TEST_F(FileSystemTest, AnsiAndUtf8NamesReachTheSameFile) {
  ASSERT_EQ(ReplaceFile(Sys("caf\xE9.txt"), false, "one"), 0);
  EXPECT_EQ(Names(), std::set<std::string>{"caf\xC3\xA9.txt"});
  File f;
  ASSERT_EQ(f.Open(Sys("caf\xC3\xA9.txt"), true, FileAccess::Read, FileCreate::OpenExisting), 0);
  char buf[8];
  size_t got = 0;
  ASSERT_EQ(f.Read(buf, sizeof buf, got), 0);
  EXPECT_EQ(std::string(buf, got), "one");
  // A UTF-8 name is not converted again when used as UTF-8.
  ASSERT_EQ(ReplaceFile(Sys("\xE2\x82\xAC"), true, "euro"), 0);
  EXPECT_EQ(Get(Lx("\xE2\x82\xAC")), "euro");
  // ... and the 8-bit euro sign (0x80) is the same file.
  FileInfo info;
  ASSERT_EQ(GetFileInfo(Sys("\x80"), false, info), 0);
  EXPECT_EQ(info.size, 4);
}

TEST_F(FileSystemTest, CaseInsensitiveLookupPerComponent) {
  Put("Mail/Box/File.txt", "x");
  FileInfo info;
  ASSERT_EQ(GetFileInfo(Sys("mail/BOX/file.TXT"), false, info), 0);
  EXPECT_EQ(info.size, 1);
  std::string p;
  ASSERT_EQ(ResolveName(Sys("MAIL\\box\\new.txt"), false, p), 0);
  EXPECT_EQ(p, Lx("Mail/Box/new.txt"));  // existing levels found, new name as given
  ASSERT_EQ(ResolveName(Sys("mail\\nothere\\box"), false, p), 0);
  EXPECT_EQ(p, Lx("Mail/nothere/box"));  // after a missing level the rest stays as given

  // Only ASCII A-Z fold: the ASCII letters of an 8-bit name are found in any
  // case, but 8-bit E-acute never finds e-acute, so two names the system
  // keeps apart never share a file. Masks follow the same rule.
  Put("Mail/\xC3\xA9t\xC3\xA9", "summer");
  ASSERT_EQ(GetFileInfo(Sys("mail\\\xE9T\xE9"), false, info), 0);
  EXPECT_EQ(info.size, 6);
  EXPECT_EQ(GetFileInfo(Sys("mail\\\xC9T\xC9"), false, info), ENOENT);
  EXPECT_EQ(GetFileInfo(Sys("mail\\\xC9t\xE9"), false, info), ENOENT);
  ASSERT_EQ(ReplaceFile(Sys("MAIL\\\xC9T\xC9"), false, "winter"), 0);
  EXPECT_EQ(Get(Lx("Mail/\xC3\xA9t\xC3\xA9")), "summer");
  EXPECT_EQ(Get(Lx("Mail/\xC3\x89T\xC3\x89")), "winter");
  EXPECT_TRUE(NamesEqualIgnoreCase("Mail", "mAIL"));
  EXPECT_FALSE(NamesEqualIgnoreCase("\xC3\xA9", "\xC3\x89"));
  EXPECT_TRUE(MatchesMask("\xC3\xA9T\xC3\xA9.TXT", "\xC3\xA9?\xC3\xA9.txt"));
  EXPECT_FALSE(MatchesMask("\xC3\x89T\xC3\x89.txt", "\xC3\xA9*"));
  EXPECT_TRUE(MatchesMask("\xC3\xA9t\xC3\xA9", "???"));

  // Writing through a case-different name changes the existing file.
  ASSERT_EQ(ReplaceFile(Sys("MAIL\\BOX\\FILE.TXT"), false, "new"), 0);
  EXPECT_EQ(Get(Lx("Mail/Box/File.txt")), "new");
  EXPECT_EQ(Names("Mail/Box"), std::set<std::string>{"File.txt"});

  // Two names differing only in case: an inexact name is ambiguous, so not
  // found; exact names still work.
  Put("amb/a.txt", "lower");
  Put("amb/A.txt", "upper");
  EXPECT_EQ(GetFileInfo(Sys("amb\\a.TXT"), false, info), ENOENT);
  ASSERT_EQ(GetFileInfo(Sys("amb\\A.txt"), false, info), 0);
  EXPECT_EQ(info.size, 5);
  // A new file under an ambiguous name is created as given.
  ASSERT_EQ(ReplaceFile(Sys("amb\\a.TXT"), false, "third"), 0);
  EXPECT_EQ(Names("amb").size(), 3u);
}

TEST_F(FileSystemTest, ListingsAreSortedWithAttributes) {
  for (const char* n : {"b", "B", "a", "_x", ".hidden", "\xC3\xA9", "Z"}) Put(n, "12");
  fs::create_directory(Lx("dir"));
  Put("ro", "r");
  chmod(Lx("ro").c_str(), 0444);
  std::vector<DirEntry> entries;
  ASSERT_EQ(ListDir(root_, true, entries), 0);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "B", "Z", "_x", "a", "b", "dir", "ro",
                                             "\xC3\xA9"}));
  for (const auto& e : entries) {
    if (e.name == ".hidden") {
      EXPECT_EQ(e.info.attr, kAttrArchive | kAttrHidden);
    }
    if (e.name == "dir") {
      EXPECT_EQ(e.info.attr, kAttrDirectory);
      EXPECT_EQ(e.info.size, 0);
    }
    if (e.name == "ro") {
      EXPECT_EQ(e.info.attr, kAttrArchive | kAttrReadOnly);
    }
    if (e.name == "a") {
      EXPECT_EQ(e.info.attr, kAttrArchive);
      EXPECT_EQ(e.info.size, 2);
    }
  }
}

TEST_F(FileSystemTest, SearchMasks) {
  for (const char* n : {"a.txt", "B.TXT", "c.dat", "noext", "ab.txt.bak"}) Put(n, "");
  struct Case {
    const char* mask;
    std::vector<std::string> names;
  } cases[] = {
      {"*.*", {".", "..", "B.TXT", "a.txt", "ab.txt.bak", "c.dat", "noext"}},
      {"*", {".", "..", "B.TXT", "a.txt", "ab.txt.bak", "c.dat", "noext"}},
      {"*.txt", {"B.TXT", "a.txt"}},
      {"?.TXT", {"B.TXT", "a.txt"}},
      {"a*", {"a.txt", "ab.txt.bak"}},
      {"noext.*", {"noext"}},
      {"NOEXT", {"noext"}},
      {"*.none", {}},
  };
  for (const Case& c : cases) {
    std::vector<DirEntry> found;
    int rc = FindFiles(Sys(c.mask), false, found);
    std::vector<std::string> names;
    for (const auto& e : found) names.push_back(e.name);
    EXPECT_EQ(names, c.names) << c.mask;
    EXPECT_EQ(rc, c.names.empty() ? ENOENT : 0) << c.mask;
  }
  std::vector<DirEntry> found;
  EXPECT_EQ(FindFiles(Sys("missing\\*.*"), false, found), ENOENT);
}

TEST_F(FileSystemTest, ReadOnlyFileIsHonouredAlsoForRoot) {
  Put("ro.txt", "keep");
  Put("src.txt", "other");
  ASSERT_EQ(chmod(Lx("ro.txt").c_str(), 0444), 0);
  File f;
  EXPECT_EQ(f.Open(Sys("ro.txt"), false, FileAccess::Write, FileCreate::OpenExisting), EACCES);
  EXPECT_EQ(f.Open(Sys("ro.txt"), false, FileAccess::ReadWrite, FileCreate::CreateOrTruncate), EACCES);
  EXPECT_EQ(DeleteFile(Sys("ro.txt"), false), EACCES);
  EXPECT_EQ(ReplaceFile(Sys("ro.txt"), false, "gone"), EACCES);
  EXPECT_EQ(CopyFile(Sys("src.txt"), Sys("ro.txt"), false, false), EACCES);
  EXPECT_EQ(MoveFile(Sys("src.txt"), Sys("ro.txt"), false), EACCES);
  EXPECT_EQ(SetFileModifyTime(Sys("ro.txt"), false, 1000000000), EACCES);
  EXPECT_EQ(Get(Lx("ro.txt")), "keep");
  // Reading is fine, and the file itself may be renamed.
  EXPECT_EQ(f.Open(Sys("ro.txt"), false, FileAccess::Read, FileCreate::OpenExisting), 0);
  EXPECT_EQ(MoveFile(Sys("ro.txt"), Sys("ro2.txt"), false), 0);
  EXPECT_EQ(Get(Lx("ro2.txt")), "keep");
}

TEST_F(FileSystemTest, FailedReplaceLeavesOldFileWhole) {
  const std::string old(10000, 'o');
  Put("data.cfg", old);
  const std::string fresh(50000, 'n');

  struct Fault {
    const char* what;
    void (*install)();
  } faults[] = {
      {"write fails half-way", [] {
         gWriteBudget = 25000;
         FileSyscallTable().write = LimitedWrite;
       }},
      {"fsync fails", [] { FileSyscallTable().fsync = FailingFsync; }},
      {"rename fails", [] { FileSyscallTable().rename = FailingRename; }},
  };
  for (const Fault& fault : faults) {
    fault.install();
    EXPECT_NE(ReplaceFile(Sys("data.cfg"), false, fresh), 0) << fault.what;
    ResetFileSyscalls();
    EXPECT_EQ(Get(Lx("data.cfg")), old) << fault.what;
    EXPECT_EQ(Names(), std::set<std::string>{"data.cfg"}) << fault.what << ": temporary file left";
  }
  ASSERT_EQ(ReplaceFile(Sys("data.cfg"), false, fresh), 0);
  EXPECT_EQ(Get(Lx("data.cfg")), fresh);
  EXPECT_EQ(Names(), std::set<std::string>{"data.cfg"});
}

// The names of files created while a copy or a replace runs.
std::vector<std::string> gCreated;
int RecordingOpen(const char* path, int flags, unsigned mode) {
  if (flags & O_CREAT) gCreated.push_back(path);
  return ::open(path, flags, mode);
}

// A copy into a mailbox or a queue folder is written under a temporary
// name first; that name must not look like a message to anyone listing the
// folder meanwhile ("*.tmp", "*.tm$", "*.imap" messages, "*.dat" envelopes).
TEST_F(FileSystemTest, TemporaryNamesOfCopiesAreNoMessageNames) {
  Put("source.eml", std::string(70000, 'm'));
  Put("old.tmp", "old");
  FileSyscallTable().open = RecordingOpen;
  gCreated.clear();
  ASSERT_EQ(CopyFile(Sys("source.eml"), Sys("new.tmp"), false, false), 0);
  ASSERT_EQ(CopyFile(Sys("source.eml"), Sys("new.imap"), false, true), 0);
  ASSERT_EQ(CopyFile(Sys("source.eml"), Sys("old.tmp"), false, false), 0);
  ASSERT_EQ(ReplaceFile(Sys("queue.dat"), false, "x"), 0);
  ResetFileSyscalls();
  ASSERT_FALSE(gCreated.empty());
  for (const std::string& name : gCreated) {
    const std::string base = fs::path(name).filename().string();
    for (const char* ending : {".tmp", ".tm$", ".imap", ".dat"})
      EXPECT_FALSE(base.size() >= strlen(ending) && base.compare(base.size() - strlen(ending), std::string::npos,
                                                                 ending) == 0)
          << base;
  }
  EXPECT_EQ(Names(), (std::set<std::string>{"source.eml", "old.tmp", "new.tmp", "new.imap", "queue.dat"}));
  EXPECT_EQ(Get(Lx("old.tmp")), std::string(70000, 'm'));
}

// What a copy flushes: the new file always; its folder entry too unless
// the caller leaves that to the file system (a message copied into a
// mailbox is flushed as a stored one: the file only).
std::vector<bool> gSyncedFolders;
int RecordingFsync(int fd) {
  struct stat st;
  gSyncedFolders.push_back(::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode));
  return ::fsync(fd);
}

TEST_F(FileSystemTest, CopyFlushesTheFileAndTheFolderUnlessAskedNot) {
  Put("source.eml", "message");
  FileSyscallTable().fsync = RecordingFsync;
  gSyncedFolders.clear();
  ASSERT_EQ(CopyFile(LinuxPath(Lx("source.eml")), LinuxPath(Lx("a.eml")), true), 0);
  EXPECT_EQ(gSyncedFolders, (std::vector<bool>{false, true}));
  gSyncedFolders.clear();
  ASSERT_EQ(CopyFile(LinuxPath(Lx("source.eml")), LinuxPath(Lx("b.eml")), true, false), 0);
  EXPECT_EQ(gSyncedFolders, (std::vector<bool>{false}));
  // A copy that is made again whenever needed flushes nothing, and still
  // refuses an existing target when asked to.
  gSyncedFolders.clear();
  ASSERT_EQ(CopyFileUnflushed(LinuxPath(Lx("source.eml")), LinuxPath(Lx("c.eml")), true), 0);
  EXPECT_TRUE(gSyncedFolders.empty());
  EXPECT_EQ(CopyFileUnflushed(LinuxPath(Lx("source.eml")), LinuxPath(Lx("c.eml")), true), EEXIST);
  ResetFileSyscalls();
  EXPECT_EQ(Get(Lx("b.eml")), "message");
  EXPECT_EQ(Get(Lx("c.eml")), "message");
}

TEST_F(FileSystemTest, ReplaceKeepsModeAndSecretFilesAre0600) {
  ASSERT_EQ(ReplaceFile(Sys("secret.key"), false, "k", true), 0);
  struct stat st;
  ASSERT_EQ(stat(Lx("secret.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Replaced later without the flag: still 0600.
  ASSERT_EQ(ReplaceFile(Sys("secret.key"), false, "k2"), 0);
  ASSERT_EQ(stat(Lx("secret.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Put("shared.txt", "s");
  chmod(Lx("shared.txt").c_str(), 0640);
  ASSERT_EQ(ReplaceFile(Sys("shared.txt"), false, "s2"), 0);
  ASSERT_EQ(stat(Lx("shared.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Replaced as a secret: the group's and others' rights go.
  chmod(Lx("shared.txt").c_str(), 0664);
  ASSERT_EQ(ReplaceFile(Sys("shared.txt"), false, "s3", true), 0);
  ASSERT_EQ(stat(Lx("shared.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A folder is not replaced by a file.
  fs::create_directory(Lx("folder"));
  EXPECT_EQ(ReplaceFile(Sys("folder"), false, "x"), EISDIR);
  // A link is written through, not replaced.
  Put("target.txt", "t");
  fs::create_symlink(Lx("target.txt"), Lx("link.txt"));
  ASSERT_EQ(ReplaceFile(Sys("link.txt"), false, "through"), 0);
  EXPECT_TRUE(fs::is_symlink(Lx("link.txt")));
  EXPECT_EQ(Get(Lx("target.txt")), "through");
}

TEST_F(FileSystemTest, RightsOfOpenFilesAndFoldersAreTakenAway) {
  Put("users.cfg", "u");
  chmod(Lx("users.cfg").c_str(), 0664);
  File f;
  ASSERT_EQ(f.Open(Sys("users.cfg"), false, FileAccess::ReadWrite, FileCreate::OpenExisting), 0);
  ASSERT_EQ(RestrictToOwner(f), 0);
  struct stat st;
  ASSERT_EQ(stat(Lx("users.cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::create_directory(Lx("config"));
  chmod(Lx("config").c_str(), 0755);
  ASSERT_EQ(CloseFolderToOthers(LinuxPath(Lx("config"))), 0);
  ASSERT_EQ(stat(Lx("config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(CloseFolderToOthers(LinuxPath(Lx("users.cfg"))), ENOTDIR);
  EXPECT_EQ(CloseFolderToOthers(LinuxPath(Lx("missing"))), ENOENT);
  File closed;
  EXPECT_EQ(RestrictToOwner(closed), EBADF);
}

TEST_F(FileSystemTest, UniqueFilesAreCreatedExclusively) {
  File a, b;
  std::string na, nb;
  ASSERT_EQ(CreateUniqueFile(Sys(""), false, "q", ".tmp", true, a, na), 0);
  ASSERT_EQ(CreateUniqueFile(Sys(""), false, "q", ".tmp", false, b, nb), 0);
  EXPECT_NE(na, nb);
  EXPECT_EQ(na.substr(0, Sys("q").size()), Sys("q"));
  EXPECT_EQ(na.substr(na.size() - 4), ".tmp");
  ASSERT_EQ(a.Write("abc", 3), 0);
  ASSERT_EQ(a.Close(), 0);
  FileInfo info;
  ASSERT_EQ(GetFileInfo(na, false, info), 0);
  EXPECT_EQ(info.size, 3);
  struct stat st;
  std::string linuxName;
  ASSERT_EQ(MapName(na, false, linuxName), 0);
  ASSERT_EQ(stat(linuxName.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  File c;
  std::string nc;
  EXPECT_EQ(CreateUniqueFile(Sys("q"), false, "x/", "", false, c, nc), EINVAL);
  EXPECT_NE(CreateUniqueFile(Sys("missing"), false, "q", "", false, c, nc), 0);
}

TEST_F(FileSystemTest, CopyKeepsContentModeAndTime) {
  Put("src.bin", std::string(200000, 'z'));
  chmod(Lx("src.bin").c_str(), 0444);
  ASSERT_EQ(SetFileModifyTime(Sys("src.bin"), false, 1000000000), EACCES);
  chmod(Lx("src.bin").c_str(), 0644);
  ASSERT_EQ(SetFileModifyTime(Sys("src.bin"), false, 1000000000), 0);
  chmod(Lx("src.bin").c_str(), 0444);

  ASSERT_EQ(CopyFile(Sys("src.bin"), Sys("dst.bin"), false, true), 0);
  struct stat st;
  ASSERT_EQ(stat(Lx("dst.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 200000);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  EXPECT_EQ(Get(Lx("dst.bin")), Get(Lx("src.bin")));
  // failIfExists with an existing target; onto itself; from a folder.
  Put("other", "o");
  EXPECT_EQ(CopyFile(Sys("src.bin"), Sys("other"), false, true), EEXIST);
  EXPECT_EQ(Get(Lx("other")), "o");
  EXPECT_NE(CopyFile(Sys("other"), Sys("OTHER"), false, false), 0);
  EXPECT_EQ(Get(Lx("other")), "o");
  fs::create_directory(Lx("d"));
  EXPECT_EQ(CopyFile(Sys("d"), Sys("d2"), false, false), EISDIR);
  EXPECT_EQ(CopyFile(Sys("missing"), Sys("d2"), false, false), ENOENT);
  // A failed copy leaves the old target whole.
  gWriteBudget = 1000;
  FileSyscallTable().write = LimitedWrite;
  chmod(Lx("src.bin").c_str(), 0644);
  EXPECT_EQ(CopyFile(Sys("src.bin"), Sys("other"), false, false), ENOSPC);
  ResetFileSyscalls();
  EXPECT_EQ(Get(Lx("other")), "o");
  EXPECT_EQ(Names(), (std::set<std::string>{"d", "dst.bin", "other", "src.bin"}));
}

TEST_F(FileSystemTest, MoveReplacesRenamesCaseAndCrossesFileSystems) {
  Put("a.txt", "A");
  Put("b.txt", "B");
  ASSERT_EQ(MoveFile(Sys("a.txt"), Sys("b.txt"), false), 0);
  EXPECT_EQ(Names(), std::set<std::string>{"b.txt"});
  EXPECT_EQ(Get(Lx("b.txt")), "A");
  // A change of case only.
  ASSERT_EQ(MoveFile(Sys("b.txt"), Sys("B.TXT"), false), 0);
  EXPECT_EQ(Names(), std::set<std::string>{"B.TXT"});
  ASSERT_EQ(MoveFile(Sys("B.TXT"), Sys("B.TXT"), false), 0);
  // A folder is never replaced, nor replaces.
  fs::create_directory(Lx("dir"));
  fs::create_directory(Lx("dir2"));
  EXPECT_EQ(MoveFile(Sys("B.TXT"), Sys("dir"), false), EEXIST);
  EXPECT_EQ(MoveFile(Sys("dir2"), Sys("B.TXT"), false), EEXIST);
  ASSERT_EQ(MoveFile(Sys("dir2"), Sys("dir3"), false), 0);
  EXPECT_EQ(MoveFile(Sys("missing"), Sys("x"), false), ENOENT);
  // Another file system: copied, then the source deleted.
  gCrossDeviceFrom = Lx("B.TXT");
  FileSyscallTable().rename = CrossDeviceRename;
  ASSERT_EQ(MoveFile(Sys("B.TXT"), Sys("dir\\moved.txt"), false), 0);
  EXPECT_EQ(Names(), (std::set<std::string>{"dir", "dir3"}));
  EXPECT_EQ(Get(Lx("dir/moved.txt")), "A");
}

TEST_F(FileSystemTest, MoveNoReplaceHandsOverAQueueFile) {
  Put("a.tm$", "A");
  Put("b.tmp", "B");
  EXPECT_EQ(MoveFileNoReplace(LinuxPath(Lx("a.tm$")), LinuxPath(Lx("b.tmp"))), EEXIST);
  EXPECT_EQ(Get(Lx("a.tm$")), "A");
  EXPECT_EQ(Get(Lx("b.tmp")), "B");
  ASSERT_EQ(MoveFileNoReplace(LinuxPath(Lx("a.tm$")), LinuxPath(Lx("a.tmp"))), 0);
  EXPECT_EQ(Names(), (std::set<std::string>{"a.tmp", "b.tmp"}));
  EXPECT_EQ(MoveFileNoReplace(LinuxPath(Lx("missing")), LinuxPath(Lx("x"))), ENOENT);
}

// A move to a free name only: a file or folder under the name (also in
// another case) stays as it was, and so does the source.
TEST_F(FileSystemTest, MoveNoReplaceTakesOnlyAFreeName) {
  Put("a.txt", "A");
  Put("b.txt", "B");
  fs::create_directory(Lx("dir"));
  EXPECT_EQ(MoveFileNoReplace(Sys("a.txt"), Sys("b.txt"), false), EEXIST);
  EXPECT_EQ(MoveFileNoReplace(Sys("a.txt"), Sys("B.TXT"), false), EEXIST);
  EXPECT_EQ(MoveFileNoReplace(Sys("a.txt"), Sys("dir"), false), EEXIST);
  EXPECT_EQ(Get(Lx("a.txt")), "A");
  EXPECT_EQ(Get(Lx("b.txt")), "B");
  ASSERT_EQ(MoveFileNoReplace(Sys("a.txt"), Sys("dir\\c.txt"), false), 0);
  EXPECT_EQ(Get(Lx("dir/c.txt")), "A");
  EXPECT_EQ(Names(), (std::set<std::string>{"b.txt", "dir"}));
  EXPECT_EQ(MoveFileNoReplace(Sys("missing"), Sys("x"), false), ENOENT);
  EXPECT_EQ(MoveFileNoReplace(Sys("b.txt"), "C:\\x", false), kErrDrivePrefix);
  // Linux paths are taken as they stand: another case is another name.
  EXPECT_EQ(MoveFileNoReplace(LinuxPath(Lx("b.txt")), LinuxPath(Lx("dir/c.txt"))), EEXIST);
  ASSERT_EQ(MoveFileNoReplace(LinuxPath(Lx("b.txt")), LinuxPath(Lx("dir/C.txt"))), 0);
  EXPECT_EQ(Get(Lx("dir/C.txt")), "B");
  EXPECT_EQ(Get(Lx("dir/c.txt")), "A");
  FileInfo info;
  EXPECT_EQ(GetEntryInfo(LinuxPath(Lx("DIR/c.txt")), info), ENOENT);
  ASSERT_EQ(GetEntryInfo(LinuxPath(Lx("dir/c.txt")), info), 0);
  EXPECT_EQ(info.size, 1);
}

// The rename that never replaces, on each path it can take: renameat2, the
// link-then-unlink form where the file system refuses the flag (no plain
// rename at all, so nothing can replace a file that appears meanwhile), and
// a check and a rename where hard links are refused too.
TEST_F(FileSystemTest, MoveFileNoReplaceNeverReplacesOnAnyPath) {
  struct Case {
    const char* what;
    bool refuseFlag;
    bool refuseLink;
    int plainRenames;  // calls of the replacing rename per successful move
  };
  const Case cases[] = {
      {"renameat2", false, false, 0},
      {"link then unlink", true, false, 0},
      {"check then rename", true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetFileSyscalls();
    fs::remove_all(root_);
    fs::create_directory(root_);
    Put("msg.tm$", "M");
    Put("taken.tmp", "T");
    gPlainRenames = 0;
    FileSyscallTable().rename = CountingRename;
    if (c.refuseFlag) FileSyscallTable().renameNoReplace = RefusedRenameNoReplace;
    if (c.refuseLink) FileSyscallTable().link = RefusedLink;

    EXPECT_EQ(MoveFileNoReplace(Sys("msg.tm$"), Sys("taken.tmp"), false), EEXIST);
    EXPECT_EQ(MoveFileNoReplace(Sys("msg.tm$"), Sys("TAKEN.TMP"), false), EEXIST);
    EXPECT_EQ(MoveFileNoReplace(LinuxPath(Lx("msg.tm$")), LinuxPath(Lx("taken.tmp"))), EEXIST);
    EXPECT_EQ(Get(Lx("taken.tmp")), "T");
    EXPECT_EQ(Get(Lx("msg.tm$")), "M");
    EXPECT_EQ(gPlainRenames, 0);

    ASSERT_EQ(MoveFileNoReplace(Sys("msg.tm$"), Sys("free.tmp"), false), 0);
    EXPECT_EQ(Names(), (std::set<std::string>{"free.tmp", "taken.tmp"}));
    EXPECT_EQ(Get(Lx("free.tmp")), "M");
    EXPECT_EQ(gPlainRenames, c.plainRenames);
    EXPECT_EQ(MoveFileNoReplace(Sys("missing"), Sys("x"), false), ENOENT);

    // A folder never takes a file's name, nor a file a folder's.
    fs::create_directory(Lx("dir"));
    EXPECT_EQ(MoveFileNoReplace(Sys("dir"), Sys("taken.tmp"), false), EEXIST);
    EXPECT_EQ(MoveFileNoReplace(Sys("free.tmp"), Sys("dir"), false), EEXIST);
    ASSERT_EQ(MoveFileNoReplace(Sys("dir"), Sys("dir2"), false), 0);
    EXPECT_EQ(Names(), (std::set<std::string>{"dir2", "free.tmp", "taken.tmp"}));
  }
}

// When the old name cannot be given up after the link, the move is undone:
// the file keeps its one old name and the error is reported.
TEST_F(FileSystemTest, MoveFileNoReplaceUndoesTheLinkWhenTheUnlinkFails) {
  Put("msg.tm$", "M");
  FileSyscallTable().renameNoReplace = RefusedRenameNoReplace;
  static int unlinks = 0;
  FileSyscallTable().unlink = [](const char* path) {
    // The first unlink (of the old name) fails, the undo goes through.
    return unlinks++ == 0 ? FailingUnlink(path) : ::unlink(path);
  };
  EXPECT_EQ(MoveFileNoReplace(LinuxPath(Lx("msg.tm$")), LinuxPath(Lx("msg.tmp"))), EIO);
  EXPECT_EQ(Names(), (std::set<std::string>{"msg.tm$"}));
  EXPECT_EQ(Get(Lx("msg.tm$")), "M");
}

TEST_F(FileSystemTest, DeleteCreateRemove) {
  EXPECT_EQ(CreateDir(Sys("d"), false), 0);
  EXPECT_EQ(CreateDir(Sys("D"), false), EEXIST);  // the existing one, found without case
  EXPECT_EQ(CreateDir(Sys("x\\y"), false), ENOENT);
  Put("d/f", "1");
  EXPECT_EQ(RemoveDir(Sys("d"), false), ENOTEMPTY);
  EXPECT_EQ(DeleteFile(Sys("d"), false), EISDIR);
  EXPECT_EQ(DeleteFile(Sys("D\\F"), false), 0);
  EXPECT_EQ(DeleteFile(Sys("D\\F"), false), ENOENT);
  EXPECT_EQ(RemoveDir(Sys("d"), false), 0);
  // A link is deleted as a link.
  Put("target", "t");
  fs::create_symlink(Lx("target"), Lx("link"));
  EXPECT_EQ(DeleteFile(Sys("link"), false), 0);
  EXPECT_EQ(Get(Lx("target")), "t");
}

TEST_F(FileSystemTest, NoFollowCallsNeverReachALinksTarget) {
  Put("outside/target.txt", "t");
  fs::create_directory(Lx("outside/folder"));
  fs::create_directory(Lx("box"));
  struct stat st;
  // Links as the last component: to a file, to a folder, to nothing, and
  // one found only without regard to case.
  const struct {
    const char* name;     // as the caller spells it
    const char* linkRel;  // the link's own name
    const char* target;   // below outside/
  } links[] = {
      {"box\\login.dat", "box/login.dat", "target.txt"},
      {"box\\dir.dat", "box/dir.dat", "folder"},
      {"box\\dangling.dat", "box/dangling.dat", "created.txt"},
      {"box\\CASE.DAT", "box/case.dat", "target.txt"},
  };
  for (const auto& l : links) {
    fs::create_symlink(Lx(std::string("outside/") + l.target), Lx(l.linkRel));
    File f;
    EXPECT_EQ(f.OpenNoFollow(Sys(l.name), false, FileAccess::Read, FileCreate::OpenExisting), ELOOP) << l.name;
    EXPECT_EQ(f.OpenNoFollow(Sys(l.name), false, FileAccess::ReadWrite, FileCreate::OpenOrCreate), ELOOP) << l.name;
    EXPECT_FALSE(f.IsOpen());
    FileInfo info;
    ASSERT_EQ(GetEntryInfo(Sys(l.name), false, info), 0) << l.name;
    EXPECT_TRUE(info.isLink);
    EXPECT_FALSE(info.isDir);
    EXPECT_EQ(info.attr & (kAttrSymLink | kAttrDirectory), kAttrSymLink);

    // Replaced: the link itself becomes a regular file with a new file's mode.
    ASSERT_EQ(ReplaceFileNoFollow(Sys(l.name), false, "new", true), 0) << l.name;
    EXPECT_FALSE(fs::is_symlink(Lx(l.linkRel))) << l.name;
    EXPECT_EQ(Get(Lx(l.linkRel)), "new");
    ASSERT_EQ(stat(Lx(l.linkRel).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(GetEntryInfo(Sys(l.name), false, info), 0);
    EXPECT_FALSE(info.isLink);
    EXPECT_EQ(info.size, 3);
  }
  EXPECT_EQ(Get(Lx("outside/target.txt")), "t");
  EXPECT_TRUE(fs::is_empty(Lx("outside/folder")));
  EXPECT_FALSE(fs::exists(Lx("outside/created.txt")));
  EXPECT_EQ(Names("outside"), (std::set<std::string>{"folder", "target.txt"}));

  // A regular file opens as with Open and keeps its mode when replaced.
  Put("box/plain.dat", "p");
  chmod(Lx("box/plain.dat").c_str(), 0640);
  File f;
  ASSERT_EQ(f.OpenNoFollow(Sys("box\\PLAIN.dat"), false, FileAccess::ReadWrite, FileCreate::OpenExisting), 0);
  f.Close();
  ASSERT_EQ(ReplaceFileNoFollow(Sys("box\\plain.dat"), false, "p2"), 0);
  ASSERT_EQ(stat(Lx("box/plain.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Get(Lx("box/plain.dat")), "p2");
  ASSERT_EQ(f.OpenNoFollow(Sys("box\\new.dat"), false, FileAccess::ReadWrite, FileCreate::CreateNew), 0);
  EXPECT_TRUE(fs::is_regular_file(Lx("box/new.dat")));

  // A failed replace leaves the link as it was, its target untouched.
  fs::create_symlink(Lx("outside/target.txt"), Lx("box/kept.dat"));
  FileSyscallTable().rename = FailingRename;
  EXPECT_EQ(ReplaceFileNoFollow(Sys("box\\kept.dat"), false, "x"), EIO);
  ResetFileSyscalls();
  EXPECT_TRUE(fs::is_symlink(Lx("box/kept.dat")));
  EXPECT_EQ(Get(Lx("outside/target.txt")), "t");
  // Read-only files and folders are refused as by ReplaceFile.
  Put("box/ro.dat", "r");
  chmod(Lx("box/ro.dat").c_str(), 0444);
  EXPECT_EQ(ReplaceFileNoFollow(Sys("box\\ro.dat"), false, "x"), EACCES);
  EXPECT_EQ(ReplaceFileNoFollow(Sys("outside\\folder"), false, "x"), EISDIR);
  FileInfo info;
  EXPECT_EQ(GetEntryInfo(Sys("box\\missing.dat"), false, info), ENOENT);
}

// A small file rewritten in place: the same file (inode) shortened or
// grown, a missing one created; a link, a file with a second name and a
// read-only file are never written through.
// The open of a file in a folder another account may write takes only a
// plain file, checked on the open handle: a device or a FIFO (which would
// be read without end, or wait for a writer) and a link are refused by
// name, by Linux path and through an open folder alike; what it opens is
// read and copied from that handle. An open that follows links still
// takes a device, as before.
TEST_F(FileSystemTest, NoFollowOpensTakeOnlyAPlainFile) {
  Put("box/plain.txt", "plain content");
  ASSERT_EQ(mkfifo(Lx("box/fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", Lx("box/zero-link"));
  fs::create_directory(Lx("box/folder"));
  FolderHandle box, dev;
  ASSERT_EQ(box.OpenRoot(LinuxPath(Lx("box"))), 0);
  ASSERT_EQ(dev.OpenRoot(LinuxPath("/dev")), 0);
  const struct {
    const char* what;
    std::string linuxPath;
    const FolderHandle* folder;
    const char* name;
    int expected;
  } cases[] = {
      {"a plain file", Lx("box/plain.txt"), &box, "plain.txt", 0},
      {"a FIFO", Lx("box/fifo"), &box, "fifo", EINVAL},
      {"a link to a device", Lx("box/zero-link"), &box, "zero-link", ELOOP},
      {"a device", "/dev/zero", &dev, "zero", EINVAL},
      {"a folder", Lx("box/folder"), &box, "folder", EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    File byName, byPath, inFolder;
    std::string system;
    ASSERT_TRUE(SystemFormOfLinuxPath(c.linuxPath, system));
    EXPECT_EQ(byName.OpenNoFollow(system, true, FileAccess::Read, FileCreate::OpenExisting), c.expected);
    EXPECT_EQ(byPath.OpenNoFollow(LinuxPath(c.linuxPath), FileAccess::Read, FileCreate::OpenExisting), c.expected);
    EXPECT_EQ(c.folder->OpenFile(c.name, inFolder), c.expected);
    EXPECT_EQ(byName.IsOpen() && byPath.IsOpen() && inFolder.IsOpen(), c.expected == 0);
    std::string data;
    EXPECT_EQ(c.folder->ReadFile(c.name, data), c.expected);
    if (c.expected != 0) continue;
    EXPECT_EQ(data, "plain content");
    // Copied from the open handle, whatever the name holds by now.
    fs::remove(Lx("box/plain.txt"));
    fs::create_symlink("/dev/zero", Lx("box/plain.txt"));
    ASSERT_EQ(CopyFile(inFolder, LinuxPath(Lx("copy.txt")), false), 0);
    EXPECT_EQ(Get(Lx("copy.txt")), "plain content");
  }
  File followed;
  EXPECT_EQ(followed.Open("/dev/zero", true, FileAccess::Read, FileCreate::OpenExisting), 0);
}

TEST_F(FileSystemTest, RewriteSmallFileInPlace) {
  fs::create_directories(Lx("box"));
  fs::create_directories(Lx("outside"));
  struct stat before {}, after {};
  Put("box/size.dat", "123456789\r\n42\r\n");
  ASSERT_EQ(stat(Lx("box/size.dat").c_str(), &before), 0);
  for (const char* text : {"7\r\n1\r\n", "1234567890123\r\n99999\r\n"}) {
    ASSERT_EQ(RewriteSmallFileNoFollow(Sys("box\\size.dat"), false, text), 0);
    EXPECT_EQ(Get(Lx("box/size.dat")), text);
    ASSERT_EQ(stat(Lx("box/size.dat").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "written in place";
  }
  ASSERT_EQ(RewriteSmallFileNoFollow(Sys("box\\new.dat"), false, "1\r\n"), 0);
  EXPECT_EQ(Get(Lx("box/new.dat")), "1\r\n");
  EXPECT_EQ(RewriteSmallFileNoFollow(Sys("missing\\new.dat"), false, "1\r\n"), ENOENT);

  // A link is replaced itself, its target untouched.
  Put("outside/target.txt", "t");
  fs::create_symlink(Lx("outside/target.txt"), Lx("box/link.dat"));
  ASSERT_EQ(RewriteSmallFileNoFollow(Sys("box\\link.dat"), false, "5\r\n"), 0);
  EXPECT_FALSE(fs::is_symlink(Lx("box/link.dat")));
  EXPECT_EQ(Get(Lx("box/link.dat")), "5\r\n");
  EXPECT_EQ(Get(Lx("outside/target.txt")), "t");
  // A second name outside the folder keeps the old content.
  Put("outside/other.txt", "other");
  fs::create_hard_link(Lx("outside/other.txt"), Lx("box/hard.dat"));
  ASSERT_EQ(RewriteSmallFileNoFollow(Sys("box\\hard.dat"), false, "6\r\n"), 0);
  EXPECT_EQ(Get(Lx("box/hard.dat")), "6\r\n");
  EXPECT_EQ(Get(Lx("outside/other.txt")), "other");
  // Read-only files and folders are refused.
  Put("box/ro.dat", "r");
  chmod(Lx("box/ro.dat").c_str(), 0444);
  EXPECT_EQ(RewriteSmallFileNoFollow(Sys("box\\ro.dat"), false, "x"), EACCES);
  EXPECT_EQ(Get(Lx("box/ro.dat")), "r");
  EXPECT_EQ(RewriteSmallFileNoFollow(Sys("outside"), false, "x"), EISDIR);
}

TEST_F(FileSystemTest, TimesAndInfo) {
  fs::create_directory(Lx("d"));
  int64_t sec = 0;
  int32_t nsec = 0;
  ASSERT_EQ(GetCreationTime(Sys("d"), false, sec, nsec), 0);
  // File stamps may run a little ahead of time(): allow a few seconds.
  int64_t now = int64_t(time(nullptr));
  EXPECT_LE(sec, now + 5);
  EXPECT_GE(sec, now - 60);
  Put("f", "abc");
  ASSERT_EQ(SetFileModifyTime(Sys("f"), false, 1700000000), 0);  // 2023-11-14 22:13:20 UTC
  FileInfo info;
  ASSERT_EQ(GetFileInfo(Sys("f"), false, info), 0);
  EXPECT_EQ(info.mtimeSec, 1700000000);
  EXPECT_EQ(uint32_t(info.dosTime), uint32_t((43 << 9 | 11 << 5 | 14) << 16 | (22 << 11 | 13 << 5 | 10)));
  EXPECT_EQ(SetFileModifyTime(Sys("d"), false, 1700000000), EISDIR);
  ASSERT_EQ(SetFileModifyTime(Sys("f"), false, 100), 0);  // 1970: no DOS stamp
  ASSERT_EQ(GetFileInfo(Sys("f"), false, info), 0);
  EXPECT_EQ(info.dosTime, 0);

  // The same through an open file: the time set on it stays after the
  // close, and its info is what the name gives.
  File open;
  ASSERT_EQ(open.Open(Sys("g"), false, FileAccess::Write, FileCreate::CreateNew), 0);
  ASSERT_EQ(open.Write("hello", 5), 0);
  ASSERT_EQ(open.SetModifyTime(1700000000), 0);
  FileInfo fromOpen;
  ASSERT_EQ(open.Info(fromOpen), 0);
  ASSERT_EQ(open.Close(), 0);
  ASSERT_EQ(GetFileInfo(Sys("g"), false, info), 0);
  EXPECT_EQ(info.mtimeSec, 1700000000);
  EXPECT_EQ(fromOpen.mtimeSec, info.mtimeSec);
  EXPECT_EQ(fromOpen.dosTime, info.dosTime);
  EXPECT_EQ(fromOpen.size, 5);
  EXPECT_FALSE(fromOpen.isDir);
  EXPECT_EQ(open.Info(fromOpen), EBADF);
  EXPECT_EQ(open.SetModifyTime(1700000000), EBADF);
}

TEST_F(FileSystemTest, FileReadWriteSeek) {
  File f;
  ASSERT_EQ(f.Open(Sys("rw"), false, FileAccess::ReadWrite, FileCreate::CreateNew), 0);
  ASSERT_EQ(f.Write("hello world", 11), 0);
  int64_t size = 0, pos = 0;
  ASSERT_EQ(f.Size(size), 0);
  EXPECT_EQ(size, 11);
  ASSERT_EQ(f.Seek(6), 0);
  char buf[16];
  size_t got = 0;
  ASSERT_EQ(f.Read(buf, sizeof buf, got), 0);
  EXPECT_EQ(std::string(buf, got), "world");
  ASSERT_EQ(f.Tell(pos), 0);
  EXPECT_EQ(pos, 11);
  ASSERT_EQ(f.Truncate(5), 0);
  ASSERT_EQ(f.Close(), 0);
  EXPECT_EQ(Get(Lx("rw")), "hello");
  EXPECT_EQ(f.Close(), EBADF);
  EXPECT_EQ(f.Open(Sys("rw"), false, FileAccess::ReadWrite, FileCreate::CreateNew), EEXIST);
  EXPECT_EQ(f.Open(Sys("."), false, FileAccess::Read, FileCreate::OpenExisting), EISDIR);
  // A FIFO is refused rather than waited on.
  ASSERT_EQ(mkfifo(Lx("fifo").c_str(), 0666), 0);
  EXPECT_EQ(f.Open(Sys("fifo"), false, FileAccess::Read, FileCreate::OpenExisting), EINVAL);
  ASSERT_EQ(f.Open(Sys("rw"), false, FileAccess::ReadWrite, FileCreate::CreateOrTruncate), 0);
  ASSERT_EQ(f.Size(size), 0);
  EXPECT_EQ(size, 0);
}
