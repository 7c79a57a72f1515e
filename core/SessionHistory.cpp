#include "core/SessionHistory.h"

#include <cmath>
#include <cstring>
#include <deque>

#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "foundation/SystemUnit.h"
#include "foundation/XMLUnit.h"
#include "platform/DateTime.h"
#include "platform/Thread.h"

namespace {

constexpr platform::BoolField kHistoryOff{28068};

using Session = TSessionRecord;

// One list per service, newest first; guarded by global lock 0.
std::array<std::deque<TSessionRecord>, kSessionServiceCount> gHistory;

}  // namespace

void InitSessionRecord(TSessionRecord& record, uint8_t service, const std::string& peerAddress,
                       int32_t socketHandle, uint8_t server) {
  record = TSessionRecord();
  Session::kStart.Set(record.bytes, platform::NowLocal());
  Session::kPeerAddress.Set(record.bytes, peerAddress.substr(0, Session::kPeerAddress.capacity));
  Session::kId.Set(record.bytes, platform::CurrentThreadId());
  Session::kSocket.Set(record.bytes, uint32_t(socketHandle));
  Session::kService.Set(record.bytes, service);
  Session::kServer.Set(record.bytes, server);
}

void CloseSessionRecord(TSessionRecord& record) {
  try {
    if (ServerSettings().Get(kHistoryOff)) return;
    TGlobalLockGuard lock(0);
    const double seconds = (platform::NowLocal() - Session::kStart.Get(record.bytes)) * 86400.0;
    // Through whole microseconds, so that day fractions that are not exact
    // in binary do not lose a second.
    const int64_t whole =
        std::isfinite(seconds) && seconds > 0 && seconds < 1e15 ? std::llround(seconds * 1e6) / 1000000 : 0;
    Session::kDuration.Set(record.bytes, uint16_t(uint64_t(whole) & 0xFFFF));
    if (Session::kStatus.Get(record.bytes) == 0) Session::kStatus.Set(record.bytes, 1);
    const uint8_t service = Session::kService.Get(record.bytes);
    if (service >= kSessionServiceCount) return;
    auto& list = gHistory[service];
    list.push_front(record);
    if (list.size() > kSessionHistoryLength) list.pop_back();
  } catch (...) {
  }
}

TSessionArray SessionHistory(uint8_t service) {
  if (service >= kSessionServiceCount) return {};
  TGlobalLockGuard lock(0);
  return TSessionArray(gHistory[service].begin(), gHistory[service].end());
}

std::string SessionsToXML(std::string_view raw) {
  const size_t count = raw.size() / kSessionRecordSize;
  if (count == 0) return {};
  TXMLObject root;
  TXMLObject* sessions = root.AddChild("sessions", "", xtmEscapedAnsi);
  for (size_t i = 0; i < count; ++i) {
    TSessionRecord r;
    std::memcpy(r.bytes.data(), raw.data() + i * kSessionRecordSize, kSessionRecordSize);
    TXMLObject* item = sessions->AddChild("item", "", xtmEscapedAnsi);
    auto set = [&](const char* name, const std::string& value) { item->SetAttribute(name, value, false, xtmEscapedAnsi); };
    set("id", std::to_string(Session::kId.Get(r.bytes)));
    set("status", std::to_string(Session::kStatus.Get(r.bytes)));
    set("duration", std::to_string(Session::kDuration.Get(r.bytes)));
    set("handle", std::to_string(Session::kSocket.Get(r.bytes)));
    set("start", std::to_string(DateTimeToUnixSeconds(Session::kStart.Get(r.bytes))));
    set("server", std::to_string(Session::kServer.Get(r.bytes)));
    set("volume", std::to_string(Session::kVolume.Get(r.bytes)));
    set("ip", Session::kPeerAddress.Get(r.bytes));
    set("val", Session::kText.Get(r.bytes));
  }
  return root.WriteXML(true, false);
}

void ClearSessionHistoryForTest() {
  TGlobalLockGuard lock(0);
  for (auto& list : gHistory) list.clear();
}
