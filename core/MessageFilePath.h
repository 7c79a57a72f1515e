// The paths a message file's door owns: a queue folder (TQueueFolder) and a
// context's message file (TMessageFilePath). Neither converts to a string
// or a C string, so no file call of the platform or the C library takes
// one; what reads such a file takes its read view (platform::ReadOnlyPath),
// which opens for reading only. Their text is the door's own
// (TMessageFileDoor), whose members only its friends reach: the writer
// (core/MessageFileWriter.h), the held-file registry, the queue's own units
// (delivery/queue/QueuePathText.h), the context record's field, the queue
// folders' getters, the editor route (EditMessageFileCopy), the tests'
// names and the named hand-offs below. Any other call of it does not
// compile. scripts/doors/message-file.sh is the second net: it names a
// friend taken up outside its place and a hand-off outside its listed
// files.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/FileSystem.h"
#include "platform/Record.h"

class TMessageFilePath;
class TQueueFolder;

template <typename Edit>
bool EditMessageFileCopy(TMessageFilePath& path, Edit&& edit);
class TMessageFileWriter;
class THeldMessageFile;
class TQueuePathText;
struct TMessageFileField;
struct TMessageFileTestNames;
TQueueFolder GetOutgoingQueueDir();
TQueueFolder GetRetryQueueDir();
TQueueFolder GetIncomingQueueDir();
std::string MessageFileForProgram(const TMessageFilePath& path);
std::string MessageFileAsPartFile(const TMessageFilePath& path);
bool IsHeldMessageFile(const TMessageFilePath& path);

// The door's hold on the text of its paths: closed to all but its friends.
struct TMessageFileDoor {
private:
  static const std::string& Text(const TMessageFilePath& path);
  static const std::string& Text(const TQueueFolder& folder);
  static TMessageFilePath Path(std::string text);
  static TQueueFolder Folder(std::string text);

  friend class TMessageFileWriter;
  friend class THeldMessageFile;
  friend bool IsHeldMessageFile(const TMessageFilePath& path);
  friend class TQueuePathText;
  friend struct TMessageFileField;
  friend TQueueFolder GetOutgoingQueueDir();
  friend TQueueFolder GetRetryQueueDir();
  friend TQueueFolder GetIncomingQueueDir();
  template <typename Edit>
  friend bool EditMessageFileCopy(TMessageFilePath& path, Edit&& edit);
  friend std::string MessageFileForProgram(const TMessageFilePath& path);
  friend std::string MessageFileAsPartFile(const TMessageFilePath& path);
  // tests/support/MessageFileNames.h: the tests' and benchmarks' own names.
  friend struct TMessageFileTestNames;
};

// A context's message file (a system name), or none (empty).
class TMessageFilePath {
public:
  TMessageFilePath() = default;
  bool Empty() const { return text_.empty(); }
  // The read view: taken by the calls that read a file, never by one that
  // writes, moves or deletes one.
  platform::ReadOnlyPath Read() const { return platform::ReadOnlyPath(text_); }
  operator platform::ReadOnlyPath() const { return Read(); }
  // The name without its folder (for a log line or a header's file name).
  std::string FileName() const {
    const size_t sep = text_.find_last_of("\\/");
    return sep == std::string::npos ? text_ : text_.substr(sep + 1);
  }
  // The file beside it whose name is its own with suffix (an envelope, a
  // backup); none for none.
  TMessageFilePath Beside(std::string_view suffix) const {
    return text_.empty() ? TMessageFilePath() : TMessageFilePath(text_ + std::string(suffix));
  }
  // Whether other names the same file (system names: either case).
  bool SameFile(const TMessageFilePath& other) const;
  friend bool operator==(const TMessageFilePath&, const TMessageFilePath&) = default;

private:
  explicit TMessageFilePath(std::string text) : text_(std::move(text)) {}
  std::string text_;
  friend struct TMessageFileDoor;
};

// A queue folder (the incoming, outgoing or retry queue's; a system name
// with its separator), or none (empty).
class TQueueFolder {
public:
  TQueueFolder() = default;
  bool Empty() const { return text_.empty(); }
  friend bool operator==(const TQueueFolder&, const TQueueFolder&) = default;

private:
  explicit TQueueFolder(std::string text) : text_(std::move(text)) {}
  std::string text_;
  friend struct TMessageFileDoor;
};

inline const std::string& TMessageFileDoor::Text(const TMessageFilePath& path) { return path.text_; }
inline const std::string& TMessageFileDoor::Text(const TQueueFolder& folder) { return folder.text_; }
inline TMessageFilePath TMessageFileDoor::Path(std::string text) { return TMessageFilePath(std::move(text)); }
inline TQueueFolder TMessageFileDoor::Folder(std::string text) { return TQueueFolder(std::move(text)); }

// The hand-offs of a message file's name to what reads it outside this
// program's own file calls, each named for its one purpose:
//  - MessageFileForProgram: the name another program or library reads the
//    message by: a command's argument (content filters' command action), an
//    executable account's message block, a filter plugin's call, the
//    %%messagefile%% script variable, and the engines handed the file: the
//    antivirus engine's probe, the spam rule run, the word database's
//    learning, the outside classifier, the S/MIME encryption's input.
//  - MessageFileAsPartFile: the message itself as an attachment record's
//    body file (TAttachmentInfo::file), which a scan and a removal only read.
// Neither is a destination: what takes the text writes no message file.
inline std::string MessageFileForProgram(const TMessageFilePath& path) { return TMessageFileDoor::Text(path); }
inline std::string MessageFileAsPartFile(const TMessageFilePath& path) { return TMessageFileDoor::Text(path); }

// A record field that holds a message file's path in the form of a short
// string (a length byte, then up to capacity bytes): read and written only
// as a TMessageFilePath, never as text.
struct TMessageFileField {
  size_t offset;
  size_t capacity;

  constexpr size_t Size() const { return Text().Size(); }
  constexpr bool Valid() const { return Text().Valid(); }
  bool Fits(platform::RecordView rec) const { return Text().Fits(rec); }
  TMessageFilePath Get(platform::RecordView rec) const { return TMessageFileDoor::Path(Text().Get(rec)); }
  bool Set(platform::RecordSpan rec, const TMessageFilePath& value) const {
    return Text().Set(rec, TMessageFileDoor::Text(value));
  }

private:
  constexpr platform::ShortStringField Text() const { return {offset, capacity}; }
};

// Runs an editor of a message file (a header or text editor that reads the
// file and makes its changed copy as a new file, naming the copy in its
// argument) on path: true when it made a copy, path then names it; path
// stays as it was otherwise.
template <typename Edit>
bool EditMessageFileCopy(TMessageFilePath& path, Edit&& edit) {
  if (path.Empty()) return false;
  std::string name = TMessageFileDoor::Text(path);
  if (!edit(name)) return false;
  path = TMessageFileDoor::Path(std::move(name));
  return true;
}
