// The list server's commands. The file is divided into:
//  - the request: requester, owner test, served lists, the command lines of
//    a message (a confirmation token, the Subject or the plain text);
//  - one command line: password, permission, dispatch;
//  - the commands: the JOIN family, the LEAVE family with mode and vacation
//    changes (member-file rewrites), the listings, BL and WL (the user's
//    rules file), HELP.
#include "delivery/lists/ListServer.h"

#include <optional>

#include "core/AccessUnit.h"
#include "core/AccountUnit.h"
#include "core/AutomaticAnswer.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/MessageTexts.h"
#include "core/NeighbourHooks.h"
#include "core/UserGroups.h"
#include "delivery/accounts/AccountHandlers.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/lists/ListMembers.h"
#include "foundation/AddressSyntax.h"
#include "foundation/FileUnit.h"
#include "foundation/MimePartUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"

namespace list_server {

using CL = TSMTPConnectionLayout;
using LS = TUserSettings::List;

constexpr size_t kShortText = 255;
constexpr size_t kPasswordLength = 127;
constexpr int64_t kCommandTextLimit = 65536;
constexpr uint8_t kListFileLock = 2;
// What the rules file's reader answers for a line holding an address pattern.
constexpr uint8_t kAddressPatternLine = 1;

std::string Cut(std::string s, size_t n = kShortText) {
  if (s.size() > n) s.resize(n);
  return s;
}

std::string Text(TMessageText id) { return GetMessageText(id); }
std::string Bare(const std::string& address) { return ExtractEmailAddress(address, true); }

// The address with "@" + the primary domain when it has no "@".
std::string WithDomain(const std::string& address) {
  if (address.find('@') != std::string::npos) return address;
  std::string alias, domain;
  SplitAddressAliasDomain(address, alias, domain, false);
  return address + "@" + domain;
}

// "alias@domain" of an address (the primary domain when it has none).
std::string Rebuilt(const std::string& item) {
  std::string alias, domain;
  SplitAddressAliasDomain(Bare(item), alias, domain, false);
  return alias + "@" + domain;
}

// Text holding a control character (CR, LF, NUL and the others) would add
// a line to a member, rules or confirmation file.
bool HasControlCharacter(const std::string& text) {
  for (unsigned char ch : text)
    if (ch < 0x20 || ch == 0x7F) return true;
  return false;
}

// An address argument written into a member, rules or confirmation file:
// one bare address, without the brackets and quotes a member line reads as
// an address of its own or a group.
bool IsAddressArgument(const std::string& text) {
  return IsSingleAddress(text) && text.find_first_of("<>[]\"") == std::string::npos;
}

// A display name put before an address in a member line or a recipient
// list: nothing that ends a field, moves the address or starts another one.
bool IsSafeDisplayName(const std::string& name) {
  for (unsigned char ch : name)
    if (ch < 0x20 || ch == 0x7F || std::string_view(";,<>[]@\"\\").find(char(ch)) != std::string_view::npos)
      return false;
  return true;
}

// The requester form of a header value or an envelope address: the one
// address it holds (ParseSingleAddress), behind its display name in angle
// brackets when the value has angle brackets, else bare; "" when the value
// holds no single address. A display name that is not safe is left out.
std::string RequesterForm(const std::string& value) {
  const std::string address = ParseSingleAddress(value);
  if (address.empty() || !IsAddressArgument(address)) return std::string();
  const size_t open = value.find('<');
  if (open == std::string::npos) return address;
  std::string name = Trim(value.substr(0, open));
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = Trim(name.substr(1, name.size() - 2));
  if (!IsSafeDisplayName(name)) name.clear();
  return name.empty() ? "<" + address + ">" : name + " <" + address + ">";
}

// A line for the log: control characters of a message's text shown as "?".
std::string LogSafe(std::string text) {
  for (char& ch : text)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
  return Cut(std::move(text));
}

void ListServerLog(const std::string& text) { WriteServiceLog(CurrentThreadId(), lkSMTP, "smtp.exe", text); }

// Who may use a command without being an owner.
enum class TPermission { Always, Subscribe, Unsubscribe, Lists, Which, Recipients, Blacklist, Whitelist, Vacation };

struct TCommandRight {
  const char* word;
  TPermission permission;
};

constexpr TCommandRight kCommandRights[] = {
    {"JOIN", TPermission::Subscribe},         {"SUBSCRIBE", TPermission::Subscribe},
    {"JOIN-DIGEST", TPermission::Subscribe},  {"SUBSCRIBE-DIGEST", TPermission::Subscribe},
    {"DIGEST", TPermission::Subscribe},       {"NORMAL", TPermission::Subscribe},
    {"LEAVE", TPermission::Unsubscribe},      {"UNSUBSCRIBE", TPermission::Unsubscribe},
    {"LEAVE-DIGEST", TPermission::Unsubscribe}, {"UNSUBSCRIBE-DIGEST", TPermission::Unsubscribe},
    {"LISTS", TPermission::Lists},            {"WHICH", TPermission::Which},
    {"RECIPIENTS", TPermission::Recipients},  {"REVIEW", TPermission::Recipients},
    {"BL", TPermission::Blacklist},           {"BLACKLIST", TPermission::Blacklist},
    {"WL", TPermission::Whitelist},           {"WHITELIST", TPermission::Whitelist},
    {"VACATION", TPermission::Vacation},      {"NOVACATION", TPermission::Vacation},
};

bool NonOwnerMay(TAccountRecordView server, const std::string& command) {
  for (const TCommandRight& right : kCommandRights) {
    if (command != right.word) continue;
    switch (right.permission) {
      case TPermission::Subscribe: return LS::kFreeSubscribe.Get(server);
      case TPermission::Unsubscribe: return LS::kFreeUnsubscribe.Get(server);
      case TPermission::Lists: return LS::kFreeLists.Get(server);
      case TPermission::Which: return LS::kFreeWhich.Get(server);
      case TPermission::Recipients: return LS::kFreeRecipients.Get(server);
      case TPermission::Blacklist: return !LS::kRefuseBlacklist.Get(server);
      case TPermission::Whitelist: return !LS::kRefuseWhitelist.Get(server);
      case TPermission::Vacation: return !LS::kRefuseVacation.Get(server);
      case TPermission::Always: return true;
    }
  }
  return true;  // HELP and words that are no command
}

// The target list of a command: a mailing list the server serves; r.target
// holds its record.
bool ValidTarget(TListServerRequest& r, const std::string& list) {
  r.listAddress = list;
  return IsAddressArgument(list) && FindAccountByAddress(list, r.target.bytes, true) &&
         TUserSettings::kType.Get(r.target.bytes) == kAccountList &&
         IsServedList(r.listServer, r.serverAddress, list);
}

// The user becomes address (domain added) in angle brackets, with a name
// before it; a user other than the first reply recipient gets the reply too.
void SetThirdPartyUser(TListServerRequest& r, const std::string& address, const std::string& name) {
  r.user = "<" + WithDomain(address) + ">";
  if (!name.empty()) r.user = name + " " + r.user;
  const std::string first = GetFieldByIndex(r.replyRecipients, 0, ';');
  if (!SameText(Bare(r.user), Bare(first))) r.replyRecipients += ";" + r.user;
}

// The request message's file name (without its folder), for tokens.
std::string RequestFile(const TListServerRequest& r) { return r.context.Get(CL::kMessageFile).FileName(); }

enum class TJoinOutcome { Subscribed, Already, Full, Failed };

// Appends line to the member file (created when missing; nothing is written
// for an empty path) under the file's lock. The address and the member
// count are checked again under it, as another process may have changed
// the file since the first check; group members were checked before (a
// group test may not run under the lock).
TJoinOutcome AppendMemberLine(const std::string& memberFile, const std::string& user, const std::string& line,
                              int32_t maxMembers) {
  if (memberFile.empty()) return TJoinOutcome::Subscribed;
  try {
    TListFileLock lock(memberFile, true);
    std::string content;
    if (!lock.Held() || !lock.Read(content)) return TJoinOutcome::Failed;
    const std::vector<std::string> lines = SplitTextLines(content);
    const std::string bare = LowerCase(Bare(user));
    for (const std::string& raw : lines) {
      std::string member = Cut(raw, kMaxListMemberLine), flags;
      ParseListMemberLine(member, flags, true);
      if (!member.empty() && LowerCase(member) == bare) return TJoinOutcome::Already;
    }
    if (maxMembers > 0 && size_t(maxMembers) <= lines.size()) return TJoinOutcome::Full;
    if (!content.empty() && content.back() != '\n') content += "\r\n";
    return lock.Replace(content + line + "\r\n") ? TJoinOutcome::Subscribed : TJoinOutcome::Failed;
  } catch (...) {
    return TJoinOutcome::Failed;
  }
}

bool SubscriberAllowed(TListServerRequest& r) {
  const std::string item = GetFieldByIndex(LS::kMemberFile.Get(r.target.bytes), 1, ';');
  if (item.empty()) return true;  // everyone may subscribe
  if (IsGroupReference(item)) return IsGroupMember(Bare(r.user), item, true);
  std::string file;
  ResolveConfigPath(item, "", file, false);
  int32_t count = 0;
  return FindMemberInFile(file, r.user, false, count);
}

void Join(TListServerRequest& r, const std::string& command, const std::vector<std::string>& a, bool quiet,
          bool confirmed) {
  const bool digest = UpperCase(command).find("-DIGEST") != std::string::npos;
  const std::string list = WithDomain(a[0]);
  if (!ValidTarget(r, list)) {
    SendListServerReply(r, lsrText, Text(TMessageText::cLSNoSuchMailingList) + list, quiet);
    return;
  }
  if (!a[1].empty()) SetThirdPartyUser(r, a[1], a[2]);
  if (!SubscriberAllowed(r)) {
    SendListServerReply(r, lsrText, FillMessageText(Text(TMessageText::cLSNotAllowed), {r.user}) + list, quiet);
    return;
  }
  const std::string memberFile = ListMemberFileOf(r.target.bytes);
  const int32_t maxMembers = LS::kMaxMembers.Get(r.target.bytes);
  int32_t count = 0;
  if (FindMemberInFile(memberFile, r.user, maxMembers != 0, count)) {
    SendListServerReply(r, lsrText, FillMessageText(Text(TMessageText::cLSAlready), {r.user}) + list, quiet);
    return;
  }
  if (maxMembers > 0 && maxMembers <= count) {
    SendListServerReply(r, lsrText, FillMessageText(Text(TMessageText::cLSMaxMembers), {r.user, list}), quiet);
    return;
  }
  std::string suffix = digest ? "4" : "";
  if (!a[3].empty()) suffix = std::to_string(TextToInteger(suffix) | TextToInteger(a[3]));
  if (!a[4].empty()) suffix += ";" + a[4];
  if (!suffix.empty()) suffix.insert(0, ";");

  const uint8_t confirmation = LS::kDigest.Get(r.listServer);
  if (confirmation != 0 && !confirmed) {
    const std::string token = NewListConfirmationToken(RequestFile(r), false);
    {
      TGlobalLockGuard lock(kListFileLock);
      AddListConfirmation(r.listServer, r.user, list, token, r.untouchedLine, platform::NowLocal());
    }
    const std::string owners = LS::kModerator.Get(r.listServer);
    if (confirmation > 1 && !Trim(owners).empty()) r.replyRecipients = owners;
    SendListServerReply(r, lsrConfirm, FillMessageText(Text(TMessageText::cLSConfirm), {r.user, token}) + list,
                        false);
    return;
  }
  const TJoinOutcome outcome = AppendMemberLine(memberFile, r.user, r.user + suffix, maxMembers);
  if (outcome == TJoinOutcome::Failed) {
    SendListServerReply(r, lsrText, Text(TMessageText::cLSListError) + r.untouchedLine, quiet);
  } else if (outcome == TJoinOutcome::Already) {
    SendListServerReply(r, lsrText, FillMessageText(Text(TMessageText::cLSAlready), {r.user}) + list, quiet);
  } else if (outcome == TJoinOutcome::Full) {
    SendListServerReply(r, lsrText, FillMessageText(Text(TMessageText::cLSMaxMembers), {r.user, list}), quiet);
  } else {
    SendListServerReply(r, lsrSubscribed, FillMessageText(Text(TMessageText::cLSJoin), {r.user}) + list, quiet);
  }
}

void Leave(TListServerRequest& r, const std::string& command, const std::vector<std::string>& a, bool quiet,
           bool confirmed) {
  const bool modeChange = command == "NORMAL" || command == "DIGEST";
  const bool digest = command == "DIGEST";
  const bool vacationChange = command == "VACATION" || command == "NOVACATION";
  const bool vacationOn = command == "VACATION";
  const bool leave = !modeChange && !vacationChange;
  const std::string list = WithDomain(a[0]);
  if (!ValidTarget(r, list)) {
    SendListServerReply(r, lsrText, Text(TMessageText::cLSNoSuchMailingList) + list, quiet);
    return;
  }
  if (!a[1].empty()) SetThirdPartyUser(r, a[1], "");
  const std::string address = Bare(r.user);
  const std::string memberFile = ListMemberFileOf(r.target.bytes);
  int32_t count = 0;
  if (!FindMemberInFile(memberFile, address, false, count)) {
    SendListServerReply(r, lsrText, FillMessageText(Text(TMessageText::cLSNoLeave), {r.user}) + list, quiet);
    return;
  }
  if (LS::kDigest.Get(r.listServer) != 0 && !confirmed) {
    const std::string token = NewListConfirmationToken(RequestFile(r), true);
    {
      TGlobalLockGuard lock(kListFileLock);
      AddListConfirmation(r.listServer, r.user, list, token, r.untouchedLine, platform::NowLocal());
    }
    SendListServerReply(r, lsrConfirm, FillMessageText(Text(TMessageText::cLSConfirm), {r.user, token}) + list,
                        false);
    return;
  }
  const TListMemberEdit edit = leave            ? TListMemberEdit::Leave
                               : vacationChange ? (vacationOn ? TListMemberEdit::Vacation : TListMemberEdit::NoVacation)
                               : digest         ? TListMemberEdit::Digest
                                                : TListMemberEdit::Normal;
  if (!EditListMemberFile(memberFile, address, edit, LS::kDefaultMemberFlags.Get(r.target.bytes))) {
    SendListServerReply(r, lsrText, Text(TMessageText::cLSListError) + r.untouchedLine, quiet);
    return;
  }
  if (leave)
    SendListServerReply(r, lsrUnsubscribed, FillMessageText(Text(TMessageText::cLSLeave), {r.user}) + list, quiet);
  else
    SendListServerReply(r, lsrUnsubscribed,
                        FillMessageText(Text(TMessageText::cLSChangedModeTo), {r.user, command}) + list, quiet);
}

// The address pattern of a rules-file line as BL and WL read it to take a
// rule back (comments stripped, trimmed, then the rules file's reader), or
// nothing when the line holds no address pattern.
std::optional<std::string> RemovableAddressRule(const std::string& line) {
  std::string ruleText, actions;
  uint8_t level = 0, currentLevel = 0;
  const std::string rule = Trim(StripLineComments(line));
  if (NeighbourHooks().ParseRuleLine(rule, ruleText, level, currentLevel, actions) != kAddressPatternLine)
    return std::nullopt;
  return ruleText;
}

// A line BL or WL adds to a user's rules file. Only MakeListRuleLine makes
// one, after reading its text back through the rules file's own reader, so
// every line the list server writes there holds exactly the one address
// pattern it was given, at its level, with nothing else.
class TListRuleLine {
public:
  const std::string& Text() const { return text_; }

private:
  explicit TListRuleLine(std::string text) : text_(std::move(text)) {}
  std::string text_;
  friend std::optional<TListRuleLine> MakeListRuleLine(uint8_t level, const std::string& address);
};

// The rule line "level:address", when the rules file reads it back as that
// address pattern at that level without action letters: as the rules stage
// reads a line (one line, not a comment, the line as it stands) and as BL
// and WL read it to take it back. An address the format would read as
// coded conditions, a comment or more than one line gets nothing.
std::optional<TListRuleLine> MakeListRuleLine(uint8_t level, const std::string& address) {
  const std::string text = std::string(1, char('0' + level)) + ":" + address;
  if (address.empty() || HasControlCharacter(text) || StripLineComments(text).empty()) return std::nullopt;
  std::string ruleText, actions;
  uint8_t readLevel = 0, currentLevel = 0;
  if (NeighbourHooks().ParseRuleLine(text, ruleText, readLevel, currentLevel, actions) != kAddressPatternLine ||
      ruleText != address || readLevel != level || !actions.empty())
    return std::nullopt;
  if (RemovableAddressRule(text) != address) return std::nullopt;
  return TListRuleLine(text);
}

// The rules file text with every line dropped whose rule is an address
// pattern equal to address (walked from the end), and then the line added
// when one is given.
std::string EditAddressRules(const std::string& text, const std::string& address,
                             const std::optional<TListRuleLine>& added) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    const size_t end = lf == std::string::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  // A file of two characters or fewer holds no rule to take back.
  for (size_t i = text.size() > 2 ? lines.size() : 0; i-- > 0;) {
    std::string line = lines[i];
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (RemovableAddressRule(line) == address) lines.erase(lines.begin() + std::ptrdiff_t(i));
  }
  std::string out;
  for (const std::string& line : lines) out += line;
  if (added) out += added->Text() + "\r\n";
  return out;
}

void BlackWhiteList(TListServerRequest& r, const std::string& command, const std::string& arguments,
                    const std::vector<std::string>& a, bool quiet) {
  const bool white = command == "WL" || command == "WHITELIST";
  bool remove = UpperCase(a[2]) == "REMOVE";
  std::string account = a[1];
  if (UpperCase(account) == "REMOVE") {
    remove = true;
    account.clear();
  }
  if (account.empty()) account = r.user;
  account = Bare(account);
  // An argument longer than an address reads as less than it says, and one
  // that reads as another address when read again (a second trailing dot)
  // could not be taken back by the address the reply names: both refused.
  std::string address = a[0].size() > kShortText ? std::string() : Bare(a[0]);
  if (Bare(address) != address) address.clear();
  TUserSettings record;
  std::string folder;
  // The listed address becomes a rule line of its own: one address that the
  // rules file reads back as that address pattern, or nothing is written
  // (nor taken back: no such line was added).
  const std::optional<TListRuleLine> line = MakeListRuleLine(white ? 1 : 0, address);
  if (line && IsAddressArgument(account) && IsAddressArgument(address) &&
      FindAccountByAddress(account, record.bytes, true))
    folder = GetSafeAccountFolder(record.bytes, account);
  if (folder.empty()) {
    SendListServerReply(r, lsrText, Text(TMessageText::cLSListError) + arguments, quiet);
    return;
  }
  const std::string rulesFile = folder + "filter.dat";
  bool written = false;
  try {
    // Read and replaced under the file's lock, as member files are: two
    // requests at once (in one process or two) never drop each other's rule.
    const bool existed = FileExistsByName(rulesFile, false);
    TListFileLock lock(rulesFile, true);
    std::string text;
    if (!lock.Held() || !lock.Read(text)) {
      written = false;
    } else if (remove && !existed && text.empty()) {
      // Nothing was listed, so nothing is taken back, and no rules file is
      // made: an empty one would stand in for the account's own rules.
      written = lock.Delete();
    } else {
      if (!text.empty() && text.back() != '\n') text += "\r\n";
      written = lock.Replace(EditAddressRules(text, address, remove ? std::nullopt : line));
      // A file made only to be locked goes again when the write failed: an
      // empty rules file would stand in for the account's own rules.
      if (!written && !existed && text.empty()) lock.Delete();
    }
  } catch (...) {
    written = false;
  }
  if (!written) {
    SendListServerReply(r, lsrText, Text(TMessageText::cLSListError) + r.untouchedLine, quiet);
    return;
  }
  SendListServerReply(r, lsrRulesUpdated, FillMessageText(Text(TMessageText::cLSBLWLUpdated), {account, address}),
                      quiet);
}

// Why a message is one the list server must not answer ("" when it may
// answer): one no automatic answerer answers (the one judge: an
// Auto-Submitted field other than "no", as every reply of a list server
// carries, a list message or bulk mail, the null sender), or one from the
// list server's own address (as addressed, its alias at that domain, or its
// fixed reply From).
std::string AutomaticMessage(const TListServerRequest& r, const platform::ReadOnlyPath& messageFile) {
  const std::string sender = Trim(r.context.Get(CL::kSender));
  const std::string refusal = AutomaticAnswerRefusal(messageFile, sender);
  if (!refusal.empty()) return LogSafe(refusal);
  if (Bare(sender).empty()) return "a message from the null sender";
  std::vector<std::string> own = {Bare(r.serverAddress), Bare(ListServerReplyFrom(r))};
  std::string alias, domain;
  SplitAddressAliasDomain(Bare(r.serverAddress), alias, domain, false);
  own.push_back(GetFieldByIndex(TUserSettings::kAliases.Get(r.listServer), 0, ';') + "@" + domain);
  for (const std::string& address : {Bare(sender), ParseSenderIdentity(r.fromRaw), ParseSenderIdentity(r.replyToRaw),
                                     Bare(r.requester)}) {
    if (address.empty()) continue;
    for (const std::string& mine : own)
      if (!mine.empty() && SameText(address, mine)) return "a message from its own address " + LogSafe(address);
  }
  return std::string();
}

// The command lines of a message's plain text: trimmed, non-empty, cut.
std::vector<std::string> BodyCommandLines(const platform::ReadOnlyPath& messageFile) {
  std::string text;
  int64_t cursor = 0;
  ExtractMessageText(messageFile, text, kCommandTextLimit, cursor, "", nullptr, 0, true);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = Trim(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (!line.empty()) lines.push_back(Cut(std::move(line)));
  }
  return lines;
}

}  // namespace list_server



bool EditListMemberFile(const std::string& memberFile, const std::string& address, TListMemberEdit edit,
                        uint8_t defaultFlags) {
  try {
    TListFileLock lock(memberFile, false);
    std::string content;
    if (!lock.Held() || !lock.Read(content)) return false;
    const std::string wanted = LowerCase(ExtractEmailAddress(address, true));
    if (wanted.empty()) return true;
    // Only a line holding the address (any case) can match: the lines
    // between two such lines are copied as one piece, unparsed.
    const TMemberAddressSearch search(wanted);
    std::string data;
    bool changed = false;
    size_t kept = 0;  // the bytes before this are in data (or dropped)
    for (size_t at = search.Find(content, 0); at != std::string::npos;) {
      const size_t lineStart = at == 0 ? 0 : content.rfind('\n', at - 1) + 1;
      size_t end = content.find('\n', at);
      const size_t after = end == std::string::npos ? content.size() : end + 1;
      if (end == std::string::npos) end = content.size();
      const size_t cut = end > lineStart && content[end - 1] == '\r' ? end - 1 : end;
      const std::string_view raw(content.data() + lineStart, cut - lineStart);
      at = search.Find(content, after);
      std::string member(raw.substr(0, kMaxListMemberLine)), flagsText;
      ParseListMemberLine(member, flagsText, true);
      if (member.empty() || LowerCase(member) != wanted) continue;
      if (!changed) data.reserve(content.size() + 64);
      changed = true;
      AppendMemberFileLines(data, std::string_view(content).substr(kept, lineStart - kept));
      kept = after;
      if (edit == TListMemberEdit::Leave) continue;
      const std::string line(raw);
      int32_t flags = ParseListMemberFlags(flagsText, defaultFlags);
      switch (edit) {
        case TListMemberEdit::Digest: flags |= kMemberDigest; break;
        case TListMemberEdit::Normal: flags &= ~kMemberDigest; break;
        case TListMemberEdit::Vacation: flags &= ~kMemberReceives; break;
        case TListMemberEdit::NoVacation: flags |= kMemberReceives; break;
        case TListMemberEdit::Leave: break;
      }
      const std::string flagsOut = FormatListMemberFlags(flags, defaultFlags);
      size_t semicolons = 0;
      for (char ch : line) semicolons += ch == ';';
      // Field 0, the flags and, when the line had them, the fields from 2 on.
      std::string out = GetFieldByIndex(line, 0, ';');
      if (!flagsOut.empty() || semicolons >= 2) out += ";" + flagsOut;
      if (semicolons >= 2) out += ";" + GetFieldByIndex(line, 2, ';', true);
      data += out;
      data += "\r\n";
    }
    if (!changed) return true;
    AppendMemberFileLines(data, std::string_view(content).substr(kept));
    return lock.Replace(data);
  } catch (...) {
    return false;
  }
}

bool IsListServerOwner(TAccountRecordView listServer, const std::string& from) {
  auto rebuild = [](const std::string& list, bool keepGroups) {
    TStringArray items;
    SplitToArray(list, ';', items, true);
    std::string out;
    for (const std::string& item : items) {
      if (keepGroups && IsGroupReference(item))
        out += item + ";";
      else if (!list_server::Bare(item).empty())
        out += list_server::Rebuilt(item) + ";";
    }
    return out;
  };
  return ListsIntersect(rebuild(from, false), rebuild(list_server::LS::kModerator.Get(listServer), true), true);
}

bool IsServedList(TAccountRecordView listServer, const std::string& serverAddress, const std::string& list) {
  std::string servedFile;
  const std::string item = GetFieldByIndex(list_server::LS::kMemberFile.Get(listServer), 0, ';');
  if (!item.empty()) ResolveConfigPath(item, "", servedFile, false);
  if (servedFile.empty() || list_server::LS::kMemberSource.Get(listServer) != 0) {
    std::string alias, listDomain, serverDomain;
    SplitAddressAliasDomain(list_server::Bare(list), alias, listDomain, false);
    SplitAddressAliasDomain(list_server::Bare(serverAddress), alias, serverDomain, false);
    return LowerCase(listDomain) == LowerCase(serverDomain);
  }
  std::vector<std::string> lines;
  if (!TryLoadFileLines(servedFile, lines)) return false;
  const std::string bare = list_server::Bare(list);
  for (const std::string& line : lines)
    if (SameText(list_server::Bare(Trim(line)), bare)) return true;
  return false;
}

void ReadListServerRequestHeaders(TListServerRequest& r, const platform::ReadOnlyPath& messageFile) {
  r.replyToRaw = GetHeaderFromFile(messageFile, "Reply-To: ");
  r.fromRaw = GetHeaderFromFile(messageFile, "From: ");
  r.replyToHeader = list_server::Cut(DecodeHeaderWords(r.replyToRaw, hdmUtf8, false));
  r.fromHeader = list_server::Cut(DecodeHeaderWords(r.fromRaw, hdmUtf8, false));
  r.subject = DecodeHeaderWords(GetHeaderFromFile(messageFile, "Subject: "), hdmUtf8, false);
}

void ResolveListServerRequester(TListServerRequest& r) {
  std::string field = r.replyToHeader;
  if (field.empty()) field = r.fromHeader;
  if (field.empty()) field = list_server::Cut(r.context.Get(list_server::CL::kSender));
  r.requester = list_server::RequesterForm(field);
  r.replyRecipients = r.requester;
  r.user = r.requester;
  // The owner test reads the sender identity of From as written: one
  // mailbox, never a list, a comment or a display name's decoded text.
  r.from = ParseSenderIdentity(r.fromRaw);
  r.owner = !r.from.empty() && IsListServerOwner(r.listServer, r.from);
}

void ProcessListServerCommands(TListServerRequest& r, bool confirmed) {
  // Without one address to act for and answer there is nothing to do.
  if (r.replyRecipients.empty() || !list_server::IsAddressArgument(list_server::Bare(r.user))) return;
  r.untouchedLine = r.commandLine;
  const std::string line = Trim(r.commandLine);
  const size_t blank = line.find_first_of(" \t");
  const std::string command = UpperCase(line.substr(0, blank));
  std::string arguments = blank == std::string::npos ? std::string() : Trim(line.substr(blank));
  const bool quiet = list_server::LS::kLimitSize.Get(r.listServer);

  if (list_server::LS::kModerated.Get(r.listServer)) {
    const size_t cut = arguments.find_first_of(" \t");
    const std::string given = list_server::Cut(arguments.substr(0, cut), list_server::kPasswordLength);
    if (given != list_server::LS::kModerationPassword.Get(r.listServer)) {
      SendListServerReply(r, lsrPassword, list_server::Text(TMessageText::cLSPassword), quiet);
      return;
    }
    // The password alone leaves no arguments.
    arguments = cut == std::string::npos ? std::string() : Trim(arguments.substr(cut + 1));
  }
  if (!r.owner && !list_server::NonOwnerMay(r.listServer, command)) {
    SendListServerReply(r, lsrRights, list_server::Text(TMessageText::cLSRights) + command, quiet);
    return;
  }

  std::vector<std::string> a;
  {
    TStringArray fields;
    SplitToArray(arguments, ',', fields, false);
    for (const std::string& f : fields) a.push_back(Trim(f));
    while (a.size() < 5) a.emplace_back();
  }
  const bool joinFamily =
      command == "JOIN" || command == "SUBSCRIBE" || command == "JOIN-DIGEST" || command == "SUBSCRIBE-DIGEST";
  const bool leaveFamily = command == "LEAVE" || command == "UNSUBSCRIBE" || command == "LEAVE-DIGEST" ||
                           command == "UNSUBSCRIBE-DIGEST" || command == "NORMAL" || command == "DIGEST" ||
                           command == "VACATION" || command == "NOVACATION";
  if (joinFamily || leaveFamily) {
    // The address and name go into a member line (and a pending request):
    // one address and a plain name, no field holding a control character.
    bool refused = (!a[1].empty() && !list_server::IsAddressArgument(list_server::WithDomain(a[1]))) ||
                   !list_server::IsSafeDisplayName(a[2]);
    for (const std::string& field : a) refused = refused || list_server::HasControlCharacter(field);
    if (refused) {
      SendListServerReply(r, lsrText, list_server::Text(TMessageText::cLSError) + r.untouchedLine, quiet);
      return;
    }
  }

  if (joinFamily) {
    list_server::Join(r, command, a, quiet, confirmed);
  } else if (leaveFamily) {
    list_server::Leave(r, command, a, quiet, confirmed);
  } else if (command == "LISTS") {
    SendListServerReply(r, lsrLists, "LISTS", false);
  } else if (command == "WHICH") {
    if (!arguments.empty()) r.user = arguments;
    SendListServerReply(r, lsrWhich, r.user, false);
  } else if (command == "RECIPIENTS" || command == "REVIEW") {
    const std::string list = list_server::WithDomain(arguments);
    if (list_server::ValidTarget(r, list))
      SendListServerReply(r, lsrRecipients, list, false);
    else
      SendListServerReply(r, lsrText, list_server::Text(TMessageText::cLSNoSuchMailingList) + list, false);
  } else if (command == "BL" || command == "BLACKLIST" || command == "WL" || command == "WHITELIST") {
    list_server::BlackWhiteList(r, command, arguments, a, quiet);
  } else if (command == "HELP") {
    SendListServerReply(r, lsrHelp, "", false);
  } else {
    SendListServerReply(r, lsrText, list_server::Text(TMessageText::cLSError) + r.untouchedLine, quiet);
  }
}

THandOn DeliverToListServer(TSMTPConnection& context, TAccountRecordView listServer, const std::string& recipient) {
  ReportAccountHandlerCall("list-server", listServer, recipient);
  TListServerRequest r(context, listServer);
  r.serverAddress = recipient;
  const TMessageFilePath messageFile = context.Get(list_server::CL::kMessageFile);
  ReadListServerRequestHeaders(r, messageFile);
  ResolveListServerRequester(r);

  // Mail that answers mail is never answered: a reply of this or another
  // list server, a bounce, an automatic answer would come back again.
  const std::string refusal = list_server::AutomaticMessage(r, messageFile);
  if (!refusal.empty()) {
    list_server::ListServerLog("List server " + list_server::LogSafe(recipient) + " does not answer " + refusal);
    return true;
  }
  if (r.requester.empty()) {
    list_server::ListServerLog("List server " + list_server::LogSafe(recipient) +
                               " does not answer a request without one reply address: " +
                               list_server::LogSafe(r.replyToHeader.empty() ? r.fromHeader : r.replyToHeader));
    return true;
  }

  if (list_server::LS::kDigest.Get(listServer) != 0) {
    std::string user, list, commandLine;
    if (ConfirmListRequest(listServer, r.subject, user, list, commandLine)) {
      // The stored user was checked when it was stored; read it as strictly
      // again all the same, as it becomes the reply's recipient.
      r.user = list_server::RequesterForm(user);
      if (r.user.empty()) return true;
      r.replyRecipients = r.user;
      r.listAddress = list;
      r.commandLine = commandLine;
      try {
        ProcessListServerCommands(r, true);
      } catch (...) {
      }
      return true;
    }
  }
  if (list_server::LS::kCommandInSubject.Get(listServer)) {
    // The command ends at the first line end a decoded Subject may carry.
    const std::string subject = r.subject.substr(0, r.subject.find_first_of("\r\n"));
    r.commandLine = list_server::Cut(TrimWhiteSpace(subject));
    try {
      ProcessListServerCommands(r, false);
    } catch (...) {
    }
    return true;
  }
  for (const std::string& line : list_server::BodyCommandLines(messageFile)) {
    r.commandLine = line;
    ResolveListServerRequester(r);
    try {
      ProcessListServerCommands(r, false);
    } catch (...) {
      // One failed line ends that line only.
    }
  }
  return true;
}
