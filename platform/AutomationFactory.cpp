// The automation object model, second half: the class factories of this
// library and their registry, creation by ProgID or CLSID through the
// registry store (own factories, or another library's DllGetClassObject
// through the run-time loader), the library entry points, and the standard
// registration keys of a type library and of each factory.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/Automation.h"
#include "platform/Library.h"
#include "platform/Mutex.h"
#include "platform/Registry.h"

namespace platform {

void AdjustLiveObjectCount(int32_t delta);  // Automation.cpp

namespace {

// Shared by all factories: a lock taken through one keeps the whole library loaded.
std::atomic<int32_t> gServerLocks{0};
// One count for all factories together, since CanUnloadNow asks only whether any reference is out,
// not to which factory.
std::atomic<int32_t> gFactoryReferences{0};

// One factory: multi-instance, it serves any number of objects. Factories
// live from registration to the end of the process; their references are
// counted only so that CanUnloadNow sees the ones handed out.
class ClassFactory final : public IClassFactory {
public:
  ClassFactory(const ClassInfo& info, CreateObjectFunction create) : info_(info), create_(create) {}

  HRESULT QueryInterface(const Guid& iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      // The reference is counted before the pointer is handed out; the caller owes a Release for
      // it.
      AddRef();
      *object = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // The value returned is the total over all factories. With two references out on one factory and
  // one on another, the next AddRef returns 4 whichever factory it is called on.
  uint32_t AddRef() override { return uint32_t(gFactoryReferences.fetch_add(1) + 1); }
  // Reaching zero deletes nothing, because the registry's lists own the factories.
  uint32_t Release() override { return uint32_t(gFactoryReferences.fetch_sub(1) - 1); }

  // Makes an object with the registered function, asks it for the wanted interface and gives up
  // the creation reference. The out pointer is cleared first, so the early failures leave it null.
  HRESULT CreateInstance(IUnknown* outer, const Guid& iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    AutoObject* created = nullptr;
    try {
      // The factory may be called from another library through DllGetClassObject, so exceptions
      // from the class's constructor are turned into codes here rather than let across that
      // boundary.
      created = create_();
    } catch (const AutomationError& e) {
      // A class may refuse with a code of its own (CLASS_E_CLASSNOTAVAILABLE).
      return SetError(e.code(), e.what());
    } catch (const std::bad_alloc&) {
      return SetError(E_OUTOFMEMORY);
    } catch (const std::exception& e) {
      return SetError(E_UNEXPECTED, e.what());
    } catch (...) {
      return SetError(E_UNEXPECTED);
    }
    if (!created) return SetError(E_UNEXPECTED, "The class made no object.");
    const HRESULT hr = created->QueryInterface(iid, object);
    // A successful QueryInterface has given the caller its own reference, so the creation
    // reference goes in both cases. After a failed one, this is what disposes of the new object.
    created->Release();
    return hr;
  }
  HRESULT LockServer(bool lock) override {
    // Calls must come in pairs: each lock adds one and each unlock takes one away, with no check
    // against going below zero.
    gServerLocks.fetch_add(lock ? 1 : -1);
    return S_OK;
  }

  const ClassInfo& info() const { return info_; }

private:
  // A copy of the structure, but its text fields are pointers, so the strings they point at must
  // live as long as the factory, that is, to the end of the process.
  ClassInfo info_;
  CreateObjectFunction create_;
};

struct FactoryRegistry {
  platform::Mutex mutex;
  // Factories are never deleted (a caller may still hold one); removed ones
  // move to the retired list.
  std::vector<std::unique_ptr<ClassFactory>> active;
  // Keeps replaced and removed factories alive for callers that still hold a pointer to one; they
  // are no longer found by class.
  std::vector<std::unique_ptr<ClassFactory>> retired;
};

FactoryRegistry& Factories() {
  // The initialisation of a function-local static is thread-safe and happens at first use, so
  // classes may be registered from static initialisers in any order.
  static FactoryRegistry* registry = new FactoryRegistry;  // outlives static destructors
  return *registry;
}

}  // namespace

// Keeps at most one active factory per CLSID. Registering a CLSID again retires the old factory
// and puts the new one in its slot, so the order seen by RegisteredClasses does not change.
void RegisterClassFactory(const ClassInfo& info, CreateObjectFunction create) {
  FactoryRegistry& r = Factories();
  std::lock_guard lock(r.mutex);
  auto made = std::make_unique<ClassFactory>(info, create);
  for (auto& f : r.active)
    if (f->info().clsid == info.clsid) {
      r.retired.push_back(std::move(f));
      f = std::move(made);
      return;
    }
  r.active.push_back(std::move(made));
}

// Takes the class out of lookup without ending its factory. An unknown CLSID is silently ignored.
void UnregisterClassFactory(const Guid& clsid) {
  FactoryRegistry& r = Factories();
  std::lock_guard lock(r.mutex);
  for (auto it = r.active.begin(); it != r.active.end(); ++it)
    if ((*it)->info().clsid == clsid) {
      r.retired.push_back(std::move(*it));
      r.active.erase(it);
      return;
    }
}

// Returns copies taken under the lock, so callers such as RegisterServer can do slow registry
// store work without holding it.
std::vector<ClassInfo> RegisteredClasses() {
  FactoryRegistry& r = Factories();
  std::lock_guard lock(r.mutex);
  std::vector<ClassInfo> out;
  for (const auto& f : r.active) out.push_back(f->info());
  return out;
}

// Looks among this library's active factories only and sets no error text; CreateObject adds one
// with the class name.
HRESULT GetClassObject(const Guid& clsid, const Guid& iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  FactoryRegistry& r = Factories();
  std::lock_guard lock(r.mutex);
  for (const auto& f : r.active)
    if (f->info().clsid == clsid) return f->QueryInterface(iid, object);
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CanUnloadNow() {
  // All three must be clear: no live object, no server lock, no factory reference. A single object
  // still alive gives S_FALSE. The two counters kept here pass at zero or below.
  return LiveObjectCount() == 0 && gServerLocks.load() <= 0 && gFactoryReferences.load() <= 0 ? S_OK : S_FALSE;
}

// ---- This library's file -------------------------------------------------------------

namespace {

// The file mapped at an address of this code, from /proc/self/maps (an
// absolute path, whatever name the library was loaded by).
std::string FindModulePath() {
  // The address of this very function serves as the probe, so the function must stay compiled into
  // the library whose path is wanted.
  const auto here = reinterpret_cast<uintptr_t>(&FindModulePath);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms, offset, device, inode;
    in >> range >> perms >> offset >> device >> inode;
    const size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    // Ranges are hexadecimal without a prefix. For 7f00a000-7f00c000 and a probe at 7f00b010 the
    // line matches; a probe at 7f00c000 would not, because the end is exclusive.
    const uintptr_t from = std::stoull(range.substr(0, dash), nullptr, 16);
    const uintptr_t to = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (here < from || here >= to) continue;
    std::string path;
    // Reads the rest of the line instead of one word, so a path with spaces stays whole.
    std::getline(in >> std::ws, path);
    // Anonymous mappings have no name and special ones a name in brackets; neither is a file, so
    // the result is empty.
    if (path.empty() || path[0] != '/') return {};
    return path;
  }
  return {};
}

// Compares device and inode, so a symbolic link or another spelling of the path still matches. If
// either file cannot be examined, the answer is no.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Writable by nobody but its owner, who is this user or root.
bool OwnerOnlyWritable(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  // One write bit for group or others is enough to refuse: mode 0644 passes this line, 0664 does
  // not.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
  return st.st_uid == 0 || st.st_uid == ::geteuid();
}

std::string WithForwardSlashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// Libraries loaded for creation stay loaded for the process's life: their
// objects may be anywhere.
platform::Mutex gLoadedMutex;
// Maps the path with forward slashes to its open library, guarded by gLoadedMutex. It is allocated
// on the heap and not deleted, so it outlives static destructors.
std::map<std::string, LibraryHandle>* gLoaded = new std::map<std::string, LibraryHandle>;

using GetClassObjectEntry = HRESULT (*)(const Guid*, const Guid*, void**);

// Set by LimitCreationToThisLibrary and not cleared again here: from then on CreateObject refuses
// classes served by another file.
std::atomic<bool> gOwnLibraryOnly{false};

}  // namespace

const std::string& RuntimeModulePath() {
  // The scan runs once and its result is kept, even an empty one.
  static const std::string path = FindModulePath();
  return path;
}

// ---- Creation -------------------------------------------------------------------------

void LimitCreationToThisLibrary() { gOwnLibraryOnly.store(true); }

// Text starting with a brace is parsed as a CLSID, and a bad one gives CO_E_CLASSSTRING. Anything
// else is a ProgID, looked up through its Clsid subkey; each way that fails reads as an
// unregistered class. The output is written only on success.
HRESULT ClsidFromProgId(std::string_view progIdOrClsid, Guid& clsid) {
  if (!progIdOrClsid.empty() && progIdOrClsid[0] == '{') {
    const auto g = ParseGuid(progIdOrClsid);
    if (!g) return CO_E_CLASSSTRING;
    clsid = *g;
    return S_OK;
  }
  // The name must be a single key part: with a backslash in it, the lookup would move down to some
  // other key.
  if (progIdOrClsid.empty() || progIdOrClsid.size() > kRegMaxKeyPart ||
      progIdOrClsid.find('\\') != std::string_view::npos)
    return REGDB_E_CLASSNOTREG;
  std::string text;
  if (RegGetString("HKCR\\" + std::string(progIdOrClsid) + "\\Clsid", "", text) != RegStatus::Ok)
    return REGDB_E_CLASSNOTREG;
  const auto g = ParseGuid(text);
  if (!g) return REGDB_E_CLASSNOTREG;
  clsid = *g;
  return S_OK;
}

// Goes from name to CLSID, from CLSID to library file, from there to a class factory and at last
// to the object. The registry store is asked even for classes of this library, so a factory
// registered only in memory is not enough to create by name.
HRESULT CreateObject(std::string_view progIdOrClsid, RefPtr<IDispatch>& object) {
  // Cleared before any check, so each failure leaves the caller with a null reference.
  object.Reset();
  const std::string name(progIdOrClsid);
  // The class keys name code this process will run: they count only when
  // nobody else could have written them. Checked before the first read,
  // since reading tightens the modes of a hive this user owns.
  const std::string root = RegistryRoot();
  const std::string hive = root + "/HKCR.reg";
  struct stat st{};
  // The folder is checked as well as the hive, since whoever may write the folder could replace
  // the file in it. A hive that cannot be examined skips this check.
  if (::stat(hive.c_str(), &st) == 0 && (!OwnerOnlyWritable(root) || !OwnerOnlyWritable(hive)))
    return SetError(REGDB_E_CLASSNOTREG,
                    "The registry store's HKCR hive may be written by others; " + name + " is not trusted.");
  Guid clsid;
  HRESULT hr = ClsidFromProgId(progIdOrClsid, clsid);
  if (FailedResult(hr)) return SetError(hr, std::string(HResultText(hr)) + " (" + name + ")");
  const std::string classKey = "HKCR\\CLSID\\" + GuidToString(clsid);
  std::string server;
  const RegStatus status = RegGetString(classKey + "\\InprocServer32", "", server);
  // A store that failed is reported apart from a missing key, so a read error does not look like
  // an unregistered class.
  if (status == RegStatus::Failed) return SetError(E_FAIL, "Registry store: " + RegLastError());
  if (status != RegStatus::Ok) return SetError(REGDB_E_CLASSNOTREG, "Class not registered (" + name + ")");
  // Registry values may be written with backslashes: \opt\lib\x.so becomes /opt/lib/x.so and
  // passes the test below. A bare file name is refused, because the loader would search its own
  // folders for it.
  server = WithForwardSlashes(server);
  if (server.empty() || server[0] != '/')
    return SetError(REGDB_E_CLASSNOTREG, "The library of " + name + " is not named by an absolute path.");

  RefPtr<IClassFactory> factory;
  void* raw = nullptr;
  // Comparing files rather than texts finds this library under any path, and its factories are
  // then used directly without loading it again. An unknown module path skips the comparison.
  if (!RuntimeModulePath().empty() && SameFile(server, RuntimeModulePath())) {
    hr = GetClassObject(clsid, IID_IClassFactory, &raw);
    if (FailedResult(hr)) return SetError(hr, std::string(HResultText(hr)) + " (" + name + ")");
  } else if (gOwnLibraryOnly.load()) {
    return SetError(REGDB_E_CLASSNOTREG, "Class not registered (" + name + ")");
  } else {
    LibraryHandle library = nullptr;
    {
      // Held across the load, so two threads asking for the same path do not both open it. A
      // failed load is not stored, which lets a later call try again.
      std::lock_guard lock(gLoadedMutex);
      auto it = gLoaded->find(server);
      if (it != gLoaded->end()) {
        library = it->second;
      } else {
        library = OpenLibrary(server);
        if (library) gLoaded->emplace(server, library);
      }
    }
    if (!library) return SetError(CO_E_DLLNOTFOUND, "Cannot load " + server);
    auto entry = reinterpret_cast<GetClassObjectEntry>(FindLibrarySymbol(library, "DllGetClassObject"));
    if (!entry) return SetError(CO_E_DLLNOTFOUND, server + " has no DllGetClassObject");
    // Passes the identifiers by pointer, matching the C signature of the entry point at the end of
    // this file.
    hr = entry(&clsid, &IID_IClassFactory, &raw);
    if (FailedResult(hr)) return SetError(hr, std::string(HResultText(hr)) + " (" + name + ")");
  }
  // A foreign entry point may report success yet leave the pointer null, so the code alone is not
  // relied on.
  if (!raw) return SetError(E_UNEXPECTED, "No class factory for " + name);
  // Adopt takes over the reference that came with the pointer; adding another would keep the
  // factory count up for good and CanUnloadNow at S_FALSE. The cast fits because IID_IClassFactory
  // was asked for.
  factory = RefPtr<IClassFactory>::Adopt(static_cast<IClassFactory*>(raw));
  void* made = nullptr;
  hr = factory->CreateInstance(nullptr, IID_IDispatch, &made);
  if (FailedResult(hr)) return SetError(hr, "Cannot create " + name + ": " + HResultText(hr));
  if (!made) return SetError(E_UNEXPECTED, "No object made for " + name);
  // Likewise, the cast depends on IID_IDispatch having been requested above, and the reference
  // from CreateInstance becomes the caller's.
  object = RefPtr<IDispatch>::Adopt(static_cast<IDispatch*>(made));
  return S_OK;
}

// ---- Registration ------------------------------------------------------------------------

namespace {

// The class of the system's standard dispatch marshaler, named by every
// dual interface's key.
constexpr const char* kDispatchProxyStub = "{00020424-0000-0000-C000-000000000046}";

// Runs the writes in order and stops at the first failure: E_FAIL with the
// store's text.
class KeyWriter {
public:
  bool Set(const std::string& key, std::string_view name, std::string_view value) {
    // After a failure the remaining calls do nothing, so callers can list their writes without
    // testing each one. Writes already made are not undone.
    if (!ok_) return false;
    if (RegSetString(key, name, value) != RegStatus::Ok) Fail();
    return ok_;
  }
  bool Delete(const std::string& key) {
    if (!ok_) return false;
    const RegStatus s = RegDeleteKey(key);
    // A key that is already gone counts as deleted, so unregistering twice, or after a partial
    // registration, succeeds.
    if (s != RegStatus::Ok && s != RegStatus::NotFound) Fail();
    return ok_;
  }
  HRESULT Result() const { return ok_ ? S_OK : E_FAIL; }

private:
  void Fail() {
    ok_ = false;
    // The store's text is taken at the moment of failure, and no later step of this writer can
    // replace it.
    SetError(E_FAIL, "Registry store: " + RegLastError());
  }
  bool ok_ = true;
};

// Major 2 and minor 1 give "2.1". Registration and removal both build the key from this text, so
// they must keep using the same form.
std::string VersionText(const TypeLibraryInfo& library) {
  return std::to_string(library.major) + "." + std::to_string(library.minor);
}

}  // namespace

// Writes the version key of the library, then one key per interface that points back to the
// library by LIBID and version. The path is stored as given, so it should be the absolute one.
HRESULT RegisterTypeLibrary(const TypeLibraryInfo& library, std::string_view libraryPath) {
  const std::string libid = GuidToString(library.libid);
  const std::string version = VersionText(library);
  const std::string key = "HKCR\\TypeLib\\" + libid + "\\" + version;
  const std::string path(libraryPath);
  const size_t slash = path.rfind('/');
  // Keeps the trailing slash: /opt/lib/x.so gives /opt/lib/. A path without a slash gives an empty
  // folder.
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  KeyWriter w;
  w.Set(key, "", library.helpText ? library.helpText : "");
  w.Set(key + "\\0\\linux64", "", path);
  w.Set(key + "\\FLAGS", "", "0");
  w.Set(key + "\\HELPDIR", "", folder);
  for (const InterfaceInfo* i : library.interfaces) {
    const std::string ikey = "HKCR\\Interface\\" + GuidToString(i->iid);
    w.Set(ikey, "", i->name ? i->name : "");
    w.Set(ikey + "\\ProxyStubClsid32", "", kDispatchProxyStub);
    w.Set(ikey + "\\TypeLib", "", libid);
    w.Set(ikey + "\\TypeLib", "Version", version);
  }
  return w.Result();
}

HRESULT UnregisterTypeLibrary(const TypeLibraryInfo& library) {
  const std::string libid = GuidToString(library.libid);
  KeyWriter w;
  for (const InterfaceInfo* i : library.interfaces) w.Delete("HKCR\\Interface\\" + GuidToString(i->iid));
  w.Delete("HKCR\\TypeLib\\" + libid + "\\" + VersionText(library));
  // Other versions may share the LIBID key, so it goes only when it has neither subkeys nor values
  // left. With 1.0 and 1.1 registered, removing 1.0 leaves the key in place for 1.1. If either
  // listing fails, the key stays and the result is still S_OK.
  if (w.Result() == S_OK) {
    std::vector<std::string> rest;
    std::vector<RegValue> values;
    const std::string key = "HKCR\\TypeLib\\" + libid;
    if (RegEnumSubKeys(key, rest) == RegStatus::Ok && rest.empty() &&
        RegEnumValues(key, values) == RegStatus::Ok && values.empty())
      w.Delete(key);
  }
  return w.Result();
}

// Writes the keys that CreateObject later follows: ProgID to CLSID, and CLSID to the library file
// under InprocServer32. Null text fields fall back to defaults, such as "Free" and "1.0".
HRESULT RegisterClass(const ClassInfo& info, std::string_view libraryPath) {
  const std::string clsid = GuidToString(info.clsid);
  const std::string key = "HKCR\\CLSID\\" + clsid;
  const std::string description = info.description ? info.description : "";
  KeyWriter w;
  w.Set(key, "", description);
  w.Set(key + "\\InprocServer32", "", libraryPath);
  w.Set(key + "\\InprocServer32", "ThreadingModel", info.threadingModel ? info.threadingModel : "Free");
  // A class without a ProgID, null or empty, gets no name key and can be created only by its
  // CLSID.
  if (info.progId && *info.progId) {
    w.Set("HKCR\\" + std::string(info.progId), "", description);
    w.Set("HKCR\\" + std::string(info.progId) + "\\Clsid", "", clsid);
    w.Set(key + "\\ProgID", "", info.progId);
  }
  w.Set(key + "\\Version", "", info.version ? info.version : "1.0");
  w.Set(key + "\\TypeLib", "", GuidToString(info.libid));
  return w.Result();
}

// Removes what RegisterClass wrote, each subkey before its parent. If a step fails, the rest stays
// in place, and a second run passes over the keys already gone.
HRESULT UnregisterClass(const ClassInfo& info) {
  const std::string key = "HKCR\\CLSID\\" + GuidToString(info.clsid);
  KeyWriter w;
  w.Delete(key + "\\TypeLib");
  w.Delete(key + "\\Version");
  w.Delete(key + "\\ProgID");
  if (info.progId && *info.progId) {
    w.Delete("HKCR\\" + std::string(info.progId) + "\\Clsid");
    w.Delete("HKCR\\" + std::string(info.progId));
  }
  w.Delete(key + "\\InprocServer32");
  w.Delete(key);
  return w.Result();
}

// Registers the type library and then each class with an active factory, so the factories must
// have been registered before this call. It stops at the first failure and keeps what was already
// written.
HRESULT RegisterServer(const TypeLibraryInfo& library) {
  const std::string& path = RuntimeModulePath();
  if (path.empty()) return SetError(E_FAIL, "The library's own file cannot be found.");
  HRESULT hr = RegisterTypeLibrary(library, path);
  if (FailedResult(hr)) return hr;
  for (const ClassInfo& info : RegisteredClasses())
    if (FailedResult(hr = RegisterClass(info, path))) return hr;
  return S_OK;
}

// Covers only the classes active now: the keys of a class taken out by UnregisterClassFactory
// beforehand stay in the store. Unlike registration, it needs no module path.
HRESULT UnregisterServer(const TypeLibraryInfo& library) {
  HRESULT hr = UnregisterTypeLibrary(library);
  if (FailedResult(hr)) return hr;
  for (const ClassInfo& info : RegisteredClasses())
    if (FailedResult(hr = UnregisterClass(info))) return hr;
  return S_OK;
}

}  // namespace platform

// ---- Entry points ------------------------------------------------------------------------

extern "C" platform::HRESULT DllGetClassObject(const platform::Guid* clsid, const platform::Guid* iid,
                                               void** object) {
  // Called by other programs through a C interface, so no exception may leave it.
  try {
    if (!object) return platform::E_POINTER;
    *object = nullptr;
    // Tested only after the out pointer is cleared, so a caller that passes a null identifier
    // still gets a null object back.
    if (!clsid || !iid) return platform::E_INVALIDARG;
    return platform::GetClassObject(*clsid, *iid, object);
  } catch (...) {
    return platform::E_UNEXPECTED;
  }
}

// S_OK permits unloading and S_FALSE refuses it. Both are success codes, so a host must compare
// the value instead of testing for failure.
extern "C" platform::HRESULT DllCanUnloadNow(void) { return platform::CanUnloadNow(); }
