// The system's own DNS resolver: queries over UDP to the configured
// servers with fail-over, the process-wide answer cache with the hosts file
// in front of it, the failure back-off, and the one resolver configuration
// that every lookup reads.
//
// Every question is charged to the budget its caller hands the query call
// (foundation/DNSBudget.h): a budget used up, or whose time has passed,
// sends nothing, and a wait never runs past the budget's deadline.
//
// A query object (TDnsQuery, TDNSQueryCache) belongs to one thread. The
// configuration, the cache lists, the hosts tables and the back-off state
// are shared and locked inside; callers take no lock.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/DNSBudget.h"
#include "platform/Mutex.h"

namespace platform {
class UdpSocket;
}

// Query types the system asks for.
constexpr int32_t kDnsTypeA = 1;
constexpr int32_t kDnsTypeNS = 2;
constexpr int32_t kDnsTypeCNAME = 5;
constexpr int32_t kDnsTypePTR = 12;
constexpr int32_t kDnsTypeMX = 15;
constexpr int32_t kDnsTypeTXT = 16;
constexpr int32_t kDnsTypeAAAA = 28;

constexpr int kMaxDnsServers = 16;
// A, MX and AAAA records are taken while their count is at most 50 (51
// each); TXT and every other type share the text array, taken while its
// count is at most 10 (11).
constexpr int32_t kDnsAddressTakeLimit = 50;
constexpr int32_t kDnsTextTakeLimit = 10;
// Names are cut at this many characters; TXT texts are whole.
constexpr size_t kDnsMaxNameLength = 255;

class PDNSQueryCacheObject;

// A reply as ParseReply reads it, before a query object takes it over. The
// answer cache keeps one beside each packet, so that a hit copies it rather
// than parsing the packet again; its texts share one buffer, so a cached
// answer is a few blocks of memory.
struct TDnsParsedReply {
  int32_t replyId = 0, replyCode = 0, opcode = 0;
  bool aa = false, tc = false, ra = false;
  int32_t qdCount = 0, anCount = 0, nsCount = 0, arCount = 0;
  int32_t questionType = 0, questionClass = 0;
  int32_t mxCount = 0, aCount = 0, textCount = 0, aaaaCount = 0;
  // A piece of `texts`.
  struct Text {
    uint32_t offset = 0, length = 0;
  };
  // One per answer, in reply order. tag is the index in the typed array the
  // record was taken into (by type: A, MX, AAAA, else the text array), -1
  // when it was not taken; only the fields of that array are filled.
  struct Record {
    Text name;
    int32_t type = 0, cls = 0, ttl = 0, tag = -1;
    uint32_t address = 0;  // network order
    std::array<uint8_t, 16> ipv6{};
    int32_t preference = 0;
    Text text;  // MX exchange, TXT text or the name of another type
  };
  Text questionName;
  std::vector<Record> records;
  std::string texts;

  std::string_view View(Text t) const { return std::string_view(texts).substr(t.offset, t.length); }
};

// What a query reads of the configuration, taken in one step.
struct TDnsConfigSnapshot {
  PDNSQueryCacheObject* cacheList = nullptr;
  bool useCache = false;
  int32_t tries = 0;
  int32_t timeout = 0;
  std::vector<std::string> servers;  // at most 16
  int32_t lastAnswered = 0;
};

// The resolver configuration. The process-wide one is made by
// EnsureDNSResolverConfig and refilled by the settings loader while
// queries read it; every access goes through its own lock.
class TDnsResolverConfig {
public:
  // Stores cache list (not owned), use-cache flag, tries and time-out;
  // the ";" list's entries (trimmed, empty ones skipped) fill the server
  // slots, at most 16. The last-answered index keeps its value.
  void Set(const std::string& serverList, int32_t timeoutSeconds, int32_t tries, PDNSQueryCacheObject* cacheList,
           bool useCache);
  TDnsConfigSnapshot Snapshot() const;
  int32_t ServerCount() const;
  int32_t LastAnswered() const;
  void SetLastAnswered(int32_t index);
  // The server list text as last given to Set (the DNS server setting).
  std::string ServerListText() const;

private:
  mutable platform::Mutex mu_;
  PDNSQueryCacheObject* cacheList_ = nullptr;
  bool useCache_ = false;
  int32_t tries_ = 0;
  int32_t timeout_ = 0;
  std::array<std::string, kMaxDnsServers> servers_;
  int32_t serverCount_ = 0;
  int32_t lastAnswered_ = 0;
  std::string listText_;
};

class TDnsQuery {
public:
  TDnsQuery();
  virtual ~TDnsQuery();
  TDnsQuery(const TDnsQuery&) = delete;
  TDnsQuery& operator=(const TDnsQuery&) = delete;

  // Asks for name (up to 255 characters) and type, one question charged to
  // budget: false without asking when the budget refuses it (see
  // budget.UsedUp()); otherwise a recursive query with a fresh random id to
  // the servers, each wait cut at the budget's deadline. True when some
  // server gave a usable reply; read replyCode and the arrays then. Reply
  // code 3 is a success; 2, 5, and an A query answered with code 0 and no
  // record are failures.
  bool Query(TDnsBudget& budget, const std::string& name, int32_t type);
  bool QueryMX(TDnsBudget& budget, const std::string& name);
  bool QueryA(TDnsBudget& budget, const std::string& name);
  bool QueryAAAA(TDnsBudget& budget, const std::string& name);
  // PTR query of the reverse name of an IPv4 or IPv6 text.
  bool QueryPTR(TDnsBudget& budget, const std::string& ipText);
  bool QueryTXT(TDnsBudget& budget, const std::string& name);
  // 12 bytes: id, flags code x 2048 + recursion x 256, the four counts;
  // 16 bits big-endian each.
  virtual std::string BuildHeader(int32_t id, int32_t code, int32_t recursion, int32_t qd, int32_t an, int32_t ns,
                                  int32_t ar);
  virtual std::string BuildQuestion(const std::string& name, int32_t type, int32_t cls);
  virtual std::string BuildResourceRecord(const std::string& owner, int32_t type, int32_t cls, int32_t ttl,
                                          std::string_view data);

  // Length-prefixed labels of the "."-separated parts and a zero byte.
  static std::string EncodeName(const std::string& name);
  // Decodes the name at pos of packet into text: in name mode labels
  // joined by "." (compression pointers followed, only backwards and at
  // most 64 of them), cut at 255 characters; in text mode the
  // character-strings up to end, joined. The position after the name (the
  // first pointer ends it), or 0 when the name runs past the packet, a
  // pointer does not point backwards, or text-mode strings pass end.
  static size_t DecodeName(std::string_view packet, size_t pos, std::string& text, bool textMode, size_t end = 0);

  // Parses reply. False, with nothing changed, for a packet that is no
  // response or whose counts, lengths or names point past its end.
  bool ParseReply();
  // ParseReply in two steps: the packet read into parsed (false, parsed
  // unspecified, when ParseReply would refuse it), and a read reply taken
  // over by this object exactly as ParseReply takes it over (the typed
  // arrays keep entries beyond the new counts; without answers the answer
  // arrays keep what they held).
  static bool DecodeReply(std::string_view packet, TDnsParsedReply& parsed);
  void TakeReply(const TDnsParsedReply& parsed);
  void ClearAnswers();

  // Safe for any index.
  std::string GetMXExchange(int32_t index) const;
  int32_t GetAnswerType(int32_t index) const;
  uint32_t GetAddress(int32_t index) const;  // network order
  std::array<uint8_t, 16> GetIPv6Address(int32_t index) const;
  std::string GetHostname(int32_t index) const;

  // The object's fields, read by callers after a query.
  int32_t timeout = 3;
  int32_t tries = 1;
  uint16_t port = 53;
  std::string server;
  uint16_t queryId = 0;
  std::string request;
  std::string reply;
  int32_t replyId = 0, replyCode = 0, opcode = 0;
  bool aa = false, tc = false, ra = false;
  int32_t qdCount = 0, anCount = 0, nsCount = 0, arCount = 0;
  int32_t questionType = 0, questionClass = 0;
  std::string questionName;
  int32_t mxCount = 0, aCount = 0, textCount = 0, aaaaCount = 0;
  std::vector<std::string> answerNames;
  std::vector<int32_t> answerTypes, answerClasses, answerTTLs, answerTags;
  std::vector<int32_t> mxPreferences;
  std::vector<std::string> mxExchanges;
  std::vector<uint32_t> addresses;
  std::vector<std::array<uint8_t, 16>> ipv6Addresses;
  std::vector<std::string> hostnames;
  // Not owned; set by the caller after creation.
  TDnsResolverConfig* config = nullptr;

private:
  // Sending is private to the query call, so nothing asks without a
  // budget; the cached query reaches the servers through Ask.
  friend class TDNSQueryCache;

  // One question after its budget took it: the request built and sent to
  // the servers.
  virtual bool Ask(const std::string& name, int32_t type);
  bool SendQuery(int32_t type);
  // One server: serverIndex below the configuration's count selects that
  // entry, anything else uses the object's own server. A host name server
  // goes to the operating system's resolver; the port found becomes the
  // object's port, the default for the servers tried after it.
  bool QueryOneDNSServer(int32_t serverIndex, int32_t type);
  // One send of the request to the current server and the wait for its
  // reply (time-out seconds on the process clock, platform/Clock.h; see
  // SetDNSReplyWaitScaleForTest). Only a
  // datagram from the server's address and port carrying the query's id
  // counts; others are dropped and the wait goes on. True when a reply
  // came and parsed.
  bool Exchange();
  // Opens the socket for the numeric ip and port; false for anything else
  // and for 0.0.0.0, :: and port 0.
  bool Connect(const std::string& ip, uint16_t toPort);
  // The latest moment (monotonic microseconds) the current question's
  // waits may reach: its budget's deadline; no limit outside a question.
  int64_t AnswerDeadline() const;

  TDnsBudget* budget_ = nullptr;  // the current question's budget

  std::vector<std::string> configServers_;  // of the configuration snapshot in use
  std::unique_ptr<platform::UdpSocket> socket_;
  std::string peerHost_;  // numeric text of the server asked
  uint16_t peerPort_ = 0;
};

// A query with the hosts file, the answer cache and the back-off in front.
class TDNSQueryCache : public TDnsQuery {
public:
  // Takes cacheList only when useIt is set.
  TDNSQueryCache(PDNSQueryCacheObject* cacheList, bool useIt);
  // Under the cache lock: a fresh entry for name (lower-cased) and type is
  // installed as the reply (lookup), or the reply is stored (store).
  bool LookupOrStore(const std::string& name, int32_t type, bool store);
  // Installs an entry's reply and lowers every TTL by the whole seconds
  // since it was stored (not below 0; storedMicros 0 leaves them).
  void LoadEntry(const std::string& packet, int64_t storedMicros, int64_t nowMicros);

  PDNSQueryCacheObject* cacheList = nullptr;

private:
  // The hosts file and the cache first, then the servers.
  bool Ask(const std::string& name, int32_t type) override;

private:
  // Lowers every answer TTL by the whole seconds between the two times.
  void LowerTTLs(int64_t storedMicros, int64_t nowMicros);

  std::string key_;  // the lower-cased name of the last lookup or store
};

// One cache entry: name (lower case for answers), type, when stored
// (monotonic microseconds), TTL in seconds, the raw reply; for answers
// also the packet as read (DecodeReply), parsedOk false when it does not
// read.
struct TDnsCacheEntry {
  std::string name;
  int32_t type = 0;
  int64_t stored = 0;
  int64_t ttlSeconds = 0;
  std::string packet;
  bool parsedOk = false;
  TDnsParsedReply parsed;
};

// An answer cache list with its hosts table. The entries are indexed by
// name and type (a flat hash table, so a hit costs the same at any size),
// by expiry and by time stored, so a store costs O(log n); both give the
// answer of a walk of the list from its start.
class PDNSQueryCacheObject {
public:
  PDNSQueryCacheObject();
  ~PDNSQueryCacheObject();
  PDNSQueryCacheObject(const PDNSQueryCacheObject&) = delete;
  PDNSQueryCacheObject& operator=(const PDNSQueryCacheObject&) = delete;

  // Under the cache lock. Lookup: the index of the first fresh entry for
  // name and type, or -1. StorePlace: the index to refill, or -1 to
  // append (the list is below maxEntries).
  int64_t FindFresh(const std::string& name, int32_t type, int64_t now) const;
  int64_t StorePlace(const std::string& name, int32_t type, int64_t now, int64_t maxEntries) const;
  void Put(int64_t index, TDnsCacheEntry entry);  // index -1 appends
  const TDnsCacheEntry& Entry(int64_t index) const;
  size_t Count() const;

  // The hosts table (under the cache lock): entries in file order; Host
  // gives the first with exactly this name.
  void AddHost(TDnsCacheEntry entry);
  const TDnsCacheEntry* Host(const std::string& name) const;
  size_t HostCount() const { return hostsTable_.size(); }

  bool hostsLoaded = false;

private:
  struct Index;
  size_t FirstOf(const std::string& name, int32_t type) const;

  std::vector<TDnsCacheEntry> entries_;
  std::unique_ptr<Index> index_;
  std::vector<TDnsCacheEntry> hostsTable_;
  std::unordered_map<std::string, size_t> hostsIndex_;
};

// The cache lock (recursive); no effect before the unit is loaded.
void LockDNSCache();
void UnlockDNSCache();

// A new, empty cache list (hosts not loaded); the caller owns it.
std::unique_ptr<PDNSQueryCacheObject> CreateDNSCacheList();

// Creates the process-wide resolver configuration and answer cache list,
// zero-filled; a second call does nothing.
void EnsureDNSResolverConfig();
// The process-wide configuration and cache list; null before
// EnsureDNSResolverConfig.
TDnsResolverConfig* GetDNSResolverConfig();
PDNSQueryCacheObject* GetDNSCacheList();

// Fills a configuration (TDnsResolverConfig::Set).
void SetDNSResolverConfig(TDnsResolverConfig& config, const std::string& servers, int32_t timeoutSeconds,
                          int32_t tries, PDNSQueryCacheObject* cacheList, bool useCache);
// Fills the process-wide configuration with the process-wide cache list
// (made first when needed): servers is a ";" list (host, IP, or IP with
// ":port"; at most 16 taken, each trimmed, empty items skipped),
// timeoutSeconds the wait for each reply, useCache whether lookups use the
// answer cache, tries the exchanges per server.
void SetDNSResolverConfig(const std::string& servers, int timeoutSeconds, bool useCache, int tries);

// Maximum entries of every cache list (128 until set by the settings
// loader from the server settings).
void SetDNSCacheMaxEntries(int32_t maxEntries);
int32_t GetDNSCacheMaxEntries();

// The back-off: a failure more than 15 s after the first unanswered one
// blocks queries; one more than 25 s after it lifts the block. A success
// clears it. Times are the monotonic clock's.
bool DNSQueriesAllowed();
void UpdateDNSFailureState(bool success);

// Hosts file: TOLVANE_HOSTS, else /etc/hosts. LookupHostsFile loads it
// into the list once, then answers an A query for the exact name (case as
// written) with TTL 60 into query.
bool LookupHostsFile(PDNSQueryCacheObject& cacheList, const std::string& name, TDnsQuery& query);
void LoadHostsFile(PDNSQueryCacheObject& cacheList, TDnsQuery& query);

// The reverse name of an IPv6 text: its 32 nibbles last to first as
// lower-case hexadecimal separated by "." (no ".ip6.arpa"); empty for an
// empty text.
std::string IPv6ReverseName(std::string_view ipText);

// The DNS servers the operating system is configured with: the
// "nameserver" lines of TOLVANE_RESOLV_CONF, else /etc/resolv.conf, in
// order, joined by ";" (IPv6 ones in brackets; "a.b.c.d:port" and
// "[ipv6]:port" kept as written). Empty when none.
std::string GetSystemDNSServers();

// Tests: the real milliseconds one second of reply time-out lasts (1000;
// 0 or less restores it); and the back-off state cleared.
void SetDNSReplyWaitScaleForTest(int32_t msPerSecond);
void ResetDNSFailureStateForTest();
