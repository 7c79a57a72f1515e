// The Bayesian filter's entries: the word lookups of a message against the
// word database, handed to the combination of BayesianScoring, and the
// check's use of the shared database under global lock 3.
#include "filtering/antispam/BayesianFilter.h"

#include <atomic>
#include <cstdint>
#include <string_view>
#include <functional>
#include <vector>

#include "core/CommandUnit.h"
#include "core/SMTPConnectionLayout.h"
#include "filtering/antispam/SpamIndexing.h"
#include "filtering/bayes/BayesianScoring.h"
#include "filtering/bayes/WordDatabase.h"
#include "filtering/record/ContentFilterRecord.h"
#include "filtering/settings/AntispamSettings.h"

namespace {

// The shared database is used under this global lock.
constexpr uint8_t kBayesCheckGlobalLock = 3;

std::atomic<bool (*)()> gDatabaseExistsDouble{nullptr};
std::atomic<bool (*)(uint8_t*, TContentFilterRecord&, double)> gBayesDouble{nullptr};
std::atomic<void (*)(uint8_t*, TContentFilterRecord*, bool, bool)> gLearnDouble{nullptr};

// The words of a list once each: a word met again shares the entry of its
// first occurrence, so the database is asked once per distinct word.
struct TDistinctWords {
  std::vector<std::string_view> words;
  std::vector<uint32_t> slotOf;  // per word of the list, its entry in words
};

TDistinctWords DistinctWordsOf(const std::vector<std::string>& list) {
  TDistinctWords d;
  d.slotOf.reserve(list.size());
  // Open addressing over at least twice the words: each probe ends at an
  // empty cell or at the word.
  constexpr uint32_t kEmpty = UINT32_MAX;
  size_t cells = 16;
  while (cells < 2 * list.size()) cells *= 2;
  std::vector<uint32_t> table(cells, kEmpty);
  const std::hash<std::string_view> hash;
  for (const std::string& word : list) {
    size_t at = hash(word) & (cells - 1);
    while (table[at] != kEmpty && d.words[table[at]] != word) at = (at + 1) & (cells - 1);
    if (table[at] == kEmpty) {
      table[at] = uint32_t(d.words.size());
      d.words.push_back(word);
    }
    d.slotOf.push_back(table[at]);
  }
  return d;
}

// Adds db's message totals and the counts it holds for each word (found
// when it has it), under db's lock.
void AddDatabaseCounts(TDBWordList& db, const std::vector<std::string_view>& words, std::vector<TWordCounts>& counts,
                       double& spamMessages, double& genuineMessages) {
  db.Lock();
  try {
    spamMessages += db.spamMessages;
    genuineMessages += db.genuineMessages;
    for (size_t i = 0; i < words.size(); ++i) {
      if (const TWordRecord* r = db.Find(words[i])) {
        counts[i].found = true;
        counts[i].spam += r->spam;
        counts[i].genuine += r->genuine;
      }
    }
  } catch (...) {
    db.Unlock();
    throw;
  }
  db.Unlock();
}

// The message totals and the counts of each word of list in db (and its
// companion when db uses it), one entry per word of the list. The only part
// of the computation that reads the database.
void GatherWordCounts(const TWordList& list, TDBWordList& db, const TDistinctWords& distinct,
                      std::vector<TWordCounts>& counts, double& spamMessages, double& genuineMessages) {
  TDBWordList* companion = db.useCompanion ? db.companion.get() : nullptr;
  std::vector<TWordCounts> distinctCounts(distinct.words.size());
  AddDatabaseCounts(db, distinct.words, distinctCounts, spamMessages, genuineMessages);
  if (companion) AddDatabaseCounts(*companion, distinct.words, distinctCounts, spamMessages, genuineMessages);
  counts.resize(list.words.size());
  for (size_t i = 0; i < counts.size(); ++i) counts[i] = distinctCounts[distinct.slotOf[i]];
}

double CombineCounts(const std::vector<TWordCounts>& counts, double spamMessages, double genuineMessages) {
  return CombineWordProbabilities(counts, spamMessages, genuineMessages,
                                  GetAntispamSettings()->Flag(kSpamBayesianIgnoreMissing));
}

}  // namespace

bool SharedWordDatabaseExists() {
  if (auto d = gDatabaseExistsDouble.load()) return d();
  return SharedWordDatabase() != nullptr;
}

bool ComputeBayesianProbability(const TWordList* list, TDBWordList* db, double& p) {
  p = 0;
  if (!list || !db) return false;
  double spamMessages = 0, genuineMessages = 0;
  std::vector<TWordCounts> counts;
  GatherWordCounts(*list, *db, DistinctWordsOf(list->words), counts, spamMessages, genuineMessages);
  p = CombineCounts(counts, spamMessages, genuineMessages);
  return false;
}

bool CheckBayesianScore(uint8_t* context, TContentFilterRecord& record, double threshold) {
  if (!context || !record.wordList) return false;
  if (auto d = gBayesDouble.load()) return d(context, record, threshold);
  // Only the lookups hold global lock 3: every check runs them, so the
  // distinct words are found before and the combination is made after.
  const TDistinctWords distinct = DistinctWordsOf(record.wordList->words);
  double spamMessages = 0, genuineMessages = 0;
  std::vector<TWordCounts> counts;
  {
    TGlobalLockGuard lock(kBayesCheckGlobalLock);
    LoadSpamDatabase();
    TDBWordList* db = SharedWordDatabase();
    if (!db) return false;
    GatherWordCounts(*record.wordList, *db, distinct, counts, spamMessages, genuineMessages);
  }
  const double p = CombineCounts(counts, spamMessages, genuineMessages);
  TSMTPConnectionLayout::kBayesResult.Set(platform::RecordSpan(context, kSMTPConnectionSize),
                                          int32_t(uint32_t(p * 10000)));
  return p >= threshold;
}

void AutoLearnMessage(uint8_t* context, TContentFilterRecord* record, bool learnAsGenuine, bool fromWordList) {
  if (auto d = gLearnDouble.load()) return d(context, record, learnAsGenuine, fromWordList);
  AutoLearnCheckedMessage(context, record, learnAsGenuine, fromWordList);
}

void SetBayesianFilterDoublesForTest(const TBayesianFilterDoubles& doubles) {
  gDatabaseExistsDouble = doubles.sharedDatabaseExists;
  gBayesDouble = doubles.checkBayesianScore;
  gLearnDouble = doubles.autoLearnMessage;
}
