// Outgoing queue files. In order: the small readers (recipients per file,
// the Deferred-Delivery date, source routes, the SRS sender), the recipient
// list of one call with its index by domain, the writing of one file, the
// placement, and the dial-up trigger.
#include "delivery/queue/OutgoingQueue.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "core/AccountRecord.h"
#include "core/AccountSideFiles.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/DomainUnit.h"
#include "core/FolderSizeUnit.h"
#include "core/MessageFileWriter.h"
#include "core/NeighbourHooks.h"
#include "core/PipeUnit.h"
#include "core/ServicesFuncUnit.h"
#include "core/StructureUnit.h"
#include "delivery/context/AddressListFiles.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/EntryJournal.h"
#include "delivery/queue/IncomingQueue.h"
#include "delivery/queue/QueuePathText.h"
#include "delivery/statistics/UserStatistics.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"

namespace {

using L = TSMTPConnectionLayout;
using U = TUserSettings::User;

// Configuration settings read here.
constexpr int32_t kQueueGroupByDomain = 41;
constexpr int32_t kQueueHonourDeferred = 89;
constexpr int32_t kQueueDialUpCount = 104;  // 0 off
constexpr int32_t kQueueDialUpHeaders = 112;
constexpr int32_t kQueueUserStatistics = 116;
constexpr int32_t kQueueDomainLimits = 160;
constexpr int32_t kQueueDkimSigning = 317;
constexpr int32_t kQueueSrsOn = 318;
constexpr int32_t kQueueSrsKey = 319;
constexpr int32_t kQueueSrsOwnDomain = 407;
constexpr int32_t kQueueRecipientsPerFile = 421;
constexpr int32_t kQueueServerLimits = 492;
// The dial-up mode (setting 126) is kept in two bytes: 3900 set for mode 1,
// 3629 set for mode 2 (its identifier names no single field).
constexpr platform::ByteField kQueueDialUpMode1{3900};
constexpr platform::ByteField kQueueDialUpMode2{3629};

// Service messages.
constexpr int32_t kQueueMsgQueued = 1536;  // to the SMTP service: new files in the queue
constexpr int32_t kQueueMsgDialUp = 1290;  // to the Control service: connect now

constexpr const char* kQueueLimitsFile = "smtplimitsexceptions.dat";
constexpr const char* kQueueSrsBypassFile = "srsbypass.dat";
constexpr const char* kQueueDialHeaderFile = "dialheader.dat";
constexpr const char* kQueueWorkExtension = ".tm$";
constexpr const char* kQueueReadyExtension = ".tmp";
constexpr const char* kQueueNotPlaced = "Message was not placed into outgoing queu";

// Capacities of the context's texts as the header lines carry them.
constexpr size_t kQueueListFileLimit = 127;
constexpr size_t kQueueEnvIdLimit = 127;
constexpr size_t kQueueRetLimit = 31;
constexpr size_t kQueueMsgIdLimit = 31;
constexpr size_t kQueueHostLimit = 63;

// Names tried for one file before it counts as not created.
constexpr int kQueueNameTries = 64;
// The header block of a queued file is read in chunks up to its first
// empty line, at most this much of it.
constexpr size_t kQueueHeaderReadChunk = 4096;
constexpr size_t kQueueHeaderReadLimit = 1 << 20;

// A CR, LF or NUL in a value would start a line of its own in the file.
bool HoldsLineBreak(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// A strict decimal integer (optional sign, digits, nothing else).
std::optional<int> StrictInteger(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size() || text.size() - i > 9) return std::nullopt;
  int value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

// The lines of a small configuration file; nothing when it is missing.
std::vector<std::string> ConfigFileLines(const char* name) {
  std::string content;
  if (!TryLoadFileToString(GetConfigDir() + name, content)) return {};
  return SplitTextLines(content);
}

std::string ReadyName(const std::string& workName) {
  return workName.substr(0, workName.size() - std::strlen(kQueueWorkExtension)) + kQueueReadyExtension;
}
// The same for the Linux form (the extension maps to itself).
std::string LinuxReadyName(const std::string& workName) { return ReadyName(workName); }

void LogNotPlaced() { WriteServiceLog(CurrentThreadId(), lkError, "smtp.exe", kQueueNotPlaced); }

}  // namespace

// ---- The small readers -------------------------------------------------------

namespace {

// The count for domain from the lines of smtplimitsexceptions.dat.
int32_t RecipientsPerFileFrom(const std::vector<std::string>& lines, const std::string& domain) {
  const int32_t setting = int32_t(ConfigNumber(kQueueRecipientsPerFile));
  for (const std::string& line : lines) {
    const size_t colon = line.find(':');
    const std::string name = TrimWhiteSpace(std::string_view(line).substr(0, colon));
    if (name != domain) continue;
    // The first line of the domain ends the search, with or without a count.
    const int64_t count = colon == std::string::npos ? 0 : TextToInteger(std::string_view(line).substr(colon + 1));
    return count != 0 ? int32_t(count) : setting;
  }
  return setting;
}

}  // namespace

int32_t GetRecipientsPerFile(const std::string& domain) {
  return RecipientsPerFileFrom(ConfigFileLines(kQueueLimitsFile), domain);
}

platform::TDateTime GetDeferredDeliveryTime(const TSMTPConnection& context) {
  std::string value = GetHeaderField(context.Get(L::kMessageFile), "Deferred-Delivery: ", hfmFirst, "", "");
  if (const size_t comma = value.find(", "); comma != std::string::npos) value.erase(0, comma + 2);  // the weekday
  value = Trim(value);
  if (value.empty()) return 0;
  std::replace(value.begin(), value.end(), ':', ' ');
  std::vector<std::string> fields;
  for (size_t at = 0; at < value.size();) {
    const size_t end = std::min(value.find(' ', at), value.size());
    if (end > at) fields.push_back(value.substr(at, end - at));
    at = end + 1;
  }
  // day month year hour minute second [zone]: the zone is not read, the
  // time is local.
  if (fields.size() < 6) return 0;
  platform::DateParts p;
  const auto day = StrictInteger(fields[0]);
  const auto year = StrictInteger(fields[2]);
  const auto hour = StrictInteger(fields[3]);
  const auto minute = StrictInteger(fields[4]);
  const auto second = StrictInteger(fields[5]);
  if (!day || !year || !hour || !minute || !second) return 0;
  p.day = *day;
  p.month = MonthNumberFromName(fields[1]);
  p.year = *year < 1000 ? *year + 2000 : *year;
  p.hour = *hour;
  p.minute = *minute;
  p.second = *second;
  platform::TDateTime when = 0;
  if (!platform::TryEncodeDateTime(p, when)) return 0;
  return when;
}

bool SplitSourceRoute(std::string& item, std::string& host) {
  if (item.empty() || item.find(':') == std::string::npos) return false;
  const bool bracketed = item[0] == '<';
  if (item.size() < (bracketed ? 2u : 1u) || item[bracketed ? 1 : 0] != '@') return false;
  const std::string bare = ExtractEmailAddress(item, true);
  if (bare.empty() || bare[0] != '@') return false;
  const size_t comma = bare.find(',');
  const bool byComma = comma != std::string::npos && bare.find(' ') > comma;
  const size_t sep = bare.find(byComma ? ',' : ':');
  // A route without its separator in the address (it stood elsewhere in
  // the item) is no route.
  if (sep == std::string::npos) return false;
  std::string relay = Trim(std::string_view(bare).substr(1, sep - 1));
  std::replace(relay.begin(), relay.end(), '#', ':');
  if (!relay.empty() && relay.front() == '[') relay.erase(0, 1);
  if (!relay.empty() && relay.back() == ']') relay.pop_back();
  host = Trim(relay);
  item = "<" + bare.substr(sep + 1) + ">";
  return true;
}

std::string RewriteQueueSenderSRS(const std::string& sender) {
  const std::string own = GetEmailDomain(sender);
  const std::string domain = ConfigOn(kQueueSrsOwnDomain) && !own.empty() && IsLocalDomain(own)
                                 ? own
                                 : GetDomainNameByIndex(0);
  return NeighbourHooks().RewriteSenderSRS(ConfigText(kQueueSrsKey), sender, domain);
}

// ---- The recipient list of one call -------------------------------------------

namespace {

// The items of the list in order, each taken at most once. Finding the
// next item of a domain is the first occurrence of "@" + domain in the text
// of the items not yet taken; it counts only when a blank, ";", ">" or the
// end of the list follows. The text after each "@" of an item, up to a
// blank, ">" or the item's end, is indexed, so an occurrence is a token that
// starts with the domain, and a counting one a token equal to it: a search
// costs about the same however long the list is.
class TQueueRecipients {
public:
  explicit TQueueRecipients(const std::string& list) {
    for (size_t at = 0; at <= list.size();) {
      const size_t end = std::min(list.find(';', at), list.size());
      std::string raw = list.substr(at, end - at);
      // Items with nothing in them are no recipients.
      if (!Trim(raw).empty()) {
        const uint32_t index = uint32_t(items_.size());
        for (size_t p = raw.find('@'); p != std::string::npos; p = raw.find('@', p + 1)) {
          const size_t tokenEnd = std::min(raw.find_first_of(" >", p + 1), raw.size());
          tokens_[raw.substr(p + 1, tokenEnd - p - 1)].push_back({index, uint32_t(p)});
        }
        items_.push_back({std::move(raw), false});
      }
      if (end == list.size()) break;
      at = end + 1;
    }
  }

  // The first item not taken, or -1.
  int64_t First() {
    while (first_ < items_.size() && items_[first_].taken) ++first_;
    return first_ < items_.size() ? int64_t(first_) : -1;
  }
  const std::string& Raw(int64_t index) const { return items_[size_t(index)].raw; }
  void Take(int64_t index) { items_[size_t(index)].taken = true; }

  // The item of the first occurrence of "@" + domain when that occurrence
  // counts; -1 when there is none or it does not count.
  int64_t FindDomain(const std::string& domain) {
    if (domain.empty() || domain.find_first_of(" >") != std::string::npos) return ScanDomain(domain);
    std::optional<TOccurrence> best;
    bool bestCounts = false;
    for (auto it = tokens_.lower_bound(domain); it != tokens_.end() && it->first.starts_with(domain); ++it) {
      std::deque<TOccurrence>& places = it->second;
      while (!places.empty() && items_[places.front().item].taken) places.pop_front();
      if (places.empty()) continue;
      if (!best || places.front() < *best) {
        best = places.front();
        bestCounts = it->first.size() == domain.size();
      }
    }
    return best && bestCounts ? int64_t(best->item) : -1;
  }

private:
  struct TOccurrence {
    uint32_t item;
    uint32_t position;
    bool operator<(const TOccurrence& o) const {
      return item != o.item ? item < o.item : position < o.position;
    }
  };
  struct TItem {
    std::string raw;
    bool taken;
  };

  // The same search by scanning the texts, for a domain the tokens cannot
  // hold (empty, or with a blank or ">").
  int64_t ScanDomain(const std::string& domain) {
    const std::string needle = "@" + domain;
    for (size_t i = first_; i < items_.size(); ++i) {
      if (items_[i].taken) continue;
      const std::string& raw = items_[i].raw;
      const size_t at = raw.find(needle);
      if (at == std::string::npos) continue;
      const size_t after = at + needle.size();
      return after == raw.size() || raw[after] == ' ' || raw[after] == '>' ? int64_t(i) : -1;
    }
    return -1;
  }

  std::vector<TItem> items_;
  size_t first_ = 0;
  std::map<std::string, std::deque<TOccurrence>, std::less<>> tokens_;
};

// The route of an item: its source-route host, or none.
std::optional<std::string> RouteOf(const std::string& item) {
  std::string copy = item, host;
  if (!SplitSourceRoute(copy, host)) return std::nullopt;
  return host;
}

bool SameRoute(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || SameText(*a, *b);
}

// ---- One call ------------------------------------------------------------------

class TQueuePlacement {
public:
  TQueuePlacement(TSMTPConnection& c, const std::string& senderOverride, std::vector<std::string>* placed,
                  std::vector<size_t>* notPlaced)
      : c_(c), senderOverride_(senderOverride), placed_(placed), notPlaced_(notPlaced) {}

  bool Run(const std::string& recipients);

private:
  void CountSendLimits(const std::string& recipients);
  std::string FromValue();
  std::string ContextLines();
  int32_t PerFile(const std::string& domain);
  std::string LinuxName(const std::string& name);
  bool CreateFile(TMessageFileWriter& file, std::string& name, std::string& lxName);
  bool WriteOne(int64_t first);
  bool HandOver(const std::string& name, const std::string& lxName);
  void AddStatistics();

  TSMTPConnection& c_;
  const std::string& senderOverride_;
  std::vector<std::string>* placed_;
  std::vector<size_t>* notPlaced_;
  std::optional<TQueueRecipients> list_;
  platform::TDateTime due_ = 0;
  bool groupByDomain_ = false;
  bool signedOnce_ = false;
  bool contextOk_ = true;  // no line break in the sender or the context's texts
  std::string lines_;      // the lines before the "To: " lines, whatever the file
  std::string from_;
  std::vector<std::string> limits_;  // smtplimitsexceptions.dat
  bool limitsRead_ = false;
  std::unordered_map<std::string, int32_t> perFile_;
  std::unordered_map<std::string, std::string> folders_;  // system folder -> resolved Linux folder
  int32_t filesPlaced_ = 0;
  std::string lastPlaced_;
  bool ok_ = true;
};

// The account record held in the context.
TAccountRecordView SenderAccountView(const TSMTPConnection& c) {
  return TAccountRecordView(c.bytes.data() + L::kSenderAccount.offset, kUserSettingsSize);
}

void TQueuePlacement::CountSendLimits(const std::string& recipients) {
  if (!c_.Get(L::kSenderAccountLoaded)) return;
  const TAccountRecordView account = SenderAccountView(c_);
  if (TUserSettings::kAliases.Get(account).empty()) return;
  const bool limited = U::kSendLimit2.Get(account) != 0 || AccessSplitAccountValue(platform::RecordView(account)) != 0;
  if (!limited && !ConfigOn(kQueueDomainLimits) && !ConfigOn(kQueueServerLimits)) return;
  const int64_t semicolons = std::count(recipients.begin(), recipients.end(), ';');
  const int32_t count = int32_t(std::clamp<int64_t>(semicolons == 0 ? 1 : semicolons, 1, INT32_MAX));
  UpdateSendLimits(account, GetEmailDomain(c_.Get(L::kSender)), count, c_.Get(L::kMessageSize));
}

std::string TQueuePlacement::FromValue() {
  const std::string sender = c_.Get(L::kSender);
  if (ConfigOn(kQueueSrsOn) && MatchAddressListFile(c_, GetConfigDir() + kQueueSrsBypassFile, "", ""))
    return RewriteQueueSenderSRS(sender);
  return sender;
}

// The lines from "ListFile: " to "Flags: " that come from the context alone
// (the host is written per file).
std::string TQueuePlacement::ContextLines() {
  std::string out;
  auto line = [&](const char* name, const std::string& value, size_t limit) {
    if (HoldsLineBreak(value)) contextOk_ = false;
    out += name + value.substr(0, limit) + "\r\n";
  };
  if (c_.Get(L::kListMessage)) line("ListFile: ", c_.Get(L::kListFile), kQueueListFileLimit);
  if (const std::string v = c_.Get(L::kDsnEnvelopeId); !v.empty()) line("EnvID: ", v, kQueueEnvIdLimit);
  if (const std::string v = c_.Get(L::kDsnReturn); !v.empty()) line("Ret: ", v, kQueueRetLimit);
  if (const std::string v = c_.Get(L::kMessageId); !v.empty()) line("MsgID: ", v, kQueueMsgIdLimit);
  if (const std::string v = c_.Get(L::kOriginalMessageId); !v.empty()) line("OrigMsgID: ", v, kQueueMsgIdLimit);
  return out;
}

int32_t TQueuePlacement::PerFile(const std::string& domain) {
  // The file is read once a call.
  if (!limitsRead_) {
    limits_ = ConfigFileLines(kQueueLimitsFile);
    limitsRead_ = true;
  }
  auto it = perFile_.find(domain);
  if (it == perFile_.end()) it = perFile_.emplace(domain, RecipientsPerFileFrom(limits_, domain)).first;
  return it->second;
}

// The Linux path of a system name in a queue folder: the folder resolved
// once per call (its case-insensitive lookup reads the folder), the file
// name mapped as it stands, so a queue of many files is not read again for
// every name.
std::string TQueuePlacement::LinuxName(const std::string& name) {
  const size_t split = name.find_last_of("\\/") + 1;
  const std::string folder = name.substr(0, split);
  auto it = folders_.find(folder);
  if (it == folders_.end()) {
    std::string resolved;
    if (platform::ResolveName(folder.empty() ? "." : folder, false, resolved) != 0) return {};
    it = folders_.emplace(folder, resolved).first;
  }
  std::string file;
  if (platform::MapName(name.substr(split), false, file) != 0) return {};
  return platform::JoinLinuxPath(it->second, file);
}

// A new file under a unique name with ".tm$" (moved to the retry folder
// with its due time when deferred), created with O_EXCL; a name taken, or
// whose ".tmp" form is taken, gives the next name. The O_EXCL creation is
// the test that a name is free, so the queue folder is not searched for
// every name (in a queue of many files each placement would cost in
// proportion to the queue).
bool TQueuePlacement::CreateFile(TMessageFileWriter& file, std::string& name, std::string& lxName) {
  const std::string folder = TQueuePathText::Text(GetOutgoingQueueDir());
  for (int tries = 0; tries < kQueueNameTries; ++tries) {
    const std::string unique = MakeUniqueFileStem(kQueueWorkExtension);
    if (unique.empty()) return false;
    name = folder + unique;
    if (due_ != 0) SetQueueFileSchedule(name, 1, false, due_);
    lxName = LinuxName(name);
    platform::FileInfo info;
    if (lxName.empty()) {
      // Its folder may have gone: made again, one more try.
      folders_.clear();
      ForceDirectoriesByName(name.substr(0, name.find_last_of("\\/") + 1), false);
      lxName = LinuxName(name);
      if (lxName.empty()) return false;
    }
    if (platform::GetFileInfo(platform::LinuxPath(LinuxReadyName(lxName)), info) == 0) continue;
    int rc = file.CreateNew(platform::LinuxPath(lxName));
    if (rc == ENOENT) {
      folders_.clear();
      ForceDirectoriesByName(name.substr(0, name.find_last_of("\\/") + 1), false);
      lxName = LinuxName(name);
      rc = lxName.empty() ? ENOENT : file.CreateNew(platform::LinuxPath(lxName));
    }
    if (rc == 0) return true;
    if (rc != EEXIST) return false;
  }
  return false;
}

// The ".tm$" file, complete, becomes ".tmp" in the same folder (a rename in
// one folder leaves its size totals as they were). A ".tmp" of that name
// that appeared meanwhile is never replaced: the file is then not placed.
bool TQueuePlacement::HandOver(const std::string& name, const std::string& lxName) {
  if (TMessageFileWriter::MoveNoReplace(platform::LinuxPath(lxName), platform::LinuxPath(LinuxReadyName(lxName))) != 0)
    return false;
  const std::string ready = ReadyName(name);
  ++filesPlaced_;
  lastPlaced_ = ready;
  if (placed_) placed_->push_back(ready);
  return true;
}

// One file: the first item, then up to n - 1 more. False when the file was
// not placed or an item was refused.
bool TQueuePlacement::WriteOne(int64_t first) {
  TQueueRecipients& list = *list_;
  std::string item = Trim(list.Raw(first));
  list.Take(first);
  const std::string address = ExtractEmailAddress(item, true);
  if (address.empty()) return true;
  // No line of the file may be broken into two: such an item is refused,
  // and with such a sender or context text no file is written at all.
  if (!contextOk_ || HoldsLineBreak(item)) return false;
  const std::string domain = LowerCase(GetEmailDomain(address));
  const int32_t n = std::max<int32_t>(PerFile(domain), 1);

  bool ok = true;
  std::string host;
  bool hostLine = false;
  if (c_.Get(L::kRelay)) {
    host = c_.Get(L::kRelayHost);
    hostLine = true;
  }
  const std::optional<std::string> route = RouteOf(item);
  if (route) {
    std::string routeHost;
    SplitSourceRoute(item, routeHost);
    host = routeHost;
    hostLine = true;
  }
  if (hostLine && HoldsLineBreak(host)) return false;

  std::string to = "To: " + item + "\r\n";
  // The items this file carries: not placed when the file is not.
  std::vector<int64_t> carried = {first};
  auto notPlaced = [&] {
    if (notPlaced_)
      for (const int64_t i : carried) notPlaced_->push_back(size_t(i));
    return false;
  };
  for (int32_t joined = 1; joined < n;) {
    const int64_t next = groupByDomain_ ? list.FindDomain(domain) : list.First();
    if (next < 0) break;
    std::string other = Trim(list.Raw(next));
    // Only a recipient on the same route (the same source-route host, or
    // none for both) shares the file: the file has one "Host: " line. Any
    // other waits in the list for a file of its own.
    const std::optional<std::string> otherRoute = RouteOf(other);
    if (!SameRoute(route, otherRoute)) break;
    list.Take(next);
    if (ExtractEmailAddress(other, true).empty()) continue;
    if (HoldsLineBreak(other)) {
      ok = false;
      continue;
    }
    if (otherRoute) {
      std::string ignored;
      SplitSourceRoute(other, ignored);
    }
    to += "To: " + other + "\r\n";
    carried.push_back(next);
    ++joined;
  }

  std::string text = lines_;
  if (hostLine) text += "Host: " + host.substr(0, kQueueHostLimit) + "\r\n";
  if (const int32_t flags = c_.Get(L::kQueueFlags); flags != 0) text += "Flags: " + std::to_string(flags) + "\r\n";
  text += "From: " + from_ + "\r\n" + to;

  // The envelope lines hold no line break (refused above): as message data
  // they are what they are.
  TMessageFileWriter file;
  std::string name, lxName;
  if (!CreateFile(file, name, lxName)) return notPlaced();
  bool written = file.Append(SMTPDataText(text, true));
  if (ConfigOn(kQueueDkimSigning) && !signedOnce_) {
    signedOnce_ = true;
    TMessageFilePath message = c_.Get(L::kMessageFile);
    if (EditMessageFileCopy(message, NeighbourHooks().SignOutgoingMessageDKIM)) c_.Set(L::kMessageFile, message);
  }
  // A file with a cut message is deleted here and never handed to the SMTP
  // service; it is on the disk before the service may take it, so a queued
  // message is not lost to a power cut.
  written = written && file.AppendMessageFile(c_.Get(L::kMessageFile)) && file.Sync();
  const bool closed = file.Close();
  if (!written || !closed || !HandOver(name, lxName)) {
    LogNotPlaced();
    DeleteFileTracked(name);
    return notPlaced();
  }
  return ok;
}

void TQueuePlacement::AddStatistics() {
  if (!ConfigOn(kQueueUserStatistics) || !c_.Get(L::kSenderAccountLoaded)) return;
  TUserSettings account;
  const TAccountRecordView view = SenderAccountView(c_);
  std::copy(view.begin(), view.end(), account.bytes.begin());
  TUserStatRecord delta;
  delta.sentOutMessages = filesPlaced_;
  const int64_t bytes = int64_t(c_.Get(L::kMessageSize)) * filesPlaced_;
  delta.sentOutBytes = int32_t(std::clamp<int64_t>(bytes, INT32_MIN, INT32_MAX));
  const std::string who = senderOverride_.empty() ? c_.Get(L::kSender) : senderOverride_;
  AddUserStatistics(ExtractEmailAddress(who, true), account, delta);
}

bool TQueuePlacement::Run(const std::string& recipients) {
  // Spam of a sender whose outgoing spam is refused is dropped unseen.
  if (c_.Get(L::kSpam) && TextToInteger(NeighbourHooks().GetAntispamSettingText("OutgoingRules")) == 2) return true;
  CountSendLimits(recipients);
  if (ConfigOn(kQueueHonourDeferred)) due_ = GetDeferredDeliveryTime(c_);
  groupByDomain_ = ConfigOn(kQueueGroupByDomain);
  lines_ = ContextLines();
  from_ = FromValue();
  if (HoldsLineBreak(from_)) contextOk_ = false;
  list_.emplace(recipients);
  for (int64_t first = list_->First(); first >= 0; first = list_->First())
    if (!WriteOne(first)) ok_ = false;
  AddStatistics();
  PostToServiceWindow(kServiceSMTP, kQueueMsgQueued, 0, 0);
  if (ServerSettings().Get(kQueueDialUpMode1) || ServerSettings().Get(kQueueDialUpMode2))
    TriggerDialUp(lastPlaced_, false);
  return ok_;
}

// Whether the file's header block (up to its first empty line) holds one
// of the lines, compared trimmed and in lower case.
bool CarriesListedLine(const std::string& fileName, const std::vector<std::string>& listed) {
  platform::File file;
  if (file.Open(fileName, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting) != 0) return false;
  std::string pending;
  std::string chunk(kQueueHeaderReadChunk, '\0');
  size_t total = 0;
  for (bool atEnd = false; !atEnd;) {
    size_t got = 0;
    if (file.Read(chunk.data(), chunk.size(), got) != 0) return false;
    atEnd = got < chunk.size() || (total += got) > kQueueHeaderReadLimit;
    pending.append(chunk.data(), got);
    size_t start = 0;
    for (size_t lf; (lf = pending.find('\n', start)) != std::string::npos || (atEnd && start < pending.size());) {
      const size_t end = lf == std::string::npos ? pending.size() : lf;
      const std::string line = Trim(std::string_view(pending).substr(start, end - start));
      if (line.empty()) return false;
      if (std::find(listed.begin(), listed.end(), LowerCase(line)) != listed.end()) return true;
      start = end + 1;
    }
    pending.erase(0, std::min(start, pending.size()));
  }
  return false;
}

}  // namespace

THandOn PlaceInOutgoingQueue(TSMTPConnection& context, const std::string& recipients,
                          const std::string& senderOverride, std::vector<std::string>* placed,
                          std::vector<size_t>* notPlaced) {
  try {
    if (!CurrentEntryJournal()) return TQueuePlacement(context, senderOverride, placed, notPlaced).Run(recipients);
    // A recipient an earlier try of the queue entry being delivered placed
    // (or settled) is not placed again; each one placed now is recorded.
    TStringArray items;
    SplitToArray(recipients, ';', items, true);
    const auto addressOf = [](const std::string& item) { return item.substr(0, item.find(' ')); };
    std::string rest;
    std::vector<size_t> position;  // of each item of rest in items
    for (size_t k = 0; k < items.size(); ++k) {
      if (EntryTargetDone(addressOf(items[k]))) continue;
      rest += items[k] + ";";
      position.push_back(k);
    }
    std::vector<size_t> failed;
    const bool all = TQueuePlacement(context, senderOverride, placed, &failed).Run(rest);
    std::vector<bool> taken(position.size(), true);
    for (const size_t j : failed)
      if (j < position.size()) {
        taken[j] = false;
        if (notPlaced) notPlaced->push_back(position[j]);
      }
    for (size_t j = 0; j < position.size(); ++j)
      if (taken[j]) RecordEntryTarget(addressOf(items[position[j]]), TTargetOutcome::Taken);
    return all;
  } catch (...) {
    return false;
  }
}

// ---- Dial-up ---------------------------------------------------------------------

bool TriggerDialUp(const std::string& queueFile, bool force) {
  bool connect = force;
  if (!connect) {
    const int64_t threshold = ConfigNumber(kQueueDialUpCount);
    connect = threshold != 0 &&
              int64_t(CountQueueFiles(GetOutgoingQueueDir(), false)) + CountQueueFiles(GetRetryQueueDir(), false) >=
                  threshold;
  }
  if (!connect && !queueFile.empty() && ConfigOn(kQueueDialUpHeaders)) {
    std::string content;
    if (TryLoadFileToString(GetConfigDir() + kQueueDialHeaderFile, content)) {
      std::vector<std::string> listed;
      for (const std::string& line : SplitTextLines(content))
        if (std::string l = LowerCase(StripLineComments(line)); !l.empty()) listed.push_back(std::move(l));
      connect = !listed.empty() && CarriesListedLine(queueFile, listed);
    }
  }
  if (!connect) return false;
  SendServiceMessage(kServiceControl, kQueueMsgDialUp, 0, 0);
  return true;
}
