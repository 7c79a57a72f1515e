// Shared state of tolvane-delivery's commands. The tool initialises the
// library on the installation, builds one zero-filled context from the
// options, then runs one command (registered with ProbeCommand, see
// ../ProbeCommands.h) that works on that context.
#pragma once
#include <string>
#include <vector>

#include "ProbeCommands.h"
#include "core/HandOn.h"

class TSMTPConnection;
struct TRASettings;

namespace deliverytool {

// The process kills itself (SIGKILL) in place of its change of a file after
// changes changes (opens for writing, writes, flushes, cuts, renames, links,
// deletions, new folders; any thread's), as a crash there would leave the
// disk. The tool arms it from TOLVANE_DIE_AFTER_CHANGES=N in its
// environment too.
void DieAfterChanges(int changes);

// The first removal of an envelope (a name ending in ".dat") in the folder
// queueFolder (a Linux path) waits: the tool writes gate/held, then waits
// until gate/go exists (at most a minute) before it removes the file. A
// test holds back a drain's removal so while other processes work
// on the queue. The tool arms it from TOLVANE_HOLD_REMOVAL_IN=FOLDER and
// TOLVANE_HOLD_GATE=DIR in its environment.
void HoldFirstEnvelopeRemoval(const std::string& queueFolder, const std::string& gate);

// The context the options filled.
TSMTPConnection& Context();

// Writes "1\n" or "0\n"; the exit status.
int PrintBool(bool value);
inline int PrintBool(THandOn value) { return PrintBool(value.Taken()); }
// Writes text and a line feed; the exit status.
int PrintLine(const std::string& text);

// Removes the flag from args; true when it was there.
bool TakeFlag(std::vector<std::string>& args, const std::string& flag);
// Removes the option and its value from args; false (value untouched) when
// it is not there. A missing value is bad use: ok turns false.
bool TakeOption(std::vector<std::string>& args, const std::string& option, std::string& value, bool& ok);

// The remote-account options (remoteaccount.cpp): takes --password-stdin,
// --ra INDEX and --ra-set ID=VALUE out of words (false, with error, for a
// missing value); after Init, applies them to the remote account.
bool TakeRemoteAccountOptions(std::vector<std::string>& words, std::string& error);
bool ApplyRemoteAccountOptions(std::string& error);
// The remote account the options made (zero-filled without any).
TRASettings& RemoteAccount();
// The antispam options (spamsettings.cpp): takes --spam KEY=VALUE
// (repeatable) out of words (false, with error, for a missing value);
// after Init, applies them as spam.dat lines, then the derived values.
bool TakeSpamOptions(std::vector<std::string>& words, std::string& error);
void ApplySpamOptions();
// The rule engine options (bayeswords.cpp): takes --rules KEY=VALUE
// (bayes_auto_learn, bayes_auto_learn_threshold_spam or _nonspam) out of
// words (false, with error, for a missing or unknown one); after Init,
// sets them in the rule engine's settings.
bool TakeRulesOptions(std::vector<std::string>& words, std::string& error);
void ApplyRulesOptions();
// --wait NAME=MS (waits.cpp, repeatable): takes each out of words and
// shortens that wait of the library at once; false, with error, for an
// unknown name or a bad value.
bool TakeWaitOptions(std::vector<std::string>& words, std::string& error);
// --random-seed N (challenge.cpp): codes and folder ids of challenge-response
// come from a replayed sequence; false, with error, for a bad value.
bool TakeChallengeOptions(std::vector<std::string>& words, std::string& error);
// The antivirus options (antivirus.cpp): takes --setting-byte OFFSET=VALUE,
// --blocked-ext LIST and --scanner "PROGRAM|PARAMS|EXITCODES|COMPARESIZE"
// (repeatable) out of words; the lists are set at once, the bytes after
// Init by ApplyAntivirusOptions.
bool TakeAntivirusOptions(std::vector<std::string>& words, std::string& error);
void ApplyAntivirusOptions();
// --content-filters FILE (cfstage.cpp): the file's filters become the
// server-wide content-filter list; false, with error, when it holds none.
bool TakeContentFilterOptions(std::vector<std::string>& words, std::string& error);
// --plugin PATH[,disabled][,reject=TEXT][,reply=LINE] (plugins.cpp,
// repeatable, in order) fills the filter plug-in list at once (a library
// that does not load is kept as an unloaded entry, with a warning);
// --dump-tarpit asks for the tarpit listing after the command. False, with
// error, for a bad --plugin.
bool TakePluginOptions(std::vector<std::string>& words, std::string& error);
// After a command that ended with code: with --dump-tarpit and code 0, the
// tarpit list as "ADDRESS YYYY-MM-DD HH:MM:SS LETTER" lines (local time,
// rounded to the second); the resulting exit status.
int PrintTarpitDump(int code);

}  // namespace deliverytool
