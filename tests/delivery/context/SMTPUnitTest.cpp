// The delivery routines installed in the neighbour hooks.
#include <gtest/gtest.h>

#include <string>

#include "core/DomainUnit.h"
#include "core/NeighbourHooks.h"

namespace {

TDomainSettings Domain(const std::string& target, const std::string& users) {
  TDomainSettings d;
  TDomainSettings::kRedirectAddress.Set(d.bytes, target);
  TDomainSettings::kRedirectUsers.Set(d.bytes, users);
  return d;
}

TEST(DomainRedirectedUser, ListedAliasesOfADomainWithATarget) {
  const std::string long254 = std::string(250, 'x') + ";abc";  // 254 characters, no closing ";"
  struct Case {
    std::string target, users, alias;
    bool expected;
  } cases[] = {
      {"t@other.test", "john;mary", "john", true},
      {"t@other.test", "john;mary", "MARY", true},   // compared in capitals
      {"t@other.test", " John ; ", "john", false},   // items are not trimmed
      {"t@other.test", "John;", "john", true},
      {"t@other.test", "johnny", "john", false},      // whole items only
      {"t@other.test", "john;mary", "", false},
      {"t@other.test", ";", "", true},                // an empty item matches an empty alias
      {"   ", "john", "john", false},                 // no target: never
      {"", "john", "john", false},
      // ";" + 254 characters is 255: no room for the closing ";", so the
      // last character gives way to it.
      {"t@other.test", long254, "abc", false},
      {"t@other.test", long254, "ab", true},
  };
  for (const Case& c : cases) {
    const TDomainSettings d = Domain(c.target, c.users);
    EXPECT_EQ(NeighbourHooks().IsDomainRedirectedUser(d.bytes.data(), c.alias), c.expected)
        << c.target << " | " << c.users << " | " << c.alias;
  }
  EXPECT_FALSE(NeighbourHooks().IsDomainRedirectedUser(nullptr, "john"));
}

}  // namespace
