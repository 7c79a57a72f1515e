/*
 * Holds shared helpers for record text, unique file names, mailbox paths, web addresses,
 * POP-before-SMTP and mail addresses. The helpers mostly stand alone and read their options from
 * the server settings at each call, so a settings change shows at the next call. The unique name
 * routines share one process-wide counter and a time stamp; one of them also creates the file and
 * retries when the name was taken meanwhile. The POP-before-SMTP check keeps its state in a file
 * of fixed-size records, read and rewritten under global lock 3. Several text results are cut to
 * 255 bytes to fit short string fields.
 */
#include "core/CommonRoutines.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/CommandUnit.h"
#include "core/DomainUnit.h"
#include "core/StructureUnit.h"
#include "foundation/Base64.h"
#include "foundation/DataUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Random.h"
#include "platform/Record.h"
#include "platform/UnixSocket.h"

namespace {

// Settings fields read here.
constexpr platform::UInt16Field kHttpPort{1036};
constexpr platform::UInt16Field kHttpsPort{1040};
// Minutes a POP login stays valid for sending; 0 is read as 45 by ValidityDays.
constexpr platform::UInt16Field kPopBeforeSmtpMinutes{7010};
constexpr platform::BoolField kAliasPrefixOn{22140};
constexpr platform::ByteField kAliasPrefixLength{22141};
constexpr platform::ShortStringField kSyncMLURL{30793, 255};
// Stops the build when a field would reach past the end of the settings record.
static_assert(platform::AllFitIn<kServerSettingsSize, kSettingsHostName, kHttpPort, kHttpsPort, kPopBeforeSmtpMinutes,
                                 kSettingsPathSeparator, kSettingsPathMode, kAliasPrefixOn, kAliasPrefixLength, kSyncMLURL>);

constexpr size_t kShortStringMax = 255;

// Cuts silently and by bytes, so a multi-byte character at the limit can be split.
std::string Short(std::string s) {
  if (s.size() > kShortStringMax) s.resize(kShortStringMax);
  return s;
}

// A zero byte in the settings means no separator was chosen, and "\" is used.
char PathSeparator() {
  const uint8_t c = ServerSettings().Get(kSettingsPathSeparator);
  return c ? char(c) : '\\';
}

// Level index 2: zlib's default compression level.
constexpr int kRecordTextLevelIndex = 2;

}  // namespace

// ---- Record text form -----------------------------------------------------------

void DeflateToBase64(const void* buffer, size_t size, std::string& text) {
  // The text carries no record size, so the reader has to supply it as bufferSize.
  std::string packed;
  CompressBuffer(buffer, size, packed, kRecordTextLevelIndex);
  text = Base64EncodeText(packed);
}

// Always returns true, so the result tells nothing about the text. A record shorter than the
// buffer leaves the remaining bytes as they were; the caller must initialise them first.
bool InflateFromBase64(std::string_view text, void* buffer, size_t bufferSize) {
  if (!buffer || bufferSize == 0) return true;
  const std::string decoded = Base64DecodeText(text);
  std::string record;
  bool limitReached = false;
  // Only bufferSize bytes are kept, so no more are ever inflated: a longer
  // stream stops there and its first bytes are used.
  if (!DecompressBuffer(decoded.data(), decoded.size(), record, 0, bufferSize, &limitReached) && !limitReached)
    record.clear();
  // When nothing could be inflated, the decoded bytes themselves are taken as the record, which
  // accepts text that was encoded without compression.
  if (record.empty()) record = decoded;
  const size_t n = std::min(bufferSize, record.size());
  if (n) std::memcpy(buffer, record.data(), n);
  return true;
}

// ---- Unique file names -------------------------------------------------------------

namespace {

// Shared by all threads; the atomic increment gives each caller its own value until the 16 bits
// wrap.
std::atomic<uint16_t> gUniqueFileCounter{0};

// As many tries as four digits have values.
constexpr int kUniqueNameTries = 10000;

// True when an entry (file, folder or link) of that name exists, the
// case-insensitive match of the file layer included.
bool EntryExists(const std::string& name, bool utf8) {
  // A search that fails counts as "no such entry". The name must hold no wildcards, or other files
  // could match.
  std::vector<platform::DirEntry> found;
  return platform::FindFiles(name, utf8, found, false) == 0 && !found.empty();
}

// Fourteen digits of local time, down to the second. Names drawn within one second differ only by
// what is added to this text.
std::string TimeStampText() {
  const platform::DateParts d = platform::DecodeDateTime(platform::NowLocal());
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", d.year % 10000, d.month, d.day, d.hour, d.minute,
                d.second);
  return text;
}

}  // namespace

namespace {

// The counter of unique names raised by one, as four digits (modulo 10000).
std::string NextUniqueDigits() {
  // fetch_add returns the old value, hence the + 1. The cast keeps the wrap: after 65535 comes 0,
  // so the digits go from "5535" to "0000".
  const uint16_t counter = uint16_t(gUniqueFileCounter.fetch_add(1) + 1);
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04u", unsigned(counter % 10000));
  return digits;
}

}  // namespace

// Returns a name that was free when tested but does not reserve it, so another process can still
// take it; CreateFileWithUniqueName closes that gap. An empty result means failure: an unusable
// work folder, a wildcard in the name, no free name or an exception.
std::string MakeUniqueFileName(const std::string& dir, const std::string& extension, bool noCreate, bool utf8,
                               bool exactCheck) {
  try {
    // The system's own work folders (the temporary folder above all) are
    // made when missing, also for callers that ask for no folder; one that
    // cannot be used gives no name, so nothing is written in its place.
    if (!PrepareWorkFolder(dir)) return {};
    if (!noCreate && !dir.empty()) ForceDirectoriesByName(dir, utf8);
    // Taken once before the loop, so the attempts share one time stamp and differ only in the
    // counter digits.
    const std::string tag = GetLogNameTag() + TimeStampText();
    const std::string head = dir + tag;
    std::string linuxDir;
    // The exact test needs the folder's real Linux path. If that cannot be resolved, the slower
    // case-insensitive search is used instead.
    if (exactCheck && platform::ResolveName(dir.empty() ? "." : dir, utf8, linuxDir) != 0) exactCheck = false;
    for (int attempt = 0; attempt < kUniqueNameTries; ++attempt) {
      const std::string digits = NextUniqueDigits();
      std::string name = head + digits + extension;
      // Wildcard characters would make the existence test a search.
      if (name.find_first_of("*?") != std::string::npos) return {};
      if (exactCheck) {
        platform::FileInfo info;
        // Looks up one entry by its exact name, without a folder search; any error from the lookup
        // is taken to mean the name is free.
        if (platform::GetEntryInfo(
                platform::LinuxPath(platform::JoinLinuxPath(linuxDir, tag + digits + extension)), info) != 0)
          return name;
      } else if (!EntryExists(name, utf8)) {
        return name;
      }
    }
  } catch (...) {
  }
  return {};
}

namespace {

// Twelve hexadecimal digits that tell this process from every other one
// drawing names at the same time: its id (no two living processes on one
// host share it) and random bits drawn once per process (other hosts
// sharing a folder, and an id used again later). A forked child, whose id
// differs, draws its own.
std::string ProcessNameMark() {
  // Process id in the upper 32 bits, random bits in the lower 32; 0 means not drawn yet.
  static std::atomic<uint64_t> mark{0};
  const uint64_t pid = uint64_t(uint32_t(platform::CurrentProcessId()));
  uint64_t current = mark.load();
  // The stored id no longer matches after a fork, which makes the child draw new bits instead of
  // reusing its parent's.
  if (current == 0 || (current >> 32) != pid) {
    uint32_t random = 0;
    platform::RandomBytes(&random, sizeof random);
    current = (pid << 32) | random;
    mark.store(current);
  }
  char text[16];
  // Only the low 24 bits of each half are shown, six digits each: process id 4242 gives "001092"
  // followed by six random digits.
  std::snprintf(text, sizeof text, "%06x%06x", unsigned((current >> 32) & 0xFFFFFF), unsigned(current & 0xFFFFFF));
  return text;
}

}  // namespace

// Never looks at the disk. Uniqueness rests on the time stamp, the counter and the process mark
// together, so it suits names whose target folder cannot be checked.
std::string MakeUniqueFileStem(const std::string& extension) {
  return GetLogNameTag() + TimeStampText() + NextUniqueDigits() + ProcessNameMark() + extension;
}

// On success the file is open for reading and writing and name holds its path; on failure name is
// empty.
bool CreateFileWithUniqueName(const std::string& dir, const std::string& extension, platform::File& file,
                              std::string& name, bool utf8, bool secret) {
  name.clear();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = MakeUniqueFileName(dir, extension, false, utf8);
    if (candidate.empty()) return false;
    // CreateNew makes the test and the creation one step, so two processes can never both get the
    // same file.
    const int e = file.Open(candidate, utf8, platform::FileAccess::ReadWrite, platform::FileCreate::CreateNew,
                            secret);
    if (e == 0) {
      name = std::move(candidate);
      return true;
    }
    // Only a name taken since the check is worth another try; an error such as a missing
    // permission would repeat.
    if (e != EEXIST) return false;
  }
  return false;
}

// ---- Mailbox folders and file names ---------------------------------------------

std::string SanitizeFileName(std::string_view name) {
  const uint8_t style = ServerSettings().Get(kSettingsPathMode);
  // Path mode 0 also drops "/", mode 1 keeps it as a separator, and other modes remove nothing.
  // "\" is kept in every mode, so whole paths can be passed in.
  const char* removed = style == 0 ? "\"*/<>?|" : style == 1 ? "\"*<>?|" : "";
  std::string out;
  out.reserve(name.size());
  // strchr also finds the terminating zero of its list, so without the first test a zero byte
  // would count as a listed character.
  for (char c : name)
    if (c == '\0' || !std::strchr(removed, c)) out += c;
  return Short(std::move(out));
}

std::string TrimTrailingDot(std::string_view name) {
  std::string out = Trim(name);
  // Only the last dot is replaced: "john.." becomes "john._".
  if (!out.empty() && out.back() == '.') out.back() = '_';
  return Short(std::move(out));
}

// Builds base, optional prefix folder and mailbox folder, ending in the separator. With prefix
// length 2 and separator "\", domain "example.com" and alias "john" give "example.com\jo\john\".
std::string MakeDefaultMailboxPath(const std::string& domain, const std::string& aliases,
                                   const std::string& baseFolder) {
  const char sep = PathSeparator();
  std::string prefix;
  const uint8_t prefixLength = ServerSettings().Get(kAliasPrefixLength);
  if (ServerSettings().Get(kAliasPrefixOn) && prefixLength > 0)
    prefix = Trim(aliases.substr(0, prefixLength) + sep);
  const std::string base = baseFolder.empty() ? domain + sep : NormalizeDirPath(baseFolder, true, false);
  const std::string name = TrimTrailingDot(FirstListItem(aliases));
  return SanitizeFileName(base + prefix + name + sep);
}

// ---- URLs of the web interface ------------------------------------------------------

namespace {

// Leaves out the port when it is the scheme's default: 443 is dropped for https but written for
// http.
std::string ServiceURL(const std::string& host, bool secure, uint16_t httpPort, uint16_t httpsPort) {
  if (secure) return "https://" + host + (httpsPort != 443 ? ":" + std::to_string(httpsPort) : std::string());
  return "http://" + host + (httpPort != 80 ? ":" + std::to_string(httpPort) : std::string());
}

// The host without a port: a last ":" followed only by digits is cut, so
// a bracketed IPv6 literal keeps its colons.
std::string CutPort(const std::string& host) {
  const size_t colon = host.rfind(':');
  if (colon == std::string::npos) return host;
  // With nothing after the colon the loop does not run, and the bare colon is cut as well.
  for (size_t i = colon + 1; i < host.size(); ++i)
    if (host[i] < '0' || host[i] > '9') return host;
  return host.substr(0, colon);
}

}  // namespace

// The path is appended unchanged, so it must bring its own leading "/".
std::string BuildControlServiceURL(const std::string& path, bool secure) {
  return ServiceURL(ServerSettings().Get(kSettingsHostName), secure, ServerSettings().Get(kHttpPort),
                    ServerSettings().Get(kHttpsPort)) +
         path;
}

// Rebuilds the address from its parts. A port written in the URL is replaced by the configured
// one: with HTTP port 8080, "mail:99/sync" keeps host "mail" and path "sync/" but gets port 8080.
std::string NormalizeSyncMLURLText(const std::string& url, const std::string& hostName, uint16_t httpPort,
                                   uint16_t httpsPort) {
  if (url.empty()) return Short(ServiceURL(hostName, false, httpPort, httpsPort) + "/syncml/");
  TStringArray pieces;
  SplitToArray(url, '/', pieces);
  bool secure = false;
  size_t hostIndex = 0;
  // With a scheme, pieces 0 and 1 are "https:" and the empty text between the two slashes, so the
  // host is piece 2. Without one the host comes first and http is assumed.
  if (url.find("://") != std::string::npos) {
    secure = !pieces.empty() && LowerCase(pieces[0]) == "https:";
    hostIndex = 2;
  }
  const std::string host = hostIndex < pieces.size() ? CutPort(pieces[hostIndex]) : std::string();
  std::string path;
  for (size_t i = hostIndex + 1; i < pieces.size(); ++i) path += pieces[i] + "/";
  // Each piece was given a trailing "/"; a file name must not keep it.
  if (hostIndex + 1 < pieces.size() && LowerCase(pieces.back()) == "index.html") path.pop_back();
  std::string out = ServiceURL(host, secure, httpPort, httpsPort);
  if (!path.empty()) out += "/" + path;
  return Short(std::move(out));
}

// Host name and ports are read from the same image that is being changed, so the new URL matches
// the settings stored with it. An empty URL is filled with the default one.
void NormalizeSyncMLURL() {
  ServerSettings().Update([](uint8_t* image) {
    platform::RecordSpan rec(image, kServerSettingsSize);
    const std::string url = kSyncMLURL.Get(rec);
    kSyncMLURL.Set(rec,
                   NormalizeSyncMLURLText(url, kSettingsHostName.Get(rec), kHttpPort.Get(rec), kHttpsPort.Get(rec)));
  });
}

// ---- POP before SMTP ------------------------------------------------------------------

namespace {

struct TPopSmtpRecord {
  std::string address;
  platform::TDateTime time = 0;
};

constexpr platform::ShortStringField kPopSmtpAddress{0, kPopSmtpAddressMax};
constexpr platform::DoubleField kPopSmtpTime{kPopSmtpTimeOffset};
// These checks pin the file layout: address, then time, with no gap and nothing after. Changing a
// field would make existing files unreadable.
static_assert(platform::Follows<kPopSmtpAddress, kPopSmtpTime>);
static_assert(platform::AllFitIn<kPopSmtpRecordSize, kPopSmtpAddress, kPopSmtpTime>);
static_assert(platform::EndOf(kPopSmtpTime) == kPopSmtpRecordSize);

double ValidityDays() {
  uint16_t minutes = ServerSettings().Get(kPopBeforeSmtpMinutes);
  if (minutes == 0) minutes = 45;
  // Date-times count in days and a day has 1440 minutes, so 45 minutes is 0.03125.
  return minutes / 1440.0;
}

// Reads every whole record of the file (a trailing partial record is
// ignored). False on a read error.
bool ReadPopSmtpRecords(platform::File& f, std::vector<TPopSmtpRecord>& records) {
  // Reads from the current position, so the file must be freshly opened; records are appended to
  // the vector.
  std::string data;
  char buffer[65536];
  for (;;) {
    size_t got = 0;
    if (f.Read(buffer, sizeof buffer, got) != 0) return false;
    if (got == 0) break;
    data.append(buffer, got);
  }
  const platform::RecordView view(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  for (size_t at = 0; at + kPopSmtpRecordSize <= data.size(); at += kPopSmtpRecordSize) {
    const platform::RecordView rec = view.subspan(at, kPopSmtpRecordSize);
    records.push_back({kPopSmtpAddress.Get(rec), kPopSmtpTime.Get(rec)});
  }
  return true;
}

}  // namespace

// With reg, stores the address with the current time and returns whether that was written. Without
// it, tells whether the address was registered within the validity time: with 45 minutes, a login
// at 10:00 counts at 10:30 but not at 10:50.
bool CheckPopBeforeSmtp(const std::string& address, bool reg) {
  // Held over reading, choosing a slot and writing; otherwise two threads could pick the same slot
  // and one registration would be lost.
  TGlobalLockGuard lock(3);
  try {
    const std::string fileName = GetConfigDir() + kPopSmtpFileName;
    const platform::TDateTime now = platform::NowLocal();
    const double validity = ValidityDays();
    platform::File f;
    std::vector<TPopSmtpRecord> records;
    if (!reg) {
      if (f.Open(fileName, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting) != 0) return false;
      if (!ReadPopSmtpRecords(f, records)) return false;
      // The first match decides. Registration never writes behind an address's first record, so
      // that one is its newest.
      for (const TPopSmtpRecord& r : records)
        if (r.address == address) return r.time + validity >= now;
      return false;
    }
    if (f.Open(fileName, false, platform::FileAccess::ReadWrite, platform::FileCreate::OpenOrCreate) != 0)
      return false;
    if (!ReadPopSmtpRecords(f, records)) return false;
    // Starts as the append position. The first record that has the same address or has expired is
    // reused instead, which keeps the file from growing with old entries.
    size_t slot = records.size();
    for (size_t i = 0; i < records.size(); ++i) {
      if (records[i].address == address || records[i].time + validity < now) {
        slot = i;
        break;
      }
    }
    // Zero-filled, so the bytes behind a short address are defined in the file.
    std::array<uint8_t, kPopSmtpRecordSize> rec{};
    kPopSmtpAddress.Set(rec, address);
    kPopSmtpTime.Set(rec, now);
    // The slot counts whole records, so an append overwrites a partial record left at the end.
    if (f.Seek(int64_t(slot * kPopSmtpRecordSize)) != 0) return false;
    if (f.Write(rec.data(), rec.size()) != 0) return false;
    // A write error may show only on closing, so it decides the result too.
    return f.Close() == 0;
  } catch (...) {
    return false;
  }
}

// ---- Addresses ----------------------------------------------------------------------------

bool TestAddressListLocal(const std::string& list, int count, bool anyMode) {
  // Without a count, only the first item of a non-empty list is tested.
  if (count <= 0) {
    if (list.empty()) return false;
    count = 1;
  }
  bool result = false;
  for (int i = 0; i < count; ++i) {
    std::string domain = GetEmailDomain(GetFieldByIndex(list, i, ';'));
    // An address without a domain is taken to belong to the first domain.
    if (domain.empty()) domain = GetDomainNameByIndex(0);
    result = IsLocalDomain(domain);
    // Stops once the answer is settled. In any mode the first local item gives true; otherwise the
    // first foreign item gives false, so true means that all tested items are local.
    if (result == anyMode) break;
  }
  return result;
}

// Splits at the first "@". The domain is lower-cased while the alias keeps its case; without "@"
// the domain is the first configured one, or empty with noDefaultDomain.
void SplitAddressAliasDomain(const std::string& address, std::string& alias, std::string& domain,
                             bool noDefaultDomain) {
  const std::string bare = ExtractEmailAddress(address, true);
  const size_t at = bare.find('@');
  if (at != std::string::npos) {
    alias = bare.substr(0, at);
    domain = LowerCase(std::string_view(bare).substr(at + 1));
  } else {
    alias = bare;
    domain = noDefaultDomain ? std::string() : GetDomainNameByIndex(0);
  }
}

std::string FormatSenderForLog(std::string_view sender) {
  std::string out(sender);
  if (!out.empty() && out.back() == ';') out.pop_back();
  // "<>" is how SMTP writes the empty sender; a lone ";" ends up here too.
  if (out.empty()) return "<>";
  return Short(std::move(out));
}
