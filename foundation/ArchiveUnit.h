// Package archives: the system's own container (magic "QZAR") and ZIP.
//
// One writer builds an archive from a file, a wildcard mask or a folder tree
// (filters: name mask, exclusions, hidden files, size, age), optionally with
// a password and an entry-name prefix, and can append to an existing archive
// of either format. One reader opens either format (a ZIP also behind a
// prefix) and extracts all or selected entries, checking every CRC.
//
// Names inside archives are UTF-8 with "\" separators; ZIP entries are
// written with "/" (the format's own separator) and read back with "\".
// Names are written and read whole: a name the format cannot hold fails its
// entry and is never stored under a shorter one.
// Extraction writes only inside an allowed root, through a temporary file
// that replaces the target once its entry checked out.
//
// A build or an extraction runs on the caller's thread with its own file,
// cipher and directory; any number may run at once.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/DataUnit.h"
#include "platform/Cast256.h"
#include "platform/FileSystem.h"

// The archive's header: Format (1 container, 0 ZIP), Version (3 in every
// container written), Created (DOS date-time).
struct TArchiveHeader {
  uint8_t Format = 1;
  int32_t Version = 0;
  int32_t Created = 0;
};
inline constexpr size_t kArchiveHeaderSize = 9;

// One entry's information as stored in a container of Version 3.
struct TArchiveEntryInfo {
  int32_t FileDate = 0;      // DOS date-time of the source's last write
  int32_t OriginalSize = 0;  // bytes before compression
  int32_t Flags = 0;         // bit 0: stored without compression
  uint8_t Encrypted = 0;     // 1 when encrypted with a password
  uint32_t CRC = 0;          // CRC-32 of the original bytes
};
inline constexpr size_t kArchiveEntryInfoSize = 17;

// The longest entry name (bytes of UTF-8) each format holds: a ZIP's name
// field is 16 bits wide, a container's name length one byte.
inline constexpr size_t kZipMaxNameLength = 0xFFFF;
inline constexpr size_t kContainerMaxNameLength = 255;

// An entry's head as the reader sees it.
struct TArchiveEntry {
  std::string Name;  // whole, "\" separators (see the limits above)
  int32_t StoredLength = 0;  // bytes of entry data (read as unsigned)
  TArchiveEntryInfo Info;
  uint16_t ZipFlags = 0;   // ZIP: the general purpose flags (bit 3: data descriptor)
  uint16_t ZipMethod = 8;  // ZIP: the compression method (0 stored, 8 deflate)
};

// Called once after every file the writer tried to add, in order, failures
// included; entryName is the whole name the entry has or would have had. A
// callback that throws ends the walk: the archive is still completed with
// what it holds, and BuildArchive answers false.
using TArchiveCallback = std::function<void(bool failed, const std::string& entryName,
                                            const TArchiveEntryInfo& info, void* callbackData,
                                            int32_t storedLength)>;

// Creates folder (system form, "\" separators) and its missing parents,
// each 0700 like every folder an extraction makes; with made, the Linux
// paths of the folders this call made, parents first. True when it is a
// folder afterwards.
bool ForcePrivateFolders(const std::string& folder, std::vector<std::string>* made = nullptr);

// Names kept for the folders a restore stages in (".restore-" and 16 hex
// digits, letters in either case): no entry of a package may bring one in,
// as any component of its name, so none can plant such a folder anywhere.
inline constexpr const char* kRestoreStagingPrefix = ".restore-";
inline constexpr size_t kRestoreStagingIdLength = 16;
bool IsRestoreStagingName(std::string_view component);

// Error codes of ExtractArchive.
enum : int {
  kArchiveOk = 0,
  kArchiveNeedsPassword = 1,  // an encrypted entry and no password
  kArchiveBadData = 2,        // wrong password or CRC mismatch
  kArchiveIOError = 3,        // reading the archive or writing a file failed
};

// Builds (or, with append, extends) archive from sourcePath: a folder, a
// file or a wildcard mask. exclusions: ";"-separated wildcard patterns (one
// holding "\" is matched against the relative path). ageDays: 0 none,
// positive only files changed within that many days, negative only older
// ones. format: 0 ZIP, 1 container. levelIndex: index into kZlibLevelTable.
// Without utf8Names the name arguments are Windows-1252. True when the
// archive was written. A file whose entry name is longer than the format
// holds is reported failed through the callback and not added; the archive
// is completed with the rest, and BuildArchive answers false.
bool BuildArchive(const std::string& archive, const std::string& sourcePath, bool append,
                  const std::string& entryPrefix, const std::string& exclusions, bool recursive,
                  int64_t sizeLimit, int ageDays, bool deleteAfter, const std::string& password, int format,
                  int levelIndex, bool includeHidden, const TArchiveCallback& callback = nullptr,
                  void* callbackData = nullptr, bool utf8Names = true);

// Extracts archive into targetFolder (created when missing). Files it
// writes are 0600 and folders it creates 0700 (the target and its missing
// parents included): a restore stages settings with passwords this way;
// existing folders keep their mode. errorCode gets
// one of the codes above. Existing files are replaced with overwriteAll, or
// when keepList (";name;" items) is given and does not name them.
// With newNameForKept, an entry whose file exists and is not replaced is
// written beside it under a new name (its name's stem, "-", eight random
// letters, its extension) instead of being skipped.
// extractList (";"-separated names) limits the entries extracted. Nothing is
// written outside allowedRoot (empty: targetFolder). True when every entry
// went well.
bool ExtractArchive(const std::string& archive, const std::string& targetFolder, int& errorCode,
                    bool overwriteAll, const std::string& keepList, const std::string& extractList,
                    const std::string& password, bool utf8Names = true, const std::string& allowedRoot = "",
                    bool newNameForKept = false);

// The error-code form: 0 done, 1 a password is needed, 2 wrong password or
// bad checksum, 3 any other failure (a missing archive included).
int ExtractArchiveCode(const std::string& archive, const std::string& targetFolder,
                       const std::string& extractList, const std::string& password, bool overwrite,
                       bool utf8Names);

// True when the target file does not exist; when it does: false without a
// keepList, else false exactly when ";" + entryName + ";" occurs in keepList
// (both lower-cased).
bool ShouldExtractFile(const std::string& targetPath, const std::string& entryName, const std::string& keepList);

// True when the lower-cased name equals one of names.
bool IsNameInList(const std::string& name, const std::vector<std::string>& names);

// Every "/" becomes "\".
std::string NormalizeArchivePath(std::string name);

// Raw deflate (the zlib stream without its 2-byte header and 4-byte
// checksum) and back; inflating stops past maxOutput.
std::string RawDeflateString(std::string_view data, int levelIndex);
std::string RawInflateString(std::string_view data, size_t maxOutput = size_t(64) << 20);

// Traditional PKWARE encryption with the 12-byte header (check byte CRC>>24).
// Decrypting answers "" when the check byte differs.
std::string ZipEncryptString(std::string_view data, std::string_view password, uint32_t crc);
std::string ZipDecryptString(std::string_view data, std::string_view password, uint32_t crc);

// ---- The pieces of the reader and the writer ----------------------------------

// Signatures of the ZIP records, and the container's magic.
inline constexpr uint32_t kZipLocalHeaderSig = 0x04034B50;
inline constexpr uint32_t kZipCentralRecordSig = 0x02014B50;
inline constexpr uint32_t kZipEndRecordSig = 0x06054B50;
inline constexpr uint32_t kZip64EndRecordSig = 0x06064B50;
inline constexpr uint32_t kZip64LocatorSig = 0x07064B50;
inline constexpr uint32_t kArchiveMagic = 0x52415A51;  // "QZAR"
inline constexpr int32_t kArchiveVersion = 3;           // every container written

// Fixed sizes of the ZIP records (without names, extra fields, comments).
inline constexpr size_t kZipLocalHeaderSize = 30;
inline constexpr size_t kZipCentralRecordSize = 46;
inline constexpr size_t kZipEndRecordSize = 22;
inline constexpr size_t kZip64EndRecordSize = 56;
inline constexpr size_t kZip64LocatorSize = 20;

// Entries of 4 GiB or more are refused (sizes in the records are 32-bit).
inline constexpr int64_t kArchiveMaxEntrySize = 0xFFFFFFFELL;

// The ZIP64 end of central directory record in memory (filled from the plain
// end record when the archive has none).
struct TZip64EndRecord {
  uint16_t VersionMadeBy = 0;
  uint16_t VersionNeeded = 20;
  uint32_t ThisDisk = 0;
  uint32_t DirectoryDisk = 0;
  uint64_t EntriesOnDisk = 0;
  uint64_t TotalEntries = 0;
  uint64_t DirectorySize = 0;
  uint64_t DirectoryOffset = 0;
};

// What ReadZipCentralDirectory found.
struct TZipDirectoryInfo {
  int64_t EndPosition = -1;       // the ZIP64 end record's position, or the end record's
  int64_t FirstEntryOffset = 0;   // the first local header (file position); the file size without entries
  int64_t Base = 0;               // bytes before the archive that its offsets do not count
  TZip64EndRecord Record;
  std::string Comment;
  std::string Records;  // the central directory's bytes, when asked for
};

// Sizes and checksums of the central directory by local-header offset, for
// entries whose local header leaves them out (flag bit 3, ZIP64 sizes).
struct TZipCentralEntry {
  uint32_t CRC = 0;
  uint64_t CompressedSize = 0;
  uint64_t UncompressedSize = 0;
};
struct TZipDirectoryIndex {
  int64_t Base = 0;
  std::unordered_map<uint64_t, TZipCentralEntry> ByOffset;  // offset as recorded (without Base)
};

// The cipher of encrypted container entries: made when the first encrypted
// entry needs it, keyed once, reset for every entry.
using TArchiveCipher = std::unique_ptr<platform::Cast256Cipher>;

// Reads the start of an opened archive into header (Format 1 container, 0
// ZIP) and leaves file at the first entry. A file that is neither a
// container nor a ZIP is, for reading, a headerless container of Version 0;
// for appending, a ZIP whose entries go to its end. False when the file
// cannot be read or its container header is damaged.
bool OpenArchive(TArchiveHeader& header, platform::File& file, const std::string& fileName, bool forReading);

// Writes the magic, the header length 9 and the 9 header bytes.
bool WriteArchiveHeader(const TArchiveHeader& header, platform::File& file);

// Reads the next entry's head and leaves file at its data. For a ZIP, bytes
// between entries are skipped; index (when given) supplies the sizes and
// CRC of entries whose local header leaves them out. 1 an entry, 0 the end
// (the position is restored), -1 a damaged entry.
int ReadArchiveEntryHead(const TArchiveHeader& header, platform::File& file, TArchiveEntry& entry,
                         const TZipDirectoryIndex* index = nullptr);
// The same; false at the end and for a damaged entry.
bool ReadArchiveEntry(const TArchiveHeader& header, platform::File& file, TArchiveEntry& entry,
                      const TZipDirectoryIndex* index = nullptr);

// Walks the entry heads of an opened archive one after another, from start
// on, as ReadArchiveEntryHead would, but keeps the file's bytes in blocks
// of up to 1 MiB: the heads of small entries and the data between them come
// with one read, and data that lies beyond the block is passed over without
// being read. The walk owns no file position: it seeks before each read,
// so the caller may use the file between calls. Blocks grow with the
// entries seen (many small entries: large blocks; large entries: only the
// heads are read).
class TArchiveWalk {
public:
  TArchiveWalk(const TArchiveHeader& header, platform::File& file, int64_t start);
  // The next entry's head: 1, and Position() is where its data starts; 0 at
  // the end and -1 for a damaged entry, and Position() is unchanged.
  int Next(TArchiveEntry& entry, const TZipDirectoryIndex* index = nullptr);
  // Moves past length bytes (without reading them); the position may lie
  // beyond the end of the file, where Next answers 0.
  void Skip(uint64_t length) { position_ += int64_t(length); }
  // Reads length bytes at the position into data and moves past them;
  // false when the file ends first or a read fails.
  bool ReadData(std::string& data, uint32_t length);
  // Moves past length bytes; false when the file ends first.
  bool SkipData(uint32_t length);
  // Reads the length bytes at the position a piece at a time (at most
  // 64 KiB, from the block where it holds them) and hands each to each;
  // moves past them. each answering false stops the reading early (still
  // true). False when the file ends first or a read fails.
  bool StreamData(uint32_t length, const std::function<bool(const char* data, size_t size)>& each);
  int64_t Position() const { return position_; }

private:
  // Bytes at at..: at least need of them unless the file ends first (count
  // in got). nullptr when a read fails.
  const uint8_t* Fetch(int64_t at, size_t need, size_t& got);
  int NextZip(TArchiveEntry& entry, const TZipDirectoryIndex* index);

  TArchiveHeader header_;
  platform::File& file_;
  int64_t position_;
  int64_t first_;        // where the walk began
  int64_t fileSize_ = -1;
  uint64_t heads_ = 0;   // entries seen, for the block size
  std::string block_;
  int64_t blockStart_ = 0;
  size_t blockLength_ = 0;
};

// Unpacks one entry as its stored bytes come (decrypts, inflates, counts
// and checks them) and hands the unpacked bytes to a sink a piece at a
// time: no entry is ever held whole in memory. The exception is an
// encrypted container entry, whose cipher needs the stored bytes whole:
// those are gathered, never what they inflate to. An entry that inflates
// past the size it declares (a container of Version 2 or below, which
// declares none: past deflate's largest ratio) is damaged, as is a wrong
// password, a wrong CRC or size, or a method other than stored and
// deflate; the unpacking then stops at once.
class TArchiveEntryUnpacker {
public:
  // Takes a piece of unpacked data; false when it could not be written.
  using Sink = std::function<bool(const char* data, size_t size)>;

  TArchiveEntryUnpacker(std::string_view password, const TArchiveHeader& header, TArchiveCipher& cipher,
                        const TArchiveEntryInfo& info, uint16_t zipFlags, uint16_t zipMethod,
                        uint64_t storedLength, Sink sink);
  ~TArchiveEntryUnpacker();
  TArchiveEntryUnpacker(const TArchiveEntryUnpacker&) = delete;
  TArchiveEntryUnpacker& operator=(const TArchiveEntryUnpacker&) = delete;

  // The next size stored bytes. False once the entry is known to be bad or
  // the sink failed: the rest need not be fed.
  bool Feed(const char* data, size_t size);
  // After the last stored byte: kArchiveOk; kArchiveBadData (damaged, too
  // long, wrong password, CRC or size); kArchiveIOError (the sink failed).
  int Finish();
  // Unpacked bytes handed to the sink so far.
  uint64_t Produced() const { return produced_; }

private:
  bool Unpacked(const char* data, size_t size);
  bool Decrypted(const char* data, size_t size);

  std::string password_;
  TArchiveHeader header_;
  TArchiveCipher& cipher_;
  TArchiveEntryInfo info_;
  uint16_t zipFlags_, zipMethod_;
  Sink sink_;
  bool checked_, stored_, gather_;  // CRC and size checked; no inflating; cipher needs the whole
  uint64_t bound_;                  // unpacked bytes allowed
  std::unique_ptr<TZlibInflater> inflater_;
  uint32_t zipKeys_[3] = {};  // the ZIP stream cipher's keys, once its header checked out
  bool zipKeyed_ = false;
  std::string header12_;      // the ZIP encryption header as it arrives
  std::string gathered_;                       // an encrypted container entry's stored bytes
  uint32_t crc_ = 0xFFFFFFFFu;
  uint64_t produced_ = 0;
  int failure_ = kArchiveOk;
  bool inflateOver_ = false;  // the stream ended or broke: later bytes are ignored
};

// Packs one entry's data (CRC into info, compress, encrypt with a password)
// or unpacks it (decrypt, decompress, check the CRC) through
// TArchiveEntryUnpacker. info.OriginalSize
// bounds the unpacked size (a longer stream fails). zipFlags and zipMethod
// are those of a ZIP entry being unpacked. False when packing fails or the
// unpacked data does not check out.
bool TransformArchiveData(bool pack, std::string_view password, const TArchiveHeader& header, int levelIndex,
                          TArchiveCipher& cipher, std::string& data, TArchiveEntryInfo& info,
                          uint16_t zipFlags = 0, uint16_t zipMethod = 8);

// The traditional PKWARE stream cipher over data in place, from the keys
// the password gives (no header handling).
void ZipCryptTransform(std::string& data, std::string_view password, bool encrypt);

// Writes a local header at the current position (entryName with "/"
// separators, UTF-8 flag, bit 0 when encrypted) and appends the matching
// central record to centralDirectory. offsetBase is subtracted from the
// position for the recorded offset. False, with nothing written, for a name
// longer than kZipMaxNameLength.
bool WriteZipLocalHeader(platform::File& file, const std::string& entryName, const TArchiveEntryInfo& info,
                         std::string& centralDirectory, uint32_t storedLength, int64_t offsetBase = 0);

// Finds the end record (and the ZIP64 one) of a ZIP, possibly behind a
// prefix. info gets the comment always and the directory's bytes with
// loadRecords. The position of the ZIP64 end record or of the end record, or
// -1 when there is no valid directory. The file position is restored.
int64_t ReadZipCentralDirectory(platform::File& file, TZipDirectoryInfo& info, bool loadRecords);

// The directory's records by local-header offset.
bool IndexZipCentralDirectory(const TZipDirectoryInfo& info, TZipDirectoryIndex& index);

// Writes centralDirectory at the current position, the ZIP64 end record and
// locator when the offset, size or count need them (more than 65535
// entries), and the end record with comment; then cuts the file there. The
// count is record.TotalEntries (when appended) + addedCount.
bool WriteZipCentralDirectory(platform::File& file, std::string_view comment, const TZip64EndRecord& record,
                              std::string_view centralDirectory, uint64_t addedCount, bool appended,
                              int64_t offsetBase = 0);

// The position of signature at or before startPosition (and not before
// lowest), searched backwards in 200-byte windows that overlap by 3; -1 when
// not found or a read fails.
int64_t FindSignatureBackwards(platform::File& file, uint32_t signature, int64_t startPosition, int64_t lowest = 0);

