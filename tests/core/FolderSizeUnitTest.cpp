// Folder size cache: size.dat files, update chains, tracked file operations
// and the cached scan (compared with Python's os.walk).
#include "core/FolderSizeUnit.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/StructureUnit.h"
#include "platform/Clock.h"
#include "platform/Record.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using platform::ByteField;
using platform::Int32Field;
using platform::ShortStringField;

constexpr ShortStringField kMailRoot{512, 255};
constexpr ByteField kCacheMode{28056};
constexpr Int32Field kValidity{28052};

struct Totals {
  int64_t size = 0, count = 0;
  bool present = true;
  bool operator==(const Totals&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Totals& t) {
  return t.present ? os << "{" << t.size << ", " << t.count << "}" : os << "{no size.dat}";
}
const Totals kNoFile{0, 0, false};

// A mail root in a temporary folder:
//   mail/dom/user/inbox   (depth 3 below the root)
//   mail/dom/other
//   outside               (beside the root)
class FolderSizeTest : public ::testing::Test {
protected:
  void SetUp() override {
    saved_ = ServerSettings().Snapshot();
    for (const char* d : {"mail/dom/user/inbox", "mail/dom/other", "outside"}) fs::create_directories(dir_.Lx(d));
    ServerSettings().Set(kMailRoot, root_);
    SetMode(3);
    ServerSettings().Set(kValidity, 0);
  }
  void TearDown() override { ServerSettings().Replace(saved_.data(), saved_.size()); }

  static void SetMode(uint8_t mode) { ServerSettings().Set(kCacheMode, mode); }

  // The size.dat of a folder (relative, "/" form) as the file holds it.
  Totals At(const std::string& rel) const {
    std::string path = dir_.Lx(rel + "/size.dat");
    if (!fs::exists(path)) return kNoFile;
    std::istringstream in(testsupport::ReadWholeFile(path));
    Totals t;
    in >> t.size >> t.count;
    return t;
  }
  void Put(const std::string& rel, size_t bytes) const { dir_.Put(rel, std::string(bytes, 'x')); }
  std::string Sys(const std::string& rel) const { return dir_.Sys(rel); }

  testsupport::TempDir dir_;
  const std::string root_ = dir_.Sys("mail") + "\\";
  TServerSettingsImage saved_;
};

// ---- size.dat

TEST_F(FolderSizeTest, FileFormatAndReading) {
  WriteFolderSizeFile(Sys("mail/dom"), 123, 4);
  EXPECT_EQ(testsupport::ReadWholeFile(dir_.Lx("mail/dom/size.dat")), "123\r\n4\r\n");
  int64_t size = -1, count = -1;
  EXPECT_TRUE(ReadFolderSizeFile(Sys("mail/dom") + "\\", size, count));
  EXPECT_EQ(size, 123);
  EXPECT_EQ(count, 4);

  dir_.Put("mail/dom/other/size.dat", " -5\n7");
  ReadFolderSizeFile(Sys("mail/dom/other"), size, count);
  EXPECT_EQ(size, -5);
  EXPECT_EQ(count, 7);

  EXPECT_TRUE(ReadFolderSizeFile(Sys("mail/dom/user"), size, count));
  EXPECT_EQ(size, 0);
  EXPECT_EQ(count, 0);

  // No folder is created for a size.dat.
  WriteFolderSizeFile(Sys("mail/gone"), 1, 1);
  EXPECT_FALSE(fs::exists(dir_.Lx("mail/gone")));
}

TEST_F(FolderSizeTest, ZeroTotalsDeleteTheFileOnlyInTheTrustedMode) {
  for (uint8_t mode : {0, 1, 2, 3, 255}) {
    WriteFolderSizeFile(Sys("mail/dom"), 10, 1);
    SetMode(mode);
    AddToFolderSizeFile(Sys("mail/dom"), -10, -1);
    EXPECT_EQ(At("mail/dom"), mode == 2 ? kNoFile : (Totals{0, 0})) << int(mode);
    SetMode(3);
  }
}

TEST_F(FolderSizeTest, TotalsClampAtZero) {
  WriteFolderSizeFile(Sys("mail/dom"), 50, 1);
  AddToFolderSizeFile(Sys("mail/dom"), -100, -3);
  EXPECT_EQ(At("mail/dom"), (Totals{0, 0}));
  AddToFolderSizeFile(Sys("mail/dom"), INT64_MAX, 1);
  AddToFolderSizeFile(Sys("mail/dom"), INT64_MAX, 1);
  EXPECT_EQ(At("mail/dom"), (Totals{INT64_MAX, 2}));
}

TEST(FolderSizePathTest, ParentsAndPrefixes) {
  struct Case {
    const char* folder;
    const char* parent;
  } cases[] = {
      {"\\a\\b\\c\\", "\\a\\b\\"}, {"\\a\\b\\c", "\\a\\b\\"}, {"\\a\\", "\\"}, {"\\", ""}, {"a", ""}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(GetParentFolder(c.folder), c.parent) << c.folder;
  EXPECT_TRUE(PathStartsWith("\\m\\", "\\m\\"));
  EXPECT_TRUE(PathStartsWith("\\m\\", "\\m\\x\\"));
  EXPECT_FALSE(PathStartsWith("\\m\\", "\\M\\x\\"));
  EXPECT_FALSE(PathStartsWith("\\m\\x\\", "\\m\\"));
}

// ---- Chains

TEST_F(FolderSizeTest, ChainRunsFromTheFolderUpToTheRoot) {
  Put("mail/dom/user/inbox/1.imap", 100);
  AddFileToFolderSize(Sys("mail/dom/user/inbox/1.imap"), false);
  for (const char* f : {"mail/dom/user/inbox", "mail/dom/user", "mail/dom", "mail"})
    EXPECT_EQ(At(f), (Totals{100, 1})) << f;
  EXPECT_EQ(At(""), kNoFile);
  EXPECT_EQ(At("mail/dom/other"), kNoFile);

  // "/" separators take the same chain.
  Put("mail/dom/user/2.tmp", 5);
  AddFileToFolderSize(dir_.Lx("mail/dom/user/2.tmp"), false);
  EXPECT_EQ(At("mail/dom/user"), (Totals{105, 2}));
  EXPECT_EQ(At("mail"), (Totals{105, 2}));
}

TEST_F(FolderSizeTest, OnlyMessageFilesAreTracked) {
  for (const char* name : {"a.IMAP", "b.Tmp", "c.eml", "imap", "d.imap.bak", "e.tmp~"}) {
    Put(std::string("mail/dom/") + name, 10);
    AddFileToFolderSize(Sys(std::string("mail/dom/") + name), false);
  }
  EXPECT_EQ(At("mail/dom"), kNoFile);
  EXPECT_TRUE(IsMessageFileName("x\\y.z\\a.imap"));
  EXPECT_FALSE(IsMessageFileName("x\\y.imap\\a"));
}

TEST_F(FolderSizeTest, NothingOutsideTheRootOrWithoutARoot) {
  Put("outside/1.imap", 10);
  AddFileToFolderSize(Sys("outside/1.imap"), false);
  EXPECT_EQ(At("outside"), kNoFile);
  EXPECT_TRUE(AddToFolderSizeChain(Sys("outside"), root_, 1, 1));
  EXPECT_EQ(At(""), kNoFile);

  ServerSettings().Set(kMailRoot, std::string());
  Put("mail/dom/1.imap", 10);
  AddFileToFolderSize(Sys("mail/dom/1.imap"), false);
  EXPECT_TRUE(CopyFileTracked(Sys("mail/dom/1.imap"), Sys("mail/dom/2.imap"), false, false));
  EXPECT_EQ(At("mail/dom"), kNoFile);
  EXPECT_EQ(At("mail"), kNoFile);
}

// ---- Tracked operations

TEST_F(FolderSizeTest, CopyDeleteAndFailures) {
  Put("outside/src.imap", 40);
  EXPECT_TRUE(CopyFileTracked(Sys("outside/src.imap"), Sys("mail/dom/user/a.imap"), false, false));
  EXPECT_EQ(At("mail/dom/user"), (Totals{40, 1}));
  EXPECT_EQ(At("mail"), (Totals{40, 1}));
  // A failed operation changes nothing.
  EXPECT_FALSE(CopyFileTracked(Sys("outside/src.imap"), Sys("mail/dom/user/a.imap"), true, false));
  EXPECT_FALSE(CopyFileTracked(Sys("outside/none.imap"), Sys("mail/dom/user/b.imap"), false, false));
  EXPECT_FALSE(DeleteFileTracked(Sys("mail/dom/user/none.imap")));
  EXPECT_EQ(At("mail/dom/user"), (Totals{40, 1}));

  EXPECT_TRUE(DeleteFileTracked(Sys("mail/dom/user/a.imap")));
  EXPECT_EQ(At("mail/dom/user"), (Totals{0, 0}));
  SetMode(2);
  Put("mail/dom/user/b.imap", 7);
  AddFileToFolderSize(Sys("mail/dom/user/b.imap"), false);
  EXPECT_TRUE(DeleteFileTracked(Sys("mail/dom/user/b.imap")));
  EXPECT_EQ(At("mail/dom/user"), kNoFile) << "the last message gone in the trusted mode";
}

// Copying over an existing message replaces its totals; counting the new
// copy on top of the old one would leave the folder one message and its
// old size too big.
TEST_F(FolderSizeTest, CopyOverAnExistingTargetReplacesItsTotals) {
  Put("outside/new.imap", 30);
  Put("mail/dom/user/a.imap", 100);
  AddFileToFolderSize(Sys("mail/dom/user/a.imap"), false);
  EXPECT_TRUE(CopyFileTracked(Sys("outside/new.imap"), Sys("mail/dom/user/a.imap"), false, false));
  EXPECT_EQ(At("mail/dom/user"), (Totals{30, 1}));
  EXPECT_EQ(At("mail"), (Totals{30, 1}));
}

TEST_F(FolderSizeTest, RenameMovesAFileBetweenChains) {
  Put("mail/dom/user/inbox/a.tmp", 20);
  AddFileToFolderSize(Sys("mail/dom/user/inbox/a.tmp"), false);
  EXPECT_TRUE(RenameFileTracked(Sys("mail/dom/user/inbox/a.tmp"), Sys("mail/dom/other/a.imap"), false));
  EXPECT_EQ(At("mail/dom/user/inbox"), (Totals{0, 0}));
  EXPECT_EQ(At("mail/dom/user"), (Totals{0, 0}));
  EXPECT_EQ(At("mail/dom/other"), (Totals{20, 1}));
  EXPECT_EQ(At("mail/dom"), (Totals{20, 1}));
  EXPECT_EQ(At("mail"), (Totals{20, 1}));

  // Out of the store, and a change of case that replaces nothing.
  EXPECT_TRUE(RenameFileTracked(Sys("mail/dom/other/a.imap"), Sys("mail/dom/other/A.imap"), false));
  EXPECT_EQ(At("mail/dom/other"), (Totals{20, 1}));
  EXPECT_TRUE(RenameFileTracked(Sys("mail/dom/other/A.imap"), Sys("outside/a.imap"), false));
  EXPECT_EQ(At("mail"), (Totals{0, 0}));
  EXPECT_FALSE(RenameFileTracked(Sys("mail/none.imap"), Sys("mail/x.imap"), false));
}

// A move that replaces a message must not count it twice.
TEST_F(FolderSizeTest, RenameOverAnExistingTargetReplacesItsTotals) {
  Put("mail/dom/user/old.imap", 100);
  Put("mail/dom/user/work.tmp", 60);
  AddFileToFolderSize(Sys("mail/dom/user/old.imap"), false);
  AddFileToFolderSize(Sys("mail/dom/user/work.tmp"), false);
  EXPECT_EQ(At("mail/dom/user"), (Totals{160, 2}));
  EXPECT_TRUE(RenameFileTracked(Sys("mail/dom/user/work.tmp"), Sys("mail/dom/user/old.imap"), false));
  EXPECT_EQ(At("mail/dom/user"), (Totals{60, 1}));
  EXPECT_EQ(At("mail"), (Totals{60, 1}));
}

TEST_F(FolderSizeTest, RenamingAFolderMovesItsTotals) {
  Put("mail/dom/user/inbox/a.imap", 10);
  Put("mail/dom/user/inbox/b.imap", 15);
  AddFileToFolderSize(Sys("mail/dom/user/inbox/a.imap"), false);
  AddFileToFolderSize(Sys("mail/dom/user/inbox/b.imap"), false);
  EXPECT_TRUE(RenameFileTracked(Sys("mail/dom/user/inbox"), Sys("mail/dom/other/archive"), false));
  EXPECT_EQ(At("mail/dom/other/archive"), (Totals{25, 2}));
  EXPECT_EQ(At("mail/dom/other"), (Totals{25, 2}));
  EXPECT_EQ(At("mail/dom/user"), (Totals{0, 0}));
  EXPECT_EQ(At("mail/dom"), (Totals{25, 2}));
  EXPECT_EQ(At("mail"), (Totals{25, 2}));
}

TEST_F(FolderSizeTest, TransferCopiesTotalsToTheTargetChain) {
  Put("mail/dom/user/inbox/a.imap", 10);
  AddFileToFolderSize(Sys("mail/dom/user/inbox/a.imap"), false);
  EXPECT_TRUE(TransferFolderFilesTracked(Sys("mail/dom/user") + "\\", Sys("mail/dom/copy") + "\\", "", true, false,
                                         false));
  EXPECT_TRUE(fs::exists(dir_.Lx("mail/dom/copy/inbox/a.imap")));
  EXPECT_EQ(At("mail/dom/copy"), (Totals{10, 1}));
  EXPECT_EQ(At("mail/dom/copy/inbox"), (Totals{10, 1}));
  EXPECT_EQ(At("mail/dom/user"), (Totals{10, 1}));
  EXPECT_EQ(At("mail/dom"), (Totals{20, 2}));
  EXPECT_EQ(At("mail"), (Totals{20, 2}));
}

// A move takes the totals away from the source's parents: without that,
// the domain and the root would count the moved messages twice.
TEST_F(FolderSizeTest, TransferMoveSubtractsFromTheSourceChain) {
  Put("mail/dom/user/inbox/a.imap", 10);
  Put("mail/dom/user/b.imap", 5);
  AddFileToFolderSize(Sys("mail/dom/user/inbox/a.imap"), false);
  AddFileToFolderSize(Sys("mail/dom/user/b.imap"), false);
  fs::create_directories(dir_.Lx("mail/other"));
  EXPECT_TRUE(TransferFolderFilesTracked(Sys("mail/dom/user") + "\\", Sys("mail/other/user") + "\\", "", true, true,
                                         false));
  EXPECT_TRUE(fs::exists(dir_.Lx("mail/other/user/inbox/a.imap")));
  EXPECT_FALSE(fs::exists(dir_.Lx("mail/dom/user/b.imap")));
  EXPECT_EQ(At("mail/other/user"), (Totals{15, 2}));
  EXPECT_EQ(At("mail/other"), (Totals{15, 2}));
  EXPECT_EQ(At("mail/dom"), (Totals{0, 0}));
  EXPECT_EQ(At("mail"), (Totals{15, 2}));
}

// Updates of a shared chain from several threads all land.
TEST_F(FolderSizeTest, ConcurrentUpdatesAllLand) {
  const std::vector<std::string> folders = {"mail/dom/user/inbox", "mail/dom/user", "mail/dom/other", "mail/dom"};
  for (size_t t = 0; t < folders.size(); ++t) Put(folders[t] + "/m" + std::to_string(t) + ".imap", 3);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < folders.size(); ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) AddFileToFolderSize(Sys(folders[t] + "/m" + std::to_string(t) + ".imap"), false);
    });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(At("mail"), (Totals{120, 40}));
  EXPECT_EQ(At("mail/dom"), (Totals{120, 40}));
  EXPECT_EQ(At("mail/dom/user"), (Totals{60, 20}));
}

// Many threads changing one folder at once, up and down: the changes
// written together by whichever thread holds the turn all land, and each
// caller's change is written by the time every caller has returned.
TEST_F(FolderSizeTest, ChangesWrittenTogetherAllLand) {
  const std::string folder = Sys("mail/dom/user/inbox");
  constexpr int kThreads = 8, kUp = 300, kDown = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kUp + kDown; ++i) {
        if (i % 4 == 3) AddToFolderSizeFile(folder, -7, -1);
        else AddToFolderSizeFile(folder, 7, 1);
      }
    });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(At("mail/dom/user/inbox"), (Totals{7 * kThreads * (kUp - kDown), kThreads * (kUp - kDown)}));
}

// Processes sharing a mail root take turns on a size.dat: none of their
// read-add-write updates is lost.
TEST_F(FolderSizeTest, ConcurrentUpdatesFromSeveralProcessesAllLand) {
  constexpr int kProcesses = 4, kEach = 150;
  const std::string folder = Sys("mail/dom/user/inbox");
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0; i < kEach; ++i) AddToFolderSizeFile(folder, 3, 1);
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(At("mail/dom/user/inbox"), (Totals{3 * kProcesses * kEach, kProcesses * kEach}));
}

// A folder whose lock another holder keeps makes only its own update wait:
// an update of another folder by another thread goes through meanwhile.
TEST_F(FolderSizeTest, AnUpdateDoesNotWaitForAnotherFoldersHolder) {
  const int held = ::open(dir_.Lx("mail/dom/other").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const Totals otherBefore = At("mail/dom/other"), userBefore = At("mail/dom/user");
  std::thread waiting([&] { AddToFolderSizeFile(Sys("mail/dom/other"), 7, 1); });
  // Time for the first update to reach its wait for the held lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::promise<void> done;
  std::thread other([&] {
    AddToFolderSizeFile(Sys("mail/dom/user"), 5, 1);
    done.set_value();
  });
  // Done within milliseconds; only an update that waits for the held lock
  // reaches the bound.
  const bool passed = done.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(passed) << "the update of another folder waited for the held one";
  ::flock(held, LOCK_UN);
  ::close(held);
  waiting.join();
  other.join();
  EXPECT_EQ(At("mail/dom/user"), (Totals{userBefore.size + 5, userBefore.count + 1}));
  EXPECT_EQ(At("mail/dom/other"), (Totals{otherBefore.size + 7, otherBefore.count + 1})) << "the held one waited";
}

// A link or a second name in place of a size.dat is neither read nor
// written through by an update: the link is replaced by a file of the
// update's own totals, the other name keeps its content.
TEST_F(FolderSizeTest, UpdatesNeverGoThroughALinkOrASecondName) {
  dir_.Put("outside/target.txt", "900\r\n9\r\n");
  fs::create_symlink(dir_.Lx("outside/target.txt"), dir_.Lx("mail/dom/other/size.dat"));
  ASSERT_TRUE(AddToFolderSizeFile(Sys("mail/dom/other"), 5, 1));
  EXPECT_FALSE(fs::is_symlink(dir_.Lx("mail/dom/other/size.dat")));
  EXPECT_EQ(At("mail/dom/other"), (Totals{5, 1}));
  EXPECT_EQ(testsupport::ReadWholeFile(dir_.Lx("outside/target.txt")), "900\r\n9\r\n");

  dir_.Put("outside/second.txt", "100\r\n2\r\n");
  fs::create_hard_link(dir_.Lx("outside/second.txt"), dir_.Lx("mail/dom/user/size.dat"));
  ASSERT_TRUE(AddToFolderSizeFile(Sys("mail/dom/user"), 5, 1));
  EXPECT_EQ(At("mail/dom/user"), (Totals{105, 3}));
  EXPECT_EQ(testsupport::ReadWholeFile(dir_.Lx("outside/second.txt")), "100\r\n2\r\n");
}

TEST_F(FolderSizeTest, FileSizeOrMissing) {
  Put("mail/dom/a.imap", 12);
  int64_t size = -1, count = -1;
  GetFileSizeOrMissing(Sys("mail/dom/a.imap"), size, count);
  EXPECT_EQ(size, 12);
  EXPECT_EQ(count, 0);
  GetFileSizeOrMissing(Sys("mail/dom/b.imap"), size, count);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(count, 1);
}

// ---- Scans

// A tree with message and other files at several depths, a link to a file
// and a link to a folder (neither followed nor counted).
class FolderScanTest : public FolderSizeTest {
protected:
  void SetUp() override {
    FolderSizeTest::SetUp();
    std::mt19937 rng(7);
    const char* exts[] = {".imap", ".tmp", ".eml", ".IMAP", ""};
    std::vector<std::string> folders = {"mail/t", "mail/t/a", "mail/t/a/b", "mail/t/a/b/c", "mail/t/d", "mail/t/e"};
    fs::create_directories(dir_.Lx("mail/t/empty"));
    int n = 0;
    for (const std::string& f : folders) {
      fs::create_directories(dir_.Lx(f));
      for (int i = 0; i < 6; ++i) Put(f + "/m" + std::to_string(n++) + exts[rng() % 5], rng() % 5000);
    }
    Put("outside/big.imap", 100000);
    fs::create_symlink(dir_.Lx("outside/big.imap"), dir_.Lx("mail/t/a/link.imap"));
    fs::create_directory_symlink(dir_.Lx("outside"), dir_.Lx("mail/t/d/linked"));
  }

  // Totals by os.walk: all files or message files, the whole tree or the
  // top folder, links left out.
  Totals Walk(bool allFiles, bool recursive) {
    const char* script = R"(
import os, sys
top, all_files, recursive = sys.argv[1], sys.argv[2] == "1", sys.argv[3] == "1"
size = count = 0
for root, dirs, files in os.walk(top):
    for f in files:
        p = os.path.join(root, f)
        if os.path.islink(p):
            continue
        if all_files or os.path.splitext(f)[1] in (".imap", ".tmp"):
            size += os.path.getsize(p)
            count += 1
    if not recursive:
        break
print(size, count)
)";
    dir_.Put("walk.py", script);
    std::string out;
    EXPECT_EQ(testsupport::RunProgram({"/usr/bin/python3", dir_.Lx("walk.py"), dir_.Lx("mail/t"), allFiles ? "1" : "0",
                                       recursive ? "1" : "0"},
                                      out),
              0)
        << out;
    std::istringstream in(out);
    Totals t;
    in >> t.size >> t.count;
    return t;
  }

  Totals Scan(bool allFiles, bool recursive, bool useCache, bool refresh = false) {
    Totals t;
    ScanFolderSize(Sys("mail/t") + "\\", t.size, t.count, allFiles, recursive, useCache, refresh);
    return t;
  }
};

TEST_F(FolderScanTest, UncachedScansAgreeWithOsWalk) {
  for (bool all : {false, true})
    for (bool recursive : {false, true})
      EXPECT_EQ(Scan(all, recursive, false), Walk(all, recursive)) << all << recursive;
  EXPECT_EQ(At("mail/t"), kNoFile) << "an uncached scan writes nothing";
  // Totals are added to what the caller passes.
  Totals t{1, 1};
  ScanFolderSize(Sys("mail/t"), t.size, t.count, false, true, false, false);
  Totals walk = Walk(false, true);
  EXPECT_EQ(t, (Totals{walk.size + 1, walk.count + 1}));
}

// Folders whose names hold "\\" are scanned as themselves: their files count
// and no size.dat is written in them or in the folder their name would
// spell as a path ("mail/t/.." and "mail/victim").
TEST_F(FolderScanTest, ListedNamesWithBackslashesStayInsideTheTree) {
  fs::create_directories(dir_.Lx("mail/victim"));
  for (const char* rel : {"mail/t/..\\victim/x.imap", "mail/t/a/..\\..\\victim/y.imap",
                          "mail/t/\\..\\victim/z.imap", "mail/t/e\\..\\..\\victim/w.imap"})
    Put(rel, 1000);
  for (bool all : {false, true})
    EXPECT_EQ(Scan(all, true, true, true), Walk(all, true)) << all;
  EXPECT_EQ(At("mail/victim"), kNoFile);
  EXPECT_EQ(At("mail"), kNoFile);
  EXPECT_EQ(At("mail/t/..\\victim"), kNoFile);
  EXPECT_TRUE(At("mail/t").present) << "the tree's own folders keep their size.dat";
}

TEST_F(FolderScanTest, TimeLimitedCacheAnswersUntilItExpires) {
  ServerSettings().Set(kValidity, 60);
  const Totals walk = Walk(false, true);
  EXPECT_EQ(Scan(false, true, true), walk);
  EXPECT_EQ(At("mail/t"), walk);
  EXPECT_EQ(At("mail/t/a/b/c").present, true) << "every level is written";

  // A fresh size.dat answers without a scan. Each planted size.dat is dated
  // by the fake clock, so the verdict does not depend on how long the walks
  // took on this machine.
  platform::FakeClock clock(1700000000LL * 1000000);
  platform::ScopedClock scoped(clock);
  auto plant = [&] {
    dir_.Put("mail/t/size.dat", "1\r\n2\r\n");
    fs::last_write_time(dir_.Lx("mail/t/size.dat"),
                        fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(
                            std::chrono::seconds(clock.WallMicros() / 1000000))));
  };
  plant();
  EXPECT_EQ(Scan(false, true, true), (Totals{1, 2}));
  // Refresh scans and rewrites.
  EXPECT_EQ(Scan(false, true, true, true), walk);
  EXPECT_EQ(At("mail/t"), walk);
  // Older than the validity: scanned again and rewritten.
  plant();
  clock.Advance(61 * 1000000LL);
  EXPECT_EQ(Scan(false, true, true), walk);
  EXPECT_EQ(At("mail/t"), walk);
  // A validity of 0 means 1800 seconds.
  ServerSettings().Set(kValidity, 0);
  plant();
  clock.Advance(1700 * 1000000LL);
  EXPECT_EQ(Scan(false, true, true), (Totals{1, 2}));
  clock.Advance(200 * 1000000LL);
  EXPECT_EQ(Scan(false, true, true), walk);
}

TEST_F(FolderScanTest, TrustedCacheNeverScansUnlessRefreshed) {
  SetMode(2);
  platform::FakeClock clock(1700000000LL * 1000000);
  platform::ScopedClock scoped(clock);
  // size.dat missing: the cache answers 0 and 0.
  EXPECT_EQ(Scan(false, true, true), (Totals{0, 0}));
  EXPECT_EQ(clock.Slept(), 0);
  dir_.Put("mail/t/size.dat", "9\r\n3\r\n");
  EXPECT_EQ(Scan(false, true, true), (Totals{9, 3})) << "however old";
  // Refresh scans, pausing 5 ms after each of the six subfolders.
  const Totals walk = Walk(false, true);
  EXPECT_EQ(Scan(false, true, true, true), walk);
  EXPECT_EQ(clock.Slept(), 6 * 5000);
  EXPECT_EQ(At("mail/t"), walk);
  EXPECT_EQ(At("mail/t/empty"), kNoFile) << "a folder without messages keeps no size.dat";
}

TEST_F(FolderScanTest, CacheOffReadsAndWritesNothing) {
  SetMode(1);
  dir_.Put("mail/t/size.dat", "1\r\n2\r\n");
  EXPECT_EQ(Scan(false, true, true), Walk(false, true));
  EXPECT_EQ(At("mail/t"), (Totals{1, 2}));
  EXPECT_EQ(At("mail/t/a"), kNoFile);
}

TEST_F(FolderScanTest, MissingFolderGivesZero) {
  Totals t;
  ScanFolderSize(Sys("mail/none"), t.size, t.count, true, true, true, false);
  EXPECT_EQ(t, (Totals{0, 0}));
  EXPECT_FALSE(fs::exists(dir_.Lx("mail/none")));
}

}  // namespace
