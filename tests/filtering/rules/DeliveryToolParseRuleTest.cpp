// tolvane-delivery's parse-rule: a few lines of a rules file through the
// hook table of a linked program, and a current level it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_parse_rule_test {

using testsupport::ToolResult;

class DeliveryToolParseRule : public deliverytest::DeliveryToolTest {};

TEST_F(DeliveryToolParseRule, SplitsTheLineFormsThroughTheHookTable) {
  struct Row {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Row> rows = {
      {{"4"}, "kind=0 level=4 current=4\ntext=\nactions=\n"},
      {{"1(T=Hi%20there,C):S~spam.test", "3"}, "kind=2 level=1 current=3\ntext=S~spam.test\nactions=T=Hi%20there,C\n"},
      {{"  joe@spam.test ", "5"}, "kind=1 level=5 current=5\ntext=joe@spam.test\nactions=\n"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = {"parse-rule"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const ToolResult t = Run(args);
    ASSERT_EQ(t.code, 0) << row.args[0] << ": " << t.err;
    EXPECT_EQ(t.out, row.out) << row.args[0];
  }

  const ToolResult bad = Run({"parse-rule", "1:a.test", "2x"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("current level"), std::string::npos) << bad.err;
}

}  // namespace delivery_tool_parse_rule_test
