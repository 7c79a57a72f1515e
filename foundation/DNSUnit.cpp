// The DNS lookup routines: domain existence, block lists, reverse names
// and host addresses, each through a query object of its own.
#include "foundation/DNSUnit.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "foundation/DNSQueryUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/IPv6Unit.h"
#include "foundation/MimeUnit.h"
#include "foundation/SocketsUnit.h"
#include "foundation/StringUnit.h"

namespace {

// A query bound to the process-wide configuration.
class BoundQuery : public TDNSQueryCache {
public:
  // The configuration pointer is not owned and stays null until EnsureDNSResolverConfig has run.
  BoundQuery() : TDNSQueryCache(nullptr, false) { config = GetDNSResolverConfig(); }
};

std::string DottedText(uint32_t networkOrder) {
  uint8_t b[4];
  std::memcpy(b, &networkOrder, 4);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

// A domain that is an address literal: "192.0.2.1", "[192.0.2.1]",
// "[2001:db8::1]" or the mail form "[IPv6:2001:db8::1]". It names its host
// by address and is never a DNS name.
bool IsAddressLiteralDomain(std::string_view domain) {
  std::string ipText;
  bool ipv6 = false;
  constexpr std::string_view kIPv6Tag = "IPv6:";
  // The tag and two brackets take 7 characters, so a longer text has something between them. For
  // "[IPv6:2001:db8::1]" (18 characters) the piece taken starts at 6 and is 11 long. An IPv4
  // address behind the tag does not count as a literal.
  if (domain.size() > kIPv6Tag.size() + 2 && domain.front() == '[' && domain.back() == ']' &&
      SameText(domain.substr(1, kIPv6Tag.size()), kIPv6Tag))
    return HostAddressLiteral(domain.substr(1 + kIPv6Tag.size(), domain.size() - 2 - kIPv6Tag.size()), ipText,
                              ipv6) &&
           ipv6;
  return HostAddressLiteral(domain, ipText, ipv6);
}

std::string Cut(std::string text, int32_t maxLength) {
  // A negative limit is raised to 0 first; converted directly to size_t it would become huge and
  // cut nothing.
  if (text.size() > size_t(std::max(maxLength, 0))) text.resize(size_t(std::max(maxLength, 0)));
  return text;
}

}  // namespace

bool DomainExistsInDNS(TDnsBudget& budget, const std::string& address) {
  try {
    const std::string domain = GetEmailDomain(address);
    if (domain.empty() || IsAddressLiteralDomain(domain)) return true;
    BoundQuery q;
    // Code 3 counts as a successful query, so it gives false here. Code 0 without MX records still
    // means the domain exists.
    return !(q.QueryMX(budget, domain) && q.replyCode != 0 && q.replyCode != 2);
  } catch (...) {
    return true;
  }
}

bool CheckDNSBLZone(TDnsBudget& budget, const std::string& reversedIp, const std::string& zoneEntry,
                    std::string& zoneReason) {
  const size_t semi = zoneEntry.find(';');
  zoneReason = semi == std::string::npos ? std::string() : Trim(std::string_view(zoneEntry).substr(semi + 1));
  // "bl.example.org,1;Listed" splits into the head "bl.example.org,1", the zone "bl.example.org",
  // TXT mode on and the reason "Listed".
  const std::string head = GetFieldByIndex(zoneEntry, 0, ';');
  const std::string zone = GetFieldByIndex(head, 0, ',');
  bool txtMode = GetFieldByIndex(head, 1, ',') == "1";
  const std::string name = reversedIp + "." + Trim(zone);
  BoundQuery q;
  bool ok;
  if (txtMode) {
    ok = q.QueryTXT(budget, name);
    if (!ok) {
      // Clearing the mode keeps the entry's own reason, since an A answer carries no reason text.
      // The second question is charged to the budget too. A TXT reply with code 3 is a success and
      // causes no A query.
      txtMode = false;
      ok = q.QueryA(budget, name);
    }
  } else {
    ok = q.QueryA(budget, name);
  }
  const bool listed = ok && q.replyCode == 0 && q.anCount > 0;
  if (listed && txtMode) zoneReason = Trim(q.GetHostname(0));
  return listed;
}

bool CheckDNSBlacklists(TDnsBudget& budget, const std::string& ipText, const std::string& zoneListFile,
                        std::string& reason, int32_t maxReason, const std::string& zoneEntry, bool* reportOnly) {
  if (reportOnly != nullptr) *reportOnly = false;
  if (ipText.empty()) return true;
  try {
    const std::string reversed = MakeReverseDNSName(ipText);
    std::string zoneReason;
    if (!zoneEntry.empty()) {
      // The "1:" prefix is read only in the file loop below, so a zoneEntry must come without it.
      if (!CheckDNSBLZone(budget, reversed, zoneEntry, zoneReason)) return true;
      reason = Cut(zoneReason.empty() ? Trim(zoneEntry) : zoneReason, maxReason);
      return false;
    }
    std::string text;
    if (!TryLoadFileToString(zoneListFile, text)) return true;
    size_t start = 0;
    while (start < text.size()) {
      size_t eol = text.find('\n', start);
      if (eol == std::string::npos) eol = text.size();
      // Lines are read up to 255 characters.
      std::string line = StripLineComments(std::string_view(text).substr(start, std::min<size_t>(eol - start, 255)));
      // Moves past the whole line, so what lies beyond 255 characters is dropped and not read as
      // another entry. On a last line without a newline this passes the end and stops the loop.
      start = eol + 1;
      if (line.empty()) continue;
      if (budget.UsedUp()) return true;  // logged by the budget; taken as not listed
      bool reportLine = false;
      // Any single character before the colon is removed, but only "1" makes the zone report.
      // "1:bl.example.org,1" leaves "bl.example.org,1".
      if (line.size() >= 2 && line[1] == ':') {
        reportLine = line[0] == '1';
        line.erase(0, 2);
      }
      if (!CheckDNSBLZone(budget, reversed, line, zoneReason)) continue;
      // A reporting listing ends the check and leaves reason untouched; zones further down are not
      // asked, so the order of lines in the file matters.
      if (reportLine) {
        if (reportOnly != nullptr) *reportOnly = true;
        return true;
      }
      reason = Cut(zoneReason.empty() ? Trim(line) : zoneReason, maxReason);
      return false;
    }
    return true;
  } catch (...) {
    return true;
  }
}

bool ReverseLookupIP(TDnsBudget& budget, const std::string& ipText, std::string& name, int32_t maxLength) {
  name.clear();
  if (ipText.empty()) return true;
  try {
    if (ipText == "127.0.0.1" || MatchIPAddress(ipText, "192.168.*.*") || MatchIPAddress(ipText, "10.*.*.*") ||
        MatchIPAddress(ipText, "172.16-31.*.*")) {
      name = ipText;
      return true;
    }
    BoundQuery q;
    if (!q.QueryPTR(budget, ipText)) return true;
    // False tells the caller that the server answered and has no such name, while a failed query
    // above stays neutral.
    if (q.replyCode != 0 && q.replyCode != 2) return false;
    for (int32_t i = 0; i < q.anCount; ++i)
      if (q.GetAnswerType(i) == kDnsTypePTR) name = Cut(q.GetHostname(i), maxLength);
    return true;
  } catch (...) {
    name.clear();
    return true;
  }
}

std::string LookupHostAddress(TDnsBudget& budget, const std::string& hostName) {
  std::string literal;
  bool ipv6 = false;
  if (HostAddressLiteral(hostName, literal, ipv6)) return ipv6 ? std::string() : literal;
  try {
    BoundQuery q;
    // A reply with code 0 and no records already fails in QueryA, so the address is missing only
    // when the answers are of other types.
    if (!q.QueryA(budget, hostName) || q.replyCode != 0) return {};
    return DottedText(q.GetAddress(0));
  } catch (...) {
    return {};
  }
}

std::string ResolveHostIPv6(TDnsBudget& budget, const std::string& hostName) {
  std::string literal;
  bool ipv6 = false;
  if (HostAddressLiteral(hostName, literal, ipv6)) return ipv6 ? literal : std::string();
  try {
    TDnsResolverConfig* config = GetDNSResolverConfig();
    const std::string servers = config != nullptr ? config->ServerListText() : std::string();
    // Tested before the query, so with a blank setting not even the hosts file or the cache is
    // consulted.
    if (Trim(servers).empty()) return {};
    BoundQuery q;
    q.server = GetFieldByIndex(servers, 0, ';');
    // A reply holding only a CNAME has anCount 1 but aaaaCount 0; without the second test an
    // address would be read that no record supplied.
    if (!q.QueryAAAA(budget, hostName) || q.replyCode != 0 || q.anCount == 0 || q.aaaaCount == 0) return {};
    return IPv6AddressToText(q.GetIPv6Address(0));
  } catch (...) {
    return {};
  }
}
