// Address, date and condition routines of the server core.
#include "core/AddressUnit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <string_view>
#include <mutex>
#include <vector>

#include "core/CommandUnit.h"
#include "core/DatabaseBackEnd.h"
#include "core/SMTPConnectionLayout.h"
#include "core/DomainUnit.h"
#include "core/FolderSizeUnit.h"
#include "core/PipeUnit.h"
#include "core/ServicesFuncUnit.h"
#include "core/StructureUnit.h"
#include "foundation/AddressSyntax.h"
#include "foundation/ArchiveUnit.h"
#include "foundation/DNSQueryUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"
#include "foundation/SystemUnit.h"
#include "platform/CodePage.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"

namespace {

// Counted in bytes. FormatReply and AppendConditionToken both cut their results to this length.
constexpr size_t kMaxShortString = 255;
constexpr platform::ShortStringField kServerIPAddresses{1176, 127};

// Message 1280 and its wparam values used here.
constexpr int32_t kReloadConfiguration = 0;
constexpr int32_t kUpdateAntivirus = 3;
constexpr int32_t kUpgradeStarting = 257;

std::string ShortString(std::string s) {
  if (s.size() > kMaxShortString) s.resize(kMaxShortString);
  return s;
}

// A field of at most nine digits (blanks around it allowed); false for
// anything else.
bool ReadDateField(const std::string& text, int& value) {
  std::string s = Trim(text);
  // Nine digits at most keep the sum below 1,000,000,000, so the int arithmetic cannot overflow. A
  // sign is refused like any other non-digit.
  if (s.empty() || s.size() > 9) return false;
  // From here on value is overwritten even when the answer is false: "12a" leaves 12 in it.
  // Callers must test the result first.
  value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// Fills "%s" placeholders of format in order.
std::string FormatReply(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    // Inserted arguments are not scanned again, so a "%s" inside an address stays as it is. Once
    // the arguments run out, further placeholders are copied literally.
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' && arg != args.end()) {
      out += *arg++;
      ++i;
    } else {
      out += format[i];
    }
  }
  return ShortString(out);
}

// The extension of a file name: from its last "." on, "" without one.
std::string ExtensionOf(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// Appends a file to a ZIP archive (created when missing) under entryName.
// archive and entryName are 8-bit text, fileName is UTF-8 (the system form
// of a listed Linux path). True only when the file itself went in.
bool AppendFileToArchive(const std::string& archive, const std::string& fileName, const std::string& entryName) {
  const std::string entry = platform::AnsiToUtf8(entryName);
  const size_t cut = entry.find_last_of('\\');
  // Only the folder part of entryName is used; the last component comes from fileName.
  // "old\01\a.txt" gives the prefix "old\01\".
  const std::string prefix = cut == std::string::npos ? std::string() : entry.substr(0, cut + 1);
  const size_t slash = fileName.find_last_of('\\');
  const std::string wanted = fileName.substr(slash == std::string::npos ? 0 : slash + 1);
  bool added = false, failed = false;
  const TArchiveCallback note = [&](bool entryFailed, const std::string& name, const TArchiveEntryInfo&, void*,
                                    int32_t) {
    // An entry reported under any name but the expected one counts as a failure, because the
    // caller deletes the source file on the strength of this answer.
    if (entryFailed || name != prefix + wanted)
      failed = true;
    else
      added = true;
  };
  const bool written = BuildArchive(platform::AnsiToUtf8(archive), fileName, true, prefix, "", false, 0, 0, false,
                                    "", 0, 2, true, note, nullptr, true);
  return written && added && !failed;
}

// The settings of one sweep, the same at every folder level; only the folder and the archive
// prefix change as DeleteOldFilesIn descends.
struct TOldFilesJob {
  std::string extension;
  bool recursive = false;
  bool exactExtension = false;  // list everything, then compare extensions
  int32_t days = 0;
  // Compared with the start of the lower-cased file name, so it has to be lower case to match
  // letters. Empty accepts every name.
  std::string nameFilter;
  std::string archive;
  int64_t today = 0;  // whole local days
};

// folder is a resolved Linux path; subPath is the archive entry prefix. Listed
// names are joined as one component each, whatever they hold.
void DeleteOldFilesIn(const TOldFilesJob& job, const std::string& folder, const std::string& subPath) {
  std::vector<platform::DirEntry> entries;
  const std::string mask = job.exactExtension ? "*.*" : "*" + platform::AnsiToUtf8(job.extension);
  // A folder that cannot be listed is passed over; the sweep goes on with its siblings.
  if (platform::FindFiles(platform::LinuxPath(folder), mask, entries, false) != 0) return;
  for (const platform::DirEntry& e : entries) {
    // Links are neither followed nor deleted, which keeps the recursion inside the starting folder
    // and free of loops. The dot test also drops "." and "..".
    if (e.name.empty() || e.name[0] == '.' || e.info.isLink) continue;
    const std::string path = platform::JoinLinuxPath(folder, e.name);
    if (e.info.isDir) {
      // The prefix grows with the depth: "old\" becomes "old\01\" inside folder 01. Folders
      // themselves are not removed, even when the sweep empties them.
      if (job.recursive) DeleteOldFilesIn(job, path, subPath + platform::Utf8ToAnsi(e.name) + "\\");
      continue;
    }
    const std::string name = platform::Utf8ToAnsi(e.name);
    if (LowerCase(name).compare(0, job.nameFilter.size(), job.nameFilter) != 0) continue;
    if (job.exactExtension && ExtensionOf(name) != job.extension) continue;
    // Whole local days are compared, so the time of day does not matter. A file stamped 45000.9
    // with days 7 gives 45007 and goes once today is 45007 or later. With days 0, files modified
    // today go too.
    const double stamped = std::trunc(platform::UnixToLocalDateTime(e.info.mtimeSec) + job.days);
    if (stamped > double(job.today)) continue;
    if (!job.archive.empty()) {
      // A file that cannot be archived is kept.
      std::string systemName;
      if (!platform::SystemFormOfLinuxPath(path, systemName) ||
          !AppendFileToArchive(job.archive, systemName, subPath + name))
        continue;
    }
    DeleteFileTracked(platform::LinuxPath(path));
  }
}

// Guards g_lastAntivirusMessage, which ProcessAntivirusUpdateMail compares and replaces in one
// step.
platform::Mutex g_antivirusMutex;
TMessageFilePath g_lastAntivirusMessage;

}  // namespace

// ---- Date texts ---------------------------------------------------------------

platform::TDateTime TextToDateYMD(const std::string& text) {
  int year = 0, month = 0, day = 0;
  // A missing field is empty text, which ReadDateField refuses, so "2024/05" gives 0. Anything
  // after the third field is ignored.
  if (!ReadDateField(GetFieldByIndex(text, 0, '/'), year) || !ReadDateField(GetFieldByIndex(text, 1, '/'), month) ||
      !ReadDateField(GetFieldByIndex(text, 2, '/'), day))
    return 0;
  platform::TDateTime out = 0;
  // 0 stands for failure, as for an impossible date such as 2024/02/30. It is also the value of
  // 1899/12/30, which callers cannot tell apart from it.
  return platform::TryEncodeDate(year, month, day, out) ? out : 0;
}

std::string DateToTextYMD(bool emptyForZero, platform::TDateTime date) {
  // Without emptyForZero a zero date is written out as 1899/12/30.
  if (date == 0 && emptyForZero) return {};
  if (!std::isfinite(date) || date < -693593.0 || date >= 2958466.0) return {};  // years 1 to 9999
  const platform::DateParts p = platform::DecodeDateTime(std::trunc(date));
  char buf[32];
  // Month and day are padded to two digits, the year is not. TextToDateYMD reads the result back.
  std::snprintf(buf, sizeof buf, "%d/%02d/%02d", p.year, p.month, p.day);
  return buf;
}

// ---- The address of a message value --------------------------------------------

std::string MessageValueAddress(std::string_view value, const std::string& what) {
  std::string address = ParseSingleAddress(value);
  // A value never becomes a request to a notification gateway, nor a
  // folder of a copy list (a "\" names one there).
  if (address.find("xmpp:") != std::string::npos || address.find("sms:") != std::string::npos ||
      address.find('\\') != std::string::npos)
    address.clear();
  // Reached both when no address was parsed and when one was refused above. A blank value is
  // simply empty and is not logged.
  if (address.empty() && !Trim(value).empty()) {
    constexpr size_t kShownLimit = 200;
    std::string shown(value.substr(0, kShownLimit));
    // Control characters, line breaks among them, become "?" so that the value stays on one log
    // line.
    for (char& ch : shown)
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
    WriteServiceLog(CurrentThreadId(), lkSMTP, "SYSTEM", what + " holds no single address: " + shown);
  }
  return address;
}

// ---- SMTP path arguments ----------------------------------------------------------

bool CheckSMTPAddressSyntax(const std::string& address, std::string& reply, bool domainRequired) {
  // The checks run in order and the first failure sets reply; on success reply is left untouched.
  if (address.empty()) {
    reply = kSMTPReplySyntaxError;
    return false;
  }
  const int opens = CountCharInText(address, '<');
  const int closes = CountCharInText(address, '>');
  if ((opens || closes) && opens != closes) {
    reply = FormatReply(kSMTPReplyUnbalanced, {address, opens > closes ? "<" : ">"});
    return false;
  }
  const bool hasOpenBracket = address.find('[') != std::string::npos;
  const bool hasCloseBracket = address.find(']') != std::string::npos;
  if (hasOpenBracket != hasCloseBracket) {
    reply = FormatReply(kSMTPReplyUnbalanced, {address, hasOpenBracket ? "[" : "]"});
    return false;
  }
  const size_t at = address.find('@');
  // Text in which ExtractEmailAddress finds nothing passes here, even with domainRequired set.
  if (domainRequired && at == std::string::npos && !ExtractEmailAddress(address, true).empty()) {
    reply = FormatReply(kSMTPReplyDomainRequired, {address});
    return false;
  }
  if (at != std::string::npos && at + 1 == address.size()) {
    reply = kSMTPReplySyntaxError;
    return false;
  }
  if (at != std::string::npos) {
    const std::string domain = GetEmailDomain(address);
    // A domain holding a colon, such as an IPv6 literal, is not a host name and skips the name
    // check.
    if (domain.find(':') == std::string::npos && !IsValidDomainName(domain)) {
      reply = kSMTPReplySyntaxError;
      return false;
    }
  }
  return true;
}

// ---- Filter condition expressions ----------------------------------------------------

std::string AppendConditionToken(bool value, bool isAnd, int32_t openCount, int32_t closeCount, bool withOperator) {
  std::string token;
  if (withOperator) token += isAnd ? '&' : '|';
  if (openCount > 0) token.append(size_t(std::min<int32_t>(openCount, kMaxShortString)), '(');
  // The value is the raw byte 0 or 1, not a digit; EvaluateConditionExpression expects exactly
  // these bytes. A true value with the "and" operator and one opening bracket gives "&(" followed
  // by byte 1.
  token += char(value ? 1 : 0);
  if (closeCount > 0) token.append(size_t(std::min<int32_t>(closeCount, kMaxShortString)), ')');
  return ShortString(token);
}

bool EvaluateConditionExpression(const std::string& text) {
  if (text.empty()) return false;
  try {
    // One frame per open group: its value so far and the operator waiting
    // for the next operand (0 when the next operand replaces the value).
    struct TFrame {
      bool value = false;
      char pending = 0;
    };
    std::vector<TFrame> groups(1);
    // Operators apply strictly left to right, "&" having no precedence over "|": true | true &
    // false is (true | true) & false, which is false.
    auto operand = [&groups](bool v) {
      TFrame& g = groups.back();
      if (g.pending == '&') {
        g.value = g.value && v;
      } else if (g.pending == '|') {
        g.value = g.value || v;
      } else {
        g.value = v;
      }
      g.pending = 0;
    };
    for (char c : text) {
      if (c == 0 || c == 1) {
        operand(c == 1);
      } else if (c == '&' || c == '|') {
        // Kept in the current group's frame, so in "&(" the operator waits in the outer frame
        // until the bracket closes. Of several operators in a row the last one counts.
        groups.back().pending = c;
      } else if (c == '(') {
        groups.emplace_back();
      } else if (c == ')') {
        // The bottom frame must stay, since the result is read from it. A surplus ")" ends the
        // evaluation with the value reached so far.
        if (groups.size() == 1) break;  // the depth went below 0
        // The value is copied before the pop because operand() works on whichever frame is last,
        // by then the enclosing one.
        const bool v = groups.back().value;
        groups.pop_back();
        operand(v);
      }
    }
    // Groups still open at the end are closed here, innermost first: true | (false counts as true
    // | (false).
    while (groups.size() > 1) {
      const bool v = groups.back().value;
      groups.pop_back();
      operand(v);
    }
    return groups.back().value;
  } catch (...) {
    return false;
  }
}

// ---- The server and the network ------------------------------------------------------

std::string GetLocalServerHost() {
  std::string host = Trim(FirstListItem(ServerSettings().Get(kServerIPAddresses)));
  return host.empty() ? std::string("localhost") : host;
}

bool TestDNSResolution() {
  try {
    TDNSQueryCache query(nullptr, false);
    query.config = GetDNSResolverConfig();
    TDnsBudget budget("the DNS resolution test", 1, kDnsCheckMillis);
    // Reply code 0 alone is not enough; at least one answer record is needed too. An exception
    // counts as a failed test.
    return query.QueryMX(budget, kDNSResolutionTestHost) && query.replyCode == 0 && query.anCount > 0;
  } catch (...) {
    return false;
  }
}

void ConnectNetworkShares(const std::string& items) {
  TStringArray shares;
  SplitToArray(items, '|', shares, true);
  for (const std::string& item : shares) {
    // Caught item by item, so one share that fails does not keep the following ones from being
    // connected.
    try {
      MapNetworkShare(GetFieldByIndex(item, 0, ';'), GetFieldByIndex(item, 1, ';'), GetFieldByIndex(item, 2, ';'));
    } catch (...) {
    }
  }
}

// ---- Old files ---------------------------------------------------------------------------

void DeleteOldFiles(const std::string& folderSpec, bool recursive, const std::string& extension, int32_t days,
                    const std::string& nameFilter, const std::string& archive) {
  const std::string folder = NormalizeDirPath(GetFieldByIndex(folderSpec, 0, ';'), true, false);
  if (folder.empty()) return;
  TOldFilesJob job;
  job.extension = extension;
  job.recursive = recursive;
  // Only a recursive sweep for a definite extension needs this: the listing must then also return
  // subfolders, whose names need not end in that extension.
  job.exactExtension = recursive && !extension.empty() && extension != ".*";
  job.days = days;
  job.nameFilter = nameFilter;
  job.archive = archive;
  // Taken once, so a sweep that runs past midnight judges every file by the same day.
  job.today = int64_t(std::trunc(platform::NowLocal()));
  try {
    std::string resolved;
    // The second ";" field of folderSpec is the starting archive prefix. It is joined to names
    // directly, so it needs its own closing "\".
    if (platform::ResolveName(folder, false, resolved) == 0)
      DeleteOldFilesIn(job, resolved, GetFieldByIndex(folderSpec, 1, ';'));
  } catch (...) {
  }
}

// ---- Services and the database -----------------------------------------------------------

void NotifyServiceWindowsReload(bool includeControl) {
  for (int32_t service : {kServiceSMTP, kServicePOP3, kServiceIM, kServiceGroupWare})
    SendToServiceWindow(service, kMsgServiceAction, kReloadConfiguration, 0);
  if (includeControl) SendToServiceWindow(kServiceControl, kMsgServiceAction, kReloadConfiguration, 0);
}

bool SignalServicesBeforeUpgrade() {
  for (int32_t service : {kServiceSMTP, kServicePOP3, kServiceIM, kServiceGroupWare, kServiceControl})
    SendServiceMessage(service, kMsgServiceAction, kUpgradeStarting, 0);
  // The answer tells only whether the database connection was closed; the results of the messages
  // are not looked at.
  return CloseDatabaseConnection();
}

bool CloseDatabaseConnection() {
  if (!DatabaseLibraryLoaded()) return false;
  TPoolGuard pool(kDatabasePool);
  try {
    TDatabaseCallGuard call;
    // The back end's table may lack this entry, which is answered as not closed.
    if (!call.Table().DBDoneConnection) return false;
    call.Table().DBDoneConnection();
    return true;
  } catch (...) {
    return false;
  }
}

// ---- Antivirus update messages --------------------------------------------------------------

int32_t ProcessAntivirusUpdateMail(platform::RecordView message) {
  const TMessageFilePath path = TSMTPConnectionLayout::kMessageFile.Get(message);
  {
    std::lock_guard<platform::Mutex> g(g_antivirusMutex);
    if (path == g_lastAntivirusMessage) return 0;
    // Remembered before the subject is read, so a repeated call for the same message returns 0
    // without opening the file again, whatever its subject. Only the latest path is kept.
    g_lastAntivirusMessage = path;
  }
  const std::string subject = LowerCase(GetHeaderFromFile(path, "Subject: "));
  // Matches at the start of the lower-cased subject only; text after the phrase is allowed.
  if (subject.rfind("antivirus active update", 0) != 0) return 0;
  const int32_t result = SendServiceMessage(kServiceControl, kMsgServiceAction, kUpdateAntivirus, 0);
  WriteServiceLog(CurrentThreadId(), lkSMTP, "SYSTEM",
                  std::string("Active Update ") + (result != 0 ? "activated" : "could not be activated"), 1);
  return result;
}
