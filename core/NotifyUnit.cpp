// Change notifications: the line format, the target sockets and the
// sending. The sockets live in one immutable array published through an
// atomic shared pointer: it is built completely before any thread can see
// it, and a thread that sends keeps its copy alive while it sends.
#include "core/NotifyUnit.h"

#include <array>
#include <atomic>
#include <memory>

#include "core/AddressUnit.h"
#include "core/CommandUnit.h"
#include "core/ServicesFuncUnit.h"
#include "core/StructureUnit.h"
#include "foundation/SocketsUnit.h"
#include "foundation/StringUnit.h"
#include "platform/Mutex.h"
#include "platform/SharedSlot.h"

namespace {

constexpr std::array<std::string_view, 3> kActionNames = {"add", "delete", "update"};
constexpr std::array<std::string_view, 2> kKindNames = {"item", "folder"};

// The global lock that serialises making the sockets.
constexpr uint8_t kSocketsLock = 0;

struct TNotificationSockets {
  std::vector<std::unique_ptr<TCustomWinSocket>> sockets;
};

platform::SharedSlot<TNotificationSockets> g_sockets;

bool NotificationsConfigured() {
  return !ServerSettings().Get(kNotificationTargetList).empty() || ServerSettings().Get(kNotificationLocalTarget);
}

// A datagram socket whose remote address is the item's host or address and
// port. An item that gives no address still gets its socket (sends to it
// fail quietly), so the sockets stay in the order of the list.
std::unique_ptr<TCustomWinSocket> MakeTargetSocket(const std::string& item) {
  auto socket = std::make_unique<TCustomWinSocket>();
  socket->datagram = true;
  std::string ipText, hostName;
  int32_t port = 0;
  ParseHostPort(item, 0, ipText, hostName, port);
  // An IPv6 address needs an IPv6 socket whatever the IPv6 switch says.
  if (!ipText.empty() && IsIPv6Address(ipText)) socket->ipv6 = true;
  socket->Connect(hostName, ipText, port);
  return socket;
}

}  // namespace

std::string_view NotificationActionName(int32_t action) {
  return action >= 0 && size_t(action) < kActionNames.size() ? kActionNames[size_t(action)] : std::string_view();
}

std::string_view NotificationKindName(int32_t kind) {
  return kind >= 0 && size_t(kind) < kKindNames.size() ? kKindNames[size_t(kind)] : std::string_view();
}

std::string FormatChangeNotification(int32_t service, const std::string& owner, int32_t action, int32_t kind,
                                     const std::string& data) {
  const std::string_view actionName = NotificationActionName(action);
  const std::string_view kindName = NotificationKindName(kind);
  if (actionName.empty() || kindName.empty()) return {};
  std::string line = GetServerServiceName(service, true, true);
  line.reserve(line.size() + owner.size() + data.size() + 24);
  line += ';';
  line += owner;
  line += ';';
  line += actionName;
  line += ';';
  line += kindName;
  line += ';';
  line += data;
  line += "\r\n";
  return line;
}

std::vector<std::string> ReadNotificationTargets() {
  std::vector<std::string> targets;
  SplitToArray(ServerSettings().Get(kNotificationTargetList), ';', targets, true);
  if (ServerSettings().Get(kNotificationLocalTarget)) {
    std::string host = GetLocalServerHost();
    // "::1:32002" could not be told apart from an address without a port.
    if (IsIPv6Address(host) && host.front() != '[') host = "[" + host + "]";
    uint16_t port = ServerSettings().Get(kNotificationLocalPort);
    if (port == 0) port = kDefaultNotificationPort;
    targets.push_back(host + ":" + std::to_string(port));
  }
  return targets;
}

int32_t OpenNotificationSockets() {
  if (std::shared_ptr<TNotificationSockets> current = g_sockets.load()) return int32_t(current->sockets.size());
  auto built = std::make_shared<TNotificationSockets>();
  for (const std::string& item : ReadNotificationTargets()) built->sockets.push_back(MakeTargetSocket(item));
  if (built->sockets.empty()) return 0;
  // Another thread that built its own array first wins; this one is freed.
  std::shared_ptr<TNotificationSockets> expected;
  if (!g_sockets.compare_exchange_strong(expected, built)) return int32_t(expected->sockets.size());
  return int32_t(built->sockets.size());
}

int32_t NotificationSocketCount() {
  const std::shared_ptr<TNotificationSockets> current = g_sockets.load();
  return current ? int32_t(current->sockets.size()) : 0;
}

void CloseNotificationSockets() { g_sockets.store(nullptr); }

void SendChangeNotification(int32_t service, const std::string& owner, int32_t action, int32_t kind,
                            const std::string& data) {
  try {
    if (!NotificationsConfigured()) return;
    std::shared_ptr<TNotificationSockets> sockets = g_sockets.load();
    if (!sockets) {
      try {
        TGlobalLockGuard lock(kSocketsLock);
        OpenNotificationSockets();
      } catch (...) {
      }
      sockets = g_sockets.load();
    }
    if (!sockets || sockets->sockets.empty()) return;
    const std::string line = FormatChangeNotification(service, owner, action, kind, data);
    if (line.empty()) return;
    TCustomWinSocket& first = *sockets->sockets.front();
    first.Lock();
    struct Unlock {
      TCustomWinSocket& s;
      ~Unlock() { s.Unlock(); }
    } unlock{first};
    const int32_t length = line.size() > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(line.size());
    for (const std::unique_ptr<TCustomWinSocket>& socket : sockets->sockets) {
      try {
        socket->SendData(line.data(), length);
      } catch (...) {
      }
    }
  } catch (...) {
  }
}
