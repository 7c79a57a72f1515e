// The domain object on a local installation: its member table, a fresh
// object, New / Open / Save / Delete with their kept name, index and new
// flag, the accounts (count, list, first alias, index by alias, deletion,
// account objects through the late-bound protocol), the properties and
// bad arguments. Also the list read's room and retry.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "api/DomainObjectTestSupport.h"
#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "core/DomainUnit.h"
#include "support/AccountTestSupport.h"
#include "tolvane/api.h"

namespace fs = std::filesystem;
using namespace domainobjecttest;
using platform::MemberKind;
using platform::ReplyKind;

namespace {

using apitest::kUserSize;
constexpr const char* kDefaultRedirects = "postmaster;admin;administrator;supervisor;hostmaster;webmaster;abuse";

class DomainObject : public DomainObjectsTest {
protected:
  void SetUp() override {
    DomainObjectsTest::SetUp();
    ClearAccountStateForTest();
    domain_ = NewDomainObject();
  }
  void TearDown() override {
    domain_.Reset();
    SetAccountListReadHookForTest(nullptr);
    ClearAccountStateForTest();
    DomainObjectsTest::TearDown();
  }
  void AddPlainDomain(const char* name) {
    TDomainSettings d;
    ASSERT_EQ(AddDomain(name, d.bytes.data(), int32_t(kDomainSettingsSize)), 0);
    Reinit();
  }
  static int32_t AddAccount(const std::string& aliases, const char* domain = "x.test") {
    return AddUser(domain, accounttest::User(aliases).bytes.data(), kUserSize);
  }
  Variant Call(const char* member, std::initializer_list<Variant> args = {},
               int32_t flags = platform::kInvokeMethodOrGet) {
    return DomainObjectsTest::Call(domain_.get(), member, args, flags);
  }
  bool Bool(const char* member, std::initializer_list<Variant> args = {}) {
    return DomainObjectsTest::Bool(domain_.get(), member, args);
  }
  int32_t LastErr() { return DomainObjectsTest::LastErr(domain_.get()); }
  std::string Text(const char* member, std::initializer_list<Variant> args = {}) {
    return Utf8(Call(member, args));
  }

  RefPtr<IDispatch> domain_;
};

TEST_F(DomainObject, MemberTableMatchesTheInterface) {
  constexpr MemberKind M = MemberKind::Method, G = MemberKind::Get, P = MemberKind::Put;
  constexpr VarType S = VarType::String, I = VarType::Int32, B = VarType::Bool, V = VarType::Variant,
                    N = VarType::Empty;
  ExpectMembers(kIDomainObjectInfo,
                {
                    {7, 201, G, "LastErr", "LastErr", ReplyKind::Integer, I, 0},
                    {8, 202, G, "Name", "Name", ReplyKind::Text, S, 0},
                    {9, 202, P, "Name", "Name", ReplyKind::None, N, 1},
                    {10, 203, G, "IPAddress", "IPAddress", ReplyKind::Text, S, 0},
                    {11, 203, P, "IPAddress", "IPAddress", ReplyKind::None, N, 1},
                    {12, 204, M, "Open", "Open", ReplyKind::BoolInt, B, 1},
                    {13, 205, M, "Save", "Save", ReplyKind::BoolInt, B, 0},
                    {14, 206, M, "New", "New", ReplyKind::BoolInt, B, 1},
                    {15, 207, M, "GetAccountCount", "GetAccountCount", ReplyKind::Integer, I, 0},
                    {16, 208, M, "GetAccountList", "GetAccountList", ReplyKind::Text, S, 0},
                    {17, 209, M, "GetAccount", "GetAccount", ReplyKind::Text, S, 1},
                    {18, 210, M, "DeleteAccount", "DeleteAccount", ReplyKind::BoolInt, B, 1},
                    {19, 211, M, "Delete", "Delete", ReplyKind::BoolInt, B, 0},
                    {20, 212, M, "GetProperty", "GetProperty", ReplyKind::Text, V, 1},
                    {21, 213, M, "SetProperty", "SetProperty", ReplyKind::BoolBool, B, 2},
                    {22, 214, M, "OpenAccount", nullptr, ReplyKind::Local, V, 1},
                    {23, 215, M, "NewAccount", nullptr, ReplyKind::Local, V, 1},
                    {24, 216, M, "GetAccountIndexByAlias", "GetAccountIndexByAlias", ReplyKind::Integer, I, 1},
                    {25, 218, G, "TokenHandle", nullptr, ReplyKind::Local, I, 0},
                    {26, 218, P, "TokenHandle", nullptr, ReplyKind::Local, N, 1},
                    {27, 217, M, "ApplyTemplate", "ApplyTemplate", ReplyKind::BoolBool, B, 1},
                    {28, 219, M, "DeleteAccountID", "DeleteAccountID", ReplyKind::BoolInt, B, 1},
                    {29, 220, M, "GetProperties", nullptr, ReplyKind::Local, S, 1},
                });
  EXPECT_EQ(kIDomainObjectInfo.iid, kIDomainObjectIid);
  EXPECT_EQ(kDomainObjectClassInfo.clsid, kDomainObjectClsid);
  EXPECT_STREQ(kDomainObjectClassInfo.progId, "TolvaneServer.DomainObject");
  EXPECT_STREQ(kDomainObjectClassInfo.className, "DomainObject");
}

TEST_F(DomainObject, AFreshObjectIsANewUnnamedDomainWithTheDefaultRedirects) {
  // Created by its ProgID as scripts do.
  Reinit();
  Variant created = CreateAutomationObject("TolvaneServer.DomainObject");
  ASSERT_EQ(created.type(), VarType::Object);
  IDispatch* fresh = created.objectValue();
  EXPECT_EQ(Utf8(DomainObjectsTest::Call(fresh, "Name", {}, platform::kInvokeGet)), "");
  EXPECT_EQ(Utf8(DomainObjectsTest::Call(fresh, "GetProperty", {Str("D_Setting4")})), kDefaultRedirects);
  EXPECT_EQ(Utf8(DomainObjectsTest::Call(fresh, "GetProperty", {Variant::Int(4)})), kDefaultRedirects);
  EXPECT_EQ(DomainObjectsTest::LastErr(fresh), 0);
  EXPECT_EQ(Utf8(DomainObjectsTest::Call(fresh, "IPAddress", {}, platform::kInvokeGet)), "");
  EXPECT_EQ(DomainObjectsTest::Call(fresh, "TokenHandle", {}, platform::kInvokeGet).intValue(), 0);
  // Name and IPAddress are plain fields of the copy.
  ASSERT_EQ(platform::PutProperty(fresh, "Name", Str("n.test")), platform::S_OK);
  EXPECT_EQ(Utf8(DomainObjectsTest::Call(fresh, "Name", {}, platform::kInvokeGet)), "n.test");
  EXPECT_EQ(GetDomainCount(), 0);
}

TEST_F(DomainObject, NewSaveOpenAndDeleteGoThroughTheStore) {
  ASSERT_TRUE(Bool("New", {Str("x.test")}));
  EXPECT_EQ(Text("Name"), "x.test");
  ASSERT_TRUE(Bool("SetProperty", {Str("D_Setting0"), Str("free text")}));
  ASSERT_EQ(platform::PutProperty(domain_.get(), "IPAddress", Str("192.0.2.7")), platform::S_OK);
  // Nothing is written before Save.
  EXPECT_EQ(GetDomainCount(), 0);
  ClearCalls();
  ASSERT_TRUE(Bool("Save"));
  EXPECT_EQ(LastErr(), 0);
  ASSERT_EQ(IndexOfDomain("x.test", true), 0);
  EXPECT_EQ(GetDomainIPBinding(0), "192.0.2.7");
  EXPECT_TRUE(fs::exists(Inst("config/settings.cfg")));
  EXPECT_FALSE(Calls().empty());  // the services were told to reload
  // A second Save of the same copy saves at the index it found.
  ASSERT_TRUE(Bool("SetProperty", {Str("D_Setting0"), Str("changed")}));
  ASSERT_TRUE(Bool("Save"));
  EXPECT_EQ(GetDomainCount(), 1);

  RefPtr<IDispatch> other = NewDomainObject();
  ASSERT_TRUE(DomainObjectsTest::Bool(other.get(), "Open", {Str("x.test")}));
  EXPECT_EQ(Utf8(DomainObjectsTest::Call(other.get(), "GetProperty", {Str("D_Setting0")})), "changed");
  EXPECT_EQ(Utf8(DomainObjectsTest::Call(other.get(), "IPAddress", {}, platform::kInvokeGet)), "192.0.2.7");
  EXPECT_EQ(Utf8(DomainObjectsTest::Call(other.get(), "GetProperty", {Str("D_Setting4")})), kDefaultRedirects);

  // Opened under capitals: found, but never deleted (the kept name differs
  // from the list entry in letter case); the copy is reset either way.
  RefPtr<IDispatch> capitals = NewDomainObject();
  ASSERT_TRUE(DomainObjectsTest::Bool(capitals.get(), "Open", {Str("X.TEST")}));
  EXPECT_EQ(Utf8(DomainObjectsTest::Call(capitals.get(), "GetProperty", {Str("D_Setting0")})), "changed");
  EXPECT_FALSE(DomainObjectsTest::Bool(capitals.get(), "Delete"));
  EXPECT_EQ(Utf8(DomainObjectsTest::Call(capitals.get(), "Name", {}, platform::kInvokeGet)), "");
  EXPECT_EQ(GetDomainCount(), 1);

  ASSERT_TRUE(DomainObjectsTest::Bool(other.get(), "Delete"));
  EXPECT_EQ(GetDomainCount(), 0);
  EXPECT_EQ(Utf8(DomainObjectsTest::Call(other.get(), "Name", {}, platform::kInvokeGet)), "");
  EXPECT_EQ(Utf8(DomainObjectsTest::Call(other.get(), "GetProperty", {Str("D_Setting0")})), "");
  // After Delete's Reset the copy is new: its Save adds a domain without a
  // name, which AddDomain refuses.
  EXPECT_FALSE(DomainObjectsTest::Bool(other.get(), "Save"));
  EXPECT_EQ(GetDomainCount(), 0);
}

TEST_F(DomainObject, AFailedOpenOrAddLeavesACopyWhoseSaveFails) {
  AddPlainDomain("x.test");
  // Open of a missing domain: false, -1, not new, index -1: Save goes to
  // SaveDomain(-1), which fails.
  EXPECT_FALSE(Bool("Open", {Str("missing.test")}));
  EXPECT_EQ(LastErr(), -1);
  EXPECT_EQ(Text("Name"), "missing.test");
  EXPECT_FALSE(Bool("Save"));
  EXPECT_LT(LastErr(), 0);
  EXPECT_EQ(GetDomainCount(), 1);
  EXPECT_EQ(IndexOfDomain("missing.test", true), -1);

  // A refused add clears the new flag: the next Save fails too and never
  // overwrites the domain that owns the name.
  ASSERT_TRUE(Bool("New", {Str("x.test")}));
  ASSERT_TRUE(Bool("SetProperty", {Str("D_Setting0"), Str("intruder")}));
  EXPECT_FALSE(Bool("Save"));
  const int32_t refused = LastErr();
  EXPECT_LT(refused, 0);
  EXPECT_FALSE(Bool("Save"));
  RefPtr<IDispatch> check = NewDomainObject();
  ASSERT_TRUE(DomainObjectsTest::Bool(check.get(), "Open", {Str("x.test")}));
  EXPECT_EQ(Utf8(DomainObjectsTest::Call(check.get(), "GetProperty", {Str("D_Setting0")})), "");
}

TEST_F(DomainObject, DeleteNeverRemovesTheDomainThatMovedIntoTheKeptIndex) {
  AddPlainDomain("a.test");
  AddPlainDomain("b.test");
  ASSERT_TRUE(Bool("Open", {Str("b.test")}));
  ASSERT_EQ(DeleteDomain(0), 0);  // another program removes a.test; b.test moves to 0
  EXPECT_FALSE(Bool("Delete"));
  EXPECT_EQ(IndexOfDomain("b.test", true), 0);
  EXPECT_EQ(Text("Name"), "");
}

TEST_F(DomainObject, AccountsAreCountedListedFoundAndDeleted) {
  AddPlainDomain("x.test");
  ASSERT_EQ(AddAccount("alice;al"), 0);
  ASSERT_EQ(AddAccount("bob"), 1);
  ASSERT_EQ(AddAccount("carol"), 2);
  ASSERT_TRUE(Bool("Open", {Str("x.test")}));

  EXPECT_EQ(Call("GetAccountCount").intValue(), 3);
  EXPECT_EQ(Text("GetAccountList"), std::string("alice;bob;carol;\0", 17));
  EXPECT_EQ(LastErr(), 0);  // the length, positive, reads 0
  EXPECT_EQ(Text("GetAccount", {Variant::Int(0)}), "alice");
  EXPECT_EQ(Text("GetAccount", {Variant::Int(2)}), "carol");
  // Past the end: empty, and no error (LastErr held the count).
  EXPECT_EQ(Text("GetAccount", {Variant::Int(7)}), "");
  EXPECT_EQ(LastErr(), 0);

  const std::vector<std::pair<const char*, int32_t>> lookups = {
      {"bob", 1}, {"bob@X.TEST", 1}, {"al@x.test", 0}, {"carol@", 2}, {"nobody", -1}, {"bob@missing.test", -1},
  };
  for (const auto& [email, index] : lookups) {
    SCOPED_TRACE(email);
    EXPECT_EQ(Call("GetAccountIndexByAlias", {Str(email)}).intValue(), index);
    EXPECT_EQ(LastErr(), index < 0 ? index : 0);
  }

  EXPECT_TRUE(Bool("DeleteAccount", {Str("bob@X.test")}));
  EXPECT_FALSE(Bool("DeleteAccount", {Str("nobody")}));
  EXPECT_EQ(LastErr(), -1);
  EXPECT_EQ(GetUserCount("x.test"), 2);
  EXPECT_TRUE(Bool("DeleteAccountID", {Variant::Int(1)}));  // carol
  EXPECT_FALSE(Bool("DeleteAccountID", {Variant::Int(9)}));
  EXPECT_EQ(Text("GetAccountList"), std::string("alice;\0", 7));
}

TEST_F(DomainObject, TheListOfAnEmptyDomainIsEmptyWithMinusThree) {
  AddPlainDomain("x.test");
  ASSERT_TRUE(Bool("Open", {Str("x.test")}));
  EXPECT_EQ(Call("GetAccountCount").intValue(), 0);
  EXPECT_EQ(Text("GetAccountList"), "");
  EXPECT_EQ(LastErr(), -3);
  // A domain that is not there.
  EXPECT_FALSE(Bool("Open", {Str("missing.test")}));
  EXPECT_EQ(Text("GetAccountList"), "");
  EXPECT_LT(LastErr(), 0);
}

// Mended: n x 256 bytes left no room for the closing NUL when every first
// alias has 255 characters (-3, an empty list).
TEST_F(DomainObject, TheListHasRoomForFullLengthAliases) {
  AddPlainDomain("x.test");
  const std::string a(255, 'a'), b(255, 'b');
  ASSERT_EQ(AddAccount(a), 0);
  ASSERT_EQ(AddAccount(b), 1);
  ASSERT_TRUE(Bool("Open", {Str("x.test")}));
  EXPECT_EQ(Text("GetAccountList"), a + ";" + b + ";" + std::string(1, '\0'));
  EXPECT_EQ(LastErr(), 0);
}

// Mended: an account added between the count and the read made the list
// -3 and empty; it is read again at the length the store asks for.
TEST_F(DomainObject, AnAccountAddedDuringTheListIsReadOnceMore) {
  AddPlainDomain("x.test");
  ASSERT_EQ(AddAccount(std::string(200, 'a')), 0);
  ASSERT_TRUE(Bool("Open", {Str("x.test")}));
  int hooks = 0;
  SetAccountListReadHookForTest([&] {
    if (hooks++ == 0) {
      AddAccount(std::string(200, 'b'));
      AddAccount(std::string(200, 'c'));
    }
  });
  const std::string list = Text("GetAccountList");
  EXPECT_EQ(list, std::string(200, 'a') + ";" + std::string(200, 'b') + ";" + std::string(200, 'c') + ";" +
                      std::string(1, '\0'));
  EXPECT_EQ(hooks, 1);
}

TEST_F(DomainObject, AccountObjectsComeThroughTheLateBoundProtocol) {
  AddPlainDomain("x.test");
  ASSERT_TRUE(Bool("Open", {Str("x.test")}));
  Variant opened = Call("OpenAccount", {Str("yes-alice")});
  ASSERT_EQ(opened.type(), VarType::Object);
  EXPECT_EQ(LastErr(), 0);
  EXPECT_EQ(TakeStandInCalls(), (std::vector<std::string>{"Open yes-alice@x.test", "LastErr"}));

  Variant made = Call("NewAccount", {Str("yes-bob@Other.TEST")});
  ASSERT_EQ(made.type(), VarType::Object);
  EXPECT_EQ(TakeStandInCalls(), (std::vector<std::string>{"New yes-bob@other.test", "LastErr"}));

  // A refused Open or New: Empty, and the account object's LastErr.
  EXPECT_EQ(Call("OpenAccount", {Str("nobody")}).type(), VarType::Empty);
  EXPECT_EQ(LastErr(), -7);
  EXPECT_EQ(Call("NewAccount", {Str("bad@x.test")}).type(), VarType::Empty);
  EXPECT_EQ(TakeStandInCalls(),
            (std::vector<std::string>{"Open nobody@x.test", "LastErr", "New bad@x.test", "LastErr"}));
}

// The record's text form, read by Python: Base64 of the deflated 1177-byte
// record, the copy's fields at their offsets.
TEST_F(DomainObject, TheRecordTextIsTheDeflatedRecord) {
  ASSERT_TRUE(Bool("New", {Str("x.test")}));
  ASSERT_TRUE(Bool("SetProperty", {Str("D_Setting0"), Str("free text")}));
  ASSERT_TRUE(Bool("SetProperty", {Str("D_Setting11"), Variant::Int(4096)}));
  install_.Put("record.txt", Text("GetProperty", {Str("D_Backup")}));
  install_.Put("inflate.py",
               "import base64, struct, sys, zlib\n"
               "rec = zlib.decompress(base64.b64decode(open(sys.argv[1]).read()))\n"
               "print(len(rec), rec[1:1 + rec[0]].decode(), struct.unpack_from('<i', rec, 57)[0],\n"
               "      rec[129:129 + rec[128]].decode())\n");
  std::string out;
  ASSERT_EQ(testsupport::RunProgram({"/usr/bin/python3", install_.Lx("inflate.py"), install_.Lx("record.txt")}, out),
            0)
      << out;
  EXPECT_EQ(out, std::string("1177 free text 4096 ") + kDefaultRedirects + "\n");
}

TEST_F(DomainObject, PropertiesTemplatesAndBadArguments) {
  ASSERT_TRUE(Bool("New", {Str("x.test")}));
  ASSERT_TRUE(Bool("SetProperty", {Str("D_Setting11"), Variant::Int(250)}));
  EXPECT_EQ(Call("GetProperty", {Str("d_setting11")}).intValue(), 250);
  // The record's text form round-trips into another object's copy.
  const Variant record = Call("GetProperty", {Str("D_Backup")});
  ASSERT_EQ(record.type(), VarType::String);
  RefPtr<IDispatch> other = NewDomainObject();
  ASSERT_TRUE(DomainObjectsTest::Bool(other.get(), "SetProperty", {Str("D_Backup"), record}));
  EXPECT_EQ(DomainObjectsTest::Call(other.get(), "GetProperty", {Str("D_Setting11")}).intValue(), 250);

  // GetProperties: "d_" entries matching the mask, case counts.
  const std::string lines = Text("GetProperties", {Str("d_setting1?")});
  EXPECT_NE(lines.find("d_setting11: 250\r\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("d_setting4"), std::string::npos);
  EXPECT_EQ(Text("GetProperties", {Str("D_SETTING1?")}), "");
  EXPECT_EQ(Text("GetProperties", {Str("c_*")}), "");

  // No template of that name: the copy stays, true, LastErr untouched.
  ASSERT_TRUE(Bool("SetProperty", {Str("D_Setting0"), Str("kept")}));
  EXPECT_TRUE(Bool("ApplyTemplate", {Str("no such template")}));
  EXPECT_EQ(Text("GetProperty", {Str("D_Setting0")}), "kept");

  // Bad input: a clear error, nothing changed, no crash.
  EXPECT_TRUE(platform::FailedResult(TryCall(domain_.get(), "GetProperty", {Str("no_such_property")})));
  EXPECT_TRUE(platform::FailedResult(TryCall(domain_.get(), "SetProperty", {Str("no_such_property"), Str("v")})));
  EXPECT_TRUE(platform::FailedResult(TryCall(domain_.get(), "GetAccount", {Str("not a number")})));
  EXPECT_TRUE(platform::FailedResult(TryCall(domain_.get(), "Open", {})));
  EXPECT_TRUE(platform::FailedResult(TryCall(domain_.get(), "NoSuchMember", {})));
  EXPECT_EQ(Text("GetProperty", {Str("D_Setting0")}), "kept");
  EXPECT_TRUE(platform::FailedResult(TryCall(domain_.get(), "GetProperty", {Variant::Int(9999)})));
  // An account object with no account class: the member's error.
  platform::UnregisterClassFactory(kAccountObjectClsid);
  EXPECT_TRUE(platform::FailedResult(TryCall(domain_.get(), "OpenAccount", {Str("yes")})));
}

}  // namespace
