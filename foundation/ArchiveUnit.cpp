// Package archives: the container ("QZAR") and ZIP, read and written here.
//
// The file is divided into:
//  - record layouts (every fixed record described once through the field
//    helper, sizes checked at compile time);
//  - data: raw deflate, the PKWARE stream cipher, packing and unpacking;
//  - the reader: signatures searched backwards, the central directory,
//    opening, entry heads;
//  - the writer: local headers, the central directory, adding files,
//    walking folders, BuildArchive;
//  - extraction: names checked against the allowed root, target folders
//    walked without following links, files written beside their target and
//    renamed once their entry checked out.
#include "foundation/ArchiveUnit.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "foundation/DataUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/StringUnit.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/FolderHandle.h"
#include "platform/FolderIndex.h"
#include "platform/PrivateDir.h"
#include "platform/Random.h"
#include "platform/Record.h"

namespace {

using platform::File;

// ---- Record layouts ---------------------------------------------------------

namespace hdr {
constexpr platform::UInt8Field kFormat{0};
constexpr platform::Int32Field kVersion{1};
constexpr platform::Int32Field kCreated{5};
static_assert(platform::AllFitIn<kArchiveHeaderSize, kFormat, kVersion, kCreated>);
static_assert(platform::Contiguous<kFormat, kVersion, kCreated>() && platform::EndOf(kCreated) == kArchiveHeaderSize);
}  // namespace hdr

namespace info {
constexpr platform::Int32Field kFileDate{0};
constexpr platform::Int32Field kOriginalSize{4};
constexpr platform::Int32Field kFlags{8};
constexpr platform::UInt8Field kEncrypted{12};
constexpr platform::UInt32Field kCRC{13};
static_assert(platform::AllFitIn<kArchiveEntryInfoSize, kFileDate, kOriginalSize, kFlags, kEncrypted, kCRC>);
static_assert(platform::Contiguous<kFileDate, kOriginalSize, kFlags, kEncrypted, kCRC>() &&
              platform::EndOf(kCRC) == kArchiveEntryInfoSize);
}  // namespace info

// The local file header.
namespace lfh {
constexpr platform::UInt32Field kSig{0};
constexpr platform::UInt16Field kVersionNeeded{4};
constexpr platform::UInt16Field kFlags{6};
constexpr platform::UInt16Field kMethod{8};
constexpr platform::UInt32Field kDateTime{10};  // time, then date: the DOS stamp as written
constexpr platform::UInt32Field kCRC{14};
constexpr platform::UInt32Field kCompressed{18};
constexpr platform::UInt32Field kUncompressed{22};
constexpr platform::UInt16Field kNameLength{26};
constexpr platform::UInt16Field kExtraLength{28};
static_assert(platform::Contiguous<kSig, kVersionNeeded, kFlags, kMethod, kDateTime, kCRC, kCompressed,
                                   kUncompressed, kNameLength, kExtraLength>() &&
              platform::EndOf(kExtraLength) == kZipLocalHeaderSize);
}  // namespace lfh

// The central directory record.
namespace cdr {
constexpr platform::UInt32Field kSig{0};
constexpr platform::UInt16Field kVersionMadeBy{4};
constexpr platform::UInt16Field kVersionNeeded{6};
constexpr platform::UInt16Field kFlags{8};
constexpr platform::UInt16Field kMethod{10};
constexpr platform::UInt32Field kDateTime{12};
constexpr platform::UInt32Field kCRC{16};
constexpr platform::UInt32Field kCompressed{20};
constexpr platform::UInt32Field kUncompressed{24};
constexpr platform::UInt16Field kNameLength{28};
constexpr platform::UInt16Field kExtraLength{30};
constexpr platform::UInt16Field kCommentLength{32};
constexpr platform::UInt16Field kDiskStart{34};
constexpr platform::UInt16Field kInternalAttr{36};
constexpr platform::UInt32Field kExternalAttr{38};
constexpr platform::UInt32Field kLocalOffset{42};
static_assert(platform::Contiguous<kSig, kVersionMadeBy, kVersionNeeded, kFlags, kMethod, kDateTime, kCRC,
                                   kCompressed, kUncompressed, kNameLength, kExtraLength, kCommentLength,
                                   kDiskStart, kInternalAttr, kExternalAttr, kLocalOffset>() &&
              platform::EndOf(kLocalOffset) == kZipCentralRecordSize);
}  // namespace cdr

// The end of central directory record.
namespace eocd {
constexpr platform::UInt32Field kSig{0};
constexpr platform::UInt16Field kThisDisk{4};
constexpr platform::UInt16Field kDirectoryDisk{6};
constexpr platform::UInt16Field kEntriesOnDisk{8};
constexpr platform::UInt16Field kTotalEntries{10};
constexpr platform::UInt32Field kDirectorySize{12};
constexpr platform::UInt32Field kDirectoryOffset{16};
constexpr platform::UInt16Field kCommentLength{20};
static_assert(platform::Contiguous<kSig, kThisDisk, kDirectoryDisk, kEntriesOnDisk, kTotalEntries, kDirectorySize,
                                   kDirectoryOffset, kCommentLength>() &&
              platform::EndOf(kCommentLength) == kZipEndRecordSize);
}  // namespace eocd

// The ZIP64 end of central directory record.
namespace z64 {
constexpr platform::UInt32Field kSig{0};
constexpr platform::UInt64Field kRestSize{4};
constexpr platform::UInt16Field kVersionMadeBy{12};
constexpr platform::UInt16Field kVersionNeeded{14};
constexpr platform::UInt32Field kThisDisk{16};
constexpr platform::UInt32Field kDirectoryDisk{20};
constexpr platform::UInt64Field kEntriesOnDisk{24};
constexpr platform::UInt64Field kTotalEntries{32};
constexpr platform::UInt64Field kDirectorySize{40};
constexpr platform::UInt64Field kDirectoryOffset{48};
static_assert(platform::Contiguous<kSig, kRestSize, kVersionMadeBy, kVersionNeeded, kThisDisk, kDirectoryDisk,
                                   kEntriesOnDisk, kTotalEntries, kDirectorySize, kDirectoryOffset>() &&
              platform::EndOf(kDirectoryOffset) == kZip64EndRecordSize);
}  // namespace z64

// The ZIP64 end of central directory locator.
namespace z64loc {
constexpr platform::UInt32Field kSig{0};
constexpr platform::UInt32Field kDisk{4};
constexpr platform::UInt64Field kRecordOffset{8};
constexpr platform::UInt32Field kTotalDisks{16};
static_assert(platform::Contiguous<kSig, kDisk, kRecordOffset, kTotalDisks>() &&
              platform::EndOf(kTotalDisks) == kZip64LocatorSize);
}  // namespace z64loc

constexpr uint16_t kZipFlagEncrypted = 0x0001;
constexpr uint16_t kZipFlagDescriptor = 0x0008;
constexpr uint16_t kZipFlagUtf8 = 0x0800;
constexpr uint16_t kZipVersionNeeded = 20;
constexpr uint16_t kZipVersionNeeded64 = 45;
constexpr uint16_t kZipVersionMadeBy = 45;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr size_t kZipCryptHeaderSize = 12;
// The container's header length is 9; other lengths are read and the rest
// ignored, up to this bound.
constexpr int32_t kMaxArchiveHeaderLength = 65536;
// A central directory larger than this is not loaded.
constexpr uint64_t kMaxCentralDirectorySize = uint64_t(1) << 30;
// Deflate expands at most about 1032 times: the bound for entries that
// state no size (containers of Version 2 and below).
constexpr uint64_t kMaxDeflateRatio = 1032;
// End records are searched for this far back (a comment's largest length),
// so a large file without one costs no full scan.
constexpr int64_t kMaxEndSearch = 0xFFFF;

template <size_t N>
using Bytes = std::array<uint8_t, N>;

// ---- File helpers ---------------------------------------------------------------

bool ReadExact(File& f, void* buffer, size_t size) {
  size_t got = 0;
  return f.Read(buffer, size, got) == 0 && got == size;
}

bool WriteAll(File& f, std::string_view data) { return f.Write(data.data(), data.size()) == 0; }

int64_t Position(File& f) {
  int64_t p = -1;
  return f.Tell(p) == 0 ? p : -1;
}

int64_t SizeOf(File& f) {
  int64_t s = -1;
  return f.Size(s) == 0 ? s : -1;
}

bool ReadAt(File& f, int64_t position, void* buffer, size_t size) {
  return position >= 0 && f.Seek(position) == 0 && ReadExact(f, buffer, size);
}

uint32_t Sig(const uint8_t* p) { return platform::UInt32Field{0}.Get(platform::RecordView(p, 4)); }

std::string SlashesToBackslashes(std::string s) { return NormalizeArchivePath(std::move(s)); }

std::string BackslashesToSlashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// ---- PKWARE stream cipher ------------------------------------------------------

struct ZipKeys {
  uint32_t k[3] = {0x12345678u, 0x23456789u, 0x34567890u};
  ~ZipKeys() { platform::SecureWipe(k, sizeof k); }

  static uint32_t Crc(uint32_t crc, uint8_t b) { return CRC32Table[(crc ^ b) & 0xFF] ^ (crc >> 8); }
  void Update(uint8_t c) {
    k[0] = Crc(k[0], c);
    k[1] = (k[1] + (k[0] & 0xFF)) * 134775813u + 1;
    k[2] = Crc(k[2], uint8_t(k[1] >> 24));
  }
  uint8_t KeyByte() const {
    const uint32_t t = (k[2] | 2) & 0xFFFF;
    return uint8_t((t * (t ^ 1)) >> 8);
  }
  explicit ZipKeys(std::string_view password) {
    for (char c : password) Update(uint8_t(c));
  }
  // Keys saved from an earlier piece of the same stream.
  explicit ZipKeys(const uint32_t (&saved)[3]) { std::copy(saved, saved + 3, k); }
  void Save(uint32_t (&saved)[3]) const { std::copy(k, k + 3, saved); }
  void Run(uint8_t* p, size_t n, bool encrypt) {
    for (size_t i = 0; i < n; ++i) {
      const uint8_t kb = KeyByte();
      if (encrypt) {
        const uint8_t plain = p[i];
        p[i] = uint8_t(plain ^ kb);
        Update(plain);
      } else {
        p[i] = uint8_t(p[i] ^ kb);
        Update(p[i]);
      }
    }
  }
};

// ---- Inflating with a limit ------------------------------------------------------

// Raw deflate data decoded into out, at most maxOutput bytes. False only
// when the stream goes on past maxOutput (what was decoded before a damaged
// or cut stream is kept; the CRC decides).
bool RawInflateLimited(std::string_view data, std::string& out, size_t maxOutput, size_t expected) {
  std::string z;
  z.reserve(data.size() + 2);
  z += '\x78';
  z += '\x9C';
  z.append(data);
  bool limit = false;
  DecompressBuffer(z.data(), z.size(), out, expected, maxOutput, &limit);
  return !limit;
}

}  // namespace

// ---- Small public helpers ------------------------------------------------------

std::string NormalizeArchivePath(std::string name) {
  std::replace(name.begin(), name.end(), '/', '\\');
  return name;
}

bool IsNameInList(const std::string& name, const std::vector<std::string>& names) {
  const std::string lower = LowerCase(name);
  return std::find(names.begin(), names.end(), lower) != names.end();
}

namespace {

// The keepList rule once the target's existence is known.
bool ShouldExtractExisting(bool exists, const std::string& entryName, const std::string& keepList) {
  if (!exists) return true;
  if (keepList.empty()) return false;
  std::string item(1, ';');
  item.append(LowerCase(entryName));
  item.push_back(';');
  return LowerCase(keepList).find(item) == std::string::npos;
}

}  // namespace

bool ShouldExtractFile(const std::string& targetPath, const std::string& entryName, const std::string& keepList) {
  return ShouldExtractExisting(FileExistsByName(targetPath, true), entryName, keepList);
}

std::string RawDeflateString(std::string_view data, int levelIndex) {
  std::string z = CompressString(data, levelIndex);
  if (z.size() <= 6) return z;
  return z.substr(2, z.size() - 6);
}

std::string RawInflateString(std::string_view data, size_t maxOutput) {
  std::string out;
  RawInflateLimited(data, out, maxOutput, 0);
  return out;
}

void ZipCryptTransform(std::string& data, std::string_view password, bool encrypt) {
  ZipKeys keys(password);
  keys.Run(reinterpret_cast<uint8_t*>(data.data()), data.size(), encrypt);
}

std::string ZipEncryptString(std::string_view data, std::string_view password, uint32_t crc) {
  std::string out(kZipCryptHeaderSize + data.size(), '\0');
  for (size_t i = 0; i < 10; ++i) out[i] = char(platform::RandomBelow(126));
  out[10] = char((crc >> 16) & 0xFF);
  out[11] = char(crc >> 24);
  if (!data.empty()) std::memcpy(out.data() + kZipCryptHeaderSize, data.data(), data.size());
  ZipCryptTransform(out, password, true);
  return out;
}

std::string ZipDecryptString(std::string_view data, std::string_view password, uint32_t crc) {
  if (data.size() < kZipCryptHeaderSize) return {};
  std::string out(data);
  ZipCryptTransform(out, password, false);
  if (uint8_t(out[kZipCryptHeaderSize - 1]) != uint8_t(crc >> 24)) {
    platform::SecureWipe(out);
    return {};
  }
  return out.substr(kZipCryptHeaderSize);
}

bool TransformArchiveData(bool pack, std::string_view password, const TArchiveHeader& header, int levelIndex,
                          TArchiveCipher& cipher, std::string& data, TArchiveEntryInfo& info, uint16_t zipFlags,
                          uint16_t zipMethod) {
  const bool container = header.Format == 1;
  auto Cipher = [&]() -> platform::Cast256Cipher& {
    if (!cipher) cipher = std::make_unique<platform::Cast256Cipher>(password);
    return *cipher;
  };
  if (pack) {
    info.Encrypted = password.empty() ? 0 : 1;
    info.CRC = CRC32OfString(data);
    std::string packed = container ? CompressString(data, levelIndex) : RawDeflateString(data, levelIndex);
    if (packed.empty()) return false;  // zlib failed or the level index is out of range
    if (!password.empty()) {
      if (container)
        Cipher().Transform(packed, true);
      else
        packed = ZipEncryptString(packed, password, info.CRC);
    }
    data = std::move(packed);
    return true;
  }
  std::string out;
  TArchiveEntryUnpacker unpacker(password, header, cipher, info, zipFlags, zipMethod, data.size(),
                                 [&out](const char* p, size_t n) {
                                   out.append(p, n);
                                   return true;
                                 });
  unpacker.Feed(data.data(), data.size());
  const int result = unpacker.Finish();
  platform::SecureWipe(data);
  data = std::move(out);
  return result == kArchiveOk;
}

// ---- Unpacking as the bytes come ------------------------------------------------

TArchiveEntryUnpacker::TArchiveEntryUnpacker(std::string_view password, const TArchiveHeader& header,
                                             TArchiveCipher& cipher, const TArchiveEntryInfo& info,
                                             uint16_t zipFlags, uint16_t zipMethod, uint64_t storedLength,
                                             Sink sink)
    : password_(password), header_(header), cipher_(cipher), info_(info), zipFlags_(zipFlags),
      zipMethod_(zipMethod), sink_(std::move(sink)) {
  const bool container = header_.Format == 1;
  checked_ = !container || header_.Version > 2;
  stored_ = checked_ && (info_.Flags & 1);
  gather_ = container && checked_ && info_.Encrypted;
  // No stream of this length decodes to more: entries that declare no size
  // are bounded by it.
  const uint64_t possible = std::min<uint64_t>(storedLength * kMaxDeflateRatio + 1024, kMax32);
  bound_ = checked_ ? uint64_t(uint32_t(info_.OriginalSize)) : possible;
  if (!stored_) {
    if (!container && zipMethod_ != 8)
      failure_ = kArchiveBadData;  // only deflate and stored are known
    else
      inflater_ = std::make_unique<TZlibInflater>(!container);
  }
}

TArchiveEntryUnpacker::~TArchiveEntryUnpacker() {
  platform::SecureWipe(password_);
  platform::SecureWipe(zipKeys_, sizeof zipKeys_);
  platform::SecureWipe(gathered_);
}

bool TArchiveEntryUnpacker::Unpacked(const char* data, size_t size) {
  if (size > bound_ - produced_) {
    failure_ = kArchiveBadData;  // past the size the entry declares
    return false;
  }
  crc_ = UpdateCRC32(crc_, data, int64_t(size));
  produced_ += size;
  if (!sink_(data, size)) {
    failure_ = kArchiveIOError;
    return false;
  }
  return true;
}

bool TArchiveEntryUnpacker::Decrypted(const char* data, size_t size) {
  if (stored_) return Unpacked(data, size);
  if (inflateOver_) return true;  // bytes after the end of the stream
  const TZlibInflater::Status status =
      inflater_->Feed(data, size, [this](const char* p, size_t n) { return Unpacked(p, n); });
  if (status == TZlibInflater::Status::Stopped) return false;
  // A damaged stream keeps what it gave: the size and the CRC decide (an
  // old container, which has neither, keeps it).
  if (status != TZlibInflater::Status::More) inflateOver_ = true;
  return true;
}

bool TArchiveEntryUnpacker::Feed(const char* data, size_t size) {
  if (failure_ != kArchiveOk) return false;
  if (gather_) {
    gathered_.append(data, size);
    return true;
  }
  if (!(checked_ && info_.Encrypted)) return Decrypted(data, size);
  // The ZIP stream cipher: its 12-byte header first, then the data, each
  // piece deciphered in a buffer of its own.
  constexpr size_t kPiece = 64 * 1024;
  char piece[kPiece];
  bool ok = true;
  while (ok && size > 0) {
    if (!zipKeyed_) {
      const size_t take = std::min(kZipCryptHeaderSize - header12_.size(), size);
      header12_.append(data, take);
      data += take;
      size -= take;
      if (header12_.size() < kZipCryptHeaderSize) break;
      ZipKeys keys(password_);
      keys.Run(reinterpret_cast<uint8_t*>(header12_.data()), header12_.size(), false);
      // With a data descriptor the check byte is the high byte of the time.
      const uint32_t check =
          (zipFlags_ & kZipFlagDescriptor) ? (uint32_t(info_.FileDate) & 0xFF00u) << 16 : info_.CRC;
      const bool right = uint8_t(header12_[kZipCryptHeaderSize - 1]) == uint8_t(check >> 24);
      platform::SecureWipe(header12_);
      if (!right) {
        failure_ = kArchiveBadData;  // a wrong password
        return false;
      }
      keys.Save(zipKeys_);
      zipKeyed_ = true;
      continue;
    }
    const size_t n = std::min(size, kPiece);
    std::memcpy(piece, data, n);
    ZipKeys keys(zipKeys_);
    keys.Run(reinterpret_cast<uint8_t*>(piece), n, false);
    keys.Save(zipKeys_);
    ok = Decrypted(piece, n);
    data += n;
    size -= n;
  }
  platform::SecureWipe(piece, sizeof piece);
  return ok;
}

int TArchiveEntryUnpacker::Finish() {
  if (failure_ == kArchiveOk && gather_) {
    if (!cipher_) cipher_ = std::make_unique<platform::Cast256Cipher>(password_);
    cipher_->Transform(gathered_, false);
    Decrypted(gathered_.data(), gathered_.size());
    platform::SecureWipe(gathered_);
    gathered_.clear();
  }
  if (failure_ != kArchiveOk) return failure_;
  // A ZIP entry too short for its encryption header: nothing to decrypt.
  if (checked_ && info_.Encrypted && !gather_ && !zipKeyed_) return kArchiveBadData;
  if (!checked_) return kArchiveOk;
  return produced_ == uint64_t(uint32_t(info_.OriginalSize)) && ~crc_ == info_.CRC ? kArchiveOk
                                                                                    : kArchiveBadData;
}

// ---- The reader ---------------------------------------------------------------

int64_t FindSignatureBackwards(File& file, uint32_t signature, int64_t startPosition, int64_t lowest) {
  if (startPosition < 0) return -1;
  lowest = std::max<int64_t>(0, lowest);
  uint8_t four[4];
  if (ReadAt(file, startPosition, four, 4) && Sig(four) == signature) return startPosition;
  constexpr int64_t kWindow = 200, kStep = 197;
  uint8_t window[kWindow];
  int64_t start = startPosition;
  while (start > lowest) {
    start = std::max<int64_t>(lowest, start - kStep);
    size_t got = 0;
    if (file.Seek(start) != 0 || file.Read(window, kWindow, got) != 0) return -1;
    // The occurrence nearest startPosition first.
    for (int64_t i = int64_t(got) - 4; i >= 0; --i)
      if (start + i < startPosition && Sig(window + i) == signature) return start + i;
  }
  return -1;
}

namespace {

// One central record at the start of c: its sizes, CRC and local-header
// offset (ZIP64 values taken from the extra field), and its whole length.
// False when c does not hold a complete record.
bool ParseCentralRecord(platform::RecordView c, TZipCentralEntry& entry, uint64_t& offset, size_t& length) {
  if (c.size() < kZipCentralRecordSize || cdr::kSig.Get(c) != kZipCentralRecordSig) return false;
  const size_t nameLength = cdr::kNameLength.Get(c), extraLength = cdr::kExtraLength.Get(c);
  length = kZipCentralRecordSize + nameLength + extraLength + cdr::kCommentLength.Get(c);
  if (length > c.size()) return false;
  entry.CRC = cdr::kCRC.Get(c);
  entry.CompressedSize = cdr::kCompressed.Get(c);
  entry.UncompressedSize = cdr::kUncompressed.Get(c);
  offset = cdr::kLocalOffset.Get(c);
  // ZIP64 extended information: the saturated fields, in their order.
  platform::RecordView extra = c.subspan(kZipCentralRecordSize + nameLength, extraLength);
  while (extra.size() >= 4) {
    const uint16_t id = platform::UInt16Field{0}.Get(extra);
    const size_t len = std::min<size_t>(platform::UInt16Field{2}.Get(extra), extra.size() - 4);
    if (id == kZip64ExtraId) {
      const platform::RecordView d = extra.subspan(4, len);
      size_t p = 0;
      for (uint64_t* field : {&entry.UncompressedSize, &entry.CompressedSize, &offset}) {
        if (*field != kMax32) continue;
        if (!platform::UInt64Field{p}.TryGet(d, *field)) break;
        p += 8;
      }
    }
    extra = extra.subspan(4 + len);
  }
  return true;
}

// Reads the ZIP64 end record at position into record; false when none
// stands there.
bool ReadZip64Record(File& file, int64_t position, TZip64EndRecord& record) {
  Bytes<kZip64EndRecordSize> r{};
  if (!ReadAt(file, position, r.data(), r.size()) || z64::kSig.Get(r) != kZip64EndRecordSig) return false;
  record.VersionMadeBy = z64::kVersionMadeBy.Get(r);
  record.VersionNeeded = z64::kVersionNeeded.Get(r);
  record.ThisDisk = z64::kThisDisk.Get(r);
  record.DirectoryDisk = z64::kDirectoryDisk.Get(r);
  record.EntriesOnDisk = z64::kEntriesOnDisk.Get(r);
  record.TotalEntries = z64::kTotalEntries.Get(r);
  record.DirectorySize = z64::kDirectorySize.Get(r);
  record.DirectoryOffset = z64::kDirectoryOffset.Get(r);
  return true;
}

int64_t ReadZipCentralDirectoryAt(File& file, TZipDirectoryInfo& out, bool loadRecords) {
  out = TZipDirectoryInfo();
  const int64_t size = SizeOf(file);
  if (size < int64_t(kZipEndRecordSize)) return -1;
  // The end record lies within the largest comment's reach of the end.
  const int64_t endPos = FindSignatureBackwards(file, kZipEndRecordSig, size - int64_t(kZipEndRecordSize),
                                                size - int64_t(kZipEndRecordSize) - kMaxEndSearch);
  if (endPos < 0) return -1;
  Bytes<kZipEndRecordSize> e{};
  if (!ReadAt(file, endPos, e.data(), e.size())) return -1;
  const uint32_t offset32 = eocd::kDirectoryOffset.Get(e);
  if (offset32 != kMax32 && int64_t(offset32) > endPos) return -1;
  const size_t commentLength = std::min<int64_t>(eocd::kCommentLength.Get(e), size - endPos - int64_t(kZipEndRecordSize));
  out.Comment.resize(commentLength);
  if (commentLength && !ReadExact(file, out.Comment.data(), commentLength)) return -1;

  TZip64EndRecord& rec = out.Record;
  int64_t result = endPos;
  // The ZIP64 record, through its locator (written with more than 65535
  // entries or large offsets), else searched as the original reader did
  // when the offset is saturated.
  bool have64 = false;
  if (endPos >= int64_t(kZip64LocatorSize)) {
    Bytes<kZip64LocatorSize> l{};
    const int64_t locPos = endPos - int64_t(kZip64LocatorSize);
    if (ReadAt(file, locPos, l.data(), l.size()) && z64loc::kSig.Get(l) == kZip64LocatorSig) {
      // The record's recorded offset, or (behind a prefix) right before the locator.
      for (int64_t at : {int64_t(z64loc::kRecordOffset.Get(l)), locPos - int64_t(kZip64EndRecordSize)}) {
        if (at >= 0 && at < locPos && ReadZip64Record(file, at, rec)) {
          result = at;
          have64 = true;
          break;
        }
      }
    }
  }
  if (!have64 && offset32 == kMax32) {
    const int64_t at = FindSignatureBackwards(file, kZip64EndRecordSig, endPos - int64_t(kZip64EndRecordSize),
                                              endPos - int64_t(kZip64EndRecordSize) - kMaxEndSearch);
    if (at < 0 || !ReadZip64Record(file, at, rec)) return -1;
    result = at;
    have64 = true;
  }
  if (!have64) {
    rec = TZip64EndRecord();
    rec.VersionNeeded = kZipVersionNeeded;
    rec.ThisDisk = eocd::kThisDisk.Get(e);
    rec.DirectoryDisk = eocd::kDirectoryDisk.Get(e);
    rec.EntriesOnDisk = eocd::kEntriesOnDisk.Get(e);
    rec.TotalEntries = eocd::kTotalEntries.Get(e);
    rec.DirectorySize = eocd::kDirectorySize.Get(e);
    rec.DirectoryOffset = offset32;
  }
  if (rec.DirectoryOffset > uint64_t(result) || rec.DirectorySize > uint64_t(result) ||
      rec.DirectorySize > kMaxCentralDirectorySize)
    return -1;
  // Bytes in front that the offsets do not count (an archive appended to
  // another file without adjusting its offsets).
  const int64_t slack = result - int64_t(rec.DirectoryOffset + rec.DirectorySize);
  out.EndPosition = result;
  if (rec.TotalEntries == 0) {
    out.FirstEntryOffset = size;
  } else {
    uint8_t four[4];
    int64_t at = int64_t(rec.DirectoryOffset);
    if (!ReadAt(file, at, four, 4) || Sig(four) != kZipCentralRecordSig) {
      if (slack <= 0) return -1;
      at += slack;
      if (!ReadAt(file, at, four, 4) || Sig(four) != kZipCentralRecordSig) return -1;
      out.Base = slack;
    }
    // The first record with room for a ZIP64 field.
    std::string c(kZipCentralRecordSize + 0xFFFF * 3, '\0');
    size_t got = 0;
    if (file.Seek(at) != 0 || file.Read(c.data(), c.size(), got) != 0) return -1;
    TZipCentralEntry first;
    uint64_t offset = 0;
    size_t length = 0;
    if (!ParseCentralRecord(platform::RecordView(reinterpret_cast<const uint8_t*>(c.data()), got), first, offset,
                            length))
      return -1;
    out.FirstEntryOffset = int64_t(offset) + out.Base;
  }
  if (loadRecords && rec.DirectorySize) {
    out.Records.resize(size_t(rec.DirectorySize));
    if (!ReadAt(file, int64_t(rec.DirectoryOffset) + out.Base, out.Records.data(), out.Records.size())) return -1;
  }
  return result;
}

}  // namespace

int64_t ReadZipCentralDirectory(File& file, TZipDirectoryInfo& info, bool loadRecords) {
  const int64_t saved = Position(file);
  int64_t result = -1;
  try {
    result = ReadZipCentralDirectoryAt(file, info, loadRecords);
  } catch (const std::bad_alloc&) {
    result = -1;
  }
  if (result < 0) info.Records.clear();
  if (saved >= 0) file.Seek(saved);
  return result;
}

bool IndexZipCentralDirectory(const TZipDirectoryInfo& info, TZipDirectoryIndex& index) {
  index.Base = info.Base;
  index.ByOffset.clear();
  const std::string& r = info.Records;
  const platform::RecordView all(reinterpret_cast<const uint8_t*>(r.data()), r.size());
  size_t at = 0;
  while (at + 4 <= all.size() && cdr::kSig.Get(all.subspan(at)) == kZipCentralRecordSig) {
    TZipCentralEntry entry;
    uint64_t offset = 0;
    size_t length = 0;
    if (!ParseCentralRecord(all.subspan(at), entry, offset, length)) return false;
    index.ByOffset[offset] = entry;
    at += length;
  }
  return true;
}

bool WriteArchiveHeader(const TArchiveHeader& header, File& file) {
  Bytes<8 + kArchiveHeaderSize> b{};
  platform::UInt32Field{0}.Set(b, kArchiveMagic);
  platform::Int32Field{4}.Set(b, int32_t(kArchiveHeaderSize));
  const platform::RecordSpan h = platform::RecordSpan(b).subspan(8);
  hdr::kFormat.Set(h, header.Format);
  hdr::kVersion.Set(h, header.Version);
  hdr::kCreated.Set(h, header.Created);
  return file.Write(b.data(), b.size()) == 0;
}

bool OpenArchive(TArchiveHeader& header, File& file, const std::string& fileName, bool forReading) {
  header = TArchiveHeader();
  header.Format = 1;
  if (file.Seek(0) != 0) return false;
  uint8_t four[4] = {};
  size_t got = 0;
  if (file.Read(four, 4, got) != 0) return false;
  const uint32_t sig = got == 4 ? Sig(four) : 0;
  if (sig == kArchiveMagic) {
    int32_t length = 0;
    uint8_t l[4];
    if (!ReadExact(file, l, 4)) return false;
    length = platform::Int32Field{0}.Get(platform::RecordView(l, 4));
    if (length < 0 || length > kMaxArchiveHeaderLength) return false;
    std::string h(size_t(length), '\0');
    if (!ReadExact(file, h.data(), h.size())) return false;
    const platform::RecordView v(reinterpret_cast<const uint8_t*>(h.data()), h.size());
    header.Format = hdr::kFormat.Get(v);
    header.Version = hdr::kVersion.Get(v);
    header.Created = hdr::kCreated.Get(v);
    // Whatever the header says, the magic makes it a container.
    header.Format = 1;
    return header.Version >= 0 && header.Version <= kArchiveVersion;
  }
  if (sig == kZipLocalHeaderSig || sig == kZipEndRecordSig) {
    header.Format = 0;
    if (file.Seek(0) != 0) return false;
  } else {
    TZipDirectoryInfo dir;
    if (ReadZipCentralDirectory(file, dir, false) >= 0) {
      header.Format = 0;
      if (file.Seek(dir.FirstEntryOffset) != 0) return false;
    } else if (forReading) {
      header.Version = 0;  // the old headerless container
      return file.Seek(0) == 0;
    } else {
      header.Format = 0;
      int64_t size = SizeOf(file);
      if (size < 0 || file.Seek(size) != 0) return false;
    }
  }
  if (!fileName.empty()) {
    const platform::TDosDateTime t = GetFileAgeByName(fileName, true);
    header.Created = t == -1 ? 0 : t;
  }
  return true;
}

int ReadArchiveEntryHead(const TArchiveHeader& header, File& file, TArchiveEntry& entry,
                         const TZipDirectoryIndex* index) {
  entry = TArchiveEntry();
  const int64_t start = Position(file);
  if (start < 0) return -1;
  if (header.Format == 1) {
    uint8_t length = 0;
    size_t got = 0;
    if (file.Read(&length, 1, got) != 0) return -1;
    if (got == 0) return 0;
    std::string name;
    if (header.Version <= 1) {
      std::string block(255, '\0');
      if (!ReadExact(file, block.data(), block.size())) return -1;
      name = block.substr(0, length);
    } else {
      name.resize(length);
      if (length && !ReadExact(file, name.data(), length)) return -1;
    }
    if (name.empty()) return 0;
    entry.Name = SlashesToBackslashes(std::move(name));
    if (header.Version > 2) {
      Bytes<kArchiveEntryInfoSize> b{};
      if (!ReadExact(file, b.data(), b.size())) return -1;
      entry.Info.FileDate = info::kFileDate.Get(b);
      entry.Info.OriginalSize = info::kOriginalSize.Get(b);
      entry.Info.Flags = info::kFlags.Get(b);
      entry.Info.Encrypted = info::kEncrypted.Get(b);
      entry.Info.CRC = info::kCRC.Get(b);
    }
    uint8_t l[4];
    if (!ReadExact(file, l, 4)) return -1;
    entry.StoredLength = platform::Int32Field{0}.Get(platform::RecordView(l, 4));
    return entry.StoredLength < 0 ? -1 : 1;
  }

  // ZIP: through a walk that starts here and reads only what this head
  // needs.
  TArchiveWalk walk(header, file, start);
  const int r = walk.Next(entry, index);
  if (file.Seek(r == 1 ? walk.Position() : start) != 0) return -1;
  return r;
}

// ---- The walk -------------------------------------------------------------------

namespace {

// Blocks of the walk: at least this much is read at once, and at most this
// much unless one head needs more.
constexpr size_t kWalkMinBlock = 4096;
constexpr size_t kWalkMaxBlock = size_t(1) << 20;

}  // namespace

TArchiveWalk::TArchiveWalk(const TArchiveHeader& header, File& file, int64_t start)
    : header_(header), file_(file), position_(start), first_(start) {}

const uint8_t* TArchiveWalk::Fetch(int64_t at, size_t need, size_t& got) {
  got = 0;
  if (at < 0) return nullptr;
  if (fileSize_ < 0) {
    fileSize_ = SizeOf(file_);
    if (fileSize_ < 0) return nullptr;
  }
  const auto* base = reinterpret_cast<const uint8_t*>(block_.data());
  if (at >= blockStart_ && at - blockStart_ <= int64_t(blockLength_)) {
    const size_t offset = size_t(at - blockStart_);
    const size_t have = blockLength_ - offset;
    // What the block holds is all there is when it reaches the file's end.
    if (have >= need || blockStart_ + int64_t(blockLength_) >= fileSize_) {
      got = have;
      return base + offset;
    }
  }
  // The size of the next read follows the entries seen so far: many small
  // ones are read a large block at a time, while for large ones (whose data
  // is passed over) only the heads are read.
  size_t size = kWalkMinBlock;
  if (heads_ > 0 && at > first_) {
    const uint64_t span = uint64_t(at - first_) / heads_;
    if (span <= kWalkMaxBlock / 4) size = size_t(std::clamp<uint64_t>(span * 1024, kWalkMinBlock, kWalkMaxBlock));
  }
  size = std::max(size, need);
  if (at >= fileSize_) {
    blockStart_ = at;
    blockLength_ = 0;
    return reinterpret_cast<const uint8_t*>(block_.data());
  }
  size = size_t(std::min<int64_t>(int64_t(size), fileSize_ - at));
  if (block_.size() < size) block_.resize(size);
  blockLength_ = 0;
  size_t read = 0;
  if (file_.Seek(at) != 0 || file_.Read(block_.data(), size, read) != 0) return nullptr;
  blockStart_ = at;
  blockLength_ = read;
  got = read;
  return reinterpret_cast<const uint8_t*>(block_.data());
}

int TArchiveWalk::Next(TArchiveEntry& entry, const TZipDirectoryIndex* index) {
  if (header_.Format == 0) return NextZip(entry, index);
  // Containers: their heads are read where they stand.
  if (file_.Seek(position_) != 0) return -1;
  const int r = ReadArchiveEntryHead(header_, file_, entry, index);
  int64_t after = -1;
  if (r == 1) {
    if (file_.Tell(after) != 0) return -1;
    position_ = after;
  }
  return r;
}

int TArchiveWalk::NextZip(TArchiveEntry& entry, const TZipDirectoryIndex* index) {
  entry = TArchiveEntry();
  // Skip whatever stands before the next local header (data descriptors,
  // padding).
  int64_t at = position_;
  uint32_t sig = 0;
  for (;;) {
    size_t got = 0;
    const uint8_t* bytes = Fetch(at, 4, got);
    if (!bytes) return -1;
    if (got < 4) return 0;
    size_t i = 0;
    for (; i + 4 <= got; ++i) {
      sig = Sig(bytes + i);
      if (sig == kZipLocalHeaderSig || sig == kZipCentralRecordSig || sig == kZipEndRecordSig ||
          sig == kZip64EndRecordSig)
        break;
    }
    if (i + 4 <= got) {
      at += int64_t(i);
      break;
    }
    if (at + int64_t(got) >= fileSize_) return 0;
    at += int64_t(got) - 3;
  }
  if (sig != kZipLocalHeaderSig) return 0;
  size_t got = 0;
  const uint8_t* bytes = Fetch(at, kZipLocalHeaderSize, got);
  if (!bytes || got < kZipLocalHeaderSize) return -1;
  const platform::RecordView h(bytes, kZipLocalHeaderSize);
  const size_t nameLength = lfh::kNameLength.Get(h);
  const uint16_t flags = lfh::kFlags.Get(h);
  const uint16_t method = lfh::kMethod.Get(h);
  const uint32_t dateTime = lfh::kDateTime.Get(h);
  uint64_t crc = lfh::kCRC.Get(h), compressed = lfh::kCompressed.Get(h), uncompressed = lfh::kUncompressed.Get(h);
  const size_t extraLength = lfh::kExtraLength.Get(h);
  bytes = Fetch(at, kZipLocalHeaderSize + nameLength, got);
  if (!bytes || got < kZipLocalHeaderSize + nameLength) return -1;
  std::string name(reinterpret_cast<const char*>(bytes) + kZipLocalHeaderSize, nameLength);
  const int64_t dataStart = at + int64_t(kZipLocalHeaderSize + nameLength + extraLength);
  if (!(flags & kZipFlagUtf8)) name = platform::AnsiToUtf8(name);
  entry.Name = SlashesToBackslashes(std::move(name));
  entry.ZipFlags = flags;
  entry.ZipMethod = method;
  entry.Info.FileDate = int32_t(dateTime);
  entry.Info.Flags = entry.ZipMethod == 0 ? 1 : 0;
  entry.Info.Encrypted = (flags & kZipFlagEncrypted) ? 1 : 0;
  // Sizes left out of the local header (streaming writers, ZIP64) come from
  // the central directory.
  if ((flags & kZipFlagDescriptor) || compressed == kMax32 || uncompressed == kMax32) {
    const TZipCentralEntry* c = nullptr;
    if (index) {
      auto it = index->ByOffset.find(uint64_t(at - index->Base));
      if (it != index->ByOffset.end()) c = &it->second;
    }
    if (!c) return -1;
    crc = c->CRC;
    compressed = c->CompressedSize;
    uncompressed = c->UncompressedSize;
  }
  if (compressed > uint64_t(kArchiveMaxEntrySize) || uncompressed > uint64_t(kArchiveMaxEntrySize)) return -1;
  entry.Info.CRC = uint32_t(crc);
  entry.StoredLength = int32_t(uint32_t(compressed));
  entry.Info.OriginalSize = int32_t(uint32_t(uncompressed));
  position_ = dataStart;
  ++heads_;
  return 1;
}

bool TArchiveWalk::SkipData(uint32_t length) {
  if (fileSize_ < 0) fileSize_ = SizeOf(file_);
  if (fileSize_ < 0 || position_ > fileSize_ || int64_t(length) > fileSize_ - position_) return false;
  position_ += int64_t(length);
  return true;
}

bool TArchiveWalk::ReadData(std::string& data, uint32_t length) {
  if (fileSize_ < 0) fileSize_ = SizeOf(file_);
  if (fileSize_ < 0 || position_ > fileSize_ || int64_t(length) > fileSize_ - position_) return false;
  data.resize(length);
  size_t done = 0;
  // What the block already holds, then the rest straight from the file.
  if (position_ >= blockStart_ && position_ < blockStart_ + int64_t(blockLength_)) {
    done = std::min<size_t>(length, size_t(blockStart_ + int64_t(blockLength_) - position_));
    std::memcpy(data.data(), block_.data() + (position_ - blockStart_), done);
  }
  if (done < length &&
      (file_.Seek(position_ + int64_t(done)) != 0 || !ReadExact(file_, data.data() + done, length - done)))
    return false;
  position_ += int64_t(length);
  return true;
}

bool TArchiveWalk::StreamData(uint32_t length, const std::function<bool(const char*, size_t)>& each) {
  if (fileSize_ < 0) fileSize_ = SizeOf(file_);
  if (fileSize_ < 0 || position_ > fileSize_ || int64_t(length) > fileSize_ - position_) return false;
  constexpr size_t kPiece = 64 * 1024;
  std::string piece;
  const int64_t end = position_ + int64_t(length);
  bool more = true;
  for (int64_t at = position_; more && at < end;) {
    const size_t want = size_t(std::min<int64_t>(int64_t(kPiece), end - at));
    const char* bytes = nullptr;
    if (at >= blockStart_ && at + int64_t(want) <= blockStart_ + int64_t(blockLength_)) {
      bytes = block_.data() + (at - blockStart_);  // the block already holds them
    } else {
      piece.resize(want);
      if (file_.Seek(at) != 0 || !ReadExact(file_, piece.data(), want)) return false;
      bytes = piece.data();
    }
    more = each(bytes, want);
    at += int64_t(want);
  }
  if (!piece.empty()) platform::SecureWipe(piece);
  position_ = end;
  return true;
}

bool ReadArchiveEntry(const TArchiveHeader& header, File& file, TArchiveEntry& entry,
                      const TZipDirectoryIndex* index) {
  return ReadArchiveEntryHead(header, file, entry, index) == 1;
}

// ---- The writer -----------------------------------------------------------------

bool WriteZipLocalHeader(File& file, const std::string& entryName, const TArchiveEntryInfo& info,
                         std::string& centralDirectory, uint32_t storedLength, int64_t offsetBase) {
  const int64_t position = Position(file);
  if (position < 0) return false;
  const uint64_t offset = uint64_t(position - offsetBase);
  const bool large = offset >= kMax32;
  if (entryName.size() > kZipMaxNameLength) return false;
  const std::string name = BackslashesToSlashes(entryName);
  const uint16_t flags = uint16_t(kZipFlagUtf8 | (info.Encrypted ? kZipFlagEncrypted : 0));
  const uint16_t needed = large ? kZipVersionNeeded64 : kZipVersionNeeded;

  Bytes<kZipLocalHeaderSize> h{};
  lfh::kSig.Set(h, kZipLocalHeaderSig);
  lfh::kVersionNeeded.Set(h, needed);
  lfh::kFlags.Set(h, flags);
  lfh::kMethod.Set(h, 8);
  lfh::kDateTime.Set(h, uint32_t(info.FileDate));
  lfh::kCRC.Set(h, info.CRC);
  lfh::kCompressed.Set(h, storedLength);
  lfh::kUncompressed.Set(h, uint32_t(info.OriginalSize));
  lfh::kNameLength.Set(h, uint16_t(name.size()));
  lfh::kExtraLength.Set(h, 0);

  Bytes<kZipCentralRecordSize> c{};
  cdr::kSig.Set(c, kZipCentralRecordSig);
  cdr::kVersionMadeBy.Set(c, kZipVersionMadeBy);
  cdr::kVersionNeeded.Set(c, needed);
  cdr::kFlags.Set(c, flags);
  cdr::kMethod.Set(c, 8);
  cdr::kDateTime.Set(c, uint32_t(info.FileDate));
  cdr::kCRC.Set(c, info.CRC);
  cdr::kCompressed.Set(c, storedLength);
  cdr::kUncompressed.Set(c, uint32_t(info.OriginalSize));
  cdr::kNameLength.Set(c, uint16_t(name.size()));
  cdr::kExtraLength.Set(c, large ? 12 : 0);
  cdr::kLocalOffset.Set(c, large ? kMax32 : uint32_t(offset));

  std::string head(reinterpret_cast<const char*>(h.data()), h.size());
  head += name;
  if (!WriteAll(file, head)) return false;
  centralDirectory.append(reinterpret_cast<const char*>(c.data()), c.size());
  centralDirectory += name;
  if (large) {
    Bytes<12> x{};
    platform::UInt16Field{0}.Set(x, kZip64ExtraId);
    platform::UInt16Field{2}.Set(x, 8);
    platform::UInt64Field{4}.Set(x, offset);
    centralDirectory.append(reinterpret_cast<const char*>(x.data()), x.size());
  }
  return true;
}

bool WriteZipCentralDirectory(File& file, std::string_view comment, const TZip64EndRecord& record,
                              std::string_view centralDirectory, uint64_t addedCount, bool appended,
                              int64_t offsetBase) {
  const int64_t position = Position(file);
  if (position < 0) return false;
  const uint64_t offset = uint64_t(position - offsetBase);
  const uint64_t size = centralDirectory.size();
  const uint64_t total = (appended ? record.TotalEntries : 0) + addedCount;
  if (!WriteAll(file, centralDirectory)) return false;
  std::string tail;
  if (offset >= kMax32 || size >= kMax32 || total > 0xFFFF) {
    const uint64_t recordOffset = offset + size;
    Bytes<kZip64EndRecordSize> r{};
    z64::kSig.Set(r, kZip64EndRecordSig);
    z64::kRestSize.Set(r, kZip64EndRecordSize - 12);
    z64::kVersionMadeBy.Set(r, 0);
    z64::kVersionNeeded.Set(r, kZipVersionNeeded64);
    z64::kEntriesOnDisk.Set(r, total);
    z64::kTotalEntries.Set(r, total);
    z64::kDirectorySize.Set(r, size);
    z64::kDirectoryOffset.Set(r, offset);
    Bytes<kZip64LocatorSize> l{};
    z64loc::kSig.Set(l, kZip64LocatorSig);
    z64loc::kRecordOffset.Set(l, recordOffset);
    z64loc::kTotalDisks.Set(l, 1);
    tail.append(reinterpret_cast<const char*>(r.data()), r.size());
    tail.append(reinterpret_cast<const char*>(l.data()), l.size());
  }
  const std::string_view kept = comment.substr(0, 0xFFFF);
  Bytes<kZipEndRecordSize> e{};
  eocd::kSig.Set(e, kZipEndRecordSig);
  eocd::kEntriesOnDisk.Set(e, uint16_t(std::min<uint64_t>(total, 0xFFFF)));
  eocd::kTotalEntries.Set(e, uint16_t(std::min<uint64_t>(total, 0xFFFF)));
  eocd::kDirectorySize.Set(e, uint32_t(std::min<uint64_t>(size, kMax32)));
  eocd::kDirectoryOffset.Set(e, uint32_t(std::min<uint64_t>(offset, kMax32)));
  eocd::kCommentLength.Set(e, uint16_t(kept.size()));
  tail.append(reinterpret_cast<const char*>(e.data()), e.size());
  tail.append(kept);
  if (!WriteAll(file, tail)) return false;
  const int64_t end = Position(file);
  return end >= 0 && file.Truncate(end) == 0;
}

namespace {

// One build's settings and state.
struct TBuild {
  TArchiveHeader header;
  File file;
  int64_t offsetBase = 0;
  std::string centralDirectory;
  uint64_t count = 0;
  bool deleteAfter = false;
  std::string password;
  int levelIndex = 2;
  TArchiveCipher cipher;
  const TArchiveCallback* callback = nullptr;
  void* callbackData = nullptr;
  // Filters.
  std::vector<std::string> exclusions;
  bool recursive = false;
  int64_t sizeLimit = 0;
  int ageDays = 0;
  uint32_t threshold = 0;
  bool includeHidden = false;
  std::string entryPrefix;
  // The archive being written, never added to itself.
  uint64_t archiveDevice = 0, archiveInode = 0;
  // Sources to delete once the archive is complete.
  std::vector<std::string> toDelete;
  // A file was left out because its name is longer than the format holds.
  bool nameRefused = false;

  ~TBuild() { platform::SecureWipe(password); }
};

// A walk failure (not a file's): ends the walk.
struct WalkError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Adds the file open as in (the entry name given; fi what its handle
// tells); false when it could not be added (nothing of it stays in the
// archive). The callback is the caller's business.
bool AddFileBody(TBuild& b, platform::File& in, const platform::FileInfo& fi, const std::string& entryName,
                 TArchiveEntryInfo& info, int32_t& storedLength) {
  const int64_t size = fi.size;
  if (size > kArchiveMaxEntrySize) return false;
  info.OriginalSize = int32_t(uint32_t(size));
  info.FileDate = fi.dosTime;
  info.Flags = 0;
  std::string data(size_t(size), '\0');
  size_t got = 0;
  if (in.Read(data.data(), data.size(), got) != 0 || got != data.size()) return false;
  char extra;
  if (in.Read(&extra, 1, got) != 0 || got != 0) return false;  // the file grew meanwhile
  in.Close();
  if (!TransformArchiveData(true, b.password, b.header, b.levelIndex, b.cipher, data, info)) return false;
  if (data.size() > uint64_t(kArchiveMaxEntrySize)) return false;
  storedLength = int32_t(uint32_t(data.size()));
  const int64_t entryStart = Position(b.file);
  if (entryStart < 0) return false;
  const size_t directorySize = b.centralDirectory.size();
  bool ok;
  if (b.header.Format == 1) {
    std::string head(1, char(entryName.size()));
    head += entryName;
    Bytes<kArchiveEntryInfoSize + 4> r{};
    info::kFileDate.Set(r, info.FileDate);
    info::kOriginalSize.Set(r, info.OriginalSize);
    info::kFlags.Set(r, info.Flags);
    info::kEncrypted.Set(r, info.Encrypted);
    info::kCRC.Set(r, info.CRC);
    platform::Int32Field{kArchiveEntryInfoSize}.Set(r, storedLength);
    head.append(reinterpret_cast<const char*>(r.data()), r.size());
    ok = WriteAll(b.file, head) && WriteAll(b.file, data);
  } else {
    ok = WriteZipLocalHeader(b.file, entryName, info, b.centralDirectory, uint32_t(storedLength), b.offsetBase) &&
         WriteAll(b.file, data);
  }
  if (!ok) {
    // Take the partial entry back out.
    b.centralDirectory.resize(directorySize);
    b.file.Seek(entryStart);
    b.file.Truncate(entryStart);
  }
  return ok;
}

// The longest entry name the archive being written holds.
size_t MaxNameLength(const TBuild& b) {
  return b.header.Format == 1 ? kContainerMaxNameLength : kZipMaxNameLength;
}

// Adds the file name of folder (Linux path folderLinux). The file is
// opened once without following a link, only as a plain file, and only as
// the entry of the open folder (FolderHandle::OpenFile): a file another
// account swaps for a link, a device or a FIFO after the listing fails its
// entry, and what is packed is what that one open reads. The size and age
// filters look at the open file.
void AddFileToArchive(TBuild& b, const platform::FolderHandle& folder, const std::string& folderLinux,
                      const std::string& name, const std::string& entryName) {
  TArchiveEntryInfo info;
  int32_t storedLength = 0;
  bool ok = false;
  // A name the format cannot hold fails its entry: stored under a shorter
  // one, two files could share a name or a file turn into a folder.
  if (entryName.size() > MaxNameLength(b)) {
    b.nameRefused = true;
  } else {
    platform::File in;
    platform::FileInfo fi;
    if (folder.OpenFile(name, platform::LinuxPath(platform::JoinLinuxPath(folderLinux, name)), in) == 0 &&
        in.Info(fi) == 0) {
      if (fi.device == b.archiveDevice && fi.inode == b.archiveInode) return;
      if (b.sizeLimit > 0 && fi.size > b.sizeLimit) return;
      if (b.ageDays > 0 && uint32_t(fi.dosTime) < b.threshold) return;
      if (b.ageDays < 0 && uint32_t(fi.dosTime) > b.threshold) return;
      try {
        ok = AddFileBody(b, in, fi, entryName, info, storedLength);
      } catch (const std::bad_alloc&) {
        ok = false;
      }
    }
  }
  if (ok) {
    ++b.count;
    if (b.deleteAfter) b.toDelete.push_back(platform::JoinLinuxPath(folderLinux, name));
  } else {
    storedLength = 0;
  }
  if (b.callback && *b.callback) (*b.callback)(!ok, entryName, info, b.callbackData, storedLength);
}

// Walks the open folder (Linux path folderLinux) at subPath (empty or
// ending in "\"). Every level below the root is opened through its parent
// without following a link, so a folder swapped for a link after the
// listing leads nowhere else; symbolic links are never followed nor
// archived.
void AddFolderToArchive(TBuild& b, const platform::FolderHandle& folder, const std::string& folderLinux,
                        const std::string& subPath, const std::string& mask) {
  std::vector<std::pair<std::string, platform::EntryStatus>> entries;
  if (int e = folder.List(entries)) throw WalkError("cannot list " + folderLinux + ": " + platform::FileErrorText(e));
  using Kind = platform::EntryStatus::Kind;
  for (const auto& [name, status] : entries) {
    if (status.kind == Kind::Link) continue;
    const bool hidden = !name.empty() && name[0] == '.';
    // A "\" inside a listed name would read as a separator in the archive:
    // such a file is reported as failed, such a folder not entered.
    const bool backslash = name.find('\\') != std::string::npos;
    if (status.kind == Kind::Folder) {
      if (backslash || !b.recursive || (hidden && !b.includeHidden)) continue;
      platform::FolderHandle child;
      const int e = folder.OpenChild(name, false, 0, child);
      if (e == ELOOP) continue;  // became a link since the listing: not entered
      if (e) throw WalkError("cannot open " + folderLinux + "/" + name + ": " + platform::FileErrorText(e));
      AddFolderToArchive(b, child, platform::JoinLinuxPath(folderLinux, name), subPath + name + "\\", mask);
      continue;
    }
    if (!mask.empty() && !WildcardMatch(name, mask)) continue;
    if (!b.includeHidden && hidden) continue;
    if (status.device == b.archiveDevice && status.inode == b.archiveInode) continue;
    const std::string lowerName = LowerCase(name);
    const std::string lowerPath = LowerCase(subPath) + lowerName;
    bool excluded = false;
    for (const std::string& x : b.exclusions)
      if (WildcardMatch(x.find('\\') != std::string::npos ? lowerPath : lowerName, x)) {
        excluded = true;
        break;
      }
    if (excluded) continue;
    if (backslash) {
      if (b.callback && *b.callback)
        (*b.callback)(true, b.entryPrefix + subPath + name, TArchiveEntryInfo(), b.callbackData, 0);
      continue;
    }
    AddFileToArchive(b, folder, folderLinux, name, b.entryPrefix + subPath + name);
  }
}

}  // namespace

bool BuildArchive(const std::string& archiveIn, const std::string& sourceIn, bool append,
                  const std::string& prefixIn, const std::string& exclusionsIn, bool recursive, int64_t sizeLimit,
                  int ageDays, bool deleteAfter, const std::string& password, int format, int levelIndex,
                  bool includeHidden, const TArchiveCallback& callback, void* callbackData, bool utf8Names) {
  try {
    if (archiveIn.empty() || sourceIn.empty()) return false;
    auto U = [&](const std::string& s) { return utf8Names ? s : platform::AnsiToUtf8(s); };
    const std::string archive = U(archiveIn), source = U(sourceIn);
    TBuild b;
    b.entryPrefix = U(prefixIn);
    TStringArray exclusions;
    SplitToArray(LowerCase(U(exclusionsIn)), ';', exclusions, true);
    b.exclusions.assign(exclusions.begin(), exclusions.end());
    b.recursive = recursive;
    b.sizeLimit = sizeLimit;
    b.ageDays = ageDays;
    if (ageDays != 0)
      b.threshold = uint32_t(platform::DateTimeToDos(platform::NowLocal() - std::abs(double(ageDays))));
    b.deleteAfter = deleteAfter;
    b.password = password;
    b.levelIndex = levelIndex;
    b.includeHidden = includeHidden;
    b.callback = &callback;
    b.callbackData = callbackData;

    const std::string archiveDir = FolderPartOf(archive);
    if (!archiveDir.empty() && !DirExistsByName(archiveDir, true) && !ForceDirectoriesByName(archiveDir, true))
      return false;
    platform::FileInfo existing;
    const bool exists = platform::GetFileInfo(archive, true, existing) == 0 && !existing.isDir;
    // An empty file counts as missing: it holds no archive to continue.
    if (!exists || existing.size == 0) append = false;

    // A new archive is written beside the old one and renamed over it at
    // the end, so a failed build never destroys an existing archive.
    std::string tempName;
    TZipDirectoryInfo old;
    bool appendedZip = false;
    if (append) {
      if (b.file.Open(archive, true, platform::FileAccess::ReadWrite, platform::FileCreate::OpenExisting) != 0)
        return false;
      if (!OpenArchive(b.header, b.file, "", false)) return false;
      if (b.header.Format == 1) {
        if (b.header.Version != kArchiveVersion) return false;
        const int64_t end = SizeOf(b.file);
        if (end < 0 || b.file.Seek(end) != 0) return false;
      } else if (ReadZipCentralDirectory(b.file, old, true) >= 0) {
        b.centralDirectory = old.Records;
        b.offsetBase = old.Base;
        appendedZip = true;
        if (b.file.Seek(int64_t(old.Record.DirectoryOffset) + old.Base) != 0) return false;
      } else {
        const int64_t end = SizeOf(b.file);
        if (end < 0 || b.file.Seek(end) != 0) return false;
      }
    } else {
      if (platform::CreateUniqueFile(archiveDir.empty() ? "." : archiveDir, true, ".archive-", ".tmp", true, b.file,
                                     tempName) != 0)
        return false;
      b.header.Format = format == 1 ? 1 : 0;
      if (b.header.Format == 1) {
        b.header.Version = kArchiveVersion;
        b.header.Created = platform::NowDos();
        if (!WriteArchiveHeader(b.header, b.file)) {
          b.file.Close();
          platform::DeleteFile(tempName, true);
          return false;
        }
      }
    }
    {
      platform::FileInfo self;
      if (platform::GetFileInfo(tempName.empty() ? archive : tempName, true, self) == 0) {
        b.archiveDevice = self.device;
        b.archiveInode = self.inode;
      }
    }

    // The walk: a folder as a whole, or a folder with a mask (one file or a
    // wildcard pattern).
    bool walked = true;
    try {
      const std::string asFolder = NormalizeDirPath(source, true, false);
      std::string root, mask;
      if (DirExistsByName(asFolder, true)) {
        root = asFolder;
      } else {
        root = FolderPartOf(source);
        mask = source.substr(root.size());
        if (root.empty()) root = ".\\";
      }
      std::string rootLinux;
      platform::FolderHandle rootFolder;
      if (platform::ResolveName(root, true, rootLinux) == 0) {
        // The root itself is no link either, as every folder of the walk.
        const int e = rootFolder.OpenRoot(platform::LinuxPath(rootLinux), false);
        if (e == 0)
          AddFolderToArchive(b, rootFolder, rootLinux, "", mask);
        else if (e != ENOENT)  // no folder: nothing to add
          throw WalkError("cannot list " + rootLinux + ": " + platform::FileErrorText(e));
      }
    } catch (const std::bad_alloc&) {
      walked = false;
    } catch (...) {
      walked = false;  // a failed listing or a callback that gave up
    }

    // Even after a failed walk the directory is written: the archive stays
    // readable with what it holds.
    bool complete = true;
    if (b.header.Format == 0)
      complete = WriteZipCentralDirectory(b.file, old.Comment, old.Record, b.centralDirectory, b.count, appendedZip,
                                          b.offsetBase);
    else {
      const int64_t end = Position(b.file);
      complete = end >= 0 && b.file.Truncate(end) == 0;
    }
    complete = b.file.Sync() == 0 && complete;
    complete = b.file.Close() == 0 && complete;
    if (!tempName.empty()) {
      if (complete) complete = platform::MoveFile(tempName, archive, true) == 0;
      if (!complete) platform::DeleteFile(tempName, true);
    }
    if (!complete) return false;
    for (const std::string& s : b.toDelete) platform::DeleteFile(platform::LinuxPath(s));
    return walked && !b.nameRefused;
  } catch (...) {
    return false;
  }
}

// ---- Extraction --------------------------------------------------------------------

bool IsRestoreStagingName(std::string_view component) {
  const std::string_view prefix = kRestoreStagingPrefix;
  if (component.size() != prefix.size() + kRestoreStagingIdLength) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(uint8_t(component[i])) != prefix[i]) return false;
  return component.substr(prefix.size()).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

namespace {

// Removes "." and empty components and applies ".." to a path of "\"
// separated components; false when ".." climbs above the start.
bool NormalizeComponents(const std::string& path, std::vector<std::string>& out) {
  TStringArray parts;
  SplitToArray(path, '\\', parts, false);
  for (const std::string& p : parts) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (out.empty()) return false;
      out.pop_back();
    } else {
      out.push_back(p);
    }
  }
  return true;
}

bool HasDrivePrefix(const std::string& name) {
  return name.size() >= 2 && name[1] == ':' && std::isalpha(uint8_t(name[0]));
}

// One extraction's target tree: the allowed root resolved once, and the
// folders below it already checked or created, each with the names it
// holds, read once and kept up to date with what the extraction makes in it.
struct TTargetTree {
  struct TFolder {
    std::string linuxPath;
    platform::FolderIndex names;
  };
  std::string rootLinux;
  std::vector<std::string> baseComponents;  // the target folder below the root
  std::unordered_map<std::string, TFolder> folders;  // relative "\" path ("" the root) -> folder

  // The entry of name in folder, found as the file layer finds it (one
  // case-insensitive match when the exact name is missing), without
  // following a link: 0 found (foundName, info), ENOENT missing, else an
  // error.
  static int Find(const TFolder& folder, const std::string& name, std::string& foundName, platform::FileInfo& info) {
    if (int e = folder.names.Find(name, foundName)) return e;
    return platform::GetEntryInfo(platform::LinuxPath(platform::JoinLinuxPath(folder.linuxPath, foundName)), info);
  }

  // The folder given by components (below the root), created where missing;
  // null when a component is a link, a file, or cannot be made or read.
  TFolder* Folder(const std::vector<std::string>& components, size_t count) {
    std::string key;
    TFolder* at = Reached(key, rootLinux);
    for (size_t i = 0; at && i < count; ++i) {
      key += components[i] + "\\";
      if (auto it = folders.find(key); it != folders.end()) {
        at = &it->second;
        continue;
      }
      std::string name;
      platform::FileInfo info;
      int e = Find(*at, components[i], name, info);
      if (e == ENOENT) {
        name = components[i];
        const int made = platform::CreatePrivateDir(platform::LinuxPath(platform::JoinLinuxPath(at->linuxPath, name)));
        if (made == 0) {
          at->names.Add(name);
        } else if (made != EEXIST || at->names.Read(platform::LinuxPath(at->linuxPath)) != 0) {
          return nullptr;  // (made by another meanwhile: the folder is read again)
        }
        e = Find(*at, components[i], name, info);
      }
      if (e != 0 || info.isLink || !info.isDir) return nullptr;
      at = Reached(key, platform::JoinLinuxPath(at->linuxPath, name));
    }
    return at;
  }

private:
  // The folder at key, read on its first use; null when it cannot be read.
  TFolder* Reached(const std::string& key, const std::string& linuxPath) {
    auto [it, fresh] = folders.try_emplace(key);
    if (fresh) {
      it->second.linuxPath = linuxPath;
      if (it->second.names.Read(platform::LinuxPath(linuxPath)) != 0) {
        folders.erase(it);
        return nullptr;
      }
    }
    return &it->second;
  }
};


// The components of an entry's target below the allowed root; false for
// absolute names, drive prefixes, NUL bytes, ".." leaving the root and a
// name kept for restores at any level.
// A new file beside the kept file name in folder dirLinux, for an entry
// that must not replace it: the name's stem (cut to leave room), "-",
// random letters, its extension; created empty (0600) so no other writer
// takes the name. placed receives the new name.
bool PlaceBesideKept(const std::string& dirLinux, const std::string& name, std::string& placed) {
  const size_t dot = name.find_last_of('.');
  std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string extension = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
  if (extension.size() > 64) return false;
  if (stem.size() > 160) {
    size_t cut = 160;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
    stem.resize(cut);
  }
  std::string dirSystem, made;
  platform::File file;
  if (!platform::SystemFormOfLinuxPath(dirLinux, dirSystem) ||
      platform::CreateUniqueFile(dirSystem, true, stem + "-", extension, true, file, made) != 0)
    return false;
  file.Close();
  placed = made.substr(made.find_last_of("\\/") + 1);
  return !placed.empty();
}

bool TargetComponents(const TTargetTree& tree, const std::string& name, std::vector<std::string>& out) {
  if (name.empty() || name[0] == '\\' || HasDrivePrefix(name) || name.find('\0') != std::string::npos) return false;
  TStringArray given;
  SplitToArray(name, '\\', given, false);
  for (const std::string& component : given)
    if (IsRestoreStagingName(component)) return false;
  out = tree.baseComponents;
  return NormalizeComponents(name, out) && !out.empty();
}

enum class Outcome { Done, Skipped, NeedsPassword, BadData, IOError };

}  // namespace

bool ForcePrivateFolders(const std::string& folder, std::vector<std::string>* made) {
  std::vector<std::string> missing;
  std::string at = folder;
  while (!at.empty() && !DirExistsByName(at, true)) {
    while (!at.empty() && at.back() == '\\') at.pop_back();
    if (at.empty()) break;
    missing.push_back(at);
    at = FolderPartOf(at);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::string linuxPath;
    if (platform::ResolveName(*it, true, linuxPath) != 0) return false;
    const int e = platform::CreatePrivateDir(platform::LinuxPath(linuxPath));
    if (e == 0) {
      if (made) made->push_back(linuxPath);
    } else if (e != EEXIST) {
      return false;
    }
  }
  return DirExistsByName(folder, true);
}

bool ExtractArchive(const std::string& archiveIn, const std::string& targetIn, int& errorCode, bool overwriteAll,
                    const std::string& keepListIn, const std::string& extractListIn, const std::string& password,
                    bool utf8Names, const std::string& allowedRootIn, bool newNameForKept) {
  errorCode = kArchiveOk;
  try {
    if (archiveIn.empty() || targetIn.empty()) return false;
    auto U = [&](const std::string& s) { return utf8Names ? s : platform::AnsiToUtf8(s); };
    const std::string archive = U(archiveIn);
    const std::string target = NormalizeDirPath(U(targetIn), true, true);
    const std::string keepList = U(keepListIn);
    TStringArray extractList;
    SplitToArray(LowerCase(U(extractListIn)), ';', extractList, true);
    const std::vector<std::string> names(extractList.begin(), extractList.end());

    if (!ForcePrivateFolders(target)) return false;
    File file;
    if (file.Open(archive, true, platform::FileAccess::Read, platform::FileCreate::OpenExisting) != 0) return false;

    // The allowed root and the target folder's place below it.
    TTargetTree tree;
    {
      const std::string root = allowedRootIn.empty() ? target : NormalizeDirPath(U(allowedRootIn), true, true);
      std::vector<std::string> rootParts, targetParts;
      if (!NormalizeComponents(root, rootParts) || !NormalizeComponents(target, targetParts) ||
          root[0] != target[0] || targetParts.size() < rootParts.size() ||
          !std::equal(rootParts.begin(), rootParts.end(), targetParts.begin()) ||
          platform::ResolveName(root, true, tree.rootLinux) != 0) {
        errorCode = kArchiveIOError;
        return false;
      }
      tree.baseComponents.assign(targetParts.begin() + std::ptrdiff_t(rootParts.size()), targetParts.end());
    }

    TArchiveHeader header;
    if (!OpenArchive(header, file, archive, true)) {
      errorCode = kArchiveIOError;
      return false;
    }
    TZipDirectoryIndex index;
    if (header.Format == 0) {
      TZipDirectoryInfo dir;
      if (ReadZipCentralDirectory(file, dir, true) >= 0) IndexZipCentralDirectory(dir, index);
    }
    TArchiveCipher cipher;
    int64_t first = 0;
    if (file.Tell(first) != 0) {
      errorCode = kArchiveIOError;
      return false;
    }
    TArchiveWalk walk(header, file, first);
    for (;;) {
      TArchiveEntry entry;
      const int r = walk.Next(entry, &index);
      if (r == 0) break;
      if (r < 0) {
        errorCode = kArchiveIOError;
        break;
      }
      if (entry.Info.Encrypted && password.empty()) {
        errorCode = kArchiveNeedsPassword;
        break;
      }
      if (entry.Name.empty()) {
        errorCode = kArchiveIOError;
        break;
      }
      const uint32_t stored = uint32_t(entry.StoredLength);
      const bool folderEntry = entry.Name.back() == '\\';
      bool wanted = names.empty() || IsNameInList(entry.Name, names);
      std::vector<std::string> parts;
      std::string dirLinux, targetLinux;
      std::string newName;  // a name made for an entry beside a kept file
      TTargetTree::TFolder* folder = nullptr;
      bool exists = false;
      if (wanted) {
        if (!TargetComponents(tree, entry.Name, parts)) {
          errorCode = kArchiveIOError;
          break;
        }
        folder = tree.Folder(parts, folderEntry ? parts.size() : parts.size() - 1);
        if (!folder) {
          errorCode = kArchiveIOError;
          break;
        }
        dirLinux = folder->linuxPath;
        if (!folderEntry) {
          std::string found;
          platform::FileInfo info;
          const int e = TTargetTree::Find(*folder, parts.back(), found, info);
          if (e == 0) {
            if (info.isDir) {
              errorCode = kArchiveIOError;
              break;
            }
            exists = true;
            targetLinux = platform::JoinLinuxPath(dirLinux, found);
          } else if (e == ENOENT) {
            targetLinux = platform::JoinLinuxPath(dirLinux, parts.back());
          } else {
            errorCode = kArchiveIOError;
            break;
          }
          wanted = overwriteAll || ShouldExtractExisting(exists, entry.Name, keepList);
          if (!wanted && newNameForKept) {
            // The file stays; the entry takes a name of its own beside it.
            std::string placed;
            if (!PlaceBesideKept(dirLinux, parts.back(), placed)) {
              errorCode = kArchiveIOError;
              break;
            }
            targetLinux = platform::JoinLinuxPath(dirLinux, placed);
            exists = false;
            newName = placed;
            wanted = true;
          }
        }
      }
      if (!wanted || folderEntry) {
        if (!walk.SkipData(stored)) {
          errorCode = kArchiveIOError;
          break;
        }
        continue;
      }
      // Written beside the target as it is unpacked, a piece at a time, and
      // renamed over the target once the whole entry checked out: an
      // existing file is never cut short, the rename replaces a link without
      // following it, and no entry is held whole in memory. The file is
      // 0600 from its creation on: a restore stages settings with their
      // stored passwords this way.
      std::string dirSystem, tempName;
      File out;
      if (!platform::SystemFormOfLinuxPath(dirLinux, dirSystem) ||
          platform::CreateUniqueFile(dirSystem, true, ".extract-", ".tmp", true, out, tempName) != 0) {
        errorCode = kArchiveIOError;
        break;
      }
      TArchiveEntryUnpacker unpacker(password, header, cipher, entry.Info, entry.ZipFlags, entry.ZipMethod, stored,
                                     [&out](const char* p, size_t n) { return out.Write(p, n) == 0; });
      int result = walk.StreamData(stored, [&unpacker](const char* p, size_t n) { return unpacker.Feed(p, n); })
                       ? unpacker.Finish()
                       : kArchiveIOError;
      bool ok = result == kArchiveOk;
      if (ok && exists) ok = out.Sync() == 0;  // the old file goes only once the new one is on disk
      ok = out.Close() == 0 && ok;
      std::string tempLinux;
      ok = ok && platform::ResolveName(tempName, true, tempLinux) == 0 &&
           platform::MoveFile(platform::LinuxPath(tempLinux), platform::LinuxPath(targetLinux)) == 0;
      if (!ok) {
        platform::DeleteFile(tempName, true);
        if (!newName.empty()) platform::DeleteFile(platform::LinuxPath(targetLinux));
        errorCode = result == kArchiveOk ? kArchiveIOError : result;
        break;
      }
      if (!exists) folder->names.Add(newName.empty() ? parts.back() : newName);
    }
    return errorCode == kArchiveOk;
  } catch (...) {
    if (errorCode == kArchiveOk) errorCode = kArchiveIOError;
    return false;
  }
}

int ExtractArchiveCode(const std::string& archive, const std::string& targetFolder, const std::string& extractList,
                       const std::string& password, bool overwrite, bool utf8Names) {
  int code = kArchiveOk;
  if (ExtractArchive(archive, targetFolder, code, overwrite, "", extractList, password, utf8Names)) return kArchiveOk;
  return code == kArchiveOk ? kArchiveIOError : code;
}
