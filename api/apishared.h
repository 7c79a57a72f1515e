// What every export of the administration library shares: the library's
// initialisation on one server installation and its initialised state, the
// result codes, the buffer routines through which every setting value
// crosses the interface, and the configuration exports.
//
// The exports themselves are the extern "C" functions of tolvane/api.h; the
// routines below are for the library's own units (the automation objects,
// the account and domain exports).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/DateTime.h"
#include "tolvane/api.h"

// Result codes of the exports.
constexpr int32_t kApiFailed = -1;          // not found, failed, no such identifier
constexpr int32_t kApiOutOfRange = -3;      // buffer, length or index out of range
constexpr int32_t kApiConfigMissing = -4;   // no settings.cfg at Init
constexpr int32_t kApiNotInitialised = -5;  // Init has not succeeded yet

// The longest installation or configuration folder name (bytes, with the
// trailing "\").
constexpr size_t kMaxFolderLength = 255;

// The registry key and value that name the installation folder.
constexpr const char* kInstallDirKey = "HKLM\\Software\\Brackmoor\\Halvoren RevoZaviro";
constexpr const char* kInstallDirValue = "InstallDir";

// ---- Buffers ----------------------------------------------------------------
// A null data pointer reads as a buffer of length 0. The write routines
// answer -3 for a null length pointer, and -3 with the needed length in *len
// for a null output buffer.

// len bytes of data (len 0 or less: empty), trimmed of leading and trailing
// bytes 0-32.
std::string ReadBufferString(const void* data, int32_t len);
// The Boolean byte to store: len 2 or 4, 1 when the 16- or 32-bit value is
// not 0, else 0; len 1, 3 or above 4, the first byte as it is; len 0 or
// less, 0.
uint8_t ReadBufferBoolean(const void* data, int32_t len);
// The first min(len, 4) bytes, little-endian, zero-extended (len 0 or less:
// 0).
uint32_t ReadBufferInteger(const void* data, int32_t len);

// Copies text without terminator when it fits in *len bytes (result: its
// length, *len unchanged); else *len := text length and -3.
int32_t WriteBufferString(std::string_view text, void* buf, int32_t* len);
// One byte (result 1); *len below 1: *len := 1 and -3.
int32_t WriteBufferBoolean(uint8_t value, void* buf, int32_t* len);
// The low *len bytes of value little-endian (*len above 4 is first set to
// 4); result *len. *len below 1: *len := 1 and -3.
int32_t WriteBufferInteger(uint32_t value, void* buf, int32_t* len);

// ---- Initialisation state ----------------------------------------------------

// True once an Init succeeded (or the registry route of Init got past its
// guard). Never cleared.
bool LibraryInitialised();

// Init with a NULL path: the folder from the registry value InstallDir.
// Sets the initialised flag whatever Init answered; -4 when the value is not
// a string or the store cannot be read (flag left as it was).
int32_t InitFromRegistry();

// The automation objects' initialisation: true at once when initialised and
// settings.cfg keeps its recorded file time; else Init on the host
// program's folder, then Init(NULL); true when the last Init answered 0.
bool EnsureInit();

// DOS date-time of <configuration folder>settings.cfg, 0 when missing.
platform::TDosDateTime GetSettingsFileTime();
// The settings file time recorded by the last successful Init load.
platform::TDosDateTime RecordedSettingsFileTime();
// The Path argument of the last Init that got past its fast path, as passed.
std::string LastInitPath();
// The installation folder as kept by the last successful Init.
std::string InstallDirText();

// The configuration-changed flag: set by every successful set, cleared when
// the settings are written.
bool ConfigurationChanged();
void MarkConfigurationChanged();

// Writes settings.cfg and domains.cfg under global locks 5 and 0 and, with
// notify, tells the services to reload. 0 when written, else -1 (also when
// no Init has fixed the folders yet).
int32_t SaveConfigAndNotify(bool notify, bool touchDateOnly);

// Index of the domain in the domain list (name cut to 255), -1 when absent.
int32_t FindDomainIndexByName(const char* name);

// Tests: forgets the initialised state (flag, last path, file time, changed
// flag, folders-fixed flag) as a newly loaded library would have it.
void ResetApiStateForTest();
