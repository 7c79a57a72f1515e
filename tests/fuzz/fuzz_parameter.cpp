// Parameters of header values (Content-Type and the like), strict and not.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/MimeUnit.h"

// Looks up one parameter per input: the first byte picks name, terminator and flag, the rest is
// the value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const std::string_view value(reinterpret_cast<const char*>(data + 1), size - 1);
  static constexpr std::string_view kNames[] = {"charset", "boundary", "name", "filename", "a", ""};
  // Bits 3 and 4 choose: control 10 gives ',' and, as 10 % 6 is 4, the name "a".
  const char terminators[] = {';', ',', ' ', '&'};
  (void)GetHeaderParameter(kNames[control % 6], value, terminators[(control >> 3) % 4], control & 0x80);
  return 0;
}
