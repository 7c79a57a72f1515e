// The upgrade tasks: what an installation of an older version needs once
// to come up to date. A fixed, ordered list of threshold versions; every
// threshold newer than the previous version is one step, either a numbered
// migration task handed to a running service or a local change (settings
// fields, folder moves, the web server configuration, the IMAP rules
// conversion through the server's own web administration).
//
// Nothing records which steps ran: the caller's previous version alone
// decides, so a repeated call repeats every step (the steps are not
// idempotent: the multiplying ones multiply again).
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// What one row of the step table does. A step is the run of consecutive
// rows that share a threshold, performed in row order.
enum class TUpgradeAction : uint8_t {
  Message,           // SendServiceMessage(service, 1280, wparam, lparam)
  ClearHostName,     // settings byte 1474 = 0: configuration id 39 emptied; saved
  WebServerConfig,   // UpgradeWebServerConfig(wparam) of WebService.h
  MoveFolders,       // remotewatchdog, certs and forward to their "_" folders
  ScaleTimeouts,     // ids 146 x 60 and 147 x 1440 (minutes); saved
  ScaleSizeLimit,    // id 443 x 1024 (kilobytes); saved
  ProtocolDefaults,  // id 72 := 3, id 302 := 1; saved
  ConvertIMAPRules,  // the IMAP rules conversion request, within the limits
  StampDates,        // the two dates at 31385 and 31393 that are 0 := today; saved
};

struct TUpgradeStepRow {
  const char* threshold;  // "a.b.c-d"
  TUpgradeAction action;
  int32_t service;  // Message: the service index (0 SMTP, 4 GroupWare)
  int32_t wparam;   // Message: the WParam; WebServerConfig: the mode
  int32_t lparam;   // Message: the LParam (the task number)
};

// The step table, in order (35 thresholds).
std::span<const TUpgradeStepRow> UpgradeStepTable();

// True when the step of threshold is due after previousVersion: the first
// blank-separated word of each, as VersionToNumber gives it, compared
// unsigned (previous < threshold). An empty or unreadable previous version
// is 0: every step is due.
bool UpgradeStepDue(const std::string& previousVersion, const std::string& threshold);

// The thresholds due after previousVersion, in order; touches nothing.
std::vector<std::string> DueUpgradeSteps(const std::string& previousVersion);

// The host and port of the IMAP rules conversion request: the first
// ";"-item of configuration id 39 ("localhost" when empty) and id 30. Empty
// when the host is not a plain host name (letters, digits, ".", "-", "_")
// or an IP literal, or the port is outside 1-65535: the request is then
// skipped. An IPv6 literal is put in brackets.
std::string UpgradeConversionAuthority(const std::string& hostList, int32_t port);

// Runs the due steps on the installation folder installDir (the folder
// Init was given; its settings are installDir + "config\settings.cfg"),
// one call at a time. First the services are told that an upgrade starts
// (SignalServicesBeforeUpgrade). The settings record is loaded from
// installDir at most once per call, before the first local step that needs
// it. A service that does not run misses its message, a folder that cannot
// move stays, a failed conversion request leaves the rules as they are:
// none of that is checked. The conversion request ends within 60 s
// (TOLVANE_UPGRADE_REQUEST_DEADLINE_MS shortens it) and keeps at most
// 64 KiB of its reply, in memory only. The result is true.
//
// A settings record that cannot be loaded (settings.cfg missing, unreadable
// or the load failing) or saved ends the run at that step: a
// platform::AutomationError (E_FAIL, with a text naming the file) is
// thrown, and the steps after it do not run.
bool RunUpgradeTasks(const std::string& previousVersion, const std::string& installDir);
