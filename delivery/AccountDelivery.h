// Delivery of a message to a local account by the account's type: the
// dispatcher, the user mailbox handler and the envelope mode.
#pragma once
#include <cstdint>
#include <string>

#include "core/AccountRecord.h"

class TSMTPConnection;

// Hands the message to the handler of the account's type. index is the
// recipient whose verdict applies, or -1 (forwarded and routed deliveries).
// Only the user handler's answer counts; at nesting depth 32 nothing is
// done and the answer is true.
bool DispatchToAccount(TSMTPConnection& context, TAccountRecordView account, const std::string& address,
                       int32_t index);

// The user mailbox handler: spam handling, priority, encryption, header
// edits, storage, forwards, copies and the autoresponder for one recipient.
bool DeliverToUserAccount(TSMTPConnection& context, TAccountRecordView account, const std::string& address,
                          uint8_t verdict);

// The envelope mode: the "From: " and "To: " lines, then the message, in a
// new file of the mailbox folder; forwards and copies first.
bool StoreMessageWithEnvelope(TSMTPConnection& context, TAccountRecordView account);

// The message-flags value of a recipient attribute as the flags of a
// mailbox store, bit by bit.
uint32_t ConvertStoreFlags(uint32_t attributeFlags);
