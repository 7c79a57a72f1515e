// Address texts and masks of the socket unit: IP patterns as access lists
// write them (exact addresses, per-octet wildcards and ranges, CIDR ranges
// for IPv4 and IPv6), IPv6 text, host:port texts, and the machine's own
// IPv4 addresses.
//
// Nothing here keeps state; every routine may run on any thread. Texts are
// bytes; nothing here raises.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// ---- IPv4 ----------------------------------------------------------------

// The four dot-separated fields read as integers (TextToInteger; missing or
// bad fields count as 0), combined as a shl 24 or b shl 16 or c shl 8 or d
// without masking each field to 8 bits.
uint32_t IPv4TextToInt(std::string_view text);

// True when network <= ip <= network + 2^(32 - bits) - 1 in unsigned 32-bit
// arithmetic. The network is not masked: the range starts at the given
// address (10.0.0.5/8 covers 10.0.0.5 to 11.0.0.4). bits of 32 or more give
// a size of 1; bits of 0 (or less) overflow the size to 0, so only the
// network 0.0.0.0 then matches anything (every address).
bool IPv4InCIDR(std::string_view ip, std::string_view network, int32_t bits);

// ---- IPv6 ----------------------------------------------------------------

using TIPv6Address = std::array<uint8_t, 16>;  // network order

// True when the text holds ":" at least twice.
bool IsIPv6Address(std::string_view text);

// The 16 bytes of an IPv6 text: trimmed; a "::" is expanded to the missing
// groups; each of the eight ":" groups read as hexadecimal (an empty group
// is 0) and stored big-endian. Dotted IPv4 tails are not recognised; bad
// text gives what the groups read as, never an error.
TIPv6Address ParseIPv6Address(std::string_view text);

// True when network <= ip <= network + 2^(128 - length) - 1, as unsigned
// 128-bit numbers compared without overflow. The network is not masked:
// the range starts at the given address. A length of 128 or more matches
// the network address alone; 0 or less every address at or above it.
bool IPv6InPrefix(std::string_view ip, std::string_view network, int32_t length);

// ---- Patterns ------------------------------------------------------------

// True for IPv6 text, and for a text of at least 6 characters whose first
// and last characters are a digit or "*" and whose characters are all
// digits or one of "*", "-", ".", "/" (an address, range, mask or CIDR
// text). Empty gives false.
bool IsIPAddressPattern(std::string_view text);

// Whether ip matches mask:
//  - a mask without "*", "-" and "/" matches only the identical text
//    (case-sensitive);
//  - a mask with "/" is network/prefix length: an IPv6 network matches only
//    IPv6 addresses (IPv6InPrefix), an IPv4 network only addresses that are
//    not IPv6 text (IPv4InCIDR);
//  - otherwise four dot-separated parts are compared: a mask part "*"
//    matches any part, a part lo-hi any part whose value lies within,
//    anything else must be equal. A mask of fewer than four parts never
//    matches.
bool MatchIPAddress(std::string_view ip, std::string_view mask);

// ---- This machine --------------------------------------------------------

// The IPv4 addresses of the machine's interfaces other than loopback, in
// the system's order, each followed by ";" (the final ";" stays). Empty
// when there are none or they cannot be read.
std::string GetLocalIPAddresses();

// ---- Host names ----------------------------------------------------------

// True when the text begins or ends with an ASCII letter and is not IPv6
// text ("relay", "mx1.example.com"; not "10.1.2.3" or "fe80::1").
bool IsHostNameText(std::string_view text);

// Takes a "host:port" text apart; always returns true. The text is cut to
// 255 bytes and trimmed; ipText and hostName start empty, port at
// defaultPort. Then:
//  - with both "[" and "]": ipText is the trimmed text between the first
//    "[" and the first "]" (empty when the "]" comes first), and the port
//    is looked for in what follows the "]" ("[2001:db8::1]:587");
//  - otherwise, unless the text is IPv6 text, its part before the first ":"
//    (trimmed) becomes hostName when IsHostNameText says so, else ipText.
//    A bare IPv6 text gives neither, since its groups can't be told from a
//    port;
//  - when the rest still holds ":", port is the text between its first and
//    second ":" (trimmed), read by TextToInteger: 0 when it is not a
//    number, the leading digits of "25x". A bare IPv6 text thus gives its
//    second group as the port. Ports are not range-checked.
bool ParseHostPort(std::string_view text, int32_t defaultPort, std::string& ipText, std::string& hostName,
                   int32_t& port);

// The first IPv4 address of a host name as dotted text, asked of the
// configured DNS servers; empty when it does not resolve. Until the
// system's resolver is built this answers empty for every name, so a
// host-name item of an access list matches nothing.
std::string LookupHostAddress(const std::string& hostName);
