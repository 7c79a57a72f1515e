// The regular-expression library (lib/regex.so through filtering/spamrules/RegEx):
// the "body" and "header" rule patterns of the rule files Debian's
// spamassassin package installs (/usr/share/spamassassin/*.cf; those
// written /.../ with the modifiers i, m and s only), compiled once, each run
// over a 100 KB message; beside perl running the same patterns over the
// same message (timed inside perl, its start and compiles left out).
//
// Target: one pass of the library over all patterns takes at most perl's
// time for the same pass. The counters "patterns" and "matched" show that
// both sides did the same work.
//
// The library's bounded pass pattern by pattern and its pass as one set
// (the linear engine) are timed beside it.
//
// A smoke run (TOLVANE_BENCH_SMOKE=1) takes 20 patterns and starts no perl.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "filtering/spamrules/RegEx.h"
#include "platform/Process.h"

namespace {

namespace fs = std::filesystem;

struct TRulePattern {
  std::string pattern;
  std::string modifiers;
  int32_t flags = kRegexStandard;
};

// The pattern of "/.../mods" at the start of text; false for other forms
// (m{...}, other modifiers).
bool SlashPattern(const std::string& text, TRulePattern& out) {
  if (text.size() < 2 || text[0] != '/') return false;
  const size_t end = text.rfind('/');
  if (end == 0) return false;
  out.pattern = text.substr(1, end - 1);
  out.modifiers.clear();
  out.flags = kRegexStandard;
  for (char c : text.substr(end + 1)) {
    if (c == ' ' || c == '\t' || c == '\r') break;
    if (c == 'i')
      out.flags |= kRegexCaseless;
    else if (c == 'm')
      out.flags |= kRegexMultiLine;
    else if (c == 's')
      out.flags |= kRegexDotAll;
    else
      return false;
    out.modifiers += c;
  }
  return !out.pattern.empty();
}

std::string TrimText(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

std::vector<TRulePattern> RulePatterns() {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/share/spamassassin", ec))
    if (e.path().extension() == ".cf") files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  std::vector<TRulePattern> out;
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      const std::string t = TrimText(line);
      std::string rest;
      if (t.rfind("body", 0) == 0 && t.size() > 4 && (t[4] == ' ' || t[4] == '\t')) {
        // body NAME /pattern/mods
        const size_t name = t.find_first_not_of(" \t", 4);
        const size_t after = name == std::string::npos ? name : t.find_first_of(" \t", name);
        if (after == std::string::npos) continue;
        rest = TrimText(t.substr(after));
      } else if (t.rfind("header", 0) == 0 && t.size() > 6 && (t[6] == ' ' || t[6] == '\t')) {
        // header NAME Field =~ /pattern/mods
        const size_t op = t.find("=~");
        if (op == std::string::npos) continue;
        rest = TrimText(t.substr(op + 2));
      } else {
        continue;
      }
      TRulePattern p;
      if (SlashPattern(rest, p)) out.push_back(std::move(p));
    }
  }
  return out;
}

// A 100 KB message: headers, then paragraphs of ordinary and offer words.
std::string Message() {
  static const char* const kWords[] = {
      "the",     "meeting", "report",  "attached", "please",  "review", "before", "Friday",  "thanks",
      "regards", "account", "invoice", "project",  "update",  "free",   "offer",  "click",   "here",
      "money",   "online",  "pharmacy", "winner", "limited", "time",   "viagra", "unsubscribe", "http://example.test/a",
      "dear",    "friend",  "million", "dollars",  "urgent",  "reply",  "bank",   "transfer", "100%"};
  std::mt19937 rng(42);
  std::string m =
      "Return-Path: <news@offers.example>\nReceived: from mx.example (mx.example [192.0.2.1])\n"
      "\tby mail.test with ESMTP id 1A2B3C; Tue, 1 Dec 2026 10:00:00 +0000\n"
      "From: \"Offers\" <news@offers.example>\nTo: joe@local.test\nSubject: Your limited time offer\n"
      "Date: Tue, 1 Dec 2026 10:00:00 +0000\nMessage-ID: <abc.123@offers.example>\n"
      "MIME-Version: 1.0\nContent-Type: text/plain; charset=us-ascii\nX-Mailer: Bench 1.0\n\n";
  size_t column = 0;
  while (m.size() < 100 * 1024) {
    const char* w = kWords[rng() % (sizeof(kWords) / sizeof(kWords[0]))];
    m += w;
    column += std::string_view(w).size() + 1;
    if (column > 70) {
      m += rng() % 6 == 0 ? "\n\n" : "\n";
      column = 0;
    } else {
      m += ' ';
    }
  }
  return m;
}

struct TRegexCorpus {
  std::vector<TRulePattern> patterns;  // those the library takes
  std::vector<int32_t> handles;
  std::string message;
  std::string patternFile;  // "mods TAB hex" lines, for perl
  std::string messageFile;
  int32_t set = 0;  // the same patterns as one set (0: the library makes no sets)
};

std::string HexOf(const std::string& s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

const TRegexCorpus& Corpus() {
  static TRegexCorpus* corpus = [] {
    auto* c = new TRegexCorpus;
    c->message = Message();
    for (TRulePattern& p : RulePatterns()) {
      const int32_t h = RegexCompile(p.pattern.c_str(), p.flags);
      if (h == 0) continue;
      c->handles.push_back(h);
      c->patterns.push_back(std::move(p));
      if (BenchSmoke() && c->handles.size() == 20) break;
    }
    const std::string dir = MakeBenchTempFolder("bench-regex");
    c->patternFile = dir + "/patterns";
    c->messageFile = dir + "/message";
    std::ofstream pf(c->patternFile, std::ios::binary);
    for (const TRulePattern& p : c->patterns) pf << (p.modifiers.empty() ? "-" : p.modifiers) << '\t' << HexOf(p.pattern) << '\n';
    std::ofstream(c->messageFile, std::ios::binary) << c->message;
    std::vector<std::string> texts;
    std::vector<int32_t> flags;
    for (const TRulePattern& p : c->patterns) {
      texts.push_back(p.pattern);
      flags.push_back(p.flags);
    }
    // Kept in a cache folder of the benchmark's own: a second run reads it.
    c->set = RegexSetCompile(texts, flags, dir + "/sets");
    return c;
  }();
  return *corpus;
}

// Every rule pattern over the message, one after another; match answers 1
// for a pattern that matches.
template <typename TMatch>
void RunPatternByPattern(benchmark::State& state, TMatch match) {
  const TRegexCorpus& c = Corpus();
  if (c.handles.empty()) {
    state.SkipWithError("no rule patterns (spamassassin not installed, or lib/regex.so missing)");
    return;
  }
  int64_t matched = 0;
  for (auto _ : state) {
    matched = 0;
    for (int32_t h : c.handles) matched += match(h, c.message);
  }
  state.counters["patterns"] = double(c.handles.size());
  state.counters["matched"] = double(matched);
  state.SetBytesProcessed(state.iterations() * int64_t(c.message.size()) * int64_t(c.handles.size()));
}

void BM_RegexRulePatterns(benchmark::State& state) {
  RunPatternByPattern(state, [](int32_t h, const std::string& text) { return RegexExecute(h, text.c_str()); });
}
BENCHMARK(BM_RegexRulePatterns)->Unit(benchmark::kMillisecond);

// The same pass as the rules run it: each pattern bounded on its own, one
// after another (the message is long enough for the bounded match to read
// it through each pattern's linear form).
void BM_RegexRulePatternsBounded(benchmark::State& state) {
  RunPatternByPattern(state, [](int32_t h, const std::string& text) {
    return int32_t(RegexExecuteBounded(h, std::string_view(text)) == 1);
  });
}
BENCHMARK(BM_RegexRulePatternsBounded)->Unit(benchmark::kMillisecond);

// The same pass as one set: the message read once for every pattern the
// linear engine takes, PCRE2 confirming candidates and running the rest.
// "matched" equals the bounded pass's.
void BM_RegexRulePatternSet(benchmark::State& state) {
  const TRegexCorpus& c = Corpus();
  if (c.set == 0) {
    state.SkipWithError("no pattern set (lib/regex.so makes none)");
    return;
  }
  std::vector<int8_t> results;
  int64_t matched = 0;
  for (auto _ : state) {
    if (!RegexSetScanBounded(c.set, c.handles.size(), c.message, results)) {
      state.SkipWithError("the set scan failed");
      break;
    }
    matched = std::count(results.begin(), results.end(), int8_t(1));
  }
  state.counters["patterns"] = double(c.handles.size());
  state.counters["matched"] = double(matched);
  state.SetBytesProcessed(state.iterations() * int64_t(c.message.size()) * int64_t(c.handles.size()));
}
BENCHMARK(BM_RegexRulePatternSet)->Unit(benchmark::kMillisecond);

// Compiles the same patterns once, then times passes over the message and
// prints "seconds-per-pass matched".
constexpr const char* kPerlRules = R"PL(
use strict; use warnings; use Time::HiRes qw(time);
open(my $pf, '<', $ARGV[0]) or die; open(my $mf, '<:raw', $ARGV[1]) or die;
my $text = do { local $/; <$mf> };
my @res;
while (my $l = <$pf>) { chomp $l; my ($m, $h) = split(/\t/, $l);
  my $p = pack('H*', $h); my $re = eval { $m eq '-' ? qr/$p/ : qr/(?$m)$p/ }; push @res, $re if $re; }
my $passes = 5; my $matched = 0;
my $start = time;
for (1 .. $passes) { $matched = 0; for my $re (@res) { $matched++ if $text =~ $re; } }
printf("%.9f %d %d\n", (time - $start) / $passes, $matched, scalar(@res));
)PL";

void BM_PerlRulePatterns(benchmark::State& state) {
  const TRegexCorpus& c = Corpus();
  for (auto _ : state) {
    platform::ProcessOptions options;
    options.argv = {platform::FindProgram("perl"), "-e", kPerlRules, c.patternFile, c.messageFile};
    std::string output;
    int code = -1;
    platform::RunAndCapture(options, 600000, output, code);
    char* end = nullptr;
    const double seconds = std::strtod(output.c_str(), &end);
    if (code != 0 || end == output.c_str()) {
      state.SkipWithError("perl failed");
      break;
    }
    const long matched = std::strtol(end, &end, 10);
    const long patterns = std::strtol(end, &end, 10);
    state.counters["patterns"] = double(patterns);
    state.counters["matched"] = double(matched);
    state.SetIterationTime(seconds);
  }
}
// Not in smoke runs: no perl there.
const bool kPerlRulePatternsRegistered = [] {
  if (!BenchSmoke())
    benchmark::RegisterBenchmark("BM_PerlRulePatterns", BM_PerlRulePatterns)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
