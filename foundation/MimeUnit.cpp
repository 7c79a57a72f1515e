#include "foundation/MimeUnit.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/Clock.h"

// ---------------------------------------------------------------------------
// UTF-8 and UTF-16

std::u16string Utf8ToWideText(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  size_t i = 0;
  const size_t n = utf8.size();
  while (i < n) {
    unsigned b1 = static_cast<unsigned char>(utf8[i]);
    if (b1 < 0x80) {
      out += char16_t(b1);
      ++i;
    } else if (b1 & 0x20) {
      if (i + 2 >= n) break;
      unsigned b2 = static_cast<unsigned char>(utf8[i + 1]);
      unsigned b3 = static_cast<unsigned char>(utf8[i + 2]);
      out += char16_t(((b1 & 0x0F) << 12 | (b2 & 0x3F) << 6 | (b3 & 0x3F)) & 0xFFFF);
      i += 3;
    } else {
      if (i + 1 >= n) break;
      unsigned b2 = static_cast<unsigned char>(utf8[i + 1]);
      out += char16_t((b1 & 0x1F) << 6 | (b2 & 0x3F));
      i += 2;
    }
  }
  return out;
}

std::string WideTextToUtf8(std::u16string_view wide) {
  std::string out;
  out.reserve(wide.size() * 3);
  for (char16_t u : wide) {
    if (u < 0x80) {
      out += char(u);
    } else if (u < 0x800) {
      out += char(0xC0 | (u >> 6));
      out += char(0x80 | (u & 0x3F));
    } else {
      out += char(0xE0 | (u >> 12));
      out += char(0x80 | ((u >> 6) & 0x3F));
      out += char(0x80 | (u & 0x3F));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Mail dates and the local time zone

namespace {

const char* const kRfcMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kRfcDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Bias in minutes of the local zone at a Unix time.
int32_t BiasAt(time_t t) {
  tm parts{};
  if (localtime_r(&t, &parts) == nullptr) return 0;
  return int32_t(-parts.tm_gmtoff / 60);
}

std::mutex& ZoneCacheMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::string& ZoneCache() {
  static auto* text = new std::string;
  return *text;
}

}  // namespace

int32_t GetLocalTimeZoneBias(platform::TDosDateTime dosDateTime) {
  if (dosDateTime != 0) {
    if (auto value = platform::DosToDateTime(dosDateTime)) {
      platform::DateParts d = platform::DecodeDateTime(*value);
      tm parts{};
      parts.tm_year = d.year - 1900;
      parts.tm_mon = d.month - 1;
      parts.tm_mday = d.day;
      parts.tm_hour = 23;
      parts.tm_min = 59;
      parts.tm_sec = 59;
      parts.tm_isdst = -1;
      time_t t = mktime(&parts);
      if (t != time_t(-1)) return int32_t(-parts.tm_gmtoff / 60);
    }
  }
  int64_t us = platform::WallMicros();
  int64_t s = us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
  return BiasAt(time_t(s));
}

std::string GetTimeZoneText() {
  int32_t bias = GetLocalTimeZoneBias(0);
  int32_t a = bias < 0 ? -bias : bias;
  char text[16];
  std::snprintf(text, sizeof text, "%c%.2d%.2d", bias < 0 ? '+' : '-', int(a / 60 % 100), int(a % 60));
  return text;
}

std::string CachedTimeZoneText() {
  std::lock_guard<std::mutex> g(ZoneCacheMutex());
  if (ZoneCache().empty()) ZoneCache() = GetTimeZoneText();
  return ZoneCache();
}

void RefreshTimeZoneTextCache() {
  std::string text = GetTimeZoneText();
  std::lock_guard<std::mutex> g(ZoneCacheMutex());
  ZoneCache() = text;
}

std::string Rfc822DateOf(bool omitZone, platform::TDateTime dateTime) {
  platform::DateParts d = platform::DecodeDateTime(dateTime);
  std::string zone = CachedTimeZoneText();
  char text[96];
  std::snprintf(text, sizeof text, "%s, %.2d %s %d %.2d:%.2d:%.2d %s", kRfcDayNames[(d.dayOfWeek + 6) % 7],
                d.day, kRfcMonthNames[(d.month + 11) % 12], d.year, d.hour, d.minute, d.second,
                zone.c_str());
  std::string out = text;
  if (omitZone) {
    size_t blank = out.rfind(' ');
    if (blank != std::string::npos) out.erase(blank);
  }
  return out;
}
