// Account migration: moving accounts from another mail server (the
// migration server) to this one. The running POP3 service downloads; this
// unit keeps the state that drives it and talks to that service:
//   - migrate.dat, the migration list (TMigrateRecord images, password
//     scrambled in the file), and migrate.err, both in the configuration
//     folder with mode 0600;
//   - the migration log (the path of setting 368; blank: no log);
//   - the login-time migration (MigrateAccountOnLogin) with its check of
//     the credentials against the migration server (CheckRemoteAccount);
//   - the administrative requests (RequestMessageMigration), the finishing
//     check (FinishMigration) and the service's counters;
//   - what a client session in a migration mode (2 to 4) reports when it
//     closes (CompleteAccountMigration).
// migrate.dat, the log and migrate.err are changed under global lock 3.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "core/NeighbourHooks.h"
#include "platform/Record.h"

class TPOP3ClientConnection;

constexpr size_t kMigrateRecordSize = 256;

// One account of the migration list.
struct TMigrateRecord {
  using SS = platform::ShortStringField;
  static constexpr SS kAccount{0, 63};    // the remote user name
  static constexpr SS kPassword{64, 47};  // plain in memory, scrambled (48 bytes, phase 0) in the file
  static constexpr SS kLoginIP{112, 14};  // the login that queued the account
  static constexpr platform::ByteField kProtocol{127};
  static constexpr platform::ByteField kState{128};
  static constexpr SS kLocalAddress{129, 126};

  template <typename F>
  auto Get(const F& field) const {
    return field.Get(bytes);
  }
  template <typename F, typename V>
  void Set(const F& field, const V& value) {
    field.Set(bytes, value);
  }

  std::array<uint8_t, kMigrateRecordSize> bytes{};
};

static_assert(platform::Contiguous<TMigrateRecord::kAccount, TMigrateRecord::kPassword, TMigrateRecord::kLoginIP,
                                   TMigrateRecord::kProtocol, TMigrateRecord::kState,
                                   TMigrateRecord::kLocalAddress>());
static_assert(TMigrateRecord::kAccount.offset == 0 && TMigrateRecord::kPassword.offset == 64 &&
              TMigrateRecord::kLoginIP.offset == 112 && TMigrateRecord::kProtocol.offset == 127 &&
              TMigrateRecord::kState.offset == 128 && TMigrateRecord::kLocalAddress.offset == 129 &&
              platform::EndOf(TMigrateRecord::kLocalAddress) == kMigrateRecordSize);

// Protocols and states of a record.
constexpr uint8_t kMigratePOP3 = 0;
constexpr uint8_t kMigrateIMAP = 1;
constexpr uint8_t kMigrationQueued = 0;      // login-time or with account creation: to be created
constexpr uint8_t kMigrationStarted = 1;     // messages only, or started and not finished
constexpr uint8_t kMigrationDone = 2;

// Kinds of AccessMigrationRecord.
constexpr uint8_t kMigrationFind = 0;
constexpr uint8_t kMigrationAppend = 1;
constexpr uint8_t kMigrationUpdate = 2;
constexpr uint8_t kMigrationLookup = 3;  // a find, as kind 0

// The counters of the POP3 service: five 32-bit counters and two date-times.
struct TMigrationCounters {
  static constexpr platform::Int32Field kCounter0{0};
  static constexpr platform::Int32Field kCounter1{4};
  static constexpr platform::Int32Field kCounter2{8};
  static constexpr platform::Int32Field kPasswordsMigrated{12};
  static constexpr platform::Int32Field kCounter4{16};
  static constexpr platform::BytesField kUnused20{20, 4};
  static constexpr platform::DoubleField kDate1{24};
  static constexpr platform::DoubleField kDate2{32};
  std::array<uint8_t, kMigrationCountersSize> bytes{};
};
static_assert(platform::Contiguous<TMigrationCounters::kCounter0, TMigrationCounters::kCounter1,
                                   TMigrationCounters::kCounter2, TMigrationCounters::kPasswordsMigrated,
                                   TMigrationCounters::kCounter4, TMigrationCounters::kUnused20,
                                   TMigrationCounters::kDate1, TMigrationCounters::kDate2>());
static_assert(TMigrationCounters::kDate2.offset == 32 &&
              platform::EndOf(TMigrationCounters::kDate2) == kMigrationCountersSize);

// Reads or changes migrate.dat under global lock 3: kinds 0 and 3 copy the
// first record with rec's account and password (exact) into rec, 2
// overwrites it with rec, 1 appends rec (creating the file). False when
// rec's account is empty, nothing matched or the file could not be used.
bool AccessMigrationRecord(uint8_t kind, TMigrateRecord& rec);

// Appends "[" thread id (8 upper-case hex digits) "] " date " " + the first
// line of text, trimmed, to the migration log under lock 3. False when no
// log path is set (blank counts as none) or the file cannot be written.
bool WriteMigrationLog(uint32_t threadId, const std::string& text);
// The same with the calling thread's id (CurrentThreadId); the result is
// ignored.
void WriteMigrationLog(const std::string& text);

// Appends text and CR LF to migrate.err under lock 3.
bool WriteMigrationError(const std::string& text);

// Whether user and password log in on the migration server (setting 366;
// port 143 for IMAP, 110 for POP3 when none is given): a check session,
// waited for on the calling thread. It uses STLS or STARTTLS when the
// server offers it. False at once for an empty user or password.
bool CheckRemoteAccount(const std::string& user, const std::string& password, bool imap);

// The login-time migration of a login that failed locally. enabled gets
// setting 365; rec the record made for the login; pending whether the
// account waits for its migration; account (kUserSettingsSize bytes) is
// zero-filled and gets the record of setting 367's account when that
// answers the login.
bool MigrateAccountOnLogin(bool& enabled, TMigrateRecord& rec, bool& pending, uint8_t* account,
                           const std::string& name, const std::string& password, const std::string& loginIP,
                           bool imap);

// Zero-fills the block; with setting 365 on asks the POP3 service (command
// 4100 on its pipe) and copies up to 40 bytes of the reply. True when the
// request went out and a reply came.
bool QueryMigrationCounters(std::span<uint8_t, kMigrationCountersSize> block);

// The counters this process changed itself (a password taken over at a
// login raises kPasswordsMigrated).
TMigrationCounters LocalMigrationCounters();

// Queues one "user:password[:local address]" line; domain is the request's
// domain (used when the line names none). With createAccounts the record
// waits for account creation and an existing local account refuses it.
bool CreateMigrationAccount(const std::string& line, const std::string& domain, bool createAccounts);

// Queues one account (single) or every non-empty line of list, then tells
// the POP3 service (message 1536, wparam 1 with createAccounts, else 3).
// True when every line was queued and the message went out. The lines of a
// list are queued with one read of migrate.dat for them all.
bool RequestMessageMigration(bool single, const std::string& user, const std::string& password,
                             const std::string& domain, const std::string& list, bool createAccounts);

// 1 while a record waits for account creation; 2 when every record is
// migrated (also without migrate.dat); else 0 after the service was told
// that the migration has ended.
int FinishMigration();

// Tests: the records read from migrate.dat in this process so far.
uint64_t MigrationRecordsReadForTest();

// The end of a migration session: rec as the session left it, the
// migration mode (2 to 4), whether the login failed and whether the pass
// took every message of the server (none left there: passed over, not
// handed over, or behind a dialogue that ended early). Updates the
// session's record in migrate.dat; in mode 2 creates the local account and
// moves the downloaded messages into its mailbox. The last pass (mode 3)
// records the account as migrated only when it was complete; otherwise the
// account stays started, for a later pass.
void CompleteAccountMigration(TPOP3ClientConnection& rec, uint8_t mode, bool loginFailed, bool passComplete);
