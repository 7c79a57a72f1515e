// The account store on a real installation: users.cfg records and their
// stored passwords, lookups by address with the domain's fallbacks, the
// lookup index and the account cache, enumeration, clash checks, and the
// writers; storage mode 2 on the fake back end.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "DomainTestSupport.h"
#include "core/AccountPasswords.h"
#include "core/AccountUnit.h"
#include "core/UserGroups.h"
#include "core/LDAPUnit.h"
#include "core/GroupwareSync.h"
#include "support/AccountTestSupport.h"
#include "foundation/StringUnit.h"
#include "platform/Clock.h"

namespace {

using namespace domaintest;
using U = TUserSettings::User;

// Server settings fields that the tests change through SetSettings. The change goes through a copy
// of the whole settings record, so other fields keep the values they had.
constexpr platform::BoolField kEncryptPasswords{187};
constexpr platform::BoolField kSearchAllDomains{1580};
constexpr platform::ByteField kSubAddressSeparator{24186};

using accounttest::OfType;
using accounttest::User;

// The string is built from pointer and size, so zero bytes inside the record are kept. Comparing
// two of these compares the full records, padding and unnamed bytes included, and the result can
// be handed to Scrambled.
std::string AccountBytes(const TUserSettings& a) {
  return std::string(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size());
}

// Fixture with the domains a.test and b.test installed. The account cache and the lookup index
// live in process memory and outlast a test, so the fixture clears them on both sides of each
// test. Most helpers go through the store, while Users reads the raw file behind it, so that a
// test can compare what the store says with what is on disk.
class AccountStoreTest : public DomainStoreTest {
protected:
  // The in-memory account state is cleared before the domains are installed, so that records an
  // earlier test left under the same domain names cannot answer a lookup here.
  void SetUp() override {
    DomainStoreTest::SetUp();
    ClearAccountStateForTest();
    ResetPasswordCipherForTest();
    Install({"a.test", "b.test"});
  }
  void TearDown() override {
    ClearAccountStateForTest();
    // Environment variables last as long as the process. The storage mode 2 test sets these, and
    // left in place they would still be there for the tests that run after it.
    for (const char* v : {"TOLVANE_FAKEDB_ACCOUNT", "TOLVANE_FAKEDB_USERS", "TOLVANE_FAKEDB_RESULT_DBGetLocalUser"})
      unsetenv(v);
    DomainStoreTest::TearDown();
  }

  // Returns the index the record was stored at, or -100 when the save is refused. -100 cannot be
  // mistaken for a real index or for -1, the index that asks for an append. The record is taken by
  // value, so the caller's copy stays as it was built and can be compared with the stored one.
  int32_t Save(const std::string& domain, TUserSettings a, int32_t index = -1) {
    return SaveAccount(domain, a.bytes, index) ? index : -100;
  }
  // The bytes as they lie on disk, still scrambled, which suits size checks and before-and-after
  // comparisons. A field can be read from them after a record has gone through Scrambled again.
  std::string Users(const std::string& domain) const { return testsupport::ReadWholeFile(dir.Lx("config/" + domain + "/users.cfg")); }
  std::string FirstAlias(const TUserSettings& a) const { return GetFieldByIndex(TUserSettings::kAliases.Get(a.bytes), 0, ';'); }
  // The alias list of the account an address finds, "-" when none.
  std::string Find(const std::string& address, bool rules = false, std::string* domainOut = nullptr,
                   bool unknownForward = false) {
    TUserSettings a;
    // The two flags open different fallbacks: rules follows alias domains and redirect lists,
    // unknownForward follows the domain's address for unknown users. The search in all domains
    // depends on a server setting and works with both flags false. The whole alias list is
    // returned, so a lookup of jo that answers "john;jo" also shows which record was hit.
    if (!FindAccountByAddress(address, a.bytes, rules, domainOut, unknownForward)) return "-";
    return TUserSettings::kAliases.Get(a.bytes);
  }
  // The change is made on a snapshot that is then put back whole, so fields set in one call take
  // effect together. Values set by an earlier call in the same test stay in force.
  void SetSettings(const std::function<void(platform::RecordSpan)>& change) {
    TServerSettingsImage copy = ServerSettings().Snapshot();
    change(platform::RecordSpan(copy));
    ServerSettings().Replace(copy.data(), kServerSettingsSize);
  }
};

// ---- The record file

TEST_F(AccountStoreTest, RecordsAreScrambledWholeAndReadBack) {
  TUserSettings john = User("john;j", "secret");
  // A mailbox path of its own keeps the store from filling in the default one, which would make
  // the saved record differ from john and fail the byte comparison below.
  U::kMailboxPath.Set(john.bytes, "custom\\");
  john.bytes[2700] = 0x5A;  // a byte of no field is kept
  ASSERT_EQ(Save("a.test", john), 0);
  ASSERT_EQ(Save("a.test", OfType(kAccountList, "list")), 1);
  const std::string file = Users("a.test");
  ASSERT_EQ(file.size(), 2 * kUserSettingsSize);
  // Scrambling the first record alone gives exactly the first part of the file, so its bytes do
  // not depend on the record that follows and it can be read or rewritten by itself.
  EXPECT_EQ(file.substr(0, kUserSettingsSize), Scrambled(AccountBytes(john)));

  TUserSettings back;
  // The return value is the number of records in the domain, not a success flag. A caller has to
  // compare its index with the count: here index 2 also returns 2, yet nothing was read.
  EXPECT_EQ(ReadAccountByIndex("a.test", back.bytes, 0), 2);
  EXPECT_EQ(AccountBytes(back), AccountBytes(john));
  EXPECT_EQ(ReadAccountByIndex("A.TEST", back.bytes, 1), 2) << "the folder is found in any case";
  EXPECT_EQ(FirstAlias(back), "list");
  // back still holds the list from the read before, so the copy shows that an index past the end
  // does not even clear the caller's record.
  TUserSettings untouched = back;
  EXPECT_EQ(ReadAccountByIndex("a.test", back.bytes, 2), 2) << "past the end: the count, the record unchanged";
  EXPECT_EQ(AccountBytes(back), AccountBytes(untouched));
  EXPECT_EQ(ReadAccountByIndex("nothing.test", back.bytes, 0), 0);
  // A folder name that would lead out of the domain's place in the configuration folder counts as
  // a domain without records, the same answer as for an unknown one.
  EXPECT_EQ(ReadAccountByIndex("..", back.bytes, 0), 0);
}

TEST_F(AccountStoreTest, PasswordsAreStoredEncipheredOnlyWhenAskedAndAlwaysReadPlain) {
  SetSettings([](platform::RecordSpan r) { kEncryptPasswords.Set(r, true); });
  ASSERT_EQ(Save("a.test", User("enc", "secret")), 0);
  TUserSettings raw;
  std::string file = Users("a.test");
  // Scrambling is its own inverse, so a second pass over the file bytes gives the plain record.
  // The test goes to the file itself because ReadAccountByIndex would already have deciphered the
  // password.
  std::memcpy(raw.bytes.data(), Scrambled(file.substr(0, kUserSettingsSize)).data(), kUserSettingsSize);
  EXPECT_EQ(U::kPassword.Get(raw.bytes).substr(0, 3), "~#1");
  // The setting governs writing alone. Turning it off leaves the enciphered record in the file,
  // and the reads below still have to cope with it.
  SetSettings([](platform::RecordSpan r) { kEncryptPasswords.Set(r, false); });
  TUserSettings back;
  ASSERT_EQ(ReadAccountByIndex("a.test", back.bytes, 0), 1);
  EXPECT_EQ(U::kPassword.Get(back.bytes), "secret") << "deciphered whatever the setting says";
  EXPECT_EQ(Find("enc@a.test"), "enc");
  // The next save writes it back plain.
  int32_t index = 0;
  ASSERT_TRUE(SaveAccount("a.test", back.bytes, index));
  std::memcpy(raw.bytes.data(), Scrambled(Users("a.test").substr(0, kUserSettingsSize)).data(), kUserSettingsSize);
  EXPECT_EQ(U::kPassword.Get(raw.bytes), "secret");
  // Other types are passed as read.
  TUserSettings list = OfType(kAccountList, "l");
  // This text begins with the same mark as an enciphered user password. It has to come back
  // unchanged, so the account type decides about deciphering and not the look of the text.
  TUserSettings::List::kModerator.Set(list.bytes, "~#1AAAA");
  ASSERT_EQ(Save("a.test", list), 1);
  ASSERT_EQ(ReadAccountByIndex("a.test", back.bytes, 1), 2);
  EXPECT_EQ(TUserSettings::List::kModerator.Get(back.bytes), "~#1AAAA");
}

// ---- Writers

TEST_F(AccountStoreTest, SaveAppendsAtTheRecordCountAndRefusesWhatItCannotPlace) {
  EXPECT_EQ(Save("a.test", User("")), -100) << "no alias list: nothing written";
  EXPECT_FALSE(fs::exists(dir.Lx("config/a.test/users.cfg")));
  EXPECT_EQ(Save("a.test", User("one")), 0);
  // With one record stored, index 1 is the first free place. Index 5 would leave a gap behind
  // record 1, and -7 is not the append value -1, so both are refused.
  EXPECT_EQ(Save("a.test", User("two"), 1), 1) << "index = count appends";
  EXPECT_EQ(Save("a.test", User("far"), 5), -100) << "past the end";
  EXPECT_EQ(Save("a.test", User("neg"), -7), -100);
  EXPECT_EQ(Users("a.test").size(), 2 * kUserSettingsSize);
  // A user without a mailbox path gets the default one.
  TUserSettings back;
  ReadAccountByIndex("a.test", back.bytes, 0);
  EXPECT_FALSE(U::kMailboxPath.Get(back.bytes).empty());
  // A torn tail (a write cut short elsewhere) never shifts the records: the
  // next append goes at count x 2848 and the tail is gone.
  {
    // Two whole records are 5696 bytes, and the tail makes 5796. Divided by 2848 that still counts
    // as 2 records, so the next append starts at byte 5696 and the file ends at 8544, exactly
    // three records.
    std::ofstream f(dir.Lx("config/a.test/users.cfg"), std::ios::binary | std::ios::app);
    f << std::string(100, 'x');
  }
  EXPECT_EQ(Save("a.test", User("three")), 2);
  EXPECT_EQ(Users("a.test").size(), 3 * kUserSettingsSize);
  ReadAccountByIndex("a.test", back.bytes, 2);
  EXPECT_EQ(FirstAlias(back), "three");
  EXPECT_EQ(Save("..", User("x")), -100);
}

TEST_F(AccountStoreTest, DeleteKeepsTheOthersByteForByte) {
  for (const char* a : {"r0", "r1", "r2", "r3", "r4"}) Save("a.test", User(a));
  const std::string before = Users("a.test");
  // With five records the valid indexes are 0 to 4, so -1, which means append in a save, and 5 are
  // both refused.
  EXPECT_FALSE(DeleteAccountRecord("a.test", -1));
  EXPECT_FALSE(DeleteAccountRecord("a.test", 5));
  ASSERT_TRUE(DeleteAccountRecord("a.test", 2));
  const std::string after = Users("a.test");
  // The expected file is records 0 and 1 followed by records 3 and 4, taken from the old bytes
  // without unscrambling them. Records behind the deleted one move down by one, so r3 goes from
  // index 3 to 2, and an index held across a delete has to be looked up again.
  EXPECT_EQ(after, before.substr(0, 2 * kUserSettingsSize) + before.substr(3 * kUserSettingsSize));
  EXPECT_EQ(IndexOfAccount("a.test", "r3"), 2) << "the index follows";
  EXPECT_EQ(IndexOfAccount("a.test", "r2"), -1);
  EXPECT_FALSE(DeleteAccountRecord("nothing.test", 0));
}

TEST_F(AccountStoreTest, DeleteRemovesTheTypeSpecificFileOnlyInsideTheConfigurationFolder) {
  testsupport::TempDir outside("tolvane-outside");
  outside.Put("keep.dat", "k");
  dir.Put("config/inside.dat", "i");
  TUserSettings inside = OfType(kAccountCatalog, "cat");
  // A plain name in this field is taken relative to the configuration folder, which is where
  // inside.dat was put.
  platform::ShortStringField{516, 255}.Set(inside.bytes, "inside.dat");
  TUserSettings escape = OfType(kAccountCatalog, "esc");
  // From config, two steps up lead to the parent of this installation's folder, and from there
  // down into the other temporary folder. With both folders under one parent the path really
  // points at keep.dat, so the file's survival comes from the store's refusal and not from a bad
  // path.
  platform::ShortStringField{516, 255}.Set(escape.bytes, "..\\..\\" + fs::path(outside.path()).filename().string() + "\\keep.dat");
  TUserSettings absolute = OfType(kAccountNotification, "abs");
  platform::ShortStringField{1304, 255}.Set(absolute.bytes, outside.Sys("keep.dat"));
  Save("a.test", inside);
  Save("a.test", escape);
  Save("a.test", absolute);
  // The records are deleted from the last to the first, so the indexes of those still to go do not
  // shift. Both deletes succeed although the named file is left alone: the file is skipped, the
  // record still goes.
  ASSERT_TRUE(DeleteAccountRecord("a.test", 2));
  ASSERT_TRUE(DeleteAccountRecord("a.test", 1));
  EXPECT_TRUE(fs::exists(outside.Lx("keep.dat")));
  ASSERT_TRUE(DeleteAccountRecord("a.test", 0));
  EXPECT_FALSE(fs::exists(dir.Lx("config/inside.dat")));
}

TEST_F(AccountStoreTest, SaveNeverGivesAUserAnotherAccountsMailboxFolder) {
  ASSERT_EQ(Save("a.test", User("john")), 0);
  ASSERT_EQ(Save("a.test", User("jane")), 1);
  const std::string before = Users("a.test");
  // Their default folders would be john's, the domain's or below john's.
  for (const char* alias : {"jo*hn", "john?", "*", "john\\inner"}) {
    // The first two aliases turn into john once the characters a folder name cannot hold are
    // dropped, and "*" leaves no name at all. The clash therefore shows in the derived folder and
    // not in the alias, which is still free in each case.
    SCOPED_TRACE(alias);
    EXPECT_EQ(Save("a.test", User(alias)), -100);
  }
  // A rename whose new default folder is another account's moves nothing.
  TUserSettings jane = User("jo|hn");
  U::kMailboxPath.Set(jane.bytes, "");
  TUserSettings stored;
  ASSERT_EQ(ReadAccountByIndex("a.test", stored.bytes, 1), 2);
  // With the stored path kept, the save sees a changed first alias and an unchanged path, the case
  // in which the mailbox folder moves to the new alias's default. For "jo|hn" that default is
  // john's folder, so the save is refused before anything moves.
  U::kMailboxPath.Set(jane.bytes, U::kMailboxPath.Get(stored.bytes));
  EXPECT_EQ(Save("a.test", jane, 1), -100);
  EXPECT_EQ(Users("a.test"), before);
}

TEST_F(AccountStoreTest, AFailedDeleteLeavesUsersCfgWhole) {
  for (const char* a : {"r0", "r1"}) Save("a.test", User(a));
  const std::string before = Users("a.test");
  // Makes the delete fail at the rename, the step that puts the shortened file in the place of
  // users.cfg. Until that step succeeds the old file has to remain as it was.
  platform::FileSyscallTable().rename = [](const char*, const char*) {
    errno = EIO;
    return -1;
  };
  EXPECT_FALSE(DeleteAccountRecord("a.test", 0));
  // The table of file calls is shared by the whole process, so the real rename has to be back
  // before later tests delete or save.
  platform::ResetFileSyscalls();
  EXPECT_EQ(Users("a.test"), before);
}

// ---- Lookups

TEST_F(AccountStoreTest, AddressLookupsAndTheirFallbacks) {
  Save("a.test", User("john;jo", "pw1"));
  Save("a.test", User("mary", "pw2"));
  Save("b.test", User("other"));
  // Sub-addresses and case.
  SetSettings([](platform::RecordSpan r) { kSubAddressSeparator.Set(r, '+'); });
  // The part from the separator on is cut off and the rest compared without regard to case:
  // John+news becomes John and finds john. In the next line the quotes go as well, and jo matches
  // the second alias.
  EXPECT_EQ(Find("John+news@A.TEST"), "john;jo");
  EXPECT_EQ(Find("\"jo+x\"@a.test"), "john;jo");
  EXPECT_EQ(Find("nobody@a.test"), "-");
  EXPECT_EQ(Find("john@nothing.test"), "-");
  EXPECT_EQ(Find("@a.test"), "-");
  std::string out;
  EXPECT_EQ(Find("mary@A.test", false, &out), "mary");
  // The domain comes back as a.test although the address was written with A.test, so a caller can
  // go on with the installed name.
  EXPECT_EQ(out, "a.test");
  // All domains, only from a standard domain.
  EXPECT_EQ(Find("other@a.test"), "-");
  PutRecord("a.test", TDomainSettings{});
  // This setting stays on for the rest of the test. The "-" results further down therefore also
  // show that the search in all domains did not step in.
  SetSettings([](platform::RecordSpan r) { kSearchAllDomains.Set(r, true); });
  EXPECT_EQ(Find("other@a.test"), "other");
  EXPECT_TRUE(IsLocalAccount("other@a.test"));
  TDomainSettings alias;
  TDomainSettings::kDomainType.Set(alias.bytes, 2);
  TDomainSettings::kDomainValue.Set(alias.bytes, "b.test");
  PutRecord("a.test", alias);
  EXPECT_EQ(Find("other@a.test"), "-") << "an alias domain is not searched in all domains";
  // Alias domain with the rules: the target domain's account.
  EXPECT_EQ(Find("other@a.test", true, &out), "other");
  EXPECT_EQ(out, "b.test");
  // Redirect list: the target's account, and its domain.
  TDomainSettings redirect;
  // ghost and spook have no account record anywhere. They exist as names in this list, so without
  // the rules flag the lookup of spook finds nothing, even with the search in all domains on.
  TDomainSettings::kRedirectUsers.Set(redirect.bytes, "ghost;spook");
  TDomainSettings::kRedirectAddress.Set(redirect.bytes, "other@b.test");
  PutRecord("a.test", redirect);
  EXPECT_EQ(Find("spook@a.test", true, &out), "other");
  EXPECT_EQ(out, "b.test");
  EXPECT_EQ(Find("spook@a.test", false), "-");
  // Unknown-user forward.
  TDomainSettings forward;
  TDomainSettings::kUnknownAction.Set(forward.bytes, 1);
  // The field holds a list of addresses. The lookup answers with the account of the first, mary,
  // and does so for the unknownForward flag only: with just the rules flag, in the last check, the
  // stranger stays unknown.
  TDomainSettings::kForwardAddress.Set(forward.bytes, "mary@a.test;x@y.test");
  PutRecord("a.test", forward);
  EXPECT_EQ(Find("stranger@a.test", false, nullptr, true), "mary");
  EXPECT_EQ(Find("stranger@a.test", true, nullptr, false), "-");
}

TEST_F(AccountStoreTest, TheIndexAnswersAsAScanFromTheFirstRecord) {
  Save("a.test", User("alpha;shared"));
  Save("a.test", User("beta;SHARED"));
  Save("a.test", OfType(kAccountGroup, "grp"));
  EXPECT_EQ(IndexOfAccount("a.test", "shared"), 0) << "first record wins";
  // The argument may be a list of aliases. x is unknown, so the answer comes from Beta, record 1.
  // Names that are empty after trimming, as in the next line, match nothing.
  EXPECT_EQ(IndexOfAccount("a.test", "x;Beta"), 1);
  EXPECT_EQ(IndexOfAccount("a.test", " ; "), -1);
  EXPECT_EQ(IndexOfAccount("a.test", "grp"), 2);
  // One taken name in the list is enough for a refusal: gamma is free, beta is not. For an unknown
  // domain every alias counts as available, so the answer does not tell whether the domain exists.
  EXPECT_FALSE(IsAliasAvailable("a.test", "gamma;beta"));
  EXPECT_TRUE(IsAliasAvailable("a.test", "gamma"));
  EXPECT_TRUE(IsAliasAvailable("nothing.test", "alpha"));
  // A rewrite by this process updates the index at once.
  TUserSettings renamed = User("alpha2");
  int32_t index = 0;
  // Record 0 gives up both alpha and shared. The name shared must now lead to record 1, so the
  // update cannot simply drop the names of the old record: a later record with the same alias has
  // to take its place.
  ASSERT_TRUE(SaveAccount("a.test", renamed.bytes, index));
  EXPECT_EQ(IndexOfAccount("a.test", "shared"), 1);
  EXPECT_EQ(IndexOfAccount("a.test", "alpha"), -1);
  EXPECT_EQ(IndexOfAccount("a.test", "alpha2"), 0);
}

TEST_F(AccountStoreTest, ARewriteByAnotherProcessIsSeenEvenAtTheSameSize) {
  Save("a.test", User("first"));
  EXPECT_EQ(Find("first@a.test"), "first");  // now cached and indexed
  // Another writer replaces the record in place: same size, new content.
  std::string file = Users("a.test");
  TUserSettings other = User("second");
  file.replace(0, kUserSettingsSize, Scrambled(AccountBytes(other)));
  // The file is written past the store, so nothing in this process is told of the change. The next
  // lookup has to notice it from the file itself and give up both the cached account and the index
  // entry for first.
  dir.Put("config/a.test/users.cfg", file);
  EXPECT_EQ(Find("first@a.test"), "-");
  EXPECT_EQ(Find("second@a.test"), "second");
  EXPECT_EQ(IndexOfAccount("a.test", "second"), 0);
}

// Readers know users.cfg by its time, size and inode: a record rewritten
// in place keeps the size and inode, and within one tick of the file
// system's clock the time too. A save in place therefore always moves the
// time past the one the file had, even when that one lies ahead of the
// clock.
TEST_F(AccountStoreTest, ASaveInPlaceAlwaysMovesTheFileTimeForward) {
  ASSERT_EQ(Save("a.test", User("first")), 0);
  const std::string name = dir.Lx("config/a.test/users.cfg");
  // With the time an hour ahead, a save that merely stamped the current time would move it
  // backwards. The store has to step past the time it finds instead.
  const auto ahead = std::filesystem::last_write_time(name) + std::chrono::hours(1);
  std::filesystem::last_write_time(name, ahead);
  ASSERT_EQ(Save("a.test", User("second"), 0), 0);
  EXPECT_GT(std::filesystem::last_write_time(name), ahead);
  ASSERT_EQ(Save("a.test", User("third"), 0), 0);
  // The first save reaches at least ahead plus one nanosecond, and the second has to be later
  // still. Two saves in a row therefore differ in time even when the clock is of no help.
  EXPECT_GT(std::filesystem::last_write_time(name), ahead + std::chrono::nanoseconds(1)) << "and again";
  EXPECT_EQ(Find("third@a.test"), "third");
}

TEST_F(AccountStoreTest, ADamagedFileReadsAsFarAsItIsWhole) {
  Save("a.test", User("whole"));
  // One whole record and 1000 bytes of a second make 3848 bytes, which holds 1 record. The alias
  // of the cut one may well lie within those bytes, yet it must not be found.
  std::string file = Users("a.test") + Scrambled(AccountBytes(User("cut"))).substr(0, 1000);
  dir.Put("config/a.test/users.cfg", file);
  EXPECT_EQ(Find("whole@a.test"), "whole");
  EXPECT_EQ(Find("cut@a.test"), "-");
  TUserSettings a;
  EXPECT_EQ(ReadAccountByIndex("a.test", a.bytes, 0), 1);
  // Five bytes hold no whole record, so b.test reads as an empty domain: no account is found and
  // every alias is free.
  dir.Put("config/b.test/users.cfg", "short");
  EXPECT_EQ(Find("x@b.test"), "-");
  EXPECT_TRUE(IsAliasAvailable("b.test", "x"));
}

TEST_F(AccountStoreTest, MailboxLoginClashes) {
  Save("a.test", User("john", "pw", "JohnBox"));
  Save("b.test", User("jack", "pw", "johnbox"));
  // The account itself in its own domain does not count; the same mailbox
  // and password elsewhere does.
  EXPECT_TRUE(IsMailboxLoginTaken("johnbox", "pw", "john", "a.test"));
  EXPECT_FALSE(IsMailboxLoginTaken("johnbox", "other", "john", "a.test"));
  EXPECT_FALSE(IsMailboxLoginTaken("nobox", "pw", "x", "a.test"));
  ASSERT_TRUE(DeleteAccountRecord("b.test", 0));
  EXPECT_FALSE(IsMailboxLoginTaken("johnbox", "pw", "john", "a.test"));
  // With jack gone, john's record is the one that clashes, because the caller is now someone else.
  // The same record did not count one line earlier, when john asked for himself.
  EXPECT_TRUE(IsMailboxLoginTaken("johnbox", "pw", "someone-else", "a.test"));
  // With an IP binding (and bindings not ignored) only domains sharing an
  // address count, the domain itself among them.
  constexpr platform::BoolField kIgnoreBindings{30058};
  SetSettings([&](platform::RecordSpan r) { kIgnoreBindings.Set(r, false); });
  Save("b.test", User("jack", "pw", "johnbox"));
  {
    TGlobalLockGuard lock(0);
    // The first argument is the domain's position in the order of installation: 0 is a.test, 1 is
    // b.test. The binding is changed under global lock 0, and the block lets go of the lock before
    // the check that follows.
    ASSERT_TRUE(SetDomainIPBinding(0, "192.0.2.1", false));
  }
  EXPECT_TRUE(IsMailboxLoginTaken("johnbox", "pw", "someone-else", "a.test")) << "its own domain";
  EXPECT_FALSE(IsMailboxLoginTaken("johnbox", "pw", "john", "a.test")) << "b.test shares no address";
  {
    TGlobalLockGuard lock(0);
    ASSERT_TRUE(SetDomainIPBinding(1, "192.0.2.1", false));
  }
  EXPECT_TRUE(IsMailboxLoginTaken("johnbox", "pw", "john", "a.test"));
  // When logins need the full address, the domain tells equal mailbox names apart, so the same
  // name and password no longer clash.
  SetSettings([](platform::RecordSpan r) { kFullAddressLoginsOnly.Set(r, true); });
  EXPECT_FALSE(IsMailboxLoginTaken("johnbox", "pw", "someone-else", "a.test"));
}

TEST_F(AccountStoreTest, NameSearchAndUserCounts) {
  TUserSettings named = User("n");
  TUserSettings::kNameText.Set(named.bytes, "John Smith;the boss");
  Save("a.test", User("u1"));
  Save("a.test", OfType(kAccountList, "l1"));
  Save("b.test", named);
  TUserSettings found;
  std::string domain;
  // The search text may lie anywhere in the name and in any case. It goes through the domains and
  // reports the one it found: u1 and l1 in a.test do not match, n in b.test does.
  EXPECT_TRUE(FindAccountByNameText("SMITH", found.bytes, domain));
  EXPECT_EQ(FirstAlias(found), "n");
  EXPECT_EQ(domain, "b.test");
  EXPECT_FALSE(FindAccountByNameText("nobody", found.bytes, domain));
  // An empty domain name means all domains. Of the three records, u1 and n are users and l1 is a
  // list, which gives 2.
  EXPECT_EQ(CountUserAccounts(""), 2);
  EXPECT_EQ(CountUserAccounts("A.TEST"), 1);
  EXPECT_EQ(CountUserAccounts("nothing.test"), 0);
}

// ---- Enumeration

TEST_F(AccountStoreTest, EnumerationWalksTheRecordsAndAFilterChoosesWithAQuery) {
  for (const char* a : {"e0", "e1", "e2"}) Save("a.test", User(a));
  auto e = std::make_unique<TAccountEnum>();
  std::vector<std::string> seen;
  // NextAccountEnum returns true at the end and false while there is a record, hence the negated
  // loops. The first record is there only after the first call of it, and AccountEnumRecord gives
  // the current one until the next call.
  ASSERT_TRUE(BeginAccountEnum("a.test", *e, "", 1, false));
  while (!NextAccountEnum(*e)) seen.push_back(GetFieldByIndex(TUserSettings::kAliases.Get(AccountEnumRecord(*e)), 0, ';'));
  EndAccountEnum(*e);
  EXPECT_EQ(seen, (std::vector<std::string>{"e1", "e2"})) << "skip 1";
  EXPECT_TRUE(NextAccountEnum(*e)) << "closed: the end";
  EXPECT_FALSE(BeginAccountEnum("nothing.test", *e, "", 0, false));

  // A filter sees only enumerations with a query.
  InstallAccountEnumFilter([](TAccountEnum& en) {
    // True keeps a record. A false for e1 makes the enumeration go on to e2 and does not end it.
    return GetFieldByIndex(TUserSettings::kAliases.Get(AccountEnumRecord(en)), 0, ';') != "e1";
  });
  seen.clear();
  ASSERT_TRUE(BeginAccountEnum("a.test", *e, "any", 0, false));
  while (!NextAccountEnum(*e)) seen.push_back(GetFieldByIndex(TUserSettings::kAliases.Get(AccountEnumRecord(*e)), 0, ';'));
  EndAccountEnum(*e);
  EXPECT_EQ(seen, (std::vector<std::string>{"e0", "e2"}));
  // Three users are stored, and the filter takes e1 from this count too. An installed filter thus
  // changes the results of store functions that enumerate by themselves.
  EXPECT_EQ(CountUserAccounts("a.test"), 2) << "the store's own U_Type queries pass the filter too";
  // The filter holds for the whole process, so it is taken out again before other tests enumerate.
  InstallAccountEnumFilter(nullptr);
}

// ---- Cache

TEST_F(AccountStoreTest, CacheCapacityComesFromTheSettings) {
  constexpr platform::Int32Field kCapacity{26971};
  constexpr platform::Int32Field kMemory{233};
  SetSettings([&](platform::RecordSpan r) {
    kCapacity.Set(r, 2);
    kMemory.Set(r, 0);
  });
  // The settings come first because the capacity is worked out when the cache is set up.
  InitAccountCache();
  for (const char* a : {"c0", "c1", "c2"}) Save("a.test", User(a));
  for (const char* a : {"c0@a.test", "c1@a.test", "c2@a.test"}) EXPECT_NE(Find(a), "-");
  // Lookups still answer from the file; the cache only keeps 2 of them.
  TUserSettings a;
  int cached = 0;
  // Called with true, the function looks the account up without going to the file. The hits are
  // added up as 0 or 1, so 3 would mean that the limit of 2 was ignored.
  for (const char* alias : {"c0", "c1", "c2"}) cached += AccountCacheLookupOrStore(alias, "a.test", a.bytes, true);
  EXPECT_EQ(cached, 2);
}

// Another process that changes an account in users.cfg (written in place:
// same size, same file, often within one tick of the file times) is seen
// by the next lookup of a cached account, in each of a few rounds.
TEST_F(AccountStoreTest, CachedAccountsFollowAnotherProcesssChange) {
  InitAccountCache();
  ASSERT_EQ(Save("a.test", User("r0")), 0);
  // Whether two writes fall within one tick of the file time is a matter of chance. A single round
  // could pass by luck, and twenty make a missed change likely to show.
  for (int round = 0; round < 20; ++round) {
    const std::string before = "r" + std::to_string(round), after = "r" + std::to_string(round + 1);
    ASSERT_EQ(Find(before + "@a.test"), before);
    TUserSettings cached;
    ASSERT_TRUE(AccountCacheLookupOrStore(before, "a.test", cached.bytes, true)) << "the lookup left it cached";
    // The child has its own copy of the memory, so its save updates its own cache and index and
    // not the parent's. The file is the one thing through which the parent can learn of the
    // change.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit ends the child at once, without running the rest of the test or the parent's exit
    // handlers a second time. Its status carries the result of the save back to waitpid.
    if (child == 0) _exit(Save("a.test", User(after), 0) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Find(before + "@a.test"), "-") << "round " << round;
    EXPECT_EQ(Find(after + "@a.test"), after) << "round " << round;
  }
}

TEST_F(AccountStoreTest, StorageModeTwoAsksTheBackEndAndCachesForAWindow) {
  UseFakeBackEnd("a.test;b.test");
  SetSettings([](platform::RecordSpan r) { kStorageMode.Set(r, 2); });
  InitAccountCache();
  setenv("TOLVANE_FAKEDB_ACCOUNT", "dbuser", 1);
  // The fake back end now reports a local user, with dbuser as the account it hands out.
  setenv("TOLVANE_FAKEDB_RESULT_DBGetLocalUser", "1", 1);
  platform::FakeClock clock(1700000000LL * 1000000);
  // The cache window is measured with this clock, which stands still until it is advanced. The
  // second lookup thus falls within the window however slow the machine is.
  platform::ScopedClock scoped(clock);
  EXPECT_EQ(Find("dbuser@a.test"), "dbuser");
  EXPECT_EQ(Find("DBUSER@a.test"), "dbuser");
  EXPECT_EQ(BackEndCalls({"DBGetLocalUser"}).size(), 1u) << "the second came from the cache";
  // A DOS time unit is two seconds, so the window of 15 units is 30 seconds, and 33 seconds are
  // past it.
  clock.Advance(33 * 1000000LL);
  EXPECT_EQ(Find("dbuser@a.test"), "dbuser");
  EXPECT_EQ(BackEndCalls({"DBGetLocalUser"}).size(), 2u) << "15 DOS units later the entry is stale";

  TUserSettings a;
  setenv("TOLVANE_FAKEDB_USERS", "3", 1);
  EXPECT_EQ(ReadAccountByIndex("a.test", a.bytes, 1), 3);
  EXPECT_EQ(FirstAlias(a), "dbuser");
  EXPECT_EQ(IndexOfAccount("a.test", "x"), -1);
  EXPECT_TRUE(IsAliasAvailable("a.test", "x"));
  int32_t index = -1;
  EXPECT_TRUE(SaveAccount("a.test", a.bytes, index));
  // The back end reports 3 users, at indexes 0 to 2, so the appended account is given index 3.
  EXPECT_EQ(index, 3);
  EXPECT_TRUE(DeleteAccountRecord("a.test", 1));
  auto e = std::make_unique<TAccountEnum>();
  ASSERT_TRUE(BeginAccountEnum("a.test", *e, "U_Type = 0", 0, true));
  EndAccountEnum(*e);
  // BackEndCalls picks the calls with these names in the order they were made. DBGetLocalUser is
  // left out, as its calls were counted above.
  const auto calls = BackEndCalls({"DBGetUsers", "DBGetUsersIndex", "DBCheckNewAlias", "DBSaveUsers", "DBDeleteUsers",
                                   "DBInitUsers", "DBDoneUsers"});
  // An entry is the name of a call and its arguments, joined by tabs, and the order counts. The
  // save checks folders before it writes and looks after the groups afterwards. The delete first
  // reads the record, which it needs for its follow-ups once the row is gone. Each DBInitUsers has
  // its DBDoneUsers before the next one starts. The last pair is the enumeration the test itself
  // opens.
  const std::vector<std::string> expected = {
      "DBGetUsers\ta.test\trecord\t1",     "DBGetUsersIndex\ta.test\tx", "DBCheckNewAlias\ta.test\tx",
      // The new user's default mailbox folder is checked against every
      // account of every domain.
      "DBInitUsers\ta.test\trecord\t-1\t0", "DBDoneUsers\trecord",
      "DBInitUsers\tb.test\trecord\t-1\t0", "DBDoneUsers\trecord",
      "DBSaveUsers\ta.test\trecord\t-1",
      // A new account: the groups listing it are mirrored again, found by
      // one enumeration of all domains' groups.
      "DBInitUsers\t\trecord\t-1\t0",     "DBDoneUsers\trecord",
      "DBGetUsers\ta.test\trecord\t1", "DBDeleteUsers\ta.test\t1",
      // The deleted account leaves every group: one enumeration of all
      // domains' groups (the back end covers them all).
      "DBInitUsers\t\trecord\t-1\t0",     "DBDoneUsers\trecord",
      "DBInitUsers\ta.test\trecord\t-1\t0", "DBDoneUsers\trecord"};
  EXPECT_EQ(calls, expected);
}

// The password change by address writes the record it found at its index,
// never another one.
TEST_F(AccountStoreTest, PasswordChangeByAddressSavesTheRecordAtItsIndex) {
  Save("a.test", User("first", "old1"));
  Save("a.test", User("john;jo", "old2"));
  TUserSettings copy;
  // JO is the second alias of the record at index 1, in another case. The optional copy receives
  // the record with the new password. Reading index 0 afterwards shows that its neighbour kept its
  // own.
  ASSERT_TRUE(SetAccountPasswordByAddress("JO@a.test", "new-password", &copy));
  EXPECT_EQ(U::kPassword.Get(copy.bytes), "new-password");
  TUserSettings back;
  ReadAccountByIndex("a.test", back.bytes, 1);
  EXPECT_EQ(U::kPassword.Get(back.bytes), "new-password");
  ReadAccountByIndex("a.test", back.bytes, 0);
  EXPECT_EQ(U::kPassword.Get(back.bytes), "old1");
  EXPECT_FALSE(SetAccountPasswordByAddress("nobody@a.test", "x"));
  // A password that begins with the mark of an enciphered one would be deciphered at the next read
  // and come back as something else, so it is refused whatever the length rules say.
  EXPECT_FALSE(SetAccountPasswordByAddress("john@a.test", "~#would read back as stored"));
  constexpr platform::BoolField kEnforce{6998};
  constexpr platform::ByteField kMinLength{6999};
  SetSettings([&](platform::RecordSpan r) {
    kEnforce.Set(r, true);
    kMinLength.Set(r, 8);
  });
  const std::string before = Users("a.test");
  // "short" has 5 characters and the minimum is now 8. The refusal has to come before the write,
  // which the comparison of the whole file confirms.
  EXPECT_FALSE(SetAccountPasswordByAddress("john@a.test", "short"));
  EXPECT_EQ(Users("a.test"), before) << "a refused password changes nothing";
}

// Renaming a domain rewrites the path fields of its accounts that begin with
// the old domain folder.
TEST_F(AccountStoreTest, DomainRenameRewritesAccountPaths) {
  TUserSettings moved = User("m");
  U::kMailboxPath.Set(moved.bytes, "a.test\\m\\");
  TUserSettings kept = User("k");
  U::kMailboxPath.Set(kept.bytes, "elsewhere\\k\\");
  Save("a.test", moved);
  Save("a.test", kept);
  // The first name says whose records are rewritten, the other two are the old and the new folder.
  // Only the start of a path is replaced: "a.test\m\" becomes "c.test\m\". The record file stays
  // where it was, so the reads below still ask for a.test.
  RewriteDomainAccountPaths("a.test", "a.test", "c.test");
  TUserSettings back;
  ReadAccountByIndex("a.test", back.bytes, 0);
  EXPECT_EQ(U::kMailboxPath.Get(back.bytes), "c.test\\m\\");
  ReadAccountByIndex("a.test", back.bytes, 1);
  EXPECT_EQ(U::kMailboxPath.Get(back.bytes), "elsewhere\\k\\");
}

// The follow-ups of saves and deletes, through recording hooks.
struct FollowUpRecorder {
  // Static because the hooks are static functions with no object to keep a list in. The list
  // outlasts a test, so each phase clears it before recording.
  static inline std::vector<std::string> calls;
  static void Welcome(const std::string& file, const std::string& domain, const uint8_t* account) {
    TAccountRecordView view(account, kUserSettingsSize);
    // The message path is cut down to its file name, because the folder in front of it belongs to
    // the temporary installation and differs from run to run.
    calls.push_back("welcome " + file.substr(file.find_last_of('\\') + 1) + " " + domain + " " +
                    TUserSettings::kAliases.Get(view));
  }
  static bool Convert(const std::string& path, bool toPOP3, bool checkOnly, bool allFolders) {
    // The three flags are written as digits in the order of the parameters: "011" is a conversion
    // away from POP3, checking only, over all folders.
    calls.push_back("convert " + path + " " + std::to_string(toPOP3) + std::to_string(checkOnly) +
                    std::to_string(allFolders));
    // A successful answer lets the save go on from the checking call to the real conversion. The
    // second recorded call depends on it.
    return true;
  }
  static bool Challenge(const std::string& oldAddress, const std::string& newAddress, int32_t mode) {
    calls.push_back("challenge " + oldAddress + " " + newAddress + " " + std::to_string(mode));
    return true;
  }
};

TEST_F(AccountStoreTest, SaveAndDeleteFollowUps) {
  constexpr platform::BoolField kWelcome{1473};
  constexpr platform::BoolField kExpiryOn{20850};
  constexpr platform::UInt16Field kExpiryDays{20852};
  NeighbourHooks().PlaceWelcomeMessage = FollowUpRecorder::Welcome;
  NeighbourHooks().ConvertMailboxMessages = FollowUpRecorder::Convert;
  NeighbourHooks().UpdateUserChallengeData = FollowUpRecorder::Challenge;
  FollowUpRecorder::calls.clear();
  SetSettings([&](platform::RecordSpan r) {
    kWelcome.Set(r, true);
    kExpiryOn.Set(r, true);
    kExpiryDays.Set(r, 30);
  });
  // A new user gets the welcome message; one with a redirect does not.
  ASSERT_EQ(Save("a.test", User("john", "pw")), 0);
  TUserSettings redirected = User("away");
  U::kRedirect.Set(redirected.bytes, true);
  ASSERT_EQ(Save("a.test", redirected), 1);
  EXPECT_EQ(FollowUpRecorder::calls, (std::vector<std::string>{"welcome messages.dat a.test john"}));
  FollowUpRecorder::calls.clear();

  TUserSettings john;
  ReadAccountByIndex("a.test", john.bytes, 0);
  const std::string oldFolder = GetMailboxPath(U::kMailboxPath.Get(john.bytes), false, "");
  // Real files in the old folder make the move visible: the message has to arrive in the new
  // folder, while the responder state must not come along.
  dir.Put("mail/a.test/john/inbox/m.imap", "message");
  dir.Put("mail/a.test/john/respond.dat", "state");
  // The first alias changes, the path stays: the folder moves to the new
  // alias's default path; the layout changes: two conversion calls; the
  // challenge data is renamed; the password stamp is written.
  TUserSettings::kAliases.Set(john.bytes, "jack");
  U::kMailboxType.Set(john.bytes, 1);  // from the POP3 layout (0)
  U::kPassword.Set(john.bytes, "changed");
  int32_t index = 0;
  ASSERT_TRUE(SaveAccount("a.test", john.bytes, index));
  TUserSettings back;
  ReadAccountByIndex("a.test", back.bytes, 0);
  const std::string newFolder = GetMailboxPath(U::kMailboxPath.Get(back.bytes), false, "");
  EXPECT_NE(newFolder, oldFolder);
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("mail/a.test/jack/inbox/m.imap")), "message");
  EXPECT_FALSE(fs::exists(dir.Lx("mail/a.test/john")));
  EXPECT_FALSE(fs::exists(dir.Lx("mail/a.test/jack/respond.dat"))) << "the responder state is reset";
  EXPECT_TRUE(fs::exists(dir.Lx("mail/a.test/jack/passchg.dat")));
  EXPECT_FALSE(fs::exists(dir.Lx("mail/a.test/jack/active.dat"))) << "no inactivity limit";
  const std::string path = U::kMailboxPath.Get(back.bytes);
  // Both conversion calls carry the new path, so the layout is converted where the mailbox now
  // lies. The first call only checks, the second does the work, and the challenge data is renamed
  // last, from the old first alias to the new one.
  EXPECT_EQ(FollowUpRecorder::calls,
            (std::vector<std::string>{"convert " + path + " 011", "convert " + path + " 001",
                                      "challenge john@a.test jack@a.test 0"}));
  // An inactivity limit starts active.dat.
  U::kInactivityDays.Set(back.bytes, 90);
  ASSERT_TRUE(SaveAccount("a.test", back.bytes, index));
  EXPECT_TRUE(fs::exists(dir.Lx("mail/a.test/jack/active.dat")));
  FollowUpRecorder::calls.clear();
  ASSERT_TRUE(DeleteAccountRecord("a.test", 0));
  // The new address is empty, hence the two spaces, and the mode is 1 where the rename had 0.
  EXPECT_EQ(FollowUpRecorder::calls, (std::vector<std::string>{"challenge jack@a.test  1"}));

  // A deleted group takes its member file along, only from inside the
  // configuration folder.
  testsupport::TempDir outside("tolvane-outside");
  outside.Put("members.txt", "keep");
  dir.Put("config/team.txt", "a@a.test\r\n");
  TUserSettings team = OfType(kAccountGroup, "team");
  TUserSettings::List::kMemberFile.Set(team.bytes, "team.txt");
  TUserSettings far = OfType(kAccountGroup, "far");
  TUserSettings::List::kMemberFile.Set(far.bytes, "..\\..\\" + fs::path(outside.path()).filename().string() + "\\members.txt");
  // Deleting jack moved away from index 1 to 0, so the groups land at 1 and 2. far is deleted
  // first, which leaves the index of team valid.
  ASSERT_EQ(Save("a.test", team), 1);
  ASSERT_EQ(Save("a.test", far), 2);
  ASSERT_TRUE(DeleteAccountRecord("a.test", 2));
  ASSERT_TRUE(DeleteAccountRecord("a.test", 1));
  EXPECT_FALSE(fs::exists(dir.Lx("config/team.txt")));
  EXPECT_EQ(testsupport::ReadWholeFile(outside.Lx("members.txt")), "keep");
}

// The directory mirror and the shared folders hear of saves and deletes.
TEST_F(AccountStoreTest, SavesAndDeletesReachTheDirectoryMirrorAndSharedFolders) {
  constexpr platform::BoolField kLDAPMirror{207};
  std::vector<std::string> calls;
  // The recorders hold a reference to the local list of calls. They are taken out at the end of
  // the test, since a save in a later test would otherwise write into a list that no longer
  // exists.
  SetLDAPMirrorRecorderForTest([&](TAccountRecordView account, const std::string& domain, int32_t action) {
    calls.push_back("ldap " + TUserSettings::kAliases.Get(account) + " " + domain + " " + std::to_string(action));
  });
  SetSharedFolderRecorderForTest(
      [&](const std::string& owner, const std::string& name, const TStringArray* levels, bool remove) {
        calls.push_back("shared " + owner + " " + name + " " + (levels ? "levels" : "none") + " " +
                        (remove ? "remove" : "keep"));
      });
  ASSERT_EQ(Save("a.test", User("john;js")), 0);
  ASSERT_TRUE(DeleteAccountRecord("a.test", 0));
  // The shared folders hear of a deleted user whether or not mirroring is on. The saved user left
  // no entry, as saves do not reach them here.
  EXPECT_EQ(calls, (std::vector<std::string>{"shared john@a.test john;js none remove"})) << "mirroring off";
  calls.clear();
  SetSettings([&](platform::RecordSpan r) { kLDAPMirror.Set(r, true); });
  ASSERT_EQ(Save("a.test", User("john;js")), 0);
  TUserSettings john = User("john;js;j2");
  int32_t index = 0;
  ASSERT_TRUE(SaveAccount("a.test", john.bytes, index));
  ASSERT_EQ(Save("a.test", OfType(kAccountList, "news")), 1);
  ASSERT_TRUE(DeleteAccountRecord("a.test", 1));
  ASSERT_TRUE(DeleteAccountRecord("a.test", 0));
  // The last number is the action: 0 for a new record, 1 for a changed one, 2 for a deleted one.
  // Deleting the list news reaches the mirror alone, while deleting the user john also goes to the
  // shared folders.
  EXPECT_EQ(calls, (std::vector<std::string>{"ldap john;js a.test 0", "ldap john;js;j2 a.test 1", "ldap news a.test 0",
                                             "ldap news a.test 2", "ldap john;js;j2 a.test 2",
                                             "shared john@a.test john;js;j2 none remove"}));
  SetLDAPMirrorRecorderForTest(nullptr);
  SetSharedFolderRecorderForTest(nullptr);
}

// The groups of a member come from the domain's group records, which the
// index follows through saves and deletes.
TEST_F(AccountStoreTest, GroupsOfAMemberFollowTheGroupRecords) {
  dir.Put("config/team.txt", "john@a.test\r\n");
  TUserSettings team = OfType(kAccountGroup, "team");
  TUserSettings::List::kMemberFile.Set(team.bytes, "team.txt");
  ASSERT_EQ(Save("a.test", User("john")), 0);
  ASSERT_EQ(Save("a.test", team), 1);
  ASSERT_EQ(Save("b.test", team), 0);
  // The same member file serves a group in each domain, and john is found in both. Every group is
  // an address followed by a semicolon and a line break, in the order of the domains.
  EXPECT_EQ(ListGroupsOfMember("john@a.test", false), "team@a.test;\r\nteam@b.test;\r\n");
  EXPECT_EQ(ListGroupsOfMember("john@a.test", true), "") << "no lists";
  // The record at index 1 becomes a user: no longer a group.
  int32_t index = 1;
  TUserSettings user = User("team2");
  // The save puts a user where the group was, without a delete in between. The index has to follow
  // the account type as well as the aliases, or a.test would still be searched for a group at this
  // position.
  ASSERT_TRUE(SaveAccount("a.test", user.bytes, index));
  EXPECT_EQ(ListGroupsOfMember("john@a.test", false), "team@b.test;\r\n");
  ASSERT_TRUE(DeleteAccountRecord("b.test", 0));
  EXPECT_EQ(ListGroupsOfMember("john@a.test", false), "");
}

// Two threads adding the same alias under lock 0 give one record.
TEST_F(AccountStoreTest, ConcurrentSavesOfOneAliasUnderLockZeroGiveOneRecord) {
  std::atomic<int> added{0};
  auto add = [&] {
    // The lock covers the check and the save as one step. Without it two threads could both find
    // the alias free and both append a record. Those that come later find it taken and leave
    // without saving.
    TGlobalLockGuard lock(0);
    if (!IsAliasAvailable("a.test", "same")) return;
    int32_t index = -1;
    TUserSettings u = User("same");
    if (SaveAccount("a.test", u.bytes, index)) ++added;
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(add);
  // The threads are joined before the results are read, so the count and the file are final. One
  // success and a file of exactly one record show that nobody wrote a second.
  for (auto& t : threads) t.join();
  EXPECT_EQ(added.load(), 1);
  EXPECT_EQ(Users("a.test").size(), kUserSettingsSize);
}

}  // namespace
