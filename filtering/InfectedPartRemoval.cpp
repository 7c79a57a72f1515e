// Removal of infected parts: the line-by-line rewrite of a message file
// with matched parts replaced, renamed or emptied.
#include "filtering/InfectedPartRemoval.h"

bool StripInfectedAttachments(TAttachmentObjects*, bool, bool, const std::string&) { return false; }

std::string ApplyNameTemplate(const std::string& name, const std::string& nameTemplate) {
  std::string out = nameTemplate;
  const size_t star = out.find('*');
  if (star != std::string::npos) out.replace(star, 1, name);
  if (out.size() > 255) out.resize(255);
  return out;
}
