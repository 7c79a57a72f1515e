// Delivery of a message to a user mailbox: the user mailbox handler and the
// envelope mode (the dispatcher by the account's type is DispatchToAccount,
// delivery/accounts/AccountHandlers.h).
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/AccountRecord.h"
#include "core/HandOn.h"
#include "core/MessageFilePath.h"

class TSMTPConnection;

// The user mailbox handler: spam handling, priority, encryption, header
// edits, storage, forwards, copies and the autoresponder for one recipient.
// False when the store failed; for a context whose undeliveredOwner is set
// the forwards, copies and autoresponder then wait for a later try.
THandOn DeliverToUserAccount(TSMTPConnection& context, TAccountRecordView account, const std::string& address,
                          uint8_t verdict);

// The envelope mode: the "From: " and "To: " lines, then the message, in a
// new file of the mailbox folder; forwards and copies first. True, except
// for a context whose undeliveredOwner is set: there the store comes
// first, its answer is the result, and the forwards and copies follow
// only a store that succeeded.
THandOn StoreMessageWithEnvelope(TSMTPConnection& context, TAccountRecordView account);

// The message-flags value of a recipient attribute as the flags of a
// mailbox store, bit by bit.
uint32_t ConvertStoreFlags(uint32_t attributeFlags);

// The routines of other delivery units that the user handler calls, as one
// table: tests replace single entries with recording doubles. Each entry
// starts as the real routine.
struct TAccountDeliveryCalls {
  std::function<void(TSMTPConnection& context, const std::string& list, const std::string& senderOverride,
                     bool direct)>
      forwardToAddressList;
  std::function<void(TSMTPConnection& context, TAccountRecordView account, const std::string& address,
                     const TMessageFilePath& messageFile, const std::string& list, uint8_t mailboxType, bool spam)>
      copyOrForwardMessage;
  std::function<void(TSMTPConnection& context, TAccountRecordView account, uint8_t kind,
                     const std::string& recipient)>
      sendAutoResponse;
  std::function<THandOn(TSMTPConnection& context, const std::string& address, TAccountRecordView account,
                     bool toSpam, const std::string& folder, int32_t flags, bool isSpam)>
      storeMessageInMailbox;
};
// The real routines.
TAccountDeliveryCalls DefaultAccountDeliveryCalls();
// Tests: puts the table in place (DefaultAccountDeliveryCalls() gives the
// real routines back).
void SetAccountDeliveryCallsForTest(const TAccountDeliveryCalls& calls);
