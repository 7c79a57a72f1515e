// The automation object model: a small stand-in for the system's component
// object model, enough for script clients to create the library's objects by
// name and call their members late-bound.
//
// Divided as:
//  - results: HRESULT codes and the per-thread error text;
//  - Guid (braced upper-case text) and UTF-16 strings (std::u16string, NULs
//    allowed);
//  - Variant, the tagged value, and its conversions in locale 1033;
//  - interface metadata, declared once per interface as constant tables;
//  - objects: IUnknown / IDispatch, AutoObject (reference counting,
//    late binding, argument coercion, exceptions turned into errors);
//  - class factories, the factory registry and creation by ProgID or CLSID
//    through the registry store;
//  - handle tables (tokens, schedule values, C interface objects);
//  - the standard registration keys of a factory and a type library.
//
// An object may come from another shared library that carries its own copy of
// this runtime (creation through that library's DllGetClassObject). Such an
// object is reached only through its virtual members; error texts cross the
// boundary through Invoke's errorText argument, never through the other
// copy's per-thread state. Every object is free-threaded: reference counts are
// atomic and the runtime takes no lock around a member.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Mutex.h"

namespace platform {

// ---- Results ------------------------------------------------------------------

using HRESULT = int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = int32_t(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = int32_t(0x80004002);
inline constexpr HRESULT E_POINTER = int32_t(0x80004003);
inline constexpr HRESULT E_FAIL = int32_t(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = int32_t(0x8000FFFF);
inline constexpr HRESULT E_OUTOFMEMORY = int32_t(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = int32_t(0x80070057);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = int32_t(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = int32_t(0x80040111);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = int32_t(0x80040154);
inline constexpr HRESULT CO_E_CLASSSTRING = int32_t(0x800401F3);
inline constexpr HRESULT CO_E_DLLNOTFOUND = int32_t(0x800401F8);
inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = int32_t(0x80020001);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = int32_t(0x80020003);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = int32_t(0x80020004);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = int32_t(0x80020005);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = int32_t(0x80020006);
inline constexpr HRESULT DISP_E_BADVARTYPE = int32_t(0x80020008);
inline constexpr HRESULT DISP_E_EXCEPTION = int32_t(0x80020009);
inline constexpr HRESULT DISP_E_OVERFLOW = int32_t(0x8002000A);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = int32_t(0x8002000E);
inline constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = int32_t(0x8002000F);

inline constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }
inline constexpr bool FailedResult(HRESULT hr) { return hr < 0; }

// The standard text of a code ("Class not registered" ...); "" when unknown.
const char* HResultText(HRESULT hr);

// The per-thread error text: set by every runtime routine that fails (and by
// the C interface), cleared by none of them on success. UTF-8.
const std::string& ErrorText();
void SetErrorText(std::string_view utf8);
void ClearErrorText();
// Sets the per-thread text (HResultText(hr) when utf8 is empty) and answers hr.
HRESULT SetError(HRESULT hr, std::string_view utf8 = {});

// An exception a member may throw to fail with a code of its own; any other
// exception fails the member with E_UNEXPECTED and its what() as the text.
class AutomationError : public std::exception {
public:
  AutomationError(HRESULT code, std::string text) : code_(code), text_(std::move(text)) {}
  HRESULT code() const noexcept { return code_; }
  const char* what() const noexcept override { return text_.c_str(); }

private:
  HRESULT code_;
  std::string text_;
};

// ---- Guid ---------------------------------------------------------------------

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};

  friend constexpr bool operator==(const Guid&, const Guid&) = default;
};
static_assert(sizeof(Guid) == 16);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in braces, hexadecimal of either
// case; nothing for any other text (no blanks, no missing braces).
constexpr std::optional<Guid> ParseGuid(std::string_view text) {
  if (text.size() != 38 || text[0] != '{' || text[37] != '}') return std::nullopt;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  uint8_t bytes[16] = {};
  size_t n = 0;
  for (size_t i = 1; i < 37;) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = hex(text[i]), lo = hex(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[n++] = uint8_t(hi * 16 + lo);
    i += 2;
  }
  Guid g;
  g.data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  g.data2 = uint16_t(bytes[4] << 8 | bytes[5]);
  g.data3 = uint16_t(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) g.data4[i] = bytes[8 + i];
  return g;
}

// A Guid from a literal, checked at compile time.
consteval Guid MakeGuid(std::string_view text) {
  const std::optional<Guid> g = ParseGuid(text);
  if (!g) throw "bad GUID text";
  return *g;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hexadecimal.
std::string GuidToString(const Guid& g);

inline constexpr Guid IID_IUnknown = MakeGuid("{00000000-0000-0000-C000-000000000046}");
inline constexpr Guid IID_IClassFactory = MakeGuid("{00000001-0000-0000-C000-000000000046}");
inline constexpr Guid IID_IDispatch = MakeGuid("{00020400-0000-0000-C000-000000000046}");

// ---- Strings --------------------------------------------------------------------
// Automation strings are UTF-16 (std::u16string), NULs allowed. These convert
// with platform/CodePage.h: UTF-8 lossless for valid input, 8-bit through the
// system code page.
using WideString = std::u16string;
WideString WideFromUtf8(std::string_view utf8);
std::string Utf8FromWide(std::u16string_view wide);

// ---- Variant ----------------------------------------------------------------------

// Type numbers as the C interface gives them. Variant (12) is only a
// declared parameter or result type: "any value, not converted".
enum class VarType : int32_t {
  Empty = 0,
  Null = 1,
  Int32 = 3,
  Double = 5,
  Date = 7,
  String = 8,
  Object = 9,
  Error = 10,
  Bool = 11,
  Variant = 12,
};

class IDispatch;

// A tagged value. An Object holds one reference on its object. Copies are
// deep for strings and share the object (one more reference).
class Variant {
public:
  Variant() = default;
  Variant(const Variant& other);
  Variant(Variant&& other) noexcept;
  Variant& operator=(const Variant& other);
  Variant& operator=(Variant&& other) noexcept;
  ~Variant();

  static Variant Null();
  static Variant Int(int32_t value);
  static Variant Double(double value);
  static Variant Date(double dayCount);
  static Variant Bool(bool value);  // stored as -1 / 0
  static Variant String(WideString value);
  static Variant Utf8(std::string_view value);
  // Adds a reference; a null object gives an Object variant holding null.
  static Variant Object(IDispatch* object);
  static Variant Error(HRESULT code);
  // The marker of an omitted optional argument (Error DISP_E_PARAMNOTFOUND).
  static Variant Missing() { return Error(DISP_E_PARAMNOTFOUND); }

  VarType type() const { return type_; }
  bool IsEmpty() const { return type_ == VarType::Empty; }
  bool IsMissing() const { return type_ == VarType::Error && int_ == DISP_E_PARAMNOTFOUND; }

  // Raw access for the matching type (no conversion): Int32, Bool (-1/0)
  // and Error (the code) share intValue; Double and Date share doubleValue.
  int32_t intValue() const { return int_; }
  double doubleValue() const { return double_; }
  bool boolValue() const { return int_ != 0; }
  const WideString& stringValue() const { return string_; }
  IDispatch* objectValue() const { return object_; }

  void Clear();

private:
  VarType type_ = VarType::Empty;
  int32_t int_ = 0;
  double double_ = 0;
  WideString string_;
  IDispatch* object_ = nullptr;
};

// ---- Conversions (locale 1033) -------------------------------------------------
// Each answers S_OK, or DISP_E_TYPEMISMATCH / DISP_E_OVERFLOW (out untouched).
//  - text to integer: optional blanks, optional sign, decimal digits,
//    optional blanks; or "true" / "false" in any case (1 / 0). Anything else,
//    the empty text included, fails.
//  - text to double: the same with a decimal fraction and exponent allowed
//    ("." is the separator); text to Boolean: a number (true when not 0) or
//    "true" / "false" in any case; text to date: ParseAutomationDate.
//  - Boolean: true is -1 as a number, "True" / "False" as text.
//  - double (and date) to integer: rounded half to even; out of range fails
//    with DISP_E_OVERFLOW.
//  - Empty converts to 0, 0.0, false, "" and date 0; Null, Error and Object
//    convert to nothing (DISP_E_TYPEMISMATCH) except Object to Object.
HRESULT VariantToInt32(const Variant& v, int32_t& out);
HRESULT VariantToDouble(const Variant& v, double& out);
HRESULT VariantToDate(const Variant& v, double& out);
HRESULT VariantToBool(const Variant& v, bool& out);
HRESULT VariantToString(const Variant& v, WideString& out);
// The value converted to a type (VarType::Variant: a copy as it is).
HRESULT ChangeType(const Variant& v, VarType type, Variant& out);

// Text of integers and doubles ("%.15G" without padding: "0.5", "1E+20").
std::string FormatAutomationDouble(double value);
// "M/D/YYYY h:mm:ss AM|PM"; only the date when the time is midnight; only
// the time when the day is 12/30/1899 (day count in [0, 1)). Rounded to the
// second.
std::string FormatAutomationDate(double dayCount);
// "M/D/YYYY", "M/D/YYYY h:mm[:ss] [AM|PM]" or "h:mm[:ss] [AM|PM]" (24-hour
// without AM/PM), blanks around allowed; false for any other text or an
// invalid date or time.
bool ParseAutomationDate(std::string_view text, double& dayCount);

// ---- Interface metadata ---------------------------------------------------------

// How a member is called; the values are the invoke flags (1 | 2 is
// "method or property get").
enum class MemberKind : int32_t { Method = 1, Get = 2, Put = 4 };
inline constexpr int32_t kInvokeMethod = 1;
inline constexpr int32_t kInvokeGet = 2;
inline constexpr int32_t kInvokeMethodOrGet = 3;
inline constexpr int32_t kInvokePut = 4;

// How the remote branch reads a reply (the remote mode of the frame):
// Text (the reply text), Integer (a number), BoolInt (a number, true when its
// low 8 bits are not all zero), BoolBool (a number or true/false), None
// (reply ignored), Local (no remote branch).
enum class ReplyKind : int32_t { Local = 0, None = 1, Text = 2, Integer = 3, BoolInt = 4, BoolBool = 5 };

inline constexpr size_t kMaxMemberParams = 8;

struct ParamInfo {
  const char* name = nullptr;  // nullptr ends the list
  VarType type = VarType::Variant;
  bool optional = false;
  // An omitted optional argument: this text converted to the declared
  // type; nullptr passes Variant::Missing().
  const char* defaultValue = nullptr;
};

struct MemberInfo {
  int32_t slot = 0;  // position in the interface, 7 onward
  int32_t dispid = 0;
  MemberKind kind = MemberKind::Method;
  const char* name = nullptr;
  // The parameters in order; a property put's value is its last one.
  ParamInfo params[kMaxMemberParams] = {};
  VarType result = VarType::Empty;  // Empty: no result
  const char* remoteName = nullptr;  // nullptr: local only
  ReplyKind reply = ReplyKind::Local;

  constexpr size_t ParamCount() const {
    size_t n = 0;
    while (n < kMaxMemberParams && params[n].name) ++n;
    return n;
  }
};

struct InterfaceInfo {
  const char* name = nullptr;  // "IAPIObject"
  Guid iid;
  const char* helpText = nullptr;  // nullptr or "" when none
  std::span<const MemberInfo> members;  // in slot order
};

// Compile-time check for a table: slots rise by one from 7, names set, every
// put has at least one parameter. Use as static_assert(CheckMembers(kTable)).
constexpr bool CheckMembers(std::span<const MemberInfo> members) {
  int32_t slot = 7;
  for (const MemberInfo& m : members) {
    if (m.slot != slot++ || !m.name) return false;
    if (m.kind == MemberKind::Put && m.ParamCount() == 0) return false;
  }
  return true;
}

// "method", "get", "put".
const char* MemberKindName(MemberKind kind);

// The member of an interface by name (ASCII case ignored) among the kinds in
// flags; with Get and Method both allowed a property get is preferred; null
// when none.
const MemberInfo* FindMember(const InterfaceInfo& info, std::string_view name, int32_t flags);
const MemberInfo* FindMemberById(const InterfaceInfo& info, int32_t dispid, int32_t flags);

// ---- Objects --------------------------------------------------------------------

class IUnknown {
public:
  // *object receives the interface with one reference added, or null and
  // E_NOINTERFACE. A null object pointer gives E_POINTER.
  virtual HRESULT QueryInterface(const Guid& iid, void** object) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

protected:
  ~IUnknown() = default;
};

class IDispatch : public IUnknown {
public:
  // The metadata of the object's interface; it lives as long as the library
  // that made the object stays loaded.
  virtual const InterfaceInfo* TypeInfo() = 0;
  // DISP_E_UNKNOWNNAME when no member has the name (any case).
  virtual HRESULT GetIDOfName(std::string_view name, int32_t& dispid) = 0;
  // Calls a member: args in parameter order (a put's value last), flags the
  // kinds allowed (kInvoke*). result (may be null) receives the member's
  // result, Empty on failure. On failure errorText (may be null) receives the
  // error's text in UTF-8.
  virtual HRESULT Invoke(int32_t dispid, int32_t flags, std::span<const Variant> args, Variant* result,
                         std::string* errorText) = 0;

protected:
  ~IDispatch() = default;
};

// A reference-holding pointer to an object.
template <typename T>
class RefPtr {
public:
  RefPtr() = default;
  RefPtr(std::nullptr_t) {}
  // Adds a reference.
  explicit RefPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  // Takes over a reference the caller holds.
  static RefPtr Adopt(T* p) {
    RefPtr r;
    r.p_ = p;
    return r;
  }
  RefPtr(const RefPtr& o) : RefPtr(o.p_) {}
  RefPtr(RefPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  RefPtr& operator=(RefPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~RefPtr() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives up the reference to the caller.
  T* Detach() { return std::exchange(p_, nullptr); }
  void Reset() { RefPtr().swap(*this); }
  void swap(RefPtr& o) noexcept { std::swap(p_, o.p_); }

private:
  T* p_ = nullptr;
};

// Late binding from the caller's side. Each sets this thread's error text on
// failure (from the object's errorText). flags as IDispatch::Invoke.
HRESULT InvokeByName(IDispatch* object, std::string_view member, int32_t flags, std::span<const Variant> args,
                     Variant* result);
HRESULT InvokeById(IDispatch* object, int32_t dispid, int32_t flags, std::span<const Variant> args,
                   Variant* result);
// Property get and put by name.
HRESULT GetProperty(IDispatch* object, std::string_view name, Variant& result);
HRESULT PutProperty(IDispatch* object, std::string_view name, const Variant& value);

// The base of every class of this library: the reference count (the object
// deletes itself at zero), IUnknown and IDispatch over one InterfaceInfo, and
// Invoke's rules:
//  - the member is found by DISPID and the call's flags (a put by DISPID
//    and Put, a get or method by DISPID and theirs);
//  - more arguments than parameters: DISP_E_BADPARAMCOUNT; an omitted
//    (or Missing) parameter that is not optional: DISP_E_PARAMNOTOPTIONAL;
//  - each argument is converted to its declared type (ChangeType); a failure
//    answers that code with a text naming the parameter;
//  - InvokeMember runs; an AutomationError answers its code and text, any
//    other exception E_UNEXPECTED with what() as the text; on failure the
//    result stays Empty;
//  - a member with a declared result has it converted to that type.
// Objects are counted for CanUnloadNow from construction to destruction.
class AutoObject : public IDispatch {
public:
  explicit AutoObject(const InterfaceInfo& info);
  AutoObject(const AutoObject&) = delete;
  AutoObject& operator=(const AutoObject&) = delete;

  HRESULT QueryInterface(const Guid& iid, void** object) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  const InterfaceInfo* TypeInfo() override { return &info_; }
  HRESULT GetIDOfName(std::string_view name, int32_t& dispid) override;
  HRESULT Invoke(int32_t dispid, int32_t flags, std::span<const Variant> args, Variant* result,
                 std::string* errorText) override;

  // Adds a reference unless the count already reached zero (the object is
  // being destroyed); for weak handle entries.
  bool TryAddRef();
  const InterfaceInfo& Info() const { return info_; }

protected:
  virtual ~AutoObject();
  // Runs one member. args holds exactly member.ParamCount() values, each of
  // its declared type (Variant parameters as given, omitted optional ones
  // their default or Missing). Sets result for a member with a result.
  virtual void InvokeMember(const MemberInfo& member, std::span<Variant> args, Variant& result) = 0;

private:
  const InterfaceInfo& info_;
  std::atomic<uint32_t> refs_{1};
};

// Objects of this runtime's library alive now (AutoObject and ClassFactory).
int32_t LiveObjectCount();

// ---- Class factories and creation ---------------------------------------------

class IClassFactory : public IUnknown {
public:
  // outer must be null (CLASS_E_NOAGGREGATION otherwise).
  virtual HRESULT CreateInstance(IUnknown* outer, const Guid& iid, void** object) = 0;
  virtual HRESULT LockServer(bool lock) = 0;

protected:
  ~IClassFactory() = default;
};

// What a class needs to be creatable and registered.
struct ClassInfo {
  Guid clsid;
  const char* className = nullptr;    // the coclass name, "APIObject"
  const char* description = nullptr;  // the coclass help text
  const char* progId = nullptr;       // "TolvaneServer.APIObject"
  const char* version = "1.0";        // the type library's major.minor
  Guid libid;                         // the type library
  const char* threadingModel = "Free";
};

// Makes a new object of the class holding one reference (the caller's); may
// throw (the factory answers an AutomationError's code, else E_UNEXPECTED or
// E_OUTOFMEMORY, with the text).
using CreateObjectFunction = AutoObject* (*)();

// Adds a factory to this library's registry, after those already there (the
// registration order); a second factory for the same CLSID replaces the
// first in its place. Thread-safe; usually called from static initialisers
// or at library load.
void RegisterClassFactory(const ClassInfo& info, CreateObjectFunction create);
// Removes one (tests).
void UnregisterClassFactory(const Guid& clsid);
// The registered classes in registration order.
std::vector<ClassInfo> RegisteredClasses();

// The body of DllGetClassObject: the class factory of a registered CLSID,
// queried for iid. CLASS_E_CLASSNOTAVAILABLE for any other CLSID.
HRESULT GetClassObject(const Guid& clsid, const Guid& iid, void** object);
// The body of DllCanUnloadNow: S_OK when no object and no server lock of
// this library exists, else S_FALSE.
HRESULT CanUnloadNow();

// The CLSID of a ProgID from HKCR\<progId>\Clsid; a braced CLSID text is
// taken as it is. REGDB_E_CLASSNOTREG when the ProgID has no such key,
// CO_E_CLASSSTRING for a malformed braced text.
HRESULT ClsidFromProgId(std::string_view progIdOrClsid, Guid& clsid);

// Creates an object by ProgID or braced CLSID through the registry store:
// HKCR\CLSID\{clsid}\InprocServer32 names the library. It counts only when
// its path is absolute and the HKCR hive file (and the store's folder) is
// writable by nobody but its owner, who is this user or root; else
// REGDB_E_CLASSNOTREG. When that file is this runtime's own library (same
// device and inode) its own factories serve; any other library is loaded
// through the run-time loader (kept loaded) and its DllGetClassObject asked.
// Sets the error text on failure.
HRESULT CreateObject(std::string_view progIdOrClsid, RefPtr<IDispatch>& object);
// From now on CreateObject (and tv_create) of this runtime's copy serves only
// classes whose library is this runtime's own file; any other answers
// REGDB_E_CLASSNOTREG. For a library that must never load another one.
void LimitCreationToThisLibrary();

// The absolute path of the file (shared library or program) holding this
// runtime; empty when it cannot be found.
const std::string& RuntimeModulePath();

// ---- Handle tables ---------------------------------------------------------------
// Integer handles handed to callers: keys from 1 in one process-wide table
// per library, each entry of one kind; a key presented as another kind, a
// released key or 0 finds nothing. Keys are never raw addresses and are not
// reused until the int32 range wraps.

enum class HandleKind : int32_t { Token = 1, ScheduleValue = 2, CObject = 3 };

// Weak entry for a live object (tokens): the table holds no reference; the
// object adds itself and must remove itself in its destructor. 0 when the
// table is full.
int32_t AddObjectHandle(HandleKind kind, AutoObject* object);
// The object with one reference added, null when the handle is not of the
// kind or its object is being destroyed.
RefPtr<AutoObject> FindObjectHandle(HandleKind kind, int32_t handle);

// Strong entry for a C interface object: the table holds one reference.
int32_t AddStrongHandle(HandleKind kind, IDispatch* object);
RefPtr<IDispatch> FindStrongHandle(HandleKind kind, int32_t handle);

// A 284-byte schedule value, shared between its owner (the schedule object)
// and whoever copies it through a handle. Thread-safe.
inline constexpr size_t kScheduleValueSize = 284;
class ScheduleValue {
public:
  using Bytes = std::array<uint8_t, kScheduleValueSize>;
  Bytes Read() const;
  void Write(const Bytes& bytes);

private:
  mutable platform::Mutex mutex_;
  Bytes bytes_{};
};
// Weak entry: the handle finds the value while its owner keeps it.
int32_t AddScheduleHandle(const std::shared_ptr<ScheduleValue>& value);
std::shared_ptr<ScheduleValue> FindScheduleHandle(int32_t handle);

// Removes an entry of the kind (a strong entry's reference is released);
// false when the handle is not of that kind.
bool RemoveHandle(HandleKind kind, int32_t handle);

// ---- Registration ----------------------------------------------------------------

struct TypeLibraryInfo {
  const char* name = nullptr;  // "TolvaneServer"
  Guid libid;
  uint16_t major = 1;
  uint16_t minor = 0;
  const char* helpText = nullptr;  // "Tolvane Server COM"
  std::span<const InterfaceInfo* const> interfaces;
};

// The standard keys, all under HKCR (libraryPath absolute, Linux form):
// the type library: TypeLib\{LIBID}\<major>.<minor> (default: help text)
// with "0\linux64" (default: libraryPath), "FLAGS" ("0") and "HELPDIR" (the
// library's folder); Interface\{IID} (default: the interface name) with
// "ProxyStubClsid32" (the standard dispatch marshaler's CLSID) and "TypeLib"
// (default: the LIBID, "Version": major.minor) for each interface.
// Unregistration deletes the interface keys and the version key, then the
// LIBID key when nothing else is left in it.
HRESULT RegisterTypeLibrary(const TypeLibraryInfo& library, std::string_view libraryPath);
HRESULT UnregisterTypeLibrary(const TypeLibraryInfo& library);

// One factory's keys: CLSID\{clsid} (default: description) with
// "InprocServer32" (default: libraryPath, "ThreadingModel": the model),
// "ProgID" (default: the ProgID), "Version" (default: version) and "TypeLib"
// (default: the LIBID); <ProgID> (default: description) with "Clsid"
// (default: the CLSID). Writing over existing keys replaces their values.
// Unregistration deletes them; a key that is missing is not an error.
// E_FAIL (error text: the store's) when a key cannot be written or deleted.
HRESULT RegisterClass(const ClassInfo& info, std::string_view libraryPath);
HRESULT UnregisterClass(const ClassInfo& info);

// The standard step of DllRegisterServer / DllUnregisterServer: the type
// library first, then every registered factory in registration order, with
// RuntimeModulePath() as the path. Stops at the first failure (E_FAIL).
HRESULT RegisterServer(const TypeLibraryInfo& library);
HRESULT UnregisterServer(const TypeLibraryInfo& library);

}  // namespace platform

// The standard entry points of a library of automation objects, defined by
// platform's library (exported by libapi.so's version script).
extern "C" {
platform::HRESULT DllGetClassObject(const platform::Guid* clsid, const platform::Guid* iid, void** object);
platform::HRESULT DllCanUnloadNow(void);
}

// Interface settled.
