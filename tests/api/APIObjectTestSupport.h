// A fixture for the server object's tests: an installation one level down
// (<tmp>/inst) with the generated constants file, the library's factories
// installed, a server object, late-bound calls on it, and the domain and
// schedule classes registered in the test's registry store on request.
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
#include "api/DomainObject.h"
#include "api/ScheduleObject.h"
#include "api/ApiTestSupport.h"
#include "api/VariantText.h"
#include "core/CalendarUnit.h"
#include "platform/Automation.h"
#include "platform/CodePage.h"

namespace apiobjecttest {

using platform::HRESULT;
using platform::IDispatch;
using platform::RefPtr;
using platform::Variant;
using platform::VarType;

using apitest::Ansi;
using apitest::Str;
using apitest::Utf8;

// The member tables' shortcut for a method.
inline constexpr platform::MemberKind M = platform::MemberKind::Method;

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
    ClearCalls();
    api_ = NewObject();
  }
  void TearDown() override {
    api_.Reset();
    unsetenv("TOLVANE_RUNDIR");
    ResetCalendarSettings();
    for (const char* v : {"TOLVANE_FAKEDB_LOG", "TOLVANE_FAKEDB_DOMAINS"}) unsetenv(v);
    PropertyTableTest::TearDown();
  }

  static RefPtr<IDispatch> NewObject() {
    return RefPtr<IDispatch>::Adopt(static_cast<IDispatch*>(CreateAPIObject()));
  }

  // The library's domain and schedule classes, creatable by their ProgIDs
  // through this test's registry store (served by this program's factories).
  static void RegisterDomainAndScheduleClasses() {
    ASSERT_EQ(platform::RegisterClass(kDomainObjectClassInfo, platform::RuntimeModulePath()), platform::S_OK);
    ASSERT_EQ(platform::RegisterClass(kScheduleObjectClassInfo, platform::RuntimeModulePath()), platform::S_OK);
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
