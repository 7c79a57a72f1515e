// tolvane-delivery's gamma: the numeric routines of the Bayesian filter
// (log-gamma, the regularised incomplete gamma functions, the chi-square
// distribution function) on numbers given as text, printed with 17
// significant digits so a reference tool can compare them.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "delivery/DeliveryTool.h"
#include "filtering/bayes/BayesianScoring.h"

namespace {

// A whole word as a double (strtod's forms, "nan" and "inf" included).
bool ParseGammaArgument(const std::string& word, double& value) {
  if (word.empty()) return false;
  char* end = nullptr;
  value = std::strtod(word.c_str(), &end);
  return end == word.c_str() + word.size();
}

std::string SeventeenDigits(double value) {
  if (std::isnan(value)) return "nan";  // whatever its sign bit
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", value);
  return buf;
}

// gamma lgamma X | igamma A X | igammac A X | chi2 X DF
int GammaCommand(const std::vector<std::string>& args) {
  const char* kUse = "gamma wants lgamma X | igamma A X | igammac A X | chi2 X DF";
  const std::string& what = args[0];
  const size_t want = what == "lgamma" ? 2 : (what == "igamma" || what == "igammac" || what == "chi2") ? 3 : 0;
  if (want == 0 || args.size() != want) return probe::BadUse(kUse);
  double numbers[2] = {0, 0};
  for (size_t i = 1; i < want; ++i)
    if (!ParseGammaArgument(args[i], numbers[i - 1])) return probe::BadUse("gamma: not a number: " + args[i]);
  const double first = numbers[0], second = numbers[1];
  double result = 0;
  if (what == "lgamma")
    result = LogGamma(first);
  else if (what == "igamma")
    result = IncompleteGamma(first, second);
  else if (what == "igammac")
    result = IncompleteGammaComplement(first, second);
  else
    result = ChiSquareProbability(first, second);
  return deliverytool::PrintLine(SeventeenDigits(result));
}

const ProbeCommand kBayesGammaCommands[] = {
    {"gamma", 2, 3,
     "gamma lgamma X | igamma A X | igammac A X | chi2 X DF   ln|Gamma(X)|, P(A, X), Q(A, X) or "
     "P(chi-square with DF degrees <= X), 17 significant digits",
     GammaCommand},
};

}  // namespace
