// A fixture for the domain and remote-account objects' tests: an
// installation one level down (<tmp>/inst) with the generated constants
// file, both classes creatable by their ProgIDs, stand-in account and
// schedule classes under their real ProgIDs (the account object's late-bound
// protocol and the schedule value's key are what these tests look at), and
// late-bound calls. A Python recorder peer for the bound objects.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "api/ApiTestSupport.h"
#include "api/AutomationRegistration.h"
#include "api/DomainObject.h"
#include "api/RemoteAccountObject.h"
#include "platform/Automation.h"
#include "platform/CodePage.h"
#include "api/RecorderPeer.h"
#include "api/VariantText.h"

namespace domainobjecttest {

using platform::HRESULT;
using platform::IDispatch;
using platform::RefPtr;
using platform::Variant;
using platform::VarType;

using apitest::Str;
using apitest::Utf8;

inline std::mutex g_standInMutex;
inline std::vector<std::string> g_standInCalls;
inline void RecordStandIn(std::string line) {
  std::lock_guard<std::mutex> g(g_standInMutex);
  g_standInCalls.push_back(std::move(line));
}
inline std::vector<std::string> TakeStandInCalls() {
  std::lock_guard<std::mutex> g(g_standInMutex);
  return std::exchange(g_standInCalls, {});
}

// ---- Stand-in account class -------------------------------------------------------------

constexpr platform::MemberInfo kStandInAccountMembers[] = {
    {7, 201, platform::MemberKind::Get, "LastErr", {}, VarType::Int32, nullptr, platform::ReplyKind::Local},
    {8, 202, platform::MemberKind::Method, "Open", {{"Email", VarType::String}}, VarType::Bool, nullptr,
     platform::ReplyKind::Local},
    {9, 203, platform::MemberKind::Method, "New", {{"Email", VarType::String}}, VarType::Bool, nullptr,
     platform::ReplyKind::Local},
    {10, 204, platform::MemberKind::Get, "TokenHandle", {}, VarType::Int32, nullptr, platform::ReplyKind::Local},
    {11, 204, platform::MemberKind::Put, "TokenHandle", {{"Value", VarType::Int32}}, VarType::Empty, nullptr,
     platform::ReplyKind::Local},
};
inline const platform::InterfaceInfo kStandInAccountInfo{"IAccountObject", kIAccountObjectIid, nullptr,
                                                         kStandInAccountMembers};

// Open and New succeed for addresses beginning with "yes" (LastErr 0); any
// other fails with LastErr -7.
class StandInAccount final : public platform::AutoObject {
public:
  StandInAccount() : AutoObject(kStandInAccountInfo) {}

protected:
  void InvokeMember(const platform::MemberInfo& m, std::span<Variant> a, Variant& result) override {
    const std::string name = m.name;
    if (name == "LastErr") {
      RecordStandIn("LastErr");
      result = Variant::Int(last_);
    } else if (name == "TokenHandle" && m.kind == platform::MemberKind::Put) {
      token_ = a[0].intValue();
      RecordStandIn("TokenHandle := " + std::to_string(token_));
    } else if (name == "TokenHandle") {
      result = Variant::Int(token_);
    } else {
      const std::string email = Utf8(a[0]);
      RecordStandIn(name + " " + email);
      const bool ok = email.rfind("yes", 0) == 0;
      last_ = ok ? 0 : -7;
      result = Variant::Bool(ok);
    }
  }

private:
  int32_t last_ = 0;
  int32_t token_ = 0;
};

// ---- Stand-in schedule class --------------------------------------------------------------

constexpr platform::MemberInfo kStandInScheduleMembers[] = {
    {7, 201, platform::MemberKind::Get, "Data", {}, VarType::Int32, nullptr, platform::ReplyKind::Local},
};
inline const platform::InterfaceInfo kStandInScheduleInfo{"IScheduleObject", kIScheduleObjectIid, nullptr,
                                                          kStandInScheduleMembers};

// Holds one 284-byte schedule value; Data is its key.
class StandInSchedule final : public platform::AutoObject {
public:
  StandInSchedule() : AutoObject(kStandInScheduleInfo), value_(std::make_shared<platform::ScheduleValue>()) {
    handle_ = platform::AddScheduleHandle(value_);
  }

protected:
  ~StandInSchedule() override { platform::RemoveHandle(platform::HandleKind::ScheduleValue, handle_); }
  void InvokeMember(const platform::MemberInfo&, std::span<Variant>, Variant& result) override {
    result = Variant::Int(handle_);
  }

private:
  std::shared_ptr<platform::ScheduleValue> value_;
  int32_t handle_ = 0;
};

inline const platform::ClassInfo kStandInAccountClass{kAccountObjectClsid, "AccountObject", "Account Object",
                                                      "TolvaneServer.AccountObject", "1.0", kTolvaneServerLibId,
                                                      "Free"};
inline const platform::ClassInfo kStandInScheduleClass{kScheduleObjectClsid, "ScheduleObject", "Schedule Object",
                                                       "TolvaneServer.ScheduleObject", "1.0", kTolvaneServerLibId,
                                                       "Free"};

// The 284 bytes behind a schedule object's Data key (all zero when none).
inline platform::ScheduleValue::Bytes ScheduleBytesOf(IDispatch* object) {
  Variant data;
  if (platform::GetProperty(object, "Data", data) != platform::S_OK) return {};
  const auto value = platform::FindScheduleHandle(data.intValue());
  return value ? value->Read() : platform::ScheduleValue::Bytes{};
}

// ---- The fixture --------------------------------------------------------------------------

class DomainObjectsTest : public apitest::PropertyTableTest {
protected:
  void SetUp() override {
    PropertyTableTest::SetUp();
    InstallAutomationFactories();
    InitNested();
    std::filesystem::create_directories(install_.Lx("inst/api/c"));
    // Every constant but 515 (reading it fixes the process's calendar
    // folder once and for all).
    std::string constants;
    std::istringstream in(testsupport::ReadWholeFile(GeneratedConstants()));
    for (std::string line; std::getline(in, line);)
      if (line.find("= 515,") == std::string::npos) constants += line + "\n";
    install_.Put("inst/api/c/apiconst.h", constants);
    std::filesystem::create_directories(install_.Lx("inst/run"));
    setenv("TOLVANE_RUNDIR", install_.Lx("inst/run").c_str(), 1);
    platform::RegisterClassFactory(kDomainObjectClassInfo, CreateDomainObject);
    platform::RegisterClassFactory(kRemoteAccountObjectClassInfo, CreateRemoteAccountObject);
    platform::RegisterClassFactory(kStandInAccountClass,
                                   [] { return static_cast<platform::AutoObject*>(new StandInAccount()); });
    platform::RegisterClassFactory(kStandInScheduleClass,
                                   [] { return static_cast<platform::AutoObject*>(new StandInSchedule()); });
    for (const platform::ClassInfo* info :
         {&kDomainObjectClassInfo, &kRemoteAccountObjectClassInfo, &kStandInAccountClass, &kStandInScheduleClass})
      ASSERT_EQ(platform::RegisterClass(*info, platform::RuntimeModulePath()), platform::S_OK);
    TakeStandInCalls();
    ClearCalls();
  }
  void TearDown() override {
    // The library's own factories come back in place of the stand-ins (a
    // class this build does not carry is removed).
    for (const platform::ClassInfo* info :
         {&kDomainObjectClassInfo, &kRemoteAccountObjectClassInfo, &kStandInAccountClass, &kStandInScheduleClass}) {
      const TFactoryRow* row = nullptr;
      for (const TFactoryRow& r : AutomationFactories())
        if (r.info->clsid == info->clsid && r.create) row = &r;
      if (row)
        platform::RegisterClassFactory(*row->info, row->create);
      else
        platform::UnregisterClassFactory(info->clsid);
    }
    unsetenv("TOLVANE_RUNDIR");
    PropertyTableTest::TearDown();
  }

  // A new object runs EnsureInit, which re-initialises from the program's
  // folder once settings.cfg carries another time than the last Init read
  // (a save in the next 2-second step): the installation is initialised
  // again first.
  RefPtr<IDispatch> NewDomainObject() {
    Reinit();
    return RefPtr<IDispatch>::Adopt(static_cast<IDispatch*>(CreateDomainObject()));
  }
  RefPtr<IDispatch> NewRemoteAccountObject() {
    Reinit();
    return RefPtr<IDispatch>::Adopt(static_cast<IDispatch*>(CreateRemoteAccountObject()));
  }
  void Reinit() { EXPECT_EQ(Init(install_.Lx("inst").c_str()), 0); }

  std::string Inst(const std::string& rel = "") const { return install_.Lx("inst/" + rel); }

  // A late-bound call that must succeed.
  static Variant Call(IDispatch* object, const char* member, std::initializer_list<Variant> args = {},
                      int32_t flags = platform::kInvokeMethodOrGet) {
    Variant result;
    const std::vector<Variant> list(args);
    const HRESULT hr = platform::InvokeByName(object, member, flags, list, &result);
    EXPECT_EQ(hr, platform::S_OK) << member << ": " << platform::ErrorText();
    return result;
  }
  // A call that may fail: its HRESULT.
  static HRESULT TryCall(IDispatch* object, const char* member, std::initializer_list<Variant> args,
                         Variant* result = nullptr) {
    Variant scratch;
    const std::vector<Variant> list(args);
    return platform::InvokeByName(object, member, platform::kInvokeMethodOrGet, list, result ? result : &scratch);
  }
  static bool Bool(IDispatch* object, const char* member, std::initializer_list<Variant> args = {}) {
    const Variant v = Call(object, member, args);
    EXPECT_EQ(v.type(), VarType::Bool) << member;
    return v.boolValue();
  }
  static int32_t LastErr(IDispatch* object) { return Call(object, "LastErr", {}, platform::kInvokeGet).intValue(); }
};

// ---- The recorder peer ------------------------------------------------------------------

// The recorder peer (kRecorderPeer) is in api/RecorderPeer.h of the tests.

// One member row as the tables of these tests give it.
struct MemberRow {
  int32_t slot;
  int32_t dispid;
  platform::MemberKind kind;
  const char* name;
  const char* remoteName;  // nullptr: none
  platform::ReplyKind reply;
  VarType result;
  size_t parameters;
};

// Compares an interface's metadata with the table, row by row.
inline void ExpectMembers(const platform::InterfaceInfo& info, const std::vector<MemberRow>& rows) {
  ASSERT_EQ(info.members.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const platform::MemberInfo& m = info.members[i];
    const MemberRow& r = rows[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(m.slot, r.slot);
    EXPECT_EQ(m.dispid, r.dispid);
    EXPECT_EQ(m.kind, r.kind);
    EXPECT_STREQ(m.name, r.name);
    if (r.remoteName)
      EXPECT_STREQ(m.remoteName, r.remoteName);
    else
      EXPECT_EQ(m.remoteName, nullptr);
    EXPECT_EQ(m.reply, r.reply);
    EXPECT_EQ(m.result, r.result);
    EXPECT_EQ(m.ParamCount(), r.parameters);
  }
}

}  // namespace domainobjecttest
