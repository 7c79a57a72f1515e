// The domain list: loading domains.cfg and the older layouts, the name
// lookups (index, domain literals, subdomains.dat), IP bindings, removing
// and promoting entries, and the list from the database back end.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "DomainTestSupport.h"
#include "foundation/SocketsUnit.h"
#include "foundation/StringUnit.h"

namespace {

using namespace domaintest;

// A 32-byte entry of the oldest list form.
std::string Entry32(const std::string& name) {
  // The first byte holds the length, the text starts at byte 1 and the rest stays zero: "one.test"
  // gives the byte 8, eight characters and 23 zero bytes. The copy is not bounded here, so a name
  // must fit in the 31 bytes after the length.
  std::string e(32, '\0');
  e[0] = char(name.size());
  std::memcpy(&e[1], name.data(), name.size());
  return e;
}

// One starting state on disk and the names it has to load as. Count, marker and name table go into
// the settings record; the tail and the list file are the other two places a list can come from.
struct LegacyCase {
  const char* what;
  int32_t count;                        // settings offset 7020
  uint8_t marker;                       // settings byte 7001
  std::vector<std::string> listFile;    // domains.cfg (none when empty and !listFilePresent)
  bool listFilePresent;
  size_t settingsLength;                // bytes of the record in settings.cfg
  std::string tail;                     // bytes after them (the old list at 20344)
  std::vector<std::string> nameTable;   // names at 7024 + k * 128
  std::vector<std::string> expected;
};

// Numbered(3) is a prefix of Numbered(5), so a row can write five entries and expect the first
// three.
std::vector<std::string> Numbered(int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back("n" + std::to_string(i) + ".test");
  return names;
}

class DomainListLoad : public DomainStoreTest {};

TEST_F(DomainListLoad, LegacyLayoutsBecomeANormalList) {
  // Two 32-byte entries and these 128 bytes make 192 bytes, as many as two 96-byte entries. The
  // length of the tail therefore cannot tell the two forms apart, and the marker byte has to.
  const std::string junk(128, '\xEE');
  // Names come out in lower case, so Alpha.Test is expected as alpha.test. The five entries of
  // domains.cfg take 480 bytes: with count 0 that gives 480 / 96 = 5 names, with count 3 the load
  // stops after n2.test.
  const std::vector<LegacyCase> cases = {
      {"old list inside settings.cfg (phase 8)", 2, 1, {}, false, 20344, Items({"Alpha.Test", "beta.test"}), {},
       {"alpha.test", "beta.test"}},
      {"32-byte entries inside settings.cfg", 2, 0, {}, false, 20344, Entry32("one.test") + Entry32("two.test") + junk,
       {}, {"one.test", "two.test"}},
      {"names in the 128-byte table", 2, 1, {}, false, 20344, "", {"first.test", "Second.test"},
       {"first.test", "second.test"}},
      {"names in the 128-byte table, entries marked 32 bytes wide", 2, 0, {}, false, 20344, "",
       {"first.test", "second.test"}, {"first.test", "second.test"}},
      {"the 128-byte table gives at most 100 names", 150, 1, {}, false, 20344, "", Numbered(100), Numbered(100)},
      {"an empty table and an empty entry 0 give no domains", 3, 1, {}, false, 20344, "", {}, {}},
      {"domains.cfg with count 0 takes its size / 96", 0, 1, Numbered(5), true, kServerSettingsSize, "", {},
       Numbered(5)},
      {"domains.cfg with count 3 loads the first 3", 3, 1, Numbered(5), true, kServerSettingsSize, "", {},
       Numbered(3)},
      {"domains.cfg wins over the list in settings.cfg", 1, 1, {"x.test"}, true, 20344, Items({"y.test"}), {},
       {"x.test"}},
  };
  // The rows share one fixture, so the list, domains.cfg and the record are put back before each
  // one. A domains.cfg left from an earlier row would win over the list in settings.cfg and spoil
  // the next result.
  for (const LegacyCase& c : cases) {
    SCOPED_TRACE(c.what);
    SetDomainListImageForTest("", false);
    fs::remove(dir.Lx("config/domains.cfg"));
    image = BaseImage();
    kDomainCount.Set(Rec(), c.count);
    kListWidthMarker.Set(Rec(), c.marker);
    // A slot is one length byte and up to 127 characters, so name 1 starts at 7024 + 128 = 7152. A
    // hundred names end at 19824, before the old list at 20344.
    for (size_t k = 0; k < c.nameTable.size(); ++k)
      platform::ShortStringField{7024 + k * 128, 127}.Set(Rec(), c.nameTable[k]);
    WriteSettings(c.settingsLength, c.tail);
    if (c.listFilePresent) dir.Put("config/domains.cfg", Items(c.listFile));
    // The record in memory goes back to its base values, so the row's count, marker and names can
    // reach the load only through settings.cfg.
    ServerSettings().Replace(BaseImage().data(), kServerSettingsSize);

    Load();
    EXPECT_EQ(Names(), c.expected);
    // Rows that start with marker 0 must end with 1 too. Otherwise the converted list would still
    // be marked as 32-byte entries.
    EXPECT_EQ(ServerSettings().Get(kListWidthMarker), 1);
    // The position in the list is also the position in the index, and a converted entry starts
    // without a binding flag.
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(FindDomainIndex(c.expected[i]), int32_t(i));
      EXPECT_FALSE(GetDomainBindFlag(int32_t(i)));
    }
    // The next save writes the converted list.
    ASSERT_TRUE(SaveServerSettings(false, false));
    EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("config/domains.cfg")), Items(c.expected));
  }
}

// The record claims four domains, but there is no file to take them from. The failed load has to
// bring the count down to 0, so that nobody walks over entries that do not exist.
TEST_F(DomainListLoad, NothingToReadLeavesAnEmptyList) {
  kDomainCount.Set(Rec(), 4);
  // There is no settings.cfg in this test, so the record with its count of 4 is put into memory
  // directly.
  ServerSettings().Replace(image.data(), kServerSettingsSize);
  EXPECT_FALSE(LoadDomainList());  // neither domains.cfg nor settings.cfg
  EXPECT_EQ(DomainCount(), 0);
  EXPECT_EQ(GetDomainNameByIndex(0), "");
  std::string bytes;
  // An empty list is still a valid image: the call answers true and hands back zero bytes.
  EXPECT_TRUE(GetDomainListImage(bytes));
  EXPECT_EQ(bytes, "");
}

// The count in the record holds even when the file is too short for it: what is missing reads as
// zero bytes, so the cut third entry keeps its text and the fourth has an empty name.
TEST_F(DomainListLoad, AListFileShorterThanTheCountLeavesEmptyEntries) {
  kDomainCount.Set(Rec(), 4);
  WriteSettings();
  // The literal is split after \x04 because the c that follows is a hex digit and would become
  // part of the escape. The cut entry is five bytes long, the length 4 and "c.te".
  dir.Put("config/domains.cfg", Items({"a.test", "b.test"}) + "\x04" "c.te");  // a cut entry
  Load();
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.test", "b.test", "c.te", ""}));
  EXPECT_EQ(FindDomainIndex("c.te"), 2);
}

// Without a count in the record the list file's size gives it, held to the
// limit of the count field.
TEST_F(DomainListLoad, ACountFromTheFileSizeIsHeldToTheLimit) {
  kDomainCount.Set(Rec(), 0);
  WriteSettings();
  dir.Put("config/domains.cfg", Items({"a.test"}));
  // Growing the file fills it with zero bytes. By its size it holds kMaxDomainCount + 5 entries,
  // although only the first has a name; the cast makes the product a 64-bit one.
  fs::resize_file(dir.Lx("config/domains.cfg"), uintmax_t(kMaxDomainCount + 5) * kDomainListItemSize);
  Load();
  EXPECT_EQ(DomainCount(), kMaxDomainCount);
  EXPECT_EQ(FindDomainIndex("a.test"), 0);
}

// ---- Lookups

class DomainLookup : public DomainStoreTest {
protected:
  // The mapping file must exist before a test calls Install, because its presence at load decides
  // whether mappings are used at all.
  void SetUp() override {
    DomainStoreTest::SetUp();
    kDomainLiterals.Set(Rec(), true);
    // The blanks around the sign, the remark after //, the line without a sign and the empty line
    // are part of the test: the parser has to cope with them, so keep them when editing.
    dir.Put("config/subdomains.dat",
            "# host names and the domains they stand for\r\n"
            "*.second.test = second.test\r\n"
            "host.elsewhere=unknown.test // not a domain of the list\r\n"
            "self.test=self.test\r\n"
            "loop-a.test=loop-b.test\r\n"
            "loop-b.test=loop-a.test\r\n"
            "chain.test=hop.test\r\n"
            "hop.test=third.test\r\n"
            "a line without the sign\r\n"
            "\r\n");
    // This file alone does not bind second.test, since the flag in the list entry is not set by
    // it. The literal test relies on that.
    dir.Put("config/second.test/bind.dat", "10.1.1.1;10.1.1.2\r\n");
  }
};

// Compares the three ways to look up a name on the same list, then the two callers that work on a
// changeable name or a whole address.
TEST_F(DomainLookup, NamesMappingsAndFallbacks) {
  Install({"primary.test", "Second.Test", "third.test"});
  // Without strict, an unknown name answers 0, the primary domain; with strict it answers -1, as
  // nothing.test shows. A mapping to a domain outside the list gives 0 in all three columns.
  // Mail.Second.Test is missed by FindDomainIndex but found by both forms of IndexOfDomain.
  struct Case {
    const char* name;
    int32_t find;        // FindDomainIndex
    int32_t indexOf;     // IndexOfDomain, not strict
    int32_t strict;      // IndexOfDomain, strict
  } cases[] = {
      {"second.test", 1, 1, 1},
      {"SECOND.TEST", 1, 1, 1},
      {"mail.second.test", 1, 1, 1},
      // The pattern is matched case-sensitively against the name as given.
      {"Mail.Second.Test", -1, 1, 1},
      {"host.elsewhere", 0, 0, 0},  // mapped to a domain that is not in the list
      {"self.test", -1, 0, -1},     // mapped to itself: the search stops
      {"loop-a.test", -1, 0, -1},   // a circle of mappings is unknown
      {"chain.test", 2, 2, 2},      // a mapped name mapped again
      {"nothing.test", -1, 0, -1},
      {"", -1, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindDomainIndex(c.name), c.find);
    EXPECT_EQ(IndexOfDomain(c.name, false), c.indexOf);
    EXPECT_EQ(IndexOfDomain(c.name, true), c.strict);
  }
  // LookupSubdomain changes its argument to the domain the name stands for, but only when it finds
  // one. After the circle of loop-a and loop-b the caller still has the name it passed in.
  std::string name = "www.second.test";
  EXPECT_EQ(LookupSubdomain(name), 1);
  EXPECT_EQ(name, "second.test");
  name = "loop-b.test";
  EXPECT_EQ(LookupSubdomain(name), -1);
  EXPECT_EQ(name, "loop-b.test");

  // Both a full address and a bare domain are accepted. An unknown domain is not local, so the
  // fallback to the primary domain must not be used for this question.
  EXPECT_TRUE(IsLocalDomain("user@mail.second.test"));
  EXPECT_TRUE(IsLocalDomain("THIRD.test"));
  EXPECT_FALSE(IsLocalDomain("user@nothing.test"));
  EXPECT_FALSE(IsLocalDomain("nothing.test"));
}

TEST_F(DomainLookup, WithoutSubdomainFileAtLoadMappingsAreNotRead) {
  fs::remove(dir.Lx("config/subdomains.dat"));
  Install({"primary.test", "second.test"});
  // The pattern would match mail.second.test, but the load found no mapping file, so one that
  // appears later is not consulted.
  dir.Put("config/subdomains.dat", "*.second.test=second.test\r\n");  // after the load
  EXPECT_EQ(FindDomainIndex("mail.second.test"), -1);
}

TEST_F(DomainLookup, LiteralsByBindingOrByThisMachinesAddresses) {
  const std::string local = GetLocalIPAddresses();
  // The addresses are joined with semicolons. With a single address find gives npos and substr
  // keeps the whole text; on a machine without any, the string is empty and the checks that need
  // one are skipped.
  const std::string firstLocal = local.substr(0, local.find(';'));

  // The primary domain has no binding: the machine's own addresses stand
  // for the primary domain.
  Install({"primary.test", "second.test", "third.test"});
  EXPECT_FALSE(PrimaryDomainHasIPBinding());
  if (!firstLocal.empty()) {
    EXPECT_EQ(FindDomainIndex("[" + firstLocal + "]"), 0) << local;
  }
  EXPECT_EQ(FindDomainIndex("[127.0.0.1]"), -1) << "loopback is not one of the machine's addresses";
  EXPECT_EQ(FindDomainIndex("[10.1.1.1]"), -1) << "bindings count only with a bound primary domain";
  // An address from a range set aside for documentation, so no test machine should have it.
  std::string name = "[198.51.100.7]";
  EXPECT_EQ(ResolveDomainLiteral(name), -1);
  EXPECT_EQ(name, "198.51.100.7") << "the brackets go even when nothing matches";

  // A bound primary domain: the bindings decide, the machine's addresses
  // no longer count.
  dir.Put("config/primary.test/bind.dat", "10.9.9.9\r\n");
  // The list is loaded again, then bindings are set for entries 0 and 1. The third domain stays
  // unbound.
  Install({"primary.test", "second.test", "third.test"});
  ASSERT_TRUE(SetDomainIPBinding(0, "10.9.9.9", true));
  ASSERT_TRUE(SetDomainIPBinding(1, "10.1.1.1;10.1.1.2", true));
  // PrimaryDomainHasIPBinding already answered false above, so the flag is reset after the
  // bindings are in place and before the question is asked again.
  ResetPrimaryDomainBindingFlag();
  EXPECT_TRUE(PrimaryDomainHasIPBinding());
  EXPECT_EQ(FindDomainIndex("[10.1.1.2]"), 1);
  EXPECT_EQ(FindDomainIndex("[10.9.9.9]"), 0);
  if (!firstLocal.empty()) {
    EXPECT_EQ(FindDomainIndex("[" + firstLocal + "]"), -1);
  }
  // The whole path for a literal: the brackets are taken off, the address is found in the binding
  // of entry 1, and the name becomes that of the entry.
  name = "[10.1.1.1]";
  ResolveDomainName(name);
  EXPECT_EQ(name, "second.test");

  // Literals switched off.
  ServerSettings().Set(kDomainLiterals, false);
  EXPECT_EQ(FindDomainIndex("[10.1.1.2]"), -1);
}

TEST_F(DomainLookup, ResolveDomainNameKeepsAHostWithItsOwnFolder) {
  dir.Put("config/www.second.test/domain.cfg", "");
  Install({"primary.test", "second.test"});
  std::string name = "www.second.test";
  ResolveDomainName(name);
  EXPECT_EQ(name, "www.second.test");
  name = "mx.second.test";
  ResolveDomainName(name);
  EXPECT_EQ(name, "second.test");
}

TEST(DomainNames, Syntax) {
  // The first check looks at the characters alone, the second also at whether the name can serve
  // as a new domain. They differ for the empty name, ".", ".." and "a..b".
  struct Case {
    // A std::string, because the last row has a zero byte inside. Its length is given as 3 + 1 + 5
    // = 9; a char pointer would end at the zero.
    std::string name;
    bool valid;       // IsValidDomainName
    bool acceptable;  // IsAcceptableNewDomainName
  } cases[] = {
      {"example.com", true, true},
      {"EXAMPLE-1.com", true, true},
      {"[192.0.2.1]", true, true},
      {"b\xC3\xBC" "cher.test", true, true},  // bytes of 127 and above
      {"", true, false},
      {"under_score.test", false, false},
      {"blank name.test", false, false},
      {"a/b.test", false, false},
      {"a\\b.test", false, false},
      {"c:test", false, false},
      {".", true, false},
      {"..", true, false},
      {"a..b", true, false},
      {std::string("nul\0.test", 9), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidDomainName(c.name), c.valid);
    EXPECT_EQ(IsAcceptableNewDomainName(c.name), c.acceptable);
  }
  // As a folder name "a..b" stays inside its parent, while ".." would lead out of it. The folder
  // check is thus milder than the one for new domains.
  EXPECT_TRUE(IsSafeDomainFolderName("a..b"));
  EXPECT_FALSE(IsSafeDomainFolderName(".."));
}

// ---- Changing the list

class DomainListChange : public DomainStoreTest {};

// Every change of the list has to reach the index as well: a renamed entry is found at its old
// position under the new name and no longer under the old one.
TEST_F(DomainListChange, AppendAndRenameKeepTheIndex) {
  Install({"primary.test"});
  EXPECT_TRUE(AppendDomainToList("New.Test", 1));
  EXPECT_EQ(DomainCount(), 2);
  EXPECT_EQ(GetDomainNameByIndex(1), "new.test");
  EXPECT_EQ(FindDomainIndex("NEW.test"), 1);

  EXPECT_TRUE(AppendDomainToList("", 10));  // grows, adds nothing
  EXPECT_EQ(DomainCount(), 2);
  EXPECT_TRUE(AppendDomainToList("third.test", 1));
  EXPECT_EQ(FindDomainIndex("third.test"), 2);

  EXPECT_TRUE(SetDomainNameAtIndex(1, "Renamed.Test", false));
  EXPECT_EQ(FindDomainIndex("new.test"), -1);
  EXPECT_EQ(FindDomainIndex("renamed.test"), 1);
  // Index 500 lies far past the entries in use, so the rename is refused instead of growing the
  // list.
  EXPECT_FALSE(SetDomainNameAtIndex(500, "x.test", false));

  // A later duplicate wins in the index.
  AppendDomainToList("renamed.test", 1);
  // Entries 1 and 3 now share a name. The rebuild has to settle on 3.
  RebuildDomainIndex();
  EXPECT_EQ(FindDomainIndex("renamed.test"), 3);

  // A name is cut to 95 characters.
  AppendDomainToList(std::string(120, 'x'), 1);
  // An entry is 96 bytes with one for the length, which leaves 95 for the text.
  EXPECT_EQ(GetDomainNameByIndex(4), std::string(95, 'x'));
}

// A binding has two halves, the text in the domain's bind.dat and a flag in its list entry.
// Setting or clearing a binding changes both, and reading needs both.
TEST_F(DomainListChange, BindingsLiveInBindDatAndTheFlag) {
  Install({"primary.test", "second.test"});
  ASSERT_TRUE(SetDomainIPBinding(1, "192.0.2.1; 192.0.2.2", false));
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("config/second.test/bind.dat")), "192.0.2.1; 192.0.2.2\r\n");
  EXPECT_TRUE(GetDomainBindFlag(1));
  EXPECT_EQ(GetDomainIPBinding(1), "192.0.2.1; 192.0.2.2");
  // The addresses are compared one by one, so the second is found in spite of the blank after the
  // semicolon.
  EXPECT_EQ(FindDomainByIP("192.0.2.2"), 1);
  EXPECT_EQ(FindDomainByIP("192.0.2.3"), -1);

  // Only the first line counts, trimmed.
  dir.Put("config/second.test/bind.dat", "  10.0.0.1 \r\nignored\r\n");
  EXPECT_EQ(GetDomainIPBinding(1), "10.0.0.1");
  // The flag decides whether the file is read at all.
  SetDomainBindFlag(1, false);
  EXPECT_EQ(GetDomainIPBinding(1), "");

  // The flag is switched on again first, so that the next call can be seen to clear it along with
  // the file.
  SetDomainBindFlag(1, true);
  ASSERT_TRUE(SetDomainIPBinding(1, "", false));
  EXPECT_FALSE(fs::exists(dir.Lx("config/second.test/bind.dat")));
  EXPECT_FALSE(GetDomainBindFlag(1));

  // The flag travels in domains.cfg.
  ASSERT_TRUE(SetDomainIPBinding(0, "192.0.2.9", false));
  ASSERT_TRUE(SaveServerSettings(false, false));
  // The second argument of Item is the flag as stored: entry 0 was just bound, entry 1 was cleared
  // above.
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("config/domains.cfg")), Item("primary.test", 1) + Item("second.test"));

  EXPECT_FALSE(SetDomainIPBinding(7, "192.0.2.1", false));
  EXPECT_FALSE(GetDomainBindFlag(-1));
}

TEST_F(DomainListChange, AFullLengthNameKeepsItsLastCharacter) {
  // 91 + 4 = 95 characters fill the entry to its last byte. Shorter names leave that byte free for
  // the binding flag, here it belongs to the name.
  const std::string longName = std::string(91, 'l') + ".com";  // 95 characters
  Install({"primary.test", longName});
  // The refusal must come before anything is written: neither the name nor bind.dat may change.
  EXPECT_FALSE(SetDomainIPBinding(1, "192.0.2.1", false)) << "no room for the binding flag";
  EXPECT_EQ(GetDomainNameByIndex(1), longName);
  EXPECT_FALSE(fs::exists(dir.Lx("config/" + longName + "/bind.dat")));
  SetDomainBindFlag(1, true);
  EXPECT_EQ(GetDomainNameByIndex(1), longName);
  EXPECT_FALSE(GetDomainBindFlag(1)) << "the last character is not a flag";
  // Clearing needs no room for a flag, so it succeeds even for a name of full length.
  EXPECT_TRUE(SetDomainIPBinding(1, "", false));
}

// The flag travels inside the entry, and bind.dat lies in a folder named after the domain. So
// three.test keeps its binding when it moves from index 2 to 1.
TEST_F(DomainListChange, RemovingMovesLaterEntriesWithTheirBindings) {
  Install({"one.test", "two.test", "three.test"});
  ASSERT_TRUE(SetDomainIPBinding(2, "192.0.2.3", false));
  ASSERT_TRUE(RemoveDomainFromList(1));
  EXPECT_EQ(Names(), (std::vector<std::string>{"one.test", "three.test"}));
  EXPECT_TRUE(GetDomainBindFlag(1));
  EXPECT_EQ(GetDomainIPBinding(1), "192.0.2.3");
  EXPECT_EQ(FindDomainIndex("two.test"), -1);
  EXPECT_EQ(FindDomainIndex("three.test"), 1);
  // Index 2 was valid before the removal. Now it is past the end: reading gives an empty name and
  // removing fails.
  EXPECT_EQ(GetDomainNameByIndex(2), "");
  EXPECT_FALSE(RemoveDomainFromList(2));
  EXPECT_FALSE(RemoveDomainFromList(-1));
  ASSERT_TRUE(SaveServerSettings(false, false));
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("config/domains.cfg")), Item("one.test") + Item("three.test", 1));
}

TEST_F(DomainListChange, PromotingSwapsNamesAndBindings) {
  Install({"one.test", "two.test", "three.test"});
  ASSERT_TRUE(SetDomainIPBinding(0, "192.0.2.1", false));
  // Entries 0 and 2 change places and two.test stays where it is. The flag follows one.test to
  // index 2, and the index must show the new positions.
  ASSERT_TRUE(PromoteDomainToPrimary(2));
  EXPECT_EQ(Names(), (std::vector<std::string>{"three.test", "two.test", "one.test"}));
  EXPECT_EQ(FindDomainIndex("three.test"), 0);
  EXPECT_EQ(FindDomainIndex("one.test"), 2);
  EXPECT_FALSE(GetDomainBindFlag(0));
  EXPECT_EQ(GetDomainIPBinding(2), "192.0.2.1");
}

// Readers look up a name that does not move while another is added and removed. A lookup that saw
// a half-built index or list would miss fixed.test at position 1.
TEST_F(DomainListChange, LookupsRunBesideChanges) {
  Install({"primary.test", "fixed.test"});
  std::atomic<bool> stop{false};
  // The threads count their misses here, and the test thread checks the sum once they have ended.
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        if (FindDomainIndex("fixed.test") != 1) ++wrong;
        // These results are not checked, since moving.test may or may not be there at that moment.
        // The calls are made to read beside the writer.
        GetDomainNameByIndex(2);
        FindDomainIndex("moving.test");
        std::string image;
        GetDomainListImage(image);
      }
    });
  }
  // Each round adds moving.test as entry 2 and removes it again, so the list ends as it began.
  for (int i = 0; i < 200; ++i) {
    AppendDomainToList("moving.test", 1);
    RemoveDomainFromList(2);
  }
  // The readers loop until they see this, so it has to be set before they are joined.
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(Names(), (std::vector<std::string>{"primary.test", "fixed.test"}));
}

// ---- The database back end

class DomainListBackEnd : public DomainStoreTest {};

TEST_F(DomainListBackEnd, StorageModeTwoTakesTheListFromTheBackEnd) {
  kStorageMode.Set(Rec(), 2);
  // The names differ from the one in the files, so the result shows where the list came from.
  UseFakeBackEnd("db-one.test;DB-Two.test");
  Install({"file.test"});
  EXPECT_EQ(Names(), (std::vector<std::string>{"db-one.test", "db-two.test"}));
  // The count is asked for first, and its answer, 2, goes into the second call.
  EXPECT_EQ(BackEndCalls({"DBGetDomainCount", "DBGetDomains"}),
            (std::vector<std::string>{"DBGetDomainCount", "DBGetDomains\trecord\t2"}));

  // Bindings and promotion reach the back end.
  ASSERT_TRUE(SetDomainIPBinding(1, "192.0.2.5", false));
  ASSERT_TRUE(PromoteDomainToPrimary(1));
  // The first call comes from setting the binding. The promotion then sends the bindings of both
  // swapped domains, an empty one for db-one.test, and last names the new primary domain before
  // the old one.
  EXPECT_EQ(BackEndCalls({"DBSetDomainIP", "DBMakeDomainPrimary"}),
            (std::vector<std::string>{"DBSetDomainIP\tdb-two.test\t192.0.2.5", "DBSetDomainIP\tdb-two.test\t192.0.2.5",
                                      "DBSetDomainIP\tdb-one.test\t",
                                      "DBMakeDomainPrimary\tdb-two.test\tdb-one.test"}));

  // A back end without domains: the files decide.
  setenv("TOLVANE_FAKEDB_DOMAINS", "", 1);
  Install({"file.test"});
  EXPECT_EQ(Names(), (std::vector<std::string>{"file.test"}));
}

TEST_F(DomainListBackEnd, FileModeLeavesTheBackEndAlone) {
  UseFakeBackEnd("db-one.test");
  Install({"file.test"});
  EXPECT_EQ(Names(), (std::vector<std::string>{"file.test"}));
  ASSERT_TRUE(SetDomainIPBinding(0, "192.0.2.5", false));
  // The binding is stored in the files and not sent on, although a back end is set up.
  EXPECT_EQ(BackEndCalls({"DBGetDomainCount", "DBGetDomains", "DBSetDomainIP"}), std::vector<std::string>{});
}

}  // namespace
