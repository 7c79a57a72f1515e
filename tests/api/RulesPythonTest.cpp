// Rules files as settings, driven from Python's ctypes on libapi.so: the
// server (485), domain (38), account (8) and remote-account (250) files read
// as content-filter XML (checked with xml.etree) and written back, folder
// names against Python's utf-7 codec in its IMAP form, and a file read and
// written back unchanged in meaning.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/TestSupport.h"

namespace rules_python_test {

// Run with the library path as the first argument and the installation folder as the second.
// Results gather in `out` and are printed only at the end, so an exception on the way leaves none
// of the result lines. `read` passes a 65536-byte buffer and takes a positive return value as the
// length to cut. The account and remote-account records are packed by hand, a length byte before
// each text, so offsets and sizes (1177, 2848, 1828) must follow the library's layouts. In the raw
// string, escapes such as \n reach Python as written. `text` decodes as Latin-1, which maps any
// byte to one character and cannot fail.
const char* kRulesScript = R"PY(
import ctypes, glob, os, struct, sys
import xml.etree.ElementTree as ET

lib = ctypes.CDLL(sys.argv[1])
inst = sys.argv[2]
i32 = ctypes.c_int32
for name in ("Init", "SaveConfig", "AddDomain", "GetConfigSetting", "SetConfigSetting", "GetDomainSetting",
             "SetDomainSetting", "GetUserSetting", "SetUserSetting", "GetRASetting", "SetRASetting"):
    getattr(lib, name).restype = i32

out = []
def say(*items):
    out.append(" ".join(str(x) for x in items))

def imap_name(text):
    # IMAP mailbox names from Python's utf-7 codec: "&" for "+", "," for "/".
    result, run = "", ""
    for ch in text + "\0":
        if ch != "\0" and not (0x20 <= ord(ch) < 0x7F):
            run += ch
            continue
        if run:
            result += "&" + run.encode("utf-7").decode()[1:].rstrip("-").replace("/", ",") + "-"
            run = ""
        if ch == "&":
            result += "&-"
        elif ch != "\0":
            result += ch
    return result

def url(text):
    return "".join(c if c.isalnum() and c.isascii() or c in "-./_" else "%%%02X" % b
                   for c in text for b in c.encode("latin-1"))

def read(getter):
    buf = ctypes.create_string_buffer(65536)
    n = i32(65536)
    r = getter(buf, ctypes.byref(n))
    return r, buf.raw[:r] if r > 0 else b""

def filters(xml):
    root = ET.fromstring(xml)
    return [(f.findtext("REJECT"), f.findtext("ACCEPT"), f.findtext("TITLE") or "", f.findtext("FORWARD") or "",
             f.findtext("MOVETOFOLDER") or "", [(c.findtext("HEADERTYPE"), c.findtext("CONTAIN"))
                                                for c in f.findall("CONDITION")]) for f in root]

def text(path):
    return open(path, "rb").read().decode("latin-1")

say("init", lib.Init(inst.encode()), lib.SaveConfig(), lib.Init(inst.encode()))

# 485: the server file. An unprefixed line takes the level before it (0 at
# the top); a lone level line is no filter; letters of address lines stay.
server = os.path.join(inst, "config", "filter.dat")
open(server, "wb").write(b"spam.test\n# note\n1\nfriend.test\n0(T=Blocked,F=audit%40x.test):*@bad.test\n")
r, xml = read(lambda b, n: lib.GetConfigSetting(485, b, n))
say("485 get", r > 0, filters(xml))
say("485 set", lib.SetConfigSetting(485, xml, len(xml)), repr(text(server)))
r, again = read(lambda b, n: lib.GetConfigSetting(485, b, n))
say("485 same", again == xml)

# 38: a domain's file.
dom = ctypes.create_string_buffer(1177)
say("add", lib.AddDomain(b"d.test", dom, 1177))
dfile = os.path.join(inst, "config", "d.test", "filter.dat")
open(dfile, "wb").write(b"3(C):S~cheap{(0)=|}H~Subject: pills\n")
r, xml = read(lambda b, n: lib.GetDomainSetting(dom, 1177, 38, b, n, b"d.test"))
say("38 get", r > 0, filters(xml))
say("38 set", lib.SetDomainSetting(dom, 1177, 38, xml, len(xml), b"d.test"), repr(text(dfile)))
empty = b"<CONTENTFILTER/>"
say("38 empty", lib.SetDomainSetting(dom, 1177, 38, empty, len(empty), b"d.test"), os.path.exists(dfile))

# 8: an account's file, folder names in IMAP form in the file, UTF-8 in XML.
user = bytearray(2848)
struct.pack_into("<BxH", user, 0, 0, 1)
struct.pack_into("B255s", user, 260, 3, b"joe")
struct.pack_into("B127s", user, 1028, 11, b"d.test\\joe\\")
user = ctypes.create_string_buffer(bytes(user), 2848)
folder = "Entwürfe/Спам & Co"
ufile = os.path.join(inst, "mail", "d.test", "joe", "filter.dat")
os.makedirs(os.path.dirname(ufile), exist_ok=True)
open(ufile, "wb").write(("4(O=" + url(imap_name(folder)) + "):*~\n").encode())
r, xml = read(lambda b, n: lib.GetUserSetting(user, 2848, 8, b, n, b"d.test"))
say("8 get", r > 0, filters(xml)[0][4] == folder)
other = ET.fromstring(xml)
other[0].find("MOVETOFOLDER").text = "Ärger/Мусор"
new = ET.tostring(other, encoding="utf-8")
say("8 set", lib.SetUserSetting(user, 2848, 8, new, len(new), b"d.test"),
    text(ufile) == "4(O=" + url(imap_name("Ärger/Мусор")) + "):*~\r\n")

# 250: a remote account's file.
ra = bytearray(1828)
struct.pack_into("B63s", ra, 0, 3, b"box")
struct.pack_into("B63s", ra, 1182, 6, b"d.test")
ra = ctypes.create_string_buffer(bytes(ra), 1828)
xml = ("<CONTENTFILTER><FILTER><ACTIVE>1</ACTIVE><REJECT>1</REJECT><STOP>1</STOP><MOVETOFOLDER>Ünter</MOVETOFOLDER>"
       "<CONDITION><AND>1</AND><HEADERTYPE>29</HEADERTYPE><CONTAIN>bad.test</CONTAIN></CONDITION>"
       "</FILTER></CONTENTFILTER>").encode()
say("250 set", lib.SetRASetting(ra, 1828, 250, xml, len(xml)))
files = glob.glob(os.path.join(inst, "config", "**", "*.rules.dat"), recursive=True)
say("250 file", len(files), repr(text(files[0])) if files else "")
r, back = read(lambda b, n: lib.GetRASetting(ra, 1828, 250, b, n))
say("250 get", filters(back))
print("\n".join(out))
)PY";

// Runs the script in an interpreter of its own, so what Init loads stays out of the test process,
// then compares the whole printed text at once. A new `say` in the script therefore needs its line
// at the same place in the expected string.
TEST(RulesSettingsFromPython, FourFilesBothWays) {
  testsupport::TempDir dir("tolvane-pyrules");
  testsupport::TempDir registry("tolvane-pyrulesreg");
  ASSERT_FALSE(dir.path().empty());
  dir.Put("script.py", kRulesScript);
  // The installation folder starts out empty: the first Init in it is expected to return -4, and
  // the second, after SaveConfig, 0.
  std::filesystem::create_directories(dir.Lx("inst"));
  // Set in this process for the interpreter to inherit, so it has to come before the program is
  // started.
  setenv("TOLVANE_REGISTRY", registry.path().c_str(), 1);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitized library needs the sanitizer runtimes loaded first in the
  // interpreter, which itself is not checked for leaks.
  const std::string preload = testsupport::SanitizerPreload();
  ASSERT_FALSE(preload.empty());
  // The dynamic loader reads this when a program starts, so it acts on the interpreter and not on
  // the test already running.
  setenv("LD_PRELOAD", preload.c_str(), 1);
  // Likewise read at start-up by the sanitizer runtime: leak checking of the test process itself
  // is not changed.
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
#endif
  std::string output;
  // The argument order is fixed by the script: sys.argv[1] is the library, sys.argv[2] the
  // installation folder.
  const int code = testsupport::RunProgram(
      {"/usr/bin/python3", dir.Lx("script.py"), testsupport::BuildDir() + "/lib/libapi.so", dir.Lx("inst")}, output);
  // The variables are removed before the exit code is checked, because a failed ASSERT leaves the
  // function at once and would hand them on to later tests in this process.
  unsetenv("TOLVANE_REGISTRY");
#if defined(__SANITIZE_ADDRESS__)
  unsetenv("LD_PRELOAD");
  unsetenv("ASAN_OPTIONS");
#endif
  // An uncaught Python exception, such as a missing export or XML that does not parse, ends the
  // script with a nonzero code and stops the test here.
  ASSERT_EQ(code, 0) << output;
  // File texts went through repr, so a line end shows as the characters \r\n and needs doubled
  // backslashes here. In the 485 lines, spam.test has no level before it and reads as level 0,
  // REJECT 1; friend.test follows the lone "1" and reads as ACCEPT 1. Writing back puts the level
  // on the line itself, drops the note and ends lines with CRLF. In the 250 file, "Ünter" becomes
  // "&ANw-nter" in IMAP form, and the "&" is then escaped as %26.
  EXPECT_EQ(output,
            "init -4 0 0\n"
            "485 get True [('1', '0', '', '', '', [('29', 'spam.test')]), ('0', '1', '', '', '', [('29', "
            "'friend.test')]), ('1', '0', 'Blocked', 'audit@x.test', '', [('29', '*@bad.test')])]\n"
            "485 set 0 '0:spam.test\\r\\n1:friend.test\\r\\n0(T=Blocked,F=audit%40x.test):*@bad.test\\r\\n'\n"
            "485 same True\n"
            "add 0\n"
            "38 get True [('0', '0', '', '', '', [('10', 'cheap'), ('2', 'pills')])]\n"
            "38 set 0 '3(C):S~cheap{(0)=|}H~Subject: pills\\r\\n'\n"
            "38 empty 0 False\n"
            "8 get True True\n"
            "8 set 0 True\n"
            "250 set 0\n"
            "250 file 1 '0(O=%26ANw-nter):bad.test\\r\\n'\n"
            "250 get [('1', '0', '', '', 'Ünter', [('29', 'bad.test')])]\n")
      << output;
}

}  // namespace rules_python_test
