// Header fields in a header text: lookup by name, line values, folding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/MimeUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how much of the rest is the field name.
  const size_t nameLength = data[0] % 16;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string_view name = rest.substr(0, nameLength);
  const std::string_view text = rest.substr(name.size());
  (void)GetHeaderFromText(text, name);
  (void)GetHeaderFromText(text, "Subject:");
  (void)FindHeaderLineValue(text, name);
  std::string folded(text);
  FoldLongLine(folded, '\t', int(data[0] % 80));
  return 0;
}
