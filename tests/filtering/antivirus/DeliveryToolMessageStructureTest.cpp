// tolvane-delivery's scan, extraction and content-filter conditions on
// messages whose structure a hostile sender bends: every check reads the
// message as a mail reader shows it (uuencoded lines in spool form,
// boundaries of any length, repeated structural fields, the name a reader
// saves a part under), and what cannot be read that way is never clean.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
#include "foundation/Base64.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_message_structure_test {

using testsupport::ToolResult;

// What the stand-in scanner looks for in a part file.
constexpr char kMarker[] = "TOLVANE-TEST-VIRUS";

// The message as the spool stores it: CR LF lines, a line that starts
// with "." holds a second one.
std::string SpoolForm(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with('.')) line.insert(0, ".");
    out += line + "\r\n";
    at = nl + 1;
  }
  return out;
}

// The uuencoded lines of data, lineBytes bytes a line.
std::string Uuencoded(const std::string& data, size_t lineBytes) {
  const auto ch = [](unsigned v) { return char(v == 0 ? '`' : v + 32); };
  std::string out;
  for (size_t at = 0; at < data.size(); at += lineBytes) {
    const std::string chunk = data.substr(at, lineBytes);
    out += ch(unsigned(chunk.size()));
    for (size_t i = 0; i < chunk.size(); i += 3) {
      unsigned char b[3] = {0, 0, 0};
      for (size_t k = 0; k < 3 && i + k < chunk.size(); ++k) b[k] = static_cast<unsigned char>(chunk[i + k]);
      out += ch(b[0] >> 2);
      out += ch(((b[0] & 3) << 4) | (b[1] >> 4));
      out += ch(((b[1] & 15) << 2) | (b[2] >> 6));
      out += ch(b[2] & 63);
    }
    out += "\n";
  }
  return out + "`\nend\n";
}

const std::string kHead = "From: Ann <ann@remote.example>\nTo: joe@local.test\nSubject: files\nMIME-Version: 1.0\n";

// A multipart/mixed message of a text part and one part given as written
// (its header lines, an empty line, its body).
std::string Mixed(const std::string& boundary, const std::string& part) {
  return kHead + "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\n\n--" + boundary +
         "\nContent-Type: text/plain\n\nHello.\n--" + boundary + "\n" + part + "\n--" + boundary + "--\n";
}

std::string Base64Lines(const std::string& data) {
  const std::string b64 = Base64EncodeText(data);
  std::string out;
  for (size_t at = 0; at < b64.size(); at += 76) out += b64.substr(at, 76) + "\n";
  return out;
}

class DeliveryToolMessageStructure : public deliverytest::DeliveryToolTest {
protected:
  void SetUp() override {
    DeliveryToolTest::SetUp();
    AddJoe();
    std::filesystem::create_directories(work.Lx("avtemp"));
    work.Put("scan.sh", std::string("grep -q ") + kMarker + " \"$1\" && exit 1\nexit 0\n");
  }
  std::vector<std::string> Base(const std::string& file) const {
    return {"--set", "22=" + work.Sys("avtemp") + "\\", "--ctx", "file=" + work.Sys(file), "--ctx",
            "sender=ann@remote.example", "--ctx", "peer=192.0.2.7", "--ctx", "msgid=ABC12345", "--ctx",
            "rcpts=<joe@local.test>"};
  }
  std::vector<std::string> MarkerScanner() const {
    return {"--set", "159=0", "--scanner", "/bin/sh|" + work.Lx("scan.sh") + " %s|1|0"};
  }
  // av-scan's answer on the message (stored in spool form) as one line.
  std::string Scan(const std::string& message, const std::vector<std::string>& options) {
    work.Put("m.eml", SpoolForm(message));
    std::vector<std::string> args = Base("m.eml");
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("av-scan");
    const ToolResult t = Run(args);
    EXPECT_EQ(t.code, 0) << t.err;
    EXPECT_TRUE(std::filesystem::is_empty(work.Lx("avtemp")));
    std::string out = t.out;
    for (char& c : out)
      if (c == '\n') c = ' ';
    return out;
  }
  // The marker scanner in scan mode 0, 1 and a new installation's mode.
  void ExpectFoundInEveryMode(const std::string& message) {
    const std::vector<std::vector<std::string>> modes = {{"--set", "15=0"}, {"--set", "15=1"}, {}};
    for (const std::vector<std::string>& mode : modes) {
      SCOPED_TRACE(testsupport::Joined(mode));
      std::vector<std::string> options = MarkerScanner();
      options.insert(options.end(), mode.begin(), mode.end());
      EXPECT_EQ(Scan(message, options), "1 bits=3 virus=Unknown Virus ");
    }
  }
  // extract's objects of the message (spool form) in mode 0: name -> bytes.
  std::map<std::string, std::string> Extract(const std::string& message) {
    work.Put("x.eml", SpoolForm(message));
    std::filesystem::create_directories(work.Lx("parts"));
    const ToolResult t = Run({"--ctx", "file=" + work.Sys("x.eml"), "extract", work.Sys("parts"), "0"});
    EXPECT_EQ(t.code, 0) << t.err;
    std::map<std::string, std::string> out;
    size_t at = 0;
    while (at < t.out.size()) {
      const size_t nl = t.out.find('\n', at);
      const std::string line = t.out.substr(at, nl - at);
      at = nl == std::string::npos ? t.out.size() : nl + 1;
      out[line.substr(0, line.find('\t'))] = line.substr(line.rfind('\t') + 1);
    }
    return out;
  }

  testsupport::TempDir work{"tolvane-dtool-structure"};
};

// A uuencoded block of 14-byte lines: every line's length character is
// ".", so the spool form doubles it. Read without the stuffing dot, the
// block decodes to what the sender encoded, as 45-byte lines of the same
// content do.
TEST_F(DeliveryToolMessageStructure, UuencodedLinesAreReadWithoutTheirStuffingDot) {
  const std::string content = std::string("data ") + kMarker + " more data to fill a few lines";
  for (const size_t lineBytes : {size_t(14), size_t(45)}) {
    SCOPED_TRACE(lineBytes);
    const std::string message =
        Mixed("XYZ", "Content-Type: text/plain\n\nSee below.\nbegin 644 notes.bin\n" + Uuencoded(content, lineBytes));
    if (lineBytes == 14) {
      ASSERT_NE(SpoolForm(message).find("\r\n.."), std::string::npos);
    }
    ExpectFoundInEveryMode(message);
    EXPECT_EQ(Extract(message)["notes.bin"], testsupport::Hex(content));
  }
}

// A boundary is compared whole, however long: the attachment behind a
// boundary of 254 characters and more is scanned as one behind a short
// boundary is. A declared boundary that never comes leaves the message
// not examined whole.
TEST_F(DeliveryToolMessageStructure, BoundariesOfAnyLengthAndOnesNeverMet) {
  const std::string infected = "Content-Type: application/msword; name=\"report.doc\"\n"
                               "Content-Transfer-Encoding: base64\n\n" +
                               Base64Lines(std::string("doc ") + kMarker + " doc");
  for (const size_t length : {size_t(253), size_t(254), size_t(990)}) {
    SCOPED_TRACE(length);
    std::string boundary;
    for (size_t i = 0; i < length; ++i) boundary += "b0'()+_,-./:=?"[i % 14];
    ExpectFoundInEveryMode(Mixed(boundary, infected));
  }
  const std::string never = kHead + "Content-Type: multipart/mixed; boundary=\"NEVER\"\n\n--OTHER\n" + infected +
                            "\n--OTHER--\n";
  for (const char* mode : {"0", "1"}) {
    // A scanner that finds nothing: the verdict comes from the walk alone.
    EXPECT_EQ(Scan(never, {"--set", "159=0", "--set", std::string("15=") + mode, "--scanner",
                           "/bin/sh|-c \"exit 0\" %s|1|0"}),
              "1 bits=3 virus=Unscannable Message ")
        << mode;
  }
}

// Of a repeated Content-Type or Content-Transfer-Encoding the first counts,
// as readers take it: a second Content-Type hides no part, a second
// encoding does not hand the scanner the encoded text.
TEST_F(DeliveryToolMessageStructure, TheFirstOfARepeatedStructuralFieldCounts) {
  const std::string attachment = "Content-Type: application/octet-stream; name=\"a.bin\"\n"
                                 "Content-Transfer-Encoding: base64\n";
  const std::string body = "\n" + Base64Lines(std::string("bin ") + kMarker + " bin");
  const std::string hiddenParts = kHead + "Content-Type: multipart/mixed; boundary=\"XYZ\"\nContent-Type: text/plain\n\n"
                                          "--XYZ\n" + attachment + body + "--XYZ--\n";
  const std::string twoEncodings = Mixed("XYZ", attachment + "Content-Transfer-Encoding: 7bit\n" + body);
  for (const std::string& message : {hiddenParts, twoEncodings}) {
    SCOPED_TRACE(message.substr(kHead.size(), 60));
    ExpectFoundInEveryMode(message);
    EXPECT_EQ(Extract(message)["a.bin"], testsupport::Hex(std::string("bin ") + kMarker + " bin"));
  }
}

// The name every check judges is the one a reader saves the part under:
// the first Content-Disposition, filename* (sections joined) before
// filename, decoded before it is trimmed, without trailing dots and blanks;
// a uuencoded block's "begin" name too. With ".exe" blocked each is
// blocked, and a content filter's "attachment name contains .exe" matches.
TEST_F(DeliveryToolMessageStructure, TheJudgedNameIsTheOneAReaderShows) {
  const std::string ot = "Content-Type: application/octet-stream\n";
  struct Row {
    const char* label;
    std::string part;  // header lines, empty line, body
  };
  const std::vector<Row> rows = {
      {"two Content-Disposition lines",
       ot + "Content-Disposition: attachment; filename=\"x.exe\"\nContent-Disposition: attachment; filename=\"x.doc\"\n\n"
            "bytes\n"},
      {"filename* before filename", ot + "Content-Disposition: attachment; filename*=utf-8''x.exe; filename=\"x.doc\"\n\n"
                                         "bytes\n"},
      {"a Q word ending in a blank", ot + "Content-Disposition: attachment; filename=\"=?utf-8?q?evil=2Eexe=20?=\"\n\n"
                                          "bytes\n"},
      {"a B word ending in a blank",
       ot + "Content-Disposition: attachment; filename=\"=?utf-8?B?" + Base64EncodeText("evil.exe ") + "?=\"\n\nbytes\n"},
      {"sections before the plain form",
       ot + "Content-Disposition: attachment; filename*0*=utf-8''evil; filename*1*=.exe; filename=\"evil.pdf\"\n\n"
            "bytes\n"},
      {"a trailing dot", ot + "Content-Disposition: attachment; filename=\"evil.exe.\"\n\nbytes\n"},
      {"a uuencoded block's begin line",
       "Content-Type: text/plain\n\nSee below.\nbegin 644 evil.exe\n" + Uuencoded("MZ bytes", 45)},
  };
  work.Put("conditions.xml", "<?xml version=\"1.0\"?>\n<CONTENTFILTER><FILTER><ACTIVE>1</ACTIVE><TITLE>t</TITLE>\n"
                             "<CONDITION><HEADERTYPE>8</HEADERTYPE><CONTAINTYPE>3</CONTAINTYPE><CONTAIN>.exe</CONTAIN>"
                             "</CONDITION>\n</FILTER></CONTENTFILTER>\n");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string message = Mixed("XYZ", row.part);
    for (const char* mode : {"0", "1"}) {
      SCOPED_TRACE(mode);
      EXPECT_EQ(Scan(message, {"--set", std::string("15=") + mode, "--set", "267=1", "--blocked-ext", ".exe", "--set",
                               "159=1"}),
                "1 bits=3 virus=Blocked File Type ");
    }
    const ToolResult t = Run({"--ctx", "file=" + work.Sys("m.eml"), "cf-scan", work.Sys("conditions.xml")});
    EXPECT_EQ(t.code, 0) << t.err;
    EXPECT_TRUE(t.out.ends_with("\n0 1\n")) << t.out << t.err;
  }
}

}  // namespace delivery_tool_message_structure_test

namespace delivery_tool_message_structure_test {

// A content filter's "attachment name contains .exe" reads the message as
// the scan does: it matches where the scan blocks the name, and where the
// scan cannot read the structure whole ("Unscannable Message") it matches
// too, never answering "no such name" for a name it could not read; "does
// not contain" answers the opposite. A well-formed message without the
// name matches neither way round.
TEST_F(DeliveryToolMessageStructure, AttachmentNameConditionsMatchAsTheScanJudges) {
  const std::string ot = "Content-Type: application/octet-stream\n";
  const std::string exe = ot + "Content-Disposition: attachment; filename=\"x.exe\"\n\nMZ bytes\n";
  std::string longBoundary;
  for (size_t i = 0; i < 300; ++i) longBoundary += "b0'()+_,-./:=?"[i % 14];
  std::string padded = ot;
  for (int i = 0; i < 2100; ++i) padded += "X-Pad: " + std::to_string(i) + "\n";
  padded += "Content-Disposition: attachment; filename=\"x.exe\"\n\nMZ bytes\n";
  struct Row {
    const char* label;
    std::string message;
    bool undecided;  // the scan cannot read it whole
  };
  const std::vector<Row> rows = {
      {"a boundary of 300 characters", Mixed(longBoundary, exe), false},
      {"a repeated Content-Type",
       Mixed("XYZ", "Content-Type: application/octet-stream; name=\"x.exe\"\nContent-Type: text/plain; name=\"x.txt\"\n\n"
                    "MZ bytes\n"),
       false},
      {"two Content-Disposition lines",
       Mixed("XYZ", ot + "Content-Disposition: attachment; filename=\"x.exe\"\n"
                         "Content-Disposition: attachment; filename=\"x.doc\"\n\nMZ bytes\n"),
       false},
      {"filename* before filename",
       Mixed("XYZ", ot + "Content-Disposition: attachment; filename*=utf-8''x.exe; filename=\"x.doc\"\n\nMZ\n"), false},
      // Two names a reader may show: the blocked one is judged first.
      {"filename before a differing filename*",
       Mixed("XYZ", ot + "Content-Disposition: attachment; filename=\"x.doc\"; filename*=utf-8''x.exe\n\nMZ\n"), false},
      {"a declared boundary never met",
       kHead + "Content-Type: multipart/mixed; boundary=\"NEVER\"\n\n--OTHER\n" + exe + "--OTHER--\n", true},
      {"an inner level ended by the outer delimiter",
       kHead + "Content-Type: multipart/mixed; boundary=\"abc\"\n\n--abc\n"
               "Content-Type: multipart/mixed; boundary=\"ab\"\n\n--ab\nContent-Type: text/plain\n\ninner\n--abc\n" +
           exe + "--abc--\n",
       false},
      {"a multipart without a boundary", kHead + "Content-Type: multipart/mixed\n\n--XYZ\n" + exe + "--XYZ--\n", true},
      {"a part head past the reader's limits", Mixed("XYZ", padded), true},
      // A boundary holding a colon looks like a header line; its delimiter
      // still ends the head before it.
      {"a delimiter inside a part's head",
       kHead + "Content-Type: multipart/mixed; boundary=\"a:b\"\n\n--a:b\nContent-Type: text/plain\n"
               "Content-Transfer-Encoding: 7bit\nContent-Disposition: inline\n--a:b\n" +
           exe + "--a:b--\n",
       false},
  };
  work.Put("conditions.xml",
           "<?xml version=\"1.0\"?>\n<CONTENTFILTER><FILTER><ACTIVE>1</ACTIVE><TITLE>t</TITLE>\n"
           "<CONDITION><HEADERTYPE>8</HEADERTYPE><CONTAINTYPE>4</CONTAINTYPE><CONTAIN>.exe</CONTAIN></CONDITION>\n"
           "<CONDITION><HEADERTYPE>8</HEADERTYPE><CONTAINTYPE>5</CONTAINTYPE><CONTAIN>.exe</CONTAIN></CONDITION>\n"
           "</FILTER></CONTENTFILTER>\n");
  const auto names = [&](const std::string& message) {
    work.Put("m.eml", SpoolForm(message));
    const ToolResult t = Run({"--ctx", "file=" + work.Sys("m.eml"), "cf-scan", work.Sys("conditions.xml")});
    EXPECT_EQ(t.code, 0) << t.err;
    return t.out.substr(t.out.find("\n0 "));
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(Scan(row.message, {"--set", "15=0", "--set", "267=1", "--blocked-ext", ".exe", "--set", "159=1"}),
              row.undecided ? "1 bits=3 virus=Unscannable Message " : "1 bits=3 virus=Blocked File Type ");
    EXPECT_EQ(names(row.message), "\n0 1\n1 0\n");
  }
  EXPECT_EQ(names(Mixed("XYZ", ot + "Content-Disposition: attachment; filename=\"x.doc\"\n\nbytes\n")),
            "\n0 0\n1 1\n");
}

}  // namespace delivery_tool_message_structure_test
