// The scan folder's own lifetime: a scan killed while its folder held part
// files leaves the folder and its lock file, which the next scan below the
// same parent removes; a scan that lives keeps its own, and nothing that is
// not a scan folder of this library's (no lock file of its own beside it,
// a lock file that is a link) is touched.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "filtering/antivirus/PartScanFolder.h"
#include "platform/FileSystem.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string LinuxForm(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// A scan in a child process that writes a part file and dies there, as a
// kill would leave it: no destructor runs.
void ScanThatDies(const std::string& parent) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    TPartScanFolder* scan = new TPartScanFolder(parent);
    platform::File file;
    if (!scan->Ok() || !scan->NewPartFile(file) || file.Write("part", 4) != 0) ::_exit(1);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(PartScanFolder, TheNextScanRemovesWhatAKilledOneLeft) {
  TempDir dir("tolvane-scanfolder");
  const std::string parent = dir.Sys("temp");
  ScanThatDies(parent);
  // The second removes the first's, and leaves its own.
  ScanThatDies(parent);
  const std::vector<std::string> left = Entries(dir.Lx("temp"));
  // Its folder, and the lock file beside it.
  ASSERT_EQ(left.size(), 2u);
  // What is no scan folder of this library's stays: a folder named like
  // one without its lock file, a lock file that is a link (to a file
  // outside), with a folder beside it.
  dir.Put("temp/scan-foreign1/keep", "k");
  dir.Put("temp/scan-linked01/keep", "k");
  dir.Put("outside", "o");
  fs::create_symlink(dir.Lx("outside"), dir.Lx("temp/scan-linked01.lock"));
  dir.Put("temp/other.lock", "o");
  {
    TPartScanFolder live(parent);
    ASSERT_TRUE(live.Ok());
    platform::File file;
    ASSERT_TRUE(live.NewPartFile(file));
    // A second scan, while the first lives, keeps the first's folder.
    TPartScanFolder second(parent);
    ASSERT_TRUE(second.Ok());
    const std::string mine = fs::path(LinuxForm(live.Path())).filename().string();
    const std::string other = fs::path(LinuxForm(second.Path())).filename().string();
    const std::vector<std::string> want = {
        "other.lock", "scan-foreign1", "scan-linked01", "scan-linked01.lock", mine, mine + ".lock",
        other,        other + ".lock"};
    std::vector<std::string> sorted = want;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(Entries(dir.Lx("temp")), sorted);
    for (const std::string& gone : left) EXPECT_FALSE(fs::exists(dir.Lx("temp/" + gone))) << gone;
    EXPECT_EQ(Entries(LinuxForm(live.Path())).size(), 1u);
  }
  EXPECT_EQ(Entries(dir.Lx("temp")),
            (std::vector<std::string>{"other.lock", "scan-foreign1", "scan-linked01", "scan-linked01.lock"}));
  EXPECT_TRUE(fs::exists(dir.Lx("temp/scan-foreign1/keep")));
  EXPECT_TRUE(fs::exists(dir.Lx("temp/scan-linked01/keep")));
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("outside")), "o");
}

}  // namespace
