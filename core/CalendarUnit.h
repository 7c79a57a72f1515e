// Calendar unit: the groupware service's settings file (calendar.dat) and
// the record texts that the service returns. Such a text is a header line
// of "&"-separated column names, then one line per record with its
// "&"-separated, URL-encoded values in the same order.
//
// The record-text routines keep no state; every routine may run on any
// thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/StringUnit.h"

// One column of a record text: its lower-cased name and 0-based position.
struct THeaderIndexItem {
  std::string name;
  size_t index = 0;
};
using THeaderIndexList = std::vector<THeaderIndexItem>;

// Fills list (emptied first) from the first line of text (up to the first
// LF, trimmed): its "&"-separated items, trimmed and lower-cased, with their
// positions. The scan stops at the first empty item, so "a&&b" gives the
// column a alone and an empty header no column.
void ParseHeaderIndexList(std::string_view text, THeaderIndexList& list);

// Removes everything up to and including the first LF (the whole text when
// there is none). With ensureLineEnd, a rest that is not empty and does not
// end in LF gets CR LF appended.
void DropFirstLine(std::string& text, bool ensureLineEnd);

// ParseHeaderIndexList on the first line of text, which is then dropped;
// the record lines left in text end in a line break. True when the header
// names at least one column.
bool ParseHeaderRecordLines(std::string& text, THeaderIndexList& list);

// The value of the column name (compared lower-cased) in one record line:
// the field at the column's position of line split at "&", trimmed and URL-
// decoded ("+" becomes a blank; UrlDecodeText). Empty when name is not a
// column of list or the line has fewer fields.
std::string GetHeaderRecordValue(std::string_view line, std::string_view name, const THeaderIndexList& list);

// ===========================================================================
// Calendar settings (calendar.dat in the calendar folder)
//
// One process-wide set of values. Readers take a copy (GetCalendarSettings);
// a load builds the new values aside and publishes them in one step, so no
// reader sees a load half done. Load, change and save sequences of this unit
// (LoadCalendarSettings, SaveCalendarSettings, UpdateCalendarSettings) run
// one at a time.

struct TCalendarSettings {
  // SQL dialect flags (keys MagicQuotes and ODBCCursors); every load sets
  // them from the dialect.
  TSqlDialectFlags dialectFlags;
  std::string connectionString = "calendar\\groupware.db;;;;7;3";  // 255
  std::string sender;                                              // 255
  std::string from;                                                // 255
  bool anonymous = true;
  std::string attachments = "attachments";  // 255; relative to the calendar folder unless absolute
  int32_t cache = 64;                       // 0 and values above 1024 read as 1024
  bool ldapActive = false;
  std::string ldapHost;  // 127
  std::string ldapBase;  // 255
  std::string ldapUser;  // 255
  std::string ldapPass;  // 127
  bool connectorEnabled = false;
  std::string connectorURL;  // 255

  // Derived by the load: the attachment folder, a long string.
  std::string attachmentFolder;
};

// The calendar folder by the rule of SetCalendarFolder (path.dat line 7,
// else installation folder + "calendar\"), derived from the current
// installation on every call. The unit's files are found through it, so a
// later Init on another installation never leaves them pointing at the old
// one; the process-wide folder of SetCalendarFolder is left alone.
std::string CurrentCalendarFolder();

// A copy of the current values.
TCalendarSettings GetCalendarSettings();
// Puts the initial values back (process start; tests).
void ResetCalendarSettings();

// Reads path (empty: CurrentCalendarFolder() + "calendar.dat"): lines
// "key=value" (key any case, value everything after the first "=",
// trimmed); Booleans are true when the value reads as the integer 1;
// ConnectionString gets its separators normalised; LDAP host and password
// are cut to 127, other texts to 255; Cache 0 or above 1024 becomes 1024.
// A missing file leaves the values as they were. Then the dialect (the
// settings byte 23394, overridden by a non-zero dialect number of the
// connection text) sets both dialect flags, and the attachment folder is
// derived. Takes no global lock.
void LoadCalendarSettings(const std::string& path = "");

// Writes the fifteen lines in their fixed order to path (empty:
// CurrentCalendarFolder() + "calendar.dat"), creating missing folders. The
// file holds the LDAP and database passwords: it is written as a new 0600
// file that is renamed over the old one, so a failed write leaves the old
// file whole. True when written.
bool SaveCalendarSettings(const std::string& path = "");

// The whole text SaveCalendarSettings writes for values.
std::string FormatCalendarSettings(const TCalendarSettings& values);

// Reloads the default calendar.dat, lets change edit the values, then writes
// the file; the three steps run as one, so concurrent updates do not lose
// each other's changes. True when the file was written.
bool UpdateCalendarSettings(const std::function<void(TCalendarSettings&)>& change);
