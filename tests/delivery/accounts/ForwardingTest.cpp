// Forwarding and the routing of recipients of local domains without an
// account: the routing table by domain type, redirect users, the catch-all
// and dead list members, relaying, the nesting limit, forward lists
// (spooling, notification targets, the sender override, errors of one
// item), the account rules before a forwarded delivery, and lists that mix
// folders and addresses, with the folder checks and uncut lists.
//
// The dispatch to an account, the incoming-queue spool and the text-message
// sender are recorded through the forwarding's test table; queue files are
// real and read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/AccountUnit.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/accounts/Forwarding.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/lists/ListRemoval.h"
#include "delivery/queue/MessageDelivery.h"
#include "delivery/queue/SystemMessageSender.h"
#include "foundation/FileUnit.h"
#include "foundation/StringUnit.h"
#include "support/AccountTestSupport.h"
#include "support/TestSupport.h"
#include "support/MessageFileNames.h"

namespace forwarding_test {

namespace fs = std::filesystem;
using deliverytest::LinuxForm;
using L = TSMTPConnectionLayout;
using U = TUserSettings::User;
using testsupport::ReadWholeFile;

using Strings = std::vector<std::string>;

// One domain record as a case wants it.
struct DomainSetup {
  DomainSetup(std::string n, uint8_t t = 0, std::string v = "", std::string users = "", std::string target = "",
             uint8_t a = 0, std::string f = "")
      : name(std::move(n)), type(t), value(std::move(v)), redirectUsers(std::move(users)),
        redirectTarget(std::move(target)), action(a), forward(std::move(f)) {}
  std::string name;
  uint8_t type;
  std::string value;           // alias target or relay host (field 3)
  std::string redirectUsers;   // field 4
  std::string redirectTarget;  // field 5
  uint8_t action;              // field 6
  std::string forward;         // field 7
};

// What the recording doubles saw; the dispatch double's answer.
struct Recorded {
  Strings dispatched;  // "first alias|address|index"
  Strings spooled;
  Strings sms;
  Strings im;
  Strings rules;       // "domain|index|forwarded|bypass"
  bool dispatchAnswer = true;
  bool rulesAnswer = true;
};
Recorded g_seen;

bool RecordRules(uint8_t*, const uint8_t*, const std::string& domain, int32_t index, bool forwarded,
                 const std::string& bypass) {
  g_seen.rules.push_back(domain + "|" + std::to_string(index) + "|" + std::to_string(forwarded) + "|" + bypass);
  return g_seen.rulesAnswer;
}

class Forwarding : public deliverytest::InstallationTest {
protected:
  void SetUp() override {
    InstallationTest::SetUp();
    Install({"example.test", "other.test", "alias.test", "chain.test", "first.test", "relay.test", "loop.test"});
    g_seen = Recorded{};
    TForwardingCalls calls;
    calls.dispatchToAccount = [](TSMTPConnection&, TAccountRecordView account, const std::string& address,
                                 int32_t index) {
      if (address.find("boom") != std::string::npos) throw std::runtime_error("dispatch failed");
      const std::string aliases = TUserSettings::kAliases.Get(platform::RecordView(account.data(), account.size()));
      g_seen.dispatched.push_back(aliases.substr(0, aliases.find(';')) + "|" + address + "|" +
                                  std::to_string(index));
      return g_seen.dispatchAnswer;
    };
    calls.queueLocalDelivery = [](TSMTPConnection&, bool, const std::string& recipients, bool) {
      g_seen.spooled.push_back(recipients);
      return true;
    };
    calls.sendSMSNotification = [](TSMTPConnection&, const std::string& target) { g_seen.sms.push_back(target); };
    SetForwardingCallsForTest(calls);
    SetSendIMNotificationForTest(
        [](TSMTPConnection&, const std::string& target, const std::string&, bool) { g_seen.im.push_back(target); });
    Message("hello");
  }
  void TearDown() override {
    SetForwardingCallsForTest({});
    SetSendIMNotificationForTest(nullptr);
    InstallationTest::TearDown();
  }

  void Set(int32_t id, const std::string& value) { ASSERT_TRUE(SetConfigFromText(id, value)) << id; }

  // The context's message: from bob@remote.test with the subject.
  void Message(const std::string& subject) {
    dir.Put("msg.eml", "From: Bob <bob@remote.test>\r\nSubject: " + subject + "\r\n\r\nbody\r\n");
    c_.Set(L::kMessageFile, testsupport::MessageFile(dir.Sys("msg.eml")));
    c_.Set(L::kSender, "<bob@remote.test>");
    c_.Set(L::kMessageId, "ABC12345");
  }

  void Domain(const DomainSetup& s) {
    TDomainSettings d;
    TDomainSettings::kDomainType.Set(d.bytes, s.type);
    TDomainSettings::kDomainValue.Set(d.bytes, s.value);
    TDomainSettings::kRedirectUsers.Set(d.bytes, s.redirectUsers);
    TDomainSettings::kRedirectAddress.Set(d.bytes, s.redirectTarget);
    TDomainSettings::kUnknownAction.Set(d.bytes, s.action);
    TDomainSettings::kForwardAddress.Set(d.bytes, s.forward);
    PutRecord(s.name, d);
  }
  void NoDomainRecord(const std::string& name) {
    fs::remove(dir.Lx("config/" + name + "/domain.cfg"));
    ClearDomainCacheForTest();
  }

  void User(const std::string& domain, const std::string& aliases, uint8_t state = 0) {
    TUserSettings u = accounttest::User(aliases);
    U::kState.Set(u.bytes, state);
    U::kMailboxPath.Set(u.bytes, domain + "\\" + aliases.substr(0, aliases.find(';')) + "\\");
    int32_t index = -1;
    ASSERT_TRUE(SaveAccount(domain, u.bytes, index));
  }

  // The outgoing queue files, sorted, and the "To: " values of each.
  Strings QueueFiles() const {
    Strings out;
    if (!fs::exists(dir.Lx("mail/_outgoing"))) return out;
    for (const auto& e : fs::directory_iterator(dir.Lx("mail/_outgoing")))
      if (e.is_regular_file()) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  Strings QueuedTo() const {
    Strings to;
    for (const std::string& f : QueueFiles()) {
      const std::string text = ReadWholeFile(f);
      for (size_t at = text.find("To: "); at != std::string::npos && (at == 0 || text[at - 1] == '\n');
           at = text.find("To: ", at)) {
        const size_t end = text.find("\r\n", at);
        to.push_back(text.substr(at + 4, end - at - 4));
        at = end;
      }
    }
    std::sort(to.begin(), to.end());
    return to;
  }
  void ClearQueue() { fs::remove_all(dir.Lx("mail/_outgoing")); }

  // The message files below a folder of the installation, relative to it
  // (the folder size records left out).
  Strings FilesBelow(const std::string& rel) const {
    Strings out;
    if (!fs::exists(dir.Lx(rel))) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir.Lx(rel)))
      if (e.is_regular_file() && e.path().filename() != "size.dat")
        out.push_back(fs::relative(e.path(), dir.Lx(rel)).generic_string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TSMTPConnection c_;
};

// ---- Unknown recipients by domain type ----

TEST_F(Forwarding, UnknownRecipientRoutingByDomainType) {
  struct Case {
    const char* what;
    std::vector<DomainSetup> domains;
    std::string catchAll;  // setting 106
    std::string alias, domain;
    bool dispatchAnswer;
    bool result;
    Strings dispatched;
    Strings queued;
  } cases[] = {
      {"standard, action 0: the catch-all's first item",
       {{"other.test"}}, "boss@example.test; second@example.test", "nobody", "other.test", true, true,
       {"boss|boss@example.test|-1"}, {}},
      {"the catch-all's answer counts",
       {{"other.test"}}, "boss@example.test", "nobody", "other.test", false, false,
       {"boss|boss@example.test|-1"}, {}},
      {"action 0 with an empty catch-all drops, handled",
       {{"other.test"}}, "", "nobody", "other.test", true, true, {}, {}},
      {"action 0, catch-all without an account",
       {{"other.test"}}, "ghost@example.test", "nobody", "other.test", true, true, {}, {}},
      {"action 1: the forward list, local and remote",
       {{"other.test", 0, "", "", "", 1, " fwd@example.test;<far@remote.test> "}}, "boss@example.test", "nobody",
       "other.test", true, true, {"fwd|<fwd@example.test>|-1"}, {"<far@remote.test>"}},
      {"action 1: a failed dispatch fails the recipient",
       {{"other.test", 0, "", "", "", 1, "fwd@example.test"}}, "", "nobody", "other.test", false, false,
       {"fwd|<fwd@example.test>|-1"}, {}},
      {"another action drops even with a catch-all",
       {{"other.test", 0, "", "", "", 2, "fwd@example.test"}}, "boss@example.test", "nobody", "other.test", true,
       true, {}, {}},
      {"an alias domain is routed by its target's settings",
       {{"alias.test", 2, "other.test", "", "", 0, ""},
        {"other.test", 0, "", "", "", 1, "fwd@example.test"}},
       "boss@example.test", "nobody", "alias.test", true, true, {"fwd|<fwd@example.test>|-1"}, {}},
      {"two alias steps are not followed",
       {{"chain.test", 2, "alias.test", "", "", 1, "never@example.test"},
        {"alias.test", 2, "other.test", "", "", 0, ""},
        {"other.test", 0, "", "", "", 1, "fwd@example.test"}},
       "boss@example.test", "nobody", "chain.test", true, true, {"boss|boss@example.test|-1"}, {}},
      {"type 1: the first account, with its first alias",
       {{"first.test", 1}}, "boss@example.test", "nobody", "first.test", true, true,
       {"head|head@first.test|-1"}, {}},
      {"type 1: the dispatch's answer counts",
       {{"first.test", 1}}, "", "nobody", "first.test", false, false, {"head|head@first.test|-1"}, {}},
      {"another type drops",
       {{"other.test", 7, "", "", "", 0, ""}}, "boss@example.test", "nobody", "other.test", true, true, {}, {}},
  };
  User("example.test", "boss");
  User("example.test", "second");
  User("example.test", "fwd");
  User("first.test", "head;h2");
  User("first.test", "next");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const DomainSetup& d : c.domains) Domain(d);
    Set(106, c.catchAll);
    g_seen = Recorded{};
    g_seen.dispatchAnswer = c.dispatchAnswer;
    ClearQueue();
    EXPECT_EQ(DeliverToUnknownLocalUser(c_, c.alias, c.domain), c.result);
    EXPECT_EQ(g_seen.dispatched, c.dispatched);
    EXPECT_EQ(QueuedTo(), c.queued);
    EXPECT_EQ(c_.Get(L::kDepth), 0);
  }
}

// A domain without a record behaves as a standard domain with action 0;
// one of type 1 without accounts drops the message.
TEST_F(Forwarding, NoRecordAndEmptyFirstAccountDomain) {
  User("example.test", "boss");
  Set(106, "boss@example.test");
  NoDomainRecord("other.test");
  EXPECT_TRUE(DeliverToUnknownLocalUser(c_, "nobody", "other.test"));
  EXPECT_EQ(g_seen.dispatched, Strings{"boss|boss@example.test|-1"});

  g_seen = Recorded{};
  Domain({"first.test", 1});
  EXPECT_TRUE(DeliverToUnknownLocalUser(c_, "nobody", "first.test"));
  EXPECT_TRUE(g_seen.dispatched.empty());
  EXPECT_TRUE(QueueFiles().empty());
}

// The redirect users bob and ann: bob and ANN (any case) go to the redirect
// list, every other unknown user by the unknown-user action.
TEST_F(Forwarding, RedirectUsersInAnyCase) {
  User("example.test", "fwd");
  User("example.test", "rest");
  Domain({"other.test", 0, "", "bob;ann", "fwd@example.test;far@remote.test", 1, "rest@example.test"});
  for (const char* alias : {"bob", "ANN"}) {
    SCOPED_TRACE(alias);
    g_seen = Recorded{};
    ClearQueue();
    EXPECT_TRUE(DeliverToUnknownLocalUser(c_, alias, "other.test"));
    EXPECT_EQ(g_seen.dispatched, Strings{"fwd|<fwd@example.test>|-1"});
    EXPECT_EQ(QueuedTo(), Strings{"<far@remote.test>"});
  }
  g_seen = Recorded{};
  ClearQueue();
  EXPECT_TRUE(DeliverToUnknownLocalUser(c_, "carl", "other.test"));
  EXPECT_EQ(g_seen.dispatched, Strings{"rest|<rest@example.test>|-1"});
  EXPECT_TRUE(QueueFiles().empty());
}

// A list message for an unknown member records the member as dead under
// action 0 (also when the catch-all took it) and any action but 1; a
// message that is no list message records nothing.
TEST_F(Forwarding, DeadListMemberRecorded) {
  User("example.test", "boss");
  User("example.test", "fwd");
  Set(106, "boss@example.test");
  struct Case {
    uint8_t action;
    bool listMessage;
    Strings dispatched;
    Strings removed;
  } cases[] = {
      {0, true, {"boss|boss@example.test|-1"}, {"gone@other.test"}},
      {2, true, {}, {"gone@other.test"}},
      {1, true, {"fwd|<fwd@example.test>|-1"}, {}},
      {0, false, {"boss|boss@example.test|-1"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.action) + (c.listMessage ? " list" : " plain"));
    Domain({"other.test", 0, "", "", "", c.action, "fwd@example.test"});
    c_.Set(L::kListMessage, c.listMessage);
    c_.Set(L::kListFile, dir.Sys("lists/news.txt"));
    g_seen = Recorded{};
    EXPECT_TRUE(DeliverToUnknownLocalUser(c_, "gone", "other.test"));
    EXPECT_EQ(g_seen.dispatched, c.dispatched);
    // The dead member reaches the list's removal file.
    std::string removals;
    TryLoadFileToString(dir.Sys("lists/news.txt.rem"), removals, true);
    EXPECT_EQ(SplitTextLines(removals), c.removed);
  }
}

// The forward of an unknown recipient: a user in account state 2 counts as
// unknown (the catch-all of the same domain), an item of another local
// domain takes that domain's routing, and with the loop guard on an
// account takes a message once.
TEST_F(Forwarding, UnknownForwardItems) {
  User("example.test", "boss");
  User("example.test", "fwd");
  User("example.test", "frozen", 2);
  Set(106, "boss@example.test");
  Set(194, "1");
  TDeliveryLoopGuard guard;
  c_.loopGuard = &guard;
  Domain({"example.test", 0, "", "", "", 0, ""});
  Domain({"first.test", 1});
  User("first.test", "head");
  Domain({"other.test", 0, "", "", "", 1,
          "fwd@example.test;frozen@example.test;FWD@Example.test;x@first.test;fwd@example.test"});
  EXPECT_TRUE(DeliverToUnknownLocalUser(c_, "nobody", "other.test"));
  // frozen@example.test: its domain is not other.test, so example.test's
  // own routing (action 0, the catch-all); FWD@Example.test is fwd again.
  EXPECT_EQ(g_seen.dispatched,
            (Strings{"fwd|<fwd@example.test>|-1", "boss|boss@example.test|-1", "head|head@first.test|-1"}));
  // In the recipient's own domain an unknown item goes to the catch-all.
  g_seen = Recorded{};
  Domain({"example.test", 0, "", "", "", 1, "frozen@example.test;nobody2@example.test"});
  guard = TDeliveryLoopGuard{};
  EXPECT_TRUE(DeliverToUnknownLocalUser(c_, "nobody", "example.test"));
  EXPECT_EQ(g_seen.dispatched, (Strings{"boss|boss@example.test|-1", "boss|boss@example.test|-1"}));
}

// Two domains forwarding unknown users to each other end at depth 32 with
// nothing delivered; at depth 32 nothing is done, and the depth is back
// where it was after every call.
TEST_F(Forwarding, NestingLimit) {
  Domain({"other.test", 0, "", "", "", 1, "x@loop.test"});
  Domain({"loop.test", 0, "", "", "", 1, "x@other.test"});
  EXPECT_TRUE(DeliverToUnknownLocalUser(c_, "x", "other.test"));
  EXPECT_TRUE(g_seen.dispatched.empty());
  EXPECT_EQ(c_.Get(L::kDepth), 0);

  User("example.test", "boss");
  Set(106, "boss@example.test");
  Domain({"other.test"});
  c_.Set(L::kDepth, uint16_t(32));
  EXPECT_TRUE(DeliverToUnknownLocalUser(c_, "x", "other.test"));
  EXPECT_TRUE(g_seen.dispatched.empty());
  EXPECT_EQ(c_.Get(L::kDepth), 32);
  c_.Set(L::kDepth, uint16_t(31));
  EXPECT_TRUE(DeliverToUnknownLocalUser(c_, "x", "other.test"));
  EXPECT_EQ(g_seen.dispatched, Strings{"boss|boss@example.test|-1"});
  EXPECT_EQ(c_.Get(L::kDepth), 31);
}

// Types 3 and 4 relay the recipient to the first host of field 3 and
// archive the message in the domain's "_outgoing\" folder.
TEST_F(Forwarding, RelayedDomains) {
  Set(153, "1");
  Set(154, dir.Sys("arch/"));
  Set(548, "0");
  const std::string host = "relay-host.test";
  for (uint8_t type : {3, 4}) {
    SCOPED_TRACE(int(type));
    fs::remove_all(dir.Lx("arch"));
    ClearQueue();
    Domain({"relay.test", type, " " + host + " ;second.test"});
    Set(323, type == 3 ? "1" : "2");
    c_.Set(L::kSpam, true);  // archived: setting 548 is off
    EXPECT_TRUE(DeliverToUnknownLocalUser(c_, "nobody", "relay.test"));
    const Strings archived = FilesBelow("arch");
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_EQ(archived[0].rfind("relay.test/_outgoing/", 0), 0u) << archived[0];
    EXPECT_EQ(testsupport::PathText(c_.Get(L::kMessageFile)), dir.Sys("msg.eml"));
  }
  // Spam with setting 548 on, or archive mode 0, is not archived.
  for (const char* mode : {"0", "1"}) {
    fs::remove_all(dir.Lx("arch"));
    Set(323, mode);
    Set(548, mode[0] == '1' ? "1" : "0");
    EXPECT_TRUE(DeliverToUnknownLocalUser(c_, "nobody", "relay.test"));
    EXPECT_TRUE(FilesBelow("arch").empty()) << mode;
  }

  // The queue file: one recipient for the relay host.
  ClearQueue();
  EXPECT_TRUE(DeliverToUnknownLocalUser(c_, "nobody", "relay.test"));
  EXPECT_EQ(QueuedTo(), Strings{"<nobody@relay.test>"});
  const std::string queued = ReadWholeFile(QueueFiles().at(0));
  EXPECT_NE(queued.find(host), std::string::npos) << queued;
  EXPECT_EQ(queued.find("second.test"), std::string::npos) << queued;
}

// A type 1 domain whose account store cannot be read fails the recipient;
// an empty store drops the message.
TEST_F(Forwarding, FirstAccountDomainWithUnreadableStore) {
  Domain({"first.test", 1});
  UseFakeBackEnd("");
  TServerSettingsImage copy = ServerSettings().Snapshot();
  domaintest::kStorageMode.Set(platform::RecordSpan(copy), 2);
  ServerSettings().Replace(copy.data(), kServerSettingsSize);
  setenv("TOLVANE_FAKEDB_RESULT_DBGetUsersReal", "-1", 1);
  EXPECT_FALSE(DeliverToUnknownLocalUser(c_, "nobody", "first.test"));
  setenv("TOLVANE_FAKEDB_RESULT_DBGetUsersReal", "0", 1);
  EXPECT_TRUE(DeliverToUnknownLocalUser(c_, "nobody", "first.test"));
  unsetenv("TOLVANE_FAKEDB_RESULT_DBGetUsersReal");
  EXPECT_TRUE(g_seen.dispatched.empty());
}

// ---- Forward lists ----

// Setting 486 without direct only spools a copy of the context with the
// list; direct delivers at once.
TEST_F(Forwarding, SpoolUnlessDirect) {
  User("example.test", "fwd");
  Set(486, "1");
  ForwardToAddressList(c_, "fwd@example.test;far@remote.test", "", false);
  EXPECT_EQ(g_seen.spooled, Strings{"fwd@example.test;far@remote.test"});
  EXPECT_TRUE(g_seen.dispatched.empty());
  EXPECT_TRUE(QueueFiles().empty());

  ForwardToAddressList(c_, "fwd@example.test;far@remote.test", "", true);
  EXPECT_EQ(g_seen.spooled.size(), 1u);
  EXPECT_EQ(g_seen.dispatched, Strings{"fwd|<fwd@example.test>|-1"});
  EXPECT_EQ(QueuedTo(), Strings{"<far@remote.test>"});
}

// "xmpp:" and "sms:" targets get notifications and no mail; the sender
// override holds for the queued copies of this call only; an error ends
// one item; an unknown local address takes its domain's routing; a user in
// state 2 gets nothing; an empty item is nothing.
TEST_F(Forwarding, ForwardListItems) {
  User("example.test", "fwd");
  User("example.test", "boss");
  User("example.test", "boom");
  User("example.test", "frozen", 2);
  Set(106, "boss@example.test");
  ForwardToAddressList(c_,
                       "xmpp:ann@im.test;sms:+123;boom@example.test;;frozen@example.test;far@remote.test;"
                       "nobody@example.test;fwd@example.test",
                       "<list-owner@example.test>", true);
  EXPECT_EQ(g_seen.im, Strings{"<xmpp:ann@im.test>"});
  EXPECT_EQ(g_seen.sms, Strings{"<sms:+123>"});
  EXPECT_EQ(g_seen.dispatched, (Strings{"boss|boss@example.test|-1", "fwd|<fwd@example.test>|-1"}));
  EXPECT_EQ(QueuedTo(), Strings{"<far@remote.test>"});
  const std::string queued = ReadWholeFile(QueueFiles().at(0));
  EXPECT_NE(queued.find("\nFrom: <list-owner@example.test>\r\n"), std::string::npos) << queued;
  EXPECT_EQ(c_.Get(L::kSender), "<bob@remote.test>");
}

// "%%" variables are expanded, without includes; the list is not cut at
// 255 characters.
TEST_F(Forwarding, ForwardListExpandedAndNeverCut) {
  dir.Put("inc.txt", "inc@remote.test");
  std::string many;
  for (int i = 0; i < 12; ++i) many += "person-number-" + std::to_string(10 + i) + "@far-" + std::to_string(i) + ".test;";
  ASSERT_GT(many.size(), 255u);
  Message("subject@far-12.test");
  ForwardToAddressList(c_, many + "%%subject%%;%%include " + dir.Sys("inc.txt") + "%%", "", true);
  const Strings to = QueuedTo();
  EXPECT_EQ(to.size(), 13u);
  EXPECT_TRUE(std::find(to.begin(), to.end(), "<person-number-21@far-11.test>") != to.end());
  EXPECT_TRUE(std::find(to.begin(), to.end(), "<subject@far-12.test>") != to.end());
  EXPECT_TRUE(std::find(to.begin(), to.end(), "<inc@remote.test>") == to.end());
}

// ---- Account rules before a forwarded delivery ----

TEST_F(Forwarding, RecipientRules) {
  NeighbourHooks().ApplyAccountRules = RecordRules;
  TUserSettings full = accounttest::User("full");
  U::kMailboxPath.Set(full.bytes, "example.test\\full\\");
  U::kQuotaOn.Set(full.bytes, true);
  U::kQuota.Set(full.bytes, 1);  // KB
  dir.Put("mail/example.test/full/m1.tmp", std::string(4096, 'x'));
  TUserSettings roomy = full;
  U::kQuota.Set(roomy.bytes, 100);

  c_.Set(L::kCurrentRecipient, uint16_t(2));
  auto fill = [&] {
    SetRecipientAttribute(c_, 2, afVerdict, int64_t(1));
    SetRecipientAttribute(c_, 2, afFlags, int64_t(5));
    SetRecipientAttribute(c_, 2, afFolder, std::string("Work"));
    SetRecipientAttribute(c_, 2, afHeaderEdits, std::string("X-A: 1"));
  };
  fill();
  // Over quota: false before the rules, the attributes untouched.
  EXPECT_FALSE(ApplyRecipientRules(c_, full.bytes, "<full@Example.test>"));
  EXPECT_TRUE(g_seen.rules.empty());
  std::string text;
  EXPECT_TRUE(GetRecipientAttribute(c_, 2, afFolder, text) && text == "Work");

  for (bool answer : {true, false}) {
    g_seen.rules.clear();
    g_seen.rulesAnswer = answer;
    fill();
    EXPECT_EQ(ApplyRecipientRules(c_, roomy.bytes, "<full@Example.test>"), answer);
    EXPECT_EQ(g_seen.rules, Strings{"example.test|2|1|"});
    int64_t value = 0;
    GetRecipientAttribute(c_, 2, afFlags, value);
    EXPECT_EQ(value, 0);
    GetRecipientAttribute(c_, 2, afVerdict, value);
    EXPECT_EQ(value, 1);
    EXPECT_TRUE(GetRecipientAttribute(c_, 2, afFolder, text) && text.empty());
    EXPECT_TRUE(GetRecipientAttribute(c_, 2, afHeaderEdits, text) && text.empty());
  }
  // Accounts that are not users have no quota here.
  g_seen.rulesAnswer = true;
  TUserSettings list = full;
  TUserSettings::kType.Set(list.bytes, kAccountList);
  EXPECT_TRUE(ApplyRecipientRules(c_, list.bytes, "<full@example.test>"));

  // A forward the rules refuse is not dispatched.
  User("example.test", "fwd");
  g_seen.rulesAnswer = false;
  ForwardToAddressList(c_, "fwd@example.test", "", true);
  EXPECT_TRUE(g_seen.dispatched.empty());
}

// ---- Lists of folders and addresses ----

// A folder item is copied below the mail root (".imap" for mailbox types 1
// and 2, else ".tmp") and an address is forwarded; without a context the
// addresses go out as a new message from "<>".
TEST_F(Forwarding, CopyOrForwardFoldersAndAddresses) {
  User("example.test", "fwd");
  struct Case {
    uint8_t type;
    const char* ending;
  } cases[] = {{0, ".tmp"}, {1, ".imap"}, {2, ".imap"}, {3, ".tmp"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.type));
    fs::remove_all(dir.Lx("mail/copies"));
    g_seen = Recorded{};
    CopyOrForwardMessage(&c_, c_.Get(L::kMessageFile), "copies\\saved; fwd@example.test", c.type, false);
    const Strings files = FilesBelow("mail/copies/saved");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].substr(files[0].size() - std::string(c.ending).size()), c.ending);
    EXPECT_EQ(ReadWholeFile(dir.Lx("mail/copies/saved/" + files[0])), ReadWholeFile(dir.Lx("msg.eml")));
    EXPECT_EQ(g_seen.dispatched, Strings{"fwd|<fwd@example.test>|-1"});
  }

  Strings delivered;
  SetDeliverMessageForTest([&](TSMTPConnection& n, const std::string& list, bool deleteAfter, bool direct) {
    delivered.push_back(n.Get(L::kSender) + "|" + testsupport::PathText(n.Get(L::kMessageFile)) + "|" + list + "|" +
                        std::to_string(deleteAfter) + std::to_string(direct) + "|" +
                        std::to_string(n.Get(L::kMessageId).size()));
    return true;
  });
  CopyOrForwardMessage(nullptr, testsupport::MessageFile(dir.Sys("msg.eml")),
                       "a@remote.test;<b@example.test>;copies\\x\\", 0, true);
  EXPECT_EQ(delivered, Strings{"<>|" + dir.Sys("msg.eml") + "|a@remote.test;b@example.test;|01|8"});
  EXPECT_EQ(FilesBelow("mail/copies/x").size(), 1u);
}

// A folder item with a ".." step is skipped, and an absolute folder is
// used only where the stored list names it: values from the message never
// place a copy outside the mail root.
TEST_F(Forwarding, CopyFoldersStayInsideTheMailRoot) {
  struct Case {
    const char* what;
    std::string subject;
    std::string list;
    Strings copied;  // below the installation
  } cases[] = {
      {"a literal absolute folder", "s", dir.Sys("abs/"), {"abs"}},
      {"a value in a relative folder", "ok", "box\\%%subject%%\\", {"mail/box/ok"}},
      {"a literal .. step", "s", "box\\..\\..\\up\\", {}},
      {"a .. step from a value", "..\\..\\up", "box\\%%subject%%\\", {}},
      {"an absolute folder from a value", dir.Sys("fromvalue/"), "%%subject%%", {}},
      // A value fills one item: its ";" is part of the folder's name, below
      // the absolute folder the list names.
      {"a ; in a value", "in;" + dir.Sys("fromvalue/"), dir.Sys("abs2/") + "%%subject%%",
       {"abs2/in;" + dir.Lx("fromvalue")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* d : {"abs", "abs2", "up", "fromvalue", "mail/box"}) fs::remove_all(dir.Lx(d));
    Message(c.subject);
    CopyOrForwardMessage(&c_, c_.Get(L::kMessageFile), c.list, 0, false);
    Strings copied;
    for (const char* d : {"abs", "abs2", "up", "fromvalue", "mail/box"})
      for (const std::string& f : FilesBelow(d))
        copied.push_back(std::string(d) + (f.find('/') == std::string::npos ? "" : "/" + f.substr(0, f.rfind('/'))));
    EXPECT_EQ(copied, c.copied);
  }
}

// A folder copy that cannot be stored (its folder a file, as a full disk
// leaves it) is named in the log; the other items still get theirs.
TEST_F(Forwarding, FailedFolderCopyIsLogged) {
  Message("s");
  dir.Put("mail/box", "not a folder");
  CopyOrForwardMessage(&c_, c_.Get(L::kMessageFile), "box\\;ok\\", 0, false);
  EXPECT_EQ(FilesBelow("mail/ok").size(), 1u);
  std::string logs;
  for (const std::string& f : FilesBelow("logs")) logs += ReadWholeFile(dir.Lx("logs/" + f));
  EXPECT_NE(logs.find("Copy to folder box\\ could not be stored"), std::string::npos) << logs;
}

// A list of addresses longer than 255 characters is forwarded whole.
TEST_F(Forwarding, CopyListNeverCut) {
  std::string list = "copies\\all\\;";
  for (int i = 0; i < 12; ++i) list += "person-number-" + std::to_string(10 + i) + "@far-" + std::to_string(i) + ".test;";
  ASSERT_GT(list.size(), 300u);
  CopyOrForwardMessage(&c_, c_.Get(L::kMessageFile), list, 0, false);
  EXPECT_EQ(QueuedTo().size(), 12u);
  EXPECT_EQ(FilesBelow("mail/copies/all").size(), 1u);
}

}  // namespace forwarding_test
