// The remote-account object on a local installation: its member table, New /
// Open / Save / Delete with the kept index and new flag, Save's domain and
// side-file defaults, DeleteIndex and Count, properties, schedules through
// the schedule value's key, templates and bad arguments; the index of an
// append when another writer appends meanwhile. Bound to a token, against
// the Python recorder: Create, the record pull and push, the forwarded
// members, the members that stay local, Free.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "api/DomainObjectTestSupport.h"
#include "core/PipeUnit.h"
#include "core/RemoteAccountUnit.h"
#include "support/PythonPeer.h"
#include "tolvane/api.h"

namespace fs = std::filesystem;
using namespace domainobjecttest;
using platform::MemberKind;
using platform::ReplyKind;

namespace {

using apitest::kRASize;

class RemoteAccountObject : public DomainObjectsTest {
protected:
  void SetUp() override {
    DomainObjectsTest::SetUp();
    ra_ = NewRemoteAccountObject();
  }
  void TearDown() override {
    ra_.Reset();
    DomainObjectsTest::TearDown();
  }
  void AddPlainDomain(const std::string& name) {
    TDomainSettings d;
    ASSERT_EQ(AddDomain(name.c_str(), d.bytes.data(), int32_t(kDomainSettingsSize)), 0);
    Reinit();
  }
  // A record of the store by index, read through the flat export.
  static std::string StoredAccount(int32_t index) {
    TRASettings r;
    if (LoadRA(index, r.bytes.data(), kRASize) < 0) return "<none>";
    return TRASettings::kAccountText.Get(r.bytes);
  }
  static int32_t AppendAccount(const std::string& account) {
    TRASettings r;
    TRASettings::kAccountText.Set(r.bytes, account);
    return AddRA(r.bytes.data(), kRASize);
  }
  Variant Call(const char* member, std::initializer_list<Variant> args = {},
               int32_t flags = platform::kInvokeMethodOrGet) {
    return DomainObjectsTest::Call(ra_.get(), member, args, flags);
  }
  bool Bool(const char* member, std::initializer_list<Variant> args = {}) {
    return DomainObjectsTest::Bool(ra_.get(), member, args);
  }
  int32_t LastErr() { return DomainObjectsTest::LastErr(ra_.get()); }
  std::string Text(const char* member, std::initializer_list<Variant> args = {}) { return Utf8(Call(member, args)); }

  RefPtr<IDispatch> ra_;
};

TEST_F(RemoteAccountObject, MemberTableMatchesTheInterface) {
  constexpr MemberKind M = MemberKind::Method, G = MemberKind::Get, P = MemberKind::Put;
  constexpr VarType S = VarType::String, I = VarType::Int32, B = VarType::Bool, V = VarType::Variant,
                    N = VarType::Empty;
  ExpectMembers(kIRemoteAccountObjectInfo,
                {
                    {7, 201, G, "LastErr", "LastErr", ReplyKind::Integer, I, 0},
                    {8, 203, M, "New", "New", ReplyKind::BoolInt, B, 0},
                    {9, 204, M, "Open", "Open", ReplyKind::BoolInt, B, 1},
                    {10, 205, M, "Save", "Save", ReplyKind::BoolInt, B, 0},
                    {11, 206, M, "Delete", "Delete", ReplyKind::BoolInt, B, 0},
                    {12, 207, M, "SetProperty", nullptr, ReplyKind::Local, B, 2},
                    {13, 208, M, "GetProperty", nullptr, ReplyKind::Local, V, 1},
                    {14, 209, M, "DeleteIndex", "DeleteIndex", ReplyKind::BoolInt, B, 1},
                    {15, 210, M, "Count", "Count", ReplyKind::Integer, I, 0},
                    {16, 211, M, "GetSchedule", nullptr, ReplyKind::Local, V, 1},
                    {17, 212, M, "SetSchedule", nullptr, ReplyKind::Local, B, 2},
                    {18, 213, G, "TokenHandle", nullptr, ReplyKind::Local, I, 0},
                    {19, 213, P, "TokenHandle", nullptr, ReplyKind::Local, N, 1},
                    {20, 202, M, "ApplyTemplate", "ApplyTemplate", ReplyKind::BoolBool, B, 1},
                    {21, 214, M, "GetProperties", nullptr, ReplyKind::Local, S, 1},
                });
  EXPECT_EQ(kIRemoteAccountObjectInfo.iid, kIRemoteAccountObjectIid);
  EXPECT_EQ(kRemoteAccountObjectClassInfo.clsid, kRemoteAccountObjectClsid);
  EXPECT_STREQ(kRemoteAccountObjectClassInfo.progId, "TolvaneServer.RemoteAccountObject");
  EXPECT_STREQ(kRemoteAccountObjectClassInfo.className, "RemoteAccountObject");
}

TEST_F(RemoteAccountObject, SaveFillsDomainAndSideFileBaseAndKeepsTheIndex) {
  AddPlainDomain("x.test");
  Reinit();
  Variant created = CreateAutomationObject("TolvaneServer.RemoteAccountObject");
  ASSERT_EQ(created.type(), VarType::Object);
  EXPECT_EQ(Call("Count").intValue(), 0);
  ASSERT_TRUE(Bool("SetProperty", {Str("RA_Account"), Str("acct;more")}));
  EXPECT_EQ(Call("Count").intValue(), 0);  // nothing stored before Save
  ASSERT_TRUE(Bool("Save"));
  EXPECT_EQ(LastErr(), 0);
  EXPECT_EQ(Call("Count").intValue(), 1);
  EXPECT_EQ(Text("GetProperty", {Str("RA_Domain")}), "x.test");
  const std::string base = Text("GetProperty", {Str("RA_SideFileBase")});
  EXPECT_TRUE(std::regex_match(base, std::regex(R"(x\.test\\remote\.acct\.([0-9A-F]{2})+\.dat)"))) << base;
  // The side file exists in the domain's folder of the configuration folder.
  std::string file = base;
  std::replace(file.begin(), file.end(), '\\', '/');
  EXPECT_TRUE(fs::exists(Inst("config/" + file))) << file;

  // The copy now lives at index 0: a second Save replaces it.
  ASSERT_TRUE(Bool("SetProperty", {Str("RA_Account"), Str("changed")}));
  ASSERT_TRUE(Bool("Save"));
  EXPECT_EQ(Call("Count").intValue(), 1);
  EXPECT_EQ(StoredAccount(0), "changed");

  // Another object opens it and finds the stored fields.
  RefPtr<IDispatch> other = NewRemoteAccountObject();
  ASSERT_TRUE(DomainObjectsTest::Bool(other.get(), "Open", {Variant::Int(0)}));
  EXPECT_EQ(Utf8(DomainObjectsTest::Call(other.get(), "GetProperty", {Str("RA_SideFileBase")})), base);

  // New forgets the copy.
  ASSERT_TRUE(Bool("New"));
  EXPECT_EQ(Text("GetProperty", {Str("RA_Account")}), "");
}

TEST_F(RemoteAccountObject, TheDefaultDomainIsTheFirstOfTheListCutTo63) {
  const std::string longName = std::string(70, 'd') + ".test";
  AddPlainDomain(longName);
  AddPlainDomain("second.test");
  ASSERT_TRUE(Bool("SetProperty", {Str("RA_Account"), Str("acct")}));
  Bool("Save");  // the side file may not be made for such a folder
  EXPECT_EQ(Text("GetProperty", {Str("RA_Domain")}), longName.substr(0, 63));
  // A domain set by the script stays.
  RefPtr<IDispatch> other = NewRemoteAccountObject();
  DomainObjectsTest::Call(other.get(), "SetProperty", {Str("RA_Domain"), Str("second.test")});
  ASSERT_TRUE(DomainObjectsTest::Bool(other.get(), "Save"));
  EXPECT_EQ(Utf8(DomainObjectsTest::Call(other.get(), "GetProperty", {Str("RA_Domain")})), "second.test");
}

TEST_F(RemoteAccountObject, AFailedOpenKeepsItsIndexAndClearsTheNewFlag) {
  AddPlainDomain("x.test");
  ASSERT_EQ(AppendAccount("first"), 0);
  // Index 1 is past the end: false, -1, but Save writes at index 1 (SaveRA
  // appends at the record count).
  EXPECT_FALSE(Bool("Open", {Variant::Int(1)}));
  EXPECT_EQ(LastErr(), -1);
  ASSERT_TRUE(Bool("SetProperty", {Str("RA_Account"), Str("second")}));
  EXPECT_TRUE(Bool("Save"));
  EXPECT_EQ(Call("Count").intValue(), 2);
  EXPECT_EQ(StoredAccount(1), "second");
  // Index 5 is beyond any append: Save fails and nothing is written.
  EXPECT_FALSE(Bool("Open", {Variant::Int(5)}));
  EXPECT_FALSE(Bool("Save"));
  EXPECT_EQ(LastErr(), -1);
  EXPECT_EQ(Call("Count").intValue(), 2);
  EXPECT_FALSE(Bool("Open", {Variant::Int(-3)}));
  EXPECT_FALSE(Bool("Save"));
  EXPECT_EQ(Call("Count").intValue(), 2);
}

TEST_F(RemoteAccountObject, DeleteResetsButDeleteIndexLeavesTheCopy) {
  AddPlainDomain("x.test");
  ASSERT_EQ(AppendAccount("a"), 0);
  ASSERT_EQ(AppendAccount("b"), 0);
  ASSERT_EQ(AppendAccount("c"), 0);
  ASSERT_TRUE(Bool("Open", {Variant::Int(1)}));
  EXPECT_EQ(Text("GetProperty", {Str("RA_Account")}), "b");
  // DeleteIndex: the store changes, the copy does not.
  EXPECT_TRUE(Bool("DeleteIndex", {Variant::Int(0)}));
  EXPECT_EQ(Call("Count").intValue(), 2);
  EXPECT_EQ(GetRACount(), 2);
  EXPECT_EQ(Text("GetProperty", {Str("RA_Account")}), "b");
  // Delete deletes at the kept index (1, now "c") and resets the copy.
  EXPECT_TRUE(Bool("Delete"));
  EXPECT_EQ(Call("Count").intValue(), 1);
  EXPECT_EQ(StoredAccount(0), "b");
  EXPECT_EQ(Text("GetProperty", {Str("RA_Account")}), "");
  // After the reset the copy is new again: Save appends.
  ASSERT_TRUE(Bool("SetProperty", {Str("RA_Account"), Str("d")}));
  ASSERT_TRUE(Bool("Save"));
  EXPECT_EQ(StoredAccount(1), "d");
}

// Mended: the index of a new copy was the count after the append, which is
// another writer's record when that one appended meanwhile; the next Save
// then overwrote it.
TEST_F(RemoteAccountObject, SaveKeepsTheIndexItsAppendWrote) {
  AddPlainDomain("x.test");
  ASSERT_EQ(AppendAccount("existing"), 0);
  // The collection service is told after the append has left the lock:
  // another writer appends right then.
  bool appended = false;
  SetServiceCallObserverForTest([&](char, int32_t, int32_t, int32_t, int32_t) {
    if (appended) return;
    appended = true;
    AppendAccount("other writer");
  });
  ASSERT_TRUE(Bool("SetProperty", {Str("RA_Account"), Str("mine")}));
  ASSERT_TRUE(Bool("Save"));
  SetServiceCallObserverForTest(nullptr);
  ASSERT_TRUE(appended);
  ASSERT_EQ(GetRACount(), 3);
  EXPECT_EQ(StoredAccount(1), "mine");
  EXPECT_EQ(StoredAccount(2), "other writer");
  ASSERT_TRUE(Bool("SetProperty", {Str("RA_Account"), Str("mine, edited")}));
  ASSERT_TRUE(Bool("Save"));
  EXPECT_EQ(StoredAccount(1), "mine, edited");
  EXPECT_EQ(StoredAccount(2), "other writer");
}

TEST_F(RemoteAccountObject, SchedulesMoveThroughTheValueKeyOnly) {
  // A schedule object with a pattern goes into the copy...
  Variant schedule = CreateAutomationObject("TolvaneServer.ScheduleObject");
  ASSERT_EQ(schedule.type(), VarType::Object);
  Variant key;
  ASSERT_EQ(platform::GetProperty(schedule.objectValue(), "Data", key), platform::S_OK);
  platform::ScheduleValue::Bytes pattern{};
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(i * 7 + 1);
  platform::FindScheduleHandle(key.intValue())->Write(pattern);
  EXPECT_TRUE(Bool("SetSchedule", {Str("RA_Schedule"), schedule}));
  // ...and comes back as a new schedule object's value.
  Variant back = Call("GetSchedule", {Str("RA_Schedule")});
  ASSERT_EQ(back.type(), VarType::Object);
  EXPECT_EQ(ScheduleBytesOf(back.objectValue()), pattern);
  // The record holds exactly those 284 bytes.
  const Variant record = Call("GetProperty", {Str("RA_Backup")});
  RefPtr<IDispatch> other = NewRemoteAccountObject();
  ASSERT_TRUE(DomainObjectsTest::Bool(other.get(), "SetProperty", {Str("RA_Backup"), record}));
  EXPECT_EQ(ScheduleBytesOf(DomainObjectsTest::Call(other.get(), "GetSchedule", {Str("RA_Schedule")}).objectValue()),
            pattern);

  // Anything but a schedule object's live key copies nothing: a bare number
  // (a forged key), Empty, an object without Data.
  const Variant before = Call("GetProperty", {Str("RA_Backup")});
  EXPECT_FALSE(Bool("SetSchedule", {Str("RA_Schedule"), key}));
  EXPECT_FALSE(Bool("SetSchedule", {Str("RA_Schedule"), Variant()}));
  EXPECT_FALSE(Bool("SetSchedule", {Str("RA_Schedule"), Variant::Object(ra_.get())}));
  EXPECT_EQ(Utf8(Call("GetProperty", {Str("RA_Backup")})), Utf8(before));
  // A setting that is no 284-byte value reads Empty.
  EXPECT_EQ(Call("GetSchedule", {Str("RA_Account")}).type(), VarType::Empty);
  EXPECT_EQ(Call("GetSchedule", {Str("RA_Number240")}).type(), VarType::Empty);
  // An unknown name is the member's error.
  EXPECT_TRUE(platform::FailedResult(TryCall(ra_.get(), "GetSchedule", {Str("no_such_property")})));
  EXPECT_TRUE(platform::FailedResult(TryCall(ra_.get(), "SetSchedule", {Str("no_such_property"), schedule})));
  // No schedule class: GetSchedule fails.
  platform::UnregisterClassFactory(kScheduleObjectClsid);
  EXPECT_TRUE(platform::FailedResult(TryCall(ra_.get(), "GetSchedule", {Str("RA_Schedule")})));
}

// The record's text form, read by Python: Base64 of the deflated 1828-byte
// record; the account text at 0, the domain at 1182, the schedule at 256.
TEST_F(RemoteAccountObject, TheRecordTextIsTheDeflatedRecord) {
  ASSERT_TRUE(Bool("SetProperty", {Str("RA_Account"), Str("box;x")}));
  ASSERT_TRUE(Bool("SetProperty", {Str("RA_Domain"), Str("d.test")}));
  Variant schedule = CreateAutomationObject("TolvaneServer.ScheduleObject");
  Variant key;
  ASSERT_EQ(platform::GetProperty(schedule.objectValue(), "Data", key), platform::S_OK);
  platform::ScheduleValue::Bytes pattern{};
  pattern.fill(0x5A);
  platform::FindScheduleHandle(key.intValue())->Write(pattern);
  ASSERT_TRUE(Bool("SetSchedule", {Str("RA_Schedule"), schedule}));
  install_.Put("record.txt", Text("GetProperty", {Str("RA_Backup")}));
  install_.Put("inflate.py",
               "import base64, sys, zlib\n"
               "rec = zlib.decompress(base64.b64decode(open(sys.argv[1]).read()))\n"
               "print(len(rec), rec[1:1 + rec[0]].decode(), rec[1183:1183 + rec[1182]].decode(),\n"
               "      rec[256:256 + 284] == b'Z' * 284)\n");
  std::string out;
  ASSERT_EQ(testsupport::RunProgram({"/usr/bin/python3", install_.Lx("inflate.py"), install_.Lx("record.txt")}, out),
            0)
      << out;
  EXPECT_EQ(out, "1828 box;x d.test True\n");
}

TEST_F(RemoteAccountObject, PropertiesTemplatesAndBadArguments) {
  ASSERT_TRUE(Bool("SetProperty", {Str("RA_Number240"), Variant::Int(110)}));
  EXPECT_EQ(Call("GetProperty", {Str("ra_number240")}).intValue(), 110);
  EXPECT_EQ(Call("GetProperty", {Variant::Int(240)}).intValue(), 110);
  const std::string lines = Text("GetProperties", {Str("ra_number24?")});
  EXPECT_NE(lines.find("ra_number240: 110\r\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("ra_account"), std::string::npos);
  EXPECT_EQ(Text("GetProperties", {Str("RA_*")}), "");
  EXPECT_NE(Text("GetProperties", {Str("*")}).find("ra_account: \r\n"), std::string::npos);
  // No such template: the copy stays; LastErr untouched.
  ASSERT_TRUE(Bool("SetProperty", {Str("RA_Account"), Str("kept")}));
  EXPECT_TRUE(Bool("ApplyTemplate", {Str("none")}));
  EXPECT_EQ(Text("GetProperty", {Str("RA_Account")}), "kept");
  // A Backup text that is not Base64 is refused, the copy unchanged.
  EXPECT_FALSE(Bool("SetProperty", {Str("RA_Backup"), Str("not base64 !")}));
  EXPECT_EQ(LastErr(), -1);
  EXPECT_EQ(Text("GetProperty", {Str("RA_Account")}), "kept");
  // Bad input: clear errors, nothing lost.
  EXPECT_TRUE(platform::FailedResult(TryCall(ra_.get(), "GetProperty", {Str("no_such_property")})));
  EXPECT_TRUE(platform::FailedResult(TryCall(ra_.get(), "Open", {Str("one")})));
  EXPECT_TRUE(platform::FailedResult(TryCall(ra_.get(), "DeleteIndex", {})));
  EXPECT_EQ(Text("GetProperty", {Str("RA_Account")}), "kept");
  EXPECT_FALSE(Bool("DeleteIndex", {Variant::Int(0)}));  // no remote.cfg
  EXPECT_EQ(LastErr(), -1);
}

// ---- Bound to a token -------------------------------------------------------------------------

class RemoteAccountObjectRemote : public RemoteAccountObject {
protected:
  void SetUp() override {
    RemoteAccountObject::SetUp();
    ASSERT_TRUE(peer_.Start({dir_.Lx("log"), dir_.Lx("replies")}));
    token_ = RefPtr<IDispatch>::Adopt(static_cast<IDispatch*>(CreateTokenObject()));
    ASSERT_EQ(platform::PutProperty(token_.get(), "URL", Str("127.0.0.1:" + std::to_string(peer_.Port()))),
              platform::S_OK);
    Variant handle;
    ASSERT_EQ(platform::GetProperty(token_.get(), "TokenHandle", handle), platform::S_OK);
    handle_ = handle.intValue();
    ASSERT_EQ(platform::PutProperty(ra_.get(), "TokenHandle", Variant::Int(handle_)), platform::S_OK);
    EXPECT_EQ(Requests(), std::vector<std::string>{"0->Create\tTolvaneServer.RemoteAccountObject"});
  }
  void TearDown() override {
    ra_.Reset();
    token_.Reset();
    RemoteAccountObject::TearDown();
  }
  void Reply(const std::map<std::string, std::string>& table) {
    std::string text;
    for (const auto& [k, v] : table) text += k + "\t" + v + "\n";
    dir_.Put("replies", text);
  }
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    std::istringstream in(testsupport::ReadWholeFile(dir_.Lx("log")));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    fs::remove(dir_.Lx("log"));
    return out;
  }
  std::string RecordWithAccount(const std::string& account) {
    RefPtr<IDispatch> source = NewRemoteAccountObject();
    DomainObjectsTest::Call(source.get(), "SetProperty", {Str("RA_Account"), Str(account)});
    return Utf8(DomainObjectsTest::Call(source.get(), "GetProperty", {Str("RA_Backup")}));
  }

  testsupport::TempDir dir_{"tolvane-raremote"};
  testsupport::PythonPeer peer_{kRecorderPeer};
  RefPtr<IDispatch> token_;
  int32_t handle_ = 0;
};

TEST_F(RemoteAccountObjectRemote, OpenPullsSavePushesAndPropertiesStayLocal) {
  const std::string record = RecordWithAccount("remote acct");
  Reply({{"Open", "1"}, {"GetProperty", record}});
  EXPECT_TRUE(Bool("Open", {Variant::Int(3)}));
  EXPECT_EQ(Requests(), (std::vector<std::string>{"17->Open\t3", "17->GetProperty\tRA_Backup"}));
  EXPECT_EQ(Text("GetProperty", {Str("RA_Account")}), "remote acct");
  // Properties and schedules never leave the copy.
  EXPECT_TRUE(Bool("SetProperty", {Str("RA_Account"), Str("edited")}));
  Variant schedule = Call("GetSchedule", {Str("RA_Schedule")});
  EXPECT_EQ(schedule.type(), VarType::Object);
  EXPECT_TRUE(Bool("SetSchedule", {Str("RA_Schedule"), schedule}));
  EXPECT_NE(Text("GetProperties", {Str("ra_account")}), "");
  EXPECT_EQ(Requests(), std::vector<std::string>{});

  Reply({{"Save", "1"}});
  EXPECT_TRUE(Bool("Save"));
  EXPECT_EQ(Requests(), (std::vector<std::string>{"17->SetProperty\tRA_Backup\t" + RecordWithAccount("edited"),
                                                  "17->Save"}));
  EXPECT_EQ(GetRACount(), 0);  // nothing local

  Reply({{"New", "0"}});
  EXPECT_FALSE(Bool("New"));
  EXPECT_EQ(Requests(), (std::vector<std::string>{"17->New", "17->GetProperty\tRA_Backup"}));

  ASSERT_EQ(platform::PutProperty(ra_.get(), "TokenHandle", Variant::Int(0)), platform::S_OK);
  EXPECT_EQ(Requests(), std::vector<std::string>{"17->Free"});
  EXPECT_EQ(Call("TokenHandle", {}, platform::kInvokeGet).intValue(), 0);
}

TEST_F(RemoteAccountObjectRemote, StoreMembersAreForwarded) {
  struct Case {
    const char* member;
    std::vector<Variant> args;
    const char* reply;
    std::string request;
    Variant expected;
  };
  const std::vector<Case> cases = {
      {"LastErr", {}, "-3", "LastErr", Variant::Int(-3)},
      {"Count", {}, "9", "Count", Variant::Int(9)},
      {"Delete", {}, "1", "Delete", Variant::Bool(true)},
      {"DeleteIndex", {Variant::Int(4)}, "256", "DeleteIndex\t4", Variant::Bool(false)},  // integer kind
      {"ApplyTemplate", {Str("t&u")}, "True", "ApplyTemplate\tt&u", Variant::Bool(true)},  // Boolean kind
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    Reply({{c.request.substr(0, c.request.find('\t')), c.reply}});
    Variant result;
    ASSERT_EQ(platform::InvokeByName(ra_.get(), c.member, platform::kInvokeMethodOrGet, c.args, &result),
              platform::S_OK)
        << platform::ErrorText();
    EXPECT_EQ(Requests(), std::vector<std::string>{"17->" + c.request});
    EXPECT_EQ(result.type(), c.expected.type());
    EXPECT_EQ(result.intValue(), c.expected.intValue());
  }
  EXPECT_EQ(Call("TokenHandle", {}, platform::kInvokeGet).intValue(), handle_);
  EXPECT_TRUE(Calls().empty());
}

}  // namespace
