// The directory of the database back end (lib/db.so), driven through the
// server's own binding: the library is copied into a temporary
// installation, loaded with LoadDatabaseLibrary and called through the
// CallDB* helpers, with the database file "directory.db" in that folder.
// The sqlite3 command-line tool serves as an independent reader of the
// file and as a second process holding a lock; the file store of the same
// directory gives the answers the clash checks and lookups must match.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/DatabaseBackEnd.h"
#include "core/DomainTestSupport.h"
#include "foundation/StringUnit.h"
#include "platform/Process.h"
#include "platform/Record.h"
#include "BackEndTestSupport.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using U = TUserSettings::User;

namespace {

// The span points into the caller's record and copies nothing, so a write through it changes r
// itself and it must not outlive r. The size limits field access to the record's own bytes.
platform::RecordSpan Span(TDBUserSettings& r) { return platform::RecordSpan(r.bytes, DB_USER_SETTINGS_SIZE); }
platform::RecordView View(const TDBUserSettings& r) { return platform::RecordView(r.bytes, DB_USER_SETTINGS_SIZE); }

// An account record of the given type with its alias list, mailbox name,
// password and name text.
TDBUserSettings Account(const std::string& aliases, const std::string& mailbox = "", const std::string& password = "",
                        const std::string& name = "", uint8_t type = kAccountUser) {
  TDBUserSettings r;
  // The whole record is zeroed first, so fields not set below have known contents. The parity test
  // depends on this, as it compares records from both stores byte for byte.
  std::memset(r.bytes, 0, sizeof r.bytes);
  r.bytes[0] = type;
  TUserSettings::kAliases.Set(Span(r), aliases);
  TUserSettings::kNameText.Set(Span(r), name);
  // For lists and groups the mailbox and password arguments are ignored and those bytes stay zero.
  // PasswordOf then yields an empty text for such a record, which the filter test expects.
  if (type == kAccountUser) {
    U::kMailbox.Set(Span(r), mailbox);
    U::kPassword.Set(Span(r), password);
  }
  return r;
}

// Returns the list as stored, semicolons included: an account saved with "John;J.Smith;1234"
// compares equal to that whole text, not to "John".
std::string AliasesOf(const TDBUserSettings& r) { return TUserSettings::kAliases.Get(View(r)); }
std::string PasswordOf(const TDBUserSettings& r) { return U::kPassword.Get(View(r)); }

std::string LastError() {
  // The buffer starts zeroed, so if the call writes nothing the result is an empty string instead
  // of stack contents.
  char buf[512] = {};
  CallDBGetErrorString(buf, int32_t(sizeof buf));
  return buf;
}

// Saves at `index` (-1 appends); the index stored at, or -2 on failure.
int32_t Save(const std::string& domain, const TDBUserSettings& r, int32_t index = -1) {
  // The index goes in as the wanted position and comes back as the one used, so it is read after
  // the call has succeeded. Failure gives -2, which is neither a stored index nor the -1 that asks
  // for an append.
  return CallDBSaveUsers(domain.c_str(), &r, &index) ? index : -2;
}

// The first alias of every account of the domain, by index.
std::vector<std::string> FirstAliases(const std::string& domain) {
  std::vector<std::string> out;
  TDBUserSettings r;
  // A null buffer turns the read into a plain count query. An unknown domain counts 0 as well, so
  // its result is an empty list rather than an error.
  const int32_t n = CallDBGetUsers(domain.c_str(), nullptr, 0);
  for (int32_t i = 0; i < n; ++i) {
    CallDBGetUsers(domain.c_str(), &r, i);
    const std::string a = AliasesOf(r);
    // Cuts at the first semicolon: "b1;B1-second" gives "b1". With a single alias find returns
    // npos and substr keeps the whole text.
    out.push_back(a.substr(0, a.find(';')));
  }
  return out;
}

// Names are returned in list order. When flags is given, the entries' binding flags are appended
// to it without clearing it, so a caller that reuses the vector has to empty it between calls.
std::vector<std::string> DomainNames(std::vector<uint8_t>* flags = nullptr) {
  const int32_t n = CallDBGetDomainCount();
  // At least one element is allocated, so data() is a real pointer even with no domains; the back
  // end answers a null buffer with -1. A negative answer skips the loop below and yields no names.
  std::vector<TDBDomainListItem> items(size_t(std::max(n, 1)));
  const int32_t got = CallDBGetDomains(items.data(), n);
  std::vector<std::string> names;
  for (int32_t i = 0; i < got; ++i) {
    // An entry is a length byte followed by that many name bytes, with no terminator to rely on,
    // hence the explicit length. The entry's last byte tells whether the domain has a binding.
    names.emplace_back(reinterpret_cast<const char*>(items[size_t(i)].bytes + 1), items[size_t(i)].bytes[0]);
    if (flags) flags->push_back(items[size_t(i)].bytes[DB_DOMAIN_LIST_ITEM_SIZE - 1]);
  }
  return names;
}

// One run of the sqlite3 tool on a database file; its output.
std::string Sqlite(const std::string& file, const std::string& sql) {
  platform::ProcessOptions o;
  o.argv = {"/usr/bin/sqlite3", file, sql};
  std::string out;
  // The exit code is not passed on. A failed run shows itself because callers compare the text
  // with an exact expected answer, after trailing line ends are stripped ("1\n" becomes "1").
  int code = -1;
  platform::RunAndCapture(o, 5000, out, code);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Tests that need the tool ask this first and skip themselves, so a machine without it reports a
// skip and not a failure.
bool HaveSqliteTool() { return access("/usr/bin/sqlite3", X_OK) == 0; }

class DirectoryTest : public ::testing::Test {
protected:
  // The order matters: the installation folder is set and the library copied there before loading,
  // and configuration and connection follow once the calls are bound. A fatal failure here makes
  // the test framework skip the test body but still run TearDown.
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    SetInstallDir(dir.Sys(""));
    fs::copy_file(testsupport::BuildDir() + "/lib/db.so", dir.Lx("db.so"), fs::copy_options::overwrite_existing);
    ASSERT_TRUE(LoadDatabaseLibrary());
    ASSERT_EQ(CallDBLoadConfig(dir.Sys("").c_str()), 1);
    ASSERT_EQ(CallDBSetConnection("directory.db;;;;7"), 1);
  }
  void TearDown() override {
    // The filter is installed for the whole process, so one left behind would also act on
    // enumerations of later tests.
    InstallAccountEnumFilter(nullptr);
    // The check covers a SetUp that stopped before the library was loaded.
    if (DatabaseLibraryLoaded()) UnloadDatabaseLibrary();
    SetInstallDir("");
  }

  std::string DbFile() const { return dir.Lx("directory.db"); }

  // Domains "example.com" and "other.org" with accounts a0..a(n-1) in the
  // first.
  void TwoDomains(int accounts) {
    // The order of the two calls is part of the fixture: example.com comes first in the domain
    // list, and the tests on list order and on swapping the primary domain count on it.
    ASSERT_EQ(CallDBAddDomain("example.com"), 1);
    ASSERT_EQ(CallDBAddDomain("other.org"), 1);
    // Account i gets mailbox "m<i>" and password "pw"; the login cap and lock tests look up "m0"
    // by these values. Saving must answer i, so the indexes are known to run from 0.
    for (int i = 0; i < accounts; ++i)
      ASSERT_EQ(Save("example.com", Account("a" + std::to_string(i), "m" + std::to_string(i), "pw")), i);
  }

  // As a fixture member the folder is created before SetUp and destroyed after TearDown, so it
  // exists for as long as the library is loaded from it.
  testsupport::TempDir dir{"tolvane-dbdir"};
};

// ---- Accounts -------------------------------------------------------------------

TEST_F(DirectoryTest, SaveAppendsReplacesAndRefusesWhatItCannotPlace) {
  // Starts with a0 and a1, so index 2 equals the count. That is the one non-negative index that
  // appends; lower ones replace.
  TwoDomains(2);
  // The count appends too; an existing index replaces in place.
  EXPECT_EQ(Save("example.com", Account("a2"), 2), 2);
  // The replacement carries two aliases. FirstAliases shows "b1" for it, while the lookup below
  // finds the same record through its second alias in another case.
  EXPECT_EQ(Save("example.com", Account("b1;B1-second", "mb", "new"), 1), 1);
  EXPECT_EQ(FirstAliases("example.com"), (std::vector<std::string>{"a0", "b1", "a2"}));
  EXPECT_EQ(CallDBGetUsersIndex("example.com", "b1-SECOND"), 1);
  EXPECT_EQ(CallDBGetUsersIndex("example.com", "a1"), -1) << "the replaced aliases are gone";

  struct Case {
    const char* what;
    const char* domain;
    int32_t index;
    std::string aliases;
  } cases[] = {
      {"beyond the count", "example.com", 4, "x"},
      {"negative other than -1", "example.com", -2, "x"},
      {"unknown domain", "nowhere.net", -1, "x"},
      {"empty alias list", "example.com", -1, ""},
      {"alias list of separators only", "example.com", 0, " ; ;"},
  };
  for (const Case& c : cases) {
    // The call may write through the pointer, so it gets a copy; comparing that copy with c.index
    // afterwards proves a refusal left it alone. With three accounts stored, 0 to 2 replace and 3
    // appends, which makes 4 the first index out of reach.
    int32_t index = c.index;
    const TDBUserSettings r = Account(c.aliases);
    EXPECT_EQ(CallDBSaveUsers(c.domain, &r, &index), 0) << c.what;
    EXPECT_EQ(index, c.index) << c.what << ": the index is set only on success";
    EXPECT_FALSE(LastError().empty()) << c.what;
  }
  // A missing record and a missing index pointer are both refused with 0. The unchanged alias list
  // below also proves that the case aimed at index 0 did not overwrite a0.
  int32_t index = -1;
  EXPECT_EQ(CallDBSaveUsers("example.com", nullptr, &index), 0);
  const TDBUserSettings r = Account("x");
  EXPECT_EQ(CallDBSaveUsers("example.com", &r, nullptr), 0);
  EXPECT_EQ(FirstAliases("example.com"), (std::vector<std::string>{"a0", "b1", "a2"})) << "nothing changed";
  EXPECT_EQ(CallDBGetTotalUsers(), 3);
}

TEST_F(DirectoryTest, GetUsersReadsByIndexAndAnswersTheCount) {
  TwoDomains(2);
  // The buffer is filled with a recognisable alias before the reads, so a call that writes nothing
  // can be told from one that delivers a record.
  TDBUserSettings r = Account("untouched");
  // The return value is the domain's account count, not a status: reading index 1 of two accounts
  // answers 2. The domain name matches in another case.
  EXPECT_EQ(CallDBGetUsers("Example.COM", &r, 1), 2);
  EXPECT_EQ(AliasesOf(r), "a1");
  EXPECT_EQ(PasswordOf(r), "pw");
  r = Account("untouched");
  EXPECT_EQ(CallDBGetUsers("example.com", &r, 2), 2);
  EXPECT_EQ(AliasesOf(r), "untouched") << "an index past the end leaves the buffer alone";
  EXPECT_EQ(CallDBGetUsers("example.com", &r, -1), 2);
  EXPECT_EQ(AliasesOf(r), "untouched");
  EXPECT_EQ(CallDBGetUsers("other.org", &r, 0), 0);
  EXPECT_EQ(CallDBGetUsersReal("example.com", &r, 0), 2);
  EXPECT_EQ(AliasesOf(r), "a0");
  // The two reads differ on an unknown domain. This one answers 0, the same as for the empty
  // other.org above, while the Real variant answers -1 and leaves an error naming the domain.
  EXPECT_EQ(CallDBGetUsers("nowhere.net", &r, 0), 0);
  EXPECT_EQ(CallDBGetUsersReal("nowhere.net", &r, 0), -1);
  EXPECT_NE(LastError().find("nowhere.net"), std::string::npos) << LastError();
}

TEST_F(DirectoryTest, DeleteShiftsLaterIndexesDown) {
  TwoDomains(4);
  // An account in the second domain shows that the index shift stays inside the domain where the
  // deletion happens.
  ASSERT_EQ(Save("other.org", Account("o0")), 0);
  // Removing index 1 of a0, a1, a2, a3 leaves a0, a2, a3, so a3 moves from 3 to 2. An index
  // remembered from before a deletion can therefore name another account afterwards.
  EXPECT_EQ(CallDBDeleteUsers("example.com", 1), 1);
  EXPECT_EQ(FirstAliases("example.com"), (std::vector<std::string>{"a0", "a2", "a3"}));
  EXPECT_EQ(CallDBGetUsersIndex("example.com", "a3"), 2);
  EXPECT_EQ(CallDBGetUsersIndex("example.com", "a1"), -1);
  EXPECT_EQ(CallDBDeleteUsers("example.com", 2), 1) << "the last one";
  EXPECT_EQ(CallDBDeleteUsers("example.com", 0), 1) << "the first one";
  EXPECT_EQ(FirstAliases("example.com"), (std::vector<std::string>{"a2"}));
  EXPECT_EQ(FirstAliases("other.org"), (std::vector<std::string>{"o0"})) << "another domain is left alone";
  // An append after deletes takes the next dense index.
  EXPECT_EQ(Save("example.com", Account("a9")), 1);

  // Two accounts remain here, a2 and a9, so 2 is the first index past the end. -1 asks for an
  // append when saving but has no such meaning for a deletion.
  for (int32_t bad : {-1, 2, 100}) {
    EXPECT_EQ(CallDBDeleteUsers("example.com", bad), 0) << bad;
    EXPECT_NE(LastError().find("out of range"), std::string::npos) << LastError();
  }
  EXPECT_EQ(CallDBDeleteUsers("nowhere.net", 0), 0);
  EXPECT_EQ(CallDBDeleteUsers(nullptr, 0), 0);
  EXPECT_EQ(FirstAliases("example.com"), (std::vector<std::string>{"a2", "a9"}));
  // The total spans both domains: a2 and a9 in example.com plus o0 in other.org.
  EXPECT_EQ(CallDBGetTotalUsers(), 3);
}

TEST_F(DirectoryTest, ConcurrentAppendsGetDistinctDenseIndexes) {
  // The writers take turns at the file's lock; on a busy machine a turn can
  // take seconds, so they wait as long as the back end allows.
  testsupport::ScopedEnv patient("TOLVANE_DB_BUSY_TIMEOUT_MS", "60000");
  // The wait time is read when the configuration is loaded, and SetUp loaded it before the
  // variable was set. Without this second load the longer wait would not apply.
  ASSERT_EQ(CallDBLoadConfig(dir.Sys("").c_str()), 1);
  ASSERT_EQ(CallDBAddDomain("example.com"), 1);
  constexpr int kThreads = 4;
  constexpr int kEach = 15;
  // One result list per thread, sized before the threads start. Each thread appends to its own
  // element and the outer vector is not resized meanwhile, so the test needs no lock of its own.
  std::vector<std::vector<std::pair<int32_t, std::string>>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &got] {
      for (int i = 0; i < kEach; ++i) {
        // Aliases such as "t2n7" are unique across threads, which lets the check after the join
        // tie a returned index to exactly one save.
        const std::string alias = "t" + std::to_string(t) + "n" + std::to_string(i);
        got[size_t(t)].emplace_back(Save("example.com", Account(alias)), alias);
      }
    });
  // The results are read only after the joins; until then the threads may still be appending to
  // them.
  for (std::thread& t : threads) t.join();
  std::set<int32_t> indexes;
  for (const auto& list : got)
    for (const auto& [index, alias] : list) {
      // Save answers -2 for a failed append, so a writer that gave up waiting for the lock is
      // caught here before its index is used.
      ASSERT_GE(index, 0) << alias;
      EXPECT_TRUE(indexes.insert(index).second) << "index " << index << " given twice";
      TDBUserSettings r;
      ASSERT_EQ(CallDBGetUsers("example.com", &r, index), kThreads * kEach);
      EXPECT_EQ(AliasesOf(r), alias) << "the index handed back holds that record";
    }
  EXPECT_EQ(int(indexes.size()), kThreads * kEach);
  // Together with the distinct count this proves there are no gaps: 4 threads with 15 saves make
  // 60 different non-negative indexes, and if the largest is 59 they must be exactly 0 to 59.
  EXPECT_EQ(*indexes.rbegin(), kThreads * kEach - 1) << "dense from 0";
}

TEST_F(DirectoryTest, LookupsByAliasIgnoreCaseAndTakeTheFirstRecord) {
  // No accounts are created by the helper, just the two domains. "sales" is then placed on purpose
  // in both record 0 and record 2, in different case, to show which one a lookup picks.
  TwoDomains(0);
  ASSERT_EQ(Save("example.com", Account("info;sales", "info", "pw1")), 0);
  ASSERT_EQ(Save("example.com", Account("John;J.Smith;1234", "jsmith", "pw2")), 1);
  ASSERT_EQ(Save("example.com", Account("dup;SALES", "dup", "pw3")), 2);
  ASSERT_EQ(Save("other.org", Account("john", "john2", "pw4")), 0);
  struct Case {
    const char* domain;
    const char* aliases;
    int32_t index;
  } cases[] = {
      {"example.com", "JOHN", 1},        {"EXAMPLE.com", "j.smith", 1},
      {"example.com", "nobody;1234", 1},  // any item of the list
      {"example.com", " sales ", 0},      // items are trimmed; the first record wins
      {"example.com", "dup;sales", 0},    // the lowest index of all items
      {"example.com", "nobody", -1},     {"example.com", "", -1},
      {"example.com", ";;", -1},         {"other.org", "John", 0},
      {"nowhere.net", "john", -1},
  };
  // For "dup;sales" the item "dup" matches record 2 and "sales" matches record 0, and the answer
  // is 0: the position of the record decides, not the order of the items asked for.
  for (const Case& c : cases)
    EXPECT_EQ(CallDBGetUsersIndex(c.domain, c.aliases), c.index) << c.domain << " " << c.aliases;

  TDBUserSettings r;
  // Takes a full address: the part after the @ selects the domain, the part before it an alias
  // there, both in any case. A bare "john" without a domain finds nothing.
  EXPECT_EQ(CallDBGetLocalUser("J.SMITH@example.com", &r), 1);
  EXPECT_EQ(AliasesOf(r), "John;J.Smith;1234");
  EXPECT_EQ(PasswordOf(r), "pw2") << "handed out plain";
  EXPECT_EQ(CallDBGetLocalUser("john@OTHER.ORG", &r), 1);
  // Both domains hold an account with the alias john. The mailbox "john2" belongs to the one in
  // other.org, so this proves the domain part was used.
  EXPECT_EQ(U::kMailbox.Get(View(r)), "john2");
  for (const char* bad : {"nobody@example.com", "john@nowhere.net", "john", ""})
    EXPECT_EQ(CallDBGetLocalUser(bad, &r), 0) << bad;
  EXPECT_EQ(CallDBGetLocalUser(nullptr, &r), 0);
  EXPECT_EQ(CallDBGetLocalUser("john@other.org", nullptr), 0);
}

TEST_F(DirectoryTest, FindUserStringMatchesLiterallyInListOrder) {
  TwoDomains(0);
  // The second domain is filled first, so that a search running in order of insertion would give
  // other results than one following the domain list.
  ASSERT_EQ(Save("other.org", Account("o0", "", "", "Axb Person")), 0);
  ASSERT_EQ(Save("example.com", Account("e0", "", "", "Plain Name;no marks")), 0);
  ASSERT_EQ(Save("example.com", Account("e1", "", "", "A_B Person;100% sure")), 1);
  ASSERT_EQ(Save("other.org", Account("o1", "", "", "a_b again")), 1);
  struct Case {
    const char* text;
    const char* alias;  // nullptr: nothing found
    const char* domain;
  } cases[] = {
      {"%", "e1", "example.com"},                                    // not a wildcard
      {"_", "e1", "example.com"},                                    // not a wildcard either
      {"a_b", "e1", "example.com"},                                  // the first domain of the list first
      {"AXB", "o0", "other.org"},                                    // lower-cased; "_" does not stand for "x"
      {"no marks", "e0", "example.com"},                             // the comment belongs to the name text
      {"a%b", nullptr, nullptr},         {"", "e0", "example.com"},  // every text holds the empty one
  };
  // "a%b" is the sharpest case: as a pattern it would match both "A_B Person" and "Axb Person",
  // but as literal text it occurs nowhere. "%" finds e1 through "100% sure".
  for (const Case& c : cases) {
    TDBUserSettings r;
    char domain[64] = "unchanged";
    const int32_t found = CallDBFindUserString(c.text, &r, domain, int32_t(sizeof domain));
    EXPECT_EQ(found != 0, c.alias != nullptr) << c.text;
    // When nothing is expected or nothing was found there is no result to compare, so the record
    // and the domain buffer are not looked at.
    if (!c.alias || !found) continue;
    EXPECT_EQ(AliasesOf(r), c.alias) << c.text;
    EXPECT_STREQ(domain, c.domain) << c.text;
  }
  TDBUserSettings r;
  EXPECT_EQ(CallDBFindUserString("x", nullptr, nullptr, 0), 0);
  EXPECT_EQ(CallDBFindUserString("a_b", &r, nullptr, 0), 1) << "no domain buffer is fine";
}

// ---- Enumeration ------------------------------------------------------------------

struct TWalked {
  std::string alias;
  std::string domain;
  // The record's index within its own domain, so the count starts again at 0 when a walk over
  // several domains enters the next one.
  int32_t position;
};

// Walks an open enumerator to its end.
std::vector<TWalked> Walk(TAccountEnum& e) {
  std::vector<TWalked> out;
  // CallDBNextUser answers 0 for a record and nonzero at the end. Record, domain and position are
  // delivered inside the enumerator and replaced by the next call, so they are copied out in each
  // round.
  while (CallDBNextUser(&e) == 0) {
    TDBUserSettings r;
    std::memcpy(r.bytes, e.bytes + DBENUM_RECORD, sizeof r.bytes);
    int32_t position = 0;
    // Copied bytewise because the position sits at an offset in a byte array, where reading it
    // through an int32_t pointer could be misaligned.
    std::memcpy(&position, e.bytes + DBENUM_POSITION, 4);
    out.push_back({AliasesOf(r),
                   std::string(reinterpret_cast<char*>(e.bytes + DBENUM_DOMAIN + 1), e.bytes[DBENUM_DOMAIN]),
                   position});
    // A bound far above what the tests that use this helper store, so an enumeration that fails to
    // end produces a failed comparison and not a hanging test.
    if (out.size() > 1000) break;
  }
  return out;
}

std::unique_ptr<TAccountEnum> OpenEnum(const char* domain, const std::string& query = "", int32_t skip = 0) {
  auto e = std::make_unique<TAccountEnum>();
  // Clearing has to come before the query is set, since it would wipe it. It also leaves the query
  // empty when none is asked for.
  std::memset(e->bytes, 0, sizeof e->bytes);
  platform::ShortStringField{DBENUM_QUERY, DBENUM_QUERY_CAPACITY}.Set(
      platform::RecordSpan(e->bytes, DB_ACCOUNT_ENUM_SIZE), query);
  // Returns null when the back end refuses to open, for example for an unknown domain. The caller
  // closes a returned enumerator with CallDBDoneUsers; the smart pointer frees the memory and
  // nothing more.
  if (!CallDBInitUsers(domain, e.get(), -1, skip)) return nullptr;
  return e;
}

std::vector<std::string> Aliases(const std::vector<TWalked>& walked) {
  std::vector<std::string> out;
  for (const TWalked& w : walked) out.push_back(w.alias + "@" + w.domain);
  return out;
}

TEST_F(DirectoryTest, EnumerationWalksOneDomainOrAllInListOrder) {
  ASSERT_EQ(CallDBAddDomain("a.test"), 1);
  // An empty domain sits between the two filled ones, so the walk over all domains has to pass one
  // without records and go on.
  ASSERT_EQ(CallDBAddDomain("empty.test"), 1);
  ASSERT_EQ(CallDBAddDomain("b.test"), 1);
  // b.test gets its first account before a.test does, which separates the order of insertion from
  // the order of the list.
  ASSERT_EQ(Save("b.test", Account("b0")), 0);
  ASSERT_EQ(Save("a.test", Account("a0")), 0);
  ASSERT_EQ(Save("a.test", Account("a1")), 1);
  ASSERT_EQ(Save("b.test", Account("b1")), 1);

  auto one = OpenEnum("a.test");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->bytes[DBENUM_OPEN_FLAG], 1);
  const std::vector<TWalked> walked = Walk(*one);
  EXPECT_EQ(Aliases(walked), (std::vector<std::string>{"a0@a.test", "a1@a.test"}));
  ASSERT_EQ(walked.size(), 2u);
  EXPECT_EQ(walked[1].position, 1);
  EXPECT_EQ(CallDBNextUser(one.get()), 1) << "stays at the end";
  EXPECT_EQ(CallDBDoneUsers(one.get()), 1);
  EXPECT_EQ(one->bytes[DBENUM_OPEN_FLAG], 0);

  auto all = OpenEnum("");
  ASSERT_TRUE(all);
  std::vector<TWalked> every = Walk(*all);
  EXPECT_EQ(Aliases(every), (std::vector<std::string>{"a0@a.test", "a1@a.test", "b0@b.test", "b1@b.test"}));
  ASSERT_EQ(every.size(), 4u);
  EXPECT_EQ(every[2].position, 0) << "the index within the record's domain";
  CallDBDoneUsers(all.get());

  // The list order decides, not the order domains were filled in.
  ASSERT_EQ(CallDBMakeDomainPrimary("b.test", "a.test"), 1);
  all = OpenEnum("");
  EXPECT_EQ(Aliases(Walk(*all)), (std::vector<std::string>{"b0@b.test", "b1@b.test", "a0@a.test", "a1@a.test"}));

  // Skipping passes over records only when there are more of them.
  auto skipped = OpenEnum("a.test", "", 1);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(Aliases(Walk(*skipped)), (std::vector<std::string>{"a1@a.test"}));
  skipped = OpenEnum("a.test", "", 2);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(Walk(*skipped).size(), 2u);

  EXPECT_FALSE(OpenEnum("nowhere.test"));
  EXPECT_EQ(CallDBInitUsers("a.test", nullptr, -1, 0), 0);
  EXPECT_EQ(CallDBNextUser(nullptr), 1);
  EXPECT_EQ(CallDBDoneUsers(nullptr), 0);
  TAccountEnum never;
  std::memset(never.bytes, 0, sizeof never.bytes);
  // The flag by itself does not make an enumeration: nothing was opened for this enumerator, so
  // the call has to answer the end instead of a record.
  never.bytes[DBENUM_OPEN_FLAG] = 1;  // open flag without DBInitUsers
  EXPECT_EQ(CallDBNextUser(&never), 1);
}

// What the test filter saw: the domain and password of each record.
std::vector<std::string> gFilterSaw;

// Keeps user accounts when the query is "users", everything else otherwise.
// Many enumerations walked in turn, more than the back end reads ahead
// for: each still sees every record once, in order, also with a type query
// the back end narrows itself and across domains.
TEST_F(DirectoryTest, InterleavedEnumerationsEachSeeEveryRecord) {
  ASSERT_EQ(CallDBAddDomain("a.test"), 1);
  ASSERT_EQ(CallDBAddDomain("b.test"), 1);
  std::vector<std::string> want, groups, every;
  // Every seventh account is a group, from u0 to u147, which makes 22 groups among 150 accounts.
  // The matching ones are far apart, so a narrowed read has to get past long runs of others
  // without losing its place.
  for (int i = 0; i < 150; ++i) {
    const bool group = i % 7 == 0;
    const std::string alias = "u" + std::to_string(i);
    ASSERT_EQ(Save("a.test", Account(alias, "", "", "", group ? kAccountGroup : kAccountUser)), i);
    want.push_back(alias + "@a.test");
    if (group) groups.push_back(alias + "@a.test");
  }
  ASSERT_EQ(Save("b.test", Account("last")), 0);
  every = want;
  every.push_back("last@b.test");

  struct Walker {
    std::unique_ptr<TAccountEnum> e;
    std::vector<std::string> seen;
    bool done = false;
  };
  std::vector<Walker> walkers;
  // Ninety walkers in three kinds of thirty: all domains, a.test narrowed by type, and a.test
  // complete. They are all open at the same time.
  for (int w = 0; w < 90; ++w)
    walkers.push_back({OpenEnum(w % 3 == 0 ? "" : "a.test", w % 3 == 1 ? "U_Type = 7" : ""), {}, false});
  // Each round takes one record from each unfinished walker, so no walker runs ahead of the
  // others. The loop ends after a round in which none delivered anything.
  for (bool progress = true; progress;) {
    progress = false;
    for (Walker& w : walkers) {
      ASSERT_TRUE(w.e);
      if (w.done) continue;
      if (CallDBNextUser(w.e.get()) != 0) {
        w.done = true;
        continue;
      }
      progress = true;
      TDBUserSettings r;
      std::memcpy(r.bytes, w.e->bytes + DBENUM_RECORD, sizeof r.bytes);
      w.seen.push_back(AliasesOf(r) + "@" +
                       std::string(reinterpret_cast<char*>(w.e->bytes + DBENUM_DOMAIN + 1), w.e->bytes[DBENUM_DOMAIN]));
    }
  }
  // The expected sequence follows from the number modulo 3, the same rule that chose domain and
  // query when the walkers were opened. Comparing whole lists catches lost, repeated and reordered
  // records alike.
  for (size_t w = 0; w < walkers.size(); ++w) {
    // No matcher is installed here: "U_Type = 7" is applied by the back end
    // itself, which reads only the rows of that type.
    const std::vector<std::string>& expected = w % 3 == 0 ? every : (w % 3 == 1 ? groups : want);
    EXPECT_EQ(walkers[w].seen, expected) << "walker " << w;
    CallDBDoneUsers(walkers[w].e.get());
  }
}

bool UsersOnlyFilter(TAccountEnum& e) {
  TDBUserSettings r;
  std::memcpy(r.bytes, e.bytes + DBENUM_RECORD, sizeof r.bytes);
  const std::string domain(reinterpret_cast<char*>(e.bytes + DBENUM_DOMAIN + 1), e.bytes[DBENUM_DOMAIN]);
  // Lists and groups have no password set, so they leave a bare "example.com:" in the notes, while
  // a user leaves the domain followed by the password text.
  gFilterSaw.push_back(domain + ":" + PasswordOf(r));
  const std::string query(reinterpret_cast<char*>(e.bytes + DBENUM_QUERY + 1), e.bytes[DBENUM_QUERY]);
  // With the query "users" only records whose type byte says user account pass; with another query
  // everything does.
  return query != "users" || r.bytes[0] == kAccountUser;
}

TEST_F(DirectoryTest, EnumerationRunsTheServersQueryMatcher) {
  TwoDomains(0);
  // Each domain gets one record the query drops and one it keeps, in that order, so a correct walk
  // has to pass over a rejected record in both domains.
  ASSERT_EQ(Save("example.com", Account("list1", "", "", "", kAccountList)), 0);
  ASSERT_EQ(Save("example.com", Account("user1", "u1", "secret1")), 1);
  ASSERT_EQ(Save("other.org", Account("group1", "", "", "", kAccountGroup)), 0);
  ASSERT_EQ(Save("other.org", Account("user2", "u2", "secret2")), 1);

  // Without a filter in the server a query has no effect.
  auto e = OpenEnum("", "users");
  EXPECT_EQ(Walk(*e).size(), 4u);

  InstallAccountEnumFilter(&UsersOnlyFilter);
  // The notes are global and would otherwise still hold entries from an earlier walk.
  gFilterSaw.clear();
  e = OpenEnum("", "users");
  EXPECT_EQ(Aliases(Walk(*e)), (std::vector<std::string>{"user1@example.com", "user2@other.org"}));
  EXPECT_EQ(gFilterSaw,
            (std::vector<std::string>{"example.com:", "example.com:secret1", "other.org:", "other.org:secret2"}))
      << "the matcher sees each record's domain and plain password";
  // Skipping counts records the query keeps.
  e = OpenEnum("example.com", "users", 1);
  // The skip applies because example.com holds two records. list1 is dropped by the query and does
  // not count, user1 uses up the skip of 1, and nothing is left. Counting raw records instead
  // would skip list1 and return user1.
  EXPECT_EQ(Walk(*e).size(), 0u);
  // No query: the filter is not asked.
  gFilterSaw.clear();
  e = OpenEnum("other.org");
  EXPECT_EQ(Walk(*e).size(), 2u);
  EXPECT_TRUE(gFilterSaw.empty());
}

TEST_F(DirectoryTest, AbandonedEnumerationHoldsNoLock) {
  if (!HaveSqliteTool()) GTEST_SKIP() << "the sqlite3 tool (Debian package sqlite3) is not installed";
  TwoDomains(3);
  auto e = OpenEnum("example.com");
  // Takes a0 and leaves the enumeration open, so what follows happens while it is half walked.
  ASSERT_EQ(CallDBNextUser(e.get()), 0);
  // Left open: another process can still write and checkpoint the whole log
  // (a pinned read transaction would make the checkpoint report busy).
  EXPECT_EQ(Sqlite(DbFile(), "CREATE TABLE probe(x); INSERT INTO probe VALUES(1); SELECT count(*) FROM probe;"), "1");
  EXPECT_EQ(Save("example.com", Account("a3")), 3);
  // The first number is the busy flag; 0 means the checkpoint completed. The two zeros after it go
  // with a log that has been truncated to nothing.
  EXPECT_EQ(Sqlite(DbFile(), "PRAGMA wal_checkpoint(TRUNCATE);"), "0|0|0");
  // And the enumeration goes on where it stopped, up to its count at open.
  EXPECT_EQ(Aliases(Walk(*e)), (std::vector<std::string>{"a1@example.com", "a2@example.com"}));
}

// ---- Authentication --------------------------------------------------------------------

struct TCandidate {
  std::string alias;
  std::string domain;
  int32_t index;
};

std::vector<TCandidate> Candidates(const char* login, bool fullAddress) {
  std::vector<TCandidate> out;
  const int32_t handle = CallDBAuthenticateUser(login, fullAddress ? 1 : 0);
  // A handle of 0 means no search was opened, so there is nothing to fetch or close.
  if (!handle) return out;
  // The first round passes 0, which starts at the first candidate, and later rounds pass 1 to move
  // on. Passing 0 throughout would return the first candidate again and again.
  for (int32_t notFirst = 0;; notFirst = 1) {
    TDBUserSettings r;
    int32_t index = -1;
    char domain[64] = {};
    if (!CallDBAuthenticateNext(handle, notFirst, &r, &index, domain, int32_t(sizeof domain))) break;
    out.push_back({AliasesOf(r), domain, index});
    // Stops a search that does not end. The handle is still closed below, because the break leaves
    // the loop and not the function.
    if (out.size() > 100) break;
  }
  EXPECT_EQ(CallDBAuthenticateDone(handle, 0, -1, nullptr, nullptr), 1);
  return out;
}

std::vector<std::string> Names(const std::vector<TCandidate>& list) {
  std::vector<std::string> out;
  for (const TCandidate& c : list) out.push_back(c.alias + "@" + c.domain + "#" + std::to_string(c.index));
  return out;
}

TEST_F(DirectoryTest, LoginCandidatesComeInListThenIndexOrder) {
  TwoDomains(0);
  ASSERT_EQ(Save("other.org", Account("o-js", "JSmith", "p1")), 0);
  ASSERT_EQ(Save("example.com", Account("e-first", "someone", "p2")), 0);
  ASSERT_EQ(Save("example.com", Account("e-js;john", "jsmith", "p3")), 1);
  // A list with the alias john lies between two users who have it too. Login by full address must
  // step over it, giving indexes 1 and 3 without 2.
  ASSERT_EQ(Save("example.com", Account("john", "", "", "", kAccountList)), 2);  // not a user
  ASSERT_EQ(Save("example.com", Account("John;j2", "other", "p4")), 3);

  struct Case {
    const char* login;
    bool full;
    std::vector<std::string> expected;
  } cases[] = {
      // Without a full address: the mailbox name against the whole login.
      {"jsmith", false, {"e-js;john@example.com#1", "o-js@other.org#0"}},
      {"JSMITH", false, {"e-js;john@example.com#1", "o-js@other.org#0"}},
      {"jsmith@example.com", false, {}},
      {"john", false, {}},
      // With a full address: user accounts of that domain holding the alias.
      {"john@example.com", true, {"e-js;john@example.com#1", "John;j2@example.com#3"}},
      {"JOHN@Example.com", true, {"e-js;john@example.com#1", "John;j2@example.com#3"}},
      {"john@other.org", true, {}},
      {"john@nowhere.net", true, {}},
      {"john", true, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Names(Candidates(c.login, c.full)), c.expected) << c.login;

  ASSERT_EQ(CallDBMakeDomainPrimary("other.org", "example.com"), 1);
  EXPECT_EQ(Names(Candidates("jsmith", false)),
            (std::vector<std::string>{"o-js@other.org#0", "e-js;john@example.com#1"}));

  // The first call restarts; after the end nothing more; a closed handle is
  // unknown.
  const int32_t handle = CallDBAuthenticateUser("jsmith", 0);
  ASSERT_NE(handle, 0);
  TDBUserSettings r;
  int32_t index = -1;
  EXPECT_EQ(CallDBAuthenticateNext(handle, 0, &r, &index, nullptr, 0), 1);
  EXPECT_EQ(PasswordOf(r), "p1") << "plain";
  // The third argument values matter here: passing 0 again gives o-js a second time, the 1 in the
  // next step reaches e-js, and a further 1 finds the end.
  EXPECT_EQ(CallDBAuthenticateNext(handle, 0, &r, &index, nullptr, 0), 1);
  EXPECT_EQ(AliasesOf(r), "o-js");
  EXPECT_EQ(CallDBAuthenticateNext(handle, 1, &r, &index, nullptr, 0), 1);
  EXPECT_EQ(CallDBAuthenticateNext(handle, 1, &r, &index, nullptr, 0), 0);
  EXPECT_EQ(CallDBAuthenticateNext(handle, 1, nullptr, &index, nullptr, 0), 0);
  // Closing with a successful result, naming the account that logged in. After that the handle is
  // gone, so both fetching with it and closing it once more answer 0.
  EXPECT_EQ(CallDBAuthenticateDone(handle, 1, 0, &r, "other.org"), 1);
  EXPECT_EQ(CallDBAuthenticateNext(handle, 0, &r, &index, nullptr, 0), 0);
  EXPECT_NE(LastError().find("unknown"), std::string::npos) << LastError();
  EXPECT_EQ(CallDBAuthenticateDone(handle, 0, -1, nullptr, nullptr), 0);
  EXPECT_EQ(CallDBAuthenticateUser(nullptr, 0), 0);
}

TEST_F(DirectoryTest, UnfinishedLoginSearchesAreCapped) {
  TwoDomains(1);
  const int32_t first = CallDBAuthenticateUser("m0", 0);
  ASSERT_NE(first, 0);
  int32_t last = 0;
  // With the first search this makes 1101 left open without being closed. The first must have been
  // dropped by then while the newest still works, so at most 1100 are kept and the oldest ones go.
  for (int i = 0; i < 1100; ++i) last = CallDBAuthenticateUser("m0", 0);
  TDBUserSettings r;
  int32_t index = -1;
  EXPECT_EQ(CallDBAuthenticateNext(first, 0, &r, &index, nullptr, 0), 0) << "the oldest was dropped";
  EXPECT_EQ(CallDBAuthenticateNext(last, 0, &r, &index, nullptr, 0), 1);
  EXPECT_EQ(AliasesOf(r), "a0");
}

// ---- Alias clash checks ---------------------------------------------------------------

TEST_F(DirectoryTest, AliasAndMailboxChecksFollowTheFileRules) {
  TwoDomains(0);
  ASSERT_EQ(CallDBAddDomain("third.net"), 1);
  ASSERT_EQ(CallDBSetDomainIP("example.com", "10.0.0.1;10.0.0.2"), 1);
  ASSERT_EQ(CallDBSetDomainIP("other.org", "10.0.0.2"), 1);
  ASSERT_EQ(CallDBSetDomainIP("third.net", "10.0.0.9"), 1);
  ASSERT_EQ(Save("example.com", Account("john;sales", "jsmith", "pw")), 0);
  ASSERT_EQ(Save("other.org", Account("js", "JSmith", "pw")), 0);
  ASSERT_EQ(Save("third.net", Account("x", "jsmith", "pw")), 0);
  ASSERT_EQ(Save("third.net", Account("y", "jsmith", "other")), 1);

  // DBCheckNewAlias: true when free.
  struct AliasCase {
    const char* domain;
    const char* aliases;
    int32_t free;
  } aliasCases[] = {
      {"example.com", "SALES", 0}, {"example.com", "new;john", 0}, {"example.com", "new;other", 1},
      {"example.com", "", 1},      {"other.org", "john", 1},  // another domain's aliases do not count
      {"nowhere.net", "john", 1},                             // a domain without accounts holds none
  };
  for (const AliasCase& c : aliasCases)
    EXPECT_EQ(CallDBCheckNewAlias(c.domain, c.aliases), c.free) << c.domain << " " << c.aliases;

  // DBCheckForMailbox: true when another user account has the mailbox name
  // with exactly that password.
  struct MailboxCase {
    const char* what;
    const char* mailbox;
    const char* password;
    const char* aliases;
    const char* domain;
    int32_t restricted;
    int32_t taken;
  } mailboxCases[] = {
      {"the same name elsewhere", "jsmith", "pw", "new", "example.com", 0, 1},
      {"any case", "JSMITH", "pw", "new", "example.com", 0, 1},
      {"another password", "jsmith", "PW", "new", "example.com", 0, 0},
      {"the second password", "jsmith", "other", "new", "example.com", 0, 1},
      {"the account itself is left out", "jsmith", "other", "y", "third.net", 0, 0},
      {"its own domain's others count", "jsmith", "pw", "y", "third.net", 0, 1},
      {"unknown name", "nobody", "pw", "", "example.com", 0, 0},
      // Restricted: only domains sharing a binding address, the domain
      // itself included.
      {"restricted, shared binding", "jsmith", "pw", "john", "example.com", 1, 1},
      {"from a domain sharing nothing", "jsmith", "pw", "x", "third.net", 0, 1},
      {"restricted, no domain shares its binding", "jsmith", "pw", "x", "third.net", 1, 0},
      {"restricted, own domain", "jsmith", "pw", "y", "third.net", 1, 1},
  };
  for (const MailboxCase& c : mailboxCases)
    EXPECT_EQ(CallDBCheckForMailbox(c.mailbox, c.password, c.aliases, c.domain, c.restricted), c.taken) << c.what;

  // Restricted, but the domain has no binding: every domain counts.
  ASSERT_EQ(CallDBSetDomainIP("third.net", ""), 1);
  EXPECT_EQ(CallDBCheckForMailbox("jsmith", "pw", "x", "third.net", 1), 1);
  // Removes the two other accounts with the password "pw". What is left is x, which is the asking
  // account, and y with the password "other", so the login becomes free.
  ASSERT_EQ(CallDBDeleteUsers("example.com", 0), 1);
  ASSERT_EQ(CallDBDeleteUsers("other.org", 0), 1);
  EXPECT_EQ(CallDBCheckForMailbox("jsmith", "pw", "x", "third.net", 1), 0);
}

// ---- Domains --------------------------------------------------------------------------

TEST_F(DirectoryTest, DomainListAddRenameDeleteAndPrimary) {
  ASSERT_EQ(CallDBGetDomainCount(), 0);
  for (const char* d : {"One.test", "two.test", "three.test"}) ASSERT_EQ(CallDBAddDomain(d), 1) << d;
  // The name added as "One.test" is listed in lower case, and the list keeps the order in which
  // the domains were added.
  EXPECT_EQ(DomainNames(), (std::vector<std::string>{"one.test", "two.test", "three.test"}));
  EXPECT_EQ(CallDBAddDomain("ONE.test"), 0) << "a name already there";
  EXPECT_NE(LastError().find("already"), std::string::npos) << LastError();
  EXPECT_EQ(CallDBAddDomain(""), 0);
  EXPECT_EQ(CallDBAddDomain(std::string(96, 'x').c_str()), 0) << "longer than a list entry holds";
  ASSERT_EQ(Save("two.test", Account("t0")), 0);
  ASSERT_EQ(Save("two.test", Account("t1")), 1);
  ASSERT_EQ(Save("three.test", Account("h0")), 0);

  // Rename: the accounts follow, the position stays.
  EXPECT_EQ(CallDBRenameDomain("Two.test", "deux.test"), 1);
  EXPECT_EQ(DomainNames(), (std::vector<std::string>{"one.test", "deux.test", "three.test"}));
  EXPECT_EQ(FirstAliases("deux.test"), (std::vector<std::string>{"t0", "t1"}));
  EXPECT_EQ(CallDBGetUsersIndex("deux.test", "t1"), 1);
  // Nothing remains under the old name: its count is 0, the same answer as for a domain that was
  // not there.
  EXPECT_EQ(CallDBGetUsers("two.test", nullptr, 0), 0);
  EXPECT_EQ(CallDBRenameDomain("deux.test", "three.test"), 0) << "onto another domain";
  EXPECT_EQ(CallDBRenameDomain("nowhere.test", "x.test"), 0);
  EXPECT_EQ(CallDBRenameDomain("deux.test", ""), 0);
  // A domain does not clash with itself when just the case differs. The name is still stored in
  // lower case, as the next listing shows.
  EXPECT_EQ(CallDBRenameDomain("deux.test", "DEUX.test"), 1) << "the same name in another case";

  // Primary: the two swap places.
  EXPECT_EQ(CallDBMakeDomainPrimary("three.test", "one.test"), 1);
  EXPECT_EQ(DomainNames(), (std::vector<std::string>{"three.test", "deux.test", "one.test"}));
  EXPECT_EQ(CallDBMakeDomainPrimary("three.test", "three.test"), 1);
  EXPECT_EQ(CallDBMakeDomainPrimary("nowhere.test", "three.test"), 0);
  EXPECT_EQ(DomainNames(), (std::vector<std::string>{"three.test", "deux.test", "one.test"}));

  // Delete: its accounts go, later positions shift.
  EXPECT_EQ(CallDBDeleteDomain("three.test"), 1);
  EXPECT_EQ(DomainNames(), (std::vector<std::string>{"deux.test", "one.test"}));
  // Only t0 and t1 of the renamed domain are left; h0 went together with three.test.
  EXPECT_EQ(CallDBGetTotalUsers(), 2);
  EXPECT_EQ(CallDBDeleteDomain("three.test"), 0);
  EXPECT_EQ(CallDBAddDomain("three.test"), 1) << "the name is free again, with no accounts";
  EXPECT_EQ(CallDBGetUsers("three.test", nullptr, 0), 0);
  EXPECT_EQ(CallDBGetUsersIndex("three.test", "h0"), -1);
  EXPECT_EQ(DomainNames(), (std::vector<std::string>{"deux.test", "one.test", "three.test"}));

  // A short buffer gets the first entries.
  TDBDomainListItem items[2];
  EXPECT_EQ(CallDBGetDomains(items, 2), 2);
  EXPECT_EQ(CallDBGetDomains(items, 0), 0);
  EXPECT_EQ(CallDBGetDomains(nullptr, 2), -1);
}

TEST_F(DirectoryTest, BindingFlagAndDomainRecords) {
  TwoDomains(0);
  ASSERT_EQ(CallDBSetDomainIP("other.org", "192.0.2.1"), 1);
  std::vector<uint8_t> flags;
  EXPECT_EQ(DomainNames(&flags), (std::vector<std::string>{"example.com", "other.org"}));
  EXPECT_EQ(flags, (std::vector<uint8_t>{0, 1}));
  ASSERT_EQ(CallDBMakeDomainPrimary("other.org", "example.com"), 1);
  // DomainNames appends to the vector, so without clearing, the old flags would stand in front of
  // the new ones.
  flags.clear();
  DomainNames(&flags);
  EXPECT_EQ(flags, (std::vector<uint8_t>{1, 0})) << "the binding belongs to the domain, not the place";
  ASSERT_EQ(CallDBSetDomainIP("other.org", ""), 1);
  flags.clear();
  DomainNames(&flags);
  EXPECT_EQ(flags, (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(CallDBSetDomainIP("nowhere.net", "192.0.2.1"), 0);
  EXPECT_EQ(CallDBSetDomainIP("other.org", nullptr), 1) << "null reads as none";

  TDBDomainSettings rec, back;
  // The byte pattern changes from position to position and runs through all 256 values before
  // repeating, so a shifted or truncated record would not compare equal.
  for (size_t i = 0; i < sizeof rec.bytes; ++i) rec.bytes[i] = uint8_t(i * 7);
  EXPECT_EQ(CallDBGetDomain("example.com", &back), 0) << "no record stored yet";
  EXPECT_FALSE(LastError().empty());
  EXPECT_EQ(CallDBSetDomain("Example.com", &rec), 1);
  // The buffer is given known contents that differ from the pattern, so the comparison can succeed
  // only if the read fills it.
  std::memset(back.bytes, 0, sizeof back.bytes);
  EXPECT_EQ(CallDBGetDomain("example.COM", &back), 1);
  EXPECT_EQ(std::memcmp(rec.bytes, back.bytes, sizeof rec.bytes), 0);
  EXPECT_EQ(CallDBSetDomain("nowhere.net", &rec), 0) << "only a listed domain has a record";
  EXPECT_NE(LastError().find("unknown domain"), std::string::npos) << LastError();
  EXPECT_EQ(CallDBSetDomain("example.com", nullptr), 0);
  EXPECT_EQ(CallDBGetDomain("example.com", nullptr), 0);
  // The record follows a rename.
  ASSERT_EQ(CallDBRenameDomain("example.com", "example.net"), 1);
  EXPECT_EQ(CallDBGetDomain("example.net", &back), 1);
}

// ---- The database file -----------------------------------------------------------------

bool FileHolds(const std::string& path, const std::string& text) {
  // Searches the raw bytes of the file, so remnants in unused pages or in the log are found too,
  // which a query would not show.
  return testsupport::ReadWholeFile(path).find(text) != std::string::npos;
}

TEST_F(DirectoryTest, PasswordsAreNeverStoredPlain) {
  if (!HaveSqliteTool()) GTEST_SKIP() << "the sqlite3 tool (Debian package sqlite3) is not installed";
  const std::string canary = "Canary-7f3Q-pw";
  TwoDomains(0);
  // Both passwords start with the canary text, so the one search further down detects a remnant of
  // the old password as well as of the new one.
  ASSERT_EQ(Save("example.com", Account("old", "old", canary + "-and-a-longer-tail")), 0);
  // Replaced by a shorter one: no tail of the old may survive either.
  ASSERT_EQ(Save("example.com", Account("user", "user", canary), 0), 0);
  TDBUserSettings r;
  ASSERT_EQ(CallDBGetUsers("example.com", &r, 0), 1);
  // The calls still hand out the plain text, so the stored form has to be reversible and is turned
  // back when the record is read.
  EXPECT_EQ(PasswordOf(r), canary);
  EXPECT_EQ(CallDBGetLocalUser("user@example.com", &r), 1);
  EXPECT_EQ(PasswordOf(r), canary);

  EXPECT_EQ(Sqlite(DbFile(), "PRAGMA integrity_check;"), "ok");
  EXPECT_EQ(Sqlite(DbFile(), "PRAGMA journal_mode;"), "wal");
  // Read with the independent tool to see what the column really holds: the stored text begins
  // with a marker and not with the password.
  EXPECT_EQ(Sqlite(DbFile(), "SELECT substr(password, 1, 3) FROM dir_accounts;"), "~#1");
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    // rfind with start 0 matches only at the beginning of the name. This takes in the database
    // file and its companions, such as the write-ahead log, and leaves out db.so.
    if (name.rfind("directory.db", 0) != 0) continue;
    ++files;
    EXPECT_FALSE(FileHolds(entry.path().string(), canary)) << name;
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions: read and write for the
    // owner, nothing for anyone else. The log needs this as much as the database, as it holds
    // copies of written pages.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  // With fewer than two files the loop would have looked at the database alone and said nothing
  // about its log.
  EXPECT_GE(files, 2) << "the database and its log";
}

using LockHolder = dbtest::WriteLockHolder;

TEST_F(DirectoryTest, LockedDatabaseFailsCleanlyAndLosesNothing) {
  if (!HaveSqliteTool()) GTEST_SKIP() << "the sqlite3 tool (Debian package sqlite3) is not installed";
  TwoDomains(2);
  // A short wait for the lock, read by DBLoadConfig.
  testsupport::ScopedEnv hasty("TOLVANE_DB_BUSY_TIMEOUT_MS", "200");
  // The configuration is loaded again so that the short wait replaces the one taken in SetUp; the
  // connection set there stays in use.
  ASSERT_EQ(CallDBLoadConfig(dir.Sys("").c_str()), 1);
  LockHolder holder;
  ASSERT_TRUE(holder.Start(DbFile()));
  const auto start = std::chrono::steady_clock::now();
  // A change over several accounts is tried while another process holds the write lock. It must
  // give up with an error after the wait, without having removed part of the domain.
  EXPECT_EQ(CallDBDeleteDomain("example.com"), 0);
  EXPECT_NE(LastError().find("locked"), std::string::npos) << LastError();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));  // twenty times the wait
  // Readers are not blocked by a writer in WAL mode.
  EXPECT_EQ(FirstAliases("example.com"), (std::vector<std::string>{"a0", "a1"}));
  EXPECT_EQ(CallDBCheckForMailbox("m0", "pw", "x", "other.org", 0), 1);
  // From here on writing works again. The next save answers 2, which shows that a0 and a1 both
  // survived the failed deletion.
  holder.Release();
  EXPECT_EQ(Save("example.com", Account("after")), 2);
  EXPECT_EQ(FirstAliases("example.com"), (std::vector<std::string>{"a0", "a1", "after"}));
  EXPECT_EQ(DomainNames(), (std::vector<std::string>{"example.com", "other.org"}));
}

TEST_F(DirectoryTest, CorruptDatabaseFileGivesFailureAnswers) {
  // Two blocks of 4096 bytes that do not start with the SQLite header text, so opening it as a
  // database must fail. The contents are kept to compare the file at the end.
  const std::string garbage(8192, '\x5a');
  dir.Put("directory.db", garbage);
  ASSERT_EQ(CallDBDoneConnection(), 1);  // no pooled connection to the old file
  const TDBUserSettings r = Account("x");
  int32_t index = -1;
  TDBUserSettings out;
  TAccountEnum e;
  std::memset(e.bytes, 0, sizeof e.bytes);
  TDBDomainListItem items[1];
  TDBDomainSettings domain;
  std::memset(domain.bytes, 0, sizeof domain.bytes);
  char buf[16];
  EXPECT_EQ(CallDBGetDomainCount(), 0);
  // A count of 0 is also the answer for an empty directory, so the error text is what tells a
  // failure apart here.
  EXPECT_NE(LastError().find("not a database"), std::string::npos) << LastError();
  EXPECT_EQ(CallDBGetDomains(items, 1), -1);
  EXPECT_EQ(CallDBAddDomain("example.com"), 0);
  EXPECT_EQ(CallDBSaveUsers("example.com", &r, &index), 0);
  EXPECT_EQ(CallDBGetUsers("example.com", &out, 0), 0);
  EXPECT_EQ(CallDBGetUsersReal("example.com", &out, 0), -1);
  EXPECT_EQ(CallDBGetUsersIndex("example.com", "x"), -1);
  EXPECT_EQ(CallDBGetTotalUsers(), 0);
  EXPECT_EQ(CallDBGetLocalUser("x@example.com", &out), 0);
  EXPECT_EQ(CallDBFindUserString("x", &out, buf, 16), 0);
  EXPECT_EQ(CallDBDeleteUsers("example.com", 0), 0);
  // The failure answers differ by call: 0 for opening or changing something, but -1 where 0 would
  // be a valid index or count, as in the index lookup above.
  EXPECT_EQ(CallDBInitUsers("", &e, -1, 0), 0);
  EXPECT_EQ(CallDBAuthenticateUser("x", 0), 0);
  EXPECT_EQ(CallDBCheckNewAlias("example.com", "x"), 0) << "not free when it cannot be known";
  EXPECT_EQ(CallDBCheckForMailbox("x", "y", "z", "example.com", 0), 1) << "taken when it cannot be known";
  EXPECT_EQ(CallDBGetDomain("example.com", &domain), 0);
  EXPECT_EQ(CallDBSetDomain("example.com", &domain), 0);
  EXPECT_EQ(CallDBRenameDomain("example.com", "x.com"), 0);
  EXPECT_EQ(CallDBDeleteDomain("example.com"), 0);
  EXPECT_EQ(CallDBSetDomainIP("example.com", ""), 0);
  EXPECT_EQ(CallDBMakeDomainPrimary("example.com", "x.com"), 0);
  EXPECT_EQ(CallDBCreateTables(), 0);
  EXPECT_EQ(CallDBUpdateDB(), 0);
  EXPECT_EQ(CallDBDropTables(), 0);
  EXPECT_FALSE(LastError().empty());
  // Neither the attempts to create or drop tables nor the failed writes may replace the file, so
  // its bytes must match what was put there.
  EXPECT_EQ(testsupport::ReadWholeFile(DbFile()), garbage) << "the file is left as it was";
}

TEST_F(DirectoryTest, TablesAreCreatedOnFirstUseAndDropped) {
  if (!HaveSqliteTool()) GTEST_SKIP() << "the sqlite3 tool (Debian package sqlite3) is not installed";
  // The first call that needs the tables creates them, so it has to run before the tool looks at
  // the file.
  EXPECT_EQ(CallDBGetTotalUsers(), 0);
  // In LIKE an underscore stands for any single character. The escape makes it literal, so that
  // only names beginning with "dir_" are counted.
  EXPECT_EQ(Sqlite(DbFile(), "SELECT count(*) FROM sqlite_master WHERE name LIKE 'dir\\_%' ESCAPE '\\';"), "10");  // 3 tables, 7 indexes
  EXPECT_EQ(Sqlite(DbFile(), "PRAGMA user_version;"), "1");
  TwoDomains(1);
  EXPECT_EQ(CallDBCreateTables(), 1) << "again: idempotent";
  EXPECT_EQ(CallDBUpdateDB(), 1);
  EXPECT_EQ(CallDBGetTotalUsers(), 1) << "nothing lost";
  EXPECT_EQ(CallDBDropTables(), 1);
  // The tool has to look before the next library call, because that call creates the tables again,
  // as the count of 0 without an error shows.
  EXPECT_EQ(Sqlite(DbFile(), "SELECT count(*) FROM sqlite_master WHERE name LIKE 'dir\\_%' ESCAPE '\\';"), "0");
  EXPECT_EQ(CallDBGetDomainCount(), 0) << "created again, empty";
}

// ---- The same answers as the file store ------------------------------------------

// One directory written as users.cfg files of an installation (storage mode
// 0) and into the database: the file store's clash checks and lookups and
// the back end's must agree.
class FileParityTest : public domaintest::DomainStoreTest {
protected:
  struct TDomain {
    std::string name;
    // Addresses separated by semicolons, or empty for a domain without a binding.
    std::string binding;
    std::vector<TDBUserSettings> accounts;
  };

  void SetUp() override {
    // The base class goes first, since the steps below already use its folder.
    DomainStoreTest::SetUp();
    ClearAccountStateForTest();
    fs::copy_file(testsupport::BuildDir() + "/lib/db.so", dir.Lx("db.so"), fs::copy_options::overwrite_existing);
    ASSERT_TRUE(LoadDatabaseLibrary());
    ASSERT_EQ(CallDBLoadConfig(dir.Sys("").c_str()), 1);
    ASSERT_EQ(CallDBSetConnection("directory.db;;;;7"), 1);
  }
  void TearDown() override {
    ClearAccountStateForTest();
    ResetPrimaryDomainBindingFlag();
    DomainStoreTest::TearDown();
  }

  // Writes the domains into both stores and loads the file installation.
  void Build(const std::vector<TDomain>& domains) {
    std::string list;
    for (const TDomain& d : domains) {
      // The list entry carries the binding flag, and bind.dat is written under the same condition,
      // so the flag and the file cannot disagree.
      list += domaintest::Item(d.name, d.binding.empty() ? 0 : 1);
      if (!d.binding.empty()) dir.Put("config/" + d.name + "/bind.dat", d.binding + "\r\n");
      std::string users;
      ASSERT_EQ(CallDBAddDomain(d.name.c_str()), 1);
      ASSERT_EQ(CallDBSetDomainIP(d.name.c_str(), d.binding.c_str()), 1);
      for (size_t i = 0; i < d.accounts.size(); ++i) {
        // Records are put one after another at their fixed size, so account i of the file store is
        // the i-th record. The save below must answer the same i, otherwise index comparisons
        // between the stores would mean nothing.
        users.append(reinterpret_cast<const char*>(d.accounts[i].bytes), DB_USER_SETTINGS_SIZE);
        ASSERT_EQ(Save(d.name, d.accounts[i]), int32_t(i));
      }
      dir.Put("config/" + d.name + "/users.cfg", domaintest::Scrambled(users));
    }
    // The number in the settings has to match the entries in domains.cfg. Both are written before
    // Load, which reads the installation from these files.
    domaintest::kDomainCount.Set(Rec(), int32_t(domains.size()));
    WriteSettings();
    dir.Put("config/domains.cfg", list);
    Load();
    ResetPrimaryDomainBindingFlag();
  }
};

TEST_F(FileParityTest, ClashChecksAndLookupsAnswerAsTheFileStore) {
  Build({
      {"a.test",
       "10.0.0.1;10.0.0.2",
       {Account("john;sales", "jsmith", "pw", "John Smith"), Account("team", "", "", "", kAccountList),
        Account("Mary;M.Jones", "mjones", "x", "Mary 100% Jones"), Account("helpers;[Group1]", "helpers", "pw")}},
      {"b.test", "10.0.0.2", {Account("js", "JSmith", "pw", "A_B"), Account("mary", "mjones", "y")}},
      {"c.test", "", {Account("x", "jsmith", "pw"), Account("y", "jsmith", "other", "axb")}},
      {"d.test", "10.0.0.9", {Account("z", "jsmith", "pw")}},
  });
  // Without a binding on the primary domain the restricted value below would be 0 in both passes,
  // and the restricted rule would go untested.
  ASSERT_TRUE(PrimaryDomainHasIPBinding());
  // e.test is in neither store, so the answers for an unknown domain are compared too.
  const std::vector<std::string> domains = {"a.test", "b.test", "c.test", "d.test", "e.test"};
  int compared = 0;

  for (const std::string& domain : domains)
    for (const char* aliases :
         {"john", "SALES", "new;john", "team", "mary", "m.jones", "", ";", "nobody", "js", "[group1]"}) {
      EXPECT_EQ(CallDBCheckNewAlias(domain.c_str(), aliases) != 0, IsAliasAvailable(domain, aliases))
          << domain << " " << aliases;
      EXPECT_EQ(CallDBGetUsersIndex(domain.c_str(), aliases), IndexOfAccount(domain, aliases))
          << domain << " " << aliases;
      compared += 2;
    }

  // The server asks with "restricted" when bindings are not ignored and the
  // primary domain has one.
  constexpr platform::BoolField kIgnoreBindings{30058};
  for (const bool ignore : {false, true}) {
    TServerSettingsImage settings = ServerSettings().Snapshot();
    // Only this one setting is changed, in a copy that then replaces the server's settings as a
    // whole. The file store's check takes no restricted argument, so the setting has to reach it
    // this way.
    kIgnoreBindings.Set(platform::RecordSpan(settings), ignore);
    ServerSettings().Replace(settings.data(), kServerSettingsSize);
    // The database cannot see the server's settings, so the decision is passed in: 1 in the pass
    // that respects bindings, 0 in the pass that ignores them.
    const int32_t restricted = !ignore && PrimaryDomainHasIPBinding() ? 1 : 0;
    for (const auto& [domain, aliases] : std::vector<std::pair<std::string, std::string>>{{"a.test", "john"},
                                                                                          {"a.test", "new"},
                                                                                          {"b.test", "js"},
                                                                                          {"c.test", "x"},
                                                                                          {"c.test", "y"},
                                                                                          {"d.test", "z"},
                                                                                          {"d.test", "new"}})
      for (const char* mailbox : {"jsmith", "JSMITH", "mjones", "nobody"})
        for (const char* password : {"pw", "other", "x", "y"}) {
          EXPECT_EQ(CallDBCheckForMailbox(mailbox, password, aliases.c_str(), domain.c_str(), restricted) != 0,
                    IsMailboxLoginTaken(mailbox, password, aliases, domain))
              << mailbox << " " << password << " " << aliases << " " << domain << " ignore " << ignore;
          ++compared;
        }
  }

  for (const char* text : {"smith", "%", "_", "a_b", "AXB", "zzz", ""}) {
    TDBUserSettings fromDb;
    TUserSettings fromFiles;
    char domain[64] = {};
    std::string fileDomain;
    // The database is given the text in lower case while the file store gets it as written; both
    // must still find the same account.
    const bool inDb = CallDBFindUserString(LowerCase(text).c_str(), &fromDb, domain, int32_t(sizeof domain)) != 0;
    ASSERT_EQ(inDb, FindAccountByNameText(text, fromFiles.bytes, fileDomain)) << text;
    if (inDb) {
      // Compares the complete record, password included, and not just the alias. This also shows
      // that reading from the database restores each byte as it was saved.
      EXPECT_EQ(std::memcmp(fromDb.bytes, fromFiles.bytes.data(), DB_USER_SETTINGS_SIZE), 0) << text;
      EXPECT_EQ(std::string(domain), fileDomain) << text;
    }
    ++compared;
  }
  // 5 domains by 11 alias lists by 2 checks make 110, 2 passes by 7 accounts by 16 name and
  // password pairs make 224, and 7 texts bring it to 341. A loop that quietly ran short would show
  // here.
  EXPECT_EQ(compared, 5 * 11 * 2 + 2 * 7 * 16 + 7);
}

}  // namespace
