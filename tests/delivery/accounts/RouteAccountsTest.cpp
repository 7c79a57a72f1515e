// Static route accounts: every route mode under every condition mode, with
// the copy list made first; the address of the "To: " header at the target
// domain; the second context and what it inherits; the copy a routed
// delivery leaves; copy lists that grow past a short string; bad targets;
// and a route account whose own address leads back to itself.
//
// The content-filter and external-filter conditions are recording doubles;
// queue files, mailbox files and copies are real and read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/AccountUnit.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/accounts/AccountDelivery.h"
#include "delivery/accounts/AccountHandlers.h"
#include "delivery/accounts/RouteAccounts.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/IncomingQueue.h"
#include "delivery/queue/MessageDelivery.h"
#include "delivery/statistics/UserStatistics.h"
#include "support/AccountTestSupport.h"
#include "support/TestSupport.h"
#include "support/MessageFileNames.h"

namespace route_accounts_test {

namespace fs = std::filesystem;
using deliverytest::LinuxForm;
using L = TSMTPConnectionLayout;
using R = TUserSettings::Route;
using testsupport::ReadWholeFile;
using Strings = std::vector<std::string>;

constexpr char kMessage[] = "From: Bob <bob@remote.test>\r\nTo: Joe Example <joe.user@elsewhere.test>\r\n"
                            "Subject: routed\r\n\r\nbody\r\n";

// How a case sets up a route account.
struct RouteSetup {
  RouteSetup(uint8_t m, std::string t, uint8_t cm = 2, std::string f = "", bool k = false, std::string copies = "",
            uint8_t kind = 0, std::string text = "")
      : mode(m), target(std::move(t)), conditionMode(cm), filterFile(std::move(f)), keep(k),
        copyTo(std::move(copies)), externalKind(kind), externalText(std::move(text)) {}
  uint8_t mode;
  std::string target;
  uint8_t conditionMode;
  std::string filterFile;  // setting 194
  bool keep;               // setting 197
  std::string copyTo;      // setting 198
  uint8_t externalKind;
  std::string externalText;
};

// What the condition doubles were asked, and their answers.
struct Conditions {
  Strings asked;  // "filter <path>" or "external <kind> <text>"
  bool filterAnswer = false;
  bool externalAnswer = false;
};
Conditions g_conditions;

class RouteAccounts : public deliverytest::InstallationTest {
protected:
  void SetUp() override {
    InstallationTest::SetUp();
    g_conditions = Conditions{};
    TRouteConditionCalls calls;
    calls.firstFilterHolds = [](TSMTPConnection&, const std::string& file) {
      g_conditions.asked.push_back("filter " + file);
      return g_conditions.filterAnswer;
    };
    calls.externalFilter = [](TSMTPConnection&, uint8_t kind, const std::string& text) {
      g_conditions.asked.push_back("external " + std::to_string(kind) + " " + text);
      return g_conditions.externalAnswer;
    };
    SetRouteConditionCallsForTest(calls);
    TUserSettings joe = accounttest::User("joe");
    TUserSettings::User::kMailboxPath.Set(joe.bytes, "example.test\\joe\\");
    int32_t index = -1;
    ASSERT_TRUE(SaveAccount("example.test", joe.bytes, index));
    Message(kMessage);
  }
  void TearDown() override {
    SetRouteConditionCallsForTest({});
    ResetNeighbourHooks();
    SetLocalRecipientRoutingForTest({});
    SetAddUserStatisticsForTest(nullptr);
    ResetConnection(c_, true);
    InstallationTest::TearDown();
  }

  void Set(int32_t id, const std::string& value) { ASSERT_TRUE(SetConfigFromText(id, value)) << id; }

  // A fresh context for the message: from bob@remote.test, recipient 1 of
  // two being delivered (the route account's own address).
  void Message(const std::string& text) {
    dir.Put("in/msg.eml", text);
    ResetConnection(c_, false);
    c_.Set(L::kMessageFile, testsupport::MessageFile(dir.Sys("in/msg.eml")));
    c_.Set(L::kSender, "<bob@remote.test>");
    c_.Set(L::kMessageId, "ABC12345");
    SetMessageRecipients(c_, "<other@remote.test>;<route@example.test>", false);
    c_.Set(L::kCurrentRecipient, uint16_t(1));
  }

  // Saves the route account route@example.test as the case describes it and gives
  // its record as the store finds it.
  TUserSettings Route(const RouteSetup& s) {
    TUserSettings r = accounttest::OfType(kAccountRoute, "route");
    R::kMode.Set(r.bytes, s.mode);
    R::kTarget.Set(r.bytes, s.target);
    R::kConditionMode.Set(r.bytes, s.conditionMode);
    R::kFilterFile.Set(r.bytes, s.filterFile);
    R::kKeepRecipients.Set(r.bytes, s.keep);
    R::kCopyTo.Set(r.bytes, s.copyTo);
    R::kExternalFilterKind.Set(r.bytes, s.externalKind);
    R::kExternalFilter.Set(r.bytes, s.externalText);
    EXPECT_TRUE(SaveAccount("example.test", r.bytes, routeIndex_));
    TUserSettings found;
    EXPECT_TRUE(FindAccountByAddress("route@example.test", found.bytes, false));
    return found;
  }

  // Each outgoing queue file as "host|to,to" (host empty without a "Host: "
  // line), sorted; the files are removed.
  Strings TakeQueue() {
    Strings out;
    const fs::path folder = dir.Lx("mail/_outgoing");
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (!e.is_regular_file()) continue;
      const std::string text = ReadWholeFile(e.path().string());
      std::string host, to;
      bool envelope = false;
      for (size_t at = 0; at < text.size();) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 2;
        if (line.rfind("From: ", 0) == 0 && !envelope) {
          envelope = true;
        } else if (!envelope && line.rfind("Host: ", 0) == 0) {
          host = line.substr(6);
        } else if (envelope && line.rfind("To: ", 0) == 0) {
          to += (to.empty() ? "" : ",") + line.substr(4);
        } else if (envelope) {
          break;
        }
      }
      out.push_back(host + "|" + to);
      fs::remove(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The message files below a folder of the mail root (size records left
  // out); the files are removed.
  size_t TakeFiles(const std::string& rel) {
    size_t n = 0;
    const fs::path folder = dir.Lx("mail/" + rel);
    if (!fs::exists(folder)) return 0;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.is_regular_file() && e.path().filename() != "size.dat") {
        ++n;
        fs::remove(e.path());
      }
    return n;
  }

  TSMTPConnection c_;
  int32_t routeIndex_ = -1;  // the route account's place once saved
};

// ---- Modes by conditions ----

TEST_F(RouteAccounts, ModesByConditions) {
  enum File { kNone, kMissing, kEmpty, kFilter };
  struct Case {
    const char* what;
    RouteSetup route;
    File file;
    bool filterAnswer, externalAnswer;
    std::string address;  // handed to the handler
    bool result;
    Strings asked;
    Strings queued;  // "host|to"
    size_t stored;   // joe's mailbox
    size_t copies;
  } cases[] = {
      // Condition mode 0: a missing or empty file routes every message; a
      // file is asked about only when it holds something.
      {"file mode, no file named", {0, "fixed@remote.test", 0}, kNone, false, false, "<route@example.test>", true,
       {}, {"|<fixed@remote.test>"}, 0, 1},
      {"file mode, file missing", {0, "fixed@remote.test", 0, "route.xml"}, kMissing, false, false,
       "<route@example.test>", true, {}, {"|<fixed@remote.test>"}, 0, 1},
      {"file mode, file empty", {0, "fixed@remote.test", 0, "route.xml"}, kEmpty, false, false,
       "<route@example.test>", true, {}, {"|<fixed@remote.test>"}, 0, 1},
      {"file mode, its filter holds", {0, "fixed@remote.test", 0, "route.xml"}, kFilter, true, false,
       "<route@example.test>", true, {"filter config/route.xml"}, {"|<fixed@remote.test>"}, 0, 1},
      {"file mode, its filter does not match: held back, no copies", {0, "fixed@remote.test", 0, "route.xml"},
       kFilter, false, true, "<route@example.test>", false, {"filter config/route.xml"}, {}, 0, 0},
      {"external filter accepts", {0, "fixed@remote.test", 1, "", false, "", 3, "check.exe %%subject%%"}, kNone,
       false, true, "<route@example.test>", true, {"external 3 check.exe %%subject%%"}, {"|<fixed@remote.test>"}, 0,
       1},
      {"external filter refuses", {0, "fixed@remote.test", 1, "", false, "", 3, "check.exe"}, kFilter, true, false,
       "<route@example.test>", false, {"external 3 check.exe"}, {}, 0, 0},
      {"condition mode 2 always applies", {0, "fixed@remote.test", 2, "route.xml"}, kFilter, false, false,
       "<route@example.test>", true, {}, {"|<fixed@remote.test>"}, 0, 1},
      {"any other condition mode applies", {0, "fixed@remote.test", 9, "route.xml"}, kFilter, false, false,
       "<route@example.test>", true, {}, {"|<fixed@remote.test>"}, 0, 1},

      // The route modes.
      {"mode 0 to a local address", {0, "joe@example.test"}, kNone, false, false, "<route@example.test>", true, {},
       {}, 1, 1},
      {"mode 0 with 197 set: only the target", {0, "fixed@remote.test", 2, "", true}, kNone, false, false,
       "<route@example.test>", true, {}, {"|<fixed@remote.test>"}, 0, 1},
      {"mode 1: the To: header's user at the target domain", {1, "target.test"}, kNone, false, false,
       "<route@example.test>", true, {}, {"|<joe.user@target.test>"}, 0, 1},
      {"mode 2: the own address through the relay host", {2, "relay.example.net"}, kNone, false, false,
       "<route@example.test>", true, {}, {"relay.example.net|<route@example.test>"}, 0, 1},
      {"mode 2: the relay host cut to 63", {2, std::string(70, 'h')}, kNone, false, false, "<route@example.test>",
       true, {}, {std::string(63, 'h') + "|<route@example.test>"}, 0, 1},
      {"mode 2: a relay host with a line break writes nothing", {2, "relay.test\r\nTo: <evil@remote.test>"}, kNone,
       false, false, "<route@example.test>", true, {}, {}, 0, 1},
      {"mode 3 drops after the copies", {3, "fixed@remote.test", 2, "", true}, kNone, false, false,
       "<route@example.test>", true, {}, {}, 0, 1},
      {"mode 4 delivers locally", {4, "ignored@remote.test"}, kNone, false, false, "<joe@example.test>", true, {}, {},
       1, 1},
      {"mode 4 with 197 set also queues the own address", {4, "", 2, "", true}, kNone, false, false,
       "<joe@example.test>", true, {}, {"|<route@example.test>"}, 1, 1},
      {"mode 4 to an unknown local address: the catch-all", {4, "", 2, "", false}, kNone, false, false,
       "<ghost@example.test>", true, {}, {}, 1, 1},
      {"mode 5: no recipient", {5, "fixed@remote.test"}, kNone, false, false, "<route@example.test>", true, {}, {}, 0,
       1},
      {"mode 255: no recipient", {255, "fixed@remote.test", 2, "", true}, kNone, false, false,
       "<route@example.test>", true, {}, {}, 0, 1},
  };
  Set(106, "joe@example.test");  // the catch-all
  for (Case& k : cases) {
    SCOPED_TRACE(k.what);
    fs::remove(dir.Lx("config/route.xml"));
    if (k.file == kEmpty) dir.Put("config/route.xml", "");
    if (k.file == kFilter) dir.Put("config/route.xml", "<filters><filter/></filters>\r\n");
    k.route.copyTo = "copies\\;";
    const TUserSettings route = Route(k.route);
    g_conditions = Conditions{};
    g_conditions.filterAnswer = k.filterAnswer;
    g_conditions.externalAnswer = k.externalAnswer;
    Message(kMessage);

    EXPECT_EQ(DeliverToRouteAccount(c_, route.bytes, k.address), k.result);
    for (std::string& a : k.asked)
      if (a.rfind("filter ", 0) == 0) a = "filter " + dir.Sys(a.substr(7));
    EXPECT_EQ(g_conditions.asked, k.asked);
    EXPECT_EQ(TakeQueue(), k.queued);
    EXPECT_EQ(TakeFiles("example.test/joe"), k.stored);
    EXPECT_EQ(TakeFiles("copies"), k.copies);
    // The first context is as it was: its file, recipients and place.
    EXPECT_EQ(testsupport::PathText(c_.Get(L::kMessageFile)), dir.Sys("in/msg.eml"));
    EXPECT_EQ(ReadWholeFile(dir.Lx("in/msg.eml")), kMessage);
    EXPECT_EQ(c_.recipients, "<other@remote.test>;<route@example.test>;");
    EXPECT_EQ(c_.Get(L::kCurrentRecipient), 1);
    EXPECT_EQ(c_.Get(L::kState), 4);
    EXPECT_TRUE(TempFiles().empty());
  }
}

// Without test doubles the conditions go to the content filters' hook
// entries: the file's first filter, then the external filter.
TEST_F(RouteAccounts, ConditionsAskTheContentFilterHooks) {
  SetRouteConditionCallsForTest({});
  static Strings asked;
  asked.clear();
  NeighbourHooks().EvaluateFirstContentFilter = [](uint8_t*, const std::string& file) {
    asked.push_back("filter " + file);
    return true;
  };
  NeighbourHooks().ExecuteExternalFilter = [](uint8_t*, uint8_t kind, const std::string& text) {
    asked.push_back("external " + std::to_string(kind) + " " + text);
    return false;
  };
  dir.Put("config/route.xml", "<filters><filter/></filters>\r\n");
  EXPECT_TRUE(DeliverToRouteAccount(c_, Route({0, "fixed@remote.test", 0, "route.xml"}).bytes, "<route@example.test>"));
  EXPECT_EQ(TakeQueue(), (Strings{"|<fixed@remote.test>"}));
  Message(kMessage);
  EXPECT_FALSE(DeliverToRouteAccount(c_, Route({0, "fixed@remote.test", 1, "", false, "", 3, "check"}).bytes,
                                     "<route@example.test>"));
  EXPECT_TRUE(TakeQueue().empty());
  EXPECT_EQ(asked, (Strings{"filter " + dir.Sys("config/route.xml"), "external 3 check"}));
}

// Mode 1 takes the user part of the decoded first "To: " value, however the
// header writes it.
TEST_F(RouteAccounts, DomainModeTakesTheToHeadersUser) {
  struct Case {
    std::string to;  // the header's value
    Strings queued;
  } const cases[] = {
      {"Joe Example <joe.user@elsewhere.test>", {"|<joe.user@target.test>"}},
      {"plain@elsewhere.test", {"|<plain@target.test>"}},
      {"=?utf-8?B?Sm/DqyBFeGFtcGxl?= <Enc.User@elsewhere.test>, second@elsewhere.test",
       {"|<Enc.User@target.test>"}},
      {"\"Last, First\" <quoted@elsewhere.test>", {"|<quoted@target.test>"}},
  };
  const TUserSettings route = Route({1, "target.test"});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.to);
    Message("From: bob@remote.test\r\nTo: " + k.to + "\r\nSubject: s\r\n\r\nbody\r\n");
    EXPECT_TRUE(DeliverToRouteAccount(c_, route.bytes, "<route@example.test>"));
    EXPECT_EQ(TakeQueue(), k.queued);
  }
  // Without a "To: " header the target is "@" + domain: nothing is queued
  // for a user, and nothing breaks.
  Message("From: bob@remote.test\r\nSubject: s\r\n\r\nbody\r\n");
  EXPECT_TRUE(DeliverToRouteAccount(c_, route.bytes, "<route@example.test>"));
  for (const std::string& q : TakeQueue()) EXPECT_EQ(q.find("<joe"), std::string::npos) << q;
  EXPECT_TRUE(TempFiles().empty());
}

// ---- The second context ----

// The routed delivery runs on a new context that inherits the nesting
// depth, file, sender, spam and genuine flags, spam action, bypass bits and
// message id, and nothing else of the first.
TEST_F(RouteAccounts, SecondContextInheritsItsFields) {
  struct Seen {
    uint16_t depth;
    std::string file, sender, id, recipients, relayHost, listFile, dsnId, archive;
    bool spam, genuine, relay, listMessage;
    uint16_t action, bypass, reasons, index;
    int32_t queueFlags;
    size_t attributes;
  };
  std::vector<Seen> seen;
  TLocalRecipientRouting routing;
  routing.dispatch = [&](TSMTPConnection& n, TAccountRecordView, const std::string&, int32_t) {
    seen.push_back({n.Get(L::kDepth), testsupport::PathText(n.Get(L::kMessageFile)), n.Get(L::kSender),
                    n.Get(L::kMessageId), n.recipients, n.Get(L::kRelayHost), n.Get(L::kListFile),
                    n.Get(L::kDsnEnvelopeId), n.Get(L::kSenderArchive), n.Get(L::kSpam), n.Get(L::kGenuine),
                    n.Get(L::kRelay), n.Get(L::kListMessage), n.Get(L::kSpamAction), n.Get(L::kBypassBits),
                    n.Get(L::kReasonBits), n.Get(L::kCurrentRecipient), n.Get(L::kQueueFlags), n.attributes.size()});
    return true;
  };
  SetLocalRecipientRoutingForTest(routing);
  const TUserSettings route = Route({0, "joe@example.test"});
  c_.Set(L::kDepth, uint16_t(7));
  c_.Set(L::kSpam, true);
  c_.Set(L::kGenuine, true);
  c_.Set(L::kSpamAction, uint16_t(2));
  c_.Set(L::kBypassBits, uint16_t(0x14));
  c_.Set(L::kReasonBits, uint16_t(0x20));
  c_.Set(L::kRelay, true);
  c_.Set(L::kRelayHost, "first.relay.test");
  c_.Set(L::kQueueFlags, int32_t(5));
  c_.Set(L::kListMessage, true);
  c_.Set(L::kListFile, "list.txt");
  c_.Set(L::kDsnEnvelopeId, "env-1");
  c_.Set(L::kSenderArchive, "<arch@example.test>");
  SetRecipientAttribute(c_, 1, afVerdict, int64_t(rvDrop));
  EXPECT_TRUE(DeliverToRouteAccount(c_, route.bytes, "<route@example.test>"));
  ASSERT_EQ(seen.size(), 1u);
  const Seen& n = seen[0];
  EXPECT_EQ(n.depth, 7);
  EXPECT_EQ(n.file, dir.Sys("in/msg.eml"));
  EXPECT_EQ(n.sender, "<bob@remote.test>");
  EXPECT_EQ(n.id, "ABC12345");
  EXPECT_EQ(n.recipients, "<joe@example.test>;");
  EXPECT_TRUE(n.spam);
  EXPECT_TRUE(n.genuine);
  EXPECT_EQ(n.action, 2);
  EXPECT_EQ(n.bypass, 0x14);
  // Not inherited.
  EXPECT_EQ(n.reasons, 0);
  EXPECT_FALSE(n.relay);
  EXPECT_EQ(n.relayHost, "");
  EXPECT_EQ(n.queueFlags, 0);
  EXPECT_FALSE(n.listMessage);
  EXPECT_EQ(n.listFile, "");
  EXPECT_EQ(n.dsnId, "");
  EXPECT_EQ(n.archive, "");
  EXPECT_EQ(n.index, 0);
  EXPECT_EQ(n.attributes, 0u);  // the first context's drop verdict stays there
  EXPECT_EQ(c_.Get(L::kDepth), 7);
  EXPECT_EQ(c_.recipients, "<other@remote.test>;<route@example.test>;");
}

// A routed delivery that leaves the context on a copy of its own (the
// signed copy of the outgoing queue) hands it to the first context only
// until the handler ends: then the copy is gone and the first file named
// again.
std::string g_signedCopy;

bool SignToNewCopy(std::string& file) {
  std::ofstream(LinuxForm(g_signedCopy), std::ios::binary) << "DKIM-Signature: v=1\r\n" << ReadWholeFile(LinuxForm(file));
  file = g_signedCopy;
  return true;
}

TEST_F(RouteAccounts, CopyLeftByTheRoutedDeliveryIsDeleted) {
  g_signedCopy = dir.Sys("temp/signed.tmp");
  NeighbourHooks().SignOutgoingMessageDKIM = SignToNewCopy;
  Set(317, "1");
  for (uint8_t mode : {uint8_t(2), uint8_t(4)}) {
    SCOPED_TRACE(int(mode));
    const TUserSettings route = Route({mode, "relay.example.net", 2, "", true});
    Message(kMessage);
    EXPECT_TRUE(DeliverToRouteAccount(c_, route.bytes, "<joe@example.test>"));
    const fs::path folder = dir.Lx("mail/_outgoing");
    ASSERT_TRUE(fs::exists(folder));
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
      ++files;
      EXPECT_NE(ReadWholeFile(e.path().string()).find("\r\nDKIM-Signature: v=1\r\nFrom: Bob"), std::string::npos);
    }
    EXPECT_EQ(files, 1u);
    TakeQueue();
    TakeFiles("example.test/joe");
    EXPECT_EQ(testsupport::PathText(c_.Get(L::kMessageFile)), dir.Sys("in/msg.eml"));
    EXPECT_EQ(ReadWholeFile(dir.Lx("in/msg.eml")), kMessage);
    EXPECT_TRUE(TempFiles().empty());
  }
}

// ---- Lists ----

// The expanded copy list is never cut: items that a value makes long reach
// the last one whole.
TEST_F(RouteAccounts, CopyListIsNeverCut) {
  const std::string alias = "recipient-number-with-a-long-local-part-0123456789";
  std::string copies, expanded;
  Strings expected;
  for (int i = 0; i < 8; ++i) {
    copies += (i ? ";" : "") + std::string("%%recipient_alias%%-") + std::to_string(i) + "@far.test";
    const std::string a = "<" + alias + "-" + std::to_string(i) + "@far.test>";
    expanded += a;
    expected.push_back(a);
  }
  ASSERT_LE(copies.size(), 255u);
  ASSERT_GT(expanded.size(), 255u);
  const TUserSettings route = Route({3, "", 2, "", false, copies});
  SetMessageRecipients(c_, "<" + alias + "@example.test>", false);
  EXPECT_TRUE(DeliverToRouteAccount(c_, route.bytes, "<route@example.test>"));
  Strings queuedTo;
  for (const std::string& q : TakeQueue()) {
    std::string to = q.substr(q.find('|') + 1);
    for (size_t start = 0; start < to.size();) {
      size_t end = to.find(',', start);
      if (end == std::string::npos) end = to.size();
      queuedTo.push_back(to.substr(start, end - start));
      start = end + 1;
    }
  }
  std::sort(queuedTo.begin(), queuedTo.end());
  EXPECT_EQ(queuedTo, expected);
}

// ---- A route account that leads back to itself ----

// Mode 4 delivers the own address locally; when that reaches the route
// account again, the copies are made and the own address queued once, not
// once a nesting level, and the account is not dispatched to again (its
// statistics count the message once).
TEST_F(RouteAccounts, LocalModeNeverRoutesThroughItselfAgain) {
  struct Case {
    const char* what;
    bool throughEntry;    // DeliverMessage to the route account's address
    std::string address;  // else the handler with this address
    Strings queued;
  } const cases[] = {
      {"its own address finds it", true, "", {"|<route@example.test>"}},
      {"an unknown address whose catch-all is the route account", false, "<ghost@other.test>",
       {"|<route@example.test>"}},
  };
  Set(106, "route@example.test");
  Set(116, "1");
  Strings counted;
  SetAddUserStatisticsForTest([&](const std::string& address, const TUserSettings&, const TUserStatRecord&) {
    counted.push_back(address);
  });
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    counted.clear();
    const TUserSettings route = Route({4, "", 2, "", true, "copies\\;"});
    Message(kMessage);
    c_.Set(L::kDepth, uint16_t(1));
    if (k.throughEntry) {
      EXPECT_TRUE(DeliverMessage(c_, "route@example.test", false, true));
    } else {
      EXPECT_TRUE(DeliverToRouteAccount(c_, route.bytes, k.address));
      EXPECT_EQ(c_.Get(L::kDepth), 1);
    }
    EXPECT_EQ(TakeFiles("copies"), 1u);
    EXPECT_EQ(TakeQueue(), k.queued);
    EXPECT_EQ(counted, Strings{"route@example.test"});
    EXPECT_EQ(ReadWholeFile(dir.Lx("in/msg.eml")), kMessage);
    EXPECT_TRUE(TempFiles().empty());
  }
}

// Each target the routed delivery does not take (a folder that is a file,
// as a full disk leaves it) is settled on its own: the route's address for
// the relay host's copy and the local delivery, the own address mode 4
// queues for itself. It waits in the incoming queue with one try counted,
// and what was taken is not repeated. When the incoming queue cannot take
// it either (one try only, so it would be reported to a sender whose
// mailbox fails too), the message the route was reached with is kept whole.
TEST_F(RouteAccounts, TargetsNotTakenAreSettledOneByOne) {
  struct Case {
    const char* what;
    RouteSetup route;
    std::string address;
    bool outgoingAFile, joeAFile, incomingAFile;
    Strings queued;  // outgoing queue, "host|to"
    size_t stored;   // joe's mailbox
    Strings waiting;  // incoming queue entries, "recipients try", sorted
    bool keptWhole;
    uint8_t triesUsed = 0;  // of the message the route is reached with
  } cases[] = {
      {"relay: the outgoing queue takes it", {2, "relay.example.net"}, "<route@example.test>", false, false, false,
       {"relay.example.net|<route@example.test>"}, 0, {}, false},
      {"relay: the outgoing queue folder a file", {2, "relay.example.net"}, "<route@example.test>", true, false,
       false, {}, 0, {"<route@example.test>; 1"}, false},
      {"local: joe's mailbox a file", {4, ""}, "<joe@example.test>", false, true, false, {}, 0,
       {"<joe@example.test>; 1"}, false},
      {"local and the own address: only the own address fails", {4, "", 2, "", true}, "<joe@example.test>", true,
       false, false, {}, 1, {"<route@example.test>; 1"}, false},
      {"local and the own address: both fail", {4, "", 2, "", true}, "<joe@example.test>", true, true, false, {}, 0,
       {"<joe@example.test>; 1", "<route@example.test>; 1"}, false},
      // The route's own address, being tried again, goes on counting its
      // tries (so its retries end); the other address starts its own.
      {"a retry: the address being delivered counts on", {4, "", 2, "", true}, "<joe@example.test>", true, true,
       false, {}, 0, {"<joe@example.test>; 1", "<route@example.test>; 4"}, false, 3},
      {"neither queued nor reported: kept whole", {2, "relay.example.net"}, "<route@example.test>", true, false, true,
       {}, 0, {}, true},
  };
  SetQueueRetryTriesForTest(72);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    for (const char* folder : {"mail/_outgoing", "mail/_incoming", "mail/example.test/joe"}) fs::remove_all(dir.Lx(folder));
    if (k.outgoingAFile) dir.Put("mail/_outgoing", "not a folder");
    if (k.joeAFile) dir.Put("mail/example.test/joe", "not a folder");
    if (k.incomingAFile) {
      dir.Put(LinuxForm(testsupport::IncomingQueueText()).substr(dir.Lx("").size()), "not a folder");
      SetQueueRetryTriesForTest(1);
    }
    const TUserSettings route = Route(k.route);
    Message(kMessage);
    c_.Set(L::kQueueTries, k.triesUsed);
    EXPECT_TRUE(DeliverToRouteAccount(c_, route.bytes, k.address)) << "the route applied";
    EXPECT_EQ(c_.keptWhole, k.keptWhole);
    c_.keptWhole = false;
    if (k.outgoingAFile) fs::remove(dir.Lx("mail/_outgoing"));
    if (k.joeAFile) fs::remove(dir.Lx("mail/example.test/joe"));
    EXPECT_EQ(TakeQueue(), k.queued);
    EXPECT_EQ(TakeFiles("example.test/joe"), k.stored);
    EXPECT_EQ(deliverytest::WaitingEntries(), k.waiting);
    if (k.incomingAFile) {
      fs::remove(LinuxForm(testsupport::IncomingQueueText()));
      SetQueueRetryTriesForTest(72);
    }
    EXPECT_EQ(ReadWholeFile(dir.Lx("in/msg.eml")), kMessage);
  }
  SetQueueRetryTriesForTest(0);
}

}  // namespace route_accounts_test
