// Loading and binding of the database back end.
//
// The table of function pointers is built completely before it is
// published through one atomic pointer, and a published table is never
// changed or freed, so a reader never sees it half bound. Unloading swaps
// the empty table back in under the exclusive side of the call lock, which
// the Call* helpers hold shared for the length of a call.
#include "core/DatabaseBackEnd.h"

#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "platform/Library.h"
#include "platform/Mutex.h"

#include <atomic>
#include <cerrno>
#include <iterator>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace {

// The server's query matcher as the back end calls it: the account query
// filter the account store has installed (none: every record is kept).
int32_t MatchQueryForBackEnd(TAccountEnum* accountEnum) {
  if (!accountEnum) return 0;
  try {
    const TAccountEnumFilter filter = InstalledAccountEnumFilter();
    return !filter || filter(*accountEnum) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}


const char* const kEntryPointNames[] = {
#define TOLVANE_DB_NAME(name, failure) #name,
    TOLVANE_DB_ENTRY_POINTS(TOLVANE_DB_NAME)
#undef TOLVANE_DB_NAME
};
static_assert(std::size(kEntryPointNames) == kDatabaseEntryPointCount);

// The pointer types agree with the declarations of the entry points.
#define TOLVANE_DB_SAME_TYPE(name, failure) \
  static_assert(std::is_same_v<PFN_##name, decltype(&::name)>, #name " has another type than its declaration");
TOLVANE_DB_ENTRY_POINTS(TOLVANE_DB_SAME_TYPE)
#undef TOLVANE_DB_SAME_TYPE

const TDatabaseBackEnd kEmptyTable{};

struct TBinding {
  platform::Mutex loadMu;         // serialises loading and unloading
  platform::SharedMutex callMu;  // shared: a call in progress; exclusive: unloading
  std::atomic<const TDatabaseBackEnd*> table{&kEmptyTable};
  std::atomic<bool> loaded{false};
  // Under loadMu:
  platform::LibraryHandle library = nullptr;
  std::string path;
  int bound = 0;
  // The back end's count of loaders (both or neither bound): this binding
  // was added on load and is released on unload.
  PFN_DBReleaseBinding releaseBinding = nullptr;
  // Every table ever published, kept so that references stay valid.
  std::vector<std::unique_ptr<TDatabaseBackEnd>> tables;
};

// Never destroyed: calls made while the process exits still find it.
TBinding& Binding() {
  static TBinding* binding = new TBinding;
  return *binding;
}

// Set while this thread reports a failed load: logging may ask for the back
// end again (database logging), which must not start another load and
// another report.
thread_local bool t_reportingLoadFailure = false;

int BindEntryPoints(platform::LibraryHandle library, TDatabaseBackEnd& table) {
  int bound = 0;
#define TOLVANE_DB_BIND(name, failure)                                                          \
  table.name = reinterpret_cast<PFN_##name>(platform::FindLibrarySymbol(library, #name)); \
  if (table.name) ++bound;
  TOLVANE_DB_ENTRY_POINTS(TOLVANE_DB_BIND)
#undef TOLVANE_DB_BIND
  return bound;
}

bool IsAbsoluteSystemPath(const std::string& path) {
  return !path.empty() && (path[0] == '\\' || path[0] == '/');
}

}  // namespace

bool LoadDatabaseLibrary() {
  TBinding& b = Binding();
  if (b.loaded.load(std::memory_order_acquire)) return true;
  if (t_reportingLoadFailure) return false;

  const std::string dllName = "db.dll";
  std::string firstPath;
  {
    std::lock_guard<platform::Mutex> g(b.loadMu);
    if (b.loaded.load(std::memory_order_acquire)) return true;

    const std::string installDir = GetInstallDir();
    firstPath = installDir + dllName;
    std::vector<std::string> candidates;
    // A relative installation folder would be taken against the current
    // folder, which is never searched.
    if (IsAbsoluteSystemPath(installDir)) {
      candidates.push_back(installDir + dllName);
      candidates.push_back(installDir + "lib\\" + dllName);
    }
    candidates.push_back(dllName);

    for (const std::string& candidate : candidates) {
      std::string loadedPath;
      platform::LibraryHandle library = platform::OpenLibrary(candidate, {}, &loadedPath);
      if (!library) continue;
      auto table = std::make_unique<TDatabaseBackEnd>();
      int bound = BindEntryPoints(library, *table);
      if (bound == 0) {
        // Some other library of the same name (the system's libdb.so is
        // Berkeley DB): not the back end.
        platform::CloseLibrary(library);
        continue;
      }
      table->DBProcessQueryParams =
          reinterpret_cast<PFN_DBProcessQueryParams>(platform::FindLibrarySymbol(library, "DBProcessQueryParams"));
      table->DBFindFolderClash =
          reinterpret_cast<PFN_DBFindFolderClash>(platform::FindLibrarySymbol(library, "DBFindFolderClash"));
      table->DBSaveUsersFolderFree =
          reinterpret_cast<PFN_DBSaveUsersFolderFree>(platform::FindLibrarySymbol(library, "DBSaveUsersFolderFree"));
      // The account query matcher goes over by the optional entry point.
      if (auto setMatcher =
              reinterpret_cast<PFN_DBSetQueryMatcher>(platform::FindLibrarySymbol(library, "DBSetQueryMatcher"))) {
        try {
          setMatcher(&MatchQueryForBackEnd);
        } catch (...) {
        }
      }
      // Counted among the loaders of this instance, which another library
      // of the process may share.
      auto addBinding = reinterpret_cast<PFN_DBAddBinding>(platform::FindLibrarySymbol(library, "DBAddBinding"));
      auto releaseBinding =
          reinterpret_cast<PFN_DBReleaseBinding>(platform::FindLibrarySymbol(library, "DBReleaseBinding"));
      b.releaseBinding = nullptr;
      if (addBinding && releaseBinding) {
        try {
          addBinding();
          b.releaseBinding = releaseBinding;
        } catch (...) {
        }
      }
      b.library = library;
      b.path = loadedPath;
      b.bound = bound;
      b.table.store(table.get(), std::memory_order_release);
      b.tables.push_back(std::move(table));
      b.loaded.store(true, std::memory_order_release);
      return true;
    }
  }

  // Reported outside the loader's lock: the report may itself ask for the
  // back end (database logging).
  t_reportingLoadFailure = true;
  try {
    errno = ENOENT;
    LogSystemError("LoadLibrary", firstPath, false, 0);
  } catch (...) {
  }
  t_reportingLoadFailure = false;
  return false;
}

void UnloadDatabaseLibrary() {
  TBinding& b = Binding();
  std::lock_guard<platform::Mutex> g(b.loadMu);
  if (!b.loaded.load(std::memory_order_acquire)) return;
  // Waits for calls in progress; no new call starts on the old table.
  std::unique_lock<platform::SharedMutex> calls(b.callMu);
  const TDatabaseBackEnd* table = b.table.load(std::memory_order_acquire);
  b.loaded.store(false, std::memory_order_release);
  b.table.store(&kEmptyTable, std::memory_order_release);
  // A counting back end closes its connections only when the last loader
  // leaves; another library of the process may still use them.
  try {
    if (b.releaseBinding) b.releaseBinding();
    else if (table->DBDoneConnection) table->DBDoneConnection();
  } catch (...) {
  }
  b.releaseBinding = nullptr;
  platform::CloseLibrary(b.library);
  b.library = nullptr;
  b.path.clear();
  b.bound = 0;
}

bool DatabaseLibraryLoaded() {
  return Binding().loaded.load(std::memory_order_acquire);
}

const TDatabaseBackEnd& DatabaseBackEnd() {
  return *Binding().table.load(std::memory_order_acquire);
}

std::string DatabaseLibraryPath() {
  TBinding& b = Binding();
  std::lock_guard<platform::Mutex> g(b.loadMu);
  return b.path;
}

const char* DatabaseEntryPointName(int index) {
  if (index < 0 || index >= kDatabaseEntryPointCount) return nullptr;
  return kEntryPointNames[index];
}

int DatabaseBoundEntryPointCount() {
  TBinding& b = Binding();
  std::lock_guard<platform::Mutex> g(b.loadMu);
  return b.bound;
}

TDatabaseCallGuard::TDatabaseCallGuard() {
  TBinding& b = Binding();
  b.callMu.lock_shared();
  table_ = b.table.load(std::memory_order_acquire);
}

TDatabaseCallGuard::~TDatabaseCallGuard() {
  Binding().callMu.unlock_shared();
}
