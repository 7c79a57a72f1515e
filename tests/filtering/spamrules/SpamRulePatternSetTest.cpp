// The pattern sets of the rule table: the rules grouped by the text they
// read, each text scanned once per message. Every answer must be the one
// the rule gives matched on its own (RegexExecuteBounded over its text, its
// negation and header default applied), rule by rule, message by message:
// over Debian's rule files and the benchmark's generated messages, and over
// a small rule file whose cases show each way a rule reads its text.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/MatchBounds.h"
#include "filtering/spamrules/RegEx.h"
#include "filtering/spamrules/SpamRuleEngine.h"
#include "filtering/spamrules/SpamRuleRun.h"
#include "filtering/spamrules/SpamRuleTable.h"
#include "support/SpamRunCorpus.h"
#include "support/TestSupport.h"

namespace {

using testsupport::TempDir;

// The generated messages checked against Debian's rules: a prefix of the
// benchmark's corpus. The sanitizer build checks a third of them (there the
// same paths cost several times as much, and it loads a cut list of the
// rule files: support/SpamRunCorpus.h).
#if defined(__SANITIZE_ADDRESS__)
constexpr int kCorpusMessages = 20;
#else
constexpr int kCorpusMessages = 60;
#endif

// The answer of rule matched on its own over the run's texts, as the run
// matched every pattern rule before the sets: 1, 0, -1 (its bound used up).
int OneByOneAnswer(TSAMessageRecord& record, const TSAFilter& rule) {
  std::string text;
  switch (rule.kind) {
    case kSARuleHeader:
      text = SpamAssassinHeaderText(record, rule.headerName);
      if (text.empty()) text = rule.defaultOrArguments;
      break;
    case kSARuleBody: text = record.bodyText; break;
    case kSARuleUri: text = record.uriList; break;
    case kSARuleRawBody: text = record.rawBody; break;
    default: return 0;
  }
  if (text.empty()) return 0;
  const int32_t rc = RegexExecuteBounded(rule.compiledPattern, text);
  if (rc == -1) return -1;
  return rule.negate ? rc != 1 : rc == 1;
}

bool ScoresInRun(const TSARuleTable& table, const TSAFilter& rule) {
  return rule.kind != kSARuleMeta && rule.scores[table.ScoreSet()] != 0;
}

class SpamRulePatternSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearSpamAssassinRules();
    ASSERT_FALSE(dir_.path().empty());
  }
  void TearDown() override { ClearSpamAssassinRules(); }

  // The sets kept in the test's own cache folder, or (Debian's rules, the
  // same for every run) in the build's shared one; the load returns before
  // the sets are compiled, so the tests wait for them (under the shared
  // folder's lock, so that the build compiles each set once).
  void Load(bool sharedCache = false) {
    const std::string cache = sharedCache ? testsupport::SharedPatternSetCache() : dir_.Sys("spam/rulecache");
    std::optional<testsupport::SharedPatternSetLock> lock;
    if (sharedCache) lock.emplace();
    ASSERT_TRUE(LoadSpamAssassinRuleFolder(dir_.Sys("rules"), false, true, false, cache));
    GetSpamAssassinRuleTable()->WaitForPatternSets();
  }

  // Runs the loaded rules over message and compares every pattern rule the
  // run reached with its answer on its own; returns the hits among them.
  int CompareRun(const std::string& message, const std::string& label) {
    const std::string file = dir_.Lx("message.eml");
    {
      std::ofstream out(file, std::ios::binary);
      out << message;
    }
    TSAMessageRecord record;
    RunSpamAssassinRules(dir_.Sys("message.eml"), TSAProcessParams{}, false, record);
    const TSARuleTable& table = *record.table;
    EXPECT_EQ(record.ruleResults.size(), table.rules.size());
    int hits = 0;
    for (size_t i = 0; i < table.rules.size() && i < record.ruleResults.size(); ++i) {
      const TSAFilter& rule = table.rules[i];
      if (rule.testKind != kSATestRegex || rule.compiledPattern == 0 || !ScoresInRun(table, rule)) continue;
      const int alone = OneByOneAnswer(record, rule);
      EXPECT_EQ(int(record.ruleResults[i]), alone == 1 ? 1 : 0) << label << ": " << rule.name;
      EXPECT_EQ(int(record.ruleUnknown[i]), alone == -1 ? 1 : 0) << label << ": " << rule.name;
      hits += alone == 1;
    }
    return hits;
  }

  TempDir dir_{"sa-sets"};
};

// Every scoring pattern rule that reads a text sits in exactly one set, the
// one of its text; rules scoring 0 and rules without a text are in none.
void ExpectSetsCoverTheRules(const TSARuleTable& table) {
  std::vector<int> seen(table.rules.size(), 0);
  for (size_t s = 0; s < table.PatternSets().size(); ++s) {
    const TSAPatternSet& set = table.PatternSets()[s];
    EXPECT_FALSE(set.rules.empty());
    for (size_t slot = 0; slot < set.rules.size(); ++slot) {
      const int32_t r = set.rules[slot];
      ASSERT_GE(r, 0);
      ASSERT_LT(size_t(r), table.rules.size());
      const TSAFilter& rule = table.rules[size_t(r)];
      ++seen[size_t(r)];
      EXPECT_EQ(rule.kind, set.kind) << rule.name;
      if (set.kind == kSARuleHeader) {
        EXPECT_EQ(rule.headerName, set.headerName) << rule.name;
      }
      size_t foundSet = 0, foundSlot = 0;
      ASSERT_TRUE(table.PatternSetOf(r, foundSet, foundSlot)) << rule.name;
      EXPECT_EQ(foundSet, s);
      EXPECT_EQ(foundSlot, slot);
    }
  }
  for (size_t i = 0; i < table.rules.size(); ++i) {
    const TSAFilter& rule = table.rules[i];
    const bool reads = rule.kind == kSARuleBody || rule.kind == kSARuleRawBody || rule.kind == kSARuleUri ||
                       rule.kind == kSARuleHeader;
    const bool belongs =
        rule.testKind == kSATestRegex && rule.compiledPattern != 0 && reads && ScoresInRun(table, rule);
    EXPECT_EQ(seen[i], belongs ? 1 : 0) << rule.name;
  }
}

// ---- Each way a rule reads its text

TEST_F(SpamRulePatternSetTest, EachRuleKeepsItsOwnAnswer) {
  dir_.Put("rules/20_cases.cf",
           // One header, several rules: one set, negation per rule.
           "header SUBJ_CHEAP Subject =~ /cheap\\s+pills/i\n"
           "header SUBJ_NOT_CHEAP Subject !~ /cheap/i\n"
           "header SUBJ_NOT_FREE Subject !~ /free/i\n"
           // An absent header: each rule reads its own default.
           "header MISSING_DEF X-Absent =~ /^none$/ [if-unset: none]\n"
           "header MISSING_OTHER X-Absent =~ /^none$/ [if-unset: other]\n"
           "header MISSING_NEG X-Absent !~ /x/\n"
           "header MISSING_NEG_DEF X-Absent !~ /^unset$/ [if-unset: unset]\n"
           // A present header read with a default never used.
           "header FROM_ADDR From:addr =~ /\\@example\\.com$/ [if-unset: nobody@nowhere.test]\n"
           "header ALL_BULK ALL =~ /^X-Mailer: Bulk/m\n"
           "header MSGID MESSAGEID =~ /\\@example\\.com>$/\n"
           "body BODY_MONEY /free\\s+money/i\n"
           "body BODY_NOT_THERE /lottery/\n"
           "rawbody RAW_BOLD /<b>cheap<\\/b>/i\n"
           "uri URI_SHOP /shop\\.example\\.com/\n"
           "uri URI_NONE /nowhere\\.test/\n"
           // Scored 0: never run, in no set.
           "body ZERO_SCORE /free/\nscore ZERO_SCORE 0\n"
           // A meta rule over set answers.
           "meta META_BOTH (SUBJ_CHEAP && BODY_MONEY)\n");
  dir_.Put("rules/local.cf", "use_bayes 0\nuse_surbl 0\nuse_rbl 0\n");
  Load();
  TSARuleTablePtr table = GetSpamAssassinRuleTable();
  ExpectSetsCoverTheRules(*table);
  // body, rawbody, uri, and the headers Subject, X-Absent, From:addr, ALL,
  // MESSAGEID.
  EXPECT_EQ(table->PatternSets().size(), 8u);

  const std::string head =
      "From: Alice <alice@example.com>\r\nTo: bob@example.net\r\nSubject: Cheap  pills today\r\n"
      "Message-Id: <a1@example.com>\r\nX-Mailer: Bulk 1.0\r\nMIME-Version: 1.0\r\n";
  struct Case {
    const char* label;
    std::string message;
    std::vector<std::string> hits;  // the rules that must fire, no others
  };
  const std::vector<Case> cases = {
      {"html",
       head + "Content-Type: text/html\r\n\r\n<html><body><p>Get <b>cheap</b> free money at "
              "<a href=\"http://shop.example.com/x\">here</a></p></body></html>\r\n",
       {"SUBJ_CHEAP", "SUBJ_NOT_FREE", "MISSING_DEF", "FROM_ADDR", "ALL_BULK", "MSGID",
        "BODY_MONEY", "RAW_BOLD", "URI_SHOP", "META_BOTH"}},
      // No body text at all: body and raw body rules read an (almost)
      // empty text; the header rules still answer.
      {"empty body", head + "Content-Type: text/plain\r\n\r\n",
       {"SUBJ_CHEAP", "SUBJ_NOT_FREE", "MISSING_DEF", "FROM_ADDR", "ALL_BULK", "MSGID"}},
      // No Subject: the Subject rules read an empty header without a
      // default (no rule fires, a negated one neither, as MISSING_NEG
      // never does).
      {"no subject",
       "From: Bob <bob@other.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nfree   money\r\n",
       {"MISSING_DEF", "BODY_MONEY"}},
  };
  for (const Case& c : cases) {
    CompareRun(c.message, c.label);
    TSAMessageRecord record;
    {
      std::ofstream out(dir_.Lx("message.eml"), std::ios::binary);
      out << c.message;
    }
    RunSpamAssassinRules(dir_.Sys("message.eml"), TSAProcessParams{}, false, record);
    std::vector<std::string> fired;
    for (size_t i = 0; i < table->rules.size(); ++i)
      if (record.ruleResults[i]) fired.push_back(table->rules[i].name);
    std::vector<std::string> want = c.hits;
    std::sort(want.begin(), want.end());
    std::sort(fired.begin(), fired.end());
    EXPECT_EQ(fired, want) << c.label;
    EXPECT_EQ(record.hitList.find(kSAMatchBoundTest), std::string::npos) << c.label;
  }
}

// Each text is scanned once a message for all the rules that read it,
// however many they are: one scan for the body's rules, one for the
// Subject's; none for a header that is empty (each of its rules reads its
// own default), and none for a text whose rules all score 0.
TEST_F(SpamRulePatternSetTest, EachTextIsScannedOnceAMessage) {
  ASSERT_TRUE(RegexLibraryLoaded());
  std::string rules;
  for (int i = 0; i < 20; ++i) {
    rules += "body B" + std::to_string(i) + " /word" + std::to_string(i) + "\\b/\n";
    rules += "header S" + std::to_string(i) + " Subject =~ /w" + std::to_string(i) + "/i\n";
  }
  rules += "header D1 X-Absent =~ /^none$/ [if-unset: none]\nheader D2 X-Absent =~ /^x/ [if-unset: x]\n";
  rules += "rawbody R0 /word1/\nscore R0 0\n";
  dir_.Put("rules/20_many.cf", rules);
  Load();
  TSARuleTablePtr table = GetSpamAssassinRuleTable();
  ExpectSetsCoverTheRules(*table);
  // body, Subject, X-Absent; the raw body's one rule scores 0.
  ASSERT_EQ(table->PatternSets().size(), 3u);
  for (size_t s = 0; s < table->PatternSets().size(); ++s)
    ASSERT_NE(table->PatternSetHandle(s), 0) << int(table->PatternSets()[s].kind);

  const uint64_t before = SpamAssassinSetScansForTest();
  EXPECT_EQ(CompareRun("Subject: W1 w2\r\n\r\nword1 word3 word19\r\n", "first"), 7);
  EXPECT_EQ(SpamAssassinSetScansForTest() - before, 2u);
  EXPECT_EQ(CompareRun("Subject: none\r\n\r\nnothing\r\n", "second"), 2);
  EXPECT_EQ(SpamAssassinSetScansForTest() - before, 4u);
}

// A reload builds new sets; a run that took the old table keeps its sets
// until it lets the table go.
TEST_F(SpamRulePatternSetTest, ReloadMakesNewSetsAndTheOldTableKeepsItsOwn) {
  dir_.Put("rules/20_a.cf", "body A /alpha/\nheader S Subject =~ /beta/\n");
  Load();
  TSARuleTablePtr first = GetSpamAssassinRuleTable();
  ASSERT_EQ(first->PatternSets().size(), 2u);
  dir_.Put("rules/20_a.cf", "body A /alpha/\nbody B /gamma/\n");
  Load();
  TSARuleTablePtr second = GetSpamAssassinRuleTable();
  ASSERT_EQ(second->PatternSets().size(), 1u);
  EXPECT_EQ(second->PatternSets()[0].rules.size(), 2u);
  ExpectSetsCoverTheRules(*first);
  ExpectSetsCoverTheRules(*second);

  // The old table still answers through its own sets.
  SetSpamAssassinRuleTable(first);
  EXPECT_GT(CompareRun("Subject: beta\r\n\r\nalpha\r\n", "old table"), 1);
}

// The compiled sets are kept in the cache folder named, made when missing
// and closed to other accounts.
TEST_F(SpamRulePatternSetTest, CacheFolderIsMadePrivate) {
  dir_.Put("rules/20_a.cf", "body A /alpha/\n");
  Load();
  std::error_code ec;
  const auto status = std::filesystem::status(dir_.Lx("spam/rulecache"), ec);
  ASSERT_FALSE(ec);
  EXPECT_TRUE(std::filesystem::is_directory(status));
  EXPECT_EQ(status.permissions() & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
}

// ---- The sets compiled beside the run

// Rules enough that their body set takes a while to compile (several groups
// of the engine, fewer under the sanitizer's allocator), and a message that
// hits three of them.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kManyRules = 150;
#else
constexpr int kManyRules = 300;
#endif
std::string ManyBodyRules() {
  std::string rules;
  for (int i = 0; i < kManyRules; ++i)
    rules += "body G" + std::to_string(i) + " /w" + std::to_string(i) + "[a-z]{2,9}(?:x|yz)+q\\d/i\n";
  rules += "body MARK /XJS\\*C4JDBQ/\nheader SUBJ Subject =~ /offer/i\n";
  return rules;
}
const char* const kManyRulesMessage = "Subject: An offer\r\n\r\nw17abcxyzq7 XJS*C4JDBQ\r\n";

std::vector<std::string> Fired(const TSAMessageRecord& record) {
  std::vector<std::string> out;
  for (size_t i = 0; i < record.table->rules.size() && i < record.ruleResults.size(); ++i)
    if (record.ruleResults[i]) out.push_back(record.table->rules[i].name);
  std::sort(out.begin(), out.end());
  return out;
}

class HeldCompiles {
 public:
  HeldCompiles() { HoldSpamAssassinPatternSetCompiles(true); }
  ~HeldCompiles() { HoldSpamAssassinPatternSetCompiles(false); }
  HeldCompiles(const HeldCompiles&) = delete;
  HeldCompiles& operator=(const HeldCompiles&) = delete;
};

// The load does not wait for the sets: the table is in use at once, its
// rules matched one by one (the same answers, no set scanned) until the
// sets are made, and then read from the sets.
TEST_F(SpamRulePatternSetTest, TheTableIsUsedBeforeItsSetsAreMade) {
  dir_.Put("rules/20_many.cf", ManyBodyRules());
  dir_.Put("rules/local.cf", "use_bayes 0\nuse_surbl 0\nuse_rbl 0\n");
  std::optional<HeldCompiles> held(std::in_place);
  ASSERT_TRUE(LoadSpamAssassinRuleFolder(dir_.Sys("rules"), false, true, false, dir_.Sys("spam/rulecache")));
  TSARuleTablePtr table = GetSpamAssassinRuleTable();
  ASSERT_EQ(table->PatternSets().size(), 2u);
  EXPECT_FALSE(table->PatternSetsSettled());
  for (size_t s = 0; s < table->PatternSets().size(); ++s) EXPECT_EQ(table->PatternSetHandle(s), 0);

  const std::vector<std::string> want = {"G17", "MARK", "SUBJ"};
  uint64_t scans = SpamAssassinSetScansForTest();
  EXPECT_EQ(CompareRun(kManyRulesMessage, "before the sets"), 3);
  EXPECT_EQ(SpamAssassinSetScansForTest(), scans);
  {
    TSAMessageRecord record;
    RunSpamAssassinRules(dir_.Sys("message.eml"), TSAProcessParams{}, false, record);
    EXPECT_EQ(Fired(record), want);
  }

  held.reset();
  table->WaitForPatternSets();
  EXPECT_TRUE(table->PatternSetsSettled());
  for (size_t s = 0; s < table->PatternSets().size(); ++s) EXPECT_NE(table->PatternSetHandle(s), 0);
  scans = SpamAssassinSetScansForTest();
  EXPECT_EQ(CompareRun(kManyRulesMessage, "from the sets"), 3);
  EXPECT_EQ(SpamAssassinSetScansForTest() - scans, 2u);
}

// A sender's header that makes PCRE2 alone spend a rule's bound on a short
// line (a word of 30 letters before "!"), under rules the engine takes
// whole or prefilters: the answers, the unknown marks and the score are the
// same whether the message comes before the sets are made or after, for a
// rule and for its negation.
TEST_F(SpamRulePatternSetTest, ABacktrackingHeaderAnswersAlikeBeforeAndAfterTheSets) {
  dir_.Put("rules/20_bt.cf",
           "header SUBJ_WORDS Subject =~ /^(\\w+\\s?)+$/\nscore SUBJ_WORDS 2\n"
           "header SUBJ_NOT_WORDS Subject !~ /^(\\w+\\s?)+$/\nscore SUBJ_NOT_WORDS 3\n"
           "header SUBJ_NOT_WORDS_LB Subject !~ /^(\\w+\\s?)+$(?<=\\w)/\nscore SUBJ_NOT_WORDS_LB 4\n"
           "header SUBJ_BANG Subject =~ /!$/\nscore SUBJ_BANG 1\n");
  dir_.Put("rules/local.cf", "use_bayes 0\nuse_surbl 0\nuse_rbl 0\n");
  const std::string message = "Subject: " + std::string(30, 'a') + "!\r\n\r\nbody\r\n";
  const std::vector<std::string> want = {"SUBJ_BANG", "SUBJ_NOT_WORDS", "SUBJ_NOT_WORDS_LB"};
  std::optional<HeldCompiles> held(std::in_place);
  ASSERT_TRUE(LoadSpamAssassinRuleFolder(dir_.Sys("rules"), false, true, false, dir_.Sys("spam/rulecache")));
  for (const std::string when : {"before the sets", "from the sets"}) {
    if (when == "from the sets") {
      held.reset();
      GetSpamAssassinRuleTable()->WaitForPatternSets();
      ASSERT_NE(GetSpamAssassinRuleTable()->PatternSetHandle(0), 0);
    }
    CompareRun(message, when);
    TSAMessageRecord record;
    const double score = RunSpamAssassinRules(dir_.Sys("message.eml"), TSAProcessParams{}, false, record);
    EXPECT_EQ(Fired(record), want) << when;
    EXPECT_DOUBLE_EQ(score, 8.0) << when;
    EXPECT_EQ(record.hitList.find(kSAMatchBoundTest), std::string::npos) << when;
  }
}

// A table dropped before, during or after its sets' compile: the compile
// stops, and every set made is freed once, by the table or by the thread,
// whichever ends last.
TEST_F(SpamRulePatternSetTest, ATableDroppedDuringItsCompileFreesItsSets) {
  dir_.Put("rules/20_many.cf", ManyBodyRules());
  dir_.Put("rules/local.cf", "use_bayes 0\nuse_surbl 0\nuse_rbl 0\n");
  WaitForSpamAssassinPatternSetCompiles();
  const int64_t before = SpamAssassinPatternSetsHeldForTest();
  for (const char* when : {"before", "during", "after"}) {
    const std::string cache = dir_.Sys(std::string("cache-") + when);
    {
      std::optional<HeldCompiles> held;
      if (std::string(when) == "before") held.emplace();
      ASSERT_TRUE(LoadSpamAssassinRuleFolder(dir_.Sys("rules"), false, true, false, cache));
      if (std::string(when) == "after") GetSpamAssassinRuleTable()->WaitForPatternSets();
      ClearSpamAssassinRules();
    }
    WaitForSpamAssassinPatternSetCompiles();
    EXPECT_EQ(SpamAssassinPatternSetsHeldForTest(), before) << when;
  }
  // A copy that outlives the snapshot keeps the sets until it goes.
  ASSERT_TRUE(LoadSpamAssassinRuleFolder(dir_.Sys("rules"), false, true, false, dir_.Sys("cache-after")));
  TSARuleTablePtr copy = GetSpamAssassinRuleTable();
  ClearSpamAssassinRules();
  copy->WaitForPatternSets();
  EXPECT_EQ(SpamAssassinPatternSetsHeldForTest(), before + 2);
  copy.reset();
  EXPECT_EQ(SpamAssassinPatternSetsHeldForTest(), before);
}

// Reloads in a loop (compiles held, running or done, a second rule file
// that changes the sets, copies of the table in use made by the engine's
// settings) while other threads score the same message: every run answers
// the same, whichever table and sets it took, and once the tables are gone
// and their compiles ended every set made has been freed.
TEST_F(SpamRulePatternSetTest, ReloadsWhileMessagesAreScoredKeepEveryAnswer) {
  dir_.Put("rules/20_many.cf", ManyBodyRules());
  dir_.Put("rules/local.cf", "use_bayes 0\nuse_surbl 0\nuse_rbl 0\n");
  {
    std::ofstream out(dir_.Lx("message.eml"), std::ios::binary);
    out << kManyRulesMessage;
  }
  WaitForSpamAssassinPatternSetCompiles();
  const int64_t before = SpamAssassinPatternSetsHeldForTest();
  ASSERT_TRUE(LoadSpamAssassinRuleFolder(dir_.Sys("rules"), false, true, false, dir_.Sys("cache")));
  const std::vector<std::string> want = {"G17", "MARK", "SUBJ"};
  std::atomic<bool> done{false};
  std::atomic<int> runs{0}, wrong{0};
  std::vector<std::thread> scorers;
  for (int t = 0; t < 3; ++t)
    scorers.emplace_back([&] {
      while (!done.load()) {
        TSAMessageRecord record;
        RunSpamAssassinRules(dir_.Sys("message.eml"), TSAProcessParams{}, false, record);
        if (Fired(record) != want) wrong.fetch_add(1);
        runs.fetch_add(1);
      }
    });
  for (int round = 0; round < 12; ++round) {
    HoldSpamAssassinPatternSetCompiles(round % 3 == 0);
    // Every other round another rule joins the body's set.
    dir_.Put("rules/30_extra.cf", round % 2 ? "body EXTRA /nothing\\s+here/\n" : "# none\n");
    ASSERT_TRUE(LoadSpamAssassinRuleFolder(dir_.Sys("rules"), false, true, false, dir_.Sys("cache")));
    SetSpamRuleEngineSettings(TSpamRuleEngineSettings{});
    if (round % 3 != 0 && round % 4 == 1) GetSpamAssassinRuleTable()->WaitForPatternSets();
    const int target = runs.load() + 3;
    while (runs.load() < target) std::this_thread::yield();
  }
  HoldSpamAssassinPatternSetCompiles(false);
  done.store(true);
  for (std::thread& t : scorers) t.join();
  EXPECT_EQ(wrong.load(), 0) << "of " << runs.load() << " runs";
  ClearSpamAssassinRules();
  WaitForSpamAssassinPatternSetCompiles();
  EXPECT_EQ(SpamAssassinPatternSetsHeldForTest(), before);
}

// A process that exits while its sets compile ends at once with its own
// exit status, stopping the compile between two groups of patterns: no
// partial or temporary file is left in the cache folder, and the next load
// reads what was kept or compiles the rest.
TEST_F(SpamRulePatternSetTest, AnExitDuringTheCompileStopsItAndLeavesNoPartialFile) {
  dir_.Put("rules/20_many.cf", ManyBodyRules());
  dir_.Put("rules/local.cf", "use_bayes 0\nuse_surbl 0\nuse_rbl 0\n");
  const std::string cache = dir_.Sys("spam/rulecache");
  for (const bool held : {true, false}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      HoldSpamAssassinPatternSetCompiles(held);
      LoadSpamAssassinRuleFolder(dir_.Sys("rules"), false, true, false, cache);
      std::exit(7);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 7);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Lx("spam/rulecache"), ec))
      EXPECT_NE(e.path().filename().string()[0], '.') << "left: " << e.path();
  }
  Load();
  EXPECT_EQ(CompareRun(kManyRulesMessage, "after the exits"), 3);
}

// An exit from another thread while the main thread still loads rules: a
// compile the main thread starts once the exit has stopped those of the
// process (held here, so it would never end by itself) is not started, and
// the process ends with the exit's status. Each round is a new process.
TEST_F(SpamRulePatternSetTest, AnExitFromAnotherThreadEndsWhileTheMainOneLoads) {
  dir_.Put("rules/20_a.cf", "body A /alpha/\nheader S Subject =~ /beta/\n");
  for (int round = 0; round < 10; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(60);
      HoldSpamAssassinPatternSetCompiles(true);
      const std::string rules = dir_.Sys("rules"), cache = dir_.Sys("spam/rulecache");
      LoadSpamAssassinRuleFolder(rules, false, true, false, cache);
      std::atomic<bool> exiting{false};
      std::thread([&] {
        exiting.store(true);
        std::exit(5);
      }).detach();
      while (!exiting.load()) std::this_thread::yield();
      LoadSpamAssassinRuleFolder(rules, false, true, false, cache);
      for (;;) ::pause();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "round " << round << ": ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 5) << "round " << round;
  }
}

// A fork while the sets compile: the child has no compiling thread, so it
// matches the rules of every set not yet made one by one, frees the sets it
// has, and exits without waiting for the parent's compile; the parent's
// sets are made as if no fork had happened.
TEST_F(SpamRulePatternSetTest, AForkDuringTheCompileLeavesBothProcessesWorking) {
  dir_.Put("rules/20_many.cf", ManyBodyRules());
  dir_.Put("rules/local.cf", "use_bayes 0\nuse_surbl 0\nuse_rbl 0\n");
  const std::vector<std::string> want = {"G17", "MARK", "SUBJ"};
  {
    std::ofstream out(dir_.Lx("message.eml"), std::ios::binary);
    out << kManyRulesMessage;
  }
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator is not safe across a fork while another
  // thread allocates (the child may wait for its lock for ever): there the
  // fork comes while the compile is held, its thread idle.
  std::optional<HeldCompiles> held(std::in_place);
#endif
  ASSERT_TRUE(LoadSpamAssassinRuleFolder(dir_.Sys("rules"), false, true, false, dir_.Sys("spam/rulecache")));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TSAMessageRecord record;
    RunSpamAssassinRules(dir_.Sys("message.eml"), TSAProcessParams{}, false, record);
    const bool right = Fired(record) == want;
    record = TSAMessageRecord{};
    GetSpamAssassinRuleTable()->WaitForPatternSets();  // no thread here: returns at once
    ClearSpamAssassinRules();
    std::exit(right ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's answers differ";
#if defined(__SANITIZE_ADDRESS__)
  held.reset();
#endif
  TSARuleTablePtr table = GetSpamAssassinRuleTable();
  table->WaitForPatternSets();
  for (size_t s = 0; s < table->PatternSets().size(); ++s) EXPECT_NE(table->PatternSetHandle(s), 0);
  EXPECT_EQ(CompareRun(kManyRulesMessage, "the parent"), 3);
}

// A process two forks below the one that started a compile may be given
// that process's number once it has exited (numbers are reused): it has no
// compiling thread either, so it neither waits for the sets nor waits at
// exit, and it matches the rules one by one. The number is handed out on
// purpose (the last-given number, which root may set) in a process-number
// space of the test's own, where no other process can take it first.
TEST_F(SpamRulePatternSetTest, AGrandchildGivenTheCompilingProcesssNumberDoesNotWait) {
#if defined(__SANITIZE_ADDRESS__)
  // Its forks come while the compiling thread starts, and the sanitizer's
  // allocator is not safe across a fork while another thread allocates.
  GTEST_SKIP() << "not under the sanitizer's allocator";
#endif
  dir_.Put("rules/20_many.cf", ManyBodyRules());
  dir_.Put("rules/local.cf", "use_bayes 0\nuse_surbl 0\nuse_rbl 0\n");
  {
    std::ofstream out(dir_.Lx("message.eml"), std::ios::binary);
    out << kManyRulesMessage;
  }
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  const pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    ::close(result[0]);
    // 'G': the grandchild had the compiling process's number and answered
    // right; 'g': it had it and did not; 'T': a signal ended it (it waited);
    // 'N': the number could not be handed out; 'O': another process took
    // it; 'S': no process-number space could be made.
    auto tell = [&](char verdict) {
      (void)!::write(result[1], &verdict, 1);
      ::_exit(0);
    };
    if (::unshare(CLONE_NEWPID) != 0) tell('S');
    const pid_t init = ::fork();  // the space's first process: it reaps the others
    if (init < 0) tell('S');
    if (init == 0) {
      const pid_t compiling = ::fork();
      if (compiling == 0) {
        // Its compile never ends (held); it exits at once after making the
        // next one, without its handlers.
        HoldSpamAssassinPatternSetCompiles(true);
        LoadSpamAssassinRuleFolder(dir_.Sys("rules"), false, true, false, dir_.Sys("spam/rulecache"));
        const pid_t self = ::getpid();
        if (::fork() == 0) {
          // Until the compiling process is gone and reaped: its number is
          // free only then.
          while (::kill(self, 0) == 0 || errno != ESRCH) ::usleep(1000);
          char verdict = 'O';
          FILE* last = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
          if (!last || std::fprintf(last, "%d", int(self) - 1) < 0 || std::fclose(last) != 0) tell('N');
          const pid_t grandchild = ::fork();
          if (grandchild == 0) {
            if (::getpid() != self) ::_exit(3);
            ::alarm(60);
            GetSpamAssassinRuleTable()->WaitForPatternSets();
            TSAMessageRecord record;
            RunSpamAssassinRules(dir_.Sys("message.eml"), TSAProcessParams{}, false, record);
            const bool right = Fired(record) == std::vector<std::string>{"G17", "MARK", "SUBJ"};
            record = TSAMessageRecord{};
            ClearSpamAssassinRules();
            std::exit(right ? 0 : 1);
          }
          int status = 0;
          if (grandchild > 0 && ::waitpid(grandchild, &status, 0) == grandchild) {
            if (WIFSIGNALED(status)) verdict = 'T';
            else if (WEXITSTATUS(status) == 0) verdict = 'G';
            else if (WEXITSTATUS(status) == 1) verdict = 'g';
          }
          tell(verdict);
        }
        ::_exit(0);
      }
      // Reaps the compiling process (its number is free only then) and the
      // one it made, which comes here when its parent has gone.
      while (::wait(nullptr) > 0 || errno == EINTR) {
      }
      ::_exit(0);
    }
    ::waitpid(init, nullptr, 0);
    ::_exit(0);
  }
  ::close(result[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(outer, &status, 0), outer);
  char verdict = 0;
  pollfd wait{result[0], POLLIN, 0};
  ASSERT_EQ(::poll(&wait, 1, 120'000), 1);
  ASSERT_EQ(::read(result[0], &verdict, 1), 1);
  ::close(result[0]);
  if (verdict == 'S') GTEST_SKIP() << "no process-number space of the test's own could be made";
  ASSERT_NE(verdict, 'N') << "the test gives a process number on purpose: it runs as root";
  ASSERT_NE(verdict, 'O') << "the compiling process's number went to another process";
  EXPECT_EQ(verdict, 'G') << "T: the grandchild waited for a thread it does not have; g: its answers differ";
}

// ---- Debian's rule files over the benchmark's messages

TEST_F(SpamRulePatternSetTest, DebianRulesGiveTheSameHitsAsOneByOne) {
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(testsupport::kDebianRuleFolder) / "50_scores.cf"))
      << "spamassassin is not installed";
  std::filesystem::create_directories(dir_.Lx("rules"));
  testsupport::CopyDebianRuleFiles(dir_.Lx("rules"));
  // As the benchmark loads them (network tests and Bayes off), with the
  // local rule the tool's tests over Debian's rules add: the same rules
  // give the same sets, so the build compiles them once for both.
  dir_.Put("rules/local.cf",
           "use_bayes 0\nuse_surbl 0\nuse_rbl 0\nrequired_hits 5\n"
           "body LOCAL_PILLS /cheap\\s+pills/i\nscore LOCAL_PILLS 10\n");
  Load(true);
  TSARuleTablePtr table = GetSpamAssassinRuleTable();
  ASSERT_GT(table->rules.size(), testsupport::kDebianRulesAtLeast);
  ExpectSetsCoverTheRules(*table);

  testsupport::TSpamRunCorpus corpus;
  int hits = 0;
  for (int i = 0; i < kCorpusMessages; ++i) {
    hits += CompareRun(corpus.Next(), "message " + std::to_string(i));
    if (HasFailure()) break;
  }
  // The corpus does hit rules: the comparison is not over empty answers.
  EXPECT_GT(hits, kCorpusMessages);
}

}  // namespace
