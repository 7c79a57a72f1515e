// Delivery of collected messages, in four parts: the session record and
// the UIDL lists and files; the header reading and the multi-drop
// recipients; the hand-over of a message (pipeline, local folder or
// deletion); the failure notice and the small texts.
#include "delivery/collection/CollectedDelivery.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>

#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/DomainUnit.h"
#include "core/FolderSizeUnit.h"
#include "core/IMAPFolderUnit.h"
#include "core/MatchBounds.h"
#include "core/MessageFileWriter.h"
#include "core/MessageTexts.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "core/TextHelpers.h"
#include "delivery/collection/DownloadRouting.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/IncomingPipeline.h"
#include "delivery/queue/MessageDelivery.h"
#include "delivery/queue/SystemMessages.h"
#include "delivery/queue/SettleStep.h"
#include "delivery/storage/MailboxStorage.h"
#include "foundation/AddressSyntax.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "foundation/PeerReader.h"
#include "foundation/SocketsUnit.h"
#include "foundation/StringUnit.h"
#include "platform/Digest.h"
#include "platform/FileSystem.h"
#include "platform/Random.h"

namespace {

using CollRec = TPOP3ClientConnection;
using CollCtx = TSMTPConnectionLayout;

constexpr int32_t kCollectTempFolder = 22;
constexpr int32_t kCollectMailRoot = 23;
constexpr uint8_t kCollectLogKind = 1;  // the POP3 log
constexpr size_t kUidMax = 127;
constexpr size_t kLogCut = 64;
// The header block read from a message: at most this many bytes.
constexpr size_t kCollectedHeaderMax = 256 * 1024;
// Bytes of a downloaded message read per step while looking for its header end.
constexpr size_t kHeaderReadStep = 8192;

// ---- Session record and UIDL lists ----

// The remote-account setting of the record (field of TRASettings).
template <typename F>
auto CollRA(const TPOP3ClientConnection& rec, const F& field) {
  return field.Get(platform::RecordView(rec.bytes.data() + CollRec::kRemoteAccount.offset, kRemoteAccountSize));
}

// True for a text of decimal digits with a value from 1 to INT32_MAX.
bool CollPositiveNumber(const std::string& text, int32_t& value) {
  if (text.empty() || text.size() > 10) return false;
  int64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  if (v <= 0 || v > INT32_MAX) return false;
  value = int32_t(v);
  return true;
}

// The side file of the record's base with suffix, or empty when the base
// is empty or lies outside the configuration folder.
std::string CollectSideFile(const TPOP3ClientConnection& rec, const char* suffix) {
  std::string base;
  if (!ResolveRemoteAccountBase(CollRA(rec, TRASettings::kSideFileBase), base)) return std::string();
  return base + suffix;
}

// ---- Message headers ----

// One header field: the lower-cased name (without ":"), the value with
// its continuation lines unfolded (each line's first character as one
// blank) and trimmed, and the raw value (line ends kept).
struct TCollectedField {
  std::string name;
  std::string value;
  std::string raw;
};

// The header block of a message file up to its empty line (at most
// kCollectedHeaderMax bytes); empty when the file cannot be read.
std::string ReadCollectedHeaderBlock(const std::string& fileName) {
  platform::File f;
  if (f.Open(fileName, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting) != 0) return {};
  std::string text;
  char buffer[kHeaderReadStep];
  while (text.size() < kCollectedHeaderMax) {
    size_t got = 0;
    if (f.Read(buffer, sizeof buffer, got) != 0 || got == 0) break;
    const size_t searchFrom = text.size() < 3 ? 0 : text.size() - 3;
    text.append(buffer, got);
    size_t end = text.find("\n\r\n", searchFrom);
    const size_t lf = text.find("\n\n", searchFrom);
    if (end == std::string::npos || (lf != std::string::npos && lf < end)) end = lf;
    if (text.compare(0, 2, "\r\n") == 0 || text.compare(0, 1, "\n") == 0) return {};
    if (end != std::string::npos) {
      text.resize(end + 1);
      return text;
    }
  }
  if (text.size() > kCollectedHeaderMax) text.resize(kCollectedHeaderMax);
  return text;
}

std::vector<TCollectedField> ParseCollectedHeader(const std::string& block) {
  std::vector<TCollectedField> fields;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = block.find('\n', pos);
    if (end == std::string::npos) end = block.size();
    std::string line = block.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos = end + 1;
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      if (!fields.empty()) {
        fields.back().value += " " + line.substr(1);
        fields.back().raw += "\r\n" + line;
      }
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    TCollectedField f;
    f.name = LowerCase(Trim(line.substr(0, colon)));
    f.raw = line.substr(colon + 1);
    f.value = f.raw;
    fields.push_back(std::move(f));
  }
  for (TCollectedField& f : fields) f.value = TrimWhiteSpace(f.value);
  return fields;
}

// Every value of the field name (lower-case, without ":"), in order.
std::vector<const TCollectedField*> CollFieldsNamed(const std::vector<TCollectedField>& fields,
                                                const std::string& name) {
  std::vector<const TCollectedField*> out;
  for (const TCollectedField& f : fields)
    if (f.name == name) out.push_back(&f);
  return out;
}

std::string CollFirstValue(const std::vector<TCollectedField>& fields, const std::string& name, bool& found) {
  for (const TCollectedField& f : fields)
    if (f.name == name) {
      found = true;
      return f.value;
    }
  found = false;
  return std::string();
}

std::string CollDecoded(const std::string& value) { return DecodeHeaderWords(value, hdmUtf8, false); }

// All values of the field joined by "; ", decoded; empty when absent.
std::string CollJoinedDecoded(const std::vector<TCollectedField>& fields, const std::string& name) {
  std::string out;
  for (const TCollectedField* f : CollFieldsNamed(fields, name)) {
    if (!out.empty()) out += "; ";
    out += CollDecoded(f->value);
  }
  return out;
}

// A header name as a lookup key: lower-case, without its ":".
std::string CollFieldKey(std::string name) {
  name = Trim(name);
  if (!name.empty() && name.back() == ':') name.pop_back();
  return LowerCase(Trim(name));
}

// ---- Multi-drop recipients ----

// The candidate text of the header-list file (setting 232): every named
// header's values, then the envelope headers.
std::string EnvelopeCandidates(const TPOP3ClientConnection& rec, const std::vector<TCollectedField>& fields) {
  std::string text;
  std::vector<std::string> lines;
  const std::string listFile = CollectSideFile(rec, ".hdr");
  if (!listFile.empty() && TryLoadFileLines(listFile, lines))
    for (const std::string& line : lines) {
      const std::string name = StripLineComments(line);
      if (name.empty()) continue;
      const std::string part = CollJoinedDecoded(fields, CollFieldKey(name));
      if (part.empty()) continue;
      if (!text.empty()) text += ";";
      text += part;
    }
  if (!text.empty()) return text;
  for (const char* name : {"x-envelope-to", "x-rcpt-to", "delivered-to"}) {
    text = CollJoinedDecoded(fields, name);
    if (!text.empty()) return text;
  }
  return text;
}

// The Received "for" candidate (setting 231 off): with setting 236 the
// first address of a local domain, else the last address.
std::string ReceivedCandidates(const TPOP3ClientConnection& rec, const std::vector<TCollectedField>& fields) {
  std::string values;
  for (const TCollectedField* f : CollFieldsNamed(fields, "received")) {
    values += f->raw;
    values += '\xFF';
  }
  if (values.empty()) return std::string();
  if (!CollRA(rec, TRASettings::kSwitch1270)) {
    std::string last;
    ParseReceivedForAddress(values, false, last);
    return last;
  }
  std::string all;
  ParseReceivedForAddress(values, true, all);
  TStringArray items;
  SplitToArray(all, ';', items, true);
  for (const std::string& a : items)
    if (IsLocalDomain(GetEmailDomain(a))) return a;
  return std::string();
}

// The domain mapping file (setting 237): the new domain of the first line
// whose domain (after any text and "@") equals the address's; empty in
// the line means the default domain. False when no line maps it.
bool MapCollectedDomain(const TPOP3ClientConnection& rec, std::string& address) {
  const size_t at = address.find('@');
  if (at == std::string::npos) return false;
  const std::string file = CollectSideFile(rec, ".dom");
  std::vector<std::string> lines;
  if (file.empty() || !TryLoadFileLines(file, lines)) return false;
  const std::string domain = address.substr(at + 1);
  for (const std::string& line : lines) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string left = line.substr(0, eq);
    const size_t leftAt = left.find('@');
    if (leftAt != std::string::npos) left.erase(0, leftAt + 1);
    if (!SameText(Trim(left), domain)) continue;
    std::string mapped = Trim(line.substr(eq + 1));
    if (mapped.empty()) mapped = CollRA(rec, TRASettings::kDomain);
    address = address.substr(0, at + 1) + mapped;
    return true;
  }
  return false;
}

// Appends "address;" unless the list holds the address already.
void AddCollectedRecipient(std::string& list, const std::string& address) {
  TStringArray items;
  SplitToArray(list, ';', items, true);
  for (const std::string& item : items)
    if (SameText(item, address)) return;
  list += address + ";";
}

// One address text of the candidate list: display name, else the address
// mapped and kept when local.
void TakeCollectedAddress(const TPOP3ClientConnection& rec, uint8_t mode, const std::string& addressText,
                          const std::string& displayText, std::string& recipients, bool& handled) {
  if (!CollRA(rec, TRASettings::kSwitch1053)) {
    std::string display = displayText;
    display.erase(std::remove(display.begin(), display.end(), '"'), display.end());
    display = Trim(display);
    TUserSettings account;
    std::string domain;
    if (!display.empty() && FindAccountByNameText(display, account.bytes, domain)) {
      const std::string alias = FirstItem(TUserSettings::kAliases.Get(account.bytes));
      if (!alias.empty()) {
        AddCollectedRecipient(recipients, alias + "@" + domain);
        handled = true;
        return;
      }
    }
  }
  std::string address = ExtractEmailAddress(Trim(addressText), true);
  if (address.empty()) return;
  const std::string defaultDomain = CollRA(rec, TRASettings::kDomain);
  if (address.find('@') == std::string::npos && !defaultDomain.empty()) address += "@" + defaultDomain;
  if (CollRA(rec, TRASettings::kSwitch1272)) {
    const std::string routingFile = CollectSideFile(rec, ".rt");
    if (RouteDomainDownload(address, routingFile, false)) address = ExtractEmailAddress(address, true);
  }
  if (CollRA(rec, TRASettings::kSwitch1271)) MapCollectedDomain(rec, address);

  TUserSettings account;
  if (FindAccountByAddress(address, account.bytes, true)) {
    AddCollectedRecipient(recipients, address);
    handled = true;
    return;
  }
  const std::string domain = GetEmailDomain(address);
  if (domain.empty() || !IsLocalDomain(domain)) return;
  if (mode != 0) {
    AddCollectedRecipient(recipients, address);
    return;
  }
  TDomainSettings record;
  if (!LoadDomainByName(domain, record.bytes)) return;
  const uint8_t type = TDomainSettings::kDomainType.Get(record.bytes);
  if (type != 3 && type != 4) return;
  const std::string relay = FirstItem(TDomainSettings::kDomainValue.Get(record.bytes));
  AddCollectedRecipient(recipients, relay.empty() ? address : "@" + relay + ":" + address);
  handled = true;
}

void DetectMultiDropFromFields(const TPOP3ClientConnection& rec, const std::vector<TCollectedField>& fields,
                               uint8_t mode, std::string& recipients, bool& handled) {
  std::string candidates;
  if (CollRA(rec, TRASettings::kSwitch1052)) candidates = EnvelopeCandidates(rec, fields);
  if (candidates.empty() && !CollRA(rec, TRASettings::kSwitch1051)) candidates = ReceivedCandidates(rec, fields);
  if (candidates.empty()) {
    for (const char* name : {"to", "cc"}) {
      bool found = false;
      const std::string value = StripParenComments(CollDecoded(CollFirstValue(fields, name, found)), false);
      if (value.empty()) continue;
      if (!candidates.empty()) candidates += ",";
      candidates += value;
    }
  }
  std::vector<std::string> addresses, names;
  SplitAddressList(candidates, &addresses, &names);
  for (size_t i = 0; i < addresses.size(); ++i)
    TakeCollectedAddress(rec, mode, addresses[i], i < names.size() ? names[i] : std::string(), recipients,
                         handled);
}

// ---- Hand-over ----

// text without one trailing ";", cut to 64 characters plus "..." when longer.
std::string CollectLogCut(std::string text) {
  if (!text.empty() && text.back() == ';') text.pop_back();
  if (text.size() > kLogCut) text = text.substr(0, kLogCut) + "...";
  return text;
}

std::string CollSocketPeer(TCustomWinSocket* socket) {
  if (!socket) return "SYSTEM";
  try {
    const std::string peer = socket->GetPeerAddress();
    return peer.empty() ? std::string("SYSTEM") : peer;
  } catch (...) {
    return "SYSTEM";
  }
}

// A remote folder name usable below the local folder: "/" as "\", no
// empty, "." or ".." part. Empty when it is not usable.
std::string CollSafeRemoteFolder(std::string remote) {
  std::replace(remote.begin(), remote.end(), '/', '\\');
  if (remote.empty()) return remote;
  TStringArray parts;
  SplitToArray(remote, '\\', parts, false);
  if (remote.back() == '\\') parts.push_back(std::string());
  for (const std::string& part : parts)
    if (part.empty() || part == "." || part == "..") return std::string();
  return remote;
}

// Moves the downloaded file into folder (created first); its new path, or
// empty when the move failed. The downloaded file is in spool form
// (dot-stuffed), as a POP3-layout folder keeps a message; an IMAP-layout
// folder keeps it without the stuffing, so there it is stored un-stuffed
// (its time kept) and the download removed.
std::string MoveToCollectorFolder(const std::string& file, const std::string& folder, bool imap) {
  ForceDirectoriesByName(folder, false);
  const std::string ending = imap ? ".imap" : "p.tmp";
  std::string name = file.substr(FolderPartOf(file).size());
  std::string target = folder + name;
  const bool keep = name.size() >= ending.size() && SameText(name.substr(name.size() - ending.size()), ending);
  // A kept name never replaces a message already in the folder.
  if (!keep || FileExistsByName(target, false)) target = MakeUniqueFileName(folder, ending, true, false, true);
  if (target.empty()) return std::string();
  if (!imap) return RenameFileTracked(file, target, false) ? target : std::string();
  int error = 0;
  if (!StoreIMAPMessageFile(target, file, &error)) {
    // A name taken meanwhile: one more, never over a message.
    if (error != EEXIST) return std::string();
    target = MakeUniqueFileName(folder, ending, true, false, true);
    if (target.empty() || !StoreIMAPMessageFile(target, file)) return std::string();
  }
  DeleteFileTracked(file);
  TouchFlagsExt(folder);
  return target;
}

// Records the alias and domain of a single-recipient message (domain
// migration).
void RecordMigrationAddress(TPOP3ClientConnection& rec, std::string recipients) {
  if (!recipients.empty() && recipients.back() == ';') recipients.pop_back();
  if (recipients.empty() || recipients.find(';') != std::string::npos) return;
  std::string alias, domain;
  SplitAddressAliasDomain(ExtractEmailAddress(recipients, true), alias, domain, true);
  if (alias.empty() || domain.empty()) return;
  if (rec.Get(CollRec::kDomain).empty()) rec.Set(CollRec::kDomain, LowerCase(domain));
  const std::string item = LowerCase(alias);
  std::string aliases = rec.Get(CollRec::kAliases);
  if ((";" + aliases).find(";" + item + ";") != std::string::npos) return;
  aliases += item + ";";
  if (aliases.size() <= CollRec::kAliases.capacity) rec.Set(CollRec::kAliases, aliases);
}

}  // namespace

// ---- Session record ----

TRASettings TPOP3ClientConnection::RemoteAccount() const {
  TRASettings ra;
  std::memcpy(ra.bytes.data(), bytes.data() + kRemoteAccount.offset, kRemoteAccountSize);
  return ra;
}

void TPOP3ClientConnection::SetRemoteAccount(const TRASettings& ra) {
  std::memcpy(bytes.data() + kRemoteAccount.offset, ra.bytes.data(), kRemoteAccountSize);
}

void TPOP3ClientConnection::Clear() {
  bytes.fill(0);
  lastReply.clear();
  messageIds.clear();
  messageIdSet.clear();
}

// ---- UIDL lists ----

namespace {

// The key of the UIDL lists' hashes: random, made once for the process.
const std::array<uint8_t, 16>& UidlHashKey() {
  static const std::array<uint8_t, 16> key = [] {
    std::array<uint8_t, 16> k{};
    platform::RandomBytes(k.data(), k.size());
    return k;
  }();
  return key;
}

uint64_t UidlHash(std::string_view text) { return platform::SipHash24(UidlHashKey(), text); }

}  // namespace

size_t TUIDLList::TNumberHash::operator()(int32_t n) const {
  const char bytes[4] = {char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
  return size_t(UidlHash(std::string_view(bytes, sizeof bytes)));
}

void TUIDLList::Clear() {
  entries_.clear();
  slots_.clear();
  first_.clear();
  indexed_ = false;
  next_ = 0;
  numbers_.clear();
  sparseNumbers_.clear();
  count_ = 0;
  work_ = 0;
  uidHeap_ = 0;
}

size_t TUIDLList::HeldBytes() const {
  // A map node: the pair, the next pointer and the cached hash.
  constexpr size_t kNode = sizeof(std::pair<const int32_t, size_t>) + 2 * sizeof(void*);
  return entries_.capacity() * sizeof(TUIDLEntry) + uidHeap_ + slots_.capacity() * sizeof(uint64_t) +
         first_.capacity() + numbers_.capacity() * sizeof(uint32_t) + sparseNumbers_.size() * kNode +
         sparseNumbers_.bucket_count() * sizeof(void*);
}

void TUIDLList::BuildIndex() const {
  // At most half the slots in use, with room for the next few entries.
  size_t size = 16;
  while ((entries_.size() + 1) * 2 > size) size *= 2;
  slots_.assign(size, 0);
  first_.assign(entries_.size(), 0);
  work_ += size;
  indexed_ = true;
  // In entry order, so the first entry of a uid takes its slot.
  for (size_t i = 0; i < entries_.size(); ++i) IndexEntry(i);
}

void TUIDLList::IndexEntry(size_t index) const {
  const std::string& uid = entries_[index].uid;
  if (uid.empty()) return;
  if ((entries_.size() + 1) * 2 > slots_.size()) {
    // Grown and filled again in entry order (this entry among them).
    BuildIndex();
    return;
  }
  const uint64_t hash = UidlHash(uid);
  const uint64_t tag = hash >> 32;
  const size_t mask = slots_.size() - 1;
  for (size_t i = size_t(hash) & mask;; i = (i + 1) & mask) {
    ++work_;
    const uint64_t slot = slots_[i];
    if (slot == 0) {
      slots_[i] = (tag << 32) | uint64_t(index + 1);
      first_[index] = 1;
      return;
    }
    if ((slot >> 32) == tag && entries_[size_t(slot & 0xFFFFFFFFu) - 1].uid == uid) return;
  }
}

void TUIDLList::Add(const TUIDLEntry& entry) {
  entries_.push_back(entry);
  uidHeap_ += HeldCost(entries_.back().uid) - sizeof(std::string);
  // Without an index yet, the first lookup makes it for every entry.
  if (!indexed_) return;
  first_.push_back(0);
  IndexEntry(entries_.size() - 1);
}

const TUIDLEntry* TUIDLList::Find(const std::string& uid) const {
  if (entries_.empty() || uid.empty()) return nullptr;
  if (!indexed_) BuildIndex();
  if (next_ < entries_.size() && first_[next_] && entries_[next_].uid == uid) return &entries_[next_++];
  const uint64_t hash = UidlHash(uid);
  const uint64_t tag = hash >> 32;
  const size_t mask = slots_.size() - 1;
  for (size_t i = size_t(hash) & mask;; i = (i + 1) & mask) {
    ++work_;
    const uint64_t slot = slots_[i];
    if (slot == 0) return nullptr;
    if ((slot >> 32) == tag) {
      const size_t at = size_t(slot & 0xFFFFFFFFu) - 1;
      if (entries_[at].uid == uid) {
        next_ = at + 1;
        return &entries_[at];
      }
    }
  }
}

size_t TUIDLList::EntryOfNumber(int32_t n) const {
  ++work_;
  if (n >= 1 && size_t(n) < numbers_.size()) {
    const uint32_t at = numbers_[size_t(n)];
    if (at) return at - 1;
  }
  if (sparseNumbers_.empty()) return SIZE_MAX;
  // The numbers sharing its bucket are compared with it.
  work_ += sparseNumbers_.bucket_size(sparseNumbers_.bucket(n));
  auto it = sparseNumbers_.find(n);
  return it == sparseNumbers_.end() ? SIZE_MAX : it->second;
}

std::string TUIDLList::UidOf(int32_t n) const {
  const size_t at = EntryOfNumber(n);
  return at == SIZE_MAX ? std::string() : entries_[at].uid;
}

void TUIDLList::SetUid(int32_t n, const std::string& uid) {
  if (n < 1 || n > count_) return;
  const size_t existing = EntryOfNumber(n);
  if (existing != SIZE_MAX) {
    // A later line for the same message replaces its uid; the index, if
    // there is one, is made again at the next lookup.
    uidHeap_ -= HeldCost(entries_[existing].uid) - sizeof(std::string);
    entries_[existing].uid = uid;
    uidHeap_ += HeldCost(entries_[existing].uid) - sizeof(std::string);
    indexed_ = false;
    return;
  }
  const size_t index = entries_.size();
  const size_t denseLimit = 4 * (index + 1) + 1024;
  if (size_t(n) < numbers_.size() || size_t(n) <= denseLimit) {
    if (size_t(n) >= numbers_.size())
      numbers_.resize(std::max(size_t(n) + 1, std::min(numbers_.size() * 2, denseLimit + 1)), 0);
    numbers_[size_t(n)] = uint32_t(index + 1);
  } else {
    sparseNumbers_.emplace(n, index);
  }
  Add(TUIDLEntry{uid, 0, 0, n});
}

void TUIDLList::StartServerList(int32_t count) {
  Clear();
  count_ = std::max<int32_t>(count, 0);
}

namespace {

// Blanks and control bytes off both ends, as Trim takes them.
std::string_view UidlTrim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 32) s.remove_suffix(1);
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 32) s.remove_prefix(1);
  return s;
}

}  // namespace

namespace {

// A line of a UIDL file up to this many bytes is read whole; a longer one
// (a key an older version wrote with a long folder name) is read as it
// streams by, its key made bounded on the way.
constexpr size_t kUIDLLineKept = 4096;
// A UIDL file is read this many bytes at a time.
constexpr size_t kUIDLReadPiece = 64 * 1024;
// The date and size words of a long line: at most this much of them.
constexpr size_t kUIDLRestKept = 64;

// One line read whole: "uid date size", the words parted by runs of
// blanks and trimmed. A line of more than three words is one an older
// version wrote for a key holding blanks: the key is all before the date
// and the size, in today's form. A key longer than a bounded one is made
// bounded (BoundUIDLKey).
void TakeUIDLFileLine(std::string_view whole, TUIDLList& list) {
  const std::string_view line = UidlTrim(whole);
  std::string_view first[3];  // the first three words
  std::string_view last[2];   // the last two, and where the first of them starts
  size_t lastStart = 0, nextStart = 0;
  size_t found = 0;
  for (size_t i = 0; i < line.size();) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) {
      const std::string_view word = UidlTrim(line.substr(i, j - i));
      if (found < 3) first[found] = word;
      last[0] = last[1];
      lastStart = nextStart;
      last[1] = word;
      nextStart = i;
      ++found;
    }
    i = j;
  }
  TUIDLEntry e;
  if (found > 3) {
    e.uid = EncodeUIDLWord(std::string(UidlTrim(line.substr(0, lastStart))));
    e.date = uint32_t(TextToInteger(last[0], true));
    e.size = uint32_t(TextToInteger(last[1], true));
  } else {
    e.uid = std::string(first[0]);
    e.date = uint32_t(TextToInteger(first[1], true));
    e.size = uint32_t(TextToInteger(first[2], true));
  }
  // A key of the form an older version wrote for a long folder name or
  // uid ("folder/uid", whole) is read as today's bounded key.
  if (e.uid.size() > kUIDLWordMax) {
    const size_t slash = e.uid.rfind('/');
    if (slash != std::string::npos)
      e.uid = BoundUIDLWord(e.uid.substr(0, slash)) + "/" + BoundUIDLWord(e.uid.substr(slash + 1));
  }
  list.Add(e);
}

// A line longer than kUIDLLineKept, read as it streams by: its first word
// is the key, "folder/uid" of an older version. The bytes before its last
// "/" are digested as they come (the folder's bounded key word), those
// after it kept up to kUIDLWordMax bytes (the uid); then the date and
// size. A key that cannot be read so (no "/", a uid longer than that) is
// dropped: the message it named counts as new.
class TLongUIDLLine {
public:
  void Add(std::string_view bytes) {
    for (const char c : bytes) {
      if (inRest_) {
        if (rest_.size() < kUIDLRestKept) rest_ += c;
      } else if (c == ' ') {
        inRest_ = started_;
      } else if (!started_ && static_cast<unsigned char>(c) < 32) {
        // blanks before the key
      } else if (c == '/') {
        // The part before this "/" is the folder's: all of it digested.
        Commit();
        slashBefore_ = true;
      } else {
        started_ = true;
        tail_ += c;
        // Too long for a uid: it can only be the folder's, if a "/" follows.
        if (tail_.size() > kUIDLWordMax) Commit();
      }
      if (c == '/') started_ = true;
    }
  }
  void Finish(TUIDLList& list) const {
    if (!slashBefore_) return;
    TUIDLEntry e;
    e.uid = folder_.Key() + "/" + tail_;
    const std::string_view rest = UidlTrim(rest_);
    const size_t blank = rest.find(' ');
    e.date = uint32_t(TextToInteger(UidlTrim(rest.substr(0, blank)), true));
    e.size = uint32_t(
        TextToInteger(blank == std::string_view::npos ? std::string_view() : UidlTrim(rest.substr(blank + 1)), true));
    list.Add(e);
  }

private:
  // folder_ takes the "/" before tail_ (if one is pending) and tail_.
  void Commit() {
    if (slashBefore_) folder_.Add("/");
    folder_.Add(tail_);
    tail_.clear();
    slashBefore_ = false;
  }
  TUIDLWordDigest folder_;  // every key byte before slashBefore_ and tail_
  std::string tail_;        // the key's bytes since the last "/" (or since Commit)
  std::string rest_;
  bool slashBefore_ = false;  // a "/" before tail_ that folder_ has not taken
  bool started_ = false;
  bool inRest_ = false;
};

}  // namespace

bool LoadUIDLList(const std::string& text, int32_t count, bool fromFile, TUIDLList& list, size_t memoryCap) {
  list.Clear();
  if (fromFile) {
    // Read a piece at a time, never whole: the memory follows the entries
    // kept, each bounded, whatever the file's lines hold.
    std::string name;
    platform::File in;
    if (!ResolveRemoteAccountBase(text, name) || in.Open(name, false, platform::FileAccess::Read,
                                                         platform::FileCreate::OpenExisting) != 0)
      return true;
    std::string piece(kUIDLReadPiece, '\0');
    std::string line;
    std::unique_ptr<TLongUIDLLine> longLine;
    for (;;) {
      size_t got = 0;
      if (in.Read(piece.data(), piece.size(), got) != 0) got = 0;
      const std::string_view all(piece.data(), got);
      for (size_t start = 0; start < all.size();) {
        size_t end = all.find('\n', start);
        const bool lineEnds = end != std::string_view::npos;
        if (!lineEnds) end = all.size();
        const std::string_view part = all.substr(start, end - start);
        start = end + 1;
        if (longLine) {
          longLine->Add(part);
        } else if (line.size() + part.size() > kUIDLLineKept) {
          longLine = std::make_unique<TLongUIDLLine>();
          longLine->Add(line);
          longLine->Add(part);
          std::string().swap(line);
        } else {
          line.append(part);
        }
        if (lineEnds) {
          if (longLine) {
            longLine->Finish(list);
            longLine.reset();
          } else {
            TakeUIDLFileLine(line, list);
          }
          line.clear();
        }
      }
      if (got == 0) break;
    }
    // A last line without its LF counts.
    if (longLine)
      longLine->Finish(list);
    else if (!line.empty())
      TakeUIDLFileLine(line, list);
    return true;
  }
  list.StartServerList(count);
  // A line at a time: the reply is never held again as a list of lines.
  const std::string_view all = text;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    const std::string line = Trim(std::string(all.substr(start, end - start)));
    start = end + 1;
    int32_t n = 0;
    if (!CollPositiveNumber(GetTokenByIndex(line, 0, ' '), n)) continue;
    list.SetUid(n, CutTo(GetTokenByIndex(line, 1, ' '), kUidMax));
    if (list.HeldBytes() > memoryCap) {
      list.Clear();
      return false;
    }
  }
  return true;
}

std::string EncodeUIDLWord(const std::string& text, bool slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || c == '%' || (slash && c == '/')) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

void TUIDLWordDigest::Add(std::string_view bytes) {
  while (!bytes.empty()) {
    if (block_.size() == kBlock) {
      chain_ = platform::Digest(platform::DigestKind::Sha256, chain_ + block_);
      block_.clear();
    }
    const size_t take = std::min(bytes.size(), kBlock - block_.size());
    block_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
}

std::string TUIDLWordDigest::Key() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string digest = platform::Digest(platform::DigestKind::Sha256, chain_ + block_);
  std::string out = "%%";
  for (const char ch : digest) {
    const unsigned char c = static_cast<unsigned char>(ch);
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string BoundUIDLWord(std::string word) {
  if (word.size() <= kUIDLWordMax) return word;
  TUIDLWordDigest digest;
  digest.Add(word);
  return digest.Key();
}

bool IsNewUIDL(const std::string& uid, const TUIDLList& list, uint32_t& date, uint32_t& size) {
  if (uid.empty()) return true;
  const TUIDLEntry* e = list.Find(uid);
  if (!e) return true;
  date = e->date;
  size = e->size;
  return false;
}

void AppendUIDLEntry(const std::string& fileName, const std::string& uid, uint32_t date, uint32_t size) {
  TUIDLAppender appender;
  appender.Append(fileName, uid, date, size);
}

void TUIDLAppender::Append(const std::string& fileName, const std::string& uid, uint32_t date, uint32_t size) {
  if (uid.empty()) return;
  if (!file_.IsOpen() || fileName != name_) {
    Close();
    std::string name;
    if (!ResolveRemoteAccountBase(fileName, name)) return;
    if (file_.Open(name, false, platform::FileAccess::Write, platform::FileCreate::OpenOrCreate) != 0) {
      ForceDirectoriesByName(FolderPartOf(name), false);
      if (file_.Open(name, false, platform::FileAccess::Write, platform::FileCreate::OpenOrCreate) != 0) return;
    }
    name_ = fileName;
  }
  const std::string line = uid + " " + std::to_string(date) + " " + std::to_string(size) + "\r\n";
  // At the end as it is now, whatever was written meanwhile: under the
  // file's lock from the look at its end to the write, so that a second
  // session on the account (another process) never writes over the line.
  if (platform::LockFile(file_, true) != 0) return;
  int64_t end = 0;
  if (file_.Size(end) == 0 && file_.Seek(end) == 0) {
    // not message data: a line of the UIDL list kept beside the mailbox.
    // A line the disk took only in part (a full disk) is cut off again: the
    // next line would run on from it, and neither key would read back.
    if (file_.Write(line.data(), line.size()) != 0) file_.Truncate(end);
  }
  platform::UnlockFile(file_);
}

void TUIDLAppender::Close() {
  file_.Close();
  name_.clear();
}

// ---- Multi-drop recipients and the collector folder ----

void DetectMultiDropRecipients(const TPOP3ClientConnection& rec, uint8_t mode, std::string& recipients,
                               bool& handled) {
  const auto fields = ParseCollectedHeader(ReadCollectedHeaderBlock(rec.Get(CollRec::kMessageFile)));
  DetectMultiDropFromFields(rec, fields, mode, recipients, handled);
}

std::string GetCollectorFolder(const TPOP3ClientConnection& rec, bool imap) {
  std::string local = rec.Get(CollRec::kLocalFolder);
  if (local.empty()) return std::string();
  std::replace(local.begin(), local.end(), '/', '\\');
  std::string folder;
  ResolvePathWithBase(ConfigText(kCollectMailRoot), local, folder);
  std::replace(folder.begin(), folder.end(), '/', '\\');
  if (folder.empty() || folder.back() != '\\') folder += '\\';
  if (imap) {
    const std::string remote = CollSafeRemoteFolder(rec.Get(CollRec::kRemoteFolder));
    if (!remote.empty()) folder += remote + (remote.back() == '\\' ? "" : "\\");
  }
  return folder;
}

// ---- The hand-over ----

bool DeliverCollectedMessage(TPOP3ClientConnection& rec, const std::string& sender, const std::string& recipients,
                             TCustomWinSocket* socket) {
  const std::string file = rec.Get(CollRec::kMessageFile);
  TSMTPConnection c;
  c.Set(CollCtx::kSender, sender);
  c.Set(CollCtx::kMessageFile, TMessageFileWriter::Adopt(file));
  c.Set(CollCtx::kMessageSize, int32_t(std::min<int64_t>(std::max<int64_t>(GetFileSizeByName(file, false), 0), INT32_MAX)));
  c.Set(CollCtx::kMessageId, GenerateMessageID());
  c.Set(CollCtx::kCollected, true);
  c.Set(CollCtx::kPeerAddress, rec.Get(CollRec::kPeerIP));
  SetMessageRecipients(c, recipients, true);

  const std::string rulesFile = CollectSideFile(rec, kRemoteRulesSuffix);
  bool done = true;
  // One record of the matches stopped at their own bound for the collected
  // message (its remote rules file and its run through the stages), logged
  // once.
  TMatchBoundScope matchBounds(true);
  if (!rulesFile.empty()) NeighbourHooks().ApplyRulesFile(c.bytes.data(), rulesFile, nullptr, "", true);
  if (!c.Get(CollCtx::kDiscard)) {
    TPipelineResult result;
    // A stage's refusal is the system's decision (its report went out); a
    // run that was neither accepted nor refused (code 0 or 1) is a local
    // error: nothing went anywhere. A message the run kept whole (a
    // refusal whose due report could not be sent, or recipients neither
    // queued again nor reported) stays on its server.
    done = (RunIncomingPipeline(c, result, false, true, false) || result.code >= kPipelineSizeLimit) && !c.keptWhole;
    if (!done) DeleteFileTracked(file);
  } else {
    DeleteFileTracked(file);  // a discarded message leaves no file behind
  }
  ResetConnection(c, true);

  if (done)
    WriteServiceLog(CurrentThreadId(), kCollectLogKind, CollSocketPeer(socket),
                    "Client session " + FillMessageText("Message for '%s' delivered to '%s'",
                                                        {CollectLogCut(sender), CollectLogCut(recipients)}));
  return done;
}

TCollectedResult HandleCollectedMessage(TPOP3ClientConnection& rec, bool multiDrop, TCustomWinSocket* socket,
                                        uint8_t mode) {
  TCollectedResult r;
  r.sender = "<>";
  if (mode == 2) multiDrop = true;
  const std::string file = rec.Get(CollRec::kMessageFile);
  const auto fields = ParseCollectedHeader(ReadCollectedHeaderBlock(file));
  bool found = false;

  // The peer IP from the first Received header.
  rec.Set(CollRec::kPeerIP, "");
  const std::string received = CollFirstValue(fields, "received", found);
  const size_t open = received.find('[');
  if (open != std::string::npos) {
    const size_t close = received.find(']', open + 1);
    if (close != std::string::npos) {
      const std::string ip = received.substr(open + 1, close - open - 1);
      if (IsIPAddressPattern(ip)) rec.Set(CollRec::kPeerIP, ip);
    }
  }
  // Duplicates within the session.
  if (CollRA(rec, TRASettings::kSwitch1273)) {
    const std::string id = CollFirstValue(fields, "message-id", found);
    if (!id.empty()) {
      if (!rec.messageIdSet.insert(id).second) {
        DeleteFileTracked(file);
        r.outcome = TCollectedOutcome::Duplicate;
        return r;
      }
      rec.messageIds += ";" + id + ";";
    }
  }
  std::string from = CollFirstValue(fields, "reply-to", found);
  if (!found || from.empty()) from = CollFirstValue(fields, "from", found);
  // The envelope sender every later verdict judges (sender and bypass
  // lists, rules, SPF, the list sender check): the mailbox of the raw field
  // as readers read it, comments skipped; "<>" when it names none or several.
  if (found) {
    const std::string identity = ParseSenderIdentity(from);
    if (!identity.empty()) r.sender = "<" + identity + ">";
  }

  bool handled = false;
  if (multiDrop) DetectMultiDropFromFields(rec, fields, mode, r.recipients, handled);
  bool delivered = true;  // no delivery asked for failed
  std::string copy;       // the recipients' copy beside a folder

  bool folderChosen = false;
  if (mode == 2) {
    RecordMigrationAddress(rec, r.recipients);
    // Nothing is delivered in domain migration: the message goes to the
    // session's folder (the download folder), whatever was found.
    folderChosen = true;
    handled = false;
  } else {
    if (r.recipients.empty()) {
      const std::string target = CollRA(rec, TRASettings::kText64);
      if (target.find('\\') != std::string::npos) {
        rec.Set(CollRec::kLocalFolder, target);
        folderChosen = true;
      } else if (!target.empty()) {
        r.recipients = target;
      }
    }
    const std::string extra = CollRA(rec, TRASettings::kText925);
    if (!extra.empty()) {
      if (!r.recipients.empty() && r.recipients.back() != ';') r.recipients += ";";
      r.recipients += extra;
    }
    if (!Trim(r.recipients).empty()) {
      r.outcome = TCollectedOutcome::Delivered;
      if (folderChosen && !GetCollectorFolder(rec, CollRA(rec, TRASettings::kSwitch1050)).empty()) {
        // The folder keeps the downloaded file; the recipients get a copy,
        // made first and delivered once the folder has taken the file.
        // Beside the download, in the session's own folder.
        copy = MakeUniqueFileName(FolderPartOf(file), ".tmp", true);
        if (copy.empty() || !TMessageFileWriter::CopyNew(file, copy)) {
          if (!copy.empty()) DeleteFileTracked(copy);
          DeleteFileTracked(file);
          r.outcome = TCollectedOutcome::Failed;
          return r;
        }
      } else {
        delivered = DeliverCollectedMessage(rec, r.sender, r.recipients, socket);
      }
    }
  }

  if (handled) {
    if (!delivered) r.outcome = TCollectedOutcome::Failed;
    return r;
  }
  const bool imap = CollRA(rec, TRASettings::kSwitch1050);
  const std::string folder = GetCollectorFolder(rec, imap);
  if ((r.recipients.empty() || folderChosen) && !folder.empty()) {
    r.folder = MoveToCollectorFolder(file, folder, imap);
    if (r.folder.empty()) {
      // The folder cannot take the file (a file in its place, a full
      // disk): the message is not stored, and its copy goes nowhere.
      DeleteFileTracked(file);
      if (!copy.empty()) DeleteFileTracked(copy);
      r.outcome = TCollectedOutcome::Failed;
      return r;
    }
    r.outcome = TCollectedOutcome::Folder;
    if (!copy.empty()) {
      rec.Set(CollRec::kMessageFile, copy);
      if (!DeliverCollectedMessage(rec, r.sender, r.recipients, socket)) r.outcome = TCollectedOutcome::Failed;
      rec.Set(CollRec::kMessageFile, file);
    }
    return r;
  }
  DeleteFileTracked(file);
  if (!delivered)
    r.outcome = TCollectedOutcome::Failed;
  else if (r.outcome != TCollectedOutcome::Delivered)
    r.outcome = TCollectedOutcome::Deleted;
  return r;
}

// ---- Failure notice and texts ----

void NotifyCollectionFailure(uint8_t loginResult, TCollectorAccountState* state) {
  if (!state) return;
  if (loginResult != 2 && loginResult != 3) {
    state->notified = false;
    return;
  }
  const TRASettings& ra = state->remoteAccount;
  const std::string domain = TRASettings::kDomain.Get(ra.bytes);
  if (!TRASettings::kSwitch1268.Get(ra.bytes) || state->notified || domain.empty()) return;
  try {
    TDomainSettings record;
    if (!LoadDomainByName(domain, record.bytes)) return;
    const std::string to = Trim(TDomainSettings::kRedirectAddress.Get(record.bytes));
    if (to.empty()) return;
    state->notified = true;

    const std::string subject = GetMessageText(TMessageText::stRASessionProblems) +
                                TRASettings::kAccountText.Get(ra.bytes) + " " +
                                TRASettings::kText796.Get(ra.bytes) + "@" + TRASettings::kText540.Get(ra.bytes);
    TMessageFileWriter out;
    if (!out.CreateUnique(ConfigText(kCollectTempFolder), ".tmp")) return;
    const TMessageFilePath name = out.Name();
    const SMTPData body = SMTPDataText(
        "\r\n" + subject + "\r\n\r\n" + GetMessageText(TMessageText::stRASessionProblemsDesc) + "\r\n", true);
    const bool ok = WriteSystemMessageHeaders(out, GetReportSender(), to, subject, nullptr, false, false, true) &&
                    WriteSMTPData(out, body);
    out.Close();
    if (!ok) {
      TMessageFileWriter::Delete(name);
      return;
    }
    TSMTPConnection c;
    c.Set(CollCtx::kSender, "<>");
    c.Set(CollCtx::kMessageFile, name);
    c.Set(CollCtx::kMessageId, GenerateMessageID());
    static_cast<void>(DeliverMadeMessage(c, TMadeMark::Notice(), to, true, false, nullptr, "Collection notice"));  // settled by: the made message
    ResetConnection(c, true);
  } catch (const std::exception&) {
    // A notice that cannot be composed is not sent; the session ends as it would.
  }
}

void ParseReceivedForAddress(const std::string& values, bool all, std::string& out) {
  out.clear();
  size_t start = 0;
  while (start <= values.size()) {
    size_t end = values.find('\xFF', start);
    if (end == std::string::npos) end = values.size();
    std::string v = LowerCase(values.substr(start, end - start));
    start = end + 1;
    v.erase(std::remove(v.begin(), v.end(), '\r'), v.end());
    std::replace(v.begin(), v.end(), '\n', ' ');
    std::replace(v.begin(), v.end(), '\t', ' ');
    const size_t pos = v.find("for ");
    if (pos == std::string::npos) continue;
    std::string rest = v.substr(pos + 4);
    rest = rest.substr(0, rest.find(';'));
    const std::string address = ExtractEmailAddress(Trim(rest), true);
    if (address.find('@') == std::string::npos) continue;
    if (all)
      out += address + ";";
    else
      out = address;
  }
}

std::string FormatCollectorSessionStats(const std::string& title, int64_t count, int64_t bytes,
                                        const std::string& status, int64_t elapsedSeconds) {
  if (elapsedSeconds < 0) elapsedSeconds = 0;
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%02lld:%02lld:%02lld", static_cast<long long>(elapsedSeconds / 3600),
                static_cast<long long>(elapsedSeconds / 60 % 60), static_cast<long long>(elapsedSeconds % 60));
  return CutTo("*** " + title + " " + std::to_string(count) + " " + std::to_string(bytes) + " " + elapsed + " " +
                   status,
               255);
}
