// The one writer of message files bound for the spool or a queue: the
// incoming queue, the outgoing queue, the retry queue, and a temporary
// message file that is spooled or queued from elsewhere.
//
// Every byte of such a file goes in through TMessageFileWriter, whose
// appends take only SMTP data: an SMTPData (which only SMTPDataText makes,
// foundation/MimeUnit.h), the lines of a message file that is already in
// that form, copied line by line so that none of them can stand alone as
// "." or hold a bare CR or LF, a peer's data that is already stuffed, or a
// message as it is (not stuffed), made SMTP data by SMTPDataText on its way
// in. The file is created (O_EXCL) and opened for writing only here; a
// rename, link or copy of a file the writer made into its place in a queue
// folder goes through the routines below.
// scripts/doors/message-file.sh names any other write, rename, link or copy
// into those places.
#pragma once

#include <string>
#include <string_view>

#include "core/MessageFilePath.h"
#include "foundation/DotTerminatedReader.h"
#include "foundation/MimeUnit.h"
#include "platform/FileSystem.h"

class TMessageFileWriter {
public:
  TMessageFileWriter() = default;
  ~TMessageFileWriter();
  TMessageFileWriter(const TMessageFileWriter&) = delete;
  TMessageFileWriter& operator=(const TMessageFileWriter&) = delete;

  // A new file under a unique name in folder (system name, with its
  // separator) ending in extension. False when none could be created.
  bool CreateUnique(const std::string& folder, const std::string& extension);
  // The same in a queue folder.
  bool CreateUnique(const TQueueFolder& folder, const std::string& extension);
  // A new file in the folder of message (a system name) under a hidden
  // name made for it ("." + its name + "." + 8 characters + ".partial"),
  // which no queue or mailbox takes for a message: the new content of
  // message, put in its place once whole (MoveOver). The incoming queue's
  // clean-up removes such a file once no claim holds its entry. False when
  // none could be created.
  bool CreateBeside(const std::string& message);
  bool CreateBeside(const TMessageFilePath& message);
  // A new file under a unique name in the folder of message, ending in
  // extension (a report's new form made beside it).
  bool CreateUniqueBeside(const TMessageFilePath& message, const std::string& extension);
  // A new file for the edited copy of message (a system name): beside it
  // (CreateBeside) when a claim of this process holds it, so that the copy
  // takes its place within its folder, else under a unique name in folder
  // ending in extension, as CreateUnique. False when none could be created.
  bool CreateForEdit(const std::string& message, const std::string& folder, const std::string& extension);
  // The name of the copy CreateForEdit made, as text: for the header and
  // text edits, whose callers name their message files so (empty for a
  // file made otherwise).
  std::string EditCopyName() const { return forEdit_ ? name_ : std::string(); }
  // A new file at exactly path: 0, EEXIST when it is taken, else the error.
  int CreateNew(const platform::LinuxPath& path);
  // The same for a system name (its folders found by the case rule).
  int CreateNew(const std::string& name);

  // The name the file was created under (as given to CreateUnique).
  TMessageFilePath Name() const { return TMessageFileDoor::Path(name_); }
  bool IsOpen() const { return file_.IsOpen(); }

  // Appends data. False when the write failed (the file is then left
  // failed: every later append and Close answer false).
  bool Append(const SMTPData& data);
  // Appends the message file source (a system name), already in the form
  // of SMTP data, line by line to its end: a bare CR or LF becomes CR LF,
  // and a line it makes that would be a lone "." is stuffed, except the
  // source's own end-of-data line (a "." that is its last line, after a CR
  // LF or at its start), which ends the copy as AppendEndOfData does. A
  // last line without its line break is kept so. False when source cannot
  // be read or the write failed.
  bool AppendMessageFile(const platform::ReadOnlyPath& source);

  // Appends text in the form of a message file's lines (read from one, or
  // made in that form), in pieces cut anywhere, as AppendMessageFile
  // appends a file: a bare CR or LF becomes CR LF, a line that would be a
  // lone "." is stuffed, except a "." line after a CR LF (or at the start)
  // that turns out to be the last one: the end of the data (Sync, Info,
  // SetModifyTime, Close) writes it as the end-of-data line. Any other
  // append first ends what this one left open (such a "." stays the body's,
  // stuffed). False when a write failed.
  bool AppendStored(const void* data, size_t size);

  // Appends bytes of a message file as they stand, in pieces cut anywhere:
  // an edited copy keeps the stored form byte for byte (its line ends, its
  // stuffing and a last line without its break as the source holds them).
  // A "." line among them is never taken for the end of the data: appends
  // after it still go in, and only AppendEndOfData ends the data. False
  // when a write failed.
  bool AppendAsStored(const void* data, size_t size);
  // The bytes of the message file source from the byte offset on, as
  // AppendAsStored appends them (the rest of a message whose first bytes
  // the caller wrote changed). False when source cannot be read there or a
  // write failed.
  bool AppendMessageFileBytes(const platform::ReadOnlyPath& source, int64_t offset = 0);

  // Ends the message data with its end-of-data line ("." CR LF), on a line
  // of its own, as a message file that had one keeps it. The last append:
  // any append after it fails. False when the write failed.
  bool AppendEndOfData();

  // Appends message data as a peer sent it (dot-stuffed), in the pieces
  // the one reader of such data made (foundation/DotTerminatedReader.h),
  // which ended it at its terminator: a bare CR or LF becomes CR LF, and a
  // "." that starts a line only such a break made is doubled, as is a line
  // of the peer's that holds only ".", so no lone "." line can come of it.
  // False when a write failed.
  bool AppendReceived(const TDotTerminatedPiece& piece);

  // Appends a message's bytes as they are (not stuffed, as an IMAP literal
  // holds them), in pieces cut anywhere, made SMTP data as SMTPDataText
  // makes it: a bare CR or LF becomes CR LF, and every "." that starts a
  // line (at the start of the file or after a line break written before
  // too) gets a second ".". False when a write failed.
  bool AppendUnstuffed(const void* data, size_t size);

  // The bytes written to the file so far.
  int64_t Written() const { return written_; }
  // After the last append: ends the data (a CR held back at the end is
  // written as CR LF) and sets the file's modify time, which the close then
  // keeps. 0 or the error.
  int SetModifyTime(int64_t unixSeconds);
  // After the last append: ends the data as SetModifyTime does and reads
  // what GetFileInfo tells of the file. 0 or the error.
  int Info(platform::FileInfo& info);

  // Flushes to the disk (before the file is handed to another process).
  bool Sync();
  // Closes the file: false when a write failed or the close did.
  bool Close();
  // Closes the file and deletes it (a message that is not to be sent).
  void Discard();

  // A file this writer made, moved into its place (a rename that never
  // replaces; a move within one folder or into a queue folder): 0, EEXIST
  // when target is taken, else the error.
  static int MoveNoReplace(const platform::LinuxPath& from, const platform::LinuxPath& target);
  // A message file copied into its place in a queue folder (the copy is
  // published whole, never replacing a file): 0, EEXIST, else the error.
  static int CopyNoReplace(const platform::LinuxPath& from, const platform::LinuxPath& target);

  // A file this writer made put in place of a message file (system names):
  // a rename that replaces it. A queue entry's message that a claim of this
  // process holds is replaced through the claim, which holds the new file
  // from then on (core/HeldMessageFiles.h). 0, else the error.
  static int MoveOver(const std::string& from, const std::string& target);
  // An edited copy of message (a file this writer made, system names) takes
  // its place: a message a claim holds is replaced under its own name (see
  // MoveOver), so message names it still; a file in a queue's folder that
  // no claim of this process holds is never deleted: the edit is refused
  // and noted for the try, which the queue keeps whole (NoteRefusedQueueEdit);
  // any other goes, and message names the copy from then on. False (message
  // as it was, the copy gone) when the replacement failed or was refused.
  static bool PutEditInPlace(const std::string& edited, std::string& message);
  // A copy of message (flushed, whole or none) under backup, replacing a
  // file there; message stays under its name, held as it was, so a kill
  // at any point leaves its name with the whole message. An errno value.
  static int CopyAside(const TMessageFilePath& message, const TMessageFilePath& backup);
  // The same for the door's typed paths.
  static int MoveOver(const TMessageFilePath& from, const TMessageFilePath& target);
  static int MoveOver(const TMessageFilePath& from, const std::string& target);
  static bool PutEditInPlace(const TMessageFilePath& edited, TMessageFilePath& message);
  // The edited copy of message that an editor outside the writer made as a
  // working file (copy, a system name in no queue: a temporary file), taken
  // in through the writer: its bytes are appended (AppendMessageFileBytes) to a
  // new file made by CreateForEdit(message, folder, ".tmp"), the working
  // file is deleted, and with replace the new file takes the message's place
  // (PutEditInPlace), else message names it from then on (the original
  // stays). False, the message as it was and both copies gone, when any
  // step failed.
  static bool TakeEditedCopy(const std::string& copy, std::string& message, const std::string& folder,
                             bool replace);
  // A message file copied to target (system names), which must not exist.
  static bool CopyNew(const std::string& from, const std::string& target);
  // A message file that is no longer wanted, deleted as DeleteFileTracked
  // deletes a file (none: false).
  static bool Delete(const TMessageFilePath& path);
  // A working copy outside the mail folders (a list's or a rule's copy in
  // the temporary folder) deleted, no folder total counting it.
  static bool DeleteWorkingCopy(const TMessageFilePath& path);
  // A message file copied out of the queues to target (a system name: a
  // quarantine, archive or mail folder's file), replacing it unless
  // failIfExists; tracked counts it in its folder's totals.
  static bool CopyOut(const TMessageFilePath& from, const std::string& target, bool failIfExists, bool tracked);
  // The same to a Linux path (a mailbox folder's new file), never
  // replacing a file; flushed as a stored message is (the file, not its
  // folder entry). 0, EEXIST, else the error.
  static int CopyOutNoReplace(const TMessageFilePath& from, const platform::LinuxPath& target);
  // A message file renamed over target (a system name outside the queues:
  // a mailbox file it was made from), counted in the folder totals.
  static bool RenameOver(const TMessageFilePath& from, const std::string& target);
  // A message file moved out of the queues' reach to target (a system name:
  // a list's held posting), never replacing a file; the folder totals move
  // with it. 0, EEXIST when target is taken, else the error.
  static int MoveOutNoReplace(const TMessageFilePath& from, const std::string& target);
  // A file the writer made counted in its folder's totals.
  static void AddToFolderSize(const TMessageFilePath& path);
  // Text that is no message data (a recipient list) saved as the file whose
  // name is message's with suffix ("" for none).
  static bool SaveBeside(const TMessageFilePath& message, std::string_view suffix, const std::string& text);
  // A message file made outside the writer (a mailbox file, a stored
  // message, the S/MIME encryption's output in the temporary folder) taken
  // as a context's message, to be read: the queue never takes it as it
  // stands, only the writer's copy of it.
  static TMessageFilePath Adopt(const std::string& name);

private:
  platform::File file_;
  std::string name_;
  bool failed_ = false;
  // The file was made by CreateForEdit.
  bool forEdit_ = false;
  // The appends' state between pieces: a CR not yet followed, and (for
  // AppendReceived) whether the next byte starts a line a bare break made.
  bool heldCR_ = false;
  bool madeLineStart_ = false;
  // AppendReceived: the next byte starts a line of the peer's (after its
  // CR LF, or the data's first), and a "." starting such a line is held
  // until what follows it shows whether it is the whole line.
  bool peerLineStart_ = true;
  bool heldDot_ = false;
  // The end-of-data line is written: the data takes nothing more.
  bool ended_ = false;
  // AppendStored's state: a line not yet ended, whether the line to come
  // follows a CR LF (or starts the data), and a "." line held back that is
  // the end-of-data line when nothing follows it.
  std::string stored_;
  bool storedAfterCRLF_ = true;
  bool storedHeldEnd_ = false;
  // The bytes written, and whether the file is empty or ends with a LF
  // (where a "." of AppendUnstuffed starts a line).
  int64_t written_ = 0;
  bool lineEnded_ = true;
  // A new file's state.
  void Reset();
  // Whether name (a system name) lies in a queue's folder: the incoming
  // queue's (its own sub-folders too), the outgoing or the retry queue's.
  static bool LiesInQueueFolder(const std::string& name);
  // Writes bytes already made message data, counting them.
  bool WriteOut(const char* data, size_t size);
  // Writes the CR LF a held CR stands for (the data ends after it).
  bool EndHeldBreak();
  // One line of AppendStored's text into lines (without its LF).
  void TakeStoredLine(SMTPData& lines, std::string_view raw, bool hasLineFeed);
  // Ends what AppendStored left open: with dataEnds a held "." line is
  // written as the end-of-data line, else as the body's, stuffed.
  bool EndStored(bool dataEnds);
  // Writes the end-of-data line on a line of its own.
  bool WriteEndLine();
  // Ends the data: a held CR and what AppendStored left open.
  bool EndData();
};

// WriteSMTPData's form for a message file bound for the spool or a queue.
inline bool WriteSMTPData(TMessageFileWriter& out, const SMTPData& data) { return out.Append(data); }
