// A message file that a claim holds (open under its exclusive lock) and the
// message file writer's MoveOver: the new file takes the message's name
// through the claim, which holds it from then on.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/HeldMessageFiles.h"
#include "core/MessageFileWriter.h"
#include "platform/FileSystem.h"
#include "support/TestSupport.h"

namespace held_message_files_test {

namespace fs = std::filesystem;

// Holds path as a queue claim does: open, locked, registered.
void Hold(THeldMessageFile& held, const std::string& path) {
  platform::File file;
  ASSERT_EQ(file.Open(platform::LinuxPath(path), platform::FileAccess::Read, platform::FileCreate::OpenExisting), 0);
  ASSERT_EQ(platform::TryLockFile(file, true), 0);
  held.Take(std::move(file));
  held.path = platform::LinuxPath(path);
}

// Whether another open of path can take its lock (nobody holds it).
bool Lockable(const std::string& path) {
  platform::File other;
  return other.Open(platform::LinuxPath(path), platform::FileAccess::Read, platform::FileCreate::OpenExisting) == 0 &&
         platform::TryLockFile(other, true) == 0;
}

// The new content made beside the message or in another folder: the held
// message's name gives the new content, the claim holds that very file
// (locked, so no other claim takes it), and nothing else is left behind.
// A message no claim holds is simply replaced.
TEST(HeldMessageFiles, MoveOverAHeldMessageKeepsItHeld) {
  const struct {
    const char* what;
    const char* made;  // where the new content is made
    bool held;
  } cases[] = {
      {"made beside it", "queue/.m.tm$.Ab12Cd34.partial", true},
      {"made in another folder", "temp/new.tmp", true},
      {"not held", "temp/new.tmp", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir{"tolvane-held"};
    fs::create_directories(dir.Lx("queue"));
    fs::create_directories(dir.Lx("temp"));
    dir.Put("queue/m.tm$", "old\r\n");
    dir.Put(c.made, "new\r\n");
    THeldMessageFile held;
    if (c.held) Hold(held, dir.Lx("queue/m.tm$"));
    EXPECT_EQ(IsHeldMessageFile(dir.Sys("queue/m.tm$")), c.held);
    ASSERT_EQ(TMessageFileWriter::MoveOver(dir.Sys(c.made), dir.Sys("queue/m.tm$")), 0);
    EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("queue/m.tm$")), "new\r\n");
    EXPECT_FALSE(fs::exists(dir.Lx(c.made)));
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir.Lx("queue"))) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u) << "no copy left beside it";
    EXPECT_EQ(IsHeldMessageFile(dir.Sys("queue/m.tm$")), c.held);
    EXPECT_EQ(platform::IsSameFile(held.file, held.path), c.held);
    EXPECT_EQ(Lockable(dir.Lx("queue/m.tm$")), !c.held);
  }
}

// A replacement that fails (the new content gone) leaves the held message
// as it was, still held; once the claim lets go, nothing is held there.
TEST(HeldMessageFiles, FailedReplacementKeepsTheHeldMessage) {
  testsupport::TempDir dir{"tolvane-held"};
  fs::create_directories(dir.Lx("queue"));
  dir.Put("queue/m.tm$", "old\r\n");
  {
    THeldMessageFile held;
    Hold(held, dir.Lx("queue/m.tm$"));
    EXPECT_NE(TMessageFileWriter::MoveOver(dir.Sys("queue/missing.partial"), dir.Sys("queue/m.tm$")), 0);
    EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("queue/m.tm$")), "old\r\n");
    EXPECT_TRUE(platform::IsSameFile(held.file, held.path));
    EXPECT_FALSE(Lockable(dir.Lx("queue/m.tm$")));
  }
  EXPECT_FALSE(IsHeldMessageFile(dir.Sys("queue/m.tm$")));
  EXPECT_TRUE(Lockable(dir.Lx("queue/m.tm$")));
}

}  // namespace held_message_files_test
