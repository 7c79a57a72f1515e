// Tests and benchmarks name message files they wrote themselves: a
// context's message file and a queue folder are typed
// (core/MessageFilePath.h), and only the door's friends make or read their
// text. TMessageFileTestNames is the friend that stands in for them in
// tests and benchmarks, and nowhere else.
#pragma once
#include <string>
#include <utility>

#include "core/CommandUnit.h"
#include "core/MessageFilePath.h"
#include "support/MessageFileNames.h"

struct TMessageFileTestNames {
  static TMessageFilePath Path(std::string path) { return TMessageFileDoor::Path(std::move(path)); }
  static const std::string& Text(const TMessageFilePath& path) { return TMessageFileDoor::Text(path); }
  static const std::string& Text(const TQueueFolder& folder) { return TMessageFileDoor::Text(folder); }
};

namespace testsupport {

// A file the test wrote, named as a context's message file.
inline TMessageFilePath MessageFile(std::string path) { return TMessageFileTestNames::Path(std::move(path)); }
// The text of a message file's or a queue folder's path, to look at or
// plant files there.
inline const std::string& PathText(const TMessageFilePath& path) { return TMessageFileTestNames::Text(path); }
inline const std::string& PathText(const TQueueFolder& folder) { return TMessageFileTestNames::Text(folder); }
// The queue folders' text (system names with their separator).
inline std::string IncomingQueueText() { return PathText(GetIncomingQueueDir()); }
inline std::string OutgoingQueueText() { return PathText(GetOutgoingQueueDir()); }
inline std::string RetryQueueText() { return PathText(GetRetryQueueDir()); }

}  // namespace testsupport
