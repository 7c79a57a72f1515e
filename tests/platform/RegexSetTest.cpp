// The pattern sets and the linear bounded match of lib/regex.so, driven
// through its entry points as the binding calls them. The reference for
// every answer is the library's own PCRE2 match (regexec_ex) of the same
// pattern alone.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/Library.h"
#include "support/TestSupport.h"

namespace {

struct TRegexLibrary {
  int32_t (*recomp)(const char*, int32_t) = nullptr;
  int32_t (*regexec_ex)(int32_t, const char*, int32_t) = nullptr;
  int32_t (*regexec_bounded)(int32_t, const char*, int32_t) = nullptr;
  void (*regfree)(int32_t) = nullptr;
  int32_t (*regset_compile)(const char* const*, const int32_t*, int32_t, const char*, const int32_t*) = nullptr;
  int32_t (*regset_scan)(int32_t, const char*, int32_t, int8_t*, int32_t) = nullptr;
  void (*regset_free)(int32_t) = nullptr;
  void (*regexec_counted)(int64_t*, int64_t*) = nullptr;
};

const TRegexLibrary& Lib() {
  static const TRegexLibrary lib = [] {
    TRegexLibrary l;
    platform::LibraryHandle h = platform::OpenLibrary(testsupport::BuildDir() + "/lib/regex.so");
    if (!h) return l;
    auto find = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(platform::FindLibrarySymbol(h, name));
    };
    find(l.recomp, "recomp");
    find(l.regexec_ex, "regexec_ex");
    find(l.regexec_bounded, "regexec_bounded");
    find(l.regfree, "regfree");
    find(l.regset_compile, "regset_compile");
    find(l.regset_scan, "regset_scan");
    find(l.regset_free, "regset_free");
    find(l.regexec_counted, "regexec_counted");
    return l;
  }();
  return lib;
}

constexpr int32_t kI = 1;    // caseless
constexpr int32_t kM = 4;    // ^ and $ at line ends
constexpr int32_t kS = 8;    // dot matches line ends
constexpr int32_t kStd = 256;

struct TPatternCase {
  const char* pattern;
  int32_t flags;
};

// Patterns of every kind the engine sorts: exact, prefiltered (lookarounds,
// back references, atomic groups), refused by it (embedded anchors, \G,
// conditionals, recursion) and refused by PCRE2 (never match).
const TPatternCase kPatterns[] = {
    {"abc", 0},
    {"ABC", kI},
    {"^abc", 0},
    {"^abc", kM},
    {"abc$", 0},
    {"abc$", kM},
    {"^$", 0},
    {"^$", kM},
    {"^", 0},
    {"$", kM},
    {"x*", 0},               // matches the empty string anywhere
    {"(?:)", 0},             // the empty pattern
    {"a.c", 0},
    {"a.c", kS},
    {"a.c", kS | kM | kI},
    {"\\bword\\b", 0},
    {"\\Bord", 0},
    {"\\bWORD", kI},
    {"[a-f0-9]{4,}", 0},
    {"[^\\x00-\\x7f]{2}", 0},  // two 8-bit bytes
    {"\\xe9t\\xe9", 0},
    {"\\xc9T\\xc9", kI},     // 8-bit letters do not fold
    {"\\x00z", 0},           // a zero byte in the pattern
    {"a\\x00b", 0},
    {"\\r\\n\\r\\n", 0},
    {"^Subject: .*pills$", kM},
    {"line\\r$", kM},
    {"end\\Z", 0},
    {"end\\z", 0},
    {"\\Astart", 0},
    {"\\s+x", 0},
    {"[[:space:]]x", 0},
    {"\\hx", 0},             // horizontal space
    {"\\vx", 0},             // vertical space (not the VT character alone)
    {"\\Rx", 0},             // any line end
    {"\\N+x", 0},            // not a newline
    {"\\x{ff}", kI},
    {"[\\x80-\\xff]+", 0},
    {"\\S{3}\\d", 0},
    {"\\w+@\\w+\\.com", kI},
    {"(?i)MiXeD", 0},
    {"(?m)^two", 0},
    {"(?s)one.two", 0},
    {"(?x) a b c # comment", 0},
    {"colou?r|gr[ae]y", 0},
    {"(?:free|cheap)\\s+(?:money|pills)", kI},
    {"a{3}b{0,2}c", 0},
    {"\\Qa.b\\E", 0},
    {"[[:alpha:]]+[[:digit:]]", 0},
    {"foo(?=bar)", 0},        // lookahead
    {"(?<!x)abc", 0},         // lookbehind
    {"(?<=\\d)px", 0},
    {"(\\w)\\1", 0},          // back reference
    {"<(\\w+)>.*</\\1>", kS},
    {"(?>a+)b", 0},           // atomic group
    {"a++b", 0},              // possessive
    {"a^b", 0},               // an embedded anchor
    {"x$y", kM},
    {"\\Gabc", 0},
    {"(a)?(?(1)b|c)", 0},     // conditional
    {"\\((?:[^()]|(?R))*\\)", 0},  // recursion
    {"(?:x|q)*z", 0},
    {"^(\\w+\\s?)+$", 0},
    {"(unclosed", 0},         // refused by PCRE2
    {"a{2,1}", 0},
    {"\\x{100}", 0},          // above 8 bits without UTF
};

std::vector<std::string> SampleTexts() {
  std::vector<std::string> t = {
      "",
      "abc",
      "xxABCxx",
      "\nabc\n",
      "abc\n",
      "abc\r\n",
      "one\nabc\ntwo",
      "\n",
      "\r\n",
      "aXc a\nc",
      "a word here",
      "swords",
      "WORD",
      "deadbeef 12ab",
      "caf\xe9 \xe9t\xe9 \xc9T\xc9",
      std::string("before\0z after", 14),
      std::string("a\0b", 3),
      "head\r\n\r\nbody",
      "Subject: cheap pills\r\nTo: x\n",
      "Subject: cheap pills\nTo: x\n",
      "line\r\nline\r",
      "the end",
      "the end\n",
      "the end\n\n",
      "start here",
      "x  \tx",
      "a\x0bx",
      "a\x0c\x85x\xa0x",
      "\r\nx",
      "\xff\xfe",
      "abc1 de2",
      "Mail@Example.COM",
      "mixed",
      "one\ntwo",
      "abc",
      "color grey gray colour",
      "FREE \t money",
      "aaabbc aaac",
      "a.b axb",
      "abc9",
      "foobar foobaz",
      "xabc yabc",
      "12px",
      "hello aa",
      "<b>bold</b>",
      "<b>x</i>",
      "aaab",
      "ab",
      "a^b",
      "x\ny",
      "abcabc",
      "c",
      "b",
      "(a(b)c)",
      "(a(b c",
      "xxxxz",
      "one two three",
      "one two three!",
  };
  return t;
}

int32_t Reference(const char* pattern, int32_t flags, const std::string& text) {
  const TRegexLibrary& l = Lib();
  const int32_t h = l.recomp(pattern, flags);
  if (h == 0) return 0;
  const int32_t rc = l.regexec_ex(h, text.data(), int32_t(text.size()));
  l.regfree(h);
  return rc;
}

struct TSetHandle {
  int32_t id = 0;
  explicit TSetHandle(int32_t set) : id(set) {}
  ~TSetHandle() {
    if (id > 0) Lib().regset_free(id);
  }
};

int32_t CompileSet(const std::vector<TPatternCase>& cases, const std::string& cacheDir = "") {
  std::vector<const char*> patterns;
  std::vector<int32_t> flags;
  for (const TPatternCase& c : cases) {
    patterns.push_back(c.pattern);
    flags.push_back(c.flags | kStd);
  }
  return Lib().regset_compile(patterns.data(), flags.data(), int32_t(cases.size()), cacheDir.c_str(), nullptr);
}

std::vector<int8_t> Scan(int32_t set, size_t count, const std::string& text, int32_t* rc = nullptr) {
  std::vector<int8_t> out(count, 99);
  const int32_t r = Lib().regset_scan(set, text.data(), int32_t(text.size()), out.data(), int32_t(count));
  if (rc) *rc = r;
  return out;
}

// The names in folder (none when it cannot be read).
std::vector<std::string> FileNames(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  return out;
}

// A text most sample patterns answer on, for the cache tests.
const char* const kCacheText = "Subject: cheap pills\nabc foobar <b>bold</b> 12px";

class RegexSet : public ::testing::Test {
protected:
  void SetUp() override {
    const TRegexLibrary& l = Lib();
    ASSERT_TRUE(l.recomp && l.regexec_ex && l.regexec_bounded && l.regset_compile && l.regset_scan && l.regset_free);
  }
  // Every sample pattern's answer over text from a set made without a cache.
  std::vector<int8_t> AllAnswers(const std::string& text) {
    TSetHandle set(CompileSet(all_));
    return Scan(set.id, all_.size(), text);
  }
  std::vector<TPatternCase> all_{std::begin(kPatterns), std::end(kPatterns)};
};

// Every pattern of the set answers as PCRE2 answers it alone, on every
// text, under every combination of the flag bits.
TEST_F(RegexSet, EveryAnswerIsPcresAnswer) {
  const std::vector<std::string> texts = SampleTexts();
  for (const int32_t extra : {0, kI, kM, kS, kI | kM | kS}) {
    std::vector<TPatternCase> cases = all_;
    for (TPatternCase& c : cases) c.flags |= extra;
    TSetHandle set(CompileSet(cases));
    ASSERT_GT(set.id, 0);
    for (const std::string& text : texts) {
      int32_t rc = 0;
      const std::vector<int8_t> got = Scan(set.id, cases.size(), text, &rc);
      ASSERT_EQ(rc, 0);
      for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(got[i], Reference(cases[i].pattern, cases[i].flags, text))
            << "pattern /" << cases[i].pattern << "/ flags " << cases[i].flags << " text \"" << text << "\"";
    }
  }
}

// A long text (the bounded match then reads it through the pattern's
// linear form) answers as PCRE2 does: each sample text set in a long run
// of filler, at its start, in its middle and at its end.
TEST_F(RegexSet, ALongTextAnswersAsPcreInTheSetAndAlone) {
  const TRegexLibrary& l = Lib();
  TSetHandle set(CompileSet(all_));
  ASSERT_GT(set.id, 0);
  std::vector<int32_t> handles;
  for (const TPatternCase& c : all_) handles.push_back(l.recomp(c.pattern, c.flags | kStd));
  const std::string filler(6000, '.');
  const std::string lines = [] {
    std::string s;
    while (s.size() < 6000) s += "some words on a line\r\n";
    return s;
  }();
  for (const std::string& sample : SampleTexts()) {
    for (const std::string& text : {filler + sample, sample + filler, filler + sample + filler, lines + sample}) {
      const std::vector<int8_t> got = Scan(set.id, all_.size(), text);
      for (size_t i = 0; i < all_.size(); ++i) {
        const int32_t want = Reference(all_[i].pattern, all_[i].flags | kStd, text);
        EXPECT_EQ(got[i], want) << "set: pattern /" << all_[i].pattern << "/ sample \"" << sample << "\"";
        const int32_t alone = handles[i] ? l.regexec_bounded(handles[i], text.data(), int32_t(text.size())) : 0;
        EXPECT_EQ(alone, want) << "alone: pattern /" << all_[i].pattern << "/ sample \"" << sample << "\"";
      }
    }
  }
  for (int32_t h : handles) l.regfree(h);
}

// The bounded match of one pattern over a long text where PCRE2 takes many
// steps at each place ("a.*" before each pattern of the table, over a run
// of "a"): the pattern's own linear form answers, as PCRE2 does. A
// conditional, which only PCRE2 runs, costs it the square of the line
// here: it answers as PCRE2 does or, its bound used up, -1.
TEST_F(RegexSet, ALongTextThatCostsPcreManyStepsIsAnsweredByTheLinearForm) {
  const TRegexLibrary& l = Lib();
  const std::string lead = std::string(1500, 'a') + std::string(3000, '-');
  const std::vector<std::string> samples = {"", "abc", "\nabc\n", "Subject: cheap pills\r\nTo: x\n", "<b>bold</b>",
                                            "foobar 12px", "a word here", std::string("a\0b", 3), "x\ny", "aaab"};
  for (const int32_t extra : {0, kS}) {
    for (const TPatternCase& c : all_) {
      const std::string pattern = std::string("a.*(?:") + c.pattern + ")";
      const int32_t flags = c.flags | extra | kStd;
      const int32_t h = l.recomp(pattern.c_str(), flags);
      if (h == 0) continue;
      const bool pcreAlone = pattern.find("(?(") != std::string::npos;
      for (const std::string& sample : samples) {
        const std::string text = lead + sample;
        const int32_t answer = l.regexec_bounded(h, text.data(), int32_t(text.size()));
        if (pcreAlone && answer == -1) continue;
        EXPECT_EQ(answer, l.regexec_ex(h, text.data(), int32_t(text.size())))
            << "pattern /" << pattern << "/ flags " << flags << " sample \"" << sample << "\"";
      }
      l.regfree(h);
    }
  }
}

// Patterns that backtrack without end over a long line are answered by the
// linear engine, which proves there is no match, where PCRE2 alone runs out
// of its bound: "no match", never "unknown".
TEST_F(RegexSet, BacktrackingPatternsOverALongLineAreAnsweredNotStopped) {
  const TRegexLibrary& l = Lib();
  struct {
    const char* pattern;
    std::string text;
  } const cases[] = {
      {"(?:x|q)*z", std::string(45 * 1024, 'x')},
      {"^(\\w+\\s?)+$", std::string(45 * 1024, 'a') + "!"},
      {"(a|aa)+$", std::string(20 * 1024, 'a') + "b"},
  };
  for (const auto& c : cases) {
    const int32_t h = l.recomp(c.pattern, kStd);
    ASSERT_GT(h, 0);
    EXPECT_EQ(l.regexec_bounded(h, c.text.data(), int32_t(c.text.size())), 0) << c.pattern;
    l.regfree(h);
  }
  for (const auto& c : cases) {
    TSetHandle set(CompileSet({{c.pattern, 0}}));
    ASSERT_GT(set.id, 0);
    EXPECT_EQ(Scan(set.id, 1, c.text), std::vector<int8_t>{0}) << c.pattern;
  }
}

// The same backtracking patterns over short lines, where PCRE2 alone spends
// its bound on the first word: a pattern the engine takes answers alone as
// it does in a set (the engine's answer where it is exact, "no match" where
// its prefilter finds no candidate), so a rule's answer never depends on
// whether its set was made. Only a pattern the engine refuses stays unknown.
TEST_F(RegexSet, BacktrackingPatternsOverAShortLineAnswerAloneAsInTheSet) {
  const TRegexLibrary& l = Lib();
  const std::string word = std::string(30, 'a') + "!";
  struct {
    const char* pattern;
    std::string text;
    int8_t answer;
  } const cases[] = {
      {"^(\\w+\\s?)+$", word, 0},
      {"(a|aa)+$", std::string(60, 'a') + "b", 0},
      {"^(\\w+\\s?)+$(?<=\\w)", word, 0},          // prefiltered: no candidate
      {"^(\\w+\\s?)+(?(1)$|x)", word, 0},          // prefiltered: no candidate
      {"^(\\w+\\s?)+(?:$|a^b)", word, -1},         // refused by the engine
      {"^(\\w+\\s?)+$", "two words", 1},
  };
  for (const auto& c : cases) {
    const int32_t h = l.recomp(c.pattern, kStd);
    ASSERT_GT(h, 0);
    EXPECT_EQ(l.regexec_bounded(h, c.text.data(), int32_t(c.text.size())), c.answer) << "alone: " << c.pattern;
    l.regfree(h);
    TSetHandle set(CompileSet({{c.pattern, 0}, {"b", 0}}));
    ASSERT_GT(set.id, 0);
    EXPECT_EQ(Scan(set.id, 2, c.text), (std::vector<int8_t>{c.answer, int8_t(c.text.find('b') != std::string::npos)}))
        << "set: " << c.pattern;
  }
}

// A pattern only PCRE2 can run keeps its own bound in the set: it answers
// -1 there, and the set's other patterns still answer.
TEST_F(RegexSet, APatternsOwnBoundUsedUpIsUnknownAndStopsNoOther) {
  const std::string text = std::string(30 * 1024, 'a') + "!";
  TSetHandle set(CompileSet({{"^(\\w+\\s?)+(?(1)\\1|x)$", 0}, {"a!", 0}, {"b", 0}}));
  ASSERT_GT(set.id, 0);
  EXPECT_EQ(Scan(set.id, 3, text), (std::vector<int8_t>{-1, 1, 0}));
}

// The calling thread's counted runs and their steps so far.
struct TCounted {
  int64_t runs = 0;
  int64_t steps = 0;
};

TCounted Counted() {
  TCounted c;
  Lib().regexec_counted(&c.runs, &c.steps);
  return c;
}

// The most steps one counted run over length bytes may take: the library's
// budget of a base and so much a byte.
int64_t CountedBudget(size_t length) {
  return 20'000 + 300 * int64_t(length);
}

// Patterns PCRE2 must run (a lookaround or back reference the linear engine
// only prefilters, a conditional it refuses) whose work at each place grows
// with the rest of the line: PCRE2 restarts its count at each place, so
// over a 45 KB line it takes some 10^9 steps (half a minute). The bounded
// run counts its steps over every place together against one budget in
// proportion to the text: the right answer, or -1 when the budget is
// spent; alone and in a set, where the set's other patterns still answer.
TEST_F(RegexSet, APcreRunOverALongLineIsBoundedInTotal) {
  const TRegexLibrary& l = Lib();
  ASSERT_TRUE(l.regexec_counted);
  const std::string xs(45 * 1024, 'x');
  struct {
    const char* pattern;
    std::string text;
    int32_t answer;
    bool costly;  // PCRE2's work grows as the square of the line
  } const cases[] = {
      {"(?:x|q)*z(?<=x)", xs + "z", 0, true},
      {"(?:x|q)*zz(?!y)", xs + "z\nzz", 1, true},  // a candidate at the end
      {"(x|q)*\\1z(?<=x)", xs + "z", 0, true},
      {"(?(?=[xq])(?:x|q)*z(?<=x)|y)", xs + "z", 0, true},  // PCRE2 alone
      {"(?=z)(?:x|q)*zz", xs + "z", 0, false},  // PCRE2 tries only at the z
      {"(?:x|q)*z(?<=x)", std::string(2 * 45 * 1024, 'x') + "z", 0, true},
  };
  for (const auto& c : cases) {
    const int32_t h = l.recomp(c.pattern, kStd);
    ASSERT_GT(h, 0) << c.pattern;
    const TCounted before = Counted();
    const int32_t answer = l.regexec_bounded(h, c.text.data(), int32_t(c.text.size()));
    const TCounted after = Counted();
    l.regfree(h);
    EXPECT_TRUE(answer == c.answer || answer == -1) << c.pattern << " answered " << answer;
    EXPECT_LE(after.runs - before.runs, 1) << c.pattern;
    EXPECT_LE(after.steps - before.steps, CountedBudget(c.text.size())) << c.pattern;
    if (c.costly) {
      EXPECT_GT(after.steps - before.steps, 0) << c.pattern << ": its work was not counted";
    }

    TSetHandle set(CompileSet({{c.pattern, 0}, {"zz", 0}, {"q", 0}, {"^x", 0}}));
    ASSERT_GT(set.id, 0);
    const TCounted setBefore = Counted();
    const std::vector<int8_t> results = Scan(set.id, 4, c.text);
    const TCounted setAfter = Counted();
    EXPECT_TRUE(results[0] == c.answer || results[0] == -1) << c.pattern << " answered " << int(results[0]);
    EXPECT_EQ(std::vector<int8_t>(results.begin() + 1, results.end()),
              (std::vector<int8_t>{int8_t(c.text.find("zz") != std::string::npos), 0, 1}))
        << c.pattern;
    EXPECT_LE(setAfter.steps - setBefore.steps, CountedBudget(c.text.size())) << c.pattern;
  }
}

// Ordinary rules over long texts (1 MB on one line of HTML, and 1 MB of
// such lines): the bounded run answers as PCRE2 does alone, and its first,
// uncounted run suffices (nothing is counted), alone and in a set.
TEST_F(RegexSet, OrdinaryRulesOverLongTextsAnswerAsPcreWithNothingCounted) {
  const TRegexLibrary& l = Lib();
  ASSERT_TRUE(l.regexec_counted);
  const std::string html = "<p>Dear friend, <a href=\"http://example.test/x\">click here</a> for a free offer.</p> ";
  std::string oneLine, lines;
  while (oneLine.size() < 1024 * 1024) oneLine += html;
  while (lines.size() < 1024 * 1024) lines += html + "\n";
  const std::vector<TPatternCase> rules = {
      {"<a.*href=.*>zz", 0},
      {"free.*money", kI},
      {".*unsubscribe", 0},
      {"^.*offer.*$", kM},
      {"click.*here.*now", kI},
      {"<p>.*</p>\\s*$", 0},
      {"<html>.*</html>", kS},
      {"href=.*\\.exe", kI},
      {"\\bfree\\b.*\\boffer\\b", kI},
      {"(?<=<p>)Dear.*offer", 0},            // a lookbehind: PCRE2 confirms
      {"(?<!\\w)click(?=\\s)", 0},
      {"(\\w+)\\s+\\1\\b.*zz", 0},             // a back reference
      {"(?:<a[^>]*>.*){3}\\.pdf", kI},
      {"x$y", kM},                          // PCRE2 alone
  };
  for (const std::string* text : {&oneLine, &lines}) {
    const TCounted before = Counted();
    std::vector<int8_t> expected;
    for (const TPatternCase& r : rules) {
      const int32_t h = l.recomp(r.pattern, r.flags | kStd);
      ASSERT_GT(h, 0) << r.pattern;
      expected.push_back(int8_t(l.regexec_ex(h, text->data(), int32_t(text->size()))));
      EXPECT_EQ(l.regexec_bounded(h, text->data(), int32_t(text->size())), expected.back()) << r.pattern;
      l.regfree(h);
    }
    TSetHandle set(CompileSet(rules));
    ASSERT_GT(set.id, 0);
    EXPECT_EQ(Scan(set.id, rules.size(), *text), expected);
    EXPECT_EQ(Counted().runs - before.runs, 0);
  }
}

// Threads that run one new handle at once over a text its first run cannot
// finish make its counted form together, and each counts only its own
// steps: every run spends exactly its own budget and answers -1, however
// the threads interleave.
TEST_F(RegexSet, ThreadsShareTheCountedFormAndEachCountsItsOwnSteps) {
  const TRegexLibrary& l = Lib();
  ASSERT_TRUE(l.regexec_counted);
  const std::string word = std::string(24, 'a') + "-";  // 2^24 ways to split
  // Refused by the linear engine (an embedded anchor): only PCRE2 answers.
  const int32_t h = l.recomp("^(\\w+\\s?)+(?:$|a^b)", kStd);
  ASSERT_GT(h, 0);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        const TCounted before = Counted();
        if (l.regexec_bounded(h, word.data(), int32_t(word.size())) != -1) ++wrong;
        const TCounted after = Counted();
        if (after.runs - before.runs != 1 || after.steps - before.steps != CountedBudget(word.size())) ++wrong;
      }
    });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  l.regfree(h);
}

TEST_F(RegexSet, BadSetsAndCountsAreRefused) {
  const TRegexLibrary& l = Lib();
  TSetHandle set(CompileSet({{"a", 0}, {"(bad", 0}, {"c", 0}}));
  ASSERT_GT(set.id, 0);
  // The pattern PCRE2 refused never matches; the others answer.
  EXPECT_EQ(Scan(set.id, 3, "abc(bad"), (std::vector<int8_t>{1, 0, 1}));
  int32_t rc = 0;
  EXPECT_EQ(Scan(set.id, 2, "abc", &rc), (std::vector<int8_t>{99, 99}));
  EXPECT_EQ(rc, -1);
  Scan(set.id + 1000, 3, "abc", &rc);
  EXPECT_EQ(rc, -1);
  Scan(0, 3, "abc", &rc);
  EXPECT_EQ(rc, -1);
  // A null text is the empty text.
  std::vector<int8_t> out(3, 99);
  EXPECT_EQ(l.regset_scan(set.id, nullptr, 0, out.data(), 3), 0);
  EXPECT_EQ(out, (std::vector<int8_t>{0, 0, 0}));
  // No patterns, no arrays: no set.
  EXPECT_EQ(l.regset_compile(nullptr, nullptr, 0, "", nullptr), 0);
  const char* one[] = {"a"};
  const int32_t f[] = {0};
  EXPECT_EQ(l.regset_compile(one, f, 0, "", nullptr), 0);
  EXPECT_EQ(l.regset_compile(one, f, -1, "", nullptr), 0);
  // A freed set is unknown; freeing it again does nothing.
  const int32_t id = set.id;
  l.regset_free(id);
  set.id = 0;
  Scan(id, 3, "abc", &rc);
  EXPECT_EQ(rc, -1);
  l.regset_free(id);
}

// The compiled set kept in the cache folder: read back while it is whole
// (the file is not replaced), rebuilt whenever it is damaged, truncated,
// emptied or another set's, and every answer stays the same.
TEST_F(RegexSet, ACacheFileIsReadBackAndRebuiltWhenBad) {
  testsupport::TempDir dir("tolvane-regset");
  const std::string cache = dir.Lx("cache/sets");
  const std::vector<std::string> texts = SampleTexts();
  auto answers = [&](int32_t set) {
    std::vector<std::vector<int8_t>> out;
    for (const std::string& t : texts) out.push_back(Scan(set, all_.size(), t));
    return out;
  };
  std::vector<std::vector<int8_t>> want;
  {
    TSetHandle set(CompileSet(all_));
    want = answers(set.id);
  }
  auto cacheFiles = [&] {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(cache)) files.push_back(e.path().string());
    return files;
  };
  auto inode = [](const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_ino) : 0;
  };
  auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  {
    TSetHandle set(CompileSet(all_, cache));
    ASSERT_GT(set.id, 0);
    EXPECT_EQ(answers(set.id), want);
  }
  ASSERT_EQ(cacheFiles().size(), 1u);
  const std::string file = cacheFiles()[0];
  const std::string good = slurp(file);
  ASSERT_GT(good.size(), 64u);

  // Whole: read back, not written again.
  const uint64_t before = inode(file);
  {
    TSetHandle set(CompileSet(all_, cache));
    EXPECT_EQ(answers(set.id), want);
  }
  EXPECT_EQ(inode(file), before);

  // Another set's file under this set's name.
  std::string foreign;
  {
    testsupport::TempDir other("tolvane-regset-other");
    TSetHandle set(CompileSet({{"abc", 0}, {"d(?=e)", 0}}, other.path()));
    for (const auto& e : std::filesystem::directory_iterator(other.path())) foreign = slurp(e.path().string());
  }
  ASSERT_FALSE(foreign.empty());

  std::string flipped = good;
  flipped[good.size() / 2] = char(flipped[good.size() / 2] ^ 0x40);
  std::string headerFlipped = good;
  headerFlipped[9] = char(headerFlipped[9] ^ 1);
  const std::string damaged[] = {flipped, headerFlipped, good.substr(0, good.size() / 2), good.substr(0, 8), "",
                                 foreign, good + "x"};
  for (const std::string& bad : damaged) {
    std::filesystem::remove(file);
    std::ofstream(file, std::ios::binary) << bad;
    ::chmod(file.c_str(), 0600);
    const uint64_t planted = inode(file);
    {
      TSetHandle set(CompileSet(all_, cache));
      ASSERT_GT(set.id, 0);
      EXPECT_EQ(answers(set.id), want) << "planted " << bad.size() << " bytes";
    }
    EXPECT_NE(inode(file), planted) << "planted " << bad.size() << " bytes: not rebuilt";
    EXPECT_EQ(slurp(file).size(), good.size());
  }
  // A whole file that others may write is not trusted.
  {
    std::filesystem::remove(file);
    std::ofstream(file, std::ios::binary) << good;
    ::chmod(file.c_str(), 0666);
    const uint64_t planted = inode(file);
    {
      TSetHandle set(CompileSet(all_, cache));
      EXPECT_EQ(answers(set.id), want);
    }
    EXPECT_NE(inode(file), planted) << "a file others may write was read";
  }
  // No temporary file is left behind.
  EXPECT_EQ(cacheFiles().size(), 1u);
}

// Multi-line patterns whose line-start anchor is followed by an item that
// takes the newline of an empty line, in one set with patterns that share
// their start: each answers as PCRE2 alone, with the empty line anywhere in
// a text of up to a few blocks of the engine.
TEST_F(RegexSet, ALineStartThatTakesTheNextLineEndAnswersAsPcre) {
  const std::vector<TPatternCase> cases = {
      {"^[^>].*?<a href=", kI | kM},
      {"^[^>].*?<(?:a href|A HREF)=", kM},
      {"^[^>].*?<img src=['\"]data", kI | kM},
      {"^[^>].*?<img src=", kI | kM},
      {"(?m)^[^x].*<b>", 0},
      {"^\\s.*zz", kM},
      {"^(?:\\n|x).*yy", kM},
      {"^..*?ww", kM | kS},
      {"^(?:x|[^>]).*<c>", kM},
      {"^a?[^>].*<c>", kM},
      {"^(?i)[^>].*<c>", kM},
  };
  TSetHandle set(CompileSet(cases));
  ASSERT_GT(set.id, 0);
  const std::string tails[] = {"\n\n<a href=d", "\r\n\n<A HREF=x", "\n\n<img src='data", "\n\n<b>",
                               "\n\nzz",        "\n\nyy",         "\n\nww",       "\n\n<c>"};
  for (const std::string& tail : tails)
    for (size_t lead = 0; lead < 140; ++lead) {
      const std::string text = std::string(lead, 'a') + tail;
      const std::vector<int8_t> got = Scan(set.id, cases.size(), text);
      for (size_t i = 0; i < cases.size(); ++i)
        ASSERT_EQ(got[i], Reference(cases[i].pattern, cases[i].flags | kStd, text))
            << "pattern /" << cases[i].pattern << "/ after " << lead << " bytes, tail \"" << tail << "\"";
    }
}

// Two patterns in one set, one ending in a horizontal space and a tag,
// one a tag after a line start or a space: each answers as PCRE2 alone
// after every length of filler.
TEST_F(RegexSet, PatternsSharingADatabaseAnswerAsPcreAfterAnyFiller) {
  const std::vector<TPatternCase> cases = {{"\\r\\h.*?.*?\\h<", kI}, {"(?:^|\\s)<", kM}, {"\\s<", 0}};
  TSetHandle set(CompileSet(cases));
  ASSERT_GT(set.id, 0);
  for (const char filler : {'x', ' ', '\r', '\xe9'})
    for (size_t lead = 0; lead < 140; ++lead) {
      const std::string text = "\r\t" + std::string(lead, filler) + "\t<";
      const std::vector<int8_t> got = Scan(set.id, cases.size(), text);
      for (size_t i = 0; i < cases.size(); ++i)
        ASSERT_EQ(got[i], Reference(cases[i].pattern, cases[i].flags | kStd, text))
            << "pattern /" << cases[i].pattern << "/ after " << lead << " filler bytes " << int(filler);
    }
}

// A whole, well-formed cache file of another set with as many patterns
// (renamed or linked into the folder under this set's name) is not taken
// for this set's: its answers would be another set's.
TEST_F(RegexSet, AnotherSetsWholeCacheFileUnderThisSetsNameIsRebuilt) {
  testsupport::TempDir dir("tolvane-regset-swap");
  const std::string cacheA = dir.Lx("a");
  const std::string cacheB = dir.Lx("b");
  const std::vector<TPatternCase> a = {{"free money", kI}, {"cheap\\s+pills", kI}, {"x(?=y)", 0}};
  const std::vector<TPatternCase> b = {{"hello world", kI}, {"^Subject: hi", kM}, {"q(?=r)", 0}};
  auto onlyFile = [](const std::string& folder) {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(folder)) files.push_back(e.path().string());
    return files.size() == 1 ? files[0] : std::string();
  };
  for (const auto& [cases, folder] : {std::pair{&a, &cacheA}, std::pair{&b, &cacheB}}) {
    TSetHandle set(CompileSet(*cases, *folder));
    ASSERT_GT(set.id, 0);
  }
  const std::string fileA = onlyFile(cacheA);
  const std::string fileB = onlyFile(cacheB);
  ASSERT_FALSE(fileA.empty());
  ASSERT_FALSE(fileB.empty());
  std::filesystem::remove(fileB);
  std::filesystem::copy_file(fileA, fileB);
  ::chmod(fileB.c_str(), 0600);
  const std::string texts[] = {"free money and cheap  pills xy", "hello world\nSubject: hi qr", ""};
  TSetHandle set(CompileSet(b, cacheB));
  ASSERT_GT(set.id, 0);
  for (const std::string& text : texts) {
    const std::vector<int8_t> got = Scan(set.id, b.size(), text);
    for (size_t i = 0; i < b.size(); ++i)
      EXPECT_EQ(got[i], Reference(b[i].pattern, b[i].flags | kStd, text))
          << "pattern /" << b[i].pattern << "/ text \"" << text << "\"";
  }
}

// A cache file that cannot be written whole (the file size limit stands
// in for a full disk, in a child so nothing else is limited): the set is
// still made and answers right, and no file is left in the folder, neither
// a partial cache file nor its temporary.
TEST_F(RegexSet, ACacheWriteThatFailsLeavesNoFileAndTheSetWorks) {
  testsupport::TempDir dir("tolvane-regset-full");
  const std::string cache = dir.Lx("sets");
  const std::string text = kCacheText;
  const std::vector<int8_t> want = AllAnswers(text);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit{};
    limit.rlim_cur = limit.rlim_max = 512;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const int32_t id = CompileSet(all_, cache);
    ::_exit(id > 0 && Scan(id, all_.size(), text) == want ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(FileNames(cache).empty()) << testing::PrintToString(FileNames(cache));
  // The next load writes the file whole.
  TSetHandle set(CompileSet(all_, cache));
  EXPECT_EQ(Scan(set.id, all_.size(), text), want);
  EXPECT_EQ(FileNames(cache).size(), 1u);
}

// The cache folder itself must be this account's and closed to others'
// writing: a folder others may write (where a file could be swapped after
// its check), or one of another account, is neither read nor written. A
// damaged file planted there stays as it is, and the set still answers.
TEST_F(RegexSet, ACacheFolderOthersMayWriteIsNotUsed) {
  testsupport::TempDir dir("tolvane-regset-folder");
  const std::string cache = dir.Lx("sets");
  const std::string text = kCacheText;
  const std::vector<int8_t> want = AllAnswers(text);
  { TSetHandle set(CompileSet(all_, cache)); }
  ASSERT_EQ(FileNames(cache).size(), 1u);
  const std::string file = cache + "/" + FileNames(cache)[0];
  struct Row {
    const char* label;
    mode_t mode;
    uid_t owner;  // (uid_t)-1: this account
  };
  std::vector<Row> rows = {{"writable by all", 0777, uid_t(-1)}, {"writable by the group", 0770, uid_t(-1)}};
  if (::geteuid() == 0) rows.push_back({"another account's", 0700, 65534});
  for (const Row& row : rows) {
    std::filesystem::remove(file);
    std::ofstream(file, std::ios::binary) << "not a set";
    ::chmod(file.c_str(), 0600);
    ASSERT_EQ(::chmod(cache.c_str(), row.mode), 0);
    if (row.owner != uid_t(-1)) {
      ASSERT_EQ(::chown(cache.c_str(), row.owner, gid_t(-1)), 0);
    }
    struct stat before{};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    {
      TSetHandle set(CompileSet(all_, cache));
      ASSERT_GT(set.id, 0) << row.label;
      EXPECT_EQ(Scan(set.id, all_.size(), text), want) << row.label;
    }
    struct stat after{};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << row.label << ": the folder was written";
    EXPECT_EQ(FileNames(cache).size(), 1u) << row.label;
    ASSERT_EQ(::chown(cache.c_str(), ::geteuid(), gid_t(-1)), 0);
    ASSERT_EQ(::chmod(cache.c_str(), 0700), 0);
  }
}

// A cache folder that is a link (here to a private folder of this account,
// as one another account swapped in for the folder would be) is not used:
// nothing is written where it points, and the set still works.
TEST_F(RegexSet, ACacheFolderThatIsALinkIsNotUsed) {
  testsupport::TempDir dir("tolvane-regset-link");
  const std::string target = dir.Lx("elsewhere"), cache = dir.Lx("sets");
  ASSERT_TRUE(std::filesystem::create_directory(target));
  ASSERT_EQ(::chmod(target.c_str(), 0700), 0);
  std::filesystem::create_directory_symlink(target, cache);
  {
    TSetHandle set(CompileSet(all_, cache));
    ASSERT_GT(set.id, 0);
    EXPECT_EQ(Scan(set.id, all_.size(), "abc")[0], 1);
  }
  EXPECT_TRUE(std::filesystem::is_empty(target)) << "a file was written through the link";
}

// A compile told to stop gives no set and leaves no file: a stop set before
// it starts, and one set by another thread while it runs (the set is then
// made whole, or not at all, and no partial or temporary file is left).
TEST_F(RegexSet, AStoppedCompileGivesNoSetAndLeavesNoFile) {
  testsupport::TempDir dir("tolvane-regset-stop");
  const std::string cache = dir.Lx("sets");
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) texts.push_back("w" + std::to_string(i) + "[a-z]{2,9}(?:x|yz)+q\\d");
  std::vector<const char*> patterns;
  std::vector<int32_t> flags;
  for (const std::string& t : texts) {
    patterns.push_back(t.c_str());
    flags.push_back(kStd | 1);
  }
  const int32_t n = int32_t(patterns.size());
  auto files = [&] { return FileNames(cache); };
  int32_t stop = 1;
  EXPECT_EQ(Lib().regset_compile(patterns.data(), flags.data(), n, cache.c_str(), &stop), 0);
  EXPECT_TRUE(files().empty()) << testing::PrintToString(files());

  stop = 0;
  std::atomic<bool> started{false};
  std::thread stopper([&] {
    while (!started.load()) std::this_thread::yield();
    std::atomic_ref<int32_t>(stop).store(1);
  });
  started.store(true);
  const int32_t id = Lib().regset_compile(patterns.data(), flags.data(), n, cache.c_str(), &stop);
  stopper.join();
  const std::vector<std::string> left = files();
  if (id == 0) {
    EXPECT_TRUE(left.empty()) << testing::PrintToString(left);
  } else {
    TSetHandle set(id);
    EXPECT_EQ(left.size(), 1u) << testing::PrintToString(left);
    const std::string text = "w17abcxyzq7 w3zz";
    const std::vector<int8_t> got = Scan(id, texts.size(), text);
    for (size_t i = 0; i < texts.size(); ++i)
      EXPECT_EQ(got[i], Reference(patterns[i], flags[i], text)) << texts[i];
  }
  for (const std::string& f : left) {
    EXPECT_NE(f[0], '.') << "a temporary file was left: " << f;
  }

  // Not stopped: made, and kept.
  stop = 0;
  TSetHandle set(Lib().regset_compile(patterns.data(), flags.data(), n, cache.c_str(), &stop));
  EXPECT_GT(set.id, 0);
  EXPECT_EQ(files().size(), 1u);
}

// Several writers of the same cache file at once (threads here; processes
// take the same unique temporary names and renames): each set answers
// right, one whole file is left and no temporary file.
TEST_F(RegexSet, WritersOfOneCacheFileAtOnceLeaveOneWholeFile) {
  testsupport::TempDir dir("tolvane-regset-race");
  const std::string cache = dir.Lx("sets");
  const std::string text = kCacheText;
  const std::vector<int8_t> want = AllAnswers(text);
  std::atomic<int> wrong{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i)
    writers.emplace_back([&] {
      TSetHandle set(CompileSet(all_, cache));
      if (set.id <= 0 || Scan(set.id, all_.size(), text) != want) ++wrong;
    });
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  const std::vector<std::string> files = FileNames(cache);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files[0][0], '.');
  TSetHandle again(CompileSet(all_, cache));
  EXPECT_EQ(Scan(again.id, all_.size(), text), want);
}

// One set scanned by two threads at once: each gets the answers it gets
// alone.
TEST_F(RegexSet, TwoThreadsScanOneSet) {
  TSetHandle set(CompileSet(all_));
  ASSERT_GT(set.id, 0);
  const std::vector<std::string> texts = SampleTexts();
  std::vector<std::vector<int8_t>> want;
  for (const std::string& t : texts) want.push_back(Scan(set.id, all_.size(), t));
  std::atomic<int> wrong{0};
  auto run = [&](size_t first) {
    for (int round = 0; round < 20; ++round)
      for (size_t k = 0; k < texts.size(); ++k) {
        const size_t i = (first + k) % texts.size();
        if (Scan(set.id, all_.size(), texts[i]) != want[i]) ++wrong;
      }
  };
  std::thread a(run, 0), b(run, texts.size() / 2);
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A set freed while another thread scans it: the scan under way ends with
// right answers, the next ones are refused (-1), nothing crashes.
TEST_F(RegexSet, ASetFreedWhileAnotherThreadScans) {
  const int32_t id = CompileSet(all_);
  ASSERT_GT(id, 0);
  const std::string text = std::string(8000, 'x') + "Subject: cheap pills\nabc";
  const std::vector<int8_t> want = Scan(id, all_.size(), text);
  std::atomic<int> scans{0}, wrong{0}, refused{0};
  std::thread scanner([&] {
    for (;;) {
      int32_t rc = 0;
      const std::vector<int8_t> got = Scan(id, all_.size(), text, &rc);
      if (rc != 0) {
        ++refused;
        return;
      }
      if (got != want) ++wrong;
      ++scans;
    }
  });
  while (scans.load() < 5) std::this_thread::yield();
  Lib().regset_free(id);
  scanner.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(refused.load(), 1);
}

// Forks while another thread compiles and scans sets (the engine's compiler
// and the long-text form included): every child compiles and scans a set
// of its own and ends; none waits on a lock of a thread it does not have.
TEST_F(RegexSet, AForkWhileAnotherThreadCompilesLeavesTheChildWorking) {
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    const std::string text(6000, 'q');
    while (!stop.load()) {
      TSetHandle set(CompileSet(all_));
      Scan(set.id, all_.size(), text);
      const int32_t h = Lib().recomp("(?:a|b)*c[0-9]{2}", kStd);
      Lib().regexec_bounded(h, text.data(), int32_t(text.size()));
      Lib().regfree(h);
    }
  });
  int done = 0;
  for (int round = 0; round < 5; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int32_t id = CompileSet({{"cheap\\s+pills", kI}, {"(?<!x)abc", 0}});
      const std::vector<int8_t> want{1, 1};
      ::_exit(id > 0 && Scan(id, 2, "CHEAP pills abc") == want ? 0 : 1);
    }
    // A tenfold margin over the child's work: a child stuck on a lock never
    // ends.
    int status = -1;
    for (int wait = 0; wait < 6000; ++wait) {
      if (::waitpid(child, &status, WNOHANG) == child) break;
      status = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (status == -1) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "the child did not end";
      continue;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++done;
  }
  stop = true;
  busy.join();
  EXPECT_EQ(done, 5);
}

}  // namespace
