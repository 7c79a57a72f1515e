// The binding of the database back end: the outside library "db.dll" (see
// tolvane/dbbackend.h for its entry points), loaded at run time from the
// installation folder, its "lib\" folder or the system search path, with
// one function pointer per entry point.
//
// Thread safety: loading and unloading are serialised. The table of
// function pointers is published whole, so a reader sees either the empty
// table or a completely bound one. The Call* helpers below hold the binding
// for the length of the call, so the library cannot be unloaded under a
// running call; code that calls through DatabaseBackEnd() directly must
// not race with UnloadDatabaseLibrary.
//
// Calls from the stores, the settings loader and logging are bracketed by
// UseDatabasePool (core/CommandUnit.h); the helpers do not take the pool.
#pragma once
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "tolvane/dbbackend.h"

// Every entry point with the answer that stands for failure when it is
// missing (the same as the failure answer documented in the header).
#define TOLVANE_DB_ENTRY_POINTS(X)     \
  X(DBSetConnection, 0)                \
  X(DBLoadConfig, 0)                   \
  X(DBCheckConnection, 0)              \
  X(DBGetConnection, -1)               \
  X(DBDoneConnection, 0)               \
  X(DBGetErrorString, -1)              \
  X(DBUpdateDB, 0)                     \
  X(DBMigrateDatabase, 0)              \
  X(DBCreateTables, 0)                 \
  X(DBDropTables, 0)                   \
  X(DBCreateLogTables, 0)              \
  X(DBDropLogTables, 0)                \
  X(DBChallengeCreateTables, 0)        \
  X(DBChallengeDropTables, 0)          \
  X(DBSaveUsers, 0)                    \
  X(DBDeleteUsers, 0)                  \
  X(DBGetUsers, 0)                     \
  X(DBGetUsersReal, -1)                \
  X(DBGetUsersIndex, -1)               \
  X(DBGetTotalUsers, 0)                \
  X(DBGetLocalUser, 0)                 \
  X(DBFindUserString, 0)               \
  X(DBInitUsers, 0)                    \
  X(DBNextUser, 1)                     \
  X(DBDoneUsers, 0)                    \
  X(DBAuthenticateUser, 0)             \
  X(DBAuthenticateNext, 0)             \
  X(DBAuthenticateDone, 0)             \
  X(DBCheckNewAlias, 0)                \
  X(DBCheckForMailbox, 1)              \
  X(DBGetDomain, 0)                    \
  X(DBSetDomain, 0)                    \
  X(DBGetDomains, -1)                  \
  X(DBGetDomainCount, 0)               \
  X(DBAddDomain, 0)                    \
  X(DBRenameDomain, 0)                 \
  X(DBDeleteDomain, 0)                 \
  X(DBSetDomainIP, 0)                  \
  X(DBMakeDomainPrimary, 0)            \
  X(DBEmailFile, 0)                    \
  X(DBRemoveEmailList, 0)              \
  X(DBDoLog, 0)                        \
  X(DBGLGet, -1)                       \
  X(DBGLSet, 0)                        \
  X(DBGLGetList, -1)                   \
  X(DBGLDeleteOld, -1)                 \
  X(DBSenderChallenge, -1)             \
  X(DBAddSenderChallenge, 0)           \
  X(DBSetSenderChallenge, 0)           \
  X(DBGetChallengeFolder, 0)           \
  X(DBGetChallengeOlderFolders, -1)    \
  X(DBDeleteChallengeFolder, 0)        \
  X(DBChallengeGetList, -1)            \
  X(DBChallengeDeleteEmail, 0)         \
  X(DBChallengeUpdateUser, 0)          \
  X(DBChallengeDeleteDomain, 0)        \
  X(DBChallengeRenameDomain, 0)        \
  X(DBFreeList, 0)                     \
  X(DBConvertStorage, 0)               \
  X(DBProcessQuery, 0)

constexpr int kDatabaseEntryPointCount = 60;

// One pointer per entry point; null when the library is not loaded or does
// not export that name.
struct TDatabaseBackEnd {
#define TOLVANE_DB_MEMBER(name, failure) PFN_##name name = nullptr;
  TOLVANE_DB_ENTRY_POINTS(TOLVANE_DB_MEMBER)
#undef TOLVANE_DB_MEMBER
  // Optional, bound beside the 60 and not counted among them.
  PFN_DBProcessQueryParams DBProcessQueryParams = nullptr;
  PFN_DBFindFolderClash DBFindFolderClash = nullptr;
  PFN_DBSaveUsersFolderFree DBSaveUsersFolderFree = nullptr;
};

// Loads and binds the back end. True at once when it is already loaded.
// Tries <installation folder>db.dll, then <installation folder>lib\db.dll,
// then db.dll on the system search path (never the current folder); a file
// that exports none of the entry points is not the back end and is passed
// over. When nothing loads, logs a system error naming the first path and
// answers false. Takes the loader's own lock only (no global lock).
bool LoadDatabaseLibrary();

// When loaded: clears the loaded flag, closes the connection and frees the
// library. Waits for calls made through the Call* helpers to return first.
// A back end that counts its loaders (DBAddBinding, called once by each
// load, and DBReleaseBinding) is released instead, and closes its
// connections only when no other loader of the process holds it; others
// get DBDoneConnection.
void UnloadDatabaseLibrary();

bool DatabaseLibraryLoaded();

// The current table: all null while the library is not loaded. A returned
// reference stays valid for the life of the process, but a table taken
// before an unload still holds the pointers of the freed library: take it
// afresh for every call (or use the Call* helpers).
const TDatabaseBackEnd& DatabaseBackEnd();

// The absolute Linux path of the loaded library, empty when not loaded.
std::string DatabaseLibraryPath();

// The entry point names in table order (index 0..59; null outside) and
// the number of them the loaded library exports.
const char* DatabaseEntryPointName(int index);
int DatabaseBoundEntryPointCount();

// Holds the binding for the length of one back-end call: the library is
// not unloaded while a guard exists. A thread that holds a guard must not
// call UnloadDatabaseLibrary (it would wait for itself).
class TDatabaseCallGuard {
public:
  TDatabaseCallGuard();
  ~TDatabaseCallGuard();
  TDatabaseCallGuard(const TDatabaseCallGuard&) = delete;
  TDatabaseCallGuard& operator=(const TDatabaseCallGuard&) = delete;
  const TDatabaseBackEnd& Table() const { return *table_; }

private:
  const TDatabaseBackEnd* table_;
};

namespace database_detail {
template <typename F>
struct ResultOf;
template <typename R, typename... P>
struct ResultOf<R (*)(P...)> {
  using type = R;
};
}  // namespace database_detail

// CallDBxxx(args...): calls the entry point, or answers its failure value
// (listed above) when the library is not loaded or lacks that entry point.
#define TOLVANE_DB_CALLER(name, failure)                                          \
  template <typename... A>                                                        \
  inline typename database_detail::ResultOf<PFN_##name>::type Call##name(A&&... args) { \
    using R = typename database_detail::ResultOf<PFN_##name>::type;               \
    TDatabaseCallGuard guard;                                                     \
    const PFN_##name fn = guard.Table().name;                                     \
    if constexpr (std::is_void_v<R>) {                                            \
      if (fn) fn(std::forward<A>(args)...);                                       \
    } else {                                                                      \
      if (!fn) return R(failure);                                                 \
      return fn(std::forward<A>(args)...);                                        \
    }                                                                             \
  }
TOLVANE_DB_ENTRY_POINTS(TOLVANE_DB_CALLER)
// The optional bound query: 0 when the library is not loaded or lacks it.
TOLVANE_DB_CALLER(DBProcessQueryParams, 0)
// The optional folder clash check: -1 when the library is not loaded or lacks it.
TOLVANE_DB_CALLER(DBFindFolderClash, -1)
// The optional save with its folder check: 0 when the library is not loaded or lacks it.
TOLVANE_DB_CALLER(DBSaveUsersFolderFree, 0)
#undef TOLVANE_DB_CALLER
