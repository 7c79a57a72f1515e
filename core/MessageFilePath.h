// The paths a message file's door owns: a queue folder (TQueueFolder) and a
// context's message file (TMessageFilePath). Neither converts to a string
// or a C string, so no file call of the platform or the C library takes
// one; what reads such a file takes its read view (platform::ReadOnlyPath),
// which opens for reading only. Their text is the door's own
// (TMessageFileDoor): the writer (core/MessageFileWriter.h), the queue
// (delivery/queue) and the context record's field, and the few hand-offs to
// another program that reads the message (a script variable, a command's
// argument, a plugin's call), each marked where it stands.
// scripts/doors/message-file.sh names any other use of that text.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/FileSystem.h"
#include "platform/Record.h"

class TMessageFilePath;
class TQueueFolder;

// The door's hold on the text of its paths.
struct TMessageFileDoor {
  static const std::string& Text(const TMessageFilePath& path);
  static const std::string& Text(const TQueueFolder& folder);
  static TMessageFilePath Path(std::string text);
  static TQueueFolder Folder(std::string text);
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
