// HTML to plain text and URLs found in text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/MimePartUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  (void)HtmlToPlainText(html, "utf-8");
  (void)HtmlToPlainText(html, "");
  (void)ExtractUrlsFromText(html);
  (void)NormalizeSlashPath(html);
  return 0;
}
