// The dispatcher by account type, and the handlers of the account types
// other than user mailboxes: executable, notification, static route and
// catalog accounts, mailing lists and list servers, each in a unit of its
// own. Tests see every handler's call through an observer.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/AccountRecord.h"
#include "core/HandOn.h"

class TSMTPConnection;

// Hands the message to the handler of the account's type. index is the
// recipient whose verdict applies, or -1 (forwarded and routed deliveries).
// The handler's answer (a route settles what it does not reach itself);
// at nesting depth 32 nothing is done and the answer is true.
THandOn DispatchToAccount(TSMTPConnection& context, TAccountRecordView account, const std::string& address,
                          int32_t index);

// Runs the account's program, library or URL with the message; always true.
THandOn DeliverToExecutableAccount(TSMTPConnection& context, TAccountRecordView account);
// Sends the account's notifications about the message; always true.
THandOn DeliverToNotificationAccount(TSMTPConnection& context, TAccountRecordView account);
// Routes the message by the account's route; false when its condition held
// the message back. address is the recipient that led to the account.
THandOn DeliverToRouteAccount(TSMTPConnection& context, TAccountRecordView account, const std::string& address);
// Answers a catalog request; always true.
THandOn DeliverToCatalogAccount(TSMTPConnection& context, TAccountRecordView account, const std::string& address);
// Distributes the message to the list's members; always true. The context
// names its message file of entry again on return.
THandOn DeliverToMailingList(TSMTPConnection& context, TAccountRecordView list, const std::string& recipient);
// Runs the list server's commands of the message; always true.
THandOn DeliverToListServer(TSMTPConnection& context, TAccountRecordView listServer, const std::string& recipient);

// Tests: called by every handler above with its name ("executable",
// "notification", "route", "catalog", "list", "list-server"), the account's
// first alias and the address (empty where the handler takes none). Empty
// removes the observer.
using TAccountHandlerObserver =
    std::function<void(const std::string& handler, const std::string& alias, const std::string& address)>;
void SetAccountHandlerObserverForTest(TAccountHandlerObserver observer);
// Every handler tells the observer of its call first (tests); the answer
// is true.
bool ReportAccountHandlerCall(const char* handler, TAccountRecordView account, const std::string& address);
