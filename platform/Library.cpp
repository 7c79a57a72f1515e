// Run-time loader. Only absolute paths or bare names ever reach dlopen, and
// a bare name only when the system search path cannot lead to the current
// folder; whatever loads is checked to come from an absolute path.
#include "platform/Library.h"

#include "platform/Mutex.h"
#include "platform/Path.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <set>

namespace platform {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return out;
}

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Windows file names of outside libraries and the Debian libraries standing
// in, tried in order. OpenLDAP's sonames changed with 2.6 (libldap.so.2,
// which Debian after bookworm ships); bookworm has the 2.5 names. The bare
// ".so" comes last, for a copy placed in a folder of our own.
struct NameMapping {
  const char* windowsName;
  const char* linuxNames[3];
};
constexpr NameMapping kMappedNames[] = {
    {"libssl32.dll", {"libssl.so.3"}},
    {"ssleay32.dll", {"libssl.so.3"}},
    {"libeay32.dll", {"libcrypto.so.3"}},
    {"libldap.dll", {"libldap-2.5.so.0", "libldap.so.2", "libldap.so"}},
    {"liblber.dll", {"liblber-2.5.so.0", "liblber.so.2", "liblber.so"}},
    // iconv is glibc's: the plain iconv_open, iconv and iconv_close.
    {"libiconv.dll", {"libc.so.6"}},
    {"libiconv2.dll", {"libc.so.6"}},
    {"iconv.dll", {"libc.so.6"}},
};

#if defined(__x86_64__)
#define TOLVANE_MULTIARCH "x86_64-linux-gnu"
#elif defined(__aarch64__)
#define TOLVANE_MULTIARCH "aarch64-linux-gnu"
#elif defined(__i386__)
#define TOLVANE_MULTIARCH "i386-linux-gnu"
#else
#define TOLVANE_MULTIARCH ""
#endif

// Searched by full path in place of the system search when LD_LIBRARY_PATH
// would let the dynamic loader look in the current folder.
const char* const kSystemFolders[] = {
    "/usr/local/lib",
    "/lib/" TOLVANE_MULTIARCH,
    "/usr/lib/" TOLVANE_MULTIARCH,
    "/lib",
    "/usr/lib",
};

platform::Mutex g_missingMu;
std::set<std::string> g_missing;

bool IsMissingForTest(const std::string& fileKey) {
  std::lock_guard<platform::Mutex> g(g_missingMu);
  return !g_missing.empty() && g_missing.count(fileKey) != 0;
}

// Entry points made missing for tests: (library key, entry name).
std::set<std::pair<std::string, std::string>> g_missingSymbols;

std::string LibraryKey(std::string_view name) {
  std::string key = Lower(name);
  size_t slash = key.find_last_of("/\\");
  if (slash != std::string::npos) key = key.substr(slash + 1);
  return key;
}

std::string LoadedPathOf(void* handle);
std::vector<std::string> FileNamesOf(std::string_view name);

// True when the test switch hides entryName of the library behind handle.
bool IsSymbolMissingForTest(void* handle, const char* entryName) {
  std::vector<std::string> keys;
  {
    std::lock_guard<platform::Mutex> g(g_missingMu);
    if (g_missingSymbols.empty()) return false;
    for (const auto& [library, entry] : g_missingSymbols)
      if (entry == entryName) keys.push_back(library);
  }
  if (keys.empty()) return false;
  std::string path = LoadedPathOf(handle);
  std::string file = Lower(path.substr(path.rfind('/') + 1));
  for (const auto& key : keys) {
    if (file == key) return true;
    for (const auto& f : FileNamesOf(key))
      if (Lower(f) == file) return true;
  }
  return false;
}

std::string JoinPath(std::string folder, const std::string& file) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder != "/") folder += '/';
  return folder + file;
}

// The absolute path of a loaded library; empty when it is not absolute.
std::string LoadedPathOf(void* handle) {
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return {};
  std::string path = map->l_name;
  return !path.empty() && path[0] == '/' ? path : std::string();
}

// The loader's text for the last failed OpenLibrary of this thread.
thread_local std::string t_lastLoadError;

std::atomic<void (*)(const std::string&)> g_loadedHookForTest{nullptr};

// The lock registry of a project library built apart, or null for any other.
const LockRegistryEntry* LockRegistryOf(void* handle) {
  auto entry = reinterpret_cast<LockRegistryEntryFunction>(dlsym(handle, kLockRegistryEntryName));
  return entry ? entry() : nullptr;
}

// dlopen with the result checked to come from an absolute path. A project
// library built apart (its locks are of the lock type, with a registry of
// its own) is joined to our registry before anyone gets its handle, so our
// one fork handler takes its locks too and it registers none of its own.
// Any other library that was not loaded before may have registered a fork
// handler as it loaded: ours is registered again, so that before a fork it
// runs first.
void* TryOpen(const std::string& fileOrPath, std::string* loadedPath) {
  void* before = dlopen(fileOrPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (before) dlclose(before);
  void* h = dlopen(fileOrPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* text = dlerror();
    t_lastLoadError = text ? text : fileOrPath + ": cannot be loaded";
    return nullptr;
  }
  std::string path = LoadedPathOf(h);
  if (path.empty()) {
    dlclose(h);
    return nullptr;
  }
  if (auto hook = g_loadedHookForTest.load()) hook(path);
  if (!JoinLockRegistry(LockRegistryOf(h)) && !before) PutForkHandlerFirst();
  if (loadedPath) *loadedPath = path;
  return h;
}

void* TryFolder(const std::string& folder, const std::vector<std::string>& files, std::string* loadedPath) {
  for (const auto& f : files) {
    std::string path = JoinPath(folder, f);
    if (access(path.c_str(), F_OK) != 0) continue;
    if (void* h = TryOpen(path, loadedPath)) return h;
  }
  return nullptr;
}

// True when LD_LIBRARY_PATH holds an empty or relative entry, which the
// dynamic loader would take against the current folder.
bool SearchPathReachesCurrentFolder(std::vector<std::string>& absoluteEntries) {
  const char* env = getenv("LD_LIBRARY_PATH");
  if (!env) return false;
  std::string list = env;
  bool unsafe = false;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find_first_of(":;", start);
    if (end == std::string::npos) end = list.size();
    std::string entry = list.substr(start, end - start);
    start = end + 1;
    if (entry.empty() || entry[0] != '/')
      unsafe = true;
    else
      absoluteEntries.push_back(entry);
  }
  return unsafe;
}

// The folders the dynamic loader searches for a bare name that the module
// holding this code (the program, or the library it is linked into) asks
// for: its run path with $ORIGIN expanded, then the system's; absolute
// folders only. A loader reached through an interposed dlopen (the
// sanitizers' runtime) sees the interposer as its caller and misses the
// module's run path, so these are tried by full path when the bare name
// found nothing.
const std::vector<std::string>& OwnSearchFolders() {
  static const std::vector<std::string> folders = [] {
    std::vector<std::string> out;
    Dl_info info{};
    struct link_map* map = nullptr;
    if (!dladdr1(reinterpret_cast<void*>(&SearchPathReachesCurrentFolder), &info, reinterpret_cast<void**>(&map),
                 RTLD_DL_LINKMAP) ||
        !map)
      return out;
    Dl_serinfo size{};
    if (dlinfo(map, RTLD_DI_SERINFOSIZE, &size) != 0 || size.dls_size < sizeof(Dl_serinfo)) return out;
    std::vector<std::max_align_t> buffer(size.dls_size / sizeof(std::max_align_t) + 1);
    auto* serinfo = reinterpret_cast<Dl_serinfo*>(buffer.data());
    serinfo->dls_size = size.dls_size;
    serinfo->dls_cnt = size.dls_cnt;
    if (dlinfo(map, RTLD_DI_SERINFOSIZE, serinfo) != 0 || dlinfo(map, RTLD_DI_SERINFO, serinfo) != 0) return out;
    for (unsigned i = 0; i < serinfo->dls_cnt; ++i) {
      const char* folder = serinfo->dls_serpath[i].dls_name;
      if (folder && folder[0] == '/') out.push_back(folder);
    }
    return out;
  }();
  return folders;
}

std::vector<std::string> FileNamesOf(std::string_view name) { return LibraryFileNames(name); }

}  // namespace

namespace {
LibraryHandle OpenLibraryIn(std::string_view name, const std::vector<std::string>& folders, std::string* loadedPath);
}  // namespace

std::vector<std::string> LibraryFileNames(std::string_view name) {
  std::string lower = Lower(name);
  for (const auto& m : kMappedNames) {
    if (lower != m.windowsName) continue;
    std::vector<std::string> files;
    for (const char* f : m.linuxNames)
      if (f) files.push_back(f);
    return files;
  }
  std::string base(name);
  if (EndsWith(lower, ".dll"))
    base.resize(base.size() - 4);
  else if (EndsWith(lower, ".so") || lower.find(".so.") != std::string::npos || base.find('.') != std::string::npos)
    return {base};
  if (base.empty()) return {};
  return {base + ".so", "lib" + base + ".so"};
}

LibraryHandle OpenLibrary(std::string_view name, const std::vector<std::string>& folders, std::string* loadedPath) {
  t_lastLoadError.clear();
  LibraryHandle handle = OpenLibraryIn(name, folders, loadedPath);
  if (!handle && t_lastLoadError.empty())
    t_lastLoadError = std::string(name) + ": cannot open shared object file: No such file or directory";
  return handle;
}

std::string LastLibraryError() { return t_lastLoadError; }

namespace {

LibraryHandle OpenLibraryIn(std::string_view name, const std::vector<std::string>& folders, std::string* loadedPath) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return nullptr;
  std::string path = ToLinuxPath(name);
  std::string file = path;
  std::vector<std::string> searchFolders;
  bool systemSearch = true;
  size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    // A folder part: only an absolute one is accepted, and only it is searched.
    if (path[0] != '/') return nullptr;
    file = path.substr(slash + 1);
    searchFolders.push_back(slash == 0 ? "/" : path.substr(0, slash));
    systemSearch = false;
  } else {
    for (const auto& f : folders) {
      std::string folder = ToLinuxPath(f);
      if (!folder.empty() && folder[0] == '/') searchFolders.push_back(folder);
    }
  }
  if (file.empty() || file == "." || file == "..") return nullptr;
  if (IsMissingForTest(Lower(file))) return nullptr;
  std::vector<std::string> files = LibraryFileNames(file);
  if (files.empty()) return nullptr;

  for (const auto& folder : searchFolders)
    if (void* h = TryFolder(folder, files, loadedPath)) return h;
  if (!systemSearch) return nullptr;

  std::vector<std::string> envFolders;
  if (SearchPathReachesCurrentFolder(envFolders)) {
    for (const auto& folder : envFolders)
      if (void* h = TryFolder(folder, files, loadedPath)) return h;
    for (const char* folder : kSystemFolders)
      if (void* h = TryFolder(folder, files, loadedPath)) return h;
    return nullptr;
  }
  for (const auto& f : files)
    if (void* h = TryOpen(f, loadedPath)) return h;
  for (const auto& folder : OwnSearchFolders())
    if (void* h = TryFolder(folder, files, loadedPath)) return h;
  return nullptr;
}

}  // namespace

void* FindLibrarySymbol(LibraryHandle library, const char* entryName) {
  if (!library || !entryName || !*entryName) return nullptr;
  if (IsSymbolMissingForTest(library, entryName)) return nullptr;
  return dlsym(library, entryName);
}

void CloseLibrary(LibraryHandle library) {
  if (!library) return;
  LeaveLockRegistry(LockRegistryOf(library));
  dlclose(library);
}

void SetLibraryLoadedHookForTest(void (*hook)(const std::string& path)) { g_loadedHookForTest.store(hook); }

void SetLibraryMissingForTest(std::string_view name, bool missing) {
  std::string key = Lower(name);
  size_t slash = key.find_last_of("/\\");
  if (slash != std::string::npos) key = key.substr(slash + 1);
  std::lock_guard<platform::Mutex> g(g_missingMu);
  if (missing)
    g_missing.insert(key);
  else
    g_missing.erase(key);
}

void SetLibrarySymbolMissingForTest(std::string_view library, std::string_view entryName, bool missing) {
  std::pair<std::string, std::string> key{LibraryKey(library), std::string(entryName)};
  std::lock_guard<platform::Mutex> g(g_missingMu);
  if (missing)
    g_missingSymbols.insert(key);
  else
    g_missingSymbols.erase(key);
}

}  // namespace platform
