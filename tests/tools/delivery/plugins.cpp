// tolvane-delivery's filter plug-in and tarpit options and commands:
// --plugin fills the plug-in list before the command, --dump-tarpit lists
// the tarpit after it; tarpit-add adds entries, plugins runs the walk on
// the context's message.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "delivery/DeliveryTool.h"
#include "delivery/context/SMTPUnit.h"
#include "filtering/content/FilterPluginList.h"
#include "filtering/rules/TarpitList.h"
#include "foundation/Numbers.h"
#include "platform/DateTime.h"
#include "support/MessageFileNames.h"

namespace {

using L = TSMTPConnectionLayout;

// Set by TakePluginOptions before the command runs and read by PrintTarpitDump after it.
bool g_dumpTarpit = false;

// "PATH[,disabled][,reject=TEXT][,reply=LINE]": a piece that names no
// modifier belongs to the text before it (texts may hold commas).
bool ParsePluginOption(const std::string& text, TFilterPluginSetup& setup) {
  // Splits at every comma first and then glues texts back together. "/p.so,reject=No,
  // thanks,disabled" gives the path "/p.so", the reject text "No, thanks" and a disabled plug-in.
  // A piece that reads exactly "disabled" or begins with "reject=" or "reply=" is taken as a
  // modifier even in the middle of a text.
  std::vector<std::string> pieces;
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    // Runs at least once, so pieces[0] exists even for an empty option; the empty path is refused
    // below.
    pieces.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  setup = {};
  setup.path = pieces[0];
  if (setup.path.empty()) return false;
  std::string* open = nullptr;  // the text a modifier-less piece continues
  for (size_t i = 1; i < pieces.size(); ++i) {
    const std::string& p = pieces[i];
    if (p == "disabled") {
      setup.enabled = false;
      // Closes the current text, so a plain piece right after "disabled" is an error and is not
      // added to the earlier text.
      open = nullptr;
    } else if (p.starts_with("reject=")) {
      setup.rejectText = p.substr(7);
      open = &setup.rejectText;
    } else if (p.starts_with("reply=")) {
      setup.replyLine = p.substr(6);
      open = &setup.replyLine;
    } else if (open) {
      *open += "," + p;
    } else {
      // No text is open to take this piece, as in "/p.so,foo".
      return false;
    }
  }
  return true;
}

// "ADDRESS:LETTER:MINUTES", split from the right (an address may hold
// colons).
bool ParseTarpitItem(const std::string& item, std::string& address, char& letter, int32_t& minutes) {
  // "::1:S:30" has its last colon at 5 and the one before at 3, which leaves the address "::1",
  // the letter S and 30 minutes.
  const size_t last = item.rfind(':');
  // A last colon at 0 must stop here, as last - 1 would wrap round and make the next rfind search
  // the whole item.
  if (last == std::string::npos || last == 0) return false;
  const size_t mid = item.rfind(':', last - 1);
  // A distance of 2 means exactly one character stands between the two colons.
  if (mid == std::string::npos || last - mid != 2) return false;
  const std::string digits = item.substr(last + 1);
  // Nine digits are at most 999999999, which fits int32_t, so neither stol nor the cast below can
  // overflow.
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  address = item.substr(0, mid);
  letter = item[mid + 1];
  minutes = int32_t(std::stol(digits));
  return true;
}

// tarpit-add ADDRESS:LETTER:MINUTES...: 1 or 0 per item.
int TarpitAddCommand(const std::vector<std::string>& args) {
  struct Item {
    std::string address;
    char letter;
    int32_t minutes;
  };
  // All items are parsed before the first is added, so a bad one leaves the tarpit list unchanged.
  std::vector<Item> items;
  for (const std::string& a : args) {
    Item it{};
    if (!ParseTarpitItem(a, it.address, it.letter, it.minutes))
      return probe::BadUse("tarpit-add wants ADDRESS:LETTER:MINUTES, not \"" + a + "\"");
    items.push_back(it);
  }
  std::string out;
  for (const Item& it : items) out += AddTarpitEntry(it.address, it.letter, it.minutes) ? "1\n" : "0\n";
  return probe::Written(out);
}

// plugins [--no-context]: the walk over the context's message file; its
// value and reply.
int PluginsCommand(const std::vector<std::string>& argsIn) {
  std::vector<std::string> args = argsIn;
  const bool noContext = deliverytool::TakeFlag(args, "--no-context");
  if (!args.empty()) return probe::BadUse("plugins wants [--no-context]");
  TSMTPConnection& c = deliverytool::Context();
  std::string reply;
  // With --no-context the walk gets a null image, but the message path still comes from the
  // context.
  const int32_t value =
      RunFilterPlugins(testsupport::PathText(c.Get(L::kMessageFile)), reply, noContext ? nullptr : c.bytes.data());
  return probe::Written(std::to_string(value) + "\nreply=" + reply + "\n");
}

const ProbeCommand kPluginCommands[] = {
    {"tarpit-add", 1, -1, "tarpit-add ADDRESS:LETTER:MINUTES...   add tarpit entries (1/0 each)", TarpitAddCommand},
    {"plugins", 0, 1, "plugins [--no-context]   the filter plug-in walk: its value and reply=", PluginsCommand},
};

}  // namespace

namespace deliverytool {

// Takes its two options out of words wherever they stand and leaves the rest in order. False is
// for a malformed --plugin only; a plug-in that does not load is reported on stderr and the
// program carries on.
bool TakePluginOptions(std::vector<std::string>& words, std::string& error) {
  for (size_t i = 0; i < words.size();) {
    if (words[i] == "--dump-tarpit") {
      g_dumpTarpit = true;
      words.erase(words.begin() + long(i));
    } else if (words[i] == "--plugin") {
      TFilterPluginSetup setup;
      if (i + 1 >= words.size() || !ParsePluginOption(words[i + 1], setup)) {
        error = "--plugin wants PATH[,disabled][,reject=TEXT][,reply=LINE]";
        return false;
      }
      std::string loadError;
      if (!AddFilterPlugin(setup, loadError))
        std::fprintf(stderr, "tolvane-delivery: --plugin %s: not loaded (%s)\n", setup.path.c_str(),
                     loadError.c_str());
      words.erase(words.begin() + long(i), words.begin() + long(i) + 2);
    } else {
      ++i;
    }
  }
  return true;
}

// Takes the command's exit code and passes it through unchanged when the command failed or no dump
// was asked for. Otherwise the result of writing the list becomes the exit code.
int PrintTarpitDump(int code) {
  if (code != probe::kOk || !g_dumpTarpit) return code;
  std::string out;
  for (const TTarpitListing& e : TarpitEntries()) {
    // Expires counts in days, so times 86400 it is in seconds. Rounding there removes the small
    // error of the floating-point fraction: 43199.9999 seconds into a day becomes 43200, which is
    // noon.
    const platform::TDateTime at = std::round(e.entry.Expires * 86400.0) / 86400.0;
    out += e.address + " " + platform::ShortDateText(at) + " " + platform::TimeText(at) + " " +
           std::string(1, e.entry.Source) + "\n";
  }
  return probe::Written(out);
}

}  // namespace deliverytool
