// The antivirus stage of delivery: which messages are scanned (recipients,
// size), the test of each extracted part (blocked file types, the engines,
// external scanners), the log lines, and what follows an infection
// (quarantine, removal of the infected parts, notifications).
//
// Contexts are message context images (kSMTPConnectionSize bytes); a null
// context means "none".
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/NeighbourHooks.h"
#include "filtering/antivirus/AntivirusEngines.h"

class TPartScanFolder;

// One external scanner. A program entry runs PROGRAM PARAMS with the file
// put in place of "%s" (quoted, one argument) or appended; its exit code is
// judged by the exit-code text (items "N", "A-B", "timeout=S"). With
// compareSize the file is clean when it is still there with its size. A
// program that did not exit by itself (killed at its time limit, ended by a
// signal, never started) gives no verdict: Unknown. A function entry (kind
// 1 or 2) is called with the file, the user value, a result-flags word and
// a 256-byte name buffer; a zero answer with flag value 1 means infected,
// without it clean, and any other answer Unknown.
using TExternalScanFunction = int32_t (*)(const char* file, int32_t userValue, int32_t* flags, char* name);
struct TExternalScanner {
  std::string program;
  std::string params;
  std::string exitCodes;
  bool compareSize = false;
  uint8_t kind = 0;
  TExternalScanFunction function = nullptr;
  int32_t userValue = 0;
};

// The process-wide lists, each replaced whole (a snapshot: a running scan
// keeps the list it started with). Nothing in the server fills them; the
// host (tests, tools) may. Blocked extensions are lower-case with their dot.
void SetExternalScanners(const std::vector<TExternalScanner>& scanners);
void SetBlockedExtensions(const std::vector<std::string>& extensions);

// The time an external scanner may run when its entry gives none (tests;
// 0 or less puts back the 30 s).
void SetScannerTimeoutForTest(int64_t milliseconds);

// The engine switch: the settings byte without an identifier (on unless 0).
bool AntivirusEngineSwitchOn();

// True when the scan applies to one of the context's recipients (always
// without a context or with bit 0 of the scope setting clear).
bool IsAntivirusEnabledForRecipients(const uint8_t* context);

// ", ID 'SENDER' 'FIRST RECIPIENT' COUNT" for the per-file log lines; empty
// without a context.
std::string FormatScanLogDetails(const uint8_t* context);

// True (virusName "Blocked File Type") when the extension of name, from its
// last ".", lower-cased, is on the blocked list, or, with a list that is not
// empty, when nameCut says a control byte or a limit cut the name: what
// followed the cut (the ending a reader that drops or replaces the byte, or
// keeps the whole name, sees) was never judged.
bool IsBlockedFileType(const std::string& name, std::string& virusName, bool nameCut = false);

// The command line of a program entry for file.
std::string BuildScannerCommandLine(const std::string& program, const std::string& params, const std::string& file);
// The exit-code text as the scanner reads it: lower-cased, trimmed, ","
// turned into ";", a ";" appended, the "timeout=" item taken out into
// timeoutSeconds (30 when absent, 0 no limit).
std::string PrepareScannerExitCodes(const std::string& text, int64_t& timeoutSeconds);
// Whether exitCode means clean under a prepared exit-code text: an empty
// text is clean only for 0; else infected when it equals an item or lies in
// an item "a-b" (bounds included, a bound that is not a number is -1).
bool IsScannerExitCodeClean(const std::string& prepared, int exitCode);
// Asks the external scanners in order until one reports file infected;
// then flags gets the value 1 and virusName is set. Unknown when a scanner
// asked gave no verdict and none found the file infected.
TVirusVerdict ScanFileWithExternalScanners(uint8_t logKind, const std::string& file, std::string& virusName,
                                           int32_t& flags);

// Tests the parts in collection order (see the header comment); stops at an
// infected part that may not be removed. A part for which an engine or a
// scanner gave no verdict (Unknown) counts as one that cannot be scanned:
// infected with the virus name kUnscannableMessage, never removable, and
// the scan stops there; so does a part written for the scan (or the message
// file) whose file cannot be read (size -1). A part only listed is judged
// by its name. A repaired copy is made as a part file of folder (none: no
// repaired copy, the part stays). True when all tested parts were clean.
bool ScanAttachments(uint8_t logKind, TPartScanFolder* folder, std::vector<TAttachmentInfo>& parts,
                     std::string& virusName, uint8_t* context);
// ScanAttachments when the engine switch is on or the external scanners are
// on; else true at once.
bool ScanAttachmentsIfEnabled(uint8_t logKind, TPartScanFolder* folder, std::vector<TAttachmentInfo>& parts,
                              std::string& virusName, uint8_t* context);

// The virus name of a message whose parts could not all be taken out and
// tested (a limit of the part walk, a part file that could not be written):
// such a message counts as infected and is never cleaned by removing parts.
inline constexpr char kUnscannableMessage[] = "Unscannable Message";

// The stage itself: true when the message is infected and was not cleaned,
// or could not be examined whole while the parts are tested.
bool ScanMessageForViruses(uint8_t* context, const TMessageFilePath& messageFile, uint32_t& errorCode, uint8_t logKind);
