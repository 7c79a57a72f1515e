// CRC-32 checksums and the compression wrapper: whole buffers and 8-bit
// strings compressed and decompressed in the zlib format (RFC 1950)
// through zlib. Plain routines without state; any thread may call them.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/Object.h"

// ---- CRC-32 -----------------------------------------------------------------

// The reflected CRC-32 of zlib and ZIP (polynomial 0xEDB88320).
namespace crc32_detail {
constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
}  // namespace crc32_detail
inline constexpr std::array<uint32_t, 256> CRC32Table = crc32_detail::MakeTable();

// For every byte b: crc = table[(crc xor b) and 255] xor (crc shr 8). No
// inversion before or after (the ZIP key update feeds it one byte at a
// time); a length of 0 or less returns crc unchanged.
uint32_t UpdateCRC32(uint32_t crc, const void* buffer, int64_t length);
// The standard CRC-32 of the bytes: started from 0xFFFFFFFF and inverted
// at the end. Empty text gives 0.
uint32_t CRC32OfString(std::string_view text);

// ---- Compression -------------------------------------------------------------

// zlib compression level for each level index 0-12 that callers pass:
// 0 none, 1 fastest, 2 zlib's default, 3 best, then 4-12 the levels 1-9.
inline constexpr std::array<int8_t, 13> kZlibLevelTable = {0, 1, -1, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9};

// Decompression never produces more than this many bytes unless the caller
// names another limit: a larger stream (a "zip bomb") is a failure.
constexpr size_t kDefaultMaxDecompressedSize = size_t(64) << 20;

// zlib's message for a result code: 2 "need dictionary", 1 "stream end",
// 0 "ok", -1 "file error", -2 "stream error", -3 "data error",
// -4 "insufficient memory", -5 "buffer error", -6 "incompatible version";
// empty for any other code.
std::string ZlibErrorText(int code);

// The wrapper's exception classes. They carry ZlibErrorText of the code and
// are used inside the routines below only: no routine lets one escape.
class EZLibError : public Exception {
public:
  explicit EZLibError(int code) : Exception(ZlibErrorText(code)), code_(code) {}
  int Code() const { return code_; }

private:
  int code_;
};
class EZCompressionError : public EZLibError {
public:
  using EZLibError::EZLibError;
};
class EZDecompressionError : public EZLibError {
public:
  using EZLibError::EZLibError;
};

// Compresses length bytes at the level of kZlibLevelTable[levelIndex] into
// a complete zlib stream; output receives exactly the compressed bytes.
// False (output empty) when zlib fails, memory runs out or levelIndex is
// outside 0-12.
bool CompressBuffer(const void* input, size_t length, std::string& output, int levelIndex);

// Decompresses the zlib stream in input; output receives the decoded bytes.
// expectedLength (0 = unknown) only sizes the first allocation. Bytes after
// the end of a complete stream are ignored. False when the data is not a
// complete zlib stream, zlib asks for a preset dictionary, a call makes no
// progress, memory runs out, or the output would exceed maxOutput bytes;
// output then holds what was decoded before (at most maxOutput bytes), and
// *limitReached (when given) tells the last case apart. Empty input fails.
bool DecompressBuffer(const void* input, size_t length, std::string& output, size_t expectedLength = 0,
                      size_t maxOutput = kDefaultMaxDecompressedSize, bool* limitReached = nullptr);

// A zlib stream, or with raw a bare deflate stream (the form ZIP stores,
// without header and checksum), decoded piece by piece as its bytes
// arrive: each piece of output goes to a sink at once, so memory stays at
// zlib's state and one 64 KiB block however much the stream decodes to.
// One stream per object, on one thread at a time.
class TZlibInflater {
public:
  enum class Status {
    More,     // every byte given was taken; the stream wants more
    End,      // the stream is complete (bytes after its end are ignored)
    Failed,   // damaged data, a preset dictionary, or no memory
    Stopped,  // the sink answered false
  };
  // Takes the piece of output (data, size); false stops the decoding.
  using Sink = std::function<bool(const char* data, size_t size)>;

  explicit TZlibInflater(bool raw);
  ~TZlibInflater();
  TZlibInflater(const TZlibInflater&) = delete;
  TZlibInflater& operator=(const TZlibInflater&) = delete;

  // Decodes size bytes at data, handing every piece of output to sink.
  // After End, Failed or Stopped every further call answers the same and
  // decodes nothing.
  Status Feed(const char* data, size_t size, const Sink& sink);

private:
  struct State;
  std::unique_ptr<State> state_;
};

// CompressBuffer over the text's bytes; empty on failure.
std::string CompressString(std::string_view text, int levelIndex);
// DecompressBuffer over the text's bytes. On failure: empty when quiet,
// else the bytes decoded before the error.
std::string DecompressString(std::string_view text, bool quiet,
                             size_t maxOutput = kDefaultMaxDecompressedSize);
