// MIME parts and text conversion.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/DateTime.h"

// ---------------------------------------------------------------------------
// UTF-8 and UTF-16 as used for file names and automation strings. Neither
// direction validates: any byte sequence converts without error.

// UTF-8 bytes -> UTF-16 code units. A byte below 0x80 is one unit; any other
// byte leads a three-byte sequence when its bit 0x20 is set, else a two-byte
// one (continuation bytes and four-byte leads included). A sequence cut off
// by the end of the text ends the conversion there.
std::u16string Utf8ToWideText(std::string_view utf8);

// UTF-16 code units -> UTF-8, each unit on its own in one to three bytes;
// surrogate pairs are not combined (each half gives three bytes).
std::string WideTextToUtf8(std::u16string_view wide);

// ---------------------------------------------------------------------------
// Mail dates and the local time zone. The zone comes from the system's rules
// (TZ and the zone database) through the C library; "now" is read from the
// injectable clock.

// Bias of the local zone in minutes (UTC = local time + bias), daylight
// saving included. For dosDateTime 0, or a stamp that is not a valid date,
// the bias now; otherwise the bias in force at the end of that stamp's day
// (its time of day is ignored, so a day on which the zone changes counts as
// already changed). Zones whose daylight period spans the turn of the year
// are classified by their real rules.
int32_t GetLocalTimeZoneBias(platform::TDosDateTime dosDateTime);

// The current local offset as a sign and hhmm: "+" when the bias is negative
// (east of UTC), "-" otherwise, so UTC itself gives "-0000".
std::string GetTimeZoneText();

// The process-wide zone text used by the date texts: filled from
// GetTimeZoneText on first use, computed anew by RefreshTimeZoneTextCache
// (run whenever the installation paths are set up) and kept in between, so
// a change between standard and daylight time shows after the next refresh.
std::string CachedTimeZoneText();
void RefreshTimeZoneTextCache();

// A local date-time as an RFC 822 date with the cached zone text:
// "Tue, 05 Mar 2024 09:07:03 +0100"; with omitZone the text ends before its
// last blank ("Tue, 05 Mar 2024 09:07:03").
std::string Rfc822DateOf(bool omitZone, platform::TDateTime dateTime);
