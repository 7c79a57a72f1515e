// What the mailbox conversion and the welcome message offer beside their
// routines in MailboxStorage.h.
#pragma once
#include <string>

#include "core/AccountRecord.h"

// The file the welcome message of account goes to for domain: "welcome.tmp"
// in its mailbox folder in the POP3 layout, "inbox\welcome.imap" in the
// IMAP layout; empty when the account has no mailbox folder.
std::string WelcomeMessageTarget(TAccountRecordView account, const std::string& domain);
