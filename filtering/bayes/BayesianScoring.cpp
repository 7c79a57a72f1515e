// The Bayesian filter's numbers. Divided into: the combination of word
// probabilities (smoothing, the strength order, the folded products), the
// chi-square distribution function over the regularised incomplete gamma
// functions (power series and continued fraction), and log-gamma (a rational
// form below 13, Stirling's form above, reflection for negative arguments).
#include "filtering/bayes/BayesianScoring.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace {

// The accuracy the incomplete gamma functions promise (relative), and the
// change of the series or continued fraction at which they stop: a last
// step of 1.192093e-7 leaves a remainder several times that near x = a, and
// 1 - P magnifies the error of P where Q is small, so they run on to 1/1024
// of it (a few rounds more).
constexpr double kGammaTolerance = 1.192093e-7;
constexpr double kGammaStopChange = kGammaTolerance / 1024;
// Below this the leading factor e^(a ln x - x - ln Gamma(a)) counts as 0.
constexpr double kGammaExponentCut = -87.33655;
// The continued fraction's terms are rescaled when they pass 2^63.
constexpr double kGammaBig = 9223372036854775808.0;
constexpr double kGammaBigInverse = 1.0 / kGammaBig;
// Both loops stop after this many rounds whatever their state, so a NaN
// argument cannot hang a check. Finite arguments converge long before (the
// series needs about sqrt(32 a) rounds at its slowest, x close to a).
constexpr int kGammaRoundLimit = 1000000;

// ln of the square root of 2 pi.
constexpr double kGammaLogSqrtTwoPi = 0.91893853320467274;
constexpr double kGammaLogPi = 1.14472988584940017414;
constexpr double kGammaPi = 3.14159265358979323846;

// Polynomial coefficients, highest power first.
constexpr double kStirlingA[] = {
    0.0048850261424322706, -0.001880801938119377,  0.00084127232973224976, -0.00059523458517656881,
    0.00079365077958550706, -0.0027777777777503497, 0.083333333333333315,
};
constexpr double kRationalB[] = {
    -2163.690827643813,  -87238.715228435118, -1104326.8146914642, -6111225.0120052146,
    -16255680.625437006, -20039374.181038152, -8875666.7836507037,
};
// Leading coefficient 1 left out.
constexpr double kRationalC[] = {
    -513.94814844353698, -34035.708405343044, -622744.11640662199, -4814940.3794118818,
    -17854332.87045078,  -31386464.076561827, -20993367.17757896,
};
// 1 / Gamma(1 + u) near u = 0.
constexpr double kReciprocalR[] = {
    -0.00119394505138151, 0.0072205994780369098, -0.0096220233604062712,
    -0.042197733607059154, 0.16653861137208051,  -0.042002635034033439,
    -0.65587807152025401, 0.57721566490153287,   1,
};
// For negative arguments: S(v) = -R(-v).
constexpr double kReciprocalS[] = {
    0.0011333741672438944, 0.0072208372618931703, 0.0096219111550359775,
    -0.042197733437311917, -0.16653861139444134,  -0.04200263503402113,
    0.65587807152025368,   0.57721566490153287,   -1,
};

// Horner's rule, highest power first; leadingOne: a leading 1 not listed.
template <std::size_t N>
double GammaPolynomial(const double (&coefficients)[N], double x, bool leadingOne = false) {
  double result = leadingOne ? 1.0 : 0.0;
  for (double c : coefficients) result = result * x + c;
  return result;
}

double StirlingLogGamma(double x) {
  double result = (x - 0.5) * std::log(x) - x + kGammaLogSqrtTwoPi;
  if (x <= 1e10) result += GammaPolynomial(kStirlingA, 1.0 / (x * x)) / x;
  return result;
}

// The leading factor of both incomplete gamma functions, or 0 below the cut.
double GammaLeadingFactor(double a, double x) {
  double e = a * std::log(x) - x - LogGamma(a);
  if (e < kGammaExponentCut) return 0;
  return std::exp(e);
}

// Products of word probabilities are folded into logarithms below this.
constexpr double kBayesFoldBelow = 1e-200;

bool WordStrongerThan(double a, double b) { return std::fabs(a - 0.5) > std::fabs(b - 0.5); }

}  // namespace

double LogGamma(double x) {
  if (x == 0 || x > 1.0383e36) return 0;
  if (x < 0 && x == std::floor(x)) return 0;
  if (std::fabs(x) > 34) {
    if (x > 0) return StirlingLogGamma(x);
    double q = -x;
    double i = std::trunc(q);
    double z = q - i;
    if (z > 0.5) z = i + 1 - q;
    z = q * std::sin(kGammaPi * z);
    if (z == 0) return 0;
    return kGammaLogPi - std::log(std::fabs(z)) - StirlingLogGamma(q);
  }
  if (x < 13) {
    double u = x;
    double z = 1;
    while (u >= 3) {
      u -= 1;
      z *= u;
    }
    while (u < 2) {
      if (std::fabs(u) <= 0.03125) {
        if (u > 0) return std::log(std::fabs(z / (u * GammaPolynomial(kReciprocalR, u))));
        double v = -u;
        return std::log(std::fabs(z / (v * GammaPolynomial(kReciprocalS, v))));
      }
      z /= u;
      u += 1;
    }
    if (u == 2) return std::log(std::fabs(z));
    double t = u - 2;
    return t * GammaPolynomial(kRationalB, t) / GammaPolynomial(kRationalC, t, true) + std::log(std::fabs(z));
  }
  return StirlingLogGamma(x);
}

double IncompleteGamma(double a, double x) {
  if (x <= 0 || a <= 0) return 0;
  if (x > 1 && x > a) return 1 - IncompleteGammaComplement(a, x);
  double e = GammaLeadingFactor(a, x);
  if (e == 0) return 0;
  double r = a;
  double c = 1;
  double sum = 1;
  for (int round = 0; round < kGammaRoundLimit; ++round) {
    r += 1;
    c *= x / r;
    sum += c;
    if (c / sum <= kGammaStopChange) break;
  }
  return sum * e / a;
}

double IncompleteGammaComplement(double a, double x) {
  if (x <= 0 || a <= 0) return 1;
  if (x < 1 || x < a) return 1 - IncompleteGamma(a, x);
  if (std::isinf(x)) return 0;
  double e = GammaLeadingFactor(a, x);
  if (e == 0) return 0;
  double y = 1 - a;
  double z = x + y + 1;
  double c = 0;
  double p2 = 1;
  double q2 = x;
  double p1 = x + 1;
  double q1 = z * x;
  double ans = p1 / q1;
  for (int round = 0; round < kGammaRoundLimit; ++round) {
    c += 1;
    y += 1;
    z += 2;
    double yc = y * c;
    double pk = p1 * z - p2 * yc;
    double qk = q1 * z - q2 * yc;
    double t = 1;
    if (qk != 0) {
      double r = pk / qk;
      t = std::fabs((ans - r) / r);
      ans = r;
    }
    p2 = p1;
    p1 = pk;
    q2 = q1;
    q1 = qk;
    if (std::fabs(pk) > kGammaBig) {
      p2 *= kGammaBigInverse;
      p1 *= kGammaBigInverse;
      q2 *= kGammaBigInverse;
      q1 *= kGammaBigInverse;
    }
    if (t <= kGammaStopChange) break;
  }
  return ans * e;
}

double ChiSquareProbability(double x, double df) { return IncompleteGamma(df / 2, x / 2); }

int CompareWordStrength(double a, double b) {
  if (WordStrongerThan(a, b)) return -1;
  if (WordStrongerThan(b, a)) return 1;
  return 0;
}

void SortByWordStrength(std::vector<double>& values) { std::stable_sort(values.begin(), values.end(), WordStrongerThan); }

double WordSpamProbability(double spam, double genuine, double spamMessages, double genuineMessages) {
  double ps = spam / spamMessages;
  double pg = genuine / genuineMessages;
  double w = ps + pg == 0 ? kBayesPriorProbability : ps / (ps + pg);
  double n = spam + genuine;
  return (kBayesPriorStrength * kBayesPriorProbability + n * w) / (kBayesPriorStrength + n);
}

namespace {

// Keeps the 150 strongest values, in message order (the first of equally
// strong ones at the cut), in linear time: what the first 150 of the whole
// stable sort would be, without sorting the rest.
void KeepStrongestWords(std::vector<double>& values) {
  if (values.size() <= kBayesMaxWordsEntering) return;
  std::vector<double> strengths(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) strengths[i] = std::fabs(values[i] - 0.5);
  std::vector<double> ranked = strengths;
  auto cut = ranked.begin() + (kBayesMaxWordsEntering - 1);
  std::nth_element(ranked.begin(), cut, ranked.end(), std::greater<double>());
  const double weakest = *cut;
  std::size_t stronger = 0;
  for (double s : strengths) stronger += s > weakest;
  std::size_t ties = kBayesMaxWordsEntering - stronger;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    bool keep = strengths[i] > weakest;
    if (!keep && strengths[i] == weakest && ties > 0) {
      keep = true;
      --ties;
    }
    if (keep) values[kept++] = values[i];
  }
  values.resize(kept);
}

}  // namespace

double CombineSpamProbabilities(std::vector<double>& values) {
  KeepStrongestWords(values);
  SortByWordStrength(values);
  std::size_t k = values.size();
  if (k == 0) return kBayesNeutralProbability;
  double p1 = 1, p2 = 1, l1 = 0, l2 = 0;
  // A product about to fall below 1e-200 goes into its log sum instead and
  // restarts at 1. Folding only once a product has reached the smallest
  // double would lose it whole when a multiplication jumps straight to 0
  // (150 values of 0.0069 do), leaving an undecided 0.5 for a clear message.
  auto multiply = [](double& product, double& logSum, double factor) {
    const double next = product * factor;
    if (next >= kBayesFoldBelow) {
      product = next;
      return;
    }
    logSum += std::log(product) + std::log(factor);
    product = 1;
  };
  for (std::size_t i = 0; i < k; ++i) {
    multiply(p1, l1, values[i]);
    multiply(p2, l2, 1 - values[i]);
  }
  l1 += std::log(p1);
  l2 += std::log(p2);
  double df = 2.0 * static_cast<double>(k);
  double spamSide = ChiSquareProbability(-2 * l2, df);
  double genuineSide = ChiSquareProbability(-2 * l1, df);
  // 0.5 + (X - Y) / 2 keeps equal sides at exactly 0.5.
  return 0.5 + (spamSide - genuineSide) / 2;
}

double CombineWordProbabilities(const std::vector<TWordCounts>& words, double spamMessages,
                                double genuineMessages, bool ignoreMissing) {
  if (spamMessages == 0) spamMessages = 1;
  if (genuineMessages == 0) genuineMessages = 1;
  std::vector<double> values;
  values.reserve(words.size());
  for (const TWordCounts& word : words) {
    if (word.found)
      values.push_back(WordSpamProbability(word.spam, word.genuine, spamMessages, genuineMessages));
    else if (!ignoreMissing)
      values.push_back(kBayesNeutralProbability);
  }
  return CombineSpamProbabilities(values);
}
