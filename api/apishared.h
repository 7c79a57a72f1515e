// What every export of the administration library shares: the library's
// initialisation on one server installation and its initialised state, the
// result codes, the buffer routines through which every setting value
// crosses the interface, and the configuration exports.
//
// The exports themselves are the extern "C" functions of tolvane/api.h; the
// routines below are for the library's own units (the automation objects,
// the account and domain exports).
#pragma once
#include <cxxabi.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/InstallKey.h"
#include "core/NeighbourHooks.h"
#include "platform/DateTime.h"
#include "tolvane/api.h"

// Result codes of the exports.
constexpr int32_t kApiFailed = -1;          // not found, failed, no such identifier
constexpr int32_t kApiOutOfRange = -3;      // buffer, length or index out of range
constexpr int32_t kApiConfigMissing = -4;   // no settings.cfg at Init
constexpr int32_t kApiNotInitialised = -5;  // Init has not succeeded yet
constexpr int32_t kApiNameInUse = -7;       // a name already taken, or a new name invalid
constexpr int32_t kApiInvalidName = -8;     // invalid names, or an unsafe path

// The longest installation or configuration folder name (bytes, with the
// trailing "\").
constexpr size_t kMaxFolderLength = 255;

// Numbers of the global lock table (core/CommandUnit.h) that the library
// takes, named by what it takes them for.
inline constexpr uint8_t kConfigLock = 0;      // the configuration
inline constexpr uint8_t kDomainListLock = 0;  // the domain list
inline constexpr uint8_t kSettingsLock = 5;    // settings loading

// Record sizes as the exports' int32_t lengths.
inline constexpr int32_t kUserRecordSize = int32_t(kUserSettingsSize);
inline constexpr int32_t kDomainRecordSize = int32_t(kDomainSettingsSize);

// ---- The export boundary ------------------------------------------------------
// Every extern "C" function runs its body inside ExportGuard: an exception
// that would leave the export (std::bad_alloc included) becomes the
// export's failure value instead, since a C caller cannot take it and the
// process would end.
//
//   extern "C" int32_t SomeExport(int32_t id) {
//     return ExportGuard(kApiFailed, [&] {
//       ...
//       return result;
//     });
//   }
//
// failValue is what the export answers for "failed": kApiFailed for most,
// 0 for a Boolean export, nullptr for one that answers a pointer; it has
// the body's result type. Exports without a result use the one-argument
// form. A thread being cancelled still unwinds through the guard.
template <typename Body>
std::invoke_result_t<Body&> ExportGuard(std::type_identity_t<std::invoke_result_t<Body&>> failValue,
                                        Body&& body) {
  try {
    return body();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return failValue;
  }
}

template <typename Body>
void ExportGuard(Body&& body) {
  try {
    body();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

// ---- Lengths ------------------------------------------------------------------
// Every length that crosses the interface is an int32_t. A text whose
// length does not fit one fails the export (kApiFailed); its length never
// wraps into a negative or a shorter one.

// size as an int32_t in length; false (length untouched) when it does not
// fit.
bool ApiLength(size_t size, int32_t& length);

// ---- Buffers ----------------------------------------------------------------
// A null data pointer reads as a buffer of length 0. The write routines
// answer -3 for a null length pointer, -3 with the needed length in *len
// for a null output buffer, and -1 (nothing written, *len untouched) for a
// text longer than an int32_t can count.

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
// The form of the domain exports, whose len is a value: zero-fills buf over
// len bytes, then copies text without terminator; result its length. -3
// (nothing written) for a null buf or len below the text's length.
int32_t WriteBufferZeroFilled(std::string_view text, void* buf, int32_t len);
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
// settings.cfg keeps the file time of the load that gave the record (or
// there is neither a file nor such a load); else Init on the last Init path
// or, at first, on the host program's folder, then Init(NULL); true when the
// last Init answered 0.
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
// Clears the flag without writing: the record was replaced by one that
// must not be saved (a remote server's, see ServerSettingsForeign).
void ClearConfigurationChanged();

// Writes settings.cfg and domains.cfg under global locks 5 and 0 and, with
// notify, tells the services to reload. 0 when written, else -1 (also when
// no Init has fixed the folders yet, and while the record holds a remote
// server's settings: ServerSettingsForeign, nothing written or told). The
// new file time counts as unchanged for the next Init only when the record
// came from a load; after a refused Init the record written is the built-in
// one (the record of another installation is never in memory then).
int32_t SaveConfigAndNotify(bool notify, bool touchDateOnly);

// Index of the domain in the domain list (name cut to 255), -1 when absent.
int32_t FindDomainIndexByName(const char* name);

// Tests: forgets the initialised state (flag, last path, file time, changed
// flag, folders-fixed flag, the record's installation) as a newly loaded
// library would have it.
void ResetApiStateForTest();
