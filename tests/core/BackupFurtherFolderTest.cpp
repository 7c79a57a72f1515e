// The further folders of a backup (offset 26988): the folder each item
// names and the entry prefix the backup stores it under, which the restore
// maps back; items with no restorable form are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/BackupUnit.h"

namespace {

// The further folder items and the names a backup stores them under.
TEST(FurtherFolderMap, EachFormAndItsPrefix) {
  const std::string install = "\\srv\\inst\\";
  const struct {
    const char* item;
    const char* folder;  // empty: refused
    std::vector<std::string> prefix;
  } cases[] = {
      {"data", "\\srv\\inst\\data\\", {"data"}},
      {"data/sub/", "\\srv\\inst\\data\\sub\\", {"data", "sub"}},
      {"a\\..\\data", "\\srv\\inst\\data\\", {"data"}},  // stays inside
      {"..\\shared", "\\srv\\shared\\", {"srv", "shared"}},  // climbs out: its absolute path
      {"..\\inst\\back", "\\srv\\inst\\back\\", {"back"}},  // out and in again
      {".", "\\srv\\inst\\", {"srv", "inst"}},  // the installation folder itself
      {"/var/data", "\\var\\data\\", {"var", "data"}},
      {"\\srv\\inst\\data", "\\srv\\inst\\data\\", {"srv", "inst", "data"}},  // absolute stays absolute
      {"/var/./x/../data", "\\var\\data\\", {"var", "data"}},
      {"/", "", {}},
      {"..\\..\\..\\x", "", {}},
      {"C:\\data", "", {}},
      {"c:data", "", {}},
  };
  for (const auto& c : cases) {
    TFurtherFolder out;
    std::string why;
    const bool mapped = MapFurtherFolder(install, c.item, out, why);
    EXPECT_EQ(mapped, *c.folder != 0) << c.item;
    if (!mapped) {
      EXPECT_FALSE(why.empty()) << c.item;
      continue;
    }
    EXPECT_EQ(out.folder, c.folder) << c.item;
    EXPECT_EQ(out.prefix, c.prefix) << c.item;
  }
}

}  // namespace
