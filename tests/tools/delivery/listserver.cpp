// tolvane-delivery's commands of list servers: the confirmation check of a
// reply's subject, the owner test of the context's message and the test of
// a served list. Commands themselves reach a list server through dispatch
// and deliver.
#include <cstdio>
#include <string>
#include <vector>

#include "core/AccountUnit.h"
#include "delivery/DeliveryTool.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/lists/ListServer.h"
#include "support/MessageFileNames.h"

namespace {

using deliverytool::Context;
using deliverytool::PrintBool;
using deliverytool::PrintLine;

// The list-server account of address, or a failure message.
bool FindListServer(const std::string& address, TUserSettings& account) {
  if (!FindAccountByAddress(address, account.bytes, true)) {
    std::fprintf(stderr, "tolvane-delivery: no account for %s\n", address.c_str());
    return false;
  }
  if (TUserSettings::kType.Get(account.bytes) != kAccountList || !TUserSettings::List::kListServer.Get(account.bytes)) {
    std::fprintf(stderr, "tolvane-delivery: %s is no list server\n", address.c_str());
    return false;
  }
  return true;
}

// ls-confirm LISTSERVER SUBJECT: "1 USER LIST COMMANDLINE" for the pending
// request whose token the subject carries (it leaves the file), else "0".
int ListServerConfirmCommand(const std::vector<std::string>& args) {
  TUserSettings server;
  if (!FindListServer(args[0], server)) return probe::kFailed;
  std::string user, list, commandLine;
  if (!ConfirmListRequest(server.bytes, args[1], user, list, commandLine)) return PrintLine("0");
  return PrintLine("1 " + user + " " + list + " " + commandLine);
}

// ls-owner LISTSERVER: whether the context's message comes from an owner,
// as a request to the list server reads it.
int ListServerOwnerCommand(const std::vector<std::string>& args) {
  TUserSettings server;
  if (!FindListServer(args[0], server)) return probe::kFailed;
  TListServerRequest r(Context(), server.bytes);
  ReadListServerRequestHeaders(r, testsupport::PathText(Context().Get(TSMTPConnectionLayout::kMessageFile)));
  ResolveListServerRequester(r);
  return PrintBool(r.owner);
}

// ls-served LISTSERVER LIST: whether the list server serves LIST.
int ListServerServedCommand(const std::vector<std::string>& args) {
  TUserSettings server;
  if (!FindListServer(args[0], server)) return probe::kFailed;
  return PrintBool(IsServedList(server.bytes, args[0], args[1]));
}

const ProbeCommand kListServerCommands[] = {
    {"ls-confirm", 2, 2,
     "ls-confirm LISTSERVER SUBJECT   the pending request the subject confirms (1 USER LIST COMMANDLINE / 0)",
     ListServerConfirmCommand},
    {"ls-owner", 1, 1, "ls-owner LISTSERVER   whether the context message's From is an owner (1/0)",
     ListServerOwnerCommand},
    {"ls-served", 2, 2, "ls-served LISTSERVER LIST   whether LISTSERVER serves LIST (1/0)", ListServerServedCommand},
};

}  // namespace
