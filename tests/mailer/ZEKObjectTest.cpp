// The data packager: packages made here checked by Info-ZIP's `unzip -t` and
// Python's zipfile (names, sizes, CRCs, DOS times, ZipCrypto), packages made
// by `zip` and zipfile listed and restored here (folder entries, data
// descriptors, ZipCrypto), replacing and appending, selective restores,
// damaged and hostile packages, the 255-byte name limit, and the object
// through late binding and through the C interface from Python's ctypes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/RestoreJournal.h"
#include "foundation/ArchiveUnit.h"
#include "foundation/FileUnit.h"
#include "mailer/TolvaneCOM.h"
#include "mailer/ZEKObject.h"
#include "platform/Automation.h"
#include "platform/CodePage.h"
#include "platform/FolderHandle.h"
#include "platform/Process.h"
#include "tolvane/automation.h"
#include "support/FolderReads.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

using namespace platform;
using testsupport::ReadWholeFile;
using testsupport::TempDir;

namespace {

namespace zfs = std::filesystem;

// Runs Python with a script and arguments (the sanitizer runtimes loaded
// first in a sanitized build, for scripts that load the library): exit code,
// output in out.
int ZekPython(const std::string& script, const std::vector<std::string>& args, std::string& out,
              const std::vector<std::string>& env = {}) {
  TempDir dir("tolvane-zekpy");
  dir.Put("script.py", script);
  platform::ProcessOptions options;
  options.argv = {"/usr/bin/env"};
  options.argv.insert(options.argv.end(), env.begin(), env.end());
  if (!testsupport::AppendSanitizerChildEnv(options.argv)) return -1;
  options.argv.push_back(testsupport::kPython);
  options.argv.push_back(dir.Lx("script.py"));
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  int code = -1;
  out.clear();
  if (platform::RunAndCapture(options, 60000, out, code) != platform::RunOutcome::Finished) return -1;
  return code;
}

// The listing as Python's zipfile sees a package, in the same form
// (entries in file order, folders left out, "\" separators), after checking
// every entry's CRC (with the password, when one is given as argv[2]).
constexpr const char* kZekReferenceListing = R"PY(
import sys, zipfile
pwd = sys.argv[2].encode("cp1252") if len(sys.argv) > 2 else None
with zipfile.ZipFile(sys.argv[1]) as z:
    if pwd is not None:
        z.setpassword(pwd)
    bad = z.testzip()
    if bad is not None:
        print("bad", bad)
    for i in sorted(z.infolist(), key=lambda i: i.header_offset):
        if i.is_dir():
            continue
        y, mo, d, h, mi, s = i.date_time
        dos = (y - 1980) << 25 | mo << 21 | d << 16 | h << 11 | mi << 5 | s // 2
        if dos >= 1 << 31:
            dos -= 1 << 32
        flags = 1 if i.compress_type == zipfile.ZIP_STORED else 0
        line = "%s;%d;%d;%d;%d;%d\r\n" % (i.filename.replace("/", "\\"), i.compress_size, dos, i.file_size,
                                           flags, i.flag_bits & 1)
        sys.stdout.buffer.write(line.encode("utf-8"))
)PY";

std::string ZekReference(const std::string& package, const std::string& password = "") {
  std::string out;
  std::vector<std::string> args{package};
  if (!password.empty()) args.push_back(password);
  EXPECT_EQ(ZekPython(std::string(kZekReferenceListing).substr(1), args, out), 0) << out;
  return out;
}

std::string ZekListUtf8(const std::string& package) {
  std::string text;
  EXPECT_TRUE(ListPackageFiles(package, text, true)) << package;
  return text;
}

// The entry names of a listing, in order.
std::vector<std::string> ZekNames(const std::string& listing) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < listing.size()) {
    const size_t end = listing.find("\r\n", start);
    if (end == std::string::npos) break;
    const std::string line = listing.substr(start, end - start);
    names.push_back(line.substr(0, line.find(';')));
    start = end + 2;
  }
  return names;
}

class ZEKPackages : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    dir_.Put("src/a.txt", "alpha\n");
    dir_.Put("src/sub/b.bin", testsupport::RandomBytes(5000, 7));
    std::string text;
    for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " of a text that packs well\n";
    dir_.Put("src/sub/deeper/c.txt", text);
    dir_.Put("src/.hidden", "not packed");
    dir_.Put("src/caf\xC3\xA9.txt", "accent");
    // A known time for one file (local time, an even second).
    struct tm t = {};
    t.tm_year = 2021 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 4;
    t.tm_hour = 5;
    t.tm_min = 6;
    t.tm_sec = 8;
    t.tm_isdst = -1;
    struct utimbuf times = {mktime(&t), mktime(&t)};
    ASSERT_EQ(utime(dir_.Lx("src/a.txt").c_str(), &times), 0);
  }

  // The 8-bit system form of a name below the folder (ASCII folders here).
  std::string Sys(const std::string& rel) const { return dir_.Sys(rel); }
  // The Linux form of such a name.
  static std::string LinuxPathOfSys(std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
  }

  TempDir dir_{"tolvane-zek"};
};

TEST_F(ZEKPackages, NewPackageMatchesTheReferenceReaders) {
  const std::string pkg = dir_.Lx("out/pack.zip");  // its folder is made
  ASSERT_TRUE(ZEKAddFiles(Sys("out/pack.zip"), Sys("src")));
  std::string out;
  EXPECT_EQ(testsupport::RunProgram({"/usr/bin/unzip", "-t", "-q", pkg}, out), 0) << out;

  const std::string listing = ZekListUtf8(pkg);
  EXPECT_EQ(listing, ZekReference(pkg));
  // Subfolders included, the hidden file left out; names relative to the folder.
  std::vector<std::string> names = ZekNames(listing);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "caf\xC3\xA9.txt", "sub\\b.bin", "sub\\deeper\\c.txt"}))
      << listing;
  // The 8-bit listing is the same text in Windows-1252.
  EXPECT_EQ(ZEKListFiles(Sys("out/pack.zip")), Utf8ToAnsi(listing));
  // a.txt: deflated, its DOS time its last write (2021-03-04 05:06:08), its
  // size 6, not encrypted; no entry is encrypted.
  const int32_t dos = (2021 - 1980) << 25 | 3 << 21 | 4 << 16 | 5 << 11 | 6 << 5 | 8 / 2;
  const size_t a = listing.find("a.txt;");
  ASSERT_NE(a, std::string::npos) << listing;
  const std::string line = listing.substr(a, listing.find("\r\n", a) - a);
  EXPECT_TRUE(line.ends_with(";" + std::to_string(dos) + ";6;0;0")) << line;
  EXPECT_EQ(listing.find(";1\r\n"), std::string::npos);
}

TEST_F(ZEKPackages, AddFilesReplacesAndAddFilesExAppendsInThePackagesOwnFormat) {
  dir_.Put("second/x.txt", "x");
  dir_.Put("third/y.txt", "why");
  const std::string pkg = Sys("pack.zip");
  ASSERT_TRUE(ZEKAddFiles(pkg, Sys("src")));
  ASSERT_TRUE(ZEKAddFiles(pkg, Sys("second")));
  EXPECT_EQ(ZekNames(ZekListUtf8(dir_.Lx("pack.zip"))), std::vector<std::string>{"x.txt"});

  ASSERT_TRUE(ZEKAddFilesEx(pkg, Sys("third"), "s\xE9same"));
  const std::string listing = ZekListUtf8(dir_.Lx("pack.zip"));
  EXPECT_EQ(ZekNames(listing), (std::vector<std::string>{"x.txt", "y.txt"}));
  // Only the appended entry is encrypted.
  EXPECT_TRUE(listing.find(";0\r\ny.txt;") != std::string::npos && listing.ends_with(";1\r\n")) << listing;
  // zipfile decrypts the appended entry with the password (in Windows-1252)
  // and checks every CRC.
  EXPECT_EQ(ZekReference(dir_.Lx("pack.zip"), "s\xC3\xA9same"), listing);

  // A missing package: AddFilesEx makes a new ZIP.
  ASSERT_TRUE(ZEKAddFilesEx(Sys("new.zip"), Sys("second"), ""));
  EXPECT_EQ(ReadWholeFile(dir_.Lx("new.zip")).substr(0, 4), "PK\x03\x04");

  // A package of the system's own container format grows in that format.
  ASSERT_TRUE(BuildArchive(dir_.Lx("own.pkg"), dir_.Lx("second"), false, "", "", true, 0, 0, false, "", 1, 2, false));
  ASSERT_TRUE(ZEKAddFilesEx(Sys("own.pkg"), Sys("third"), "pw"));
  EXPECT_EQ(ReadWholeFile(dir_.Lx("own.pkg")).substr(0, 4), "QZAR");
  const std::string own = ZekListUtf8(dir_.Lx("own.pkg"));
  EXPECT_EQ(ZekNames(own), (std::vector<std::string>{"x.txt", "y.txt"})) << own;
  EXPECT_TRUE(own.ends_with(";1\r\n")) << own;
  EXPECT_FALSE(ZEKRestoreFiles(Sys("own.pkg"), Sys("own-out")));
  EXPECT_TRUE(ZEKRestoreFilesEx(Sys("own.pkg"), Sys("own-out2"), "", "pw"));
  EXPECT_EQ(ReadWholeFile(dir_.Lx("own-out2/y.txt")), "why");
}

TEST_F(ZEKPackages, RestoreAllSomeAndWithPasswords) {
  ASSERT_TRUE(ZEKAddFiles(Sys("plain.zip"), Sys("src")));
  // All entries into a folder that does not exist yet; an existing file is
  // overwritten.
  dir_.Put("out/a.txt", "old content that is longer");
  ASSERT_TRUE(ZEKRestoreFiles(Sys("plain.zip"), Sys("out")));
  EXPECT_EQ(ReadWholeFile(dir_.Lx("out/a.txt")), "alpha\n");
  EXPECT_EQ(ReadWholeFile(dir_.Lx("out/sub/b.bin")), ReadWholeFile(dir_.Lx("src/sub/b.bin")));
  EXPECT_EQ(ReadWholeFile(dir_.Lx("out/sub/deeper/c.txt")), ReadWholeFile(dir_.Lx("src/sub/deeper/c.txt")));
  EXPECT_EQ(ReadWholeFile(dir_.Lx("out/caf\xC3\xA9.txt")), "accent");
  ASSERT_TRUE(ZEKRestoreFiles(Sys("plain.zip"), Sys("new/deep/out")));
  EXPECT_EQ(ReadWholeFile(dir_.Lx("new/deep/out/a.txt")), "alpha\n");

  ASSERT_TRUE(ZEKAddFilesEx(Sys("locked.zip"), Sys("src"), "pw"));
  struct Case {
    const char* list;
    const char* password;
    bool result;
    std::vector<std::string> restored;  // below the case's own folder
  };
  const Case cases[] = {
      // Another letter case, "\" or "/" in the list; only the entry named.
      {"SUB\\DEEPER\\C.TXT", "pw", true, {"sub/deeper/c.txt"}},
      {"nothing.txt;A.TXT", "pw", true, {"a.txt"}},
      {"", "pw", true, {"a.txt", "sub/b.bin", "sub/deeper/c.txt"}},
      {"a.txt", "", false, {}},    // encrypted, no password
      {"a.txt", "PW", false, {}},  // wrong password
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list + std::string(" / ") + c.password);
    const std::string folder = "ex" + std::to_string(n++);
    EXPECT_EQ(ZEKRestoreFilesEx(Sys("locked.zip"), Sys(folder), c.list, c.password), c.result);
    for (const std::string rel : {"a.txt", "sub/b.bin", "sub/deeper/c.txt"}) {
      const bool wanted = std::find(c.restored.begin(), c.restored.end(), rel) != c.restored.end();
      EXPECT_EQ(zfs::exists(dir_.Lx(folder + "/" + rel)), wanted) << rel;
      if (wanted) {
        EXPECT_EQ(ReadWholeFile(dir_.Lx(folder + "/" + rel)), ReadWholeFile(dir_.Lx("src/" + rel)));
      }
    }
  }
  // RestoreFiles has no password: an encrypted package fails.
  EXPECT_FALSE(ZEKRestoreFiles(Sys("locked.zip"), Sys("ex-all")));
  // A missing package fails.
  EXPECT_FALSE(ZEKRestoreFiles(Sys("missing.zip"), Sys("ex-missing")));
}

// Packages from Info-ZIP's zip (folder entries, ZipCrypto) and from zipfile
// writing to a pipe (sizes only in data descriptors and the directory).
TEST_F(ZEKPackages, ListsAndRestoresPackagesOfOtherWriters) {
  std::string out;
  ASSERT_EQ(testsupport::RunProgram({"/bin/sh", "-c", "cd '" + dir_.Lx("src") + "' && /usr/bin/zip -q -r -P zz '" +
                                                          dir_.Lx("info.zip") + "' sub a.txt"},
                                    out),
            0)
      << out;
  const std::string info = ZekListUtf8(dir_.Lx("info.zip"));
  EXPECT_EQ(info, ZekReference(dir_.Lx("info.zip"), "zz"));
  EXPECT_EQ(ZekNames(info), (std::vector<std::string>{"sub\\b.bin", "sub\\deeper\\c.txt", "a.txt"})) << info;
  EXPECT_TRUE(ZEKRestoreFilesEx(Sys("info.zip"), Sys("info-out"), "", "zz"));
  EXPECT_EQ(ReadWholeFile(dir_.Lx("info-out/sub/deeper/c.txt")), ReadWholeFile(dir_.Lx("src/sub/deeper/c.txt")));

  const char* streamed = R"PY(
import sys, zipfile
class Pipe:
    def __init__(self, f): self.f, self.n = f, 0
    def write(self, b): self.n += len(b); return self.f.write(b)
    def tell(self): return self.n
    def flush(self): self.f.flush()
with open(sys.argv[1], "wb") as raw:
    with zipfile.ZipFile(Pipe(raw), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("dir/", b"")
        z.writestr("dir/one.txt", b"one " * 100)
        z.writestr(zipfile.ZipInfo("two.bin", (2024, 12, 31, 23, 59, 58)), bytes(range(256)))
with zipfile.ZipFile(sys.argv[1]) as z:
    print(sum(i.flag_bits & 8 for i in z.infolist()))
)PY";
  ASSERT_EQ(ZekPython(std::string(streamed).substr(1), {dir_.Lx("stream.zip")}, out), 0) << out;
  EXPECT_EQ(out, "24\n");  // every entry has a data descriptor
  const std::string stream = ZekListUtf8(dir_.Lx("stream.zip"));
  EXPECT_EQ(stream, ZekReference(dir_.Lx("stream.zip")));
  EXPECT_EQ(ZekNames(stream), (std::vector<std::string>{"dir\\one.txt", "two.bin"}));
  EXPECT_TRUE(ZEKRestoreFiles(Sys("stream.zip"), Sys("stream-out")));
  EXPECT_EQ(ReadWholeFile(dir_.Lx("stream-out/two.bin")).size(), 256u);
}

TEST_F(ZEKPackages, DamagedAndMissingPackagesListWhatTheyCan) {
  const char* make = R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    for n in ("first.txt", "second.txt", "third.txt"):
        z.writestr(n, n.encode() * 10)
with zipfile.ZipFile(sys.argv[1]) as z:
    print(z.getinfo("third.txt").header_offset)
)PY";
  std::string out;
  ASSERT_EQ(ZekPython(std::string(make).substr(1), {dir_.Lx("three.zip")}, out), 0) << out;
  const size_t third = std::stoul(out);
  const std::string whole = ReadWholeFile(dir_.Lx("three.zip"));
  const std::string full = ZekListUtf8(dir_.Lx("three.zip"));
  ASSERT_EQ(ZekNames(full), (std::vector<std::string>{"first.txt", "second.txt", "third.txt"}));
  const std::string firstTwo = full.substr(0, full.find("third.txt"));

  struct Case {
    const char* name;
    std::string bytes;
    std::string listing;
    bool restores;
  };
  std::string badSize = whole;  // the third header's name length runs past the end
  badSize[third + 26] = char(0xFF);
  badSize[third + 27] = char(0xFF);
  const Case cases[] = {
      {"cut in the third header", whole.substr(0, third + 10), firstTwo, false},
      {"cut in the third entry's data", whole.substr(0, third + 30 + 9 + 5), full, false},
      {"third header damaged", badSize, firstTwo, false},
      {"empty file", "", "", true},  // an empty package: nothing to restore
      {"plain text", "hello world, no package here", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Put("damaged.zip", c.bytes);
    std::string text = "stale";
    EXPECT_TRUE(ListPackageFiles(dir_.Lx("damaged.zip"), text, true));
    EXPECT_EQ(text, c.listing);
    EXPECT_EQ(ZEKRestoreFiles(Sys("damaged.zip"), Sys("damaged-out")), c.restores);
  }
  // A missing package and a folder: false and "" (ListFiles: "").
  for (const std::string& name : {dir_.Lx("missing.zip"), dir_.Lx("src")}) {
    std::string text = "stale";
    EXPECT_FALSE(ListPackageFiles(name, text, true)) << name;
    EXPECT_EQ(text, "");
  }
  EXPECT_EQ(ZEKListFiles(Sys("missing.zip")), "");
  EXPECT_EQ(ZEKListFiles(""), "");
}

// Read system calls this process has made so far (the kernel's count).
uint64_t ZekReadCalls() {
  const std::string io = ReadWholeFile("/proc/self/io");
  const size_t at = io.find("syscr: ");
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

// A package of count small deflated entries written with the writer's own
// pieces; every bigEvery-th entry is instead bigSize random bytes, stored.
void ZekWriteManyEntries(const std::string& path, int count, int bigEvery, size_t bigSize) {
  platform::File f;
  ASSERT_EQ(f.Open(path, true, platform::FileAccess::Write, platform::FileCreate::CreateOrTruncate), 0);
  std::string central;
  TArchiveHeader header;
  header.Format = 0;
  TArchiveCipher cipher;
  for (int i = 0; i < count; ++i) {
    const bool big = bigEvery > 0 && i % bigEvery == bigEvery - 1;
    std::string data = big ? testsupport::RandomBytes(bigSize, unsigned(i)) : "entry " + std::to_string(i) + "\n";
    TArchiveEntryInfo info;
    info.FileDate = 0x5A6B1234;
    info.OriginalSize = int32_t(data.size());
    ASSERT_TRUE(TransformArchiveData(true, "", header, big ? 0 : 2, cipher, data, info));
    const std::string name = "folder" + std::to_string(i % 10) + "\\file" + std::to_string(i) + ".txt";
    ASSERT_TRUE(WriteZipLocalHeader(f, name, info, central, uint32_t(data.size())));
    ASSERT_EQ(f.Write(data.data(), data.size()), 0);
  }
  ASSERT_TRUE(WriteZipCentralDirectory(f, "", TZip64EndRecord(), central, uint64_t(count), false));
  ASSERT_EQ(f.Close(), 0);
}

// Listing and restoring read the package a block at a time, not a read (and
// several seeks) per entry; large entries among small ones change nothing
// in what is listed or restored.
TEST_F(ZEKPackages, ListingAndRestoringReadThePackageInBlocks) {
  constexpr int kEntries = 3000;
  ZekWriteManyEntries(dir_.Lx("many.zip"), kEntries, 700, 300000);
  uint64_t before = ZekReadCalls();
  const std::string listing = ZekListUtf8(dir_.Lx("many.zip"));
  const uint64_t listReads = ZekReadCalls() - before;
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), kEntries);
  EXPECT_EQ(listing, ZekReference(dir_.Lx("many.zip")));
  EXPECT_LT(listReads, uint64_t(kEntries / 50)) << listReads << " reads";

  constexpr int kRestored = 400;
  ZekWriteManyEntries(dir_.Lx("some.zip"), kRestored, 150, 200000);
  before = ZekReadCalls();
  EXPECT_TRUE(ZEKRestoreFiles(Sys("some.zip"), Sys("some-out")));
  const uint64_t restoreReads = ZekReadCalls() - before;
  EXPECT_LT(restoreReads, uint64_t(kRestored / 10)) << restoreReads << " reads";
  EXPECT_EQ(ReadWholeFile(dir_.Lx("some-out/folder9/file399.txt")), "entry 399\n");
  EXPECT_EQ(ReadWholeFile(dir_.Lx("some-out/folder9/file149.txt")), testsupport::RandomBytes(200000, 149));
}

// Another account's loop over a folder being packed: each file swapped for
// a link to a secret outside the folder and back, and a folder swapped for
// a link to a folder of secrets and back, as fast as it can, until killed.
// It writes "ready" once it has gone round once.
constexpr const char* kZekSwapper = R"PY(
import os, sys
box, secret, vault, count, ready = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
aside = box + "-aside"
os.mkdir(aside)
first = True
while True:
    for i in range(count):
        f = os.path.join(box, "f%02d.txt" % i)
        link, keep = os.path.join(aside, "l%d" % i), os.path.join(aside, "k%d" % i)
        os.symlink(secret, link)
        os.rename(f, keep)
        os.rename(link, f)
        os.rename(keep, f)
    d, dkeep, dlink = os.path.join(box, "d"), os.path.join(aside, "d"), os.path.join(aside, "dl")
    os.symlink(vault, dlink)
    os.rename(d, dkeep)
    os.rename(dlink, d)
    os.unlink(d)
    os.rename(dkeep, d)
    if first:
        open(ready, "w").close()
        first = False
)PY";

// A file (or a folder on the way to one) swapped for a link between the
// listing and the read never brings the link's target into a package or a
// folder copy: every file is opened once without following a link and
// read from that open. The swapping runs in another process for a fixed
// number of packages; whatever the timing, the secret must never appear.
TEST_F(ZEKPackages, AFileSwappedForALinkNeverBringsItsTargetIn) {
  constexpr int kFiles = 40;
  constexpr int kRounds = 25;
  const std::string secret = "SECRET-" + std::to_string(::getpid()) + "-NEVER-PACKED";
  dir_.Put("secret.txt", secret);
  ASSERT_EQ(chmod(dir_.Lx("secret.txt").c_str(), 0600), 0);
  dir_.Put("vault/e/x.txt", secret);
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "box/f%02d.txt", i);
    dir_.Put(name, "public file " + std::to_string(i));
  }
  dir_.Put("box/d/e/x.txt", "public deep file");
  dir_.Put("box/stable.txt", "never swapped");
  dir_.Put("swapper.py", std::string(kZekSwapper).substr(1));

  platform::ProcessOptions options;
  options.argv = {testsupport::kPython, dir_.Lx("swapper.py"), dir_.Lx("box"), dir_.Lx("secret.txt"),
                  dir_.Lx("vault"), std::to_string(kFiles), dir_.Lx("ready")};
  options.stdOut = options.stdErr = platform::kStdNull;
  platform::ChildProcess swapper;
  ASSERT_TRUE(swapper.Start(options)) << swapper.Error();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return zfs::exists(dir_.Lx("ready")); }))
      << "the swapping process did not start";

  // Nothing here is about the disk: flushes are left out, so the rounds
  // cost what the walks cost.
  platform::FileSyscallTable().fsync = [](int) { return 0; };
  platform::FileSyscallTable().syncfs = [](int) { return 0; };
  // Every file the packages and copies brought, read back.
  auto holdsSecret = [&](const std::string& folder) {
    for (const auto& e : zfs::recursive_directory_iterator(folder))
      if (e.is_regular_file() && ReadWholeFile(e.path().string()).find(secret) != std::string::npos) return true;
    return false;
  };
  int leaks = 0, stable = 0, rounds = 0;
  for (int round = 0; round < kRounds && leaks == 0; ++round, ++rounds) {
    const std::string n = std::to_string(round);
    ZEKAddFiles(Sys("p" + n + ".zip"), Sys("box"));
    int code = 0;
    if (ExtractArchive(dir_.Lx("p" + n + ".zip"), dir_.Lx("out" + n), code, true, "", "", "")) {
      if (holdsSecret(dir_.Lx("out" + n))) ++leaks;
      if (zfs::exists(dir_.Lx("out" + n + "/stable.txt"))) ++stable;
    }
    CopyDirTree(Sys("box\\"), Sys("copy" + n + "\\"), "", true, false, false, nullptr);
    if (holdsSecret(dir_.Lx("copy" + n))) ++leaks;
  }
  swapper.Kill();
  platform::ResetFileSyscalls();
  EXPECT_EQ(leaks, 0) << "the secret was packed or copied through a link in round " << rounds;
  EXPECT_GT(stable, 0) << "no package was made";
}

// Runs body in a child process (a fork of this one) and answers how the
// child ended: its exit code, or 128 + the signal that ended it.
int ZekInChild(const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    std::_Exit(0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// In a child only: every change of a folder entry (rename, link, unlink,
// through the file layer or a folder handle) counts, and the process is
// killed (SIGKILL) right after the one that makes the count zero. Flushes
// are left out: a kill, not a power cut, is what is tested.
namespace zekkill {
int left = 0;
platform::FileSyscalls file;
platform::FolderSyscalls folder;
void Count() {
  if (--left == 0) ::kill(::getpid(), SIGKILL);
}
int Rename(const char* a, const char* b) {
  const int r = file.rename(a, b);
  if (r == 0) Count();
  return r;
}
int RenameNoReplace(const char* a, const char* b) {
  const int r = file.renameNoReplace(a, b);
  if (r == 0) Count();
  return r;
}
int Unlink(const char* a) {
  const int r = file.unlink(a);
  if (r == 0) Count();
  return r;
}
int RenameAt(int fa, const char* a, int fb, const char* b, bool noReplace) {
  const int r = folder.renameat(fa, a, fb, b, noReplace);
  if (r == 0) Count();
  return r;
}
int LinkAt(int fa, const char* a, int fb, const char* b) {
  const int r = folder.linkat(fa, a, fb, b);
  if (r == 0) Count();
  return r;
}
int UnlinkAt(int fd, const char* a, bool isFolder) {
  const int r = folder.unlinkat(fd, a, isFolder);
  if (r == 0) Count();
  return r;
}
void KillAfter(int changes) {
  left = changes;
  file = platform::FileSyscallTable();
  folder = platform::FolderSyscallTable();
  platform::FileSyscallTable().rename = Rename;
  platform::FileSyscallTable().renameNoReplace = RenameNoReplace;
  platform::FileSyscallTable().unlink = Unlink;
  platform::FileSyscallTable().fsync = [](int) { return 0; };
  platform::FileSyscallTable().syncfs = [](int) { return 0; };
  platform::FolderSyscallTable().renameat = RenameAt;
  platform::FolderSyscallTable().linkat = LinkAt;
  platform::FolderSyscallTable().unlinkat = UnlinkAt;
}
}  // namespace zekkill

// Every file below folder (hidden ones included) with its content.
std::map<std::string, std::string> ZekFilesBelow(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& e : zfs::recursive_directory_iterator(folder))
    if (!e.is_directory()) files[zfs::relative(e.path(), folder).string()] = ReadWholeFile(e.path().string());
  return files;
}

// A restore killed after any change of a folder entry (or right after its
// committed mark) leaves, once the next restore into the folder has run
// (here one of a missing package, which fails), either every old file or
// every file the package brings, never a mix and nothing of its own.
TEST_F(ZEKPackages, AKilledRestoreLeavesTheOldOrTheNewFiles) {
  dir_.Put("new/a.txt", "new a");
  dir_.Put("new/sub/b.txt", "new b");
  dir_.Put("new/sub/added.txt", "added");
  dir_.Put("new/made/c.txt", "in a new folder");
  ASSERT_TRUE(ZEKAddFiles(Sys("p.zip"), Sys("new")));
  const std::map<std::string, std::string> before = {
      {"a.txt", "old a"}, {"sub/b.txt", "old b"}, {"keep.txt", "not in the package"}};
  std::map<std::string, std::string> after = before;
  for (const auto& [name, content] : ZekFilesBelow(dir_.Lx("new"))) after[name] = content;
  auto putBefore = [&] {
    zfs::remove_all(dir_.Lx("t"));
    for (const auto& [name, content] : before) dir_.Put("t/" + name, content);
  };

  auto endsIn = [&](const std::function<void()>& inChild) {
    putBefore();
    const int code = ZekInChild([&] {
      inChild();
      std::_Exit(ZEKRestoreFiles(Sys("p.zip"), Sys("t")) ? 0 : 1);
    });
    EXPECT_FALSE(ZEKRestoreFiles(Sys("missing.zip"), Sys("t")));  // ends what the kill left
    const std::map<std::string, std::string> now = ZekFilesBelow(dir_.Lx("t"));
    EXPECT_TRUE(now == before || now == after) << testing::PrintToString(now);
    return std::make_pair(code, now == after);
  };
  // Flushes are left out here too: the recoveries flush every folder.
  platform::FileSyscallTable().fsync = [](int) { return 0; };
  platform::FileSyscallTable().syncfs = [](int) { return 0; };
  int killed = 0;
  bool landed = false;
  for (int changes = 1;; ++changes) {
    SCOPED_TRACE("killed after " + std::to_string(changes) + " changes");
    ASSERT_LT(changes, 200);
    const auto [code, isNew] = endsIn([changes] { zekkill::KillAfter(changes); });
    EXPECT_FALSE(landed && !isNew) << "the old files came back after the new ones had landed";
    landed = landed || isNew;
    if (code == 0) {
      EXPECT_TRUE(isNew);
      break;
    }
    ASSERT_EQ(code, 128 + SIGKILL);
    ++killed;
  }
  EXPECT_GT(killed, 8);
  SCOPED_TRACE("killed right after the committed mark");
  const auto [code, isNew] = endsIn([] {
    zekkill::KillAfter(0);
    ::setenv("TOLVANE_RESTORE_STOP_AFTER", "committed", 1);
  });
  EXPECT_EQ(code, kRestoreStopExitCode);
  EXPECT_TRUE(isNew);
  platform::ResetFileSyscalls();
}

// An entry that inflates past the size its header declares makes the whole
// restore fail, with nothing of it left; and an entry is written as it is
// inflated: the peak memory of a restore does not grow with what its
// entries inflate to.
TEST_F(ZEKPackages, AnEntryInflatingPastItsSizeFailsWholeAndMemoryStaysBounded) {
  constexpr size_t kInflated = size_t(32) << 20;
  TArchiveHeader header;
  header.Format = 0;
  TArchiveCipher cipher;
  std::vector<std::pair<std::string, std::string>> entries = {
      {"one.txt", "first"}, {"two.txt", "second"}, {"zeros.bin", std::string(kInflated, '\0')}};
  std::vector<TArchiveEntryInfo> infos(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    infos[i].OriginalSize = int32_t(entries[i].second.size());
    ASSERT_TRUE(TransformArchiveData(true, "", header, 2, cipher, entries[i].second, infos[i]));
  }
  auto write = [&](const std::string& name, bool lying) {
    platform::File f;
    ASSERT_EQ(f.Open(dir_.Lx(name), true, platform::FileAccess::Write, platform::FileCreate::CreateOrTruncate), 0);
    std::string central;
    for (size_t i = 0; i < entries.size(); ++i) {
      TArchiveEntryInfo info = infos[i];
      if (lying && entries[i].first == "zeros.bin") info.OriginalSize = 1000;  // declares far less than it holds
      const std::string& data = entries[i].second;
      ASSERT_TRUE(WriteZipLocalHeader(f, entries[i].first, info, central, uint32_t(data.size())));
      ASSERT_EQ(f.Write(data.data(), data.size()), 0);
    }
    ASSERT_TRUE(WriteZipCentralDirectory(f, "", TZip64EndRecord(), central, 3, false));
    ASSERT_EQ(f.Close(), 0);
    EXPECT_LT(zfs::file_size(dir_.Lx(name)), 100000u);
  };
  write("bomb.zip", true);
  write("honest.zip", false);
  // The peak resident memory a restore in a child adds to what the child
  // holds when it starts, in KiB (the peak is reset to the current size
  // first).
  auto peakGrowth = [&](const std::string& package, const std::string& folder, bool& restored) {
    const std::string report = dir_.Lx("report");
    zfs::remove(report);
    const int code = ZekInChild([&] {
      zekkill::KillAfter(0);
      auto kib = [](const char* field) {
        const std::string status = ReadWholeFile("/proc/self/status");
        const size_t at = status.find(field);
        return at == std::string::npos ? -1L : std::stol(status.substr(at + 6));
      };
      { std::ofstream("/proc/self/clear_refs") << "5"; }
      const long start = kib("VmRSS:");
      const bool ok = ZEKRestoreFiles(Sys(package), Sys(folder));
      std::ofstream(report) << (ok ? 1 : 0) << " " << kib("VmHWM:") - start;
    });
    EXPECT_EQ(code, 0);
    std::istringstream in(ReadWholeFile(report));
    int ok = -1;
    long growth = -1;
    in >> ok >> growth;
    restored = ok == 1;
    return growth;
  };
  dir_.Put("t/one.txt", "old one");
  bool restored = true;
  const long bomb = peakGrowth("bomb.zip", "t", restored);
  EXPECT_FALSE(restored);
  EXPECT_EQ(ZekFilesBelow(dir_.Lx("t")), (std::map<std::string, std::string>{{"one.txt", "old one"}}));
  EXPECT_FALSE(ZEKRestoreFiles(Sys("bomb.zip"), Sys("made")));
  EXPECT_FALSE(zfs::exists(dir_.Lx("made"))) << "a folder the failed restore made stays";
  const long honest = peakGrowth("honest.zip", "h", restored);
  EXPECT_TRUE(restored);
  EXPECT_EQ(zfs::file_size(dir_.Lx("h/zeros.bin")), kInflated);
  EXPECT_EQ(ReadWholeFile(dir_.Lx("h/two.txt")), "second");
  for (const long growth : {bomb, honest}) {
    EXPECT_GE(growth, 0);
    EXPECT_LT(growth, long(kInflated / 1024 / 3)) << "KiB";
  }
}

// A package whose entries are named name by name (deflated, with the
// writer's own pieces).
void ZekWriteNamedEntries(const std::string& path, const std::vector<std::string>& names) {
  platform::File f;
  ASSERT_EQ(f.Open(path, true, platform::FileAccess::Write, platform::FileCreate::CreateOrTruncate), 0);
  std::string central;
  TArchiveHeader header;
  header.Format = 0;
  TArchiveCipher cipher;
  for (const std::string& name : names) {
    std::string data = "content of an entry";
    TArchiveEntryInfo info;
    info.OriginalSize = int32_t(data.size());
    ASSERT_TRUE(TransformArchiveData(true, "", header, 2, cipher, data, info));
    ASSERT_TRUE(WriteZipLocalHeader(f, name, info, central, uint32_t(data.size())));
    ASSERT_EQ(f.Write(data.data(), data.size()), 0);
  }
  ASSERT_TRUE(WriteZipCentralDirectory(f, "", TZip64EndRecord(), central, uint64_t(names.size()), false));
  ASSERT_EQ(f.Close(), 0);
}

// Every entry is one line of six fields, whatever its name holds: line
// breaks, the field separator, other control bytes and "%" are written as
// "%XX", and a plain name stays as stored.
TEST_F(ZEKPackages, EveryEntryIsOneListingLineWhateverItsNameHolds) {
  const struct {
    std::string name;    // as stored
    std::string listed;  // as the listing's first field
  } cases[] = {
      {"plain name (1).txt", "plain name (1).txt"},
      {"a.txt\r\nfake.txt;0;0;0;0;0", "a.txt%0D%0Afake.txt%3B0%3B0%3B0%3B0%3B0"},
      {"half\nline;x", "half%0Aline%3Bx"},
      {"100%.txt", "100%25.txt"},
      {"tab\tand\x7F\x01.bin", "tab%09and%7F%01.bin"},
      {"dir\\caf\xC3\xA9.txt", "dir\\caf\xC3\xA9.txt"},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) names.push_back(c.name);
  const std::string pkg = dir_.Lx("names.zip");
  ZekWriteNamedEntries(pkg, names);
  const std::string listing = ZekListUtf8(pkg);
  const std::string ansi = ZEKListFiles(Sys("names.zip"));
  EXPECT_EQ(ansi, Utf8ToAnsi(listing));
  for (const bool utf8 : {true, false}) {
    const std::string& text = utf8 ? listing : ansi;
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
      const size_t end = text.find("\r\n", start);
      ASSERT_NE(end, std::string::npos) << text;
      lines.push_back(text.substr(start, end - start));
      start = end + 2;
    }
    ASSERT_EQ(lines.size(), std::size(cases)) << text;
    for (size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(lines[i]);
      EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), ';'), 5);
      EXPECT_EQ(lines[i].find_first_of("\r\n"), std::string::npos);
      const std::string listed = utf8 ? cases[i].listed : Utf8ToAnsi(cases[i].listed);
      EXPECT_EQ(lines[i].substr(0, lines[i].find(';')), listed);
      EXPECT_TRUE(lines[i].ends_with(";19;0;0"));
    }
  }
  // The two-entry package of a review listed three lines before.
  ZekWriteNamedEntries(pkg, {"real.txt", "x.txt\r\nsecret.txt;20;0;20;0;0"});
  const std::string two = ZEKListFiles(Sys("names.zip"));
  EXPECT_EQ(std::count(two.begin(), two.end(), '\n'), 2) << two;
}

TEST_F(ZEKPackages, HostileEntryNamesStayInsideTheFolder) {
  const char* make = R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("ok.txt", b"fine")
    for n in sys.argv[2:]:
        z.writestr(zipfile.ZipInfo(n), b"escaped")
)PY";
  const std::string outside = dir_.Lx("abs-escape.txt");
  struct Case {
    const char* what;
    std::string entry;
  };
  const Case cases[] = {
      {"parent", "../escape.txt"},
      {"parent later", "sub/../../escape.txt"},
      {"backslash parent", "..\\escape.txt"},
      {"absolute", outside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    ASSERT_EQ(ZekPython(std::string(make).substr(1), {dir_.Lx("hostile.zip"), c.entry}, out), 0) << out;
    // Listed as stored.
    const std::vector<std::string> names = ZekNames(ZekListUtf8(dir_.Lx("hostile.zip")));
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1].find('/'), std::string::npos) << names[1];
    EXPECT_FALSE(ZEKRestoreFiles(Sys("hostile.zip"), Sys("in/target")));
    EXPECT_FALSE(zfs::exists(dir_.Lx("in/escape.txt")));
    EXPECT_FALSE(zfs::exists(dir_.Lx("escape.txt")));
    EXPECT_FALSE(zfs::exists(outside));
  }
}

// The journal lines a restore would act on, naming precious.txt in the
// folder other (its root) as a new file of that restore.
std::string ZekForeignJournal(const std::string& other) {
  return "tolvane-restore-journal 1\nroot\t" + other + "\nfile\t0\t\tprecious.txt\t0\n";
}

// A staging folder planted in a restore's target, by whoever can write
// there, is never acted on: the restore goes on as if it were not there,
// leaves it alone, and every file outside the target stays.
TEST_F(ZEKPackages, APlantedJournalNeverReachesOutsideTheTarget) {
  dir_.Put("new/a.txt", "new a");
  ASSERT_TRUE(ZEKAddFiles(Sys("p.zip"), Sys("new")));
  const std::string staging = ".restore-0123456789abcdef";
  struct Case {
    const char* what;
    unsigned mode;     // of the planted folder
    uid_t owner;       // of the planted folder
    bool linked;       // the planted name is a link to a folder holding the journal
    std::string root;  // the journal's root
  };
  const uid_t self = ::geteuid();
  const Case cases[] = {
      {"a private folder naming another folder", 0700, self, false, dir_.Lx("other")},
      {"an open folder naming another folder", 0755, self, false, dir_.Lx("other")},
      {"an open folder naming the target", 0777, self, false, dir_.Lx("t")},
      {"another account's private folder naming the target", 0700, 65534, false, dir_.Lx("t")},
      {"a link to a private folder", 0700, self, true, dir_.Lx("other")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.owner != self && ::geteuid() != 0) continue;  // only root can give a file away
    zfs::remove_all(dir_.Lx("t"));
    zfs::remove_all(dir_.Lx("planted"));
    dir_.Put("other/precious.txt", "precious");
    dir_.Put("t/precious.txt", "precious here too");
    const std::string folder = c.linked ? "planted" : "t/" + staging;
    dir_.Put(folder + "/journal", ZekForeignJournal(c.root));
    ASSERT_EQ(::chmod(dir_.Lx(folder).c_str(), c.mode), 0);
    ASSERT_EQ(::chown(dir_.Lx(folder).c_str(), c.owner, ::getegid()), 0);
    if (c.linked) zfs::create_directory_symlink(dir_.Lx("planted"), dir_.Lx("t/" + staging));

    EXPECT_TRUE(ZEKRestoreFiles(Sys("p.zip"), Sys("t")));
    EXPECT_EQ(ReadWholeFile(dir_.Lx("other/precious.txt")), "precious");
    EXPECT_EQ(ReadWholeFile(dir_.Lx("t/precious.txt")), "precious here too");
    EXPECT_EQ(ReadWholeFile(dir_.Lx("t/a.txt")), "new a");
    EXPECT_EQ(ReadWholeFile(dir_.Lx(folder + "/journal")), ZekForeignJournal(c.root)) << "left alone";
    ::chown(dir_.Lx(folder).c_str(), self, ::getegid());
    ::chmod(dir_.Lx(folder).c_str(), 0700);
  }
}

// No entry of a package, at any level of its name, brings in a folder
// with the name restores keep for their staging: such a package is
// refused, and a later restore into the folder below finds no journal to
// act on.
TEST_F(ZEKPackages, NoPackageEntryPlantsARestoreJournal) {
  const char* make = R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("sub/ok.txt", b"fine")
    z.writestr(sys.argv[2], sys.argv[3].encode())
)PY";
  dir_.Put("new/a.txt", "new a");
  ASSERT_TRUE(ZEKAddFiles(Sys("p.zip"), Sys("new")));
  const char* entries[] = {
      "sub/.restore-0123456789abcdef/journal",
      "sub/deeper/.restore-0123456789abcdef/journal",
      "sub/.RESTORE-0123456789ABCDEF/journal",
      "sub/x/../.restore-0123456789abcdef/journal",
      "sub/.restore-0123456789abcdef",
  };
  for (const char* entry : entries) {
    SCOPED_TRACE(entry);
    zfs::remove_all(dir_.Lx("t"));
    dir_.Put("other/precious.txt", "precious");
    std::string out;
    ASSERT_EQ(ZekPython(std::string(make).substr(1), {dir_.Lx("plant.zip"), entry, ZekForeignJournal(dir_.Lx("other"))},
                        out),
              0)
        << out;
    EXPECT_FALSE(ZEKRestoreFiles(Sys("plant.zip"), Sys("t")));
    EXPECT_FALSE(ZEKRestoreFilesEx(Sys("plant.zip"), Sys("t"), "", ""));
    EXPECT_FALSE(zfs::exists(dir_.Lx("t/sub")));
    // The next restore into the folder below, and one deeper.
    for (const char* below : {"t/sub", "t/sub/deeper"}) {
      EXPECT_TRUE(ZEKRestoreFiles(Sys("p.zip"), Sys(below)));
      EXPECT_EQ(ReadWholeFile(dir_.Lx("other/precious.txt")), "precious");
    }
  }
  // Other names that only look alike still restore.
  std::string out;
  ASSERT_EQ(ZekPython(std::string(make).substr(1), {dir_.Lx("alike.zip"), "sub/.restore-0123/journal", "text"}, out),
            0)
      << out;
  EXPECT_TRUE(ZEKRestoreFiles(Sys("alike.zip"), Sys("alike")));
  EXPECT_EQ(ReadWholeFile(dir_.Lx("alike/sub/.restore-0123/journal")), "text");
}

// Names over 255 bytes fail whole instead of naming another file; the
// password is cut to 255 bytes; the list of entries to restore is not cut.
TEST_F(ZEKPackages, LongNamesFailPasswordsAreCutListsAreWhole) {
  // A package name of exactly 255 bytes works; one byte more fails, and
  // nothing is made under either name.
  const std::string base = Sys("");
  auto padded = [&](size_t size, const std::string& ext) {
    std::string name = base + std::string(size - base.size() - ext.size(), 'p') + ext;
    EXPECT_EQ(name.size(), size);
    return name;
  };
  const std::string fits = padded(255, ".zip"), over = padded(256, ".zip");
  EXPECT_TRUE(ZEKAddFiles(fits, Sys("src")));
  EXPECT_NE(ZEKListFiles(fits), "");
  zfs::remove(LinuxPathOfSys(fits));
  EXPECT_FALSE(ZEKAddFiles(over, Sys("src")));
  EXPECT_FALSE(ZEKAddFilesEx(over, Sys("src"), ""));
  EXPECT_FALSE(zfs::exists(LinuxPathOfSys(over)));
  EXPECT_FALSE(zfs::exists(LinuxPathOfSys(over.substr(0, 255))));

  // The same for the folder: a package of it, and a restore into it.
  ASSERT_TRUE(ZEKAddFiles(Sys("p.zip"), Sys("src")));
  std::string longDir = Sys("d\\");
  while (longDir.size() < 256) longDir += std::string(std::min<size_t>(100, 256 - longDir.size()), 'd') + "\\";
  longDir.resize(256);
  EXPECT_FALSE(ZEKRestoreFiles(Sys("p.zip"), longDir));
  EXPECT_FALSE(ZEKRestoreFilesEx(Sys("p.zip"), longDir, "", ""));
  EXPECT_FALSE(zfs::exists(dir_.Lx("d"))) << "nothing made below a cut name";
  EXPECT_EQ(ZEKListFiles(over), "");

  // A 300-byte password: the package opens with its first 255 bytes, in
  // zipfile too.
  std::string password(300, 'k');
  for (size_t i = 0; i < password.size(); ++i) password[i] = char('a' + i % 26);
  ASSERT_TRUE(ZEKAddFilesEx(Sys("cut.zip"), Sys("src"), password));
  EXPECT_TRUE(ZEKRestoreFilesEx(Sys("cut.zip"), Sys("cut-out"), "a.txt", password.substr(0, 255)));
  EXPECT_EQ(ReadWholeFile(dir_.Lx("cut-out/a.txt")), "alpha\n");
  EXPECT_EQ(ZekReference(dir_.Lx("cut.zip"), password.substr(0, 255)), ZekListUtf8(dir_.Lx("cut.zip")));

  // A list of 300 bytes naming the wanted entry last.
  std::string list;
  while (list.size() < 290) list += "no-such-entry-" + std::to_string(list.size()) + ".txt;";
  list += "SUB\\B.BIN";
  ASSERT_GT(list.size(), 255u);
  EXPECT_TRUE(ZEKRestoreFilesEx(Sys("p.zip"), Sys("list-out"), list, ""));
  EXPECT_TRUE(zfs::exists(dir_.Lx("list-out/sub/b.bin")));
  EXPECT_FALSE(zfs::exists(dir_.Lx("list-out/a.txt")));
}

// The object by late binding: results as Booleans -1 / 0 and text through
// the system code page; RestoreFiles' in-out Result may be left out and its
// final value is the call's result, whatever came in.
TEST_F(ZEKPackages, ObjectByLateBinding) {
  InstallTolvaneCOMFactories();
  void* raw = nullptr;
  ASSERT_EQ(GetClassObject(kZEKClsid, IID_IClassFactory, &raw), S_OK);
  RefPtr<IClassFactory> factory = RefPtr<IClassFactory>::Adopt(static_cast<IClassFactory*>(raw));
  void* made = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, &made), S_OK);
  RefPtr<IDispatch> z = RefPtr<IDispatch>::Adopt(static_cast<IDispatch*>(made));
  EXPECT_EQ(z->TypeInfo(), &kIZEKInfo);

  auto call = [&](const char* name, std::vector<Variant> args) {
    Variant r;
    const HRESULT hr = InvokeByName(z.get(), name, kInvokeMethod, args, &r);
    if (hr != S_OK) return "error " + std::to_string(hr);
    if (r.type() == VarType::Bool) return "bool " + std::to_string(r.intValue());
    if (r.type() == VarType::String) return "string " + Utf8FromWide(r.stringValue());
    return std::string("type ") + std::to_string(int(r.type()));
  };
  auto S = [](const std::string& utf8) { return Variant::Utf8(utf8); };
  EXPECT_EQ(call("AddFiles", {S(Sys("o.zip")), S(Sys("src"))}), "bool -1");
  EXPECT_EQ(call("RestoreFiles", {S(Sys("o.zip")), S(Sys("r1"))}), "bool -1");
  EXPECT_EQ(call("RestoreFiles", {S(Sys("o.zip")), S(Sys("r2")), Variant::Bool(false)}), "bool -1");
  EXPECT_EQ(call("RestoreFiles", {S(Sys("missing.zip")), S(Sys("r3")), Variant::Bool(true)}), "bool 0");
  EXPECT_EQ(call("RestoreFiles", {S(Sys("o.zip"))}), "error " + std::to_string(DISP_E_PARAMNOTOPTIONAL));
  const std::string listing = call("ListFiles", {S(Sys("o.zip"))});
  EXPECT_NE(listing.find("\r\ncaf\xC3\xA9.txt;"), std::string::npos) << listing;
  EXPECT_EQ(listing, "string " + ZekListUtf8(dir_.Lx("o.zip")));
  EXPECT_EQ(call("ListFiles", {S(Sys("missing.zip"))}), "string ");
  // The last two by DISPID: 204 AddFilesEx, 205 RestoreFilesEx.
  std::vector<Variant> ex{S(Sys("l.zip")), S(Sys("src")), S("pw")};
  Variant r;
  ASSERT_EQ(InvokeById(z.get(), 204, kInvokeMethod, ex, &r), S_OK);
  EXPECT_TRUE(r.boolValue());
  std::vector<Variant> rex{S(Sys("l.zip")), S(Sys("r4")), S("a.TXT"), S("pw")};
  ASSERT_EQ(InvokeById(z.get(), 205, kInvokeMethod, rex, &r), S_OK);
  EXPECT_EQ(r.type(), VarType::Bool);
  EXPECT_TRUE(r.boolValue());
  EXPECT_EQ(ReadWholeFile(dir_.Lx("r4/a.txt")), "alpha\n");
  EXPECT_FALSE(zfs::exists(dir_.Lx("r4/sub")));
}

// The C interface from Python's ctypes, as a script in another language:
// the library registers itself in a store of the test's own and the object
// is made by its ProgID; then tolvane-script describes and drives it.
TEST_F(ZEKPackages, ObjectThroughTheCInterfaceFromCtypesAndTheScriptTool) {
  const char* client = R"PY(
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
tmp = sys.argv[2]
i32 = ctypes.c_int32
class V(ctypes.Structure):
    _fields_ = [("type", i32), ("i", i32), ("d", ctypes.c_double), ("s", ctypes.c_void_p), ("len", i32)]
for n in ("tv_create", "tv_invoke", "tv_get_id", "tv_release", "tv_value_clear", "DllRegisterServer"):
    getattr(lib, n).restype = i32
keep = []
def mk(x):
    v = V()
    if isinstance(x, bool):
        v.type, v.i = 11, -1 if x else 0
    else:
        b = x.encode("utf-8")
        buf = ctypes.create_string_buffer(b, len(b) + 1)
        keep.append(buf)
        v.type, v.s, v.len = 8, ctypes.cast(buf, ctypes.c_void_p).value, len(b)
    return v
def call(name, *args):
    arr = (V * max(len(args), 1))(*[mk(a) for a in args])
    r = V()
    hr = lib.tv_invoke(h.value, name.encode(), 1, len(args), arr, ctypes.byref(r))
    if r.type == 11: text = "bool %d" % r.i
    elif r.type == 8: text = "str %r" % ctypes.string_at(r.s, r.len).decode("utf-8")
    else: text = "type %d" % r.type
    lib.tv_value_clear(ctypes.byref(r))
    return text if hr == 0 else "0x%08X" % (hr & 0xFFFFFFFF)
p = lambda n: tmp + "\\" + n
print("register 0x%08X" % (lib.DllRegisterServer() & 0xFFFFFFFF))
h = i32(0)
print("create 0x%08X" % (lib.tv_create(b"TolvaneCOM.ZEK", ctypes.byref(h)) & 0xFFFFFFFF))
ids = []
for n in ("AddFiles", "RestoreFiles", "ListFiles", "RestoreFilesEx", "AddFilesEx"):
    d = i32(0)
    lib.tv_get_id(h.value, n.encode(), ctypes.byref(d))
    ids.append(d.value)
print("ids", *ids)
print("AddFiles", call("AddFiles", p("c.zip"), p("src")))
print("RestoreFiles", call("RestoreFiles", p("c.zip"), p("c1")), call("RestoreFiles", p("c.zip"), p("c2"), False))
print("AddFilesEx", call("AddFilesEx", p("e.zip"), p("src\\sub\\deeper\\*.txt"), "pw"))
print("encrypted", call("RestoreFiles", p("e.zip"), p("c3"), True), call("RestoreFilesEx", p("e.zip"), p("c4"), "", "pw"))
print("ListFiles", call("ListFiles", p("e.zip"))[:11], call("ListFiles", p("none.zip")))
print("release", lib.tv_release(h.value))
)PY";
  TempDir registry("tolvane-zekreg");
  std::string out;
  ASSERT_EQ(ZekPython(std::string(client).substr(1),
                      {testsupport::BuildDir() + "/lib/libtolvanecom.so", Sys("").substr(0, Sys("").size() - 1)},
                      out, {"TOLVANE_REGISTRY=" + registry.path()}),
            0)
      << out;
  EXPECT_EQ(out,
            "register 0x00000000\n"
            "create 0x00000000\n"
            "ids 201 202 203 205 204\n"
            "AddFiles bool -1\n"
            "RestoreFiles bool -1 bool -1\n"
            "AddFilesEx bool -1\n"
            "encrypted bool 0 bool -1\n"
            "ListFiles str 'c.txt; str ''\n"
            "release 0\n");
  EXPECT_EQ(ReadWholeFile(dir_.Lx("c2/sub/b.bin")), ReadWholeFile(dir_.Lx("src/sub/b.bin")));
  EXPECT_EQ(ReadWholeFile(dir_.Lx("c4/c.txt")), ReadWholeFile(dir_.Lx("src/sub/deeper/c.txt")));

  // tolvane-script through the same registration: the members as listed,
  // and RestoreFiles' result printed with or without its argument.
  testsupport::ScopedEnv env("TOLVANE_REGISTRY", registry.path());
  const auto d = testsupport::RunBuiltTool("tolvane-script", {"--describe", "TolvaneCOM.ZEK"});
  EXPECT_EQ(d.out,
            "7 201 method AddFiles\n8 202 method RestoreFiles\n9 203 method ListFiles\n"
            "10 205 method RestoreFilesEx\n11 204 method AddFilesEx\n")
      << d.err;
  const auto s = testsupport::RunBuiltTool("tolvane-script", {"-"},
                                           "z = create TolvaneCOM.ZEK\n"
                                           "z.RestoreFiles(\"" + dir_.Lx("c.zip") + "\", \"" + dir_.Lx("s1") +
                                               "\")\n"
                                           "r = z.RestoreFiles(\"" + dir_.Lx("e.zip") + "\", \"" + dir_.Lx("s2") +
                                               "\", true)\n"
                                           "print r\n");
  EXPECT_EQ(s.code, 0) << s.err;
  EXPECT_EQ(s.out, "bool -1\nbool 0\n");
}

// ---- What a restore reads: each folder once ----------------------------------

// A package of Python's zipfile: argv[2] empty entries named by the pattern
// argv[3] % i, then (name, content) pairs from the rest, in that order.
constexpr const char* kZekManyEntries = R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for i in range(int(sys.argv[2])):
        z.writestr(sys.argv[3] % i, b"")
    rest = sys.argv[4:]
    for name, content in zip(rest[::2], rest[1::2]):
        z.writestr(name, content.encode())
)PY";

class ZEKRestoreReads : public ZEKPackages {
protected:
  void SetUp() override {
    ZEKPackages::SetUp();
    ASSERT_EQ(DllRegisterServer(), 0);
  }

  void MakePackage(const std::string& rel, int count, const std::string& pattern,
                   const std::vector<std::string>& extra) {
    std::vector<std::string> args{dir_.Lx(rel), std::to_string(count), pattern};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string out;
    ASSERT_EQ(ZekPython(std::string(kZekManyEntries).substr(1), args, out), 0) << out;
  }

  // RestoreFiles(package, folder) through the C interface, counted.
  bool Restore(const std::string& package, const std::string& folder) {
    int32_t h = 0;
    if (tv_create("TolvaneCOM.ZEK", &h) != TV_S_OK) return false;
    tv_value args[2] = {};
    const std::string names[2] = {Sys(package), Sys(folder)};
    for (int i = 0; i < 2; ++i) {
      args[i].type = TV_STRING;
      args[i].s = names[i].c_str();
      args[i].len = -1;
    }
    tv_value r = {};
    int32_t hr;
    {
      testsupport::FolderReadCounter counting;
      hr = tv_invoke(h, "RestoreFiles", TV_METHOD, 2, args, &r);
      listings_ = counting.listings;
      statuses_ = counting.statuses;
    }
    tv_release(h);
    const bool ok = hr == TV_S_OK && r.type == TV_BOOLEAN && r.i == -1;
    tv_value_clear(&r);
    return ok;
  }

  testsupport::ScopedEnv registry_{"TOLVANE_REGISTRY", dir_.Lx("registry")};
  std::map<std::string, int> listings_;
  int statuses_ = 0;
};

// Entries restored into a folder that already holds many files: the folder
// is listed once for all of them (not once per entry with a status call per
// file), and the files are still found in another letter case.
TEST_F(ZEKRestoreReads, ARestoreReadsTheFolderItLandsInOnce) {
  constexpr int kFiles = 400, kEntries = 150;
  for (int i = 0; i < kFiles; ++i) dir_.Put("full/old" + std::to_string(i) + ".txt", "old");
  dir_.Put("full/Keep.TXT", "old");
  MakePackage("many.zip", kEntries, "new%d.txt", {"keep.txt", "kept", "OLD3.TXT", "three"});
  ASSERT_TRUE(Restore("many.zip", "full"));
  // Once for what an earlier restore left, once for the plan.
  EXPECT_LE(listings_[dir_.Lx("full")], 2);
  // A few status calls per entry and per file (about 900 here), never one
  // per file for each entry (60,000).
  EXPECT_LE(statuses_, 4 * (kEntries + kFiles));
  EXPECT_EQ(ReadWholeFile(dir_.Lx("full/Keep.TXT")), "kept");
  EXPECT_EQ(ReadWholeFile(dir_.Lx("full/old3.txt")), "three");
  EXPECT_FALSE(zfs::exists(dir_.Lx("full/keep.txt")));
  EXPECT_FALSE(zfs::exists(dir_.Lx("full/OLD3.TXT")));
  EXPECT_TRUE(zfs::exists(dir_.Lx("full/new149.txt")));
  EXPECT_EQ(std::distance(zfs::directory_iterator(dir_.Lx("full")), zfs::directory_iterator()),
            kFiles + 1 + kEntries);
}

// Many entries of one folder staged: the staging folder is listed once, not
// once per entry; an entry whose name another entry already took in another
// letter case replaces it there, as the lookup of any name does.
TEST_F(ZEKRestoreReads, StagingReadsEachFolderOnce) {
  constexpr int kEntries = 400;
  MakePackage("one.zip", kEntries, "many/e%d.txt", {"many/Twin.txt", "first", "many/TWIN.TXT", "second"});
  ASSERT_TRUE(Restore("one.zip", "box"));
  // Each staged folder: once as it is filled, once for the plan, once as it
  // is removed.
  EXPECT_LE(testsupport::FolderReadCounter::MostListingsOf(std::string("/box/") + kRestoreStagingPrefix), 3);
  EXPECT_EQ(ReadWholeFile(dir_.Lx("box/many/Twin.txt")), "second");
  EXPECT_FALSE(zfs::exists(dir_.Lx("box/many/TWIN.TXT")));
  EXPECT_EQ(std::distance(zfs::directory_iterator(dir_.Lx("box/many")), zfs::directory_iterator()), kEntries + 1);
}

}  // namespace
