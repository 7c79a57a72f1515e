// Chained hash table with comparable key objects, fail-fast iterators and a
// string-keyed front end.
//
// Iteration order is part of the contract (callers see it): buckets by rising
// index, each chain from its head; new entries go to the head of their chain,
// and a rehash walks the old buckets in index order and each chain from its
// head, pushing every entry onto the head of its new chain.
//
// Nothing here locks: the owner serialises every use of a table and of its
// iterators. An iterator does not own its table; the table must outlive it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Object.h"

// Raised by a comparison when the other object is not of the expected class.
// Text: "<expected> cannot be compared with <other>".
class ECompareException : public Exception {
public:
  ECompareException(const std::string& expected, const TObject* other);
};

// Abstract key: a total order and a 32-bit hash consistent with it.
class tComparable : public TObject {
public:
  virtual int CompareTo(const TObject* other) const = 0;
  virtual int32_t HashCode() const = 0;
};

// h = h * 31 + byte over the bytes (unsigned), modulo 2^32, read as signed.
int32_t HashText(std::string_view text);
// The same over the text with A-Z taken as a-z.
int32_t HashTextNoCase(std::string_view text);

// Case-sensitive text key; its hash is computed once, at creation.
class tString : public tComparable {
public:
  explicit tString(std::string text);
  // Ordinal byte comparison; ECompareException unless other is a tString.
  int CompareTo(const TObject* other) const override;
  int32_t HashCode() const override { return hash_; }
  const std::string& Text() const { return text_; }

protected:
  tString(std::string text, int32_t hash) : text_(std::move(text)), hash_(hash) {}

private:
  std::string text_;
  int32_t hash_;
};

// Text key compared and hashed with ASCII letters folded (no locale).
class tStringNoCase : public tString {
public:
  explicit tStringNoCase(std::string text);
  // ECompareException unless other is a tString (or descendant).
  int CompareTo(const TObject* other) const override;
};

// Key equality of every lookup: both null, the very same tComparable, or two
// tComparable objects of exactly the same class whose CompareTo gives 0. An
// object that is not a tComparable equals nothing, not even itself.
bool KeysEqual(const TObject* a, const TObject* b);

// One entry of a bucket chain. The entry owns neither key nor value.
class tHashEntry : public tComparable {
public:
  tHashEntry(tComparable* key, TObject* value) : key(key), value(value) {}
  // Compares the keys; ECompareException unless other is a tHashEntry.
  int CompareTo(const TObject* other) const override;
  int32_t HashCode() const override;

  tComparable* key;
  TObject* value;
  tHashEntry* next = nullptr;

private:
  friend class tHashTable;
  int32_t hash_ = 0;  // the key's hash, taken when the entry is linked in
};

// Makes the entries of a table; derive and override NewEntry for entries of
// another class.
class tHashEntryFactory : public TObject {
public:
  virtual tHashEntry* NewEntry(tComparable* key, TObject* value);
};

class tHashTableIterator;

class tHashTable : public TObject {
public:
  // capacity >= 1; loadFactor finite and > 0 (else Exception). The table
  // takes ownership of the factory (null: the default tHashEntry factory).
  // With ownsKeys the table deletes its keys, including every key passed to
  // Put/Add (stored, or deleted when the key was present).
  tHashTable(int32_t initialCapacity, bool ownsKeys, tHashEntryFactory* factory, double loadFactor);
  ~tHashTable() override;
  tHashTable(const tHashTable&) = delete;
  tHashTable& operator=(const tHashTable&) = delete;

  virtual void Rehash();
  virtual bool Add(tComparable* key, TObject* value) { return Put(key, value); }
  // A new iterator, reset; the caller owns it.
  virtual std::unique_ptr<tHashTableIterator> GetIterator();
  virtual bool ContainsKey(const tComparable* key) const;
  virtual bool ContainsValue(const TObject* value) const;
  virtual TObject* Get(const tComparable* key) const;
  // True when a new entry was added, false when an equal key's value was
  // replaced (the old value is not freed, the stored key stays).
  virtual bool Put(tComparable* key, TObject* value);
  // Removes the entry with an equal key and returns its value (deleted first
  // when freeValue; then the result is the dangling address, only good for a
  // null test), or null. The passed key stays the caller's; the stored key is
  // deleted when the table owns keys.
  virtual TObject* Remove(const tComparable* key, bool freeValue);
  virtual int32_t Count() const { return count_; }
  virtual void Clear() { ClearWithValues(false); }
  // Every distinct value is deleted once, even when stored under several keys.
  virtual void ClearWithValues(bool freeValues);

  int32_t Capacity() const { return int32_t(buckets_.size()); }
  int32_t Threshold() const { return threshold_; }
  double LoadFactor() const { return loadFactor_; }
  bool OwnsKeys() const { return ownsKeys_; }
  uint32_t ModificationCount() const { return modCount_; }

  // Bucket of a hash: |hash| mod capacity, where |INT32_MIN| is taken as
  // 2^31 (so it lies in the table like every other hash).
  static int32_t BucketOf(int32_t hash, int32_t capacity);
  // capacity x loadFactor rounded to the nearest integer, halves to even.
  static int32_t ThresholdFor(int32_t capacity, double loadFactor);

private:
  friend class tHashTableIterator;
  tHashEntry* Find(const tComparable* key, int32_t hash, tHashEntry** previous) const;
  static int32_t HashOfKey(const tComparable* key) { return key ? key->HashCode() : 0; }

  std::vector<tHashEntry*> buckets_;
  std::unique_ptr<tHashEntryFactory> factory_;
  uint32_t modCount_ = 0;  // compared for equality only; wraps
  int32_t threshold_;
  double loadFactor_;
  int32_t count_ = 0;
  bool ownsKeys_;
};

// The nine iterator operations.
class tMapIterator : public TObject {
public:
  virtual void Reset() = 0;
  virtual void Next() = 0;
  virtual void RemoveCurrent() = 0;
  virtual bool HasNext() = 0;
  virtual tComparable* CurrentKey() = 0;
  virtual TObject* CurrentValue() = 0;
  virtual bool HasCurrent() = 0;
  virtual void SetCurrentValue(TObject* value) = 0;
  virtual bool IsValid() = 0;
};

// Fail-fast: after a structural change of the table (new key, removal,
// rehash, clear) made other than through this iterator, every operation but
// Reset and IsValid raises Exception("Iterator no longer valid").
class tHashTableIterator : public tMapIterator {
public:
  explicit tHashTableIterator(tHashTable* table);

  // The first entry is current afterwards (none when the table is empty).
  void Reset() override;
  // Moves on; after RemoveCurrent the first Next only clears the removed
  // state (the successor is already current). Nothing current: no move.
  void Next() override;
  // Removes the current entry from the table (value not freed); the
  // iterator stays valid.
  void RemoveCurrent() override;
  bool HasNext() override;
  tComparable* CurrentKey() override;
  TObject* CurrentValue() override;
  bool HasCurrent() override;
  // Raises "Iterator no longer valid" or "The entry is not valid".
  void SetCurrentValue(TObject* value) override;
  bool IsValid() override;
  // Text of the current key; "" when nothing is current; raises
  // "Wrong hash type. Got <class>" when the key is not a tString.
  std::string CurrentKeyString();

  int32_t Position() const { return position_; }

private:
  void CheckValid() const;
  void Advance();  // current := successor in iteration order

  int32_t bucketIndex_ = 0;
  tHashEntry* current_ = nullptr;
  uint32_t expectedModCount_ = 0;
  bool removed_ = false;
  int32_t position_ = 0;
  tHashTable* table_;
};

class tStrHashIterator : public tHashTableIterator {
public:
  using tHashTableIterator::tHashTableIterator;
};

// Makes the key objects of a tStringHash.
class _StringObjectFactory : public TObject {
public:
  explicit _StringObjectFactory(bool caseSensitive) : caseSensitive_(caseSensitive) {}
  // tString when case-sensitive, else tStringNoCase; the caller owns it.
  std::unique_ptr<tString> NewKey(std::string text) const;
  bool CaseSensitive() const { return caseSensitive_; }

private:
  bool caseSensitive_;
};

// Text-keyed map over tHashTable (owns its keys, load factor 0.75). Values
// are not owned unless an operation says it frees them.
class tStringHash : public TObject {
public:
  tStringHash(bool caseSensitive, int32_t initialCapacity);
  tStringHash(const tStringHash&) = delete;
  tStringHash& operator=(const tStringHash&) = delete;

  virtual bool Add(const std::string& text, TObject* value) { return Put(text, value); }
  virtual std::unique_ptr<tStrHashIterator> GetIterator();
  // Any exception gives false.
  virtual bool ContainsKey(const std::string& text) const;
  virtual bool ContainsValue(const TObject* value) const;
  // Any exception gives null.
  virtual TObject* Get(const std::string& text) const;
  // True when new; false when the value of a present key was replaced.
  virtual bool Put(const std::string& text, TObject* value);
  // Any exception gives null. With freeValue the value is deleted and the
  // result is only good for a null test.
  virtual TObject* Remove(const std::string& text, bool freeValue);
  virtual int32_t Count() const { return table_->Count(); }
  virtual void Clear() { table_->Clear(); }
  virtual void ClearWithValues(bool freeValues) { table_->ClearWithValues(freeValues); }

  tHashTable& Table() { return *table_; }
  const tHashTable& Table() const { return *table_; }
  bool CaseSensitive() const { return keyFactory_->CaseSensitive(); }

private:
  std::unique_ptr<_StringObjectFactory> keyFactory_;
  std::unique_ptr<tHashTable> table_;
};
