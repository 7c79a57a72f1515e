// The test functions of eval: rules: numeric tests on the message, header
// and body heuristics, the address lists, DNS block lists, SPF, DKIM, Razor2,
// DCC and the Bayes probability.
#include "filtering/spamrules/SpamRuleTests.h"

#include <arpa/inet.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>

#include "filtering/auth/DomainKeys.h"
#include "filtering/auth/SPFCheck.h"
#include "filtering/classifiers/Razor2Client.h"
#include "filtering/spamrules/RegEx.h"
#include "foundation/CharsetUnit.h"
#include "foundation/DNSBudget.h"
#include "foundation/DNSQueryUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "foundation/SocketsUnit.h"
#include "foundation/StringUnit.h"
#include "foundation/SystemUnit.h"
#include "platform/Mutex.h"

namespace {

// The URL hosts one message resolves for its URI rules (once, shared by
// them all), and the names each URI rule asks of its list: each at most
// this many, however many URLs the message holds or rules the files hold.
constexpr size_t kUriLookupLimit = 20;

std::atomic<int32_t> gDCCWaitMs{0};

// --- Small helpers --------------------------------------------------------

std::string DottedAddress(uint32_t networkOrder) {
  in_addr a{};
  a.s_addr = networkOrder;
  char buffer[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buffer, sizeof buffer);
  return buffer;
}

bool InRange(double value, double low, double high) { return low <= value && value <= high; }

const TSASettings& SettingsOf(const TSAMessageRecord& record) { return record.table->settings; }

// --- Address lists -------------------------------------------------------

bool CheckAddressListRule(TSAMessageRecord& record, uint8_t list, bool senderSide) {
  const auto& lists = SettingsOf(record).lists;
  if (lists.empty()) return false;
  const std::string address = SpamAssassinHeaderText(record, senderSide ? "From:addr" : "To:addr");
  if (address.empty()) return false;
  for (const TSAListEntry& e : lists)
    if (!e.removed && e.list == list && (e.senderSide != 0) == senderSide && WildcardMatch(address, e.pattern))
      return true;
  return false;
}

// --- Block lists ---------------------------------------------------------

enum class TQueryKind { A, TXT };

// One query; true when it succeeded with code 0 and at least one answer,
// whose texts are then in answers.
bool QueryZoneName(TDNSQueryCache& q, TDnsBudget& dns, std::string name, TQueryKind kind,
                   std::vector<std::string>& answers) {
  answers.clear();
  // Rule files write zones as "zone."; the query name loses that dot.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return false;
  const bool ok = kind == TQueryKind::A ? q.QueryA(dns, name) : q.QueryTXT(dns, name);
  if (!ok || q.replyCode != 0) return false;
  if (kind == TQueryKind::A) {
    const int32_t n = std::min<int32_t>(q.aCount, int32_t(q.addresses.size()));
    for (int32_t i = 0; i < n; ++i) answers.push_back(DottedAddress(q.addresses[size_t(i)]));
  } else {
    const int32_t n = std::min<int32_t>(q.textCount, int32_t(q.hostnames.size()));
    for (int32_t i = 0; i < n; ++i) answers.push_back(q.hostnames[size_t(i)]);
  }
  return !answers.empty();
}

struct TBlocklistQuery {
  TQueryKind kind = TQueryKind::A;
  std::string set;
  bool uriMode = false;
  bool resolveHosts = false;
  std::string subtest;
  std::string zone;
  std::string base;  // the envelope-sender domain; empty: the reversed sender IP
};

// The host of a URL without its port; a bracketed IPv6 host holds colons
// of its own, and its port follows the bracket.
std::string UrlHostWithoutPort(const std::string& url) {
  std::string host = GetHostFromUrl(url);
  const size_t colon = host.find(host.starts_with('[') ? ']' : ':');
  if (colon != std::string::npos) host.resize(host.starts_with('[') ? colon + 1 : colon);
  return host;
}

// The names a URI rule asks of its list, each once, in URL order. An
// address is asked by its reversed form (the lists are of IPv4 addresses);
// an IPv6 one is not asked at all, never as a name. A host is asked by its
// registrable domain, or, where the list wants addresses, by the reversed
// form of its first address (the host itself when it has none).
//
// The hosts are resolved once per message, on the record, for every rule
// that wants addresses: at most kUriLookupLimit distinct hosts within one
// budget of the message, so a rule file's count of URI rules does not
// multiply the questions or the time a sender's zone can take.
const std::vector<std::string>& UriListNames(TSAMessageRecord& record, bool resolveHosts,
                                             std::vector<std::string>& own) {
  if (resolveHosts && record.uriHostsDone) {
    // Names cut short at a bound leave every rule that reads them unknown.
    if (record.uriHostsCut) ++record.dnsCutReads;
    return record.uriHostNames;
  }
  std::vector<std::string>& names = resolveHosts ? record.uriHostNames : own;
  names.clear();
  std::set<std::string> seen, resolved;
  std::unique_ptr<TDnsBudget> dns;
  if (resolveHosts) {
    // Marked first: a resolution cut short by a failure is not run again.
    record.uriHostsDone = 1;
    dns = std::make_unique<TDnsBudget>("the URL hosts of the URI rules", int32_t(kUriLookupLimit), kDnsCheckMillis);
  }
  for (const std::string& url : SplitTextLines(record.uriList)) {
    if (url.empty()) continue;
    if (dns && dns->UsedUp()) break;
    const std::string host = UrlHostWithoutPort(url);
    std::string name, ipText;
    bool ipv6 = false;
    if (HostAddressLiteral(host, ipText, ipv6)) {
      if (ipv6) continue;
      name = MakeReverseDNSName(ipText);
    } else if (host.starts_with('[')) {
      continue;
    } else if (!resolveHosts) {
      name = GetRegistrableDomain(host);
    } else if (!host.empty()) {
      // A host is resolved once, and the hosts resolved count on their
      // own: names that resolve to one address cost a query each.
      if (!resolved.insert(LowerCase(host)).second) continue;
      if (resolved.size() > kUriLookupLimit) {
        dns->UseUp();  // the log names the bound
        break;
      }
      TDNSQueryCache resolver(GetDNSCacheList(), true);
      resolver.config = GetDNSResolverConfig();
      if (resolver.QueryA(*dns, host) && resolver.replyCode == 0 && resolver.aCount > 0 &&
          !resolver.addresses.empty())
        name = MakeReverseDNSName(DottedAddress(resolver.addresses[0]));
      else
        name = host;
    }
    if (!name.empty() && seen.insert(name).second) names.push_back(name);
  }
  if (dns && dns->UsedUp()) {
    record.uriHostsCut = 1;
    ++record.dnsCutReads;
  }
  return names;
}

bool QueryDNSBLZone(TSAMessageRecord& record, const TBlocklistQuery& query) {
  try {
    TDNSQueryCache q(GetDNSCacheList(), true);
    q.config = GetDNSResolverConfig();
    const std::string base = query.base.empty() ? MakeReverseDNSName(record.senderIP) : query.base;
    if (base.empty()) return false;
    const std::string suffix = "." + Trim(query.zone);
    // Each rule its own budget of questions to its list: one, or one per
    // name for a URI rule. The URL hosts' own questions are the message's
    // (UriListNames).
    TDnsBudget dns("the block list rule of " + Trim(query.zone), query.uriMode ? int32_t(kUriLookupLimit) : 1,
                   kDnsCheckMillis);
    std::vector<std::string> answers;
    bool answered = false;
    if (!query.uriMode) {
      answered = QueryZoneName(q, dns, base + suffix, query.kind, answers);
    } else {
      std::vector<std::string> own;
      const std::vector<std::string>& names = UriListNames(record, query.resolveHosts, own);
      size_t asked = 0;
      for (const std::string& name : names) {
        if (dns.UsedUp()) break;
        // A message's URIs cost each rule at most a fixed number of
        // questions.
        if (++asked > kUriLookupLimit) {
          dns.UseUp();
          break;
        }
        answered = QueryZoneName(q, dns, name + suffix, query.kind, answers);
        if (answered) break;
      }
    }
    if (!answered) {
      // A set whose question was refused has no stored answer: the rules
      // that read the set later are unknown too.
      if (dns.UsedUp() && !query.set.empty()) record.cutSets.push_back(query.set);
      return false;
    }
    bool hit = query.subtest.empty();
    for (const std::string& answer : answers) {
      if (!query.set.empty()) record.dnsResults.push_back({query.set, answer});
      hit = MatchDNSBLSubtest(query.subtest, answer);
    }
    return hit;
  } catch (...) {
    return false;
  }
}

bool StoredAnswerTest(TSAMessageRecord& record, const std::string& set, const std::string& subtest) {
  for (const TSADNSResult& r : record.dnsResults)
    if (r.setName == set) return MatchDNSBLSubtest(subtest, r.answer);
  for (const std::string& cut : record.cutSets)
    if (cut == set) {
      ++record.dnsCutReads;
      break;
    }
  return false;
}

enum class TDNSBLTest { Rbl, RblEnvFrom, RblTxt, RblSub, SpamcopUri, UriDnsbl, UriDnsblSub };

bool EvaluateDNSBLTest(TSAMessageRecord& record, const TSAFilter& rule, TDNSBLTest test) {
  const TSASettings& settings = SettingsOf(record);
  const bool uriTest = test == TDNSBLTest::SpamcopUri || test == TDNSBLTest::UriDnsbl || test == TDNSBLTest::UriDnsblSub;
  if (!(uriTest ? settings.useSurbl : settings.useRbl) || record.senderIP.empty()) return false;
  const std::string& args = rule.defaultOrArguments;
  const std::string a0 = GetEvalArgument(args, 0), a1 = GetEvalArgument(args, 1), a2 = GetEvalArgument(args, 2);
  TBlocklistQuery q;
  switch (test) {
    case TDNSBLTest::Rbl:
    case TDNSBLTest::RblTxt:
      q.kind = test == TDNSBLTest::Rbl ? TQueryKind::A : TQueryKind::TXT;
      q.set = a0, q.zone = a1, q.subtest = a2;
      return QueryDNSBLZone(record, q);
    case TDNSBLTest::RblEnvFrom: {
      const std::string sender = ExtractEmailAddress(record.params.envelopeSender2, true);
      const size_t at = sender.find('@');
      if (at == std::string::npos || at + 1 >= sender.size()) return false;
      q.base = sender.substr(at + 1);
      // A domain written as an address literal names no zone entry.
      if (q.base.starts_with('[')) return false;
      q.set = a0, q.zone = a1, q.subtest = a2;
      return QueryDNSBLZone(record, q);
    }
    case TDNSBLTest::RblSub:
    case TDNSBLTest::UriDnsblSub: return StoredAnswerTest(record, a0, a1);
    case TDNSBLTest::SpamcopUri:
      if (record.uriList.empty()) return false;
      q.uriMode = true, q.zone = a0, q.subtest = a1;
      return QueryDNSBLZone(record, q);
    case TDNSBLTest::UriDnsbl: {
      if (record.uriList.empty()) return false;
      const int32_t index = record.table->Find(a0.empty() ? rule.name : a0);
      if (index < 0) return false;
      const TSAFilter& list = record.table->rules[size_t(index)];
      const std::string definition = list.blocklistDefinition;
      std::string zone = GetTokenByIndex(definition, 0, ' ');
      if (!zone.empty()) zone.pop_back();
      q.kind = SameText(GetTokenByIndex(definition, 1, ' '), "TXT") ? TQueryKind::TXT : TQueryKind::A;
      q.subtest = GetTokenByIndex(definition, 2, ' ');
      q.uriMode = true;
      q.resolveHosts = list.blocklistKind == kSABlocklistUriDns;
      q.zone = zone;
      q.set = a0;
      return QueryDNSBLZone(record, q);
    }
  }
  return false;
}

// --- SPF, DKIM, Razor2, DCC ---------------------------------------------

bool EvaluateSPFTest(TSAMessageRecord& record, uint8_t wanted) {
  if (!SettingsOf(record).useSpf || record.senderIP.empty()) return false;
  if (!record.spfDone) {
    const int64_t refusedBefore = DnsBoundRefusals();
    record.spfResult = CheckSPF(record.senderIP, ExtractEmailAddress(record.params.envelopeSender, true),
                                record.params.heloName);
    record.spfDone = 1;
    record.spfCut = DnsBoundRefusals() != refusedBefore;
  }
  // Every SPF rule reads the one result: a result cut at a bound is
  // unknown for each of them, not only for the rule that asked.
  if (record.spfCut) ++record.dnsCutReads;
  return record.spfResult == wanted;
}

int32_t DKIMResult(TSAMessageRecord& record) {
  if (!record.dkimDone) {
    // The verifier reads the signature field from the file itself, raw, and
    // parses it once.
    const int64_t refusedBefore = DnsBoundRefusals();
    record.dkimResult = VerifyDKIMSignature(record.messageFile, true);
    record.dkimDone = 1;
    record.dkimCut = DnsBoundRefusals() != refusedBefore;
  }
  if (record.dkimCut) ++record.dnsCutReads;
  return record.dkimResult;
}

platform::Mutex gRazorMutex;
std::unique_ptr<TRazor2_Session> gRazorSession;

bool Razor2Test(TSAMessageRecord& record) {
  if (!SettingsOf(record).useRazor2) return false;
  TRazor2_Session* session = nullptr;
  {
    std::lock_guard<platform::Mutex> g(gRazorMutex);
    session = gRazorSession.get();
  }
  if (!session) return false;
  TRazor2_Verdict verdicts[2];
  if (!QueryRazor2(*session, record.messageFile, verdicts)) return false;
  record.razor[0] = verdicts[0];
  record.razor[1] = verdicts[1];
  return verdicts[0].spamFlag != 0 || verdicts[1].spamFlag != 0;
}

bool Razor2RangeTest(const TSAMessageRecord& record, const std::string& args) {
  if (!SettingsOf(record).useRazor2) return false;
  const std::string engine = GetEvalArgument(args, 0);
  const double low = TextToFloat(GetEvalArgument(args, 1)), high = TextToFloat(GetEvalArgument(args, 2));
  for (int i = 0; i < 2; ++i) {
    const char* name = i == 0 ? "4" : "8";
    if (!engine.empty() && engine != name) continue;
    if (record.razor[i].spamFlag != 0 && InRange(record.razor[i].confidence, low, high)) return true;
  }
  return false;
}

bool ParseDCCResult(const TSAMessageRecord& record) {
  const TSASettings& settings = SettingsOf(record);
  if (!settings.useDcc || settings.dccproc.empty()) return false;
  std::string command = settings.dccproc;
  SubstituteInPlace(command, "%0:s", GetSpamRuleEngineValues().spamFolder, true, true);
  SubstituteInPlace(command, "%1:s", record.messageFile, true, true);
  int exitCode = 0;
  std::string output;
  const int32_t wait = gDCCWaitMs.load();
  if (!RunProcessCaptureOutput(command, exitCode, 0, output, wait > 0 ? wait : kDefaultCaptureTimeoutMs)) return false;
  const size_t at = output.find("X-DCC");
  if (at == std::string::npos) return false;
  const size_t lf = output.find('\n', at);
  const std::string line = Trim(std::string_view(output).substr(at, lf == std::string::npos ? std::string::npos : lf - at));
  // A value ends at ";" or at a blank ("Body=many Fuz1=many").
  const auto value = [&](const char* name) {
    std::string v = GetHeaderParameter(name, line, ';', false);
    const size_t blank = v.find_first_of(" \t");
    return blank == std::string::npos ? v : v.substr(0, blank);
  };
  std::string v = value("Body");
  if (v.empty()) v = value("Fuz1");
  if (v.empty()) v = value("Fuz2");
  return v == "many";
}

// --- Message heuristics --------------------------------------------------

bool HtmlTagExists(const TSAMessageRecord& record, const std::string& tag) {
  const std::string& html = record.htmlBody;
  if (html.empty()) return false;
  size_t at = html.find("<" + tag);
  std::string open = "<" + tag;
  if (at == std::string::npos) {
    open = "<" + UpperCase(tag);
    at = html.find(open);
  }
  if (at == std::string::npos) return false;
  const size_t next = at + open.size();
  if (next >= html.size()) return false;
  const char c = html[next];
  return c == '\n' || c == '\r' || c == ' ' || c == '/' || c == '>';
}

bool SubjectIsAllCaps(TSAMessageRecord& record) {
  const std::string subject = SpamAssassinHeaderText(record, "Subject");
  if (subject.size() < 10) return false;
  bool upper = false;
  for (char c : subject) {
    if (c >= 'a' && c <= 'z') return false;
    if (c >= 'A' && c <= 'Z') upper = true;
  }
  return upper;
}

bool CheckIllegalChars(TSAMessageRecord& record, const std::string& args) {
  std::string name = GetEvalArgument(args, 0);
  if (name != "ALL" && name.find(":raw") == std::string::npos) name += ":raw";
  const double ratio = TextToFloat(GetEvalArgument(args, 1));
  const int64_t count = TextToInteger(GetEvalArgument(args, 2));
  const std::string text = SpamAssassinHeaderText(record, name);
  if (text.empty()) return false;
  int64_t n = 0;
  for (unsigned char c : text)
    if (!(c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E))) ++n;
  return n >= count && double(n) / double(text.size()) >= ratio;
}

bool FarawayCharset(const TSAMessageRecord& record) {
  const auto& locales = SettingsOf(record).okLocales;
  if (locales.empty()) return false;
  for (const std::string& l : locales)
    if (l == record.params.charset) return false;
  return !IsLatinOrUnicodeCharset(record.params.charset);
}

bool ToInSubject(TSAMessageRecord& record) {
  const std::string to = SpamAssassinHeaderText(record, "To:addr");
  const std::string local = LowerCase(to.substr(0, to.find('@')));
  if (local.empty()) return false;
  return LowerCase(SpamAssassinHeaderText(record, "Subject")).find(local) != std::string::npos;
}

// Each boundary's match is bounded on its own, as the pattern rules' are;
// one stopped there leaves the test unknown unless another boundary hits.
bool BoundaryName(const TSAMessageRecord& record, const std::string& pattern) {
  if (record.boundaries.empty()) return false;
  const int32_t handle = RegexCompile(pattern.c_str(), kSARegexBase);
  if (handle == 0) return false;
  bool hit = false;
  for (const std::string& b : record.boundaries) {
    if (RegexExecuteBounded(handle, std::string_view(b)) == 1) {
      hit = true;
      break;
    }
  }
  RegexFree(handle);
  return hit;
}

bool ShiftedDate(const TSAMessageRecord& record, const std::string& args) {
  if (record.messageDate == 0) return false;
  const int64_t low = TextToInteger(GetEvalArgument(args, 0)), high = TextToInteger(GetEvalArgument(args, 1));
  const double d = std::trunc((record.messageDate - record.now) * 24);
  return (low == 0 || d > double(low)) && (high == 0 || d <= double(high));
}

bool CheckBayes(const TSAMessageRecord& record, const std::string& args) {
  if (!SettingsOf(record).useBayes) return false;
  const double low = TextToFloat(GetEvalArgument(args, 0)), high = TextToFloat(GetEvalArgument(args, 1));
  const double p = record.params.bayesProbability;
  return (low <= p && p < high) || (p == high && high == 1.0);
}

uint32_t UnsignedArgument(const std::string& args, int n) { return uint32_t(TextToInteger(GetEvalArgument(args, n))); }

// --- The dispatcher's table ----------------------------------------------

using TEvalTest = bool (*)(TSAMessageRecord&, const TSAFilter&);

struct TEvalEntry {
  const char* name;
  TEvalTest test;
};

#define SA_ARGS(rule) (rule).defaultOrArguments
const TEvalEntry kEvalTests[] = {
    {"check_bayes", [](TSAMessageRecord& r, const TSAFilter& f) { return CheckBayes(r, SA_ARGS(f)); }},
    {"check_for_shifted_date", [](TSAMessageRecord& r, const TSAFilter& f) { return ShiftedDate(r, SA_ARGS(f)); }},
    {"check_message_size",
     [](TSAMessageRecord& r, const TSAFilter& f) {
       const uint32_t size = uint32_t(r.sizeKB);
       return UnsignedArgument(SA_ARGS(f), 0) <= size && size <= UnsignedArgument(SA_ARGS(f), 1);
     }},
    {"check_message_text_size",
     [](TSAMessageRecord& r, const TSAFilter& f) {
       return InRange(double(Trim(r.textBody).size()), double(TextToInteger(GetEvalArgument(SA_ARGS(f), 0), true)),
                      double(TextToInteger(GetEvalArgument(SA_ARGS(f), 1), true)));
     }},
    {"check_message_html_size",
     [](TSAMessageRecord& r, const TSAFilter& f) {
       return InRange(double(Trim(r.htmlBody).size()), double(TextToInteger(GetEvalArgument(SA_ARGS(f), 0), true)),
                      double(TextToInteger(GetEvalArgument(SA_ARGS(f), 1), true)));
     }},
    {"check_boundary_name",
     [](TSAMessageRecord& r, const TSAFilter& f) { return BoundaryName(r, GetEvalArgument(SA_ARGS(f), 0)); }},
    {"check_for_mime_html", [](TSAMessageRecord& r, const TSAFilter&) { return r.params.htmlParts > 0; }},
    {"html_test",
     [](TSAMessageRecord& r, const TSAFilter& f) {
       return GetEvalArgument(SA_ARGS(f), 0) == "html" && r.params.htmlParts > 0;
     }},
    {"check_for_mime_html_only",
     [](TSAMessageRecord& r, const TSAFilter&) { return r.params.htmlParts > 0 && r.params.textParts == 0; }},
    {"html_tag_exists",
     [](TSAMessageRecord& r, const TSAFilter& f) { return HtmlTagExists(r, GetEvalArgument(SA_ARGS(f), 0)); }},
    {"check_for_to_in_subject", [](TSAMessageRecord& r, const TSAFilter&) { return ToInSubject(r); }},
    {"subject_is_all_caps", [](TSAMessageRecord& r, const TSAFilter&) { return SubjectIsAllCaps(r); }},
    {"check_illegal_chars", [](TSAMessageRecord& r, const TSAFilter& f) { return CheckIllegalChars(r, SA_ARGS(f)); }},
    {"check_for_faraway_charset_in_headers", [](TSAMessageRecord& r, const TSAFilter&) { return FarawayCharset(r); }},
    {"check_from_in_whitelist",
     [](TSAMessageRecord& r, const TSAFilter&) { return CheckAddressListRule(r, kSAListWhite, true); }},
    {"check_from_in_blacklist",
     [](TSAMessageRecord& r, const TSAFilter&) { return CheckAddressListRule(r, kSAListBlack, true); }},
    {"check_to_in_blacklist",
     [](TSAMessageRecord& r, const TSAFilter&) { return CheckAddressListRule(r, kSAListBlack, false); }},
    {"check_to_in_whitelist",
     [](TSAMessageRecord& r, const TSAFilter&) { return CheckAddressListRule(r, kSAListWhite, false); }},
    {"check_to_in_more_spam",
     [](TSAMessageRecord& r, const TSAFilter&) { return CheckAddressListRule(r, kSAListMoreSpam, false); }},
    {"check_to_in_all_spam",
     [](TSAMessageRecord& r, const TSAFilter&) { return CheckAddressListRule(r, kSAListAllSpam, false); }},
    {"check_rbl", [](TSAMessageRecord& r, const TSAFilter& f) { return EvaluateDNSBLTest(r, f, TDNSBLTest::Rbl); }},
    {"check_rbl_envfrom",
     [](TSAMessageRecord& r, const TSAFilter& f) { return EvaluateDNSBLTest(r, f, TDNSBLTest::RblEnvFrom); }},
    {"check_rbl_txt",
     [](TSAMessageRecord& r, const TSAFilter& f) { return EvaluateDNSBLTest(r, f, TDNSBLTest::RblTxt); }},
    {"check_rbl_sub",
     [](TSAMessageRecord& r, const TSAFilter& f) { return EvaluateDNSBLTest(r, f, TDNSBLTest::RblSub); }},
    {"check_spamcop_uri_rbl",
     [](TSAMessageRecord& r, const TSAFilter& f) { return EvaluateDNSBLTest(r, f, TDNSBLTest::SpamcopUri); }},
    {"check_uridnsbl",
     [](TSAMessageRecord& r, const TSAFilter& f) { return EvaluateDNSBLTest(r, f, TDNSBLTest::UriDnsbl); }},
    {"check_uridnsbl_sub",
     [](TSAMessageRecord& r, const TSAFilter& f) { return EvaluateDNSBLTest(r, f, TDNSBLTest::UriDnsblSub); }},
    {"check_for_spf_pass", [](TSAMessageRecord& r, const TSAFilter&) { return EvaluateSPFTest(r, kSPFPass); }},
    {"check_for_spf_fail", [](TSAMessageRecord& r, const TSAFilter&) { return EvaluateSPFTest(r, kSPFFail); }},
    {"check_for_spf_softfail", [](TSAMessageRecord& r, const TSAFilter&) { return EvaluateSPFTest(r, kSPFSoftFail); }},
    {"check_text_alphanum_ratio",
     [](TSAMessageRecord& r, const TSAFilter& f) {
       return CheckTextAlphanumRatio(r.textBody, TextToFloat(GetEvalArgument(SA_ARGS(f), 0)));
     }},
    {"check_dkim_signed",
     [](TSAMessageRecord& r, const TSAFilter&) {
       if (!SettingsOf(r).useDomainKeys) return false;
       const int32_t result = DKIMResult(r);
       return result == 1 || result > 2;
     }},
    {"check_dkim_verified",
     [](TSAMessageRecord& r, const TSAFilter&) { return SettingsOf(r).useDomainKeys && DKIMResult(r) == 0; }},
    {"check_dkim_signsome", [](TSAMessageRecord&, const TSAFilter&) { return false; }},
    {"check_dkim_signall", [](TSAMessageRecord&, const TSAFilter&) { return false; }},
    {"check_dkim_testing", [](TSAMessageRecord&, const TSAFilter&) { return false; }},
    {"check_razor2", [](TSAMessageRecord& r, const TSAFilter&) { return Razor2Test(r); }},
    {"check_razor2_range", [](TSAMessageRecord& r, const TSAFilter& f) { return Razor2RangeTest(r, SA_ARGS(f)); }},
    {"check_dcc", [](TSAMessageRecord& r, const TSAFilter&) { return ParseDCCResult(r); }},
};
#undef SA_ARGS
static_assert(sizeof kEvalTests / sizeof kEvalTests[0] == 39);

}  // namespace

std::string GetEvalArgument(const std::string& arguments, int n) {
  std::string arg = Trim(GetFieldByIndex(arguments, n, ','));
  if (arg.find('\'') != std::string::npos) arg = arg.size() >= 2 ? arg.substr(1, arg.size() - 2) : std::string();
  return arg;
}

bool MatchDNSBLSubtest(const std::string& subtest, const std::string& answer) {
  if (subtest.empty()) return true;
  if (subtest.find_first_not_of("0123456789") == std::string::npos) {
    const size_t dot = answer.rfind('.');
    const int64_t last = TextToInteger(dot == std::string::npos ? answer : answer.substr(dot + 1), true);
    return (TextToInteger(subtest, true) & last) != 0;
  }
  return WildcardMatch(answer, subtest);
}

bool CheckTextAlphanumRatio(const std::string& text, double ratio) {
  int64_t alnum = 0, punct = 0;
  int prev = -1;
  for (unsigned char c : text) {
    const int before = prev;
    prev = c;
    if (c > 0x7F || c <= 0x20) continue;
    if (IsAsciiAlnum(char(c))) ++alnum;
    else if (int(c) != before) ++punct;
  }
  if (alnum == 0) return false;
  return double(punct) / double(alnum) >= ratio;
}

bool EvaluateSpamAssassinEvalTest(TSAMessageRecord& record, const TSAFilter& rule) {
  if (!record.table) return false;
  for (const TEvalEntry& e : kEvalTests)
    if (rule.headerName == e.name) return e.test(record, rule);
  return false;
}

void EnsureRazor2Session() {
  std::lock_guard<platform::Mutex> g(gRazorMutex);
  if (gRazorSession) return;
  gRazorSession = std::make_unique<TRazor2_Session>();
  InitRazor2Session(*gRazorSession);
}

bool Razor2SessionReady() {
  std::lock_guard<platform::Mutex> g(gRazorMutex);
  return gRazorSession != nullptr;
}

void SetDCCWaitForTest(int32_t ms) { gDCCWaitMs = ms; }

namespace {

// After a load that turns Razor2 on, the process's session is set up once.
void SetUpRazor2AfterLoad(const TSARuleTable& table) {
  if (table.settings.useRazor2) EnsureRazor2Session();
}

[[maybe_unused]] const bool kRazor2HookSet = (SetSpamAssassinAfterLoadHook(&SetUpRazor2AfterLoad), true);

}  // namespace
