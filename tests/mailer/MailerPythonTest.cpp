// The Mailer driven from Python's ctypes (Debian's /usr/bin/python3) as a
// script client in another language would: libtolvanecom.so registers itself
// in a registry store of the test's own, every IMailer member is called
// through the C interface, messages go to an aiosmtpd server started on
// loopback inside the client (with an authenticator, no TLS) and are read
// back with Python's email package; the three failure codes, the mended
// faults (a body starting with a dot line, header and envelope injection),
// the other five classes made and released, creation limited to this library, and
// unregistration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Process.h"
#include "support/TestSupport.h"

namespace {

// What each client script starts with: the two libraries loaded, the
// Variant structure, call and create helpers, the last error text, a free
// loopback port.
constexpr const char* kMailerClientPrelude = R"PY(
import ctypes, email, email.header, email.policy, os, re, socket, sys
import logging
logging.getLogger("mail.log").setLevel(logging.ERROR)  # aiosmtpd's own deprecation notices
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

lib = ctypes.CDLL(sys.argv[1])
# Loading reads no registry value: the store is still untouched.
loaded = sorted(os.listdir(os.environ["TOLVANE_REGISTRY"]))
api = ctypes.CDLL(sys.argv[2])
tmp = sys.argv[3]
i32 = ctypes.c_int32

class V(ctypes.Structure):
    _fields_ = [("type", i32), ("i", i32), ("d", ctypes.c_double), ("s", ctypes.c_void_p), ("len", i32)]

for l in (lib, api):
    for n in ("tv_create", "tv_invoke", "tv_get_id", "tv_release", "tv_error_text", "tv_value_clear",
              "DllRegisterServer", "DllUnregisterServer", "DllCanUnloadNow"):
        getattr(l, n).restype = i32

keep = []
def mk(x):
    v = V()
    if isinstance(x, bool):
        v.type, v.i = 11, -1 if x else 0
    elif isinstance(x, int):
        v.type, v.i = 3, x
    else:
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
    if r.type == 3: return "int %d" % r.i
    if r.type == 11: return "bool %d" % r.i
    if r.type == 8: return "str %r" % ctypes.string_at(r.s, r.len).decode("utf-8")
    return "type %d" % r.type

def call(h, name, kind, *args, l=lib):
    arr = (V * max(len(args), 1))(*[mk(a) for a in args])
    r = V()
    hr = l.tv_invoke(h, name.encode(), kind, len(args), arr, ctypes.byref(r))
    text = show(r)
    l.tv_value_clear(ctypes.byref(r))
    return text if hr == 0 else "0x%08X" % (hr & 0xFFFFFFFF)

def create(progid, l=lib):
    h = i32(0)
    hr = l.tv_create(progid.encode(), ctypes.byref(h))
    return hr & 0xFFFFFFFF, h.value

METHOD, GET, PUT = 1, 2, 4

def error_text(l=lib):
    buf = ctypes.create_string_buffer(512)
    l.tv_error_text(buf, len(buf))
    return buf.value.decode("utf-8")

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p
)PY";

// Client and server share one process: the Controller runs aiosmtpd on a thread of its own, and
// SendMail can be answered only because ctypes.CDLL gives up the interpreter lock during a foreign
// call; with PyDLL it would wait on itself. One Mailer, m, goes through the steps, so their order
// matters: MailFrom is emptied before the recipient injection step, or the bad sender could be
// what is refused. closed_port is picked while the server holds port, so the two differ. The
// authenticator wants the single byte E9 in the password although mk passes UTF-8 (C3 A9), so a
// login also proves the conversion.
constexpr const char* kMailerClientScript = R"PY(
# The SMTP server: records envelope, HELO name, login and content; refuses
# one recipient.
class Handler:
    def __init__(self):
        self.got = []
        self.logins = []
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("reject@"):
            return "550 5.1.1 no such user here"
        envelope.rcpt_tos.append(address)
        return "250 OK"
    async def handle_DATA(self, server, session, envelope):
        login = self.logins[-1] if session.authenticated else None
        self.got.append((session.host_name, envelope.mail_from, list(envelope.rcpt_tos), envelope.content, login))
        return "250 OK queued"

def authenticator(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login == b"mailuser" and auth_data.password == b"pa\xe9ss"
    if ok:
        handler.logins.append(mechanism + " " + auth_data.login.decode())
    return AuthResult(success=ok, handled=False)

handler = Handler()
port = free_port()
ctl = Controller(handler, hostname="127.0.0.1", port=port, authenticator=authenticator, auth_require_tls=False,
                 auth_required=False)
ctl.start()
closed_port = free_port()

def norm(text):
    return text.replace(str(closed_port), "CLOSED").replace(str(port), "PORT")

say("after load", loaded)
say("register", "0x%08X" % (lib.DllRegisterServer() & 0xFFFFFFFF),
    "0x%08X" % (lib.DllRegisterServer() & 0xFFFFFFFF))
say("api register", "0x%08X" % (api.DllRegisterServer() & 0xFFFFFFFF))
say("unload before", lib.DllCanUnloadNow())
for cls in ("IMMessage", "ZEK", "GroupWare", "ChallengeResponse", "Tools"):
    hr, h = create("TolvaneCOM." + cls)
    if hr == 0:
        lib.tv_release(h)
    say("create", cls, "0x%08X" % hr)
# Never another library's class, though registered in the same store.
say("create other library", "0x%08X" % create("TolvaneServer.APIObject")[0])
hr, m = create("TolvaneCOM.Mailer")
say("create Mailer", "0x%08X" % hr)
say("unload while alive", lib.DllCanUnloadNow())

say("fresh", call(m, "RemoteHost", GET), call(m, "Result", GET), call(m, "Response", GET), call(m, "IsHTML", GET))

with open(os.path.join(tmp, "body.txt"), "wb") as f:
    f.write(b"from file\r\n.dot line\r\n")
data = bytes(range(256)) * 20
with open(os.path.join(tmp, "data.bin"), "wb") as f:
    f.write(data)
png = b"\x89PNG\r\n\x1a\n" + b"\x00" * 100
with open(os.path.join(tmp, "logo.PNG"), "wb") as f:
    f.write(png)

puts = [("RemoteHost", "127.0.0.1:%d" % port), ("FromAddress", "zoe@example.com"), ("FromName", "Zoe Sender"),
        ("Subject", "Report"), ("MailFrom", "bounce@example.com"), ("ContentTransferEncoding", "8bit"),
        ("Charset", "windows-1252"), ("Helo", "client.example"), ("UserName", "mailuser"),
        ("Password", "pa\u00e9ss"), ("BodyText", "caf\u00e9\r\n.hidden\r\n")]
for name, value in puts:
    say("put", name, call(m, name, PUT, value), norm(call(m, name, GET)))
say("put IsHTML", call(m, "IsHTML", PUT, True), call(m, "IsHTML", GET), call(m, "IsHTML", PUT, False),
    call(m, "IsHTML", GET))
say("AppendBodyFromFile", call(m, "AppendBodyFromFile", METHOD, os.path.join(tmp, "body.txt")),
    call(m, "AppendBodyFromFile", METHOD, os.path.join(tmp, "missing.txt")), call(m, "BodyText", GET))
for member, e, n in (("AddRecipient", "to@example.com", "To Person"), ("AddCc", "cc@example.com", ""),
                     ("AddBcc", "bcc@example.com", "Hidden"), ("AddAddress", "Second", "second@example.com"),
                     ("AddReplyTo", "reply@example.com", "")):
    say(member, call(m, member, METHOD, e, n))
say("Recipients", call(m, "Recipients", GET))
say("AddCustomHeader", call(m, "AddCustomHeader", METHOD, "  X-Test: yes  "))
say("AddAttachment", call(m, "AddAttachment", METHOD, os.path.join(tmp, "data.bin")))
say("AddEmbeddedImage", call(m, "AddEmbeddedImage", METHOD, os.path.join(tmp, "logo.PNG"), "img1"))
say("EncodeHeader", call(m, "EncodeHeader", METHOD, "caf\u00e9 a=b?"))
say("SendMail", call(m, "SendMail", METHOD), call(m, "Result", GET), call(m, "Response", GET))

helo, mail_from, rcpts, content, login = handler.got[-1]
say("envelope", helo, mail_from, ",".join(rcpts), login)
msg = email.message_from_bytes(content, policy=email.policy.compat32)
say("headers", ",".join(msg.keys()))
say("To", msg["To"])
say("Cc", msg["Cc"], "Reply-To", msg["Reply-To"], "From", msg["From"], "X-Test", msg["X-Test"])
parts = msg.get_payload()
say("parts", msg.get_content_type(), len(parts), ",".join(p.get_content_type() for p in parts))
text = parts[0]
say("text", text["Content-Type"], text["Content-Transfer-Encoding"],
    repr(text.get_payload(decode=True).decode("cp1252")))
say("attachment", parts[1].get_filename(), parts[1].get_payload(decode=True) == data)
say("image", parts[2].get_filename(), parts[2]["Content-ID"], parts[2].get_payload(decode=True) == png)
dec = email.header.decode_header(call(m, "EncodeHeader", METHOD, "caf\u00e9 a=b?")[5:-1])
say("decoded", dec[0][1], dec[0][0].decode(dec[0][1]))

# Nothing is reset by SendMail: later Adds stay well separated.
say("again", call(m, "AddRecipient", METHOD, "late@example.com", ""),
    call(m, "AddCustomHeader", METHOD, "X-Late: 1"), call(m, "SendMail", METHOD))
msg = email.message_from_bytes(handler.got[-1][3], policy=email.policy.compat32)
say("again To", msg["To"], "X-Late", msg["X-Late"], "rcpts", ",".join(handler.got[-1][2]))

# A body starting with a dot line does not end DATA early.
sent = len(handler.got)
call(m, "ResetRecipients", METHOD)
say("ResetRecipients", call(m, "Recipients", GET))
call(m, "AddRecipient", METHOD, "to@example.com", "")
call(m, "BodyText", PUT, ".\r\nRSET\r\nQUIT\r\n")
say("dot body", call(m, "SendMail", METHOD), call(m, "Result", GET), len(handler.got) - sent)
body = email.message_from_bytes(handler.got[-1][3], policy=email.policy.compat32).get_payload(0).get_payload()
say("dot body text", repr(body))

# A line break in a header value cannot add a field.
call(m, "Subject", PUT, "Hi\r\nBcc: evil@example.com\r\n\r\nfake body")
say("subject injection", call(m, "SendMail", METHOD), call(m, "Result", GET))
msg = email.message_from_bytes(handler.got[-1][3], policy=email.policy.compat32)
say("subject fields", ",".join(k for k in msg.keys() if k in ("Bcc",)) or "no Bcc", repr(msg["Subject"]))

# An envelope sender with a line break is refused before connecting.
sent = len(handler.got)
call(m, "MailFrom", PUT, "a@example.com>\r\nRCPT TO:<evil@example.com")
r = call(m, "SendMail", METHOD)
say("sender injection", r, call(m, "Result", GET), call(m, "Response", GET) != "str ''", len(handler.got) - sent)
call(m, "MailFrom", PUT, "")
call(m, "Recipients", PUT, "<to@example.com>\r\nDATA;")
say("recipient injection", call(m, "SendMail", METHOD), call(m, "Result", GET), len(handler.got) - sent)

# The server refuses a recipient: -3 with its reply.
call(m, "Recipients", PUT, "<reject@example.com>;")
say("refused", call(m, "SendMail", METHOD), call(m, "Result", GET), call(m, "Response", GET))

# No server: -2.
call(m, "RemoteHost", PUT, "127.0.0.1:%d" % closed_port)
say("no server", call(m, "SendMail", METHOD), call(m, "Result", GET), norm(call(m, "Response", GET)))

say("Reset", call(m, "Reset", METHOD), call(m, "RemoteHost", GET), call(m, "Recipients", GET),
    call(m, "UserName", GET), call(m, "Password", GET), call(m, "Result", GET))
say("bad calls", call(m, "SendMail", METHOD, 1), call(m, "Result", PUT, 3), call(m, "AddCc", METHOD, "x"),
    call(m, "Nothing", METHOD))

# The Mailer through libapi.so's interface: found in the registry, made by
# this library's factory.
hr, other = create("TolvaneCOM.Mailer", l=api)
say("through libapi", "0x%08X" % hr, call(other, "RemoteHost", GET, l=api))
api.tv_release(other)

say("release", lib.tv_release(m), lib.DllCanUnloadNow())
say("unregister", "0x%08X" % (lib.DllUnregisterServer() & 0xFFFFFFFF), "0x%08X" % create("TolvaneCOM.Mailer")[0])
ctl.stop()
print("\n".join(out))
)PY";

// One line per say call, in call order. BodyText is put with the line ".hidden" and reads back as
// "..hidden": the leading dot is doubled on entering the body, the server drops one, and the text
// line shows ".hidden" again. EncodeHeader turns é into =E9, the blank into _, = into =3D and ?
// into =3F. Result is 1 after a sent message, -1 for a refused envelope, -2 without a connection
// and -3 after a server's refusal. The bad calls are, in order, one argument too many, a put to
// Result, one argument too few and an unknown name. Reset keeps UserName and Password.
constexpr const char* kMailerExpected = R"OUT(
after load []
register 0x00000000 0x00000000
api register 0x00000000
unload before 0
create IMMessage 0x00000000
create ZEK 0x00000000
create GroupWare 0x00000000
create ChallengeResponse 0x00000000
create Tools 0x00000000
create other library 0x80040154
create Mailer 0x00000000
unload while alive 1
fresh str 'localhost' int 0 str '' bool 0
put RemoteHost empty str '127.0.0.1:PORT'
put FromAddress empty str 'zoe@example.com'
put FromName empty str 'Zoe Sender'
put Subject empty str 'Report'
put MailFrom empty str 'bounce@example.com'
put ContentTransferEncoding empty str '8bit'
put Charset empty str 'windows-1252'
put Helo empty str 'client.example'
put UserName empty str 'mailuser'
put Password empty str 'paéss'
put BodyText empty str 'café\r\n..hidden\r\n'
put IsHTML empty bool -1 empty bool 0
AppendBodyFromFile empty empty str 'café\r\n..hidden\r\nfrom file\r\n..dot line\r\n'
AddRecipient empty
AddCc empty
AddBcc empty
AddAddress empty
AddReplyTo empty
Recipients str '<to@example.com>;<cc@example.com>;<bcc@example.com>;<second@example.com>;'
AddCustomHeader empty
AddAttachment empty
AddEmbeddedImage empty
EncodeHeader str '=?windows-1252?Q?caf=E9_a=3Db=3F?='
SendMail bool -1 int 1 str ''
envelope client.example bounce@example.com to@example.com,cc@example.com,bcc@example.com,second@example.com LOGIN mailuser
headers Date,MIME-Version,Subject,From,To,Cc,Reply-To,Content-Type,X-Test
To To Person <to@example.com>; Second <second@example.com>
Cc <cc@example.com> Reply-To <reply@example.com> From Zoe Sender <zoe@example.com> X-Test yes
parts multipart/mixed 3 text/plain,application/octet-stream,image/png
text text/plain; charset="windows-1252" 8bit 'café\r\n.hidden\r\nfrom file\r\n.dot line\r\n\r\n'
attachment data.bin True
image logo.PNG img1 True
decoded windows-1252 café a=b?
again empty empty bool -1
again To To Person <to@example.com>; Second <second@example.com>; <late@example.com> X-Late 1 rcpts to@example.com,cc@example.com,bcc@example.com,second@example.com,late@example.com
ResetRecipients str ''
dot body bool -1 int 1 1
dot body text '.\r\nRSET\r\nQUIT\r\n\r\n'
subject injection bool -1 int 1
subject fields no Bcc 'Hi\r\n\tBcc: evil@example.com\r\n\tfake body'
sender injection bool 0 int -1 True 0
recipient injection bool 0 int -1 0
refused bool 0 int -3 str '550 5.1.1 no such user here'
no server bool 0 int -2 str 'Could not connect to host 127.0.0.1:CLOSED'
Reset empty str 'localhost' str '' str 'mailuser' str 'paéss' int 0
bad calls 0x8002000E 0x80020003 0x8002000F 0x80020006
through libapi 0x00000000 str 'localhost'
release 0 0
unregister 0x00000000 0x80040154
)OUT";

// Runs the prelude and then script as the client, with its own registry
// store (the sanitizer runtimes loaded first in a sanitized build): exit
// code, output in out.
int RunMailerClient(const char* script, const std::string& registry, const std::string& tmp, std::string& out) {
  // Holds client.py only and lives to the end of the function, past the child's run, since the
  // interpreter reads the script from it. The files a script writes itself go to tmp instead.
  testsupport::TempDir dir("tolvane-mailerpy");
  // Both texts start with the line break that follows R"PY(, and substr(1) drops it; a script that
  // began without one would lose its first character, and an empty one would make substr throw.
  // The prelude ends in a line break, so the script starts on a fresh line. Joined, they are one
  // Python module, which is why the scripts can use lib, api, tmp, call, create and say without an
  // import.
  dir.Put("client.py", std::string(kMailerClientPrelude).substr(1) + std::string(script).substr(1));
  platform::ProcessOptions options;
  // env sets the variable for the child alone, so the environment of the test process stays as it
  // is. It takes NAME=value entries only up to the first argument without an equals sign, which it
  // runs as the program; further settings therefore have to be appended before the interpreter's
  // path.
  options.argv = {"/usr/bin/env", "TOLVANE_REGISTRY=" + registry};
  // Has to stand between the registry setting and the interpreter for the same reason. On failure
  // nothing has been started yet, and -1 makes the caller's check for 0 fail.
  if (!testsupport::AppendSanitizerChildEnv(options.argv)) return -1;
  // The order after client.py is fixed by the prelude: sys.argv[1] is loaded as lib, sys.argv[2]
  // as api, and sys.argv[3] becomes tmp. Swapping the libraries would send the default calls,
  // which go to lib, to the wrong one. Both must be built before the test runs, as CDLL raises on
  // a missing file and the client then ends with exit code 1.
  options.argv.insert(options.argv.end(),
                      {"/usr/bin/python3", dir.Lx("client.py"), testsupport::BuildDir() + "/lib/libtolvanecom.so",
                       testsupport::BuildDir() + "/lib/libapi.so", tmp});
  int code = -1;
  // An outcome other than Finished gives -1 whatever code holds, so a client that was cut off or
  // did not start cannot pass for one that exited with 0. out stays as the call left it, and the
  // caller shows it with the failure.
  if (platform::RunAndCapture(options, 120000, out, code) != platform::RunOutcome::Finished) return -1;
  // env replaces itself with the interpreter, so this is Python's own exit code: 0 after the
  // script's last line, 1 after an uncaught exception, or env's 127 when there is no
  // /usr/bin/python3. The scripts print their collected lines only at the very end, so an
  // exception on the way leaves none of them in the output.
  return code;
}

// Runs script as the client with a registry store and a folder of its own;
// it must end well and print expected.
void ExpectMailerClient(const char* script, const char* expected) {
  // A new store for each run: the prelude lists it right after loading the library, and the first
  // script expects that list to be empty. A store kept from an earlier run would already hold
  // registrations and break the "after load []" line.
  testsupport::TempDir registry("tolvane-mailerreg");
  // Takes the body text, attachment and image files that the first script writes and then hands to
  // the Mailer by path; the custom header script leaves it unused.
  testsupport::TempDir tmp("tolvane-mailertmp");
  // Stops before the client starts: with an empty path TOLVANE_REGISTRY would be set to nothing,
  // and the prelude's listdir would raise. ASSERT macros leave the function with a plain return,
  // so this helper has to stay void.
  ASSERT_FALSE(registry.path().empty());
  std::string out;
  // EXPECT, not ASSERT, so that the comparison below still runs after a bad exit code and shows
  // how far the output agrees. The message is built only on failure, after the call has filled
  // out.
  EXPECT_EQ(RunMailerClient(script, registry.path(), tmp.path(), out), 0) << out;
  // Drops the line break after R"OUT( and compares the rest as a whole; the line break before the
  // closing mark matches the one print adds. A stray line in the captured output fails the test
  // too, which is why the prelude quiets the mail.log logger.
  EXPECT_EQ(out, std::string(expected).substr(1));
}

// One test for the whole run, because the steps build on the same object: an early failure can
// change many later lines, so start from the first one that differs. The unload lines also serve
// as a leak check: DllCanUnloadNow gives 1 while the Mailer lives and must be back at 0 after the
// last release, with the five other classes and the object made through libapi.so gone as well.
TEST(MailerPython, CtypesDrivesEveryMemberAgainstAiosmtpd) { ExpectMailerClient(kMailerClientScript, kMailerExpected); }

// Custom headers between two good ones: texts that name no field (blank,
// only line breaks, no colon, a blank or control byte in the name) are
// refused through the object's error path and leave nothing behind; what
// the server receives has only fields in its header block, and the field
// added after the refused ones is a field, not body text.
constexpr const char* kCustomHeaderScript = R"PY(
class Handler:
    def __init__(self):
        self.got = []
    async def handle_DATA(self, server, session, envelope):
        self.got.append(envelope.original_content)
        return "250 OK queued"

handler = Handler()
port = free_port()
ctl = Controller(handler, hostname="127.0.0.1", port=port)
ctl.start()
lib.DllRegisterServer()
hr, m = create("TolvaneCOM.Mailer")
call(m, "RemoteHost", PUT, "127.0.0.1:%d" % port)
call(m, "AddRecipient", METHOD, "to@example.com", "")
call(m, "BodyText", PUT, "the text")
say("first", call(m, "AddCustomHeader", METHOD, "X-First: 1"))
for bad in ("", " ", "\r\n", " \r\n\t", "Bcc", "X Bad: 1", "X\x01Ctl: 1", ": no name", "Bad\r\nName: 2"):
    say("refused", repr(bad), call(m, "AddCustomHeader", METHOD, bad), error_text())
say("later", call(m, "AddCustomHeader", METHOD, "X-Second: 2"), call(m, "AddCustomHeader", METHOD, "  X-Third:3 "))
say("SendMail", call(m, "SendMail", METHOD), call(m, "Result", GET))

raw = handler.got[-1]
head = raw.partition(b"\r\n\r\n")[0]
say("head lines that are no field", [l for l in head.split(b"\r\n") if not re.match(rb"[!-9;-~]+:|[ \t]", l)])
msg = email.message_from_bytes(raw, policy=email.policy.default)
say("fields", ",".join(msg.keys()))
say("values", msg["X-First"], msg["X-Second"], msg["X-Third"], "Bcc" in msg)
say("body", repr(msg.get_content()), "defects", len(msg.defects))
lib.tv_release(m)
ctl.stop()
print("\n".join(out))
)PY";

// Each refused line holds Python's repr of the text, the call's code and the library's error text.
// The two escape differently, so a line break is \r\n in the first and \x0D\x0A in the second; the
// raw string keeps these backslashes as plain characters. The library quotes the text after
// trimming, hence "" for ' \r\n\t'. "  X-Third:3 " is accepted and gives the value 3: outer blanks
// go, and none is needed after the colon. With no attachment the message is a single text/plain
// part, so the body is read without get_payload(0).
constexpr const char* kCustomHeaderExpected = R"OUT(
first empty
refused '' 0x80070057 Custom header refused, "" is no header field: a field is a name, a colon and a value
refused ' ' 0x80070057 Custom header refused, "" is no header field: a field is a name, a colon and a value
refused '\r\n' 0x80070057 Custom header refused, "" is no header field: a field is a name, a colon and a value
refused ' \r\n\t' 0x80070057 Custom header refused, "" is no header field: a field is a name, a colon and a value
refused 'Bcc' 0x80070057 Custom header refused, "Bcc" is no header field: a field is a name, a colon and a value
refused 'X Bad: 1' 0x80070057 Custom header refused, "X Bad: 1" is no header field: the name "X Bad" may hold only printable characters, no blank, control byte or colon
refused 'X\x01Ctl: 1' 0x80070057 Custom header refused, "X\x01Ctl: 1" is no header field: the name "X\x01Ctl" may hold only printable characters, no blank, control byte or colon
refused ': no name' 0x80070057 Custom header refused, ": no name" is no header field: the name before its colon is empty
refused 'Bad\r\nName: 2' 0x80070057 Custom header refused, "Bad\x0D\x0AName: 2" is no header field: the name "Bad\x0D\x0AName" may hold only printable characters, no blank, control byte or colon
later empty empty
SendMail bool -1 int 1
head lines that are no field []
fields Date,MIME-Version,Subject,From,To,Content-Type,X-First,X-Second,X-Third
values 1 2 3 False
body 'the text\r\n\r\n\r\n' defects 0
)OUT";

// The script calls error_text as the argument after call, and Python evaluates arguments from left
// to right, so the text belongs to the call just made; it also has to outlast the tv_value_clear
// inside call. The header check splits at the first empty line and lets through lines of printable
// characters other than a colon followed by a colon, or folded lines starting with a blank or tab.
// Had "\r\n" been stored, that empty line would end the block early, and X-Second and X-Third
// would be missing from the fields line.
TEST(MailerPython, CustomHeaderThatIsNoFieldIsRefused) {
  // This run has a registry store of its own, so the script registers the library itself and does
  // not depend on the other test having run first.
  ExpectMailerClient(kCustomHeaderScript, kCustomHeaderExpected);
}

}  // namespace
