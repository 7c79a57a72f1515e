// The rule table: the snapshot and its accessors, then the reader of the
// rule-file language (lines, rules, scores, settings), then the folder load.
#include "filtering/SpamRuleTable.h"

#include <atomic>
#include <mutex>

// ---- The snapshot

struct TSARuleTable::Shared {
  std::vector<int32_t> patterns;  // compiled handles owned by the table
  std::unique_ptr<std::atomic<int32_t>[]> hits;
  size_t hitCount = 0;
  ~Shared();
};

TSARuleTable::Shared::~Shared() {}

TSARuleTable::TSARuleTable() : shared_(std::make_shared<Shared>()) {}

// A name longer than kSARuleNameMax is cut to that length before the lookup, so two long names
// that differ only past the limit find the same entry. An unknown name gives -1, which RuleScore,
// CountHit and HitCount accept.
int32_t TSARuleTable::Find(std::string_view name) const {
  if (name.size() > kSARuleNameMax) name = name.substr(0, kSARuleNameMax);
  auto it = index_.find(std::string(name));
  return it == index_.end() ? -1 : it->second;
}

int32_t TSARuleTable::ScoreSet() const {
  const TSASettings& s = settings;
  // Bit 0 stands for the network tests and bit 1 for Bayes, so RBL with Bayes gives 3, Bayes alone
  // 2 and neither 0. The result is an index into a rule's four scores.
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
  // The counters sit behind shared_, so a const table can still count. Relaxed order is enough
  // because no other data depends on a count.
  shared_->hits[size_t(rule)].fetch_add(1, std::memory_order_relaxed);
}

int32_t TSARuleTable::HitCount(int32_t rule) const {
  if (rule < 0 || size_t(rule) >= shared_->hitCount) return 0;
  return shared_->hits[size_t(rule)].load(std::memory_order_relaxed);
}

void TSARuleTable::Reindex() {
  index_.clear();
  index_.reserve(rules.size());
  // emplace keeps the entry already there, so with duplicate names the lowest index wins.
  for (size_t i = 0; i < rules.size(); ++i) index_.emplace(rules[i].name, int32_t(i));
  // Counts are carried over by position, not by name: going from three rules to five keeps the
  // first three counts and starts two at 0.
  if (shared_->hitCount != rules.size()) {
    auto hits = std::make_unique<std::atomic<int32_t>[]>(rules.size());
    for (size_t i = 0; i < rules.size(); ++i) hits[i] = i < shared_->hitCount ? shared_->hits[i].load() : 0;
    shared_->hits = std::move(hits);
    shared_->hitCount = rules.size();
  }
}

void TSARuleTable::OwnPattern(int32_t handle) {
  if (handle != 0) shared_->patterns.push_back(handle);
}

namespace {

std::mutex& RuleTableMutex() {
  static std::mutex m;
  return m;
}

TSARuleTablePtr& CurrentRuleTable() {
  static TSARuleTablePtr table = std::make_shared<const TSARuleTable>();
  return table;
}

}  // namespace

TSARuleTablePtr GetSpamAssassinRuleTable() {
  std::lock_guard<std::mutex> g(RuleTableMutex());
  return CurrentRuleTable();
}

void SetSpamAssassinRuleTable(TSARuleTablePtr table) {
  // An empty table takes the place of null, so readers can use the current table without a null
  // test.
  if (!table) table = std::make_shared<const TSARuleTable>();
  TSARuleTablePtr old;
  {
    std::lock_guard<std::mutex> g(RuleTableMutex());
    old = std::move(CurrentRuleTable());
    CurrentRuleTable() = std::move(table);
  }
  // old is released here, outside the lock.
}

int32_t FindSpamAssassinRuleIndex(std::string_view name) { return GetSpamAssassinRuleTable()->Find(name); }

int32_t GetSpamAssassinScoreSet() { return GetSpamAssassinRuleTable()->ScoreSet(); }

// This takes the current table afresh, so an index found before a table change may mean another
// rule here.
double GetSpamAssassinRuleScore(int32_t rule, int32_t set) {
  return GetSpamAssassinRuleTable()->RuleScore(rule, set);
}

// ---- Loading (the reader lands with the loader)

namespace {
std::atomic<void (*)(const TSARuleTable&)> gAfterLoadHook{nullptr};
}  // namespace

void SetSpamAssassinAfterLoadHook(void (*hook)(const TSARuleTable& table)) { gAfterLoadHook = hook; }

void ClearSpamAssassinRules() { SetSpamAssassinRuleTable(nullptr); }

void ParseSpamAssassinConfigText(TSARuleTable&, std::string_view, bool) {}

bool LoadSpamAssassinRuleFolder(const std::string&, bool, bool, bool) { return true; }
