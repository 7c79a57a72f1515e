// The message files of queue entries that claims of this process hold, each
// open under an exclusive lock. A claim's file registers here while it
// lives, so that the message file writer, asked to put a new file in place
// of a message (TMessageFileWriter::MoveOver), can tell a held message from
// any other file: the new file is then locked before it takes the name, and
// the claim holds it from there on (its hold, release and settle steps keep
// working on the entry's message). The registry's lock is taken for the
// lookup and the swap only; the claim's own thread reads its file.
#pragma once

#include <string>

#include "core/MessageFilePath.h"
#include "platform/FileSystem.h"

class THeldMessageFile {
public:
  THeldMessageFile();
  ~THeldMessageFile();
  THeldMessageFile(const THeldMessageFile&) = delete;
  THeldMessageFile& operator=(const THeldMessageFile&) = delete;

  // The file held (read by the claim's own thread), and the path it holds
  // it under.
  platform::File file;
  platform::LinuxPath path{std::string()};
  // Takes next (open and locked, or closed: nothing held) in place of the
  // file held; the file before it is closed, its lock ends. Every change of
  // file goes through here, under the registry's lock.
  void Take(platform::File&& next);
  // When a program the message was handed to (a content filter's command,
  // an executable account, a plugin) put its edit in place by a rename, the
  // file held is no longer the one under path: the file now there (the
  // entry's, as the claim's envelope keeps its name) is locked and held in
  // its place. True when the file held stands under path, as it was or
  // taken so; false when none does or another holds its lock.
  bool TakeRenamedOver();
};

// Whether name (a system name) names a message file a claim of this process
// holds. A claim whose file a program's rename replaced takes the file
// under its name first (TakeRenamedOver), so every editor after such a
// program works on the claim's file.
bool IsHeldMessageFile(const std::string& name);
bool IsHeldMessageFile(const TMessageFilePath& path);

// As a program the message name (a system name) was handed to returns: a
// claim whose file it renamed over takes the file now under the name
// (TakeRenamedOver); one whose file it removed, leaving nothing under the
// name, writes the file it holds back under the name as it was before the
// program ran, logged, and holds that. Whether a claim holds the file under
// name after it.
bool TakeBackAfterProgram(const std::string& name);

// When target (a system name) names a message file a claim of this process
// holds: puts the file from (a Linux path, made by the message file writer)
// in its place through the claim and answers true, with error 0 or the
// error (target then stays the held message, from stays where it was).
// from is copied into target's folder first when it lies elsewhere, then
// locked, flushed, renamed over target, and becomes the file held. False,
// with nothing done, for any other target.
bool ReplaceHeldMessageFile(const std::string& fromLx, const std::string& target, int& error);

// An edit that would delete or leave behind a queue file no claim of this
// process holds is refused (TMessageFileWriter::PutEditInPlace); the
// refusal is noted for the thread's current try, which the queue then keeps
// whole. TakeRefusedQueueEdit answers whether one was noted since it was
// last asked, and clears the note.
void NoteRefusedQueueEdit();
bool TakeRefusedQueueEdit();
