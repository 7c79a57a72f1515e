// Automatic answers. Not built yet: nothing is sent.
#include "delivery/AutoResponder.h"

void SendAutoResponse(TSMTPConnection&, TAccountRecordView, uint8_t, const std::string&) {}
