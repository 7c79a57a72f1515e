// tolvane-delivery commands of the antivirus stage: the scan of the
// context's message, the recipient scope, the virus reports and
// notifications, the quarantine; and the options that fill what the server
// never fills (external scanners, blocked extensions) or has no identifier
// (settings bytes).
#include <cstdio>
#include <string>
#include <vector>

#include "core/CommonRoutines.h"
#include "core/StructureUnit.h"
#include "delivery/DeliveryTool.h"
#include "delivery/context/SMTPUnit.h"
#include "filtering/antivirus/AntivirusScan.h"
#include "filtering/antivirus/VirusReports.h"
#include "foundation/FileUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"
#include "support/MessageFileNames.h"

namespace {

using deliverytool::Context;
using deliverytool::PrintBool;
using deliverytool::PrintLine;
using deliverytool::TakeOption;
using AVTL = TSMTPConnectionLayout;

// Runs the virus scan, the recipient scope check, the report, the notifications and the
// quarantine, each on the one message context that Context() returns. The commands pass the
// context's bytes to the filtering code and print what comes back or what the context then holds.
// Options are handled in two steps: TakeAntivirusOptions strips its words from the command line
// and hands over blocked extensions and scanners at once, but only queues setting bytes in
// gSettingBytes. ApplyAntivirusOptions later writes the queue into the server settings, so it has
// to run after the options are taken.
struct TSettingByte {
  size_t offset;
  uint8_t value;
};
// Kept in command-line order with offsets already checked against kServerSettingsSize; a repeated
// offset stays in the list and its last value wins.
std::vector<TSettingByte> gSettingBytes;

// "A|B|C|D" split at "|" into four fields (missing ones empty).
std::vector<std::string> SplitBars(const std::string& text) {
  // The number of fields follows the number of bars, so the caller checks it: "scan||0,1|1" gives
  // "scan", "", "0,1" and "1", while text without a bar comes back as one field.
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t bar = text.find('|', start);
    out.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

// The comma added to the text flushes the last item, which would otherwise be lost. Items that are
// empty after trimming are dropped, so "exe;,com" gives "exe" and "com", and callers may read the
// first character of an item.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  std::string item;
  for (char ch : text + ",") {
    if (ch == ',' || ch == ';') {
      if (!Trim(item).empty()) out.push_back(Trim(item));
      item.clear();
    } else {
      item += ch;
    }
  }
  return out;
}

// Passes on pointers to the context's bytes and to parts, so both must stay alive while the
// subject is in use. The parts may be null, as virus-notify has none.
TVirusScanSubject Subject(const std::vector<TAttachmentInfo>* parts) {
  TSMTPConnection& c = Context();
  return TVirusScanSubject{c.Get(AVTL::kMessageFile), c.bytes.data(), c.Get(AVTL::kVirusName), parts};
}

// Accepts 0 to 4294967295 and leaves code untouched on refusal. A result of 0 counts only for the
// exact text "0", so other text that converts to 0 is not mistaken for a code.
bool ParseCode(const std::string& text, uint32_t& code) {
  const int64_t n = TextToInteger(text, true);
  if (n < 0 || n > 0xFFFFFFFFLL || (n == 0 && text != "0")) return false;
  code = uint32_t(n);
  return true;
}

// av-scan [--error CODE] [--log-kind K]
int AvScanCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  bool ok = true;
  std::string codeText = "0", kindText = "0";
  TakeOption(args, "--error", codeText, ok);
  TakeOption(args, "--log-kind", kindText, ok);
  uint32_t code = 0, kind = 0;
  // Words left after both options are taken are bad use. The limit of 255 matters because kind is
  // narrowed to one byte below, where 256 would turn into 0.
  if (!ok || !args.empty() || !ParseCode(codeText, code) || !ParseCode(kindText, kind) || kind > 255)
    return probe::BadUse("av-scan wants [--error CODE] [--log-kind K]");
  TSMTPConnection& c = Context();
  const bool infected = ScanMessageForViruses(c.bytes.data(), c.Get(AVTL::kMessageFile), code, uint8_t(kind));
  return probe::Written(std::string(infected ? "1" : "0") + "\nbits=" + std::to_string(c.Get(AVTL::kAntivirusBits)) +
                        "\nvirus=" + c.Get(AVTL::kVirusName) + "\n");
}

int AvScopeCommand(const std::vector<std::string>&) {
  return PrintBool(IsAntivirusEnabledForRecipients(Context().bytes.data()));
}

// virus-report TYPE CODE [VIRUS]: the report written next to the message.
int VirusReportCommand(const std::vector<std::string>& args) {
  // Both required arguments are read without a size check; the minimum of 2 in the command table
  // stands for it.
  uint32_t type = 0, code = 0;
  if (!ParseCode(args[0], type) || type > 2 || !ParseCode(args[1], code))
    return probe::BadUse("virus-report wants TYPE (0, 1, 2) CODE [VIRUS]");
  TSMTPConnection& c = Context();
  const std::string file = testsupport::PathText(c.Get(AVTL::kMessageFile));
  platform::File reserved;
  std::string report;
  // Creating the file reserves a unique name in the message's own folder; the report is then
  // written under that name.
  if (!CreateFileWithUniqueName(FolderPartOf(file), ".tmp", reserved, report)) {
    std::fprintf(stderr, "tolvane-delivery: no report file could be made next to %s\n", file.c_str());
    return probe::kFailed;
  }
  // The handle served only to reserve the name, and BuildVirusReportMessage is given the path, so
  // it is closed first.
  reserved.Close();
  const bool written =
      BuildVirusReportMessage(testsupport::MessageFile(file), testsupport::MessageFile(report), c.bytes.data(), code,
                              uint8_t(type), args.size() > 2 ? args[2] : std::string());
  // A failed build must not leave the reserved .tmp file beside the message. This case prints 0 as
  // an answer, unlike the failure to reserve a name, which returns kFailed.
  if (!written) DeleteFileByName(report, false);
  return PrintLine(written ? "1 " + report : "0");
}

// virus-notify CODE: the enabled notifications for the context's message.
int VirusNotifyCommand(const std::vector<std::string>& args) {
  uint32_t code = 0;
  if (!ParseCode(args[0], code)) return probe::BadUse("virus-notify wants CODE");
  SendVirusNotifications(Subject(nullptr), code);
  return probe::kOk;
}

// quarantine [PARTFILE...]: the parts stand for the scan's extracted files.
int QuarantineCommand(const std::vector<std::string>& args) {
  // Each argument serves as both the name and the file of a part. Without arguments the subject
  // gets an empty list, not a null pointer.
  std::vector<TAttachmentInfo> parts;
  for (const std::string& a : args) {
    TAttachmentInfo p;
    p.name = p.file = a;
    parts.push_back(p);
  }
  QuarantineInfectedMessage(Subject(&parts));
  return probe::kOk;
}

// The two numbers are the fewest and the most arguments, with -1 for no upper limit. The 4 of
// av-scan counts two options with their values.
const ProbeCommand kAntivirusCommands[] = {
    {"av-scan", 0, 4,
     "av-scan [--error CODE] [--log-kind K]   the scan of the context's message: 1 infected, bits=, virus=",
     AvScanCommand},
    {"av-scope", 0, 0, "av-scope   1 when the antivirus scope takes one of the context's recipients", AvScopeCommand},
    {"virus-report", 2, 3, "virus-report TYPE CODE [VIRUS]   the report file (\"1 PATH\") or 0", VirusReportCommand},
    {"virus-notify", 1, 1, "virus-notify CODE   sends the enabled virus notifications", VirusNotifyCommand},
    {"quarantine", 0, -1, "quarantine [PARTFILE...]   quarantines the context's message", QuarantineCommand},
};

}  // namespace

namespace deliverytool {

// Stops at the first bad option with error set. Setting bytes and blocked extensions taken before
// it stay in effect, but scanners do not, as they are handed over only at the end.
bool TakeAntivirusOptions(std::vector<std::string>& words, std::string& error) {
  std::vector<TExternalScanner> scanners;
  bool anyScanner = false;
  for (size_t i = 0; i < words.size();) {
    const std::string& w = words[i];
    if (w != "--setting-byte" && w != "--blocked-ext" && w != "--scanner") {
      ++i;
      continue;
    }
    if (i + 1 >= words.size()) {
      error = w + " needs a value";
      return false;
    }
    const std::string value = words[i + 1];
    if (w == "--setting-byte") {
      const size_t eq = value.find('=');
      // A missing "=" turns both numbers into -1, so the range check below refuses it together
      // with values that are out of range.
      const int64_t offset = eq == std::string::npos ? -1 : TextToInteger(value.substr(0, eq), true);
      const int64_t byte = eq == std::string::npos ? -1 : TextToInteger(value.substr(eq + 1), true);
      if (offset < 0 || offset >= int64_t(kServerSettingsSize) || byte < 0 || byte > 255) {
        error = "--setting-byte wants OFFSET=VALUE (a byte)";
        return false;
      }
      gSettingBytes.push_back({size_t(offset), uint8_t(byte)});
    } else if (w == "--blocked-ext") {
      std::vector<std::string> list;
      // Both "EXE" and ".exe" end up as ".exe", so the list has one form.
      for (const std::string& e : SplitList(value)) list.push_back(LowerCase(e[0] == '.' ? e : "." + e));
      SetBlockedExtensions(list);
    } else {
      const std::vector<std::string> f = SplitBars(value);
      // All three bars are required even around empty fields: "scan|||" is accepted, "scan|/q" has
      // only two fields and is refused.
      if (f.size() != 4 || f[0].empty()) {
        error = "--scanner wants \"PROGRAM|PARAMS|EXITCODES|COMPARESIZE\"";
        return false;
      }
      TExternalScanner s;
      s.program = f[0];
      s.params = f[1];
      s.exitCodes = f[2];
      // Only the exact text "1" switches this on; other text leaves it off without an error.
      s.compareSize = f[3] == "1";
      scanners.push_back(s);
      anyScanner = true;
    }
    // Removing the option and its value moves the next word to index i, so i is not advanced. This
    // must come last in the pass, because w refers into words.
    words.erase(words.begin() + long(i), words.begin() + long(i) + 2);
  }
  // Repeated --scanner options are gathered into one list. Without any, the setter is not called
  // and the existing scanners stay.
  if (anyScanner) SetExternalScanners(scanners);
  return true;
}

// Writes the bytes in the order given, each through its own Update call, straight into the
// settings image; the offsets are not checked again here.
void ApplyAntivirusOptions() {
  for (const TSettingByte& b : gSettingBytes)
    ServerSettings().Update([&](uint8_t* image) { image[b.offset] = b.value; });
}

}  // namespace deliverytool
