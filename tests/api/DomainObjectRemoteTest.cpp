// The domain object bound to a token, against a Python recorder peer that
// reads each request with xmlrpc.client.loads: Create, Open / New with the
// record pull, the push before Save, the server-side ids going remote while
// every other id stays on the copy, the members forwarded as they are, an
// account object bound to the same token, and Free.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "api/DomainObjectTestSupport.h"
#include "support/PythonPeer.h"
#include "tolvane/api.h"

namespace fs = std::filesystem;
using namespace domainobjecttest;

namespace {

class DomainObjectRemote : public DomainObjectsTest {
protected:
  void SetUp() override {
    DomainObjectsTest::SetUp();
    ASSERT_TRUE(peer_.Start({dir_.Lx("log"), dir_.Lx("replies")}));
    token_ = RefPtr<IDispatch>::Adopt(static_cast<IDispatch*>(CreateTokenObject()));
    ASSERT_EQ(platform::PutProperty(token_.get(), "URL", Str("127.0.0.1:" + std::to_string(peer_.Port()))),
              platform::S_OK);
    Variant handle;
    ASSERT_EQ(platform::GetProperty(token_.get(), "TokenHandle", handle), platform::S_OK);
    handle_ = handle.intValue();
    ASSERT_GT(handle_, 0);
    domain_ = NewDomainObject();
  }
  void TearDown() override {
    domain_.Reset();
    token_.Reset();
    DomainObjectsTest::TearDown();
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
  void Bind() {
    ASSERT_EQ(platform::PutProperty(domain_.get(), "TokenHandle", Variant::Int(handle_)), platform::S_OK);
    EXPECT_EQ(Requests(), std::vector<std::string>{"0->Create\tTolvaneServer.DomainObject"});
  }
  // A record text as the remote server would send it: a copy whose
  // setting 0 is text.
  std::string RecordWithSetting0(const std::string& text) {
    RefPtr<IDispatch> source = NewDomainObject();
    Call(source.get(), "SetProperty", {Str("D_Setting0"), Str(text)});
    return Utf8(Call(source.get(), "GetProperty", {Str("D_Backup")}));
  }

  testsupport::TempDir dir_{"tolvane-domremote"};
  testsupport::PythonPeer peer_{kRecorderPeer};
  RefPtr<IDispatch> token_;
  RefPtr<IDispatch> domain_;
  int32_t handle_ = 0;
};

TEST_F(DomainObjectRemote, OpenPullsTheRecordAndSavePushesIt) {
  Bind();
  const std::string record = RecordWithSetting0("remote copy");
  Reply({{"Open", "1"}, {"GetProperty", record}});
  EXPECT_TRUE(Bool(domain_.get(), "Open", {Str("x.test")}));
  EXPECT_EQ(Requests(), (std::vector<std::string>{"17->Open\tx.test", "17->GetProperty\tD_Backup"}));
  // The pulled record is the local copy now; ordinary ids read it locally.
  EXPECT_EQ(Utf8(Call(domain_.get(), "GetProperty", {Str("D_Setting0")})), "remote copy");
  EXPECT_TRUE(Bool(domain_.get(), "SetProperty", {Str("D_Setting0"), Str("edited")}));
  EXPECT_EQ(Requests(), std::vector<std::string>{});

  // Save: the push of the edited copy, then the remote Save.
  Reply({{"Save", "1"}});
  EXPECT_TRUE(Bool(domain_.get(), "Save"));
  const std::vector<std::string> save = Requests();
  ASSERT_EQ(save.size(), 2u);
  EXPECT_EQ(save[0], "17->SetProperty\tD_Backup\t" + RecordWithSetting0("edited"));
  EXPECT_EQ(save[1], "17->Save");
  // Nothing reached the local store.
  EXPECT_EQ(GetDomainCount(), 0);

  // A failed remote Open still pulls (an empty text changes nothing).
  Reply({{"Open", "0"}});
  EXPECT_FALSE(Bool(domain_.get(), "Open", {Str("missing.test")}));
  EXPECT_EQ(Requests(), (std::vector<std::string>{"17->Open\tmissing.test", "17->GetProperty\tD_Backup"}));
  Reply({{"New", "1"}, {"GetProperty", record}});
  EXPECT_TRUE(Bool(domain_.get(), "New", {Str("n.test")}));
  EXPECT_EQ(Requests(), (std::vector<std::string>{"17->New\tn.test", "17->GetProperty\tD_Backup"}));
  EXPECT_EQ(Utf8(Call(domain_.get(), "GetProperty", {Str("D_Setting0")})), "remote copy");

  // Unbinding frees the twin.
  ASSERT_EQ(platform::PutProperty(domain_.get(), "TokenHandle", Variant::Int(0)), platform::S_OK);
  EXPECT_EQ(Requests(), std::vector<std::string>{"17->Free"});
}

TEST_F(DomainObjectRemote, ServerSideIdsGoRemoteAndOthersStayOnTheCopy) {
  Bind();
  Reply({{"GetProperty", "192.0.2.9"}, {"SetProperty", "True"}});
  EXPECT_EQ(Utf8(Call(domain_.get(), "GetProperty", {Str("D_Setting37")})), "192.0.2.9");
  EXPECT_TRUE(Bool(domain_.get(), "SetProperty", {Str("D_Setting38"), Str("<rules/>")}));
  EXPECT_EQ(Requests(), (std::vector<std::string>{"17->GetProperty\tD_Setting37",
                                                  "17->SetProperty\tD_Setting38\t<rules/>"}));
  EXPECT_EQ(Utf8(Call(domain_.get(), "GetProperty", {Str("D_Setting4")})),
            "postmaster;admin;administrator;supervisor;hostmaster;webmaster;abuse");
  EXPECT_TRUE(Bool(domain_.get(), "SetProperty", {Str("D_Setting11"), Variant::Int(3)}));
  // GetProperties reads the copy, asking only for the server-side ids.
  const std::string lines = Utf8(Call(domain_.get(), "GetProperties", {Str("d_setting3?")}));
  EXPECT_NE(lines.find("d_setting37: 192.0.2.9\r\n"), std::string::npos) << lines;
  EXPECT_EQ(Requests(), (std::vector<std::string>{"17->GetProperty\td_setting37", "17->GetProperty\td_setting38"}));
}

struct DomainForwardCase {
  const char* member;
  std::vector<Variant> args;
  int32_t flags;
  const char* reply;
  std::string request;  // after "17->"
  Variant expected;
};

TEST_F(DomainObjectRemote, MembersForwardTheirArgumentsAndConvertTheReply) {
  Bind();
  constexpr int32_t kM = platform::kInvokeMethodOrGet;
  const std::vector<DomainForwardCase> cases = {
      {"LastErr", {}, platform::kInvokeGet, "-7", "LastErr", Variant::Int(-7)},
      {"Name", {}, platform::kInvokeGet, "r.test", "Name", Str("r.test")},
      {"IPAddress", {}, platform::kInvokeGet, "192.0.2.1", "IPAddress", Str("192.0.2.1")},
      {"GetAccountCount", {}, kM, "12", "GetAccountCount", Variant::Int(12)},
      {"GetAccountList", {}, kM, "a;b;", "GetAccountList", Str("a;b;")},
      {"GetAccount", {Variant::Int(3)}, kM, "carol", "GetAccount\t3", Str("carol")},
      {"DeleteAccount", {Str("a@b")}, kM, "256", "DeleteAccount\ta@b", Variant::Bool(false)},  // integer kind
      {"Delete", {}, kM, "1", "Delete", Variant::Bool(true)},
      {"GetAccountIndexByAlias", {Str("a<b")}, kM, "4", "GetAccountIndexByAlias\ta<b", Variant::Int(4)},
      {"ApplyTemplate", {Str("t")}, kM, "true", "ApplyTemplate\tt", Variant::Bool(true)},  // Boolean kind
      {"DeleteAccountID", {Variant::Int(2)}, kM, "-1", "DeleteAccountID\t2", Variant::Bool(true)},
  };
  for (const DomainForwardCase& c : cases) {
    SCOPED_TRACE(c.member);
    Reply({{c.request.substr(0, c.request.find('\t')), c.reply}});
    Variant result;
    const std::vector<Variant> args = c.args;
    ASSERT_EQ(platform::InvokeByName(domain_.get(), c.member, c.flags, args, &result), platform::S_OK)
        << platform::ErrorText();
    EXPECT_EQ(Requests(), std::vector<std::string>{"17->" + c.request});
    EXPECT_EQ(result.type(), c.expected.type());
    if (c.expected.type() == VarType::String)
      EXPECT_EQ(Utf8(result), Utf8(c.expected));
    else
      EXPECT_EQ(result.intValue(), c.expected.intValue());
  }
  ASSERT_EQ(platform::PutProperty(domain_.get(), "Name", Str("n.test")), platform::S_OK);
  EXPECT_EQ(Requests(), std::vector<std::string>{"17->Name\tn.test"});
  // A reply that is no number fails an integer member.
  Reply({{"GetAccountCount", "abc"}});
  EXPECT_TRUE(platform::FailedResult(TryCall(domain_.get(), "GetAccountCount", {})));
  Requests();
  // Nothing local happened: no service was told anything.
  EXPECT_TRUE(Calls().empty());
}

TEST_F(DomainObjectRemote, AccountObjectsAreBoundToTheSameToken) {
  Bind();
  Reply({{"Name", "ignored"}});
  Variant account = Call(domain_.get(), "OpenAccount", {Str("yes@a.test")});
  ASSERT_EQ(account.type(), VarType::Object);
  EXPECT_EQ(TakeStandInCalls(), (std::vector<std::string>{"TokenHandle := " + std::to_string(handle_),
                                                          "Open yes@a.test", "LastErr"}));
  // The domain object itself made no remote call.
  EXPECT_EQ(Requests(), std::vector<std::string>{});
}

}  // namespace
