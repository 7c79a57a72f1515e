// The handler of static route accounts: routes the message by the account's route.
// A stand-in until it is built: nothing is delivered, the answer is true.
#include "delivery/AccountHandlers.h"

bool DeliverToRouteAccount(TSMTPConnection&, TAccountRecordView account, const std::string& address) {
  return ReportAccountHandlerCall("route", account, address);
}
