// tolvane-delivery's gamma: the Bayesian filter's numeric routines from the
// command line, compared with SciPy, with their edge cases and bad use.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_bayes_gamma_test {

using deliverytest::WithoutLineEnd;
using testsupport::ToolResult;

class DeliveryToolBayesGamma : public deliverytest::DeliveryToolTest {};

// Prints the reference of each command given as an argument ("lgamma X",
// "igamma A X", "igammac A X", "chi2 X DF"), a line each.
constexpr const char* kReference = R"PY(
import math, sys
from scipy import special, stats
for command in sys.argv[1:]:
    what, *n = command.split()
    n = [float(v) for v in n]
    if what == "lgamma":
        print(repr(math.lgamma(n[0])))
    elif what == "igamma":
        print(repr(float(special.gammainc(n[0], n[1]))))
    elif what == "igammac":
        print(repr(float(special.gammaincc(n[0], n[1]))))
    else:
        print(repr(float(stats.chi2.cdf(n[0], n[1]))))
)PY";

TEST_F(DeliveryToolBayesGamma, PrintsSeventeenDigitsCloseToSciPy) {
  const std::vector<std::string> commands = {
      "lgamma 0.5", "lgamma 171.5",   "lgamma -2.5",  "igamma 1 1",      "igamma 200 199",
      "igamma 0.5 0.9", "igammac 3 50", "igammac 0.6 1.1", "chi2 300 300", "chi2 3.84 1",
  };
  std::vector<std::string> argv = {testsupport::kPython, "-c", kReference};
  argv.insert(argv.end(), commands.begin(), commands.end());
  std::string out;
  ASSERT_EQ(testsupport::RunProgram(argv, out), 0) << out;
  std::istringstream references(out);
  for (const std::string& command : commands) {
    double expected = 0;
    ASSERT_TRUE(references >> expected) << out;
    std::vector<std::string> args = {"gamma"};
    std::istringstream words(command);
    for (std::string w; words >> w;) args.push_back(w);
    const ToolResult t = Run(args);
    ASSERT_EQ(t.code, 0) << command << ": " << t.err;
    const std::string printed = WithoutLineEnd(t.out);
    char* end = nullptr;
    const double got = std::strtod(printed.c_str(), &end);
    EXPECT_EQ(*end, '\0') << command << " printed " << t.out;
    EXPECT_NEAR(got, expected, 1.2e-7 * std::fabs(expected)) << command;
    // 17 significant digits: the printed text reads back as the same double.
    char again[64];
    std::snprintf(again, sizeof again, "%.17g", got);
    EXPECT_EQ(printed, again) << command;
  }
}

TEST_F(DeliveryToolBayesGamma, EdgeCasesAndBadUse) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* out;  // the whole line, or the start of standard error for bad use
  } cases[] = {
      {{"lgamma", "1"}, 0, "0"},
      {{"lgamma", "-3"}, 0, "0"},
      {{"lgamma", "2e36"}, 0, "0"},
      {{"chi2", "0", "7"}, 0, "0"},
      {{"igamma", "200", "1"}, 0, "0"},  // below the cut
      {{"igammac", "0", "1"}, 0, "1"},
      {{"igamma", "nan", "1"}, 0, "nan"},
      {{"igammac", "2", "nan"}, 0, "nan"},
      {{"chi2", "inf", "4"}, 0, "1"},
      {{"lgamma"}, 2, "tolvane-delivery"},
      {{"igamma", "1"}, 2, "tolvane-delivery"},
      {{"chi2", "1", "2", "3"}, 2, "tolvane-delivery"},
      {{"beta", "1", "2"}, 2, "tolvane-delivery"},
      {{"igamma", "1", "x"}, 2, "tolvane-delivery"},
      {{"lgamma", ""}, 2, "tolvane-delivery"},
      {{"lgamma", "1.5abc"}, 2, "tolvane-delivery"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"gamma"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolResult t = Run(args);
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    EXPECT_EQ(t.code, c.code) << "gamma" << shown << ": " << t.out << t.err;
    if (c.code == 0)
      EXPECT_EQ(WithoutLineEnd(t.out), c.out) << "gamma" << shown;
    else
      EXPECT_EQ(t.err.rfind(c.out, 0), 0u) << "gamma" << shown << ": " << t.err;
  }
}

}  // namespace delivery_tool_bayes_gamma_test
