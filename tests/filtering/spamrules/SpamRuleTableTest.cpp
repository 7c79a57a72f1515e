// The rule-file reader and the rule table: directives as tables of cases,
// the folder load with its local.cf stamp, the snapshot a reader keeps
// across a reload, Debian's rule files, and a seeded random-input run.
#include "filtering/spamrules/SpamRuleTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filtering/spamrules/RegEx.h"
#include "filtering/spamrules/SpamRuleEngine.h"
#include "support/SpamRunCorpus.h"
#include "support/TestSupport.h"

namespace {

using testsupport::TempDir;

// A table read from text (patterns compiled unless threadRegex).
std::shared_ptr<TSARuleTable> ReadRules(const std::string& text, bool threadRegex = false) {
  // Works on a private table that is never published, so these tests neither see nor disturb the
  // rules in use by the process. The index is built after the text is read, since the lookups by
  // name go through it.
  auto t = std::make_shared<TSARuleTable>();
  ParseSpamAssassinConfigText(*t, text, threadRegex);
  t->Reindex();
  return t;
}

// The pointer leads into the table's vector, so it is valid only while the table lives and its
// rules are not changed.
const TSAFilter* FindRule(const TSARuleTable& t, const std::string& name) {
  const int32_t i = t.Find(name);
  return i < 0 ? nullptr : &t.rules[size_t(i)];
}

// A handle of 0 means that the rule has no compiled pattern, and such a rule never matches. The
// check comes first, so 0 is not passed on to the matcher.
bool PatternMatches(const TSAFilter& r, const std::string& text) {
  return r.compiledPattern != 0 && RegexExecute(r.compiledPattern, text.c_str()) == 1;
}

// ---- Comments

TEST(SpamRuleReader, CommentsAreCutFromTheEnd) {
  // Reading from the end, each # not preceded by a backslash cuts the line there, and an escaped
  // one loses its backslash. So x#y#z ends as x, and in a\#b # c \# d only the first # is left.
  struct Case {
    const char* line;
    const char* expected;
  } const cases[] = {
      {"foo # bar", "foo "},  // cut, and not trimmed again
      {"# whole line", ""},
      {"no comment", "no comment"},
      {"a\\#b", "a#b"},
      {"a\\#b # c \\# d", "a#b "},  // escapes after the cut do not matter
      {"x#y#z", "x"},
      {"\\#", "#"},
      {"a\\\\#b", "a\\#b"},  // the backslash just before "#" is the one dropped
      {"body X /a\\#b/ # note", "body X /a#b/ "},
  };
  for (const Case& c : cases) EXPECT_EQ(StripSpamAssassinComment(c.line), c.expected) << c.line;
}

// ---- Rule definitions

TEST(SpamRuleReader, RuleDefinitions) {
  // Each definition is read on its own as a rule named R and compared field by field. The members
  // with defaults let the dropped cases give only a name, a text and false.
  struct Case {
    const char* what;
    const char* text;
    bool kept;
    uint8_t kind = 0, testKind = 0, blocklistKind = 0;
    int32_t flags = 0;
    uint8_t negate = 0;
    const char* header = "";
    const char* defaultOrArguments = "";
    const char* definition = "";
    const char* blocklistDefinition = "";
  } const cases[] = {
      {"header with default", "header R From =~ /x/i [if-unset: none]", true, 1, 1, 0, 257, 0, "From", "none", "/x/i",
       ""},
      {"negated header", "header R Subject !~ /a b/", true, 1, 1, 0, 256, 1, "Subject", "", "/a b/", ""},
      {"header modifiers kept", "header R To:addr =~ /@x\\.org$/s", true, 1, 1, 0, 264, 0, "To:addr", "", "/@x\\.org$/s",
       ""},
      {"MESSAGEID is multi-line", "header R MESSAGEID =~ /abc/", true, 1, 1, 0, 260, 0, "MESSAGEID", "", "/abc/", ""},
      {"header exists", "header R exists:X-Mailer", true, 1, 2, 0, 0, 0, "X-Mailer", "", "exists:X-Mailer", ""},
      {"exists stops at a colon", "header R exists:From:raw", true, 1, 2, 0, 0, 0, "From", "", "exists:From:raw", ""},
      {"header eval", "header R eval:check_for_faraway_charset()", true, 1, 3, 0, 0, 0, "check_for_faraway_charset", "",
       "eval:check_for_faraway_charset()", ""},
      {"eval arguments to the last )", "body R eval:check_x('a(b)', 2)", true, 2, 3, 0, 0, 0, "check_x", "'a(b)', 2",
       "eval:check_x('a(b)', 2)", ""},
      {"uri is multi-line", "uri R /\\.biz\\b/", true, 3, 1, 0, 260, 0, "", "", "/\\.biz\\b/", ""},
      {"m with braces", "body R m{abc}i", true, 2, 1, 0, 257, 0, "", "", "/abc/i", ""},
      {"m with another delimiter", "rawbody R m!a/b!sm", true, 4, 1, 0, 268, 0, "", "", "/a/b/sm", ""},
      {"pattern to the last delimiter", "body R /a/b/ i", true, 2, 1, 0, 257, 0, "", "", "/a/b/ i", ""},
      {"pattern trimmed", "body R /  abc  /", true, 2, 1, 0, 256, 0, "", "", "/abc/", ""},
      {"full rule", "full R /^Received:/m", true, 0, 1, 0, 260, 0, "", "", "/^Received:/m", ""},
      {"mimeheader rule", "mimeheader R /x/", true, 6, 1, 0, 256, 0, "", "", "/x/", ""},
      {"mimeheader with a header name: dropped", "mimeheader R Content-Type =~ /x/", false},
      {"meta kept as written", "meta R (A && B)", true, 5, 0, 0, 0, 0, "", "", "(A && B)", ""},
      {"meta never read as a pattern", "meta R m_A_ || B", true, 5, 0, 0, 0, 0, "", "", "m_A_ || B", ""},
      {"meta without text kept", "meta R", true, 5, 0, 0, 0, 0, "", "", "", ""},
      {"uridnsbl", "uridnsbl R zone.example. A", true, 5, 3, 1, 0, 0, "", "", "zone.example. A", "zone.example. A"},
      {"urirhsbl", "urirhsbl R rhs.example. A", true, 5, 3, 2, 0, 0, "", "", "rhs.example. A", "rhs.example. A"},
      {"urirhssub cut to 32", "urirhssub R a-rather-long-zone-name.example.   A   127.0.1.2", true, 5, 3, 3, 0, 0, "",
       "", "a-rather-long-zone-name.example.   A   127.0.1.2", "a-rather-long-zone-name.example."},
      {"no delimiter: dropped", "body R abc", false},
      {"no closing delimiter: dropped", "body R m{abc", false},
      {"empty body: dropped", "body R", false},
      {"pattern that does not compile: dropped", "body R /a(b/", false},
      {"header without a pattern: dropped", "header R From", false},
      {"directive case matters", "Body R /x/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh table for each case, so a dropped definition must leave it entirely empty.
    auto t = ReadRules(c.text);
    const TSAFilter* r = FindRule(*t, "R");
    if (!c.kept) {
      EXPECT_EQ(r, nullptr);
      EXPECT_TRUE(t->rules.empty());
      continue;
    }
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->testKind, c.testKind);
    EXPECT_EQ(r->blocklistKind, c.blocklistKind);
    // The base value is 256; i adds 1, m adds 4 and s adds 8, so m!a/b!sm gives 268. Uri rules and
    // the MESSAGEID header get the 4 without asking for it, hence their 260.
    EXPECT_EQ(r->patternFlags, c.flags);
    EXPECT_EQ(r->negate, c.negate);
    EXPECT_EQ(r->headerName, c.header);
    EXPECT_EQ(r->defaultOrArguments, c.defaultOrArguments);
    EXPECT_EQ(r->definition, c.definition);
    // Only this copy of the block-list words is cut to 32 characters. The long zone name with its
    // dot is exactly 32 long, so the record type and address fall away here but stay in
    // definition.
    EXPECT_EQ(r->blocklistDefinition, c.blocklistDefinition);
    // A compiled pattern must exist for pattern rules and for no others: function, existence and
    // meta rules leave the handle at 0.
    EXPECT_EQ(r->compiledPattern != 0, c.testKind == kSATestRegex);
    // Without a score line a rule counts 1 in each of the four sets.
    for (double s : r->scores) EXPECT_EQ(s, 1.0);
  }
}

TEST(SpamRuleReader, PatternsCompileWithTheirFlags) {
  // The uri rule has no m after its pattern; it still finds the second line of its text, because
  // uri rules are multi-line by themselves.
  auto t = ReadRules(
      "body CASELESS /hello world/i\n"
      "body DOTALL /a.b/s\n"
      "uri MULTI /^http:\\/\\/x/\n"
      "body PLAIN /Hello/\n");
  // The two DOTALL cases differ by one line end: the dot may stand for a line end, but only for a
  // single one, so a and b with two between them do not match.
  struct Case {
    const char* rule;
    const char* text;
    bool hit;
  } const cases[] = {
      {"CASELESS", "say HELLO World", true}, {"DOTALL", "a\nb", true},  {"DOTALL", "a\n\nb", false},
      {"MULTI", "ftp://y\r\nhttp://x/\r\n", true}, {"PLAIN", "hello", false}, {"PLAIN", "Hello", true},
  };
  for (const Case& c : cases) {
    const TSAFilter* r = FindRule(*t, c.rule);
    ASSERT_NE(r, nullptr) << c.rule;
    EXPECT_EQ(PatternMatches(*r, c.text), c.hit) << c.rule << " on " << c.text;
  }
}

TEST(SpamRuleReader, ThreadRegexKeepsPatternTexts) {
  // With the last argument true the patterns are kept as text and compiled at each use. A broken
  // one such as a(b is then not noticed while reading and stays in the table.
  auto t = ReadRules("body A /a(b/\nbody B m{x}i\nheader C From =~ /y/\n", true);
  ASSERT_EQ(t->rules.size(), 3u);  // nothing compiled, so nothing refused
  for (const TSAFilter& r : t->rules) {
    EXPECT_EQ(r.compiledPattern, 0) << r.name;
    EXPECT_EQ(r.testKind, kSATestRegex) << r.name;
  }
  EXPECT_EQ(t->rules[0].patternText, "a(b");
  EXPECT_EQ(t->rules[1].patternText, "x");
  // The flags are worked out while reading even though nothing is compiled: 256 and 1 for the i.
  EXPECT_EQ(t->rules[1].patternFlags, 257);
  EXPECT_EQ(t->rules[2].patternText, "y");
}

TEST(SpamRuleReader, RedefinitionKeepsItsPlace) {
  auto t = ReadRules(
      "body A /a/\n"
      "body B /b/\n"
      "score A 5\n"
      "describe A first\n"
      "header A Subject !~ /new/i\n");
  // A second definition of a name replaces the first in its old slot, so A stays at index 0 ahead
  // of B and no third rule appears.
  ASSERT_EQ(t->rules.size(), 2u);
  const TSAFilter& a = t->rules[0];
  EXPECT_EQ(a.name, "A");
  EXPECT_EQ(a.kind, kSARuleHeader);
  EXPECT_EQ(a.definition, "/new/i");
  EXPECT_EQ(a.negate, 1);
  // The description survives the new definition, unlike the scores below.
  EXPECT_EQ(a.description, "first");
  for (double s : a.scores) EXPECT_EQ(s, 1.0);  // the definition resets the scores
  EXPECT_TRUE(PatternMatches(a, "NEW"));

  // A block-list line then the eval rule of the same name: one rule that
  // keeps the block-list words.
  auto u = ReadRules("urirhssub X zone.example. A 2\nbody X eval:check_uridnsbl('X')\n");
  ASSERT_EQ(u->rules.size(), 1u);
  const TSAFilter& x = u->rules[0];
  // The body line sets the kind, test and function name anew but leaves the two block-list fields
  // as the urirhssub line filled them. The function needs them to know which zone to ask.
  EXPECT_EQ(x.kind, kSARuleBody);
  EXPECT_EQ(x.testKind, kSATestFunction);
  EXPECT_EQ(x.headerName, "check_uridnsbl");
  EXPECT_EQ(x.blocklistKind, kSABlocklistUriRhsSub);
  EXPECT_EQ(x.blocklistDefinition, "zone.example. A 2");
}

// A redefinition whose pattern does not compile never hits: the old pattern
// does not stay behind the new text, and the rule keeps its place.
TEST(SpamRuleReader, FailedRedefinitionLeavesNoOldPattern) {
  // A bad definition of a new name is dropped, but here the name already exists. Its rule stays in
  // the table, so that the rules behind it keep their index, and only loses its test.
  struct Case {
    const char* what;
    const char* redefinition;
  } const cases[] = {
      {"bad pattern", "body A /x(/"},
      {"no delimiter", "body A plain"},
      {"empty", "body A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = ReadRules(std::string("body A /old/\nbody B /b/\n") + c.redefinition + "\n");
    ASSERT_EQ(t->rules.size(), 2u);
    const TSAFilter& a = t->rules[0];
    EXPECT_EQ(a.name, "A");
    EXPECT_EQ(a.compiledPattern, 0);
    EXPECT_EQ(a.testKind, kSATestNone);
    // The text would match the first definition, so a pattern left over from it would show here.
    EXPECT_FALSE(PatternMatches(a, "old"));
  }
  // The same with patterns compiled at each use: no old pattern text.
  auto t = ReadRules("body A /old/\nbody A /x(/\n", true);
  ASSERT_EQ(t->rules.size(), 1u);
  // When patterns are compiled at each use the broken text is stored and the failure comes later.
  // The definition without a delimiter below has no pattern to store, so its text is empty and its
  // test is none.
  EXPECT_EQ(t->rules[0].patternText, "x(");
  auto u = ReadRules("body A /old/\nbody A plain\n", true);
  EXPECT_EQ(u->rules[0].patternText, "");
  EXPECT_EQ(u->rules[0].testKind, kSATestNone);
}

// Names are stored and looked up by their first 32 characters.
TEST(SpamRuleReader, LongNamesAreFoundByTheirStoredPrefix) {
  // The name is 44 characters long or so, well over the limit, so storing and looking up must cut
  // it in the same way; otherwise the second body line would add a rule instead of replacing the
  // first.
  const std::string longName = "A_RULE_NAME_LONGER_THAN_THIRTY_TWO_CHARACTERS";
  auto t = ReadRules("body " + longName + " /x/\nscore " + longName + " 4\ndescribe " + longName +
                " said\nbody " + longName + " /y/\n");
  ASSERT_EQ(t->rules.size(), 1u);
  EXPECT_EQ(t->rules[0].name, longName.substr(0, 32));
  EXPECT_EQ(t->Find(longName), 0);
  EXPECT_EQ(t->Find(longName.substr(0, 32)), 0);
  // The cut is not a search by prefix: a name one character shorter than the stored one is a
  // different name.
  EXPECT_EQ(t->Find(longName.substr(0, 31)), -1);
  EXPECT_EQ(t->rules[0].description, "said");
  EXPECT_EQ(t->rules[0].definition, "/y/");
}

// ---- Scores and descriptions

TEST(SpamRuleReader, Scores) {
  struct Case {
    const char* what;
    const char* lines;
    const char* rule;
    double scores[4];
    uint8_t four;
  } const cases[] = {
      {"one value", "body FOO /x/\nscore FOO 2.5", "FOO", {2.5, 2.5, 2.5, 2.5}, 0},
      {"two values", "body FOO /x/\nscore FOO 2 3", "FOO", {2, 3, 0, 0}, 1},
      {"four values", "body FOO /x/\nscore FOO 1 -2 3,5 4", "FOO", {1, -2, 3.5, 4}, 1},
      {"no value", "body FOO /x/\nscore FOO", "FOO", {1, 1, 1, 1}, 0},
      {"no value, T_ rule", "body T_FOO /x/\nscore T_FOO", "T_FOO", {0.1, 0.1, 0.1, 0.1}, 0},
      {"trailing comment is no second score", "body FOO /x/\nscore FOO 2.000 # note", "FOO", {2, 2, 2, 2}, 0},
      {"blanks around", "body FOO /x/\nscore FOO   0   1.5  ", "FOO", {0, 1.5, 0, 0}, 1},
      {"score before the definition ignored", "score FOO 7\nbody FOO /x/", "FOO", {1, 1, 1, 1}, 0},
      {"definition after the score resets", "body FOO /x/\nscore FOO 7\nbody FOO /y/", "FOO", {1, 1, 1, 1}, 0},
      {"the last score line counts", "body FOO /x/\nscore FOO 7\nscore FOO 8", "FOO", {8, 8, 8, 8}, 0},
      {"meta scored", "meta M (A)\nscore M 3", "M", {3, 3, 3, 3}, 0},
      {"capital Score ignored", "body FOO /x/\nScore FOO 7", "FOO", {1, 1, 1, 1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The lines are read in order, so a score line works only on a rule that is already defined,
    // and a later definition puts the score back to its default.
    auto t = ReadRules(c.lines);
    const TSAFilter* r = FindRule(*t, c.rule);
    ASSERT_NE(r, nullptr);
    for (int s = 0; s < 4; ++s) EXPECT_DOUBLE_EQ(r->scores[s], c.scores[s]) << "set " << s;
    EXPECT_EQ(r->fourScores, c.four);
    // The same value through the table's own lookup: rule 0, set 1, the second of the four.
    EXPECT_DOUBLE_EQ(t->RuleScore(0, 1), c.scores[1]);
  }
  auto t = ReadRules("body FOO /x/\nscore FOO 1 2 3 4\n");
  // Sets outside 0 to 3 and rule indexes outside the table give 0 and do not read past the arrays.
  // The table has one rule, so index 1 is already outside.
  EXPECT_EQ(t->RuleScore(0, 4), 0);
  EXPECT_EQ(t->RuleScore(0, -1), 0);
  EXPECT_EQ(t->RuleScore(1, 0), 0);
  // A score line for an unknown name does not create a rule.
  EXPECT_EQ(FindRule(*ReadRules("score NONE 3\n"), "NONE"), nullptr);
}

TEST(SpamRuleReader, Descriptions) {
  auto t = ReadRules(
      "body A /x/\n"
      "body B /x/\n"
      "describe A\t Short  text \n"
      "describe B " + std::string(60, 'd') + "\n"
      "describe C unknown\n"
      "body D /x/\n"
      "describe  D  after the name\n");  // the text after the name, however many blanks
  // Blanks around the description are trimmed, but the two inside it stay.
  EXPECT_EQ(FindRule(*t, "A")->description, "Short  text");
  EXPECT_EQ(FindRule(*t, "D")->description, "after the name");
  // The 60 letters are cut to 50, the longest description that is stored.
  EXPECT_EQ(FindRule(*t, "B")->description, std::string(50, 'd'));
  // Only the three body lines made rules; the description for the unknown C left nothing behind.
  EXPECT_EQ(t->rules.size(), 3u);
}

// ---- Settings

TEST(SpamRuleReader, SettingsAfterAClear) {
  // A new settings object has a threshold of 0, and the reader leaves it so. The default of 3
  // comes in after a folder load, which the folder tests check.
  const TSASettings s;
  EXPECT_EQ(s.requiredHits, 0);
  EXPECT_TRUE(s.useBayes);
  EXPECT_TRUE(s.useSurbl);
  EXPECT_FALSE(s.useRbl || s.useSpf || s.useDomainKeys || s.useRazor2 || s.useDcc || s.foldHeaders ||
               s.rewriteSubject || s.bayesAutoLearn);
  EXPECT_EQ(s.autoLearnThresholdNonspam, 0.0);
  EXPECT_EQ(s.autoLearnThresholdSpam, 10.0);
  EXPECT_EQ(s.reportSafe, 0);
}

TEST(SpamRuleReader, SettingDirectives) {
  using Check = std::function<void(const TSASettings&)>;
  // Each case brings its own check, because the directives fill settings of very different types.
  // The check sees only the settings, after all its lines have been read in order.
  struct Case {
    const char* what;
    const char* lines;
    Check check;
  } const cases[] = {
      {"threshold with a dot", "required_hits 5.5", [](const TSASettings& s) { EXPECT_EQ(s.requiredHits, 5.5); }},
      {"threshold with a comma", "required_hits 4,25", [](const TSASettings& s) { EXPECT_EQ(s.requiredHits, 4.25); }},
      {"learning thresholds", "bayes_auto_learn_threshold_nonspam -1.5\nbayes_auto_learn_threshold_spam 12",
       [](const TSASettings& s) {
         EXPECT_EQ(s.autoLearnThresholdNonspam, -1.5);
         EXPECT_EQ(s.autoLearnThresholdSpam, 12);
       }},
      {"Booleans are exactly 1", "use_rbl 1\nuse_bayes 0\nuse_surbl 2\nfold_headers 01\nrewrite_subject yes",
       [](const TSASettings& s) {
         // The word is compared as a number: 01 equals 1 and turns the setting on, while 2 and yes
         // do not. The cleared use_surbl shows that 2 really turns off a setting that is on by
         // default.
         EXPECT_TRUE(s.useRbl);
         EXPECT_FALSE(s.useBayes);
         EXPECT_FALSE(s.useSurbl);
         EXPECT_TRUE(s.foldHeaders);
         EXPECT_FALSE(s.rewriteSubject);
       }},
      {"every Boolean",
       "use_spf 1\nuse_dcc 1\nuse_razor2 1\nuse_domainkeys 1\nbayes_auto_learn 1\nrewrite_subject 1",
       [](const TSASettings& s) {
         EXPECT_TRUE(s.useSpf && s.useDcc && s.useRazor2 && s.useDomainKeys && s.bayesAutoLearn && s.rewriteSubject);
       }},
      {"report_safe", "report_safe 2", [](const TSASettings& s) { EXPECT_EQ(s.reportSafe, 2); }},
      {"subject tag: everything after the directive", "subject_tag  [SPAM] _HITS_ ",
       [](const TSASettings& s) { EXPECT_EQ(s.subjectTag, "[SPAM] _HITS_"); }},
      {"dccproc", "dccproc  /usr/bin/dccproc   -H  ",
       [](const TSASettings& s) { EXPECT_EQ(s.dccproc, "/usr/bin/dccproc -H"); }},
      {"report_contact: word 2", "report_contact postmaster@example.org here",
       [](const TSASettings& s) { EXPECT_EQ(s.reportContact, "postmaster@example.org"); }},
      {"report lines", "report first line\nreport \"  quoted  \"\nreport\nreport \"",
       [](const TSASettings& s) { EXPECT_EQ(s.reportTemplate, "first line\r\n  quoted  \r\n\r\n\r\n"); }},
      {"clear_report_template", "report a\nclear_report_template\nreport b",
       [](const TSASettings& s) { EXPECT_EQ(s.reportTemplate, "b\r\n"); }},
      {"add_header", "add_header spam Flag YES\nadd_header ham Status No, score=_HITS_\nadd_header other Level _STARS(*)_",
       [](const TSASettings& s) {
         // The first word decides when the field is written: spam is 0, ham is 1, and any other
         // word tried here, such as other, is 2.
         ASSERT_EQ(s.headers.size(), 3u);
         EXPECT_EQ(s.headers[0].when, 0);
         EXPECT_EQ(s.headers[0].name, "Flag");
         EXPECT_EQ(s.headers[0].text, "YES");
         EXPECT_EQ(s.headers[1].when, 1);
         EXPECT_EQ(s.headers[1].text, "No, score=_HITS_");
         EXPECT_EQ(s.headers[2].when, 2);
         EXPECT_EQ(s.headers[2].text, "_STARS(*)_");
       }},
      {"remove_header by when and name",
       "add_header spam Flag YES\nadd_header all Flag x\nadd_header spam flag y\nremove_header spam Flag",
       [](const TSASettings& s) {
         // A removed field stays in the list with its flag set. Both the case word and the exact
         // name must agree, so the field for all mail and the one spelled flag are left alone.
         ASSERT_EQ(s.headers.size(), 3u);
         EXPECT_EQ(s.headers[0].removed, 1);
         EXPECT_EQ(s.headers[1].removed, 0);
         EXPECT_EQ(s.headers[2].removed, 0);
       }},
      {"clear_headers", "add_header all A b\nclear_headers\nadd_header all C d",
       [](const TSASettings& s) {
         ASSERT_EQ(s.headers.size(), 1u);
         EXPECT_EQ(s.headers[0].name, "C");
       }},
      {"trusted networks",
       "trusted_networks 10/8 192.168.1. 172.16.0.0/12 10.1.2.3 192.168/16 127. ::1/128\n",
       [](const TSASettings& s) {
         // Short networks are written out with stars for the octets not given: 10/8 becomes
         // 10.*.*.* and 192.168/16 becomes 192.168.*.*. Full addresses, with or without a mask
         // length, are kept as written.
         const std::vector<std::string> expected = {"10.*.*.*",   "192.168.1.*", "172.16.0.0/12", "10.1.2.3",
                                                    "192.168.*.*", "127.*.*.*",  "::1/128"};
         EXPECT_EQ(s.trustedNetworks, expected);
       }},
      {"clear_trusted_networks", "trusted_networks 10.\nclear_trusted_networks\ntrusted_networks 11.",
       [](const TSASettings& s) { EXPECT_EQ(s.trustedNetworks, std::vector<std::string>{"11.*.*.*"}); }},
      {"ok_locales en ja", "ok_locales en ja",
       [](const TSASettings& s) {
         // The word en adds the empty entry at the front, and ja adds the 16 that follow it, 17 in
         // all.
         ASSERT_EQ(s.okLocales.size(), 17u);
         EXPECT_EQ(s.okLocales[0], "");
         EXPECT_EQ(s.okLocales[1], "eucjp");
         EXPECT_EQ(s.okLocales[16], "jisx0212");
       }},
      {"ok_locales all", "ok_locales ko\nok_locales ko all th",
       [](const TSASettings& s) { EXPECT_TRUE(s.okLocales.empty()); }},
      {"ok_locales starts anew, unknown words ignored", "ok_locales zh\nok_locales xx TH RU",
       [](const TSASettings& s) {
         // The second line replaces what zh had put in. From it xx is ignored, TH gives the first
         // entry and RU the other nine, so case does not matter here.
         ASSERT_EQ(s.okLocales.size(), 10u);
         EXPECT_EQ(s.okLocales[0], "tis620");
         EXPECT_EQ(s.okLocales[1], "koi8r");
         EXPECT_EQ(s.okLocales[9], "cp866");
       }},
      {"address lists",
       "whitelist_from A@x.org *@Y.org\nblacklist_from b@x\nwhitelist_to c@x\nmore_spam_to d@x\nall_spam_to "
       "e@x\nblacklist_to f@x",
       [](const TSASettings& s) {
         ASSERT_EQ(s.lists.size(), 7u);
         // The two arrays run parallel to the entries in the order of the lines: blacklist is 0,
         // whitelist 1, more_spam_to 2 and all_spam_to 3, and the second array has 1 for the
         // directives ending in _from. The first line gives two entries, one for each address.
         const uint8_t list[] = {1, 1, 0, 1, 2, 3, 0};
         const uint8_t side[] = {1, 1, 1, 0, 0, 0, 0};
         for (size_t i = 0; i < 7; ++i) {
           EXPECT_EQ(s.lists[i].list, list[i]) << i;
           EXPECT_EQ(s.lists[i].senderSide, side[i]) << i;
         }
         // Patterns are stored in lower case, which is why a removal can find them in any
         // spelling.
         EXPECT_EQ(s.lists[0].pattern, "a@x.org");
         EXPECT_EQ(s.lists[1].pattern, "*@y.org");
       }},
      {"unwhitelist_from removes from every list",
       "whitelist_from a@x\nblacklist_from A@X\nwhitelist_to a@x\nwhitelist_from b@x\nunwhitelist_from A@x",
       [](const TSASettings& s) {
         // Entries are flagged and not erased, so the list keeps its four places. The address is
         // enough to match: the blacklist and recipient entries for a@x are flagged too, and b@x
         // is not.
         ASSERT_EQ(s.lists.size(), 4u);
         EXPECT_EQ(s.lists[0].removed, 1);
         EXPECT_EQ(s.lists[1].removed, 1);
         EXPECT_EQ(s.lists[2].removed, 1);
         EXPECT_EQ(s.lists[3].removed, 0);
       }},
      {"unblacklist_from", "blacklist_from q@x\nunblacklist_from q@x",
       [](const TSASettings& s) { EXPECT_EQ(s.lists.at(0).removed, 1); }},
      {"unknown and miscased directives ignored", "Required_hits 9\nrequired_Hits 9\nlang nl describe X y",
       [](const TSASettings& s) { EXPECT_EQ(s.requiredHits, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Read without a folder load, so the defaults filled in after a load do not blur what a single
    // directive does.
    auto t = ReadRules(c.lines);
    c.check(t->settings);
  }
}

// The set number is 1 if some network test is on plus 2 if Bayes is on. Both are on after a clear,
// so an empty text gives 3.
TEST(SpamRuleReader, ScoreSets) {
  struct Case {
    const char* lines;
    int32_t set;
  } const cases[] = {
      {"use_surbl 0\nuse_bayes 0", 0},
      {"use_bayes 0", 1},  // use_surbl is on after a clear
      {"use_surbl 0", 2},
      {"", 3},
      {"use_surbl 0\nuse_bayes 0\nuse_spf 1\nuse_dcc 1", 0},  // SPF and DCC do not count
      {"use_surbl 0\nuse_bayes 0\nuse_rbl 1", 1},
      {"use_surbl 0\nuse_bayes 0\nuse_domainkeys 1", 1},
      {"use_surbl 0\nuse_razor2 1", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadRules(c.lines)->ScoreSet(), c.set) << c.lines;
}

// ---- The folder load

class SpamRuleFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table belongs to the whole process. Clearing it here and after the test means that the
    // first load always starts without rules from another test.
    ClearSpamAssassinRules();
    ASSERT_FALSE(dir_.path().empty());
  }
  void TearDown() override { ClearSpamAssassinRules(); }
  // The defaults are the normal load: local.cf decides by its stamp whether the folder is read,
  // and the custom folder is included. Load(false) reads the folder in any case.
  bool Load(bool checkLocalTime = true, bool skipCustom = false, const std::string& cache = std::string()) {
    return LoadSpamAssassinRuleFolder(dir_.Sys("rules"), checkLocalTime, skipCustom, false, cache);
  }
  TempDir dir_{"sa-rules"};
};

TEST_F(SpamRuleFolderTest, FilesLoadInMaskOrderThenCustomThenLocal) {
  // The names are chosen so that the order shows in the result: had 2b.cf been read before 10a.cf,
  // B would stand in front of A in the table.
  dir_.Put("rules/2b.cf", "body B /b/\nscore A 2\n");
  dir_.Put("rules/10a.cf", "body A /a/\nscore A 1\n");
  dir_.Put("rules/9Z.CF", "body Z /z/\nscore A 9\n");  // masks match without case
  dir_.Put("rules/50_other.cf", "score A 5\n");
  dir_.Put("rules/x.cf", "body X /x/\n");              // no digit first: not read
  dir_.Put("rules/3.txt", "body T /t/\n");
  dir_.Put("rules/custom/mine.cf", "body C /c/\nscore A 7\n");
  dir_.Put("rules/local.cf", "score A 8\nrequired_hits 6\n");
  ASSERT_TRUE(Load());
  TSARuleTablePtr t = GetSpamAssassinRuleTable();
  std::vector<std::string> names;
  for (const TSAFilter& r : t->rules) names.push_back(r.name);
  // X and T are missing because their files do not fit the masks, and C comes last because the
  // custom folder is read after the numbered files.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "Z", "C"}));
  // Five other files also set or try to set this score; the 8 of local.cf wins because it is read
  // last, after the 7 from the custom folder.
  EXPECT_EQ(t->rules[0].scores[0], 8);
  EXPECT_EQ(t->settings.requiredHits, 6);
  EXPECT_EQ(FindSpamAssassinRuleIndex("C"), 3);
  EXPECT_EQ(GetSpamAssassinRuleScore(0, 3), 8);

  dir_.Put("rules/local.cf", "score A 8.5\n");  // a new stamp: read again
  ASSERT_TRUE(Load(true, true));
  t = GetSpamAssassinRuleTable();
  names.clear();
  for (const TSAFilter& r : t->rules) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "Z"}));  // custom skipped
  EXPECT_EQ(t->rules[0].scores[0], 8.5);
  // The new local.cf no longer sets a threshold. The 6 from the load before is not carried over,
  // and the default of 3 takes its place.
  EXPECT_EQ(t->settings.requiredHits, 3.0);
}

TEST_F(SpamRuleFolderTest, WithoutLocalCfNothingLoads) {
  dir_.Put("rules/20_x.cf", "body A /a/\nbayes_auto_learn 1\n");
  // A missing local.cf is the state the clear left behind, so the check sees no change and 20_x.cf
  // is not read. The load still reports success.
  ASSERT_TRUE(Load());
  TSARuleTablePtr t = GetSpamAssassinRuleTable();
  EXPECT_TRUE(t->rules.empty());
  EXPECT_EQ(FindSpamAssassinRuleIndex("A"), -1);
  // The after-load defaults hold all the same.
  EXPECT_EQ(t->settings.requiredHits, 3.0);
  EXPECT_EQ(t->settings.subjectTag, "*****SPAM*****");
  // The numbered file would have switched learning on, so false is a second proof that it was not
  // read.
  EXPECT_FALSE(GetSpamRuleEngineSettings().bayesAutoLearn);
  // Without the stamp check the folder is read.
  ASSERT_TRUE(Load(false));
  EXPECT_EQ(FindSpamAssassinRuleIndex("A"), 0);
  EXPECT_TRUE(GetSpamRuleEngineSettings().bayesAutoLearn);
}

// The defaults apply only where the files left a gap. The command for DCC is filled in only if
// use_dcc is on and no dccproc line was given.
TEST_F(SpamRuleFolderTest, AfterLoadDefaults) {
  struct Case {
    const char* local;
    double threshold;
    const char* tag;
    const char* dcc;
  } const cases[] = {
      {"", 3.0, "*****SPAM*****", ""},
      {"required_hits 7\nsubject_tag [S]\n", 7.0, "[S]", ""},
      {"use_dcc 1\n", 3.0, "*****SPAM*****", "\"%0:sdcc\\dccproc\" -i \"%1:s\" -H -h \"%0:sdcc\""},
      {"use_dcc 1\ndccproc /bin/dcc %1:s\n", 3.0, "*****SPAM*****", "/bin/dcc %1:s"},
      {"dccproc /bin/dcc\n", 3.0, "*****SPAM*****", "/bin/dcc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local);
    dir_.Put("rules/local.cf", c.local);
    // The stamp check is left out, since the cases rewrite local.cf in quick succession and each
    // must be read.
    ASSERT_TRUE(Load(false));
    // The reference stays valid after the temporary pointer is gone, because the published table
    // is not replaced before the next load.
    const TSASettings& s = GetSpamAssassinRuleTable()->settings;
    EXPECT_EQ(s.requiredHits, c.threshold);
    EXPECT_EQ(s.subjectTag, c.tag);
    EXPECT_EQ(s.dccproc, c.dcc);
  }
}

TEST_F(SpamRuleFolderTest, UnchangedStampKeepsTheTable) {
  dir_.Put("rules/local.cf", "body L /l/\n");
  ASSERT_TRUE(Load());
  TSARuleTablePtr first = GetSpamAssassinRuleTable();
  ASSERT_EQ(first->rules.size(), 1u);
  dir_.Put("rules/20_more.cf", "body M /m/\n");  // local.cf unchanged: not read
  ASSERT_TRUE(Load());
  // Compares the pointers, not the contents: the second load must not even have built an equal
  // table.
  EXPECT_EQ(GetSpamAssassinRuleTable(), first);
  std::filesystem::remove(dir_.Lx("rules/local.cf"));  // a missing file is a change too
  ASSERT_TRUE(Load());
  EXPECT_NE(GetSpamAssassinRuleTable(), first);
  // The earlier rule L came from the deleted file and is gone, so the one rule here is M. The same
  // folder state loaded nothing in the test without local.cf, where the file had been missing from
  // the start.
  EXPECT_EQ(GetSpamAssassinRuleTable()->rules.size(), 1u);  // 20_more.cf, no local.cf
}

TEST_F(SpamRuleFolderTest, AfterLoadHookSeesEachNewTable) {
  // Static, so that the hook below can reach them without capturing anything.
  static std::atomic<int> calls{0};
  static std::atomic<bool> razor{false};
  // Set back here because static values would survive if the test ran again in the same process.
  calls = 0;
  SetSpamAssassinAfterLoadHook([](const TSARuleTable& t) {
    ++calls;
    razor = t.settings.useRazor2;
  });
  dir_.Put("rules/local.cf", "use_razor2 1\n");
  ASSERT_TRUE(Load());
  ASSERT_TRUE(Load());  // unchanged: no new table
  // The hook is shared by the process too, so it is taken out before the loads of other tests can
  // call it.
  SetSpamAssassinAfterLoadHook(nullptr);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(razor.load());
}

// A run keeps the table it started with: its patterns stay usable across a
// reload, and are freed only with the last holder.
TEST_F(SpamRuleFolderTest, SnapshotOutlivesAReload) {
  dir_.Put("rules/local.cf", "body OLD /old text/\n");
  ASSERT_TRUE(Load());
  // Holding this pointer is what keeps the old table and its patterns alive past the next load.
  TSARuleTablePtr held = GetSpamAssassinRuleTable();
  // The comment at the end makes the file longer than the one before, so it differs in size as
  // well as in time.
  dir_.Put("rules/local.cf", "body NEW /new text/\n# longer");
  ASSERT_TRUE(Load());
  EXPECT_EQ(FindSpamAssassinRuleIndex("OLD"), -1);
  ASSERT_EQ(held->rules.size(), 1u);
  EXPECT_TRUE(PatternMatches(held->rules[0], "some old text"));
  held->CountHit(0);
  // Hits are counted in the table itself, so a run that finishes on an old table does not add to
  // the counts of the new one, although both have a rule at index 0.
  EXPECT_EQ(held->HitCount(0), 1);
  EXPECT_EQ(GetSpamAssassinRuleTable()->HitCount(0), 0);
}

TEST_F(SpamRuleFolderTest, ReloadWhileReadersRun) {
  dir_.Put("rules/20_a.cf", "body A /a+b/\nbody B /c/\nmeta M (A && B)\n");
  dir_.Put("rules/local.cf", "score A 2\n");
  ASSERT_TRUE(Load(false));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> hits{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        // Taken once for each round: the index found by name is only good for the table it came
        // from, and the pointer keeps that table alive while the pattern runs.
        TSARuleTablePtr t = GetSpamAssassinRuleTable();
        const int32_t a = t->Find("A");
        if (a < 0) continue;
        if (PatternMatches(t->rules[size_t(a)], "xaab")) {
          t->CountHit(a);
          ++hits;
        }
      }
    });
  // Without the stamp check each of the 30 loads builds and publishes a new table, although no
  // file has changed.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(Load(false));
  // Readers must have run against several tables; wait for a few hits.
  while (hits.load() < 50) std::this_thread::yield();
  stop = true;
  for (std::thread& t : readers) t.join();
  // After all the loads the table in use is still complete, with M third behind A and B.
  EXPECT_EQ(GetSpamAssassinRuleTable()->Find("M"), 2);
}

// The engine settings come from the loaded files; setting them changes the
// table in use until the next load.
TEST_F(SpamRuleFolderTest, EngineSettingsFollowTheTable) {
  dir_.Put("rules/local.cf",
           "bayes_auto_learn 1\nbayes_auto_learn_threshold_nonspam 0.5\nbayes_auto_learn_threshold_spam 12\n"
           "body A /a/\n");
  ASSERT_TRUE(Load());
  TSpamRuleEngineSettings s = GetSpamRuleEngineSettings();
  EXPECT_TRUE(s.bayesAutoLearn);
  EXPECT_EQ(s.autoLearnThresholdNonspam, 0.5);
  EXPECT_EQ(s.autoLearnThresholdSpam, 12);
  // The values are the learning switch, the threshold for good mail and the one for spam, in that
  // order, so the 2 is what the spam threshold reads back below.
  SetSpamRuleEngineSettings({false, 1, 2});
  s = GetSpamRuleEngineSettings();
  EXPECT_FALSE(s.bayesAutoLearn);
  EXPECT_EQ(s.autoLearnThresholdSpam, 2);
  EXPECT_EQ(FindSpamAssassinRuleIndex("A"), 0);  // the rules stay
  ClearSpamAssassinRules();
  // Clearing the rules also discards the values set by hand, and the settings fall back to their
  // defaults, 10 for this one.
  EXPECT_EQ(GetSpamRuleEngineSettings().autoLearnThresholdSpam, 10.0);
}

// ---- Debian's rule files

TEST_F(SpamRuleFolderTest, DebianRuleFilesLoad) {
  // The test fails, and is not skipped, if the rule files are not installed, so a build machine
  // without them does not pass unnoticed.
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(testsupport::kDebianRuleFolder) / "50_scores.cf"))
      << "spamassassin is not installed";
  std::filesystem::create_directories(dir_.Lx("rules"));
  // The files are copied, since the test adds a local.cf of its own to the folder.
  ASSERT_GT(testsupport::CopyDebianRuleFiles(dir_.Lx("rules")), 20u);
  dir_.Put("rules/local.cf",
           "required_hits 5.0\nrewrite_subject 1\nreport_safe 1\nuse_bayes 0\nscore GTUBE 500\n"
           "trusted_networks 192.168/16\nok_locales en\nwhitelist_from *@example.org\n");
  // The shared cache is passed in so that the large set of patterns need not be prepared anew by
  // each test that loads it.
  ASSERT_TRUE(Load(true, false, testsupport::SharedPatternSetCache()));
  TSARuleTablePtr t = GetSpamAssassinRuleTable();
  EXPECT_GT(t->rules.size(), testsupport::kDebianRulesAtLeast);

  const TSAFilter* gtube = FindRule(*t, "GTUBE");
  ASSERT_NE(gtube, nullptr);
  EXPECT_EQ(gtube->kind, kSARuleBody);
  EXPECT_EQ(gtube->testKind, kSATestRegex);
  EXPECT_EQ(gtube->definition, "/XJS\\*C4JDBQADN1\\.NSBN3\\*2IDNEN\\*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL\\*C\\.34X/");
  EXPECT_EQ(gtube->description, "Generic Test for Unsolicited Bulk Email");
  EXPECT_EQ(gtube->scores[0], 500);  // local.cf comes last
  // Checks the compiled pattern against the text itself, which shows that the many escapes of the
  // definition were read correctly.
  EXPECT_TRUE(PatternMatches(*gtube, "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X"));

  const TSAFilter* caps = FindRule(*t, "SUBJ_ALL_CAPS");
  ASSERT_NE(caps, nullptr);
  EXPECT_EQ(caps->testKind, kSATestFunction);
  EXPECT_EQ(caps->headerName, "subject_is_all_caps");
  EXPECT_EQ(caps->description, "Subject is all capitals");
  EXPECT_EQ(caps->scores[2], 0.5);

  const TSAFilter* dbl = FindRule(*t, "URIBL_DBL_SPAM");
  ASSERT_NE(dbl, nullptr);
  // "urirhssub" then "body ... eval:check_uridnsbl": the body rule keeps
  // the block-list words.
  EXPECT_EQ(dbl->kind, kSARuleBody);
  EXPECT_EQ(dbl->testKind, kSATestFunction);
  EXPECT_EQ(dbl->headerName, "check_uridnsbl");
  EXPECT_EQ(dbl->defaultOrArguments, "'URIBL_DBL_SPAM'");
  EXPECT_EQ(dbl->blocklistKind, kSABlocklistUriRhsSub);
  // The cut falls inside the address: 17 characters of zone name, 7 blanks, the A, 3 blanks and
  // the first 4 characters of the address make 32.
  EXPECT_EQ(dbl->blocklistDefinition, std::string("dbl.spamhaus.org.       A   127.0.1.2").substr(0, 32));
  EXPECT_EQ(dbl->scores[0], 0);
  // The test needs the network, so it scores 0 in set 0 and 2.5 in set 1.
  EXPECT_EQ(dbl->scores[1], 2.5);
  EXPECT_EQ(dbl->fourScores, 1);

  // The comment-obfuscation rules, whose work grows with the square of a
  // line of comment openings (the tool's hostile-sender test sends one).
  for (const char* name : {"__OBFUSCATING_COMMENT_A", "__OBFUSCATING_COMMENT_B"}) {
    const TSAFilter* comment = FindRule(*t, name);
    ASSERT_NE(comment, nullptr) << name;
    EXPECT_EQ(comment->kind, kSARuleRawBody) << name;
    EXPECT_EQ(comment->testKind, kSATestRegex) << name;
  }

  // Every rule is well formed.
  for (size_t i = 0; i < t->rules.size(); ++i) {
    const TSAFilter& r = t->rules[i];
    // Looking up each rule by its own name must lead back to its own index. Two rules with the
    // same name would break this for one of them.
    EXPECT_EQ(t->Find(r.name), int32_t(i)) << r.name;
    // Only metas and mimeheader redefinitions (which have no text to
    // match) are without a test.
    if (r.kind != kSARuleMeta && r.kind != kSARuleMimeHeader) {
      EXPECT_NE(r.testKind, kSATestNone) << r.name;
    }
    if (r.testKind == kSATestRegex) {
      // Every pattern in these files must compile; the stamp of a pattern test without a handle
      // would mean a rule that silently never hits.
      EXPECT_NE(r.compiledPattern, 0) << r.name;
    }
  }
  const TSASettings& s = t->settings;
  EXPECT_EQ(s.requiredHits, 5.0);
  EXPECT_TRUE(s.rewriteSubject);
  EXPECT_EQ(s.reportSafe, 1);
  EXPECT_EQ(s.trustedNetworks, std::vector<std::string>{"192.168.*.*"});
  EXPECT_FALSE(s.reportTemplate.empty());  // 10_default_prefs.cf has one
  EXPECT_FALSE(s.headers.empty());
  // The local.cf turns Bayes off, which takes away the 2, and the network tests leave the 1.
  EXPECT_EQ(t->ScoreSet(), 1);
}

// ---- Random input

// Lines built from the directive words, rule texts and random bytes: the
// reader never crashes, and the table stays consistent.
TEST(SpamRuleReader, SeededRandomLinesKeepTheTableConsistent) {
  // Directive words and fragments are kept apart so that lines often start like a real directive
  // and then go wrong further on, deeper in the reader than pure noise would get.
  const char* const words[] = {"body", "header", "uri", "rawbody", "full", "mimeheader", "meta", "uridnsbl",
                               "urirhssub", "score", "describe", "required_hits", "use_bayes", "add_header",
                               "remove_header", "trusted_networks", "ok_locales", "whitelist_from",
                               "unwhitelist_from", "report", "subject_tag", "dccproc", "clear_headers"};
  const char* const pieces[] = {"R1", "R2", "T_R3", "/a/", "m{b}", "m!c!i", "=~", "!~", "[if-unset: ", "]",
                                "exists:", "eval:", "(", ")", "#", "\\#", "/", "{", "}", "1", "2.5", " ",
                                "\t", "From", "MESSAGEID", "(R1 && R2)", "10/8", "en", "all", "*", "("};
  // The fixed seed makes every run read the same 50 texts, so a failure can be repeated.
  std::mt19937 rng(20261215);
  for (int round = 0; round < 50; ++round) {
    std::string text;
    for (int line = 0; line < 200; ++line) {
      // About one line in four has no directive word and starts with a blank or is empty.
      if (rng() % 4 != 0) text += words[rng() % std::size(words)];
      const int n = int(rng() % 8);
      for (int i = 0; i < n; ++i) {
        text += ' ';
        if (rng() % 5 == 0) {
          // Up to 5 random bytes, which may be line ends or zero bytes, so a line can also break
          // in the middle.
          for (int k = int(rng() % 6); k > 0; --k) text += char(rng() % 256);
        } else {
          text += pieces[rng() % std::size(pieces)];
        }
      }
      // Both kinds of line end are mixed within one text, about two LF to one CRLF.
      text += rng() % 3 ? "\n" : "\r\n";
    }
    // Every second round keeps the patterns as text, so both ways of reading get 25 of the texts.
    auto t = ReadRules(text, round % 2 == 1);
    for (size_t i = 0; i < t->rules.size(); ++i) {
      const TSAFilter& r = t->rules[i];
      // The three limits must hold for whatever the lines contained, also after redefinitions.
      ASSERT_LE(r.name.size(), kSARuleNameMax);
      ASSERT_LE(r.description.size(), kSADescriptionMax);
      ASSERT_LE(r.blocklistDefinition.size(), kSABlocklistDefinitionMax);
      // The texts use few rule names, so the same name is defined again and again; each must still
      // have one place in the table.
      ASSERT_EQ(t->Find(r.name), int32_t(i));
      // The kinds run from 0 for full rules to 6 for mimeheader rules, and the tests from none to
      // function, the highest at 3.
      ASSERT_LE(r.kind, 6);
      ASSERT_LE(r.testKind, 3);
    }
  }
}

}  // namespace
