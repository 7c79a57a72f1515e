// The queue's own hold on the text of its typed paths (core/MessageFilePath.h):
// the queue names its folders' files, claims and publishes its entries by
// that text. Included by the queue's units (delivery/queue) only;
// scripts/doors/message-file.sh names any other use.
#pragma once

#include <string>
#include <utility>

#include "core/MessageFilePath.h"

class TQueuePathText {
public:
  static const std::string& Text(const TMessageFilePath& path) { return TMessageFileDoor::Text(path); }
  static const std::string& Text(const TQueueFolder& folder) { return TMessageFileDoor::Text(folder); }
  static TMessageFilePath Path(std::string text) { return TMessageFileDoor::Path(std::move(text)); }
};
