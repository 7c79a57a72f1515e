// Tests name message files they wrote themselves: a context's message file
// and a queue folder are typed (core/MessageFilePath.h), and only the
// writer, the queue and the context record make or read their text. A test
// stands in for them here.
#pragma once
#include <string>
#include <utility>

#include "core/CommandUnit.h"
#include "core/MessageFilePath.h"
#include "support/MessageFileNames.h"

namespace testsupport {

// A file the test wrote, named as a context's message file.
inline TMessageFilePath MessageFile(std::string path) { return TMessageFileDoor::Path(std::move(path)); }
// The text of a message file's or a queue folder's path, to look at or
// plant files there.
inline const std::string& PathText(const TMessageFilePath& path) { return TMessageFileDoor::Text(path); }
inline const std::string& PathText(const TQueueFolder& folder) { return TMessageFileDoor::Text(folder); }
// The queue folders' text (system names with their separator).
inline std::string IncomingQueueText() { return PathText(GetIncomingQueueDir()); }
inline std::string OutgoingQueueText() { return PathText(GetOutgoingQueueDir()); }
inline std::string RetryQueueText() { return PathText(GetRetryQueueDir()); }

}  // namespace testsupport
