// tolvane-delivery's command of delivery by account type: the dispatch of
// the context's message to the account an address finds.
#include <string>
#include <vector>

#include "core/AccountUnit.h"
#include "delivery/DeliveryTool.h"
#include "delivery/accounts/AccountHandlers.h"
#include "delivery/context/SMTPUnit.h"
#include "foundation/Numbers.h"

namespace {

using deliverytool::Context;
using deliverytool::PrintBool;

// dispatch ADDRESS [INDEX]: the account FindAccountByAddress finds (domain
// rules on) gets the message; INDEX (default -1, no verdict) becomes the
// current recipient as recipient processing sets it. 0 when no account.
int DispatchCommand(const std::vector<std::string>& args) {
  int64_t index = -1;
  if (args.size() == 2) {
    const std::string& text = args[1];
    bool digits = !text.empty() && text.size() <= 5;
    for (char ch : text) digits = digits && ch >= '0' && ch <= '9';
    if (text != "-1" && !digits) return probe::BadUse("dispatch wants ADDRESS [INDEX] with INDEX -1 or 0-65535");
    index = TextToInteger(text, true);
    if (index > 65535) return probe::BadUse("dispatch wants ADDRESS [INDEX] with INDEX -1 or 0-65535");
  }
  TUserSettings account;
  if (!FindAccountByAddress(args[0], account.bytes, true)) return PrintBool(false);
  if (index >= 0) Context().Set(TSMTPConnectionLayout::kCurrentRecipient, uint16_t(index));
  return PrintBool(DispatchToAccount(Context(), account.bytes, args[0], int32_t(index)));
}

const ProbeCommand kAccountCommands[] = {
    {"dispatch", 1, 2,
     "dispatch ADDRESS [INDEX]   deliver to the account of ADDRESS by its type (1/0); INDEX the recipient "
     "whose verdict applies (default -1)",
     DispatchCommand},
};

}  // namespace
