// tolvane-delivery's envelope and failure-report commands, checked against
// Python: zlib, base64 and struct read the envelope the tool writes; Python
// writes envelopes (also hostile ones) the tool reads; urllib.parse reads
// the attribute line; the email package reads the failure report.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_envelope_test {

namespace fs = std::filesystem;
using deliverytest::RunPython;
using testsupport::ToolResult;

class DeliveryToolEnvelope : public deliverytest::DeliveryToolTest {
protected:
  testsupport::TempDir work{"tolvane-dtool-envelope"};
};

// The value of a --dump line ("<none>" when there is none).
std::string DumpField(const std::string& out, const std::string& name) {
  const std::string key = name + "=";
  size_t at = out.rfind("\n" + key) != std::string::npos ? out.rfind("\n" + key) + 1 : std::string::npos;
  if (out.compare(0, key.size(), key) == 0) at = 0;
  if (at == std::string::npos) return "<none>";
  const size_t end = out.find('\n', at);
  return out.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

// Decodes the envelope the tool wrote and compares line 1 with an image
// packed by struct; the sender account (its layout is not repeated here)
// is checked for its name and the absence of its password.
const char kReadEnvelopeScript[] = R"(
import sys, zlib, base64, struct, urllib.parse
data = open(sys.argv[1], 'rb').read()
lines = data.split(b'\r\n')
print(len(lines), lines[-1] == b'')
raw = base64.b64decode(lines[0], validate=True)
img = zlib.decompress(raw)
print(len(img), zlib.compress(img) == raw)
B = 835
def ss(buf, off, text, cap):
    t = text.encode('latin-1')[:cap]
    buf[off - B] = len(t)
    buf[off - B + 1:off - B + 1 + len(t)] = t
exp = bytearray(3731)
ss(exp, 900, '<s@far.test>', 255)
exp[1158 - B] = 1
exp[1160 - B] = 1
struct.pack_into('<i', exp, 4010 - B, 123456)
ss(exp, 4089, 'ABC12345', 31)
struct.pack_into('<H', exp, 4270 - B, 2)
struct.pack_into('<H', exp, 4272 - B, 7)
acc = slice(1162 - B, 4010 - B)
account = img[acc]
exp[acc] = account
print('image', img == bytes(exp))
print('account', b'joe' in account, b'Secret7' in img, account[772:900] == bytes(128))
print(lines[1].decode(), lines[2].decode())
items = lines[3].decode().split(';')
print(items[-1] == '', [[urllib.parse.unquote_plus(f) for f in i.split(',')] for i in items[:-1]])
)";

TEST_F(DeliveryToolEnvelope, TheEnvelopeAsPythonDecodesIt) {
  AddJoe();
  const std::string file = work.Sys("q/m1.dat");
  const std::vector<std::string> context = {
      "--ctx", "sender=<s@far.test>",       "--ctx",  "trusted=1",          "--ctx",  "size=123456",
      "--ctx", "msgid=ABC12345",            "--ctx",  "rcpts=<a@x.test>;<b@x.test>;", "--ctx", "depth=7",
      "--ctx", "peer=192.0.2.7",            "--ctx",  "file=\\q\\m1.tmp",   "--ctx",  "virus=Eicar",
      "--attr", "0:2=SUCCESS,FAILURE",      "--attr", "0:3=My Folder+x",    "--attr", "1:0=4",
      "--attr", "1:1=5",                    "--sender-account", "joe@local.test"};
  std::vector<std::string> args = context;
  args.insert(args.end(), {"envelope", "write", file});
  const ToolResult w = Run(args);
  ASSERT_EQ(w.code, 0) << w.err;
  EXPECT_EQ(w.out, "1\n");
  struct stat st {};
  ASSERT_EQ(::stat(work.Lx("q/m1.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(RunPython(kReadEnvelopeScript, {work.Lx("q/m1.dat")}),
            "5 True\n"
            "3731 True\n"
            "image True\n"
            "account True False True\n"
            "192.0.2.7 <a@x.test>;<b@x.test>;\n"
            "True [['SUCCESS,FAILURE', 'My Folder+x', '0'], ['', '', '4']]\n");

  // The spooler's form finds the name taken and leaves the file alone.
  const std::string before = testsupport::ReadWholeFile(work.Lx("q/m1.dat"));
  const ToolResult x = Run({"--ctx", "sender=<other@far.test>", "envelope", "write", file, "--exclusive"});
  EXPECT_EQ(x.out, "0\n") << x.err;
  EXPECT_EQ(testsupport::ReadWholeFile(work.Lx("q/m1.dat")), before);
}

// Envelopes Python writes: one as the server writes it, with LF-only line
// ends in places and the reader's quirks in line 4; one whose image is an
// inflate bomb; and a missing one.
const char kWriteEnvelopesScript[] = R"(
import sys, zlib, base64, struct, urllib.parse
d = sys.argv[1]
B = 835
img = bytearray(3731)
s = b'<py@far.test>'
img[900 - B] = len(s); img[901 - B:901 - B + len(s)] = s
img[1156 - B] = 1
struct.pack_into('<i', img, 4010 - B, 4242)
m = b'PYID0001'
img[4089 - B] = len(m); img[4090 - B:4090 - B + len(m)] = m
struct.pack_into('<H', img, 4270 - B, 3)
struct.pack_into('<H', img, 4272 - B, 9)
line1 = base64.b64encode(zlib.compress(bytes(img))).decode()
notify = urllib.parse.quote('NEVER,DELAY', safe='')
line4 = notify + ',' + urllib.parse.quote('Sub Folder', safe='') + ',2;a+b , F%6Fo ,$10;;x'
with open(d + '/e1.dat', 'wb') as f:
    f.write((line1 + '\r\n' + '10.1.2.3' * 9 + '\n<a@x>;<b@x>;<c@x>;\r\n' + line4 + '\r\n').encode())
bomb = base64.b64encode(zlib.compress(b'A' * (8 << 20), 9)).decode()
with open(d + '/bomb.dat', 'wb') as f:
    f.write((bomb + '\r\npeer\r\n').encode())
print(bytes(img).hex())
)";

TEST_F(DeliveryToolEnvelope, EnvelopesPythonWroteAsTheToolReadsThem) {
  const std::string imageHex = RunPython(kWriteEnvelopesScript, {work.path()});
  ASSERT_EQ(imageHex.size(), 3731u * 2 + 1);
  // Fields the options set are gone: reading zero-fills the context first.
  const ToolResult r = Run({"--ctx", "state=4", "--ctx", "virus=Eicar", "--attr", "5:1=7", "--dump", "envelope",
                            "read", work.Sys("e1.dat")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 2), "1\n");
  EXPECT_EQ(DumpField(r.out, "image") + "\n", imageHex);
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"sender", "<py@far.test>"},
      {"auth", "1"},
      {"size", "4242"},
      {"msgid", "PYID0001"},
      {"count", "3"},
      {"depth", "9"},
      {"peer", [] {
         std::string nine;  // the line holds the address nine times: cut to 63
         for (int i = 0; i < 9; ++i) nine += "10.1.2.3";
         return nine.substr(0, 63);
       }()},
      {"rcpts", "<a@x>;<b@x>;<c@x>;"},
      {"state", "0"},
      {"virus", ""},
      {"attr.0", "2,0,NEVER,DELAY,Sub Folder,,0"},
      {"attr.1", "16,0,a b,Foo,,0"},
      {"attr.2", "0,0,,,,0"},
      {"attr.3", "0,0,x,,,0"},
      {"attr.4", "<none>"},
  };
  for (const auto& [name, value] : fields) EXPECT_EQ(DumpField(r.out, name), value) << name;

  // The bomb fills the record and no more; a missing file leaves nothing.
  const ToolResult b = Run({"--dump", "envelope", "read", work.Sys("bomb.dat")});
  ASSERT_EQ(b.code, 0) << b.err;
  std::string allA;
  for (int i = 0; i < 3731; ++i) allA += "41";
  EXPECT_EQ(DumpField(b.out, "image"), allA);
  EXPECT_EQ(DumpField(b.out, "peer"), "peer");
  const ToolResult m = Run({"--ctx", "sender=<x@y>", "--dump", "envelope", "read", work.Sys("missing.dat")});
  ASSERT_EQ(m.code, 0) << m.err;
  EXPECT_EQ(DumpField(m.out, "image"), std::string(3731 * 2, '0'));
  EXPECT_EQ(DumpField(m.out, "sender"), "");
}

const char kFailureReportScript[] = R"(
import sys, email
m = email.message_from_bytes(open(sys.argv[1], 'rb').read())
print(m.get_content_type(), m.get_param('report-type'), m.defects)
print(m['From'], '|', m['To'], '|', m['Subject'])
parts = m.get_payload()
print([p.get_content_type() for p in parts])
print(parts[0].get_payload().replace('\r\n', '|'))
status = parts[1].get_payload()
print(status[0]['Reporting-MTA'] is not None, status[1]['Final-Recipient'], status[1]['Action'])
quoted = parts[2].get_payload(0)
print(quoted['Return-Path'], quoted['Subject'], quoted.get_payload())
)";

TEST_F(DeliveryToolEnvelope, TheFailureReportAsPythonReadsIt) {
  work.Put("m.tmp", "From: joe@local.test\r\nSubject: Rejected one\r\n\r\nbody\r\n");
  fs::create_directories(work.Lx("captured"));
  const ToolResult f = Run({"--capture", work.Lx("captured"), "--ctx", "file=" + work.Sys("m.tmp"), "--ctx",
                            "sender=<joe@local.test>", "--ctx", "rcpts=<a@local.test>;<b@far.test>;", "--ctx",
                            "depth=2", "failure-report", "5", "550 5.7.1 Message rejected"});
  ASSERT_EQ(f.code, 0) << f.err;
  EXPECT_EQ(f.out, "1\n");
  EXPECT_EQ(testsupport::ReadWholeFile(work.Lx("captured/1.env")),
            "recipients=<joe@local.test>\nsender=<>\ndepth=2\n");
  const std::string out = RunPython(kFailureReportScript, {work.Lx("captured/1.eml")});
  const std::string lines[] = {
      "multipart/report delivery-status []\n",
      "|  ----- The following addresses had permanent fatal errors -----|<a@local.test>|<b@far.test>||"
      "  ----- Transcript of session follows -----|<<< 550 5.7.1 Message rejected|\n",  // "|": the boundary's
      "True RFC822; <a@local.test>,<b@far.test> failed\n",
      "<joe@local.test> Rejected one body\r\n",
      "Returned mail: response error\n",
      "['text/plain', 'message/delivery-status', 'message/rfc822']\n",
  };
  for (const std::string& l : lines) EXPECT_NE(out.find(l), std::string::npos) << l << "\n" << out;
  // No report for the null sender.
  const ToolResult n = Run({"--capture", work.Lx("captured"), "--ctx", "file=" + work.Sys("m.tmp"), "--ctx",
                            "sender=<>", "failure-report", "5", "550 no"});
  EXPECT_EQ(n.out, "0\n") << n.err;
  EXPECT_FALSE(fs::exists(work.Lx("captured/2.eml")));
}

}  // namespace delivery_tool_envelope_test
