#include <gtest/gtest.h>

#include <climits>
#include <limits>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "foundation/hashtable.h"
#include "support/TestSupport.h"

namespace {

// A key whose destruction is counted, to check who disposes of keys.
struct CountedKey : tString {
  static int alive;
  explicit CountedKey(std::string t) : tString(std::move(t)) { ++alive; }
  ~CountedKey() override { --alive; }
};
int CountedKey::alive = 0;

// A key of another kind with a chosen hash.
struct IntKey : tComparable {
  int32_t v;
  explicit IntKey(int32_t v) : v(v) {}
  int CompareTo(const TObject* other) const override {
    auto* k = dynamic_cast<const IntKey*>(other);
    if (!k) throw ECompareException("IntKey", other);
    return v < k->v ? -1 : (v > k->v ? 1 : 0);
  }
  int32_t HashCode() const override { return v; }
};

struct CountedValue : TObject {
  static int alive;
  CountedValue() { ++alive; }
  ~CountedValue() override { --alive; }
};
int CountedValue::alive = 0;

std::vector<std::string> Keys(tHashTable& t) {
  std::vector<std::string> out;
  auto it = t.GetIterator();
  for (; it->HasCurrent(); it->Next()) out.push_back(it->CurrentKeyString());
  return out;
}

using testsupport::ThrownText;

}  // namespace

TEST(HashTable, TextHashMatchesReferenceValues) {
  // Computed with Python: h = (h * 31 + byte) mod 2^32, read as signed.
  struct Case { const char* text; int32_t hash; } cases[] = {
      {"", 0},
      {"a", 97},
      {"abc", 96354},
      {"Alpha", 63357246},
      {"alpha", 92909918},
      {"example.com", -1944013059},
      {"\xe9t\xe9", 227742},  // bytes above 127 count unsigned
      {"polygenelubricants", INT32_MIN},
      {"user@example.org", 1084149611},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tString(c.text).HashCode(), c.hash) << c.text;
    EXPECT_EQ(HashText(c.text), c.hash) << c.text;
  }
  EXPECT_EQ(tStringNoCase("ALPHA").HashCode(), 92909918);
  EXPECT_EQ(tStringNoCase("AlPhA").HashCode(), tStringNoCase("alpha").HashCode());
  // Only A-Z fold: a byte above 127 is not a letter here.
  EXPECT_NE(tStringNoCase("\xc9").HashCode(), tStringNoCase("\xe9").HashCode());
}

TEST(HashTable, KeyEqualityRule) {
  tString a("Key"), a2("Key"), other("key");
  tStringNoCase n("Key"), n2("KEY");
  TObject plain;
  struct Case { const TObject* x; const TObject* y; bool equal; const char* what; } cases[] = {
      {nullptr, nullptr, true, "both null"},
      {&a, nullptr, false, "one null"},
      {&a, &a, true, "same object"},
      {&a, &a2, true, "same class, same text"},
      {&a, &other, false, "case-sensitive"},
      {&n, &n2, true, "no-case keys"},
      {&a, &n, false, "tString never equals tStringNoCase"},
      {&n, &a, false, "tStringNoCase never equals tString"},
      {&plain, &plain, false, "a non-comparable equals nothing, not even itself"},
  };
  for (const auto& c : cases) EXPECT_EQ(KeysEqual(c.x, c.y), c.equal) << c.what;
}

TEST(HashTable, ComparisonOfWrongClassRaises) {
  tString s("x");
  tStringNoCase n("x");
  TObject plain;
  IntKey k(1);
  tHashEntry entry(&s, nullptr);
  EXPECT_EQ(ThrownText([&] { s.CompareTo(&plain); }), "tString cannot be compared with TObject");
  EXPECT_EQ(ThrownText([&] { s.CompareTo(&k); }), "tString cannot be compared with IntKey");
  EXPECT_EQ(ThrownText([&] { n.CompareTo(&k); }), "tString cannot be compared with IntKey");
  EXPECT_EQ(ThrownText([&] { entry.CompareTo(&s); }), "tHashEntry cannot be compared with tString");
  EXPECT_EQ(ThrownText([&] { s.CompareTo(nullptr); }), "tString cannot be compared with nil");
  EXPECT_THROW(s.CompareTo(&plain), ECompareException);
  // Cross comparisons of the string kinds work; byte order is unsigned.
  EXPECT_EQ(n.CompareTo(&s), 0);
  EXPECT_LT(tString("a").CompareTo(&s), 0);
  EXPECT_GT(tString("\xe9").CompareTo(&s), 0);
  tString beta("beta");
  EXPECT_LT(tStringNoCase("ALPHA").CompareTo(&beta), 0);
}

TEST(HashTable, EntryComparesKeys) {
  tString k1("a"), k2("b");
  tHashEntry e1(&k1, nullptr), e2(&k2, nullptr), same(&k1, nullptr), none(nullptr, nullptr),
      none2(nullptr, nullptr);
  EXPECT_EQ(e1.CompareTo(&same), 0);
  EXPECT_LT(e1.CompareTo(&e2), 0);
  EXPECT_EQ(none.CompareTo(&none2), 0);
  EXPECT_EQ(none.CompareTo(&e1), -1);
  EXPECT_EQ(e1.CompareTo(&none), -1);
  EXPECT_EQ(e1.HashCode(), 97);
}

TEST(HashTable, CaseInsensitiveMap) {
  tStringHash map(false, 10);
  CountedValue v1, v2;
  EXPECT_TRUE(map.Put("Alpha", &v1));
  EXPECT_EQ(map.Get("alpha"), &v1);
  EXPECT_EQ(map.Get("ALPHA"), &v1);
  EXPECT_TRUE(map.ContainsKey("aLpHa"));
  EXPECT_FALSE(map.Put("alpha", &v2));
  EXPECT_EQ(map.Count(), 1);
  EXPECT_EQ(map.Get("Alpha"), &v2);
  EXPECT_EQ(Keys(map.Table()), std::vector<std::string>{"Alpha"}) << "the stored key stays";
  EXPECT_EQ(map.Remove("ALPHA", false), &v2);
  EXPECT_EQ(map.Count(), 0);
  EXPECT_EQ(map.Get("alpha"), nullptr);
  EXPECT_EQ(map.Remove("alpha", false), nullptr);
}

TEST(HashTable, CaseSensitiveMapKeepsBothCases) {
  tStringHash map(true, 10);
  CountedValue v1, v2;
  EXPECT_TRUE(map.Put("abc", &v1));
  EXPECT_TRUE(map.Put("ABC", &v2));
  EXPECT_EQ(map.Count(), 2);
  EXPECT_EQ(map.Get("abc"), &v1);
  EXPECT_EQ(map.Get("ABC"), &v2);
  EXPECT_EQ(map.Get("Abc"), nullptr);
}

TEST(HashTable, GrowthPointsFromCapacityTen) {
  tStringHash map(false, 10);
  EXPECT_EQ(map.Table().Threshold(), 8);
  std::vector<std::pair<int, int>> growth;  // (n-th key, new capacity)
  int capacity = map.Table().Capacity();
  for (int i = 1; i <= 70; ++i) {
    map.Put("key" + std::to_string(i), nullptr);
    if (map.Table().Capacity() != capacity) {
      capacity = map.Table().Capacity();
      growth.push_back({i, capacity});
    }
  }
  std::vector<std::pair<int, int>> expected{{10, 21}, {18, 43}, {34, 87}, {67, 175}};
  EXPECT_EQ(growth, expected);
  EXPECT_EQ(map.Table().Threshold(), 131);  // 175 x 0.75 = 131.25
}

TEST(HashTable, ThresholdRoundsHalvesToEven) {
  struct Case { int32_t cap; double lf; int32_t expected; } cases[] = {
      {10, 0.75, 8},   // 7.5 -> 8
      {2, 0.75, 2},    // 1.5 -> 2
      {6, 0.75, 4},    // 4.5 -> 4
      {21, 0.75, 16},  // 15.75
      {43, 0.75, 32},  // 32.25
      {1, 0.5, 0},     // 0.5 -> 0
  };
  for (const auto& c : cases)
    EXPECT_EQ(tHashTable::ThresholdFor(c.cap, c.lf), c.expected) << c.cap << " x " << c.lf;
}

TEST(HashTable, IterationOrderFollowsChainsAndRehashWalk) {
  // Capacity 1 and a large load factor: one chain, newest first.
  tHashTable t(1, true, nullptr, 100.0);
  for (const char* k : {"a", "d", "g"}) t.Put(new tString(k), nullptr);
  EXPECT_EQ(Keys(t), (std::vector<std::string>{"g", "d", "a"}));
  // To 3 buckets: a, d, g (97, 100, 103) all land in bucket 1; the walk
  // pushes g, d, a onto the head in turn, reversing the chain.
  t.Rehash();
  EXPECT_EQ(t.Capacity(), 3);
  EXPECT_EQ(Keys(t), (std::vector<std::string>{"a", "d", "g"}));
  t.Put(new tString("b"), nullptr);  // bucket 2
  t.Put(new tString("c"), nullptr);  // bucket 0
  t.Put(new tString("j"), nullptr);  // 106: bucket 1, at the head
  EXPECT_EQ(Keys(t), (std::vector<std::string>{"c", "j", "a", "d", "g", "b"}));
}

TEST(HashTable, MostNegativeHashStaysInTheTable) {
  for (int32_t cap : {1, 7, 10, 21, 1000003})
    EXPECT_EQ(tHashTable::BucketOf(INT32_MIN, cap), int32_t(2147483648u % uint32_t(cap))) << cap;
  EXPECT_EQ(tHashTable::BucketOf(-5, 10), 5);
  EXPECT_EQ(tHashTable::BucketOf(INT32_MAX, 10), 7);
  tStringHash map(true, 10);
  CountedValue v;
  map.Put("polygenelubricants", &v);
  map.Put("other", nullptr);
  EXPECT_EQ(map.Get("polygenelubricants"), &v);
  EXPECT_EQ(map.Remove("polygenelubricants", false), &v);
}

TEST(HashTable, PutAndRemoveKeepIteratorsValidWhenNothingStructuralChanges) {
  tStringHash map(false, 10);
  CountedValue v1, v2;
  map.Put("one", &v1);
  map.Put("two", &v1);
  auto it = map.GetIterator();
  EXPECT_FALSE(map.Put("ONE", &v2));  // replacement only
  EXPECT_EQ(map.Remove("absent", false), nullptr);
  EXPECT_EQ(map.Count(), 2);
  EXPECT_TRUE(it->IsValid());
  EXPECT_NO_THROW(it->Next());
  it->SetCurrentValue(&v2);  // not a structural change either
  EXPECT_TRUE(it->IsValid());
}

TEST(HashTable, EveryIteratorStepFailsAfterAStructuralChange) {
  struct Change { const char* what; std::function<void(tStringHash&)> apply; };
  std::vector<Change> changes = {
      {"new key", [](tStringHash& m) { m.Put("new", nullptr); }},
      {"remove", [](tStringHash& m) { m.Remove("k1", false); }},
      {"clear", [](tStringHash& m) { m.Clear(); }},
      {"rehash", [](tStringHash& m) { m.Table().Rehash(); }},
  };
  struct Step { const char* what; std::function<void(tHashTableIterator&)> run; };
  std::vector<Step> steps = {
      {"Next", [](tHashTableIterator& i) { i.Next(); }},
      {"HasNext", [](tHashTableIterator& i) { i.HasNext(); }},
      {"CurrentKey", [](tHashTableIterator& i) { i.CurrentKey(); }},
      {"CurrentValue", [](tHashTableIterator& i) { i.CurrentValue(); }},
      {"HasCurrent", [](tHashTableIterator& i) { i.HasCurrent(); }},
      {"RemoveCurrent", [](tHashTableIterator& i) { i.RemoveCurrent(); }},
      {"SetCurrentValue", [](tHashTableIterator& i) { i.SetCurrentValue(nullptr); }},
      {"CurrentKeyString", [](tHashTableIterator& i) { i.CurrentKeyString(); }},
  };
  for (const auto& change : changes) {
    for (const auto& step : steps) {
      tStringHash map(false, 10);
      for (int i = 0; i < 5; ++i) map.Put("k" + std::to_string(i), nullptr);
      auto it = map.GetIterator();
      change.apply(map);
      EXPECT_FALSE(it->IsValid());
      EXPECT_EQ(ThrownText([&] { step.run(*it); }), "Iterator no longer valid")
          << step.what << " after " << change.what;
      int count = map.Count();
      it->Reset();  // resynchronises
      EXPECT_TRUE(it->IsValid());
      EXPECT_EQ(it->HasCurrent(), count > 0) << change.what;
    }
  }
}

TEST(HashTable, EmptyTableIterator) {
  tStringHash map(false, 10);
  auto it = map.GetIterator();
  EXPECT_FALSE(it->HasCurrent());
  EXPECT_FALSE(it->HasNext());
  EXPECT_EQ(it->CurrentValue(), nullptr);
  EXPECT_EQ(it->CurrentKey(), nullptr);
  EXPECT_EQ(it->CurrentKeyString(), "");
  EXPECT_NO_THROW(it->Next());
  EXPECT_NO_THROW(it->RemoveCurrent());
  EXPECT_EQ(ThrownText([&] { it->SetCurrentValue(nullptr); }), "The entry is not valid");
}

TEST(HashTable, HasNextAndPositionWalkEveryEntryOnce) {
  tStringHash map(false, 10);
  for (int i = 0; i < 30; ++i) map.Put("n" + std::to_string(i), nullptr);
  auto it = map.GetIterator();
  std::multiset<std::string> seen;
  int steps = 0;
  while (true) {
    ASSERT_TRUE(it->HasCurrent());
    EXPECT_EQ(it->Position(), steps);
    seen.insert(it->CurrentKeyString());
    if (!it->HasNext()) break;
    it->Next();
    ++steps;
  }
  EXPECT_EQ(steps, 29);
  EXPECT_EQ(seen.size(), 30u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 30u);
  it->Next();  // beyond the end: nothing current
  EXPECT_FALSE(it->HasCurrent());
  EXPECT_EQ(it->CurrentValue(), nullptr);
}

TEST(HashTable, RemovingDuringAPassVisitsEachEntryOnce) {
  // Remove every entry, or every other one, in one pass over a table that
  // has grown several times (entries in many buckets and chains).
  for (int keepEvery : {0, 2, 3}) {
    tStringHash map(false, 10);
    std::set<std::string> all;
    for (int i = 0; i < 100; ++i) {
      all.insert("m" + std::to_string(i));
      map.Put("m" + std::to_string(i), nullptr);
    }
    auto it = map.GetIterator();
    std::multiset<std::string> visited;
    std::set<std::string> kept;
    int n = 0;
    for (; it->HasCurrent(); it->Next()) {
      std::string k = it->CurrentKeyString();
      visited.insert(k);
      if (keepEvery && n++ % keepEvery == 0) {
        kept.insert(k);
        continue;
      }
      it->RemoveCurrent();
      EXPECT_TRUE(it->IsValid());
      EXPECT_EQ(it->CurrentValue(), nullptr) << "nothing current right after a removal";
      it->RemoveCurrent();  // a second removal does nothing
    }
    EXPECT_EQ(visited.size(), 100u) << keepEvery;
    EXPECT_EQ(std::set<std::string>(visited.begin(), visited.end()), all) << keepEvery;
    EXPECT_EQ(map.Count(), int32_t(kept.size()));
    EXPECT_EQ(Keys(map.Table()).size(), kept.size());
    for (const auto& k : kept) EXPECT_TRUE(map.ContainsKey(k));
  }
}

TEST(HashTable, RemoveCurrentOnTheLastEntry) {
  tStringHash map(false, 10);
  map.Put("a", nullptr);
  map.Put("b", nullptr);
  auto it = map.GetIterator();
  it->Next();
  ASSERT_FALSE(it->HasNext());
  it->RemoveCurrent();
  EXPECT_FALSE(it->HasNext());
  EXPECT_FALSE(it->HasCurrent());
  it->Next();
  EXPECT_FALSE(it->HasCurrent());
  EXPECT_EQ(map.Count(), 1);
}

TEST(HashTable, RemoveCurrentOnTheFirstOfThree) {
  tStringHash map(false, 10);
  for (const char* k : {"a", "b", "c"}) map.Put(k, nullptr);
  auto it = map.GetIterator();
  std::string first = it->CurrentKeyString();
  it->RemoveCurrent();
  EXPECT_TRUE(it->HasNext()) << "the successor is waiting";
  it->Next();
  ASSERT_TRUE(it->HasCurrent());
  EXPECT_NE(it->CurrentKeyString(), first);
  EXPECT_TRUE(it->HasNext());
}

TEST(HashTable, CurrentKeyStringNeedsTextKeys) {
  tHashTable t(10, true, nullptr, 0.75);
  t.Put(new IntKey(7), nullptr);
  auto it = t.GetIterator();
  EXPECT_EQ(ThrownText([&] { it->CurrentKeyString(); }), "Wrong hash type. Got IntKey");
}

TEST(HashTable, OwnedKeysAreDisposedOfExactlyOnce) {
  CountedKey::alive = 0;
  {
    tHashTable t(10, true, nullptr, 0.75);
    auto* stored = new CountedKey("a");
    EXPECT_TRUE(t.Put(stored, nullptr));
    EXPECT_FALSE(t.Put(new CountedKey("a"), nullptr));  // duplicate key disposed of
    EXPECT_EQ(CountedKey::alive, 1);
    EXPECT_FALSE(t.Put(stored, nullptr));  // the stored key itself: kept
    EXPECT_EQ(CountedKey::alive, 1);
    CountedKey probe("a");  // lookup key stays the caller's
    EXPECT_TRUE(t.ContainsKey(&probe));
    t.Remove(&probe, false);
    EXPECT_EQ(CountedKey::alive, 1);  // only the probe remains
    for (int i = 0; i < 20; ++i) t.Put(new CountedKey("k" + std::to_string(i)), nullptr);
    t.Clear();
    EXPECT_EQ(CountedKey::alive, 1);
    for (int i = 0; i < 5; ++i) t.Put(new CountedKey("z" + std::to_string(i)), nullptr);
  }
  EXPECT_EQ(CountedKey::alive, 0) << "the destructor disposes of the rest";

  // A table that does not own keys never deletes them.
  CountedKey k1("x"), k2("x");
  {
    tHashTable t(10, false, nullptr, 0.75);
    t.Put(&k1, nullptr);
    t.Put(&k2, nullptr);
    t.Remove(&k2, false);
  }
  EXPECT_EQ(CountedKey::alive, 2);
}

TEST(HashTable, ValuesAreFreedOnlyWhenAsked) {
  CountedValue::alive = 0;
  tStringHash map(false, 10);
  auto* shared = new CountedValue;
  map.Put("one", shared);
  map.Put("two", shared);  // the same object under two keys
  map.Put("three", new CountedValue);
  CountedValue kept;
  map.Put("four", &kept);
  EXPECT_EQ(map.Remove("four", false), &kept);
  EXPECT_EQ(CountedValue::alive, 3);
  EXPECT_NE(map.Remove("three", true), nullptr);
  EXPECT_EQ(CountedValue::alive, 2);
  map.ClearWithValues(true);  // frees the shared object once
  EXPECT_EQ(CountedValue::alive, 1);
  EXPECT_EQ(map.Count(), 0);
}

TEST(HashTable, ContainsValueUsesKeyEquality) {
  tStringHash map(false, 10);
  tString text("v");
  TObject plain;
  map.Put("a", &text);
  map.Put("b", &plain);
  tString sameText("v");
  EXPECT_TRUE(map.ContainsValue(&text));
  EXPECT_TRUE(map.ContainsValue(&sameText));
  EXPECT_FALSE(map.ContainsValue(&plain)) << "a non-comparable value matches nothing";
  EXPECT_FALSE(map.ContainsValue(nullptr));
  map.Put("c", nullptr);
  EXPECT_TRUE(map.ContainsValue(nullptr));
}

TEST(HashTable, BadConstructionIsAClearError) {
  EXPECT_EQ(ThrownText([] { tHashTable t(0, true, nullptr, 0.75); }),
            "Hash table capacity must be at least 1");
  for (double lf : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                    std::numeric_limits<double>::infinity()})
    EXPECT_THROW(tHashTable(10, true, nullptr, lf), Exception) << lf;
  EXPECT_THROW(tStringHash(false, -3), Exception);
}

TEST(HashTable, CustomEntryFactoryIsUsedAndOwned) {
  struct MyEntry : tHashEntry {
    using tHashEntry::tHashEntry;
  };
  struct Factory : tHashEntryFactory {
    int* made;
    explicit Factory(int* m) : made(m) {}
    tHashEntry* NewEntry(tComparable* k, TObject* v) override {
      ++*made;
      return new MyEntry(k, v);
    }
  };
  int made = 0;
  tHashTable t(10, true, new Factory(&made), 0.75);
  t.Put(new tString("a"), nullptr);
  t.Put(new tString("b"), nullptr);
  t.Put(new tString("a"), nullptr);
  EXPECT_EQ(made, 2);
}

TEST(HashTable, ClassNamesOfTheUnit) {
  tStringHash map(false, 10);
  auto it = map.GetIterator();
  EXPECT_EQ(tStringNoCase("x").ClassName(), "tStringNoCase");
  EXPECT_EQ(it->ClassName(), "tStrHashIterator");
  EXPECT_EQ(map.ClassName(), "tStringHash");
  EXPECT_EQ(ClassNameOf(nullptr), "nil");
}
