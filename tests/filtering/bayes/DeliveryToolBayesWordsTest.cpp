// tolvane-delivery's words, index, spamdb and bayes: the tokenizer's edge
// cases, the learning scan of messages written by Python's email package,
// word databases written by Python loaded and taught as the shared one would
// be, and probabilities recomputed in Python from the formulas.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_bayes_words_test {

using testsupport::ToolResult;

// In ten.db word i has i genuine and 2i spam counts, so the ten records 0 to 9 add up to 45 and 90
// occurrences. Its companion ten.db.usr spells CHEAP in capitals, which lower-case lookups must
// still meet. In new.eml only the body word is long enough to be indexed, as "hi" has two letters.
const char kFixtureScript[] = R"PY(
import sys, os
from email.message import EmailMessage
from email.mime.text import MIMEText
from email import policy
out = sys.argv[1]
m = EmailMessage(); m["From"] = "alice@example.com"; m["Subject"] = "Cheap offer"
m.set_content("buy now"); m.add_alternative("<p>cheap <b>pills</b></p>", subtype="html")
open(os.path.join(out, "offer.eml"), "wb").write(m.as_bytes(policy=policy.SMTP))
m = MIMEText("\u4f1a\u8bae http://cheap.example/x", "plain", "gb2312"); m["Subject"] = "hi"
open(os.path.join(out, "gb.eml"), "wb").write(m.as_bytes(policy=policy.SMTP))
open(os.path.join(out, "new.eml"), "wb").write(b"Subject: hi\r\n\r\nbrandnewword\r\n")
# Declared 10 words, 12 given.
lines = ["10\t30\t20\t2024/06/01\tten of twelve"] + ["word%02d\t45000\t%d\t%d" % (i, i, 2 * i) for i in range(12)]
open(os.path.join(out, "ten.db"), "w").write("\n".join(lines) + "\n")
open(os.path.join(out, "ten.db.usr"), "w").write("1\t1\t2\t2024/07/01\tuser\nCHEAP\t45001\t0\t4\n")
# A full table of 100000 words.
with open(os.path.join(out, "full.db"), "w") as f:
    f.write("100000\t50\t50\t2024/1/1\tfull\n")
    for i in range(100000): f.write("f%06d\t45000\t1\t1\n" % i)
open(os.path.join(out, "one.db"), "w").write("1\t10\t10\t\t\nspammy\t45000\t0\t10\n")
open(os.path.join(out, "neutral.db"), "w").write("1\t10\t10\t\t\nfoo\t45000\t1\t1\n")
print("ok")
)PY";

class DeliveryToolBayesWords : public deliverytest::DeliveryToolTest {
protected:
  // The base set-up runs first, then the script writes its files into the install_ folder. The
  // fatal assertion keeps the test body from running when the script fails, and shows what Python
  // printed.
  void SetUp() override {
    DeliveryToolTest::SetUp();
    std::string out;
    ASSERT_EQ(testsupport::RunProgram({testsupport::kPython, "-c", kFixtureScript, install_.path()}, out), 0) << out;
  }
  // A wrong exit code is noted without ending the test, so the caller's comparison of the returned
  // text still runs and both failures show.
  std::string Out(const std::vector<std::string>& args) {
    const ToolResult t = Run(args);
    EXPECT_EQ(t.code, 0) << t.err;
    return t.out;
  }
  std::string F(const std::string& name) { return install_.Sys(name); }
};

TEST_F(DeliveryToolBayesWords, WordsOfTexts) {
  struct Case {
    std::vector<std::string> args;
    // The words come one to a line, then a closing line with their number and whether a byte above
    // 127 was met. A text without words therefore still prints that line.
    std::string out;
  } cases[] = {
      {{"words", "Hello, world! x-ray 123 4.5 ab abc"}, "Hello\nworld\nx-ray\nabc\ncount=4 8bit=0\n"},
      {{"words", "...re..."}, "count=0 8bit=0\n"},
      {{"words", std::string(40, 'k')}, std::string(32, 'k') + "\ncount=1 8bit=0\n"},
      {{"words", "mail joe@example.com C:\\temp"}, "mail\njoe@example.com\n\\temp\ncount=3 8bit=0\n"},
      {{"words", "caf\xc3\xa9 ok"}, "caf\xc3\xa9\ncount=1 8bit=1\n"},
      {{"words", "no link", "--skipped"}, "count=0 8bit=0\n"},
      {{"words", "--skipped", "see http://abc/x"}, "http\nabc\ncount=2 8bit=0\n"},
      {{"--spam", "WordStopList=the", "words", "The theme"}, "theme\ncount=1 8bit=0\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Out(c.args), c.out) << c.args.back();
  // Exactly one text is accepted: none and two both end with code 2, the code for bad use.
  EXPECT_EQ(Run({"words"}).code, 2);
  EXPECT_EQ(Run({"words", "a", "b"}).code, 2);
}

TEST_F(DeliveryToolBayesWords, IndexOfMessages) {
  // Header words come before the body's, and "Cheap" and "cheap" stay two entries, because the
  // scan keeps case and repeats. Merging them is left to the database, which is why this message's
  // seven words make six records when it is learned.
  EXPECT_EQ(Out({"index", F("offer.eml")}),
            "Cheap\noffer\nalice@example.com\nbuy\nnow\ncheap\npills\nresult=1 skipped=0 missing=0\n");
  // The gb2312 charset is on the skip list by default, so even the Subject gives nothing and the
  // link's scheme and host are what remains.
  EXPECT_EQ(Out({"index", F("gb.eml")}), "http\ncheap.example\nresult=1 skipped=1 missing=0\n");
  // A file that does not open is reported as result=0 in the output, while the exit code stays 0,
  // as Out expects.
  EXPECT_EQ(Out({"index", F("absent.eml")}), "result=0 skipped=0 missing=0\n");
}

// offer.eml has seven words, two of them "cheap" without regard to case. Learned twice as spam, it
// brings 90 spam occurrences to 90 + 2 x 7 = 104, "cheap" to 4 and ten records to 16. Learning it
// again as genuine with "re" moves seven occurrences across, 104 to 97 and 45 to 52, and "cheap"
// ends at 2 and 2.
TEST_F(DeliveryToolBayesWords, DatabasesLoadedAndTaught) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // The word lines follow the totals and repeat the word as it was asked for, then day, genuine
    // and spam count, with "-" for an absent record. With a companion there are two answers on the
    // line: in "cheap - TODAY 0 6" the main database lacks the word and the companion's 4 has
    // grown by 2.
    std::string out;
  } cases[] = {
      {"declared count ends reading",
       {"--spam", "SpamUseCustomDB=0", "spamdb", F("ten.db"), "--word", "WORD09", "--word", "word10"},
       "declared=10 records=10 genuine=30 spam=20 genuineocc=45 spamocc=90 date=2024/06/01 desc=ten of twelve\n"
       "WORD09 45000 9 18\nword10 -\n"},
      {"header only",
       {"--spam", "SpamUseCustomDB=0", "spamdb", F("ten.db"), "--header-only", "--word", "word01"},
       "declared=10 records=0 genuine=30 spam=20 genuineocc=0 spamocc=0 date=2024/06/01 desc=ten of twelve\n"
       "word01 -\n"},
      // Learning the same spam message twice counts it twice.
      {"learned twice",
       {"--spam", "SpamUseCustomDB=0", "spamdb", F("ten.db"), "--learn", F("offer.eml") + ":spam", "--learn",
        F("offer.eml") + ":spam", "--word", "cheap", "--word", "word01"},
       "declared=10 records=16 genuine=30 spam=22 genuineocc=45 spamocc=104 date=2024/06/01 desc=ten of twelve\n"
       "cheap TODAY 0 4\nword01 45000 1 2\n"},
      // Reclassifying takes from the spam counts only above one.
      {"reclassified",
       {"--spam", "SpamUseCustomDB=0", "spamdb", F("ten.db"), "--learn", F("offer.eml") + ":spam", "--learn",
        F("offer.eml") + ":spam", "--learn", F("offer.eml") + ":genuine:re", "--word", "cheap", "--word", "buy"},
       "declared=10 records=16 genuine=31 spam=21 genuineocc=52 spamocc=97 date=2024/06/01 desc=ten of twelve\n"
       "cheap TODAY 2 2\nbuy TODAY 1 1\n"},
      // With the companion, learning changes only the companion.
      {"companion",
       {"--spam", "SpamUseCustomDB=1", "spamdb", F("ten.db"), "--learn", F("offer.eml") + ":spam", "--word",
        "cheap"},
       "declared=10 records=10 genuine=30 spam=20 genuineocc=45 spamocc=90 date=2024/06/01 desc=ten of twelve\n"
       "usr.declared=1 usr.records=6 usr.genuine=1 usr.spam=3 usr.genuineocc=0 usr.spamocc=11 usr.date=2024/07/01 "
       "usr.desc=user\n"
       "cheap - TODAY 0 6\n"},
      // A full table takes no new word; the occurrence still counts.
      {"limit",
       {"--spam", "SpamUseCustomDB=0", "--spam", "SpamBayesMaxWords=100000", "spamdb", F("full.db"), "--learn",
        F("new.eml") + ":spam", "--word", "brandnewword", "--word", "F099999"},
       "declared=100000 records=100000 genuine=50 spam=51 genuineocc=100000 spamocc=100001 date=2024/1/1 "
       "desc=full\nbrandnewword -\nF099999 45000 1 1\n"},
      {"missing file", {"--spam", "SpamUseCustomDB=0", "spamdb", F("absent.db")},
       "declared=0 records=0 genuine=0 spam=0 genuineocc=0 spamocc=0 date= desc=\n"},
  };
  // Learning stamps today's day number: 2026-12-16 is day 46372.
  for (const Case& c : cases) {
    // The fixed time makes the stamped day predictable. It goes in front of the case's own
    // arguments.
    std::vector<std::string> args = {"--now", "2026-12-16 12:00:00.000"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string expected = c.out;
    // Each pass replaces one mark and searches from the start again. The loop ends because the
    // digits put in do not contain the mark.
    for (size_t at; (at = expected.find("TODAY")) != std::string::npos;) expected.replace(at, 5, "46372");
    EXPECT_EQ(Out(args), expected) << c.name;
  }
  // Bad use of this command ends with code 2 as well: an unknown class after the colon, no
  // database name, or --word without its value.
  EXPECT_EQ(Run({"spamdb", F("ten.db"), "--learn", F("offer.eml") + ":maybe"}).code, 2);
  EXPECT_EQ(Run({"spamdb"}).code, 2);
  EXPECT_EQ(Run({"spamdb", F("ten.db"), "--word"}).code, 2);
}

// For a single word the two chi-square terms reduce to f and 1 - f, so the message's probability
// is f itself: 10.225 / 10.45 = 0.97847, stored as 9784.
TEST_F(DeliveryToolBayesWords, ProbabilitiesOfWords) {
  // One word, spam count 10, genuine 0, against 10 and 10 messages.
  const char* reference = R"PY(
import math
f = (0.225 + 10 * 1.0) / (0.45 + 10)
chi2 = lambda x: 1 - math.exp(-x / 2)   # two degrees of freedom
print("%.17g" % (0.5 + (chi2(-2 * math.log(1 - f)) - chi2(-2 * math.log(f))) / 2))
)PY";
  std::string expected;
  ASSERT_EQ(testsupport::RunProgram({testsupport::kPython, "-c", reference}, expected), 0) << expected;
  // The word is asked for in capitals although the file has "spammy", so a lookup that minded case
  // would give 0.5 here.
  const std::string out = Out({"--spam", "SpamUseCustomDB=0", "bayes", F("one.db"), "SPAMMY"});
  const double p = std::stod(out), want = std::stod(expected);
  EXPECT_NEAR(p, want, 1e-6) << out;
  EXPECT_NEAR(p, 0.978, 0.001);
  // The stored value is cut, not rounded, to ten-thousandths. The line ends on both sides make the
  // whole line match, so 9784 is not found inside a longer number.
  EXPECT_NE(out.find("\nstored=" + std::to_string(uint32_t(p * 10000)) + "\n"), std::string::npos) << out;
  // Five neutral words: exactly one half.
  EXPECT_EQ(Out({"--spam", "SpamUseCustomDB=0", "bayes", F("neutral.db"), "foo", "foo", "foo", "foo", "foo"}),
            "0.5\nstored=5000\n");
  // No usable word: one half; missing words left out or 0.5.
  EXPECT_EQ(Out({"bayes", F("absent.db"), "foo"}), "0.5\nstored=5000\n");
  EXPECT_EQ(Out({"--spam", "SpamBayesianIgnoreMissing=0", "bayes", F("one.db"), "other"}), "0.5\nstored=5000\n");
  EXPECT_EQ(Run({"bayes"}).code, 2);
}

TEST_F(DeliveryToolBayesWords, RulesOption) {
  // The command "words x" serves as a harmless carrier: the exit code tells whether the rule lines
  // were accepted. An unknown rule name and a --rules without a value both give 2.
  EXPECT_EQ(Run({"--rules", "bayes_auto_learn=1", "--rules", "bayes_auto_learn_threshold_spam=12.5", "words", "x"})
                .code,
            0);
  EXPECT_EQ(Run({"--rules", "bayes_learn=1", "words", "x"}).code, 2);
  EXPECT_EQ(Run({"words", "x", "--rules"}).code, 2);
}

}  // namespace delivery_tool_bayes_words_test
