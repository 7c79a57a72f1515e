// System variables in message texts. Not expanded in this build yet: a text
// comes back unchanged, a message file is left as it is (its expansion
// answers false) and no directive is found.
#include "delivery/SystemVariables.h"

std::string ProcessSystemVariables(TSMTPConnection*, const std::string& text, bool& keepLine, platform::File*, bool,
                                   bool) {
  keepLine = true;
  return text;
}

std::string ExpandSystemVariables(TSMTPConnection*, const std::string& text, bool, bool) { return text; }

std::string ExpandAccountVariables(TSMTPConnection*, TAccountRecordView, const std::string& text) { return text; }

bool ExpandMessageFileVariables(TSMTPConnection&, const std::string&, bool) { return false; }

bool GetMessageDirective(const std::string&, TSMTPConnection*, const std::string&, bool, std::string& value) {
  value.clear();
  return false;
}

void ApplyHeaderDirectives(std::string&, TSMTPConnection*) {}

bool WriteTemplateMessage(TSMTPConnection&, const std::string&, TSMTPConnection*, platform::File&, std::string&,
                          std::string&, std::string&, TCustomWinSocket*, bool, bool) {
  return false;
}
