// The work record the antispam check, the content filters and the rules
// share for one message, and the body scan that fills it.
//
// Until the content filters are built the scan is a stand-in: it walks the
// message's parts once, counts the text/html and text/plain parts without a
// file name, notes whether their text holds a letter, and sets the word
// list's charset flags from the parts' charsets. When words are wanted the
// word list is filled by its own learning scan (TWordList::AddMessageFile).
// It collects no attachment names.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "filtering/BayesianFilter.h"

struct TContentFilterRecord {
  bool useServerFilterList = false;  // configuration id 119
  bool wordsWanted = false;          // the scan makes and fills a word list
  int32_t htmlParts = 0;             // text/html parts without a file name
  int32_t plainParts = 0;            // text/plain parts without a file name
  bool bodyGaveWords = false;        // their text holds a letter
  std::unique_ptr<TWordList> wordList;
  std::string attachmentNames;
};

// Scans the message file the context names into record. With wordsWanted a
// missing word list is made first. skipCharsets is SkipIndexingForCharsets
// (a ";"-list): a counted part in one of them sets the word list's
// skipped-charset flag; a counted part with 8-bit text and no charset sets
// its missing-charset flag. With wordsWanted the words of the message are
// added to the list. An unreadable file leaves the counts at 0.
void ScanMessageBody(const uint8_t* context, TContentFilterRecord& record, std::string_view skipCharsets);

// Frees a record; null is ignored.
void ReleaseContentFilterRecord(TContentFilterRecord* record);
