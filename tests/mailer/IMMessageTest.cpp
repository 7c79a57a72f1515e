// The IMMessage object in process: what creation makes of the registry
// value naming the installation (missing, empty, not a string: never ready,
// every call false and nothing reaches the IM host; a folder without its
// trailing separator: its own path.dat is read), the back end's binding left
// alone by objects that never held it, and the object through the script
// host (tolvane-script) as the registry made by tolvane-regsvr names it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/CommandUnit.h"
#include "core/DatabaseBackEnd.h"
#include "core/InstallKey.h"
#include "foundation/FileUnit.h"
#include "mailer/IMMessageObject.h"
#include "platform/Registry.h"
#include "support/FakeService.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace {

using testsupport::FakeService;
using testsupport::ScopedEnv;
using testsupport::TempDir;

TEST(IMMessageCreation, WithoutAnInstallationEveryCallIsFalseAndNothingIsSent) {
  TempDir run("tolvane-imrun");
  ScopedEnv runEnv("TOLVANE_RUNDIR", run.path());
  FakeService fake(run.path(), {"HalvorenIM"}, {"--reply", "IMSendMessage=1"});
  ASSERT_TRUE(fake.Started()) << fake.Error();

  struct Case {
    const char* what;
    int kind;  // 0 no value, 1 a string, 2 a number
    const char* text;
  } cases[] = {{"no value", 0, ""}, {"empty", 1, ""}, {"a number", 2, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir registry("tolvane-imreg");
    ScopedEnv env("TOLVANE_REGISTRY", registry.path());
    if (c.kind == 1) {
      ASSERT_EQ(platform::RegSetString(kInstallDirKey, kInstallDirValue, c.text), platform::RegStatus::Ok);
    } else if (c.kind == 2) {
      ASSERT_EQ(platform::RegSetDword(kInstallDirKey, kInstallDirValue, 7), platform::RegStatus::Ok);
    }
    TIMMessage m;
    EXPECT_FALSE(m.Ready());
    m.SetMessageFrom("mary@a.test");
    m.SetMessageTo("john@a.test");
    m.SetMessageBody("Hi");
    EXPECT_FALSE(m.SendMessage());
    EXPECT_FALSE(m.IsOnline("john@a.test"));
    m.Reset();
    EXPECT_FALSE(m.Ready()) << "Reset keeps the flag";
  }
  EXPECT_TRUE(fake.CallFields("HalvorenIM").empty()) << testsupport::Joined(fake.Lines());
  EXPECT_EQ(IMMessageBackEndHolders(), 0);
  EXPECT_FALSE(DatabaseLibraryLoaded()) << "never bound only to be released";
}

TEST(IMMessageCreation, AFolderWithoutItsSeparatorAndFileStorage) {
  TempDir inst("tolvane-iminst");
  // path.dat's first line moves the configuration folder.
  inst.Put("path.dat", "/elsewhere/config/\r\n");
  // A back end the installation could bind, logging any call made to it.
  std::filesystem::copy_file(testsupport::BuildDir() + "/fakes/db.so", inst.Lx("db.so"));
  ScopedEnv dbLog("TOLVANE_FAKEDB_LOG", inst.Lx("db.log"));
  TempDir registry("tolvane-imreg");
  ScopedEnv env("TOLVANE_REGISTRY", registry.path());
  ASSERT_EQ(platform::RegSetString(kInstallDirKey, kInstallDirValue, inst.path()), platform::RegStatus::Ok);
  ResetPathOverrides();
  {
    TIMMessage m;
    EXPECT_TRUE(m.Ready()) << "a missing settings file is allowed";
    EXPECT_EQ(GetPathOverrides().configDir, "/elsewhere/config/");
    EXPECT_EQ(GetInstallDir(), NormalizeDirPath(inst.path(), true, true));
  }
  ResetPathOverrides();
  EXPECT_FALSE(std::filesystem::exists(inst.Lx("db.log"))) << "file storage: never bound only to be released";
  EXPECT_FALSE(DatabaseLibraryLoaded());
  SetInstallDir("");
  SetConfigDir("");
}

TEST(IMMessageCreation, ObjectsMadeOnSeveralThreadsAreAllReady) {
  TempDir inst("tolvane-iminst");
  TempDir registry("tolvane-imreg");
  ScopedEnv env("TOLVANE_REGISTRY", registry.path());
  ASSERT_EQ(platform::RegSetString(kInstallDirKey, kInstallDirValue, inst.path() + "/"), platform::RegStatus::Ok);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        TIMMessage m;
        if (m.Ready() && !m.IsOnline("john@a.test")) ++ready;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ready.load(), 12);
  EXPECT_EQ(GetConfigDir(), NormalizeDirPath(inst.path(), true, true) + "config\\");
  SetInstallDir("");
  SetConfigDir("");
}

TEST(IMMessageScript, DescribedAndDrivenByTheScriptHost) {
  TempDir registry("tolvane-imreg");
  ScopedEnv env("TOLVANE_REGISTRY", registry.path());
  const std::string library = std::filesystem::canonical(testsupport::BuildDir() + "/lib/libtolvanecom.so").string();
  ASSERT_EQ(testsupport::RunBuiltTool("tolvane-regsvr", {library}).code, 0);
  const auto d = testsupport::RunBuiltTool("tolvane-script", {"--describe", "TolvaneCOM.IMMessage"});
  ASSERT_EQ(d.code, 0) << d.out << d.err;
  std::vector<std::string> lines;
  std::istringstream in(d.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 17u) << d.out;
  EXPECT_EQ(lines.front(), "7 201 get MessageBody");
  EXPECT_EQ(lines[13], "20 208 method SendMessage");
  EXPECT_EQ(lines.back(), "23 211 method IsOnline");

  // No installation in this registry: the object is made, never ready.
  const auto s = testsupport::RunBuiltTool("tolvane-script", {"-"},
                                           "m = create TolvaneCOM.IMMessage\n"
                                           "m.MessageTo := \"xmpp:john@a.test?online\"\n"
                                           "m.MessageTo\n"
                                           "m.AddTag(\"<a/>\")\n"
                                           "m.IsOnline(\"john@a.test\")\n"
                                           "m.SendMessage()\n"
                                           "m.Reset()\n"
                                           "m.MessageTo\n");
  EXPECT_EQ(s.code, 0) << s.err;
  EXPECT_EQ(s.out,
            "string \"xmpp:john@a.test?online\"\n"
            "empty\n"
            "bool 0\n"
            "bool 0\n"
            "empty\n"
            "string \"\"\n");
}

}  // namespace
