// The server settings record: one process-wide 31632-byte image of
// TServerSettings, its storage in settings.cfg, loading with defaults,
// saving, the record scrambler and the small record and list routines.
//
// Every access to the process-wide record goes through ServerSettings(), so
// no reader ever sees a field half written or a record half reloaded, and
// concurrent sets of different fields all land. Writers work on a master
// image under a mutex and publish the bytes they changed; single-field
// readers copy those bytes under a sequence counter without taking any lock
// (they retry while a write is under way), so reads scale across threads.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/Mutex.h"
#include "platform/Record.h"

constexpr size_t kServerSettingsSize = 31632;
using TServerSettingsImage = std::array<uint8_t, kServerSettingsSize>;

class TServerSettings {
public:
  TServerSettings();

  // One field, read without a lock (see above). F is a field descriptor of
  // platform/Record.h; a field outside the record reads as its neutral value.
  template <typename F>
  auto Get(const F& field) const {
    const size_t size = field.Size();
    if (size == 0 || size > kMaxLockFreeField || field.offset > kServerSettingsSize ||
        size > kServerSettingsSize - field.offset) {
      std::lock_guard<platform::Mutex> g(mu_);
      return field.Get(platform::RecordView(master_));
    }
    const size_t first = field.offset / 8;
    const size_t count = (field.offset + size - 1) / 8 - first + 1;
    uint64_t words[kMaxLockFreeField / 8 + 2];
    CopyWords(first, count, words);
    uint8_t bytes[sizeof(words)];
    for (size_t i = 0; i < count; ++i) platform::record_detail::StoreLE<uint64_t>(bytes + 8 * i, words[i]);
    F local = field;
    local.offset = field.offset - first * 8;
    return local.Get(platform::RecordView(bytes, count * 8));
  }
  template <typename F, typename V>
  bool Set(const F& field, const V& value) {
    std::lock_guard<platform::Mutex> g(mu_);
    bool ok = field.Set(platform::RecordSpan(master_), value);
    if (ok) Publish(field.offset, field.Size());
    return ok;
  }

  // Runs fn(const uint8_t* image) on a consistent image (holds the writers'
  // mutex: for reads of several fields together).
  template <typename Fn>
  auto Read(Fn&& fn) const {
    std::lock_guard<platform::Mutex> g(mu_);
    return fn(static_cast<const uint8_t*>(master_.data()));
  }
  // Runs fn(uint8_t* image) under the writers' mutex: a group of changes
  // that readers see all at once.
  template <typename Fn>
  auto Update(Fn&& fn) {
    std::lock_guard<platform::Mutex> g(mu_);
    struct Publisher {
      TServerSettings* self;
      ~Publisher() { self->Publish(0, kServerSettingsSize); }
    } publish{this};
    return fn(static_cast<uint8_t*>(master_.data()));
  }

  TServerSettingsImage Snapshot() const {
    std::lock_guard<platform::Mutex> g(mu_);
    return master_;
  }
  // Replaces `length` bytes from `offset` (clipped to the record).
  void Replace(const uint8_t* data, size_t length, size_t offset = 0);

private:
  // Fields up to this size are read without a lock.
  static constexpr size_t kMaxLockFreeField = 512;
  static constexpr size_t kWordCount = (kServerSettingsSize + 7) / 8;

  // Copies count words from index first under the sequence counter.
  void CopyWords(size_t first, size_t count, uint64_t* out) const;
  // Copies the master bytes [offset, offset + length) to the published
  // words (caller holds mu_).
  void Publish(size_t offset, size_t length);

  mutable platform::Mutex mu_;
  TServerSettingsImage master_;
  std::atomic<uint64_t> sequence_{0};
  std::unique_ptr<std::atomic<uint64_t>[]> words_;
};

// Settings fields that several units read: the temporary, mail and logs
// folders and the path separator and path mode bytes.
inline constexpr platform::ShortStringField kSettingsTempDir{256, 255};
inline constexpr platform::ShortStringField kSettingsMailDir{512, 255};
inline constexpr platform::ShortStringField kSettingsLogsDir{768, 255};
inline constexpr platform::ByteField kSettingsPathSeparator{22121};
inline constexpr platform::ByteField kSettingsPathMode{22122};

// Settings fields that the account, domain and groupware units share.
inline constexpr platform::ShortStringField kSettingsHostName{0, 127};
inline constexpr platform::ByteField kSettingsGroupwareSwitch{162};  // 1: groupware off
inline constexpr platform::BoolField kSettingsFullAddressLoginsOnly{3631};
inline constexpr platform::ByteField kSettingsStorageMode{3633};  // 2: the directory is in the database
inline constexpr platform::BoolField kSettingsRecordAccessTimes{7005};
inline constexpr platform::Int32Field kSettingsDomainCount{7020};
inline constexpr platform::BoolField kSettingsPasswordExpiryOn{20850};
inline constexpr platform::ShortStringField kSettingsGroupwareLogin{26710, 127};
inline constexpr platform::ShortStringField kSettingsGroupwarePassword{26838, 127};
inline constexpr platform::BoolField kSettingsCachesOff{26966};
inline constexpr platform::BoolField kSettingsIgnoreDomainBindings{30058};

// The process-wide record.
TServerSettings& ServerSettings();

// One configuration setting by its identifier, as the interface shows it
// (an inverted Boolean reads inverted): ConfigNumber gives 0 for a text or
// an identifier that names no field, ConfigText an empty text for a number.
int64_t ConfigNumber(int32_t id);
std::string ConfigText(int32_t id);
inline bool ConfigOn(int32_t id) { return ConfigNumber(id) != 0; }
// Sets a setting in memory from text (a decimal number for the numeric
// kinds, cut to the field's width and capacity). False for an identifier
// that names no readable and writable field.
bool SetConfigFromText(int32_t id, const std::string& text);

// The built-in image: zeros, then the initial values of the settings field
// table (the host name placeholder is "mail.example.org"). The record holds
// it until the first load.
const TServerSettingsImage& InitialServerSettingsImage();

// ---- Stored records ---------------------------------------------------------

// The XOR table of every stored configuration record (settings, domain,
// account, remote-account and migration records). Fixed: changing it makes
// every stored record unreadable.
inline constexpr std::array<uint8_t, 16> kRecordScrambleTable = {
    0x5A, 0xC3, 0x1E, 0x97, 0x64, 0xB2, 0x0D, 0xE8, 0x39, 0x7F, 0xA6, 0x21, 0xD4, 0x4B, 0x90, 0x6C};

// buffer[i] ^= kRecordScrambleTable[(i + startOffset) mod 16] for each of
// the length bytes; the same call scrambles and unscrambles. startOffset is
// the phase of the first byte (a record's position in its file mod 16, or 0
// for a record scrambled on its own).
void ScrambleRecord(uint8_t* buffer, size_t length, size_t startOffset);

// ---- Loading and saving the record --------------------------------------------

// Loads <configuration folder>settings.cfg into the record (at most 31632
// bytes; a shorter file replaces only the bytes it holds), applies the
// defaults (first run when the file is missing), reads bind.dat, the
// antispam settings and the message texts under global locks 5 then 0, then
// sets up DNS and, unless skipPostLoadStep, reconnects the database back
// end if its connection text changed, loads the domain list, in a declared
// service host (IsServiceHost) sets the processor affinity (byte 1542 set:
// first processor only) and with
// createCaches creates the account and domain caches. The file's bytes and
// the record defaults land in one step under the record's lock. Result:
// false only when the file is missing and missingIsError.
bool LoadServerSettings(bool missingIsError, bool skipPostLoadStep, bool createCaches);

// Puts the record back to its built-in image and forgets the domain list,
// as in a library that has loaded nothing (the caller runs InitServerPaths
// again for the values it writes into the record); the built-in service
// start modes count as remembered, so a later save changes no service's
// start mode. Under global lock 0.
void ResetServerSettingsToBuiltIn();

// Normalises the record and fills its empty fields with their defaults, and
// feeds the process-wide values, pools and folders derived from it. The
// values marked "first run" in the field table are set only with firstRun.
// The caller holds no record lock (this takes it).
void ApplySettingDefaults(bool firstRun);

// The most domains the record's domain count (offset 7020) may give.
inline constexpr int32_t kMaxDomainCount = 256000;

// Holds a settings image to the limits every load applies, in the load's
// order: a log buffer size (offset 2878) above 5242880 becomes 0 (the
// built-in size), a domain count above kMaxDomainCount becomes
// kMaxDomainCount. Changes only the image (no file, no other unit), so it
// runs under the record's lock: the load runs it among its defaults, and a
// record taken in whole from its text form (configuration id 4097) runs it
// before any reader sees the new bytes.
void ApplySettingLimits(platform::RecordSpan rec);

// The record holds another server's settings: a bound server object took
// the remote record in whole (configuration id 4097). Set by
// MarkServerSettingsForeign before that record is stored; cleared only by a
// LoadServerSettings that read the local settings.cfg into the record.
// While set, the record must not be written to the local settings.cfg.
void MarkServerSettingsForeign();
bool ServerSettingsForeign();
// Tests: clears the mark as a newly loaded library has it.
void ClearServerSettingsForeignForTest();

// Under global lock 0: unless skipDomainList and when a domain list is
// loaded, replaces domains.cfg with it; then replaces settings.cfg with the
// scrambled record (a new file gets mode 0600), or with touchDateOnly only
// sets its last-write time to now; then tells the database back end to
// reload its configuration. Files are replaced whole through a temporary
// file, so a failed write leaves the old file intact. Afterwards changed
// service start modes are applied. Result: true when every write it tried
// succeeded (and at least one was tried).
bool SaveServerSettings(bool skipDomainList, bool touchDateOnly);

// When the database back end is loaded and the connection text (offset
// 2356) differs, case-sensitively, from the one remembered at the start of
// the last load: EnsureDatabaseLayer(true).
void ReconnectDatabaseIfChanged();

// Loads the database back end unless it is loaded and force is false, then
// hands it the connection text and the installation folder (inside the
// database pool; failures of those calls are swallowed). False only when the
// library cannot be loaded.
bool EnsureDatabaseLayer(bool force);

// ---- Process-wide values kept beside the record (thread-safe) ------------------

// DOS date-time of settings.cfg taken at the start of the last load (0 when
// the file was absent or nothing was loaded yet).
int32_t GetLoadedSettingsFileTime();
// Offset 22122 as the last load found it, before the defaults reset it.
uint8_t GetLoadedPathMode();
// Whether <configuration folder>subdomains.dat existed at the last load.
bool SubdomainFileExists();
// Default time-out of new sockets in ms: offset 242 x 1000 (60000 until the
// first load).
int32_t GetDefaultSocketTimeoutMs();
// Offset 29783 x 1000 ms (1800000 until the first load).
int32_t GetProcessTimeoutMs();
// Maximum entries of the DNS answer cache: offset 22142 (128 until the
// first load).
int32_t GetDNSCacheSize();
// IPv6 switch (offset 156) and the DNS servers the IPv6 code asks (offset
// 1304), as of the last load.
bool GetIPv6Enabled();
std::string GetIPv6DNSServers();
// Default charset name: offset 30365 as of the last load.
std::string GetDefaultCharsetName();
// The database connection text remembered at the start of the last load.
std::string GetRememberedDatabaseConnection();

// ---- Record and list routines ------------------------------------------------

// The text before the first ";", or the whole text.
std::string FirstListItem(const std::string& text);
// Trims; when the text holds "," or a blank, every "," becomes ";" and,
// unless keepBlanks, every blank is removed.
std::string NormalizeListSeparators(const std::string& text, bool keepBlanks);
// The 32-bit value an account record (kUserSettingsSize bytes) keeps as two
// 16-bit halves: high at 1018, low at 1024. Reading returns high x 65536 +
// low; writing stores the halves of value and returns 0. A record too short
// reads 0 and is not written.
int32_t AccessSplitAccountValue(platform::RecordSpan account, int32_t value, bool write);
int32_t AccessSplitAccountValue(platform::RecordView account);
// Appends the whole of source to the end of the existing file target (8-bit
// names). False when either cannot be opened or a copy error occurs; after a
// copy error target is cut back to its old length and the error is logged
// (log kind 12).
bool AppendFileToFile(const std::string& target, const std::string& source);
