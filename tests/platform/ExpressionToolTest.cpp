// Drives the tolvane-expr program (build/bin) and checks what it writes to
// standard output and standard error, and its exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/Process.h"
#include "support/TestSupport.h"

namespace {

struct ToolResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the tool with the arguments (no shell), its two outputs kept apart
// in files of a temporary folder.
ToolResult RunTool(const std::vector<std::string>& args) {
  ToolResult r;
  testsupport::TempDir dir;
  int out = ::open(dir.Lx("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = ::open(dir.Lx("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  platform::ProcessOptions options;
  options.argv = {testsupport::BuildDir() + "/bin/tolvane-expr"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdOut = out;
  options.stdErr = err;
  platform::ChildProcess child;
  if (out >= 0 && err >= 0 && child.Start(options) && !child.Wait(60000, r.code)) r.code = -1;
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
  r.out = testsupport::ReadWholeFile(dir.Lx("out"));
  r.err = testsupport::ReadWholeFile(dir.Lx("err"));
  return r;
}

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
    ToolResult r = RunTool({c.expr});
    EXPECT_EQ(r.code, 0) << c.expr << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.expr;
    EXPECT_EQ(r.err, "") << c.expr;
  }
}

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
    ToolResult r = RunTool({c.expr});
    EXPECT_EQ(r.code, 1) << c.expr;
    EXPECT_EQ(r.out, "") << c.expr;
    EXPECT_EQ(r.err, c.err) << c.expr;
  }
}

TEST(ExpressionTool, WrongUseExitsTwoWithUsage) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"1", "2"}}) {
    ToolResult r = RunTool(args);
    EXPECT_EQ(r.code, 2) << args.size() << " arguments";
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: tolvane-expr EXPR"), std::string::npos) << r.err;
  }
  ToolResult help = RunTool({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("usage: tolvane-expr EXPR"), std::string::npos) << help.out;
}

}  // namespace
