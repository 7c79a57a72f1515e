// Removal of infected parts: the four forms of the rewrite, uuencoded
// blocks, the "some 2, none 1" rule, failures that must leave the message
// as it was, and Python's email package reading the rewritten messages;
// the rewrite meets every part the extraction took (found boundaries, RFC
// 2231 names, attached messages), and an infected part it does not meet is
// never reported removed.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "core/NeighbourHooks.h"
#include "filtering/antivirus/InfectedPartRemoval.h"
#include "filtering/antivirus/MessagePartExtraction.h"
#include "filtering/antivirus/PartScanFolder.h"
#include "foundation/FileUnit.h"
#include "platform/FileSystem.h"
#include "support/TestSupport.h"
#include "support/MessageFileNames.h"

namespace infected_part_removal_test {

using testsupport::ReadWholeFile;
using testsupport::TempDir;
namespace fs = std::filesystem;

std::string Lf2Crlf(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

const std::string kPreamble = "From: a@b\nTo: c@d\nSubject: report\nMIME-Version: 1.0\n"
                              "Content-Type: multipart/mixed; boundary=\"XX\"\n\nThis is a preamble.\n";
const std::string kText = "--XX\nContent-Type: text/plain\n\nhello\n";
const std::string kVirusHeader =
    "--XX\nContent-Type: application/octet-stream; name=\"virus.exe\"\n"
    "Content-Disposition: attachment; filename=\"virus.exe\"\nContent-Transfer-Encoding: base64\n\n";
const std::string kVirusBody = "WDVPIVAlQEFQWzRcUFpYNTQoUF4pN0NDKTd9JEVJQ0FS\n";
const std::string kOther = "--XX\nContent-Type: application/pdf; name=\"keep.pdf\"\n\nJVBERi0=\n";
const std::string kEnd = "--XX--\nepilogue line\n";

std::string VirusMessage() { return Lf2Crlf(kPreamble + kText + kVirusHeader + kVirusBody + kOther + kEnd); }

struct Message {
  TempDir dir{"tolvane-strip"};
  std::string file;
  explicit Message(const std::string& content) {
    dir.Put("m.eml", content);
    file = dir.Sys("m.eml");
  }
  std::string Text() const { return ReadWholeFile(dir.Lx("m.eml")); }
  TAttachmentObject Object(const std::string& name, uint8_t state, const std::string& virus = "") const {
    TAttachmentObject o;
    o.name = name;
    o.messageFile = testsupport::MessageFile(file);
    o.state = state;
    o.virusName = virus;
    return o;
  }
  // Nothing but the message in its folder (no temporary file left).
  bool Alone() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) n += e.path().filename() != "repaired.bin";
    return n == 1;
  }
};

// The parts of a message file as Python reads them: content type, file
// name and the decoded payload as hexadecimal, one line per leaf part.
std::vector<std::string> PythonParts(const std::string& linuxFile) {
  const char* script =
      "import sys, email\n"
      "m = email.message_from_binary_file(open(sys.argv[1], 'rb'))\n"
      "for p in m.walk():\n"
      "    if p.is_multipart():\n"
      "        print(p.get_content_type() + '|' + str(len(p.get_payload())))\n"
      "        continue\n"
      "    print(p.get_content_type() + '|' + str(p.get_filename()) + '|' + p.get_payload(decode=True).hex())\n";
  TempDir dir;
  dir.Put("read.py", script);
  std::string out;
  EXPECT_EQ(testsupport::RunProgram({testsupport::kPython, dir.Lx("read.py"), linuxFile}, out), 0) << out;
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < out.size()) {
    const size_t nl = out.find('\n', at);
    lines.push_back(out.substr(at, nl - at));
    at = nl == std::string::npos ? out.size() : nl + 1;
  }
  return lines;
}

std::string Hex(const std::string& s) { return testsupport::Hex(s); }

TEST(InfectedPartRemoval, OnlySomeRemovableAndNoneStayingIsRewritten) {
  struct TCase {
    std::vector<uint8_t> states;
    bool result;
  };
  const std::vector<TCase> cases = {{{2, 1}, false}, {{1}, false}, {{0, 0}, false}, {{0, 2}, true}, {{2, 2}, true}};
  for (const TCase& c : cases) {
    Message m(VirusMessage());
    TAttachmentObjects objects;
    for (const uint8_t s : c.states) objects.push_back(m.Object(s == 0 ? "keep.pdf" : "virus.exe", s));
    EXPECT_EQ(StripInfectedAttachments(&objects, false, false, ""), c.result);
    EXPECT_EQ(m.Text() == VirusMessage(), !c.result);
    EXPECT_TRUE(m.Alone());
  }
  EXPECT_FALSE(StripInfectedAttachments(nullptr, false, false, ""));
}

// The notice in place of the part: every other byte stays as it was.
TEST(InfectedPartRemoval, ReplacedPartBecomesANotice) {
  for (const std::string virus : {"", "EICAR-Test"}) {
    SCOPED_TRACE(virus);
    Message m(VirusMessage());
    // Matched without regard to case.
    TAttachmentObjects objects{m.Object("VIRUS.EXE", 2, virus)};
    ASSERT_TRUE(StripInfectedAttachments(&objects, false, false, ""));
    std::string notice =
        "Content-Type: text/plain; charset=\"utf-8\"\nContent-Transfer-Encoding: 8bit\n\n"
        "Warning: antivirus system report\nThere was a file infected with a virus in this message.\n"
        "The file virus.exe was removed by the antivirus system.\n\n";
    if (!virus.empty()) notice += "The virus found was: " + virus + "\n";
    notice += "\n";
    EXPECT_EQ(m.Text(), Lf2Crlf(kPreamble + kText + "--XX\n" + notice + kOther + kEnd));
    const std::vector<std::string> parts = PythonParts(m.dir.Lx("m.eml"));
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[2].substr(0, parts[2].find('|', 11)), "text/plain|None");
    EXPECT_EQ(parts[3], "application/pdf|keep.pdf|" + Hex("JVBERi0="));
    EXPECT_TRUE(m.Alone());
  }
}

TEST(InfectedPartRemoval, RepairedPartIsReplacedByItsCopy) {
  Message m(VirusMessage());
  const std::string repaired = testsupport::RandomBytes(1000, 11);
  m.dir.Put("repaired.bin", repaired);
  TAttachmentObjects objects{m.Object("virus.exe", 2, "X")};
  objects[0].repaired = true;
  objects[0].repairedCopy = m.dir.Sys("repaired.bin");
  ASSERT_TRUE(StripInfectedAttachments(&objects, false, false, ""));
  const std::string text = m.Text();
  EXPECT_NE(text.find("Content-Type: application/octet-stream; name=\"virus.exe\"\r\n"
                      "Content-Transfer-Encoding: base64\r\n\r\n"),
            std::string::npos);
  // 72 characters a line.
  const size_t body = text.find("base64\r\n\r\n") + 10;
  EXPECT_EQ(text.find("\r\n", body) - body, 72u);
  const std::vector<std::string> parts = PythonParts(m.dir.Lx("m.eml"));
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[2], "application/octet-stream|virus.exe|" + Hex(repaired));
  EXPECT_EQ(parts[3], "application/pdf|keep.pdf|" + Hex("JVBERi0="));

  // A repaired copy that cannot be read: the notice instead.
  Message gone(VirusMessage());
  objects[0].messageFile = testsupport::MessageFile(gone.file);
  objects[0].repairedCopy = gone.dir.Sys("missing.bin");
  ASSERT_TRUE(StripInfectedAttachments(&objects, false, false, ""));
  EXPECT_NE(gone.Text().find("was removed by the antivirus system"), std::string::npos);
  EXPECT_EQ(gone.Text().find("WDVPIVAl"), std::string::npos);
}

// A part name decoded from the message may hold line breaks and quotes: the
// notice and the repaired copy's header take it without them, so it can
// neither end the part nor add a header field or a part of its own.
TEST(InfectedPartRemoval, AHostileNameStaysInsideItsPart) {
  // The name written with its ":" and "/" %-encoded too, as the grammar
  // has it: a structure the walk reads whole.
  const std::string hostileHeader =
      "--XX\nContent-Type: application/octet-stream\n"
      "Content-Disposition: attachment; filename*=utf-8''x%0D%0A--XX%0D%0AContent-Type%3A%20text%2Fhtml%0D%0A%0D%0A"
      "%3Cb%3Einjected%22.exe\nContent-Transfer-Encoding: base64\n\n";
  // The name as the scan records and the rewrite judges it: cut at its
  // first control byte.
  const std::string name = "x";
  for (const bool repaired : {false, true}) {
    SCOPED_TRACE(repaired);
    Message m(Lf2Crlf(kPreamble + kText + hostileHeader + kVirusBody + kOther + kEnd));
    m.dir.Put("repaired.bin", "fixed");
    TAttachmentObjects objects{m.Object(name, 2, "X")};
    objects[0].repaired = repaired;
    objects[0].repairedCopy = m.dir.Sys("repaired.bin");
    ASSERT_TRUE(StripInfectedAttachments(&objects, false, false, ""));
    const std::string text = m.Text();
    EXPECT_EQ(text.find("\r\n--XX\r\nContent-Type: text/html"), std::string::npos) << text;
    EXPECT_NE(text.find(repaired ? "name=\"x\"\r\n" : "The file x was removed"), std::string::npos) << text;
    EXPECT_EQ(PythonParts(m.dir.Lx("m.eml")).size(), 4u) << text;
  }
}

// Structure the walk cannot read as readers do (a ":" and a "/" in a bare
// RFC 2231 value, where readers end the value or read on), or a multipart
// too deep to enter: a reader may meet a part of the name, or a head, the
// rewrite did not. The message stays as it was and the answer is false,
// whether a part of the name is met or every part is asked for.
TEST(InfectedPartRemoval, StructureNotReadWholeIsLeftAsItWas) {
  std::string deep = "--XX\n";
  for (int i = 0; i < kMaxPartDepth + 2; ++i)
    deep += "Content-Type: multipart/mixed; boundary=\"d" + std::to_string(i) + "\"\n\n--d" + std::to_string(i) + "\n";
  deep += kVirusHeader.substr(5) + kVirusBody;
  for (int i = kMaxPartDepth + 1; i >= 0; --i) deep += "--d" + std::to_string(i) + "--\n";
  const std::vector<std::string> cases = {
      "--XX\nContent-Type: application/octet-stream\n"
      "Content-Disposition: attachment; filename*=utf-8''x%0D%0A--XX%0D%0AContent-Type:%20text/html%0D%0A%0D%0A"
      "%3Cb%3Einjected%22.exe\nContent-Transfer-Encoding: base64\n\n" + kVirusBody,
      deep};
  for (size_t i = 0; i < cases.size(); ++i) {
    for (const bool matchAll : {false, true}) {
      SCOPED_TRACE(std::to_string(i) + (matchAll ? " every part" : " by name"));
      const std::string before = Lf2Crlf(kPreamble + kVirusHeader + kVirusBody + cases[i] + kOther + kEnd);
      Message m(before);
      TAttachmentObjects objects{m.Object(i == 0 ? "x" : "virus.exe", 2, "X")};
      EXPECT_FALSE(StripInfectedAttachments(&objects, false, matchAll, ""));
      EXPECT_EQ(m.Text(), before);
      EXPECT_TRUE(m.Alone());
    }
  }
}

// Rename mode: the template's first "*" takes the name; no template leaves
// an empty multipart/alternative part.
TEST(InfectedPartRemoval, RenameFormsFollowTheTemplate) {
  struct TCase {
    std::string nameTemplate;
    std::string newName;
  };
  for (const TCase& c : std::vector<TCase>{{"*.txt", "virus.exe.txt"}, {"clean.bin", "clean.bin"}, {"x*y*", "xvirus.exey*"}}) {
    SCOPED_TRACE(c.nameTemplate);
    Message m(VirusMessage());
    TAttachmentObjects objects{m.Object("virus.exe", 2)};
    ASSERT_TRUE(StripInfectedAttachments(&objects, true, false, c.nameTemplate));
    std::string header = kVirusHeader;
    for (size_t at = 0; (at = header.find("virus.exe", at)) != std::string::npos; at += c.newName.size())
      header.replace(at, 9, c.newName);
    // The body stays byte for byte.
    EXPECT_EQ(m.Text(), Lf2Crlf(kPreamble + kText + header + kVirusBody + kOther + kEnd));
    const std::vector<std::string> parts = PythonParts(m.dir.Lx("m.eml"));
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[2], "application/octet-stream|" + c.newName + "|" +
                            Hex("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR"));
  }
  Message m(VirusMessage());
  TAttachmentObjects objects{m.Object("virus.exe", 2)};
  ASSERT_TRUE(StripInfectedAttachments(&objects, true, false, ""));
  const std::vector<std::string> parts = PythonParts(m.dir.Lx("m.eml"));
  ASSERT_EQ(parts.size(), 4u);
  // An empty multipart/alternative part (Python finds no part inside).
  EXPECT_EQ(parts[2], "multipart/alternative|None|");
  EXPECT_NE(m.Text().find("Content-Type: multipart/alternative; boundary=\"----=_"), std::string::npos);
  EXPECT_EQ(m.Text().find("virus.exe"), std::string::npos);
  EXPECT_EQ(m.Text().find("WDVPIVAl"), std::string::npos);
}

// The head is written again with the new name (a name that is no printable
// ASCII in its RFC 2231 form); the other fields, the byte 255 among them,
// stay as they are.
TEST(InfectedPartRemoval, RenameKeepsOtherBytesOfTheHeader) {
  const std::string header = "--XX\nContent-Type: application/octet-stream; name=\"v\xff.exe\"\n"
                             "Content-Description: caf\xff\n\n";
  Message m(Lf2Crlf(kPreamble + header + kVirusBody + kEnd));
  TAttachmentObjects objects{m.Object("v\xff.exe", 2)};
  ASSERT_TRUE(StripInfectedAttachments(&objects, true, false, "*.txt"));
  EXPECT_NE(m.Text().find("name*=utf-8''v%FF.exe.txt\r\nContent-Description: caf\xff\r\n"), std::string::npos)
      << m.Text();
}

TEST(InfectedPartRemoval, EncodedNamesAndCleanedNamesAreMatched) {
  const std::string encoded = "--XX\nContent-Type: application/octet-stream; name=\"=?utf-8?Q?v=3Fx.exe?=\"\n\n";
  const std::string colon = "--XX\nContent-Type: application/octet-stream; name=\"c:d.exe\"\n\n";
  // Replace mode: the part is found by its decoded (and, as the walk
  // records it, cleaned) name.
  for (const auto& [header, name] : std::vector<std::pair<std::string, std::string>>{
           {encoded, "v?x.exe"}, {encoded, "vx.exe"}, {colon, "cd.exe"}}) {
    SCOPED_TRACE(name);
    Message m(Lf2Crlf(kPreamble + header + kVirusBody + kEnd));
    TAttachmentObjects objects{m.Object(name, 2)};
    ASSERT_TRUE(StripInfectedAttachments(&objects, false, false, ""));
    EXPECT_EQ(m.Text().find("WDVPIVAl"), std::string::npos);
  }
  // Rename with a template: the decoded name is not in the header text;
  // the encoded word gives way to the new name all the same.
  Message m(Lf2Crlf(kPreamble + encoded + kVirusBody + kEnd));
  TAttachmentObjects objects{m.Object("v?x.exe", 2)};
  ASSERT_TRUE(StripInfectedAttachments(&objects, true, false, "*.txt"));
  EXPECT_EQ(m.Text(), Lf2Crlf(kPreamble + "--XX\nContent-Type: application/octet-stream; name=\"v?x.exe.txt\"\n\n" +
                              kVirusBody + kEnd));
}

TEST(InfectedPartRemoval, UuencodedBlocksAreDroppedOrRenamed) {
  const std::string body = "--XX\nContent-Type: text/plain\n\nbefore\nbegin 644 bad.com\n#8V%T\n`\nend\n\nafter\n";
  {
    Message m(Lf2Crlf(kPreamble + body + kEnd));
    TAttachmentObjects objects{m.Object("bad.com", 2)};
    ASSERT_TRUE(StripInfectedAttachments(&objects, false, false, ""));
    EXPECT_EQ(m.Text(), Lf2Crlf(kPreamble + "--XX\nContent-Type: text/plain\n\nbefore\n\nafter\n" + kEnd));
  }
  {
    Message m(Lf2Crlf(kPreamble + body + kEnd));
    TAttachmentObjects objects{m.Object("other", 2)};
    ASSERT_TRUE(StripInfectedAttachments(&objects, true, true, "*.txt"));
    std::string want = body;
    want.replace(want.find("bad.com"), 7, "bad.com.txt");
    EXPECT_EQ(m.Text(), Lf2Crlf(kPreamble + want + kEnd));
  }
}

// A message that is itself the named part keeps its other header fields.
TEST(InfectedPartRemoval, WholeMessagePartKeepsItsOtherHeaderFields) {
  const std::string msg = "From: a@b\nSubject: whole\nContent-Type: application/octet-stream; name=\"w.exe\"\n"
                          "Content-Transfer-Encoding: base64\nX-Tail: kept\n\n" + kVirusBody;
  for (const bool rename : {false, true}) {
    SCOPED_TRACE(rename);
    Message m(Lf2Crlf(msg));
    TAttachmentObjects objects{m.Object("w.exe", 2)};
    ASSERT_TRUE(StripInfectedAttachments(&objects, rename, false, ""));
    const std::string text = m.Text();
    EXPECT_TRUE(text.starts_with("From: a@b\r\nSubject: whole\r\nX-Tail: kept\r\nContent-Type: ")) << text;
    EXPECT_EQ(text.find("WDVPIVAl"), std::string::npos);
    EXPECT_EQ(text.find("Content-Transfer-Encoding: base64"), std::string::npos);
  }
}

// A rewrite that cannot complete leaves the message as it was, answers
// false and leaves no temporary file.
int FailingCreate(const char* path, int flags, unsigned mode) {
  if (flags & O_CREAT) {
    errno = EACCES;
    return -1;
  }
  return ::open(path, flags, mode);
}
long FailingWrite(int, const void*, size_t) {
  errno = ENOSPC;
  return -1;
}
int FailingRename(const char*, const char*) {
  errno = EIO;
  return -1;
}

TEST(InfectedPartRemoval, FailedRewritesLeaveTheMessageAsItWas) {
  struct TCase {
    const char* label;
    void (*inject)();
  };
  const std::vector<TCase> cases = {
      {"temporary file not creatable", [] { platform::FileSyscallTable().open = FailingCreate; }},
      {"write fails", [] { platform::FileSyscallTable().write = FailingWrite; }},
      {"rename fails", [] {
         platform::FileSyscallTable().rename = FailingRename;
         platform::FileSyscallTable().renameNoReplace = FailingRename;
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.label);
    Message m(VirusMessage());
    TAttachmentObjects objects{m.Object("virus.exe", 2)};
    c.inject();
    const bool result = StripInfectedAttachments(&objects, false, false, "");
    platform::ResetFileSyscalls();
    EXPECT_FALSE(result);
    EXPECT_EQ(m.Text(), VirusMessage());
    EXPECT_TRUE(m.Alone());
  }
  // An unreadable message file.
  TempDir dir;
  TAttachmentObjects objects{TAttachmentObject()};
  objects[0].name = "virus.exe";
  objects[0].messageFile = testsupport::MessageFile(dir.Sys("missing.eml"));
  objects[0].state = 2;
  EXPECT_FALSE(StripInfectedAttachments(&objects, false, false, ""));
}

// Two messages in one collection: each rewritten with its own objects.
TEST(InfectedPartRemoval, EachMessageFileIsRewrittenWithItsOwnObjects) {
  Message a(VirusMessage()), b(VirusMessage());
  TAttachmentObjects objects{a.Object("virus.exe", 2), b.Object("keep.pdf", 2)};
  ASSERT_TRUE(StripInfectedAttachments(&objects, false, false, ""));
  EXPECT_EQ(a.Text().find("WDVPIVAl"), std::string::npos);
  EXPECT_NE(a.Text().find("JVBERi0="), std::string::npos);
  EXPECT_NE(b.Text().find("WDVPIVAl"), std::string::npos);
  EXPECT_EQ(b.Text().find("JVBERi0="), std::string::npos);
}

TEST(InfectedPartRemoval, LongLinesAndNestedPartsAreCopiedUnchanged) {
  const std::string longLine(70000, 'L');
  const std::string msg = kPreamble + "--XX\nContent-Type: multipart/alternative; boundary=in\n\n--in\n"
                          "Content-Type: text/plain\n\n" + longLine + "\n--in\nContent-Type: application/x; "
                          "name=inner.exe\n\nbad\n--in--\n" + kOther + kEnd;
  Message m(Lf2Crlf(msg));
  TAttachmentObjects objects{m.Object("inner.exe", 2)};
  ASSERT_TRUE(StripInfectedAttachments(&objects, false, false, ""));
  const std::string text = m.Text();
  EXPECT_NE(text.find("\r\n" + longLine + "\r\n--in\r\nContent-Type: text/plain; charset"), std::string::npos);
  EXPECT_EQ(text.find("\r\nbad\r\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with(Lf2Crlf(kOther + kEnd)));
}

TEST(InfectedPartRemoval, TheHookRewrites) {
  ResetNeighbourHooks();
  Message m(VirusMessage());
  std::vector<TAttachmentInfo> parts{m.Object("virus.exe", 2)};
  EXPECT_TRUE(NeighbourHooks().StripInfectedAttachments(&parts, false, false, ""));
  EXPECT_EQ(m.Text().find("WDVPIVAl"), std::string::npos);
}

TEST(InfectedPartRemoval, NameTemplates) {
  EXPECT_EQ(ApplyNameTemplate("a.exe", "*.txt"), "a.exe.txt");
  EXPECT_EQ(ApplyNameTemplate("a.exe", "fixed"), "fixed");
  EXPECT_EQ(ApplyNameTemplate("a.exe", "**"), "a.exe*");
  EXPECT_EQ(ApplyNameTemplate(std::string(252, 'n'), "*.txt").size(), 255u);
}

// The parts of a message as the scan sees them: extracted in mode 0, those
// whose body starts with "BAD" marked infected and removable (state 2).
TAttachmentObjects ScannedParts(const Message& m, const std::string& folder) {
  TAttachmentObjects objects;
  TPartScanFolder scan(m.dir.Sys(folder));
  EXPECT_TRUE(ExtractMessageAttachments(testsupport::MessageFile(m.file), &scan, objects, 0, false));
  // Read through the file layer: names are 8-bit text there.
  for (TAttachmentObject& o : objects)
    if (LoadFileToString(o.file).starts_with("BAD")) o.state = 2;
  return objects;
}

// Whatever structure the extraction found its parts in, the rewrite finds
// the same parts: after it, a fresh extraction meets no infected body.
TEST(InfectedPartRemoval, RemovalMeetsEveryPartTheExtractionTook) {
  struct TCase {
    const char* label;
    std::string message;
    size_t infected;  // objects the scan marks
  };
  const std::vector<TCase> cases = {
      {"boundary found in the body",
       "Subject: s\n\nintro\n--xyz\nContent-Type: text/plain\n\nhi\n--xyz\n"
       "Content-Type: application/octet-stream; name=virus.exe\n\nBAD-1\n--xyz--\n",
       1},
      {"boundary found in the body, RFC 2231 name",
       "Subject: s\n\n--xyz\nContent-Type: application/octet-stream\n"
       "Content-Disposition: attachment;\n filename*0*=utf-8''vir%75s;\n filename*1=\".exe\"\n\nBAD-1\n--xyz--\n",
       1},
      {"a uuencoded namesake before the part, no empty line before the delimiter",
       kPreamble + "--XX\nContent-Type: text/plain\n\nbegin 644 virus.exe\n#8V%T\nend\n"
                   "--XX\nContent-Type: application/octet-stream; name=virus.exe\n\nBAD-1\n" + kOther + kEnd,
       1},
      {"an attached message naming a file",
       kPreamble + "--XX\nContent-Type: message/rfc822\n\nContent-Type: application/zip; name=\"in.zip\"\n\n"
                   "BAD-1\n" + kOther + kEnd,
       1},
      {"two parts of one name, both infected",
       kPreamble + "--XX\nContent-Type: a/b; name = \"twin.exe\"\n\nBAD-1\n--XX\nContent-Type: a/b; name=twin.exe\n\n"
                   "BAD-2\n" + kOther + kEnd,
       2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.label);
    Message m(Lf2Crlf(c.message));
    TAttachmentObjects objects = ScannedParts(m, "scan");
    size_t marked = 0;
    for (const TAttachmentObject& o : objects) marked += o.state == 2;
    ASSERT_EQ(marked, c.infected);
    EXPECT_TRUE(StripInfectedAttachments(&objects, false, false, ""));
    const std::string text = m.Text();
    EXPECT_EQ(text.find("\r\nBAD-"), std::string::npos) << text;
    EXPECT_NE(text.find("was removed by the antivirus system"), std::string::npos) << text;
    for (const TAttachmentObject& o : ScannedParts(m, "again")) EXPECT_EQ(o.state, 0) << o.name;
  }
}

// A part the scan found infected but the rewrite does not meet stays in the
// message: the answer is false and the message is left as it was.
TEST(InfectedPartRemoval, AnInfectedPartNotMetIsNeverReportedRemoved) {
  for (const std::vector<std::string>& names :
       std::vector<std::vector<std::string>>{{"ghost.exe"}, {"virus.exe", "ghost.exe"}}) {
    SCOPED_TRACE(names.back());
    Message m(VirusMessage());
    TAttachmentObjects objects;
    for (const std::string& n : names) objects.push_back(m.Object(n, 2));
    EXPECT_FALSE(StripInfectedAttachments(&objects, false, false, ""));
    EXPECT_EQ(m.Text(), VirusMessage());
    EXPECT_TRUE(m.Alone());
  }
  // Every part named at all (matchAll) needs no object to be met.
  Message m(VirusMessage());
  TAttachmentObjects objects{m.Object("ghost.exe", 2)};
  EXPECT_TRUE(StripInfectedAttachments(&objects, true, true, ""));
}

// Python's email package writes long and 8-bit names in their RFC 2231
// forms (sections, charset, %-escapes): the extraction names those parts as
// Python reads them, and the rewrite replaces the infected ones.
TEST(InfectedPartRemoval, PartsNamedAsPythonWritesThemAreRemoved) {
  const char* make = R"PY(
import sys
from email.message import EmailMessage
m = EmailMessage()
m['Subject'] = 'names'
m.set_content('text\n')
for name, body in [('caf\u00e9 r\u00e9sum\u00e9.exe', b'BAD-1'), ('\u20ac' * 30 + '.scr', b'fine-2'),
                   ('long-' * 30 + '.com', b'BAD-3'), ('plain.pdf', b'fine-4')]:
    m.add_attachment(body, maintype='application', subtype='octet-stream', filename=name)
open(sys.argv[1], 'wb').write(m.as_bytes().replace(b'\n', b'\r\n'))
)PY";
  const char* read = R"PY(
import sys, email
m = email.message_from_binary_file(open(sys.argv[1], 'rb'))
for p in m.walk():
    if p.is_multipart():
        continue
    n = p.get_filename()
    print(p.get_content_type() + '|' + ('-' if n is None else n.encode('utf-8').hex()) + '|' +
          p.get_payload(decode=True).hex())
)PY";
  TempDir py;
  py.Put("make.py", make);
  py.Put("read.py", read);
  Message m("");
  std::string out;
  ASSERT_EQ(testsupport::RunProgram({testsupport::kPython, py.Lx("make.py"), m.dir.Lx("m.eml")}, out), 0) << out;
  const auto pythonParts = [&] {
    EXPECT_EQ(testsupport::RunProgram({testsupport::kPython, py.Lx("read.py"), m.dir.Lx("m.eml")}, out), 0) << out;
    std::vector<std::string> lines;
    for (size_t at = 0; at < out.size();) {
      const size_t nl = out.find('\n', at);
      lines.push_back(out.substr(at, nl - at));
      at = nl == std::string::npos ? out.size() : nl + 1;
    }
    return lines;
  };
  const std::vector<std::string> before = pythonParts();
  ASSERT_EQ(before.size(), 5u) << out;
  TAttachmentObjects objects = ScannedParts(m, "scan");
  ASSERT_EQ(objects.size(), 4u);
  for (size_t i = 0; i < objects.size(); ++i) {
    const std::string& line = before[i + 1];
    EXPECT_EQ(Hex(objects[i].name), line.substr(line.find('|') + 1, line.rfind('|') - line.find('|') - 1));
  }
  EXPECT_EQ(objects[0].state, 2);
  EXPECT_EQ(objects[2].state, 2);
  ASSERT_TRUE(StripInfectedAttachments(&objects, false, false, ""));
  const std::vector<std::string> after = pythonParts();
  ASSERT_EQ(after.size(), 5u) << out;
  EXPECT_EQ(after[0], before[0]);
  for (const size_t i : {1u, 3u}) {
    EXPECT_TRUE(after[i].starts_with("text/plain|-|")) << after[i];
    EXPECT_NE(after[i].find(Hex("was removed by the antivirus system")), std::string::npos);
  }
  EXPECT_EQ(after[2], before[2]);
  EXPECT_EQ(after[4], before[4]);
}

// A part of parts named by its own head (a multipart, an attached message
// of parts) is an attachment as a leaf is, and a rule that removes parts
// by name finds it: the notice stands in place of the whole part, nothing
// of what it held is left (its nested parts, delimiters and epilogue
// included), and the parts around it stay as they were. Renamed, its head
// takes the new name and everything inside stays.
TEST(InfectedPartRemoval, ANamedPartOfPartsIsRemovedWhole) {
  const std::string inner = "Content-Type: multipart/mixed; boundary=\"IN\"\n\nin preamble\n--IN\n"
                            "Content-Type: text/plain\n\nINSIDE-1\n--IN\nContent-Type: application/octet-stream\n"
                            "Content-Transfer-Encoding: base64\n\nSU5TSURFLTI=\n--IN--\nin epilogue\n";
  struct TCase {
    const char* label;
    std::string part;  // the named part, its delimiter included
  };
  const std::vector<TCase> cases = {
      {"a multipart named by its disposition",
       "--XX\nContent-Disposition: attachment; filename=\"bundle.exe\"\n" + inner},
      {"a multipart named by its type",
       "--XX\nContent-Type: multipart/mixed; boundary=\"IN\"; name=\"bundle.exe\"\n" + inner.substr(inner.find('\n') + 1)},
      {"an attached message of parts",
       "--XX\nContent-Type: message/rfc822\nContent-Disposition: attachment; filename=\"bundle.exe\"\n\n"
       "Subject: inner\n" + inner},
      {"a nested multipart without its closing delimiter",
       "--XX\nContent-Disposition: attachment; filename=\"bundle.exe\"\n" + inner.substr(0, inner.find("--IN--"))},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string original = Lf2Crlf(kPreamble + kText + c.part + kOther + kEnd);
    {
      Message m(original);
      TAttachmentObjects objects{m.Object("BUNDLE.EXE", 2, "Blocked")};
      ASSERT_TRUE(StripInfectedAttachments(&objects, false, false, ""));
      const std::string text = m.Text();
      EXPECT_EQ(text.find("INSIDE-1"), std::string::npos) << text;
      EXPECT_EQ(text.find("SU5TSURFLTI="), std::string::npos) << text;
      EXPECT_EQ(text.find("--IN"), std::string::npos) << text;
      EXPECT_EQ(text.find("in epilogue"), std::string::npos) << text;
      const std::vector<std::string> parts = PythonParts(m.dir.Lx("m.eml"));
      ASSERT_EQ(parts.size(), 4u) << text;
      EXPECT_EQ(parts[0], "multipart/mixed|3");
      EXPECT_EQ(parts[1], "text/plain|None|" + Hex("hello"));
      EXPECT_EQ(parts[2].substr(0, parts[2].find('|', 11)), "text/plain|None");
      EXPECT_NE(parts[2].find(Hex("bundle.exe")), std::string::npos);
      EXPECT_EQ(parts[3], "application/pdf|keep.pdf|" + Hex("JVBERi0="));
      EXPECT_TRUE(m.Alone());
    }
    {
      Message m(original);
      TAttachmentObjects objects{m.Object("bundle.exe", 2)};
      ASSERT_TRUE(StripInfectedAttachments(&objects, true, false, "*.txt"));
      const std::string text = m.Text();
      EXPECT_EQ(text.find("\"bundle.exe\""), std::string::npos) << text;
      EXPECT_NE(text.find("bundle.exe.txt"), std::string::npos) << text;
      // Everything after the renamed head stays byte for byte.
      EXPECT_TRUE(text.ends_with(original.substr(original.find("in preamble")))) << text;
      EXPECT_TRUE(m.Alone());
    }
  }
}

}  // namespace infected_part_removal_test
