// The account object bound to a token. Against a Python http.server that
// reads each request with xmlrpc.client.loads and answers from a table: the
// bind, New / Open / FindNext and their record pull, the push before Save
// (the pushed text inflated by Python and read with struct), server-side
// ids forwarded and the others kept local, the members forwarded as they
// are, the reply kinds, and Free at the end. End to end against
// tolvane-rpc-host serving a second installation: the request sequence in
// its log (without a password or a record), changes reaching its files
// only at Save.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ApiTestSupport.h"
#include "VariantText.h"
#include "api/AccountObject.h"
#include "api/AutomationRegistration.h"
#include "api/apivariables.h"
#include "core/AccountPasswords.h"
#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "foundation/HTTPClientUnit.h"
#include "platform/CodePage.h"
#include "platform/Process.h"
#include "support/AccountTestSupport.h"
#include "support/PythonPeer.h"
#include "support/TestSupport.h"
#include "api/RecorderPeer.h"
#include "api/RpcHost.h"

namespace {

namespace fs = std::filesystem;
using platform::HRESULT;
using platform::Variant;
using accounttest::User;
using U = TUserSettings::User;

using apitest::Ansi;
using apitest::kUserSize;
using apitest::Str;

// The record text ("U_Backup") of an account record.
std::string RecordText(const TUserSettings& record) {
  std::string text(16384, '\0');
  int32_t len = int32_t(text.size());
  const int32_t n = GetUserSetting(record.bytes.data(), kUserSize, 6, text.data(), &len, nullptr);
  text.resize(size_t(std::max(n, 0)));
  return text;
}

class AccountObjectRemote : public apitest::ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    ClearAccountStateForTest();
    ResetAPIVariablesForTest();
    InitInstallation();
    fs::create_directories(install_.Lx("api/c"));
    fs::copy_file(testsupport::BuildDir() + "/lib/api/c/apiconst.h", install_.Lx("api/c/apiconst.h"));
    InstallAutomationFactories();
    ASSERT_TRUE(peer_.Start({dir_.Lx("log"), dir_.Lx("replies")}));
    token_ = platform::RefPtr<TTokenObject>::Adopt(static_cast<TTokenObject*>(CreateTokenObject()));
    token_->SetURL("127.0.0.1:" + std::to_string(peer_.Port()));
    object_ = platform::RefPtr<platform::AutoObject>::Adopt(CreateAccountObject());
  }
  void TearDown() override {
    object_.Reset();
    token_.Reset();
    ClearAccountStateForTest();
    ResetAPIVariablesForTest();
    ApiTest::TearDown();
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
  Variant Call(const char* member, std::vector<Variant> args = {}) {
    Variant result;
    const HRESULT hr = platform::InvokeByName(object_.get(), member, platform::kInvokeMethodOrGet, args, &result);
    EXPECT_EQ(hr, platform::S_OK) << member << ": " << platform::ErrorText();
    return result;
  }
  TUserSettings Copy() {
    TUserSettings a;
    std::memcpy(a.bytes.data(), static_cast<TAccountObject*>(object_.get())->RecordForTest().data(), kUserSize);
    return a;
  }
  void Bind() {
    ASSERT_EQ(platform::PutProperty(object_.get(), "TokenHandle", Variant::Int(token_->Handle())), platform::S_OK);
    EXPECT_EQ(Requests(), std::vector<std::string>{"0->Create\tTolvaneServer.AccountObject"});
  }

  testsupport::TempDir dir_{"tolvane-accremote"};
  testsupport::PythonPeer peer_{kRecorderPeer};
  platform::RefPtr<TTokenObject> token_;
  platform::RefPtr<platform::AutoObject> object_;
};

TEST_F(AccountObjectRemote, OpeningMembersPullTheRecordAndSavePushesIt) {
  Bind();
  EXPECT_EQ(Call("TokenHandle").intValue(), token_->Handle());
  const std::string remoteText = RecordText(User("remote;r2", "rpw", "rbox"));
  ASSERT_FALSE(remoteText.empty());

  // New, Open and FindNext: the member, then the pull whatever it answered.
  struct Row {
    const char* member;
    std::vector<Variant> args;
    std::string reply;
    bool expected;
    std::string request;
  };
  const Row rows[] = {
      {"New", {Str("x@y.test")}, "1", true, "17->New\tx@y.test"},
      {"Open", {Str("joe")}, "0", false, "17->Open\tjoe"},
      {"Open", {Str("joe")}, "256", false, "17->Open\tjoe"},  // the integer kind: low 8 bits
      {"FindNext", {}, "-1", true, "17->FindNext"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    Reply({{row.member, row.reply}, {"GetProperty", remoteText}});
    EXPECT_EQ(Call(row.member, row.args).boolValue(), row.expected);
    EXPECT_EQ(Requests(), (std::vector<std::string>{row.request, "17->GetProperty\tU_Backup"}));
    EXPECT_EQ(TUserSettings::kAliases.Get(Copy().bytes), "remote;r2");
    EXPECT_EQ(U::kPassword.Get(Copy().bytes), "rpw");
  }

  // Ids other than 8, 224, 259 and 260 work on the copy.
  Reply({{"SetProperty", "True"}, {"GetProperty", "4096"}, {"Save", "1"}, {"LastErr", "-7"}});
  EXPECT_TRUE(Call("SetProperty", {Str("U_Name"), Str("Local name")}).boolValue());
  EXPECT_EQ(Ansi(Call("GetProperty", {Str("U_Password")})), "rpw");
  EXPECT_EQ(Ansi(Call("GetProperties", {Str("u_pass?ord")})), "u_password: rpw\r\n");
  EXPECT_EQ(Requests(), std::vector<std::string>{});
  EXPECT_TRUE(Call("SetProperty", {Str("U_FilterRules"), Str("<rules/>")}).boolValue());
  EXPECT_EQ(Ansi(Call("GetProperty", {Variant::Int(259)})), "4096");
  EXPECT_EQ(Ansi(Call("GetProperties", {Str("u_effectivequota")})), "u_effectivequota: 4096\r\n");
  EXPECT_EQ(Requests(), (std::vector<std::string>{"17->SetProperty\tU_FilterRules\t<rules/>", "17->GetProperty\t259",
                                                   "17->GetProperty\tu_effectivequota"}));

  // Save: the copy's text (its reply ignored), then Save.
  EXPECT_TRUE(Call("Save").boolValue());
  const std::vector<std::string> saved = Requests();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[1], "17->Save");
  ASSERT_EQ(saved[0].rfind("17->SetProperty\tU_Backup\t", 0), 0u);
  dir_.Put("pushed.txt", saved[0].substr(std::string("17->SetProperty\tU_Backup\t").size()));
  dir_.Put("read.py",
           "import base64, struct, sys, zlib\n"
           "rec = zlib.decompress(base64.b64decode(open(sys.argv[1]).read()))\n"
           "(n,) = struct.unpack_from('B', rec, 4)\n"
           "(a,) = struct.unpack_from('B', rec, 260)\n"
           "print(len(rec), rec[5:5 + n].decode('latin-1'), rec[261:261 + a].decode('latin-1'))\n");
  std::string out;
  ASSERT_EQ(testsupport::RunProgram({"/usr/bin/python3", dir_.Lx("read.py"), dir_.Lx("pushed.txt")}, out), 0) << out;
  EXPECT_EQ(out, "2848 Local name; remote;r2\n");  // "name;comment"

  // The members forwarded as they are, with their reply kinds.
  Reply({{"LastErr", "-7"}, {"AuthenticateUserHash", "1"}, {"FindInit", "true"}, {"Domain", "r.test"},
         {"ApplyTemplate", "256"}, {"ValidateUser", "0"}});
  EXPECT_EQ(Call("LastErr").intValue(), -7);
  EXPECT_TRUE(Call("AuthenticateUserHash", {Str("u"), Str("h"), Str("1.2.3.4"), Str("CRAM-MD5|c"), Variant::Int(3)})
                  .boolValue());
  EXPECT_TRUE(Call("FindInit", {Str("r.test")}).boolValue());
  EXPECT_EQ(Ansi(Call("Domain")), "r.test");
  EXPECT_TRUE(Call("ApplyTemplate", {Str("T")}).boolValue());  // the Boolean kind: 256 is true
  EXPECT_FALSE(Call("ValidateUser", {Variant::Int(-1)}).boolValue());
  Call("FindDone");
  EXPECT_EQ(Requests(), (std::vector<std::string>{"17->LastErr", "17->AuthenticateUserHash\tu\th\t1.2.3.4\tCRAM-MD5|c\t3",
                                                   "17->FindInit\tr.test", "17->Domain", "17->ApplyTemplate\tT",
                                                   "17->ValidateUser\t-1", "17->FindDone"}));
  // A reply that is no number fails a Boolean member.
  Reply({});
  Variant v;
  EXPECT_EQ(platform::InvokeByName(object_.get(), "Delete", platform::kInvokeMethod, {}, &v), platform::E_UNEXPECTED);
  Requests();

  // Destruction frees the twin.
  object_.Reset();
  EXPECT_EQ(Requests(), std::vector<std::string>{"17->Free"});
  EXPECT_EQ(token_->Counter(), 0);
}

// ---- End to end -----------------------------------------------------------------------

class AccountObjectRpcHost : public apitest::ApiTest {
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
  void MakeInstallation(const std::string& folder) {
    fs::create_directories(folder + "/api/c");
    fs::copy_file(testsupport::BuildDir() + "/lib/api/c/apiconst.h", folder + "/api/c/apiconst.h");
    ASSERT_EQ(Init(folder.c_str()), -4);
    ASSERT_EQ(SaveConfig(), 0);
    ASSERT_EQ(Init(folder.c_str()), 0);
  }
  Variant Call(platform::AutoObject* o, const char* member, std::vector<Variant> args = {}) {
    Variant result;
    const HRESULT hr = platform::InvokeByName(o, member, platform::kInvokeMethodOrGet, args, &result);
    EXPECT_EQ(hr, platform::S_OK) << member << ": " << platform::ErrorText();
    return result;
  }
};

TEST_F(AccountObjectRpcHost, ChangesReachTheRemoteInstallationAtSaveOnly) {
  const std::string remote = install_.Lx("remote"), local = install_.Lx("local");
  MakeInstallation(remote);
  TDomainSettings d;
  ASSERT_EQ(AddDomain("a.test", d.bytes.data(), int32_t(kDomainSettingsSize)), 0);
  ASSERT_EQ(AddUser("a.test", User("joe;joseph", "Secret7", "joebox").bytes.data(), kUserSize), 0);
  ResetState();
  ClearAccountStateForTest();
  MakeInstallation(local);
  ASSERT_EQ(GetUserCount("a.test"), -1);  // not a local domain
  const std::string remoteUsers = remote + "/config/a.test/users.cfg";
  const std::string remoteBefore = testsupport::ReadWholeFile(remoteUsers);
  ASSERT_FALSE(remoteBefore.empty());

  RpcHost host;
  ASSERT_TRUE(host.Start({"-i", remote, "--log", install_.Lx("rpc.log")}));
  auto token = platform::RefPtr<TTokenObject>::Adopt(static_cast<TTokenObject*>(CreateTokenObject()));
  token->SetURL("http://127.0.0.1:" + std::to_string(host.Port()));
  auto object = platform::RefPtr<platform::AutoObject>::Adopt(CreateAccountObject());
  ASSERT_EQ(platform::PutProperty(object.get(), "TokenHandle", Variant::Int(token->Handle())), platform::S_OK);
  ASSERT_EQ(token->Counter(), 1);

  EXPECT_TRUE(Call(object.get(), "Open", {Str("joseph@a.test")}).boolValue());
  EXPECT_EQ(Ansi(Call(object.get(), "EmailAddress")), "joe@a.test");
  EXPECT_EQ(Ansi(Call(object.get(), "GetProperty", {Str("U_Password")})), "Secret7");  // the pulled copy
  EXPECT_TRUE(Call(object.get(), "SetProperty", {Str("U_Name"), Str("Edited")}).boolValue());
  EXPECT_EQ(testsupport::ReadWholeFile(remoteUsers), remoteBefore);
  // A server-side id is read over there (the mailbox size, 0 bytes).
  EXPECT_EQ(Ansi(Call(object.get(), "GetProperty", {Str("U_MailboxSize")})), "0");
  EXPECT_TRUE(Call(object.get(), "Save").boolValue());
  EXPECT_NE(testsupport::ReadWholeFile(remoteUsers), remoteBefore);
  // A login over there, and the edit read back through a second object.
  EXPECT_TRUE(Call(object.get(), "AuthenticateUser", {Str("joebox"), Str("Secret7"), Str("127.0.0.1")}).boolValue());
  auto second = platform::RefPtr<platform::AutoObject>::Adopt(CreateAccountObject());
  ASSERT_EQ(platform::PutProperty(second.get(), "TokenHandle", Variant::Int(token->Handle())), platform::S_OK);
  EXPECT_TRUE(Call(second.get(), "Open", {Str("joe@a.test")}).boolValue());
  EXPECT_EQ(TUserSettings::kNameText.Get(
                TAccountRecordView(static_cast<TAccountObject*>(second.get())->RecordForTest().data(), kUserSize))
                .rfind("Edited", 0),
            0u);
  EXPECT_FALSE(Call(second.get(), "Open", {Str("nobody@a.test")}).boolValue());
  // The pull after the failed Open read the record over there, which set
  // the twin's last result again.
  EXPECT_EQ(Call(second.get(), "LastErr").intValue(), 0);
  second.Reset();
  object.Reset();
  EXPECT_EQ(token->Counter(), 0);

  // Locally nothing: still no such domain.
  EXPECT_EQ(GetUserCount("a.test"), -1);
  // The host's log: the request sequence, never a password or a record.
  const std::string log = testsupport::ReadWholeFile(install_.Lx("rpc.log"));
  EXPECT_EQ(log,
            "0->Create 1\n1->Open 1\n1->GetProperty 1\n1->EmailAddress 0\n1->GetProperty 1\n1->SetProperty 2\n"
            "1->Save 0\n1->AuthenticateUser 3\n0->Create 1\n2->Open 1\n2->GetProperty 1\n2->Open 1\n"
            "2->GetProperty 1\n2->LastErr 0\n2->Free 0\n1->Free 0\n");
  EXPECT_EQ(log.find("Secret7"), std::string::npos);
}

}  // namespace
