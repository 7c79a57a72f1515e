// The judge of a file named below its folder: which names FileBelow takes
// (a table of names against one folder), and what ReadFileBelow refuses
// on the disk (a link on the way or at the end, a device, a pipe, a folder,
// a file over the cap), with the bytes it read counted; and where an
// account holder's text may place a file (HolderMayWriteInto).
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "core/FileBelow.h"
#include "platform/FileSystem.h"
#include "platform/FolderHandle.h"
#include "support/TestSupport.h"

namespace file_below_test {

namespace fs = std::filesystem;

TEST(FileBelowTest, NamesTakenAgainstTheirFolder) {
  const std::string folder = "\\srv\\config\\a.test\\autoresp\\";
  struct Case {
    const char* name;
    const char* below;  // nullptr: refused
  } cases[] = {
      {"away.txt", "away.txt"},
      {"sub\\in.txt", "sub/in.txt"},
      {"sub/../sub/./in.txt", "sub/in.txt"},
      {"..\\secret.txt", nullptr},  // climbs out
      {"sub\\..\\..\\x.txt", nullptr},
      {"..\\autoresp\\away.txt", "away.txt"},  // out and back in: the same file
      {"\\srv\\config\\a.test\\autoresp\\away.txt", "away.txt"},
      {"/srv/CONFIG/a.test/AutoResp/away.txt", "away.txt"},  // ASCII case folded, as stored names compare
      {"\\srv\\config\\a.test\\autoresp\\..\\x.txt", nullptr},
      {"\\srv\\config\\a.test\\autoresp", nullptr},  // the folder itself
      {"\\srv\\config\\a.test\\autorespond\\x.txt", nullptr},  // a longer name is no prefix
      {"/dev/zero", nullptr},
      {"C:\\away.txt", nullptr},  // a drive prefix has no meaning here
      {"", nullptr},
      {"..", nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::optional<TFileBelow> f = FileBelow(folder, k.name);
    ASSERT_EQ(f.has_value(), k.below != nullptr);
    if (!f) continue;
    EXPECT_EQ(f->Root(), "/srv/config/a.test/autoresp");
    EXPECT_EQ(f->Below(), k.below);
  }
  EXPECT_FALSE(FileBelow("relative\\folder\\", "x.txt"));
  EXPECT_FALSE(FileBelow(folder, std::string("a\0b", 3)));
}

TEST(FileBelowTest, TheReadRefusesWhatIsNoPlainFileBelowItsFolder) {
  testsupport::TempDir dir{"tolvane-file-below"};
  dir.Put("box/text.txt", "text\r\n");
  dir.Put("box/sub/in.txt", "in\r\n");
  dir.Put("outside/secret.txt", "secret\r\n");
  dir.Put("box/big.txt", std::string(101, 'x'));
  fs::create_symlink(dir.Lx("outside/secret.txt"), dir.Lx("box/link.txt"));
  fs::create_symlink(dir.Lx("outside"), dir.Lx("box/linkdir"));
  fs::create_symlink("/dev/zero", dir.Lx("box/zero.txt"));
  ASSERT_EQ(::mkfifo(dir.Lx("box/fifo.txt").c_str(), 0600), 0);
  // Another account's file given a second name inside the folder.
  fs::create_hard_link(dir.Lx("outside/secret.txt"), dir.Lx("box/hard.txt"));
  struct Case {
    const char* name;
    int error;
    const char* content;
  } cases[] = {
      {"text.txt", 0, "text\r\n"},
      {"TEXT.TXT", 0, "text\r\n"},  // a single match in any case
      {"sub\\in.txt", 0, "in\r\n"},
      {"link.txt", ELOOP, ""},
      {"linkdir\\secret.txt", ELOOP, ""},
      {"zero.txt", ELOOP, ""},
      {"fifo.txt", EINVAL, ""},
      {"hard.txt", EMLINK, ""},
      {"sub", EINVAL, ""},
      {"big.txt", EFBIG, ""},
      {"missing.txt", ENOENT, ""},
      {"text.txt\\x", ENOTDIR, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::optional<TFileBelow> f = FileBelow(dir.Sys("box"), k.name);
    ASSERT_TRUE(f);
    const uint64_t before = FileBelowBytesRead();
    std::string content = "stale";
    EXPECT_EQ(ReadFileBelow(*f, content, 100), k.error);
    EXPECT_EQ(content, k.content);
    // A refused file is not read at all.
    EXPECT_EQ(FileBelowBytesRead() - before, std::string(k.content).size());
  }
  // At the cap exactly, the file is read whole.
  const std::optional<TFileBelow> big = FileBelow(dir.Sys("box"), "big.txt");
  std::string content;
  EXPECT_EQ(ReadFileBelow(*big, content, 101), 0);
  EXPECT_EQ(content.size(), 101u);
}

// A folder is listed only to find a name in another case: a name that is
// there as written (responder.dat among a mailbox's many messages) costs no
// listing, so a sender who fills the folder does not make each read longer.
namespace listings {
int g_count = 0;
DIR* (*g_real)(int) = nullptr;
DIR* CountingFdopendir(int fd) {
  ++g_count;
  return g_real(fd);
}
}  // namespace listings

TEST(FileBelowTest, AFolderIsListedOnlyForANameInAnotherCase) {
  testsupport::TempDir dir{"tolvane-file-below-listed"};
  dir.Put("box/sub/in.txt", "in\r\n");
  for (int i = 0; i < 50; ++i) dir.Put("box/m" + std::to_string(i) + ".imap", "m\r\n");
  struct Case {
    const char* name;
    int error;
    int listings;
  } cases[] = {
      {"sub\\in.txt", 0, 0},
      {"SUB\\in.txt", 0, 1},
      {"sub\\IN.TXT", 0, 1},
      {"missing.txt", ENOENT, 1},
  };
  listings::g_real = platform::FileSyscallTable().fdopendir;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::optional<TFileBelow> f = FileBelow(dir.Sys("box"), k.name);
    ASSERT_TRUE(f);
    listings::g_count = 0;
    platform::FileSyscallTable().fdopendir = listings::CountingFdopendir;
    std::string content;
    const int error = ReadFileBelow(*f, content, 100);
    platform::FileSyscallTable().fdopendir = listings::g_real;
    EXPECT_EQ(error, k.error);
    EXPECT_EQ(listings::g_count, k.listings);
  }
}

// What a second process puts in place of the judged file between the
// walk's look at it and the open: a link to a file outside, a link to a
// device, a pipe that no writer opens, a second name of a file outside. The
// open takes none of them, and nothing of them is read (a pipe never holds
// the read up).
namespace swap {
std::string g_folder;  // the box, as Linux names it
std::function<void()> g_swap;
int (*g_realOpenat)(int, const char*, int, unsigned) = nullptr;
int SwappingOpenat(int dirFd, const char* name, int flags, unsigned mode) {
  if (g_swap && std::string(name) == "text.txt") {
    std::function<void()> once;
    once.swap(g_swap);
    once();
  }
  return g_realOpenat(dirFd, name, flags, mode);
}
}  // namespace swap

TEST(FileBelowTest, AnEntrySwappedInBeforeTheOpenIsNotRead) {
  testsupport::TempDir dir{"tolvane-file-below-swap"};
  dir.Put("outside/secret.txt", "secret\r\n");
  const std::string text = dir.Lx("box/text.txt");
  struct Case {
    const char* what;
    std::function<void()> swap;
    int error;
  } cases[] = {
      {"a link to a file outside", [&] { fs::create_symlink(dir.Lx("outside/secret.txt"), text); }, ELOOP},
      {"a link to a device", [&] { fs::create_symlink("/dev/zero", text); }, ELOOP},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(text.c_str(), 0600), 0); }, EINVAL},
      {"a second name of a file outside", [&] { fs::create_hard_link(dir.Lx("outside/secret.txt"), text); }, EMLINK},
  };
  swap::g_realOpenat = platform::FolderSyscallTable().openat;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    fs::remove(text);
    dir.Put("box/text.txt", "text\r\n");
    const std::optional<TFileBelow> f = FileBelow(dir.Sys("box"), "text.txt");
    ASSERT_TRUE(f);
    swap::g_swap = [&] {
      fs::remove(text);
      k.swap();
    };
    platform::FolderSyscallTable().openat = swap::SwappingOpenat;
    const uint64_t before = FileBelowBytesRead();
    std::string content = "stale";
    const int error = ReadFileBelow(*f, content, 100);
    platform::ResetFolderSyscalls();
    EXPECT_FALSE(swap::g_swap) << "the open was not reached";
    EXPECT_EQ(error, k.error);
    EXPECT_EQ(content, "");
    EXPECT_EQ(FileBelowBytesRead(), before);
  }
}


// Where a holder's text may place a file: the folder the write reaches,
// "..", links and case resolved on the disk, against the own folder, the
// mail root and the server's folders.
TEST(FileBelowTest, AHolderWritesOnlyIntoItsOwnOrAnOutsideFolder) {
  testsupport::TempDir dir{"tolvane-holder-folder"};
  for (const char* f : {"mail/d/joe/sub", "mail/d/ann", "config/d", "queue", "archive"})
    fs::create_directories(dir.Lx(f));
  fs::create_symlink(dir.Lx("mail/d/ann"), dir.Lx("mail/d/joe/annlink"));
  fs::create_symlink(dir.Lx("archive"), dir.Lx("mail/d/joe/kept"));
  const std::string own = dir.Sys("mail\\d\\joe\\");
  const std::vector<std::string> server = {dir.Sys("config\\"), dir.Sys("queue\\"), ""};
  struct Case {
    std::string folder;
    bool may;
  } cases[] = {
      {own, true},
      {own + "sub\\", true},
      {own + "new\\deeper\\", true},  // made by the copy
      {own + "annlink\\..\\joe\\", true},  // through the link to ann's and back: joe's own
      {own + "kept\\", true},                 // a link out to the archive: the archive
      {dir.Sys("MAIL\\D\\JOE\\sub\\"), true},
      {dir.Sys("mail\\d\\ann\\"), false},
      {own + "..\\ann\\", false},
      {own + "annlink\\", false},
      {own + "annlink\\new\\", false},
      {own + "new\\..\\..\\ann\\", false},
      {dir.Sys("mail\\"), false},
      {dir.Sys("mail\\d\\other\\"), false},
      {dir.Sys("config\\"), false},
      {dir.Sys("config\\d\\new\\"), false},
      {dir.Sys("queue\\"), false},
      {own + "..\\..\\..\\queue\\", false},
      {dir.Sys("archive\\"), true},
      {dir.Sys("archive\\y\\"), true},
      {"mail\\d\\joe\\", false},  // relative
      {"C:\\archive\\", false},
      {std::string("\\a\0b\\", 6), false},
      {"", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.folder);
    EXPECT_EQ(HolderMayWriteInto(k.folder, own, dir.Sys("mail\\"), server), k.may);
    // The folder a copy may be written into is made by the same judgement,
    // with the name as given.
    const std::optional<TCopyFolder> copy = HolderCopyFolder(k.folder, own, dir.Sys("mail\\"), server);
    EXPECT_EQ(copy.has_value(), k.may);
    if (copy) {
      EXPECT_EQ(copy->Name(), k.folder);
    }
  }
  // Without an own folder nothing of the mail root is the holder's.
  EXPECT_FALSE(HolderMayWriteInto(own, "", dir.Sys("mail\\"), server));
  EXPECT_TRUE(HolderMayWriteInto(dir.Sys("archive\\"), "", dir.Sys("mail\\"), server));
}

}  // namespace file_below_test
