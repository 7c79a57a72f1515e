// The Bayesian filter's entries: the word lookups of a message against the
// word database, handed to the combination of BayesianScoring, and the
// check's use of the shared database under global lock 3.
#include "filtering/BayesianFilter.h"

#include <atomic>
#include <vector>

#include "core/CommandUnit.h"
#include "core/SMTPConnectionLayout.h"
#include "filtering/AntispamSettings.h"
#include "filtering/BayesianScoring.h"
#include "filtering/ContentFilterRecord.h"
#include "filtering/SpamIndexing.h"
#include "filtering/WordDatabase.h"

namespace {

// The shared database is used under this global lock.
constexpr uint8_t kBayesCheckGlobalLock = 3;

// Null selects the normal code. Each entry loads its pointer once, so the pointer it tests is the
// one it calls even if a test swaps it meanwhile.
std::atomic<bool (*)()> gDatabaseExistsDouble{nullptr};
std::atomic<bool (*)(uint8_t*, TContentFilterRecord&, double)> gBayesDouble{nullptr};
std::atomic<void (*)(uint8_t*, TContentFilterRecord*, bool, bool)> gLearnDouble{nullptr};

// Adds db's message totals and the counts it holds for each word (found
// when it has it), under db's lock.
void AddDatabaseCounts(TDBWordList& db, const std::vector<std::string>& words, std::vector<TWordCounts>& counts,
                       double& spamMessages, double& genuineMessages) {
  db.Lock();
  try {
    spamMessages += db.spamMessages;
    genuineMessages += db.genuineMessages;
    for (size_t i = 0; i < words.size(); ++i) {
      if (const TWordRecord* r = db.Find(words[i])) {
        // counts runs parallel to words and is added to, not overwritten: a word with 3 spam hits
        // in the main database and 2 in the companion ends with 5.
        counts[i].found = true;
        counts[i].spam += r->spam;
        counts[i].genuine += r->genuine;
      }
    }
  } catch (...) {
    // Without this release an exception during the lookups would leave db locked for its next
    // user.
    db.Unlock();
    throw;
  }
  db.Unlock();
}

}  // namespace

bool SharedWordDatabaseExists() {
  if (auto d = gDatabaseExistsDouble.load()) return d();
  return SharedWordDatabase() != nullptr;
}

// The result travels in p, which is 0 when the list or the database is null.
bool ComputeBayesianProbability(const TWordList* list, TDBWordList* db, double& p) {
  p = 0;
  if (!list || !db) return false;
  TDBWordList* companion = db->useCompanion ? db->companion.get() : nullptr;
  double spamMessages = 0, genuineMessages = 0;
  std::vector<TWordCounts> counts(list->words.size());
  AddDatabaseCounts(*db, list->words, counts, spamMessages, genuineMessages);
  // The companion adds to the same counts and message totals before they are combined, so both
  // cover the same databases.
  if (companion) AddDatabaseCounts(*companion, list->words, counts, spamMessages, genuineMessages);
  p = CombineWordProbabilities(counts, spamMessages, genuineMessages,
                               GetAntispamSettings()->Flag(kSpamBayesianIgnoreMissing));
  return false;
}

bool CheckBayesianScore(uint8_t* context, TContentFilterRecord& record, double threshold) {
  // Checked ahead of the test double, which therefore never sees a null context or a missing word
  // list.
  if (!context || !record.wordList) return false;
  if (auto d = gBayesDouble.load()) return d(context, record, threshold);
  double p = 0;
  {
    // Held from loading through the last use of db; the context is written after the release.
    TGlobalLockGuard lock(kBayesCheckGlobalLock);
    LoadSpamDatabase();
    TDBWordList* db = SharedWordDatabase();
    if (!db) return false;
    ComputeBayesianProbability(record.wordList.get(), db, p);
  }
  // The cast truncates: p = 0.98765 is stored as 9876, which the reason text prints as 98.76. The
  // threshold is compared with the untruncated p.
  TSMTPConnectionLayout::kBayesResult.Set(platform::RecordSpan(context, kSMTPConnectionSize),
                                          int32_t(uint32_t(p * 10000)));
  return p >= threshold;
}

void AutoLearnMessage(uint8_t* context, TContentFilterRecord* record, bool learnAsGenuine, bool fromWordList) {
  if (auto d = gLearnDouble.load()) return d(context, record, learnAsGenuine, fromWordList);
  AutoLearnCheckedMessage(context, record, learnAsGenuine, fromWordList);
}

// All three pointers are overwritten, so a default-constructed argument restores every entry.
void SetBayesianFilterDoublesForTest(const TBayesianFilterDoubles& doubles) {
  gDatabaseExistsDouble = doubles.sharedDatabaseExists;
  gBayesDouble = doubles.checkBayesianScore;
  gLearnDouble = doubles.autoLearnMessage;
}
