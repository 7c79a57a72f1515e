/*
 * Tests how a library name written the Windows way becomes candidate file names, then an open
 * handle, then symbol addresses. The fixture gives each of its tests a fresh temporary folder and
 * copies a real zlib into it under the names the case needs, so a load that should work has a
 * genuine shared object behind it. A test passes that folder in the folder list or inside the name
 * and compares the reported path with the expected copy. The switches that make a library or an
 * entry point missing stay on until cleared, so a test that sets one clears it before it ends.
 */
#include <gtest/gtest.h>

#include "platform/Library.h"
#include "platform/Path.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

using namespace platform;
namespace fs = std::filesystem;

namespace {

// A real shared library of the system to copy under other names.
std::string SystemZlib() {
  for (const char* p : {"/lib/x86_64-linux-gnu/libz.so.1", "/usr/lib/x86_64-linux-gnu/libz.so.1",
                        "/lib/aarch64-linux-gnu/libz.so.1", "/usr/lib/libz.so.1"})
    if (fs::exists(p)) return fs::canonical(p).string();
  // An empty result makes SetUp fail with a message before any test tries to copy the file.
  return {};
}

// A temporary folder holding copies of zlib under the given names.
class LibFolder : public ::testing::Test {
protected:
  void SetUp() override {
    zlib_ = SystemZlib();
    ASSERT_FALSE(zlib_.empty()) << "zlib runtime library not found";
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string. The tests compare loaded paths with dir_ as plain text, hence the form with links
    // resolved.
    std::string t = (fs::temp_directory_path() / "tolvlib-XXXXXX").string();
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    dir_ = fs::canonical(t).string();
  }
  void TearDown() override {
    std::error_code ec;
    // TearDown also runs after a failed SetUp, when dir_ may still be empty. The error_code
    // overload keeps a failed removal from throwing.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  // copy_file throws if the target exists, so a test can place each name only once.
  void Place(const std::string& name) { fs::copy_file(zlib_, dir_ + "/" + name); }

  std::string zlib_;
  std::string dir_;
};

}  // namespace

TEST(Library, FileNamesForWindowsNames) {
  // The files are listed in the order they are to be tried, and the comparison covers order and
  // count. The ending is dropped in any letter case while the rest keeps its own: "Db.DLL" gives
  // Db.so, then libDb.so. For ".dll" nothing is left to build a name from, so the list is empty.
  struct Case {
    const char* name;
    std::vector<std::string> files;
  } cases[] = {
      {"x.dll", {"x.so", "libx.so"}},
      {"Db.DLL", {"Db.so", "libDb.so"}},
      {"foo", {"foo.so", "libfoo.so"}},
      {"libz.so.1", {"libz.so.1"}},
      {"plugin.so", {"plugin.so"}},
      {"libssl32.dll", {"libssl.so.3"}},
      {"SSLEAY32.DLL", {"libssl.so.3"}},
      {"libeay32.dll", {"libcrypto.so.3"}},
      {"libldap.dll", {"libldap-2.5.so.0", "libldap.so.2", "libldap.so"}},
      {"LibLber.DLL", {"liblber-2.5.so.0", "liblber.so.2", "liblber.so"}},
      {"libiconv.dll", {"libc.so.6"}},  // iconv is glibc's
      {"LIBICONV2.DLL", {"libc.so.6"}},
      {"iconv.dll", {"libc.so.6"}},
      {"wldap32.dll", {"wldap32.so", "libwldap32.so"}},  // no Linux stand-in
      {".dll", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(LibraryFileNames(c.name), c.files) << c.name;
}

TEST_F(LibFolder, TriesXSoThenLibXSoInTheNamedFolders) {
  Place("libfoo.so");
  std::string loaded;
  LibraryHandle h = OpenLibrary("foo.dll", {"/no/such/folder", dir_}, &loaded);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(loaded, dir_ + "/libfoo.so");
  EXPECT_NE(FindLibrarySymbol(h, "zlibVersion"), nullptr);
  EXPECT_EQ(FindLibrarySymbol(h, "NoSuchEntryPoint"), nullptr);
  CloseLibrary(h);

  // With foo.so now beside libfoo.so, the path loaded below shows which of the two is tried first.
  Place("foo.so");
  h = OpenLibrary("FOO.dll", {dir_}, &loaded);
  EXPECT_EQ(h, nullptr);  // file names are case-sensitive
  // The trailing backslash must not show in the result: the reported path is still dir_, one slash
  // and foo.so.
  h = OpenLibrary("foo.dll", {ToSystemPath(dir_) + "\\"}, &loaded);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(loaded, dir_ + "/foo.so");
  CloseLibrary(h);
}

TEST_F(LibFolder, AbsoluteNameSearchesOnlyItsFolder) {
  Place("libbar.so");
  std::string loaded;
  LibraryHandle h = OpenLibrary(ToSystemPath(dir_ + "/bar.dll"), {}, &loaded);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(loaded, dir_ + "/libbar.so");
  CloseLibrary(h);
  // The system's libssl is not looked for when a folder is named.
  EXPECT_EQ(OpenLibrary(dir_ + "/libssl32.dll"), nullptr);
}

TEST_F(LibFolder, NeverLoadsFromTheCurrentFolder) {
  // Both spellings lie in the folder that becomes current, so a null handle below means it was not
  // searched, not that the file was absent.
  Place("here.so");
  Place("libhere.so");
  fs::path old = fs::current_path();
  fs::current_path(dir_);
  EXPECT_EQ(OpenLibrary("here.dll"), nullptr);
  EXPECT_EQ(OpenLibrary("here.so"), nullptr);
  EXPECT_EQ(OpenLibrary("./here.so"), nullptr);
  EXPECT_EQ(OpenLibrary("sub/../here.so"), nullptr);
  EXPECT_EQ(OpenLibrary("here.dll", {".", "", "sub"}), nullptr);

  // A search path that names the current folder is not handed to the
  // dynamic loader; the system's folders are still searched by full path.
  const char* oldEnv = getenv("LD_LIBRARY_PATH");
  // setenv may invalidate the text getenv returned, so it is copied first. Afterwards oldEnv
  // serves only to tell an unset variable from an empty one.
  std::string saved = oldEnv ? oldEnv : "";
  // The leading colon makes an empty entry, which the dynamic loader takes for the current folder
  // just like the dot.
  setenv("LD_LIBRARY_PATH", ":.", 1);
  LibraryHandle here = OpenLibrary("here.dll");
  std::string loaded;
  LibraryHandle ssl = OpenLibrary("libssl32.dll", {}, &loaded);
  // Environment and current folder are put back before the results are checked, because a failing
  // ASSERT leaves the test at once and would pass the changed state on to later tests.
  if (oldEnv)
    setenv("LD_LIBRARY_PATH", saved.c_str(), 1);
  else
    unsetenv("LD_LIBRARY_PATH");
  fs::current_path(old);
  EXPECT_EQ(here, nullptr);
  ASSERT_NE(ssl, nullptr);
  EXPECT_EQ(loaded[0], '/');
  CloseLibrary(ssl);
}

TEST_F(LibFolder, BrokenOrMissingLibraryGivesNull) {
  { std::ofstream(dir_ + "/broken.so") << "not a shared object"; }
  EXPECT_EQ(OpenLibrary("broken.dll", {dir_}), nullptr);
  EXPECT_EQ(OpenLibrary("tolvane-no-such-library.dll"), nullptr);
  EXPECT_EQ(OpenLibrary(""), nullptr);
  // The explicit length 7 keeps the null byte inside the name; built from the bare literal, the
  // string would end after "x".
  EXPECT_EQ(OpenLibrary(std::string("x\0y.dll", 7)), nullptr);
  EXPECT_EQ(FindLibrarySymbol(nullptr, "zlibVersion"), nullptr);
  CloseLibrary(nullptr);
}

// The 4096 bytes are more than an ELF header, so the loader gets as far as rejecting the header; a
// file shorter than that is reported as too short instead.
TEST_F(LibFolder, FailedLoadLeavesTheLoadersText) {
  { std::ofstream(dir_ + "/broken.so") << std::string(4096, 'x'); }
  Place("good.so");
  EXPECT_EQ(OpenLibrary(dir_ + "/broken.dll"), nullptr);
  const std::string broken = LastLibraryError();
  EXPECT_NE(broken.find(dir_ + "/broken.so"), std::string::npos) << broken;
  EXPECT_NE(broken.find("invalid ELF header"), std::string::npos) << broken;
  EXPECT_EQ(OpenLibrary(dir_ + "/absent.dll"), nullptr);
  EXPECT_NE(LastLibraryError().find("absent.dll: cannot open shared object file"), std::string::npos)
      << LastLibraryError();
  LibraryHandle h = OpenLibrary(dir_ + "/good.dll");
  ASSERT_NE(h, nullptr);
  // A successful load clears the text left by the failure before it.
  EXPECT_EQ(LastLibraryError(), "");
  CloseLibrary(h);
}

TEST(Library, OpenSslOldNamesLoadTheSystemLibraries) {
  std::string loaded;
  LibraryHandle ssl = OpenLibrary("libssl32.dll", {}, &loaded);
  ASSERT_NE(ssl, nullptr);
  EXPECT_EQ(fs::path(loaded).filename(), "libssl.so.3");
  EXPECT_NE(FindLibrarySymbol(ssl, "SSL_CTX_new"), nullptr);
  LibraryHandle crypto = OpenLibrary("LIBEAY32.DLL", {}, &loaded);
  ASSERT_NE(crypto, nullptr);
  EXPECT_EQ(fs::path(loaded).filename(), "libcrypto.so.3");
  EXPECT_NE(FindLibrarySymbol(crypto, "EVP_MD_CTX_new"), nullptr);
  CloseLibrary(ssl);
  CloseLibrary(crypto);
}

TEST_F(LibFolder, TestSwitchMakesALibraryMissing) {
  Place("gone.so");
  // The switch ignores letter case: set as "GONE.dll", it hides "gone.dll" and is cleared under
  // that spelling. gone.so stays on disk throughout, so the null handles come from the switch
  // alone.
  SetLibraryMissingForTest("GONE.dll", true);
  SetLibraryMissingForTest("libssl32.dll", true);
  EXPECT_EQ(OpenLibrary("gone.dll", {dir_}), nullptr);
  EXPECT_EQ(OpenLibrary(dir_ + "/gone.dll"), nullptr);
  EXPECT_EQ(OpenLibrary("LibSSL32.dll"), nullptr);
  SetLibraryMissingForTest("gone.dll", false);
  SetLibraryMissingForTest("libssl32.dll", false);
  LibraryHandle h = OpenLibrary("gone.dll", {dir_});
  EXPECT_NE(h, nullptr);
  CloseLibrary(h);
  h = OpenLibrary("libssl32.dll");
  EXPECT_NE(h, nullptr);
  CloseLibrary(h);
}

TEST_F(LibFolder, TestSwitchMakesOneEntryPointMissing) {
  Place("gone.so");
  LibraryHandle copy = OpenLibrary("gone.dll", {dir_});
  LibraryHandle ssl = OpenLibrary("libssl32.dll");
  LibraryHandle crypto = OpenLibrary("libeay32.dll");
  ASSERT_TRUE(copy && ssl && crypto);
  struct Case {
    const char* library;  // as the switch is given it
    const char* entry;
    LibraryHandle hidden;  // the handle that loses the entry
  } cases[] = {
      {"GONE.DLL", "zlibVersion", copy},
      {"libssl32.dll", "SSL_CTX_new", ssl},
      {"SSLEAY32.dll", "SSL_new", ssl},  // another name of the same file
      {"libeay32.dll", "EVP_MD_CTX_new", crypto},
      {"libcrypto.so.3", "ERR_get_error", crypto},  // the file name itself
  };
  // Each entry is looked up before, during and after hiding through the same open handle, so the
  // switch has to act at lookup, not at load.
  for (const Case& c : cases) {
    ASSERT_NE(FindLibrarySymbol(c.hidden, c.entry), nullptr) << c.entry;
    SetLibrarySymbolMissingForTest(c.library, c.entry, true);
    EXPECT_EQ(FindLibrarySymbol(c.hidden, c.entry), nullptr) << c.entry;
    SetLibrarySymbolMissingForTest(c.library, c.entry, false);
    EXPECT_NE(FindLibrarySymbol(c.hidden, c.entry), nullptr) << c.entry;
  }
  // Only the one entry of the one library goes missing.
  SetLibrarySymbolMissingForTest("libeay32.dll", "SSL_new", true);
  SetLibrarySymbolMissingForTest("libssl32.dll", "zlibVersion", true);
  EXPECT_NE(FindLibrarySymbol(ssl, "SSL_new"), nullptr);
  EXPECT_NE(FindLibrarySymbol(copy, "zlibVersion"), nullptr);
  SetLibrarySymbolMissingForTest("libssl32.dll", "SSL_CTX_new", true);
  EXPECT_NE(FindLibrarySymbol(ssl, "SSL_new"), nullptr);
  EXPECT_EQ(FindLibrarySymbol(ssl, "SSL_CTX_new"), nullptr);
  SetLibrarySymbolMissingForTest("libssl32.dll", "SSL_CTX_new", false);
  SetLibrarySymbolMissingForTest("libeay32.dll", "SSL_new", false);
  SetLibrarySymbolMissingForTest("libssl32.dll", "zlibVersion", false);
  EXPECT_NE(FindLibrarySymbol(ssl, "SSL_CTX_new"), nullptr);
  CloseLibrary(copy);
  CloseLibrary(ssl);
  CloseLibrary(crypto);
}
