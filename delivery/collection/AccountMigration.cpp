// Account migration. In order: the migration list (migrate.dat), the log
// and the error file, the check against the migration server, the
// login-time migration, the administrative requests and the finishing
// check, the service's counters, the end of a migration session (account
// creation and the move of the downloaded messages), and the hook entries.
#include "delivery/collection/AccountMigration.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/DomainUnit.h"
#include "core/FolderSizeUnit.h"
#include "core/MailboxFolders.h"
#include "core/NeighbourHooks.h"
#include "core/PipeUnit.h"
#include "core/RemoteAccountUnit.h"
#include "core/ServicesFuncUnit.h"
#include "core/StructureUnit.h"
#include "core/TemplateUnit.h"
#include "core/TextHelpers.h"
#include "delivery/collection/CollectedDelivery.h"
#include "delivery/collection/IMAPClient.h"
#include "delivery/collection/POP3Client.h"
#include "delivery/storage/MailboxStorage.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/SocketsUnit.h"
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"
#include "platform/Thread.h"

namespace {

// Configuration settings.
constexpr int32_t kMigrationOnSetting = 365;
constexpr int32_t kMigrationServerSetting = 366;
constexpr int32_t kMigrationAnswerAccountSetting = 367;
constexpr int32_t kMigrationLogSetting = 368;
constexpr int32_t kMigrationAddressSourceSetting = 370;  // 2: the session's domain and aliases are not used
constexpr int32_t kMigrationDomainByIPSetting = 372;
constexpr int32_t kMigrationProtocolSetting = 373;       // 0 the caller's, 1 POP3, 2 IMAP
constexpr int32_t kMigratePasswordOnlySetting = 624;
constexpr int32_t kFullAddressLoginsSetting = 115;
constexpr int32_t kLoginSeparatorsSetting = 121;

// AccessMigrationRecord, the batch queueing and both text writers take this lock themselves, and
// they release it before returning. The code here calls none of them while holding it.
constexpr uint8_t kMigrationLock = 3;
// Held while a check session is being created and while a migrated account is checked and saved,
// but not while a session runs.
constexpr uint8_t kMigrationConfigLock = 0;
constexpr int32_t kMigrationCountersCommand = 4100;
// Service message 1536's wparam: check for work, migration ended, messages requested.
constexpr int32_t kMigrationCheck = 1;
constexpr int32_t kMigrationEnded = 2;
constexpr int32_t kMigrationMessagesRequested = 3;
// The scrambled span of a record: the password's 48 bytes.
constexpr size_t kMigratePasswordBytes = 48;

using MR = TMigrateRecord;
using MigU = TUserSettings::User;

// Guards the read-and-raise of the password counter in MigrateAccountOnLogin and the copy made by
// LocalMigrationCounters.
platform::Mutex g_localCountersMu;
TMigrationCounters g_localCounters;  // under g_localCountersMu
// Records read from migrate.dat in this process (tests count the work).
std::atomic<uint64_t> g_recordsRead{0};

// The directory and the name are joined as they stand, so the directory text has to end in its
// separator. An empty directory gives an empty name, which the users of migrate.dat and
// migrate.err treat as a failure instead of opening a file in the current directory.
std::string MigrationFileName(const char* name) {
  const std::string config = GetConfigDir();
  return config.empty() ? std::string() : config + name;
}

// The same call serves both directions: on a plain record before it is written, and on a stored
// one after it is read. The span is the password's length byte and its 47 characters, bytes 64 to
// 111 of the record; the account, state and addresses stay readable in the file.
void ScramblePassword(TMigrateRecord& rec) {
  ScrambleRecord(rec.bytes.data() + MR::kPassword.offset, kMigratePasswordBytes, 0);
}

// Both records must be unscrambled. The match is exact, so whoever builds a record to search with
// has to cut the account to 63 and the password to 47 characters, as the stored one was; an uncut
// longer name would find nothing.
bool SameCredentials(const TMigrateRecord& a, const TMigrateRecord& b) {
  return a.Get(MR::kAccount) == b.Get(MR::kAccount) && a.Get(MR::kPassword) == b.Get(MR::kPassword);
}

// Account and password as one text: equal for records SameCredentials takes as one.
std::string CredentialsKey(const TMigrateRecord& rec) {
  // The zero byte keeps the two parts apart: account "ab" with password "c" and account "a" with
  // password "bc" would otherwise give the same key.
  return rec.Get(MR::kAccount) + std::string(1, '\0') + rec.Get(MR::kPassword);
}

// "%s" replaced by each argument in turn.
std::string FormatText(const std::string& pattern, const std::string& a, const std::string& b = std::string()) {
  // Inserted arguments are not scanned again, so a user name that contains "%s" is printed as it
  // is. With one argument given, a second "%s" becomes empty text; a third one stays in the
  // output.
  std::string out;
  const std::string* args[2] = {&a, &b};
  int next = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // A lone percent sign, also one at the end of the pattern, fails this test and is copied like
    // any other character.
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's' && next < 2) {
      out += *args[next++];
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// Appends text to a file of the configuration folder or the log, creating
// it; secret files get mode 0600 (an existing one is tightened).
bool AppendToFile(const std::string& name, const std::string& text, bool secret) {
  if (name.empty()) return false;
  platform::File file;
  if (file.Open(name, false, platform::FileAccess::Write, platform::FileCreate::OpenOrCreate, secret) != 0)
    return false;
  if (secret) platform::RestrictToOwner(file);
  int64_t size = 0;
  // The file is opened without dropping its contents, so the write position must be moved to the
  // end first; otherwise the new text would overwrite the oldest entries.
  if (file.Size(size) != 0 || file.Seek(size) != 0) return false;
  if (file.Write(text.data(), text.size()) != 0) return false;
  return file.Close() == 0;
}

// Every record of migrate.dat, unscrambled (no lock): false when the file
// cannot be read.
bool ReadAllMigrationRecords(std::vector<TMigrateRecord>& out) {
  out.clear();
  platform::File file;
  if (file.Open(MigrationFileName("migrate.dat"), false, platform::FileAccess::Read,
                platform::FileCreate::OpenExisting) != 0)
    return false;
  for (;;) {
    TMigrateRecord rec;
    size_t got = 0;
    if (file.Read(rec.bytes.data(), rec.bytes.size(), got) != 0) return false;
    // A short read is the normal end of the list: a trailing piece smaller than 256 bytes is not
    // taken as a record. A read error instead returns false, with the records read before it still
    // in out.
    if (got < rec.bytes.size()) return true;
    ++g_recordsRead;
    ScramblePassword(rec);
    out.push_back(rec);
  }
}

void TellPOP3Service(int32_t wparam, bool* delivered = nullptr) {
  // A zero answer counts as not delivered. Callers that pass no pointer do not depend on the
  // service hearing the message.
  const int32_t r = SendServiceMessage(kServicePOP3, kMsgMigration, wparam, 0);
  if (delivered) *delivered = r != 0;
}

}  // namespace

// ---- The migration list ----

bool AccessMigrationRecord(uint8_t kind, TMigrateRecord& rec) {
  // An empty account is refused for all kinds, before the lock is taken or the file is touched or
  // created.
  if (rec.Get(MR::kAccount).empty()) return false;
  try {
    // Declared before the file, so it is destroyed after it: the file is closed before other
    // threads can get in.
    TGlobalLockGuard lock(kMigrationLock);
    const std::string name = MigrationFileName("migrate.dat");
    if (name.empty()) return false;
    platform::File file;
    // Appending may start a new list; a find or an update on a missing file fails at the open and
    // leaves no empty file behind.
    const platform::FileCreate create =
        kind == kMigrationAppend ? platform::FileCreate::OpenOrCreate : platform::FileCreate::OpenExisting;
    if (file.Open(name, false, platform::FileAccess::ReadWrite, create, true) != 0) return false;
    platform::RestrictToOwner(file);
    // The POP3 service changes the file too: hold its lock across processes.
    if (platform::LockFile(file, true) != 0) return false;
    int64_t size = 0;
    if (file.Size(size) != 0) return false;
    // Counts whole records. A file of 600 bytes has 600 / 256 = 2 of them, and the 88 bytes left
    // over are not searched.
    const int64_t count = size / int64_t(kMigrateRecordSize);
    if (kind == kMigrationAppend) {
      // The copy is scrambled, not rec itself, so the caller keeps a plain password and can go on
      // using the record.
      TMigrateRecord out = rec;
      ScramblePassword(out);
      // Written at the first whole-record boundary rather than at the end of the file, so records
      // stay aligned: with 600 bytes the new one goes to offset 512, over the incomplete tail. A
      // failing close also counts as a failed append.
      return file.Seek(count * int64_t(kMigrateRecordSize)) == 0 &&
             file.Write(out.bytes.data(), out.bytes.size()) == 0 && file.Close() == 0;
    }
    if (file.Seek(0) != 0) return false;
    for (int64_t i = 0; i < count; ++i) {
      TMigrateRecord stored;
      size_t got = 0;
      if (file.Read(stored.bytes.data(), stored.bytes.size(), got) != 0 || got < stored.bytes.size()) return false;
      ++g_recordsRead;
      ScramblePassword(stored);
      // The stored record has to be unscrambled before this comparison. The first match ends the
      // search.
      if (!SameCredentials(stored, rec)) continue;
      if (kind == kMigrationUpdate) {
        // All 256 bytes are replaced, not just the state. A caller must therefore carry over the
        // stored fields it wants to keep, such as the login address.
        TMigrateRecord out = rec;
        ScramblePassword(out);
        return file.Seek(i * int64_t(kMigrateRecordSize)) == 0 &&
               file.Write(out.bytes.data(), out.bytes.size()) == 0 && file.Close() == 0;
      }
      // Find and lookup both end here. On a miss rec is left as the caller passed it.
      rec = stored;
      return true;
    }
    return false;
  } catch (...) {
    return false;
  }
}

namespace {

// Appends to migrate.dat, in order, each of records whose account and
// password it does not hold yet (nor an earlier one of records), under
// lock 3 and the file's lock from the read to the write. The file is read
// once, whatever the number of records: queued[i] tells whether record i
// is in the file now (already there, or appended).
void QueueMigrationRecords(const std::vector<TMigrateRecord>& records, std::vector<uint8_t>& queued) {
  // Cleared first, so that an early return, whether for a missing name, a failed lock or a failed
  // read, reports the records as not queued.
  queued.assign(records.size(), 0);
  if (records.empty()) return;
  try {
    TGlobalLockGuard lock(kMigrationLock);
    const std::string name = MigrationFileName("migrate.dat");
    if (name.empty()) return;
    platform::File file;
    if (file.Open(name, false, platform::FileAccess::ReadWrite, platform::FileCreate::OpenOrCreate, true) != 0)
      return;
    platform::RestrictToOwner(file);
    if (platform::LockFile(file, true) != 0) return;
    int64_t size = 0;
    if (file.Size(size) != 0) return;
    const int64_t count = size / int64_t(kMigrateRecordSize);
    // The whole records are read in one go, and the set built from them replaces a search of the
    // file for each new record.
    std::vector<uint8_t> stored(size_t(count) * kMigrateRecordSize);
    size_t got = 0;
    // A list that was just created has nothing to read, so the read is skipped; for an existing
    // one, anything less than the full size stops before the file is changed.
    if (!stored.empty() &&
        (file.Seek(0) != 0 || file.Read(stored.data(), stored.size(), got) != 0 || got < stored.size()))
      return;
    std::unordered_set<std::string> held;
    for (int64_t i = 0; i < count; ++i) {
      TMigrateRecord rec;
      std::memcpy(rec.bytes.data(), stored.data() + size_t(i) * kMigrateRecordSize, kMigrateRecordSize);
      ++g_recordsRead;
      ScramblePassword(rec);
      held.insert(CredentialsKey(rec));
    }
    std::string out;
    std::vector<size_t> appended;
    for (size_t i = 0; i < records.size(); ++i) {
      // The flag stays 0, so a request line without a user name makes the whole request report
      // false.
      if (records[i].Get(MR::kAccount).empty()) continue;
      // The insert both tests and remembers the key, so repeats inside the batch are caught too.
      // For new lines A, B, A the file gets A and B, and all three count as queued. A record
      // already in the file is not rewritten and keeps its state.
      if (!held.insert(CredentialsKey(records[i])).second) {
        queued[i] = 1;
        continue;
      }
      TMigrateRecord written = records[i];
      ScramblePassword(written);
      out.append(reinterpret_cast<const char*>(written.bytes.data()), written.bytes.size());
      appended.push_back(i);
    }
    // Everything was known already: the file is left untouched and the flags set above stand.
    if (out.empty()) return;
    // The new records go out in a single write, starting after the last whole record, and their
    // flags are raised after the close has succeeded as well.
    if (file.Seek(count * int64_t(kMigrateRecordSize)) != 0 || file.Write(out.data(), out.size()) != 0 ||
        file.Close() != 0)
      return;
    for (size_t i : appended) queued[i] = 1;
  } catch (...) {
  }
}

}  // namespace

// ---- The log and the error file ----

bool WriteMigrationLog(uint32_t threadId, const std::string& text) {
  try {
    TGlobalLockGuard lock(kMigrationLock);
    const std::string path = Trim(ConfigText(kMigrationLogSetting));
    if (path.empty()) return false;
    char id[16];
    std::snprintf(id, sizeof id, "%08X", threadId);
    // Taking the first line of text keeps one call to one log line, even when a user name or
    // message contains a line break.
    const std::string line =
        "[" + std::string(id) + "] " + Rfc822DateNow(false, false) + " " + Trim(GetFieldByIndex(text, 0, '\n')) + "\r\n";
    return AppendToFile(path, line, false);
  } catch (...) {
    return false;
  }
}

void WriteMigrationLog(const std::string& text) { WriteMigrationLog(platform::CurrentThreadId(), text); }

bool WriteMigrationError(const std::string& text) {
  try {
    TGlobalLockGuard lock(kMigrationLock);
    // Unlike the log, the text is written whole, so an entry may span several lines.
    return AppendToFile(MigrationFileName("migrate.err"), text + "\r\n", true);
  } catch (...) {
    return false;
  }
}

// ---- The check against the migration server ----

bool CheckRemoteAccount(const std::string& user, const std::string& password, bool imap) {
  // Fills in the parameters of a client session, starts it on its own thread and waits for it; a
  // nonzero return value of that thread means that the login worked. A bad port, a session that
  // could not be created and an exception all give false, so the caller cannot tell them from a
  // wrong password.
  if (user.empty() || password.empty()) return false;
  TPOP3SessionParams p;
  TRASettings& ra = p.remoteAccount;
  ra.kText796.Set(ra.bytes, CutTo(user, 127));
  ra.kText1054.Set(ra.bytes, CutTo(password, 127));
  ra.kSwitch1050.Set(ra.bytes, imap);
  // The protocol's usual port goes in as the fallback, and the parsed port comes back in the same
  // variable.
  int32_t port = imap ? 143 : 110;
  ParseHostPort(ConfigText(kMigrationServerSetting), port, p.hostIP, p.hostName, port);
  // Has to come before the narrowing to 16 bits, where 65536 would turn into 0.
  if (port <= 0 || port > 65535) return false;
  p.port = uint16_t(port);
  // STLS or STARTTLS when the server offers it: the password does not
  // cross in clear to a server that can do better.
  p.security = 0;
  p.mode = 1;
  try {
    if (imap) {
      TThreadClientSocket::Ptr<TIMAPClientThread> session;
      {
        // The lock covers the creation of the session and ends with this block. The wait below can
        // last as long as the network dialogue and must not hold up other users of the lock.
        TGlobalLockGuard lock(kMigrationConfigLock);
        session = TThreadClientSocket::Create<TIMAPClientThread>(p);
      }
      if (!session) return false;
      session->WaitUntilDone();
      return session->ReturnValue() != 0;
    }
    TThreadClientSocket::Ptr<TPOP3ClientThread> session;
    {
      TGlobalLockGuard lock(kMigrationConfigLock);
      session = TThreadClientSocket::Create<TPOP3ClientThread>(p);
    }
    if (!session) return false;
    // The return value is read after the wait, once the session has finished.
    session->WaitUntilDone();
    return session->ReturnValue() != 0;
  } catch (...) {
    return false;
  }
}

// ---- The login-time migration ----

bool MigrateAccountOnLogin(bool& enabled, TMigrateRecord& rec, bool& pending, uint8_t* account,
                           const std::string& name, const std::string& password, const std::string& loginIP,
                           bool imap) {
  // Cleared at the start, so account stays all zeros unless the answering account is copied in at
  // the end. That includes the true result for a password that was taken over: there the buffer
  // holds no account.
  if (account) std::memset(account, 0, kUserSettingsSize);
  enabled = ConfigOn(kMigrationOnSetting);
  rec = TMigrateRecord();
  // The record uses cut texts, while the remote check and the password change below get the full
  // name and password.
  rec.Set(MR::kAccount, CutTo(name, 63));
  rec.Set(MR::kPassword, CutTo(password, 47));
  rec.Set(MR::kLoginIP, CutTo(loginIP, 14));
  const int64_t protocolChoice = ConfigNumber(kMigrationProtocolSetting);
  // Setting 0 follows the protocol of the login, 2 forces IMAP, and other values, such as 1, mean
  // POP3.
  const bool useIMAP = protocolChoice == 0 ? imap : protocolChoice == 2;
  rec.Set(MR::kProtocol, useIMAP ? kMigrateIMAP : kMigratePOP3);
  WriteMigrationLog(FormatText("Checking '%s' on the remote server '%s'...", name,
                               ConfigText(kMigrationServerSetting)));
  bool result = false;
  // The search overwrites its argument on a match. Searching with a copy leaves rec as the record
  // made for this login.
  TMigrateRecord stored = rec;
  // Credentials already on the list are not checked against the remote server again. Of the known
  // states, a queued record alone lets the login be answered; a finished or started one ends in
  // false.
  if (AccessMigrationRecord(kMigrationFind, stored)) {
    const uint8_t state = stored.Get(MR::kState);
    if (state == kMigrationQueued) {
      pending = true;
      WriteMigrationLog("Account already being migrated");
      result = true;
    } else if (state == kMigrationDone) {
      WriteMigrationLog("Account was already migrated");
    } else {
      WriteMigrationLog("Account already being migrated but was not finished");
    }
    TellPOP3Service(kMigrationCheck);
  } else if (!CheckRemoteAccount(name, password, useIMAP)) {
    // Nothing is recorded, so the next login with these credentials asks the remote server again.
    WriteMigrationLog(FormatText("'%s' not found on the remote server", name));
    return false;
  } else if (!ConfigOn(kMigratePasswordOnlySetting)) {
    WriteMigrationLog(FormatText("'%s' found on the remote server and will be migrated", name));
    pending = false;
    rec.Set(MR::kState, kMigrationQueued);
    AccessMigrationRecord(kMigrationAppend, rec);
    // Sent after the append, so that the service finds the new record when it looks for work.
    TellPOP3Service(kMigrationCheck);
    result = true;
  } else if (SetAccountPasswordByAddress(name, password)) {
    WriteMigrationLog(FormatText("Password for '%s' migrated", name));
    pending = false;
    // Stored as finished at once, since there is nothing to download. A later failed login with
    // the same credentials finds this record and does not change the password again.
    rec.Set(MR::kState, kMigrationDone);
    AccessMigrationRecord(kMigrationAppend, rec);
    {
      // The counter is read and written back in two steps; without the mutex two logins at the
      // same time could lose one of the counts.
      std::lock_guard<platform::Mutex> hold(g_localCountersMu);
      const int32_t n = g_localCounters.kPasswordsMigrated.Get(g_localCounters.bytes);
      g_localCounters.kPasswordsMigrated.Set(g_localCounters.bytes, n + 1);
    }
    return true;
  } else {
    WriteMigrationLog(FormatText("Can not change password for '%s'", name));
    return false;
  }
  if (!result) return false;
  // The login is answered by the account of setting 367 while it waits.
  TUserSettings answer;
  // If this account cannot be found the login is refused, but the queued record stays and its
  // migration goes ahead.
  if (!FindAccountByAddress(ConfigText(kMigrationAnswerAccountSetting), answer.bytes, true)) return false;
  if (account) std::memcpy(account, answer.bytes.data(), kUserSettingsSize);
  return true;
}

// ---- Requests and the finishing check ----

namespace {

// What a request line asks for.
enum class TRequestedLine : uint8_t {
  kRecord,   // the record to queue
  kRefused,  // refused (and logged): the line's result is false
  kBroken,   // an exception while it was read: nothing to queue, result true
};

// The record a request line "user:password[:local address]" queues.
TRequestedLine RequestedMigrationRecord(const std::string& line, const std::string& domain, bool createAccounts,
                                        TMigrateRecord& rec) {
  try {
    // Starts from an empty record, so nothing is left over from what the caller passed in.
    rec = TMigrateRecord();
    const std::string user = GetFieldByIndex(line, 0, ':');
    rec.Set(MR::kAccount, CutTo(user, 63));
    rec.Set(MR::kPassword, CutTo(GetFieldByIndex(line, 1, ':'), 47));
    // There is no login whose protocol could be followed here, so setting 0 gives IMAP, as 2 does;
    // 1 alone gives POP3.
    rec.Set(MR::kProtocol, ConfigNumber(kMigrationProtocolSetting) == 1 ? kMigratePOP3 : kMigrateIMAP);
    // The state for moving messages only. It is raised to queued below when an account is to be
    // created.
    rec.Set(MR::kState, kMigrationStarted);
    std::string local = GetFieldByIndex(line, 2, ':');
    if (local.empty()) {
      const size_t at = user.find('@');
      if (at != std::string::npos) local = user.substr(at + 1);
      if (local.empty()) local = domain;
      if (local.empty()) local = GetDomainNameByIndex(0);
    }
    if (local.find('@') == std::string::npos) local = user.substr(0, user.find('@')) + "@" + local;
    rec.Set(MR::kLocalAddress, CutTo(local, 126));
    if (createAccounts) {
      rec.Set(MR::kState, kMigrationQueued);
      // Checked for account creation only: a request for messages alone may name an account that
      // exists.
      if (IsLocalAccount(rec.Get(MR::kLocalAddress))) {
        WriteMigrationLog(FormatText("Local account '%s' already exists, cannot migrate", rec.Get(MR::kLocalAddress)));
        return TRequestedLine::kRefused;
      }
    }
    return TRequestedLine::kRecord;
  } catch (...) {
    return TRequestedLine::kBroken;
  }
}

// Queues the lines (each as CreateMigrationAccount does) with one read of
// migrate.dat for them all: true when every line was queued.
bool QueueRequestedLines(const std::vector<std::string>& lines, const std::string& domain, bool createAccounts) {
  // Refused lines and records that could not be queued turn this to false, but the remaining lines
  // are still queued. A false result therefore does not mean that the list was left unchanged.
  bool result = true;
  std::vector<TMigrateRecord> records;
  for (const std::string& line : lines) {
    TMigrateRecord rec;
    const TRequestedLine read = RequestedMigrationRecord(line, domain, createAccounts, rec);
    if (read == TRequestedLine::kRefused) result = false;
    if (read == TRequestedLine::kRecord) records.push_back(rec);
  }
  std::vector<uint8_t> queued;
  QueueMigrationRecords(records, queued);
  // The flags belong to the collected records, not to the lines, whose positions shift when one
  // was refused or broken.
  for (uint8_t q : queued)
    if (!q) result = false;
  return result;
}

}  // namespace

bool CreateMigrationAccount(const std::string& line, const std::string& domain, bool createAccounts) {
  return QueueRequestedLines({line}, domain, createAccounts);
}

bool RequestMessageMigration(bool single, const std::string& user, const std::string& password,
                             const std::string& domain, const std::string& list, bool createAccounts) {
  bool result = true;
  if (single) {
    // Goes through the same line parser as a list. An empty domain leaves the third field empty,
    // and the parser's fallbacks then choose one.
    result = CreateMigrationAccount(user + ":" + password + ":" + domain, domain, createAccounts);
  } else {
    TStringArray items;
    SplitToArray(list, '\n', items, true);
    result = QueueRequestedLines(items, domain, createAccounts);
  }
  bool delivered = false;
  // Sent after queueing, and also when some lines failed, so that the service can work on those
  // that got in.
  TellPOP3Service(createAccounts ? kMigrationCheck : kMigrationMessagesRequested, &delivered);
  if (!delivered) WriteMigrationLog("Could not send migration request to the server");
  // Records stay queued when the message was not delivered. Repeating the request finds them in
  // the list and counts them as queued, so it adds no duplicates.
  return result && delivered;
}

// Any queued record decides the answer at once. With the states done and started the loop ends
// with allDone false, so the service is told of the end and the answer is 0; with done records
// alone it is 2 and that message is not sent.
int FinishMigration() {
  TellPOP3Service(kMigrationCheck);
  std::vector<TMigrateRecord> records;
  // The result is not needed: a missing file leaves the list empty, which counts as all done.
  ReadAllMigrationRecords(records);
  bool allDone = true;
  for (const TMigrateRecord& rec : records) {
    if (rec.Get(MR::kState) == kMigrationQueued) return 1;
    if (rec.Get(MR::kState) != kMigrationDone) allDone = false;
  }
  if (allDone) return 2;
  TellPOP3Service(kMigrationEnded);
  return 0;
}

// ---- Counters ----

bool QueryMigrationCounters(std::span<uint8_t, kMigrationCountersSize> block) {
  // Zeros are what the caller sees after a failure, and also in the part that a short reply does
  // not fill.
  std::fill(block.begin(), block.end(), uint8_t(0));
  try {
    if (!ConfigOn(kMigrationOnSetting)) return false;
    TPipeClient pipe(GetServerServiceName(kServicePOP3, false, false));
    if (!pipe.Connected()) return false;
    uint8_t command[4];
    // Sent low byte first whatever the machine's own order: 4100 is 0x1004, so the bytes are 04 10
    // 00 00.
    for (int i = 0; i < 4; ++i) command[i] = uint8_t(uint32_t(kMigrationCountersCommand) >> (8 * i));
    int32_t written = 0;
    if (!pipe.WriteBuffer(command, 4, written) || written != 4) return false;
    // The block may come in pieces: read until it is complete or the
    // service has closed after a shorter reply (what came is kept).
    std::array<uint8_t, kMigrationCountersSize> reply{};
    int32_t got = 0;
    bool closed = false;
    // A short reply is accepted if the service closed the pipe after at least one byte. After 24
    // bytes and a close, the five counters are filled and both date-times stay zero. An incomplete
    // read without a close is a failure, and its bytes do not reach the caller's block.
    if (!pipe.ReadFully(reply.data(), int32_t(reply.size()), got, &closed) && !(closed && got > 0)) return false;
    std::memcpy(block.data(), reply.data(), size_t(got));
    return true;
  } catch (...) {
    std::fill(block.begin(), block.end(), uint8_t(0));
    return false;
  }
}

uint64_t MigrationRecordsReadForTest() { return g_recordsRead.load(); }

TMigrationCounters LocalMigrationCounters() {
  // The copy is made under the mutex, so the caller gets a consistent snapshot that later logins
  // do not change.
  std::lock_guard<platform::Mutex> hold(g_localCountersMu);
  return g_localCounters;
}

// ---- The end of a migration session ----

namespace {

// Creates the local account of a domain migration under lock 0 and the
// mailbox folder claim: false when its alias or its mailbox folder is
// taken, a name breaks the rules or the save fails.
bool CreateMigratedAccount(const std::string& alias, const std::string& domain, const std::string& password,
                           TUserSettings& account) {
  // The type's defaults and the domain's template are applied before the account's own alias,
  // name, mailbox and password are set, so that those values have the last word.
  TUserSettings::kType.Set(account.bytes, kAccountUser);
  ApplyAccountTypeDefaults(account.bytes);
  ApplyAccountTemplate("|" + domain, account.bytes, "", false);
  TUserSettings::kAliases.Set(account.bytes, CutTo(alias, 255));
  TUserSettings::kNameText.Set(account.bytes, CutTo(alias, 254));
  MigU::kMailbox.Set(account.bytes, CutTo(alias, 127));
  // The migrated account keeps the password it had on the old server.
  MigU::kPassword.Set(account.bytes, CutTo(password, 127));
  MigU::kMailboxPath.Set(account.bytes, CutTo(MakeDefaultMailboxPath(domain, alias, GetDomainMailboxRoot(domain)), 127));
  // Lock, folder claim and users file lock are held together from the checks to the save.
  // Otherwise another creation could take the alias or the folder after it was found free.
  TGlobalLockGuard lock(kMigrationConfigLock);
  TMailboxFolderClaim claim;
  if (!claim.ok()) return false;
  TUsersFileLock usersLock(domain, true);
  if (!usersLock.ok()) return false;
  // The empty test comes first and short-circuits the rest. The mailbox name is tested apart from
  // the alias because it was cut to 127 characters and follows its own rule.
  if (alias.empty() || !IsAliasAvailable(domain, alias) || !IsValidAccountName(alias, true) ||
      !IsValidAccountName(MigU::kMailbox.Get(account.bytes), false) ||
      IsMailboxLoginTaken(MigU::kMailbox.Get(account.bytes), password, alias, domain) || LeavesItsFolder(account.bytes))
    return false;
  // Filled in by the save but not used here: the caller learns just whether the account was
  // stored.
  int32_t index = -1;
  bool folderTaken = false;
  return SaveAccountFolderFree(domain, account.bytes, index, folderTaken);
}

// Moves the downloaded messages of folder into the account's mailbox: the
// UIDL file becomes migrateuidl.dat, each "p.tmp" file a new ".tmp" file,
// an IMAP mailbox is converted, the rest is moved and the folder removed.
void MoveMigratedMessages(const TUserSettings& account, const std::string& download, const std::string& uidlFile) {
  const std::string mailbox = GetMailboxPath(MigU::kMailboxPath.Get(account.bytes), false, "");
  if (mailbox.empty()) return;
  ForceDirectoriesByName(mailbox, false);
  // Done before the test for a download folder, so the UIDL file is taken along even when there is
  // no folder to move.
  if (!uidlFile.empty() && FileExistsByName(uidlFile, false))
    MoveFileByName(uidlFile, mailbox + "migrateuidl.dat", false);
  if (download.empty()) return;
  // The names are collected first and the files renamed after the search is closed, so the
  // renaming does not disturb the listing it depends on.
  std::vector<std::string> downloaded;
  TSearchRecUTF8 search;
  for (int e = FindFirstWide(download + "*p.tmp", 0, search); e == 0; e = FindNextWide(search)) {
    if ((search.Attr & faDirectory) == 0) downloaded.push_back(search.Name);
  }
  FindCloseWide(search);
  for (const std::string& name : downloaded) {
    // A new unique name in the target mailbox keeps a downloaded message from colliding with a
    // file that is already there.
    const std::string target = MakeUniqueFileName(mailbox, ".tmp", true, false, true);
    if (!target.empty()) RenameFileTracked(download + name, target, false);
  }
  if (MigU::kMailboxType.Get(account.bytes) != 0)
    ConvertMailboxMessages(MigU::kMailboxPath.Get(account.bytes), false, false, false);
  TransferFolderFilesTracked(download, mailbox, "", true, true, false);
  // Comes last, since it removes the whole folder with whatever the steps above have left in it.
  DeleteDirTree(download, "", true, false);
}

}  // namespace

// Finds the session's record by its credentials, works out the new state, writes it back and logs
// the result. Mode 2 goes on to create the account and move the messages; the other modes stop
// after the log line. Exceptions end here and do not reach the closing session.
void CompleteAccountMigration(TPOP3ClientConnection& session, uint8_t mode, bool loginFailed, bool passComplete) {
  try {
    const TRASettings ra = session.RemoteAccount();
    const std::string user = ra.kText796.Get(ra.bytes);
    if (user.empty()) return;
    TMigrateRecord rec;
    // The same cuts as when the record was queued; without them the search and the update would
    // miss the record of a long name or password.
    rec.Set(MR::kAccount, CutTo(user, 63));
    rec.Set(MR::kPassword, CutTo(ra.kText1054.Get(ra.bytes), 47));
    rec.Set(MR::kProtocol, ra.kSwitch1050.Get(ra.bytes) ? kMigrateIMAP : kMigratePOP3);
    TMigrateRecord stored = rec;
    const bool found = AccessMigrationRecord(kMigrationLookup, stored);
    std::string alias, domain;
    if (mode == 2) {
      std::string aliases = session.Get(TPOP3ClientConnection::kAliases);
      domain = session.Get(TPOP3ClientConnection::kDomain);
      // With aliases and domain cleared, the address comes from the login name, the login's IP or
      // the fallbacks below.
      if (ConfigNumber(kMigrationAddressSourceSetting) == 2) {
        aliases.clear();
        domain.clear();
      }
      alias = GetFieldByIndex(aliases, 0, ';');
      if (ConfigOn(kFullAddressLoginsSetting)) {
        const std::string login = ConfigOn(kLoginSeparatorsSetting) ? NormalizeLoginAddress(user) : user;
        const size_t at = login.find('@');
        if (at != std::string::npos) {
          alias = login.substr(0, at);
          domain = login.substr(at + 1);
        }
      }
      // Applied after the login name, so a domain found by IP wins over it; the alias is kept. The
      // IP is the one stored when the login queued the account, hence the need for a found record.
      if (ConfigOn(kMigrationDomainByIPSetting) && found) {
        const int32_t index = FindDomainByIP(stored.Get(MR::kLoginIP));
        if (index >= 0) domain = GetDomainNameByIndex(index);
      }
      // The fallbacks come last and fill just what is still empty. User "joe" with no other source
      // ends up as joe at the first domain.
      if (domain.empty()) domain = GetDomainNameByIndex(0);
      if (alias.empty()) alias = user.substr(0, user.find('@'));
      rec.Set(MR::kLocalAddress, CutTo(alias + "@" + domain, 126));
      // The update replaces the whole record, so the stored login address has to be copied into
      // the new one.
      if (found) rec.Set(MR::kLoginIP, stored.Get(MR::kLoginIP));
      // The record leaves the queued state before the account is created. If the creation fails it
      // stays started, and FinishMigration no longer waits for it.
      rec.Set(MR::kState, kMigrationStarted);
    } else {
      // Keeps the local address and login IP from the earlier pass; only the state changes.
      if (found) rec = stored;
      // A last pass that left messages on the old server has not finished
      // the migration: the account stays started.
      rec.Set(MR::kState, mode == 3 && passComplete ? kMigrationDone : kMigrationStarted);
    }
    // Overrides the state chosen above: an account whose remote login fails is closed, so it does
    // not keep the migration from ending.
    if (loginFailed) rec.Set(MR::kState, kMigrationDone);
    // Rewrites an existing record; if the list holds none with these credentials, nothing is
    // added.
    AccessMigrationRecord(kMigrationUpdate, rec);
    if (loginFailed) {
      WriteMigrationLog(FormatText("Could not migrate '%s' from the remote server", user));
      return;
    }
    const std::string count = std::to_string(session.Get(TPOP3ClientConnection::kHandledCount));
    if (mode == 3)
      WriteMigrationLog(FormatText(passComplete ? "'%s' migration finished, %s additional messages"
                                                : "'%s' migration not finished, %s additional messages",
                                   user, count));
    else
      WriteMigrationLog(FormatText("Messages for '%s' migrated, %s messages", user, count));
    if (mode != 2) return;
    const std::string local = rec.Get(MR::kLocalAddress);
    const std::string download = GetCollectorFolder(session, false);
    TUserSettings account;
    // On failure the messages are not touched: they stay in the download folder, whose path goes
    // to migrate.err for the manual work.
    if (!CreateMigratedAccount(alias, domain, rec.Get(MR::kPassword), account)) {
      WriteMigrationLog(FormatText(
          "Error, '%s' cannot be created, alias or mailbox violation. Additional info in error log.", local));
      WriteMigrationError(FormatText(
          "You have to create and trim this account manually.\r\nDownloaded messages for the account can be found in %s",
          download));
      return;
    }
    std::string uidlFile;
    ResolveRemoteAccountBase(ra.kSideFileBase.Get(ra.bytes), uidlFile);
    MoveMigratedMessages(account, download, uidlFile);
    WriteMigrationLog(FormatText("'%s' migrated, %s messages", local, count));
  } catch (...) {
  }
}

// ---- Hook entries ----

namespace {

// The caller's buffer must hold kMigrationCountersSize bytes, since the raw pointer carries no
// length.
bool HookQueryMigrationCounters(uint8_t* counters) {
  if (!counters) return false;
  return QueryMigrationCounters(std::span<uint8_t, kMigrationCountersSize>(counters, kMigrationCountersSize));
}

bool HookMigrateAccountOnLogin(bool& migrationOn, uint8_t* migrationRecord, bool& queued, uint8_t* account,
                               const std::string& login, const std::string& password,
                               const std::string& peerAddress, uint8_t protocol) {
  // The record is built locally, so a caller may pass no buffer for it. When there is one it is
  // filled on a false result too, with the password in plain form.
  TMigrateRecord rec;
  const bool result = MigrateAccountOnLogin(migrationOn, rec, queued, account, login, password, peerAddress,
                                            protocol == kMigrateIMAP);
  if (migrationRecord) std::memcpy(migrationRecord, rec.bytes.data(), kMigrateRecordSize);
  return result;
}

void InstallMigrationHooks(TNeighbourHooks& hooks) {
  hooks.QueryMigrationCounters = HookQueryMigrationCounters;
  hooks.RequestMessageMigration = RequestMessageMigration;
  hooks.FinishMigration = FinishMigration;
  hooks.MigrateAccountOnLogin = HookMigrateAccountOnLogin;
}

// The initializer registers the installer during static initialization, before this program part
// is called; the constant exists to hold that call.
const bool kMigrationHooksInstalled = AddNeighbourHooksInstaller(InstallMigrationHooks);

}  // namespace
