// The server object bound to a token: against a Python http.server that
// reads each request with xmlrpc.client.loads, records the method and its
// parameters and answers from a reply table the test rewrites between calls.
// The bind and its settings pull, the members forwarded as they are (name,
// parameters, reply conversion), the push of Save, the members that stay
// local, and unbinding.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "api/APIObjectTestSupport.h"
#include "core/DatabaseBackEnd.h"
#include "platform/Process.h"
#include "support/FakeService.h"
#include "support/PythonPeer.h"
#include "api/RecorderPeer.h"

namespace fs = std::filesystem;
using namespace apiobjecttest;

namespace {

class APIObjectRemote : public APIObjectTest {
protected:
  void SetUp() override {
    APIObjectTest::SetUp();
    ASSERT_TRUE(peer_.Start({dir_.Lx("log"), dir_.Lx("replies")}));
    token_ = RefPtr<IDispatch>::Adopt(static_cast<IDispatch*>(CreateTokenObject()));
    ASSERT_EQ(platform::PutProperty(token_.get(), "URL", Str("127.0.0.1:" + std::to_string(peer_.Port()))),
              platform::S_OK);
    Variant handle;
    ASSERT_EQ(platform::GetProperty(token_.get(), "TokenHandle", handle), platform::S_OK);
    handle_ = handle.intValue();
    ASSERT_GT(handle_, 0);
  }
  void TearDown() override {
    api_.Reset();
    token_.Reset();
    APIObjectTest::TearDown();
  }

  void Reply(const std::map<std::string, std::string>& table) {
    std::string text;
    for (const auto& [k, v] : table) text += k + "\t" + v + "\n";
    dir_.Put("replies", text);
  }
  // The requests since the last call, "method<TAB>param..." each.
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    std::istringstream in(testsupport::ReadWholeFile(dir_.Lx("log")));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    fs::remove(dir_.Lx("log"));
    return out;
  }
  // The settings record's text form, as the remote server would send it.
  static std::string RecordText() {
    std::string text(65536, '\0');
    int32_t len = int32_t(text.size());
    const int32_t n = GetConfigSetting(4097, text.data(), &len);
    text.resize(size_t(std::max(n, 0)));
    return text;
  }

  // Binds the server object; the remote record carries setting 11 = "remote".
  void Bind() {
    ASSERT_EQ(SetText(11, "remote"), 0);
    const std::string record = RecordText();
    ASSERT_FALSE(record.empty());
    ASSERT_EQ(SetText(11, "local"), 0);
    Reply({{"GetProperty", record}});
    ASSERT_EQ(platform::PutProperty(api_.get(), "TokenHandle", Variant::Int(handle_)), platform::S_OK);
    EXPECT_EQ(Requests(), (std::vector<std::string>{"0->Create\tTolvaneServer.APIObject", "17->GetProperty\tC_Backup"}));
  }

  testsupport::TempDir dir_{"tolvane-apiremote"};
  testsupport::PythonPeer peer_{kRecorderPeer};
  RefPtr<IDispatch> token_;
  int32_t handle_ = 0;
};

TEST_F(APIObjectRemote, BindingPullsTheRemoteSettingsAndUnbindingFreesTheTwin) {
  Bind();
  EXPECT_EQ(Call("TokenHandle", {}, platform::kInvokeGet).intValue(), handle_);
  EXPECT_EQ(GetText(11), "remote");
  Variant counter;
  ASSERT_EQ(platform::GetProperty(token_.get(), "Counter", counter), platform::S_OK);
  EXPECT_EQ(counter.intValue(), 1);
  ASSERT_EQ(platform::PutProperty(api_.get(), "TokenHandle", Variant::Int(0)), platform::S_OK);
  EXPECT_EQ(Requests(), std::vector<std::string>{"17->Free"});
  EXPECT_EQ(Call("TokenHandle", {}, platform::kInvokeGet).intValue(), 0);
  // A handle that names no token binds nothing.
  ASSERT_EQ(platform::PutProperty(api_.get(), "TokenHandle", Variant::Int(handle_ + 1000)), platform::S_OK);
  EXPECT_EQ(Call("TokenHandle", {}, platform::kInvokeGet).intValue(), 0);
  EXPECT_EQ(Requests(), std::vector<std::string>{});
}

struct ForwardCase {
  const char* member;
  std::vector<Variant> args;
  const char* reply;
  std::string request;  // after "17->"
  Variant expected;
};

TEST_F(APIObjectRemote, MembersForwardTheirArgumentsAndConvertTheReply) {
  Bind();
  const std::vector<ForwardCase> cases = {
      {"Init", {Str("C:\\Server\\")}, "1", "Init\tC:\\Server\\", Variant::Bool(true)},
      {"BackupConfig", {Str("b.zip")}, "256", "BackupConfig\tb.zip", Variant::Bool(false)},  // integer kind
      {"QuarantineAuthorize", {Str("f")}, "256", "QuarantineAuthorize\tf", Variant::Bool(true)},  // Boolean kind
      {"QuarantineAdd", {Str("r"), Str("e"), Str("s")}, "True", "QuarantineAdd\tr\te\ts", Variant::Bool(true)},
      // Mended: the count is the remote server's.
      {"GetDomainCount", {}, "5", "GetDomainCount", Variant::Int(5)},
      {"GetDomainIndex", {Str("a<b")}, "-1", "GetDomainIndex\ta<b", Variant::Int(-1)},
      {"GetDomainList", {}, "a.com;b.com;", "GetDomainList", Str("a.com;b.com;")},
      {"GetDomain", {Variant::Int(3)}, "x.com", "GetDomain\t3", Str("x.com")},
      {"ETRNNow", {Variant::Int(7)}, "", "ETRNNow\t7", Variant()},
      {"CheckDNSServer", {Str("192.0.2.53")}, "1", "CheckDNS\t192.0.2.53", Variant::Bool(true)},
      {"CreateTables", {Variant::Int(5), Str("conn")}, "0", "CreateTables\t5\tconn", Variant::Bool(false)},
      {"Migration_MigrateMessages", {Variant::Bool(true), Str("u"), Str("p"), Str("d"), Str("")}, "1",
       "Migration_MigrateMessages\tTrue\tu\tp\td\t", Variant::Bool(true)},
      {"Migration_Finish", {}, "2", "Migration_Finish", Variant::Int(2)},
      {"SMSHTTP", {Str("text")}, "1", "SMSHTTP\ttext\tFalse", Variant::Bool(true)},
      {"SyncMLPush", {Str("1"), Str(""), Str("3"), Str("4")}, "pushed", "SyncMLPush\t1\t\t3\t4", Str("pushed")},
      {"PostServiceMessage", {Variant::Int(1), Variant::Int(2), Variant::Int(3), Variant::Int(4)}, "",
       "PostServiceMessage\t1\t2\t3\t4", Variant()},
      {"MakePrimaryDomain", {Str("d.com")}, "true", "MakePrimaryDomain\td.com", Variant::Bool(true)},
      {"LastErr", {}, "-7", "LastErr", Variant::Int(-7)},
  };
  for (const ForwardCase& c : cases) {
    SCOPED_TRACE(c.member);
    Reply({{c.request.substr(0, c.request.find('\t')), c.reply}});
    Variant result;
    const std::vector<Variant> args = c.args;
    ASSERT_EQ(platform::InvokeByName(api_.get(), c.member, platform::kInvokeMethodOrGet, args, &result),
              platform::S_OK)
        << platform::ErrorText();
    EXPECT_EQ(Requests(), std::vector<std::string>{"17->" + c.request});
    EXPECT_EQ(result.type(), c.expected.type());
    if (c.expected.type() == VarType::String)
      EXPECT_EQ(Utf8(result), Utf8(c.expected));
    else
      EXPECT_EQ(result.intValue(), c.expected.intValue());
  }
  // Nothing local happened: no service was told anything.
  EXPECT_TRUE(Calls().empty());
  // A reply that is no number fails a Boolean or integer member.
  Reply({{"Init", "abc"}});
  EXPECT_EQ(TryCall("Init", {Str("x")}), platform::E_UNEXPECTED);
}

TEST_F(APIObjectRemote, TheRemoteRecordNeverReachesTheLocalFiles) {
  Bind();
  ASSERT_EQ(platform::PutProperty(api_.get(), "TokenHandle", Variant::Int(0)), platform::S_OK);
  Requests();
  // Unbound again, the process still holds the remote record: a local save
  // is refused until the local settings are loaded again.
  const std::string before = testsupport::ReadWholeFile(Inst("config/settings.cfg"));
  EXPECT_FALSE(Bool("Save"));
  EXPECT_EQ(LastErr(), -1);
  EXPECT_EQ(testsupport::ReadWholeFile(Inst("config/settings.cfg")), before);
  EXPECT_TRUE(Bool("Init", {Str(Inst())}));
  EXPECT_NE(GetText(11), "remote");
  EXPECT_TRUE(Bool("Save"));
}

TEST_F(APIObjectRemote, SavePushesTheLocalCopyAndTheRemoteSaveAnswers) {
  Bind();
  ASSERT_TRUE(Bool("SetProperty", {Str("c_setting11"), Str("edited while bound")}));
  EXPECT_EQ(Requests(), std::vector<std::string>{});  // not a server-side identifier
  const std::string pushed = RecordText();
  const auto before = fs::last_write_time(Inst("config/settings.cfg"));
  Reply({{"Save", "1"}});
  EXPECT_TRUE(Bool("Save"));
  EXPECT_EQ(Requests(), (std::vector<std::string>{"17->SetProperty\tC_Backup\t" + pushed, "17->Save"}));
  Reply({{"Save", "0"}});
  EXPECT_FALSE(Bool("Save"));
  Requests();
  // The local settings file was not written by either save.
  EXPECT_EQ(fs::last_write_time(Inst("config/settings.cfg")), before);
}

TEST_F(APIObjectRemote, ServerSidePropertiesGoRemoteAndLocalMembersStayLocal) {
  Bind();
  Reply({{"GetProperty", "3600"}, {"SetProperty", "True"}});
  EXPECT_EQ(Utf8(Call("GetProperty", {Str("C_Setting4099")})), "3600");
  EXPECT_TRUE(Bool("SetProperty", {Variant::Int(326), Str("remote text")}));
  EXPECT_EQ(Requests(), (std::vector<std::string>{"17->GetProperty\tC_Setting4099", "17->SetProperty\t326\tremote text"}));
  // Local identifiers, and the members without a remote branch.
  EXPECT_EQ(Utf8(Call("GetProperty", {Str("c_setting11")})), "remote");
  Call("CryptData", {Str("SYNCML-DES"), Str("k"), Str("d"), Variant::Bool(true)});
  Call("LocateString", {Str("c_setting11")});
  EXPECT_FALSE(Utf8(Call("GetProperties", {Str("c_setting1*")})).empty());
  EXPECT_EQ(Requests(), std::vector<std::string>{});
}

TEST_F(APIObjectRemote, OpenDomainHandsTheTokenToTheDomainObject) {
  RegisterDomainAndScheduleClasses();
  Bind();
  Reply({{"Open", "1"}, {"LastErr", "0"}});
  Variant opened = Call("OpenDomain", {Str("yes.example")});
  ASSERT_EQ(opened.type(), VarType::Object);
  EXPECT_EQ(CallOn(opened.objectValue(), "TokenHandle").intValue(), handle_);
  // The domain object's twin is made, opened and its record pulled; its
  // LastErr is this object's.
  EXPECT_EQ(Requests(), (std::vector<std::string>{"0->Create\tTolvaneServer.DomainObject", "17->Open\tyes.example",
                                                  "17->GetProperty\tD_Backup", "17->LastErr"}));
  Reply({{"Open", "0"}, {"LastErr", "-1"}});
  EXPECT_TRUE(Call("OpenDomain", {Str("no.example")}).IsEmpty());
  EXPECT_EQ(Requests(), (std::vector<std::string>{"0->Create\tTolvaneServer.DomainObject", "17->Open\tno.example",
                                                  "17->GetProperty\tD_Backup", "17->LastErr", "17->Free"}));
  Call("LastErr", {}, platform::kInvokeGet);
}

TEST_F(APIObjectRemote, DoneGoesRemoteAndLeavesTheLocalLibrary) {
  Bind();
  fs::copy_file(testsupport::BuildDir() + "/fakes/db.so", Inst("db.so"));
  ASSERT_TRUE(LoadDatabaseLibrary());
  Call("Done");
  EXPECT_EQ(Requests(), std::vector<std::string>{"17->Done"});
  // The local back end is let go; the local library is not finished.
  EXPECT_FALSE(DatabaseLibraryLoaded());
  // An unreachable server: Boolean members fail, text members give "".
  ASSERT_EQ(platform::PutProperty(token_.get(), "URL", Str("127.0.0.1:1")), platform::S_OK);
  EXPECT_EQ(TryCall("Save", {}), platform::E_UNEXPECTED);
  EXPECT_EQ(Utf8(Call("GetDomainList")), "");
}

// Against tolvane-rpc-host serving a second installation with two domains:
// the bound object reads the remote list and count, and its Save writes the
// pushed record into the remote settings.cfg only.
class APIObjectRpcHost : public APIObjectTest {
protected:
  void SetUp() override {
    APIObjectTest::SetUp();
    const std::string remote = other_.Lx("inst");
    other_.Put("inst/api/c/apiconst.h", testsupport::ReadWholeFile(Inst("api/c/apiconst.h")));
    ASSERT_EQ(Init(remote.c_str()), -4);
    ASSERT_EQ(SetText(11, "remote-host"), 0);
    ASSERT_EQ(SaveConfig(), 0);
    ASSERT_EQ(Init(remote.c_str()), 0);
    std::string rec(1177, '\0');
    ASSERT_EQ(AddDomain("r1.example", rec.data(), 1177), 0);
    ASSERT_EQ(AddDomain("r2.example", rec.data(), 1177), 0);
    ASSERT_EQ(Init(Inst().c_str()), 0);
    ASSERT_EQ(GetDomainCount(), 0);

    platform::ProcessOptions options;
    options.argv = {testsupport::BuiltProgram("tolvane-rpc-host"), "-i", remote, "--listen", "127.0.0.1:0",
                    "--port-file", other_.Lx("port"), "--log", other_.Lx("calls.log")};
    ASSERT_TRUE(host_.Start(options));
    for (int i = 0; i < 1000 && testsupport::ReadWholeFile(other_.Lx("port")).empty(); ++i) {
      int code = 0;
      ASSERT_FALSE(host_.Wait(10, code)) << "the host ended: " << code;
    }
    const std::string port = testsupport::ReadWholeFile(other_.Lx("port"));
    ASSERT_FALSE(port.empty());
    token_ = RefPtr<IDispatch>::Adopt(static_cast<IDispatch*>(CreateTokenObject()));
    ASSERT_EQ(platform::PutProperty(token_.get(), "URL", Str("127.0.0.1:" + port)), platform::S_OK);
  }
  void TearDown() override {
    api_.Reset();
    token_.Reset();
    host_.Kill();
    APIObjectTest::TearDown();
  }
  int32_t TokenHandle() {
    Variant v;
    EXPECT_EQ(platform::GetProperty(token_.get(), "TokenHandle", v), platform::S_OK);
    return v.intValue();
  }

  testsupport::TempDir other_{"tolvane-rpcinst"};
  platform::ChildProcess host_;
  RefPtr<IDispatch> token_;
};

TEST_F(APIObjectRpcHost, BoundObjectWorksOnTheRemoteInstallation) {
  const std::string localBefore = testsupport::ReadWholeFile(Inst("config/settings.cfg"));
  ASSERT_EQ(platform::PutProperty(api_.get(), "TokenHandle", Variant::Int(TokenHandle())), platform::S_OK);
  EXPECT_EQ(Utf8(Call("GetProperty", {Str("c_setting11")})), "remote-host");
  EXPECT_EQ(Call("GetDomainCount").intValue(), 2);
  EXPECT_EQ(Ansi(Call("GetDomainList")), std::string("r1.example;r2.example;") + '\0');
  EXPECT_EQ(Call("GetDomainIndex", {Str("R2.example")}).intValue(), 1);
  EXPECT_EQ(LastErr(), 0);
  ASSERT_TRUE(Bool("SetProperty", {Str("c_setting11"), Str("pushed-from-afar")}));
  EXPECT_TRUE(Bool("Save"));
  ASSERT_EQ(platform::PutProperty(api_.get(), "TokenHandle", Variant::Int(0)), platform::S_OK);
  EXPECT_EQ(testsupport::ReadWholeFile(Inst("config/settings.cfg")), localBefore);

  // The remote installation holds the pushed record.
  ASSERT_EQ(Init(other_.Lx("inst").c_str()), 0);
  EXPECT_EQ(GetText(11), "pushed-from-afar");
  EXPECT_EQ(GetDomainCount(), 2);
  const std::string log = testsupport::ReadWholeFile(other_.Lx("calls.log"));
  EXPECT_NE(log.find("->SetProperty 2\n"), std::string::npos) << log;
  EXPECT_NE(log.find("->Save 0\n"), std::string::npos) << log;
  EXPECT_NE(log.find("->Free 0\n"), std::string::npos) << log;
}

}  // namespace
