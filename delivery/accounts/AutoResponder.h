// Automatic answers of user accounts: the responder text, return receipts,
// and the size notice of mailing lists.
#pragma once
#include <cstdint>
#include <string>

#include "core/AccountRecord.h"

class TSMTPConnection;

// kind 1 answers a message stored for the account (its responder, or a
// return receipt); kind 0 sends the notice that the message was refused for
// its size. recipient is the address the message was delivered to.
void SendAutoResponse(TSMTPConnection& context, TAccountRecordView account, uint8_t kind,
                      const std::string& recipient);

// SendAutoResponse that tells whether a message was handed to delivery
// (tests and tools).
bool SendAutoResponseTracked(TSMTPConnection& context, TAccountRecordView account, uint8_t kind,
                             const std::string& recipient);
