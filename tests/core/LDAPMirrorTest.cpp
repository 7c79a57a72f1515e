// Directory mirroring without a directory server: DN escaping, entry texts
// and their modification lists, the mirror target from the settings or
// slapd.conf, the bypass list's neutral matcher and the cases in which
// SyncAccountToLDAP gives up. The runs against slapd are in LDAPUnitTest.cpp
// and tests/api/LDAPMirrorExportsTest.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/AccountRecord.h"
#include "core/CommandUnit.h"
#include "core/LDAPUnit.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "platform/FileSystem.h"
#include "platform/Library.h"
#include "support/AccountTestSupport.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using S = TUserSettings;

// The tests reach these settings by their raw place in the server settings image, so they must
// move together with the record's layout.
constexpr platform::ByteField kLDAPLogMode{21391};
constexpr platform::ShortStringField kServerAddresses{1176, 127};
// The four mirror fields lie back to back, each taking its maximum length plus one byte: 28085 +
// 127 + 1 = 28213, 28213 + 255 + 1 = 28469, 28469 + 255 + 1 = 28725. Widening one of them shifts
// those behind it.
constexpr platform::ShortStringField kMirrorServer{28085, 127};
constexpr platform::ShortStringField kMirrorBase{28213, 255};
constexpr platform::ShortStringField kMirrorBindDN{28469, 255};
constexpr platform::ShortStringField kMirrorBindPassword{28725, 127};

// A user account with its full name set on top. The name may carry a ";comment" tail and the
// aliases are one ";" separated text, which is how the cases below feed the display name and the
// mail lines.
TUserSettings Named(const std::string& name, const std::string& aliases) {
  TUserSettings u = accounttest::User(aliases);
  S::kNameText.Set(u.bytes, name);
  return u;
}

// Attributes as one text: "name(op)=v1|v2 name(op)=v".
std::string Render(const TLDAPAttribs& attribs) {
  std::string out;
  for (const TLDAPAttrib& a : attribs) {
    if (!out.empty()) out += ' ';
    // The operation is printed as its number, so an add shows as (0) and a replace as (2) in the
    // expected texts.
    out += a.name + "(" + std::to_string(a.operation) + ")=";
    for (size_t i = 0; i < a.values.size(); ++i) out += (i ? "|" : "") + a.values[i];
  }
  return out;
}

// Changes a copy of the current settings and puts the whole image back. Fields the callback leaves
// alone keep their values, so successive calls in one test add up until the image is replaced
// again.
void ChangeSettings(const std::function<void(platform::RecordSpan)>& change) {
  TServerSettingsImage copy = ServerSettings().Snapshot();
  change(platform::RecordSpan(copy));
  ServerSettings().Replace(copy.data(), kServerSettingsSize);
}

}  // namespace

// Two kinds of rule meet here: some characters are escaped wherever they stand, while "#" and the
// blank depend on their place. A NUL cannot follow a backslash as itself and becomes the hex pair
// 00.
TEST(LDAPMirror, EscapeDNValueFollowsRfc4514) {
  const struct {
    std::string value, escaped;
  } cases[] = {
      {"Alice Example", "Alice Example"},
      {"a,b=c", "a\\,b\\=c"},
      {"back\\slash,x", "back\\\\slash\\,x"},  // the backslash first, so the comma's is not doubled
      {"a+b;c<d>e\"f", "a\\+b\\;c\\<d\\>e\\\"f"},
      {"#1 fan", "\\#1 fan"},    // only a leading "#"
      {"no #1", "no #1"},
      {" lead", "\\ lead"},
      {"trail ", "trail\\ "},
      {" ", "\\ "},              // one blank, leading and trailing: one backslash
      {"  ", "\\ \\ "},
      {std::string("nul\0x", 5), "nul\\00x"},
      {"Zoë Ünal", "Zoë Ünal"},  // other bytes unchanged
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeDNValue(c.value), c.escaped) << c.value;
}

// Lines with the same name join into one attribute as long as no other attribute comes between
// them. The value begins two bytes after the colon, whatever the skipped byte is, which is why
// "cn:Bob" yields "ob".
TEST(LDAPMirror, ParseLDIFEntryBuildsTheAttributesInOrder) {
  const struct {
    const char* what;
    std::string text;
    std::string attribs;
  } cases[] = {
      {"plain", "cn: Bob\nsn: B", "cn(0)=Bob sn(0)=B"},
      {"CR LF lines, value trimmed at the right", "cn: Bob \t\r\nsn: B\r\n", "cn(0)=Bob sn(0)=B"},
      {"continuation", "cn: a\n b", "cn(0)=ab"},
      {"continuations with a tab, CR LF", "cn: a\r\n\tb\r\n c\r\nsn: x", "cn(0)=abc sn(0)=x"},
      {"Base64", "cn:: QWxpY2U=", "cn(0)=Alice"},
      {"Base64 folded", "cn:: QWxp\n Y2U=", "cn(0)=Alice"},
      {"dn and empty names ignored", "dn: cn=x\ncn: a\n: lost\nsn: b", "cn(0)=a sn(0)=b"},
      {"dn in other case is an attribute", "DN: x", "DN(0)=x"},
      {"mail, mail, cn, mail: three attributes", "mail: a\nmail: b\ncn: c\nmail: d",
       "mail(0)=a|b cn(0)=c mail(0)=d"},
      {"names compared exactly", "mail: a\nMail: b", "mail(0)=a Mail(0)=b"},
      {"short and colonless lines skipped, no break in the run", "mail: a\nx\nno colon\nmail: b", "mail(0)=a|b"},
      {"the byte after the colon is skipped", "cn:Bob", "cn(0)=ob"},
      {"no value", "cn:\nsn: ", "cn(0)= sn(0)="},
      {"value with colons", "description: a: b", "description(0)=a: b"},
      {"empty text", "", ""},
  };
  for (const auto& c : cases) {
    TLDAPAttribs attribs;
    ParseLDIFEntry(c.text, kLDAPModAdd, attribs);
    EXPECT_EQ(Render(attribs), c.attribs) << c.what;
  }
  TLDAPAttribs replaced;
  // The operation passed in is stamped on each attribute and does not change the grouping. Here
  // mail is replaced twice, first by a and b, then by d, so a server applying the list in order
  // ends with d.
  ParseLDIFEntry("mail: a\nmail: b\ncn: c\nmail: d", kLDAPModReplace, replaced);
  EXPECT_EQ(Render(replaced), "mail(2)=a|b cn(2)=c mail(2)=d");

  // A Base64 value keeps every byte, a NUL too.
  TLDAPAttribs binary;
  ParseLDIFEntry("photo:: AAEC/w==", kLDAPModAdd, binary);
  // Fatal, because the next line indexes the list.
  ASSERT_EQ(binary.size(), 1u);
  // The explicit length is needed: the text starts with a NUL, and without the 4 it would be taken
  // as empty.
  EXPECT_EQ(binary[0].values[0], std::string("\0\1\2\xff", 4));
}

// The index chooses between a new attribute (-1) and one more value for an existing one, and the
// result is the index of the attribute that took the value. A caller can pass it back in, as the
// second call does with 0.
TEST(LDAPMirror, AddLDAPAttribValueAndFree) {
  TLDAPAttribs attribs;
  EXPECT_EQ(AddLDAPAttribValue(attribs, kLDAPModAdd, "mail", -1, "a"), 0);
  EXPECT_EQ(AddLDAPAttribValue(attribs, kLDAPModAdd, "mail", 0, "b"), 0);
  EXPECT_EQ(AddLDAPAttribValue(attribs, kLDAPModReplace, "cn", -1, "c"), 1);
  // Two attributes exist at this point, so 7 is out of range and the new one lands at index 2.
  EXPECT_EQ(AddLDAPAttribValue(attribs, kLDAPModAdd, "sn", 7, "d"), 2) << "an index naming nothing appends";
  EXPECT_EQ(Render(attribs), "mail(0)=a|b cn(2)=c sn(0)=d");
  FreeLDAPAttribs(attribs);
  EXPECT_TRUE(attribs.empty());
}

// One account is followed through its three texts. The display name is the part before ";" with
// outer blanks trimmed, the entry text splits it into surname and given name, and the DN joins it
// with the first alias and the base.
TEST(LDAPMirror, EntryTextAndDistinguishedName) {
  const struct {
    std::string name, aliases;
    std::string display, entry, dn;
  } cases[] = {
      {"Alice Example;a comment", "alice;al",
       "Alice Example",
       "objectClass: inetOrgPerson\r\ncn: Alice Example\r\nsn: Example\r\ngivenName: Alice\r\n"
       "mail: alice@a.test\r\nmail: al@a.test\r\n",
       "cn=Alice Example+mail=alice@a.test,dc=example,dc=com"},
      // One word: the surname alone, no givenName line.
      {"Cher", "cher", "Cher",
       "objectClass: inetOrgPerson\r\ncn: Cher\r\nsn: Cher\r\nmail: cher@a.test\r\n",
       "cn=Cher+mail=cher@a.test,dc=example,dc=com"},
      // The surname is the rest after the first run of blanks; mail lines
      // stop at the first empty alias item.
      {"  Jean  Paul Sartre ", "jp;;later", "Jean  Paul Sartre",
       "objectClass: inetOrgPerson\r\ncn: Jean  Paul Sartre\r\nsn: Paul Sartre\r\ngivenName: Jean\r\n"
       "mail: jp@a.test\r\n",
       "cn=Jean  Paul Sartre+mail=jp@a.test,dc=example,dc=com"},
      // Characters that DNs escape are escaped in the DN only.
      {"Smith, John + Co", "js", "Smith, John + Co",
       "objectClass: inetOrgPerson\r\ncn: Smith, John + Co\r\nsn: John + Co\r\ngivenName: Smith,\r\n"
       "mail: js@a.test\r\n",
       "cn=Smith\\, John \\+ Co+mail=js@a.test,dc=example,dc=com"},
      // A line break in the name or an alias cannot add an attribute line.
      {"Eve\r\nuserPassword: x", "eve\nuserPassword: y", "Eve  userPassword: x",
       "objectClass: inetOrgPerson\r\ncn: Eve  userPassword: x\r\nsn: userPassword: x\r\ngivenName: Eve\r\n"
       "mail: eve userPassword: y@a.test\r\n",
       "cn=Eve  userPassword: x+mail=eve userPassword: y@a.test,dc=example,dc=com"},
  };
  for (const auto& c : cases) {
    const TUserSettings u = Named(c.name, c.aliases);
    EXPECT_EQ(LDAPDisplayName(u.bytes), c.display) << c.name;
    EXPECT_EQ(BuildLDAPEntryText(u.bytes, "a.test"), c.entry) << c.name;
    EXPECT_EQ(BuildLDAPDN(S::kAliases.Get(u.bytes), "a.test", c.display, "dc=example,dc=com"), c.dn) << c.name;
    TLDAPAttribs attribs;
    // Reads the entry text back as the mirror would. CR and LF each became a blank, so
    // "userPassword: x" stays inside the cn value and must not come out as an attribute of its
    // own.
    ParseLDIFEntry(c.entry, kLDAPModAdd, attribs);
    for (const TLDAPAttrib& a : attribs) EXPECT_NE(a.name, "userPassword") << c.name;
  }
  // A name that is empty, or blank before its ";", gives no display name; SyncAccountToLDAP
  // refuses such accounts.
  EXPECT_EQ(LDAPDisplayName(Named("", "x").bytes), "");
  EXPECT_EQ(LDAPDisplayName(Named(" ;comment", "x").bytes), "");
}

// Keys are matched as whole words in any case, so "suffixes" is not taken for "suffix". One pair
// of quotes is removed from a value, and inner blanks stay.
TEST(LDAPMirror, ReadSlapdConfTakesSuffixRootDNAndRootPW) {
  testsupport::TempDir dir("tolvane-ldapconf");
  const struct {
    const char* what;
    std::string text;
    const char *base, *bindDN, *password;
  } cases[] = {
      {"plain", "suffix dc=a,dc=b\nrootdn cn=admin,dc=a,dc=b\nrootpw secret\n", "dc=a,dc=b", "cn=admin,dc=a,dc=b",
       "secret"},
      {"quotes, tabs, key case, CR LF", "SUFFIX\t\"dc=a, dc=b\"\r\n  RootDN   \"cn=x\"  \r\nrootpw\t\"two words\"",
       "dc=a, dc=b", "cn=x", "two words"},
      {"one quote each side only", "suffix \"\"dc=a\"\"\n", "\"dc=a\"", "", ""},
      {"other lines ignored", "include /etc/ldap/schema/core.schema\n# rootpw x\nsuffixes y\ndatabase mdb\n", "",
       "", ""},
      {"the last one counts", "suffix dc=one\nsuffix dc=two\n", "dc=two", "", ""},
      {"a key without value", "rootpw\n", "", "", ""},
  };
  for (const auto& c : cases) {
    dir.Put("slapd.conf", c.text);
    TLDAPInfo info;
    // Set beforehand to show that the reader fills in the base, bind name and password but leaves
    // the server alone; GetLDAPInfo takes that from the settings.
    info.server = "kept";
    ASSERT_TRUE(ReadSlapdConf(dir.Sys("slapd.conf"), info)) << c.what;
    EXPECT_EQ(info.base, c.base) << c.what;
    EXPECT_EQ(info.bindDN, c.bindDN) << c.what;
    EXPECT_EQ(info.bindPassword, c.password) << c.what;
    EXPECT_EQ(info.server, "kept") << c.what;
  }
  // A file that cannot be opened, or an empty path, returns false and leaves the caller's values
  // as they were.
  TLDAPInfo untouched;
  untouched.base = "dc=old";
  EXPECT_FALSE(ReadSlapdConf(dir.Sys("missing.conf"), untouched));
  EXPECT_FALSE(ReadSlapdConf("", untouched));
  EXPECT_EQ(untouched.base, "dc=old");
}

// Gives each test an installation of its own in a temporary folder. Settings, folders, log state,
// the slapd.conf cache and the hooks belong to the whole process, so they are reset before each
// test, and all but the hooks again afterwards.
class LDAPMirrorInstallTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Fatal, so without a temporary folder neither the rest of the setup nor the test body runs.
    ASSERT_FALSE(dir_.path().empty());
    ServerSettings().Replace(InitialServerSettingsImage().data(), kServerSettingsSize);
    SetInstallDir(dir_.Sys(""));
    // Comes after SetInstallDir: Logs() relies on the log folder lying under dir_.
    SetDefaultServerFolders();
    ResetServiceLogState();
    ResetLDAPInfoCacheForTest();
    ResetNeighbourHooks();
    fs::create_directories(dir_.Lx("config"));
    fs::create_directories(dir_.Lx("ldap"));
    // Must follow the Replace above, which would overwrite it.
    // SyncGivesUpWithoutTheRightAccountOrTarget looks for log lines written under this mode.
    ChangeSettings([](platform::RecordSpan r) { kLDAPLogMode.Set(r, 1); });
  }
  // Runs while dir_ still exists, so the process no longer points at the folder when the fixture
  // goes away.
  void TearDown() override {
    ResetServiceLogState();
    ResetLDAPInfoCacheForTest();
    SetInstallDir("");
    SetConfigDir("");
    ServerSettings().Replace(InitialServerSettingsImage().data(), kServerSettingsSize);
  }
  // Every log line written so far.
  std::string Logs() const {
    // Lines may still be waiting to be written. Without the flush a check for a line could fail,
    // and a check for an empty log could pass wrongly.
    FlushServiceLogs();
    std::string all;
    // Iterating over a missing folder throws, and a test that logged nothing may have no such
    // folder.
    if (!fs::exists(dir_.Lx("logs"))) return all;
    // The order of the files is not defined, so callers search the joined text and do not compare
    // positions.
    for (const auto& e : fs::recursive_directory_iterator(dir_.Lx("logs")))
      if (e.is_regular_file()) all += testsupport::ReadWholeFile(e.path().string());
    return all;
  }

  testsupport::TempDir dir_{"tolvane-ldapmirror"};
};

TEST_F(LDAPMirrorInstallTest, LDAPInfoFromTheSettingsOrSlapdConf) {
  dir_.Put("ldap/slapd.conf", "suffix \"dc=example,dc=com\"\nrootdn cn=admin,dc=example,dc=com\nrootpw pw1\n");
  // The same object goes through all the calls below, so each step also shows that values from the
  // step before are overwritten.
  TLDAPInfo info;
  GetLDAPInfo(info);
  EXPECT_EQ(info.base, "dc=example,dc=com");
  EXPECT_EQ(info.bindDN, "cn=admin,dc=example,dc=com");
  EXPECT_EQ(info.bindPassword, "pw1");
  EXPECT_EQ(info.server, "localhost") << "no server address in the settings";
  // Of several addresses the first one, up to the ";", becomes the server.
  ChangeSettings([](platform::RecordSpan r) { kServerAddresses.Set(r, "127.0.0.1:3890;10.0.0.1"); });
  GetLDAPInfo(info);
  EXPECT_EQ(info.server, "127.0.0.1:3890");
  EXPECT_EQ(info.base, "dc=example,dc=com");
  // Two calls, one read: the new server address came from the settings while the base was served
  // from the cache.
  EXPECT_EQ(LDAPInfoFileReadsForTest(), 1) << "an unchanged file is read once";

  // A change of the same size within the same second is seen (the stamp
  // holds nanoseconds and the inode: a replaced file is a new one).
  dir_.Put("ldap/slapd.conf", "suffix \"dc=example,dc=org\"\nrootdn cn=admin,dc=example,dc=com\nrootpw pw2\n");
  GetLDAPInfo(info);
  EXPECT_EQ(info.base, "dc=example,dc=org");
  EXPECT_EQ(info.bindPassword, "pw2");
  EXPECT_EQ(LDAPInfoFileReadsForTest(), 2);

  // The settings win once their server text is set.
  ChangeSettings([](platform::RecordSpan r) {
    kMirrorServer.Set(r, "ldaps://dir.test");
    kMirrorBase.Set(r, "o=corp");
    kMirrorBindDN.Set(r, "cn=writer,o=corp");
    kMirrorBindPassword.Set(r, "pw3");
  });
  GetLDAPInfo(info);
  EXPECT_EQ(info.server, "ldaps://dir.test");
  EXPECT_EQ(info.base, "o=corp");
  EXPECT_EQ(info.bindDN, "cn=writer,o=corp");
  EXPECT_EQ(info.bindPassword, "pw3");

  // Without the file nothing is kept from it.
  ChangeSettings([](platform::RecordSpan r) { kMirrorServer.Set(r, ""); });
  fs::remove(dir_.Lx("ldap/slapd.conf"));
  GetLDAPInfo(info);
  EXPECT_EQ(info.base, "");
  EXPECT_EQ(info.bindDN, "");
  EXPECT_EQ(info.bindPassword, "");
}

// The bypass matcher (delivery's, linked in): false ("listed, skip") only when an item
// matches; true for anything else.
TEST_F(LDAPMirrorInstallTest, BypassListMatcherAnswersNotListedByDefault) {
  // The matcher gets the path with a backslash while the test writes the file with a slash; both
  // name the same file. It does not exist yet, which the first check needs.
  const std::string list = dir_.Sys("config\\ldapbypass.dat");
  auto& listed = NeighbourHooks().IsAddressInListFile;
  EXPECT_TRUE(listed("bob@a.test", list)) << "missing file";
  fs::create_directories(dir_.Lx("config/ldapbypass.dat.d"));
  EXPECT_TRUE(listed("bob@a.test", dir_.Sys("config\\ldapbypass.dat.d"))) << "a folder cannot be read";
  const struct {
    const char* what;
    std::string text, address;
    bool answer;
  } cases[] = {
      {"address item", "bob@a.test\n", "bob@a.test", false},
      {"address item, other address", "bob@a.test\n", "rob@a.test", true},
      {"case folded", "BOB@A.Test\n", "Bob@a.TEST", false},
      {"domain item", "a.test\n", "bob@a.test", false},
      {"domain item with @", "@a.test\n", "bob@a.test", false},
      {"domain item of another domain", "b.test\n", "bob@a.test", true},
      {"wildcards", "*.test\nx\n", "bob@a.test", false},
      {"address wildcard", "b?b@*\n", "bob@a.test", false},
      {"sender and recipient prefixes", "s:bob@a.test", "bob@a.test", false},
      {"recipient prefix, domain", "r:@a.test", "bob@a.test", false},
      {"other prefixes match nothing", "t:\nl:\nw:zone.test\nf:other.dat\n", "bob@a.test", true},
      {"includes are not read", "{other.dat}\n", "bob@a.test", true},
      {"comments stripped", "# bob@a.test\nrob@a.test # bob@a.test\n", "bob@a.test", true},
      {"comment after the item", "bob@a.test # the boss\n", "bob@a.test", false},
      {"CR LF and blanks", "\r\n  bob@a.test  \r\n", "bob@a.test", false},
      {"empty file", "", "bob@a.test", true},
      {"garbage", std::string("\0\xff\x01@@@**??\n{\n:\n", 15), "bob@a.test", true},
  };
  for (const auto& c : cases) {
    // Each case rewrites the same path, so an answer kept from an earlier content would fail the
    // next case.
    dir_.Put("config/ldapbypass.dat", c.text);
    EXPECT_EQ(listed(c.address, list), c.answer) << c.what;
  }
}

TEST_F(LDAPMirrorInstallTest, SyncGivesUpWithoutTheRightAccountOrTarget) {
  // Not a user, or no display name: false, and not a line in the log.
  EXPECT_FALSE(SyncAccountToLDAP(accounttest::OfType(kAccountList, "news").bytes, "a.test", kLDAPMirrorAdd));
  // With a display name set, the account type is the one reason left to refuse it.
  TUserSettings list = accounttest::OfType(kAccountList, "news");
  S::kNameText.Set(list.bytes, "News List");
  EXPECT_FALSE(SyncAccountToLDAP(list.bytes, "a.test", kLDAPMirrorAdd));
  EXPECT_FALSE(SyncAccountToLDAP(Named("", "nameless").bytes, "a.test", kLDAPMirrorModify));
  EXPECT_FALSE(SyncAccountToLDAP(Named("  ;comment only", "blank").bytes, "a.test", kLDAPMirrorDelete));
  // One look at the log covers the four calls above.
  EXPECT_EQ(Logs(), "");

  // A user, but no base anywhere: one line, not performed.
  EXPECT_FALSE(SyncAccountToLDAP(Named("Alice Example", "alice;al").bytes, "a.test", kLDAPMirrorAdd));
  std::string logs = Logs();
  // The line names the account by its first alias, not by its display name.
  EXPECT_NE(logs.find("Synchronization of alice was not performed"), std::string::npos) << logs;

  // A base, but no LDAP library.
  dir_.Put("ldap/slapd.conf", "suffix dc=example,dc=com\nrootdn cn=admin,dc=example,dc=com\nrootpw sekrit-42\n");
  platform::SetLibraryMissingForTest("libldap.dll", true);
  // The reset drops a library that an earlier test may have loaded; without it the missing mark
  // could go unnoticed.
  ResetLDAPLibraryForTest();
  EXPECT_FALSE(SyncAccountToLDAP(Named("Bob Builder", "bob").bytes, "a.test", kLDAPMirrorModify));
  // Undone before the next attempt, which otherwise would fail for want of the library and never
  // try the server.
  platform::SetLibraryMissingForTest("libldap.dll", false);
  ResetLDAPLibraryForTest();
  // A server nobody listens on: the session's bind fails.
  ChangeSettings([](platform::RecordSpan r) { kServerAddresses.Set(r, "127.0.0.1:1"); });
  EXPECT_FALSE(SyncAccountToLDAP(Named("Carol Singer", "carol").bytes, "a.test", kLDAPMirrorDelete));
  // Logs() reads everything again, so this text holds the lines of all three failed accounts.
  logs = Logs();
  EXPECT_NE(logs.find("Synchronization of bob was not performed"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Synchronization of carol was not performed"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("sekrit-42"), std::string::npos);
}

// Garbage never crashes the parsers, and what they give stays within the
// input: no value longer than the text, no escape that loses a byte.
TEST(LDAPMirror, GarbageInputIsHandled) {
  testsupport::TempDir dir("tolvane-ldapgarbage");
  for (unsigned seed = 1; seed <= 200; ++seed) {
    // The seed sets both content and length: seed 1 gives 7 bytes, seed 85 gives 595, and seed 86
    // wraps round to 2.
    const std::string bytes = testsupport::RandomBytes(seed * 7 % 600, seed);
    TLDAPAttribs attribs;
    ParseLDIFEntry(bytes, kLDAPModAdd, attribs);
    for (const TLDAPAttrib& a : attribs) {
      EXPECT_FALSE(a.name.empty());
      EXPECT_NE(a.name, "dn");
      // Joining folded lines, trimming and Base64 decoding can shorten a value but not lengthen
      // it.
      for (const std::string& v : a.values) EXPECT_LE(v.size(), bytes.size());
    }
    const std::string escaped = EscapeDNValue(bytes);
    std::string unescaped;
    // Undoes the escaping byte by byte, so a lost or doubled backslash shows as a difference from
    // the input.
    for (size_t i = 0; i < escaped.size(); ++i) {
      if (escaped[i] != '\\') {
        unescaped += escaped[i];
      } else if (escaped.compare(i + 1, 2, "00") == 0) {
        unescaped += '\0';
        // Skips one zero here and, with the loop's own step, the other. An input backslash
        // followed by "00" is not mistaken for this: it is escaped to two backslashes, and the
        // branch below consumes the second one before the zeros are reached.
        i += 2;
      } else {
        unescaped += escaped[++i];
      }
    }
    EXPECT_EQ(unescaped, bytes) << seed;
    dir.Put("slapd.conf", bytes);
    TLDAPInfo info;
    // Success means that the file could be read, not that it held a known key.
    EXPECT_TRUE(ReadSlapdConf(dir.Sys("slapd.conf"), info));
  }
}
