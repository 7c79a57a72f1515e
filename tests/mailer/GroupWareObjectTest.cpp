// The GroupWare object through late binding: calls through the groupware
// service pipe (the fake service host on HalvorenCalendar records them)
// until Connect opens a BEEP session to the Python peer, and again after
// Disconnect or a failed Connect; texts in Windows-1252; empty answers for
// failed calls; the session closed when the object goes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/PipeUnit.h"
#include "foundation/Base64.h"
#include "mailer/BEEPClient.h"
#include "mailer/TolvaneCOM.h"
#include "platform/Automation.h"
#include "platform/CodePage.h"
#include "support/BEEPPeer.h"
#include "support/FakeService.h"
#include "support/TestSupport.h"

using namespace platform;
using testsupport::FakeService;
using testsupport::PythonPeer;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

class GroupWareObject : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("tolvane-gw");
    dir_->Put("peer.json", "{}");
    peer_ = new PythonPeer(testsupport::kBEEPPeerScript);
    started_ = peer_->Start({dir_->Lx("peer.json"), dir_->Lx("peer.log"), "-", "-"});
  }
  static void TearDownTestSuite() {
    delete peer_;
    delete dir_;
    peer_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(started_);
    dir_->Put("peer.json", "{}");
    SetBEEPWaitsForTest(5000, 5000);
    SetServicePipeTimeoutForTest(5000);
    InstallTolvaneCOMFactories();
  }
  void TearDown() override {
    SetBEEPWaitsForTest(0, 0);
    SetServicePipeTimeoutForTest(0);
  }

  static RefPtr<IDispatch> NewGroupWare() {
    void* raw = nullptr;
    EXPECT_EQ(GetClassObject(kGroupWareClsid, IID_IClassFactory, &raw), S_OK);
    RefPtr<IClassFactory> factory = RefPtr<IClassFactory>::Adopt(static_cast<IClassFactory*>(raw));
    void* made = nullptr;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, &made), S_OK);
    return RefPtr<IDispatch>::Adopt(static_cast<IDispatch*>(made));
  }
  // FunctionCall's answer as UTF-8, or "error" when the call itself failed.
  static std::string Call(IDispatch* o, const std::string& name, const std::string& p1 = "",
                          const std::string& p2 = "", const std::string& p3 = "", const std::string& p4 = "") {
    std::vector<Variant> args;
    for (const std::string* s : {&name, &p1, &p2, &p3, &p4}) args.push_back(Variant::String(WideFromUtf8(*s)));
    Variant r;
    if (FailedResult(InvokeByName(o, "FunctionCall", kInvokeMethod, args, &r))) return "error";
    return Utf8FromWide(r.stringValue());
  }
  static int Connect(IDispatch* o, const std::string& server, bool ssl) {
    std::vector<Variant> args = {Variant::String(WideFromUtf8(server)), Variant::Bool(ssl)};
    Variant r;
    if (FailedResult(InvokeByName(o, "Connect", kInvokeMethod, args, &r))) return 99;
    return r.intValue();
  }
  static int Disconnect(IDispatch* o) {
    Variant r;
    if (FailedResult(InvokeByName(o, "Disconnect", kInvokeMethod, {}, &r))) return 99;
    return r.intValue();
  }
  static std::string PeerHost() { return "127.0.0.1:" + std::to_string(peer_->Port()); }
  static size_t OpenDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  }

  static inline TempDir* dir_ = nullptr;
  static inline PythonPeer* peer_ = nullptr;
  static inline bool started_ = false;
};

TEST_F(GroupWareObject, PipeUntilConnectedAndAfterDisconnect) {
  TempDir run("tolvane-run");
  ScopedEnv rundir{"TOLVANE_RUNDIR", run.path()};
  FakeService fake(run.path(), {"HalvorenCalendar"}, {"--reply", "GetEvents=piped answer"});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  RefPtr<IDispatch> g = NewGroupWare();
  ASSERT_TRUE(g);

  // A fresh object uses the pipe, with all four parameters.
  EXPECT_EQ(Call(g.get(), "GetEvents", "a", "b;c", "", "d"), "piped answer");
  // Nothing answers there: false, and still the pipe.
  EXPECT_EQ(Connect(g.get(), "127.0.0.1:1", false), 0);
  EXPECT_EQ(Call(g.get(), "Other", "x"), "1");
  // The peer offers no TLS profile.
  EXPECT_EQ(Connect(g.get(), PeerHost(), true), 0);
  EXPECT_EQ(Call(g.get(), "Other", "y"), "1");

  ASSERT_EQ(Connect(g.get(), PeerHost(), false), -1);
  EXPECT_EQ(Call(g.get(), "GetEvents", "\xc3\xa9t\xc3\xa9", "2", "3", "4"), "GetEvents|\xc3\xa9t\xc3\xa9|2|3|4");
  EXPECT_EQ(Disconnect(g.get()), -1);
  EXPECT_EQ(Disconnect(g.get()), -1);
  EXPECT_EQ(Call(g.get(), "Last"), "1");

  const std::vector<std::vector<std::string>> calls = fake.CallFields("HalvorenCalendar", 4105);
  // The fake shows every request with eight parameter fields.
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"GetEvents", "a", "b;c", "", "d", "", "", ""},
                                                          {"Other", "x", "", "", "", "", "", ""},
                                                          {"Other", "y", "", "", "", "", "", ""},
                                                          {"Last", "", "", "", "", "", "", ""}}));
  // The text reached the peer as Windows-1252.
  EXPECT_NE(testsupport::ReadWholeFile(dir_->Lx("peer.log")).find(Base64EncodeText("\xe9t\xe9")),
            std::string::npos);
}

TEST_F(GroupWareObject, FailedCallsAnswerEmptyText) {
  TempDir run("tolvane-run");
  ScopedEnv rundir{"TOLVANE_RUNDIR", run.path()};  // no service there
  RefPtr<IDispatch> g = NewGroupWare();
  EXPECT_EQ(Call(g.get(), "F"), "");
  dir_->Put("peer.json", R"({"close": "call"})");
  ASSERT_EQ(Connect(g.get(), PeerHost(), false), -1);
  EXPECT_EQ(Call(g.get(), "F"), "");
  EXPECT_EQ(Call(g.get(), "F"), "");
}

TEST_F(GroupWareObject, ReleasingTheObjectClosesItsSession) {
  const size_t before = OpenDescriptors();
  {
    RefPtr<IDispatch> g = NewGroupWare();
    ASSERT_EQ(Connect(g.get(), PeerHost(), false), -1);
    EXPECT_EQ(OpenDescriptors(), before + 1);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
