// Rule lines: one line of a rules file (filter.dat) split into its level,
// its action letters and its rule text, and the rule text told apart as an
// address pattern or coded conditions.
//
// Line forms (the line is first trimmed of bytes of code 32 or less):
//   "N"                  N = 0..5: a level-only line, sets the current level;
//   "N:" text            a rule of level N without action letters;
//   "N(" letters ")" c text
//                        a rule of level N; c is one character, normally ":";
//   text                 a rule at the current level without action letters.
// A line under three characters carries no prefix and is rule text whole; so
// is a line whose "(" has no ")". The rule text is trimmed.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// What ParseRuleLine found.
enum class TRuleLineKind : uint8_t {
  LevelOnly = 0,       // "0".."5" alone
  AddressPattern = 1,  // the older form: an address, domain, IP or group
  CodedConditions = 2, // one or more coded conditions
};

// Highest rule level (0 reject, 1 accept, 2 delete, 3 spam, 4 actions only,
// 5 quarantine).
constexpr uint8_t kRuleLevelMax = 5;

// True when one of ! # $ % & = ^ { } ~ occurs among the first four
// characters of ruleText: the text is coded conditions.
bool IsCodedRuleText(std::string_view ruleText);

// Splits line. A level-only line sets level and currentLevel to its digit
// and clears ruleText and actionText; a rule line sets level (its prefix
// digit, else currentLevel, left as it is), ruleText and actionText (the
// text between the parentheses, as written; empty without them). Returns
// the kind as a byte (TRuleLineKind). Any input is accepted; nothing is cut.
uint8_t ParseRuleLine(std::string_view line, std::string& ruleText, uint8_t& level, uint8_t& currentLevel,
                      std::string& actionText);
