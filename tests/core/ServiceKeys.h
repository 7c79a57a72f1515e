// The registry key of a service the service tests install.
#pragma once

namespace servicetest {

inline constexpr const char* kSmtpKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\HalvorenSMTP";

}  // namespace servicetest
