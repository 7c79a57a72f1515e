// Part headers, the part walker and text extraction, HTML to text, uuencode
// "begin" lines, URLs and slash paths. The corpus of messages is made by
// Python's email package and stored in spool form (CR LF, dot-stuffed).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/MimePartUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"
#include "support/TestSupport.h"

namespace {

// Runs Python: script is the program text, or empty when args start with
// the script's file.
std::string PythonScriptOutput(const std::string& script, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {"/usr/bin/python3"};
  if (!script.empty()) argv.insert(argv.end(), {"-c", script});
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  EXPECT_EQ(testsupport::RunProgram(argv, out), 0) << out;
  return out;
}

std::string ReadAll(const std::string& linuxName) {
  std::ifstream in(linuxName, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Line ends as LF, runs of empty lines as one, no line ends at either end:
// the walker keeps the empty line before a boundary, Python does not.
std::string Normalized(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    if (s[i] == '\n' && (out.empty() || out.back() == '\n')) continue;
    out += s[i];
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The corpus is made by tests/support/mail_corpus.py (see there for the
// files it writes).
struct Corpus {
  testsupport::TempDir dir;
  Corpus() { PythonScriptOutput("", {testsupport::SourceDir() + "/tests/support/mail_corpus.py", dir.path()}); }
  std::string Eml(const std::string& name) const { return dir.Sys(name + ".eml"); }
  std::string Expected(const std::string& name, const std::string& ext) const {
    return ReadAll(dir.path() + "/" + name + "." + ext);
  }
  std::vector<std::string> Info(const std::string& name) const {
    std::vector<std::string> fields;
    std::string s = Expected(name, "info"), f;
    std::istringstream in(s);
    while (std::getline(in, f, '\t')) fields.push_back(f);
    fields.resize(4);
    return fields;
  }
};

const Corpus& TheCorpus() {
  static const Corpus corpus;
  return corpus;
}

std::string ExtractText(const std::string& file, std::string_view mask, TMIMEPartInfo* info = nullptr,
                        bool skipNamed = false) {
  std::string text;
  int64_t cursor = 0;
  EXPECT_FALSE(ExtractMessageText(file, text, 0, cursor, mask, info, 0, skipNamed)) << file;
  return text;
}

// Messages where the walker and Python agree on the text, the part id and
// the charset of the last matched part.
TEST(ExtractMessageText, AgreesWithPythonOverTheCorpus) {
  const Corpus& c = TheCorpus();
  const char* names[] = {"alternative", "related",     "rfc822",  "latin_b64", "latin_qp", "cyr_8bit",
                         "cyr_1251_qp", "thai_qp",     "thai_8bit", "jp_8bit", "sjis_qp",  "zh_8bit",
                         "ko_qp",       "utf8_8bit",   "named",   "utf8_b64",  "koi8_b64", "thai_b64",
                         "big5_qp",     "std_multipart", "std_simple", "std_quoted"};
  for (const std::string name : names) {
    const std::vector<std::string> info = c.Info(name);
    ASSERT_FALSE(c.Expected(name, "plain").empty()) << name;
    TMIMEPartInfo plainInfo, allInfo;
    EXPECT_EQ(Normalized(ExtractText(c.Eml(name), "", &plainInfo)), c.Expected(name, "plain")) << name;
    EXPECT_EQ(plainInfo.PartId, info[2]) << name;
    EXPECT_EQ(LowerCase(plainInfo.Charset), info[3]) << name;
    EXPECT_EQ(Normalized(ExtractText(c.Eml(name), "text/*", &allInfo)), c.Expected(name, "all")) << name;
    EXPECT_EQ(allInfo.PartId, info[0]) << name;
    EXPECT_EQ(LowerCase(allInfo.Charset), info[1]) << name;
  }
}


TEST(ExtractMessageText, PartNumbersOfTheCorpus) {
  const Corpus& c = TheCorpus();
  TMIMEPartInfo info;
  const std::string related = ExtractText(c.Eml("related"), "text/plain", &info);
  EXPECT_EQ(info.PartId, "1.1");  // first part of the mixed part inside related
  EXPECT_TRUE(info.Multipart);
  EXPECT_NE(related.find("Привет"), std::string::npos);
  ExtractText(c.Eml("rfc822"), "text/html", &info);
  EXPECT_EQ(info.PartId, "2.2");  // the enclosed message's header replaces the part's
  ExtractText(c.Eml("alternative"), "text/*", &info);
  EXPECT_EQ(info.PartId, "2");
  EXPECT_EQ(info.Charset, "utf-8");
  EXPECT_EQ(ExtractText(c.Eml("related"), "image/gif", &info).substr(0, 6), "GIF89a");
  EXPECT_EQ(info.PartId, "2");
}

TEST(ExtractMessageText, SkipsNamedParts) {
  const Corpus& c = TheCorpus();
  TMIMEPartInfo info;
  EXPECT_EQ(Normalized(ExtractText(c.Eml("named"), "", &info, true)), "Body text.");
  EXPECT_EQ(info.PartId, "1");
  const std::string all = ExtractText(c.Eml("named"), "", &info, false);
  EXPECT_NE(all.find("Attached notes."), std::string::npos);
  EXPECT_NE(all.find("Grüße"), std::string::npos);  // iso-8859-1 part in UTF-8
  EXPECT_EQ(info.PartId, "3");
}

// Hand-made messages for the rules Python has no view on.
struct TextCase {
  const char* what;
  std::string message, mask, text, partId;
  bool multipart;
};

const TextCase kTextCases[] = {
    {"no Content-Type: text/plain, part 1", "Subject: x\r\n\r\nline one\r\nline two\r\n", "text/plain",
     "line one\r\nline two\r\n", "1", false},
    {"lone LF lines come back with CR LF", "Subject: x\n\nline one\nline two", "", "line one\r\nline two\r\n", "1",
     false},
    {"dot-unstuffing and the '.' end", "Subject: x\r\n\r\n..x\r\n.y\r\n.\r\nafter\r\n", "", ".x\r\ny\r\n", "1", false},
    {"the default mask takes only text/plain",
     "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\npre\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
     "plain\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--b--\r\nepilogue\r\n",
     "", "plain\r\n", "1", true},
    {"text/* takes both; info holds the last",
     "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\npre\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
     "plain\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--b--\r\nepilogue\r\n",
     "text/*", "plain\r\n<p>html</p>\r\n", "2", true},
    {"folded Content-Type and upper-case type",
     "Content-Type: MULTIPART/mixed;\r\n\tboundary=zz\r\n\r\n--zz\r\nContent-Type: Text/Plain;\r\n charset=koi8-r\r\n"
     "\r\n\xf0\xd2\xc9\r\n--zz--\r\n",
     "", "\xd0\x9f\xd1\x80\xd0\xb8\r\n", "1", true},
    {"base64 lines bring their own line ends",
     "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: BASE64\r\n\r\nQ2Fm6Qo=\r\n", "",
     "Caf\xc3\xa9\n", "1", false},
    {"quoted-printable: '=3D41' gives '=41'",
     "Content-Transfer-Encoding: quoted-printable\r\n\r\na=3D41=\r\nb\r\n", "", "a=41b\r\n", "1", false},
    {"unknown encodings pass lines unchanged", "Content-Transfer-Encoding: x-gzip\r\n\r\nraw=41\r\n", "",
     "raw=41\r\n", "1", false},
    {"a cut header gives nothing", "Content-Type: text/plain;\r\n charset=utf-8", "", "", "1", false},
    {"an empty file", "", "", "", "", false},
    // Each line is converted on its own: one that does not convert comes
    // back as it is, and the lines after it convert again.
    {"a line that does not convert stays, the next converts",
     "Content-Type: text/plain; charset=shift_jis\r\n\r\n\x82\xA0\r\na\x82\r\n\x82\xA2\r\n", "",
     "\xE3\x81\x82\r\na\x82\r\n\xE3\x81\x84\r\n", "1", false},
    // The same bytes read in the charset of their own part each time.
    {"each part converts from its own charset",
     "Content-Type: multipart/mixed; boundary=c\r\n\r\n--c\r\nContent-Type: text/plain; charset=koi8-r\r\n\r\n"
     "\xF0\xD2\xC9\r\n--c\r\nContent-Type: text/plain; charset=koi8-r\r\n\r\n\xF0\xD2\xC9\r\n--c\r\n"
     "Content-Type: text/plain; charset=iso-8859-5\r\n\r\n\xF0\xD2\xC9\r\n--c\r\n"
     "Content-Type: text/plain\r\n\r\n\xF0\xD2\xC9\r\n--c\r\n"
     "Content-Type: text/plain; charset=koi8-r\r\n\r\n\xF0\xD2\xC9\r\n--c--\r\n",
     "",
     "\xD0\x9F\xD1\x80\xD0\xB8\r\n\xD0\x9F\xD1\x80\xD0\xB8\r\n\xE2\x84\x96\xD0\xB2\xD0\xA9\r\n"
     "\xF0\xD2\xC9\r\n\xD0\x9F\xD1\x80\xD0\xB8\r\n",
     "5", true},
    {"an unclosed multipart: the parts to the end",
     "Content-Type: multipart/mixed; boundary=q\r\n\r\n--q\r\n\r\nfirst\r\n--q\r\n\r\nsecond", "", "first\r\nsecond\r\n",
     "2", true},
};

TEST(ExtractMessageText, RulesOfTheWalk) {
  testsupport::TempDir dir;
  for (const TextCase& c : kTextCases) {
    dir.Put("m.eml", c.message);
    std::string text = "head:";
    int64_t cursor = 0;
    TMIMEPartInfo info;
    EXPECT_FALSE(ExtractMessageText(dir.Sys("m.eml"), text, 0, cursor, c.mask, &info, 0, false)) << c.what;
    EXPECT_EQ(text, "head:" + c.text) << c.what;
    EXPECT_EQ(info.PartId, c.partId) << c.what;
    EXPECT_EQ(info.Multipart, c.multipart) << c.what;
    // Into an empty text as well.
    std::string alone;
    cursor = 0;
    ExtractMessageText(dir.Sys("m.eml"), alone, 0, cursor, c.mask, nullptr, 0, false);
    EXPECT_EQ(alone, c.text) << c.what;
  }
}

TEST(ExtractMessageText, MissingFileLeavesTextAlone) {
  std::string text = "kept";
  int64_t cursor = 0;
  EXPECT_FALSE(ExtractMessageText("/nonexistent/m.eml", text, 0, cursor, "", nullptr, 0, false));
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(cursor, 0);
}

TEST(ExtractMessageText, LineCursorResumesWithinLimits) {
  testsupport::TempDir dir;
  std::string message = "Subject: long\r\n\r\n", all;
  for (int i = 1; i <= 25; ++i) {
    message += "line " + std::to_string(i) + "\r\n";
    all += "line " + std::to_string(i) + "\r\n";
  }
  dir.Put("m.eml", message);
  std::string joined;
  int64_t cursor = 0;
  int calls = 0;
  bool more = true;
  while (more && calls < 20) {
    std::string piece;
    const int64_t before = cursor;
    more = ExtractMessageText(dir.Sys("m.eml"), piece, 0, cursor, "", nullptr, 10, false);
    ++calls;
    EXPECT_EQ(cursor - before, int64_t(std::count(piece.begin(), piece.end(), '\n')));
    joined += piece;
  }
  EXPECT_EQ(joined, all);
  EXPECT_EQ(cursor, 25);
  EXPECT_GT(calls, 2);

  // A stop right before the last line loses nothing.
  dir.Put("eleven.eml", "Subject: x\r\n\r\n" + all.substr(0, all.find("line 12")));
  std::string first, second;
  cursor = 0;
  EXPECT_TRUE(ExtractMessageText(dir.Sys("eleven.eml"), first, 0, cursor, "", nullptr, 10, false));
  EXPECT_EQ(cursor, 10);
  EXPECT_FALSE(ExtractMessageText(dir.Sys("eleven.eml"), second, 0, cursor, "", nullptr, 10, false));
  EXPECT_EQ(second, "line 11\r\n");
  EXPECT_EQ(cursor, 11);

  // maxLen stops once the text holds that many characters.
  std::string text;
  cursor = 0;
  EXPECT_TRUE(ExtractMessageText(dir.Sys("m.eml"), text, 20, cursor, "", nullptr, 0, false));
  EXPECT_GE(text.size(), 20u);
  EXPECT_LT(text.size(), 30u);
  EXPECT_EQ(all.substr(0, text.size()), text);
}

// Known differences from Python's walk, each its own case.
TEST(ExtractMessageText, KnownDifferencesFromPython) {
  testsupport::TempDir dir;
  // x-uuencode is decoded line by line with the uuencode table: the "begin"
  // and "end" lines and each line's length character are not special, where
  // Python decodes the file whole.
  const std::string uu = "begin 644 a.txt\r\n%:&5L;&\\*\r\n`\r\nend\r\n";
  dir.Put("uu.eml", "Content-Transfer-Encoding: x-uuencode\r\n\r\n" + uu);
  std::string expected;
  for (std::string_view l : {"begin 644 a.txt", "%:&5L;&\\*", "`", "end"})
    expected += DecodeTransferEncoding(mteUUEncode, l);
  EXPECT_EQ(ExtractText(dir.Sys("uu.eml"), ""), expected);
  const std::string py = PythonScriptOutput(
      "import sys\nfrom email import message_from_bytes\n"
      "m = message_from_bytes(open(sys.argv[1], 'rb').read())\nsys.stdout.write(m.get_payload(decode=True).hex())",
      {dir.path() + "/uu.eml"});
  EXPECT_EQ(py, "68656c6c6f");  // "hello"
  EXPECT_EQ(expected.find("hello"), std::string::npos);

  // A 7-bit charset (ISO-2022-JP) holds no byte of 128 or more: its lines
  // are not converted; Python decodes them.
  dir.Put("jis.eml", "Content-Type: text/plain; charset=iso-2022-jp\r\n\r\n\x1b$BF|K\\\x1b(B\r\n");
  EXPECT_EQ(ExtractText(dir.Sys("jis.eml"), ""), "\x1b$BF|K\\\x1b(B\r\n");

  // The empty line before a boundary belongs to the part here; Python drops it.
  dir.Put("b.eml", "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nx\r\n\r\n--b--\r\n");
  EXPECT_EQ(ExtractText(dir.Sys("b.eml"), ""), "x\r\n\r\n");

  // A comment after the charset (RFC 2045's own example) is no part of
  // the charset, as Python reads it.
  const Corpus& c = TheCorpus();
  TMIMEPartInfo info;
  EXPECT_EQ(Normalized(ExtractText(c.Eml("std_comment"), "", &info)), c.Expected("std_comment", "plain"));
  EXPECT_EQ(info.Charset, "us-ascii");
  EXPECT_EQ(c.Info("std_comment")[3], "us-ascii");
}

// Nesting deeper than the walker enters: read and dropped, no stack overflow.
TEST(ExtractMessageText, DeepNestingIsWalkedWithoutRecursionBeyondTheLimit) {
  testsupport::TempDir dir;
  std::string m;
  constexpr int kDepth = 100000;
  for (int i = 0; i < kDepth; ++i)
    m += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "x\r\n\r\n--b" + std::to_string(i) + "x\r\n";
  m += "Content-Type: text/plain\r\n\r\ndeep\r\n";
  dir.Put("deep.eml", m);
  TMIMEPartInfo info;
  EXPECT_EQ(ExtractText(dir.Sys("deep.eml"), "", &info), "");
  EXPECT_TRUE(info.PartId.empty());

  // Within the limit the innermost part is found, numbered 1.1.1...
  std::string shallow;
  for (int i = 0; i < 50; ++i)
    shallow += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "x\r\n\r\n--b" + std::to_string(i) + "x\r\n";
  shallow += "Content-Type: text/plain\r\n\r\nfound\r\n";
  dir.Put("shallow.eml", shallow);
  EXPECT_EQ(ExtractText(dir.Sys("shallow.eml"), "", &info), "found\r\n");
  std::string id = "1";
  for (int i = 1; i < 50; ++i) id += ".1";
  EXPECT_EQ(info.PartId, id);
}

TEST(ExtractMessageText, RandomBadInputNeverCrashes) {
  testsupport::TempDir dir;
  const Corpus& c = TheCorpus();
  const std::string seeds[] = {ReadAll(c.dir.path() + "/related.eml"), ReadAll(c.dir.path() + "/rfc822.eml"),
                               ReadAll(c.dir.path() + "/alternative.eml")};
  uint32_t state = 12345;
  auto next = [&] { return state = state * 1664525u + 1013904223u; };
  for (int round = 0; round < 300; ++round) {
    std::string m = seeds[round % 3];
    const int edits = 1 + int(next() % 20);
    for (int e = 0; e < edits && !m.empty(); ++e) {
      const size_t at = next() % m.size();
      switch (next() % 4) {
        case 0: m[at] = char(next()); break;
        case 1: m.erase(at, next() % 64); break;
        case 2: m.insert(at, m.substr(next() % m.size(), next() % 200)); break;
        default: m.resize(at); break;
      }
    }
    dir.Put("r.eml", m);
    std::string text;
    int64_t cursor = int64_t(next() % 3);
    TMIMEPartInfo info;
    ExtractMessageText(dir.Sys("r.eml"), text, next() % 2 ? 0 : 100, cursor, "*", &info, next() % 2 ? 0 : 7,
                       next() % 2);
  }
}


TEST(ReadMimePartHeader, FieldsUnfoldingAndExtras) {
  testsupport::TempDir dir;
  dir.Put("h.eml",
          "Content-Type: Text/HTML;\r\n\tcharset=\"ISO-8859-1\";\r\n name=\"a b.htm\"\r\n"
          "CONTENT-DISPOSITION:attachment; filename=other.htm\r\n"
          "Content-Transfer-Encoding:  Quoted-Printable \r\n"
          "Content-ID: <id1@x>\r\n"
          "X-Other: ignored\r\n"
          "\r\n"
          "body\r\n");
  TMimeFileReader f;
  ASSERT_TRUE(f.Open(dir.Sys("h.eml")));
  TMimePartHeader h;
  h.charset = ReadStructuredField("text/plain; charset=stale", true).Parameter("charset", false).value;
  ReadMimePartHeader(f, h, "");
  EXPECT_EQ(h.contentType, "text/html");
  EXPECT_EQ(h.charset, "ISO-8859-1");
  EXPECT_EQ(h.fileName.Judged(), "other.htm");  // "filename" wins over "name", as mail readers read it
  EXPECT_EQ(h.boundary, "");
  EXPECT_EQ(h.encoding, "quoted-printable");
  EXPECT_EQ(h.extra[0], "Content-Type: Text/HTML; charset=\"ISO-8859-1\"; name=\"a b.htm\"");
  EXPECT_EQ(h.extra[1], "attachment; filename=other.htm");
  EXPECT_EQ(h.extra[2], "<id1@x>");
  EXPECT_EQ(h.headerText.substr(0, 41), "Content-Type: Text/HTML;\r\n\tcharset=\"ISO-8");
  EXPECT_EQ(h.headerText.substr(h.headerText.size() - 20), "X-Other: ignored\r\n\r\n");
  std::string line;
  ASSERT_TRUE(f.ReadLine(line));
  EXPECT_EQ(line, "body");  // the reader stands after the empty line
}

TEST(ReadMimePartHeader, FirstLineCutValuesAndEnds) {
  testsupport::TempDir dir;
  const std::string longName(400, 'n');
  dir.Put("h.eml", " boundary=\"" + longName + "\"\nContent-Disposition: inline; filename=f.txt\n");
  TMimeFileReader f;
  ASSERT_TRUE(f.Open(dir.Sys("h.eml")));
  TMimePartHeader h;
  ReadMimePartHeader(f, h, "Content-type: multipart/mixed;");
  EXPECT_EQ(h.contentType, "multipart/mixed");
  EXPECT_EQ(h.boundary, longName);  // a boundary is kept whole
  EXPECT_EQ(h.fileName.Judged(), "f.txt");                // the last line of the file is handled too
  EXPECT_EQ(h.headerText.substr(0, 32), "Content-type: multipart/mixed;\r\n");
  EXPECT_TRUE(f.AtEnd());

  // A continuation at the very end of the file.
  dir.Put("c.eml", "Content-Type: text/plain;\r\n charset=koi8-r");
  TMimeFileReader g;
  ASSERT_TRUE(g.Open(dir.Sys("c.eml")));
  ReadMimePartHeader(g, h, "");
  EXPECT_EQ(h.charset, "koi8-r");
}

TEST(ReadMimePartHeader, StopsAtTheLimits) {
  testsupport::TempDir dir;
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "X-N: " + std::to_string(i) + "\r\n";
  dir.Put("lines.eml", many + "Content-Type: text/html\r\n\r\n");
  TMimeFileReader f;
  ASSERT_TRUE(f.Open(dir.Sys("lines.eml")));
  TMimePartHeader h;
  ReadMimePartHeader(f, h, "");
  EXPECT_EQ(h.contentType, "");
  EXPECT_TRUE(h.truncated);
  const auto lines = std::count(h.headerText.begin(), h.headerText.end(), '\n');
  EXPECT_GE(lines, 2048);
  EXPECT_LE(lines, 2050);

  dir.Put("long.eml", "X-Long: " + std::string(70000, 'a') + "\r\nContent-Type: text/html\r\n\r\n");
  TMimeFileReader g;
  ASSERT_TRUE(g.Open(dir.Sys("long.eml")));
  ReadMimePartHeader(g, h, "");
  EXPECT_EQ(h.contentType, "");
  EXPECT_EQ(h.headerText.size(), 70010u);
  EXPECT_TRUE(h.truncated);

  // A header that ends at its empty line, or with the file, is whole.
  for (const char* text : {"Content-Type: text/html\r\n\r\nbody\r\n", "Content-Type: text/html\r\n"}) {
    dir.Put("whole.eml", text);
    TMimeFileReader w;
    ASSERT_TRUE(w.Open(dir.Sys("whole.eml")));
    ReadMimePartHeader(w, h, "");
    EXPECT_FALSE(h.truncated) << text;
  }
}

TEST(ReadHeaderTextOfFile, RawBlockOrEmpty) {
  testsupport::TempDir dir;
  dir.Put("m.eml", "Subject: a\n b\nFrom: x@y\n\nbody\n");
  EXPECT_EQ(ReadHeaderTextOfFile(dir.Sys("m.eml")), "Subject: a\r\n b\r\nFrom: x@y\r\n\r\n");
  EXPECT_EQ(ReadHeaderTextOfFile(dir.Sys("missing.eml")), "");
  dir.Put("cut.eml", "Subject: a");
  EXPECT_EQ(ReadHeaderTextOfFile(dir.Sys("cut.eml")), "Subject: a\r\n");
}


struct HtmlCase {
  std::string html, charset, text;
};

const HtmlCase kHtmlCases[] = {
    {"<p>A&amp;B<br>C&nbsp;D</p>", "", "A&B\r\nC D"},
    {"", "utf-8", ""},
    {"a\r\nb<BR/>c<Br >d<br/ >e", "", "ab\r\ncde"},  // "<Br >" and "<br/ >" are other tags: removed
    {"a\nb\rc", "", "a\nb\rc"},            // only CR LF pairs go
    {"x &NBSP;&nbsp;  y", "", "x y"},      // blank runs collapse
    {"<b>caf\xe9</b>", "iso-8859-1", "caf\xc3\xa9"},
    {"&#233;t&eacute;", "iso-8859-1", "\xc3\xa9t\xc3\xa9"},
    {"&lt;b&gt;", "", "<b>"},              // entities decode after the tags are gone
    {"a < b", "", "a < b"},                // a "<" without ">" stays
    {"<<a>b", "", "<b"},                   // a later "<" starts the tag anew
    {"<a href=\"x\">link</a>  <!-- c -->end", "", "link end"},
};

TEST(HtmlToPlainText, Cases) {
  for (const HtmlCase& c : kHtmlCases) EXPECT_EQ(HtmlToPlainText(c.html, c.charset), c.text) << c.html;
}

// Entities against Python's html.unescape: rows that agree, and the known
// differences as their own rows.
TEST(HtmlToPlainText, EntitiesAgainstPython) {
  const std::vector<std::string> same = {"&amp;", "&lt;&gt;", "&quot;x&quot;", "&#233;", "&#xE9;", "&eacute;",
                                         "&uuml;ber", "a&amp;lt;b", "&copy; 2024", "&#65;&#66;"};
  struct Diff {
    std::string html, ours;
  };
  const std::vector<Diff> differ = {
      {"&nbsp;", " "},           // a blank here, U+00A0 in Python
      {"&eacute", "&eacute"},    // no ";": kept here, decoded by Python
      {"&hellip;", "&hellip;"},  // names beyond ISO 8859-1 stay
      {"&#8364;", "\xc2\xac"},   // the low 8 bits of the number (0xAC) in the charset
  };
  std::string script = "import sys, html\nfor a in sys.argv[1:]:\n print(html.unescape(bytes.fromhex(a).decode('latin-1')).encode().hex())\n";
  std::vector<std::string> args;
  auto hex = [](const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
      h += d[c >> 4];
      h += d[c & 15];
    }
    return h;
  };
  for (const std::string& s : same) args.push_back(hex(s));
  for (const Diff& d : differ) args.push_back(hex(d.html));
  std::istringstream py(PythonScriptOutput(script, args));
  std::string line;
  for (const std::string& s : same) {
    std::getline(py, line);
    EXPECT_EQ(hex(HtmlToPlainText(s, "iso-8859-1")), line) << s;
  }
  for (const Diff& d : differ) {
    std::getline(py, line);
    EXPECT_EQ(HtmlToPlainText(d.html, "iso-8859-1"), d.ours) << d.html;
    EXPECT_NE(hex(d.ours), line) << d.html;
  }
}

// Hostile input costs time linear in its size: a megabyte of each piece goes through.
TEST(HtmlToPlainText, HostileInputIsLinear) {
  const std::string pieces[] = {"<", "&#", "<br", "&nbsp", "  ", "<a", "&"};
  for (const std::string& piece : pieces) {
    std::string large;
    for (size_t i = 0; large.size() < 1000000; ++i) large += piece;
    // The time of 1 MB against 100 KB of each piece is measured in bench/Mime.cpp.
    EXPECT_LE(HtmlToPlainText(large, "windows-1252").size(), large.size() * 3) << piece;
  }
}


TEST(ParseUuencodeBegin, Cases) {
  const struct {
    std::string line;
    bool ok;
    std::string name;
  } cases[] = {
      {"begin 644 report.txt", true, "report.txt"},
      {"BEGIN 600 a b c", true, "a"},  // the name ends at its first blank
      {"begin 999 x", false, ""},      // not octal
      {"begin 644 x", true, "x"},      // 11 characters: long enough
      {"begin 64 xyz", false, ""},     // two digits
      {"begin 6444 xy", false, ""},
      {"begin 644 ", false, ""},       // no third word
      {"begin 644", false, ""},
      {"begin  644 x.txt", false, ""},
      {"xbegin 644 x.txt", false, ""},
      {"begin", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    std::string name = "stale";
    EXPECT_EQ(ParseUuencodeBegin(c.line, name), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(name, c.name) << c.line;
    }
  }
}

TEST(ExtractUrlsFromText, Cases) {
  const struct {
    std::string text, urls;
  } cases[] = {
      {"a ftp://f.test/x b https://one.test/a c https://two.test/b\n",
       "https://one.test/a\r\nhttps://two.test/b\r\nftp://f.test/x\r\n"},  // https first, then ftp
      {"see http://h.test/p?q=a+b and mailto:joe@h.test", "http://h.test/p?q=a b\r\nmailto:joe@h.test\r\n"},
      {"HTTP://UPPER.test/x", ""},  // prefixes are case-sensitive
      {"go to www.example.com/page today\n", "http://www.example.com\r\n"},
      {"go to www.example.com/page today", ""},  // no line feed after "www": nothing
      {"www.x.c\n", ""},                          // one character after the last "."
      {"wwwnothing\n", ""},
      {"trailing http://", "\r\n"},  // a prefix with nothing after it gives an empty line
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractUrlsFromText(c.text), c.urls) << c.text;
}

TEST(NormalizeSlashPath, Cases) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},          {"*", "*"},         {"a", "/a/"},         {"\\a\\b", "/a/b/"}, {"/a/", "/a/"},
      {"a\\*", "/a/*"}, {"*.htm", "*.htm/"},  // a leading "*" only spares the front {"/", "/"},           {"\\", "/"},        {"a/b/", "/a/b/"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeSlashPath(c.in), c.out) << c.in;
}


// Runs check with the reader's narrow scans (16 bytes a step) and again
// with the wide ones (32, where the processor has them), then leaves the
// default: both must read every file alike.
void ForEachScanWidth(const std::function<void()>& check) {
  for (const bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "wide scans" : "narrow scans");
    SetMimeScanWideForTest(wide);
    check();
  }
  SetMimeScanWideForTest(true);
}

// Lines as readers split bytes: CR LF, LF or a CR alone ends one; the
// bytes after the last end are a line when there are any.
std::vector<std::string> SplitLikeReaders(std::string_view file) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = file.find_first_of("\r\n", start)) != std::string_view::npos;) {
    lines.emplace_back(file.substr(start, end - start));
    start = end + (file.substr(end, 2) == "\r\n" ? 2 : 1);
  }
  if (start < file.size()) lines.emplace_back(file.substr(start));
  return lines;
}

std::vector<std::string> ReadAllLines(TMimeFileReader& f) {
  std::vector<std::string> lines;
  std::string line;
  while (f.ReadLine(line)) lines.push_back(line);
  return lines;
}

TEST(TMimeFileReader, LinesAcrossChunksAndEnds) {
  ForEachScanWidth([] {
    testsupport::TempDir dir;
    const std::string longLine(200000, 'x');
    dir.Put("f.txt", "a\r\n\r\nb\n" + longLine + "\r\nc\rd\r\n\nlast");
    TMimeFileReader f;
    ASSERT_TRUE(f.Open(dir.Sys("f.txt")));
    std::vector<std::string> lines;
    std::string line;
    while (!f.AtEnd()) {
      ASSERT_TRUE(f.ReadLine(line));
      lines.push_back(line);
    }
    EXPECT_FALSE(f.ReadLine(line));
    EXPECT_EQ(line, "");
    // A bare CR ends a line as readers end it.
    const std::vector<std::string> expected = {"a", "", "b", longLine, "c", "d", "", "last"};
    EXPECT_EQ(lines, expected);
    // A CR LF split across two reads is one line end; a CR before another
    // CR LF ends an empty line.
    for (const std::string& ends : {std::string("\r\n"), std::string("\r\r\n")}) {
      const std::string first(65535, 'y');
      dir.Put("g.txt", first + ends + "z");
      TMimeFileReader g;
      ASSERT_TRUE(g.Open(dir.Sys("g.txt")));
      std::vector<std::string> got;
      while (g.ReadLine(line)) got.push_back(line);
      const std::vector<std::string> want =
          ends.size() == 2 ? std::vector<std::string>{first, "z"} : std::vector<std::string>{first, "", "z"};
      EXPECT_EQ(got, want);
    }
    EXPECT_FALSE(TMimeFileReader().Open(dir.Sys("missing.txt")));
    TMimeFileReader closed;
    EXPECT_TRUE(closed.AtEnd());
    EXPECT_FALSE(closed.ReadLine(line));
  });
}

// Lines of every length up to a few vectors, each ended by LF, CR or CR LF,
// with bytes near the line-end bytes in them, the last ones reaching over
// the reader's 64 KB chunk: read as a plain byte-by-byte splitter reads
// them.
TEST(TMimeFileReader, LineEndsAtEveryOffsetMatchAPlainSplitter) {
  testsupport::TempDir dir;
  uint32_t state = 4242;
  const auto next = [&] { return state = state * 1664525u + 1013904223u; };
  const std::string fill = "ab\x0b\x0c\x8a\x8d\x0e\t =-";
  const std::string ends[] = {"\n", "\r", "\r\n"};
  std::string file;
  while (file.size() < 70000) {
    const size_t length = next() % 100;
    for (size_t i = 0; i < length; ++i) file += fill[next() % fill.size()];
    file += ends[next() % 3];
  }
  file += "tail";
  // The same bytes split by hand: CR LF, LF or a CR alone ends a line.
  std::vector<std::string> want;
  std::string current;
  for (size_t i = 0; i < file.size(); ++i) {
    if (file[i] != '\n' && file[i] != '\r') {
      current += file[i];
      continue;
    }
    if (file[i] == '\r' && i + 1 < file.size() && file[i + 1] == '\n') ++i;
    want.push_back(current);
    current.clear();
  }
  want.push_back(current);
  // Each start offset moves the line ends against the vectors and the chunk.
  ForEachScanWidth([&] {
    for (size_t skip : {size_t(0), size_t(1), size_t(7), size_t(15), size_t(31)}) {
      SCOPED_TRACE("skip " + std::to_string(skip));
      dir.Put("f.txt", std::string(skip, 'p') + "\n" + file);
      TMimeFileReader f;
      ASSERT_TRUE(f.Open(dir.Sys("f.txt")));
      std::vector<std::string> got;
      std::string line;
      ASSERT_TRUE(f.ReadLine(line));
      EXPECT_EQ(line, std::string(skip, 'p'));
      while (f.ReadLine(line)) got.push_back(line);
      EXPECT_EQ(got, want);
    }
  });
}

// A line end at each place around the reader's 64 KB chunk and the 16 and
// 32 bytes a scan looks at: each kind of end (a CR LF pair split between
// two chunks among them), with a NUL, a high byte or a CR/LF look-alike
// (0x0A and 0x0D with the high bit set) right before it, and the file
// ending there, one byte later or with one more line.
TEST(TMimeFileReader, LineEndsAroundTheChunkEnd) {
  testsupport::TempDir dir;
  const std::string ends[] = {"\n", "\r", "\r\n", "\r\r\n", "\n\r"};
  const std::string befores[] = {"x", std::string(1, '\0'), "\xff", "\x8a", "\x8d"};
  const std::string afters[] = {"", "z", "z\r", "tail\r\nlast"};
  ForEachScanWidth([&] {
    for (size_t at = 65536 - 34; at <= 65536 + 34; ++at) {
      // Every kind of end at the chunk's last bytes and its next; one kind
      // a place elsewhere, in turn, so each meets the vectors' ends.
      const bool atChunkEnd = at + 3 >= 65536 && at <= 65536 + 3;
      for (size_t e = atChunkEnd ? 0 : at % std::size(ends); e < std::size(ends); e += atChunkEnd ? 1 : std::size(ends)) {
        const std::string& before = befores[(at + e) % std::size(befores)];
        const std::string& after = afters[(at / 3 + e) % std::size(afters)];
        // The first end at offset at; a short line in front moves the
        // long one against the vectors.
        const std::string file = "ab\r\n" + std::string(at - 4 - before.size(), 'y') + before + ends[e] + after;
        SCOPED_TRACE("end at " + std::to_string(at) + ", end " + std::to_string(e));
        dir.Put("f.txt", file);
        TMimeFileReader f;
        ASSERT_TRUE(f.Open(dir.Sys("f.txt")));
        EXPECT_EQ(ReadAllLines(f), SplitLikeReaders(file));
      }
    }
  });
}

// A file that shrinks or grows between two reads (another process writing
// it) is read as the bytes the reader found: what it had read before the
// change, then what the file held after it, never a byte from outside.
TEST(TMimeFileReader, FileChangedWhileReadGivesTheBytesFound) {
  testsupport::TempDir dir;
  std::string original;
  for (int i = 0; original.size() < 3 * 65536; ++i) original += "line " + std::to_string(i) + (i % 3 ? "\r\n" : "\r");
  const struct {
    const char* what;
    size_t keep;              // the file cut to this many bytes after the first line
    std::string appended;     // then these bytes added at its end
  } cases[] = {
      {"cut inside the second chunk", 70000, ""},
      {"cut at the first chunk's end", 65536, ""},
      {"cut inside the first chunk", 1000, ""},
      {"cut to nothing", 0, ""},
      {"grown", std::string::npos, "=\r\nmore\rand a last line without an end"},
      {"cut and grown", 65536 + 7, "\n\r\nnew"},
  };
  ForEachScanWidth([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      dir.Put("f.txt", original);
      TMimeFileReader f;
      ASSERT_TRUE(f.Open(dir.Sys("f.txt")));
      std::string first;
      ASSERT_TRUE(f.ReadLine(first));
      EXPECT_EQ(first, "line 0");
      const std::filesystem::path path = dir.Lx("f.txt");
      if (c.keep != std::string::npos) std::filesystem::resize_file(path, c.keep);
      if (!c.appended.empty()) std::ofstream(path, std::ios::binary | std::ios::app) << c.appended;
      // The first chunk was read whole before the change.
      const std::string found = original.substr(0, std::max(c.keep, size_t(65536))) + c.appended;
      std::vector<std::string> want = SplitLikeReaders(found);
      want.erase(want.begin());
      EXPECT_EQ(ReadAllLines(f), want);
    }
  });
}

// The walk's checks of encoded bodies against a plain model of them, over
// lines of every length up to a few vectors with a stray byte (of every
// value) anywhere: a base64 body is decided unless its characters of the
// alphabet, up to a pad that completes a group, leave one over a whole
// number of groups; a quoted-printable body unless an "=" is followed by
// other than two hexadecimal digits and is not the line's last byte.
TEST(WalkMessageParts, EncodedBodyChecksMatchAPlainModel) {
  testsupport::TempDir dir;
  uint32_t state = 99;
  const auto next = [&] { return state = state * 1664525u + 1013904223u; };
  const std::string base64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto inBase64 = [&](char c) { return c != 0 && base64.find(c) != std::string::npos; };
  const auto isHex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  // A stray byte: any but the line ends.
  const auto stray = [&] {
    char c;
    do c = char(next() % 256);
    while (c == '\n' || c == '\r');
    return c;
  };
  struct TNone final : TMessagePartVisitor {
    void Line(const std::string&, TWalkLine) override {}
    void Part(const TWalkedPart&) override {}
  };
  ForEachScanWidth([&] {
    state = 99;
    int decidedCount = 0;
    int quotedDecided = 0;
    for (int round = 0; round < 600; ++round) {
      const bool quoted = round % 2 == 1;
      std::vector<std::string> lines;
      const int count = 1 + int(next() % 3);
      for (int l = 0; l < count; ++l) {
        std::string line;
        // Some lines longer than a few vectors.
        const size_t length = next() % (round % 10 == 1 ? 300 : 100);
        if (quoted) {
          // Escapes of two digits (either case) among text, often a soft
          // line break at the end, and in some lines one escape readers
          // read otherwise: a byte that is no digit, a blank, or one digit
          // before the line's end.
          while (line.size() < length) {
            if (next() % 5 == 0) {
              line += '=';
              for (int d = 0; d < 2; ++d) line += "0123456789ABCDEFabcdef"[next() % 22];
            } else {
              line += "qZ9 .\t"[next() % 6];
            }
          }
          if (next() % 3 == 0) line += '=';
          if (next() % 5 == 0) {
            static const char* const kFaults[] = {"=g1", "= A", "=\x80" "1"};
            const uint32_t f = next() % 4;
            if (f == 3)
              line += "=A";
            else
              line.insert(next() % (line.size() + 1), kFaults[f]);
          }
        } else {
          for (size_t i = 0; i < length; ++i) line += base64[next() % base64.size()];
          // A stray byte, or a pad, somewhere in some lines.
          if (!line.empty() && next() % 2 == 0) line[next() % line.size()] = next() % 3 == 0 ? '=' : stray();
        }
        if (line.starts_with("--")) line[0] = 'A';
        lines.push_back(line);
      }
      bool decided = true;
      if (quoted) {
        for (const std::string& s : lines)
          for (size_t i = 0; i < s.size(); ++i)
            if (s[i] == '=' && i + 1 != s.size() && !(i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])))
              decided = false;
      } else {
        uint64_t chars = 0;
        int pads = 0;
        bool ended = false;
        for (const std::string& s : lines) {
          for (const char c : s) {
            if (ended) break;
            if (inBase64(c)) {
              ++chars;
              pads = 0;
            } else if (c == '=' && chars % 4 >= 2 && int(chars % 4) + ++pads >= 4) {
              ended = true;
            }
          }
        }
        decided = ended || chars % 4 != 1;
      }
      std::string body;
      for (const std::string& s : lines) body += s + "\n";
      SCOPED_TRACE("round " + std::to_string(round) + ": " + body);
      dir.Put("m.eml", std::string("Content-Type: multipart/mixed; boundary=b\n\n--b\n") +
                           "Content-Type: application/octet-stream\nContent-Transfer-Encoding: " +
                           (quoted ? "quoted-printable" : "base64") + "\n\n" + body + "--b--\n");
      TMimeFileReader in;
      ASSERT_TRUE(in.Open(dir.Sys("m.eml")));
      TNone none;
      EXPECT_EQ(WalkMessageParts(in, none, TPartWalkOptions{}), decided);
      decidedCount += decided;
      quotedDecided += quoted && decided;
    }
    // Both answers come up often, for both encodings.
    EXPECT_GT(quotedDecided, 100);
    EXPECT_LT(quotedDecided, 250);
    EXPECT_GT(decidedCount - quotedDecided, 50);
    EXPECT_LT(decidedCount - quotedDecided, 250);
  });
}

// The encoded-line checks with the byte that decides them at each place of
// lines of each length around the 16 and 32 bytes a scan reads (and the
// longest line the wide quoted-printable check takes, and past it): a
// byte outside the base64 alphabet in a line whose other characters make
// whole groups leaves the body decided; a quoted-printable "=" is
// undecided unless two hexadecimal digits follow it or it ends the line.
// The lines that leave a body decided go together, one a part, in one
// message per length; each other line in its own.
TEST(WalkMessageParts, EncodedLineChecksAtEachPlace) {
  testsupport::TempDir dir;
  struct TNone final : TMessagePartVisitor {
    void Line(const std::string&, TWalkLine) override {}
    void Part(const TWalkedPart&) override {}
  };
  const auto part = [](const char* encoding, const std::string& line) {
    return std::string("--b\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: ") + encoding +
           "\n\n" + line + "\n";
  };
  const auto walk = [&](const std::string& parts) {
    dir.Put("m.eml", "Content-Type: multipart/mixed; boundary=b\n\n" + parts + "--b--\n");
    TMimeFileReader in;
    EXPECT_TRUE(in.Open(dir.Sys("m.eml")));
    TNone none;
    return WalkMessageParts(in, none, TPartWalkOptions{});
  };
  std::vector<size_t> lengths;
  for (size_t n = 1; n <= 70; ++n) lengths.push_back(n);
  for (const size_t n : {95, 96, 97, 127, 128, 129, 255, 256, 257, 258, 300}) lengths.push_back(n);
  const std::string strays = std::string(" .@[`{:*,-\x7f\x80\xff") + '\0';
  ForEachScanWidth([&] {
    for (const size_t length : lengths) {
      SCOPED_TRACE("length " + std::to_string(length));
      std::string decidedParts;
      for (size_t at = 0; at < length; ++at) {
        // Base64: the other characters make whole groups when length is
        // one over them.
        if (length % 4 == 1) {
          std::string line(length, 'Q');
          line[at] = strays[(length + at) % strays.size()];
          decidedParts += part("base64", line);
        }
        // Quoted-printable: one "=" at "at" in text with a readable escape
        // in front.
        std::string line(length, 'a');
        line[at] = '=';
        const bool readable = at + 1 == length || (at + 2 < length && (at + length) % 3 == 0);
        if (at + 2 < length) {
          line[at + 1] = readable ? "0aF"[at % 3] : "g= "[at % 3];
          line[at + 2] = readable ? "9Bc"[at % 3] : 'A';
        }
        if (at >= 4) line.replace(0, 3, "=3D");
        if (readable) {
          decidedParts += part("quoted-printable", line);
          continue;
        }
        // An unreadable "=" at each place of a short line; in a longer one
        // near the ends of the 16-byte steps and of the line.
        if (length > 34 && at % 16 > 2 && at % 16 < 13 && at + 4 < length) continue;
        EXPECT_FALSE(walk(part("quoted-printable", line))) << line;
      }
      EXPECT_TRUE(walk(decidedParts));
    }
  });
}

TEST(ExtractMessageText, TimeIsLinearInTheMessage) {
  testsupport::TempDir dir;
  const auto build = [](int parts) {
    std::string m = "Content-Type: multipart/mixed; boundary=B\r\n\r\n";
    for (int i = 0; i < parts; ++i)
      m += "--B\r\nContent-Type: text/plain; charset=koi8-r\r\nContent-Transfer-Encoding: base64\r\n\r\n"
           "8NLJ18XULCDNydIh\r\n8NLJ18XULCDNydIh\r\n--B\r\nContent-Type: application/octet-stream\r\n\r\n"
           "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\r\n";
    return m + "--B--\r\n";
  };
  // The time of 10,000 blocks against 1,000 is measured in bench/Mime.cpp.
  dir.Put("large.eml", build(10000));
  TMIMEPartInfo info;
  const std::string text = ExtractText(dir.Sys("large.eml"), "text/*", &info);
  EXPECT_EQ(text.substr(0, 12), "Привет");
}

TEST(HtmlToPlainText, RandomBytesNeverCrash) {
  uint32_t state = 777;
  auto next = [&] { return state = state * 1664525u + 1013904223u; };
  const std::string alphabet = "<>&#;br/nbsp \r\nxX0123456789abcdef\x80\xff";
  for (int round = 0; round < 2000; ++round) {
    std::string html(next() % 64, ' ');
    for (char& c : html) c = next() % 4 ? alphabet[next() % alphabet.size()] : char(next());
    const std::string charset = round % 3 == 0 ? "" : round % 3 == 1 ? "windows-1252" : "utf-8";
    const std::string text = HtmlToPlainText(html, charset);
    EXPECT_LE(text.size(), html.size() * 4 + 4);
    EXPECT_EQ(text.find("  "), std::string::npos);
  }
}


// Resuming in pieces of a few lines gives the text of one whole call, across
// parts, encodings and charsets.
TEST(ExtractMessageText, PiecesJoinToTheWholeTextOverTheCorpus) {
  const Corpus& c = TheCorpus();
  for (const std::string name : {"alternative", "related", "rfc822", "utf8_b64", "named", "std_multipart"}) {
    for (int64_t maxLines : {1, 3, 7}) {
      const std::string whole = ExtractText(c.Eml(name), "text/*");
      std::string joined;
      int64_t cursor = 0;
      int calls = 0;
      while (ExtractMessageText(c.Eml(name), joined, 0, cursor, "text/*", nullptr, maxLines, false) && calls < 1000)
        ++calls;
      EXPECT_EQ(joined, whole) << name << " " << maxLines;
    }
  }
}

}  // namespace
