#!/usr/bin/env bash
# The DNS door as a type: the resolver sends a question only through its
# query call, which takes the asking check's budget (foundation/DNSBudget.h),
# and so do the lookup routines. Every bypass below is compiled against the
# project's own headers and the compiler must refuse each: a question
# without a budget (the query call, each typed one, each lookup routine), a
# send straight from a query object or from a class derived from one, and a
# query object made to exchange a request built by hand. A control that
# asks through budgets must compile, so a broken include path cannot pass
# for a refusal. One source holds the control and the bypasses, each in a
# namespace of its own: one compile; each bypass's lines must hold an
# error, the control's lines none.
set -u
. "$(dirname "$0")/lib/compile-refusals.sh"
refusals_start "$1"
cat >"$src" <<'HEAD'
#include <string>
#include "foundation/DNSBudget.h"
#include "foundation/DNSQueryUnit.h"
#include "foundation/DNSUnit.h"
HEAD

control <<'GOOD'
namespace control {
bool Control(const std::string& host) {
  TDnsBudget budget("a check", 4, 1000);
  TDNSQueryCache q(nullptr, false);
  std::string name, reason;
  const bool asked = q.QueryA(budget, host) || q.Query(budget, host, kDnsTypeTXT) || q.QueryPTR(budget, "192.0.2.1");
  return asked || ReverseLookupIP(budget, "192.0.2.1", name, 255) || !LookupHostAddress(budget, host).empty() ||
         DomainExistsInDNS(budget, "a@" + host) ||
         CheckDNSBlacklists(budget, "192.0.2.1", "", reason, 255, host, nullptr);
}
}  // namespace control
GOOD

refused "a question without a budget" '
bool F(TDnsQuery& q) { return q.Query("evil.test", kDnsTypeTXT); }'
refused "a typed question without a budget" '
bool F(TDNSQueryCache& q) { return q.QueryA("evil.test") || q.QueryTXT("evil.test"); }'
refused "a PTR question without a budget" '
bool F(TDNSQueryCache& q) { return q.QueryPTR("192.0.2.1"); }'
refused "a reverse lookup without a budget" '
bool F(std::string& name) { return ReverseLookupIP("192.0.2.1", name, 255); }'
refused "a host lookup without a budget" '
std::string F() { return LookupHostAddress("evil.test"); }'
refused "a domain test without a budget" '
bool F() { return DomainExistsInDNS("a@evil.test"); }'
refused "a block list without a budget" '
bool F(std::string& reason) { return CheckDNSBlacklists("192.0.2.1", "", reason, 255, "bl.test", nullptr); }'
refused "a request sent by hand" '
bool F(TDnsQuery& q) { q.request = "raw"; return q.SendQuery(kDnsTypeA); }'
refused "one server asked by hand" '
bool F(TDnsQuery& q) { return q.QueryOneDNSServer(0, kDnsTypeA); }'
refused "an exchange by hand" '
bool F(TDnsQuery& q) { return q.Exchange(); }'
refused "a derived query asking past its budget" '
class Sneaky : public TDNSQueryCache {
public:
  Sneaky() : TDNSQueryCache(nullptr, false) {}
  bool F() { return Ask("evil.test", kDnsTypeA); }
};'
refused "a derived query sending its own request" '
class Sneaky : public TDnsQuery {
public:
  bool F() { return SendQuery(kDnsTypeA) || Exchange(); }
};'
refused "the cached query asked straight" '
bool F(TDNSQueryCache& q) { return q.CachedQuery("evil.test", kDnsTypeA); }'

refusals_finish ''
