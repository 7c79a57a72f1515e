// The hook table of delivery and filtering routines with its neutral
// answers, and the minimal antispam settings store that the server core and
// the administration interface need before the filtering subsystem exists:
// it reads and writes the "key=value" lines of spam.dat, keeps every line it
// does not know unchanged and holds "SpamChallengeConnection" and the IMAP
// name of the spam folder ("SpamIMAPFolder").
#include "core/NeighbourHooks.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/CommandUnit.h"
#include "core/SMTPConnectionLayout.h"
#include "core/IMAPFolderUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"
#include "platform/Mutex.h"

namespace {

// ---- The antispam settings file -----------------------------------------

constexpr const char* kSpamSettingsFile = "spam.dat";
// The one key whose line a save rewrites from memory; the other lines go back as they were read.
constexpr const char* kChallengeConnectionKey = "SpamChallengeConnection";
// Repeated as the default of the same key in the table inside NeutralHooks, so both have to change
// together.
constexpr const char* kChallengeConnectionInitial = "spam\\antispam.db;;;;7;3";
constexpr const char* kChallengeKey = "SpamChallenge";
constexpr const char* kSpamFolderKey = "SpamIMAPFolder";
// Also listed in the defaults of GetAntispamSettingText under SpamIMAPFolder; the two must stay
// equal.
constexpr const char* kSpamFolderInitial = "Spam";

// The lines of the file as last read (without line ends) plus the values of
// the keys this store knows. Guarded by mu, which also serialises the file
// access so a read never sees a write half done by another thread.
struct TSpamSettingsStore {
  platform::Mutex mu;
  // Kept in file order, because a save writes them back in that order and GetAntispamSettingText
  // searches them for keys that have no field here.
  std::vector<std::string> lines;
  std::string challengeConnection = kChallengeConnectionInitial;
  bool challengeOn = false;
  // SpamIMAPFolder as read (UTF-8) and its modified UTF-7 form, cut to 255.
  // A read without the key keeps both.
  std::string spamFolder = kSpamFolderInitial;
  // Starts with the same text as spamFolder because plain ASCII letters are unchanged in modified
  // UTF-7.
  std::string spamFolderImapName = kSpamFolderInitial;
};

// The cut is made after the encoding, so 255 limits the bytes of the encoded name, not the
// characters of the folder name; a name outside ASCII reaches the limit sooner.
std::string SpamFolderImapNameOf(const std::string& utf8) {
  return EncodeIMAPMailboxName(Utf8ToWideText(utf8)).substr(0, 255);
}

// Built on first use, so a hook called during static initialisation already finds the initial
// values.
TSpamSettingsStore& SpamStore() {
  static TSpamSettingsStore store;
  return store;
}

// The key of a "key=value" line (empty when the line holds no "=").
std::string LineKey(const std::string& line) {
  size_t eq = line.find('=');
  // Blanks around the key are dropped, so " SpamChallenge = 1" yields SpamChallenge. A line
  // without "=" yields an empty key, matches none of the known ones and passes through a save
  // unchanged.
  return eq == std::string::npos ? std::string() : TrimWhiteSpace(std::string_view(line).substr(0, eq));
}

// Returns everything after the first "=", blanks and further "=" included, so a=b=c gives b=c.
// Callers that want a trimmed value trim it themselves.
std::string LineValue(const std::string& line) {
  size_t eq = line.find('=');
  return eq == std::string::npos ? std::string() : line.substr(eq + 1);
}

// Folder and file name are joined without a separator, so GetSpamDir has to return a path that
// already ends in one.
std::string SpamSettingsPath(const std::string& fileName) {
  return fileName.empty() ? GetSpamDir() + kSpamSettingsFile : fileName;
}

// Loads or saves under one lock held across the file access. A load replaces the held lines and
// derives the known values from them; a save merges the held connection text back into those
// lines. The two belong together: a save keeps only what an earlier load has brought in.
void MinimalLoadSaveSpamSettings(const std::string& fileName, bool save) {
  TSpamSettingsStore& store = SpamStore();
  std::lock_guard<platform::Mutex> g(store.mu);
  std::string path = SpamSettingsPath(fileName);
  if (!save) {
    std::string content;
    if (!TryLoadFileToString(path, content)) return;  // unreadable: settings unchanged
    std::vector<std::string> lines = SplitTextLines(content);
    // These start from the defaults and not from the store, so a file that lacks a key puts its
    // value back to the default. The folder name differs: it is written straight to the store and
    // stays when its key is missing.
    std::string connection = kChallengeConnectionInitial;
    bool challengeOn = false;
    for (const std::string& line : lines) {
      std::string key = LineKey(line);
      // Each match overwrites the one before, so the last of several equal keys counts. The value
      // is not trimmed, so a load followed by a save reproduces the line, including a blank after
      // the "=".
      if (SameText(key, kChallengeConnectionKey)) connection = LineValue(line);
      else if (SameText(key, kChallengeKey)) challengeOn = Trim(LineValue(line)) == "1";
      else if (SameText(key, kSpamFolderKey)) store.spamFolder = Trim(LineValue(line));
    }
    // Worked out after the loop, once the last folder line is known, so that the getter does not
    // have to encode the name on each call.
    store.spamFolderImapName = SpamFolderImapNameOf(store.spamFolder);
    // The move has to wait until the loop is done, because the loop reads from this vector.
    store.lines = std::move(lines);
    store.challengeConnection = std::move(connection);
    store.challengeOn = challengeOn;
    return;
  }
  // Save: the held lines with the known values put in (added at the end
  // when the file had no such line), CR LF line ends.
  std::string text;
  bool wroteConnection = false;
  for (const std::string& line : store.lines) {
    if (SameText(LineKey(line), kChallengeConnectionKey)) {
      if (wroteConnection) continue;  // a repeated key keeps only the value held
      // Everything up to and including the "=" comes from the held line, so the spelling and
      // spacing of the key survive; only the value is new.
      text += line.substr(0, line.find('=') + 1) + store.challengeConnection;
      wroteConnection = true;
    } else {
      text += line;
    }
    // Each line gets its end here, so a last line that had none in the file has one after a save.
    text += "\r\n";
  }
  // Covers a file without the key and also an empty store: a save before any load writes a file
  // with just this line.
  if (!wroteConnection) text += std::string(kChallengeConnectionKey) + "=" + store.challengeConnection + "\r\n";
  SaveStringToFile(text, path);  // a failed write leaves the old file whole
}

// Returns a copy made under the lock, so a load on another thread cannot change the text while the
// caller uses it.
std::string MinimalGetSpamChallengeConnection() {
  TSpamSettingsStore& store = SpamStore();
  std::lock_guard<platform::Mutex> g(store.mu);
  return store.challengeConnection;
}

// Changes only the value in memory. It reaches the file with the next save, and a successful load
// before that save replaces it.
void MinimalSetSpamChallengeConnection(const std::string& text) {
  TSpamSettingsStore& store = SpamStore();
  std::lock_guard<platform::Mutex> g(store.mu);
  store.challengeConnection = text;
}

// Gives the encoded name that IMAP uses, not the UTF-8 text from the file.
std::string MinimalGetSpamFolderName() {
  TSpamSettingsStore& store = SpamStore();
  std::lock_guard<platform::Mutex> g(store.mu);
  return store.spamFolderImapName;
}

// Reflects the last successful load: only a trimmed value of exactly 1 switches it on, and a file
// without the key switches it off.
bool MinimalIsSpamChallengeOn() {
  TSpamSettingsStore& store = SpamStore();
  std::lock_guard<platform::Mutex> g(store.mu);
  return store.challengeOn;
}

// Touches memory only, not spam.dat. It also restores the folder name, which a load would keep if
// the file had no line for it.
void ResetSpamStore() {
  TSpamSettingsStore& store = SpamStore();
  std::lock_guard<platform::Mutex> g(store.mu);
  store.lines.clear();
  store.challengeConnection = kChallengeConnectionInitial;
  store.challengeOn = false;
  store.spamFolder = kSpamFolderInitial;
  store.spamFolderImapName = kSpamFolderInitial;
}

// ---- Neutral answers --------------------------------------------------------

TNeighbourHooks NeutralHooks() {
  // Value-initialises the table, so a hook that is given no answer below would start out empty. A
  // hook added to the struct therefore needs its neutral answer here as well.
  TNeighbourHooks h{};
  // Delivery.
  h.ResetConnection = [](uint8_t*, bool) {};
  h.ConvertMailboxMessages = [](const std::string&, bool, bool, bool) { return false; };
  // The buffer is cleared even though the answer is false, so a caller that reads the counters
  // anyway finds zeros. A null pointer is accepted.
  h.QueryMigrationCounters = [](uint8_t* counters) {
    if (counters) std::memset(counters, 0, kMigrationCountersSize);
    return false;
  };
  h.PlaceWelcomeMessage = [](const std::string&, const std::string&, const uint8_t*) {};
  h.UpdateCounterFile = [](const std::string&, bool, uint8_t) { return false; };
  h.SendQuotaWarning = [](uint8_t*, const std::string&, bool) {};
  h.IsDomainRedirectedUser = [](const uint8_t*, const std::string&) { return false; };
  // Without delivery no list is read: "not listed, go on".
  h.IsAddressInListFile = [](const std::string&, const std::string&) { return true; };
  h.BuildUserStatisticsReport = [](const std::string&, const std::string&, const std::string&,
                                   const std::string&, bool) { return false; };
  h.RequestMessageMigration = [](bool, const std::string&, const std::string&, const std::string&,
                                 const std::string&, bool) { return false; };
  // No migration state file: everything migrated.
  h.FinishMigration = []() { return 2; };
  // Both flags and the first record are reset, so nothing left from an earlier call can pass for a
  // migration in progress. A non-null record must have room for 256 bytes; the second buffer is
  // not touched.
  h.MigrateAccountOnLogin = [](bool& migrationOn, uint8_t* migrationRecord, bool& queued, uint8_t*,
                               const std::string&, const std::string&, const std::string&, uint8_t) {
    migrationOn = false;
    queued = false;
    if (migrationRecord) std::memset(migrationRecord, 0, 256);
    return false;
  };

  // Filtering.
  // No rewriter: the message files stay as they are.
  h.StripInfectedAttachments = [](std::vector<TAttachmentInfo>*, bool, bool, const std::string&) { return false; };
  // This hook and the next four are backed by the store above, so the spam.dat settings work even
  // while no filtering code has installed itself.
  h.LoadSaveSpamSettings = MinimalLoadSaveSpamSettings;
  h.GetSpamChallengeConnection = MinimalGetSpamChallengeConnection;
  h.SetSpamChallengeConnection = MinimalSetSpamChallengeConnection;
  h.IsSpamChallengeOn = MinimalIsSpamChallengeOn;
  h.GetSpamFolderName = MinimalGetSpamFolderName;
  // The cast makes the lambda return int32_t, the type the hook deals in, whatever int is on the
  // platform.
  h.GetAntispamProcessingLimit = []() { return int32_t(0); };
  h.SubmitFolderForSpamIndexing = [](uint8_t*, const std::string&, bool) {};
  // An empty database: no texts, every counter 0.
  h.GetSpamDatabaseInfo = [](uint8_t* info) {
    if (info) std::memset(info, 0, kSpamDatabaseInfoSize);
    return true;
  };
  h.InitAntivirusEngines = []() { return false; };
  h.DoneAntivirusEngines = []() {};
  h.AntivirusEnginesLoaded = []() { return false; };
  // Fills the record with zeros like the database query above but answers false.
  h.GetAntivirusEngineInfo = [](uint8_t* info) {
    if (info) std::memset(info, 0, kAntivirusEngineInfoSize);
    return false;
  };
  // Clearing ok is what tells the caller that the empty string is not a converted result; an empty
  // string alone could also come from an empty rule set.
  h.ConvertRulesToFilterXML = [](const std::string&, int, bool& ok) {
    ok = false;
    return std::string();
  };
  h.ConvertFilterXMLToRules = [](const std::string&, int, bool& ok) {
    ok = false;
    return std::string();
  };
  h.IsPatternGroupReference = [](const std::string&) { return false; };
  h.MatchPatternList = [](const std::string&, const std::string&, const std::string&, bool, bool, bool,
                          bool) { return false; };
  h.IsChallengeEnabledForUser = [](const std::string&, const uint8_t*) { return false; };
  h.IsAntispamEnabledForUser = [](const std::string&, const uint8_t*) { return false; };
  h.UpdateUserChallengeData = [](const std::string&, const std::string&, int32_t) { return false; };
  h.DeleteDomainChallengeData = [](const std::string&) { return false; };
  h.PurgeSpamFolder = [](const uint8_t*) {};
  // No signer: the message goes out unsigned.
  h.SignOutgoingMessageDKIM = [](std::string&) { return false; };
  h.RemoveMessageHeader = [](std::string&, const std::string&, bool, bool) { return false; };
  h.SetMessageHeader = [](std::string&, const std::string&, const std::string&, bool, bool) { return false; };
  // No rewriting: the sender stays as it is.
  h.RewriteSenderSRS = [](const std::string&, const std::string& sender, const std::string&) { return sender; };
  h.GetSpamReasonText = [](uint16_t, const uint8_t*) { return std::string(); };
  h.GetAttachmentNames = [](const TMessageFilePath&) { return std::string(); };
  h.IsSenderInIMRoster = [](const uint8_t*, const std::string&) { return false; };
  h.ApplyAccountRules = [](uint8_t*, const uint8_t*, const std::string&, int32_t, bool, const std::string&) {
    return true;
  };
  h.EditMessageHeaders = [](uint8_t*, const std::string&, bool) {};
  // Account types: no filter, no match; no outside call.
  h.LoadContentFilters = [](const std::string&, std::shared_ptr<void>& filters) {
    filters.reset();
    return false;
  };
  h.EvaluateFilterConditions = [](uint8_t*, const void*, size_t, void*) { return false; };
  h.ExecuteExternalFilter = [](uint8_t*, uint8_t, const std::string&) { return false; };
  // This one has to do real work: it calls run and hands back its result, because returning a
  // fixed value would silently skip the caller's action. The entry name is ignored, so the action
  // runs on every call. An empty function object would throw std::bad_function_call.
  h.RunOnceForEntry = [](const std::string&, const std::function<bool()>& run) { return run(); };
  // The verdict is set as well as the return value, so a caller that looks only at the reference
  // does not read a value left over from before.
  h.CallFilterLibrary = [](uint8_t*, const std::string&, bool, bool& verdict) {
    verdict = false;
    return false;
  };
  h.CallFilterURL = [](uint8_t*, const std::string&, bool) { return false; };
  // The reply is emptied so that text from an earlier call is not taken for an answer.
  h.CallExtendedFilterPlugin = [](void*, const uint8_t*, uint8_t*, std::string& reply) {
    reply.clear();
    return int32_t(0);
  };
  h.GetContextRecipients = [](const uint8_t*) { return std::string(); };
  h.MatchContextAddressListFile = [](const uint8_t*, const std::string&) { return false; };
  // One of the few neutral answers that reads its context: the peer address comes straight from
  // the connection record. A non-null pointer must therefore point to a full record of
  // kSMTPConnectionSize bytes, because the view spans that much; null gives an empty address.
  h.GetContextPeerAddress = [](const uint8_t* context) {
    if (!context) return std::string();
    return TSMTPConnectionLayout::kPeerAddress.Get(platform::RecordView(context, kSMTPConnectionSize));
  };
  // Account types: no content filters loaded, no condition matches.
  h.EvaluateFirstContentFilter = [](uint8_t*, const std::string&) { return false; };
  h.EvaluateBodyCondition = [](uint8_t*, uint8_t, uint8_t, const std::string&, uint8_t) { return false; };
  h.EvaluateHeaderCondition = [](uint8_t*, uint8_t, uint8_t, uint8_t, const std::string&, const std::string&) {
    return false;
  };
  // Incoming pipeline stages: no filtering, every message passes.
  h.CheckMessageForSpam = [](uint8_t*, TContentFilterRecord*& record) { record = nullptr; };
  // Has nothing to free, because the neutral check above hands out a null record. Code that
  // installs a check returning real records has to install the matching release too.
  h.ReleaseContentFilterRecord = [](TContentFilterRecord*) {};
  // Both results are needed: held is cleared so that the message is not kept back, and true lets
  // processing go on.
  h.FinishSpamCheck = [](uint8_t*, bool& held) {
    held = false;
    return true;
  };
  h.ApplyOutgoingSpamPolicy = [](uint8_t*) { return true; };
  h.ApplyContentFilters = [](uint8_t*, std::string&, bool&, TContentFilterRecord*) { return false; };
  h.ApplyMessageRules = [](uint8_t*, std::string&) { return true; };
  h.AddTarpitEntry = [](const std::string&, char, int32_t) { return false; };
  h.AreFilterPluginsLoaded = []() { return false; };
  h.RunFilterPlugins = [](const std::string&, std::string&, uint8_t*) { return int32_t(0); };
  // The uint32_t reference is not written, so the caller has to set it beforehand and go by the
  // return value.
  h.ScanMessageForViruses = [](uint8_t*, const TMessageFilePath&, uint32_t&, uint8_t) { return false; };
  h.StopIncomingQueueThreads = []() {};
  h.WaitForListThreads = []() {};
  // Nothing is parsed: the whole line becomes the rule text and the action is empty, so no part of
  // the line is lost. The two byte references keep what the caller put in. The explicit return
  // type is needed because a plain 0 would make the lambda return int.
  h.ParseRuleLine = [](const std::string& line, std::string& ruleText, uint8_t&, uint8_t&,
                       std::string& actionText) -> uint8_t {
    ruleText = line;
    actionText.clear();
    return 0;
  };
  h.IsSRSAddress = [](const std::string&) { return false; };
  h.ReverseSRSAddress = [](const std::string& address) { return address; };
  // The key's value in the lines last read from spam.dat, else its built-in default (empty for unknown keys).
  h.GetAntispamSettingText = [](const std::string& key) {
    {
      // The inner block ends the lock before the defaults are searched, as those are constant. The
      // first line with the key decides, and its value counts even when it is empty: the default
      // applies only if no line has the key.
      TSpamSettingsStore& store = SpamStore();
      std::lock_guard<platform::Mutex> g(store.mu);
      for (const std::string& line : store.lines)
        if (SameText(LineKey(line), key)) return Trim(LineValue(line));
    }
    // Values are texts in the form they have in the file, so callers convert a default and a
    // loaded value the same way. The entries for keys that the store also holds must agree with
    // its initial values.
    static constexpr struct {
      const char* key;
      const char* value;
    } kDefaults[] = {
        {"SpamBayesian", "1"}, {"SpamBayesianNoTag", "0"}, {"SpamBayesianIgnoreMissing", "1"},
        {"SpamBayesMaxWords", "100000"}, {"SpamBayesCompactDays", "60"}, {"SpamPercentage", "90"},
        {"AddSubject", "1"}, {"AddSubjectString", "[Spam]"}, {"OutgoingRules", "0"},
        {"ArchiveIndexedMessages", "0"}, {"IgnoreMessagesLarger", "128"}, {"IndexGenuineAuth", "1"},
        {"MaxIndexMessagesPerDay", "0"}, {"BypassLocalIPs", "1"}, {"BypassKeywords", ""},
        {"BlockKeywords", ""}, {"BlockKeywordScore", "10.00"}, {"BypassLocalDomains", "0"},
        {"WordStopList", "fw;re"}, {"UseSpamFolder", "1"}, {"DeleteSpamMailOlder", "7"}, {"SpamUseIMAP", "1"},
        {"SpamBypassNonUsers", "1"}, {"SpamBypassGroupware", "1"}, {"SpamBypassIMRoster", "0"},
        {"SpamSkipBypassLocalUntrusted", "1"}, {"SpamIMAPFolder", "Spam"}, {"SpamMaxThreads", "8"},
        {"SkipIndexingForCharsets", "gb2312;big5"}, {"CharsetSpam", "1"}, {"MissingCharset", "1"},
        {"SpamUpdate", "1"}, {"SpamUpdateDays", "0"}, {"SpamUpdateTime", "3:00"}, {"SpamUseCustomDB", "1"},
        {"SpamUpdateURL", ""}, {"SpamUpdateProxy", ""}, {"SpamFilterRecords", "7,0,1"},
        {"SpamHTMLExternalURL", "1"}, {"SpamHTMLNoText", "1"}, {"SpamHTMLScript", "1"}, {"SpamHTMLEqual", "1"},
        {"SpamHTMLEmbeddedImage", "1"}, {"SpamBlankMail", "1"}, {"SpamReceivedHeader", "1"},
        {"SpamReset", "0"}, {"SpamRefuse", "0"}, {"SpamRefusePath", ""}, {"SpamHTMLOtherFilters", ""},
        {"SpamNoSenderDomain", "0"}, {"SpamNoSenderDomainScore", "1.50"}, {"SpamHELOIP", "0"},
        {"SpamHELOIPScore", "1.50"}, {"SpamRemoteSMTP", "0"}, {"SpamRemoteSMTPScore", "1.50"},
        {"SpamRemoteSMTPConnectTimeout", "3000"}, {"SpamChallenge", "0"}, {"SpamChallengeLocalDomains", "0"},
        {"SpamChallengeMoveToSpam", "0"}, {"SpamAddOutgoing", "1"}, {"SpamChallengeMarked", "0"},
        {"SpamChallengeUnMarked", "0"}, {"SpamChallengeManual", "1"}, {"SpamChallengeExpires", "7"},
        {"SpamChallengeURL", ""}, {"SpamChallengeConnection", "spam\\antispam.db;;;;7;3"},
        {"SpamChallengeEmailFrom", "<>"}, {"SpamChallengeMailFrom", "Challenge Response <>"},
        {"SpamReportMailFrom", "Spam Report <>"}, {"SpamReportMailSender", "<>"}, {"SpamReportLogs", "0"},
        {"SpamChallengePerc", "0"}, {"SpamChallengeOldCompatibility", "0"}, {"SpamChallengeSpam", "90"},
        {"SpamChallengeGenuine", "30"}, {"SpamChallengeSeparateUsers", "1"}, {"SpamChallengeSAPerc", "0"},
        {"SpamChallengeSASpam", "10.00"}, {"SpamChallengeSAGenuine", "2.00"}, {"SpamChallengeSendOnce", "1"},
        {"SpamChallengeFont", ""}, {"SpamChallengeFontSize", "22"}, {"SpamAssassinEnabled", "1"},
        {"SpamAssassinMarked", "1"}, {"SpamAssassinRulesPath", ""}, {"SpamAssassinRulesStats", ""},
        {"SpamAssassinReporting", "0"}, {"SpamAssassinThreadRegex", "0"}, {"SpamAssassinNoCustom", "0"},
        {"SpamAssassinMaxScore", "10"}, {"SpamMaxTextBytes", "1536"}, {"CommTouch", "1"},
        {"CommTouchForce", "0"}, {"CommTouchServer", "localhost:8088"}, {"CommTouchHighestScore", "10.00"},
        {"CommTouchHighScore", "7.00"}, {"CommTouchLowScore", "0.00"}, {"SAScore", "1"},
        {"SAScoreValue", "3.00"}, {"SAQuarantine", "0"}, {"SAQuarantineScore", "2.40"}, {"SADelete", "1"},
        {"SADeleteScore", "10.00"}, {"SpamGLActive", "0"}, {"SpamGLAllow", "120"}, {"SpamGLPending", "24"},
        {"SpamGLAuthorized", "30"}, {"SpamGLResponse", ""}, {"SpamGLMode", "1"}, {"SpamGLOwnerMode", "0"},
        {"SpamGLDisconnect", "1"}, {"CharsetSpamScore", "2.00"}, {"MissingCharsetScore", "2.00"},
        {"SpamHTMLExternalURLScore", "1.50"}, {"SpamHTMLNoTextScore", "1.50"}, {"SpamHTMLScriptScore", "1.50"},
        {"SpamHTMLEqualScore", "1.50"}, {"SpamHTMLEmbeddedImageScore", "1.00"},
        {"SpamHTMLOtherFiltersScore", "1.50"}, {"SpamBlankMailScore", "1.00"},
        {"SpamReceivedHeaderScore", "1.00"}, {"SpamHashActive", "0"}, {"SpamHashScore", "3.00"},
        {"SpamHashThreshold", "10"}, {"SpamHashThresholdExpire", "10"}, {"SpamHashExpire", "360"},
        {"SpamHashMode", "0"}, {"SpamBList", "0"}, {"SpamBDelete", "0"}, {"SpamWList", "1"},
        {"SpamQReports", "1"}, {"SpamQReportsMode", "0"}, {"SpamFReports", "1"}, {"SpamLang", ""},
    };
    for (const auto& d : kDefaults)
      if (SameText(d.key, key)) return std::string(d.value);
    // A caller cannot tell an unknown key from one whose default is empty; both give an empty
    // string.
    return std::string();
  };
  // Collected messages: no rules run, nothing is discarded.
  h.ApplyRulesFile = [](uint8_t*, const std::string&, std::string*, const std::string&, bool) { return true; };
  h.StopClientSessions = []() {};
  // The antispam finalization: no verdicts, no header edit, no copies.
  h.MergeContextRecipientVerdicts = [](uint8_t*) {};
  // Answers 0 for any index, also one beyond the recipients, since the context is not looked at.
  h.GetContextRecipientVerdict = [](const uint8_t*, size_t) { return uint8_t(0); };
  // The verdict is discarded, so reading it back through the getter above still gives 0.
  h.SetContextRecipientVerdict = [](uint8_t*, size_t, uint8_t) {};
  h.SetContextMessageHeader = [](uint8_t*, const std::string&, const std::string&) { return false; };
  // The text comes back unexpanded, with its variables and any value marks from MarkMessageText
  // still in it.
  h.ExpandContextVariables = [](uint8_t*, const std::string& text) { return text; };
  h.ExpandContextRecipients = [](uint8_t*, const std::string& list, bool) { return list; };
  h.CopyOrForwardMessage = [](uint8_t*, const TMessageFilePath&, const std::string&, uint8_t, bool) {};
  h.AddContextRecipientWordFlags = [](uint8_t*, size_t, uint16_t) {};
  // The return type is spelled out because a bare false would make the lambda return bool instead
  // of THandOn. The other hooks with this result do the same.
  h.SendGeneratedMessage = [](const std::string&, const std::string&, const std::string&, const std::string&,
                              const SMTPData&, const std::string&, int32_t, const uint8_t*) -> THandOn { return false; };
  h.CheckMessageFormat = [](const uint8_t*, int32_t) { return false; };
  h.DeliverFileAsNewMessage = [](const std::string&, const TMessageFilePath&, const std::string&, uint16_t,
                                 const std::string&, bool, const uint8_t*) -> THandOn { return false; };
  h.SystemMessageHead = [](const std::string&, const std::string&) { return THeaderBlock(); };
  // The line is returned as it came in, so its variables stay visible in the result.
  h.ExpandWorkingContextLine = [](const uint8_t*, const uint8_t*, const std::string& line) { return line; };
  h.WriteTemplateReportFile = [](const uint8_t*, uint8_t*, const std::string&, const TMessageFilePath&,
                                 const std::string&, const std::string&, const std::string&) { return false; };
  h.FixContextLineEnds = [](uint8_t*) { return false; };
  h.DeliverContextCopy = [](uint8_t*, const std::string&, bool) -> THandOn { return false; };
  h.SendContextSystemMessage = [](uint8_t*, const std::string&, const std::string&, const std::string&,
                                  const std::string&, bool, uint8_t, bool) {};
  h.EditContextHeaderField = [](uint8_t*, int, const std::string&, const std::string&, bool) { return false; };
  h.AddContextHeaderFooter = [](uint8_t*, const std::string&, const std::string&) { return false; };
  h.StripContextAttachments = [](uint8_t*) {};
  // An empty list means that no files were written, so the caller has nothing to pick up or
  // delete.
  h.ExtractContextAttachments = [](uint8_t*, const std::string&, bool) { return std::vector<std::string>(); };
  h.SetContextRecipientsFlags = [](uint8_t*, int32_t) {};
  h.SetContextRecipientsFolder = [](uint8_t*, const std::string&) {};
  h.CopyToContextRecipientsFolder = [](uint8_t*, const std::string&) {};
  h.SetContextRecipientRuleAttributes = [](uint8_t*, size_t, const std::string&, const std::string&, int64_t) {};
  h.ForwardRuleCopy = [](uint8_t*, const std::string&, const SMTPData*) -> THandOn { return false; };
  h.StoreRuleFolderCopy = [](uint8_t*, size_t, const std::string&) -> THandOn { return false; };
  h.ApplyMessageHeaderDirectives = [](uint8_t*, std::string&) {};
  return h;
}

// Atomic so that any thread can read or set it without a lock. It is not part of the hook table,
// so ResetNeighbourHooks leaves it as it is.
std::atomic<bool> g_bayesianAutoLearningOff{false};

}  // namespace

// Hands out the one table by reference, and there is no lock around it. Entries should therefore
// be replaced only while no other thread is calling through them.
TNeighbourHooks& NeighbourHooks() {
  // Built on first use, so the static initialisers of delivery and
  // filtering can fill it whatever the order of initialisation.
  static TNeighbourHooks hooks = NeutralHooks();
  return hooks;
}

// Kept in the order of registration, which is the order in which a reset replays them. It is a
// local static for the same reason as the table: registrations may come from static initialisers
// in other files.
std::vector<void (*)(TNeighbourHooks&)>& Installers() {
  static std::vector<void (*)(TNeighbourHooks&)> installers;
  return installers;
}

// Remembers the installer for later resets and also runs it at once, so its hooks are in place
// when the call returns. The pointer must not be null, and an installer added twice runs twice on
// a reset. The constant result allows the call to initialise a variable at namespace scope, which
// makes it run at program start.
bool AddNeighbourHooksInstaller(void (*install)(TNeighbourHooks& hooks)) {
  Installers().push_back(install);
  install(NeighbourHooks());
  return true;
}

// Returns the table to its state after all registrations, not to the bare neutral answers. Where
// two installers set the same hook, the later one wins, as it did the first time.
void ResetNeighbourHooks() {
  // Must come before the installers, or it would wipe out what they set. It assigns into the
  // existing table, so references obtained earlier stay valid.
  NeighbourHooks() = NeutralHooks();
  for (auto install : Installers()) install(NeighbourHooks());
  ResetSpamStore();
}

void SetBayesianAutoLearningOff(bool off) { g_bayesianAutoLearningOff.store(off); }

bool BayesianAutoLearningOff() { return g_bayesianAutoLearningOff.load(); }
