/*
 * Builds message files piece by piece and then moves, copies or deletes them by name. A Create
 * routine resets the state and opens the file; the appends turn their input into message data
 * where its form requires it and pass it to WriteOut, which does the writing. What a piece cannot
 * settle yet, such as a last CR, a "." starting a line or an unfinished line, is held in members
 * until the next append or EndData, which Sync, Info, SetModifyTime and Close run. A failed write
 * sticks until the next Reset. The static routines work on finished files and, where they adjust
 * folder totals themselves, do so around the move.
 */
#include "core/MessageFileWriter.h"

#include <cerrno>
#include <cstring>

#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/FolderSizeUnit.h"
#include "core/HeldMessageFiles.h"
#include "foundation/FileUnit.h"
#include "foundation/StringUnit.h"

namespace {

// Only sets how much is read at a time: a line may be cut between two chunks, since the appends
// carry their state over.
constexpr size_t kMessageCopyChunk = 64 * 1024;

// The Linux form of a folder's system name, without a trailing separator
// (empty when it cannot be resolved).
std::string ResolvedFolder(std::string folder) {
  while (folder.size() > 1 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  // A failed lookup gives the same empty result as an empty folder, so callers must test for empty
  // before comparing; otherwise two unresolved folders would look equal.
  std::string lx;
  if (folder.empty() || platform::ResolveName(folder, false, lx) != 0) return std::string();
  return lx;
}

}  // namespace

// Closes only: held bytes are not written, errors are not reported and the file stays on disk.
// Call Close to finish a file or Discard to drop it before the writer goes out of scope.
TMessageFileWriter::~TMessageFileWriter() {
  if (file_.IsOpen()) file_.Close();
}

// Sets every append state to "start of a file", so that nothing held for an earlier file leaks
// into the next. Both line-start flags begin true because a "." as the very first byte starts a
// line. file_ and name_ are left to the Create routine that called this.
void TMessageFileWriter::Reset() {
  failed_ = heldCR_ = madeLineStart_ = ended_ = storedHeldEnd_ = heldDot_ = false;
  peerLineStart_ = true;
  storedAfterCRLF_ = true;
  stored_.clear();
  written_ = 0;
  lineEnded_ = true;
  forEdit_ = false;
}

bool TMessageFileWriter::CreateUnique(const std::string& folder, const std::string& extension) {
  Reset();
  return CreateFileWithUniqueName(folder, extension, file_, name_);
}

bool TMessageFileWriter::CreateBeside(const std::string& message) {
  Reset();
  const size_t slash = message.find_last_of("\\/");
  // A name without a folder, or one ending in a separator, has no message name to build on and is
  // refused. For "/q/a.msg" the folder is "/q/" and the new name starts with ".a.msg.".
  if (slash == std::string::npos || slash + 1 >= message.size()) return false;
  const std::string base = message.substr(slash + 1);
  return platform::CreateUniqueFile(message.substr(0, slash + 1), false, "." + base + ".", ".partial", false, file_,
                                    name_) == 0;
}

bool TMessageFileWriter::CreateBeside(const TMessageFilePath& message) {
  return CreateBeside(TMessageFileDoor::Text(message));
}

bool TMessageFileWriter::CreateUniqueBeside(const TMessageFilePath& message, const std::string& extension) {
  const std::string& name = TMessageFileDoor::Text(message);
  const size_t slash = name.find_last_of("\\/");
  if (slash == std::string::npos) return false;
  return CreateUnique(name.substr(0, slash + 1), extension);
}

bool TMessageFileWriter::CreateUnique(const TQueueFolder& folder, const std::string& extension) {
  return CreateUnique(TMessageFileDoor::Text(folder), extension);
}

bool TMessageFileWriter::CreateForEdit(const std::string& message, const std::string& folder,
                                       const std::string& extension) {
  const bool made = IsHeldMessageFile(message) ? CreateBeside(message) : CreateUnique(folder, extension);
  // Must follow the creation, because Reset inside it clears the flag.
  forEdit_ = made;
  return made;
}

int TMessageFileWriter::CreateNew(const platform::LinuxPath& path) {
  Reset();
  const int e = file_.Open(path, platform::FileAccess::ReadWrite, platform::FileCreate::CreateNew);
  // The name is taken only on success, so when the file already exists a fresh writer's Discard
  // does not delete somebody else's file.
  if (e == 0) name_ = path.path;
  return e;
}

int TMessageFileWriter::CreateNew(const std::string& name) {
  Reset();
  const int e = file_.Open(name, false, platform::FileAccess::ReadWrite, platform::FileCreate::CreateNew);
  if (e == 0) name_ = name;
  return e;
}

// Leaves a held CR alone: AppendUnstuffed sets the CR that ends its piece aside before it calls
// this with the text in front of it, and writing the break here would put it ahead of that text.
bool TMessageFileWriter::Append(const SMTPData& data) {
  if (failed_ || ended_ || !file_.IsOpen() || !EndStored(false)) return false;
  return WriteOut(data.Text().data(), data.Text().size());
}

// Feeds the source through AppendStored and lets EndStored(true) decide at its end whether a last
// "." line was the end-of-data line. If it was, ended_ is set and later appends fail. A read error
// returns false without marking the writer failed, so the caller must heed this result; Close
// alone would not tell of it.
bool TMessageFileWriter::AppendMessageFile(const platform::ReadOnlyPath& source) {
  if (failed_ || ended_ || !file_.IsOpen()) return false;
  platform::File in;
  if (in.OpenRead(source) != 0) return false;
  // The source's lines start on a line of their own.
  if (!EndStored(false)) return false;
  std::string chunk(kMessageCopyChunk, '\0');
  for (;;) {
    size_t got = 0;
    if (in.Read(chunk.data(), chunk.size(), got) != 0) return false;
    if (got == 0) return EndStored(true);
    if (!AppendStored(chunk.data(), got)) return false;
  }
}

bool TMessageFileWriter::AppendAsStored(const void* data, size_t size) {
  // Both kinds of held state are written first, so that the raw bytes land after all that was
  // appended before them.
  if (failed_ || ended_ || !file_.IsOpen() || !EndHeldBreak() || !EndStored(false)) return false;
  return WriteOut(static_cast<const char*>(data), size);
}

bool TMessageFileWriter::AppendMessageFileBytes(const platform::ReadOnlyPath& source, int64_t offset) {
  if (failed_ || ended_ || !file_.IsOpen() || offset < 0) return false;
  platform::File in;
  // The source is opened and positioned before anything is written, so a failure here leaves the
  // new file as it was.
  if (in.OpenRead(source) != 0 || (offset > 0 && in.Seek(offset) != 0)) return false;
  std::string chunk(kMessageCopyChunk, '\0');
  for (;;) {
    size_t got = 0;
    if (in.Read(chunk.data(), chunk.size(), got) != 0) return false;
    // Does not end the data: the caller may append more. As above, a read error shows only in this
    // result, not in Close.
    if (got == 0) return true;
    if (!AppendAsStored(chunk.data(), got)) return false;
  }
}

bool TMessageFileWriter::AppendStored(const void* data, size_t size) {
  if (failed_ || ended_ || !file_.IsOpen()) return false;
  if (!EndHeldBreak()) return false;
  std::string_view in(static_cast<const char*>(data), size);
  // A line the last piece left open is finished first.
  if (!stored_.empty()) {
    // Without a LF in this piece the line is still open, and it just grows in stored_. With one,
    // the line is completed and taken alone, and the rest goes through the loop below.
    const size_t lf = in.find('\n');
    if (lf == std::string_view::npos) {
      stored_.append(in);
      return true;
    }
    stored_.append(in.substr(0, lf));
    in.remove_prefix(lf + 1);
    SMTPData line;
    TakeStoredLine(line, stored_, true);
    stored_.clear();
    if (!WriteOut(line.Text().data(), line.Text().size())) return false;
  }
  // Each whole line (up to its LF) goes in as a stuffed line; what follows
  // the last LF waits for the next piece. A line that ends in CR LF, holds
  // no other CR and is not a lone "." is its own stuffed form: a run of
  // such lines is written as it stands, and only the others are remade.
  size_t run = 0;
  // run marks the first byte not yet written and at the start of the current line. For
  // "a\r\nb\nc\r\n", "a" is plain; at "b" the bytes 0 to 2 are written, then "b" with CR LF, and
  // run becomes 5; "c" is plain and bytes 5 to 7 go out after the loop.
  size_t at = 0;
  for (size_t lf; at < in.size() && (lf = in.find('\n', at)) != std::string_view::npos; at = lf + 1) {
    const std::string_view raw = in.substr(at, lf - at);
    // While a "." line is held no line counts as plain, since the held one must be written before
    // it. The memchr leaves out the last byte, which is the CR of the line's own CR LF.
    const bool plain = !storedHeldEnd_ && !raw.empty() && raw.back() == '\r' && raw != ".\r" &&
                       std::memchr(raw.data(), '\r', raw.size() - 1) == nullptr;
    if (plain) {
      // TakeStoredLine is skipped for a plain line, so the state it would have set is kept up
      // here.
      storedAfterCRLF_ = true;
      continue;
    }
    if (!WriteOut(in.data() + run, at - run)) return false;
    SMTPData line;
    TakeStoredLine(line, raw, true);
    if (!WriteOut(line.Text().data(), line.Text().size())) return false;
    run = lf + 1;
  }
  // Writes the last plain run, up to the end of the last whole line; at is then where the open
  // line begins, and may equal the size, which leaves stored_ empty.
  if (!WriteOut(in.data() + run, at - run)) return false;
  stored_.assign(in.substr(at));
  return true;
}

// Handles lines in order: a "." held from before is now known not to be the last line, so it goes
// in as a stuffed body line first. A new "." is held only after a CR LF or at the start, and only
// if it ends in CR LF or has no LF at all; "." with a bare LF is body text. For ".\r\nabc\r\n" the
// first line yields nothing, and the second yields "..", then "abc".
void TMessageFileWriter::TakeStoredLine(SMTPData& lines, std::string_view raw, bool hasLineFeed) {
  if (storedHeldEnd_) lines.AddStuffedLine(".");
  storedHeldEnd_ = false;
  const bool crlf = hasLineFeed && !raw.empty() && raw.back() == '\r';
  const std::string_view line = crlf ? raw.substr(0, raw.size() - 1) : raw;
  if (storedAfterCRLF_ && line == "." && (crlf || !hasLineFeed))
    storedHeldEnd_ = true;
  else if (hasLineFeed)
    lines.AddStuffedLine(line);
  else
    lines.AddStuffedText(line);
  storedAfterCRLF_ = crlf;
}

// An open line goes through TakeStoredLine first, which may itself turn out to be a "." to hold;
// only then is the held line settled. All the state is cleared before writing, so a second call
// writes nothing, and the next AppendStored starts as if at the start of the data.
bool TMessageFileWriter::EndStored(bool dataEnds) {
  if (stored_.empty() && !storedHeldEnd_) return !failed_;
  SMTPData lines;
  if (!stored_.empty()) TakeStoredLine(lines, stored_, false);
  stored_.clear();
  const bool end = storedHeldEnd_ && dataEnds;
  if (storedHeldEnd_ && !dataEnds) lines.AddStuffedLine(".");
  storedHeldEnd_ = false;
  storedAfterCRLF_ = true;
  if (!WriteOut(lines.Text().data(), lines.Text().size())) return false;
  return !end || WriteEndLine();
}

bool TMessageFileWriter::AppendEndOfData() {
  if (failed_ || ended_ || !file_.IsOpen()) return false;
  // A held "." is settled as body text, because the end-of-data line is written here in any case.
  // Stored text of "a" and "." thus ends as the lines "a", ".." and ".".
  return EndHeldBreak() && EndStored(false) && WriteEndLine();
}

bool TMessageFileWriter::WriteEndLine() {
  // If the last byte written was no LF, the "." would join the open line and end nothing.
  if (!lineEnded_ && !WriteOut("\r\n", 2)) return false;
  if (!WriteOut(".\r\n", 3)) return false;
  ended_ = true;
  return true;
}

// Walks the bytes with state kept across pieces, so a cut may fall anywhere. The piece "a\n.b\r"
// writes "a", CR LF and "..b" and holds the CR; a next piece of "\n." writes that CR LF and holds
// the ".", which EndData writes as ".." if nothing follows.
bool TMessageFileWriter::AppendReceived(const TDotTerminatedPiece& piece) {
  if (failed_ || ended_ || !file_.IsOpen() || !EndStored(false)) return false;
  const char* in = piece.data();
  const size_t size = piece.size();
  std::string out;
  // Leaves some room for added CRs and dots; the string still grows when more are needed.
  out.reserve(size + size / 32 + 4);
  for (size_t i = 0; i < size; ++i) {
    const char c = in[i];
    if (heldDot_) {
      // A "." alone on a peer's line is stuffed; before anything else it
      // is the peer's own stuffing.
      heldDot_ = false;
      out += c == '\r' || c == '\n' ? ".." : ".";
    }
    if (heldCR_) {
      heldCR_ = false;
      out += "\r\n";
      // A CR LF of the peer's starts a line in its stuffed form; a bare CR
      // starts one the peer did not stuff.
      madeLineStart_ = c != '\n';
      peerLineStart_ = c == '\n';
      // The LF was already written with the break. Any other byte goes on below as the first of
      // the new line: in CR CR the first gives a break and the second is held in turn.
      if (c == '\n') continue;
    }
    if (c == '\r') {
      heldCR_ = true;
      continue;
    }
    if (c == '\n') {
      out += "\r\n";
      madeLineStart_ = true;
      peerLineStart_ = false;
      continue;
    }
    // After a break the peer made, its "." is already stuffing and must not be doubled by the
    // check below; only the next byte shows whether the line is a lone ".".
    if (peerLineStart_ && c == '.') {
      peerLineStart_ = false;
      heldDot_ = true;
      continue;
    }
    if (madeLineStart_ && c == '.') out += '.';
    madeLineStart_ = peerLineStart_ = false;
    out += c;
  }
  return WriteOut(out.data(), out.size());
}

// The break between two pieces is settled before the text, since WriteOut updates lineEnded_.
// After "a\r", the piece "\n.b" loses its LF, writes CR LF, and then ".b" starts a line and
// becomes "..b".
bool TMessageFileWriter::AppendUnstuffed(const void* data, size_t size) {
  if (failed_ || ended_ || !file_.IsOpen() || !EndStored(false)) return false;
  std::string_view in(static_cast<const char*>(data), size);
  // An empty piece must leave a held CR held, as the LF may still come.
  if (in.empty()) return true;
  // A CR at the end of the last piece: a LF that follows makes it one
  // break with it.
  if (heldCR_) {
    heldCR_ = false;
    if (in.front() == '\n') in.remove_prefix(1);
    if (!WriteOut("\r\n", 2)) return false;
  }
  if (!in.empty() && in.back() == '\r') {
    heldCR_ = true;
    in.remove_suffix(1);
  }
  return in.empty() || Append(SMTPDataText(in, lineEnded_));
}

// Once a write has failed nothing more is written, so the file cannot go on after a gap. An empty
// write returns early: it changes no state, and there would be no last byte to look at.
bool TMessageFileWriter::WriteOut(const char* data, size_t size) {
  if (failed_) return false;
  if (size == 0) return true;
  if (file_.Write(data, size) != 0) {
    failed_ = true;
    return false;
  }
  written_ += int64_t(size);
  lineEnded_ = data[size - 1] == '\n';
  return true;
}

bool TMessageFileWriter::EndHeldBreak() {
  if (heldDot_) {
    // The peer's data ended on a line holding only ".": stuffed.
    heldDot_ = false;
    if (!WriteOut("..", 2)) return false;
  }
  if (!heldCR_) return !failed_;
  heldCR_ = false;
  return WriteOut("\r\n", 2);
}

// Safe to repeat, as both steps clear what they write: Sync followed by Close does not write the
// end twice. Returns false only after a failed write.
bool TMessageFileWriter::EndData() { return EndHeldBreak() && EndStored(true); }

int TMessageFileWriter::SetModifyTime(int64_t unixSeconds) {
  if (!file_.IsOpen()) return EBADF;
  if (!EndData()) return EIO;
  return file_.SetModifyTime(unixSeconds);
}

int TMessageFileWriter::Info(platform::FileInfo& info) {
  if (!file_.IsOpen()) return EBADF;
  // Held bytes must be in the file first, or the size read would be too small.
  if (!EndData()) return EIO;
  return file_.Info(info);
}

bool TMessageFileWriter::Sync() { return !failed_ && file_.IsOpen() && EndData() && file_.Sync() == 0; }

bool TMessageFileWriter::Close() {
  if (!file_.IsOpen()) return false;
  // The result is not needed here: a failure has set failed_, and the file must be closed either
  // way.
  EndData();
  const bool closed = file_.Close() == 0;
  return closed && !failed_;
}

// Drops held bytes unwritten. It also works after Close, since the deletion goes by name.
void TMessageFileWriter::Discard() {
  if (file_.IsOpen()) file_.Close();
  if (!name_.empty()) DeleteFileByName(name_, false);
}

int TMessageFileWriter::MoveNoReplace(const platform::LinuxPath& from, const platform::LinuxPath& target) {
  return platform::MoveFileNoReplace(from, target);
}

int TMessageFileWriter::CopyNoReplace(const platform::LinuxPath& from, const platform::LinuxPath& target) {
  return platform::CopyFile(from, target, true);
}

// The new file is closed before it is put in place, so a late write error stops the edit while the
// message is untouched. The working copy is deleted on success and failure alike, and message
// changes only once the new file is complete.
bool TMessageFileWriter::TakeEditedCopy(const std::string& copy, std::string& message, const std::string& folder,
                                        bool replace) {
  TMessageFileWriter out;
  bool ok = out.CreateForEdit(message, folder, ".tmp");
  if (ok) ok = out.AppendMessageFileBytes(platform::ReadOnlyPath(copy));
  if (ok) ok = out.Close();
  DeleteFileByName(copy, false);
  if (!ok) {
    out.Discard();
    return false;
  }
  const std::string made = TMessageFileDoor::Text(out.Name());
  // From here PutEditInPlace owns the new file and deletes it itself if the replacement fails or
  // is refused.
  if (replace) return PutEditInPlace(made, message);
  message = made;
  return true;
}

bool TMessageFileWriter::CopyNew(const std::string& from, const std::string& target) {
  return CopyFileByName(from, target, true, false);
}

int TMessageFileWriter::MoveOver(const std::string& from, const std::string& target) {
  std::string fromLx;
  if (int e = platform::ResolveName(from, false, fromLx)) return e;
  // A queue entry's message that a claim holds is replaced through it.
  int error = 0;
  // True means a claim handled the replacement, and error then holds its outcome, which may be 0.
  // Only otherwise is the plain move done.
  if (ReplaceHeldMessageFile(fromLx, target, error)) return error;
  return platform::MoveFile(from, target, false);
}

bool TMessageFileWriter::LiesInQueueFolder(const std::string& name) {
  std::string lx;
  if (name.empty() || platform::ResolveName(name, false, lx) != 0) return false;
  const size_t slash = lx.find_last_of('/');
  if (slash == std::string::npos) return false;
  // A slash at position 0 means the file lies in the root, whose name must stay "/" rather than
  // become empty.
  const std::string folder = lx.substr(0, slash == 0 ? 1 : slash);
  const std::string incoming = ResolvedFolder(TMessageFileDoor::Text(GetIncomingQueueDir()));
  // The incoming queue's own folders (its spool and held entries) too.
  const size_t up = folder.find_last_of('/');
  // Reaches one level down only: with the incoming queue at "/q/in", a file in "/q/in/x" matches,
  // but one in "/q/in/x/y" does not.
  if (!incoming.empty() && up != std::string::npos && up > 0 && folder.substr(0, up) == incoming) return true;
  for (const std::string& queue : {incoming, ResolvedFolder(TMessageFileDoor::Text(GetOutgoingQueueDir())),
                                   ResolvedFolder(TMessageFileDoor::Text(GetRetryQueueDir()))})
    if (!queue.empty() && queue == folder) return true;
  return false;
}

bool TMessageFileWriter::PutEditInPlace(const std::string& edited, std::string& message) {
  // Asked before the folder check, because a held message lies in a queue folder too and would
  // otherwise be refused.
  if (IsHeldMessageFile(message)) {
    int64_t size = 0, missing = 0, replaced = 0, newCount = 1;
    // Both sizes are read before the move: afterwards the edited name is gone and message leads to
    // the new content, so the replaced size would be lost.
    GetFileSizeOrMissing(edited, size, missing);
    GetFileSizeOrMissing(message, replaced, newCount);
    if (MoveOver(edited, message) != 0) {
      DeleteFileTracked(edited);
      return false;
    }
    AdjustFolderSizeForFile(edited, -size, -1);
    AdjustFolderSizeForFile(message, size - replaced, newCount);
    return true;
  }
  // A queue file no claim of this process holds may belong to another
  // entry, or be the entry's own message that its claim lost: the edit is
  // refused, the message stays, and the try is kept whole.
  if (LiesInQueueFolder(message)) {
    DeleteFileTracked(edited);
    NoteRefusedQueueEdit();
    return false;
  }
  DeleteFileTracked(message);
  message = edited;
  return true;
}

int TMessageFileWriter::CopyAside(const TMessageFilePath& message, const TMessageFilePath& backup) {
  std::string fromLx, targetLx;
  if (message.Empty() || backup.Empty()) return ENOENT;
  if (int e = platform::ResolveName(TMessageFileDoor::Text(message), false, fromLx)) return e;
  if (int e = platform::ResolveName(TMessageFileDoor::Text(backup), false, targetLx)) return e;
  return platform::CopyFile(platform::LinuxPath(fromLx), platform::LinuxPath(targetLx), false, true);
}

int TMessageFileWriter::MoveOver(const TMessageFilePath& from, const TMessageFilePath& target) {
  return MoveOver(TMessageFileDoor::Text(from), TMessageFileDoor::Text(target));
}

int TMessageFileWriter::MoveOver(const TMessageFilePath& from, const std::string& target) {
  return MoveOver(TMessageFileDoor::Text(from), target);
}

bool TMessageFileWriter::PutEditInPlace(const TMessageFilePath& edited, TMessageFilePath& message) {
  std::string name = TMessageFileDoor::Text(message);
  // Works on a text copy of the name and wraps it again; after a failure the text is unchanged, so
  // message still names the same file.
  const bool put = PutEditInPlace(TMessageFileDoor::Text(edited), name);
  message = TMessageFileDoor::Path(std::move(name));
  return put;
}

bool TMessageFileWriter::Delete(const TMessageFilePath& path) {
  return !path.Empty() && DeleteFileTracked(TMessageFileDoor::Text(path));
}

bool TMessageFileWriter::DeleteWorkingCopy(const TMessageFilePath& path) {
  return !path.Empty() && DeleteFileByName(TMessageFileDoor::Text(path), false);
}

bool TMessageFileWriter::CopyOut(const TMessageFilePath& from, const std::string& target, bool failIfExists,
                                 bool tracked) {
  if (from.Empty()) return false;
  return tracked ? CopyFileTracked(TMessageFileDoor::Text(from), target, failIfExists, false)
                 : CopyFileByName(TMessageFileDoor::Text(from), target, failIfExists, false);
}

int TMessageFileWriter::CopyOutNoReplace(const TMessageFilePath& from, const platform::LinuxPath& target) {
  std::string fromLx;
  if (int e = platform::ResolveName(TMessageFileDoor::Text(from), false, fromLx)) return e;
  return platform::CopyFile(platform::LinuxPath(fromLx), target, true, false);
}

bool TMessageFileWriter::RenameOver(const TMessageFilePath& from, const std::string& target) {
  return !from.Empty() && RenameFileTracked(TMessageFileDoor::Text(from), target, false);
}

int TMessageFileWriter::MoveOutNoReplace(const TMessageFilePath& from, const std::string& target) {
  const std::string& source = TMessageFileDoor::Text(from);
  platform::FileInfo info;
  std::string fromLx, targetLx;
  // The size is taken while the source still has its name. The totals change only after the move
  // succeeded: a file of 500 bytes takes 500 and one file from its old folder and adds them to the
  // new one.
  if (int e = platform::GetEntryInfo(source, false, info)) return e;
  if (int e = platform::ResolveName(source, false, fromLx)) return e;
  if (int e = platform::ResolveName(target, false, targetLx)) return e;
  if (int e = MoveNoReplace(platform::LinuxPath(fromLx), platform::LinuxPath(targetLx))) return e;
  AdjustFolderSizeForFile(source, -info.size, -1);
  AdjustFolderSizeForFile(target, info.size, 1);
  return 0;
}

void TMessageFileWriter::AddToFolderSize(const TMessageFilePath& path) {
  if (!path.Empty()) AddFileToFolderSize(TMessageFileDoor::Text(path), false);
}

bool TMessageFileWriter::SaveBeside(const TMessageFilePath& message, std::string_view suffix, const std::string& text) {
  return !message.Empty() && SaveStringToFile(text, TMessageFileDoor::Text(message) + std::string(suffix));
}

TMessageFilePath TMessageFileWriter::Adopt(const std::string& name) { return TMessageFileDoor::Path(name); }

bool TMessageFilePath::SameFile(const TMessageFilePath& other) const { return SameText(text_, other.text_); }
