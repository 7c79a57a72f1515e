// The type library "TolvaneCOM" as data: the member tables of the five
// interfaces whose objects live in their own files (IMailer's table lives
// with its object), the coclass table in registration order, the factories installed
// at library load, and DllRegisterServer / DllUnregisterServer.
#include "mailer/TolvaneCOM.h"

#include <iterator>
#include <mutex>

#include "mailer/GroupWareObject.h"
#include "mailer/IMMessageObject.h"
#include "mailer/MailerAutomation.h"
#include "mailer/ToolsObjects.h"
#include "mailer/ZEKObject.h"

namespace {

using platform::MemberInfo;
using platform::MemberKind;

// At library load the initializer of gComInstalled walks kComClasses and hands each class
// description with its creation function to the platform runtime, once. DllRegisterServer and
// DllUnregisterServer later pass kComTypeLibrary, which lists the interface descriptions, to the
// platform's register or unregister routine. Those descriptions carry the member tables, and the
// ZEK, ChallengeResponse and Tools objects pick their action by slot number and read arguments by
// position, so a table and its object must change together. The one piece of changing state here
// is the once flag of the installation.
constexpr platform::VarType kComStr = platform::VarType::String;
constexpr platform::VarType kComBool = platform::VarType::Bool;
constexpr platform::VarType kComInt = platform::VarType::Int32;
// Result type of the property puts and of methods that return nothing, such as Reset.
constexpr platform::VarType kComNone = platform::VarType::Empty;
constexpr MemberKind kComMethod = MemberKind::Method;
constexpr MemberKind kComGet = MemberKind::Get;
constexpr MemberKind kComPut = MemberKind::Put;

// IIMMessage in slot order.
constexpr MemberInfo kIMMessageMembers[] = {
    {7, 201, kComGet, "MessageBody", {}, kComStr},
    {8, 201, kComPut, "MessageBody", {{"Value", kComStr}}, kComNone},
    {9, 202, kComGet, "MessageFrom", {}, kComStr},
    {10, 202, kComPut, "MessageFrom", {{"Value", kComStr}}, kComNone},
    {11, 203, kComGet, "MessageSubject", {}, kComStr},
    {12, 203, kComPut, "MessageSubject", {{"Value", kComStr}}, kComNone},
    {13, 204, kComGet, "MessageTo", {}, kComStr},
    {14, 204, kComPut, "MessageTo", {{"Value", kComStr}}, kComNone},
    {15, 205, kComGet, "MessageType", {}, kComStr},
    {16, 205, kComPut, "MessageType", {{"Value", kComStr}}, kComNone},
    {17, 206, kComGet, "MessageTag", {}, kComStr},
    {18, 206, kComPut, "MessageTag", {{"Value", kComStr}}, kComNone},
    {19, 207, kComMethod, "Reset", {}, kComNone},
    {20, 208, kComMethod, "SendMessage", {}, kComBool},
    {21, 209, kComMethod, "AddAttribute", {{"Attribute", kComStr}, {"Value", kComStr}}, kComNone},
    {22, 210, kComMethod, "AddTag", {{"Tag", kComStr}}, kComNone},
    {23, 211, kComMethod, "IsOnline", {{"Email", kComStr}}, kComBool},
};
// Six properties take two rows each and five methods one, 6 * 2 + 5 = 17, filling slots 7 to 23.
// The get and put of a property share a DISPID and differ in slot and kind: MessageBody is 201 in
// both slot 7 and slot 8. A row added or lost stops the build here until the count is changed too.
static_assert(platform::CheckMembers(kIMMessageMembers) && std::size(kIMMessageMembers) == 17);

// IZEK in slot order: the last two DISPIDs are 205 before 204. RestoreFiles'
// Result is an in-out argument: it may be left out, its value coming in is
// not used, and its final value is the call's result.
constexpr MemberInfo kZEKMembers[] = {
    {7, 201, kComMethod, "AddFiles", {{"PackageFile", kComStr}, {"Directory", kComStr}}, kComBool},
    {8,
     202,
     kComMethod,
     "RestoreFiles",
     {{"PackageFile", kComStr}, {"Directory", kComStr}, {"Result", kComBool, true}},
     kComBool},
    {9, 203, kComMethod, "ListFiles", {{"PackageFile", kComStr}}, kComStr},
    {10,
     205,
     kComMethod,
     "RestoreFilesEx",
     {{"PackageFile", kComStr}, {"Directory", kComStr}, {"FilesList", kComStr}, {"Password", kComStr}},
     kComBool},
    {11,
     204,
     kComMethod,
     "AddFilesEx",
     {{"PackageFile", kComStr}, {"Directory", kComStr}, {"Password", kComStr}},
     kComBool},
};
// TZEKObject switches on the slot, not on the DISPID: slot 10 runs RestoreFilesEx and slot 11
// AddFilesEx. Renumbering the slots to follow the DISPIDs would make a call to one run the other.
static_assert(platform::CheckMembers(kZEKMembers) && std::size(kZEKMembers) == 5);

// FunctionCall takes a name and four string parameters here, one more than the member of the same
// name in IChallengeResponse.
constexpr MemberInfo kGroupWareMembers[] = {
    {7,
     201,
     kComMethod,
     "FunctionCall",
     {{"FuncName", kComStr}, {"Param1", kComStr}, {"Param2", kComStr}, {"Param3", kComStr}, {"Param4", kComStr}},
     kComStr},
    {8, 202, kComMethod, "Connect", {{"Server", kComStr}, {"SSL", kComBool}}, kComBool},
    {9, 203, kComMethod, "Disconnect", {}, kComBool},
};
static_assert(platform::CheckMembers(kGroupWareMembers) && std::size(kGroupWareMembers) == 3);

// The four strings arrive as a[0] to a[3] in TChallengeResponseObject, which adds the empty fourth
// parameter itself, so it does not appear in this table.
constexpr MemberInfo kChallengeResponseMembers[] = {
    {7,
     201,
     kComMethod,
     "FunctionCall",
     {{"FuncName", kComStr}, {"Param1", kComStr}, {"Param2", kComStr}, {"Param3", kComStr}},
     kComStr},
};
static_assert(platform::CheckMembers(kChallengeResponseMembers) && std::size(kChallengeResponseMembers) == 1);

// TToolsObject reads these by position: a[0] and a[5] as integers, a[1] to a[4] as strings.
// Reordering the parameters here without changing that call would pass, for instance, the folder
// as the file name.
constexpr MemberInfo kToolsMembers[] = {
    {7,
     201,
     kComMethod,
     "ExecuteFile",
     {{"FHandle", kComInt},
      {"Operation", kComStr},
      {"FileName", kComStr},
      {"Params", kComStr},
      {"DefaultDir", kComStr},
      {"ShowCmd", kComInt}},
     kComInt},
};
static_assert(platform::CheckMembers(kToolsMembers) && std::size(kToolsMembers) == 1);

// The ProgID is the library name, a dot and the class name given in the second field; the same
// pattern holds for the four descriptions below.
const platform::ClassInfo kIMMessageClassInfo{kIMMessageClsid,  "IMMessage",       "IM Jabber Object",
                                              "TolvaneCOM.IMMessage", "1.0", kTolvaneCOMLibId, "Free"};
const platform::ClassInfo kZEKClassInfo{kZEKClsid, "ZEK", "Tolvane Data Packager", "TolvaneCOM.ZEK", "1.0",
                                        kTolvaneCOMLibId, "Free"};
const platform::ClassInfo kGroupWareClassInfo{kGroupWareClsid,       "GroupWare", "Tolvane GroupWare",
                                              "TolvaneCOM.GroupWare", "1.0",      kTolvaneCOMLibId,
                                              "Free"};
const platform::ClassInfo kChallengeResponseClassInfo{kChallengeResponseClsid,
                                                      "ChallengeResponse",
                                                      "Tolvane ChallengeResponse",
                                                      "TolvaneCOM.ChallengeResponse",
                                                      "1.0",
                                                      kTolvaneCOMLibId,
                                                      "Free"};
const platform::ClassInfo kToolsClassInfo{kToolsClsid, "Tools", "Tools", "TolvaneCOM.Tools", "1.0", kTolvaneCOMLibId,
                                          "Free"};

// A new coclass needs a row here and its interface in kComInterfaces, which keeps the same order.
// The rows hold addresses only, so they may point at interface descriptions that are defined
// further down.
const TComClassRow kComClasses[] = {
    {&kMailerClassInfo, &kIMailerInfo, CreateMailerObject},
    {&kIMMessageClassInfo, &kIIMMessageInfo, CreateIMMessageObject},
    {&kZEKClassInfo, &kIZEKInfo, CreateZEKObject},
    {&kGroupWareClassInfo, &kIGroupWareInfo, CreateGroupWareObject},
    {&kChallengeResponseClassInfo, &kIChallengeResponseInfo, CreateChallengeResponseObject},
    {&kToolsClassInfo, &kIToolsInfo, CreateToolsObject},
};

const platform::InterfaceInfo* const kComInterfaces[] = {&kIMailerInfo,    &kIIMMessageInfo,
                                                         &kIZEKInfo,       &kIGroupWareInfo,
                                                         &kIChallengeResponseInfo, &kIToolsInfo};

// The 1 and 0 are the library version as numbers; the class descriptions repeat it as the text
// "1.0", so a version change has to touch both.
const platform::TypeLibraryInfo kComTypeLibrary{kTolvaneCOMLibName, kTolvaneCOMLibId, 1, 0, kTolvaneCOMHelpText,
                                                kComInterfaces};

// Returns a value only so that the call can serve as the initializer of a namespace-scope
// constant, which is what makes it run at load.
bool InstallComAtLoad() {
  InstallTolvaneCOMFactories();
  return true;
}
// Library load: the factories exist from load to unload. Nothing else is
// read or made here.
[[maybe_unused]] const bool gComInstalled = InstallComAtLoad();

// Shared body of the two entry points. They are C functions called from outside, so no exception
// may leave them: each one becomes a failure result instead.
platform::HRESULT UpdateComRegistration(bool registering) {
  try {
    // Changes nothing when the load step has already installed the factories. It stays inside the
    // try so that a failure in it is reported like one of the registration.
    InstallTolvaneCOMFactories();
    return registering ? platform::RegisterServer(kComTypeLibrary) : platform::UnregisterServer(kComTypeLibrary);
  } catch (const std::exception& e) {
    // The exception's text goes along with the code; the handler below has no text to give.
    return platform::SetError(platform::E_FAIL, e.what());
  } catch (...) {
    return platform::SetError(platform::E_FAIL);
  }
}

}  // namespace

// The five descriptions stand outside the unnamed namespace because the object files refer to them
// through the header's extern declarations; inside it they would be separate objects and those
// references would not link.
const platform::InterfaceInfo kIIMMessageInfo{"IIMMessage", kIIMMessageIid, "Dispatch interface for IMMessage Object",
                                              kIMMessageMembers};
const platform::InterfaceInfo kIZEKInfo{"IZEK", kIZEKIid, "Dispatch interface for ZEK", kZEKMembers};
const platform::InterfaceInfo kIGroupWareInfo{"IGroupWare", kIGroupWareIid, "Dispatch interface for GroupWare",
                                              kGroupWareMembers};
const platform::InterfaceInfo kIChallengeResponseInfo{"IChallengeResponse", kIChallengeResponseIid,
                                                      "Dispatch interface for ChallengeResponse",
                                                      kChallengeResponseMembers};
const platform::InterfaceInfo kIToolsInfo{"ITools", kIToolsIid, "Tools", kToolsMembers};

// The span views a static array, so it stays valid as long as the library is loaded.
std::span<const TComClassRow> TolvaneCOMClasses() { return kComClasses; }

const platform::TypeLibraryInfo& TolvaneCOMTypeLibrary() { return kComTypeLibrary; }

void InstallTolvaneCOMFactories() {
  static std::once_flag once;
  // Concurrent callers wait until the first one has finished. If the function throws, the flag
  // stays unset and the next call starts again from the first row.
  std::call_once(once, [] {
    // Reads info and create but not iface: this loop runs during load, before the interface
    // descriptions defined later in this file are sure to be constructed.
    for (const TComClassRow& row : kComClasses) platform::RegisterClassFactory(*row.info, row.create);
    // Comes after the loop, so it is reached only when all six registrations returned.
    platform::LimitCreationToThisLibrary();
  });
}

extern "C" platform::HRESULT DllRegisterServer(void) { return UpdateComRegistration(true); }

// Takes the UnregisterServer branch; the factories are installed first in this direction too.
extern "C" platform::HRESULT DllUnregisterServer(void) { return UpdateComRegistration(false); }
