// The two time types of the system, each defined once with exact
// conversions:
//  - TDateTime: a day count since 1899-12-30 as a double; the fraction is the
//    time of day. Before that day the whole part counts back and the fraction
//    still counts forward from midnight (-1.25 is 1899-12-29 06:00).
//  - TDosDateTime: the 32-bit FAT stamp, date in the high word (bits 9-15
//    year - 1980, 5-8 month, 0-4 day), time in the low word (bits 11-15 hour,
//    5-10 minute, 0-4 seconds / 2). Years 1980 to 2107.
// Both hold local time unless a routine says otherwise.
#pragma once
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace platform {

using TDateTime = double;
using TDosDateTime = int32_t;

constexpr double kMsPerDay = 86400000.0;
// Unix epoch (1970-01-01) as a day count.
constexpr double kUnixEpochDays = 25569.0;

struct DateParts {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0, msec = 0;
  int dayOfWeek = 0;  // 1 Sunday .. 7 Saturday
};

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);

// False for an invalid date or time.
bool TryEncodeDate(int year, int month, int day, TDateTime& out);
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& out);
bool TryEncodeDateTime(const DateParts& p, TDateTime& out);
// Splits a day count; milliseconds rounded to the nearest.
DateParts DecodeDateTime(TDateTime value);

// Packs a date-time; 0 for years outside 1980-2107. Seconds are halved
// and truncated.
TDosDateTime DateTimeToDos(TDateTime value);
TDosDateTime PartsToDos(const DateParts& p);
// Unpacks a stamp; nothing when its fields are not a valid date and time.
std::optional<TDateTime> DosToDateTime(TDosDateTime value);

// Unix seconds <-> local or UTC day counts.
TDateTime UnixToLocalDateTime(int64_t unixSeconds, int msec = 0);
TDateTime UnixToUtcDateTime(int64_t unixSeconds, int msec = 0);
// Local day count -> Unix seconds (through the zone rules of that date).
int64_t LocalDateTimeToUnix(TDateTime value);

// The C library's conversions through the zone rules (localtime_r, gmtime_r,
// mktime), the only ones the library makes. The C library runs each under
// a lock of its own that a forked child does not get new, so a child that
// converts a time while a thread it does not have was converting one at the
// fork would wait for ever. These make the call inside a lock of the lock
// type, which the fork handler takes: no thread of ours is inside the C
// library's lock at a fork. False (or -1) when the C library cannot tell.
bool LocalTimeParts(int64_t unixSeconds, tm& parts);
bool UtcTimeParts(int64_t unixSeconds, tm& parts);
// Local wall time in parts (tm_isdst -1: the rules decide) -> Unix seconds;
// parts are made whole (tm_gmtoff, tm_wday, ...) as mktime makes them.
int64_t LocalPartsToUnix(tm& parts);

// Now, from the injectable clock.
TDateTime NowLocal();
TDateTime NowUtc();
TDosDateTime NowDos();

// The system's short date "yyyy-mm-dd" and time "hh:nn:ss". Fixed forms: the
// process locale is never asked, so every machine writes the same text.
std::string ShortDateText(TDateTime value);
std::string TimeText(TDateTime value);

}  // namespace platform
