// The schedule object: its member table against the metadata, the entry
// members (Add, Delete, Select, Count) with their edge cases, the property
// members on the selected entry, the value's key in the schedule-value table
// (forged keys refused) and the server object's GetSchedule / SetSchedule
// on the real class.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "api/APIObjectTestSupport.h"
#include "api/ScheduleObject.h"

using namespace apiobjecttest;
using platform::MemberKind;
using platform::ReplyKind;

namespace {

struct ScheduleMemberRow {
  int32_t slot;
  int32_t dispid;
  MemberKind kind;
  const char* name;
  size_t params;
  VarType result;
};

constexpr ScheduleMemberRow kScheduleRows[] = {
    {7, 201, MemberKind::Get, "LastErr", 0, VarType::Int32},
    {8, 203, M, "Add", 0, VarType::Bool},
    {9, 204, M, "Delete", 1, VarType::Bool},
    {10, 205, M, "Select", 1, VarType::Bool},
    {11, 207, M, "GetProperty", 1, VarType::Variant},
    {12, 208, M, "SetProperty", 2, VarType::Bool},
    {13, 206, MemberKind::Get, "Count", 0, VarType::Int32},
    {14, 206, MemberKind::Put, "Count", 1, VarType::Empty},
    {15, 202, MemberKind::Get, "Data", 0, VarType::Int32},
    {16, 209, M, "GetProperties", 1, VarType::String},
};

TEST(ScheduleObjectMembers, MetadataFollowsTheMemberTable) {
  const std::span<const platform::MemberInfo> members = kIScheduleObjectInfo.members;
  ASSERT_EQ(members.size(), std::size(kScheduleRows));
  for (size_t i = 0; i < members.size(); ++i) {
    const ScheduleMemberRow& row = kScheduleRows[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(members[i].slot, row.slot);
    EXPECT_EQ(members[i].dispid, row.dispid);
    EXPECT_EQ(members[i].kind, row.kind);
    EXPECT_STREQ(members[i].name, row.name);
    EXPECT_EQ(members[i].ParamCount(), row.params);
    EXPECT_EQ(members[i].result, row.result);
    // No remote mode.
    EXPECT_EQ(members[i].remoteName, nullptr);
    EXPECT_EQ(members[i].reply, ReplyKind::Local);
  }
  EXPECT_STREQ(kIScheduleObjectInfo.name, "IScheduleObject");
  EXPECT_EQ(kIScheduleObjectInfo.iid, kIScheduleObjectIid);
  EXPECT_EQ(kScheduleObjectClassInfo.clsid, kScheduleObjectClsid);
  EXPECT_STREQ(kScheduleObjectClassInfo.progId, "TolvaneServer.ScheduleObject");
  EXPECT_STREQ(kScheduleObjectClassInfo.description, "Schedule Object");
}

class ScheduleObjectTest : public APIObjectTest {
protected:
  void SetUp() override {
    APIObjectTest::SetUp();
    schedule_ = RefPtr<IDispatch>::Adopt(static_cast<IDispatch*>(CreateScheduleObject()));
  }
  void TearDown() override {
    schedule_.Reset();
    APIObjectTest::TearDown();
  }
  Variant S(const char* member, std::initializer_list<Variant> args = {}) {
    return CallOn(schedule_.get(), member, args);
  }
  int32_t Count() { return S("Count").intValue(); }
  int32_t Data() { return S("Data").intValue(); }
  platform::ScheduleValue::Bytes Value() {
    const std::shared_ptr<platform::ScheduleValue> v = platform::FindScheduleHandle(Data());
    EXPECT_TRUE(v);
    return v ? v->Read() : platform::ScheduleValue::Bytes{};
  }
  // The integer (id 11) of the entry the object has selected.
  int32_t SelectedInteger() { return S("GetProperty", {Str("s_setting11")}).intValue(); }

  RefPtr<IDispatch> schedule_;
};

TEST_F(ScheduleObjectTest, AddSelectAndCountKeepTheirRangesAndAlwaysAnswerFalse) {
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(Value(), platform::ScheduleValue::Bytes{});
  for (int i = 0; i < 7; ++i) {
    const Variant added = S("Add");
    ASSERT_EQ(added.type(), VarType::Bool);
    EXPECT_FALSE(added.boolValue());
    // The new last entry is the selected one.
    ASSERT_TRUE(S("SetProperty", {Str("s_setting11"), Variant::Int(100 + i)}).boolValue());
  }
  EXPECT_EQ(Count(), 7);
  EXPECT_EQ(SelectedInteger(), 106);
  EXPECT_FALSE(S("Add").boolValue());  // an eighth changes nothing
  EXPECT_EQ(Count(), 7);
  EXPECT_EQ(SelectedInteger(), 106);

  EXPECT_FALSE(S("Select", {Variant::Int(2)}).boolValue());
  EXPECT_EQ(SelectedInteger(), 102);
  for (int bad : {7, -1, 1000}) {
    EXPECT_FALSE(S("Select", {Variant::Int(bad)}).boolValue());
    EXPECT_EQ(SelectedInteger(), 102) << bad;
  }
  EXPECT_FALSE(S("Select", {Variant::Int(6)}).boolValue());
  EXPECT_EQ(SelectedInteger(), 106);

  for (int bad : {8, -1}) {
    ASSERT_EQ(platform::PutProperty(schedule_.get(), "Count", Variant::Int(bad)), platform::S_OK);
    EXPECT_EQ(Count(), 7) << bad;
  }
  ASSERT_EQ(platform::PutProperty(schedule_.get(), "Count", Variant::Int(2)), platform::S_OK);
  EXPECT_EQ(Count(), 2);
  // The header word holds the count; the entries' bytes stay.
  const platform::ScheduleValue::Bytes v = Value();
  EXPECT_EQ(v[0], 2);
  EXPECT_EQ(v[1], 0);
  int32_t seventh = 0;
  std::memcpy(&seventh, v.data() + 4 + 6 * 40 + 16, 4);
  EXPECT_EQ(seventh, 106);
  // Adding again reuses the entry's old bytes and selects it.
  S("Add");
  EXPECT_EQ(SelectedInteger(), 102);
}

TEST_F(ScheduleObjectTest, DeleteShiftsTheLaterEntriesAndSelectsTheFirst) {
  for (int i = 0; i < 3; ++i) {
    S("Add");
    S("SetProperty", {Str("s_setting11"), Variant::Int(100 + i)});
  }
  const platform::ScheduleValue::Bytes before = Value();
  EXPECT_FALSE(S("Delete", {Variant::Int(0)}).boolValue());
  EXPECT_EQ(Count(), 2);
  EXPECT_EQ(SelectedInteger(), 101);  // selection 0, which now holds the old entry 1
  const platform::ScheduleValue::Bytes after = Value();
  // Entries 1 and 2 moved whole to 0 and 1; the third place keeps its bytes.
  EXPECT_EQ(0, std::memcmp(after.data() + 4, before.data() + 44, 80));
  EXPECT_EQ(0, std::memcmp(after.data() + 84, before.data() + 84, 200));

  // An index at or past the count removes the last entry.
  S("Select", {Variant::Int(1)});
  S("Delete", {Variant::Int(5)});
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(SelectedInteger(), 101);
  // Outside 0-6: nothing changes, not even the selection.
  S("Add");
  S("Delete", {Variant::Int(7)});
  S("Delete", {Variant::Int(-1)});
  EXPECT_EQ(Count(), 2);
  EXPECT_EQ(S("GetProperty", {Str("s_setting11")}).intValue(), 102);
  // No entries: only the selection goes back to 0.
  S("Delete", {Variant::Int(0)});
  S("Delete", {Variant::Int(0)});
  EXPECT_EQ(Count(), 0);
  S("Select", {Variant::Int(3)});
  S("Delete", {Variant::Int(3)});
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(SelectedInteger(), 102);
}

TEST_F(ScheduleObjectTest, ACountAboveSevenFromOutsideNeverMovesPastTheValue) {
  // A value copied in through Data may claim more entries than it holds.
  platform::ScheduleValue::Bytes bytes{};
  bytes[0] = 0xFF;
  bytes[1] = 0xFF;
  for (size_t i = 4; i < bytes.size(); ++i) bytes[i] = uint8_t(i);
  platform::FindScheduleHandle(Data())->Write(bytes);
  EXPECT_EQ(Count(), 65535);
  S("Delete", {Variant::Int(0)});
  const platform::ScheduleValue::Bytes after = Value();
  EXPECT_EQ(Count(), 65534);
  EXPECT_EQ(0, std::memcmp(after.data() + 4, bytes.data() + 44, 240));
  EXPECT_FALSE(S("Add").boolValue());
  EXPECT_EQ(Count(), 65534);
}

TEST_F(ScheduleObjectTest, PropertiesReadAndWriteTheSelectedEntry) {
  S("Add");
  S("Add");
  ASSERT_TRUE(S("SetProperty", {Str("s_setting609"), Str("1;5;31")}).boolValue());
  EXPECT_EQ(Utf8(S("GetProperty", {Str("s_setting609")})), "1;5;31");
  EXPECT_EQ(S("LastErr").intValue(), 0);
  S("Select", {Variant::Int(0)});
  EXPECT_EQ(Utf8(S("GetProperty", {Str("s_setting609")})), "");
  // A name whose identifier the schedule lacks: Empty / false, -1 kept.
  EXPECT_TRUE(S("GetProperty", {Str("c_setting321")}).IsEmpty());
  EXPECT_EQ(S("LastErr").intValue(), -1);
  const platform::ScheduleValue::Bytes before = Value();
  EXPECT_FALSE(S("SetProperty", {Str("c_setting321"), Variant::Int(1)}).boolValue());
  EXPECT_EQ(S("LastErr").intValue(), -1);
  EXPECT_EQ(Value(), before);
  // An unknown name is the member's error.
  Variant result;
  const std::vector<Variant> args = {Str("no_such")};
  EXPECT_EQ(platform::InvokeByName(schedule_.get(), "GetProperty", platform::kInvokeMethod, args, &result),
            platform::E_UNEXPECTED);
  EXPECT_EQ(platform::ErrorText(), "Property no_such not found");
  // The "s_" lines, case-sensitive mask.
  S("SetProperty", {Str("s_setting11"), Variant::Int(42)});
  const std::string lines = Utf8(S("GetProperties", {Str("s_setting1?")}));
  EXPECT_EQ(lines.rfind("s_setting10: 0\r\ns_setting11: 42\r\ns_setting12: 0\r\ns_setting13: 0\r\n"
                        "s_setting14: 0\r\ns_setting15: ", 0),
            0u)
      << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 6);
  EXPECT_EQ(Utf8(S("GetProperties", {Str("S_*")})), "");
  EXPECT_EQ(Utf8(S("GetProperties", {Str("c_setting1")})), "");

  // The whole schedule as record text: a value that does not compress is
  // longer than the 255-byte buffer, and there is no second read.
  platform::ScheduleValue::Bytes noisy{};
  uint32_t x = 12345;
  for (uint8_t& b : noisy) b = uint8_t((x = x * 1103515245 + 12345) >> 16);
  noisy[0] = 2;
  noisy[1] = 0;
  platform::FindScheduleHandle(Data())->Write(noisy);
  EXPECT_TRUE(S("GetProperty", {Str("s_setting15")}).IsEmpty());
  EXPECT_EQ(S("LastErr").intValue(), -3);
  std::string text(1024, '\0');
  int32_t len = 1024;
  EXPECT_GT(GetScheduleSetting(noisy.data(), 284, 0, 15, text.data(), &len), 255);
}

// ---- The value's key ----------------------------------------------------------------------

// An object whose Data is whatever the test says (a forged key).
constexpr platform::MemberInfo kForgedMembers[] = {
    {7, 202, MemberKind::Get, "Data", {}, VarType::Int32, nullptr, ReplyKind::Local},
};
const platform::InterfaceInfo kForgedInfo{"IScheduleObject", kIScheduleObjectIid, nullptr, kForgedMembers};
class ForgedSchedule final : public platform::AutoObject {
public:
  explicit ForgedSchedule(int32_t key) : AutoObject(kForgedInfo), key_(key) {}

protected:
  void InvokeMember(const platform::MemberInfo&, std::span<Variant>, Variant& result) override {
    result = Variant::Int(key_);
  }

private:
  int32_t key_;
};

TEST_F(ScheduleObjectTest, DataIsALiveKeyOfTheScheduleTableAndForgedKeysAreRefused) {
  const int32_t key = Data();
  ASSERT_GT(key, 0);
  EXPECT_TRUE(platform::FindScheduleHandle(key));
  // Another schedule object has a key of its own.
  RefPtr<IDispatch> other = RefPtr<IDispatch>::Adopt(static_cast<IDispatch*>(CreateScheduleObject()));
  const int32_t otherKey = CallOn(other.get(), "Data").intValue();
  EXPECT_NE(otherKey, key);
  // A token's key is of another kind.
  RefPtr<IDispatch> token = RefPtr<IDispatch>::Adopt(static_cast<IDispatch*>(CreateTokenObject()));
  const int32_t tokenKey = CallOn(token.get(), "TokenHandle").intValue();
  EXPECT_FALSE(platform::FindScheduleHandle(tokenKey));
  other.Reset();
  EXPECT_FALSE(platform::FindScheduleHandle(otherKey)) << "a released key finds nothing";

  // The server object copies nothing through a key that names no live value.
  platform::ScheduleValue::Bytes stored{};
  int32_t len = 284;
  ASSERT_EQ(GetConfigSetting(149, stored.data(), &len), 284);
  for (int32_t forged : {0, -1, otherKey, tokenKey, key + 100000}) {
    RefPtr<IDispatch> object = RefPtr<IDispatch>::Adopt(static_cast<IDispatch*>(new ForgedSchedule(forged)));
    EXPECT_FALSE(Bool("SetSchedule", {Str("c_setting149"), Variant::Object(object.get())})) << forged;
  }
  platform::ScheduleValue::Bytes after{};
  len = 284;
  ASSERT_EQ(GetConfigSetting(149, after.data(), &len), 284);
  EXPECT_EQ(after, stored);
}

TEST_F(ScheduleObjectTest, TheServerObjectFillsAndStoresTheRealClass) {
  ASSERT_EQ(platform::RegisterClass(kScheduleObjectClassInfo, platform::RuntimeModulePath()), platform::S_OK);
  Variant schedule = Call("GetSchedule", {Str("c_setting321")});
  ASSERT_EQ(schedule.type(), VarType::Object);
  platform::IDispatch* s = schedule.objectValue();
  platform::ScheduleValue::Bytes stored{};
  int32_t len = 284;
  ASSERT_EQ(GetConfigSetting(321, stored.data(), &len), 284);
  EXPECT_EQ(platform::FindScheduleHandle(CallOn(s, "Data").intValue())->Read(), stored);
  EXPECT_EQ(CallOn(s, "Count").intValue(), stored[0] | stored[1] << 8);
  // A script edits it and stores it under another setting.
  CallOn(s, "Count", {Variant::Int(0)}, platform::kInvokePut);
  CallOn(s, "Add");
  CallOn(s, "Add");
  ASSERT_TRUE(CallOn(s, "SetProperty", {Str("s_setting11"), Variant::Int(77)}).boolValue());
  EXPECT_TRUE(Bool("SetSchedule", {Str("c_setting149"), schedule}));
  platform::ScheduleValue::Bytes back{};
  len = 284;
  ASSERT_EQ(GetConfigSetting(149, back.data(), &len), 284);
  EXPECT_EQ(back, platform::FindScheduleHandle(CallOn(s, "Data").intValue())->Read());
  EXPECT_EQ(back[0], 2);
  int32_t n = 0;
  std::memcpy(&n, back.data() + 44 + 16, 4);
  EXPECT_EQ(n, 77);
  // Created by its ProgID it starts empty.
  RefPtr<IDispatch> fresh;
  ASSERT_EQ(platform::CreateObject("TolvaneServer.ScheduleObject", fresh), platform::S_OK);
  EXPECT_EQ(CallOn(fresh.get(), "Count").intValue(), 0);
  EXPECT_EQ(CallOn(fresh.get(), "LastErr").intValue(), 0);
}

}  // namespace
