// The local address of outgoing client connections.
#include "foundation/OutgoingBind.h"

#include <mutex>

#include "foundation/SocketsUnit.h"
#include "foundation/StringUnit.h"
#include "platform/Mutex.h"

namespace {

platform::Mutex gMu;
std::string gOutgoingBind;  // under gMu
std::string gServerIPs;     // under gMu

}  // namespace

void SetOutgoingBindSettings(const std::string& outgoingBindAddress, const std::string& serverIPAddresses) {
  std::lock_guard<platform::Mutex> hold(gMu);
  gOutgoingBind = outgoingBindAddress;
  gServerIPs = serverIPAddresses;
}

std::string GetOutgoingBindAddressText() {
  std::lock_guard<platform::Mutex> hold(gMu);
  if (!gOutgoingBind.empty()) return gOutgoingBind;
  return Trim(GetFieldByIndex(gServerIPs, 0, ';'));
}

void SetOutgoingBindAddress(TCustomWinSocket& socket) { socket.bindAddress = GetOutgoingBindAddressText(); }
