// Challenge-response: whether it applies, the sender lookup and its
// decisions, held messages and their quarantine folders, the database
// calls, and the entries of the core's hook table. The challenge mail is in
// SpamChallengeMail.cpp.
#include "filtering/challenge/SpamChallengeResponse.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <vector>

#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/DatabaseBackEnd.h"
#include "core/DirectoryStorage.h"
#include "core/DomainUnit.h"
#include "core/FolderSizeUnit.h"
#include "core/MessageFileWriter.h"
#include "core/NeighbourHooks.h"
#include "core/PipeUnit.h"
#include "core/SMTPConnectionLayout.h"
#include "core/StructureUnit.h"
#include "core/TextHelpers.h"
#include "core/UserGroups.h"
#include "filtering/settings/AntispamSettings.h"
#include "foundation/AddressSyntax.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"
#include "platform/Random.h"
#include "platform/Record.h"

namespace challenge_response {

using L = TSMTPConnectionLayout;
using TSettings = TAntispamSettings;

// Configuration ids.
constexpr int32_t kChallengeModeId = 181;     // bit 0: only recipients it is enabled for
constexpr int32_t kGroupwareOffId = 185;      // 1: groupware switched off
constexpr int32_t kQuarantineOnceId = 194;    // one quarantine copy per recipient key and call
constexpr int32_t kAntispamOnId = 253;
constexpr int32_t kChallengeListId = 414;

// The modes are compared after bit 0 of the setting is cleared, so a setting of 5 means mode 4
// with the per-recipient check on.
constexpr int32_t kModeAccountAndDomain = 0;
constexpr int32_t kModeAddressList = 2;
constexpr int32_t kModeDomain = 4;
constexpr int32_t kModeAccount = 8;

// Account setting 17 of a user whose mail goes to the domain's
// unknown-user forward; domain unknown-user action 1: forward.
constexpr uint8_t kUserStateForwarded = 2;
constexpr uint8_t kUnknownActionForward = 1;

constexpr uint16_t kBypassWhiteList = 0x2;
constexpr uint16_t kBypassAddressBook = 0x100;

// An id of exactly this length selects the common folder in GetQuarantineFolderPath; any other
// length leads to the recipient's own quarantine.
constexpr size_t kServerFolderIdLength = 32;
constexpr size_t kConnectionLimit = 255;
constexpr int32_t kStateCapacity = 256;
constexpr int32_t kFolderCapacity = 256;
constexpr int kNewFolderAttempts = 20;

constexpr char kCodeLetters[] = "ABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr char kCodeDigits[] = "23456789";

// The context must point to at least kSMTPConnectionSize bytes; the views take that size as given.
platform::RecordSpan Rec(uint8_t* context) { return platform::RecordSpan(context, kSMTPConnectionSize); }
platform::RecordView View(const uint8_t* context) { return platform::RecordView(context, kSMTPConnectionSize); }

std::string Connection() { return CutTo(GetSpamChallengeConnection(), kConnectionLimit); }

// ---- The random source ----

platform::Mutex gRandomMutex;
std::function<uint32_t(uint32_t)> gRandomSource;

uint32_t RandomBelow(uint32_t bound) {
  // The lock also covers the call of the source, so a source with state of its own needs no lock.
  std::lock_guard<platform::Mutex> lock(gRandomMutex);
  // A bound of 0 answers 0 without calling the source, which spares both this division and the one
  // in the seeded source. The remainder keeps any source below the bound.
  if (gRandomSource) return bound ? gRandomSource(bound) % bound : 0;
  return platform::RandomBelow(bound);
}

// ---- Doubles ----

std::atomic<bool (*)(uint8_t*, bool, bool, bool, bool*)> gProcessDouble{nullptr};
// As with the pointer above, null is the start value and lets the real code run.
std::atomic<bool (*)(const uint8_t*, const uint8_t*, bool, const std::string&)> gEnabledDouble{nullptr};
std::atomic<bool (*)(const std::string&, const std::string&, bool)> gAddressBookDouble{nullptr};

// ---- Database calls ----

bool BackEndThere() {
  // An exception counts as no database. Process then holds nothing, and LookupSenderChallenge
  // answers -1.
  try {
    return EnsureDatabaseLayer(false);
  } catch (...) {
    return false;
  }
}

// ---- Paths ----

// The components of a path ("\" and "/" both separate), "." dropped and
// ".." taking one back; false when ".." would climb above the start.
bool PathComponents(const std::string& path, std::vector<std::string>& parts) {
  parts.clear();
  std::string piece;
  auto flush = [&]() {
    // Doubled separators and "." leave no component: "a\\.\b" gives a and b.
    if (piece.empty() || piece == ".") {
    } else if (piece == "..") {
      // Nothing is left to take back, so the path would leave its start. "a\..\..\b" fails here,
      // while "a\..\b" gives b.
      if (parts.empty()) return false;
      parts.pop_back();
    } else {
      // Lower-cased so that IsInsideFolder compares without regard to case.
      parts.push_back(LowerCase(piece));
    }
    piece.clear();
    return true;
  };
  for (char ch : path) {
    if (ch == '\\' || ch == '/') {
      if (!flush()) return false;
    } else {
      piece += ch;
    }
  }
  // The last component has no separator after it and is still waiting in piece.
  return flush();
}

// path lies strictly inside base once "." and ".." are resolved.
bool IsInsideFolder(const std::string& base, const std::string& path) {
  std::vector<std::string> b, p;
  if (base.empty() || !PathComponents(base, b) || !PathComponents(path, p)) return false;
  // An equal path is not inside: at least one more component is needed.
  if (p.size() <= b.size()) return false;
  // Comparing whole components keeps "mail\ab" out of "mail\a", which a plain prefix test of the
  // texts would let in.
  for (size_t i = 0; i < b.size(); ++i)
    if (b[i] != p[i]) return false;
  return true;
}

std::string WithSeparator(std::string folder) {
  // An empty folder stays empty; a lone "\" would name the root of the drive.
  if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
  return folder;
}

// The folder id as the quarantine uses it: ".." becomes "." (one pass),
// "\" goes. Empty when what is left could still leave the folder.
std::string CleanFolderId(const std::string& id) {
  std::string out;
  for (size_t i = 0; i < id.size(); ++i) {
    // Takes two dots as one and goes on behind them: "a..b" becomes "a.b", and "..." becomes "..",
    // since the third dot is copied by itself.
    if (id[i] == '.' && i + 1 < id.size() && id[i + 1] == '.') {
      out += '.';
      ++i;
    } else if (id[i] != '\\') {
      out += id[i];
    }
  }
  // The result is tested, not the input, because the pass can itself leave "..": from "..." as
  // above, or from ".\." once the backslash is dropped.
  if (out.empty() || out.find('/') != std::string::npos || out.find('\0') != std::string::npos ||
      out.find("..") != std::string::npos || out == ".")
    return "";
  return out;
}

// ---- Recipients ----

struct TResolvedRecipient {
  std::string address;  // bare
  std::string domain;   // of the address
  std::string key;      // first alias + "@" + domain
  std::array<uint8_t, kUserSettingsSize> account{};
  // Stays false for the domain types that take the key straight from the address; AccountFlag then
  // decides without a record.
  bool hasAccount = false;
};

std::string FirstItem(const std::string& list) { return Trim(GetFieldByIndex(list, 0, ';')); }

// The account of an address without the domain rules; domainOut its domain.
bool FindPlainAccount(const std::string& address, TResolvedRecipient& r, std::string& domainOut) {
  if (address.empty()) return false;
  std::string domain;
  if (!FindAccountByAddress(address, TAccountRecordSpan(r.account), false, &domain)) return false;
  // The domain comes from the lookup, else from the address, else it is the first domain of the
  // server. Lower case keeps the database keys uniform.
  domainOut = LowerCase(domain.empty() ? GetEmailDomain(address) : domain);
  if (domainOut.empty()) domainOut = LowerCase(GetDomainNameByIndex(0));
  r.hasAccount = true;
  return true;
}

// Step a: the account the recipient's mail belongs to. False: skipped.
bool ResolveRecipient(const std::string& item, TResolvedRecipient& r) {
  using S = TUserSettings;
  using D = TDomainSettings;
  // address and domain keep naming the recipient as written, even where the account and the key
  // below come from a forward target.
  r.address = ExtractEmailAddress(item, true);
  if (r.address.empty()) return false;
  std::string alias;
  SplitAddressAliasDomain(r.address, alias, r.domain, false);
  r.domain = LowerCase(r.domain);
  std::array<uint8_t, kDomainSettingsSize> domainRecord{};
  const bool domainRead = LoadDomainByName(r.domain, TDomainRecordSpan(domainRecord));
  const platform::RecordView d(domainRecord);
  std::string keyDomain;
  if (FindPlainAccount(r.address, r, keyDomain)) {
    const platform::RecordView a(r.account);
    // The user's own record does not count here: the mail goes to the domain's forward address, so
    // that account is looked up instead.
    if (S::kType.Get(a) == kAccountUser && S::User::kState.Get(a) == kUserStateForwarded && domainRead &&
        D::kUnknownAction.Get(d) == kUnknownActionForward) {
      // Cleared because the record found so far is not the one wanted; FindPlainAccount sets it
      // again for the target.
      r.hasAccount = false;
      const std::string target = FirstItem(D::kForwardAddress.Get(d));
      if (!FindPlainAccount(target, r, keyDomain)) return false;
    }
  } else {
    // With neither an account nor a domain record there is nothing to build a key from.
    if (!domainRead) return false;
    const uint8_t type = D::kDomainType.Get(d);
    // These domain types need no account, so the key is made from the address itself.
    if (type == 3 || type == 4) {
      r.key = LowerCase(alias) + "@" + r.domain;
      return true;
    }
    const std::string forward = FirstItem(D::kForwardAddress.Get(d));
    // The forward address counts only when the domain's action is to forward and the address is
    // set; in the other cases the redirect address is used.
    const std::string target = D::kUnknownAction.Get(d) == kUnknownActionForward && !forward.empty()
                                   ? forward
                                   : FirstItem(D::kRedirectAddress.Get(d));
    if (!FindPlainAccount(target, r, keyDomain)) return false;
  }
  // All aliases of an account share the key of the first one. With the aliases "info;sales", mail
  // to sales is looked up under info, so one confirmation covers both.
  const std::string firstAlias = FirstItem(S::kAliases.Get(platform::RecordView(r.account)));
  if (firstAlias.empty()) return false;
  r.key = LowerCase(firstAlias) + "@" + keyDomain;
  return true;
}

// ---- Decisions ----

bool AccountFlag(const uint8_t* account, const TSettings& s) {
  using S = TUserSettings;
  // Without an account record the answer hangs on the switch for non-users alone: on unless they
  // are bypassed.
  if (!account) return !s.Flag(kSpamBypassNonUsers);
  const platform::RecordView a(account, kUserSettingsSize);
  // Both switches are stored inverted: a set bit means off.
  if (S::kType.Get(a) == kAccountUser) return !S::User::kChallengeOff.Get(a);
  return !S::kFlagChallengeOff.Get(a);
}

bool EnabledForUser(const std::string& address, const uint8_t* given) {
  const auto settings = GetAntispamSettings();
  std::string domain = GetEmailDomain(address);
  // An address without a domain is judged by the first domain of the server.
  if (domain.empty()) domain = GetDomainNameByIndex(0);
  std::array<uint8_t, kUserSettingsSize> scratch{};
  const uint8_t* account = given;
  // The lookup runs only when the caller gave no record. If it finds nothing, account stays null
  // and AccountFlag uses its rule for non-users.
  if (!account && FindAccountByAddress(address, TAccountRecordSpan(scratch), true)) account = scratch.data();
  std::array<uint8_t, kDomainSettingsSize> domainRecord{};
  // A domain without a readable record counts as on only while the outgoing rules setting is 0.
  const bool domainOn = LoadDomainByName(domain, TDomainRecordSpan(domainRecord))
                            ? TDomainSettings::kChallenge.Get(platform::RecordView(domainRecord))
                            : settings->Integer(kOutgoingRules) == 0;
  const bool accountOn = AccountFlag(account, *settings);
  // Bit 0 is cleared because it does not belong to the mode; Process tests it to decide whether to
  // ask here at all.
  switch (int32_t(ConfigNumber(kChallengeModeId)) & ~1) {
    // The account's stored off bit turns the domain's answer round: with the domain on, a clear
    // bit gives true and a set bit false.
    case kModeAccountAndDomain: return domainOn != !accountOn;
    case kModeAddressList: return IsAddressInList(address, ConfigText(kChallengeListId));
    case kModeDomain: return domainOn;
    case kModeAccount: return accountOn;
    default: return false;
  }
}

// A text from the message made fit for one log line: control characters
// become "?", cut to kLogTextMax.
constexpr size_t kLogTextMax = 200;
std::string LogFieldText(const std::string& text) {
  // Cutting first bounds the work below. The unsigned cast there keeps bytes of 128 or more, which
  // as a signed char would compare below 0x20 and become "?".
  std::string out = text.substr(0, kLogTextMax);
  for (char& ch : out)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
  return out;
}

// The sender identity of the text (raw, not decoded), or "" (logged) when
// it names no mailbox or several.
std::string SingleSenderAddress(const std::string& text, const char* what) {
  // The text is passed raw: decoding encoded words first could turn part of a display name into an
  // address.
  std::string address = ParseSenderIdentity(text);
  if (address.empty())
    WriteServiceLog(CurrentThreadId(), lkAntispam, "SYSTEM",
                    std::string("Challenge response: the ") + what + " holds no single address, no challenge: " +
                        LogFieldText(text),
                    1);
  return address;
}

// The From address of the message, else the envelope sender, else "blank:"
// and the peer. The address is the sender the lists judge and the one a
// challenge may go to: the mailbox of the raw From as readers read it
// (a display name's encoded words are never decoded into an address); a
// From (or, without one, an envelope sender) that is not one single address
// leaves the message with the "blank:" placeholder, which is held without
// a challenge mail.
std::string MessageSender(uint8_t* context) {
  const platform::RecordView c = View(context);
  const TMessageFilePath file = L::kMessageFile.Get(c);
  // Process compares the first six bytes of the sender with "blank:" to leave out the challenge
  // mail, so both texts must change together. The peer address keeps such senders apart in the
  // database.
  const std::string blank = "blank:" + NeighbourHooks().GetContextPeerAddress(context);
  std::string from;
  // With no message file, from stays empty and the envelope sender decides.
  if (!file.Empty()) from = Trim(GetHeaderFromFile(file, "From: "));
  if (!from.empty()) {
    const std::string address = SingleSenderAddress(from, "From");
    return address.empty() ? blank : address;
  }
  const std::string envelope = ExtractEmailAddress(L::kSender.Get(c), true);
  if (envelope.empty()) return blank;
  const std::string address = SingleSenderAddress(envelope, "envelope sender");
  return address.empty() ? blank : address;
}

std::string MessageSubject(uint8_t* context) {
  const TMessageFilePath file = L::kMessageFile.Get(View(context));
  if (file.Empty()) return "";
  // Decoded to UTF-8, unlike the From value: the subject is only text stored with the challenge
  // and decides nothing.
  return DecodeHeaderWords(GetHeaderFromFile(file, "Subject: "), hdmUtf8, false);
}

bool SenderMayBeTrusted(const uint8_t* context, const TSettings& s) {
  const platform::RecordView c = View(context);
  // With the switch on, a sender from a local domain counts only when the connection is
  // authenticated or trusted. Senders from other domains pass in either case.
  return !s.Flag(kSpamSkipBypassLocalUntrusted) || !L::kSenderDomainLocal.Get(c) || L::kAuthenticated.Get(c) ||
         L::kTrusted.Get(c);
}

// The text is a decimal integer (an optional sign, digits) of value 1.
bool ReadsAsOne(const std::string& text) {
  // Accepts "1", "+1" and "001"; refuses "", "+", "-1", "0", "10" and "1x". Leading zeros are
  // skipped after the sign.
  size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (i >= text.size() || text[0] == '-') return false;
  const size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i != text.size()) return false;
  const size_t firstNonZero = text.find_first_not_of('0', digits);
  return firstNonZero != std::string::npos && text.substr(firstNonZero) == "1";
}

// State "1" is the authorised one in Process. State "2", which RegisterSenderChallenge stores, is
// in neither group, so that sender's mail goes on being held.
bool IsRefusedState(char state) { return state == '0' || state == '3' || state == '4'; }

// A free quarantine folder for a new challenge: a new id whose folder did
// not exist and is now made. False when none could be made.
bool MakeNewChallengeFolder(const std::string& recipient, std::string& folderId) {
  for (int attempt = 0; attempt < kNewFolderAttempts; ++attempt) {
    const std::string id = NewChallengeFolderId();
    std::string path;
    // A path that cannot be built ends the attempts, since another id would meet the same
    // recipient and folders.
    if (!GetQuarantineFolderPath(id, recipient, path)) return false;
    // The path ends in "\": first that is dropped, then the last component, so "base\id\" gives
    // "base\".
    std::string parent = path.substr(0, path.size() - 1);
    parent = parent.substr(0, parent.find_last_of('\\') + 1);
    if (!ForceDirectoriesByName(parent, false)) return false;
    // Only the parent is made with ForceDirectoriesByName. The last folder is made by itself so
    // that EEXIST shows the id is taken and a new one is tried; other errors end the search.
    const int e = platform::CreateDir(path, false);
    if (e == 0) {
      folderId = id;
      return true;
    }
    if (e != EEXIST) return false;
  }
  return false;
}

struct TRunState {
  bool result = true;
  // Set when the database or the address book settled a recipient; it outweighs held in the answer
  // of Process.
  bool listDecision = false;
  // Set only when one decision counts for the whole message; with separate recipients the verdict
  // rvHeld takes its place.
  bool held = false;
  std::set<std::string> quarantined;  // keys handled in this call
};

// Step i for one recipient: registers or reuses the challenge, stores the
// message and sends the challenge mail. True when the message is held.
bool HoldForChallenge(uint8_t* context, const TResolvedRecipient& r, const std::string& sender,
                      bool found, std::string& folderId, TRunState& run) {
  std::string code;
  std::string path;
  if (!found) {
    // The folder comes before the database entry, so an entry is registered only for an id whose
    // folder has been made.
    if (!MakeNewChallengeFolder(r.address, folderId)) return false;
    code = GenerateChallengeCode();
    if (!RegisterSenderChallenge(sender, r.key, folderId, NeighbourHooks().GetContextPeerAddress(context), code,
                                 MessageSubject(context))) {
      // The entry was refused, so the folder just made is taken away again.
      if (GetQuarantineFolderPath(folderId, r.address, path)) platform::RemoveDir(path, false);
      return false;
    }
  } else if (!GetQuarantineFolderPath(folderId, r.address, path)) {
    // A stored id that names no safe folder: nothing can be held there.
    return false;
  }
  // Two recipients of one message can share a key, such as two aliases of one account. With this
  // setting on, the second counts as held without writing another copy.
  const bool once = ConfigOn(kQuarantineOnceId);
  bool stored = once && run.quarantined.count(r.key) != 0;
  // For a known sender code is still empty and newChallenge is false, so the message joins the
  // existing folder without a new challenge.dat.
  if (!stored) stored = QuarantineChallengedMessage(context, folderId, !found, code, r.address, sender);
  if (!stored) return false;
  run.quarantined.insert(r.key);
  return true;
}

// Handles each recipient in a fixed order: stored state, then address book, then holding. With
// separate recipients each gets its own verdict; otherwise the first recipient decides for the
// whole message through the fields of the context. False is answered only when the whole message
// was held.
bool Process(uint8_t* context, bool listsOnly, bool applyRefused, bool applyAuthorised, bool* challenged) {
  const auto settings = GetAntispamSettings();
  const TSettings& s = *settings;
  const platform::RecordSpan c = Rec(context);
  const TNeighbourHooks& hooks = NeighbourHooks();
  const bool perRecipient = s.Integer(kSpamChallengeSeparateUsers) > 0;

  const std::string sender = MessageSender(context);
  const std::string list = hooks.GetContextRecipients(context);
  TStringArray items;
  SplitToArray(list, ';', items, true);
  if (items.empty()) return true;
  if (s.Integer(kSpamChallengeLocalDomains) == 0 && !TestAddressListLocal(list, int(items.size()), false))
    return true;
  // Shrinking the list makes the loop below run once for the shared decision.
  if (!perRecipient) items.resize(1);

  const bool backEnd = BackEndThere();
  const bool addressBook = s.Flag(kSpamBypassGroupware) && ConfigNumber(kGroupwareOffId) != 1;
  const std::string senderDomain = LowerCase(GetEmailDomain(ExtractEmailAddress(L::kSender.Get(c), true)));
  TRunState run;

  for (size_t i = 0; i < items.size(); ++i) {
    TResolvedRecipient r;
    // Skipped entries still use up their index, because i also addresses the recipient's verdict
    // in the context.
    if (!ResolveRecipient(items[i], r)) continue;
    // Values above 1 leave out mail from a loaded sender account to a recipient in the sender's
    // own domain. Both domains are lower-cased before.
    if (L::kSenderAccountLoaded.Get(c) && s.Integer(kSpamChallengeLocalDomains) > 1 && r.domain == senderDomain)
      continue;
    if (!listsOnly && (ConfigNumber(kChallengeModeId) & 1) &&
        !IsChallengeEnabledForRecipient(context, r.hasAccount ? r.account.data() : nullptr, false, r.address))
      continue;
    // A recipient already judged genuine by an earlier stage is neither refused nor held.
    if (hooks.GetContextRecipientVerdict(context, i) == rvGenuine) continue;

    std::string state, folderId;
    bool found = false;
    if (backEnd) {
      const int32_t answer = LookupSenderChallenge(sender, r.key, state, folderId);
      // A negative answer means the lookup failed, so the remaining recipients are not tried.
      // Without a back end the lookup is left out and the address book can still decide.
      if (answer < 0) break;
      found = answer > 0;
    }
    // An empty state becomes a zero character, which matches neither the authorised nor the
    // refused states.
    const char first = state.empty() ? '\0' : state[0];

    if (found && first == '1' && applyAuthorised) {
      run.listDecision = true;
      if (perRecipient) {
        hooks.SetContextRecipientVerdict(context, i, rvGenuine);
        continue;
      }
      // The shared decision clears the spam mark and records the reason for the whole message. The
      // bits are added with OR so that those set by earlier stages stay.
      L::kSpam.Set(c, false);
      L::kReasonBits.Set(c, uint16_t(L::kReasonBits.Get(c) | kReasonBypass));
      L::kBypassBits.Set(c, uint16_t(L::kBypassBits.Get(c) | kBypassWhiteList));
      L::kSpamAction.Set(c, kSpamActionNone);
      break;
    }
    if (found && IsRefusedState(first) && applyRefused) {
      run.listDecision = true;
      const bool remove = s.Flag(kSpamBDelete);
      if (perRecipient) {
        // Both results are blacklist hits: the delete switch chooses between dropping the mail for
        // this recipient and marking it as spam.
        hooks.SetContextRecipientVerdict(context, i, remove ? rvDrop : rvSpam);
        hooks.AddContextRecipientWordFlags(context, i, kReasonBlacklist);
        continue;
      }
      L::kSpam.Set(c, true);
      if (remove) L::kDiscard.Set(c, true);
      // The score is kept in hundredths of a point: 2.5 points add 250.
      L::kSpamScore.Set(c, int32_t(L::kSpamScore.Get(c) + int32_t(s.Points(kBlockKeywordScore) * 100)));
      L::kReasonBits.Set(c, uint16_t(L::kReasonBits.Get(c) | kReasonBlacklist));
      L::kSpamAction.Set(c, remove ? kSpamActionRefuse : kSpamActionSpam);
      break;
    }
    // The address book is asked only when the database has no entry, so it does not override a
    // pending or refused sender.
    if (!found && addressBook && SenderMayBeTrusted(context, s) &&
        IsAddressBookSender(r.address, sender, perRecipient)) {
      run.listDecision = true;
      if (perRecipient) {
        hooks.SetContextRecipientVerdict(context, i, rvGenuine);
        continue;
      }
      L::kSpam.Set(c, false);
      L::kReasonBits.Set(c, uint16_t(L::kReasonBits.Get(c) | kReasonBypass));
      L::kBypassBits.Set(c, uint16_t(L::kBypassBits.Get(c) | kBypassAddressBook));
      L::kSpamAction.Set(c, kSpamActionNone);
      break;
    }
    // Without the back end nothing can be registered, so nothing is held.
    if (listsOnly || !backEnd) continue;
    const bool newSender = !found;
    // For a new sender this fills folderId, which the challenge link below needs. A failure leaves
    // the recipient without a held verdict, so no mail is sent for a message that was not stored.
    if (!HoldForChallenge(context, r, sender, found, folderId, run)) continue;
    if (challenged) *challenged = true;
    L::kSpamAction.Set(c, kSpamActionHeld);
    if (perRecipient) {
      hooks.SetContextRecipientVerdict(context, i, rvHeld);
    } else {
      run.held = true;
      // Delivery is dropped because the copy in quarantine now stands for the message.
      L::kDiscard.Set(c, true);
    }
    // With the send-once switch only the first message of a sender brings a challenge mail; later
    // ones are held silently. A "blank:" sender has no address to write to.
    if ((!s.Flag(kSpamChallengeSendOnce) || newSender) && sender.compare(0, 6, "blank:") != 0)
      static_cast<void>(SendChallengeMessage(context, sender, folderId));  // settled by: the made message
  }
  // A list decision or a run with separate recipients gives true: in the latter the verdicts carry
  // the result and held stays false.
  return !(run.held && !run.listDecision);
}

void InstallChallengeHooks(TNeighbourHooks& hooks) {
  hooks.IsChallengeEnabledForUser = IsChallengeEnabledForUser;
  hooks.UpdateUserChallengeData = UpdateUserChallengeData;
  hooks.DeleteDomainChallengeData = DeleteDomainChallengeData;
}

// Initialised for its effect: it registers the installer during static initialisation.
const bool kChallengeHooksInstalled = AddNeighbourHooksInstaller(InstallChallengeHooks);

}  // namespace challenge_response


// ---- Entries ----

bool ProcessChallengeResponse(uint8_t* context, bool listsOnly, bool applyRefused, bool applyAuthorised,
                              bool* challenged) {
  using namespace challenge_response;
  // Cleared before anything else, so the caller finds a defined value on each way out, also for a
  // null context or an exception.
  if (challenged) *challenged = false;
  if (auto d = gProcessDouble.load()) return d(context, listsOnly, applyRefused, applyAuthorised, challenged);
  if (!context) return true;
  try {
    return Process(context, listsOnly, applyRefused, applyAuthorised, challenged);
  } catch (...) {
    // A failure answers as if no challenge applied, so the message goes on its normal way.
    return true;
  }
}

bool IsChallengeEnabledForUser(const std::string& address, const uint8_t* account) {
  using namespace challenge_response;
  try {
    return EnabledForUser(address, account);
  } catch (...) {
    return false;
  }
}

bool IsChallengeEnabledForRecipient(const uint8_t* context, const uint8_t* account, bool allRecipients,
                                    const std::string& address) {
  using namespace challenge_response;
  if (auto d = gEnabledDouble.load()) return d(context, account, allRecipients, address);
  if (!allRecipients) {
    // A given address is judged directly and the context is not touched, so it may be null in this
    // case.
    if (!address.empty()) return IsChallengeEnabledForUser(address, account);
    if (!context) return false;
    // Without an address the recipient now being handled is taken from the context's list by its
    // index.
    const std::string list = NeighbourHooks().GetContextRecipients(context);
    const std::string current =
        ExtractEmailAddress(GetFieldByIndex(list, L::kCurrentRecipient.Get(View(context)), ';'), true);
    return IsChallengeEnabledForUser(current, account);
  }
  if (!context) return false;
  TStringArray items;
  // One recipient for whom it is enabled is enough; with an empty list the answer is false.
  SplitToArray(NeighbourHooks().GetContextRecipients(context), ';', items, true);
  for (const std::string& item : items)
    if (IsChallengeEnabledForUser(ExtractEmailAddress(item, true), account)) return true;
  return false;
}

bool IsAddressBookSender(const std::string& recipient, const std::string& sender, bool perRecipient) {
  using namespace challenge_response;
  // Tested before the double is asked, so a test double does not see an empty sender either.
  if (sender.empty()) return false;
  if (auto d = gAddressBookDouble.load()) return d(recipient, sender, perRecipient);
  try {
    std::string reply;
    if (!CallGroupWareServiceFunction(reply, service_function::kIsAddressBookEmail, recipient,
                                      perRecipient ? "1" : "0", sender))
      return false;
    // The reply is text, and only the number 1 means yes. Another number, an empty reply or an
    // error text counts as no.
    return ReadsAsOne(Trim(reply));
  } catch (...) {
    return false;
  }
}

bool GetQuarantineFolderPath(const std::string& folderId, const std::string& recipient, std::string& path) {
  using namespace challenge_response;
  // The path is filled only at the very end, so callers find it empty after each failure.
  path.clear();
  try {
    const std::string id = CleanFolderId(folderId);
    if (id.empty()) return false;
    std::string base;
    // For these ids the recipient does not matter: they lie in "challenge\" under the spam folder.
    if (id.size() == kServerFolderIdLength) {
      const std::string spam = GetAntispamSettings()->spamFolder;
      base = WithSeparator(spam.empty() ? GetSpamDir() : spam) + "challenge\\";
    } else {
      std::string owner = recipient, other;
      // Without a recipient the owner is looked up in the database by the id as given, not by its
      // cleaned form.
      if (owner.empty() && !GetChallengeFolderFromDatabase(folderId, owner, other)) return false;
      owner = ExtractEmailAddress(owner, true);
      if (owner.empty()) return false;
      std::array<uint8_t, kUserSettingsSize> account{};
      if (FindAccountByAddress(owner, TAccountRecordSpan(account), true)) {
        base = WithSeparator(GetAccountMailboxFolder(TAccountRecordView(account), owner)) + "~spam\\~quarantine\\";
      } else {
        const std::string domain = GetEmailDomain(owner);
        // With an empty mail root the path would start at the domain name and be relative to the
        // current folder.
        if (domain.empty() || MailRoot().empty()) return false;
        base = WithSeparator(MailRoot()) + domain + "\\~spam\\~quarantine\\";
        // The domain comes from an address and is used as a folder name, so the result is checked
        // to lie below the mail root.
        if (!IsInsideFolder(MailRoot(), base)) return false;
      }
    }
    const std::string candidate = base + id + "\\";
    // A last check on the joined path. The trailing "\" of the result is part of the contract:
    // MakeNewChallengeFolder strips it, and QuarantineChallengedMessage appends file names
    // directly.
    if (base.size() <= 1 || !IsInsideFolder(base, candidate)) return false;
    path = candidate;
    return true;
  } catch (...) {
    path.clear();
    return false;
  }
}

std::string BuildChallengeData(const std::string& sender, const std::string& recipient, const std::string& code,
                               const std::string& senderIp) {
  using namespace challenge_response;
  // Each field takes 256 bytes, a length byte and up to 255 characters, so the four start at 0,
  // 256, 512 and 768. The order must match that of values below.
  static constexpr platform::ShortStringField kFields[] = {{0, 255}, {256, 255}, {512, 255}, {768, 255}};
  static_assert(platform::EndOf(kFields[3]) == kChallengeDataSize);
  std::array<uint8_t, kChallengeDataSize> image{};
  const platform::RecordSpan rec(image);
  const std::string* values[] = {&sender, &recipient, &code, &senderIp};
  for (size_t i = 0; i < 4; ++i) kFields[i].Set(rec, *values[i]);
  // The text holds zero bytes, so the size is passed explicitly; a plain C string would end at the
  // first of them.
  return std::string(reinterpret_cast<const char*>(image.data()), image.size());
}

namespace challenge_response {

// Writes a new file (O_EXCL); false when it exists or cannot be written.
bool WriteNewFile(const std::string& name, const std::string& data) {
  platform::File f;
  if (f.Open(name, false, platform::FileAccess::Write, platform::FileCreate::CreateNew) != 0) return false;
  if (f.Write(data.data(), data.size()) != 0) {
    f.Close();
    // Removes the partly written file, which would otherwise block a later attempt under the same
    // name.
    DeleteFileByName(name, false);
    return false;
  }
  return f.Close() == 0;
}

}  // namespace challenge_response

bool QuarantineChallengedMessage(uint8_t* context, const std::string& folderId, bool newChallenge,
                                 const std::string& code, const std::string& recipient, const std::string& sender) {
  using namespace challenge_response;
  if (!context) return false;
  try {
    std::string folder;
    if (!GetQuarantineFolderPath(folderId, recipient, folder)) return false;
    // Needed for a known challenge whose folder has since been removed; for a new one the folder
    // is already there.
    if (!ForceDirectoriesByName(folder, false)) return false;
    const platform::RecordView c = View(context);
    const TMessageFilePath message = L::kMessageFile.Get(c);
    if (message.Empty()) return false;
    std::string stem;
    bool copied = false;
    for (int attempt = 0; attempt < 100 && !copied; ++attempt) {
      stem = MakeUniqueFileStem("");
      // The held copy is sent on once confirmed: written as SMTP data.
      TMessageFileWriter copy;
      const int created = copy.CreateNew(folder + stem + ".tmp");
      // Only a name already taken leads to another stem, up to 100 times; other errors end the
      // loop with nothing stored.
      if (created == EEXIST) continue;
      if (created != 0) break;
      const bool written = copy.AppendMessageFile(message);
      // Close stands first so that it runs even when the copying failed; Discard then drops the
      // incomplete file.
      if (!copy.Close() || !written) {
        copy.Discard();
        break;
      }
      TMessageFileWriter::AddToFolderSize(copy.Name());
      copied = true;
    }
    if (!copied) return false;
    const bool perRecipient = GetAntispamSettings()->Integer(kSpamChallengeSeparateUsers) > 0;
    // Three parts, one per line: the envelope sender, the recipients, their number. A copy for one
    // recipient names only that one and the number 1.
    std::string dat = ExtractEmailAddress(L::kSender.Get(c), true) + "\r\n";
    if (perRecipient) {
      dat += "<" + recipient + ">;\r\n1\r\n";
    } else {
      dat += NeighbourHooks().GetContextRecipients(context) + "\r\n" + std::to_string(L::kRecipientCount.Get(c)) +
             "\r\n";
    }
    // Shares its stem with the .tmp file, which is what pairs the two within the folder.
    WriteNewFile(folder + stem + ".dat", dat);
    // challenge.dat describes the challenge and not the message, so one is written per folder,
    // with the first message.
    if (newChallenge)
      WriteNewFile(folder + "challenge.dat",
                   BuildChallengeData(sender, recipient, code, NeighbourHooks().GetContextPeerAddress(context)));
    return true;
  } catch (...) {
    return false;
  }
}

std::string GenerateChallengeCode() {
  using namespace challenge_response;
  // Starts as eight letters; two of the places are then overwritten with digits.
  std::string code(8, 'A');
  for (char& ch : code) ch = kCodeLetters[RandomBelow(sizeof(kCodeLetters) - 1)];
  const uint32_t first = RandomBelow(8);
  // Drawn from the seven places left and moved up by one from first on, so the two places differ
  // without a second try. With first 3, a draw of 2 stays 2, 3 becomes 4 and 6 becomes 7.
  uint32_t second = RandomBelow(7);
  if (second >= first) ++second;
  code[first] = kCodeDigits[RandomBelow(sizeof(kCodeDigits) - 1)];
  code[second] = kCodeDigits[RandomBelow(sizeof(kCodeDigits) - 1)];
  // Two groups of four with a blank between them: "ABCD2FG7" becomes "ABCD 2FG7", nine characters
  // in all.
  return UpperCase(code.substr(0, 4)) + " " + UpperCase(code.substr(4));
}

std::string NewChallengeFolderId() {
  using namespace challenge_response;
  const uint32_t n = RandomBelow(10000);
  char digits[8];
  // Padded with zeros, so 42 gives "0042". The number always adds four characters, which matters
  // because GetQuarantineFolderPath chooses the folder by the length of the id.
  std::snprintf(digits, sizeof(digits), "%04u", unsigned(n));
  return MakeUniqueFileStem("") + digits;
}

// ---- Database ----

bool GetChallengeFolderFromDatabase(const std::string& folderId, std::string& recipient, std::string& other) {
  using namespace challenge_response;
  recipient.clear();
  other.clear();
  if (!BackEndThere()) return false;
  try {
    const std::string connection = Connection();
    std::array<char, 256> r{}, o{};
    const int32_t found = InDatabasePool([&] {
      return CallDBGetChallengeFolder(connection.c_str(), folderId.c_str(), r.data(), int32_t(r.size()), o.data(),
                                      int32_t(o.size()));
    });
    if (found == 0) return false;
    // Forces an end into both buffers, so building the strings below cannot read past them even if
    // the call filled a buffer completely.
    r.back() = o.back() = '\0';
    recipient = r.data();
    other = o.data();
    return true;
  } catch (...) {
    return false;
  }
}

bool DeleteDomainChallengeData(const std::string& domain) {
  using namespace challenge_response;
  // With the antispam part switched off the database is not touched at all, and the answer is
  // false.
  if (!ConfigOn(kAntispamOnId) || !BackEndThere()) return false;
  try {
    const std::string connection = Connection();
    return InDatabasePool([&] { return CallDBChallengeDeleteDomain(connection.c_str(), domain.c_str()); }) != 0;
  } catch (...) {
    return false;
  }
}

bool UpdateUserChallengeData(const std::string& oldAddress, const std::string& newAddress, int32_t mode) {
  using namespace challenge_response;
  // The setting is tested first, so a server without antispam does not even try to reach the
  // database.
  if (!ConfigOn(kAntispamOnId) || !BackEndThere()) return false;
  try {
    const std::string connection = Connection();
    return InDatabasePool([&] {
             return CallDBChallengeUpdateUser(connection.c_str(), oldAddress.c_str(), newAddress.c_str(), mode);
           }) != 0;
  } catch (...) {
    return false;
  }
}

int32_t LookupSenderChallenge(const std::string& sender, const std::string& key, std::string& state,
                              std::string& folderId) {
  using namespace challenge_response;
  state.clear();
  folderId.clear();
  // Three kinds of answer: below 0 the lookup could not be made, 0 there is no entry, above 0 the
  // entry was found. Process ends its loop on the first and treats the second as a new sender.
  if (!BackEndThere()) return -1;
  try {
    const std::string connection = Connection();
    std::array<char, kStateCapacity> st{};
    std::array<char, kFolderCapacity> folder{};
    const int32_t answer = InDatabasePool([&] {
      return CallDBSenderChallenge(connection.c_str(), sender.c_str(), key.c_str(), st.data(), int32_t(st.size()),
                                   folder.data(), int32_t(folder.size()), key.c_str());
    });
    st.back() = folder.back() = '\0';
    // The buffers count only for a found entry; otherwise state and folderId stay empty as cleared
    // above.
    if (answer > 0) {
      state = st.data();
      folderId = folder.data();
    }
    return answer;
  } catch (...) {
    return -1;
  }
}

bool AddSenderChallengeEntry(const std::string& sender, const std::string& key, const std::string& state,
                             const std::string& folderId, const std::string& senderIp, const std::string& code,
                             const std::string& subject) {
  using namespace challenge_response;
  if (!BackEndThere()) return false;
  try {
    const std::string connection = Connection();
    // The lambda borrows the strings by reference, which holds because its answer is used before
    // this function returns.
    return InDatabasePool([&] {
             return CallDBAddSenderChallenge(connection.c_str(), sender.c_str(), key.c_str(), state.c_str(),
                                             folderId.c_str(), senderIp.c_str(), code.c_str(), subject.c_str());
           }) != 0;
  } catch (...) {
    return false;
  }
}

bool RegisterSenderChallenge(const std::string& sender, const std::string& key, const std::string& folderId,
                             const std::string& senderIp, const std::string& code, const std::string& subject) {
  // "2" marks a pending challenge: Process neither lets such a sender through nor refuses it, but
  // holds the mail until the state changes.
  return AddSenderChallengeEntry(sender, key, "2", folderId, senderIp, code, subject);
}

// ---- Test support ----

void SetChallengeRandomSourceForTest(std::function<uint32_t(uint32_t)> source) {
  using namespace challenge_response;
  std::lock_guard<platform::Mutex> lock(gRandomMutex);
  // An empty function brings the platform generator back.
  gRandomSource = std::move(source);
}

void SetChallengeRandomSeedForTest(uint64_t seed) {
  // splitmix64: the same seed gives the same sequence on every machine.
  SetChallengeRandomSourceForTest([state = seed](uint32_t bound) mutable {
    // The captured state advances with each call, which needs the mutable lambda. RandomBelow
    // calls it under its lock, so two threads cannot advance it at once.
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // bound is not 0 here, because RandomBelow answers that case itself.
    return uint32_t(z % bound);
  });
}

void SetChallengeResponseDoublesForTest(const TChallengeResponseDoubles& doubles) {
  using namespace challenge_response;
  // Null members switch the matching double off again, so a default set with null pointers
  // restores the real functions.
  gProcessDouble = doubles.processChallengeResponse;
  gEnabledDouble = doubles.isChallengeEnabledForRecipient;
  gAddressBookDouble = doubles.isAddressBookSender;
}
