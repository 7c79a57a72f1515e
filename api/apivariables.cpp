// The property-name table: locating and reading the constants file, lookups
// by name or number, resolution for property reads and writes, the text
// search over the file, and the server-side identifiers.
#include "api/apivariables.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "api/apishared.h"
#include "foundation/FileUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "platform/Mutex.h"

namespace {

constexpr size_t kMaxCommandLength = 255;

// The table as loaded; written once inside the load, then only read.
struct TVariableTable {
  std::vector<TAPIVariable> entries;
  std::unordered_map<std::string, int32_t> byName;  // first entry of each name
  std::unordered_map<int32_t, int32_t> byValue;     // first entry of each value
};

// The unit's state. The path has its own lock because TryAPIConstPath may
// set it at any time; the table is published by the once flag.
struct TVariableState {
  std::once_flag once;
  platform::Mutex pathMu;
  std::string path;  // the remembered constants file; empty when none
  TVariableTable table;
};

// Replaced only by ResetAPIVariablesForTest.
std::unique_ptr<TVariableState>& StateSlot() {
  static std::unique_ptr<TVariableState> state = std::make_unique<TVariableState>();
  return state;
}

// The capacity of a table of count entries grown from kAPIVariableGrowth
// in steps of kAPIVariableGrowth.
size_t GrownCapacity(size_t count) {
  const size_t steps = std::max<size_t>(1, (count + kAPIVariableGrowth - 1) / kAPIVariableGrowth);
  return steps * kAPIVariableGrowth;
}

// Appends an entry, growing the capacity in steps of kAPIVariableGrowth.
void Append(TVariableTable& t, TAPIVariable entry) {
  if (t.entries.size() == t.entries.capacity()) t.entries.reserve(t.entries.capacity() + kAPIVariableGrowth);
  const int32_t index = int32_t(t.entries.size());
  t.byName.try_emplace(entry.name, index);
  t.byValue.try_emplace(entry.value, index);
  t.entries.push_back(std::move(entry));
}

// One line of the file as an entry; false when the line declares none.
bool ParseLine(std::string_view raw, TAPIVariable& entry) {
  const std::string line = LowerCase(raw);
  const size_t eq = line.find('=');
  if (eq == std::string::npos || line.find("//") == std::string::npos) return false;
  if (line.find("// string") != std::string::npos) entry.kind = TAPIVariableKind::String;
  else if (line.find("// date") != std::string::npos) entry.kind = TAPIVariableKind::Date;
  else entry.kind = TAPIVariableKind::Integer;
  entry.name = Trim(std::string_view(line).substr(0, eq));
  if (entry.name.size() > kAPIVariableNameMax) entry.name.resize(kAPIVariableNameMax);
  const size_t next = line.find('=', eq + 1);
  std::string value = line.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1);
  const size_t semicolon = value.find(';');
  if (semicolon != std::string::npos) value.resize(semicolon);
  value = Trim(value);
  // "$" marks hexadecimal; the whole text is read, the "$" as a 0 digit.
  entry.value = value.find('$') != std::string::npos ? int32_t(HexTextToInt(value)) : int32_t(TextToInteger(value));
  return true;
}

// Calls visit with each line of text (split at LF, a CR before it
// dropped; no line after a final LF), without copying them.
template <typename Visit>
void ForEachLine(std::string_view text, Visit&& visit) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    visit(line);
    start = end + 1;
  }
}

// The candidates in their order; none while no installation folder is known.
std::vector<std::string> Candidates() {
  const std::string install = InstallDirText();
  if (install.empty()) return {};
  const std::string folder = NormalizeDirPath(install, true, false);
  return {folder + "api\\" + kAPIConstLanguageFolder + "\\" + kAPIConstFileName, folder + kAPIConstFileName,
          folder + "..\\api\\" + kAPIConstFileName};
}

bool TryPath(TVariableState& s, const std::string& candidate) {
  std::lock_guard<platform::Mutex> g(s.pathMu);
  if (s.path.empty() && !candidate.empty() && FileExistsByName(candidate, false)) s.path = candidate;
  return !s.path.empty();
}

std::string RememberedPath(TVariableState& s) {
  std::lock_guard<platform::Mutex> g(s.pathMu);
  return s.path;
}

void Load(TVariableState& s) {
  for (const std::string& candidate : Candidates())
    if (TryPath(s, candidate)) break;
  TVariableTable& t = s.table;
  t.entries.reserve(kAPIVariableGrowth);
  const std::string path = RememberedPath(s);
  std::string content;
  // A file that cannot be read counts as empty; its path stays remembered.
  if (!path.empty() && TryLoadFileToString(path, content)) {
    // The capacity the steps would reach, taken at once: growing step by
    // step moves the whole table every 200 entries, quadratic in the file.
    // A line declares an entry exactly when it holds "=" and "//".
    size_t count = 0;
    ForEachLine(content, [&](std::string_view line) {
      if (line.find('=') != std::string_view::npos && line.find("//") != std::string_view::npos) ++count;
    });
    t.entries.reserve(GrownCapacity(count));
    t.byName.reserve(count);
    t.byValue.reserve(count);
    ForEachLine(content, [&](std::string_view line) {
      TAPIVariable entry;
      if (ParseLine(line, entry)) Append(t, std::move(entry));
    });
  }
}

// The state with its table loaded; the table is read-only from here on.
TVariableState& Loaded() {
  TVariableState& s = *StateSlot();
  std::call_once(s.once, Load, std::ref(s));
  return s;
}

TAPIVariableLookup Find(const TVariableTable& t, std::string_view command) {
  const std::string text(command.substr(0, kMaxCommandLength));
  TAPIVariableLookup result;
  if (text.empty()) return result;
  if (text[0] >= '0' && text[0] <= '9') {
    const auto found = t.byValue.find(int32_t(TextToInteger(text)));
    if (found != t.byValue.end()) result.index = found->second;
    else result.error = "Property " + text + " not found";
    return result;
  }
  const std::string name = LowerCase(text);
  const auto found = t.byName.find(name);
  if (found != t.byName.end()) result.index = found->second;
  else result.error = "Property " + name + " not found";
  return result;
}

TAPIResolution Resolve(const TVariableTable& t, const TAPICommand& command, TAPIValueType value) {
  TAPIResolution result;
  const TAPIVariableLookup found = Find(t, command.text);
  result.index = found.index;
  if (found.Failed()) {
    result.error = found.error;
    return result;
  }
  if (found.index >= 0) {
    const TAPIVariable& entry = t.entries[size_t(found.index)];
    result.identifier = entry.value;
    result.kind = entry.kind;
    return result;
  }
  // No text: the command is the identifier itself.
  if (!command.number) return result;
  result.identifier = *command.number;
  switch (value) {
    case TAPIValueType::None: result.kind = TAPIVariableKind::String; break;
    case TAPIValueType::Date: result.kind = TAPIVariableKind::Date; break;
    case TAPIValueType::String: result.kind = TAPIVariableKind::String; break;
    case TAPIValueType::Other: result.kind = TAPIVariableKind::Integer; break;
  }
  return result;
}

}  // namespace

void LoadAPIVariables() { Loaded(); }

bool TryAPIConstPath(const std::string& candidate) { return TryPath(*StateSlot(), candidate); }

TAPIVariableLookup FindAPIVariable(std::string_view command) { return Find(Loaded().table, command); }

int32_t FindAPIVariableOrRaise(std::string_view command) {
  const TAPIVariableLookup found = FindAPIVariable(command);
  if (found.Failed()) throw EAPIVariableNotFound(found.error);
  return found.index;
}

TAPIResolution ResolveAPIVariable(const TAPICommand& command, TAPIValueType value) {
  return Resolve(Loaded().table, command, value);
}

TAPIResolution ResolveAPIVariableOrRaise(const TAPICommand& command, TAPIValueType value) {
  TAPIResolution result = ResolveAPIVariable(command, value);
  if (result.Failed()) throw EAPIVariableNotFound(result.error);
  return result;
}

std::string LocateAPIConstLines(std::string_view text) {
  // The file is read afresh on every call.
  const std::string path = RememberedPath(Loaded());
  std::string content;
  if (path.empty() || !TryLoadFileToString(path, content)) return std::string();
  const std::string mask = "*" + LowerCase(text) + "*";
  std::string result;
  for (const std::string& line : SplitTextLines(content))
    if (WildcardMatch(LowerCase(line), mask)) result += line + "\r\n";
  return result;
}

bool IsServerSideVariable(int32_t identifier, int32_t objectKind) {
  switch (objectKind) {
    case 0:
      return identifier == 8 || identifier == 224 || identifier == 259 || identifier == 260;
    case 1:
      return identifier == 37 || identifier == 38;
    case 2:
      return (identifier >= 326 && identifier <= 331) || (identifier >= 479 && identifier <= 482) ||
             identifier == 4099;
    default:
      return false;
  }
}

std::string AccountPropertyPrefix(int32_t accountType) {
  static constexpr const char* kPrefixes[] = {"u_", "m_", "e_", "n_", "r_", "t_", "l_", "g_"};
  if (accountType < 0 || accountType >= int32_t(std::size(kPrefixes))) return std::string();
  return kPrefixes[accountType];
}

size_t APIVariableCount() { return Loaded().table.entries.size(); }

bool GetAPIVariable(int32_t index, TAPIVariable& entry) {
  const TVariableTable& t = Loaded().table;
  if (index < 0 || size_t(index) >= t.entries.size()) return false;
  entry = t.entries[size_t(index)];
  return true;
}

std::string APIConstPath() { return RememberedPath(*StateSlot()); }

size_t APIVariableCapacityForTest() { return Loaded().table.entries.capacity(); }

void ResetAPIVariablesForTest() { StateSlot() = std::make_unique<TVariableState>(); }
