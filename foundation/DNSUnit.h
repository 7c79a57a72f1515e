// The DNS questions other subsystems ask: does an address's domain exist,
// is an IP on a block list, the PTR name of an IP, a host's first IPv4 or
// IPv6 address. Each routine makes its own query object bound to the
// process-wide resolver configuration (DNSQueryUnit.h), so answers come
// from the hosts file and the answer cache where they can. Every question
// is charged to the caller's budget (DNSBudget.h); a question the budget
// refuses, like a network failure, never raises: it gives the neutral
// answer stated below.
#pragma once
#include <cstdint>
#include <string>

#include "foundation/DNSBudget.h"

// False only when the MX query for the address's domain succeeded with a
// reply code other than 0 and 2 (3: no such name). True for an address
// without a domain or whose domain is an address literal ("[192.0.2.1]",
// "[IPv6:2001:db8::1]"; no query) and when no answer came.
bool DomainExistsInDNS(TDnsBudget& budget, const std::string& address);

// Whether ipText is listed by a block list: False when listed. zoneEntry
// ("zone[,1][;reason]": ",1" asks for the TXT record, whose text becomes
// the reason) names the one list to ask; when it is empty every line of
// zoneListFile is a zone entry (comments stripped, empty lines skipped; a
// "1:" prefix marks a zone that only reports: its listing sets reportOnly
// and the result stays True). Reading stops at the first listing. reason
// gets the zone's reason text, else the trimmed entry, cut to maxReason
// characters. An empty IP or an unreadable file give True, and so do the
// zones past a used-up budget (not asked). reportOnly may be null.
bool CheckDNSBlacklists(TDnsBudget& budget, const std::string& ipText, const std::string& zoneListFile,
                        std::string& reason, int32_t maxReason, const std::string& zoneEntry, bool* reportOnly);

// The questions one check of a zone list may ask (two a zone at most:
// TXT, then A); the zones past it are not asked.
constexpr int32_t kZoneListQueries = 64;

// One block-list lookup: reversedIp (MakeReverse form, no suffix) under the
// zone of zoneEntry; TXT first when the entry asks for it, falling back to
// A when that query fails. True when listed (reply code 0 with an answer);
// zoneReason is the entry's text after ";" (trimmed), or the listing's
// first TXT text when asked in TXT mode.
bool CheckDNSBLZone(TDnsBudget& budget, const std::string& reversedIp, const std::string& zoneEntry,
                    std::string& zoneReason);

// The PTR name of an IP, cut to maxLength characters (the last PTR record
// of the reply wins). 127.0.0.1 and the private ranges 192.168.*.*,
// 10.*.*.*, 172.16-31.*.* are not asked: the name is the IP itself. False
// only for a reply code other than 0 and 2; an empty IP or no answer give
// True with an empty name.
bool ReverseLookupIP(TDnsBudget& budget, const std::string& ipText, std::string& name, int32_t maxLength);

// The first A answer of hostName as dotted text when the query succeeded
// with reply code 0 ("0.0.0.0" when the answers hold no A record, as with
// only a CNAME); otherwise empty. An IPv4 literal (HostAddressLiteral) is
// its own answer and an IPv6 one gives empty, without a query.
std::string LookupHostAddress(TDnsBudget& budget, const std::string& hostName);

// The first AAAA answer of hostName as IPv6 text; empty when the DNS server
// setting is empty, the query failed, or no AAAA record came (never the
// all-zero address). The object's own server, used when the configuration
// holds none, is the first entry of the setting. An IPv6 literal is its own
// answer and an IPv4 one gives empty, without a query.
std::string ResolveHostIPv6(TDnsBudget& budget, const std::string& hostName);
