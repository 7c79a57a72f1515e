// Web server configuration: the in-memory model of webserver.dat (global
// options and the table of virtual hosts with their nine lists), its XML
// reader and writer, the one-time conversion of the older webserver.cfg
// (parser in WebServiceOld.h), the script-kind and log-format helpers,
// and the two web steps of the upgrade tasks.
//
// The model is one per process behind a recursive lock of its own, so loads,
// saves, conversions and upgrades never interleave. The routines that take
// an explicit TWebSettings work on the caller's model and take no lock (the
// caller owns it or holds WebSettingsMutex()); the routines without one work
// on the process model and take its lock.
//
// webserver.dat holds access passwords: it is written by temporary file and
// rename, mode 0600. Text values are stored with XML text mode 0 (escaped,
// 8-bit text as UTF-8).
#pragma once
#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Mutex.h"

constexpr const char* kWebServerConfigFileName = "webserver.dat";
constexpr const char* kOldWebServerConfigFileName = "webserver.cfg";
constexpr const char* kOldWebServerConfigBackupName = "webserver.cfg.old";

// String fields of the model are short strings: longer texts are cut.
constexpr size_t kWebTextCapacity = 255;
// Text cut to a field's capacity.
inline std::string CutWebText(std::string s, size_t capacity = kWebTextCapacity) {
  if (s.size() > capacity) s.resize(capacity);
  return s;
}

// Script kinds of a script mapping and their handler prefixes.
constexpr uint8_t kWebScriptISAPI = 0;    // "(isapi)"
constexpr uint8_t kWebScriptCGI = 1;      // "(cgi)"
constexpr uint8_t kWebScriptFastCGI = 2;  // "(fastcgi)"
constexpr uint8_t kWebScriptSSI = 3;      // "(ssi)"

// The ISAPI restart count a load starts from and OPTIONS defaults to.
constexpr int32_t kWebDefaultISAPIRestart = 20000;
// The compression threshold of an OPTIONS element without COMPRESSTHRESHOLD.
constexpr int32_t kWebDefaultCompressThreshold = 200;

// The log fields, index 0 to 10, and the format an empty LOGFORMAT becomes.
extern const std::array<std::string_view, 11> kWebLogFields;
constexpr const char* kWebDefaultLogFormat =
    "c-ip cs-username date time cs-method cs-uri-stem cs-version sc-status bytes cs(Referer) "
    "cs(User-Agent)";

// ---- The model ----------------------------------------------------------------

struct TWebScriptMap {
  std::string Extension;  // lower case
  std::string Handler;    // lower case, without kind prefix
  std::string Title1;     // first ","-part of the title, lower case
  uint8_t Kind = 0;       // kWebScript*
  std::string Title2;     // second ","-part of the title, lower case
};

struct TWebDirAlias {
  std::string Alias;
  std::string Path;
};

struct TWebMimeType {
  std::string Extension;
  std::string Type;
  uint8_t Compress = 0;
};

struct TWebRedirect {
  std::string What;
  std::string To;
  uint8_t Regex = 0;
};

struct TWebSpecialPath {
  std::string Title;
  std::string Module;
  std::string Script;
};

struct TWebErrorPage {
  std::string Error;
  uint8_t Type = 0;
  std::string Value;
};

struct TWebAccessItem {
  std::string URI;
  std::string IP;
  uint8_t IPNot = 0;
  std::string Name;
  std::string Password;
  uint8_t Users = 0;
  uint8_t DomainAdmins = 0;
  uint8_t Admins = 0;
  uint8_t Mode = 0;
};

// One virtual host; fields in record order, then the nine lists.
struct TWebHost {
  uint8_t UseGlobal = 0;
  uint8_t Disabled = 0;
  std::string Name;  // a WildcardMatch mask of host names
  std::string Description;
  std::string IP;  // ";"-separated
  std::string Path;
  uint8_t NoKeepAlive = 0;
  uint8_t Logging = 0;
  uint8_t LoggingDebug = 0;
  std::string LoggingPath;
  int32_t DeleteLogs = 0;
  uint8_t NoScripts = 0;
  uint8_t NoRead = 0;
  uint8_t Write = 0;
  uint8_t NoWebDAV = 0;
  uint8_t NoPost = 0;
  uint8_t Executables = 0;
  uint8_t DirList = 0;
  std::string DefaultHost;
  int32_t MaxConnections = 0;
  uint8_t ExpirationMode = 0;
  int32_t ExpirationMins = 0;

  std::vector<TWebScriptMap> ScriptMaps;
  std::vector<std::string> Defaults;
  std::vector<TWebDirAlias> Directories;
  std::vector<TWebMimeType> MimeTypes;
  std::vector<std::string> Headers;  // "Name: value"
  std::vector<TWebRedirect> Redirects;
  std::vector<TWebSpecialPath> SpecialPaths;
  std::vector<TWebErrorPage> Errors;
  std::vector<TWebAccessItem> Access;
};

// The global options and the host table.
struct TWebSettings {
  int32_t ISAPIRestart = 0;
  int32_t ISAPIRestart500 = 0;
  std::string ISAPIRestart500Data;
  uint8_t HTTP10 = 0;
  uint8_t Chunked = 0;  // written inverted as NOCHUNKEDENCODING
  std::string LogFormat;
  int32_t CompressThreshold = 0;
  // Every mapping added by AddWebHostScriptMap, of all hosts, in that order.
  std::vector<TWebScriptMap> ScriptIndex;
  std::vector<TWebHost> Hosts;
};

// ---- Routines on a caller's model (no lock) ----------------------------------

// Empties the host's nine lists and, unless keepFields, zeroes its fields.
void ClearWebHost(TWebHost& host, bool keepFields);
// Clears every host, the script-mapping index and the host table, empties
// the restart-on-500 data and, unless keepFields, zeroes the options.
void ClearWebSettings(TWebSettings& settings, bool keepFields);
// Appends the 13 default MIME types in their fixed order.
void AddDefaultMimeTypes(TWebHost& host);
// Index of the MIME item whose extension equals the lower-cased extension
// exactly; -1 when none.
int32_t FindWebHostMimeType(const TWebHost& host, std::string_view extension);
// Both texts lower-cased; the item of that extension replaced, else one
// appended.
void SetWebHostMimeType(TWebHost& host, std::string_view extension, std::string_view type,
                        uint8_t compress);
// Appends a script mapping to host hostIndex (nothing for a bad index) and a
// copy to the script-mapping index: kind from GetScriptKind (which takes the
// prefix off the handler), texts lower-cased, title split at its first ",".
void AddWebHostScriptMap(TWebSettings& settings, size_t hostIndex, std::string_view extension,
                         std::string_view handler, std::string_view title);
// The host for a Host header text (port removed): the first host whose name
// mask matches (case-sensitive); without exact a match on a host other than
// the first that has its use-global flag set gives 0. Not found by name: the
// first host whose IP list shares an item with ipList (when not empty), same
// rule; else -1 with missingAsMinusOne, otherwise 0. An empty text gives 0.
int32_t FindWebHost(const TWebSettings& settings, std::string_view hostText, bool exact,
                    bool missingAsMinusOne, std::string_view ipList);
// Reads webserver.dat text into settings (hosts appended; the FastCGI
// options of FastCGI.h updated). False, with nothing read, when the text
// has no top-level WEB element.
bool ParseWebServerConfig(TWebSettings& settings, std::string_view text);
// The webserver.dat text of settings (and of the FastCGI options): indented,
// CR LF line ends, no XML declaration.
std::string BuildWebServerConfigXML(const TWebSettings& settings);

// ---- Script handlers and log formats -------------------------------------------

// The kind of a handler text; a recognised "(...)" prefix is taken off
// handler. Empty: 0; no prefix: 0 when the lower-cased handler holds ".dll",
// else 1; "(fastcgi)" 2, "(cgi)" 1, "(isapi)" 0, "(ssi)" 3, compared
// lower-cased; any other "(...)" prefix is removed too and the kind follows
// the ".dll" rule on what remains.
uint8_t GetScriptKind(std::string& handler);
// The kind's prefix followed by handler; no prefix for kind 0 with ".dll" in
// the lower-cased handler, nor for kinds above 3.
std::string FormatScriptHandler(std::string_view handler, uint8_t kind);
// "%<index>:s" for each blank-separated word of format found in fieldNames,
// separated by blanks; other words are skipped.
std::string ParseLogFormat(std::string_view format,
                           std::span<const std::string_view> fieldNames = kWebLogFields);

// ---- The process model (each routine takes the model's lock) -------------------

// The model's lock (recursive). Hold it to use WebSettingsLocked().
platform::RecursiveMutex& WebSettingsMutex();
// The process model itself; only while holding WebSettingsMutex().
TWebSettings& WebSettingsLocked();
// A copy of the process model, taken under its lock.
TWebSettings GetWebSettings();
// The compiled log format of the last load (ParseLogFormat of LogFormat).
std::string GetCompiledWebLogFormat();

// Loads webserver.dat (empty name: configuration folder + webserver.dat)
// into the process model when its stamp (modification time, size, inode)
// differs from the last load's; a missing file counts as unchanged until a
// file has been loaded. With the default name, an old webserver.cfg without
// a webserver.dat is converted first: the model is saved as webserver.dat,
// and only when that succeeded the old file is renamed webserver.cfg.old.
// True when the file was (re)read.
bool LoadWebServerConfig(const std::string& fileName = "");
// Writes the process model (empty name: configuration folder +
// webserver.dat) by temporary file and rename, mode 0600. False, logged,
// with the old file left whole, when writing fails.
bool SaveWebServerConfig(const std::string& fileName = "");
// Reads the old webserver.cfg fileName into the process model (cleared
// first); see WebServiceOld.h. Nothing is saved or moved.
void ConvertOldWebConfig(const std::string& fileName);
// The web steps of the upgrade tasks: loads the default file; without a host
// nothing more. Mode 0 adds the WebDAV mapping and virtual folder to the
// first host, mode 1 the ".php" mapping, each only when missing; then the
// model is saved (also when nothing was added). Any other mode saves
// nothing. True when the model was saved.
bool UpgradeWebServerConfig(int32_t mode);
// Empties the process model and forgets the last load's stamp, as at
// process start (tests; library unload).
void ResetWebServerConfig();

// ParseWebServerConfig over one tree of the whole text. ParseWebServerConfig
// parses each child of WEB on its own (same result, linear time) and falls
// back to this only without WEB or at the parser's nesting limit; tests
// compare the two.
bool ParseWebServerConfigWhole(TWebSettings& settings, std::string_view text);

// Interface settled.
