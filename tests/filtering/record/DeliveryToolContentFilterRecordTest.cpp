// tolvane-delivery's cf-scan: the figures of the work record after the scan
// of messages built by Python's email package (part counts and attachment
// names against Python's own reading), the words switch, and the answers
// the markers give before any line or name contradicts them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_content_filter_record_test {

using testsupport::ToolResult;

const char kFixtures[] = R"PY(
import sys, os
from email.message import EmailMessage
from email import policy, message_from_bytes
out = sys.argv[1]
HTML = "<p>The <b>budget</b> meeting</p>"
def head(m):
    m["From"] = "alice@example.com"; m["To"] = "bob@local.test"; m["Subject"] = "Budget notes"
    return m
def save(name, m):
    open(os.path.join(out, name), "wb").write(m.as_bytes(policy=policy.SMTP))
m = head(EmailMessage()); m.set_content("The budget meeting is on Monday."); m.add_alternative(HTML, subtype="html")
m.add_attachment(b"%PDF", maintype="application", subtype="pdf", filename="Plan.PDF")
m.add_attachment("words only in the file", filename="notes.txt"); save("mixed.eml", m)
inner = head(EmailMessage()); inner.set_content("inner text"); inner.add_attachment(b"PK", maintype="application",
    subtype="zip", filename="Archive.zip")
m = head(EmailMessage()); m.set_content("see the forwarded message"); m.add_attachment(inner); save("forward.eml", m)
open(os.path.join(out, "headers.eml"), "wb").write(b"From: a@example.com\r\nSubject: only headers\r\n\r\n")
with open(os.path.join(out, "reference.txt"), "w") as ref:
    for name in ("mixed.eml", "forward.eml", "headers.eml"):
        msg = message_from_bytes(open(os.path.join(out, name), "rb").read())
        html = plain = 0; names = ""
        for part in msg.walk():
            if part.is_multipart(): continue
            if part.get_filename(): names += part.get_filename().lower() + "\\r\\n"
            elif part.get_content_type() == "text/html": html += 1
            elif part.get_content_type() == "text/plain": plain += 1
        ref.write("%s html=%d plain=%d names=%s\n" % (name, html, plain, names))
open(os.path.join(out, "conditions.xml"), "w").write("""<?xml version="1.0"?>
<CONTENTFILTER><FILTER><ACTIVE>1</ACTIVE><TITLE>t</TITLE>
<CONDITION><AND>1</AND><HEADERTYPE>8</HEADERTYPE><CONTAINTYPE>3</CONTAINTYPE><CONTAIN>.pdf</CONTAIN></CONDITION>
<CONDITION><HEADERTYPE>6</HEADERTYPE><CONTAINTYPE>5</CONTAINTYPE><CONTAIN>absent &amp; gone</CONTAIN><CASE>1</CASE></CONDITION>
<CONDITION><HEADERTYPE>2</HEADERTYPE><CONTAINTYPE>1</CONTAINTYPE><CONTAIN>x</CONTAIN></CONDITION>
<CONDITION><HEADERTYPE>2</HEADERTYPE><CONTAINTYPE>4</CONTAINTYPE><CONTAIN>x</CONTAIN></CONDITION>
</FILTER></CONTENTFILTER>
""")
open(os.path.join(out, "none.xml"), "w").write("<CONTENTFILTER></CONTENTFILTER>\n")
print("ok")
)PY";

class DeliveryToolContentFilterRecord : public deliverytest::DeliveryToolTest {
protected:
  void SetUp() override {
    DeliveryToolTest::SetUp();
    std::string out;
    ASSERT_EQ(testsupport::RunProgram({testsupport::kPython, "-c", kFixtures, work.path()}, out), 0) << out;
  }
  ToolResult Scan(const std::string& message, const std::string& xml, bool words) {
    std::vector<std::string> args = {"--ctx", "file=" + work.Sys(message), "cf-scan", work.Sys(xml)};
    if (words) args.push_back("--words");
    return Run(args);
  }
  // The output's lines.
  static std::vector<std::string> Lines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  testsupport::TempDir work{"tolvane-dtool-cfrecord"};
};

TEST_F(DeliveryToolContentFilterRecord, FiguresAgreeWithPython) {
  std::istringstream ref(testsupport::ReadWholeFile(work.Lx("reference.txt")));
  std::string file, html, plain, names;
  int seen = 0;
  while (ref >> file >> html >> plain >> names) {
    ++seen;
    const ToolResult r = Scan(file, "none.xml", true);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_TRUE(lines[0].starts_with(html + " " + plain + " ")) << file << ": " << lines[0];
    EXPECT_EQ(lines[1], names) << file;
  }
  EXPECT_EQ(seen, 3);
}

TEST_F(DeliveryToolContentFilterRecord, WordsAndConditionLines) {
  // With --words: the body gave words; a message of headers alone did not.
  ToolResult r = Scan("mixed.eml", "none.xml", true);
  EXPECT_NE(r.out.find(" bodywords=1 "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(" words=0 "), std::string::npos) << r.out;
  r = Scan("headers.eml", "none.xml", true);
  EXPECT_NE(r.out.find(" bodywords=0 words=3 "), std::string::npos) << r.out << "Subject and From words";
  // Nothing wanted: no scan at all.
  r = Scan("mixed.eml", "none.xml", false);
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"html=0 plain=0 bodywords=0 words=0 skipped=0 missing=0",
                                                      "names="}));
  // Markers but no words: the parts are counted, no names are collected.
  r = Scan("mixed.eml", "conditions.xml", false);
  EXPECT_TRUE(r.out.starts_with("html=1 plain=1 bodywords=0 words=0 skipped=0 missing=0\nnames=\n")) << r.out;
  // One line per condition, from 0. A message without body lines leaves
  // the body marker at its first answer; kinds without markers answer by
  // their comparison.
  r = Scan("headers.eml", "conditions.xml", false);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()),
            (std::vector<std::string>{"0 0", "1 1", "2 1", "3 0"}));
}

// The markers against a message that holds what they ask for: the
// attachment name ending in ".pdf" (Plan.PDF, names compared without case)
// and a body that lacks "absent & gone" (case-sensitive). Both conditions
// come from the content-filter reader, so an escaped "&" arrives as "&".
TEST_F(DeliveryToolContentFilterRecord, MarkersAnswerFromTheMessage) {
  const ToolResult r = Scan("mixed.eml", "conditions.xml", false);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[2], "0 1") << r.out;
  EXPECT_EQ(lines[3], "1 1") << r.out;
  std::ofstream(work.Lx("present.xml"))
      << "<CONTENTFILTER><FILTER><CONDITION><HEADERTYPE>6</HEADERTYPE><CONTAINTYPE>4</CONTAINTYPE>"
         "<CONTAIN>budget meeting</CONTAIN></CONDITION><CONDITION><HEADERTYPE>8</HEADERTYPE>"
         "<CONTAINTYPE>0</CONTAINTYPE><CONTAIN>notes.txt</CONTAIN></CONDITION><CONDITION><HEADERTYPE>6"
         "</HEADERTYPE><CONTAINTYPE>4</CONTAINTYPE><CONTAIN>words only in the file</CONTAIN></CONDITION>"
         "</FILTER></CONTENTFILTER>\n";
  const ToolResult p = Scan("mixed.eml", "present.xml", false);
  ASSERT_EQ(p.code, 0) << p.err;
  // The attachment's text is no body text.
  const std::vector<std::string> answers = Lines(p.out);
  ASSERT_EQ(answers.size(), 5u) << p.out;
  EXPECT_EQ(std::vector<std::string>(answers.begin() + 2, answers.end()),
            (std::vector<std::string>{"0 1", "1 1", "2 0"}))
      << p.out;
}

TEST_F(DeliveryToolContentFilterRecord, BadUseAndUnreadableFiles) {
  EXPECT_EQ(Run({"cf-scan"}).code, 2);
  EXPECT_EQ(Run({"cf-scan", work.Sys("none.xml"), "--bogus"}).code, 2);
  EXPECT_EQ(Run({"cf-scan", work.Sys("missing.xml")}).code, 2);
  // A message file that does not open: an empty scan.
  const ToolResult r = Scan("missing.eml", "conditions.xml", true);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"html=0 plain=0 bodywords=0 words=0 skipped=0 missing=0",
                                                      "names=", "0 0", "1 1", "2 1", "3 0"}));
}

}  // namespace delivery_tool_content_filter_record_test
