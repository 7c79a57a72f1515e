// What makes the library's automation objects creatable: the type library's
// coclasses and interfaces with their fixed GUIDs, the class factories in
// their registration order, the registration entry points (standard keys,
// then the "QuelmCOM." alias keys).
#pragma once
#include <cstdint>
#include <span>

#include "api/AutomationFrame.h"
#include "platform/Automation.h"

// ---- Fixed identifiers (the LIBID is kTolvaneServerLibId) ---------------------

inline constexpr platform::Guid kAPIObjectClsid = platform::MakeGuid("{AD8CD931-25D7-4ACF-A8C6-A0D429EA24AF}");
inline constexpr platform::Guid kDomainObjectClsid = platform::MakeGuid("{A97BB71A-8F13-4D60-A82E-0FA67957B709}");
inline constexpr platform::Guid kAccountObjectClsid = platform::MakeGuid("{CBBF0A7C-C17C-4CBD-9217-2D3C87AC5AF2}");
inline constexpr platform::Guid kRemoteAccountObjectClsid =
    platform::MakeGuid("{1EA397D3-4172-42A3-B997-C03222CEC040}");
inline constexpr platform::Guid kScheduleObjectClsid = platform::MakeGuid("{7AE1281A-E0F0-4220-BE5E-48CD77B9BD9A}");
inline constexpr platform::Guid kStatisticsObjectClsid =
    platform::MakeGuid("{2A70188B-FDB6-4339-A3B7-04DB8BE09A8A}");
// Described in the type library only: no factory, never registered.
inline constexpr platform::Guid kServiceObjectClsid = platform::MakeGuid("{4E43DC00-C69F-452F-9FCA-032D4B83584C}");

inline constexpr platform::Guid kIAPIObjectIid = platform::MakeGuid("{A0B0D1DB-0767-4353-ABD7-E88210021B44}");
inline constexpr platform::Guid kIDomainObjectIid = platform::MakeGuid("{35AF6EAF-690C-4E75-B465-A71022739879}");
inline constexpr platform::Guid kIAccountObjectIid = platform::MakeGuid("{A5807BE9-4BD0-4EEB-90C5-1C7116DFFE1E}");
inline constexpr platform::Guid kIRemoteAccountObjectIid =
    platform::MakeGuid("{47757165-090E-4C0B-AC4C-333F83790438}");
inline constexpr platform::Guid kIScheduleObjectIid = platform::MakeGuid("{19DBE904-D081-4AFF-BC59-D55B6F6D6EA1}");
inline constexpr platform::Guid kIStatisticsObjectIid =
    platform::MakeGuid("{3A28D205-0107-49A1-A8F9-35740B0984B7}");

// The ProgID prefix of the older product name, written beside the standard
// ProgIDs.
inline constexpr const char* kAliasProgIdPrefix = "QuelmCOM.";
inline constexpr const char* kTypeLibraryHelpText = "Tolvane Server COM";

// ---- The type library ------------------------------------------------------------

// One coclass of the type library, in its order.
struct TCoclassRow {
  const char* name;         // "APIObject"
  platform::Guid clsid;
  const char* helpText;     // the class's description
  const char* interfaceName;  // its default (only) interface
  platform::Guid iid;
  const char* interfaceHelpText;  // nullptr: none
};
// The eight coclasses (ServiceObject included).
std::span<const TCoclassRow> TypeLibraryCoclasses();

// "TolvaneServer" 1.0 with the interfaces whose classes this build carries.
const platform::TypeLibraryInfo& TolvaneServerTypeLibrary();

// ---- Factories ----------------------------------------------------------------------

// One factory: its class and the function making an object of it.
struct TFactoryRow {
  const platform::ClassInfo* info;
  platform::CreateObjectFunction create;
};
// The seven factories in registration order: APIObject, DomainObject,
// AccountObject, RemoteAccountObject, ScheduleObject, StatisticsObject,
// TokenObject.
std::span<const TFactoryRow> AutomationFactories();

// Registers every built-in factory with the runtime, in table order (done
// once at library load; calling it again changes nothing).
void InstallAutomationFactories();

// ---- Registration entry points ------------------------------------------------------
// Both run before or without Init. The result is the standard step's: S_OK, or
// E_FAIL when a key could not be written (or deleted); a failure of the alias
// step after a successful standard step also answers E_FAIL.
extern "C" {
platform::HRESULT DllRegisterServer(void);
platform::HRESULT DllUnregisterServer(void);
}

// The alias step alone for one class: HKCR\QuelmCOM.<className> (empty
// default value) with "Clsid" (the CLSID text), or their removal. True when
// every key was written or deleted (a missing key counts as deleted).
bool UpdateAliasProgId(const platform::ClassInfo& info, bool registering);
