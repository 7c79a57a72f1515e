// The message walk over a stored message: the input is written to a file
// and its text extracted with several masks and limits, resumed through the
// line cursor; also the raw header block.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/MimePartUnit.h"

namespace {

const std::string& MessageFile() {
  static const std::string name = [] {
    char path[] = "/tmp/tolvane-fuzz-walk-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) abort();
    close(fd);
    std::atexit([] { unlink(MessageFile().c_str()); });
    return std::string(path);
  }();
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(MessageFile().c_str(), "wb");
  if (!f) abort();
  if (size && std::fwrite(data, 1, size, f) != size) abort();
  std::fclose(f);
  const int64_t maxLines = size ? data[0] % 7 : 0;
  for (const char* mask : {"", "text/*", "*"}) {
    std::string text;
    int64_t cursor = 0;
    TMIMEPartInfo info;
    // Pieces of at most maxLines lines, until the walk reaches the end.
    for (int round = 0; round < 64; ++round)
      if (!ExtractMessageText(MessageFile(), text, 0, cursor, mask, &info, maxLines, round & 1)) break;
  }
  (void)ReadHeaderTextOfFile(MessageFile());
  return 0;
}
