// tolvane-delivery's command of automatic answers: what the one judge says
// of messages, as every automatic answerer asks it.
#include <string>
#include <vector>

#include "core/AutomaticAnswer.h"
#include "delivery/DeliveryTool.h"
#include "delivery/context/SMTPUnit.h"
#include "support/MessageFileNames.h"

namespace {

using deliverytool::Context;

// auto-answer FILE...: per file a line, "answer" when a message of that
// file from the context's envelope sender may be answered automatically,
// else "refused: " and why.
int AutoAnswerCommand(const std::vector<std::string>& args) {
  std::string out;
  const std::string sender = Context().Get(TSMTPConnectionLayout::kSender);
  for (const std::string& file : args) {
    const std::string why = AutomaticAnswerRefusal(testsupport::MessageFile(file), sender);
    out += why.empty() ? std::string("answer\n") : "refused: " + why + "\n";
  }
  return probe::Written(out);
}

const ProbeCommand kAutoAnswerCommands[] = {
    {"auto-answer", 1, -1,
     "auto-answer FILE...   per file: answer, or refused: why (from the context's envelope sender)",
     AutoAnswerCommand},
};

}  // namespace
