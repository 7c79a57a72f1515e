// Recipient processing on a real installation: users of both layouts (one
// with two aliases, one held in state 2) in example.test, the remote domain
// far.test. The handlers of local recipients are recording doubles, so each
// test sees which recipient went where; remote recipients reach real
// outgoing queue files, read back line by line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <cerrno>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/PipeUnit.h"
#include "core/StructureUnit.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/IncomingPipeline.h"
#include "delivery/queue/IncomingQueue.h"
#include "delivery/queue/MessageDelivery.h"
#include "delivery/queue/SystemMessageSender.h"
#include "delivery/statistics/UserStatistics.h"
#include "platform/FileSystem.h"
#include "support/AccountTestSupport.h"
#include "support/TestSupport.h"
#include "support/MessageFileNames.h"

namespace {

namespace fs = std::filesystem;
using deliverytest::LinuxForm;
using testsupport::ReadWholeFile;
using CL = TSMTPConnectionLayout;
using UL = TUserSettings::User;

constexpr char kEntryMessage[] = "From: Ann <ann@example.test>\r\nTo: x@far.test\r\nSubject: hi\r\n\r\nbody\r\n";

// One call of a local handler, as the doubles record it.
struct TRouted {
  std::string kind;  // "dispatch" or "unknown"
  std::string who;   // the address, or alias@domain
  int32_t index = -1;
  bool operator==(const TRouted&) const = default;
};

std::ostream& operator<<(std::ostream& os, const TRouted& r) {
  return os << r.kind << ":" << r.who << ":" << r.index;
}

class MessageDelivery : public deliverytest::InstallationTest {
protected:
  void SetUp() override {
    InstallationTest::SetUp();
    oldTimeout_ = SetServicePipeTimeoutForTest(2000);
    AddUser("joe", 0);
    AddUser("ann;anna", 2);
    TUserSettings held = accounttest::User("held");
    UL::kState.Set(held.bytes, 2);
    Save(held);
    SetLocalRecipientRoutingForTest(
        {[this](TSMTPConnection& c, TAccountRecordView account, const std::string& address, int32_t index) {
           if (onDispatch) onDispatch(c, address);
           routed.push_back({"dispatch", address, index});
           (void)account;
           return dispatchAnswer;
         },
         [this](TSMTPConnection&, const std::string& alias, const std::string& domain) {
           routed.push_back({"unknown", alias + "@" + domain, -1});
           return true;
         }});
    dir.Put("temp/msg.eml", kEntryMessage);
    c.Set(CL::kMessageFile, testsupport::MessageFile(dir.Sys("temp/msg.eml")));
    c.Set(CL::kSender, "<ann@example.test>");
    c.Set(CL::kMessageSize, int32_t(sizeof(kEntryMessage) - 1));
  }
  void TearDown() override {
    ResetConnection(c, true);
    SetLocalRecipientRoutingForTest({});
    SetQueueLocalDeliveryForTest(nullptr);
    SetSendSMSNotificationForTest(nullptr);
    SetSendIMNotificationForTest(nullptr);
    SetAddUserStatisticsForTest(nullptr);
    SetServicePipeTimeoutForTest(oldTimeout_);
    ClearAccountStateForTest();
    InstallationTest::TearDown();
  }

  void AddUser(const std::string& aliases, uint8_t mailboxType) {
    const std::string first = aliases.substr(0, aliases.find(';'));
    TUserSettings u = accounttest::User(aliases, "pw", first);
    UL::kMailboxPath.Set(u.bytes, "example.test\\" + first + "\\");
    UL::kMailboxType.Set(u.bytes, mailboxType);
    Save(u);
  }
  void Save(TUserSettings& u) {
    int32_t index = -1;
    ASSERT_TRUE(SaveAccount("example.test", u.bytes, index));
  }
  void Set(int32_t id, const std::string& value) { ASSERT_TRUE(SetConfigFromText(id, value)) << id; }

  // The "To: " lines of every outgoing queue file, in file-name order.
  std::vector<std::string> QueuedTo() const {
    std::vector<std::string> files, out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(LinuxForm(testsupport::OutgoingQueueText()), ec))
      if (e.is_regular_file() && e.path().extension() == ".tmp") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) {
      const std::string text = ReadWholeFile(f);
      // The "To: " lines follow the other envelope lines; the message
      // comes right after them.
      bool seen = false;
      for (size_t at = 0; at < text.size();) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos) break;
        const bool to = text.compare(at, 4, "To: ") == 0;
        if (seen && !to) break;
        if (to) out.push_back(text.substr(at + 4, end - at - 4));
        seen = seen || to;
        at = end + 2;
      }
    }
    return out;
  }

  // Regular files below a folder of the installation, relative to it.
  std::vector<std::string> FilesBelow(const std::string& rel) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir.Lx(rel), ec); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file() && it->path().filename() != "size.dat")
        out.push_back(fs::relative(it->path(), dir.Lx(rel)).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TSMTPConnection c;
  std::vector<TRouted> routed;
  bool dispatchAnswer = true;
  std::function<void(TSMTPConnection&, const std::string&)> onDispatch;
  int64_t oldTimeout_ = 0;
};

// ---- The recipient list ----------------------------------------------------

TEST_F(MessageDelivery, RecipientListTakesEachAddressInBracketsAndHandsNotificationTargetsOver) {
  std::vector<std::string> im, sms;
  SetSendIMNotificationForTest([&](TSMTPConnection&, const std::string& t, const std::string& from, bool del) {
    im.push_back(t + "|" + from + "|" + (del ? "1" : "0"));
  });
  SetSendSMSNotificationForTest([&](TSMTPConnection&, const std::string& t) { sms.push_back(t); });
  c.Set(CL::kDsnReturn, "HDRS");
  c.Set(CL::kDsnEnvelopeId, "env1");
  c.Set(CL::kKeep, true);
  SetRecipientAttribute(c, 3, afNotify, "success");

  SetMessageRecipients(c, "joe@example.test; <>;Bob <bob@far.test>;xmpp:joe@example.test;sms:+4912345;;", true);
  EXPECT_EQ(c.recipients, "<joe@example.test>;<bob@far.test>;");
  EXPECT_EQ(c.Get(CL::kRecipientCount), 2);
  EXPECT_EQ(c.Get(CL::kState), 4);
  EXPECT_TRUE(c.attributes.empty());
  EXPECT_EQ(c.Get(CL::kDsnReturn), "");
  EXPECT_EQ(c.Get(CL::kDsnEnvelopeId), "");
  EXPECT_FALSE(c.Get(CL::kKeep));
  EXPECT_EQ(im, std::vector<std::string>{"<xmpp:joe@example.test>||0"});
  EXPECT_EQ(sms, std::vector<std::string>{"<sms:+4912345>"});

  // Without notifyTargets they are recipients like any other.
  SetMessageRecipients(c, "xmpp:joe@example.test;sms:+4912345", false);
  EXPECT_EQ(c.recipients, "<xmpp:joe@example.test>;<sms:+4912345>;");
  EXPECT_EQ(c.Get(CL::kRecipientCount), 2);
  EXPECT_EQ(im.size(), 1u);

  // The real senders (NotificationAccountsTest shows what they send): with
  // no account for the IM target and text messages off nothing goes out,
  // and the message file stays for the other recipients.
  SetSendIMNotificationForTest(nullptr);
  SetSendSMSNotificationForTest(nullptr);
  SetMessageRecipients(c, "xmpp:kim@far.test;sms:+4999", true);
  EXPECT_EQ(c.Get(CL::kRecipientCount), 0);
  EXPECT_TRUE(fs::exists(dir.Lx("temp/msg.eml")));
}

// A generated message addressed from a message (a reply, a report) takes
// "sms:" and "xmpp:" items for mail addresses: only the administrator's own
// routes reach the notification gateways.
TEST_F(MessageDelivery, AnAnswerAddressedFromAMessageNeverReachesTheGateways) {
  std::vector<std::string> notices;
  SetSendIMNotificationForTest(
      [&](TSMTPConnection&, const std::string& t, const std::string&, bool) { notices.push_back(t); });
  SetSendSMSNotificationForTest([&](TSMTPConnection&, const std::string& t) { notices.push_back(t); });
  const std::string list = "<sms:19005550100?premium=1@far.test>;xmpp:kim@far.test";
  c.addressedFromMessage = true;
  EXPECT_TRUE(DeliverMessage(c, list, false, true));
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(QueuedTo(), (std::vector<std::string>{"<sms:19005550100?premium=1@far.test>", "<xmpp:kim@far.test>"}));

  c.addressedFromMessage = false;
  EXPECT_TRUE(DeliverMessage(c, list, false, true));
  EXPECT_EQ(notices, (std::vector<std::string>{"<sms:19005550100?premium=1@far.test>", "<xmpp:kim@far.test>"}));
}

// A list is never cut at 255 characters: the cut would fall inside an
// address and send mail to another domain. One address keeps its cut.
TEST_F(MessageDelivery, LongListsAreTakenWholeWhileOneAddressIsCutAt255) {
  std::string list;
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    const std::string a = "<recipient" + std::to_string(i) + "@far.test>";
    list += a + ";";
    expected.push_back(a);
  }
  list += "joe@example.test";
  ASSERT_GT(list.size(), 400u);
  // One address keeps its cut at 255: this one loses its closing bracket
  // there, names no one and is left out.
  list += ";<" + std::string(300, 'x') + "@far.test>";

  EXPECT_TRUE(DeliverMessage(c, list, false, true));
  EXPECT_EQ(QueuedTo(), expected);
  EXPECT_EQ(routed, (std::vector<TRouted>{{"dispatch", "<joe@example.test>", 20}}));
  EXPECT_EQ(c.Get(CL::kRecipientCount), 0);  // reset after delivery
}

// ---- The walk --------------------------------------------------------------

// Verdicts 1 and 4 get nothing; state-2 users and unknown aliases go to the
// unknown routing; NOTIFY reaches the outgoing list in capitals.
TEST_F(MessageDelivery, VerdictsStatesAndNotifyDecideWhereEachRecipientGoes) {
  struct Case {
    const char* address;
    int verdict;
    const char* notify;
  };
  const Case cases[] = {
      {"joe@example.test", 0, ""},
      {"ann@example.test", 1, ""},                 // dropped
      {"bob@far.test", 4, ""},                     // held: not queued
      {"anna@example.test", 2, ""},                // spam verdict: still delivered
      {"held@example.test", 0, ""},                // state 2: unknown
      {"nobody@example.test", 3, ""},              // no account
      {"kim@far.test", 0, "success,failure"},      // lower case in, capitals out
      {"lee@far.test", 1, "success"},              // dropped: no report, not queued
      {"max@far.test", 0, ""},
  };
  std::string list;
  for (const Case& k : cases) list += std::string(k.address) + ";";
  SetMessageRecipients(c, list, true);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SetRecipientAttribute(c, i, afVerdict, int64_t(cases[i].verdict));
    SetRecipientAttribute(c, i, afNotify, std::string(cases[i].notify));
  }
  EXPECT_TRUE(ProcessRecipients(c, false, false, "", true));
  EXPECT_EQ(routed, (std::vector<TRouted>{{"dispatch", "<joe@example.test>", 0},
                                          {"dispatch", "<anna@example.test>", 3},
                                          {"unknown", "held@example.test", -1},
                                          {"unknown", "nobody@example.test", -1}}));
  EXPECT_EQ(QueuedTo(), (std::vector<std::string>{"<kim@far.test> NOTIFY=SUCCESS,FAILURE", "<max@far.test>"}));
  // Not reset: the list is still there; the file stays.
  EXPECT_EQ(c.Get(CL::kState), 4);
  EXPECT_TRUE(fs::exists(dir.Lx("temp/msg.eml")));
}

TEST_F(MessageDelivery, LoopGuardDeliversTwoAliasesOfOneAccountOnceAndLivesOnlyForTheCall) {
  for (const bool guard : {false, true}) {
    SCOPED_TRACE(guard);
    routed.clear();
    Set(194, guard ? "1" : "0");
    const TDeliveryLoopGuard* seen = nullptr;
    onDispatch = [&](TSMTPConnection& ctx, const std::string&) { seen = ctx.loopGuard; };
    SetMessageRecipients(c, "ann@example.test;joe@example.test;ANNA@example.test", true);
    EXPECT_TRUE(ProcessRecipients(c, false, false, "", true));
    std::vector<TRouted> expected = {{"dispatch", "<ann@example.test>", 0}, {"dispatch", "<joe@example.test>", 1}};
    if (!guard) expected.push_back({"dispatch", "<ANNA@example.test>", 2});
    EXPECT_EQ(routed, expected);
    EXPECT_EQ(seen != nullptr, guard);  // handlers reach the guard while the call runs
    EXPECT_EQ(c.loopGuard, nullptr);    // and no context keeps it afterwards
  }
}

// Setting 198: without externalbypass.dat every local recipient is queued;
// a list that matches keeps them local.
TEST_F(MessageDelivery, LocalDomainsGoOutUnlessTheBypassListMatches) {
  Set(198, "1");
  SetMessageRecipients(c, "joe@example.test;bob@far.test", true);
  EXPECT_TRUE(ProcessRecipients(c, false, false, "", true));
  EXPECT_TRUE(routed.empty());
  EXPECT_EQ(QueuedTo(), (std::vector<std::string>{"<joe@example.test>", "<bob@far.test>"}));

  dir.Put("config/externalbypass.dat", "*@example.test\r\n");
  for (const auto& e : fs::directory_iterator(LinuxForm(testsupport::OutgoingQueueText()))) fs::remove(e.path());
  SetMessageRecipients(c, "joe@example.test;bob@far.test", true);
  EXPECT_TRUE(ProcessRecipients(c, false, false, "", true));
  EXPECT_EQ(routed, (std::vector<TRouted>{{"dispatch", "<joe@example.test>", 0}}));
  EXPECT_EQ(QueuedTo(), std::vector<std::string>{"<bob@far.test>"});
}

// Setting 486: a call that is not direct hands the context to the queue and
// answers true with the context untouched (not even reset); a direct call
// delivers. Without a queue test handler the message goes through the queue.
TEST_F(MessageDelivery, QueuedDeliveryHandsTheContextOverUnlessDirect) {
  Set(486, "1");
  std::vector<std::string> queued;
  SetQueueLocalDeliveryForTest([&](TSMTPConnection& ctx, bool resetAfter, const std::string& rcpts, bool move) {
    queued.push_back(ctx.recipients + "|" + std::to_string(resetAfter) + "|" + rcpts + "|" + std::to_string(move));
  });
  EXPECT_TRUE(DeliverMessage(c, "joe@example.test", true, false));
  EXPECT_EQ(queued, std::vector<std::string>{"<joe@example.test>;|1||1"});
  EXPECT_TRUE(routed.empty());
  EXPECT_EQ(c.Get(CL::kState), 4);
  EXPECT_EQ(c.recipients, "<joe@example.test>;");
  EXPECT_TRUE(fs::exists(dir.Lx("temp/msg.eml")));

  EXPECT_TRUE(DeliverMessage(c, "joe@example.test", false, true));
  EXPECT_EQ(queued.size(), 1u);
  EXPECT_EQ(routed, (std::vector<TRouted>{{"dispatch", "<joe@example.test>", 0}}));
  EXPECT_EQ(c.Get(CL::kState), 0);  // DeliverMessage resets

  // The queue itself: the message handed over is spooled and a worker
  // delivers it (its pipeline run stands in for the filter stages and
  // delivers directly, the file deleted after).
  SetQueueLocalDeliveryForTest(nullptr);
  SetIncomingPipelineForTest([](TSMTPConnection& q, TPipelineResult&) {
    q.Set(CL::kState, uint8_t(4));
    return ProcessRecipients(q, true, false, "", true).Taken();
  });
  routed.clear();
  c.Set(CL::kMessageFile, testsupport::MessageFile(dir.Sys("temp/msg.eml")));
  EXPECT_TRUE(DeliverMessage(c, "ann@example.test;bob@far.test", true, false));
  WaitForIncomingQueueWorkers();
  SetIncomingPipelineForTest(nullptr);
  EXPECT_EQ(routed, (std::vector<TRouted>{{"dispatch", "<ann@example.test>", 0}}));
  EXPECT_EQ(QueuedTo(), std::vector<std::string>{"<bob@far.test>"});
  EXPECT_FALSE(fs::exists(dir.Lx("temp/msg.eml")));
  EXPECT_EQ(c.Get(CL::kState), 0);
}

// deleteAfter false: a handler that left the context on an edited copy has
// that copy put under the first name; deleteAfter deletes after the walk.
TEST_F(MessageDelivery, TheFirstNameHoldsTheEditedCopyOrTheFileIsDeleted) {
  onDispatch = [&](TSMTPConnection& ctx, const std::string&) {
    dir.Put("temp/edited.eml", "X-Edited: yes\r\n" + std::string(kEntryMessage));
    ctx.Set(CL::kMessageFile, testsupport::MessageFile(dir.Sys("temp/edited.eml")));
  };
  SetMessageRecipients(c, "joe@example.test", true);
  EXPECT_TRUE(ProcessRecipients(c, false, true, "", true));
  EXPECT_EQ(ReadWholeFile(dir.Lx("temp/msg.eml")), "X-Edited: yes\r\n" + std::string(kEntryMessage));
  EXPECT_FALSE(fs::exists(dir.Lx("temp/edited.eml")));
  EXPECT_EQ(c.Get(CL::kState), 0);  // reset: the file field is cleared with it

  onDispatch = [&](TSMTPConnection& ctx, const std::string&) {
    EXPECT_TRUE(
        fs::exists(LinuxForm(testsupport::PathText(ctx.Get(CL::kMessageFile)))));  // not deleted before the walk ends
  };
  c.Set(CL::kMessageFile, testsupport::MessageFile(dir.Sys("temp/msg.eml")));
  SetMessageRecipients(c, "joe@example.test;ann@example.test", true);
  EXPECT_TRUE(ProcessRecipients(c, true, false, "", true));
  EXPECT_EQ(routed.size(), 3u);
  EXPECT_FALSE(fs::exists(dir.Lx("temp/msg.eml")));
}

// A list holding only "<>" delivers nothing, but the archive copy is still
// made and the file still deleted or kept.
TEST_F(MessageDelivery, AnEmptyListStillArchivesAndDeletesOrKeeps) {
  Set(153, "1");
  Set(323, "1");
  Set(154, dir.Sys("archive/"));
  c.Set(CL::kSenderDomainLocal, true);
  for (const bool deleteAfter : {false, true}) {
    SCOPED_TRACE(deleteAfter);
    SetMessageRecipients(c, "<>", true);
    EXPECT_EQ(c.Get(CL::kRecipientCount), 0);
    EXPECT_TRUE(ProcessRecipients(c, deleteAfter, false, "", true));
    EXPECT_EQ(fs::exists(dir.Lx("temp/msg.eml")), !deleteAfter);
  }
  EXPECT_TRUE(routed.empty());
  const std::vector<std::string> archived = FilesBelow("archive");
  ASSERT_EQ(archived.size(), 2u);
  for (const std::string& f : archived) {
    EXPECT_EQ(f.rfind("_outgoing/", 0), 0u) << f;
    EXPECT_EQ(ReadWholeFile(dir.Lx("archive/" + f)), kEntryMessage);
  }
}

// The sender's side: statistics for the override (else the envelope
// sender), and a user's sent mail archived under its "~sent" folder with
// the IMAP name; spam is not archived with setting 548.
TEST_F(MessageDelivery, SenderStatisticsAndSentArchive) {
  Set(116, "1");
  Set(153, "1");
  Set(323, "2");
  Set(154, dir.Sys("archive/"));
  std::vector<std::string> stats;
  SetAddUserStatisticsForTest([&](const std::string& address, const TUserSettings& account, const TUserStatRecord& d) {
    stats.push_back(address + "|" + TUserSettings::kAliases.Get(account.bytes) + "|" +
                    std::to_string(d.sentMessages) + "|" + std::to_string(d.sentBytes));
  });
  TUserSettings ann;
  ASSERT_TRUE(FindAccountByAddress("ann@example.test", ann.bytes, true));
  c.SetSenderAccount(ann.bytes);
  c.Set(CL::kSenderAccountLoaded, true);
  c.Set(CL::kSenderDomainLocal, true);

  SetMessageRecipients(c, "<>", true);
  EXPECT_TRUE(ProcessRecipients(c, false, false, "", true));
  SetMessageRecipients(c, "<>", true);
  EXPECT_TRUE(ProcessRecipients(c, false, false, "list@example.test", true));
  c.Set(CL::kSpam, true);
  Set(548, "1");
  SetMessageRecipients(c, "<>", true);
  EXPECT_TRUE(ProcessRecipients(c, false, false, "", true));

  const std::string size = std::to_string(sizeof(kEntryMessage) - 1);
  EXPECT_EQ(stats, (std::vector<std::string>{"ann@example.test|ann;anna|1|" + size,
                                             "list@example.test|ann;anna|1|" + size,
                                             "ann@example.test|ann;anna|1|" + size}));
  const std::vector<std::string> archived = FilesBelow("archive");
  ASSERT_EQ(archived.size(), 2u);
  for (const std::string& f : archived) {
    EXPECT_NE(f.find("~sent/"), std::string::npos) << f;
    EXPECT_EQ(fs::path(f).extension(), ".imap") << f;
  }
}

// ---- Failures --------------------------------------------------------------

// An error in one recipient's handler ends that recipient only: the result
// is false, the next recipients, the queue and the file step still run.
TEST_F(MessageDelivery, AnErrorEndsOneRecipientOnly) {
  onDispatch = [&](TSMTPConnection&, const std::string& address) {
    if (address == "<joe@example.test>") throw std::runtime_error("handler failed");
  };
  SetMessageRecipients(c, "joe@example.test;ann@example.test;bob@far.test", true);
  EXPECT_FALSE(ProcessRecipients(c, true, true, "", true));
  EXPECT_EQ(routed, (std::vector<TRouted>{{"dispatch", "<ann@example.test>", 1}}));
  EXPECT_EQ(QueuedTo(), std::vector<std::string>{"<bob@far.test>"});
  EXPECT_FALSE(fs::exists(dir.Lx("temp/msg.eml")));
  EXPECT_EQ(c.Get(CL::kState), 0);
}

// NOTIFY=SUCCESS is answered only for a recipient whose delivery answered
// true; a false answer makes the result false and the walk goes on.
TEST_F(MessageDelivery, SuccessReportsOnlyForDeliveredRecipients) {
  std::vector<std::string> reports;
  SetDeliverMessageForTest([&](TSMTPConnection& report, const std::string& to, bool, bool) {
    reports.push_back(to + "|" + ReadWholeFile(LinuxForm(testsupport::PathText(report.Get(CL::kMessageFile)))));
    return true;
  });
  for (const bool answer : {true, false}) {
    SCOPED_TRACE(answer);
    reports.clear();
    routed.clear();
    dispatchAnswer = answer;
    SetMessageRecipients(c, "joe@example.test;ann@example.test", true);
    SetRecipientAttribute(c, 0, afNotify, "Success");
    EXPECT_EQ(ProcessRecipients(c, false, false, "", true), answer);
    EXPECT_EQ(routed.size(), 2u);
    ASSERT_EQ(reports.size(), answer ? 1u : 0u);
    if (answer) {
      EXPECT_EQ(reports[0].rfind("<ann@example.test>|", 0), 0u) << reports[0];
      EXPECT_NE(reports[0].find("joe@example.test"), std::string::npos);
    }
  }
}

// A context in another state is not walked, but still reset when asked.
TEST_F(MessageDelivery, AContextNotInState4IsOnlyReset) {
  c.recipients = "<joe@example.test>;";
  c.Set(CL::kRecipientCount, uint16_t(1));
  c.Set(CL::kState, uint8_t(0));
  EXPECT_TRUE(ProcessRecipients(c, true, true, "", true));
  EXPECT_TRUE(routed.empty());
  EXPECT_TRUE(c.recipients.empty());
  EXPECT_TRUE(fs::exists(dir.Lx("temp/msg.eml")));
}

// With local delivery through the queue, a spool that fails is a delivery
// that failed: the caller hears of it instead of the message being lost.
int RefusingCreation(const char* path, int flags, unsigned mode) {
  if (flags & O_CREAT) {
    errno = ENOSPC;
    return -1;
  }
  return ::open(path, flags, mode);
}

TEST_F(MessageDelivery, AFailedSpoolIsAFailedDelivery) {
  ASSERT_TRUE(SetConfigFromText(486, "1"));
  SetMessageRecipients(c, "<joe@example.test>;", true);
  platform::FileSyscallTable().open = RefusingCreation;
  const bool delivered = ProcessRecipients(c, false, false, "", false).Taken();
  platform::ResetFileSyscalls();
  ASSERT_TRUE(SetConfigFromText(486, "0"));
  EXPECT_FALSE(delivered);
}

}  // namespace
