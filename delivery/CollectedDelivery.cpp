// Delivery of collected messages and the UIDL files.
#include "delivery/CollectedDelivery.h"

#include <cstring>

// Returns a copy of the account block inside bytes. Changes to the copy reach the session only
// when SetRemoteAccount writes them back.
TRASettings TPOP3ClientConnection::RemoteAccount() const {
  TRASettings ra;
  std::memcpy(ra.bytes.data(), bytes.data() + kRemoteAccount.offset, kRemoteAccountSize);
  return ra;
}

void TPOP3ClientConnection::SetRemoteAccount(const TRASettings& ra) {
  std::memcpy(bytes.data() + kRemoteAccount.offset, ra.bytes.data(), kRemoteAccountSize);
}

// Zeroes the whole record, the remote account block included, so SetRemoteAccount has to come
// after it.
void TPOP3ClientConnection::Clear() {
  bytes.fill(0);
  lastReply.clear();
  messageIds.clear();
}

void TUIDLList::Clear() {
  entries_.clear();
  byUid_.clear();
  byNumber_.clear();
  count_ = 0;
}

// The index stores the entry's position, not its address, so it stays right when entries_ grows.
// count_ and byNumber_ are not touched here.
void TUIDLList::Add(const TUIDLEntry& entry) {
  entries_.push_back(entry);
  byUid_.emplace(entry.uid, entries_.size() - 1);
}

// The pointer leads into entries_, so it must not be kept across Clear or relied on after another
// Add.
const TUIDLEntry* TUIDLList::Find(const std::string& uid) const {
  auto it = byUid_.find(uid);
  return it == byUid_.end() ? nullptr : &entries_[it->second];
}

std::string TUIDLList::UidOf(int32_t n) const {
  auto it = byNumber_.find(n);
  return it == byNumber_.end() ? std::string() : entries_[it->second].uid;
}

void TUIDLList::SetUid(int32_t, const std::string&) {}

void TUIDLList::StartServerList(int32_t count) {
  // Clear sets count_ to 0, so it has to run before the new count is stored.
  Clear();
  count_ = count;
}

void TUIDLList::Reindex(size_t) {}

void LoadUIDLList(const std::string&, int32_t, bool, TUIDLList& list) { list.Clear(); }

bool IsNewUIDL(const std::string&, const TUIDLList&, uint32_t& date, uint32_t& size) {
  date = 0;
  size = 0;
  return true;
}

void AppendUIDLEntry(const std::string&, const std::string&, uint32_t, uint32_t) {}

TCollectedResult HandleCollectedMessage(TPOP3ClientConnection&, bool, TCustomWinSocket*, uint8_t) { return {}; }

bool DeliverCollectedMessage(TPOP3ClientConnection&, const std::string&, const std::string&, TCustomWinSocket*) {
  return false;
}

void NotifyCollectionFailure(uint8_t, TCollectorAccountState*) {}

void ParseReceivedForAddress(const std::string&, bool, std::string& out) { out.clear(); }

std::string FormatCollectorSessionStats(const std::string&, int64_t, int64_t, const std::string&, int64_t) {
  return {};
}
