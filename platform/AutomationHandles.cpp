// The handle table of the automation runtime: int32 keys from 1, one table
// for every kind, each entry checked by kind. Weak entries (tokens, schedule
// values) find their object only while it lives; strong entries (objects
// handed to C callers) hold a reference until removed.
#include <map>

#include "platform/Automation.h"
#include "platform/Mutex.h"

namespace platform {

namespace {

struct Entry {
  HandleKind kind = HandleKind::CObject;
  AutoObject* weakObject = nullptr;         // weak: the object removes itself
  IDispatch* strongObject = nullptr;        // strong: one reference held
  std::weak_ptr<ScheduleValue> schedule;    // weak: the owner keeps it
};

struct Table {
  platform::Mutex mutex;
  std::map<int32_t, Entry> entries;
  int32_t next = 1;
};

Table& Handles() {
  static Table* table = new Table;  // outlives static destructors
  return *table;
}

// The next free key from 1; keys go up to INT32_MAX and then start again at
// 1, skipping live ones. 0 when every key is taken.
int32_t Insert(Table& t, Entry entry) {
  if (t.entries.size() >= size_t(INT32_MAX)) return 0;
  while (t.entries.count(t.next)) t.next = t.next == INT32_MAX ? 1 : t.next + 1;
  const int32_t key = t.next;
  t.next = t.next == INT32_MAX ? 1 : t.next + 1;
  t.entries.emplace(key, std::move(entry));
  return key;
}

}  // namespace

int32_t AddObjectHandle(HandleKind kind, AutoObject* object) {
  if (!object) return 0;
  Table& t = Handles();
  std::lock_guard lock(t.mutex);
  Entry e;
  e.kind = kind;
  e.weakObject = object;
  return Insert(t, std::move(e));
}

RefPtr<AutoObject> FindObjectHandle(HandleKind kind, int32_t handle) {
  Table& t = Handles();
  std::lock_guard lock(t.mutex);
  auto it = t.entries.find(handle);
  if (it == t.entries.end() || it->second.kind != kind || !it->second.weakObject) return {};
  // Under the lock the object cannot finish dying: its destructor removes
  // the entry under the same lock first.
  if (!it->second.weakObject->TryAddRef()) return {};
  return RefPtr<AutoObject>::Adopt(it->second.weakObject);
}

int32_t AddStrongHandle(HandleKind kind, IDispatch* object) {
  if (!object) return 0;
  Table& t = Handles();
  std::lock_guard lock(t.mutex);
  Entry e;
  e.kind = kind;
  e.strongObject = object;
  const int32_t key = Insert(t, std::move(e));
  if (key) object->AddRef();
  return key;
}

RefPtr<IDispatch> FindStrongHandle(HandleKind kind, int32_t handle) {
  Table& t = Handles();
  std::lock_guard lock(t.mutex);
  auto it = t.entries.find(handle);
  if (it == t.entries.end() || it->second.kind != kind || !it->second.strongObject) return {};
  return RefPtr<IDispatch>(it->second.strongObject);
}

int32_t AddScheduleHandle(const std::shared_ptr<ScheduleValue>& value) {
  if (!value) return 0;
  Table& t = Handles();
  std::lock_guard lock(t.mutex);
  Entry e;
  e.kind = HandleKind::ScheduleValue;
  e.schedule = value;
  return Insert(t, std::move(e));
}

std::shared_ptr<ScheduleValue> FindScheduleHandle(int32_t handle) {
  Table& t = Handles();
  std::lock_guard lock(t.mutex);
  auto it = t.entries.find(handle);
  if (it == t.entries.end() || it->second.kind != HandleKind::ScheduleValue) return {};
  return it->second.schedule.lock();
}

bool RemoveHandle(HandleKind kind, int32_t handle) {
  IDispatch* release = nullptr;
  {
    Table& t = Handles();
    std::lock_guard lock(t.mutex);
    auto it = t.entries.find(handle);
    if (it == t.entries.end() || it->second.kind != kind) return false;
    release = it->second.strongObject;
    t.entries.erase(it);
  }
  // Outside the lock: the object's destructor may remove handles of its own.
  if (release) release->Release();
  return true;
}

ScheduleValue::Bytes ScheduleValue::Read() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

void ScheduleValue::Write(const Bytes& bytes) {
  std::lock_guard lock(mutex_);
  bytes_ = bytes;
}

}  // namespace platform
