// LDAP unit: the LDAP client library bound at run time by file name and
// entry-point name (OpenLDAP's libldap with liblber), the server text
// parser, and sessions: open, simple bind, unbind. Used by the LDAP logon
// check and by directory mirroring.
//
// The library is loaded once per process (under a lock); after
// LoadLDAPLibrary has answered true every routine here may run on any
// thread. A session belongs to one caller at a time.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/AccountRecord.h"
#include "foundation/StringUnit.h"

// An LDAP session of the client library; null when none could be opened.
using LDAPSession = void*;

// Result codes of the client library that this unit also answers itself.
inline constexpr int32_t kLDAPSuccess = 0;
inline constexpr int32_t kLDAPNoSuchObject = 32;
inline constexpr int32_t kLDAPInvalidCredentials = 49;
inline constexpr int32_t kLDAPParamError = -9;    // bad argument, nothing sent
inline constexpr int32_t kLDAPNotSupported = -12;  // entry point missing

// The default ports of plain and SSL sessions.
inline constexpr int32_t kLDAPPort = 389;
inline constexpr int32_t kLDAPSPort = 636;

// The entry points looked up in the library, in lookup order. A later
// caller reaches one through LDAPEntryPoint and casts it to the C API's type.
enum class LDAPEntry : int {
  Open,
  Init,
  SslInit,
  Initialize,
  SetOption,
  GetOption,
  Bind,
  BindS,
  Unbind,
  UnbindS,
  Add,
  AddS,
  Modify,
  ModifyS,
  Delete,
  DeleteS,
  Search,
  SearchS,
  CountEntries,
  CountReferences,
  FirstEntry,
  NextEntry,
  FirstAttribute,
  NextAttribute,
  GetDN,
  GetValues,
  MsgFree,
  MemFree,
  ValueFree,
  BerFree,  // from liblber when the LDAP library lacks it
  Result,
  Result2Error,
  Err2String,
  Count
};

// The C name of an entry point ("ldap_bind_s"); empty for Count.
std::string_view LDAPEntryName(LDAPEntry entry);

// Loads the LDAP library when it is not loaded yet: "libldap.dll" through
// the system search, else "ldap\libldap.dll" in the host program's folder,
// else "wldap32.dll"; then liblber the same way (a missing liblber is no
// failure) and every entry point. True when a library is loaded (at once
// when it already is); a failed load is tried again on the next call.
bool LoadLDAPLibrary();

// The address of an entry point of the loaded library; null when the
// library is not loaded or lacks it.
void* LDAPEntryPoint(LDAPEntry entry);

// Tests: forgets the loaded library so that the next LoadLDAPLibrary loads
// again (and sees the loader's "missing" switches). Entry points handed out
// before stay valid: the library itself is never unloaded.
void ResetLDAPLibraryForTest();

// Splits a server text: host = the whole text, port 389, SSL off; when it
// holds "://", the part up to and including it is dropped, and a text that
// begins with "ldaps://" (ASCII case ignored) gives port 636 and SSL on.
// A port written after the host ("host:1234") stays in the host text.
void ParseLDAPURL(std::string_view server, int32_t& port, bool& ssl, std::string& host);

// Opens a session to host (a name or address, optionally followed by
// ":port", which then wins over port) with protocol version 3. With SSL the
// session is an ldaps:// one. Nothing is sent yet: a server that cannot be
// reached shows in the first request. Null when the library is not loaded,
// the entry point needed is missing, host is empty or holds a NUL, the port
// is outside 0-65535, or the library refuses. Connecting and each request
// wait at most LDAPTimeout(). Free with CloseLDAPConnection.
LDAPSession OpenLDAPConnection(std::string_view host, int32_t port, bool ssl);

// Simple bind (method 128) of dn with password on the session: the
// server's result code, 0 when the password is right. An empty password is
// refused here with kLDAPInvalidCredentials and never sent (a server takes
// it as an anonymous bind, which succeeds). A null session, or a text
// holding a NUL, gives kLDAPParamError.
int32_t LDAPSimpleBind(LDAPSession session, std::string_view dn, std::string_view password);

// Unbinds and frees the session; it must not be used again. Null is ignored.
void CloseLDAPConnection(LDAPSession session);

// Every session gets a network (connect) and an operation time-out of this
// length, so a server that never answers cannot hold a caller (and lock 1)
// for long.
inline constexpr std::chrono::milliseconds kLDAPDefaultTimeout{10000};

// Tests: the time-outs of sessions opened from now on; zero or less puts
// kLDAPDefaultTimeout back.
void SetLDAPTimeoutForTest(std::chrono::milliseconds timeout);
std::chrono::milliseconds LDAPTimeout();

// Deletes the entry dn: the server's result code; kLDAPParamError for a null
// session or a DN holding a NUL, kLDAPNotSupported without ldap_delete_s.
int32_t LDAPDeleteEntry(LDAPSession session, std::string_view dn);

// ---------------------------------------------------------------------------
// Modification lists

// Modification operations of an attribute.
inline constexpr int32_t kLDAPModAdd = 0;
inline constexpr int32_t kLDAPModReplace = 2;

// One attribute being written: its operation, its type and its values in
// input order. Values are byte strings (a decoded "::" value may hold any
// byte, NUL included) and go to the library whole.
struct TLDAPAttrib {
  int32_t operation = kLDAPModAdd;
  std::string name;
  TStringArray values;
};
using TLDAPAttribs = std::vector<TLDAPAttrib>;

// Adds value to the attribute at index, or, when index is -1 (or names no
// attribute), appends a new attribute (operation, name) holding it. Returns
// the index of the attribute that got the value.
int32_t AddLDAPAttribValue(TLDAPAttribs& attribs, int32_t operation, const std::string& name, int32_t index,
                           const std::string& value);
// Empties the array (values are wiped first: an entry text may carry a
// password).
void FreeLDAPAttribs(TLDAPAttribs& attribs);

// The attributes of an LDIF-like entry text, each with operation:
//  - the text is split at LF; lines shorter than 2 bytes or without ":"
//    are skipped;
//  - name = the text before the first ":"; the value starts two bytes after
//    it (the byte after the colon, normally a blank, is skipped) and is
//    trimmed at the right; each following line that begins with a blank or
//    a tab continues it (appended without that first byte, trimmed at the
//    right); with "::" the value is Base64-decoded;
//  - an empty name and "dn" (exact case) are ignored;
//  - a name equal to the previous attribute line's name (exact case) adds a
//    value to that attribute; any other name starts a new attribute, so
//    mail, mail, cn, mail give three attributes.
// Skipped and ignored lines do not count as the previous line.
void ParseLDIFEntry(std::string_view text, int32_t operation, TLDAPAttribs& attribs);

// Adds (add true) or replaces (add false) the attributes of the entry text
// (ParseLDIFEntry) at dn: the library's result code, passed on unchanged
// (0 success, 32 no such object, 68 already exists ...). kLDAPParamError
// for a null session or a DN holding a NUL; kLDAPNotSupported when the
// entry point is missing.
int32_t ApplyLDIFEntry(LDAPSession session, std::string_view dn, std::string_view text, bool add);

// Escapes an attribute value for a distinguished name (RFC 4514): "\",
// ",", "=", "+", ";", "<", ">" and '"' get a backslash; a NUL becomes "\00";
// a leading "#" or blank and a trailing blank get a backslash. Every other
// byte stays as it is.
std::string EscapeDNValue(std::string_view value);

// ---------------------------------------------------------------------------
// Directory mirroring

// Where and how mirrored entries are written.
struct TLDAPInfo {
  std::string base;          // the directory suffix entries are made under
  std::string bindDN;        // name used to bind
  std::string bindPassword;  // password used to bind; never logged
  std::string server;        // "host", "host:port", or an ldap:// or ldaps:// URL
};

// Reads the keys "suffix" (base), "rootdn" (bind DN) and "rootpw" (bind
// password) of a directory service configuration file (file name in the
// system's form): each line trimmed, tabs read as blanks, the first word
// lower-cased is the key, the rest the value (one leading and one trailing
// double quote removed, trimmed). A key given twice: the last one counts.
// Other lines are ignored. info's other fields are left alone. False when
// the file cannot be read (info unchanged).
bool ReadSlapdConf(const std::string& fileName, TLDAPInfo& info);

// The mirror target: from the settings (ids 461-464) when the server text
// (id 461) is not empty; otherwise base, bind DN and password from
// installation folder + "ldap\slapd.conf" and the server from
// GetLocalServerHost. The file's values are kept while its last-write time
// (nanoseconds), size and inode stay the same. A missing file leaves base,
// bind DN and password empty.
void GetLDAPInfo(TLDAPInfo& info);
// Tests: forgets the kept values of slapd.conf (and how often it was read).
void ResetLDAPInfoCacheForTest();
// Tests: how many times slapd.conf was read since the last reset.
int LDAPInfoFileReadsForTest();

// The entry's distinguished name: "cn=" + EscapeDNValue(display name) + "+"
// + "mail=" + EscapeDNValue(first alias + "@" + domain) + "," + base. The
// first alias is trimmed, with CR, LF and NUL made blanks, as in its mail line.
std::string BuildLDAPDN(const std::string& aliases, const std::string& domain, const std::string& displayName,
                        const std::string& base);

// The display name of an account as mirrored: the first ";" item of its
// name field, trimmed, with CR, LF and NUL made blanks. Empty: not mirrored.
std::string LDAPDisplayName(TAccountRecordView account);

// The directory entry text of an account (lines ended by CR LF):
// objectClass inetOrgPerson, cn, sn, givenName (when not empty), then one
// mail line per alias item up to the first empty one. CR, LF and NUL in the
// name and the aliases become blanks, so no value can add a line.
std::string BuildLDAPEntryText(TAccountRecordView account, const std::string& domain);

// Actions of SyncAccountToLDAP.
inline constexpr int32_t kLDAPMirrorAdd = 0;
inline constexpr int32_t kLDAPMirrorModify = 1;
inline constexpr int32_t kLDAPMirrorDelete = 2;

// Writes a user account's entry to the mirror directory: add, modify (an
// entry that is missing is added) or delete. previous is the stored record
// before a modify (or null): when its entry's DN differs from the new one
// (a renamed account), the old entry is deleted once the new one is in.
// Only user accounts with a display name are handled; any other account
// gives false at once and logs nothing. Otherwise takes global lock 1,
// writes one line to the LDAP log ("Synchronization of <alias> suceeded."
// or "... was not performed") and never throws. True when the directory
// accepted the change.
bool SyncAccountToLDAP(TAccountRecordView account, const std::string& domain, int32_t action,
                       const TUserSettings* previous = nullptr);

// Tests: sees every SyncAccountToLDAP call before it runs (null: none).
using TLDAPMirrorRecorder = std::function<void(TAccountRecordView, const std::string&, int32_t)>;
void SetLDAPMirrorRecorderForTest(TLDAPMirrorRecorder recorder);
