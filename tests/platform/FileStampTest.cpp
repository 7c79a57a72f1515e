// GetFileStamp: what tells one content of a file from another without
// reading it, also for rewrites of the same size within one second.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/FileSystem.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

TEST(FileStamp, SeesEveryChangeAndNoFolder) {
  testsupport::TempDir dir("filestamp");
  dir.Put("Sub/List.txt", "abc");
  const auto t = fs::file_time_type::clock::now();
  fs::last_write_time(dir.Lx("Sub/List.txt"), t);
  const platform::FileStamp first = platform::GetFileStamp(dir.Sys("Sub\\List.txt"), false);
  ASSERT_TRUE(first.exists);
  EXPECT_EQ(first.size, 3);
  EXPECT_NE(first.birthSec, 0);
  // The case-insensitive lookup as for every system name.
  EXPECT_EQ(platform::GetFileStamp(dir.Sys("sub\\list.TXT"), false), first);
  EXPECT_EQ(platform::GetFileStamp(dir.Lx("Sub/List.txt"), false), first);

  // Same size, one nanosecond later: another stamp.
  dir.Put("Sub/List.txt", "xyz");
  fs::last_write_time(dir.Lx("Sub/List.txt"), t + std::chrono::nanoseconds(1));
  const platform::FileStamp second = platform::GetFileStamp(dir.Sys("Sub\\List.txt"), false);
  EXPECT_NE(second, first);
  EXPECT_EQ(second.size, 3);
  EXPECT_EQ(second.mtimeSec * 1000000000 + second.mtimeNsec, first.mtimeSec * 1000000000 + first.mtimeNsec + 1);

  // Missing names and folders: nothing.
  for (const std::string& name : {dir.Sys("Sub\\none.txt"), dir.Sys("Sub"), std::string()}) {
    const platform::FileStamp none = platform::GetFileStamp(name, false);
    EXPECT_FALSE(none.exists) << name;
    EXPECT_EQ(none, platform::FileStamp{}) << name;
  }
}

}  // namespace
