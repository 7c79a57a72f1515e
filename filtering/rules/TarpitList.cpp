// The tarpit list: the table, its amortised sweep of expired entries and
// the hook entry for delivery.
#include "filtering/rules/TarpitList.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/CommandUnit.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "foundation/StringUnit.h"
#include "platform/Mutex.h"

namespace {

constexpr int32_t kTarpitOffSetting = 307;
constexpr int32_t kTarpitMinutesSetting = 29;
constexpr uint8_t kTarpitLock = 3;
// The list is swept when it has grown to twice its size after the last
// sweep (and at least this size): each add pays a constant share.
constexpr size_t kTarpitSweepFloor = 256;

struct TTarpitSlot {
  std::string address;  // as first added
  TTarpitObject entry;
};

struct TTarpitTable {
  std::unordered_map<std::string, TTarpitSlot> slots;  // keyed by the lower-cased address
  size_t sweepAt = kTarpitSweepFloor;
};

// The global lock may not exist yet (before the library's start); the
// mutex keeps the table consistent then too.
platform::Mutex& TarpitMutex() {
  static platform::Mutex mu;
  return mu;
}

std::unique_ptr<TTarpitTable>& TarpitTable() {
  static std::unique_ptr<TTarpitTable> table;
  return table;
}

void SweepExpired(TTarpitTable& t, platform::TDateTime now) {
  std::erase_if(t.slots, [now](const auto& kv) { return kv.second.entry.Expires < now; });
  t.sweepAt = std::max(kTarpitSweepFloor, 2 * t.slots.size());
}

bool HookAddTarpitEntry(const std::string& address, char source, int32_t minutes) {
  return AddTarpitEntry(address, source, minutes);
}

void InstallTarpitHooks(TNeighbourHooks& hooks) { hooks.AddTarpitEntry = HookAddTarpitEntry; }

const bool kTarpitHooksInstalled = AddNeighbourHooksInstaller(InstallTarpitHooks);

}  // namespace

bool AddTarpitEntry(const std::string& address, char source, int32_t minutes) {
  if (address.empty() || ConfigOn(kTarpitOffSetting)) return false;
  if (minutes == 0) minutes = int32_t(ConfigNumber(kTarpitMinutesSetting));
  TGlobalLockGuard lock(kTarpitLock);
  std::lock_guard<platform::Mutex> g(TarpitMutex());
  try {
    auto& table = TarpitTable();
    if (!table) table = std::make_unique<TTarpitTable>();
    const platform::TDateTime now = platform::NowLocal();
    if (table->slots.size() >= table->sweepAt) SweepExpired(*table, now);
    auto [it, added] = table->slots.try_emplace(LowerCase(address));
    if (added) it->second.address = address;
    it->second.entry.Expires = now + double(minutes) / 1440.0;
    it->second.entry.Source = source;
    return true;
  } catch (...) {
    return false;
  }
}

bool FindTarpitEntry(const std::string& address, TTarpitObject& entry) {
  TGlobalLockGuard lock(kTarpitLock);
  std::lock_guard<platform::Mutex> g(TarpitMutex());
  const auto& table = TarpitTable();
  if (!table) return false;
  const auto it = table->slots.find(LowerCase(address));
  if (it == table->slots.end()) return false;
  entry = it->second.entry;
  return true;
}

std::vector<TTarpitListing> TarpitEntries() {
  std::vector<TTarpitListing> out;
  {
    TGlobalLockGuard lock(kTarpitLock);
    std::lock_guard<platform::Mutex> g(TarpitMutex());
    if (const auto& table = TarpitTable())
      for (const auto& [key, slot] : table->slots) out.push_back({slot.address, slot.entry});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.address < b.address; });
  return out;
}

bool TarpitListExists() {
  TGlobalLockGuard lock(kTarpitLock);
  std::lock_guard<platform::Mutex> g(TarpitMutex());
  return TarpitTable() != nullptr;
}

void ResetTarpitListForTest() {
  TGlobalLockGuard lock(kTarpitLock);
  std::lock_guard<platform::Mutex> g(TarpitMutex());
  TarpitTable().reset();
}
