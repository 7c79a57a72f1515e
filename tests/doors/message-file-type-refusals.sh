#!/usr/bin/env bash
# The message-file door as a type: a queue folder's path and a context's
# message file are values no file call takes. Every bypass below is
# compiled against the project's own headers, and the compiler must refuse
# each, by any route: straight from the queue folder, through the context
# record's field, through a struct field, through two calls, through the
# read view, and through the door's own text and makers called from code
# that is none of its friends (a list's or a filter's). A control that reads through the view and writes through the
# writer must compile, so a broken include path cannot pass for a refusal.
# One source holds the control and the bypasses, each in a namespace of its
# own: one compile; each bypass's lines must hold an error that names the
# path's type, the control's lines none.
set -u
. "$(dirname "$0")/lib/compile-refusals.sh"
refusals_start "$1"
cat >"$src" <<'HEAD'
#include <fcntl.h>
#include <cstdio>
#include <filesystem>
#include <string>
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/MessageFileWriter.h"
#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "delivery/lists/ListThread.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "platform/FileSystem.h"
#include "platform/Record.h"
using L = TSMTPConnectionLayout;
HEAD

# The control: reads through the view, writes through the writer, keeps the
# path in a struct field and hands it on through calls.
control <<'GOOD'
namespace control {
struct THolder { TMessageFilePath messageFile; };
std::string Subject(const platform::ReadOnlyPath& file) { return GetHeaderFromFile(file, "Subject: "); }
std::string Pass(const TMessageFilePath& path) { return Subject(path); }
bool Control(platform::RecordSpan rec, const THolder& h, const TAttachmentInfo& part) {
  const TMessageFilePath path = L::kMessageFile.Get(rec);
  std::string text = Pass(path) + Pass(h.messageFile) + Pass(part.messageFile) + path.FileName();
  platform::File in;
  if (in.OpenRead(path) != 0 || !FileExistsByName(h.messageFile.Read())) return false;
  TMessageFileWriter out;
  if (!out.CreateUnique(GetIncomingQueueDir(), ".tmp")) return false;
  const bool ok = out.AppendMessageFile(path) && out.Close();
  L::kMessageFile.Set(rec, out.Name());
  TListThreadStart start;
  start.messageFile = out.Name();
  return ok && TMessageFileWriter::MoveOver(out.Name(), path) == 0 && !text.empty();
}
}  // namespace control
GOOD

# A queue folder, straight.
refused "a file created in the incoming queue folder" '
void F(platform::File& f) { f.Open(GetIncomingQueueDir(), false, platform::FileAccess::Write, platform::FileCreate::CreateNew); }'
refused "a unique file made in the outgoing queue folder" '
void F(platform::File& f, std::string& name) { CreateFileWithUniqueName(GetOutgoingQueueDir(), ".tmp", f, name); }'
refused "a name joined to the retry queue folder" '
std::string F() { return GetRetryQueueDir() + std::string("x.tmp"); }'
refused "a queue folder as a string" '
std::string F() { const std::string folder = GetIncomingQueueDir(); return folder; }'
refused "a queue folder to std::filesystem" '
void F() { std::filesystem::create_directories(GetIncomingQueueDir()); }'

# A context's message file through the record's field.
refused "a rename over the context's message file" '
void F(platform::RecordView rec) { platform::MoveFile("new.tmp", L::kMessageFile.Get(rec), false); }'
refused "the message file opened for writing" '
void F(platform::RecordView rec, platform::File& f) {
  f.Open(L::kMessageFile.Get(rec), false, platform::FileAccess::ReadWrite, platform::FileCreate::OpenExisting);
}'
refused "fopen of the message file" '
void F(platform::RecordView rec) { std::fopen(L::kMessageFile.Get(rec), "ab"); }'
refused "open(2) of the message file" '
void F(platform::RecordView rec) { ::open(L::kMessageFile.Get(rec), O_WRONLY); }'
refused "the message file field read as text" '
std::string F(platform::RecordView rec) { return L::kMessageFile.Get(rec); }'
refused "the message file field set from text" '
void F(platform::RecordSpan rec) { L::kMessageFile.Set(rec, std::string("C:\\\\other.tmp")); }'
refused "a context made to name any file" '
TMessageFilePath F() { return TMessageFilePath(std::string("C:\\\\other.tmp")); }'

# Through a struct field.
refused "a write into an attachment record's message file" '
void F(const TAttachmentInfo& part) { SaveStringToFile("text", part.messageFile, false); }'
refused "a struct field moved over" '
struct TJob { TMessageFilePath target; };
void F(const TJob& job) { platform::MoveFileNoReplace("new.tmp", job.target, false); }'
refused "a struct field copied to a string field" '
struct TJob { TMessageFilePath target; };
struct TRaw { std::string path; };
void F(const TJob& job, TRaw& raw) { raw.path = job.target; }'

# Through two calls.
refused "a path handed on through two calls to a raw write" '
void Write(const std::string& name) { SaveStringToFile("text", name, false); }
void Pass(const TMessageFilePath& path) { Write(path); }
void F(platform::RecordView rec) { Pass(L::kMessageFile.Get(rec)); }'
refused "a path made text by a helper two calls deep" '
std::string Name(const TMessageFilePath& path) { return std::string(path); }
std::string Pass(const TMessageFilePath& path) { return Name(path); }
void F(platform::RecordView rec) { platform::DeleteFile(Pass(L::kMessageFile.Get(rec)), false); }'
refused "a queue folder handed on through two calls" '
void Make(const std::string& folder) { platform::CreateDir(folder + "x", false); }
void Pass(const TQueueFolder& folder) { Make(folder); }
void F() { Pass(GetOutgoingQueueDir()); }'

# Through the read view.
refused "the read view moved over" '
void F(const TMessageFilePath& path) { platform::MoveFile("new.tmp", path.Read(), false); }'
refused "the read view as a string" '
std::string F(const TMessageFilePath& path) { const platform::ReadOnlyPath view = path; return std::string(view); }'
refused "the read view opened for writing" '
void F(const TMessageFilePath& path, platform::File& f) {
  f.Open(path.Read(), false, platform::FileAccess::Write, platform::FileCreate::OpenExisting);
}'

# The door's text and makers, called from outside its friends.
refused "the door's text taken by a list's code" '
std::string F(const TMessageFilePath& path) { return TMessageFileDoor::Text(path); }'
refused "a queue folder's text taken by a filter" '
std::string F() { return TMessageFileDoor::Text(GetIncomingQueueDir()); }'
refused "a message file made from text by the door's maker" '
TMessageFilePath F() { return TMessageFileDoor::Path("C:\\\\other.tmp"); }'
refused "a queue folder made from text by the door's maker" '
TQueueFolder F() { return TMessageFileDoor::Folder("C:\\\\other\\\\"); }'
refused "the door's text of a list thread's file, through its struct field" '
void F(const TListThreadStart& start) { DeleteFileByName(TMessageFileDoor::Text(start.messageFile), false); }'
refused "the door's text taken two calls deep" '
std::string Name(const TMessageFilePath& path) { return TMessageFileDoor::Text(path); }
std::string Pass(const TMessageFilePath& path) { return Name(path); }
void F(platform::RecordView rec) { platform::DeleteFile(Pass(L::kMessageFile.Get(rec)), false); }'
refused "a list thread handed a raw name" '
void F(TListThreadStart& start) { start.messageFile = std::string("C:\\\\other.tmp"); }'
refused "a list thread's file taken as text" '
std::string F(const TListThreadStart& start) { return start.messageFile; }'

refusals_finish 'TMessageFilePath|TQueueFolder|ReadOnlyPath|TMessageFileField' "for the path's type"
