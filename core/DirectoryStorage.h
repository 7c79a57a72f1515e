// Where the account and domain directory and the mailboxes are kept: the
// storage mode (2: the directory is in the database back end), the caches
// of the directory, calls inside the database pool and the mail root.
#pragma once
#include <cstdint>
#include <string>

#include "core/CommandUnit.h"
#include "core/StructureUnit.h"

// Age window of the directory's cache entries in storage mode 2 (DOS
// date-time units; the collection sweeps them after about 30 s).
inline constexpr int32_t kDatabaseCacheExpiry = 15;

// Storage mode 2: the directory is in the database back end.
inline bool StorageModeIsDatabase() { return ServerSettings().Get(kSettingsStorageMode) == 2; }
// Storage mode 2 with the back end available: loaded now, or loaded (and
// connected) on this first use.
inline bool UseDatabase() { return StorageModeIsDatabase() && EnsureDatabaseLayer(false); }
// The account and domain caches are switched off.
inline bool CachesOff() { return ServerSettings().Get(kSettingsCachesOff); }

// Runs one back-end call inside the database pool.
template <typename Fn>
auto InDatabasePool(Fn&& fn) {
  TPoolGuard pool(kDatabasePool);
  return fn();
}

// The folder that holds the mailboxes (settings offset 512).
inline std::string MailRoot() { return ServerSettings().Get(kSettingsMailDir); }
