// Base64 (RFC 4648 alphabet, "=" padding) for the whole system: MIME bodies
// and encoded words, the text form of records, stored passwords, HTTP
// authentication, certificates and keys. The decoder also reads uuencoded
// lines when told to use the uuencode value table. Whole files are encoded
// block by block into lines of 72 characters.
//
// Nothing here keeps state; every routine may run on any thread.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/Object.h"

struct TFileRec;
namespace platform {
class File;
}

// The 64 characters of values 0-63, and the pad character.
inline constexpr std::string_view Base64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr char kBase64Pad = '=';

// Entry of a decode table for a character that carries no value.
inline constexpr int8_t kBase64Skip = -1;

namespace base64_detail {
constexpr std::array<int8_t, 256> MakeDecodeTable(bool uuAlphabet) {
  std::array<int8_t, 256> t{};
  for (int8_t& v : t) v = kBase64Skip;
  if (uuAlphabet) {
    for (int c = 33; c <= 95; ++c) t[size_t(c)] = int8_t(c - 32);
    t[96] = 0;  // the backquote stands for 0
  } else {
    for (size_t i = 0; i < Base64Alphabet.size(); ++i)
      t[static_cast<unsigned char>(Base64Alphabet[i])] = int8_t(i);
  }
  return t;
}
}  // namespace base64_detail

// The two value tables, indexed by the byte: [0] Base64 (the inverse of
// Base64Alphabet; "=" and every other character skipped), [1] uuencode ("!"
// to "_" are 1-63, the backquote 0, everything else skipped). Every byte
// outside "!" to "~" is skipped by both.
inline constexpr std::array<std::array<int8_t, 256>, 2> Base64DecodeTable = {
    base64_detail::MakeDecodeTable(false), base64_detail::MakeDecodeTable(true)};

// Files are read in blocks of this many bytes (a multiple of 3, so only the
// last block can end in padding) and written in lines of 72 characters,
// 40 full lines per block, each followed by CR LF.
constexpr size_t kBase64FileBlockSize = 2160;
constexpr int kBase64LineWidth = 72;

// Raised by Base64EncodeFileToText when reading the opened source or writing
// to the output file fails.
class EBase64FileError : public Exception {
public:
  using Exception::Exception;
};

// Standard Base64 of data with "=" padding and no line breaks; 4 * ceil(n/3)
// characters. Empty data gives an empty string.
std::string Base64EncodeText(std::string_view data);

// The bytes encoded in text, read with the Base64 table (uuAlphabet false)
// or the uuencode table. Never fails: skipped characters (line breaks,
// blanks, pads, bytes of 128 and above) are ignored wherever they stand; a
// pad does not end the data (values after it keep filling the current group
// of four); a last group of 3 values gives 2 bytes, of 2 values 1 byte, of 1
// value nothing. A uuencoded line is decoded whole, its length character
// included.
std::string Base64DecodeText(std::string_view text, bool uuAlphabet = false);

// Encodes the file fileName (opened read-only; a UTF-8 name with utf8) in
// blocks of 2160 bytes, each cut into lines of 72 characters with CR LF.
// With result the whole text replaces *result; otherwise each block's lines
// are written to out (an open file of record size 1) when out is given.
// False, with nothing written, when the source cannot be opened. A read
// error on the source or a write error on out throws EBase64FileError.
bool Base64EncodeFileToText(TFileRec* out, const std::string& fileName, std::string* result, bool utf8);

// The Base64 text (lines as above) of the file open as in, from its current
// position to its end. A read error throws EBase64FileError, its text
// naming fileName.
std::string Base64EncodeOpenFileToText(platform::File& in, const std::string& fileName);

// The same lines written to out (an open file of record size 1) a block at
// a time, never the whole text in memory. A read or write error throws
// EBase64FileError.
void Base64EncodeOpenFileToRec(TFileRec& out, platform::File& in, const std::string& fileName);

// The same lines handed to sink a block at a time (a writer of message
// data). A read error, or a sink that answers false, throws
// EBase64FileError. Base64EncodeFileToSink opens fileName first: false
// when it cannot be opened.
using TBase64Sink = std::function<bool(const std::string& lines)>;
void Base64EncodeOpenFileToSink(platform::File& in, const std::string& fileName, const TBase64Sink& sink);
bool Base64EncodeFileToSink(const std::string& fileName, bool utf8, const TBase64Sink& sink);

// Writes the Base64 text of sourceName (lines as above) as the whole content
// of targetName, replacing it. The text goes to a temporary file in the
// target's folder that is renamed over the target at the end, so a failure
// leaves an existing target as it was. False when the source cannot be
// opened or read, or the target cannot be written.
bool Base64EncodeFileToFile(const std::string& sourceName, const std::string& targetName, bool utf8);
