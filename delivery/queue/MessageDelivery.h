// Delivery of a message file with its context to a list of recipients, the
// entry that generated messages (reports, warnings, forwards) go through.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/AccountRecord.h"
#include "core/HandOn.h"

class TSMTPConnection;

// Sets the recipients (";"-separated) and delivers; with deleteAfter the
// message file is deleted afterwards. direct: delivered at once, never
// spooled. "xmpp:" and "sms:" items go out as notifications, unless the
// context is addressedFromMessage (then they are mail addresses like any
// other). True when delivered.
THandOn DeliverMessage(TSMTPConnection& context, const std::string& recipients, bool deleteAfter, bool direct);

// Empties the recipient list and its attributes and fills it from a
// ";"-list (each item's address in angle brackets, "<>" left out); with
// notifyTargets "xmpp:" and "sms:" items go out as notifications instead.
// The context is then in state 4.
void SetMessageRecipients(TSMTPConnection& context, const std::string& recipients, bool notifyTargets);

// Walks the recipients of a context in state 4 once: each local recipient
// to its account or its domain's unknown-recipient routing, the remote ones
// to the outgoing queue in one call; around it the sender's statistics and
// copies, NOTIFY=SUCCESS reports and the archive copies. deleteAfter
// deletes the message file at the end (else the context gets its first
// path back); resetAfter resets the context; senderOverride counts as the
// sender for statistics and queueing; direct never defers to the incoming
// queue. False when a dispatch, routing or queue write failed.
THandOn ProcessRecipients(TSMTPConnection& context, bool deleteAfter, bool resetAfter, const std::string& senderOverride,
                       bool direct);

// Replaces DeliverMessage (tests and test tools); an empty handler puts the
// built-in one back.
using TDeliverMessageHandler =
    std::function<THandOn(TSMTPConnection& context, const std::string& recipients, bool deleteAfter, bool direct)>;
void SetDeliverMessageForTest(TDeliverMessageHandler handler);

// Replaces the two routines recipient processing hands a local recipient to
// (tests): dispatch stands for DispatchToAccount, unknown for
// DeliverToUnknownLocalUser. An empty member keeps the real routine; a
// default-made table puts both back.
struct TLocalRecipientRouting {
  std::function<THandOn(TSMTPConnection& context, TAccountRecordView account, const std::string& address,
                     int32_t index)>
      dispatch;
  std::function<THandOn(TSMTPConnection& context, const std::string& alias, const std::string& domain)> unknown;
};
void SetLocalRecipientRoutingForTest(TLocalRecipientRouting routing);
