#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/FileUnit.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/FolderHandle.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

class FileUnitTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_FALSE(root_.empty()); }
  void TearDown() override {
    platform::ResetFileSyscalls();
    SetFileOpenMode(2);
  }
  std::string S(const std::string& rel) const { return dir_.Sys(rel); }
  std::string L(const std::string& rel) const { return dir_.Lx(rel); }
  void Put(const std::string& rel, const std::string& content) const { dir_.Put(rel, content); }
  static std::string Get(const std::string& path) { return testsupport::ReadWholeFile(path); }
  std::set<std::string> Tree(const std::string& rel) const {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(L(rel)); it != fs::recursive_directory_iterator();
         ++it)
      out.insert(fs::relative(it->path(), L(rel)).string());
    return out;
  }
  testsupport::TempDir dir_{"fileunit"};
  testsupport::TempDir outsideDir_{"fileunit-outside"};
  const std::string& root_ = dir_.path();
  const std::string& outside_ = outsideDir_.path();
};

long gWriteBudget = 0;
long LimitedWrite(int fd, const void* data, size_t size) {
  if (gWriteBudget <= 0) {
    errno = ENOSPC;
    return -1;
  }
  size_t n = std::min<size_t>(size, size_t(gWriteBudget));
  gWriteBudget -= long(n);
  return long(::write(fd, data, n));
}

platform::TDateTime Date(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  platform::DateParts p{y, mo, d, h, mi, s, ms, 0};
  platform::TDateTime v = 0;
  EXPECT_TRUE(platform::TryEncodeDateTime(p, v));
  return v;
}

}  // namespace

// ---- Paths and date tokens ----------------------------------------------------

TEST(FileUnitPaths, NormalizeDirPath) {
  struct Case {
    const char* in;
    bool trailing, slashes;
    const char* out;
  } cases[] = {
      {"", true, true, ""},
      {"", false, false, ""},
      {"\\a", true, false, "\\a\\"},
      {"\\a\\", true, false, "\\a\\"},
      {"\\a/", true, false, "\\a/"},
      {"\\a", false, false, "\\a"},
      {"\\a\\", false, false, "\\a"},
      {"\\a/", false, false, "\\a"},
      {"/x/y", true, true, "\\x\\y\\"},
      {"/x/y/", false, true, "\\x\\y"},
      {"C:\\a", true, false, "C:\\a\\"},
      {"rel", true, false, "rel\\"},
      {"\\", false, false, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NormalizeDirPath(c.in, c.trailing, c.slashes), c.out)
        << c.in << " " << c.trailing << c.slashes;
}

TEST(FileUnitPaths, IsAbsolutePath) {
  struct Case {
    const char* in;
    bool abs;
  } cases[] = {{"", false},       {"\\a", true},       {"/a", true},  {"C:x", true},
               {"dir\\file", false}, {"a:b", true},   {"file", false}, {"x\\y:z", true}};
  for (const Case& c : cases) EXPECT_EQ(IsAbsolutePath(c.in), c.abs) << c.in;
}

TEST(FileUnitPaths, ExpandDateTokens) {
  const platform::TDateTime when = Date(2024, 3, 9, 14, 5, 7, 89);  // a Saturday
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"log_\"yyyy\".txt", "log_2024.txt"},
      {"plain.txt", "plain.txt"},
      {"backup_\"yyyymmdd\".zip", "backup_20240309.zip"},
      {"\"yy-m-d\"", "24-3-9"},
      {"\"hh:nn:ss.zzz\"", "14:05:07.089"},
      {"\"hh:mm\"", "14:05"},  // m right after h is the minute
      {"\"h:m z\"", "14:5 89"},
      {"\"mmm mmmm\"", "Mar March"},
      {"\"ddd dddd dd\"", "Sat Saturday 09"},
      {"\"h am/pm\"", "2 pm"},
      {"\"hh AM/PM\"", "02 PM"},
      {"\"h a/p\"", "2 p"},
      {"\"yyyy/mm/dd\"", "2024/03/09"},
      {"\"'at' hh 'o''clock'\"", "at 14 oclock"},
      {"\"  yyyy  \"", "2024"},  // the format is trimmed
      {"a\"yyyy", "a2024"},      // no closing delimiter: to the end
      {"a\"yyyy\"b\"mm\"c", "a2024b03c"},
      {"x\"\"y", "xy"},
      {"\"q x\"", "q x"},  // other characters are copied
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandDateTokens(c.in, '"', when), c.out) << c.in;

  // A value that is no date puts the format back without its delimiters.
  EXPECT_EQ(ExpandDateTokens("x\"yyyy\"", '"', 1e9), "xyyyy");
  // A delimiter that the formatted text holds does not start a new token.
  EXPECT_EQ(ExpandDateTokens("x2yyyy2", '2', when), "x2024");
  // dateTime 0 means now (local; tests run in UTC).
  platform::FakeClock clock(int64_t(1704164645) * 1000000);  // 2024-01-02 03:04:05 UTC
  platform::ScopedClock use(clock);
  EXPECT_EQ(ExpandDateTokens("\"yyyymmddhhnnss\"", '"', 0), "20240102030405");
}

// ---- Single files and folders ---------------------------------------------------

TEST_F(FileUnitTest, FileAndFolderQueries) {
  Put("f.txt", "12345");
  Put("empty", "");
  fs::create_directory(L("dir"));
  struct Case {
    std::string name;
    bool fileExists, dirExists;
    int64_t size;
  } cases[] = {
      {S("f.txt"), true, false, 5},
      {S("F.TXT"), true, false, 5},
      {S("empty"), true, false, 0},
      {S("dir"), false, true, 0},
      {S("dir\\"), false, true, -1},  // a search for "dir\" finds nothing
      {S("missing"), false, false, -1},
      {S("*.txt"), false, false, 5},
      {"C:\\f.txt", false, false, -1},
      {"", false, false, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileExistsByName(c.name, false), c.fileExists) << c.name;
    EXPECT_EQ(DirExistsByName(c.name, false), c.dirExists) << c.name;
    EXPECT_EQ(GetFileSizeByName(c.name, false), c.size) << c.name;
    EXPECT_EQ(GetFileSizeByName(c.name, true), c.size) << c.name;
  }
  EXPECT_EQ(GetFileAgeByName(S("dir"), false), -1);
  EXPECT_EQ(GetFileAgeByName(S("missing"), false), -1);
  EXPECT_NE(GetFileDateByName(S("dir"), false), 0);  // a folder's last-write time
  EXPECT_EQ(GetFileDateByName(S("missing"), true), 0);
  EXPECT_EQ(GetFileDateByName(S("f.txt"), false), GetFileAgeByName(S("f.txt"), false));
}

TEST_F(FileUnitTest, FileDates) {
  Put("f", "x");
  const platform::TDosDateTime stamp = platform::DateTimeToDos(Date(2024, 3, 9, 10, 0, 30));
  ASSERT_TRUE(SetFileDateByName(S("f"), stamp, false));
  EXPECT_EQ(GetFileAgeByName(S("f"), false), stamp);
  EXPECT_EQ(GetFileDateByName(S("f"), true), stamp);
  EXPECT_FALSE(SetFileDateByName(S("f"), 0, false));  // not a date
  fs::create_directory(L("d"));
  EXPECT_FALSE(SetFileDateByName(S("d"), stamp, false));
  EXPECT_FALSE(SetFileDateByName(S("missing"), stamp, false));
  // A file dated before 1980 has no DOS age, yet it exists.
  struct timespec old[2] = {{0, UTIME_OMIT}, {100, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, L("f").c_str(), old, 0), 0);
  EXPECT_EQ(GetFileAgeByName(S("f"), false), -1);
  EXPECT_TRUE(FileExistsByName(S("f"), false));

  // Folder creation date: now, at 2-second resolution; 0 for files.
  platform::TDateTime created = GetDirCreationDateByName(S("d\\"), false);
  platform::TDateTime now = platform::UnixToLocalDateTime(time(nullptr));
  EXPECT_LE(created, now + 5.0 / 86400);  // file stamps may run a little ahead of time()
  EXPECT_GT(created, now - 1.0 / 24);
  double seconds = std::round(created * 86400.0);
  EXPECT_EQ(std::fmod(seconds, 2.0), 0.0);
  EXPECT_EQ(GetDirCreationDateByName(S("f"), false), 0);
  EXPECT_EQ(GetDirCreationDateByName(S("nothing"), false), 0);
}

TEST_F(FileUnitTest, AnsiAndUtf8NamesRoundTrip) {
  // e acute as the 8-bit byte 0xE9 and as UTF-8 0xC3 0xA9.
  ASSERT_TRUE(SaveStringToFile("content", S("caf\xE9.txt"), false, false, false));
  EXPECT_EQ(LoadFileToString(S("caf\xC3\xA9.txt"), false, true), "content");
  EXPECT_TRUE(fs::exists(L("caf\xC3\xA9.txt")));
  TSearchRecUTF8 rec;
  ASSERT_EQ(FindFirstWide(S("*.txt"), 0, rec), 0);
  EXPECT_EQ(rec.Name, "caf\xC3\xA9.txt");
  EXPECT_EQ(rec.Size, 7);
  FindCloseWide(rec);
  EXPECT_EQ(GetFileSizeByName(S("CAF\xE9.TXT"), false), 7);  // 8-bit, other case of the ASCII letters
  EXPECT_EQ(GetFileSizeByName(S("caf\xC9.txt"), false), -1);  // only ASCII A-Z fold
  ASSERT_TRUE(SaveStringToFile("more", S("caf\xC3\xA9.txt"), false, true, true));
  EXPECT_EQ(LoadFileToString(S("caf\xE9.txt"), false, false), "contentmore");
}

// ---- Directory search -------------------------------------------------------------

TEST_F(FileUnitTest, FindFirstWideIncludeAttrRules) {
  Put("s/a", "1");
  Put("s/r", "22");
  Put("s/.h", "");
  fs::create_directory(L("s/sub"));
  chmod(L("s/r").c_str(), 0444);
  auto names = [&](int32_t include) {
    std::vector<std::string> out;
    TSearchRecUTF8 rec;
    for (int rc = FindFirstWide(S("s\\*.*"), include, rec); rc == 0; rc = FindNextWide(rec))
      out.push_back(rec.Name);
    FindCloseWide(rec);
    FindCloseWide(rec);  // a second close does nothing
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(0), (V{"a", "r"}));  // read-only files still come
  EXPECT_EQ(names(faReadOnly), (V{"a", "r"}));
  EXPECT_EQ(names(faDirectory), (V{".", "..", "a", "r", "sub"}));
  EXPECT_EQ(names(faHidden), (V{".h", "a", "r"}));
  EXPECT_EQ(names(faAnyFile), (V{".", "..", ".h", "a", "r", "sub"}));

  TSearchRecUTF8 rec;
  ASSERT_EQ(FindFirstWide(S("s\\r"), 0, rec), 0);
  EXPECT_EQ(rec.Attr, faReadOnly | faArchive);
  EXPECT_EQ(rec.Size, 2);
  EXPECT_EQ(rec.ExcludeAttr, 0x1E);
  EXPECT_NE(rec.Time, 0);
  EXPECT_EQ(FindNextWide(rec), ENOENT);
  FindCloseWide(rec);
  // Failures close the search themselves.
  EXPECT_NE(FindFirstWide(S("missing\\*"), faAnyFile, rec), 0);
  EXPECT_FALSE(rec.FindHandle);
  EXPECT_EQ(FindFirstWide(S("s\\sub"), 0, rec), ENOENT);  // only a folder, and folders excluded
  EXPECT_FALSE(rec.FindHandle);
  EXPECT_EQ(FindNextWide(rec), EBADF);
}

// ---- Record files -------------------------------------------------------------------

TEST_F(FileUnitTest, RecordFiles) {
  TFileRec f;
  AssignFileRec(f, S("recs.dat"));
  ASSERT_TRUE(RewriteFileByName(f, 4, false));
  EXPECT_EQ(f.State, TFileRecState::InOut);
  EXPECT_EQ(FileRecWrite(f, "aaaabbbbcccc", 3), 3);
  EXPECT_EQ(FileRecSize64(f), 3);
  EXPECT_EQ(FileRecPos64(f), 3);
  EXPECT_TRUE(FileRecEof(f));
  FileRecSeek64(f, 1);
  char buf[16] = {};
  EXPECT_EQ(FileRecRead(f, buf, 1), 1);
  EXPECT_EQ(std::string(buf, 4), "bbbb");
  EXPECT_EQ(FileRecPos64(f), 2);
  FileRecTruncate(f);
  EXPECT_EQ(FileRecSize64(f), 2);
  EXPECT_EQ(FileRecIOResult(f), 0);
  FileRecSeek64(f, -1);
  EXPECT_EQ(FileRecIOResult(f), EINVAL);
  EXPECT_EQ(FileRecIOResult(f), 0);  // read and cleared
  ASSERT_TRUE(CloseFileRec(f));
  EXPECT_FALSE(CloseFileRec(f));
  EXPECT_EQ(FileRecIOResult(f), EBADF);
  EXPECT_EQ(Get(L("recs.dat")), "aaaabbbb");

  // A trailing partial record is left unread.
  Put("ten", "0123456789");
  AssignFileRec(f, S("ten"));
  SetFileOpenMode(0);
  ASSERT_TRUE(ResetFileByName(f, 4, false));
  EXPECT_EQ(f.State, TFileRecState::Input);
  EXPECT_EQ(FileRecRead(f, buf, 3), 2);
  EXPECT_EQ(FileRecPos64(f), 2);
  EXPECT_EQ(FileRecWrite(f, "xxxx", 1), 0);  // opened for reading only
  EXPECT_EQ(FileRecIOResult(f), EBADF);
  CloseFileRec(f);

  // Mode 2 on a read-only file fails; mode 0 opens it.
  chmod(L("ten").c_str(), 0444);
  SetFileOpenMode(2);
  EXPECT_FALSE(ResetFileByName(f, 1, false));
  EXPECT_EQ(f.State, TFileRecState::Closed);
  EXPECT_EQ(FileRecIOResult(f), EACCES);
  SetFileOpenMode(7);  // above 2 counts as 2
  EXPECT_FALSE(ResetFileByName(f, 1, false));
  EXPECT_EQ(FileRecIOResult(f), EACCES);
  SetFileOpenMode(0);
  EXPECT_TRUE(ResetFileByName(f, 1, false));
  EXPECT_EQ(FileRecSize64(f), 10);
  CloseFileRec(f);

  // Missing file; UTF-8 name through the wide open.
  AssignFileRec(f, S("missing"));
  EXPECT_FALSE(ResetFileByName(f, 1, true));
  EXPECT_EQ(FileRecIOResult(f), ENOENT);
  AssignFileRec(f, S("\xC3\xA9.dat"));
  ASSERT_TRUE(OpenFileRecWide(f, 2, frmCreate));
  EXPECT_EQ(FileRecWrite(f, "zz", 1), 1);
  CloseFileRec(f);
  ASSERT_TRUE(OpenFileRecWide(f, 2, frmWrite));
  EXPECT_EQ(f.State, TFileRecState::Output);
  EXPECT_EQ(FileRecRead(f, buf, 1), 0);
  EXPECT_EQ(FileRecIOResult(f), EBADF);
  CloseFileRec(f);
  EXPECT_EQ(Get(L("\xC3\xA9.dat")), "zz");
}

TEST_F(FileUnitTest, FileOpenModeBelongsToItsThread) {
  SetFileOpenMode(0);
  int seen = -1;
  std::thread([&] { seen = FileOpenMode(); }).join();
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(FileOpenMode(), 0);
}

// ---- Whole files ---------------------------------------------------------------------

TEST_F(FileUnitTest, SaveAndLoad) {
  EXPECT_FALSE(SaveStringToFile("x", "", false, false, false));
  EXPECT_EQ(LoadFileToString("", false, false), "");
  // Missing folders are made.
  ASSERT_TRUE(SaveStringToFile("deep", S("a\\b\\c.txt"), false, false, false));
  EXPECT_EQ(Get(L("a/b/c.txt")), "deep");
  // Append to a missing file creates it; append adds.
  ASSERT_TRUE(SaveStringToFile("one", S("log.txt"), false, true, false));
  ASSERT_TRUE(SaveStringToFile("two", S("log.txt"), false, true, false));
  EXPECT_EQ(LoadFileToString(S("LOG.TXT"), false, false), "onetwo");
  // deleteIfEmpty with an empty text deletes instead of writing.
  ASSERT_TRUE(SaveStringToFile("", S("log.txt"), true, false, false));
  EXPECT_FALSE(fs::exists(L("log.txt")));
  EXPECT_FALSE(SaveStringToFile("", S("log.txt"), true, false, false));
  ASSERT_TRUE(SaveStringToFile("", S("empty.txt"), false, false, false));
  std::string content = "x";
  EXPECT_TRUE(TryLoadFileToString(S("empty.txt"), content, false, false));
  EXPECT_EQ(content, "");
  EXPECT_FALSE(TryLoadFileToString(S("nothere"), content, false, false));
  // deleteAfter.
  std::string binary("a\0b\xFF", 4);
  ASSERT_TRUE(SaveStringToFile(binary, S("once"), false, false, false));
  EXPECT_EQ(LoadFileToString(S("once"), true, false), binary);
  EXPECT_FALSE(fs::exists(L("once")));
  // A secret file.
  ASSERT_TRUE(SaveStringToFile("pw", S("key"), false, false, false, true));
  struct stat st;
  ASSERT_EQ(stat(L("key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A folder cannot be written or read as a file.
  EXPECT_FALSE(SaveStringToFile("x", S("a"), false, false, false));
  EXPECT_FALSE(SaveStringToFile("x", S("a"), false, true, false));
  EXPECT_FALSE(TryLoadFileToString(S("a"), content, false, false));
}

TEST_F(FileUnitTest, LongNamesAreUsedWhole) {
  std::string rel;
  for (int i = 0; i < 5; ++i) rel += std::string(60, char('a' + i)) + "/";
  rel += "file.txt";  // more than 300 characters in all
  ASSERT_GT(S(rel).size(), 300u);
  ASSERT_TRUE(SaveStringToFile("long", S(rel), false, false, false));
  EXPECT_TRUE(fs::exists(L(rel)));
  EXPECT_EQ(LoadFileToString(S(rel), false, false), "long");
  EXPECT_TRUE(ForceDirectoriesByName(S(rel + "dir"), false));  // "file.txtdir"
  // Nothing was written under the name cut to 255 characters.
  std::string cut = S(rel).substr(0, 255);
  EXPECT_FALSE(FileExistsByName(cut, false));
}

TEST_F(FileUnitTest, FailedWholeWriteLeavesOldFile) {
  const std::string old(5000, 'o');
  Put("settings.cfg", old);
  gWriteBudget = 3000;
  platform::FileSyscallTable().write = LimitedWrite;
  EXPECT_FALSE(SaveStringToFile(std::string(9000, 'n'), S("settings.cfg"), false, false, false));
  platform::ResetFileSyscalls();
  EXPECT_EQ(Get(L("settings.cfg")), old);
  EXPECT_EQ(Tree(""), std::set<std::string>{"settings.cfg"});
}

TEST_F(FileUnitTest, FailedAppendLosesNothing) {
  Put("list.txt", "line1\r\nline2\r\n");
  // The write fails half-way: the file is cut back to what it held.
  gWriteBudget = 4;
  platform::FileSyscallTable().write = LimitedWrite;
  EXPECT_FALSE(SaveStringToFile("line3 is long\r\n", S("list.txt"), false, true, false));
  platform::ResetFileSyscalls();
  EXPECT_EQ(Get(L("list.txt")), "line1\r\nline2\r\n");
  // The append-open fails (read-only file): no fall-back to truncation.
  chmod(L("list.txt").c_str(), 0444);
  EXPECT_FALSE(SaveStringToFile("line3\r\n", S("list.txt"), false, true, false));
  EXPECT_EQ(Get(L("list.txt")), "line1\r\nline2\r\n");
  EXPECT_FALSE(SaveStringToFile("whole", S("list.txt"), false, false, false));
  EXPECT_EQ(Get(L("list.txt")), "line1\r\nline2\r\n");
}

TEST_F(FileUnitTest, ForceDirectories) {
  ASSERT_TRUE(ForceDirectoriesByName(S("a\\b\\c\\"), false));
  EXPECT_EQ(Tree("a"), (std::set<std::string>{"b", "b/c"}));
  EXPECT_TRUE(ForceDirectoriesByName(S("A\\B\\C"), false));  // exists, found without case
  EXPECT_EQ(Tree(""), (std::set<std::string>{"a", "a/b", "a/b/c"}));
  ASSERT_TRUE(ForceDirectoriesByName(L("x/y"), false));  // "/" is accepted
  Put("file", "f");
  EXPECT_FALSE(ForceDirectoriesByName(S("file\\sub"), false));
  EXPECT_FALSE(ForceDirectoriesByName("", false));
  EXPECT_FALSE(ForceDirectoriesByName("C:\\a", false));
  EXPECT_TRUE(ForceDirectoriesStep("C:", false));  // left alone
  EXPECT_TRUE(CreateDirByName(S("one"), false));
  EXPECT_FALSE(CreateDirByName(S("two\\three"), false));
  EXPECT_TRUE(RemoveDirByName(S("one"), false));
}

namespace {

// What another process does in the instant between the walk and the mkdir
// of a private folder: makes the folder itself, or plants a link there.
enum class MkdirRace { Folder, Link };
MkdirRace gMkdirRace = MkdirRace::Folder;
std::string gMkdirRaceTarget;
int RacingMkdir(const char* path, unsigned mode) {
  if (gMkdirRace == MkdirRace::Folder) ::mkdir(path, 0755);
  else if (symlink(gMkdirRaceTarget.c_str(), path) != 0) return -1;
  return ::mkdir(path, mode_t(mode));
}

unsigned FolderModeBits(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
}

}  // namespace

// The work folders' maker: every level it makes is 0700 whatever the umask,
// levels that exist keep their modes, a level another process made
// meanwhile is accepted, and the folder's own place is never taken through
// a link or a file.
TEST_F(FileUnitTest, ForcePrivateDirectories) {
  const mode_t oldMask = umask(0);
  ASSERT_TRUE(ForcePrivateDirectoriesByName(S("a\\b\\c\\"), false));
  ASSERT_EQ(mkdir(L("open").c_str(), 0755), 0);
  EXPECT_TRUE(ForcePrivateDirectoriesByName(S("OPEN\\sub"), false));  // found without case
  umask(oldMask);
  EXPECT_EQ(FolderModeBits(L("a")), 0700u);
  EXPECT_EQ(FolderModeBits(L("a/b")), 0700u);
  EXPECT_EQ(FolderModeBits(L("a/b/c")), 0700u);
  EXPECT_EQ(FolderModeBits(L("open")), 0755u);
  EXPECT_EQ(FolderModeBits(L("open/sub")), 0700u);
  EXPECT_TRUE(ForcePrivateDirectoriesByName(S("a\\b\\c"), false));  // there already

  // A link (to a folder or to nothing) or a file in the folder's place.
  ASSERT_EQ(symlink(outside_.c_str(), L("linked").c_str()), 0);
  ASSERT_EQ(symlink((outside_ + "/made").c_str(), L("dangling").c_str()), 0);
  Put("file", "f");
  for (const char* name : {"linked", "dangling", "file", "file\\sub"})
    EXPECT_FALSE(ForcePrivateDirectoriesByName(S(name), false)) << name;
  EXPECT_FALSE(ForcePrivateDirectoriesByName("", false));
  EXPECT_FALSE(ForcePrivateDirectoriesByName("C:\\x", false));
  EXPECT_TRUE(fs::is_empty(outside_));

  // Another process makes the folder first: accepted, its mode is its own.
  platform::FileSyscallTable().mkdir = RacingMkdir;
  gMkdirRace = MkdirRace::Folder;
  EXPECT_TRUE(ForcePrivateDirectoriesByName(S("raced"), false));
  EXPECT_TRUE(fs::is_directory(L("raced")));
  // A link planted in that instant is not taken for the folder.
  gMkdirRace = MkdirRace::Link;
  gMkdirRaceTarget = outside_;
  EXPECT_FALSE(ForcePrivateDirectoriesByName(S("planted"), false));
  platform::ResetFileSyscalls();
  EXPECT_TRUE(fs::is_symlink(L("planted")));
  EXPECT_TRUE(fs::is_empty(outside_));
}

// Odd folder names: every step of the walk up to an existing folder makes
// the name shorter or stops. A ":" splits a name as a drive does, so a part
// ending in ":" has no parent to be made in and the call fails before
// anything is made; runs of "\" count as one, "." and ".." as Linux reads
// them.
TEST_F(FileUnitTest, ForceDirectoriesOfOddNames) {
  const struct {
    const char* name;  // below the test folder
    bool made;
    std::set<std::string> tree;  // the test folder afterwards
  } kCases[] = {
      {"ab:", false, {}},
      {"x\\ab:", false, {}},  // x is not made either
      {"x\\ab:\\y", false, {}},
      {"x\\a:b", false, {}},
      {"x\\a:b\\y", false, {}},
      {":", false, {}},
      {":x", false, {}},
      {"x\\:", false, {}},
      {"x\\:\\y", false, {}},
      {"x\\::", false, {}},
      {"x\\\\\\y", true, {"x", "x/y"}},
      {"x\\y\\\\\\", true, {"x", "x/y"}},
      {"x\\/\\y", true, {"x", "x/y"}},
      {".", true, {}},
      {"..", true, {}},
      {"x\\.", true, {"x"}},
      {"x\\.\\y", true, {"x", "x/y"}},
      {"x\\..", true, {"x"}},
      {"x\\..\\y", true, {"x", "y"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ForceDirectoriesByName(S(c.name), false), c.made);
    EXPECT_EQ(Tree(""), c.tree);
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  // Relative names: below the current folder.
  struct TBack {
    std::string previous = fs::current_path().string();
    ~TBack() { EXPECT_EQ(chdir(previous.c_str()), 0); }
  } back;
  ASSERT_EQ(chdir(root_.c_str()), 0);
  EXPECT_FALSE(ForceDirectoriesByName("ab:", false));
  EXPECT_FALSE(ForceDirectoriesByName("a:b", false));  // a drive prefix
  EXPECT_TRUE(ForceDirectoriesByName("r\\\\s", false));
  EXPECT_EQ(Tree(""), (std::set<std::string>{"r", "r/s"}));
}

// ---- Trees -------------------------------------------------------------------------

TEST_F(FileUnitTest, DeleteDirTreeHonoursReadOnlyFiles) {
  Put("t/a.txt", "a");
  Put("t/sub/b.txt", "b");
  Put("t/sub/keep.txt", "k");
  chmod(L("t/sub/keep.txt").c_str(), 0444);
  EXPECT_FALSE(DeleteDirTree(S("t"), "", true, false));
  EXPECT_EQ(Tree("t"), (std::set<std::string>{"sub", "sub/keep.txt"}));
  EXPECT_EQ(Get(L("t/sub/keep.txt")), "k");
  chmod(L("t/sub/keep.txt").c_str(), 0644);
  EXPECT_TRUE(DeleteDirTree(S("T\\"), "*.*", true, false));
  EXPECT_FALSE(fs::exists(L("t")));
  EXPECT_FALSE(DeleteDirTree("", "", true, false));
  EXPECT_FALSE(DeleteDirTree(S("missing"), "", true, false));
}

TEST_F(FileUnitTest, DeleteDirTreeMasks) {
  Put("t/a.txt", "");
  Put("t/b.dat", "");
  Put("t/x.txt/inner.dat", "");  // a folder matching the mask
  Put("t/y/inner.txt", "");      // a folder not matching it
  Put("t/\xE4\xB8\xAD.txt", "");  // a name the 8-bit code page cannot hold
  EXPECT_FALSE(DeleteDirTree(S("t"), "*.txt", true, false));
  EXPECT_EQ(Tree("t"), (std::set<std::string>{"b.dat", "x.txt", "x.txt/inner.dat", "y",
                                              "y/inner.txt"}));
  // Not recursive: folders stay, so the removal fails.
  EXPECT_FALSE(DeleteDirTree(S("t"), "", false, true));
  EXPECT_EQ(Tree("t"), (std::set<std::string>{"x.txt", "x.txt/inner.dat", "y", "y/inner.txt"}));
}

TEST_F(FileUnitTest, TreeWalksDoNotFollowLinks) {
  ASSERT_FALSE(outside_.empty());
  std::ofstream(outside_ + "/precious.txt") << "p";
  Put("t/own.txt", "o");
  fs::create_directory_symlink(outside_, L("t/linkdir"));
  fs::create_symlink(outside_ + "/precious.txt", L("t/linkfile"));

  // Copying: links are not followed (and reported); moving takes the link.
  std::string log;
  EXPECT_FALSE(CopyDirTree(S("t\\"), S("copy\\"), "", true, false, false, &log));
  EXPECT_EQ(Tree("copy"), std::set<std::string>{"own.txt"});
  EXPECT_EQ(log, "linkdir: symbolic link not copied\r\nlinkfile: symbolic link not copied\r\n");

  EXPECT_TRUE(DeleteDirTree(S("t"), "", true, false));
  EXPECT_FALSE(fs::exists(L("t")));
  EXPECT_EQ(Get(outside_ + "/precious.txt"), "p");

  // A tree root that is itself a link is not entered.
  fs::create_directory_symlink(outside_, L("rootlink"));
  EXPECT_FALSE(DeleteDirTree(S("rootlink"), "", true, false));
  EXPECT_EQ(Get(outside_ + "/precious.txt"), "p");
  EXPECT_TRUE(fs::is_symlink(L("rootlink")));
}

TEST_F(FileUnitTest, CopyAndMoveTrees) {
  Put("src/a.txt", "a");
  Put("src/sub/b.txt", "b");
  Put("src/sub/deeper/c.txt", "c");
  const std::set<std::string> all{"a.txt", "sub", "sub/b.txt", "sub/deeper", "sub/deeper/c.txt"};

  EXPECT_TRUE(CopyDirTree(S("src\\"), S("dst\\"), "", true, false, false, nullptr));
  EXPECT_EQ(Tree("dst"), all);
  EXPECT_EQ(Tree("src"), all);
  EXPECT_TRUE(CopyDirTreeWide(S("src\\"), S("flat\\"), "", false, false));
  EXPECT_EQ(Tree("flat"), std::set<std::string>{"a.txt"});
  // Only a subtree.
  EXPECT_TRUE(CopyDirTree(S("src\\"), S("part\\"), "sub\\", true, false, false, nullptr));
  EXPECT_EQ(Tree("part"), (std::set<std::string>{"sub", "sub/b.txt", "sub/deeper",
                                                "sub/deeper/c.txt"}));

  // Failures are logged with the sub-path, the rest goes on.
  Put("dst2/sub/b.txt", "old");
  chmod(L("dst2/sub/b.txt").c_str(), 0444);
  std::string log = "before\r\n";
  EXPECT_FALSE(CopyDirTree(S("src\\"), S("dst2\\"), "", true, false, false, &log));
  EXPECT_EQ(log, "before\r\nsub\\b.txt: Permission denied\r\n");
  EXPECT_EQ(Get(L("dst2/sub/b.txt")), "old");
  EXPECT_EQ(Get(L("dst2/sub/deeper/c.txt")), "c");
  std::string wideLog;
  EXPECT_FALSE(CopyDirTreeWide(S("src\\"), S("dst2\\"), "", true, false, &wideLog));
  EXPECT_EQ(wideLog, "sub\\b.txt: Permission denied\r\n");

  // Moving leaves the emptied folders.
  EXPECT_TRUE(CopyDirTree(S("src\\"), S("moved\\"), "", true, true, false, nullptr));
  EXPECT_EQ(Tree("moved"), all);
  EXPECT_EQ(Tree("src"), (std::set<std::string>{"sub", "sub/deeper"}));
  // Nothing to copy is no failure.
  EXPECT_TRUE(CopyDirTree(S("nothing\\"), S("dst3\\"), "", true, false, false, nullptr));
}

// Swaps a folder of the tree for a link to another folder just before the
// first rename of a move, whichever way the rename is made (by path or on
// open folders).
namespace treeswap {
std::string folder, aside, elsewhere;
bool pending = false;
platform::FileSyscalls file;
platform::FolderSyscalls folders;
void SwapOnce() {
  if (!pending) return;
  pending = false;
  ::rename(folder.c_str(), aside.c_str());
  ::symlink(elsewhere.c_str(), folder.c_str());
}
int Rename(const char* from, const char* to) {
  SwapOnce();
  return file.rename(from, to);
}
int RenameAt(int fromDir, const char* from, int toDir, const char* to, bool noReplace) {
  SwapOnce();
  return folders.renameat(fromDir, from, toDir, to, noReplace);
}
}  // namespace treeswap

// A move renames each file from the folder the walk opened: a folder of the
// tree swapped for a link after it was listed never moves the link
// target's files in its place.
TEST_F(FileUnitTest, AMoveNeverTakesFilesThroughAFolderSwappedForALink) {
  Put("src/sub/a.txt", "public");
  std::ofstream(outside_ + "/a.txt") << "secret";
  treeswap::folder = L("src/sub");
  treeswap::aside = L("aside");
  treeswap::elsewhere = outside_;
  treeswap::pending = true;
  treeswap::file = platform::FileSyscallTable();
  treeswap::folders = platform::FolderSyscallTable();
  platform::FileSyscallTable().rename = treeswap::Rename;
  platform::FolderSyscallTable().renameat = treeswap::RenameAt;
  std::string log;
  const bool moved = CopyDirTree(S("src\\"), S("dst\\"), "", true, true, false, &log);
  platform::ResetFileSyscalls();
  platform::ResetFolderSyscalls();
  EXPECT_FALSE(treeswap::pending) << "the folder was never swapped";
  EXPECT_TRUE(moved) << log;
  EXPECT_EQ(Get(outside_ + "/a.txt"), "secret");
  EXPECT_EQ(Get(L("dst/sub/a.txt")), "public");
  EXPECT_FALSE(fs::exists(L("aside/a.txt")));
}

// A name read from a listing is one component: "\\" in it is an ordinary
// character, so a folder named "..\\victim" is walked as itself and never
// reaches the folder beside the tree.
TEST_F(FileUnitTest, TreeWalksTakeListedNamesAsOneComponent) {
  Put("victim/keep.txt", "k");
  fs::create_directories(L("t/a"));
  for (const char* rel : {"t/..\\victim/keep.txt", "t/sub/..\\..\\victim/keep.txt",
                          "t/a\\..\\..\\victim/keep.txt", "t/\\..\\victim/keep.txt", "t/..\\victim\\keep.txt"})
    Put(rel, "inside");
  const std::set<std::string> tree = Tree("t");
  const std::set<std::string> victim{"keep.txt"};
  auto victimIntact = [&] { return Tree("victim") == victim && Get(L("victim/keep.txt")) == "k"; };

  std::string log;
  EXPECT_TRUE(CopyDirTree(S("t\\"), S("copy\\"), "", true, false, false, &log)) << log;
  EXPECT_EQ(Tree("copy"), tree);
  EXPECT_EQ(Get(L("copy/sub/..\\..\\victim/keep.txt")), "inside");
  EXPECT_TRUE(victimIntact());

  EXPECT_TRUE(CopyDirTreeWide(S("copy\\"), S("moved\\"), "", true, true, &log)) << log;
  EXPECT_EQ(Tree("moved"), tree);
  EXPECT_TRUE(victimIntact());

  EXPECT_TRUE(DeleteDirTree(S("t"), "", true, false));
  EXPECT_FALSE(fs::exists(L("t")));
  EXPECT_TRUE(DeleteDirTreeWide(S("moved"), "*", true));
  EXPECT_FALSE(fs::exists(L("moved")));
  EXPECT_TRUE(DeleteDirTree(S("copy"), "*.*", true, false));
  EXPECT_TRUE(victimIntact());
}

TEST_F(FileUnitTest, SingleFileWrappers) {
  Put("a", "A");
  EXPECT_TRUE(CopyFileByName(S("a"), S("b"), true, false));
  EXPECT_FALSE(CopyFileByName(S("a"), S("b"), true, false));
  EXPECT_TRUE(CopyFileByName(S("a"), S("b"), false, false));
  EXPECT_TRUE(MoveFileByName(S("b"), S("c"), false));
  EXPECT_FALSE(MoveFileByName(S("b"), S("c"), false));
  EXPECT_TRUE(DeleteFileByName(S("C"), false));
  EXPECT_FALSE(DeleteFileByName(S("c"), false));
  EXPECT_EQ(platform::LastFileError(), ENOENT);
  EXPECT_EQ(Get(L("a")), "A");
}
