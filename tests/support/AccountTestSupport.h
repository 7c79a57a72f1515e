// Account records for tests: a user with its aliases, password and mailbox
// name, and an account of any type with its aliases.
#pragma once
#include <cstdint>
#include <string>

#include "core/AccountRecord.h"

namespace accounttest {

inline TUserSettings User(const std::string& aliases, const std::string& password = "pw",
                          const std::string& mailbox = "") {
  TUserSettings u;
  TUserSettings::kType.Set(u.bytes, kAccountUser);
  TUserSettings::kAliases.Set(u.bytes, aliases);
  TUserSettings::User::kPassword.Set(u.bytes, password);
  TUserSettings::User::kMailbox.Set(u.bytes, mailbox);
  return u;
}

inline TUserSettings OfType(uint8_t type, const std::string& aliases) {
  TUserSettings a;
  TUserSettings::kType.Set(a.bytes, type);
  TUserSettings::kAliases.Set(a.bytes, aliases);
  return a;
}

}  // namespace accounttest
