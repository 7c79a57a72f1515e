// tolvane-delivery's antispam scope commands: one address by the scope
// mode, the context's recipients, and a roster of an unknown account.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_antispam_scope_test {

using testsupport::ToolResult;

// Adds nothing to the base fixture; the type only gives these tests their own suite name.
class DeliveryToolAntispamScope : public deliverytest::DeliveryToolTest {};

TEST_F(DeliveryToolAntispamScope, AnswersByTheScopeMode) {
  AddJoe();
  struct Row {
    std::vector<std::string> args;
    const char* out;
  };
  // Three rows share the list nobody, joe under mode 8: with --any the answer is 1 because joe
  // passes, without it 0, and with current=1 it is 1 again, as position 1 counted from zero is
  // joe.
  const Row rows[] = {
      {{"--set", "188=8", "antispam-user", "joe@local.test"}, "1\n"},  // the account's switch is on
      {{"--set", "188=8", "antispam-user", "nobody@local.test"}, "0\n"},  // no account: SpamBypassNonUsers
      {{"--set", "188=6", "antispam-user", "joe@local.test"}, "0\n"},  // not a mode
      {{"--set", "188=4", "antispam-user", "x@foreign.example"}, "1\n"},  // foreign: OutgoingRules 0
      {{"--set", "188=8", "antispam-user", "nobody@local.test", "--account", "joe@local.test"}, "1\n"},
      {{"--set", "188=8", "--ctx", "rcpts=<nobody@local.test>;<joe@local.test>", "antispam-rcpts", "--any"}, "1\n"},
      {{"--set", "188=8", "--ctx", "rcpts=<nobody@local.test>;<joe@local.test>", "antispam-rcpts"}, "0\n"},
      {{"--set", "188=8", "--ctx", "rcpts=<nobody@local.test>;<joe@local.test>", "--ctx", "current=1",
        "antispam-rcpts"},
       "1\n"},
      {{"--set", "188=8", "--ctx", "rcptcmd=joe@local.test", "antispam-rcpts", "--current"}, "1\n"},
      {{"--set", "188=8", "--ctx", "rcpts=", "antispam-rcpts", "--any"}, "0\n"},  // no recipient
  };
  for (const Row& row : rows) {
    const ToolResult t = Run(row.args);
    // The verdict is read from the output, not the exit code: a "0" answer still has to exit with
    // 0.
    EXPECT_EQ(t.code, 0) << testsupport::Joined(row.args) << ": " << t.err;
    EXPECT_EQ(t.out, row.out) << testsupport::Joined(row.args);
  }
  EXPECT_EQ(Run({"roster", "nobody@local.test", "friend@example.org"}).code, 1);
  EXPECT_EQ(Run({"roster", "joe@local.test", "friend@example.org"}).out, "0\n") << "no roster file";
  // An option lacking its value must exit with 2, which keeps a malformed command line distinct
  // from an unknown account, which exits with 1.
  EXPECT_EQ(Run({"antispam-user", "a@b", "--account"}).code, 2);
  EXPECT_EQ(Run({"antispam-user", "a@b", "--account", "nobody@local.test"}).code, 1);
}

}  // namespace delivery_tool_antispam_scope_test
