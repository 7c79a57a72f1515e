// The rule engine's entries: the folder load, the engine settings and the
// rule run over the context's message.
#include "filtering/spamrules/SpamRuleEngine.h"

#include <atomic>
#include <mutex>

#include "core/CommandUnit.h"
#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "filtering/settings/AntispamSettings.h"
#include "filtering/spamrules/SpamRuleRun.h"
#include "filtering/spamrules/SpamRuleTable.h"
#include "platform/Mutex.h"

namespace {

// Null means the real code runs. Each entry loads its pointer once into a local, so the pointer it
// tested is the one it calls even if a test swaps it meanwhile.
std::atomic<bool (*)()> gAutoLearnDouble{nullptr};
std::atomic<bool (*)(const std::string&, bool, bool)> gLoadDouble{nullptr};
std::atomic<double (*)(uint8_t*, const TSAProcessParams&, bool)> gScoreDouble{nullptr};

platform::Mutex& EngineValuesMutex() {
  static platform::Mutex m;
  return m;
}

// The reference is to shared storage, so callers hold EngineValuesMutex for as long as they use
// it.
TSpamRuleEngineValues& EngineValues() {
  static TSpamRuleEngineValues values;
  return values;
}

}  // namespace

TSpamRuleEngineSettings GetSpamRuleEngineSettings() {
  const TSASettings& loaded = GetSpamAssassinRuleTable()->settings;
  TSpamRuleEngineSettings s{loaded.bayesAutoLearn, loaded.autoLearnThresholdNonspam, loaded.autoLearnThresholdSpam};
  // The double replaces the learning flag alone; both thresholds still come from the table.
  if (auto d = gAutoLearnDouble.load()) s.bayesAutoLearn = d();
  return s;
}

bool LoadSpamAssassinRuleFiles(const std::string& folder, bool checkLocalTime, bool skipCustom) {
  if (auto d = gLoadDouble.load()) return d(folder, checkLocalTime, skipCustom);
  const auto settings = GetAntispamSettings();
  const bool threadRegex = settings->Flag(kSpamAssassinThreadRegex);
  // The compiled pattern sets are kept in the spam folder, the server's
  // working folder for the antispam data, whatever folder the rules are
  // read from.
  std::string cacheFolder = settings->spamFolder.empty() ? GetSpamDir() : settings->spamFolder;
  // An empty folder stays empty, since adding to it would give "\rulecache\", a path at the root.
  // Otherwise one separator is ensured first: "D:\spam" and "D:\spam\" both give
  // "D:\spam\rulecache\".
  if (!cacheFolder.empty()) {
    if (cacheFolder.back() != '\\' && cacheFolder.back() != '/') cacheFolder += '\\';
    cacheFolder += kSpamRuleCacheSubfolder;
  }
  return LoadSpamAssassinRuleFolder(folder, checkLocalTime, skipCustom, threadRegex, cacheFolder);
}

void SetSpamRuleEngineSettings(const TSpamRuleEngineSettings& settings) {
  // A copy of the table in use with these three values (until the next load).
  static platform::Mutex m;
  std::lock_guard<platform::Mutex> g(m);
  // The values go into a private copy that is published only when complete, so a reader of the
  // current table never meets a half-changed set.
  auto table = std::make_shared<TSARuleTable>(*GetSpamAssassinRuleTable());
  table->settings.bayesAutoLearn = settings.bayesAutoLearn;
  table->settings.autoLearnThresholdNonspam = settings.autoLearnThresholdNonspam;
  table->settings.autoLearnThresholdSpam = settings.autoLearnThresholdSpam;
  SetSpamAssassinRuleTable(std::move(table));
}

void SetSpamRuleEngineValues(const TSpamRuleEngineValues& values) {
  std::lock_guard<platform::Mutex> g(EngineValuesMutex());
  EngineValues() = values;
}

TSpamRuleEngineValues GetSpamRuleEngineValues() {
  // The result is copied out before the guard releases, so host name, score and folder come from
  // the same Set call.
  std::lock_guard<platform::Mutex> g(EngineValuesMutex());
  return EngineValues();
}

double ScoreMessageWithSpamAssassinRules(uint8_t* context, const TSAProcessParams& params, bool mark) {
  // The double is asked before the null test, so it must cope with a null context itself.
  if (auto d = gScoreDouble.load()) return d(context, params, mark);
  if (!context) return 0;
  const platform::RecordSpan c(context, kSMTPConnectionSize);
  // The record lives for this run only; callers get just the total.
  TSAMessageRecord record;
  return RunSpamAssassinRules(MessageFileForProgram(TSMTPConnectionLayout::kMessageFile.Get(c)), params, mark, record);
}

void SetSpamRuleEngineDoublesForTest(const TSpamRuleEngineDoubles& doubles) {
  // Three separate stores: a call running at the same time can see new and old doubles mixed.
  gAutoLearnDouble = doubles.bayesAutoLearn;
  gLoadDouble = doubles.loadRuleFiles;
  gScoreDouble = doubles.scoreMessage;
}
