// tolvane-delivery command of S/MIME encryption: a message file encrypted
// for certificate files, with header lines read from a file put in front.
#include <string>
#include <vector>

#include "delivery/DeliveryTool.h"
#include "delivery/context/SMIMEEncryption.h"
#include "foundation/FileUnit.h"

namespace {

using deliverytool::PrintBool;
using deliverytool::TakeOption;

// smime IN OUT [--header-file F] CERT...: EncryptMessageSMIME's answer;
// the header text is F's content as it stands (none without F).
int SMIMEEncryptCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  std::string headerFile;
  bool ok = true;
  const bool withHeader = TakeOption(args, "--header-file", headerFile, ok);
  if (!ok || args.size() < 3) return probe::BadUse("smime wants IN OUT [--header-file F] CERT...");
  std::string header;
  if (withHeader && !TryLoadFileToString(headerFile, header)) return probe::BadUse("cannot read " + headerFile);
  const std::vector<std::string> certs(args.begin() + 2, args.end());
  return PrintBool(EncryptMessageSMIME(args[0], args[1], certs, header));
}

const ProbeCommand kSMIMECommands[] = {
    {"smime", 3, -1, "smime IN OUT [--header-file F] CERT...   encrypt IN into OUT for the certificates (1/0)",
     SMIMEEncryptCommand},
};

}  // namespace
