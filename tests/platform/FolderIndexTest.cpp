// The index of a folder's names: the same answers as the file layer's own
// lookup of one name (exact first, the single match ignoring ASCII case,
// none when ambiguous), entries recorded since the listing, one listing and
// no status call to read it, and a folder that is a link refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>

#include "platform/FileSystem.h"
#include "platform/FolderHandle.h"
#include "platform/FolderIndex.h"
#include "support/FolderReads.h"
#include "support/TestSupport.h"

namespace {

using platform::FolderIndex;

TEST(FolderIndexTest, AnswersAsTheFileLayersLookupOfOneName) {
  testsupport::TempDir dir("tolvane-folderindex");
  for (const char* name : {"Config.DAT", "twice.txt", "TWICE.txt", "\xC3\x84rger.txt", "a*b?.txt", "Sub"})
    dir.Put(name, "x");
  const char* queries[] = {
      "config.dat", "CONFIG.DAT", "Config.DAT",  // one match in another case
      "twice.txt", "TWICE.txt", "Twice.txt",     // the exact name first; two matches: none
      "\xC3\xA4rger.txt",                        // only ASCII letters fold
      "\xC3\x84RGER.TXT",                        // ...but they do around others
      "A*B?.TXT", "a*b?.txt",                    // wildcards are ordinary characters
      "sub", "none", "config.da",
  };
  platform::FolderHandle folder;
  ASSERT_EQ(folder.OpenRoot(platform::LinuxPath(dir.path())), 0);
  FolderIndex index;
  ASSERT_EQ(index.Read(folder), 0);
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    std::string resolved, found;
    ASSERT_EQ(platform::ResolveName(dir.Lx(query), true, resolved), 0);
    const bool exists = std::filesystem::exists(std::filesystem::symlink_status(resolved));
    const int e = index.Find(query, found);
    EXPECT_EQ(e, exists ? 0 : ENOENT);
    if (exists) {
      EXPECT_EQ(dir.Lx(found), resolved);
    }
  }
}

TEST(FolderIndexTest, EntriesRecordedSinceTheListingAreFound) {
  testsupport::TempDir dir("tolvane-folderindex");
  dir.Put("Old.txt", "x");
  FolderIndex index;
  ASSERT_EQ(index.Read(platform::LinuxPath(dir.path())), 0);
  std::string found;
  EXPECT_EQ(index.Find("NEW.TXT", found), ENOENT);
  index.Add("new.txt");
  EXPECT_EQ(index.Find("NEW.TXT", found), 0);
  EXPECT_EQ(found, "new.txt");
  index.Add("new.txt");  // twice is once
  EXPECT_EQ(index.Find("NEW.TXT", found), 0);
  index.Add("NEW.txt");  // a second letter case makes the other cases ambiguous
  EXPECT_EQ(index.Find("NEW.TXT", found), ENOENT);
  EXPECT_EQ(index.Find("NEW.txt", found), 0);
  EXPECT_EQ(found, "NEW.txt");
  EXPECT_EQ(index.Find("old.TXT", found), 0);
  EXPECT_EQ(found, "Old.txt");
  // Reading again drops what was recorded: the folder holds only Old.txt.
  ASSERT_EQ(index.Read(platform::LinuxPath(dir.path())), 0);
  EXPECT_EQ(index.Find("new.txt", found), ENOENT);
}

TEST(FolderIndexTest, ReadingListsOnceAndLookupsStatOnlyWhatTheyFind) {
  testsupport::TempDir dir("tolvane-folderindex");
  for (int i = 0; i < 50; ++i) dir.Put("file" + std::to_string(i) + ".txt", "x");
  platform::FolderHandle folder;
  ASSERT_EQ(folder.OpenRoot(platform::LinuxPath(dir.path())), 0);
  testsupport::FolderReadCounter counter;
  FolderIndex index;
  ASSERT_EQ(index.Read(folder), 0);
  const std::map<std::string, int> once{{dir.path(), 1}};
  EXPECT_EQ(counter.listings, once);
  EXPECT_EQ(counter.statuses, 0);
  std::string found;
  platform::EntryStatus status;
  for (int i = 0; i < 100; ++i) {
    const int e = index.Find(folder, "FILE" + std::to_string(i) + ".TXT", found, status);
    EXPECT_EQ(e, i < 50 ? 0 : ENOENT) << i;
    if (i < 50) {
      EXPECT_EQ(status.kind, platform::EntryStatus::Kind::File);
    }
  }
  EXPECT_EQ(counter.listings, once);
  EXPECT_EQ(counter.statuses, 50);
}

TEST(FolderIndexTest, AFolderThatIsALinkIsNotRead) {
  testsupport::TempDir dir("tolvane-folderindex");
  dir.Put("real/a.txt", "x");
  std::filesystem::create_directory_symlink(dir.Lx("real"), dir.Lx("link"));
  FolderIndex index;
  EXPECT_NE(index.Read(platform::LinuxPath(dir.Lx("link"))), 0);
  std::string found;
  EXPECT_EQ(index.Find("a.txt", found), ENOENT);
  EXPECT_EQ(index.Read(platform::LinuxPath(dir.Lx("real"))), 0);
  EXPECT_EQ(index.Find("A.TXT", found), 0);
}

}  // namespace
