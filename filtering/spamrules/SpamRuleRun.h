// The run of the loaded rule table over one message: the work record of a
// run, header lookups for rules and tests, meta expressions, the score, and
// the marking of the message file (result headers, report message, tagged
// subject).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filtering/classifiers/Razor2Client.h"
#include "filtering/spamrules/SpamRuleEngine.h"
#include "foundation/StringUnit.h"

class TSARuleTable;

// One cached header lookup: the name as asked (modifiers included) and the
// text found.
struct TSAHeaderRecord {
  std::string name;
  std::string text;
};

// One block-list answer stored under a set name.
struct TSADNSResult {
  std::string setName;
  std::string answer;
};

// The work record of one run.
struct TSAMessageRecord {
  std::string messageFile;
  std::string senderIP;
  std::string textBody;
  std::string htmlBody;
  std::string bodyText;         // Subject CRLF text CRLF HTML as plain text
  std::string rawBody;          // text CRLF HTML
  std::string headerBlock;      // CRLF + unfolded header + CRLF
  std::string lowerHeaderBlock;
  std::string uriList;          // one URL per CRLF-ended line
  std::string messageIds;
  std::string hitList;          // NAME=SCORE CRLF per scored hit
  std::vector<TSAHeaderRecord> headerCache;
  std::vector<uint8_t> ruleResults;  // one per rule of the table
  // One per rule: 1 when its answer is unknown (a match stopped at its own
  // bound); such a rule counts as not matched and a meta rule over it fires
  // only when it would for every answer the rule could have had.
  std::vector<uint8_t> ruleUnknown;
  std::vector<TSADNSResult> dnsResults;
  TStringArray boundaries;
  TRazor2_Verdict razor[2];
  int32_t sizeKB = 0;
  double messageDate = 0;  // UTC date-time of the Date field; 0 when unreadable
  double now = 0;          // UTC date-time at the start of the run
  TSAProcessParams params;
  uint8_t spfDone = 0;
  uint8_t spfResult = 0;
  uint8_t dkimDone = 0;
  int32_t dkimResult = 0;
  // The URL hosts resolved once for every URI rule of the message, under
  // one bound of hosts and time: the names the rules ask of their lists,
  // each once, in URL order.
  uint8_t uriHostsDone = 0;
  std::vector<std::string> uriHostNames;
  // Results kept for several rules whose DNS work stopped at a bound (its
  // own or the message's): the SPF result, the DKIM result, the URL hosts
  // (cut short), the block-list sets whose question was refused. A rule
  // that reads one answers unknown, not "no", however many rules read it
  // after the one whose question was refused; each such read counts here.
  uint8_t spfCut = 0;
  uint8_t dkimCut = 0;
  uint8_t uriHostsCut = 0;
  std::vector<std::string> cutSets;
  int64_t dnsCutReads = 0;
  // The table this run started with; a reload does not change it.
  std::shared_ptr<const TSARuleTable> table;
};

// Fills record from the message file (old X-Spam fields are removed from
// the file but kept in the record); false when the file cannot be opened.
bool PrepareSpamAssassinMessage(const std::string& fileName, TSAMessageRecord& record, const TSAProcessParams& params);
// How many preparations have run in this process (for tests).
uint64_t SpamAssassinPreparationsForTest();
// How many texts the runs of this process scanned with a pattern set (for
// tests: one per set a message's rules reach).
uint64_t SpamAssassinSetScansForTest();

// The text of a header for rules and tests: "ALL", "MESSAGEID", "ToCc" or a
// field name with ":addr" / ":raw". Cached in the record, also when empty.
// found tells whether the text is not empty.
void GetSpamAssassinHeaderText(TSAMessageRecord& record, const std::string& name, bool& found, std::string& text);
std::string SpamAssassinHeaderText(TSAMessageRecord& record, const std::string& name);

// The Date field as a UTC date-time by its word positions; 0 when missing
// or unreadable.
double ParseMessageDateUTC(const std::string& dateText);

// A meta expression over the results of this run; false when unknown.
bool EvaluateSpamAssassinMetaRule(const std::string& expression, const TSAMessageRecord& record);
// The same, 1 true, 0 false, -1 unknown: the rules it names whose answer is
// unknown are tried both ways (up to kSAMetaUnknownTried of them; more make
// it unknown), and it is known only when every way gives one answer.
constexpr size_t kSAMetaUnknownTried = 8;
int EvaluateSpamAssassinMetaRuleKnown(const std::string& expression, const TSAMessageRecord& record);
// The named test a message gets in its list of tests when a rule's match
// stopped at its own bound (the message is not fully checked).
constexpr const char* kSAMatchBoundTest = "MATCH_BOUND_REACHED";
// The named test (score 0) a message gets when a rule's DNS questions were
// refused at a bound, its own or the message's (the message is not fully
// checked).
constexpr const char* kSADnsBoundTest = "DNS_BOUND_REACHED";
// The text handed to the evaluator (identifiers replaced, operators
// rewritten); exposed for tests.
std::string ExpandSpamAssassinMetaExpression(const std::string& expression, const TSAMessageRecord& record);

// What the marking of one message knows.
struct TSAMarkContext {
  TSAMessageRecord* record = nullptr;
  double score = 0;  // rules' score after the max-score clamp
  bool isSpam = false;
};

// The report tags of template filled in; headerMode folds when the rule
// files ask for it.
std::string ExpandSpamAssassinReportTemplate(const std::string& text, bool headerMode, const TSAMarkContext& mark);
// The summary table of the hit list.
std::string BuildSpamAssassinSummary(const TSAMarkContext& mark);
// Writes the report message to the message file + ".tmp"; reportFile is
// that name, or empty when it could not be written.
void BuildSpamAssassinReportMessage(std::string& reportFile, const TSAMarkContext& mark);
// Marks the message file of record for the rules' score.
void MarkSpamAssassinMessage(TSAMessageRecord& record, double score);

// One run over the message file (the rule run behind
// ScoreMessageWithSpamAssassinRules); record receives the work record.
double RunSpamAssassinRules(const std::string& fileName, const TSAProcessParams& params, bool mark,
                            TSAMessageRecord& record);
