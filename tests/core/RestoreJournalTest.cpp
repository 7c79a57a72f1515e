// The restore journal below the restore: a plan applied whole keeps modes
// and owners and leaves nothing behind; stopped or failing at any step it
// is undone to the old files exactly; a damaged journal is refused without
// touching a live file. (A kill and the recovery at the next start are
// tested through the exports, in tests/api/BackupExportsTest.cpp.)
#include "core/RestoreJournal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/OwnStateFolder.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// A live tree (live/) and a staging folder (staging/) with a copy for each
// target: an existing file replaced (mode 0640), a new file beside it, an
// existing file in an existing folder, and a new file in a new folder.
class RestoreJournalTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    dir_.Put("live/a.cfg", "old a");
    ASSERT_EQ(chmod(dir_.Lx("live/a.cfg").c_str(), 0640), 0);
    dir_.Put("live/e/e.cfg", "old e");
    dir_.Put("live/keep.cfg", "untouched");
    old_ = Tree();
    for (const char* name : {"a", "b", "e", "n"})
      dir_.Put(std::string("staging/files/") + name, std::string("new ") + name);
    plan_.roots = {dir_.Lx("live")};
    plan_.newFolders = {{0, {"n"}}};
    plan_.targets = {Target({}, "a.cfg", "a", true), Target({}, "b.cfg", "b", false), Target({"e"}, "e.cfg", "e", true),
                     Target({"n"}, "n.cfg", "n", false)};
    plan_.targets[0].mode = 0640;
  }
  void TearDown() override {
    SetRestoreHookForTest(nullptr);
    platform::ResetFolderSyscalls();
  }

  TRestoreTarget Target(std::vector<std::string> folder, const std::string& name, const std::string& staged,
                        bool hadOld) const {
    TRestoreTarget t;
    t.folder = {0, std::move(folder)};
    t.name = name;
    t.staged = dir_.Lx("staging/files/" + staged);
    t.hadOld = hadOld;
    return t;
  }
  // Every entry below live/: files with their bytes and mode, folders with
  // their mode.
  std::map<std::string, std::string> Tree() const {
    std::map<std::string, std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(dir_.Lx("live"))) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      const std::string mode = " " + std::to_string(st.st_mode & 0777);
      tree[fs::relative(e.path(), dir_.Lx("live")).string()] =
          (e.is_regular_file() ? testsupport::ReadWholeFile(e.path().string()) : "<folder>") + mode;
    }
    return tree;
  }
  // The staging folder as the library's own (mode 0700, this account's).
  platform::OwnStateFolder Staging() const {
    EXPECT_EQ(chmod(dir_.Lx("staging").c_str(), 0700), 0);
    platform::OwnStateFolder staging = platform::OwnStateFolder::None();
    EXPECT_EQ(platform::OwnStateFolder::Open(platform::LinuxPath(dir_.Lx("staging")), staging), 0);
    return staging;
  }
  bool Apply(std::string& why) {
    return ApplyRestorePlan(Staging(), dir_.Lx("staging"), "0123456789abcdef", plan_, why);
  }
  TJournalEnd Recover(std::string& why) const {
    return RecoverRestoreJournal(Staging(), "0123456789abcdef", TJournalBounds{{dir_.Lx("live")}, false, ""}, why);
  }

  testsupport::TempDir dir_{"tolvane-journal"};
  TRestorePlan plan_;
  std::map<std::string, std::string> old_;
};

TEST_F(RestoreJournalTest, APlanAppliedWhole) {
  std::string why;
  ASSERT_TRUE(Apply(why)) << why;
  // Modes in decimal: 416 is 0640 (kept), 384 is 0600 (new), 448 is 0700.
  EXPECT_EQ(Tree(), (std::map<std::string, std::string>{{"a.cfg", "new a 416"},
                                                        {"b.cfg", "new b 384"},
                                                        {"e", old_.at("e")},
                                                        {"e/e.cfg", "new e 384"},
                                                        {"keep.cfg", old_.at("keep.cfg")},
                                                        {"n", "<folder> 448"},
                                                        {"n/n.cfg", "new n 384"}}));
  EXPECT_FALSE(fs::exists(dir_.Lx("staging/journal")));
}

// Staged copies on another file system than their targets (a rename across
// folders fails with EXDEV) and a file system without hard links (the old
// files are kept aside as copies): the files are copied a piece at a time
// and the plan lands whole just the same, undone just the same when
// stopped.
TEST_F(RestoreJournalTest, CopiesInPlaceOfRenamesAndLinksLandTheSame) {
  static platform::FolderSyscalls real;
  platform::ResetFolderSyscalls();
  real = platform::FolderSyscallTable();
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped after two moves" : "applied");
    fs::remove_all(dir_.Lx("live"));
    fs::remove_all(dir_.Lx("staging"));
    SetUp();
    platform::FolderSyscallTable().renameat = [](int fromFd, const char* from, int toFd, const char* to, bool keep) {
      if (fromFd != toFd) {
        errno = EXDEV;
        return -1;
      }
      return real.renameat(fromFd, from, toFd, to, keep);
    };
    platform::FolderSyscallTable().linkat = [](int, const char*, int, const char*) {
      errno = EPERM;
      return -1;
    };
    SetRestoreHookForTest([stop](TRestorePoint point, int moves, const std::string&) {
      return !(stop && point == TRestorePoint::Moved && moves == 2);
    });
    std::string why;
    EXPECT_EQ(Apply(why), !stop) << why;
    platform::ResetFolderSyscalls();
    SetRestoreHookForTest(nullptr);
    if (stop) {
      EXPECT_EQ(Tree(), old_);
    } else {
      EXPECT_EQ(Tree(), (std::map<std::string, std::string>{{"a.cfg", "new a 416"},
                                                            {"b.cfg", "new b 384"},
                                                            {"e", old_.at("e")},
                                                            {"e/e.cfg", "new e 384"},
                                                            {"keep.cfg", old_.at("keep.cfg")},
                                                            {"n", "<folder> 448"},
                                                            {"n/n.cfg", "new n 384"}}));
    }
    EXPECT_FALSE(fs::exists(dir_.Lx("staging/journal")));
  }
}

// Stopped before the first move, after each, or failing at a step on the
// way: the old tree exactly, no temporary or aside name left, the new folder
// gone.
TEST_F(RestoreJournalTest, StoppedOrFailingAnywhereLeavesTheOldFiles) {
  static platform::FolderSyscalls real;
  static int failingRename, renames;
  platform::ResetFolderSyscalls();
  real = platform::FolderSyscallTable();
  // Renames in order: the journal, the four temporaries placed, the four moves.
  const struct {
    const char* what;
    int stopAfterMoves;  // -1: no stop
    int failingRename;   // 0: none
    bool failMkdir;
  } cases[] = {
      {"stopped before the first move", 0, 0, false},
      {"stopped after one move", 1, 0, false},
      {"stopped after two moves", 2, 0, false},
      {"stopped after three moves", 3, 0, false},
      {"stopped after the last move", 4, 0, false},
      {"the journal cannot be put in place", -1, 1, false},
      {"placing the second temporary fails", -1, 3, false},
      {"the third move fails", -1, 8, false},
      {"the new folder cannot be made", -1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    failingRename = c.failingRename;
    renames = 0;
    SetRestoreHookForTest([&](TRestorePoint point, int moves, const std::string&) {
      return !(point == TRestorePoint::Moved && moves == c.stopAfterMoves);
    });
    platform::FolderSyscallTable().renameat = [](int fromFd, const char* from, int toFd, const char* to, bool keep) {
      if (++renames == failingRename) {
        errno = EIO;
        return -1;
      }
      return real.renameat(fromFd, from, toFd, to, keep);
    };
    if (c.failMkdir)
      platform::FolderSyscallTable().mkdirat = [](int, const char*, unsigned) {
        errno = EROFS;
        return -1;
      };
    std::string why;
    EXPECT_FALSE(Apply(why));
    EXPECT_FALSE(why.empty());
    platform::ResetFolderSyscalls();
    SetRestoreHookForTest(nullptr);
    EXPECT_EQ(Tree(), old_);
    EXPECT_FALSE(fs::exists(dir_.Lx("staging/journal")));
  }
}

// More folders than stay open at once: each is walked again as needed, the
// descriptors stay bounded, and an undo still reaches every one.
TEST_F(RestoreJournalTest, ManyFoldersKeepFewDescriptorsOpen) {
  constexpr int kFolders = int(TRestoreFolderCache::kMaxOpenFolders) * 3;
  plan_.targets.clear();
  plan_.newFolders.clear();
  for (int i = 0; i < kFolders; ++i) {
    const std::string name = "m" + std::to_string(i);
    dir_.Put("staging/files/" + name, name);
    plan_.newFolders.push_back({0, {name}});
    plan_.targets.push_back(Target({name}, "f.cfg", name, false));
  }
  auto openDescriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
  };
  const auto before = openDescriptors();
  long most = 0;
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stopped after the last move" : "applied");
    SetRestoreHookForTest([&](TRestorePoint point, int moves, const std::string&) {
      most = std::max<long>(most, openDescriptors() - before);
      return !(stop && point == TRestorePoint::Moved && moves == kFolders);
    });
    std::string why;
    EXPECT_EQ(Apply(why), !stop) << why;
    EXPECT_EQ(Tree().size(), stop ? old_.size() : old_.size() + 2 * kFolders);
    if (stop)
      for (int i = 0; i < kFolders; ++i) dir_.Put("staging/files/m" + std::to_string(i), "m" + std::to_string(i));
  }
  EXPECT_LE(most, long(TRestoreFolderCache::kMaxOpenFolders) * 2 + 8);
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(testsupport::ReadWholeFile(dir_.Lx("live/m7/f.cfg")), "m7");
}

// A journal that is damaged, or names a folder or a file outside the live
// folders it may act on, is refused and changes nothing; one within them is
// ended.
TEST_F(RestoreJournalTest, JournalsNotWrittenForTheseFoldersAreRefusedAndChangeNothing) {
  const std::string root = "root\t" + dir_.Lx("live") + "\n";
  const std::string header = "tolvane-restore-journal 1\n";
  dir_.Put("other/precious.txt", "precious");
  const struct {
    const char* what;
    std::string journal;
  } cases[] = {
      {"no header", root},
      {"another version", "tolvane-restore-journal 2\n" + root},
      {"an unknown record", header + root + "move\t0\t\ta.cfg\t1\n"},
      {"a root index out of range", header + root + "file\t1\t\ta.cfg\t1\n"},
      {"a relative root", header + "root\tlive\n"},
      {"a climbing folder", header + root + "folder\t0\t..\n"},
      {"a cut escape", header + root + "file\t0\t\ta.cfg%4\t1\n"},
      {"a bad flag", header + root + "file\t0\t\ta.cfg\t2\n"},
      {"a field missing", header + root + "file\t0\ta.cfg\t1\n"},
      {"binary garbage", std::string("\x00\xff\x10garbage", 10)},
      {"another folder as root", header + "root\t" + dir_.Lx("other") + "\nfile\t0\t\tprecious.txt\t0\n"},
      {"the folder above as root", header + "root\t" + dir_.path() + "\nfile\t0\tother\tprecious.txt\t0\n"},
      {"a root climbing out", header + "root\t" + dir_.Lx("live") + "/../other\nfile\t0\t\tprecious.txt\t0\n"},
      {"a second root elsewhere",
       header + root + "root\t" + dir_.Lx("other") + "\nfile\t0\t\ta.cfg\t1\nfile\t1\t\tprecious.txt\t0\n"},
      {"a name with a slash", header + root + "file\t0\t\t..%2Fother%2Fprecious.txt\t0\n"},
      {"a name that climbs", header + root + "file\t0\t\t..\t0\n"},
  };
  // An aside that an undo would put back, were the journal read.
  dir_.Put("live/.restore-0123456789abcdef.0.old", "aside");
  const std::map<std::string, std::string> before = Tree();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir_.Put("staging/journal", c.journal);
    std::string why;
    EXPECT_EQ(Recover(why), TJournalEnd::Refused);
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(Tree(), before);
    EXPECT_EQ(testsupport::ReadWholeFile(dir_.Lx("other/precious.txt")), "precious");
    EXPECT_TRUE(fs::exists(dir_.Lx("staging/journal"))) << "left alone";
  }
  fs::remove(dir_.Lx("staging/journal"));
  std::string why;
  EXPECT_EQ(Recover(why), TJournalEnd::None) << "no journal: nothing to do";
  // Within the live folder: undone (the aside comes back as a.cfg).
  dir_.Put("staging/journal", header + root + "file\t0\t\ta.cfg\t1\n");
  EXPECT_EQ(Recover(why), TJournalEnd::Ended) << why;
  EXPECT_EQ(testsupport::ReadWholeFile(dir_.Lx("live/a.cfg")), "aside");
  EXPECT_FALSE(fs::exists(dir_.Lx("staging/journal")));
}

// Only a folder of this account that no one else may enter holds state the
// restore acts on: another mode, or a link in its place, is refused; the
// folders Create makes pass, whatever the umask, under names that differ.
TEST_F(RestoreJournalTest, OnlyTheLibrarysOwnFoldersHoldItsState) {
  platform::FolderHandle parent;
  ASSERT_EQ(parent.OpenRoot(platform::LinuxPath(dir_.path())), 0);
  fs::create_directory(dir_.Lx("elsewhere"));
  fs::create_symlink(dir_.Lx("elsewhere"), dir_.Lx("linked"));
  const struct {
    const char* what;
    const char* name;
    unsigned mode;
    int error;
  } cases[] = {
      {"others may enter", "staging", 0755, EPERM},
      {"group may write", "staging", 0770, EPERM},
      {"owner cannot write", "staging", 0500, EPERM},
      {"private", "staging", 0700, 0},
      {"a link to a private folder", "linked", 0700, ELOOP},
      {"a file", "live/a.cfg", 0600, ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = c.name;
    if (name != "linked") ASSERT_EQ(chmod(dir_.Lx(name).c_str(), c.mode), 0);
    else ASSERT_EQ(chmod(dir_.Lx("elsewhere").c_str(), c.mode), 0);
    platform::OwnStateFolder own = platform::OwnStateFolder::None();
    const int e = name.find('/') == std::string::npos ? platform::OwnStateFolder::Open(parent, name, own)
                                                      : platform::OwnStateFolder::Open(platform::LinuxPath(dir_.Lx(name)), own);
    EXPECT_EQ(e, c.error);
    EXPECT_EQ(own.IsOpen(), c.error == 0);
  }
  const mode_t oldMask = ::umask(0777);
  std::string first, second;
  platform::OwnStateFolder a = platform::OwnStateFolder::None(), b = platform::OwnStateFolder::None();
  EXPECT_EQ(platform::OwnStateFolder::Create(parent, ".restore-", 16, a, first), 0);
  EXPECT_EQ(platform::OwnStateFolder::Create(parent, ".restore-", 16, b, second), 0);
  ::umask(oldMask);
  EXPECT_EQ(first.size(), 16u);
  EXPECT_NE(first, second);
  platform::OwnStateFolder again = platform::OwnStateFolder::None();
  EXPECT_EQ(platform::OwnStateFolder::Open(parent, ".restore-" + first, again), 0);
  EXPECT_EQ(fs::status(dir_.Lx(".restore-" + first)).permissions(), fs::perms::owner_all);
}

}  // namespace
