// tolvane-delivery command of the autoresponder: one automatic answer (the
// responder, a return receipt or the size notice) for a message delivered
// to an account.
#include <string>
#include <vector>

#include "core/AccountUnit.h"
#include "delivery/DeliveryTool.h"
#include "delivery/accounts/AutoResponder.h"
#include "foundation/Numbers.h"

namespace {

// respond ADDRESS KIND: 1 when an answer was handed to delivery, else 0.
// The account is the one FindAccountByAddress finds; an unknown one answers
// 0.
int RespondCommand(const std::vector<std::string>& args) {
  const int64_t kind = TextToInteger(args[1], true);
  if (args[1].empty() || args[1].size() > 3 || args[1].find_first_not_of("0123456789") != std::string::npos ||
      kind > 255) return probe::BadUse("respond wants ADDRESS KIND (0 to 255)");
  TUserSettings account;
  if (!FindAccountByAddress(args[0], account.bytes, true)) return deliverytool::PrintBool(false);
  return deliverytool::PrintBool(
      SendAutoResponseTracked(deliverytool::Context(), account.bytes, uint8_t(kind), args[0]));
}

const ProbeCommand kRespondCommand{"respond", 2, 2,
                                   "respond ADDRESS KIND   one automatic answer: kind 1 responder or receipt, "
                                   "kind 0 size notice (1/0)",
                                   RespondCommand};

}  // namespace
