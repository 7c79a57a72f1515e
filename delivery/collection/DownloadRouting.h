// Download routing rules: the routing file of a remote account that
// collects a whole domain maps the recipient addresses found in collected
// messages onto local accounts, onto addresses built from the address's
// own alias and domain, or onto a source route through a relay host.
//
// File: one rule a line, comments stripped, lines without "=" skipped.
// Fields separated by ";", each trimmed:
//   pattern=target ; flags ; relay host
// The pattern (one leading "@" dropped) holds "*" and "?" wildcards and is
// matched without case; a pattern without "@" is matched against the
// domain of an address that has one. The target may hold "%%alias%%" and
// "%%domain%%" (any case). Flags: 1 the rule applies only to an existing
// account; 4 only when the caller allows such rules.
#pragma once
#include <string>

// RouteDomainDownload: rewrites address by the first rule of routingFile
// (a full path) that applies, in angle brackets, and answers true. False,
// address unchanged, when no rule applies, the name is empty or the file
// cannot be read. The account lookup of flag 1 is made at most once.
bool RouteDomainDownload(std::string& address, const std::string& routingFile, bool allowBit4);
