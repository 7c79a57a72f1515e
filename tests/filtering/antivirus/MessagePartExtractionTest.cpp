// Message part extraction: the walk over fixtures (names, generated names,
// modes, discovery of boundaries, attached messages, uuencoded blocks), the
// part limit, agreement with Python's email package on names and decoded
// bytes, the confinement of every written file to the folder, and the
// answer that tells a walk cut short by a limit or a failing disk.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/NeighbourHooks.h"
#include "filtering/antivirus/MessagePartExtraction.h"
#include "filtering/antivirus/PartScanFolder.h"
#include "platform/FileSystem.h"
#include "support/TestSupport.h"
#include "support/MessageFileNames.h"

namespace part_extraction_test {

using testsupport::ReadWholeFile;
using testsupport::TempDir;
namespace fs = std::filesystem;

std::string Crlf(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string LinuxForm(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

// A message file and a scan folder below dir/out (made by Scan, kept until
// the walk ends).
struct Walk {
  TempDir dir{"tolvane-extract"};
  std::string message;
  TAttachmentObjects objects;
  std::optional<TPartScanFolder> scan;

  explicit Walk(const std::string& text) {
    dir.Put("msg.eml", Crlf(text));
    message = dir.Sys("msg.eml");
  }
  TPartScanFolder* Scan() {
    if (!scan) scan.emplace(dir.Sys("out"));
    return &*scan;
  }
  std::string Folder() { return Scan()->Path(); }
  // A list-only walk gets no folder at all.
  const TAttachmentObjects& Run(int mode, bool listOnly = false) {
    ExtractMessageAttachments(testsupport::MessageFile(message), listOnly ? nullptr : Scan(), objects, mode, listOnly);
    return objects;
  }
  std::string Content(const TAttachmentObject& o) const { return ReadWholeFile(LinuxForm(o.file)); }
  std::vector<std::string> Written() const {
    std::vector<std::string> names;
    if (scan && fs::exists(LinuxForm(scan->Path())))
      for (const auto& e : fs::directory_iterator(LinuxForm(scan->Path())))
        names.push_back(e.path().filename().string());
    return names;
  }
};

const char kTwoParts[] =
    "From: a@b\nSubject: two\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"XX\"\n\n"
    "preamble\n--XX\nContent-Type: text/plain\n\nhello\n"
    "--XX\nContent-Type: application/octet-stream; name=\"a.txt\"\nContent-Transfer-Encoding: base64\n\n"
    "aGVsbG8gd29ybGQ=\n"
    "--XX\nContent-Type: application/pdf\nContent-Disposition: attachment; filename=\"b.pdf\"\n\n"
    "..dotted\nplain\n"
    "--XX--\nepilogue\n";

// One row per fixture: what the walk in the given mode records.
struct TFixture {
  const char* label;
  const char* message;
  int mode;
  // Expected objects: name ("*.ext" for a generated name), not removable,
  // content (nullptr: not compared).
  struct TObj {
    const char* name;
    bool notRemovable;
    const char* content;
  };
  std::vector<TObj> objects;
};

const std::vector<TFixture> kFixtures = {
    {"named parts, base64 and a dot-stuffed line", kTwoParts, 0,
     {{"a.txt", false, "hello world"}, {"b.pdf", false, ".dotted\r\nplain\r\n"}}},
    {"an encoded name is decoded and cleaned",
     "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
     "Content-Type: text/plain; name=\"=?utf-8?Q?a=3Fb.txt?=\"\n\nx\n--b--\n",
     0, {{"ab.txt", false, "x\r\n"}}},
    {"single HTML part without a name", "Content-Type: text/html\n\n<p>hi</p>\n", 0, {{"*.html", true, nullptr}}},
    {"single plain part, mode 0", "Subject: s\n\nbody\n", 0, {}},
    {"single plain part, mode 1: a generated part and the message",
     "Content-Type: text/plain\n\nbody\n", 1, {{"*.tmp", true, "body\r\n"}, {"msg.eml", true, nullptr}}},
    {"no content type: the boundary is found in the body",
     "Subject: s\n\nintro\n--xyz\nContent-Type: text/plain; name=a.txt\n\nfirst\n--xyz\n"
     "Content-Type: text/plain; name=b.txt\nContent-Transfer-Encoding: quoted-printable\n\nq=3Dp\n--xyz--\n",
     0, {{"a.txt", false, "first\r\n"}, {"b.txt", false, "q=p\r\n"}}},
    {"no content type and discovery: no generated part in mode 1",
     "Subject: s\n\n--xyz\nContent-Type: text/plain; name=a.txt\n\nfirst\n--xyz--\n", 1,
     {{"a.txt", false, "first\r\n"}, {"msg.eml", true, nullptr}}},
    {"an attached message naming a file",
     "Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: message/rfc822\n\n"
     "Content-Type: application/zip; name=inner.zip\nContent-Transfer-Encoding: base64\n\nUEsDBA==\n--o--\n",
     0, {{"inner.zip", false, "PK\x03\x04"}}},
    {"nested multiparts",
     "Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: multipart/alternative; boundary=i\n\n"
     "--i\nContent-Type: text/plain\n\nt\n--i\nContent-Type: text/html\n\n<b>h</b>\n--i--\n"
     "ignored after the inner level\n--o\nContent-Type: image/png; name=p.png\n\npng\n--o--\n",
     0, {{"*.html", true, "<b>h</b>\r\n"}, {"p.png", false, "png\r\n"}}},
    {"a uuencoded block in a text part: named by its begin line",
     "Content-Type: text/plain\n\nsee below\nbegin 644 cat.txt\n#8V%T\n`\nend\n", 0, {{"cat.txt", true, "cat"}}},
    {"mode 2: only the message file", kTwoParts, 2, {{"msg.eml", true, nullptr}}},
};

TEST(MessagePartExtraction, FixturesGiveTheirObjects) {
  for (const TFixture& f : kFixtures) {
    SCOPED_TRACE(f.label);
    Walk w(f.message);
    const TAttachmentObjects& got = w.Run(f.mode);
    ASSERT_EQ(got.size(), f.objects.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const TAttachmentObject& o = got[i];
      const std::string want = f.objects[i].name;
      if (want.size() > 1 && want[0] == '*')
        EXPECT_TRUE(o.name.ends_with(want.substr(1)) && o.name.size() > want.size()) << o.name;
      else
        EXPECT_EQ(o.name, want);
      EXPECT_EQ(o.notRemovable, f.objects[i].notRemovable) << i;
      EXPECT_EQ(testsupport::PathText(o.messageFile), w.message);
      EXPECT_EQ(o.state, 0);
      EXPECT_TRUE(o.virusName.empty());
      if (o.file == w.message) {
        EXPECT_FALSE(o.written);  // nobody deletes the message
        EXPECT_EQ(o.size, int32_t(fs::file_size(w.dir.Lx("msg.eml"))));
        continue;
      }
      EXPECT_TRUE(o.written);
      EXPECT_TRUE(o.file.starts_with(w.Folder())) << o.file;
      if (f.objects[i].content) {
        EXPECT_EQ(w.Content(o), std::string(f.objects[i].content)) << i;
      }
      EXPECT_EQ(o.size, int32_t(w.Content(o).size()));
    }
  }
}

// The scan names every part file itself: a name the message gives (the same
// twice, or one longer than a path may hold) never names a file.
TEST(MessagePartExtraction, PartFilesAreNamedByTheScanNotByTheMessage) {
  const std::string longName = std::string(240, 'n') + ".bin";
  Walk w("Content-Type: multipart/mixed; boundary=b\n\n"
         "--b\nContent-Type: text/plain; name=same.txt\n\none\n"
         "--b\nContent-Type: text/plain; name=same.txt\n\ntwo\n"
         "--b\nContent-Type: text/plain; name=\"" + longName + "\"\n\nthree\n--b--\n");
  const TAttachmentObjects& got = w.Run(0);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "same.txt");
  EXPECT_EQ(got[1].name, "same.txt");
  EXPECT_EQ(got[2].name, longName);
  const std::vector<std::string> contents = {"one\r\n", "two\r\n", "three\r\n"};
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(got[i].file.starts_with(w.Folder())) << got[i].file;
    const std::string own = got[i].file.substr(w.Folder().size());
    EXPECT_EQ(own.find("same"), std::string::npos) << own;
    EXPECT_EQ(own.find("nnn"), std::string::npos) << own;
    EXPECT_EQ(w.Content(got[i]), contents[i]);
    EXPECT_EQ(got[i].size, int32_t(contents[i].size()));
  }
  EXPECT_EQ(w.Written().size(), 3u);
  // The folder goes with everything in it.
  const std::string folder = LinuxForm(w.Folder());
  w.scan.reset();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::is_empty(w.dir.Lx("out")));
}

TEST(MessagePartExtraction, AtMost201PartsAreTaken) {
  for (const int parts : {250, 100000}) {
    SCOPED_TRACE(parts);
    std::string msg = "Content-Type: multipart/mixed; boundary=b\n\n";
    for (int i = 0; i < parts; ++i) msg += "--b\nContent-Type: text/plain; name=p" + std::to_string(i) + ".txt\n\nx\n";
    msg += "--b--\n";
    Walk w(msg);
    // The large message is only listed (no 100,000 files).
    const TAttachmentObjects& got = w.Run(1, parts > 1000);
    ASSERT_EQ(got.size(), 202u);  // 201 parts and the whole message
    EXPECT_EQ(got[200].name, "p200.txt");
    EXPECT_EQ(got[201].name, "msg.eml");
    if (parts < 1000) {
      EXPECT_EQ(w.Written().size(), 201u);
    }
  }
}

TEST(MessagePartExtraction, BadInputGivesObjectsOrNothingButNeverFails) {
  struct TCase {
    const char* label;
    std::string message;
    size_t objects;
  };
  std::string deep;
  for (int i = 0; i < 20000; ++i)
    deep += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" + std::to_string(i) + "\n";
  deep += "Content-Type: text/plain; name=deep.txt\n\nx\n";
  const std::vector<TCase> cases = {
      {"no closing delimiter", "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain; "
                               "name=a.txt\n\nrunning to the end",
       1},
      {"multiparts nested 20,000 deep", deep, 0},
      {"binary garbage", testsupport::RandomBytes(200000, 7), 0},
      {"a header without an end", "Content-Type: text/plain; name=x.txt\n" + std::string(100000, 'h'), 1},
      {"an empty file", "", 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.label);
    Walk w(c.message);
    EXPECT_EQ(w.Run(0).size(), c.objects);
  }
  // An unreadable message file adds nothing, not even the message object.
  TempDir dir;
  TAttachmentObjects none;
  TPartScanFolder scan(dir.Sys("out"));
  ExtractMessageAttachments(testsupport::MessageFile(dir.Sys("missing.eml")), &scan, none, 1, false);
  EXPECT_TRUE(none.empty());
}

// Hostile names never lead a written file out of the folder: the files are
// the scan's own.
TEST(MessagePartExtraction, WrittenFilesStayInsideTheFolder) {
  const std::vector<std::string> uuNames = {"../../escape.txt", "/tmp/abs.txt", "..", ".", "a\\..\\b.txt",
                                            "sub/../../up.txt"};
  std::string msg = "Content-Type: multipart/mixed; boundary=b\n\n"
                    "--b\nContent-Type: text/plain; name=\"..\"\n\npart\n"
                    "--b\nContent-Type: text/plain; name=\"../../x/../evil.txt\"\n\nevil\n"
                    "--b\nContent-Type: text/plain\n\n";
  for (const std::string& n : uuNames) msg += "begin 644 " + n + "\n#8V%T\nend\n";
  msg += "--b--\n";
  Walk w(msg);
  const TAttachmentObjects& got = w.Run(0);
  ASSERT_EQ(got.size(), 2 + uuNames.size());
  EXPECT_TRUE(got[0].name.ends_with(".tmp")) << got[0].name;  // nothing is left of ".." once judged
  EXPECT_EQ(got[1].name, "....x..evil.txt");
  for (const TAttachmentObject& o : got) {
    SCOPED_TRACE(o.file);
    EXPECT_TRUE(o.written);
    const std::string rest = o.file.substr(w.Folder().size());
    ASSERT_TRUE(o.file.starts_with(w.Folder()));
    EXPECT_EQ(rest.find_first_of("\\/"), std::string::npos);
    EXPECT_NE(rest, "..");
    EXPECT_NE(rest, ".");
    EXPECT_EQ(rest.find("evil"), std::string::npos);
  }
  EXPECT_EQ(w.Written().size(), got.size());
  // Nothing beside the message and the folder.
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(w.dir.path())) top.insert(e.path().filename().string());
  EXPECT_EQ(top, (std::set<std::string>{"msg.eml", "out"}));
  EXPECT_FALSE(fs::exists("/tmp/abs.txt") && ReadWholeFile("/tmp/abs.txt") == "cat");
}

// A link planted under a part's name beside the scan folder is never
// written through.
TEST(MessagePartExtraction, LinksInTheFolderAreNotFollowed) {
  Walk w("Content-Type: text/plain; name=a.txt\n\nnew\n");
  w.dir.Put("outside.txt", "keep");
  fs::create_directories(w.dir.Lx("out"));
  fs::create_symlink(w.dir.Lx("outside.txt"), w.dir.Lx("out/a.txt"));
  const TAttachmentObjects& got = w.Run(0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].file, w.Folder() + "a.txt");
  EXPECT_EQ(w.Content(got[0]), "new\r\n");
  EXPECT_EQ(ReadWholeFile(w.dir.Lx("outside.txt")), "keep");
}

// A uuencoded block named like an earlier part does not overwrite that
// part's file: both are scanned.
TEST(MessagePartExtraction, UuencodedBlockKeepsAnEarlierPartsFile) {
  Walk w("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain; name=x.exe\n\nfirst\n"
         "--b\nContent-Type: text/plain\n\nbegin 644 x.exe\n#8V%T\nend\n--b--\n");
  const TAttachmentObjects& got = w.Run(0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].file, got[1].file);
  EXPECT_EQ(w.Content(got[0]), "first\r\n");
  EXPECT_EQ(w.Content(got[1]), "cat");
}

TEST(MessagePartExtraction, ListOnlyWalksWriteNothing) {
  const std::string msg = std::string(kTwoParts) + "begin 644 u.bin\n#8V%T\nend\n";
  const auto cwdBefore = [] {
    std::set<std::string> s;
    for (const auto& e : fs::directory_iterator(fs::current_path())) s.insert(e.path().filename().string());
    return s;
  };
  const std::set<std::string> before = cwdBefore();
  {
    Walk w(msg);
    const TAttachmentObjects& got = w.Run(1, true);
    // The unnamed text part (mode 1), a.txt, b.pdf, the uuencoded block, the message.
    ASSERT_EQ(got.size(), 5u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_FALSE(got[i].written);
      EXPECT_EQ(got[i].size, -1);
    }
    EXPECT_TRUE(got[0].name.ends_with(".tmp"));
    EXPECT_EQ(got[1].name, "a.txt");
    EXPECT_EQ(got[3].name, "u.bin");
    EXPECT_EQ(got[4].size, int32_t(fs::file_size(w.dir.Lx("msg.eml"))));
    EXPECT_FALSE(fs::exists(w.dir.Lx("out")));
  }
  {
    // No folder: recorded, never written into the current folder.
    Walk w(msg);
    ExtractMessageAttachments(testsupport::MessageFile(w.message), nullptr, w.objects, 0, false);
    EXPECT_EQ(w.objects.size(), 3u);  // a.txt, b.pdf, the uuencoded block
    for (const TAttachmentObject& o : w.objects) EXPECT_FALSE(o.written);
  }
  EXPECT_EQ(cwdBefore(), before);
}

// Lines longer than 255 characters are decoded whole.
TEST(MessagePartExtraction, LongEncodedLinesAreDecodedWhole) {
  const std::string data = testsupport::RandomBytes(3000, 3);
  std::string b64;
  {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < data.size(); i += 3) {
      const uint32_t v = uint8_t(data[i]) << 16 | uint8_t(data[i + 1]) << 8 | uint8_t(data[i + 2]);
      for (int s = 18; s >= 0; s -= 6) b64 += k[(v >> s) & 63];
    }
  }
  Walk w("Content-Type: application/octet-stream; name=long.bin\nContent-Transfer-Encoding: base64\n\n" + b64 +
         "\n");
  const TAttachmentObjects& got = w.Run(0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(w.Content(got[0]), data);
}

// Python's email package (names, decoded bytes) and binascii (uuencode)
// read the same message the same way.
TEST(MessagePartExtraction, AgreesWithPythonOnNamesAndBytes) {
  TempDir dir;
  const char* script = R"PY(
import sys, binascii, random
from email.message import EmailMessage
rnd = random.Random(5)
m = EmailMessage()
m['Subject'] = 'mixed'
m.set_content('text body\n.leading dot\n')
for i, (name, size) in enumerate([('bin.dat', 5000), ('tiny.bin', 1), ('empty.bin', 0)]):
    m.add_attachment(bytes(rnd.randrange(256) for _ in range(size)), maintype='application',
                     subtype='octet-stream', filename=name)
m.add_attachment('caf\u00e9 = qp line ' * 20 + '\n', subtype='plain', filename='qp.txt', cte='quoted-printable')
inner = EmailMessage()
inner['Subject'] = 'inner'
inner.set_content(b'PK\x03\x04inner', maintype='application', subtype='zip', filename='in.zip')
m.add_attachment(inner)
uu = bytes(rnd.randrange(256) for _ in range(200))
lines = [binascii.b2a_uu(uu[i:i + 45]).decode().rstrip('\n') for i in range(0, len(uu), 45)]
m.add_attachment('before\nbegin 600 uu.bin\n' + '\n'.join(lines) + '\n`\nend\n', subtype='plain',
                 filename='carrier.txt', cte='7bit')
data = m.as_bytes().replace(b'\n', b'\r\n')
open(sys.argv[1], 'wb').write(data)
import email
parsed = email.message_from_bytes(data)
for p in parsed.walk():
    if p.is_multipart():
        continue
    fn = p.get_filename()
    if fn:
        print(fn + '\t' + p.get_payload(decode=True).hex())
print('\tuu\t' + uu.hex())
)PY";
  dir.Put("make.py", script);
  std::string out;
  ASSERT_EQ(testsupport::RunProgram({testsupport::kPython, dir.Lx("make.py"), dir.Lx("m.eml")}, out), 0) << out;
  std::vector<std::pair<std::string, std::string>> want;
  std::string uuHex;
  size_t at = 0;
  while (at < out.size()) {
    const size_t nl = out.find('\n', at);
    const std::string line = out.substr(at, nl - at);
    at = nl == std::string::npos ? out.size() : nl + 1;
    const size_t tab = line.rfind('\t');
    if (tab == std::string::npos) continue;
    if (line.starts_with("\tuu\t"))
      uuHex = line.substr(4);
    else
      want.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  ASSERT_EQ(want.size(), 6u) << out;
  TAttachmentObjects got;
  TPartScanFolder scan(dir.Sys("parts"));
  ExtractMessageAttachments(testsupport::MessageFile(dir.Sys("m.eml")), &scan, got, 0, false);
  ASSERT_EQ(got.size(), want.size() + 1);
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(got[i].name, want[i].first);
    const std::string hex = testsupport::Hex(ReadWholeFile(LinuxForm(got[i].file)));
    // Lines of an unencoded text part are written as read: the line break
    // before the next delimiter stays with the part.
    if (want[i].first.ends_with(".txt"))
      EXPECT_EQ(hex, want[i].second + "0d0a");
    else
      EXPECT_EQ(hex, want[i].second);
  }
  const TAttachmentObject& uu = got.back();
  EXPECT_EQ(uu.name, "uu.bin");
  EXPECT_TRUE(uu.notRemovable);
  EXPECT_EQ(testsupport::Hex(ReadWholeFile(LinuxForm(uu.file))), uuHex);
}

TEST(MessagePartExtraction, AttachmentNamesAreListedThroughTheHook) {
  TempDir dir;
  dir.Put("m.eml", Crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nx\n"
                        "--b\nContent-Type: text/plain; name=a.txt\n\na\n"
                        "--b\nContent-Type: application/pdf; name=b.pdf\n\nb\n--b--\n"));
  dir.Put("plain.eml", Crlf("Subject: s\n\nbody\n"));
  ResetNeighbourHooks();
  EXPECT_EQ(NeighbourHooks().GetAttachmentNames(testsupport::MessageFile(dir.Sys("m.eml"))), "a.txt, b.pdf");
  EXPECT_EQ(NeighbourHooks().GetAttachmentNames(testsupport::MessageFile(dir.Sys("plain.eml"))), "");
  EXPECT_EQ(NeighbourHooks().GetAttachmentNames(testsupport::MessageFile(dir.Sys("missing.eml"))), "");
}

TEST(MessagePartExtraction, SanitizedNamesLoseSeparatorsAndControlCharacters) {
  EXPECT_EQ(SanitizeAttachmentName("a\"b'c*d/e:f<g>h?i\\j|k\x01\x1fl\tm"), "abcdefghijklm");
  EXPECT_EQ(SanitizeAttachmentName("caf\xe9 \xc3\xa9.txt"), "caf\xe9 \xc3\xa9.txt");
}

std::string NamedParts(int count, const std::string& prefix = "p") {
  std::string m = "Content-Type: multipart/mixed; boundary=b\n\n";
  for (int i = 0; i < count; ++i) m += "--b\nContent-Type: text/plain; name=" + prefix + std::to_string(i) + ".txt\n\nx\n";
  return m + "--b--\n";
}

std::string NestedTo(int depth) {
  std::string m;
  for (int i = 0; i < depth; ++i)
    m += "Content-Type: multipart/mixed; boundary=n" + std::to_string(i) + "\n\n--n" + std::to_string(i) + "\n";
  return m + "Content-Type: text/plain; name=deep.txt\n\nx\n";
}

long FailingPartWrite(int, const void*, size_t) {
  errno = ENOSPC;
  return -1;
}

int FailingPartOpen(const char* path, int flags, unsigned mode) {
  if ((flags & O_CREAT) && std::string(path).ends_with(".part")) {
    errno = EACCES;
    return -1;
  }
  return ::open(path, flags, mode);
}

// The answer is true only when every part the walk meant to take was taken
// whole; parts it never means to take (unnamed ones in mode 0) do not count.
TEST(MessagePartExtraction, TellsWhenPartsWereLeftOut) {
  std::string unnamedAfter = NamedParts(201);
  unnamedAfter.insert(unnamedAfter.size() - 6, "--b\nContent-Type: text/plain\n\nunnamed\n");
  std::string uuAfter = NamedParts(201);
  uuAfter.insert(uuAfter.size() - 6, "--b\nContent-Type: text/plain\n\nbegin 644 late.bin\n#8V%T\nend\n");
  std::string longHeader = "Content-Type: multipart/mixed; boundary=b\n\n--b\n";
  for (int i = 0; i < 2100; ++i) longHeader += "X-Pad: " + std::to_string(i) + "\n";
  longHeader += "Content-Type: text/plain; name=late.txt\n\nx\n--b--\n";
  struct TCase {
    const char* label;
    std::string message;
    int mode;
    bool whole;
  };
  const std::vector<TCase> cases = {
      {"201 parts", NamedParts(201), 0, true},
      {"202 parts", NamedParts(202), 0, false},
      {"an unnamed part past the limit, mode 0", unnamedAfter, 0, true},
      {"an unnamed part past the limit, mode 1", unnamedAfter, 1, false},
      {"a uuencoded block past the limit", uuAfter, 0, false},
      {"nested 60 deep", NestedTo(60), 0, true},
      {"nested 70 deep", NestedTo(70), 0, false},
      {"a header past the reader's limits", longHeader, 0, false},
      {"mode 2 walks nothing", NamedParts(250), 2, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.label);
    for (const bool listOnly : {false, true}) {
      Walk w(c.message);
      EXPECT_EQ(ExtractMessageAttachments(testsupport::MessageFile(w.message), listOnly ? nullptr : w.Scan(), w.objects,
                                          c.mode, listOnly),
                c.whole);
    }
  }
  // A part file that cannot be created, or written.
  for (const bool failWrite : {false, true}) {
    SCOPED_TRACE(failWrite);
    Walk w(NamedParts(3));
    if (failWrite)
      platform::FileSyscallTable().write = FailingPartWrite;
    else
      platform::FileSyscallTable().open = FailingPartOpen;
    const bool whole = ExtractMessageAttachments(testsupport::MessageFile(w.message), w.Scan(), w.objects, 0, false);
    platform::ResetFileSyscalls();
    EXPECT_FALSE(whole);
    // Listed only, nothing is written and nothing can fail.
    Walk l(NamedParts(3));
    EXPECT_TRUE(ExtractMessageAttachments(testsupport::MessageFile(l.message), nullptr, l.objects, 0, true));
  }
}

// The walk hands every line over once, in a header text or as a line: the
// pieces joined give the message back, whatever its structure.
TEST(MessagePartExtraction, TheWalkHandsOverEveryLine) {
  struct TJoin final : TMessagePartVisitor {
    std::string text;
    void Line(const std::string& line, TWalkLine) override { text += line + "\r\n"; }
    void Part(const TWalkedPart& p) override { text += p.headerText; }
  };
  std::string deep = NestedTo(70);
  const std::vector<std::string> messages = {
      kTwoParts,
      "Subject: s\n\nintro\n--xyz\nplain\n--xyz\nContent-Type: text/plain; name=a.txt\n\nfirst\n--xyz--\nrest\n",
      "Subject: s\n\n--dangling",
      "Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: message/rfc822\n\nSubject: in\n"
      "Content-Type: text/plain; name=in.txt\n\nbody\n--o--\nepilogue\n",
      deep,
      NamedParts(250),
  };
  for (const std::string& m : messages) {
    SCOPED_TRACE(m.substr(0, 60));
    Walk w(m);
    TMimeFileReader in;
    ASSERT_TRUE(in.Open(w.message));
    TJoin join;
    WalkMessageParts(in, join, kScanPartWalk);
    EXPECT_EQ(join.text, Crlf(m.ends_with("\n") ? m : m + "\n"));
  }
}

// A base64 body one character past whole groups leaves the walk undecided;
// only the characters of the alphabet count, and a pad that completes its
// group ends the body. The count runs 16 bytes a step with the line's last
// bytes apart and its totals drained every 4,080 bytes, so the bodies are
// cut at and around those widths, the pads and stray bytes put in each.
TEST(MessagePartExtraction, Base64BodiesAreCountedInEveryLineForm) {
  const auto chars = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "QUJD+/xyz0189"[i % 13];
    return s;
  };
  struct TCase {
    std::string body;
    bool decided;
  };
  const std::vector<TCase> cases = {
      {chars(4), true},
      {chars(5), false},
      {chars(3) + "\n" + chars(2), false},
      {chars(15) + "\n" + chars(1), true},
      {chars(16) + "\n" + chars(1), false},
      {chars(17), false},
      {chars(31) + "\n" + chars(2), false},
      {chars(76) + "\n" + chars(76) + "\n" + chars(4), true},
      {chars(76) + "\n" + chars(76) + "\n" + chars(5), false},
      {chars(4080) + "\n" + chars(1), false},
      {chars(4081), false},
      {chars(4084), true},
      {chars(16 * 300 + 1), false},
      {chars(16 * 300) + "\n" + chars(8), true},
      // Bytes outside the alphabet do not count, wherever they stand.
      {"QU JD\t!\xC3\xA9" + chars(13) + "*~", false},
      {"QU JD\t!\xC3\xA9" + chars(12) + "*~", true},
      {chars(20) + "\x80\xff-." + chars(1), false},
      {std::string(40, '.') + chars(1), false},
      {std::string(40, '.') + chars(4), true},
      // A pad that completes its group ends the body: what follows is not
      // counted; one that does not is passed over.
      {chars(6) + "==\n" + chars(3), true},
      {chars(6) + "=\n=" + chars(3), true},
      {chars(7) + "=" + chars(2), true},
      {chars(30) + "==" + chars(3), true},
      {chars(5) + "=" + chars(4), false},
      {chars(30) + "=" + chars(3), false},
      {chars(21) + "==", false},
      {"=" + chars(4097), false},
      {chars(4090) + "==" + chars(7), true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60) + " (" + std::to_string(c.body.size()) + " bytes)");
    Walk w("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: application/octet-stream\n"
           "Content-Transfer-Encoding: base64\n\n" + c.body + "\n--b--\n");
    TMimeFileReader in;
    ASSERT_TRUE(in.Open(w.message));
    struct TNone final : TMessagePartVisitor {
      void Line(const std::string&, TWalkLine) override {}
      void Part(const TWalkedPart&) override {}
    } none;
    EXPECT_EQ(WalkMessageParts(in, none, kScanPartWalk), c.decided);
  }
}

}  // namespace part_extraction_test
