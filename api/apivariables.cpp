// The property-name table: locating and reading the constants file, lookups
// by name or number, resolution for property reads and writes, the text
// search over the file, and the server-side identifiers.
#include "api/apivariables.h"

#include <mutex>
#include <vector>

#include "api/apishared.h"
#include "foundation/FileUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"

namespace {

constexpr size_t kMaxCommandLength = 255;

// The unit's state, all under one mutex.
struct TVariableTable {
  std::mutex mu;
  bool loaded = false;
  std::string path;  // the remembered constants file; empty when none
  std::vector<TAPIVariable> entries;
};

TVariableTable& Table() {
  static TVariableTable table;
  return table;
}

// Appends an entry, growing the capacity in steps of kAPIVariableGrowth.
void Append(std::vector<TAPIVariable>& entries, TAPIVariable entry) {
  if (entries.size() == entries.capacity()) entries.reserve(entries.capacity() + kAPIVariableGrowth);
  entries.push_back(std::move(entry));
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
  entry.value = value.find('$') != std::string::npos ? int32_t(HexTextToInt(value)) : int32_t(TextToInteger(value));
  return true;
}

// The candidates in their order; none while no installation folder is known.
std::vector<std::string> Candidates() {
  const std::string install = InstallDirText();
  if (install.empty()) return {};
  const std::string folder = NormalizeDirPath(install, true, false);
  return {folder + "api\\" + kAPIConstLanguageFolder + "\\" + kAPIConstFileName, folder + kAPIConstFileName,
          folder + "..\\api\\" + kAPIConstFileName};
}

bool TryPathLocked(TVariableTable& t, const std::string& candidate) {
  if (t.path.empty() && !candidate.empty() && FileExistsByName(candidate, false)) t.path = candidate;
  return !t.path.empty();
}

void LoadLocked(TVariableTable& t) {
  if (t.loaded) return;
  for (const std::string& candidate : Candidates())
    if (TryPathLocked(t, candidate)) break;
  t.entries.clear();
  t.entries.shrink_to_fit();
  t.entries.reserve(kAPIVariableGrowth);
  std::string content;
  // A file that cannot be read counts as empty; its path stays remembered.
  if (!t.path.empty() && TryLoadFileToString(t.path, content)) {
    for (const std::string& line : SplitTextLines(content)) {
      TAPIVariable entry;
      if (ParseLine(line, entry)) Append(t.entries, std::move(entry));
    }
  }
  t.loaded = true;
}

TAPIVariableLookup FindLocked(TVariableTable& t, std::string_view command) {
  LoadLocked(t);
  const std::string text(command.substr(0, kMaxCommandLength));
  TAPIVariableLookup result;
  if (text.empty()) return result;
  if (text[0] >= '0' && text[0] <= '9') {
    const int32_t number = int32_t(TextToInteger(text));
    for (size_t i = 0; i < t.entries.size(); ++i)
      if (t.entries[i].value == number) {
        result.index = int32_t(i);
        return result;
      }
    result.error = "Property " + text + " not found";
    return result;
  }
  const std::string name = LowerCase(text);
  for (size_t i = 0; i < t.entries.size(); ++i)
    if (t.entries[i].name == name) {
      result.index = int32_t(i);
      return result;
    }
  result.error = "Property " + name + " not found";
  return result;
}

}  // namespace

void LoadAPIVariables() {
  TVariableTable& t = Table();
  std::lock_guard<std::mutex> g(t.mu);
  LoadLocked(t);
}

bool TryAPIConstPath(const std::string& candidate) {
  TVariableTable& t = Table();
  std::lock_guard<std::mutex> g(t.mu);
  return TryPathLocked(t, candidate);
}

TAPIVariableLookup FindAPIVariable(std::string_view command) {
  TVariableTable& t = Table();
  std::lock_guard<std::mutex> g(t.mu);
  return FindLocked(t, command);
}

TAPIResolution ResolveAPIVariable(const TAPICommand& command, TAPIValueType value) {
  TVariableTable& t = Table();
  std::lock_guard<std::mutex> g(t.mu);
  TAPIResolution result;
  const TAPIVariableLookup found = FindLocked(t, command.text);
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

std::string LocateAPIConstLines(std::string_view text) {
  std::string path;
  {
    TVariableTable& t = Table();
    std::lock_guard<std::mutex> g(t.mu);
    LoadLocked(t);
    path = t.path;
  }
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

size_t APIVariableCount() {
  TVariableTable& t = Table();
  std::lock_guard<std::mutex> g(t.mu);
  LoadLocked(t);
  return t.entries.size();
}

bool GetAPIVariable(int32_t index, TAPIVariable& entry) {
  TVariableTable& t = Table();
  std::lock_guard<std::mutex> g(t.mu);
  LoadLocked(t);
  if (index < 0 || size_t(index) >= t.entries.size()) return false;
  entry = t.entries[size_t(index)];
  return true;
}

std::string APIConstPath() {
  TVariableTable& t = Table();
  std::lock_guard<std::mutex> g(t.mu);
  return t.path;
}

size_t APIVariableCapacityForTest() {
  TVariableTable& t = Table();
  std::lock_guard<std::mutex> g(t.mu);
  return t.entries.capacity();
}

void ResetAPIVariablesForTest() {
  TVariableTable& t = Table();
  std::lock_guard<std::mutex> g(t.mu);
  t.loaded = false;
  t.path.clear();
  t.entries.clear();
  t.entries.shrink_to_fit();
}
