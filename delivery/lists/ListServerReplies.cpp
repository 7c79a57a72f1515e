// List server replies and confirmations. The file is divided into:
//  - the built-in help text;
//  - the reply: context, From, header block, the body of every kind
//    (listings of served lists, subscriptions and members, text files);
//  - the confirmation file: tokens, storing, matching and removal under
//    lock 2 and the file's flock.
#include "delivery/lists/ListServerReplies.h"

#include <memory>

#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/DatabaseBackEnd.h"
#include "core/DomainUnit.h"
#include "core/MessageFileWriter.h"
#include "core/MessageTexts.h"
#include "core/StructureUnit.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/context/SystemVariables.h"
#include "delivery/lists/ListMembers.h"
#include "delivery/queue/MessageDelivery.h"
#include "delivery/queue/SystemMessages.h"
#include "delivery/queue/SettleStep.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"
#include "platform/Random.h"

namespace list_server_replies {

using CL = TSMTPConnectionLayout;
using LS = TUserSettings::List;

// Index given to ConfigText for the folder that holds both the reply message under construction
// and the temporary export of a database list's members.
constexpr int32_t kReplyTempFolder = 22;
// The same global lock number that the member-file edits use, so confirmation changes and member
// changes take turns on one lock.
constexpr uint8_t kListFileLock = 2;
constexpr size_t kShortText = 255;
// SendListServerReply cuts the generated message id to this many bytes before storing it in the
// connection.
constexpr size_t kMessageIdLength = 31;
// An entry stamped 10:00 is honoured until 14:00; ConfirmListRequest drops it once the stamp plus
// this span lies before the current local time.
constexpr platform::TDateTime kConfirmationLifetime = 4.0 / 24.0;  // 4 hours as a day fraction
// Must stay even: NewListConfirmationToken draws half as many random bytes and writes two digits
// for each, so 16 digits come from 8 bytes.
constexpr int kTokenHexDigits = 16;

// line counts from 1. SendListServerReply asks for the numbers 1 to kListServerHelpLineCount, so
// an entry numbered above that constant is not sent; raise the constant when text is added at the
// end.
struct THelpLine {
  int line;
  const char* text;
};

// The built-in help; lines not listed are empty.
constexpr THelpLine kHelpLines[] = {
    {1, "List server commands:"},
    {3, "JOIN or SUBSCRIBE (JOIN-DIGEST or SUBSCRIBE-DIGEST)"},
    {4, "The join or subscribe commands are used by users, who want to join the list. This commands are only "
        "accepted if allowed by the list server. Otherwise, the owner gets a messages about the user request."},
    {6, "Usage:"},
    {7, "join [password] {listname}, [mail address], [full name], [flags], [fields]"},
    {8, "or"},
    {9, "subscribe [password] {listname}, [mail address], [full name], [flags], [fields]"},
    {11, "The values inside the braces are optional. If no mail address is given, the known values will be used."},
    {13, "LEAVE or UNSUBSCRIBE"},
    {15, "Users can leave the list automatically using the leave or unsubscribe command."},
    {17, "Usage:"},
    {18, "leave [password] {listname}, [mail address]"},
    {19, "or"},
    {20, "unsubscribe [password] {listname}, [mail address]"},
    {22, "The values inside the braces are optional. If no mail address is given, the known values will be used."},
    {24, "NORMAL or DIGEST"},
    {26, "Users can change the mode of their subscription either to normal or to digest."},
    {28, "Usage:"},
    {29, "NORMAL [password] {listname}, [mail address]"},
    {30, "or"},
    {31, "DIGEST [password] {listname}, [mail address]"},
    {33, "VACATION or NOVACATION"},
    {35, "Users can change the vacation mode of their subscription either to on or off."},
    {37, "Usage:"},
    {38, "VACATION [password] {listname}, [mail address]"},
    {39, "or"},
    {40, "NOVACATION [password] {listname}, [mail address]"},
    {42, "LISTS"},
    {43, "Use this command to get a list of all local public mailing lists that are served by this server."},
    {45, "Usage:"},
    {46, "lists [password]"},
    {48, "WHICH"},
    {49, "This command gives you listing of all mailing lists to which you have subscribed."},
    {51, "Usage:"},
    {52, "which [password] [mail address]"},
    {54, "The values inside the braces are optional. If no mail address is given, the known values will be used."},
    {56, "RECIPIENTS or REVIEW"},
    {57, "Get a listing of all members of the specified mailing list."},
    {59, "Usage:"},
    {60, "recipients [password] {list}"},
    {61, "or"},
    {62, "review [password] {list}"},
    {64, "BLACKLIST or WHITELIST (BL or WL)"},
    {65, "Use this command to add a new black or white list item to the user black & white list."},
    {67, "Usage:"},
    {68, "blacklist [password] {email}, [sender], [\"remove\"]"},
    {69, "or"},
    {70, "whitelist [password] {email}, [sender], [\"remove\"]"},
    {72, "HELP"},
    {73, "Use this command to get a description of all listmanager commands (This file)."},
    {75, "Usage:"},
    {76, "help [password]"},
};

// The limit counts bytes, not characters; a shorter string passes through unchanged.
std::string Cut(std::string s, size_t n = kShortText) {
  if (s.size() > n) s.resize(n);
  return s;
}

std::string Text(TMessageText id) { return GetMessageText(id); }

// The domain of an address, lower-cased; the primary domain when it has none.
std::string DomainOf(const std::string& address) {
  std::string alias, domain;
  SplitAddressAliasDomain(ExtractEmailAddress(address, true), alias, domain, false);
  return LowerCase(domain);
}

std::string DisplayNameOf(TAccountRecordView account) {
  return Trim(GetFieldByIndex(TUserSettings::kNameText.Get(account), 0, ';'));
}
// Item 0 of the alias list stands for the account wherever its address is written out; further
// aliases do not appear in the reports.
std::string AliasOf(TAccountRecordView account) {
  return GetFieldByIndex(TUserSettings::kAliases.Get(account), 0, ';');
}

// The path of item index of a ";"-list, resolved against the configuration
// folder; empty when the item is.
std::string ResolvedItem(const std::string& list, int index) {
  // An empty item is answered before the path is resolved, so callers can read an empty result as
  // "not configured".
  const std::string item = GetFieldByIndex(list, index, ';');
  if (item.empty()) return std::string();
  std::string path;
  ResolveConfigPath(item, "", path, false);
  return path;
}

// Every record of a domain's enumeration with the query; fn answers true
// to stop.
template <typename Fn>
void ForEachAccount(const std::string& domain, const std::string& query, Fn&& fn) {
  // A failed begin returns without an end call. After a successful begin, both running out of
  // records and a true from fn leave through the loop, so EndAccountEnum still runs.
  auto e = std::make_unique<TAccountEnum>();
  if (!BeginAccountEnum(domain, *e, query, 0, false)) return;
  // A true result from NextAccountEnum means there is no further record, hence the negation.
  while (!NextAccountEnum(*e))
    if (fn(TAccountRecordView(AccountEnumRecord(*e)))) break;
  EndAccountEnum(*e);
}

// "name <alias@domain>".
std::string ListedAccount(TAccountRecordView account, const std::string& domain) {
  return DisplayNameOf(account) + " <" + AliasOf(account) + "@" + domain + ">";
}

// ---- The body ------------------------------------------------------------------

// The reply's body, kept as message data: every line (a member's name, a
// served list's line, an expanded text) goes in through SMTPDataText.
class TReplyBody {
public:
  void Line(const std::string& line) { text_ += SMTPDataText(line, true).EndLine(); }
  // The other body is already message data, so it is joined as it is; sending it through Line
  // again would double its leading dots a second time.
  void Append(const TReplyBody& more) { text_ += more.text_; }
  const SMTPData& Data() const { return text_; }

private:
  SMTPData text_;
};

// A text file's lines with the request's variables expanded (no includes,
// no programs: the request came by mail) and a leading "." doubled. False
// when the file cannot be read.
bool AppendTextFile(TListServerRequest& r, TReplyBody& body, const std::string& file) {
  // The whole file is loaded before the first line is written, so a false result leaves the body
  // untouched. AppendChangeReport relies on this.
  std::vector<std::string> lines;
  if (file.empty() || !TryLoadFileLines(file, lines)) return false;
  for (const std::string& raw : lines) {
    body.Line(ExpandSystemVariables(&r.context, raw, true, false));
  }
  return true;
}

// Answers LISTS from one of two sources. A configured served-lists file with member source 0 is
// copied line by line; otherwise the server's own domain is enumerated. A configured file that
// cannot be read lists nothing and does not fall back to the domain, which matches the rule of
// IsServedList.
void AppendServedLists(TListServerRequest& r, TReplyBody& body) {
  const std::string servedFile = ResolvedItem(LS::kMemberFile.Get(r.listServer), 0);
  if (!servedFile.empty() && LS::kMemberSource.Get(r.listServer) == 0) {
    std::vector<std::string> lines;
    if (TryLoadFileLines(servedFile, lines))
      for (const std::string& line : lines) body.Line(line);
    return;
  }
  const std::string domain = DomainOf(r.serverAddress);
  ForEachAccount(domain, "U_Type = 1", [&](TAccountRecordView a) {
    // The list server is itself a list account, so the flag test keeps it and other list servers
    // out of the listing. The false below lets the enumeration go on.
    if (TUserSettings::kType.Get(a) == kAccountList && !LS::kListServer.Get(a)) body.Line(ListedAccount(a, domain));
    return false;
  });
}

// Whether a member file has a line for bare (lower-cased), read with the
// member-line reader; with receivesOnly the line's flags must have bit 1.
bool MemberFileHas(const std::string& file, const std::string& bare, bool receivesOnly, uint8_t defaultFlags) {
  std::vector<std::string> lines;
  if (file.empty() || !TryLoadFileLines(file, lines)) return false;
  for (const std::string& raw : lines) {
    // member goes in as the whole line and comes back as the address to compare, while flags
    // receives the line's own flags. The cut applies the same line limit that
    // AppendMemberFileLines uses.
    std::string member = Cut(raw, kMaxListMemberLine), flags;
    ParseListMemberLine(member, flags, true);
    if (member.empty() || LowerCase(member) != bare) continue;
    // A matching line without the receive flag does not end the search, because a later line for
    // the same address may have it. defaultFlags is passed along for lines that leave the flags to
    // the list.
    if (!receivesOnly || TestListMemberFlag(flags, kMemberReceives, defaultFlags)) return true;
  }
  return false;
}

// Answers WHICH by searching the member file of each served list for the user. With a served-lists
// file the lists are those it names and the user must be set to receive; without one, the lists of
// the server's domain are enumerated and any line naming the user is enough.
void AppendSubscriptions(TListServerRequest& r, TReplyBody& body, const std::string& user) {
  const std::string bare = LowerCase(ExtractEmailAddress(user, true));
  const std::string servedFile = ResolvedItem(LS::kMemberFile.Get(r.listServer), 0);
  std::vector<std::string> written;
  // Keeps a list from being reported twice, for instance when the served-lists file names it on
  // two lines that differ in case.
  auto once = [&](const std::string& line) {
    for (const std::string& w : written)
      if (SameText(w, line)) return;
    written.push_back(line);
    body.Line(line);
  };
  if (!servedFile.empty() && LS::kMemberSource.Get(r.listServer) == 0) {
    std::vector<std::string> lines;
    if (!TryLoadFileLines(servedFile, lines)) return;
    for (const std::string& line : lines) {
      // The line may carry more than a bare address, so the address is extracted first. Blank
      // lines, unknown addresses and accounts that are not lists are passed over without a
      // message.
      const std::string address = ExtractEmailAddress(Trim(line), true);
      TUserSettings list;
      if (address.empty() || !FindAccountByAddress(address, list.bytes, true) ||
          TUserSettings::kType.Get(list.bytes) != kAccountList)
        continue;
      // The default flags come from the list being examined, not from the list server, since each
      // list has its own default.
      if (MemberFileHas(ListMemberFileOf(list.bytes), bare, true, LS::kDefaultMemberFlags.Get(list.bytes)))
        once(address);
    }
    return;
  }
  // Flags are not read here: every line that names the user counts.
  const std::string domain = DomainOf(r.serverAddress);
  ForEachAccount(domain, "U_Type = 1", [&](TAccountRecordView a) {
    if (TUserSettings::kType.Get(a) == kAccountList && !LS::kListServer.Get(a) &&
        MemberFileHas(ListMemberFileOf(a), bare, false, 0))
      once(ListedAccount(a, domain));
    return false;
  });
}

// Field 0 of every line of a member file and the total; nothing after the
// heading when the file cannot be read.
void AppendMemberFileLines(TReplyBody& body, const std::string& file) {
  std::vector<std::string> lines;
  if (file.empty() || !TryLoadFileLines(file, lines)) return;
  // Field 0 alone goes into the report; the flags and the fields after them stay out of the reply.
  for (const std::string& line : lines) body.Line(GetFieldByIndex(Cut(line, kMaxListMemberLine), 0, ';'));
  body.Line("");
  body.Line(Text(TMessageText::lsAllRecipientsTotal) + std::to_string(lines.size()));
}

// Answers RECIPIENTS according to where the list takes its members from: 0 is the member file, 5 a
// database export, 1 the users of the list's own domain. Other values walk the users of all
// domains, with 3 keeping domain administrators and 4 server administrators.
void AppendMembers(TListServerRequest& r, TReplyBody& body) {
  const TAccountRecordView list(r.target.bytes);
  const uint8_t source = LS::kMemberSource.Get(list);
  if (source == 0) {
    AppendMemberFileLines(body, ListMemberFileOf(list));
    return;
  }
  if (source == 5) {
    // Without the database layer the reply keeps its heading and gets no members.
    if (!EnsureDatabaseLayer(false)) return;
    platform::File created;
    std::string exportFile;
    // Creating the file reserves a unique name; it is closed at once because the export is given
    // the name, not the handle. From here on the path must reach DeleteFileByName, or the member
    // list would stay behind in the temporary folder.
    if (!CreateFileWithUniqueName(ConfigText(kReplyTempFolder), ".tmp", created, exportFile)) return;
    created.Close();
    std::string parameters, rest;
    SplitListDatabaseSource(ListDatabaseSourceOf(list), parameters, rest);
    int32_t exported = 0;
    UseDatabasePool(true);
    // An exception from the export is swallowed so that the pool is switched off again and the
    // file deleted. exported is then still 0, so no member lines are added.
    try {
      exported = CallDBEmailFile(parameters.c_str(), rest.c_str(), exportFile.c_str(), nullptr);
    } catch (...) {
    }
    UseDatabasePool(false);
    if (exported != 0) AppendMemberFileLines(body, exportFile);
    DeleteFileByName(exportFile, false);
    return;
  }
  // Shared by the sources that take members from user accounts. The callback answers false for
  // skipped accounts too, because true would end the whole enumeration.
  auto addUsers = [&](const std::string& domain) {
    ForEachAccount(domain, "U_Type = 0", [&](TAccountRecordView a) {
      if (TUserSettings::kType.Get(a) != kAccountUser) return false;
      if (source == 3 && !TUserSettings::User::kDomainAdmin.Get(a)) return false;
      if (source == 4 && !TUserSettings::User::kServerAdmin.Get(a)) return false;
      const std::string address = AliasOf(a) + "@" + domain;
      const std::string name = DisplayNameOf(a);
      body.Line(name.empty() ? address : name + " <" + address + ">");
      return false;
    });
  };
  if (source == 1) {
    // The domain is that of the list asked about, which can differ from the list server's domain.
    addUsers(DomainOf(r.listAddress));
  } else {
    const int32_t count = DomainCount();
    for (int32_t i = 0; i < count; ++i) addUsers(LowerCase(GetDomainNameByIndex(i)));
  }
}

// Kinds 5 and 9: the target's owners get the reply when its bit is set;
// the text, then the welcome or goodbye file.
void AppendChangeReport(TListServerRequest& r, TReplyBody& body, const std::string& text, int ownerBit,
                        int fileItem, std::string& recipients) {
  // The subscribed reply passes 0 for both ownerBit and fileItem, the unsubscribed reply passes 1
  // for both. With flags of 2 (binary 10), bit 0 is clear and bit 1 set, so the owners hear of
  // members leaving but not of members joining.
  const TAccountRecordView list(r.target.bytes);
  if ((LS::kFlags2461.Get(list) >> ownerBit) & 1) {
    // The owners are added to the caller's delivery list and not to the request, so
    // r.replyRecipients stays as it was for the headers.
    const std::string owners = LS::kModerator.Get(list);
    if (!Trim(owners).empty()) recipients += ";" + owners;
  }
  body.Line(text);
  const std::string file = ResolvedItem(LS::kPaths.Get(list), fileItem);
  // The file is expanded into a body of its own so that the separating blank line is written only
  // if the file could be read.
  TReplyBody fileBody;
  if (AppendTextFile(r, fileBody, file)) {
    body.Line("");
    body.Append(fileBody);
  }
}

// ---- The confirmation file ----------------------------------------------------------

// Holds lock 2 and the exclusive flock of the confirmation file; reopens a
// file that was replaced while it waited. With create a missing file is
// made (mode 0600: it holds the tokens).
class TConfirmationFileLock {
public:
  TConfirmationFileLock(const std::string& name, bool create) : guard_(kListFileLock) {
    // Each try opens the file afresh, and the previous handle is closed when its iteration ends.
    // After eight replaced files in a row ok() stays false and the caller gives up.
    for (int attempt = 0; attempt < 8; ++attempt) {
      platform::File f;
      if (f.Open(name, false, platform::FileAccess::ReadWrite,
                 create ? platform::FileCreate::OpenOrCreate : platform::FileCreate::OpenExisting, true) != 0)
        return;
      if (platform::LockFile(f, true) != 0) return;
      // Writers rename a new file over this name, so a process that waited for the flock may now
      // hold the old file. Editing from that content would lose the other process's change; the
      // comparison detects it and the loop opens the name again.
      if (platform::IsSameFile(f, name, false)) {
        file_ = std::move(f);
        ok_ = true;
        return;
      }
    }
  }
  bool ok() const { return ok_; }
  // The whole content; false when a read failed.
  bool Read(std::string& content) {
    // Reads from the handle's current position to the end, so it is meant to be called once for
    // each lock object.
    content.clear();
    char buffer[65536];
    for (;;) {
      size_t got = 0;
      if (file_.Read(buffer, sizeof buffer, got) != 0) return false;
      content.append(buffer, got);
      // A read that does not fill the buffer marks the end. A file of exactly 65536 bytes takes a
      // second read that returns 0 bytes.
      if (got < sizeof buffer) return true;
    }
  }

private:
  // Declared before file_ on purpose of order: the global lock is taken before the file is opened,
  // and since members are destroyed in reverse, the file is closed before the global lock is
  // released.
  TGlobalLockGuard guard_;
  platform::File file_;
  bool ok_ = false;
};

// A decimal stamp as written by AddListConfirmation; nothing when the text
// is not one or names no valid date and time.
std::optional<platform::TDateTime> ReadStamp(const std::string& text) {
  // The longest 32-bit value, -2147483648, has 11 characters. The limit also keeps the sum below
  // well within 64 bits, so it cannot overflow.
  if (text.empty() || text.size() > 11) return std::nullopt;
  size_t i = text[0] == '-' ? 1 : 0;
  // A lone "-" has no digits and is refused.
  if (i == text.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  if (text[0] == '-') value = -value;
  // The range is checked before the value is narrowed to a DOS stamp; a larger number would
  // otherwise turn into some other date.
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return platform::DosToDateTime(platform::TDosDateTime(value));
}

}  // namespace list_server_replies



// The result serves as the From header and as the end of the LISTS heading. A fixed sender without
// "<" is taken as a bare address and gets angle brackets; one that has "<" is used as written.
// Without a fixed sender the account's first name and first alias are combined.
std::string ListServerReplyFrom(const TListServerRequest& r) {
  if (list_server_replies::LS::kFixedSenderMode.Get(r.listServer) != 0) {
    const std::string from = list_server_replies::LS::kFixedSender.Get(r.listServer);
    return from.find('<') == std::string::npos ? "<" + from + ">" : from;
  }
  const std::string address = "<" + list_server_replies::AliasOf(r.listServer) + "@" +
                              list_server_replies::DomainOf(r.serverAddress) + ">";
  const std::string name = list_server_replies::DisplayNameOf(r.listServer);
  return name.empty() ? address : name + " " + address;
}

// Returns an empty string for a number not in the table, which the help reply then writes as a
// blank line; numbers 2 and 5 are such gaps.
std::string ListServerHelpLine(int n) {
  for (const list_server_replies::THelpLine& h : list_server_replies::kHelpLines)
    if (h.line == n) return h.text;
  return std::string();
}

// Builds the reply as a temporary message file, filling the body by kind, and then hands it to
// delivery or deletes it. text becomes part of the subject and, depending on the kind, the body's
// message, the end of its heading or the address to look up. quiet suppresses the sending of every
// kind but help; the message is still built and then removed.
void SendListServerReply(TListServerRequest& r, uint8_t kind, const std::string& text, bool quiet) {
  const bool send = !quiet || kind == lsrHelp;
  TSMTPConnection& c = r.context;
  TSMTPConnection n;
  n.addressedFromMessage = true;  // answers the request's sender
  // The reply carries on the depth of the request instead of starting with that of a new
  // connection.
  n.Set(list_server_replies::CL::kDepth, c.Get(list_server_replies::CL::kDepth));
  // Chooses the envelope sender: 0 the null sender, which by SMTP convention gets no bounces, 1
  // the sender of the request, anything else the first moderator's address.
  switch (list_server_replies::LS::kEnvelopeSender.Get(r.listServer)) {
    case 0:
      n.Set(list_server_replies::CL::kSender, std::string("<>"));
      break;
    case 1:
      n.Set(list_server_replies::CL::kSender, c.Get(list_server_replies::CL::kSender));
      break;
    default:
      n.Set(list_server_replies::CL::kSender, ExtractEmailAddress(GetFieldByIndex(list_server_replies::LS::kModerator.Get(r.listServer), 0, ';'), false));
      break;
  }
  n.Set(list_server_replies::CL::kMessageId, list_server_replies::Cut(GenerateMessageID(), list_server_replies::kMessageIdLength));
  const std::string from = ListServerReplyFrom(r);

  TMessageFileWriter out;
  // The file is created before any body is collected; if that fails, nothing is sent and the new
  // connection is reset here as it is at the normal end.
  if (!out.CreateUnique(ConfigText(list_server_replies::kReplyTempFolder), ".tmp")) {
    ResetConnection(n, true);
    return;
  }
  const TMessageFilePath fileName = out.Name();
  n.Set(list_server_replies::CL::kMessageFile, fileName);

  // A copy, because the subscribed and unsubscribed reports may append the list's owners to it.
  std::string recipients = r.replyRecipients;
  list_server_replies::TReplyBody body;
  switch (kind) {
    case lsrHelp: {
      // Item 0 of this setting is the help file and item 1 the text of the confirmation request.
      // The built-in help is used when item 0 is empty.
      const std::string helpFile = list_server_replies::ResolvedItem(list_server_replies::LS::kHelpFiles.Get(r.listServer), 0);
      if (!helpFile.empty())
        list_server_replies::AppendTextFile(r, body, helpFile);
      else
        for (int i = 1; i <= kListServerHelpLineCount; ++i) body.Line(ListServerHelpLine(i));
      break;
    }
    case lsrLists:
      body.Line(list_server_replies::Text(TMessageText::lsAllLists) + from);
      body.Line("");
      list_server_replies::AppendServedLists(r, body);
      break;
    case lsrWhich:
      body.Line(list_server_replies::Text(TMessageText::lsAllWhich) + text);
      body.Line("");
      // For this kind text must be the user's address: it ends the heading and is also what the
      // member files are searched for.
      list_server_replies::AppendSubscriptions(r, body, text);
      break;
    case lsrRecipients:
      body.Line(list_server_replies::Text(TMessageText::lsAllRecipients) + text);
      body.Line("");
      list_server_replies::AppendMembers(r, body);
      break;
    case lsrSubscribed:
      list_server_replies::AppendChangeReport(r, body, text, 0, 0, recipients);
      break;
    case lsrUnsubscribed:
      list_server_replies::AppendChangeReport(r, body, text, 1, 1, recipients);
      break;
    case lsrConfirm: {
      // A configured file replaces both built-in lines, so it has to carry the instructions for
      // confirming itself.
      const std::string textFile = list_server_replies::ResolvedItem(list_server_replies::LS::kHelpFiles.Get(r.listServer), 1);
      if (!textFile.empty()) {
        list_server_replies::AppendTextFile(r, body, textFile);
      } else {
        body.Line(text);
        body.Line(list_server_replies::Text(TMessageText::cLSConfirmA));
      }
      break;
    }
    default:
      body.Line(text);
      break;
  }

  // Built from r.replyRecipients and not from recipients, so owners added for delivery are not
  // passed to the headers.
  THeaderBlock head = SystemMessageHeaders(from, r.replyRecipients, list_server_replies::Text(TMessageText::cLSListServer) + text,
                                           nullptr, false, false, true);
  // The added line end makes the blank line that separates headers from body. The body is already
  // message data and is joined without a second conversion.
  bool ok = WriteSMTPData(out, SMTPDataText(head.Text() + "\r\n", true) + body.Data());
  // Close stands on the left so that it runs even after a failed write; with the operands swapped,
  // a failure would skip it.
  ok = out.Close() && ok;
  // A message that could not be written completely is deleted like a quiet one and never
  // delivered. Once it is handed to delivery, this function does not touch the file again.
  if (ok && send)
    static_cast<void>(DeliverMadeMessage(n, TMadeMark::AnswerTo(c), recipients, true, false, nullptr, "List server reply"));  // settled by: the made message
  else
    TMessageFileWriter::Delete(fileName);
  ResetConnection(n, true);
}

// The confirmations lie beside the served-lists file, under its name plus a suffix. With no such
// file configured the result is empty, and both AddListConfirmation and ConfirmListRequest answer
// false.
std::string ListConfirmationFile(TAccountRecordView listServer) {
  const std::string served = list_server_replies::ResolvedItem(list_server_replies::LS::kMemberFile.Get(listServer), 0);
  return served.empty() ? std::string() : served + ".confirm.dat";
}

// Joins the message file's name without its folder, a dash and 16 random hex digits. For
// "in/ab12.tmp" without extension the token starts with "ab12-"; with the extension it starts with
// "ab12.tmp-".
std::string NewListConfirmationToken(const std::string& messageFile, bool withExtension) {
  const size_t slash = messageFile.find_last_of("\\/");
  std::string name = slash == std::string::npos ? messageFile : messageFile.substr(slash + 1);
  if (!withExtension) {
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos) name.resize(dot);
  }
  unsigned char bytes[list_server_replies::kTokenHexDigits / 2];
  // The random digits keep two tokens made from the same file name apart.
  platform::RandomBytes(bytes, sizeof bytes);
  static const char kHex[] = "0123456789abcdef";
  name += '-';
  for (unsigned char b : bytes) {
    // High half first, then low half: the byte 0x3f gives "3f".
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return name;
}

// Appends one pending command to the confirmation file. The content is read, extended and written
// back under a single lock, so entries added by other processes in between are kept. False means
// nothing was stored, and the token cannot be confirmed.
bool AddListConfirmation(TAccountRecordView listServer, const std::string& userText, const std::string& list,
                         const std::string& token, const std::string& commandLine, platform::TDateTime time) {
  const std::string file = ListConfirmationFile(listServer);
  if (file.empty()) return false;
  list_server_replies::TConfirmationFileLock lock(file, true);
  std::string content;
  if (!lock.ok() || !lock.Read(content)) return false;
  // If the last line lacks its line end, the new entry would otherwise run into it and spoil both.
  if (!content.empty() && content.back() != '\n') content += "\r\n";
  // ConfirmListRequest reads these fields by position: 0 user, 1 list, 2 stamp, 3 token, 4 command
  // line. The command line is encoded because a raw ";" or line end would break the entry apart.
  // list and token are written as given and must contain neither.
  content += GetFieldByIndex(userText, 0, ';') + ";" + list + ";" +
             std::to_string(platform::DateTimeToDos(time)) + ";" + token + ";" + UrlEncodeText(commandLine) +
             "\r\n";
  return platform::ReplaceFile(file, false, content, true) == 0;
}

// Fills the gap with the last entry instead of shifting the rest, so order is not kept: removing
// index 1 from A, B, C, D leaves A, D, C. An index past the end changes nothing.
void RemoveConfirmationEntry(std::vector<std::string>& entries, size_t index) {
  if (index >= entries.size()) return;
  if (index + 1 != entries.size()) entries[index] = std::move(entries.back());
  entries.pop_back();
}

// Looks for a pending entry whose token occurs in the subject, returns its user, list and command
// line, and removes it from the file. Expired entries met on the way are dropped as well.
bool ConfirmListRequest(TAccountRecordView listServer, const std::string& subject, std::string& user,
                        std::string& list, std::string& commandLine) {
  const std::string file = ListConfirmationFile(listServer);
  if (file.empty()) return false;
  // A missing file is not created here: it means there is nothing to confirm.
  list_server_replies::TConfirmationFileLock lock(file, false);
  std::string content;
  if (!lock.ok() || !lock.Read(content) || content.empty()) return false;

  std::vector<std::string> entries;
  for (const std::string& line : SplitTextLines(content)) {
    std::string entry = Trim(line);
    if (!entry.empty()) entries.push_back(std::move(entry));
  }
  const platform::TDateTime now = platform::NowLocal();
  bool changed = false, found = false;
  // Runs from the last index to 0. Removal moves the last entry into the gap, and going backwards
  // that entry has already been examined, so none is skipped.
  for (size_t i = entries.size(); i-- > 0;) {
    const std::optional<platform::TDateTime> stamp = list_server_replies::ReadStamp(GetFieldByIndex(entries[i], 2, ';'));
    if (!stamp) continue;  // an unreadable stamp stays
    if (*stamp + list_server_replies::kConfirmationLifetime < now) {
      RemoveConfirmationEntry(entries, i);
      changed = true;
      continue;
    }
    const std::string token = GetFieldByIndex(entries[i], 3, ';');
    // An empty token would be found in any subject, so it is ruled out first. The search is
    // case-sensitive and accepts the token anywhere, for example after a reply prefix.
    if (token.empty() || subject.find(token) == std::string::npos) continue;
    user = GetFieldByIndex(entries[i], 0, ';');
    list = GetFieldByIndex(entries[i], 1, ';');
    // The limit applies after decoding, so it measures the command itself and not its longer
    // encoded form.
    commandLine = list_server_replies::Cut(UrlDecodeText(GetFieldByIndex(entries[i], 4, ';'), false));
    RemoveConfirmationEntry(entries, i);
    found = changed = true;
    // One message confirms one entry. Entries at lower indexes are not checked for age in this
    // call and are written back as they are.
    break;
  }
  // found is never set without changed, so leaving here cannot lose a match; it avoids rewriting
  // an identical file.
  if (!changed) return false;
  std::string data;
  for (const std::string& entry : entries) data += entry + "\r\n";
  // When the last entry is gone the file is deleted; AddListConfirmation creates it again when
  // needed.
  const bool written = data.empty() ? platform::DeleteFile(file, false) == 0
                                    : platform::ReplaceFile(file, false, data, true) == 0;
  // A match counts only if its removal reached the disk, otherwise the same token could run the
  // command again. The output strings may already be filled when the result is false, so callers
  // must go by the result.
  return found && written;
}
