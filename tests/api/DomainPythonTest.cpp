// The domain exports driven from Python's ctypes (Debian's /usr/bin/python3)
// as an administrator's script would: libapi.so loaded by another program,
// records built and read with Python's struct, and the files the library
// wrote checked by Python's own reading of them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/StructureUnit.h"
#include "support/TestSupport.h"

namespace {

// Takes the library path, the installation folder and the scramble table in hex as arguments.
// Lines are gathered in out and printed at the end, bytes through repr, so the test can compare
// one plain text. The record is 1177 bytes: a length byte and text at 0, a little-endian int32 at
// 57 and a double at 899. SetDomainSetting changes only the caller's buffer, and SaveDomain then
// writes it to domain.cfg. XOR with table[i % 16] turns the file's bytes back into the plain
// record.
const char* kDomainScript = R"PY(
import ctypes, os, struct, sys

lib = ctypes.CDLL(sys.argv[1])
inst = sys.argv[2]
table = bytes.fromhex(sys.argv[3])
i32 = ctypes.c_int32
for name in ("Init", "SaveConfig", "GetDomainCount", "GetDomainList", "GetDomainName", "GetDomainIndex",
             "LoadDomain", "SaveDomain", "AddDomain", "RenameDomain", "DeleteDomain", "GetDomainSetting",
             "SetDomainSetting", "GetDomainIP", "SetDomainIP"):
    getattr(lib, name).restype = i32

out = []
def say(*items):
    out.append(" ".join(repr(x) if isinstance(x, bytes) else str(x) for x in items))

path = inst.encode()
say("init", lib.Init(path))
say("save", lib.SaveConfig())
say("init", lib.Init(path))

rec = ctypes.create_string_buffer(1177)
struct.pack_into("B8s", rec, 0, 8, b"from py!")
struct.pack_into("<i", rec, 57, 2048)
struct.pack_into("<d", rec, 899, 45000.5)
say("add", lib.AddDomain(b"py.example", rec, 1177))
say("add again", lib.AddDomain(b"PY.example", rec, 1177))
say("add bad", lib.AddDomain(b"py_bad", rec, 1177))
say("add short", lib.AddDomain(b"short.example", rec, 1176))
say("count", lib.GetDomainCount())

buf = ctypes.create_string_buffer(64)
n = i32(64)
r = lib.GetDomainList(buf, ctypes.byref(n))
say("list", r, buf.raw[:r])

value = ctypes.create_string_buffer(4)
n = i32(4)
r = lib.GetDomainSetting(rec, 1177, 11, value, ctypes.byref(n), None)
say("quota", r, struct.unpack("<i", value.raw)[0])
r = lib.GetDomainSetting(rec, 1177, 22, value, ctypes.byref(n), None)
say("expiry days", r, struct.unpack("<i", value.raw)[0])
say("set quota", lib.SetDomainSetting(rec, 1177, 11, struct.pack("<i", 4096), 4, None))
say("undefined id", lib.GetDomainSetting(rec, 1177, 2, value, ctypes.byref(n), None))
say("save domain", lib.SaveDomain(0, rec, 1177))

raw = open(os.path.join(inst, "config", "py.example", "domain.cfg"), "rb").read()
plain = bytes(b ^ table[i % 16] for i, b in enumerate(raw))
say("on disk", len(raw), plain[1:1 + plain[0]], struct.unpack_from("<i", plain, 57)[0],
    struct.unpack_from("<d", plain, 899)[0])

back = ctypes.create_string_buffer(1177)
say("load", lib.LoadDomain(0, back, 1177), back.raw == rec.raw)

say("set ip", lib.SetDomainIP(0, b"192.0.2.99", 10))
entries = open(os.path.join(inst, "config", "domains.cfg"), "rb").read()
say("domains.cfg", len(entries), entries[1:1 + entries[0]], entries[95])

say("rename", lib.RenameDomain(b"py.example", b"snake.example"))
say("index", lib.GetDomainIndex(b"snake.example"), lib.GetDomainIndex(b"py.example"))
ip = ctypes.create_string_buffer(32)
r = lib.GetDomainIP(0, ip, 32)
say("ip", r, ip.raw[:r])
say("bind.dat", open(os.path.join(inst, "config", "snake.example", "bind.dat"), "rb").read())
say("delete", lib.DeleteDomain(0))
say("count", lib.GetDomainCount(), os.path.exists(os.path.join(inst, "config", "snake.example")))
print("\n".join(out))
)PY";

// Writes the script into a temporary folder, runs it in a separate interpreter and compares
// everything it printed with one expected text. The inst folder starts empty, which is why the
// first Init answers -4 and a second one succeeds once SaveConfig has run.
TEST(DomainExportsFromPython, AnAdministratorsScript) {
  testsupport::TempDir dir("tolvane-pydomains");
  testsupport::TempDir registry("tolvane-pyreg");
  ASSERT_FALSE(dir.path().empty());
  dir.Put("script.py", kDomainScript);
  std::filesystem::create_directories(dir.Lx("inst"));
  std::string table;
  // Two hex digits per byte, zero padded, is the form bytes.fromhex reads back; a byte of 10 gives
  // "0a". The script thus decodes with the same table the library is built with.
  for (uint8_t b : kRecordScrambleTable) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    table += hex;
  }
  setenv("TOLVANE_REGISTRY", registry.path().c_str(), 1);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitized library needs the sanitizer runtimes loaded first in the
  // interpreter, which itself is not checked for leaks.
  const std::string preload = testsupport::SanitizerPreload();
  ASSERT_FALSE(preload.empty());
  // Set only now, this affects programs started from here on, not the test process that is already
  // running.
  setenv("LD_PRELOAD", preload.c_str(), 1);
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
#endif
  std::string output;
  const int code = testsupport::RunProgram(
      {"/usr/bin/python3", dir.Lx("script.py"), testsupport::BuildDir() + "/lib/libapi.so", dir.Lx("inst"), table}, output);
  // The variables are removed before the assertions, since a failing ASSERT returns at once and
  // would leave them set for later tests.
  unsetenv("TOLVANE_REGISTRY");
#if defined(__SANITIZE_ADDRESS__)
  unsetenv("LD_PRELOAD");
  unsetenv("ASAN_OPTIONS");
#endif
  // Checked before the text, so a script that stopped with a Python exception is reported with its
  // output.
  ASSERT_EQ(code, 0) << output;
  // The refused adds (same name in other case, underscore, 1176 bytes) leave the count at 1. The
  // list is 12 bytes: ten of name, its null and a closing null. The day value 45000.5 reads as the
  // integer 45000, and the file shows 4096 because the quota was changed before SaveDomain. After
  // the rename the address is still found, now in the new name's folder.
  EXPECT_EQ(output,
            "init -4\n"
            "save 0\n"
            "init 0\n"
            "add 0\n"
            "add again -7\n"
            "add bad -8\n"
            "add short -3\n"
            "count 1\n"
            "list 12 b'py.example\\x00\\x00'\n"
            "quota 4 2048\n"
            "expiry days 4 45000\n"
            "set quota 0\n"
            "undefined id -1\n"
            "save domain 0\n"
            "on disk 1177 b'from py!' 4096 45000.5\n"
            "load 1177 True\n"
            "set ip 0\n"
            "domains.cfg 96 b'py.example' 1\n"
            "rename 0\n"
            "index 0 -1\n"
            "ip 10 b'192.0.2.99'\n"
            "bind.dat b'192.0.2.99\\r\\n'\n"
            "delete 0\n"
            "count 0 False\n");
}

}  // namespace
