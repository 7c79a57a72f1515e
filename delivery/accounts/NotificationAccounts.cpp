// Notification accounts and the instant-message and text-message senders.
// The file is divided into:
//  - helpers: UTF-8 cuts, the decoded header values, the message text;
//  - the text reader of a series of notices (NextNotificationChunk);
//  - the notices (SendNotificationMessage) and the handler;
//  - the instant-message and text-message senders.
#include "delivery/accounts/NotificationAccounts.h"

#include <algorithm>

#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/FolderSizeUnit.h"
#include "core/IMUnit.h"
#include "core/MatchBounds.h"
#include "core/MessageFileWriter.h"
#include "core/NeighbourHooks.h"
#include "core/PipeUnit.h"
#include "core/StructureUnit.h"
#include "delivery/accounts/AccountHandlers.h"
#include "delivery/accounts/Forwarding.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/context/SystemVariables.h"
#include "delivery/queue/EntryJournal.h"
#include "delivery/queue/MessageDelivery.h"
#include "delivery/queue/SystemMessageSender.h"
#include "delivery/queue/SystemMessages.h"
#include "delivery/queue/SettleStep.h"
#include "foundation/FileUnit.h"
#include "foundation/MimePartUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "platform/Thread.h"

namespace {

using NL = TSMTPConnectionLayout;
using NN = TUserSettings::Notification;

// Settings read here.
constexpr int32_t kNotifyTempFolder = 22;
constexpr int32_t kNotifyIMOff = 213;
constexpr int32_t kNotifyIMGateway = 487;
constexpr int32_t kNotifySMSOn = 510;

// The most message text an instant message or a text message takes, and the
// most a text message sends.
constexpr int64_t kNotifyMessageTextMax = 65536;
constexpr size_t kNotifySMSTextMax = 2048;
constexpr size_t kNotifyShortText = 255;

// The condition kinds answered by the message scan (body and attachments).
constexpr uint8_t kNotifyBodyKinds[] = {6, 8, 13, 14, 17, 18, 21};

// The length of the longest prefix of text of at most max bytes that does
// not end inside a UTF-8 sequence; a first character longer than max is
// taken whole, so a positive max always makes progress.
size_t NotifyUtf8CutLength(std::string_view text, size_t max) {
  if (text.size() <= max) return text.size();
  size_t n = max;
  while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80) --n;
  if (n == 0 && max > 0) {
    n = 1;
    while (n < text.size() && (uint8_t(text[n]) & 0xC0) == 0x80) ++n;
  }
  return n;
}

std::string NotifyUtf8Cut(std::string_view text, size_t max) { return std::string(text.substr(0, NotifyUtf8CutLength(text, max))); }

std::string NotifyDecodedHeader(const platform::ReadOnlyPath& messageFile, const char* name) {
  return DecodeHeaderWords(GetHeaderFromFile(messageFile, name), hdmUtf8, true);
}

// Up to kNotifyMessageTextMax bytes of the message's plain text, in UTF-8.
std::string NotifyMessageText(const platform::ReadOnlyPath& messageFile) {
  std::string text;
  int64_t cursor = 0;
  ExtractMessageText(messageFile, text, kNotifyMessageTextMax, cursor, "", nullptr, 0, true);
  return NotifyUtf8Cut(text, size_t(kNotifyMessageTextMax));
}

// Every occurrence of what in text replaced by with, in one pass from the
// left (a replacement is not looked at again).
std::string NotifyReplaceAll(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, start)) {
    out.append(text.substr(start, at - start));
    out.append(with);
    start = at + what.size();
  }
  out.append(text.substr(start));
  return out;
}

// The lines of a text file, each followed by CR LF; empty when it cannot be
// read.
std::string NotifyTextFileLines(const std::string& name) {
  std::string path;
  ResolveConfigPath(name, "", path, false);
  TMimeFileReader reader;
  if (path.empty() || !reader.Open(path)) return std::string();
  std::string x, line;
  while (reader.ReadLine(line)) x += line + "\r\n";
  return x;
}

// The notice text as message body lines: each line beginning with "." gets
// a second one, as every message file the system writes.
SMTPData NotifyStuffedBody(const std::string& text) { return SMTPDataText(text, true); }

std::string NotifyConditionBytes(TAccountRecordView account) {
  const platform::RecordView v = NN::kCondition.View(account);
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

// The account's condition decides whether the notices go out.
bool NotifyConditionHolds(TSMTPConnection& c, TAccountRecordView account) {
  const uint8_t mode = NN::kConditionMode.Get(account);
  if (mode == 0) return true;
  if (mode != 2) return false;
  std::string file;
  ResolveConfigPath(NN::kFilterFile.Get(account), "", file, false);
  bool matched = false;
  // A condition whose match stopped at its own bound is unknown: the log
  // names the account, and it notifies neither way.
  TMatchBoundScope bounds;
  const int64_t refusedBefore = MatchRefusals();
  if (!file.empty() && FileExistsByName(file, false)) {
    matched = NeighbourHooks().EvaluateFirstContentFilter(c.bytes.data(), file);
  } else {
    // The account's own condition: kind, comparison, then a text with its
    // length byte first.
    const std::string raw = NotifyConditionBytes(account);
    const uint8_t kind = raw.size() > 0 ? uint8_t(raw[0]) : 0;
    const uint8_t comparison = raw.size() > 1 ? uint8_t(raw[1]) : 0;
    const size_t length = raw.size() > 2 ? std::min<size_t>(uint8_t(raw[2]), raw.size() - 3) : 0;
    const std::string text = raw.size() > 3 ? raw.substr(3, length) : std::string();
    bool body = false;
    for (uint8_t k : kNotifyBodyKinds) body = body || k == kind;
    matched = body ? NeighbourHooks().EvaluateBodyCondition(c.bytes.data(), kind, comparison, text, 0)
                   : NeighbourHooks().EvaluateHeaderCondition(c.bytes.data(), kind, comparison, 0, "", text);
  }
  if (MatchRefusals() != refusedBefore && !matched) {
    const std::string aliases = TUserSettings::kAliases.Get(account);
    ReportMatchBoundUsedUp("the condition of the notification account " + Trim(aliases.substr(0, aliases.find(';'))));
    return false;
  }
  return NN::kNotifyWhenTrue.Get(account) ? matched : !matched;
}

}  // namespace

// ---- The text reader

bool NextNotificationChunk(const platform::ReadOnlyPath& messageFile, std::string& text, int64_t maxChars,
                           TNotificationTextReader& reader) {
  bool more = false;
  // A limit of 0 is no limit: the notice carries the whole text (read as a
  // limit, it would send empty notices).
  const bool whole = maxChars <= 0;
  if (whole || size_t(maxChars) >= reader.carry.size()) {
    std::string piece;
    more = ExtractMessageText(messageFile, piece, whole ? 0 : maxChars, reader.cursor, "", nullptr, 0, true);
    reader.carry += piece;
  }
  if (!whole && size_t(maxChars) < reader.carry.size()) {
    const size_t n = NotifyUtf8CutLength(reader.carry, size_t(maxChars));
    text.append(reader.carry, 0, n);
    reader.carry.erase(0, n);
    return true;
  }
  text += reader.carry;
  reader.carry.clear();
  return more;
}

// ---- The notices

void SendNotificationMessage(TSMTPConnection& c, TAccountRecordView account) {
  const int32_t parts = std::max<int32_t>(1, NN::kMaxParts.Get(account));
  const int64_t maxChars = NN::kBodyChars.Get(account);
  const bool withText = NN::kIncludeBody.Get(account);
  const TMessageFilePath messageFile = c.Get(NL::kMessageFile);
  const std::string target = NN::kTarget.Get(account);

  // How many notices the text needs, so that each can say "k/count".
  TNotificationTextReader reader;
  int32_t count = 0;
  if (parts > 1 && withText) {
    for (int32_t i = 0; i < parts; ++i) {
      std::string ignored;
      ++count;
      if (!NextNotificationChunk(messageFile, ignored, maxChars, reader)) break;
    }
    reader = TNotificationTextReader();
  }

  TSMTPConnection n;
  for (int32_t k = 1; k <= parts; ++k) {
    // Each notice is a hand-on of its own: what a later try of the queue
    // entry finds done is told apart by its number.
    const TEntryTarget notice("#notice:" + std::to_string(k));
    TMessageFileWriter out;
    // CreateUnique makes the folder when it is missing.
    if (!out.CreateUnique(ConfigText(kNotifyTempFolder), ".tmp")) continue;
    const TMessageFilePath fileName = out.Name();
    n.Set(NL::kDepth, c.Get(NL::kDepth));
    n.Set(NL::kSender, "<>");
    n.Set(NL::kMessageFile, fileName);
    n.Set(NL::kMessageId, GenerateMessageID());

    std::string t;
    std::string from;
    GetHeaderAddressValue(c, "From: ", from);
    from = NotifyUtf8Cut(DecodeHeaderWords(from, hdmUtf8, true), kNotifyShortText);
    if (NN::kIncludeFrom.Get(account)) t += "F: " + from + " ";
    std::string to;
    GetHeaderAddressValue(c, "To: ", to);
    to = DecodeHeaderWords(to, hdmUtf8, true);
    if (NN::kIncludeTo.Get(account)) t += "T: " + to + " ";
    std::string subject = NotifyDecodedHeader(messageFile, "Subject: ");
    if (NN::kIncludeSubject.Get(account)) t += "S: " + subject + " ";
    if (!NN::kSubject.Get(account).empty())
      subject = NotifyUtf8Cut(ExpandSystemVariables(&c, NN::kSubject.Get(account), true, false), kNotifyShortText);
    if (NN::kIncludeDate.Get(account)) {
      const platform::TDateTime now = platform::NowLocal();
      t += "D: " + platform::ShortDateText(now) + " " + platform::TimeText(now) + " ";
    }
    bool more = false;
    if (withText) more = NextNotificationChunk(messageFile, t, maxChars, reader);
    if (!NN::kContentFile.Get(account).empty()) {
      const std::string x = NotifyTextFileLines(NN::kContentFile.Get(account));
      t = t.empty() ? x : x + "\r\n" + t;
    }
    if (!NN::kBodyPrefix.Get(account).empty()) {
      const std::string x = ExpandSystemVariables(&c, NN::kBodyPrefix.Get(account), true, false);
      t = t.empty() ? x : x + "\r\n" + t;
    }
    if (!NN::kFrom.Get(account).empty())
      from = NotifyUtf8Cut(ExpandSystemVariables(&c, NN::kFrom.Get(account), true, false), kNotifyShortText);
    std::string tag;
    if (count > 1) {
      tag = std::to_string(k) + "/" + std::to_string(count);
      subject += " " + tag;
    }

    const bool subjectForm = NN::kShortForm.Get(account);
    THeaderBlock head = SystemMessageHeaders(from, to, subject, c.socket, subjectForm, false, true);
    if (subjectForm) {
      // The text's lines joined by blanks; whatever break is left goes
      // through the one header writer.
      head.Add(HeaderFieldLine("Subject", Trim(NotifyReplaceAll(tag + t, "\r\n", " "))));
    }
    bool ok = WriteHeaderBlock(out, head);
    ok = ok && WriteSMTPData(out, (SMTPData().EndLine() + NotifyStuffedBody(t)).EndLine());
    if (!out.Close()) ok = false;
    if (!ok) {
      // A notice cut short is not sent.
      out.Discard();
      ResetConnection(n, true);
      if (!more) break;
      continue;
    }

    const uint8_t senderMode = NN::kSenderMode.Get(account);
    if (senderMode == 0)
      n.Set(NL::kSender, "<>");
    else if (senderMode == 1)
      n.Set(NL::kSender, c.Get(NL::kSender));
    else
      n.Set(NL::kSender, NotifyUtf8Cut(ExpandSystemVariables(&c, NN::kFrom.Get(account), true, false), kNotifyShortText));

    WriteServiceLog(CurrentThreadId(), lkSMTP, "SYSTEM", "Notification sent to " + target, 1);
    if (NN::kInstantMessage.Get(account))
      SendIMNotification(n, target, "", true);
    else {
      // A recipient the notification does not reach is settled by the walk.
      static_cast<void>(DeliverMadeMessage(n, TMadeMark::Notice(), target, true, false, &c, "Notification"));  // settled by: the made message
    }
    ResetConnection(n, true);
    if (!more) break;
  }
}

THandOn DeliverToNotificationAccount(TSMTPConnection& c, TAccountRecordView account) {
  // Tests watching the dispatcher see the call.
  ReportAccountHandlerCall("notification", account, "");
  try {
    if (NotifyConditionHolds(c, account)) SendNotificationMessage(c, account);
    if (Trim(c.Get(NL::kSender)) != "<>") ForwardToAddressList(c, Trim(NN::kForwardTo.Get(account)), "<>", false);
  } catch (...) {
  }
  return true;
}

// ---- The instant-message and text-message senders

std::string IMGatewaySender(const std::string& from, const std::string& domain) {
  if (domain.empty()) return from;
  size_t at = from.find('>');
  if (at == std::string::npos) at = from.size();
  std::string out = from;
  for (char& ch : out)
    if (ch == '@') ch = '%';
  out.insert(at, "@" + domain);
  return out;
}

void SendIMNotificationToService(TSMTPConnection& c, const std::string& target, const std::string& fromGiven,
                                 bool deleteAfter) {
  const TMessageFilePath messageFile = c.Get(NL::kMessageFile);
  try {
    const std::string to = FirstListItem(target);
    // A message an earlier try of the queue entry handed to the service is
    // not sent again; one the service did not take is.
    const TEntryTarget step(RepeatableEntryTarget("#im:" + LowerCase(Trim(to))));
    if (!ConfigOn(kNotifyIMOff) && !step.Done()) {
      std::string from = fromGiven;
      if (from.empty()) from = NotifyDecodedHeader(messageFile, "From: ");
      const std::string subject = NotifyDecodedHeader(messageFile, "Subject: ");
      const std::string body = NotifyMessageText(messageFile);
      // The stanza builder takes 8-bit text and writes it as UTF-8: the
      // UTF-8 text goes back to the code page first, so it is not encoded
      // twice.
      const std::string text = platform::WideToAnsi(
          Utf8ToWideText("\r\nSubject: " + subject + "\r\nFrom: " + from + "\r\n\r\n" + body));
      from = platform::WideToAnsi(Utf8ToWideText(from));
      from = IMGatewaySender(from, ConfigText(kNotifyIMGateway));
      if (SendInstantMessage(from, to, "", text, "", "", "", {})) step.Record(TTargetOutcome::Taken);
    }
  } catch (...) {
  }
  // Also when instant messages are off: the caller handed the file over.
  if (deleteAfter) TMessageFileWriter::Delete(messageFile);
}

std::string BuildSMSNotificationRequest(const std::string& subject, const std::string& body,
                                        const std::string& target) {
  std::string number = GetEmailLocalPart(ExtractEmailAddress(target, true));
  if (number.find("sms:") != std::string::npos) number.erase(0, 4);
  std::string text = NotifyUtf8Cut(Trim(subject + " " + body), kNotifySMSTextMax);
  if (text.empty()) return std::string();
  text = NotifyReplaceAll(NotifyReplaceAll(text, "\r\n", " "), "  ", " ");

  // The request holds the gateway's own parameters only, each value
  // URL-encoded: of what follows a "?" of the target, only the maxmsgs
  // value is taken (1 when none is given); anything else is dropped, so a
  // target cannot add parameters of its own.
  const size_t question = number.find('?');
  const std::string extra = question == std::string::npos ? std::string() : number.substr(question + 1);
  std::string maxMsgs;
  for (size_t start = 0; start <= extra.size() && maxMsgs.empty();) {
    size_t end = extra.find('&', start);
    if (end == std::string::npos) end = extra.size();
    const std::string item = extra.substr(start, end - start);
    const size_t equals = item.find('=');
    if (equals != std::string::npos && SameText(Trim(item.substr(0, equals)), "maxmsgs"))
      maxMsgs = Trim(item.substr(equals + 1));
    start = end + 1;
  }
  if (maxMsgs.empty()) maxMsgs = "1";
  return "data=" + UrlEncodeText(text) + "&number=" + UrlEncodeText(number.substr(0, question)) +
         "&maxmsgs=" + UrlEncodeText(maxMsgs);
}

void SendSMSNotificationToService(TSMTPConnection& c, const std::string& target) {
  try {
    if (!ConfigOn(kNotifySMSOn)) return;
    // As an instant message: sent once over the queue entry's tries.
    const TEntryTarget step(RepeatableEntryTarget("#sms:" + LowerCase(Trim(target))));
    if (step.Done()) return;
    const TMessageFilePath messageFile = c.Get(NL::kMessageFile);
    const std::string request =
        BuildSMSNotificationRequest(NotifyDecodedHeader(messageFile, "Subject: "), NotifyMessageText(messageFile), target);
    if (request.empty()) return;
    std::string reply;
    if (CallControlServiceFunction(reply, "SMSHTTP", request)) step.Record(TTargetOutcome::Taken);
  } catch (...) {
  }
}
