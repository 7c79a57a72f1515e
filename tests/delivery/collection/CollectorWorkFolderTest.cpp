// The collection sessions' download folders as two processes meet them:
// a session that lives keeps its folder while another opens one beside it
// (a second collector on the same account at once), and the folder of a
// session killed with files in it is removed by the next session, as is a
// folder left without its lock file; once the last session closes, nothing
// of theirs is left.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "delivery/DeliveryTestSupport.h"
#include "delivery/collection/CollectorWorkFolder.h"
#include "support/TestSupport.h"

namespace collector_work_folder_test {

namespace fs = std::filesystem;

std::string WorkLinuxForm(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

void WorkWrite(const std::string& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

std::vector<std::string> WorkEntriesBelow(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec))
    out.push_back(e.path().string().substr(folder.size()));
  std::sort(out.begin(), out.end());
  return out;
}

class CollectorWorkFolder : public deliverytest::InstallationTest {
protected:
  void SetUp() override {
    InstallationTest::SetUp();
    fs::create_directories(dir.Lx("work"));
  }
  std::string Temp() const { return dir.Sys("work") + "\\"; }
  // A session in a child process that opens its folder, writes a download
  // there and dies, as a kill would leave it.
  void SessionThatDies() {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto* work = new TCollectorWorkFolder;
      const std::string folder = work->Open(Temp());
      if (folder.empty()) ::_exit(1);
      WorkWrite(WorkLinuxForm(folder) + "/p.tmp", "download");
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
};

TEST_F(CollectorWorkFolder, TwoSessionsAtOnceAndTheOnesThatDied) {
  SessionThatDies();
  ASSERT_EQ(WorkEntriesBelow(dir.Lx("work")).size(), 4u);  // collect, its lock, its folder, the download
  // A folder without its lock file (its session removed the lock, then
  // died): no session owns it.
  fs::create_directories(dir.Lx("work/collect/orphan"));
  WorkWrite(dir.Lx("work/collect/orphan/p.tmp"), "x");
  {
    TCollectorWorkFolder first;
    const std::string mine = first.Open(Temp());
    ASSERT_FALSE(mine.empty());
    WorkWrite(WorkLinuxForm(mine) + "/p.tmp", "first's");
    // What the killed session and the orphan left is gone.
    EXPECT_EQ(WorkEntriesBelow(dir.Lx("work/collect")).size(), 3u);
    {
      // A second collector at once: its own folder; the first's stays.
      TCollectorWorkFolder second;
      const std::string other = second.Open(Temp());
      ASSERT_FALSE(other.empty());
      EXPECT_NE(other, mine);
      EXPECT_EQ(testsupport::ReadWholeFile(WorkLinuxForm(mine) + "/p.tmp"), "first's");
      EXPECT_EQ(WorkEntriesBelow(dir.Lx("work/collect")).size(), 5u);
    }
    EXPECT_EQ(testsupport::ReadWholeFile(WorkLinuxForm(mine) + "/p.tmp"), "first's");
    EXPECT_EQ(WorkEntriesBelow(dir.Lx("work/collect")).size(), 3u);
  }
  EXPECT_EQ(WorkEntriesBelow(dir.Lx("work")), std::vector<std::string>{});
}

}  // namespace collector_work_folder_test
