// System variables in texts that the server writes into messages.
#pragma once
#include <string>

class TSMTPConnection;

// The text with the system variables of the context expanded.
std::string ExpandSystemVariables(TSMTPConnection* context, const std::string& text, bool noIncludes,
                                  bool urlEncode);
