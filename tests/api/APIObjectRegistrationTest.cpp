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

[HKEY_CLASSES_ROOT\CLSID\{1EA397D3-4172-42A3-B997-C03222CEC040}]
@="Remote Account Object"

[HKEY_CLASSES_ROOT\CLSID\{1EA397D3-4172-42A3-B997-C03222CEC040}\InprocServer32]
@="@DIR@libapi.so"
"ThreadingModel"="Free"

[HKEY_CLASSES_ROOT\CLSID\{1EA397D3-4172-42A3-B997-C03222CEC040}\ProgID]
@="TolvaneServer.RemoteAccountObject"

[HKEY_CLASSES_ROOT\CLSID\{1EA397D3-4172-42A3-B997-C03222CEC040}\TypeLib]
@="{59393B99-EF86-4E40-A8A0-1A9F5E59482A}"

[HKEY_CLASSES_ROOT\CLSID\{1EA397D3-4172-42A3-B997-C03222CEC040}\Version]
@="1.0"

[HKEY_CLASSES_ROOT\CLSID\{2A70188B-FDB6-4339-A3B7-04DB8BE09A8A}]
@="Statistics Object"

[HKEY_CLASSES_ROOT\CLSID\{2A70188B-FDB6-4339-A3B7-04DB8BE09A8A}\InprocServer32]
@="@DIR@libapi.so"
"ThreadingModel"="Free"

[HKEY_CLASSES_ROOT\CLSID\{2A70188B-FDB6-4339-A3B7-04DB8BE09A8A}\ProgID]
@="TolvaneServer.StatisticsObject"

[HKEY_CLASSES_ROOT\CLSID\{2A70188B-FDB6-4339-A3B7-04DB8BE09A8A}\TypeLib]
@="{59393B99-EF86-4E40-A8A0-1A9F5E59482A}"

[HKEY_CLASSES_ROOT\CLSID\{2A70188B-FDB6-4339-A3B7-04DB8BE09A8A}\Version]
@="1.0"

[HKEY_CLASSES_ROOT\CLSID\{7AE1281A-E0F0-4220-BE5E-48CD77B9BD9A}]
@="Schedule Object"

[HKEY_CLASSES_ROOT\CLSID\{7AE1281A-E0F0-4220-BE5E-48CD77B9BD9A}\InprocServer32]
@="@DIR@libapi.so"
"ThreadingModel"="Free"

[HKEY_CLASSES_ROOT\CLSID\{7AE1281A-E0F0-4220-BE5E-48CD77B9BD9A}\ProgID]
@="TolvaneServer.ScheduleObject"

[HKEY_CLASSES_ROOT\CLSID\{7AE1281A-E0F0-4220-BE5E-48CD77B9BD9A}\TypeLib]
@="{59393B99-EF86-4E40-A8A0-1A9F5E59482A}"

[HKEY_CLASSES_ROOT\CLSID\{7AE1281A-E0F0-4220-BE5E-48CD77B9BD9A}\Version]
@="1.0"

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

[HKEY_CLASSES_ROOT\CLSID\{A97BB71A-8F13-4D60-A82E-0FA67957B709}]
@="Domain Object"

[HKEY_CLASSES_ROOT\CLSID\{A97BB71A-8F13-4D60-A82E-0FA67957B709}\InprocServer32]
@="@DIR@libapi.so"
"ThreadingModel"="Free"

[HKEY_CLASSES_ROOT\CLSID\{A97BB71A-8F13-4D60-A82E-0FA67957B709}\ProgID]
@="TolvaneServer.DomainObject"

[HKEY_CLASSES_ROOT\CLSID\{A97BB71A-8F13-4D60-A82E-0FA67957B709}\TypeLib]
@="{59393B99-EF86-4E40-A8A0-1A9F5E59482A}"

[HKEY_CLASSES_ROOT\CLSID\{A97BB71A-8F13-4D60-A82E-0FA67957B709}\Version]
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

[HKEY_CLASSES_ROOT\CLSID\{CBBF0A7C-C17C-4CBD-9217-2D3C87AC5AF2}]
@="Account Object"

[HKEY_CLASSES_ROOT\CLSID\{CBBF0A7C-C17C-4CBD-9217-2D3C87AC5AF2}\InprocServer32]
@="@DIR@libapi.so"
"ThreadingModel"="Free"

[HKEY_CLASSES_ROOT\CLSID\{CBBF0A7C-C17C-4CBD-9217-2D3C87AC5AF2}\ProgID]
@="TolvaneServer.AccountObject"

[HKEY_CLASSES_ROOT\CLSID\{CBBF0A7C-C17C-4CBD-9217-2D3C87AC5AF2}\TypeLib]
@="{59393B99-EF86-4E40-A8A0-1A9F5E59482A}"

[HKEY_CLASSES_ROOT\CLSID\{CBBF0A7C-C17C-4CBD-9217-2D3C87AC5AF2}\Version]
@="1.0"

[HKEY_CLASSES_ROOT\Interface]

[HKEY_CLASSES_ROOT\Interface\{19DBE904-D081-4AFF-BC59-D55B6F6D6EA1}]
@="IScheduleObject"

[HKEY_CLASSES_ROOT\Interface\{19DBE904-D081-4AFF-BC59-D55B6F6D6EA1}\ProxyStubClsid32]
@="{00020424-0000-0000-C000-000000000046}"

[HKEY_CLASSES_ROOT\Interface\{19DBE904-D081-4AFF-BC59-D55B6F6D6EA1}\TypeLib]
@="{59393B99-EF86-4E40-A8A0-1A9F5E59482A}"
"Version"="1.0"

[HKEY_CLASSES_ROOT\Interface\{35AF6EAF-690C-4E75-B465-A71022739879}]
@="IDomainObject"

[HKEY_CLASSES_ROOT\Interface\{35AF6EAF-690C-4E75-B465-A71022739879}\ProxyStubClsid32]
@="{00020424-0000-0000-C000-000000000046}"

[HKEY_CLASSES_ROOT\Interface\{35AF6EAF-690C-4E75-B465-A71022739879}\TypeLib]
@="{59393B99-EF86-4E40-A8A0-1A9F5E59482A}"
"Version"="1.0"

[HKEY_CLASSES_ROOT\Interface\{3A28D205-0107-49A1-A8F9-35740B0984B7}]
@="IStatisticsObject"

[HKEY_CLASSES_ROOT\Interface\{3A28D205-0107-49A1-A8F9-35740B0984B7}\ProxyStubClsid32]
@="{00020424-0000-0000-C000-000000000046}"

[HKEY_CLASSES_ROOT\Interface\{3A28D205-0107-49A1-A8F9-35740B0984B7}\TypeLib]
@="{59393B99-EF86-4E40-A8A0-1A9F5E59482A}"
"Version"="1.0"

[HKEY_CLASSES_ROOT\Interface\{47757165-090E-4C0B-AC4C-333F83790438}]
@="IRemoteAccountObject"

[HKEY_CLASSES_ROOT\Interface\{47757165-090E-4C0B-AC4C-333F83790438}\ProxyStubClsid32]
@="{00020424-0000-0000-C000-000000000046}"

[HKEY_CLASSES_ROOT\Interface\{47757165-090E-4C0B-AC4C-333F83790438}\TypeLib]
@="{59393B99-EF86-4E40-A8A0-1A9F5E59482A}"
"Version"="1.0"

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

[HKEY_CLASSES_ROOT\Interface\{A5807BE9-4BD0-4EEB-90C5-1C7116DFFE1E}]
@="IAccountObject"

[HKEY_CLASSES_ROOT\Interface\{A5807BE9-4BD0-4EEB-90C5-1C7116DFFE1E}\ProxyStubClsid32]
@="{00020424-0000-0000-C000-000000000046}"

[HKEY_CLASSES_ROOT\Interface\{A5807BE9-4BD0-4EEB-90C5-1C7116DFFE1E}\TypeLib]
@="{59393B99-EF86-4E40-A8A0-1A9F5E59482A}"
"Version"="1.0"

[HKEY_CLASSES_ROOT\QuelmCOM.AccountObject]
@=""

[HKEY_CLASSES_ROOT\QuelmCOM.AccountObject\Clsid]
@="{CBBF0A7C-C17C-4CBD-9217-2D3C87AC5AF2}"

[HKEY_CLASSES_ROOT\QuelmCOM.APIObject]
@=""

[HKEY_CLASSES_ROOT\QuelmCOM.APIObject\Clsid]
@="{AD8CD931-25D7-4ACF-A8C6-A0D429EA24AF}"

[HKEY_CLASSES_ROOT\QuelmCOM.DomainObject]
@=""

[HKEY_CLASSES_ROOT\QuelmCOM.DomainObject\Clsid]
@="{A97BB71A-8F13-4D60-A82E-0FA67957B709}"

[HKEY_CLASSES_ROOT\QuelmCOM.RemoteAccountObject]
@=""

[HKEY_CLASSES_ROOT\QuelmCOM.RemoteAccountObject\Clsid]
@="{1EA397D3-4172-42A3-B997-C03222CEC040}"

[HKEY_CLASSES_ROOT\QuelmCOM.ScheduleObject]
@=""

[HKEY_CLASSES_ROOT\QuelmCOM.ScheduleObject\Clsid]
@="{7AE1281A-E0F0-4220-BE5E-48CD77B9BD9A}"

[HKEY_CLASSES_ROOT\QuelmCOM.StatisticsObject]
@=""

[HKEY_CLASSES_ROOT\QuelmCOM.StatisticsObject\Clsid]
@="{2A70188B-FDB6-4339-A3B7-04DB8BE09A8A}"

[HKEY_CLASSES_ROOT\QuelmCOM.TokenObject]
@=""

[HKEY_CLASSES_ROOT\QuelmCOM.TokenObject\Clsid]
@="{7F01AA28-C5D6-4E10-B61C-DE94F342BC24}"

[HKEY_CLASSES_ROOT\TolvaneServer.AccountObject]
@="Account Object"

[HKEY_CLASSES_ROOT\TolvaneServer.AccountObject\Clsid]
@="{CBBF0A7C-C17C-4CBD-9217-2D3C87AC5AF2}"

[HKEY_CLASSES_ROOT\TolvaneServer.APIObject]
@="API Object "

[HKEY_CLASSES_ROOT\TolvaneServer.APIObject\Clsid]
@="{AD8CD931-25D7-4ACF-A8C6-A0D429EA24AF}"

[HKEY_CLASSES_ROOT\TolvaneServer.DomainObject]
@="Domain Object"

[HKEY_CLASSES_ROOT\TolvaneServer.DomainObject\Clsid]
@="{A97BB71A-8F13-4D60-A82E-0FA67957B709}"

[HKEY_CLASSES_ROOT\TolvaneServer.RemoteAccountObject]
@="Remote Account Object"

[HKEY_CLASSES_ROOT\TolvaneServer.RemoteAccountObject\Clsid]
@="{1EA397D3-4172-42A3-B997-C03222CEC040}"

[HKEY_CLASSES_ROOT\TolvaneServer.ScheduleObject]
@="Schedule Object"

[HKEY_CLASSES_ROOT\TolvaneServer.ScheduleObject\Clsid]
@="{7AE1281A-E0F0-4220-BE5E-48CD77B9BD9A}"

[HKEY_CLASSES_ROOT\TolvaneServer.StatisticsObject]
@="Statistics Object"

[HKEY_CLASSES_ROOT\TolvaneServer.StatisticsObject\Clsid]
@="{2A70188B-FDB6-4339-A3B7-04DB8BE09A8A}"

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

// Fills in the expected dump for one library folder: every "@DIR@" gives way to dir, which must
// keep its trailing "/". With dir "/b/lib/" the InprocServer32 value reads "/b/lib/libapi.so" and
// the HELPDIR value reads "/b/lib/". The result is compared character for character with what
// tolvane-reg prints, so blank lines and key order in the golden text count too.
std::string Golden(const std::string& dir) {
  // The raw string starts with the line break that follows its opening parenthesis; substr(1)
  // drops it so that the text begins with the first key. The blank line at the end stays, as a
  // dump closes each key block with one.
  std::string text = std::string(kGoldenDump).substr(1);
  // The search resumes behind the inserted folder, at + dir.size(), not at its start. A folder
  // whose own name held "@DIR@" would therefore not be expanded again, and the loop is sure to
  // end. The 5 in replace is the length of "@DIR@".
  for (size_t at = text.find("@DIR@"); at != std::string::npos; at = text.find("@DIR@", at + dir.size()))
    text.replace(at, 5, dir);
  return text;
}

// Gives each test a registry store of its own. The tools run here get no store argument;
// TOLVANE_REGISTRY, set in SetUp, names the folder. googletest builds a new fixture object for
// each test, so registry_ is new each time and keys written by one test are not in the way of the
// next, whatever the order they run in.
class APIObjectRegistration : public ::testing::Test {
protected:
  void SetUp() override {
    // A fatal failure in SetUp makes googletest skip the test body, so no tool is run with an
    // empty store path. TearDown still runs then, and unsetting a variable that was never set does
    // no harm.
    ASSERT_FALSE(registry_.path().empty());
    setenv("TOLVANE_REGISTRY", registry_.path().c_str(), 1);
    // canonical() yields an absolute path without symbolic links and throws if the library has not
    // been built, which googletest reports as a failure. The form matters: this path is handed to
    // tolvane-regsvr and its folder goes into the golden text, so both must agree to the letter.
    library_ = std::filesystem::canonical(testsupport::BuildDir() + "/lib/libapi.so").string();
  }
  // The environment belongs to the whole test process, so the variable would otherwise go on
  // pointing later tests at this test's folder.
  void TearDown() override { unsetenv("TOLVANE_REGISTRY"); }

  // Returns standard output alone; a failing dump shows up as a text mismatch in the caller, not
  // as an exit code.
  std::string Dump() { return RunBuiltTool("tolvane-reg", {"dump"}).out; }
  // Cuts behind the last "/" and keeps it, as Golden needs: "/b/lib/libapi.so" has it at index 6,
  // so the first 7 characters, "/b/lib/", remain. An absolute path has at least one "/", so rfind
  // finds one.
  std::string Folder() const { return library_.substr(0, library_.rfind('/') + 1); }

  testsupport::TempDir registry_{"tolvane-regserver"};
  std::string library_;
};

TEST_F(APIObjectRegistration, RegisterWritesTheStandardTypeLibraryAndAliasKeys) {
  const testsupport::ToolResult r = RunBuiltTool("tolvane-regsvr", {library_});
  // Fatal, because the dump and the script below mean nothing without a registration; the tool's
  // error text goes into the failure message.
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "0x00000000\n");
  // Comparing the whole dump, not single keys, also catches a key or value too many, since the
  // store held nothing before this registration.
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
  // Exit code 1 is the expected result: the last script line asks for a CLSID that the golden text
  // does not list, so that create has to fail after the lines before it have worked.
  EXPECT_EQ(s.code, 1);
  const std::string cipher = "string \"" + std::string("mgqUoyh1YPg=") + "\"\n";
  // Only the output ahead of the first "error" is compared: the same cipher text from a and from
  // b, then the counter of the token object. A create that succeeds prints nothing, so six script
  // lines give three lines here. Without any "error" find returns npos and substr yields the whole
  // output, which is why the next check asks for the error itself.
  EXPECT_EQ(s.out.substr(0, s.out.find("error")), cipher + cipher + "int 0\n") << s.out;
  // 0x80040154 is the standard COM code for a class that is not registered.
  EXPECT_NE(s.out.find("error 0x80040154"), std::string::npos) << s.out;

  const testsupport::ToolResult d = RunBuiltTool("tolvane-script", {"--describe", "QuelmCOM.APIObject"});
  EXPECT_EQ(d.code, 0);
  // The two TokenHandle rows are searched as one string, so the getter and the setter must stand
  // next to each other, in this order and with the same second number, 249.
  EXPECT_NE(d.out.find("50 249 get TokenHandle\n51 249 put TokenHandle\n"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("56 226 method SIPReferCall\n"), std::string::npos) << d.out;
}

// Starts from a full registration, so that the keys missing afterwards were really removed and not
// just never written.
TEST_F(APIObjectRegistration, UnregisterRemovesEveryKeyItWrote) {
  ASSERT_EQ(RunBuiltTool("tolvane-regsvr", {library_}).code, 0);
  const testsupport::ToolResult r = RunBuiltTool("tolvane-regsvr", {"-u", library_});
  EXPECT_EQ(r.out, "0x00000000\n");
  // The three shared parent keys CLSID, Interface and TypeLib stay behind, empty; everything below
  // them and the ProgID keys of both prefixes are gone. A change that also deletes the parents has
  // to change this text.
  EXPECT_EQ(Dump(), "[HKEY_CLASSES_ROOT\\CLSID]\n\n[HKEY_CLASSES_ROOT\\Interface]\n\n[HKEY_CLASSES_ROOT\\TypeLib]\n\n");
  const testsupport::ToolResult s =
      RunBuiltTool("tolvane-script", {"-"}, "a = create TolvaneServer.APIObject\nb = create QuelmCOM.APIObject\n");
  // Both error lines come from a single run: a failed create does not stop the script, and the
  // message goes to standard output with the ProgID as it was asked for.
  EXPECT_EQ(s.out, "error 0x80040154 Class not registered. (TolvaneServer.APIObject)\n"
                   "error 0x80040154 Class not registered. (QuelmCOM.APIObject)\n");
  // Unregistering what is not there is no error.
  EXPECT_EQ(RunBuiltTool("tolvane-regsvr", {"-u", library_}).out, "0x00000000\n");
}

TEST_F(APIObjectRegistration, AStoreThatCannotBeWrittenFails) {
  // The stream is a temporary that is destroyed at the end of this statement, so the text is
  // flushed and the file closed before the tool starts.
  std::ofstream(registry_.Lx("HKCR.reg")) << "not a hive [[[\n";
  const testsupport::ToolResult r = RunBuiltTool("tolvane-regsvr", {library_});
  // 0x80004005 is E_FAIL. The tool reports the failure twice, as this code on standard output and
  // as exit code 1.
  EXPECT_EQ(r.out, "0x80004005\n");
  EXPECT_EQ(r.code, 1);
  // Nothing was written over the unreadable hive.
  EXPECT_EQ(testsupport::ReadWholeFile(registry_.Lx("HKCR.reg")), "not a hive [[[\n");
}

// The type library as data: eight coclasses, each with a GUID of its own;
// the service coclass has no factory; factories in registration order.
TEST(APIObjectTypeLibrary, CoclassesAndFactories) {
  // Expected names and help texts, index by index with the coclass rows; the checks below also use
  // fixed positions, such as 6 for ServiceObject, so a reordered table breaks them.
  const char* const names[] = {"APIObject",        "DomainObject",     "AccountObject", "RemoteAccountObject",
                               "ScheduleObject",   "StatisticsObject", "ServiceObject", "TokenObject"};
  // The blank at the end of "API Object " belongs to the text: the golden dump has it as well, so
  // trimming it in the table would fail both tests.
  const char* const help[] = {"API Object ",     "Domain Object",     "Account Object", "Remote Account Object",
                              "Schedule Object", "Statistics Object", "Service Object", "Token Object"};
  const std::span<const TCoclassRow> rows = TypeLibraryCoclasses();
  // Fatal, since the loop and the fixed indexes below rely on exactly eight rows.
  ASSERT_EQ(rows.size(), 8u);
  // Seeded with the library's own id, so a coclass that reuses it is caught just like two
  // coclasses sharing one; insert() reports a repeat through second == false.
  std::set<std::string> guids{platform::GuidToString(kTolvaneServerLibId)};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_STREQ(rows[i].name, names[i]);
    EXPECT_STREQ(rows[i].helpText, help[i]);
    EXPECT_TRUE(guids.insert(platform::GuidToString(rows[i].clsid)).second) << names[i];
  }
  // ServiceObject names the interface of StatisticsObject, which is why eight coclasses go with
  // only seven interfaces at the end of this test.
  EXPECT_STREQ(rows[6].interfaceName, "IStatisticsObject");
  EXPECT_STREQ(rows[0].interfaceHelpText, "Dispatch interface for APIObject Object");
  // A missing interface help text is a null pointer, not an empty string, so code that reads this
  // field has to allow for null.
  EXPECT_EQ(rows[4].interfaceHelpText, nullptr);

  InstallAutomationFactories();
  const std::span<const TFactoryRow> factories = AutomationFactories();
  // Taken after InstallAutomationFactories(), so that the check on the service coclass further
  // down sees what that call registered.
  const std::vector<platform::ClassInfo> registered = platform::RegisteredClasses();
  // Seven factories: every coclass but ServiceObject, in table order, each
  // making an object of its coclass's interface.
  ASSERT_EQ(factories.size(), 7u);
  // Maps a factory's index to its coclass row and leaves out row 6, ServiceObject: factory 5
  // belongs to row 5, but factory 6 belongs to row 7, TokenObject.
  const size_t coclassOf[] = {0, 1, 2, 3, 4, 5, 7};
  for (size_t i = 0; i < factories.size(); ++i) {
    const TCoclassRow& row = rows[coclassOf[i]];
    // Adds the coclass name to any failure message from this pass, as the checks themselves would
    // not say which factory is meant.
    SCOPED_TRACE(row.name);
    // Both pointers are used right below, so a null one must end the test here rather than crash
    // it.
    ASSERT_NE(factories[i].info, nullptr);
    ASSERT_NE(factories[i].create, nullptr);
    EXPECT_STREQ(factories[i].info->className, row.name);
    EXPECT_STREQ(factories[i].info->description, row.helpText);
    EXPECT_EQ(factories[i].info->clsid, row.clsid);
    EXPECT_EQ(factories[i].info->libid, kTolvaneServerLibId);
    EXPECT_STREQ(factories[i].info->threadingModel, "Free");
    // The factory carries the TolvaneServer ProgID, for instance "TolvaneServer.APIObject" for row
    // 0; the QuelmCOM names are not what this field holds.
    EXPECT_EQ(std::string(factories[i].info->progId), std::string("TolvaneServer.") + row.name);
    platform::AutoObject* object = factories[i].create();
    ASSERT_NE(object, nullptr);
    // The created object is asked for its own interface, which ties the factory function to the
    // right row; matching class data alone would not notice two swapped create functions.
    EXPECT_EQ(object->Info().iid, row.iid);
    EXPECT_STREQ(object->Info().name, row.interfaceName);
    // Gives back the reference obtained from create(). The checks before it are non-fatal, so a
    // mismatch still gets here; Info() must not be used after this.
    object->Release();
  }
  // Looks only for the absence of the service coclass, so other classes registered in the same
  // process do not disturb the test.
  for (const platform::ClassInfo& c : registered)
    EXPECT_NE(c.clsid, kServiceObjectClsid) << "the service coclass is never registered";
  // The version numbers and help text here are the ones the registration test finds as the key
  // "1.0" and its default value "Tolvane Server COM".
  const platform::TypeLibraryInfo& library = TolvaneServerTypeLibrary();
  EXPECT_STREQ(library.name, "TolvaneServer");
  EXPECT_STREQ(library.helpText, "Tolvane Server COM");
  EXPECT_EQ(library.major, 1);
  EXPECT_EQ(library.minor, 0);
  // The seven interfaces, in coclass order.
  const char* const interfaces[] = {"IAPIObject",      "IDomainObject",     "IAccountObject", "IRemoteAccountObject",
                                    "IScheduleObject", "IStatisticsObject", "ITokenObject"};
  // Fatal, to keep the loop below within the list. IStatisticsObject counts once although two
  // coclasses use it.
  ASSERT_EQ(library.interfaces.size(), 7u);
  for (size_t i = 0; i < 7; ++i) EXPECT_STREQ(library.interfaces[i]->name, interfaces[i]);
}

}  // namespace
