// The machine's own network interfaces.
#pragma once
#include <string>
#include <vector>

namespace platform {

// The IPv4 addresses of every interface except loopback interfaces, up or
// down, as dotted text, in the order the kernel lists them (getifaddrs).
// An interface with several addresses gives each of them; 0.0.0.0 is left
// out. Empty when the list cannot be read.
std::vector<std::string> LocalIPv4Addresses();

}  // namespace platform
