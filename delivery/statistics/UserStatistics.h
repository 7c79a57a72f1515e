// User statistics: per account and per day, the messages and bytes an
// account received, sent, and sent out to remote servers, kept in
// userstat.dat in the account's mailbox folder (32-byte records, oldest
// first) and archived once a year as "~stat\<year>.dat"; and the CSV report
// the administration interface asks for over a date range.
//
// Updates of one account's file are serialised: a mutex per file in the
// process and an exclusive flock on the file across processes
// (platform::LockFile), so concurrent deliveries each count.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "core/AccountRecord.h"
#include "platform/Record.h"

constexpr size_t kUserStatRecordSize = 32;
constexpr const char* kUserStatFileName = "userstat.dat";
// The archive folder in the mailbox folder; its files are "<year>.dat".
constexpr const char* kUserStatArchiveFolder = "~stat\\";

// One day's counters, the layout of a userstat.dat record; a delta handed
// to AddUserStatistics has the same fields (its day is ignored). The file
// image is the little-endian layout of the field descriptors below
// (ToImage, FromImage).
struct TUserStatRecord {
  double day = 0;  // day count without time of day
  int32_t receivedMessages = 0;
  int32_t sentMessages = 0;
  int32_t sentOutMessages = 0;  // placed in the outgoing queue
  int32_t receivedBytes = 0;
  int32_t sentBytes = 0;
  int32_t sentOutBytes = 0;

  using Image = std::array<uint8_t, kUserStatRecordSize>;
  static constexpr platform::DoubleField kDay{0};
  static constexpr platform::Int32Field kReceivedMessages{8};
  static constexpr platform::Int32Field kSentMessages{12};
  static constexpr platform::Int32Field kSentOutMessages{16};
  static constexpr platform::Int32Field kReceivedBytes{20};
  static constexpr platform::Int32Field kSentBytes{24};
  static constexpr platform::Int32Field kSentOutBytes{28};

  Image ToImage() const;
  // Reads the first 32 bytes of image (missing bytes read as zero).
  static TUserStatRecord FromImage(platform::RecordView image);
};

namespace user_stat_layout {
using R = TUserStatRecord;
static_assert(platform::Contiguous<R::kDay, R::kReceivedMessages, R::kSentMessages, R::kSentOutMessages,
                                   R::kReceivedBytes, R::kSentBytes, R::kSentOutBytes>() &&
              R::kDay.offset == 0 && platform::EndOf(R::kSentOutBytes) == kUserStatRecordSize);
}  // namespace user_stat_layout

// Adds the delta's six counters to today's record (injected clock, local
// day) of the account's userstat.dat, in the mailbox folder
// GetAccountMailboxFolder gives for address. Nothing happens for an account
// that is not a user when address is empty. A record of an earlier day of
// the year gets a new record after it; a record of an earlier year sends
// the file to "~stat\<its year>.dat" (appended to an existing one, never
// replacing it) and starts a new file; the move is all or nothing across a
// kill (a marker record finished by the next update). Counters saturate at
// 2^31 - 1. Errors are swallowed.
void AddUserStatistics(const std::string& address, const TUserSettings& account, const TUserStatRecord& delta);

// Writes the statistics report for the dates from..to ("yyyy/mm/dd", both
// included; an invalid text reads as 0) to outputFile: a header line, one
// line per account that passes filter (";" patterns, "*" or empty for all,
// "|" and an account limit), with "*" also a "-" line, and a totals line.
// With dayByDay each count column holds one value per day, each followed
// by ";". False only when outputFile cannot be created.
bool BuildUserStatisticsReport(const std::string& fromDate, const std::string& toDate, const std::string& filter,
                               const std::string& outputFile, bool dayByDay);

// Tests: an observer called in place of AddUserStatistics (empty puts the
// routine back).
using TUserStatisticsObserver =
    std::function<void(const std::string& address, const TUserSettings& account, const TUserStatRecord& delta)>;
void SetAddUserStatisticsForTest(TUserStatisticsObserver observer);
