// The command registry of the test tools (tolvane-probe, tolvane-delivery):
// command files register static ProbeCommand objects; the tool's main looks
// them up by name.
#include "ProbeCommands.h"

#include <cstdio>
#include <map>

namespace {

// Only the pointer is kept, so a name given to SetProgramName must outlive every later message.
const char* g_programName = "tolvane-probe";

// A function-local static is built on first use, so ProbeCommand objects in other files can
// register during static initialisation, whatever order the files are initialised in.
std::map<std::string_view, const ProbeCommand*>& Registry() {
  static std::map<std::string_view, const ProbeCommand*> commands;
  return commands;
}

}  // namespace

ProbeCommand::ProbeCommand(const char* name, int minArgs, int maxArgs, const char* usage, Handler handler)
    : name(name), minArgs(minArgs), maxArgs(maxArgs), usage(usage), handler(handler) {
  // The key views the characters of name and the value is this object, so both must last as long
  // as the registry. A repeated name replaces the earlier command.
  Registry()[name] = this;
}

const ProbeCommand* FindProbeCommand(std::string_view name) {
  const auto it = Registry().find(name);
  return it == Registry().end() ? nullptr : it->second;
}

std::vector<const ProbeCommand*> ProbeCommands() {
  std::vector<const ProbeCommand*> all;
  for (const auto& [name, command] : Registry()) all.push_back(command);
  return all;
}

namespace probe {

void SetProgramName(const char* name) { g_programName = name; }

int BadUse(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", g_programName, why.c_str());
  return kBadUse;
}

int Written(const std::string& bytes, int code) {
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  // Flushing makes a failed write of buffered bytes show here; ferror also catches an fwrite that
  // failed before.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "%s: cannot write the output\n", g_programName);
    return kFailed;
  }
  return code;
}

}  // namespace probe

