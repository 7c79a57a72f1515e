// The mailer library's automation server (libtolvanecom.so): the type library
// "TolvaneCOM" 1.0 with its six coclasses and interfaces and their fixed
// GUIDs, the class factories in their registration order (made at library
// load), and the registration entry points.
//
// Every one of the six factories makes objects.
#pragma once
#include <span>

#include "platform/Automation.h"

// ---- Fixed identifiers ------------------------------------------------------------

inline constexpr platform::Guid kTolvaneCOMLibId = platform::MakeGuid("{FD69E48B-9A6B-4080-BE0B-9516A182C79A}");
inline constexpr const char* kTolvaneCOMLibName = "TolvaneCOM";
inline constexpr const char* kTolvaneCOMHelpText = "Tolvane COM Library";

inline constexpr platform::Guid kMailerClsid = platform::MakeGuid("{0A676F17-A6AC-4356-9CFF-3687A18FE2E3}");
inline constexpr platform::Guid kIMMessageClsid = platform::MakeGuid("{8511E238-F35A-41DA-B6D3-37E747A0EE18}");
inline constexpr platform::Guid kZEKClsid = platform::MakeGuid("{14B8D955-6773-47D8-9BE8-71E756439D4B}");
inline constexpr platform::Guid kGroupWareClsid = platform::MakeGuid("{CAF2CB40-9819-4711-B018-B46B3C4B8DA2}");
inline constexpr platform::Guid kChallengeResponseClsid =
    platform::MakeGuid("{DBCD391E-B8AD-4E15-8A0D-BC3C3B67B8B9}");
inline constexpr platform::Guid kToolsClsid = platform::MakeGuid("{88E1C0F6-2744-423E-BB0C-BC9A43678A0B}");

inline constexpr platform::Guid kIMailerIid = platform::MakeGuid("{8F08156B-6579-4407-9075-BE8E92DF6288}");
inline constexpr platform::Guid kIIMMessageIid = platform::MakeGuid("{DFBB36E6-16BD-4094-951C-DE1A99B656F6}");
inline constexpr platform::Guid kIZEKIid = platform::MakeGuid("{5D85D3AA-6BB3-4162-AA75-98D5FC485FEF}");
inline constexpr platform::Guid kIGroupWareIid = platform::MakeGuid("{1220981C-D4DE-4009-8E45-26A740AD40D8}");
inline constexpr platform::Guid kIChallengeResponseIid =
    platform::MakeGuid("{33E045D4-3A41-49C3-BAD7-73FF6B4AB1C5}");
inline constexpr platform::Guid kIToolsIid = platform::MakeGuid("{44EC24E4-0401-45EF-A234-D1FB5285B138}");

// ---- Interfaces and classes -----------------------------------------------------------

// IMailer: 41 members, slots 7 to 47 (mailer/MailerAutomation.cpp).
extern const platform::InterfaceInfo kIMailerInfo;
// IIMMessage (17), IZEK (5), IGroupWare (3), IChallengeResponse (1), ITools (1).
extern const platform::InterfaceInfo kIIMMessageInfo;
extern const platform::InterfaceInfo kIZEKInfo;
extern const platform::InterfaceInfo kIGroupWareInfo;
extern const platform::InterfaceInfo kIChallengeResponseInfo;
extern const platform::InterfaceInfo kIToolsInfo;

// One coclass of the type library: its class (CLSID, name, help text,
// ProgID "TolvaneCOM.<name>", LIBID, "Free"), its default interface, and
// the function its factory makes objects with.
struct TComClassRow {
  const platform::ClassInfo* info;
  const platform::InterfaceInfo* iface;
  platform::CreateObjectFunction create;
};
// The six coclasses in type-library and registration order: Mailer,
// IMMessage, ZEK, GroupWare, ChallengeResponse, Tools.
std::span<const TComClassRow> TolvaneCOMClasses();

// "TolvaneCOM" 1.0 with the six interfaces.
const platform::TypeLibraryInfo& TolvaneCOMTypeLibrary();

// Registers the six factories with this runtime in table order and limits
// creation to this library's own classes (done once at load; calling it
// again changes nothing).
void InstallTolvaneCOMFactories();


// ---- Registration entry points ------------------------------------------------------
// The standard step only (type library, then each factory in order); they run
// without any installation. S_OK, or E_FAIL with the store's text.
extern "C" {
platform::HRESULT DllRegisterServer(void);
platform::HRESULT DllUnregisterServer(void);
}
