// Package archives: container and ZIP round trips, appends, lists and
// filters, and the mended faults (names leaving the target, links in target
// paths, files cut before their entry checked out, failed walks, huge files,
// more than 65535 entries, inflate bombs, data descriptors, names longer
// than 255 bytes, the modes of extracted files and folders). ZIPs are
// checked against real peers: Python's zipfile and zlib, and Debian's
// zip, unzip and zipinfo.
#include "foundation/ArchiveUnit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/DataUnit.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/Record.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadWholeFile;
using testsupport::RunProgram;
using testsupport::TempDir;

// Runs a Python script with arguments; its exit code, output in out.
int Python(const std::string& script, const std::vector<std::string>& args, std::string& out) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, out);
}

struct Added {
  bool failed;
  std::string name;
  TArchiveEntryInfo info;
  int32_t stored;
};

struct BuildOptions {
  bool append = false;
  std::string prefix;
  std::string exclusions;
  bool recursive = true;
  int64_t sizeLimit = 0;
  int ageDays = 0;
  bool deleteAfter = false;
  std::string password;
  int format = 0;
  int level = 2;
  bool includeHidden = false;
};

bool Build(const std::string& archive, const std::string& source, const BuildOptions& o = {},
           std::vector<Added>* log = nullptr) {
  TArchiveCallback cb = [log](bool failed, const std::string& name, const TArchiveEntryInfo& info, void*,
                              int32_t stored) {
    if (log) log->push_back({failed, name, info, stored});
  };
  return BuildArchive(archive, source, o.append, o.prefix, o.exclusions, o.recursive, o.sizeLimit, o.ageDays,
                      o.deleteAfter, o.password, o.format, o.level, o.includeHidden, cb, nullptr);
}

int Extract(const std::string& archive, const std::string& target, const std::string& password = "",
            bool overwrite = false, const std::string& keep = "", const std::string& only = "",
            const std::string& allowedRoot = "") {
  int code = -1;
  const bool ok = ExtractArchive(archive, target, code, overwrite, keep, only, password, true, allowedRoot);
  EXPECT_EQ(ok, code == 0) << archive;
  return code;
}

// The entries our reader finds, in order.
std::vector<TArchiveEntry> Entries(const std::string& archive, TArchiveHeader* headerOut = nullptr) {
  std::vector<TArchiveEntry> out;
  platform::File f;
  if (f.Open(archive, true, platform::FileAccess::Read, platform::FileCreate::OpenExisting) != 0) return out;
  TArchiveHeader header;
  if (!OpenArchive(header, f, archive, true)) return out;
  if (headerOut) *headerOut = header;
  TZipDirectoryIndex index;
  if (header.Format == 0) {
    TZipDirectoryInfo dir;
    if (ReadZipCentralDirectory(f, dir, true) >= 0) IndexZipCentralDirectory(dir, index);
  }
  TArchiveEntry e;
  while (ReadArchiveEntry(header, f, e, &index)) {
    out.push_back(e);
    int64_t p = 0;
    f.Tell(p);
    f.Seek(p + int64_t(uint32_t(e.StoredLength)));
  }
  return out;
}

std::vector<std::string> Names(const std::string& archive) {
  std::vector<std::string> n;
  for (const TArchiveEntry& e : Entries(archive)) n.push_back(e.Name);
  return n;
}

// Files below a folder (relative Linux names) with their content.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = ReadWholeFile(e.path().string());
  return out;
}

std::string Crc8(const std::string& data) {
  char b[9];
  snprintf(b, sizeof b, "%08x", CRC32OfString(data));
  return b;
}

void SetAge(const TempDir& d, const std::string& rel, int64_t unixSeconds) {
  ASSERT_EQ(platform::SetFileModifyTime(d.Lx(rel), true, unixSeconds), 0) << rel;
}

// Python: prints one line per entry: name, CRC, flag bits, compress type,
// create and extract version, and whether the data checks out (read with
// the password argument when one is given); then the comment.
const char kPyList[] = R"(
import sys, zipfile, zlib
z = zipfile.ZipFile(sys.argv[1])
if len(sys.argv) > 2: z.setpassword(sys.argv[2].encode())
for i in z.infolist():
    d = z.read(i)
    print(i.filename, "%08x" % i.CRC, i.flag_bits, i.compress_type, i.create_version, i.extract_version,
          "ok" if zlib.crc32(d) == i.CRC and len(d) == i.file_size else "bad")
print("comment:" + z.comment.decode())
)";

// ---- Containers

TEST(ArchiveContainerTest, RoundTripWithPrefixAndPasswords) {
  TempDir d;
  d.Put("src/a.txt", "alpha alpha alpha");
  d.Put("src/sub/b.bin", testsupport::RandomBytes(5000, 1));
  d.Put("src/empty.txt", "");
  struct Case {
    const char* buildPassword;
    const char* extractPassword;
    int code;
  };
  // Without a password; a password needed but missing (1); a wrong one (2);
  // the right one.
  const Case cases[] = {{"", "", 0}, {"pw", "", 1}, {"pw", "wrong", 2}, {"pw", "pw", 0}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string arc = d.Sys("c" + std::to_string(n) + ".qza"), out = d.Sys("out" + std::to_string(n++));
    BuildOptions o;
    o.format = 1;
    o.prefix = "pre\\";
    o.password = c.buildPassword;
    ASSERT_TRUE(Build(arc, d.Sys("src"), o));
    TArchiveHeader h;
    const auto entries = Entries(arc, &h);
    EXPECT_EQ(h.Format, 1);
    EXPECT_EQ(h.Version, 3);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].Name, "pre\\a.txt");
    EXPECT_EQ(entries[1].Name, "pre\\empty.txt");
    EXPECT_EQ(entries[2].Name, "pre\\sub\\b.bin");
    EXPECT_EQ(entries[2].Info.CRC, CRC32OfString(testsupport::RandomBytes(5000, 1)));
    EXPECT_EQ(entries[2].Info.Encrypted, *c.buildPassword ? 1 : 0);
    EXPECT_EQ(ReadWholeFile(d.Lx(arc.substr(d.path().size() + 1))).substr(0, 8), std::string("QZAR\x09\0\0\0", 8));
    EXPECT_EQ(Extract(arc, out, c.extractPassword), c.code);
    if (c.code == 0) {
      EXPECT_EQ(Tree(d.Lx("out" + std::to_string(n - 1) + "/pre")), Tree(d.Lx("src")));
    } else {
      // The entry that failed left nothing behind.
      EXPECT_TRUE(Tree(d.Lx("out" + std::to_string(n - 1))).empty());
    }
  }
  // Archives created by the writer are private.
  struct stat st;
  ASSERT_EQ(::stat(d.Lx("c0.qza").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Containers of Versions 0 to 2 and the headerless form, written by hand
// from the layouts, with a header length other than 9.
TEST(ArchiveContainerTest, ReadsOlderVersionsAndHeaderlessForm) {
  TempDir d;
  auto LE32 = [](int32_t v) {
    std::string s(4, '\0');
    platform::Int32Field{0}.Set(platform::RecordSpan(reinterpret_cast<uint8_t*>(s.data()), 4), v);
    return s;
  };
  const std::string data = CompressString("old content", 2);
  auto Entry = [&](int version, const std::string& name) {
    std::string e(1, char(name.size()));
    if (version <= 1) {
      e += name + std::string(255 - name.size(), 'x');
    } else {
      e += name;
    }
    return e + LE32(int32_t(data.size())) + data;
  };
  for (int version : {0, 1, 2}) {
    for (int headerLength : {9, 13}) {
      std::string file = "QZAR" + LE32(headerLength) + "\x01" + LE32(version) + LE32(0) +
                         std::string(size_t(headerLength - 9), '\0');
      file += Entry(version, "dir/one.txt") + Entry(version, "two.txt");
      d.Put("v.qza", file);
      fs::remove_all(d.Lx("out"));
      ASSERT_EQ(Extract(d.Sys("v.qza"), d.Sys("out")), 0) << version;
      EXPECT_EQ(ReadWholeFile(d.Lx("out/dir/one.txt")), "old content");
      EXPECT_EQ(ReadWholeFile(d.Lx("out/two.txt")), "old content");
    }
  }
  // No magic, no ZIP: Version 0 from offset 0.
  d.Put("h.qza", Entry(0, "plain.txt"));
  ASSERT_EQ(Extract(d.Sys("h.qza"), d.Sys("hout")), 0);
  EXPECT_EQ(ReadWholeFile(d.Lx("hout/plain.txt")), "old content");
  // Appending to a container of another Version fails and leaves it alone.
  d.Put("src/x.txt", "x");
  BuildOptions o;
  o.append = true;
  o.format = 1;
  const std::string before = ReadWholeFile(d.Lx("v.qza"));
  EXPECT_FALSE(Build(d.Sys("v.qza"), d.Sys("src"), o));
  EXPECT_EQ(ReadWholeFile(d.Lx("v.qza")), before);
}

TEST(ArchiveContainerTest, AppendKeepsEarlierEntries) {
  TempDir d;
  d.Put("a/1.txt", "one");
  d.Put("b/2.txt", "two");
  BuildOptions o;
  o.format = 1;
  o.password = "pw";
  ASSERT_TRUE(Build(d.Sys("c.qza"), d.Sys("a"), o));
  o.append = true;
  o.format = 0;  // an existing archive keeps its format
  ASSERT_TRUE(Build(d.Sys("c.qza"), d.Sys("b"), o));
  EXPECT_EQ(Names(d.Sys("c.qza")), (std::vector<std::string>{"1.txt", "2.txt"}));
  ASSERT_EQ(Extract(d.Sys("c.qza"), d.Sys("out"), "pw"), 0);
  EXPECT_EQ(ReadWholeFile(d.Lx("out/2.txt")), "two");
}

// ---- ZIP written by us, read by others

TEST(ArchiveZipTest, PeersReadOurZip) {
  TempDir d;
  d.Put("src/a.txt", std::string(10000, 'a'));
  d.Put("src/caf\xC3\xA9.txt", "accent");
  d.Put("src/sub/b.bin", testsupport::RandomBytes(3000, 2));
  d.Put("src/empty", "");
  for (const std::string password : {"", "s3cret"}) {
    const std::string arc = d.Sys(password.empty() ? "plain.zip" : "crypt.zip");
    BuildOptions o;
    o.password = password;
    ASSERT_TRUE(Build(arc, d.Sys("src"), o));
    std::string out;
    std::vector<std::string> args = {d.Lx(password.empty() ? "plain.zip" : "crypt.zip")};
    if (!password.empty()) args.push_back(password);
    ASSERT_EQ(Python(kPyList, args, out), 0) << out;
    const std::string f = password.empty() ? " 2048 8 45 20 ok\n" : " 2049 8 45 20 ok\n";
    EXPECT_EQ(out, "a.txt " + Crc8(std::string(10000, 'a')) + f + "caf\xC3\xA9.txt " + Crc8("accent") + f +
                       "empty 00000000" + f + "sub/b.bin " + Crc8(testsupport::RandomBytes(3000, 2)) + f +
                       "comment:\n");
    // Info-ZIP tests every entry (with the password).
    std::vector<std::string> unzip = {"/usr/bin/unzip", "-t"};
    if (!password.empty()) unzip.insert(unzip.end(), {"-P", password});
    unzip.push_back(d.Lx(password.empty() ? "plain.zip" : "crypt.zip"));
    EXPECT_EQ(RunProgram(unzip, out), 0) << out;
    EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
    // And our reader gets the same back.
    ASSERT_EQ(Extract(arc, d.Sys("out" + password), password), 0);
    EXPECT_EQ(Tree(d.Lx("out" + password)), Tree(d.Lx("src")));
  }
  // Wrong password: code 2 from the check byte, nothing left.
  EXPECT_EQ(Extract(d.Sys("crypt.zip"), d.Sys("wrong"), "nope"), 2);
  EXPECT_TRUE(Tree(d.Lx("wrong")).empty());
  EXPECT_EQ(Extract(d.Sys("crypt.zip"), d.Sys("none")), 1);
}

// Appending three files to a ZIP of two: one directory of five records, an
// end record with count 5, the comment kept; Python and unzip agree.
TEST(ArchiveZipTest, AppendKeepsCommentAndCount) {
  TempDir d;
  d.Put("one/a.txt", "a");
  d.Put("one/b.txt", "b");
  d.Put("two/c.txt", "c");
  d.Put("two/d.txt", "d");
  d.Put("two/e.txt", "e");
  const std::string arc = d.Sys("x.zip");
  ASSERT_TRUE(Build(arc, d.Sys("one")));
  std::string out;
  ASSERT_EQ(RunProgram({"/bin/sh", "-c", "echo 'kept comment' | /usr/bin/zip -q -z " + d.Lx("x.zip")}, out), 0)
      << out;
  BuildOptions o;
  o.append = true;
  o.prefix = "two\\";
  ASSERT_TRUE(Build(arc, d.Sys("two"), o));
  ASSERT_EQ(Python(kPyList, {d.Lx("x.zip")}, out), 0) << out;
  EXPECT_NE(out.find("comment:kept comment"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 6) << out;
  const std::string bytes = ReadWholeFile(d.Lx("x.zip"));
  const size_t end = bytes.rfind("PK\x05\x06");
  ASSERT_NE(end, std::string::npos);
  const platform::RecordView r(reinterpret_cast<const uint8_t*>(bytes.data()) + end, 22);
  EXPECT_EQ(platform::UInt16Field{8}.Get(r), 5);
  EXPECT_EQ(platform::UInt16Field{10}.Get(r), 5);
  EXPECT_EQ(RunProgram({"/usr/bin/unzip", "-t", d.Lx("x.zip")}, out), 0) << out;
  EXPECT_EQ(Names(arc), (std::vector<std::string>{"a.txt", "b.txt", "two\\c.txt", "two\\d.txt", "two\\e.txt"}));
}

// Raw deflate both ways against Python's zlib.
TEST(ArchiveZipTest, RawDeflateMatchesPythonZlib) {
  const std::string text = "raw deflate " + std::string(5000, 'z') + testsupport::RandomBytes(2000, 5);
  const std::string ours = RawDeflateString(text, 2);
  std::string out;
  ASSERT_EQ(Python("import sys, zlib\n"
                   "d = bytes.fromhex(sys.argv[1])\n"
                   "print(zlib.decompress(d, -15).hex())\n"
                   "c = zlib.compressobj(6, zlib.DEFLATED, -15)\n"
                   "print((c.compress(bytes.fromhex(sys.argv[2])) + c.flush()).hex())\n",
                   {testsupport::Hex(ours), testsupport::Hex(text)}, out),
            0)
      << out;
  const size_t nl = out.find('\n');
  EXPECT_EQ(out.substr(0, nl), testsupport::Hex(text));
  const std::string theirs = testsupport::FromHex(out.substr(nl + 1, out.size() - nl - 2));
  EXPECT_EQ(RawInflateString(theirs), text);
  // The limit: decoding stops past maxOutput.
  EXPECT_EQ(RawInflateString(theirs, 100).size(), 100u);
}

// ---- ZIP written by others, read by us

// Python writes a ZIP through an unseekable stream (data descriptors, sizes
// 0 in the local headers), names with and without the UTF-8 flag (one
// patched to a Windows-1252 byte), stored and deflated entries and a folder
// entry.
TEST(ArchiveZipTest, ReadsPythonStreamedZipAndCodePageNames) {
  TempDir d;
  std::string out;
  ASSERT_EQ(Python(R"(
import sys, zipfile
class Stream:
    def __init__(s, f): s.f = f
    def write(s, b): return s.f.write(b)
    def flush(s): s.f.flush()
with open(sys.argv[1], "wb") as raw:
    with zipfile.ZipFile(Stream(raw), "w") as z:
        z.writestr("dir/", b"")
        z.writestr("dir/deflated.txt", b"deflated " * 500, zipfile.ZIP_DEFLATED)
        z.writestr("stored.bin", bytes(range(256)) * 4, zipfile.ZIP_STORED)
        z.writestr("caf\u00e9.txt", b"utf8 name", zipfile.ZIP_DEFLATED)
        z.writestr("naXve.txt", b"cp1252 name", zipfile.ZIP_DEFLATED)
data = open(sys.argv[1], "rb").read().replace(b"naXve", b"na\xefve")
open(sys.argv[1], "wb").write(data)
z = zipfile.ZipFile(sys.argv[1])
print(" ".join("%x" % i.flag_bits for i in z.infolist()))
)",
                   {d.Lx("py.zip")}, out),
            0)
      << out;
  EXPECT_NE(out.find("8"), std::string::npos) << "data descriptors expected: " << out;
  ASSERT_EQ(Extract(d.Sys("py.zip"), d.Sys("out")), 0);
  EXPECT_TRUE(fs::is_directory(d.Lx("out/dir")));
  EXPECT_EQ(ReadWholeFile(d.Lx("out/dir/deflated.txt")), [] {
    std::string s;
    for (int i = 0; i < 500; ++i) s += "deflated ";
    return s;
  }());
  std::string bytes;
  for (int i = 0; i < 4; ++i)
    for (int c = 0; c < 256; ++c) bytes += char(c);
  EXPECT_EQ(ReadWholeFile(d.Lx("out/stored.bin")), bytes);
  EXPECT_EQ(ReadWholeFile(d.Lx("out/caf\xC3\xA9.txt")), "utf8 name");
  EXPECT_EQ(ReadWholeFile(d.Lx("out/na\xC3\xAFve.txt")), "cp1252 name") << "0xEF read as Windows-1252";
  // Without its central directory a data-descriptor entry has no sizes:
  // refused with code 3 rather than read as empty.
  const std::string whole = ReadWholeFile(d.Lx("py.zip"));
  d.Put("cut.zip", whole.substr(0, whole.find("PK\x01\x02")));
  EXPECT_EQ(Extract(d.Sys("cut.zip"), d.Sys("cut")), 3);
  EXPECT_TRUE(Tree(d.Lx("cut")).empty());
}

// Info-ZIP's zip -P: encrypted entries with data descriptors, so the check
// byte is the high byte of the DOS time; a prefixed archive adjusted with
// zip -A; a comment set with zip -z.
TEST(ArchiveZipTest, ReadsInfoZipEncryptedAndPrefixedArchives) {
  TempDir d;
  d.Put("src/one.txt", std::string(3000, '1'));
  d.Put("src/sub/two.txt", "two");
  std::string out;
  ASSERT_EQ(RunProgram({"/bin/sh", "-c", "cd " + d.Lx("src") + " && /usr/bin/zip -q -r -P secret ../enc.zip ."}, out),
            0)
      << out;
  ASSERT_EQ(RunProgram({"/usr/bin/zipinfo", "-v", d.Lx("enc.zip")}, out), 0);
  EXPECT_NE(out.find("extended local header:                          yes"), std::string::npos) << out;
  EXPECT_EQ(Extract(d.Sys("enc.zip"), d.Sys("none")), 1);
  EXPECT_EQ(Extract(d.Sys("enc.zip"), d.Sys("bad"), "wrong"), 2);
  ASSERT_EQ(Extract(d.Sys("enc.zip"), d.Sys("good"), "secret"), 0);
  EXPECT_EQ(Tree(d.Lx("good")), Tree(d.Lx("src")));

  // A prefix in front: adjusted by zip -A, and left unadjusted.
  ASSERT_EQ(RunProgram({"/bin/sh", "-c", "cd " + d.Lx("src") + " && /usr/bin/zip -q -r ../p.zip ."}, out), 0);
  const std::string zip = ReadWholeFile(d.Lx("p.zip"));
  d.Put("raw.zip", std::string(777, '#') + zip);
  d.Put("adj.zip", std::string(777, '#') + zip);
  ASSERT_EQ(RunProgram({"/usr/bin/zip", "-q", "-A", d.Lx("adj.zip")}, out), 0) << out;
  for (const char* name : {"adj.zip", "raw.zip"}) {
    ASSERT_EQ(Extract(d.Sys(name), d.Sys(std::string("o-") + name)), 0) << name;
    EXPECT_EQ(Tree(d.Lx(std::string("o-") + name)), Tree(d.Lx("src"))) << name;
  }
  // Appending to the adjusted one; unzip still tests it whole.
  d.Put("more/three.txt", "three");
  BuildOptions o;
  o.append = true;
  ASSERT_TRUE(Build(d.Sys("adj.zip"), d.Sys("more"), o));
  EXPECT_EQ(RunProgram({"/usr/bin/unzip", "-t", d.Lx("adj.zip")}, out), 0) << out;
  ASSERT_EQ(Extract(d.Sys("adj.zip"), d.Sys("o-more")), 0);
  EXPECT_EQ(ReadWholeFile(d.Lx("o-more/three.txt")), "three");
}

// More than 65535 entries: Python writes 70000 (ZIP64 end record), we read
// it, append one with a ZIP64 end record and locator of our own, append
// again (the count comes from the ZIP64 record, not the capped one), and
// Python reads the result.
TEST(ArchiveZipTest, MoreThan65535EntriesUseZip64EndRecord) {
  TempDir d;
  std::string out;
  ASSERT_EQ(Python(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    for i in range(70000):
        z.writestr(zipfile.ZipInfo("f%05d" % i), b"%d" % i)
)",
                   {d.Lx("big.zip")}, out),
            0)
      << out;
  d.Put("add/new1.txt", "new one");
  d.Put("add2/new2.txt", "new two");
  BuildOptions o;
  o.append = true;
  ASSERT_TRUE(Build(d.Sys("big.zip"), d.Sys("add"), o));
  ASSERT_TRUE(Build(d.Sys("big.zip"), d.Sys("add2"), o));
  const std::string bytes = ReadWholeFile(d.Lx("big.zip"));
  const size_t end = bytes.rfind("PK\x05\x06");
  ASSERT_NE(end, std::string::npos);
  ASSERT_GE(end, 20u + 56u);
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  EXPECT_EQ(platform::UInt32Field{0}.Get(platform::RecordView(p + end - 20, 20)), kZip64LocatorSig);
  const uint64_t recordAt = platform::UInt64Field{8}.Get(platform::RecordView(p + end - 20, 20));
  const platform::RecordView rec(p + recordAt, 56);
  EXPECT_EQ(platform::UInt32Field{0}.Get(rec), kZip64EndRecordSig);
  EXPECT_EQ(platform::UInt64Field{32}.Get(rec), 70002u);
  EXPECT_EQ(platform::UInt16Field{10}.Get(platform::RecordView(p + end, 22)), 0xFFFF);
  ASSERT_EQ(Python("import sys, zipfile\n"
                   "z = zipfile.ZipFile(sys.argv[1])\n"
                   "print(len(z.infolist()), z.read('new2.txt').decode(), z.read('f69999').decode())\n",
                   {d.Lx("big.zip")}, out),
            0)
      << out;
  EXPECT_EQ(out, "70002 new two 69999\n");
  ASSERT_EQ(Extract(d.Sys("big.zip"), d.Sys("out"), "", false, "", "f65536;new1.txt"), 0);
  EXPECT_EQ(Tree(d.Lx("out")), (std::map<std::string, std::string>{{"f65536", "65536"}, {"new1.txt", "new one"}}));
}

// Entries past 4 GiB (behind a sparse block of zeros the writer continues
// as a ZIP): version needed 45, offsets in a ZIP64 extra field, a ZIP64 end
// record; Python and our reader find the entries.
TEST(ArchiveZipTest, LargeOffsetsUseZip64Fields) {
  TempDir d;
  d.Put("big.zip", "");
  ASSERT_EQ(::truncate(d.Lx("big.zip").c_str(), (int64_t(4) << 30) + 5), 0);
  d.Put("src/far.txt", "far away");
  BuildOptions o;
  o.append = true;
  ASSERT_TRUE(Build(d.Sys("big.zip"), d.Sys("src"), o));
  std::string out;
  ASSERT_EQ(Python("import sys, zipfile\n"
                   "z = zipfile.ZipFile(sys.argv[1])\n"
                   "i = z.getinfo('far.txt')\n"
                   "print(i.header_offset, i.extract_version, z.read(i).decode())\n",
                   {d.Lx("big.zip")}, out),
            0)
      << out;
  EXPECT_EQ(out, std::to_string((int64_t(4) << 30) + 5) + " 45 far away\n");
  ASSERT_EQ(Extract(d.Sys("big.zip"), d.Sys("out")), 0);
  EXPECT_EQ(ReadWholeFile(d.Lx("out/far.txt")), "far away");
}

// ---- Names longer than 255 bytes

// Relative paths of deep mail folders: two of 272 bytes that agree in their
// first 255, and one whose 255th byte is a separator (cut there, it would
// name a folder).
const std::string kTwinA = std::string(240, 'f') + "/message-" + std::string(6, 'x') + "-0001-" + std::string(7, 'y') + ".msg";
const std::string kTwinB = std::string(240, 'f') + "/message-" + std::string(6, 'x') + "-0002-" + std::string(7, 'y') + ".msg";
const std::string kSlashAt255 = std::string(254, 'g') + "/h.msg";

std::string WithBackslashes(std::string s) {
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// Ours written, read back whole by our reader, Python's zipfile and
// Info-ZIP's zipinfo, and extracted file by file.
TEST(ArchiveNameTest, LongZipNamesAreWrittenAndReadWhole) {
  ASSERT_EQ(kTwinA.size(), 272u);
  ASSERT_EQ(kTwinA.substr(0, 255), kTwinB.substr(0, 255));
  ASSERT_EQ(kSlashAt255[254], '/');
  TempDir d;
  d.Put("src/" + kTwinA, "first message");
  d.Put("src/" + kTwinB, "second message");
  d.Put("src/" + kSlashAt255, "not a folder");
  std::vector<Added> log;
  ASSERT_TRUE(Build(d.Sys("long.zip"), d.Sys("src"), {}, &log));
  const std::vector<std::string> whole = {WithBackslashes(kTwinA), WithBackslashes(kTwinB),
                                          WithBackslashes(kSlashAt255)};
  ASSERT_EQ(log.size(), 3u);
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_FALSE(log[i].failed) << i;
    EXPECT_EQ(log[i].name, whole[i]) << i;
  }
  EXPECT_EQ(Names(d.Sys("long.zip")), whole);

  std::string out;
  ASSERT_EQ(Python("import sys, zipfile\n"
                   "for i in zipfile.ZipFile(sys.argv[1]).infolist(): print(i.filename)\n",
                   {d.Lx("long.zip")}, out),
            0)
      << out;
  EXPECT_EQ(out, kTwinA + "\n" + kTwinB + "\n" + kSlashAt255 + "\n");
  ASSERT_EQ(RunProgram({"/usr/bin/zipinfo", "-1", d.Lx("long.zip")}, out), 0) << out;
  EXPECT_EQ(out, kTwinA + "\n" + kTwinB + "\n" + kSlashAt255 + "\n");

  ASSERT_EQ(Extract(d.Sys("long.zip"), d.Sys("out")), 0);
  EXPECT_EQ(Tree(d.Lx("out")), Tree(d.Lx("src")));
}

// Python's zipfile writes long names (one with "/" as its 255th byte); our
// reader and extraction take them whole.
TEST(ArchiveNameTest, LongNamesOfPythonZipAreReadWhole) {
  TempDir d;
  std::string out;
  ASSERT_EQ(Python("import sys, zipfile\n"
                   "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                   "    for name in sys.argv[2:]: z.writestr(name, 'content of ' + name[-12:])\n",
                   {d.Lx("py.zip"), kTwinA, kTwinB, kSlashAt255}, out),
            0)
      << out;
  EXPECT_EQ(Names(d.Sys("py.zip")), (std::vector<std::string>{WithBackslashes(kTwinA), WithBackslashes(kTwinB),
                                                               WithBackslashes(kSlashAt255)}));
  ASSERT_EQ(Extract(d.Sys("py.zip"), d.Sys("out")), 0);
  auto Content = [](const std::string& name) { return "content of " + name.substr(name.size() - 12); };
  EXPECT_EQ(Tree(d.Lx("out")), (std::map<std::string, std::string>{
                                   {kTwinA, Content(kTwinA)}, {kTwinB, Content(kTwinB)}, {kSlashAt255, Content(kSlashAt255)}}));
}

// A name longer than the format holds (a container's 255 bytes, a ZIP's
// 65535) fails its entry through the callback, with its whole name, and
// the build answers false; the other files go in under their own names and
// nothing is stored under a shorter one.
TEST(ArchiveNameTest, ANameTheFormatCannotHoldFailsItsEntry) {
  struct Source {
    std::string path;  // below the source folder
    bool fits;
  };
  struct Case {
    int format;
    std::string prefix;
    std::vector<Source> files;  // in the walk's order
  };
  const std::string zipPrefix = std::string(65529, 'p') + "\\";  // with "a.txt": exactly 65535 bytes
  const Case cases[] = {
      {1, "", {{std::string(255, 'a'), true}, {"d/" + std::string(254, 'b'), false}, {kTwinA, false}}},
      {0, zipPrefix, {{"a.txt", true}, {"ab.txt", false}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(n));
    TempDir d;
    for (const Source& f : c.files) d.Put("src/" + f.path, "data of " + f.path.substr(0, 4));
    BuildOptions o;
    o.format = c.format;
    o.prefix = c.prefix;
    std::vector<Added> log;
    EXPECT_FALSE(Build(d.Sys("a" + std::to_string(n++)), d.Sys("src"), o, &log));
    std::vector<std::string> stored;
    ASSERT_EQ(log.size(), c.files.size());
    for (size_t i = 0; i < c.files.size(); ++i) {
      const std::string name = c.prefix + WithBackslashes(c.files[i].path);
      EXPECT_EQ(log[i].failed, !c.files[i].fits) << i;
      EXPECT_EQ(log[i].name, name) << i;
      if (c.files[i].fits) stored.push_back(name);
    }
    // The archive was completed with the files that fit.
    EXPECT_EQ(Names(d.Sys("a" + std::to_string(n - 1))), stored);
    if (c.format == 1) {
      ASSERT_EQ(Extract(d.Sys("a" + std::to_string(n - 1)), d.Sys("out")), 0);
      EXPECT_EQ(Tree(d.Lx("out")), (std::map<std::string, std::string>{{c.files[0].path, "data of aaaa"}}));
    }
  }
}

// ---- Lists and filters

TEST(ArchiveListTest, KeepAndExtractLists) {
  TempDir d;
  d.Put("src/config.dat", "new config");
  d.Put("src/path.dat", "new path");
  d.Put("src/other.txt", "new other");
  ASSERT_TRUE(Build(d.Sys("x.zip"), d.Sys("src")));
  auto Reset = [&] {
    d.Put("t/config.dat", "old config");
    d.Put("t/path.dat", "old path");
  };
  // No overwrite, no keepList: existing files stay, missing ones come.
  Reset();
  ASSERT_EQ(Extract(d.Sys("x.zip"), d.Sys("t")), 0);
  EXPECT_EQ(Tree(d.Lx("t")), (std::map<std::string, std::string>{
                                 {"config.dat", "old config"}, {"path.dat", "old path"}, {"other.txt", "new other"}}));
  // keepList: every existing file is replaced except those named (any case).
  Reset();
  ASSERT_EQ(Extract(d.Sys("x.zip"), d.Sys("t"), "", false, ";Config.DAT;"), 0);
  EXPECT_EQ(ReadWholeFile(d.Lx("t/config.dat")), "old config");
  EXPECT_EQ(ReadWholeFile(d.Lx("t/path.dat")), "new path");
  // overwriteAll replaces everything.
  Reset();
  ASSERT_EQ(Extract(d.Sys("x.zip"), d.Sys("t"), "", true, ";config.dat;"), 0);
  EXPECT_EQ(ReadWholeFile(d.Lx("t/config.dat")), "new config");
  // extractList: only the entries named.
  ASSERT_EQ(Extract(d.Sys("x.zip"), d.Sys("only"), "", false, "", " PATH.dat ; "), 0);
  EXPECT_EQ(Tree(d.Lx("only")), (std::map<std::string, std::string>{{"path.dat", "new path"}}));
  // The plain helpers.
  EXPECT_TRUE(ShouldExtractFile(d.Sys("t/missing"), "missing", ""));
  EXPECT_FALSE(ShouldExtractFile(d.Sys("t/path.dat"), "path.dat", ""));
  EXPECT_TRUE(ShouldExtractFile(d.Sys("t/path.dat"), "path.dat", ";config.dat;"));
  EXPECT_FALSE(ShouldExtractFile(d.Sys("t/path.dat"), "Path.dat", ";x;PATH.DAT;"));
  EXPECT_TRUE(IsNameInList("Dir\\A.txt", {"dir\\a.txt"}));
  EXPECT_FALSE(IsNameInList("a.txt", {"dir\\a.txt"}));
  EXPECT_EQ(NormalizeArchivePath("a/b\\c/"), "a\\b\\c\\");
  EXPECT_EQ(ExtractArchiveCode(d.Sys("missing.zip"), d.Sys("t"), "", "", false, true), 3);
  EXPECT_EQ(ExtractArchiveCode(d.Sys("x.zip"), d.Sys("code"), "", "", false, true), 0);
}

// Without utf8Names the name arguments are Windows-1252; inside the archive
// names are UTF-8.
TEST(ArchiveListTest, CodePageArguments) {
  TempDir d;
  d.Put("src/a.txt", "a");
  int code = -1;
  ASSERT_TRUE(BuildArchive(d.Sys("x.zip"), d.Sys("src"), false, "\xE9t\xE9\\", "", true, 0, 0, false, "", 0, 2, false,
                           nullptr, nullptr, false));
  EXPECT_EQ(Names(d.Sys("x.zip")), (std::vector<std::string>{"\xC3\xA9t\xC3\xA9\\a.txt"}));
  ASSERT_TRUE(ExtractArchive(d.Sys("x.zip"), d.Sys("out\xE9"), code, false, "", "\xE9T\xE9\\A.TXT", "", false));
  EXPECT_EQ(ReadWholeFile(d.Lx("out\xC3\xA9/\xC3\xA9t\xC3\xA9/a.txt")), "a");
}

TEST(ArchiveFilterTest, MaskExclusionsHiddenSizeAndAge) {
  TempDir d;
  // Now is 2025-06-15 12:00 UTC on the fake clock.
  const int64_t now = 1749988800;
  platform::FakeClock clock(now * 1000000);
  platform::ScopedClock use(clock);
  for (const char* f : {"src/a.txt", "src/B.TXT", "src/x.log", "src/logs/x.log", "src/logs/y.txt",
                        "src/.hidden.txt", "src/.dir/in.txt", "src/big.txt"})
    d.Put(f, "12345");
  d.Put("src/big.txt", std::string(1000, 'b'));
  for (const char* f : {"src/a.txt", "src/B.TXT", "src/x.log", "src/logs/x.log", "src/logs/y.txt",
                        "src/.hidden.txt", "src/.dir/in.txt"})
    SetAge(d, f, now - 10 * 86400);
  SetAge(d, "src/big.txt", now - 40 * 86400);
  struct Case {
    const char* source;  // below the temporary folder
    BuildOptions options;
    std::vector<std::string> names;
  };
  auto O = [](auto set) {
    BuildOptions o;
    set(o);
    return o;
  };
  const Case cases[] = {
      {"src", {}, {"B.TXT", "a.txt", "big.txt", "logs\\x.log", "logs\\y.txt", "x.log"}},
      {"src", O([](BuildOptions& o) { o.recursive = false; }), {"B.TXT", "a.txt", "big.txt", "x.log"}},
      // The mask is case-sensitive.
      {"src/*.txt", O([](BuildOptions& o) { o.recursive = false; }), {"a.txt", "big.txt"}},
      {"src/*.txt", {}, {"a.txt", "big.txt", "logs\\y.txt"}},
      {"src/a.txt", {}, {"a.txt"}},
      // Hidden files and folders.
      {"src",
       O([](BuildOptions& o) { o.includeHidden = true; }),
       {".dir\\in.txt", ".hidden.txt", "B.TXT", "a.txt", "big.txt", "logs\\x.log", "logs\\y.txt", "x.log"}},
      // Exclusions: without "\" against the lower-cased name, with "\"
      // against the relative path.
      {"src", O([](BuildOptions& o) { o.exclusions = "X.LOG; b.txt"; }), {"a.txt", "big.txt", "logs\\y.txt"}},
      {"src", O([](BuildOptions& o) { o.exclusions = "logs\\*"; }), {"B.TXT", "a.txt", "big.txt", "x.log"}},
      {"src", O([](BuildOptions& o) { o.exclusions = "*\\x.log"; }), {"B.TXT", "a.txt", "big.txt", "logs\\y.txt", "x.log"}},
      // Size.
      {"src", O([](BuildOptions& o) { o.sizeLimit = 999; }), {"B.TXT", "a.txt", "logs\\x.log", "logs\\y.txt", "x.log"}},
      {"src", O([](BuildOptions& o) { o.sizeLimit = 1000; }), {"B.TXT", "a.txt", "big.txt", "logs\\x.log", "logs\\y.txt", "x.log"}},
      // Age: 30 only newer files, -30 only older ones.
      {"src", O([](BuildOptions& o) { o.ageDays = 30; }), {"B.TXT", "a.txt", "logs\\x.log", "logs\\y.txt", "x.log"}},
      {"src", O([](BuildOptions& o) { o.ageDays = -30; }), {"big.txt"}},
      {"src", O([](BuildOptions& o) { o.ageDays = -5; }), {"B.TXT", "a.txt", "big.txt", "logs\\x.log", "logs\\y.txt", "x.log"}},
      {"src", O([](BuildOptions& o) { o.ageDays = 5; }), {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string arc = d.Sys("f" + std::to_string(n++) + ".zip");
    std::vector<Added> log;
    ASSERT_TRUE(Build(arc, d.Sys(c.source), c.options, &log)) << n;
    std::vector<std::string> names = Names(arc);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names) << "case " << n - 1;
    EXPECT_EQ(log.size(), c.names.size());
  }
}

// ---- Mended faults

// Hostile names written by Python: none reaches outside the target.
TEST(ArchiveSafetyTest, NamesLeavingTheTargetFailWithCode3) {
  TempDir d;
  const std::vector<std::string> hostile = {"../evil.txt", "..\\evil.txt", "/tmp/abs-evil.txt",
                                            "\\abs-evil.txt", "C:\\evil.txt", "a/../../evil.txt",
                                            "a\\..\\..\\evil.txt", "./../evil.txt", "a/b/../../../evil.txt"};
  for (size_t i = 0; i < hostile.size(); ++i) {
    std::string out;
    const std::string arc = d.Lx("h" + std::to_string(i) + ".zip");
    ASSERT_EQ(Python("import sys, zipfile\n"
                     "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                     "    z.writestr('fine.txt', b'fine')\n"
                     "    z.writestr(zipfile.ZipInfo(sys.argv[2]), b'evil')\n",
                     {arc, hostile[i]}, out),
              0)
        << out;
    fs::create_directories(d.Lx("base/t"));
    EXPECT_EQ(Extract(d.Sys("h" + std::to_string(i) + ".zip"), d.Sys("base/t")), 3) << hostile[i];
    EXPECT_EQ(ReadWholeFile(d.Lx("base/t/fine.txt")), "fine") << "earlier entries stay";
    EXPECT_FALSE(fs::exists(d.Lx("base/evil.txt"))) << hostile[i];
    EXPECT_FALSE(fs::exists(d.Lx("evil.txt")));
    EXPECT_FALSE(fs::exists("/tmp/abs-evil.txt"));
    fs::remove_all(d.Lx("base"));
  }
  // A wider allowed root admits "..\" names that stay inside it (the
  // backup restore), and still refuses those that leave it.
  d.Put("src/x.txt", "spam");
  BuildOptions o;
  o.prefix = "..\\spam\\";
  ASSERT_TRUE(Build(d.Sys("spam.zip"), d.Sys("src"), o));
  fs::create_directories(d.Lx("inst/config"));
  EXPECT_EQ(Extract(d.Sys("spam.zip"), d.Sys("inst/config")), 3);
  EXPECT_FALSE(fs::exists(d.Lx("inst/spam")));
  ASSERT_EQ(Extract(d.Sys("spam.zip"), d.Sys("inst/config"), "", false, "", "", d.Sys("inst")), 0);
  EXPECT_EQ(ReadWholeFile(d.Lx("inst/spam/x.txt")), "spam");
  o.prefix = "..\\..\\";
  ASSERT_TRUE(Build(d.Sys("up.zip"), d.Sys("src"), o));
  EXPECT_EQ(Extract(d.Sys("up.zip"), d.Sys("inst/config"), "", false, "", "", d.Sys("inst")), 3);
  EXPECT_FALSE(fs::exists(d.Lx("x.txt")));
}

// A symbolic link inside the target tree is never followed: not as a
// folder on the way, and not as the file itself (the link is replaced by a
// regular file; its target stays).
TEST(ArchiveSafetyTest, LinksInTargetPathsAreNotFollowed) {
  TempDir d;
  d.Put("src/sub/f.txt", "through the link");
  d.Put("src/g.txt", "the file");
  ASSERT_TRUE(Build(d.Sys("a.zip"), d.Sys("src")));
  d.Put("outside/keep.txt", "outside");
  fs::create_directories(d.Lx("t"));
  fs::create_directory_symlink(d.Lx("outside"), d.Lx("t/sub"));
  fs::create_symlink(d.Lx("outside/keep.txt"), d.Lx("t/g.txt"));
  // Overwriting is on: the file link is replaced, the folder link refused.
  EXPECT_EQ(Extract(d.Sys("a.zip"), d.Sys("t"), "", true), 3);
  EXPECT_FALSE(fs::exists(d.Lx("outside/f.txt")));
  EXPECT_EQ(ReadWholeFile(d.Lx("outside/keep.txt")), "outside");
  // g.txt comes first (sorted): a regular file now, the outside file kept.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(d.Lx("t/g.txt"))));
  EXPECT_EQ(ReadWholeFile(d.Lx("t/g.txt")), "the file");
}

// The writer's walk: links (to files and folders) are neither followed nor
// archived, and a listed name holding "\" (it would read as folders inside
// the archive) is reported as failed, not written.
TEST(ArchiveSafetyTest, WalkSkipsLinksAndReportsBackslashNames) {
  TempDir d;
  d.Put("src/a.txt", "a");
  d.Put("src/x\\..\\..\\evil.txt", "evil");
  d.Put("outside/secret.txt", "secret");
  fs::create_symlink(d.Lx("outside/secret.txt"), d.Lx("src/link.txt"));
  fs::create_directory_symlink(d.Lx("outside"), d.Lx("src/linkdir"));
  std::vector<Added> log;
  ASSERT_TRUE(Build(d.Sys("a.zip"), d.Sys("src"), {}, &log));
  EXPECT_EQ(Names(d.Sys("a.zip")), (std::vector<std::string>{"a.txt"}));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(log[0].failed);
  EXPECT_TRUE(log[1].failed);
  EXPECT_EQ(log[1].name, "x\\..\\..\\evil.txt");
}

// A damaged entry never cuts short the file it would replace.
TEST(ArchiveSafetyTest, ExistingFileSurvivesABadEntry) {
  TempDir d;
  d.Put("src/config.dat", std::string(4000, 'n'));
  ASSERT_TRUE(Build(d.Sys("a.zip"), d.Sys("src")));
  std::string bytes = ReadWholeFile(d.Lx("a.zip"));
  bytes[30 + 10 + 5] ^= 0x55;  // inside the deflate data
  d.Put("bad.zip", bytes);
  d.Put("t/config.dat", "precious old content");
  EXPECT_EQ(Extract(d.Sys("bad.zip"), d.Sys("t"), "", true), 2);
  EXPECT_EQ(ReadWholeFile(d.Lx("t/config.dat")), "precious old content");
  EXPECT_EQ(Tree(d.Lx("t")).size(), 1u) << "no temporary file left";
  // The same with a wrong password on an encrypted container.
  BuildOptions o;
  o.format = 1;
  o.password = "pw";
  ASSERT_TRUE(Build(d.Sys("c.qza"), d.Sys("src"), o));
  EXPECT_EQ(Extract(d.Sys("c.qza"), d.Sys("t"), "bad", true), 2);
  EXPECT_EQ(ReadWholeFile(d.Lx("t/config.dat")), "precious old content");
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

// Extracted files are 0600 and the folders an extraction makes 0700 (the
// target and its missing parents included), whatever the umask: a restore
// stages settings with stored passwords this way. A replaced file takes the
// new mode; an existing folder keeps its own.
TEST(ArchiveSafetyTest, ExtractedFilesAndFoldersAreTheOwnersOnly) {
  TempDir d;
  d.Put("src/a.txt", "a");
  d.Put("src/sub/deep/b.txt", "b");
  ASSERT_TRUE(Build(d.Sys("ours.zip"), d.Sys("src")));
  BuildOptions container;
  container.format = 1;
  ASSERT_TRUE(Build(d.Sys("ours.qza"), d.Sys("src"), container));
  std::string out;
  ASSERT_EQ(Python("import sys, zipfile\n"
                   "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                   "    z.writestr('empty/', b'')\n"
                   "    z.writestr('x/y.txt', b'y')\n",
                   {d.Lx("py.zip")}, out),
            0)
      << out;
  struct UmaskZero {
    mode_t old = ::umask(0);
    ~UmaskZero() { ::umask(old); }
  } umaskZero;
  for (const std::string name : {"ours.zip", "ours.qza", "py.zip"}) {
    SCOPED_TRACE(name);
    // Neither the target nor its parent exists yet.
    ASSERT_EQ(Extract(d.Sys(name), d.Sys("new-" + name + "/t")), 0);
    const std::string top = d.Lx("new-" + name);
    EXPECT_EQ(ModeOf(top), 0700u);
    size_t entries = 0;
    for (const auto& e : fs::recursive_directory_iterator(top)) {
      ++entries;
      EXPECT_EQ(ModeOf(e.path().string()), e.is_directory() ? 0700u : 0600u) << e.path();
    }
    EXPECT_GE(entries, 4u);
  }
  // An existing folder of 0755 and an existing file of 0644 in it.
  d.Put("open/a.txt", "old");
  ASSERT_EQ(::chmod(d.Lx("open").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(d.Lx("open/a.txt").c_str(), 0644), 0);
  ASSERT_EQ(Extract(d.Sys("ours.zip"), d.Sys("open"), "", true), 0);
  EXPECT_EQ(ReadWholeFile(d.Lx("open/a.txt")), "a");
  EXPECT_EQ(ModeOf(d.Lx("open")), 0755u);
  EXPECT_EQ(ModeOf(d.Lx("open/a.txt")), 0600u);
  EXPECT_EQ(ModeOf(d.Lx("open/sub")), 0700u);
  EXPECT_EQ(ModeOf(d.Lx("open/sub/deep/b.txt")), 0600u);
}

// A walk that fails half-way (here: the callback gives up) still writes the
// central directory: the archive holds what was added and stays readable,
// also after an append; deleteAfter deletes only what the finished archive
// holds.
TEST(ArchiveSafetyTest, FailedWalkLeavesReadableArchive) {
  TempDir d;
  d.Put("first/old.txt", "old");
  ASSERT_TRUE(Build(d.Sys("a.zip"), d.Sys("first")));
  for (const char* f : {"src/1.txt", "src/2.txt", "src/3.txt", "src/4.txt"}) d.Put(f, f);
  int calls = 0;
  TArchiveCallback giveUp = [&](bool, const std::string&, const TArchiveEntryInfo&, void*, int32_t) {
    if (++calls == 2) throw std::runtime_error("cancelled");
  };
  EXPECT_FALSE(BuildArchive(d.Sys("a.zip"), d.Sys("src"), true, "", "", true, 0, 0, true, "", 0, 2, false, giveUp));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Names(d.Sys("a.zip")), (std::vector<std::string>{"old.txt", "1.txt", "2.txt"}));
  std::string out;
  EXPECT_EQ(RunProgram({"/usr/bin/unzip", "-t", d.Lx("a.zip")}, out), 0) << out;
  EXPECT_FALSE(fs::exists(d.Lx("src/1.txt")));
  EXPECT_FALSE(fs::exists(d.Lx("src/2.txt")));
  EXPECT_TRUE(fs::exists(d.Lx("src/3.txt")));

  // When the archive cannot be completed (its name is a folder), nothing is
  // deleted.
  fs::create_directories(d.Lx("dirname.zip"));
  BuildOptions o;
  o.deleteAfter = true;
  EXPECT_FALSE(Build(d.Sys("dirname.zip"), d.Sys("src"), o));
  EXPECT_TRUE(fs::exists(d.Lx("src/3.txt")));
  EXPECT_TRUE(fs::is_directory(d.Lx("dirname.zip")));
}

// A file of 4 GiB (sparse) is refused through the callback; the others go
// in and the archive is whole.
TEST(ArchiveSafetyTest, FourGigabyteFileRefused) {
  TempDir d;
  d.Put("src/a.txt", "small");
  d.Put("src/huge.bin", "");
  ASSERT_EQ(::truncate(d.Lx("src/huge.bin").c_str(), int64_t(4) << 30), 0);
  d.Put("src/z.txt", "last");
  std::vector<Added> log;
  ASSERT_TRUE(Build(d.Sys("a.zip"), d.Sys("src"), {}, &log));
  ASSERT_EQ(log.size(), 3u);
  EXPECT_FALSE(log[0].failed);
  EXPECT_TRUE(log[1].failed);
  EXPECT_EQ(log[1].name, "huge.bin");
  EXPECT_FALSE(log[2].failed);
  EXPECT_EQ(Names(d.Sys("a.zip")), (std::vector<std::string>{"a.txt", "z.txt"}));
  std::string out;
  EXPECT_EQ(RunProgram({"/usr/bin/unzip", "-t", d.Lx("a.zip")}, out), 0) << out;
}

// A local header stating 1000 bytes whose stream inflates to 10 MB: the
// inflater stops past the declared size and the entry fails with code 2.
TEST(ArchiveSafetyTest, InflateStopsPastDeclaredSize) {
  TempDir d;
  std::string out;
  ASSERT_EQ(Python(R"(
import sys, zipfile, zlib
c = zlib.compressobj(9, zlib.DEFLATED, -15)
bomb = c.compress(bytes(10 << 20)) + c.flush()
zi = zipfile.ZipInfo("bomb.bin")
zi.compress_type = zipfile.ZIP_DEFLATED
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr(zi, bytes(1000))
data = open(sys.argv[1], "rb").read()
raw = zlib.compressobj(9, zlib.DEFLATED, -15)
small = raw.compress(bytes(1000)) + raw.flush()
# Put the bomb in place of the small stream; patch both compressed sizes.
import struct
data = data.replace(small, bomb)
data = data.replace(struct.pack("<I", len(small)), struct.pack("<I", len(bomb)))
open(sys.argv[1], "wb").write(data)
)",
                   {d.Lx("bomb.zip")}, out),
            0)
      << out;
  EXPECT_EQ(Extract(d.Sys("bomb.zip"), d.Sys("t")), 2);
  EXPECT_FALSE(fs::exists(d.Lx("t/bomb.bin")));
}

// The streaming unpacker gives the same bytes however the stored bytes are
// cut into pieces (one byte at a time splits the ZIP encryption header and
// the deflate stream anywhere), for both formats, plain and encrypted,
// deflated and stored; a wrong password, a wrong CRC and a stream longer
// than its declared size fail with code 2, the last one at the first piece
// past the size.
TEST(ArchiveSafetyTest, UnpackingAPieceAtATimeGivesTheSameBytes) {
  const std::string text = "streamed " + std::string(3000, 'q') + testsupport::RandomBytes(5000, 11);
  for (const uint8_t format : {uint8_t(0), uint8_t(1)})
    for (const std::string password : {"", "pw"})
      for (const bool storedEntry : {false, true}) {
        if (storedEntry && (format == 1 || !password.empty())) continue;
        SCOPED_TRACE(std::to_string(format) + "/" + password + "/" + std::to_string(storedEntry));
        TArchiveHeader header;
        header.Format = format;
        header.Version = kArchiveVersion;
        TArchiveCipher packCipher;
        std::string data = text;
        TArchiveEntryInfo info;
        info.OriginalSize = int32_t(text.size());
        uint16_t method = 8;
        if (storedEntry) {
          info.CRC = CRC32OfString(text);
          info.Flags = 1;
          method = 0;
        } else {
          ASSERT_TRUE(TransformArchiveData(true, password, header, 2, packCipher, data, info));
        }
        for (const size_t piece : {size_t(1), size_t(7), size_t(4096), data.size()}) {
          SCOPED_TRACE(piece);
          const struct {
            const char* what;
            std::string password;
            uint32_t crc;
            int32_t declared;
            int result;
          } cases[] = {
              {"right", password, info.CRC, info.OriginalSize, kArchiveOk},
              {"wrong password", password.empty() ? "" : "PW", info.CRC, info.OriginalSize,
               password.empty() ? kArchiveOk : kArchiveBadData},
              {"wrong CRC", password, info.CRC ^ 1, info.OriginalSize, kArchiveBadData},
              {"declared shorter", password, info.CRC, info.OriginalSize - 1000, kArchiveBadData},
          };
          for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            if (format == 0 && !password.empty() && c.crc != info.CRC) continue;  // the check byte would differ
            TArchiveEntryInfo given = info;
            given.CRC = c.crc;
            given.OriginalSize = c.declared;
            TArchiveCipher cipher;
            std::string out;
            TArchiveEntryUnpacker unpacker(c.password, header, cipher, given, 0, method, data.size(),
                                           [&out](const char* p, size_t n) {
                                             out.append(p, n);
                                             return true;
                                           });
            for (size_t at = 0; at < data.size(); at += piece)
              if (!unpacker.Feed(data.data() + at, std::min(piece, data.size() - at))) break;
            EXPECT_EQ(unpacker.Finish(), c.result);
            if (c.result == kArchiveOk) {
              EXPECT_TRUE(out == text);
            }
            EXPECT_LE(out.size(), size_t(uint32_t(c.declared)));
          }
        }
      }
}

// Damaged archives: every cut of a valid ZIP and container, and garbage,
// give a code and never a crash; nothing appears outside the target.
TEST(ArchiveSafetyTest, DamagedArchivesFailCleanly) {
  TempDir d;
  d.Put("src/a.txt", std::string(300, 'a'));
  d.Put("src/b.txt", testsupport::RandomBytes(200, 9));
  ASSERT_TRUE(Build(d.Sys("ok.zip"), d.Sys("src")));
  BuildOptions o;
  o.format = 1;
  o.password = "pw";
  ASSERT_TRUE(Build(d.Sys("ok.qza"), d.Sys("src"), o));
  for (const char* name : {"ok.zip", "ok.qza"}) {
    const std::string whole = ReadWholeFile(d.Lx(name));
    for (size_t cut = 0; cut < whole.size(); cut += 7) {
      d.Put("cut", whole.substr(0, cut));
      int code = -1;
      ExtractArchive(d.Sys("cut"), d.Sys("t"), code, true, "", "", "pw");
      EXPECT_TRUE(code >= 0 && code <= 3) << name << " " << cut;
    }
    // Flipped bytes all over.
    for (size_t at = 0; at < whole.size(); at += 5) {
      std::string bad = whole;
      bad[at] = char(bad[at] ^ 0xA5);
      d.Put("flip", bad);
      int code = -1;
      ExtractArchive(d.Sys("flip"), d.Sys("t"), code, true, "", "", "pw");
      EXPECT_TRUE(code >= 0 && code <= 3) << name << " " << at;
    }
  }
  for (const auto& g : std::vector<std::string>{"QZAR", std::string("QZAR\xFF\xFF\xFF\xFF", 8),
                                                std::string("QZAR\x09\0\0\0\x01\x07\0\0\0\0\0\0\0", 17),
                                                "PK\x03\x04garbage", std::string("PK\x05\x06", 4) + std::string(18, '\xFF'),
                                                testsupport::RandomBytes(5000, 4)}) {
    d.Put("g", g);
    int code = -1;
    ExtractArchive(d.Sys("g"), d.Sys("t"), code, true, "", "", "");
    EXPECT_TRUE(code >= 0 && code <= 3);
  }
  // Nothing was written beside the target folder.
  const std::set<std::string> known = {"t", "src", "ok.zip", "ok.qza", "cut", "flip", "g"};
  for (const auto& e : fs::directory_iterator(d.path()))
    EXPECT_TRUE(known.count(e.path().filename().string())) << e.path();
}

// Builds and extractions on several threads at once, each with its own
// archive, cipher and directory.
TEST(ArchiveSafetyTest, ThreadsWorkIndependently) {
  TempDir d;
  for (int i = 0; i < 6; ++i) d.Put("src/f" + std::to_string(i), testsupport::RandomBytes(20000, unsigned(i)));
  std::vector<std::thread> threads;
  std::vector<int> codes(8, -1);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      const std::string n = std::to_string(t);
      BuildOptions o;
      o.format = t % 2;
      o.password = "pw" + n;
      if (!Build(d.Sys("a" + n), d.Sys("src"), o)) return;
      int code = -1;
      ExtractArchive(d.Sys("a" + n), d.Sys("out" + n), code, false, "", "", o.password);
      codes[size_t(t)] = code;
    });
  for (auto& t : threads) t.join();
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(codes[size_t(t)], 0) << t;
    EXPECT_EQ(Tree(d.Lx("out" + std::to_string(t))), Tree(d.Lx("src"))) << t;
  }
}

// Random header bytes of ZipCrypto stay within 0-125 and differ per entry;
// the check byte is the CRC's high byte.
TEST(ArchiveZipTest, ZipCryptoHeader) {
  const std::string enc1 = ZipEncryptString("data", "pw", 0xAABBCCDDu);
  const std::string enc2 = ZipEncryptString("data", "pw", 0xAABBCCDDu);
  ASSERT_EQ(enc1.size(), 16u);
  EXPECT_NE(enc1, enc2);
  std::string plain = enc1;
  ZipCryptTransform(plain, "pw", false);
  for (int i = 0; i < 10; ++i) EXPECT_LT(uint8_t(plain[i]), 126) << i;
  EXPECT_EQ(uint8_t(plain[10]), 0xBB);
  EXPECT_EQ(uint8_t(plain[11]), 0xAA);
  EXPECT_EQ(ZipDecryptString(enc1, "pw", 0xAABBCCDDu), "data");
  EXPECT_EQ(ZipDecryptString(enc1, "pw", 0x11BBCCDDu), "");
  EXPECT_EQ(ZipDecryptString("short", "pw", 0), "");
}

}  // namespace
