// Rules files as content-filter XML and back: the code reader, action
// letters, conditions of each kind, level lines and unprefixed lines, the
// letters of address-pattern lines, IMAP folder names, and round trips that
// keep a file's meaning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/NeighbourHooks.h"
#include "filtering/content/ContentFilters.h"
#include "filtering/rules/RuleConversion.h"

namespace rule_conversion_test {

// Takes the same path as real use, rule text to XML and then through the content filter reader, so
// the tests compare parsed filters instead of XML text. Callers assert the list size before they
// index into it.
TContentFilters FiltersOf(const std::string& rules, bool imap = false) {
  TContentFilters filters;
  ContentFiltersFromXML(ConvertRulesToFilterXML(rules, imap), filters);
  return filters;
}

// The text parameter works both ways: the parser cuts the code off the front and leaves only the
// trimmed value. In "H$#%=Subject: x" the kind is 11, the three modifier marks add up to 7, "="
// gives comparison 0, and "Subject: x" remains.
TEST(RuleConditionCode, ReadsKindModifiersAndComparison) {
  struct Case {
    std::string text;
    uint8_t kind, comparison, modifiers;
    bool negate;
    std::string rest;
  };
  // Without a comparison mark the result is 8, the same as for "~", as "S!" shows. Negation comes
  // back in its own flag here, whereas the XML folds it into the comparison number.
  const std::vector<Case> cases = {
      {"S~spam.test", 10, 8, 0, false, "spam.test"},
      {"S!~ spam.test ", 10, 8, 0, true, "spam.test"},
      {"H$#%=Subject: x", 11, 0, 7, false, "Subject: x"},
      {"=abc", 11, 0, 0, false, "abc"},  // default kind H
      {"SR~x", 9, 8, 0, false, "x"},  // the last kind letter wins
      {"B^a.c", 6, 10, 0, false, "a.c"},
      {"R&[vip]", 9, 12, 0, false, "[vip]"},
      {"I{10.", 15, 2, 0, false, "10."},
      {"S}.test", 10, 3, 0, false, ".test"},
      {"*~", 25, 8, 0, false, ""},
      {"SxyzQ=late", 10, 8, 0, false, "late"},  // no comparison in five: six dropped
      {"S!", 10, 8, 0, true, ""},
  };
  for (const Case& c : cases) {
    // The parser shortens its argument, so it gets a copy and c.text stays whole for the failure
    // messages.
    std::string text = c.text;
    uint8_t kind = 0, comparison = 0, modifiers = 0;
    bool negate = false;
    ParseRuleConditionCode(text, kind, comparison, modifiers, negate);
    EXPECT_EQ(kind, c.kind) << c.text;
    EXPECT_EQ(comparison, c.comparison) << c.text;
    EXPECT_EQ(modifiers, c.modifiers) << c.text;
    EXPECT_EQ(negate, c.negate) << c.text;
    EXPECT_EQ(text, c.rest) << c.text;
  }
}

// Commas split the list first and values are URL-decoded afterwards, so an encoded character
// cannot end a value early. Blanks around a letter, an unknown letter such as Q and the trailing
// comma do no harm.
TEST(RuleActionFlags, EveryLetterDecoded) {
  TBWFlags f;
  ParseRuleActionFlags("x, c ,F=a%40b.test%3Bc+d%40e.test,M=Hi%0D%0A,O=Junk%20Mail,P=Copy,E,Y=3,G=12,T=My%20rule,"
                       "H=0X-A%3A%201,Q=ignored,",
                       f);
  EXPECT_TRUE(f.disabled);
  EXPECT_TRUE(f.continueRules);
  EXPECT_EQ(f.forwardTo, "a@b.test;c+d@e.test");
  EXPECT_EQ(f.message, "Hi\r\n");
  EXPECT_EQ(f.moveToFolder, "Junk Mail");
  EXPECT_EQ(f.copyToFolder, "Copy");
  EXPECT_TRUE(f.encrypt);
  EXPECT_EQ(f.priority, 3);
  EXPECT_EQ(f.messageFlags, 12);
  EXPECT_EQ(f.title, "My rule");
  EXPECT_EQ(f.headerEditText, "0X-A: 1");
}

TEST(RuleJoiners, PiecesAndTheirJoins) {
  const TRuleConditionPieces p = SplitRuleConditions("S~a{(0)=&}R~b{(0)=|}B~c");
  ASSERT_EQ(p.texts.size(), 3u);
  EXPECT_EQ(p.texts[0], "S~a");
  EXPECT_EQ(p.texts[1], "R~b");
  EXPECT_EQ(p.texts[2], "B~c");
  // Entry i tells how piece i joins the one before it. The first piece has none before it and
  // holds true; "&" gives true for the second and "|" gives false for the third.
  EXPECT_EQ(p.andJoin, (std::vector<bool>{true, true, false}));
}

TEST(RulesToXML, ConditionsOfEachKind) {
  struct Case {
    std::string line;
    uint8_t expression, headerType, containType;
    std::string contain;
    bool sizeSmaller;
    int32_t size;
  };
  // A negated comparison is the plain number plus one: "!~" turns 8 into 9 and "!^" turns 10 into
  // 11. A header with a type of its own loses its name from the value, while X-Other stays type 11
  // with its whole text. For C the sign becomes sizeSmaller, so -250 gives true and 250; for N the
  // number before ";" becomes the size.
  const std::vector<Case> cases = {
      {"0:H=From: joe@x.test", 0, 0, 0, "joe@x.test", false, 0},
      {"0:H~X-Priority: 1", 0, 30, 8, "1", false, 0},
      {"0:H~Reply-To:a", 0, 7, 8, "a", false, 0},
      {"0:H~X-Other: v", 0, 11, 8, "X-Other: v", false, 0},
      {"0:S!~spam.test", 0, 10, 9, "spam.test", false, 0},  // "!" folded
      {"0:R!=a@b", 0, 9, 1, "a@b", false, 0},
      {"0:B!^x+", 0, 6, 11, "x+", false, 0},
      {"0:I!&list.txt", 0, 15, 13, "list.txt", false, 0},
      {"0:L=1000", 2, 26, 0, "1000", true, 1000},
      {"0:G=50", 2, 27, 0, "50", false, 50},
      {"0:C=-250", 9, 31, 0, "-250", true, 250},
      {"0:C=300", 9, 31, 0, "300", false, 300},
      {"0:N=5;a.test", 6, 32, 0, "a.test", false, 5},
      {"0:joe@x.test", 0, 29, 0, "joe@x.test", false, 0},
  };
  for (const Case& c : cases) {
    const TContentFilters f = FiltersOf(c.line);
    // ASSERT ends the test here, because the lines below index the first filter and its first
    // condition.
    ASSERT_EQ(f.size(), 1u) << c.line;
    ASSERT_EQ(f[0].conditions.size(), 1u) << c.line;
    const TContentFilterCondition& k = f[0].conditions[0];
    EXPECT_EQ(k.expression, c.expression) << c.line;
    EXPECT_EQ(k.headerType, c.headerType) << c.line;
    EXPECT_EQ(k.containType, c.containType) << c.line;
    EXPECT_EQ(k.contain, c.contain) << c.line;
    EXPECT_EQ(k.sizeSmaller, c.sizeSmaller) << c.line;
    EXPECT_EQ(k.size, c.size) << c.line;
    // Holds for the "!" cases too, since containType alone carries the negation.
    EXPECT_FALSE(k.logicalNot) << c.line;
    // Written back, the line reads the same.
    bool ok = false;
    const std::string back = ConvertFilterXMLToRules(ConvertRulesToFilterXML(c.line, false), false, ok);
    EXPECT_TRUE(ok);
    // Compares filters and not text, because the written line gains a line end that c.line lacks.
    EXPECT_EQ(FiltersOf(back), f) << c.line << " -> " << back;
  }
}

TEST(RulesToXML, LevelsLettersAndActions) {
  const TContentFilters f = FiltersOf(
      "// a comment line\n"
      "   \n"
      "1(T=Good%20ones,C):S~friend.test\r\n"
      "2(X):*~\n"
      "3(F=a%40b.test,M=From%3A%20me%40x%0D%0ATo%3A%20you%40y%0D%0ASubject%3A%20Hi%0D%0A%0D%0ABody%20text%0D%0A):*~\n"
      "5(O=Held,P=Copy,E,Y=2,G=3,H=1X-Spam%2A%3A):*~\n");
  // Six lines give four filters: the comment line and the blank one add none.
  ASSERT_EQ(f.size(), 4u);
  EXPECT_TRUE(f[0].actions.accept);
  EXPECT_EQ(f[0].title, "Good ones");
  EXPECT_TRUE(f[0].actions.continueFilters);
  EXPECT_TRUE(f[0].active);
  EXPECT_TRUE(f[1].actions.deleteMessage);
  // The letter X leaves the filter in the list and only switches it off.
  EXPECT_FALSE(f[1].active);
  EXPECT_EQ(f[2].actions.spamVerdict, 1);
  EXPECT_EQ(f[2].actions.forwardTo, "a@b.test");
  // The M value is a whole message: header lines up to the first empty line, then the body. The
  // line end after "Body text" is not part of sendText.
  EXPECT_TRUE(f[2].actions.sendMessage);
  EXPECT_EQ(f[2].actions.sendFrom, "me@x");
  EXPECT_EQ(f[2].actions.sendTo, "you@y");
  EXPECT_EQ(f[2].actions.sendSubject, "Hi");
  EXPECT_EQ(f[2].actions.sendText, "Body text");
  const TContentFilterActions& a = f[3].actions;
  EXPECT_EQ(a.spamVerdict, 2);
  // These flags have no letters of their own; they follow from O, P, E and H being present.
  EXPECT_TRUE(a.move && a.copy && a.encrypt && a.header);
  EXPECT_EQ(a.moveToFolder, "Held");
  EXPECT_EQ(a.copyToFolder, "Copy");
  EXPECT_EQ(a.priority, 2);
  EXPECT_EQ(a.messageFlags, 3);
  EXPECT_EQ(a.headerEditText, "1X-Spam*:");
}

// The engine gives unprefixed lines the current level (from 0) and a lone
// level line is no rule: the XML shows the same, so that writing it back
// keeps rejections rejections.
TEST(RulesToXML, UnprefixedLinesTakeTheCurrentLevel) {
  const TContentFilters f = FiltersOf("spam.test\n1\nfriend.test\nS~x\n4\nH~X-A: b\n");
  ASSERT_EQ(f.size(), 4u);
  EXPECT_TRUE(f[0].actions.reject);
  EXPECT_TRUE(f[1].actions.accept);
  EXPECT_TRUE(f[2].actions.accept);
  // Level 4 gives no verdict at all, so such a rule only carries out its actions.
  EXPECT_FALSE(f[3].actions.reject || f[3].actions.accept || f[3].actions.deleteMessage);
  EXPECT_EQ(f[3].actions.spamVerdict, 0);
  bool ok = false;
  const std::string xml = ConvertRulesToFilterXML("spam.test\n1\nfriend.test\n", false);
  const std::string back = ConvertFilterXMLToRules(xml, false, ok);
  EXPECT_EQ(back, "0:spam.test\r\n1:friend.test\r\n");
}

TEST(RulesToXML, AddressPatternLinesKeepTheirLetters) {
  // The texts can be compared directly because the line is already in the form the writer
  // produces: "@" encoded inside the letters but plain in the pattern.
  const std::string line = "0(X,T=Blocked,F=audit%40x.test):*@spam.test";
  bool ok = false;
  const std::string back = ConvertFilterXMLToRules(ConvertRulesToFilterXML(line, false), false, ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(back, line + "\r\n");
}

TEST(RulesToXML, RoundTripsKeepTheFile) {
  const std::vector<std::string> files = {
      "0:S~spam.test{(0)=&}R~me@x.test{(0)=|}B#%~buy now\r\n",
      "1:joe@friend.test\r\n2(C):*~\r\n4(F=copy%40x.test):*~\r\n",
      "3(T=t,O=Spam,Y=5):Y$^^X-Mailer: bulk\r\n5(H=0X-Q%3A%201%0A1X-B%2A%3A):H{Subject: [ad]\r\n",
      "0:[blocked]\r\n0:10.0.0.*\r\n4(P=Archive):R=boss@x.test\r\n",
  };
  for (const std::string& rules : files) {
    bool ok = false;
    const std::string xml = ConvertRulesToFilterXML(rules, false);
    const std::string back = ConvertFilterXMLToRules(xml, false, ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(back, rules);
    // A second pass must give the same XML, so repeated loading and saving cannot make a file
    // drift.
    EXPECT_EQ(ConvertRulesToFilterXML(back, false), xml);
  }
}

TEST(RulesToXML, ImapFolderNamesTravelAsUtf8) {
  // "Entwürfe/Ü" and a Cyrillic name in IMAP modified UTF-7 in the file,
  // UTF-8 in the XML; "&" itself is "&-".
  const std::string line = "4(O=Entw%26APw-rfe/%26ANw-,P=%26BCEEPwQwBDw-%26-B):*~";
  // Two layers come off in order: URL decoding turns "%26APw-" into "&APw-", then modified UTF-7
  // turns that into U+00FC, bytes C3 BC in UTF-8.
  const std::string xml = ConvertRulesToFilterXML(line, true);
  EXPECT_NE(xml.find("<MOVETOFOLDER>Entw\xC3\xBCrfe/\xC3\x9C</MOVETOFOLDER>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<COPYTOFOLDER>\xD0\xA1\xD0\xBF\xD0\xB0\xD0\xBC&amp;B</COPYTOFOLDER>"), std::string::npos)
      << xml;
  bool ok = false;
  EXPECT_EQ(ConvertFilterXMLToRules(xml, true, ok), line + "\r\n");
  EXPECT_TRUE(ok);
  // Without IMAP names the file's text is shown as it stands.
  const TContentFilters plain = FiltersOf(line, false);
  ASSERT_EQ(plain.size(), 1u);
  // Only the URL layer is removed here, so the modified UTF-7 stays visible.
  EXPECT_EQ(plain[0].actions.moveToFolder, "Entw&APw-rfe/&ANw-");
  EXPECT_EQ(ConvertFilterXMLToRules(ConvertRulesToFilterXML(line, false), false, ok), line + "\r\n");
}

TEST(XMLToRules, EmptyListsAndWrongTexts) {
  struct Case {
    std::string xml;
    bool ok;
    std::string rules;
  };
  // The filter with no contain type is written with "=", comparison 0. ACTIVE 1 and STOP 1 are the
  // plain state and add no letters.
  const std::vector<Case> cases = {
      {"", true, ""},
      {"<CONTENTFILTER/>", true, ""},
      {"<CONTENTFILTER><FILTER><ACTIVE>1</ACTIVE><REJECT>1</REJECT><CONDITION><HEADERTYPE>10</HEADERTYPE>"
       "<CONTAIN>x</CONTAIN></CONDITION><STOP>1</STOP></FILTER></CONTENTFILTER>",
       true, "0:S=x\r\n"},
      // Not a filter list: refused rather than emptying the file.
      {"not xml at all", false, ""},
      {"<OTHER><FILTER/></OTHER>", false, ""},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected result, so a converter that never sets the flag fails
    // the case.
    bool ok = !c.ok;
    EXPECT_EQ(ConvertFilterXMLToRules(c.xml, false, ok), c.rules) << c.xml;
    EXPECT_EQ(ok, c.ok) << c.xml;
  }
}

// The second argument picks the folder name encoding in the rules file: with 1 the XML's UTF-8
// name is written as modified UTF-7, with 0 as a single byte.
TEST(RuleConversionHooks, InstalledWithTheirModes) {
  bool ok = false;
  const std::string xml = NeighbourHooks().ConvertRulesToFilterXML("4(O=%26AOQ-):*~", 1, ok);
  EXPECT_TRUE(ok);
  EXPECT_NE(xml.find("<MOVETOFOLDER>\xC3\xA4</MOVETOFOLDER>"), std::string::npos) << xml;
  EXPECT_EQ(NeighbourHooks().ConvertFilterXMLToRules(xml, 1, ok), "4(O=%26AOQ-):*~\r\n");
  // Server and domain files keep 8-bit (Windows-1252) names.
  EXPECT_EQ(NeighbourHooks().ConvertFilterXMLToRules(xml, 0, ok), "4(O=%E4):*~\r\n");
}

}  // namespace rule_conversion_test
