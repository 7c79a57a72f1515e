// The server's common command unit: installation paths and the path
// overrides file, the global lock table and the processing pools, logging,
// and a few small routines (unique identifiers, remote-account work files).
//
// Folders are process-wide strings in the system's path form ("\"
// separators); each getter returns a copy taken under the unit's mutex, and
// every folder ends in "\" once set.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <condition_variable>
#include <string>
#include <vector>

#include "platform/DateTime.h"
#include "platform/Mutex.h"
#include "core/MessageFilePath.h"

// ===========================================================================
// Installation paths and path overrides

// What the paths file (path.dat in the installation folder) gave. Only
// non-empty lines change a value; folder values end in "\".
struct TPathOverrides {
  std::string configDir;      // line 1
  std::string webDir;         // line 2
  std::string logNameTag;     // line 4, trimmed; never holds "\", "/" or ".."
  std::string networkShares;  // line 5, "share;user;password" items separated by "|"
  std::string spamDir;        // line 6
  std::string calendarDir;    // line 7
  std::string outgoingDir;    // line 8
  std::string retryDir;       // line 9
  std::string hostAddress;    // line 10, field 0 of "|"
  std::string outgoingBind;   // line 10, field 1 of "|"
  std::string serverName;     // line 11
  std::string incomingDir;    // line 13
  bool bayesOff = false;      // line 14 reads as the integer 1
};

std::string GetInstallDir();
// Stores the folder with one trailing "\" (empty stays empty), cut to 255.
void SetInstallDir(const std::string& dir);
std::string GetConfigDir();
void SetConfigDir(const std::string& dir);
std::string GetWebDir();
void SetWebDir(const std::string& dir);
std::string GetSpamDir();
void SetSpamDir(const std::string& dir);
// Empty until SetCalendarFolder has run.
std::string GetCalendarDir();
// The queue folders: typed, so that only the queue and the message file
// writer reach their files (core/MessageFilePath.h).
TQueueFolder GetOutgoingQueueDir();
TQueueFolder GetRetryQueueDir();
TQueueFolder GetIncomingQueueDir();
// The queue folders as the settings defaults step derives them.
void SetQueueFolders(const std::string& outgoing, const std::string& incoming, const std::string& retry);

// The folders the system works in: the temporary folder (setting 22), the
// mail root, the logs folder and the antispam folder.
enum class TWorkFolder : uint8_t { Temp, Mail, Logs, Spam };
// The work folder of kind, made when missing: every level it makes is 0700
// whatever the umask (it holds others' mail, addresses or filter data), a
// level another process made meanwhile counts as made, an existing folder
// keeps its mode. A symbolic link or a file in the folder's place is refused,
// never followed. Empty when the folder is not set, is refused or cannot be
// made. A relative folder (no installation folder yet) is returned as it is
// and never made, so the current folder is not written to.
std::string MakeWorkFolder(TWorkFolder kind);
// For a caller about to create a file in dir: when dir names a work folder
// (separators either way, ASCII case folded), makes it as MakeWorkFolder
// does and answers whether it is there to use. True for any other folder,
// which is left to the caller.
bool PrepareWorkFolder(const std::string& dir);
// Makes every work folder that is missing (the settings load); each one that
// cannot be made is logged. False when any of them is missing afterwards.
bool MakeWorkFolders();

// The values read from path.dat so far (a copy).
TPathOverrides GetPathOverrides();
// Replaces the path.dat tag in memory (configuration identifier 210); it
// takes effect in log file names at the next settings load. False (nothing
// changed) for a tag holding "\", "/" or "..".
bool SetPathOverrideLogNameTag(const std::string& tag);
// Forgets every path.dat value (a new installation, tests).
void ResetPathOverrides();

// The tag inserted into log file names (set by the settings load from the
// path.dat tag, trimmed). SetLogNameTag refuses (false, nothing changed) a
// tag holding "\", "/" or "..", which would lead a log file out of the logs
// folder.
std::string GetLogNameTag();
bool SetLogNameTag(const std::string& tag);
// True when tag may become part of a log file name.
bool IsSafeLogNameTag(const std::string& tag);

// The local time-zone text ("+0100") stored by UpdateTimeZoneOffsetText.
std::string GetTimeZoneOffsetText();

// The path step of Init: settings byte 22121 := "\", the installation folder
// (command-line switch InstallDir, else the host program's folder) when
// still empty, the default folders, path.dat, the spam folder, the server
// titles and the time-zone text. The caller holds global lock 0.
void InitServerPaths();
// Configuration folder := installation + "config\", web := + "html\";
// settings temp, mail and logs folders := + "temp\", "mail\", "logs\".
void SetDefaultServerFolders();
// Renames folder + "path.cfg" to "path.dat" (replacing it) when present,
// then reads folder + "path.dat" (up to 14 lines). Nothing happens when
// path.dat cannot be read. Line 5 goes to ConnectNetworkShares and line 14 to
// SetBayesianAutoLearningOff.
void LoadPathOverrides(const std::string& folder);
// Reads the configuration folder's servertitle.dat (title and per-host
// titles); without the file the previous values stay.
void LoadServerTitles();
// The title for a host name: the first per-host entry whose host equals it
// exactly (case-sensitive), else the first-line title; cut to 127.
std::string GetServerTitle(const std::string& hostName);
// Stores the current local time-zone text (and refreshes the date texts'
// zone cache).
void UpdateTimeZoneOffsetText();
// Reads bind.dat, then (archiving switch on) archivedomains.dat, from the
// configuration folder. Run by every settings load.
void LoadBindSettings();
// The outgoing bind address (path.dat line 10, replaced by bind.dat's
// Outgoing_Bind=), the IPv6 bind address (bind.dat's IPv6_Bind=) and the
// archive address patterns (archivedomains.dat, bare domains as "*@domain").
std::string GetOutgoingBindAddress();
std::string GetIPv6BindAddress();
std::vector<std::string> GetArchiveAddressPatterns();

// out := empty for an empty path unless force; otherwise the path with its
// separators normalised, unchanged when absolute (starts with "\" or "/" or
// holds ":"), else base + path, or configuration folder + path when base is
// empty; cut to 255.
void ResolveConfigPath(const std::string& path, const std::string& base, std::string& out, bool force);
// An absolute path unchanged; else ResolveConfigPath(base + path, "", out,
// false), so a relative base counts from the configuration folder.
void ResolvePathWithBase(const std::string& base, const std::string& path, std::string& out);
// With the settings record's path mode (byte 22122) 0 every "/" becomes
// "\"; any other mode leaves the text unchanged.
std::string NormalizePathSeparators(const std::string& text);
void NormalizePathSeparatorsInPlace(std::string& text);
// DOS date-time and size of the first file or folder matching path (it may
// hold wildcards); both 0 when nothing matches.
void GetFileTimeAndSize(const std::string& path, platform::TDosDateTime& time, int64_t& size);
// Creates a new, empty work file folder + "\remote." + the first ";" item of
// name + "." + upper-case hexadecimal (even digit count) of a random number
// below 65535 + ".dat" with O_EXCL, trying other numbers on a clash. False
// (out empty) when the item holds "\", "/" or "..", or no file could be
// created.
bool MakeRemoteAccountTempName(const std::string& folder, const std::string& name, std::string& out);

// 32 lower-case hexadecimal characters from the kernel's random generator.
std::string MakeUniqueHexID();
// Calendar folder := the path.dat line 7 folder when given, else
// installation folder + "calendar\".
void SetCalendarFolder();

// ===========================================================================
// Global lock table and processing pools
//
// Eight recursive locks, numbered 0 to 7:
//   0 configuration, domain list, account and remote-account writes;
//   1 incoming queue, LDAP mirroring; 2 mailing-list member files;
//   3 small shared data files; 4 domain and account caches;
//   5 settings loading (and the lock of pool 5); 6 unused; 7 logging.
// They are always taken in this order of rank: 5, 0, 1, 2, 3, 4, 6, 7, and
// every table lock before the database pool (pool 5). A thread may enter a
// lock it already holds at any time. Entering a lock that ranks before one
// the thread holds (and that it does not hold yet), or any lock while it
// holds the database pool, is an inversion: it is reported to the lock
// order handler before the wait. While lock 7 is held, only the database
// pool may be acquired.

constexpr uint8_t kGlobalLockCount = 8;
constexpr int kPoolCount = 5;
constexpr int kDatabasePool = 5;

// Enters (leaves) table lock index. Nothing happens for an index above 7
// or while the table does not exist (before CreateGlobalLocks(true), after
// CreateGlobalLocks(false)); a leave without a matching enter on this thread
// is ignored.
void EnterGlobalLock(uint8_t index);
void LeaveGlobalLock(uint8_t index);
// Creates (true) or frees (false) the lock table; creating also makes every
// pool unlimited. Run at library load and unload.
void CreateGlobalLocks(bool create);
// The position of lock index in the order (0 first); 255 for a bad index.
int GlobalLockRank(uint8_t index);

class TGlobalLockGuard {
public:
  explicit TGlobalLockGuard(uint8_t index) : index_(index) { EnterGlobalLock(index_); }
  ~TGlobalLockGuard() { LeaveGlobalLock(index_); }
  TGlobalLockGuard(const TGlobalLockGuard&) = delete;
  TGlobalLockGuard& operator=(const TGlobalLockGuard&) = delete;

private:
  uint8_t index_;
};

// Receives one line describing a lock order inversion (which lock was
// entered, which were held). The default writes it to standard error.
using TLockOrderViolationHandler = std::function<void(const std::string& message)>;
// Installs a handler; an empty function restores the default. Returns the
// previous one.
TLockOrderViolationHandler SetLockOrderViolationHandler(TLockOrderViolationHandler handler);
// Hands one such line to the handler: for the locks outside the table that
// keep their own place in the order (the mailbox folder claim, which ranks
// after lock 0 and before the users.cfg locks).
void ReportLockOrderViolation(const std::string& message);

// A counting semaphore whose limit can change while threads hold it.
// Limit 0 or below: unlimited. A thread that already holds a count enters
// again without waiting (it must release as often).
class TPoolSemaphore {
public:
  TPoolSemaphore() = default;
  TPoolSemaphore(const TPoolSemaphore&) = delete;
  TPoolSemaphore& operator=(const TPoolSemaphore&) = delete;

  // Waits without time-out until fewer threads than the limit hold it.
  void Acquire();
  // Gives back one count; a release with nothing held is ignored.
  void Release();
  // Changes the limit in place: raising it (or making it unlimited) wakes
  // waiters; lowering it lets the current holders finish. True when the
  // pool is limited afterwards (n > 0).
  bool SetLimit(int n);
  int Limit() const;
  // Counts held now (by all threads).
  int InUse() const;
  // True when the calling thread holds a count.
  bool HeldByCurrentThread() const;

private:
  mutable platform::Mutex mu_;
  platform::Condition cv_;
  int limit_ = 0;
  int inUse_ = 0;
};

// Pool 1 antivirus, 2 antispam, 3 content filter, 4 unused, 5 database.
// A bad number gives an unlimited pool that belongs to no one.
TPoolSemaphore& GetPoolSemaphore(int pool);
// Acquire (true) or Release (false) on pool 1..5; other numbers do nothing.
void UsePoolSemaphore(int pool, bool acquire);
void UseDatabasePool(bool acquire);
// The critical section of a pool: pools 1 to 4 have their own, pool 5 uses
// table lock 5.
void EnterPoolLock(int pool);
void LeavePoolLock(int pool);

class TPoolGuard {
public:
  explicit TPoolGuard(int pool) : pool_(pool) { UsePoolSemaphore(pool_, true); }
  ~TPoolGuard() { UsePoolSemaphore(pool_, false); }
  TPoolGuard(const TPoolGuard&) = delete;
  TPoolGuard& operator=(const TPoolGuard&) = delete;

private:
  int pool_;
};

// ===========================================================================
// Logging

// Log kinds (file prefix or subfolder in the logs folder).
enum TLogKind : uint8_t {
  lkSMTP = 0,
  lkPOP3 = 1,
  lkIMAP = 2,
  lkControl = 3,
  lkAntivirus = 4,
  lkKind5 = 5,
  lkIM = 6,
  lkGroupWare = 7,
  lkFTP = 8,
  lkAntispam = 9,
  lkSIP = 10,
  lkMaintenance = 11,
  lkError = 12,
  lkReports = 13,
  lkWebMail = 14,
  lkSyncML = 15,
  lkIMPresence = 16,
  lkWebDAV = 17,
  lkKind18 = 18,
  lkKind19 = 19,
  lkQueue = 20,
  lkSMS = 21,
  lkLDAP = 22,
  lkKind23 = 23,
  lkSyncMLPush = 24,
};
constexpr uint8_t kLogKindCount = 25;

// Mode 1 or 3 allows a level with bit 0 or bit 1 set; mode 2 only bit 1;
// any other mode nothing.
bool LogModeAllowsLevel(uint8_t mode, uint8_t level);

// name := the kind's prefix; returns whether the kind logs at level. Unless
// nameOnly, and unless checkLevel is set and the kind does not log, name
// becomes logs folder + prefix + log name tag. Kinds 18, 19 and 23 have no
// prefix: name is left as passed (WriteServiceLog uses logs folder + tag).
bool GetLogKindPath(uint8_t kind, std::string& name, uint8_t level, bool checkLevel, bool nameOnly);

// The single logging entry. threadId is the caller's (CurrentThreadId());
// 0 writes a buffered kind's buffer at once. source names the writer; an
// empty source logs nothing. The file and debugger line carries the first
// line of text unless options bit 0; database and syslog always the first
// line. flushOnly writes the kind's pending buffer without a new line.
// Never reports an error. Takes lock 7 (and the database pool within it).
void WriteServiceLog(uint32_t threadId, uint8_t kind, const std::string& source, const std::string& text,
                     uint8_t level = 1, bool flushOnly = false, uint8_t options = 0);
// Writes every kind's buffered lines to their files (Done, library unload).
void FlushServiceLogs();
// Logs a failed system call as kind 12, source "SYSTEM", written at once:
// "<program> function <name>(<argument>) error <code> : <message>". The
// argument is quoted unless argumentIsRaw; code 0 means the thread's errno.
void LogSystemError(const std::string& functionName, const std::string& argument, bool argumentIsRaw,
                    int errorCode);
// The same line with the system's own text for the failure (a loader's
// message) in place of the text of code.
void LogSystemErrorText(const std::string& functionName, const std::string& argument, bool argumentIsRaw,
                        int code, const std::string& message);
// With the maintenance log on, logs "'<who>' <action> '<account>'" as kind
// 11 (who defaults to "System", action to "created" or "updated").
void LogAccountChange(const std::string& who, const std::string& action, const std::string& account,
                      bool isNew);
// The calling thread's id as logs show it.
uint32_t CurrentThreadId();

// The formatted file line (tests and callers that show log lines): source
// padded to 15, "[" thread id in even upper-case hex of at least 4 digits
// "]", time text, text (first line unless options bit 0), cut to 255.
std::string FormatServiceLogLine(uint32_t threadId, const std::string& source, const std::string& text,
                                 uint8_t options, platform::TDateTime now);
// The syslog datagram for a line of kind at now.
std::string FormatSyslogDatagram(uint32_t threadId, uint8_t kind, const std::string& source,
                                 const std::string& text, platform::TDateTime now);
// Forgets every buffer, day and file counter without writing (tests).
void ResetServiceLogState();
