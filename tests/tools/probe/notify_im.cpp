// tolvane-probe commands for change notifications, instant messages and
// the header routines of message texts:
//
//   notify SERVICE OWNER ACTION KIND DATA
//       sends one change notification to the installation's targets and
//       prints "sockets N", the number of target sockets. SERVICE is a
//       number or a service name ("IMAP"), ACTION an index or add, delete,
//       update, KIND an index or item, folder.
//   im-send FROM TO SUBJECT BODY [--type T] [--extra XML] [--element E]
//           [--attr N=V]...
//       hands a message to the IM service; prints "sent 1" when the service
//       took it, else "sent 0".
//   sip get|list|remove|insert|replace NAME [VALUE] [--first] [--first-value]
//       [--before]
//       reads a message text on standard input. get prints the value, list
//       each item followed by LF; remove, insert and replace print the text
//       after the change. All output is raw bytes. Exit status 1 when list,
//       remove, insert or replace answer false (the text is still printed).
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "ProbeCommands.h"
#include "core/IMUnit.h"
#include "core/NotifyUnit.h"
#include "core/ServicesFuncUnit.h"
#include "foundation/Numbers.h"

namespace {

using probe::BadUse;
using probe::kBadUse;
using probe::kFailed;
using probe::kOk;
using probe::Written;

bool IsNumber(const std::string& text) {
  if (text.empty()) return false;
  for (size_t i = (text[0] == '-' ? 1 : 0); i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return text != "-";
}

// An index, or the position of a name in names; -1 for neither.
int32_t IndexOrName(const std::string& text, std::initializer_list<const char*> names) {
  if (IsNumber(text)) return int32_t(TextToInteger(text));
  int32_t i = 0;
  for (const char* n : names) {
    if (text == n) return i;
    ++i;
  }
  return -1;
}

int Notify(const std::vector<std::string>& args) {
  int32_t service = 0;
  if (IsNumber(args[0]))
    service = int32_t(TextToInteger(args[0]));
  else if (!FindServerServiceIndex(args[0], service))
    return BadUse("unknown service \"" + args[0] + "\"");
  const int32_t action = IndexOrName(args[2], {"add", "delete", "update"});
  const int32_t kind = IndexOrName(args[3], {"item", "folder"});
  SendChangeNotification(service, args[1], action, kind, args[4]);
  return Written("sockets " + std::to_string(NotificationSocketCount()) + "\n");
}

int IMSend(const std::vector<std::string>& args) {
  std::string type, extra, element;
  TIMMessageAttributes attributes;
  for (size_t i = 4; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (i + 1 >= args.size()) return BadUse(option + " needs a value");
    const std::string& value = args[++i];
    if (option == "--type") {
      type = value;
    } else if (option == "--extra") {
      extra = value;
    } else if (option == "--element") {
      element = value;
    } else if (option == "--attr") {
      const size_t eq = value.find('=');
      if (eq == std::string::npos) return BadUse("--attr takes NAME=VALUE");
      attributes.push_back({value.substr(0, eq), value.substr(eq + 1)});
    } else {
      return BadUse("unknown option " + option);
    }
  }
  const bool sent = SendInstantMessage(args[0], args[1], args[2], args[3], type, extra, element, attributes);
  return Written(sent ? "sent 1\n" : "sent 0\n");
}

int Sip(const std::vector<std::string>& args) {
  const std::string& verb = args[0];
  const std::string& name = args[1];
  std::string value;
  bool hasValue = false, first = false, firstValue = false, before = false;
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--first") {
      first = true;
    } else if (args[i] == "--first-value") {
      firstValue = true;
    } else if (args[i] == "--before") {
      before = true;
    } else if (!hasValue && args[i].rfind("--", 0) != 0) {
      value = args[i];
      hasValue = true;
    } else {
      return BadUse("unexpected argument " + args[i]);
    }
  }
  const bool needsValue = verb == "insert" || verb == "replace";
  if (needsValue != hasValue) return BadUse(verb + (needsValue ? " needs a VALUE" : " takes no VALUE"));
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (verb == "get") return Written(GetSIPHeaderValue(text, name, first, firstValue));
  if (verb == "list") {
    std::vector<std::string> list;
    const bool found = GetHeaderListFromText(text, name, list);
    std::string out;
    for (const std::string& item : list) out += item + "\n";
    return Written(out, found ? kOk : kFailed);
  }
  bool result = false;
  if (verb == "remove")
    result = RemoveHeaderFromText(text, name, first, firstValue);
  else if (verb == "insert")
    result = InsertHeaderIntoText(text, name, value, before);
  else if (verb == "replace")
    result = ReplaceHeaderInText(text, name, value, first, firstValue);
  else
    return BadUse("unknown sip action " + verb + " (get, list, remove, insert, replace)");
  return Written(text, result ? kOk : kFailed);
}

const ProbeCommand kNotify("notify", 5, 5,
                           "notify SERVICE OWNER ACTION KIND DATA\n"
                           "                  send a change notification; print \"sockets N\"",
                           Notify);
const ProbeCommand kIMSend("im-send", 4, -1,
                           "im-send FROM TO SUBJECT BODY [--type T] [--extra XML] [--element E] [--attr N=V]...\n"
                           "                  hand a message to the IM service; print \"sent 1\" or \"sent 0\"",
                           IMSend);
const ProbeCommand kSip("sip", 2, -1,
                        "sip get|list|remove|insert|replace NAME [VALUE] [--first] [--first-value] [--before]\n"
                        "                  edit the header lines of the text on standard input",
                        Sip);

}  // namespace
