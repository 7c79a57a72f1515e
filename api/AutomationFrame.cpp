// The frame of the automation objects: shared helpers, the steps of a
// remote call, the token object and the administration objects' base.
//
// Divided as: shared helpers; setting buffers; folder listing; the remote
// call's steps and reply conversions; the token object; binding and the
// administration base; the settings record taken from a bound server.
#include "api/AutomationFrame.h"

#include <algorithm>
#include <cstring>

#include "api/apishared.h"
#include "core/StructureUnit.h"
#include "foundation/Base64.h"
#include "foundation/DataUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "foundation/SystemUnit.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/Mutex.h"

using platform::Variant;
using platform::VarType;
using platform::WideString;

namespace {

// Short strings of the original interface hold at most 255 bytes.
constexpr size_t kShortStringLength = 255;

// The result is a view into the caller's storage, so it must not outlive that text. A 300-byte
// input yields its first 255 bytes; the cut counts bytes, not characters.
std::string_view CutShort(std::string_view text) { return text.substr(0, std::min(text.size(), kShortStringLength)); }

// The error of a reply that is no number or Boolean: E_UNEXPECTED with a
// short quote of the reply.
[[noreturn]] void ThrowReplyConversion(std::string_view reply, const char* type) {
  // The quote is cut to 40 bytes before conversion, so a long reply, such as a whole error page,
  // cannot swell the error text.
  std::string quoted = platform::AnsiToUtf8(reply.substr(0, std::min<size_t>(reply.size(), 40)));
  throw platform::AutomationError(platform::E_UNEXPECTED,
                                  "Could not convert the remote reply \"" + quoted + "\" into type (" + type + ")");
}

}  // namespace

// ---- Shared helpers ------------------------------------------------------------------

bool IsAPISuccess(int32_t result) { return result >= 0; }

Variant APISuccessVariant(int32_t result) { return Variant::Bool(IsAPISuccess(result)); }

Variant CreateAutomationObject(std::string_view progId) {
  platform::RefPtr<platform::IDispatch> object;
  const platform::HRESULT hr = platform::CreateObject(progId, object);
  // Creation can also report success and still deliver no object. That case is thrown as E_FAIL,
  // because a success code would not read as an error to the caller.
  if (platform::FailedResult(hr) || !object) {
    // The runtime's own error text is preferred; when there is none, the text is derived from the
    // result code so that the error has a description.
    std::string text = platform::ErrorText();
    if (text.empty()) text = platform::HResultText(hr);
    throw platform::AutomationError(platform::FailedResult(hr) ? hr : platform::E_FAIL, text);
  }
  return Variant::Object(object.get());
}

void SplitAccountEmail(std::string_view email, std::string_view defaultDomain, std::string& alias,
                       std::string& domain) {
  // Worked example: " Bob @Example.COM@x" gives alias "Bob" and domain "example.com". Without an
  // "@", find returns npos, substr takes the whole text as the alias, and the default domain is
  // used.
  const std::string_view e = CutShort(email);
  const size_t at = e.find('@');
  alias = Trim(e.substr(0, at));
  domain.clear();
  if (at != std::string_view::npos) {
    const size_t second = e.find('@', at + 1);
    const std::string_view field =
        second == std::string_view::npos ? e.substr(at + 1) : e.substr(at + 1, second - at - 1);
    domain = LowerCase(Trim(field));
  }
  // The default also applies when the address has an "@" with nothing but blanks behind it. It is
  // neither trimmed nor lower-cased here, so callers that compare domains must pass it in its
  // final form.
  if (domain.empty()) domain = std::string(CutShort(defaultDomain));
  if (alias.size() > kShortStringLength) alias.resize(kShortStringLength);
  if (domain.size() > kShortStringLength) domain.resize(kShortStringLength);
}

std::string VariantToAnsi(const Variant& value) {
  WideString wide;
  // A value that does not convert and a value that is an empty string look the same to the caller.
  if (platform::FailedResult(platform::VariantToString(value, wide))) return std::string();
  return platform::WideToAnsi(wide);
}

Variant AnsiToVariant(std::string_view ansi) { return Variant::String(platform::AnsiToWide(ansi)); }

// ---- Setting buffers ---------------------------------------------------------------------

std::string VariantToSettingBuffer(const Variant& value, TAPIVariableKind kind) {
  switch (kind) {
    case TAPIVariableKind::Date: {
      double day = 0;
      if (platform::FailedResult(platform::VariantToDate(value, day))) day = platform::NowLocal();
      std::string bytes(8, '\0');
      uint64_t bits = 0;
      // The double's bits go through an integer and are written lowest byte first, so the buffer
      // has the same layout on any host byte order. Day 1.0 becomes six zero bytes, then F0 and
      // 3F.
      std::memcpy(&bits, &day, 8);
      for (size_t i = 0; i < 8; ++i) bytes[i] = char(uint8_t(bits >> (8 * i)));
      return bytes;
    }
    case TAPIVariableKind::String: {
      WideString wide;
      if (platform::FailedResult(platform::VariantToString(value, wide))) return std::string();
      return platform::Utf8FromWide(wide);
    }
    case TAPIVariableKind::Integer:
    default: {
      int32_t number = 0;
      // A failed conversion counts as 0 whatever it left in number.
      if (platform::FailedResult(platform::VariantToInt32(value, number))) number = 0;
      std::string bytes(4, '\0');
      // The cast to unsigned makes the shifts well defined for negative numbers: 258 becomes 02 01
      // 00 00 and -1 becomes four FF bytes.
      for (size_t i = 0; i < 4; ++i) bytes[i] = char(uint8_t(uint32_t(number) >> (8 * i)));
      return bytes;
    }
  }
}

Variant SettingBufferToVariant(std::string_view bytes, TAPIVariableKind kind) {
  switch (kind) {
    case TAPIVariableKind::Date: {
      uint64_t bits = 0;
      // This is the inverse of the Date branch in VariantToSettingBuffer. Bytes missing from a
      // short buffer stay zero, and bytes past the eighth are ignored.
      for (size_t i = 0; i < 8 && i < bytes.size(); ++i) bits |= uint64_t(uint8_t(bytes[i])) << (8 * i);
      double day = 0;
      std::memcpy(&day, &bits, 8);
      return Variant::Date(day);
    }
    case TAPIVariableKind::String:
      return Variant::String(Utf8ToWideText(bytes));
    case TAPIVariableKind::Integer:
    default: {
      uint32_t number = 0;
      // Assembled unsigned so that the top byte can set the sign bit without signed overflow; the
      // cast below then restores negative values. A two-byte buffer 02 01 reads as 258.
      for (size_t i = 0; i < 4 && i < bytes.size(); ++i) number |= uint32_t(uint8_t(bytes[i])) << (8 * i);
      return Variant::Int(int32_t(number));
    }
  }
}

WideString VariantToPropertyText(const Variant& value) {
  switch (value.type()) {
    case VarType::Date:
      // An automation date counts days, and day 25569 is 1970-01-01, so 25570.5 is written as
      // 129600.
      return platform::AnsiToWide(std::to_string(DateTimeToUnixSeconds(value.doubleValue())));
    case VarType::String:
      // The characters of the value stand for 8-bit bytes, so they are turned back into bytes
      // first and those are then read as UTF-8. Under code page 1252 the two characters with bytes
      // C3 A9 come out as one "é".
      return Utf8ToWideText(platform::WideToAnsi(value.stringValue()));
    default: {
      int32_t number = 0;
      if (platform::FailedResult(platform::VariantToInt32(value, number))) number = 0;
      return platform::AnsiToWide(std::to_string(number));
    }
  }
}

WideString PropertyLines(std::string_view prefix, const std::string& mask,
                         const std::function<Variant(const Variant& name)>& get) {
  // The table is loaded before its count is taken, because the loop bound is read once.
  LoadAPIVariables();
  WideString text;
  TAPIVariable entry;
  const size_t count = APIVariableCount();
  for (size_t i = 0; i < count; ++i) {
    if (!GetAPIVariable(int32_t(i), entry)) break;
    // A name shorter than the prefix compares as different rather than failing, so no length check
    // is needed. Both filters run before get, so values are fetched for the listed names alone; an
    // exception from get abandons the whole text.
    if (entry.name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!WildcardMatch(entry.name, mask)) continue;
    const Variant value = get(Variant::Utf8(entry.name));
    text += platform::AnsiToWide(entry.name);
    text += u": ";
    text += VariantToPropertyText(value);
    text += u"\r\n";
  }
  return text;
}

int32_t GetSettingWithRetry(int32_t id, TSettingTable table, const void* record, int32_t recordLength,
                            const char* extra, std::string& bytes) {
  bytes.clear();
  // A getter whose asked length keeps changing would never end; a few
  // rounds are all an honest one needs.
  constexpr int kMaxRounds = 8;
  // The first round offers 255 bytes. For a value of 1000 bytes, a getter that answers
  // kApiOutOfRange and sets length to 1000 gets a 1000-byte buffer in the second round.
  int32_t size = 255;
  for (int round = 0; round < kMaxRounds; ++round) {
    std::string buffer(size_t(size), '\0');
    // Goes in as the buffer's capacity and, after a kApiOutOfRange answer, is read back as the
    // size the getter wants. It is reset in each round because the getter may change it.
    int32_t length = size;
    int32_t result;
    switch (table) {
      case TSettingTable::Config:
        result = GetConfigSetting(id, buffer.data(), &length);
        break;
      case TSettingTable::Domain:
        result = GetDomainSetting(record, recordLength, id, buffer.data(), &length, extra);
        break;
      case TSettingTable::Account:
        result = GetUserSetting(record, recordLength, id, buffer.data(), &length, extra);
        break;
      case TSettingTable::RemoteAccount:
        result = GetRASetting(record, recordLength, id, buffer.data(), &length);
        break;
      default:
        return kApiFailed;
    }
    if (result >= 0) {
      // A non-negative result is the value's byte count. It is clamped to the buffer, so bytes can
      // be shorter than the returned result if a getter reports more than it was offered; callers
      // should take the length from bytes.
      buffer.resize(std::min(size_t(result), buffer.size()));
      bytes = std::move(buffer);
      return result;
    }
    // Other errors would not be cured by a larger buffer, so they end the loop at once, with bytes
    // still empty.
    if (result != kApiOutOfRange) return result;
    // Asking again with the same size would give the same answer, and a size of zero or less
    // cannot be allocated.
    if (length == size || length <= 0) return kApiOutOfRange;
    size = length;
  }
  return kApiOutOfRange;
}

// ---- Folder listing -------------------------------------------------------------------------

namespace {

// The folder text must already end in a backslash, because the search pattern and the entry names
// are appended to it directly. The recursive call keeps this rule by adding one.
void ListFolderLevel(std::vector<std::string>& list, const std::string& folder, bool recursive,
                     int32_t attributeMask) {
  TSearchRecUTF8 rec;
  // Nothing was opened when the search fails, so this return comes before the closer exists. An
  // unreadable or missing folder simply adds no entries.
  if (FindFirstWide(folder + "*.*", faAnyFile, rec) != 0) return;
  // Closes the search on each way out, including an exception from push_back or from a deeper
  // level. While a subfolder is walked, the searches of its parents stay open.
  struct Closer {
    TSearchRecUTF8& rec;
    ~Closer() { FindCloseWide(rec); }
  } closer{rec};
  do {
    // Following these two entries would walk the same folder, or its parent, again without end.
    if (rec.Name == "." || rec.Name == "..") continue;
    // Listing and descending are decided separately: a folder that does not match the mask is left
    // out of the list, yet its contents are still visited when recursive is set.
    if (rec.Attr & attributeMask) list.push_back(folder + rec.Name + "\\");
    // A symbolic link never carries the folder bit, so it is not walked.
    if ((rec.Attr & faDirectory) && recursive) ListFolderLevel(list, folder + rec.Name + "\\", true, attributeMask);
  } while (FindNextWide(rec) == 0);
}

}  // namespace

bool ListFolderFiles(std::vector<std::string>& list, const std::string& folder, bool recursive,
                     int32_t attributeMask) {
  // Without this check an empty text would not be told apart from a real folder. A folder that
  // does not exist still returns true, with nothing appended.
  if (folder.empty()) return false;
  ListFolderLevel(list, NormalizeDirPath(folder, true, false), recursive, attributeMask);
  return true;
}

// ---- One remote call ---------------------------------------------------------------------------

std::string BuildRemoteURL(std::string_view tokenURL) {
  std::string url(tokenURL);
  if (url.find("://") == std::string::npos) url = "http://" + url;
  const size_t scheme = url.find("://");
  const size_t lastSlash = url.rfind('/');
  // The two slashes of "://" are the last ones: the URL names no path.
  if (lastSlash <= scheme + 2) url += "/rpc/";
  return url;
}

std::string BuildRemoteHeaders(size_t bodyLength) {
  return "Connection: keep-alive\r\nContent-Length: " + std::to_string(bodyLength) +
         "\r\nContent-Type: text/xml\r\n";
}

std::string RemoteArgumentText(const Variant& value) {
  switch (value.type()) {
    case VarType::Empty:
      // The remote object is addressed inside the method name.
      return std::string();
    case VarType::String:
      return platform::WideToAnsi(value.stringValue());
    case VarType::Int32:
      return std::to_string(value.intValue());
    case VarType::Bool:
      return value.boolValue() ? "True" : "False";
    case VarType::Date:
      return platform::FormatAutomationDate(value.doubleValue());
    case VarType::Double:
      return platform::FormatAutomationDouble(value.doubleValue());
    default:
      return VariantToAnsi(value);
  }
}

std::string BuildRemoteRequest(TXMLObject& builder, int32_t remoteHandle, std::string_view methodName,
                               std::span<const Variant> args) {
  // The builder is shared by successive calls and still holds the last parsed reply, which would
  // otherwise end up in this request.
  builder.Clear();
  TXMLObject* call = builder.AddChild("methodCall", "", xtmEscapedAnsi);
  // Handle 12 and method "LastErr" give "12->LastErr"; handle 0 is used for "Create", when no
  // remote object exists yet.
  call->AddChild("methodName", std::to_string(remoteHandle) + "->" + std::string(methodName), xtmEscapedAnsi);
  TXMLObject* params = call->AddChild("params", "", xtmEscapedAnsi);
  // Arguments travel by position as plain text, without names or types, so their order must be the
  // member's parameter order. No arguments leave an empty params element.
  for (const Variant& arg : args)
    params->AddChild("param", "", xtmEscapedAnsi)->AddChild("value", RemoteArgumentText(arg), xtmEscapedAnsi);
  return builder.WriteXML(false, false);
}

std::string ParseRemoteResponse(TXMLObject& builder, std::string_view reply) {
  if (reply.empty()) return std::string();
  // The builder still holds the request that was just sent, so it must be emptied before the reply
  // is parsed into it.
  builder.Clear();
  builder.ParseXML(reply, false);
  const TXMLObject* e = builder.FindChild("methodResponse");
  // Each round checks the element found by the one before; the check after the loop covers the
  // last step, "value".
  for (const char* name : {"params", "param", "value"}) {
    if (!e) return std::string();
    e = e->FindChild(name);
  }
  if (!e) return std::string();
  // Only the plain text of "value" counts: a typed value keeps its text in
  // a child element, and the parser keeps no text beside elements.
  return e->GetText(xtmEscapedAnsi);
}

int32_t RemoteReplyToInt32(std::string_view replyText) {
  int32_t number = 0;
  // Empty text does not convert either. As a failed remote call yields "", it surfaces here as an
  // error instead of passing for a genuine 0.
  if (platform::FailedResult(platform::VariantToInt32(AnsiToVariant(replyText), number)))
    ThrowReplyConversion(replyText, "Integer");
  return number;
}

Variant ConvertRemoteReply(std::string_view replyText, platform::ReplyKind kind) {
  switch (kind) {
    case platform::ReplyKind::Text:
      return AnsiToVariant(replyText);
    case platform::ReplyKind::Integer:
      return Variant::Int(RemoteReplyToInt32(replyText));
    case platform::ReplyKind::BoolInt:
      // Just the low byte decides: -1 has low byte 255 and is true, while 256 has low byte 0 and
      // is false.
      return Variant::Bool((RemoteReplyToInt32(replyText) & 0xFF) != 0);
    case platform::ReplyKind::BoolBool: {
      bool value = false;
      if (platform::FailedResult(platform::VariantToBool(AnsiToVariant(replyText), value)))
        ThrowReplyConversion(replyText, "Boolean");
      return Variant::Bool(value);
    }
    // The reply text is dropped without being looked at, so a failed call to such a member raises
    // no error here.
    case platform::ReplyKind::None:
    case platform::ReplyKind::Local:
    default:
      return Variant();
  }
}

// ---- The token object ------------------------------------------------------------------------

namespace {

using platform::MemberKind;
using platform::ReplyKind;

// The slot numbers are what InvokeMember switches on, so the two must be changed together. Reading
// and writing URL share one dispid and differ by kind and slot.
constexpr platform::MemberInfo kTokenMembers[] = {
    {.slot = 7, .dispid = 201, .kind = MemberKind::Get, .name = "URL", .result = VarType::String},
    {.slot = 8, .dispid = 201, .kind = MemberKind::Put, .name = "URL", .params = {{"Value", VarType::String}}},
    {.slot = 9, .dispid = 202, .kind = MemberKind::Get, .name = "TokenHandle", .result = VarType::Int32},
    {.slot = 10, .dispid = 203, .kind = MemberKind::Get, .name = "Counter", .result = VarType::Int32},
};
static_assert(platform::CheckMembers(kTokenMembers));

}  // namespace

const platform::InterfaceInfo kITokenObjectInfo{
    "ITokenObject", platform::MakeGuid("{4B9BB947-D76B-40BA-99A9-F6B8234CBC51}"), nullptr, kTokenMembers};

const platform::ClassInfo kTokenObjectClassInfo{platform::MakeGuid("{7F01AA28-C5D6-4E10-B61C-DE94F342BC24}"),
                                                "TokenObject",
                                                "Token Object",
                                                "TolvaneServer.TokenObject",
                                                "1.0",
                                                kTolvaneServerLibId,
                                                "Free"};

platform::AutoObject* CreateTokenObject() { return new TTokenObject(); }

TTokenObject::TTokenObject() : platform::AutoObject(kITokenObjectInfo) {
  handle_ = platform::AddObjectHandle(platform::HandleKind::Token, this);
  // The session cookie goes back through the client's own rule: only to the
  // origin that set it, never as a line of ours that a redirect would carry.
  session_.sendCookie = true;
}

TTokenObject::~TTokenObject() {
  // Takes the handle out of the table so that FromHandle no longer finds this object; 0 means that
  // none was registered.
  if (handle_ != 0) platform::RemoveHandle(platform::HandleKind::Token, handle_);
}

platform::RefPtr<TTokenObject> TTokenObject::FromHandle(int32_t handle) {
  if (handle == 0) return {};
  platform::RefPtr<platform::AutoObject> object = platform::FindObjectHandle(platform::HandleKind::Token, handle);
  // A handle that is not found gives a null object, for which the cast also gives null. The local
  // reference keeps the token alive until the returned one has been made.
  auto* token = dynamic_cast<TTokenObject*>(object.get());
  return platform::RefPtr<TTokenObject>(token);
}

std::string TTokenObject::URL() const {
  std::lock_guard<platform::Mutex> g(stateMutex_);
  return url_;
}

void TTokenObject::SetURL(std::string url) {
  // Replaces the address alone; the session and its cookie stay. A call that has already copied
  // the URL finishes with the old one, and the next call uses the new one.
  std::lock_guard<platform::Mutex> g(stateMutex_);
  url_ = std::move(url);
}

int32_t TTokenObject::Counter() const {
  std::lock_guard<platform::Mutex> g(stateMutex_);
  return counter_;
}

void TTokenObject::AddTokenReference() {
  // This counts the objects bound to the token and is what the Counter member reports. It is
  // separate from the reference count that governs the token's lifetime: reaching 0 here destroys
  // nothing.
  std::lock_guard<platform::Mutex> g(stateMutex_);
  ++counter_;
}

void TTokenObject::ReleaseTokenReference() {
  std::lock_guard<platform::Mutex> g(stateMutex_);
  --counter_;
}

std::string TTokenObject::Cookie() const {
  // The session belongs to the call lock, so this waits for a running remote call to finish.
  std::lock_guard<platform::Mutex> g(callMutex_);
  return session_.cookie;
}

std::string TTokenObject::CallRemoteMethod(int32_t remoteHandle, std::string_view methodName,
                                           std::span<const Variant> args) {
  // Held for the whole exchange, because request and reply share builder_ and the connection.
  // URL() takes stateMutex_ inside it, so the order is callMutex_ first; code holding stateMutex_
  // must not start a call or ask for the cookie.
  std::lock_guard<platform::Mutex> g(callMutex_);
  const std::string body = BuildRemoteRequest(builder_, remoteHandle, methodName, args);
  const std::string url = BuildRemoteURL(URL());
  // The length covers the XML body alone; the "POST" line put in front of it below is not counted.
  const std::string headers = BuildRemoteHeaders(body.size());
  // The reply is taken in memory: it is read whole either way, and a
  // temporary file per call would cost more than the call.
  std::string reply;
  // The outcome is not checked here: a failed request leaves no usable reply, and
  // ParseRemoteResponse turns that into "".
  DownloadURL(url, false, "POST\r\n" + body, headers, 0, "", &session_, true, reply);
  return ParseRemoteResponse(builder_, reply);
}

void TTokenObject::InvokeMember(const platform::MemberInfo& member, std::span<Variant> args, Variant& result) {
  switch (member.slot) {
    case 7:
      result = AnsiToVariant(URL());
      break;
    case 8:
      SetURL(platform::WideToAnsi(args[0].stringValue()));
      break;
    // Read without a lock, since the handle is set in the constructor and not changed afterwards.
    case 9:
      result = Variant::Int(handle_);
      break;
    case 10:
      result = Variant::Int(Counter());
      break;
    default:
      throw platform::AutomationError(platform::DISP_E_MEMBERNOTFOUND, "Member not found");
  }
}

std::string CallRemoteMethod(TTokenObject& token, int32_t remoteHandle, std::string_view methodName,
                             std::span<const Variant> args) {
  return token.CallRemoteMethod(remoteHandle, methodName, args);
}

// ---- Binding and the administration base -------------------------------------------------------

void BindTokenObject(platform::RefPtr<TTokenObject>& boundToken, int32_t& remoteHandle, int32_t newHandle,
                     std::string_view progId) {
  // The old binding is undone first, even when newHandle names the same token; the remote object
  // is then freed and a fresh one created. "Free" must go out before remoteHandle is cleared, as
  // the handle tells the server which object to release.
  if (boundToken) {
    boundToken->CallRemoteMethod(remoteHandle, "Free", {});
    remoteHandle = 0;
    boundToken->ReleaseTokenReference();
    boundToken.Reset();
  }
  platform::RefPtr<TTokenObject> token = TTokenObject::FromHandle(newHandle);
  if (!token) return;
  boundToken = token;
  token->AddTokenReference();
  const Variant arg = AnsiToVariant(progId);
  // Sent to handle 0 because the remote object does not exist yet; the reply is the handle that
  // later calls must carry.
  remoteHandle = int32_t(TextToInteger(token->CallRemoteMethod(0, "Create", std::span<const Variant>(&arg, 1))));
  // Without a remote object the binding is useless, so the counter and the reference are both
  // given back and the object works locally again.
  if (remoteHandle == 0) {
    token->ReleaseTokenReference();
    boundToken.Reset();
  }
}

TAdminObject::TAdminObject(const platform::InterfaceInfo& info, const char* progId)
    : platform::AutoObject(info), progId_(progId) {
  // An exception must not leave the constructor, or a machine without a working installation could
  // not create the object even for remote use.
  try {
    EnsureInit();  // not checked: the object may still be used remotely
  } catch (...) {
  }
}

TAdminObject::~TAdminObject() {
  try {
    // Handle 0 names no token, so this only unbinds, sending the remote "Free" if there was a
    // binding. An exception escaping a destructor would end the process, hence the catch.
    BindToken(0);
  } catch (...) {
    // Destruction goes on; the remote twin is left to its server.
  }
}

bool TAdminObject::IsBound() const {
  std::lock_guard<platform::Mutex> g(bindMutex_);
  return static_cast<bool>(boundToken_);
}

int32_t TAdminObject::TokenHandle() const {
  std::lock_guard<platform::Mutex> g(bindMutex_);
  return boundToken_ ? boundToken_->Handle() : 0;
}

int32_t TAdminObject::RemoteHandle() const {
  std::lock_guard<platform::Mutex> g(bindMutex_);
  return remoteHandle_;
}

platform::RefPtr<TTokenObject> TAdminObject::BoundToken() const {
  std::lock_guard<platform::Mutex> g(bindMutex_);
  // The copy holds its own reference, so the token stays alive for the caller even if this object
  // is unbound meanwhile.
  return boundToken_;
}

bool TAdminObject::BindToken(int32_t newHandle) {
  // The lock is held across the remote "Free" and "Create", so other threads asking for the
  // binding wait for the network. The locks are taken in the order bindMutex_, then the token's
  // callMutex_, then its stateMutex_.
  std::lock_guard<platform::Mutex> g(bindMutex_);
  BindTokenObject(boundToken_, remoteHandle_, newHandle, progId_ ? progId_ : "");
  return static_cast<bool>(boundToken_);
}

std::string TAdminObject::CallRemote(std::string_view methodName, std::span<const Variant> args) {
  platform::RefPtr<TTokenObject> token;
  int32_t handle = 0;
  {
    // Token and remote handle are copied under one lock so that they belong together; separate
    // calls to BoundToken and RemoteHandle could straddle a rebind. The lock is released before
    // the network call, so a slow server does not block readers of the binding.
    std::lock_guard<platform::Mutex> g(bindMutex_);
    token = boundToken_;
    handle = remoteHandle_;
  }
  if (!token) return std::string();
  return token->CallRemoteMethod(handle, methodName, args);
}

Variant TAdminObject::CallRemoteMember(const platform::MemberInfo& member, std::span<const Variant> args) {
  // A member without a remote name of its own is called by its local name.
  const std::string reply = CallRemote(member.remoteName ? member.remoteName : member.name, args);
  return ConvertRemoteReply(reply, member.reply);
}

int32_t TAdminObject::LastErr() {
  if (IsBound()) return RemoteReplyToInt32(CallRemote("LastErr", {}));
  const int32_t last = LastResult();
  // Results of 0 and above mean success and may be lengths or counts, so they are reported as 0:
  // -3 stays -3, 40 becomes 0.
  return last < 0 ? last : 0;
}

// ---- The settings record of a bound server object ------------------------------------------

int32_t TakeInRemoteSettingsRecord(std::string_view text) {
  // Checked before anything is decoded, so that a call made too early gets its own code rather
  // than the one for bad text.
  if (!LibraryInitialised()) return kApiNotInitialised;
  // Only a whole record: the text must inflate to exactly the record's size
  // (an empty or error reply, plain Base64 or a short record replace nothing).
  const std::string packed = Base64DecodeText(text);
  std::string record;
  bool limitReached = false;
  if (packed.empty() ||
      !DecompressBuffer(packed.data(), packed.size(), record, kRemoteSettingsRecordSize, kRemoteSettingsRecordSize,
                        &limitReached) ||
      record.size() != kRemoteSettingsRecordSize)
    return kApiFailed;
  int32_t length = 0;
  // The setter takes a 32-bit length, so a text whose size ApiLength does not accept is refused
  // before the settings are marked.
  if (!ApiLength(text.size(), length)) return kApiFailed;
  // Marked before it is stored, so no save between the two writes it.
  MarkServerSettingsForeign();
  // The setter is given the original packed text, not the inflated record; the decompression above
  // serves purely as a check.
  const int32_t result = SetConfigSetting(4097, text.data(), length);
  // The set marked the record changed; the remote record is not a local
  // change, and Done must not write it.
  ClearConfigurationChanged();
  // A positive result from the setter is folded into 0, so callers see either 0 or an error code.
  return result < 0 ? result : 0;
}

int32_t PullRemoteSettingsRecord(TAdminObject& object) {
  // Tested first, so an unbound object gets kApiFailed even before Init. If the object is unbound
  // between this test and the call, CallRemote gives "", which is refused as a record.
  if (!object.IsBound()) return kApiFailed;
  const Variant name = Variant::String(u"C_Backup");
  return TakeInRemoteSettingsRecord(object.CallRemote("GetProperty", std::span<const Variant>(&name, 1)));
}
