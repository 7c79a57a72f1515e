// Registration of the library's automation classes: the type library's
// coclasses as data, the factory table in registration order (installed at
// library load), and DllRegisterServer / DllUnregisterServer, which run the
// runtime's standard step and then write or delete the "QuelmCOM." alias
// ProgIDs of every factory.
#include "api/AutomationRegistration.h"

#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "api/APIObject.h"
#include "api/AccountObject.h"
#include "api/DomainObject.h"
#include "api/RemoteAccountObject.h"
#include "api/ScheduleObject.h"
#include "platform/Registry.h"

namespace {

// The coclasses in type-library order. Built on first use: the token
// object's identifiers come from the frame's unit.
const std::vector<TCoclassRow>& Coclasses() {
  static const std::vector<TCoclassRow> rows = {
      {"APIObject", kAPIObjectClsid, "API Object ", "IAPIObject", kIAPIObjectIid,
       "Dispatch interface for APIObject Object"},
      {"DomainObject", kDomainObjectClsid, "Domain Object", "IDomainObject", kIDomainObjectIid,
       "Dispatch interface for DomainObject Object"},
      {"AccountObject", kAccountObjectClsid, "Account Object", "IAccountObject", kIAccountObjectIid,
       "Dispatch interface for AccountObject Object"},
      {"RemoteAccountObject", kRemoteAccountObjectClsid, "Remote Account Object", "IRemoteAccountObject",
       kIRemoteAccountObjectIid, "Dispatch interface for RemoteAccountObject Object"},
      {"ScheduleObject", kScheduleObjectClsid, "Schedule Object", "IScheduleObject", kIScheduleObjectIid, nullptr},
      {"StatisticsObject", kStatisticsObjectClsid, "Statistics Object", "IStatisticsObject",
       kIStatisticsObjectIid, nullptr},
      {"ServiceObject", kServiceObjectClsid, "Service Object", "IStatisticsObject", kIStatisticsObjectIid,
       nullptr},
      {"TokenObject", kTokenObjectClassInfo.clsid, "Token Object", "ITokenObject", kITokenObjectInfo.iid, nullptr},
  };
  return rows;
}

// The seven interfaces in type-library order (ServiceObject's default is
// IStatisticsObject, listed once).
const platform::InterfaceInfo* const kInterfaces[] = {&kIAPIObjectInfo,      &kIDomainObjectInfo,
                                                      &kIAccountObjectInfo,  &kIRemoteAccountObjectInfo,
                                                      &kIScheduleObjectInfo, &kIStatisticsObjectInfo,
                                                      &kITokenObjectInfo};

const platform::TypeLibraryInfo kTypeLibrary{kTolvaneServerLibName, kTolvaneServerLibId, 1, 0, kTypeLibraryHelpText,
                                             kInterfaces};

// Registration order: APIObject, DomainObject, AccountObject,
// RemoteAccountObject, ScheduleObject, StatisticsObject, TokenObject.
const TFactoryRow kFactories[] = {
    {&kAPIObjectClassInfo, CreateAPIObject},
    {&kDomainObjectClassInfo, CreateDomainObject},
    {&kAccountObjectClassInfo, CreateAccountObject},
    {&kRemoteAccountObjectClassInfo, CreateRemoteAccountObject},
    {&kScheduleObjectClassInfo, CreateScheduleObject},
    {&kStatisticsObjectClassInfo, CreateStatisticsObject},
    {&kTokenObjectClassInfo, CreateTokenObject},
};

bool InstallOnce() {
  InstallAutomationFactories();
  return true;
}
// Library load: the factories exist from load to unload.
[[maybe_unused]] const bool g_installed = InstallOnce();

// Runs the standard step and the alias step of every factory; the standard
// step's result, or E_FAIL when only the alias step failed.
platform::HRESULT UpdateRegistration(bool registering) {
  try {
    InstallAutomationFactories();
    const platform::HRESULT standard =
        registering ? platform::RegisterServer(kTypeLibrary) : platform::UnregisterServer(kTypeLibrary);
    bool aliases = true;
    for (const platform::ClassInfo& info : platform::RegisteredClasses())
      if (!UpdateAliasProgId(info, registering)) aliases = false;
    if (platform::FailedResult(standard)) return standard;
    return aliases ? platform::S_OK : platform::SetError(platform::E_FAIL, platform::RegLastError());
  } catch (const std::exception& e) {
    return platform::SetError(platform::E_FAIL, e.what());
  }
}

}  // namespace

std::span<const TCoclassRow> TypeLibraryCoclasses() { return Coclasses(); }

const platform::TypeLibraryInfo& TolvaneServerTypeLibrary() { return kTypeLibrary; }

std::span<const TFactoryRow> AutomationFactories() { return kFactories; }

void InstallAutomationFactories() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const TFactoryRow& row : kFactories)
      platform::RegisterClassFactory(*row.info, row.create);
  });
}

bool UpdateAliasProgId(const platform::ClassInfo& info, bool registering) {
  if (!info.className) return true;
  const std::string key = std::string("HKCR\\") + kAliasProgIdPrefix + info.className;
  const std::string clsidKey = key + "\\Clsid";
  if (registering) {
    return platform::RegSetString(key, "", "") == platform::RegStatus::Ok &&
           platform::RegSetString(clsidKey, "", platform::GuidToString(info.clsid)) == platform::RegStatus::Ok;
  }
  bool ok = true;
  for (const std::string& k : {clsidKey, key}) {
    const platform::RegStatus s = platform::RegDeleteKey(k);
    if (s != platform::RegStatus::Ok && s != platform::RegStatus::NotFound) ok = false;
  }
  return ok;
}

extern "C" platform::HRESULT DllRegisterServer(void) { return UpdateRegistration(true); }

extern "C" platform::HRESULT DllUnregisterServer(void) { return UpdateRegistration(false); }
