// Sender rewriting: recognises, parses, builds and reverses the rewritten
// sender addresses (SRS) that the outgoing queue puts on forwarded mail, so
// that the next hop sees a sender of one of our own domains and bounces come
// back here.
//
// Address forms built (separators always "="):
//   SRS0=HASH=DAY=ORIGINAL-DOMAIN=LOCAL@REWRITING-DOMAIN
//   SRS1=HASH=FORWARDER-HOST==INNER-HASH=DAY=ORIGINAL-DOMAIN=LOCAL@REWRITING-DOMAIN
// Addresses read may use "=", "+" or "-" as the separator. Neither the hash
// nor the age of an address read is ever checked: the hash of a foreign
// forwarder cannot be checked here, and the list sender check must still
// recognise a member behind one.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// One address taken apart by ParseSRSAddress. The text fields keep at most
// the number of characters given (longer input is cut, never overrun).
struct TSRSAddress {
  static constexpr size_t kLocalPartMax = 63;
  static constexpr size_t kDomainMax = 127;
  static constexpr size_t kHashMax = 63;

  uint8_t srs0 = 0;            // 1 when the address starts with "SRS0"
  std::string localPart;       // the original sender's local part (SRS), else the address's
  std::string domain;          // the domain after the "@" of the address
  std::string originalDomain;  // the original sender's domain (SRS)
  int32_t timeStamp = 0;       // the day stamp of the SRS0 part
  std::string hash;            // the hash of the SRS0 part
  std::string forwarderHost;   // SRS1: the host of the first forwarder
  std::string srs1Hash;        // SRS1: the outer hash
};

// True when the bare address has more than 4 characters, starts with "SRS",
// its fourth character is "0" or "1" and its fifth "+", "-" or "=".
bool IsSRSAddress(std::string_view address);

// Fills rec (cleared first) from address; true for an SRS address. A plain
// address gives its local part and domain only. Fields missing from a
// malformed SRS address come out empty (the day stamp 0).
bool ParseSRSAddress(std::string_view address, TSRSAddress& rec);

// The day stamp: whole days from 1970-01-01 to the clock's local time,
// modulo 1024.
int32_t CurrentSRSDayStamp();

// 40 lower-case hexadecimal digits: SHA-1 of key + day + host + address + key.
std::string ComputeSRSHash(std::string_view key, int32_t day, std::string_view host, std::string_view address);

// The sender rewritten for rewritingDomain, in angle brackets: a plain
// sender becomes SRS0 (today's day stamp), an SRS0 sender SRS1 with its
// domain as the forwarder host, an SRS1 sender keeps everything but the
// domain. The null sender stays "<>".
std::string RewriteSenderSRS(std::string_view key, std::string_view sender, std::string_view rewritingDomain);

// The address an SRS address stands for, in angle brackets: SRS0 gives the
// original sender, SRS1 the SRS0 address at the first forwarder, which
// resolveFully reverses once more. An address that is no SRS address comes
// back as it is (in angle brackets).
std::string ReverseSRSAddress(std::string_view address, bool resolveFully);
