// Access lists: which client addresses may use a service, which logins may
// come from where (iplogin.dat), which addresses may act for a local
// domain (domainshield.dat), and whether two ";" lists share an item.
//
// An inline address list is a ";"-separated text. Each item is, tested in
// this order:
//  1. an IP pattern (IsIPAddressPattern): MatchIPAddress of the client;
//  2. a group reference, "[" + a name beginning with a letter + "]": the
//     filtering subsystem's MatchPatternList of the client address;
//  3. anything else (a host name, a domain, an address): with the domain
//     shield switch (settings offset 232) on, an item with "@" is reduced
//     to its part after the first "@" and an empty result is skipped; a
//     local domain then matches when CheckDomainShield grants the client.
//     Switch on or off, the item's first A record (LookupHostAddress) must
//     then equal the client address.
// Items are trimmed before they are tested.
//
// No state: the settings fields are read as they are, and every call opens
// and reads its file anew without a lock.
#pragma once
#include <cstdint>
#include <string>

// Service number whose list the caller gives; always in allow mode.
constexpr int32_t kAccessListCallerService = 20;

// ";" is appended to list and the result cut to 255 characters; the items
// ended by a ";" are tested from left to right (so the tail of a list that
// fills the 255 characters is not tested). True at the first item that
// matches address; an empty item ends the scan.
bool MatchAddressInlineList(const std::string& list, const std::string& address);

// MatchAddressInlineList(list, address); when that fails and listFile is
// not empty, each line of that file (cut to 255 characters, comments
// stripped by StripLineComments) that is not empty is tested as an inline
// list, true at the first that matches. A file that cannot be read adds
// nothing.
bool MatchAddressAgainstList(const std::string& address, const std::string& list, const std::string& listFile);

// Whether address may use the service: its mode (true: the list names who
// is allowed; false: who is refused) and list come from the settings
// record; service 20 takes the given list in allow mode; any other service
// has no list (deny mode, empty list), so everybody is granted. Granted
// when the mode equals whether the address matched.
bool CheckServiceAccessList(const std::string& address, int32_t service, const std::string& list);

// The first line of <config>domainshield.dat whose domain (before the first
// "=", trimmed) equals domain without case decides: true when one of its IP
// patterns (between the first and second "=", ";"-separated) matches
// address. False when no line names the domain or the file is missing or
// cannot be read. Lines pass StripLineComments; empty lines are skipped.
bool CheckDomainShield(const std::string& domain, const std::string& address);

// Whether login may log in from address, by <config>iplogin.dat: lines of
// login "=" inline address list, cut to 255 characters, no comment
// stripping. True when address is empty, when the file does not exist or
// when no line names the login (trimmed, compared lower-cased); for the
// first line that names it, true only when address matches its list. A
// file that exists but cannot be read refuses.
bool CheckIPLogin(const std::string& address, const std::string& login);

// Both lists lower-cased and split at ";", items trimmed, empty ones
// dropped; false when either has no item. True when an item of list1
// equals an item of list2; withGroups also when an item of list2 is a group
// reference ("[" ...) that MatchPatternList finds an item of list1 in.
bool ListsIntersect(const std::string& list1, const std::string& list2, bool withGroups);
