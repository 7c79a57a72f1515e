// The antispam finalization of a message: the verdict (bypass list and
// keywords, challenge-response, address-book bypass, refusal, the Subject
// tag), the policy for spam leaving the local domains, the action words
// and the antispam log line.
//
// The file is divided into: small readers of the context image, the
// verdict steps, the Subject tag, the log, and the public entries with
// their installation in the core's hook table. One settings snapshot is
// taken per entry and handed down, so a reload never changes a verdict
// half-way. Calls into delivery go through the hook table.
#include <iterator>
#include <string>

#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "core/StructureUnit.h"
#include "filtering/antispam/AntispamCheck.h"
#include "filtering/challenge/ChallengeResponse.h"
#include "filtering/settings/AntispamScope.h"
#include "filtering/settings/AntispamSettings.h"
#include "foundation/MimePartUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"

namespace antispam_finish {

using L = TSMTPConnectionLayout;
using TSettings = TAntispamSettings;

// Configuration ids.
constexpr int32_t kChallengePerRecipientId = 181;  // bit 0: challenge-response decided per recipient
constexpr int32_t kGroupwareOffId = 185;           // 1: groupware switched off
constexpr int32_t kAntispamPerRecipientId = 188;   // bit 0: antispam decided per recipient
constexpr int32_t kAntispamLogModeId = 351;

constexpr const char* kBypassListFile = "spambypass.dat";
// The plain text the bypass keywords are looked for in.
constexpr int64_t kKeywordTextLimit = 65536;
// The log line and the action word are short strings.
constexpr size_t kLogTextLimit = 255;

// The bypass bits the finalization sets.
constexpr uint16_t kBypassGenuine = 0x2;
constexpr uint16_t kBypassAddressBook = 0x100;
constexpr uint16_t kBypassKeyword = 0x200;

platform::RecordSpan Rec(uint8_t* context) { return platform::RecordSpan(context, kSMTPConnectionSize); }
platform::RecordView View(const uint8_t* context) { return platform::RecordView(context, kSMTPConnectionSize); }

// value / 100 with two decimals, exactly ("-1.50").
std::string TwoDecimals(int64_t value) {
  const bool negative = value < 0;
  const uint64_t magnitude = negative ? uint64_t(-value) : uint64_t(value);
  const uint64_t fraction = magnitude % 100;
  return (negative ? "-" : "") + std::to_string(magnitude / 100) + (fraction < 10 ? ".0" : ".") +
         std::to_string(fraction);
}

// The message is no spam after all: a bypass with its letter.
void ClearSpam(uint8_t* context, uint16_t bypassBit) {
  const platform::RecordSpan c = Rec(context);
  L::kSpam.Set(c, false);
  L::kSpamAction.Set(c, kSpamActionNone);
  L::kReasonBits.Set(c, uint16_t(L::kReasonBits.Get(c) | kReasonBypass));
  L::kBypassBits.Set(c, uint16_t(L::kBypassBits.Get(c) | bypassBit));
}

// The recipient at the 0-based index of the context's list, bare.
std::string RecipientAt(const uint8_t* context, int index) {
  return ExtractEmailAddress(GetFieldByIndex(NeighbourHooks().GetContextRecipients(context), index, ';'), true);
}

// Whether the per-recipient antispam option is on and no recipient wants
// antispam.
bool NoRecipientWantsAntispam(const uint8_t* context) {
  return (ConfigNumber(kAntispamPerRecipientId) & 1) &&
         !IsAntispamEnabledForRecipients(context, nullptr, true, false);
}

// ---- The verdict steps ----

bool AddressBookBypassAllowed(const uint8_t* context, const std::string& address, const TSettings& s) {
  if (!s.Flag(kSpamSkipBypassLocalUntrusted)) return true;
  const platform::RecordView c = View(context);
  if (!L::kSenderDomainLocal.Get(c) && (address.empty() || !TestAddressListLocal(address, 1, false))) return true;
  return L::kAuthenticated.Get(c) || L::kTrusted.Get(c);
}

// The plain text of the message (text/plain parts without a file name, at
// most 65536 characters) and its decoded Subject, lower-cased, holds an item
// of the keyword list.
bool HasBypassKeyword(const uint8_t* context, const std::string& keywords) {
  const TMessageFilePath file = L::kMessageFile.Get(View(context));
  std::string text;
  int64_t cursor = 0;
  ExtractMessageText(file, text, kKeywordTextLimit, cursor, "text/plain", nullptr, 0, true);
  text += DecodeHeaderWords(GetHeaderFromFile(file, "Subject: "), hdmUtf8, false);
  text = LowerCase(text);
  TStringArray items;
  SplitToArray(keywords, ';', items, true);
  for (const std::string& item : items)
    if (text.find(item) != std::string::npos) return true;
  return false;
}

bool ApplyBypassKeywords(uint8_t* context, const TSettings& s) {
  if (!HasBypassKeyword(context, s.Text(kBypassKeywords))) return false;
  ClearSpam(context, kBypassKeyword);
  return true;
}

// The old-compatibility conditions of a challenge: the spam flag, the
// Bayesian percentage within its bounds (inclusive) or the score within its
// bounds (exclusive).
bool OldCompatibilityChallenge(const uint8_t* context, const TSettings& s) {
  const platform::RecordView c = View(context);
  const bool spam = L::kSpam.Get(c);
  if (s.Flag(kSpamChallengeMarked) && spam) return true;
  if (s.Flag(kSpamChallengeUnMarked) && !spam) return true;
  if (s.Flag(kSpamChallengePerc)) {
    const double q = double(uint32_t(L::kBayesResult.Get(c))) / 100.0;
    if (s.Integer(kSpamChallengeGenuine) <= q && q <= s.Integer(kSpamChallengeSpam)) return true;
  }
  if (s.Flag(kSpamChallengeSAPerc)) {
    const double score = double(L::kSpamScore.Get(c)) / 100.0;
    if (s.Points(kSpamChallengeSAGenuine) < score && score < s.Points(kSpamChallengeSASpam)) return true;
  }
  return false;
}

// The challenge-response steps; false ends the verdict with nothing more
// changed.
bool RunChallengeSteps(uint8_t* context, const TSettings& s, bool& keep, bool& held) {
  const platform::RecordView c = View(context);
  if (L::kGenuine.Get(c) || (s.Flag(kBypassLocalIPs) && (L::kTrusted.Get(c) || L::kAuthenticated.Get(c))))
    return false;
  if (s.Flag(kSpamChallenge)) {
    if (s.Flag(kSpamChallengeOldCompatibility) && OldCompatibilityChallenge(context, s)) keep = false;
    if (L::kSpamAction.Get(c) == kSpamActionQuarantine) keep = false;
  }
  if (!keep && (ConfigNumber(kChallengePerRecipientId) & 1))
    keep = !IsChallengeEnabledForRecipient(context, nullptr, s.Integer(kSpamChallengeSeparateUsers) > 0, "");
  if (!keep) {
    bool challenged = false;
    keep = ProcessChallengeResponse(context, false, true, true, &challenged);
    held = challenged || !keep;
  }
  return true;
}

// A refused message is dropped: with one recipient the whole message (keep
// turns false), with several each recipient no stage decided on yet.
void MarkRecipientsDropped(uint8_t* context, bool& keep) {
  const platform::RecordSpan c = Rec(context);
  const size_t count = L::kRecipientCount.Get(c);
  if (count == 1) {
    L::kDiscard.Set(c, true);
    keep = false;
    return;
  }
  const TNeighbourHooks& hooks = NeighbourHooks();
  for (size_t i = 0; i < count; ++i)
    if (hooks.GetContextRecipientVerdict(context, i) == rvNone) hooks.SetContextRecipientVerdict(context, i, rvDrop);
}

// The SpamRefusePath list filled from the message by delivery's one
// recipient routine: each stored item expanded on its own, a value filling
// one item (an address item gets the one address parsed from it; a folder
// item is never made absolute by a value; ".." steps are refused by the
// copy itself).
std::string ExpandRefusePath(uint8_t* context, const std::string& stored) {
  return NeighbourHooks().ExpandContextRecipients(context, stored, true);
}

// A copy of the refused message to each folder and address of
// SpamRefusePath; addresses get it as a new message from "<>".
void CopyRefusedMessage(uint8_t* context, const TSettings& s) {
  const std::string list = ExpandRefusePath(context, s.Text(kSpamRefusePath));
  if (list.empty()) return;
  NeighbourHooks().CopyOrForwardMessage(nullptr, L::kMessageFile.Get(View(context)), list, 0, true);
}

void TagSubject(uint8_t* context, const TSettings& s);

bool ApplyVerdict(uint8_t* context, const TSettings& s, bool& held) {
  held = false;
  bool keep = true;
  bool result = true;
  const platform::RecordSpan c = Rec(context);
  const TNeighbourHooks& hooks = NeighbourHooks();
  if (hooks.MatchContextAddressListFile(context, GetSpamDir() + kBypassListFile)) return result;
  if (L::kGenuine.Get(c)) ClearSpam(context, kBypassGenuine);
  if (L::kSpam.Get(c) && !s.Text(kBypassKeywords).empty()) ApplyBypassKeywords(context, s);
  if ((s.Flag(kSpamChallenge) || s.Flag(kSpamWList)) &&
      (!L::kSenderDomainLocal.Get(c) || s.Integer(kSpamChallengeLocalDomains) > 0) &&
      !RunChallengeSteps(context, s, keep, held))
    return result;
  if (L::kGenuine.Get(c)) return result;
  hooks.MergeContextRecipientVerdicts(context);
  if (!keep || !L::kSpam.Get(c)) return result;

  if (s.Flag(kSpamBypassGroupware) && ConfigNumber(kGroupwareOffId) != 1 &&
      s.Integer(kSpamChallengeSeparateUsers) == 0 && AddressBookBypassAllowed(context, "", s) &&
      IsAddressBookSender(RecipientAt(context, 0), ExtractEmailAddress(L::kSender.Get(c), true), false)) {
    ClearSpam(context, kBypassAddressBook);
    return result;
  }
  keep = true;
  if (L::kSpamAction.Get(c) == kSpamActionRefuse) {
    MarkRecipientsDropped(context, keep);
    if (s.Integer(kSpamRefuse) == 1) {
      result = false;
      keep = false;
    }
    if (!s.Text(kSpamRefusePath).empty()) CopyRefusedMessage(context, s);
  }
  if (keep) TagSubject(context, s);
  return result;
}

// ---- The Subject tag ----

// AddSubjectString expanded. A line break in it would end the Subject and
// start a header field of the message's choosing, so CR and LF become
// blanks; 8-bit text becomes a Q-encoded UTF-8 word.
std::string SpamTag(uint8_t* context, const TSettings& s) {
  std::string tag = NeighbourHooks().ExpandContextVariables(context, s.Text(kAddSubjectString));
  bool eightBit = false;
  for (char& ch : tag) {
    if (ch == '\r' || ch == '\n') ch = ' ';
    eightBit = eightBit || static_cast<unsigned char>(ch) >= 128;
  }
  if (eightBit) tag = EncodeHeaderWord(tag, "utf-8", mteQuotedPrintable);
  return tag;
}

void TagSubject(uint8_t* context, const TSettings& s) {
  if (!s.Flag(kAddSubject) || NoRecipientWantsAntispam(context)) return;
  const std::string subject = Trim(GetHeaderFromFile(L::kMessageFile.Get(View(context)), "Subject: "));
  NeighbourHooks().SetContextMessageHeader(context, "Subject: ", Trim(SpamTag(context, s)) + " " + subject);
}

// ---- Outgoing policy, action words and the log ----

bool OutgoingPolicy(uint8_t* context, const TSettings& s) {
  const platform::RecordSpan c = Rec(context);
  if (TestAddressListLocal(NeighbourHooks().GetContextRecipients(context), L::kRecipientCount.Get(c), false))
    return true;
  switch (s.Integer(kOutgoingRules)) {
    case 1: L::kSpam.Set(c, false); return true;
    case 2: return false;
    default: return true;
  }
}

constexpr const char* kActionWords[] = {"NONE", "SPAM", "QUARANTINE", "REFUSE", "QUARANTINE"};

std::string ActionName(uint16_t action, const uint8_t* context) {
  if (action >= std::size(kActionWords)) return {};
  if (action == kSpamActionQuarantine && context) return L::kSpam.Get(View(context)) ? "SPAM" : "NONE";
  return kActionWords[action];
}

std::string LogLine(const uint8_t* context) {
  const platform::RecordView c = View(context);
  const std::string recipients = NeighbourHooks().GetContextRecipients(context);
  return L::kMessageId.Get(c) + " '" + FormatSenderForLog(L::kSender.Get(c)) + "' '" +
         FormatSenderForLog(GetFieldByIndex(recipients, 0, ';')) + "' " +
         std::to_string(L::kRecipientCount.Get(c)) + " score " + TwoDecimals(L::kSpamScore.Get(c)) + " reason [" +
         GetSpamReasonText(L::kReasonBits.Get(c), context) + "] action " +
         ActionName(L::kSpamAction.Get(c), context);
}

void WriteLog(const uint8_t* context, const std::string& text) {
  const int64_t mode = ConfigNumber(kAntispamLogModeId);
  if (mode == 0) return;
  if (!(mode & 1) && (!context || !L::kSpam.Get(View(context)))) return;
  std::string line = context ? LogLine(context) : text;
  if (line.size() > kLogTextLimit) line.resize(kLogTextLimit);
  // A context without a peer (a queued message) logs as the system does.
  std::string source = context ? NeighbourHooks().GetContextPeerAddress(context) : std::string();
  if (source.empty()) source = "SYSTEM";
  WriteServiceLog(CurrentThreadId(), lkAntispam, source, line, uint8_t(mode));
}

bool Finish(uint8_t* context, bool& held) {
  const auto s = GetAntispamSettings();
  const platform::RecordView c = View(context);
  bool result = true;
  if ((L::kSpam.Get(c) || s->Flag(kSpamChallenge)) && !L::kDiscard.Get(c)) result = ApplyVerdict(context, *s, held);
  else NeighbourHooks().MergeContextRecipientVerdicts(context);
  WriteLog(context, "");
  return result;
}

void InstallAntispamFinishHooks(TNeighbourHooks& hooks) {
  hooks.FinishSpamCheck = FinishSpamCheck;
  hooks.ApplyOutgoingSpamPolicy = ApplyOutgoingSpamPolicy;
}

const bool kAntispamFinishHooksInstalled = AddNeighbourHooksInstaller(InstallAntispamFinishHooks);

}  // namespace antispam_finish

bool FinishSpamCheck(uint8_t* context, bool& held) {
  if (!context) return true;
  return antispam_finish::Finish(context, held);
}

bool ApplySpamVerdict(uint8_t* context, bool& held) {
  held = false;
  if (!context) return true;
  return antispam_finish::ApplyVerdict(context, *GetAntispamSettings(), held);
}

bool IsAddressBookBypassAllowed(const uint8_t* context, const std::string& address) {
  const auto s = GetAntispamSettings();
  if (!context) return !s->Flag(kSpamSkipBypassLocalUntrusted);
  return antispam_finish::AddressBookBypassAllowed(context, address, *s);
}

bool ApplyOutgoingSpamPolicy(uint8_t* context) {
  if (!context) return true;
  return antispam_finish::OutgoingPolicy(context, *GetAntispamSettings());
}

std::string GetSpamActionName(uint16_t action, const uint8_t* context) {
  return antispam_finish::ActionName(action, context);
}

void LogSpamResult(const uint8_t* context, const std::string& text) { antispam_finish::WriteLog(context, text); }

void TagSpamSubject(uint8_t* context) {
  if (!context) return;
  antispam_finish::TagSubject(context, *GetAntispamSettings());
}
