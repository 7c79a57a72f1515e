// Calendar unit: header and record lines of the groupware service's texts,
// then the calendar settings file.
#include "core/CalendarUnit.h"

#include <mutex>

#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"
#include "platform/Process.h"
#include "platform/Record.h"

namespace {

// Field number index of s split at "&"; empty when there are fewer fields.
std::string_view AmpersandField(std::string_view s, size_t index) {
  // Each pass drops one field and its "&": for "a&b&c" and index 2, "b&c" and then "c" remain. The
  // last field has no "&" after it, so the final substr takes the whole rest. The result is a view
  // into s and lives no longer than the text behind it.
  for (; index > 0; --index) {
    const size_t amp = s.find('&');
    if (amp == std::string_view::npos) return {};
    s.remove_prefix(amp + 1);
  }
  return s.substr(0, s.find('&'));
}

}  // namespace

void ParseHeaderIndexList(std::string_view text, THeaderIndexList& list) {
  list.clear();
  // The cut is made before the LF, so with CR LF line ends the CR stays on the last name and is
  // left to Trim.
  std::string_view header = text.substr(0, text.find('\n'));
  for (size_t index = 0;; ++index) {
    const size_t amp = header.find('&');
    std::string name = LowerCase(Trim(header.substr(0, amp)));
    if (name.empty()) break;
    // A repeated column name is stored again; GetHeaderRecordValue returns the first match.
    list.push_back({std::move(name), index});
    // The scan must end here: npos + 1 wraps to 0, so remove_prefix would remove nothing and the
    // last name would be added forever.
    if (amp == std::string_view::npos) break;
    header.remove_prefix(amp + 1);
  }
}

void DropFirstLine(std::string& text, bool ensureLineEnd) {
  const size_t lf = text.find('\n');
  text.erase(0, lf == std::string::npos ? std::string::npos : lf + 1);
  if (ensureLineEnd && !text.empty() && text.back() != '\n') text += "\r\n";
}

bool ParseHeaderRecordLines(std::string& text, THeaderIndexList& list) {
  // The header has to be parsed before it is dropped. The line is dropped even when no column was
  // found and the result is false.
  ParseHeaderIndexList(text, list);
  DropFirstLine(text, true);
  return !list.empty();
}

std::string GetHeaderRecordValue(std::string_view line, std::string_view name, const THeaderIndexList& list) {
  // The list holds lower-cased names, so the wanted name is lowered once for plain comparison. The
  // field is split off and trimmed before decoding, so an encoded "%26" or "%20" inside a value
  // neither splits it nor gets trimmed away.
  const std::string key = LowerCase(name);
  for (const THeaderIndexItem& column : list)
    if (column.name == key) return UrlDecodeText(Trim(AmpersandField(line, column.index)), false);
  return {};
}

// ===========================================================================
// Calendar settings

namespace {

// The SQL dialect of the installation (no configuration identifier).
constexpr platform::ByteField kSettingsSqlDialect{23394};
// Stops the build if the field would lie outside the settings record.
static_assert(platform::FitsIn<kSettingsSqlDialect, kServerSettingsSize>);

constexpr size_t kShortText = 127;
constexpr size_t kLongText = 255;
// The LDAP host and password lines are written cut to this many characters,
// key included.
constexpr size_t kShortLineLimit = 144;

// The enumerators are used as indexes into kCalendarKeys through casts, and FormatCalendarSettings
// lists its values in the same order. A new key must go to the same position in all three,
// otherwise values are read or written under the wrong key.
enum class TCalendarKey {
  MagicQuotes, ODBCCursors, ConnectionString, CalendarSender, CalendarFrom, CalendarAnonymous,
  CalendarAttachments, Cache, CalendarLDAPActive, CalendarLDAPHost, CalendarLDAPBase, CalendarLDAPUser,
  CalendarLDAPPass, CalendarConnectorEnabled, CalendarConnectorURL,
};

// The keys in the order the file is written.
constexpr std::string_view kCalendarKeys[] = {
    "MagicQuotes", "ODBCCursors", "ConnectionString", "CalendarSender", "CalendarFrom", "CalendarAnonymous",
    "CalendarAttachments", "Cache", "CalendarLDAPActive", "CalendarLDAPHost", "CalendarLDAPBase",
    "CalendarLDAPUser", "CalendarLDAPPass", "CalendarConnectorEnabled", "CalendarConnectorURL",
};

// fileMu is taken before valuesMu, never the other way round. It is recursive because
// UpdateCalendarSettings calls SaveCalendarSettings while already holding it.
struct TCalendarState {
  platform::Mutex valuesMu;  // guards values (held only to copy or publish them)
  TCalendarSettings values;
  platform::RecursiveMutex fileMu;  // one load, save or update at a time
};

TCalendarState& CalendarState() {
  static TCalendarState state;
  return state;
}

TCalendarSettings CopyValues() {
  TCalendarState& s = CalendarState();
  std::lock_guard<platform::Mutex> g(s.valuesMu);
  return s.values;
}

void PublishValues(TCalendarSettings values) {
  TCalendarState& s = CalendarState();
  std::lock_guard<platform::Mutex> g(s.valuesMu);
  // After the swap the parameter holds the replaced values, so the wipe below clears the old
  // password and not the one just published.
  std::swap(s.values, values);
  platform::WipeString(values.ldapPass);
}

std::string CutText(std::string_view s, size_t limit) { return std::string(s.substr(0, limit)); }

std::string CalendarFileName(const std::string& path) {
  return path.empty() ? CurrentCalendarFolder() + "calendar.dat" : path;
}

// One "key=value" line (value everything after the first "=") applied to v.
void ApplyCalendarLine(std::string_view line, TCalendarSettings& v) {
  // Only the first "=" separates, so a value may contain more of them: "ConnectionString=a=b"
  // gives "a=b". A line without "=" is ignored.
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  const std::string key = Trim(line.substr(0, eq));
  const std::string value = Trim(line.substr(eq + 1));
  // Worked out for every key but used only by the Boolean ones; "2" therefore reads as false.
  const bool flag = TextToInteger(value) == 1;
  for (size_t k = 0; k < std::size(kCalendarKeys); ++k) {
    if (!SameText(key, kCalendarKeys[k])) continue;
    switch (TCalendarKey(k)) {
      case TCalendarKey::MagicQuotes: v.dialectFlags.MagicQuotes = flag; break;
      case TCalendarKey::ODBCCursors: v.dialectFlags.ODBCCursors = flag; break;
      case TCalendarKey::ConnectionString:
        v.connectionString = CutText(NormalizePathSeparators(value), kLongText);
        break;
      case TCalendarKey::CalendarSender: v.sender = CutText(value, kLongText); break;
      case TCalendarKey::CalendarFrom: v.from = CutText(value, kLongText); break;
      case TCalendarKey::CalendarAnonymous: v.anonymous = flag; break;
      case TCalendarKey::CalendarAttachments: v.attachments = CutText(value, kLongText); break;
      case TCalendarKey::Cache: {
        const int32_t cache = int32_t(TextToInteger(value));
        v.cache = (cache == 0 || cache > 1024) ? 1024 : cache;
        break;
      }
      case TCalendarKey::CalendarLDAPActive: v.ldapActive = flag; break;
      case TCalendarKey::CalendarLDAPHost: v.ldapHost = CutText(value, kShortText); break;
      case TCalendarKey::CalendarLDAPBase: v.ldapBase = CutText(value, kLongText); break;
      case TCalendarKey::CalendarLDAPUser: v.ldapUser = CutText(value, kLongText); break;
      case TCalendarKey::CalendarLDAPPass:
        // The old password is cleared before the assignment, which could otherwise leave it behind
        // in released memory.
        platform::WipeString(v.ldapPass);
        v.ldapPass = CutText(value, kShortText);
        break;
      case TCalendarKey::CalendarConnectorEnabled: v.connectorEnabled = flag; break;
      case TCalendarKey::CalendarConnectorURL: v.connectorURL = CutText(value, kLongText); break;
    }
    // Reached only after a match; an unknown key runs through the loop and changes nothing. When a
    // key occurs twice in the file, the later line wins.
    return;
  }
}

// Steps 3 to 5 of a load: the dialect decides both flags, then the
// attachment folder is derived.
void DeriveCalendarValues(TCalendarSettings& v) {
  int dialect = ServerSettings().Get(kSettingsSqlDialect);
  // The top bit of the low byte is masked off before the test: 0x83 counts as 3, while 0x80 counts
  // as 0 and keeps the dialect from the settings.
  const int fromConnection = GetSqlDialectOfConnection(v.connectionString) & 0x7F;
  if (fromConnection != 0) dialect = fromConnection;
  GetSqlDialectFlags(dialect, v.dialectFlags);
  // v.attachments itself stays as read, so a save writes the configured text back and not the
  // derived folder.
  const std::string attachments = NormalizeDirPath(v.attachments, true, false);
  if (IsAbsolutePath(attachments)) {
    v.attachmentFolder = attachments;
  } else {
    v.attachmentFolder = CurrentCalendarFolder() + attachments;
  }
}

void LoadCalendarSettingsLocked(const std::string& path) {
  // The caller must hold fileMu. Starting from the current values means that a key absent from the
  // file keeps its value; the derived values are renewed even when the file cannot be read.
  TCalendarSettings v = CopyValues();
  InitSqlDialectFlags(v.dialectFlags);
  std::string content;
  if (TryLoadFileToString(CalendarFileName(path), content, false, false))
    for (const std::string& line : SplitTextLines(content)) ApplyCalendarLine(line, v);
  platform::WipeString(content);
  DeriveCalendarValues(v);
  PublishValues(std::move(v));
}

bool WriteSecretFile(const std::string& fileName, const std::string& text) {
  const std::string folder = FolderPartOf(fileName);
  if (!folder.empty() && !ForceDirectoriesByName(folder, false)) return false;
  // A new 0600 file beside the old one, renamed over it: the secrets never
  // sit in a file others may read, and a failed write leaves the old file.
  platform::File file;
  std::string temp;
  // The temporary file is created in the target's own folder, so that the rename stays within one
  // file system. The folder name loses its trailing separator here, and a bare file name uses ".".
  if (platform::CreateUniqueFile(folder.empty() ? "." : folder.substr(0, folder.size() - 1), false,
                                 ".calendar.", ".tmp", true, file, temp) != 0)
    return false;
  // The data is synced before the rename, so the final name does not point at content that has not
  // reached the disk.
  bool ok = file.Write(text.data(), text.size()) == 0 && file.Sync() == 0;
  // Close stands first in the condition so that it runs after a failed write too.
  ok = file.Close() == 0 && ok;
  if (ok) ok = platform::MoveFile(temp, fileName, false) == 0;
  if (!ok) platform::DeleteFile(temp, false);
  return ok;
}

}  // namespace

std::string CurrentCalendarFolder() {
  std::string folder = GetPathOverrides().calendarDir;
  if (folder.empty()) folder = GetInstallDir() + "calendar\\";
  if (folder.size() > kLongText) folder.resize(kLongText);
  return folder;
}

TCalendarSettings GetCalendarSettings() { return CopyValues(); }

void ResetCalendarSettings() {
  TCalendarState& s = CalendarState();
  // Holding fileMu keeps a reset from falling between the load and the save of an update. The
  // attachment folder is empty afterwards until the next load.
  std::lock_guard<platform::RecursiveMutex> file(s.fileMu);
  PublishValues(TCalendarSettings());
}

void LoadCalendarSettings(const std::string& path) {
  TCalendarState& s = CalendarState();
  std::lock_guard<platform::RecursiveMutex> file(s.fileMu);
  LoadCalendarSettingsLocked(path);
}

// The result contains the LDAP password in clear, so the caller has to wipe it, as
// SaveCalendarSettings does.
std::string FormatCalendarSettings(const TCalendarSettings& v) {
  const auto flag = [](bool b) { return std::string(b ? "1" : "0"); };
  std::string values[] = {
      flag(v.dialectFlags.MagicQuotes), flag(v.dialectFlags.ODBCCursors), v.connectionString, v.sender, v.from,
      flag(v.anonymous), v.attachments, std::to_string(v.cache), flag(v.ldapActive), v.ldapHost, v.ldapBase,
      v.ldapUser, v.ldapPass, flag(v.connectorEnabled), v.connectorURL,
  };
  std::string text;
  for (size_t k = 0; k < std::size(kCalendarKeys); ++k) {
    std::string line = std::string(kCalendarKeys[k]) + "=" + values[k];
    const TCalendarKey key = TCalendarKey(k);
    // "CalendarLDAPHost=" and "CalendarLDAPPass=" are 17 characters each, which leaves 144 - 17 =
    // 127 for the value, the same limit the load applies. The cut matters for values set by code,
    // which did not pass through ApplyCalendarLine.
    if (key == TCalendarKey::CalendarLDAPHost || key == TCalendarKey::CalendarLDAPPass)
      line.resize(std::min(line.size(), kShortLineLimit));
    text += line;
    text += "\r\n";
    platform::WipeString(line);
  }
  for (std::string& value : values) platform::WipeString(value);
  return text;
}

bool SaveCalendarSettings(const std::string& path) {
  TCalendarState& s = CalendarState();
  std::lock_guard<platform::RecursiveMutex> file(s.fileMu);
  TCalendarSettings v = CopyValues();
  std::string text = FormatCalendarSettings(v);
  platform::WipeString(v.ldapPass);
  const bool ok = WriteSecretFile(CalendarFileName(path), text);
  platform::WipeString(text);
  return ok;
}

bool UpdateCalendarSettings(const std::function<void(TCalendarSettings&)>& change) {
  TCalendarState& s = CalendarState();
  std::lock_guard<platform::RecursiveMutex> file(s.fileMu);
  // The reload comes first so that edits made to the file since the last load are kept and not
  // overwritten by older values in memory.
  LoadCalendarSettingsLocked("");
  TCalendarSettings v = CopyValues();
  // Runs under fileMu but not valuesMu, so change may call GetCalendarSettings; it then sees the
  // values as loaded, without its own edits.
  if (change) change(v);
  // Published before the save, which copies the shared values again; if writing fails, the change
  // still stays in memory. The attachment folder is not derived again until the next load.
  PublishValues(std::move(v));
  return SaveCalendarSettings("");
}
