// The rule table: the snapshot and its accessors, then the reader of the
// rule-file language (lines, rules, scores, settings), then the folder load.
#include "filtering/spamrules/SpamRuleTable.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "core/DomainUnit.h"
#include "filtering/spamrules/RegEx.h"
#include "foundation/CharsetUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"
#include "platform/OwnedThread.h"

// ---- Compiling the pattern sets
// A table's sets are compiled on a thread of their own, so that loading
// the rules never waits for the engine (a first compile of a large rule set
// takes seconds): until a set is made, the run matches its rules one by
// one, with the same answers. The thread and the table share the job;
// whichever of them ends last frees the sets. A job is stopped when its
// table goes, and every job of the process is stopped and waited for at
// exit (the engine reads the stop flag between groups of patterns, so
// neither waits for more than one group).

struct TPatternSetJob {
  std::vector<std::vector<std::string>> patterns;
  std::vector<std::vector<int32_t>> flags;
  std::string cacheFolder;
  size_t count = 0;
  std::unique_ptr<std::atomic<int32_t>[]> handles;  // 0 until made
  int32_t stop = 0;  // set through std::atomic_ref; the engine reads it
  // kRunning until the thread or the table gives the sets up first.
  std::atomic<int32_t> owner{0};
  std::atomic<int32_t> finished{0};  // 1 once the thread touches the job no more
  // The generation of the process the thread runs in (platform::
  // ProcessGeneration): a fork's child, and its children, have none, even
  // one given the number of a process that has exited.
  uint64_t generation = 0;

  enum : int32_t { kRunning = 0, kThreadDone = 1, kTableGone = 2 };

  void Stop() { std::atomic_ref<int32_t>(stop).store(1, std::memory_order_release); }
  bool Stopped() { return std::atomic_ref<int32_t>(stop).load(std::memory_order_acquire) != 0; }
  // True in the process whose thread compiles the job.
  bool OwnThread() const { return generation == platform::ProcessGeneration(); }
  void FreeSets();
};

namespace {

std::atomic<bool> gHoldCompiles{false};
std::atomic<int64_t> gSetsHeld{0};  // sets made and not yet freed, for tests

// The jobs of the process, for the stop at exit.
class TPatternSetJobs {
 public:
  static TPatternSetJobs& Get() {
    static TPatternSetJobs* jobs = [] {
      auto* j = new TPatternSetJobs;  // kept to the end: threads may outlive static destructors
      std::atexit(&StopAllAtExit);
      return j;
    }();
    return *jobs;
  }

  // Starts body for job on a thread of the group; false when the system
  // gave no thread, or when the process is exiting (the job is then
  // stopped before it starts, and the caller's compile ends at once).
  template <class F>
  bool Start(const std::shared_ptr<TPatternSetJob>& job, F&& body) {
    {
      std::lock_guard<platform::Mutex> g(mu_);
      if (exiting_) {
        job->Stop();
        return false;
      }
      std::erase_if(jobs_, [](const std::weak_ptr<TPatternSetJob>& w) { return w.expired(); });
      jobs_.push_back(job);
    }
    return threads_.Start(std::forward<F>(body));
  }

  // Waits for every job of this process to end, stopping them first with
  // stop (at exit: a job another thread starts afterwards is stopped too).
  void WaitForAll(bool stop) {
    std::vector<std::shared_ptr<TPatternSetJob>> live;
    {
      std::lock_guard<platform::Mutex> g(mu_);
      if (stop) exiting_ = true;
      for (const auto& w : jobs_)
        if (auto job = w.lock(); job && job->OwnThread()) live.push_back(std::move(job));
    }
    if (stop)
      for (const auto& job : live) job->Stop();
    for (const auto& job : live) job->finished.wait(0);
  }

 private:
  static void StopAllAtExit() {
    Get().WaitForAll(true);
    Get().threads_.JoinAll();
  }

  platform::Mutex mu_{0, "the pattern set jobs"};
  std::vector<std::weak_ptr<TPatternSetJob>> jobs_;
  bool exiting_ = false;  // the process is exiting: no job starts any more
  platform::ThreadGroup threads_;
};

void CompilePatternSets(const std::shared_ptr<TPatternSetJob>& job) {
  while (gHoldCompiles.load() && !job->Stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (size_t s = 0; s < job->count && !job->Stopped(); ++s) {
    int32_t handle = 0;
    try {
      handle = RegexSetCompile(job->patterns[s], job->flags[s], job->cacheFolder, &job->stop);
    } catch (...) {
      handle = 0;  // no memory: this set's rules are matched one by one
    }
    if (handle != 0) gSetsHeld.fetch_add(1);
    job->handles[s].store(handle, std::memory_order_release);
  }
  job->patterns.clear();
  job->flags.clear();
  // The table went first: its sets are freed here.
  if (job->owner.exchange(TPatternSetJob::kThreadDone) == TPatternSetJob::kTableGone) job->FreeSets();
  job->finished.store(1, std::memory_order_release);
  job->finished.notify_all();
}

// Gives a table's sets up: stops its job, and frees the sets made unless
// the thread still runs (it frees them when it ends).
void DropPatternSets(const std::shared_ptr<TPatternSetJob>& job) {
  if (!job) return;
  job->Stop();
  if (!job->OwnThread()) {
    // A fork's child: the compiling thread stayed with the parent, so the
    // sets it published before the fork are freed here.
    job->FreeSets();
    return;
  }
  if (job->owner.exchange(TPatternSetJob::kTableGone) == TPatternSetJob::kThreadDone) job->FreeSets();
}

}  // namespace

void TPatternSetJob::FreeSets() {
  for (size_t s = 0; s < count; ++s) {
    const int32_t handle = handles[s].exchange(0);
    if (handle == 0) continue;
    RegexSetFree(handle);
    gSetsHeld.fetch_sub(1);
  }
}

void HoldSpamAssassinPatternSetCompiles(bool hold) { gHoldCompiles.store(hold); }
void WaitForSpamAssassinPatternSetCompiles() { TPatternSetJobs::Get().WaitForAll(false); }
int64_t SpamAssassinPatternSetsHeldForTest() { return gSetsHeld.load(); }

// ---- The snapshot

struct TSARuleTable::Shared {
  std::unordered_set<int32_t> patterns;  // compiled handles owned by the table
  std::unordered_map<int32_t, std::string> patternTexts;  // their texts, for the sets
  std::unique_ptr<std::atomic<int32_t>[]> hits;
  size_t hitCount = 0;
  std::vector<TSAPatternSet> sets;
  std::shared_ptr<TPatternSetJob> job;  // the sets' handles, made in the background
  // Per rule: its set and place, -1 when in none.
  std::vector<int32_t> ruleSet;
  std::vector<int32_t> ruleSlot;
  ~Shared();
};

TSARuleTable::Shared::~Shared() {
  DropPatternSets(job);
  for (int32_t h : patterns) RegexFree(h);
}

TSARuleTable::TSARuleTable() : shared_(std::make_shared<Shared>()) {}

int32_t TSARuleTable::Find(std::string_view name) const {
  if (name.size() > kSARuleNameMax) name = name.substr(0, kSARuleNameMax);
  auto it = index_.find(name);
  return it == index_.end() ? -1 : it->second;
}

int32_t TSARuleTable::ScoreSet() const {
  const TSASettings& s = settings;
  int32_t set = (s.useRbl || s.useSurbl || s.useDomainKeys || s.useRazor2) ? 1 : 0;
  if (s.useBayes) set += 2;
  return set;
}

double TSARuleTable::RuleScore(int32_t rule, int32_t set) const {
  if (rule < 0 || size_t(rule) >= rules.size() || set < 0 || set > 3) return 0;
  return rules[size_t(rule)].scores[set];
}

void TSARuleTable::CountHit(int32_t rule) const {
  if (rule < 0 || size_t(rule) >= shared_->hitCount) return;
  shared_->hits[size_t(rule)].fetch_add(1, std::memory_order_relaxed);
}

int32_t TSARuleTable::HitCount(int32_t rule) const {
  if (rule < 0 || size_t(rule) >= shared_->hitCount) return 0;
  return shared_->hits[size_t(rule)].load(std::memory_order_relaxed);
}

void TSARuleTable::Reindex() {
  if (index_.size() != rules.size()) {
    index_.clear();
    index_.reserve(rules.size());
    for (size_t i = 0; i < rules.size(); ++i) index_.emplace(rules[i].name, int32_t(i));
  }
  if (shared_->hitCount != rules.size()) {
    auto hits = std::make_unique<std::atomic<int32_t>[]>(rules.size());
    for (size_t i = 0; i < rules.size(); ++i) hits[i] = i < shared_->hitCount ? shared_->hits[i].load() : 0;
    shared_->hits = std::move(hits);
    shared_->hitCount = rules.size();
  }
}

void TSARuleTable::IndexRule(int32_t rule) {
  if (rule >= 0 && size_t(rule) < rules.size()) index_.emplace(rules[size_t(rule)].name, rule);
}

void TSARuleTable::UnindexRule(int32_t rule) {
  if (rule < 0 || size_t(rule) >= rules.size()) return;
  auto it = index_.find(rules[size_t(rule)].name);
  if (it != index_.end() && it->second == rule) index_.erase(it);
}

void TSARuleTable::OwnPattern(int32_t handle) {
  if (handle != 0) shared_->patterns.insert(handle);
}

void TSARuleTable::OwnPattern(int32_t handle, const std::string& pattern) {
  if (handle == 0) return;
  shared_->patterns.insert(handle);
  shared_->patternTexts[handle] = pattern;
}

void TSARuleTable::ReleasePattern(int32_t handle) {
  if (handle == 0 || shared_->patterns.erase(handle) == 0) return;
  shared_->patternTexts.erase(handle);
  RegexFree(handle);
}

namespace {

// The texts read by pattern rules that a set can take: one per kind, and
// one per header as asked. Other kinds (full, mimeheader) read no text.
bool SetKindOf(uint8_t kind) {
  return kind == kSARuleBody || kind == kSARuleRawBody || kind == kSARuleUri || kind == kSARuleHeader;
}

}  // namespace

void TSARuleTable::BuildPatternSets(const std::string& cacheFolder) {
  Shared& sh = *shared_;
  DropPatternSets(sh.job);
  sh.job.reset();
  sh.sets.clear();
  sh.ruleSet.assign(rules.size(), -1);
  sh.ruleSlot.assign(rules.size(), -1);
  const int32_t scoreSet = ScoreSet();
  // Group key: the kind, and for header rules the header as asked.
  std::unordered_map<std::string, size_t> groups;
  std::vector<std::vector<std::string>> patterns;
  std::vector<std::vector<int32_t>> flags;
  for (size_t i = 0; i < rules.size(); ++i) {
    const TSAFilter& r = rules[i];
    // A rule scoring 0 is never run: leaving it out of the set keeps its
    // cost out of every scan.
    if (r.testKind != kSATestRegex || r.compiledPattern == 0 || !SetKindOf(r.kind) || r.scores[scoreSet] == 0)
      continue;
    const auto text = sh.patternTexts.find(r.compiledPattern);
    if (text == sh.patternTexts.end()) continue;
    std::string key(1, char('0' + r.kind));
    if (r.kind == kSARuleHeader) key += r.headerName;
    auto [it, added] = groups.emplace(key, sh.sets.size());
    if (added) {
      TSAPatternSet set;
      set.kind = r.kind;
      if (r.kind == kSARuleHeader) set.headerName = r.headerName;
      sh.sets.push_back(std::move(set));
      patterns.emplace_back();
      flags.emplace_back();
    }
    TSAPatternSet& set = sh.sets[it->second];
    sh.ruleSet[i] = int32_t(it->second);
    sh.ruleSlot[i] = int32_t(set.rules.size());
    set.rules.push_back(int32_t(i));
    patterns[it->second].push_back(text->second);
    flags[it->second].push_back(r.patternFlags);
  }
  if (sh.sets.empty()) return;
  auto job = std::make_shared<TPatternSetJob>();
  job->patterns = std::move(patterns);
  job->flags = std::move(flags);
  job->cacheFolder = cacheFolder;
  job->count = sh.sets.size();
  job->handles = std::make_unique<std::atomic<int32_t>[]>(job->count);
  job->generation = platform::ProcessGeneration();
  sh.job = job;
  // Without a thread the sets are compiled here: the table would otherwise
  // go without them for good (once the process is exiting, the job comes
  // back stopped and nothing is compiled).
  if (!TPatternSetJobs::Get().Start(job, [job] { CompilePatternSets(job); })) CompilePatternSets(job);
}

TSAMetaForm SplitSpamAssassinMetaExpression(std::string_view expression, const TSARuleTable* table) {
  const auto wordStart = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  const auto wordChar = [&](char c) { return wordStart(c) || (c >= '0' && c <= '9'); };
  const auto operators = [](std::string& text) {
    // Names stand for numbers between the texts, so no operator spans two.
    SubstituteInPlace(text, "||", " OR ", true, true);
    SubstituteInPlace(text, "&&", " AND ", true, true);
    SubstituteInPlace(text, "!", " NOT ", true, true);
    SubstituteInPlace(text, "==", " = ", true, true);
  };
  const std::string text = std::string(expression) + " ";
  TSAMetaForm form;
  std::string piece;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (wordStart(c)) {
      size_t j = i;
      while (j < text.size() && wordChar(text[j])) ++j;
      operators(piece);
      form.texts.push_back(std::move(piece));
      piece.clear();
      form.names.push_back(table ? table->Find(std::string_view(text).substr(i, j - i)) : -1);
      i = j;
    } else if (c >= '0' && c <= '9') {
      size_t j = i;
      while (j < text.size() && wordChar(text[j])) ++j;
      piece.append(text, i, j - i);
      i = j;
    } else {
      piece += c;
      ++i;
    }
  }
  operators(piece);
  form.texts.push_back(std::move(piece));
  return form;
}

void TSARuleTable::BuildMetaForms() {
  metaForms.assign(rules.size(), TSAMetaForm{});
  for (size_t i = 0; i < rules.size(); ++i)
    if (rules[i].kind == kSARuleMeta && !rules[i].definition.empty())
      metaForms[i] = SplitSpamAssassinMetaExpression(rules[i].definition, this);
}

const std::vector<TSAPatternSet>& TSARuleTable::PatternSets() const { return shared_->sets; }

int32_t TSARuleTable::PatternSetHandle(size_t set) const {
  const Shared& sh = *shared_;
  if (!sh.job || set >= sh.job->count) return 0;
  return sh.job->handles[set].load(std::memory_order_acquire);
}

bool TSARuleTable::PatternSetsSettled() const {
  const Shared& sh = *shared_;
  return !sh.job || !sh.job->OwnThread() || sh.job->finished.load(std::memory_order_acquire) != 0;
}

void TSARuleTable::WaitForPatternSets() const {
  const Shared& sh = *shared_;
  if (sh.job && sh.job->OwnThread()) sh.job->finished.wait(0, std::memory_order_acquire);
}

bool TSARuleTable::PatternSetOf(int32_t rule, size_t& set, size_t& slot) const {
  const Shared& sh = *shared_;
  if (rule < 0 || size_t(rule) >= sh.ruleSet.size() || sh.ruleSet[size_t(rule)] < 0) return false;
  set = size_t(sh.ruleSet[size_t(rule)]);
  slot = size_t(sh.ruleSlot[size_t(rule)]);
  return true;
}

namespace {

// The table in use and its lock are never destroyed: a thread that scores
// or loads while another one exits the process still finds them.
platform::Mutex& RuleTableMutex() {
  static platform::Mutex* m = new platform::Mutex;
  return *m;
}

TSARuleTablePtr& CurrentRuleTable() {
  static TSARuleTablePtr* table = new TSARuleTablePtr(std::make_shared<const TSARuleTable>());
  return *table;
}

}  // namespace

TSARuleTablePtr GetSpamAssassinRuleTable() {
  std::lock_guard<platform::Mutex> g(RuleTableMutex());
  return CurrentRuleTable();
}

void SetSpamAssassinRuleTable(TSARuleTablePtr table) {
  if (!table) table = std::make_shared<const TSARuleTable>();
  TSARuleTablePtr old;
  {
    std::lock_guard<platform::Mutex> g(RuleTableMutex());
    old = std::move(CurrentRuleTable());
    CurrentRuleTable() = std::move(table);
  }
  // old is released here, outside the lock.
}

int32_t FindSpamAssassinRuleIndex(std::string_view name) { return GetSpamAssassinRuleTable()->Find(name); }

int32_t GetSpamAssassinScoreSet() { return GetSpamAssassinRuleTable()->ScoreSet(); }

double GetSpamAssassinRuleScore(int32_t rule, int32_t set) {
  return GetSpamAssassinRuleTable()->RuleScore(rule, set);
}


// ---- The reader
//
// Limits: a directive's argument word is cut to 255 bytes, names to 32,
// descriptions to 50, header names, defaults, eval arguments, list patterns
// and report_contact to 255. Nothing else is bounded but the line itself.

namespace {

bool IsRuleBlank(char c) { return c == ' '; }

// The words of text split at runs of blanks.
std::vector<std::string_view> RuleWords(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsRuleBlank(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsRuleBlank(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Text from the n-th word (0-based) to the end, as written; empty when
// there are fewer words.
std::string_view RuleTextFromWord(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t w = 0;; ++w) {
    while (i < text.size() && IsRuleBlank(text[i])) ++i;
    if (i >= text.size()) return {};
    if (w == n) return text.substr(i);
    while (i < text.size() && !IsRuleBlank(text[i])) ++i;
  }
}

// s without bytes of code 32 or less at both ends (as Trim, without a copy).
std::string_view TrimView(std::string_view s) {
  while (!s.empty() && uint8_t(s.front()) <= 32) s.remove_prefix(1);
  while (!s.empty() && uint8_t(s.back()) <= 32) s.remove_suffix(1);
  return s;
}

// The first n words of text (fewer when it has fewer), without allocating.
template <size_t N>
size_t FirstRuleWords(std::string_view text, std::array<std::string_view, N>& words) {
  size_t count = 0, i = 0;
  while (count < N) {
    while (i < text.size() && IsRuleBlank(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !IsRuleBlank(text[i])) ++i;
    if (i == start) break;
    words[count++] = text.substr(start, i - start);
  }
  return count;
}

std::string CutText(std::string_view s, size_t max) { return std::string(s.substr(0, std::min(s.size(), max))); }

// Numbers as the system's readers take them: decimals with "." or ","
// (TextToFloat), integers and Booleans (exactly 1) by TextToInteger.
double RuleNumber(std::string_view s) { return TextToFloat(s); }
int32_t RuleInteger(std::string_view s) { return int32_t(TextToInteger(s)); }
bool RuleBoolean(std::string_view s) { return TextToInteger(s) == 1; }

class TRuleReader {
 public:
  TRuleReader(TSARuleTable& table, bool threadRegex) : t_(table), s_(table.settings), threadRegex_(threadRegex) {}

  // One trimmed line without its comment; its tabs become blanks in place.
  void Line(std::string& line);

 private:
  void Rule(uint8_t kind, std::string_view name, std::string_view rest, uint8_t blocklistKind);
  void Score(std::string_view name, std::string_view rest);
  void AddHeader(std::string_view line, bool remove);
  void TrustedNetworks(std::string_view words);
  void OkLocales(std::string_view words);
  void AddListEntries(std::string_view words, uint8_t list, uint8_t senderSide);
  void RemoveListEntries(std::string_view words);

  TSARuleTable& t_;
  TSASettings& s_;
  bool threadRegex_;
};

// The rule-defining directives: kind and block-list kind.
struct TRuleDirective {
  const char* word;
  uint8_t kind;
  uint8_t blocklistKind;
};
constexpr TRuleDirective kRuleDirectives[] = {
    {"full", kSARuleFull, 0},        {"header", kSARuleHeader, 0},
    {"body", kSARuleBody, 0},        {"uri", kSARuleUri, 0},
    {"rawbody", kSARuleRawBody, 0},  {"mimeheader", kSARuleMimeHeader, 0},
    {"meta", kSARuleMeta, 0},        {"uridnsbl", kSARuleMeta, kSABlocklistUriDns},
    {"urirhsbl", kSARuleMeta, kSABlocklistUriRhs}, {"urirhssub", kSARuleMeta, kSABlocklistUriRhsSub},
};

// The Boolean settings.
struct TBooleanDirective {
  const char* word;
  bool TSASettings::*field;
};
constexpr TBooleanDirective kBooleanDirectives[] = {
    {"use_bayes", &TSASettings::useBayes},         {"fold_headers", &TSASettings::foldHeaders},
    {"rewrite_subject", &TSASettings::rewriteSubject}, {"bayes_auto_learn", &TSASettings::bayesAutoLearn},
    {"use_rbl", &TSASettings::useRbl},             {"use_razor2", &TSASettings::useRazor2},
    {"use_spf", &TSASettings::useSpf},             {"use_dcc", &TSASettings::useDcc},
    {"use_surbl", &TSASettings::useSurbl},         {"use_domainkeys", &TSASettings::useDomainKeys},
};

struct TNumberDirective {
  const char* word;
  double TSASettings::*field;
};
constexpr TNumberDirective kNumberDirectives[] = {
    {"required_hits", &TSASettings::requiredHits},
    {"bayes_auto_learn_threshold_nonspam", &TSASettings::autoLearnThresholdNonspam},
    {"bayes_auto_learn_threshold_spam", &TSASettings::autoLearnThresholdSpam},
};

// The address-list directives: list and sender side.
struct TListDirective {
  const char* word;
  uint8_t list;
  uint8_t senderSide;
};
constexpr TListDirective kListDirectives[] = {
    {"whitelist_from", kSAListWhite, 1}, {"blacklist_from", kSAListBlack, 1}, {"whitelist_to", kSAListWhite, 0},
    {"more_spam_to", kSAListMoreSpam, 0}, {"all_spam_to", kSAListAllSpam, 0}, {"blacklist_to", kSAListBlack, 0},
};

// The directive word of a line and the text after it (from the next word).
std::string_view AfterDirective(std::string_view line) { return RuleTextFromWord(line, 1); }

void TRuleReader::Line(std::string& line) {
  std::replace(line.begin(), line.end(), '\t', ' ');
  const std::string_view l(line);
  std::array<std::string_view, 2> words;
  const size_t count = FirstRuleWords(l, words);
  if (count == 0) return;
  const std::string_view directive = words[0];
  const std::string_view word2 = count > 1 ? words[1].substr(0, kSAShortTextMax) : std::string_view();
  const std::string_view rest = RuleTextFromWord(l, 2);

  for (const TRuleDirective& d : kRuleDirectives)
    if (directive == d.word) return Rule(d.kind, word2, rest, d.blocklistKind);
  for (const TBooleanDirective& d : kBooleanDirectives)
    if (directive == d.word) {
      s_.*d.field = RuleBoolean(word2);
      return;
    }
  for (const TNumberDirective& d : kNumberDirectives)
    if (directive == d.word) {
      s_.*d.field = RuleNumber(word2);
      return;
    }
  for (const TListDirective& d : kListDirectives)
    if (directive == d.word) return AddListEntries(AfterDirective(l), d.list, d.senderSide);

  if (directive == "describe") {
    // The text after the rule name, trimmed, cut to 50.
    const int32_t rule = t_.Find(word2);
    if (rule >= 0) t_.rules[size_t(rule)].description = CutText(Trim(rest), kSADescriptionMax);
  } else if (directive == "score") {
    Score(word2, rest);
  } else if (directive == "report_safe") {
    s_.reportSafe = RuleInteger(word2);
  } else if (directive == "subject_tag") {
    s_.subjectTag = std::string(AfterDirective(l));
  } else if (directive == "dccproc") {
    s_.dccproc = Trim(std::string(word2) + " " + std::string(rest));
  } else if (directive == "report_contact") {
    s_.reportContact = std::string(word2);
  } else if (directive == "ok_locales") {
    OkLocales(AfterDirective(l));
  } else if (directive == "unwhitelist_from" || directive == "unblacklist_from") {
    RemoveListEntries(AfterDirective(l));
  } else if (directive == "clear_headers") {
    s_.headers.clear();
  } else if (directive == "add_header" || directive == "remove_header") {
    AddHeader(l, directive == "remove_header");
  } else if (directive == "clear_trusted_networks") {
    s_.trustedNetworks.clear();
  } else if (directive == "trusted_networks") {
    TrustedNetworks(AfterDirective(l));
  } else if (directive == "clear_report_template") {
    s_.reportTemplate.clear();
  } else if (directive == "report") {
    const size_t blank = l.find(' ');
    std::string text = blank == std::string_view::npos ? std::string() : Trim(l.substr(blank + 1));
    if (!text.empty() && text[0] == '"') text = text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string();
    s_.reportTemplate += text;
    s_.reportTemplate += "\r\n";
  }
}

// Splits a pattern rule's text: "/pattern/mods" or "m" + delimiter ("{"
// closed by "}"); the pattern runs to the last delimiter. False for any
// other start or without a closing delimiter.
bool SplitSpamAssassinPattern(std::string_view rest, std::string& pattern, std::string& modifiers) {
  size_t start;
  char delimiter;
  if (!rest.empty() && rest[0] == '/') {
    delimiter = '/';
    start = 1;
  } else if (rest.size() >= 2 && rest[0] == 'm' && !IsAsciiAlnum(rest[1]) && !IsRuleBlank(rest[1])) {
    delimiter = rest[1] == '{' ? '}' : rest[1];
    start = 2;
  } else {
    return false;
  }
  const size_t end = rest.rfind(delimiter);
  if (end == std::string_view::npos || end < start) return false;
  pattern = Trim(rest.substr(start, end - start));
  modifiers = std::string(rest.substr(end + 1));
  return true;
}

void TRuleReader::Rule(uint8_t kind, std::string_view name, std::string_view restIn, uint8_t blocklistKind) {
  if (name.empty()) return;
  name = name.substr(0, std::min(name.size(), kSARuleNameMax));
  int32_t index = t_.Find(name);
  const bool isNew = index < 0;
  if (isNew) {
    t_.rules.emplace_back();  // geometric growth: a load stays linear in the rules
    index = int32_t(t_.rules.size() - 1);
  }
  TSAFilter& r = t_.rules[size_t(index)];
  if (isNew) {
    r.name = std::string(name);
    t_.IndexRule(index);
  } else {
    // A redefinition describes the rule's test anew: nothing of the old test
    // (pattern, header, operator) stays behind the new text. The block-list
    // words stay: "body X eval:check_uridnsbl('X')" after "urirhssub X ..."
    // reads them.
    t_.ReleasePattern(r.compiledPattern);
    r.compiledPattern = 0;
    r.patternText.clear();
    r.patternFlags = 0;
    r.testKind = kSATestNone;
    r.headerName.clear();
    r.defaultOrArguments.clear();
    r.negate = 0;
  }
  r.kind = kind;
  r.definition = std::string(restIn);
  for (double& score : r.scores) score = 1.0;

  std::string rest(restIn);
  bool multiLine = false;
  bool error = false;
  if (kind == kSARuleHeader && !rest.starts_with("exists:") && !rest.starts_with("eval:")) {
    std::array<std::string_view, 2> words;
    const size_t count = FirstRuleWords(std::string_view(rest), words);
    if (count > 0) r.headerName = CutText(words[0], kSAShortTextMax);
    if (r.headerName == "MESSAGEID") multiLine = true;
    if (count > 1) {
      if (words[1] == "=~") r.negate = 0;
      else if (words[1] == "!~") r.negate = 1;
    }
    constexpr std::string_view kIfUnset = "[if-unset: ";
    size_t marker = rest.find(kIfUnset);
    if (marker != std::string::npos) {
      const size_t from = marker + kIfUnset.size();
      const size_t close = rest.find(']', from);
      r.defaultOrArguments =
          CutText(Trim(std::string_view(rest).substr(from, close == std::string::npos ? std::string::npos : close - from)),
                  kSAShortTextMax);
    }
    rest = std::string(RuleTextFromWord(rest, 2));
    marker = rest.find(kIfUnset);
    if (marker != std::string::npos) rest = Trim(std::string_view(rest).substr(0, marker));
  }
  if (kind == kSARuleUri) multiLine = true;

  if (blocklistKind != kSABlocklistNone) {
    r.blocklistKind = blocklistKind;
    r.blocklistDefinition = CutText(rest, kSABlocklistDefinitionMax);
    r.testKind = kSATestFunction;
  } else if (rest.empty()) {
    error = true;
  } else if (kind == kSARuleMeta) {
    // A meta expression stays in the definition as written; it is never
    // read as a pattern.
  } else if (rest.starts_with("exists:")) {
    r.testKind = kSATestExists;
    std::string_view h = std::string_view(rest).substr(7);
    h = h.substr(0, h.find(':'));
    r.headerName = CutText(h, kSAShortTextMax);
  } else if (rest.starts_with("eval:")) {
    r.testKind = kSATestFunction;
    const std::string_view call = std::string_view(rest).substr(5);
    const size_t open = call.find('(');
    r.headerName = CutText(call.substr(0, open), kSAShortTextMax);
    if (open != std::string_view::npos) {
      const size_t close = call.rfind(')');
      const std::string_view args =
          close != std::string_view::npos && close > open ? call.substr(open + 1, close - open - 1) : call.substr(open + 1);
      r.defaultOrArguments = CutText(args, kSAShortTextMax);
    }
  } else {
    std::string pattern, modifiers;
    if (!SplitSpamAssassinPattern(rest, pattern, modifiers)) {
      error = true;
    } else {
      r.testKind = kSATestRegex;
      r.definition = "/" + pattern + "/" + modifiers;
      int32_t flags = kSARegexBase;
      if (modifiers.find('i') != std::string::npos) flags |= kSARegexCaseless;
      if (modifiers.find('s') != std::string::npos) flags |= kSARegexDotAll;
      if (multiLine || modifiers.find('m') != std::string::npos) flags |= kSARegexMultiLine;
      r.patternFlags = flags;
      if (threadRegex_) {
        r.patternText = pattern;
      } else {
        r.compiledPattern = RegexCompile(pattern.c_str(), flags);
        if (r.compiledPattern == 0) {
          error = true;
          r.testKind = kSATestNone;  // never hits
        } else {
          t_.OwnPattern(r.compiledPattern, pattern);
        }
      }
    }
  }

  if (isNew && kind != kSARuleMeta && (error || r.testKind == kSATestNone)) {
    t_.ReleasePattern(r.compiledPattern);
    t_.UnindexRule(index);
    t_.rules.pop_back();
  }
}

void TRuleReader::Score(std::string_view name, std::string_view restIn) {
  const int32_t index = t_.Find(name);
  if (index < 0) return;
  TSAFilter& r = t_.rules[size_t(index)];
  // Trimmed first: a blank left before a comment is no second score.
  const std::string_view rest = TrimView(restIn);
  std::array<std::string_view, 4> words;
  const size_t count = FirstRuleWords(rest, words);
  r.fourScores = rest.find(' ') != std::string_view::npos ? 1 : 0;
  if (count == 0) r.scores[0] = r.name.starts_with("T_") ? 0.1 : 1.0;
  else r.scores[0] = RuleNumber(words[0]);
  for (size_t set = 1; set < 4; ++set)
    r.scores[set] = r.fourScores ? (set < count ? RuleNumber(words[set]) : 0.0) : r.scores[0];
}

void TRuleReader::AddHeader(std::string_view line, bool remove) {
  const std::vector<std::string_view> words = RuleWords(line);
  const std::string_view when = words.size() > 1 ? words[1] : std::string_view();
  TSAAddHeader h;
  h.when = when == "spam" ? 0 : when == "ham" ? 1 : 2;
  h.name = words.size() > 2 ? std::string(words[2]) : std::string();
  if (remove) {
    for (TSAAddHeader& e : s_.headers)
      if (e.when == h.when && e.name == h.name) e.removed = 1;
    return;
  }
  h.text = std::string(RuleTextFromWord(line, 3));
  s_.headers.push_back(std::move(h));
}

void TRuleReader::TrustedNetworks(std::string_view text) {
  for (std::string_view w : RuleWords(text)) {
    std::string mask(w);
    // IPv6 masks are matched as written.
    if (mask.find(':') == std::string::npos) {
      int dots = int(std::count(mask.begin(), mask.end(), '.'));
      const size_t slash = mask.find('/');
      if (slash != std::string::npos && dots != 3) {
        mask.resize(slash);
        mask += '.';
        ++dots;
      }
      if (mask.ends_with('.') && dots >= 1 && dots <= 3) {
        mask.pop_back();
        for (int i = 0; i < 4 - dots; ++i) mask += ".*";
      }
    }
    s_.trustedNetworks.push_back(std::move(mask));
  }
}

void TRuleReader::OkLocales(std::string_view text) {
  s_.okLocales.clear();
  for (std::string_view w : RuleWords(text)) {
    const std::string word = LowerCase(Trim(w));
    if (word.empty()) return;
    if (word == "all") {
      s_.okLocales.clear();
      return;
    }
    // The charsets of each language ok_locales knows: foundation's table.
    for (const TLocaleItem& item : LocaleCharsetTable) {
      if (word != item.Language) continue;
      if (item.Charsets.empty()) s_.okLocales.emplace_back();
      for (std::string_view c : RuleWords(item.Charsets)) s_.okLocales.push_back(LowerCase(c));
      break;
    }
  }
}

void TRuleReader::AddListEntries(std::string_view text, uint8_t list, uint8_t senderSide) {
  for (std::string_view w : RuleWords(text))
    s_.lists.push_back({list, senderSide, CutText(LowerCase(w), kSAShortTextMax), 0});
}

void TRuleReader::RemoveListEntries(std::string_view text) {
  for (std::string_view w : RuleWords(text)) {
    const std::string pattern = CutText(LowerCase(w), kSAShortTextMax);
    for (TSAListEntry& e : s_.lists)
      if (e.pattern == pattern) e.removed = 1;
  }
}

}  // namespace

// The comment of a rule-file line: "#" at the start makes the line empty;
// otherwise, scanning from the end to the second character, "\#" becomes a
// literal "#" and any other "#" cuts the line before it. Not trimmed again.
std::string StripSpamAssassinComment(std::string_view line) {
  std::string s(line);
  if (s.find('#') == std::string::npos) return s;
  if (s[0] == '#') return std::string();
  for (size_t i = s.size() - 1; i >= 1; --i) {
    if (s[i] != '#') continue;
    if (s[i - 1] == '\\') {
      s.erase(i - 1, 1);
      if (i < 2) break;
      --i;  // continue before the backslash
    } else {
      s.resize(i);
    }
  }
  return s;
}

void ParseSpamAssassinConfigText(TSARuleTable& table, std::string_view text, bool threadRegex) {
  TRuleReader reader(table, threadRegex);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view trimmed = TrimView(text.substr(pos, end - pos));
    pos = end + 1;
    if (trimmed.empty()) continue;
    std::string line =
        trimmed.find('#') == std::string_view::npos ? std::string(trimmed) : StripSpamAssassinComment(trimmed);
    if (!line.empty()) reader.Line(line);
  }
}

// ---- Loading a folder

namespace {

// Never destroyed, as the table in use.
platform::Mutex& LoadMutex() {
  static platform::Mutex* m = new platform::Mutex;
  return *m;
}

TDomainFileStamp& RememberedLocalStamp() {
  static TDomainFileStamp* stamp = new TDomainFileStamp;
  return *stamp;
}

std::atomic<void (*)(const TSARuleTable&)> gAfterLoadHook{nullptr};

constexpr char kDefaultSubjectTag[] = "*****SPAM*****";
constexpr char kDefaultDccFormat[] = "\"%0:sdcc\\dccproc\" -i \"%1:s\" -H -h \"%0:sdcc\"";

// Reads every file of folder matching mask, in name order; files that
// cannot be read are skipped.
void LoadSpamAssassinConfigFiles(TSARuleTable& table, const std::string& folder, std::string_view mask,
                                 bool threadRegex) {
  std::vector<platform::DirEntry> entries;
  if (platform::FindFiles(folder + std::string(mask), false, entries) != 0) return;
  std::sort(entries.begin(), entries.end(),
            [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  for (const platform::DirEntry& e : entries) {
    if (e.info.isDir) continue;
    std::string text;
    if (!TryLoadFileToString(folder + e.name, text)) continue;
    ParseSpamAssassinConfigText(table, text, threadRegex);
  }
}

// The defaults a load leaves: threshold 3.0, the subject tag, the DCC
// format. True when something changed.
bool ApplyAfterLoadDefaults(TSASettings& s) {
  bool changed = false;
  if (s.requiredHits == 0) {
    s.requiredHits = 3.0;
    changed = true;
  }
  if (s.subjectTag.empty()) {
    s.subjectTag = kDefaultSubjectTag;
    changed = true;
  }
  if (s.useDcc && s.dccproc.empty()) {
    s.dccproc = kDefaultDccFormat;
    changed = true;
  }
  return changed;
}

// The cache folder as the regex library takes it (a Linux path), made
// when missing and closed to other accounts: a compiled set read from it is
// trusted as the rules it was made from. Empty (no cache) when none was
// given or it cannot be made.
std::string PatternCacheFolder(const std::string& folder) {
  if (folder.empty() || !ForcePrivateDirectoriesByName(folder, false)) return {};
  std::string linuxPath;
  if (platform::ResolveName(folder, false, linuxPath) != 0) return {};
  return linuxPath;
}

}  // namespace

void SetSpamAssassinAfterLoadHook(void (*hook)(const TSARuleTable& table)) { gAfterLoadHook = hook; }

void ClearSpamAssassinRules() {
  std::lock_guard<platform::Mutex> g(LoadMutex());
  RememberedLocalStamp() = TDomainFileStamp{};
  SetSpamAssassinRuleTable(nullptr);
}

bool LoadSpamAssassinRuleFolder(const std::string& folderIn, bool checkLocalTime, bool skipCustom,
                                bool threadRegex, const std::string& cacheFolder) {
  std::lock_guard<platform::Mutex> g(LoadMutex());
  std::string folder = folderIn;
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  folder += '\\';
  const std::string localFile = folder + "local.cf";

  bool reload = true;
  if (checkLocalTime) {
    const TDomainFileStamp stamp = DomainFileStampOf(localFile);
    if (stamp == RememberedLocalStamp()) reload = false;
    RememberedLocalStamp() = stamp;
  }

  std::shared_ptr<TSARuleTable> table;
  if (reload) {
    table = std::make_shared<TSARuleTable>();
    for (char n = '1'; n <= '9'; ++n) LoadSpamAssassinConfigFiles(*table, folder, std::string(1, n) + "*.cf", threadRegex);
    if (!skipCustom) LoadSpamAssassinConfigFiles(*table, folder + "custom\\", "*.cf", threadRegex);
    std::string text;
    if (TryLoadFileToString(localFile, text)) ParseSpamAssassinConfigText(*table, text, threadRegex);
    ApplyAfterLoadDefaults(table->settings);
    table->Reindex();
    table->BuildMetaForms();
    table->BuildPatternSets(PatternCacheFolder(cacheFolder));
  } else {
    // Nothing read: the defaults still hold for the table in use.
    TSARuleTable copy = *GetSpamAssassinRuleTable();
    if (ApplyAfterLoadDefaults(copy.settings)) table = std::make_shared<TSARuleTable>(std::move(copy));
  }
  if (table) {
    SetSpamAssassinRuleTable(table);
    if (auto hook = gAfterLoadHook.load()) hook(*table);
  }
  return true;
}
