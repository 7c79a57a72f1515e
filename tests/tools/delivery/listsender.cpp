// tolvane-delivery's command of members-only lists: whether the context's
// envelope sender may post to a list.
#include <cstdio>
#include <string>
#include <vector>

#include "core/AccountUnit.h"
#include "delivery/DeliveryTool.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/lists/ListSenderCheck.h"

namespace {

using deliverytool::Context;
using deliverytool::PrintBool;

// list-sender LIST: the list account FindAccountByAddress finds (domain
// rules on) is asked about the context's sender. Fails when LIST names no
// mailing list or group account.
int ListSenderCommand(const std::vector<std::string>& args) {
  TUserSettings list;
  if (!FindAccountByAddress(args[0], list.bytes, true)) {
    std::fprintf(stderr, "tolvane-delivery: no account for %s\n", args[0].c_str());
    return probe::kFailed;
  }
  const uint8_t type = TUserSettings::kType.Get(list.bytes);
  if (type != kAccountList && type != kAccountGroup) {
    std::fprintf(stderr, "tolvane-delivery: %s is no mailing list or group\n", args[0].c_str());
    return probe::kFailed;
  }
  return PrintBool(CheckListSender(Context(), list.bytes, args[0]));
}

const ProbeCommand kListSenderCommands[] = {
    {"list-sender", 1, 1, "list-sender LIST   whether the context's sender may post to LIST (1/0)",
     ListSenderCommand},
};

}  // namespace
