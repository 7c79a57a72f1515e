// tolvane-delivery commands on forwarding: the routing of a recipient of a
// local domain without an account, forward lists, lists that mix folders
// and addresses, and the redirect users of a domain. The message is the
// context's file (--ctx file=).
#include <cstdint>
#include <string>
#include <vector>

#include "core/DomainUnit.h"
#include "core/NeighbourHooks.h"
#include "delivery/DeliveryTool.h"
#include "delivery/accounts/Forwarding.h"
#include "delivery/context/SMTPUnit.h"
#include "foundation/Numbers.h"

namespace {

using deliverytool::Context;
using deliverytool::PrintBool;
using deliverytool::TakeFlag;
using deliverytool::TakeOption;

// unknown ALIAS DOMAIN: the routing's result.
int UnknownRecipientCommand(const std::vector<std::string>& args) {
  return PrintBool(DeliverToUnknownLocalUser(Context(), args[0], args[1]));
}

// forward LIST [--override S] [--direct]: 1 once the list was handled.
int ForwardListCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  std::string override;
  bool ok = true;
  TakeOption(args, "--override", override, ok);
  const bool direct = TakeFlag(args, "--direct");
  if (!ok || args.size() != 1) return probe::BadUse("forward wants LIST [--override S] [--direct]");
  ForwardToAddressList(Context(), args[0], override, direct);
  return PrintBool(true);
}

// copy LIST [--type N] [--spam] [--no-context]: 1 once the list was
// handled.
int CopyListCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  std::string type = "0";
  bool ok = true;
  TakeOption(args, "--type", type, ok);
  const bool spam = TakeFlag(args, "--spam");
  const bool noContext = TakeFlag(args, "--no-context");
  const int64_t mailboxType = TextToInteger(type, true);
  if (!ok || args.size() != 1 || mailboxType < 0 || mailboxType > 255)
    return probe::BadUse("copy wants LIST [--type 0-255] [--spam] [--no-context]");
  TSMTPConnection& c = Context();
  CopyOrForwardMessage(noContext ? nullptr : &c, c.Get(TSMTPConnectionLayout::kMessageFile), args[0],
                       uint8_t(mailboxType), spam);
  return PrintBool(true);
}

// redirected DOMAIN ALIAS: whether the alias is a redirect user of the
// domain (a domain without a record has none).
int RedirectedCommand(const std::vector<std::string>& args) {
  TDomainSettings record;
  if (!LoadDomainByName(args[0], record.bytes)) return PrintBool(false);
  return PrintBool(NeighbourHooks().IsDomainRedirectedUser(record.bytes.data(), args[1]));
}

const ProbeCommand kForwardCommands[] = {
    {"unknown", 2, 2, "unknown ALIAS DOMAIN   route a recipient without an account (1/0)",
     UnknownRecipientCommand},
    {"forward", 1, 4, "forward LIST [--override S] [--direct]   forward to the list (1)", ForwardListCommand},
    {"copy", 1, 5, "copy LIST [--type N] [--spam] [--no-context]   copy to folders, forward the rest (1)",
     CopyListCommand},
    {"redirected", 2, 2, "redirected DOMAIN ALIAS   whether the alias is redirected (1/0)", RedirectedCommand},
};

}  // namespace
