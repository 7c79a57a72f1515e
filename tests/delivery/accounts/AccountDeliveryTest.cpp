// Delivery by account type on a real installation: the dispatcher's depth
// limit, update address, statistics and type table; the user handler's
// storage, forwards, copies and autoresponder (recorded through the test
// table of calls), the per-recipient spam decision and Subject tag, the
// priority header, encryption, header edits and store flags; the envelope
// mode; and the working copy, which never leaves a temporary file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/CommandUnit.h"
#include "core/NeighbourHooks.h"
#include "core/PipeUnit.h"
#include "core/StructureUnit.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/accounts/AccountDelivery.h"
#include "delivery/accounts/AccountHandlers.h"
#include "delivery/context/MessageHeaderEdits.h"
#include "delivery/context/SMIMEEncryption.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/context/WorkingCopy.h"
#include "delivery/statistics/UserStatistics.h"
#include "foundation/MimeUnit.h"
#include "support/AccountTestSupport.h"
#include "support/TestSupport.h"
#include "support/MessageFileNames.h"

namespace account_delivery_test {

namespace fs = std::filesystem;
using deliverytest::InstallationTest;
using deliverytest::LinuxForm;
using deliverytest::RunPython;
using testsupport::ReadWholeFile;

using U = TUserSettings::User;
using CL = TSMTPConnectionLayout;

constexpr char kMessage[] =
    "From: Ann <ann@far.test>\r\nTo: joe@example.test\r\nSubject: [Spam] Hello\r\n\r\nBody line\r\n";

// Prints the named header of each stored message file, one per line
// ("-" when missing), as Python's email parser reads it.
constexpr char kHeaderScript[] = R"PY(import sys, email
name = sys.argv[1]
for path in sys.argv[2:]:
    m = email.message_from_binary_file(open(path, 'rb'))
    v = m.get(name)
    print('-' if v is None else v)
)PY";

// One call of a recorded routine.
struct TCall {
  std::string what;  // "forward", "copy", "respond", "store"
  std::string list;  // forward/copy list, store address
  std::string sender;  // forward override
  std::string file;  // the message file named (copy) or the context's (store)
  std::string content;  // the content of that file at the call
  bool toSpam = false;
  bool isSpam = false;
  int32_t flags = 0;
  uint8_t number = 0;  // copy: mailbox type; respond: kind
  uint16_t depth = 0;
};

class AccountDelivery : public InstallationTest {
protected:
  void SetUp() override {
    InstallationTest::SetUp();
    oldTimeout_ = SetServicePipeTimeoutForTest(200);
    fs::create_directories(dir.Lx("in"));
    dir.Put("in/msg.eml", kMessage);
    c_.Set(CL::kMessageFile, testsupport::MessageFile(dir.Sys("in/msg.eml")));
    c_.Set(CL::kSender, "<ann@far.test>");
    c_.Set(CL::kMessageSize, int32_t(sizeof(kMessage) - 1));
    c_.recipients = "<joe@example.test>;";
    joe_ = User("joe");
  }
  void TearDown() override {
    SetAccountDeliveryCallsForTest(DefaultAccountDeliveryCalls());
    SetAccountHandlerObserverForTest(nullptr);
    SetEncryptMessageSMIMEForTest(nullptr);
    SetAddUserStatisticsForTest(nullptr);
    SetServicePipeTimeoutForTest(oldTimeout_);
    InstallationTest::TearDown();
  }

  static TUserSettings User(const std::string& alias, uint8_t mailboxType = 0) {
    TUserSettings u = accounttest::User(alias, "pw", alias);
    U::kMailboxPath.Set(u.bytes, "example.test\\" + alias + "\\");
    U::kMailboxType.Set(u.bytes, mailboxType);
    return u;
  }
  void Set(int32_t id, const std::string& value) { ASSERT_TRUE(SetConfigFromText(id, value)) << id; }

  // Records every forward, copy and autoresponse; the store is recorded too
  // and answers storeAnswer_, unless realStore puts the real one back.
  void Record(bool realStore = false) {
    TAccountDeliveryCalls calls = DefaultAccountDeliveryCalls();
    calls.forwardToAddressList = [this](TSMTPConnection& c, const std::string& list, const std::string& sender, bool) {
      calls_.push_back({"forward", list, sender, testsupport::PathText(c.Get(CL::kMessageFile)), "", false, false, 0, 0,
                        c.Get(CL::kDepth)});
    };
    calls.copyOrForwardMessage = [this](TSMTPConnection&, TAccountRecordView, const std::string&,
                                        const TMessageFilePath& message, const std::string& list,
                                        uint8_t type, bool spam) {
      const std::string& file = testsupport::PathText(message);
      calls_.push_back({"copy", list, "", file, ReadWholeFile(LinuxForm(file)), false, spam, 0, type, 0});
    };
    calls.sendAutoResponse = [this](TSMTPConnection&, TAccountRecordView, uint8_t kind, const std::string& rcpt) {
      calls_.push_back({"respond", rcpt, "", "", "", false, false, 0, kind, 0});
    };
    if (!realStore)
      calls.storeMessageInMailbox = [this](TSMTPConnection& c, const std::string& address, TAccountRecordView,
                                           bool toSpam, const std::string&, int32_t flags, bool isSpam) {
        const std::string file = testsupport::PathText(c.Get(CL::kMessageFile));
        calls_.push_back({"store", address, "", file, ReadWholeFile(LinuxForm(file)), toSpam, isSpam, flags, 0,
                          c.Get(CL::kDepth)});
        return storeAnswer_;
      };
    SetAccountDeliveryCallsForTest(calls);
  }
  std::vector<std::string> Whats() const {
    std::vector<std::string> w;
    for (const TCall& c : calls_) w.push_back(c.what);
    return w;
  }
  // Message files stored below the mail root, relative to it.
  std::vector<std::string> Stored() const {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir.Lx("mail")); it != fs::recursive_directory_iterator(); ++it) {
      const std::string ext = it->path().extension().string();
      if (it->is_regular_file() && (ext == ".tmp" || ext == ".imap"))
        out.push_back(fs::relative(it->path(), dir.Lx("mail")).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Logs() { return AllLogs(); }
  // The context is back on the untouched original and no copy is left.
  void ExpectOriginalBackAndNoCopy(const std::string& content = kMessage) {
    EXPECT_EQ(testsupport::PathText(c_.Get(CL::kMessageFile)), dir.Sys("in/msg.eml"));
    EXPECT_EQ(ReadWholeFile(dir.Lx("in/msg.eml")), content);
    EXPECT_TRUE(TempFiles().empty()) << TempFiles().front();
  }

  TSMTPConnection c_;
  TUserSettings joe_;
  std::vector<TCall> calls_;
  bool storeAnswer_ = true;
  int64_t oldTimeout_ = 0;
};

// ---- The dispatcher

// Each account type reaches its handler with the address (the list-server
// flag decides for lists, servers and groups); an unknown type reaches
// none. Only the user handler's answer counts: a failed store gives false
// for a user and nothing changes the true of the others. The depth is one
// more during the call and back afterwards; at 32 nothing is called.
TEST_F(AccountDelivery, DispatchByTypeAndDepth) {
  Record();
  std::vector<std::string> seen;
  SetAccountHandlerObserverForTest([&](const std::string& handler, const std::string& alias, const std::string& a) {
    seen.push_back(handler + " " + alias + " " + a);
  });
  struct Case {
    uint8_t type;
    bool listServer;
    const char* expected;  // the handler call seen, or "" for none
  } const cases[] = {
      {kAccountList, false, "list team <team@example.test>"},
      {kAccountList, true, "list-server team <team@example.test>"},
      {kAccountListServer, true, "list-server team <team@example.test>"},
      {kAccountListServer, false, "list team <team@example.test>"},
      {kAccountGroup, false, "list team <team@example.test>"},
      {kAccountExecutable, false, "executable team "},
      {kAccountNotification, false, "notification team "},
      {kAccountRoute, false, "route team <team@example.test>"},
      {kAccountCatalog, false, "catalog team <team@example.test>"},
      {9, false, ""},
  };
  storeAnswer_ = false;  // the answer of a user handler, never of the others
  for (const Case& k : cases) {
    SCOPED_TRACE(int(k.type));
    seen.clear();
    TUserSettings a = accounttest::OfType(k.type, "team");
    TUserSettings::List::kListServer.Set(a.bytes, k.listServer);
    EXPECT_TRUE(DispatchToAccount(c_, a.bytes, "<team@example.test>", 0));
    EXPECT_EQ(seen, k.expected[0] ? std::vector<std::string>{k.expected} : std::vector<std::string>{});
  }
  EXPECT_TRUE(calls_.empty());

  c_.Set(CL::kDepth, uint16_t(5));
  EXPECT_FALSE(DispatchToAccount(c_, joe_.bytes, "<joe@example.test>", 0));
  ASSERT_EQ(Whats(), std::vector<std::string>{"store"});
  EXPECT_EQ(calls_[0].depth, 6);
  EXPECT_EQ(calls_[0].list, "joe@example.test");
  EXPECT_EQ(c_.Get(CL::kDepth), 5);

  calls_.clear();
  seen.clear();
  c_.Set(CL::kDepth, uint16_t(32));
  EXPECT_TRUE(DispatchToAccount(c_, joe_.bytes, "<joe@example.test>", 0));
  TUserSettings list = accounttest::OfType(kAccountList, "team");
  EXPECT_TRUE(DispatchToAccount(c_, list.bytes, "<team@example.test>", 0));
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(c_.Get(CL::kDepth), 32);
}

// The update address (brackets and case ignored) triggers the antivirus
// update and the message is still stored; statistics count one message of
// the context's size for the bare address; the verdict of the index given
// applies, -1 none.
TEST_F(AccountDelivery, UpdateAddressStatisticsAndVerdictIndex) {
  Record();
  Set(234, "1");
  Set(236, "AVUpdate@Example.TEST");
  Set(116, "1");
  std::vector<std::string> stats;
  SetAddUserStatisticsForTest([&](const std::string& address, const TUserSettings&, const TUserStatRecord& d) {
    stats.push_back(address + " " + std::to_string(d.receivedMessages) + " " + std::to_string(d.receivedBytes));
  });
  dir.Put("in/msg.eml", "Subject: antivirus active update\r\n\r\nx\r\n");
  EXPECT_TRUE(DispatchToAccount(c_, joe_.bytes, "<avupdate@example.test>", -1));
  EXPECT_EQ(Whats(), std::vector<std::string>{"store"});
  EXPECT_NE(Logs().find("Active Update"), std::string::npos);
  EXPECT_EQ(stats, std::vector<std::string>{"avupdate@example.test 1 " + std::to_string(sizeof(kMessage) - 1)});

  // Verdict 2 of recipient 1 makes the message spam for that index only.
  Set(253, "1");
  SetRecipientAttribute(c_, 1, afVerdict, int64_t(rvSpam));
  calls_.clear();
  EXPECT_TRUE(DispatchToAccount(c_, joe_.bytes, "<joe@example.test>", 1));
  EXPECT_TRUE(DispatchToAccount(c_, joe_.bytes, "<joe@example.test>", 0));
  EXPECT_TRUE(DispatchToAccount(c_, joe_.bytes, "<joe@example.test>", -1));
  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_TRUE(calls_[0].isSpam);
  EXPECT_FALSE(calls_[1].isSpam);
  EXPECT_FALSE(calls_[2].isSpam);
}

// ---- The user handler: storage branches, forwards, copies, autoresponder

// Redirect-only stores nothing: the redirect list goes out with the sender
// unchanged, the forward list with "<>". Do-not-store stores nothing but
// forwards. The copy list is expanded and gets the mailbox type; the
// autoresponder runs for a responder mode or setting 89, never for spam.
TEST_F(AccountDelivery, StorageBranchesForwardsCopiesAndResponder) {
  Record();
  U::kRedirect.Set(joe_.bytes, true);
  U::kRedirectAddress.Set(joe_.bytes, "  <r1@far.test>;<r2@far.test>  ");
  U::kForwardTo.Set(joe_.bytes, " <f@far.test> ");
  EXPECT_TRUE(DeliverToUserAccount(c_, joe_.bytes, "<joe@example.test>", 0));
  ASSERT_EQ(Whats(), (std::vector<std::string>{"forward", "forward"}));
  EXPECT_EQ(calls_[0].list, "<r1@far.test>;<r2@far.test>");
  EXPECT_EQ(calls_[0].sender, "");
  EXPECT_EQ(calls_[1].list, "<f@far.test>");
  EXPECT_EQ(calls_[1].sender, "<>");

  calls_.clear();
  U::kRedirect.Set(joe_.bytes, false);
  U::kNoMailboxStore.Set(joe_.bytes, true);
  U::kForwardTo.Set(joe_.bytes, "");
  U::kCopyTo.Set(joe_.bytes, "%%mailbox%%-copies;<c@far.test>");
  U::kMailboxType.Set(joe_.bytes, 2);
  U::kResponder.Set(joe_.bytes, uint8_t(0x41));  // mode 1, a period in the upper bits
  EXPECT_TRUE(DeliverToUserAccount(c_, joe_.bytes, "<joe@example.test>", 0));
  ASSERT_EQ(Whats(), (std::vector<std::string>{"copy", "respond"}));
  EXPECT_EQ(calls_[0].list, "joe-copies;<c@far.test>");
  EXPECT_EQ(calls_[0].number, 2);
  EXPECT_EQ(calls_[0].file, dir.Sys("in/msg.eml"));
  EXPECT_EQ(calls_[1].list, "<joe@example.test>");
  EXPECT_EQ(calls_[1].number, 1);

  // Only the upper bits of byte 1293: no mode, so no answer; setting 89
  // alone asks for one; spam for this recipient never.
  calls_.clear();
  U::kCopyTo.Set(joe_.bytes, "");
  U::kNoMailboxStore.Set(joe_.bytes, false);
  U::kResponder.Set(joe_.bytes, uint8_t(0xFC));
  static_cast<void>(DeliverToUserAccount(c_, joe_.bytes, "<joe@example.test>", 0));
  EXPECT_EQ(Whats(), std::vector<std::string>{"store"});
  calls_.clear();
  Set(89, "1");
  static_cast<void>(DeliverToUserAccount(c_, joe_.bytes, "<joe@example.test>", 0));
  EXPECT_EQ(Whats(), (std::vector<std::string>{"store", "respond"}));
  calls_.clear();
  Set(253, "1");
  static_cast<void>(DeliverToUserAccount(c_, joe_.bytes, "<joe@example.test>", rvSpam));
  EXPECT_EQ(Whats(), std::vector<std::string>{"store"});
  ExpectOriginalBackAndNoCopy();
}

// Every storage branch: the forward, the copy and the store see the
// working copy (with its priority header), and afterwards the context names
// the untouched first file and the temporary folder is empty.
TEST_F(AccountDelivery, EveryBranchWorksOnTheCopyAndLeavesNoTemporaryFile) {
  Record();
  TAccountDeliveryCalls calls = DefaultAccountDeliveryCalls();
  std::vector<std::string> priorities;
  const auto priorityOf = [](const platform::ReadOnlyPath& file) { return GetHeaderFromFile(file, "X-Priority: "); };
  calls.forwardToAddressList = [&](TSMTPConnection& c, const std::string&, const std::string&, bool) {
    priorities.push_back("forward " + priorityOf(c.Get(CL::kMessageFile)));
  };
  calls.copyOrForwardMessage = [&](TSMTPConnection&, TAccountRecordView, const std::string&,
                                   const TMessageFilePath& file, const std::string&, uint8_t, bool) {
    priorities.push_back("copy " + priorityOf(file));
  };
  calls.storeMessageInMailbox = [&](TSMTPConnection& c, const std::string&, TAccountRecordView, bool,
                                    const std::string&, int32_t, bool) {
    priorities.push_back("store " + priorityOf(c.Get(CL::kMessageFile)));
    return false;
  };
  calls.sendAutoResponse = [&](TSMTPConnection& c, TAccountRecordView, uint8_t, const std::string&) {
    priorities.push_back("respond " + priorityOf(c.Get(CL::kMessageFile)));
  };
  SetAccountDeliveryCallsForTest(calls);
  SetRecipientAttribute(c_, 0, afFlags, int64_t(0x02 | (3 << 2)));
  U::kForwardTo.Set(joe_.bytes, "<f@far.test>");
  U::kCopyTo.Set(joe_.bytes, "<c@far.test>");
  U::kRedirectAddress.Set(joe_.bytes, "<r@far.test>");
  U::kResponder.Set(joe_.bytes, uint8_t(1));
  const struct {
    const char* what;
    bool redirect, noStore, envelopeTo;
    std::vector<std::string> expected;
  } cases[] = {
      {"redirect-only", true, false, false, {"forward 3", "forward 3", "copy 3", "respond 3"}},
      {"do-not-store", false, true, false, {"forward 3", "copy 3", "respond 3"}},
      {"store", false, false, false, {"store 3", "forward 3", "copy 3", "respond 3"}},
      {"store with X-Envelope-To", false, false, true, {"store 3", "forward 3", "copy 3", "respond 3"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    priorities.clear();
    U::kRedirect.Set(joe_.bytes, k.redirect);
    U::kNoMailboxStore.Set(joe_.bytes, k.noStore);
    U::kEnvelopeToHeader.Set(joe_.bytes, k.envelopeTo);
    static_cast<void>(DeliverToUserAccount(c_, joe_.bytes, "<joe@example.test>", 0));
    EXPECT_EQ(priorities, k.expected);
    ExpectOriginalBackAndNoCopy();
  }
}

// A failed store fails the recipient and names the address in the log; the
// forward and the copy still go out.
TEST_F(AccountDelivery, FailedStoreAnswersFalseAndLogsTheAddress) {
  Record();
  storeAnswer_ = false;
  U::kForwardTo.Set(joe_.bytes, "<f@far.test>");
  EXPECT_FALSE(DeliverToUserAccount(c_, joe_.bytes, "<joe@example.test>", 0));
  EXPECT_EQ(Whats(), (std::vector<std::string>{"store", "forward"}));
  EXPECT_NE(Logs().find("joe@example.test"), std::string::npos);
  // The real store with no mailbox path writes nothing and answers false.
  Record(true);
  U::kMailboxPath.Set(joe_.bytes, "");
  EXPECT_FALSE(DeliverToUserAccount(c_, joe_.bytes, "<joe@example.test>", 0));
  EXPECT_TRUE(Stored().empty());
}

// Lists are passed whole: a copy list whose expansion passes 255
// characters is never cut inside an address.
TEST_F(AccountDelivery, CopyListIsNeverCut) {
  Record();
  U::kNoMailboxStore.Set(joe_.bytes, true);
  std::string list;
  U::kMailboxPath.Set(joe_.bytes, "example.test\\" + std::string(60, 'j') + "\\");
  for (int i = 0; i < 6; ++i) list += "%%mailboxpath%%f" + std::to_string(i) + ";";
  list += "<last@far.test>";
  U::kCopyTo.Set(joe_.bytes, list);
  static_cast<void>(DeliverToUserAccount(c_, joe_.bytes, "<joe@example.test>", 0));
  ASSERT_EQ(Whats(), std::vector<std::string>{"copy"});
  EXPECT_GT(calls_[0].list.size(), 255u);
  EXPECT_TRUE(calls_[0].list.ends_with(";<last@far.test>")) << calls_[0].list;
}

// ---- Spam per recipient

// The verdict table: the spam decision (isSpam), the spam folder (toSpam)
// and the Subject the store sees, for the antispam switch, the message's
// flag, the verdict, the per-recipient scope, the roster, the folder
// settings and the tag setting.
TEST_F(AccountDelivery, RecipientSpamVerdictTable) {
  Record();
  struct Case {
    const char* what;
    bool antispamOn;
    bool spamFlag;
    uint8_t verdict;
    bool perRecipient;  // setting 188 bit 0
    bool scopeAnswer;   // IsAntispamEnabledForUser
    bool bypassRoster;
    bool inRoster;
    const char* useSpamFolder;
    uint8_t mode;  // account's spam-folder mode
    const char* addSubject;
    const char* subject;
    bool isSpam, toSpam;
    const char* storedSubject;
  } const cases[] = {
      {"antispam off", false, true, rvSpam, false, false, false, false, "1", 0, "1", "[Spam] Hello", false, false,
       "[Spam] Hello"},
      {"not spam", true, false, rvNone, false, false, false, false, "1", 0, "1", "[Spam] Hello", false, false,
       "[Spam] Hello"},
      {"flag", true, true, rvNone, false, false, false, false, "1", 0, "1", "[Spam] Hello", true, true,
       "[Spam] Hello"},
      {"verdict 2 alone", true, false, rvSpam, false, false, false, false, "1", 0, "1", "[Spam] Hello", true, true,
       "[Spam] Hello"},
      {"verdict 3 takes the tag off", true, true, rvGenuine, false, false, false, false, "1", 0, "1",
       "[Spam] Hello", false, false, "Hello"},
      {"scope off", true, true, rvNone, true, false, false, false, "1", 2, "1", "[Spam]   Hello", false, false,
       "Hello"},
      {"scope on", true, true, rvNone, true, true, false, false, "1", 0, "1", "[Spam] Hello", true, true,
       "[Spam] Hello"},
      {"roster", true, true, rvNone, false, false, true, true, "1", 0, "1", "[Spam] Hello", false, false, "Hello"},
      {"roster off", true, true, rvNone, false, false, false, true, "1", 0, "1", "[Spam] Hello", true, true,
       "[Spam] Hello"},
      {"not in roster", true, true, rvNone, false, false, true, false, "1", 0, "1", "[Spam] Hello", true, true,
       "[Spam] Hello"},
      {"no spam folder", true, true, rvNone, false, false, false, false, "0", 0, "1", "[Spam] Hello", true, false,
       "[Spam] Hello"},
      {"mode 2 keeps the tag", true, true, rvNone, false, false, false, false, "0", 2, "1", "[Spam] Hello", true,
       true, "[Spam] Hello"},
      {"mode 1", true, true, rvNone, false, false, false, false, "1", 1, "1", "[Spam] Hello", true, false,
       "[Spam] Hello"},
      {"flag setting 2 reads off", true, true, rvGenuine, false, false, false, false, "1", 0, "2", "[Spam] Hello",
       false, false, "[Spam] Hello"},
      // Only a Subject that begins with the tag loses it.
      {"tag inside", true, true, rvGenuine, false, false, false, false, "1", 0, "1", "Re: [Spam] x", false, false,
       "Re: [Spam] x"},
      {"no tag", true, true, rvGenuine, false, false, false, false, "1", 0, "1", "Hello", false, false, "Hello"},
  };
  static bool scope, roster;
  static std::string bypass, folder, addSubject;
  static std::vector<std::string> asked;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    calls_.clear();
    asked.clear();
    Set(253, k.antispamOn ? "1" : "0");
    Set(188, k.perRecipient ? "1" : "0");
    c_.Set(CL::kSpam, k.spamFlag);
    scope = k.scopeAnswer;
    roster = k.inRoster;
    bypass = k.bypassRoster ? "1" : "0";
    folder = k.useSpamFolder;
    addSubject = k.addSubject;
    NeighbourHooks().IsAntispamEnabledForUser = [](const std::string& a, const uint8_t*) {
      asked.push_back("scope " + a);
      return scope;
    };
    NeighbourHooks().IsSenderInIMRoster = [](const uint8_t*, const std::string& s) {
      asked.push_back("roster " + s);
      return roster;
    };
    NeighbourHooks().GetAntispamSettingText = [](const std::string& key) -> std::string {
      if (key == "SpamBypassIMRoster") return bypass;
      if (key == "UseSpamFolder") return folder;
      if (key == "AddSubject") return addSubject;
      if (key == "AddSubjectString") return "[Spam]";
      return "";
    };
    U::kSpamPurge.Set(joe_.bytes, k.mode);
    dir.Put("in/msg.eml", std::string("From: a@far.test\r\nSubject: ") + k.subject + "\r\n\r\nb\r\n");
    EXPECT_TRUE(DeliverToUserAccount(c_, joe_.bytes, "<joe@example.test>", k.verdict));
    ASSERT_EQ(Whats(), std::vector<std::string>{"store"});
    EXPECT_EQ(calls_[0].isSpam, k.isSpam);
    EXPECT_EQ(calls_[0].toSpam, k.toSpam);
    EXPECT_EQ(GetHeaderFromText(calls_[0].content, "Subject: "), k.storedSubject);
    if (k.perRecipient && k.spamFlag && k.verdict != rvGenuine) {
      ASSERT_FALSE(asked.empty());
      EXPECT_EQ(asked.front(), "scope <joe@example.test>");
    }
    EXPECT_TRUE(TempFiles().empty());
  }
}

// The tag is expanded and Q-encoded when it holds 8-bit text; a message
// without a Subject gets none (the field is only replaced), and the copy
// made for it is gone afterwards.
TEST_F(AccountDelivery, SpamTagExpandedEncodedAndReplacedOnly) {
  Record();
  Set(253, "1");
  c_.Set(CL::kSpam, true);
  static std::string tag;
  NeighbourHooks().GetAntispamSettingText = [](const std::string& key) -> std::string {
    if (key == "AddSubjectString") return tag;
    return key == "AddSubject" || key == "UseSpamFolder" ? "1" : "0";
  };
  tag = "[Sp\xE4m %%sender%%]";
  const std::string encoded = EncodeHeaderWord("[Sp\xE4m <ann@far.test>]", "utf-8", mteQuotedPrintable);
  ASSERT_NE(encoded.find("=?utf-8?Q?"), std::string::npos) << encoded;
  dir.Put("in/msg.eml", "Subject: " + encoded + " Hi\r\n\r\nb\r\n");
  static_cast<void>(DeliverToUserAccount(c_, joe_.bytes, "<joe@example.test>", rvGenuine));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(GetHeaderFromText(calls_[0].content, "Subject: "), "Hi");

  calls_.clear();
  tag = "[Spam]";
  dir.Put("in/msg.eml", "From: a@far.test\r\n\r\nb\r\n");
  static_cast<void>(DeliverToUserAccount(c_, joe_.bytes, "<joe@example.test>", rvGenuine));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_NE(calls_[0].file, dir.Sys("in/msg.eml"));
  EXPECT_EQ(calls_[0].content.find("Subject"), std::string::npos) << calls_[0].content;
  EXPECT_TRUE(TempFiles().empty());
}

// The real store: spam-folder mode 2 puts a spam message into the spam
// folder with its tag; a recipient without antispam gets it in the inbox
// without the tag. Python reads both stored files.
TEST_F(AccountDelivery, SpamFolderModeAndTagOnStoredFiles) {
  Record(true);
  Set(253, "1");
  Set(188, "1");
  c_.Set(CL::kSpam, true);
  NeighbourHooks().IsAntispamEnabledForUser = [](const std::string& a, const uint8_t*) {
    return a == "<joe@example.test>";
  };
  TUserSettings joe = User("joe", 2), bob = User("bob", 2);
  U::kSpamPurge.Set(joe.bytes, 2);
  ASSERT_TRUE(DeliverToUserAccount(c_, joe.bytes, "<joe@example.test>", 0));
  c_.Set(CL::kCurrentRecipient, uint16_t(1));
  c_.recipients = "<joe@example.test>;<bob@example.test>;";
  ASSERT_TRUE(DeliverToUserAccount(c_, bob.bytes, "<bob@example.test>", 0));
  const std::vector<std::string> stored = Stored();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_TRUE(stored[0].starts_with("example.test/bob/inbox/")) << stored[0];
  EXPECT_TRUE(stored[1].starts_with("example.test/joe/~spam/")) << stored[1];
  EXPECT_EQ(RunPython(kHeaderScript, {"Subject", dir.Lx("mail/" + stored[0]), dir.Lx("mail/" + stored[1])}),
            "Hello\n[Spam] Hello\n");
  ExpectOriginalBackAndNoCopy();
}

// ---- Priority, envelope header, header edits, store flags

// Flags bit 1 with 5 in bits 2-4: the stored copy says "X-Priority: 5";
// with the X-Envelope-To flag the recipient of the list follows at the end
// of the header. The copy list is given the working copy. Afterwards the
// context names the unchanged first file and the temporary folder is empty.
TEST_F(AccountDelivery, PriorityAndEnvelopeToOnTheStoredCopy) {
  Record(true);
  TAccountDeliveryCalls calls = DefaultAccountDeliveryCalls();
  std::string copied;
  calls.copyOrForwardMessage = [&](TSMTPConnection&, TAccountRecordView, const std::string&,
                                   const TMessageFilePath& file, const std::string&, uint8_t, bool) {
    copied = ReadWholeFile(LinuxForm(testsupport::PathText(file)));
  };
  SetAccountDeliveryCallsForTest(calls);
  SetRecipientAttribute(c_, 0, afFlags, int64_t(0x02 | (5 << 2)));
  U::kEnvelopeToHeader.Set(joe_.bytes, true);
  U::kCopyTo.Set(joe_.bytes, "<c@far.test>");
  ASSERT_TRUE(DeliverToUserAccount(c_, joe_.bytes, "joe@example.test", 0));
  const std::vector<std::string> stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  const std::string file = dir.Lx("mail/" + stored[0]);
  EXPECT_EQ(RunPython(kHeaderScript, {"X-Priority", file}), "5\n");
  EXPECT_EQ(RunPython(kHeaderScript, {"X-Envelope-To", file}), "<joe@example.test>\n");
  const std::string content = ReadWholeFile(file);
  EXPECT_LT(content.find("Subject:"), content.find("X-Envelope-To:"));
  EXPECT_EQ(copied, content);
  ExpectOriginalBackAndNoCopy();
}

// The store flags: each attribute bit as its store bit (the table), 0 as 0,
// bits above the ten ignored; through the handler the value ends the
// stored file's name, and only with bit 5 of the recipient's flags.
TEST_F(AccountDelivery, StoreFlagsTableAndFileNames) {
  const struct {
    uint32_t attribute, store;
  } table[] = {{0x001, 0x00008}, {0x002, 0x00002}, {0x004, 0x00400}, {0x008, 0x00200}, {0x010, 0x02000},
               {0x020, 0x04000}, {0x040, 0x08000}, {0x080, 0x10000}, {0x100, 0x20000}, {0x200, 0x40000},
               {0, 0},           {0x3FF, 0x7E60A}, {0xC00, 0}};
  for (const auto& row : table) EXPECT_EQ(ConvertStoreFlags(row.attribute), row.store) << row.attribute;

  Record(true);
  const struct {
    int32_t flags;
    const char* suffix;
  } cases[] = {
      {0x20 | (0x003 << 6), "-0000000A.imap"},
      {0x20 | (0x200 << 6), "-00040000.imap"},
      {0x003 << 6, ""},  // without bit 5 no flags
  };
  TUserSettings joe = User("joe", 2);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.suffix);
    fs::remove_all(dir.Lx("mail/example.test"));
    SetRecipientAttribute(c_, 0, afFlags, int64_t(k.flags));
    ASSERT_TRUE(DeliverToUserAccount(c_, joe.bytes, "<joe@example.test>", 0));
    const std::vector<std::string> stored = Stored();
    ASSERT_EQ(stored.size(), 1u);
    if (k.suffix[0])
      EXPECT_TRUE(stored[0].ends_with(k.suffix)) << stored[0];
    else
      EXPECT_EQ(stored[0].find("-000"), std::string::npos) << stored[0];
  }
}

// Header edits of the recipient go through the header-edit entry with the
// context's own record: its copies are taken over and deleted at the end.
TEST_F(AccountDelivery, HeaderEditsThroughTheHookLeaveNoCopy) {
  Record();
  static int editCalls;
  editCalls = 0;
  NeighbourHooks().EditMessageHeaders = [](uint8_t* image, const std::string& edits, bool deleteOld) {
    ++editCalls;
    TSMTPConnection* c = TSMTPConnection::FromImage(image);
    ASSERT_NE(c, nullptr);
    std::string path = testsupport::PathText(c->Get(CL::kMessageFile));
    // Two edits, the second deleting the first one's copy.
    ASSERT_TRUE(SetMessageHeader(path, "X-Edit: ", edits, deleteOld, true));
    ASSERT_TRUE(SetMessageHeader(path, "X-Second: ", "2", true, true));
    c->Set(CL::kMessageFile, testsupport::MessageFile(path));
  };
  SetRecipientAttribute(c_, 0, afHeaderEdits, std::string("one"));
  SetRecipientAttribute(c_, 0, afFlags, int64_t(0x02 | (1 << 2)));
  static_cast<void>(DeliverToUserAccount(c_, joe_.bytes, "<joe@example.test>", 0));
  EXPECT_EQ(editCalls, 1);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(GetHeaderFromText(calls_[0].content, "X-Edit: "), "one");
  EXPECT_EQ(GetHeaderFromText(calls_[0].content, "X-Second: "), "2");
  EXPECT_EQ(GetHeaderFromText(calls_[0].content, "X-Priority: "), "1");
  ExpectOriginalBackAndNoCopy();
}

// ---- Encryption

// Without cert.pem nothing is encrypted; with it the encryption gets the
// working copy, the certificate and the kept header lines in their order
// (the X- fields as written, folded lines kept). A successful encryption is
// what is stored; a failed one (the stand-in, or a false answer after a
// partial output, or a true answer without output) stores the message
// unencrypted, logs it, and leaves no output behind.
TEST_F(AccountDelivery, EncryptionKeptHeadersAndFailures) {
  Record();
  SetRecipientAttribute(c_, 0, afFlags, int64_t(0x01));
  dir.Put("in/msg.eml",
          "X-First: a\r\n\tfolded\r\nMessage-Id: <m@x>\r\nTo: joe@example.test\r\nReceived: r\r\n"
          "Subject: s\r\nX-Second: b\r\nFrom: ann@far.test\r\nReply-To: r@far.test\r\n"
          "Disposition-Notification-To: d@far.test\r\n\r\nbody\r\n");
  const std::string original = ReadWholeFile(dir.Lx("in/msg.eml"));
  struct Seen {
    std::string input, output, header;
    std::vector<std::string> certs;
  };
  std::vector<Seen> seen;
  static int mode;  // 0 write and succeed, 1 partial output and fail, 2 true without output
  SetEncryptMessageSMIMEForTest([&](const std::string& in, const std::string& out,
                                    const std::vector<std::string>& certs, const std::string& h) {
    seen.push_back({in, out, h, certs});
    if (mode == 2) return true;
    std::ofstream(LinuxForm(out), std::ios::binary) << (mode == 0 ? "ENCRYPTED\r\n" : "half");
    return mode == 0;
  });

  static_cast<void>(DeliverToUserAccount(c_, joe_.bytes, "<joe@example.test>", 0));
  EXPECT_TRUE(seen.empty());
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].content, original);

  dir.Put("mail/example.test/joe/cert.pem", "CERT");
  for (mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(mode);
    calls_.clear();
    seen.clear();
    static_cast<void>(DeliverToUserAccount(c_, joe_.bytes, "<joe@example.test>", 0));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].input, dir.Sys("in/msg.eml"));
    EXPECT_EQ(seen[0].certs, std::vector<std::string>{dir.Sys("mail/example.test\\joe\\cert.pem")});
    EXPECT_TRUE(seen[0].output.starts_with(dir.Sys("temp/")) && seen[0].output.ends_with(".tmp"));
    EXPECT_EQ(seen[0].header,
              "Subject: s\r\nFrom: ann@far.test\r\nTo: joe@example.test\r\nReply-To: r@far.test\r\n"
              "Disposition-Notification-To: d@far.test\r\nMessage-Id: <m@x>\r\n"
              "X-First: a\r\n\tfolded\r\nX-Second: b\r\n");
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].content, mode == 0 ? "ENCRYPTED\r\n" : original);
    ExpectOriginalBackAndNoCopy(original);
  }
  EXPECT_NE(Logs().find("stored unencrypted for <joe@example.test>"), std::string::npos);

  // The real stand-in fails: the message is stored as it came.
  SetEncryptMessageSMIMEForTest(nullptr);
  calls_.clear();
  static_cast<void>(DeliverToUserAccount(c_, joe_.bytes, "<joe@example.test>", 0));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].content, original);
  ExpectOriginalBackAndNoCopy(original);
}

// ---- Envelope mode

// With "<>" as sender nothing is forwarded; the file starts with the
// envelope lines, then the message, and is stored even for do-not-store.
// With a sender, forward and redirect lists go out joined and whole (never
// cut at 255), with "<>"; the copy list is expanded. The dispatcher answers
// true and the handler's own steps (spam, store flags) never run.
TEST_F(AccountDelivery, EnvelopeMode) {
  Record();
  U::kStoreWithEnvelope.Set(joe_.bytes, true);
  U::kNoMailboxStore.Set(joe_.bytes, true);
  std::string forward, redirect;
  for (int i = 0; forward.size() < 230; ++i) forward += "<forward" + std::to_string(i) + "@far.test>;";
  forward += "<f@far.test>";
  for (int i = 0; redirect.size() < 100; ++i) redirect += "<redirect" + std::to_string(i) + "@far.test>;";
  redirect += "<r@far.test>";
  U::kForwardTo.Set(joe_.bytes, forward);
  U::kRedirect.Set(joe_.bytes, true);
  U::kRedirectAddress.Set(joe_.bytes, redirect);
  U::kCopyTo.Set(joe_.bytes, "%%mailbox%%-c");
  SetRecipientAttribute(c_, 0, afFlags, int64_t(0x23));
  c_.Set(CL::kSender, "<>");
  EXPECT_TRUE(DispatchToAccount(c_, joe_.bytes, "<joe@example.test>", 0));
  ASSERT_EQ(Whats(), std::vector<std::string>{"copy"});
  EXPECT_EQ(calls_[0].list, "joe-c");
  EXPECT_FALSE(calls_[0].isSpam);
  std::vector<std::string> stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].starts_with("example.test/joe/") && stored[0].find('/', 17) == std::string::npos)
      << stored[0];
  EXPECT_EQ(ReadWholeFile(dir.Lx("mail/" + stored[0])),
            std::string("From: <>\r\nTo: <joe@example.test>\r\n") + kMessage);

  calls_.clear();
  c_.Set(CL::kSender, "<ann@far.test>");
  U::kCopyTo.Set(joe_.bytes, "");
  EXPECT_TRUE(StoreMessageWithEnvelope(c_, joe_.bytes));
  ASSERT_EQ(Whats(), std::vector<std::string>{"forward"});
  EXPECT_EQ(calls_[0].list, forward + ";" + redirect);
  EXPECT_GT(calls_[0].list.size(), 255u);
  EXPECT_EQ(calls_[0].sender, "<>");
  ASSERT_EQ(Stored().size(), 2u);
  EXPECT_TRUE(TempFiles().empty());
}

// A mailbox folder that cannot be created stores nothing and leaves no
// file; a missing message leaves no partial file either.
TEST_F(AccountDelivery, EnvelopeModeFailuresLeaveNoFile) {
  Record();
  U::kStoreWithEnvelope.Set(joe_.bytes, true);
  dir.Put("mail/blocked", "a file where the folder should be");
  U::kMailboxPath.Set(joe_.bytes, "blocked\\joe\\");
  EXPECT_TRUE(StoreMessageWithEnvelope(c_, joe_.bytes));
  U::kMailboxPath.Set(joe_.bytes, "example.test\\joe\\");
  c_.Set(CL::kMessageFile, testsupport::MessageFile(dir.Sys("in/missing.eml")));
  EXPECT_TRUE(StoreMessageWithEnvelope(c_, joe_.bytes));
  EXPECT_TRUE(Stored().empty());
}

// ---- The working copy

// The original is never deleted; each adopted copy deletes the one before;
// an edit that fails or keeps the name changes nothing; the end deletes the
// last copy and restores the original; a second end does nothing.
TEST_F(AccountDelivery, WorkingCopyNeverDeletesTheOriginal) {
  {
    TWorkingCopy copy(c_);
    EXPECT_FALSE(copy.Started());
    EXPECT_FALSE(copy.Apply([](std::string&) { return false; }));
    EXPECT_TRUE(copy.Started());
    EXPECT_TRUE(copy.Apply([](std::string&) { return true; }));
    EXPECT_EQ(testsupport::PathText(c_.Get(CL::kMessageFile)), dir.Sys("in/msg.eml"));
    ASSERT_TRUE(copy.Apply([](std::string& p) { return SetMessageHeader(p, "X-A: ", "1", false, true); }));
    const std::string first = testsupport::PathText(c_.Get(CL::kMessageFile));
    EXPECT_NE(first, dir.Sys("in/msg.eml"));
    EXPECT_EQ(TempFiles().size(), 1u);
    ASSERT_TRUE(copy.Apply([](std::string& p) { return SetMessageHeader(p, "X-B: ", "2", false, true); }));
    EXPECT_EQ(TempFiles().size(), 1u);
    EXPECT_FALSE(fs::exists(LinuxForm(first)));
    EXPECT_EQ(GetHeaderFromFile(testsupport::PathText(c_.Get(CL::kMessageFile)), "X-A: "), "1");
    copy.Finish();
    ExpectOriginalBackAndNoCopy();
    copy.Finish();
    EXPECT_EQ(testsupport::PathText(c_.Get(CL::kMessageFile)), dir.Sys("in/msg.eml"));
  }
  {
    // A copy made by someone else is taken over; the destructor ends it.
    TWorkingCopy copy(c_);
    dir.Put("temp/made.tmp", "x");
    copy.Adopt(testsupport::MessageFile(dir.Sys("temp/made.tmp")));
    EXPECT_EQ(testsupport::PathText(c_.Get(CL::kMessageFile)), dir.Sys("temp/made.tmp"));
  }
  ExpectOriginalBackAndNoCopy();
}

}  // namespace account_delivery_test
