// The regular-expression binding over lib/regex.so: the flag bits against
// Perl's own matching, refused patterns, handles, the limits that end a
// runaway pattern, and one compiled pattern on several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/MatchBounds.h"
#include "filtering/spamrules/RegEx.h"
#include "support/TestSupport.h"

namespace {

struct RegexCase {
  int32_t flags;
  std::string pattern;
  std::string text;
};

// Perl's answer for each case: the flags as the modifiers i, m and s, the
// pattern and text passed as bytes (no UTF-8 decoding on either side).
std::vector<int> PerlAnswers(const std::vector<RegexCase>& cases, std::string& output) {
  std::vector<std::string> argv = {
      "/usr/bin/perl", "-e",
      "for my $c (@ARGV) { my ($m, $p, $t) = split(/ /, $c, -1);"
      " $p = pack('H*', $p); $t = pack('H*', $t);"
      " my $re = $m eq '-' ? qr/$p/ : qr/(?$m)$p/;"
      " print(($t =~ $re) ? \"1\\n\" : \"0\\n\"); }",
      "--"};
  for (const RegexCase& c : cases) {
    std::string modifiers;
    if (c.flags & kRegexCaseless) modifiers += 'i';
    if (c.flags & kRegexMultiLine) modifiers += 'm';
    if (c.flags & kRegexDotAll) modifiers += 's';
    argv.push_back((modifiers.empty() ? "-" : modifiers) + " " + testsupport::Hex(c.pattern) + " " +
                   testsupport::Hex(c.text));
  }
  std::vector<int> answers;
  if (testsupport::RunProgram(argv, output) != 0) return answers;
  for (char ch : output)
    if (ch == '0' || ch == '1') answers.push_back(ch - '0');
  return answers;
}

TEST(RegexBinding, MatchesAsPerlDoesWithEachFlag) {
  ASSERT_TRUE(RegexLibraryLoaded());
  const int32_t S = kRegexStandard;
  const std::vector<RegexCase> cases = {
      // Case: only with 1.
      {S, "viagra", "Buy VIAGRA now"},
      {S | kRegexCaseless, "viagra", "Buy VIAGRA now"},
      {S | kRegexCaseless, "[a-z]+ ONLY", "limited only"},
      // Multi-line: ^ and $ at inner line ends only with 4.
      {S, "^Subject: hi$", "From: a\nSubject: hi\nTo: b"},
      {S | kRegexMultiLine, "^Subject: hi$", "From: a\nSubject: hi\nTo: b"},
      {S | kRegexMultiLine, "^To: b$", "From: a\r\nTo: b\r\n"},
      {S, "b$", "a\nb\n"},
      // Dot-all: "." crosses a line end only with 8.
      {S, "click.here", "click\nhere"},
      {S | kRegexDotAll, "click.here", "click\nhere"},
      {S | kRegexDotAll | kRegexMultiLine | kRegexCaseless, "^FREE.*money$", "x\nfree\ncash and Money\ny"},
      // 256 alone and no flags at all answer alike.
      {0, "a.c", "abc"},
      {S, "a.c", "abc"},
      // Perl-style constructs the rule files use.
      {S, "\\bcheap\\s+meds?\\b", "so cheap  med here"},
      {S, "(?i)wInNeR", "WINNER"},
      {S, "(?!un)\\w+able\\b", "unable"},
      {S, "\\d{3}-\\d{4}", "call 555-1234"},
      {S, "(?:ab){2,}c", "abababc"},
      {S, "(\\w)\\1", "hello"},
      {S, "^$", ""},
      // UTF-8 passes as bytes: "é" is two characters to the pattern.
      {S, "^.$", "\xc3\xa9"},
      {S, "^..$", "\xc3\xa9"},
      {S | kRegexCaseless, "\xc3\xa9t\xc3\xa9", "\xc3\xa9T\xc3\xa9"},
      {S, "\\x{ff}", "a\xff"},
  };
  std::string output;
  const std::vector<int> perl = PerlAnswers(cases, output);
  ASSERT_EQ(perl.size(), cases.size()) << output;
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(RegexMatch(cases[i].pattern, cases[i].text, cases[i].flags), perl[i] == 1)
        << "case " << i << ": /" << cases[i].pattern << "/ flags " << cases[i].flags;
}

TEST(RegexBinding, RefusedPatternsGiveHandleZero) {
  for (const char* bad : {"(", "a)", "[z-a]", "*x", "(?<n", "\\"}) {
    EXPECT_EQ(RegexCompile(bad, kRegexStandard), 0) << bad;
    EXPECT_FALSE(RegexMatch(bad, bad, kRegexStandard)) << bad;
  }
  EXPECT_EQ(RegexCompile(nullptr, kRegexStandard), 0);
}

TEST(RegexBinding, HandlesAreCheckedAndFreedOnce) {
  const int32_t h = RegexCompile("sp[a@]m", kRegexStandard | kRegexCaseless);
  ASSERT_NE(h, 0);
  const int32_t other = RegexCompile("ham", kRegexStandard);
  ASSERT_NE(other, 0);
  EXPECT_NE(h, other);
  EXPECT_EQ(RegexExecute(h, "this is SP@M"), 1);
  EXPECT_EQ(RegexExecute(h, "this is ham"), 0);
  EXPECT_EQ(RegexExecute(h, nullptr), 0);
  RegexFree(h);
  // A freed handle, one never issued and 0 match nothing; freeing again or
  // freeing those does nothing, and the other handle keeps working.
  for (int32_t gone : {h, int32_t(0), int32_t(-5), int32_t(0x7fffff00)}) {
    EXPECT_EQ(RegexExecute(gone, "SP@M"), 0) << gone;
    RegexFree(gone);
  }
  EXPECT_EQ(RegexExecute(other, "green ham"), 1);
  RegexFree(other);
  // Handles of freed patterns are not handed out again at once.
  const int32_t next = RegexCompile("x", kRegexStandard);
  EXPECT_NE(next, h);
  EXPECT_NE(next, other);
  RegexFree(next);
}

// A zero byte is one more byte of the text: everything after it is
// matched, anchors see the whole text, and a pattern may name the byte.
TEST(RegexBinding, ZeroBytesHideNothing) {
  using namespace std::string_literals;
  const std::string text = "\0 win a prize\r\nend"s;
  const struct {
    const char* pattern;
    int32_t flags;
    bool expected;
  } cases[] = {
      {"prize", 0, true},
      {"PRIZE", kRegexCaseless, true},
      {"^win", kRegexMultiLine, false},
      {"^end$", kRegexMultiLine, true},
      {"d$", 0, true},
      {"^\\x00 win", 0, true},
      {"\\x00.*end", kRegexDotAll, true},
      {"^$", 0, false},  // the text is not empty
      {"absent", 0, false},
  };
  for (const auto& c : cases) {
    const int32_t flags = kRegexStandard | c.flags;
    EXPECT_EQ(RegexMatch(c.pattern, text, flags), c.expected) << c.pattern;
    const int32_t h = RegexCompile(c.pattern, flags);
    ASSERT_NE(h, 0) << c.pattern;
    EXPECT_EQ(RegexExecute(h, std::string_view(text)), c.expected ? 1 : 0) << c.pattern;
    RegexFree(h);
  }
  // The zero-terminated form still stops at the zero byte; an empty view
  // is the empty text.
  const int32_t h = RegexCompile("prize", kRegexStandard);
  EXPECT_EQ(RegexExecute(h, text.c_str()), 0);
  RegexFree(h);
  EXPECT_TRUE(RegexMatch("^$", "", kRegexStandard));
  const int32_t empty = RegexCompile("^$", kRegexStandard);
  EXPECT_EQ(RegexExecute(empty, std::string_view()), 1);
  RegexFree(empty);
}

// Patterns are written by users: one that would backtrack for hours (nested
// repeats over a long run of one letter, or recursion as deep as the text
// is long) stops at the library's limits and answers "no match". Without
// the limits the first case would take about 2^60 steps.
TEST(RegexBinding, RunawayPatternsEndAsNoMatch) {
  const std::string as(60, 'a');
  EXPECT_FALSE(RegexMatch("(a+)+$", as + "b", kRegexStandard));
  EXPECT_FALSE(RegexMatch("^(\\w+\\s?)*$", std::string(5000, 'x') + "!", kRegexStandard));
  EXPECT_FALSE(RegexMatch("(a|aa)*(b|c)*d", as + as, kRegexStandard));
  // Recursion one level per character: past the depth limit.
  const std::string deep = std::string(300000, '(') + std::string(300000, ')');
  EXPECT_FALSE(RegexMatch("^(\\((?1)*\\))$", deep, kRegexStandard));
  // The same patterns still match where the answer comes quickly.
  EXPECT_TRUE(RegexMatch("(a+)+$", as, kRegexStandard));
  EXPECT_TRUE(RegexMatch("^(\\w+\\s?)*$", "two words", kRegexStandard));
  EXPECT_TRUE(RegexMatch("^(\\((?1)*\\))$", "(()(()))", kRegexStandard));
  // The handle stays usable after a run stopped at the limit.
  const int32_t h = RegexCompile("(x+x+)+y", kRegexStandard);
  ASSERT_NE(h, 0);
  EXPECT_EQ(RegexExecute(h, std::string(40, 'x').c_str()), 0);
  EXPECT_EQ(RegexExecute(h, "xxy"), 1);
  RegexFree(h);
}

// A bounded run's limits grow with the text: a pattern whose work at each
// place is small ends with its answer over a line of any length, and one
// whose work at a place grows as 2^(word length) stops at its bound over a
// short text when only PCRE2 can run it (an embedded anchor the linear
// engine refuses; one it takes answers there as in a set): -1,
// counted in the thread's record of the message. The bound is the run's
// own: a stopped run leaves the next one its whole bound.
TEST(RegexBinding, ABoundedRunStopsAtItsOwnBoundInProportionToTheText) {
  struct Row {
    const char* pattern;
    std::string word;
    int64_t words;
    int32_t answer;
  };
  const std::string longWord = std::string(20, 'a') + "-";
  const std::string shortWord = "abcde-";
  const Row rows[] = {
      {"(\\w+\\s?)+$", shortWord, 1, 0},          {"(\\w+\\s?)+$", shortWord, 200, 0},
      {"(\\w+\\s?)+$", shortWord, 200'000, 0},    {"(\\w+\\s?)+(?:$|a^b)", longWord, 1, -1},
      {"(\\w+\\s?)+$", longWord, 1, 0},
      // The same first word, whose 2^20 ways stop the match over it alone,
      // is tried whole when the text is long enough to pay for them.
      {"^(\\w+\\s?)+(?:$|a^b)", longWord, 1, -1}, {"^(\\w+\\s?)+$", longWord, 1, 0},
      {"^(\\w+\\s?)+$", longWord, 100'000, 0},
      {"^(\\w+\\s?)+$", shortWord, 100'000, 0},
  };
  for (const Row& row : rows) {
    const int32_t h = RegexCompile(row.pattern, kRegexStandard);
    ASSERT_NE(h, 0);
    std::string line;
    for (int64_t i = 0; i < row.words; ++i) line += row.word;
    TMatchBoundScope scope(true);
    EXPECT_EQ(RegexExecuteBounded(h, line), row.answer) << row.pattern << " " << row.word << " x" << row.words;
    EXPECT_EQ(MatchRefusals(), row.answer == -1 ? 1 : 0) << row.pattern << " " << row.word << " x" << row.words;
    // Stopped or not, the next text has its own bound.
    EXPECT_EQ(RegexExecuteBounded(h, "two words"), 1) << row.pattern;
    RegexFree(h);
  }
}

// A bounded run answers as the plain run does for every form a pattern may
// take (options it opens with, a comment or \Q it ends in, alternatives at
// its top, groups a back reference counts, \G), a large pattern included.
TEST(RegexBinding, ABoundedRunAnswersAsThePlainRun) {
  struct Row {
    const char* pattern;
    int32_t flags;
    std::string text;
    int32_t answer;
  };
  const Row rows[] = {
      {"(*UTF)(*UCP)^\\w+$", 0, "h\xc3\xa9llo", 1},
      {"(*LIMIT_MATCH=100000)abc", 0, "xxabc", 1},
      {"(?x) a b c # a comment", 0, "xabc", 1},
      {"(?x) a b c # a comment", 0, "xabxc", 0},
      {"a\\Qb)c", 0, "xab)c", 1},
      {"(a)(b)\\2", 0, "xabb", 1},
      {"(a)(b)\\2", 0, "xaba", 0},
      {"cat|dog", 0, "hotdog", 1},
      {"^fo+$", kRegexMultiLine, "x\nfoo", 1},
      {"^fo+$", 0, "x\nfoo", 0},
      {"\\Gabc", 0, "xabc", 0},
      {"\\Gabc", 0, "abc", 1},
  };
  for (const Row& row : rows) {
    const int32_t h = RegexCompile(row.pattern, kRegexStandard | row.flags);
    ASSERT_NE(h, 0) << row.pattern;
    EXPECT_EQ(RegexExecute(h, std::string_view(row.text)), row.answer) << row.pattern << " " << row.text;
    EXPECT_EQ(RegexExecuteBounded(h, row.text), row.answer) << row.pattern << " " << row.text;
    RegexFree(h);
  }
  std::string words;
  for (int i = 0; i < 3000; ++i) words += (i ? "|word" : "word") + std::to_string(i);
  const int32_t large = RegexCompile(words.c_str(), kRegexStandard);
  ASSERT_NE(large, 0);
  for (const auto& [text, answer] : {std::pair<std::string, int32_t>{"a word2999 here", 1}, {"no words", 0}})
    EXPECT_EQ(RegexExecuteBounded(large, text), answer) << text;
  RegexFree(large);
}

// One compiled pattern runs on several threads at once while other threads
// compile and free their own (the sanitizer build checks the sharing).
TEST(RegexBinding, OneHandleRunsOnSeveralThreads) {
  const int32_t shared = RegexCompile("^x-spam-flag:\\s*yes$", kRegexStandard | kRegexCaseless | kRegexMultiLine);
  ASSERT_NE(shared, 0);
  const std::string hit = "Subject: a\nX-Spam-Flag: YES\nTo: b\n";
  const std::string miss = "Subject: a\nX-Spam-Flag: NO\nTo: b\n";
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        if (RegexExecute(shared, hit.c_str()) != 1) ++wrong;
        if (RegexExecute(shared, miss.c_str()) != 0) ++wrong;
        if (t % 2 == 0 && RegexMatch("n(o|on)e" + std::to_string(i), "none" + std::to_string(i), 0) != true)
          ++wrong;
      }
    });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  RegexFree(shared);
}

// Messages scored on several threads at once keep their records apart: a
// thread whose matches stop at their bound counts only its own, and a
// thread whose matches end with their answer counts none, however the
// threads interleave.
TEST(RegexBinding, EachThreadsMessageKeepsItsOwnRecordOfStoppedMatches) {
  const int32_t h = RegexCompile("^(\\w+\\s?)+(?:$|a^b)", kRegexStandard);
  ASSERT_NE(h, 0);
  const std::string stops = std::string(20, 'a') + "-";
  const std::string ends = "two words";
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int message = 0; message < 20; ++message) {
        TMatchBoundScope scope(true);
        const bool stopping = (t + message) % 2 == 0;
        for (int i = 0; i < 5; ++i)
          if (RegexExecuteBounded(h, stopping ? stops : ends) != (stopping ? -1 : 1)) ++wrong;
        if (MatchRefusals() != (stopping ? 5 : 0)) ++wrong;
      }
    });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  RegexFree(h);
}

// A bounded run's memory is capped whatever the text's length: a pattern
// whose every repeat keeps a place to go back to, over a long run of text,
// stops at the cap as unknown and has not held much more than it, where
// PCRE2 must run it (the lookahead makes the linear engine only find a
// candidate); the linear engine answers the plain pattern itself. Run in
// a child process, whose peak resident size is its own.
TEST(RegexBinding, ABoundedRunsMemoryIsCapped) {
  const struct {
    const char* pattern;
    int32_t answer;
  } cases[] = {
      {"(?:x|q)*(?=z)z", -1},
      {"(?:x|q)*z", 1},
  };
  const std::string text = std::string(4 * 1024 * 1024, 'x') + "yz";
  for (const auto& c : cases) {
    const int32_t h = RegexCompile(c.pattern, kRegexStandard);
    ASSERT_NE(h, 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      rusage before{}, after{};
      getrusage(RUSAGE_SELF, &before);
      const int32_t answer = RegexExecuteBounded(h, text);
      getrusage(RUSAGE_SELF, &after);
      // Grown by at most 160 MB (the cap is 64 MB), with the answer: 0;
      // else 1.
      _exit(answer == c.answer && after.ru_maxrss - before.ru_maxrss < 160 * 1024 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.pattern << ": " << status;
    RegexFree(h);
  }
}

}  // namespace
