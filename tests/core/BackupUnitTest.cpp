// Configuration backup and restore below the exports: archive names, the
// extra-folder and target-folder forms, progress lists, the skipping of
// later steps after a failed one and the extraction's error codes.
#include "core/BackupUnit.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core/CalendarUnit.h"
#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "platform/FileSystem.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// The entry names of an archive (unzip -Z1), sorted.
std::vector<std::string> EntryNames(const std::string& archive) {
  std::string out;
  if (testsupport::RunProgram({"/usr/bin/unzip", "-Z1", archive}, out) != 0) return {"<error>"};
  std::vector<std::string> names;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    names.push_back(out.substr(start, nl - start));
  std::sort(names.begin(), names.end());
  return names;
}

// A small installation: configuration, spam and mail folders; every
// process-wide value touched is put back afterwards.
class BackupUnitTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    savedSettings_ = ServerSettings().Snapshot();
    saved_ = {GetInstallDir(), GetConfigDir(), GetSpamDir()};
    ResetPathOverrides();
    SetInstallDir(dir_.Sys(""));
    SetConfigDir(dir_.Sys("config/"));
    SetSpamDir(dir_.Sys("spam/"));
    ServerSettings().Set(kSettingsMailDir, dir_.Sys("mail/"));
    ServerSettings().Set(kSettingsLogsDir, dir_.Sys("logs/"));
    dir_.Put("config/settings.cfg", "settings");
    dir_.Put("path.dat", "\r\n");
    dir_.Put("spam/filter.txt", "spam");
    dir_.Put("extra/a.txt", "a");
    dir_.Put("extra/sub/b.txt", "b");
  }
  void TearDown() override {
    platform::ResetFileSyscalls();
    ServerSettings().Replace(savedSettings_.data(), savedSettings_.size());
    SetInstallDir(saved_[0]);
    SetConfigDir(saved_[1]);
    SetSpamDir(saved_[2]);
    ResetPathOverrides();
  }
  std::string Sys(const std::string& rel) const { return dir_.Sys(rel); }

  testsupport::TempDir dir_{"tolvane-backup"};
  TServerSettingsImage savedSettings_;
  std::vector<std::string> saved_;
};

TEST_F(BackupUnitTest, ArchiveNames) {
  char date[16];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(date, sizeof date, "%Y%m%d", &local);
  const std::string install = Sys("");
  const struct {
    std::string path;
    std::string name;
  } cases[] = {
      {"backup\\\"yyyymmdd\".zip", install + "backup\\" + date + ".zip"},
      {"backup/\"yyyymmdd\".zip", install + "backup\\" + date + ".zip"},  // "/" read as "\"
      {"plain.zip", install + "plain.zip"},
      {"yyyymmdd.zip", install + "yyyymmdd.zip"},  // only quoted text is a date pattern
      {"/srv/b/\"yyyy\".zip", "/srv/b/" + std::string(date, 4) + ".zip"},
      {"\\srv\\x.zip", "\\srv\\x.zip"},
      {"\"yyyy\"-\"mm\"", install + std::string(date, 4) + "-" + std::string(date + 4, 2)},
      {"/" + std::string(300, 'z'), "/" + std::string(254, 'z')},
  };
  for (const auto& c : cases) EXPECT_EQ(BackupArchiveName(c.path), c.name) << c.path;
}

TEST_F(BackupUnitTest, ExtraFolderAppendAgeAndProgressLists) {
  std::vector<std::string> added, failed;
  TBackupProgressLists lists{&added, &failed};
  const std::string archive = Sys("out/extra.zip");
  ASSERT_TRUE(BackupConfigArchive(archive, "", Sys("extra"), &lists, 0, false, false));
  EXPECT_EQ(EntryNames(dir_.Lx("out/extra.zip")), (std::vector<std::string>{"a.txt", "sub/b.txt"}));
  std::sort(added.begin(), added.end());
  EXPECT_EQ(added, (std::vector<std::string>{"a.txt", "sub\\b.txt"}));
  EXPECT_TRUE(failed.empty());

  // Appending with an age filter: only the file changed within a day.
  dir_.Put("more/new.txt", "new");
  dir_.Put("more/old.txt", "old");
  fs::last_write_time(dir_.Lx("more/old.txt"), fs::file_time_type::clock::now() - std::chrono::hours(24 * 10));
  ASSERT_TRUE(BackupConfigArchive(archive, "", Sys("more"), nullptr, 1, true, false));
  EXPECT_EQ(EntryNames(dir_.Lx("out/extra.zip")),
            (std::vector<std::string>{"a.txt", "new.txt", "sub/b.txt"}));
  // A negative age keeps only the older files; without append the archive
  // is new.
  ASSERT_TRUE(BackupConfigArchive(archive, "", Sys("more"), nullptr, -1, false, false));
  EXPECT_EQ(EntryNames(dir_.Lx("out/extra.zip")), (std::vector<std::string>{"old.txt"}));
}

TEST_F(BackupUnitTest, ProgressListsTakeEachNameOnce) {
  std::vector<std::string> added, failed;
  TBackupProgressLists lists{&added, &failed};
  const TArchiveEntryInfo info;
  ReportBackupProgress(false, "a.txt", info, &lists);
  ReportBackupProgress(true, "b.txt", info, &lists);
  ReportBackupProgress(true, "c.txt", info, nullptr);  // no lists: only the log
  TBackupProgressLists onlyFailed{nullptr, &failed};
  ReportBackupProgress(false, "d.txt", info, &onlyFailed);
  EXPECT_EQ(added, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(failed, std::vector<std::string>{"b.txt"});
}

// Step 2 (path.dat) fails as a whole: the later steps are not run, the
// result is false.
TEST_F(BackupUnitTest, AFailedStepSkipsTheLaterOnes) {
  static platform::FileSyscalls real;
  real = platform::FileSyscallTable();
  // Flushing the archive itself fails; the first step writes a temporary
  // file that is renamed to the archive, the later ones write it in place.
  platform::FileSyscallTable().fsync = [](int fd) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0) {
      target[n] = 0;
      if (std::strstr(target, "full.zip")) {
        errno = EIO;
        return -1;
      }
    }
    return real.fsync(fd);
  };
  EXPECT_FALSE(BackupConfigArchive(Sys("full.zip"), "", "", nullptr, 0, false, false));
  platform::ResetFileSyscalls();
  const std::vector<std::string> names = EntryNames(dir_.Lx("full.zip"));
  EXPECT_NE(std::find(names.begin(), names.end(), "settings.cfg"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "../spam/filter.txt"), names.end()) << "step 3 was skipped";

  // Without the fault the same backup runs every step.
  ASSERT_TRUE(BackupConfigArchive(Sys("full.zip"), "", "", nullptr, 0, false, false));
  EXPECT_EQ(EntryNames(dir_.Lx("full.zip")),
            (std::vector<std::string>{"../spam/filter.txt", "path.dat", "settings.cfg"}));
}

TEST_F(BackupUnitTest, RestoreIntoATargetFolderAndErrorCodes) {
  dir_.Put("config/strings.dat", "texts");
  ASSERT_TRUE(BackupConfigArchive(Sys("pw.zip"), "secret", Sys("config"), nullptr, 0, false, false));
  int code = -1;
  ASSERT_TRUE(RestoreConfigArchive(Sys("pw.zip"), "secret", code, Sys("target")));
  EXPECT_EQ(code, kArchiveOk);
  EXPECT_EQ(testsupport::ReadWholeFile(dir_.Lx("target/strings.dat")), "texts");
  EXPECT_EQ(testsupport::ReadWholeFile(dir_.Lx("target/settings.cfg")), "settings");

  // A full backup's "..\" entries would leave the target folder: refused.
  ASSERT_TRUE(BackupConfigArchive(Sys("full.zip"), "", "", nullptr, 0, false, false));
  EXPECT_FALSE(RestoreConfigArchive(Sys("full.zip"), "", code, Sys("target3")));
  EXPECT_EQ(code, kArchiveIOError);
  EXPECT_EQ(testsupport::ReadWholeFile(dir_.Lx("spam/filter.txt")), "spam");

  const struct {
    const char* what;
    std::string archive, password;
    int code;
  } cases[] = {
      {"wrong password", Sys("pw.zip"), "wrong", kArchiveBadData},
      {"no password", Sys("pw.zip"), "", kArchiveNeedsPassword},
      {"missing archive", Sys("none.zip"), "secret", kArchiveIOError},
      {"no archive named", "", "secret", kArchiveIOError},
  };
  for (const auto& c : cases) {
    for (const std::string& target : {std::string(), Sys("target2")}) {
      SCOPED_TRACE(std::string(c.what) + (target.empty() ? " staged" : " into a target"));
      dir_.Put("config/strings.dat", "live");
      code = -1;
      EXPECT_FALSE(RestoreConfigArchive(c.archive, c.password, code, target));
      EXPECT_EQ(code, c.code);
      EXPECT_EQ(testsupport::ReadWholeFile(dir_.Lx("config/strings.dat")), "live");
    }
  }
}

}  // namespace
