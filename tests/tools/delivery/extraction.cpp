// tolvane-delivery's commands on the parts of the context's message file:
// extract (the part walk), attachment-names and strip-objects (the rewrite
// without infected parts).
#include <optional>
#include <string>
#include <vector>

#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "delivery/DeliveryTool.h"
#include "delivery/context/SMTPUnit.h"
#include "filtering/antivirus/InfectedPartRemoval.h"
#include "filtering/antivirus/MessagePartExtraction.h"
#include "filtering/antivirus/PartScanFolder.h"
#include "foundation/FileUnit.h"
#include "support/MessageFileNames.h"

namespace {

using deliverytool::Context;
using deliverytool::PrintBool;
using deliverytool::PrintLine;
using deliverytool::TakeFlag;
using deliverytool::TakeOption;
using LX = TSMTPConnectionLayout;

// extract FOLDER MODE [--list-only]: the walk with a scan folder made below
// FOLDER (none for mode 2 or --list-only); a line per object with name,
// file, size, not removable, written and the part file's bytes in hex
// (tab-separated), read before the scan folder goes at the command's end.
int ExtractCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool listOnly = TakeFlag(args, "--list-only");
  if (args.size() != 2) return probe::BadUse("extract wants FOLDER MODE [--list-only]");
  if (args[1] != "0" && args[1] != "1" && args[1] != "2") return probe::BadUse("extract wants a MODE of 0, 1 or 2");
  const int mode = args[1][0] - '0';
  std::optional<TPartScanFolder> folder;
  if (mode != 2 && !listOnly) folder.emplace(args[0]);
  TAttachmentObjects objects;
  ExtractMessageAttachments(Context().Get(LX::kMessageFile), folder ? &*folder : nullptr, objects, mode, listOnly);
  std::string out;
  for (const TAttachmentObject& o : objects) {
    std::string bytes;
    if (o.written) {
      static const char kDigits[] = "0123456789abcdef";
      for (const char ch : LoadFileToString(o.file)) {
        bytes += kDigits[static_cast<unsigned char>(ch) >> 4];
        bytes += kDigits[static_cast<unsigned char>(ch) & 15];
      }
    }
    out += o.name + "\t" + o.file + "\t" + std::to_string(o.size) + "\t" + (o.notRemovable ? "1" : "0") + "\t" +
           (o.written ? "1" : "0") + "\t" + bytes + "\n";
  }
  return probe::Written(out);
}

// attachment-names: the names as the message variable lists them.
int AttachmentNamesCommand(const std::vector<std::string>&) {
  return PrintLine(NeighbourHooks().GetAttachmentNames(Context().Get(LX::kMessageFile)));
}

// strip-objects [--rename] [--all] [--template T] NAME:STATE[:VIRUS]...:
// one object per word for the context's message file; the Boolean.
int StripObjectsCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool rename = TakeFlag(args, "--rename");
  const bool all = TakeFlag(args, "--all");
  std::string nameTemplate;
  bool ok = true;
  TakeOption(args, "--template", nameTemplate, ok);
  if (!ok) return probe::BadUse("--template wants a value");
  TAttachmentObjects objects;
  for (const std::string& word : args) {
    const size_t colon = word.find(':');
    if (colon == std::string::npos) return probe::BadUse("strip-objects wants NAME:STATE[:VIRUS], not " + word);
    const size_t second = word.find(':', colon + 1);
    const std::string state = word.substr(colon + 1, second == std::string::npos ? std::string::npos : second - colon - 1);
    if (state != "0" && state != "1" && state != "2") return probe::BadUse("a STATE is 0, 1 or 2: " + word);
    TAttachmentObject o;
    o.name = word.substr(0, colon);
    o.state = uint8_t(state[0] - '0');
    if (second != std::string::npos) o.virusName = word.substr(second + 1);
    o.messageFile = Context().Get(LX::kMessageFile);
    o.file = testsupport::PathText(o.messageFile);
    objects.push_back(std::move(o));
  }
  return PrintBool(NeighbourHooks().StripInfectedAttachments(&objects, rename, all, nameTemplate));
}

const ProbeCommand kExtractionCommands[] = {
    {"extract", 2, 3,
     "extract FOLDER MODE [--list-only]   the parts of the message file, in a scan folder below FOLDER: a line\n"
     "                         per object (name, file, size, notremovable, written, bytes in hex; tab-separated)",
     ExtractCommand},
    {"attachment-names", 0, 0, "attachment-names         the part names of the message file, \", \"-separated",
     AttachmentNamesCommand},
    {"strip-objects", 1, -1,
     "strip-objects [--rename] [--all] [--template T] NAME:STATE[:VIRUS]...   rewrite the message file\n"
     "                         without the matched parts; prints the Boolean",
     StripObjectsCommand},
};

}  // namespace
