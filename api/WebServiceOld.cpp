// The old web server configuration reader: the line and block scanner, the
// section table and the host-entry table, and the conversion entry.
#include "api/WebServiceOld.h"

#include <utility>

#include "foundation/Base64.h"
#include "foundation/FileUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"

namespace {

// Turns old key=value configuration text into the host model of a TWebSettings.
// ConvertOldWebConfig clears the model and parses the file as the root; ParseOldWebConfig finds or
// appends the host, scans its text line by line and passes entries to ApplyEntry, which picks the
// effect by section and leaves the rest to the key table. A virtual host entry of the root call
// re-enters ParseOldWebConfig with root false. Everything works on the caller's model and takes no
// lock.
int32_t Number(const std::string& value) { return int32_t(TextToInteger(value)); }

// Exactly "1" sets a flag; "01", "true" and an empty value give 0.
bool FlagOf(const std::string& value) { return value == "1"; }

std::string SlashesToBackslashes(std::string s) {
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

// What one entry acts on: the settings, the host's index, the call kind.
struct TEntryTarget {
  TWebSettings& settings;
  // An index rather than a reference, because a virtual host entry can append to settings.Hosts
  // and move its elements; Host() looks the host up afresh on each call.
  size_t index;
  bool root;
  TWebHost& Host() { return settings.Hosts[index]; }
};

// Host entries: key (lower case), whether only the root call reads it, and
// the effect.
struct THostEntry {
  const char* key;
  bool rootOnly;
  void (*apply)(TEntryTarget& t, const std::string& value);
};

// ApplyHostEntry compares keys exactly with an already lower-cased key, so a key with a capital
// here would not match. The cast to uint8_t keeps the low eight bits: an expiremode of 257 is
// stored as 1.
const THostEntry kHostEntries[] = {
    {"nokeepopenhttp", false, [](TEntryTarget& t, const std::string& v) { t.Host().NoKeepAlive = FlagOf(v); }},
    {"noscripts", false, [](TEntryTarget& t, const std::string& v) { t.Host().NoScripts = FlagOf(v); }},
    {"noread", false, [](TEntryTarget& t, const std::string& v) { t.Host().NoRead = FlagOf(v); }},
    {"nopost", false, [](TEntryTarget& t, const std::string& v) { t.Host().NoPost = FlagOf(v); }},
    {"write", false, [](TEntryTarget& t, const std::string& v) { t.Host().Write = FlagOf(v); }},
    {"executables", false, [](TEntryTarget& t, const std::string& v) { t.Host().Executables = FlagOf(v); }},
    {"dirlist", false, [](TEntryTarget& t, const std::string& v) { t.Host().DirList = FlagOf(v); }},
    {"defaulthost", false, [](TEntryTarget& t, const std::string& v) { t.Host().DefaultHost = CutWebText(v); }},
    {"maxconnections", false, [](TEntryTarget& t, const std::string& v) { t.Host().MaxConnections = Number(v); }},
    {"logging", false, [](TEntryTarget& t, const std::string& v) { t.Host().Logging = FlagOf(v); }},
    {"loggingpath", false, [](TEntryTarget& t, const std::string& v) { t.Host().LoggingPath = CutWebText(v); }},
    {"ip", false, [](TEntryTarget& t, const std::string& v) { t.Host().IP = CutWebText(v); }},
    {"expiremode", false, [](TEntryTarget& t, const std::string& v) { t.Host().ExpirationMode = uint8_t(Number(v)); }},
    {"expiremins", false, [](TEntryTarget& t, const std::string& v) { t.Host().ExpirationMins = Number(v); }},
    {"useglobal", false, [](TEntryTarget& t, const std::string& v) { t.Host().UseGlobal = FlagOf(v); }},
    {"description", false, [](TEntryTarget& t, const std::string& v) { t.Host().Description = CutWebText(v); }},
    {"http10", true, [](TEntryTarget& t, const std::string& v) { t.settings.HTTP10 = FlagOf(v); }},
    {"restart_isapi", true, [](TEntryTarget& t, const std::string& v) { t.settings.ISAPIRestart = Number(v); }},
    {"defaultpath", true, [](TEntryTarget& t, const std::string& v) { t.settings.Hosts[0].Path = CutWebText(v); }},
};

// The first equal key ends the search. An unknown key, or a root-only key in a virtual host's own
// text, is dropped silently.
void ApplyHostEntry(TEntryTarget& t, const std::string& key, const std::string& value) {
  for (const THostEntry& entry : kHostEntries) {
    if (key != entry.key) continue;
    if (!entry.rootOnly || t.root) entry.apply(t, value);
    return;
  }
}

// One entry of a block: line is the whole (stripped) line.
void ApplyEntry(TEntryTarget& t, const std::string& section, const std::string& line) {
  const std::string key = LowerCase(GetFieldByIndex(line, 0, '='));
  const std::string value = GetFieldByIndex(line, 1, '=');
  if (section == "[alias]") {
    if (value.empty()) return;
    std::string alias = SlashesToBackslashes(key);
    // One leading separator goes: "/docs/img" becomes "\docs\img", then "docs\img".
    if (!alias.empty() && alias[0] == '\\') alias.erase(0, 1);
    t.Host().Directories.push_back(
        {CutWebText(NormalizeDirPath(alias, true, false)), CutWebText(NormalizeDirPath(value, true, true))});
  } else if (section == "[default]") {
    // These lines normally have no "=", so the key is the whole line in lower case.
    t.Host().Defaults.push_back(CutWebText(key));
  } else if (section == "[ip-restriction]") {
    TWebAccessItem item;
    item.IP = CutWebText(key);
    item.Mode = uint8_t(Number(value));
    t.Host().Access.push_back(std::move(item));
  } else if (section == "[mime]") {
    // The default types are in the list before entries are read, so an entry for a known extension
    // replaces its item instead of adding a second one.
    SetWebHostMimeType(t.Host(), key, value, 0);
  } else if (section == "[redirect]") {
    t.Host().Redirects.push_back({CutWebText(key), CutWebText(value), 0});
  } else if (section == "[headers]") {
    // The whole line is kept, since a header may itself hold "=": "Cache-Control: max-age=60"
    // would lose its number in the key and value split.
    t.Host().Headers.push_back(CutWebText(line));
  } else if (section == "[filter]") {
    // For ".php=(cgi)php.exe|PHP" the handler part is "(cgi)php.exe" and the title "PHP"; the
    // prefix then gives kind 1 and is taken off.
    AddWebHostScriptMap(t.settings, t.index, key, GetFieldByIndex(value, 0, '|'), GetFieldByIndex(value, 1, '|'));
  } else if (section == "[auth-users]") {
    TWebAccessItem item;
    item.Name = CutWebText(key);
    item.Password = CutWebText(value);
    t.Host().Access.push_back(std::move(item));
  } else if (section == "[errors]") {
    // "404=1;text" gives error "404", type 1 and value "text".
    t.Host().Errors.push_back(
        {CutWebText(key), uint8_t(Number(GetFieldByIndex(value, 0, ';'))), CutWebText(GetFieldByIndex(value, 1, ';'))});
  } else if (section == "[virtual-host]") {
    // The value was cut at its second "=", so the Base64 text has lost its
    // padding; the decoder reads it without.
    if (t.root)
      ParseOldWebConfig(t.settings, key, GetFieldByIndex(value, 0, '|'),
                        Base64DecodeText(GetFieldByIndex(value, 1, '|')), false);
  } else {
    // Blocks without a section end up here, and so do blocks whose section name is not one of
    // those above.
    ApplyHostEntry(t, key, value);
  }
}

}  // namespace

void ParseOldWebConfig(TWebSettings& settings, std::string hostName, const std::string& path,
                       std::string_view text, bool root) {
  std::string directory;
  bool hasDirectory = false;
  const size_t slash = hostName.find('/');
  if (slash != std::string::npos) {
    hasDirectory = true;
    directory = hostName.substr(slash + 1);
    hostName.resize(slash);
  }
  // Exact, so a matching host with its use-global flag set is not answered with host 0.
  int32_t found = FindWebHost(settings, hostName, true, true, "");
  size_t index;
  // An empty name gives 0 even when the table is empty; the size test then makes the root call
  // append the first host.
  if (found < 0 || size_t(found) >= settings.Hosts.size()) {
    settings.Hosts.emplace_back();
    index = settings.Hosts.size() - 1;
  } else {
    index = size_t(found);
  }
  settings.Hosts[index].Name = CutWebText(hostName);

  // "a.b/x/y" adds the special path "x\y" to host "a.b". A host appended for this has only its
  // name so far; Path and MIME types are left to an entry without "/".
  if (hasDirectory) {
    settings.Hosts[index].SpecialPaths.push_back({CutWebText(SlashesToBackslashes(directory)), CutWebText(path), ""});
    return;
  }
  TWebHost& host = settings.Hosts[index];
  host.Path = CutWebText(path);
  // A virtual host without text of its own uses the global settings; host 0 never gets the flag
  // here. A useglobal entry in the text can still change it.
  host.UseGlobal = text.empty() && index >= 1;
  AddDefaultMimeTypes(host);

  TEntryTarget target{settings, index, root};
  std::string section;
  bool inBlock = false;
  size_t start = 0;
  for (;;) {
    const size_t lineFeed = text.find('\n', start);
    if (lineFeed == std::string_view::npos) break;  // a last piece without LF is not read
    // The piece includes its line feed, which Trim removes. Emptiness is tested after stripping,
    // so a line that held nothing but a comment can end the block.
    const std::string line = StripLineComments(Trim(text.substr(start, lineFeed + 1 - start)));
    start = lineFeed + 1;
    if (line.empty()) {
      inBlock = false;
      section.clear();
      continue;
    }
    // Only a block's first line can name a section; a later line beginning with "[" is read as an
    // entry of the current one.
    if (!inBlock) {
      inBlock = true;
      if (line[0] == '[') {
        section = LowerCase(line);
        continue;
      }
      section.clear();
    }
    if (line[0] == ';') continue;
    ApplyEntry(target, section, line);
  }
}

void ConvertOldWebConfig(TWebSettings& settings, const std::string& fileName) {
  ClearWebSettings(settings, false);
  const std::string text = LoadFileToString(fileName);
  ParseOldWebConfig(settings, "", "", text, true);
  if (settings.Hosts.empty()) return;
  const TWebHost& first = settings.Hosts[0];
  for (const TWebScriptMap& map : first.ScriptMaps)
    if (map.Extension == ".php") return;
  // A copy, because the mapping list it may come from grows in the call below.
  const std::string handler = first.ScriptMaps.empty() ? "php\\php.dll" : first.ScriptMaps.back().Handler;
  AddWebHostScriptMap(settings, 0, ".php", handler, "");
}
