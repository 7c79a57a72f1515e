// Registration of libapi.so as an administrator does it: tolvane-regsvr
// registers (and with -u unregisters) the library in a registry store of the
// test's own, tolvane-reg dump shows every key it wrote (a golden text), and
// tolvane-script creates the objects by both ProgIDs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "api/AutomationRegistration.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace {

using testsupport::RunBuiltTool;

// The keys of a registration; @DIR@ is the folder of libapi.so (with its
// trailing "/").
constexpr const char* kGoldenDump = R"REG(
[HKEY_CLASSES_ROOT\CLSID]

[HKEY_CLASSES_ROOT\CLSID\{7F01AA28-C5D6-4E10-B61C-DE94F342BC24}]
@="Token Object"

[HKEY_CLASSES_ROOT\CLSID\{7F01AA28-C5D6-4E10-B61C-DE94F342BC24}\InprocServer32]
@="@DIR@libapi.so"
"ThreadingModel"="Free"

[HKEY_CLASSES_ROOT\CLSID\{7F01AA28-C5D6-4E10-B61C-DE94F342BC24}\ProgID]
@="TolvaneServer.TokenObject"

[HKEY_CLASSES_ROOT\CLSID\{7F01AA28-C5D6-4E10-B61C-DE94F342BC24}\TypeLib]
@="{59393B99-EF86-4E40-A8A0-1A9F5E59482A}"

[HKEY_CLASSES_ROOT\CLSID\{7F01AA28-C5D6-4E10-B61C-DE94F342BC24}\Version]
@="1.0"

[HKEY_CLASSES_ROOT\CLSID\{AD8CD931-25D7-4ACF-A8C6-A0D429EA24AF}]
@="API Object "

[HKEY_CLASSES_ROOT\CLSID\{AD8CD931-25D7-4ACF-A8C6-A0D429EA24AF}\InprocServer32]
@="@DIR@libapi.so"
"ThreadingModel"="Free"

[HKEY_CLASSES_ROOT\CLSID\{AD8CD931-25D7-4ACF-A8C6-A0D429EA24AF}\ProgID]
@="TolvaneServer.APIObject"

[HKEY_CLASSES_ROOT\CLSID\{AD8CD931-25D7-4ACF-A8C6-A0D429EA24AF}\TypeLib]
@="{59393B99-EF86-4E40-A8A0-1A9F5E59482A}"

[HKEY_CLASSES_ROOT\CLSID\{AD8CD931-25D7-4ACF-A8C6-A0D429EA24AF}\Version]
@="1.0"

[HKEY_CLASSES_ROOT\Interface]

[HKEY_CLASSES_ROOT\Interface\{4B9BB947-D76B-40BA-99A9-F6B8234CBC51}]
@="ITokenObject"

[HKEY_CLASSES_ROOT\Interface\{4B9BB947-D76B-40BA-99A9-F6B8234CBC51}\ProxyStubClsid32]
@="{00020424-0000-0000-C000-000000000046}"

[HKEY_CLASSES_ROOT\Interface\{4B9BB947-D76B-40BA-99A9-F6B8234CBC51}\TypeLib]
@="{59393B99-EF86-4E40-A8A0-1A9F5E59482A}"
"Version"="1.0"

[HKEY_CLASSES_ROOT\Interface\{A0B0D1DB-0767-4353-ABD7-E88210021B44}]
@="IAPIObject"

[HKEY_CLASSES_ROOT\Interface\{A0B0D1DB-0767-4353-ABD7-E88210021B44}\ProxyStubClsid32]
@="{00020424-0000-0000-C000-000000000046}"

[HKEY_CLASSES_ROOT\Interface\{A0B0D1DB-0767-4353-ABD7-E88210021B44}\TypeLib]
@="{59393B99-EF86-4E40-A8A0-1A9F5E59482A}"
"Version"="1.0"

[HKEY_CLASSES_ROOT\QuelmCOM.APIObject]
@=""

[HKEY_CLASSES_ROOT\QuelmCOM.APIObject\Clsid]
@="{AD8CD931-25D7-4ACF-A8C6-A0D429EA24AF}"

[HKEY_CLASSES_ROOT\QuelmCOM.TokenObject]
@=""

[HKEY_CLASSES_ROOT\QuelmCOM.TokenObject\Clsid]
@="{7F01AA28-C5D6-4E10-B61C-DE94F342BC24}"

[HKEY_CLASSES_ROOT\TolvaneServer.APIObject]
@="API Object "

[HKEY_CLASSES_ROOT\TolvaneServer.APIObject\Clsid]
@="{AD8CD931-25D7-4ACF-A8C6-A0D429EA24AF}"

[HKEY_CLASSES_ROOT\TolvaneServer.TokenObject]
@="Token Object"

[HKEY_CLASSES_ROOT\TolvaneServer.TokenObject\Clsid]
@="{7F01AA28-C5D6-4E10-B61C-DE94F342BC24}"

[HKEY_CLASSES_ROOT\TypeLib]

[HKEY_CLASSES_ROOT\TypeLib\{59393B99-EF86-4E40-A8A0-1A9F5E59482A}]

[HKEY_CLASSES_ROOT\TypeLib\{59393B99-EF86-4E40-A8A0-1A9F5E59482A}\1.0]
@="Tolvane Server COM"

[HKEY_CLASSES_ROOT\TypeLib\{59393B99-EF86-4E40-A8A0-1A9F5E59482A}\1.0\0]

[HKEY_CLASSES_ROOT\TypeLib\{59393B99-EF86-4E40-A8A0-1A9F5E59482A}\1.0\0\linux64]
@="@DIR@libapi.so"

[HKEY_CLASSES_ROOT\TypeLib\{59393B99-EF86-4E40-A8A0-1A9F5E59482A}\1.0\FLAGS]
@="0"

[HKEY_CLASSES_ROOT\TypeLib\{59393B99-EF86-4E40-A8A0-1A9F5E59482A}\1.0\HELPDIR]
@="@DIR@"

)REG";

std::string Golden(const std::string& dir) {
  std::string text = std::string(kGoldenDump).substr(1);
  for (size_t at = text.find("@DIR@"); at != std::string::npos; at = text.find("@DIR@", at + dir.size()))
    text.replace(at, 5, dir);
  return text;
}

class APIObjectRegistration : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(registry_.path().empty());
    setenv("TOLVANE_REGISTRY", registry_.path().c_str(), 1);
    library_ = std::filesystem::canonical(testsupport::BuildDir() + "/lib/libapi.so").string();
  }
  void TearDown() override { unsetenv("TOLVANE_REGISTRY"); }

  std::string Dump() { return RunBuiltTool("tolvane-reg", {"dump"}).out; }
  std::string Folder() const { return library_.substr(0, library_.rfind('/') + 1); }

  testsupport::TempDir registry_{"tolvane-regserver"};
  std::string library_;
};

TEST_F(APIObjectRegistration, RegisterWritesTheStandardTypeLibraryAndAliasKeys) {
  const testsupport::ToolResult r = RunBuiltTool("tolvane-regsvr", {library_});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "0x00000000\n");
  EXPECT_EQ(Dump(), Golden(Folder()));
  // Twice: one set of keys.
  ASSERT_EQ(RunBuiltTool("tolvane-regsvr", {library_}).code, 0);
  EXPECT_EQ(Dump(), Golden(Folder()));

  // Both ProgIDs give the same class; the service coclass has no class.
  const testsupport::ToolResult s = RunBuiltTool("tolvane-script", {"-"},
                                                 "a = create TolvaneServer.APIObject\n"
                                                 "b = create QuelmCOM.APIObject\n"
                                                 "a.CryptData(\"SYNCML-DES\", \"k\", \"abc\", true)\n"
                                                 "b.CryptData(\"SYNCML-DES\", \"k\", \"abc\", true)\n"
                                                 "t = create QuelmCOM.TokenObject\n"
                                                 "t.Counter\n"
                                                 "s = create {4E43DC00-C69F-452F-9FCA-032D4B83584C}\n");
  EXPECT_EQ(s.code, 1);
  const std::string cipher = "string \"" + std::string("mgqUoyh1YPg=") + "\"\n";
  EXPECT_EQ(s.out.substr(0, s.out.find("error")), cipher + cipher + "int 0\n") << s.out;
  EXPECT_NE(s.out.find("error 0x80040154"), std::string::npos) << s.out;

  const testsupport::ToolResult d = RunBuiltTool("tolvane-script", {"--describe", "QuelmCOM.APIObject"});
  EXPECT_EQ(d.code, 0);
  EXPECT_NE(d.out.find("50 249 get TokenHandle\n51 249 put TokenHandle\n"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("56 226 method SIPReferCall\n"), std::string::npos) << d.out;
}

TEST_F(APIObjectRegistration, UnregisterRemovesEveryKeyItWrote) {
  ASSERT_EQ(RunBuiltTool("tolvane-regsvr", {library_}).code, 0);
  const testsupport::ToolResult r = RunBuiltTool("tolvane-regsvr", {"-u", library_});
  EXPECT_EQ(r.out, "0x00000000\n");
  EXPECT_EQ(Dump(), "[HKEY_CLASSES_ROOT\\CLSID]\n\n[HKEY_CLASSES_ROOT\\Interface]\n\n[HKEY_CLASSES_ROOT\\TypeLib]\n\n");
  const testsupport::ToolResult s =
      RunBuiltTool("tolvane-script", {"-"}, "a = create TolvaneServer.APIObject\nb = create QuelmCOM.APIObject\n");
  EXPECT_EQ(s.out, "error 0x80040154 Class not registered. (TolvaneServer.APIObject)\n"
                   "error 0x80040154 Class not registered. (QuelmCOM.APIObject)\n");
  // Unregistering what is not there is no error.
  EXPECT_EQ(RunBuiltTool("tolvane-regsvr", {"-u", library_}).out, "0x00000000\n");
}

TEST_F(APIObjectRegistration, AStoreThatCannotBeWrittenFails) {
  std::ofstream(registry_.Lx("HKCR.reg")) << "not a hive [[[\n";
  const testsupport::ToolResult r = RunBuiltTool("tolvane-regsvr", {library_});
  EXPECT_EQ(r.out, "0x80004005\n");
  EXPECT_EQ(r.code, 1);
  // Nothing was written over the unreadable hive.
  EXPECT_EQ(testsupport::ReadWholeFile(registry_.Lx("HKCR.reg")), "not a hive [[[\n");
}

// The type library as data: eight coclasses, each with a GUID of its own;
// the service coclass has no factory; factories in registration order.
TEST(APIObjectTypeLibrary, CoclassesAndFactories) {
  const char* const names[] = {"APIObject",        "DomainObject",     "AccountObject", "RemoteAccountObject",
                               "ScheduleObject",   "StatisticsObject", "ServiceObject", "TokenObject"};
  const char* const help[] = {"API Object ",     "Domain Object",     "Account Object", "Remote Account Object",
                              "Schedule Object", "Statistics Object", "Service Object", "Token Object"};
  const std::span<const TCoclassRow> rows = TypeLibraryCoclasses();
  ASSERT_EQ(rows.size(), 8u);
  std::set<std::string> guids{platform::GuidToString(kTolvaneServerLibId)};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_STREQ(rows[i].name, names[i]);
    EXPECT_STREQ(rows[i].helpText, help[i]);
    EXPECT_TRUE(guids.insert(platform::GuidToString(rows[i].clsid)).second) << names[i];
  }
  EXPECT_STREQ(rows[6].interfaceName, "IStatisticsObject");
  EXPECT_STREQ(rows[0].interfaceHelpText, "Dispatch interface for APIObject Object");
  EXPECT_EQ(rows[4].interfaceHelpText, nullptr);

  InstallAutomationFactories();
  const std::span<const TFactoryRow> factories = AutomationFactories();
  ASSERT_EQ(factories.size(), 2u);
  EXPECT_STREQ(factories[0].info->className, "APIObject");
  EXPECT_STREQ(factories[1].info->className, "TokenObject");
  const std::vector<platform::ClassInfo> registered = platform::RegisteredClasses();
  for (const platform::ClassInfo& c : registered)
    EXPECT_NE(c.clsid, kServiceObjectClsid) << "the service coclass is never registered";
  const platform::TypeLibraryInfo& library = TolvaneServerTypeLibrary();
  EXPECT_STREQ(library.name, "TolvaneServer");
  EXPECT_STREQ(library.helpText, "Tolvane Server COM");
  EXPECT_EQ(library.major, 1);
  EXPECT_EQ(library.minor, 0);
}

}  // namespace
