// Automatic answers of user accounts: the responder text, return receipts,
// and the notice that a mailing list refused a message for its size.
//
// The file is divided into:
//  - the checks before an answer (norespond.dat, the date range);
//  - respond.dat, the senders already answered, rewritten under a lock;
//  - the responder file: where it may lie, its search order, its read;
//  - the composition of the three kinds of message and SendAutoResponse.
//
// Every answer is a new message file in the temporary folder (setting 22)
// with a new context from the null sender, handed to DeliverMessage.
#include "delivery/accounts/AutoResponder.h"

#include <cerrno>
#include <cmath>
#include <set>
#include <string_view>
#include <vector>

#include "core/AccountSideFiles.h"
#include "core/AddressUnit.h"
#include "core/AutomaticAnswer.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/DomainUnit.h"
#include "core/FileBelow.h"
#include "core/MessageFileWriter.h"
#include "core/MessageTexts.h"
#include "core/StructureUnit.h"
#include "core/TextHelpers.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/context/SystemVariables.h"
#include "delivery/queue/MessageDelivery.h"
#include "delivery/queue/SystemMessages.h"
#include "delivery/queue/SettleStep.h"
#include "foundation/FileUnit.h"
#include "foundation/MimePartUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"

namespace autoresponder_detail {

// Configuration settings read here.
constexpr int32_t kResponderTempFolder = 22;

constexpr const char* kRespondFile = "respond.dat";
constexpr const char* kNoRespondFile = "norespond.dat";
constexpr const char* kDefaultResponderFile = "responder.dat";
// A responder file larger than this counts as missing: none of it is read.
constexpr int64_t kResponderFileMaxBytes = int64_t(1) << 20;
// At most this many refused names are remembered for the log.
constexpr size_t kRefusedNamesLogged = 256;

// Responder modes (bits 0-1 of the responder byte).
constexpr uint8_t kModeReceipt = 0;
constexpr uint8_t kModeOncePerSender = 2;
constexpr uint8_t kModeOncePerPeriod = 3;

using L = TSMTPConnectionLayout;
using S = TUserSettings;
using U = TUserSettings::User;

// The first "%s" of a message text filled with value.
std::string FillFirst(std::string text, const std::string& value) {
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, value);
  return text;
}

bool StartsWithNoCase(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameText(std::string_view(text).substr(0, prefix.size()), prefix);
}

// Today as a whole day number (days since 1899-12-30, local time).
int64_t Today() { return int64_t(std::floor(platform::NowLocal())); }

// ---- Checks before an answer ----------------------------------------------
// (Automatic and list messages: AutomaticAnswerRefusal, core/AutomaticAnswer.h.)

// One norespond.dat pattern against the sender (bare address): with "@" the
// whole address, without it the domain; a leading "@" is dropped first.
bool NoRespondPatternMatches(std::string pattern, const std::string& address) {
  pattern = LowerCase(Trim(pattern));
  if (!pattern.empty() && pattern[0] == '@') pattern.erase(0, 1);
  if (pattern.empty()) return false;
  const std::string subject = pattern.find('@') != std::string::npos ? LowerCase(address) : GetEmailDomain(address);
  return WildcardMatch(subject, pattern);
}

// True when a line of the folder's norespond.dat has a pattern matching the
// sender. A missing file blocks nobody.
bool IsSenderBlocked(const std::string& folder, const std::string& address) {
  if (folder.empty()) return false;
  std::string content;
  // A side file of the mailbox folder: a link in its place blocks nobody.
  // not a holder's file: a fixed name in the account's folder.
  if (!LoadSideFile(folder + kNoRespondFile, content)) return false;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    const std::string line = StripLineComments(std::string_view(content).substr(start, end - start));
    start = end + 1;
    size_t from = 0;
    while (from <= line.size()) {
      size_t semi = line.find(';', from);
      if (semi == std::string::npos) semi = line.size();
      if (NoRespondPatternMatches(line.substr(from, semi - from), address)) return true;
      from = semi + 1;
    }
  }
  return false;
}

// The date range after the ";" of the responder text: true when today lies
// inside it, or when there is none. An unreadable date counts as 0, so an
// unreadable to date stops every answer.
bool TodayInResponderRange(const std::string& range, int64_t today) {
  if (Trim(range).empty()) return true;
  const size_t dash = range.find('-');
  const std::string fromText = range.substr(0, dash);
  const std::string toText = dash == std::string::npos ? std::string() : range.substr(dash + 1);
  const double from = std::floor(TextToDateYMD(Trim(fromText)));
  const double to = std::floor(TextToDateYMD(Trim(toText)));
  return !(double(today) < from || double(today) > to);
}

// ---- respond.dat ----------------------------------------------------------

std::string ReadOpenFile(platform::File& file) {
  std::string content;
  char buffer[8192];
  for (;;) {
    size_t got = 0;
    if (file.Read(buffer, sizeof buffer, got) != 0 || got == 0) break;
    content.append(buffer, got);
  }
  return content;
}

// Decides from respond.dat's content whether the address is answered now,
// and gives the new content (the address's line replaced or added).
bool DecideFromRespondFile(const std::string& content, const std::string& address, uint8_t mode,
                           int64_t period, int64_t today, std::string& newContent) {
  bool found = false;
  int64_t lastDay = 0;
  newContent.clear();
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (Trim(line).empty()) continue;
    const size_t semi = line.find(';');
    if (SameText(Trim(line.substr(0, semi)), address)) {
      if (!found) lastDay = semi == std::string::npos ? 0 : TextToInteger(Trim(line.substr(semi + 1)), true);
      found = true;
      continue;
    }
    newContent += line + "\r\n";
  }
  if (found && !(mode == kModeOncePerPeriod && lastDay > 0 && lastDay + period <= today)) return false;
  newContent += address + ";" + std::to_string(today) + "\r\n";
  return true;
}

// Modes 2 and 3: whether the address is answered now; when it is, its line
// in respond.dat records today. respond.dat is read and rewritten under an
// exclusive lock on the file itself and replaced through a rename, so two
// answers at once lose no line and no temporary copy looks like a message
// (the copy's name is not a message name). A file that cannot be read
// counts as empty; one that cannot be rewritten keeps its content.
bool CheckAndRecordAnswer(const std::string& folder, const std::string& address, uint8_t mode, int64_t period,
                          int64_t today) {
  std::string newContent;
  if (folder.empty()) return DecideFromRespondFile("", address, mode, period, today, newContent);
  const std::string name = folder + kRespondFile;
  // Each retry means another writer's update has landed; the bound only
  // ends the wait for a file that is replaced without end.
  bool madeFolder = false;
  for (int round = 0; round < 10000; ++round) {
    platform::File file;
    // not a holder's file: respond.dat, a fixed name in the account's folder.
    int err = file.OpenNoFollow(name, false, platform::FileAccess::ReadWrite, platform::FileCreate::OpenOrCreate);
    if (err == ENOENT && !madeFolder) {
      // A mailbox that has not been made yet: made now, as storing would.
      madeFolder = true;
      // not a holder's file: the account's own folder, made as storing would.
      if (!ForceDirectoriesByName(folder, false)) break;
      continue;
    }
    if (err == ELOOP) {
      // A link in its place is replaced itself, never followed.
      if (platform::ReplaceFileNoFollow(name, false, "") != 0) break;
      continue;
    }
    if (err != 0 || platform::LockFile(file, true) != 0) break;
    if (!platform::IsSameFile(file, name, false)) continue;
    if (!DecideFromRespondFile(ReadOpenFile(file), address, mode, period, today, newContent)) return false;
    // The lock is held until the new file is in place (file closes last).
    platform::ReplaceFileNoFollow(name, false, newContent);
    return true;
  }
  // Not lockable: decided from what can be read, nothing written.
  std::string content;
  // not a holder's file: respond.dat, a fixed name in the account's folder.
  if (!LoadSideFile(name, content)) content.clear();
  return DecideFromRespondFile(content, address, mode, period, today, newContent);
}

// ---- The responder file ---------------------------------------------------

// The domain an alias domain (type 2) points to; empty for any other.
std::string AliasDomainTarget(const std::string& domain) {
  TDomainSettings record;
  if (!LoadDomainByName(domain, record.bytes)) return std::string();
  if (TDomainSettings::kDomainType.Get(record.bytes) != 2) return std::string();
  return LowerCase(Trim(FirstItem(TDomainSettings::kDomainValue.Get(record.bytes))));
}

// Logs, once per name in the process, that a stored absolute responder
// name lies outside the folders an answer may read (an administrator may
// have set one before it counted as missing).
void LogRefusedResponderName(const std::string& name) {
  static platform::Mutex mutex(0, "the refused responder names");
  static std::set<std::string> logged;
  {
    std::lock_guard<platform::Mutex> hold(mutex);
    if (logged.size() >= kRefusedNamesLogged || !logged.insert(name).second) return;
  }
  std::string shown = name;
  for (char& ch : shown)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
  WriteServiceLog(CurrentThreadId(), lkSMTP, "SYSTEM",
                  "Autoresponder: responder file " + shown +
                      " lies outside the domain's autoresp folder and the account's folder; not read");
}

// The files the message part of the responder text may name, in the order
// they are tried. An empty part is responder.dat in the mailbox folder. A
// relative name is looked for in the autoresp\ folder of the recipient's
// domain, of the domain an alias domain points to, then of the domain
// subdomains.dat maps the name to; one that climbs out of its folder counts
// as missing. The text is the account holder's, so an absolute name (or
// one with a drive prefix) is read only when it lies in one of those
// autoresp\ folders or in the account's own folder; any other counts as
// missing, logged once. None when there is no file to try.
std::vector<TFileBelow> FindResponderFile(const std::string& messagePart, const std::string& domain,
                                          const std::string& mailboxFolder) {
  std::vector<TFileBelow> files;
  const std::string part = Trim(messagePart);
  if (part.empty()) {
    if (!mailboxFolder.empty())
      if (std::optional<TFileBelow> f = FileBelow(mailboxFolder, kDefaultResponderFile)) files.push_back(*f);
    return files;
  }
  std::string mapped = domain;
  const std::vector<std::string> domains = {domain, AliasDomainTarget(domain),
                                            LookupSubdomain(mapped) >= 0 ? LowerCase(mapped) : std::string()};
  std::vector<std::string> folders;
  for (const std::string& d : domains)
    if (IsSafeDomainFolderName(d)) folders.push_back(GetConfigDir() + d + "\\autoresp\\");
  const bool absolute = IsAbsolutePath(part) || (part.size() >= 2 && part[1] == ':');
  if (!absolute) {
    for (const std::string& folder : folders)
      if (std::optional<TFileBelow> f = FileBelow(folder, part)) files.push_back(*f);
    return files;
  }
  if (!mailboxFolder.empty()) folders.push_back(mailboxFolder);
  for (const std::string& folder : folders) {
    if (std::optional<TFileBelow> f = FileBelow(folder, part)) {
      files.push_back(*f);
      return files;
    }
  }
  LogRefusedResponderName(part);
  return files;
}

// ---- Composition ----------------------------------------------------------

// The body of a return receipt.
std::string ReceiptBody(const platform::ReadOnlyPath& messageFile, const std::string& recipient) {
  std::string t = GetMessageText(TMessageText::stRRA) + "\r\n\r\n" + GetMessageText(TMessageText::stRRB) +
                  "\r\n\r\n";
  for (const char* field : {"Message-Id: ", "From: ", "To: ", "Subject: ", "Date: "})
    t += std::string(field) + GetHeaderFromFile(messageFile, field) + "\r\n";
  t += "\r\n" + FillFirst(GetMessageText(TMessageText::stRRC), recipient) + "\r\n";
  return t;
}

// The lines of the responder text, each expanded with the original's
// context (no includes, no programs: the text is the account's own) and a
// line beginning with "." given a second one. Lines end at LF (a CR before
// it dropped); an empty text writes none.
bool WriteResponderBody(TSMTPConnection& original, const std::string& responderText, TMessageFileWriter& out) {
  for (const std::string& line : SplitTextLines(responderText)) {
    bool keep = true;
    std::string text = ProcessSystemVariables(&original, line, keep, &out, true, false);
    if (!keep) continue;
    // Written as message data after the expansion, so no value can end the
    // message early.
    if (!WriteSMTPData(out, SMTPDataText(text, true).EndLine())) return false;
  }
  return true;
}

// The responder file's text, read once for the answer's directives and its
// body: the first of files that is not missing, through the one read of a
// file below its folder (no link on the way, a plain file, at most
// kResponderFileMaxBytes). Any file that cannot be read is no text.
std::string LoadResponderText(const std::vector<TFileBelow>& files) {
  std::string text;
  for (const TFileBelow& file : files) {
    const int err = ReadFileBelow(file, text, kResponderFileMaxBytes);
    if (err == 0) return text;
    text.clear();
    if (err != ENOENT && err != ENOTDIR) break;
  }
  return text;
}

// What one answer needs beyond the original's context.
struct TAnswer {
  uint8_t kind = 1;
  bool receipt = false;
  std::string reply;          // "<address>"
  std::string from, subject;  // kind 1
  std::vector<TFileBelow> responderFiles;  // kind 1, responder modes: tried in order
  std::string logText;
};

// Writes the answer into a new file and hands it to delivery; true when it
// was handed over.
bool SendAnswer(TSMTPConnection& original, TAccountRecordView account, const std::string& recipient,
                TAnswer& a) {
  if (a.reply == "<>" || a.reply.empty()) return false;
  TMessageFileWriter out;
  // CreateUnique makes the folder when it is missing.
  if (!out.CreateUnique(ConfigText(kResponderTempFolder), ".tmp")) return false;
  const TMessageFilePath fileName = out.Name();

  TSMTPConnection message;
  message.Set(L::kDepth, original.Get(L::kDepth));
  message.Set(L::kSender, "<>");
  message.Set(L::kMessageId, GenerateMessageID());
  message.Set(L::kMessageFile, fileName);
  message.addressedFromMessage = true;

  const TMessageFilePath messageFile = original.Get(L::kMessageFile);
  const std::string domain = GetEmailDomain(ExtractEmailAddress(recipient, true));
  const std::string alias = Trim(FirstItem(S::kAliases.Get(account)));
  bool ok = true;
  std::string to = a.reply;
  if (a.kind == 0) {
    const bool user = S::kType.Get(account) == kAccountUser;
    const std::string subject =
        GetMessageText(TMessageText::stDeliveryProblems) +
        GetMessageText(user ? TMessageText::stMaxSizeString : TMessageText::stMaxList);
    ok = WriteSystemMessageHeaders(out, GetReportSender(), to, subject, nullptr, false, false, true);
    const std::string originalSubject = DecodeHeaderWords(GetHeaderFromFile(messageFile, "Subject: "), hdmUtf8, false);
    std::string body = "\r\n\r\n" + subject + "\r\n\r\n" + GetMessageText(TMessageText::stFollowingAddress) +
                       "\r\n<" + alias + "@" + domain + ">\r\n\r\n" +
                       GetMessageText(user ? TMessageText::stMailBoxSize : TMessageText::stMailListSize) +
                       "\r\n\r\nSubject: " + originalSubject + "\r\nDate: " + GetHeaderFromFile(messageFile, "Date: ") +
                       "\r\n";
    // The original subject and date are the sender's text: message data
    // only in the form SMTPDataText gives it.
    ok = ok && WriteSMTPData(out, SMTPDataText(body, true));
    a.logText = "Mailbox size exceeded <" + alias + "@" + domain + ">";
  } else {
    // The text is handed over as text (a line break makes it one), never
    // as a name to be read again.
    std::string responderText = LoadResponderText(a.responderFiles);
    if (!responderText.empty() && responderText.find_first_of("\r\n") == std::string::npos) responderText += "\r\n";
    ok = WriteTemplateMessage(message, responderText, &original, out, a.from, to, a.subject, nullptr, false, true) &&
         WriteSMTPData(out, SMTPData().EndLine());
    if (a.receipt)
      ok = ok && WriteSMTPData(out, SMTPDataText(ReceiptBody(messageFile, recipient), true));
    else
      ok = ok && WriteResponderBody(original, responderText, out);
    a.logText = "Reply to " + a.reply;
  }
  if (!out.Close()) ok = false;
  if (!ok) {
    out.Discard();
    ResetConnection(message, true);
    return false;
  }
  WriteServiceLog(CurrentThreadId(), lkSMTP, "SYSTEM", a.logText);
  static_cast<void>(DeliverMadeMessage(message, TMadeMark::AnswerTo(original), a.reply, true, false,  // settled by: the made message
                                       nullptr, "Autoresponse"));
  ResetConnection(message, true);
  return true;
}

// The reply address "<address>" of a header field's raw text: the one
// address parsed from it, never a list taken from it. "<>" (no answer) when
// the text is empty or, logged, holds no single address.
std::string SingleReplyAddress(const std::string& text, const char* field) {
  const std::string address = MessageValueAddress(text, std::string("Autoresponder: no answer, the ") + field);
  return address.empty() ? "<>" : "<" + address + ">";
}

// kind 1: the checks, the reply address, From and subject; false when
// nothing is to be sent.
bool PrepareAnswer(TSMTPConnection& c, TAccountRecordView account, const std::string& recipient, TAnswer& a) {
  const TMessageFilePath messageFile = c.Get(L::kMessageFile);
  const std::string sender = ExtractEmailAddress(c.Get(L::kSender), true);
  if (sender.empty()) return false;
  const std::string folder = GetSafeAccountFolder(account, recipient);
  if (IsSenderBlocked(folder, sender)) return false;

  const std::string text = U::kResponderText.Get(account);
  const size_t semi = text.find(';');
  const std::string messagePart = text.substr(0, semi);
  const int64_t today = Today();
  if (semi != std::string::npos && !TodayInResponderRange(text.substr(semi + 1), today)) return false;

  a.reply = "<" + sender + ">";
  a.subject = DecodeHeaderWords(GetHeaderFromFile(messageFile, "Subject: "), hdmUtf8, false);
  const uint8_t responder = U::kResponder.Get(account);
  const uint8_t mode = responder & U::kResponderModeMask;
  const std::string domain = GetEmailDomain(ExtractEmailAddress(recipient, true));
  const std::string aliases = S::kAliases.Get(account);
  const std::string alias = Trim(FirstItem(aliases));
  const std::string name = Trim(FirstItem(S::kNameText.Get(account)));
  a.from = (name.empty() ? std::string() : name + " ") + "<" + alias + "@" + domain + ">";

  if (mode == kModeReceipt) {
    a.receipt = true;
    a.reply = SingleReplyAddress(GetHeaderFromFile(messageFile, "Return-Receipt-To: "), "Return-Receipt-To");
    if (!StartsWithNoCase(a.subject, "Return Receipt:")) a.subject = "Return Receipt: " + a.subject;
  } else {
    if (U::kResponderOwnAliases.Get(account)) {
      const std::string toAddress = ExtractEmailAddress(GetHeaderFromFile(messageFile, "To: "), true);
      if (!SameText(GetEmailDomain(toAddress), domain)) return false;
      const std::string local = GetEmailLocalPart(toAddress);
      bool own = false;
      size_t from = 0;
      while (!own && from <= aliases.size()) {
        size_t semi = aliases.find(';', from);
        if (semi == std::string::npos) semi = aliases.size();
        const std::string item = Trim(aliases.substr(from, semi - from));
        own = !item.empty() && SameText(item, local);
        from = semi + 1;
      }
      if (!own) return false;
    }
    const std::string replyTo = GetHeaderFromFile(messageFile, "Reply-To: ");
    if (!Trim(replyTo).empty()) a.reply = SingleReplyAddress(replyTo, "Reply-To");
    if (!StartsWithNoCase(a.subject, "Re:")) a.subject = "Re: " + a.subject;
    if (mode == kModeOncePerSender || mode == kModeOncePerPeriod) {
      // The period is bits 2-7 of the responder byte (0-63), as the account
      // store writes it.
      const int64_t period = responder >> U::kResponderCountShift;
      if (a.reply != "<>" &&
          !CheckAndRecordAnswer(folder, LowerCase(a.reply), mode, period, today))
        return false;
    }
    const std::string sendAs = Trim(U::kText1680.Get(account));
    if (!sendAs.empty()) a.from = sendAs;
    a.responderFiles = FindResponderFile(messagePart, domain, folder);
  }
  std::string reply;
  if (!CheckSMTPAddressSyntax(a.reply, reply, true)) return false;
  return true;
}

}  // namespace autoresponder_detail

bool SendAutoResponseTracked(TSMTPConnection& context, TAccountRecordView account, uint8_t kind,
                             const std::string& recipient) {
  namespace d = autoresponder_detail;
  try {
    if (kind > 1) return false;
    if (context.Get(d::L::kSpam)) return false;
    // No answer to an automatic or list message, nor to the null sender
    // (the one judge; the door of made messages asks it again).
    if (!AutomaticAnswerRefusal(context.Get(d::L::kMessageFile), context.Get(d::L::kSender)).empty()) return false;
    d::TAnswer a;
    a.kind = kind;
    if (kind == 0) {
      a.reply = ExtractEmailAddress(context.Get(d::L::kSender), false);
    } else if (!d::PrepareAnswer(context, account, recipient, a)) {
      return false;
    }
    return d::SendAnswer(context, account, recipient, a);
  } catch (...) {
    return false;
  }
}

void SendAutoResponse(TSMTPConnection& context, TAccountRecordView account, uint8_t kind,
                      const std::string& recipient) {
  SendAutoResponseTracked(context, account, kind, recipient);
}
