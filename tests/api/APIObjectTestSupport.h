// A fixture for the server object's tests: an installation one level down
// (<tmp>/inst) with the generated constants file, the library's factories
// installed, a server object, late-bound calls on it, and stand-in domain
// and schedule classes registered under their real ProgIDs in the test's
// registry store (the classes of those objects are not built in here).
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "api/APIObject.h"
#include "api/AutomationRegistration.h"
#include "api/ApiTestSupport.h"
#include "core/CalendarUnit.h"
#include "platform/Automation.h"
#include "platform/CodePage.h"

namespace apiobjecttest {

using platform::HRESULT;
using platform::IDispatch;
using platform::RefPtr;
using platform::Variant;
using platform::VarType;

inline Variant Str(std::string_view utf8) { return Variant::Utf8(utf8); }
inline std::string Utf8(const Variant& v) { return platform::Utf8FromWide(v.stringValue()); }
// A string result as its 8-bit text (one byte per character).
inline std::string Ansi(const Variant& v) { return platform::WideToAnsi(v.stringValue()); }

// ---- Stand-in classes under the real ProgIDs --------------------------------------

// What the stand-ins were asked, one line per call ("Open yes.example",
// "TokenHandle := 3", "LastErr").
inline std::mutex g_standInMutex;
inline std::vector<std::string> g_standInCalls;
inline void RecordStandIn(std::string line) {
  std::lock_guard<std::mutex> g(g_standInMutex);
  g_standInCalls.push_back(std::move(line));
}
inline std::vector<std::string> StandInCalls() {
  std::lock_guard<std::mutex> g(g_standInMutex);
  return g_standInCalls;
}
inline void ClearStandInCalls() {
  std::lock_guard<std::mutex> g(g_standInMutex);
  g_standInCalls.clear();
}

constexpr platform::MemberInfo kStandInDomainMembers[] = {
    {7, 201, platform::MemberKind::Get, "LastErr", {}, VarType::Int32, nullptr, platform::ReplyKind::Local},
    {8, 204, platform::MemberKind::Method, "Open", {{"Domain", VarType::String}}, VarType::Bool, nullptr,
     platform::ReplyKind::Local},
    {9, 206, platform::MemberKind::Method, "New", {{"Domain", VarType::String}}, VarType::Bool, nullptr,
     platform::ReplyKind::Local},
    {10, 218, platform::MemberKind::Get, "TokenHandle", {}, VarType::Int32, nullptr, platform::ReplyKind::Local},
    {11, 218, platform::MemberKind::Put, "TokenHandle", {{"Value", VarType::Int32}}, VarType::Empty, nullptr,
     platform::ReplyKind::Local},
};
inline const platform::InterfaceInfo kStandInDomainInfo{"IDomainObject", kIDomainObjectIid, nullptr,
                                                        kStandInDomainMembers};

// Open and New succeed for names beginning with "yes" (LastErr 0); any other
// name fails with LastErr -1.
class StandInDomain final : public platform::AutoObject {
public:
  StandInDomain() : AutoObject(kStandInDomainInfo) {}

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
      const std::string domain = Utf8(a[0]);
      RecordStandIn(name + " " + domain);
      const bool ok = domain.rfind("yes", 0) == 0;
      last_ = ok ? 0 : -1;
      result = Variant::Bool(ok);
    }
  }

private:
  int32_t last_ = 0;
  int32_t token_ = 0;
};

constexpr platform::MemberInfo kStandInScheduleMembers[] = {
    {7, 201, platform::MemberKind::Get, "Data", {}, VarType::Int32, nullptr, platform::ReplyKind::Local},
};
inline const platform::InterfaceInfo kStandInScheduleInfo{"IScheduleObject", kIScheduleObjectIid, nullptr,
                                                          kStandInScheduleMembers};

// Holds one 284-byte schedule value; Data is its handle.
class StandInSchedule final : public platform::AutoObject {
public:
  StandInSchedule() : AutoObject(kStandInScheduleInfo), value_(std::make_shared<platform::ScheduleValue>()) {
    handle_ = platform::AddScheduleHandle(value_);
  }
  std::shared_ptr<platform::ScheduleValue> Value() const { return value_; }

protected:
  ~StandInSchedule() override { platform::RemoveHandle(platform::HandleKind::ScheduleValue, handle_); }
  void InvokeMember(const platform::MemberInfo&, std::span<Variant>, Variant& result) override {
    result = Variant::Int(handle_);
  }

private:
  std::shared_ptr<platform::ScheduleValue> value_;
  int32_t handle_ = 0;
};

inline const platform::ClassInfo kStandInDomainClass{kDomainObjectClsid, "DomainObject", "Domain Object",
                                                     kDomainObjectProgId, "1.0", kTolvaneServerLibId, "Free"};
inline const platform::ClassInfo kStandInScheduleClass{kScheduleObjectClsid, "ScheduleObject", "Schedule Object",
                                                       kScheduleObjectProgId, "1.0", kTolvaneServerLibId, "Free"};

// ---- The fixture --------------------------------------------------------------------

class APIObjectTest : public apitest::PropertyTableTest {
protected:
  void SetUp() override {
    PropertyTableTest::SetUp();
    InstallAutomationFactories();
    InitNested();
    std::filesystem::create_directories(install_.Lx("inst/api/c"));
    // Every constant but 515: reading it fixes the process's calendar folder
    // once and for all, which later tests of other units rely on finding
    // unset.
    std::string constants;
    std::istringstream in(testsupport::ReadWholeFile(GeneratedConstants()));
    for (std::string line; std::getline(in, line);)
      if (line.find("= 515,") == std::string::npos) constants += line + "\n";
    install_.Put("inst/api/c/apiconst.h", constants);
    std::filesystem::create_directories(install_.Lx("inst/run"));
    setenv("TOLVANE_RUNDIR", install_.Lx("inst/run").c_str(), 1);
    ClearStandInCalls();
    ClearCalls();
    api_ = NewObject();
  }
  void TearDown() override {
    api_.Reset();
    platform::UnregisterClassFactory(kStandInDomainClass.clsid);
    platform::UnregisterClassFactory(kStandInScheduleClass.clsid);
    unsetenv("TOLVANE_RUNDIR");
    ResetCalendarSettings();
    for (const char* v : {"TOLVANE_FAKEDB_LOG", "TOLVANE_FAKEDB_DOMAINS"}) unsetenv(v);
    PropertyTableTest::TearDown();
  }

  static RefPtr<IDispatch> NewObject() {
    return RefPtr<IDispatch>::Adopt(static_cast<IDispatch*>(CreateAPIObject()));
  }

  // The stand-in domain and schedule classes, creatable by their ProgIDs
  // through this test's registry store.
  static void RegisterStandIns() {
    platform::RegisterClassFactory(kStandInDomainClass, [] { return static_cast<platform::AutoObject*>(new StandInDomain()); });
    platform::RegisterClassFactory(kStandInScheduleClass,
                                   [] { return static_cast<platform::AutoObject*>(new StandInSchedule()); });
    ASSERT_EQ(platform::RegisterClass(kStandInDomainClass, platform::RuntimeModulePath()), platform::S_OK);
    ASSERT_EQ(platform::RegisterClass(kStandInScheduleClass, platform::RuntimeModulePath()), platform::S_OK);
  }

  std::string Inst(const std::string& rel = "") const { return install_.Lx("inst/" + rel); }
  std::string InstSys(const std::string& rel = "") const { return install_.Sys("inst/" + rel); }

  // A late-bound call of the server object that must succeed.
  Variant Call(const char* member, std::initializer_list<Variant> args = {},
               int32_t flags = platform::kInvokeMethodOrGet) {
    return CallOn(api_.get(), member, args, flags);
  }
  static Variant CallOn(IDispatch* object, const char* member, std::initializer_list<Variant> args = {},
                        int32_t flags = platform::kInvokeMethodOrGet) {
    Variant result;
    const std::vector<Variant> list(args);
    const HRESULT hr = platform::InvokeByName(object, member, flags, list, &result);
    EXPECT_EQ(hr, platform::S_OK) << member << ": " << platform::ErrorText();
    return result;
  }
  // A call that may fail: its HRESULT; the text in *text.
  HRESULT TryCall(const char* member, std::initializer_list<Variant> args, Variant* result = nullptr,
                  std::string* text = nullptr, int32_t flags = platform::kInvokeMethodOrGet) {
    Variant scratch;
    const std::vector<Variant> list(args);
    const HRESULT hr = platform::InvokeByName(api_.get(), member, flags, list, result ? result : &scratch);
    if (text) *text = platform::ErrorText();
    return hr;
  }
  int32_t LastErr() { return Call("LastErr", {}, platform::kInvokeGet).intValue(); }
  bool Bool(const char* member, std::initializer_list<Variant> args = {}) {
    const Variant v = Call(member, args);
    EXPECT_EQ(v.type(), VarType::Bool) << member;
    return v.boolValue();
  }

  RefPtr<IDispatch> api_;
};

}  // namespace apiobjecttest
