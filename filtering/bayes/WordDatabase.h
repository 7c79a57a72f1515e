// The Bayesian word database: the text file "spam.db" (and its companion
// "spam.db.usr") read into a table of word records, learning of messages
// into it (in memory only: the file is never written), the shared database
// the checks score against, and the header figures the settings interface
// shows.
//
// File form: lines of bytes ended by CR LF or LF, of which only the first
// 255 bytes count. Line 1: declared word count, TAB, genuine messages, TAB,
// spam messages, TAB, date text ("y/m/d"), TAB, description. Then per word:
// word, TAB, day, TAB, genuine count, TAB, spam count. Empty lines are
// skipped; reading stops after the declared number of word lines; missing
// fields read 0 (empty texts).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "filtering/bayes/BayesianWords.h"
#include "platform/Mutex.h"

// One word of the database. The word is kept as read (at most 32 bytes);
// lookups compare it without ASCII case.
struct TWordRecord {
  char word[kMaxWordLength];
  uint8_t length = 0;
  int32_t day = 0;        // day number (days since 1899-12-30) of the last learning
  uint32_t genuine = 0;
  uint32_t spam = 0;

  std::string_view Word() const { return std::string_view(word, length); }
  void SetWord(std::string_view text);
};

// An open-addressing table of word records keyed on the ASCII-lower-cased
// word: records in one array, a power-of-two array of record indices.
class TWordTable {
public:
  const TWordRecord* Find(std::string_view word) const;
  TWordRecord* Find(std::string_view word);
  // The record of word, added with zero counts when absent; the stored word
  // is replaced by word as given.
  TWordRecord& Put(std::string_view word);
  // Adds a record with zero counts; word must be absent.
  TWordRecord& Add(std::string_view word);
  size_t Count() const { return records_.size(); }
  void Reserve(size_t words);
  void Clear();
  // Bytes held by the two arrays.
  size_t HeldBytes() const;

private:
  size_t SlotOf(std::string_view word, uint64_t hash) const;
  void Grow();
  std::vector<TWordRecord> records_;
  std::vector<uint32_t> slots_;  // record index + 1; 0 = empty
};

// A word database. Its lock guards the table and the totals; the other
// fields are set by the owner before use.
class TDBWordList {
public:
  TDBWordList() = default;
  TDBWordList(const TDBWordList&) = delete;
  TDBWordList& operator=(const TDBWordList&) = delete;

  // Reads fileName (headerOnly: its first line only) into the emptied table
  // and totals; a failure ends the reading and keeps what was read. Makes
  // the companion when there is none and, with useCompanion, loads
  // fileName + ".usr" into it with this word limit.
  void LoadWordDatabase(const std::string& fileName, bool headerOnly);
  // Empties the word table.
  void Clear();
  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }

  // Learns every word of list (a repeated word once per occurrence) as spam
  // or genuine, and messages more messages of that class; reclassify takes
  // as much from the other class where it is above one. With useCompanion
  // the companion learns instead. today is a day number.
  void LearnWordList(const TWordList& list, int32_t messages, bool reclassify, bool asSpam);
  // Indexes the message file and learns it as one message; true when the
  // file was indexed.
  bool LearnMessage(const std::string& fileName, bool asSpam, bool reclassify);

  // The counts of word (under the lock): false when the table lacks it.
  bool LookUp(std::string_view word, uint32_t& spam, uint32_t& genuine);
  // The word's record, or null; the caller holds the lock.
  const TWordRecord* Find(std::string_view word) const { return table_.Find(word); }
  size_t WordCount() const { return table_.Count(); }
  size_t HeldBytes() const { return table_.HeldBytes(); }

  std::string fileName;
  bool headerOnly = false;
  std::string dateText;
  std::string descriptionText;
  int32_t declaredWords = 0;
  int32_t spamMessages = 0;
  int32_t genuineMessages = 0;
  uint32_t spamOccurrences = 0;
  uint32_t genuineOccurrences = 0;
  int32_t wordLimit = 0;  // learning adds no new word once this many are held; 0: no limit
  bool useCompanion = false;
  std::unique_ptr<TDBWordList> companion;

private:
  void ReadFile(const std::string& name, bool onlyHeader);
  platform::RecursiveMutex lock_;
  TWordTable table_;
};

// Keeps the shared database current; call under global lock 3 (taken here
// too). After a settings reload (SpamDatabaseReloadPending) the date of the
// spam folder's spam.db is compared with the one loaded: a changed date
// drops the shared database. Without one, a new database is built whole
// (companion from SpamUseCustomDB, limit from SpamBayesMaxWords) and put in
// place: true. Otherwise false.
bool LoadSpamDatabase();
// The shared database or null; use it under global lock 3.
TDBWordList* SharedWordDatabase();
// Drops the shared database and its remembered date (library state at load).
void ResetSharedWordDatabase();

// Fills the 528-byte database information record from the header of the
// spam folder's spam.db (and of its companion with SpamUseCustomDB): the
// description, the date in the short date form (as read when it is no
// y/m/d date), the declared words, spam and genuine messages (companion
// figures added) and the size of spam.db. Always true.
bool GetSpamDatabaseInfo(uint8_t* info);
