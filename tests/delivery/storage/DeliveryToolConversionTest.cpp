// Mailbox conversion and the welcome message from outside the process:
// tolvane-delivery's commands, and the exports driven from Python's ctypes
// (Debian's /usr/bin/python3) as an administrator's script would.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "api/ApiTestSupport.h"
#include "core/AccountRecord.h"
#include "core/DomainUnit.h"
#include "delivery/DeliveryToolSupport.h"
#include "support/AccountTestSupport.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ToolResult;
using U = TUserSettings::User;

using deliverytest::LinuxForm;

// An empty subclass, so the tests get a suite name of their own while install_, Run, Done and
// InstallArg come from the shared fixture.
class DeliveryToolConversion : public deliverytest::DeliveryToolTest {};

// The account is created in this process and the commands then work on the same installation. The
// two halves depend on each other: the message placed by welcome is one of the three that convert
// must move.
TEST_F(DeliveryToolConversion, ConvertAndWelcomeCommands) {
  TUserSettings joe = accounttest::User("joe", "Secret7");
  // Type 2 is an IMAP layout. It has to be in the record before AddUser, because the inbox/ folder
  // and .imap names expected below follow from it.
  U::kMailboxType.Set(joe.bytes, 2);
  ASSERT_GE(AddUser("local.test", joe.bytes.data(), int32_t(kUserSettingsSize)), 0);
  // Reads the stored record back over the input, since the mailbox path taken from it next was
  // never set by the test.
  ASSERT_EQ(LoadUser("local.test", 0, joe.bytes.data(), int32_t(kUserSettingsSize)), int32_t(kUserSettingsSize));
  const std::string field = U::kMailboxPath.Get(joe.bytes);
  // The field is resolved to a full folder. The result must end in a separator, because file names
  // are appended to box directly.
  const std::string box = LinuxForm(GetMailboxPath(field, false, ""));
  ASSERT_FALSE(field.empty());

  // The first line names another domain and a file that is never created, so it must be passed
  // over. The second separates with a blank instead of "=".
  install_.Put("config/messages.dat", "other.test=none.txt\r\nlocal.test hello.txt\r\n");
  install_.Put("config/hello.txt", "Subject: hello\r\n\r\nHi\r\n");
  ToolResult t = Run({"welcome", "local.test", "joe@local.test"});
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(LinuxForm(t.out), box + "inbox/welcome.imap\n");
  EXPECT_EQ(testsupport::ReadWholeFile(box + "inbox/welcome.imap"), "Subject: hello\r\n\r\nHi\r\n");

  // The tail "-0000ABCD" is a flags suffix that conversion drops, giving m.tmp. The lone dot line
  // is there to be stuffed to "..". The temporary stream closes at the end of the statement, so
  // the tool finds the whole file.
  std::ofstream(box + "inbox/m-0000ABCD.imap", std::ios::binary) << "x\r\n.\r\n";
  fs::create_directories(box + "Work");
  std::ofstream(box + "Work/w.imap", std::ios::binary) << "w";
  // Takes the path as the record holds it, not the resolved box. Without --all only the inbox
  // would be converted and Work/w.imap would stay.
  t = Run({"convert", field, "pop3", "--all"});
  EXPECT_EQ(t.code, 0) << t.err;
  // The 1 means that something was converted; it is no count, as three messages change here.
  EXPECT_EQ(t.out, "1\n");
  EXPECT_EQ(testsupport::ReadWholeFile(box + "m.tmp"), "x\r\n..\r\n");
  // Inbox messages move up to the mailbox root, while those of Work stay in their folder.
  EXPECT_TRUE(fs::exists(box + "welcome.tmp"));
  EXPECT_TRUE(fs::exists(box + "Work/w.tmp"));
  EXPECT_FALSE(fs::exists(box + "inbox/welcome.imap"));
}

// Strings in the record are a length byte followed by the characters: 3 at offset 260, then "ann"
// from 261. Results are collected in out and printed only at the end, so a script that fails
// midway prints none of them.
const char* kConversionScript = R"PY(
import ctypes, os, struct, sys

lib = ctypes.CDLL(sys.argv[1])
inst = sys.argv[2]
i32 = ctypes.c_int32
for name in ("Init", "SaveConfig", "SetConfigSetting", "GetConfigSetting", "AddUser", "LoadUser", "SaveUser",
             "MailboxConvertMessages"):
    getattr(lib, name).restype = i32

out = []
def say(*items):
    out.append(" ".join(str(x) for x in items))

def tree(root):
    names = []
    for folder, dirs, files in os.walk(root):
        for f in files:
            if f != "size.dat":
                names.append(os.path.relpath(os.path.join(folder, f), root))
    return " ".join(sorted(names))

say("init", lib.Init(inst.encode()))
say("welcome on", lib.SetConfigSetting(69, b"\x01", 1))
with open(os.path.join(inst, "config", "messages.dat"), "w") as f:
    f.write("# welcome messages\r\n*=welcome.txt\r\n")
with open(os.path.join(inst, "config", "welcome.txt"), "wb") as f:
    f.write(b"Subject: Welcome %%RECIPIENT_ALIAS%%\r\n\r\n.hello %%sender%%, %%\\x%%\r\n")

rec = ctypes.create_string_buffer(2848)
struct.pack_into("B", rec, 0, 0)                  # a user
struct.pack_into("B3s", rec, 260, 3, b"ann")      # first alias
struct.pack_into("B7s", rec, 772, 7, b"Secret7")  # password
struct.pack_into("B", rec, 665, 2)                # the IMAP layout
index = lib.AddUser(b"local.test", rec, 2848)
say("add", index)
say("load", lib.LoadUser(b"local.test", index, rec, 2848))
field = rec.raw[1029:1029 + rec.raw[1028]]
root = ctypes.create_string_buffer(256)
n = i32(256)
lib.GetConfigSetting(23, root, ctypes.byref(n))
mailroot = root.raw[:n.value].rstrip(b"\0").decode().replace("\\", "/")
box = field.decode().replace("\\", "/")
if not box.startswith("/"):
    box = os.path.join(mailroot, box)
say("welcome", tree(box), open(os.path.join(box, "inbox", "welcome.imap"), "rb").read())

os.makedirs(os.path.join(box, "Work"))
open(os.path.join(box, "inbox", "m-0000000A.imap"), "wb").write(b".one\r\n")
open(os.path.join(box, "Work", "w.imap"), "wb").write(b"w")
say("to pop3", lib.MailboxConvertMessages(field, 1, 0), tree(box))
say("stuffed", open(os.path.join(box, "m.tmp"), "rb").read())
say("to imap", lib.MailboxConvertMessages(field, 0, 0), tree(box))
say("again", lib.MailboxConvertMessages(field, 0, 0), tree(box))

struct.pack_into("B", rec, 665, 0)                # now the POP3 layout
say("save", lib.SaveUser(b"local.test", index, rec, 2848), tree(box))
struct.pack_into("B", rec, 665, 1)
say("save", lib.SaveUser(b"local.test", index, rec, 2848), tree(box))
print("\n".join(out))
)PY";

// Setting 69 and messages.dat give a new user its welcome message; the
// export converts the inbox both ways; a changed mailbox type converts
// every folder.
TEST_F(DeliveryToolConversion, ExportsFromPython) {
  Done();
  testsupport::TempDir scripts("tolvane-pyconvert");
  scripts.Put("script.py", kConversionScript);
  std::string output;
  // A sanitized library needs the sanitizer runtimes loaded first.
  std::vector<std::string> args = {"/usr/bin/env"};
  // These entries must precede the interpreter: env takes leading NAME=value arguments as settings
  // and the first other one as the command.
  ASSERT_TRUE(testsupport::AppendSanitizerChildEnv(args));
  // The script reads the library from argv[1] and the installation from argv[2], so this order is
  // fixed.
  args.insert(args.end(),
              {"/usr/bin/python3", scripts.Lx("script.py"), testsupport::BuildDir() + "/lib/libapi.so", InstallArg()});
  const int code = testsupport::RunProgram(args, output);
  ASSERT_EQ(code, 0) << output;
  // The export leaves Work/w.imap alone, whereas each save converts it too. A first line keeps its
  // single dot, so ".one" is not stuffed. The dropped suffix never returns: m-0000000A.imap
  // becomes m.tmp, then m.imap. "again 0" shows that a mailbox already in the wanted layout
  // answers 0.
  EXPECT_EQ(output,
            "init 0\n"
            "welcome on 0\n"
            "add 0\n"
            "load 2848\n"
            "welcome inbox/welcome.imap b'Subject: Welcome ann\\r\\n\\r\\n.hello <ann@local.test>, %%x%%\\r\\n'\n"
            "to pop3 1 Work/w.imap m.tmp welcome.tmp\n"
            "stuffed b'.one\\r\\n'\n"
            "to imap 1 Work/w.imap inbox/m.imap inbox/welcome.imap\n"
            "again 0 Work/w.imap inbox/m.imap inbox/welcome.imap\n"
            "save 0 Work/w.tmp m.tmp welcome.tmp\n"
            "save 0 Work/w.imap inbox/m.imap inbox/welcome.imap\n");
}

}  // namespace
