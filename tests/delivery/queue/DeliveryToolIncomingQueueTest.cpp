// tolvane-delivery's incoming-queue commands: spool, queue-local and drain
// on an installation, the workers delivering directly (--direct); the tool
// ending while a worker runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <ostream>
#include <utility>
#include <vector>

#include "core/AccountRecord.h"
#include "core/CommandUnit.h"
#include "delivery/DeliveryToolSupport.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/IncomingEnvelope.h"
#include "platform/Process.h"
#include "support/AccountTestSupport.h"
#include "support/FakeService.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"
#include "support/MessageFileNames.h"

namespace delivery_tool_incoming_queue_test {

namespace fs = std::filesystem;
using deliverytest::LinuxForm;
using testsupport::ToolResult;

class DeliveryToolIncomingQueue : public deliverytest::DeliveryToolTest {
protected:
  static std::vector<std::string> Files(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(LinuxForm(folder), ec))
      if (!e.is_directory()) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The "To: " lines of the outgoing queue files.
  static std::vector<std::string> QueuedTo() {
    std::vector<std::string> out;
    for (const std::string& n : Files(testsupport::OutgoingQueueText())) {
      const std::string text = testsupport::ReadWholeFile(LinuxForm(testsupport::OutgoingQueueText()) + "/" + n);
      const size_t at = text.find("To: ");
      if (at != std::string::npos) out.push_back(text.substr(at + 4, text.find("\r\n", at) - at - 4));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The message files in the mailbox of alias@local.test.
  std::vector<std::string> Stored(const std::string& alias) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(install_.Lx("mail/local.test/" + alias), ec))
      if (e.is_regular_file() && (e.path().extension() == ".tmp" || e.path().extension() == ".imap"))
        out.push_back(testsupport::ReadWholeFile(e.path().string()));
    return out;
  }
  void AddUsers(const std::vector<std::string>& aliases) {
    for (const std::string& alias : aliases) {
      TUserSettings u = accounttest::User(alias);
      ASSERT_GE(AddUser("local.test", u.bytes.data(), int32_t(kUserSettingsSize)), 0) << alias;
    }
  }
  // A file where the mailbox folder of alias@local.test should be: its
  // store fails.
  void BlockMailbox(const std::string& alias) {
    fs::remove_all(install_.Lx(std::string("mail/local.test/") + alias));
    install_.Put("mail/local.test/" + alias, "not a folder");
  }
  // The envelopes waiting in the incoming queue: recipients and try byte.
  std::vector<std::pair<std::string, int>> Waiting() const {
    std::vector<std::pair<std::string, int>> out;
    for (const std::string& n : Files(testsupport::IncomingQueueText())) {
      if (n.substr(n.size() - 4) != ".dat") continue;
      TSMTPConnection c;
      ReadWriteIncomingEnvelope(c, testsupport::IncomingQueueText() + n, true);
      out.emplace_back(c.recipients, int(c.Get(TSMTPConnectionLayout::kQueueTries)));
    }
    return out;
  }
  // The files in the queue's folder of held entries.
  static std::vector<std::string> Held() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(LinuxForm(testsupport::IncomingQueueText()) + "/held", ec))
      names.push_back(e.path().filename().string());
    return names;
  }
  std::string Logs() const {
    std::string logs;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(install_.Lx("logs"), ec))
      if (e.is_regular_file()) logs += testsupport::ReadWholeFile(e.path().string());
    return logs;
  }
  testsupport::TempDir work{"tolvane-dtool-iqueue"};
};

// With no worker allowed (458 = -1) the messages wait: spool moves the
// file and resets the context, queue-local copies it with a new list and a
// depth raised for the spool only, depth 32 is dropped; a drain then
// delivers both and leaves the queue folder empty.
TEST_F(DeliveryToolIncomingQueue, SpoolQueueLocalAndDrain) {
  work.Put("a.eml", "Subject: a\r\n\r\na\r\n");
  work.Put("b.eml", "Subject: b\r\n\r\nb\r\n");
  const std::vector<std::string> ctx = {"--set", "458=-1", "--ctx", "sender=<ann@far.test>", "--ctx", "state=4"};
  auto with = [&](std::vector<std::string> args) {
    std::vector<std::string> all = ctx;
    all.insert(all.end(), args.begin(), args.end());
    return Run(all);
  };
  const ToolResult s = with({"--ctx", "file=" + work.Sys("a.eml"), "--ctx", "rcpts=<bob@far.test>;", "--ctx",
                             "depth=31", "--dump", "spool", "--move", "--reset"});
  EXPECT_EQ(s.out.substr(0, 2), "1\n") << s.err;
  EXPECT_NE(s.out.find("\nstate=0\n"), std::string::npos) << s.out;
  EXPECT_FALSE(fs::exists(work.Lx("a.eml")));

  const ToolResult q = with({"--ctx", "file=" + work.Sys("b.eml"), "--ctx", "rcpts=<bob@far.test>;", "--ctx",
                             "depth=5", "--dump", "queue-local", "kim@far.test"});
  EXPECT_EQ(q.out.substr(0, 2), "1\n") << q.err;
  EXPECT_NE(q.out.find("\ndepth=5\n"), std::string::npos) << q.out;
  EXPECT_NE(q.out.find("\nstate=4\n"), std::string::npos) << q.out;
  EXPECT_TRUE(fs::exists(work.Lx("b.eml")));

  const ToolResult dropped =
      with({"--ctx", "file=" + work.Sys("b.eml"), "--ctx", "rcpts=<bob@far.test>;", "--ctx", "depth=31",
            "queue-local", "--move"});
  EXPECT_EQ(dropped.out, "0\n") << dropped.err;
  EXPECT_FALSE(fs::exists(work.Lx("b.eml")));

  std::vector<std::string> waiting = Files(testsupport::IncomingQueueText());
  EXPECT_EQ(waiting.size(), 4u);  // two messages, two envelopes
  const ToolResult d = Run({"drain", "--direct"});
  EXPECT_EQ(d.out, "0\n") << d.err;
  EXPECT_TRUE(Files(testsupport::IncomingQueueText()).empty());
  EXPECT_EQ(QueuedTo(), (std::vector<std::string>{"<bob@far.test>", "<kim@far.test>"}));
}

// A log name tag with a letter beyond ASCII, from path.dat line 4: the spool
// answers 1, the worker it started takes the message under the name the
// spool wrote and delivers it, and the queue folder is left empty.
TEST_F(DeliveryToolIncomingQueue, TagBeyondAsciiIsDelivered) {
  install_.Put("path.dat", "\r\n\r\n\r\nn\xC5\x93ud7-\r\n");
  work.Put("a.eml", "Subject: a\r\n\r\na\r\n");
  const ToolResult s = Run({"--ctx", "sender=<ann@far.test>", "--ctx", "state=4", "--ctx", "file=" + work.Sys("a.eml"),
                            "--ctx", "rcpts=<bob@far.test>;", "spool", "--move", "--direct"});
  EXPECT_EQ(s.out, "1\n") << s.err;
  EXPECT_FALSE(fs::exists(work.Lx("a.eml")));
  EXPECT_TRUE(Files(testsupport::IncomingQueueText()).empty());
  EXPECT_EQ(QueuedTo(), std::vector<std::string>{"<bob@far.test>"});
}

// A message spooled for bob, whose mailbox folder cannot be written (a file
// in its place), and carol: carol gets it, bob's recipient stays in the
// queue with its failed try counted and logged, and no drain takes it
// before its hour is up. Once the folder can be written, the next drain
// after that hour delivers it: each recipient has the message once, the
// queue is empty and the sender got no report.
TEST_F(DeliveryToolIncomingQueue, FailedStoreStaysQueuedUntilItWorks) {
  AddUsers({"bob", "carol"});
  BlockMailbox("bob");
  const std::string body = "Subject: a\r\n\r\nfor bob and carol\r\n";
  work.Put("a.eml", body);
  const ToolResult s =
      Run({"--now", "2030-01-01 10:00:00.000", "--ctx", "sender=<ann@far.test>", "--ctx", "state=4", "--ctx",
           "file=" + work.Sys("a.eml"), "--ctx", "rcpts=<bob@local.test>;<carol@local.test>;", "spool", "--move"});
  EXPECT_EQ(s.out, "1\n") << s.err;
  EXPECT_FALSE(fs::exists(work.Lx("a.eml")));
  EXPECT_EQ(Stored("carol"), std::vector<std::string>{body});
  using W = std::vector<std::pair<std::string, int>>;
  EXPECT_EQ(Waiting(), (W{{"<bob@local.test>;", 0x81}})) << "one try failed, the stages ran";
  EXPECT_NE(Logs().find("not delivered to <bob@local.test>;: try 1 of 72 failed, queued again"), std::string::npos);

  // Not due yet: the drain leaves it.
  ToolResult d = Run({"--now", "2030-01-01 10:59:00.000", "drain"});
  EXPECT_EQ(d.out, "0\n") << d.err;
  EXPECT_EQ(Waiting(), (W{{"<bob@local.test>;", 0x81}}));

  fs::remove(install_.Lx("mail/local.test/bob"));
  d = Run({"--now", "2030-01-01 11:00:01.000", "drain"});
  EXPECT_EQ(d.out, "0\n") << d.err;
  EXPECT_TRUE(Files(testsupport::IncomingQueueText()).empty());
  EXPECT_EQ(Stored("bob"), std::vector<std::string>{body});
  EXPECT_EQ(Stored("carol"), std::vector<std::string>{body});
  EXPECT_TRUE(QueuedTo().empty()) << "no report to the sender";
}

// A store that keeps failing: with three tries allowed and no wait between
// them, one spool's drain tries bob three times, then the sender (ann, a
// local account) gets one failure report naming bob, and the message
// leaves the queue.
TEST_F(DeliveryToolIncomingQueue, TriesUsedUpGiveOneFailureReport) {
  AddUsers({"bob", "ann"});
  BlockMailbox("bob");
  work.Put("a.eml", "Subject: a\r\n\r\nfor bob\r\n");
  const ToolResult s = Run({"--wait", "queue-retry=1", "--ctx", "sender=<ann@local.test>", "--ctx", "state=4", "--ctx",
                            "file=" + work.Sys("a.eml"), "--ctx", "rcpts=<bob@local.test>;", "spool", "--move",
                            "--tries", "3"});
  EXPECT_EQ(s.out, "1\n") << s.err;
  EXPECT_TRUE(Files(testsupport::IncomingQueueText()).empty());
  const std::vector<std::string> reports = Stored("ann");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("Returned mail"), std::string::npos);
  EXPECT_NE(reports[0].find("\r\n<bob@local.test>\r\n"), std::string::npos);
  EXPECT_NE(reports[0].find("<<< 451 4.3.5"), std::string::npos);
  EXPECT_NE(reports[0].find("for bob"), std::string::npos) << "the report carries the message";
  const std::string logs = Logs();
  EXPECT_NE(logs.find("try 2 of 3 failed, queued again"), std::string::npos);
  EXPECT_NE(logs.find("try 3 failed, the last: failure report to the sender"), std::string::npos);
}

// A queue entry whose envelope says "one try failed, the filter stages
// ran" (the try byte 0x81) for a message the size stage refuses (100 bytes
// against a server limit of 10). The retry state counts only in the queue's
// own envelope: then the drain only delivers it to bob. An envelope anyone
// else could have planted (open to other writers, with a second name, owned
// by another account) is taken as a new message: its stages run, the size
// stage stops it, bob gets nothing and the log says why.
struct TPlantedRetryCase {
  const char* name;
  void (*plant)(const std::string& envelope, const std::string& spare);
  bool onlyDelivered;
};

TEST_F(DeliveryToolIncomingQueue, RetryStateCountsOnlyInTheQueuesOwnEnvelope) {
  const TPlantedRetryCase cases[] = {
      {"own", [](const std::string&, const std::string&) {}, true},
      {"open to others", [](const std::string& e, const std::string&) { ASSERT_EQ(::chmod(e.c_str(), 0666), 0); },
       false},
      {"second name",
       [](const std::string& e, const std::string& spare) { ASSERT_EQ(::link(e.c_str(), spare.c_str()), 0); }, false},
      {"another account", [](const std::string& e, const std::string&) {
         if (::geteuid() == 0) ASSERT_EQ(::chown(e.c_str(), 65534, 65534), 0);
         else ASSERT_EQ(::chmod(e.c_str(), 0620), 0);  // unprivileged: the group write bit instead
       },
       false},
  };
  AddUsers({"bob"});
  for (const TPlantedRetryCase& k : cases) {
    SCOPED_TRACE(k.name);
    std::error_code ec;
    fs::remove_all(LinuxForm(testsupport::IncomingQueueText()), ec);
    fs::remove_all(install_.Lx("mail/local.test/bob"), ec);
    fs::remove_all(install_.Lx("logs"), ec);
    fs::remove(work.Lx("spare.dat"), ec);
    work.Put("a.eml", "Subject: a\r\n\r\nfor bob\r\n");
    const ToolResult s = Run({"--set", "458=-1", "--ctx", "sender=<ann@far.test>", "--ctx", "state=4", "--ctx",
                              "size=100", "--ctx", "file=" + work.Sys("a.eml"), "--ctx", "rcpts=<bob@local.test>;",
                              "spool", "--move"});
    ASSERT_EQ(s.out, "1\n") << s.err;
    std::string envelope;
    for (const std::string& n : Files(testsupport::IncomingQueueText()))
      if (n.size() > 4 && n.substr(n.size() - 4) == ".dat") envelope = n;
    ASSERT_FALSE(envelope.empty());
    TSMTPConnection c;
    ReadWriteIncomingEnvelope(c, testsupport::IncomingQueueText() + envelope, true);
    c.Set(TSMTPConnectionLayout::kQueueTries, uint8_t(0x81));
    ASSERT_TRUE(ReadWriteIncomingEnvelope(c, testsupport::IncomingQueueText() + envelope, false));
    k.plant(LinuxForm(testsupport::IncomingQueueText()) + "/" + envelope, work.Lx("spare.dat"));

    const ToolResult d = Run({"--now", "2030-01-01 11:00:01.000", "--set", "86=1", "--set", "87=10", "drain"});
    EXPECT_EQ(d.out, "0\n") << d.err;
    EXPECT_EQ(Stored("bob").size(), k.onlyDelivered ? 1u : 0u);
    EXPECT_EQ(Logs().find("retry state is ignored") != std::string::npos, !k.onlyDelivered);
    EXPECT_TRUE(Files(testsupport::IncomingQueueText()).empty());
  }
}

// alice forwards to bob; bob's store fails and, with one try allowed, the
// report to the sender ann cannot be stored either (both mailbox folders
// files, as a full disk would leave them): the forwarded copy can be
// neither queued again nor reported, so the entry it was made from stays
// whole, and with its one try used up it is held, logged, and no drain
// takes it. Once the folders work and it is released, a drain gives bob
// his copy.
TEST_F(DeliveryToolIncomingQueue, ForwardNeitherQueuedNorReportedKeepsItsEntry) {
  AddUsers({"ann", "bob"});
  TUserSettings alice = accounttest::User("alice");
  TUserSettings::User::kForwardTo.Set(alice.bytes, "bob@local.test");
  ASSERT_GE(AddUser("local.test", alice.bytes.data(), int32_t(kUserSettingsSize)), 0);
  BlockMailbox("bob");
  BlockMailbox("ann");
  work.Put("a.eml", "From: ann@local.test\r\nSubject: a\r\n\r\nthe text\r\n");
  const ToolResult s = Run({"--now", "2030-01-01 10:00:00.000", "--ctx", "sender=<ann@local.test>", "--ctx",
                            "state=4", "--ctx", "file=" + work.Sys("a.eml"), "--ctx", "rcpts=<alice@local.test>;",
                            "spool", "--move", "--tries", "1"});
  EXPECT_EQ(s.out, "1\n") << s.err;
  EXPECT_TRUE(Waiting().empty()) << "held, not waiting";
  EXPECT_EQ(Held().size(), 2u) << "the entry whole: its envelope and message";
  EXPECT_NE(Logs().find("could be neither queued again nor reported: the message is kept whole"), std::string::npos);
  EXPECT_NE(Logs().find("could be neither delivered nor reported: held in"), std::string::npos);

  fs::remove(install_.Lx("mail/local.test/bob"));
  fs::remove(install_.Lx("mail/local.test/ann"));
  ToolResult d = Run({"--now", "2030-01-01 11:00:01.000", "drain", "--tries", "1"});
  EXPECT_EQ(d.out, "0\n") << d.err;
  EXPECT_TRUE(Stored("bob").empty()) << "a held entry is never delivered by itself";
  EXPECT_EQ(Run({"release-held"}).out, "1\n");
  d = Run({"--now", "2030-01-01 11:00:02.000", "drain", "--tries", "1"});
  EXPECT_EQ(d.out, "0\n") << d.err;
  EXPECT_TRUE(Files(testsupport::IncomingQueueText()).empty());
  EXPECT_TRUE(Held().empty());
  ASSERT_EQ(Stored("bob").size(), 1u);
  EXPECT_NE(Stored("bob")[0].find("the text"), std::string::npos);
}


// A kill between the hold's two moves leaves the entry's envelope held and
// its message in the queue: the next drain moves the message after it,
// delivers nothing and settles nothing, and the pair is released whole.
TEST_F(DeliveryToolIncomingQueue, HoldCutShortByAKillIsFinished) {
  AddUsers({"ann", "bob"});
  BlockMailbox("bob");
  BlockMailbox("ann");
  work.Put("a.eml", "Subject: a\r\n\r\nthe text\r\n");
  ASSERT_EQ(Run({"--now", "2030-01-01 10:00:00.000", "--ctx", "sender=<ann@local.test>", "--ctx", "state=4", "--ctx",
                 "file=" + work.Sys("a.eml"), "--ctx", "rcpts=<bob@local.test>;", "spool", "--move", "--tries", "1"})
                .out,
            "1\n");
  std::vector<std::string> held = Held();
  ASSERT_EQ(held.size(), 2u);
  const std::string message = held[0].substr(held[0].size() - 4) == ".tmp" ? held[0] : held[1];
  const std::string heldDir = LinuxForm(testsupport::IncomingQueueText()) + "/held/";
  fs::rename(heldDir + message, LinuxForm(testsupport::IncomingQueueText()) + "/" + message);

  fs::remove(install_.Lx("mail/local.test/bob"));
  fs::remove(install_.Lx("mail/local.test/ann"));
  EXPECT_EQ(Run({"--now", "2030-01-01 11:00:01.000", "drain", "--tries", "1"}).out, "0\n");
  EXPECT_TRUE(Files(testsupport::IncomingQueueText()).empty());
  EXPECT_EQ(Held().size(), 2u) << "the message followed its envelope";
  EXPECT_TRUE(Stored("bob").empty());
  EXPECT_TRUE(Stored("ann").empty());
  EXPECT_EQ(Run({"release-held"}).out, "1\n");
  EXPECT_EQ(Run({"--now", "2030-01-01 11:00:02.000", "drain", "--tries", "1"}).out, "0\n");
  EXPECT_EQ(Stored("bob").size(), 1u);
  EXPECT_TRUE(Files(testsupport::IncomingQueueText()).empty());
}

// Kill rounds of a hold: bob's store fails, and so does ann's, where the
// failure report would go; with one try the spool's run holds the entry.
// The run dies (SIGKILL) in place of its Nth file change, N over the whole
// run: whatever the held folder holds then is named in the log ("held in"
// with its item), and a drain after it leaves it so; a message not held
// waits in the queue or stays with its sender. The changes of the hold in
// CI; every change with TOLVANE_RETRY_KILL_ALL=1.
// A message staged in the spool folder without its envelope is held by the
// next drain's clean-up: killed at each file change of that drain, whatever
// the held folder holds is named in the log as held.
TEST_F(DeliveryToolIncomingQueue, KillDuringTheHoldOfAStagedMessageLeavesItLogged) {
  const std::string queue = LinuxForm(testsupport::IncomingQueueText());
  bool finished = false;
  for (int n = 1; !finished && n < 40; ++n) {
    SCOPED_TRACE("killed at change " + std::to_string(n));
    std::error_code ec;
    fs::remove_all(queue, ec);
    fs::remove_all(install_.Lx("logs"), ec);
    fs::create_directories(queue + "/spool");
    std::ofstream(queue + "/spool/c", std::ios::binary) << "no envelope";
    ::setenv("TOLVANE_DIE_AFTER_CHANGES", std::to_string(n).c_str(), 1);
    const ToolResult killed = Run({"--now", "2030-01-01 10:00:00.000", "drain"});
    ::unsetenv("TOLVANE_DIE_AFTER_CHANGES");
    finished = killed.code == 0;
    const std::string logs = Logs();
    for (const std::string& name : Held())
      EXPECT_NE(logs.find("MDA Message c staged in spool is held"), std::string::npos)
          << name << " is held, and no log line names it\n" << logs;
    EXPECT_EQ(Held().size() + (fs::exists(queue + "/spool/c") ? 1u : 0u), 1u) << "held or staged, once";
  }
  EXPECT_TRUE(finished);
}

TEST_F(DeliveryToolIncomingQueue, KillDuringAHoldLeavesItLogged) {
  const bool all = std::getenv("TOLVANE_RETRY_KILL_ALL") != nullptr;
  AddUsers({"ann", "bob"});
  bool finished = false;
  int rounds = 0;
  for (int n = all ? 1 : 52; !finished && rounds < (all ? 400 : 6); n = all || n < 56 ? n + 1 : n * 2, ++rounds) {
    SCOPED_TRACE("killed at change " + std::to_string(n));
    std::error_code ec;
    fs::remove_all(LinuxForm(testsupport::IncomingQueueText()), ec);
    fs::remove_all(install_.Lx("logs"), ec);
    BlockMailbox("bob");
    BlockMailbox("ann");
    work.Put("a.eml", "Subject: a\r\n\r\nthe text\r\n");
    ::setenv("TOLVANE_DIE_AFTER_CHANGES", std::to_string(n).c_str(), 1);
    const ToolResult killed =
        Run({"--now", "2030-01-01 10:00:00.000", "--ctx", "sender=<ann@local.test>", "--ctx", "state=4", "--ctx",
             "file=" + work.Sys("a.eml"), "--ctx", "rcpts=<bob@local.test>;", "spool", "--move", "--tries", "1"});
    ::unsetenv("TOLVANE_DIE_AFTER_CHANGES");
    finished = killed.out == "1\n";
    const auto named = [this](const std::string& when) {
      const std::string logs = Logs();
      for (const std::string& name : Held()) {
        const std::string stem = name.substr(0, name.find_last_of('.'));
        bool found = false;
        for (size_t at = logs.find(stem); !found && at != std::string::npos; at = logs.find(stem, at + 1)) {
          const size_t end = logs.find('\n', at);
          found = logs.substr(at, end == std::string::npos ? std::string::npos : end - at).find("held in") !=
                  std::string::npos;
        }
        EXPECT_TRUE(found) << when << ": " << name << " is held, and no log line names it\n" << logs;
      }
    };
    named("after the kill");
    EXPECT_EQ(Run({"--now", "2030-01-01 11:00:01.000", "drain", "--tries", "1"}).out, "0\n");
    named("after a drain");
    if (fs::exists(work.Lx("a.eml"))) {
      EXPECT_TRUE(Held().empty() && Waiting().empty()) << "not handed over, yet queued";
      continue;
    }
    EXPECT_EQ(Held().size() + 2 * Waiting().size(), 2u) << "held or waiting, once";
  }
  EXPECT_TRUE(finished) << "the last round ran to its end";
}

// Messages the delivery makes itself for a recipient whose store fails:
// a list posting for a member (members bob, carol and r1@r.test), a forward
// from alice to bob, and a posting to a list with a digest (members carol
// and r1@r.test) whose digest cannot be written. Each table row is one
// maker, spooled to its account by ann; the folder of blocked is a file
// (bob's mailbox, or the digest list's folder), so that store fails.
struct TGeneratedCase {
  const char* name;
  const char* to;                  // the account the message is spooled to
  const char* blocked;             // whose store fails
  std::vector<std::string> taken;  // local mailboxes that get it at once
  std::vector<std::string> remote;  // outgoing queue "To: " lines
  std::vector<std::string> later;   // every copy once the store works
  std::vector<std::string> remoteLater;
};
void PrintTo(const TGeneratedCase& k, std::ostream* os) { *os << k.name; }

class DeliveryToolGeneratedCopies : public DeliveryToolIncomingQueue,
                                    public ::testing::WithParamInterface<TGeneratedCase> {
protected:
  void SetUp() override {
    DeliveryToolIncomingQueue::SetUp();
    AddUsers({"ann", "bob", "carol"});
    TUserSettings alice = accounttest::User("alice");
    TUserSettings::User::kForwardTo.Set(alice.bytes, "bob@local.test");
    ASSERT_GE(AddUser("local.test", alice.bytes.data(), int32_t(kUserSettingsSize)), 0);
    install_.Put("members.txt", "bob@local.test\r\ncarol@local.test\r\nr1@r.test\r\n");
    TUserSettings list = accounttest::OfType(1, "news");
    TUserSettings::List::kMemberFile.Set(list.bytes, install_.Sys("members.txt"));
    TUserSettings::List::kSenderReceivesOwn.Set(list.bytes, true);
    TUserSettings::List::kEnvelopeSender.Set(list.bytes, 1);  // the poster
    ASSERT_GE(AddUser("local.test", list.bytes.data(), int32_t(kUserSettingsSize)), 0);
    install_.Put("members-d.txt", "carol@local.test\r\nr1@r.test\r\n");
    TUserSettings digest = accounttest::OfType(1, "dnews");
    TUserSettings::List::kMemberFile.Set(digest.bytes, install_.Sys("members-d.txt"));
    TUserSettings::List::kEnvelopeSender.Set(digest.bytes, 1);
    TUserSettings::List::kDigest.Set(digest.bytes, 1);
    ASSERT_GE(AddUser("local.test", digest.bytes.data(), int32_t(kUserSettingsSize)), 0);
    BlockMailbox(GetParam().blocked);
  }
  std::string Blocked() const { return std::string("<") + GetParam().blocked + "@local.test>"; }
  // ann's message spooled (moved) to the case's account at now, more
  // being spool's own options.
  ToolResult SpoolFromAnn(const std::string& now, const std::vector<std::string>& more) {
    work.Put("a.eml", "From: ann@local.test\r\nTo: x@local.test\r\nSubject: a\r\n\r\nthe text\r\n");
    std::vector<std::string> args = {"--now", now, "--ctx", "sender=<ann@local.test>", "--ctx", "state=4",
                                     "--ctx", "file=" + work.Sys("a.eml"), "--ctx",
                                     std::string("rcpts=<") + GetParam().to + ">;"};
    args.insert(args.end(), {"spool", "--move"});
    args.insert(args.end(), more.begin(), more.end());
    return Run(args);
  }
  // Every local mailbox that got the message, once per copy, by name; the
  // digest list ("dnews") once per entry of its digest.
  std::vector<std::string> Holders() const {
    std::vector<std::string> out;
    for (const char* alias : {"ann", "alice", "bob", "carol", "dnews"})
      for (const std::string& m : Stored(alias))
        if (m.find("Returned mail") == std::string::npos)
          for (size_t at = m.find("the text"); at != std::string::npos; at = m.find("the text", at + 1))
            out.push_back(alias);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The maker hands bob's copy to the queue, its failed try counted and
// logged, while the others get theirs; once bob's folder works, the drain
// after the retry time gives bob one copy, and no one gets a report.
TEST_P(DeliveryToolGeneratedCopies, FailedStoreIsQueuedUntilItWorks) {
  const TGeneratedCase& k = GetParam();
  const ToolResult s = SpoolFromAnn("2030-01-01 10:00:00.000", {});
  EXPECT_EQ(s.out, "1\n") << s.err;
  EXPECT_EQ(Holders(), k.taken);
  EXPECT_EQ(QueuedTo(), k.remote);
  using W = std::vector<std::pair<std::string, int>>;
  EXPECT_EQ(Waiting(), (W{{Blocked() + ";", 0x81}})) << "the blocked copy, one try failed";
  EXPECT_NE(Logs().find("not delivered to " + Blocked() + ";: try 1 of 72 failed, queued again"), std::string::npos);

  fs::remove(install_.Lx(std::string("mail/local.test/") + k.blocked));
  const ToolResult d = Run({"--now", "2030-01-01 11:00:01.000", "drain"});
  EXPECT_EQ(d.out, "0\n") << d.err;
  EXPECT_TRUE(Files(testsupport::IncomingQueueText()).empty());
  EXPECT_EQ(Holders(), k.later) << "each one copy";
  EXPECT_EQ(Stored("ann").size(), 0u) << "no report";
  EXPECT_EQ(QueuedTo(), k.remoteLater);
}

// With two tries allowed, the drain after the retry time makes bob's
// second and last try: ann gets one failure report naming bob and the
// message, nothing waits, and the others still hold one copy each.
TEST_P(DeliveryToolGeneratedCopies, TriesUsedUpGiveOneFailureReport) {
  const TGeneratedCase& k = GetParam();
  const ToolResult s = SpoolFromAnn("2030-01-01 10:00:00.000", {"--tries", "2"});
  EXPECT_EQ(s.out, "1\n") << s.err;
  const ToolResult d = Run({"--now", "2030-01-01 11:00:01.000", "drain", "--tries", "2"});
  EXPECT_EQ(d.out, "0\n") << d.err;
  EXPECT_TRUE(Files(testsupport::IncomingQueueText()).empty());
  EXPECT_EQ(Holders(), k.taken);
  const std::vector<std::string> reports = Stored("ann");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("Returned mail"), std::string::npos);
  EXPECT_NE(reports[0].find("\r\n" + Blocked() + "\r\n"), std::string::npos);
  EXPECT_NE(reports[0].find("the text"), std::string::npos) << "the report carries the message";
  EXPECT_NE(Logs().find("try 2 failed, the last: failure report to the sender"), std::string::npos);
  EXPECT_EQ(QueuedTo(), k.remote);
}

// With one try allowed and ann's mailbox folder a file as well, the
// blocked copy can be neither queued again nor reported: the entry the
// maker ran from stays whole, its one try used up, so it is held and
// logged. Hourly drains meanwhile give no one a second copy. Once both
// folders work and the entry is released, a drain gives the blocked store
// its copy: in the end each recipient holds one, and the queue is empty.
TEST_P(DeliveryToolGeneratedCopies, NeitherQueuedNorReportedIsHeldUntilReleased) {
  const TGeneratedCase& k = GetParam();
  BlockMailbox("ann");
  const ToolResult s = SpoolFromAnn("2030-01-01 10:00:00.000", {"--tries", "1"});
  EXPECT_EQ(s.out, "1\n") << s.err;
  for (const char* now : {"2030-01-01 11:00:01.000", "2030-01-01 12:00:02.000", "2030-01-01 13:00:03.000"}) {
    const ToolResult d = Run({"--now", now, "drain", "--tries", "1"});
    EXPECT_EQ(d.out, "0\n") << d.err;
  }
  EXPECT_EQ(Holders(), k.taken) << "no copy repeated";
  EXPECT_EQ(QueuedTo(), k.remote) << "no remote copy repeated";
  EXPECT_TRUE(Waiting().empty()) << "held, not waiting";
  EXPECT_EQ(Held().size(), 2u);
  EXPECT_NE(Logs().find("could be neither delivered nor reported: held in"), std::string::npos);

  fs::remove(install_.Lx(std::string("mail/local.test/") + k.blocked));
  fs::remove(install_.Lx("mail/local.test/ann"));
  EXPECT_EQ(Run({"release-held"}).out, "1\n");
  const ToolResult d = Run({"--now", "2030-01-01 14:00:04.000", "drain", "--tries", "1"});
  EXPECT_EQ(d.out, "0\n") << d.err;
  EXPECT_TRUE(Files(testsupport::IncomingQueueText()).empty());
  EXPECT_TRUE(Held().empty());
  EXPECT_EQ(Holders(), k.later) << "each one copy";
  EXPECT_EQ(QueuedTo(), k.remoteLater);
  EXPECT_EQ(Stored("ann").size(), 0u) << "no report";
}

// A message for an unknown recipient of a local domain, whose taker's
// store fails (keeper's mailbox folder a file): the recipient waits in the
// queue with its failed try counted, never settled as delivered and gone;
// once the folder works, the drain gives keeper one copy and nothing waits.
// Each row is one way a domain routes its unknown recipients.
TEST_F(DeliveryToolIncomingQueue, UnknownRecipientWaitsWhileItsTakersStoreFails) {
  struct Case {
    const char* what;
    const char* domain;
    uint8_t action;        // the domain's unknown-user action
    const char* forward;   // its unknown-user forward address
    const char* redirect;  // its redirected users (to keeper)
  } const cases[] = {
      {"the catch-all (setting 106)", "ca.test", 0, "", ""},
      {"the unknown-user forward", "fw.test", 1, "keeper@local.test", ""},
      {"a redirected user", "rd.test", 2, "", "nobody"},
  };
  AddUsers({"keeper"});
  const std::vector<std::string> settings = {"--set", "106=keeper@local.test"};
  const std::string body = "Subject: a\r\n\r\nfor nobody\r\n";
  using W = std::vector<std::pair<std::string, int>>;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TDomainSettings d;
    TDomainSettings::kUnknownAction.Set(d.bytes, k.action);
    TDomainSettings::kForwardAddress.Set(d.bytes, k.forward);
    TDomainSettings::kRedirectUsers.Set(d.bytes, k.redirect);
    TDomainSettings::kRedirectAddress.Set(d.bytes, "keeper@local.test");
    ASSERT_EQ(AddDomain(k.domain, d.bytes.data(), int32_t(kDomainSettingsSize)), 0);
    BlockMailbox("keeper");
    const std::string nobody = std::string("<nobody@") + k.domain + ">";
    work.Put("a.eml", body);
    std::vector<std::string> args = settings;
    for (const std::string& a : {std::string("--now"), std::string("2030-01-01 10:00:00.000"),
                                 std::string("--ctx"), std::string("sender=<ann@far.test>"), std::string("--ctx"),
                                 std::string("state=4"), std::string("--ctx"), "file=" + work.Sys("a.eml"),
                                 std::string("--ctx"), "rcpts=" + nobody + ";", std::string("spool"),
                                 std::string("--move")})
      args.push_back(a);
    const ToolResult s = Run(args);
    EXPECT_EQ(s.out, "1\n") << s.err;
    EXPECT_EQ(Waiting(), (W{{nobody + ";", 0x81}})) << "one try failed, queued again";
    EXPECT_NE(Logs().find("not delivered to " + nobody + ";: try 1 of 72 failed, queued again"),
              std::string::npos);
    EXPECT_TRUE(QueuedTo().empty()) << "no report yet";

    fs::remove(install_.Lx("mail/local.test/keeper"));
    args = settings;
    for (const char* a : {"--now", "2030-01-01 11:00:01.000", "drain"}) args.push_back(a);
    const ToolResult dr = Run(args);
    EXPECT_EQ(dr.out, "0\n") << dr.err;
    EXPECT_TRUE(Files(testsupport::IncomingQueueText()).empty());
    EXPECT_EQ(Stored("keeper"), std::vector<std::string>{body}) << "one copy";
    EXPECT_TRUE(QueuedTo().empty()) << "no report";
    fs::remove_all(install_.Lx("mail/local.test/keeper"));
  }
}

// Kill rounds during the retry of a released entry (the list batch in CI):
// as above, the entry is
// held with the blocked store and ann's failing; then both work, it is
// released, and the drain that retries it dies (SIGKILL) in place of its
// Nth file change, N spread over the whole run. After one more drain each
// recipient holds its copy once, twice at most where the kill fell between
// a store and its record (a digest entry repeated so shows in each
// member's digest), never more and never none; the queue is empty.
TEST_P(DeliveryToolGeneratedCopies, KillDuringARetryRepeatsAtMostOneCopy) {
  const TGeneratedCase& k = GetParam();
  // The list batch in CI; every maker, and every change, by hand.
  const bool all = std::getenv("TOLVANE_RETRY_KILL_ALL") != nullptr;
  if (!all && std::string(k.name) != "ListBatch") GTEST_SKIP() << "TOLVANE_RETRY_KILL_ALL=1 runs it";
  bool finished = false;
  int rounds = 0;
  for (int n = 1; !finished && rounds < (all ? 400 : 16); n = all ? n + 1 : n < 4 ? n + 2 : n * 2, ++rounds) {
    SCOPED_TRACE("killed at change " + std::to_string(n));
    for (const std::string& folder : {testsupport::IncomingQueueText(), testsupport::OutgoingQueueText()}) {
      std::error_code ec;
      fs::remove_all(LinuxForm(folder), ec);
    }
    for (const char* alias : {"alice", "bob", "carol", "dnews"})
      fs::remove_all(install_.Lx(std::string("mail/local.test/") + alias));
    BlockMailbox(k.blocked);
    BlockMailbox("ann");
    ASSERT_EQ(SpoolFromAnn("2030-01-01 10:00:00.000", {"--tries", "1"}).out, "1\n");
    fs::remove(install_.Lx(std::string("mail/local.test/") + k.blocked));
    fs::remove(install_.Lx("mail/local.test/ann"));
    ASSERT_EQ(Run({"release-held"}).out, "1\n");
    ::setenv("TOLVANE_DIE_AFTER_CHANGES", std::to_string(n).c_str(), 1);
    const ToolResult killed = Run({"--now", "2030-01-01 11:00:01.000", "drain", "--tries", "1"});
    ::unsetenv("TOLVANE_DIE_AFTER_CHANGES");
    finished = killed.out == "0\n";
    ASSERT_EQ(Run({"--now", "2030-01-01 12:00:02.000", "drain", "--tries", "1"}).out, "0\n");
    EXPECT_TRUE(Files(testsupport::IncomingQueueText()).empty());
    EXPECT_TRUE(Held().empty());
    int extra = 0;
    auto once = [&extra](const std::vector<std::string>& got, const std::string& who) {
      const auto copies = std::count(got.begin(), got.end(), who);
      EXPECT_GE(copies, 1) << who << " lost";
      EXPECT_LE(copies, 2) << who;
      extra += int(std::max<long>(copies - 1, 0));
    };
    const std::vector<std::string> holders = Holders();
    for (const std::string& alias : k.later) once(holders, alias);
    const std::vector<std::string> remote = QueuedTo();
    for (const std::string& r : k.remoteLater) once(remote, r);
    std::string seen;
    for (const std::string& h : holders) seen += h + " ";
    for (const std::string& r : remote) seen += r + " ";
    if (finished) {
      EXPECT_EQ(extra, 0) << "a repeat only where the run was killed: " << seen;
    }
    EXPECT_EQ(Stored("ann").size(), 0u) << "no report";
  }
  EXPECT_TRUE(finished) << "the last round ran to its end";
}

// Kill rounds: the spool's run dies (SIGKILL) in place of its Nth file
// change, for N spread over the whole run (the spool, the worker's claim,
// the maker's stores, queue files and settling, the entry's removal), bob's
// store failing throughout. After one drain each recipient's copy is
// delivered (a mailbox or the outgoing queue) or waits in the queue: never
// neither. A message never handed over stays with its sender.
TEST_P(DeliveryToolGeneratedCopies, KillAtAnyChangeLeavesEachCopyDeliveredOrQueued) {
  const TGeneratedCase& k = GetParam();
  const std::vector<std::string>& everyone = k.later;
  bool finished = false;
  int rounds = 0;
  for (int n = 1; !finished && rounds < 16; n = n < 4 ? n + 2 : n * 3 / 2, ++rounds) {
    SCOPED_TRACE("killed at change " + std::to_string(n));
    for (const std::string& folder : {testsupport::IncomingQueueText(), testsupport::OutgoingQueueText()}) {
      std::error_code ec;
      fs::remove_all(LinuxForm(folder), ec);
    }
    for (const char* alias : {"ann", "alice", "carol", "dnews"}) fs::remove_all(install_.Lx(std::string("mail/local.test/") + alias));
    ::setenv("TOLVANE_DIE_AFTER_CHANGES", std::to_string(n).c_str(), 1);
    const ToolResult s = SpoolFromAnn("2030-01-01 10:00:00.000", {});
    ::unsetenv("TOLVANE_DIE_AFTER_CHANGES");
    finished = s.out == "1\n";
    const ToolResult d = Run({"--now", "2030-01-01 11:00:01.000", "drain"});
    ASSERT_EQ(d.out, "0\n") << d.err;
    if (fs::exists(work.Lx("a.eml"))) {
      EXPECT_TRUE(Holders().empty() && QueuedTo().empty()) << "not handed over, yet delivered";
      continue;
    }
    std::string waiting;
    for (const auto& [recipients, tries] : Waiting()) waiting += recipients;
    const std::vector<std::string> holders = Holders();
    const std::vector<std::string> remote = QueuedTo();
    const bool whole = waiting.find(std::string("<") + k.to + ">") != std::string::npos;
    for (const std::string& alias : everyone) {
      const bool delivered = std::find(holders.begin(), holders.end(), alias) != holders.end();
      const bool queued = whole || waiting.find("<" + alias + "@local.test>") != std::string::npos;
      EXPECT_TRUE(delivered || queued) << alias << " lost; waiting " << waiting;
    }
    for (const std::string& r : k.remoteLater)
      EXPECT_TRUE(whole || std::find(remote.begin(), remote.end(), r) != remote.end()) << r << " lost";
    EXPECT_EQ(Stored("ann").size(), 0u) << "no report while tries are left";
  }
  EXPECT_TRUE(finished) << "the last round ran to its end";
}

INSTANTIATE_TEST_SUITE_P(Makers, DeliveryToolGeneratedCopies,
                         ::testing::Values(TGeneratedCase{"ListBatch", "news@local.test", "bob", {"carol"},
                                                          {"<r1@r.test>"}, {"bob", "carol"}, {"<r1@r.test>"}},
                                           TGeneratedCase{"Forward", "alice@local.test", "bob", {"alice"}, {},
                                                          {"alice", "bob"}, {}},
                                           TGeneratedCase{"Digest", "dnews@local.test", "dnews", {}, {},
                                                          {"carol", "dnews"}, {"<r1@r.test>"}}),
                         [](const ::testing::TestParamInfo<TGeneratedCase>& info) { return info.param.name; });


// Two processes spool in the same second (the clock stands still) while a
// drain, whose store for bob fails, moves bob's entry into a new one and
// its removal of the old envelope is held back. The first spool's worker
// cleans the folder up meanwhile and must leave that envelope (the drain
// holds it); the second spool, with no worker, must not draw a name in use
// or reused. Once the store works, bob holds each message once and the
// queue is empty: nothing was settled without its recipients.
TEST_F(DeliveryToolIncomingQueue, SameSecondSpoolsBesideAHeldRemovalLoseNothing) {
  AddUsers({"bob"});
  BlockMailbox("bob");
  const std::string now = "2030-01-01 10:00:00.000";
  auto spool = [&](const std::string& name, bool worker) {
    work.Put(name, "Subject: " + name + "\r\n\r\n" + name + "\r\n");
    std::vector<std::string> args = {"--now", now};
    if (!worker) args.insert(args.end(), {"--set", "458=-1"});
    args.insert(args.end(), {"--ctx", "sender=<ann@far.test>", "--ctx", "state=4", "--ctx", "file=" + work.Sys(name),
                             "--ctx", "rcpts=<bob@local.test>;", "spool", "--move"});
    return Run(args);
  };
  ToolResult s = spool("m1", false);
  ASSERT_EQ(s.out, "1\n") << s.err;

  testsupport::TempDir gate{"tolvane-dtool-gate"};
  const std::string queueLx = LinuxForm(testsupport::IncomingQueueText());
  ::setenv("TOLVANE_HOLD_REMOVAL_IN", queueLx.c_str(), 1);
  ::setenv("TOLVANE_HOLD_GATE", gate.Lx("").c_str(), 1);
  platform::ProcessOptions options;
  options.argv = {testsupport::BuildDir() + "/bin/tolvane-delivery", InstallArg(), "--now", now, "drain"};
  platform::ChildProcess drain;
  const bool started = drain.Start(options);
  ::unsetenv("TOLVANE_HOLD_REMOVAL_IN");
  ::unsetenv("TOLVANE_HOLD_GATE");
  ASSERT_TRUE(started) << drain.Error();
  // Until the drain waits at its removal (a minute at most: a drain that
  // never gets there fails the test, it does not judge speed).
  for (int i = 0; i < 6000 && !fs::exists(gate.Lx("held")) && drain.Running(); ++i) ::usleep(10000);
  ASSERT_TRUE(fs::exists(gate.Lx("held"))) << "the drain never removed an envelope";

  s = spool("m2", true);
  EXPECT_EQ(s.out, "1\n") << s.err;
  s = spool("m3", false);
  EXPECT_EQ(s.out, "1\n") << s.err;
  gate.Put("go", "");
  int code = -1;
  ASSERT_TRUE(drain.Wait(60000, code));
  EXPECT_EQ(code, 0);

  fs::remove(install_.Lx("mail/local.test/bob"));
  const ToolResult d = Run({"--now", "2030-01-01 12:00:00.000", "drain"});
  EXPECT_EQ(d.out, "0\n") << d.err;
  EXPECT_TRUE(Files(testsupport::IncomingQueueText()).empty());
  std::vector<std::string> stored = Stored("bob");
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{"Subject: m1\r\n\r\nm1\r\n", "Subject: m2\r\n\r\nm2\r\n",
                                              "Subject: m3\r\n\r\nm3\r\n"}));
  EXPECT_EQ(Logs().find("is held"), std::string::npos);
}

// A waiting message whose envelope is missing, empty or not a file is held
// where it is and logged, never delivered as an entry without recipients
// (which would remove it): a second drain leaves it too.
TEST_F(DeliveryToolIncomingQueue, MessageWithoutItsEnvelopeIsHeld) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> spoil;  // given the envelope's Linux path
    const char* logged;
  } cases[] = {
      {"missing", [](const std::string& p) { fs::remove(p); }, "its envelope is missing"},
      {"empty", [](const std::string& p) { fs::resize_file(p, 0); }, "its envelope cannot be read"},
      {"folder", [](const std::string& p) { fs::remove(p), fs::create_directory(p); }, "its envelope cannot be read"},
  };
  AddUsers({"bob"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(LinuxForm(testsupport::IncomingQueueText()));
    fs::remove_all(install_.Lx("logs"));
    work.Put("a.eml", "Subject: a\r\n\r\na\r\n");
    const ToolResult s = Run({"--set", "458=-1", "--ctx", "sender=<ann@far.test>", "--ctx", "state=4", "--ctx",
                              "file=" + work.Sys("a.eml"), "--ctx", "rcpts=<bob@local.test>;", "spool", "--move"});
    ASSERT_EQ(s.out, "1\n") << s.err;
    std::string message;
    for (const std::string& n : Files(testsupport::IncomingQueueText()))
      if (n.size() > 4 && n.substr(n.size() - 4) == ".dat")
        c.spoil(LinuxForm(testsupport::IncomingQueueText()) + "/" + n);
      else message = n;
    ASSERT_FALSE(message.empty());
    for (int drain = 0; drain < 2; ++drain) {
      const ToolResult d = Run({"drain"});
      EXPECT_EQ(d.out, "0\n") << d.err;
      EXPECT_TRUE(fs::exists(LinuxForm(testsupport::IncomingQueueText()) + "/" + message)) << "drain " << drain;
    }
    EXPECT_TRUE(Stored("bob").empty());
    EXPECT_NE(Logs().find("MDA Message item " + message + " is held: " + c.logged), std::string::npos) << Logs();
  }
}

// A relay-host route, relay@local.test (to smarthost.far.test), with the copy
// list carol@local.test, for a message from a@far.test; the outgoing queue
// folder a file, so neither the relay copy nor the report to the remote
// sender can be queued.
class DeliveryToolRouteRetry : public DeliveryToolIncomingQueue {
protected:
  void SetUp() override {
    DeliveryToolIncomingQueue::SetUp();
    AddUsers({"carol"});
    TUserSettings r = accounttest::OfType(kAccountRoute, "relay");
    TUserSettings::Route::kMode.Set(r.bytes, 2);
    TUserSettings::Route::kTarget.Set(r.bytes, "smarthost.far.test");
    TUserSettings::Route::kConditionMode.Set(r.bytes, 2);
    TUserSettings::Route::kCopyTo.Set(r.bytes, "carol@local.test");
    ASSERT_GE(AddUser("local.test", r.bytes.data(), int32_t(kUserSettingsSize)), 0);
  }
  void BlockOutgoing() {
    std::error_code ec;
    fs::remove_all(LinuxForm(testsupport::OutgoingQueueText()), ec);
    std::string folder = LinuxForm(testsupport::OutgoingQueueText());
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    std::ofstream(folder, std::ios::binary) << "not a folder";
  }
  void UnblockOutgoing() {
    std::string folder = LinuxForm(testsupport::OutgoingQueueText());
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    fs::remove(folder);
  }
  ToolResult SpoolToRoute(const std::vector<std::string>& more) {
    work.Put("a.eml", "From: a@far.test\r\nTo: relay@local.test\r\nSubject: a\r\n\r\nthe text\r\n");
    std::vector<std::string> args = {"--now", "2030-01-01 10:00:00.000", "--ctx", "sender=<a@far.test>",
                                     "--ctx", "state=4", "--ctx", "file=" + work.Sys("a.eml"),
                                     "--ctx", "rcpts=<relay@local.test>;", "spool", "--move"};
    args.insert(args.end(), more.begin(), more.end());
    return Run(args);
  }
  static const char* Hour(int h) {
    static const char* const kHours[] = {"2030-01-01 11:00:01.000", "2030-01-01 12:00:02.000",
                                         "2030-01-01 13:00:03.000", "2030-01-01 14:00:04.000",
                                         "2030-01-01 15:00:05.000", "2030-01-01 16:00:06.000",
                                         "2030-01-01 17:00:07.000"};
    return kHours[h];
  }
};

// Three tries and hourly drains while the outgoing queue cannot be written:
// the route's own address is tried again, but its copy list is not made
// again, so carol holds one copy; once the tries are used up and the report
// cannot be queued either, the entry is held and logged. Released once the
// queue works, it hands the relay copy on, and carol still holds one.
TEST_F(DeliveryToolRouteRetry, CopyListIsMadeOnceOverAllTries) {
  BlockOutgoing();
  ASSERT_EQ(SpoolToRoute({"--tries", "3"}).out, "1\n");
  for (int h = 0; h < 6; ++h) {
    const ToolResult d = Run({"--now", Hour(h), "drain", "--tries", "3"});
    EXPECT_EQ(d.out, "0\n") << d.err;
  }
  EXPECT_EQ(Stored("carol").size(), 1u);
  EXPECT_TRUE(Waiting().empty()) << "held, not waiting";
  EXPECT_EQ(Held().size(), 2u);
  EXPECT_NE(Logs().find("could be neither delivered nor reported: held in"), std::string::npos);

  UnblockOutgoing();
  EXPECT_EQ(Run({"release-held"}).out, "1\n");
  const ToolResult d = Run({"--now", Hour(6), "drain", "--tries", "3"});
  EXPECT_EQ(d.out, "0\n") << d.err;
  EXPECT_TRUE(Files(testsupport::IncomingQueueText()).empty());
  EXPECT_TRUE(Held().empty());
  EXPECT_EQ(Stored("carol").size(), 1u);
  EXPECT_EQ(QueuedTo(), std::vector<std::string>{"<relay@local.test>"});
}

// Kill rounds during the route's retry: the first try stores carol's copy
// and queues the route's address again (the outgoing queue a file); then
// the queue works, and the drain that retries the entry dies (SIGKILL) in
// place of its Nth file change. After one more drain carol and the relay
// copy are there once each, twice at most where the kill fell between a
// hand-on and its record, never more and never none.
TEST_F(DeliveryToolRouteRetry, KillDuringARetryRepeatsAtMostOneCopy) {
  // Every change by hand.
  const bool all = std::getenv("TOLVANE_RETRY_KILL_ALL") != nullptr;
  bool finished = false;
  int rounds = 0;
  for (int n = 1; !finished && rounds < (all ? 400 : 16); n = all ? n + 1 : n < 4 ? n + 2 : n * 2, ++rounds) {
    SCOPED_TRACE("killed at change " + std::to_string(n));
    std::error_code ec;
    fs::remove_all(LinuxForm(testsupport::IncomingQueueText()), ec);
    fs::remove_all(install_.Lx("mail/local.test/carol"), ec);
    BlockOutgoing();
    ASSERT_EQ(SpoolToRoute({}).out, "1\n");
    ASSERT_EQ(Waiting().size(), 1u);
    UnblockOutgoing();
    ::setenv("TOLVANE_DIE_AFTER_CHANGES", std::to_string(n).c_str(), 1);
    const ToolResult killed = Run({"--now", Hour(0), "drain"});
    ::unsetenv("TOLVANE_DIE_AFTER_CHANGES");
    finished = killed.out == "0\n";
    ASSERT_EQ(Run({"--now", Hour(2), "drain"}).out, "0\n");
    EXPECT_TRUE(Files(testsupport::IncomingQueueText()).empty());
    const size_t carol = Stored("carol").size();
    const size_t relay = QueuedTo().size();
    EXPECT_GE(carol, 1u);
    EXPECT_GE(relay, 1u);
    EXPECT_LE(carol + relay, finished ? 2u : 3u) << "carol " << carol << ", relay " << relay;
  }
  EXPECT_TRUE(finished) << "the last round ran to its end";
}

// Hand-ons that leave no message in a mailbox or a queue, made for a
// message to a relay-host route whose outgoing queue cannot be written
// (from a@far.test, so no report can be queued either). The route's copy
// list holds carol, an executable account whose program appends a line
// per run, two notification accounts (one sends an instant message to
// joe, one three notices by mail to keeper), an instant-message target
// (keeper) and a text-message target, both sent to the fake service host;
// archiving of sent mail is on, the sender's domain is local, and the
// message also goes to an unknown recipient of a domain relayed to another
// host (its copy archived as well). With three tries the route's own
// address and the unknown recipient are tried again on each hourly drain;
// with one, the entry is kept whole. Either way it ends held; once the
// queue works it is released and a last drain relays it. Over all the
// tries each hand-on is made as often as the first try makes it, carol
// holds one copy and each relay copy is queued once.
TEST_F(DeliveryToolRouteRetry, HandOnsOutsideTheQueueAreMadeOnceOverAllTries) {
  testsupport::TempDir run("tolvane-run");
  testsupport::ScopedEnv rundir("TOLVANE_RUNDIR", run.path().c_str());
  testsupport::FakeService fake(run.path(), {"HalvorenIM", "HalvorenControl"},
                                {"--reply", "IMSendMessage=1", "--reply", "SMSHTTP=1"});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  AddUsers({"joe", "keeper"});
  work.Put("run.sh", "#!/bin/sh\necho ran >> '" + work.Lx("runs.txt") + "'\n");
  fs::permissions(work.Lx("run.sh"), fs::perms::owner_all);
  TUserSettings program = accounttest::OfType(kAccountExecutable, "run");
  TUserSettings::Executable::kProgram.Set(program.bytes, work.Sys("run.sh"));
  ASSERT_GE(AddUser("local.test", program.bytes.data(), int32_t(kUserSettingsSize)), 0);
  TUserSettings note = accounttest::OfType(kAccountNotification, "note");
  TUserSettings::Notification::kTarget.Set(note.bytes, "joe@local.test");
  TUserSettings::Notification::kInstantMessage.Set(note.bytes, true);
  ASSERT_GE(AddUser("local.test", note.bytes.data(), int32_t(kUserSettingsSize)), 0);
  TUserSettings parts = accounttest::OfType(kAccountNotification, "parts");
  TUserSettings::Notification::kTarget.Set(parts.bytes, "keeper@local.test");
  TUserSettings::Notification::kIncludeBody.Set(parts.bytes, true);
  TUserSettings::Notification::kBodyChars.Set(parts.bytes, 3);
  TUserSettings::Notification::kMaxParts.Set(parts.bytes, 3);
  ASSERT_GE(AddUser("local.test", parts.bytes.data(), int32_t(kUserSettingsSize)), 0);
  TUserSettings r = accounttest::OfType(kAccountRoute, "hand");
  TUserSettings::Route::kMode.Set(r.bytes, 2);
  TUserSettings::Route::kTarget.Set(r.bytes, "smarthost.far.test");
  TUserSettings::Route::kConditionMode.Set(r.bytes, 2);
  TUserSettings::Route::kCopyTo.Set(r.bytes, "carol@local.test;run@local.test;note@local.test;parts@local.test;"
                                             "xmpp:keeper@local.test;<sms:+4912@sms.test>");
  ASSERT_GE(AddUser("local.test", r.bytes.data(), int32_t(kUserSettingsSize)), 0);
  TDomainSettings relayed;
  TDomainSettings::kDomainType.Set(relayed.bytes, 3);
  TDomainSettings::kDomainValue.Set(relayed.bytes, "relay.far.test");
  ASSERT_EQ(AddDomain("rl.test", relayed.bytes.data(), int32_t(kDomainSettingsSize)), 0);

  auto calls = [&fake](const char* name, const char* to) {
    size_t n = 0;
    for (const std::vector<std::string>& f : fake.CallFields())
      if (f.size() > 1 && f[0] == name && (!*to || f[1] == to)) ++n;
    return n;
  };
  auto files = [](const std::string& folder) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) n += e.is_regular_file() ? 1 : 0;
    return n;
  };
  // Each hand-on, counted, and how many of it the first try makes.
  struct HandOn {
    const char* what;
    std::function<size_t()> count;
    size_t made;
  };
  const std::vector<HandOn> handOns = {
      {"the program's runs", [&] { return testsupport::ReadWholeFile(work.Lx("runs.txt")).size() / 4; }, 1},
      {"the notification account's instant messages", [&] { return calls("IMSendMessage", "joe@local.test"); }, 1},
      {"the notices by mail", [&] { return Stored("keeper").size(); }, 3},
      {"the instant messages to the target", [&] { return calls("IMSendMessage", "keeper@local.test"); }, 1},
      {"the text messages", [&] { return calls("SMSHTTP", ""); }, 1},
      {"the archive copies of sent mail", [&] { return files(work.Lx("archive/_outgoing")); }, 1},
      {"the archive copies of relayed mail", [&] { return files(work.Lx("archive/rl.test/_outgoing")); }, 1},
      {"carol's copies", [&] { return Stored("carol").size(); }, 1},
  };

  for (const char* tries : {"3", "1"}) {
    SCOPED_TRACE(std::string("tries ") + tries);
    std::error_code ec;
    for (const std::string& folder :
         {LinuxForm(testsupport::IncomingQueueText()), work.Lx("archive"), work.Lx("runs.txt"),
          install_.Lx("mail/local.test/carol"), install_.Lx("mail/local.test/keeper")})
      fs::remove_all(folder, ec);
    // What earlier rounds made (the fake's calls) counts for nothing.
    std::vector<size_t> before;
    for (const HandOn& h : handOns) before.push_back(h.count());
    auto expectMadeOnce = [&](const char* when) {
      for (size_t i = 0; i < handOns.size(); ++i)
        EXPECT_EQ(handOns[i].count() - before[i], handOns[i].made) << handOns[i].what << when;
    };
    auto with = [tries, this](std::vector<std::string> args) {
      std::vector<std::string> all = {"--set", "153=1", "--set", "323=2", "--set", "510=1",
                                      "--set", "154=" + work.Sys("archive/")};
      all.insert(all.end(), args.begin(), args.end());
      all.insert(all.end(), {"--tries", tries});
      return all;
    };

    BlockOutgoing();
    work.Put("a.eml", "From: a@far.test\r\nTo: hand@local.test\r\nSubject: a\r\n\r\nthe text\r\n");
    ASSERT_EQ(Run(with({"--now", "2030-01-01 10:00:00.000", "--ctx",
                        "sender=<a@far.test>", "--ctx", "senderlocal=1", "--ctx", "state=4", "--ctx",
                        "file=" + work.Sys("a.eml"), "--ctx", "rcpts=<hand@local.test>;<nobody@rl.test>;", "spool",
                        "--move"}))
                  .out,
              "1\n");
    expectMadeOnce(" on the first try");
    for (int h = 0; h < 3; ++h) {
      const ToolResult d = Run(with({"--now", Hour(h), "drain"}));
      EXPECT_EQ(d.out, "0\n") << d.err;
    }
    EXPECT_TRUE(Waiting().empty()) << "held, not waiting";
    EXPECT_NE(Logs().find("could be neither delivered nor reported: held in"), std::string::npos);

    UnblockOutgoing();
    EXPECT_NE(Run({"release-held"}).out, "0\n");
    const ToolResult d = Run(with({"--now", Hour(3), "drain"}));
    EXPECT_EQ(d.out, "0\n") << d.err;
    EXPECT_TRUE(Files(testsupport::IncomingQueueText()).empty());
    EXPECT_TRUE(Held().empty());
    expectMadeOnce(" over all the tries");
    EXPECT_EQ(QueuedTo(), (std::vector<std::string>{"<hand@local.test>", "<nobody@rl.test>"}));
    fs::remove_all(LinuxForm(testsupport::OutgoingQueueText()), ec);
  }
}

// Server content filters over a message to the relay-host route, with one
// try, so the entry is kept whole and its filters run again on each drain.
// The first filter runs a program (it appends a line per run) and sends a
// message to joe; the second sends joe another message of the same kind
// with its own subject and text. On the first try joe gets both; over
// three more drains and the released entry's last one, joe still holds
// those two and the program ran once.
TEST_F(DeliveryToolRouteRetry, FilterHandOnsOfAKeptWholeEntryAreMadeOnce) {
  AddUsers({"joe"});
  work.Put("run.sh", "#!/bin/sh\necho ran >> '" + work.Lx("runs.txt") + "'\n");
  fs::permissions(work.Lx("run.sh"), fs::perms::owner_all);
  auto sendToJoe = [](const char* subject, const char* text) {
    return std::string("<SENDMESSAGE><FROM>robot@local.test</FROM><TO>joe@local.test</TO><SUBJECT>") + subject +
           "</SUBJECT><MSG>" + text + "</MSG></SENDMESSAGE>";
  };
  work.Put("filters.xml", "<CONTENTFILTER>"
                          "<FILTER><ACTIVE>1</ACTIVE><TITLE>one</TITLE><CONDITION><EXPRESSION>3</EXPRESSION>"
                          "</CONDITION><EXECUTE>1</EXECUTE><EXTERNALFILTERTYPE>2</EXTERNALFILTERTYPE>"
                          "<EXECUTEFILTER>" + work.Sys("run.sh") + "</EXECUTEFILTER>" +
                              sendToJoe("first notice", "the first") +
                              "</FILTER>"
                              "<FILTER><ACTIVE>1</ACTIVE><TITLE>two</TITLE><CONDITION><EXPRESSION>3</EXPRESSION>"
                              "</CONDITION>" +
                              sendToJoe("second notice", "the second") + "</FILTER></CONTENTFILTER>");
  auto with = [this](std::vector<std::string> args) {
    std::vector<std::string> all = {"--set", "119=1", "--content-filters", work.Sys("filters.xml")};
    all.insert(all.end(), args.begin(), args.end());
    all.insert(all.end(), {"--tries", "1"});
    return all;
  };
  auto runs = [this] { return testsupport::ReadWholeFile(work.Lx("runs.txt")).size() / 4; };
  auto subjects = [this] {
    std::vector<std::string> found;
    for (const std::string& m : Stored("joe"))
      for (const char* s : {"Subject: first notice", "Subject: second notice"})
        if (m.find(s) != std::string::npos) found.push_back(s);
    std::sort(found.begin(), found.end());
    return found;
  };
  const std::vector<std::string> both = {"Subject: first notice", "Subject: second notice"};

  BlockOutgoing();
  work.Put("a.eml", "From: a@far.test\r\nTo: relay@local.test\r\nSubject: a\r\n\r\nthe text\r\n");
  ASSERT_EQ(Run(with({"--now", "2030-01-01 10:00:00.000", "--ctx", "sender=<a@far.test>", "--ctx", "state=4",
                      "--ctx", "file=" + work.Sys("a.eml"), "--ctx", "rcpts=<relay@local.test>;", "spool", "--move"}))
                .out,
            "1\n");
  EXPECT_EQ(subjects(), both) << "on the first try";
  EXPECT_EQ(runs(), 1u) << "on the first try";
  for (int h = 0; h < 3; ++h) EXPECT_EQ(Run(with({"--now", Hour(h), "drain"})).out, "0\n");
  UnblockOutgoing();
  Run({"release-held"});
  EXPECT_EQ(Run(with({"--now", Hour(3), "drain"})).out, "0\n");
  EXPECT_TRUE(Files(testsupport::IncomingQueueText()).empty());
  EXPECT_EQ(subjects(), both) << "over all the tries";
  EXPECT_EQ(Stored("joe").size(), 2u);
  EXPECT_EQ(runs(), 1u) << "over all the tries";
  EXPECT_EQ(QueuedTo(), std::vector<std::string>{"<relay@local.test>"});
}

// Content filters that rewrite the message of an entry the relay-host
// route keeps whole, with one try: (a) "strip all attachments", then a
// footer and a header field added; (b) rename an attachment whose name
// holds ".exe" to "*.txt", then copy the message to audit. A rewrite puts
// its file in place through the entry's claim and stays the entry's
// message, so the entry is held after its one try (logged) and the drains
// after it find nothing to try: its envelope holds one kept-whole mark and
// audit one copy. Released once the outgoing queue works, its filters run
// again on the entry's journal: the relay copy queued has the attachment
// renamed, the footer and the field added, once each, and audit still one
// copy.
TEST_F(DeliveryToolRouteRetry, RewritingFiltersOfAKeptWholeEntryLetItBeHeld) {
  AddUsers({"audit"});
  work.Put("foot.txt", "-- the footer --\r\n");
  const std::string always = "<CONDITION><EXPRESSION>3</EXPRESSION></CONDITION>";
  const std::string rename =
      "<FILTER><ACTIVE>1</ACTIVE><TITLE>rename</TITLE><CONDITION><HEADERTYPE>18</HEADERTYPE>"
      "<CONTAINTYPE>4</CONTAINTYPE><CONTAIN>*.txt;.exe</CONTAIN></CONDITION></FILTER>";
  const std::string audit = "<FILTER><ACTIVE>1</ACTIVE><TITLE>audit</TITLE>" + always +
                            "<COPYMESSAGE><COPYMESSAGETO>audit@local.test</COPYMESSAGETO></COPYMESSAGE></FILTER>";
  const std::string texts = "<FILTER><ACTIVE>1</ACTIVE><TITLE>texts</TITLE>" + always +
                            "<HEADER><VAL>0X-Checked: yes</VAL></HEADER><HEADERFOOTER><FOOTERFILE>" +
                            work.Sys("foot.txt") + "</FOOTERFILE></HEADERFOOTER></FILTER>";
  struct TCase {
    const char* what;
    std::string filters;
    size_t auditCopies;
    bool texts;
  };
  const TCase cases[] = {
      {"strip all attachments, then the texts",
       "<FILTER><ACTIVE>1</ACTIVE><TITLE>strip</TITLE>" + always + "<STRIPALL>1</STRIPALL></FILTER>" + texts, 0,
       true},
      {"rename, then copy to audit", rename + audit, 1, false},
  };
  const std::string payload = "TVqQAAMAAAAEAAAA//8AALgAAAAAAAAAQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    for (const std::string& folder : {LinuxForm(testsupport::IncomingQueueText()), install_.Lx("mail/local.test/audit"),
                                      install_.Lx("logs")})
      fs::remove_all(folder, ec);
    work.Put("filters.xml", "<CONTENTFILTER>" + c.filters + "</CONTENTFILTER>");
    auto with = [this](std::vector<std::string> args) {
      std::vector<std::string> all = {"--set", "119=1", "--content-filters", work.Sys("filters.xml")};
      all.insert(all.end(), args.begin(), args.end());
      all.insert(all.end(), {"--tries", "1"});
      return all;
    };
    BlockOutgoing();
    work.Put("a.eml", "From: a@far.test\r\nTo: relay@local.test\r\nSubject: a\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                      "--b1\r\nContent-Type: text/plain\r\n\r\nthe text\r\n"
                      "--b1\r\nContent-Type: application/octet-stream; name=\"evil.exe\"\r\n"
                      "Content-Transfer-Encoding: base64\r\n"
                      "Content-Disposition: attachment; filename=\"evil.exe\"\r\n\r\n" +
                          payload + "\r\n--b1--\r\n");
    ASSERT_EQ(Run(with({"--now", "2030-01-01 10:00:00.000", "--ctx", "sender=<a@far.test>", "--ctx", "state=4",
                        "--ctx", "file=" + work.Sys("a.eml"), "--ctx", "rcpts=<relay@local.test>;", "spool",
                        "--move"}))
                  .out,
              "1\n");
    for (int h = 0; h < 3; ++h) EXPECT_EQ(Run(with({"--now", Hour(h), "drain"})).out, "0\n");

    const std::string logs = Logs();
    EXPECT_TRUE(Waiting().empty()) << "held, not waiting";
    EXPECT_NE(logs.find("could be neither delivered nor reported: held in"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("could not be held"), std::string::npos) << logs;
    std::string envelope, message;
    for (const std::string& n : Held()) {
      const std::string text = testsupport::ReadWholeFile(LinuxForm(testsupport::IncomingQueueText()) + "/held/" + n);
      (n.ends_with(".dat") ? envelope : message) = text;
    }
    ASSERT_FALSE(message.empty());
    const auto count = [](const std::string& text, const std::string& what) {
      size_t n = 0;
      for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count(envelope, ";K!"), 1u) << envelope;
    EXPECT_EQ(Stored("audit").size(), c.auditCopies);
    EXPECT_EQ(count(message, "the text"), 1u) << message;
    if (c.auditCopies == 0) {
      EXPECT_EQ(message.find(payload), std::string::npos) << message;
    } else {
      EXPECT_EQ(count(message, "filename=\"evil.exe.txt\""), 1u) << message;
      EXPECT_EQ(message.find("evil.exe.txt.txt"), std::string::npos) << message;
      for (const std::string& copy : Stored("audit")) {
        EXPECT_NE(copy.find("evil.exe.txt"), std::string::npos) << copy;
        EXPECT_EQ(copy.find("evil.exe.txt.txt"), std::string::npos) << copy;
      }
    }
    EXPECT_EQ(count(message, "-- the footer --"), c.texts ? 1u : 0u) << message;
    EXPECT_EQ(count(message, "X-Checked: yes"), c.texts ? 1u : 0u) << message;

    UnblockOutgoing();
    EXPECT_EQ(Run({"release-held"}).out, "1\n");
    EXPECT_EQ(Run(with({"--now", Hour(3), "drain"})).out, "0\n");
    EXPECT_TRUE(Files(testsupport::IncomingQueueText()).empty());
    EXPECT_TRUE(Held().empty());
    EXPECT_EQ(Stored("audit").size(), c.auditCopies);
    const std::vector<std::string> queued = Files(testsupport::OutgoingQueueText());
    ASSERT_EQ(queued.size(), 1u);
    const std::string relayed = testsupport::ReadWholeFile(LinuxForm(testsupport::OutgoingQueueText()) + "/" + queued[0]);
    EXPECT_EQ(count(relayed, "filename=\"evil.exe.txt\""), c.auditCopies == 0 ? 0u : 1u) << relayed;
    EXPECT_EQ(count(relayed, "evil.exe.txt.txt"), 0u) << relayed;
    EXPECT_EQ(count(relayed, "-- the footer --"), c.texts ? 1u : 0u) << relayed;
    EXPECT_EQ(count(relayed, "X-Checked: yes"), c.texts ? 1u : 0u) << relayed;
    fs::remove_all(LinuxForm(testsupport::OutgoingQueueText()), ec);
  }
}

// A content filter's program that edits the queued message as an editor of
// files does: it writes the new text beside the file and renames it over
// the file. The claim takes the file the program left under the entry's
// name. Delivered on its one try, the entry leaves the queue and bob holds
// the edit. For an entry the relay-host route keeps whole, with one try,
// the entry is held after that try (logged) and the drains after it find
// nothing to try: the program ran once, the envelope holds one kept-whole
// mark, and the edit is in the held message and, once released, in the
// relay copy.
TEST_F(DeliveryToolRouteRetry, AFilterProgramsRenameOverTheMessageLetsItBeHeld) {
  // The program is handed the message file's system name (Windows-1252, with
  // backslashes): it edits the file under its Linux form.
  work.Put("edit.py", "#!/usr/bin/python3\nimport os, sys\nname = os.fsencode(sys.argv[-1]).decode('cp1252')"
                      ".replace('\\\\', '/')\nopen('" + work.Lx("runs.txt") + "', 'a').write('ran\\n')\n"
                      "text = open(name, 'rb').read().replace(b'the text', b'the edited text')\n"
                      "open(name + '.new', 'wb').write(text)\nos.rename(name + '.new', name)\n");
  fs::permissions(work.Lx("edit.py"), fs::perms::owner_all);
  work.Put("filters.xml", "<CONTENTFILTER><FILTER><ACTIVE>1</ACTIVE><TITLE>edit</TITLE><CONDITION><EXPRESSION>3"
                          "</EXPRESSION></CONDITION><EXECUTE>1</EXECUTE><EXTERNALFILTERTYPE>2</EXTERNALFILTERTYPE>"
                          "<EXECUTEFILTER>" + work.Sys("edit.py") + "</EXECUTEFILTER></FILTER></CONTENTFILTER>");
  auto with = [this](std::vector<std::string> args) {
    std::vector<std::string> all = {"--set", "119=1", "--content-filters", work.Sys("filters.xml")};
    all.insert(all.end(), args.begin(), args.end());
    all.insert(all.end(), {"--tries", "1"});
    return all;
  };
  {
    AddUsers({"bob"});
    work.Put("b.eml", "From: a@far.test\r\nTo: bob@local.test\r\nSubject: b\r\n\r\nthe text\r\n");
    ASSERT_EQ(Run(with({"--now", "2030-01-01 09:00:00.000", "--ctx", "sender=<a@far.test>", "--ctx", "state=4",
                        "--ctx", "file=" + work.Sys("b.eml"), "--ctx", "rcpts=<bob@local.test>;", "spool", "--move"}))
                  .out,
              "1\n");
    EXPECT_EQ(Files(testsupport::IncomingQueueText()), std::vector<std::string>{});
    ASSERT_EQ(Stored("bob").size(), 1u);
    EXPECT_NE(Stored("bob")[0].find("the edited text"), std::string::npos) << Stored("bob")[0];
    EXPECT_EQ(Run(with({"--now", Hour(0), "drain"})).out, "0\n");
    EXPECT_EQ(Stored("bob").size(), 1u);
    fs::remove(work.Lx("runs.txt"));
  }
  BlockOutgoing();
  work.Put("a.eml", "From: a@far.test\r\nTo: relay@local.test\r\nSubject: a\r\n\r\nthe text\r\n");
  ASSERT_EQ(Run(with({"--now", "2030-01-01 10:00:00.000", "--ctx", "sender=<a@far.test>", "--ctx", "state=4",
                      "--ctx", "file=" + work.Sys("a.eml"), "--ctx", "rcpts=<relay@local.test>;", "spool", "--move"}))
                .out,
            "1\n");
  for (int h = 0; h < 3; ++h) EXPECT_EQ(Run(with({"--now", Hour(h), "drain"})).out, "0\n");
  const std::string logs = Logs();
  EXPECT_TRUE(Waiting().empty()) << "held, not waiting";
  EXPECT_NE(logs.find("could be neither delivered nor reported: held in"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("could not be held"), std::string::npos) << logs;
  EXPECT_EQ(testsupport::ReadWholeFile(work.Lx("runs.txt")), "ran\n");
  std::string envelope, message;
  for (const std::string& n : Held())
    (n.ends_with(".dat") ? envelope : message) =
        testsupport::ReadWholeFile(LinuxForm(testsupport::IncomingQueueText()) + "/held/" + n);
  EXPECT_NE(message.find("the edited text"), std::string::npos) << message;
  size_t marks = 0;
  for (size_t at = envelope.find(";K!"); at != std::string::npos; at = envelope.find(";K!", at + 1)) ++marks;
  EXPECT_EQ(marks, 1u) << envelope;

  UnblockOutgoing();
  EXPECT_EQ(Run({"release-held"}).out, "1\n");
  EXPECT_EQ(Run(with({"--now", Hour(3), "drain"})).out, "0\n");
  EXPECT_TRUE(Files(testsupport::IncomingQueueText()).empty());
  const std::vector<std::string> queued = Files(testsupport::OutgoingQueueText());
  ASSERT_EQ(queued.size(), 1u);
  const std::string relayed = testsupport::ReadWholeFile(LinuxForm(testsupport::OutgoingQueueText()) + "/" + queued[0]);
  EXPECT_NE(relayed.find("the edited text"), std::string::npos) << relayed;
}

// Kill rounds during the one try of an entry the relay-host route keeps
// whole, its content filters rewriting the message (strip all attachments
// and a footer; rename an attachment and copy to audit): the spool's run,
// which makes the first try, dies (SIGKILL) in place of its Nth file
// change, N over the whole run (the spool, the claim, each rewrite's copy,
// lock and rename, the journal, the hold). Three drains then leave the
// entry held, its message whole (its text once, the footer and the rename
// made once, once more at most for the kill), no hidden copy of a rewrite
// behind, nothing waiting, at most one extra kept-whole mark and audit
// copy for the kill; a message never handed over stays with its sender.
TEST_F(DeliveryToolRouteRetry, KillDuringARewritingTryLeavesTheEntryWholeAndHeld) {
  const bool all = std::getenv("TOLVANE_RETRY_KILL_ALL") != nullptr;
  AddUsers({"audit"});
  work.Put("foot.txt", "-- the footer --\r\n");
  const std::string always = "<CONDITION><EXPRESSION>3</EXPRESSION></CONDITION>";
  const std::string cases[] = {
      "<FILTER><ACTIVE>1</ACTIVE><TITLE>strip</TITLE>" + always + "<STRIPALL>1</STRIPALL></FILTER>" +
          "<FILTER><ACTIVE>1</ACTIVE><TITLE>texts</TITLE>" + always + "<HEADERFOOTER><FOOTERFILE>" +
          work.Sys("foot.txt") + "</FOOTERFILE></HEADERFOOTER></FILTER>",
      "<FILTER><ACTIVE>1</ACTIVE><TITLE>rename</TITLE><CONDITION><HEADERTYPE>18</HEADERTYPE>"
      "<CONTAINTYPE>4</CONTAINTYPE><CONTAIN>*.txt;.exe</CONTAIN></CONDITION></FILTER>"
      "<FILTER><ACTIVE>1</ACTIVE><TITLE>audit</TITLE>" +
          always + "<COPYMESSAGE><COPYMESSAGETO>audit@local.test</COPYMESSAGETO></COPYMESSAGE></FILTER>",
  };
  const std::string payload = "TVqQAAMAAAAEAAAA//8AALgAAAAAAAAAQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  const auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // Three rounds of the first in CI; both, at every change, by hand.
  for (size_t k = 0; k < (all ? 2u : 1u); ++k) {
    SCOPED_TRACE(k == 0 ? "strip and footer" : "rename and audit");
    work.Put("filters.xml", "<CONTENTFILTER>" + cases[k] + "</CONTENTFILTER>");
    auto with = [this](std::vector<std::string> args) {
      std::vector<std::string> a = {"--set", "119=1", "--content-filters", work.Sys("filters.xml")};
      a.insert(a.end(), args.begin(), args.end());
      a.insert(a.end(), {"--tries", "1"});
      return a;
    };
    bool finished = false;
    // In CI: rounds before the rewrites, around the footer's edit after the
    // strip (a try there once judged the stripped text afresh), and after.
    const std::vector<int> ciRounds = {11, 39, 40, 41, 44, 176};
    for (size_t round = 0; !finished && round < (all ? 400u : ciRounds.size()); ++round) {
      const int n = all ? int(round) + 1 : ciRounds[round];
      SCOPED_TRACE("killed at change " + std::to_string(n));
      std::error_code ec;
      for (const std::string& folder : {LinuxForm(testsupport::IncomingQueueText()), install_.Lx("mail/local.test/audit"),
                                        install_.Lx("mail/local.test/carol"), install_.Lx("logs")})
        fs::remove_all(folder, ec);
      BlockOutgoing();
      work.Put("a.eml", "From: a@far.test\r\nTo: relay@local.test\r\nSubject: a\r\nMIME-Version: 1.0\r\n"
                        "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                        "--b1\r\nContent-Type: text/plain\r\n\r\nthe text\r\n"
                        "--b1\r\nContent-Type: application/octet-stream; name=\"evil.exe\"\r\n"
                        "Content-Transfer-Encoding: base64\r\n"
                        "Content-Disposition: attachment; filename=\"evil.exe\"\r\n\r\n" +
                            payload + "\r\n--b1--\r\n");
      ::setenv("TOLVANE_DIE_AFTER_CHANGES", std::to_string(n).c_str(), 1);
      const ToolResult killed = Run(with({"--now", "2030-01-01 10:00:00.000", "--ctx", "sender=<a@far.test>",
                                          "--ctx", "state=4", "--ctx", "file=" + work.Sys("a.eml"), "--ctx",
                                          "rcpts=<relay@local.test>;", "spool", "--move"}));
      ::unsetenv("TOLVANE_DIE_AFTER_CHANGES");
      finished = killed.out == "1\n";
      for (int h = 0; h < 3; ++h) EXPECT_EQ(Run(with({"--now", Hour(h), "drain"})).out, "0\n");
      if (fs::exists(work.Lx("a.eml"))) {
        EXPECT_TRUE(Files(testsupport::IncomingQueueText()).empty() && Held().empty()) << "not handed over, yet queued";
        continue;
      }
      EXPECT_TRUE(Waiting().empty()) << "held, not waiting";
      const std::vector<std::string> left = Files(testsupport::IncomingQueueText());
      EXPECT_TRUE(left.empty()) << left.size() << " left, first " << (left.empty() ? "" : left[0]);
      std::string envelope, message;
      for (const std::string& name : Held()) {
        const std::string text = testsupport::ReadWholeFile(LinuxForm(testsupport::IncomingQueueText()) + "/held/" + name);
        (name.ends_with(".dat") ? envelope : message) = text;
      }
      ASSERT_FALSE(message.empty()) << Logs();
      const size_t extra = finished ? 0 : 1;
      EXPECT_GE(count(envelope, ";K!"), 1u) << envelope;
      EXPECT_LE(count(envelope, ";K!"), 1 + extra) << envelope;
      EXPECT_EQ(count(message, "the text"), 1u) << message;
      EXPECT_TRUE(message.ends_with("\r\n")) << message;
      if (k == 0) {
        EXPECT_EQ(message.find(payload), std::string::npos) << message;
        EXPECT_GE(count(message, "-- the footer --"), 1u) << message;
        EXPECT_LE(count(message, "-- the footer --"), 1 + extra) << message;
      } else {
        EXPECT_NE(message.find(payload), std::string::npos) << message;
        EXPECT_EQ(count(message, "filename=\"evil.exe.txt"), 1u) << message;
        EXPECT_EQ(count(message, "evil.exe.txt.txt"), extra ? count(message, "evil.exe.txt.txt") : 0u) << message;
        EXPECT_EQ(count(message, "evil.exe.txt.txt.txt"), 0u) << message;
        EXPECT_GE(Stored("audit").size(), 1u);
        EXPECT_LE(Stored("audit").size(), 1 + extra);
      }
      // Released, it goes on as the whole run would have sent it: edited,
      // its footer once (twice at most for the kill), never reported.
      UnblockOutgoing();
      EXPECT_EQ(Run({"release-held"}).out, "1\n");
      EXPECT_EQ(Run(with({"--now", Hour(3), "drain"})).out, "0\n");
      EXPECT_TRUE(Held().empty() && Files(testsupport::IncomingQueueText()).empty());
      const std::vector<std::string> queued = Files(testsupport::OutgoingQueueText());
      ASSERT_EQ(queued.size(), 1u) << Logs();
      const std::string relayed =
          testsupport::ReadWholeFile(LinuxForm(testsupport::OutgoingQueueText()) + "/" + queued[0]);
      EXPECT_EQ(relayed.find("To: <a@far.test>"), std::string::npos) << "reported, not relayed\n" << relayed;
      EXPECT_EQ(count(relayed, "the text"), 1u) << relayed;
      if (k == 0) {
        EXPECT_GE(count(relayed, "-- the footer --"), 1u) << relayed;
        EXPECT_LE(count(relayed, "-- the footer --"), 1 + extra) << relayed;
      }
    }
    EXPECT_TRUE(finished) << "the last round ran to its end";
  }
}

// Kill rounds of a spool whose content filters are a program that edits
// the message as an editor of files does (its new text written beside the
// file and renamed over it) and then a footer: the spool's run dies
// (SIGKILL) in place of its Nth file change, N over the whole run (the
// program's rename, the footer's copy, lock and rename, the journal, the
// store, the settling); two drains then run at once, and one more after
// them. bob holds the message, edited and with its footer, once (twice at
// most, and the footer twice at most, for the kill), or it stays with its
// sender never handed over; nothing waits in the queue. The rounds around
// the footer's edit in CI; every change with TOLVANE_RETRY_KILL_ALL=1.
// A content filter's program that leaves under the message's name
// something other than its own edit: nothing (deleted), a link to another
// file, a FIFO, a second name of another file, or another file renamed
// over it. The run never hangs, the other file is never changed, a removed
// message is put back as it was; the message is delivered once, or stays
// in the queue, waiting or held.
TEST_F(DeliveryToolIncomingQueue, AFilterProgramThatLeavesSomethingElseUnderTheName) {
  AddUsers({"bob"});
  work.Put("secret.txt", "the secret\r\n");
  work.Put("foot.txt", "-- the footer --\r\n");
  const struct {
    const char* name;
    const char* code;  // python, with name the message's Linux name and other the secret's
    bool removed;      // nothing is left under the name
  } cases[] = {
      {"deleted", "os.remove(name)\n", true},
      {"a link", "os.remove(name)\nos.symlink(other, name)\n", false},
      {"a FIFO", "os.remove(name)\nos.mkfifo(name)\n", false},
      {"a hard link", "os.remove(name)\nos.link(other, name)\n", false},
      {"another file renamed over it", "import shutil\nshutil.copy(other, name + '.x')\nos.rename(name + '.x', name)\n",
       false},
  };
  const std::string always = "<CONDITION><EXPRESSION>3</EXPRESSION></CONDITION>";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::error_code ec;
    fs::remove_all(LinuxForm(testsupport::IncomingQueueText()), ec);
    fs::remove_all(install_.Lx("mail/local.test/bob"), ec);
    work.Put("prog.py", std::string("#!/usr/bin/python3\nimport os, sys\nname = os.fsencode(sys.argv[-1]).decode('cp1252')"
                                    ".replace('\\\\', '/')\nother = '") +
                            work.Lx("secret.txt") + "'\n" + k.code);
    fs::permissions(work.Lx("prog.py"), fs::perms::owner_all);
    work.Put("filters.xml", "<CONTENTFILTER><FILTER><ACTIVE>1</ACTIVE><TITLE>prog</TITLE>" + always +
                                "<EXECUTE>1</EXECUTE><EXTERNALFILTERTYPE>2</EXTERNALFILTERTYPE><EXECUTEFILTER>" +
                                work.Sys("prog.py") + "</EXECUTEFILTER></FILTER><FILTER><ACTIVE>1</ACTIVE><TITLE>texts"
                                "</TITLE>" + always + "<HEADERFOOTER><FOOTERFILE>" + work.Sys("foot.txt") +
                                "</FOOTERFILE></HEADERFOOTER></FILTER></CONTENTFILTER>");
    work.Put("a.eml", "From: a@far.test\r\nTo: bob@local.test\r\nSubject: a\r\n\r\nthe text\r\n");
    const std::vector<std::string> filters = {"--set", "119=1", "--content-filters", work.Sys("filters.xml")};
    auto with = [&filters](std::vector<std::string> args) {
      args.insert(args.begin(), filters.begin(), filters.end());
      return args;
    };
    const ToolResult spooled = Run(with({"--now", "2030-01-01 10:00:00.000", "--ctx", "sender=<a@far.test>", "--ctx",
                                         "state=4", "--ctx", "file=" + work.Sys("a.eml"), "--ctx",
                                         "rcpts=<bob@local.test>;", "spool", "--move"}));
    EXPECT_EQ(spooled.out, "1\n") << spooled.err;
    EXPECT_EQ(Run(with({"--now", "2030-01-01 11:00:01.000", "drain"})).out, "0\n");
    EXPECT_EQ(testsupport::ReadWholeFile(work.Lx("secret.txt")), "the secret\r\n");
    const std::vector<std::string> stored = Stored("bob");
    std::string all;
    for (const std::string& m : stored) all += m;
    if (k.removed) {
      EXPECT_NE(all.find("the text"), std::string::npos) << "put back as it was\n" << all;
    }
    EXPECT_LE(stored.size(), 1u);
    EXPECT_EQ(stored.size() + Waiting().size() + Held().size() / 2, 1u) << "delivered, waiting or held, once";
  }
}

TEST_F(DeliveryToolIncomingQueue, KillAfterAFilterProgramsRenameLosesNothing) {
  const bool all = std::getenv("TOLVANE_RETRY_KILL_ALL") != nullptr;
  AddUsers({"bob"});
  work.Put("edit.py", "#!/usr/bin/python3\nimport os, sys\nname = os.fsencode(sys.argv[-1]).decode('cp1252')"
                      ".replace('\\\\', '/')\n"
                      "text = open(name, 'rb').read().replace(b'the text', b'the edited text')\n"
                      "open(name + '.new', 'wb').write(text)\nos.rename(name + '.new', name)\n");
  fs::permissions(work.Lx("edit.py"), fs::perms::owner_all);
  work.Put("foot.txt", "-- the footer --\r\n");
  const std::string always = "<CONDITION><EXPRESSION>3</EXPRESSION></CONDITION>";
  work.Put("filters.xml", "<CONTENTFILTER><FILTER><ACTIVE>1</ACTIVE><TITLE>edit</TITLE>" + always +
                              "<EXECUTE>1</EXECUTE><EXTERNALFILTERTYPE>2</EXTERNALFILTERTYPE><EXECUTEFILTER>" +
                              work.Sys("edit.py") + "</EXECUTEFILTER></FILTER><FILTER><ACTIVE>1</ACTIVE><TITLE>texts"
                              "</TITLE>" + always + "<HEADERFOOTER><FOOTERFILE>" + work.Sys("foot.txt") +
                              "</FOOTERFILE></HEADERFOOTER></FILTER></CONTENTFILTER>");
  const std::vector<std::string> filters = {"--set", "119=1", "--content-filters", work.Sys("filters.xml")};
  auto with = [&filters](std::vector<std::string> args) {
    args.insert(args.begin(), filters.begin(), filters.end());
    return args;
  };
  const auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  bool finished = false;
  int rounds = 0;
  for (int n = all ? 1 : 21; !finished && rounds < (all ? 400 : 6); n = all ? n + 1 : n < 27 ? n + 2 : n * 3, ++rounds) {
    SCOPED_TRACE("killed at change " + std::to_string(n));
    std::error_code ec;
    fs::remove_all(LinuxForm(testsupport::IncomingQueueText()), ec);
    fs::remove_all(install_.Lx("mail/local.test/bob"), ec);
    work.Put("a.eml", "From: a@far.test\r\nTo: bob@local.test\r\nSubject: a\r\n\r\nthe text\r\n");
    ::setenv("TOLVANE_DIE_AFTER_CHANGES", std::to_string(n).c_str(), 1);
    const ToolResult killed = Run(with({"--now", "2030-01-01 10:00:00.000", "--ctx", "sender=<a@far.test>", "--ctx",
                                        "state=4", "--ctx", "file=" + work.Sys("a.eml"), "--ctx",
                                        "rcpts=<bob@local.test>;", "spool", "--move"}));
    ::unsetenv("TOLVANE_DIE_AFTER_CHANGES");
    finished = killed.out == "1\n";
    ToolResult drains[2];
    {
      std::thread other([&] { drains[1] = Run(with({"--now", "2030-01-01 11:00:01.000", "drain"})); });
      drains[0] = Run(with({"--now", "2030-01-01 11:00:01.000", "drain"}));
      other.join();
    }
    for (const ToolResult& d : drains) EXPECT_EQ(d.out, "0\n") << d.err;
    EXPECT_EQ(Run(with({"--now", "2030-01-01 12:00:02.000", "drain"})).out, "0\n");
    const std::vector<std::string> left = Files(testsupport::IncomingQueueText());
    EXPECT_TRUE(left.empty()) << left.size() << " left, first " << (left.empty() ? "" : left[0]);
    const std::vector<std::string> stored = Stored("bob");
    if (fs::exists(work.Lx("a.eml"))) {
      EXPECT_TRUE(stored.empty()) << "not handed over, yet delivered";
      continue;
    }
    const size_t extra = finished ? 0 : 1;
    EXPECT_GE(stored.size(), 1u) << "the message is lost";
    EXPECT_LE(stored.size(), 1 + extra);
    for (const std::string& message : stored) {
      EXPECT_EQ(count(message, "the edited text"), 1u) << message;
      EXPECT_GE(count(message, "-- the footer --"), 1u) << message;
      EXPECT_LE(count(message, "-- the footer --"), 1 + extra) << message;
    }
  }
  EXPECT_TRUE(finished) << "the last round ran to its end";
}

// The tool ends (returns from main) while the worker that queue-first mode
// started still works through list-server command mails: the worker ends
// its message and is joined before anything it uses is destroyed, so every
// run exits cleanly (no crash, no hang), and what it did not take waits
// whole. Ten rounds of three waiting mails and one run.
TEST_F(DeliveryToolIncomingQueue, ExitWhileAWorkerRuns) {
  TUserSettings ls = accounttest::OfType(kAccountListServer, "ls");
  ASSERT_GE(AddUser("local.test", ls.bytes.data(), int32_t(kUserSettingsSize)), 0);
  std::string body = "From: ann@far.test\r\nTo: ls@local.test\r\nSubject: c\r\n\r\n";
  for (int i = 0; i < 5; ++i) body += "HELP\r\n";
  const std::vector<std::string> ctx = {"--ctx", "sender=<ann@far.test>", "--ctx", "state=4",
                                        "--ctx", "rcpts=<ls@local.test>;", "--ctx", "count=1"};
  auto with = [&](std::vector<std::string> args, const std::string& file) {
    std::vector<std::string> all = ctx;
    all.insert(all.end(), {"--ctx", "file=" + work.Sys(file)});
    all.insert(all.end(), args.begin(), args.end());
    return Run(all);
  };
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 3; ++i) {
      const std::string name = "m" + std::to_string(i) + ".eml";
      work.Put(name, body);
      const ToolResult s = with({"--set", "458=-1", "spool", "--move"}, name);
      ASSERT_EQ(s.out, "1\n") << s.err;
    }
    work.Put("p.eml", body);
    const ToolResult p = with({"--set", "457=1", "--set", "458=0", "--dump", "pipeline"}, "p.eml");
    EXPECT_EQ(p.code, 0) << p.err.substr(0, 2000);
    EXPECT_EQ(p.out.substr(0, 2), "1\n") << p.err.substr(0, 2000);
  }
  // What the stopped workers did not take waits whole: each message with
  // its envelope, none left claimed.
  size_t waiting = 0, envelopes = 0;
  for (const std::string& n : Files(testsupport::IncomingQueueText())) {
    const std::string end = n.substr(n.size() - 4);
    EXPECT_TRUE(end == ".tmp" || end == ".dat") << n;
    (end == ".tmp" ? waiting : envelopes) += 1;
  }
  EXPECT_EQ(waiting, envelopes);
}

}  // namespace delivery_tool_incoming_queue_test
