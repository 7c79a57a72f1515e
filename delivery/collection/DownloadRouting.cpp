// RouteDomainDownload: the rules of a remote account's routing file,
// applied to one address.
#include "delivery/collection/DownloadRouting.h"

#include <optional>
#include <vector>

#include "core/AccountUnit.h"
#include "core/CommonRoutines.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"

namespace {

constexpr int64_t kRouteOnlyAccounts = 1;
constexpr int64_t kRouteOnlyWhenAllowed = 4;

// One rule line split into its parts.
struct TDownloadRoute {
  std::string pattern;
  std::string target;
  int64_t flags = 0;
  std::string relay;
};

// False for a line that is no rule (empty after comments, or without "=").
bool ParseDownloadRoute(const std::string& line, TDownloadRoute& rule) {
  const std::string text = StripLineComments(line);
  if (text.empty() || text.find('=') == std::string::npos) return false;
  const std::string field0 = GetFieldByIndex(text, 0, ';');
  const size_t eq = field0.find('=');
  if (eq == std::string::npos) return false;  // the "=" lay in a later field
  rule.pattern = Trim(field0.substr(0, eq));
  // "@b.com" becomes "b.com", which has no "@" left and so is later matched against the domain
  // alone.
  if (!rule.pattern.empty() && rule.pattern[0] == '@') rule.pattern.erase(0, 1);
  std::string target = field0.substr(eq + 1);
  // A second "=" ends the target: "a.com=b.com=c" gives "b.com".
  target = target.substr(0, target.find('='));
  rule.target = Trim(target);
  rule.flags = TextToInteger(GetFieldByIndex(text, 1, ';'));
  rule.relay = GetFieldByIndex(text, 2, ';');
  return true;
}

}  // namespace

bool RouteDomainDownload(std::string& address, const std::string& routingFile, bool allowBit4) {
  if (routingFile.empty()) return false;
  const std::string kept = LowerCase(ExtractEmailAddress(address, true));
  std::vector<std::string> lines;
  if (!TryLoadFileLines(routingFile, lines)) return false;

  // The answer can be reused by later rules, since address stays as it came until a rule applies.
  std::optional<bool> isAccount;  // looked up at the first rule that asks
  for (const std::string& line : lines) {
    TDownloadRoute rule;
    if (!ParseDownloadRoute(line, rule)) continue;

    std::string subject = ExtractEmailAddress(address, true);
    const size_t at = subject.find('@');
    if (rule.pattern.find('@') == std::string::npos && at != std::string::npos) subject.erase(0, at + 1);
    if (!WildcardMatch(LowerCase(subject), LowerCase(rule.pattern))) continue;

    // A rule held back by its flags doesn't end the search: the lines after it still get their
    // turn.
    if ((rule.flags & kRouteOnlyWhenAllowed) && !allowBit4) continue;
    if (rule.flags & kRouteOnlyAccounts) {
      if (!isAccount) isAccount = IsLocalAccount(ExtractEmailAddress(address, true));
      if (!*isAccount) continue;
    }

    std::string target = rule.target;
    if (!target.empty() && target[0] == '@' && target.find("%%") == std::string::npos) target.erase(0, 1);
    if (target.find('@') == std::string::npos) target = LowerCase(GetEmailLocalPart(address)) + "@" + target;
    std::string routed = Trim(target);

    if (routed.find("%%") != std::string::npos) {
      std::string alias, domain;
      SplitAddressAliasDomain(kept, alias, domain, false);
      routed = SubstituteText(routed, "%%alias%%", alias, kSubstituteAll | kSubstituteIgnoreCase);
      routed = SubstituteText(routed, "%%domain%%", domain, kSubstituteAll | kSubstituteIgnoreCase);
    }
    if (!rule.relay.empty()) {
      std::string relay = rule.relay;
      for (char& ch : relay)
        if (ch == ':') ch = '#';
      routed = "@" + relay + ":" + routed;
    }
    // The sole write to address, made once a rule has passed every test, so each false return
    // leaves the caller's text alone.
    address = ExtractEmailAddress(routed, false);
    return true;
  }
  return false;
}
