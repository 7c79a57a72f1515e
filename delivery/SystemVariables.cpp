// System variables in message texts. The variables are not expanded in this
// build yet: a text comes back unchanged.
#include "delivery/SystemVariables.h"

std::string ExpandSystemVariables(TSMTPConnection*, const std::string& text, bool, bool) { return text; }
