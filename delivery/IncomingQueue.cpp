// The incoming queue unit. So far it holds the two routines of the
// outgoing queue's names (the retry name of a queue file and the count of
// queue files waiting in a folder) and the hand-over of a local delivery,
// which delivers at once until the queue exists.
#include "delivery/IncomingQueue.h"

#include <mutex>
#include <vector>

#include "core/CommandUnit.h"
#include "delivery/MessageDelivery.h"
#include "delivery/SMTPUnit.h"
#include "foundation/FileUnit.h"
#include "platform/FileSystem.h"

namespace {

// Where the folder part of a system path ends (after its last separator).
size_t FolderPartEnd(const std::string& path) {
  const size_t sep = path.find_last_of("\\/");
  return sep == std::string::npos ? 0 : sep + 1;
}

}  // namespace

void SetQueueFileSchedule(std::string& name, int32_t attempt, bool keepFolder, platform::TDateTime when) {
  platform::TDosDateTime stamp = platform::NowDos();
  if (const platform::TDosDateTime due = platform::DateTimeToDos(when); due != 0) stamp = due;
  const size_t split = FolderPartEnd(name);
  const std::string folder = keepFolder ? name.substr(0, split) : GetRetryQueueDir();
  std::string file = name.substr(split);
  // Without a ".", the end of the name stands for it.
  auto firstDot = [&file] {
    const size_t dot = file.find('.');
    return dot == std::string::npos ? file.size() : dot;
  };
  if (const size_t dash = file.find('-'); dash != std::string::npos) {
    const size_t dot = firstDot();
    if (dash < dot) file.erase(dash, dot - dash);
    // A "-" after the first "." removes nothing: there is no text between.
  }
  file.insert(firstDot(), "-" + std::to_string(stamp));
  file.insert(firstDot(), "_" + std::to_string(attempt));
  name = folder + file;
  if (!folder.empty()) ForceDirectoriesByName(folder, false);
}

int32_t CountQueueFiles(const std::string& folder, bool stopAtFirst) {
  std::vector<platform::DirEntry> entries;
  if (platform::FindFiles(folder + "*.tmp", false, entries) != 0) return 0;
  int32_t count = 0;
  for (const platform::DirEntry& e : entries) {
    if (e.info.isDir) continue;
    ++count;
    if (stopAtFirst) break;
  }
  return count;
}

namespace {

std::mutex g_queueMutex;
TQueueLocalDeliveryHandler g_queueHandler;

}  // namespace

void SetQueueLocalDeliveryForTest(TQueueLocalDeliveryHandler handler) {
  std::lock_guard<std::mutex> g(g_queueMutex);
  g_queueHandler = std::move(handler);
}

bool QueueLocalDelivery(TSMTPConnection& context, bool resetAfter, const std::string& recipients, bool move) {
  TQueueLocalDeliveryHandler handler;
  {
    std::lock_guard<std::mutex> g(g_queueMutex);
    handler = g_queueHandler;
  }
  if (handler) {
    handler(context, resetAfter, recipients, move);
    return true;
  }
  // No queue yet: a copy of the context is delivered now, as the queue's
  // worker would deliver it (direct, the file deleted when it was handed
  // over).
  try {
    TSMTPConnection copy;
    copy.bytes = context.bytes;
    copy.recipients = context.recipients;
    copy.attributes = context.attributes;
    if (!recipients.empty()) SetMessageRecipients(copy, recipients, true);
    // Not reset by the walk: a full reset of a copy in state 3 would delete
    // a file the caller still owns.
    ProcessRecipients(copy, move, false, "", true);
    ResetConnection(copy, true);
  } catch (...) {
    return false;
  }
  if (resetAfter) ResetConnection(context, false);
  return true;
}

bool SpoolToIncomingQueue(TSMTPConnection&, bool, bool) { return false; }

void StartIncomingQueueThread() {}

void StopIncomingQueueThreads() {}

void LogQueueEvent(const std::string&) {}
