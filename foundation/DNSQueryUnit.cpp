// DNS resolver entry points used by the settings loader.
#include "foundation/DNSQueryUnit.h"

// Stub until the resolver is built: nothing to create yet.
void EnsureDNSResolverConfig() {}

// Stub until the resolver is built: the configuration is not kept yet.
void SetDNSResolverConfig(const std::string&, int, bool, int) {}

// Stub until the adapter routines are built: no system servers known.
std::string GetSystemDNSServers() { return std::string(); }
