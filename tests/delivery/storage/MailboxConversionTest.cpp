// Conversion of a mailbox between the POP3 and the IMAP layout, and the
// welcome message of a new account, in the process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/AccountRecord.h"
#include "core/NeighbourHooks.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/storage/MailboxStorage.h"
#include "platform/FileSystem.h"
#include "platform/FolderHandle.h"
#include "support/AccountTestSupport.h"

namespace {

namespace fs = std::filesystem;
using U = TUserSettings::User;

// Every file below a folder (Linux form, relative, "/" separators) with
// its content; the folder size records ("size.dat") left out.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && e.path().filename() != "size.dat")
      files[fs::relative(e.path(), root).generic_string()] = testsupport::ReadWholeFile(e.path().string());
  return files;
}

class MailboxConversion : public deliverytest::InstallationTest {
protected:
  const std::string field = "example.test\\joe";  // relative to the mail root
  std::string Box(const std::string& rel = "") const { return dir.Lx("mail/example.test/joe/" + rel); }
  void Put(const std::string& rel, const std::string& content) { dir.Put("mail/example.test/joe/" + rel, content); }
  std::map<std::string, std::string> Files() const { return Tree(Box()); }
  bool Convert(bool toPOP3, bool checkOnly, bool allFolders) {
    return NeighbourHooks().ConvertMailboxMessages(field, toPOP3, checkOnly, allFolders);
  }
};

// A mailbox with a message in every kind of folder; the walk with and
// without allFolders, in both directions.
TEST_F(MailboxConversion, WalksTheFoldersItShouldAndMovesTheInbox) {
  const std::map<std::string, std::string> imap = {
      {"inbox/A-0000000A.imap", "a"},     {"Work/B.imap", "b"},          {"Work/Sub/C.imap", "c"},
      {"~spam/S.imap", "s"},             {"~SPAM2/T.imap", "t"},        {".hidden/H.imap", "h"},
      {"~trash/X.imap", "x"},            {"Work/note.txt", "n"},
  };
  for (const auto& [name, content] : imap) Put(name, content);
  fs::create_directory_symlink(Box("Work"), Box("Link"));

  // To POP3 from the inbox alone: the other folders stay as they are.
  EXPECT_TRUE(Convert(true, false, false));
  std::map<std::string, std::string> want = imap;
  want.erase("inbox/A-0000000A.imap");
  want["A.tmp"] = "a";  // suffix dropped, moved from the inbox to the root
  EXPECT_EQ(Files(), want);

  // Every folder: "~spam" in any case is walked, other "~" and "." folders
  // and the link are not.
  EXPECT_TRUE(Convert(true, false, true));
  want = {{"A.tmp", "a"},           {"Work/B.tmp", "b"},       {"Work/Sub/C.tmp", "c"},
          {"~spam/S.tmp", "s"},     {"~SPAM2/T.imap", "t"},    {".hidden/H.imap", "h"},
          {"~trash/X.imap", "x"},   {"Work/note.txt", "n"}};
  EXPECT_EQ(Files(), want);
  EXPECT_FALSE(Convert(true, false, true)) << "nothing of the IMAP layout is left where the walk goes";

  // Back to IMAP from the root alone: the root's messages go to the inbox.
  Put("~spam/U.tmp", "u");
  EXPECT_TRUE(Convert(false, false, false));
  want.erase("A.tmp");
  want["inbox/A.imap"] = "a";
  want["~spam/U.tmp"] = "u";
  EXPECT_EQ(Files(), want);
  EXPECT_TRUE(Convert(false, false, true));
  want = {{"inbox/A.imap", "a"},     {"Work/B.imap", "b"},      {"Work/Sub/C.imap", "c"},
          {"~spam/S.imap", "s"},     {"~spam/U.imap", "u"},     {"~SPAM2/T.imap", "t"},
          {".hidden/H.imap", "h"},   {"~trash/X.imap", "x"},    {"Work/note.txt", "n"}};
  EXPECT_EQ(Files(), want);
  EXPECT_TRUE(fs::is_symlink(Box("Link")));
}

// checkOnly answers whether a message of the source layout is there and
// changes nothing, not even the folders.
TEST_F(MailboxConversion, CheckOnlyFindsWithoutConverting) {
  EXPECT_FALSE(Convert(true, true, true));
  EXPECT_FALSE(Convert(false, true, true));
  EXPECT_FALSE(fs::exists(Box())) << "a check makes no folder";
  Put("~spam/S.imap", "s");
  Put("Work/B.imap", "b");
  Put("Work/C.imap", "c");
  const auto before = Files();
  EXPECT_FALSE(Convert(true, true, false)) << "the inbox alone holds nothing";
  EXPECT_TRUE(Convert(true, true, true));
  EXPECT_FALSE(Convert(false, true, true));
  EXPECT_EQ(Files(), before);
  EXPECT_FALSE(fs::exists(Box("inbox")));
}

// The flags suffix is "-" and eight hexadecimal digits; any other tail
// after a "-" is part of the name.
TEST_F(MailboxConversion, OnlyAnEightDigitHexTailIsCut) {
  struct Case {
    const char* source;
    const char* converted;
  } cases[] = {
      {"NWR202612150001-0000000A.imap", "NWR202612150001.tmp"},
      {"NWR202612150002-deadBEEF.imap", "NWR202612150002.tmp"},
      {"host-a202612150003.imap", "host-a202612150003.tmp"},  // a name tag with "-"
      {"host-a202612150004-80000000.imap", "host-a202612150004.tmp"},
      {"x-1234567.imap", "x-1234567.tmp"},        // seven digits
      {"y-123456789.imap", "y-123456789.tmp"},    // nine digits
      {"z-1234567G.imap", "z-1234567G.tmp"},      // not hexadecimal
      {"w-.imap", "w-.tmp"},
      {"UPPER.IMAP", "UPPER.tmp"},                // the extension in any case
  };
  std::map<std::string, std::string> want;
  for (const Case& c : cases) {
    Put(std::string("inbox/") + c.source, c.source);
    want[c.converted] = c.source;
  }
  EXPECT_TRUE(Convert(true, false, false));
  EXPECT_EQ(Files(), want);
}

// POP3 files hold messages as received (dot-stuffed), IMAP files without
// the stuffing: there and back gives the same bytes, also across the 64 KiB
// blocks the files are read in.
TEST_F(MailboxConversion, RoundTripKeepsEveryByte) {
  const std::string small = ".first line keeps its dot\r\n..one\r\n...two\r\n..\r\nend\r\n";
  // A line feed as the last byte of the first block, a stuffed dot as the
  // first of the second.
  std::string big(65535, 'x');
  big[65534] = '\n';
  big += "..block\r\n";
  big += std::string(70000, 'y') + "\n..\n";
  Put("a.tmp", small);
  Put("b.tmp", big);
  EXPECT_TRUE(Convert(false, false, false));
  EXPECT_EQ(testsupport::ReadWholeFile(Box("inbox/a.imap")), ".first line keeps its dot\r\n.one\r\n..two\r\n.\r\nend\r\n");
  std::string unstuffed(65535, 'x');
  unstuffed[65534] = '\n';
  unstuffed += ".block\r\n" + std::string(70000, 'y') + "\n.\n";
  EXPECT_EQ(testsupport::ReadWholeFile(Box("inbox/b.imap")), unstuffed);
  const auto time = fs::last_write_time(Box("inbox/a.imap"));
  EXPECT_TRUE(Convert(true, false, false));
  EXPECT_EQ(Files(), (std::map<std::string, std::string>{{"a.tmp", small}, {"b.tmp", big}}));
  EXPECT_EQ(fs::last_write_time(Box("a.tmp")), time) << "the copy keeps the message's time";
}

// A name that is taken gets a new unique name, in the folder and in the
// inbox move; nothing existing is replaced.
TEST_F(MailboxConversion, ATakenNameIsNeverReplaced) {
  Put("inbox/m-00000001.imap", "converted");
  Put("inbox/m.tmp", "stray in the inbox");
  Put("m.tmp", "already in the root");
  EXPECT_TRUE(Convert(true, false, false));
  std::map<std::string, std::string> files = Files();
  std::multiset<std::string> contents;
  for (const auto& [name, content] : files) {
    EXPECT_EQ(name.find('/'), std::string::npos) << name << " should have moved to the root";
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp") << name;
    contents.insert(content);
  }
  EXPECT_EQ(contents, (std::multiset<std::string>{"converted", "stray in the inbox", "already in the root"}));
  EXPECT_EQ(files["m.tmp"], "already in the root");

  // The other way: the root's a.imap and the inbox's a.imap both stay.
  fs::remove_all(Box());
  Put("a.tmp", "converted");
  Put("a.imap", "stray in the root");
  Put("inbox/a.imap", "already in the inbox");
  EXPECT_TRUE(Convert(false, false, false));
  files = Files();
  contents.clear();
  for (const auto& [name, content] : files) {
    EXPECT_EQ(name.substr(0, 6), "inbox/") << name;
    contents.insert(content);
  }
  EXPECT_EQ(contents, (std::multiset<std::string>{"converted", "stray in the root", "already in the inbox"}));
  EXPECT_EQ(files["inbox/a.imap"], "already in the inbox");
}

// A file whose copy cannot be written stays where it was, the walk goes on
// with the others, and no temporary file is left.
TEST_F(MailboxConversion, AFailedCopyLeavesTheSource) {
  static int (*realOpen)(const char*, int, unsigned) = nullptr;
  realOpen = platform::FileSyscallTable().open;
  platform::FileSyscallTable().open = [](const char* path, int flags, unsigned mode) -> int {
    if ((flags & O_CREAT) && std::strstr(path, "/.bad")) {
      errno = ENOSPC;
      return -1;
    }
    return realOpen(path, flags, mode);
  };
  for (const bool toPOP3 : {true, false}) {
    SCOPED_TRACE(toPOP3 ? "to POP3" : "to IMAP");
    fs::remove_all(Box());
    const std::string from = toPOP3 ? ".imap" : ".tmp";
    const std::string to = toPOP3 ? ".tmp" : ".imap";
    Put("Work/bad" + from, "kept");
    Put("Work/good" + from, "moved");
    EXPECT_TRUE(Convert(toPOP3, false, true));
    EXPECT_EQ(Tree(Box("Work")), (std::map<std::string, std::string>{{"bad" + from, "kept"}, {"good" + to, "moved"}}));
  }
  platform::ResetFileSyscalls();
}

// A conversion killed at any step is finished by the next one: every
// message ends up converted exactly once, and neither the journal nor a
// staged copy is left.
namespace killpoint {
enum class Step { WritingCopy, BeforeMove, AfterMove };
Step step;
int wanted = 0, seen = 0;
int (*realOpen)(const char*, int, unsigned) = nullptr;
int (*realRenameat)(int, const char*, int, const char*, bool) = nullptr;
int Open(const char* path, int flags, unsigned mode) {
  if (step == Step::WritingCopy && (flags & O_EXCL) && std::strstr(path, ".partial") && ++seen == wanted) _exit(0);
  return realOpen(path, flags, mode);
}
int Renameat(int fromFd, const char* from, int toFd, const char* to, bool noReplace) {
  if (step == Step::BeforeMove && ++seen == wanted) _exit(0);
  const int result = realRenameat(fromFd, from, toFd, to, noReplace);
  if (step == Step::AfterMove && ++seen == wanted) _exit(0);
  return result;
}
}  // namespace killpoint

TEST_F(MailboxConversion, AKilledConversionIsFinishedByTheNext) {
  using killpoint::Step;
  const std::multiset<std::string> messages = {"first\r\n", "second\r\n", "third\r\n", "fourth\r\n"};
  for (const bool toPOP3 : {false, true}) {
    for (const Step step : {Step::WritingCopy, Step::BeforeMove, Step::AfterMove}) {
      SCOPED_TRACE(std::string(toPOP3 ? "to POP3, " : "to IMAP, ") + std::to_string(int(step)));
      fs::remove_all(Box());
      if (toPOP3) {
        for (const char* name : {"inbox/a.imap", "inbox/b.imap", "inbox/c.imap", "Work/d.imap"}) Put(name, "");
      } else {
        for (const char* name : {"a.tmp", "b.tmp", "c.tmp", "Work/d.tmp"}) Put(name, "");
      }
      auto it = messages.begin();
      for (const auto& [name, content] : Files()) std::ofstream(Box(name), std::ios::binary) << *it++;
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        killpoint::step = step;
        killpoint::wanted = 2;
        killpoint::realOpen = platform::FileSyscallTable().open;
        killpoint::realRenameat = platform::FolderSyscallTable().renameat;
        platform::FileSyscallTable().open = killpoint::Open;
        platform::FolderSyscallTable().renameat = killpoint::Renameat;
        Convert(toPOP3, false, true);
        _exit(1);  // the kill point was never reached
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      EXPECT_TRUE(fs::exists(Box(".conversion.journal")));

      EXPECT_TRUE(Convert(toPOP3, false, true));
      std::multiset<std::string> contents;
      for (const auto& [name, content] : Files()) {
        EXPECT_EQ(fs::path(name).extension(), toPOP3 ? ".tmp" : ".imap") << name;
        contents.insert(content);
      }
      EXPECT_EQ(contents, messages);
      EXPECT_FALSE(fs::exists(Box(".conversion.journal")));
      EXPECT_FALSE(fs::exists(Box(".conversion.partial")));
      EXPECT_FALSE(fs::exists(Box("Work/.conversion.partial")));
      EXPECT_FALSE(fs::exists(Box("inbox/.conversion.partial")));
    }
  }
}

// A journal a user wrote can name nothing outside the mailbox.
TEST_F(MailboxConversion, AJournalNamesNothingOutsideTheMailbox) {
  dir.Put("mail/example.test/outside.tmp", "not joe's");
  Put("a.tmp", "a");
  Put(".conversion.journal", "imap all\r\n../outside.tmp\t../outside.tmp\r\n");
  EXPECT_TRUE(Convert(false, false, true));
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("mail/example.test/outside.tmp")), "not joe's");
  EXPECT_EQ(Files(), (std::map<std::string, std::string>{{"inbox/a.imap", "a"}}));
}

// A journal is read or written only when it is this account's own file that
// no one else may write: over another account's, or one opened to others,
// nothing is converted and the journal stays as it is.
TEST_F(MailboxConversion, OnlyTheLibrarysOwnJournalIsUsed) {
  const struct {
    const char* what;
    uid_t owner;
    mode_t mode;
  } cases[] = {
      {"another account's", 65534, 0600},
      {"writable by others", ::geteuid(), 0666},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.owner != ::geteuid() && ::geteuid() != 0) continue;  // only root can give a file away
    fs::remove_all(Box());
    Put("a.tmp", "a");
    Put(".conversion.journal", "pop3 all\r\n-\r\n");
    ASSERT_EQ(::chown(Box(".conversion.journal").c_str(), c.owner, ::getegid()), 0);
    ASSERT_EQ(::chmod(Box(".conversion.journal").c_str(), c.mode), 0);
    EXPECT_FALSE(Convert(false, false, true));
    EXPECT_EQ(Files(), (std::map<std::string, std::string>{{".conversion.journal", "pop3 all\r\n-\r\n"},
                                                            {"a.tmp", "a"}}));
  }
}

// ---- The welcome message ----

class WelcomeMessage : public deliverytest::InstallationTest {
protected:
  TUserSettings Joe(uint8_t mailboxType) {
    TUserSettings joe = accounttest::User("joe;joseph");
    U::kMailboxType.Set(joe.bytes, mailboxType);
    U::kMailboxPath.Set(joe.bytes, "example.test\\joe");
    return joe;
  }
  void Place(const std::string& domain, const TUserSettings& account) {
    NeighbourHooks().PlaceWelcomeMessage(dir.Sys("config/messages.dat"), domain, account.bytes.data());
  }
};

TEST_F(WelcomeMessage, TheFirstMatchingLineDecides) {
  dir.Put("config/all.txt", "for all");
  dir.Put("config/example.txt", "for example");
  dir.Put("config/sub/other.txt", "for other");
  dir.Put("outside.txt", "absolute");
  struct Case {
    std::string definitions, domain, welcome;  // empty welcome: none placed
  } cases[] = {
      {"*=all.txt\r\nexample.test=example.txt\r\n", "example.test", "for all"},  // "*" first wins
      {"example.test=example.txt\r\n*=all.txt\r\n", "example.test", "for example"},
      {"example.test=example.txt\r\n*=all.txt\r\n", "other.test", "for all"},
      {"other.test=sub\\other.txt\r\n", "Other.Test ", "for other"},  // domain trimmed, case ignored
      {"EXAMPLE.TEST = example.txt\n", "example.test", "for example"},
      {"example.test example.txt\n", "example.test", "for example"},  // the blank reads as "="
      {"example.test\texample.txt\n", "example.test", "for example"},
      {"# all of them\r\n\r\n// example.test=all.txt\r\nexample.test=example.txt # ours\r\n", "example.test",
       "for example"},
      {"other.test=all.txt\r\n", "example.test", ""},
      {"example.test=missing.txt\r\n*=all.txt\r\n", "example.test", ""},  // a missing file, later lines unread
      {"example.test=" + dir.Sys("outside.txt") + "\r\n", "example.test", "absolute"},
      {"*=all.txt\r\n", "", ""},  // no domain
      {"example.test\r\n", "example.test", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.definitions + " | " + c.domain);
    fs::remove_all(dir.Lx("mail/example.test"));
    dir.Put("config/messages.dat", c.definitions);
    Place(c.domain, Joe(2));
    const std::string file = dir.Lx("mail/example.test/joe/inbox/welcome.imap");
    EXPECT_EQ(fs::exists(file), !c.welcome.empty());
    if (!c.welcome.empty()) {
      EXPECT_EQ(testsupport::ReadWholeFile(file), c.welcome);
    }
  }
  fs::remove(dir.Lx("config/messages.dat"));
  fs::remove_all(dir.Lx("mail/example.test"));
  Place("example.test", Joe(2));
  EXPECT_FALSE(fs::exists(dir.Lx("mail/example.test"))) << "no definition file";
}

TEST_F(WelcomeMessage, GoesWhereTheLayoutKeepsTheInbox) {
  dir.Put("config/messages.dat", "*=hello.txt\r\n");
  const std::string text = "Subject: Welcome %%user%% $$date$$\r\n\r\nHello\r\n";
  dir.Put("config/hello.txt", text);
  for (const uint8_t type : {0, 1, 2}) {
    SCOPED_TRACE(int(type));
    fs::remove_all(dir.Lx("mail/example.test"));
    Place("example.test", Joe(type));
    // Variables are left as they are while the expansion answers false.
    const std::map<std::string, std::string> want =
        type == 0 ? std::map<std::string, std::string>{{"welcome.tmp", text}}
                  : std::map<std::string, std::string>{{"inbox/welcome.imap", text}};
    EXPECT_EQ(Tree(dir.Lx("mail/example.test/joe")), want);
  }
}

}  // namespace
