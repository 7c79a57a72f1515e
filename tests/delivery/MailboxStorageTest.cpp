// Mailbox storage on a real installation: the IMAP-layout file writer
// against a Python reference of the un-stuffing, the folder a message goes
// to for each layout and account type, concurrent stores, the archive tree
// and the change notification.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "delivery/DeliveryTestSupport.h"
#include "delivery/MailboxStorage.h"
#include "platform/FileSystem.h"

namespace {

namespace fs = std::filesystem;
using deliverytest::InstallationTest;
using deliverytest::RunPython;
using testsupport::ReadWholeFile;

// The reference: a "." right after a line feed goes (the first byte of the
// file stays, as no line feed came before it).
constexpr char kUnstuffScript[] = R"PY(import sys
for name in sys.argv[1:]:
    print(open(name, 'rb').read().replace(b'\n.', b'\n').hex())
)PY";

// The files of a folder whose names end in ending.
std::vector<std::string> FilesEndingIn(const std::string& dir, const std::string& ending) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string n = e.path().filename().string();
    if (n.size() >= ending.size() && n.compare(n.size() - ending.size(), ending.size(), ending) == 0)
      names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class MailboxStorage : public InstallationTest {};

// ---- The IMAP-layout file

// Byte for byte as the reference: dots at the 64 KiB borders (the block's
// first byte after a block that ended in a line feed, and a line feed as the
// block's last byte), "..", "." and "..." lines, CR LF and bare LF, and a
// file that starts with a dot.
TEST_F(MailboxStorage, IMAPFileIsTheMessageUnstuffedAsTheReferenceDoesIt) {
  const size_t kBlock = 65536;
  struct Case {
    const char* what;
    std::string content;
  };
  std::string border1(kBlock - 1, 'a');  // "\n" the last byte of block 1, "." the first of block 2
  border1 += "\n..x\r\n.\r\n";
  std::string border2(kBlock - 2, 'b');  // "\n." across the border as "\n" | "."
  border2 += "\n.";
  border2 += std::string(kBlock, 'c') + "\r\n.." + std::string(kBlock - 3, 'd') + "\n.";
  std::string border3(kBlock, 'e');  // block 2 starts with "." after a block not ending in "\n"
  border3 += ".after";
  const Case cases[] = {
      {"lines", "Subject: t\r\n\r\n..two\r\n.\r\n...three\r\nno.dot\r\n.\r\n"},
      {"first byte", ".starts\n.\n"},
      {"bare LF", "a\n.b\n..c\n"},
      {"empty", ""},
      {"border LF|.", border1},
      {"border across", border2},
      {"border no LF", border3},
  };
  int n = 0;
  std::vector<std::string> sources, stored;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string src = "src" + std::to_string(++n) + ".eml";
    dir.Put(src, c.content);
    const std::string target = dir.Sys("mail/box/inbox/m" + std::to_string(n) + ".imap");
    int error = -1;
    ASSERT_TRUE(StoreIMAPMessageFile(target, dir.Sys(src), &error));
    EXPECT_EQ(error, 0);
    sources.push_back(dir.Lx(src));
    stored.push_back(testsupport::Hex(ReadWholeFile(dir.Lx("mail/box/inbox/m" + std::to_string(n) + ".imap"))));
  }
  std::string expected;
  for (const std::string& s : stored) expected += s + "\n";
  EXPECT_EQ(expected, RunPython(kUnstuffScript, sources));
  // Only finished messages in the folder: no temporary file stays.
  EXPECT_EQ(FilesEndingIn(dir.Lx("mail/box/inbox"), ".partial").size(), 0u);
}

// The last-write time of the source goes with the copy; an existing target
// is never written over (EEXIST, its content kept); a missing source or an
// empty name gives false and nothing in the folder.
TEST_F(MailboxStorage, IMAPFileKeepsTheTimeAndNeverReplaces) {
  dir.Put("src.eml", "a\r\n..b\r\n");
  const time_t old = 1000000000;
  struct timespec times[2] = {{old, 0}, {old, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.Lx("src.eml").c_str(), times, 0), 0);
  const std::string target = dir.Sys("mail/box/x.imap");
  ASSERT_TRUE(StoreIMAPMessageFile(target, dir.Sys("src.eml")));
  struct stat st;
  ASSERT_EQ(stat(dir.Lx("mail/box/x.imap").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, old);

  dir.Put("other.eml", "other\r\n");
  int error = 0;
  EXPECT_FALSE(StoreIMAPMessageFile(target, dir.Sys("other.eml"), &error));
  EXPECT_EQ(error, EEXIST);
  EXPECT_EQ(ReadWholeFile(dir.Lx("mail/box/x.imap")), "a\r\n.b\r\n");

  EXPECT_FALSE(StoreIMAPMessageFile(dir.Sys("mail/box/y.imap"), dir.Sys("missing.eml"), &error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_FALSE(StoreIMAPMessageFile("", dir.Sys("src.eml")));
  EXPECT_FALSE(StoreIMAPMessageFile(dir.Sys("mail/box/"), dir.Sys("src.eml")));
  EXPECT_EQ(FilesEndingIn(dir.Lx("mail/box"), ".imap"), std::vector<std::string>{"x.imap"});
  EXPECT_EQ(FilesEndingIn(dir.Lx("mail/box"), ".partial").size(), 0u);
}

// A folder listed while a large message is being written into it shows no
// message yet: the write goes to a ".partial" file first.
TEST_F(MailboxStorage, FolderListedDuringTheWriteShowsNoPartialMessage) {
  std::string big;
  for (int i = 0; i < 4000; ++i) big += "line " + std::to_string(i) + " of a long message\r\n..dot\r\n";
  dir.Put("big.eml", big);
  fs::create_directories(dir.Lx("mail/box/inbox"));
  static std::string listDir;
  static std::vector<std::string> seen;
  static int writes = 0;
  listDir = dir.Lx("mail/box/inbox");
  seen.clear();
  writes = 0;
  auto& table = platform::FileSyscallTable();
  static long (*realWrite)(int, const void*, size_t);
  realWrite = table.write;
  table.write = [](int fd, const void* data, size_t size) -> long {
    if (++writes == 2) {  // in the middle: one block is out, more follow
      for (const auto& e : fs::directory_iterator(listDir)) seen.push_back(e.path().filename().string());
    }
    return realWrite(fd, data, size);
  };
  const bool stored = StoreIMAPMessageFile(dir.Sys("mail/box/inbox/big.imap"), dir.Sys("big.eml"));
  platform::ResetFileSyscalls();
  ASSERT_TRUE(stored);
  EXPECT_GE(writes, 3);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].ends_with(".partial")) << seen[0];
  EXPECT_EQ(FilesEndingIn(listDir, ".imap"), std::vector<std::string>{"big.imap"});
  EXPECT_EQ(FilesEndingIn(listDir, ".partial").size(), 0u);
}

}  // namespace
