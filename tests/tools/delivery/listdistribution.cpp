// tolvane-delivery's view of mailing-list distribution, which runs through
// the dispatch and deliver commands: the start of each distribution thread
// can be captured, and a release token can be tested.
//
// With TOLVANE_LIST_THREAD_CAPTURE=DIR in the environment, each thread
// start takes its message file (as the thread would): the file moves to
// DIR/N.eml and DIR/N.env gets its arguments as NAME=VALUE lines
// ("poster=", "members=", "domain=", "depth=", "spam=", "msgid=", "list=").
// Nothing is distributed then.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "delivery/DeliveryTool.h"
#include "delivery/lists/ListDistribution.h"
#include "delivery/lists/ListThread.h"
#include "foundation/FileUnit.h"
#include "platform/FileSystem.h"
#include "support/MessageFileNames.h"

namespace {

using deliverytool::PrintBool;

// Installs the capture when the environment asks for it.
struct TListThreadCapture {
  TListThreadCapture() {
    const char* dir = std::getenv("TOLVANE_LIST_THREAD_CAPTURE");
    if (!dir || !*dir) return;
    const std::string folder = std::string(dir) + "/";
    SetListThreadObserverForTest([folder](const TListThreadStart& s) {
      static int count = 0;
      const std::string stem = folder + std::to_string(++count);
      std::string message;
      TryLoadFileToString(testsupport::PathText(s.messageFile), message, false);
      platform::DeleteFile(testsupport::PathText(s.messageFile), false);
      const std::string env = "poster=" + s.poster + "\nmembers=" + s.memberArgument + "\ndomain=" + s.domain +
                              "\ndepth=" + std::to_string(s.nestingDepth) + "\nspam=" + (s.spam ? "1" : "0") +
                              "\nmsgid=" + s.messageId + "\nlist=" + TUserSettings::kAliases.Get(s.list.bytes) +
                              "\n";
      if (std::FILE* f = std::fopen((stem + ".eml").c_str(), "wb")) {
        std::fwrite(message.data(), 1, message.size(), f);
        std::fclose(f);
      }
      if (std::FILE* f = std::fopen((stem + ".env").c_str(), "wb")) {
        std::fwrite(env.data(), 1, env.size(), f);
        std::fclose(f);
      }
    });
  }
};
const TListThreadCapture kListThreadCapture;

// held-name TOKEN: whether a release token may name a held message (1/0).
int HeldNameCommand(const std::vector<std::string>& args) { return PrintBool(IsHeldMessageName(args[0])); }

const ProbeCommand kListDistributionCommands[] = {
    {"held-name", 1, 1, "held-name TOKEN   whether TOKEN may name a held list message (1/0)", HeldNameCommand},
};

}  // namespace
