// Sender Policy Framework check: may this IP send mail for the sender's
// domain? Looks up the domain's "v=spf1" TXT record and evaluates its terms
// with DNS lookups through one query object per check.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/DNSBudget.h"

class TDNSQueryCache;

// Result codes.
constexpr uint8_t kSPFNoResult = 0;  // no domain, too deep, a limit passed, or an error
constexpr uint8_t kSPFNone = 1;      // the domain has no record
constexpr uint8_t kSPFTempError = 2; // the TXT lookup got no answer
constexpr uint8_t kSPFFail = 3;
constexpr uint8_t kSPFPass = 4;
constexpr uint8_t kSPFNeutral = 5;
constexpr uint8_t kSPFSoftFail = 6;

// Bounds of one check: DNS-querying terms (include, a, mx, ptr, exists,
// redirect, and each lookup of the %{p} macro), lookups that came back
// without answers, exchanges per mx term, names of the IP a ptr term
// validates, and the nesting depth. Past any of them: 0.
constexpr int kSPFMaxDNSTerms = 10;
constexpr int kSPFMaxVoidLookups = 2;
constexpr int kSPFMaxMXAddressLookups = 10;
constexpr int kSPFMaxPTRNames = 10;
constexpr int kSPFMaxDepth = 20;
// The whole check's DNS budget: the record's own TXT and, for each
// DNS-querying term, its lookup and the address lookups an mx or ptr term
// or a %{p} name's validation makes; and its time. Past the time: 2 (the record did not finish).
constexpr int32_t kSPFMaxQueries = 1 + kSPFMaxDNSTerms * (1 + kSPFMaxMXAddressLookups);
constexpr int64_t kSPFMaxMillis = 20'000;

// Lookup kinds of GetSPFRecord.
constexpr int kSPFLookupTXT = 0;
constexpr int kSPFLookupA = 1;
constexpr int kSPFLookupMX = 2;
constexpr int kSPFLookupPTR = 3;

// One check's state.
struct TSPFContext {
  std::string ip, sender, heloName;
  std::unique_ptr<TDNSQueryCache> query;  // bound to the process's DNS configuration
  TDnsBudget dns{"the SPF check", kSPFMaxQueries, kSPFMaxMillis};  // every lookup of the check
  int depth = 0;
  int dnsTerms = 0;     // DNS-querying terms evaluated so far
  int voidLookups = 0;  // mechanism lookups that answered with nothing
  bool limitPassed = false;

  TSPFContext();
  ~TSPFContext();
};

// The check of ip for sender (a bare address) or, for the null sender, the
// HELO name. Both empty: 0.
uint8_t CheckSPF(const std::string& ip, const std::string& sender, const std::string& heloName);

// One record evaluation (also for include and redirect).
uint8_t CheckSPFHost(const std::string& domain, TSPFContext& context);

// One lookup of name (kind: TXT, A, MX, PTR of the IP text). code starts at
// 2 and is 1 once the lookup call succeeded, 5 when the result is true.
// answers: each answer followed by CRLF (for TXT: the record found).
bool GetSPFRecord(const std::string& name, int kind, uint8_t& code, std::string& answers, TSPFContext& context);

// The terms of record evaluated for domain; 5 when nothing matched.
uint8_t EvaluateSPFRecord(const std::string& record, const std::string& domain, TSPFContext& context);

// Expands the macros of a DNS-querying term's argument (a domain argument);
// each %{p} is a lookup counted as a DNS-querying term.
std::string ExpandSPFMacros(const std::string& argument, const std::string& domain, TSPFContext& context);
