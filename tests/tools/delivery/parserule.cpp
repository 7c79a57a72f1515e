// tolvane-delivery command on one line of a rules file, through the server
// core's hook table as the rules stage reaches it.
#include <cstdint>
#include <string>
#include <vector>

#include "core/NeighbourHooks.h"
#include "delivery/DeliveryTool.h"

namespace {

// A current level given on the command line: decimal digits, 0 to 255.
bool RuleCurrentLevel(const std::string& text, uint8_t& value) {
  if (text.empty() || text.size() > 3) return false;
  unsigned n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + unsigned(c - '0');
  }
  if (n > 255) return false;
  value = uint8_t(n);
  return true;
}

// parse-rule LINE [CURRENT]: "kind=K level=L current=C", then "text=" and
// "actions=" lines.
int ParseRuleCommand(const std::vector<std::string>& args) {
  uint8_t current = 0;
  if (args.size() > 1 && !RuleCurrentLevel(args[1], current))
    return probe::BadUse("parse-rule wants a current level from 0 to 255, not \"" + args[1] + "\"");
  std::string text;
  std::string actions;
  uint8_t level = 0;
  const uint8_t kind = NeighbourHooks().ParseRuleLine(args[0], text, level, current, actions);
  return probe::Written("kind=" + std::to_string(kind) + " level=" + std::to_string(level) +
                        " current=" + std::to_string(current) + "\ntext=" + text + "\nactions=" + actions + "\n");
}

const ProbeCommand kParseRuleCommands[] = {
    {"parse-rule", 1, 2, "parse-rule LINE [CURRENT]   kind, level, current level, rule text and action letters",
     ParseRuleCommand},
};

}  // namespace
