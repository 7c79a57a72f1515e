// Quoted-printable (body and Q forms), URL decoding and query parameters.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/MimeUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Decoding makes the text longer only where "=" before a blank becomes
  // CR LF (three bytes for two) and through the CR LF appended in body mode.
  if (QuotedPrintableDecode(text, false).size() > size + size / 2 + 2) __builtin_trap();
  if (QuotedPrintableDecode(text, true).size() > size + size / 2) __builtin_trap();
  if (UrlDecodeText(text, false).size() > size) __builtin_trap();
  (void)UrlDecodeText(text, true);
  (void)GetQueryParameter("a", text);
  return 0;
}
