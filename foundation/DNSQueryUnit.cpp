// The DNS resolver. In order: the configuration, packet building and
// parsing, the exchange with the servers, the answer cache with its index,
// the hosts file, the back-off, and the system's server list.
#include "foundation/DNSQueryUnit.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "foundation/FileUnit.h"
#include "foundation/SocketsUnit.h"
#include "foundation/StringUnit.h"
#include "platform/Clock.h"
#include "platform/Mutex.h"
#include "platform/Random.h"
#include "platform/Udp.h"

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int32_t kHostsTTL = 60;
// A reply without answers is cached this long.
constexpr int32_t kNoAnswerTTL = 60;
// Compression pointers followed in one name at most.
constexpr int kMaxNameJumps = 64;
constexpr int64_t kBackoffQuietMicros = 15 * kMicrosPerSecond;
constexpr int64_t kBackoffBlockMicros = 25 * kMicrosPerSecond;

platform::RecursiveMutex& CacheMutex() {
  static platform::RecursiveMutex mu;
  return mu;
}

std::atomic<int32_t> gMaxCacheEntries{128};
std::atomic<int32_t> gWaitMsPerSecond{1000};

// The process-wide configuration and cache list.
platform::Mutex gGlobalsMutex;
std::unique_ptr<TDnsResolverConfig> gConfig;
std::unique_ptr<PDNSQueryCacheObject> gCacheList;

// The back-off state.
platform::Mutex gFailureMutex;
bool gFailureRecorded = false;
int64_t gFirstFailure = 0;
bool gQueriesBlocked = false;

void PutU16(std::string& out, uint32_t v) {
  out.push_back(char((v >> 8) & 0xFF));
  out.push_back(char(v & 0xFF));
}

void PutU32(std::string& out, uint32_t v) {
  PutU16(out, v >> 16);
  PutU16(out, v & 0xFFFF);
}

uint32_t GetU16(std::string_view p, size_t pos) {
  return (uint32_t(uint8_t(p[pos])) << 8) | uint8_t(p[pos + 1]);
}

uint32_t GetU32(std::string_view p, size_t pos) { return (GetU16(p, pos) << 16) | GetU16(p, pos + 2); }

// Four decimal parts of 0-255 separated by dots.
bool ParseDottedIPv4(std::string_view text, uint8_t out[4]) {
  int part = 0;
  int digits = 0;
  uint32_t value = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      if (digits == 0 || part > 3) return false;
      out[part++] = uint8_t(value);
      digits = 0;
      value = 0;
      continue;
    }
    char c = text[i];
    if (c < '0' || c > '9' || ++digits > 3) return false;
    value = value * 10 + uint32_t(c - '0');
    if (value > 255) return false;
  }
  return part == 4;
}

}  // namespace

// ---- Configuration ---------------------------------------------------------

void TDnsResolverConfig::Set(const std::string& serverList, int32_t timeoutSeconds, int32_t triesPerServer,
                             PDNSQueryCacheObject* cacheList, bool useCache) {
  std::string list = Trim(serverList) + ";";
  std::lock_guard<platform::Mutex> g(mu_);
  cacheList_ = cacheList;
  useCache_ = useCache;
  tries_ = triesPerServer;
  timeout_ = timeoutSeconds;
  listText_ = serverList;
  int32_t n = 0;
  size_t start = 0;
  while (n < kMaxDnsServers) {
    size_t semi = list.find(';', start);
    if (semi == std::string::npos) break;
    std::string item = Trim(std::string_view(list).substr(start, semi - start));
    start = semi + 1;
    if (!item.empty()) servers_[size_t(n++)] = item;
  }
  for (int32_t i = n; i < kMaxDnsServers; ++i) servers_[size_t(i)].clear();
  serverCount_ = n;
}

TDnsConfigSnapshot TDnsResolverConfig::Snapshot() const {
  std::lock_guard<platform::Mutex> g(mu_);
  TDnsConfigSnapshot s;
  s.cacheList = cacheList_;
  s.useCache = useCache_;
  s.tries = tries_;
  s.timeout = timeout_;
  s.servers.assign(servers_.begin(), servers_.begin() + serverCount_);
  s.lastAnswered = lastAnswered_;
  return s;
}

int32_t TDnsResolverConfig::ServerCount() const {
  std::lock_guard<platform::Mutex> g(mu_);
  return serverCount_;
}

int32_t TDnsResolverConfig::LastAnswered() const {
  std::lock_guard<platform::Mutex> g(mu_);
  return lastAnswered_;
}

void TDnsResolverConfig::SetLastAnswered(int32_t index) {
  std::lock_guard<platform::Mutex> g(mu_);
  lastAnswered_ = index;
}

std::string TDnsResolverConfig::ServerListText() const {
  std::lock_guard<platform::Mutex> g(mu_);
  return listText_;
}

void EnsureDNSResolverConfig() {
  std::lock_guard<platform::Mutex> g(gGlobalsMutex);
  if (!gCacheList) gCacheList = CreateDNSCacheList();
  if (!gConfig) gConfig = std::make_unique<TDnsResolverConfig>();
}

TDnsResolverConfig* GetDNSResolverConfig() {
  std::lock_guard<platform::Mutex> g(gGlobalsMutex);
  return gConfig.get();
}

PDNSQueryCacheObject* GetDNSCacheList() {
  std::lock_guard<platform::Mutex> g(gGlobalsMutex);
  return gCacheList.get();
}

void SetDNSResolverConfig(TDnsResolverConfig& config, const std::string& servers, int32_t timeoutSeconds,
                          int32_t tries, PDNSQueryCacheObject* cacheList, bool useCache) {
  config.Set(servers, timeoutSeconds, tries, cacheList, useCache);
}

void SetDNSResolverConfig(const std::string& servers, int timeoutSeconds, bool useCache, int tries) {
  EnsureDNSResolverConfig();
  SetDNSResolverConfig(*GetDNSResolverConfig(), servers, timeoutSeconds, tries, GetDNSCacheList(), useCache);
}

void SetDNSCacheMaxEntries(int32_t maxEntries) { gMaxCacheEntries = maxEntries; }
int32_t GetDNSCacheMaxEntries() { return gMaxCacheEntries; }

void SetDNSReplyWaitScaleForTest(int32_t msPerSecond) { gWaitMsPerSecond = msPerSecond > 0 ? msPerSecond : 1000; }

void LockDNSCache() { CacheMutex().lock(); }
void UnlockDNSCache() { CacheMutex().unlock(); }

// ---- Packets ---------------------------------------------------------------

TDnsQuery::TDnsQuery() = default;
TDnsQuery::~TDnsQuery() = default;

std::string TDnsQuery::EncodeName(const std::string& name) {
  // Empty parts (a final dot) add nothing; a label is at most 63 bytes, so
  // its length byte can't be read as a compression pointer.
  std::string out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    size_t len = std::min<size_t>(dot - start, 63);
    if (len > 0) {
      out.push_back(char(len));
      out.append(name, start, len);
    }
    start = dot + 1;
  }
  out.push_back('\0');
  return out;
}

std::string TDnsQuery::BuildHeader(int32_t id, int32_t code, int32_t recursion, int32_t qd, int32_t an, int32_t ns,
                                   int32_t ar) {
  std::string out;
  PutU16(out, uint32_t(id));
  PutU16(out, uint32_t(code) * 2048 + uint32_t(recursion) * 256);
  for (int32_t v : {qd, an, ns, ar}) PutU16(out, uint32_t(v));
  return out;
}

std::string TDnsQuery::BuildQuestion(const std::string& name, int32_t type, int32_t cls) {
  std::string out = EncodeName(name);
  PutU16(out, uint32_t(type));
  PutU16(out, uint32_t(cls));
  return out;
}

std::string TDnsQuery::BuildResourceRecord(const std::string& owner, int32_t type, int32_t cls, int32_t ttl,
                                           std::string_view data) {
  std::string out = EncodeName(owner);
  PutU16(out, uint32_t(type));
  PutU16(out, uint32_t(cls));
  PutU32(out, uint32_t(ttl));
  PutU16(out, uint32_t(data.size()));
  out.append(data.substr(0, 0xFFFF));
  return out;
}

size_t TDnsQuery::DecodeName(std::string_view p, size_t pos, std::string& text, bool textMode, size_t end) {
  text.clear();
  if (textMode) {
    // Character-strings up to the end of the record's data, whole.
    if (end > p.size() || pos > end) return 0;
    size_t q = pos;
    while (q < end) {
      size_t len = uint8_t(p[q]);
      if (q + 1 + len > end) return 0;
      text.append(p.substr(q + 1, len));
      q += 1 + len;
    }
    return end;
  }
  size_t q = pos;
  size_t after = 0;       // position after the name in the packet
  size_t lowest = pos;    // every pointer must point below the last target
  int jumps = 0;
  bool full = false;
  for (;;) {
    if (q >= p.size()) return 0;
    uint8_t len = uint8_t(p[q]);
    if (len == 0) {
      if (after == 0) after = q + 1;
      break;
    }
    if (len >= 192) {
      if (q + 1 >= p.size()) return 0;
      size_t target = (size_t(len & 0x3F) << 8) | uint8_t(p[q + 1]);
      if (after == 0) after = q + 2;
      if (target >= lowest || ++jumps > kMaxNameJumps) return 0;
      lowest = target;
      q = target;
      continue;
    }
    if (q + 1 + len > p.size()) return 0;
    // A label that would take the name past 255 characters ends it; the
    // rest is only skipped.
    if (!full) {
      size_t grown = text.size() + (text.empty() ? 0 : 1) + len;
      if (grown > kDnsMaxNameLength) {
        full = true;
      } else {
        if (!text.empty()) text.push_back('.');
        text.append(p.substr(q + 1, len));
      }
    }
    q += 1 + size_t(len);
  }
  return after;
}

void TDnsQuery::ClearAnswers() {
  answerNames.clear();
  answerTypes.clear();
  answerClasses.clear();
  answerTTLs.clear();
  answerTags.clear();
  mxPreferences.clear();
  mxExchanges.clear();
  addresses.clear();
  ipv6Addresses.clear();
  hostnames.clear();
}

namespace {

// Writes value at index of a typed array, growing it as needed; entries
// beyond the new count keep what an earlier reply left there.
template <typename T>
void PutAt(std::vector<T>& v, int32_t index, T value) {
  if (v.size() <= size_t(index)) v.resize(size_t(index) + 1);
  v[size_t(index)] = std::move(value);
}

}  // namespace

namespace {

// Moves a decoded text to the end of the reply's text buffer.
TDnsParsedReply::Text KeepText(TDnsParsedReply& out, std::string& text) {
  const TDnsParsedReply::Text kept{uint32_t(out.texts.size()), uint32_t(text.size())};
  out.texts += text;
  text.clear();
  return kept;
}

}  // namespace

bool TDnsQuery::DecodeReply(std::string_view p, TDnsParsedReply& out) {
  if (p.size() < 12) return false;
  const uint32_t flags = GetU16(p, 2);
  if ((flags & 0x8000) == 0) return false;
  const int32_t qd = int32_t(GetU16(p, 4));
  const int32_t an = int32_t(GetU16(p, 6));
  size_t pos = 12;
  // Texts are short against the packet (a name at most 255 bytes, a TXT
  // text at most its record): their buffer never exceeds 32 bits.
  out.texts.clear();
  std::string text;
  out.questionName = {};
  out.questionType = 0;
  out.questionClass = 0;
  if (qd != 0) {
    pos = DecodeName(p, pos, text, false);
    if (pos == 0 || pos + 4 > p.size()) return false;
    out.questionName = KeepText(out, text);
    out.questionType = int32_t(GetU16(p, pos));
    out.questionClass = int32_t(GetU16(p, pos + 2));
    pos += 4;
  }
  // Every answer takes at least 11 bytes.
  if (size_t(an) * 11 > p.size() - std::min(pos, p.size())) return false;

  out.records.assign(static_cast<size_t>(an), TDnsParsedReply::Record{});
  int32_t nMX = 0, nA = 0, nText = 0, nAAAA = 0;
  for (TDnsParsedReply::Record& r : out.records) {
    pos = DecodeName(p, pos, text, false);
    if (pos == 0 || pos + 10 > p.size()) return false;
    r.name = KeepText(out, text);
    const int32_t type = int32_t(GetU16(p, pos));
    r.type = type;
    r.cls = int32_t(GetU16(p, pos + 2));
    r.ttl = int32_t(GetU32(p, pos + 4));
    const size_t rdLength = GetU16(p, pos + 8);
    const size_t data = pos + 10;
    const size_t next = data + rdLength;
    if (next > p.size()) return false;
    if (type == kDnsTypeA) {
      if (nA <= kDnsAddressTakeLimit) {
        if (rdLength < 4) return false;
        std::memcpy(&r.address, p.data() + data, 4);
        r.tag = nA++;
      }
    } else if (type == kDnsTypeMX) {
      if (nMX <= kDnsAddressTakeLimit) {
        if (rdLength < 2) return false;
        r.preference = int32_t(GetU16(p, data));
        if (DecodeName(p, data + 2, text, false) == 0) return false;
        r.text = KeepText(out, text);
        r.tag = nMX++;
      }
    } else if (type == kDnsTypeAAAA) {
      if (nAAAA <= kDnsAddressTakeLimit) {
        if (rdLength < 16) return false;
        std::memcpy(r.ipv6.data(), p.data() + data, 16);
        r.tag = nAAAA++;
      }
    } else if (nText <= kDnsTextTakeLimit) {
      // TXT reads its text; every other type one name (SRV and others
      // whose data does not start with a name give what it reads as).
      if (type == kDnsTypeTXT) {
        if (DecodeName(p, data, text, true, next) == 0) return false;
      } else if (rdLength > 0 && DecodeName(p, data, text, false) == 0) {
        return false;
      }
      r.text = KeepText(out, text);
      r.tag = nText++;
    }
    pos = next;
  }

  out.replyId = int32_t(GetU16(p, 0));
  out.replyCode = int32_t(flags & 15);
  out.opcode = int32_t((flags >> 11) & 15);
  out.aa = (flags & 0x0400) != 0;
  out.tc = (flags & 0x0200) != 0;
  out.ra = (flags & 0x0080) != 0;
  out.qdCount = qd;
  out.anCount = an;
  out.nsCount = int32_t(GetU16(p, 8));
  out.arCount = int32_t(GetU16(p, 10));
  out.mxCount = nMX;
  out.aCount = nA;
  out.textCount = nText;
  out.aaaaCount = nAAAA;
  return true;
}

void TDnsQuery::TakeReply(const TDnsParsedReply& r) {
  replyId = r.replyId;
  replyCode = r.replyCode;
  opcode = r.opcode;
  aa = r.aa;
  tc = r.tc;
  ra = r.ra;
  qdCount = r.qdCount;
  anCount = r.anCount;
  nsCount = r.nsCount;
  arCount = r.arCount;
  questionName.assign(r.View(r.questionName));
  questionType = r.questionType;
  questionClass = r.questionClass;
  mxCount = r.mxCount;
  aCount = r.aCount;
  textCount = r.textCount;
  aaaaCount = r.aaaaCount;
  if (r.records.empty()) return;
  // The answer arrays are replaced whole; the typed arrays only where a
  // record was taken.
  const size_t count = r.records.size();
  answerNames.resize(count);
  answerTypes.resize(count);
  answerClasses.resize(count);
  answerTTLs.resize(count);
  answerTags.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const TDnsParsedReply::Record& a = r.records[i];
    answerNames[i].assign(r.View(a.name));
    answerTypes[i] = a.type;
    answerClasses[i] = a.cls;
    answerTTLs[i] = a.ttl;
    answerTags[i] = a.tag;
    if (a.tag < 0) continue;
    const size_t at = size_t(a.tag);
    if (a.type == kDnsTypeA) {
      PutAt(addresses, a.tag, a.address);
    } else if (a.type == kDnsTypeMX) {
      PutAt(mxPreferences, a.tag, a.preference);
      if (mxExchanges.size() <= at) mxExchanges.resize(at + 1);
      mxExchanges[at].assign(r.View(a.text));
    } else if (a.type == kDnsTypeAAAA) {
      PutAt(ipv6Addresses, a.tag, a.ipv6);
    } else {
      if (hostnames.size() <= at) hostnames.resize(at + 1);
      hostnames[at].assign(r.View(a.text));
    }
  }
}

bool TDnsQuery::ParseReply() {
  TDnsParsedReply parsed;
  if (!DecodeReply(reply, parsed)) return false;
  TakeReply(parsed);
  return true;
}

std::string TDnsQuery::GetMXExchange(int32_t index) const {
  return index >= 0 && index < mxCount && size_t(index) < mxExchanges.size() ? mxExchanges[size_t(index)]
                                                                             : std::string();
}

int32_t TDnsQuery::GetAnswerType(int32_t index) const {
  return index >= 0 && index < anCount && size_t(index) < answerTypes.size() ? answerTypes[size_t(index)] : 0;
}

uint32_t TDnsQuery::GetAddress(int32_t index) const {
  return index >= 0 && index < aCount && size_t(index) < addresses.size() ? addresses[size_t(index)] : 0;
}

std::array<uint8_t, 16> TDnsQuery::GetIPv6Address(int32_t index) const {
  return index >= 0 && index < aaaaCount && size_t(index) < ipv6Addresses.size() ? ipv6Addresses[size_t(index)]
                                                                                 : std::array<uint8_t, 16>{};
}

std::string TDnsQuery::GetHostname(int32_t index) const {
  return index >= 0 && index < textCount && size_t(index) < hostnames.size() ? hostnames[size_t(index)]
                                                                             : std::string();
}

// ---- Queries ---------------------------------------------------------------

bool TDnsQuery::Query(TDnsBudget& budget, const std::string& name, int32_t type) {
  if (!budget.Take()) return false;
  budget_ = &budget;
  struct Done {
    TDnsBudget*& current;
    ~Done() { current = nullptr; }
  } done{budget_};
  const bool ok = Ask(name, type);
  budget.EndQuestion();
  if (!ok) budget.TimeRanOut();
  return ok;
}

int64_t TDnsQuery::AnswerDeadline() const { return budget_ != nullptr ? budget_->Deadline() : INT64_MAX; }

bool TDnsQuery::Ask(const std::string& name, int32_t type) {
  // The id is random, so a forged reply has to guess it.
  uint16_t id;
  platform::RandomBytes(&id, sizeof id);
  queryId = id;
  request = BuildHeader(queryId, 0, 1, 1, 0, 0, 0) + BuildQuestion(name.substr(0, kDnsMaxNameLength), type, 1);
  return SendQuery(type);
}

bool TDnsQuery::QueryMX(TDnsBudget& budget, const std::string& name) { return Query(budget, name, kDnsTypeMX); }
bool TDnsQuery::QueryA(TDnsBudget& budget, const std::string& name) { return Query(budget, name, kDnsTypeA); }
bool TDnsQuery::QueryAAAA(TDnsBudget& budget, const std::string& name) {
  return Query(budget, name, kDnsTypeAAAA);
}
bool TDnsQuery::QueryTXT(TDnsBudget& budget, const std::string& name) { return Query(budget, name, kDnsTypeTXT); }

bool TDnsQuery::QueryPTR(TDnsBudget& budget, const std::string& ipText) {
  std::string name = IsIPv6Address(ipText) ? IPv6ReverseName(ipText) + ".ip6.arpa"
                                           : ReverseIPv4Octets(ipText) + ".in-addr.arpa";
  return Query(budget, name, kDnsTypePTR);
}

bool TDnsQuery::SendQuery(int32_t type) {
  TDnsConfigSnapshot snap;
  if (config != nullptr) snap = config->Snapshot();
  configServers_ = snap.servers;
  if (config == nullptr || snap.servers.empty()) return QueryOneDNSServer(-1, type);
  tries = snap.tries;
  timeout = snap.timeout;
  const int32_t first = snap.lastAnswered;
  bool ok = QueryOneDNSServer(first, type);
  if (ok) return true;
  for (int32_t i = 0; i < int32_t(snap.servers.size()); ++i) {
    if (i == first) continue;
    if (platform::MonotonicMicros() >= AnswerDeadline()) return false;
    ok = QueryOneDNSServer(i, type);
    if (ok) {
      config->SetLastAnswered(i);
      return true;
    }
  }
  return ok;
}

bool TDnsQuery::Connect(const std::string& ip, uint16_t toPort) {
  peerHost_ = platform::ResolveHostText(ip, false, true);
  peerPort_ = toPort;
  if (peerHost_.empty() || toPort == 0 || peerHost_ == "0.0.0.0" || peerHost_ == "::") return false;
  const bool v6 = peerHost_.find(':') != std::string::npos;
  return socket_->Bind(v6 ? "::" : "0.0.0.0", 0) == 0;
}

bool TDnsQuery::QueryOneDNSServer(int32_t serverIndex, int32_t type) {
  if (serverIndex >= 0 && size_t(serverIndex) < configServers_.size()) server = configServers_[size_t(serverIndex)];
  socket_ = std::make_unique<platform::UdpSocket>();
  if (IsHostNameText(server)) {
    std::string ip = platform::ResolveHostText(server, true);
    server = ip.empty() ? "0.0.0.0" : ip;
  }
  std::string ip, host;
  int32_t newPort = port;
  ParseHostPort(server, port, ip, host, newPort);
  port = uint16_t(newPort);
  bool ok = false;
  if (Connect(ip, port)) {
    for (int32_t t = 0; t < tries && !ok && platform::MonotonicMicros() < AnswerDeadline(); ++t) ok = Exchange();
  }
  socket_.reset();
  if (ok && (replyCode == 2 || replyCode == 5)) ok = false;
  if (ok && replyCode == 0 && anCount == 0 && type == kDnsTypeA) ok = false;
  return ok;
}

bool TDnsQuery::Exchange() {
  if (!socket_ || peerHost_.empty()) return false;
  // The wait runs on the process clock and starts before the query leaves,
  // so nothing the server does can come before the deadline is set.
  const int64_t waitMs = std::clamp<int64_t>(int64_t(timeout) * gWaitMsPerSecond, 0, INT_MAX);
  // Never past the deadline of the question's budget.
  const int64_t deadline = std::min(platform::MonotonicMicros() + waitMs * 1000, AnswerDeadline());
  if (socket_->SendTo(peerHost_, peerPort_, request) != 0) return false;
  std::string data, from;
  uint16_t fromPort = 0;
  for (;;) {
    const int64_t left = (deadline - platform::MonotonicMicros()) / 1000;
    if (socket_->ReceiveFrom(data, int(std::clamp<int64_t>(left, 0, INT_MAX)), from, fromPort) != 0) return false;
    // Only the server asked, answering this query, counts.
    if (from == peerHost_ && fromPort == peerPort_ && data.size() >= 2 && GetU16(data, 0) == queryId) break;
    if (left <= 0) return false;
  }
  reply = std::move(data);
  return ParseReply();
}

// ---- Cache list ------------------------------------------------------------

// The indexes over a list: entries by name and type, the first stale entry
// (a tree of minimum expiry times over the list's positions) and the entry
// stored earliest.
//
// By name and type: a flat table with linear probing holds, per key, the
// high half of its hash and its first position; the further positions of a key (rare) are
// chained in ascending order through `next`. A hit reads one slot and the
// entry.
struct PDNSQueryCacheObject::Index {
  // Eight bytes, so the table of a large cache stays in the nearer caches.
  struct Slot {
    uint32_t tag = 0;    // the hash's high half
    uint32_t first = 0;  // position + 1; 0 marks an empty slot
  };
  std::vector<Slot> slots;  // a power of two, at most half full
  size_t used = 0;
  std::vector<uint32_t> next;  // per position: position + 1 of the key's next, 0 none
  std::set<std::pair<int64_t, size_t>> byStored;
  std::vector<int64_t> tree;  // tree[1] is the root; leaves from `leaves`
  size_t leaves = 0;

  static uint64_t KeyHash(const std::string& name, int32_t type) {
    uint64_t h = std::hash<std::string_view>{}(name) ^ (uint64_t(uint32_t(type)) * 0x9E3779B97F4A7C15ULL);
    h ^= h >> 29;  // the low bits pick the slot: fold the high ones in
    return h;
  }
  static uint32_t Tag(uint64_t hash) { return uint32_t(hash >> 32); }
  // The home slot of a hash: its low half, masked.
  size_t Home(uint64_t hash) const { return size_t(uint32_t(hash)) & (slots.size() - 1); }
  // Table sizes stay below 2^32, so the low half picks the slot and a
  // slot's home can be found again from the entry's hash.
  size_t HomeOfSlot(const Slot& s, const std::vector<TDnsCacheEntry>& entries) const {
    const TDnsCacheEntry& e = entries[s.first - 1];
    return Home(KeyHash(e.name, e.type));
  }
  static int64_t Expiry(const TDnsCacheEntry& e) {
    return e.stored + std::clamp<int64_t>(e.ttlSeconds, INT32_MIN, INT32_MAX) * kMicrosPerSecond;
  }

  // The slot holding the key, or the empty slot where it would go.
  size_t FindSlot(uint64_t hash, const std::string& name, int32_t type,
                  const std::vector<TDnsCacheEntry>& entries) const {
    const size_t mask = slots.size() - 1;
    const uint32_t tag = Tag(hash);
    for (size_t i = Home(hash);; i = (i + 1) & mask) {
      const Slot& s = slots[i];
      if (s.first == 0) return i;
      if (s.tag == tag) {
        const TDnsCacheEntry& e = entries[s.first - 1];
        if (e.type == type && e.name == name) return i;
      }
    }
  }

  // Makes room for one more key: doubles the table when it would be more
  // than half full.
  void Reserve(const std::vector<TDnsCacheEntry>& entries) {
    if (2 * (used + 1) <= slots.size()) return;
    std::vector<Slot> old = std::move(slots);
    slots.assign(std::max<size_t>(16, 2 * old.size()), Slot{});
    const size_t mask = slots.size() - 1;
    for (const Slot& s : old) {
      if (s.first == 0) continue;
      size_t i = HomeOfSlot(s, entries);
      while (slots[i].first != 0) i = (i + 1) & mask;
      slots[i] = s;
    }
  }

  // Empties slot i, moving later slots of its run back so every key stays
  // reachable from its home slot.
  void EraseSlot(size_t i, const std::vector<TDnsCacheEntry>& entries) {
    const size_t mask = slots.size() - 1;
    for (size_t j = (i + 1) & mask; slots[j].first != 0; j = (j + 1) & mask) {
      const size_t home = HomeOfSlot(slots[j], entries);
      const bool homeInGap = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (!homeInGap) {
        slots[i] = slots[j];
        i = j;
      }
    }
    slots[i] = Slot{};
    --used;
  }

  // Adds position p (its entry in place) to its key's chain.
  void Link(size_t p, const std::vector<TDnsCacheEntry>& entries) {
    const TDnsCacheEntry& e = entries[p];
    const uint64_t hash = KeyHash(e.name, e.type);
    Reserve(entries);
    const size_t i = FindSlot(hash, e.name, e.type, entries);
    Slot& s = slots[i];
    const uint32_t at = uint32_t(p + 1);
    if (s.first == 0) {
      s = Slot{Tag(hash), at};
      next[p] = 0;
      ++used;
    } else if (p < s.first - 1) {
      next[p] = s.first;
      s.first = at;
    } else {
      size_t cur = s.first - 1;
      while (next[cur] != 0 && next[cur] - 1 < p) cur = next[cur] - 1;
      next[p] = next[cur];
      next[cur] = at;
    }
  }

  // Takes position p (its entry still in place) out of its key's chain.
  void Unlink(size_t p, const std::vector<TDnsCacheEntry>& entries) {
    const TDnsCacheEntry& e = entries[p];
    if (slots.empty()) return;
    const size_t i = FindSlot(KeyHash(e.name, e.type), e.name, e.type, entries);
    Slot& s = slots[i];
    if (s.first == 0) return;
    if (s.first - 1 == p) {
      if (next[p] == 0) EraseSlot(i, entries);
      else s.first = next[p];
    } else {
      size_t cur = s.first - 1;
      while (next[cur] != 0 && next[cur] - 1 != p) cur = next[cur] - 1;
      if (next[cur] != 0) next[cur] = next[p];
    }
    next[p] = 0;
  }

  void SetLeaf(size_t i, int64_t value) {
    size_t node = leaves + i;
    tree[node] = value;
    for (node /= 2; node >= 1; node /= 2) tree[node] = std::min(tree[2 * node], tree[2 * node + 1]);
  }

  void Grow(size_t count, const std::vector<TDnsCacheEntry>& entries) {
    if (count <= leaves) return;
    size_t n = std::max<size_t>(leaves, 16);
    while (n < count) n *= 2;
    leaves = n;
    tree.assign(2 * n, INT64_MAX);
    for (size_t i = 0; i < entries.size(); ++i) tree[n + i] = Expiry(entries[i]);
    for (size_t node = n - 1; node >= 1; --node) tree[node] = std::min(tree[2 * node], tree[2 * node + 1]);
  }

  // The first position whose expiry lies before now, or SIZE_MAX.
  size_t FirstStale(int64_t now) const {
    if (leaves == 0 || tree[1] >= now) return SIZE_MAX;
    size_t node = 1;
    while (node < leaves) node = tree[2 * node] < now ? 2 * node : 2 * node + 1;
    return node - leaves;
  }
};

PDNSQueryCacheObject::PDNSQueryCacheObject() : index_(std::make_unique<Index>()) {}
PDNSQueryCacheObject::~PDNSQueryCacheObject() = default;

std::unique_ptr<PDNSQueryCacheObject> CreateDNSCacheList() { return std::make_unique<PDNSQueryCacheObject>(); }

size_t PDNSQueryCacheObject::Count() const { return entries_.size(); }

const TDnsCacheEntry& PDNSQueryCacheObject::Entry(int64_t index) const { return entries_.at(size_t(index)); }

// The first position of the key, or SIZE_MAX.
size_t PDNSQueryCacheObject::FirstOf(const std::string& name, int32_t type) const {
  if (index_->slots.empty()) return SIZE_MAX;
  const Index::Slot& s = index_->slots[index_->FindSlot(Index::KeyHash(name, type), name, type, entries_)];
  return s.first == 0 ? SIZE_MAX : size_t(s.first - 1);
}

int64_t PDNSQueryCacheObject::FindFresh(const std::string& name, int32_t type, int64_t now) const {
  size_t p = FirstOf(name, type);
  if (p == SIZE_MAX) return -1;
  for (;;) {
    if (Index::Expiry(entries_[p]) >= now) return int64_t(p);
    if (index_->next[p] == 0) return -1;
    p = index_->next[p] - 1;
  }
}

int64_t PDNSQueryCacheObject::StorePlace(const std::string& name, int32_t type, int64_t now,
                                         int64_t maxEntries) const {
  // The walk stops at the first entry of this name and type or the first
  // stale one, whichever comes first.
  const size_t place = std::min(index_->FirstStale(now), FirstOf(name, type));
  if (place != SIZE_MAX) return int64_t(place);
  if (int64_t(entries_.size()) < maxEntries) return -1;
  if (entries_.empty()) return -2;
  // All fresh: the one stored earliest (the first of equals), when it was
  // stored before now; else the first.
  const auto& earliest = *index_->byStored.begin();
  return earliest.first < now ? int64_t(earliest.second) : 0;
}

void PDNSQueryCacheObject::Put(int64_t index, TDnsCacheEntry entry) {
  size_t i;
  if (index < 0) {
    if (entries_.size() >= UINT32_MAX - 1) return;  // positions are kept in 32 bits
    i = entries_.size();
    entries_.push_back(std::move(entry));
    index_->next.push_back(0);
    index_->Grow(entries_.size(), entries_);
  } else {
    i = size_t(index);
    TDnsCacheEntry& old = entries_.at(i);
    index_->Unlink(i, entries_);
    index_->byStored.erase({old.stored, i});
    old = std::move(entry);
  }
  const TDnsCacheEntry& e = entries_[i];
  index_->Link(i, entries_);
  index_->byStored.insert({e.stored, i});
  index_->SetLeaf(i, Index::Expiry(e));
}

void PDNSQueryCacheObject::AddHost(TDnsCacheEntry entry) {
  hostsIndex_.emplace(entry.name, hostsTable_.size());  // the first line of a name wins
  hostsTable_.push_back(std::move(entry));
}

const TDnsCacheEntry* PDNSQueryCacheObject::Host(const std::string& name) const {
  auto it = hostsIndex_.find(name);
  return it == hostsIndex_.end() ? nullptr : &hostsTable_[it->second];
}

// ---- Cached queries --------------------------------------------------------

TDNSQueryCache::TDNSQueryCache(PDNSQueryCacheObject* list, bool useIt) : cacheList(useIt ? list : nullptr) {}

bool TDNSQueryCache::Ask(const std::string& name, int32_t type) {
  if (config != nullptr) {
    TDnsConfigSnapshot snap = config->Snapshot();
    if (snap.useCache) cacheList = snap.cacheList;
  }
  if (cacheList != nullptr) {
    if (type == kDnsTypeA && LookupHostsFile(*cacheList, name, *this)) return true;
    if (LookupOrStore(name, type, false)) {
      UpdateDNSFailureState(true);
      return true;
    }
  }
  if (!DNSQueriesAllowed() || !TDnsQuery::Ask(name, type)) {
    // A wait cut short by the budget's deadline says nothing of the servers.
    if (platform::MonotonicMicros() < AnswerDeadline()) UpdateDNSFailureState(false);
    return false;
  }
  if (cacheList != nullptr) LookupOrStore(name, type, true);
  UpdateDNSFailureState(true);
  return true;
}

bool TDNSQueryCache::LookupOrStore(const std::string& name, int32_t type, bool store) {
  if (cacheList == nullptr) return false;
  std::lock_guard<platform::RecursiveMutex> g(CacheMutex());
  try {
    const int64_t now = platform::MonotonicMicros();
    // Folded into a buffer the object keeps: a hit allocates nothing.
    key_.assign(name);
    for (char& c : key_) c = AsciiLowerChar(c);
    if (!store) {
      int64_t i = cacheList->FindFresh(key_, type, now);
      if (i < 0) return false;
      const TDnsCacheEntry& e = cacheList->Entry(i);
      // As LoadEntry, with the packet's reading copied instead of redone.
      reply = e.packet;
      if (e.parsedOk) TakeReply(e.parsed);
      LowerTTLs(e.stored, now);
      return true;
    }
    int64_t place = cacheList->StorePlace(key_, type, now, GetDNSCacheMaxEntries());
    if (place == -2) return false;
    TDnsCacheEntry e;
    e.name = key_;
    e.type = type;
    e.stored = now;
    e.ttlSeconds = anCount > 0 && !answerTTLs.empty() ? answerTTLs[0] : kNoAnswerTTL;
    e.packet = reply;
    e.parsedOk = DecodeReply(e.packet, e.parsed);
    cacheList->Put(place, std::move(e));
    return true;
  } catch (...) {
    return false;
  }
}

void TDNSQueryCache::LoadEntry(const std::string& packet, int64_t storedMicros, int64_t nowMicros) {
  reply = packet;
  ParseReply();
  LowerTTLs(storedMicros, nowMicros);
}

void TDNSQueryCache::LowerTTLs(int64_t storedMicros, int64_t nowMicros) {
  const int64_t elapsed = (nowMicros - storedMicros) / kMicrosPerSecond;
  for (int32_t& ttl : answerTTLs) ttl = int32_t(std::max<int64_t>(int64_t(ttl) - elapsed, 0));
}

// ---- Hosts file ------------------------------------------------------------

void LoadHostsFile(PDNSQueryCacheObject& cacheList, TDnsQuery& query) {
  const char* env = std::getenv("TOLVANE_HOSTS");
  const std::string text = LoadFileToString(env != nullptr && *env != '\0' ? env : "/etc/hosts");
  std::lock_guard<platform::RecursiveMutex> g(CacheMutex());
  size_t start = 0;
  while (start < text.size()) {
    size_t eol = text.find('\n', start);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(start, eol - start);
    start = eol + 1;
    line = line.substr(0, line.find('#'));
    std::replace(line.begin(), line.end(), '\t', ' ');
    const std::string ip = GetTokenByIndex(line, 0, ' ');
    const std::string name = GetTokenByIndex(line, 1, ' ');
    uint8_t address[4];
    // Lines of IPv6 addresses (and anything else not dotted IPv4) are left out.
    if (ip.empty() || name.empty() || !ParseDottedIPv4(ip, address)) continue;
    TDnsCacheEntry e;
    e.name = name;
    e.type = kDnsTypeA;
    e.ttlSeconds = kHostsTTL;
    e.packet = query.BuildHeader(0, 16, 1, 1, 1, 0, 0) + query.BuildQuestion(name, kDnsTypeA, 1) +
               query.BuildResourceRecord(name, kDnsTypeA, 1, kHostsTTL,
                                         std::string_view(reinterpret_cast<const char*>(address), 4));
    cacheList.AddHost(std::move(e));
  }
}

bool LookupHostsFile(PDNSQueryCacheObject& cacheList, const std::string& name, TDnsQuery& query) {
  std::string packet;
  {
    std::lock_guard<platform::RecursiveMutex> g(CacheMutex());
    if (!cacheList.hostsLoaded) {
      cacheList.hostsLoaded = true;
      try {
        LoadHostsFile(cacheList, query);
      } catch (...) {
      }
    }
    const TDnsCacheEntry* e = cacheList.Host(name);
    if (e == nullptr) return false;
    packet = e->packet;
  }
  query.reply = std::move(packet);
  return query.ParseReply();
}

// ---- Back-off --------------------------------------------------------------

bool DNSQueriesAllowed() {
  std::lock_guard<platform::Mutex> g(gFailureMutex);
  return !gQueriesBlocked;
}

void UpdateDNSFailureState(bool success) {
  std::lock_guard<platform::Mutex> g(gFailureMutex);
  if (success) {
    gFailureRecorded = false;
    gFirstFailure = 0;
    gQueriesBlocked = false;
    return;
  }
  const int64_t now = platform::MonotonicMicros();
  if (!gFailureRecorded) {
    gFailureRecorded = true;
    gFirstFailure = now;
  }
  const int64_t since = now - gFirstFailure;
  if (since <= kBackoffQuietMicros) return;
  if (since <= kBackoffBlockMicros) {
    gQueriesBlocked = true;
    return;
  }
  gQueriesBlocked = false;
  gFailureRecorded = false;
  gFirstFailure = 0;
}

void ResetDNSFailureStateForTest() { UpdateDNSFailureState(true); }

// ---- Names and the system's servers ----------------------------------------

std::string IPv6ReverseName(std::string_view ipText) {
  if (ipText.empty()) return {};
  static const char kDigits[] = "0123456789abcdef";
  const TIPv6Address a = ParseIPv6Address(ipText);
  std::string out;
  for (size_t i = 32; i-- > 0;) {
    const uint8_t b = a[i / 2];
    out.push_back(kDigits[i % 2 == 0 ? b >> 4 : b & 15]);
    if (i > 0) out.push_back('.');
  }
  return out;
}

std::string GetSystemDNSServers() {
  const char* env = std::getenv("TOLVANE_RESOLV_CONF");
  const std::string text = LoadFileToString(env != nullptr && *env != '\0' ? env : "/etc/resolv.conf");
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t eol = text.find('\n', start);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(start, eol - start);
    start = eol + 1;
    std::replace(line.begin(), line.end(), '\t', ' ');
    if (GetTokenByIndex(line, 0, ' ') != "nameserver") continue;
    std::string ip = GetTokenByIndex(line, 1, ' ');
    if (ip.empty() || ip[0] == '#' || ip[0] == ';') continue;
    // An IPv6 server (two colons or more) is written in brackets, so a
    // ":port" can't be read out of its groups. An entry with one colon is
    // an IPv4 address with its port ("127.0.0.1:5353") and stays as it is,
    // as does one already in brackets.
    if (ip[0] != '[' && std::count(ip.begin(), ip.end(), ':') >= 2) ip = "[" + ip + "]";
    if (!out.empty()) out += ';';
    out += ip;
  }
  return out;
}
