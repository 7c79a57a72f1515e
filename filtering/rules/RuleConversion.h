// Rules files shown as content-filter XML and back: the action letters of
// a rule line (TBWFlags), the condition code reader, one line in each
// direction and both whole-text conversions.
//
// A file read and written back keeps its meaning: level-only lines set the
// level of the following unprefixed lines (from 0, as the rules engine
// does) and give no filter of their own, and the letters of address-pattern
// lines travel with them.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "filtering/content/ContentFilters.h"

// The action letters of one rule line as the conversion reads them.
struct TBWFlags {
  bool disabled = false;  // X
  bool continueRules = false;  // C
  std::string forwardTo;  // F
  std::string message;  // M
  std::string moveToFolder;  // O
  std::string copyToFolder;  // P
  bool encrypt = false;  // E
  int32_t priority = 0;  // Y
  int32_t messageFlags = 0;  // G
  std::string title;  // T
  std::string headerEditText;  // H

  bool operator==(const TBWFlags&) const = default;
};

// One decoded item of an action text: its letter (upper-cased) and value
// (URL-decoded for F, H, M, O, P and T; the text after "=" otherwise).
struct TRuleActionItem {
  char letter = 0;
  std::string value;
};
// The items of actionText in order; empty items are left out.
std::vector<TRuleActionItem> SplitRuleActionItems(std::string_view actionText);
void ParseRuleActionFlags(std::string_view actionText, TBWFlags& flags);

// Condition kinds (HEADERTYPE) and comparisons (CONTAINTYPE) of codes.
constexpr uint8_t kRuleKindDefault = 11;  // H
constexpr uint8_t kRuleComparisonDefault = 8;  // "~"
// Reads and removes the code at the start of conditionText (at most five
// characters; the last kind letter wins; the first comparison character
// ends it; without one, six characters are dropped). The rest is trimmed.
void ParseRuleConditionCode(std::string& conditionText, uint8_t& kind, uint8_t& comparison, uint8_t& modifiers,
                            bool& negate);
// The letter of a kind ("" for kinds without one) and the character of a
// comparison.
std::string RuleKindLetter(uint8_t kind);
char RuleComparisonChar(uint8_t comparison);

// The pieces of a coded rule text split at its joiners; and[i] tells
// whether piece i is joined to the one before by AND (the first: true).
struct TRuleConditionPieces {
  std::vector<std::string> texts;
  std::vector<bool> andJoin;
};
TRuleConditionPieces SplitRuleConditions(std::string_view ruleText);

// One rule line as a filter. currentLevel is the level of an unprefixed
// line and is updated by a level-only line, which gives no filter (false).
bool ParseRuleLineToFilterItem(std::string_view line, uint8_t& currentLevel, TContentFilterItem& item,
                               bool imapFolderNames);
// One filter as a rule line (without line end).
std::string FormatFilterItemAsRuleLine(const TContentFilterItem& item, bool imapFolderNames);

// Whole texts. ok is false when the XML text is not empty and holds no
// content-filter list (so that a wrong text never empties a rules file).
std::string ConvertRulesToFilterXML(const std::string& rulesText, bool imapFolderNames);
std::string ConvertFilterXMLToRules(const std::string& xmlText, bool imapFolderNames, bool& ok);
