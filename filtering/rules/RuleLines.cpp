// Rule lines: the three line forms of a rules file and the kind test of the
// rule text; also the hook entry through which the server core reaches it.
#include "filtering/rules/RuleLines.h"

#include "core/NeighbourHooks.h"
#include "foundation/StringUnit.h"

namespace {

// The characters that mark a rule text as coded conditions, and how far
// into the text they are looked for.
constexpr std::string_view kCodedRuleMarks = "!#$%&=^{}~";
constexpr size_t kCodedRuleWindow = 4;
// The shortest line that can carry a level prefix ("N:" and one character).
constexpr size_t kRulePrefixMinLength = 3;

bool IsRuleLevelDigit(char c) { return c >= '0' && c <= char('0' + kRuleLevelMax); }

uint8_t RuleTextKind(const std::string& ruleText) {
  return uint8_t(IsCodedRuleText(ruleText) ? TRuleLineKind::CodedConditions : TRuleLineKind::AddressPattern);
}

uint8_t HookParseRuleLine(const std::string& line, std::string& ruleText, uint8_t& level, uint8_t& currentLevel,
                          std::string& actionText) {
  return ParseRuleLine(line, ruleText, level, currentLevel, actionText);
}

void InstallRuleLineHooks(TNeighbourHooks& hooks) { hooks.ParseRuleLine = HookParseRuleLine; }

const bool kRuleLineHooksInstalled = AddNeighbourHooksInstaller(InstallRuleLineHooks);

}  // namespace

bool IsCodedRuleText(std::string_view ruleText) {
  return ruleText.substr(0, kCodedRuleWindow).find_first_of(kCodedRuleMarks) != std::string_view::npos;
}

uint8_t ParseRuleLine(std::string_view line, std::string& ruleText, uint8_t& level, uint8_t& currentLevel,
                      std::string& actionText) {
  const std::string text = Trim(line);
  actionText.clear();
  if (text.size() == 1 && IsRuleLevelDigit(text[0])) {
    level = currentLevel = uint8_t(text[0] - '0');
    ruleText.clear();
    return uint8_t(TRuleLineKind::LevelOnly);
  }
  if (text.size() >= kRulePrefixMinLength && IsRuleLevelDigit(text[0])) {
    if (text[1] == ':') {
      level = uint8_t(text[0] - '0');
      ruleText = Trim(std::string_view(text).substr(2));
      return RuleTextKind(ruleText);
    }
    const size_t close = text[1] == '(' ? text.find(')', 2) : std::string::npos;
    if (close != std::string::npos) {
      level = uint8_t(text[0] - '0');
      actionText = text.substr(2, close - 2);
      // The character after ")" (normally ":") is passed over whatever it is.
      ruleText = close + 2 < text.size() ? Trim(std::string_view(text).substr(close + 2)) : std::string();
      return RuleTextKind(ruleText);
    }
  }
  level = currentLevel;
  ruleText = text;
  return RuleTextKind(ruleText);
}
