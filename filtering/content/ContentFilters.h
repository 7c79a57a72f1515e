// Content filters: the in-memory filter list, its XML file (reader and
// writer), and the evaluation of a filter's conditions against a message.
// The actions and the content-filter stage of delivery live elsewhere; the
// rules engine evaluates its own conditions through EvaluateFilterCondition.
//
// Contexts are message context images (kSMTPConnectionSize bytes); a null
// context has no message, no peer and no recipients.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "filtering/record/ContentFilterRecord.h"
#include "platform/DateTime.h"

// One condition. Texts are cut to 255 bytes when read from a file.
struct TContentFilterCondition {
  bool andJoin = false;  // joined to the previous condition by AND, else OR
  bool logicalNot = false;
  uint16_t bracketsLeft = 0;
  uint16_t bracketsRight = 0;
  uint8_t expression = 0;
  uint8_t headerType = 0;
  uint8_t containType = 0;
  std::string contain;
  uint8_t modifiers = 0;  // CASE bits: 1 case-sensitive, 2 strip HTML, 4 whole words
  bool sizeSmaller = false;
  int32_t size = 0;
  std::string extraText;  // DUMMYSTRING; EXPRESSION 5 writes the flagged zone here

  bool operator==(const TContentFilterCondition&) const = default;
};
struct TContentFilterConditions : std::vector<TContentFilterCondition> {
  using std::vector<TContentFilterCondition>::vector;
};

struct TContentFilterActions {
  bool accept = false;
  bool deleteMessage = false;
  bool reject = false;
  int32_t spamVerdict = 0;  // 0 none, 1 spam, 2 quarantine
  bool continueFilters = false;  // STOP, inverted
  bool encrypt = false;
  bool execute = false;
  std::string executeTarget;
  uint8_t externalFilterType = 0;  // 0/1 filter library, 2 program, 3 URL
  int32_t priority = 0;
  std::string forwardTo;
  int32_t score = 0;  // hundredths
  bool tarpitSender = false;
  bool fixRFC822 = false;
  bool smtpResponse = false;
  std::string smtpMessage;
  bool stripAll = false;
  bool respond = false;
  std::string respondFrom, respondSubject;
  bool respondType = false;  // the text names a file holding it
  std::string respondText;
  bool sendMessage = false;
  std::string sendFrom, sendTo, sendSubject;
  bool sendType = false;
  std::string sendText;
  uint8_t sendKind = 0;  // 0 e-mail, 1 instant message, 2 both
  bool header = false;
  std::string headerEditText;
  bool headerFooter = false;
  std::string headerFile, footerFile;
  bool copyMessage = false;
  std::string copyTo;
  bool append = false;
  std::string appendText, appendFile;
  bool appendRewrite = false;
  bool extract = false;
  std::string extractTo;
  uint8_t extractPackage = 0;  // bit 0 unpack archives, bit 1 overwrite
  bool move = false;
  std::string moveToFolder;
  bool copy = false;
  std::string copyToFolder;
  bool database = false;
  std::string connection, sqlText;
  int32_t messageFlags = 0;

  bool operator==(const TContentFilterActions&) const = default;
};

struct TContentFilterItem {
  bool active = false;
  std::string title;  // at most 63 bytes when read
  bool readOnly = false;
  int32_t id = 0;
  TContentFilterConditions conditions;
  TContentFilterActions actions;

  bool operator==(const TContentFilterItem&) const = default;
};
struct TContentFilters : std::vector<TContentFilterItem> {
  using std::vector<TContentFilterItem>::vector;
};

// ---- The XML file ----

// Empties filters and reads the file: one item per child element of
// CONTENTFILTER. True when at least one filter was read; a missing or empty
// file, or one without CONTENTFILTER, gives an empty list and false.
bool LoadContentFilters(const std::string& fileName, TContentFilters& filters);
// The same from XML text.
bool ContentFiltersFromXML(const std::string& text, TContentFilters& filters);
// Writes the file (indented, replaced whole); false when it cannot be written.
bool SaveContentFilters(const std::string& fileName, const TContentFilters& filters);
// The XML text the writer produces.
std::string ContentFiltersToXML(const TContentFilters& filters);
void ClearContentFilters(TContentFilters& filters);

// ---- Evaluation ----

// The whole condition list of one filter. record is the work record shared
// by the conditions of one message; the conditions become its condition
// list (their markers are registered when the message was not scanned yet). Left to right with short-circuit, unless a condition had brackets:
// then the joined condition tokens decide.
bool EvaluateFilterConditions(uint8_t* context, TContentFilterConditions& conditions, TContentFilterRecord& record);
// One condition without its LOGICALNOT, under processing pool 3. A failure
// inside gives false.
bool EvaluateFilterCondition(uint8_t* context, TContentFilterCondition& condition, TContentFilterRecord& record);
// The text test of EXPRESSION 0 for the header types that are not body or
// attachment tests; value is the text tested for 6, 8, 13, 17 and 18 (a
// body text or an attachment name handed in by the message scan).
bool EvaluateHeaderCondition(uint8_t* context, uint8_t& headerType, uint8_t& containType, uint8_t modifiers,
                             const std::string& value, const std::string& conditionText);
// Flag bits: 1 the recipients (else the envelope sender), 2 remote (else
// local), 4 also membership of list, 8 membership must hold (else must not).
bool EvaluateSenderRecipientCondition(uint8_t* context, int32_t flags, const std::string& list);
// Type 0/1 a filter library, 2 a program (true when its exit code is not 0),
// 3 a URL; other types false. Programs run without a shell, each word of
// the target expanded on its own, for at most the external-filter wait.
bool ExecuteExternalFilter(uint8_t* context, uint8_t externalFilterType, const std::string& target);
// The same call as a filter's action, its answer not wanted: made once for
// the queue entry being delivered (a later try of the entry does not make
// again one that was made; one that failed is made again).
void RunExternalFilterAction(uint8_t* context, uint8_t externalFilterType, const std::string& target);
// Mode 1 a condition (the truth of the first row's first column), 0 an
// action. Every system variable of sqlText reaches the back end as one
// bound value. No back end, or one without bound queries: false.
bool RunFilterDatabaseQuery(uint8_t* context, const std::string& sqlText, const std::string& connection,
                            int32_t mode);

// ---- Building blocks, for the callers above and tests ----

// The CONTAINTYPE test of value against text (both already lower-cased
// when case does not matter). Comparisons 10-13 are answered here as well.
// headerType matters for 12 and 13 (15 matches without substring mode).
bool CompareFilterText(uint8_t containType, const std::string& value, const std::string& text, uint8_t modifiers,
                       uint8_t headerType);

// The 42-byte time-window record, decoded.
struct TFilterTimeWindow {
  bool daysRestricted = false;
  bool days[7] = {};  // Sunday first
  bool timeRestricted = false;
  double fromTime = 0, toTime = 0;  // fractions of a day
  bool datesRestricted = false;
  double fromDate = 0, toDate = 0;  // day numbers
};
constexpr size_t kTimeWindowRecordSize = 42;
// From the Base64 text of CONTAIN: a shorter record is zero-filled, a
// longer one cut.
TFilterTimeWindow DecodeTimeWindow(const std::string& base64);
// The Base64 text of a window (the form the administration writes).
std::string EncodeTimeWindow(const TFilterTimeWindow& window);
// now: a local date-time.
bool TimeWindowHolds(const TFilterTimeWindow& window, platform::TDateTime now);

// The SQL of a query with each system variable ("%%name%%") replaced by a
// parameter, and the values to bind in order. A variable alone between
// single quotes takes the quotes along; one inside a longer quoted text
// splits it ('a' || ? || 'b'); one outside quotes whose value reads as a
// number is bound as a number (CAST(? AS NUMERIC)).
struct TFilterQuery {
  std::string sql;
  std::vector<std::string> values;
};
TFilterQuery BindFilterQueryVariables(const std::string& sqlText,
                                      const std::function<std::string(const std::string&)>& expand);

// How long an external program may run (milliseconds; 0 or less puts back
// the default of 10 minutes). Tests shorten it.
void SetExternalFilterWaitForTest(int64_t milliseconds);
