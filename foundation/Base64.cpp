/*
 * Turns bytes into Base64 text and back in memory, and encodes files a block at a time. Every file
 * variant ends in EncodeOpenFileBlocks, which reads, encodes and breaks the text into lines; the
 * variants differ in who opens the file and in the sink that takes the lines. Those that open by
 * name answer false when the source cannot be opened, while read errors and refused lines travel
 * as EBase64FileError, which Base64EncodeFileToFile alone turns back into false.
 */
#include "foundation/Base64.h"

#include "foundation/FileUnit.h"
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"

std::string Base64EncodeText(std::string_view data) {
  const size_t n = data.size();
  // Sized exactly and prefilled with the pad character, so the tail below writes only its real
  // digits: 5 bytes give (5 + 2) / 3 * 4 = 8 characters, of which 7 are written and the last stays
  // padding.
  std::string out((n + 2) / 3 * 4, kBase64Pad);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t o = 0;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    out[o++] = Base64Alphabet[v >> 18];
    out[o++] = Base64Alphabet[(v >> 12) & 63];
    out[o++] = Base64Alphabet[(v >> 6) & 63];
    out[o++] = Base64Alphabet[v & 63];
  }
  if (n - i == 1) {
    // One byte left: its 8 bits fill two digits, the second padded with zero bits. 0x4D gives the
    // table indices 19 and 16, then two pads.
    const uint32_t v = uint32_t(p[i]) << 16;
    out[o++] = Base64Alphabet[v >> 18];
    out[o++] = Base64Alphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    const uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
    out[o++] = Base64Alphabet[v >> 18];
    out[o++] = Base64Alphabet[(v >> 12) & 63];
    out[o++] = Base64Alphabet[(v >> 6) & 63];
  }
  return out;
}

std::string Base64DecodeText(std::string_view text, bool uuAlphabet) {
  if (text.empty()) return {};
  const std::array<int8_t, 256>& table = Base64DecodeTable[uuAlphabet ? 1 : 0];
  // An upper bound, cut to the real length at the end: 7 digits reserve 6 bytes and yield 5.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t o = 0;
  uint32_t group = 0;
  int count = 0;
  for (char ch : text) {
    const int8_t v = table[static_cast<unsigned char>(ch)];
    // Skipped characters do not count towards a group, so four digits may be spread over a line
    // break.
    if (v == kBase64Skip) continue;
    group = group << 6 | uint32_t(v);
    if (++count == 4) {
      out[o++] = char(group >> 16);
      out[o++] = char(group >> 8);
      out[o++] = char(group);
      group = 0;
      count = 0;
    }
  }
  // A last group of three digits holds 18 bits: two bytes, and the low 2 bits are dropped. Two
  // digits hold 12 bits, one byte and 4 dropped; a single leftover digit yields nothing.
  if (count == 3) {
    out[o++] = char(group >> 10);
    out[o++] = char(group >> 2);
  } else if (count == 2) {
    out[o++] = char(group >> 4);
  }
  out.resize(o);
  return out;
}

namespace {

// Hands the Base64 lines of each 2160-byte block of the open file in to
// sink; a read error throws (fileName names the file in its text).
template <typename Sink>
void EncodeOpenFileBlocks(platform::File& in, const std::string& fileName, Sink&& sink) {
  char buffer[kBase64FileBlockSize];
  for (;;) {
    size_t got = 0;
    if (int e = in.Read(buffer, kBase64FileBlockSize, got))
      throw EBase64FileError("Read error on " + fileName + ": " + platform::FileErrorText(e));
    if (got == 0) break;
    // 2160 is a multiple of 3, so only the file's last block can carry padding, and of 54, so each
    // full block ends on a whole line (40 of them). Another block size must keep both.
    sink(ChunkText(Base64EncodeText(std::string_view(buffer, got)), "", "\r\n", kBase64LineWidth));
    // A short block is taken as the end of the file; a file that is an exact multiple of the block
    // size ends at the empty read above.
    if (got < kBase64FileBlockSize) break;
  }
}

// Opens fileName and hands its blocks to sink (EncodeOpenFileBlocks).
// False when the file cannot be opened; a read error throws.
template <typename Sink>
bool EncodeFileBlocks(const std::string& fileName, bool utf8, Sink&& sink) {
  platform::File in;
  if (in.Open(fileName, utf8, platform::FileAccess::Read, platform::FileCreate::OpenExisting) != 0)
    return false;
  EncodeOpenFileBlocks(in, fileName, sink);
  return true;
}

// Writes Base64 lines to out, an open file of record size 1; a failure
// throws.
void WriteBase64Lines(TFileRec& out, const std::string& lines) {
  // FileRecWrite counts in records, which equal bytes only at record size 1. The division comes
  // before that check, hence its guard against a size of 0.
  const int64_t records = int64_t(lines.size()) / (out.RecSize > 0 ? out.RecSize : 1);
  if (out.RecSize != 1 || FileRecWrite(out, lines.data(), records) != records)
    throw EBase64FileError("Write error on " + out.Name + ": " + platform::FileErrorText(FileRecIOResult(out)));
}

}  // namespace

// result wins when both targets are given. It is assigned only after the whole file was encoded,
// so a failed open or a read error leaves it as it was.
bool Base64EncodeFileToText(TFileRec* out, const std::string& fileName, std::string* result, bool utf8) {
  std::string text;
  // The whole text is sized once (72 characters and CR LF per 54 bytes):
  // grown block by block, a large file's text would be copied again and
  // again.
  if (result) {
    const int64_t size = GetFileSizeByName(fileName, utf8);
    if (size > 0) text.reserve(size_t(size) / 54 * 74 + 2 * 74);
  }
  const bool opened = EncodeFileBlocks(fileName, utf8, [&](const std::string& lines) {
    if (result)
      text += lines;
    else if (out)
      WriteBase64Lines(*out, lines);
  });
  if (opened && result) *result = std::move(text);
  return opened;
}

std::string Base64EncodeOpenFileToText(platform::File& in, const std::string& fileName) {
  std::string text;
  int64_t size = 0;
  // The size only serves the reservation; if it cannot be had, the text simply grows as blocks
  // arrive.
  if (in.Size(size) == 0 && size > 0) text.reserve(size_t(size) / 54 * 74 + 2 * 74);
  EncodeOpenFileBlocks(in, fileName, [&](const std::string& lines) { text += lines; });
  return text;
}

void Base64EncodeOpenFileToRec(TFileRec& out, platform::File& in, const std::string& fileName) {
  EncodeOpenFileBlocks(in, fileName, [&](const std::string& lines) { WriteBase64Lines(out, lines); });
}

void Base64EncodeOpenFileToSink(platform::File& in, const std::string& fileName, const TBase64Sink& sink) {
  EncodeOpenFileBlocks(in, fileName, [&](const std::string& lines) {
    if (!sink(lines)) throw EBase64FileError("the Base64 text of " + fileName + " could not be written");
  });
}

bool Base64EncodeFileToSink(const std::string& fileName, bool utf8, const TBase64Sink& sink) {
  return EncodeFileBlocks(fileName, utf8, [&](const std::string& lines) {
    if (!sink(lines)) throw EBase64FileError("the Base64 text of " + fileName + " could not be written");
  });
}

bool Base64EncodeFileToFile(const std::string& sourceName, const std::string& targetName, bool utf8) {
  const size_t cut = targetName.find_last_of("\\/");
  // The temporary file goes into the target's own folder, so the final move stays within one
  // folder. Without a separator that is "."; a name ending in one has no file part and is refused.
  const std::string dir = cut == std::string::npos ? std::string(".") : targetName.substr(0, cut + 1);
  if (cut != std::string::npos && cut + 1 == targetName.size()) return false;
  platform::File tmp;
  std::string tmpName;
  if (platform::CreateUniqueFile(dir, utf8, ".b64-", ".tmp", false, tmp, tmpName) != 0) return false;
  bool ok = false;
  try {
    ok = EncodeFileBlocks(sourceName, utf8, [&](const std::string& lines) {
      if (int e = tmp.Write(lines.data(), lines.size())) throw EBase64FileError(platform::FileErrorText(e));
    });
  } catch (const EBase64FileError&) {
    ok = false;
  }
  // Data is synced and the file closed before the move, so the target's name never receives a
  // partly written text. Close stands first in its condition because it must run after a failure
  // too.
  if (ok) ok = tmp.Sync() == 0;
  ok = tmp.Close() == 0 && ok;
  if (ok) ok = platform::MoveFile(tmpName, targetName, utf8) == 0;
  if (!ok) platform::DeleteFile(tmpName, utf8);
  return ok;
}
