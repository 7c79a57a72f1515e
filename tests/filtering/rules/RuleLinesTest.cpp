// Rule lines: the three line forms at every level, action letters and the
// character after them, short lines, the kind test on the first four
// characters of the rule text, comments kept in the text, and the hook
// entry the server core calls.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/NeighbourHooks.h"
#include "filtering/rules/RuleLines.h"

namespace rule_lines_test {

// What one line gives, with the current level before and after.
struct RuleLineCase {
  std::string line;
  uint8_t currentBefore;
  uint8_t kind;
  uint8_t level;
  uint8_t currentAfter;
  std::string text;
  std::string actions;
};

std::string Describe(const RuleLineCase& c) {
  return "line \"" + c.line + "\" current " + std::to_string(c.currentBefore);
}

void ExpectParsed(const RuleLineCase& c) {
  std::string text = "stale";
  std::string actions = "stale";
  uint8_t level = 99;
  uint8_t current = c.currentBefore;
  const uint8_t kind = ParseRuleLine(c.line, text, level, current, actions);
  EXPECT_EQ(kind, c.kind) << Describe(c);
  EXPECT_EQ(level, c.level) << Describe(c);
  EXPECT_EQ(current, c.currentAfter) << Describe(c);
  EXPECT_EQ(text, c.text) << Describe(c);
  EXPECT_EQ(actions, c.actions) << Describe(c);
}

constexpr uint8_t kLevelOnly = 0;
constexpr uint8_t kAddress = 1;
constexpr uint8_t kCoded = 2;

TEST(RuleLineForms, EachFormAtEveryLevel) {
  for (uint8_t d = 0; d <= kRuleLevelMax; ++d) {
    const std::string digit(1, char('0' + d));
    // The current level before is another one, so that a form that wrongly
    // keeps or takes it shows.
    const uint8_t other = uint8_t((d + 3) % 6);
    const std::vector<RuleLineCase> cases = {
        {digit, other, kLevelOnly, d, d, "", ""},
        {digit + ":spam.test", other, kAddress, d, other, "spam.test", ""},
        {digit + ":S~spam.test", other, kCoded, d, other, "S~spam.test", ""},
        {digit + "(T=Hi%20there,C):H$=Subject: x", other, kCoded, d, other, "H$=Subject: x", "T=Hi%20there,C"},
        {"joe@spam.test", d, kAddress, d, d, "joe@spam.test", ""},
    };
    for (const RuleLineCase& c : cases) ExpectParsed(c);
  }
}

TEST(RuleLineForms, PrefixesActionsAndShortLines) {
  const std::vector<RuleLineCase> cases = {
      // The one character after ")" goes, whatever it is; the rest is trimmed.
      {"2(C)xS~a.test", 4, kCoded, 2, 4, "S~a.test", "C"},
      {"3( C , T=a ):   *~  ", 0, kCoded, 3, 0, "*~", " C , T=a "},
      {"2(C):", 4, kAddress, 2, 4, "", "C"},
      {"2(C)", 4, kAddress, 2, 4, "", "C"},
      {"2():a.test", 4, kAddress, 2, 4, "a.test", ""},
      // The first ")" closes the letters (their values are URL-encoded).
      {"1(T=a%29b,C):S^x)y", 0, kCoded, 1, 0, "S^x)y", "T=a%29b,C"},
      {"1(T=a(b,C):S~x", 0, kCoded, 1, 0, "S~x", "T=a(b,C"},
      // Without a ")" there is no prefix: the line is rule text whole.
      {"1(T=x", 3, kCoded, 3, 3, "1(T=x", ""},
      {"1(Cx", 3, kAddress, 3, 3, "1(Cx", ""},
      // Not a level digit, or no ":" or "(" after it: rule text whole.
      {"6:a.test", 2, kAddress, 2, 2, "6:a.test", ""},
      {"9", 2, kAddress, 2, 2, "9", ""},
      {"1x:a.test", 2, kAddress, 2, 2, "1x:a.test", ""},
      {"12", 4, kAddress, 4, 4, "12", ""},
      // Under three characters: rule text whole, never a prefix.
      {"1:", 4, kAddress, 4, 4, "1:", ""},
      {"1(", 4, kAddress, 4, 4, "1(", ""},
      {"~", 1, kCoded, 1, 1, "~", ""},
      {"ab", 1, kAddress, 1, 1, "ab", ""},
      {"", 5, kAddress, 5, 5, "", ""},
      {"1:x", 4, kAddress, 1, 4, "x", ""},
      // The line and the rule text are trimmed.
      {" \t3 \r", 0, kLevelOnly, 3, 3, "", ""},
      {"  2:  a.test  ", 0, kAddress, 2, 0, "a.test", ""},
      {"  b.test\r", 3, kAddress, 3, 3, "b.test", ""},
      // Comments are part of the rule text; "#" is a modifier there.
      {"1:a.test // old friend", 0, kAddress, 1, 0, "a.test // old friend", ""},
      {"3:B#~<b>cheap</b> # html", 0, kCoded, 3, 0, "B#~<b>cheap</b> # html", ""},
  };
  for (const RuleLineCase& c : cases) ExpectParsed(c);
}

TEST(RuleLineKinds, AMarkAmongTheFirstFourCharactersMakesACodedText) {
  for (char mark : std::string("!#$%&=^{}~")) {
    for (size_t at = 0; at < 6; ++at) {
      std::string text = "abcdefg";
      text[at] = mark;
      EXPECT_EQ(IsCodedRuleText(text), at < 4) << text;
    }
    EXPECT_TRUE(IsCodedRuleText(std::string(1, mark)));
  }
  const std::vector<std::pair<std::string, bool>> texts = {
      {"", false},          {"*@spam.test", false}, {"@spam.test", false}, {"[friends]", false},
      {"192.168.*.*", false}, {"*", false},         {"S~x", true},         {"*~", true},
      {"H$%!=Subject: x", true}, {"SRSR~", false},  {"<a>=", true},
  };
  for (const auto& [text, coded] : texts) EXPECT_EQ(IsCodedRuleText(text), coded) << text;

  // The test looks at the rule text after the prefix is gone and trimmed.
  ExpectParsed({"1:   ab=c", 0, kCoded, 1, 0, "ab=c", ""});
  ExpectParsed({"1(C):abcd=e", 0, kAddress, 1, 0, "abcd=e", "C"});
}

TEST(RuleLineForms, ACurrentLevelCarriesToTheLinesAfterIt) {
  // As the rules stage walks a file: a lone digit sets the level of the
  // rule-text lines after it, a prefixed line keeps its own level.
  const std::vector<std::string> file = {"joe@a.test", "1", "joe@b.test", "3:S~x", "I=10.0.0.1", "5", "c.test"};
  const std::vector<std::pair<uint8_t, uint8_t>> expected = {{1, 0}, {0, 1}, {1, 1}, {2, 3}, {2, 1}, {0, 5}, {1, 5}};
  uint8_t current = 0;
  for (size_t i = 0; i < file.size(); ++i) {
    std::string text;
    std::string actions;
    uint8_t level = 0;
    EXPECT_EQ(ParseRuleLine(file[i], text, level, current, actions), expected[i].first) << file[i];
    EXPECT_EQ(level, expected[i].second) << file[i];
  }
  EXPECT_EQ(current, 5);
}

TEST(RuleLineForms, OddBytesAndLongLinesLoseNothing) {
  const std::string nul("1:a\0b", 5);
  ExpectParsed({nul, 0, kAddress, 1, 0, std::string("a\0b", 3), ""});
  ExpectParsed({"4:\xe9t\xe9.test\xff", 0, kAddress, 4, 0, "\xe9t\xe9.test\xff", ""});
  const std::string longText = "S~" + std::string(70000, 'x');
  const std::string longActions = "T=" + std::string(1000, 'y');
  ExpectParsed({"2(" + longActions + "):" + longText, 0, kCoded, 2, 0, longText, longActions});
  // Every byte value in front of a prefix: never a crash, always a kind.
  for (int b = 0; b < 256; ++b) {
    const std::string line = std::string(1, char(b)) + "(C):x";
    std::string text;
    std::string actions;
    uint8_t level = 0;
    uint8_t current = 0;
    EXPECT_LE(ParseRuleLine(line, text, level, current, actions), kCoded) << b;
  }
}

TEST(RuleLineHook, TheCoreReachesTheParserThroughTheHookTable) {
  ResetNeighbourHooks();
  std::string text;
  std::string actions = "old";
  uint8_t level = 0;
  uint8_t current = 4;
  EXPECT_EQ(NeighbourHooks().ParseRuleLine("2(C):*~", text, level, current, actions), kCoded);
  EXPECT_EQ(level, 2);
  EXPECT_EQ(current, 4);
  EXPECT_EQ(text, "*~");
  EXPECT_EQ(actions, "C");
  EXPECT_EQ(NeighbourHooks().ParseRuleLine("3", text, level, current, actions), kLevelOnly);
  EXPECT_EQ(current, 3);
  EXPECT_EQ(text, "");

  // The line and the rule text may be one string.
  std::string same = "1(T=a):  spam.test ";
  EXPECT_EQ(NeighbourHooks().ParseRuleLine(same, same, level, current, actions), kAddress);
  EXPECT_EQ(same, "spam.test");
  EXPECT_EQ(actions, "T=a");
}

}  // namespace rule_lines_test
