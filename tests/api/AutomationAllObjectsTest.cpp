// Every automation object of libapi.so driven from Python's ctypes (Debian's
// /usr/bin/python3) through the C interface: the library registers itself in
// a registry store of the test's own; each of the seven classes is created
// by its TolvaneServer. and its QuelmCOM. ProgID (same interface), every
// member of its interface is called with arguments of its parameter types,
// then with bad arguments (one too many, a missing one, a value of the wrong
// type, a put without value), and an unknown member. The member list comes
// from the library's own metadata; the client knows nothing else of it.
//
// Members reaching the delivery and filtering seams check their neutral
// answers (the statistics report its empty form); the schedule and statistics objects are checked value by value.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "api/APIObject.h"
#include "api/AccountObject.h"
#include "api/DomainObject.h"
#include "api/RemoteAccountObject.h"
#include "api/ScheduleObject.h"
#include "platform/Process.h"
#include "support/TestSupport.h"

namespace {

constexpr const char* kScript = R"PY(
import ctypes, sys

lib = ctypes.CDLL(sys.argv[1])
inst, table = sys.argv[2], sys.argv[3]
i32 = ctypes.c_int32

class V(ctypes.Structure):
    _fields_ = [("type", i32), ("i", i32), ("d", ctypes.c_double), ("s", ctypes.c_void_p), ("len", i32)]

for n in ("tv_create", "tv_invoke", "tv_release", "tv_error_text", "tv_value_clear",
          "DllRegisterServer", "DllUnregisterServer", "Init", "SaveConfig"):
    getattr(lib, n).restype = i32

keep = []
def mk(x):
    v = V()
    if x is None:
        v.type = 0
    elif isinstance(x, bool):
        v.type, v.i = 11, -1 if x else 0
    elif isinstance(x, int):
        v.type, v.i = 3, x
    else:
        b = x.encode("utf-8")
        buf = ctypes.create_string_buffer(b, len(b) + 1)
        keep.append(buf)
        v.type, v.s, v.len = 8, ctypes.cast(buf, ctypes.c_void_p).value, len(b)
    return v

def error_text():
    buf = ctypes.create_string_buffer(512)
    lib.tv_error_text(buf, 512)
    return buf.value.decode("utf-8")

def show(r):
    t = r.type
    if t == 0: return "empty"
    if t == 3: return "int %d" % r.i
    if t == 11: return "bool %d" % r.i
    if t == 7: return "date"
    if t == 8: return "str %r" % ctypes.string_at(r.s, r.len)
    if t == 9:
        lib.tv_release(r.i)
        return "object"
    return "type %d" % t

def call(h, name, kind, *args):
    arr = (V * max(len(args), 1))(*[mk(a) for a in args])
    r = V()
    hr = lib.tv_invoke(h, name.encode(), kind, len(args), arr, ctypes.byref(r)) & 0xFFFFFFFF
    text = show(r)
    lib.tv_value_clear(ctypes.byref(r))
    if hr >= 0x80000000:
        text += " (%s)" % error_text()
    return hr, text

def create(progid):
    h = i32(0)
    hr = lib.tv_create(progid.encode(), ctypes.byref(h))
    return hr & 0xFFFFFFFF, h.value

METHOD, GET, PUT = 1, 2, 4
KINDS = {"method": METHOD, "get": GET, "put": PUT}
out = []
def say(*items):
    out.append(" ".join(str(x) for x in items))

# The member table: "ProgID<TAB>kind<TAB>name<TAB>types" (types: S I B V,
# a lower-case letter for an optional parameter).
members = {}
for line in open(table).read().splitlines():
    progid, kind, name, types = line.split("\t")
    members.setdefault(progid, []).append((kind, name, types))

lib.Init(inst.encode()); lib.SaveConfig()
say("init", lib.Init(inst.encode()))
say("register", "0x%08X" % lib.DllRegisterServer())

# A value of each parameter type; the text names things that exist nowhere.
GOOD = {"S": "x@nowhere.example", "I": 0, "B": False, "V": "x"}
BAD = {"I": "abc", "B": "maybe"}
# The first property name of each class's prefix in the constants file.
PREFIX = {"APIObject": "c_", "DomainObject": "d_", "AccountObject": "u_", "RemoteAccountObject": "ra_",
          "ScheduleObject": "s_", "StatisticsObject": "st_"}
NAMES = [l.split("=")[0].strip().lower() for l in open(inst + "/api/c/apiconst.h") if "=" in l and "//" in l]
# Members whose arguments must name this installation.
OVERRIDE = {("APIObject", "Init"): [inst], ("APIObject", "ProcessUpgradeTasks"): ["99.0"],
            ("APIObject", "RestoreConfig"): [inst + "/none.zip", ""]}

# Failed hash logins answer at once (config 365); a failed plain login
# (AuthenticateUser) still waits its 3 s.
_, api = create("TolvaneServer.APIObject")
say("no delay", call(api, "SetProperty", METHOD, "c_setting365", 1)[1], call(api, "Save", METHOD)[1])
lib.tv_release(api)
failures = 0
for progid, rows in members.items():
    cls = progid.split(".", 1)[1]
    hr, h = create(progid)
    hr2, alias = create("QuelmCOM." + cls)
    say(cls, "create 0x%08X alias 0x%08X" % (hr, hr2))
    # Same class: the alias answers the first plain property alike.
    probe = [n for k, n, t in rows if k == "get" and not t][0]
    say(cls, "alias", probe, call(alias, probe, GET) == call(h, probe, GET))
    lib.tv_release(alias)
    called = 0
    for kind, name, types in rows:
        args = OVERRIDE.get((cls, name), [GOOD[t.upper()] for t in types])
        # A Variant command names a property of the class.
        if types[:1].upper() == "V" and cls in PREFIX:
            args[0] = [n for n in NAMES if n.startswith(PREFIX[cls])][0]
        hr, text = call(h, name, KINDS[kind], *args)
        called += 1
        # Good arguments: success, or a member error that says why (never a
        # crash, never a failure without a text).
        if hr >= 0x80000000 and ("()" in text or hr not in (0x8000FFFF, 0x80004005, 0x80040154, 0x80070057)):
            failures += 1
            say("UNEXPECTED", cls, kind, name, "0x%08X" % hr, text)
        if hr >= 0x80000000:
            say(cls, kind, name, "0x%08X" % hr, text)
        # One argument too many.
        hr, text = call(h, name, KINDS[kind], *(args + [1]))
        if hr != 0x8002000E:
            failures += 1
            say("UNEXPECTED", cls, kind, name, "extra", "0x%08X" % hr, text)
        # A missing one.
        if types and types[0].isupper():
            hr, text = call(h, name, KINDS[kind])
            if hr != 0x8002000F:
                failures += 1
                say("UNEXPECTED", cls, kind, name, "missing", "0x%08X" % hr, text)
        # A value of the wrong type.
        for i, t in enumerate(types):
            if t.upper() in BAD:
                bad = list(args)
                bad[i] = BAD[t.upper()]
                hr, text = call(h, name, KINDS[kind], *bad)
                if hr != 0x80020005:
                    failures += 1
                    say("UNEXPECTED", cls, kind, name, "type", i, "0x%08X" % hr, text)
    hr, text = call(h, "NoSuchMember", METHOD)
    say(cls, "called", called, "unknown 0x%08X" % hr)
    say(cls, "release", lib.tv_release(h), lib.tv_release(h) & 0xFFFFFFFF)

# The schedule object value by value.
_, s = create("QuelmCOM.ScheduleObject")
for i in range(8):
    call(s, "Add", METHOD)
say("schedule count", call(s, "Count", GET)[1])
call(s, "SetProperty", METHOD, "s_setting11", 42)
say("schedule selected", call(s, "GetProperty", METHOD, "s_setting11")[1])
say("schedule delete", call(s, "Delete", METHOD, 0)[1], call(s, "Count", GET)[1])
say("schedule count put", call(s, "Count", PUT, 8)[0], call(s, "Count", GET)[1])
say("schedule data", call(s, "Data", GET)[1].startswith("int ") and int(call(s, "Data", GET)[1][4:]) > 0)
say("schedule unknown id", call(s, "GetProperty", METHOD, "c_setting321")[1], call(s, "LastErr", GET)[1])
lib.tv_release(s)

# The statistics object with nothing running: false, zero, empty.
_, st = create("TolvaneServer.StatisticsObject")
for m in ("IsRunning", "Poll", "Reset"):
    say("statistics", m, call(st, m, METHOD, "SMTP")[1])
say("statistics start", call(st, "Start", METHOD, "POP3")[1])
say("statistics stop", call(st, "Stop", METHOD, "POP3")[1])
say("statistics property", call(st, "GetProperty", METHOD, "st_setting1")[1])
say("statistics sessions", call(st, "GetSessions", METHOD, "SMTP", True)[1])
say("statistics token", call(st, "TokenHandle", GET)[1])
lib.tv_release(st)

# The seams of delivery and filtering: the statistics report answers
# neutrally; the migration request queues "u" (messages only) though the
# POP3 service does not run, so Finish reports a migration not finished (0).
_, api = create("TolvaneServer.APIObject")
say("seam", call(api, "Migration_MigrateMessages", METHOD, True, "u", "p", "d", "b")[1])
say("seam", call(api, "Migration_Finish", METHOD)[1])
say("seam", call(api, "GetUserStatistics", METHOD, "a", "b", "c")[1])
lib.tv_release(api)

say("service object", "0x%08X" % create("{4E43DC00-C69F-452F-9FCA-032D4B83584C}")[0])
say("failures", failures)
say("unregister", "0x%08X" % lib.DllUnregisterServer())
for cls in ("APIObject", "DomainObject", "AccountObject", "RemoteAccountObject", "ScheduleObject",
            "StatisticsObject", "TokenObject"):
    say("after", cls, "0x%08X" % create("TolvaneServer." + cls)[0], "0x%08X" % create("QuelmCOM." + cls)[0])
sys.stdout.write("\n".join(out) + "\n")
)PY";

// The member table of the seven classes from their metadata.
std::string MemberTable() {
  struct Class {
    const platform::ClassInfo* info;
    const platform::InterfaceInfo* iface;
  };
  const Class classes[] = {
      {&kAPIObjectClassInfo, &kIAPIObjectInfo},
      {&kDomainObjectClassInfo, &kIDomainObjectInfo},
      {&kAccountObjectClassInfo, &kIAccountObjectInfo},
      {&kRemoteAccountObjectClassInfo, &kIRemoteAccountObjectInfo},
      {&kScheduleObjectClassInfo, &kIScheduleObjectInfo},
      {&kStatisticsObjectClassInfo, &kIStatisticsObjectInfo},
      {&kTokenObjectClassInfo, &kITokenObjectInfo},
  };
  std::string text;
  for (const Class& c : classes) {
    for (const platform::MemberInfo& m : c.iface->members) {
      std::string types;
      for (size_t i = 0; i < m.ParamCount(); ++i) {
        char t = 'V';
        switch (m.params[i].type) {
          case platform::VarType::String: t = 'S'; break;
          case platform::VarType::Int32: t = 'I'; break;
          case platform::VarType::Bool: t = 'B'; break;
          default: break;
        }
        types += m.params[i].optional ? char(t + 32) : t;
      }
      text += std::string(c.info->progId) + "\t" + platform::MemberKindName(m.kind) + "\t" + m.name + "\t" + types +
              "\n";
    }
  }
  return text;
}

// Runs the client on libapi.so with its own registry store and run folder
// (the sanitizer runtimes loaded first in a sanitized build).
int RunClient(const std::vector<std::string>& args, const std::string& registry, const std::string& runDir,
              std::string& out) {
  testsupport::TempDir dir("tolvane-pyall");
  dir.Put("client.py", std::string(kScript).substr(1));
  platform::ProcessOptions options;
  options.argv = {"/usr/bin/env", "TOLVANE_REGISTRY=" + registry, "TOLVANE_RUNDIR=" + runDir};
  if (!testsupport::AppendSanitizerChildEnv(options.argv)) return -1;
  options.argv.insert(options.argv.end(), {"/usr/bin/python3", dir.Lx("client.py"),
                                          testsupport::BuildDir() + "/lib/libapi.so"});
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // Members given relative paths work in the installation.
  options.workingDir = args.at(0);
  int code = -1;
  if (platform::RunAndCapture(options, 120000, out, code) != platform::RunOutcome::Finished) return -1;
  return code;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(text.substr(at, nl - at));
  return lines;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(AutomationAllObjects, EveryMemberOfTheSevenObjectsThroughTheCInterface) {
  testsupport::TempDir registry("tolvane-pyallreg");
  testsupport::TempDir install("tolvane-pyallinst");
  ASSERT_FALSE(registry.path().empty());
  install.Put("api/c/apiconst.h", testsupport::ReadWholeFile(testsupport::BuildDir() + "/lib/api/c/apiconst.h"));
  install.Put("members.txt", MemberTable());
  std::filesystem::create_directories(install.Lx("run"));
  std::string out;
  ASSERT_EQ(RunClient({install.path(), install.Lx("members.txt")}, registry.path(), install.Lx("run"), out), 0)
      << out;
  const std::vector<std::string> lines = Lines(out);
  EXPECT_TRUE(Has(lines, "init 0")) << out;
  EXPECT_TRUE(Has(lines, "register 0x00000000")) << out;
  EXPECT_TRUE(Has(lines, "no delay bool -1 bool -1")) << out;
  EXPECT_TRUE(Has(lines, "failures 0")) << out;
  // A member that fails with good arguments says why.
  for (const std::string& l : lines) {
    if (l.find(" 0x8") != std::string::npos && l.rfind("after ", 0) != 0 && l.rfind("service object", 0) != 0 &&
        l.find("unknown 0x80020006") == std::string::npos) {
      EXPECT_NE(l.find("not found)"), std::string::npos) << l;
    }
  }
  const std::pair<const char*, size_t> classes[] = {
      {"APIObject", kIAPIObjectInfo.members.size()},
      {"DomainObject", kIDomainObjectInfo.members.size()},
      {"AccountObject", kIAccountObjectInfo.members.size()},
      {"RemoteAccountObject", kIRemoteAccountObjectInfo.members.size()},
      {"ScheduleObject", 10},
      {"StatisticsObject", 10},
      {"TokenObject", kITokenObjectInfo.members.size()},
  };
  for (const auto& [name, count] : classes) {
    const std::string cls = name;
    EXPECT_TRUE(Has(lines, cls + " create 0x00000000 alias 0x00000000")) << cls << "\n" << out;
    bool aliasSame = false;
    for (const std::string& l : lines)
      if (l.rfind(cls + " alias ", 0) == 0 && l.size() > 5 && l.substr(l.size() - 5) == " True") aliasSame = true;
    EXPECT_TRUE(aliasSame) << cls;
    EXPECT_TRUE(Has(lines, cls + " called " + std::to_string(count) + " unknown 0x80020006")) << cls << "\n" << out;
    EXPECT_TRUE(Has(lines, cls + " release 0 2147942487")) << cls;
    EXPECT_TRUE(Has(lines, "after " + cls + " 0x80040154 0x80040154")) << cls;
  }
  const char* const expected[] = {
      "schedule count int 7",
      "schedule selected int 42",
      "schedule delete bool 0 int 6",
      "schedule count put 0 int 6",
      "schedule data True",
      "schedule unknown id empty int -1",
      "statistics IsRunning bool 0",
      "statistics Poll bool 0",
      "statistics Reset bool 0",
      "statistics start bool 0",  // no program for the POP3 host
      "statistics stop bool -1",  // nothing runs: already stopped
      "statistics property int 0",
      "statistics sessions str b''",
      "statistics token int 0",
      "seam bool 0",
      "seam int 0",
      // The statistics report of an installation without domains: the
      // header and the totals line (the filter "c" selects no account).
      "seam str b'"
      "[Domain],[Alias],[Received Messages],[Received Amount],[Sent Messages],[Sent Amount],[Sent Out Messages],"
      "[Sent Out Amount],[Last Sent],[Last Received],[Last Login],[Messages Count],[Messages Amount],[Created],"
      "[LastIP],[Mailbox Quota]\\r\\n*,*,0,0,0,0,0,0,,,,0,0,,,\\r\\n'",
      "service object 0x80040154",
      "unregister 0x00000000",
  };
  for (const char* line : expected) EXPECT_TRUE(Has(lines, line)) << line << "\n" << out;
}

}  // namespace
