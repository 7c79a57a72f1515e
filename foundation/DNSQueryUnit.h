// The system's own DNS resolver: queries over UDP to the configured
// servers with fail-over, the process-wide answer cache and the one resolver
// configuration that every lookup reads.
//
// Only the entry points the settings loader calls exist so far.
#pragma once
#include <string>

// Creates the process-wide resolver configuration and answer cache list,
// zero-filled; a second call does nothing.
void EnsureDNSResolverConfig();

// Fills the resolver configuration: servers is a ";" list (host, IP, or IP
// with ":port"; at most 16 taken, each trimmed, empty items skipped),
// timeoutSeconds the wait for each reply, useCache whether lookups use the
// answer cache, tries the exchanges per server.
void SetDNSResolverConfig(const std::string& servers, int timeoutSeconds, bool useCache, int tries);

// The DNS servers the operating system is configured with, as a ";" list
// (empty when none can be found).
std::string GetSystemDNSServers();
