// Header and footer texts in message files, checked by Python's email
// package (each leaf part decoded before and after: the texts in place in
// the text parts, every other part byte-identical), the encodings of the
// inserted lines, broken MIME, the message corpus, a result that cannot be
// written, and the tags.dat direction mask.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "delivery/DeliveryTestSupport.h"
#include "core/HeldMessageFiles.h"
#include "core/StructureUnit.h"
#include "core/SMTPConnectionLayout.h"
#include "delivery/context/MessageTextEdits.h"
#include "delivery/context/SMTPUnit.h"
#include "foundation/Base64.h"
#include "platform/FileSystem.h"
#include "support/TestSupport.h"
#include "support/MessageFileNames.h"

namespace message_text_edits_test {

namespace fs = std::filesystem;
using deliverytest::kTempFolder;
using deliverytest::LinuxForm;
using deliverytest::RunPython;

// Lines joined with CR LF, each ended by one.
std::string Msg(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\r\n";
  return out;
}

// The lines of a file as the message reader sees them (LF ends a line, a CR
// before it is dropped, a last line without LF is a line).
// The lines of text as readers end them: at CR LF, LF or a CR alone.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string l;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') {
      l += text[i];
      continue;
    }
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    lines.push_back(std::move(l));
    l.clear();
  }
  if (!l.empty()) lines.push_back(l);
  return lines;
}

// For each pair of files (before, after): one line of "type:code" per leaf
// part of the rewrite, code "=" (decoded payload unchanged), "T" (the plain
// texts around the old payload), "H" (the HTML texts), "W" (the plain texts
// in the PRE wrapping), "?" anything else (blanks at line ends and empty
// lines not compared); "count" first when the number of
// leaves changed. argv[1..4]: the plain and HTML header and footer files.
constexpr const char* kLeafCodes = R"PY(
import sys, email, re
def norm(b):
    b = b'\n'.join(l.rstrip(b' ') for l in b.replace(b'\r\n', b'\n').split(b'\n'))
    return re.sub(b'\n+', b'\n', b).strip(b'\n')
head, foot, hhtml, fhtml = [norm(open(p, 'rb').read()) for p in sys.argv[1:5]]
wrap = lambda t: b'<HTML><BODY><PRE>\n' + t + b'\n</PRE></BODY></HTML>'
def leaves(path):
    data = open(path, 'rb').read()
    # A spool file's end-of-data line is not part of the message.
    if data.endswith(b'\r\n.\r\n'): data = data[:-3]
    data = data.replace(b'\r\n..', b'\r\n.')
    return [p for p in email.message_from_bytes(data).walk() if not p.is_multipart()]
args = sys.argv[5:]
for i in range(0, len(args), 2):
    old, new = leaves(args[i]), leaves(args[i + 1])
    codes = [] if len(old) == len(new) else ['count']
    for a, b in zip(old, new):
        pa, pb = a.get_payload(decode=True), b.get_payload(decode=True)
        around = lambda h, f: b'\n'.join(x for x in (h, norm(pa), f) if x)
        if pa == pb: c = '='
        elif norm(pb) == around(head, foot): c = 'T'
        elif norm(pb) == around(hhtml, fhtml): c = 'H'
        elif norm(pb) == around(wrap(head), wrap(foot)): c = 'W'
        else: c = '?'
        codes.append(b.get_content_type() + ':' + c)
    print(' '.join(codes))
)PY";

class MessageTextEdits : public deliverytest::InstallationTest {
protected:
  void SetUp() override {
    InstallationTest::SetUp();
    dir.Put("config/head.txt", "Header line one\n.dotted header\n");
    dir.Put("config/foot.txt", "Footer line\r\n.dotted footer\r\n");
    dir.Put("config/head.htm", "<p>Header HTML</p>\n");
    dir.Put("config/foot.HTM", "<p>Footer HTML</p>\n");
  }

  // Rewrites the message text with the texts; the result's content (empty
  // with a failure recorded when nothing was written).
  std::string Rewrite(const std::string& name, const std::string& message, bool html = true) {
    dir.Put(name, message);
    std::string result;
    EXPECT_TRUE(AddHeaderFooterText(dir.Sys(name), html ? "head.txt;head.htm" : "head.txt",
                                    html ? ";foot.HTM;foot.txt" : "foot.txt", nullptr, false, result))
        << name;
    if (result == dir.Sys(name)) return {};
    EXPECT_EQ(result.rfind(dir.Sys("temp/"), 0), 0u) << result;
    return testsupport::ReadWholeFile(LinuxForm(result));
  }

  // kLeafCodes over pairs of files (Linux names): one line a pair.
  std::vector<std::string> LeafCodes(const std::vector<std::string>& pairs) {
    std::vector<std::string> args = {dir.Lx("config/head.txt"), dir.Lx("config/foot.txt"),
                                     dir.Lx("config/head.htm"), dir.Lx("config/foot.HTM")};
    args.insert(args.end(), pairs.begin(), pairs.end());
    return Lines(RunPython(kLeafCodes, args));
  }
};

const std::string kFrom = "From: ann@example.test";

// Base64 of "body\r\n" (6 bytes: no pad) and of "body.\r\n" (7 bytes: "==").
constexpr char kUnpaddedData[] = "Ym9keQ0K";
constexpr char kPaddedData[] = "Ym9keS4NCg==";

struct StructureCase {
  const char* name;
  std::string message;
  bool htmlVersion;  // the lists name HTML versions too
  const char* codes;
};

const std::vector<StructureCase> kStructureCases = {
    {"plain", Msg({kFrom, "Subject: plain", "", "first line", "..stuffed line", "last line"}), true,
     "text/plain:T"},
    {"html only", Msg({kFrom, "Content-Type: text/html", "", "<p>hello</p>"}), true, "text/html:H"},
    {"alternative",
     Msg({kFrom, "Content-Type: multipart/alternative; boundary=\"alt\"", "", "preamble", "--alt",
          "Content-Type: text/plain; charset=us-ascii", "", "plain body", "--alt", "Content-Type: text/html", "",
          "<p>html body</p>", "--alt--", "epilogue"}),
     true, "text/plain:T text/html:H"},
    // Without an HTML version the HTML alternative gets the plain texts
    // between the PRE lines.
    {"alternative without html",
     Msg({kFrom, "Content-Type: multipart/alternative; boundary=alt", "", "--alt", "Content-Type: text/plain", "",
          "plain body", "--alt", "Content-Type: text/html", "", "<p>html body</p>", "--alt--"}),
     false, "text/plain:T text/html:W"},
    {"mixed with two attachments",
     Msg({kFrom, "Content-Type: multipart/mixed; boundary=mix", "", "--mix", "Content-Type: text/plain", "",
          "the text", "--mix", "Content-Type: application/pdf; name=\"a.pdf\"", "Content-Transfer-Encoding: base64",
          "", "JVBERi0xLjQKJeLjz9M=", "--mix", "Content-Type: text/plain",
          "Content-Disposition: attachment; filename=notes.txt", "", "attached notes", "--mix--"}),
     true, "text/plain:T application/pdf:= text/plain:="},
    // Only the first text part of a mixed message gets the texts.
    {"second text part",
     Msg({kFrom, "Content-Type: multipart/mixed; boundary=mix", "", "--mix", "", "implicit text", "--mix",
          "Content-Type: text/plain", "", "second text", "--mix--"}),
     true, "text/plain:T text/plain:="},
    // A forwarded message, and the text after it, stay as they are.
    {"rfc822 then text",
     Msg({kFrom, "Content-Type: multipart/mixed; boundary=mix", "", "--mix", "Content-Type: message/rfc822", "",
          "From: inner@remote.test", "Subject: inner", "", "inner body", "--mix", "Content-Type: text/plain", "",
          "after the forward", "--mix--"}),
     true, "text/plain:= text/plain:="},
    {"alternative inside mixed",
     Msg({kFrom, "Content-Type: multipart/mixed; boundary=mix", "", "--mix",
          "Content-Type: multipart/alternative; boundary=alt", "", "--alt", "Content-Type: text/plain", "", "plain",
          "--alt", "Content-Type: text/html", "", "<b>html</b>", "--alt--", "--mix",
          "Content-Type: application/octet-stream; name=x.bin", "Content-Transfer-Encoding: base64", "",
          "AAEC/w==", "--mix--"}),
     true, "text/plain:T text/html:H application/octet-stream:="},
    {"base64 text",
     Msg({kFrom, "Content-Type: text/plain", "Content-Transfer-Encoding: base64", "", kUnpaddedData}), true,
     "text/plain:T"},
    // The footer after padded data would be lost to decoders: the part is
    // encoded again with the texts.
    {"base64 text ending in a pad",
     Msg({kFrom, "Content-Type: multipart/mixed; boundary=mix", "", "--mix", "Content-Type: text/plain",
          "Content-Transfer-Encoding: base64", "", kPaddedData, "", "--mix--"}),
     true, "text/plain:T"},
    // Lines that do not end on a group of four: the groups are decoded
    // across them.
    {"base64 text in odd lines",
     Msg({kFrom, "Content-Transfer-Encoding: base64", "", "Zmlyc3Qg", "bGluZ", "Q0KYm9keS4NCg==", ""}), true,
     "text/plain:T"},
    {"quoted-printable text",
     Msg({kFrom, "Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: quoted-printable", "",
          "caf=C3=A9 line that goes on=", " and on", "=3D at the start"}),
     true, "text/plain:T"},
};

TEST_F(MessageTextEdits, TextsLandInTheFirstTextPartAndTheRestStaysAsItWas) {
  std::vector<std::string> pairs;
  for (size_t i = 0; i < kStructureCases.size(); ++i) {
    const StructureCase& c = kStructureCases[i];
    const std::string in = "m" + std::to_string(i) + ".eml";
    const std::string out = "r" + std::to_string(i) + ".eml";
    const std::string rewritten = Rewrite(in, c.message, c.htmlVersion);
    ASSERT_FALSE(rewritten.empty()) << c.name;
    dir.Put(out, rewritten);
    pairs.insert(pairs.end(), {dir.Lx(in), dir.Lx(out)});
  }
  const std::vector<std::string> codes = LeafCodes(pairs);
  ASSERT_EQ(codes.size(), kStructureCases.size());
  for (size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(codes[i], kStructureCases[i].codes) << kStructureCases[i].name;
}

// Delimiters are compared whole and an enclosing level's delimiter ends
// the levels inside it: the texts land at the ends of the text parts a
// reader shows (Python's email), and every line of the message is kept.
TEST_F(MessageTextEdits, TextsFollowThePartsAReaderShows) {
  const std::vector<StructureCase> cases = {
      {"a line that starts with the delimiter",
       Msg({kFrom, "Content-Type: multipart/mixed; boundary=XYZ", "", "--XYZ", "Content-Type: text/plain", "",
            "first", "--XYZabc", "more text", "--XYZ", "Content-Type: application/octet-stream; name=a.bin",
            "Content-Transfer-Encoding: base64", "", "AAEC/w==", "--XYZ--"}),
       true, "text/plain:T application/octet-stream:="},
      {"a line that starts with the closing delimiter",
       Msg({kFrom, "Content-Type: multipart/alternative; boundary=alt", "", "--alt", "Content-Type: text/plain",
            "", "plain", "--alt--x", "plain again", "--alt", "Content-Type: text/html", "", "<p>html</p>",
            "--alt--"}),
       true, "text/plain:T text/html:H"},
      {"an inner level ended by the outer delimiter",
       Msg({kFrom, "Content-Type: multipart/mixed; boundary=out", "", "--out",
            "Content-Type: multipart/alternative; boundary=in", "", "--in", "Content-Type: text/plain", "",
            "plain", "--out", "Content-Type: application/octet-stream; name=b.bin",
            "Content-Transfer-Encoding: base64", "", "AAEC/w==", "--out--"}),
       true, "text/plain:T application/octet-stream:="},
  };
  const std::vector<std::string> added = {"Header line one",    "..dotted header",   "Footer line",
                                          "..dotted footer",    "<p>Header HTML</p>", "<p>Footer HTML</p>"};
  std::vector<std::string> pairs;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string in = "s" + std::to_string(i) + ".eml";
    const std::string out = "t" + std::to_string(i) + ".eml";
    const std::string rewritten = Rewrite(in, cases[i].message, cases[i].htmlVersion);
    ASSERT_FALSE(rewritten.empty()) << cases[i].name;
    std::vector<std::string> kept;
    for (const std::string& l : Lines(rewritten))
      if (std::find(added.begin(), added.end(), l) == added.end()) kept.push_back(l);
    EXPECT_EQ(kept, Lines(cases[i].message)) << cases[i].name;
    dir.Put(out, rewritten);
    pairs.insert(pairs.end(), {dir.Lx(in), dir.Lx(out)});
  }
  const std::vector<std::string> codes = LeafCodes(pairs);
  ASSERT_EQ(codes.size(), cases.size());
  for (size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(codes[i], cases[i].codes) << cases[i].name;
}

TEST_F(MessageTextEdits, InsertedLinesAreEncodedAsTheirPart) {
  // Not encoded: the header text before the first body line, its "." line
  // stuffed; the footer after the last.
  EXPECT_EQ(Rewrite("plain.eml", Msg({kFrom, "", "first", "last"})),
            Msg({kFrom, "", "Header line one", "..dotted header", "first", "last", "Footer line", "..dotted footer"}));

  // Base64 data without a pad: each inserted line encoded on its own with
  // its line break, filled with blanks so no pad ends up in the middle.
  const std::string b64 =
      Rewrite("b64.eml", Msg({kFrom, "Content-Transfer-Encoding: BASE64", "", kUnpaddedData}), false);
  EXPECT_EQ(b64, Msg({kFrom, "Content-Transfer-Encoding: BASE64", "", Base64EncodeText("Header line one \r\n"),
                      Base64EncodeText(".dotted header  \r\n"), kUnpaddedData, Base64EncodeText("Footer line  \r\n"),
                      Base64EncodeText(".dotted footer  \r\n")}));

  // Base64 data ending in a pad: its last line decoded and encoded again
  // with the footer, the only pads at the end.
  const std::string padded =
      Rewrite("pad.eml", Msg({kFrom, "Content-Transfer-Encoding: base64", "", kPaddedData}), false);
  EXPECT_EQ(padded, Msg({kFrom, "Content-Transfer-Encoding: base64", "", Base64EncodeText("Header line one \r\n"),
                         Base64EncodeText(".dotted header  \r\n"),
                         Base64EncodeText("body.\r\nFooter line  \r\n.dotted footer  \r\n")}));

  // Quoted-printable with a charset: UTF-8 texts converted to the part's
  // charset, then encoded.
  dir.Put("config/umlaut.txt", "Gr\xC3\xBC\xC3\x9F" "e = ok\n");
  dir.Put("qp.eml", Msg({kFrom, "Content-Type: text/plain; charset=\"ISO-8859-1\"",
                         "Content-Transfer-Encoding: quoted-printable", "", "body"}));
  std::string result;
  ASSERT_TRUE(AddHeaderFooterText(dir.Sys("qp.eml"), "umlaut.txt", "", nullptr, false, result));
  EXPECT_EQ(Lines(testsupport::ReadWholeFile(LinuxForm(result)))[4], "Gr=FC=DFe =3D ok");
  // Not encoded, with a charset: the converted bytes as they are.
  dir.Put("8bit.eml", Msg({kFrom, "Content-Type: text/plain; charset=iso-8859-1", "", "body"}));
  ASSERT_TRUE(AddHeaderFooterText(dir.Sys("8bit.eml"), "", "umlaut.txt", nullptr, false, result));
  EXPECT_EQ(Lines(testsupport::ReadWholeFile(LinuxForm(result)))[4], "Gr\xFC\xDF" "e = ok");
}

// With a context each text line is expanded first and then encoded, so a
// value lands encoded like the rest of its line; an include in a text works.
TEST_F(MessageTextEdits, TextsAreExpandedBeforeTheyAreEncoded) {
  dir.Put("config/vhead.txt", "About: %%subject%%\n");
  dir.Put("config/inc.txt", "included line\n");
  dir.Put("config/vfoot.txt", "%%include inc.txt%%\n");
  const struct {
    const char* encoding;
    std::vector<std::string> inserted;  // the header line, then the footer lines, as written
  } cases[] = {
      {"7bit", {"About: Tea = hot", "included line"}},
      // The include's own CR LF is part of the line the encoder gets.
      {"quoted-printable", {"About: Tea =3D hot", "included line=0D=0A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    dir.Put("v.eml", Msg({kFrom, "Subject: Tea = hot", std::string("Content-Transfer-Encoding: ") + c.encoding, "",
                          "body"}));
    TSMTPConnection context;
    context.Set(TSMTPConnectionLayout::kMessageFile, testsupport::MessageFile(dir.Sys("v.eml")));
    std::string result;
    ASSERT_TRUE(AddHeaderFooterText(dir.Sys("v.eml"), "vhead.txt", "vfoot.txt", &context, false, result));
    const std::vector<std::string> lines = Lines(testsupport::ReadWholeFile(LinuxForm(result)));
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[4], c.inserted[0]);
    EXPECT_EQ(lines[5], "body");
    // An include's lines end with their own CR LF: the footer line may be
    // followed by an empty one.
    EXPECT_EQ(lines[6], c.inserted[1]);
  }
  // Base64: the expanded line, decoded, holds the subject.
  dir.Put("b.eml", Msg({kFrom, "Subject: Tea = hot", "Content-Transfer-Encoding: base64", "", kUnpaddedData}));
  TSMTPConnection context;
  context.Set(TSMTPConnectionLayout::kMessageFile, testsupport::MessageFile(dir.Sys("b.eml")));
  std::string result;
  ASSERT_TRUE(AddHeaderFooterText(dir.Sys("b.eml"), "vhead.txt", "", &context, false, result));
  const std::vector<std::string> lines = Lines(testsupport::ReadWholeFile(LinuxForm(result)));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(Base64DecodeText(lines[4]).rfind("About: Tea = hot", 0), 0u) << lines[4];
}

// A message file that ends with the end-of-data line "." gets its footer
// before that line, never after the end of the data; a "." line that is
// not the last stays where it is.
TEST_F(MessageTextEdits, TheFooterGoesBeforeTheEndOfData) {
  EXPECT_EQ(Rewrite("dot.eml", Msg({kFrom, "", "first", ".", "last", "."}), false),
            Msg({kFrom, "", "Header line one", "..dotted header", "first", ".", "last", "Footer line",
                 "..dotted footer", "."}));
  // Base64 data ending in a pad, then the end-of-data line.
  EXPECT_EQ(Rewrite("pad-dot.eml", Msg({kFrom, "Content-Transfer-Encoding: base64", "", kPaddedData, "."}), false),
            Msg({kFrom, "Content-Transfer-Encoding: base64", "", Base64EncodeText("Header line one \r\n"),
                 Base64EncodeText(".dotted header  \r\n"),
                 Base64EncodeText("body.\r\nFooter line  \r\n.dotted footer  \r\n"), "."}));
}

// The files created in the temporary folder while a text edit runs.
std::vector<std::string> gCreatedInTemp;
int RecordTempCreates(const char* path, int flags, unsigned mode) {
  if ((flags & O_CREAT) && std::strstr(path, "/temp/")) gCreatedInTemp.emplace_back(path);
  return ::open(path, flags, mode);
}

// A queue entry's message that a claim holds is edited beside it by the
// message file writer, never through the temporary folder; the claim holds
// the edited file under the message's own name, which keeps its end line.
TEST_F(MessageTextEdits, AHeldMessageIsEditedBesideItAndStaysHeld) {
  std::filesystem::create_directories(dir.Lx("queue"));
  dir.Put("queue/m.tm$", Msg({kFrom, "", "first", "."}));
  THeldMessageFile hold;
  platform::File file;
  ASSERT_EQ(file.Open(platform::LinuxPath(dir.Lx("queue/m.tm$")), platform::FileAccess::Read,
                      platform::FileCreate::OpenExisting),
            0);
  ASSERT_EQ(platform::TryLockFile(file, true), 0);
  hold.Take(std::move(file));
  hold.path = platform::LinuxPath(dir.Lx("queue/m.tm$"));
  gCreatedInTemp.clear();
  std::string result;
  platform::FileSyscallTable().open = RecordTempCreates;
  const bool edited = AddHeaderFooterText(dir.Sys("queue/m.tm$"), "head.txt", "foot.txt", nullptr, true, result);
  platform::ResetFileSyscalls();
  ASSERT_TRUE(edited);
  EXPECT_EQ(result, dir.Sys("queue/m.tm$"));
  EXPECT_EQ(gCreatedInTemp, std::vector<std::string>());
  EXPECT_TRUE(platform::IsSameFile(hold.file, hold.path));
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("queue/m.tm$")),
            Msg({kFrom, "", "Header line one", "..dotted header", "first", "Footer line", "..dotted footer", "."}));
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Lx("queue"))) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
}

TEST_F(MessageTextEdits, TextListsPickTheirVersionsAndNothingHappensWithoutThem) {
  const TTextFiles both = SplitTextFiles(";a.txt;b.HTML;c.txt;d.htm");
  EXPECT_EQ(both.plain, dir.Sys("config/a.txt"));  // the first of each kind
  EXPECT_EQ(both.html, dir.Sys("config/b.HTML"));
  EXPECT_EQ(SplitTextFiles("/abs/x.htm").html, "\\abs\\x.htm");
  EXPECT_EQ(SplitTextFiles("/abs/x.htm").plain, "");

  dir.Put("m.eml", Msg({kFrom, "", "body"}));
  std::string result;
  EXPECT_FALSE(AddHeaderFooterText(dir.Sys("m.eml"), "", "", nullptr, true, result));
  EXPECT_EQ(result, dir.Sys("m.eml"));
  EXPECT_TRUE(fs::exists(dir.Lx("m.eml")));
  // A missing text file writes nothing; the message is still rewritten.
  ASSERT_TRUE(AddHeaderFooterText(dir.Sys("m.eml"), "missing.txt", "", nullptr, true, result));
  EXPECT_FALSE(fs::exists(dir.Lx("m.eml")));
  EXPECT_EQ(testsupport::ReadWholeFile(LinuxForm(result)), Msg({kFrom, "", "body"}));
}

TEST_F(MessageTextEdits, ResultThatCannotBeWrittenKeepsTheInput) {
  // The temporary folder lies below a file: neither the folder nor the
  // result can be created.
  dir.Put("blocker", "a file");
  kTempFolder.Set(Rec(), dir.Sys("blocker/temp/"));
  InstallDomains();
  const std::string message = Msg({kFrom, "", "body"});
  dir.Put("m.eml", message);
  std::string result;
  EXPECT_FALSE(AddHeaderFooterText(dir.Sys("m.eml"), "head.txt", "foot.txt", nullptr, true, result));
  EXPECT_EQ(result, dir.Sys("m.eml"));
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("m.eml")), message);

  // An input that cannot be read: the same answer, nothing made.
  kTempFolder.Set(Rec(), dir.Sys("temp/"));
  InstallDomains();
  EXPECT_FALSE(AddHeaderFooterText(dir.Sys("none.eml"), "head.txt", "", nullptr, true, result));
  EXPECT_EQ(result, dir.Sys("none.eml"));
  EXPECT_TRUE(TempFiles().empty());
}

// Broken MIME and odd bytes: the rewrite finishes and holds every line of
// the input, in order, with only the texts' lines added.
TEST_F(MessageTextEdits, BrokenMessagesLoseNothing) {
  std::string deep = kFrom + "\r\n";
  for (int i = 0; i < 300; ++i) {
    const std::string b = "b" + std::to_string(i);
    deep += "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n";
  }
  deep += "Content-Type: text/plain\r\n\r\ndeepest text\r\n";
  std::string manyParts = kFrom + "\r\nContent-Type: multipart/mixed; boundary=p\r\n\r\n";
  for (int i = 0; i < 20000; ++i) manyParts += "--p\r\n\r\n";
  const std::string binary("\x00\x01\xff\r\r\n\x1a..\n\r", 12);
  const struct {
    const char* name;
    std::string message;
    bool target;  // a text part is found
  } cases[] = {
      {"closing boundary missing",
       Msg({kFrom, "Content-Type: multipart/mixed; boundary=mix", "", "--mix", "Content-Type: text/plain", "",
            "text without an end"}), true},
      {"boundary never opened",
       Msg({kFrom, "Content-Type: multipart/alternative; boundary=never", "", "just lines", "--other", "more"}), false},
      {"huge header line", kFrom + "\r\nX-Long: " + std::string(1 << 20, 'a') + "\r\n\r\nbody\r\n", true},
      {"header block over the limits", kFrom + "\r\n" + [] {
         std::string h;
         for (int i = 0; i < 5000; ++i) h += "X-Many: " + std::to_string(i) + "\r\n";
         return h;
       }() + "\r\nbody\r\n", true},
      {"binary body", kFrom + "\r\n\r\n" + binary + "no final line end", true},
      {"binary inside a part", Msg({kFrom, "Content-Type: multipart/mixed; boundary=mix", "", "--mix", ""}) +
                                   binary + "\r\n--mix--\r\n", true},
      {"nested 300 levels", deep, false},  // deeper than the walk goes
      {"20000 empty parts", manyParts, true},
      {"empty file", "", true},
  };
  const std::vector<std::string> added = {"Header line one",   "..dotted header",      "Footer line",
                                          "..dotted footer",   "<HTML><BODY><PRE>", "</PRE></BODY></HTML>"};
  for (const auto& c : cases) {
    const std::string rewritten = Rewrite("m.eml", c.message, false);
    std::vector<std::string> kept;
    for (const std::string& l : Lines(rewritten))
      if (std::find(added.begin(), added.end(), l) == added.end()) kept.push_back(l);
    EXPECT_EQ(kept, Lines(c.message)) << c.name;
    EXPECT_EQ(rewritten.find("Header line one") != std::string::npos, c.target) << c.name;
  }
}

// Messages of the corpus (made by Python): the same leaves, attachments
// byte-identical, the texts in the first text part or its alternatives.
TEST_F(MessageTextEdits, CorpusMessagesKeepTheirStructure) {
  testsupport::TempDir corpus{"tolvane-textedits-corpus"};
  RunPython("import runpy, sys; sys.argv = sys.argv[1:]; runpy.run_path(sys.argv[0], run_name='__main__')",
            {testsupport::SourceDir() + "/tests/support/mail_corpus.py", corpus.path()});
  const struct {
    const char* name;
    const char* codes;
  } cases[] = {
      {"alternative", "text/plain:T text/html:H"},
      {"related", "text/plain:T application/octet-stream:= image/gif:="},
      {"rfc822", "text/plain:T text/plain:= text/html:="},
      {"named", "text/plain:T text/plain:= text/plain:="},
      {"std_multipart", "text/plain:T text/plain:="},
      {"utf8_b64", "text/plain:T"},
      {"latin_qp", "text/plain:T"},
      {"cyr_8bit", "text/plain:T"},  // ends in "." (spool form): the footer comes before it
  };
  std::vector<std::string> pairs;
  for (const auto& c : cases) {
    const std::string name = std::string(c.name) + ".eml";
    const std::string rewritten = Rewrite(name, testsupport::ReadWholeFile(corpus.Lx(name)));
    dir.Put("r-" + name, rewritten);
    pairs.insert(pairs.end(), {dir.Lx(name), dir.Lx("r-" + name)});
  }
  const std::vector<std::string> codes = LeafCodes(pairs);
  ASSERT_EQ(codes.size(), std::size(cases));
  for (size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(codes[i], cases[i].codes) << cases[i].name;
}

// tags.dat: the sender domain's own file before the configuration
// folder's, comments stripped, and the direction mask.
TEST_F(MessageTextEdits, DomainTagsApplyByDirection) {
  dir.Put("config/dhead.txt", "Domain header\n");
  dir.Put("config/chead.txt", "Configuration header\n");
  const auto tags = [&](int mask) {
    dir.Put("config/example.test/tags.dat",
            "dhead.txt   # the domain's header\r\nfoot.txt\r\nnot read\r\nnot read\r\n" + std::to_string(mask) +
                "\r\n");
    dir.Put("config/tags.dat", "chead.txt\n\n\n\n" + std::to_string(mask) + " # mask\n");
  };
  const struct {
    const char* sender;
    const char* recipients;
    int bit;
    const char* header;
  } directions[] = {
      {"<Ann@Example.Test>", "<bob@other.test>;", 1, "Domain header"},
      {"ann", "<bob@other.test>;carl;", 1, "Domain header"},  // no domain: the primary one
      {"<ann@example.test>", "<bob@other.test>;<carl@remote.test>;", 2, "Domain header"},
      {"<xavier@remote.test>", "<bob@example.test>;", 4, "Configuration header"},
      {"<xavier@remote.test>", "<carl@remote.test>;<bob@example.test>;", 8, "Configuration header"},
  };
  for (int mask : {0, 1, 2, 4, 8, 6}) {
    tags(mask);
    for (const auto& d : directions) {
      const std::string trace = std::to_string(mask) + " " + d.sender + " " + d.recipients;
      dir.Put("m.eml", Msg({kFrom, "", "body"}));
      std::string result;
      ApplyDomainTags(d.recipients, d.sender, dir.Sys("m.eml"), nullptr, result);
      const bool applies = mask == 0 || (mask & d.bit) != 0;
      if (!applies) {
        EXPECT_EQ(result, dir.Sys("m.eml")) << trace;
        EXPECT_TRUE(fs::exists(dir.Lx("m.eml"))) << trace;
        continue;
      }
      ASSERT_NE(result, dir.Sys("m.eml")) << trace;
      EXPECT_FALSE(fs::exists(dir.Lx("m.eml"))) << trace;
      const std::string text = testsupport::ReadWholeFile(LinuxForm(result));
      EXPECT_EQ(Lines(text)[2], d.header) << trace;
      fs::remove(LinuxForm(result));
    }
  }

  // No tags.dat at all, or one without texts: nothing happens.
  fs::remove(dir.Lx("config/tags.dat"));
  dir.Put("config/example.test/tags.dat", "# nothing\n\n\n\n0\n");
  for (const char* sender : {"<x@remote.test>", "<ann@example.test>"}) {
    dir.Put("m.eml", Msg({kFrom, "", "body"}));
    std::string result;
    ApplyDomainTags("<bob@example.test>;", sender, dir.Sys("m.eml"), nullptr, result);
    EXPECT_EQ(result, dir.Sys("m.eml")) << sender;
  }
}

}  // namespace message_text_edits_test
