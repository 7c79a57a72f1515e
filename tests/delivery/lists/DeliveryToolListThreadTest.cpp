// The list distribution thread and the digest on a real installation: batch
// sizes and the queue files they leave, member flags and the poster, the
// member limit and its report, the remote rate window on the virtual clock,
// personalisation against Python's URL encoding, postings that must not run
// or include anything, and the digest files with two processes writing at
// once and after a process killed at each step of an entry. The thread's
// start barrier, its end at Done and the digest lock are tested in process
// (ListThreadTest.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "delivery/DeliveryToolSupport.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/lists/ListThread.h"
#include "foundation/StringUnit.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_list_thread_test {

namespace fs = std::filesystem;
using testsupport::ReadWholeFile;
using testsupport::ToolResult;
using Strings = std::vector<std::string>;
using LS = TUserSettings::List;

// List record bytes set by the tests, by their offsets.
constexpr platform::ByteField kLocalViaQueue{2454};
constexpr platform::ByteField kExpandVariables{2457};
constexpr platform::ByteField kToPerMember{2459};
constexpr platform::ByteField kDeadTracking{2462};
constexpr platform::ByteField kPersonalise{2468};

Strings SplitLines(const std::string& text, const std::string& end = "\n") {
  Strings lines;
  for (size_t at = 0; at < text.size();) {
    size_t e = text.find(end, at);
    if (e == std::string::npos) e = text.size();
    lines.push_back(text.substr(at, e - at));
    at = e + end.size();
  }
  return lines;
}

// The recipients of a queue file: its "To: " lines right after its own
// "From: " line (the message's header follows them).
Strings QueueRecipients(const std::string& content) {
  Strings to;
  bool sender = false;
  for (const std::string& line : SplitLines(content, "\r\n")) {
    if (!sender) {
      sender = line.rfind("From: ", 0) == 0;
      continue;
    }
    if (line.rfind("To: ", 0) != 0) break;
    to.push_back(line.substr(4));
  }
  return to;
}

class DeliveryToolListThread : public deliverytest::DeliveryToolTest {
protected:
  void TearDown() override {
    SetListBatchObserverForTest(nullptr);
    platform::SetFileLockTimeoutForTest(std::chrono::milliseconds(0));
    WaitForListThreads();
    DeliveryToolTest::TearDown();
  }
  // The list news@local.test, member file members.txt with lines, its
  // record first changed by change: owner owner@remote.test, the poster
  // receives, envelope sender the owner, no "To:" per member.
  void AddList(const std::string& lines, const std::function<void(TUserSettings&)>& change = nullptr) {
    install_.Put("members.txt", lines);
    TUserSettings list = accounttest::OfType(1, "news");
    LS::kMemberFile.Set(list.bytes, install_.Sys("members.txt"));
    LS::kModerator.Set(list.bytes, "owner@remote.test");
    LS::kSenderReceivesOwn.Set(list.bytes, true);
    LS::kEnvelopeSender.Set(list.bytes, 2);
    if (change) change(list);
    listIndex_ = AddUser("local.test", list.bytes.data(), int32_t(kUserSettingsSize));
    ASSERT_GE(listIndex_, 0);
  }
  void RemoveList() { ASSERT_EQ(DeleteUser("local.test", listIndex_), 0); }
  // The posting from poster@remote.test with head (after From and To) and
  // body.
  std::string Posting(const std::string& body = "Hello members\r\n", const std::string& head = "Subject: News\r\n") {
    work.Put("post.eml", "From: Poster <poster@remote.test>\r\nTo: news@local.test\r\n" + head + "\r\n" + body);
    return work.Sys("post.eml");
  }
  // list-thread news@local.test --batches with the options first.
  ToolResult Distribute(const Strings& options, const std::string& body = "Hello members\r\n",
                        const std::string& head = "Subject: News\r\n") {
    Strings args = {"--ctx", "file=" + Posting(body, head), "--ctx", "sender=<Poster@Remote.test>", "--ctx",
                    "msgid=ABCD1234",
                    "--set", "41=1", "--set", "421=1000"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"list-thread", "news@local.test", "--batches"});
    ToolResult t = Run(args);
    EXPECT_EQ(t.code, 0) << t.err;
    return t;
  }
  // "N" per batch line of list-thread's output.
  static Strings BatchSizes(const std::string& out) {
    Strings sizes;
    for (const std::string& line : SplitLines(out)) sizes.push_back(GetFieldByIndex(line, 1, ' '));
    return sizes;
  }
  // The recipient list of each batch.
  static Strings BatchRecipients(const std::string& out) {
    Strings r;
    for (const std::string& line : SplitLines(out)) r.push_back(GetFieldByIndex(line, 3, ' '));
    return r;
  }
  // Queue files by content.
  static Strings QueueFiles() {
    Strings contents;
    for (const std::string& f : deliverytest::QueuedMessages()) contents.push_back(ReadWholeFile(f));
    std::sort(contents.begin(), contents.end());
    return contents;
  }
  Strings TempFolderFiles() const {
    Strings out;
    const std::string temp = deliverytest::LinuxForm(ServerSettings().Get(kSettingsTempDir));
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(temp, ec)) out.push_back(e.path().filename().string());
    return out;
  }
  std::string ListFolder() const {
    return deliverytest::LinuxForm(ServerSettings().Get(kSettingsMailDir)) + "local.test/news/";
  }
  // Today's digest file names (index, body) by the local date.
  std::pair<std::string, std::string> DigestFiles() const {
    const platform::DateParts d = platform::DecodeDateTime(platform::NowLocal());
    char date[16];
    std::snprintf(date, sizeof date, "%04d%02d%02d", d.year, d.month, d.day);
    return {ListFolder() + date + ".lst", ListFolder() + date + ".tmp"};
  }

  testsupport::TempDir work{"tolvane-dtool-listthread"};
  int32_t listIndex_ = -1;
};

TEST_F(DeliveryToolListThread, BatchesOfAHundredAndTheQueueFilesTheyLeave) {
  std::string lines;
  for (int i = 0; i < 250; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "m%03d@remote.test\r\n", i);
    lines += name;
  }
  AddList(lines, [](TUserSettings& l) { kDeadTracking.Set(l.bytes, 1); });
  const ToolResult t = Distribute({});
  EXPECT_EQ(BatchSizes(t.out), (Strings{"100", "100", "50"})) << t.out;

  // One queue file a batch (one domain, 1000 a file allowed): the batch is
  // what cuts, with the list file and the posting's id on each.
  const Strings files = QueueFiles();
  ASSERT_EQ(files.size(), 3u);
  std::vector<size_t> counts;
  std::set<std::string> everyone;
  for (const std::string& f : files) {
    const Strings to = QueueRecipients(f);
    counts.push_back(to.size());
    everyone.insert(to.begin(), to.end());
    EXPECT_NE(f.find("ListFile: " + install_.Sys("members.txt") + "\r\n"), std::string::npos) << f.substr(0, 300);
    EXPECT_NE(f.find("OrigMsgID: ABCD1234\r\n"), std::string::npos);
    EXPECT_NE(f.find("From: <owner@remote.test>\r\n"), std::string::npos);
    EXPECT_NE(f.find("\r\n\r\nHello members\r\n"), std::string::npos);
  }
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<size_t>{50, 100, 100}));
  EXPECT_EQ(everyone.size(), 250u);
  EXPECT_TRUE(everyone.count("<m000@remote.test>") && everyone.count("<m249@remote.test>"));
  // The thread's copy of the posting, the member snapshot: nothing is left.
  EXPECT_EQ(TempFolderFiles(), Strings{});
}

TEST_F(DeliveryToolListThread, DeadLocalMemberLeavesAtTheNextDistribution) {
  AddList("ghost@local.test\r\nx@remote.test\r\n", [](TUserSettings& l) { kDeadTracking.Set(l.bytes, 1); });
  Distribute({});
  // The copies carry the member file: the member without an account is
  // written to its removal file ...
  EXPECT_EQ(ReadWholeFile(install_.Lx("members.txt.rem")), "ghost@local.test\r\n");
  EXPECT_EQ(ReadWholeFile(install_.Lx("members.txt")), "ghost@local.test\r\nx@remote.test\r\n");
  // ... and the next distribution takes it out before reading the members.
  EXPECT_EQ(BatchRecipients(Distribute({}).out), Strings{"<x@remote.test>;"});
  EXPECT_EQ(ReadWholeFile(install_.Lx("members.txt")), "x@remote.test\r\n");
  EXPECT_FALSE(fs::exists(install_.Lx("members.txt.rem")));
}

TEST_F(DeliveryToolListThread, MemberFlagsThePosterAndEmptyBatches) {
  const struct {
    const char* what;
    std::string lines;
    uint8_t defaultFlags;
    bool posterReceives;
    Strings batches;  // recipient list of each batch
  } cases[] = {
      {"flags 5 (digest) and 2 (vacation) get nothing, 3 does",
       "a@remote.test;5\r\nb@remote.test;2\r\nc@remote.test;3\r\nd@remote.test\r\n", 0, true,
       {"<c@remote.test>;<d@remote.test>;"}},
      {"the default flags stand for empty ones",
       "a@remote.test;3\r\nd@remote.test\r\ne@remote.test;0\r\n", 5, true, {"<a@remote.test>;"}},
      {"the poster is left out whatever its case and brackets",
       "POSTER <Poster@REMOTE.test>\r\nx@remote.test\r\n", 0, false, {"<x@remote.test>;"}},
      {"the poster gets a copy when asked",
       "POSTER <Poster@REMOTE.test>\r\nx@remote.test\r\n", 0, true,
       {"<poster@remote.test>;<x@remote.test>;"}},
      {"nobody left: no batch at all", "a@remote.test;2\r\nb@remote.test;4\r\n", 0, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AddList(c.lines, [&](TUserSettings& l) {
      LS::kDefaultMemberFlags.Set(l.bytes, c.defaultFlags);
      LS::kSenderReceivesOwn.Set(l.bytes, c.posterReceives);
    });
    EXPECT_EQ(BatchRecipients(Distribute({}).out), c.batches);
    RemoveList();
  }

  // A full batch just before a last member who gets nothing: the empty
  // rest is not handed on.
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += "a" + std::to_string(1000 + i) + "@remote.test\r\n";
  AddList(lines + "zz@remote.test;2\r\n");
  EXPECT_EQ(BatchSizes(Distribute({}).out), Strings{"100"});
}

TEST_F(DeliveryToolListThread, MemberLimitSendsTheOwnerAReport) {
  AddList("c@remote.test\r\na@remote.test\r\nb@remote.test\r\n",
          [](TUserSettings& l) { LS::kMaxMembers.Set(l.bytes, 2); });
  // Twice: the report goes out on every distribution over the limit.
  for (int run = 1; run <= 2; ++run) {
    testsupport::TempDir capture{"tolvane-dtool-listlimit"};
    const ToolResult t = Distribute({"--capture", capture.path()});
    EXPECT_EQ(BatchRecipients(t.out), Strings{"<a@remote.test>;<b@remote.test>;"});
    ASSERT_TRUE(fs::exists(capture.Lx("1.env"))) << "run " << run;
    EXPECT_FALSE(fs::exists(capture.Lx("2.env")));
    EXPECT_NE(ReadWholeFile(capture.Lx("1.env")).find("recipients=owner@remote.test"), std::string::npos);
    const std::string report = ReadWholeFile(capture.Lx("1.eml"));
    EXPECT_NE(report.find("Mailing list news@local.test exceeds the max number of members (2)"), std::string::npos)
        << report;
  }
}

TEST_F(DeliveryToolListThread, RemoteRateWindowOnTheVirtualClock) {
  AddJoe();
  std::string lines = "joe@local.test\r\n";
  for (int i = 1; i <= 12; ++i) lines += "r" + std::to_string(100 + i) + "@remote.test\r\n";
  AddList(lines, [](TUserSettings& l) { LS::kMembersPerMinute.Set(l.bytes, 10); });
  const ToolResult t = Distribute({"--virtual-time"});
  // The local member does not count: the tenth remote one fills the window,
  // the eleventh goes out once its minute has passed.
  const Strings batches = SplitLines(t.out);
  ASSERT_EQ(batches.size(), 2u) << t.out;
  EXPECT_EQ(batches[0].substr(0, 12), "batch 11 +0 ");
  EXPECT_EQ(batches[1], "batch 2 +60000 <r111@remote.test>;<r112@remote.test>;");

  // A source-routed local member counts as remote.
  RemoveList();
  AddList(lines, [](TUserSettings& l) {
    LS::kMembersPerMinute.Set(l.bytes, 10);
    kLocalViaQueue.Set(l.bytes, 1);
  });
  const Strings routed = SplitLines(Distribute({"--virtual-time"}).out);
  ASSERT_EQ(routed.size(), 2u);
  EXPECT_EQ(routed[0].substr(0, 12), "batch 10 +0 ");
  EXPECT_EQ(routed[0].find(" <@"), 11u) << routed[0];
  EXPECT_NE(routed[0].find(":joe@local.test>;<r101@remote.test>;"), std::string::npos) << routed[0];
  EXPECT_EQ(routed[1].substr(0, 16), "batch 3 +60000 <");
}

TEST_F(DeliveryToolListThread, PersonalCopiesAndToPerMember) {
  const std::string value = "Jean Luc & O'Neil/100% sure";
  const std::string encoded =
      deliverytest::WithoutLineEnd(deliverytest::RunPython("import sys, urllib.parse\n"
                                                           "print(urllib.parse.quote_plus(sys.argv[1]))",
                                                           {value}));
  ASSERT_NE(encoded.find('+'), std::string::npos);
  AddList("Ann <ann@remote.test>;;x=1&FIRST=" + encoded + "\r\nbob@remote.test;;x=2\r\n",
          [](TUserSettings& l) {
            kPersonalise.Set(l.bytes, 1);
            kToPerMember.Set(l.bytes, 1);
          });
  const ToolResult t = Distribute({}, "Dear {{first}},\r\nsee {{FIRST}} and {{ first }}.\r\n");
  EXPECT_EQ(BatchSizes(t.out), (Strings{"1", "1"}));
  std::map<std::string, std::string> byMember;
  for (const std::string& f : QueueFiles()) byMember[QueueRecipients(f).at(0)] = f;
  ASSERT_EQ(byMember.size(), 2u);
  const std::string& ann = byMember["<ann@remote.test>"];
  const std::string& bob = byMember["<bob@remote.test>"];
  // Any letter case finds the member's variable; a name is replaced only
  // as written between the braces, so one with blanks around it stays.
  EXPECT_NE(ann.find("Dear " + value + ",\r\nsee " + value + " and {{ first }}.\r\n"), std::string::npos) << ann;
  EXPECT_NE(bob.find("Dear ,\r\nsee  and {{ first }}.\r\n"), std::string::npos) << bob;
  EXPECT_NE(ann.find("\r\nTo: Ann <ann@remote.test>\r\n"), std::string::npos);
  EXPECT_NE(bob.find("\r\nTo: bob@remote.test\r\n"), std::string::npos);
  EXPECT_EQ(TempFolderFiles(), Strings{});
}

// A member's copy with a value from the message put in: the Subject,
// decoded, holds CR LF, a lone "." and a command. In the body the value
// becomes message data (its "." stuffed, its breaks CR LF); in a header
// field it is folded and stays within the field. Either way the queued copy
// holds no lone "." line and no bare CR or LF, so it cannot end the data
// early at the next server.
TEST_F(DeliveryToolListThread, PersonalValueFromTheMessageStaysMessageData) {
  const std::string hostile = "Subject: =?utf-8?q?x=0D=0A.=0D=0AQUIT=0D=0A?=\r\n";
  const struct {
    const char* what;
    std::string head;
    std::string body;
    std::string holds;  // the rendered value as the copy must hold it
  } cases[] = {
      {"in the body", hostile, "Hello {{%%subject%%}}\r\nBye\r\n", "\r\n\r\nHello x\r\n..\r\nQUIT\r\n"},
      {"in a header field", hostile + "X-Note: {{%%subject%%}}\r\n", "Hello\r\n", "\r\nX-Note: x\r\n\t.\r\n\tQUIT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& f : deliverytest::QueuedMessages()) fs::remove(f);
    AddList("r1@remote.test\r\n", [](TUserSettings& l) { kPersonalise.Set(l.bytes, 1); });
    Distribute({}, c.body, c.head);
    const Strings files = QueueFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string& copy = files[0];
    EXPECT_EQ(QueueRecipients(copy), Strings{"<r1@remote.test>"});
    EXPECT_NE(copy.find(c.holds), std::string::npos) << copy;
    size_t bare = 0;
    for (size_t i = 0; i < copy.size(); ++i)
      if ((copy[i] == '\r' && (i + 1 == copy.size() || copy[i + 1] != '\n')) ||
          (copy[i] == '\n' && (i == 0 || copy[i - 1] != '\r')))
        ++bare;
    EXPECT_EQ(bare, 0u) << "bare CR or LF in " << copy;
    const Strings lines = SplitLines(copy, "\r\n");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "."), 0) << copy;
    // The header block: fields and their folds only.
    const size_t head = copy.find("\r\nFrom: Poster");
    ASSERT_NE(head, std::string::npos);
    for (const std::string& line : SplitLines(copy.substr(head + 2, copy.find("\r\n\r\n") - head - 2), "\r\n"))
      EXPECT_TRUE(line.find(':') != std::string::npos || line[0] == ' ' || line[0] == '\t') << line;
    EXPECT_EQ(TempFolderFiles(), Strings{});
    RemoveList();
  }
}

TEST_F(DeliveryToolListThread, APostingNeverIncludesOrRuns) {
  install_.Put("secret.txt", "TOP-SECRET-LINE\r\n");
  const std::string include = "%%include " + install_.Sys("secret.txt") + "%%";
  const struct {
    const char* what;
    std::function<void(TUserSettings&)> change;
    std::string body;
    std::string expanded;  // what the copy holds in place of the variable
  } cases[] = {
      {"expanded once per batch", [](TUserSettings& l) { kExpandVariables.Set(l.bytes, 1); },
       "a %%sender%% b\r\n" + include + "\r\n", "a <owner@remote.test> b\r\n" + include + "\r\n"},
      {"a personal name holding %%", [](TUserSettings& l) { kPersonalise.Set(l.bytes, 1); },
       "x {{" + include + "}} y\r\nz {{%%sender%%}}\r\n", "x " + include + " y\r\nz <owner@remote.test>\r\n"},
      {"both", [](TUserSettings& l) {
         kPersonalise.Set(l.bytes, 1);
         kExpandVariables.Set(l.bytes, 1);
       },
       "x {{" + include + "}} y\r\n", "x " + include + " y\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& f : deliverytest::QueuedMessages()) fs::remove(f);
    AddList("a@remote.test\r\n", c.change);
    Distribute({}, c.body);
    const Strings files = QueueFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].find("TOP-SECRET"), std::string::npos) << files[0];
    EXPECT_NE(files[0].find("\r\n\r\n" + c.expanded), std::string::npos) << files[0];
    EXPECT_EQ(TempFolderFiles(), Strings{});
    RemoveList();
  }
}

TEST_F(DeliveryToolListThread, DigestNumbersAndIndexLines) {
  AddList("a@remote.test\r\n", [](TUserSettings& l) { LS::kDigest.Set(l.bytes, 1); });
  for (int i = 1; i <= 3; ++i) {
    work.Put("m.eml", "From: =?utf-8?Q?J=C3=B6rg?= <j@remote.test>\r\nTo: news@local.test\r\n" +
                          std::string(i == 2 ? "Reply-To: r@remote.test\r\n" : "") + "Subject: Topic " +
                          std::to_string(i) + "\r\n\r\nBody " + std::to_string(i) + "\r\n");
    const ToolResult t = Run({"--ctx", "file=" + work.Sys("m.eml"), "digest", "news@local.test"});
    ASSERT_EQ(t.code, 0) << t.err;
  }
  const auto [indexFile, bodyFile] = DigestFiles();
  EXPECT_EQ(ReadWholeFile(indexFile),
            "Topic 1 [J\xC3\xB6rg <j@remote.test>]\r\nTopic 2 [J\xC3\xB6rg <j@remote.test>]\r\n"
            "Topic 3 [J\xC3\xB6rg <j@remote.test>]\r\n");
  const std::string d = "----------------------------\r\n";
  const std::string body = ReadWholeFile(bodyFile);
  EXPECT_NE(body.find(d + "Message 3\r\n" + d + "\r\nFrom: J\xC3\xB6rg <j@remote.test>\r\nTo: news@local.test\r\n"
                          "Subject: Topic 3\r\n\r\nBody 3\r\n"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("Message 2\r\n" + d + "\r\nFrom: J\xC3\xB6rg <j@remote.test>\r\nTo: news@local.test\r\n"
                      "Reply-To: r@remote.test\r\nSubject: Topic 2\r\n\r\nBody 2\r\n"),
            std::string::npos);
  EXPECT_EQ(body.find("Message 1\r\n"), d.size());
}

// A digest entry whose process is killed (SIGKILL) before each of its file
// steps: the next process puts the files back in step, so its entry and
// every later one carry the number of their index line.
TEST_F(DeliveryToolListThread, DigestInStepAfterAKillAtEachStep) {
  AddList("a@remote.test\r\n");
  auto add = [&](const std::string& subject) {
    work.Put("m.eml", "From: F <f@remote.test>\r\nSubject: " + subject + "\r\n\r\nBody " + subject + "\r\n");
    return Run({"--ctx", "file=" + work.Sys("m.eml"), "digest", "news@local.test"}).code;
  };
  // Whether the files hold exactly one of the subject lists, in order.
  auto holds = [&](const std::vector<Strings>& choices) -> ::testing::AssertionResult {
    const auto [indexFile, bodyFile] = DigestFiles();
    const std::string index = ReadWholeFile(indexFile), body = ReadWholeFile(bodyFile);
    const std::string d = "----------------------------\r\n";
    for (const Strings& subjects : choices) {
      std::string wantIndex, wantBody;
      for (size_t n = 1; n <= subjects.size(); ++n) {
        wantIndex += subjects[n - 1] + " [F <f@remote.test>]\r\n";
        wantBody += d + "Message " + std::to_string(n) + "\r\n" + d + "\r\nFrom: F <f@remote.test>\r\nTo: \r\n" +
                    "Subject: " + subjects[n - 1] + "\r\n\r\nBody " + subjects[n - 1] + "\r\n\r\n";
      }
      if (index == wantIndex && body == wantBody) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "index:\n" << index << "body:\n" << body;
  };
  int step = 1;
  for (;; ++step) {
    SCOPED_TRACE("killed before step " + std::to_string(step));
    fs::remove_all(ListFolder());
    ASSERT_EQ(add("A"), 0);
    ASSERT_EQ(add("B"), 0);
    setenv("TOLVANE_DIGEST_KILL_AT", std::to_string(step).c_str(), 1);
    const int code = add("C");
    unsetenv("TOLVANE_DIGEST_KILL_AT");
    if (code == 0) {
      EXPECT_TRUE(holds({{"A", "B", "C"}}));
      break;
    }
    ASSERT_EQ(code, 128 + SIGKILL);
    ASSERT_EQ(add("D"), 0);
    EXPECT_TRUE(holds({{"A", "B", "D"}, {"A", "B", "C", "D"}}));
  }
  EXPECT_GT(step, 2);
}

TEST_F(DeliveryToolListThread, DigestEntriesOfTwoProcessesNeverInterleave) {
  AddList("a@remote.test\r\n");
  constexpr int kEach = 15;
  for (const char* who : {"A", "B"}) {
    std::string body;
    for (int i = 0; i < 400; ++i) body += std::string(who) + " line of a long body\r\n";
    work.Put(std::string(who) + ".eml", "From: " + std::string(who) + " <x@remote.test>\r\nSubject: " + who +
                                            "\r\n\r\n" + body);
  }
  std::vector<std::thread> posters;
  std::atomic<int> failures{0};
  for (const char* who : {"A", "B"})
    posters.emplace_back([&, who] {
      for (int i = 0; i < kEach; ++i)
        if (Run({"--ctx", "file=" + work.Sys(std::string(who) + ".eml"), "digest", "news@local.test"}).code != 0)
          ++failures;
    });
  for (auto& p : posters) p.join();
  EXPECT_EQ(failures.load(), 0);

  const auto [indexFile, bodyFile] = DigestFiles();
  const Strings index = SplitLines(ReadWholeFile(indexFile), "\r\n");
  ASSERT_EQ(index.size(), size_t(2 * kEach));
  // Entry N is whole, carries number N, and is the message of index line N.
  const std::string d = "----------------------------\r\n";
  const std::string body = ReadWholeFile(bodyFile);
  size_t at = 0;
  for (size_t n = 1; n <= index.size(); ++n) {
    const std::string head = d + "Message " + std::to_string(n) + "\r\n" + d + "\r\n";
    ASSERT_EQ(body.compare(at, head.size(), head), 0) << "entry " << n;
    const std::string who = index[n - 1].substr(0, 1);
    std::string rest;
    for (int i = 0; i < 400; ++i) rest += who + " line of a long body\r\n";
    const std::string entry = head + "From: " + who + " <x@remote.test>\r\nTo: \r\nSubject: " + who + "\r\n\r\n" +
                              rest + "\r\n";
    ASSERT_EQ(body.compare(at, entry.size(), entry), 0) << "entry " << n;
    at += entry.size();
  }
  EXPECT_EQ(at, body.size());
}

// A host program (bin/tolvane-fork-host) hands a posting to the list, lets
// the distribution end without waiting for it, forks, and the child starts
// and joins one thread of its own before exit(0). The child ends with 0:
// it never joins the parent's distribution, whose handle may name its own
// thread. Each run queues the member's copy once. Three runs.
TEST_F(DeliveryToolListThread, ForkedChildOfAHostExitsCleanly) {
  AddList("r1@remote.test\r\n");
  const std::string temp = ServerSettings().Get(kSettingsTempDir);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    const std::string posting = temp + "fork" + std::to_string(run) + ".tmp";
    {
      std::ofstream out(deliverytest::LinuxForm(posting), std::ios::binary);
      out << "From: Poster <poster@remote.test>\r\nTo: news@local.test\r\nSubject: News\r\n\r\nHello\r\n";
    }
    const ToolResult t = testsupport::RunBuiltTool("tolvane-fork-host", {InstallArg(), "news@local.test", posting});
    EXPECT_EQ(t.out, "child exit 0\n") << t.err;
    EXPECT_EQ(t.code, 0) << t.err;
    EXPECT_EQ(QueueFiles().size(), size_t(run + 1));
  }
}

// The same host, busy: a thread of its own hands postings to the list one
// after another (the distributions spool, the queue workers run and log)
// while the host forks children one at a time, and another host thread
// compiles and matches patterns and dates mail. Half of the children exit
// at once, half first call in (the queue's worker count and log, the queue
// folder, a setting, a pattern, a mail date). Every child ends: none waits
// on a lock that a thread it does not have held at the fork, ours or the C
// library's zone rules (such a child ends by its own alarm and counts as
// hung). TOLVANE_FORK_HOST_FORKS sets the count by hand (60 by default).
TEST_F(DeliveryToolListThread, ForkedChildrenOfABusyHostAllEnd) {
  AddList("r1@remote.test\r\n");
  const std::string posting = ServerSettings().Get(kSettingsTempDir) + "busy.tmp";
  {
    std::ofstream out(deliverytest::LinuxForm(posting), std::ios::binary);
    out << "From: Poster <poster@remote.test>\r\nTo: news@local.test\r\nSubject: News\r\n\r\nHello\r\n";
  }
  const char* given = std::getenv("TOLVANE_FORK_HOST_FORKS");
  long left = given && *given ? std::atol(given) : 60;
  // A bigger count runs as several hosts, each well within a tool's time.
  for (int run = 0; left > 0; ++run) {
    const std::string forks = std::to_string(std::min(left, 100L));
    left -= 100;
    const ToolResult t =
        testsupport::RunBuiltTool("tolvane-fork-host", {InstallArg(), "news@local.test", posting, forks});
    ASSERT_EQ(t.out, "forks " + forks + " ended " + forks + " hung 0 other 0\n") << "run " << run << ": " << t.err;
    ASSERT_EQ(t.code, 0) << t.err;
  }
}

}  // namespace
