// Executable accounts: every message the account receives goes to
// something outside the mail server (a program, a filter library loaded for
// the call, or a URL), then to the account's forward list. The handler
// itself is declared in delivery/accounts/AccountHandlers.h.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/AccountRecord.h"

class TSMTPConnection;

// The account's run kinds (setting 83).
constexpr uint8_t kExecProgram = 0;
constexpr uint8_t kExecLibraryStd = 1;
constexpr uint8_t kExecLibraryCdecl = 2;
constexpr uint8_t kExecURL = 3;

// How long a program may run before it is ended (milliseconds).
constexpr int64_t kExecutableWaitMs = 10 * 60 * 1000;

// One run by the account's kind with its log line ("Executable <name>
// Success [<exit code>]" or "Executable <name> Failure", log kind 0).
// Programs run without a shell: the stored parameters are split into
// words first and each word is expanded, so a message value stays one
// argument. A run-as suffix "|user;domain;password" is taken off before
// splitting; the log shows its password as "***".
void RunAccountExecutable(TSMTPConnection& context, TAccountRecordView account);

// Loads the library (its ".dll" name mapped by the loader), calls its
// extended entry point QuelmFilterProc2 when it has one, else
// QuelmFilterProc with the 768-byte message block, and unloads it. True
// when an entry point was called; verdict is its answer. callerCleans (the
// C convention) is the one convention of the platform, kept for callers.
bool CallFilterLibrary(TSMTPConnection& context, const std::string& libraryPath, bool callerCleans, bool& verdict);

// Expands the system variables of url (URL-encoded values; noIncludes keeps
// includes out) and fetches it; true when the server answered with a body,
// which is not read.
bool CallFilterURL(TSMTPConnection& context, const std::string& url, bool noIncludes);

// Tests: the time a program may run (milliseconds; 0 restores the default).
void SetExecutableWaitForTest(int64_t milliseconds);
// Tests: replaces the forward of the handler (list, sender override);
// empty restores ForwardToAddressList.
using TExecutableForward =
    std::function<void(TSMTPConnection& context, const std::string& list, const std::string& senderOverride)>;
void SetExecutableForwardForTest(TExecutableForward forward);
