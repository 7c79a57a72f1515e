// The handler of executable accounts: runs the account's program, library or URL with the message.
// A stand-in until it is built: nothing is delivered, the answer is true.
#include "delivery/AccountHandlers.h"

bool DeliverToExecutableAccount(TSMTPConnection&, TAccountRecordView account) {
  return ReportAccountHandlerCall("executable", account, "");
}
