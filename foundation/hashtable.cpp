/*
 * Maps comparable key objects to values through buckets of linked entries, and wraps that table
 * for plain text keys. A hash picks the bucket, Find walks its chain with KeysEqual, and Get, Put,
 * Remove and ContainsKey all rest on that one search. Structural changes raise modCount_; an
 * iterator compares it with the count it last took, so a stale one throws before touching an entry
 * that may be gone. The string map makes heap keys for Put, which the table then owns, and stack
 * keys for lookups and removal.
 */
#include "foundation/hashtable.h"

#include <cmath>
#include <limits>
#include <typeinfo>
#include <unordered_set>

namespace {

const char kIteratorInvalid[] = "Iterator no longer valid";
const char kEntryInvalid[] = "The entry is not valid";

inline unsigned char FoldAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// When one folded text is a prefix of the other, the shorter sorts first: "ab" against "ABC"
// matches over two bytes, then 2 < 3 gives -1.
int CompareFolded(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = FoldAscii(static_cast<unsigned char>(a[i]));
    unsigned char y = FoldAscii(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

ECompareException::ECompareException(const std::string& expected, const TObject* other)
    : Exception(expected + " cannot be compared with " + ClassNameOf(other)) {}

int32_t HashText(std::string_view text) {
  uint32_t h = 0;
  // Unsigned arithmetic makes the overflow wrap, where a signed sum would be undefined. "ab" gives
  // 97 * 31 + 98 = 3105.
  for (unsigned char b : text) h = h * 31u + b;
  return static_cast<int32_t>(h);
}

int32_t HashTextNoCase(std::string_view text) {
  uint32_t h = 0;
  for (unsigned char b : text) h = h * 31u + FoldAscii(b);
  return static_cast<int32_t>(h);
}

// ---- keys

tString::tString(std::string text) : text_(std::move(text)) { hash_ = HashText(text_); }

int tString::CompareTo(const TObject* other) const {
  auto* s = dynamic_cast<const tString*>(other);
  if (!s) throw ECompareException("tString", other);
  int c = text_.compare(s->text_);  // char_traits<char>::compare is unsigned bytes
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The text is copied, not moved, because the hash argument reads it in the same call and arguments
// may be evaluated in either order. Hashing the folded text matches CompareTo, so "AB" and "ab"
// share a bucket.
tStringNoCase::tStringNoCase(std::string text) : tString(text, HashTextNoCase(text)) {}

int tStringNoCase::CompareTo(const TObject* other) const {
  auto* s = dynamic_cast<const tString*>(other);
  if (!s) throw ECompareException("tString", other);
  return CompareFolded(Text(), s->Text());
}

bool KeysEqual(const TObject* a, const TObject* b) {
  if (!a && !b) return true;
  auto* ca = dynamic_cast<const tComparable*>(a);
  auto* cb = dynamic_cast<const tComparable*>(b);
  if (!ca || !cb) return false;
  if (ca == cb) return true;
  // Checked before CompareTo so that keys of different classes are unequal instead of raising
  // ECompareException. A tString "a" therefore never matches a tStringNoCase "a".
  if (typeid(*ca) != typeid(*cb)) return false;
  return ca->CompareTo(cb) == 0;
}

// ---- entries

int tHashEntry::CompareTo(const TObject* other) const {
  auto* e = dynamic_cast<const tHashEntry*>(other);
  if (!e) throw ECompareException(ClassName(), other);
  if (key == e->key) return 0;  // the same object, or both null
  if (!key || !e->key) return -1;
  return key->CompareTo(e->key);
}

int32_t tHashEntry::HashCode() const { return key ? key->HashCode() : 0; }

tHashEntry* tHashEntryFactory::NewEntry(tComparable* key, TObject* value) {
  return new tHashEntry(key, value);
}

// ---- table

int32_t tHashTable::BucketOf(int32_t hash, int32_t capacity) {
  // The magnitude in 32 unsigned bits: INT32_MIN becomes 2^31 instead of
  // staying negative.
  uint32_t magnitude = hash < 0 ? 0u - static_cast<uint32_t>(hash) : static_cast<uint32_t>(hash);
  // Both operands are unsigned, so the result lies in 0 to capacity - 1: hash -7 with capacity 5
  // gives 2, and INT32_MIN with capacity 11 gives 2.
  return static_cast<int32_t>(magnitude % static_cast<uint32_t>(capacity));
}

int32_t tHashTable::ThresholdFor(int32_t capacity, double loadFactor) {
  double x = double(capacity) * loadFactor;
  double f = std::floor(x);
  double d = x - f;
  // The fraction decides, and an exact half goes to the even neighbour: 10 * 0.75 = 7.5 gives 8,
  // while 6 * 0.75 = 4.5 gives 4.
  double r = d > 0.5 ? f + 1 : (d < 0.5 ? f : (std::fmod(f, 2.0) == 0 ? f : f + 1));
  // Clamped before the cast, since converting a double outside the int32_t range is undefined. A
  // product that overflowed to infinity ends here too.
  if (r >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(r);
}

tHashTable::tHashTable(int32_t initialCapacity, bool ownsKeys, tHashEntryFactory* factory,
                       double loadFactor)
    : factory_(factory ? factory : new tHashEntryFactory), loadFactor_(loadFactor),
      ownsKeys_(ownsKeys) {
  // factory_ already holds the factory at this point, so a throw from these checks still deletes
  // it.
  if (initialCapacity < 1) throw Exception("Hash table capacity must be at least 1");
  if (!std::isfinite(loadFactor) || loadFactor <= 0)
    throw Exception("Hash table load factor must be a positive number");
  buckets_.assign(size_t(initialCapacity), nullptr);
  threshold_ = ThresholdFor(initialCapacity, loadFactor);
}

// Frees the entries, and the keys when owned; values are left to their owner.
tHashTable::~tHashTable() { ClearWithValues(false); }

tHashEntry* tHashTable::Find(const tComparable* key, int32_t hash, tHashEntry** previous) const {
  tHashEntry* prev = nullptr;
  for (tHashEntry* e = buckets_[size_t(BucketOf(hash, Capacity()))]; e; prev = e, e = e->next) {
    if (KeysEqual(e->key, key)) {
      // Written only on a match; null then means that the entry is the head of its chain.
      if (previous) *previous = prev;
      return e;
    }
  }
  return nullptr;
}

void tHashTable::Rehash() {
  // Computed in 64 bits so the limit test below sees the true size. Capacity 10 grows to 21, then
  // 43.
  int64_t wanted = int64_t(Capacity()) * 2 + 1;
  if (wanted > std::numeric_limits<int32_t>::max()) return;  // cannot grow further
  std::vector<tHashEntry*> fresh(size_t(wanted), nullptr);   // may throw: nothing changed yet
  ++modCount_;
  threshold_ = ThresholdFor(int32_t(wanted), loadFactor_);
  for (tHashEntry* head : buckets_) {
    for (tHashEntry* e = head; e;) {
      tHashEntry* next = e->next;
      // Uses the hash stored in the entry, so no key is called. Pushing onto the head reverses
      // entries that stay together: a chain A, B landing in one new bucket becomes B, A.
      tHashEntry*& slot = fresh[size_t(BucketOf(e->hash_, int32_t(wanted)))];
      e->next = slot;
      slot = e;
      e = next;
    }
  }
  buckets_.swap(fresh);
}

std::unique_ptr<tHashTableIterator> tHashTable::GetIterator() {
  return std::make_unique<tHashTableIterator>(this);
}

bool tHashTable::ContainsKey(const tComparable* key) const {
  return Find(key, HashOfKey(key), nullptr) != nullptr;
}

// Scans every chain. Values are matched by KeysEqual, so a value that is not a tComparable is not
// found even by its own address; null finds a stored null.
bool tHashTable::ContainsValue(const TObject* value) const {
  for (tHashEntry* head : buckets_)
    for (tHashEntry* e = head; e; e = e->next)
      if (KeysEqual(e->value, value)) return true;
  return false;
}

// Null means either no such key or a stored null value; ContainsKey tells them apart.
TObject* tHashTable::Get(const tComparable* key) const {
  tHashEntry* e = Find(key, HashOfKey(key), nullptr);
  return e ? e->value : nullptr;
}

bool tHashTable::Put(tComparable* key, TObject* value) {
  // With owned keys the table is responsible for the key from here on.
  std::unique_ptr<tComparable> guard(ownsKeys_ ? key : nullptr);
  int32_t hash = HashOfKey(key);
  if (tHashEntry* e = Find(key, hash, nullptr)) {
    // Replacing a value leaves modCount_ alone, so iterators stay valid. The guard deletes an
    // owned key that was passed in but is not the stored object.
    e->value = value;
    if (e->key == key) guard.release();  // the stored key itself: keep it
    return false;
  }
  ++modCount_;
  // Tested before the new entry is counted: with capacity 10 and threshold 8, the tenth new key
  // triggers the growth. The bucket must be worked out after this, because Rehash changes the
  // capacity.
  if (count_ > threshold_) Rehash();
  tHashEntry* entry = factory_->NewEntry(key, value);
  // Released only once the entry exists, so an owned key is still freed if Rehash or NewEntry
  // throws.
  guard.release();
  entry->key = key;
  entry->value = value;
  entry->hash_ = hash;
  tHashEntry*& head = buckets_[size_t(BucketOf(hash, Capacity()))];
  entry->next = head;
  head = entry;
  ++count_;
  return true;
}

TObject* tHashTable::Remove(const tComparable* key, bool freeValue) {
  tHashEntry* prev = nullptr;
  int32_t hash = HashOfKey(key);
  tHashEntry* e = Find(key, hash, &prev);
  if (!e) return nullptr;
  ++modCount_;
  if (prev)
    prev->next = e->next;
  else
    buckets_[size_t(BucketOf(hash, Capacity()))] = e->next;
  --count_;
  TObject* value = e->value;
  // The passed key may be this very object, as in RemoveCurrent, so key must not be read after
  // this point; the bucket was found beforehand.
  if (ownsKeys_) delete e->key;
  delete e;
  if (freeValue) delete value;
  return value;
}

void tHashTable::ClearWithValues(bool freeValues) {
  std::unordered_set<TObject*> freed;
  for (tHashEntry*& head : buckets_) {
    for (tHashEntry* e = head; e;) {
      tHashEntry* next = e->next;
      if (ownsKeys_) delete e->key;
      // The set compares addresses only, so looking up an already deleted value does not touch it.
      if (freeValues && e->value && freed.insert(e->value).second) delete e->value;
      delete e;
      e = next;
    }
    head = nullptr;
  }
  count_ = 0;
  // Raised even when the table was already empty, so clearing invalidates iterators in every case.
  // The capacity and threshold stay as they were.
  ++modCount_;
}

// ---- iterator

tHashTableIterator::tHashTableIterator(tHashTable* table) : table_(table) { Reset(); }

void tHashTableIterator::CheckValid() const {
  if (table_->modCount_ != expectedModCount_) throw Exception(kIteratorInvalid);
}

bool tHashTableIterator::IsValid() { return table_->modCount_ == expectedModCount_; }

void tHashTableIterator::Reset() {
  // Taking the present count makes a stale iterator usable again.
  expectedModCount_ = table_->modCount_;
  removed_ = false;
  position_ = 0;
  current_ = nullptr;
  bucketIndex_ = 0;
  if (table_->count_ == 0) return;
  for (int32_t i = 0; i < table_->Capacity(); ++i) {
    if (tHashEntry* head = table_->buckets_[size_t(i)]) {
      current_ = head;
      bucketIndex_ = i;
      return;
    }
  }
}

void tHashTableIterator::Advance() {
  if (!current_) return;
  current_ = current_->next;
  if (current_) return;
  // The chain is used up, so the search goes on from the next bucket. If none holds an entry,
  // current_ stays null.
  for (int32_t i = bucketIndex_ + 1; i < table_->Capacity(); ++i) {
    if (tHashEntry* head = table_->buckets_[size_t(i)]) {
      current_ = head;
      bucketIndex_ = i;
      return;
    }
  }
}

void tHashTableIterator::Next() {
  CheckValid();
  if (removed_) {
    removed_ = false;
    return;
  }
  if (position_ >= table_->count_) return;
  Advance();
  // Counted only when an entry was reached, so stepping past the end leaves position_ at the last
  // index.
  if (current_) ++position_;
}

bool tHashTableIterator::HasNext() {
  CheckValid();
  if (position_ < table_->count_ - 1) return true;
  // After a removal the successor is already current but not yet visited. Removing the second of
  // three entries leaves position 1 and count 2, and this line still reports the last one.
  return removed_ && position_ < table_->count_;
}

void tHashTableIterator::RemoveCurrent() {
  CheckValid();
  if (removed_ || !current_) return;
  tHashEntry* victim = current_;
  // Must come before Remove, which deletes the victim and its next link. position_ stays, since
  // the successor takes over the victim's place.
  if (position_ < table_->count_) Advance();
  if (current_ == victim) current_ = nullptr;  // not moved: never leave it dangling
  table_->Remove(victim->key, false);
  removed_ = true;
  // Adopts the count raised by Remove, so this iterator stays valid while others on the table
  // become stale.
  expectedModCount_ = table_->modCount_;
}

tComparable* tHashTableIterator::CurrentKey() {
  CheckValid();
  return (removed_ || !current_) ? nullptr : current_->key;
}

TObject* tHashTableIterator::CurrentValue() {
  CheckValid();
  return (removed_ || !current_) ? nullptr : current_->value;
}

bool tHashTableIterator::HasCurrent() {
  CheckValid();
  return current_ && position_ < table_->count_ && !removed_;
}

void tHashTableIterator::SetCurrentValue(TObject* value) {
  if (!IsValid()) throw Exception(kIteratorInvalid);
  if (!HasCurrent()) throw Exception(kEntryInvalid);
  current_->value = value;
}

std::string tHashTableIterator::CurrentKeyString() {
  tComparable* key = CurrentKey();
  // A stored null key gives "" as well.
  if (!key) return std::string();
  auto* s = dynamic_cast<const tString*>(key);
  if (!s) throw Exception("Wrong hash type. Got " + key->ClassName());
  return s->Text();
}

// ---- string front end

std::unique_ptr<tString> _StringObjectFactory::NewKey(std::string text) const {
  if (caseSensitive_) return std::make_unique<tString>(std::move(text));
  return std::make_unique<tStringNoCase>(std::move(text));
}

tStringHash::tStringHash(bool caseSensitive, int32_t initialCapacity)
    : keyFactory_(std::make_unique<_StringObjectFactory>(caseSensitive)),
      table_(std::make_unique<tHashTable>(initialCapacity, true, nullptr, 0.75)) {}

std::unique_ptr<tStrHashIterator> tStringHash::GetIterator() {
  return std::make_unique<tStrHashIterator>(table_.get());
}

namespace {

// Runs f with a temporary key of the map's kind, made on the stack.
template <typename F>
auto WithKey(bool caseSensitive, const std::string& text, F f) {
  // The temporary key must be of the same class as the stored ones, because KeysEqual demands
  // identical classes. It can live on the stack since lookups and Remove never take the passed
  // key.
  if (caseSensitive) {
    tString key(text);
    return f(&key);
  }
  tStringNoCase key(text);
  return f(&key);
}

}  // namespace

bool tStringHash::ContainsKey(const std::string& text) const {
  try {
    return WithKey(CaseSensitive(), text, [&](const tString* k) { return table_->ContainsKey(k); });
  } catch (...) {
    return false;
  }
}

bool tStringHash::ContainsValue(const TObject* value) const { return table_->ContainsValue(value); }

TObject* tStringHash::Get(const std::string& text) const {
  try {
    return WithKey(CaseSensitive(), text, [&](const tString* k) { return table_->Get(k); });
  } catch (...) {
    return nullptr;
  }
}

bool tStringHash::Put(const std::string& text, TObject* value) {
  // The table's Put guards the released key from its first statement, so it is not leaked on a
  // throw. Unlike the lookups, exceptions reach the caller here.
  return table_->Put(keyFactory_->NewKey(text).release(), value);
}

TObject* tStringHash::Remove(const std::string& text, bool freeValue) {
  try {
    return WithKey(CaseSensitive(), text,
                   [&](const tString* k) { return table_->Remove(k, freeValue); });
  } catch (...) {
    return nullptr;
  }
}
