// The rule run over a message: header lookups, the message date, the three
// passes and the score, meta expressions, report tags, the report message
// and the marking of the message file, and a reload during scoring threads.
#include "filtering/spamrules/SpamRuleRun.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "filtering/spamrules/RegEx.h"
#include "filtering/spamrules/SpamRuleTable.h"
#include "foundation/FileUnit.h"
#include "foundation/Numbers.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "support/TestSupport.h"

namespace {

using testsupport::TempDir;

// A rule as the loader leaves it.
TSAFilter MakeRule(const std::string& name, uint8_t kind, uint8_t testKind, const std::string& header,
                   const std::string& text, double score) {
  // The fields a test leaves out keep the defaults of the type. No compiled pattern is set here,
  // so a pattern rule made this way has just its text and is compiled in the run.
  TSAFilter r;
  r.name = name;
  r.kind = kind;
  r.testKind = testKind;
  r.headerName = header;
  // Every score set gets the same value, so the expected totals do not depend on the set the table
  // picks.
  for (double& s : r.scores) s = score;
  // A pattern rule holds its pattern twice: bare in patternText, for compiling, and between
  // slashes in definition, as a rule file would show it. MakeRule with "cheap" gives the text
  // cheap and the definition /cheap/.
  if (testKind == kSATestRegex) {
    r.patternText = text;
    r.patternFlags = kSARegexBase;
    r.definition = "/" + text + "/";
  } else if (testKind == kSATestFunction) {
    // For a function rule the header parameter carries the function's name, and the text its
    // arguments, such as 'ALL', 0.01, 1 for check_illegal_chars.
    r.defaultOrArguments = text;
  } else {
    // Meta rules land here with their expression as the definition. An existence rule lands here
    // too, but with an empty text, since its subject is in headerName.
    r.definition = text;
  }
  return r;
}

// The unset text stands in for a field the message lacks. Left empty, a missing field gives the
// rule nothing to test, and then not even a negated rule hits.
TSAFilter Header(const std::string& name, const std::string& field, const std::string& pattern, double score,
                 bool negate = false, const std::string& unset = "") {
  TSAFilter r = MakeRule(name, kSARuleHeader, kSATestRegex, field, pattern, score);
  r.negate = negate;
  r.defaultOrArguments = unset;
  return r;
}
// A body rule has no header name; the pattern is tested against the text of the message.
TSAFilter Body(const std::string& name, const std::string& pattern, double score) {
  return MakeRule(name, kSARuleBody, kSATestRegex, "", pattern, score);
}
// Meta rules carry no test of their own (kSATestNone): their result comes from the hits of other
// rules, read out of the expression.
TSAFilter Meta(const std::string& name, const std::string& expression, double score) {
  return MakeRule(name, kSARuleMeta, kSATestNone, "", expression, score);
}

// Installs a table of rules (settings: no network tests, no Bayes, so
// score set 0) and returns it.
std::shared_ptr<TSARuleTable> Install(std::vector<TSAFilter> rules, TSASettings settings = {}) {
  // The table is filled and indexed before it is published, because a run may pick it up as soon
  // as it is set. The returned pointer and the published one share the same object.
  auto table = std::make_shared<TSARuleTable>();
  table->rules = std::move(rules);
  // A threshold of 0 counts as not given and becomes 5, so a test that wants another one must set
  // a value other than 0, as the random run does with 0.5.
  if (settings.requiredHits == 0) settings.requiredHits = 5;
  settings.useBayes = false;
  settings.useSurbl = false;
  table->settings = std::move(settings);
  table->Reindex();
  SetSpamAssassinRuleTable(table);
  return table;
}

const char kRunMessage[] =
    "Received: from relay.example (relay.example [192.0.2.7])\r\n"
    "\tby mx.example; Tue, 05 Mar 2024 09:07:03 +0000\r\n"
    "Received: from inner (inner [10.9.9.9]) by relay.example\r\n"
    "From: \"Alice Sender\" <Alice@Example.COM>\r\n"
    "To: bob@example.net\r\n"
    "Cc: carol@example.net\r\n"
    "Subject: Hello\r\n"
    " folded   part\r\n"
    "Encoded: =?utf-8?Q?caf=C3=A9?=\r\n"
    "Date: Tue, 05 Mar 2024 09:07:03 +0200\r\n"
    "Message-Id: <one@example>\r\n"
    "Resent-Message-Id: <two@example>\r\n"
    "X-Spam-Status: Yes, old\r\n"
    "X-Spam-Flag: YES\r\n"
    "\r\n"
    "Buy cheap watches now\r\n";

// Gives each test its own folder with a fresh message file, and keeps the record of the latest run
// so that a test can look at the hits or expand report tags from it afterwards.
class SpamRuleRunTest : public ::testing::Test {
protected:
  void SetUp() override {
    file_ = dir_.path() + "/msg.eml";
    Write(kRunMessage);
    // The host name set here comes back in the _HOSTNAME_ tag that the report tag test expects.
    SetSpamRuleEngineValues({"mx.example.test", 10, dir_.path() + "/"});
  }
  // The table is shared by the whole process, so a table left behind would score the messages of
  // the next test, which may expect that none is loaded.
  void TearDown() override { SetSpamAssassinRuleTable(nullptr); }
  void Write(const std::string& text) const {
    // Binary mode keeps the CRLF line ends and zero bytes exactly as given, and opening with "w"
    // drops what an earlier run left in the file.
    FILE* f = std::fopen(file_.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  std::string Read() const { return testsupport::ReadWholeFile(file_); }
  // The record is emptied first, so hits of an earlier run in the same test cannot mix with the
  // new ones. With mark left false the message gets no new marks, but its old result fields are
  // still taken out.
  double Run(const TSAProcessParams& p = {}, bool mark = false) {
    record_ = TSAMessageRecord{};
    return RunSpamAssassinRules(file_, p, mark, record_);
  }
  // Joins the lines of the hit list with commas and leaves out empty lines. Two lines SUBJ=1.50
  // and NEG_HIT=2.00 become SUBJ=1.50,NEG_HIT=2.00, so one comparison checks names, scores and
  // order.
  std::string Hits() const {
    std::string out;
    for (const std::string& line : SplitTextLines(record_.hitList))
      if (!line.empty()) out += (out.empty() ? "" : ",") + line;
    return out;
  }

  TempDir dir_{"sa-run"};
  std::string file_;
  TSAMessageRecord record_;
};

// Calls the preparation directly, without scoring, so that the record can be asked for single
// fields.
TEST_F(SpamRuleRunTest, HeaderLookups) {
  Install({Body("B", "x", 1)});
  TSAMessageRecord r;
  // The test does not go through Run here, so it puts the table into the record itself.
  r.table = GetSpamAssassinRuleTable();
  ASSERT_TRUE(PrepareSpamAssassinMessage(file_, r, {}));
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"Subject", "Hello folded   part"},  // unfolded with one blank; inner blanks stay
      {"subject", "Hello folded   part"},  // field names without case
      {"Encoded", "caf\xC3\xA9"},
      {"Encoded:raw", "=?utf-8?Q?caf=C3=A9?="},
      {"From:addr", "Alice@Example.COM"},
      {"From", "\"Alice Sender\" <Alice@Example.COM>"},
      {"Received", "from relay.example (relay.example [192.0.2.7]) by mx.example; Tue, 05 Mar 2024 09:07:03 +0000"},
      {"ToCc", "bob@example.net\r\ncarol@example.net"},
      {"MESSAGEID", "<one@example>\r\n<two@example>"},
      {"X-Spam-Flag", "YES"},  // the record keeps the old fields
      {"Missing", ""},
      {"Missing:raw", ""},
  };
  for (const Case& c : cases) {
    // Starts as true so that a lookup of a missing field has to clear it; a lookup that left it
    // untouched would fail the check below.
    bool found = true;
    std::string text;
    GetSpamAssassinHeaderText(r, c.name, found, text);
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(found, !text.empty()) << c.name;
  }
  // Every lookup is cached under the name asked, empty ones too.
  size_t empties = 0;
  // Adds 1 for each cached entry with this name and no text. Missing:raw is cached under its own
  // name and does not count, so the sum is exactly 1.
  for (const TSAHeaderRecord& h : r.headerCache) empties += h.name == "Missing" && h.text.empty();
  EXPECT_EQ(empties, 1u);
  // The block begins and ends with a line end, so every field, the first one included, has a CRLF
  // in front of its name. The 11 characters compared are the CRLF and the 9 of "Received:".
  EXPECT_EQ(r.headerBlock.substr(0, 11), "\r\nReceived:");
  EXPECT_EQ(r.headerBlock.substr(r.headerBlock.size() - 2), "\r\n");
  // The old result fields left the file.
  const std::string now = Read();
  // The record still answered YES for X-Spam-Flag above, so it was filled from the message as it
  // stood before the fields were taken out of the file.
  EXPECT_EQ(now.find("X-Spam-"), std::string::npos);
  EXPECT_NE(now.find("Subject: Hello\r\n folded"), std::string::npos);
  EXPECT_NE(now.find("Buy cheap watches"), std::string::npos);
}

// The date is read by the position of its words, so each case changes one word or one gap. A text
// that does not fit gives 0.
TEST_F(SpamRuleRunTest, MessageDateByWordPositions) {
  platform::TDateTime base = 0;
  // A date-time counts in days, so an hour is 1.0 / 24. The zone is subtracted to reach UTC:
  // 09:07:03 +0200 becomes 07:07:03, which is base - 2.0 / 24.
  ASSERT_TRUE(platform::TryEncodeDateTime({2024, 3, 5, 9, 7, 3, 0, 0}, base));
  struct Case {
    const char* text;
    double expected;
  } cases[] = {
      {"Tue, 05 Mar 2024 09:07:03 +0200", base - 2.0 / 24},
      {"Tue, 05 Mar 2024 09:07:03 -0500", base + 5.0 / 24},
      {"Tue, 05 Mar 2024 09:07:03 +0530", base - 5.0 / 24},  // zone hours truncated
      {"Tue, 05 Mar 2024 09:07:03 GMT", base},
      {"Tue,  05  Mar 2024 09:07:03 +0000", base},  // runs of blanks are one gap
      {"05 Mar 2024 09:07:03 +0000", 0},             // no day name: the words shift
      {"Tue, 31 Feb 2024 09:07:03 +0000", 0},
      {"Tue, 05 Mar 2024 25:07:03 +0000", 0},
      {"", 0},
  };
  // The tolerance of 1e-9 days is under a tenth of a millisecond, enough for the rounding of the
  // divisions by 24 and far too small to hide a wrong second.
  for (const Case& c : cases) EXPECT_NEAR(ParseMessageDateUTC(c.text), c.expected, 1e-9) << c.text;
}

TEST_F(SpamRuleRunTest, SenderIPFromTheFirstReceivedFieldOnly) {
  Install({Body("B", "x", 1)});
  struct Case {
    const char* header;
    const char* ip;
  } cases[] = {
      {"Received: from a (a [192.0.2.7])\r\nReceived: from b ([10.0.0.1])\r\n", "192.0.2.7"},
      {"Received: from a (a [2001:db8::5])\r\n", "2001:db8::5"},
      {"Received: from a (unknown [not-an-ip])\r\nReceived: from b ([10.0.0.1])\r\n", ""},
      // A bracketed address elsewhere steers nothing.
      {"Subject: see [127.0.0.1]\r\nReceived: from a (a)\r\n", ""},
      {"Subject: see [127.0.0.1]\r\n", ""},
  };
  for (const Case& c : cases) {
    // Each header text ends with its own line end, so the CRLF added here makes the blank line
    // that closes the header.
    Write(std::string(c.header) + "\r\nbody\r\n");
    TSAMessageRecord r;
    r.table = GetSpamAssassinRuleTable();
    ASSERT_TRUE(PrepareSpamAssassinMessage(file_, r, {}));
    EXPECT_EQ(r.senderIP, c.ip) << c.header;
  }
  // The session's address wins.
  TSAProcessParams p;
  // The file still holds the last case, which has no Received field at all, so this address can
  // only have come from the parameters.
  p.senderIP = "203.0.113.9";
  TSAMessageRecord r;
  ASSERT_TRUE(PrepareSpamAssassinMessage(file_, r, p));
  EXPECT_EQ(r.senderIP, "203.0.113.9");
}

// One table covers the ways a rule can hit, miss or be left out of the sum. The order of the rules
// matters for the metas, since each one sees only the results that stand when its turn comes.
TEST_F(SpamRuleRunTest, PassesAndScore) {
  // The leading underscores keep this rule out of the score and the hit list, yet metas can still
  // read its result.
  TSAFilter half = Body("__HALF", "watches", 0.5);
  TSAFilter zero = Body("ZERO", "watches", 0);
  // The text relay.example appears only inside field values of the message and is never a field
  // name, yet a hit is expected: the existence test looks through the header text, not just the
  // names.
  TSAFilter exists = MakeRule("EXISTS_FROM", kSARuleHeader, kSATestExists, "relay.example", "", 0.25);
  Install({
      Header("SUBJ", "Subject", "folded", 1.5),
      Header("MISSING_NEG", "X-None", "x", 7, true),                  // no text: no hit, also with !~
      Header("UNSET_DEFAULT", "X-None", "^none$", 0.75, false, "none"),  // the default is the text
      Header("NEG_HIT", "Subject", "absent", 2, true),
      Body("CHEAP", "cheap", 2),
      Body("__SUB", "cheap", 1),
      Body("_UNDERSCORE", "cheap", 5),  // hits, adds nothing
      exists,
      half,
      zero,
      MakeRule("UNKNOWN_EVAL", kSARuleBody, kSATestFunction, "no_such_function", "", 9),
      Meta("META_EARLY", "META_LATE", 1),  // the later meta is still false
      Meta("META_LATE", "__SUB && CHEAP", 3),
      Meta("META_HALF", "__HALF", 4),    // 0.5 truncates to 0
      Meta("META_ZERO", "!ZERO", 0.5),   // never evaluated: counts 0
      Meta("META_SUM", "(__SUB + CHEAP) > 3", 1),
      Meta("META_BAD", "CHEAP &&", 8),   // refused by the evaluator: false
  });
  const double score = Run();
  // The terms are SUBJ, UNSET_DEFAULT, NEG_HIT, CHEAP, EXISTS_FROM, META_LATE and META_ZERO,
  // together 10. META_SUM adds nothing: __SUB counts 1 and CHEAP 2, and 3 is not greater than 3.
  EXPECT_NEAR(score, 1.5 + 0.75 + 2 + 2 + 0.25 + 3 + 0.5, 1e-9);
  EXPECT_EQ(Hits(), "SUBJ=1.50,UNSET_DEFAULT=0.75,NEG_HIT=2.00,CHEAP=2.00,EXISTS_FROM=0.25,META_LATE=3.00,"
                    "META_ZERO=0.50");
  const auto table = GetSpamAssassinRuleTable();
  // A rule can hit without scoring: _UNDERSCORE was run and counted although it is absent from the
  // list above. ZERO matches the same body but was never tested, because its score is 0.
  EXPECT_EQ(table->HitCount(table->Find("_UNDERSCORE")), 1);
  EXPECT_EQ(table->HitCount(table->Find("ZERO")), 0);
}

// A zero byte decoded from the Subject or from a quoted-printable body
// hides nothing after it from header, body, rawbody and uri rules, whether
// the pattern was compiled at load time or is compiled per run.
TEST_F(SpamRuleRunTest, ZeroBytesHideNothingFromPatternRules) {
  // The encoded word in the Subject decodes to one zero byte, and the first body line is a zero
  // byte alone. Text handled as a C string would end there, before any of the words the rules look
  // for.
  Write("From: a@example.com\r\n"
        "Subject: =?utf-8?Q?=00?= win a prize\r\n"
        "Content-Type: text/plain\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n"
        "\r\n"
        "=00\r\n"
        "Buy cheap meds at http://spam.example/x =00 now\r\n");
  const auto uri = [](const std::string& name, const std::string& pattern, double score) {
    return MakeRule(name, kSARuleUri, kSATestRegex, "", pattern, score);
  };
  const auto raw = [](const std::string& name, const std::string& pattern, double score) {
    return MakeRule(name, kSARuleRawBody, kSATestRegex, "", pattern, score);
  };
  // The patterns name the zero byte by the escape \x00, so the pattern text itself has no zero
  // byte and can be passed on as a C string.
  std::vector<TSAFilter> rules = {
      Header("SUBJ_PRIZE", "Subject", "prize", 1),
      Header("SUBJ_NUL", "Subject", "^\\x00 win", 1),
      Body("BODY_MEDS", "cheap meds", 1),
      Body("BODY_AFTER_SECOND", "now", 1),
      raw("RAW_MEDS", "cheap meds", 1),
      raw("RAW_NUL", "^\\x00\r\n", 1),
      uri("URI_SPAM", "spam\\.example", 1),
  };
  // The same rules with patterns compiled when the table was loaded.
  const size_t plain = rules.size();
  for (size_t i = 0; i < plain; ++i) {
    // A copy and not a reference, because the push_back below may move the elements of the vector.
    TSAFilter r = rules[i];
    r.name += "_C";
    r.compiledPattern = RegexCompile(r.patternText.c_str(), r.patternFlags);
    ASSERT_NE(r.compiledPattern, 0) << r.name;
    // Without the text only the compiled pattern is left, so a hit of a _C rule proves that the
    // compiled one was used.
    r.patternText.clear();
    rules.push_back(r);
  }
  const auto table = Install(rules);
  // Hands the compiled patterns to the table, which then keeps them as long as it lives. The rules
  // that are compiled per run pass 0 here.
  for (const TSAFilter& r : table->rules) table->OwnPattern(r.compiledPattern);
  // Each rule scores 1, so the total equals the number of rules: 7 compiled per run and the same 7
  // compiled ahead, 14 in all.
  EXPECT_EQ(Run(), double(rules.size()));
  EXPECT_EQ(Hits(), "SUBJ_PRIZE=1.00,SUBJ_NUL=1.00,BODY_MEDS=1.00,BODY_AFTER_SECOND=1.00,RAW_MEDS=1.00,"
                    "RAW_NUL=1.00,URI_SPAM=1.00,SUBJ_PRIZE_C=1.00,SUBJ_NUL_C=1.00,BODY_MEDS_C=1.00,"
                    "BODY_AFTER_SECOND_C=1.00,RAW_MEDS_C=1.00,RAW_NUL_C=1.00,URI_SPAM_C=1.00");
}

TEST_F(SpamRuleRunTest, CapTrustedNetworksAndEmptyTable) {
  // Nothing has been installed yet, and the teardown of each test removes its table, so this run
  // meets no table at all.
  EXPECT_EQ(Run(), 0);  // no rule loaded: the old result fields still leave the file
  EXPECT_EQ(Read().find("X-Spam-"), std::string::npos);
  Install({Body("BIG", "cheap", 1200)});
  // A rule sum of 1200 is returned as 1000, the upper limit of a score.
  EXPECT_EQ(Run(), 1000);
  TSASettings trusted;
  trusted.trustedNetworks = {"10.*.*.*", "192.0.2.0/24"};
  Install({Body("BIG", "cheap", 6)}, trusted);
  // The rule alone would give 6, which reaches the threshold of 5; the sender's trusted address
  // then turns the result into 0.
  EXPECT_EQ(Run(), 0);  // the first Received field's 192.0.2.7 is trusted
  TSAProcessParams p;
  p.senderIP = "198.51.100.1";
  // The session's address lies outside both networks and takes the place of the one in the
  // Received field, so the 6 points stay.
  EXPECT_EQ(Run(p), 6);
  Install({Body("SMALL", "cheap", 4)}, trusted);
  // The sender is trusted here too, but 4 points do not reach the threshold, so there is nothing
  // to take back and the score is returned as it is.
  EXPECT_EQ(Run(), 4);  // under the threshold of 5
  p.senderIP = "10.1.1.1";
  p.engineScore = 1;
  // The address matches 10.*.*.*, and 4 from the rule plus 1 from the engine reach 5, so trust
  // applies. Compared with the run before it, the engine's point makes the difference.
  EXPECT_EQ(Run(p), 0);  // with the engine score it reaches 5
  Write("");
  std::remove(file_.c_str());
  // A message file that does not exist scores 0 even though a table with a rule is loaded.
  EXPECT_EQ(Run(), 0);
}

// Without a rule nothing reads the work record: the message is not
// prepared (no text decoded), yet its old result fields leave the file as
// in a run with rules.
TEST_F(SpamRuleRunTest, OnlyLoadedRulesPrepareTheMessage) {
  struct Case {
    const char* name;
    bool table;
    std::vector<TSAFilter> rules;
    uint64_t preparations;
    double score;
  } cases[] = {
      {"no table", false, {}, 0, 0},
      {"empty table", true, {}, 0, 0},
      {"a rule that hits", true, {Body("CHEAP", "cheap", 2)}, 1, 2},
      {"a rule that misses", true, {Body("LOTTERY", "lottery", 2)}, 1, 0},
  };
  for (const Case& c : cases) {
    // Written anew for each case, because every run takes the old X-Spam fields out and the next
    // case needs them back.
    Write(kRunMessage);
    if (c.table) Install(c.rules);
    else SetSpamAssassinRuleTable(nullptr);
    // The counter runs on over the whole process, so only the difference around one run says
    // anything.
    const uint64_t before = SpamAssassinPreparationsForTest();
    EXPECT_EQ(Run(), c.score) << c.name;
    EXPECT_EQ(SpamAssassinPreparationsForTest() - before, c.preparations) << c.name;
    // The record's file name is set by the preparation, so an empty name is a second sign that
    // none took place.
    EXPECT_EQ(record_.messageFile.empty(), c.preparations == 0) << c.name;
    EXPECT_EQ(Read().find("X-Spam-"), std::string::npos) << c.name;
    EXPECT_NE(Read().find("Buy cheap watches now"), std::string::npos) << c.name;
  }
}

// Names in an expression are replaced by the whole part of the rule's score if it hit, and by 0 if
// it missed or is unknown. The operators are rewritten as words before the text is evaluated.
TEST_F(SpamRuleRunTest, MetaExpressionText) {
  Install({Body("A", "cheap", 2.9), Body("B", "absent", 1), Body("C1", "watches", -1.5)});
  // This run fills the record from which the metas below take their values: A hit with 2.9 and
  // counts 2, C1 hit with -1.5 and counts -1, B missed and counts 0. So (A + C1) > 1 becomes 1 > 1
  // and is false.
  ASSERT_DOUBLE_EQ(Run(), 2.9 - 1.5);
  struct Case {
    const char* expression;
    const char* text;
    bool hit;
  } cases[] = {
      {"A && !B", "2  AND   NOT 0 ", true},
      {"A || B", "2  OR  0 ", true},
      {"A == 2", "2  =  2 ", true},
      {"(A + C1) > 1", "(2 + -1) > 1 ", false},
      {"NOPE || B2x", "0  OR  0 ", false},
      {"3 > 2", "3 > 2 ", true},
      {"", "", false},
  };
  for (const Case& c : cases) {
    // For an empty expression only the result is checked, not its expanded text.
    if (*c.expression) {
      EXPECT_EQ(ExpandSpamAssassinMetaExpression(c.expression, record_), c.text) << c.expression;
    }
    // B2x must be read as one unknown name; taken as B followed by other text it would expand
    // differently.
    EXPECT_EQ(EvaluateSpamAssassinMetaRule(c.expression, record_), c.hit) << c.expression;
  }
}

TEST_F(SpamRuleRunTest, ReportTags) {
  Install({Body("A", "cheap", 2), Body("B_LONG_NAME_OVER_TWENTY_TWO", "watches", 1000)});
  // Readers get the table as const. The test may change it in place because no other thread is
  // using it.
  auto table = std::const_pointer_cast<TSARuleTable>(GetSpamAssassinRuleTable());
  table->rules[0].description = "cheap things";
  TSAProcessParams p;
  // The engine's own points appear in the report as an extra entry named OTHER.
  p.engineScore = 2;
  p.bayesProbability = 0.875;
  Run(p);
  // The marking score 3.5 is given separately from the record's rule sum. With the engine's 2 it
  // makes the 5.50 of _HITS_, and its whole part the five stars.
  TSAMarkContext mark{&record_, 3.5, true};
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"_TESTS(;)_", "A;B_LONG_NAME_OVER_TWENTY_TWO;OTHER"},
      {"_TESTS_", "A,B_LONG_NAME_OVER_TWENTY_TWO,OTHER"},
      {"_TESTSSCORES(,)_", "A=2.00,B_LONG_NAME_OVER_TWENTY_TWO=1000.00,OTHER=2.0"},
      {"_TESTSSCORES_", "A=2.00,B_LONG_NAME_OVER_TWENTY_TWO=1000.00,OTHER=2.0"},
      {"_STARS(+)_|_STARS_", "+++++|_STARS_"},  // the first tag that counts only
      {"_HITS_ _REQD_ _BAYES_ _YESNO_ _YESNOCAPS_", "5.50 5.00 0.88 Yes YES"},
      {"_VERSION_/_SUBVERSION_ on _HOSTNAME_", "3.2.1/1.0 on mx.example.test"},
      {"_AUTOLEARN_ [_CONTACTADDRESS_]", "No []"},
      {"_TESTSX_ _STARSY_", "_TESTSX_ _STARSY_"},  // not tags
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandSpamAssassinReportTemplate(c.in, false, mark), c.out) << c.in;
  // The columns are fixed: 4 characters for the score, a blank, then 22 for the name. A is padded
  // with 21 blanks, the long name is cut after TWENT, and 1000 is printed without decimals to fit
  // its column.
  EXPECT_EQ(ExpandSpamAssassinReportTemplate("_SUMMARY_", false, mark),
            " 2.0 A" + std::string(21, ' ') + " cheap things\r\n" +  //
                "1000 B_LONG_NAME_OVER_TWENT \r\n" +                    //
                " 2.0 OTHER" + std::string(17, ' ') + "\r\n");
  // 80 + 2 would ask for 82 stars, but a row ends at 50. Only the first character between the
  // brackets is used, so the x has no effect.
  mark.score = 80;
  EXPECT_EQ(ExpandSpamAssassinReportTemplate("_STARS(#x)_", false, mark), std::string(50, '#'));
  // With the engine's 2 the total is -7, and a negative total gives an empty row.
  mark.score = -9;
  EXPECT_EQ(ExpandSpamAssassinReportTemplate("[_STARS_]", false, mark), "[]");
  // The current time changes from run to run, so only the length is compared: 31 characters, the
  // length of a date such as Tue, 05 Mar 2024 09:07:03 +0200.
  const std::string date = ExpandSpamAssassinReportTemplate("_DATE_", false, mark);
  EXPECT_EQ(date.size(), 31u) << date;
}

TEST_F(SpamRuleRunTest, PreviewTag) {
  Write("Subject: x\r\n\r\nline one\r\n\tline  two   three\r\n" + std::string(600, 'z') + "\r\n");
  Install({Body("A", "zzz", 1)});
  Run();
  // The context points at the fixture's record, which each Run refills in place, so it also serves
  // for the second message below.
  TSAMarkContext mark{&record_, 1, false};
  const std::string preview = ExpandSpamAssassinReportTemplate("_PREVIEW_", false, mark);
  // Line ends and the tab turn into blanks, and pairs of blanks are reduced once: the two after
  // "line" become one, the three after "two" become two.
  EXPECT_EQ(preview.substr(0, 32), "line one line two  three zzzzzzz");
  EXPECT_EQ(preview.size(), 256u);
  EXPECT_EQ(preview.find('\r'), std::string::npos);  // no blank after 78 to fold at

  // Words fold at 78 with a blank; a result header folds with a tab when
  // the rule files ask for it.
  std::string words;
  // The 40 words come to 270 characters, more than enough to need folding at 78.
  for (int i = 0; i < 40; ++i) words += "word" + std::to_string(i) + " ";
  Write("Subject: x\r\n\r\n" + words + "\r\n");
  Run();
  const std::string folded = ExpandSpamAssassinReportTemplate("_PREVIEW_", false, mark);
  const size_t fold = folded.find("\r\n ");
  ASSERT_NE(fold, std::string::npos) << folded;
  EXPECT_GE(fold, 77u);
  auto table = std::const_pointer_cast<TSARuleTable>(GetSpamAssassinRuleTable());
  const std::string header = "_PREVIEW_";
  EXPECT_EQ(ExpandSpamAssassinReportTemplate(header, true, mark).find("\r\n\t"), std::string::npos);
  table->settings.foldHeaders = true;
  // The words are used as the template itself here. They hold no tags, so the tab found can only
  // come from folding.
  EXPECT_NE(ExpandSpamAssassinReportTemplate(words, true, mark).find("\r\n\t"), std::string::npos);
  EXPECT_EQ(ExpandSpamAssassinReportTemplate(words, false, mark), words);  // report mode never folds
}

// Marks the same message as spam with two different scores and then as ham, and checks that the
// numbers written to the header may differ from the score the caller gets.
TEST_F(SpamRuleRunTest, MarkingClampsForHeadersOnly) {
  TSASettings s;
  s.requiredHits = 5;
  // Each entry has the case it is for (0 spam, 1 ham, 2 both), the name after X-Spam-, the text
  // and the removed flag. Gone is flagged as removed, so it must not be written.
  s.headers = {{2, "Level", "_HITS_ _YESNO_", 0}, {0, "Flag", "YES", 0}, {1, "Ham", "yes", 0},
               {2, "Gone", "x", 1}};
  s.rewriteSubject = true;
  // The blanks around the tag are deliberate: the marked subject must still have exactly one blank
  // before and one after the tag.
  s.subjectTag = " [SPAM] ";
  Install({Body("NINE", "cheap", 9)}, s);
  TSAProcessParams p;
  p.engineScore = 4;
  EXPECT_EQ(Run(p, true), 9);  // the caller's score is not clamped
  std::string out = Read();
  // The field shows 14.00, one more than 9 + 4, although the call returned 9. The 5-point rule
  // further down gives exactly 5 + 4 = 9.00.
  EXPECT_NE(out.find("X-Spam-Level: 14.00 Yes\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("X-Spam-Flag: YES\r\n"), std::string::npos);
  EXPECT_EQ(out.find("X-Spam-Ham"), std::string::npos);
  EXPECT_EQ(out.find("X-Spam-Gone"), std::string::npos);
  EXPECT_EQ(out.find("X-Spam-Status: Yes, old"), std::string::npos);
  EXPECT_NE(out.find("Subject: [SPAM] Hello folded   part\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\n\r\nBuy cheap watches now\r\n"), std::string::npos);
  // Python's email package reads the marked message the same way.
  std::string parsed;
  // A second reader checks the structure as a whole: the new fields must lie inside the header,
  // and the blank line before the body must still be in its place.
  ASSERT_EQ(testsupport::RunProgram({"/usr/bin/python3", "-c",
                                     "import email, sys\n"
                                     "m = email.message_from_bytes(open(sys.argv[1], 'rb').read())\n"
                                     "print(m['X-Spam-Level'], '|', m['X-Spam-Flag'], '|', m['Subject'], '|',\n"
                                     "      len(m.get_all('X-Spam-Status') or []), '|', m.get_payload().strip())\n",
                                     file_},
                                    parsed),
            0)
      << parsed;
  EXPECT_EQ(parsed, "14.00 Yes | YES | [SPAM] Hello folded   part | 0 | Buy cheap watches now\n");

  // The run above has marked the file, so the plain message is put back before the next one.
  Write(kRunMessage);
  Install({Body("FIVE", "cheap", 5)}, s);
  EXPECT_EQ(Run(p, true), 5);
  out = Read();
  EXPECT_NE(out.find("X-Spam-Level: 9.00 Yes\r\n"), std::string::npos) << out;

  Write(kRunMessage);
  Install({Body("ONE", "cheap", 1)}, s);
  // Without the engine's points the total is 1, under the threshold of 5, so the ham field is
  // written and the spam fields are not.
  p.engineScore = 0;
  EXPECT_EQ(Run(p, true), 1);
  out = Read();
  EXPECT_NE(out.find("X-Spam-Ham: yes\r\n"), std::string::npos);
  EXPECT_NE(out.find("Subject: Hello\r\n"), std::string::npos);  // ham keeps its subject
}

// The report message, read back by Python's email package.
TEST_F(SpamRuleRunTest, ReportMessage) {
  // With report_safe 1 the original travels as message/rfc822, with 2 as text/plain; everything
  // else in the report is the same.
  for (int safe : {1, 2}) {
    // The message ends with a line holding a single dot. The report must keep that line as the
    // very last one, after its closing boundary.
    Write(std::string(kRunMessage) + ".\r\n");
    TSASettings s;
    s.requiredHits = 5;
    s.reportSafe = safe;
    s.reportTemplate = "Spam detected: _HITS_ points\r\n_SUMMARY_";
    s.headers = {{2, "Level", "_HITS_", 0}};
    Install({Body("SIX", "cheap", 6)}, s);
    EXPECT_EQ(Run({}, true), 6);
    const std::string out = Read();
    ASSERT_EQ(out.substr(0, 6), "From: ") << out;
    EXPECT_EQ(out.substr(out.size() - 3), ".\r\n");
    // The boundary: "--=_" + the DOS date-time in even-length upper-case
    // hexadecimal + "." + the same XOR 0x12345678.
    const size_t b = out.find("boundary=\"--=_");
    ASSERT_NE(b, std::string::npos) << out;
    // Skips the 10 characters of boundary=" and reads up to the next quote.
    const std::string boundary = out.substr(b + 10, out.find('"', b + 10) - b - 10);
    // The first 4 characters, --=_, are fixed; the two numbers behind them are separated by the
    // dot.
    const std::string a = GetFieldByIndex(boundary.substr(4), 0, '.'), x = GetFieldByIndex(boundary.substr(4), 1, '.');
    EXPECT_EQ(a.size() % 2, 0u) << boundary;
    // The number depends on the time of the run, so the test converts it to a value and back; the
    // same text must come out, which fixes upper case and even length.
    EXPECT_EQ(a, IntToHexEven(HexTextToInt(a))) << boundary;
    EXPECT_EQ(x, IntToHexEven(HexTextToInt(a) ^ 0x12345678u)) << boundary;
    EXPECT_NE(out.find("\r\n--" + boundary + "\r\nContent-Type: text/plain\r\nContent-Disposition: inline\r\n"
                       "Content-Transfer-Encoding: 7bit\r\n\r\nSpam detected"),
              std::string::npos);
    EXPECT_NE(out.find("\r\n--" + boundary + "--\r\n\r\n.\r\n"), std::string::npos);
    const std::string py = dir_.path() + "/check.py";
    FILE* f = std::fopen(py.c_str(), "wb");
    // The script cuts off the last 3 bytes, the dot line, before parsing. The attached original
    // comes back as a list of messages for message/rfc822 and as a string for text/plain, so it
    // handles both. The old X-Spam-Status must be gone from the original as well.
    const std::string script =
        "import email, sys\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "assert data.endswith(b'\\r\\n.\\r\\n'), data[-20:]\n"
        "m = email.message_from_bytes(data[:-3])\n"
        "print(m.get_content_type(), m['Subject'], m['X-Spam-Level'])\n"
        "parts = m.get_payload()\n"
        "print(len(parts), parts[0].get_content_type(), parts[1].get_content_type(),\n"
        "      parts[1].get_param('x-spam-type'))\n"
        "print(parts[0].get_payload().splitlines()[0])\n"
        "inner = parts[1].get_payload()\n"
        "text = inner[0].as_string() if isinstance(inner, list) else inner\n"
        "print('Buy cheap watches now' in text, 'X-Spam-Status' in text)\n";
    std::fwrite(script.data(), 1, script.size(), f);
    std::fclose(f);
    std::string output;
    ASSERT_EQ(testsupport::RunProgram({"/usr/bin/python3", py, file_}, output), 0) << output;
    const std::string type = safe == 1 ? "message/rfc822" : "text/plain";
    EXPECT_EQ(output, "multipart/mixed Hello folded   part 6.00\n2 text/plain " + type +
                          " original\nSpam detected: 6.00 points\nTrue False\n")
        << output;
  }
}

// The files the marking opens with create but without O_EXCL: a file made
// that way writes through whatever already stands at its name.
std::vector<std::string> gOpenedOver;
// Stands in for the open call: it notes the path when a file may be created without O_EXCL, then
// does the real open, so the marking works as usual while it is watched.
int RecordOpenOver(const char* path, int flags, unsigned mode) {
  if ((flags & O_CREAT) && !(flags & O_EXCL)) gOpenedOver.emplace_back(path);
  return ::open(path, flags, mode);
}

// Every file the marking makes (the copy without the old marks, the marks,
// the tagged subject, the report) is a new file of the message file writer,
// created exclusively, and the message ends marked.
TEST_F(SpamRuleRunTest, MarkingMakesEveryFileThroughTheWriter) {
  TSASettings s;
  s.requiredHits = 1;
  s.reportSafe = 1;
  s.headers = {{2, "Level", "_HITS_", 0}};
  s.rewriteSubject = true;
  s.subjectTag = "[SPAM]";
  Install({Body("SIX", "cheap", 6)}, s);
  gOpenedOver.clear();
  // Put in place only around the one run, so the files the test itself writes or reads are not
  // recorded.
  platform::FileSyscallTable().open = RecordOpenOver;
  const double score = Run({}, true);
  // The real calls are put back before the checks, since Read below and the tests that follow
  // should not go through the recorder.
  platform::ResetFileSyscalls();
  EXPECT_EQ(score, 6);
  EXPECT_EQ(gOpenedOver, std::vector<std::string>());
  const std::string out = Read();
  EXPECT_NE(out.find("X-Spam-Level: 6.00\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Subject: [SPAM] Hello folded   part\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("x-spam-type=original"), std::string::npos) << out;
  EXPECT_EQ(out.find("X-Spam-Status: Yes, old"), std::string::npos) << out;
}

// A report that fails to be written costs neither the score nor the message: the run still returns
// 6.
TEST_F(SpamRuleRunTest, ReportThatCannotBeWrittenLeavesTheMessage) {
  TSASettings s;
  s.requiredHits = 1;
  s.reportSafe = 1;
  Install({Body("SIX", "cheap", 6)}, s);
  // A folder in the report file's place: the report cannot be written.
  ASSERT_EQ(platform::CreateDir(file_ + ".tmp", false), 0);
  EXPECT_EQ(Run({}, true), 6);
  // A report begins with "From: ", as the report test shows, so "Received:" at the start means
  // that the original is still in place.
  EXPECT_EQ(Read().substr(0, 9), "Received:");
  platform::RemoveDir(file_ + ".tmp", false);
}

// Seeded random messages (header-like lines, encoded words, brackets,
// MIME pieces and random bytes) through every kind of rule and the marking
// with a report: each run ends with a finite score and a readable file.
TEST_F(SpamRuleRunTest, RandomMessagesEndCleanly) {
  TSASettings s;
  // A single hit of 1 point is enough to be marked, so most rules can send a message through the
  // report code on their own.
  s.requiredHits = 0.5;
  s.reportSafe = 1;
  s.rewriteSubject = true;
  s.subjectTag = "[S]";
  s.reportTemplate = "_SUMMARY__PREVIEW_ _TESTS(;)_ _STARS(x)_\r\n";
  s.headers = {{2, "Status", "_YESNO_ _HITS_ _TESTSSCORES_", 0}};
  s.foldHeaders = true;
  Install({Header("H", "Subject", "a|=", 1), Header("HA", "From:addr", "@", 1), Body("B", "[a-z]{3}", 1),
           MakeRule("U", kSARuleUri, kSATestRegex, "", "http", 1), MakeRule("R", kSARuleRawBody, kSATestRegex, "", "<", 1),
           MakeRule("E", kSARuleHeader, kSATestExists, "received", "", 1),
           MakeRule("F", kSARuleBody, kSATestFunction, "check_illegal_chars", "'ALL', 0.01, 1", 1),
           MakeRule("D", kSARuleBody, kSATestFunction, "check_for_shifted_date", "0, 0", 1),
           MakeRule("T", kSARuleBody, kSATestFunction, "html_tag_exists", "'a'", 1), Meta("M", "H && (B || !U)", 1)},
          s);
  const char* pieces[] = {"Subject: ", "From: ", "Received: from x [", "]", "Date: Tue, 05 Mar 2024 ",
                          "=?utf-8?B?", "?=", "=?x?Q?=C3", "\r\n", "\n", "\r\n ", "\t", "Content-Type: ",
                          "multipart/mixed; boundary=\"b\"", "--b\r\n", "text/html", "<a href=\"http://",
                          "http://x.test/", "[127.0.0.1]", "\r\n\r\n", ".\r\n", "X-Spam-Flag: y"};
  // A fixed seed gives the same 200 messages each time, so the number printed with a failure is
  // enough to find the message again.
  std::mt19937 rng(20240305);
  for (int i = 0; i < 200; ++i) {
    std::string m;
    // Between 0 and 39 pieces; with 0 the file is empty, which must be handled as well.
    const int parts = int(rng() % 40);
    for (int j = 0; j < parts; ++j) {
      // About one piece in three is up to 11 random bytes, zero bytes included; the others are
      // fragments that open or close some structure, often without their counterpart.
      if (rng() % 3 == 0) {
        for (int k = int(rng() % 12); k > 0; --k) m += char(rng() % 256);
      } else {
        m += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
      }
    }
    Write(m);
    const double score = Run({}, true);
    EXPECT_TRUE(std::isfinite(score)) << i;
    EXPECT_LE(score, 1000) << i;
    std::string after;
    // Whatever the marking did to the message, a file that can be loaded must stand at its path.
    EXPECT_TRUE(TryLoadFileToString(file_, after)) << i;
  }
}

// A reload swaps the table while eight threads score: each run keeps the
// table it started with and sees one of the two scores.
TEST_F(SpamRuleRunTest, ReloadDuringScoringThreads) {
  // Each table has one rule compiled ahead, whose pattern the threads share, and one compiled per
  // use, so both ways run during the reloads.
  const auto makeTable = [](double score) {
    auto t = std::make_shared<TSARuleTable>();
    TSAFilter r = Body("CHEAP", "cheap", score);
    r.patternText.clear();
    r.compiledPattern = RegexCompile("cheap", kSARegexBase);
    t->OwnPattern(r.compiledPattern);
    t->rules = {r, Body("WATCH", "watch", score)};
    t->settings.requiredHits = 100;
    t->settings.useBayes = false;
    t->settings.useSurbl = false;
    t->Reindex();
    return t;
  };
  // Eight threads share this one file, so it has no old result fields to take out, and the runs
  // below do not mark it.
  Write("Subject: x\r\n\r\ncheap watch\r\n");
  SetSpamAssassinRuleTable(makeTable(1));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, runs{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      TSAProcessParams p;
      // Goes on until 64 runs are counted even if the reloads finish first, so the test cannot end
      // with hardly any scoring done.
      while (!stop.load() || runs.load() < 64) {
        TSAMessageRecord r;
        const double s = RunSpamAssassinRules(file_, p, false, r);
        // Both rules hit, so a run gives 1 + 1 = 2 or 2 + 2 = 4. A 3 would mean that one run took
        // its rules from two different tables.
        if (s != 2 && s != 4) ++bad;
        ++runs;
      }
    });
  // Each call drops the table before it, while runs may still be using it; those runs hold it
  // until they end.
  for (int i = 0; i < 40; ++i) SetSpamAssassinRuleTable(makeTable(i % 2 ? 1 : 2));
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GE(runs.load(), 64);
}

}  // namespace
