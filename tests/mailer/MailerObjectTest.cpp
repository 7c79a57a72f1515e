// The Mailer object's core: address lists, stored text, composition (byte
// for byte and as read by Python's email package), header encoding, and
// SendMail against aiosmtpd on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "foundation/MimeUnit.h"
#include "mailer/MailerObject.h"
#include "support/PythonPeer.h"
#include "support/TestSupport.h"

using namespace std::string_literals;
using testsupport::kPython;
using testsupport::PythonPeer;
using testsupport::ReadWholeFile;
using testsupport::RunProgram;
using testsupport::TempDir;

namespace {

constexpr const char* kMailerDate = "Tue, 15 Dec 2026 10:00:00 +0100";

// aiosmtpd on 127.0.0.1: each message taken is written as <dir>/mN.eml (the
// data as received) and <dir>/mN.env (HELO name, sender, recipients, one a
// line). With "refuse" as the second argument every RCPT gets 550.
constexpr const char* kMailerAiosmtpdScript = R"PY(
import asyncio, os, sys
from aiosmtpd.smtp import SMTP
out, portfile = sys.argv[1], sys.argv[2]
refuse = len(sys.argv) > 3 and sys.argv[3] == "refuse"
count = [0]
class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if refuse:
            return "550 5.1.1 no such user here"
        envelope.rcpt_tos.append(address)
        return "250 OK"
    async def handle_DATA(self, server, session, envelope):
        count[0] += 1
        base = os.path.join(out, "m%d" % count[0])
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content)
        with open(base + ".env", "w") as f:
            f.write("\n".join([session.host_name, envelope.mail_from] + envelope.rcpt_tos) + "\n")
        return "250 2.0.0 taken"
async def main():
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: SMTP(Handler(), decode_data=False), "127.0.0.1", 0)
    with open(portfile + ".tmp", "w") as f:
        f.write(str(server.sockets[0].getsockname()[1]))
    os.rename(portfile + ".tmp", portfile)
    await server.serve_forever()
asyncio.run(main())
)PY";

// Reads a message with Python's email package and prints: the header names
// in order, one line per part (content type, charset, transfer encoding,
// file name, Content-ID, and for attachments whether the decoded payload
// equals the file named on the command line in that order), the decoded
// text of the text part, and the number of defects found.
constexpr const char* kMailerAnalyseScript = R"PY(
import email, email.policy, sys
from email.utils import parsedate_to_datetime
raw = open(sys.argv[1], "rb").read()
files = sys.argv[2:]
msg = email.message_from_bytes(raw, policy=email.policy.compat32)
print("headers:", ",".join(msg.keys()))
defects = len(msg.defects)
attachment = 0
for part in msg.walk():
    defects += len(part.defects)
    if part.is_multipart():
        print("multipart:", part.get_content_type(), part.get_boundary())
        continue
    line = [part.get_content_type(), str(part.get_content_charset()), str(part["Content-Transfer-Encoding"]),
            str(part.get_filename()), str(part["Content-ID"])]
    if part.get_filename() is not None:
        data = part.get_payload(decode=True)
        line.append("same" if attachment < len(files) and data == open(files[attachment], "rb").read() else "differs")
        attachment += 1
    else:
        text = part.get_payload()
    print("part:", " | ".join(line))
print("text:", repr(text))
print("defects:", defects)
)PY";

// A PythonPeer script: an SMTP server on 127.0.0.1 that, like a lenient
// receiver, ends a line at CR LF, at a lone CR and at a lone LF. It appends
// to the file named by its first argument "cmd " + each command line, "data
// " + each data line as received, and "end" for each end of data.
const std::string kLenientSMTPScript = std::string(R"PY(
import os, re, socket, sys, threading
log, portfile = sys.argv[1], sys.argv[2]
def note(text):
    with open(log, "a", encoding="latin-1") as f:
        f.write(text + "\n")
def serve(conn):
    conn.sendall(b"220 lenient ready\r\n")
    buf, in_data = b"", False
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            return
        buf += chunk
        while True:
            m = re.search(b"\r\n|\r|\n", buf)
            if not m or (m.group() == b"\r" and m.end() == len(buf)):
                break
            line, buf = buf[:m.start()].decode("latin-1"), buf[m.end():]
            if in_data:
                if line == ".":
                    in_data = False
                    note("end")
                    conn.sendall(b"250 taken\r\n")
                else:
                    note("data " + line)
                continue
            note("cmd " + line)
            word = line[:4].upper()
            if word == "DATA":
                in_data = True
                conn.sendall(b"354 go on\r\n")
            elif word == "QUIT":
                conn.sendall(b"221 bye\r\n")
                return
            else:
                conn.sendall(b"250 ok\r\n")
)PY") + testsupport::kPeerServeLoop;

std::string RunMailerPython(const std::vector<std::string>& args) {
  std::string out;
  std::vector<std::string> argv = {kPython};
  argv.insert(argv.end(), args.begin(), args.end());
  const int rc = RunProgram(argv, out);
  EXPECT_EQ(rc, 0) << out;
  return out;
}

// The analysis of text by kMailerAnalyseScript, attachments compared with files.
std::string AnalyseMessage(const std::string& text, const std::vector<std::string>& files = {}) {
  TempDir d("tolvane-mailer");
  d.Put("analyse.py", kMailerAnalyseScript);
  d.Put("m.eml", text);
  std::vector<std::string> args = {d.Lx("analyse.py"), d.Lx("m.eml")};
  args.insert(args.end(), files.begin(), files.end());
  return RunMailerPython(args);
}

// A loopback port nothing listens on.
int MailerClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// ---- Address lists ---------------------------------------------------------

struct MailerAddressCase {
  const char* what;
  struct Add {
    int32_t kind;
    const char* email;
    const char* name;
  } adds[3];
  const char* recipients;
  const char* to;
  const char* cc;
  const char* replyTo;
};

const MailerAddressCase kMailerAddressCases[] = {
    {"named then unnamed",
     {{makTo, "ann@example.com", "A"}, {makTo, "bob@example.com", ""}},
     "<ann@example.com>;<bob@example.com>;",
     "A <ann@example.com>; <bob@example.com>; ",
     "",
     ""},
    {"name given as email is swapped",
     {{makTo, "Ann Smith", "ann@example.com"}},
     "<ann@example.com>;",
     "Ann Smith <ann@example.com>; ",
     "",
     ""},
    {"empty email takes the name",
     {{makCc, "", "carl@example.com"}},
     "<carl@example.com>;",
     "",
     "<carl@example.com>; ",
     ""},
    {"bracketed address with a display name inside",
     {{makTo, "Dora <dora@example.com>", "D"}},
     "<dora@example.com>;",
     "D <dora@example.com>; ",
     "",
     ""},
    {"bcc reaches the envelope only",
     {{makBcc, "eve@example.com", "Eve"}},
     "<eve@example.com>;",
     "",
     "",
     ""},
    {"reply-to reaches the header only",
     {{makReplyTo, "fay@example.com", "Fay"}},
     "",
     "",
     "",
     "Fay <fay@example.com>; "},
    {"both with @: no swap",
     {{makTo, "a@x", "b@y"}},
     "<a@x>;",
     "b@y <a@x>; ",
     "",
     ""},
};

TEST(MailerAddresses, TableOfAdds) {
  for (const MailerAddressCase& c : kMailerAddressCases) {
    TMailerCore m;
    for (const auto& a : c.adds)
      if (a.email) m.AddMailerAddress(a.email, a.name, a.kind);
    EXPECT_EQ(m.Recipients(), c.recipients) << c.what;
    EXPECT_EQ(m.ToList(), c.to) << c.what;
    EXPECT_EQ(m.CcList(), c.cc) << c.what;
    EXPECT_EQ(m.ReplyToList(), c.replyTo) << c.what;
  }
}

TEST(MailerAddresses, MembersMapToKinds) {
  TMailerCore m;
  m.AddRecipient("a@x", "");
  m.AddAddress("b@x", "");
  m.AddCc("c@x", "");
  m.AddBcc("d@x", "");
  m.AddReplyTo("e@x", "");
  EXPECT_EQ(m.Recipients(), "<a@x>;<b@x>;<c@x>;<d@x>;");
  EXPECT_EQ(m.ToList(), "<a@x>; <b@x>; ");
  EXPECT_EQ(m.CcList(), "<c@x>; ");
  EXPECT_EQ(m.ReplyToList(), "<e@x>; ");
  m.ResetRecipients();
  EXPECT_EQ(m.Recipients() + m.ToList() + m.CcList() + m.ReplyToList(), "");
}

TEST(MailerAddresses, TrimAddressListAndDotStuffing) {
  const struct {
    const char* in;
    const char* out;
  } trims[] = {{"<a>; <b>; ", "<a>; <b>"}, {"  <a>;;  ", "<a>;"}, {"", ""}, {";", ""}, {"\t<a>\r\n", "<a>"}};
  for (const auto& t : trims) EXPECT_EQ(TrimAddressList(t.in), t.out) << t.in;

  const struct {
    const char* in;
    const char* out;
  } stuffs[] = {{"a\r\n.x", "a\r\n..x"},
                {"a\n.\n.", "a\r\n..\r\n.."},  // bare line feeds are sent as CR LF
                {".start", ".start"},  // the first dot is doubled only when composing
                {"a\r\n..b", "a\r\n...b"},
                {"a\r.\r\nRSET", "a\r\n..\r\nRSET"},  // a bare CR before a dot
                {"a\r\r\n\n\r", "a\r\n\r\n\r\n\r\n"},
                {"no dots", "no dots"}};
  for (const auto& s : stuffs) EXPECT_EQ(DotStuffText(s.in), s.out) << s.in;
}

// ---- Stored state ----------------------------------------------------------

TEST(MailerState, ResetKeepsOnlyTheCredentials) {
  TMailerCore m;
  EXPECT_EQ(m.RemoteHost(), "localhost");
  EXPECT_EQ(m.Result(), 0);
  m.SetUserName("user");
  m.SetPassword("secret");
  m.SetRemoteHost("mail.example.com:2525");
  m.SetFromName("A");
  m.SetFromAddress("a@x");
  m.SetBodyText("b");
  m.SetSubject("s");
  m.AddRecipient("r@x", "R");
  m.AddCc("c@x", "");
  m.AddReplyTo("t@x", "");
  m.AddCustomHeader("X-A: 1");
  m.SetMailFrom("m@x");
  m.SetCharset("utf-8");
  m.SetContentTransferEncoding("8bit");
  m.SetIsHTML(true);
  m.SetHelo("h");
  m.AddAttachment("/nonexistent");
  m.Reset();
  EXPECT_EQ(m.RemoteHost(), "localhost");
  const std::string all = m.FromName() + m.FromAddress() + m.BodyText() + m.Subject() + m.Recipients() +
                          m.ToList() + m.CcList() + m.ReplyToList() + m.Response() + m.CustomHeaders() +
                          m.MailFrom() + m.Charset() + m.ContentTransferEncoding() + m.Helo();
  EXPECT_EQ(all, "");
  EXPECT_FALSE(m.IsHTML());
  EXPECT_TRUE(m.Attachments().empty());
  EXPECT_EQ(m.UserName(), "user");
  EXPECT_EQ(m.Password(), "secret");
}

TEST(MailerState, BodyTextIsStoredStuffedAndFilesAppend) {
  TempDir d("tolvane-mailer");
  d.Put("part.txt", "line\n.dot\r\n.\r\nend");
  TMailerCore m;
  m.SetBodyText("first\r\n.x");
  EXPECT_EQ(m.BodyText(), "first\r\n..x");
  m.AppendBodyFromFile(d.Lx("part.txt"));
  EXPECT_EQ(m.BodyText(), "first\r\n..xline\r\n..dot\r\n..\r\nend");
  m.AppendBodyFromFile(d.Lx("missing.txt"));  // nothing, no error
  EXPECT_EQ(m.BodyText(), "first\r\n..xline\r\n..dot\r\n..\r\nend");
  // A folder is not opened as a file: nothing. A file that opens but fails
  // to read (this process's memory from address 0) is an error, and the
  // text stays unchanged.
  std::filesystem::create_directories(d.Lx("folder"));
  m.AppendBodyFromFile(d.Lx("folder"));
  EXPECT_THROW(m.AppendBodyFromFile("/proc/self/mem"), std::exception);
  EXPECT_EQ(m.BodyText(), "first\r\n..xline\r\n..dot\r\n..\r\nend");
  // A name in the system's form ("\" separators) reaches the same file.
  m.SetBodyText("");
  m.AppendBodyFromFile(d.Sys("part.txt"));
  EXPECT_EQ(m.BodyText(), "line\r\n..dot\r\n..\r\nend");
  // A file that starts a line starts with a stuffed dot.
  d.Put("dot.txt", ".\r\nRSET\r\n");
  m.SetBodyText("a\n");
  m.AppendBodyFromFile(d.Lx("dot.txt"));
  EXPECT_EQ(m.BodyText(), "a\r\n..\r\nRSET\r\n");
}

TEST(MailerState, CustomHeadersAndAttachmentsKeepTheirOrder) {
  TMailerCore m;
  m.AddCustomHeader("  X-One: 1 \r\n");
  m.AddCustomHeader("X-Two: 2");
  EXPECT_EQ(m.CustomHeaders(), "X-One: 1\r\nX-Two: 2\r\n");
  m.AddAttachment("a.bin");
  m.AddEmbeddedImage("b.png", "cid1");
  ASSERT_EQ(m.Attachments().size(), 2u);
  EXPECT_EQ(m.Attachments()[0].FileName, "a.bin");
  EXPECT_EQ(m.Attachments()[0].ContentId, "");
  EXPECT_EQ(m.Attachments()[1].FileName, "b.png");
  EXPECT_EQ(m.Attachments()[1].ContentId, "cid1");
}

// A custom header is one field: split at its first colon, refused with a
// clear error when its name is no field name, and a refused one leaves the
// stored headers as they were.
TEST(MailerState, CustomHeaderThatIsNoFieldIsRefused) {
  const struct {
    std::string header;
    const char* why;  // in the error text
  } cases[] = {
      {"", "a field is a name, a colon and a value"},
      {" \r\n\t", "a field is a name, a colon and a value"},
      {"Bcc", "a field is a name, a colon and a value"},
      {": 1", "the name before its colon is empty"},
      {"X Y: 1", "the name \"X Y\" may hold only printable characters"},
      {"X\x01Y: 1", "the name \"X\\x01Y\" may hold only printable characters"},
      {"X\r\nBcc: evil@example.com", "the name \"X\\x0D\\x0ABcc\" may hold"},
  };
  TMailerCore m;
  m.AddCustomHeader("X-First: 1");
  for (const auto& c : cases) {
    try {
      m.AddCustomHeader(c.header);
      ADD_FAILURE() << "taken: " << testsupport::Hex(c.header);
    } catch (const EHeaderField& e) {
      EXPECT_NE(e.Message().find(c.why), std::string::npos) << e.Message();
    }
  }
  m.AddCustomHeader("X-Second:2");
  EXPECT_EQ(m.CustomHeaders(), "X-First: 1\r\nX-Second: 2\r\n");
  const std::string text = m.ComposeMessage("--=1-2", kMailerDate);
  EXPECT_NE(text.find("\r\nX-First: 1\r\nX-Second: 2\r\n\r\n\r\n\r\n"), std::string::npos) << text;
}

TEST(MailerEncodeHeader, QuotedPrintableHeaderForm) {
  const struct {
    const char* charset;
    std::string text;
    const char* encoded;
  } cases[] = {
      {"", "a b", "=?us-ascii?Q?a_b?="},
      {"iso-8859-1", "K\xe4se=?_", "=?iso-8859-1?Q?K=E4se=3D=3F=5F?="},
      {"utf-8", "line\r\nbreak", "=?utf-8?Q?line=0D=0Abreak?="},
      {"", "", "=?us-ascii?Q?" "?="},
  };
  for (const auto& c : cases) {
    TMailerCore m;
    m.SetCharset(c.charset);
    EXPECT_EQ(m.EncodeHeader(c.text), c.encoded) << c.text;
  }
  // Python reads the encoded word back to the same bytes.
  TMailerCore m;
  m.SetCharset("iso-8859-1");
  const std::string word = m.EncodeHeader("Gr\xfc\xdf Gott? = _ok");
  const std::string out = RunMailerPython(
      {"-c", "import sys\nfrom email.header import decode_header\n[(b, cs)] = decode_header(sys.argv[1])\n"
             "print(b.decode(cs) == 'Gr\\u00fc\\u00df Gott? = _ok', cs)",
       word});
  EXPECT_EQ(out, "True iso-8859-1\n");
}

// ---- Composition -----------------------------------------------------------

TEST(MailerCompose, SingleTextPartByteForByte) {
  TMailerCore m;
  m.SetFromName("Ann");
  m.SetFromAddress("ann@example.com");
  m.SetSubject("Hi");
  m.AddRecipient("bob@example.com", "Bob");
  m.AddCc("carl@example.com", "");
  m.AddReplyTo("desk@example.com", "Desk");
  m.AddBcc("hidden@example.com", "Hidden");
  m.SetCharset("utf-8");
  m.SetContentTransferEncoding("8bit");
  m.SetBodyText("Hello\r\n.x\r\nEnd");
  m.AddCustomHeader("X-Tag: 1");
  m.AddCustomHeader("X-Other: 2");
  EXPECT_EQ(m.ComposeMessage("--=1-2", kMailerDate),
            "Date: "s + kMailerDate +
                "\r\n"
                "MIME-Version: 1.0\r\n"
                "Subject: Hi\r\n"
                "From: Ann <ann@example.com>\r\n"
                "To: Bob <bob@example.com>\r\n"
                "Cc: <carl@example.com>\r\n"
                "Reply-To: Desk <desk@example.com>\r\n"
                "Content-Type: text/plain; charset=\"utf-8\"\r\n"
                "Content-Transfer-Encoding: 8bit\r\n"
                "X-Tag: 1\r\n"
                "X-Other: 2\r\n"
                "\r\n"
                "Hello\r\n..x\r\nEnd\r\n\r\n");
}

TEST(MailerCompose, TextPartHeaderVariants) {
  const struct {
    bool html;
    const char* charset;
    const char* cte;
    const char* header;  // the lines after From (no lists are set)
  } cases[] = {
      {false, "", "", "Content-Type: text/plain"},
      {true, "", "", "Content-Type: text/html"},
      {false, "", "8bit", "Content-Type: text/plain\r\nContent-Transfer-Encoding: 8bit"},
      {true, "iso-8859-1", "", "Content-Type: text/html; charset=\"iso-8859-1\""},
  };
  for (const auto& c : cases) {
    TMailerCore m;
    m.SetIsHTML(c.html);
    m.SetCharset(c.charset);
    m.SetContentTransferEncoding(c.cte);
    // Without any address the From line is "From: <>" and Subject stays.
    EXPECT_EQ(m.ComposeMessage("--=1-2", kMailerDate), "Date: "s + kMailerDate + "\r\nMIME-Version: 1.0\r\nSubject: \r\nFrom: <>\r\n" +
                                                     c.header + "\r\n\r\n\r\n\r\n")
        << c.header;
  }
  // The text-part header block is held in 255 characters: a long charset cuts it.
  TMailerCore m;
  m.SetCharset(std::string(300, 'c'));
  m.SetContentTransferEncoding("8bit");
  const std::string text = m.ComposeMessage("--=1-2", kMailerDate);
  const size_t at = text.find("Content-Type: ");
  const size_t end = text.find("\r\n\r\n", at);
  EXPECT_EQ(text.substr(at, end - at), "Content-Type: text/plain; charset=\"" + std::string(255 - 35, 'c'));
  EXPECT_EQ(text.find("Content-Transfer-Encoding"), std::string::npos);
  // A charset that leaves room for only a part of the next field's name:
  // that field is dropped whole, and no line of the header is a stub.
  m.SetCharset(std::string(200, 'c'));
  const std::string stub = m.ComposeMessage("--=1-2", kMailerDate);
  EXPECT_NE(stub.find("\r\nContent-Type: text/plain; charset=\"" + std::string(200, 'c') + "\"\r\n\r\n"),
            std::string::npos)
      << stub;
  EXPECT_EQ(stub.find("Content-Transfer"), std::string::npos) << stub;
}

TEST(MailerCompose, AttachmentsByteForByteAndThroughPython) {
  TempDir d("tolvane-mailer");
  const std::string data = testsupport::RandomBytes(5000, 7);
  d.Put("data.bin", data);
  d.Put("logo.PNG", "\x89PNG fake image");
  d.Put("empty.txt", "");
  TMailerCore m;
  m.SetFromAddress("ann@example.com");
  m.AddRecipient("bob@example.com", "Bob");
  m.SetBodyText("See the files.");
  m.AddCustomHeader("X-Tag: 1");
  m.AddAttachment(d.Sys("data.bin"));
  m.AddEmbeddedImage(d.Lx("logo.PNG"), "img1");
  m.AddAttachment(d.Lx("empty.txt"));
  m.AddAttachment(d.Lx("missing.bin"));  // an empty part, the message still goes
  const std::string boundary = TMailerCore::NewBoundary();
  const std::string text = m.ComposeMessage(boundary, kMailerDate);

  std::string b64;
  ASSERT_EQ(RunProgram({"/usr/bin/base64", "-w", "72", d.Lx("data.bin")}, b64), 0);
  std::string crlf;
  for (char c : b64) crlf += c == '\n' ? "\r\n"s : std::string(1, c);
  std::string logo;
  ASSERT_EQ(RunProgram({"/usr/bin/base64", "-w", "72", d.Lx("logo.PNG")}, logo), 0);
  logo.replace(logo.size() - 1, 1, "\r\n");
  const std::string delim = "--" + boundary;
  EXPECT_EQ(text, "Date: "s + kMailerDate +
                      "\r\nMIME-Version: 1.0\r\nSubject: \r\nFrom: <ann@example.com>\r\nTo: Bob <bob@example.com>\r\n"
                      "Content-Type: multipart/mixed; boundary=\"" +
                      boundary + "\"\r\nX-Tag: 1\r\n\r\n" + delim + "\r\nContent-Type: text/plain\r\n\r\nSee the files.\r\n\r\n" +
                      delim +
                      "\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
                      "Content-Transfer-Encoding: base64\r\n\r\n" +
                      crlf + "\r\n" + delim +
                      "\r\nContent-Type: image/png; name=\"logo.PNG\"\r\nContent-Transfer-Encoding: base64\r\n"
                      "Content-ID: img1\r\n\r\n" +
                      logo + "\r\n" + delim +
                      "\r\nContent-Type: application/octet-stream; name=\"empty.txt\"\r\n"
                      "Content-Transfer-Encoding: base64\r\n\r\n\r\n" +
                      delim +
                      "\r\nContent-Type: application/octet-stream; name=\"missing.bin\"\r\n"
                      "Content-Transfer-Encoding: base64\r\n\r\n\r\n" +
                      delim + "--\r\n");

  EXPECT_EQ(AnalyseMessage(text, {d.Lx("data.bin"), d.Lx("logo.PNG"), d.Lx("empty.txt"), "/dev/null"}),
            "headers: Date,MIME-Version,Subject,From,To,Content-Type,X-Tag\n"
            "multipart: multipart/mixed " +
                boundary +
                "\n"
                "part: text/plain | None | None | None | None\n"
                "part: application/octet-stream | None | base64 | data.bin | None | same\n"
                "part: image/png | None | base64 | logo.PNG | img1 | same\n"
                "part: application/octet-stream | None | base64 | empty.txt | None | same\n"
                "part: application/octet-stream | None | base64 | missing.bin | None | same\n"
                "text: 'See the files.\\r\\n'\n"
                "defects: 0\n");
}

TEST(MailerCompose, BoundaryIsTwoSignedDecimals) {
  for (int i = 0; i < 50; ++i) {
    const std::string b = TMailerCore::NewBoundary();
    ASSERT_EQ(b.rfind("--=", 0), 0u) << b;
    const std::string digits = b.substr(3);
    ASSERT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789-"), std::string::npos) << b;
    EXPECT_LE(b.size(), 3u + 22u) << b;
  }
  EXPECT_NE(TMailerCore::NewBoundary(), TMailerCore::NewBoundary());
}

TEST(MailerCompose, ExtensionGivesTheImageType) {
  const struct {
    const char* file;
    const char* type;
  } cases[] = {{"logo.PNG", "image/png"},
               {"a.b.JpEg", "image/jpeg"},
               {"noext", "image/"},
               {"dir.d\\noext", "image/"},
               {"dir.d/pic.gif", "image/gif"}};
  for (const auto& c : cases) {
    TMailerCore m;
    m.AddEmbeddedImage(c.file, "x");
    const std::string text = m.ComposeMessage("--=1-2", kMailerDate);
    EXPECT_NE(text.find("\r\nContent-Type: "s + c.type + "; name=\""), std::string::npos) << c.file << "\n" << text;
  }
}

// An attachment that cannot be read (a folder; a file whose read fails
// after opening) is an empty part like a missing one; composing goes on.
TEST(MailerCompose, UnreadableAttachmentIsAnEmptyPart) {
  TempDir d("tolvane-mailer");
  std::filesystem::create_directories(d.Lx("folder.bin"));
  TMailerCore m;
  m.AddAttachment(d.Lx("folder.bin"));
  m.AddAttachment("/proc/self/mem");
  EXPECT_EQ(m.ComposeMessage("--=1-2", kMailerDate),
            "Date: "s + kMailerDate +
                "\r\nMIME-Version: 1.0\r\nSubject: \r\nFrom: <>\r\n"
                "Content-Type: multipart/mixed; boundary=\"--=1-2\"\r\n\r\n"
                "----=1-2\r\nContent-Type: text/plain\r\n\r\n\r\n\r\n"
                "----=1-2\r\nContent-Type: application/octet-stream; name=\"folder.bin\"\r\n"
                "Content-Transfer-Encoding: base64\r\n\r\n\r\n"
                "----=1-2\r\nContent-Type: application/octet-stream; name=\"mem\"\r\n"
                "Content-Transfer-Encoding: base64\r\n\r\n\r\n"
                "----=1-2--\r\n");
}

// An attachment or body file that is no plain file is refused with a clear
// error and never read: a device that never ends, a FIFO, and a link (to a
// plain file, which is not followed either). SendMail answers -1 with the
// reason in Response before any connection; AppendBodyFromFile raises it
// and leaves the text as it was.
TEST(MailerFiles, DevicesFifosAndLinksAreRefusedWithAClearError) {
  TempDir d("tolvane-mailer");
  d.Put("plain.txt", "plain text");
  ASSERT_EQ(mkfifo(d.Lx("fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(d.Lx("plain.txt"), d.Lx("link.txt"));
  const struct {
    const char* what;
    std::string name;
  } cases[] = {
      {"a device without end", "/dev/zero"},
      {"a FIFO", d.Lx("fifo")},
      {"a FIFO by its system name", d.Sys("fifo")},
      {"a link", d.Lx("link.txt")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TMailerCore m;
    m.SetRemoteHost("127.0.0.1:9");  // never reached
    m.SetFromAddress("ann@example.com");
    m.AddRecipient("bob@example.com", "");
    m.AddAttachment(d.Lx("plain.txt"));
    m.AddAttachment(c.name);
    EXPECT_FALSE(m.SendMail());
    EXPECT_EQ(m.Result(), kMailerResultFailed);
    EXPECT_EQ(m.Response(), "Attachment " + c.name +
                                " is not a regular file (a link, a device, a FIFO or a socket is never read)");
    m.SetBodyText("kept");
    try {
      m.AppendBodyFromFile(c.name);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "Body file " + c.name +
                                           " is not a regular file (a link, a device, a FIFO or a socket is never read)");
    }
    EXPECT_EQ(m.BodyText(), "kept");
  }
  // A plain file still reads as before.
  TMailerCore m;
  m.AppendBodyFromFile(d.Lx("plain.txt"));
  EXPECT_EQ(m.BodyText(), "plain text");
}

// A header value with line breaks continues its own field: Python sees
// exactly the fields that were set, the header block ends where it should,
// and no line of the message is a lone ".".
TEST(MailerCompose, LineBreaksInHeaderValuesStayInTheirField) {
  TempDir d("tolvane-mailer");
  d.Put("f.bin", "x");
  const std::string evil = "v\r\nBcc: victim@example.com\r\n.\r\n\r\nbody?\r\n";
  TMailerCore m;
  m.SetSubject(evil);
  m.SetFromName(evil);
  m.SetFromAddress("ann@example.com");
  m.AddRecipient("bob@example.com", evil);
  m.AddCustomHeader("X-Tag: " + evil);
  m.SetCharset("utf-8\r\nX-Injected: 1");
  m.SetContentTransferEncoding("8bit\n.\n");
  m.AddEmbeddedImage(d.Lx("f.bin"), evil);
  std::string text = m.ComposeMessage("--=1-2", kMailerDate);
  EXPECT_EQ(text.find("\r\n.\r\n"), std::string::npos);
  EXPECT_EQ(text.find("\n.\n"), std::string::npos);
  const std::string out = AnalyseMessage(text, {d.Lx("f.bin")});
  EXPECT_NE(out.find("headers: Date,MIME-Version,Subject,From,To,Content-Type,X-Tag\n"), std::string::npos) << out;
  EXPECT_NE(out.find("text: '\\r\\n'\n"), std::string::npos) << out;  // the text part is still empty
  EXPECT_NE(out.find("| same\n"), std::string::npos) << out;
}

// A text starting with a dot line would end the data at once: the composed
// message doubles the first dot too (the stored text keeps its form).
TEST(MailerCompose, DotAtTheStartOfTheTextIsDoubled) {
  TMailerCore m;
  m.SetBodyText(".\r\nRSET\r\n.hidden");
  EXPECT_EQ(m.BodyText(), ".\r\nRSET\r\n..hidden");
  const std::string text = m.ComposeMessage("--=1-2", kMailerDate);
  EXPECT_NE(text.find("\r\n\r\n..\r\nRSET\r\n..hidden\r\n\r\n"), std::string::npos) << text;
}

// ---- Sending -------------------------------------------------------------

class MailerSend : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(Start(server_, {dir_.path()})); }
  static bool Start(PythonPeer& peer, const std::vector<std::string>& args) { return peer.Start(args); }
  std::string Host() const { return "127.0.0.1:" + std::to_string(server_.Port()); }
  // The n-th message taken (1-based) and its envelope lines.
  std::string Message(int n) const { return ReadWholeFile(dir_.Lx("m" + std::to_string(n) + ".eml")); }
  std::string Envelope(int n) const { return ReadWholeFile(dir_.Lx("m" + std::to_string(n) + ".env")); }

  TempDir dir_{"tolvane-mailer"};
  PythonPeer server_{kMailerAiosmtpdScript};
};

TEST_F(MailerSend, TakenByTheServerAndReadByPython) {
  TempDir files("tolvane-mailer");
  const std::string data = testsupport::RandomBytes(70000, 3);
  files.Put("data.bin", data);
  TMailerCore m;
  m.SetRemoteHost(Host());
  m.SetHelo("client.example.com");
  m.SetMailFrom("bounce@example.com");
  m.SetFromName("Ann");
  m.SetFromAddress("ann@example.com");
  m.SetSubject("Report");
  m.AddRecipient("bob@example.com", "Bob");
  m.AddBcc("hidden@example.com", "");
  m.SetBodyText(".first\r\n.second\r\nlast");
  m.AddAttachment(files.Lx("data.bin"));
  {
    // The message is dated in a fixed zone two hours east of UTC.
    testsupport::ScopedEnv tz("TZ", "TST-2");
    tzset();
    EXPECT_TRUE(m.SendMail()) << m.Response();
  }
  tzset();
  EXPECT_EQ(m.Result(), 1);
  EXPECT_EQ(m.Response(), "");
  EXPECT_EQ(Envelope(1), "client.example.com\nbounce@example.com\nbob@example.com\nhidden@example.com\n");
  const std::string text = Message(1);
  const std::string out = AnalyseMessage(text, {files.Lx("data.bin")});
  EXPECT_NE(out.find("headers: Date,MIME-Version,Subject,From,To,Content-Type\n"), std::string::npos) << out;
  EXPECT_NE(out.find("part: application/octet-stream | None | base64 | data.bin | None | same\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("text: '.first\\r\\n.second\\r\\nlast\\r\\n'\n"), std::string::npos) << out;
  EXPECT_NE(out.find("defects: 0\n"), std::string::npos) << out;

  // The Date is now, in the local zone.
  TempDir d("tolvane-mailer");
  d.Put("m.eml", text);
  const std::string date = RunMailerPython(
      {"-c",
       "import sys, email, datetime\nfrom email.utils import parsedate_to_datetime\n"
       "d = parsedate_to_datetime(email.message_from_bytes(open(sys.argv[1], 'rb').read())['Date'])\n"
       "now = datetime.datetime.now(datetime.timezone.utc)\n"
       "print(d.utcoffset().total_seconds() / 60, abs((now - d).total_seconds()) < 600)",
       d.Lx("m.eml")});
  EXPECT_EQ(date, "120.0 True\n");
}

TEST_F(MailerSend, SendingAgainAppendsCleanlyAndResetsNothing) {
  TMailerCore m;
  m.SetRemoteHost(Host());
  m.AddRecipient("a@example.com", "A");
  m.AddCustomHeader("X-One: 1");
  ASSERT_TRUE(m.SendMail()) << m.Response();
  m.AddRecipient("b@example.com", "B");
  m.AddCustomHeader("X-Two: 2");
  ASSERT_TRUE(m.SendMail()) << m.Response();
  EXPECT_EQ(Envelope(1), "localhost\n<>\na@example.com\n");
  EXPECT_EQ(Envelope(2), "localhost\n<>\na@example.com\nb@example.com\n");
  const std::string second = Message(2);
  EXPECT_NE(second.find("\r\nTo: A <a@example.com>; B <b@example.com>\r\n"), std::string::npos) << second;
  EXPECT_NE(second.find("\r\nX-One: 1\r\nX-Two: 2\r\n\r\n"), std::string::npos) << second;
}

TEST_F(MailerSend, FailureCodes) {
  // -2: nothing listens.
  TMailerCore none;
  const std::string closed = "127.0.0.1:" + std::to_string(MailerClosedPort());
  none.SetRemoteHost(closed);
  none.AddRecipient("a@example.com", "");
  EXPECT_FALSE(none.SendMail());
  EXPECT_EQ(none.Result(), -2);
  EXPECT_EQ(none.Response(), "Could not connect to host " + closed);

  // -3: the server refuses the recipient; its reply is the response.
  PythonPeer refusing(kMailerAiosmtpdScript);
  TempDir rdir("tolvane-mailer");
  ASSERT_TRUE(Start(refusing, {rdir.path(), "refuse"}));
  TMailerCore refused;
  refused.SetRemoteHost("127.0.0.1:" + std::to_string(refusing.Port()));
  refused.AddRecipient("nobody@example.com", "");
  EXPECT_FALSE(refused.SendMail());
  EXPECT_EQ(refused.Result(), -3);
  EXPECT_EQ(refused.Response(), "550 5.1.1 no such user here");

  // -1: line breaks or NUL in the envelope are refused before connecting,
  // whichever field holds them.
  const struct {
    const char* what;
    void (*set)(TMailerCore&);
  } envelopes[] = {
      {"recipients", [](TMailerCore& m) { m.SetRecipients("<a@example.com>\r\nRSET;"); }},
      {"added address", [](TMailerCore& m) { m.AddRecipient("a@example.com\r\nDATA", ""); }},
      {"sender", [](TMailerCore& m) { m.SetMailFrom("x@example.com>\nRCPT To:<y@example.com"); }},
      {"helo", [](TMailerCore& m) { m.SetHelo("h\r\nMAIL From:<>"); }},
      {"nul", [](TMailerCore& m) { m.SetRecipients("<a@example.com\0>;"s); }},
  };
  for (const auto& e : envelopes) {
    TMailerCore m;
    m.SetRemoteHost(Host());
    m.AddRecipient("ok@example.com", "");
    e.set(m);
    EXPECT_FALSE(m.SendMail()) << e.what;
    EXPECT_EQ(m.Result(), -1) << e.what;
    EXPECT_FALSE(m.Response().empty()) << e.what;
    EXPECT_EQ(m.Response().find("Could not connect"), std::string::npos) << e.what;
  }
  EXPECT_EQ(Envelope(1), "");  // nothing reached the server

  // Reset after a failure clears Result and Response.
  none.Reset();
  EXPECT_EQ(none.Result(), 0);
  EXPECT_EQ(none.Response(), "");
}

// About 20 KB of text in lines of 78 characters.
std::string MailerLines(char c) {
  std::string text;
  for (int i = 0; i < 256; ++i) text += std::string(78, c) + "\r\n";
  return text;
}

TEST_F(MailerSend, ConcurrentSendersEachWithTheirOwnObject) {
  constexpr int kThreads = 4;
  constexpr int kEach = 3;
  std::vector<std::thread> threads;
  std::vector<int> sent(kThreads, 0);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      TMailerCore m;
      m.SetRemoteHost(Host());
      m.AddRecipient("t" + std::to_string(t) + "@example.com", "");
      m.SetBodyText(MailerLines(char('a' + t)));
      for (int i = 0; i < kEach; ++i) sent[size_t(t)] += m.SendMail() ? 1 : 0;
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(sent[size_t(t)], kEach) << t;
  int seen[kThreads] = {};
  for (int n = 1; n <= kThreads * kEach; ++n) {
    const std::string env = Envelope(n);
    ASSERT_FALSE(env.empty()) << n;
    const int t = env[env.find("\nt") + 2] - '0';
    ++seen[t];
    EXPECT_NE(Message(n).find(MailerLines(char('a' + t))), std::string::npos) << n;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], kEach) << t;
}

// An embedded image's file name reaches the part's Content-Type as its
// type and its name: through the header writer, it adds no field and ends
// no header; the image arrives whole.
TEST_F(MailerSend, ImageFileNameStaysInItsField) {
  TempDir files("tolvane-mailer");
  const std::string name = "logo.png\r\nX-Injected: yes\r\n\r\ninjected text";
  const std::string data = testsupport::RandomBytes(300, 5);
  files.Put(name, data);
  TMailerCore m;
  m.SetRemoteHost(Host());
  m.AddRecipient("bob@example.com", "");
  m.SetBodyText("see the logo");
  m.AddEmbeddedImage(files.Lx(name), "logo1");
  ASSERT_TRUE(m.SendMail()) << m.Response();
  TempDir d("tolvane-mailer");
  d.Put("m.eml", Message(1));
  EXPECT_EQ(RunMailerPython({"-c",
                             "import sys, email\n"
                             "m = email.message_from_bytes(open(sys.argv[1], 'rb').read())\n"
                             "for p in m.walk():\n"
                             "    print(','.join(p.keys()), p.get_content_maintype(), p.defects)\n"
                             "image = m.get_payload()[1]\n"
                             "print(image.get_payload(decode=True) == open(sys.argv[2], 'rb').read())\n",
                             d.Lx("m.eml"), files.Lx(name)}),
            "Date,MIME-Version,Subject,From,To,Content-Type multipart []\n"
            "Content-Type text []\n"
            "Content-Type,Content-Transfer-Encoding,Content-ID image []\n"
            "True\n");
}

// A body whose bare CR stands before a dot: sent as CR LF and stuffed, a
// receiver that ends lines at a bare CR still reads one message and no
// command from the text; so does a file appended after a line end.
TEST(MailerSendLenient, NothingInTheBodyEndsTheData) {
  TempDir dir("tolvane-mailer");
  PythonPeer sink(kLenientSMTPScript);
  ASSERT_TRUE(sink.Start({dir.Lx("sink.log")}));
  const std::string smuggled = "RSET\r\nMAIL FROM:<evil@attacker.test>\r\nRCPT TO:<victim@example.com>\r\n"
                               "DATA\r\nsmuggled\r\n";
  dir.Put("dot.txt", ".\r\n" + smuggled);
  const struct {
    const char* what;
    std::string body;
    bool appendFile;
  } cases[] = {
      {"a bare CR before a dot", "x\r.\r\n" + smuggled, false},
      {"a bare CR and LF around a dot", "x\r.\n" + smuggled, false},
      {"a file starting with a dot line", "x\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir.Lx("sink.log"));
    TMailerCore m;
    m.SetRemoteHost("127.0.0.1:" + std::to_string(sink.Port()));
    m.AddRecipient("a@example.com", "");
    m.SetBodyText(c.body);
    if (c.appendFile) m.AppendBodyFromFile(dir.Lx("dot.txt"));
    ASSERT_TRUE(m.SendMail()) << m.Response();
    std::vector<std::string> commands;
    int ends = 0;
    std::istringstream log(ReadWholeFile(dir.Lx("sink.log")));
    for (std::string line; std::getline(log, line);) {
      if (line.rfind("cmd ", 0) == 0) commands.push_back(line.substr(4));
      ends += line == "end";
    }
    EXPECT_EQ(commands, (std::vector<std::string>{"HELO localhost", "MAIL From:<>", "RCPT To:<a@example.com>",
                                                  "DATA", "QUIT"}));
    EXPECT_EQ(ends, 1);
  }
}

}  // namespace
