// Delivery entry. Recipient processing is not part of this build yet: a
// message handed in is not delivered (the answer is false), and its file is
// deleted when the caller asked for that.
#include "delivery/MessageDelivery.h"

#include <mutex>

#include "delivery/SMTPUnit.h"
#include "core/FolderSizeUnit.h"

namespace {

std::mutex g_deliverMutex;
TDeliverMessageHandler g_deliverHandler;

bool BuiltInDeliverMessage(TSMTPConnection& context, const std::string&, bool deleteAfter, bool) {
  if (deleteAfter) DeleteFileTracked(context.Get(TSMTPConnection::L::kMessageFile));
  return false;
}

}  // namespace

bool DeliverMessage(TSMTPConnection& context, const std::string& recipients, bool deleteAfter, bool direct) {
  TDeliverMessageHandler handler;
  {
    std::lock_guard<std::mutex> g(g_deliverMutex);
    handler = g_deliverHandler;
  }
  if (handler) return handler(context, recipients, deleteAfter, direct);
  return BuiltInDeliverMessage(context, recipients, deleteAfter, direct);
}

void SetMessageRecipients(TSMTPConnection&, const std::string&, bool) {}

bool ProcessRecipients(TSMTPConnection& context, bool deleteAfter, bool, const std::string&, bool) {
  if (deleteAfter) DeleteFileTracked(context.Get(TSMTPConnection::L::kMessageFile));
  return false;
}

void SetDeliverMessageForTest(TDeliverMessageHandler handler) {
  std::lock_guard<std::mutex> g(g_deliverMutex);
  g_deliverHandler = std::move(handler);
}
