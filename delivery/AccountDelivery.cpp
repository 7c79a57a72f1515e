// Delivery by account type. Not built yet: every dispatch answers true and
// delivers nothing.
#include "delivery/AccountDelivery.h"

bool DispatchToAccount(TSMTPConnection&, TAccountRecordView, const std::string&, int32_t) { return true; }

bool DeliverToUserAccount(TSMTPConnection&, TAccountRecordView, const std::string&, uint8_t) { return true; }

bool StoreMessageWithEnvelope(TSMTPConnection&, TAccountRecordView) { return true; }

uint32_t ConvertStoreFlags(uint32_t) { return 0; }
