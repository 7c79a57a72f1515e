// The small files a user account keeps in its mailbox folder besides its
// record, and the mailbox quota check with its warning: access times
// (useraccess.dat), daily sending counters (limits.dat, also per domain),
// the quota-warning flag (flags.dat), the activity marker (active.dat),
// failed logins (login.dat), and the whole files other units keep there
// through LoadSideFile and SaveSideFile (rules, autoresponder text, the
// password-change stamp).
//
// Times are day counts since 1899-12-30 in local time (platform/DateTime.h)
// from the injectable clock. Every file error is swallowed: a time or
// counter that cannot be written is not kept, and nothing else changes.
//
// The read-modify-write of useraccess.dat and limits.dat is serialised: one
// mutex per file in the process and an exclusive flock on the file across
// processes, so concurrent updates each count. Files are replaced whole
// through a temporary file.
//
// The mailbox folder may be written by the account's own sessions, so a
// side file is opened without following a link and replaced by a rename in
// its folder: a link in place of one reads as a file that cannot be read
// (or, for the counters, as zeros), is replaced by a regular file on the
// next write and deleted as a link; its target is never read or changed.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "core/AccountRecord.h"
#include "platform/Record.h"

// ---------------------------------------------------------------------------
// File names (in the account's mailbox folder)

constexpr const char* kUserAccessFileName = "useraccess.dat";
constexpr const char* kSendLimitsFileName = "limits.dat";
constexpr const char* kQuotaFlagFileName = "flags.dat";
constexpr const char* kActivityFileName = "active.dat";
constexpr const char* kFailedLoginFileName = "login.dat";
// The autoresponder's per-account state, deleted by every save of a user.
constexpr const char* kResponderStateFileName = "respond.dat";

// ---------------------------------------------------------------------------
// Records

constexpr size_t kUserAccessSize = 160;
constexpr size_t kSendLimitsSize = 16;
constexpr size_t kFailedLoginSize = 24;

// useraccess.dat: the last access of each kind and the peer addresses.
struct TUserAccessRecord {
  std::array<uint8_t, kUserAccessSize> bytes{};

  static constexpr platform::DoubleField kLastSent{0};              // kind 0
  static constexpr platform::DoubleField kLastReceived{8};          // kind 1
  static constexpr platform::DoubleField kLastLogin{16};            // kinds 2 and 3
  static constexpr platform::ShortStringField kLoginAddress{24, 63};  // kept when the new one is empty
  static constexpr platform::DoubleField kLastMailboxLogin{88};     // kind 3
  static constexpr platform::ShortStringField kMailboxLoginAddress{96, 63};
};

// limits.dat: the day the counters belong to and what was sent that day.
struct TSendLimitsRecord {
  std::array<uint8_t, kSendLimitsSize> bytes{};

  static constexpr platform::DoubleField kDay{0};  // a whole date
  static constexpr platform::Int32Field kMessages{8};
  static constexpr platform::Int32Field kKilobytes{12};
};

// login.dat: failed logins counted and the time of the last write.
struct TFailedLoginRecord {
  std::array<uint8_t, kFailedLoginSize> bytes{};
  static constexpr platform::Int32Field kCount{0};
  static constexpr platform::BytesField kZero4{4, 4};
  static constexpr platform::DoubleField kLastWrite{8};  // days since 1899-12-30, local time
  static constexpr platform::BytesField kZero16{16, 8};
};

namespace side_file_layout {
using A = TUserAccessRecord;
using L = TSendLimitsRecord;
static_assert(platform::Contiguous<A::kLastSent, A::kLastReceived, A::kLastLogin, A::kLoginAddress,
                                   A::kLastMailboxLogin, A::kMailboxLoginAddress>() &&
              A::kLastSent.offset == 0 && A::kLastMailboxLogin.offset == 88 &&
              platform::EndOf(A::kMailboxLoginAddress) == kUserAccessSize);
static_assert(platform::Contiguous<L::kDay, L::kMessages, L::kKilobytes>() && L::kDay.offset == 0 &&
              platform::EndOf(L::kKilobytes) == kSendLimitsSize);
using F = TFailedLoginRecord;
static_assert(platform::Contiguous<F::kCount, F::kZero4, F::kLastWrite, F::kZero16>() && F::kCount.offset == 0 &&
              platform::EndOf(F::kZero16) == kFailedLoginSize);
static_assert(sizeof(TUserAccessRecord) == kUserAccessSize && sizeof(TSendLimitsRecord) == kSendLimitsSize &&
              sizeof(TFailedLoginRecord) == kFailedLoginSize);
}  // namespace side_file_layout

// ---------------------------------------------------------------------------
// Access kinds of RecordAccountAccess

constexpr uint8_t kAccessSent = 0;          // the account sent a message
constexpr uint8_t kAccessReceived = 1;      // a message was delivered to it
constexpr uint8_t kAccessLogin = 2;         // a login to another service
constexpr uint8_t kAccessMailboxLogin = 3;  // a POP3 or IMAP login

// ---------------------------------------------------------------------------
// Routines

// Counts one login against the limit in folder's login.dat (a missing file
// reads as zero; the folder is made when needed) and answers whether the
// account is blocked: the new count has reached limit and the last write
// is at most windowMinutes ago. The record is written back with the new
// count and now, except past the limit while blocked. Nothing happens
// (false) for an empty folder or a limit of 0.
bool CountFailedLogin(const std::string& folder, int32_t limit, int32_t windowMinutes);
// Deletes folder's login.dat.
void ClearFailedLogins(const std::string& folder);
// Reads folder's login.dat (all zero when missing); false when it exists
// but cannot be read.
bool ReadFailedLogins(const std::string& folder, TFailedLoginRecord& record);

// Reads a side file whole. A missing file reads empty (true); false, with
// content empty, when it exists but cannot be read (a link, a folder, a
// file with a second name).
bool LoadSideFile(const std::string& name, std::string& content);
// Replaces a side file whole with content, making its folders when they
// are missing; a link in its place is replaced itself. With deleteIfEmpty
// an empty content deletes the file instead (a link as a link). True when
// written or deleted.
bool SaveSideFile(const std::string& name, const std::string& content, bool deleteIfEmpty = false);

// The folder of a user's side files (GetSafeAccountFolder, ending in "\");
// empty for other account types and for a user without a usable mailbox
// path, whose side files are then not kept.
std::string AccountSideFolder(TAccountRecordView account);

// Records an access of kind 0-3 (see above) now in useraccess.dat (created
// when missing; a short file keeps the bytes it holds). Kinds 2 and 3 also
// store peerAddress (cut to 63) unless it is empty; kind 3 copies the login
// time and address to the mailbox-login fields and, when settings 7005 and
// 28989 are on, registers the address for POP-before-SMTP. Other kinds, and
// accounts without a side folder, change nothing. True when written.
bool RecordAccountAccess(TAccountRecordView account, uint8_t kind, const std::string& peerAddress);

// Adds a sent message to today's counters of the account's limits.dat
// (counters of an earlier day are cleared first): messages += count,
// kilobytes += count x bytes / 1024, computed in 64 bits; both saturate at
// 2^31 - 1. The folder is created when needed. With settings 29650 on and a
// domain name, the domain's limits.dat (<mail root><domain>\limits.dat) is
// updated the same way. Negative count or bytes change nothing (false).
// True when the account's file was written.
bool UpdateSendLimits(TAccountRecordView account, const std::string& domainName, int32_t count, int32_t bytes);

// Reads a limits.dat: the bytes it holds, zeros for the rest (a missing file
// reads all zero). False when the file exists but cannot be read.
bool ReadSendLimits(const std::string& fileName, TSendLimitsRecord& record);

// With create: writes the file anew holding content (folders created when
// the first attempt fails) and answers 0. Without: the file's age in days
// (now minus its last write, local time); 0 when it does not exist.
double TouchActivityFile(const std::string& path, bool create, const std::string& content = "");

// True when a message of messageSize bytes fits the account's mailbox quota
// (offset 1288 with flag 1285, else the domain's default account quota when
// settings 6994 is on) and, with settings 1466 on, the domain's disk quota.
// Delivery passes 0 as the size when it checks a recipient. With a warning
// percentage (settings 204) the use after the message goes to
// CheckQuotaWarning. Accounts that are not users always fit.
bool CheckAccountQuota(TAccountRecordView account, int32_t messageSize, const std::string& address,
                       const std::string& domainName);

// Sends "Warning: mailbox close to quota" once per crossing of
// min(warnPercent, 100) percent: at or above it with flags.dat clear, the
// flag is set and the warning goes to address and the account's
// notification addresses (offset 1156); below it a set flag is cleared.
// The flag is read and set under global lock 3, the warning sent after it.
void CheckQuotaWarning(TAccountRecordView account, uint8_t warnPercent, int32_t usedPercent,
                       const std::string& address);
