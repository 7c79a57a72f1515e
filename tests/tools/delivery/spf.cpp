// tolvane-delivery's sender-policy command: spf IP SENDER HELO.
#include <string>
#include <vector>

#include "delivery/DeliveryTool.h"
#include "core/StructureUnit.h"
#include "filtering/auth/SPFCheck.h"
#include "foundation/DNSQueryUnit.h"

namespace {

// spf IP SENDER HELO: the result code (0-6). The DNS servers and the cache
// switch are those of settings 40 and 230 as they stand now (a --set after
// the settings were loaded).
int SPFCommand(const std::vector<std::string>& args) {
  EnsureDNSResolverConfig();
  if (TDnsResolverConfig* config = GetDNSResolverConfig()) {
    const TDnsConfigSnapshot now = config->Snapshot();
    SetDNSResolverConfig(ConfigText(40), now.timeout, ConfigOn(230), now.tries);
  }
  return deliverytool::PrintLine(std::to_string(int(CheckSPF(args[0], args[1], args[2]))));
}

const ProbeCommand kSPFCommands[] = {
    {"spf", 3, 3, "spf IP SENDER HELO       the sender-policy result code of IP for SENDER (or HELO); 0-6",
     SPFCommand},
};

}  // namespace
