// Drives the tolvane-expr program (build/bin) and checks what it writes to
// standard output and standard error, and its exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ToolSupport.h"

namespace {

using testsupport::ToolResult;

// Runs the tool with the arguments; nothing on standard input.
ToolResult RunExprTool(const std::vector<std::string>& args) {
  return testsupport::RunBuiltTool("tolvane-expr", args);
}

// Each case must exit with 0, print the value and one newline, and leave standard error empty. The
// quoted '42' comes out without its quotes.
TEST(ExpressionTool, PrintsTheValue) {
  struct {
    const char* expr;
    const char* out;
  } cases[] = {
      {"( 5  >  3 ) and not false", "1\n"},
      {"'john'  =  'john' ", "1\n"},
      {"2 * 3 + 4", "10\n"},
      {"-5", "-5\n"},  // an argument starting with "-" is an expression
      {"-9223372036854775807 - 1", "-9223372036854775808\n"},
      {"'42'", "42\n"},
  };
  for (const auto& c : cases) {
    // The braces make a list of one element, so an expression with spaces stays a single argument.
    ToolResult r = RunExprTool({c.expr});
    EXPECT_EQ(r.code, 0) << c.expr << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.expr;
    EXPECT_EQ(r.err, "") << c.expr;
  }
}

// Positions count characters from 1: in "1 / 0" the slash is the third, in "1 < 2 < 3" the second
// "<" is the seventh. An empty argument still counts as an expression, so it ends with 1, not with
// the usage status 2.
TEST(ExpressionTool, ReportsABadExpression) {
  struct {
    const char* expr;
    const char* err;
  } cases[] = {
      {"1 / 0", "tolvane-expr: division by zero at position 3\n"},
      {"1 < 2 < 3", "tolvane-expr: syntax error at position 7: comparisons do not chain; add parentheses\n"},
      {"'abc", "tolvane-expr: unterminated string starting at position 1\n"},
      {"", "tolvane-expr: empty expression\n"},
  };
  for (const auto& c : cases) {
    ToolResult r = RunExprTool({c.expr});
    EXPECT_EQ(r.code, 1) << c.expr;
    EXPECT_EQ(r.out, "") << c.expr;
    EXPECT_EQ(r.err, c.err) << c.expr;
  }
}

TEST(ExpressionTool, WrongUseExitsTwoWithUsage) {
  // No argument and two arguments: exactly one is accepted.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"1", "2"}}) {
    ToolResult r = RunExprTool(args);
    EXPECT_EQ(r.code, 2) << args.size() << " arguments";
    EXPECT_EQ(r.out, "");
    // Only the usage line is looked for, so text around it may change.
    EXPECT_NE(r.err.find("usage: tolvane-expr EXPR"), std::string::npos) << r.err;
  }
  // Though it starts with "-" like "-5", this is taken as an option, and its usage text goes to
  // standard output.
  ToolResult help = RunExprTool({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("usage: tolvane-expr EXPR"), std::string::npos) << help.out;
}

}  // namespace
