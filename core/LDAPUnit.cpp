// LDAP unit: the entry-point table and the loader, the server text parser,
// sessions (open, bind, unbind, delete), the modification lists built from
// entry texts, then directory mirroring (the target, the entry and its DN,
// SyncAccountToLDAP). The client library's header gives the types and
// constants only (LDAPMod, berval, option numbers); nothing here links it:
// every call goes through the entry points looked up at run time.
#include "core/LDAPUnit.h"

#include <ldap.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "core/AddressUnit.h"
#include "core/CommandUnit.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "foundation/Base64.h"
#include "foundation/FileUnit.h"
#include "foundation/SSLUseUnit.h"
#include "foundation/SocketsUnit.h"
#include "foundation/StringUnit.h"
#include "foundation/SystemUnit.h"
#include "platform/CodePage.h"
#include "platform/FileSystem.h"
#include "platform/Library.h"
#include "platform/Mutex.h"
#include "platform/Thread.h"
#include "platform/Process.h"

namespace {

constexpr int kEntryCount = int(LDAPEntry::Count);

// C names of the entry points, in the order of LDAPEntry.
constexpr std::array<std::string_view, kEntryCount> kEntryNames = {
    "ldap_open",          "ldap_init",         "ldap_sslinit",          "ldap_initialize",
    "ldap_set_option",    "ldap_get_option",   "ldap_bind",             "ldap_bind_s",
    "ldap_unbind",        "ldap_unbind_s",     "ldap_add",              "ldap_add_s",
    "ldap_modify",        "ldap_modify_s",     "ldap_delete",           "ldap_delete_s",
    "ldap_search",        "ldap_search_s",     "ldap_count_entries",    "ldap_count_references",
    "ldap_first_entry",   "ldap_next_entry",   "ldap_first_attribute",  "ldap_next_attribute",
    "ldap_get_dn",        "ldap_get_values",   "ldap_msgfree",          "ldap_memfree",
    "ldap_value_free",    "ber_free",          "ldap_result",           "ldap_result2error",
    "ldap_err2string",
};
static_assert(kEntryNames.size() == size_t(LDAPEntry::Count));
static_assert(kEntryNames[int(LDAPEntry::BerFree)] == "ber_free");
static_assert(kEntryNames[int(LDAPEntry::Err2String)] == "ldap_err2string");

// Constants of the C API.
constexpr int kOptProtocolVersion = LDAP_OPT_PROTOCOL_VERSION;
constexpr int kProtocolVersion3 = LDAP_VERSION3;
constexpr int kAuthSimple = 128;
static_assert(kOptProtocolVersion == 17 && LDAP_AUTH_SIMPLE == kAuthSimple);
static_assert(LDAP_MOD_ADD == kLDAPModAdd && LDAP_MOD_REPLACE == kLDAPModReplace);
static_assert(LDAP_NO_SUCH_OBJECT == kLDAPNoSuchObject && LDAP_SUCCESS == kLDAPSuccess);
static_assert(LDAP_PARAM_ERROR == kLDAPParamError && LDAP_NOT_SUPPORTED == kLDAPNotSupported);

// C signatures of the entry points called here (LDAP* as void*).
using InitFn = void* (*)(const char* host, int port);
using SslInitFn = void* (*)(const char* host, unsigned long port, int secure);
using InitializeFn = int (*)(void** session, const char* url);
using SetOptionFn = int (*)(void* session, int option, const void* value);
using BindSFn = int (*)(void* session, const char* dn, const char* password, int method);
using UnbindSFn = int (*)(void* session);
using ModifySFn = int (*)(void* session, const char* dn, LDAPMod** mods);
using DeleteSFn = int (*)(void* session, const char* dn);

// libldap writes to its sockets with plain write(): every call that may
// write runs under a platform::ScopedSigpipeBlock.
using TSigpipeGuard = platform::ScopedSigpipeBlock;

// Session time-out in milliseconds (tests shorten it).
std::atomic<int64_t> g_timeoutMs{kLDAPDefaultTimeout.count()};

struct LoadedLibrary {
  platform::LibraryHandle ldap = nullptr;
  platform::LibraryHandle lber = nullptr;
  std::array<void*, kEntryCount> entries{};
};

platform::Mutex g_loadMu;
// The table in use; null until loaded. Tables are kept for the life of the
// process (a test reset only stops using one), so a reader never sees one
// freed.
std::atomic<const LoadedLibrary*> g_loaded{nullptr};
std::vector<std::unique_ptr<LoadedLibrary>> g_tables;  // under g_loadMu

const LoadedLibrary* Loaded() { return g_loaded.load(std::memory_order_acquire); }

template <typename Fn>
Fn Entry(LDAPEntry entry) {
  return reinterpret_cast<Fn>(LDAPEntryPoint(entry));
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The authority of an ldaps:// URL for host and port. A host that already
// ends in ":digits" keeps its own port, as with a plain session; a bare IPv6
// address is put in brackets.
std::string SslAuthority(std::string_view host, int32_t port) {
  size_t colon = host.rfind(':');
  bool bracketed = !host.empty() && host.front() == '[';
  bool ipv6 = !bracketed && host.find(':') != colon;  // two or more colons
  if (ipv6) return "[" + std::string(host) + "]:" + std::to_string(port);
  if (colon != std::string_view::npos && AllDigits(host.substr(colon + 1))) return std::string(host);
  if (bracketed && host.back() != ']') return std::string(host);  // malformed: the library refuses it
  return std::string(host) + ":" + std::to_string(port);
}

// The TLS of an ldaps session is libldap's own, so it can't take a context
// of the TLS unit's builder; it takes the same server trust
// (GetServerTrust): the CA file or folder named, else the system's store
// where OpenSSL finds it, and a server whose chain or name does not verify
// ends the connection before the bind is sent (LDAP_OPT_X_TLS_DEMAND: libldap
// checks the name against the host of the URL). Only the trust's off switch
// makes it NEVER, logged as for every client. What ldap.conf, ldaprc or the
// LDAPTLS_ variables say of the CA and the check is replaced. False when
// libldap can't take the trust (a CA file that is not there): the session
// is then not used.
bool ApplyServerTrust(void* session, SetOptionFn setOption, const std::string& host, int32_t port) {
  const TServerTrust trust = GetServerTrust();
  std::string file, folder;
  if (trust.verify) {
    file = trust.caFile.empty() ? "" : platform::ToLinuxPath(trust.caFile);
    folder = trust.caFolder.empty() ? "" : platform::ToLinuxPath(trust.caFolder);
    if (file.empty() && folder.empty()) {
      // The system's store: its file, or its folder when there is no file.
      SystemTrustLocations(file, folder);
      if (!file.empty() && FileExistsByName(file, false)) folder.clear();
      else file.clear();
      if (file.empty() && folder.empty()) return false;
    }
  }
  const int require = trust.verify ? LDAP_OPT_X_TLS_DEMAND : LDAP_OPT_X_TLS_NEVER;
  if (setOption(session, LDAP_OPT_X_TLS_REQUIRE_CERT, &require) != LDAP_OPT_SUCCESS) return false;
  if (setOption(session, LDAP_OPT_X_TLS_CACERTFILE, file.empty() ? nullptr : file.c_str()) != LDAP_OPT_SUCCESS ||
      setOption(session, LDAP_OPT_X_TLS_CACERTDIR, folder.empty() ? nullptr : folder.c_str()) != LDAP_OPT_SUCCESS)
    return false;
  const int client = 0;
  if (setOption(session, LDAP_OPT_X_TLS_NEWCTX, &client) != LDAP_OPT_SUCCESS) return false;
  if (!trust.verify) LogUnverifiedServer(host, port);
  return true;
}

}  // namespace

std::string_view LDAPEntryName(LDAPEntry entry) {
  int i = int(entry);
  return i >= 0 && i < kEntryCount ? kEntryNames[size_t(i)] : std::string_view();
}

bool LoadLDAPLibrary() {
  if (Loaded()) return true;
  std::lock_guard<platform::Mutex> lock(g_loadMu);
  if (Loaded()) return true;

  auto table = std::make_unique<LoadedLibrary>();
  table->ldap = platform::OpenLibrary("libldap.dll");
  if (!table->ldap) table->ldap = LoadLibraryFromModuleDir("ldap\\libldap.dll");
  if (!table->ldap) table->ldap = platform::OpenLibrary("wldap32.dll");
  if (!table->ldap) return false;
  table->lber = platform::OpenLibrary("liblber.dll");
  if (!table->lber) table->lber = LoadLibraryFromModuleDir("ldap\\liblber.dll");

  for (int i = 0; i < kEntryCount; ++i) {
    std::string name(kEntryNames[size_t(i)]);
    void* address = platform::FindLibrarySymbol(table->ldap, name.c_str());
    if (!address && LDAPEntry(i) == LDAPEntry::BerFree) address = platform::FindLibrarySymbol(table->lber, name.c_str());
    table->entries[size_t(i)] = address;
  }
  g_tables.push_back(std::move(table));
  g_loaded.store(g_tables.back().get(), std::memory_order_release);
  return true;
}

void* LDAPEntryPoint(LDAPEntry entry) {
  const LoadedLibrary* table = Loaded();
  int i = int(entry);
  if (!table || i < 0 || i >= kEntryCount) return nullptr;
  return table->entries[size_t(i)];
}

void ResetLDAPLibraryForTest() {
  std::lock_guard<platform::Mutex> lock(g_loadMu);
  g_loaded.store(nullptr, std::memory_order_release);
}

void ParseLDAPURL(std::string_view server, int32_t& port, bool& ssl, std::string& host) {
  constexpr std::string_view kSchemeEnd = "://";
  constexpr std::string_view kSslScheme = "ldaps://";
  host.assign(server);
  port = kLDAPPort;
  ssl = false;
  size_t schemeEnd = server.find(kSchemeEnd);
  if (schemeEnd == std::string_view::npos) return;
  if (server.size() >= kSslScheme.size() && SameText(server.substr(0, kSslScheme.size()), kSslScheme)) {
    ssl = true;
    port = kLDAPSPort;
  }
  host.assign(server.substr(schemeEnd + kSchemeEnd.size()));
}

LDAPSession OpenLDAPConnection(std::string_view host, int32_t port, bool ssl) {
  if (!LoadLDAPLibrary()) return nullptr;
  if (host.empty() || HasNul(host) || port < 0 || port > 65535) return nullptr;
  std::string hostText(host);
  void* session = nullptr;
  if (ssl) {
    if (auto sslInit = Entry<SslInitFn>(LDAPEntry::SslInit)) {
      session = sslInit(hostText.c_str(), static_cast<unsigned long>(port), 1);
    } else if (auto initialize = Entry<InitializeFn>(LDAPEntry::Initialize)) {
      std::string url = "ldaps://" + SslAuthority(host, port);
      if (initialize(&session, url.c_str()) != kLDAPSuccess) session = nullptr;
    }
  } else if (auto init = Entry<InitFn>(LDAPEntry::Init)) {
    session = init(hostText.c_str(), port);
  }
  if (!session) return nullptr;
  if (auto setOption = Entry<SetOptionFn>(LDAPEntry::SetOption)) {
    int version = kProtocolVersion3;
    setOption(session, kOptProtocolVersion, &version);
    // Connect (and TLS handshake) and every synchronous request wait at most
    // this long.
    const int64_t ms = LDAPTimeout().count();
    timeval limit{};
    limit.tv_sec = decltype(limit.tv_sec)(ms / 1000);
    limit.tv_usec = decltype(limit.tv_usec)((ms % 1000) * 1000);
    setOption(session, LDAP_OPT_NETWORK_TIMEOUT, &limit);
    setOption(session, LDAP_OPT_TIMEOUT, &limit);
    // libldap 2.5 does the TLS handshake of an ldaps session on a blocking
    // socket, which the network time-out does not bound: an asynchronous
    // connect makes the handshake part of the request's (timed) wait.
    if (ssl) {
      static const int kOn = 1;
      setOption(session, LDAP_OPT_CONNECT_ASYNC, &kOn);
    }
  }
  if (ssl) {
    auto setOption = Entry<SetOptionFn>(LDAPEntry::SetOption);
    if (!setOption || !ApplyServerTrust(session, setOption, hostText, port)) {
      CloseLDAPConnection(session);
      return nullptr;
    }
  }
  return session;
}

int32_t LDAPSimpleBind(LDAPSession session, std::string_view dn, std::string_view password) {
  if (!session || HasNul(dn) || HasNul(password)) return kLDAPParamError;
  // An empty password makes a simple bind an unauthenticated one (RFC 4513
  // 5.1.2), which servers answer with success: as a logon check it would let
  // anybody in, so it never reaches the server.
  if (password.empty()) return kLDAPInvalidCredentials;
  auto bind = Entry<BindSFn>(LDAPEntry::BindS);
  if (!bind) return kLDAPNotSupported;
  std::string dnText(dn);
  std::string passwordText(password);
  TSigpipeGuard noSigpipe;
  int result = bind(session, dnText.c_str(), passwordText.c_str(), kAuthSimple);
  platform::WipeString(passwordText);
  return result;
}

void CloseLDAPConnection(LDAPSession session) {
  if (!session) return;
  if (auto unbind = Entry<UnbindSFn>(LDAPEntry::UnbindS)) {
    TSigpipeGuard noSigpipe;
    unbind(session);
  }
}

void SetLDAPTimeoutForTest(std::chrono::milliseconds timeout) {
  g_timeoutMs.store(timeout.count() > 0 ? int64_t(timeout.count()) : int64_t(kLDAPDefaultTimeout.count()));
}

std::chrono::milliseconds LDAPTimeout() { return std::chrono::milliseconds(g_timeoutMs.load()); }

int32_t LDAPDeleteEntry(LDAPSession session, std::string_view dn) {
  if (!session || HasNul(dn)) return kLDAPParamError;
  auto remove = Entry<DeleteSFn>(LDAPEntry::DeleteS);
  if (!remove) return kLDAPNotSupported;
  const std::string dnText(dn);
  TSigpipeGuard noSigpipe;
  return remove(session, dnText.c_str());
}

// ---- Modification lists ------------------------------------------------------

int32_t AddLDAPAttribValue(TLDAPAttribs& attribs, int32_t operation, const std::string& name, int32_t index,
                           const std::string& value) {
  if (index < 0 || size_t(index) >= attribs.size()) {
    TLDAPAttrib attrib;
    attrib.operation = operation;
    attrib.name = name;
    attribs.push_back(std::move(attrib));
    index = int32_t(attribs.size() - 1);
  }
  attribs[size_t(index)].values.push_back(value);
  return index;
}

void FreeLDAPAttribs(TLDAPAttribs& attribs) {
  for (TLDAPAttrib& attrib : attribs)
    for (std::string& value : attrib.values) platform::WipeString(value);
  attribs.clear();
}

void ParseLDIFEntry(std::string_view text, int32_t operation, TLDAPAttribs& attribs) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string lastName;
  int32_t last = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.size() < 2) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name(line.substr(0, colon));
    const bool base64 = colon + 1 < line.size() && line[colon + 1] == ':';
    std::string value = colon + 2 < line.size() ? TrimRight(line.substr(colon + 2)) : std::string();
    while (i + 1 < lines.size() && !lines[i + 1].empty() && (lines[i + 1][0] == ' ' || lines[i + 1][0] == '\t')) {
      value += TrimRight(lines[i + 1].substr(1));
      ++i;
    }
    if (base64) value = Base64DecodeText(value);
    if (name.empty() || name == "dn") continue;
    last = AddLDAPAttribValue(attribs, operation, name, last >= 0 && name == lastName ? last : -1, value);
    lastName = name;
  }
}

int32_t ApplyLDIFEntry(LDAPSession session, std::string_view dn, std::string_view text, bool add) {
  if (!session || HasNul(dn)) return kLDAPParamError;
  auto apply = Entry<ModifySFn>(add ? LDAPEntry::AddS : LDAPEntry::ModifyS);
  if (!apply) return kLDAPNotSupported;
  TLDAPAttribs attribs;
  ParseLDIFEntry(text, add ? kLDAPModAdd : kLDAPModReplace, attribs);

  // The C API's list: one LDAPMod per attribute, each with its values as a
  // null-ended list of berval pointers (so a value may hold any byte), then
  // the null end marker. Everything points into attribs, which outlives the
  // call.
  std::vector<std::vector<berval>> values(attribs.size());
  std::vector<std::vector<berval*>> valuePointers(attribs.size());
  std::vector<LDAPMod> mods(attribs.size());
  std::vector<LDAPMod*> list;
  list.reserve(attribs.size() + 1);
  for (size_t i = 0; i < attribs.size(); ++i) {
    TLDAPAttrib& attrib = attribs[i];
    for (std::string& value : attrib.values) values[i].push_back(berval{ber_len_t(value.size()), value.data()});
    for (berval& value : values[i]) valuePointers[i].push_back(&value);
    valuePointers[i].push_back(nullptr);
    mods[i].mod_op = attrib.operation | LDAP_MOD_BVALUES;
    mods[i].mod_type = attrib.name.data();
    mods[i].mod_bvalues = valuePointers[i].data();
    list.push_back(&mods[i]);
  }
  list.push_back(nullptr);
  const std::string dnText(dn);
  int32_t result;
  {
    TSigpipeGuard noSigpipe;
    result = apply(session, dnText.c_str(), list.data());
  }
  FreeLDAPAttribs(attribs);
  return result;
}

std::string EscapeDNValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    switch (c) {
      case '\\': case ',': case '=': case '+': case ';': case '<': case '>': case '"':
        out += '\\';
        out += c;
        break;
      case '\0':
        out += "\\00";
        break;
      case '#':
      case ' ':
        // A leading "#" would read as a hexadecimal value, and blanks at
        // either end would be dropped.
        if (i == 0 || (c == ' ' && i + 1 == value.size())) out += '\\';
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

// ---- Directory mirroring -------------------------------------------------

namespace {

// The settings that name a mirror directory (ids 461-464).
constexpr platform::ShortStringField kMirrorServer{28085, 127};
constexpr platform::ShortStringField kMirrorBase{28213, 255};
constexpr platform::ShortStringField kMirrorBindDN{28469, 255};
constexpr platform::ShortStringField kMirrorBindPassword{28725, 127};

constexpr const char* kSlapdConf = "ldap\\slapd.conf";
constexpr const char* kBypassFile = "ldapbypass.dat";
constexpr const char* kLogSource = "SYSTEM";
constexpr const char* kLogSucceeded = "Synchronization of %s suceeded.";
constexpr const char* kLogNotPerformed = "Synchronization of %s was not performed";
constexpr uint8_t kLogWholeText = 1;

platform::Mutex gMirrorRecorderMu;
TLDAPMirrorRecorder gMirrorRecorder;

// slapd.conf's values as last read, with what identifies that version of
// the file: its name, last-write time to the nanosecond, size and inode.
struct TSlapdConfCache {
  platform::Mutex mu;
  bool valid = false;
  std::string name;
  int64_t mtimeSec = 0;
  int32_t mtimeNsec = 0;
  int64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  TLDAPInfo info;
  int reads = 0;
};
TSlapdConfCache gSlapdConf;

void Forget(TSlapdConfCache& cache) {
  cache.valid = false;
  platform::WipeString(cache.info.bindPassword);
  cache.info = TLDAPInfo();
}

// Windows-1252 text of a record made safe for one entry line: CR, LF and
// NUL become blanks.
std::string LineSafe(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

// The alias items mirrored as mail values: in order, trimmed, up to the
// first empty one.
TStringArray MailAliases(const std::string& aliases) {
  TStringArray items;
  for (size_t start = 0; start <= aliases.size();) {
    size_t end = aliases.find(';', start);
    if (end == std::string::npos) end = aliases.size();
    std::string item = Trim(LineSafe(std::string_view(aliases).substr(start, end - start)));
    if (item.empty()) break;
    items.push_back(std::move(item));
    start = end + 1;
  }
  return items;
}

std::string FormatLogLine(const char* format, const std::string& alias) {
  std::string text = format;
  text.replace(text.find("%s"), 2, alias);
  return text;
}

// Simple bind of the mirror's administrator. Unlike LDAPSimpleBind an empty
// password is passed on: no logon decision rests on this bind, and a
// directory that takes anonymous writes works as configured.
int32_t BindForMirror(LDAPSession session, const TLDAPInfo& info) {
  if (!session || HasNul(info.bindDN) || HasNul(info.bindPassword)) return kLDAPParamError;
  auto bind = Entry<BindSFn>(LDAPEntry::BindS);
  if (!bind) return kLDAPNotSupported;
  TSigpipeGuard noSigpipe;
  return bind(session, info.bindDN.c_str(), info.bindPassword.c_str(), kAuthSimple);
}

// Opens and binds a session to the server text; null when that fails.
LDAPSession OpenMirrorSession(const TLDAPInfo& info) {
  int32_t port = kLDAPPort;
  bool ssl = false;
  std::string hostText;
  ParseLDAPURL(info.server, port, ssl, hostText);
  std::string ipText, hostName;
  int32_t hostPort = port;
  ParseHostPort(hostText, port, ipText, hostName, hostPort);
  LDAPSession session = OpenLDAPConnection(ipText.empty() ? hostName : ipText, hostPort, ssl);
  if (!session) return nullptr;
  if (BindForMirror(session, info) != kLDAPSuccess) {
    CloseLDAPConnection(session);
    return nullptr;
  }
  return session;
}

// The DN of the account's entry, its names converted to UTF-8 for the
// directory; empty when the account has no display name.
std::string MirrorDN(TAccountRecordView account, const std::string& domain, const std::string& base) {
  const std::string name = LDAPDisplayName(account);
  if (name.empty()) return std::string();
  return BuildLDAPDN(platform::AnsiToUtf8(TUserSettings::kAliases.Get(account)), platform::AnsiToUtf8(domain),
                     platform::AnsiToUtf8(name), base);
}

// Step 6 on an open session: the last result code. previousDN, when not
// empty, is deleted once the new entry has been added.
int32_t WriteMirrorEntry(LDAPSession session, TAccountRecordView account, const std::string& domain,
                         int32_t action, const std::string& dn, const std::string& previousDN) {
  if (action == kLDAPMirrorDelete) return LDAPDeleteEntry(session, dn);
  const std::string entry = platform::AnsiToUtf8(BuildLDAPEntryText(account, domain));
  int32_t result = kLDAPNoSuchObject;
  if (action == kLDAPMirrorModify) result = ApplyLDIFEntry(session, dn, entry, false);
  if (result != kLDAPNoSuchObject) return result;
  result = ApplyLDIFEntry(session, dn, entry, true);
  // The old entry of a renamed account goes only when the new one was just
  // added: then the two are surely distinct entries (a DN that the
  // directory holds equal to the old one, say by case, makes the add fail).
  if (result == kLDAPSuccess && !previousDN.empty() && !SameText(previousDN, dn))
    LDAPDeleteEntry(session, previousDN);
  return result;
}

}  // namespace

bool ReadSlapdConf(const std::string& fileName, TLDAPInfo& info) {
  std::string content;
  if (fileName.empty() || !TryLoadFileToString(fileName, content)) return false;
  TLDAPInfo read = info;
  for (size_t start = 0; start < content.size();) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = Trim(std::string_view(content).substr(start, end - start));
    start = end + 1;
    for (char& c : line)
      if (c == '\t') c = ' ';
    const size_t blank = line.find(' ');
    const std::string key = LowerCase(line.substr(0, blank));
    std::string* target = key == "suffix" ? &read.base : key == "rootdn" ? &read.bindDN
                          : key == "rootpw"  ? &read.bindPassword : nullptr;
    if (!target) continue;
    std::string value = blank == std::string::npos ? std::string() : Trim(line.substr(blank + 1));
    if (!value.empty() && value.front() == '"') value.erase(0, 1);
    if (!value.empty() && value.back() == '"') value.pop_back();
    platform::WipeString(*target);
    *target = Trim(value);
    platform::WipeString(value);
    platform::WipeString(line);
  }
  platform::WipeString(content);
  info = std::move(read);
  return true;
}

void GetLDAPInfo(TLDAPInfo& info) {
  const std::string server = ServerSettings().Get(kMirrorServer);
  if (!server.empty()) {
    info.server = server;
    info.base = ServerSettings().Get(kMirrorBase);
    info.bindDN = ServerSettings().Get(kMirrorBindDN);
    info.bindPassword = ServerSettings().Get(kMirrorBindPassword);
    return;
  }
  const std::string name = GetInstallDir() + kSlapdConf;
  TLDAPInfo fromFile;
  {
    std::lock_guard<platform::Mutex> lock(gSlapdConf.mu);
    platform::FileInfo stamp;
    if (platform::GetFileInfo(name, false, stamp) != 0 || stamp.isDir) {
      Forget(gSlapdConf);
    } else if (!gSlapdConf.valid || gSlapdConf.name != name || gSlapdConf.mtimeSec != stamp.mtimeSec ||
               gSlapdConf.mtimeNsec != stamp.mtimeNsec || gSlapdConf.size != stamp.size ||
               gSlapdConf.device != stamp.device || gSlapdConf.inode != stamp.inode) {
      Forget(gSlapdConf);
      ++gSlapdConf.reads;
      if (ReadSlapdConf(name, gSlapdConf.info)) {
        gSlapdConf.valid = true;
        gSlapdConf.name = name;
        gSlapdConf.mtimeSec = stamp.mtimeSec;
        gSlapdConf.mtimeNsec = stamp.mtimeNsec;
        gSlapdConf.size = stamp.size;
        gSlapdConf.device = stamp.device;
        gSlapdConf.inode = stamp.inode;
      }
    }
    if (gSlapdConf.valid) fromFile = gSlapdConf.info;
  }
  info.base = std::move(fromFile.base);
  info.bindDN = std::move(fromFile.bindDN);
  info.bindPassword = std::move(fromFile.bindPassword);
  info.server = GetLocalServerHost();
}

void ResetLDAPInfoCacheForTest() {
  std::lock_guard<platform::Mutex> lock(gSlapdConf.mu);
  Forget(gSlapdConf);
  gSlapdConf.reads = 0;
}

int LDAPInfoFileReadsForTest() {
  std::lock_guard<platform::Mutex> lock(gSlapdConf.mu);
  return gSlapdConf.reads;
}

std::string BuildLDAPDN(const std::string& aliases, const std::string& domain, const std::string& displayName,
                        const std::string& base) {
  // The first alias as its mail line has it.
  const std::string first = Trim(LineSafe(GetFieldByIndex(aliases, 0, ';')));
  return "cn=" + EscapeDNValue(displayName) + "+" + "mail" + "=" + EscapeDNValue(first + "@" + domain) + "," + base;
}

std::string LDAPDisplayName(TAccountRecordView account) {
  return Trim(LineSafe(GetFieldByIndex(TUserSettings::kNameText.Get(account), 0, ';', false, true, true)));
}

std::string BuildLDAPEntryText(TAccountRecordView account, const std::string& domain) {
  const std::string name = LDAPDisplayName(account);
  // Given name: the first word; surname: the rest (a single word is the
  // surname alone).
  std::string givenName, surname;
  const size_t blank = name.find(' ');
  if (blank == std::string::npos) {
    surname = name;
  } else {
    givenName = name.substr(0, blank);
    surname = TrimLeft(std::string_view(name).substr(blank));
  }
  std::string text = "objectClass: inetOrgPerson\r\n";
  text += "cn: " + name + "\r\n";
  text += "sn: " + surname + "\r\n";
  if (!givenName.empty()) text += "givenName: " + givenName + "\r\n";
  const std::string safeDomain = LineSafe(domain);
  for (const std::string& alias : MailAliases(TUserSettings::kAliases.Get(account)))
    text += "mail: " + alias + "@" + safeDomain + "\r\n";
  return text;
}

bool SyncAccountToLDAP(TAccountRecordView account, const std::string& domain, int32_t action,
                       const TUserSettings* previous) {
  TLDAPMirrorRecorder recorder;
  {
    std::lock_guard<platform::Mutex> g(gMirrorRecorderMu);
    recorder = gMirrorRecorder;
  }
  if (recorder) recorder(account, domain, action);
  try {
    if (TUserSettings::kType.Get(account) != kAccountUser || LDAPDisplayName(account).empty()) return false;
  } catch (...) {
    return false;
  }

  const std::string alias = GetFieldByIndex(TUserSettings::kAliases.Get(account), 0, ';');
  bool done = false;
  {
    TGlobalLockGuard lock(1);
    TLDAPInfo info;
    try {
      GetLDAPInfo(info);
      bool goAhead = !info.base.empty();
      const std::string bypass = GetConfigDir() + kBypassFile;
      if (goAhead && FileExistsByName(bypass, false))
        goAhead = NeighbourHooks().IsAddressInListFile(alias + "@" + domain, bypass);
      if (goAhead && LoadLDAPLibrary()) {
        const std::string dn = MirrorDN(account, domain, info.base);
        std::string previousDN;
        if (previous && action == kLDAPMirrorModify && TUserSettings::kType.Get(previous->bytes) == kAccountUser)
          previousDN = MirrorDN(previous->bytes, domain, info.base);
        if (LDAPSession session = OpenMirrorSession(info)) {
          try {
            done = WriteMirrorEntry(session, account, domain, action, dn, previousDN) == kLDAPSuccess;
          } catch (...) {
            done = false;
          }
          CloseLDAPConnection(session);
        }
      }
    } catch (...) {
      done = false;
    }
    platform::WipeString(info.bindPassword);
  }
  try {
    WriteServiceLog(CurrentThreadId(), lkLDAP, kLogSource, FormatLogLine(done ? kLogSucceeded : kLogNotPerformed, alias),
                    1, false, kLogWholeText);
  } catch (...) {
  }
  return done;
}

void SetLDAPMirrorRecorderForTest(TLDAPMirrorRecorder recorder) {
  std::lock_guard<platform::Mutex> g(gMirrorRecorderMu);
  gMirrorRecorder = std::move(recorder);
}
