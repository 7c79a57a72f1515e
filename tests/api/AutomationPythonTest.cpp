// The automation objects driven from Python's ctypes (Debian's
// /usr/bin/python3) as a script client in another language would: libapi.so
// registers itself in a registry store of the test's own, the server object
// is created by both ProgIDs through the C interface, every member of
// IAPIObject and ITokenObject is called (bad input included), the alias
// object is bound to a token served by a Python http.server, and
// unregistration makes the classes uncreatable again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "support/TestSupport.h"

namespace {

// The script gets the library as sys.argv[1] and the installation folder as sys.argv[2]. Its V
// structure mirrors the interface's value, whose type codes are the ones mk and show use. In mk,
// bool is tested before int because a Python bool is also an int. The list keep holds each text
// buffer, since V stores only an address and the buffer could otherwise be freed before the call.
// Result codes arrive as signed 32-bit numbers and are masked for printing: -2147352570 shows as
// 0x80020006. Lines gather in out and are written once at the end, so a script that stops early
// prints none.
constexpr const char* kClientScript = R"PY(
import ctypes, os, sys, threading, http.server, xmlrpc.client

lib = ctypes.CDLL(sys.argv[1])
inst = sys.argv[2]
i32 = ctypes.c_int32

class V(ctypes.Structure):
    _fields_ = [("type", i32), ("i", i32), ("d", ctypes.c_double), ("s", ctypes.c_void_p), ("len", i32)]

for n in ("tv_create", "tv_invoke", "tv_get_id", "tv_release", "tv_error_text", "tv_value_clear",
          "DllRegisterServer", "DllUnregisterServer", "DllCanUnloadNow"):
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
    elif isinstance(x, float):
        v.type, v.d = 5, x
    elif isinstance(x, tuple):
        v.type, v.i = 9, x[1]
    else:
        b = x.encode("utf-8") if isinstance(x, str) else x
        buf = ctypes.create_string_buffer(b, len(b) + 1)
        keep.append(buf)
        v.type, v.s, v.len = 8, ctypes.cast(buf, ctypes.c_void_p).value, len(b)
    return v

out = []
def say(*items):
    out.append(" ".join(str(x) for x in items))

def error_text():
    buf = ctypes.create_string_buffer(512)
    lib.tv_error_text(buf, 512)
    return buf.value.decode("utf-8")

def show(r):
    t = r.type
    if t == 0: return "empty"
    if t == 3: return "int %d" % r.i
    if t == 11: return "bool %d" % r.i
    if t == 5: return "double %r" % r.d
    if t == 8: return "str %r" % ctypes.string_at(r.s, r.len)
    if t == 9:
        lib.tv_release(r.i)
        return "object"
    return "type %d" % t

def call(h, name, kind, *args):
    arr = (V * max(len(args), 1))(*[mk(a) for a in args])
    r = V()
    hr = lib.tv_invoke(h, name.encode(), kind, len(args), arr, ctypes.byref(r))
    text = show(r)
    lib.tv_value_clear(ctypes.byref(r))
    if hr < 0:
        text += " (%s)" % error_text()
    return "0x%08X %s" % (hr & 0xFFFFFFFF, text)

def create(progid):
    h = i32(0)
    hr = lib.tv_create(progid.encode(), ctypes.byref(h))
    return hr & 0xFFFFFFFF, h.value

METHOD, GET, PUT = 1, 2, 4

# A remote server for the bound object.
seen = []
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass
    def do_POST(self):
        params, method = xmlrpc.client.loads(self.rfile.read(int(self.headers["Content-Length"])))
        seen.append(" ".join([method] + list(params)))
        reply = {"Create": "17", "CheckDNS": "1", "GetDomainCount": "5"}.get(method.split("->")[1], "")
        data = ("<methodResponse><params><param><value>%s</value></param></params></methodResponse>" % reply).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()

# A new installation: the built-in settings written once.
lib.Init.restype = lib.SaveConfig.restype = i32
say("init", lib.Init(inst.encode()), lib.SaveConfig(), lib.Init(inst.encode()))
say("register", "0x%08X" % (lib.DllRegisterServer() & 0xFFFFFFFF))
hr, api = create("TolvaneServer.APIObject")
say("create", "0x%08X" % hr)
hr, alias = create("QuelmCOM.APIObject")
say("create alias", "0x%08X" % hr)

cfg = inst + "/config"
with open(inst + "/m.eml", "wb") as f:
    f.write(b"Subject: s\r\n\r\nbody line\r\n")
members = [
    ("Init", METHOD, inst), ("Done", METHOD), ("Init", METHOD, inst), ("UpdateConfiguration", METHOD),
    ("ReloadServices", METHOD), ("BackupConfig", METHOD, inst + "/b.zip"),
    ("RestoreConfig", METHOD, inst + "/b.zip", ""), ("SpamIndexNow", METHOD, ""), ("GetDomainCount", METHOD),
    ("Save", METHOD), ("DeleteDomain", METHOD, "nope.example"), ("RenameDomain", METHOD, "a.example", "b.example"),
    ("SetProperty", METHOD, "c_setting12", 9), ("LastErr", GET), ("GetDomainList", METHOD),
    ("GetDomain", METHOD, 0), ("OpenDomain", METHOD, "x.example"), ("NewDomain", METHOD, "x.example"),
    ("GetProperty", METHOD, "c_setting12"), ("GetDomainIndex", METHOD, "x.example"),
    ("GetSchedule", METHOD, "c_setting321"), ("SetSchedule", METHOD, "c_setting149", 1),
    ("GetUserStatistics", METHOD, "a", "b", "c"), ("GetUserStatisticsDays", METHOD, "a", "b", "c"),
    ("CreateTables", METHOD, 5, "x"), ("DropTables", METHOD, 5), ("AntiVirusUpdate", METHOD),
    ("AntiSpamUpdate", METHOD), ("SpamCompactDB", METHOD), ("ConnectNow", METHOD),
    ("RemoteServerWatchdogNow", METHOD), ("TaskEventNow", METHOD, 1), ("RemoteAccountNow", METHOD, 1),
    ("FTPSyncNow", METHOD, 1), ("ETRNNow", METHOD, 1), ("CheckDBConnection", METHOD, ""),
    ("Migration_MigrateMessages", METHOD, True, "u", "p", "d", "b"),
    ("Migration_MigrateMessagesAccounts", METHOD, False, "u", "p", "b"), ("Migration_Finish", METHOD),
    ("ProcessUpgradeTasks", METHOD, "99.0"), ("IDNToUTF8", METHOD, "xn--bcher-kva.example"),
    ("UTF8ToIDN", METHOD, "b\u00c3\u00bccher.example"), ("TokenHandle", GET),
    ("LocateString", METHOD, "c_setting4099"), ("QuarantineAuthorize", METHOD, "f"),
    ("QuarantineDelete", METHOD, "o", "s", "f"), ("QuarantineList", METHOD, "o", "", 1, 0),
    ("SIPReferCall", METHOD, "o", "n"), ("GLList", METHOD, "e", "", 1, 0), ("QuarantineAdd", METHOD, "r", "e", "s"),
    ("QuarantineSet", METHOD, "r", "e", "s"), ("GLSet", METHOD, "v", "e", "s"), ("GLAdd", METHOD, "v", "e", "s"),
    ("GLDelete", METHOD, "v", "e", "s"), ("GetFolderList", METHOD, inst + "/api", True),
    ("DeleteFiles", METHOD, inst + "/nothing", ".x", False, 0), ("PostServiceMessage", METHOD, 1, 2, 3, 4),
    ("MakePrimaryDomain", METHOD, "none.example"), ("GetFileList", METHOD, inst + "/api", True),
    ("GetMessageContent", METHOD, inst + "/m.eml", "", 0, 0), ("Base64FileEncode", METHOD, inst + "/m.eml", inst + "/m.b64"),
    ("SMSHTTP", METHOD, "x"), ("SMSHTTP", METHOD, "x", True), ("SyncMLPush", METHOD, "1", "2", "3", "4"),
    ("CryptData", METHOD, "SYNCML-DES", "k", "abc", True), ("CryptData", METHOD, "SYNCML-DES", "k", "mgqUoyh1YPg=", False),
    ("GetProperties", METHOD, "c_setting12"),
    # Bad input.
    ("NoSuchMember", METHOD), ("ETRNNow", METHOD, "abc"), ("Init", METHOD), ("Init", METHOD, "a", "b"),
    ("GetProperty", METHOD, "no_such"), ("CryptData", METHOD, "SYNCML-DES", "k", "!!", False),
    ("GetDomain", METHOD, 2**31 - 1), ("GetDomainIndex", METHOD, "x" * 300), ("SetProperty", METHOD, "c_setting12", (9, 123456)),
]
for m in members:
    say(m[0], call(api, m[0], m[1], *m[2:]))
local_ips = call(api, "GetLocalIPs", METHOD)
say("GetLocalIPs", local_ips.endswith(";'"))
say("bad handle", "0x%08X" % (lib.tv_invoke(99999, b"Done", 1, 0, None, ctypes.byref(V())) & 0xFFFFFFFF))
say("null member", "0x%08X" % (lib.tv_invoke(api, None, 1, 0, None, ctypes.byref(V())) & 0xFFFFFFFF))
say("create unknown", "0x%08X" % create("Nope.Object")[0])
say("create service", "0x%08X" % create("{4E43DC00-C69F-452F-9FCA-032D4B83584C}")[0])

# The token object, and the alias object bound to it.
hr, token = create("TolvaneServer.TokenObject")
say("create token", "0x%08X" % hr)
say("URL :=", call(token, "URL", PUT, "127.0.0.1:%d" % server.server_address[1]))
say("URL", call(token, "URL", GET) == "0x00000000 str b'127.0.0.1:%d'" % server.server_address[1])
th = ctypes.c_int32(0)
r = V()
lib.tv_invoke(token, b"TokenHandle", GET, 0, None, ctypes.byref(r))
say("token handle", r.type, r.i > 0)
say("Counter", call(token, "Counter", GET))
say("bind", call(alias, "TokenHandle", PUT, r.i))
say("Counter", call(token, "Counter", GET))
say("TokenHandle", call(alias, "TokenHandle", GET) == "0x00000000 int %d" % r.i)
say("CheckDNSServer", call(alias, "CheckDNSServer", METHOD, "192.0.2.53"))
say("GetDomainCount", call(alias, "GetDomainCount", METHOD))
say("Counter :=", call(token, "Counter", PUT, 3))
say("unbind", call(alias, "TokenHandle", PUT, 0))
say("Counter", call(token, "Counter", GET))
for line in seen:
    say("remote", line)

for h in (api, alias, token):
    lib.tv_release(h)
say("release again", "0x%08X" % (lib.tv_release(api) & 0xFFFFFFFF))
say("unregister", "0x%08X" % (lib.DllUnregisterServer() & 0xFFFFFFFF))
say("create after", "0x%08X" % create("QuelmCOM.APIObject")[0])
sys.stdout.write("\n".join(out) + "\n")
)PY";

// What the script prints. @INST@ is the installation folder, @INSTSYS@ the
// same with "\" separators as Python's repr shows them.
constexpr const char* kExpected = R"OUT(
init -4 0 0
register 0x00000000
create 0x00000000
create alias 0x00000000
Init 0x00000000 bool -1
Done 0x00000000 empty
Init 0x00000000 bool -1
UpdateConfiguration 0x00000000 empty
ReloadServices 0x00000000 empty
BackupConfig 0x00000000 bool -1
RestoreConfig 0x00000000 bool -1
SpamIndexNow 0x00000000 bool -1
GetDomainCount 0x00000000 int 0
Save 0x00000000 bool -1
DeleteDomain 0x00000000 bool 0
RenameDomain 0x00000000 bool 0
SetProperty 0x00000000 bool -1
LastErr 0x00000000 int 0
GetDomainList 0x00000000 str b'\x00'
GetDomain 0x00000000 str b''
OpenDomain 0x00000000 empty
NewDomain 0x00000000 object
GetProperty 0x00000000 int 9
GetDomainIndex 0x00000000 int -1
GetSchedule 0x00000000 object
SetSchedule 0x00000000 bool 0
GetUserStatistics 0x00000000 str b'[Domain],[Alias],[Received Messages],[Received Amount],[Sent Messages],[Sent Amount],[Sent Out Messages],[Sent Out Amount],[Last Sent],[Last Received],[Last Login],[Messages Count],[Messages Amount],[Created],[LastIP],[Mailbox Quota]\r\n*,*,0,0,0,0,0,0,,,,0,0,,,\r\n'
GetUserStatisticsDays 0x00000000 str b'[Domain],[Alias],[Received Messages],[Received Amount],[Sent Messages],[Sent Amount],[Sent Out Messages],[Sent Out Amount],[Last Sent],[Last Received],[Last Login],[Messages Count],[Messages Amount],[Created],[LastIP],[Mailbox Quota]\r\n*,*,0,0,0,0,0,0,,,,0,0,,,\r\n'
CreateTables 0x00000000 bool 0
DropTables 0x00000000 bool 0
AntiVirusUpdate 0x00000000 empty
AntiSpamUpdate 0x00000000 empty
SpamCompactDB 0x00000000 empty
ConnectNow 0x00000000 empty
RemoteServerWatchdogNow 0x00000000 empty
TaskEventNow 0x00000000 empty
RemoteAccountNow 0x00000000 empty
FTPSyncNow 0x00000000 empty
ETRNNow 0x00000000 empty
CheckDBConnection 0x00000000 bool 0
Migration_MigrateMessages 0x00000000 bool 0
Migration_MigrateMessagesAccounts 0x00000000 bool 0
Migration_Finish 0x00000000 int 1
ProcessUpgradeTasks 0x00000000 bool -1
IDNToUTF8 0x00000000 str b'b\xc3\x83\xc2\xbccher.example'
UTF8ToIDN 0x00000000 str b'xn--bcher-kva.example'
TokenHandle 0x00000000 int 0
LocateString 0x00000000 str b'  C_Setting4099 = 4099, // integer\r\n'
QuarantineAuthorize 0x00000000 bool 0
QuarantineDelete 0x00000000 bool 0
QuarantineList 0x00000000 str b''
SIPReferCall 0x00000000 bool 0
GLList 0x00000000 str b''
QuarantineAdd 0x00000000 bool 0
QuarantineSet 0x00000000 bool 0
GLSet 0x00000000 bool 0
GLAdd 0x00000000 bool 0
GLDelete 0x00000000 bool 0
GetFolderList 0x00000000 str b'@INSTSYS@\\api\\c\\\r\n'
DeleteFiles 0x00000000 bool -1
PostServiceMessage 0x00000000 empty
MakePrimaryDomain 0x00000000 bool 0
GetFileList 0x00000000 str b'@INST@/api\\c\\apiconst.h\\\r\n'
GetMessageContent 0x00000000 str b'body line\r\n'
Base64FileEncode 0x00000000 bool -1
SMSHTTP 0x00000000 bool 0
SMSHTTP 0x00000000 bool 0
SyncMLPush 0x00000000 str b''
CryptData 0x00000000 str b'mgqUoyh1YPg='
CryptData 0x00000000 str b'abc'
GetProperties 0x00000000 str b'c_setting12: 9\r\n'
NoSuchMember 0x80020006 empty (Unknown name: NoSuchMember)
ETRNNow 0x80020005 empty (IAPIObject.ETRNNow: parameter Index cannot take the value as Integer (Type mismatch.))
Init 0x8002000F empty (IAPIObject.Init: parameter Path is not optional.)
Init 0x8002000E empty (IAPIObject.Init: 2 arguments for 1 parameters.)
GetProperty 0x8000FFFF empty (Property no_such not found)
CryptData 0x00000000 str b''
GetDomain 0x00000000 str b''
GetDomainIndex 0x00000000 int -1
SetProperty 0x80070057 empty (An object argument is not a live handle.)
GetLocalIPs True
bad handle 0x80070057
null member 0x80070057
create unknown 0x80040154
create service 0x80040154
create token 0x00000000
URL := 0x00000000 empty
URL True
token handle 3 True
Counter 0x00000000 int 0
bind 0x00000000 empty
Counter 0x00000000 int 1
TokenHandle True
CheckDNSServer 0x00000000 bool -1
GetDomainCount 0x00000000 int 5
Counter := 0x80020003 empty (Member not found.)
unbind 0x00000000 empty
Counter 0x00000000 int 0
remote 0->Create TolvaneServer.APIObject
remote 17->GetProperty C_Backup
remote 17->CheckDNS 192.0.2.53
remote 17->GetDomainCount
remote 17->Free
release again 0x80070057
unregister 0x00000000
create after 0x80040154
)OUT";

// Works on its own copy of the text, which it returns, so the caller's string and the constants
// stay as they were. Text without a match comes back unchanged. The from text must not be empty:
// find would match it at every position and the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that itself contains from is not
  // replaced again. With "/" turned into two backslashes, "/a/b" is matched at 0, the search
  // resumes at 2 and finds the second "/" at 3, now shifted by one. The result has two backslashes
  // before a and two before b.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Runs a Python client on libapi.so with its own registry store and run
// folder (the sanitizer runtimes loaded first in a sanitized build): its
// exit code, standard output and error in out.
int RunScript(const std::string& script, const std::vector<std::string>& args, const std::string& registry,
              const std::string& runDir, std::string& out) {
  // Declared at function level so that the folder stays in scope until the child has finished;
  // Python opens the script from it only after the process has started.
  testsupport::TempDir dir("tolvane-pyscript");
  dir.Put("client.py", script);
  platform::ProcessOptions options;
  // The env command sets both variables for the child alone, so this test process keeps its own
  // environment and needs no restoring afterwards, even when the function returns early. env reads
  // NAME=VALUE words up to the first word that is not one, and runs that word as the command.
  // Further settings must therefore be appended before the Python path.
  options.argv = {"/usr/bin/env", "TOLVANE_REGISTRY=" + registry, "TOLVANE_RUNDIR=" + runDir};
  // A sanitized library needs the sanitizer runtimes loaded first.
  if (!testsupport::AppendSanitizerChildEnv(options.argv)) return -1;
  // This ends the list of settings for env, so it has to follow the sanitizer step above. Python
  // counts the script itself as sys.argv[0], which makes the library path sys.argv[1] in both
  // scripts.
  options.argv.insert(options.argv.end(), {"/usr/bin/python3", dir.Lx("client.py"),
                                          testsupport::BuildDir() + "/lib/libapi.so"});
  // The caller's arguments come last and begin at sys.argv[2]. Both tests pass one, the
  // installation folder. Putting anything between the library and these would shift the positions
  // the scripts read.
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // Stays -1 unless the run reports an exit code. The tests compare the result with 0, so a child
  // that could not be run counts as a failure.
  int code = -1;
  // An outcome other than Finished gives -1 whatever code holds, so a client that was started but
  // did not come to a normal end cannot pass for a successful one. What it had written up to then
  // may still be in out, which the tests print on failure.
  if (platform::RunAndCapture(options, 60000, out, code) != platform::RunOutcome::Finished) return -1;
  // Python ends with 0 when the script runs to its end and with 1 after an uncaught exception,
  // whose traceback goes to standard error and so lands in out.
  return code;
}

// Runs the whole life of the classes in one client process: register, create, call, bind, unbind,
// release, unregister. The order matters because later calls see what earlier ones left:
// SetProperty stores 9 in c_setting12, which GetProperty and GetProperties then read back. For the
// bound part, the script's own server answers Create with 17, so the next calls arrive as
// "17->GetDomainCount" and the reply "5" is shown as "int 5", while the unbound object had
// reported 0.
TEST(AutomationPython, CtypesRegistersCreatesAndCallsEveryMember) {
  // A store for this test alone, so the classes registered here cannot meet those of the other
  // test, and "create after" really shows the effect of unregistration.
  testsupport::TempDir registry("tolvane-pyreg");
  // Starts without settings, which is why the script's first Init is expected to give -4.
  // SaveConfig then writes them, and the second Init gives 0.
  testsupport::TempDir install("tolvane-pyinst");
  // An assertion that ends the test: without a folder the client would run with an empty
  // TOLVANE_REGISTRY instead of a store of its own.
  ASSERT_FALSE(registry.path().empty());
  // The script lists the api folder, and this is the one file put there: GetFolderList must show
  // just its c folder and GetFileList just this header. Another file added below api would change
  // both expected lines.
  install.Put("api/c/apiconst.h", testsupport::ReadWholeFile(testsupport::BuildDir() + "/lib/api/c/apiconst.h"));
  // Made beside the api folder, not inside it, so it does not turn up in the listings the script
  // prints.
  std::filesystem::create_directories(install.Lx("run"));
  std::string out;
  // substr(1) drops the line break that follows the opening of the raw string. The check does not
  // end the test on failure, so the comparison of the output below still runs and shows how far
  // the client got.
  EXPECT_EQ(RunScript(std::string(kClientScript).substr(1), {install.path()}, registry.path(), install.Lx("run"), out),
            0)
      << out;
  // The C++ literal stands for two backslashes. The library's text has one per separator, but the
  // script prints it with repr, which doubles each: the folder /tmp/x is returned as \tmp\x and
  // printed as \\tmp\\x.
  std::string sys = Replace(install.path(), "/", "\\\\");
  // The leading line break has to go here too, or the first expected line would be blank and the
  // comparison would fail. The order of the two replacements is free, because "@INST@" does not
  // occur within "@INSTSYS@".
  std::string expected = Replace(std::string(kExpected).substr(1), "@INSTSYS@", sys);
  // GetFileList keeps the folder text as it was passed in, with "/", and only the parts it adds
  // use backslashes. Its line therefore needs the plain path, where the line of GetFolderList
  // needs the converted one.
  expected = Replace(expected, "@INST@", install.path());
  // Compares everything at once, so a member added to the script needs its line at the same place
  // in kExpected. Values that differ between runs, such as the port, the token handle and the
  // local addresses, are checked in the script and printed as True. Since out also carries
  // standard error, the script's server has its request logging switched off; a single log line
  // would break the match.
  EXPECT_EQ(out, expected);
}

// The SQLite back end of this build, reached by the server object in a
// client process: the tables appear in and vanish from the database files
// the connections name, as the sqlite3 tool sees them.
constexpr const char* kTablesScript = R"PY(
import ctypes, subprocess, sys
lib = ctypes.CDLL(sys.argv[1])
inst = sys.argv[2]
i32 = ctypes.c_int32
class V(ctypes.Structure):
    _fields_ = [("type", i32), ("i", i32), ("d", ctypes.c_double), ("s", ctypes.c_char_p), ("len", i32)]
def arg(x):
    if isinstance(x, int):
        return V(3, x, 0.0, None, 0)
    b = x.encode()
    return V(8, 0, 0.0, b, len(b))
def call(name, *args):
    arr = (V * len(args))(*[arg(a) for a in args])
    r = V()
    hr = lib.tv_invoke(api, name.encode(), 1, len(args), arr, ctypes.byref(r))
    return "%s 0x%08X %d" % (name, hr & 0xFFFFFFFF, r.i)
def tables(name):
    q = "SELECT count(*) FROM sqlite_master WHERE type = 'table';"
    return subprocess.run(["/usr/bin/sqlite3", inst + "/" + name, q], capture_output=True, text=True).stdout.strip()
lib.Init(inst.encode()); lib.SaveConfig(); lib.Init(inst.encode())
print("register", lib.DllRegisterServer())
h = i32(0)
print("create", lib.tv_create(b"TolvaneServer.APIObject", ctypes.byref(h)))
api = h.value
print(call("CreateTables", 0, "dir.db;;;;7"), tables("dir.db"))
print(call("CreateTables", 1, "logs.db;;;;7"), tables("logs.db"))
print(call("CheckDBConnection", "dir.db;;;;7"))
print(call("DropTables", 1), tables("logs.db"))
print(call("DropTables", 0), tables("dir.db"))
print(call("DropTables", 9))
lib.tv_release(api)
)PY";

// Checks the database members from outside the library: after each create or drop, the script has
// a separate sqlite3 process count the tables in the file. A result of -1 alone would not show
// that the right file was changed.
TEST(AutomationPython, TheSQLiteBackEndMakesAndDropsTheTables) {
  testsupport::TempDir registry("tolvane-pyreg");
  // The connection texts name the files without a folder, "dir.db" and "logs.db", and the script
  // looks for them directly in this installation folder.
  testsupport::TempDir install("tolvane-pyinst");
  std::string out;
  // This script also calls Init, SaveConfig and Init again before it registers the library, but
  // without printing their results. A failure there shows only through the later lines.
  EXPECT_EQ(RunScript(std::string(kTablesScript).substr(1), {install.path()}, registry.path(), install.Lx("run"), out),
            0)
      << out;
  // Each call line holds the member, the result code, the returned value and, where a file was
  // counted, its number of tables. Kind 0 makes three tables in dir.db and kind 1 makes one in
  // logs.db; dropping brings each back to 0. The last line shows how an unknown kind such as 9 is
  // reported: the call itself succeeds with 0x00000000 and the Boolean is 0, not -1. A client has
  // to look at the value and not just at the code.
  EXPECT_EQ(out,
            "register 0\n"
            "create 0\n"
            "CreateTables 0x00000000 -1 3\n"
            "CreateTables 0x00000000 -1 1\n"
            "CheckDBConnection 0x00000000 -1\n"
            "DropTables 0x00000000 -1 0\n"
            "DropTables 0x00000000 -1 0\n"
            "DropTables 0x00000000 0\n");
}

}  // namespace
