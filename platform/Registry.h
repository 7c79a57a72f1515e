// The registry store: a file-backed tree of keys and values standing in for
// the system registry.
//
// Hives HKLM, HKCR and HKCU (long names HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT,
// HKEY_CURRENT_USER accepted), one text file each ("HKLM.reg" ...) in the
// root folder: $TOLVANE_REGISTRY, else /var/lib/tolvane/registry. A key is
// written as a string that starts with the hive, "\" between the parts:
//   "HKLM\Software\Brackmoor\Halvoren RevoZaviro"
// Empty parts are ignored, so a leading or trailing "\" after the hive is
// harmless. Key parts and value names compare without regard to ASCII case;
// the spelling first stored is kept. The empty value name is the key's
// default value. Values are byte strings (any bytes) or 32-bit dwords.
//
// Every call reads the hive file under a shared lock; every change takes an
// exclusive lock, reads the current file, changes it, writes a temporary file
// in the same folder, flushes it and renames it over the hive. A hive file
// that cannot be read or parsed makes reads fail and is never overwritten.
// A lock wait gives up after kRegLockTimeout, and the call fails (Failed).
// All routines are safe to call from several threads and processes at once.
//
// The store holds secrets: the folder (and any parent it creates) is made
// 0700, hive and lock files 0600. Run as root, files it creates take the
// folder's owner and a rewritten hive keeps its owner, so that a store kept
// by a service's account stays usable by it. An existing store is tightened
// as it is used: group and other permissions are taken from the folder and
// the lock file when they are opened, and from a hive when it is read or
// written. A symbolic link is never followed to change modes.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class RegStatus {
  Ok,
  NotFound,     // key or value does not exist
  WrongType,    // the value exists but is of the other kind
  InvalidName,  // unknown hive, bad key part or value name, hive root where a key is needed
  Failed,       // the hive file could not be read, parsed or written
};

enum class RegHive { LocalMachine, ClassesRoot, CurrentUser };
enum class RegKind { String, Dword };

struct RegValue {
  std::string name;  // as stored; "" is the default value
  RegKind kind = RegKind::String;
  std::string text;    // RegKind::String
  uint32_t dword = 0;  // RegKind::Dword
};

// Limits checked on every write and read.
inline constexpr size_t kRegMaxKeyPart = 255;           // bytes per key part
inline constexpr size_t kRegMaxKeyDepth = 512;          // parts below the hive
inline constexpr size_t kRegMaxValueName = 16383;       // bytes
inline constexpr size_t kRegMaxHiveFile = 64u << 20;    // bytes of one hive file

// How long a call waits for a hive's lock before it fails.
inline constexpr std::chrono::milliseconds kRegLockTimeout{10000};

// The root folder in use: $TOLVANE_REGISTRY when set and not empty, else
// /var/lib/tolvane/registry. Read at each call.
std::string RegistryRoot();

// The text of the last Failed or InvalidName result on this thread.
const std::string& RegLastError();
// True when that result was a lock wait that gave up (kRegLockTimeout).
bool RegLastErrorTimedOut();

RegStatus RegGetString(std::string_view key, std::string_view name, std::string& out);
RegStatus RegGetDword(std::string_view key, std::string_view name, uint32_t& out);
// Either kind.
RegStatus RegGetValue(std::string_view key, std::string_view name, RegValue& out);

// Create the key and its missing parents, then store the value (replacing one
// of either kind under the same name).
RegStatus RegSetString(std::string_view key, std::string_view name, std::string_view value);
RegStatus RegSetDword(std::string_view key, std::string_view name, uint32_t value);
// Creates the key and its missing parents; Ok when it exists already.
RegStatus RegCreateKey(std::string_view key);

// NotFound when the key or the value does not exist.
RegStatus RegDeleteValue(std::string_view key, std::string_view name);
// Deletes the key with all its subkeys and values. The hive root itself
// cannot be deleted (InvalidName).
RegStatus RegDeleteKey(std::string_view key);

// Names as stored, sorted without regard to ASCII case.
RegStatus RegEnumSubKeys(std::string_view key, std::vector<std::string>& names);
// Values sorted by name without regard to ASCII case; the default value first.
RegStatus RegEnumValues(std::string_view key, std::vector<RegValue>& values);
// False also when the hive cannot be read (see RegLastError).
bool RegKeyExists(std::string_view key);

// The hive's keys in the file format with "\n" line ends and without the
// file's heading comment; empty for an empty hive.
RegStatus RegDumpHive(RegHive hive, std::string& text);
// "HKLM", "HKCR", "HKCU".
const char* RegHiveShortName(RegHive hive);

// File operations of the writer, replaceable by tests to make a write fail
// part-way. Each behaves as the POSIX call of the same name.
struct RegistryFileOps {
  long (*write)(int fd, const void* data, size_t size);
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
};
// nullptr restores the system calls. The table must stay alive while set.
void SetRegistryFileOps(const RegistryFileOps* ops);

// Sets this process's lock wait, for tests; zero or less restores
// kRegLockTimeout. TOLVANE_REGISTRY_LOCK_TIMEOUT_MS, a number of milliseconds,
// shortens the wait further but never lengthens it, so that tests can shorten
// it in programs they start.
void SetRegistryLockTimeout(std::chrono::milliseconds timeout);

}  // namespace platform
