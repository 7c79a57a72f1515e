// tolvane-delivery's commands of collected-message delivery: the handling
// of downloaded files in one session record, the UIDL lists, the routing
// rules, the Received "for" addresses and the session statistics line.
#include <algorithm>
#include <iostream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "api/RemoteAccountExports.h"
#include "delivery/DeliveryTool.h"
#include "delivery/collection/CollectedDelivery.h"
#include "delivery/collection/DownloadRouting.h"
#include "foundation/FileUnit.h"
#include "foundation/Numbers.h"

namespace {

using deliverytool::PrintLine;
using deliverytool::TakeFlag;
using deliverytool::TakeOption;

// True when text is a decimal number of 1 to 12 digits.
bool CollectedToolDigits(const std::string& text) {
  bool digits = !text.empty() && text.size() <= 12;
  for (char ch : text) digits = digits && ch >= '0' && ch <= '9';
  return digits;
}

// Takes every "--ra-set ID=VALUE" out of args into the record: a text id
// gets the value (cut to the field), a Boolean, byte or 16-bit id the
// number. False, with the reason on standard error, for an unknown id or
// a kind it does not set.
bool CollectedApplyRaSets(std::vector<std::string>& args, TRASettings& ra) {
  for (auto it = args.begin(); it != args.end();) {
    if (*it != "--ra-set") {
      ++it;
      continue;
    }
    if (it + 1 == args.end()) return probe::BadUse("--ra-set wants ID=VALUE") == 0;
    const std::string item = *(it + 1);
    it = args.erase(it, it + 2);
    const size_t eq = item.find('=');
    const std::string idText = item.substr(0, eq);
    const TRASettingId* row = CollectedToolDigits(idText) ? FindRemoteAccountSettingId(int32_t(TextToInteger(idText)))
                                                          : nullptr;
    if (eq == std::string::npos || !row) return probe::BadUse("--ra-set: no remote-account id " + idText) == 0;
    const std::string value = item.substr(eq + 1);
    const int64_t number = TextToInteger(value, true);
    switch (row->kind) {
      case TRASettingKind::Text:
        platform::ShortStringField{row->offset, row->capacity}.Set(ra.bytes, value);
        break;
      case TRASettingKind::Bool:
      case TRASettingKind::Byte:
        ra.bytes[row->offset] = uint8_t(number);
        break;
      case TRASettingKind::InvertedBool:
        ra.bytes[row->offset] = number ? 0 : 1;
        break;
      case TRASettingKind::Word:
        platform::UInt16Field{row->offset}.Set(ra.bytes, uint16_t(number));
        break;
      default:
        return probe::BadUse("--ra-set: id " + idText + " is not a plain value") == 0;
    }
  }
  return true;
}

const char* CollectedOutcomeWord(TCollectedOutcome outcome) {
  switch (outcome) {
    case TCollectedOutcome::Delivered:
      return "delivered";
    case TCollectedOutcome::Folder:
      return "folder";
    case TCollectedOutcome::Deleted:
      return "deleted";
    case TCollectedOutcome::Duplicate:
      return "duplicate";
    case TCollectedOutcome::Failed:
      return "failed";
  }
  return "?";
}

// collected FILE... [--multidrop] [--mode N] [--folder NAME] [--ra-set ID=VALUE]...:
// the files handled in order in one session record; per file sender=,
// rcpts= and outcome=; in mode 2 then aliases= and domain=.
int CollectedCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool multiDrop = TakeFlag(args, "--multidrop");
  std::string modeText = "0", remoteFolder;
  bool ok = true;
  TakeOption(args, "--mode", modeText, ok);
  TakeOption(args, "--folder", remoteFolder, ok);
  TRASettings ra = deliverytool::RemoteAccount();  // --ra and --ra-set, wherever they stood
  if (!ok || !CollectedApplyRaSets(args, ra)) return probe::BadUse("collected: bad option");
  if (args.empty() || !CollectedToolDigits(modeText) || TextToInteger(modeText) > 4)
    return probe::BadUse("collected wants FILE... [--multidrop] [--mode 0-4] [--folder NAME] [--ra-set ID=VALUE]");
  const uint8_t mode = uint8_t(TextToInteger(modeText));

  TPOP3ClientConnection rec;
  rec.SetRemoteAccount(ra);
  std::string out;
  for (const std::string& file : args) {
    if (file.rfind("--", 0) == 0) return probe::BadUse("collected: unknown option " + file);
    rec.Set(TPOP3ClientConnection::kMessageFile, file);
    rec.Set(TPOP3ClientConnection::kRemoteFolder, remoteFolder);
    const TCollectedResult r = HandleCollectedMessage(rec, multiDrop, nullptr, mode);
    out += "sender=" + r.sender + "\n";
    out += "rcpts=" + r.recipients + "\n";
    out += std::string("outcome=") + CollectedOutcomeWord(r.outcome);
    if (r.outcome == TCollectedOutcome::Folder) out += " " + r.folder;
    out += "\n";
  }
  if (mode == 2) {
    out += "aliases=" + rec.Get(TPOP3ClientConnection::kAliases) + "\n";
    out += "domain=" + rec.Get(TPOP3ClientConnection::kDomain) + "\n";
  }
  return probe::Written(out);
}

std::string CollectedEntryLines(const std::vector<std::pair<int64_t, const TUIDLEntry*>>& entries) {
  std::string out;
  for (const auto& [n, e] : entries)
    out += std::to_string(n) + " [" + e->uid + "] " + std::to_string(e->date) + " " + std::to_string(e->size) + "\n";
  return out;
}

// uidl FILE: the UIDL file's entries, "N [UID] DATE SIZE" a line.
int UidlCommand(const std::vector<std::string>& args) {
  TUIDLList list;
  LoadUIDLList(args[0], 0, true, list);
  std::vector<std::pair<int64_t, const TUIDLEntry*>> entries;
  for (size_t i = 0; i < list.Size(); ++i) entries.emplace_back(int64_t(i + 1), &list.Entries()[i]);
  return probe::Written(CollectedEntryLines(entries));
}

// uidl-reply FILE COUNT: the server list a UIDL reply (the file's bytes)
// gives for COUNT messages: its named messages, "N [UID] DATE SIZE" a line
// in message order.
int UidlReplyCommand(const std::vector<std::string>& args) {
  if (!CollectedToolDigits(args[1])) return probe::BadUse("uidl-reply wants FILE COUNT");
  std::string reply;
  if (!TryLoadFileToString(args[0], reply)) {
    std::cerr << "uidl-reply: cannot read " << args[0] << "\n";
    return probe::kFailed;
  }
  TUIDLList list;
  LoadUIDLList(reply, int32_t(std::min<int64_t>(TextToInteger(args[1], true), INT32_MAX)), false, list);
  std::vector<std::pair<int64_t, const TUIDLEntry*>> entries;
  for (const TUIDLEntry& e : list.Entries()) entries.emplace_back(e.number, &e);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return probe::Written(CollectedEntryLines(entries));
}

// route ADDRESS FILE [--allow4]: "1 RESULT" or "0 ADDRESS".
int RouteCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool allow4 = TakeFlag(args, "--allow4");
  if (args.size() != 2) return probe::BadUse("route wants ADDRESS FILE [--allow4]");
  std::string address = args[0];
  const bool routed = RouteDomainDownload(address, args[1], allow4);
  return PrintLine(std::string(routed ? "1 " : "0 ") + address);
}

// received-for [--all]: the Received values on standard input, separated
// by the byte 255.
int ReceivedForCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool all = TakeFlag(args, "--all");
  if (!args.empty()) return probe::BadUse("received-for wants [--all]");
  const std::string values((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::string out;
  ParseReceivedForAddress(values, all, out);
  return PrintLine(out);
}

// collector-stats TITLE COUNT BYTES STATUS SECONDS.
int CollectorStatsCommand(const std::vector<std::string>& args) {
  if (!CollectedToolDigits(args[1]) || !CollectedToolDigits(args[2]) || !CollectedToolDigits(args[4]))
    return probe::BadUse("collector-stats wants TITLE COUNT BYTES STATUS SECONDS (numbers in decimal)");
  return PrintLine(FormatCollectorSessionStats(args[0], TextToInteger(args[1], true), TextToInteger(args[2], true),
                                               args[3], TextToInteger(args[4], true)));
}

const ProbeCommand kCollectedCommands[] = {
    {"collected", 1, -1,
     "collected FILE... [--multidrop] [--mode N] [--folder NAME] [--ra-set ID=VALUE]...   handle downloaded files",
     CollectedCommand},
    {"uidl", 1, 1, "uidl FILE   the entries of a UIDL file", UidlCommand},
    {"uidl-reply", 2, 2, "uidl-reply FILE COUNT   the server list of a UIDL reply", UidlReplyCommand},
    {"route", 2, 3, "route ADDRESS FILE [--allow4]   the routing file's rewrite of an address", RouteCommand},
    {"received-for", 0, 1, "received-for [--all]   the for addresses of Received values on stdin",
     ReceivedForCommand},
    {"collector-stats", 5, 5, "collector-stats TITLE COUNT BYTES STATUS SECONDS   the session statistics line",
     CollectorStatsCommand},
};

}  // namespace
