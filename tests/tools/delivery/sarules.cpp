// tolvane-delivery's sa-rules: loads the rule folder as the rule stage does
// (EnsureSpamAssassinRulesLoaded, with the --spam settings) and prints the
// rule table, the settings and their lists, tab-separated.
#include <charconv>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "delivery/DeliveryTool.h"
#include "filtering/antispam/AntispamCheck.h"
#include "filtering/spamrules/SpamRuleTable.h"

namespace {

// The shortest text that reads back as the same double.
std::string SaShortest(double x) {
  // The shortest form of a double fits well within 64 characters, which is why the error code of
  // the result is not looked at.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x);
  // to_chars writes no terminating zero, so the length has to come from r.ptr.
  return std::string(buf, r.ptr);
}

std::string SaFlag(bool b) { return b ? "1" : "0"; }

// The directives of the settings, in the order of the settings table.
struct TSaSettingText {
  // Pairs a directive name with a function that turns its setting into text, so that numbers,
  // flags and strings all go through one loop in SaRulesCommand. A new setting needs only a new
  // row.
  const char* directive;
  std::function<std::string(const TSASettings&)> text;
};
const TSaSettingText kSaSettingTexts[] = {
    {"required_hits", [](const TSASettings& s) { return SaShortest(s.requiredHits); }},
    {"use_bayes", [](const TSASettings& s) { return SaFlag(s.useBayes); }},
    {"fold_headers", [](const TSASettings& s) { return SaFlag(s.foldHeaders); }},
    {"subject_tag", [](const TSASettings& s) { return s.subjectTag; }},
    {"rewrite_subject", [](const TSASettings& s) { return SaFlag(s.rewriteSubject); }},
    {"report_safe", [](const TSASettings& s) { return std::to_string(s.reportSafe); }},
    {"bayes_auto_learn", [](const TSASettings& s) { return SaFlag(s.bayesAutoLearn); }},
    {"bayes_auto_learn_threshold_nonspam", [](const TSASettings& s) { return SaShortest(s.autoLearnThresholdNonspam); }},
    {"bayes_auto_learn_threshold_spam", [](const TSASettings& s) { return SaShortest(s.autoLearnThresholdSpam); }},
    {"report_contact", [](const TSASettings& s) { return s.reportContact; }},
    {"use_rbl", [](const TSASettings& s) { return SaFlag(s.useRbl); }},
    {"use_spf", [](const TSASettings& s) { return SaFlag(s.useSpf); }},
    {"use_surbl", [](const TSASettings& s) { return SaFlag(s.useSurbl); }},
    {"use_domainkeys", [](const TSASettings& s) { return SaFlag(s.useDomainKeys); }},
    {"use_razor2", [](const TSASettings& s) { return SaFlag(s.useRazor2); }},
    {"use_dcc", [](const TSASettings& s) { return SaFlag(s.useDcc); }},
    {"dccproc", [](const TSASettings& s) { return s.dccproc; }},
};

// Joins the fields with tabs and ends the line. The tab is added once the line has text, so the
// first field must not be empty or its column would vanish; callers pass a fixed word such as
// "rule" there. Later empty fields keep their column: {"set", "dccproc", ""} gives "set", tab,
// "dccproc", tab.
std::string SaLine(std::initializer_list<std::string> fields) {
  std::string line;
  for (const std::string& f : fields) {
    if (!line.empty()) line += '\t';
    line += f;
  }
  return line + "\n";
}

// Builds the whole listing in memory and writes it at the end. The first field of each line tells
// its sort, and the sorts come in a fixed order: rules, settings, added headers, networks,
// locales, list entries, report lines, then the score set and the rule count.
int SaRulesCommand(const std::vector<std::string>&) {
  // Has to come before the table is fetched, since t is used below without a null check.
  if (!EnsureSpamAssassinRulesLoaded()) {
    std::fprintf(stderr, "tolvane-delivery: the rule files could not be loaded\n");
    return probe::kFailed;
  }
  const TSARuleTablePtr t = GetSpamAssassinRuleTable();
  std::string out;
  for (const TSAFilter& r : t->rules) {
    std::string scores;
    // The four scores share one field, parted by commas: 1, 0.5, 0 and 2 become "1,0.5,0,2".
    for (int i = 0; i < 4; ++i) scores += (i ? "," : "") + SaShortest(r.scores[i]);
    out += SaLine({"rule", r.name, std::to_string(r.kind), std::to_string(r.testKind), std::to_string(r.blocklistKind),
                   std::to_string(r.patternFlags), std::to_string(r.negate), std::to_string(r.fourScores), scores,
                   r.headerName, r.defaultOrArguments, r.description, r.blocklistDefinition, r.definition});
  }
  // Refers into the table, so t must be held until the last use of s.
  const TSASettings& s = t->settings;
  for (const TSaSettingText& row : kSaSettingTexts) out += SaLine({"set", row.directive, row.text(s)});
  for (const TSAAddHeader& h : s.headers)
    out += SaLine({"header", std::to_string(h.when), h.name, std::to_string(h.removed), h.text});
  for (const std::string& mask : s.trustedNetworks) out += SaLine({"trusted", mask});
  for (const std::string& charset : s.okLocales) out += SaLine({"locale", charset});
  for (const TSAListEntry& e : s.lists)
    out += SaLine({"list", std::to_string(e.list), std::to_string(e.senderSide), std::to_string(e.removed), e.pattern});
  // Cuts the template at each CR LF and moves start past both characters. "a", CR LF, CR LF, "b",
  // CR LF gives three report lines, the middle one with an empty text. Only pieces closed by CR LF
  // are printed.
  for (size_t start = 0, end; (end = s.reportTemplate.find("\r\n", start)) != std::string::npos; start = end + 2)
    out += SaLine({"report", s.reportTemplate.substr(start, end - start)});
  out += SaLine({"scoreset", std::to_string(t->ScoreSet())});
  out += SaLine({"count", std::to_string(t->rules.size())});
  return probe::Written(out);
}

const ProbeCommand kSaRulesCommands[] = {
    {"sa-rules", 0, 0,
     "sa-rules                 loads the rule folder (--spam applies), then the rules, settings and lists, "
     "tab-separated",
     SaRulesCommand},
};

}  // namespace
