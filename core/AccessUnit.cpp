// Access lists, domain shield and IP logins.
#include "core/AccessUnit.h"

#include <cerrno>
#include <string_view>
#include <vector>

#include "core/CommandUnit.h"
#include "core/DomainUnit.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "foundation/DNSUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/SocketsUnit.h"
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"
#include "platform/Record.h"

namespace {

// Lines read into a short string keep at most this many characters.
constexpr size_t kMaxLineLength = 255;

constexpr platform::BoolField kDomainShieldOn{232};

// The per-service access lists of the settings record.
struct TServiceAccessList {
  int32_t service;
  platform::BoolField mode;  // true: allow the listed addresses
  platform::ShortStringField list;
};
constexpr TServiceAccessList kServiceAccessLists[] = {
    {0, {1841}, {1842, 255}},     // SMTP
    {1, {2098}, {2099, 255}},     // POP3
    {2, {2612}, {2613, 255}},     // Control
    {3, {20858}, {20859, 255}},   // IM
    {4, {21115}, {21116, 255}},   // GroupWare
    {8, {22120}, {21864, 255}},   // IMAP
    {10, {21749}, {21493, 255}},  // FTP
    {12, {28046}, {27790, 255}},  // SIP
};

// The lines of a text file (CR LF or LF), each cut to maxLength when that
// is not 0. False when the file cannot be read; error then holds the file
// layer's error (ENOENT for a missing file).
bool ReadLines(const std::string& fileName, size_t maxLength, std::vector<std::string>& lines, int& error) {
  lines.clear();
  error = 0;
  std::string content;
  if (!TryLoadFileToString(fileName, content)) {
    error = platform::LastFileError();
    if (error == 0) error = EIO;
    return false;
  }
  std::string_view rest = content;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (maxLength && line.size() > maxLength) line = line.substr(0, maxLength);
    lines.emplace_back(line);
  }
  return true;
}

// The DNS work of one list check (the host items' A lookups): an item the
// budget no longer reaches is not matched.
constexpr int32_t kAccessListQueries = 64;

// One item of an inline list against the client address (the item order of
// the header).
bool MatchListItem(TDnsBudget& budget, const std::string& rawItem, const std::string& address) {
  std::string item = Trim(rawItem);
  if (IsIPAddressPattern(item)) return MatchIPAddress(address, item);
  TNeighbourHooks& hooks = NeighbourHooks();
  if (hooks.IsPatternGroupReference(item))
    return hooks.MatchPatternList(address, item, std::string(), false, false, false, false);
  if (ServerSettings().Get(kDomainShieldOn)) {
    if (size_t at = item.find('@'); at != std::string::npos) item.erase(0, at + 1);
    if (item.empty()) return false;
    if (IsLocalDomain(item) && CheckDomainShield(item, address)) return true;
  }
  const std::string resolved = LookupHostAddress(budget, item);
  return !resolved.empty() && MatchIPAddress(address, resolved);
}

bool MatchInlineListWithin(TDnsBudget& budget, const std::string& list, const std::string& address) {
  std::string text = list + ";";
  if (text.size() > kMaxLineLength) text.resize(kMaxLineLength);
  std::string_view rest = text;
  for (size_t end = rest.find(';'); end != std::string_view::npos; end = rest.find(';')) {
    std::string item(rest.substr(0, end));
    if (item.empty()) break;
    if (MatchListItem(budget, item, address)) return true;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

bool MatchAddressInlineList(const std::string& list, const std::string& address) {
  TDnsBudget budget("the access list", kAccessListQueries, kDnsCheckMillis);
  return MatchInlineListWithin(budget, list, address);
}

bool MatchAddressAgainstList(const std::string& address, const std::string& list, const std::string& listFile) {
  TDnsBudget budget("the access list", kAccessListQueries, kDnsCheckMillis);
  if (MatchInlineListWithin(budget, list, address)) return true;
  if (listFile.empty()) return false;
  std::vector<std::string> lines;
  int error = 0;
  if (!ReadLines(listFile, kMaxLineLength, lines, error)) return false;
  for (const std::string& line : lines) {
    std::string items = StripLineComments(line);
    if (!items.empty() && MatchInlineListWithin(budget, items, address)) return true;
  }
  return false;
}

bool CheckServiceAccessList(const std::string& address, int32_t service, const std::string& list) {
  bool allowMode = false;
  std::string serviceList;
  if (service == kAccessListCallerService) {
    allowMode = true;
    serviceList = list;
  } else {
    for (const TServiceAccessList& entry : kServiceAccessLists) {
      if (entry.service != service) continue;
      allowMode = ServerSettings().Get(entry.mode);
      serviceList = ServerSettings().Get(entry.list);
      break;
    }
  }
  const bool matched = MatchAddressAgainstList(address, serviceList, std::string());
  return allowMode == matched;
}

bool CheckDomainShield(const std::string& domain, const std::string& address) {
  std::vector<std::string> lines;
  int error = 0;
  if (!ReadLines(GetConfigDir() + "domainshield.dat", 0, lines, error)) return false;
  for (const std::string& raw : lines) {
    std::string line = Trim(StripLineComments(raw));
    if (line.empty()) continue;
    if (!SameText(GetFieldByIndex(line, 0, '='), domain)) continue;
    TStringArray patterns;
    SplitToArray(GetFieldByIndex(line, 1, '='), ';', patterns, true);
    for (const std::string& pattern : patterns)
      if (MatchIPAddress(address, pattern)) return true;
    return false;
  }
  return false;
}

bool CheckIPLogin(const std::string& address, const std::string& login) {
  if (address.empty()) return true;
  std::vector<std::string> lines;
  int error = 0;
  if (!ReadLines(GetConfigDir() + "iplogin.dat", kMaxLineLength, lines, error)) {
    // Only a missing file means "no restrictions"; one that is there but
    // cannot be read must not open every login to every address.
    return error == ENOENT;
  }
  const std::string wanted = LowerCase(login);
  for (const std::string& line : lines) {
    if (LowerCase(GetFieldByIndex(line, 0, '=')) != wanted) continue;
    return CheckServiceAccessList(address, kAccessListCallerService, GetFieldByIndex(line, 1, '='));
  }
  return true;
}

bool ListsIntersect(const std::string& list1, const std::string& list2, bool withGroups) {
  TStringArray items1, items2;
  SplitToArray(LowerCase(list1), ';', items1, true);
  SplitToArray(LowerCase(list2), ';', items2, true);
  if (items1.empty() || items2.empty()) return false;
  TNeighbourHooks& hooks = NeighbourHooks();
  for (const std::string& a : items1) {
    for (const std::string& b : items2) {
      if (a == b) return true;
      if (withGroups && b.front() == '[' && hooks.IsPatternGroupReference(b) &&
          hooks.MatchPatternList(a, b, std::string(), false, false, false, false))
        return true;
    }
  }
  return false;
}
