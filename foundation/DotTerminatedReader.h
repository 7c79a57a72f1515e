// The one reader of a dot-terminated multi-line reply's data (a POP3
// message): it ends the data at the first CR LF "." CR LF, wherever that
// falls in what was received, or at "." CR LF when that is the first line
// of the data. What follows the terminator is no part of the data (the
// next reply, left for the caller to read as one).
//
// The data it hands out is a TDotTerminatedPiece, which only this reader
// makes: the message file writer's append of a peer's dot-stuffed data
// (TMessageFileWriter::AppendReceived) takes nothing else, so data whose
// end was not found this way cannot be stored in that form.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

class TDotTerminatedReader;

// A piece of a peer's dot-stuffed data, before its terminator: it holds no
// CR LF "." CR LF, and none is made across the pieces of one reader (the
// bytes that could start the terminator are held back until decided). It
// views the reader's memory: valid until the reader's next call.
class TDotTerminatedPiece {
public:
  const char* data() const { return text_.data(); }
  size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }

private:
  friend class TDotTerminatedReader;
  explicit TDotTerminatedPiece(std::string_view text) : text_(text) {}
  std::string_view text_;
};

class TDotTerminatedReader {
public:
  // The data begins now (its first line may be the terminator).
  TDotTerminatedReader() = default;
  TDotTerminatedReader(const TDotTerminatedReader&) = delete;
  TDotTerminatedReader& operator=(const TDotTerminatedReader&) = delete;

  // Takes bytes received, in pieces cut anywhere: the data they complete.
  // Once the terminator is found (Ended), the bytes after it are After()
  // and nothing more is taken (an empty piece).
  TDotTerminatedPiece Take(const void* bytes, size_t size);
  bool Ended() const { return ended_; }
  // The bytes of the last Take that followed the terminator.
  std::string_view After() const { return after_; }
  // The bytes held back as a possible start of the terminator (at most 4).
  size_t HeldBack() const { return hold_.size(); }

private:
  // How much of CR LF "." CR LF the last bytes match; the data starts as
  // if after a CR LF, with none of it held.
  size_t matched_ = 2;
  std::string hold_;  // the matched bytes that were received (not the start's)
  std::string out_;   // the last piece
  std::string after_;
  bool ended_ = false;
};
