// tolvane-delivery's commands on the rule run: sa-score (the rules over the
// context's message, optionally marking it) and sa-header (the header
// lookups rules and test functions make).
#include <cstdio>
#include <string>
#include <vector>

#include "core/SMTPConnectionLayout.h"
#include "delivery/DeliveryTool.h"
#include "delivery/context/SMTPUnit.h"
#include "filtering/antispam/AntispamCheck.h"
#include "filtering/spamrules/SpamRuleRun.h"
#include "filtering/spamrules/SpamRuleTable.h"
#include "core/StructureUnit.h"
#include "foundation/DNSQueryUnit.h"
#include "foundation/Numbers.h"
#include "support/MessageFileNames.h"

namespace {

using deliverytool::Context;

// Fills one parameter from NAME=VALUE; false for an unknown name.
bool SetParam(TSAProcessParams& p, const std::string& item) {
  // The first '=' ends the name, so a value may contain further ones. An item without '=' is
  // refused, while "helo=" is accepted and sets an empty value.
  const size_t eq = item.find('=');
  if (eq == std::string::npos) return false;
  const std::string name = item.substr(0, eq), value = item.substr(eq + 1);
  if (name == "bayes") p.bayesProbability = TextToFloat(value);
  else if (name == "html") p.htmlParts = int32_t(TextToInteger(value));
  else if (name == "text") p.textParts = int32_t(TextToInteger(value));
  else if (name == "ip") p.senderIP = value;
  else if (name == "charset") p.charset = value;
  else if (name == "sender") p.envelopeSender = p.envelopeSender2 = value;
  else if (name == "helo") p.heloName = value;
  else if (name == "boundaries") {
    // A boundary list has one entry a line, which is awkward to type as an argument, so the two
    // characters \n stand for a line feed: a\nb becomes two lines. The search can restart from the
    // front each time because a replaced pair does not match again.
    std::string lines = value;
    for (size_t at; (at = lines.find("\\n")) != std::string::npos;) lines.replace(at, 2, "\n");
    p.mimeBoundaries = lines;
  } else if (name == "engine") p.engineScore = TextToFloat(value);
  else if (name == "reasons") p.reasonBits = int32_t(TextToInteger(value));
  else return false;
  return true;
}

// Both commands take the message from the context, so neither has a file argument.
std::string MessageFile() { return testsupport::PathText(Context().Get(TSMTPConnectionLayout::kMessageFile)); }

// sa-score [--mark] [--param NAME=VALUE]...
int ScoreCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool mark = deliverytool::TakeFlag(args, "--mark");
  TSAProcessParams p;
  // Each pass removes one --param from args and applies it, which lets the option be repeated. The
  // loop ends when TakeOption finds no more, and anything still in args after that is misuse.
  for (;;) {
    std::string item;
    bool ok = true;
    if (!deliverytool::TakeOption(args, "--param", item, ok)) break;
    if (!ok || !SetParam(p, item))
      return probe::BadUse("--param wants NAME=VALUE (bayes, html, text, ip, charset, sender, helo, boundaries, "
                           "engine, reasons)");
  }
  if (!args.empty()) return probe::BadUse("sa-score wants [--mark] [--param NAME=VALUE]...");
  // The block-list rules ask the DNS servers of setting 40 as it stands now
  // (a --set after the settings were loaded).
  EnsureDNSResolverConfig();
  if (TDnsResolverConfig* config = GetDNSResolverConfig()) {
    // Only the server text is replaced. Timeout, cache use and tries are read from the current
    // configuration and handed back as they were.
    const TDnsConfigSnapshot now = config->Snapshot();
    SetDNSResolverConfig(ConfigText(40), now.timeout, now.useCache, now.tries);
  }
  // Comes before the run, which is given no table of its own by this command.
  EnsureSpamAssassinRulesLoaded();
  TSAMessageRecord record;
  // The run returns the score and leaves the rules that hit in record.hitList, which the loop
  // below shortens to names.
  const double score = RunSpamAssassinRules(MessageFile(), p, mark, record);
  std::string hits;
  // Keeps what stands before '=' in each line: "A=1.5" and "B=0.3" give "A,B". A line without '='
  // is taken whole, as find then returns npos. Empty lines are passed over so that no stray comma
  // appears.
  for (const std::string& line : SplitTextLines(record.hitList)) {
    if (line.empty()) continue;
    if (!hits.empty()) hits += ",";
    hits += line.substr(0, line.find('='));
  }
  return probe::Written("score=" + FloatToTextDecimals(score, 2) + "\nhits=" + hits + "\n");
}

// sa-header NAME...: one lookup per line, CR LF written as \r\n.
int HeaderCommand(const std::vector<std::string>& args) {
  EnsureSpamAssassinRulesLoaded();
  TSAMessageRecord record;
  // sa-score leaves its record to the run; here no rules are run, so the table is put in by hand
  // before the message is prepared.
  record.table = GetSpamAssassinRuleTable();
  // Default parameters, as this command takes nothing but header names.
  if (!PrepareSpamAssassinMessage(MessageFile(), record, TSAProcessParams{})) {
    std::fprintf(stderr, "tolvane-delivery: the message file cannot be read\n");
    return probe::kFailed;
  }
  std::string out;
  for (const std::string& name : args) {
    std::string text = SpamAssassinHeaderText(record, name);
    // Keeps a folded header on one output line, so answers can be matched to the names by
    // position. The step of 4 is the length of the replacement: in "a", CR LF, "b" the pair at 1
    // is replaced and the search goes on at 5, where "b" now stands.
    for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 4) text.replace(at, 2, "\\r\\n");
    out += text + "\n";
  }
  return probe::Written(out);
}

const ProbeCommand kRuleRunCommands[] = {
    {"sa-score", 0, -1,
     "sa-score [--mark] [--param NAME=VALUE]...   the rules over the context's message: score= and hits=\n"
     "      (NAME: bayes, html, text, ip, charset, sender, helo, boundaries with \\n, engine, reasons)",
     ScoreCommand},
    {"sa-header", 1, -1, "sa-header NAME...   the rules' header lookups, one a line (CR LF as \\r\\n)", HeaderCommand},
};

}  // namespace
