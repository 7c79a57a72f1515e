// System variables in message texts. The variables are not expanded in this
// build yet: a text comes back unchanged, and a message file is left as it
// is (its expansion answers false).
#include "delivery/SystemVariables.h"

std::string ExpandSystemVariables(TSMTPConnection*, const std::string& text, bool, bool) { return text; }

bool ExpandMessageFileVariables(TSMTPConnection&, const std::string&) { return false; }
