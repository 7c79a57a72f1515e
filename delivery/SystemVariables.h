// System variables in texts that the server writes into messages.
#pragma once
#include <string>

class TSMTPConnection;

// The text with the system variables of the context expanded.
std::string ExpandSystemVariables(TSMTPConnection* context, const std::string& text, bool noIncludes,
                                  bool urlEncode);

// Expands the system variables of the context's message file line by line
// and puts the result in its place; with a non-empty backupName the
// unexpanded file stays under that name. False (the file unchanged) when
// the file cannot be read or the rewrite cannot be written.
bool ExpandMessageFileVariables(TSMTPConnection& context, const std::string& backupName);
