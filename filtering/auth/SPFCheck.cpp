// The SPF check: record lookup, term evaluation and macro expansion, with
// the bounds of one check (DNS-querying terms, void lookups, mx exchanges,
// ptr names, nesting depth).
#include "filtering/auth/SPFCheck.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/DNSQueryUnit.h"
#include "foundation/Numbers.h"
#include "foundation/SocketsUnit.h"
#include "foundation/StringUnit.h"
#include "platform/Clock.h"

namespace {

std::string SPFDotted(uint32_t networkOrder) {
  uint8_t b[4];
  std::memcpy(b, &networkOrder, 4);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

std::string SPFShort(std::string text) {
  if (text.size() > 255) text.resize(255);
  return text;
}

// The CRLF-terminated lines of an answer text.
std::vector<std::string> SPFAnswerLines(const std::string& answers) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < answers.size()) {
    size_t end = answers.find("\r\n", pos);
    if (end == std::string::npos) end = answers.size();
    out.push_back(answers.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

bool SPFAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::vector<std::string> SPFSplitDots(const std::string& text) {
  std::vector<std::string> labels;
  size_t pos = 0;
  for (;;) {
    const size_t dot = text.find('.', pos);
    labels.push_back(text.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos));
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return labels;
}

std::string SPFJoinDots(const std::vector<std::string>& labels, size_t from) {
  std::string out;
  for (size_t i = from; i < labels.size(); ++i) {
    if (i > from) out += '.';
    out += labels[i];
  }
  return out;
}

// One lookup inside a mechanism: its answers, counted as void when the
// server answered with nothing (reply code 0 without answers, or 3).
// False once the void lookups pass their bound.
bool SPFMechanismLookup(const std::string& name, int kind, std::vector<std::string>& lines, TSPFContext& context) {
  uint8_t code = 0;
  std::string answers;
  lines.clear();
  if (GetSPFRecord(name, kind, code, answers, context)) {
    lines = SPFAnswerLines(answers);
    return true;
  }
  if (code == kSPFNone && (context.query->replyCode == 0 || context.query->replyCode == 3) &&
      ++context.voidLookups > kSPFMaxVoidLookups) {
    context.limitPassed = true;
    return false;
  }
  return true;
}

// The first A address of host (empty when none); false past the void bound.
bool SPFFirstAddress(const std::string& host, std::string& address, TSPFContext& context) {
  std::vector<std::string> lines;
  const bool ok = SPFMechanismLookup(host, kSPFLookupA, lines, context);
  address = lines.empty() ? std::string() : lines.front();
  return ok;
}

// "network/length": cuts the argument before the first "/", gives the text
// after it; an empty argument becomes the current domain.
std::string SPFPrefixSplit(std::string& argument, const std::string& domain) {
  std::string prefix;
  const size_t slash = argument.find('/');
  if (slash != std::string::npos) {
    prefix = argument.substr(slash + 1);
    argument.resize(slash);
  }
  if (argument.empty()) argument = domain;
  return prefix;
}

// The name a ptr term validated belongs to the domain itself or below it.
bool SPFNameInDomain(const std::string& name, const std::string& domain) {
  const std::string n = LowerCase(name), d = LowerCase(domain);
  if (d.empty()) return false;
  return n == d || (n.size() > d.size() && n.compare(n.size() - d.size(), d.size(), d) == 0 &&
                    n[n.size() - d.size() - 1] == '.');
}

enum class SPFMatch { kNo, kYes, kEnd };

// The %{p} value: a name of the IP's PTR answer whose own address is the
// IP (the first ten names tried, one in domain preferred), else "unknown".
// The reverse zone belongs to whoever holds the IP, so a name it gives
// that does not lead back to the IP says nothing. Its questions are those
// of one ptr term.
std::string SPFValidatedName(const std::string& domain, TSPFContext& context) {
  uint8_t code = 0;
  std::string names;
  if (!GetSPFRecord(context.ip, kSPFLookupPTR, code, names, context)) return "unknown";
  std::vector<std::string> hosts = SPFAnswerLines(names);
  if (hosts.size() > size_t(kSPFMaxPTRNames)) hosts.resize(size_t(kSPFMaxPTRNames));
  std::string first;
  for (const std::string& host : hosts) {
    std::string addresses;
    if (!GetSPFRecord(host, kSPFLookupA, code, addresses, context)) continue;
    const std::vector<std::string> lines = SPFAnswerLines(addresses);
    if (std::find(lines.begin(), lines.end(), context.ip) == lines.end()) continue;
    if (SPFNameInDomain(host, domain)) return host;
    if (first.empty()) first = host;
  }
  return first.empty() ? "unknown" : first;
}

// The terms that cause DNS queries, counted against kSPFMaxDNSTerms.
bool SPFQueriesDNS(const std::string& name) {
  return name == "include" || name == "a" || name == "mx" || name == "ptr" || name == "exists" ||
         name == "redirect";
}

}  // namespace

TSPFContext::TSPFContext() : query(std::make_unique<TDNSQueryCache>(nullptr, false)) {
  query->config = GetDNSResolverConfig();
}

TSPFContext::~TSPFContext() = default;

bool GetSPFRecord(const std::string& name, int kind, uint8_t& code, std::string& answers, TSPFContext& context) {
  code = kSPFTempError;
  answers.clear();
  TDNSQueryCache& q = *context.query;
  bool called = false;
  switch (kind) {
    case kSPFLookupTXT: called = q.QueryTXT(context.dns, name); break;
    case kSPFLookupA: called = q.QueryA(context.dns, name); break;
    case kSPFLookupMX: called = q.QueryMX(context.dns, name); break;
    case kSPFLookupPTR: called = q.QueryPTR(context.dns, name); break;
    default: return false;
  }
  if (!called) return false;
  code = kSPFNone;
  if (q.replyCode != 0) return false;
  int32_t count = 0;
  switch (kind) {
    case kSPFLookupA:
      count = std::min<int32_t>(q.aCount, int32_t(q.addresses.size()));
      for (int32_t i = 0; i < count; ++i) answers += SPFDotted(q.addresses[size_t(i)]) + "\r\n";
      break;
    case kSPFLookupMX:
      count = std::min<int32_t>(q.mxCount, int32_t(q.mxExchanges.size()));
      for (int32_t i = 0; i < count; ++i) answers += q.mxExchanges[size_t(i)] + "\r\n";
      break;
    default:
      count = std::min<int32_t>(q.textCount, int32_t(q.hostnames.size()));
      for (int32_t i = 0; i < count; ++i) answers += q.hostnames[size_t(i)] + "\r\n";
      break;
  }
  if (count <= 0) return false;
  if (kind == kSPFLookupTXT) {
    const size_t at = answers.find("v=spf1");
    if (at == std::string::npos) {
      answers.clear();
      return false;
    }
    const size_t lf = answers.find('\n', at);
    answers = Trim(std::string_view(answers).substr(at, lf == std::string::npos ? std::string::npos : lf - at));
  }
  code = kSPFNeutral;
  return true;
}

std::string ExpandSPFMacros(const std::string& argument, const std::string& domain, TSPFContext& context) {
  std::string s = argument;
  for (size_t i = s.size(); i-- > 0;) {
    if (s[i] != '%' || i + 1 >= s.size()) continue;
    const char next = s[i + 1];
    if (next == '%') {
      s.replace(i, 2, "%");
    } else if (next == '-') {
      s.replace(i, 2, "%20");
    } else if (next == '_') {
      s.replace(i, 2, " ");
    } else if (next == '{') {
      const size_t close = s.find('}', i + 2);
      if (close == std::string::npos) continue;
      const std::string body = LowerCase(std::string_view(s).substr(i + 2, close - i - 2));
      std::string value;
      const size_t at = context.sender.find('@');
      switch (body.empty() ? '\0' : body[0]) {
        case 'd': value = domain; break;
        case 'h': value = context.heloName; break;
        case 'i': value = context.ip; break;
        case 'l': value = at == std::string::npos ? std::string() : context.sender.substr(0, at); break;
        case 'o': value = at == std::string::npos ? std::string() : context.sender.substr(at + 1); break;
        case 's': value = context.sender; break;
        case 'v': value = IsIPv6Address(context.ip) ? "ip6" : "in-addr"; break;
        case 'p': {
          // Each lookup is one of the check's DNS-querying terms.
          if (++context.dnsTerms > kSPFMaxDNSTerms) {
            context.limitPassed = true;
            return {};
          }
          value = SPFValidatedName(domain, context);
          break;
        }
        case 'r': value = "unknown"; break;
        default: break;
      }
      std::string delimiters;
      int keep = 0;
      bool reverse = false;
      for (size_t k = 1; k < body.size(); ++k) {
        const char c = body[k];
        if (c != '\0' && std::strchr("+,-./=_", c) != nullptr) delimiters += c;
        else if (c >= '0' && c <= '9') keep = c - '0';
        else if (c == 'r') reverse = true;
      }
      if (!value.empty()) {
        for (char& c : value)
          if (delimiters.find(c) != std::string::npos) c = '.';
        if (reverse) {
          std::vector<std::string> labels = SPFSplitDots(value);
          for (size_t k = 0; k < labels.size(); ++k)
            if (labels[k].empty()) {
              labels.resize(k);
              break;
            }
          value = SPFJoinDots(std::vector<std::string>(labels.rbegin(), labels.rend()), 0);
        }
        if (keep > 0) {
          const std::vector<std::string> labels = SPFSplitDots(value);
          if (labels.size() > size_t(keep)) value = SPFJoinDots(labels, labels.size() - size_t(keep));
        }
      }
      s.replace(i, close - i + 1, value);
    }
  }
  return s;
}

namespace {

// One mechanism of a record; sets result when it ends the evaluation.
SPFMatch EvaluateSPFMechanism(const std::string& name, std::string argument, const std::string& domain,
                           uint8_t& result, TSPFContext& context) {
  if (SPFQueriesDNS(name) && ++context.dnsTerms > kSPFMaxDNSTerms) context.limitPassed = true;
  if (context.limitPassed) {
    result = kSPFNoResult;
    return SPFMatch::kEnd;
  }
  std::vector<std::string> lines;
  if (name == "all") return SPFMatch::kYes;
  if (name == "include") {
    const uint8_t r = CheckSPFHost(argument, context);
    if (r == kSPFPass) return SPFMatch::kYes;
    if (r == kSPFFail || r == kSPFNeutral || r == kSPFSoftFail) return SPFMatch::kNo;
    result = r;
    return SPFMatch::kEnd;
  }
  if (name == "redirect") {
    result = CheckSPFHost(argument, context);
    return SPFMatch::kEnd;
  }
  if (name == "exists") {
    if (!SPFMechanismLookup(argument, kSPFLookupA, lines, context)) return SPFMatch::kNo;
    return lines.empty() ? SPFMatch::kNo : SPFMatch::kYes;
  }
  if (name == "a") {
    SPFPrefixSplit(argument, domain);  // the length is not applied
    if (!SPFMechanismLookup(argument, kSPFLookupA, lines, context)) return SPFMatch::kNo;
    for (const std::string& address : lines)
      if (address == context.ip) return SPFMatch::kYes;
    return SPFMatch::kNo;
  }
  if (name == "mx") {
    SPFPrefixSplit(argument, domain);
    if (!SPFMechanismLookup(argument, kSPFLookupMX, lines, context)) return SPFMatch::kNo;
    if (lines.size() > size_t(kSPFMaxMXAddressLookups)) {
      context.limitPassed = true;
      return SPFMatch::kNo;
    }
    for (const std::string& exchange : lines) {
      std::string address;
      if (!SPFFirstAddress(exchange, address, context)) return SPFMatch::kNo;
      if (!address.empty() && address == context.ip) return SPFMatch::kYes;
    }
    return SPFMatch::kNo;
  }
  if (name == "ptr") {
    const std::string target = argument.empty() ? domain : argument;
    if (!SPFMechanismLookup(context.ip, kSPFLookupPTR, lines, context)) return SPFMatch::kNo;
    if (lines.size() > size_t(kSPFMaxPTRNames)) lines.resize(size_t(kSPFMaxPTRNames));
    for (const std::string& host : lines) {
      std::string address;
      if (!SPFFirstAddress(host, address, context)) return SPFMatch::kNo;
      if (!address.empty() && address == context.ip && SPFNameInDomain(host, target)) return SPFMatch::kYes;
    }
    return SPFMatch::kNo;
  }
  if (name == "ip4" || name == "ip6") {
    const std::string prefix = SPFPrefixSplit(argument, domain);
    const bool v6 = IsIPv6Address(context.ip);
    if (v6 != (name == "ip6")) return SPFMatch::kNo;
    const int64_t length = prefix.empty() ? (v6 ? 128 : 32) : TextToInteger(prefix);
    const int32_t bits = int32_t(std::max<int64_t>(std::min<int64_t>(length, 1000), -1000));
    const bool in = v6 ? IPv6InPrefix(context.ip, argument, bits) : IPv4InCIDR(context.ip, argument, bits);
    return in ? SPFMatch::kYes : SPFMatch::kNo;
  }
  return SPFMatch::kNo;  // exp, v and unknown names
}

}  // namespace

uint8_t EvaluateSPFRecord(const std::string& record, const std::string& domain, TSPFContext& context) {
  uint8_t result = kSPFNeutral;
  const std::string text = record + " ";
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t blank = text.find(' ', pos);
    if (blank == std::string::npos) break;
    std::string term = Trim(std::string_view(text).substr(pos, blank - pos));
    pos = blank + 1;
    if (term.empty()) break;  // end of the record, or two blanks in a row
    uint8_t qualifier = kSPFPass;
    switch (term[0]) {
      case '+': qualifier = kSPFPass; break;
      case '-': qualifier = kSPFFail; break;
      case '?': qualifier = kSPFNeutral; break;
      case '~': qualifier = kSPFSoftFail; break;
      default: qualifier = 0; break;
    }
    if (qualifier != 0) term.erase(0, 1);
    else qualifier = kSPFPass;
    size_t split = 0;
    while (split < term.size() && SPFAlnum(term[split])) ++split;
    const std::string name = LowerCase(std::string_view(term).substr(0, split));
    std::string argument = split < term.size() ? term.substr(split + 1) : std::string();
    // Macros stand only in the domain argument of a term that queries DNS; an
    // address term's argument is an address, and a modifier this check does
    // not use (exp, unknown ones) is never expanded.
    if (SPFQueriesDNS(name)) argument = ExpandSPFMacros(argument, domain, context);
    if (context.limitPassed) return kSPFNoResult;
    const SPFMatch m = EvaluateSPFMechanism(name, argument, domain, result, context);
    if (context.limitPassed) return kSPFNoResult;
    if (m == SPFMatch::kYes) return qualifier;
    if (m == SPFMatch::kEnd) return result;
  }
  return result;
}

uint8_t CheckSPFHost(const std::string& domainText, TSPFContext& context) {
  if (context.depth >= kSPFMaxDepth) return kSPFNoResult;
  const std::string domain = SPFShort(domainText);
  ++context.depth;
  struct Leave {
    int& depth;
    ~Leave() { --depth; }
  } leave{context.depth};
  uint8_t code = 0;
  std::string record;
  if (!GetSPFRecord(domain, kSPFLookupTXT, code, record, context)) return code;
  return EvaluateSPFRecord(record, domain, context);
}

uint8_t CheckSPF(const std::string& ip, const std::string& sender, const std::string& heloName) {
  try {
    TSPFContext context;
    context.ip = ip;
    context.sender = sender;
    context.heloName = heloName;
    const size_t at = sender.find('@');
    std::string domain = at == std::string::npos ? std::string() : sender.substr(at + 1);
    if (domain.empty()) domain = heloName;
    if (domain.empty()) return kSPFNoResult;
    // An address (a literal or a bare one) is no domain: it has no record
    // and is never sent to DNS as a name.
    std::string ipText;
    bool ipv6 = false;
    if (domain.starts_with('[') || HostAddressLiteral(domain, ipText, ipv6)) return kSPFNoResult;
    const uint8_t result = CheckSPFHost(domain, context);
    if (context.limitPassed) {
      context.dns.UseUp();  // the log names the check
      return kSPFNoResult;
    }
    // The check's DNS budget used up (logged by it): never a pass. Its time
    // passed, or the message's bound reached, is a temporary error; its own
    // queries cannot run out before a term limit does, but if they did the
    // record is as if past a limit.
    if (context.dns.UsedUp()) return context.dns.StoppedByTimeOrMessage() ? kSPFTempError : kSPFNoResult;
    return result;
  } catch (...) {
    return kSPFNoResult;
  }
}
