// E-mail addresses: extraction in every form, comments, address lists.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/MimeUnit.h"

// The low four bits of the first byte set the flags of the extraction and comment calls; the
// remaining bytes are the text all the helpers parse.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)ExtractEmailAddress(text, control & 1, control & 2, control & 4);
  (void)StripParenComments(text, control & 8);
  (void)FilterEmailAddressChars(text);
  (void)GetEmailDomain(text);
  (void)GetEmailLocalPart(text);
  std::vector<std::string> addresses, names;
  SplitAddressList(text, &addresses, &names);
  // Both lists must come out equally long; the trap turns a mismatch into a crash.
  if (addresses.size() != names.size()) __builtin_trap();
  return 0;
}
