// tolvane-delivery's spam-settings: the antispam settings read from and
// written to a file, then printed as held, with the derived values and the
// reload state; and the --spam option (spam.dat lines applied after Init).
#include <charconv>
#include <string>
#include <vector>

#include "core/CommandUnit.h"
#include "delivery/DeliveryTool.h"
#include "filtering/settings/AntispamSettings.h"

namespace {

using deliverytool::TakeOption;

// The shortest text that reads back as the same double.
std::string ShortestDouble(double x) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}

std::string TwoDigits(int32_t n) { return (n >= 0 && n < 10 ? "0" : "") + std::to_string(n); }

// One row as held: flags 0/1, integers decimal, doubles shortest, the
// maximum score in hundredths, the update time hh:nn.
std::string HeldText(const TAntispamSettings& s, size_t row) {
  const TSpamSettingRow& r = SpamSettingRows()[row];
  const TSpamValue& v = s.values[row];
  switch (r.type) {
    case TSpamValueType::Flag:
    case TSpamValueType::Byte: return std::to_string(v.number);
    case TSpamValueType::Points: return ShortestDouble(v.points);
    case TSpamValueType::Time: return TwoDigits(v.number) + ":" + TwoDigits(v.minute);
    case TSpamValueType::Integer:
      return r.conversion == TSpamConversion::Percentage ? ShortestDouble(v.points) : std::to_string(v.number);
    case TSpamValueType::Text: break;
  }
  return v.text;
}

// spam-settings [--read FILE] [--write FILE]
int SpamSettingsCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  bool ok = true;
  std::string readFile, writeFile;
  const bool read = TakeOption(args, "--read", readFile, ok);
  const bool write = TakeOption(args, "--write", writeFile, ok);
  if (!ok || !args.empty()) return probe::BadUse("spam-settings wants [--read FILE] [--write FILE]");
  if (read) LoadSaveSpamSettings(readFile, false);
  if (write) LoadSaveSpamSettings(writeFile, true);
  const auto s = GetAntispamSettings();
  std::string out;
  for (size_t i = 0; i < kSpamSettingCount; ++i)
    out += std::string(SpamSettingRows()[i].key) + "=" + HeldText(*s, i) + "\n";
  out += "SpamFolder=" + s->spamFolder + "\n";
  out += "SpamFolderImapName=" + s->spamFolderImapName + "\n";
  out += "CommTouchScoreCeiling=" + std::to_string(s->commTouchScoreCeiling) + "\n";
  out += "pool2=" + std::to_string(GetPoolSemaphore(2).Limit()) + "\n";
  out += "rulesloaded=" + std::string(SpamRulesLoaded() ? "1" : "0") + "\n";
  out += "dbreload=" + std::string(SpamDatabaseReloadPending() ? "1" : "0");
  return deliverytool::PrintLine(out);
}

const ProbeCommand kSpamSettingsCommands[] = {
    {"spam-settings", 0, 4, "spam-settings [--read FILE] [--write FILE]   the antispam settings as held",
     SpamSettingsCommand},
};

}  // namespace

namespace deliverytool {

namespace {
std::vector<std::string>& SpamOptionLines() {
  static std::vector<std::string> lines;
  return lines;
}
}  // namespace

bool TakeSpamOptions(std::vector<std::string>& words, std::string& error) {
  for (size_t i = 0; i < words.size();) {
    if (words[i] != "--spam") {
      ++i;
      continue;
    }
    if (i + 1 >= words.size()) {
      error = "--spam needs KEY=VALUE";
      return false;
    }
    SpamOptionLines().push_back(words[i + 1]);
    words.erase(words.begin() + long(i), words.begin() + long(i) + 2);
  }
  return true;
}

void ApplySpamOptions() {
  if (!SpamOptionLines().empty()) ApplySpamSettingLines(SpamOptionLines().data(), SpamOptionLines().size());
}

}  // namespace deliverytool
