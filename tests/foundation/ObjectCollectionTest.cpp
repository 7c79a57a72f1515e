/*
 * Exercises three containers of object pointers: an indexed list, a map with case-insensitive keys
 * and one built-in iterator, and an expiring map that drops entries by number and by age.
 * Ownership runs through all the tests: removing, replacing or clearing leaves the object to the
 * caller, while FreeAll, eviction, expiry and the expiring map's destructor free it. Static
 * counters in the test objects show leaks and double frees. The expiring tests run on a fake
 * clock, whose wall time gives the stamp that orders eviction and whose monotonic time gives the
 * age that decides expiry.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/ObjectCollection.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "support/TestSupport.h"

namespace {

// Counts living instances, including those on a test's stack. The counter is shared by all tests,
// so a test that checks it sets it to 0 before creating its objects.
struct Counted : TObject {
  static int alive;
  Counted() { ++alive; }
  ~Counted() override { --alive; }
};
int Counted::alive = 0;

// The id lets a test name the expected survivors without keeping pointers to objects the
// collection may have freed. The constructor sets no stamp, so callers use Touch or SetStamp
// before the object's age or order matters.
struct Item : TExpireObject {
  static int alive;
  int id;
  explicit Item(int id) : id(id) { ++alive; }
  ~Item() override { --alive; }
};
int Item::alive = 0;

// The cast is unchecked, so this may only be given objects that really are Items. A null pointer
// gives -1, which no test uses as an id.
int IdOf(TObject* o) { return o ? static_cast<Item*>(o)->id : -1; }

using testsupport::ThrownText;

// Microseconds since the epoch of 2024-03-09 at the given time (the tests run
// with TZ=UTC, so local time is UTC).
int64_t WallAt(int h, int m, int s) {
  // If the encoding failed, the expectation would be recorded as a failure and v would stay 0, but
  // the test would go on.
  platform::DateParts p{2024, 3, 9, h, m, s, 0, 0};
  platform::TDateTime v = 0;
  EXPECT_TRUE(platform::TryEncodeDateTime(p, v));
  return platform::LocalDateTimeToUnix(v) * 1000000;
}

// Uses the same day as WallAt, so the result can be compared directly with stamps taken from the
// fake clock.
platform::TDosDateTime DosAt(int h, int m, int s) {
  return platform::PartsToDos(platform::DateParts{2024, 3, 9, h, m, s, 0, 0});
}

}  // namespace

// ---- list

TEST(ObjectCollection, ListIndexErrorsAreExceptions) {
  TObjectCollection list;
  Counted a, b;
  list.Add(&a);
  list.Add(&b);
  Counted absent;
  // The list holds two entries, so index 2 is the first one past the end. Removing an object that
  // is not listed reports -1, the index of a failed search.
  struct Case { const char* what; std::function<void()> run; const char* text; } cases[] = {
      {"GetItem(-1)", [&] { list.GetItem(-1); }, "List index out of bounds (-1)"},
      {"GetItem(Count)", [&] { list.GetItem(2); }, "List index out of bounds (2)"},
      {"SetItem(5)", [&] { list.SetItem(5, &a); }, "List index out of bounds (5)"},
      {"DeleteItem(2)", [&] { list.DeleteItem(2); }, "List index out of bounds (2)"},
      {"RemoveItem(absent)", [&] { list.RemoveItem(&absent); }, "List index out of bounds (-1)"},
      {"Insert(3)", [&] { list.Insert(3, &a); }, "List index out of bounds (3)"},
  };
  for (const auto& c : cases) {
    // Each case runs twice, once for the text and once for the exception type. That works only
    // because a refused call leaves the list as it was.
    EXPECT_EQ(ThrownText(c.run), c.text) << c.what;
    EXPECT_THROW(c.run(), EListError) << c.what;
    EXPECT_EQ(list.Count(), 2) << c.what << " changed the list";
  }
}

TEST(ObjectCollection, ListOwnerFreesWithFreeAll) {
  Counted::alive = 0;
  TObjectCollection list;
  auto* a = new Counted;
  auto* b = new Counted;
  auto* c = new Counted;
  list.Add(a);
  list.Add(b);
  list.Insert(0, c);
  EXPECT_EQ(list.IndexOfItem(c), 0);
  EXPECT_EQ(list.IndexOfItem(a), 1);
  // The order is now c, a, b. Index 1 takes out a, and the next line takes out b, so only c stays
  // listed while all three objects live.
  list.DeleteItem(1);  // not freed
  list.RemoveItem(b);  // not freed
  EXPECT_EQ(Counted::alive, 3);
  EXPECT_EQ(list.Count(), 1);
  list.Add(a);
  list.Add(b);
  list.SetItem(2, a);  // a listed twice, b no longer listed
  EXPECT_EQ(list.GetItem(2), a);
  // The list is c, a, a. FreeAll has to delete the repeated object just once, and b, overwritten
  // by SetItem, is left for the test to delete.
  list.FreeAll();
  EXPECT_EQ(Counted::alive, 1);
  EXPECT_EQ(list.Count(), 0);
  delete b;
}

// ---- map with built-in iterator

TEST(HashObjectCollection, KeysIgnoreCase) {
  THashObjectCollection map;
  Counted one, two;
  map.Add("Alpha", &one);
  EXPECT_EQ(map.Get("alpha"), &one);
  // A key that differs only in case replaces the object but keeps the entry, together with the
  // spelling it was first stored under.
  map.Add("ALPHA", &two);
  EXPECT_EQ(map.Count(), 1);
  EXPECT_EQ(map.Get("alpha"), &two);
  map.First();
  EXPECT_EQ(map.CurrentKey(), "Alpha");
  EXPECT_EQ(map.Remove("alpha"), &two);
  EXPECT_EQ(map.Count(), 0);
  EXPECT_EQ(map.Remove("alpha"), nullptr);
}

TEST(HashObjectCollection, IteratorBeforeFirstAndOnEmpty) {
  THashObjectCollection map;
  // Before any call of First there is no current entry: the iterator answers with null or an empty
  // key, and DeleteCurrent does nothing.
  EXPECT_EQ(map.Next(), nullptr);
  EXPECT_EQ(map.Current(), nullptr);
  EXPECT_EQ(map.CurrentKey(), "");
  EXPECT_NO_THROW(map.DeleteCurrent());
  EXPECT_EQ(map.First(), nullptr);
  EXPECT_EQ(map.Next(), nullptr);
  Counted a;
  map.Add("a", &a);  // a new key after First
  // First has started a pass, even though the map was empty, so the new key makes that pass
  // invalid. Next reports this with an exception instead of null.
  EXPECT_EQ(ThrownText([&] { map.Next(); }), "Iterator no longer valid");
  EXPECT_EQ(map.First(), &a);
}

TEST(HashObjectCollection, NextWithoutFirstIsNil) {
  THashObjectCollection map;
  Counted a;
  map.Add("a", &a);
  // No pass was started before the Add, so there is nothing to invalidate and Next just returns
  // null.
  EXPECT_EQ(map.Next(), nullptr);
  EXPECT_EQ(map.First(), &a);
  EXPECT_EQ(map.Current(), &a);
  EXPECT_EQ(map.Next(), nullptr);
}

TEST(HashObjectCollection, DeleteCurrentDuringAPass) {
  Counted::alive = 0;
  THashObjectCollection map;
  // Remembers the key of each object, because the map's iteration order is not assumed to be the
  // order of insertion.
  std::map<TObject*, std::string> objects;
  for (int i = 0; i < 40; ++i) {
    auto* o = new Counted;
    objects[o] = "k" + std::to_string(i);
    map.Add("k" + std::to_string(i), o);
  }
  std::set<TObject*> visited;
  for (TObject* o = map.First(); o; o = map.Next()) {
    EXPECT_TRUE(visited.insert(o).second) << "visited twice";
    EXPECT_EQ(map.CurrentKey(), objects[o]);
    // Takes the entry out without ending the pass: Current becomes null, yet Next still finds the
    // following entry. The map does not free the object, so the test deletes it once the map has
    // let go of it.
    map.DeleteCurrent();
    EXPECT_EQ(map.Current(), nullptr);
    delete o;
  }
  EXPECT_EQ(visited.size(), 40u);
  EXPECT_EQ(map.Count(), 0);
  EXPECT_EQ(Counted::alive, 0);
}

TEST(HashObjectCollection, DeleteCurrentOnTheLastEntry) {
  THashObjectCollection map;
  Counted a, b, c;
  map.Add("a", &a);
  map.Add("b", &b);
  map.Add("c", &c);
  // Since the order is not known beforehand, one full pass finds the last entry and a second pass
  // stops on it. The map is unchanged in between, so both passes use the same order.
  TObject* o = map.First();
  TObject* last = nullptr;
  for (; o; o = map.Next()) last = o;
  o = map.First();
  while (o != last) o = map.Next();
  map.DeleteCurrent();
  EXPECT_EQ(map.Next(), nullptr);
  EXPECT_EQ(map.Count(), 2);
  EXPECT_EQ(map.Get(last == &a ? "a" : last == &b ? "b" : "c"), nullptr);
}

TEST(HashObjectCollection, ChangesDuringAPassInvalidateIt) {
  THashObjectCollection map;
  Counted a, b, c;
  map.Add("a", &a);
  map.Add("b", &b);
  map.First();
  map.Add("a", &c);  // replacing is not a structural change
  EXPECT_NO_THROW(map.Next());
  map.First();
  map.Add("new", &c);
  EXPECT_EQ(ThrownText([&] { map.Next(); }), "Iterator no longer valid");
  EXPECT_EQ(ThrownText([&] { map.Current(); }), "Iterator no longer valid");
  EXPECT_NE(map.First(), nullptr) << "First starts afresh";
  map.Remove("b");
  EXPECT_EQ(ThrownText([&] { map.DeleteCurrent(); }), "Iterator no longer valid");
  // Three keys less the removed "b" leave two; the DeleteCurrent that threw took nothing out.
  EXPECT_EQ(map.Count(), 2);
}

TEST(HashObjectCollection, ClearKeepsAndFreeAllFreesObjects) {
  Counted::alive = 0;
  // Lives on the stack, so Clear must not delete it. It also accounts for the one living object
  // expected at the end.
  Counted kept;
  THashObjectCollection map;
  map.Add("kept", &kept);
  map.Clear();
  EXPECT_EQ(map.Count(), 0);
  EXPECT_EQ(Counted::alive, 1);
  for (int i = 0; i < 25; ++i) map.Add("x" + std::to_string(i), new Counted);
  // Stored under two keys, so FreeAll meets the same pointer twice and must delete it only once.
  auto* shared = new Counted;
  map.Add("s1", shared);
  map.Add("s2", shared);
  map.FreeAll();
  EXPECT_EQ(map.Count(), 0);
  EXPECT_EQ(Counted::alive, 1);
}

// ---- expiring map

class ExpireCollection : public ::testing::Test {
protected:
  void SetUp() override { Item::alive = 0; }
  // Runs after the test body, when collections local to the test have already been destroyed and
  // have freed what they still held. A positive count is a leak, a negative one a double
  // destruction.
  void TearDown() override { EXPECT_EQ(Item::alive, 0) << "objects leaked or freed twice"; }

  // Moves both clocks forward to the given time of the test day.
  void At(int h, int m, int s) {
    int64_t target = WallAt(h, m, s);
    // The clock may not go backwards here, so a test has to call At with rising times. A failed
    // assertion leaves only this helper, not the calling test.
    ASSERT_GE(target, clock.WallMicros());
    clock.Advance(target - clock.WallMicros());
  }
  // The caller owns the new object until it is added to a collection.
  Item* Stamped(int id) {
    auto* o = new Item(id);
    o->Touch();
    return o;
  }
  // Uses the collection's only iterator, so calling this ends any pass the test had under way. A
  // set is returned because the iteration order is not fixed.
  std::set<int> Ids(TExpireHashObjectCollection& c) {
    std::set<int> out;
    for (TObject* o = c.First(); o; o = c.Next()) out.insert(IdOf(o));
    return out;
  }

  // The clock must be declared before the scope that installs it: members are built in this order
  // and destroyed in reverse.
  platform::FakeClock clock{WallAt(10, 0, 0), 5000000};
  platform::ScopedClock scoped{clock};
};

TEST_F(ExpireCollection, TouchStampsBothClocks) {
  Item o(1);
  o.Touch();
  EXPECT_EQ(o.Stamp(), DosAt(10, 0, 0));
  EXPECT_EQ(o.MonotonicStamp(), 5000000);
  At(10, 0, 3);
  o.Touch();
  EXPECT_EQ(o.Stamp(), DosAt(10, 0, 2)) << "two-second steps, truncated";
  EXPECT_EQ(o.MonotonicStamp(), 8000000);
}

TEST_F(ExpireCollection, LimitEvictsTheOldest) {
  TExpireHashObjectCollection c;
  c.limit = 3;
  c.Add("a", Stamped(1));
  // Stamps have two-second steps, so the tests move on by at least two seconds when they need
  // different ones; a one-second step could leave a tie.
  At(10, 0, 2);
  c.Add("b", Stamped(2));
  At(10, 0, 4);
  c.Add("c", Stamped(3));
  At(10, 0, 6);
  c.Add("d", Stamped(4));
  EXPECT_EQ(c.Count(), 3);
  EXPECT_EQ(c.Get("a"), nullptr);
  EXPECT_EQ(Ids(c), (std::set<int>{2, 3, 4}));
  EXPECT_EQ(Item::alive, 3) << "the evicted object was freed";
}

TEST_F(ExpireCollection, TiesGoToTheFirstInIterationOrder) {
  // Many pairs of keys in different buckets and chain places: of two
  // entries with the same oldest stamp, the one met first is evicted.
  for (int pair = 0; pair < 30; ++pair) {
    TExpireHashObjectCollection c;
    c.limit = 3;
    std::string k1 = "p" + std::to_string(pair), k2 = "q" + std::to_string(pair * 7);
    c.Add(k1, Stamped(1));
    c.Add(k2, Stamped(2));
    auto* young = Stamped(3);
    // The later stamp keeps this entry out of the tie, so the choice is between k1 and k2 alone.
    young->SetStamp(DosAt(11, 0, 0));
    c.Add("young", young);
    // The expected victim is read from the map's own iteration order, so the test does not depend
    // on how keys are hashed.
    int firstMet = -1;
    for (TObject* o = c.First(); o; o = c.Next())
      if (IdOf(o) != 3) {
        firstMet = IdOf(o);
        break;
      }
    c.Add("new", Stamped(4));
    std::set<int> left = Ids(c);
    EXPECT_EQ(left.count(firstMet), 0u) << k1 << "/" << k2;
    EXPECT_EQ(left.size(), 3u);
  }
}

TEST_F(ExpireCollection, AddOfAPresentKeyAtTheLimit) {
  TExpireHashObjectCollection c;
  c.limit = 3;
  c.Add("a", Stamped(1));
  At(10, 0, 2);
  c.Add("b", Stamped(2));
  At(10, 0, 4);
  c.Add("c", Stamped(3));
  // The oldest (a) goes; b's object is replaced, handed back unfreed.
  TObject* oldB = c.Get("b");
  At(10, 0, 6);
  // At the limit the oldest entry is evicted before the key is looked up. Here a is freed and b
  // only replaced, so the count goes 3 - 1 + 0 = 2.
  c.Add("B", Stamped(4));
  EXPECT_EQ(c.Count(), 2) << "the count fell by one";
  EXPECT_EQ(IdOf(c.Get("b")), 4);
  EXPECT_EQ(c.Get("a"), nullptr);
  delete oldB;
  // Now the key's own entry is the oldest: it is evicted, then stored anew.
  At(10, 0, 8);
  // With two entries the map is below its limit, so nothing is evicted and the count returns to 3.
  c.Add("d", Stamped(5));
  c.Add("c", Stamped(6));  // c, stamped 10:00:04, is the oldest
  EXPECT_EQ(IdOf(c.Get("c")), 6);
  EXPECT_EQ(c.Count(), 3);
}

TEST_F(ExpireCollection, ReAddingTheHeldObjectNeverFreesIt) {
  TExpireHashObjectCollection c;
  c.limit = 2;
  c.expiry = 15;
  auto* a = Stamped(1);
  c.Add("a", a);
  At(10, 0, 2);
  c.Add("b", Stamped(2));
  // Eviction normally frees its victim. Here the victim is the very object being added, and
  // freeing it would store a dangling pointer.
  c.Add("A", a);  // a is the oldest: taken out, but not freed, and stored again
  EXPECT_EQ(c.Get("a"), a);
  EXPECT_EQ(a->Holder(), &c);
  At(10, 1, 0);  // a has expired
  c.Add("a", a);
  EXPECT_EQ(c.Get("a"), a);
  EXPECT_EQ(IdOf(a), 1);
}

TEST_F(ExpireCollection, ExpiryFifteenIsThirtyTwoSecondsOfAge) {
  TExpireHashObjectCollection c;
  c.expiry = 15;
  // The window is 32 seconds, sixteen of the two-second steps, and an age equal to the window
  // already counts as expired.
  EXPECT_EQ(TExpireHashObjectCollection::ExpiryWindowMicros(15), 32000000);
  c.Add("x", Stamped(1));  // 10:00:00
  At(10, 0, 31);
  c.Add("y", Stamped(2));
  EXPECT_NE(c.Get("x"), nullptr) << "kept at 10:00:31";
  EXPECT_FALSE(c.IsExpired(*static_cast<Item*>(c.Get("x"))));
  At(10, 0, 32);
  // Time passing does not remove the entry by itself: Get still returns it until the next Add
  // sweeps the map.
  EXPECT_TRUE(c.IsExpired(*static_cast<Item*>(c.Get("x"))));
  c.Add("z", Stamped(3));
  EXPECT_EQ(c.Get("x"), nullptr) << "removed at 10:00:32";
  EXPECT_EQ(Ids(c), (std::set<int>{2, 3}));
}

TEST_F(ExpireCollection, NoShorterWindowNearAMinuteBoundary) {
  // Subtracting 15 from the packed value at 10:01:04 gives 10:00:38 and
  // would drop an entry only 28 seconds old; ages are measured instead.
  TExpireHashObjectCollection c;
  c.expiry = 15;
  At(10, 0, 32);
  c.Add("p", Stamped(1));
  At(10, 0, 36);
  c.Add("q", Stamped(2));
  At(10, 1, 4);
  c.Add("r", Stamped(3));
  // At 10:01:04 p is exactly 32 seconds old and goes, while q is 28 seconds old and stays until
  // the Add at 10:01:08.
  EXPECT_EQ(Ids(c), (std::set<int>{2, 3}));
  At(10, 1, 8);
  c.Add("s", Stamped(4));
  EXPECT_EQ(Ids(c), (std::set<int>{3, 4}));
}

TEST_F(ExpireCollection, WallClockJumpsDoNotExpireOrKeepEntries) {
  TExpireHashObjectCollection c;
  c.expiry = 15;
  c.Add("x", Stamped(1));
  clock.SetWall(WallAt(10, 0, 0) + int64_t(86400) * 1000000);  // a day ahead
  clock.Advance(1000000);
  c.Add("y", Stamped(2));
  clock.SetWall(WallAt(8, 0, 0));  // two hours back
  c.Add("z", Stamped(3));
  // The wall stamps lie more than a day apart, but by the monotonic clock x is one second old and
  // y and z are new.
  EXPECT_EQ(Ids(c), (std::set<int>{1, 2, 3}));
  clock.Advance(31000000);  // x is 32 s old, y and z 31 s
  c.Add("w", Stamped(4));
  EXPECT_EQ(Ids(c), (std::set<int>{2, 3, 4}));
}

TEST_F(ExpireCollection, TouchKeepsAnEntryAndReordersEviction) {
  TExpireHashObjectCollection c;
  c.limit = 2;
  c.expiry = 15;
  c.Add("a", Stamped(1));
  At(10, 0, 2);
  c.Add("b", Stamped(2));
  At(10, 0, 20);
  EXPECT_TRUE(c.Touch("A"));
  EXPECT_FALSE(c.Touch("missing"));
  EXPECT_EQ(static_cast<Item*>(c.Get("a"))->Stamp(), DosAt(10, 0, 20));
  // b was stamped at 10:00:02 and is only 18 seconds old, so it goes because of the limit and not
  // because of its age.
  c.Add("c", Stamped(3));  // at the limit: b is now the oldest
  EXPECT_EQ(Ids(c), (std::set<int>{1, 3}));
  c.limit = 0;    // a sweep at the limit would evict as well
  At(10, 0, 50);  // a is 30 s old since its touch, still fresh
  // Restamps the object directly while it is held. Without this c would be 32 seconds old at
  // 10:00:52 and would be swept together with a.
  static_cast<Item*>(c.Get("c"))->Touch();
  c.Sweep();
  EXPECT_EQ(Ids(c), (std::set<int>{1, 3}));
  At(10, 0, 52);
  c.Sweep();
  EXPECT_EQ(Ids(c), (std::set<int>{3}));
}

TEST_F(ExpireCollection, HeldObjectsLeaveWhenRemovedOrDeleted) {
  TExpireHashObjectCollection c;
  c.limit = 10;
  auto* a = Stamped(1);
  c.Add("a", a);
  c.Add("b", Stamped(2));
  EXPECT_EQ(c.Remove("a"), a);
  EXPECT_EQ(a->Holder(), nullptr);
  a->Touch();  // no longer tied to the collection
  delete a;
  delete c.Get("b");  // deleting a held object takes it out first
  EXPECT_EQ(c.Count(), 0);
  EXPECT_EQ(c.Get("b"), nullptr);
  c.Add("c", Stamped(3));
  c.First();
  // The pointer has to be fetched first, because after DeleteCurrent there is no current entry and
  // the object belongs to the test.
  auto* current = c.Current();
  c.DeleteCurrent();
  EXPECT_EQ(static_cast<Item*>(current)->Holder(), nullptr);
  delete current;
}

TEST_F(ExpireCollection, WrongObjectsAreRefused) {
  TExpireHashObjectCollection c, other;
  Counted plain;
  EXPECT_EQ(ThrownText([&] { c.Add("x", &plain); }),
            "An expiring collection holds only expiring objects");
  EXPECT_THROW(c.Add("x", nullptr), Exception);
  auto* a = Stamped(1);
  c.Add("a", a);
  // An object has one holder and one entry. Held under two keys or by two collections, it could be
  // freed twice. Adding it again under its own key is allowed.
  EXPECT_EQ(ThrownText([&] { c.Add("b", a); }), "The object is already held by an expiring collection");
  EXPECT_THROW(other.Add("a", a), Exception);
  EXPECT_EQ(c.Count(), 1);
  EXPECT_EQ(other.Count(), 0);
}

TEST_F(ExpireCollection, ClearHandsObjectsBackAndTheDestructorFreesTheRest) {
  auto* kept = Stamped(1);
  {
    TExpireHashObjectCollection c;
    c.Add("kept", kept);
    c.Clear();
    EXPECT_EQ(kept->Holder(), nullptr);
    for (int i = 0; i < 30; ++i) c.Add("k" + std::to_string(i), Stamped(100 + i));
  }
  // The inner scope has ended, so the destructor has freed the thirty objects; the one handed back
  // by Clear is left.
  EXPECT_EQ(Item::alive, 1);
  delete kept;
}

TEST_F(ExpireCollection, EvictionMatchesAFullWalkOverManyOperations) {
  // Before each Add the expected victim is found as a full sweep would:
  // walk the entries in iteration order and take the smallest stamp, the
  // first met on ties. Stamps come from a narrow range to make ties common;
  // the map grows through several rehashes.
  std::mt19937 rng(12345);
  TExpireHashObjectCollection c;
  c.limit = 40;
  int nextId = 0;
  int evictions = 0;
  // Varies the case of the first letter, so the same entry is reached through two spellings.
  auto key = [&](int n) {
    std::string k = "Key" + std::to_string(n);
    if (rng() % 2) k[0] = 'k';
    return k;
  };
  auto stampOf = [&](TObject* o) { return static_cast<Item*>(o)->Stamp(); };
  for (int step = 0; step < 3000; ++step) {
    // Of twenty operations, on average fifteen add, three restamp a held object, one removes a
    // key, and one walks the map deleting about a tenth of the entries.
    int op = int(rng() % 20);
    std::string k = key(int(rng() % 150));
    if (op < 15) {
      std::string victim;
      bool haveVictim = false;
      if (c.Count() >= c.limit) {
        platform::TDosDateTime best = 0;
        for (TObject* o = c.First(); o; o = c.Next()) {
          // The strict comparison keeps the first entry met when stamps are equal, which is the
          // tie rule the collection has to follow.
          if (!haveVictim || stampOf(o) < best) {
            best = stampOf(o);
            victim = c.CurrentKey();
            haveVictim = true;
          }
        }
      }
      auto* item = new Item(nextId++);
      item->SetStamp(DosAt(10, 0, 0) + int32_t(rng() % 3));
      TObject* previous = c.Get(k);
      // The victim's key has its stored spelling and k a random one, so they are compared without
      // regard to case.
      tStringNoCase victimKey(victim), addedKey(k);
      bool victimIsKey = haveVictim && victimKey.CompareTo(&addedKey) == 0;
      // Fetched before the Add, which frees this object. Afterwards the pointer may only be
      // compared, not followed.
      TObject* victimObject = haveVictim ? c.Get(victim) : nullptr;
      int countBefore = c.Count();
      if (haveVictim) ++evictions;
      c.Add(k, item);
      ASSERT_EQ(c.Get(k), item);
      if (haveVictim && !victimIsKey) {
        ASSERT_EQ(c.Get(victim), nullptr) << "step " << step;
      }
      // A replaced object goes back to the test, unless it was the victim, which the collection
      // has already freed.
      if (previous && previous != victimObject) delete previous;  // replaced: ours again
      // With 40 entries, a new key gives 40 - 1 + 1 = 40, a present key that is not the victim 40
      // - 1 + 0 = 39, and the victim's own key 40 - 1 + 1 = 40.
      int expected = countBefore - (haveVictim ? 1 : 0) + (previous && !victimIsKey ? 0 : 1);
      ASSERT_EQ(c.Count(), expected) << "step " << step;
    } else if (op < 18) {
      // Changes the stamp of an object while it is held, so the eviction order must follow the new
      // stamp.
      if (auto* o = static_cast<Item*>(c.Get(k))) o->SetStamp(DosAt(10, 0, 0) + int32_t(rng() % 3));
    } else if (op < 19) {
      // Remove returns null for an absent key, and deleting null does nothing.
      delete c.Remove(k);
    } else {
      for (TObject* o = c.First(); o; o = c.Next())
        if (rng() % 10 == 0) {
          // The entry leaves the map before its object is deleted, and the pass stays valid, so
          // Next can go on from there.
          c.DeleteCurrent();
          delete o;
        }
    }
  }
  EXPECT_GT(evictions, 500) << "the walk must exercise eviction";
  c.FreeAll();
}
