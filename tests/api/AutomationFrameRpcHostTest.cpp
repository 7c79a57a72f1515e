// The remote mode end to end: a server object of this process bound through
// a token to tolvane-rpc-host, which serves a second installation. Binding
// takes the remote settings record in (Python checks that its text inflates
// to the 31632-byte record), Save sends the local copy back so that only
// the remote settings.cfg changes, and the local files stay as they were.
// Also the host's own rules: loopback only, Basic authentication, handles
// per session, a log without values.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/APIObject.h"
#include "api/ApiTestSupport.h"
#include "api/AutomationFrame.h"
#include "core/StructureUnit.h"
#include "foundation/HTTPClientUnit.h"
#include "platform/Process.h"
#include "support/TestSupport.h"
#include "api/RpcHost.h"

namespace {

using platform::Variant;

// The host name (offset 0, a short string) of a stored settings.cfg.
std::string StoredHostName(const std::string& settingsFile) {
  std::string bytes = testsupport::ReadWholeFile(settingsFile);
  if (bytes.size() != kServerSettingsSize) return "<size " + std::to_string(bytes.size()) + ">";
  ScrambleRecord(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size(), 0);
  return bytes.substr(1, uint8_t(bytes[0]));
}

class AutomationFrameRpcHost : public apitest::PropertyTableTest {
protected:
  void SetUp() override {
    PropertyTableTest::SetUp();
    SetHTTPWaitForTest(5000);
  }
  void TearDown() override {
    SetHTTPWaitForTest(0);
    PropertyTableTest::TearDown();
  }
  // An installation with the constants file and the given host name.
  void MakeInstallation(const std::string& folder, const std::string& hostName) {
    std::filesystem::create_directories(folder + "/api/c");
    std::filesystem::copy_file(GeneratedConstants(), folder + "/api/c/apiconst.h");
    ASSERT_EQ(Init(folder.c_str()), -4);
    ASSERT_EQ(SaveConfig(), 0);
    ASSERT_EQ(Init(folder.c_str()), 0);
    ASSERT_EQ(SetConfigSetting(11, hostName.data(), int32_t(hostName.size())), 0);
    ASSERT_EQ(SaveConfig(), 0);
  }
};

TEST_F(AutomationFrameRpcHost, BindPullAndSaveReachOnlyTheRemoteInstallation) {
  const std::string remote = install_.Lx("remote"), local = install_.Lx("local");
  MakeInstallation(remote, "remote.host");
  ResetState();
  MakeInstallation(local, "local.host");
  ASSERT_EQ(Init(local.c_str()), 0);
  const std::string localSettings = local + "/config/settings.cfg";
  const std::string remoteSettings = remote + "/config/settings.cfg";
  const std::string localBefore = testsupport::ReadWholeFile(localSettings);
  ASSERT_EQ(StoredHostName(localSettings), "local.host");

  install_.Put("password", "s3cret\n");
  chmod(install_.Lx("password").c_str(), 0600);
  RpcHost host;
  ASSERT_TRUE(host.Start({"-i", remote, "--user", "admin", "--password-file", install_.Lx("password"), "--log",
                          install_.Lx("rpc.log")}));

  auto token = platform::RefPtr<TTokenObject>::Adopt(static_cast<TTokenObject*>(CreateTokenObject()));
  token->SetURL("http://admin:s3cret@127.0.0.1:" + std::to_string(host.Port()));
  auto api = platform::RefPtr<platform::AutoObject>::Adopt(CreateAPIObject());
  ASSERT_EQ(platform::PutProperty(api.get(), "TokenHandle", Variant::Int(token->Handle())), platform::S_OK)
      << platform::ErrorText();
  Variant v;
  ASSERT_EQ(platform::GetProperty(api.get(), "TokenHandle", v), platform::S_OK);
  ASSERT_EQ(v.intValue(), token->Handle());
  EXPECT_EQ(token->Counter(), 1);

  // The remote record is the process's now, taken in without a change mark.
  EXPECT_EQ(GetText(11), "remote.host");
  EXPECT_TRUE(ServerSettingsForeign());
  EXPECT_FALSE(ConfigurationChanged());

  // The record's text as the remote server gives it: Python inflates it to
  // the whole record.
  const Variant name = Variant::Utf8("C_Backup");
  // The bound object's twin has handle 1 in this session.
  const std::string text = token->CallRemoteMethod(1, "GetProperty", std::span<const Variant>(&name, 1));
  install_.Put("record.txt", text);
  install_.Put("inflate.py",
               "import base64, sys, zlib\n"
               "rec = zlib.decompress(base64.b64decode(open(sys.argv[1]).read()))\n"
               "print(len(rec), rec[1:1 + rec[0]].decode('latin-1'))\n");
  std::string out;
  ASSERT_EQ(testsupport::RunProgram({"/usr/bin/python3", install_.Lx("inflate.py"), install_.Lx("record.txt")}, out),
            0)
      << out;
  EXPECT_EQ(out, "31632 remote.host\n");

  // Done and a local save leave the local file alone.
  Done();
  EXPECT_EQ(SaveConfig(), kApiFailed);
  EXPECT_EQ(testsupport::ReadWholeFile(localSettings), localBefore);

  // An edit of the local copy goes to the remote server with Save only.
  ASSERT_EQ(SetText(11, "edited.host"), 0);
  EXPECT_EQ(StoredHostName(remoteSettings), "remote.host");
  ASSERT_EQ(platform::InvokeByName(api.get(), "Save", platform::kInvokeMethod, {}, &v), platform::S_OK)
      << platform::ErrorText();
  EXPECT_EQ(v.type(), platform::VarType::Bool);
  EXPECT_EQ(v.intValue(), -1);
  EXPECT_EQ(StoredHostName(remoteSettings), "edited.host");
  EXPECT_EQ(testsupport::ReadWholeFile(localSettings), localBefore);
  Done();
  EXPECT_EQ(testsupport::ReadWholeFile(localSettings), localBefore);

  // A remote call of a member: the domain index through the twin.
  const Variant domain = Variant::Utf8("nowhere.example");
  EXPECT_EQ(token->CallRemoteMethod(1, "GetDomainIndex", std::span<const Variant>(&domain, 1)), "-1");
  // No TokenHandle put on the host's side; a fault reads as "".
  const Variant five = Variant::Int(5);
  EXPECT_EQ(token->CallRemoteMethod(1, "TokenHandle", std::span<const Variant>(&five, 1)), "");

  // Unbinding frees the twin; the local files load again with Init.
  ASSERT_EQ(platform::PutProperty(api.get(), "TokenHandle", Variant::Int(0)), platform::S_OK);
  EXPECT_EQ(token->Counter(), 0);
  ASSERT_EQ(Init(local.c_str()), 0);
  EXPECT_EQ(GetText(11), "local.host");
  EXPECT_FALSE(ServerSettingsForeign());

  // The log: one line per call, member and count only, mode 0600.
  const std::string log = testsupport::ReadWholeFile(install_.Lx("rpc.log"));
  EXPECT_EQ(log,
            "0->Create 1\n1->GetProperty 1\n1->GetProperty 1\n1->SetProperty 2\n1->Save 0\n1->GetDomainIndex 1\n"
            "1->TokenHandle 1\n1->Free 0\n");
  struct stat st{};
  ASSERT_EQ(stat(install_.Lx("rpc.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AutomationFrameRpcHost, SessionsCredentialsAndRefusals) {
  const std::string remote = install_.Lx("remote");
  MakeInstallation(remote, "remote.host");
  install_.Put("password", "pw");
  chmod(install_.Lx("password").c_str(), 0600);
  RpcHost host;
  ASSERT_TRUE(host.Start({"-i", remote, "--user", "u", "--password-file", install_.Lx("password"), "--allow",
                          "TolvaneServer.TokenObject"}));
  const std::string base = "127.0.0.1:" + std::to_string(host.Port());
  const auto newToken = [](const std::string& url) {
    auto token = platform::RefPtr<TTokenObject>::Adopt(static_cast<TTokenObject*>(CreateTokenObject()));
    token->SetURL(url);
    return token;
  };
  auto one = newToken("u:pw@" + base);
  const Variant progId = Variant::Utf8("TolvaneServer.TokenObject");
  ASSERT_EQ(one->CallRemoteMethod(0, "Create", std::span<const Variant>(&progId, 1)), "1");
  // A property with as many arguments as its put: put; without: get.
  const Variant url = Variant::Utf8("x<y");
  EXPECT_EQ(one->CallRemoteMethod(1, "URL", std::span<const Variant>(&url, 1)), "");
  EXPECT_EQ(one->CallRemoteMethod(1, "url", {}), "x<y");
  EXPECT_EQ(one->CallRemoteMethod(1, "Counter", {}), "0");
  EXPECT_EQ(one->CallRemoteMethod(1, "NoSuchMember", {}), "");

  // Another session does not see the first one's handles.
  auto two = newToken("u:pw@" + base);
  EXPECT_EQ(two->CallRemoteMethod(1, "url", {}), "");
  // Classes not served, and unknown ProgIDs, answer 0.
  for (const char* name : {"TolvaneServer.ScheduleObject", "TolvaneServer.Nothing", ""}) {
    const Variant p = Variant::Utf8(name);
    EXPECT_EQ(two->CallRemoteMethod(0, "Create", std::span<const Variant>(&p, 1)), "0") << name;
  }
  // Wrong or missing credentials: 401, an empty reply.
  EXPECT_EQ(newToken("u:wrong@" + base)->CallRemoteMethod(0, "Create", std::span<const Variant>(&progId, 1)), "");
  EXPECT_EQ(newToken(base)->CallRemoteMethod(0, "Create", std::span<const Variant>(&progId, 1)), "");
  // Freed handles are gone.
  EXPECT_EQ(one->CallRemoteMethod(1, "Free", {}), "");
  EXPECT_EQ(one->CallRemoteMethod(1, "url", {}), "");

  // The IPv6 loopback serves the same way.
  RpcHost v6;
  ASSERT_TRUE(v6.Start({"-i", remote, "--listen", "[::1]:0", "--allow", "TolvaneServer.TokenObject"}));
  install_.Put("v6.py",
               "import http.client, sys\n"
               "c = http.client.HTTPConnection('::1', int(sys.argv[1]))\n"
               "c.request('POST', '/rpc/', '<methodCall><methodName>0-&gt;Create</methodName><params><param>'\n"
               "          '<value>TolvaneServer.TokenObject</value></param></params></methodCall>')\n"
               "print(c.getresponse().read().decode())\n");
  std::string reply;
  ASSERT_EQ(testsupport::RunProgram({"/usr/bin/python3", install_.Lx("v6.py"), std::to_string(v6.Port())}, reply),
            0)
      << reply;
  EXPECT_NE(reply.find("<methodResponse><params><param><value>1</value></param></params></methodResponse>"),
            std::string::npos)
      << reply;

  // Bad use: exit 2.
  install_.Put("open-password", "pw");
  chmod(install_.Lx("open-password").c_str(), 0644);
  const std::vector<std::vector<std::string>> refused = {
      {"-i", remote, "--listen", "0.0.0.0:0"},
      {"-i", remote, "--listen", "192.0.2.1:0"},
      {"-i", remote, "--listen", "127.0.0.1:0", "--user", "u", "--password-file", install_.Lx("open-password")},
      {"-i", remote, "--listen", "127.0.0.1:0", "--user", "u"},
      {"-i", remote},
  };
  for (const auto& args : refused) {
    std::vector<std::string> argv = {RpcHostProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    EXPECT_EQ(testsupport::RunProgram(argv, output, 10000), 2) << args.back() << output;
  }
}

}  // namespace
