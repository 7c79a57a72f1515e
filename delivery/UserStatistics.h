// User statistics: per account and per day, the messages and bytes an
// account received, sent, and sent out to remote servers (userstat.dat in
// the account's mailbox folder, 32-byte records).
//
// For now AddUserStatistics is a stand-in that counts nothing; a test can
// put an observer in its place.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/AccountRecord.h"

// One day's counters, the layout of a userstat.dat record; a delta handed
// to AddUserStatistics has the same fields (its day is ignored).
struct TUserStatRecord {
  double day = 0;  // date-time value without time of day
  int32_t receivedMessages = 0;
  int32_t sentMessages = 0;
  int32_t sentOutMessages = 0;  // placed in the outgoing queue
  int32_t receivedBytes = 0;
  int32_t sentBytes = 0;
  int32_t sentOutBytes = 0;
};

// Adds the delta to today's record of the account's statistics. address
// names the mailbox of account types other than a user account.
void AddUserStatistics(const std::string& address, const TUserSettings& account, const TUserStatRecord& delta);

// Tests: an observer called in place of AddUserStatistics (empty puts the
// routine back).
using TUserStatisticsObserver =
    std::function<void(const std::string& address, const TUserSettings& account, const TUserStatRecord& delta)>;
void SetAddUserStatisticsForTest(TUserStatisticsObserver observer);
