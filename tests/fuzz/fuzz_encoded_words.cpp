// Encoded words in header values: every decoding mode, with and without raw
// 8-bit conversion, and the address-list encoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/MimeUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)DecodeHeaderWords(text, THeaderDecodeMode(control % 3), control & 4);
  (void)EncodeAddressListHeader(text);
  return 0;
}
