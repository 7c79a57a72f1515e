// Mailbox storage on a real installation: the IMAP-layout file writer
// against a Python reference of the un-stuffing, the folder a message goes
// to for each layout and account type, concurrent stores, the archive tree
// and the change notification.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/IMAPFolderUnit.h"
#include "core/NotifyUnit.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/accounts/Forwarding.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/storage/MailboxStorage.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "support/AccountTestSupport.h"
#include "support/PythonPeer.h"
#include "support/MessageFileNames.h"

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

using U = TUserSettings::User;
using CL = TSMTPConnectionLayout;

// Every message file (".tmp", ".imap") below root, as paths relative to it.
std::vector<std::string> MessageFiles(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    const std::string ext = it->path().extension().string();
    if (it->is_regular_file() && (ext == ".tmp" || ext == ".imap"))
      out.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class MailboxStorage : public InstallationTest {
protected:
  void TearDown() override {
    platform::SetClock(nullptr);
    ClearSharedFolderCachesForTest();
    ClearAccountStateForTest();
    CloseNotificationSockets();
    InstallationTest::TearDown();
  }
  // A user whose mailbox is mail\example.test\<alias>\ (mailbox type 0
  // POP3, 2 IMAP).
  static TUserSettings MailUser(const std::string& alias, uint8_t mailboxType) {
    TUserSettings u = accounttest::User(alias, "pw", alias);
    U::kMailboxPath.Set(u.bytes, "example.test\\" + alias + "\\");
    U::kMailboxType.Set(u.bytes, mailboxType);
    return u;
  }
  // A context whose message file is a new file with content.
  void Message(TSMTPConnection& c, const std::string& content) {
    const std::string rel = "temp/msg" + std::to_string(++messages_) + ".eml";
    dir.Put(rel, content);
    c.Set(CL::kMessageFile, testsupport::MessageFile(dir.Sys(rel)));
  }
  void Set(int32_t id, const std::string& value) { ASSERT_TRUE(SetConfigFromText(id, value)) << id; }

  int messages_ = 0;
};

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

// The copy is opened once, when it is made: its time is set on the open
// file before the flush, not by opening it again by name afterwards (a
// second open and a change of the file after its flush per store).
TEST_F(MailboxStorage, IMAPFileIsOpenedOnceAndFlushedAfterItsTimeIsSet) {
  dir.Put("src.eml", "a\r\nb\r\n");
  const time_t old = 1000000000;
  struct timespec times[2] = {{old, 0}, {old, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.Lx("src.eml").c_str(), times, 0), 0);
  fs::create_directories(dir.Lx("mail/box"));
  static int partialOpens = 0;
  static time_t flushedTime = 0;
  partialOpens = 0;
  flushedTime = 0;
  auto& table = platform::FileSyscallTable();
  static int (*realOpen)(const char*, int, unsigned);
  static int (*realFsync)(int);
  realOpen = table.open;
  realFsync = table.fsync;
  table.open = [](const char* path, int flags, unsigned mode) -> int {
    if (std::string_view(path).ends_with(".partial")) ++partialOpens;
    return realOpen(path, flags, mode);
  };
  table.fsync = [](int fd) -> int {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) flushedTime = st.st_mtime;
    return realFsync(fd);
  };
  const bool stored = StoreIMAPMessageFile(dir.Sys("mail/box/x.imap"), dir.Sys("src.eml"));
  platform::ResetFileSyscalls();
  ASSERT_TRUE(stored);
  EXPECT_EQ(partialOpens, 1);
  EXPECT_EQ(flushedTime, old);
  struct stat st;
  ASSERT_EQ(stat(dir.Lx("mail/box/x.imap").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, old);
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

// ---- The folder a message goes to

// Layouts and account types: the folder and ending of the one new message
// file below the mail root, for requested folders that exist, do not
// exist, climb out with "..", name the inbox in another case, and for the
// spam folder.
TEST_F(MailboxStorage, FolderResolutionByLayoutAndAccountType) {
  for (const char* d : {"example.test/joe/Work", "example.test/ann/inbox", "example.test/ann/Work/Sub",
                        "example.test/ann/a..b", "example.test/x", "example.test/team/Work"})
    fs::create_directories(dir.Lx("mail/" + std::string(d)));
  const TUserSettings joe = MailUser("joe", 0), ann = MailUser("ann", 2), both = MailUser("bob", 1);
  const TUserSettings team = accounttest::OfType(kAccountGroup, "team");
  const TUserSettings list = accounttest::OfType(kAccountList, "news");
  TUserSettings noPath = accounttest::User("nopath");
  U::kMailboxType.Set(noPath.bytes, 2);
  struct Case {
    const char* what;
    const TUserSettings* account;
    const char* address;
    const char* folder;
    bool toSpam;
    int32_t flags;
    const char* file;  // the new file's folder and ending; empty: nothing stored
  } cases[] = {
      {"POP3 root", &joe, "joe@example.test", "", false, 0, "example.test/joe/*.tmp"},
      {"POP3 spam", &joe, "joe@example.test", "", true, 0, "example.test/joe/~spam/*.tmp"},
      {"POP3 existing folder", &joe, "joe@example.test", "Work", true, 0, "example.test/joe/Work/*.tmp"},
      {"POP3 missing folder", &joe, "joe@example.test", "Nope", false, 0, "example.test/joe/*.tmp"},
      {"IMAP inbox", &ann, "ann@example.test", "", false, 0, "example.test/ann/inbox/*.imap"},
      {"IMAP spam", &ann, "ann@example.test", "", true, 0, "example.test/ann/~spam/*.imap"},
      {"IMAP subfolder", &ann, "ann@example.test", "Work\\Sub", false, 0, "example.test/ann/Work/Sub/*.imap"},
      {"IMAP inbox in capitals", &ann, "ann@example.test", "INBOX", false, 0, "example.test/ann/inbox/*.imap"},
      {"IMAP ../ ignored", &ann, "ann@example.test", "..\\x", false, 0, "example.test/ann/inbox/*.imap"},
      {"IMAP a..b ignored", &ann, "ann@example.test", "a..b", false, 0, "example.test/ann/inbox/*.imap"},
      {"IMAP missing to spam", &ann, "ann@example.test", "Nope", true, 0, "example.test/ann/~spam/*.imap"},
      {"IMAP flags", &ann, "ann@example.test", "", false, 0x1F, "example.test/ann/inbox/*-0000001F.imap"},
      {"mailbox type 1 is IMAP", &both, "bob@example.test", "", false, 0, "example.test/bob/inbox/*.imap"},
      {"group", &team, "team@example.test", "", false, 0, "example.test/team/inbox/*.imap"},
      {"group, bare name", &team, "team", "Work", false, 0, "example.test/team/Work/*.imap"},
      {"group spam", &team, "team@example.test", "", true, 0, "example.test/team/~spam/*.imap"},
      {"list", &list, "news@other.test", "", false, 0, "other.test/news/inbox/*.imap"},
      {"no mailbox path", &noPath, "nopath@example.test", "", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> before = MessageFiles(dir.Lx("mail"));
    TSMTPConnection context;
    Message(context, std::string("Subject: ") + c.what + "\r\n\r\nbody\r\n");
    const bool stored =
        StoreMessageInMailbox(context, c.address, c.account->bytes, c.toSpam, c.folder, c.flags, false).Taken();
    const std::vector<std::string> after = MessageFiles(dir.Lx("mail"));
    EXPECT_EQ(stored, *c.file != 0);
    if (*c.file == 0) {
      EXPECT_EQ(after, before);
      continue;
    }
    std::vector<std::string> added;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    ASSERT_EQ(added.size(), 1u);
    EXPECT_TRUE(platform::MatchesMask(added[0], c.file)) << added[0];
    EXPECT_EQ(ReadWholeFile(dir.Lx("mail/" + added[0])), std::string("Subject: ") + c.what + "\r\n\r\nbody\r\n");
  }
  // IMAP folders that took a message have their marker file touched.
  EXPECT_TRUE(fs::exists(dir.Lx("mail/example.test/ann/Work/Sub/flagsext.dat")));
  EXPECT_FALSE(fs::exists(dir.Lx("mail/example.test/joe/flagsext.dat")));
}

// A folder that holds every name of the current second (10,000: faster
// stores than names) gets its message under a name of the next second,
// not a failed store; on the fake clock, which the wait moves on.
TEST_F(MailboxStorage, AFolderWithEveryNameOfTheSecondTakenWaitsForTheNext) {
  platform::FakeClock clock(1800000000LL * 1000000 + 400000);
  platform::ScopedClock scoped(clock);
  const std::string box = dir.Lx("mail/example.test/ann");
  fs::create_directories(box);
  // The stem's tag and time (without its counter and process digits).
  std::string head = MakeUniqueFileStem("");
  head.resize(head.size() - 4 - 12);
  for (int i = 0; i < 10000; ++i) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04d", i);
    std::ofstream(box + "/" + head + digits + ".tmp");
  }
  TSMTPConnection context;
  Message(context, "Subject: late\r\n\r\nbody\r\n");
  std::string stored;
  ASSERT_TRUE(
      StoreMessageInMailbox(context, "ann@example.test", MailUser("ann", 0).bytes, false, "", 0, false, &stored));
  EXPECT_EQ(FilesEndingIn(box, ".tmp").size(), 10001u);
  EXPECT_EQ(stored.find(head), std::string::npos) << stored;
  EXPECT_EQ(ReadWholeFile(box + "/" + stored.substr(stored.find_last_of('\\') + 1)),
            "Subject: late\r\n\r\nbody\r\n");
  EXPECT_GT(clock.Slept(), 0);
  EXPECT_LE(clock.Slept(), 1000000);
}

// The folder of the context's current recipient serves when none is given.
TEST_F(MailboxStorage, CurrentRecipientsFolderWhenNoneIsGiven) {
  fs::create_directories(dir.Lx("mail/example.test/ann/Work"));
  TSMTPConnection context;
  Message(context, "x\r\n");
  context.Set(CL::kCurrentRecipient, uint16_t(1));
  SetRecipientAttribute(context, 1, afFolder, std::string("Work"));
  ASSERT_TRUE(StoreMessageInMailbox(context, "ann@example.test", MailUser("ann", 2).bytes, false, "", 0, false));
  EXPECT_EQ(FilesEndingIn(dir.Lx("mail/example.test/ann/Work"), ".imap").size(), 1u);
}

// A shared folder takes the message only when the account's rights hold
// "w"; rights without it, and no rights entry at all, leave the message in
// the account's own inbox.
TEST_F(MailboxStorage, SharedFolderOnlyWithTheWriteRight) {
  TUserSettings owner = MailUser("owner", 2);
  int32_t index = -1;
  ASSERT_TRUE(SaveAccount("example.test", owner.bytes, index));
  dir.Put("config/sharedimap.dat", "owner@example.test;Team\r\n");
  fs::create_directories(dir.Lx("mail/example.test/owner/Team"));
  struct Case {
    const char* acl;  // nullptr: no acl.dat
    bool shared;
  } cases[] = {
      {"ann@example.test,team=lrsw\r\n", true},
      {"ann@example.test,team=lrs\r\n", false},
      {"mary@example.test,team=lrsw\r\n", false},  // no entry for ann: no rights
      {nullptr, false},
  };
  int n = 0;
  std::string path;
  const std::string shared = deliverytest::LinuxForm(GetSharedMailboxPath("Team", path));
  ASSERT_FALSE(shared.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.acl ? c.acl : "no acl.dat");
    fs::remove(dir.Lx("mail/example.test/owner/acl.dat"));
    if (c.acl) dir.Put("mail/example.test/owner/acl.dat", c.acl);
    fs::last_write_time(dir.Lx("config/sharedimap.dat"),
                        fs::file_time_type::clock::now() + std::chrono::seconds(++n));
    ClearSharedFolderCachesForTest();
    const size_t sharedBefore = FilesEndingIn(shared, ".imap").size();
    const size_t ownBefore = FilesEndingIn(dir.Lx("mail/example.test/ann/inbox"), ".imap").size();
    TSMTPConnection context;
    Message(context, "x\r\n");
    ASSERT_TRUE(
        StoreMessageInMailbox(context, "ann@example.test", MailUser("ann", 2).bytes, false, "Team", 0, false));
    EXPECT_EQ(FilesEndingIn(shared, ".imap").size(), sharedBefore + c.shared);
    EXPECT_EQ(FilesEndingIn(dir.Lx("mail/example.test/ann/inbox"), ".imap").size(), ownBefore + !c.shared);
  }
}

// DeliverToAccountFolder finds the account by its address; an unknown
// address stores nothing.
TEST_F(MailboxStorage, DeliverToAccountFolderByAddress) {
  TUserSettings ann = MailUser("ann", 2);
  int32_t index = -1;
  ASSERT_TRUE(SaveAccount("example.test", ann.bytes, index));
  fs::create_directories(dir.Lx("mail/example.test/ann/Work"));
  TSMTPConnection context;
  Message(context, "x\r\n");
  EXPECT_TRUE(DeliverToAccountFolder(context, "ann@example.test", "Work"));
  EXPECT_FALSE(DeliverToAccountFolder(context, "nobody@example.test", "Work"));
  EXPECT_EQ(MessageFiles(dir.Lx("mail")).size(), 1u);
}

// A stored message as a mail reader sees it: the header fields and the
// body with the dot-stuffing undone.
TEST_F(MailboxStorage, StoredMessageReadsBackWithPythonEmail) {
  TSMTPConnection context;
  Message(context,
          "From: a@x.test\r\nTo: ann@example.test\r\nSubject: Dots\r\n\r\n..one\r\n.\r\n...\r\nend\r\n");
  ASSERT_TRUE(StoreMessageInMailbox(context, "ann@example.test", MailUser("ann", 2).bytes, false, "", 0, false));
  const std::vector<std::string> files = MessageFiles(dir.Lx("mail"));
  ASSERT_EQ(files.size(), 1u);
  const char* script = R"PY(import sys, email, email.policy
m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)
print(m['Subject'], m['To'], sep='|')
print(repr(m.get_content()))
)PY";
  EXPECT_EQ(RunPython(script, {dir.Lx("mail/" + files[0])}),
            "Dots|ann@example.test\n'.one\\n\\n..\\nend\\n'\n");
}

// Two processes storing into one mailbox at once (with the same name
// counter, so their names clash all the time): every message lands whole,
// each under a name of its own, in both layouts.
TEST_F(MailboxStorage, ConcurrentStoresFromTwoProcessesAllLand) {
  constexpr int kEach = 40;
  for (uint8_t type : {uint8_t(2), uint8_t(0)}) {
    SCOPED_TRACE(int(type));
    const TUserSettings ann = MailUser(type ? "ann" : "joe", type);
    std::vector<std::string> files;
    for (int i = 0; i < 2 * kEach; ++i) {
      const std::string rel = "temp/c" + std::to_string(type) + "-" + std::to_string(i) + ".eml";
      dir.Put(rel, "Subject: " + std::to_string(i) + "\r\n\r\n" + std::string(3000, 'x') + "\r\n");
      files.push_back(dir.Sys(rel));
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    const int first = child == 0 ? kEach : 0;
    int failed = 0;
    for (int i = first; i < first + kEach; ++i) {
      TSMTPConnection context;
      context.Set(CL::kMessageFile, testsupport::MessageFile(files[size_t(i)]));
      if (!StoreMessageInMailbox(context, "x@example.test", ann.bytes, false, "", 0, false)) ++failed;
    }
    if (child == 0) _exit(failed);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(failed, 0);
    const std::string box = dir.Lx(type ? "mail/example.test/ann/inbox" : "mail/example.test/joe");
    const std::vector<std::string> stored = FilesEndingIn(box, type ? ".imap" : ".tmp");
    ASSERT_EQ(stored.size(), size_t(2 * kEach));
    std::set<std::string> contents;
    for (const std::string& name : stored) contents.insert(ReadWholeFile(box + "/" + name));
    EXPECT_EQ(contents.size(), size_t(2 * kEach));
    EXPECT_EQ(FilesEndingIn(box, ".partial").size(), 0u);
    // No update of the folder totals was lost between the processes.
    int64_t size = 0;
    for (const std::string& name : stored) size += int64_t(std::filesystem::file_size(box + "/" + name));
    EXPECT_EQ(ReadWholeFile(box + "/size.dat"), std::to_string(size) + "\r\n" + std::to_string(2 * kEach) + "\r\n");
  }
}

// ---- The archive copy

// The archive tree: below the mail root the same path below the archive
// root; elsewhere below domain\user\ of the address, keeping the path after
// a "\domain\user\" the folder holds; quoted date formats take the (fixed)
// clock; a folder outside the mail root without an address is logged and
// not archived; a name taken already gives way to a new one.
TEST_F(MailboxStorage, ArchiveTreeRules) {
  platform::FakeClock clock(int64_t(1781524800) * 1000000);  // 2026-06-15 12:00 UTC: June in every zone
  platform::SetClock(&clock);
  dir.Put("mail/example.test/joe/inbox/m1.imap", "one");
  dir.Put("outside/example.test/joe/Sent/s1.tmp", "sent");
  dir.Put("outside/plain/p1.tmp", "plain");
  struct Case {
    const char* what;
    std::string root;
    std::string file, folder;
    bool imap;
    const char* address;
    const char* copy;  // below the installation; empty: none
  } cases[] = {
      {"below the mail root", dir.Sys("arch/"), dir.Sys("mail/example.test/joe/inbox/m1.imap"),
       dir.Sys("mail/example.test/joe/inbox/"), false, "", "arch/example.test/joe/inbox/m1.imap"},
      {"the mail root", dir.Sys("arch/"), dir.Sys("mail/example.test/joe/inbox/m1.imap"), dir.Sys("mail/"), false,
       "", "arch/m1.imap"},
      {"\\dom\\user\\ in the path", dir.Sys("arch/"), dir.Sys("outside/example.test/joe/Sent/s1.tmp"),
       dir.Sys("outside/example.test/joe/Sent/"), true, "joe@example.test", "arch/example.test/joe/Sent/s1.imap"},
      {"outside", dir.Sys("arch/"), dir.Sys("outside/plain/p1.tmp"), dir.Sys("outside/plain/"), false,
       "joe@example.test", "arch/example.test/joe/p1.tmp"},
      {"quoted date", dir.Sys("arch2/\"yyyy-mm\"/"), dir.Sys("outside/plain/p1.tmp"), dir.Sys("outside/plain/"),
       false, "joe@example.test", "arch2/2026-06/example.test/joe/p1.tmp"},
      {"no address", dir.Sys("arch3/"), dir.Sys("outside/plain/p1.tmp"), dir.Sys("outside/plain/"), false, "", ""},
      // Parts of the address that would climb out of the archive.
      {"user part ..", dir.Sys("arch4/a/"), dir.Sys("outside/plain/p1.tmp"), dir.Sys("outside/plain/"), false,
       "..@..", ""},
      {"domain with a separator", dir.Sys("arch4/a/"), dir.Sys("outside/plain/p1.tmp"), dir.Sys("outside/plain/"),
       false, "joe@x\\..\\..", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Set(154, c.root);
    ArchiveMessageCopy(c.file, c.folder, c.imap, c.address);
    if (*c.copy) {
      EXPECT_EQ(ReadWholeFile(dir.Lx(c.copy)), ReadWholeFile(deliverytest::LinuxForm(c.file)));
    }
  }
  EXPECT_FALSE(fs::exists(dir.Lx("arch3")));
  EXPECT_FALSE(fs::exists(dir.Lx("arch4")));
  EXPECT_EQ(MessageFiles(dir.Lx("")).size(), 8u);  // the three sources and the five copies
  const std::string logs = AllLogs();
  EXPECT_NE(logs.find("Error in autoarchive into " + dir.Sys("outside/plain/")), std::string::npos) << logs;

  // Archived again: the first copy stays, the second gets a name of its own.
  Set(154, dir.Sys("arch/"));
  dir.Put("mail/example.test/joe/inbox/m1.imap", "changed");
  ArchiveMessageCopy(dir.Sys("mail/example.test/joe/inbox/m1.imap"), dir.Sys("mail/example.test/joe/inbox/"),
                     false, "");
  EXPECT_EQ(ReadWholeFile(dir.Lx("arch/example.test/joe/inbox/m1.imap")), "one");
  EXPECT_EQ(MessageFiles(dir.Lx("arch/example.test/joe/inbox")).size(), 2u);
}

// Setting 438: only addresses matching archivedomains.dat are archived; the
// patterns match without case ("*@Example.test" takes joe@example.test) and
// bare domains stand for every address there.
TEST_F(MailboxStorage, ArchivedAddressesIgnoreCase) {
  dir.Put("config/archivedomains.dat", "*@Example.test\r\nOTHER.test\r\n");
  Set(438, "1");  // the loader reads the patterns only with setting 438 on
  LoadBindSettings();
  EXPECT_TRUE(IsArchivedAddress("joe@example.test"));
  EXPECT_TRUE(IsArchivedAddress("x@other.test"));
  EXPECT_FALSE(IsArchivedAddress("x@else.test"));
  EXPECT_FALSE(IsArchivedAddress(""));

  Set(154, dir.Sys("arch/"));
  dir.Put("outside/p1.tmp", "p");
  ArchiveMessageCopy(dir.Sys("outside/p1.tmp"), dir.Sys("outside/"), false, "x@else.test");
  EXPECT_FALSE(fs::exists(dir.Lx("arch")));
  ArchiveMessageCopy(dir.Sys("outside/p1.tmp"), dir.Sys("outside/"), false, "joe@example.test");
  EXPECT_TRUE(fs::exists(dir.Lx("arch/example.test/joe/p1.tmp")));
}

// The store's archive step: modes 0 and 1 archive, mode 2 does not; spam is
// left out with setting 548; the address is the account's first alias at
// the recipient's domain. CopyMessageToFolder archives unless told not to.
TEST_F(MailboxStorage, StoreArchivesByModeAndSpam) {
  Set(153, "1");
  Set(154, dir.Sys("arch/"));
  struct Case {
    int mode;
    bool isSpam, noSpam;
    bool archived;
  } cases[] = {
      {0, false, false, true}, {1, false, false, true}, {2, false, false, false},
      {0, true, true, false},  {0, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode * 10 + c.isSpam * 2 + c.noSpam);
    fs::remove_all(dir.Lx("arch"));
    Set(323, std::to_string(c.mode));
    Set(548, c.noSpam ? "1" : "0");
    TSMTPConnection context;
    Message(context, "x\r\n");
    ASSERT_TRUE(
        StoreMessageInMailbox(context, "ann@example.test", MailUser("ann", 2).bytes, false, "", 0, c.isSpam));
    EXPECT_EQ(MessageFiles(dir.Lx("arch/example.test/ann/inbox")).size(), size_t(c.archived));
    fs::remove_all(dir.Lx("arch"));
    // Without an address the copy is archived only below the mail root.
    EXPECT_TRUE(CopyMessageToFolder(testsupport::PathText(context.Get(CL::kMessageFile)), AdministratorCopyFolder(dir.Sys("mail/out/")), "",
                                    false, ".tmp", c.isSpam));
    EXPECT_EQ(MessageFiles(dir.Lx("arch/out")).size(), size_t(c.archived));
  }
  Set(323, "0");
  fs::remove_all(dir.Lx("arch"));
  TSMTPConnection context;
  Message(context, "x\r\n");
  ASSERT_TRUE(CopyMessageToFolder(testsupport::PathText(context.Get(CL::kMessageFile)), AdministratorCopyFolder(dir.Sys("mail/out/")), "", true,
                                  ".tmp", false));
  EXPECT_FALSE(fs::exists(dir.Lx("arch")));
}

// CopyMessageToFolder: the folder is made, a given target is never written
// over, and a missing source copies nothing.
TEST_F(MailboxStorage, CopyToFolderNeverReplaces) {
  dir.Put("src.eml", "new");
  const TCopyFolder folder = AdministratorCopyFolder(dir.Sys("out/deep/"));
  EXPECT_TRUE(CopyMessageToFolder(dir.Sys("src.eml"), folder, dir.Sys("out/deep/a.tmp"), true, ".tmp", false));
  EXPECT_EQ(ReadWholeFile(dir.Lx("out/deep/a.tmp")), "new");
  dir.Put("out/deep/b.tmp", "old");
  int error = 0;
  EXPECT_FALSE(
      CopyMessageToFolder(dir.Sys("src.eml"), folder, dir.Sys("out/deep/b.tmp"), true, ".tmp", false, &error));
  EXPECT_EQ(error, EEXIST);
  EXPECT_EQ(ReadWholeFile(dir.Lx("out/deep/b.tmp")), "old");
  EXPECT_TRUE(CopyMessageToFolder(dir.Sys("src.eml"), folder, "", true, ".imap", false));
  EXPECT_EQ(FilesEndingIn(dir.Lx("out/deep"), ".imap").size(), 1u);
  EXPECT_FALSE(CopyMessageToFolder(dir.Sys("missing.eml"), folder, "", true, ".tmp", false));
  EXPECT_EQ(MessageFiles(dir.Lx("out")).size(), 3u);
}

// ---- The change notification

// Receives datagrams and writes each, as hexadecimal, as one line of the
// output file. argv: output file, port file.
constexpr char kUdpReceiverScript[] = R"PY(
import os, socket, sys
out, portfile = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('127.0.0.1', 0))
with open(portfile + '.tmp', 'w') as f: f.write(str(s.getsockname()[1]))
os.rename(portfile + '.tmp', portfile)
while True:
    data, addr = s.recvfrom(65536)
    with open(out, 'a') as f: f.write(data.hex() + '\n')
)PY";

// With setting 497 on, a store sends one line for the SMTP service: the
// recipient as owner, "add", "item", the new file's full name and the
// folder name as resolved.
TEST_F(MailboxStorage, ChangeNotificationNamesTheFileAndFolder) {
  testsupport::TempDir out("tolvane-udp");
  testsupport::PythonPeer peer(kUdpReceiverScript);
  ASSERT_TRUE(peer.Start({out.Lx("got")}));
  ASSERT_GT(peer.Port(), 0);
  ServerSettings().Set(platform::Int32Field{29787}, int32_t(-1));  // setting 497, read-only by id
  ServerSettings().Set(kNotificationTargetList, "127.0.0.1:" + std::to_string(peer.Port()));
  fs::create_directories(dir.Lx("mail/example.test/ann/Work"));
  TSMTPConnection context;
  Message(context, "x\r\n");
  ASSERT_TRUE(StoreMessageInMailbox(context, "ann", MailUser("ann", 2).bytes, false, "Work", 0, false));
  ASSERT_TRUE(StoreMessageInMailbox(context, "ann@example.test", MailUser("ann", 2).bytes, true, "", 0, false));
  std::string got;
  for (int i = 0; i < 500 && std::count(got.begin(), got.end(), '\n') < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    got = ReadWholeFile(out.Lx("got"));
  }
  const std::vector<std::string> work = FilesEndingIn(dir.Lx("mail/example.test/ann/Work"), ".imap");
  const std::vector<std::string> spam = FilesEndingIn(dir.Lx("mail/example.test/ann/~spam"), ".imap");
  ASSERT_EQ(work.size(), 1u);
  ASSERT_EQ(spam.size(), 1u);
  const std::string expected =
      testsupport::Hex("SMTP;ann@example.test;add;item;" + dir.Sys("mail/example.test/ann/Work\\") + work[0] +
                       ";Work\r\n") +
      "\n" +
      testsupport::Hex("SMTP;ann@example.test;add;item;" + dir.Sys("mail/example.test/ann/~spam\\") + spam[0] +
                       ";~spam\r\n") +
      "\n";
  EXPECT_EQ(got, expected);
}

}  // namespace
