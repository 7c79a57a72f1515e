// libtolvanecom.so as other programs see it: its dynamic exports (nm -D),
// registration and unregistration by tolvane-regsvr in a registry store of
// the test's own (the keys as written, twice, then gone), and the Mailer
// through tolvane-script (--describe and a small script).
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <set>
#include <sstream>

#include "mailer/TolvaneCOM.h"
#include "platform/Automation.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "support/FakeService.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

using namespace platform;
using testsupport::RunBuiltTool;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// Registration stores the library's full path, and the tests compare that text exactly, so
// symbolic links and dot segments are resolved here first. If realpath fails, for instance because
// the library has not been built, the unresolved path is returned and the tool that receives it
// reports the failure.
std::string ComLibraryPath() {
  char resolved[PATH_MAX];
  const std::string path = testsupport::BuildDir() + "/lib/libtolvanecom.so";
  return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// Any status other than Ok reads as "<missing>", so a value that exists but is empty, which
// returns "", stays distinct from one that is gone. An empty name reads the key's default value.
std::string ComRegValue(const std::string& key, const std::string& name = "") {
  std::string value;
  return RegGetString(key, name, value) == RegStatus::Ok ? value : "<missing>";
}

class TolvaneCOMTool : public ::testing::Test {
protected:
  // Must be declared before env_, whose initializer builds the store's path from it. Members are
  // destroyed in reverse, so the folder also outlives the variable that points into it.
  TempDir dir_{"tolvane-comtool"};
  ScopedEnv env_{"TOLVANE_REGISTRY", dir_.Lx("registry")};
};

TEST_F(TolvaneCOMTool, ExportsOnlyTheEntryPointsAndTheCInterface) {
  std::string out;
  ASSERT_EQ(testsupport::RunProgram({"/usr/bin/nm", "-D", "--defined-only", ComLibraryPath()}, out), 0) << out;
  std::set<std::string> names;
  std::istringstream lines(out);
  std::string line;
  // nm prints address, type and name, as in "0000000000001139 T tv_create"; a line with fewer than
  // three fields is skipped.
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (!(fields >> address >> type >> name)) continue;
    // A versioned symbol such as "tv_create@@V1" is cut at the first "@". Without one, find gives
    // npos and substr keeps the whole name.
    names.insert(name.substr(0, name.find('@')));
  }
  // Comparing whole sets makes a missing export and an extra one fail alike, so a new entry point
  // has to be added here too.
  EXPECT_EQ(names, (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                          "DllUnregisterServer", "tv_create", "tv_error_text", "tv_get_id",
                                          "tv_invoke", "tv_release", "tv_value_clear"}))
      << out;
  // It stands alone: never linked with the administration library.
  ASSERT_EQ(testsupport::RunProgram({"/usr/bin/readelf", "-d", ComLibraryPath()}, out), 0);
  EXPECT_EQ(out.find("libapi"), std::string::npos) << out;
  // The SYMBOLIC flag makes the library bind its references to its own definitions first, so a
  // host program's symbol of the same name does not replace them.
  EXPECT_NE(out.find("SYMBOLIC"), std::string::npos) << out;
}

TEST_F(TolvaneCOMTool, RegsvrWritesTheStandardKeysTwiceAndRemovesThem) {
  const std::string lib = ComLibraryPath();
  // The second round registers over keys that already exist and must succeed just the same. The
  // values are checked only after both rounds.
  for (int round = 0; round < 2; ++round) {
    const auto r = RunBuiltTool("tolvane-regsvr", {lib});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "0x00000000\n");
  }
  const std::string libid = GuidToString(kTolvaneCOMLibId);
  EXPECT_EQ(ComRegValue("HKCR\\TypeLib\\" + libid + "\\1.0"), "Tolvane COM Library");
  EXPECT_EQ(ComRegValue("HKCR\\TypeLib\\" + libid + "\\1.0\\0\\linux64"), lib);
  // The expected values come from the class table linked into this test, while the keys were
  // written by the built library in another process, so the two must agree.
  for (const TComClassRow& row : TolvaneCOMClasses()) {
    SCOPED_TRACE(row.info->className);
    const std::string clsid = GuidToString(row.info->clsid);
    const std::string progId = std::string("TolvaneCOM.") + row.info->className;
    EXPECT_EQ(ComRegValue("HKCR\\CLSID\\" + clsid), row.info->description);
    EXPECT_EQ(ComRegValue("HKCR\\CLSID\\" + clsid + "\\InprocServer32"), lib);
    EXPECT_EQ(ComRegValue("HKCR\\CLSID\\" + clsid + "\\InprocServer32", "ThreadingModel"), "Free");
    EXPECT_EQ(ComRegValue("HKCR\\CLSID\\" + clsid + "\\ProgID"), progId);
    EXPECT_EQ(ComRegValue("HKCR\\" + progId + "\\Clsid"), clsid);
    EXPECT_EQ(ComRegValue("HKCR\\Interface\\" + GuidToString(row.iface->iid)), row.iface->name);
    // No alias ProgIDs: those belong to the administration library.
    EXPECT_EQ(ComRegValue(std::string("HKCR\\QuelmCOM.") + row.info->className + "\\Clsid"), "<missing>");
  }

  const auto u = RunBuiltTool("tolvane-regsvr", {"-u", lib});
  ASSERT_EQ(u.code, 0) << u.out << u.err;
  EXPECT_EQ(ComRegValue("HKCR\\TypeLib\\" + libid + "\\1.0"), "<missing>");
  for (const TComClassRow& row : TolvaneCOMClasses()) {
    EXPECT_EQ(ComRegValue("HKCR\\CLSID\\" + GuidToString(row.info->clsid) + "\\InprocServer32"), "<missing>");
    EXPECT_EQ(ComRegValue(std::string("HKCR\\TolvaneCOM.") + row.info->className + "\\Clsid"), "<missing>");
  }
}

TEST_F(TolvaneCOMTool, RegistrationIntoAnUnwritableStoreFails) {
  // The store's root lies below a plain file: no key can be written.
  dir_.Put("plain", "x");
  // Hides the fixture's store for this test. Creating a folder below a regular file fails whatever
  // the user's rights, so the test also holds when run as root.
  ScopedEnv bad{"TOLVANE_REGISTRY", dir_.Lx("plain/registry")};
  // The empty string stands for plain registration and adds no argument; "-u" unregisters. Both
  // must end with exit code 1 and E_FAIL.
  for (const char* flag : {"", "-u"}) {
    std::vector<std::string> args;
    if (*flag) args.push_back(flag);
    args.push_back(ComLibraryPath());
    const auto r = RunBuiltTool("tolvane-regsvr", args);
    EXPECT_EQ(r.code, 1) << flag;
    EXPECT_EQ(r.out, "0x80004005\n") << flag;
  }
}

TEST_F(TolvaneCOMTool, ScriptDescribesAndDrivesTheMailer) {
  // The script tool is given only a ProgID, so the class has to be registered in this store before
  // it can be described or created.
  ASSERT_EQ(RunBuiltTool("tolvane-regsvr", {ComLibraryPath()}).code, 0);
  const auto d = RunBuiltTool("tolvane-script", {"--describe", "TolvaneCOM.Mailer"});
  ASSERT_EQ(d.code, 0) << d.out << d.err;
  std::vector<std::string> lines;
  std::istringstream in(d.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // A property's get and put take a slot and a line each. Slots run from 7 to 47, which makes 41
  // lines, and lines[i] holds slot 7 + i: lines[22] is slot 29.
  ASSERT_EQ(lines.size(), 41u) << d.out;
  EXPECT_EQ(lines.front(), "7 201 get RemoteHost");
  EXPECT_EQ(lines[22], "29 213 method Reset");
  EXPECT_EQ(lines[28], "35 218 method SendMail");
  EXPECT_EQ(lines.back(), "47 228 put Password");

  const auto s = RunBuiltTool("tolvane-script", {"-"},
                              "m = create TolvaneCOM.Mailer\n"
                              "m.RemoteHost\n"
                              "m.Subject := \"Hello\"\n"
                              "m.Subject\n"
                              "m.BodyText := \"a\\n.b\"\n"
                              "m.BodyText\n"
                              "m.AddRecipient(\"x@example.com\", \"X\")\n"
                              "m.Recipients\n"
                              "m.IsHTML := true\n"
                              "m.IsHTML\n"
                              "m.EncodeHeader(\"a b\")\n"
                              "z = create TolvaneCOM.ZEK\n"
                              "z.ListFiles(\"/nonexistent/package.zip\")\n"
                              "z.RestoreFiles(\"/nonexistent/package.zip\", \"/nonexistent/folder\")\n"
                              "z.NoSuchMember()\n");
  EXPECT_EQ(s.code, 1) << s.err;  // the last line fails
  // Creations and := assignments print nothing, so the fifteen script lines give ten output lines.
  // The package calls report the nonexistent paths through their results, "" and false, and the
  // script goes on; only the unknown member is an error, printed here with the other results.
  EXPECT_EQ(s.out,
            "string \"localhost\"\n"
            "string \"Hello\"\n"
            "string \"a\\r\\n..b\"\n"  // stored as SMTP data: CR LF, the dot stuffed
            "empty\n"
            "string \"<x@example.com>;\"\n"
            "bool -1\n"
            "string \"=?us-ascii?Q?a_b?=\"\n"
            "string \"\"\n"
            "bool 0\n"
            "error 0x80020006 Unknown name: NoSuchMember\n");
}

TEST_F(TolvaneCOMTool, ScriptDescribesAndDrivesTheGroupWare) {
  ASSERT_EQ(RunBuiltTool("tolvane-regsvr", {ComLibraryPath()}).code, 0);
  const auto d = RunBuiltTool("tolvane-script", {"--describe", "TolvaneCOM.GroupWare"});
  ASSERT_EQ(d.code, 0) << d.out << d.err;
  EXPECT_EQ(d.out, "7 201 method FunctionCall\n8 202 method Connect\n9 203 method Disconnect\n");

  // Points the library at the folder where the fake service listens. It is set before the script
  // tool starts, because a child process takes its environment at launch.
  ScopedEnv rundir{"TOLVANE_RUNDIR", dir_.path()};
  // The --reply option pairs a function name with its answer: a call to F returns "from the pipe".
  testsupport::FakeService fake(dir_.path(), {"HalvorenCalendar"}, {"--reply", "F=from the pipe"});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  const auto s = RunBuiltTool("tolvane-script", {"-"},
                              "g = create TolvaneCOM.GroupWare\n"
                              "g.Connect(\"127.0.0.1:1\", false)\n"
                              "g.FunctionCall(\"F\", \"1\", \"2\", \"3\", \"4\")\n"
                              "g.Disconnect()\n");
  EXPECT_EQ(s.code, 0) << s.err;
  // Connect returns false here, yet the FunctionCall after it still gets the service's answer, so
  // the call does not depend on Connect having succeeded. True prints as -1, as Disconnect shows.
  EXPECT_EQ(s.out,
            "bool 0\n"
            "string \"from the pipe\"\n"
            "bool -1\n");
  // A request carries the function name and seven parameters. The script passes four, so the last
  // three arrive as empty fields.
  EXPECT_EQ(fake.CallFields("HalvorenCalendar", 4105),
            (std::vector<std::vector<std::string>>{{"F", "1", "2", "3", "4", "", "", ""}}));
}

}  // namespace
