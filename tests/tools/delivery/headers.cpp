// tolvane-delivery commands on message header edits and the small delivery
// services: header edits of a message file, template lines, the quota
// warning, the message size limit and counter files.
#include <cstdio>
#include <string>
#include <vector>

#include "core/AccountUnit.h"
#include "core/CommonRoutines.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "delivery/DeliveryTool.h"
#include "delivery/MessageHeaderEdits.h"
#include "delivery/SMTPUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/Numbers.h"
#include "platform/FileSystem.h"

namespace {

using deliverytool::Context;
using deliverytool::PrintBool;
using deliverytool::PrintLine;
using deliverytool::TakeFlag;

// set-header PATH NAME VALUE [--add] [--delete-old]: the resulting path.
int SetHeaderCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool add = TakeFlag(args, "--add");
  const bool deleteOld = TakeFlag(args, "--delete-old");
  if (args.size() != 3) return probe::BadUse("set-header wants PATH NAME VALUE [--add] [--delete-old]");
  std::string path = args[0];
  SetMessageHeader(path, args[1], args[2], deleteOld, add);
  return PrintLine(path);
}

// remove-header PATH NAME [--mask] [--delete-old]: the resulting path.
int RemoveHeaderCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool mask = TakeFlag(args, "--mask");
  const bool deleteOld = TakeFlag(args, "--delete-old");
  if (args.size() != 2) return probe::BadUse("remove-header wants PATH NAME [--mask] [--delete-old]");
  std::string path = args[0];
  RemoveMessageHeader(path, args[1], deleteOld, mask);
  return PrintLine(path);
}

// insert-header PATH NAME VALUE [--delete-old]: the resulting path.
int InsertHeaderCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool deleteOld = TakeFlag(args, "--delete-old");
  if (args.size() != 3) return probe::BadUse("insert-header wants PATH NAME VALUE [--delete-old]");
  std::string path = args[0];
  InsertMessageHeader(path, args[1], args[2], deleteOld);
  return PrintLine(path);
}

// template FILE ENCODING [CHARSET] [--no-context]: the lines as
// AppendTemplateLines writes them into an open file (a temporary one,
// then copied to standard output).
int TemplateCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool noContext = TakeFlag(args, "--no-context");
  if (args.size() < 2 || args.size() > 3) return probe::BadUse("template wants FILE ENCODING [CHARSET] [--no-context]");
  const int64_t encoding = TextToInteger(args[1], true);
  if (encoding < 0 || encoding > 255) return probe::BadUse("template wants an encoding from 0 to 255");
  platform::File out;
  std::string name;
  if (!CreateFileWithUniqueName(ConfigText(22), ".tmp", out, name)) {
    std::fprintf(stderr, "tolvane-delivery: no temporary file could be made\n");
    return probe::kFailed;
  }
  const bool written = AppendTemplateLines(args[0], out, noContext ? nullptr : &Context(), uint8_t(encoding),
                                           args.size() == 3 ? args[2] : std::string());
  out.Close();
  std::string text;
  const bool read = TryLoadFileToString(name, text, true);
  if (!written || !read) {
    std::fprintf(stderr, "tolvane-delivery: the template lines could not be written\n");
    return probe::kFailed;
  }
  return probe::Written(text);
}

// quota-warning ADDRESS mailbox|domain: the warning, from the tool's context.
int QuotaWarningCommand(const std::vector<std::string>& args) {
  if (args[1] != "mailbox" && args[1] != "domain") return probe::BadUse("quota-warning wants mailbox or domain");
  SendQuotaWarning(&Context(), args[0], args[1] == "mailbox");
  return probe::kOk;
}

// size-limit ADDRESS SIZE [--presence]: whether the message may pass, for
// the account of ADDRESS (a zeroed record when there is none) and no
// domain record.
int SizeLimitCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool presence = TakeFlag(args, "--presence");
  if (args.size() != 2) return probe::BadUse("size-limit wants ADDRESS SIZE [--presence]");
  const int64_t size = TextToInteger(args[1], true);
  if (size < 0 || size > int64_t(UINT32_MAX)) return probe::BadUse("size-limit wants a size from 0 to 4294967295");
  TUserSettings account;
  if (!FindAccountByAddress(args[0], account.bytes, true)) account = TUserSettings{};
  return PrintBool(CheckMessageSizeLimit(account.bytes, uint32_t(size), args[0], nullptr, presence));
}

// counter PATH read|write [VALUE]: the counter file's answer.
int CounterCommand(const std::vector<std::string>& args) {
  const bool write = args[1] == "write";
  if (!write && args[1] != "read") return probe::BadUse("counter wants read or write");
  int64_t value = 0;
  if (args.size() == 3) value = TextToInteger(args[2], true);
  if (value < 0 || value > 255) return probe::BadUse("counter wants a value from 0 to 255");
  return PrintBool(NeighbourHooks().UpdateCounterFile(args[0], write, uint8_t(value)));
}

const ProbeCommand kHeaderCommands[] = {
    {"set-header", 3, 5, "set-header PATH NAME VALUE [--add] [--delete-old]   the path after the edit",
     SetHeaderCommand},
    {"remove-header", 2, 4, "remove-header PATH NAME [--mask] [--delete-old]   the path after the edit",
     RemoveHeaderCommand},
    {"insert-header", 3, 4, "insert-header PATH NAME VALUE [--delete-old]   the path after the edit",
     InsertHeaderCommand},
    {"template", 2, 4, "template FILE ENCODING [CHARSET] [--no-context]   the template lines as written",
     TemplateCommand},
    {"quota-warning", 2, 2, "quota-warning ADDRESS mailbox|domain   send the quota warning", QuotaWarningCommand},
    {"size-limit", 2, 3, "size-limit ADDRESS SIZE [--presence]   whether the size may pass (1/0)",
     SizeLimitCommand},
    {"counter", 2, 3, "counter PATH read|write [VALUE]   the counter file's answer (1/0)", CounterCommand},
};

}  // namespace
