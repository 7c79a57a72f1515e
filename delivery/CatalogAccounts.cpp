// The handler of catalog accounts: answers a catalog request.
// A stand-in until it is built: nothing is delivered, the answer is true.
#include "delivery/AccountHandlers.h"

bool DeliverToCatalogAccount(TSMTPConnection&, TAccountRecordView account, const std::string& address) {
  return ReportAccountHandlerCall("catalog", account, address);
}
