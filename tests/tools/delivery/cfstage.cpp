// tolvane-delivery commands of the content-filter stage: the stage over a
// content-filter file given with --content-filters, header edit lines,
// lines appended to files and attachments extracted to a folder.
#include <string>
#include <vector>

#include "delivery/DeliveryTool.h"
#include "delivery/context/SMTPUnit.h"
#include "filtering/content/ContentFilterStage.h"
#include "support/MessageFileNames.h"

namespace {

// content-filters: the Boolean, then "custom=0|1" and "reply=".
int ContentFiltersCommand(const std::vector<std::string>&) {
  // Both are filled by the stage through references, so an empty reply and custom=0 are printed
  // when it sets neither.
  std::string reply;
  bool custom = false;
  const bool rejected = ApplyContentFilters(deliverytool::Context().bytes.data(), reply, custom, nullptr);
  return probe::Written(std::string(rejected ? "1" : "0") + "\ncustom=" + (custom ? "1" : "0") + "\nreply=" + reply +
                        "\n");
}

// edit-headers TEXT: the message path after the edits ("\n" in TEXT as
// written by a shell is taken as a line break).
int EditHeadersCommand(const std::vector<std::string>& args) {
  std::string text = args[0];
  // Two typed characters, backslash and n, become one line break, so searching from at + 1 resumes
  // just behind it. "A: 1\nB: 2" becomes two lines.
  for (size_t at = text.find("\\n"); at != std::string::npos; at = text.find("\\n", at + 1)) text.replace(at, 2, "\n");
  TSMTPConnection& c = deliverytool::Context();
  EditMessageHeaders(c.bytes.data(), text, false);
  // Read only after the edit, so that a path changed by it is the one printed.
  return deliverytool::PrintLine(testsupport::PathText(c.Get(TSMTPConnectionLayout::kMessageFile)));
}

// The flag is taken out first and may therefore stand anywhere; exactly FILE and TEXT must remain.
int AppendTextCommand(const std::vector<std::string>& argsIn) {
  std::vector<std::string> args = argsIn;
  const bool rewrite = deliverytool::TakeFlag(args, "--rewrite");
  if (args.size() != 2) return probe::BadUse("append-text wants FILE TEXT [--rewrite]");
  return deliverytool::PrintBool(
      AppendFilterTextToFile(deliverytool::Context().bytes.data(), args[0], args[1], rewrite));
}

// Both flags are removed before the count, so their order does not matter and only FOLDER may be
// left.
int ExtractToCommand(const std::vector<std::string>& argsIn) {
  std::vector<std::string> args = argsIn;
  const bool unpack = deliverytool::TakeFlag(args, "--unpack");
  const bool overwrite = deliverytool::TakeFlag(args, "--overwrite");
  if (args.size() != 1) return probe::BadUse("extract-to wants FOLDER [--unpack] [--overwrite]");
  return deliverytool::PrintBool(
      ExtractAttachmentsToPackage(deliverytool::Context().bytes.data(), args[0], unpack, overwrite));
}

// The limits count flags as well, so the handlers count again once the flags are gone:
// "append-text FILE --rewrite" meets the minimum of 2 but leaves one word and is refused.
const ProbeCommand kContentFilterStageCommands[] = {
    {"content-filters", 0, 0, "content-filters   the stage over --content-filters: rejected, custom=, reply=",
     ContentFiltersCommand},
    {"edit-headers", 1, 1, "edit-headers TEXT   header edit lines (\\n between them); the new message path",
     EditHeadersCommand},
    {"append-text", 2, 3, "append-text FILE TEXT [--rewrite]   a line appended (1 written, 0 not)",
     AppendTextCommand},
    {"extract-to", 1, 3, "extract-to FOLDER [--unpack] [--overwrite]   parts extracted (0: folder refused)",
     ExtractToCommand},
};

}  // namespace

namespace deliverytool {

// Loads each filter file while the options are being taken, so the filters are there before a
// command runs. The option and its value are removed from words.
bool TakeContentFilterOptions(std::vector<std::string>& words, std::string& error) {
  for (size_t i = 0; i < words.size();) {
    if (words[i] != "--content-filters") {
      ++i;
      continue;
    }
    if (i + 1 >= words.size()) {
      error = "--content-filters needs a file";
      return false;
    }
    // A file that yields no filters is an error here, which keeps a mistyped path from looking
    // like a stage that rejects nothing.
    if (!LoadServerContentFilters(words[i + 1])) {
      error = "--content-filters: no filter in " + words[i + 1];
      return false;
    }
    // The next word slides into position i, so the loop looks at i again without advancing.
    words.erase(words.begin() + long(i), words.begin() + long(i) + 2);
  }
  return true;
}

}  // namespace deliverytool
