// The list distribution thread in process: the start barrier of lock 0, the
// end of every distribution at Done, the rate window on a fake clock,
// personal copies (their text, and work that grows with the posting alone),
// and the digest: its lock on the index file (against a holder and between
// threads writing at once), and index and body in step after an entry
// stopped at each file step or a write that fails at each call.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/lists/ListThread.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "support/AccountTestSupport.h"
#include "support/TestSupport.h"
#include "tolvane/api.h"
#include "support/MessageFileNames.h"

namespace list_thread_test {

namespace fs = std::filesystem;
using testsupport::ReadWholeFile;
using LS = TUserSettings::List;
using CL = TSMTPConnectionLayout;

constexpr platform::ByteField kPersonaliseByte{2468};

class ListThread : public deliverytest::InstallationTest {
protected:
  void TearDown() override {
    SetListBatchObserverForTest(nullptr);
    platform::SetFileLockTimeoutForTest(std::chrono::milliseconds(0));
    WaitForListThreads();
    InstallationTest::TearDown();
  }
  // The list news@example.test (not stored) with members.txt holding lines.
  TUserSettings List(const std::string& lines) {
    dir.Put("members.txt", lines);
    TUserSettings l = accounttest::OfType(kAccountList, "news");
    LS::kMemberFile.Set(l.bytes, dir.Sys("members.txt"));
    LS::kSenderReceivesOwn.Set(l.bytes, true);
    return l;
  }
  // A distribution's start: the posting copied into the temporary folder.
  TListThreadStart Start(const TUserSettings& list) {
    dir.Put("temp/posting.tmp", "Subject: s\r\n\r\nbody\r\n");
    TListThreadStart s;
    s.messageFile = testsupport::MessageFile(dir.Sys("temp/posting.tmp"));
    s.poster = "<p@other.test>";
    s.memberArgument = dir.Sys("members.txt");
    s.domain = "example.test";
    s.list = list;
    s.messageId = "ID1";
    return s;
  }
  // The personal copy of each member (by its recipient list) of a
  // distribution of posting with personalisation on.
  std::map<std::string, std::string> PersonalCopies(const std::string& members, const std::string& posting) {
    TUserSettings list = List(members);
    kPersonaliseByte.Set(list.bytes, 1);
    std::mutex mu;
    std::map<std::string, std::string> copies;
    SetListBatchObserverForTest([&](const TSMTPConnection& c) {
      std::lock_guard<std::mutex> g(mu);
      copies[c.recipients] = ReadWholeFile(deliverytest::LinuxForm(testsupport::PathText(c.Get(CL::kMessageFile))));
    });
    TListThreadStart s = Start(list);
    dir.Put("temp/posting.tmp", posting);
    StartListThread(s);
    WaitForListThreads();
    SetListBatchObserverForTest(nullptr);
    return copies;
  }
  std::string ListFolder() const {
    return deliverytest::LinuxForm(ServerSettings().Get(kSettingsMailDir)) + "example.test/news/";
  }
  // Adds a message with this subject (from "F <f@remote.test>", body
  // "Body " + subject) to the list's digest.
  bool AddDigest(const TUserSettings& list, const std::string& subject) {
    dir.Put("d.eml", "From: F <f@remote.test>\r\nSubject: " + subject + "\r\n\r\nBody " + subject + "\r\n");
    TSMTPConnection c;
    c.Set(CL::kMessageFile, testsupport::MessageFile(dir.Sys("d.eml")));
    return AddMessageToListDigest(c, list.bytes, "example.test").Taken();
  }
  // Whether the digest files hold exactly the messages of one of the
  // subject lists, numbered in order, each index line with its entry.
  ::testing::AssertionResult DigestHolds(const std::vector<std::vector<std::string>>& choices) {
    const auto [indexFile, bodyFile] = DigestFiles();
    const std::string index = ReadWholeFile(indexFile), body = ReadWholeFile(bodyFile);
    const std::string d = "----------------------------\r\n";
    for (const auto& subjects : choices) {
      std::string wantIndex, wantBody;
      for (size_t n = 1; n <= subjects.size(); ++n) {
        const std::string& s = subjects[n - 1];
        wantIndex += s + " [F <f@remote.test>]\r\n";
        wantBody += d + "Message " + std::to_string(n) + "\r\n" + d + "\r\nFrom: F <f@remote.test>\r\nTo: \r\n" +
                    "Subject: " + s + "\r\n\r\nBody " + s + "\r\n\r\n";
      }
      if (index == wantIndex && body == wantBody) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "index:\n" << index << "body:\n" << body;
  }
  std::pair<std::string, std::string> DigestFiles() const {
    const platform::DateParts d = platform::DecodeDateTime(platform::NowLocal());
    char date[16];
    std::snprintf(date, sizeof date, "%04d%02d%02d", d.year, d.month, d.day);
    return {ListFolder() + date + ".lst", ListFolder() + date + ".tmp"};
  }
};

TEST_F(ListThread, WaitsForLockZeroAndEndsByDone) {
  const TUserSettings list = List("a@remote.test\r\nb@remote.test\r\n");
  std::atomic<int> batches{0};
  SetListBatchObserverForTest([&](const TSMTPConnection& c) {
    EXPECT_EQ(c.recipients, "<a@remote.test>;<b@remote.test>;");
    ++batches;
  });
  {
    TGlobalLockGuard lock(0);
    StartListThread(Start(list));
    // The snapshot was taken by the caller; the work waits for lock 0.
    EXPECT_EQ(TempFiles().size(), 2u);
    EXPECT_EQ(RunningListThreads(), 1u);
    EXPECT_EQ(batches.load(), 0);
  }
  Done();
  EXPECT_EQ(RunningListThreads(), 0u);
  EXPECT_EQ(batches.load(), 1);
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});
  EXPECT_EQ(deliverytest::QueuedMessages().size(), 1u);
}

TEST_F(ListThread, RateWindowWaitsOnTheClock) {
  platform::FakeClock clock(0, 1000000);
  platform::ScopedClock scoped(clock);
  std::string lines;
  for (int i = 10; i < 15; ++i) lines += "r" + std::to_string(i) + "@remote.test\r\n";
  TUserSettings list = List(lines);
  LS::kMembersPerMinute.Set(list.bytes, 2);
  std::mutex mu;
  std::vector<std::pair<int64_t, std::string>> seen;
  SetListBatchObserverForTest([&](const TSMTPConnection& c) {
    std::lock_guard<std::mutex> g(mu);
    seen.emplace_back(platform::MonotonicMicros() - 1000000, c.recipients);
  });
  StartListThread(Start(list));
  WaitForListThreads();
  const std::vector<std::pair<int64_t, std::string>> expected = {
      {0, "<r10@remote.test>;<r11@remote.test>;"},
      {60000000, "<r12@remote.test>;<r13@remote.test>;"},
      {120000000, "<r14@remote.test>;"}};
  EXPECT_EQ(seen, expected);
  // Waited in steps of a second, twice a minute.
  EXPECT_EQ(clock.Slept(), 120000000);
}

// Personal copies: every "{{name}}" of a line that holds both braces is
// the member's variable of that name (any letter case, URL-decoded, "+" a
// blank), empty when the member has none; names are taken as written
// between the braces, trimmed, and must appear exactly so to be replaced.
TEST_F(ListThread, PersonalCopiesKeepTheirText) {
  const std::string members = "ann@remote.test;;x=1&FIRST=Jean+Luc&last=O%27Neil&amp=a%26b\r\nbob@remote.test;;x=2\r\n";
  const std::string longName(300, 'n');
  struct Case {
    const char* what;
    std::string posting;
    std::string ann;  // the copy's text from the blank line on
    std::string bob;
  };
  const Case cases[] = {
      {"names in any case, blanks kept around a name", "Dear {{first}},\r\nsee {{FIRST}} and {{ first }}.\r\n",
       "Dear Jean Luc,\r\nsee Jean Luc and {{ first }}.\r\n", "Dear ,\r\nsee  and {{ first }}.\r\n"},
      {"a name repeated on a line and over many lines", "{{last}}{{last}} {{first}}\r\n{{last}}\r\n{{last}}\r\n",
       "O'NeilO'Neil Jean Luc\r\nO'Neil\r\nO'Neil\r\n", " \r\n\r\n\r\n"},
      {"braces on different lines are no field", "a {{first\r\n}} b\r\n}} {{first}}\r\n",
       "a {{first\r\n}} b\r\n}} Jean Luc\r\n", "a {{first\r\n}} b\r\n}} \r\n"},
      {"braces around braces", "{{{{first}} {{first}}} x{{}}y {{ }} {{amp}}\r\n",
       "{{Jean Luc Jean Luc} x{{}}y {{ }} a&b\r\n", "{{ } x{{}}y {{ }} \r\n"},
      {"overlapping fields: the name found first wins", "{{x{{first}} {{a} }} {{a}}}\r\n",
       "{{xJean Luc {{a} }} \r\n", "{{x {{a} }} \r\n"},
      {"an unclosed field after a closed one", "{{first}} and {{last\r\n", "Jean Luc and {{last\r\n",
       " and {{last\r\n"},
      // The copy is message data: a bare LF or CR becomes CR LF.
      {"LF line ends and a last line without one", "A {{first}}\nB {{last}}", "A Jean Luc\r\nB O'Neil",
       "A \r\nB "},
      {"a CR inside a line", "A {{first}}\rB {{first}}\r\n", "A Jean Luc\r\nB Jean Luc\r\n", "A \r\nB \r\n"},
      {"a name longer than 255 bytes stays", "{{" + longName + "}} {{x}}\r\n", "{{" + longName + "}} 1\r\n",
       "{{" + longName + "}} 2\r\n"},
      {"a system variable as a name", "from {{%%sender%%}} to {{first}}\r\n",
       "from <> to Jean Luc\r\n", "from <> to \r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const auto copies = PersonalCopies(members, "Subject: News for {{first}}\r\n\r\n" + k.posting);
    ASSERT_EQ(copies.size(), 2u);
    const std::string& ann = copies.at("<ann@remote.test>;");
    const std::string& bob = copies.at("<bob@remote.test>;");
    EXPECT_EQ(ann, "Subject: News for Jean Luc\r\n\r\n" + k.ann);
    EXPECT_EQ(bob, "Subject: News for \r\n\r\n" + k.bob);
    EXPECT_EQ(TempFiles(), std::vector<std::string>{});
  }
}

// A member's value is put in as it is: braces in it are text, not a field.
TEST_F(ListThread, PersonalValuesAreNotReadForFields) {
  const auto copies = PersonalCopies("cy@remote.test;;first=%7B%7Blast%7D%7D&last=L\r\n",
                                     "Subject: s\r\n\r\n{{first}} {{last}}\r\n");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies.begin()->second, "Subject: s\r\n\r\n{{last}} L\r\n");
}

// Personal copies cost in proportion to the posting: twice the lines (each
// with two fields) are twice the work, and each copy is one pass over it.
TEST_F(ListThread, PersonalisationWorkGrowsWithThePost) {
  const std::string members = "ann@remote.test;;first=Ann&last=Smith\r\nbob@remote.test;;first=Bob\r\n";
  std::vector<uint64_t> work;
  std::vector<size_t> sizes;
  for (int lines : {1000, 2000}) {
    std::string posting = "Subject: s\r\n\r\n";
    for (int i = 0; i < lines; ++i)
      posting += "Dear {{first}}, line " + std::to_string(i) + " for {{last}}.\r\n";
    const uint64_t before = ListPersonalisationWorkForTest();
    ASSERT_EQ(PersonalCopies(members, posting).size(), 2u);
    work.push_back(ListPersonalisationWorkForTest() - before);
    sizes.push_back(posting.size());
  }
  // The names collected once and a copy per member: a few passes in all.
  EXPECT_LE(work[0], 6 * sizes[0]) << work[0];
  EXPECT_LE(work[1], 6 * sizes[1]) << work[1];
  EXPECT_LE(double(work[1]), 2.2 * double(work[0])) << work[0] << " " << work[1];
}

TEST_F(ListThread, DigestWaitsForTheIndexLock) {
  dir.Put("m.eml", "From: x@remote.test\r\nSubject: s\r\n\r\nb\r\n");
  const TUserSettings list = List("");
  TSMTPConnection c;
  c.Set(CL::kMessageFile, testsupport::MessageFile(dir.Sys("m.eml")));
  const auto [indexFile, bodyFile] = DigestFiles();
  fs::create_directories(ListFolder());
  // Another writer holds the index: nothing is written beside it.
  platform::File holder;
  ASSERT_EQ(holder.Open(platform::LinuxPath(indexFile), platform::FileAccess::ReadWrite,
                        platform::FileCreate::OpenOrCreate),
            0);
  ASSERT_EQ(platform::LockFile(holder, true), 0);
  platform::SetFileLockTimeoutForTest(std::chrono::milliseconds(50));
  EXPECT_FALSE(AddMessageToListDigest(c, list.bytes, "example.test"));
  EXPECT_EQ(ReadWholeFile(indexFile), "");
  EXPECT_FALSE(fs::exists(bodyFile));
  holder.Close();
  EXPECT_TRUE(AddMessageToListDigest(c, list.bytes, "example.test"));
  EXPECT_EQ(ReadWholeFile(indexFile), "s [x@remote.test]\r\n");
  EXPECT_NE(ReadWholeFile(bodyFile).find("Message 1\r\n"), std::string::npos);
}

// An entry stopped before each of its file steps (as a process killed
// there): the files hold the earlier entries, or these and the stopped one
// whole, and the next entry takes the next number with its index line.
TEST_F(ListThread, DigestInStepAfterAStopAtEachStep) {
  const TUserSettings list = List("");
  int step = 1;
  for (;; ++step) {
    SCOPED_TRACE("stopped before step " + std::to_string(step));
    fs::remove_all(ListFolder());
    AddDigest(list, "A");
    AddDigest(list, "B");
    bool stopped = false;
    SetListDigestStepHookForTest([&](int n) {
      if (n != step) return true;
      stopped = true;
      return false;
    });
    AddDigest(list, "C");
    SetListDigestStepHookForTest(nullptr);
    if (!stopped) {
      EXPECT_TRUE(DigestHolds({{"A", "B", "C"}}));
      break;
    }
    AddDigest(list, "D");
    EXPECT_TRUE(DigestHolds({{"A", "B", "D"}, {"A", "B", "C", "D"}}));
    AddDigest(list, "E");
    EXPECT_TRUE(DigestHolds({{"A", "B", "D", "E"}, {"A", "B", "C", "D", "E"}}));
  }
  EXPECT_GT(step, 2);
}

// A digest journal is acted on only when this account wrote it and no one
// else may write it: one planted by another account, opened to others or
// with a second name leaves the entries as they are; our own is acted on.
TEST_F(ListThread, OnlyTheLibrarysOwnDigestJournalCutsTheFiles) {
  const TUserSettings list = List("");
  const struct {
    const char* what;
    uid_t owner;
    mode_t mode;
    bool secondName;
    bool actedOn;
  } cases[] = {
      {"another account's", 65534, 0644, false, false},
      {"writable by others", ::geteuid(), 0666, false, false},
      {"writable by the group", ::geteuid(), 0664, false, false},
      {"with a second name", ::geteuid(), 0644, true, false},
      {"this account's own", ::geteuid(), 0644, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.owner != ::geteuid() && ::geteuid() != 0) continue;  // only root can give a file away
    fs::remove_all(ListFolder());
    AddDigest(list, "A");
    AddDigest(list, "B");
    const std::string journal = DigestFiles().first.substr(0, DigestFiles().first.size() - 4) + ".jnl";
    std::ofstream(journal, std::ios::binary) << "0 0 1 1\r\n";
    ASSERT_EQ(::chown(journal.c_str(), c.owner, ::getegid()), 0);
    ASSERT_EQ(::chmod(journal.c_str(), c.mode), 0);
    if (c.secondName) {
      ASSERT_EQ(::link(journal.c_str(), (ListFolder() + "second").c_str()), 0);
    }
    AddDigest(list, "C");
    if (c.actedOn) {
      EXPECT_TRUE(DigestHolds({{"C"}}));
    } else {
      EXPECT_TRUE(DigestHolds({{"A", "B", "C"}}));
    }
  }
}

// A disk that fails the k-th writing call of an entry (a write cut short
// half-way, a flush, a rename, a cut, a removal): the entry is whole or
// not there at all, and the next entry is numbered in step.
struct DigestDisk {
  static inline platform::FileSyscalls real{};
  static inline int calls = 0;
  static inline int failAt = 0;
  static bool Fail() { return ++calls == failAt; }
  static long Write(int fd, const void* data, size_t size) {
    if (!Fail()) return real.write(fd, data, size);
    if (size > 1) real.write(fd, data, size / 2);
    errno = ENOSPC;
    return -1;
  }
  static int Fsync(int fd) { return Fail() ? (errno = EIO, -1) : real.fsync(fd); }
  static int Ftruncate(int fd, int64_t size) { return Fail() ? (errno = EIO, -1) : real.ftruncate(fd, size); }
  static int Rename(const char* from, const char* to) { return Fail() ? (errno = EIO, -1) : real.rename(from, to); }
  static int Unlink(const char* path) { return Fail() ? (errno = EIO, -1) : real.unlink(path); }
};

TEST_F(ListThread, DigestInStepWhenTheDiskFailsAtEachCall) {
  const TUserSettings list = List("");
  int k = 1;
  for (;; ++k) {
    SCOPED_TRACE("call " + std::to_string(k) + " fails");
    fs::remove_all(ListFolder());
    AddDigest(list, "A");
    AddDigest(list, "B");
    platform::FileSyscalls& table = platform::FileSyscallTable();
    DigestDisk::real = table;
    DigestDisk::calls = 0;
    DigestDisk::failAt = k;
    table.write = DigestDisk::Write;
    table.fsync = DigestDisk::Fsync;
    table.ftruncate = DigestDisk::Ftruncate;
    table.rename = DigestDisk::Rename;
    table.unlink = DigestDisk::Unlink;
    const bool added = AddDigest(list, "C");
    platform::ResetFileSyscalls();
    if (DigestDisk::calls < k) {
      EXPECT_TRUE(added);
      EXPECT_TRUE(DigestHolds({{"A", "B", "C"}}));
      break;
    }
    EXPECT_TRUE(DigestHolds({{"A", "B"}, {"A", "B", "C"}}));
    // The answer tells whether the entry counts: one answered false is
    // gone once the next entry is in, so adding it again makes it once.
    EXPECT_TRUE(AddDigest(list, "D"));
    if (added)
      EXPECT_TRUE(DigestHolds({{"A", "B", "C", "D"}}));
    else
      EXPECT_TRUE(DigestHolds({{"A", "B", "D"}}));
  }
  EXPECT_GT(k, 2);
}

TEST_F(ListThread, DigestEntriesOfThreadsAtOnceKeepTheirNumbers) {
  const TUserSettings list = List("");
  constexpr int kEach = 20;
  std::string body;
  for (int i = 0; i < 200; ++i) body += "a line of a long body\r\n";
  for (const char* who : {"A", "B", "C"})
    dir.Put(std::string(who) + ".eml", "From: " + std::string(who) + "\r\nSubject: " + who + "\r\n\r\n" + body);
  std::vector<std::thread> writers;
  for (const char* who : {"A", "B", "C"})
    writers.emplace_back([&, who] {
      TSMTPConnection c;
      c.Set(CL::kMessageFile, testsupport::MessageFile(dir.Sys(std::string(who) + ".eml")));
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(AddMessageToListDigest(c, list.bytes, "example.test"));
    });
  for (auto& w : writers) w.join();
  const auto [indexFile, bodyFile] = DigestFiles();
  const std::string index = ReadWholeFile(indexFile);
  const std::string text = ReadWholeFile(bodyFile);
  const std::string d = "----------------------------\r\n";
  size_t at = 0, line = 0;
  for (int n = 1; n <= 3 * kEach; ++n) {
    const size_t end = index.find("\r\n", line);
    ASSERT_NE(end, std::string::npos) << n;
    const std::string who = index.substr(line, 1);
    EXPECT_EQ(index.substr(line, end - line), who + " [" + who + "]");
    line = end + 2;
    const std::string entry = d + "Message " + std::to_string(n) + "\r\n" + d + "\r\nFrom: " + who +
                              "\r\nTo: \r\nSubject: " + who + "\r\n\r\n" + body + "\r\n";
    ASSERT_EQ(text.compare(at, entry.size(), entry), 0) << "entry " << n;
    at += entry.size();
  }
  EXPECT_EQ(line, index.size());
  EXPECT_EQ(at, text.size());
}

}  // namespace list_thread_test
