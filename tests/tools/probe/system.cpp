// tolvane-probe commands about the process itself, as the library left it
// after Init on the installation.
#include <string>
#include <vector>

#include "ProbeCommands.h"
#include "platform/Process.h"

namespace {

// affinity: the number of processors the process may run on.
int Affinity(const std::vector<std::string>&) {
  return probe::Written(std::to_string(platform::ThreadAffinityCount()) + "\n");
}

const ProbeCommand kAffinityCommand("affinity", 0, 0,
                                    "affinity                 processors the process may use after Init",
                                    Affinity);

}  // namespace
