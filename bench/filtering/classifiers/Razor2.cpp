// The Razor2 signature engines: engine 4 and engine 8 of texts of 20 KB
// (lines of words with a few URLs), 1,000 texts (10 in a smoke run).
// Outside the smoke run razor's Perl engines (Debian's razor package) sign
// the same texts in one Perl process that times its own loop
// (BM_RazorPerlSignatures): ours should take a fifth of its time or less.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "filtering/classifiers/Razor2Client.h"
#include "platform/Process.h"

namespace {

constexpr int32_t kSeed = 7542;
constexpr int32_t kSeparator = 10;

// count texts of 20 KB, the same on every run.
const std::vector<std::string>& Texts(int64_t count) {
  static std::vector<std::string> texts;
  if (int64_t(texts.size()) >= count) return texts;
  static const char* const kWords[] = {"offer", "cheap", "the",  "you",   "money", "click", "a",   "watches",
                                       "free",  "now",   "best", "of",    "prices", "today", "win", "Dear"};
  static const char* const kHosts[] = {"www.example.com", "shop.example.org", "mail.somewhere.net", "bargains.biz",
                                       "news.example.co.uk"};
  std::mt19937 gen(uint32_t(4242 + texts.size()));
  while (int64_t(texts.size()) < count) {
    std::string text;
    while (text.size() < 20000) {
      const uint32_t words = 1 + gen() % 12;
      for (uint32_t i = 0; i < words; ++i) text += std::string(i ? " " : "") + kWords[gen() % 16];
      if (gen() % 40 == 0) text += std::string(" http://") + kHosts[gen() % 5] + "/p" + std::to_string(gen() % 100);
      text += '\n';
    }
    text += "end";
    texts.push_back(std::move(text));
  }
  return texts;
}

void TextCounts(benchmark::internal::Benchmark* b) { b->Arg(BenchSmoke() ? 10 : 1000); }

void BM_Razor2Signatures(benchmark::State& state) {
  const std::vector<std::string>& texts = Texts(state.range(0));
  for (auto _ : state) {
    for (int64_t i = 0; i < state.range(0); ++i) {
      benchmark::DoNotOptimize(ComputeRazor2EphemeralSignature(kSeed, kSeparator, texts[size_t(i)]));
      TStringArray signatures;
      benchmark::DoNotOptimize(ComputeRazor2WhiplashSignatures(texts[size_t(i)], signatures));
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Razor2Signatures)->Apply(TextCounts)->Unit(benchmark::kMillisecond);

// Reads the texts (separated by NUL bytes) of the file named by its
// argument, signs each with both engines and prints the seconds that took.
constexpr const char* kPerlSigner = R"PL(
use strict;
use Time::HiRes qw(time);
use Razor2::Signature::Ephemeral;
use Razor2::Signature::Whiplash;
use Razor2::String;
open(my $in, "<", $ARGV[0]) or die;
binmode $in;
my @texts = do { local $/ = "\0"; map { chomp; $_ } <$in> };
my $w = Razor2::Signature::Whiplash->new;
my $start = time;
for my $text (@texts) {
  my $e = Razor2::Signature::Ephemeral->new(seed => 7542, separator => 10);
  my $sig = Razor2::String::hextobase64($e->hexdigest($text));
  my ($sigs) = $w->whiplash($text);
  my @b64 = map { Razor2::String::hextobase64($_) } @{$sigs || []};
}
print time - $start, "\n";
)PL";

void BM_RazorPerlSignatures(benchmark::State& state) {
  const std::vector<std::string>& texts = Texts(state.range(0));
  static const std::string folder = MakeBenchTempFolder("tolvane-bench-razor");
  const std::string file = folder + "/texts.bin";
  {
    std::ofstream f(file, std::ios::binary);
    for (int64_t i = 0; i < state.range(0); ++i) f << texts[size_t(i)] << '\0';
  }
  for (auto _ : state) {
    platform::ProcessOptions options;
    options.argv = {"/usr/bin/perl", "-e", kPerlSigner, file};
    std::string output;
    int exitCode = -1;
    platform::RunAndCapture(options, 600000, output, exitCode);
    if (exitCode != 0) {
      state.SkipWithError("perl failed (is Debian's razor package installed?)");
      break;
    }
    state.SetIterationTime(std::strtod(output.c_str(), nullptr));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Perl runs only in full runs.
const bool kPerlRegistered = [] {
  if (BenchSmoke()) return false;
  benchmark::RegisterBenchmark("BM_RazorPerlSignatures", BM_RazorPerlSignatures)
      ->Arg(1000)
      ->UseManualTime()
      ->Iterations(2)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
