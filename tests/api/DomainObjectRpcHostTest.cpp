// The domain and remote-account objects end to end: bound through a token to
// tolvane-rpc-host serving a second installation. The record comes over at
// Open / New, edits stay in the local copy until Save, the server-side ids
// and the store members run over there, the local installation never
// changes, and the host's log holds the request sequence without values.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "api/ApiTestSupport.h"
#include "api/AutomationFrame.h"
#include "api/AutomationRegistration.h"
#include "api/DomainObject.h"
#include "api/RemoteAccountObject.h"
#include "core/AccountUnit.h"
#include "core/RemoteAccountUnit.h"
#include "foundation/HTTPClientUnit.h"
#include "platform/CodePage.h"
#include "platform/Process.h"
#include "support/AccountTestSupport.h"
#include "support/TestSupport.h"
#include "tolvane/api.h"
#include "api/RpcHost.h"

namespace fs = std::filesystem;
using platform::Variant;

namespace {

// Every file below folder with its contents.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  // The map is keyed by path and holds the bytes, so comparing two snapshots shows a file added,
  // removed or changed. Directories are skipped, so an empty one makes no difference.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) files[e.path().string()] = testsupport::ReadWholeFile(e.path().string());
  return files;
}

// Fixture for a test that uses two installations in one process. The library's state is global, so
// a folder becomes the current installation through MakeInstallation, and SetUp and TearDown both
// clear the account state and API variables to keep tests apart.
class DomainObjectRpcHost : public apitest::ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    ClearAccountStateForTest();
    ResetAPIVariablesForTest();
    SetHTTPWaitForTest(5000);
    InstallAutomationFactories();
  }
  void TearDown() override {
    SetHTTPWaitForTest(0);
    ClearAccountStateForTest();
    ResetAPIVariablesForTest();
    ApiTest::TearDown();
  }
  // Leaves folder as the process's current installation. The first Init is expected to answer -4
  // because the folder holds only apiconst.h; SaveConfig then writes the configuration, and the
  // second Init loads it with 0.
  void MakeInstallation(const std::string& folder) {
    fs::create_directories(folder + "/api/c");
    fs::copy_file(testsupport::BuildDir() + "/lib/api/c/apiconst.h", folder + "/api/c/apiconst.h");
    ASSERT_EQ(Init(folder.c_str()), -4);
    ASSERT_EQ(SaveConfig(), 0);
    ASSERT_EQ(Init(folder.c_str()), 0);
  }
  // kInvokeMethodOrGet lets one helper serve methods and property reads. A failed call is recorded
  // without stopping the test, and the caller goes on with whatever result holds.
  static Variant Call(platform::AutoObject* o, const char* member, std::vector<Variant> args = {}) {
    Variant result;
    const platform::HRESULT hr = platform::InvokeByName(o, member, platform::kInvokeMethodOrGet, args, &result);
    EXPECT_EQ(hr, platform::S_OK) << member << ": " << platform::ErrorText();
    return result;
  }
  static Variant Str(std::string_view s) { return Variant::Utf8(s); }
  static std::string Text(const Variant& v) { return platform::Utf8FromWide(v.stringValue()); }
};

TEST_F(DomainObjectRpcHost, ChangesReachTheRemoteInstallationAtSaveOnly) {
  const std::string remote = install_.Lx("remote"), local = install_.Lx("local");
  MakeInstallation(remote);
  {
    // Seeds the remote side directly through the API while it is still the current installation.
    TDomainSettings d;
    TDomainSettings::kFreeText.Set(d.bytes, "remote text");
    ASSERT_EQ(AddDomain("a.test", d.bytes.data(), int32_t(kDomainSettingsSize)), 0);
    // AddUser answers the new account's index, so 0 means the first account of the domain.
    ASSERT_EQ(AddUser("a.test", accounttest::User("joe", "Secret7").bytes.data(), int32_t(kUserSettingsSize)), 0);
    ASSERT_EQ(SetDomainIP(0, "192.0.2.5", 9), 0);
  }
  // Lets go of the remote installation before the local one is made; from here on only its files
  // matter, and the host loads them through -i.
  ResetState();
  ClearAccountStateForTest();
  MakeInstallation(local);
  // Both snapshots are taken before the host starts, so anything it writes to the remote config
  // before Save would show up too.
  const auto localBefore = Snapshot(local);
  const auto remoteBefore = Snapshot(remote + "/config");

  RpcHost host;
  ASSERT_TRUE(host.Start({"-i", remote, "--log", install_.Lx("rpc.log")}));
  auto token = platform::RefPtr<TTokenObject>::Adopt(static_cast<TTokenObject*>(CreateTokenObject()));
  // The port is known only once the host has started.
  token->SetURL("http://127.0.0.1:" + std::to_string(host.Port()));

  // The domain object.
  auto domain = platform::RefPtr<platform::AutoObject>::Adopt(CreateDomainObject());
  // Binding sends the remote Create, and the token counts the bound object. The host numbers this
  // twin 1, the prefix of its lines in the log.
  ASSERT_EQ(platform::PutProperty(domain.get(), "TokenHandle", Variant::Int(token->Handle())), platform::S_OK);
  ASSERT_EQ(token->Counter(), 1);
  EXPECT_TRUE(Call(domain.get(), "Open", {Str("a.test")}).boolValue());
  EXPECT_EQ(Text(Call(domain.get(), "GetProperty", {Str("D_Setting0")})), "remote text");  // the pulled copy
  EXPECT_EQ(Text(Call(domain.get(), "GetProperty", {Str("D_Setting37")})), "192.0.2.5");  // over there
  EXPECT_EQ(Call(domain.get(), "GetAccountCount").intValue(), 1);
  // The list ends in a NUL after the last semicolon: "joe;" plus NUL is 5 characters. The explicit
  // length keeps the literal from being cut at that NUL.
  EXPECT_EQ(Text(Call(domain.get(), "GetAccountList")), std::string("joe;\0", 5));
  EXPECT_EQ(Call(domain.get(), "GetAccountIndexByAlias", {Str("joe")}).intValue(), 0);
  // Changes only the local copy. The SetProperty line in the log comes from the push that Save
  // makes first.
  EXPECT_TRUE(Call(domain.get(), "SetProperty", {Str("D_Setting0"), Str("edited")}).boolValue());
  EXPECT_EQ(Snapshot(remote + "/config"), remoteBefore);
  EXPECT_TRUE(Call(domain.get(), "Save").boolValue());
  EXPECT_NE(Snapshot(remote + "/config"), remoteBefore);

  // A second object reads the edit back over there.
  auto second = platform::RefPtr<platform::AutoObject>::Adopt(CreateDomainObject());
  ASSERT_EQ(platform::PutProperty(second.get(), "TokenHandle", Variant::Int(token->Handle())), platform::S_OK);
  EXPECT_TRUE(Call(second.get(), "Open", {Str("a.test")}).boolValue());
  EXPECT_EQ(Text(Call(second.get(), "GetProperty", {Str("D_Setting0")})), "edited");
  // Released here so that its Free is logged before the next Create; the expected log depends on
  // this order.
  second.Reset();

  // The remote-account object: a new record appended over there at Save.
  auto ra = platform::RefPtr<platform::AutoObject>::Adopt(CreateRemoteAccountObject());
  ASSERT_EQ(platform::PutProperty(ra.get(), "TokenHandle", Variant::Int(token->Handle())), platform::S_OK);
  EXPECT_TRUE(Call(ra.get(), "New").boolValue());
  EXPECT_TRUE(Call(ra.get(), "SetProperty", {Str("RA_Account"), Str("box")}).boolValue());
  // Count is asked over there, so the unsaved record is not included yet.
  EXPECT_EQ(Call(ra.get(), "Count").intValue(), 0);
  EXPECT_TRUE(Call(ra.get(), "Save").boolValue());
  EXPECT_EQ(Call(ra.get(), "Count").intValue(), 1);
  // Opening index 0 pulls the saved record back, so the two reads below are answered from the copy
  // and leave no log lines.
  EXPECT_TRUE(Call(ra.get(), "Open", {Variant::Int(0)}).boolValue());
  EXPECT_EQ(Text(Call(ra.get(), "GetProperty", {Str("RA_Account")})), "box");
  EXPECT_EQ(Text(Call(ra.get(), "GetProperty", {Str("RA_Domain")})), "a.test");  // Save's default over there
  // Releasing the objects frees their twins, 3 before 1 as in the log, and brings the token's
  // counter back to 0.
  ra.Reset();
  domain.Reset();
  EXPECT_EQ(token->Counter(), 0);

  // Locally nothing changed.
  EXPECT_EQ(Snapshot(local), localBefore);
  EXPECT_EQ(GetDomainCount(), 0);
  EXPECT_EQ(GetRACount(), 0);
  // The host's log: the request sequence; never a password or a record.
  const std::string log = testsupport::ReadWholeFile(install_.Lx("rpc.log"));
  // Each line is the twin's number, the member and its argument count; Create goes to 0 because no
  // twin exists yet. "1->SetProperty 2" is the push: the property id and the record text. Reads
  // answered by the copy must not appear, so an extra round trip fails this comparison.
  EXPECT_EQ(log,
            "0->Create 1\n1->Open 1\n1->GetProperty 1\n1->GetProperty 1\n1->GetAccountCount 0\n"
            "1->GetAccountList 0\n1->GetAccountIndexByAlias 1\n1->SetProperty 2\n1->Save 0\n"
            "0->Create 1\n2->Open 1\n2->GetProperty 1\n2->Free 0\n"
            "0->Create 1\n3->New 0\n3->GetProperty 1\n3->Count 0\n3->SetProperty 2\n3->Save 0\n3->Count 0\n"
            "3->Open 1\n3->GetProperty 1\n3->Free 0\n1->Free 0\n");
  EXPECT_EQ(log.find("Secret7"), std::string::npos);
  EXPECT_EQ(log.find("edited"), std::string::npos);
}

}  // namespace
