// The reader of dot-terminated data: a matcher of CR LF "." CR LF over the
// bytes as they come, holding back the bytes of a partial match.
#include "foundation/DotTerminatedReader.h"

namespace {

constexpr char kDotTerminator[] = "\r\n.\r\n";
constexpr size_t kDotTerminatorSize = sizeof kDotTerminator - 1;

}  // namespace

TDotTerminatedPiece TDotTerminatedReader::Take(const void* bytes, size_t size) {
  out_.clear();
  if (ended_) return TDotTerminatedPiece(out_);
  const char* in = static_cast<const char*>(bytes);
  out_.reserve(size + hold_.size());
  for (size_t i = 0; i < size; ++i) {
    const char c = in[i];
    if (c == kDotTerminator[matched_]) {
      hold_ += c;
      if (++matched_ == kDotTerminatorSize) {
        ended_ = true;
        hold_.clear();
        after_.assign(in + i + 1, size - i - 1);
        break;
      }
      continue;
    }
    // No longer a start of the terminator: the held bytes are data, and a
    // CR may start it again (the pattern has no other self-overlap).
    out_ += hold_;
    hold_.clear();
    if (c == '\r') {
      matched_ = 1;
      hold_ += c;
    } else {
      matched_ = 0;
      out_ += c;
    }
  }
  return TDotTerminatedPiece(out_);
}
