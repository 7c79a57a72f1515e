// The file name of a part as ReadMimePartHeader gives it: plain, quoted and
// spaced parameters, RFC 2231 values (charset, percent-encoding, sections
// in any order), compared with the name Python's email package gives the
// same header; and the limits of the name parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Base64.h"
#include "foundation/MimePartUnit.h"
#include "support/TestSupport.h"

namespace mime_part_name_test {

using testsupport::TempDir;

// The part name ReadMimePartHeader reads from a header block (LF lines), as
// judged; cut (when given) tells whether anything was cut.
std::string HeaderFileName(const TempDir& dir, const std::string& header, bool* cut = nullptr) {
  std::string crlf;
  for (const char c : header) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  dir.Put("h.eml", crlf + "\r\nbody\r\n");
  TMimeFileReader f;
  EXPECT_TRUE(f.Open(dir.Sys("h.eml")));
  TMimePartHeader h;
  ReadMimePartHeader(f, h, "");
  return h.fileName.Judged(cut);
}

// Most headers hold one naming field; the last ones hold both, in either
// order: the part is named as Python (and mail readers) name it, by
// Content-Disposition's filename first, so a harmless Content-Type name
// cannot hide what the part is saved as.
const std::vector<std::string> kNamedHeaders = {
    "Content-Disposition: attachment; filename*=UTF-8''eicar.com\n",
    "Content-Disposition: attachment; filename*0=eic; filename*1=ar.com\n",
    "Content-Disposition: attachment;\n filename*0*=UTF-8''%E2%82%AC%20rate;\n\tfilename*1=\".exe\"\n",
    "Content-Type: application/octet-stream; name = \"spaced.exe\"\n",
    "Content-Type: application/octet-stream; name\t=  bare.exe\n",
    "Content-Type: application/octet-stream; name*=iso-8859-1'en'caf%E9.scr\n",
    "Content-Type: application/octet-stream; name*=utf-8''%e2%82%ac.exe\n",
    "Content-Disposition: attachment; filename*1=\"b.exe\"; filename*0=\"a\"\n",  // sections out of order
    "Content-Disposition: attachment; filename=\"a;b.exe\"\n",                   // ";" inside quotes
    "Content-Disposition: attachment; filename=\"q\\\"uote.exe\"\n",            // a quoted pair
    "Content-Type: text/plain; charset=us-ascii; NAME=\"upper.txt\"\n",
    "Content-Type: text/plain; name=\"plain.txt\"\n",
    // White space beyond ASCII around the name (no-break, em and ideographic
    // spaces, a next-line mark): readers trim it as they trim blanks.
    "Content-Disposition: attachment; filename*=utf-8''evil.exe%C2%A0\n",
    "Content-Disposition: attachment; filename*=utf-8''evil.exe%E2%80%83%E3%80%80\n",
    "Content-Disposition: attachment; filename*=utf-8''%E2%80%A8evil.exe%C2%85\n",
    "Content-Type: application/octet-stream; name*=iso-8859-1''evil.exe%A0\n",
    "Content-Disposition: attachment; filename*0*=us-ascii'en'x%2E; filename*1*=exe\n",
    "Content-Type: application/octet-stream; name=\"a.txt\"\nContent-Disposition: attachment; filename=\"x.exe\"\n",
    "Content-Disposition: attachment; filename=\"x.exe\"\nContent-Type: application/octet-stream; name=\"a.txt\"\n",
    "Content-Disposition: attachment; filename=\"y.exe\"\nContent-Type: application/octet-stream\n",
    "Content-Disposition: attachment\nContent-Type: application/octet-stream; name=\"n.exe\"\n",
    // A disposition without a type; a blank RFC 2231 form beside a name.
    "Content-Disposition: filename=\"evil.exe\"\n",
    "Content-Disposition: FileName=evil.exe; size=3\n",
    "Content-Disposition: attachment; filename=\"evil.exe\"; filename*=utf-8''%20\n",
    "Content-Disposition: filename*=utf-8''; filename=\"evil.exe\"\n",
};

TEST(MimePartName, AgreesWithPythonOnEveryForm) {
  TempDir dir;
  std::string script =
      "import sys, email\n"
      "for path in sys.argv[1:]:\n"
      "    m = email.message_from_bytes(open(path, 'rb').read())\n"
      "    n = m.get_filename()\n"
      "    print('None' if n is None else n.encode('utf-8').hex())\n";
  std::vector<std::string> argv = {testsupport::kPython, "-c", script};
  for (size_t i = 0; i < kNamedHeaders.size(); ++i) {
    dir.Put("p" + std::to_string(i) + ".eml", kNamedHeaders[i] + "\nbody\n");
    argv.push_back(dir.Lx("p" + std::to_string(i) + ".eml"));
  }
  std::string out;
  ASSERT_EQ(testsupport::RunProgram(argv, out), 0) << out;
  std::vector<std::string> want;
  for (size_t at = 0; at < out.size();) {
    const size_t nl = out.find('\n', at);
    want.push_back(out.substr(at, nl - at));
    at = nl == std::string::npos ? out.size() : nl + 1;
  }
  ASSERT_EQ(want.size(), kNamedHeaders.size()) << out;
  for (size_t i = 0; i < kNamedHeaders.size(); ++i) {
    SCOPED_TRACE(kNamedHeaders[i]);
    ASSERT_NE(want[i], "None");
    EXPECT_EQ(testsupport::Hex(HeaderFileName(dir, kNamedHeaders[i])), want[i]);
  }
}

TEST(MimePartName, FormsAndLimits) {
  TempDir dir;
  std::string many = "Content-Disposition: attachment";
  for (int i = 0; i < 100; ++i) many += ";\n filename*" + std::to_string(i) + "=" + (i == 99 ? "z.exe" : "a");
  struct TCase {
    const char* label;
    std::string header;
    std::string name;
  };
  const std::vector<TCase> cases = {
      // The RFC 2231 form wins over a plain one of the same parameter.
      {"both forms", "Content-Type: a/b; name=\"plain.txt\"; name*=utf-8''other.exe\n", "other.exe"},
      {"both forms, the RFC 2231 one first", "Content-Type: a/b; name*=utf-8''other.exe; name=\"plain.txt\"\n",
       "other.exe"},
      // Content-Disposition's filename comes before Content-Type's name, as a
      // mail reader saves the part.
      {"filename before name",
       "Content-Type: a/b; name*=utf-8''first.exe\nContent-Disposition: attachment; filename=second.txt\n",
       "second.txt"},
      {"no charset: the bytes as they are", "Content-Type: a/b; name*=''%41%ff.bin\n", "A\xff.bin"},
      {"an unknown charset: the bytes as they are", "Content-Type: a/b; name*=x-none''%41.bin\n", "A.bin"},
      {"a broken escape is kept", "Content-Type: a/b; name*=utf-8''100%zz%4.exe\n", "100%zz%4.exe"},
      {"an unencoded section takes no escapes", "Content-Type: a/b; name*0=a%41; name*1*=%41\n", "a%41A"},
      {"the name is not found inside another parameter", "Content-Type: a/b; x-name*=utf-8''no.exe\n", ""},
      // A parameter is found by its whole name in its own field only.
      {"another field's parameter names nothing", "Content-Type: a/b; filename=\"old.exe\"\n", ""},
      // At most 64 sections, taken in the order of their numbers.
      {"sections past the limit are dropped", many + "\n", std::string(64, 'a')},
      {"an empty value", "Content-Disposition: attachment; filename=\"\"\n", ""},
      {"an empty plain value hides no other form", "Content-Type: a/b; name=\"\"; name*=utf-8''x.exe\n", "x.exe"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(HeaderFileName(dir, c.header), c.name);
  }
  // A name of many sections is cut at the capacity of the field, and
  // judged as cut.
  std::string longName = "Content-Disposition: attachment";
  for (int i = 0; i < 60; ++i) longName += ";\n filename*" + std::to_string(i) + "*=%41%41%41%41%41%41%41%41%41%41";
  bool cut = false;
  EXPECT_EQ(HeaderFileName(dir, longName + "\n", &cut), std::string(255, 'A'));
  EXPECT_TRUE(cut);
}

// Where readers differ on the name (a disposition without a type beside a
// name in Content-Type, a blank form of the name beside another), the head
// leaves the part undecided; where they agree, it does not, and the name
// judged is the one the part is saved as by the reader that shows one.
TEST(MimePartName, ANameReadersShowDifferentlyIsUndecided) {
  TempDir dir;
  struct TCase {
    std::string header;
    const char* name;
    bool undecided;
  };
  const std::vector<TCase> cases = {
      {"Content-Disposition: filename=\"evil.exe\"\n", "evil.exe", false},
      {"Content-Disposition: filename=evil.exe; size=3\nContent-Type: a/b; name=evil.exe\n", "evil.exe", false},
      {"Content-Type: a/b; name=\"a.txt\"\nContent-Disposition: filename=\"evil.exe\"\n", "evil.exe", true},
      {"Content-Disposition: filename=\"evil.exe\"\nContent-Type: a/b; name=\"a.txt\"\n", "evil.exe", true},
      {"Content-Disposition: filename*=utf-8''evil.exe; x=1\n", "evil.exe", true},
      // A comment after a value where there is no type: readers that split
      // the text at ";" and "=" keep it in the value.
      {"Content-Disposition: filename=\"evil.exe\" (c)\n", "evil.exe", true},
      {"Content-Disposition: filename=evil.exe(c); size=3\n", "evil.exe", true},
      {"Content-Disposition: attachment; filename=\"evil.exe\" (c)\n", "evil.exe", false},
      {"Content-Disposition: attachment filename=\"evil.exe\"\n", "", true},
      {"Content-Disposition: attachment; filename=\"\"; filename=\"evil.exe\"\n", "", true},
      {"Content-Disposition: attachment; filename=\"evil.exe\"; filename*=utf-8''%20\n", "evil.exe", true},
      {"Content-Disposition: attachment; filename*=utf-8''; filename=\"evil.exe\"\n", "evil.exe", true},
      {"Content-Type: a/b; name=\"evil.exe\"\nContent-Disposition: attachment; filename=\" \"\n", "evil.exe", true},
      {"Content-Disposition: attachment; filename*=utf-8''%20\nContent-Type: a/b; name=\"evil.exe\"\n", "evil.exe",
       true},
      // A filename that judges empty (dots and blanks, or an encoded word
      // of a blank) beside a name in Content-Type, in either order.
      {"Content-Type: a/b; name=\"evil.exe\"\nContent-Disposition: attachment; filename=\".\"\n", "", true},
      {"Content-Disposition: attachment; filename=\". .\"\nContent-Type: a/b; name=\"evil.exe\"\n", "", true},
      {"Content-Type: a/b; name=\"evil.exe\"\nContent-Disposition: attachment; filename=\"=?utf-8?q?_?=\"\n", "",
       true},
      {"Content-Type: a/b; name=\"evil.exe\"\nContent-Disposition: attachment; filename*=utf-8''%2E\n", "", true},
      {"Content-Disposition: attachment; filename=\"\"\n", "", false},
      {"Content-Disposition: attachment; filename=\".\"\n", "", false},
      {"Content-Disposition: attachment; filename=\"evil.exe\"; size=3\n", "evil.exe", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.header);
    std::string crlf;
    for (const char ch : c.header) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    dir.Put("u.eml", crlf + "\r\nbody\r\n");
    TMimeFileReader f;
    ASSERT_TRUE(f.Open(dir.Sys("u.eml")));
    TMimePartHeader h;
    ReadMimePartHeader(f, h, "");
    EXPECT_EQ(h.fileName.Judged(), c.name);
    EXPECT_EQ(h.undecided, c.undecided);
  }
}

// A name is decoded whole before any limit: an encoded word longer than
// the name's capacity still shows its ending, and a name a limit must cut
// is judged as cut, whatever form carried it.
TEST(MimePartName, DecodedWholeBeforeAnyLimit) {
  TempDir dir;
  const std::string stem92 = std::string(84, 'x');  // + ".pdf.exe" = 92 characters
  std::string q;  // every character as =XX: 3 bytes each
  for (const char c : stem92 + ".pdf.exe") {
    static const char kDigits[] = "0123456789ABCDEF";
    q += '=';
    q += kDigits[static_cast<unsigned char>(c) >> 4];
    q += kDigits[static_cast<unsigned char>(c) & 15];
  }
  const std::string b200 = std::string(192, 'y') + ".pdf.exe";
  const std::string b = Base64EncodeText(b200);
  struct TCase {
    const char* label;
    std::string header;
    std::string judged;
    bool cut;
  };
  const std::vector<TCase> cases = {
      {"Q word in filename", "Content-Disposition: attachment; filename=\"=?utf-8?Q?" + q + "?=\"\n",
       stem92 + ".pdf.exe", false},
      {"Q word in name", "Content-Type: a/b; name=\"=?utf-8?Q?" + q + "?=\"\n", stem92 + ".pdf.exe", false},
      {"B word in filename", "Content-Disposition: attachment; filename=\"=?utf-8?B?" + b + "?=\"\n", b200, false},
      {"B word in name", "Content-Type: a/b; name=\"=?utf-8?B?" + b + "?=\"\n", b200, false},
      {"plain, past the capacity", "Content-Type: a/b; name=\"" + std::string(300, 'z') + ".exe\"\n",
       std::string(255, 'z'), true},
      {"plain, at the capacity", "Content-Type: a/b; name=\"" + std::string(251, 'z') + ".exe\"\n",
       std::string(251, 'z') + ".exe", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.label);
    bool cut = !c.cut;
    EXPECT_EQ(HeaderFileName(dir, c.header, &cut), c.judged);
    EXPECT_EQ(cut, c.cut);
  }
}

// The name as every test judges it ends at its first control byte, in
// whichever form the byte came: RFC 2231 escapes (any charset, any section),
// RFC 2047 words in a plain parameter, or the raw byte in a quoted string.
// Escapes a form does not define stay text.
TEST(MimePartName, JudgedNameEndsAtItsFirstControlByte) {
  TempDir dir;
  struct TCase {
    const char* label;
    std::string header;
    std::string judged;
    bool cut;
  };
  const std::vector<TCase> cases = {
      {"RFC 2231 zero byte", "Content-Disposition: attachment; filename*=utf-8''evil.exe%00.txt\n", "evil.exe", true},
      {"RFC 2231 line break", "Content-Type: a/b; name*=utf-8''evil.exe%0D%0A.txt\n", "evil.exe", true},
      {"RFC 2231 tab in a later section",
       "Content-Disposition: attachment; filename*0*=utf-8''evil.exe; filename*1*=%09.txt\n", "evil.exe", true},
      {"RFC 2231 DEL in another charset", "Content-Type: a/b; name*=iso-8859-1''evil.exe%7F.txt\n", "evil.exe",
       true},
      {"RFC 2231 zero in UTF-16",
       "Content-Type: a/b; name*=utf-16be''%00e%00v%00i%00l%00.%00e%00x%00e%00%00%00.%00t%00x%00t\n", "evil.exe",
       true},
      {"RFC 2047 Q word", "Content-Type: a/b; name=\"=?utf-8?Q?evil.exe=00.txt?=\"\n", "evil.exe", true},
      {"RFC 2047 B word", "Content-Disposition: attachment; filename=\"=?utf-8?B?ZXZpbC5leGUALnR4dA==?=\"\n",
       "evil.exe", true},
      {"raw zero byte in a quoted string", std::string("Content-Type: a/b; name=\"evil.exe\0.txt\"\n", 40),
       "evil.exe", true},
      {"escaped control byte in a quoted string", "Content-Type: a/b; name=\"evil.exe\\\x01.txt\"\n", "evil.exe",
       true},
      {"a name that starts with one", "Content-Type: a/b; name=\"=?utf-8?Q?=00evil.exe?=\"\n", "", true},
      {"a plain parameter takes no escapes", "Content-Type: a/b; name=\"evil.exe%00.txt\"\n", "evil.exe%00.txt",
       false},
      {"nothing to cut", "Content-Type: a/b; name*=utf-8''r%C3%A9sum%C3%A9.pdf\n", "r\xc3\xa9sum\xc3\xa9.pdf", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.label);
    bool cut = !c.cut;
    EXPECT_EQ(testsupport::Hex(HeaderFileName(dir, c.header, &cut)), testsupport::Hex(c.judged));
    EXPECT_EQ(cut, c.cut);
  }
  // A "begin" line's name is taken as written: no words decoded, cut alike.
  bool cut = true;
  EXPECT_EQ(JudgedPartName("=?utf-8?Q?a=00?=.exe", TPartNameSource::BeginLine, &cut), "=?utf-8?Q?a=00?=.exe");
  EXPECT_FALSE(cut);
  EXPECT_EQ(JudgedPartName(std::string("a.txt\0.exe", 11), TPartNameSource::BeginLine, &cut), "a.txt");
  EXPECT_TRUE(cut);
}

// The walk names an attached message's part by the part's own head, as it
// names any part: the attached message's head may name it too, alike (one
// name) or otherwise (two names a reader shows: undecided). A part of
// parts keeps its name beside its nested parts.
TEST(MimePartNameWalk, AnAttachedMessageIsNamedByItsOwnHead) {
  struct TNames final : TMessagePartVisitor {
    std::string seen;
    void Line(const std::string&, TWalkLine) override {}
    void Part(const TWalkedPart& p) override {
      seen += std::to_string(p.depth) + ":" + p.contentType.Text() + ":" + p.name.Judged() +
              (p.undecided ? ":undecided" : "") + (p.entered ? ":entered" : "") + " ";
    }
  };
  const std::string outer = "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n";
  struct TCase {
    const char* label;
    std::string part;
    const char* seen;  // the parts after the message's own head
  };
  const std::vector<TCase> cases = {
      {"named by its disposition",
       "Content-Type: message/rfc822\r\nContent-Disposition: attachment; filename=a.exe\r\n\r\nSubject: s\r\n\r\nx\r\n",
       "1::a.exe "},
      {"named by its type", "Content-Type: message/global; name=a.exe\r\n\r\nSubject: s\r\n\r\nx\r\n", "1::a.exe "},
      {"the same name on the attached head",
       "Content-Type: message/rfc822; name=a.exe\r\n\r\nContent-Type: text/plain; name=\"a.exe \"\r\n\r\nx\r\n",
       "1:text/plain:a.exe "},
      {"another name on the attached head",
       "Content-Type: message/rfc822; name=a.exe\r\n\r\nContent-Type: text/plain; name=b.txt\r\n\r\nx\r\n",
       "1:text/plain:a.exe:undecided "},
      {"only the attached head names it",
       "Content-Type: message/rfc822\r\n\r\nContent-Type: text/plain; name=b.txt\r\n\r\nx\r\n", "1:text/plain:b.txt "},
      {"an attached message of parts",
       "Content-Type: message/rfc822\r\nContent-Disposition: attachment; filename=a.exe\r\n\r\n"
       "Content-Type: multipart/mixed; boundary=I\r\n\r\n--I\r\nContent-Type: text/plain\r\n\r\nx\r\n--I--\r\n",
       "1:multipart/mixed:a.exe:entered 2:text/plain: "},
  };
  TempDir dir;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.label);
    dir.Put("w.eml", outer + c.part + "--B--\r\n");
    TMimeFileReader in;
    ASSERT_TRUE(in.Open(dir.Sys("w.eml")));
    TNames names;
    WalkMessageParts(in, names, TPartWalkOptions{8, false});
    EXPECT_EQ(names.seen, "0:multipart/mixed::entered " + std::string(c.seen));
  }
}

}  // namespace mime_part_name_test
