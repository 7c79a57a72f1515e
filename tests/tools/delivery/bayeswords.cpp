// tolvane-delivery's commands on the Bayesian words: the tokenizer (words),
// the learning scan of a message file (index), a word database loaded and
// taught as the shared one would be (spamdb), and the probability of words
// against a database (bayes).
#include <cstdio>
#include <string>
#include <vector>

#include "delivery/DeliveryTool.h"
#include "filtering/antispam/BayesianFilter.h"
#include "filtering/bayes/BayesianWords.h"
#include "filtering/bayes/WordDatabase.h"
#include "filtering/settings/AntispamSettings.h"
#include "filtering/spamrules/SpamRuleEngine.h"
#include "foundation/Numbers.h"

namespace {

using deliverytool::TakeFlag;
using deliverytool::TakeOption;

// Prints what the Bayesian word code makes of texts, message files and word databases, using
// objects local to each command. The words and index commands fill a TWordList and print it with
// its flags. The spamdb and bayes commands load a TDBWordList through LoadAsShared, which reads
// the antispam settings, so those must be in place beforehand. The --rules options take a separate
// path: TakeRulesOptions collects them in a static settings object, and ApplyRulesOptions passes
// that to the spam rule engine.
std::string WordLines(const TWordList& list) {
  std::string out;
  for (const std::string& w : list.words) out += w + "\n";
  return out;
}

// words TEXT [--skipped]
int WordsCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool skipped = TakeFlag(args, "--skipped");
  if (args.size() != 1) return probe::BadUse("words wants TEXT [--skipped]");
  TWordList list;
  // Set before the text is added, so that the tokenizer works with the flag in place.
  list.skippedCharset = skipped;
  const int count = list.AddTextWords(args[0]);
  return probe::Written(WordLines(list) + "count=" + std::to_string(count) + " 8bit=" +
                        (list.eightBitSeen ? "1" : "0") + "\n");
}

// index FILE
int IndexCommand(const std::vector<std::string>& args) {
  TWordList list;
  const bool result = list.AddMessageFile(args[0]);
  return probe::Written(WordLines(list) + "result=" + (result ? "1" : "0") + " skipped=" +
                        (list.skippedCharset ? "1" : "0") + " missing=" + (list.missingCharset ? "1" : "0") + "\n");
}

// The database made as LoadSpamDatabase makes the shared one.
void LoadAsShared(TDBWordList& db, const std::string& file, bool headerOnly) {
  // The companion switch and the word limit are put into the database before the load, so that
  // loading runs under them.
  const auto s = GetAntispamSettings();
  db.useCompanion = s->Flag(kSpamUseCustomDB);
  db.wordLimit = s->Integer(kSpamBayesMaxWords);
  db.LoadWordDatabase(file, headerOnly);
}

// The prefix goes before every key, which keeps the two databases apart: "records=" is the main
// one, "usr.records=" its companion.
std::string Figures(const TDBWordList& db, const std::string& prefix) {
  return prefix + "declared=" + std::to_string(db.declaredWords) + " " + prefix +
         "records=" + std::to_string(db.WordCount()) + " " + prefix + "genuine=" + std::to_string(db.genuineMessages) +
         " " + prefix + "spam=" + std::to_string(db.spamMessages) + " " + prefix +
         "genuineocc=" + std::to_string(db.genuineOccurrences) + " " + prefix +
         "spamocc=" + std::to_string(db.spamOccurrences) + " " + prefix + "date=" + db.dateText + " " + prefix +
         "desc=" + db.descriptionText + "\n";
}

// Starts with a space so that results can be chained after the word: "offer 7 2 9 -" means day 7,
// 2 genuine and 9 spam in the main database, and no record in the companion.
std::string Counts(const TDBWordList& db, const std::string& word) {
  const TWordRecord* r = db.Find(word);
  if (!r) return " -";
  return " " + std::to_string(r->day) + " " + std::to_string(r->genuine) + " " + std::to_string(r->spam);
}

// spamdb FILE [--header-only] [--learn MSG:spam|genuine[:re]]... [--word W]...
int SpamDbCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool headerOnly = TakeFlag(args, "--header-only");
  struct TLearn {
    std::string file;
    bool asSpam, reclassify;
  };
  std::vector<TLearn> learn;
  std::vector<std::string> words;
  bool ok = true;
  // Each round takes one --learn from args until none is left. A malformed option shows in ok,
  // which is checked after both loops.
  for (std::string value; TakeOption(args, "--learn", value, ok);) {
    TLearn l{value, false, false};
    // Suffixes are peeled from the end, ":re" first: "a.eml:spam:re" sets reclassify, then asSpam,
    // and leaves "a.eml". Colons earlier in the path are kept. In the reverse order,
    // "a.eml:re:spam", the ":re" would stay part of the file name.
    if (l.file.ends_with(":re")) {
      l.reclassify = true;
      l.file.resize(l.file.size() - 3);
    }
    if (l.file.ends_with(":spam")) {
      l.asSpam = true;
      l.file.resize(l.file.size() - 5);
    } else if (l.file.ends_with(":genuine")) {
      l.file.resize(l.file.size() - 8);
    } else {
      return probe::BadUse("--learn wants MSG:spam|genuine[:re]");
    }
    learn.push_back(l);
  }
  for (std::string value; TakeOption(args, "--word", value, ok);) words.push_back(value);
  if (!ok || args.size() != 1)
    return probe::BadUse("spamdb wants FILE [--header-only] [--learn MSG:spam|genuine[:re]]... [--word W]...");
  TDBWordList db;
  LoadAsShared(db, args[0], headerOnly);
  std::string out;
  // Learning comes before the figures and lookups, so the output shows the taught state. Messages
  // are learned in command-line order.
  for (const TLearn& l : learn) db.LearnMessage(l.file, l.asSpam, l.reclassify);
  // Borrowed from db, which owns it. It is null when the companion is switched off or absent, and
  // then the "usr." line and the second set of counts are left out.
  const TDBWordList* usr = db.useCompanion ? db.companion.get() : nullptr;
  out += Figures(db, "");
  if (usr) out += Figures(*usr, "usr.");
  for (const std::string& w : words) out += w + Counts(db, w) + (usr ? Counts(*usr, w) : "") + "\n";
  return probe::Written(out);
}

// bayes FILE WORD...
int BayesCommand(const std::vector<std::string>& args) {
  TDBWordList db;
  LoadAsShared(db, args[0], false);
  TWordList list;
  // The words go in exactly as typed, without the tokenizer, so spelling and repeats are kept.
  // With FILE alone the list is empty.
  list.words.assign(args.begin() + 1, args.end());
  double p = 0;
  // The return value is not used; p starts at 0, and that is printed if the call does not set it.
  ComputeBayesianProbability(&list, &db, p);
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", p);
  // The fraction is cut off, not rounded: 0.98765 is shown as stored=9876.
  return probe::Written(std::string(text) + "\nstored=" + std::to_string(uint32_t(p * 10000)) + "\n");
}

const ProbeCommand kBayesWordCommands[] = {
    {"words", 1, 2, "words TEXT [--skipped]    the words of a text, then count=N 8bit=0|1", WordsCommand},
    {"index", 1, 1, "index FILE                the words of a message file, then result= skipped= missing=",
     IndexCommand},
    {"spamdb", 1, -1,
     "spamdb FILE [--header-only] [--learn MSG:spam|genuine[:re]]... [--word W]...   a word database loaded "
     "as the shared one, taught, its figures and words",
     SpamDbCommand},
    {"bayes", 1, -1, "bayes FILE WORD...        the spam probability of the words against a word database",
     BayesCommand},
};

}  // namespace

namespace deliverytool {

namespace {
// One static instance shared by taking and applying, so keys that are not given keep the defaults
// of the struct.
TSpamRuleEngineSettings& RulesOptions() {
  static TSpamRuleEngineSettings settings;
  return settings;
}
// Kept apart from the settings because their values cannot tell whether an option was given at
// all.
bool& RulesGiven() {
  static bool given = false;
  return given;
}
}  // namespace

// Removes each --rules pair it accepts and returns false with error set at the first bad one;
// values stored before that remain.
bool TakeRulesOptions(std::vector<std::string>& words, std::string& error) {
  for (size_t i = 0; i < words.size();) {
    if (words[i] != "--rules") {
      ++i;
      continue;
    }
    // A --rules at the end of the line yields an empty item, which has no "=" and so gets the same
    // error as a value without one.
    const std::string item = i + 1 < words.size() ? words[i + 1] : std::string();
    const size_t eq = item.find('=');
    const std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
    TSpamRuleEngineSettings& s = RulesOptions();
    if (eq == std::string::npos) {
      error = "--rules needs KEY=VALUE";
      return false;
    }
    // Zero switches automatic learning off, and any other number switches it on.
    if (key == "bayes_auto_learn") s.bayesAutoLearn = TextToInteger(value) != 0;
    else if (key == "bayes_auto_learn_threshold_spam") s.autoLearnThresholdSpam = TextToFloat(value);
    else if (key == "bayes_auto_learn_threshold_nonspam") s.autoLearnThresholdNonspam = TextToFloat(value);
    else {
      error = "--rules knows bayes_auto_learn, bayes_auto_learn_threshold_spam and _nonspam";
      return false;
    }
    RulesGiven() = true;
    words.erase(words.begin() + long(i), words.begin() + long(i) + 2);
  }
  return true;
}

void ApplyRulesOptions() {
  // Without a --rules option the engine keeps its own settings instead of being overwritten with
  // defaults.
  if (RulesGiven()) SetSpamRuleEngineSettings(RulesOptions());
}

}  // namespace deliverytool
