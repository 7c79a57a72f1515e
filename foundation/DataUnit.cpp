/*
 * Computes CRC-32 values and runs zlib over whole buffers or over a stream that arrives in pieces.
 * The string helpers go through the buffer routines, which own a z_stream for one call, throw and
 * catch their zlib errors inside and answer with a bool. The inflater instead keeps its z_stream,
 * output block and final status from one Feed to the next. The loops share one cycle: refill the
 * input once zlib has used it up, offer output space, call zlib, and take the bytes produced from
 * the drop in avail_out.
 */
#include "foundation/DataUnit.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>

// ---- CRC-32 -----------------------------------------------------------------

uint32_t UpdateCRC32(uint32_t crc, const void* buffer, int64_t length) {
  // zlib answers a null buffer with its start value 0, which would lose the running crc.
  if (length <= 0 || !buffer) return crc;
  const auto* p = static_cast<const unsigned char*>(buffer);
  if (length < 32) {
    for (int64_t i = 0; i < length; ++i) crc = CRC32Table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
  }
  // zlib inverts before and after; undo both for the raw update.
  return ~uint32_t(crc32_z(~crc & 0xFFFFFFFFu, p, size_t(length)));
}

uint32_t CRC32OfString(std::string_view text) {
  return ~UpdateCRC32(0xFFFFFFFFu, text.data(), int64_t(text.size()));
}

// ---- Compression -------------------------------------------------------------

std::string ZlibErrorText(int code) {
  switch (code) {
    case Z_NEED_DICT: return "need dictionary";
    case Z_STREAM_END: return "stream end";
    case Z_OK: return "ok";
    case Z_ERRNO: return "file error";
    case Z_STREAM_ERROR: return "stream error";
    case Z_DATA_ERROR: return "data error";
    case Z_MEM_ERROR: return "insufficient memory";
    case Z_BUF_ERROR: return "buffer error";
    case Z_VERSION_ERROR: return "incompatible version";
    default: return {};
  }
}

namespace {

constexpr size_t kGrowStep = 256;

// Rounds up to a multiple of 256: 0 stays 0, 1 and 256 give 256, 257 gives 512.
size_t RoundUp256(size_t n) { return (n + kGrowStep - 1) / kGrowStep * kGrowStep; }

// zlib counts in 32-bit units: input and output are handed over in pieces.
uInt Piece(size_t n) { return uInt(std::min<size_t>(n, UINT_MAX)); }

// Ends a zlib stream however the routine leaves.
template <int (*End)(z_streamp)>
struct StreamGuard {
  z_stream* s;
  // Set only after the Init call succeeded, so End runs just for a stream that was set up.
  bool active = false;
  ~StreamGuard() {
    if (active) End(s);
  }
};

}  // namespace

bool CompressBuffer(const void* input, size_t length, std::string& output, int levelIndex) {
  output.clear();
  if (levelIndex < 0 || levelIndex >= int(kZlibLevelTable.size())) return false;
  z_stream s{};
  StreamGuard<deflateEnd> guard{&s};
  try {
    // A first estimate that the loop may enlarge: 1000 bytes give 1000 + 100 + 12 = 1112, rounded
    // to 1280. Empty input still gets 256 bytes for the stream's header and trailer.
    output.resize(RoundUp256(length + length / 10 + 12));
    if (int r = deflateInit(&s, kZlibLevelTable[size_t(levelIndex)]); r != Z_OK) throw EZCompressionError(r);
    guard.active = true;
    const auto* in = static_cast<const Bytef*>(input);
    size_t fed = 0;
    size_t written = 0;
    for (;;) {
      if (s.avail_in == 0 && fed < length) {
        s.next_in = const_cast<Bytef*>(in + fed);
        s.avail_in = Piece(length - fed);
        fed += s.avail_in;
      }
      // deflate needs room on each call, or it answers Z_BUF_ERROR, which is thrown below. Growing
      // may move the buffer, so next_out is set again from written every round.
      if (written == output.size()) output.resize(output.size() + kGrowStep);
      s.next_out = reinterpret_cast<Bytef*>(output.data() + written);
      s.avail_out = Piece(output.size() - written);
      const uInt before = s.avail_out;
      // fed counts bytes handed over, not bytes consumed. It never falls, so once Z_FINISH is
      // passed it is passed until Z_STREAM_END, as zlib requires.
      const int r = deflate(&s, fed < length ? Z_NO_FLUSH : Z_FINISH);
      written += before - s.avail_out;
      if (r == Z_STREAM_END) break;
      if (r < 0) throw EZCompressionError(r);
    }
    output.resize(written);
    return true;
  } catch (const EZLibError&) {
  } catch (const std::bad_alloc&) {
  }
  output.clear();
  output.shrink_to_fit();
  return false;
}

bool DecompressBuffer(const void* input, size_t length, std::string& output, size_t expectedLength,
                      size_t maxOutput, bool* limitReached) {
  output.clear();
  if (limitReached) *limitReached = false;
  if (length == 0 || !input) return false;
  // One byte beyond the limit shows whether the stream goes on past it.
  const size_t ceiling = maxOutput == SIZE_MAX ? maxOutput : maxOutput + 1;
  const size_t step = std::max(kGrowStep, RoundUp256(length));
  z_stream s{};
  StreamGuard<inflateEnd> guard{&s};
  size_t written = 0;
  bool ok = false;
  try {
    // The ceiling also caps expectedLength, so an overstated size cannot force a larger allocation
    // than the limit allows.
    output.resize(std::min(expectedLength ? expectedLength : step, ceiling));
    if (int r = inflateInit(&s); r != Z_OK) throw EZDecompressionError(r);
    guard.active = true;
    const auto* in = static_cast<const Bytef*>(input);
    size_t fed = 0;
    for (;;) {
      if (s.avail_in == 0 && fed < length) {
        s.next_in = const_cast<Bytef*>(in + fed);
        s.avail_in = Piece(length - fed);
        fed += s.avail_in;
      }
      if (written == output.size()) {
        // The space is full and the stream has not ended. Leaving without a throw keeps ok false,
        // and the code after the try cuts the output back to maxOutput.
        if (output.size() >= ceiling) break;  // past the limit
        output.resize(std::min(output.size() + step, ceiling));
      }
      s.next_out = reinterpret_cast<Bytef*>(output.data() + written);
      s.avail_out = Piece(output.size() - written);
      const uInt inBefore = s.avail_in;
      const uInt outBefore = s.avail_out;
      const int r = inflate(&s, Z_NO_FLUSH);
      // Counted before r is examined, so bytes decoded ahead of an error stay in the output.
      written += outBefore - s.avail_out;
      if (r == Z_STREAM_END) {
        ok = true;
        break;
      }
      // A negative answer, a request for a preset dictionary, or an answer
      // without progress (input cut short) ends the call as failed.
      if (r < 0 || r == Z_NEED_DICT) throw EZDecompressionError(r);
      if (s.avail_in == inBefore && s.avail_out == outBefore) throw EZDecompressionError(Z_BUF_ERROR);
    }
  } catch (const EZLibError&) {
  } catch (const std::bad_alloc&) {
    // Running out of memory leaves nothing, while a zlib error falls through to the final resize
    // and keeps the decoded part.
    output.clear();
    output.shrink_to_fit();
    return false;
  }
  if (!ok && written > maxOutput) {
    written = maxOutput;
    if (limitReached) *limitReached = true;
  }
  output.resize(written);
  return ok;
}

// ---- Streaming decompression ---------------------------------------------------

namespace {

constexpr size_t kInflateBlock = 64 * 1024;

}  // namespace

struct TZlibInflater::State {
  z_stream s{};
  bool active = false;
  Status done = Status::More;  // anything else: the stream is over
  std::unique_ptr<char[]> block{new char[kInflateBlock]};
  ~State() {
    if (active) inflateEnd(&s);
    // The block held plain text of the entry (a restore's settings among them).
    std::fill(block.get(), block.get() + kInflateBlock, char(0));
  }
};

TZlibInflater::TZlibInflater(bool raw) : state_(std::make_unique<State>()) {
  // Negative window bits tell zlib to expect bare deflate data without header or checksum. A
  // failed start is not thrown: it is stored in done, and Feed answers it.
  const int r = raw ? inflateInit2(&state_->s, -MAX_WBITS) : inflateInit(&state_->s);
  if (r == Z_OK)
    state_->active = true;
  else
    state_->done = Status::Failed;
}

// Defined here because deleting State needs its complete type, which the header only declares.
TZlibInflater::~TZlibInflater() = default;

TZlibInflater::Status TZlibInflater::Feed(const char* data, size_t size, const Sink& sink) {
  State& st = *state_;
  if (st.done != Status::More) return st.done;
  size_t fed = 0;
  for (;;) {
    if (st.s.avail_in == 0 && fed < size) {
      st.s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data + fed));
      st.s.avail_in = Piece(size - fed);
      fed += st.s.avail_in;
    }
    st.s.next_out = reinterpret_cast<Bytef*>(st.block.get());
    st.s.avail_out = uInt(kInflateBlock);
    const uInt inBefore = st.s.avail_in;
    const int r = inflate(&st.s, Z_NO_FLUSH);
    const size_t produced = kInflateBlock - st.s.avail_out;
    // The sink gets its piece before r is examined, so the last bytes of a stream and those
    // decoded ahead of damage are delivered. A refusal wins even when the stream ended in the same
    // call.
    if (produced > 0 && !sink(st.block.get(), produced)) return st.done = Status::Stopped;
    if (r == Z_STREAM_END) return st.done = Status::End;
    if (r == Z_NEED_DICT || (r < 0 && r != Z_BUF_ERROR)) return st.done = Status::Failed;
    // Everything given is taken and the block was not filled: more input
    // is needed. A call that took nothing and gave nothing (Z_BUF_ERROR)
    // with input left cannot go on.
    if (st.s.avail_in == 0 && fed == size && st.s.avail_out > 0) return Status::More;
    if (produced == 0 && st.s.avail_in == inBefore && inBefore > 0) return st.done = Status::Failed;
  }
}

std::string CompressString(std::string_view text, int levelIndex) {
  std::string out;
  // The result can be ignored because a failed call leaves out empty.
  CompressBuffer(text.data(), text.size(), out, levelIndex);
  return out;
}

std::string DecompressString(std::string_view text, bool quiet, size_t maxOutput) {
  std::string out;
  if (!DecompressBuffer(text.data(), text.size(), out, 0, maxOutput) && quiet) out.clear();
  return out;
}
