// A message file that a claim holds (open under its exclusive lock) and the
// message file writer's MoveOver: the new file takes the message's name
// through the claim, which holds it from then on.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/CommandUnit.h"
#include "core/HeldMessageFiles.h"
#include "core/MessageFileWriter.h"
#include "platform/FileSystem.h"
#include "support/MessageFileNames.h"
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

// A program the held message was handed to writes its edit beside it and
// renames it over the message, as editors of files do: the claim takes the
// file under the message's name when it is next asked for (locked, so no
// other claim takes it), and an editor after the program replaces that
// file through the claim. A file under the name that another open holds
// locked is not taken.
TEST(HeldMessageFiles, ARenameOverAHeldMessageIsTakenBack) {
  for (const bool lockedElsewhere : {false, true}) {
    SCOPED_TRACE(lockedElsewhere ? "the renamed file locked by another" : "the renamed file free");
    testsupport::TempDir dir{"tolvane-held"};
    fs::create_directories(dir.Lx("queue"));
    dir.Put("queue/m.tm$", "old\r\n");
    THeldMessageFile held;
    Hold(held, dir.Lx("queue/m.tm$"));
    dir.Put("queue/m.tm$.new", "the program's\r\n");
    fs::rename(dir.Lx("queue/m.tm$.new"), dir.Lx("queue/m.tm$"));
    EXPECT_FALSE(platform::IsSameFile(held.file, held.path));
    platform::File other;
    if (lockedElsewhere) {
      ASSERT_EQ(other.Open(platform::LinuxPath(dir.Lx("queue/m.tm$")), platform::FileAccess::Read,
                           platform::FileCreate::OpenExisting),
                0);
      ASSERT_EQ(platform::TryLockFile(other, true), 0);
    }
    EXPECT_EQ(IsHeldMessageFile(dir.Sys("queue/m.tm$")), !lockedElsewhere);
    EXPECT_EQ(platform::IsSameFile(held.file, held.path), !lockedElsewhere);
    if (lockedElsewhere) continue;
    EXPECT_FALSE(Lockable(dir.Lx("queue/m.tm$")));
    dir.Put("queue/.m.tm$.Ab12Cd34.partial", "the footer's\r\n");
    ASSERT_EQ(TMessageFileWriter::MoveOver(dir.Sys("queue/.m.tm$.Ab12Cd34.partial"), dir.Sys("queue/m.tm$")), 0);
    EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("queue/m.tm$")), "the footer's\r\n");
    EXPECT_TRUE(platform::IsSameFile(held.file, held.path));
    EXPECT_TRUE(held.TakeRenamedOver());
  }
}

// A program that puts something other than a plain file of its own under
// the held message's name (a link to another file or to a device, a FIFO, a
// second name of another entry's message) gives the claim nothing to take:
// the claim never holds, reads or later replaces through it the file that
// thing leads to, and never waits on a FIFO.
TEST(HeldMessageFiles, OnlyAPlainFileOfItsOwnIsTakenBack) {
  const struct {
    const char* name;
    void (*put)(testsupport::TempDir&);
  } cases[] = {
      {"a link to another file",
       [](testsupport::TempDir& d) { fs::create_symlink(d.Lx("other.tmp"), d.Lx("queue/m.tm$")); }},
      {"a link to a device", [](testsupport::TempDir& d) { fs::create_symlink("/dev/zero", d.Lx("queue/m.tm$")); }},
      {"a FIFO", [](testsupport::TempDir& d) { ASSERT_EQ(::mkfifo(d.Lx("queue/m.tm$").c_str(), 0600), 0); }},
      {"a hard link to another entry's message",
       [](testsupport::TempDir& d) { fs::create_hard_link(d.Lx("queue/n.tmp"), d.Lx("queue/m.tm$")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir{"tolvane-held"};
    fs::create_directories(dir.Lx("queue"));
    dir.Put("queue/m.tm$", "old\r\n");
    dir.Put("queue/n.tmp", "another entry's\r\n");
    dir.Put("other.tmp", "outside\r\n");
    THeldMessageFile held;
    Hold(held, dir.Lx("queue/m.tm$"));
    fs::remove(dir.Lx("queue/m.tm$"));
    c.put(dir);
    EXPECT_FALSE(held.TakeRenamedOver());
    EXPECT_FALSE(IsHeldMessageFile(dir.Sys("queue/m.tm$")));
    EXPECT_TRUE(Lockable(dir.Lx("queue/n.tmp"))) << "another entry's message stays free";
  }
}

// An edited copy put in place of a message (PutEditInPlace): a file in a
// queue's folder that no claim of this process holds is never deleted (it
// may be another entry's, or its own claim's that a rename took away): the
// edit is refused, the copy goes, and the refusal is noted once for the
// try. A held message is replaced under its name; a file outside the
// queues goes, the copy named in its place.
TEST(HeldMessageFiles, AnEditNeverDeletesAQueueFileNoClaimHolds) {
  testsupport::TempDir dir{"tolvane-held"};
  const std::string outgoing = testsupport::OutgoingQueueText(), incoming = testsupport::IncomingQueueText(),
                    retry = testsupport::RetryQueueText();
  for (const char* folder : {"in/held", "out/retry", "temp"}) fs::create_directories(dir.Lx(folder));
  SetQueueFolders(dir.Sys("out") + "\\", dir.Sys("in") + "\\", dir.Sys("out/retry") + "\\");
  const struct {
    const char* message;
    bool held;
    bool refused;
  } cases[] = {
      {"in/m.tm$", false, true},     {"in/held/m.tmp", false, true}, {"out/m.tmp", false, true},
      {"out/retry/m.tmp", false, true}, {"in/m.tm$", true, false},   {"temp/m.tmp", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.message) + (c.held ? ", held" : ""));
    dir.Put(c.message, "old\r\n");
    dir.Put("temp/edit.tmp", "new\r\n");
    THeldMessageFile held;
    if (c.held) Hold(held, dir.Lx(c.message));
    std::string message = dir.Sys(c.message);
    EXPECT_EQ(TMessageFileWriter::PutEditInPlace(dir.Sys("temp/edit.tmp"), message), !c.refused);
    EXPECT_EQ(TakeRefusedQueueEdit(), c.refused);
    EXPECT_FALSE(TakeRefusedQueueEdit()) << "noted once";
    if (c.refused) {
      EXPECT_FALSE(fs::exists(dir.Lx("temp/edit.tmp"))) << "the copy gone";
      EXPECT_EQ(message, dir.Sys(c.message));
      EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx(c.message)), "old\r\n");
    } else if (c.held) {
      EXPECT_FALSE(fs::exists(dir.Lx("temp/edit.tmp")));
      EXPECT_EQ(message, dir.Sys(c.message));
      EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx(c.message)), "new\r\n");
    } else {
      EXPECT_EQ(message, dir.Sys("temp/edit.tmp"));
      EXPECT_FALSE(fs::exists(dir.Lx(c.message)));
      fs::remove(dir.Lx("temp/edit.tmp"));
    }
    fs::remove(dir.Lx(c.message));
  }
  SetQueueFolders(outgoing, incoming, retry);
}

}  // namespace held_message_files_test
