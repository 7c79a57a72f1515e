// Sending a message on from inside delivery: forward lists, lists that mix
// folders and addresses (their folder copies through CopyMessageToFolder,
// delivery/storage/MailboxStorage.h), the account rules before a forwarded
// delivery, and the routing of recipients of local domains that have no
// account.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/AccountRecord.h"
#include "core/HandOn.h"
#include "core/MessageFilePath.h"

class TSMTPConnection;

// Routes a recipient of a local domain without an account by its domain:
// redirect list, unknown-user forward, catch-all, the domain's first
// account, or relaying. False only when a forward, dispatch or queue write
// it made failed.
THandOn DeliverToUnknownLocalUser(TSMTPConnection& context, const std::string& alias, const std::string& domain);

// Sends the message to each item of a ";"-list: notification targets,
// local accounts (through their rules) or the outgoing queue; with
// senderOverride the envelope sender of queued copies for this call; direct
// never defers to the incoming queue. The items are filled by
// ExpandRecipientItems (delivery/context/SystemVariables.h): a message
// value fills one item with one address, mail only.
void ForwardToAddressList(TSMTPConnection& context, const std::string& list, const std::string& senderOverride,
                          bool direct);

// Copies the message file into each folder item (holding "\") of a
// ";"-list and forwards it to the other items; without a context the
// forward goes out as a new message from "<>". Items as in
// ForwardToAddressList; without a context nothing is expanded. For a list
// only the administrator wrote (its folders taken as they stand): an
// account holder's goes through CopyOrForwardAccountList
// (scripts/doors/holder-copy.sh).
void CopyOrForwardMessage(TSMTPConnection* context, const TMessageFilePath& messageFile, const std::string& list,
                          uint8_t mailboxType, bool spam);

// An account holder's own copy list (copy list, sent-copy list) after
// ExpandAccountCopyList, copied and forwarded as CopyOrForwardMessage does,
// except that a folder item is written only where HolderMayWriteInto
// (core/FileBelow.h) lets the holder place a file: its own mailbox folder
// or a folder outside the mail root and the server's own folders. A
// refused item is logged and left out; the rest of the list goes on.
// address: the account's address the folder is found for.
void CopyOrForwardAccountList(TSMTPConnection& context, TAccountRecordView account, const std::string& address,
                              const TMessageFilePath& messageFile, const std::string& list, uint8_t mailboxType,
                              bool spam);

// An account's own copy list (copy list, sent-copy list) as
// CopyOrForwardMessage takes it: each item expanded once, with the
// account's variables, the items a value filled between value marks.
std::string ExpandAccountCopyList(TSMTPConnection& context, TAccountRecordView account, const std::string& list);

// The quota and the account's rules before a forwarded delivery to the
// account; false when the message must not be delivered to it.
bool ApplyRecipientRules(TSMTPConnection& context, TAccountRecordView account, const std::string& address);

// Tests: the routines of the other delivery units that forwarding calls.
// An empty entry is the real routine; an empty table puts all of them back.
struct TForwardingCalls {
  std::function<THandOn(TSMTPConnection& context, TAccountRecordView account, const std::string& address,
                     int32_t index)>
      dispatchToAccount;
  std::function<THandOn(TSMTPConnection& context, bool resetAfter, const std::string& recipients, bool move)>
      queueLocalDelivery;
  std::function<void(TSMTPConnection& context, const std::string& target)> sendSMSNotification;
};
void SetForwardingCallsForTest(TForwardingCalls calls);
