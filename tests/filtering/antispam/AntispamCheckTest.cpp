// The antispam check: the reason text of the log, the action for a score,
// the bypasses, the black and white lists, the scoring steps (Bayesian
// points, charset tests, the rule stage) over messages built by Python's
// email package, the pool slot, the rule folder's loading, and a settings
// reload while eight threads check messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/CommandUnit.h"
#include "core/DomainTestSupport.h"
#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "core/StructureUnit.h"
#include "filtering/antispam/AntispamCheck.h"
#include "filtering/antispam/BayesianFilter.h"
#include "filtering/challenge/ChallengeResponse.h"
#include "filtering/classifiers/BulkHash.h"
#include "filtering/classifiers/CommTouchCheck.h"
#include "filtering/record/ContentFilterRecord.h"
#include "filtering/settings/AntispamSettings.h"
#include "filtering/spamrules/SpamRuleEngine.h"
#include "filtering/spamrules/SpamRuleRun.h"
#include "filtering/spamrules/SpamRuleTable.h"
#include "support/TestSupport.h"
#include "support/MessageFileNames.h"

namespace antispam_check_test {

using L = TSMTPConnectionLayout;

// Zero-filled image of one connection record. Rec() gives a span over the same bytes, so what the
// layout accessors set through it is what code given bytes.data() reads. Assigning {} puts the
// whole image back to zero, message file and size included.
struct TContextImage {
  std::array<uint8_t, kSMTPConnectionSize> bytes{};
  platform::RecordSpan Rec() { return platform::RecordSpan(bytes); }
};

// A null context gives the bare names. Their order is fixed and does not follow the bit values:
// 0x4000 prints as Quillon in fifth place, and 0x0200 prints as Bypass just before Blacklist,
// although 0x0400 is a higher bit and prints as Hash ahead of both.
TEST(SpamReasonText, NamesComeInTheLogOrder) {
  struct Case {
    uint16_t reasons;
    const char* text;
  } cases[] = {
      {0, ""},
      {0x8000, ""},  // no name
      {0x0200, "Bypass"},
      {0x2000 | 0x0200 | 0x4000 | 0x0001, "SpamAssassin,Quillon,Bypass,Blacklist"},
      {0x7FFF,
       "SpamAssassin,Bayes,Body,Charset,Quillon,StaticFilter,ContentFilter,AntiSpam,Rules,AntiVirus,Hash,"
       "Quarantine,Sender,Bypass,Blacklist"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetSpamReasonText(c.reasons, nullptr), c.text) << c.reasons;
}

// With a context, some names gain "=details". Scores are kept in hundredths and printed with two
// decimals, so 350 becomes 3.50 and 5 becomes 0.05. The Bayesian value goes through the same
// format but as an unsigned number, which is why -1 prints as 42949672.95 while INT32_MIN as a
// rule score keeps its minus sign.
TEST(SpamReasonText, DetailsComeFromTheContext) {
  struct Case {
    uint16_t reasons;
    int32_t rulesScore, bayes;
    uint32_t details;
    uint16_t bypass;
    const char* text;
  } cases[] = {
      {0x0001 | 0x0002 | 0x0200, 350, 9900, 0, 0x4, "SpamAssassin=3.50,Bayes=99.00,Bypass=T"},
      {0x0001 | 0x0002, -150, 10000, 0, 0, "SpamAssassin=-1.50,Bayes=100.00"},
      {0x0001 | 0x0002, 5, 0, 0, 0, "SpamAssassin=0.05,Bayes=0.00"},
      {0x0001 | 0x0002, INT32_MIN, -1, 0, 0, "SpamAssassin=-21474836.48,Bayes=42949672.95"},  // the probability is unsigned
      // Body letters in bit order, then the charset letters.
      {0x0004 | 0x0008, 0, 0, 0x7FF, 0, "Body=PENIBRSFK,Charset=FM"},
      {0x0004 | 0x0008, 0, 0, 0x400 | 0x20 | 0x1, 0, "Body=PR,Charset=M"},
      {0x0004 | 0x0008, 0, 0, 0, 0, "Body=,Charset="},
      // The Quillon class: Y over H over N.
      {0x4000, 0, 0, 0x800 | 0x1000, 0, "Quillon=Y"},
      {0x4000, 0, 0, 0x1000, 0, "Quillon=H"},
      {0x4000, 0, 0, 0x7FF, 0, "Quillon=N"},
      // Bypass letters W T Q O S B M G K, whatever the bit order.
      {0x0200, 0, 0, 0, 0x3FE, "Bypass=WTQOSBMGK"},
      {0x0200, 0, 0, 0, 0x40 | 0x8 | 0x200, "Bypass=QOK"},
      // Names without details stay bare.
      {0x0010 | 0x0400 | 0x2000, 350, 9900, 0x7FF, 0x3FE, "StaticFilter,Hash,Blacklist"},
  };
  // The context is built anew in the loop, so a detail bit set for one row can't show up in the
  // text of the next.
  for (const Case& c : cases) {
    TContextImage ctx;
    L::kRulesScore.Set(ctx.Rec(), c.rulesScore);
    L::kBayesResult.Set(ctx.Rec(), c.bayes);
    L::kTestDetails.Set(ctx.Rec(), c.details);
    L::kBypassBits.Set(ctx.Rec(), c.bypass);
    // The reason bits of the context are not the ones asked for.
    L::kReasonBits.Set(ctx.Rec(), uint16_t(0xFFFF));
    // The context holds 0xFFFF as its reasons while the row asks for fewer, so extra names here
    // would mean that the text was built from the context's bits and not from the argument.
    EXPECT_EQ(GetSpamReasonText(c.reasons, ctx.bytes.data()), c.text) << c.text;
  }
  // Every name with its longest details stays within the short string.
  TContextImage full;
  L::kRulesScore.Set(full.Rec(), INT32_MIN);
  L::kBayesResult.Set(full.Rec(), -1);
  // Setting all 32 bits also covers bits that have no letter: the text still ends at PENIBRSFK and
  // FM, as it does for 0x7FF. The Y and H bits of the Quillon class are both set, and Y wins.
  L::kTestDetails.Set(full.Rec(), 0xFFFFFFFFu);
  L::kBypassBits.Set(full.Rec(), uint16_t(0xFFFF));
  EXPECT_EQ(GetSpamReasonText(0xFFFF, full.bytes.data()),
            "SpamAssassin=-21474836.48,Bayes=42949672.95,Body=PENIBRSFK,Charset=FM,Quillon=Y,StaticFilter,"
            "ContentFilter,AntiSpam,Rules,AntiVirus,Hash,Quarantine,Sender,Bypass=WTQOSBMGK,Blacklist");
}

// After the reset the table must lead to the same function as a direct call. 0x0203 is 0x0200,
// 0x0002 and 0x0001 together, so three names come back, with their details when a context is given
// and bare when it is null.
TEST(SpamReasonText, TheCoreReachesItThroughTheHookTable) {
  ResetNeighbourHooks();
  TContextImage ctx;
  L::kRulesScore.Set(ctx.Rec(), 350);
  L::kBayesResult.Set(ctx.Rec(), 9900);
  L::kBypassBits.Set(ctx.Rec(), uint16_t(0x4));
  EXPECT_EQ(NeighbourHooks().GetSpamReasonText(0x0203, ctx.bytes.data()), "SpamAssassin=3.50,Bayes=99.00,Bypass=T");
  EXPECT_EQ(NeighbourHooks().GetSpamReasonText(0x0203, nullptr), "SpamAssassin,Bayes,Bypass");
}


// ---- The check --------------------------------------------------------------------

// Message fixtures built with Python's email package, one file each.
const char kCheckFixtureScript[] = R"PY(
import sys, os
from email.message import EmailMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.mime.image import MIMEImage
from email import policy

out = sys.argv[1]
PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000") + b"\0" * 40
TEXT = "Dear colleague, here are the notes of the meeting about the budget."
HTML = "<html><body><p>" + TEXT + "</p></body></html>"

def save(name, msg):
    msg["Received"] = "from relay1.example by mx.example; Tue, 1 Dec 2026 10:00:01 +0000"
    msg["Received"] = "from relay2.example by mx.example; Tue, 1 Dec 2026 10:00:02 +0000"
    with open(os.path.join(out, name), "wb") as f:
        f.write(msg.as_bytes(policy=policy.SMTP))

def head(m):
    m["From"] = "alice@example.com"
    m["To"] = "bob@local.example"
    m["Subject"] = "Meeting notes"
    return m

m = head(EmailMessage()); m.set_content(TEXT); save("plain.eml", m)
m = head(EmailMessage()); m.set_content(HTML, subtype="html"); save("html-only.eml", m)
m = head(EmailMessage()); m.set_content(TEXT); m.add_alternative(HTML, subtype="html"); save("alternative.eml", m)
m = head(EmailMessage()); m.set_content(TEXT)
m.add_attachment(PNG, maintype="image", subtype="png", filename="logo.png"); save("image-attachment.eml", m)
# Plain and HTML inside a mixed message with a named text attachment and an image.
m = head(EmailMessage()); m.set_content(TEXT); m.add_alternative(HTML, subtype="html")
m.add_attachment("notes in a file", filename="notes.txt")
m.add_attachment(PNG, maintype="image", subtype="png", filename="logo.png"); save("nested.eml", m)
m = head(EmailMessage()); m.set_content("1234 5678 ... 42"); save("digits.eml", m)
# The message's own charset, and one part's only.
m = head(MIMEText("\u4f1a\u8bae\u7eaa\u8981", "plain", "gb2312")); save("gb2312.eml", m)
m = head(MIMEMultipart("alternative"))
m.attach(MIMEText("\u4f1a\u8bae\u7eaa\u8981", "plain", "gb2312")); m.attach(MIMEText(HTML, "html", "utf-8"))
save("gb2312-part.eml", m)
raw = ("From: a@example.com\r\nTo: b@local.example\r\nSubject: hi\r\n"
       "Content-Type: text/plain\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
       "Gr\xfc\xdfe und bonus f\xfcr Sie\r\n").encode("latin-1")
open(os.path.join(out, "eight-bit.eml"), "wb").write(raw)
open(os.path.join(out, "garbage.eml"), "wb").write(
    b"\x00\xff--\r\n\r\n--x\r\nContent-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\n" * 200)
print("ok")
)PY";

// Wraps the raw pointer the doubles receive so that the layout accessors can be used on it. The
// length is taken for granted: the pointer must lead to a full image of kSMTPConnectionSize bytes.
platform::RecordSpan Span(uint8_t* context) { return platform::RecordSpan(context, kSMTPConnectionSize); }

// What the doubles answer and saw.
std::atomic<double> g_probability{-1};  // below 0: the Bayesian stage gives no answer
// Points that RuleDouble answers, in whole points and not in hundredths. The numbers and flags of
// this group are atomic because one test runs checks on eight threads; the strings and vectors
// below have no lock, so that test has to keep its checks away from them.
std::atomic<double> g_rulePoints{0};
std::atomic<bool> g_ruleThrows{false};
std::atomic<int> g_ruleRuns{0};
std::atomic<int> g_hashRuns{0};
std::atomic<bool> g_slotHeldInRun{false};  // the rule run held a slot of pool 2
std::atomic<bool> g_autoLearn{false};
std::atomic<bool> g_databaseExists{false};
// Recipients in the form "<address>;" one after the other, handed out by the GetContextRecipients
// hook. The semicolon ends an entry, and the bypass test counts semicolons to fill in the
// recipient count.
std::string g_recipients;
std::string g_listVerdict;  // "white", "black" or none
bool g_bypassListMatches = false;
std::string g_bypassListFile;
// The arguments of one ListDouble call, kept so that a test can compare them with the list
// settings in force.
struct TListCall {
  bool listsOnly, applyRefused, applyAuthorised;
};
std::vector<TListCall> g_listCalls;
// The arguments of one LearnDouble call. The record and its word list are noted as present or
// absent at the time of the call, since the check drops the word list afterwards and a stored
// pointer would be of no use.
struct TLearnCall {
  bool genuine, fromWordList, withRecord, withWordList;
};
std::vector<TLearnCall> g_learnCalls;
TSAProcessParams g_lastParams;
std::vector<std::string> g_loadedFolders;
std::atomic<int> g_loadFailures{0};  // loads still to fail
bool g_loadSkipCustom = false;

// Stands in for the Bayesian stage. A negative probability means no answer and leaves the stored
// result untouched. Otherwise the result is stored times 10000, so 0.75 becomes 7500, even when it
// stays below the threshold; the return value says whether the threshold, a fraction such as 0.9,
// was reached.
bool BayesDouble(uint8_t* context, TContentFilterRecord&, double threshold) {
  const double p = g_probability;
  if (p < 0) return false;
  L::kBayesResult.Set(Span(context), int32_t(uint32_t(p * 10000)));
  return p >= threshold;
}

// Notes the call and learns nothing. The record may be null, as it is when an authenticated
// sender's message is learned, so it is tested before its word list is looked at.
void LearnDouble(uint8_t*, TContentFilterRecord* record, bool genuine, bool fromWordList) {
  g_learnCalls.push_back({genuine, fromWordList, record != nullptr, record && record->wordList});
}

// Stands in for the rule run. The run is counted before the throw, so a failing run still shows in
// g_ruleRuns, whereas the slot state and the parameters are noted just for runs that come to an
// answer.
double RuleDouble(uint8_t*, const TSAProcessParams& params, bool) {
  ++g_ruleRuns;
  if (g_ruleThrows) throw std::runtime_error("rule run failed");
  g_slotHeldInRun = GetPoolSemaphore(2).HeldByCurrentThread();
  g_lastParams = params;
  return g_rulePoints;
}

// Stands in for loading the rule folder. The folder is noted before the failure is raised, so
// g_loadedFolders counts tries and not successes. g_loadFailures is counted down with each throw:
// a value of 1 makes one load fail and lets the next succeed.
bool LoadDouble(const std::string& folder, bool checkLocalTime, bool skipCustom) {
  EXPECT_TRUE(checkLocalTime);
  g_loadedFolders.push_back(folder);
  g_loadSkipCustom = skipCustom;
  if (g_loadFailures > 0) {
    --g_loadFailures;
    throw std::runtime_error("unreadable rule folder");
  }
  return true;
}

// The challenge database's list decision in whole-message mode.
bool ListDouble(uint8_t* context, bool listsOnly, bool applyRefused, bool applyAuthorised, bool*) {
  // Noted before the verdict is looked at, so a lookup that changes nothing still counts as a
  // lookup.
  g_listCalls.push_back({listsOnly, applyRefused, applyAuthorised});
  const platform::RecordSpan c = Span(context);
  // A white verdict needs the caller's applyAuthorised, a black one applyRefused. With the
  // matching flag off the context stays as it was, which is how the tests see that a switched-off
  // list has no effect.
  if (g_listVerdict == "white" && applyAuthorised) {
    L::kSpam.Set(c, false);
    L::kReasonBits.Set(c, uint16_t(L::kReasonBits.Get(c) | kReasonBypass));
    L::kBypassBits.Set(c, uint16_t(L::kBypassBits.Get(c) | kBypassAllGenuine));
    L::kSpamAction.Set(c, kSpamActionNone);
  } else if (g_listVerdict == "black" && applyRefused) {
    const auto s = GetAntispamSettings();
    // The delete setting picks the outcome of a black verdict: refuse and discard with it, plain
    // spam without it. The points come from the settings in whole points and are added to the
    // score as hundredths.
    const bool drop = s->Flag(kSpamBDelete);
    L::kSpam.Set(c, true);
    if (drop) L::kDiscard.Set(c, true);
    L::kSpamScore.Set(c, L::kSpamScore.Get(c) + int32_t(s->Points(kBlockKeywordScore) * 100));
    L::kReasonBits.Set(c, uint16_t(L::kReasonBits.Get(c) | kReasonBlacklist));
    L::kSpamAction.Set(c, drop ? kSpamActionRefuse : kSpamActionSpam);
  }
  // The answer is true whatever the verdict; what the lists decided is passed on through the
  // context fields set above.
  return true;
}

// Runs the real check over one context, with doubles in place of the word database, the rule
// engine, the spam hash and the challenge database. The messages are built once for the suite and
// shared by the tests, while settings, doubles and context start afresh for each test. A test that
// loops over cases has to repeat that reset itself: settings first, then Quiet(), then its own
// lines, then the context and Message().
class AntispamCheckRun : public domaintest::DomainStoreTest {
protected:
  // Runs the script once, with the folder as its argument, so that it appears as sys.argv[1] in
  // Python. The result is just stored here; SetUp asserts on it, so a failed build of the messages
  // is reported with the program's output by the tests that need them.
  static void SetUpTestSuite() {
    fixtures_ = std::make_unique<testsupport::TempDir>("antispam-check");
    std::string out;
    status_ = testsupport::RunProgram({testsupport::kPython, "-c", kCheckFixtureScript, fixtures_->path()}, out);
    output_ = out;
  }
  static void TearDownTestSuite() { fixtures_.reset(); }

  void SetUp() override {
    ASSERT_EQ(status_, 0) << output_;
    DomainStoreTest::SetUp();
    Install({"local.example"});
    ResetAntispamSettings();
    g_probability = -1;
    g_rulePoints = 0;
    g_ruleThrows = false;
    g_ruleRuns = 0;
    g_hashRuns = 0;
    g_autoLearn = false;
    g_databaseExists = false;
    g_recipients = "<bob@local.example>;";
    g_listVerdict.clear();
    g_bypassListMatches = false;
    g_bypassListFile.clear();
    g_listCalls.clear();
    g_learnCalls.clear();
    g_lastParams = {};
    g_loadedFolders.clear();
    g_loadFailures = 0;
    // The doubles are given by position: whether a word database exists, the scoring stage, then
    // learning. The rule engine's three below are whether it learns automatically, loading the
    // folder, then the run.
    SetBayesianFilterDoublesForTest({[] { return g_databaseExists.load(); }, BayesDouble, LearnDouble});
    SetSpamRuleEngineDoublesForTest({[] { return g_autoLearn.load(); }, LoadDouble, RuleDouble});
    SetSpamHashDoubleForTest([](uint8_t*) {
      ++g_hashRuns;
      return true;
    });
    // The list decision is the one entry of the three that is replaced; the other two stay null.
    SetChallengeResponseDoublesForTest({ListDouble, nullptr, nullptr});
    SetBayesianAutoLearningOff(false);
    // Marks the rules as loaded so that a check goes straight to the run and leaves
    // g_loadedFolders empty. The test of the loading clears this flag again.
    SetSpamRulesLoaded(true);
    NeighbourHooks().GetContextRecipients = [](const uint8_t*) { return g_recipients; };
    NeighbourHooks().MatchContextAddressListFile = [](const uint8_t*, const std::string& file) {
      g_bypassListFile = file;
      return g_bypassListMatches;
    };
    Quiet();
    Message("plain.eml");
  }

  // Every scoring test off: each test switches on what it looks at.
  static void Quiet() {
    // These lines are laid over the settings in force, and a later line for the same name wins. So
    // this must follow a reset, and a test's own lines must follow this, or they would be switched
    // off again.
    Spam({"SpamHTMLEqual=0", "SpamHTMLExternalURL=0", "SpamHTMLNoText=0", "SpamHTMLScript=0",
          "SpamHTMLEmbeddedImage=0", "SpamBlankMail=0", "SpamReceivedHeader=0", "CharsetSpam=0", "MissingCharset=0",
          "SpamBayesian=0", "SpamAssassinEnabled=0", "CommTouch=0", "SpamWList=0"});
  }

  // Takes the doubles out and puts the process-wide settings back, since they outlive the test
  // object. Configuration id 188 is reset because the bypass test changes it. The base class comes
  // last, the reverse of SetUp.
  void TearDown() override {
    SetBayesianFilterDoublesForTest({});
    SetSpamRuleEngineDoublesForTest({});
    SetSpamHashDoubleForTest(nullptr);
    SetChallengeResponseDoublesForTest({});
    SetSpamRulesLoaded(false);
    SetConfigFromText(188, "0");
    ResetAntispamSettings();
    DomainStoreTest::TearDown();
  }

  static void Spam(const std::vector<std::string>& lines) { ApplySpamSettingLines(lines.data(), lines.size()); }

  // Sets the file and its true size on disk in the context. Call it after clearing ctx_, which
  // would wipe both, and before setting a size by hand, which this would overwrite.
  void Message(const std::string& name) {
    L::kMessageFile.Set(ctx_.Rec(), testsupport::MessageFile(fixtures_->Lx(name)));
    L::kMessageSize.Set(ctx_.Rec(), int32_t(std::filesystem::file_size(fixtures_->Lx(name))));
  }

  using TRecord = std::unique_ptr<TContentFilterRecord, void (*)(TContentFilterRecord*)>;
  // Runs the check and takes ownership of its record. The pointer starts as a non-null dummy, so a
  // test expecting null would fail if the check left it alone. A bypass or a deciding list entry
  // gives null, for which the deleter is not called.
  TRecord Check() {
    TContentFilterRecord* record = reinterpret_cast<TContentFilterRecord*>(1);  // the check sets it
    CheckMessageForSpam(ctx_.bytes.data(), record);
    return TRecord(record, ReleaseContentFilterRecord);
  }

  // The score is held in hundredths of a point: 300 here is 3.00 in the settings.
  int32_t Score() { return L::kSpamScore.Get(ctx_.Rec()); }
  uint16_t Reasons() { return L::kReasonBits.Get(ctx_.Rec()); }
  uint16_t Bypass() { return L::kBypassBits.Get(ctx_.Rec()); }
  uint16_t Action() { return L::kSpamAction.Get(ctx_.Rec()); }
  uint32_t Details() { return L::kTestDetails.Get(ctx_.Rec()); }

  TContextImage ctx_;
  // Static because the messages belong to the suite, while the test framework makes a new object
  // of this class for each test.
  static std::unique_ptr<testsupport::TempDir> fixtures_;
  static int status_;
  static std::string output_;
};

std::unique_ptr<testsupport::TempDir> AntispamCheckRun::fixtures_;
// Not 0 until the script has run, so the assertion in SetUp can't pass by accident.
int AntispamCheckRun::status_ = -1;
std::string AntispamCheckRun::output_;

// Calls the decision alone, on a score set by hand. Where levels meet, the stronger action wins:
// with quarantine and spam both at 3.00, a score of 300 is quarantined with the spam flag set, and
// 1000 is refused although the quarantine level of 5.00 is reached too. Below the spam level a
// quarantine leaves the flag off, as at 250 with a quarantine level of 2.40.
TEST_F(AntispamCheckRun, ActionBandsAndTheClamp) {
  struct Case {
    std::vector<std::string> settings;
    int32_t score;
    uint8_t action;
    bool spam;
    int32_t stored;
  } cases[] = {
      // Defaults: 3 points spam, 10 refuse.
      {{}, 299, kSpamActionNone, false, 299},
      {{}, 300, kSpamActionSpam, true, 300},
      {{}, 999, kSpamActionSpam, true, 999},
      {{}, 1000, kSpamActionRefuse, true, 1000},
      // Quarantine below the spam threshold: the band between, no spam flag.
      {{"SAQuarantine=1", "SAQuarantineScore=2.40"}, 239, kSpamActionNone, false, 239},
      {{"SAQuarantine=1", "SAQuarantineScore=2.40"}, 240, kSpamActionQuarantine, false, 240},
      {{"SAQuarantine=1", "SAQuarantineScore=2.40"}, 250, kSpamActionQuarantine, false, 250},
      {{"SAQuarantine=1", "SAQuarantineScore=2.40"}, 350, kSpamActionSpam, true, 350},
      // Quarantine at or above it: spam from that score on, the flag kept.
      {{"SAQuarantine=1", "SAQuarantineScore=5.00"}, 400, kSpamActionSpam, true, 400},
      {{"SAQuarantine=1", "SAQuarantineScore=5.00"}, 500, kSpamActionQuarantine, true, 500},
      {{"SAQuarantine=1", "SAQuarantineScore=5.00"}, 600, kSpamActionQuarantine, true, 600},
      {{"SAQuarantine=1", "SAQuarantineScore=3.00"}, 300, kSpamActionQuarantine, true, 300},
      {{"SAQuarantine=1", "SAQuarantineScore=5.00"}, 1000, kSpamActionRefuse, true, 1000},
      // Switched-off levels.
      {{"SADelete=0"}, 1000, kSpamActionSpam, true, 1000},
      {{"SAScore=0"}, 500, kSpamActionNone, false, 500},
      // The clamp: at most SpamAssassinMaxScore, at least 0.
      {{}, 5000, kSpamActionRefuse, true, 1000},
      {{}, INT32_MAX, kSpamActionRefuse, true, 1000},
      {{}, -250, kSpamActionNone, false, 0},
      {{"SpamAssassinMaxScore=5"}, 700, kSpamActionSpam, true, 500},
  };
  for (const Case& c : cases) {
    // The reset keeps one row's levels from leaking into the next, because Spam() changes just the
    // settings it names.
    ResetAntispamSettings();
    Spam(c.settings);
    TContextImage ctx;
    L::kSpamScore.Set(ctx.Rec(), c.score);
    EXPECT_EQ(DecideSpamAction(ctx.bytes.data()), c.action) << c.score;
    EXPECT_EQ(L::kSpam.Get(ctx.Rec()), c.spam) << c.score;
    // The decision writes the limited score back into the context: 5000 comes back as 1000 under
    // the default maximum of 10 points, and -250 as 0.
    EXPECT_EQ(L::kSpamScore.Get(ctx.Rec()), c.stored) << c.score;
  }
}

// Each row sets up one reason to skip the checks, or a near miss. The size limit is in units of
// 1024 bytes and includes the limit itself: with 2, a message of 2048 bytes is skipped and one of
// 2047 is not. One outside recipient is enough for the outgoing bypass. The last row shows that
// bypasses add up: 0x2, 0x4, 0x8, 0x10, 0x20, 0x40 and 0x80 make 0xFE.
TEST_F(AntispamCheckRun, BypassesAreCollectedInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> settings;
    std::vector<std::pair<const char*, int32_t>> fields;  // context fields set
    std::string recipients;
    bool listed;
    int32_t scope;  // configuration id 188
    uint16_t bypass;
    const char* text;
  } cases[] = {
      {"genuine", {}, {{"genuine", 1}}, "", false, 0, 0x2, "Bypass=W"},
      {"trusted", {}, {{"trusted", 1}}, "", false, 0, 0x4, "Bypass=T"},
      {"authenticated", {}, {{"auth", 1}}, "", false, 0, 0x4, "Bypass=T"},
      {"authenticated, local IPs not bypassed", {"BypassLocalIPs=0"}, {{"auth", 1}}, "", false, 0, 0, ""},
      {"local sender", {"BypassLocalDomains=1"}, {{"senderloaded", 1}}, "", false, 0, 0x40, "Bypass=Q"},
      {"local sender, not bypassed", {}, {{"senderloaded", 1}}, "", false, 0, 0, ""},
      {"outgoing", {"OutgoingRules=1"}, {}, "<bob@local.example>;<eve@far.example>;", false, 0, 0x8, "Bypass=O"},
      {"outgoing, all local", {"OutgoingRules=1"}, {}, "<bob@local.example>;", false, 0, 0, ""},
      {"outgoing rules 2", {"OutgoingRules=2"}, {}, "<eve@far.example>;", false, 0, 0, ""},
      {"bypass list", {}, {}, "", true, 0, 0x20, "Bypass=B"},
      {"size at the limit", {"IgnoreMessagesLarger=2"}, {{"size", 2048}}, "", false, 0, 0x10, "Bypass=S"},
      {"size a byte less", {"IgnoreMessagesLarger=2"}, {{"size", 2047}}, "", false, 0, 0, ""},
      {"size without a limit", {"IgnoreMessagesLarger=0"}, {{"size", 1 << 30}}, "", false, 0, 0, ""},
      // Address-list scope with an empty list: no recipient wants antispam.
      {"scope per recipient", {}, {}, "", false, 3, 0x80, "Bypass=M"},
      {"scope not per recipient", {}, {}, "", false, 2, 0, ""},
      {"all at once",
       {"BypassLocalDomains=1", "OutgoingRules=1", "IgnoreMessagesLarger=1"},
       {{"genuine", 1}, {"trusted", 1}, {"senderloaded", 1}, {"size", 4096}},
       "<eve@far.example>;",
       true,
       1 | 2,
       0xFE,
       "Bypass=WTQOSBM"},
  };
  // Gives a message that gets through to the rule stage a score of 500, so a bypass that failed to
  // apply can't look like a score of 0.
  g_rulePoints = 5;
  for (const Case& c : cases) {
    ResetAntispamSettings();
    Quiet();
    // Turning the white list on makes a lookup happen when nothing has bypassed the message.
    // g_listVerdict is empty here, so the lookup is counted but changes nothing.
    Spam({"SpamAssassinEnabled=1", "SpamWList=1"});
    Spam(c.settings);
    ctx_ = {};
    Message("plain.eml");
    L::kSpamAction.Set(ctx_.Rec(), kSpamActionSpam);  // an earlier stage's action
    // Comes after Message() so that a row's size replaces the size of the file.
    for (const auto& [name, value] : c.fields) {
      const std::string n = name;
      if (n == "genuine") L::kGenuine.Set(ctx_.Rec(), value != 0);
      if (n == "trusted") L::kTrusted.Set(ctx_.Rec(), value != 0);
      if (n == "auth") L::kAuthenticated.Set(ctx_.Rec(), value != 0);
      if (n == "senderloaded") L::kSenderAccountLoaded.Set(ctx_.Rec(), value != 0);
      if (n == "size") L::kMessageSize.Set(ctx_.Rec(), value);
    }
    g_recipients = c.recipients.empty() ? "<bob@local.example>;" : c.recipients;
    // The context holds the count apart from the recipients, which come through the hook, so the
    // two have to be set in step.
    L::kRecipientCount.Set(ctx_.Rec(), uint16_t(std::count(g_recipients.begin(), g_recipients.end(), ';')));
    g_bypassListMatches = c.listed;
    ASSERT_TRUE(SetConfigFromText(188, std::to_string(c.scope)));
    g_ruleRuns = 0;
    g_listCalls.clear();
    TRecord record = Check();
    EXPECT_EQ(Bypass(), c.bypass) << c.name;
    // The mask 0x6E used below is 0x2, 0x4, 0x8, 0x20 and 0x40, the bypasses found before the list
    // lookup. Size (0x10) and scope (0x80) are not in it: for those rows one lookup is expected
    // even though the message is bypassed in the end.
    if (c.bypass) {
      EXPECT_EQ(record.get(), nullptr) << c.name;
      EXPECT_EQ(Reasons(), kReasonBypass) << c.name;
      EXPECT_EQ(GetSpamReasonText(Reasons(), ctx_.bytes.data()), c.text) << c.name;
      EXPECT_EQ(g_ruleRuns, 0) << c.name << ": no test runs";
      // The lists are looked up only when no earlier bypass applies; the
      // size and scope bypasses come after them.
      EXPECT_EQ(g_listCalls.size(), (c.bypass & 0x6E) ? 0u : 1u) << c.name;
      EXPECT_EQ(Action(), kSpamActionNone) << c.name;
      EXPECT_EQ(Score(), 0) << c.name;
    } else {
      EXPECT_NE(record.get(), nullptr) << c.name;
      EXPECT_EQ(g_ruleRuns, 1) << c.name;
      EXPECT_EQ(g_listCalls.size(), 1u) << c.name;
      EXPECT_EQ(Score(), 500) << c.name;
    }
  }
  // The file name is 14 characters long, and just the end of the path is compared, since the
  // folder depends on the settings. If the hook had not been called, the start position would wrap
  // round and substr would throw.
  EXPECT_EQ(g_bypassListFile.substr(g_bypassListFile.size() - 14), "spambypass.dat");
}

// A bypassed message has a score of 0, so setting a level to 0 makes that score reach it. The
// action is decided anew from there: a quarantine stays, while spam and refuse turn into no
// action. The refusal left by an earlier stage is dropped in all three rows.
TEST_F(AntispamCheckRun, ABypassKeepsOnlyAQuarantine) {
  struct Case {
    std::vector<std::string> settings;
    uint16_t action;
  } cases[] = {
      {{"SAQuarantine=1", "SAQuarantineScore=0", "SAScore=0", "SADelete=0"}, kSpamActionQuarantine},
      {{"SAScoreValue=0", "SADelete=0"}, kSpamActionNone},
      {{"SADeleteScore=0"}, kSpamActionNone},
  };
  for (const Case& c : cases) {
    ResetAntispamSettings();
    Spam(c.settings);
    ctx_ = {};
    L::kGenuine.Set(ctx_.Rec(), true);
    L::kSpamAction.Set(ctx_.Rec(), kSpamActionRefuse);
    // The returned record is let go at once. The context names no message file here, as a bypass
    // ends the check before the scoring steps.
    Check();
    EXPECT_EQ(Action(), c.action);
    EXPECT_EQ(Bypass(), kBypassAllGenuine);
  }
}

// Learning as genuine needs four things together: the rules learn automatically, IndexGenuineAuth
// is on, a word database exists and auto-learning is not switched off. The rows take them away one
// at a time. The sender is bypassed in all of them, so learning does not depend on the message
// being scored.
TEST_F(AntispamCheckRun, AnAuthenticatedSenderIsLearnedAsGenuine) {
  struct Case {
    const char* name;
    bool autoLearn, indexGenuine, authenticated, database, switchedOff;
    size_t calls;
  } cases[] = {
      {"all on", true, true, true, true, false, 1},
      {"rules do not learn", false, true, true, true, false, 0},
      {"IndexGenuineAuth off", true, false, true, true, false, 0},
      {"no word database", true, true, true, false, false, 0},
      {"auto-learning switched off", true, true, true, true, true, 0},
  };
  for (const Case& c : cases) {
    ResetAntispamSettings();
    Quiet();
    Spam({std::string("IndexGenuineAuth=") + (c.indexGenuine ? "1" : "0")});
    ctx_ = {};
    Message("plain.eml");
    L::kAuthenticated.Set(ctx_.Rec(), c.authenticated);
    g_autoLearn = c.autoLearn;
    g_databaseExists = c.database;
    SetBayesianAutoLearningOff(c.switchedOff);
    g_learnCalls.clear();
    TRecord record = Check();
    EXPECT_EQ(Bypass(), 0x4) << c.name;
    // Stops the test on a wrong count, because the lines below read the first entry.
    ASSERT_EQ(g_learnCalls.size(), c.calls) << c.name;
    if (c.calls) {
      EXPECT_TRUE(g_learnCalls[0].genuine);
      EXPECT_FALSE(g_learnCalls[0].fromWordList) << "the message file is learned";
      EXPECT_FALSE(g_learnCalls[0].withRecord);
    }
  }
  // The last row leaves auto-learning switched off, and TearDown does not touch that flag.
  SetBayesianAutoLearningOff(false);
}

// A message that went through the steps is learned from the words already collected, not by
// reading the file again. That fixes the order: learning must run before the check drops the word
// list, which is why the double sees a list and the returned record has none.
TEST_F(AntispamCheckRun, ACheckedMessageIsLearnedFromItsWordList) {
  g_autoLearn = true;
  g_databaseExists = true;
  TRecord record = Check();
  ASSERT_EQ(g_learnCalls.size(), 1u);
  EXPECT_FALSE(g_learnCalls[0].genuine);
  EXPECT_TRUE(g_learnCalls[0].fromWordList);
  EXPECT_TRUE(g_learnCalls[0].withWordList);
  // The record stays for the pipeline, without its word list.
  ASSERT_NE(record.get(), nullptr);
  EXPECT_EQ(record->wordList, nullptr);
  EXPECT_EQ(record->plainParts, 1);
  // A skipped charset stops learning.
  Spam({"CharsetSpam=1"});
  // The context is not cleared in between. That works because the first check set no reasons, so
  // the charset reason stands alone afterwards.
  Message("gb2312.eml");
  g_learnCalls.clear();
  record = Check();
  EXPECT_TRUE(g_learnCalls.empty());
  EXPECT_EQ(Reasons(), kReasonCharset);
}

// A list entry ends the check when it makes the message genuine, or turns it from not spam into
// spam; the record is then null and no rule runs. In that case the action set by the lists stands:
// the black row has 1000 points and is still just spam, while a score of 1000 reached through the
// scoring steps is refused, as the row that was spam before shows.
TEST_F(AntispamCheckRun, WhiteAndBlackLists) {
  struct Case {
    const char* name;
    std::vector<std::string> settings;
    const char* verdict;
    bool spamBefore;
    bool genuine;
    size_t lookups;
    bool checked;  // went on to the scoring steps
    uint16_t bypass, reasons, action;
    int32_t score;
  } cases[] = {
      {"white", {"SpamWList=1"}, "white", false, false, 1, false, 0x2, kReasonBypass, kSpamActionNone, 0},
      {"black", {"SpamBList=1"}, "black", false, false, 1, false, 0, kReasonBlacklist, kSpamActionSpam, 1000},
      {"black with delete", {"SpamBList=1", "SpamBDelete=1"}, "black", false, false, 1, false, 0, kReasonBlacklist,
       kSpamActionRefuse, 1000},
      // A white verdict with the white list off, a black one with the
      // black list off: nothing applies.
      {"white list off", {"SpamBList=1"}, "white", false, false, 1, true, 0, kReasonSpamAssassin, kSpamActionNone, 50},
      {"black list off", {"SpamWList=1"}, "black", false, false, 1, true, 0, kReasonSpamAssassin, kSpamActionNone, 50},
      // Already spam before: the list did not turn it into spam.
      {"black, spam before", {"SpamBList=1"}, "black", true, false, 1, true, 0, kReasonSpamAssassin | kReasonBlacklist,
       kSpamActionRefuse, 1000},
      {"lists off", {}, "black", false, false, 0, true, 0, kReasonSpamAssassin, kSpamActionNone, 50},
      {"after a bypass", {"SpamBList=1", "SpamWList=1"}, "black", false, true, 0, false, 0x2, kReasonBypass,
       kSpamActionNone, 0},
  };
  // Half a point is below the levels, so a score of 50 in a row shows that the rule stage ran and
  // that the lists added nothing.
  g_rulePoints = 0.5;
  for (const Case& c : cases) {
    ResetAntispamSettings();
    Quiet();
    Spam({"SpamAssassinEnabled=1"});
    Spam(c.settings);
    ctx_ = {};
    Message("plain.eml");
    L::kSpam.Set(ctx_.Rec(), c.spamBefore);
    L::kGenuine.Set(ctx_.Rec(), c.genuine);
    g_listVerdict = c.verdict;
    g_listCalls.clear();
    g_ruleRuns = 0;
    TRecord record = Check();
    ASSERT_EQ(g_listCalls.size(), c.lookups) << c.name;
    if (c.lookups) {
      EXPECT_TRUE(g_listCalls[0].listsOnly) << c.name;
      // The lookup is made when either list is on, and the two flags tell it which verdicts may be
      // applied. Both must mirror the settings one to one.
      EXPECT_EQ(g_listCalls[0].applyRefused, GetAntispamSettings()->Flag(kSpamBList)) << c.name;
      EXPECT_EQ(g_listCalls[0].applyAuthorised, GetAntispamSettings()->Flag(kSpamWList)) << c.name;
    }
    EXPECT_EQ(record != nullptr, c.checked) << c.name;
    EXPECT_EQ(g_ruleRuns, c.checked ? 1 : 0) << c.name;
    EXPECT_EQ(Bypass(), c.bypass) << c.name;
    EXPECT_EQ(Reasons(), c.reasons) << c.name;
    EXPECT_EQ(Action(), c.action) << c.name;
    EXPECT_EQ(Score(), c.score) << c.name;
  }
}

// The points rise in a straight line from 3 at the threshold to 10 at certainty: with a threshold
// of 0.5, a probability of 0.75 is halfway and gives 3 + 7 * 0.5 = 6.50. The probability is stored
// even when it earns no points, as below the threshold or with the no-tag setting.
TEST_F(AntispamCheckRun, BayesianPoints) {
  struct Case {
    const char* name;
    std::vector<std::string> settings;
    double p;
    int32_t score;      // the points, as the score holds them
    uint32_t stored;    // the probability x 10000
    uint16_t reasons;
  } cases[] = {
      {"at the threshold", {"SpamPercentage=90"}, 0.9, 300, 9000, kReasonBayes},
      {"at certainty", {"SpamPercentage=90"}, 1.0, 1000, 10000, kReasonBayes},
      {"between", {"SpamPercentage=50"}, 0.75, 650, 7500, kReasonBayes},
      {"at a threshold of one half", {"SpamPercentage=50"}, 0.5, 300, 5000, kReasonBayes},
      {"below the threshold", {"SpamPercentage=90"}, 0.5, 0, 5000, 0},
      {"no tag", {"SpamPercentage=90", "SpamBayesianNoTag=1"}, 1.0, 0, 10000, 0},
      // A threshold of 100 %: certainty is worth 10 points, not 0/0.
      {"threshold 100 at certainty", {"SpamPercentage=100"}, 1.0, 1000, 10000, kReasonBayes},
      {"threshold 100 below", {"SpamPercentage=100"}, 0.99, 0, 9900, 0},
      {"stage off", {"SpamBayesian=0"}, 1.0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    ResetAntispamSettings();
    Quiet();
    // The maximum is raised to 20 points because certainty is worth exactly the default maximum of
    // 10, and a result that came out too high would otherwise be cut down to the expected value.
    Spam({"SpamBayesian=1", "SpamAssassinMaxScore=20"});
    Spam(c.settings);
    ctx_ = {};
    Message("plain.eml");
    g_probability = c.p;
    TRecord record = Check();
    EXPECT_EQ(Score(), c.score) << c.name;
    EXPECT_EQ(uint32_t(L::kBayesResult.Get(ctx_.Rec())), c.stored) << c.name;
    EXPECT_EQ(Reasons(), c.reasons) << c.name;
  }
  // The points decide the action: 3 points are spam, 10 refused.
  ResetAntispamSettings();
  Quiet();
  Spam({"SpamBayesian=1", "SpamPercentage=90"});
  g_probability = 1.0;
  ctx_ = {};
  Message("plain.eml");
  Check();
  EXPECT_EQ(Action(), kSpamActionRefuse);
  EXPECT_EQ(GetSpamReasonText(Reasons(), ctx_.bytes.data()), "Bayes=100.00");
}

// The Bayesian stage itself, against word databases in the spam folder:
// the message's words spammy, then genuine-looking.
TEST_F(AntispamCheckRun, BayesianStageScoresAgainstTheWordDatabase) {
  // Empty doubles bring back the real Bayesian stage for this test.
  SetBayesianFilterDoublesForTest({});
  testsupport::TempDir spam("antispam-words");
  SetSpamDir(spam.Sys(""));
  // Words from the headers and the text of plain.eml, with "Meeting" and "meeting" both listed.
  const char* words[] = {"Meeting", "notes", "alice@example.com", "Dear", "colleague", "here", "meeting", "about",
                         "the", "budget"};
  struct Case {
    const char* name;
    uint32_t genuine, spam;
    bool reached;
  } cases[] = {{"spammy words", 0, 40, true}, {"genuine words", 40, 0, false}};
  int minutes = 0;
  for (const Case& c : cases) {
    std::string db = "10\t100\t100\t2026/12/01\tcheck\r\n";
    for (const char* w : words) db += std::string(w) + "\t46000\t" + std::to_string(c.genuine) + "\t" +
                                      std::to_string(c.spam) + "\r\n";
    spam.Put("spam.db", db);
    // The two databases are written under one name. The times are set one and two minutes back so
    // that they differ and the second can't be taken for the first.
    std::filesystem::last_write_time(spam.Lx("spam.db"),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::minutes(++minutes));
    ResetAntispamSettings();
    Quiet();
    Spam({"SpamBayesian=1", "SpamPercentage=90", "SpamUseCustomDB=0"});
    ctx_ = {};
    Message("plain.eml");
    Check();
    const uint32_t stored = uint32_t(L::kBayesResult.Get(ctx_.Rec()));
    // The stored value is the probability times 10000, so 9000 is the threshold of 90 %. The
    // genuine words must come out below 100, that is under 1 %.
    EXPECT_EQ(stored >= 9000, c.reached) << c.name << " " << stored;
    EXPECT_EQ(bool(Reasons() & kReasonBayes), c.reached) << c.name;
    EXPECT_EQ(Score() > 0, c.reached) << c.name;
    if (!c.reached) {
      EXPECT_LT(stored, 100u) << c.name;
    }
  }
  // The temporary folder goes away at the end of the test, so the process-wide spam folder must
  // not keep pointing to it.
  SetSpamDir("");
}

// The rule run's answer already contains the Bayesian points, so these are taken off before the
// rest is added. With 3.00 Bayesian points an answer of 5.0 leaves 200 for the rules and a total
// of 500, not 800. Fractions of a hundredth are cut: 0.019 becomes 1. A negative rule score is
// stored as it is, while the total stops at 0. With SpamAssassinMarked off, 200 charset points
// still let the rules run, but 300 reach the spam level and skip them.
TEST_F(AntispamCheckRun, RuleScoreLessTheBayesianPoints) {
  struct Case {
    const char* name;
    std::vector<std::string> settings;
    double p;           // below 0: no Bayesian answer
    double rules;       // what the rule run answers
    const char* file;
    int runs;
    int32_t rulesScore, score;
    uint16_t reasons;
  } cases[] = {
      // The rule set gave only the Bayesian result: nothing of its own.
      {"equal", {"SpamBayesian=1", "SpamPercentage=50"}, 0.5, 3.0, "plain.eml", 1, 0, 300, kReasonBayes},
      {"more", {"SpamBayesian=1", "SpamPercentage=50"}, 0.5, 5.0, "plain.eml", 1, 200, 500,
       kReasonBayes | kReasonSpamAssassin},
      {"without the Bayesian stage", {}, -1, 2.5, "plain.eml", 1, 250, 250, kReasonSpamAssassin},
      {"truncated", {}, -1, 0.019, "plain.eml", 1, 1, 1, kReasonSpamAssassin},
      // A negative rule score lowers the score.
      {"negative", {"CharsetSpam=1"}, -1, -1.5, "gb2312.eml", 1, -150, 50, kReasonSpamAssassin | kReasonCharset},
      {"negative below zero", {}, -1, -1.5, "plain.eml", 1, -150, 0, kReasonSpamAssassin},
      // Unmarked: the rules run only while the score is below the spam level.
      {"unmarked below", {"SpamAssassinMarked=0", "CharsetSpam=1"}, -1, 1.0, "gb2312.eml", 1, 100, 300,
       kReasonSpamAssassin | kReasonCharset},
      {"unmarked at the level", {"SpamAssassinMarked=0", "CharsetSpam=1", "CharsetSpamScore=3.00"}, -1, 1.0,
       "gb2312.eml", 0, 0, 300, kReasonCharset},
      {"rules off", {"SpamAssassinEnabled=0"}, -1, 1.0, "plain.eml", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    ResetAntispamSettings();
    Quiet();
    Spam({"SpamAssassinEnabled=1"});
    Spam(c.settings);
    ctx_ = {};
    Message(c.file);
    L::kRulesScore.Set(ctx_.Rec(), 12345);  // an earlier value is reset
    g_probability = c.p;
    g_rulePoints = c.rules;
    g_ruleRuns = 0;
    TRecord record = Check();
    EXPECT_EQ(g_ruleRuns, c.runs) << c.name;
    EXPECT_EQ(L::kRulesScore.Get(ctx_.Rec()), c.rulesScore) << c.name;
    EXPECT_EQ(Score(), c.score) << c.name;
    EXPECT_EQ(Reasons(), c.reasons) << c.name;
  }
}

// A probability of 0.75 over a threshold of 50 % is worth 6.50 points, which must reach the rule
// run as engineScore. The run answers the same 6.5, so nothing is left for the rules and their
// reason is absent at the end.
TEST_F(AntispamCheckRun, TheRuleRunGetsTheMessageFacts) {
  Spam({"SpamAssassinEnabled=1", "SpamBayesian=1", "SpamPercentage=50", "SpamMaxTextBytes=777"});
  Message("html-only.eml");
  g_probability = 0.75;
  g_rulePoints = 6.5;  // the Bayesian result only
  L::kSender.Set(ctx_.Rec(), "<alice@example.com>");
  L::kRelayHost.Set(ctx_.Rec(), "helo.example.com");
  L::kPeerAddress.Set(ctx_.Rec(), "192.0.2.8");
  // Set before the check so that two moments can be told apart: the run is given this reason
  // alone, although the Bayesian stage has already scored, and the final reasons hold both.
  L::kReasonBits.Set(ctx_.Rec(), kReasonStaticFilter);
  Check();
  EXPECT_EQ(g_lastParams.maxTextBytes, 777);
  EXPECT_DOUBLE_EQ(g_lastParams.bayesProbability, 0.75);
  EXPECT_EQ(g_lastParams.htmlParts, 1);
  EXPECT_EQ(g_lastParams.textParts, 0);
  EXPECT_EQ(g_lastParams.senderIP, "192.0.2.8");
  EXPECT_EQ(g_lastParams.charset, "utf8");
  EXPECT_EQ(g_lastParams.envelopeSender, "<alice@example.com>");
  EXPECT_EQ(g_lastParams.envelopeSender2, "<alice@example.com>");
  EXPECT_EQ(g_lastParams.heloName, "helo.example.com");
  EXPECT_DOUBLE_EQ(g_lastParams.engineScore, 6.5);
  EXPECT_EQ(g_lastParams.reasonBits, kReasonStaticFilter) << "the reasons as they stood before the check";
  EXPECT_EQ(Reasons(), kReasonStaticFilter | kReasonBayes);
}

// The rule stage with the real rule run: without a loaded rule the message
// is never prepared for it; with rules it is prepared once and scored.
TEST_F(AntispamCheckRun, TheRuleRunPreparesTheMessageOnlyForLoadedRules) {
  // A null third entry brings back the real rule run, while loading the folder stays a double.
  SetSpamRuleEngineDoublesForTest({[] { return g_autoLearn.load(); }, LoadDouble, nullptr});
  const auto body = [](const char* name, const char* pattern, double score) {
    TSAFilter r;
    r.name = name;
    r.kind = kSARuleBody;
    r.testKind = kSATestRegex;
    r.patternText = pattern;
    r.patternFlags = kSARegexBase;
    r.definition = std::string("/") + pattern + "/";
    // The same score goes into each set of scores, so the result does not depend on which set the
    // run picks.
    for (double& s : r.scores) s = score;
    return r;
  };
  struct Case {
    const char* name;
    bool table;
    std::vector<TSAFilter> rules;
    uint64_t preparations;
    int32_t rulesScore;
    uint16_t reasons, action;
  } cases[] = {
      {"no table", false, {}, 0, 0, 0, kSpamActionNone},
      {"empty table", true, {}, 0, 0, 0, kSpamActionNone},
      {"a rule that hits", true, {body("BUDGET", "budget", 4)}, 1, 400, kReasonSpamAssassin, kSpamActionSpam},
      {"a rule that misses", true, {body("LOTTERY", "lottery", 4)}, 1, 0, 0, kSpamActionNone},
  };
  for (const Case& c : cases) {
    ResetAntispamSettings();
    Quiet();
    Spam({"SpamAssassinEnabled=1"});
    if (c.table) {
      auto table = std::make_shared<TSARuleTable>();
      table->rules = c.rules;
      // The rule table's own limit of 5 hits does not decide the action here. The rule that hits
      // gives 4 points, below that limit, yet the message is spam because the antispam settings
      // draw the line at 3.
      table->settings.requiredHits = 5;
      table->settings.useBayes = false;
      table->settings.useSurbl = false;
      // Called once the rules are in place and before the table is handed over to the checks.
      table->Reindex();
      SetSpamAssassinRuleTable(table);
    } else {
      SetSpamAssassinRuleTable(nullptr);
    }
    ctx_ = {};
    Message("plain.eml");
    // The counter runs on over the whole process, so the difference is what is compared. A rule
    // that misses still costs one preparation; a table without rules costs none.
    const uint64_t before = SpamAssassinPreparationsForTest();
    TRecord record = Check();
    EXPECT_EQ(SpamAssassinPreparationsForTest() - before, c.preparations) << c.name;
    EXPECT_EQ(L::kRulesScore.Get(ctx_.Rec()), c.rulesScore) << c.name;
    EXPECT_EQ(Score(), c.rulesScore) << c.name;
    EXPECT_EQ(Reasons(), c.reasons) << c.name;
    EXPECT_EQ(Action(), c.action) << c.name;
  }
  // The table is process-wide and TearDown does not clear it.
  SetSpamAssassinRuleTable(nullptr);
}

// The detail bits match the letters of the reason text: 0x1 is P, 0x8 is I, and the charset bits
// 0x200 and 0x400 are F and M. An excluded charset counts only if it is on the list: with just
// big5 listed, a gb2312 message earns nothing. In the image row SpamBlankMail is the switch that
// lets the HTML tests run without an HTML part; the message has text, so it adds no points of its
// own.
TEST_F(AntispamCheckRun, CharsetTestsAndTheBodyTests) {
  struct Case {
    const char* file;
    std::vector<std::string> settings;
    uint16_t reasons;
    uint32_t details;
    int32_t score;
  } cases[] = {
      {"gb2312.eml", {"CharsetSpam=1"}, kReasonCharset, 0x200, 200},
      // Only a part names the charset: the scan finds it.
      {"gb2312-part.eml", {"CharsetSpam=1"}, kReasonCharset, 0x200, 200},
      {"gb2312.eml", {"CharsetSpam=1", "SkipIndexingForCharsets=big5"}, 0, 0, 0},
      {"gb2312.eml", {"CharsetSpam=0"}, 0, 0, 0},
      {"eight-bit.eml", {"MissingCharset=1"}, kReasonCharset, 0x400, 200},
      {"eight-bit.eml", {"MissingCharset=0"}, 0, 0, 0},
      {"plain.eml", {"MissingCharset=1", "CharsetSpam=1"}, 0, 0, 0},
      // HTML only differs from its (missing) plain text.
      {"html-only.eml", {"SpamHTMLEqual=1"}, kReasonBody, 0x1, 150},
      {"alternative.eml", {"SpamHTMLEqual=1"}, 0, 0, 0},
      {"image-attachment.eml", {"SpamHTMLEmbeddedImage=1", "SpamBlankMail=1"}, kReasonBody, 0x8, 100},
      // No HTML part and no message-wide test on: the HTML tests do not run.
      {"image-attachment.eml", {"SpamHTMLEmbeddedImage=1"}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    ResetAntispamSettings();
    Quiet();
    Spam(c.settings);
    ctx_ = {};
    Message(c.file);
    TRecord record = Check();
    EXPECT_EQ(Reasons(), c.reasons) << c.file;
    EXPECT_EQ(Details(), c.details) << c.file;
    EXPECT_EQ(Score(), c.score) << c.file;
  }
}

// Calls the word scan directly, without the rest of the check. A message file that does not exist
// is not an error: the counts stay at 0 and a word list is still made, because it was asked for.
TEST_F(AntispamCheckRun, TheScanCountsUnnamedTextParts) {
  struct Case {
    const char* file;
    int32_t html, plain;
    bool words, skipped, missing;
  } cases[] = {
      {"plain.eml", 0, 1, true, false, false},
      {"html-only.eml", 1, 0, true, false, false},
      {"alternative.eml", 1, 1, true, false, false},
      {"image-attachment.eml", 0, 1, true, false, false},
      {"nested.eml", 1, 1, true, false, false},  // the named text file is not counted
      {"digits.eml", 0, 1, false, false, false},
      // A skipped charset lets only a link give words: these have none.
      {"gb2312.eml", 0, 1, false, true, false},
      {"gb2312-part.eml", 1, 1, false, true, false},
      {"eight-bit.eml", 0, 1, true, false, true},
      {"missing.eml", 0, 0, false, false, false},
  };
  Spam({"MissingCharset=1"});  // the scan flags a missing charset only then
  for (const Case& c : cases) {
    TContentFilterRecord record;
    // The scan makes a word list only on request; the broken message at the end leaves this unset
    // and must get none.
    record.wordsWanted = true;
    TContextImage ctx;
    L::kMessageFile.Set(ctx.Rec(), testsupport::MessageFile(fixtures_->Lx(c.file)));
    EvaluateBodyCondition(ctx.bytes.data(), kMarkerKindWordScan, 0, record, "", 0);
    EXPECT_EQ(record.htmlParts, c.html) << c.file;
    EXPECT_EQ(record.plainParts, c.plain) << c.file;
    EXPECT_EQ(record.bodyGaveWords, c.words) << c.file;
    // Stops the test here, as the next two lines read through the pointer.
    ASSERT_NE(record.wordList, nullptr);
    EXPECT_EQ(record.wordList->skippedCharset, c.skipped) << c.file;
    EXPECT_EQ(record.wordList->missingCharset, c.missing) << c.file;
  }
  // Broken MIME: a result, no crash; no word list unless wanted.
  TContentFilterRecord record;
  TContextImage ctx;
  L::kMessageFile.Set(ctx.Rec(), testsupport::MessageFile(fixtures_->Lx("garbage.eml")));
  PrepareContentFilterRecord(ctx.bytes.data(), record);
  EXPECT_EQ(record.wordList, nullptr);
  EXPECT_EQ(record.htmlParts, 0);
}

// The pool is cut to one slot, so a slot lost through the exception would leave nothing for the
// check that follows. The order of the steps shows in the counts: the Bayesian points are in, the
// rule run was started, and the hash after it was not reached.
TEST_F(AntispamCheckRun, AFailingStepEndsTheStepsAndReleasesTheSlot) {
  Spam({"SpamAssassinEnabled=1", "SpamBayesian=1", "SpamPercentage=50", "SpamHashActive=1", "SpamMaxThreads=1"});
  g_probability = 0.75;
  g_ruleThrows = true;
  TRecord record = Check();
  EXPECT_EQ(g_ruleRuns, 1);
  EXPECT_EQ(g_hashRuns, 0) << "the steps after the failure do not run";
  EXPECT_EQ(GetPoolSemaphore(2).InUse(), 0);
  EXPECT_FALSE(GetPoolSemaphore(2).HeldByCurrentThread());
  // The score reached is decided and the reasons are kept.
  EXPECT_EQ(Score(), 650);
  EXPECT_EQ(Action(), kSpamActionSpam);
  EXPECT_EQ(Reasons(), kReasonBayes);
  ASSERT_NE(record.get(), nullptr);
  EXPECT_EQ(record->wordList, nullptr);
  // The next check gets the one slot and runs every step.
  g_ruleThrows = false;
  // Equal to the Bayesian points, so the rules have nothing of their own to add and the reasons
  // are Bayes and Hash. The score of 650 would be spam, yet the hash runs, because the action is
  // decided after the steps.
  g_rulePoints = 6.5;
  ctx_ = {};
  Message("plain.eml");
  record = Check();
  EXPECT_EQ(g_hashRuns, 1);
  EXPECT_TRUE(g_slotHeldInRun) << "the steps run with a slot of pool 2";
  EXPECT_EQ(Reasons(), kReasonBayes | kReasonHash);
  // The hash runs only while no action is decided.
  ctx_ = {};
  Message("plain.eml");
  L::kSpamAction.Set(ctx_.Rec(), kSpamActionSpam);
  record = Check();
  EXPECT_EQ(g_hashRuns, 1);
}

// Follows the loaded flag through four stages: not loaded, loaded, a failed load and its repeat,
// then the rule stage switched off. The number of noted folders tells whether a load was tried.
TEST_F(AntispamCheckRun, RuleFolderLoadsOnceUnderItsFlag) {
  Spam({"SpamAssassinEnabled=1", "SpamAssassinNoCustom=1"});
  SetConfigFromText(11, "mx.local.example");
  SetSpamRulesLoaded(false);
  EXPECT_TRUE(EnsureSpamAssassinRulesLoaded());
  ASSERT_EQ(g_loadedFolders.size(), 1u);
  // The folder setting comes first and the spam directory is used when it is empty; "rules\\" is
  // added in both cases. A path given through SpamAssassinRulesPath, as further down, is used as
  // it stands.
  EXPECT_EQ(g_loadedFolders[0], GetAntispamSettings()->spamFolder.empty()
                                    ? GetSpamDir() + "rules\\"
                                    : GetAntispamSettings()->spamFolder + "rules\\");
  EXPECT_TRUE(g_loadSkipCustom);
  const TSpamRuleEngineValues values = GetSpamRuleEngineValues();
  // A load also hands the engine its values: the host name from configuration id 11 and the
  // maximum score, 10 points by default.
  EXPECT_EQ(values.hostName, ConfigText(11));
  EXPECT_DOUBLE_EQ(values.maxScore, 10.0);
  // Loaded: the next calls do not load again.
  EXPECT_TRUE(EnsureSpamAssassinRulesLoaded());
  EXPECT_EQ(RunSpamAssassinCheck(ctx_.bytes.data(), nullptr, ""), 0);
  EXPECT_EQ(g_loadedFolders.size(), 1u);
  // A failed load leaves the flag false; the next check tries again.
  Spam({"SpamAssassinRulesPath=/srv/rules/"});
  SetSpamRulesLoaded(false);
  g_loadFailures = 1;
  // The exception from the load does not get out; it becomes a false answer.
  EXPECT_FALSE(EnsureSpamAssassinRulesLoaded());
  EXPECT_FALSE(SpamRulesLoaded());
  g_rulePoints = 1.25;
  // The run tries the load again by itself before it scores, and answers in hundredths: 1.25 gives
  // 125. That makes three loads in all: the first, the failed one and this one.
  EXPECT_EQ(RunSpamAssassinCheck(ctx_.bytes.data(), nullptr, ""), 125);
  ASSERT_EQ(g_loadedFolders.size(), 3u);
  EXPECT_EQ(g_loadedFolders[2], "/srv/rules/");
  EXPECT_TRUE(SpamRulesLoaded());
  // With the rule stage off the flag is just set.
  Spam({"SpamAssassinEnabled=0"});
  SetSpamRulesLoaded(false);
  RunSpamAssassinCheck(ctx_.bytes.data(), nullptr, "");
  EXPECT_EQ(g_loadedFolders.size(), 3u);
  EXPECT_TRUE(SpamRulesLoaded());
}

// The caller owns the record and has to give it back through the same table. The release must also
// take null, since that is what a bypassed message leaves in its place.
TEST_F(AntispamCheckRun, ThePipelineReachesTheCheckThroughTheHookTable) {
  Spam({"SpamAssassinEnabled=1"});
  g_rulePoints = 4;
  TContentFilterRecord* record = nullptr;
  NeighbourHooks().CheckMessageForSpam(ctx_.bytes.data(), record);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(Action(), kSpamActionSpam);
  NeighbourHooks().ReleaseContentFilterRecord(record);
  NeighbourHooks().ReleaseContentFilterRecord(nullptr);
}

// Two settings sets a check can tell apart: under A the Bayesian stage
// scores 6.50 points, under B (threshold 90 %) nothing. A check that mixed
// them (A's threshold with B's formula) would score 2.50.
TEST_F(AntispamCheckRun, ASettingsReloadDuringEightCheckingThreads) {
  const std::vector<std::string> a = {"SpamBayesian=1", "SpamPercentage=50", "SpamMaxThreads=2"};
  // Both sets name the same three settings, so applying one fully replaces the other. The thread
  // limit changes along with them, so the pool is resized while slots are in use.
  const std::vector<std::string> b = {"SpamBayesian=1", "SpamPercentage=90", "SpamMaxThreads=8"};
  Spam(a);
  g_probability = 0.75;
  const std::string file = fixtures_->Lx("alternative.eml");
  // Replaces the hook from SetUp, which writes the file name to a plain string and would have
  // eight threads writing to it at once.
  NeighbourHooks().MatchContextAddressListFile = [](const uint8_t*, const std::string&) { return false; };
  std::atomic<bool> reloading{true};
  std::atomic<int> mixed{0}, checks{0}, noRecord{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // At least 50 rounds per thread, which gives the 400 checks asserted at the end, and then on
      // until the reloads are over, so that checks overlap with them throughout.
      for (int i = 0; i < 50 || reloading; ++i) {
        TContextImage ctx;
        L::kMessageFile.Set(ctx.Rec(), testsupport::MessageFile(file));
        TContentFilterRecord* record = nullptr;
        CheckMessageForSpam(ctx.bytes.data(), record);
        // Nothing in this context calls for a bypass, so a null record would mean that a reload
        // had made the check skip its steps.
        if (!record) ++noRecord;
        ReleaseContentFilterRecord(record);
        const int32_t score = L::kSpamScore.Get(ctx.Rec());
        const uint16_t action = L::kSpamAction.Get(ctx.Rec());
        // Score and action are compared as a pair, so a score from one settings set with an action
        // from the other counts as mixed too.
        if (!((score == 650 && action == kSpamActionSpam) || (score == 0 && action == kSpamActionNone))) ++mixed;
        ++checks;
      }
    });
  }
  for (int i = 0; i < 200; ++i) Spam(i % 2 ? a : b);
  // Must be cleared before the joins, since the threads go on checking for as long as it is set.
  reloading = false;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(noRecord, 0);
  EXPECT_GE(checks, 400);
  // No slot may be left over once the threads have ended, even though the limit went back and
  // forth between 2 and 8.
  EXPECT_EQ(GetPoolSemaphore(2).InUse(), 0);
}

}  // namespace antispam_check_test
