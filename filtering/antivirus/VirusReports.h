// What follows an infected message: its copies in the quarantine folders and
// to the quarantine addresses, and the reports to the administrator, the
// sender and the recipients, each a message of its own from "<>" written
// from a template or from the built-in texts.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/NeighbourHooks.h"

// The message being scanned: its file, its context (an image, may be null),
// the virus name and the extracted parts.
struct TVirusScanSubject {
  TMessageFilePath messageFile;
  uint8_t* context = nullptr;
  std::string virusName;
  const std::vector<TAttachmentInfo>* parts = nullptr;
};

// Report types.
constexpr uint8_t kVirusReportAdmin = 0;
constexpr uint8_t kVirusReportSender = 1;
constexpr uint8_t kVirusReportRecipients = 2;

// Types 0, 2, then 1, each when its setting is on.
void SendVirusNotifications(const TVirusScanSubject& subject, uint32_t errorCode);
// One report: its recipients, the report file next to the message file, the
// delivery from "<>". False when nothing was sent.
THandOn SendVirusNotification(const TVirusScanSubject& subject, uint8_t type, uint32_t errorCode);
// Writes the report; true when reportFile was written (false for a bypassed
// report or a file that cannot be created).
bool BuildVirusReportMessage(const TMessageFilePath& messageFile, const TMessageFilePath& reportFile, uint8_t* context,
                             uint32_t errorCode, uint8_t type, const std::string& virusName);
// True when an item of the bypass list file matches the context.
bool IsVirusReportBypassed(const std::string& bypassFile, const uint8_t* context);
// Copies the message (or with setting 217 its parts) into the quarantine
// folders and delivers it to the quarantine addresses.
void QuarantineInfectedMessage(const TVirusScanSubject& subject);
