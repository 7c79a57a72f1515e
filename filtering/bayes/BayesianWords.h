// The words of one message for the Bayesian filter: the tokenizer that cuts
// a text into words, and the learning scan that indexes a whole message file
// (its Subject and From values, then the text parts of its MIME tree).
//
// Word characters are A-Z, a-z, 0-9, "-", ".", "\", "$", "@" and every byte
// of 128 or more; any other byte separates words. Words keep their case and
// a word met twice is listed twice.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Stops of the learning scan (and of the check's scan): text lines and words
// per message.
constexpr int kWordScanMaxLines = 1000;
constexpr int kWordScanMaxWords = 1024;
// A word is kept with at most this many bytes.
constexpr size_t kMaxWordLength = 32;

// True for a byte that belongs to a word.
bool IsWordCharacter(unsigned char ch);

// The words of one message. Belongs to one thread.
class TWordList {
public:
  // Takes WordStopList and SkipIndexingForCharsets from the antispam
  // settings current at construction.
  TWordList();

  // Adds the words of text and answers how many were added. With
  // skippedCharset set only the first "http://" link's scheme and host are
  // read (no link: nothing). Sets eightBitSeen when text holds a byte of 128
  // or more (cleared first).
  int AddTextWords(std::string_view text);

  // Indexes a message file: the decoded Subject and From values, then the
  // body lines of its text parts (named parts and parts of another main type
  // skipped), stopping at kWordScanMaxLines lines or kWordScanMaxWords words.
  // False when the file does not open (the header words are added anyway).
  bool AddMessageFile(const std::string& fileName);

  std::vector<std::string> headerNames;  // "Subject:" and "From:"
  bool skippedCharset = false;           // a charset of SkipIndexingForCharsets was met
  bool missingCharset = false;           // an 8-bit text part named no charset
  bool eightBitSeen = false;             // the last AddTextWords text held an 8-bit byte
  std::vector<std::string> words;

private:
  bool InStopList(std::string_view token);
  std::string stopList_;      // ";" + WordStopList + ";"
  std::string stopKey_;       // work buffer of InStopList
  size_t stopItemLimit_ = 0;  // the length of the longest stop-list item
  std::string skipCharsets_;  // ";" + lower-cased SkipIndexingForCharsets + ";", or empty
  friend class TWordScan;
};

// Makes list when it is null, then indexes the file into it.
bool AddMessageFileToList(const std::string& fileName, std::unique_ptr<TWordList>& list);
