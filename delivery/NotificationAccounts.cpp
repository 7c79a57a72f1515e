// The handler of notification accounts: sends the account's notifications about the message.
// A stand-in until it is built: nothing is delivered, the answer is true.
#include "delivery/AccountHandlers.h"

bool DeliverToNotificationAccount(TSMTPConnection&, TAccountRecordView account) {
  return ReportAccountHandlerCall("notification", account, "");
}
