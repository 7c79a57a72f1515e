// The classification daemon test of the antispam check: the daemon is asked
// over HTTP how it classifies the message file (it reads the file itself);
// its spam and virus-outbreak classes become points and test-detail bits,
// and its answer is written into the message as an "X-CTCH: " header.
#pragma once
#include <cstdint>
#include <string>

// Spam classes: 0 "Confirmed", 1 "Bulk", 2 "Suspected", 3 "Unknown", 4 any
// other word or none. Virus classes: 0 "Virus", 1 "High", 2 "Medium",
// 3 "Unknown", 4 any other word or none. Words compare case-sensitively.
struct TCommTouchResult {
  uint8_t spamClass = 4;
  uint8_t virusClass = 4;
  std::string refId;      // at most 127 characters
  std::string spamWord;   // the words as received, for the header
  std::string virusWord;
};

// The request body sent to the daemon: four CR LF ended lines.
std::string CommTouchRequestBody(const std::string& senderIP, const std::string& mailFrom,
                                 const std::string& fileName);
// The classes and id of a reply body.
void ParseCommTouchReply(const std::string& reply, TCommTouchResult& result);
// The "X-CTCH: " header value of an answer.
std::string CommTouchHeaderValue(const TCommTouchResult& result);

// One classification by the daemon at server (host[:port]) of the message
// file fileName (a system name; the daemon gets its Linux path). False when
// the daemon gave no answer (result unchanged). With addHeader the message
// file gets the "X-CTCH: " header, an earlier one replaced.
bool ClassifyMessageWithCommTouch(const std::string& server, const std::string& senderIP,
                                  const std::string& mailFrom, const std::string& fileName,
                                  TCommTouchResult& result, bool addHeader);

// Classifies the context's message and scores it; false when the daemon
// gave no answer (logged, the score unchanged).
bool RunCommTouchCheck(uint8_t* context);

// Test support: replaces the entry (null restores the real test).
void SetCommTouchDoubleForTest(bool (*check)(uint8_t*));
