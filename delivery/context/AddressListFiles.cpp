// Address-list file matching: the values a context is tested with, the
// line reader, the item prefixes, the walk over one file with its includes,
// and the two front ends (the tarpit's bypass list and the directory
// mirroring's address test, installed in the neighbour hooks at the end).
#include "delivery/context/AddressListFiles.h"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/TextHelpers.h"
#include "core/AccessUnit.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/DomainUnit.h"
#include "core/NeighbourHooks.h"
#include "delivery/context/SMTPUnit.h"
#include "foundation/DNSUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/SocketsUnit.h"
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"

namespace {

using LL = TSMTPConnectionLayout;

// Limits of the format.
constexpr size_t kListLineLimit = 255;   // characters of a line that count
constexpr size_t kListEntryLimit = 127;  // an entry's address and domain are cut to this
constexpr size_t kListReadChunk = 4096;  // bytes read at a time: a match near the top reads little
constexpr int kListIncludeDepth = 32;    // deeper includes are skipped (a chain of distinct files)
constexpr int32_t kListReasonLimit = 255;
// The DNS questions of one list check, includes and all ("a:" items, "w:"
// block lists): an item past them is not matched.
constexpr int32_t kListDnsQueries = 64;

constexpr const char* kLocalMarkerSuffix = ".local.dat";
constexpr const char* kTarpitBypassFile = "tarpitbypass.dat";

// One recipient as the items see it, lower case.
struct TListEntry {
  std::string alias;
  std::string address;  // alias + "@" + domain
  std::string domain;
};

// What the items of one call are tested with.
struct TListMatchValues {
  std::vector<TListEntry> entries;  // the recipients that are not empty
  TListEntry last;                  // the single address or the current RCPT address
  std::string sender;               // bare, lower case
  std::string senderAlias;
  std::string senderDomain;         // empty without "@"
  std::string peer;                 // the client's address
  bool trusted = false;             // trusted or authenticated
  // The check's DNS budget, shared by the file and its includes.
  std::unique_ptr<TDnsBudget> dns = std::make_unique<TDnsBudget>("the pattern list", kListDnsQueries, kDnsCheckMillis);
};

// An empty address stays an empty entry (no alias, no domain); one without
// "@" takes the primary domain.
TListEntry MakeListEntry(std::string_view text) {
  TListEntry e;
  if (ExtractEmailAddress(text, true).empty()) return e;
  SplitAddressAliasDomain(LowerCase(text), e.alias, e.domain, false);
  e.alias = LowerCase(e.alias);
  e.address = CutTo(e.alias + "@" + e.domain, kListEntryLimit);
  e.domain = CutTo(e.domain, kListEntryLimit);
  return e;
}

// Without a current RCPT address (all queued and collected mail) the extra
// entry would be an empty alias in the primary domain, and then every
// domain item naming the primary domain would match any message. So an
// empty address, recipient or sender, takes part in no address or domain
// item; the marker rule still looks at the last entry as it is.
void AddListEntry(TListMatchValues& v, const TListEntry& e) {
  if (!e.address.empty()) v.entries.push_back(e);
}

TListMatchValues BuildListMatchValues(const TSMTPConnection& c, const std::string& singleAddress) {
  TListMatchValues v;
  v.trusted = c.Get(LL::kTrusted) || c.Get(LL::kAuthenticated);
  v.peer = GetSessionPeerAddress(c);
  v.sender = LowerCase(ExtractEmailAddress(c.Get(LL::kSender), true));
  const size_t at = v.sender.find('@');
  v.senderAlias = v.sender.substr(0, at);
  if (at != std::string::npos) v.senderDomain = v.sender.substr(at + 1);
  if (!singleAddress.empty()) {
    v.last = MakeListEntry(singleAddress);
    AddListEntry(v, v.last);
    return v;
  }
  // The recipient list's items in one pass (the same items GetRecipientAt
  // gives one by one, without scanning the list again for each).
  const std::string_view list = c.recipients;
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(';', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string item = Trim(list.substr(start, end - start));
    if (!item.empty()) AddListEntry(v, MakeListEntry(item));
    start = end + 1;
  }
  v.last = MakeListEntry(c.Get(LL::kCurrentRcptAddress));
  AddListEntry(v, v.last);
  return v;
}

// Reads an open file line by line in chunks: each line without its line
// end (LF or CR LF), cut to kListLineLimit characters.
class TListLineReader {
public:
  explicit TListLineReader(platform::File& file) : file_(file), buffer_(kListReadChunk) {}

  // False at the end of the file or on a read error.
  bool Next(std::string& line) {
    line.clear();
    bool any = false;
    for (;;) {
      if (pos_ == got_) {
        if (end_) return any;
        size_t got = 0;
        if (file_.Read(buffer_.data(), buffer_.size(), got) != 0 || got < buffer_.size()) end_ = true;
        pos_ = 0;
        got_ = got;
        if (got == 0) return any;
      }
      const char* start = buffer_.data() + pos_;
      const void* lf = std::memchr(start, '\n', got_ - pos_);
      const size_t n = lf ? size_t(static_cast<const char*>(lf) - start) : got_ - pos_;
      if (line.size() < kListLineLimit) line.append(start, std::min(n, kListLineLimit - line.size()));
      any = true;
      pos_ += n;
      if (lf) {
        ++pos_;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
    }
  }

private:
  platform::File& file_;
  std::vector<char> buffer_;
  size_t pos_ = 0;
  size_t got_ = 0;
  bool end_ = false;
};

// Which values an item is tested against, and whether its prefix alone
// already matched.
struct TListItemPrefix {
  bool sender = false;
  bool recipients = false;
  bool matched = false;
};

// Reads the prefix of one item and leaves in g what the later steps test:
// without a prefix an IP pattern is an IP item (neither flag) and anything
// else an address or domain item of both; "s:" and "r:" set one flag;
// "a:" resolves its host into an IP item; "f:" becomes an include; "l:",
// "t:" and "w:" match here or go on as an IP item; any other letter gives
// an IP item. Only a letter makes a prefix, so "::1" stays an IPv6 item.
TListItemPrefix ParseListItemPrefix(std::string& g, const TListMatchValues& v) {
  TListItemPrefix p;
  if (g.size() < 2 || g[1] != ':' || g[0] < 'a' || g[0] > 'z') {
    p.sender = p.recipients = !IsIPAddressPattern(g);
    return p;
  }
  const char x = g[0];
  p.sender = x == 's';
  p.recipients = x == 'r';
  g.erase(0, 2);
  switch (x) {
    case 'a':
      if (!g.empty()) g = LookupHostAddress(*v.dns, g);  // empty when it does not resolve
      break;
    case 'f':
      g = "{" + g + "}";
      break;
    case 'l':
      p.matched = !v.senderDomain.empty() && IsLocalDomain(v.senderDomain);
      break;
    case 't':
      p.matched = v.trusted;
      break;
    case 'w':
      if (!v.peer.empty() && !g.empty()) {
        std::string reason;
        p.matched = !CheckDNSBlacklists(*v.dns, v.peer, "", reason, kListReasonLimit, g, nullptr);
      }
      break;
    default:
      break;
  }
  return p;
}

// Whether an item after its prefix matches.
bool ListItemMatches(const std::string& g, const TListItemPrefix& p, const TListMatchValues& v) {
  if (g.empty()) return false;
  if (!p.sender && !p.recipients) return !v.peer.empty() && MatchAddressAgainstList(v.peer, g, "");
  const bool address = g.find('@') != std::string::npos;
  if (p.recipients)
    for (const TListEntry& e : v.entries) {
      const std::string& value = address ? e.address : e.domain;
      if (!value.empty() && WildcardMatch(value, g)) return true;
    }
  if (p.sender) {
    const std::string& value = address ? v.sender : v.senderDomain;
    if (!value.empty() && WildcardMatch(value, g)) return true;
  }
  return false;
}

// A file name compared without regard to case or separator.
std::string ListPathKey(std::string_view name) {
  std::string key = LowerCase(name);
  for (char& ch : key)
    if (ch == '/') ch = '\\';
  return key;
}

// Whether name is the file itself or one of the visited path's items.
bool AlreadyOnIncludePath(const std::string& name, const std::string& file, const std::string& visited) {
  const std::string key = ListPathKey(name);
  if (key == ListPathKey(file)) return true;
  const std::string_view path = visited;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(';', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start && ListPathKey(path.substr(start, end - start)) == key) return true;
    start = end + 1;
  }
  return false;
}

// Mail from one user of a local domain to another of the same domain.
bool LocalMarkerApplies(const std::string& file, const TListMatchValues& v) {
  return !v.senderAlias.empty() && !v.last.alias.empty() && !v.senderDomain.empty() &&
         v.last.domain == v.senderDomain && IsLocalDomain(v.senderDomain) &&
         FileExistsByName(file + kLocalMarkerSuffix, false);
}

bool WalkListFile(const std::string& file, const TListMatchValues& v, const std::string& visited, int depth);

// The include named between the braces of g; true (as when skipped) unless
// the included file matched.
bool IncludeAnswer(const std::string& g, const std::string& file, const TListMatchValues& v,
                   const std::string& visited, int depth) {
  std::string name = Trim(std::string_view(g).substr(1, g.size() - 2));
  if (name.empty()) return true;
  if (name[0] != '/' && name[0] != '\\' && name.find(':') == std::string::npos) name = GetConfigDir() + name;
  if (depth + 1 >= kListIncludeDepth || AlreadyOnIncludePath(name, file, visited)) return true;
  return WalkListFile(name, v, visited + ";" + LowerCase(file), depth + 1);
}

bool WalkListFile(const std::string& file, const TListMatchValues& v, const std::string& visited, int depth) {
  if (file.empty() || !FileExistsByName(file, false)) return true;
  if (LocalMarkerApplies(file, v)) return false;
  platform::File f;
  if (f.Open(file, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting) != 0) return true;
  TListLineReader lines(f);
  std::string raw;
  while (lines.Next(raw)) {
    std::string g = LowerCase(StripLineComments(raw));
    if (g.empty()) continue;
    const TListItemPrefix prefix = ParseListItemPrefix(g, v);
    if (prefix.matched) return false;
    if (!g.empty() && g[0] == '@') g.erase(0, 1);
    if (g.size() >= 2 && g.front() == '{' && g.back() == '}') {
      if (!IncludeAnswer(g, file, v, visited, depth)) return false;
      continue;
    }
    if (ListItemMatches(g, prefix, v)) return false;
  }
  return true;
}

// An item of file matches the context (MatchAddressListFile answers false).
bool HookMatchContextAddressListFile(const uint8_t* image, const std::string& file) {
  const TSMTPConnection* c = TSMTPConnection::FromImage(image);
  return c && !MatchAddressListFile(*c, file, "", "");
}

void InstallAddressListHook(TNeighbourHooks& hooks) {
  hooks.IsAddressInListFile = IsAddressInListFile;
  hooks.MatchContextAddressListFile = HookMatchContextAddressListFile;
}

const bool kAddressListHookInstalled = AddNeighbourHooksInstaller(InstallAddressListHook);

}  // namespace

bool MatchAddressListFile(const TSMTPConnection& c, const std::string& file, const std::string& singleAddress,
                          const std::string& visited) {
  try {
    return WalkListFile(file, BuildListMatchValues(c, singleAddress), visited, 0);
  } catch (...) {
    return true;
  }
}

bool IsTarpitApplicable(const TSMTPConnection& c) {
  if (c.Get(LL::kTrusted) || c.Get(LL::kAuthenticated)) return false;
  return MatchAddressListFile(c, GetConfigDir() + kTarpitBypassFile, "", "");
}

bool IsAddressInListFile(const std::string& address, const std::string& file) {
  try {
    auto c = std::make_unique<TSMTPConnection>();
    c->Set(LL::kSender, address);
    c->recipients = "<" + ExtractEmailAddress(address, true) + ">;";
    c->Set(LL::kRecipientCount, uint16_t(1));
    const bool answer = MatchAddressListFile(*c, file, "", "");
    ResetConnection(*c, true);
    return answer;
  } catch (...) {
    return true;
  }
}
