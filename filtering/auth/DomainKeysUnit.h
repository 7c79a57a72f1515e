// Signing of outgoing mail for the sender's domain. Each local domain may
// hold a key file, "domainkey.dat", in its folder under the configuration
// folder; when signing is on (setting 317) the outgoing queue calls
// SignOutgoingMessageDKIM once for every message it writes.
//
// domainkey.dat holds five lines: the active flag (an integer, 0 off), the
// selector, the signing domain (empty: the sender's), the canonical form
// (0 relaxed, 1 simple, 2 nofws) and the private key on one line: the Base64
// of the PKCS#1 key, with or without the PEM markers on that same line. A key
// written over several lines cannot be used. Nothing in the system writes
// the file.
#pragma once
#include <cstdint>
#include <string>

struct TDomainKey {
  static constexpr size_t kTextMax = 255;

  uint8_t active = 0;           // 0 off; any other value signs
  std::string selector;         // the s= selector (at most 255 characters)
  std::string signingDomain;    // the d= domain; empty means the sender's (at most 255)
  uint8_t canonicalization = 0; // for header and body alike
  std::string privateKey;       // the key text
};

// Reads fileName into key (cleared first). False when the file cannot be
// read; a file with fewer lines leaves the missing fields empty.
bool LoadDomainKey(const std::string& fileName, TDomainKey& key);

// Signs messageFile for the domain of its Sender (else From) field when that
// domain is local and has an active key. On success the signed copy has
// replaced the file and messageFile names it. False, the file untouched,
// for every failure (no sender, foreign domain, no key, inactive key, a key
// that does not load, an unreadable message). A signature of the key's
// selector already on the message is replaced; others stay below the new
// one.
bool SignOutgoingMessageDKIM(std::string& messageFile);
