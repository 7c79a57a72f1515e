// The frame of the library's automation objects: what the administration
// objects (server, domain, account, remote-account, schedule, statistics)
// share, and the remote mode that lets a script drive another server's
// objects through a token object.
//
// Divided as:
//  - the type library's identity;
//  - shared helpers: result mapping, creation by ProgID, the account
//    address split, the moves between automation values and the setting
//    buffers of the flat exports, the retrying setting read, folder listing;
//  - the steps of one remote call (request, URL, headers, reply) and the
//    conversion of a reply text by the member's reply kind;
//  - the token object TTokenObject (ITokenObject): one HTTP connection,
//    its cookie and its request builder, shared by the objects bound to it;
//  - TAdminObject, the base of the six administration objects: the last
//    result, the bound token and the remote handle, binding and the remote
//    branch of a member.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/apivariables.h"
#include "foundation/HTTPClientUnit.h"
#include "foundation/XMLUnit.h"
#include "platform/Automation.h"
#include "platform/Mutex.h"

// ---- The type library ----------------------------------------------------------

// Type library "TolvaneServer" 1.0: its LIBID, shared by every class of the
// library (ClassInfo::libid, TypeLibraryInfo::libid).
inline constexpr platform::Guid kTolvaneServerLibId = platform::MakeGuid("{59393B99-EF86-4E40-A8A0-1A9F5E59482A}");
inline constexpr const char* kTolvaneServerLibName = "TolvaneServer";

// ---- Shared helpers -------------------------------------------------------------

// A flat result as a Boolean: result >= 0.
bool IsAPISuccess(int32_t result);
// IsAPISuccess as an automation Boolean (-1 / 0).
platform::Variant APISuccessVariant(int32_t result);

// Creates an object of this library by ProgID ("TolvaneServer.DomainObject")
// through the platform's creation (registry store); the result holds the
// object's dispatch interface. Throws AutomationError with the runtime's code
// and text when the class cannot be created (not registered ...).
platform::Variant CreateAutomationObject(std::string_view progId);

// alias := the text before the first "@" (all of it without "@"), trimmed;
// domain := the text between the first and a second "@", trimmed and
// lower-cased (ASCII), or defaultDomain unchanged when that is empty. The
// inputs are read as short strings (cut to 255 bytes), so are the results.
void SplitAccountEmail(std::string_view email, std::string_view defaultDomain, std::string& alias,
                       std::string& domain);

// 8-bit text (system code page) of a value's string conversion; empty when
// it does not convert.
std::string VariantToAnsi(const platform::Variant& value);
// 8-bit text widened with the system code page, as a string value.
platform::Variant AnsiToVariant(std::string_view ansi);

// The bytes a setter gets for a value of a kind: Date an 8-byte day count
// (the current date and time when the value does not convert), String UTF-8
// (empty when it does not convert), Integer 4 bytes little-endian (0 when it
// does not convert).
std::string VariantToSettingBuffer(const platform::Variant& value, TAPIVariableKind kind);
// The value of a getter's bytes: Date the first 8 bytes as a date (a
// shorter buffer zero-extended), String the bytes read as UTF-8, Integer the bytes as a
// little-endian int32 (shorter buffers zero-extended, bytes past 4 ignored).
platform::Variant SettingBufferToVariant(std::string_view bytes, TAPIVariableKind kind);
// The value column of GetProperties: a date as whole seconds since
// 1970-01-01 (no zone conversion), a string read as UTF-8 from its 8-bit
// text, anything else the decimal text of its integer conversion (0 when it
// does not convert).
platform::WideString VariantToPropertyText(const platform::Variant& value);

// The GetProperties text of an object: every entry of the property-name
// table whose name begins with prefix and matches mask (WildcardMatch, case
// counts), as "name: value" lines ending in CR LF, in table order; value is
// get(name) written by VariantToPropertyText.
platform::WideString PropertyLines(std::string_view prefix, const std::string& mask,
                                   const std::function<platform::Variant(const platform::Variant& name)>& get);

// The setting tables of GetSettingWithRetry.
enum class TSettingTable : int32_t { Config = 0, Domain = 1, Account = 2, RemoteAccount = 3 };

// Reads one setting through the table's flat getter (GetConfigSetting,
// GetDomainSetting, GetUserSetting, GetRASetting; record, recordLength and
// extra go to the last three): first with 255 bytes, again with the length
// a -3 answer asks for. Result: the getter's result, bytes the value (cut to
// the result) when it is >= 0; -3 when a -3 answer asks for no other
// (positive) length or the lengths never settle.
int32_t GetSettingWithRetry(int32_t id, TSettingTable table, const void* record, int32_t recordLength,
                            const char* extra, std::string& bytes);

// Appends to list every entry of folder (NormalizeDirPath with trailing
// "\") whose attribute bits share a bit with attributeMask, as folder + name
// + "\" (files too); with recursive it descends into each subfolder right
// after the folder's own entry (symbolic links are never followed). Order:
// the listing order (by name), depth first. False only for an empty folder
// text.
bool ListFolderFiles(std::vector<std::string>& list, const std::string& folder, bool recursive,
                     int32_t attributeMask);

// ---- One remote call, step by step ------------------------------------------------
// The wire form: "POST <path> HTTP/1.1", "Host:", then Connection,
// Content-Length, Content-Type and, with a session cookie set by the same
// origin, Cookie (added by the HTTP client's cookie rule), then the URL's
// credentials (Basic), a blank line and the methodCall document.

// The URL posted to: "http://" put in front when there is no "://"; "/rpc/"
// appended when the last "/" stands no later than two characters after the
// start of "://" (no path).
std::string BuildRemoteURL(std::string_view tokenURL);
// The extra header lines, each ending in CR LF: "Connection: keep-alive",
// "Content-Length: n", "Content-Type: text/xml". The session cookie is not
// among them: the token's session sends it (TDownloadURLInfo::sendCookie).
std::string BuildRemoteHeaders(size_t bodyLength);
// The text an argument travels as (8-bit): a string unchanged (system code
// page), an integer in decimal, a Boolean "True" / "False", a date in the
// automation date form, a double in the automation number form; Empty and
// values without a text give "".
std::string RemoteArgumentText(const platform::Variant& value);
// Empties builder and builds methodCall / methodName (handle "->" method) /
// params / param / value (text mode 0: "&amp;", "&quot;", "&lt;", "&gt;",
// "&apos;", 8-bit text to UTF-8); returns it written without indentation
// and without declaration, empty elements in their empty form.
std::string BuildRemoteRequest(TXMLObject& builder, int32_t remoteHandle, std::string_view methodName,
                               std::span<const platform::Variant> args);
// The text of methodResponse/params/param/value (the first of each, names
// exact), entities decoded and UTF-8 read as 8-bit text; empty for an empty
// reply, a missing element or a value holding an element (a typed value).
// Empties builder and parses into it.
std::string ParseRemoteResponse(TXMLObject& builder, std::string_view reply);

// The conversions of a reply text. Text: widened with the system code page.
// Integer: the automation conversion of text (decimal with sign, or
// true / false in any case); anything else, "" included, throws
// AutomationError (E_UNEXPECTED). BoolInt: that integer, true when its low
// 8 bits are not all zero. BoolBool: the automation conversion of text to a
// Boolean (throws likewise). None and Local: Empty.
platform::Variant ConvertRemoteReply(std::string_view replyText, platform::ReplyKind kind);
// The Integer conversion alone (throws as above).
int32_t RemoteReplyToInt32(std::string_view replyText);

// ---- The token object ------------------------------------------------------------------

// ITokenObject: URL get / put (201), TokenHandle get (202), Counter get (203).
extern const platform::InterfaceInfo kITokenObjectInfo;
// Coclass TokenObject, "Token Object", ProgID TolvaneServer.TokenObject.
extern const platform::ClassInfo kTokenObjectClassInfo;
// The factory's creation function (one reference for the caller).
platform::AutoObject* CreateTokenObject();

// The remote connection. Its handle is a key of the runtime's token table,
// valid while the object lives. Every call through one token is serialised
// by the token's own lock (the connection and the request builder are
// used by one call at a time); the counter and the URL are thread-safe.
class TTokenObject final : public platform::AutoObject {
public:
  TTokenObject();

  // The token with this handle (one reference added); null when the handle
  // names no live token.
  static platform::RefPtr<TTokenObject> FromHandle(int32_t handle);

  int32_t Handle() const { return handle_; }
  std::string URL() const;
  // Stored as given (8-bit); nothing is checked or connected.
  void SetURL(std::string url);
  int32_t Counter() const;
  void AddTokenReference();
  void ReleaseTokenReference();
  // The session cookie as the last reply that had one set it (sent back
  // only to that reply's origin).
  std::string Cookie() const;

  // One remote call: request, post, reply text (8-bit). Never throws for a
  // failed request: an unreachable server, a refused connection, a failed
  // TLS handshake, a status other than 200, a short body or a reply without
  // the methodResponse chain give "".
  std::string CallRemoteMethod(int32_t remoteHandle, std::string_view methodName,
                               std::span<const platform::Variant> args);

protected:
  ~TTokenObject() override;
  void InvokeMember(const platform::MemberInfo& member, std::span<platform::Variant> args,
                    platform::Variant& result) override;

private:
  mutable platform::Mutex stateMutex_;  // url_ and counter_
  std::string url_;
  int32_t counter_ = 0;
  int32_t handle_ = 0;
  mutable platform::Mutex callMutex_;  // one remote call at a time: session_ and builder_
  TDownloadURLInfo session_;
  TXMLObject builder_;
};

// The free form of TTokenObject::CallRemoteMethod.
std::string CallRemoteMethod(TTokenObject& token, int32_t remoteHandle, std::string_view methodName,
                             std::span<const platform::Variant> args);

// The body of every TokenHandle put: when a token is bound, the remote "Free"
// of remoteHandle, then remoteHandle := 0 and the token released (counter
// and reference); then, when newHandle names a live token, it is bound
// (counter and reference) and the remote "Create" (progId) gives
// remoteHandle (TextToInteger of the reply); a 0 releases it again. Any other
// newHandle (0 included) leaves it unbound.
void BindTokenObject(platform::RefPtr<TTokenObject>& boundToken, int32_t& remoteHandle, int32_t newHandle,
                     std::string_view progId);

// ---- The administration objects' base ----------------------------------------------------

// State and remote branch of the six administration objects. Construction
// runs EnsureInit (result not checked: an object without an installation
// can still work remotely) and leaves the object unbound with last result 0;
// destruction unbinds (remote "Free" when bound). Thread-safe: the binding
// is changed under the object's lock and read as a copy.
class TAdminObject : public platform::AutoObject {
public:
  const char* ProgId() const { return progId_; }

  int32_t LastResult() const { return lastResult_.load(); }
  void SetLastResult(int32_t result) { lastResult_.store(result); }

  bool IsBound() const;
  // The bound token's handle; 0 when unbound.
  int32_t TokenHandle() const;
  int32_t RemoteHandle() const;
  platform::RefPtr<TTokenObject> BoundToken() const;

  // BindTokenObject with this object's ProgID (the TokenHandle put); true
  // when bound afterwards.
  bool BindToken(int32_t newHandle);

  // One remote call for this object's twin; "" when unbound.
  std::string CallRemote(std::string_view methodName, std::span<const platform::Variant> args);
  // The remote branch of a member: member.remoteName with args (in member
  // order), the reply converted by member.reply (ConvertRemoteReply; may
  // throw). Call only when bound.
  platform::Variant CallRemoteMember(const platform::MemberInfo& member, std::span<const platform::Variant> args);

  // LastErr: bound, the remote "LastErr" as an integer (throws for a reply
  // that is no number); unbound, the last result when negative, else 0.
  int32_t LastErr();

protected:
  TAdminObject(const platform::InterfaceInfo& info, const char* progId);
  ~TAdminObject() override;

private:
  const char* progId_;
  std::atomic<int32_t> lastResult_{0};
  mutable platform::Mutex bindMutex_;  // boundToken_ and remoteHandle_
  platform::RefPtr<TTokenObject> boundToken_;
  int32_t remoteHandle_ = 0;
};

// ---- The settings record of a bound server object ------------------------------------

// The size of a settings record taken in through "C_Backup" (id 4097).
inline constexpr size_t kRemoteSettingsRecordSize = 31632;

// Takes a remote server's settings record (the reply to "GetProperty"
// ("C_Backup")) into the process: only text that inflates to exactly 31632
// bytes; it is stored through id 4097, the record marked foreign (no local
// save writes it, see ServerSettingsForeign) and the changed flag left
// clear. 0 when taken in; -1 (nothing changed) for other text; -5 before
// Init.
int32_t TakeInRemoteSettingsRecord(std::string_view text);
// The pull after a server object's bind: the remote "GetProperty"
// ("C_Backup") through object, then TakeInRemoteSettingsRecord; -1 when
// unbound.
int32_t PullRemoteSettingsRecord(TAdminObject& object);

// Interface settled.
