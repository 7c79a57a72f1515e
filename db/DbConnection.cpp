// The connection entry points of the back end: the current connection
// text, the installation folder, checks, the last error, closing, and the
// count of the loaders bound to this instance.
#include <exception>
#include <mutex>

#include "db/DbStore.h"
#include "platform/Mutex.h"
#include "tolvane/dbbackend.h"

using namespace dbstore;

namespace {
// Loaders bound to this instance of the library (DBAddBinding less
// DBReleaseBinding): several in one process share it and its connections.
platform::Mutex gBindingsMu;
int32_t gBindings = 0;
}  // namespace

extern "C" {

int32_t DBSetConnection(const char* connection) {
  return Guard(0, [&] {
    ClearError();
    const std::string text = Arg(connection);
    const TConnection parsed = ParseConnection(text);
    // The folder of a relative file may come later (DBLoadConfig); only a
    // text that can never work is refused here.
    if (!parsed.error.empty() && parsed.error.rfind("no installation folder", 0) != 0) {
      SetError(parsed.error);
      return 0;
    }
    if (text != CurrentConnection()) CloseAllConnections();
    SetCurrentConnection(text);
    return 1;
  });
}

int32_t DBLoadConfig(const char* installDir) {
  return Guard(0, [&] {
    ClearError();
    const std::string folder = Arg(installDir);
    if (folder.empty()) {
      SetError("no installation folder given");
      return 0;
    }
    const bool newWait = ReadBusyTimeoutSetting() | ReadNetTimeoutSetting();
    if (newWait || folder != BaseFolder()) CloseAllConnections();
    SetBaseFolder(folder);
    return 1;
  });
}

int32_t DBCheckConnection(const char* connection) {
  return Guard(0, [&] {
    ClearError();
    Lease db = OpenText(Arg(connection).substr(0, 255));
    return db ? 1 : 0;
  });
}

int32_t DBGetConnection(char* buf, int32_t cap) {
  return Guard(-1, [&] {
    const std::string text = CurrentConnection();
    PutText(buf, cap, text);
    return int32_t(text.size());
  });
}

int32_t DBDoneConnection(void) {
  return Guard(0, [&] {
    CloseAllConnections();
    return 1;
  });
}

int32_t DBAddBinding(void) {
  return Guard(0, [&] {
    std::lock_guard<platform::Mutex> g(gBindingsMu);
    return ++gBindings;
  });
}

int32_t DBReleaseBinding(void) {
  return Guard(0, [&] {
    std::lock_guard<platform::Mutex> g(gBindingsMu);
    if (gBindings > 0) --gBindings;
    // The last loader leaves: nobody uses the connections any more.
    if (gBindings == 0) CloseAllConnections();
    return gBindings;
  });
}

int32_t DBGetErrorString(char* buf, int32_t cap) {
  return Guard(-1, [&] {
    const std::string text = LastError();
    PutText(buf, cap, text);
    return int32_t(text.size());
  });
}

}  // extern "C"
