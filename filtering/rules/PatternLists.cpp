// Pattern and group lists: the file cache and the matcher.
#include "filtering/rules/PatternLists.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/AccessUnit.h"
#include "core/CommandUnit.h"
#include "core/NeighbourHooks.h"
#include "filtering/rules/ListFiles.h"
#include "foundation/FileUnit.h"
#include "foundation/SocketsUnit.h"
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"

namespace {

constexpr uint8_t kPatternCacheLock = 3;
constexpr size_t kMaxPatternPathLength = 255;

std::atomic<uint64_t> g_patternFileReads{0};

struct TPatternCache {
  // Guards the map itself: shared for a lookup, exclusive (inside global
  // lock 3) for a reload. Also holds while the global locks do not exist
  // (before the library's start, after its end).
  platform::SharedMutex mu;
  std::unordered_map<std::string, std::shared_ptr<const TPatternItem>> items;
};

// Made on first use and kept for the life of the process; guarded by
// global lock 3.
TPatternCache& PatternCache() {
  static TPatternCache* cache = new TPatternCache;
  return *cache;
}

TPatternFileStamp PatternFileStampOf(const TListFile& file) { return platform::GetFileStamp(file.Path(), false); }

bool IsFileInclude(const std::string& line) {
  return line.size() >= 2 && line.front() == '{' && line.find('}', 1) != std::string::npos;
}

std::string CutPatternPath(const std::string& path) {
  return path.size() > kMaxPatternPathLength ? path.substr(0, kMaxPatternPathLength) : path;
}

// The file an include names: the text between "{" and the first "}",
// relative to the configuration folder unless absolute, as the list's own
// text names it.
std::optional<TListFile> IncludedFile(const std::string& line) {
  const std::string name = CutPatternPath(line.substr(1, line.find('}', 1) - 1));
  return ListFileOf(name, name);
}

std::shared_ptr<const TPatternItem> ReadPatternItem(const TListFile& file, const TPatternFileStamp& stamp) {
  auto item = std::make_shared<TPatternItem>();
  item->stamp = stamp;
  g_patternFileReads.fetch_add(1, std::memory_order_relaxed);
  std::string content;
  if (stamp.exists && ReadListFile(file, content) == 0) {
    size_t start = 0;
    for (;;) {
      const size_t end = content.find('\n', start);
      item->lines.push_back(
          StripLineComments(std::string_view(content).substr(start, end == std::string::npos ? end : end - start)));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  item->entries.resize(item->lines.size());
  for (size_t i = 0; i < item->lines.size(); ++i) {
    const std::string& line = item->lines[i];
    TPatternItem::TEntry& e = item->entries[i];
    if (line.empty()) continue;
    e.lower = LowerCase(line);
    if (IsIPAddressPattern(line)) {
      e.kind = TPatternEntryKind::IPPattern;
    } else if (IsPatternGroupReference(line)) {
      e.kind = TPatternEntryKind::GroupReference;
    } else if (IsFileInclude(line)) {
      e.kind = TPatternEntryKind::FileInclude;
      e.target = IncludedFile(line);
    } else {
      e.kind = TPatternEntryKind::Wildcard;
      e.hasAt = line.find('@') != std::string::npos;
    }
  }
  // Blocks: runs of non-empty lines. A block's first line is its header;
  // lines right after it that repeat the header are not entries (the block
  // still stands at its start there).
  const uint32_t count = uint32_t(item->lines.size());
  for (uint32_t i = 0; i < count;) {
    if (item->lines[i].empty()) {
      ++i;
      continue;
    }
    TPatternItem::TBlock block;
    block.header = item->entries[i].lower;
    uint32_t j = i + 1;
    while (j < count && !item->lines[j].empty() && item->entries[j].lower == block.header) ++j;
    block.first = j;
    while (j < count && !item->lines[j].empty()) ++j;
    block.end = j;
    item->blocks.push_back(std::move(block));
    i = j;
  }
  std::stable_sort(item->blocks.begin(), item->blocks.end(),
                   [](const TPatternItem::TBlock& a, const TPatternItem::TBlock& b) { return a.header < b.header; });
  return item;
}

// The shared cache's item of file for the file's stamp, read (and put into
// the cache) when it has none for that stamp.
std::shared_ptr<const TPatternItem> CachedItem(const TListFile& file, const TPatternFileStamp& stamp) {
  TPatternCache& cache = PatternCache();
  auto& items = cache.items;
  const std::string path = file.Key();
  {
    // An unchanged file: a lookup under the shared side only, so matches
    // on many threads do not wait for each other.
    std::shared_lock<platform::SharedMutex> lookup(cache.mu);
    auto it = items.find(path);
    if (it != items.end() && it->second->stamp == stamp) return it->second;
  }
  TGlobalLockGuard lock(kPatternCacheLock);
  std::unique_lock<platform::SharedMutex> reload(cache.mu);
  auto it = items.find(path);
  if (it != items.end() && it->second->stamp == stamp) return it->second;  // read meanwhile
  std::shared_ptr<const TPatternItem> fresh = ReadPatternItem(file, stamp);
  // Matches still reading the old item keep it alive through their copy.
  items[path] = fresh;
  return fresh;
}

std::shared_ptr<const TPatternItem> LoadItem(const TListFile& file) {
  // The stamp is taken before the file is read: a change between the two
  // leaves an older stamp with the newer lines, read again next time.
  return CachedItem(file, PatternFileStampOf(file));
}

// The items this thread matched last, each held by the thread itself, so
// that a match of an unchanged file touches nothing other threads write
// (no lock, no shared reference count). Items stay valid for a whole match:
// entries are replaced or dropped only when the file is first used in a
// match, or between matches.
constexpr size_t kThreadItemCount = 8;

struct TThreadItem {
  std::string path;
  std::shared_ptr<const TPatternItem> item;
  uint64_t used = 0;
};

struct TThreadItems {
  std::vector<TThreadItem> items;
  uint64_t tick = 0;
  int depth = 0;  // matches running on this thread (one; more only if one calls another)

  const TPatternItem* Get(const TListFile& file) {
    const TPatternFileStamp stamp = PatternFileStampOf(file);
    const std::string path = file.Key();
    for (TThreadItem& t : items)
      if (t.path == path) {
        if (!(t.item->stamp == stamp)) t.item = CachedItem(file, stamp);
        t.used = ++tick;
        return t.item.get();
      }
    items.push_back({path, CachedItem(file, stamp), ++tick});
    return items.back().item.get();
  }
  // Between matches only: the least recently used beyond the count go.
  void Trim() {
    while (items.size() > kThreadItemCount)
      items.erase(std::min_element(items.begin(), items.end(),
                                   [](const TThreadItem& a, const TThreadItem& b) { return a.used < b.used; }));
  }
};

thread_local TThreadItems t_threadItems;

// Marks a running match on this thread; the outermost trims on its end.
class TThreadMatchScope {
public:
  TThreadMatchScope() { ++t_threadItems.depth; }
  ~TThreadMatchScope() {
    if (--t_threadItems.depth == 0) t_threadItems.Trim();
  }
  TThreadMatchScope(const TThreadMatchScope&) = delete;
  TThreadMatchScope& operator=(const TThreadMatchScope&) = delete;
};

std::string_view DomainOfValue(std::string_view value) {
  const size_t at = value.find('@');
  return at == std::string_view::npos ? value : value.substr(at + 1);
}

// One open group or file of a match: the line ranges still to walk.
struct TMatchFrame {
  const TPatternItem* item = nullptr;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  size_t range = 0;
  uint32_t line = 0;
};

class TPatternMatch {
public:
  TPatternMatch(const std::string& value, const std::string& ip)
      : value_(value), ip_(ip), valueIsIP_(ip.empty() && IsIPAddressPattern(value)) {}

  // Substring mode: every line of the section is text searched in the value.
  bool Substrings(const TMatchFrame& frame, bool wholeWord, bool caseSensitive) const {
    for (const auto& [first, end] : frame.ranges)
      for (uint32_t i = first; i < end; ++i) {
        const std::string& line = frame.item->lines[i];
        if (line.empty()) continue;
        const std::string& find = caseSensitive ? line : frame.item->entries[i].lower;
        if (FindTextInRange(find, value_, 1, 0, wholeWord) > 0) return true;
      }
    return false;
  }

  // Entry kinds, references followed through an explicit stack of frames.
  bool Entries(TMatchFrame top, const std::string& topKey) {
    open_.insert(topKey);
    std::vector<TMatchFrame> stack;
    stack.push_back(std::move(top));
    while (!stack.empty()) {
      TMatchFrame& f = stack.back();
      if (f.range >= f.ranges.size()) {
        stack.pop_back();
        continue;
      }
      if (f.line < f.ranges[f.range].first) f.line = f.ranges[f.range].first;
      if (f.line >= f.ranges[f.range].second) {
        ++f.range;
        continue;
      }
      const uint32_t i = f.line++;
      const std::string& line = f.item->lines[i];
      const TPatternItem::TEntry& e = f.item->entries[i];
      switch (e.kind) {
        case TPatternEntryKind::Empty:
          break;
        case TPatternEntryKind::IPPattern:
          if (!ip_.empty() ? MatchAddressAgainstList(ip_, line, std::string())
                           : valueIsIP_ && MatchAddressAgainstList(value_, line, std::string()))
            return true;
          break;
        case TPatternEntryKind::Wildcard:
          if (e.hasAt ? WildcardMatch(value_, line) : WildcardMatch(DomainOfValue(value_), line)) return true;
          break;
        case TPatternEntryKind::GroupReference: {
          // A group already open in this match (the one being read among
          // them) matches nothing.
          if (!open_.insert("g:" + e.lower).second) break;
          TMatchFrame next = GroupFrame(e.lower);
          stack.push_back(std::move(next));
          break;
        }
        case TPatternEntryKind::FileInclude: {
          if (!e.target) break;
          const std::string key = "f:" + e.target->Key();
          if (open_.count(key)) break;
          const TPatternItem* item = Item(*e.target);
          if (!item->stamp.exists) break;
          open_.insert(key);
          stack.push_back(FileFrame(item));
          break;
        }
      }
    }
    return false;
  }

  TMatchFrame GroupFrame(const std::string& lowerName) {
    TMatchFrame f;
    static const TPatternItem kNone;
    const std::optional<TListFile> groups = ListFileOf("groups.dat", "groups.dat");
    f.item = groups ? Item(*groups) : &kNone;
    const auto& blocks = f.item->blocks;
    auto it = std::lower_bound(blocks.begin(), blocks.end(), lowerName,
                               [](const TPatternItem::TBlock& b, const std::string& n) { return b.header < n; });
    for (; it != blocks.end() && it->header == lowerName; ++it) f.ranges.emplace_back(it->first, it->end);
    return f;
  }

  static TMatchFrame FileFrame(const TPatternItem* item) {
    TMatchFrame f;
    f.ranges.emplace_back(0, uint32_t(item->lines.size()));
    f.item = item;
    return f;
  }

  // A file's item, looked up once per match; held by the thread's items
  // until the match ends.
  const TPatternItem* Item(const TListFile& file) {
    const std::string path = file.Key();
    for (const auto& [p, item] : items_)
      if (p == path) return item;
    const TPatternItem* item = t_threadItems.Get(file);
    items_.emplace_back(path, item);
    return item;
  }

private:
  const std::string& value_;
  const std::string& ip_;
  const bool valueIsIP_;
  std::unordered_set<std::string> open_;
  std::vector<std::pair<std::string, const TPatternItem*>> items_;
  TThreadMatchScope scope_;
};

void InstallPatternListHooks(TNeighbourHooks& hooks) {
  hooks.IsPatternGroupReference = &IsPatternGroupReference;
  hooks.MatchPatternList = &MatchPatternList;
}

const bool kPatternListHooksInstalled = AddNeighbourHooksInstaller(InstallPatternListHooks);

}  // namespace

bool IsPatternGroupReference(const std::string& text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
  const char c = text[1];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::shared_ptr<const TPatternItem> LoadPatternListFile(const std::string& path) {
  try {
    const std::string name = CutPatternPath(path);
    const std::optional<TListFile> file = ListFileOf(name, name);
    if (!file) return std::make_shared<TPatternItem>();
    return LoadItem(*file);
  } catch (...) {
    return std::make_shared<TPatternItem>();
  }
}

namespace {

bool MatchPatternListOf(const std::string& value, const std::string& listRef, const TListFile* file,
                        const std::string& ipAddress, bool wholeWord, bool caseSensitive, bool substringMode) {
  if ((!file && listRef.empty()) || (value.empty() && ipAddress.empty())) return false;
  try {
    TPatternMatch match(value, ipAddress);
    TMatchFrame top;
    std::string key;
    if (file) {
      top = TPatternMatch::FileFrame(match.Item(*file));
      key = "f:" + file->Key();
    } else {
      const std::string name = LowerCase(listRef);
      top = match.GroupFrame(name);
      key = "g:" + name;
    }
    if (substringMode) return match.Substrings(top, wholeWord, caseSensitive);
    return match.Entries(std::move(top), key);
  } catch (...) {
    return false;
  }
}

}  // namespace

bool MatchPatternList(const std::string& value, const std::string& listRef, const std::string& ipAddress,
                      bool wholeWord, bool caseSensitive, bool substringMode, bool isFile) {
  if (!isFile) return MatchPatternListOf(value, listRef, nullptr, ipAddress, wholeWord, caseSensitive, substringMode);
  // A file named by the text as it stands: that text fixes its folder.
  const std::string name = CutPatternPath(listRef);
  const std::optional<TListFile> file = ListFileOf(name, name);
  return file && MatchPatternListOf(value, listRef, &*file, ipAddress, wholeWord, caseSensitive, substringMode);
}

bool MatchPatternListFile(const std::string& value, const TListFile& file, const std::string& ipAddress,
                          bool wholeWord, bool caseSensitive, bool substringMode) {
  return MatchPatternListOf(value, std::string(), &file, ipAddress, wholeWord, caseSensitive, substringMode);
}

uint64_t PatternListFileReads() {
  return g_patternFileReads.load(std::memory_order_relaxed);
}
