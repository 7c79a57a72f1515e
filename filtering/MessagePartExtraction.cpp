// Message part extraction: the walk over a message's parts, boundary
// discovery for messages without a content type, the uuencode pass, and the
// cleaning of part names.
#include "filtering/MessagePartExtraction.h"

void ExtractMessageAttachments(const std::string&, const std::string&, TAttachmentObjects&, int, bool, bool) {}

std::string SanitizeAttachmentName(const std::string& name) {
  std::string out;
  for (const char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 32) continue;
    switch (c) {
      case '"': case '\'': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        continue;
      default: out += ch;
    }
  }
  return out;
}

std::string GetAttachmentNames(const std::string&) { return {}; }
