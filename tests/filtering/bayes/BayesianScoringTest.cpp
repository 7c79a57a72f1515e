// The Bayesian filter's numbers: log-gamma, the incomplete gamma functions
// and the chi-square distribution function against SciPy over a grid, their
// edge cases, and the combination of word counts against a recomputation in
// Python from the formulas (the strength order, the 150-word cut, the folded
// products).
#include "filtering/bayes/BayesianScoring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace bayesian_scoring_test {

using testsupport::kPython;
using testsupport::TempDir;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kAccuracy = 1.2e-7;  // relative, what the routines promise

// ---- Edge cases --------------------------------------------------------------

TEST(LogGamma, EdgeCasesAndEveryBranch) {
  struct Case {
    double x;
    double expected;  // NaN: std::lgamma is the reference
    const char* why;
  } cases[] = {
      {0, 0, "zero"},
      {-0.0, 0, "negative zero"},
      {-1, 0, "negative whole number"},
      {-40, 0, "negative whole number beyond the reflection bound"},
      {2e36, 0, "above 1.0383e36"},
      {1, 0, "Gamma(1) = 1"},
      {2, 0, "Gamma(2) = 1"},
      {0.5, 0.57236494292470008, "ln sqrt(pi)"},
      {0.01, kNaN, "small positive: the reciprocal series"},
      {0.03125, kNaN, "edge of the reciprocal series"},
      {-0.01, kNaN, "small negative: the series for negative arguments"},
      {-1.01, kNaN, "negative, shifted up into the series"},
      {-2.5, kNaN, "negative, rational form"},
      {-33.7, kNaN, "negative above -34"},
      {-34.5, kNaN, "reflection"},
      {-1e15 - 0.5, kNaN, "reflection, far out"},
      {2.5, kNaN, "rational form"},
      {12.9, kNaN, "rational form after shifting down"},
      {13, kNaN, "Stirling from 13"},
      {34, kNaN, "Stirling"},
      {1000, kNaN, "Stirling above 34"},
      {1e11, kNaN, "Stirling without its correction"},
      {1e36, kNaN, "just below the bound"},
  };
  for (const Case& c : cases) {
    const double expected = std::isnan(c.expected) ? std::lgamma(c.x) : c.expected;
    const double got = LogGamma(c.x);
    if (expected == 0)
      EXPECT_EQ(got, 0.0) << c.x << ": " << c.why;
    else
      EXPECT_NEAR(got, expected, 1e-13 * std::max(1.0, std::fabs(expected))) << c.x << ": " << c.why;
  }
}

TEST(IncompleteGamma, EdgeCases) {
  enum Fn { P, Q, Chi2 };
  struct Case {
    Fn fn;
    double a;  // df for Chi2
    double x;
    double expected;
    double relative;  // 0: exactly
  } cases[] = {
      {P, 1, 1, 1 - std::exp(-1.0), kAccuracy},
      {Q, 1, 1, std::exp(-1.0), kAccuracy},
      // Outside the domain: P is 0 and Q is 1.
      {P, 2, 0, 0, 0},
      {P, 2, -3, 0, 0},
      {P, 0, 1, 0, 0},
      {P, -1, 1, 0, 0},
      {Q, 2, 0, 1, 0},
      {Q, 0, 5, 1, 0},
      {Q, -2, 5, 1, 0},
      // A leading factor below e^-87.33655 makes the side it belongs to 0.
      {P, 200, 1, 0, 0},
      {Q, 0.5, 1000, 0, 0},
      {P, 0.5, 1000, 1, 0},
      {Q, 200, 1, 1, 0},
      // An infinite x is the limit.
      {P, 3, kInf, 1, 0},
      {Q, 3, kInf, 0, 0},
      {Chi2, 300, kInf, 1, 0},
      // ChiSquareProbability(0, k) is 0; with two degrees it is 1 - e^(-x/2).
      {Chi2, 1, 0, 0, 0},
      {Chi2, 2, 0, 0, 0},
      {Chi2, 300, 0, 0, 0},
      {Chi2, 2, 0.1, -std::expm1(-0.05), kAccuracy},
      {Chi2, 2, 1, -std::expm1(-0.5), kAccuracy},
      {Chi2, 2, 5, -std::expm1(-2.5), kAccuracy},
      {Chi2, 2, 30, -std::expm1(-15.0), kAccuracy},
      // One degree: erf(sqrt(x / 2)).
      {Chi2, 1, 3.84, std::erf(std::sqrt(1.92)), kAccuracy},
  };
  for (const Case& c : cases) {
    const double got = c.fn == P ? IncompleteGamma(c.a, c.x)
                       : c.fn == Q ? IncompleteGammaComplement(c.a, c.x)
                                   : ChiSquareProbability(c.x, c.a);
    const char* name = c.fn == P ? "P" : c.fn == Q ? "Q" : "chi2";
    if (c.relative == 0)
      EXPECT_EQ(got, c.expected) << name << "(" << c.a << ", " << c.x << ")";
    else
      EXPECT_NEAR(got, c.expected, c.relative * c.expected) << name << "(" << c.a << ", " << c.x << ")";
  }
}

// Runs work on a thread of its own and waits for it with a generous margin:
// a loop that cannot end fails the test instead of hanging the suite (the
// thread is left behind then).
bool FinishesWithin(std::chrono::seconds limit, std::function<void()> work) {
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
  };
  auto state = std::make_shared<State>();
  std::thread([state, work = std::move(work)] {
    work();
    std::lock_guard<std::mutex> lock(state->mutex);
    state->finished = true;
    state->done.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(state->mutex);
  return state->done.wait_for(lock, limit, [&] { return state->finished; });
}

TEST(IncompleteGamma, NaNEndsWithNaN) {
  // NaN never satisfies a convergence test: only the round limit ends the
  // series and the continued fraction.
  struct Case {
    const char* name;
    std::function<double()> call;
  } cases[] = {
      {"P(nan, 1)", [] { return IncompleteGamma(kNaN, 1); }},
      {"P(1, nan)", [] { return IncompleteGamma(1, kNaN); }},
      {"P(5, nan)", [] { return IncompleteGamma(5, kNaN); }},
      {"Q(nan, 2)", [] { return IncompleteGammaComplement(kNaN, 2); }},
      {"Q(2, nan)", [] { return IncompleteGammaComplement(2, kNaN); }},
      {"chi2(nan, 4)", [] { return ChiSquareProbability(kNaN, 4); }},
      {"chi2(4, nan)", [] { return ChiSquareProbability(4, kNaN); }},
      {"lgamma(nan)", [] { return LogGamma(kNaN); }},
  };
  for (const Case& c : cases) {
    auto result = std::make_shared<double>(0);
    ASSERT_TRUE(FinishesWithin(std::chrono::seconds(60), [result, call = c.call] { *result = call(); }))
        << c.name << " did not end";
    EXPECT_TRUE(std::isnan(*result)) << c.name << " = " << *result;
  }
}

// ---- Against SciPy -------------------------------------------------------------

// Prints the number of rows, then for every (a, x) of the grid, a x P(a, x) Q(a, x) the chi-square
// distribution function at 2x with 2a degrees, ln Gamma(a) and ln Gamma(x)
// (0 for x = 0). The distribution function is SciPy's own (chdtr, which
// scipy.stats.chi2.cdf calls) without loading scipy.stats, whose import is
// most of the run.
constexpr const char* kGammaReference = R"PY(
import math
from scipy import special
A = [0.5, 1, 1.5, 2, 2.5, 3, 5, 7.5, 10, 12.5, 13, 15, 25, 33.5, 34, 35, 50, 75, 100, 150, 199, 200]
A += [0.5 * (400 ** (i / 39)) for i in range(40)]
X = [0, 1e-6, 0.001, 0.03, 0.1, 0.5, 0.9, 1, 1.1, 2, 5, 10, 20, 50, 99, 100, 101, 150, 199, 200, 201,
     300, 500, 1000]
X += [0.001 * (1e6 ** (i / 59)) for i in range(60)]
print(len(set(A)) * len(set(X)))
for a in sorted(set(A)):
    for x in sorted(set(X)):
        print(repr(a), repr(x), repr(float(special.gammainc(a, x))), repr(float(special.gammaincc(a, x))),
              repr(float(special.chdtr(2 * a, 2 * x))), repr(math.lgamma(a)),
              repr(math.lgamma(x) if x > 0 else 0.0))
)PY";

// Within the promised accuracy; a reference below 1e-36 (where the routines
// answer 0 below their cut) wants a result below that as well.
::testing::AssertionResult CloseTo(double got, double expected, double relative) {
  if (std::fabs(expected) < 1e-36) {
    if (std::fabs(got) < 1e-36) return ::testing::AssertionSuccess();
  } else if (std::fabs(got - expected) <= relative * std::fabs(expected)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << got << " against " << expected << " (relative error "
                                       << std::fabs(got - expected) / std::fabs(expected) << ")";
}

TEST(GammaAgainstSciPy, GridWithinThePromisedAccuracy) {
  std::string out;
  ASSERT_EQ(testsupport::RunProgram({kPython, "-c", kGammaReference}, out), 0) << out;
  std::istringstream lines(out);
  size_t rows = 0, expectedRows = 0;
  ASSERT_TRUE(lines >> expectedRows) << out;
  EXPECT_GT(expectedRows, 4000u);
  double a, x, p, q, chi2, lgammaA, lgammaX;
  while (lines >> a >> x >> p >> q >> chi2 >> lgammaA >> lgammaX) {
    ++rows;
    EXPECT_TRUE(CloseTo(IncompleteGamma(a, x), p, kAccuracy)) << "P(" << a << ", " << x << ")";
    EXPECT_TRUE(CloseTo(IncompleteGammaComplement(a, x), q, kAccuracy)) << "Q(" << a << ", " << x << ")";
    EXPECT_TRUE(CloseTo(ChiSquareProbability(2 * x, 2 * a), chi2, kAccuracy))
        << "chi2(" << 2 * x << ", " << 2 * a << ")";
    EXPECT_NEAR(LogGamma(a), lgammaA, 1e-13 * std::max(1.0, std::fabs(lgammaA))) << "lgamma(" << a << ")";
    if (x > 0) {
      EXPECT_NEAR(LogGamma(x), lgammaX, 1e-13 * std::max(1.0, std::fabs(lgammaX))) << "lgamma(" << x << ")";
    }
  }
  EXPECT_EQ(rows, expectedRows) << "rows read; output:\n" << out.substr(0, 2000);
}

// ---- The strength order ----------------------------------------------------------

TEST(CompareWordStrength, IsAnOrder) {
  // Each pair in both orders: the answers must be opposite, so a sort gets a
  // consistent order. 0.25 and 0.75 are exactly as strong.
  struct Case {
    double a, b;
    int expected;
  } cases[] = {
      {0.25, 0.75, 0},  {0.75, 0.25, 0},  {0.5, 0.5, 0},    {0.1, 0.1, 0},    {0.375, 0.625, 0},
      {0.1, 0.6, -1},   {0.6, 0.1, 1},    {0.99, 0.02, -1}, {0.02, 0.99, 1},  {0.5, 0.51, 1},
      {0.51, 0.5, -1},  {0.3, 0.71, 1},   {0.71, 0.3, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareWordStrength(c.a, c.b), c.expected) << c.a << " against " << c.b;
    EXPECT_EQ(CompareWordStrength(c.a, c.b), -CompareWordStrength(c.b, c.a)) << c.a << " and " << c.b;
  }
}

TEST(SortByWordStrength, StrongestFirstTiesInMessageOrder) {
  std::vector<double> values = {0.5, 0.75, 0.9, 0.25, 0.1, 0.6, 0.4, 0.75, 0.01};
  SortByWordStrength(values);
  EXPECT_EQ(values, (std::vector<double>{0.01, 0.9, 0.1, 0.75, 0.25, 0.75, 0.6, 0.4, 0.5}));
}

TEST(CombineSpamProbabilities, TieAtTheCutIsDecidedByMessageOrder) {
  // 149 strong values, then two equally strong ones: the one listed first
  // enters as the 150th.
  std::vector<double> strong(149, 0.2);
  auto withTail = [&](double first, double second) {
    std::vector<double> v = strong;
    v.push_back(first);
    v.push_back(second);
    return v;
  };
  auto firstEnters = withTail(0.375, 0.625);
  auto secondEnters = withTail(0.625, 0.375);
  auto expectedFirst = withTail(0.375, 0.5);  // 0.5 is weakest: the 151st
  auto expectedSecond = withTail(0.625, 0.5);
  const double pFirst = CombineSpamProbabilities(firstEnters);
  const double pSecond = CombineSpamProbabilities(secondEnters);
  EXPECT_EQ(pFirst, CombineSpamProbabilities(expectedFirst));
  EXPECT_EQ(pSecond, CombineSpamProbabilities(expectedSecond));
  EXPECT_NE(pFirst, pSecond);
  // Every run gives the same answer.
  for (int i = 0; i < 5; ++i) {
    auto again = withTail(0.375, 0.625);
    EXPECT_EQ(CombineSpamProbabilities(again), pFirst);
  }
}

TEST(CombineSpamProbabilities, TakesTheFirst150OfTheStableSort) {
  // Few strength levels, so ties straddle the cut; each level has a value
  // on both sides of 0.5 to tell the tied values apart.
  const double levels[] = {0.0625, 0.9375, 0.125, 0.875, 0.25, 0.75, 0.375, 0.625, 0.5};
  std::mt19937 random(7);
  for (size_t size : {150u, 151u, 200u, 1024u}) {
    for (int round = 0; round < 20; ++round) {
      std::vector<double> values(size);
      for (double& v : values) v = levels[random() % std::size(levels)];
      std::vector<double> expected = values;
      SortByWordStrength(expected);
      expected.resize(std::min<size_t>(size, 150));
      std::vector<double> reference = expected;
      const double p = CombineSpamProbabilities(values);
      EXPECT_EQ(values, expected) << size << " values, round " << round;
      EXPECT_EQ(p, CombineSpamProbabilities(reference)) << size << " values, round " << round;
    }
  }
}

// ---- The combination -----------------------------------------------------------------

TEST(CombineWordProbabilities, NeutralMessagesGiveExactlyOneHalf) {
  const TWordCounts missing{false, 0, 0};
  struct Case {
    const char* why;
    std::vector<TWordCounts> words;
    double spamMessages, genuineMessages;
    bool ignoreMissing;
  } cases[] = {
      {"no words", {}, 10, 10, false},
      {"five missing words count 0.5 each", std::vector<TWordCounts>(5, missing), 10, 10, false},
      {"five missing words left out", std::vector<TWordCounts>(5, missing), 10, 10, true},
      {"found without counts", {{true, 0, 0}, {true, 0, 0}}, 10, 10, false},
      {"as frequent in both classes", {{true, 3, 6}, {true, 2, 4}, {true, 7, 14}}, 10, 20, false},
      {"an empty database", {{false, 0, 0}, {false, 0, 0}}, 0, 0, false},
      {"an empty database, missing left out", {{false, 0, 0}}, 0, 0, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CombineWordProbabilities(c.words, c.spamMessages, c.genuineMessages, c.ignoreMissing), 0.5) << c.why;  // Equal sides give 0.5 whatever their value ((1 + X - Y) / 2 would not).
  for (size_t n = 1; n <= 160; ++n) {
    const std::vector<TWordCounts> neutral(n, TWordCounts{true, 1, 2});
    EXPECT_EQ(CombineWordProbabilities(neutral, 5, 10, false), 0.5) << n << " neutral words";
  }
}

TEST(CombineWordProbabilities, OneSpamWord) {
  // Spam count 10, genuine 0, ten messages of each: f = 10.225 / 10.45, and
  // with one word the chi-square sides make p = f.
  const double p = CombineWordProbabilities({{true, 10, 0}}, 10, 10, false);
  EXPECT_NEAR(p, 10.225 / 10.45, 1e-9);
  EXPECT_NEAR(p, 0.978, 0.0005);
  EXPECT_NEAR(CombineWordProbabilities({{true, 0, 10}}, 10, 10, false), 1 - 10.225 / 10.45, 1e-9);
}

TEST(CombineWordProbabilities, ZeroMessageTotalsCountAsOne) {
  const std::vector<TWordCounts> words = {{true, 3, 0}, {true, 0, 1}, {true, 2, 2}, {false, 0, 0}};
  EXPECT_EQ(CombineWordProbabilities(words, 0, 0, false), CombineWordProbabilities(words, 1, 1, false));
  EXPECT_EQ(CombineWordProbabilities(words, 0, 7, false), CombineWordProbabilities(words, 1, 7, false));
  EXPECT_EQ(CombineWordProbabilities(words, 7, 0, true), CombineWordProbabilities(words, 7, 1, true));
}

TEST(CombineWordProbabilities, MissingWordsLeftOutOrNeutral) {
  const std::vector<TWordCounts> found = {{true, 9, 1}, {true, 4, 0}};
  // The same two words with three missing ones between them.
  const std::vector<TWordCounts> withMissing = {found[0], {false, 0, 0}, {false, 0, 0}, {false, 0, 0}, found[1]};
  // Left out: as if they were not there.
  EXPECT_EQ(CombineWordProbabilities(withMissing, 20, 20, true), CombineWordProbabilities(found, 20, 20, false));
  // Counted as 0.5: they add degrees of freedom and pull p towards 0.5.
  const double neutral = CombineWordProbabilities(withMissing, 20, 20, false);
  const double without = CombineWordProbabilities(found, 20, 20, false);
  EXPECT_GT(without, neutral);
  EXPECT_GT(neutral, 0.5);
}

TEST(CombineWordProbabilities, OnlyTheStrongest150Enter) {
  // 150 strong words decide; 50 weaker ones after them change nothing,
  // wherever they stand in the message.
  std::vector<TWordCounts> strong;
  for (int i = 0; i < 150; ++i) strong.push_back({true, double(20 + i % 7), double(i % 5)});
  std::vector<TWordCounts> more = strong;
  for (int i = 0; i < 50; ++i) more.insert(more.begin() + 3 * i, TWordCounts{true, double(i % 3), double(i % 2)});
  const double p = CombineWordProbabilities(strong, 100, 100, false);
  EXPECT_EQ(CombineWordProbabilities(more, 100, 100, false), p);
  EXPECT_GT(p, 0.99);
}

// Reads sets of word counts from the file named by its argument ("S G
// IGNORE N" then N lines "FOUND SPAM GENUINE") and prints p of each,
// computed from the formulas with plain logarithm sums (the chi-square
// distribution function as SciPy's chdtr).
constexpr const char* kCombinationReference = R"PY(
import math, sys
from scipy import special
tokens = open(sys.argv[1]).read().split()
pos = 0
def take():
    global pos
    pos += 1
    return tokens[pos - 1]
while pos < len(tokens):
    S, G, ignore, n = float(take()), float(take()), take() == "1", int(take())
    S = S or 1.0
    G = G or 1.0
    fs = []
    for _ in range(n):
        found, a, b = take() == "1", float(take()), float(take())
        if not found:
            if not ignore:
                fs.append(0.5)
            continue
        ps, pg = a / S, b / G
        w = 0.5 if ps + pg == 0 else ps / (ps + pg)
        m = a + b
        fs.append((0.45 * 0.5 + m * w) / (0.45 + m))
    fs.sort(key=lambda f: -abs(f - 0.5))  # stable: message order for ties
    fs = fs[:150]
    k = len(fs)
    if k == 0:
        print(repr(0.5), 0)
        continue
    l1 = math.fsum(math.log(f) for f in fs)
    l2 = math.fsum(math.log1p(-f) for f in fs)
    X = special.chdtr(2 * k, -2 * l2)
    Y = special.chdtr(2 * k, -2 * l1)
    print(repr(float(0.5 + (X - Y) / 2)), k)
)PY";

TEST(CombineWordProbabilities, MatchesARecomputationFromTheFormulas) {
  struct Set {
    const char* why;
    std::vector<TWordCounts> words;
    double spamMessages, genuineMessages;
    bool ignoreMissing;
    size_t entering;  // values that enter (at most 150)
  };
  std::vector<Set> sets;
  sets.push_back({"one spam word", {{true, 10, 0}}, 10, 10, false, 1});
  const std::vector<TWordCounts> mixed = {
      {true, 5, 0},   {true, 0, 7},  {false, 0, 0}, {true, 5, 0}, {true, 100, 1}, {true, 1, 100},
      {true, 0, 0},   {true, 3, 4},  {false, 0, 0}, {true, 12, 30}, {true, 2, 0},  {true, 40, 41},
  };
  sets.push_back({"mixed, a word listed twice, missing as 0.5", mixed, 40, 60, false, 12});
  sets.push_back({"mixed, missing left out", mixed, 40, 60, true, 10});
  sets.push_back({"empty totals", mixed, 0, 0, false, 12});
  std::vector<TWordCounts> many;
  for (int i = 0; i < 200; ++i) many.push_back({i % 13 != 0, double(i * 7 % 23), double(i * 11 % 31)});
  sets.push_back({"200 words", many, 120, 340, false, 150});
  sets.push_back({"200 words, missing left out", many, 120, 340, true, 150});
  // Products that leave the range of doubles: 150 values of about 0.0069
  // multiply to e^-745.7, which a product reaches in a step straight to 0.
  sets.push_back({"genuine words past underflow", std::vector<TWordCounts>(150, {true, 0, 32}), 10, 10, false, 150});
  sets.push_back({"spam words past underflow", std::vector<TWordCounts>(150, {true, 32, 0}), 10, 10, false, 150});
  std::vector<TWordCounts> huge;
  for (int i = 0; i < 160; ++i) huge.push_back({true, i % 2 ? 1e6 : 0.0, i % 2 ? 0.0 : 3e6 + i});
  sets.push_back({"huge counts both ways", huge, 1e5, 2e5, false, 150});
  std::vector<TWordCounts> leaning;
  for (int i = 0; i < 150; ++i) leaning.push_back({true, double(i % 4), double(30 + i % 9)});
  sets.push_back({"genuine-leaning words", leaning, 500, 800, false, 150});

  TempDir dir;
  std::ostringstream text;
  text.precision(17);
  for (const Set& s : sets) {
    text << s.spamMessages << ' ' << s.genuineMessages << ' ' << s.ignoreMissing << ' ' << s.words.size() << '\n';
    for (const TWordCounts& w : s.words) text << w.found << ' ' << w.spam << ' ' << w.genuine << '\n';
  }
  dir.Put("sets", text.str());
  std::string out;
  ASSERT_EQ(testsupport::RunProgram({kPython, "-c", kCombinationReference, dir.Lx("sets")}, out), 0) << out;
  std::istringstream lines(out);
  for (const Set& s : sets) {
    double expected = 0;
    size_t entering = 0;
    ASSERT_TRUE(lines >> expected >> entering) << s.why << "\n" << out;
    EXPECT_EQ(entering, s.entering) << s.why;
    const double p = CombineWordProbabilities(s.words, s.spamMessages, s.genuineMessages, s.ignoreMissing);
    EXPECT_NEAR(p, expected, 1e-8) << s.why;
  }
  // The underflowing sets are clear cases, not undecided ones.
  EXPECT_LT(CombineWordProbabilities(sets[6].words, 10, 10, false), 1e-6);
  EXPECT_GT(CombineWordProbabilities(sets[7].words, 10, 10, false), 1 - 1e-6);
}

}  // namespace bayesian_scoring_test
