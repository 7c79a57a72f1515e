// Object collections: a list of objects, a text-keyed map of objects (keys
// compared without case) with one built-in iterator, and the expiring map on
// which the record caches are built.
//
// Nothing here locks: each owner serialises every use of its collection, the
// built-in iterator included, under its own lock.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Object.h"
#include "foundation/hashtable.h"
#include "platform/DateTime.h"

// Index error of a list: "List index out of bounds (<index>)".
class EListError : public Exception {
public:
  using Exception::Exception;
};

// A list of object pointers. The list never frees an object by itself, not
// even when it is destroyed: the owner frees them, normally with FreeAll.
class TObjectCollection : public TObject {
public:
  TObjectCollection() = default;
  TObjectCollection(const TObjectCollection&) = delete;
  TObjectCollection& operator=(const TObjectCollection&) = delete;

  int32_t Count() const { return int32_t(items_.size()); }
  // Appends; returns the new index.
  int32_t Add(TObject* object);
  // 0 <= index <= Count, else EListError.
  void Insert(int32_t index, TObject* object);
  // Empties the list; the objects are not freed.
  virtual void Clear() { items_.clear(); }
  const std::vector<TObject*>& Items() const { return items_; }

  // EListError for an index outside 0..Count-1.
  virtual TObject* GetItem(int32_t index) const;
  virtual void SetItem(int32_t index, TObject* object);
  // Frees every object from index 0 up (an object listed twice once), then
  // empties the list.
  virtual void FreeAll();
  // -1 when absent.
  virtual int32_t IndexOfItem(const TObject* object) const;
  // Removes the entry without freeing the object; EListError on a bad index.
  virtual void DeleteItem(int32_t index);
  // Removes the object's entry without freeing it; EListError when absent.
  virtual void RemoveItem(TObject* object);

private:
  void CheckIndex(int32_t index) const;
  std::vector<TObject*> items_;
};

// Text keys (ASCII letters folded) to objects. Destroying the collection
// does not free the stored objects (FreeAll does).
class THashObjectCollection : public TObject {
public:
  THashObjectCollection();
  ~THashObjectCollection() override;
  THashObjectCollection(const THashObjectCollection&) = delete;
  THashObjectCollection& operator=(const THashObjectCollection&) = delete;

  virtual int32_t Count() const;
  // Removes every key; objects kept.
  virtual void Clear();
  // Removes every key and frees every object.
  virtual void FreeAll();
  // Stores the object under the key; an object already stored under an
  // equal key is replaced and not freed (the stored key text stays).
  virtual void Add(const std::string& key, TObject* object);
  virtual TObject* Get(const std::string& key) const;
  // Removes the key and hands its object back (not freed), or null.
  virtual TObject* Remove(const std::string& key);

  // Built-in iterator. After a new key or a Remove (other than
  // DeleteCurrent) the next step raises Exception("Iterator no longer
  // valid"); First starts afresh.
  // The first object, or null when empty.
  virtual TObject* First();
  // Null before the first First and at the end; else the next object.
  virtual TObject* Next();
  // Removes the current entry (object not freed); Next then gives the
  // object after it.
  virtual void DeleteCurrent();
  // Key text of the current entry; "" when nothing is current.
  virtual std::string CurrentKey();
  // The current object; null when nothing is current.
  virtual TObject* Current();

protected:
  tStringHash& Map() { return *map_; }
  const tStringHash& Map() const { return *map_; }

private:
  std::unique_ptr<tStringHash> map_;
  std::unique_ptr<tStrHashIterator> iterator_;
};

class TExpireHashObjectCollection;

// Base of cached objects. Two stamps are kept together:
//  - Stamp(): the packed DOS date-time (local time) of the last stamping;
//    owners read and compare it, and it orders the size eviction;
//  - MonotonicStamp(): the monotonic clock at the same moment; the
//    collection's expiry is decided on it, so wall-clock jumps do not
//    expire or keep entries.
// While the object is held by a TExpireHashObjectCollection, Touch and
// SetStamp keep the collection's order up to date. Deleting an object that
// is still held removes it from its collection first.
class TExpireObject : public TObject {
public:
  TExpireObject() = default;
  // Copies the stamps, not the membership of a collection.
  TExpireObject(const TExpireObject& other);
  TExpireObject& operator=(const TExpireObject& other);
  ~TExpireObject() override;

  // Stamps the object now: DOS stamp of the local time and monotonic time.
  void Touch();
  // Sets the DOS stamp as given and the monotonic stamp to now.
  void SetStamp(platform::TDosDateTime stamp);
  platform::TDosDateTime Stamp() const { return stamp_; }
  int64_t MonotonicStamp() const { return mono_; }
  // The collection holding the object, or null.
  TExpireHashObjectCollection* Holder() const { return owner_; }

private:
  friend class TExpireHashObjectCollection;
  struct EvictKey {
    int32_t stamp;   // DOS stamp, signed comparison
    int32_t bucket;  // then iteration order: bucket,
    int64_t rank;    // then place in the bucket's chain
    auto operator<=>(const EvictKey&) const = default;
  };
  using EvictIndex = std::map<EvictKey, TExpireObject*>;
  using ExpireIndex = std::multimap<int64_t, TExpireObject*>;

  void Restamped();

  platform::TDosDateTime stamp_ = 0;
  int64_t mono_ = 0;
  TExpireHashObjectCollection* owner_ = nullptr;
  std::string key_;
  int32_t hash_ = 0;
  EvictIndex::iterator evictIt_{};
  ExpireIndex::iterator expireIt_{};
};

// Expiring map of TExpireObject entries with an optional size limit. The
// collection frees the objects it sweeps out or evicts, and the objects still
// held when it is destroyed. Objects handed back by Remove or replaced by Add
// are the caller's again.
//
// Re-stamping: owners call Touch() (or SetStamp) on the held object; the
// collection's order follows. Touch(key) does the same by key.
//
// Expiry: an entry expires once its monotonic age reaches
// ExpiryWindowMicros(expiry), i.e. the DOS difference `expiry` read as a
// duration plus the two-second step of the DOS stamp (expiry 15: kept at
// 31.9 s, gone at 32 s). Expired entries are taken from the front of an
// index ordered by monotonic stamp, so a sweep costs O(log n) per entry it
// removes, not a walk of the whole map.
// Eviction: at the limit, the entry with the smallest DOS stamp (ties: the
// first in iteration order) is found in O(log n).
class TExpireHashObjectCollection : public THashObjectCollection {
public:
  TExpireHashObjectCollection() = default;
  ~TExpireHashObjectCollection() override;

  // Maximum count (<= 0: none) and age limit in DOS date-time units (<= 0:
  // none); the owner sets them after construction.
  int32_t limit = 0;
  int32_t expiry = 0;

  void Clear() override;
  void FreeAll() override;
  // object must be a TExpireObject not held under another key or by another
  // collection (else Exception). With a limit or an expiry, sweeps first:
  // expired entries go, and at the limit the oldest one (at most one per
  // Add; possibly this key's own entry). Then the object is stored.
  void Add(const std::string& key, TObject* object) override;
  TObject* Remove(const std::string& key) override;
  void DeleteCurrent() override;

  // Removes (and frees) the expired entries and, at the limit, the oldest.
  // Exceptions stop it silently.
  virtual void Sweep();

  // Re-stamps the entry under the key; false when absent.
  bool Touch(const std::string& key);
  // Whether a sweep now would remove the object for its age.
  bool IsExpired(const TExpireObject& object) const;
  // The age at which an entry expires, for an expiry in DOS units (> 0).
  static int64_t ExpiryWindowMicros(int32_t expiry);

private:
  friend class TExpireObject;
  void SweepKeeping(TExpireObject* keep);
  void Attach(TExpireObject* object, const std::string& key, int32_t bucket, int64_t rank);
  void Detach(TExpireObject* object);
  void DetachAll();
  void TakeOut(TExpireObject* object, TExpireObject* keep);  // remove; free unless keep
  void Restamped(TExpireObject* object);
  void Forget(TExpireObject* object);  // object is being destroyed
  void Reorder();                      // after the table grew

  TExpireObject::EvictIndex evict_;
  TExpireObject::ExpireIndex expire_;
  int64_t nextRank_ = -1;  // ranks of entries put at a chain head
};
