// Automatic learning of checked messages into the shared word database
// (within a daily allowance per class, the class written into the message
// as "X-Spam-IndexStatus: ", an optional archive copy), the submission of a
// mailbox folder to the index folders of the indexing run, and the purge of
// old messages from an account's spam folder.
#pragma once
#include <cstdint>
#include <string>

struct TContentFilterRecord;

// The class a checked message is learned as: 1 spam, 0 genuine, -1 none.
// learnAsGenuine decides first; otherwise the score (hundredths) in points
// against the two thresholds (points): at least thresholdSpam is spam,
// above thresholdNonspam is nothing, the rest genuine.
int AutoLearnClass(bool learnAsGenuine, int32_t spamScore, double thresholdSpam, double thresholdNonspam);

// The process-wide daily learning counters.
struct TAutoLearnCounters {
  int32_t day = 0;  // day number the counts belong to
  int32_t spam = 0;
  int32_t genuine = 0;
};
TAutoLearnCounters GetAutoLearnCounters();
// Back to zero (library state at start).
void ResetAutoLearnCounters();

// Learns the checked message of context (AutoLearnMessage's work): the
// class by AutoLearnClass with the rule engine's thresholds; today's count
// of the class above MaxIndexMessagesPerDay (when positive) ends the call;
// the status header is written (the context moves to the new file); the
// record's word list (fromWordList) or the message file is learned into the
// shared database under global lock 3, counting the class when the learning
// returned normally; with ArchiveIndexedMessages the file is copied into
// the spam folder's "archive\spam\" or "archive\genuine\", learned or not.
void AutoLearnCheckedMessage(uint8_t* context, TContentFilterRecord* record, bool learnAsGenuine,
                             bool fromWordList);

// The index folder beside the configuration folder: its parent +
// "spam\index\"; empty without a configuration folder (nothing is copied).
std::string SpamIndexFolder();

// Submits every ".tmp" and ".imap" file of folder: a file whose status
// header already reads the class is left alone; otherwise the class is
// written into a copy that gets the file's date and is renamed over it (on
// failure the file stays as it was and the failure is logged), and the file
// is copied into the index folder "spam\", "genuine\" (no status before),
// "genuine-spam\" or "spam-genuine\" (the other status before). The scratch
// context's message path names each file while it is handled.
void SubmitFolderForSpamIndexing(uint8_t* scratch, const std::string& folder, bool asSpam);

// The size up to which a submitted message is read whole, larger ones are
// streamed from their open file (tests; 0 or less puts back the 4 MiB).
void SetWholeMessageLimitForTest(int64_t bytes);

// Deletes the ".tmp" and ".imap" messages of the account's "~spam\" folder
// that are at least DeleteSpamMailOlder calendar days old (the setting
// taken as unsigned), when the setting is not 0 and the account's spam
// folder mode (0 follow UseSpamFolder, 1 never) asks for a spam folder.
// Deletes through the folder size accounting.
void PurgeSpamFolder(const uint8_t* account);
