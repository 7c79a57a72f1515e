// Schedule and statistics values: the 284-byte schedule (TSchedule) that
// every schedule setting holds, the 152-byte statistics block
// (TServiceStatistics) a running service hands back, the identifiers
// through which GetScheduleSetting, SetScheduleSetting and
// GetStatisticsSetting read and change them, and the small routines that
// pack a schedule item's mode byte and its day sets.
//
// The exports are in tolvane/api.h; the routines below are for the
// library's own units (the schedule and statistics objects, tools).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <vector>

#include "api/apivariables.h"
#include "platform/Record.h"

// ---- TSchedule ---------------------------------------------------------------

// A 4-byte header (word 0: entries in use, 0 to 7; byte 2: the schedule
// switch) and seven 40-byte items.
constexpr size_t kScheduleSize = 284;
constexpr size_t kScheduleItemSize = 40;
constexpr size_t kScheduleItemCount = 7;
constexpr size_t kScheduleItemsOffset = 4;
using TSchedule = std::array<uint8_t, kScheduleSize>;
using TScheduleItem = std::array<uint8_t, kScheduleItemSize>;
static_assert(sizeof(TSchedule) == 284 && sizeof(TScheduleItem) == 40);
static_assert(kScheduleItemsOffset + kScheduleItemCount * kScheduleItemSize == kScheduleSize);
// The size as the exports' int32_t length.
inline constexpr int32_t kScheduleBytes = int32_t(kScheduleSize);

constexpr platform::UInt16Field kScheduleHeaderWord{0};
constexpr platform::ByteField kScheduleSwitch{2};  // identifier 0
static_assert(platform::AllFitIn<kScheduleSize, kScheduleHeaderWord, kScheduleSwitch>);

// Offsets within an item.
constexpr platform::UInt32Field kItemDaysOfMonth{0};  // identifier 609: bit d = day d, over day flags 1-4
constexpr platform::ByteField kItemDayFlag1{0};       // identifier 8; flags 2-7 at offsets 1-6 (ids 2-7)
constexpr platform::ByteField kItemMode{7};           // identifiers 9 and 608
constexpr platform::DoubleField kItemTime{8};         // identifier 10: day fraction
constexpr platform::Int32Field kItemInteger{16};      // identifier 11
constexpr platform::ByteField kItemFlag{20};          // identifier 12
constexpr platform::DoubleField kItemDuration1{24};   // identifier 13: day fraction
constexpr platform::DoubleField kItemDuration2{32};   // identifier 14: day fraction
static_assert(platform::AllFitIn<kScheduleItemSize, kItemDaysOfMonth, kItemDayFlag1, kItemMode, kItemTime,
                                 kItemInteger, kItemFlag, kItemDuration1, kItemDuration2>);
static_assert(platform::Follows<kItemMode, kItemTime> && platform::Follows<kItemTime, kItemInteger> &&
              platform::Follows<kItemInteger, kItemFlag> && platform::Follows<kItemDuration1, kItemDuration2> &&
              platform::EndOf(kItemDuration2) == kScheduleItemSize);

// ---- TServiceStatistics ------------------------------------------------------------

constexpr size_t kServiceStatisticsSize = 152;
using TServiceStatistics = std::array<uint8_t, kServiceStatisticsSize>;
static_assert(sizeof(TServiceStatistics) == 152);

// The service's start time (a day count): statistics identifiers 0 and 26.
constexpr platform::DoubleField kStatisticsStartTime{8};
static_assert(platform::FitsIn<kStatisticsStartTime, kServiceStatisticsSize>);

// The statistics identifiers that have a value, ascending.
constexpr int32_t kStatisticsIds[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  11, 12, 13, 14, 15,
                                      16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28};

// The value of a statistics identifier as GetStatisticsSetting hands it
// out (32 bits): counters as stored, byte counters in kilobytes (div 1024),
// 0 the start time as Unix seconds without zone conversion, 26 the seconds
// since the start (-1 when the start time is 0). False for an identifier
// without a value (9, 10 and any not listed) or a block of another size.
bool ReadStatisticsValue(const uint8_t* stats, size_t size, int32_t id, int32_t& value);

// The not exported reader of the statistics object: -5 when the library is
// not initialised; -3 when stats is null or len below 152; -1 for an
// identifier without a value; else the value through WriteBufferInteger.
int32_t GetStatisticsSetting(const void* stats, int32_t len, int32_t id, void* buf, int32_t* buflen);

// ---- Mode byte and day sets ---------------------------------------------------------

// The option pair of a mode byte: 0 (0,0), 1 (1,0), 2 (0,2), 3 (0,1),
// 4 (1,1); bytes above 4 read as mode 0.
struct TScheduleModePair {
  int32_t first = 0;
  int32_t second = 0;
};
TScheduleModePair UnpackScheduleMode(uint8_t mode);
// Stores the pair: second 2 or first 2 gives mode 2; first 1 with second 0
// gives 1, with second 1 gives 4; first 0 with second 0 gives 0, with
// second 1 gives 3; any other pair leaves mode as it was.
void PackScheduleMode(uint8_t& mode, int32_t first, int32_t second);

// Flag k - 1 (k = 1 to 31) is bit k of the set; bit 0 is never set.
using TDayFlags = std::array<uint8_t, 31>;
TDayFlags DayBitsToFlags(uint32_t set);
uint32_t FlagsToDayBits(const TDayFlags& flags);

// The days of the set, ascending, joined with ";" ("1;5;31"); empty for an
// empty set.
std::string DaysOfMonthToText(uint32_t set);
// Splits at ";" (items not trimmed) and reads each item with TextToInteger
// (leading blanks, "$" and "x" hexadecimal, digits before a bad character
// taken); numbers 1 to 31 set their day, others are ignored.
uint32_t TextToDaysOfMonth(std::string_view text);

// ---- Identifier tables ------------------------------------------------------------

// The identifiers of GetScheduleSetting and GetStatisticsSetting, in table
// order, with the kind of the value the getter hands out (the constants
// file is generated from them).
std::vector<TAPIIdentifier> ScheduleIdentifiers();
std::vector<TAPIIdentifier> StatisticsIdentifiers();
