#include "platform/DateTime.h"

#include <cmath>
#include <cstdio>

#include "platform/Clock.h"
#include "platform/Mutex.h"

namespace platform {

namespace {

constexpr int kCumDays[2][13] = {
    {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335}};

// Days from 0001-01-01 to the given date (proleptic Gregorian).
int64_t DayNumber(int year, int month, int day) {
  int64_t y = year - 1;
  return y * 365 + y / 4 - y / 100 + y / 400 + kCumDays[IsLeapYear(year)][month] + day - 1;
}

// 1899-12-30 as a day number.
const int64_t kBaseDay = DayNumber(1899, 12, 30);

void CivilFromDayNumber(int64_t n, int& year, int& month, int& day) {
  // n: days since 0001-01-01.
  int64_t y400 = n / 146097, r = n % 146097;
  int64_t y100 = r / 36524;
  if (y100 == 4) y100 = 3;
  r -= y100 * 36524;
  int64_t y4 = r / 1461;
  r -= y4 * 1461;
  int64_t y1 = r / 365;
  if (y1 == 4) y1 = 3;
  r -= y1 * 365;
  year = int(y400 * 400 + y100 * 100 + y4 * 4 + y1 + 1);
  int leap = IsLeapYear(year);
  month = 1;
  while (month < 12 && r >= kCumDays[leap][month + 1]) ++month;
  day = int(r - kCumDays[leap][month] + 1);
}

TDateTime FromTm(const tm& t, int msec) {
  TDateTime d = 0, tt = 0;
  TryEncodeDate(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, d);
  TryEncodeTime(t.tm_hour, t.tm_min, t.tm_sec > 59 ? 59 : t.tm_sec, msec, tt);
  return d >= 0 ? d + tt : d - tt;
}

}  // namespace

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

bool TryEncodeDate(int year, int month, int day, TDateTime& out) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
    return false;
  out = double(DayNumber(year, month, day) - kBaseDay);
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& out) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 ||
      msec > 999)
    return false;
  out = (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + msec) / kMsPerDay;
  return true;
}

bool TryEncodeDateTime(const DateParts& p, TDateTime& out) {
  TDateTime d, t;
  if (!TryEncodeDate(p.year, p.month, p.day, d) || !TryEncodeTime(p.hour, p.minute, p.second, p.msec, t))
    return false;
  out = d >= 0 ? d + t : d - t;
  return true;
}

DateParts DecodeDateTime(TDateTime value) {
  DateParts p;
  // Whole milliseconds since the base, with the time counted forward from
  // midnight also for negative values.
  double whole = std::trunc(value);
  double frac = std::fabs(value - whole);
  int64_t ms = std::llround(frac * kMsPerDay);
  int64_t days = int64_t(whole);
  if (ms >= int64_t(kMsPerDay)) {  // rounding reached the next midnight
    ms -= int64_t(kMsPerDay);
    days += value >= 0 ? 1 : -1;
  }
  CivilFromDayNumber(days + kBaseDay, p.year, p.month, p.day);
  p.hour = int(ms / 3600000);
  p.minute = int(ms / 60000 % 60);
  p.second = int(ms / 1000 % 60);
  p.msec = int(ms % 1000);
  int64_t dow = (days + kBaseDay + 1) % 7;  // 0001-01-01 was a Monday
  if (dow < 0) dow += 7;
  p.dayOfWeek = int(dow) + 1;
  return p;
}

TDosDateTime PartsToDos(const DateParts& p) {
  if (p.year < 1980 || p.year > 2107) return 0;
  uint32_t date = uint32_t(p.year - 1980) << 9 | uint32_t(p.month) << 5 | uint32_t(p.day);
  uint32_t time = uint32_t(p.hour) << 11 | uint32_t(p.minute) << 5 | uint32_t(p.second / 2);
  return TDosDateTime(date << 16 | time);
}

TDosDateTime DateTimeToDos(TDateTime value) { return PartsToDos(DecodeDateTime(value)); }

std::optional<TDateTime> DosToDateTime(TDosDateTime value) {
  uint32_t v = uint32_t(value);
  DateParts p;
  p.year = int(v >> 25) + 1980;
  p.month = int(v >> 21 & 15);
  p.day = int(v >> 16 & 31);
  p.hour = int(v >> 11 & 31);
  p.minute = int(v >> 5 & 63);
  p.second = int(v & 31) * 2;
  TDateTime out;
  if (!TryEncodeDateTime(p, out)) return std::nullopt;
  return out;
}

TDateTime UnixToLocalDateTime(int64_t unixSeconds, int msec) {
  tm parts{};
  LocalTimeParts(unixSeconds, parts);
  return FromTm(parts, msec);
}

TDateTime UnixToUtcDateTime(int64_t unixSeconds, int msec) {
  return kUnixEpochDays + (double(unixSeconds) * 1000.0 + msec) / kMsPerDay;
}

int64_t LocalDateTimeToUnix(TDateTime value) {
  DateParts p = DecodeDateTime(value);
  tm parts{};
  parts.tm_year = p.year - 1900;
  parts.tm_mon = p.month - 1;
  parts.tm_mday = p.day;
  parts.tm_hour = p.hour;
  parts.tm_min = p.minute;
  parts.tm_sec = p.second;
  parts.tm_isdst = -1;
  return LocalPartsToUnix(parts);
}

namespace {

// Held around every call of the C library's zone conversions. Never
// destroyed: a finaliser may still convert a time.
Mutex& ZoneRulesLock() {
  static Mutex* lock = new Mutex(0, "the zone rules");
  return *lock;
}

}  // namespace

bool LocalTimeParts(int64_t unixSeconds, tm& parts) {
  const time_t t = time_t(unixSeconds);
  std::lock_guard<Mutex> g(ZoneRulesLock());
  return localtime_r(&t, &parts) != nullptr;
}

bool UtcTimeParts(int64_t unixSeconds, tm& parts) {
  const time_t t = time_t(unixSeconds);
  std::lock_guard<Mutex> g(ZoneRulesLock());
  return gmtime_r(&t, &parts) != nullptr;
}

int64_t LocalPartsToUnix(tm& parts) {
  std::lock_guard<Mutex> g(ZoneRulesLock());
  return int64_t(mktime(&parts));
}

TDateTime NowLocal() {
  int64_t us = WallMicros();
  int64_t s = us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
  return UnixToLocalDateTime(s, int((us - s * 1000000) / 1000));
}

TDateTime NowUtc() {
  int64_t us = WallMicros();
  return kUnixEpochDays + double(us) / 1000.0 / kMsPerDay;
}

TDosDateTime NowDos() { return DateTimeToDos(NowLocal()); }

std::string ShortDateText(TDateTime value) {
  const DateParts p = DecodeDateTime(value);
  char b[32];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d", p.year, p.month, p.day);
  return b;
}

std::string TimeText(TDateTime value) {
  const DateParts p = DecodeDateTime(value);
  char b[32];
  std::snprintf(b, sizeof b, "%02d:%02d:%02d", p.hour, p.minute, p.second);
  return b;
}

}  // namespace platform
