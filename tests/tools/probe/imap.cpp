// tolvane-probe commands of the IMAP folder unit: modified UTF-7, flag
// names, INBOX and spam folder names, and the shared folders of the
// installation. Texts on the command line and in the output are UTF-8.
#include <cstdio>
#include <string>
#include <vector>

#include "ProbeCommands.h"
#include "core/IMAPFolderUnit.h"
#include "foundation/Numbers.h"
#include "platform/CodePage.h"

namespace {

int Print(const std::string& text) { return probe::Written(text + "\n"); }

using probe::BadUse;

// mutf7 encode TEXT: the modified UTF-7 of TEXT. mutf7 decode TEXT: TEXT
// read as 8-bit text (Windows-1252), decoded.
int MUtf7(const std::vector<std::string>& args) {
  if (args[0] == "encode") return Print(EncodeIMAPMailboxName(platform::Utf8ToUtf16(args[1])));
  if (args[0] == "decode")
    return Print(platform::Utf16ToUtf8(DecodeIMAPMailboxName(platform::Utf8ToAnsi(args[1]))));
  return BadUse("mutf7 takes encode or decode");
}

int Flags(const std::vector<std::string>& args) { return Print(std::to_string(ParseIMAPFlags(args[0]))); }

// inbox-name NAME SEP [--upper] [--spam]
int InboxName(const std::vector<std::string>& args) {
  if (args[1].size() != 1) return BadUse("SEP is one character");
  bool upper = false, spam = false;
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--upper") upper = true;
    else if (args[i] == "--spam") spam = true;
    else return BadUse("inbox-name takes --upper and --spam");
  }
  std::string name = args[0];
  NormalizeInboxName(name, spam, args[1][0], upper);
  return Print(name);
}

int SharedPath(const std::vector<std::string>& args) {
  std::string path;
  if (GetSharedMailboxPath(args[0], path).empty()) {
    std::fprintf(stderr, "tolvane-probe: %s is not a shared folder\n", args[0].c_str());
    return 1;
  }
  return Print(path);
}

// shared-rights NAME USER [--repeat N]: "1 RIGHTS" when rights were found,
// else "0 RIGHTS"; with --repeat the lookup runs N times (the last answer
// is printed).
int SharedRights(const std::vector<std::string>& args) {
  int64_t repeat = 1;
  if (args.size() == 4) {
    if (args[2] != "--repeat") return BadUse("shared-rights takes --repeat N");
    repeat = TextToInteger(args[3]);
    if (repeat < 1) return BadUse("N is a number of 1 or more");
  } else if (args.size() != 2) {
    return BadUse("shared-rights takes NAME USER [--repeat N]");
  }
  bool found = false;
  std::string rights;
  for (int64_t i = 0; i < repeat; ++i) found = GetSharedMailboxRights(args[0], args[1], rights);
  return Print(std::string(found ? "1 " : "0 ") + rights);
}

const ProbeCommand kMUtf7("mutf7", 2, 2, "mutf7 encode|decode TEXT   modified UTF-7 of a mailbox name (UTF-8)",
                          MUtf7);
const ProbeCommand kFlags("imap-flags", 1, 1, "imap-flags TEXT   the bit set of IMAP flag names", Flags);
const ProbeCommand kInbox("inbox-name", 2, 4,
                          "inbox-name NAME SEP [--upper] [--spam]   INBOX and spam folder names", InboxName);
const ProbeCommand kSharedPath("shared-path", 1, 1, "shared-path NAME   the folder of a shared mailbox name",
                               SharedPath);
const ProbeCommand kSharedRights("shared-rights", 2, 4,
                                 "shared-rights NAME USER [--repeat N]   prints \"1|0 RIGHTS\"", SharedRights);

}  // namespace
