// The rule engine of the antispam check: the rule files of the rule folder,
// the engine's own settings, and the scoring of one message by the rules.
//
// Until the engine is built these entries answer as an engine whose folder
// holds no rule: loading succeeds with an empty table, every message
// scores 0, automatic learning is off and the learning thresholds are the
// engine's defaults (0.0 genuine, 10.0 spam).
#pragma once
#include <cstdint>
#include <string>

// What the antispam check knows about the message, filled before each run.
struct TSAProcessParams {
  int32_t maxTextBytes = 0;     // SpamMaxTextBytes
  double bayesProbability = 0;  // the stored probability / 10000
  int32_t htmlParts = 0;
  int32_t textParts = 0;
  std::string senderIP;
  std::string charset;          // the message charset, normalised
  std::string envelopeSender;
  std::string heloName;
  std::string envelopeSender2;  // the envelope sender again (sender list tests)
  std::string attachmentNames;  // the work record's attachment-names text
  std::string mimeBoundaries;   // the message's MIME boundaries, one per line
  double engineScore = 0;       // the spam score so far, in points
  int32_t reasonBits = 0;       // the context's reason bits before the check
};

// The engine settings the antispam check and the learning read.
struct TSpamRuleEngineSettings {
  bool bayesAutoLearn = false;
  double autoLearnThresholdNonspam = 0.0;
  double autoLearnThresholdSpam = 10.0;
};
// Read from the loaded rule files (TSASettings of the current table).
TSpamRuleEngineSettings GetSpamRuleEngineSettings();
// Sets these values in the table in use until the next load (the tool's
// --rules, tests).
void SetSpamRuleEngineSettings(const TSpamRuleEngineSettings& settings);

// Loads the rule files of folder (LoadSpamAssassinRuleFolder with the
// SpamAssassinThreadRegex setting, the compiled pattern sets kept in the
// spam folder's kSpamRuleCacheSubfolder); always true.
constexpr const char* kSpamRuleCacheSubfolder = "rulecache\\";
bool LoadSpamAssassinRuleFiles(const std::string& folder, bool checkLocalTime, bool skipCustom);

// The values the loader hands the engine after each load: the server host
// name, the maximum score in points and the spam folder.
struct TSpamRuleEngineValues {
  std::string hostName;
  double maxScore = 0;
  std::string spamFolder;
};
void SetSpamRuleEngineValues(const TSpamRuleEngineValues& values);
TSpamRuleEngineValues GetSpamRuleEngineValues();

// Runs the rules over the context's message (its message file) and returns
// their total in points; mark writes the result into the message file. 0
// when the file cannot be read or no rule is loaded.
double ScoreMessageWithSpamAssassinRules(uint8_t* context, const TSAProcessParams& params, bool mark);

// Test support: replace the entries above (null restores the neutral one).
struct TSpamRuleEngineDoubles {
  bool (*bayesAutoLearn)() = nullptr;
  bool (*loadRuleFiles)(const std::string&, bool, bool) = nullptr;
  double (*scoreMessage)(uint8_t*, const TSAProcessParams&, bool) = nullptr;
};
void SetSpamRuleEngineDoublesForTest(const TSpamRuleEngineDoubles& doubles);
