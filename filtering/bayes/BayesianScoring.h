// The numbers of the Bayesian filter: the chi-square (Fisher) combination of
// per-word spam probabilities in Robinson's form, and the routines under it
// (log-gamma, the regularised incomplete gamma functions, the chi-square
// distribution function).
//
// Everything here is a pure function of its arguments: no lock, no state.
// The caller that scores a message against the shared word database looks
// the words up (under the locks it needs) and passes their counts here.
#pragma once
#include <cstddef>
#include <vector>

// Constants of the combination.
constexpr double kBayesPriorStrength = 0.45;       // s
constexpr double kBayesPriorProbability = 0.5;     // x (s x = 0.225)
constexpr std::size_t kBayesMaxWordsEntering = 150;  // the strongest values only
constexpr double kBayesNeutralProbability = 0.5;  // a missing word; a message without words

// The database counts of one word occurrence of the message (a word listed
// twice in the message is passed twice). found: the word table (or its
// companion) has the word; spam and genuine are the summed counts then.
struct TWordCounts {
  bool found = false;
  double spam = 0;
  double genuine = 0;
};

// The smoothed spam probability f of one found word against S spam and G
// genuine messages (each already at least 1): w := ps / (ps + pg), or 0.5
// when both are 0; n := a + b; f := (0.225 + n w) / (0.45 + n).
double WordSpamProbability(double spam, double genuine, double spamMessages, double genuineMessages);

// The probability (0 genuine, 0.5 undecided, 1 spam) that a message with
// these words is spam, against a database of spamMessages spam and
// genuineMessages genuine messages (companion figures already added; 0 is
// taken as 1). Missing words are left out when ignoreMissing is set, else
// they count 0.5. At most the 150 strongest values enter; ties of strength
// keep message order. No usable word: 0.5.
double CombineWordProbabilities(const std::vector<TWordCounts>& words, double spamMessages,
                                double genuineMessages, bool ignoreMissing);

// The combination of values already computed (each in (0, 1)), in the
// order given: sorts them by strength (stable), takes the first 150 and
// folds the products. Empty: 0.5. values is reordered and cut to 150.
double CombineSpamProbabilities(std::vector<double>& values);

// The order of word strength |f - 0.5|: -1 when a is stronger than b, 1
// when it is weaker, 0 when both are equally strong (0.3 and 0.7 too).
int CompareWordStrength(double a, double b);

// Sorts values strongest first; equally strong values keep their order.
void SortByWordStrength(std::vector<double>& values);

// P(chi-square with df degrees of freedom <= x) = IncompleteGamma(df/2, x/2).
double ChiSquareProbability(double x, double df);

// The regularised lower incomplete gamma function P(a, x): 0 when x <= 0 or
// a <= 0; results whose leading factor is below e^-87.33655 are 0; about
// 1.2e-7 relative accuracy. NaN arguments give NaN (never a hang).
double IncompleteGamma(double a, double x);

// Q(a, x) = 1 - P(a, x): 1 when x <= 0 or a <= 0; otherwise as above.
double IncompleteGammaComplement(double a, double x);

// ln |Gamma(x)|; 0 for x = 0, for negative whole numbers and above 1.0383e36.
double LogGamma(double x);
