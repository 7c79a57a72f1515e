// The ChallengeResponse and Tools objects: FunctionCall against the fake
// service host found through the registry's installation folder (the
// library loads no configuration), its fields in the fake's log and its
// failures; ExecuteFile starting a program the test writes and handing a
// document and a URL to a fake xdg-open first on the PATH. In process
// through late binding, from Python's ctypes through libtolvanecom.so, and
// through tolvane-script.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/InstallKey.h"
#include "core/PipeUnit.h"
#include "mailer/TolvaneCOM.h"
#include "mailer/ToolsObjects.h"
#include "platform/Automation.h"
#include "platform/CodePage.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "support/FakeService.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

using namespace platform;
using testsupport::ScopedEnv;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// A program that records its working folder and then each argument on a
// line of its own in record (written whole through a rename).
std::string ToolsRecorder(const std::string& path, const std::string& record) {
  {
    std::ofstream(path) << "#!/bin/sh\npwd > '" << record << ".part'\n"
                        << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record << ".part'; done\n"
                        << "/bin/mv '" << record << ".part' '" << record << "'\n";
  }
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

std::string ToolsReadRecord(const std::string& path) {
  // Returns as soon as the file is there; the bound only ends a test whose
  // program never ran.
  testsupport::WaitUntil([&] { return fs::exists(path); });
  std::ifstream in(path);
  if (!in) return "(nothing recorded)";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A registry store of the test's own naming an installation with a run
// folder; no TOLVANE_RUNDIR.
class ToolsObjects : public ::testing::Test {
protected:
  void SetUp() override {
    InstallTolvaneCOMFactories();
    fs::create_directories(install_.Lx("run"));
    ASSERT_EQ(RegSetString(kInstallDirKey, kInstallDirValue, install_.Sys("")), RegStatus::Ok);
  }
  void TearDown() override { SetServicePipeTimeoutForTest(0); }

  RefPtr<IDispatch> Create(const Guid& clsid) {
    void* raw = nullptr;
    EXPECT_EQ(GetClassObject(clsid, IID_IClassFactory, &raw), S_OK);
    RefPtr<IClassFactory> factory = RefPtr<IClassFactory>::Adopt(static_cast<IClassFactory*>(raw));
    void* made = nullptr;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, &made), S_OK);
    return RefPtr<IDispatch>::Adopt(static_cast<IDispatch*>(made));
  }

  // FunctionCall's result as UTF-8, or "error 0x..." when the call fails.
  static std::string Call(IDispatch* o, const char* name, std::vector<Variant> args) {
    Variant r;
    const HRESULT hr = InvokeByName(o, name, kInvokeMethod, args, &r);
    if (FailedResult(hr)) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "error 0x%08X", unsigned(hr));
      return buf;
    }
    if (r.type() == VarType::Int32) return "int " + std::to_string(r.intValue());
    return Utf16ToUtf8(r.stringValue());
  }

  TempDir dir_{"tolvane-tools"};
  TempDir install_{"tolvane-toolsinst"};
  ScopedEnv registry_{"TOLVANE_REGISTRY", dir_.Lx("registry")};
  ScopedEnv runDir_{"TOLVANE_RUNDIR", nullptr};
};

TEST_F(ToolsObjects, ChallengeResponseCallsTheSMTPServiceWithAnEmptyFourthParameter) {
  testsupport::FakeService fake(install_.Lx("run"), {"HalvorenSMTP"}, {"--reply", "GetQuarantine=caf\xE9;2"});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  RefPtr<IDispatch> c = Create(kChallengeResponseClsid);
  ASSERT_TRUE(c);
  struct Row {
    const char* name;
    const char* p1;
    const char* p2;
    const char* p3;
    const char* reply;  // UTF-8
  };
  const Row rows[] = {
      // The reply is 8-bit text; the parameters travel as 8-bit text.
      {"GetQuarantine", "user@example.com", "a;b", "Gr\xC3\xBC\xC3\x9F" "e", "caf\xC3\xA9;2"},
      {"Other", "", "", "", "1"},  // the fake's default reply
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Call(c.get(), "FunctionCall",
                   {Variant::Utf8(row.name), Variant::Utf8(row.p1), Variant::Utf8(row.p2), Variant::Utf8(row.p3)}),
              row.reply)
        << row.name;
  }
  // Name and seven parameters on the wire: the fourth and the unused ones
  // empty.
  fake.WaitForLines(2);
  EXPECT_EQ(fake.CallFields("HalvorenSMTP", 4107),
            (std::vector<std::vector<std::string>>{
                {"GetQuarantine", "user@example.com", "a;b", "Gr\xFC\xDF" "e", "", "", "", ""},
                {"Other", "", "", "", "", "", "", ""}}));
  // Exactly four parameters.
  EXPECT_EQ(Call(c.get(), "FunctionCall",
                 {Variant::Utf8("X"), Variant::Utf8(""), Variant::Utf8(""), Variant::Utf8(""), Variant::Utf8("")}),
            "error 0x8002000E");
  EXPECT_EQ(fake.Lines().size(), 2u);
}

// A failed call is an empty text, never an error: a service that is not
// running, one that does not answer, no installation in the registry.
TEST_F(ToolsObjects, ChallengeResponseFailuresAreEmpty) {
  RefPtr<IDispatch> c = Create(kChallengeResponseClsid);
  const std::vector<Variant> args{Variant::Utf8("Greylist"), Variant::Utf8("a"), Variant::Utf8("b"),
                                  Variant::Utf8("c")};
  EXPECT_EQ(Call(c.get(), "FunctionCall", args), "") << "no service";
  {
    SetServicePipeTimeoutForTest(200);
    testsupport::FakeService silent(install_.Lx("run"), {"HalvorenSMTP"}, {"--silent"});
    ASSERT_TRUE(silent.Started()) << silent.Error();
    EXPECT_EQ(Call(c.get(), "FunctionCall", args), "") << "no answer";
    SetServicePipeTimeoutForTest(0);
  }
  ASSERT_EQ(RegDeleteValue(kInstallDirKey, kInstallDirValue), RegStatus::Ok);
  EXPECT_EQ(Call(c.get(), "FunctionCall", args), "") << "no installation";
}

TEST_F(ToolsObjects, ExecuteFileStartsProgramsAndOpensDocumentsAndUrls) {
  TempDir bin("tolvane-toolsbin"), work("tolvane-toolswork");
  const std::string record = dir_.Lx("record");
  const std::string program = ToolsRecorder(dir_.Lx("recorder"), record);
  ToolsRecorder(bin.Lx("xdg-open"), record);
  ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
  work.Put("report.txt", "x");
  RefPtr<IDispatch> t = Create(kToolsClsid);
  ASSERT_TRUE(t);
  auto execute = [&](const std::string& operation, const std::string& file, const std::string& params,
                     const std::string& folder) {
    fs::remove(record);
    return Call(t.get(), "ExecuteFile",
                {Variant::Int(77), Variant::Utf8(operation), Variant::Utf8(file), Variant::Utf8(params),
                 Variant::Utf8(folder), Variant::Int(3)});
  };
  // A program: its parameters split Windows-style, no shell, in DefaultDir.
  EXPECT_EQ(execute("", program, R"("a b" $(id);`id` 'q' >x)", work.Sys("")), "int 42");
  EXPECT_EQ(ToolsReadRecord(record), work.path() + "\na b\n$(id);`id`\n'q'\n>x\n");
  EXPECT_FALSE(fs::exists(work.Lx("x")));
  // A document and a URL reach xdg-open as its one argument.
  EXPECT_EQ(execute("open", "report.txt", "", work.path()), "int 42");
  EXPECT_EQ(ToolsReadRecord(record), work.path() + "\n" + work.Lx("report.txt") + "\n");
  EXPECT_EQ(execute("", "https://example.invalid/?a=1&b=2", "", work.path()), "int 42");
  EXPECT_EQ(ToolsReadRecord(record), work.path() + "\nhttps://example.invalid/?a=1&b=2\n");
  // Failures are the result, not an error.
  EXPECT_EQ(execute("", dir_.Lx("missing"), "", ""), "int 2");
  EXPECT_EQ(execute("", dir_.Lx("gone/missing"), "", ""), "int 3");
  EXPECT_EQ(execute("", program, "", dir_.Lx("gone")), "int 3");
  EXPECT_EQ(execute("edit", program, "", ""), "int 31");
  EXPECT_FALSE(fs::exists(record));
}

// Runs a Python script with its arguments (the sanitizer runtimes loaded
// first in a sanitized build); exit code, output in out.
int ToolsRunPython(const std::string& script, const std::vector<std::string>& args, std::string& out) {
  TempDir dir("tolvane-toolspy");
  dir.Put("client.py", script);
  ProcessOptions options;
  options.argv = {"/usr/bin/env"};
  if (!testsupport::AppendSanitizerChildEnv(options.argv)) return -1;
  options.argv.insert(options.argv.end(), {"/usr/bin/python3", dir.Lx("client.py")});
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  int code = -1;
  if (RunAndCapture(options, 60000, out, code) != RunOutcome::Finished) return -1;
  return code;
}

constexpr const char* kToolsCtypesScript = R"PY(
import ctypes, os, sys, time
lib = ctypes.CDLL(sys.argv[1])
program, record, work = sys.argv[2], sys.argv[3], sys.argv[4]
i32 = ctypes.c_int32
class V(ctypes.Structure):
    _fields_ = [("type", i32), ("i", i32), ("d", ctypes.c_double), ("s", ctypes.c_void_p), ("len", i32)]
for n in ("tv_create", "tv_invoke", "tv_release", "tv_value_clear", "DllRegisterServer", "DllCanUnloadNow"):
    getattr(lib, n).restype = i32
keep = []
def mk(x):
    v = V()
    if isinstance(x, int):
        v.type, v.i = 3, x
    else:
        b = x.encode("utf-8")
        buf = ctypes.create_string_buffer(b, len(b) + 1)
        keep.append(buf)
        v.type, v.s, v.len = 8, ctypes.cast(buf, ctypes.c_void_p).value, len(b)
    return v
def call(h, name, *args):
    arr = (V * max(len(args), 1))(*[mk(a) for a in args])
    r = V()
    hr = lib.tv_invoke(h, name.encode(), 1, len(args), arr, ctypes.byref(r))
    if r.type == 3: text = "int %d" % r.i
    elif r.type == 8: text = "str %r" % ctypes.string_at(r.s, r.len).decode("utf-8")
    else: text = "type %d" % r.type
    lib.tv_value_clear(ctypes.byref(r))
    return text if hr == 0 else "0x%08X" % (hr & 0xFFFFFFFF)
def create(progid):
    h = i32(0)
    hr = lib.tv_create(progid.encode(), ctypes.byref(h))
    return hr & 0xFFFFFFFF, h.value
print("register", lib.DllRegisterServer())
hr, c = create("TolvaneCOM.ChallengeResponse")
print("create ChallengeResponse", hr)
print("FunctionCall", call(c, "FunctionCall", "Release", "id-1", "caf\u00e9", "x"))
print("FunctionCall", call(c, "FunctionCall", "Other", "", "", ""))
hr, t = create("TolvaneCOM.Tools")
print("create Tools", hr)
print("ExecuteFile", call(t, "ExecuteFile", 0, "", program, '"one two" $HOME', work, 1))
for _ in range(500):
    if os.path.exists(record): break
    time.sleep(0.01)
print("record", open(record).read().split("\n"))
print("ExecuteFile", call(t, "ExecuteFile", 0, "", "/usr/bin/no-such-program", "", "", 1))
print("release", lib.tv_release(c), lib.tv_release(t), lib.DllCanUnloadNow())
)PY";

TEST_F(ToolsObjects, CtypesDrivesBothThroughTheLibrary) {
  testsupport::FakeService fake(install_.Lx("run"), {"HalvorenSMTP"}, {"--reply", "Release=done"});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  TempDir work("tolvane-toolswork");
  const std::string record = dir_.Lx("record");
  const std::string program = ToolsRecorder(dir_.Lx("recorder"), record);
  std::string out;
  ASSERT_EQ(ToolsRunPython(std::string(kToolsCtypesScript).substr(1),
                           {testsupport::BuildDir() + "/lib/libtolvanecom.so", program, record, work.path()}, out),
            0)
      << out;
  EXPECT_EQ(out,
            "register 0\n"
            "create ChallengeResponse 0\n"
            "FunctionCall str 'done'\n"
            "FunctionCall str '1'\n"
            "create Tools 0\n"
            "ExecuteFile int 42\n"
            "record ['" + work.path() + "', 'one two', '$HOME', '']\n"
            "ExecuteFile int 2\n"
            "release 0 0 0\n");
  EXPECT_EQ(fake.CallFields("HalvorenSMTP", 4107),
            (std::vector<std::vector<std::string>>{{"Release", "id-1", "caf\xE9", "x", "", "", "", ""},
                                                   {"Other", "", "", "", "", "", "", ""}}));
}

TEST_F(ToolsObjects, ScriptDescribesAndCallsBoth) {
  testsupport::FakeService fake(install_.Lx("run"), {"HalvorenSMTP"}, {"--reply", "Check=yes"});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  const std::string lib = testsupport::BuildDir() + "/lib/libtolvanecom.so";
  ASSERT_EQ(testsupport::RunBuiltTool("tolvane-regsvr", {lib}).code, 0);
  const auto c = testsupport::RunBuiltTool("tolvane-script", {"--describe", "TolvaneCOM.ChallengeResponse"});
  EXPECT_EQ(c.out, "7 201 method FunctionCall\n") << c.err;
  const auto t = testsupport::RunBuiltTool("tolvane-script", {"--describe", "TolvaneCOM.Tools"});
  EXPECT_EQ(t.out, "7 201 method ExecuteFile\n") << t.err;
  const auto s = testsupport::RunBuiltTool("tolvane-script", {"-"},
                                           "c = create TolvaneCOM.ChallengeResponse\n"
                                           "c.FunctionCall(\"Check\", \"a\", \"b\", \"c\")\n"
                                           "t = create TolvaneCOM.Tools\n"
                                           "t.ExecuteFile(0, \"print\", \"/bin/true\", \"\", \"\", 1)\n");
  EXPECT_EQ(s.code, 0) << s.err;
  EXPECT_EQ(s.out, "string \"yes\"\nint 31\n");
}

}  // namespace
