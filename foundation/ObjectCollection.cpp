#include "foundation/ObjectCollection.h"

#include <stdexcept>
#include <unordered_set>

#include "platform/Clock.h"

// ---- TObjectCollection

void TObjectCollection::CheckIndex(int32_t index) const {
  if (index < 0 || index >= Count())
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
}

int32_t TObjectCollection::Add(TObject* object) {
  items_.push_back(object);
  return Count() - 1;
}

void TObjectCollection::Insert(int32_t index, TObject* object) {
  if (index < 0 || index > Count())
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  items_.insert(items_.begin() + index, object);
}

TObject* TObjectCollection::GetItem(int32_t index) const {
  CheckIndex(index);
  return items_[size_t(index)];
}

void TObjectCollection::SetItem(int32_t index, TObject* object) {
  CheckIndex(index);
  items_[size_t(index)] = object;
}

void TObjectCollection::FreeAll() {
  std::unordered_set<TObject*> freed;
  for (TObject* o : items_)
    if (o && freed.insert(o).second) delete o;
  items_.clear();
}

int32_t TObjectCollection::IndexOfItem(const TObject* object) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i] == object) return int32_t(i);
  return -1;
}

void TObjectCollection::DeleteItem(int32_t index) {
  CheckIndex(index);
  items_.erase(items_.begin() + index);
}

void TObjectCollection::RemoveItem(TObject* object) { DeleteItem(IndexOfItem(object)); }

// ---- THashObjectCollection

THashObjectCollection::THashObjectCollection() : map_(std::make_unique<tStringHash>(false, 10)) {}

THashObjectCollection::~THashObjectCollection() = default;

int32_t THashObjectCollection::Count() const { return map_->Count(); }

void THashObjectCollection::Clear() { map_->Clear(); }

void THashObjectCollection::FreeAll() { map_->ClearWithValues(true); }

void THashObjectCollection::Add(const std::string& key, TObject* object) { map_->Put(key, object); }

TObject* THashObjectCollection::Get(const std::string& key) const { return map_->Get(key); }

TObject* THashObjectCollection::Remove(const std::string& key) { return map_->Remove(key, false); }

TObject* THashObjectCollection::First() {
  if (!iterator_)
    iterator_ = map_->GetIterator();
  else
    iterator_->Reset();
  return iterator_->CurrentValue();
}

TObject* THashObjectCollection::Next() {
  if (!iterator_) return nullptr;
  iterator_->Next();
  return iterator_->CurrentValue();
}

void THashObjectCollection::DeleteCurrent() {
  if (iterator_) iterator_->RemoveCurrent();
}

std::string THashObjectCollection::CurrentKey() {
  return iterator_ ? iterator_->CurrentKeyString() : std::string();
}

TObject* THashObjectCollection::Current() { return iterator_ ? iterator_->CurrentValue() : nullptr; }

// ---- TExpireObject

TExpireObject::TExpireObject(const TExpireObject& other)
    : TObject(other), stamp_(other.stamp_), mono_(other.mono_) {}

TExpireObject& TExpireObject::operator=(const TExpireObject& other) {
  if (this != &other) {
    stamp_ = other.stamp_;
    mono_ = other.mono_;
    Restamped();
  }
  return *this;
}

TExpireObject::~TExpireObject() {
  if (owner_) owner_->Forget(this);
}

void TExpireObject::Touch() {
  stamp_ = platform::NowDos();
  mono_ = platform::MonotonicMicros();
  Restamped();
}

void TExpireObject::SetStamp(platform::TDosDateTime stamp) {
  stamp_ = stamp;
  mono_ = platform::MonotonicMicros();
  Restamped();
}

void TExpireObject::Restamped() {
  if (owner_) owner_->Restamped(this);
}

// ---- TExpireHashObjectCollection

TExpireHashObjectCollection::~TExpireHashObjectCollection() { FreeAll(); }

int64_t TExpireHashObjectCollection::ExpiryWindowMicros(int32_t expiry) {
  // The DOS difference read field by field as a duration (months as 30
  // days, years as 365), plus one two-second step: an entry goes once the
  // stamp falls strictly below now - expiry.
  uint32_t e = static_cast<uint32_t>(expiry);
  int64_t seconds = 2 * int64_t(e & 31) + 60 * int64_t((e >> 5) & 63) + 3600 * int64_t((e >> 11) & 31) +
                    86400 * (int64_t((e >> 16) & 31) + 30 * int64_t((e >> 21) & 15) +
                             365 * int64_t((e >> 25) & 127));
  return (seconds + 2) * 1000000;
}

bool TExpireHashObjectCollection::IsExpired(const TExpireObject& object) const {
  if (expiry <= 0) return false;
  return platform::MonotonicMicros() - object.mono_ >= ExpiryWindowMicros(expiry);
}

void TExpireHashObjectCollection::Attach(TExpireObject* object, const std::string& key, int32_t bucket,
                                         int64_t rank) {
  object->key_ = key;
  object->hash_ = HashTextNoCase(key);
  auto [e, inserted] = evict_.emplace(TExpireObject::EvictKey{object->stamp_, bucket, rank}, object);
  if (!inserted) throw std::logic_error("expiring collection: duplicate index place");
  try {
    object->expireIt_ = expire_.emplace(object->mono_, object);
  } catch (...) {
    evict_.erase(e);
    throw;
  }
  object->evictIt_ = e;
  object->owner_ = this;
}

void TExpireHashObjectCollection::Detach(TExpireObject* object) {
  evict_.erase(object->evictIt_);
  expire_.erase(object->expireIt_);
  object->owner_ = nullptr;
}

void TExpireHashObjectCollection::DetachAll() {
  for (auto& [k, o] : evict_) o->owner_ = nullptr;
  evict_.clear();
  expire_.clear();
}

void TExpireHashObjectCollection::Restamped(TExpireObject* object) {
  // Re-keys the nodes in place: no allocation, cannot fail.
  auto en = evict_.extract(object->evictIt_);
  en.key().stamp = object->stamp_;
  object->evictIt_ = evict_.insert(std::move(en)).position;
  auto xn = expire_.extract(object->expireIt_);
  xn.key() = object->mono_;
  object->expireIt_ = expire_.insert(std::move(xn));
}

void TExpireHashObjectCollection::Forget(TExpireObject* object) {
  Detach(object);
  Map().Remove(object->key_, false);
}

void TExpireHashObjectCollection::TakeOut(TExpireObject* object, TExpireObject* keep) {
  Detach(object);
  Map().Remove(object->key_, false);
  if (object != keep) delete object;
}

void TExpireHashObjectCollection::Reorder() {
  // After a rehash every entry has a new bucket and chain place: rank the
  // entries in the new iteration order. The nodes move into a fresh index
  // so that new keys never meet old ones.
  int32_t capacity = Map().Table().Capacity();
  int64_t rank = 0;
  TExpireObject::EvictIndex fresh;
  auto it = Map().Table().GetIterator();
  for (TObject* v = it->CurrentValue(); v; it->Next(), v = it->CurrentValue()) {
    auto* o = static_cast<TExpireObject*>(v);
    auto node = evict_.extract(o->evictIt_);
    node.key().bucket = tHashTable::BucketOf(o->hash_, capacity);
    node.key().rank = rank++;
    o->evictIt_ = fresh.insert(std::move(node)).position;
  }
  evict_.swap(fresh);
  nextRank_ = -1;
}

void TExpireHashObjectCollection::SweepKeeping(TExpireObject* keep) {
  try {
    if (expiry > 0) {
      int64_t cutoff = platform::MonotonicMicros() - ExpiryWindowMicros(expiry);
      while (!expire_.empty() && expire_.begin()->first <= cutoff)
        TakeOut(expire_.begin()->second, keep);
    }
    if (limit > 0 && Count() >= limit && !evict_.empty()) TakeOut(evict_.begin()->second, keep);
  } catch (...) {
    // The collection keeps what it holds at this point.
  }
}

void TExpireHashObjectCollection::Sweep() { SweepKeeping(nullptr); }

void TExpireHashObjectCollection::Add(const std::string& key, TObject* object) {
  auto* item = dynamic_cast<TExpireObject*>(object);
  if (!item) throw Exception("An expiring collection holds only expiring objects");
  if (item->owner_ && (item->owner_ != this || Get(key) != item))
    throw Exception("The object is already held by an expiring collection");

  if (limit > 0 || expiry > 0) SweepKeeping(item);
  if (item->owner_ == this) return;  // still stored under this very key

  tHashTable& table = Map().Table();
  if (auto* old = static_cast<TExpireObject*>(Get(key))) {
    // The value is replaced in place: the entry keeps its iteration place
    // and its stored key text; the old object is the caller's again.
    TExpireObject::EvictKey place = old->evictIt_->first;
    std::string storedKey = old->key_;
    Map().Put(key, item);
    Detach(old);
    try {
      Attach(item, storedKey, place.bucket, place.rank);
    } catch (...) {
      Map().Remove(key, false);
      throw;
    }
    return;
  }
  int32_t capacity = table.Capacity();
  Map().Put(key, item);
  try {
    Attach(item, key, tHashTable::BucketOf(HashTextNoCase(key), table.Capacity()), nextRank_--);
  } catch (...) {
    Map().Remove(key, false);
    throw;
  }
  if (table.Capacity() != capacity) Reorder();
}

TObject* TExpireHashObjectCollection::Remove(const std::string& key) {
  TObject* object = THashObjectCollection::Remove(key);
  if (auto* item = static_cast<TExpireObject*>(object); item && item->owner_ == this) Detach(item);
  return object;
}

void TExpireHashObjectCollection::DeleteCurrent() {
  auto* item = static_cast<TExpireObject*>(Current());
  THashObjectCollection::DeleteCurrent();
  if (item && item->owner_ == this) Detach(item);  // a current entry is always removed
}

void TExpireHashObjectCollection::Clear() {
  DetachAll();
  THashObjectCollection::Clear();
}

void TExpireHashObjectCollection::FreeAll() {
  DetachAll();
  THashObjectCollection::FreeAll();
}

bool TExpireHashObjectCollection::Touch(const std::string& key) {
  auto* item = static_cast<TExpireObject*>(Get(key));
  if (!item) return false;
  item->Touch();
  return true;
}
