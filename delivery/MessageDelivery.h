// Delivery of a message file with its context to a list of recipients, the
// entry that generated messages (reports, warnings, forwards) go through.
#pragma once
#include <functional>
#include <string>

class TSMTPConnection;

// Sets the recipients (";"-separated) and delivers; with deleteAfter the
// message file is deleted afterwards. direct: delivered at once, never
// spooled. True when delivered.
bool DeliverMessage(TSMTPConnection& context, const std::string& recipients, bool deleteAfter, bool direct);

// Replaces DeliverMessage (tests and test tools); an empty handler puts the
// built-in one back.
using TDeliverMessageHandler =
    std::function<bool(TSMTPConnection& context, const std::string& recipients, bool deleteAfter, bool direct)>;
void SetDeliverMessageForTest(TDeliverMessageHandler handler);
