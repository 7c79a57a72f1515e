// Commands of tolvane-probe kept in files of their own (tests/tools/probe/):
// each file registers its commands with static ProbeCommand objects, and the
// probe dispatches to them after initialising the library on the
// installation.
#pragma once
#include <string>
#include <string_view>
#include <vector>

struct ProbeCommand {
  // args: the words after the command. Returns the exit status (0 done,
  // 1 failed with the reason on standard error, 2 bad use).
  using Handler = int (*)(const std::vector<std::string>& args);

  // usage: one or more lines for --help, each starting with the command.
  ProbeCommand(const char* name, int minArgs, int maxArgs, const char* usage, Handler handler);

  const char* name;
  int minArgs;
  int maxArgs;  // -1: no limit
  const char* usage;
  Handler handler;
};

// The registered command of that name, or nullptr.
const ProbeCommand* FindProbeCommand(std::string_view name);
// Every registered command, in the order of their names.
std::vector<const ProbeCommand*> ProbeCommands();

// Helpers of the command files: the exit statuses, a bad-use message on
// standard error, and bytes written to standard output (kFailed, with a
// message, when they could not be written; else code).
namespace probe {
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kBadUse = 2;
// The name that messages on standard error begin with (tolvane-probe).
void SetProgramName(const char* name);
int BadUse(const std::string& why);
int Written(const std::string& bytes, int code = kOk);
}  // namespace probe
