// The antispam check of a message: the bypasses, the scoring steps over a
// slot of processing pool 2, the action for the score, the bridge to the
// rule engine, and the reason text of the antispam log. One settings
// snapshot serves a whole check, so a reload meanwhile changes nothing in it.
#include "filtering/antispam/AntispamCheck.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <span>

#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "core/StructureUnit.h"
#include "filtering/antispam/BayesianFilter.h"
#include "filtering/challenge/ChallengeResponse.h"
#include "filtering/classifiers/BulkHash.h"
#include "filtering/classifiers/CommTouchCheck.h"
#include "filtering/record/ContentFilterRecord.h"
#include "filtering/settings/AntispamScope.h"
#include "filtering/settings/AntispamSettings.h"
#include "filtering/settings/AntispamTests.h"
#include "filtering/spamrules/SpamRuleEngine.h"
#include "foundation/CharsetUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"

namespace {

using L = TSMTPConnectionLayout;

// The reason text is a short string.
constexpr size_t kReasonTextLimit = 255;

// A detail of a reason name, read from the context image.
enum class TReasonDetail { None, RulesScore, Probability, BodyLetters, CharsetLetters, QuillonClass, BypassLetters };

// One row per reason bit: the name to write and which detail, if any, follows it after an equals
// sign.
struct TReasonName {
  uint16_t bit;
  const char* name;
  TReasonDetail detail;
};

// In the order the text names them.
constexpr TReasonName kReasonNames[] = {
    {kReasonSpamAssassin, "SpamAssassin", TReasonDetail::RulesScore},
    {kReasonBayes, "Bayes", TReasonDetail::Probability},
    {kReasonBody, "Body", TReasonDetail::BodyLetters},
    {kReasonCharset, "Charset", TReasonDetail::CharsetLetters},
    {kReasonQuillon, "Quillon", TReasonDetail::QuillonClass},
    {kReasonStaticFilter, "StaticFilter", TReasonDetail::None},
    {kReasonContentFilter, "ContentFilter", TReasonDetail::None},
    {kReasonAntiSpam, "AntiSpam", TReasonDetail::None},
    {kReasonRules, "Rules", TReasonDetail::None},
    {kReasonAntiVirus, "AntiVirus", TReasonDetail::None},
    {kReasonHash, "Hash", TReasonDetail::None},
    {kReasonQuarantine, "Quarantine", TReasonDetail::None},
    {kReasonSender, "Sender", TReasonDetail::None},
    {kReasonBypass, "Bypass", TReasonDetail::BypassLetters},
    {kReasonBlacklist, "Blacklist", TReasonDetail::None},
};

struct TDetailLetter {
  uint32_t bit;
  char letter;
};

// Test-detail letters of the body tests, in bit order.
constexpr TDetailLetter kBodyLetters[] = {
    {0x1, 'P'}, {0x2, 'E'}, {0x4, 'N'}, {0x8, 'I'}, {0x10, 'B'}, {0x20, 'R'}, {0x40, 'S'}, {0x80, 'F'}, {0x100, 'K'},
};
// Test-detail letters of the charset tests.
constexpr TDetailLetter kCharsetLetters[] = {{0x200, 'F'}, {0x400, 'M'}};
// Test-detail bits of the Quillon classes.
constexpr uint32_t kQuillonHighest = 0x800;
// DetailText tests kQuillonHighest first, so when both class bits are set the text shows Y and not
// H.
constexpr uint32_t kQuillonHigh = 0x1000;
// Bypass letters, in the order the text writes them.
constexpr TDetailLetter kBypassLetters[] = {
    {0x2, 'W'}, {0x4, 'T'}, {0x40, 'Q'}, {0x8, 'O'}, {0x10, 'S'}, {0x20, 'B'}, {0x80, 'M'}, {0x100, 'G'}, {0x200, 'K'},
};

template <size_t N>
std::string Letters(const TDetailLetter (&table)[N], uint32_t bits) {
  std::string out;
  // The letters come out in table order, not in order of the bits' values: in kBypassLetters 0x40
  // stands before 0x8, so bits 0x48 give QO.
  for (const TDetailLetter& l : table)
    if (bits & l.bit) out += l.letter;
  return out;
}

// value / 100 with two decimals, exactly ("-1.50").
std::string Hundredths(int64_t value) {
  // The sign is split off and the rest is done in integers, so no rounding creeps in. For -150 the
  // magnitude is 150, giving 1 and 50; for 105 the fraction 5 needs the extra zero, giving 1.05.
  const bool negative = value < 0;
  const uint64_t magnitude = negative ? uint64_t(-value) : uint64_t(value);
  const uint64_t fraction = magnitude % 100;
  return (negative ? "-" : "") + std::to_string(magnitude / 100) + (fraction < 10 ? ".0" : ".") +
         std::to_string(fraction);
}

std::string DetailText(TReasonDetail detail, platform::RecordView c) {
  const uint32_t details = L::kTestDetails.Get(c);
  switch (detail) {
    case TReasonDetail::None: return {};
    case TReasonDetail::RulesScore: return Hundredths(L::kRulesScore.Get(c));
    // The stored probability is scaled by 10000, so two decimals here make it a percentage: 9950
    // reads as 99.50.
    case TReasonDetail::Probability: return Hundredths(uint32_t(L::kBayesResult.Get(c)));
    case TReasonDetail::BodyLetters: return Letters(kBodyLetters, details);
    case TReasonDetail::CharsetLetters: return Letters(kCharsetLetters, details);
    case TReasonDetail::QuillonClass:
      return (details & kQuillonHighest) ? "Y" : (details & kQuillonHigh) ? "H" : "N";
    case TReasonDetail::BypassLetters: return Letters(kBypassLetters, L::kBypassBits.Get(c));
  }
  return {};
}

void InstallAntispamCheckHooks(TNeighbourHooks& hooks) {
  hooks.GetSpamReasonText = GetSpamReasonText;
  hooks.CheckMessageForSpam = CheckMessageForSpam;
  hooks.ReleaseContentFilterRecord = ReleaseContentFilterRecord;
}

// Initialising this constant registers the installer while the program's static objects are set
// up; the value itself is not read here.
const bool kAntispamCheckHooksInstalled = AddNeighbourHooksInstaller(InstallAntispamCheckHooks);

}  // namespace

// Builds a comma-separated list in table order, for example SpamAssassin=4.50,Body=PE,Sender.
// Without a context the names stand alone, because the details are read from its image.
std::string GetSpamReasonText(uint16_t reasons, const uint8_t* context) {
  const platform::RecordView c = context ? platform::RecordView(context, kSMTPConnectionSize) : platform::RecordView();
  std::string text;
  for (const TReasonName& r : kReasonNames) {
    if (!(reasons & r.bit)) continue;
    text += r.name;
    if (context && r.detail != TReasonDetail::None) text += "=" + DetailText(r.detail, c);
    text += ",";
    // The text ends in a comma here that is removed later, so 256 characters still make a full
    // text of 255. Beyond 256 the cut is certain.
    if (text.size() > kReasonTextLimit + 1) break;  // the rest would be cut anyway
  }
  if (!text.empty()) text.pop_back();
  if (text.size() > kReasonTextLimit) text.resize(kReasonTextLimit);
  return text;
}

// ---- The check ------------------------------------------------------------------

namespace {

using TSettings = TAntispamSettings;

constexpr int kAntispamPool = 2;
constexpr uint8_t kRulesLock = 3;
constexpr int32_t kPerRecipientScopeId = 188;       // bit 0: antispam decided per recipient
constexpr int32_t kServerFilterListId = 119;
constexpr int32_t kServerHostNameId = 11;
constexpr char kBypassListFile[] = "spambypass.dat";
constexpr char kRulesSubfolder[] = "rules\\";
constexpr size_t kCharsetLimit = 255;

// Bypass bits (letters as the reason text writes them).
constexpr uint16_t kBypassGenuine = 0x2;       // W
constexpr uint16_t kBypassTrusted = 0x4;       // T
constexpr uint16_t kBypassOutgoing = 0x8;      // O
constexpr uint16_t kBypassSize = 0x10;         // S
constexpr uint16_t kBypassListed = 0x20;       // B
constexpr uint16_t kBypassLocalSender = 0x40;  // Q
constexpr uint16_t kBypassScope = 0x80;        // M

// Test details of the charset tests.
constexpr uint32_t kDetailSkippedCharset = 0x200;
constexpr uint32_t kDetailMissingCharset = 0x400;

// An action keeps its low seven bits.
constexpr uint8_t kActionMask = 0x7F;

// Converting a double outside the int32_t range is undefined behaviour, so the value is clamped
// before the cast. Fractions are dropped towards zero, 2.9 to 2 and -2.9 to -2, and a NaN, which
// clamp could not order, becomes 0.
int32_t SaturatedInt32(double value) {
  if (std::isnan(value)) return 0;
  constexpr double kMin = std::numeric_limits<int32_t>::min(), kMax = std::numeric_limits<int32_t>::max();
  return int32_t(std::clamp(std::trunc(value), kMin, kMax));
}

int32_t SaturatedInt32(int64_t value) { return int32_t(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX)); }

void AddHundredths(platform::RecordSpan c, int64_t hundredths) {
  // The score is kept in hundredths of a point. The sum is made in 64 bits and then saturated, so
  // a huge addition stops at the int32_t limit and does not wrap to the other sign.
  L::kSpamScore.Set(c, SaturatedInt32(int64_t(L::kSpamScore.Get(c)) + hundredths));
}

void AddDetail(platform::RecordSpan c, uint32_t bit) { L::kTestDetails.Set(c, L::kTestDetails.Get(c) | bit); }

std::string SpamFolderOf(const TSettings& s) { return s.spamFolder.empty() ? GetSpamDir() : s.spamFolder; }

// The Bayesian points of a stored probability (x 10000) against threshold t:
// 3 points at the threshold rising to 10 at certainty, below the threshold
// 3 x p / t. A threshold of 1 (or above) leaves no room between threshold
// and certainty: the points are then the 10 of certainty, not 0/0.
int32_t BayesianPoints(uint32_t stored, double t) {
  // The result is in hundredths of a point. With t = 0.5 a stored 7500 gives p = 0.75 and 3 + 0.25
  // x 7 / 0.5 = 6.5 points, returned as 650; a stored 2500 gives 300 x 0.25 / 0.5 = 150.
  const double p = stored / 10000.0;
  if (p >= t) {
    if (1 - t <= 0) return 1000;
    return SaturatedInt32(100 * (3 + (p - t) * 7 / (1 - t)));
  }
  return t > 0 ? SaturatedInt32(100 * 3 * p / t) : 0;
}

TSpamHTMLTestSettings HTMLTestSettingsOf(const TSettings& s) {
  TSpamHTMLTestSettings h;
  h.SpamHTMLEqual = s.Flag(kSpamHTMLEqual);
  h.SpamHTMLEqualScore = s.Points(kSpamHTMLEqualScore);
  h.SpamHTMLExternalURL = s.Flag(kSpamHTMLExternalURL);
  h.SpamHTMLExternalURLScore = s.Points(kSpamHTMLExternalURLScore);
  h.SpamHTMLNoText = s.Flag(kSpamHTMLNoText);
  h.SpamHTMLNoTextScore = s.Points(kSpamHTMLNoTextScore);
  h.SpamHTMLEmbeddedImage = s.Flag(kSpamHTMLEmbeddedImage);
  h.SpamHTMLEmbeddedImageScore = s.Points(kSpamHTMLEmbeddedImageScore);
  h.SpamBlankMail = s.Flag(kSpamBlankMail);
  h.SpamBlankMailScore = s.Points(kSpamBlankMailScore);
  h.SpamReceivedHeader = s.Flag(kSpamReceivedHeader);
  h.SpamReceivedHeaderScore = s.Points(kSpamReceivedHeaderScore);
  h.SpamHTMLScript = s.Flag(kSpamHTMLScript);
  h.SpamHTMLScriptScore = s.Points(kSpamHTMLScriptScore);
  h.SpamHTMLOtherFilters = s.Text(kSpamHTMLOtherFilters);
  h.SpamHTMLOtherFiltersScore = s.Points(kSpamHTMLOtherFiltersScore);
  h.SpamBList = s.Flag(kSpamBList);
  h.BlockKeywords = s.Text(kBlockKeywords);
  h.BlockKeywordScore = s.Points(kBlockKeywordScore);
  return h;
}

TSpamSenderTestSettings SenderTestSettingsOf(const TSettings& s) {
  TSpamSenderTestSettings t;
  t.SpamNoSenderDomain = s.Flag(kSpamNoSenderDomain);
  t.SpamNoSenderDomainScore = s.Points(kSpamNoSenderDomainScore);
  t.SpamHELOIP = s.Flag(kSpamHELOIP);
  t.SpamHELOIPScore = s.Points(kSpamHELOIPScore);
  t.SpamRemoteSMTP = s.Flag(kSpamRemoteSMTP);
  t.SpamRemoteSMTPScore = s.Points(kSpamRemoteSMTPScore);
  t.SpamRemoteSMTPConnectTimeout = s.Integer(kSpamRemoteSMTPConnectTimeout);
  return t;
}

// Turns the score into an action and has side effects: it stores the limited score back and sets
// the spam flag for a refusal or for spam. Refusal is tested first, then spam, then quarantine,
// whatever the order of their thresholds. With quarantine at 3 and spam at 5, a score of 4 is
// quarantined and 6 is spam.
uint8_t DecideAction(platform::RecordSpan c, const TSettings& s) {
  int32_t score = L::kSpamScore.Get(c);
  // This setting is in hundredths like the score, so the two compare directly; the rule engine is
  // given it divided by 100.
  const int32_t maximum = s.Integer(kSpamAssassinMaxScore);
  if (score > maximum) score = maximum;
  if (score < 0) score = 0;
  // The limited value is stored so that later readers of the context see the same score the action
  // was decided on.
  L::kSpamScore.Set(c, score);
  const double points = score / 100.0;
  uint8_t action = kSpamActionNone;
  if (s.Flag(kSADelete) && points >= s.Points(kSADeleteScore)) {
    L::kSpam.Set(c, true);
    action = kSpamActionRefuse;
  } else if (s.Flag(kSAScore) && points >= s.Points(kSAScoreValue)) {
    L::kSpam.Set(c, true);
    action = kSpamActionSpam;
  } else if (s.Flag(kSAQuarantine) && points >= s.Points(kSAQuarantineScore)) {
    // This branch leaves the spam flag alone. A message that first reached the spam threshold and
    // is moved to quarantine below keeps the flag: with spam at 5 and quarantine at 8, a score of
    // 9 is both flagged and quarantined.
    action = kSpamActionQuarantine;
  }
  // A quarantine threshold at or above the spam threshold quarantines spam
  // from that score on.
  if (action == kSpamActionSpam && s.Flag(kSAQuarantine) && s.Points(kSAQuarantineScore) >= s.Points(kSAScoreValue) &&
      points >= s.Points(kSAQuarantineScore))
    action = kSpamActionQuarantine;
  return action;
}

// The lock is held through the whole load, so a second check arriving meanwhile waits, then finds
// the flag set and does not load again.
bool EnsureRulesLoaded(const TSettings& s) {
  TGlobalLockGuard lock(kRulesLock);
  if (!SpamRulesLoaded()) {
    try {
      std::string folder = s.Text(kSpamAssassinRulesPath);
      if (folder.empty()) folder = SpamFolderOf(s) + kRulesSubfolder;
      if (LoadSpamAssassinRuleFiles(folder, true, s.Flag(kSpamAssassinNoCustom))) {
        // The engine's values are set before the loaded flag, so a caller that sees the flag
        // raised by this load also finds the host name, the maximum score and the folder in place.
        SetSpamRuleEngineValues({ConfigText(kServerHostNameId), s.Integer(kSpamAssassinMaxScore) / 100.0,
                                 SpamFolderOf(s)});
        SetSpamRulesLoaded(true);
      }
    } catch (...) {
      // The flag stays false: the next check tries again.
    }
  }
  return SpamRulesLoaded();
}

// Gathers what the engine needs from the context and the record and returns its points in
// hundredths. It reads the score and the Bayesian result from the context, so it has to run after
// the steps that store them.
int32_t RunRuleCheck(uint8_t* context, const TContentFilterRecord* record, const std::string& charset,
                     const TSettings& s) {
  // This first test is made without the lock to keep the usual case cheap; EnsureRulesLoaded tests
  // again under it.
  if (!SpamRulesLoaded()) {
    if (s.Flag(kSpamAssassinEnabled)) EnsureRulesLoaded(s);
    else SetSpamRulesLoaded(true);
  }
  const platform::RecordSpan c(context, kSMTPConnectionSize);
  TSAProcessParams p;
  p.maxTextBytes = s.Integer(kSpamMaxTextBytes);
  // The context holds the probability times 10000, while the engine takes a fraction: 9950 becomes
  // 0.995.
  p.bayesProbability = uint32_t(L::kBayesResult.Get(c)) / 10000.0;
  // A null record is allowed; the part counts and attachment names then keep the defaults of the
  // parameter structure.
  if (record) {
    p.htmlParts = record->htmlParts;
    p.textParts = record->plainParts;
    p.attachmentNames = record->attachmentNames;
  }
  p.senderIP = NeighbourHooks().GetContextPeerAddress(context);
  p.charset = NormalizeCharsetName(charset);
  p.envelopeSender = L::kSender.Get(c);
  p.heloName = L::kRelayHost.Get(c);
  p.envelopeSender2 = p.envelopeSender;
  p.engineScore = L::kSpamScore.Get(c) / 100.0;
  p.reasonBits = L::kReasonBits.Get(c);
  return SaturatedInt32(ScoreMessageWithSpamAssassinRules(context, p, s.Flag(kSpamAssassinReporting)) * 100);
}

// What one check keeps besides the context.
struct TCheckState {
  // Starts as the engine's auto-learn setting and is cleared when a skipped charset is scored.
  bool learningAllowed = false;
  bool learnAsGenuine = false;
  // Reasons are collected here during the steps and merged into the context afterwards, so those
  // found before an exception are kept.
  uint16_t reasons = 0;
  // In hundredths, and kept so that the same points can be taken out of the rule engine's result.
  int32_t bayesPoints = 0;
  std::string charset;
  // Owned here until the check ends, so an early return or an exception frees it; a completed
  // check passes it to the caller.
  std::unique_ptr<TContentFilterRecord> record;
};

// The skipped-charset test: no learning, reason 0x8, its points.
void ScoreSkippedCharset(platform::RecordSpan c, uint8_t* context, TCheckState& st, const TSettings& s) {
  st.learningAllowed = false;
  st.reasons |= kReasonCharset;
  AddSpamPoints(context, s.Points(kCharsetSpamScore));
  AddDetail(c, kDetailSkippedCharset);
}

// The scoring steps in order; an exception out of any step ends them.
void RunScoringSteps(uint8_t* context, TCheckState& st, const TSettings& s) {
  const platform::RecordSpan c(context, kSMTPConnectionSize);
  // The record is made before any other step, so a later failure still leaves the caller one with
  // what was gathered so far.
  st.record = std::make_unique<TContentFilterRecord>();
  TContentFilterRecord& rec = *st.record;
  rec.useServerFilterList = ConfigOn(kServerFilterListId);
  rec.wordsWanted = true;

  const std::string& skipList = s.Text(kSkipIndexingForCharsets);
  if (!skipList.empty()) {
    // The word list is made ahead of the scan so that it can carry the skipped-charset flag.
    rec.wordList = std::make_unique<TWordList>();
    st.charset = GetMessageCharset(L::kMessageFile.Get(c)).substr(0, kCharsetLimit);
    // Both sides are lowered and wrapped in semicolons so that whole names match: in koi8-r;big5
    // the charset big5 is found as ;big5; but big is not. An empty charset is ruled out first,
    // since it would search for two semicolons and match an empty list entry.
    if (!st.charset.empty() &&
        (";" + LowerCase(skipList) + ";").find(";" + LowerCase(st.charset) + ";") != std::string::npos)
      rec.wordList->skippedCharset = true;
  }
  const bool charsetSpam = s.Flag(kCharsetSpam);
  // Scored here from the message's own charset. The reason bit this sets keeps the test after the
  // scan from adding the same points twice.
  if (charsetSpam && rec.wordList && rec.wordList->skippedCharset) ScoreSkippedCharset(c, context, st, s);

  // The scan: the word list, the part counts, the body-gave-words flag.
  EvaluateBodyCondition(context, kMarkerKindWordScan, 0, rec, "", 0);

  st.bayesPoints = 0;
  // The Bayesian check stands before the no-tag flag in the condition, so it runs even when its
  // points are not to be added; the rule engine reads the stored result later.
  if (s.Flag(kSpamBayesian) && CheckBayesianScore(context, rec, s.Points(kSpamPercentage)) &&
      !s.Flag(kSpamBayesianNoTag)) {
    st.bayesPoints = BayesianPoints(uint32_t(L::kBayesResult.Get(c)), s.Points(kSpamPercentage));
    // A result of 0 points adds nothing and is not named as a reason.
    if (st.bayesPoints > 0) st.reasons |= kReasonBayes;
    AddHundredths(c, st.bayesPoints);
  }

  // The scan may have met a skipped charset in a part.
  if (charsetSpam && rec.wordList && rec.wordList->skippedCharset && !(st.reasons & kReasonCharset))
    ScoreSkippedCharset(c, context, st, s);
  if (s.Flag(kMissingCharset) && rec.wordList && rec.wordList->missingCharset) {
    st.reasons |= kReasonCharset;
    AddSpamPoints(context, s.Points(kMissingCharsetScore));
    AddDetail(c, kDetailMissingCharset);
  }

  // The part count comes from the scan, so this has to follow it. A message without HTML parts is
  // still checked when one of the three settings named here is on.
  if ((rec.htmlParts > 0 || s.Flag(kSpamBlankMail) || s.Flag(kSpamReceivedHeader) || s.Flag(kSpamBList)) &&
      RunHTMLSpamChecks(context, HTMLTestSettingsOf(s), rec.htmlParts, rec.plainParts, rec.bodyGaveWords))
    st.reasons |= kReasonBody;

  RunSenderChecks(context, SenderTestSettingsOf(s), st.reasons);

  // A score already at the spam threshold spares the rule run unless kSpamAssassinMarked is on.
  // The threshold is in points and the score in hundredths: a threshold of 5 becomes 500, so 499
  // still runs the rules and 500 does not.
  if (s.Flag(kSpamAssassinEnabled) &&
      (s.Flag(kSpamAssassinMarked) || s.Points(kSAScoreValue) * 100 > double(L::kSpamScore.Get(c)))) {
    int64_t rules = RunRuleCheck(context, &rec, st.charset, s);
    // The rules count the Bayesian result too: it is scored once.
    if (s.Flag(kSpamBayesian)) rules -= st.bayesPoints;
    // If the rules give 720 and Bayes had already added 650, 70 is left to add. The difference can
    // be negative and then lowers the score. It is worked out in 64 bits so that the subtraction
    // cannot overflow.
    const int32_t rulesScore = SaturatedInt32(rules);
    // Stored even when it is 0, so the reason text and later readers see the rules' own share
    // without the Bayesian points.
    L::kRulesScore.Set(c, rulesScore);
    if (rulesScore != 0) {
      st.reasons |= kReasonSpamAssassin;
      AddHundredths(c, rulesScore);
    }
  }

  // This comes after the rules because the ceiling is compared with the score that includes them;
  // kCommTouchForce lifts the ceiling.
  if (s.Flag(kCommTouch) && s.Flag(kSpamAssassinEnabled) &&
      (s.Flag(kCommTouchForce) || L::kSpamScore.Get(c) <= s.commTouchScoreCeiling))
    RunCommTouchCheck(context);

  // DecideAction has not run yet at this point, so the action tested is one the context brought
  // along or an earlier step stored.
  if (L::kSpamAction.Get(c) == kSpamActionNone && s.Flag(kSpamHashActive) && CheckSpamHash(context))
    st.reasons |= kReasonHash;
}

}  // namespace

// Returns the action without storing it, but the score in the context is still limited and the
// spam flag may be set.
uint8_t DecideSpamAction(uint8_t* context) {
  if (!context) return kSpamActionNone;
  return DecideAction(platform::RecordSpan(context, kSMTPConnectionSize), *GetAntispamSettings());
}

bool EnsureSpamAssassinRulesLoaded() { return EnsureRulesLoaded(*GetAntispamSettings()); }

int32_t RunSpamAssassinCheck(uint8_t* context, TContentFilterRecord* record, const std::string& charset) {
  if (!context) return 0;
  return RunRuleCheck(context, record, charset, *GetAntispamSettings());
}

// Runs in a fixed order: reset the scores, collect bypasses, consult the sender lists, score under
// a pool slot, decide the action, then learn. The caller owns the record it gets back, which is
// null after a null context, a black-listed sender or a bypass.
void CheckMessageForSpam(uint8_t* context, TContentFilterRecord*& record) {
  record = nullptr;
  if (!context) return;
  // Holding this pointer keeps the settings alive for the whole check, so the plain reference
  // taken from it stays valid.
  const std::shared_ptr<const TSettings> snapshot = GetAntispamSettings();
  const TSettings& s = *snapshot;
  const platform::RecordSpan c(context, kSMTPConnectionSize);
  TNeighbourHooks& hooks = NeighbourHooks();

  TCheckState st;
  st.learningAllowed = GetSpamRuleEngineSettings().bayesAutoLearn;
  L::kRulesScore.Set(c, 0);
  L::kSpamScore.Set(c, 0);
  L::kBypassBits.Set(c, 0);

  // The bypasses, each tested whatever the others gave.
  const bool trustedOrAuthenticated = L::kTrusted.Get(c) || L::kAuthenticated.Get(c);
  // Bits add up, so the reason text can name several causes: trusted and outgoing together give
  // 0x4 + 0x8 = 0xC, written TO.
  uint16_t bypass = 0;
  if (L::kGenuine.Get(c)) bypass |= kBypassGenuine;
  if (s.Flag(kBypassLocalIPs) && trustedOrAuthenticated) bypass |= kBypassTrusted;
  if (s.Flag(kBypassLocalDomains) && L::kSenderAccountLoaded.Get(c)) bypass |= kBypassLocalSender;
  if (s.Integer(kOutgoingRules) == 1 &&
      !TestAddressListLocal(hooks.GetContextRecipients(context), L::kRecipientCount.Get(c), false))
    bypass |= kBypassOutgoing;
  if (hooks.MatchContextAddressListFile(context, SpamFolderOf(s) + kBypassListFile)) bypass |= kBypassListed;

  // The sender's black and white lists.
  if (bypass == 0 && (s.Flag(kSpamBList) || s.Flag(kSpamWList))) {
    // The flag may have been set before the check, so its old value is kept: just a change made by
    // the lists ends the check here.
    const bool wasSpam = L::kSpam.Get(c);
    ProcessChallengeResponse(context, true, s.Flag(kSpamBList), s.Flag(kSpamWList));
    if (!wasSpam && L::kSpam.Get(c)) return;  // black-listed: the lists' verdict stands
    // When the lists mark the sender as genuine, the bits in the context are taken over, and the
    // message goes on as bypassed.
    if (L::kBypassBits.Get(c) & kBypassGenuine) bypass = L::kBypassBits.Get(c);
  }

  const int32_t sizeLimit = s.Integer(kIgnoreMessagesLarger);
  // A limit of 0 or less switches the test off. With a limit of 100, a size of 102399 is still
  // scored and 102400 is bypassed.
  if (sizeLimit > 0 && L::kMessageSize.Get(c) / 1024 >= sizeLimit) bypass |= kBypassSize;
  if ((ConfigNumber(kPerRecipientScopeId) & 1) && !IsAntispamEnabledForRecipients(context, nullptr, true, false))
    bypass |= kBypassScope;
  // Needs both the engine's auto-learning and the setting for authenticated mail, and then applies
  // to trusted as well as authenticated senders.
  st.learnAsGenuine = st.learningAllowed && s.Flag(kIndexGenuineAuth) && trustedOrAuthenticated;

  if (bypass != 0) {
    L::kBypassBits.Set(c, bypass);
    L::kReasonBits.Set(c, L::kReasonBits.Get(c) | kReasonBypass);
    // No scan has been made on this path, so there is no record or word list to pass on.
    if (st.learnAsGenuine && SharedWordDatabaseExists() && !BayesianAutoLearningOff())
      AutoLearnMessage(context, nullptr, true, false);
    // Only a quarantine survives a bypass.
    const uint8_t action = DecideAction(c, s);
    // A refusal or a spam verdict is turned into no action here.
    L::kSpamAction.Set(c, action == kSpamActionQuarantine ? action : kSpamActionNone);
    return;
  }

  {
    // At most SpamMaxThreads checks score at once; the slot is given back
    // however the steps end.
    TPoolGuard slot(kAntispamPool);
    // The slot's scope ends with the steps, so deciding and learning below do not keep another
    // check waiting.
    try {
      RunScoringSteps(context, st, s);
    } catch (...) {
      // A failing step ends the scoring; the score so far is decided below.
    }
  }
  // Decided after the steps even when one of them threw, on the points added up to then.
  L::kSpamAction.Set(c, uint16_t(DecideAction(c, s) & kActionMask));
  // The bits are added to those present, so reasons stored in the context earlier are not lost.
  L::kReasonBits.Set(c, L::kReasonBits.Get(c) | st.reasons);

  TContentFilterRecord* rec = st.record.get();
  // Learning uses the word list, so it has to come before the reset below. It needs an existing
  // word database and either kind of learning permission, and does not happen while auto-learning
  // is off.
  if (rec && rec->wordList && SharedWordDatabaseExists() && (st.learningAllowed || st.learnAsGenuine) &&
      !BayesianAutoLearningOff())
    AutoLearnMessage(context, rec, st.learnAsGenuine, true);
  if (rec) {
    // The words and attachment names have served their purpose once scoring and learning are done;
    // the part counts stay in the record for the caller.
    rec->wordList.reset();
    rec->attachmentNames.clear();
  }
  // Ownership passes to the caller here; the pointer is null if the record could not be created.
  record = st.record.release();
}
