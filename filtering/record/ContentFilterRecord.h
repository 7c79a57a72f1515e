// The work record the antispam check, the content filters and the rules
// share for one message, and the one scan of the message file that fills it.
//
// Every body or attachment condition that may be asked later is first
// registered in the record as a condition marker. The scan then walks the
// MIME structure once: it feeds every decoded body line and every
// attachment name to the markers, collects the words for the antispam word
// list and counts the text parts. It rides on the one walk of a message's
// parts (WalkMessageParts), so its parts and names are those the virus scan
// and the blocked-type check meet. A condition asked afterwards is answered
// by looking its marker up.
//
// Marker text: a run of entries, each
//   result byte (1 true, 0 false) ";" kind ";" comparison ";" modifiers ";"
//   condition text (at most 255 bytes, a byte 255 in it doubled) byte 255
// Entries are read by their fields, never searched as a substring, so a text
// holding ";" or byte 255 cannot stand for another entry.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <string_view>

#include "filtering/bayes/BayesianWords.h"

struct TContentFilterConditions;  // the conditions of one content filter
struct TContentFilters;           // a list of content filters

// Condition kinds (HEADERTYPE values) that own a marker entry.
constexpr uint8_t kMarkerKindBody = 6;
constexpr uint8_t kMarkerKindAttachmentName = 8;
constexpr uint8_t kMarkerKindBodyText = 13;
constexpr uint8_t kMarkerKindHasAttachment = 14;
constexpr uint8_t kMarkerKindRemoveAttachment = 17;
constexpr uint8_t kMarkerKindRenameAttachment = 18;
constexpr uint8_t kMarkerKindWordScan = 21;

// Modifier bits of a marker (a condition's CASE).
constexpr uint8_t kMarkerCaseSensitive = 1;
constexpr uint8_t kMarkerStripHTML = 2;
constexpr uint8_t kMarkerWholeWords = 4;

// A marker's condition text keeps at most this many bytes.
constexpr size_t kMarkerTextLimit = 255;
// The byte that ends an entry's text.
constexpr char kMarkerTerminator = '\xff';

struct TContentFilterRecord {
  // The caller filled markers itself; the preparation leaves them alone.
  bool markersRegistered = false;
  // The preparation has run (at most once per record).
  bool scanned = false;
  // Register the markers of every active filter of the server-wide list.
  bool useServerFilterList = false;
  // The conditions of the filter being evaluated; registered when
  // useServerFilterList is clear. Not owned.
  const TContentFilterConditions* conditionList = nullptr;
  bool attachmentsWanted = false;  // a marker tests attachment names or presence
  bool bodyWanted = false;         // a marker tests body text
  bool wordsWanted = false;        // the scan fills the word list
  // Set by the scan: words were added while the body was read.
  bool bodyGaveWords = false;
  // The words of the message; made by the scan when missing.
  std::unique_ptr<TWordList> wordList;
  // Every attachment file name, decoded and lower-cased, each followed by
  // CR LF; filled only when words are wanted.
  std::string attachmentNames;
  std::string markers;
  // The result places (in markers) of the markers the scan answered "no
  // match" for the message's used-up matching work at least once.
  std::vector<size_t> refusedMarkers;
  // Set by the scan: the message's structure could not be read whole as a
  // reader reads it (a boundary never met, a head that leaves a part
  // undecided or cut, nesting too deep), so a part or a name may have gone
  // unseen. The attachment name and presence conditions (kinds 8, 14) then
  // answer as if a name matched: never "no such attachment" for a name
  // that could not be read.
  bool structureUnread = false;
  int32_t htmlParts = 0;   // "text/html" parts without a file name
  int32_t plainParts = 0;  // "text/plain" or untyped parts without a file name
};

// True for the comparisons (CONTAINTYPE) that deny: 1, 5, 6, 7, 9, 11, 13.
bool IsNegativeComparison(uint8_t comparison);

// True for the kinds that own a marker entry (6, 8, 13, 14, 17, 18, 21).
bool IsMarkerKind(uint8_t kind);

// One marker entry; empty for a kind without markers. Its result starts as
// "the comparison is negative". text is cut to kMarkerTextLimit bytes.
std::string BuildConditionMarker(uint8_t kind, uint8_t comparison, std::string_view text, uint8_t modifiers);

// Appends the marker of one condition to the record and sets what it wants:
// kinds 8, 14, 17, 18 attachments, 6 and 13 body, 21 words.
void RegisterConditionMarker(TContentFilterRecord& record, uint8_t kind, uint8_t comparison, std::string_view text,
                             uint8_t modifiers);

// The markers of every condition of the list (RegisterConditionMarker for
// each; the EXPRESSION is not looked at).
void RegisterConditionMarkers(TContentFilterRecord& record, const TContentFilterConditions& conditions);
// RegisterConditionMarkers for each ACTIVE filter, in list order.
void RegisterFilterListMarkers(TContentFilterRecord& record, const TContentFilters& filters);

// The content-filter unit knows the condition and filter types: it fills
// these from its installer. Unset entries register nothing.
struct TContentFilterMarkerSources {
  // RegisterConditionMarker for each condition of the list.
  void (*registerConditions)(TContentFilterRecord& record, const TContentFilterConditions& conditions) = nullptr;
  // RegisterConditionMarkers for each ACTIVE filter of the list.
  void (*registerFilterList)(TContentFilterRecord& record, const TContentFilters& filters) = nullptr;
  // The server-wide content-filter list (null: none).
  std::shared_ptr<const TContentFilters> (*serverFilterList)() = nullptr;
};
TContentFilterMarkerSources& ContentFilterMarkerSources();

// The preparation: runs once per record. Registers the markers unless the
// caller did (the server-wide list with useServerFilterList, else the
// record's condition list), then scans when there are markers or words are
// wanted. context is a message context record (kSMTPConnectionSize bytes).
void EnsureMessageParsed(uint8_t* context, TContentFilterRecord& record);

// The one scan of the message file the context names: header words, then
// the MIME walk feeding markers, words, part counts and attachment names.
// A file that does not open gives an empty scan.
void PrepareContentFilterRecord(uint8_t* context, TContentFilterRecord& record);

// Tests text against the markers: mode 0 an attachment name (kinds 8, 14,
// 17, 18), mode 1 body text (kinds 6, 13). Before finalPass, names for the
// kinds 17 and 18 are appended to deferredNames (each followed by ";")
// instead of being tested. Without htmlPart the strip-HTML bit is ignored.
void EvaluateConditionMarkers(uint8_t* context, TContentFilterRecord& record, std::string_view text, int mode,
                              bool finalPass, bool htmlPart, std::string& deferredNames);

// Answers one body or attachment condition from the markers, preparing the
// record first. Not found (or kind 21, which only causes the scan): true for
// a negative comparison, else false.
bool EvaluateBodyCondition(uint8_t* context, uint8_t kind, uint8_t comparison, TContentFilterRecord& record,
                           std::string_view text, uint8_t modifiers);

// Frees the word list and clears the markers and attachment names; other
// fields keep their values.
void FreeContentFilterRecord(TContentFilterRecord& record);

// Frees a record made with new (FreeContentFilterRecord, then the memory);
// null is ignored.
void ReleaseContentFilterRecord(TContentFilterRecord* record);
