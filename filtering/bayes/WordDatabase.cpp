// The word database: the word table (open addressing on the lower-cased
// word), the reading of spam.db and its companion, learning, the shared
// database under global lock 3 and the information record of the settings
// interface.
#include "filtering/bayes/WordDatabase.h"

#include <cmath>
#include <cstring>

#include "core/CommandUnit.h"
#include "core/NeighbourHooks.h"
#include "filtering/settings/AntispamSettings.h"
#include "foundation/FileUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"

namespace {

// The shared database is made, replaced and used under this global lock.
constexpr uint8_t kWordDatabaseGlobalLock = 3;
constexpr char kWordDatabaseFileName[] = "spam.db";
constexpr char kCompanionSuffix[] = ".usr";
// Only this many bytes of a database line count.
constexpr size_t kDatabaseLineLength = 255;
// Must stay well above 257 bytes: Next calls Fill with up to 256 unread bytes in the buffer, and
// Fill needs free room behind them.
constexpr size_t kDatabaseReadChunk = size_t(1) << 18;

// Bytes of 128 or more pass unchanged, so accented letters match only in the same case and the
// result does not depend on a locale.
inline unsigned char LowerByte(char ch) {
  const auto b = static_cast<unsigned char>(ch);
  return (b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b + 32) : b;
}

// FNV-1a over the ASCII-lower-cased bytes.
uint64_t WordHash(std::string_view word) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (char ch : word) h = (h ^ LowerByte(ch)) * 0x100000001b3ull;
  // SlotOf uses only the low bits of the hash; the shift mixes higher bits into them.
  return h ^ (h >> 29);
}

// Must fold case exactly as WordHash does. Otherwise two spellings held equal here would start
// their search at different slots and be stored twice.
bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerByte(a[i]) != LowerByte(b[i])) return false;
  return true;
}

// Lines of a database file: LF or CR LF ended, each cut to its first 255
// bytes. A read error ends the file.
class TDatabaseLineReader {
public:
  explicit TDatabaseLineReader(platform::File& file) : file_(file), buffer_(kDatabaseReadChunk) {}

  // The view points into buffer_ or longLine_ and holds only until the following call. Each round
  // looks for an LF in the unread bytes, then deals with the end of the file, then with an
  // overlong line, and reads more only when none of these settles the line.
  bool Next(std::string_view& line) {
    for (;;) {
      const char* start = buffer_.data() + pos_;
      if (const void* lf = std::memchr(start, '\n', end_ - pos_)) {
        const size_t n = size_t(static_cast<const char*>(lf) - start);
        pos_ += n + 1;
        line = Cut(std::string_view(start, n));
        return true;
      }
      // A last line without LF still counts, while a file that ends in LF gives no extra empty
      // line.
      if (eof_) {
        if (pos_ == end_) return false;
        line = Cut(std::string_view(start, end_ - pos_));
        pos_ = end_;
        return true;
      }
      // With 257 unread bytes and no LF, the line is longer than 255 bytes even if the last one is
      // the CR of its ending, so its first 255 bytes are settled.
      if (end_ - pos_ > kDatabaseLineLength + 1) {
        // A long line: its first bytes are all that count; skip to its end.
        longLine_.assign(start, kDatabaseLineLength);
        // Marking everything as read lets Fill drop the old bytes, so a line of any length is
        // skipped within the same buffer.
        pos_ = end_;
        while (!eof_) {
          Fill();
          if (const void* lf = std::memchr(buffer_.data() + pos_, '\n', end_ - pos_)) {
            pos_ = size_t(static_cast<const char*>(lf) - buffer_.data()) + 1;
            break;
          }
          pos_ = end_;
        }
        line = longLine_;
        return true;
      }
      Fill();
    }
  }

private:
  static std::string_view Cut(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line.substr(0, kDatabaseLineLength);
  }

  // Moves the unread bytes to the front and reads behind them, which invalidates views handed out
  // before. The buffer must have free room: a read of zero bytes is taken as the end of the file.
  void Fill() {
    if (pos_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    size_t got = 0;
    if (file_.Read(buffer_.data() + end_, buffer_.size() - end_, got) != 0 || got == 0) eof_ = true;
    end_ += got;
  }

  platform::File& file_;
  std::vector<char> buffer_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  std::string longLine_;
};

// The TAB-separated fields of a line, in order; missing ones are empty.
class TFieldReader {
public:
  explicit TFieldReader(std::string_view line) : rest_(line) {}
  // For "a TAB b" the calls give "a", "b" and then empty views. done_ tells a finished line from
  // one whose last field is empty.
  std::string_view Next() {
    if (done_) return {};
    const size_t tab = rest_.find('\t');
    std::string_view field = rest_.substr(0, tab);
    if (tab == std::string_view::npos) done_ = true;
    else rest_.remove_prefix(tab + 1);
    return field;
  }

private:
  std::string_view rest_;
  bool done_ = false;
};

int32_t ReadInt32(std::string_view text) { return int32_t(TextToInteger(text)); }

// Signed overflow is undefined in C++, so the sum is made unsigned: 2147483647 + 1 becomes
// -2147483648.
int32_t WrappingAdd(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }

// The whole part of a date-time value is the day and the fraction the time of day: 45000.75 gives
// 45000.
int32_t Today() { return int32_t(std::floor(platform::NowLocal())); }

std::string SpamDatabaseFile() { return GetSpamDir() + kWordDatabaseFileName; }

// The y/m/d date text in the short date form; as read when it is no date.
std::string ShortDateOfDatabase(const std::string& text) {
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  // Three rounds always leave three parts, so the indexes below are valid: "2024/5" gives "2024",
  // "5" and "". Text after a third slash is dropped.
  for (int i = 0; i < 3; ++i) {
    const size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  platform::TDateTime date = 0;
  if (!platform::TryEncodeDate(int(TextToInteger(parts[0])), int(TextToInteger(parts[1])),
                               int(TextToInteger(parts[2])), date))
    return text;
  return platform::ShortDateText(date);
}

struct TSharedWordDatabase {
  std::unique_ptr<TDBWordList> database;
  platform::TDosDateTime fileDate = -1;  // of the file last loaded; -1: none yet
};

// Touched only under global lock 3.
TSharedWordDatabase& Shared() {
  // A function-local static is built on the first call, so this also works when called while other
  // units are still being initialised.
  static TSharedWordDatabase shared;
  return shared;
}

void InstallWordDatabaseHooks(TNeighbourHooks& hooks) {
  ResetSharedWordDatabase();
  hooks.GetSpamDatabaseInfo = GetSpamDatabaseInfo;
}

// Initialised for its effect: it registers the installer during static initialisation.
const bool kWordDatabaseHooksInstalled = AddNeighbourHooksInstaller(InstallWordDatabaseHooks);

}  // namespace

// ---- The word table ---------------------------------------------------------------

void TWordRecord::SetWord(std::string_view text) {
  // At most 32 bytes are kept, so the length fits its byte. The array gets no terminator and may
  // hold old bytes past length; read it through Word().
  length = uint8_t(std::min(text.size(), kMaxWordLength));
  std::memcpy(word, text.data(), length);
}

// Linear probing: gives the slot of word, or the empty slot where it belongs. With 16 slots and
// low hash bits 15 it tries 15, then 0, then 1. The slot count must be a power of two for the
// mask, and a free slot must exist or a search for an absent word would not end; Add keeps at
// least half of them free.
size_t TWordTable::SlotOf(std::string_view word, uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = size_t(hash) & mask;; i = (i + 1) & mask) {
    const uint32_t s = slots_[i];
    if (s == 0 || SameWord(records_[s - 1].Word(), word)) return i;
  }
}

const TWordRecord* TWordTable::Find(std::string_view word) const {
  // Also covers a table whose slot array is not made yet, where SlotOf would have no slot to read.
  if (records_.empty()) return nullptr;
  const uint32_t s = slots_[SlotOf(word, WordHash(word))];
  return s ? &records_[s - 1] : nullptr;
}

TWordRecord* TWordTable::Find(std::string_view word) {
  return const_cast<TWordRecord*>(static_cast<const TWordTable*>(this)->Find(word));
}

void TWordTable::Reserve(size_t words) {
  records_.reserve(words);
  // At least two slots per word, rounded up to a power of two: 9 words need 18 and get 32.
  size_t want = 16;
  while (want < words * 2) want *= 2;
  if (want > slots_.size()) {
    // The mask changes with the size, so each record has to be placed again. The records keep
    // their indexes; only the slots are rebuilt.
    slots_.assign(want, 0);
    for (size_t r = 0; r < records_.size(); ++r)
      slots_[SlotOf(records_[r].Word(), WordHash(records_[r].Word()))] = uint32_t(r + 1);
  }
}

// An empty table starts with 16 slots. The ninth word needs 18, so Grow reserves for 16 words and
// gets 32 slots.
void TWordTable::Grow() { Reserve(std::max<size_t>(records_.size() * 2, 8)); }

TWordRecord& TWordTable::Add(std::string_view word) {
  // Growing comes before SlotOf because it rebuilds the slots, and a slot number taken earlier
  // would be stale.
  if ((records_.size() + 1) * 2 > slots_.size()) Grow();
  const size_t slot = SlotOf(word, WordHash(word));
  // May move the record array, so references and pointers from earlier Find, Put or Add calls end
  // here.
  TWordRecord& r = records_.emplace_back();
  r.SetWord(word);
  // Set last: if emplace_back throws, no slot points to a missing record. The new count equals the
  // record's index + 1, the form slots_ uses.
  slots_[slot] = uint32_t(records_.size());
  return r;
}

TWordRecord& TWordTable::Put(std::string_view word) {
  if (TWordRecord* r = Find(word)) {
    // Only the spelling changes. The folded word, and with it the hash and the slot, stays the
    // same, and the counts are kept.
    r->SetWord(word);
    return *r;
  }
  return Add(word);
}

void TWordTable::Clear() {
  // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
  std::vector<TWordRecord>().swap(records_);
  std::vector<uint32_t>().swap(slots_);
}

size_t TWordTable::HeldBytes() const {
  return records_.capacity() * sizeof(TWordRecord) + slots_.capacity() * sizeof(uint32_t);
}

// ---- The database ---------------------------------------------------------------------

void TDBWordList::Clear() {
  std::lock_guard<platform::RecursiveMutex> g(lock_);
  table_.Clear();
}

// Called by LoadWordDatabase, which holds the lock and has emptied the table and the totals
// before.
void TDBWordList::ReadFile(const std::string& name, bool onlyHeader) {
  platform::File file;
  if (name.empty() || file.Open(name, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting) != 0)
    return;
  TDatabaseLineReader reader(file);
  std::string_view line;
  if (!reader.Next(line)) return;
  TFieldReader header(line);
  declaredWords = ReadInt32(header.Next());
  genuineMessages = ReadInt32(header.Next());
  spamMessages = ReadInt32(header.Next());
  dateText = header.Next();
  descriptionText = header.Next();
  if (onlyHeader || declaredWords <= 0) return;
  // Room for the declared words, but never more than the file can hold.
  int64_t size = 0;
  // A word line takes at least two bytes, one character and its LF. A 1000-byte file that declares
  // 2000000 words thus gets room for 501.
  if (file.Size(size) == 0) table_.Reserve(size_t(std::min<int64_t>(declaredWords, size / 2 + 1)));
  // The count is tested first, so no line beyond the declared number is read. Empty lines do not
  // use up the number.
  for (int32_t read = 0; read < declaredWords && reader.Next(line);) {
    if (line.empty()) continue;
    ++read;
    TFieldReader fields(line);
    // The word is cut before the lookup so that it matches the form stored. A word that appears
    // again, also in another case, takes the values of its later line.
    TWordRecord& r = table_.Put(fields.Next().substr(0, kMaxWordLength));
    r.day = ReadInt32(fields.Next());
    r.genuine = uint32_t(ReadInt32(fields.Next()));
    r.spam = uint32_t(ReadInt32(fields.Next()));
    genuineOccurrences += r.genuine;
    spamOccurrences += r.spam;
  }
}

void TDBWordList::LoadWordDatabase(const std::string& name, bool onlyHeader) {
  {
    std::lock_guard<platform::RecursiveMutex> g(lock_);
    table_.Clear();
    fileName = name;
    headerOnly = onlyHeader;
    dateText.clear();
    descriptionText.clear();
    declaredWords = spamMessages = genuineMessages = 0;
    spamOccurrences = genuineOccurrences = 0;
    try {
      ReadFile(name, onlyHeader);
    } catch (const std::exception&) {
      // Out of memory or the like: what was read stays.
    }
  }
  // The new object has useCompanion off, so the call below goes one level deep and no further.
  if (!companion) companion = std::make_unique<TDBWordList>();
  if (useCompanion) {
    // Set before the load and used later, when the companion learns in place of this database.
    companion->wordLimit = wordLimit;
    companion->LoadWordDatabase(name + kCompanionSuffix, onlyHeader);
  }
}

void TDBWordList::LearnWordList(const TWordList& list, int32_t messages, bool reclassify, bool asSpam) {
  // The companion's own useCompanion is off, so it runs the code below on its own table, under its
  // own lock.
  if (useCompanion) {
    if (!companion) companion = std::make_unique<TDBWordList>();
    companion->LearnWordList(list, messages, reclassify, asSpam);
    return;
  }
  std::lock_guard<platform::RecursiveMutex> g(lock_);
  uint32_t& occurrences = asSpam ? spamOccurrences : genuineOccurrences;
  uint32_t& otherOccurrences = asSpam ? genuineOccurrences : spamOccurrences;
  try {
    const int32_t today = Today();
    for (const std::string& word : list.words) {
      ++occurrences;
      TWordRecord* r = table_.Find(word);
      if (!r) {
        // At the limit, words already held go on learning; the loop continues because later words
        // of the list may be among them.
        if (wordLimit > 0 && table_.Count() >= size_t(wordLimit)) continue;
        r = &table_.Add(std::string_view(word).substr(0, kMaxWordLength));
      }
      uint32_t& count = asSpam ? r->spam : r->genuine;
      uint32_t& other = asSpam ? r->genuine : r->spam;
      ++count;
      // The other class loses one per occurrence but does not fall from 1 to 0: a count of 3
      // becomes 2, while 1 stays 1 and 0 stays 0.
      if (reclassify) {
        if (other > 1) --other;
        if (otherOccurrences > 1) --otherOccurrences;
      }
      r->day = today;
    }
  } catch (const std::exception&) {
    // Out of memory: the learning ends here, as far as it got.
  }
  int32_t& total = asSpam ? spamMessages : genuineMessages;
  int32_t& otherTotal = asSpam ? genuineMessages : spamMessages;
  // Outside the try block, so the message is counted even when learning its words ended early.
  total = WrappingAdd(total, messages);
  if (reclassify && otherTotal > messages) otherTotal = WrappingAdd(otherTotal, -messages);
}

bool TDBWordList::LearnMessage(const std::string& name, bool asSpam, bool reclassify) {
  std::unique_ptr<TWordList> list;
  const bool indexed = AddMessageFileToList(name, list);
  // The list exists even when the file did not open, and the header words it then holds are
  // learned as a message too.
  LearnWordList(*list, 1, reclassify, asSpam);
  return indexed;
}

// Asks this table only, not the companion. The counts are copied under the lock, so the caller
// keeps no pointer into the table.
bool TDBWordList::LookUp(std::string_view word, uint32_t& spam, uint32_t& genuine) {
  std::lock_guard<platform::RecursiveMutex> g(lock_);
  const TWordRecord* r = table_.Find(word);
  spam = r ? r->spam : 0;
  genuine = r ? r->genuine : 0;
  return r != nullptr;
}

// ---- The shared database -------------------------------------------------------------

bool LoadSpamDatabase() {
  TGlobalLockGuard lock(kWordDatabaseGlobalLock);
  TSharedWordDatabase& shared = Shared();
  const std::string file = SpamDatabaseFile();
  if (SpamDatabaseReloadPending()) {
    SetSpamDatabaseReloadPending(false);
    const platform::TDosDateTime date = GetFileDateByName(file, false);
    if (date == shared.fileDate) return false;
    shared.fileDate = date;
    // Words learned in memory go with the old object.
    shared.database.reset();
  }
  if (shared.database) return false;
  // Built whole before it is put in place.
  auto database = std::make_unique<TDBWordList>();
  const auto s = GetAntispamSettings();
  // Both fields must be set before the load, which reads them to decide on the companion and to
  // pass on the limit.
  database->useCompanion = s->Flag(kSpamUseCustomDB);
  database->wordLimit = s->Integer(kSpamBayesMaxWords);
  database->LoadWordDatabase(file, false);
  shared.database = std::move(database);
  return true;
}

TDBWordList* SharedWordDatabase() {
  TGlobalLockGuard lock(kWordDatabaseGlobalLock);
  // The guard ends with the return, so only a lock held by the caller keeps the pointer valid.
  return Shared().database.get();
}

void ResetSharedWordDatabase() {
  TGlobalLockGuard lock(kWordDatabaseGlobalLock);
  Shared() = TSharedWordDatabase();
}

bool GetSpamDatabaseInfo(uint8_t* info) {
  if (!info) return true;
  using I = TSpamDatabaseInfoLayout;
  const platform::RecordSpan rec(info, kSpamDatabaseInfoSize);
  std::memset(info, 0, kSpamDatabaseInfoSize);
  TDBWordList db;
  db.useCompanion = GetAntispamSettings()->Flag(kSpamUseCustomDB);
  const std::string file = SpamDatabaseFile();
  // A local object that reads only the header lines: the figures are those of the files, without
  // what the shared database has learned since.
  db.LoadWordDatabase(file, true);
  int32_t words = db.declaredWords, spam = db.spamMessages, genuine = db.genuineMessages;
  if (db.useCompanion && db.companion) {
    words = WrappingAdd(words, db.companion->declaredWords);
    spam = WrappingAdd(spam, db.companion->spamMessages);
    genuine = WrappingAdd(genuine, db.companion->genuineMessages);
  }
  I::kText.Set(rec, db.descriptionText);
  I::kDate.Set(rec, ShortDateOfDatabase(db.dateText));
  I::kCounter1.Set(rec, words);
  I::kCounter2.Set(rec, spam);
  I::kCounter3.Set(rec, genuine);
  const int64_t size = GetFileSizeByName(file, false);
  // A negative size becomes 0, and only the low 32 bits are stored: 4294967301 bytes are stored as
  // 5.
  I::kSize.Set(rec, int32_t(uint32_t(std::max<int64_t>(size, 0))));
  return true;
}
