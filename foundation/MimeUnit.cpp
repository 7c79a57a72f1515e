#include "foundation/MimeUnit.h"

// ---------------------------------------------------------------------------
// UTF-8 and UTF-16

std::u16string Utf8ToWideText(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  size_t i = 0;
  const size_t n = utf8.size();
  while (i < n) {
    unsigned b1 = static_cast<unsigned char>(utf8[i]);
    if (b1 < 0x80) {
      out += char16_t(b1);
      ++i;
    } else if (b1 & 0x20) {
      if (i + 2 >= n) break;
      unsigned b2 = static_cast<unsigned char>(utf8[i + 1]);
      unsigned b3 = static_cast<unsigned char>(utf8[i + 2]);
      out += char16_t(((b1 & 0x0F) << 12 | (b2 & 0x3F) << 6 | (b3 & 0x3F)) & 0xFFFF);
      i += 3;
    } else {
      if (i + 1 >= n) break;
      unsigned b2 = static_cast<unsigned char>(utf8[i + 1]);
      out += char16_t((b1 & 0x1F) << 6 | (b2 & 0x3F));
      i += 2;
    }
  }
  return out;
}

std::string WideTextToUtf8(std::u16string_view wide) {
  std::string out;
  out.reserve(wide.size() * 3);
  for (char16_t u : wide) {
    if (u < 0x80) {
      out += char(u);
    } else if (u < 0x800) {
      out += char(0xC0 | (u >> 6));
      out += char(0x80 | (u & 0x3F));
    } else {
      out += char(0xE0 | (u >> 12));
      out += char(0x80 | ((u >> 6) & 0x3F));
      out += char(0x80 | (u & 0x3F));
    }
  }
  return out;
}
