// The account object on a sample installation with the domains a.test
// (primary) and b.test: its member table against the metadata, New, Open,
// Save, Delete and the property members on the private copy (the type
// defaults applied once), enumerations (closed by every reset and by
// destruction), logins plain and by hash (CRAM-MD5 against Python's hmac,
// the login-time migration through a recording hook, failed-login delays
// on a fake clock), the password and mailbox checks, templates and bad
// input.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ApiTestSupport.h"
#include "VariantText.h"
#include "api/AccountObject.h"
#include "api/AutomationRegistration.h"
#include "api/apiusers.h"
#include "api/apivariables.h"
#include "core/AccountAuth.h"
#include "core/AccountPasswords.h"
#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/NeighbourHooks.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "support/AccountTestSupport.h"
#include "support/PythonPeer.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using apitest::ApiTest;
using platform::HRESULT;
using platform::MemberKind;
using platform::ReplyKind;
using platform::Variant;
using U = TUserSettings::User;
using accounttest::User;

using apitest::Ansi;
using apitest::kUserSize;
using apitest::Str;

// Fixture for all the tests here. Each test gets its own installation, two domains with default
// settings and one account object in object_. The object's members are called by name, as an
// automation client would call them, while its inner state is read through the ForTest accessors.
class AccountObject : public ApiTest {
protected:
  // The order matters: the process-wide state is cleared first, then the installation is made, the
  // domains are added, the library is initialised on the result, and last the object is created.
  void SetUp() override {
    ApiTest::SetUp();
    ClearAccountStateForTest();
    ResetAPIVariablesForTest();
    ResetPasswordCipherForTest();
    InitInstallation();
    TDomainSettings d;
    ASSERT_EQ(AddDomain("a.test", d.bytes.data(), int32_t(kDomainSettingsSize)), 0);
    ASSERT_EQ(AddDomain("b.test", d.bytes.data(), int32_t(kDomainSettingsSize)), 0);
    fs::create_directories(install_.Lx("api/c"));
    fs::copy_file(testsupport::BuildDir() + "/lib/api/c/apiconst.h", install_.Lx("api/c/apiconst.h"));
    // Adding domains rewrote the settings file: initialised again on it, an
    // object's creation finds the library current (else it would
    // initialise on the program's folder).
    ASSERT_EQ(Init(InstallArg().c_str()), 0);
    InstallAutomationFactories();
    object_ = NewObject();
    // Creating the object must not have moved the library to another folder. Everything after this
    // line reads and writes below the test's own installation.
    ASSERT_EQ(GetConfigDir(), InstallSys() + "config\\");
  }
  void TearDown() override {
    // The object goes first. Its destruction closes an enumeration it still holds, so that happens
    // before the account state below is cleared.
    object_.Reset();
    // Nothing was initialised elsewhere meanwhile.
    EXPECT_EQ(GetConfigDir(), InstallSys() + "config\\");
    ClearAccountStateForTest();
    ResetAPIVariablesForTest();
    ApiTest::TearDown();
  }

  // The new object is handed straight to a RefPtr, so Reset or leaving the scope destroys it.
  // EveryResetAndDestructionCloseTheOpenEnumeration relies on that.
  static platform::RefPtr<platform::AutoObject> NewObject() {
    return platform::RefPtr<platform::AutoObject>::Adopt(CreateAccountObject());
  }
  // The cast is unchecked. It holds because object_ is filled by NewObject alone, and that creates
  // the account object.
  TAccountObject& Object() { return *static_cast<TAccountObject*>(object_.get()); }

  // Calls a member by name on a given object and returns the HRESULT without judging it, for tests
  // that expect a failure or use a second object. The default flags let one call form serve both
  // methods and readable properties such as LastErr. A null result pointer drops the value into
  // scratch.
  static HRESULT TryOn(platform::AutoObject* o, const char* member, std::vector<Variant> args, Variant* result,
                       int32_t flags = platform::kInvokeMethodOrGet) {
    Variant scratch;
    return platform::InvokeByName(o, member, flags, args, result ? result : &scratch);
  }
  // Expects the invocation itself to succeed. S_OK says nothing about the member's own outcome: a
  // refused Save still gives S_OK, and its false is in the returned value. A failed invocation is
  // recorded and the test goes on with whatever result holds.
  Variant Call(const char* member, std::vector<Variant> args = {}) {
    Variant result;
    const HRESULT hr = TryOn(object_.get(), member, std::move(args), &result);
    EXPECT_EQ(hr, platform::S_OK) << member << ": " << platform::ErrorText();
    return result;
  }
  bool CallBool(const char* member, std::vector<Variant> args = {}) { return Call(member, std::move(args)).boolValue(); }
  int32_t LastErr() { return Call("LastErr").intValue(); }

  // Stores an account behind the object's back, through the library's export. The result is the
  // new account's index, counted from 0 in each domain, which is why the tests expect 0, 1 and 2
  // in turn.
  int32_t Add(const TUserSettings& a, const char* domain = "a.test") {
    return AddUser(domain, a.bytes.data(), kUserSize);
  }
  // Reads the stored account, not the object's copy. A wrong index, such as the result of a failed
  // lookup, shows up as a failed expectation on the returned size.
  TUserSettings Load(int32_t index, const char* domain = "a.test") {
    TUserSettings a;
    EXPECT_EQ(LoadUser(domain, index, a.bytes.data(), kUserSize), kUserSize);
    return a;
  }
  // A snapshot of the object's private record. It is copied out so that later calls on the object
  // cannot change what a test compares against.
  TUserSettings Copy() {
    TUserSettings a;
    std::memcpy(a.bytes.data(), Object().RecordForTest().data(), kUserSettingsSize);
    return a;
  }
  // For settings that are one byte long, since the size passed is 1. The assertion returns from
  // this helper alone, so after a failure the calling test still runs on.
  static void SetConfigByte(int32_t id, uint8_t value) { ASSERT_EQ(SetConfigSetting(id, &value, 1), 0); }

  platform::RefPtr<platform::AutoObject> object_;
};

// ---- Metadata ------------------------------------------------------------------------

TEST_F(AccountObject, MemberTableAndClassMatchTheTypeLibrary) {
  // One expected member. A null remote name marks a member that has none; these are the two
  // TokenHandle accessors and GetProperties, the same rows that have ReplyKind::Local.
  struct Row {
    int32_t slot, dispid;
    MemberKind kind;
    const char* name;
    const char* remote;
    ReplyKind reply;
  };
  const MemberKind M = MemberKind::Method, G = MemberKind::Get, P = MemberKind::Put;
  // The rows stand in slot order, from 7, the first slot after the seven of IUnknown and
  // IDispatch. The dispids follow another order: CanCreateMailbox is 209 in slot 19,
  // AuthenticateUser 211 in slot 15. The getter and setter of TokenHandle have a slot each but
  // share dispid 220, as a property's accessors do. Clients bind to both numbers, so neither may
  // shift.
  const Row rows[] = {
      {7, 201, G, "LastErr", "LastErr", ReplyKind::Integer},
      {8, 202, G, "Domain", "Domain", ReplyKind::Text},
      {9, 203, M, "New", "New", ReplyKind::BoolInt},
      {10, 204, M, "Open", "Open", ReplyKind::BoolInt},
      {11, 205, M, "Save", "Save", ReplyKind::BoolInt},
      {12, 206, M, "Delete", "Delete", ReplyKind::BoolInt},
      {13, 207, M, "SetProperty", "SetProperty", ReplyKind::BoolBool},
      {14, 208, M, "GetProperty", "GetProperty", ReplyKind::Text},
      {15, 211, M, "AuthenticateUser", "AuthenticateUser", ReplyKind::BoolInt},
      {16, 212, M, "FindInit", "FindInit", ReplyKind::BoolInt},
      {17, 213, M, "FindNext", "FindNext", ReplyKind::BoolInt},
      {18, 214, M, "FindDone", "FindDone", ReplyKind::None},
      {19, 209, M, "CanCreateMailbox", "CanCreateMailbox", ReplyKind::BoolInt},
      {20, 216, M, "FindInitQuery", "FindInitQuery", ReplyKind::BoolInt},
      {21, 217, G, "EmailAddress", "EmailAddress", ReplyKind::Text},
      {22, 218, M, "AuthenticateUserHash", "AuthenticateUserHash", ReplyKind::BoolInt},
      {23, 219, M, "ValidateUser", "ValidateUser", ReplyKind::BoolInt},
      {24, 215, M, "GetUserGroups", "GetUserGroups", ReplyKind::Text},
      {25, 220, G, "TokenHandle", nullptr, ReplyKind::Local},
      {26, 220, P, "TokenHandle", nullptr, ReplyKind::Local},
      {27, 210, M, "ApplyTemplate", "ApplyTemplate", ReplyKind::BoolBool},
      {28, 221, M, "ValidateData", "ValidateData", ReplyKind::BoolInt},
      {29, 222, M, "GetProperties", nullptr, ReplyKind::Local},
  };
  const auto members = kIAccountObjectInfo.members;
  // Asserted, not just expected, because the loop below uses one index for both tables.
  ASSERT_EQ(members.size(), std::size(rows));
  for (size_t i = 0; i < members.size(); ++i) {
    const platform::MemberInfo& m = members[i];
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(m.slot, r.slot);
    EXPECT_EQ(m.dispid, r.dispid);
    EXPECT_EQ(m.kind, r.kind);
    EXPECT_STREQ(m.name, r.name);
    if (r.remote) {
      EXPECT_STREQ(m.remoteName, r.remote);
    } else {
      EXPECT_EQ(m.remoteName, nullptr);
    }
    EXPECT_EQ(m.reply, r.reply);
  }
  // Slot 22 less the first slot, 7, is index 15: AuthenticateUserHash with its five parameters.
  EXPECT_EQ(members[22 - 7].ParamCount(), 5u);
  EXPECT_STREQ(kAccountObjectClassInfo.progId, "TolvaneServer.AccountObject");
  EXPECT_EQ(kAccountObjectClassInfo.clsid, kAccountObjectClsid);
  EXPECT_EQ(kIAccountObjectInfo.iid, kIAccountObjectIid);
}

// ---- New, Open, Save, Delete -------------------------------------------------------

TEST_F(AccountObject, AFreshOrNewCopyIsAnEmptyUserWithoutDefaultsUntilSave) {
  // Before any call the object already counts as new, but it has no domain yet.
  EXPECT_TRUE(Object().IsNewForTest());
  EXPECT_EQ(Ansi(Call("Domain")), "");
  // The blanks around the name are dropped, and a name without a domain gets the primary one. In
  // the next call the domain comes back in its stored spelling, b.test, while the alias keeps its
  // capital: Ann.
  EXPECT_TRUE(CallBool("New", {Str("  Joe ")}));
  EXPECT_EQ(Ansi(Call("Domain")), "a.test");
  EXPECT_EQ(Ansi(Call("EmailAddress")), "Joe@a.test");
  EXPECT_TRUE(CallBool("New", {Str("Ann@B.Test")}));
  EXPECT_EQ(Ansi(Call("EmailAddress")), "Ann@b.test");
  // No defaults yet: the password is empty.
  EXPECT_EQ(U::kPassword.Get(Copy().bytes), "");
  EXPECT_FALSE(Object().DefaultsAppliedForTest());
  // Save applies them before adding: a random password.
  EXPECT_TRUE(CallBool("Save"));
  EXPECT_EQ(LastErr(), 0);
  EXPECT_FALSE(Object().IsNewForTest());
  // The successful Save turned the copy into an opened account, here the first of b.test. A
  // further Save would therefore update that account instead of adding another.
  EXPECT_EQ(Object().AccountIndexForTest(), 0);
  EXPECT_NE(U::kPassword.Get(Load(0, "b.test").bytes), "");
  // A fresh object saves into the primary domain.
  auto fresh = NewObject();
  // No New came before this. Setting the alias list is enough to make the untouched object
  // savable.
  ASSERT_EQ(TryOn(fresh.get(), "SetProperty", {Str("U_Aliases"), Str("plain")}, nullptr), platform::S_OK);
  ASSERT_EQ(TryOn(fresh.get(), "Save", {}, nullptr), platform::S_OK);
  EXPECT_EQ(GetUserIndex("a.test", "plain"), 0);
}

// Each row starts from New, makes its property sets in order and then looks at the type, the
// password and the rules number. Those three show which defaults were applied and when.
TEST_F(AccountObject, DefaultsAreAppliedOnceAtTheFirstPropertySet) {
  // The expected list record is built apart from the object, with the same alias x that the rows
  // give to New, so the two can be compared byte for byte.
  TUserSettings listDefaults = accounttest::OfType(kAccountList, "x");
  ApplyAccountTypeDefaults(listDefaults.bytes);
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, Variant>> sets;
    uint8_t type;
    std::string password;  // "*": generated (not empty)
  };
  // The first set decides. With U_Type first, the list's defaults are applied and the password
  // stays empty. With U_Name first, the user defaults come in, with a generated password and rules
  // number 1, and the later change to a list changes the type but leaves those values standing.
  const Row rows[] = {
      {"password first", {{"U_Password", Str("given1")}, {"U_Name", Str("Joe")}}, kAccountUser, "given1"},
      {"type first", {{"U_Type", Variant::Int(kAccountList)}}, kAccountList, ""},
      {"type second", {{"U_Name", Str("Joe")}, {"U_Type", Variant::Int(kAccountList)}}, kAccountList, "*"},
      // A refused set (id 6 takes only Base64 text) brings the defaults too.
      {"refused set", {{"U_Backup", Str("!!")}}, kAccountUser, "*"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(CallBool("New", {Str("x")}));
    // The member's own answer is not checked here, because the last row's value is meant to be
    // refused. Call still requires that the invocation succeeds.
    for (const auto& [name, value] : row.sets) Call("SetProperty", {Str(name), value});
    EXPECT_TRUE(Object().DefaultsAppliedForTest());
    const TUserSettings copy = Copy();
    EXPECT_EQ(TUserSettings::kType.Get(copy.bytes), row.type);
    const std::string password = U::kPassword.Get(copy.bytes);
    if (row.password == "*") {
      EXPECT_FALSE(password.empty());
      EXPECT_EQ(TUserSettings::kRulesNumber.Get(copy.bytes), 1);  // a user default
    } else if (row.type == kAccountUser) {
      EXPECT_EQ(password, row.password);
    } else {
      // The list's own defaults, the aliases kept.
      EXPECT_EQ(copy.bytes, listDefaults.bytes);
    }
  }
  // Once applied they stay as set: a later password is not replaced.
  ASSERT_TRUE(CallBool("New", {Str("y")}));
  // This set brings the defaults and with them a generated password. The next one must replace
  // that password for good, also through Save.
  Call("SetProperty", {Str("U_Name"), Str("n")});
  Call("SetProperty", {Str("U_Password"), Str("later")});
  EXPECT_TRUE(CallBool("Save"));
  EXPECT_EQ(U::kPassword.Get(Load(GetUserIndex("a.test", "y")).bytes), "later");
}

TEST_F(AccountObject, AFailedAddKeepsTheCopyNewSoASecondSaveReplacesNothing) {
  ASSERT_EQ(Add(User("a", "pw", "box")), 0);
  const TUserSettings before = Load(0);
  ASSERT_TRUE(CallBool("New", {Str("a@a.test")}));
  Call("SetProperty", {Str("U_Password"), Str("intruder")});
  EXPECT_FALSE(CallBool("Save"));
  EXPECT_EQ(LastErr(), -7);
  EXPECT_TRUE(Object().IsNewForTest());
  // Save on an opened copy writes over the stored account. Had the first refusal left the copy
  // marked as opened, this second call could put the new password into the existing account a. The
  // count and the bytes compared below would show it.
  EXPECT_FALSE(CallBool("Save"));
  EXPECT_EQ(LastErr(), -7);
  EXPECT_EQ(GetUserCount("a.test"), 1);
  EXPECT_EQ(Load(0).bytes, before.bytes);
  // The policy's refusal likewise; a better password then adds.
  SetConfigByte(155, 1);
  // With setting 155 at 1 and 156 at 6, the three characters of abc are refused with -6 and the
  // eight of abcdefgh pass.
  SetConfigByte(156, 6);
  ASSERT_TRUE(CallBool("New", {Str("b@a.test")}));
  Call("SetProperty", {Str("U_Password"), Str("abc")});
  EXPECT_FALSE(CallBool("Save"));
  EXPECT_EQ(LastErr(), -6);
  EXPECT_TRUE(Object().IsNewForTest());
  // The same copy is corrected and saved without another New, so a refusal must leave it usable.
  Call("SetProperty", {Str("U_Password"), Str("abcdefgh")});
  EXPECT_TRUE(CallBool("Save"));
  EXPECT_EQ(GetUserCount("a.test"), 2);
}

TEST_F(AccountObject, OpenSaveAndDeleteWorkOnTheStoredAccount) {
  ASSERT_EQ(Add(User("one", "pw1", "box1")), 0);
  ASSERT_EQ(Add(User("two;deux", "pw2", "box2")), 1);
  // The account is found by its second alias and without regard to case. Index 1 is checked below
  // through the bytes of the stored record.
  EXPECT_TRUE(CallBool("Open", {Str("DEUX@A.TEST")}));
  EXPECT_EQ(LastErr(), 0);  // LoadUser's 2848 reads as 0
  EXPECT_FALSE(Object().IsNewForTest());
  EXPECT_EQ(Copy().bytes, Load(1).bytes);
  EXPECT_EQ(Ansi(Call("GetProperty", {Str("U_Password")})), "pw2");
  EXPECT_TRUE(CallBool("SetProperty", {Str("U_Name"), Str("Second")}));
  // Searching backwards from position 0 is a test for "starts with": 0 means the stored name
  // begins with Second. The rest of the field is left open.
  EXPECT_NE(TUserSettings::kNameText.Get(Load(1).bytes).rfind("Second", 0), 0u);  // only the copy so far
  EXPECT_TRUE(CallBool("Save"));
  EXPECT_EQ(TUserSettings::kNameText.Get(Load(1).bytes).rfind("Second", 0), 0u);
  EXPECT_EQ(GetUserCount("a.test"), 2);

  // A missing account: false, -1, and the copy is not new (Save looks the
  // alias up and adds nothing).
  EXPECT_FALSE(CallBool("Open", {Str("nobody")}));
  EXPECT_EQ(LastErr(), -1);
  EXPECT_FALSE(Object().IsNewForTest());
  EXPECT_EQ(Ansi(Call("Domain")), "a.test");
  EXPECT_FALSE(CallBool("Save"));
  EXPECT_EQ(GetUserCount("a.test"), 2);

  // Delete: the opened account goes, the copy is reset.
  EXPECT_TRUE(CallBool("Open", {Str("one@a.test")}));
  // The opened account had index 0, so the other account remains. The copy is then as in a fresh
  // object: new and without a domain.
  EXPECT_TRUE(CallBool("Delete"));
  EXPECT_EQ(GetUserCount("a.test"), 1);
  EXPECT_TRUE(Object().IsNewForTest());
  EXPECT_EQ(Ansi(Call("Domain")), "");
  // Nothing to delete: an empty alias list, an alias nobody has.
  EXPECT_FALSE(CallBool("Delete"));
  ASSERT_TRUE(CallBool("New", {Str("ghost")}));
  EXPECT_FALSE(CallBool("Delete"));
  EXPECT_EQ(GetUserCount("a.test"), 1);
}

// ---- Properties ------------------------------------------------------------------------

TEST_F(AccountObject, PropertiesReadTheCopyAndListByTheTypeLetter) {
  ASSERT_EQ(Add(User("one", "pw1", "box1")), 0);
  ASSERT_TRUE(CallBool("Open", {Str("one")}));
  // The type letters u m e n r t l g; any other type lists nothing.
  const char letters[] = "umenrtlg";
  // The type number picks the letter that begins the listed names: type 0 gives u_type, type 1
  // gives m_type. Type 8 is past the last letter and has to list nothing, hence the separate
  // branch.
  for (int type = 0; type <= 8; ++type) {
    SCOPED_TRACE(type);
    ASSERT_TRUE(CallBool("SetProperty", {Str("U_Type"), Variant::Int(type)}));
    const std::string text = Ansi(Call("GetProperties", {Str("*_type")}));
    if (type == 8) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_EQ(text, std::string(1, letters[type]) + "_type: " + std::to_string(type) + "\r\n");
    }
  }
  // Back to a user, so that the names begin with u_ again for the masks below. In a mask, ? stands
  // for one character and * for a run of them.
  ASSERT_TRUE(CallBool("SetProperty", {Str("U_Type"), Variant::Int(0)}));
  EXPECT_EQ(Ansi(Call("GetProperties", {Str("u_pass?ord")})), "u_password: pw1\r\n");
  // The mask is case-sensitive; the names are lower case.
  EXPECT_EQ(Ansi(Call("GetProperties", {Str("U_*")})), "");

  // A failed read gives Empty and its result (filter rules need a domain).
  ASSERT_TRUE(CallBool("New", {Str("x")}));
  Object().SetLastResult(0);
  // A second object that has had no New or Open, and so has no domain for the filter rules. Its
  // result is its own: object_ was just set to 0, while this one must report -1.
  auto bare = NewObject();
  Variant v;
  ASSERT_EQ(TryOn(bare.get(), "GetProperty", {Str("U_FilterRules")}, &v), platform::S_OK);
  // The invocation succeeds and the value is Empty, which a caller can tell from an empty text.
  EXPECT_EQ(v.type(), platform::VarType::Empty);
  ASSERT_EQ(TryOn(bare.get(), "LastErr", {}, &v), platform::S_OK);
  EXPECT_EQ(v.intValue(), -1);

  // The whole record as text, read back into another object.
  ASSERT_TRUE(CallBool("Open", {Str("one")}));
  const Variant backup = Call("GetProperty", {Str("U_Backup")});
  EXPECT_FALSE(backup.stringValue().empty());
  ASSERT_EQ(TryOn(bare.get(), "SetProperty", {Str("U_Backup"), backup}, &v), platform::S_OK);
  EXPECT_TRUE(v.boolValue());
  // The byte after offset 772 is expected to be the p that begins the password pw1, so the backup
  // text carried the password into the second object too.
  EXPECT_EQ(static_cast<TAccountObject*>(bare.get())->RecordForTest()[772 + 1], 'p');
}

TEST_F(AccountObject, BadInputFailsClearlyAndChangesNothing) {
  platform::FakeClock clock;  // a failed login's delay is not slept
  platform::ScopedClock useClock(clock);
  ASSERT_EQ(Add(User("one", "pw1", "box1")), 0);
  ASSERT_TRUE(CallBool("Open", {Str("one")}));
  // Two baselines are kept: the object's copy for the refused property calls, and the stored
  // account for everything in this test.
  const TUserSettings before = Copy();
  const TUserSettings stored = Load(0);
  Variant v;
  // An unknown property name fails the invocation itself and the error text names it. A known
  // property with a refused value, as in the test of the defaults, still gives S_OK.
  EXPECT_EQ(TryOn(object_.get(), "SetProperty", {Str("u_nosuchname"), Str("x")}, &v), platform::E_UNEXPECTED);
  EXPECT_NE(platform::ErrorText().find("u_nosuchname"), std::string::npos);
  EXPECT_EQ(TryOn(object_.get(), "GetProperty", {Str("nosuch")}, &v), platform::E_UNEXPECTED);
  EXPECT_EQ(Copy().bytes, before.bytes);
  // Wrong argument counts and types.
  EXPECT_NE(TryOn(object_.get(), "Open", {}, &v), platform::S_OK);
  // The first of these passes a text that cannot become the service number; the second gives two
  // of the five arguments.
  EXPECT_NE(TryOn(object_.get(), "ValidateUser", {Str("not a number")}, &v), platform::S_OK);
  EXPECT_NE(TryOn(object_.get(), "AuthenticateUserHash", {Str("a"), Str("b")}, &v), platform::S_OK);
  // Overlong texts are cut, never overflow.
  const std::string huge(100000, 'q');
  EXPECT_TRUE(CallBool("New", {Str(huge + "@" + huge)}));
  // Of the 100000 characters before the @, 255 remain, the most the alias list holds.
  EXPECT_EQ(TUserSettings::kAliases.Get(Copy().bytes).size(), 255u);
  EXPECT_FALSE(CallBool("CanCreateMailbox", {Str(huge), Str(huge), Str(huge), Str(huge)}));
  EXPECT_FALSE(CallBool("AuthenticateUserHash", {Str(huge), Str(huge), Str(huge), Str(huge + "|" + huge),
                                                 Variant::Int(-1)}));
  EXPECT_EQ(GetUserCount("a.test"), 1);
  EXPECT_EQ(Load(0).bytes, stored.bytes);
}

// ---- Enumeration ---------------------------------------------------------------------

TEST_F(AccountObject, FindWalksTheDomainAndEachStepIsAnOpenedAccount) {
  ASSERT_EQ(Add(User("one", "pw1", "box1")), 0);
  ASSERT_EQ(Add(accounttest::OfType(kAccountList, "list")), 1);
  ASSERT_EQ(Add(User("three", "pw3", "box3")), 2);
  EXPECT_FALSE(CallBool("FindInit", {Str("nothing.test")}));
  // In FindInit and FindNext, LastErr repeats the answer as a truth value: 0 for false and -1 for
  // true. The -1 after the successful call below is thus no error.
  EXPECT_EQ(LastErr(), 0);
  EXPECT_TRUE(CallBool("FindInit", {Str("a.test")}));
  EXPECT_EQ(LastErr(), -1);
  std::vector<std::string> seen;
  while (CallBool("FindNext")) {
    EXPECT_EQ(LastErr(), -1);
    seen.push_back(Ansi(Call("EmailAddress")) + " " + std::to_string(Object().AccountIndexForTest()));
    EXPECT_FALSE(Object().IsNewForTest());
    // The save happens while the enumeration is open. It must reach index 2, and the next FindNext
    // must still end the walk in the normal way.
    if (seen.size() == 3) {
      // Saved at the enumerator's index, without a lookup.
      ASSERT_TRUE(CallBool("SetProperty", {Str("U_Name"), Str("Third")}));
      ASSERT_TRUE(CallBool("Save"));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"one@a.test 0", "list@a.test 1", "three@a.test 2"}));
  // After the end: false, 0, index and domain as they were.
  EXPECT_EQ(LastErr(), 0);
  // A step past the end leaves the copy on the last account it delivered, so a caller has to go by
  // the answer of FindNext and not by the copy.
  EXPECT_EQ(Object().AccountIndexForTest(), 2);
  EXPECT_EQ(Ansi(Call("Domain")), "a.test");
  EXPECT_EQ(TUserSettings::kNameText.Get(Load(2).bytes).rfind("Third", 0), 0u);
  Call("FindDone");
  // Handle 0 means that no enumeration is open.
  EXPECT_EQ(Object().EnumHandleForTest(), 0);

  // A query keeps the users only.
  EXPECT_TRUE(CallBool("FindInitQuery", {Str("a.test"), Str("U_Type = 0")}));
  seen.clear();
  while (CallBool("FindNext")) seen.push_back(Ansi(Call("EmailAddress")));
  EXPECT_EQ(seen, (std::vector<std::string>{"one@a.test", "three@a.test"}));
  // Without an enumeration FindNext just answers false.
  Call("FindDone");
  EXPECT_FALSE(CallBool("FindNext"));
}

TEST_F(AccountObject, EveryResetAndDestructionCloseTheOpenEnumeration) {
  ASSERT_EQ(Add(User("one", "pw1", "box1")), 0);
  ASSERT_EQ(Add(User("two", "pw2", "box2")), 1);
  TUserSettings scratch;
  const std::vector<std::pair<const char*, std::vector<Variant>>> resets = {
      {"New", {Str("x")}}, {"Open", {Str("one")}}, {"Delete", {}}, {"FindInit", {Str("b.test")}}};
  for (const auto& [member, args] : resets) {
    SCOPED_TRACE(member);
    // Every pass opens a new enumeration for the reset to close. This call also replaces the
    // account opened by the Open row, so the Delete row after it finds no account to remove and
    // both stay.
    ASSERT_TRUE(CallBool("FindInit", {Str("a.test")}));
    // Kept before the reset, because the object itself forgets the handle. If the enumeration were
    // still open, the handle would deliver the first account instead of 0.
    const int32_t handle = Object().EnumHandleForTest();
    ASSERT_NE(handle, 0);
    Call(member, args);
    // The old key names no enumeration any more.
    EXPECT_EQ(APINextUser(handle, scratch.bytes.data(), kUserSize), 0);
  }
  EXPECT_EQ(GetUserCount("a.test"), 2);  // Delete after New("x") deleted nothing
  auto other = NewObject();
  ASSERT_EQ(TryOn(other.get(), "FindInit", {Str("a.test")}, nullptr), platform::S_OK);
  const int32_t handle = static_cast<TAccountObject*>(other.get())->EnumHandleForTest();
  ASSERT_NE(handle, 0);
  // This drops the one reference, so the object is destroyed here and its enumeration must go with
  // it, although neither FindDone nor a reset was called.
  other.Reset();
  EXPECT_EQ(APINextUser(handle, scratch.bytes.data(), kUserSize), 0);
}

// ---- Logins ------------------------------------------------------------------------------

class AccountObjectLogin : public AccountObject {
protected:
  void SetUp() override {
    AccountObject::SetUp();
    // The aliases, the mailbox and the password all differ, so a test can tell a login by mailbox
    // name from one by address.
    ASSERT_EQ(Add(User("joe;joseph", "Secret7", "joebox")), 0);
  }
  void TearDown() override {
    // The hooks are shared by the whole process. One test here installs its own, and it must not
    // stay in place for the next.
    ResetNeighbourHooks();
    AccountObject::TearDown();
  }
  // Declared before scoped_, which takes a reference to it: members are built in this order and
  // destroyed in reverse. Both exist before SetUp runs, so no login in these tests waits in real
  // time.
  platform::FakeClock clock_;
  platform::ScopedClock scoped_{clock_};
};

TEST_F(AccountObjectLogin, PlainAndCramMD5LoginsLoadTheAccount) {
  // The response Python's hmac computes for the challenge.
  const std::string challenge = "<1896.697170952@a.test>";
  std::string response;
  // A digest from another implementation, so that an error in the library's own HMAC cannot
  // confirm itself. The empty end keeps a line break out of the output, which leaves exactly the
  // 32 hex digits.
  ASSERT_EQ(testsupport::RunProgram({"/usr/bin/python3", "-c",
                                     "import hmac, hashlib, sys\n"
                                     "print(hmac.new(b'Secret7', sys.argv[1].encode(), hashlib.md5).hexdigest(), "
                                     "end='')",
                                     challenge},
                                    response),
            0);
  ASSERT_EQ(response.size(), 32u);
  // A login names the mailbox; with flag bit 0 only a full address does.
  Object().SetLastResult(-8);
  // The fourth argument is the method, a bar and the challenge. Lower case and blanks around
  // either part are accepted, and the mailbox name is matched without regard to case.
  EXPECT_TRUE(CallBool("AuthenticateUserHash", {Str("JoeBox"), Str(response), Str("127.0.0.1"),
                                                Str(" cram-md5 | " + challenge + " "), Variant::Int(0)}));
  EXPECT_EQ(LastErr(), -8);  // untouched
  // The address is built from the first alias, joe, although the login named the mailbox.
  EXPECT_EQ(Ansi(Call("EmailAddress")), "joe@a.test");
  EXPECT_FALSE(Object().IsNewForTest());
  EXPECT_EQ(U::kMailbox.Get(Copy().bytes), "joebox");
  // A wrong response fails (the delay asked of the clock, not slept).
  const int64_t slept = clock_.Slept();
  // The response has the right length, so it is the comparison that fails. Slept adds up over the
  // whole test, which is why the difference is taken; it counts microseconds and the constant
  // milliseconds.
  EXPECT_FALSE(CallBool("AuthenticateUserHash", {Str("joebox"), Str(std::string(32, '0')), Str(""),
                                                 Str("CRAM-MD5|" + challenge), Variant::Int(0)}));
  EXPECT_EQ(clock_.Slept() - slept, kFailedLoginDelayMs * 1000);
  // An empty method is plain.
  ASSERT_TRUE(CallBool("New", {Str("other@b.test")}));
  EXPECT_TRUE(CallBool("AuthenticateUserHash", {Str("joebox"), Str("Secret7"), Str(""), Str(""), Variant::Int(0)}));
  // The copy was on b.test just before, so a.test shows that the login replaced it.
  EXPECT_EQ(Ansi(Call("Domain")), "a.test");
  // The same name and password that passed with flags 0 now fail for want of a domain. The address
  // after it passes, through the second alias.
  EXPECT_FALSE(CallBool("AuthenticateUserHash", {Str("joebox"), Str("Secret7"), Str(""), Str(""), Variant::Int(1)}));
  EXPECT_TRUE(
      CallBool("AuthenticateUserHash", {Str("joseph@a.test"), Str("Secret7"), Str(""), Str(""), Variant::Int(1)}));
  // The plain member through the export.
  ASSERT_TRUE(CallBool("New", {Str("other@b.test")}));
  EXPECT_TRUE(CallBool("AuthenticateUser", {Str("joebox"), Str("Secret7"), Str("10.0.0.1")}));
  EXPECT_EQ(Ansi(Call("EmailAddress")), "joe@a.test");
  // Unlike the hash member, which left LastErr alone above, the plain one sets it: 0 for success
  // and -1 for the wrong password.
  EXPECT_EQ(LastErr(), 0);
  EXPECT_FALSE(Object().IsNewForTest());
  EXPECT_FALSE(CallBool("AuthenticateUser", {Str("joebox"), Str("wrong"), Str("")}));
  EXPECT_EQ(LastErr(), -1);
}

// What the migration hook was asked.
std::vector<std::string> g_migrations;
// The answer the hook gives, set for each row. It stands at namespace scope because the hook is a
// lambda that captures nothing.
bool g_migrationAnswer = false;

// Drives AuthenticateUserHash with an address no stored account has, so the login fails first and
// the settings and flags decide which migrations are then tried.
TEST_F(AccountObjectLogin, FailedHashLoginsTryTheMigrationInTheModesOrder) {
  NeighbourHooks().MigrateAccountOnLogin = [](bool&, uint8_t*, bool&, uint8_t* account, const std::string& login,
                                              const std::string& password, const std::string& peer,
                                              uint8_t protocol) {
    g_migrations.push_back(login + " " + password + " " + peer + " " + std::to_string(protocol));
    // The alias is written into the record the hook was handed. Finding it in the object's copy
    // later proves that the migrated record becomes the copy.
    if (g_migrationAnswer) TUserSettings::kAliases.Set(TAccountRecordSpan(account, kUserSettingsSize), "migrated");
    return g_migrationAnswer;
  };
  struct Row {
    uint8_t migrationOn, mode;
    int32_t flags;
    bool answer;
    std::vector<std::string> calls;
  };
  const std::string imap = "new@a.test pw 1.2.3.4 1", pop3 = "new@a.test pw 1.2.3.4 0";
  // Mode 0 tries IMAP and then POP3 and stops at the first acceptance, so a true answer leaves one
  // call. Mode 2 is IMAP alone; modes 1 and 9 give POP3 alone. Flag bit 1 has to be set: flags 2
  // and 3 reach the hook, flags 1 does not. With setting 365 at 0 the hook is not asked at all.
  const Row rows[] = {
      {1, 0, 2, false, {imap, pop3}}, {1, 0, 2, true, {imap}}, {1, 1, 2, false, {pop3}},
      {1, 2, 2, false, {imap}},       {1, 9, 3, false, {pop3}}, {1, 0, 1, false, {}},
      {0, 0, 2, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.migrationOn) + " " + std::to_string(row.mode) + " " + std::to_string(row.flags));
    SetConfigByte(365, row.migrationOn);
    SetConfigByte(373, row.mode);
    g_migrations.clear();
    g_migrationAnswer = row.answer;
    ASSERT_TRUE(CallBool("New", {Str("before@b.test")}));
    const int64_t slept = clock_.Slept();
    Object().SetLastResult(-3);
    const bool accepted = CallBool("AuthenticateUserHash",
                                   {Str("new@a.test"), Str("pw"), Str("1.2.3.4"), Str(""), Variant::Int(row.flags)});
    EXPECT_EQ(accepted, row.answer);
    EXPECT_EQ(g_migrations, row.calls);
    EXPECT_EQ(LastErr(), -3);
    // With migration on the failed login costs no delay.
    EXPECT_EQ(clock_.Slept() - slept, row.migrationOn ? 0 : kFailedLoginDelayMs * 1000);
    // A refused login leaves the copy as New made it; an accepted one counts as opened.
    EXPECT_EQ(Object().IsNewForTest(), !row.answer);
    if (row.answer) {
      EXPECT_EQ(TUserSettings::kAliases.Get(Copy().bytes), "migrated");
    }
  }
}

// The login-time migration on the delivery subsystem's own routines, with
// a scripted POP3 server as the migration server: the first login is
// checked there and queued, answered by the account of setting 367; a
// queued login is answered without asking the server again.
TEST_F(AccountObjectLogin, FailedHashLoginMigratesFromTheMigrationServer) {
  testsupport::TempDir peerDir("tolvane-migrpeer");
  // The one user the scripted server knows. Any other password for this name is refused there.
  peerDir.Put("scenario.json", R"({"users": {"new@a.test": "Remote-pw1"}})");
  testsupport::PythonPeer peer(testsupport::kScriptedPOP3Script);
  ASSERT_TRUE(peer.Start({peerDir.Lx("scenario.json"), peerDir.Lx("commands.log")}));
  // Index 1, because the fixture has already added joe. This account answers for users whose
  // migration is queued, which is why its alias is expected below.
  ASSERT_EQ(Add(User("waiting", "Wait-pw1", "waitbox")), 1);
  SetConfigByte(365, 1);
  SetConfigByte(373, 1);  // POP3
  ASSERT_EQ(SetText(366, "127.0.0.1:" + std::to_string(peer.Port())), 0);
  ASSERT_EQ(SetText(367, "waiting@a.test"), 0);
  struct Row {
    const char* name;
    const char* password;
    bool accepted;
    const char* commands;  // what the migration server saw
  } rows[] = {
      {"known remotely", "Remote-pw1", true, "CAPA\r\nUSER new@a.test\r\nPASS Remote-pw1\r\nQUIT\r\n"},
      {"queued", "Remote-pw1", true, ""},
      {"wrong password", "wrong", false, "CAPA\r\nUSER new@a.test\r\nPASS wrong\r\nQUIT\r\n"},
  };
  // The rows build on each other. The first login queues the user, the second finds the same
  // password in the queue and needs no server, and the third brings a different password, so the
  // server is asked again and refuses.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Removed for every row, so the log holds that row's commands alone; removing a file that is
    // not there is no error. For the queued row the text must be empty: no command was sent.
    fs::remove(peerDir.Lx("commands.log"));
    ASSERT_TRUE(CallBool("New", {Str("before@b.test")}));
    EXPECT_EQ(CallBool("AuthenticateUserHash",
                       {Str("new@a.test"), Str(row.password), Str("10.0.0.1"), Str(""), Variant::Int(2)}),
              row.accepted);
    EXPECT_EQ(testsupport::ReadWholeFile(peerDir.Lx("commands.log")), row.commands);
    if (row.accepted) {
      EXPECT_EQ(TUserSettings::kAliases.Get(Copy().bytes), "waiting");
    }
  }
  const std::string list = testsupport::ReadWholeFile(install_.Lx("config/migrate.dat"));
  // Two logins were accepted, yet there is a single record of 256 bytes. The assertion also keeps
  // the offsets below inside the text. The user's name is read from offset 1 and the client's
  // address from offset 113.
  ASSERT_EQ(list.size(), size_t(256)) << "one record, queued once";
  EXPECT_EQ(list.substr(1, 10), "new@a.test");
  EXPECT_EQ(list.substr(113, 8), "10.0.0.1");
}

// ---- Checks -------------------------------------------------------------------------------

TEST_F(AccountObject, PasswordMailboxAndServiceChecks) {
  ASSERT_EQ(Add(User("one", "pw1", "box1")), 0);
  // ValidateData: only "passpolicy" (any case) on a user with the policy on.
  ASSERT_TRUE(CallBool("New", {Str("fresh")}));
  ASSERT_TRUE(CallBool("SetProperty", {Str("U_Password"), Str("abc")}));
  struct Row {
    const char* type;
    uint8_t policy;
    bool expected;
  };
  // The password abc is too weak for the policy, so true in a row means that no check was made:
  // the policy is off, or the type is another word or empty.
  const Row rows[] = {{"PassPolicy", 1, false}, {"passpolicy", 0, true}, {"other", 1, true}, {"", 1, true}};
  SetConfigByte(156, 6);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    SetConfigByte(155, row.policy);
    // A value ValidateData would not produce by chance; finding it again shows that the member
    // leaves LastErr alone.
    Object().SetLastResult(-7);
    EXPECT_EQ(CallBool("ValidateData", {Str(row.type)}), row.expected);
    EXPECT_EQ(LastErr(), -7);
  }
  SetConfigByte(155, 1);
  ASSERT_TRUE(CallBool("SetProperty", {Str("U_Password"), Str("abcdefgh")}));
  EXPECT_TRUE(CallBool("ValidateData", {Str("PASSPOLICY")}));
  ASSERT_TRUE(CallBool("SetProperty", {Str("U_Password"), Str("abc")}));
  ASSERT_TRUE(CallBool("SetProperty", {Str("U_Type"), Variant::Int(kAccountList)}));
  // The weak password is back, but the copy is now a list, and the policy is applied to users.
  EXPECT_TRUE(CallBool("ValidateData", {Str("passpolicy")}));
  SetConfigByte(155, 0);

  // CanCreateMailbox: an empty domain means the object's.
  ASSERT_TRUE(CallBool("New", {Str("x@a.test")}));
  Object().SetLastResult(-7);
  // The account one already has mailbox box1 with password pw1, so another alias may not take the
  // same pair. The same mailbox with another password is allowed, and so is the pair for one
  // itself. In an unknown domain the answer is false.
  EXPECT_FALSE(CallBool("CanCreateMailbox", {Str("new"), Str("box1"), Str("pw1"), Str("")}));
  EXPECT_EQ(LastErr(), 0);
  EXPECT_TRUE(CallBool("CanCreateMailbox", {Str("new"), Str("box1"), Str("other"), Str("")}));
  EXPECT_TRUE(CallBool("CanCreateMailbox", {Str("one"), Str("box1"), Str("pw1"), Str("")}));  // itself
  EXPECT_FALSE(CallBool("CanCreateMailbox", {Str("new"), Str("box9"), Str("pw9"), Str("none.test")}));

  // ValidateUser: an active user may use the services; -1 stands for kind 9.
  ASSERT_TRUE(CallBool("Open", {Str("one")}));
  Object().SetLastResult(-7);
  EXPECT_TRUE(CallBool("ValidateUser", {Variant::Int(0)}));
  EXPECT_EQ(CallBool("ValidateUser", {Variant::Int(-1)}), CallBool("ValidateUser", {Variant::Int(9)}));
  EXPECT_EQ(LastErr(), -7);
  ASSERT_TRUE(CallBool("SetProperty", {Str("U_State"), Variant::Int(1)}));
  // The state was set on the copy and not saved, so the check goes by the copy and not by the
  // stored account.
  EXPECT_FALSE(CallBool("ValidateUser", {Variant::Int(0)}));

  // GetUserGroups with no groups anywhere.
  EXPECT_EQ(Ansi(Call("GetUserGroups", {Str("one@a.test")})), "");
}

TEST_F(AccountObject, ATemplateOfTheAccountsDomainReplacesTheDefaults) {
  // A user template "Basic" of a.test only, its record in text form.
  TUserSettings model = User("model", "x", "");
  TUserSettings::kNameText.Set(model.bytes, "From template");
  std::string text(8192, '\0');
  int32_t len = int32_t(text.size());
  // Reads the model as text through setting 6, the same form U_Backup uses. The return value is
  // the length of the text; it is checked before the resize, where a negative error code would
  // turn into a huge size.
  const int32_t n = GetUserSetting(model.bytes.data(), kUserSize, 6, text.data(), &len, nullptr);
  ASSERT_GT(n, 0);
  text.resize(size_t(n));
  install_.Put("config/a.test/template.dat", "<templates><item><NAME>Basic</NAME><TYPE>0</TYPE><DATA>" + text +
                                                 "</DATA></item></templates>");
  // Another domain's template, or none: nothing applied, and still no
  // defaults afterwards.
  ASSERT_TRUE(CallBool("New", {Str("t@b.test")}));
  // True although b.test has no such template. The call still uses up the one chance for the
  // defaults, so the copy stays bare and the set below leaves the password empty.
  EXPECT_TRUE(CallBool("ApplyTemplate", {Str("basic")}));
  EXPECT_EQ(Copy().bytes, User("t", "", "").bytes);
  EXPECT_TRUE(Object().DefaultsAppliedForTest());
  ASSERT_TRUE(CallBool("SetProperty", {Str("U_Name"), Str("n")}));
  EXPECT_EQ(U::kPassword.Get(Copy().bytes), "");
  ASSERT_TRUE(CallBool("New", {Str("t@a.test")}));
  Object().SetLastResult(-7);
  // The name is matched without regard to case: basic finds Basic.
  EXPECT_TRUE(CallBool("ApplyTemplate", {Str("basic")}));
  EXPECT_EQ(LastErr(), 0);
  EXPECT_TRUE(Object().DefaultsAppliedForTest());
  TUserSettings copy = Copy();
  EXPECT_EQ(TUserSettings::kNameText.Get(copy.bytes), "From template");
  // The alias is the copy's own, t, and not the template's, model; the other values come from the
  // template.
  EXPECT_EQ(TUserSettings::kAliases.Get(copy.bytes), "t");
  // No defaults afterwards: the rules number stays the template's (0).
  ASSERT_TRUE(CallBool("SetProperty", {Str("U_Mailbox"), Str("tbox")}));
  // User defaults would have made this 1, as the test of the defaults shows.
  EXPECT_EQ(TUserSettings::kRulesNumber.Get(Copy().bytes), 0);
}

}  // namespace
