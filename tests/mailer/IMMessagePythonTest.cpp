// IMMessage driven from Python's ctypes (Debian's /usr/bin/python3) in one
// process holding both libraries, as a script host would: the installation
// is made through libapi.so (domain, users, storage mode 2 on lib/db.so),
// the registry names it, and the fake IM host logs what reaches its pipe.
// Every member of IIMMessage; presence from each account's ~im/last.dat;
// two IMMessage objects sharing the back end's binding; and each library
// working on after the other unbinds (the back end's count of loaders read
// by a third binding of the same instance, its pooled connections seen as
// open descriptors on the database file).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/InstallKey.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "support/FakeService.h"
#include "support/TestSupport.h"

namespace {

// Takes the IMMessage library, libapi and the installation folder as its three arguments. Every
// result goes into `out` and is printed only at the end, so a script that stops early gives none
// of its result lines. `V` stores a string as a bare address, which is why `mk` puts each buffer
// in `keep`: otherwise Python could free the text before the call reads it. `bindings` adds a
// binding of its own, takes that one off the returned count and releases it again, so asking
// leaves the count as it was. `user` writes each field as a length byte followed by the text, the
// form `presence` reads back at 1028.
constexpr const char* kIMClientScript = R"PY(
import ctypes, os, struct, sys

lib = ctypes.CDLL(sys.argv[1])
api = ctypes.CDLL(sys.argv[2])
inst = sys.argv[3]
i32 = ctypes.c_int32
# The back end both libraries bind: one instance in the process. This third
# binding reads its count of loaders.
db = ctypes.CDLL(os.path.join(inst, "db.so"))

class V(ctypes.Structure):
    _fields_ = [("type", i32), ("i", i32), ("d", ctypes.c_double), ("s", ctypes.c_void_p), ("len", i32)]

for n in ("tv_create", "tv_invoke", "tv_release", "tv_value_clear", "DllRegisterServer"):
    getattr(lib, n).restype = i32
for n in ("Init", "SaveConfig", "SetConfigSetting", "AddDomain", "AddUser", "LoadUser", "GetUserCount", "GetUserIndex"):
    getattr(api, n).restype = i32

keep = []
def mk(x):
    v = V()
    b = x.encode("utf-8")
    buf = ctypes.create_string_buffer(b, len(b) + 1)
    keep.append(buf)
    v.type, v.s, v.len = 8, ctypes.cast(buf, ctypes.c_void_p).value, len(b)
    return v

out = []
def say(*items):
    out.append(" ".join(str(x) for x in items))

def show(r):
    if r.type == 0: return "empty"
    if r.type == 11: return "bool %d" % r.i
    if r.type == 8: return "str %r" % ctypes.string_at(r.s, r.len).decode("utf-8")
    return "type %d" % r.type

def call(h, name, kind, *args):
    arr = (V * max(len(args), 1))(*[mk(a) for a in args])
    r = V()
    hr = lib.tv_invoke(h, name.encode(), kind, len(args), arr, ctypes.byref(r))
    text = show(r)
    lib.tv_value_clear(ctypes.byref(r))
    return text if hr == 0 else "0x%08X" % (hr & 0xFFFFFFFF)

def create():
    h = i32(0)
    hr = lib.tv_create(b"TolvaneCOM.IMMessage", ctypes.byref(h))
    return "0x%08X" % (hr & 0xFFFFFFFF), h.value

METHOD, GET, PUT = 1, 2, 4

def bindings():
    n = db.DBAddBinding() - 1
    db.DBReleaseBinding()
    return n

def pooled():
    # Open descriptors on the directory database: the back end's connections.
    target = os.path.realpath(os.path.join(inst, "directory.db"))
    n = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink("/proc/self/fd/" + fd) == target:
                n += 1
        except OSError:
            pass
    return "open" if n else "closed"

def user(aliases, mailbox):
    rec = ctypes.create_string_buffer(2848)
    for off, text in ((260, aliases), (516, mailbox), (772, "pw-" + mailbox)):
        b = text.encode()
        struct.pack_into("B%ds" % len(b), rec, off, len(b), b)
    return rec

def presence(mailbox, content):
    rec = ctypes.create_string_buffer(2848)
    api.LoadUser(b"a.test", api.GetUserIndex(b"a.test", mailbox.encode()), rec, 2848)
    path = rec.raw[1029:1029 + rec.raw[1028]].decode().replace("\\", "/")
    folder = os.path.join(path if path.startswith("/") else os.path.join(inst, "mail", path), "~im")
    os.makedirs(folder, exist_ok=True)
    name = os.path.join(folder, "last.dat")
    if content is None:
        if os.path.exists(name):
            os.remove(name)
    else:
        with open(name, "w") as f:
            f.write(content)

say("register", "0x%08X" % (lib.DllRegisterServer() & 0xFFFFFFFF))
# A new installation keeping its directory in the database.
say("init", api.Init(inst.encode()), api.SaveConfig(), api.Init(inst.encode()))
conn = b"directory.db;;;;7"
say("mode 2", api.SetConfigSetting(117, b"\x02", 1), api.SetConfigSetting(97, conn, len(conn)), api.SaveConfig(),
    api.Init(inst.encode()))
say("domain", api.AddDomain(b"a.test", ctypes.create_string_buffer(1177), 1177))
say("users", api.AddUser(b"a.test", user("john;jj", "john"), 2848), api.AddUser(b"a.test", user("mary", "mary"), 2848))
say("bindings", bindings(), "(libapi)")

hr, a = create()
hr2, b = create()
say("create", hr, hr2, "bindings", bindings())

# Presence.
for content, who in (("1\r\n", "john"), ("  7 ", "john"), ("0", "john"), ("", "john"), (None, "john"),
                     ("1", "nobody"), ("1", "")):
    if who == "john":
        presence("john", content)
    say("IsOnline", repr(content), who, call(a, "IsOnline", METHOD, who + "@a.test" if who else ""))
presence("john", "1")
say("IsOnline alias", call(a, "IsOnline", METHOD, "JJ@A.test"))

# The fields.
for name, value in (("MessageBody", "caf\u00e9 <b>"), ("MessageFrom", "Mary <mary@a.test>"),
                    ("MessageSubject", "S"), ("MessageTo", "xmpp:john@a.test?online"), ("MessageType", "chat"),
                    ("MessageTag", "message")):
    say("put", name, call(a, name, PUT, value), call(a, name, GET))
say("AddAttribute", call(a, "AddAttribute", METHOD, "priority", "1"), call(a, "AddAttribute", METHOD, "id", "m1"))
say("AddTag", call(a, "AddTag", METHOD, "<thread>t1</thread>"), call(a, "AddTag", METHOD, "<x xmlns='y'/>"))
say("send 1", call(a, "SendMessage", METHOD))
say("Reset", call(a, "Reset", METHOD), *[call(a, n, GET) for n in
    ("MessageBody", "MessageFrom", "MessageSubject", "MessageTo", "MessageType", "MessageTag")])
# Ready is kept: the next message goes out, without the old attributes
# and extra XML.
call(a, "MessageFrom", PUT, "mary@a.test")
call(a, "MessageTo", PUT, "john@a.test")
call(a, "MessageBody", PUT, "again")
say("send 2", call(a, "SendMessage", METHOD))
call(a, "MessageTo", PUT, "nobody@a.test")
say("send to nobody", call(a, "SendMessage", METHOD))
presence("john", "0")
call(a, "MessageTo", PUT, "xmpp:john@a.test?online")
say("send to offline, online only", call(a, "SendMessage", METHOD))
call(a, "MessageTo", PUT, "john@a.test")
call(a, "MessageTag", PUT, "bad tag")
say("send with a bad tag", call(a, "SendMessage", METHOD))
presence("john", "1")
say("bad calls", call(a, "IsOnline", METHOD), call(a, "NoSuchMember", METHOD))

# The binding: the last IMMessage releases it, libapi's stays.
lib.tv_release(a)
say("a released", "bindings", bindings(), "IsOnline", call(b, "IsOnline", METHOD, "john@a.test"))
lib.tv_release(b)
say("b released", "bindings", bindings(), pooled(), "users", api.GetUserCount(b"a.test"))
api.Done()
say("Done", "bindings", bindings(), pooled())
hr, c = create()
say("create", hr, "bindings", bindings(), "IsOnline", call(c, "IsOnline", METHOD, "john@a.test"))
say("init", api.Init(inst.encode()), "users", api.GetUserCount(b"a.test"), "bindings", bindings())
lib.tv_release(c)
say("c released", "bindings", bindings(), pooled(), "users", api.GetUserCount(b"a.test"))
api.Done()
print("\n".join(out))
)PY";

// Compared as a whole, so a new `say` in the script needs its line here at the same place. A bool
// of -1 is true. The first Init answers -4 because nothing has been saved yet; after SaveConfig it
// answers 0. The binding counts run 1 for libapi, 2 with both IMMessage objects (they add one
// between them), still 2 while b lives, 1 after b, and 0 after Done, when the database descriptors
// are closed too. The two spaces after '1' come from an empty account name. The bad calls give the
// Automation codes for a missing required parameter and an unknown name.
constexpr const char* kIMExpected = R"OUT(
register 0x00000000
init -4 0 0
mode 2 0 0 0 0
domain 0
users 0 1
bindings 1 (libapi)
create 0x00000000 0x00000000 bindings 2
IsOnline '1\r\n' john bool -1
IsOnline '  7 ' john bool -1
IsOnline '0' john bool 0
IsOnline '' john bool 0
IsOnline None john bool 0
IsOnline '1' nobody bool 0
IsOnline '1'  bool 0
IsOnline alias bool -1
put MessageBody empty str 'café <b>'
put MessageFrom empty str 'Mary <mary@a.test>'
put MessageSubject empty str 'S'
put MessageTo empty str 'xmpp:john@a.test?online'
put MessageType empty str 'chat'
put MessageTag empty str 'message'
AddAttribute empty empty
AddTag empty empty
send 1 bool -1
Reset empty str '' str '' str '' str '' str '' str ''
send 2 bool -1
send to nobody bool 0
send to offline, online only bool 0
send with a bad tag bool 0
bad calls 0x8002000F 0x80020006
a released bindings 2 IsOnline bool -1
b released bindings 1 open users 2
Done bindings 0 closed
create 0x00000000 bindings 1 IsOnline bool -1
init 0 users 2 bindings 2
c released bindings 1 open users 2
)OUT";

// Runs the script with the registry store and run folder given (the
// sanitizer runtimes loaded first in a sanitized build): exit code, output
// in out.
int RunIMClient(const std::string& registry, const std::string& runDir, const std::string& inst,
                std::string& out) {
  testsupport::TempDir dir("tolvane-impy");
  // The raw string begins with the line break after its opening parenthesis; substr(1) drops that
  // one character, so the literal must keep starting on a new line.
  dir.Put("client.py", std::string(kIMClientScript).substr(1));
  platform::ProcessOptions options;
  // Going through env sets both variables for the child alone and leaves the test process's own
  // environment as it is.
  options.argv = {"/usr/bin/env", "TOLVANE_REGISTRY=" + registry, "TOLVANE_RUNDIR=" + runDir};
  // Has to come before the interpreter is appended: env takes NAME=value words only up to the
  // first word that is not one, and runs the rest as the command.
  if (!testsupport::AppendSanitizerChildEnv(options.argv)) return -1;
  // The order after the script's path is fixed by its sys.argv[1] to sys.argv[3]: the IMMessage
  // library, libapi, the installation folder.
  options.argv.insert(options.argv.end(),
                      {"/usr/bin/python3", dir.Lx("client.py"), testsupport::BuildDir() + "/lib/libtolvanecom.so",
                       testsupport::BuildDir() + "/lib/libapi.so", inst});
  int code = -1;
  // A run that did not finish is reported as -1, which no exit status of a finished script equals,
  // so the caller's check for 0 covers both kinds of failure.
  if (platform::RunAndCapture(options, 120000, out, code) != platform::RunOutcome::Finished) return -1;
  return code;
}

TEST(IMMessagePython, BothLibrariesShareTheBackEndAndTheIMHostGetsEachMessage) {
  testsupport::TempDir registry("tolvane-imreg");
  testsupport::TempDir run("tolvane-imrun");
  testsupport::TempDir inst("tolvane-iminst");
  // The script opens db.so by its path inside the installation folder for its own binding, so the
  // copy must be there before the client starts.
  std::filesystem::copy_file(testsupport::BuildDir() + "/lib/db.so", inst.Lx("db.so"));
  {
    // Needed only while this process writes the key. The child is handed the same store by
    // RunIMClient, so the variable can go back at the end of the block.
    testsupport::ScopedEnv env("TOLVANE_REGISTRY", registry.path());
    ASSERT_EQ(platform::RegSetString(kInstallDirKey, kInstallDirValue, inst.path()), platform::RegStatus::Ok);
  }
  // Started before the client and on the same run folder that the client gets as TOLVANE_RUNDIR,
  // so the pipe is there for the first SendMessage. Declared after `run`, it is also destroyed
  // before that folder is removed.
  testsupport::FakeService fake(run.path(), {"HalvorenIM"}, {"--reply", "IMSendMessage=1"});
  ASSERT_TRUE(fake.Started()) << fake.Error();

  std::string out;
  EXPECT_EQ(RunIMClient(registry.path(), run.path(), inst.path(), out), 0) << out;
  // The expected text also starts with a line break to drop. Its last line break stays, matching
  // the one Python's print adds.
  EXPECT_EQ(out, std::string(kIMExpected).substr(1));

  // The two messages sent, in the IM service's named request: the target,
  // the sender's bare address, the stanza (attributes in order after type,
  // the extra XML last, both tags one after the other).
  const std::vector<std::vector<std::string>> requests = fake.CallFields("HalvorenIM", 4111);
  // The script calls SendMessage five times. The unknown recipient, the offline one with "?online"
  // and the bad tag each answer false and must leave no request here. This has to be an ASSERT,
  // since both entries are indexed below.
  ASSERT_EQ(requests.size(), 2u) << testsupport::Joined(fake.Lines());
  for (const auto& r : requests) {
    // Guards the fields read here and also r[3], the stanza, which is compared after the loop.
    ASSERT_GE(r.size(), 4u);
    EXPECT_EQ(r[0], "IMSendMessage");
    EXPECT_EQ(r[1], "john@a.test");
    EXPECT_EQ(r[2], "mary@a.test");
  }
  EXPECT_EQ(requests[0][3],
            "<message from=\"mary@a.test\" to=\"john@a.test\" type=\"chat\" priority=\"1\" id=\"m1\">"
            "<nick xmlns=\"http://jabber.org/protocol/nick\">Mary </nick><subject>S</subject>"
            "<body>caf\xC3\xA9 &lt;b&gt;</body><thread>t1</thread><x xmlns='y'/></message>");
  // Sent after Reset with only from, to and body set again. No type, subject, priority, id or
  // extra XML is left over, a sender without a display name gives no nick, and the emptied
  // MessageTag still yields a `message` element.
  EXPECT_EQ(requests[1][3], "<message from=\"mary@a.test\" to=\"john@a.test\"><body>again</body></message>");
}

}  // namespace
