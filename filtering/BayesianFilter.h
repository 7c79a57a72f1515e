// The Bayesian filter as the antispam check calls it: the word list of one
// message, the probability of spam from the shared word database, and the
// automatic learning of checked messages.
//
// Until the word database is built these entries answer as a server
// without one: no database exists, no probability is computed (nothing is
// stored in the context) and learning does nothing. The word list carries
// only the two charset flags the check reads.
#pragma once
#include <cstdint>

struct TContentFilterRecord;

// The words of one message (so far only its charset flags).
struct TWordList {
  bool skippedCharset = false;  // a charset of SkipIndexingForCharsets was met
  bool missingCharset = false;  // an 8-bit text part named no charset
};

// Whether the shared word database exists (neutral: false).
bool SharedWordDatabaseExists();

// Computes the probability that the record's message is spam, stores it in
// the context (probability x 10000, truncated) and answers whether it is at
// least threshold (a fraction). False, nothing stored, without a word list
// or a database (neutral: false, nothing stored).
bool CheckBayesianScore(uint8_t* context, TContentFilterRecord& record, double threshold);

// Feeds the checked message to the word database: the record's word list
// (fromWordList) or the message file read again; learnAsGenuine fixes the
// class (neutral: nothing).
void AutoLearnMessage(uint8_t* context, TContentFilterRecord* record, bool learnAsGenuine, bool fromWordList);

// Test support: replace the entries above (null restores the neutral one).
struct TBayesianFilterDoubles {
  bool (*sharedDatabaseExists)() = nullptr;
  bool (*checkBayesianScore)(uint8_t*, TContentFilterRecord&, double) = nullptr;
  void (*autoLearnMessage)(uint8_t*, TContentFilterRecord*, bool, bool) = nullptr;
};
void SetBayesianFilterDoublesForTest(const TBayesianFilterDoubles& doubles);
