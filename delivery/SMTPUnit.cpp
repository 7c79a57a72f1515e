// The delivery engine's routines that the server core asks for through the
// neighbour hooks. Installed into the hook table when this folder is linked
// in (a static initialiser below).
#include <string>

#include "core/DomainUnit.h"
#include "core/NeighbourHooks.h"
#include "foundation/StringUnit.h"

namespace {

// True when the domain has a redirect target and the alias is on its
// redirect user list (";"-separated, compared in capitals).
bool IsDomainRedirectedUser(const uint8_t* domainRecord, const std::string& alias) {
  if (!domainRecord) return false;
  const platform::RecordView record(domainRecord, kDomainSettingsSize);
  if (Trim(TDomainSettings::kRedirectAddress.Get(record)).empty()) return false;
  // ";" and the list, held to the 255 characters of a short string; a
  // closing ";" replaces the last character when there is no room for it.
  std::string users = ";" + Trim(TDomainSettings::kRedirectUsers.Get(record));
  if (users.size() > 255) users.resize(255);
  if (users.back() != ';') {
    if (users.size() == 255) users.pop_back();
    users += ';';
  }
  return UpperCase(users).find(UpperCase(";" + alias + ";")) != std::string::npos;
}

void InstallRedirectedUserHook(TNeighbourHooks& hooks) { hooks.IsDomainRedirectedUser = IsDomainRedirectedUser; }

const bool kRedirectedUserHookInstalled = AddNeighbourHooksInstaller(InstallRedirectedUserHook);

}  // namespace
