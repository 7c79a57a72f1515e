// The antispam finalization on a real message context and message file:
// the verdict paths (bypass list, genuine, keywords, challenge-response
// bounds, held, address book, refusal and its copies, the Subject tag),
// the outgoing policy, the action words and the antispam log line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/CommandUnit.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/context/SMTPUnit.h"
#include "filtering/antispam/AntispamCheck.h"
#include "filtering/challenge/ChallengeResponse.h"
#include "filtering/settings/AntispamSettings.h"
#include "foundation/MimeUnit.h"
#include "platform/Udp.h"
#include "support/MessageFileNames.h"

namespace antispam_finish_test {

using L = TSMTPConnectionLayout;

// Server settings of the syslog copy of the service logs.
constexpr platform::BoolField kSyslogOn{25812};
constexpr platform::ShortStringField kSyslogServer{25813, 127};

// What the challenge-response doubles answer and saw.
struct TChallengeScript {
  int processResult = 1;       // 1 accept, 0 hold (the message held for a challenge)
  bool recipientEnabled = false;
  bool inAddressBook = false;
  int processCalls = 0;
  std::string addressBookRecipient, addressBookSender;
};
TChallengeScript g_script;

bool ScriptedProcess(uint8_t*, bool listsOnly, bool, bool, bool* challenged) {
  EXPECT_FALSE(listsOnly);
  ++g_script.processCalls;
  if (g_script.processResult == 0 && challenged) *challenged = true;
  return g_script.processResult != 0;
}
bool ScriptedEnabled(const uint8_t*, const uint8_t*, bool, const std::string&) { return g_script.recipientEnabled; }
bool ScriptedAddressBook(const std::string& recipient, const std::string& sender, bool) {
  g_script.addressBookRecipient = recipient;
  g_script.addressBookSender = sender;
  return g_script.inAddressBook;
}

// A message with a plain part, a named plain attachment and a Q-encoded
// Subject ("Grüße Sale").
constexpr char kMessage[] =
    "From: Ann <ann@remote.example>\r\nTo: joe@example.test\r\n"
    "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe_Sale?=\r\n"
    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
    "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nCheap WATCHES for everyone\r\n"
    "--b\r\nContent-Type: text/plain; name=\"notes.txt\"\r\nContent-Disposition: attachment; "
    "filename=\"notes.txt\"\r\n\r\nhiddenword\r\n--b--\r\n";

class AntispamFinish : public deliverytest::InstallationTest {
protected:
  void SetUp() override {
    InstallationTest::SetUp();
    SetSpamDir(dir.Sys("spam/"));
    std::filesystem::create_directories(dir.Lx("spam"));
    g_script = TChallengeScript();
    SetChallengeResponseDoublesForTest({ScriptedProcess, ScriptedEnabled, ScriptedAddressBook});
    SetDeliverMessageForTest([this](TSMTPConnection& n, const std::string& recipients, bool, bool) {
      forwarded.push_back(recipients + " from " + n.Get(L::kSender));
      return true;
    });
    NewContext(kMessage);
  }
  void TearDown() override {
    SetChallengeResponseDoublesForTest({});
    ResetAntispamSettings();
    SetSpamDir("");
    InstallationTest::TearDown();
  }
  void Spam(const std::vector<std::string>& lines) { ApplySpamSettingLines(lines.data(), lines.size()); }
  void NewContext(const std::string& message) {
    dir.Put("msg/in.tmp", message);
    ResetConnection(c, false);
    c.Set(L::kMessageFile, testsupport::MessageFile(dir.Sys("msg/in.tmp")));
    c.Set(L::kSender, std::string("ann@remote.example"));
    c.Set(L::kPeerAddress, std::string("192.0.2.7"));
    c.Set(L::kMessageId, std::string("ABC12345"));
    Recipients("<joe@example.test>;");
  }
  void Recipients(const std::string& list) {
    c.recipients = list;
    uint16_t n = 0;
    for (char ch : list) n += ch == ';';
    c.Set(L::kRecipientCount, n);
  }
  std::string Subject() { return GetHeaderFromFile(c.Get(L::kMessageFile), "Subject: "); }
  std::string HeaderBlock() {
    const std::string all =
        testsupport::ReadWholeFile(deliverytest::LinuxForm(testsupport::PathText(c.Get(L::kMessageFile))));
    return all.substr(0, all.find("\r\n\r\n") + 2);
  }

  TSMTPConnection c;
  std::vector<std::string> forwarded;
};

// One finalization path: settings, the context's state, what the doubles
// answer; then the answer, the fields and whether the Subject was tagged.
struct TPathCase {
  const char* name;
  std::vector<std::string> spam = {};
  bool spamFlag = true;
  uint16_t action = kSpamActionSpam;
  int32_t score = 500;
  int32_t bayes = 0;
  bool genuine = false;
  bool senderLocal = false;
  const char* config181 = "0";
  const char* config185 = "0";
  TChallengeScript script = {};
  // Expected.
  bool result = true;
  bool held = false;
  bool spamAfter = true;
  uint16_t bypass = 0;
  bool tagged = true;
  int processCalls = 0;
};

TChallengeScript Holding() {
  TChallengeScript s;
  s.processResult = 0;
  return s;
}
TChallengeScript RecipientWantsChallenges() {
  TChallengeScript s;
  s.recipientEnabled = true;
  return s;
}
TChallengeScript InAddressBook() {
  TChallengeScript s;
  s.inAddressBook = true;
  return s;
}

// Old-compatibility challenge settings: percentage bounds 30..90 and score
// bounds 2.00..10.00.
const std::vector<std::string> kOldCompat = {"SpamChallenge=1", "SpamChallengeOldCompatibility=1",
                                             "SpamChallengePerc=1", "SpamChallengeSAPerc=1",
                                             "SpamChallengeGenuine=30", "SpamChallengeSpam=90",
                                             "SpamChallengeSAGenuine=2", "SpamChallengeSASpam=10"};

TEST_F(AntispamFinish, VerdictPaths) {
  const std::vector<TPathCase> cases = {
      {.name = "plain spam is tagged"},
      {.name = "genuine", .genuine = true, .spamAfter = false, .bypass = 0x2, .tagged = false},
      {.name = "keyword in the plain text", .spam = {"BypassKeywords= zzz ;;Watches "}, .spamAfter = false,
       .bypass = 0x200, .tagged = false},
      {.name = "keyword in the decoded Subject", .spam = {"BypassKeywords=grüße sale"}, .spamAfter = false,
       .bypass = 0x200, .tagged = false},
      {.name = "keyword only in a named part", .spam = {"BypassKeywords=hiddenword"}},
      {.name = "keyword only in the encoded Subject", .spam = {"BypassKeywords=c3=9f"}},
      // Old-compatibility bounds: the percentage inclusive, the score exclusive.
      {.name = "q at the genuine bound", .spam = kOldCompat, .score = 100, .bayes = 3000, .processCalls = 1},
      {.name = "q at the spam bound", .spam = kOldCompat, .score = 100, .bayes = 9000, .processCalls = 1},
      {.name = "q just below", .spam = kOldCompat, .score = 100, .bayes = 2999},
      {.name = "q just above", .spam = kOldCompat, .score = 100, .bayes = 9001},
      {.name = "score at the genuine bound", .spam = kOldCompat, .score = 200},
      {.name = "score just above it", .spam = kOldCompat, .score = 201, .processCalls = 1},
      {.name = "score just below the spam bound", .spam = kOldCompat, .score = 999, .processCalls = 1},
      {.name = "score at the spam bound", .spam = kOldCompat, .score = 1000},
      {.name = "marked", .spam = {"SpamChallenge=1", "SpamChallengeOldCompatibility=1", "SpamChallengeMarked=1"},
       .processCalls = 1},
      {.name = "compatibility off", .spam = {"SpamChallenge=1", "SpamChallengeMarked=1"}},
      {.name = "action 2 challenged", .spam = {"SpamChallenge=1"}, .action = kSpamActionQuarantine,
       .processCalls = 1},
      {.name = "action 2 without challenges", .action = kSpamActionQuarantine},
      {.name = "held", .spam = {"SpamChallenge=1"}, .action = kSpamActionQuarantine, .script = Holding(),
       .held = true, .tagged = false, .processCalls = 1},
      {.name = "local sender domain not challenged", .spam = {"SpamChallenge=1"}, .action = kSpamActionQuarantine,
       .senderLocal = true},
      {.name = "local sender domain challenged when asked",
       .spam = {"SpamChallenge=1", "SpamChallengeLocalDomains=1"}, .action = kSpamActionQuarantine,
       .senderLocal = true, .processCalls = 1},
      {.name = "recipient without challenges", .spam = {"SpamChallenge=1"}, .action = kSpamActionQuarantine,
       .config181 = "1"},
      {.name = "recipient with challenges", .spam = {"SpamChallenge=1"}, .action = kSpamActionQuarantine,
       .config181 = "1", .script = RecipientWantsChallenges(), .processCalls = 1},
      {.name = "not spam, challenges on", .spam = {"SpamChallenge=1"}, .spamFlag = false, .action = 0,
       .spamAfter = false, .tagged = false},
      // The address book.
      {.name = "address book", .spam = {"SpamChallengeSeparateUsers=0"}, .script = InAddressBook(),
       .spamAfter = false, .bypass = 0x100, .tagged = false},
      {.name = "address book, recipients apart", .script = InAddressBook()},
      {.name = "address book, groupware off", .spam = {"SpamChallengeSeparateUsers=0"}, .config185 = "1",
       .script = InAddressBook()},
      {.name = "address book, local sender untrusted", .spam = {"SpamChallengeSeparateUsers=0"},
       .senderLocal = true, .script = InAddressBook()},
      {.name = "address book, local sender, check off",
       .spam = {"SpamChallengeSeparateUsers=0", "SpamSkipBypassLocalUntrusted=0"}, .senderLocal = true,
       .script = InAddressBook(), .spamAfter = false, .bypass = 0x100, .tagged = false},
      // Refusal with one recipient: dropped whole, not tagged.
      {.name = "refuse", .action = kSpamActionRefuse, .score = 1200, .tagged = false},
      {.name = "SpamRefuse", .spam = {"SpamRefuse=1"}, .action = kSpamActionRefuse, .score = 1200,
       .result = false, .tagged = false},
  };
  for (const TPathCase& k : cases) {
    SCOPED_TRACE(k.name);
    ResetAntispamSettings();
    Spam(k.spam);
    ASSERT_TRUE(SetConfigFromText(181, k.config181));
    ASSERT_TRUE(SetConfigFromText(185, k.config185));
    NewContext(kMessage);
    g_script = k.script;
    c.Set(L::kSpam, k.spamFlag);
    c.Set(L::kSpamAction, k.action);
    c.Set(L::kSpamScore, k.score);
    c.Set(L::kBayesResult, k.bayes);
    c.Set(L::kGenuine, k.genuine);
    c.Set(L::kSenderDomainLocal, k.senderLocal);
    bool held = !k.held;
    EXPECT_EQ(FinishSpamCheck(c.bytes.data(), held), k.result);
    EXPECT_EQ(held, k.held);
    EXPECT_EQ(c.Get(L::kSpam), k.spamAfter);
    EXPECT_EQ(c.Get(L::kBypassBits), k.bypass);
    EXPECT_EQ((c.Get(L::kReasonBits) & kReasonBypass) != 0, k.bypass != 0);
    if (k.bypass) {
      EXPECT_EQ(c.Get(L::kSpamAction), kSpamActionNone);
    }
    EXPECT_EQ(c.Get(L::kDiscard), k.action == kSpamActionRefuse);
    EXPECT_EQ(g_script.processCalls, k.processCalls);
    EXPECT_EQ(Subject(), k.tagged ? "[Spam] =?utf-8?Q?Gr=C3=BC=C3=9Fe_Sale?=" : "=?utf-8?Q?Gr=C3=BC=C3=9Fe_Sale?=");
    // The tagged copy replaced the first file.
    EXPECT_EQ(std::filesystem::exists(dir.Lx("msg/in.tmp")), !k.tagged);
    if (k.bypass == 0x100) {
      // The address book is asked for the first recipient and the bare sender.
      EXPECT_EQ(g_script.addressBookRecipient, "joe@example.test");
      EXPECT_EQ(g_script.addressBookSender, "ann@remote.example");
    }
  }
}

TEST_F(AntispamFinish, BypassListStopsEverything) {
  dir.Put("spam/spambypass.dat", "ann@remote.example\r\n");
  Spam({"SpamRefuse=1"});
  c.Set(L::kSpam, true);
  c.Set(L::kSpamAction, kSpamActionRefuse);
  c.Set(L::kGenuine, true);
  bool held = true;
  EXPECT_TRUE(FinishSpamCheck(c.bytes.data(), held));
  EXPECT_FALSE(held);
  EXPECT_TRUE(c.Get(L::kSpam));
  EXPECT_EQ(c.Get(L::kBypassBits), 0);
  EXPECT_FALSE(c.Get(L::kDiscard));
  EXPECT_EQ(testsupport::PathText(c.Get(L::kMessageFile)), dir.Sys("msg/in.tmp"));
}

TEST_F(AntispamFinish, DiscardedOrCleanMessagesOnlyMergeVerdicts) {
  // Every recipient's verdict says spam: the merge makes the message spam,
  // but no verdict step runs (held untouched, nothing tagged).
  Recipients("<joe@example.test>;<ann@example.test>;");
  SetRecipientAttribute(c, 0, afVerdict, int64_t(rvSpam));
  SetRecipientAttribute(c, 1, afVerdict, int64_t(rvSpam));
  bool held = true;
  EXPECT_TRUE(FinishSpamCheck(c.bytes.data(), held));
  EXPECT_TRUE(held);
  EXPECT_TRUE(c.Get(L::kSpam));
  EXPECT_EQ(c.Get(L::kSpamAction), kSpamActionSpam);
  EXPECT_EQ(Subject(), "=?utf-8?Q?Gr=C3=BC=C3=9Fe_Sale?=");
}

TEST_F(AntispamFinish, RefusalWithSeveralRecipientsDropsThoseWithoutVerdict) {
  Recipients("<joe@example.test>;<ann@example.test>;<bob@example.test>;");
  SetRecipientAttribute(c, 1, afVerdict, int64_t(rvGenuine));
  c.Set(L::kSpam, true);
  c.Set(L::kSpamAction, kSpamActionRefuse);
  bool held = true;
  EXPECT_TRUE(FinishSpamCheck(c.bytes.data(), held));
  EXPECT_FALSE(held);
  EXPECT_FALSE(c.Get(L::kDiscard));
  ASSERT_EQ(c.attributes.size(), 3u);
  EXPECT_EQ(c.attributes[0].verdict, rvDrop);
  EXPECT_EQ(c.attributes[1].verdict, rvGenuine);
  EXPECT_EQ(c.attributes[2].verdict, rvDrop);
  // The message goes on for the others, tagged.
  EXPECT_EQ(Subject(), "[Spam] =?utf-8?Q?Gr=C3=BC=C3=9Fe_Sale?=");
}

TEST_F(AntispamFinish, RefusedMessageIsCopiedWithVariablesExpanded) {
  Spam({"SpamRefusePath=refused\\%%sender_domain%%\\;archive@other.test"});
  c.Set(L::kSpam, true);
  c.Set(L::kSpamAction, kSpamActionRefuse);
  bool held = false;
  EXPECT_TRUE(FinishSpamCheck(c.bytes.data(), held));
  const auto copies = deliverytest::StoredMessages(dir.Lx("mail/refused/remote.example"));
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(testsupport::ReadWholeFile(copies[0]), kMessage);
  // The address gets it as a new message from "<>".
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0], "archive@other.test; from <>");
}

TEST_F(AntispamFinish, MessageValuesNeverPlaceARefusedCopyOutsideTheMailRoot) {
  // The Subject names an absolute folder; only a stored absolute folder may.
  const std::string outside = dir.Lx("outside");
  NewContext("From: ann@remote.example\r\nSubject: " + dir.Sys("outside") + "\\\r\n\r\nx\r\n");
  Spam({"SpamRefusePath=%%subject%%;" + dir.Sys("kept") + "\\"});
  c.Set(L::kSpam, true);
  c.Set(L::kSpamAction, kSpamActionRefuse);
  bool held = false;
  FinishSpamCheck(c.bytes.data(), held);
  EXPECT_TRUE(deliverytest::StoredMessages(outside).empty());
  EXPECT_EQ(deliverytest::StoredMessages(dir.Lx("kept")).size(), 1u);
  EXPECT_TRUE(forwarded.empty());
}

TEST_F(AntispamFinish, TagKeepsLineBreaksOutOfTheHeader) {
  // The tag takes the body's text, which holds a line break and a field.
  NewContext("From: ann@remote.example\r\nSubject: Offer\r\n\r\nhi\r\nBcc: victim@example.test\r\n");
  Spam({"AddSubjectString=[Spam %%body%%]"});
  TagSpamSubject(c.bytes.data());
  const std::string header = HeaderBlock();
  EXPECT_EQ(deliverytest::FieldNames(header), (std::vector<std::string>{"From", "Subject"}));
  // One line: the break became blanks, not a fold that readers would join
  // or split as they please.
  EXPECT_NE(header.find("\r\nSubject: [Spam hi  Bcc: victim@example.test"), std::string::npos) << header;
  EXPECT_EQ(header.find("\r\n "), std::string::npos) << header;
  const std::string subject = Subject();
  EXPECT_EQ(subject.substr(0, 9), "[Spam hi ");
  EXPECT_NE(subject.find("Bcc: victim@example.test"), std::string::npos);
  EXPECT_EQ(subject.substr(subject.size() - 6), " Offer");
}

TEST_F(AntispamFinish, TagForms) {
  struct Case {
    const char* name;
    std::vector<std::string> spam;
    const char* message;
    const char* config188;
    const char* subject;  // "": untouched
  } cases[] = {
      {"no Subject", {}, "From: a@b.example\r\n\r\nbody\r\n", "0", "[Spam]"},
      {"folded Subject", {"AddSubjectString=  ***SPAM***  "}, "Subject: one\r\n  two\r\n\r\nx\r\n", "0",
       "***SPAM*** one  two"},
      {"8-bit tag", {"AddSubjectString=[Späm]"}, "Subject: Offer\r\n\r\nx\r\n", "0",
       "=?utf-8?Q?[Sp=C3=A4m]?= Offer"},
      {"tag off", {"AddSubject=0"}, "Subject: Offer\r\n\r\nx\r\n", "0", ""},
      // Per-recipient antispam on, decided by the (empty) scope list.
      {"no recipient wants antispam", {}, "Subject: Offer\r\n\r\nx\r\n", "3", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ResetAntispamSettings();
    Spam(k.spam);
    ASSERT_TRUE(SetConfigFromText(188, k.config188));
    NewContext(k.message);
    TagSpamSubject(c.bytes.data());
    if (*k.subject) {
      EXPECT_NE(testsupport::PathText(c.Get(L::kMessageFile)), dir.Sys("msg/in.tmp"));
      EXPECT_FALSE(std::filesystem::exists(dir.Lx("msg/in.tmp")));
      const std::string header = HeaderBlock();
      EXPECT_NE(header.find(std::string("Subject: ") + k.subject + "\r\n"), std::string::npos) << header;
    } else {
      EXPECT_EQ(testsupport::PathText(c.Get(L::kMessageFile)), dir.Sys("msg/in.tmp"));
    }
  }
}

TEST_F(AntispamFinish, OutgoingPolicy) {
  struct Case {
    const char* rules;
    const char* recipients;
    bool result;
    bool spamAfter;
  } cases[] = {
      {"0", "<x@far.example>;", true, true},     {"1", "<x@far.example>;", true, false},
      {"2", "<x@far.example>;", false, true},    {"3", "<x@far.example>;", true, true},
      {"2", "<joe@example.test>;<x@other.test>;", true, true},  // every recipient local
      {"2", "<joe@example.test>;<x@far.example>;", false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.rules) + " " + k.recipients);
    Spam({std::string("OutgoingRules=") + k.rules});
    Recipients(k.recipients);
    c.Set(L::kSpam, true);
    EXPECT_EQ(ApplyOutgoingSpamPolicy(c.bytes.data()), k.result);
    EXPECT_EQ(c.Get(L::kSpam), k.spamAfter);
    EXPECT_EQ(NeighbourHooks().ApplyOutgoingSpamPolicy(c.bytes.data()), k.result);
  }
}

TEST_F(AntispamFinish, ActionNames) {
  struct Case {
    uint16_t action;
    const char* withoutContext;
    const char* spam;
    const char* notSpam;
  } cases[] = {
      {0, "NONE", "NONE", "NONE"},
      {1, "SPAM", "SPAM", "SPAM"},
      {2, "QUARANTINE", "SPAM", "NONE"},  // by the spam flag
      {3, "REFUSE", "REFUSE", "REFUSE"},
      {4, "QUARANTINE", "QUARANTINE", "QUARANTINE"},
      {5, "", "", ""},
      {0xFFFF, "", "", ""},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(GetSpamActionName(k.action, nullptr), k.withoutContext) << k.action;
    c.Set(L::kSpam, true);
    EXPECT_EQ(GetSpamActionName(k.action, c.bytes.data()), k.spam) << k.action;
    c.Set(L::kSpam, false);
    EXPECT_EQ(GetSpamActionName(k.action, c.bytes.data()), k.notSpam) << k.action;
  }
}

TEST_F(AntispamFinish, LogLine) {
  Recipients("<joe@example.test>;<ann@example.test>;");
  c.Set(L::kSpam, true);
  c.Set(L::kSpamScore, 1234);
  c.Set(L::kSpamAction, kSpamActionQuarantine);
  c.Set(L::kReasonBits, uint16_t(kReasonBody | kReasonBypass));
  c.Set(L::kTestDetails, 0x1u);
  c.Set(L::kBypassBits, uint16_t(0x4));
  const std::string line =
      "ABC12345 'ann@remote.example' '<joe@example.test>' 2 score 12.34 reason [Body=P,Bypass=T] action SPAM";

  // Mode 0 writes nothing; mode 2 (bit 0 clear) only spam.
  ASSERT_TRUE(SetConfigFromText(351, "0"));
  LogSpamResult(c.bytes.data(), "");
  EXPECT_EQ(AllLogs().find("ABC12345"), std::string::npos);
  ASSERT_TRUE(SetConfigFromText(351, "2"));
  c.Set(L::kSpam, false);
  LogSpamResult(c.bytes.data(), "");
  LogSpamResult(nullptr, "no context, not written");
  std::string logs = AllLogs();
  EXPECT_EQ(logs.find("ABC12345"), std::string::npos);
  EXPECT_EQ(logs.find("not written"), std::string::npos);
  c.Set(L::kSpam, true);
  LogSpamResult(c.bytes.data(), "ignored with a context");
  logs = AllLogs();
  EXPECT_NE(logs.find("192.0.2.7"), std::string::npos) << logs;
  EXPECT_NE(logs.find(line), std::string::npos) << logs;
  EXPECT_EQ(logs.find("ignored"), std::string::npos);

  // Mode 1: every message. The syslog datagram carries the text as
  // LogSpamResult hands it over (the log file cuts its whole line): cut at
  // 255 characters, from "SYSTEM" without a context or a peer.
  ASSERT_TRUE(SetConfigFromText(351, "1"));
  platform::UdpSocket receiver;
  ASSERT_EQ(receiver.Bind("127.0.0.1", 0), 0);
  ServerSettings().Update([&](uint8_t* image) {
    const platform::RecordSpan rec(image, kServerSettingsSize);
    kSyslogOn.Set(rec, true);
    kSyslogServer.Set(rec, "127.0.0.1:" + std::to_string(receiver.LocalPort()));
  });
  std::string got;
  LogSpamResult(nullptr, "SYS-" + std::string(300, 'x'));
  ASSERT_EQ(receiver.Receive(got, 5000), 0);
  EXPECT_EQ(got.substr(got.find("]: ")), "]: SYSTEM SYS-" + std::string(251, 'x'));
  c.Set(L::kSpam, false);
  c.Set(L::kSender, "s" + std::string(250, 'y') + "@remote.example");
  c.Set(L::kPeerAddress, std::string());
  LogSpamResult(c.bytes.data(), "");
  ASSERT_EQ(receiver.Receive(got, 5000), 0);
  const std::string text = got.substr(got.find("]: SYSTEM ") + 10);
  EXPECT_EQ(text.size(), 255u);
  EXPECT_EQ(text.substr(0, 12), "ABC12345 'sy");
}

}  // namespace antispam_finish_test
