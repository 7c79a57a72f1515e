// The Bayesian filter as the antispam check calls it: the spam probability
// of a message's word list against the shared word database, stored in the
// message context, and the automatic learning of checked messages.
#pragma once
#include <cstdint>

#include "filtering/bayes/BayesianWords.h"

struct TContentFilterRecord;
class TDBWordList;

// Whether the shared word database exists.
bool SharedWordDatabaseExists();

// The probability that the message of list is spam against db (0 genuine,
// 0.5 undecided, 1 spam): the database's message totals and each word's
// counts, with the companion's added when db uses it, combined as
// CombineWordProbabilities does; SpamBayesianIgnoreMissing leaves missing
// words out. p is 0 without a list or a database. Takes db's lock (and the
// companion's) for the lookups. The answer is always false.
bool ComputeBayesianProbability(const TWordList* list, TDBWordList* db, double& p);

// Computes the probability that the record's message is spam against the
// shared database (loaded or renewed first, all under global lock 3),
// stores it in the context (probability x 10000, truncated) and answers
// whether it is at least threshold (a fraction). False, nothing stored,
// without a word list or a database.
bool CheckBayesianScore(uint8_t* context, TContentFilterRecord& record, double threshold);

// Feeds the checked message to the word database: the record's word list
// (fromWordList) or the message file read again; learnAsGenuine fixes the
// class (see AutoLearnCheckedMessage).
void AutoLearnMessage(uint8_t* context, TContentFilterRecord* record, bool learnAsGenuine, bool fromWordList);

// Test support: replace the entries above (null restores the real one).
struct TBayesianFilterDoubles {
  bool (*sharedDatabaseExists)() = nullptr;
  bool (*checkBayesianScore)(uint8_t*, TContentFilterRecord&, double) = nullptr;
  void (*autoLearnMessage)(uint8_t*, TContentFilterRecord*, bool, bool) = nullptr;
};
void SetBayesianFilterDoublesForTest(const TBayesianFilterDoubles& doubles);
