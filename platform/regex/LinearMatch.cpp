// The linear-time engine of lib/regex.so, over the multi-pattern engine
// (block mode). In three parts: the classification of each pattern (exact,
// prefilter, PCRE2 alone), the compile of one database with the patterns
// the engine takes, and the cache of compiled databases in a folder.
//
// Classification: a pattern the engine parses exactly is compiled with
// SINGLEMATCH (and ALLOWEMPTY where it can match the empty string), so its
// answer is PCRE2's; one it parses only as a prefilter (lookarounds, back
// references, atomic groups) finds candidates that PCRE2 confirms; the rest
// (embedded anchors, whatever the engine refuses, and patterns whose
// compile costs seconds) run on PCRE2 alone.
//
// Thread safety: a database is read-only; each thread keeps one scratch
// space, grown for every database it scans. Compiles and frees run inside a
// shared hold of the engine's lock, so a fork waits for them (the child
// never inherits a compile half done on a thread it does not have).
#include "platform/regex/LinearMatch.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <hs/hs.h>
#include <cryptopp/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "platform/Mutex.h"

namespace regexlinear {

namespace {

constexpr int32_t kFlagCaseless = 1;
constexpr int32_t kFlagMultiLine = 4;
constexpr int32_t kFlagDotAll = 8;

// Changes whenever the classification or the cache file's layout changes:
// it is part of every cache key.
constexpr char kLinearRuleVersion[] = "linear-classify-4";
constexpr char kCacheMagic[8] = {'T', 'V', 'L', 'N', 'D', 'B', '0', '1'};
constexpr size_t kDigestBytes = 32;
// Patterns compiled together into one database. Measured over a rule set
// of some 1,400 patterns: all of a kind in one database took 17.5 s to
// compile, groups of 50 about 6 s, each pattern alone more again; a text
// is read once per group.
constexpr size_t kGroupPatterns = 50;
// Databases one cache file may hold.
constexpr uint32_t kCacheMaxDatabases = 1u << 20;
// A cache file larger than this is not read (a database of tens of
// thousands of rules stays far below).
constexpr uint64_t kCacheMaxBytes = 512ull * 1024 * 1024;

platform::SharedMutex& EngineLock() {
  static platform::SharedMutex* mu = new platform::SharedMutex(0, "the linear engine's compiler");
  return *mu;
}

std::atomic<uint64_t> g_nextSerial{1};

// ---- The engine's build for this processor --------------------------------
// The engine runs one of several builds of its scanner, chosen for the
// processor. Some builds have lost matches: near the end of the text (a
// two-byte class acceleration), and of one pattern of a database shared
// with another (across an empty line, after a run of filler). So the
// library checks the chosen build once against texts where those faults
// show, and takes the first build that answers right, compiling its
// databases for that build; when none does, the engine is not used and
// every pattern runs on PCRE2.

using TScanFunction = hs_error_t (*)(const hs_database_t*, const char*, unsigned, unsigned, hs_scratch_t*,
                                     match_event_handler, void*);

struct TEngineBuild {
  TScanFunction scan = nullptr;  // null: the engine is not used
  hs_platform_info_t platform{};
  std::string name;
};

int OnProbeMatch(unsigned id, unsigned long long, unsigned long long, unsigned, void* context) {
  static_cast<bool*>(context)[id & 1] = true;
  return 0;
}

// One probe: a database of two patterns and texts made of a lead of n
// filler bytes, n from 0 to leads, with what each pattern must answer.
struct TProbe {
  const char* patterns[2];
  unsigned flags[2];
  char filler;
  const char* head;
  const char* tail;
  bool want[2];
  size_t leads;
};

// The probes: a two-byte class at every alignment near the text's end; and
// two pairs of patterns that share a database, where builds have lost
// matches of one of them across an empty line or a run of filler.
const TProbe kProbes[] = {
    {{"[ \\t]x", "[ \\t]x"}, {0, 0}, '.', "", " x\n", {true, true}, 300},
    {{"[ \\t]x", "[ \\t]x"}, {0, 0}, '.', "", " x", {true, true}, 300},
    {{"[ \\t]x", "[ \\t]x"}, {0, 0}, '.', "", " xyz", {true, true}, 300},
    {{"[ \\t]x", "[ \\t]x"}, {0, 0}, '.', "", "x \n", {false, false}, 300},
    {{"^[^>].*?<a href=", "^[^>].*?<img src=['\"]data"},
     {HS_FLAG_CASELESS | HS_FLAG_MULTILINE, HS_FLAG_CASELESS | HS_FLAG_MULTILINE},
     'a', "", "\n\n<a href=d", {true, false}, 130},
    {{"\\r\\h.*?.*?\\h<", "(?:^|\\s)<"}, {HS_FLAG_CASELESS, HS_FLAG_MULTILINE}, 'x', "\r\t", "\t<", {true, true}, 130},
};

// True when the build answers every probe right.
bool ProbeBuild(TScanFunction scan, const hs_platform_info_t& platform) {
  bool right = true;
  for (const TProbe& probe : kProbes) {
    hs_database_t* db = nullptr;
    hs_compile_error_t* error = nullptr;
    const unsigned flags[2] = {probe.flags[0] | HS_FLAG_SINGLEMATCH, probe.flags[1] | HS_FLAG_SINGLEMATCH};
    const unsigned ids[2] = {0, 1};
    if (hs_compile_multi(probe.patterns, flags, ids, 2, HS_MODE_BLOCK, &platform, &db, &error) != HS_SUCCESS) {
      if (error) hs_free_compile_error(error);
      return false;
    }
    hs_scratch_t* scratch = nullptr;
    right = hs_alloc_scratch(db, &scratch) == HS_SUCCESS;
    for (size_t n = 0; right && n <= probe.leads; ++n) {
      const std::string text = probe.head + std::string(n, probe.filler) + probe.tail;
      bool hit[2] = {false, false};
      const hs_error_t rc = scan(db, text.data(), unsigned(text.size()), 0, scratch, OnProbeMatch, hit);
      if (rc != HS_SUCCESS || hit[0] != probe.want[0] || hit[1] != probe.want[1]) right = false;
    }
    if (scratch) hs_free_scratch(scratch);
    hs_free_database(db);
    if (!right) return false;
  }
  return true;
}

TEngineBuild ChooseBuild() {
  TEngineBuild chosen;
  std::vector<TEngineBuild> candidates;
  TEngineBuild host;
  host.scan = &hs_scan;
  host.name = "host";
  if (hs_populate_platform(&host.platform) == HS_SUCCESS) candidates.push_back(host);
  // The builds for older processors, by their own entry points in the
  // engine's library (a build this processor cannot run is refused by the
  // engine's platform check and never probed further).
  Dl_info info{};
  void* library = nullptr;
  if (::dladdr(reinterpret_cast<void*>(&hs_scan), &info) && info.dli_fname)
    library = ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_LOCAL);
  struct {
    const char* symbol;
    unsigned long long features;
  } const older[] = {{"avx2_hs_scan", HS_CPU_FEATURES_AVX2}, {"corei7_hs_scan", 0}, {"core2_hs_scan", 0}};
  hs_platform_info_t generic{};
  generic.tune = HS_TUNE_FAMILY_GENERIC;
  for (const auto& o : older) {
    void* fn = library ? ::dlsym(library, o.symbol) : nullptr;
    if (!fn) continue;
    TEngineBuild b;
    b.scan = reinterpret_cast<TScanFunction>(fn);
    b.platform = generic;
    b.platform.cpu_features = host.platform.cpu_features & o.features;
    if ((b.platform.cpu_features & o.features) != o.features) continue;  // this processor lacks it
    b.name = o.symbol;
    candidates.push_back(b);
  }
  for (const TEngineBuild& c : candidates)
    if (ProbeBuild(c.scan, c.platform)) {
      chosen = c;
      break;
    }
  // The library stays loaded with the engine (it is linked), so the handle
  // is only a reference count.
  if (library) ::dlclose(library);
  return chosen;
}

// Chosen once, on the first build (inside a shared hold of the engine's
// lock, so a fork waits for the probe).
const TEngineBuild& EngineBuild() {
  static const TEngineBuild* chosen = [] {
    std::shared_lock<platform::SharedMutex> g(EngineLock());
    return new TEngineBuild(ChooseBuild());
  }();
  return *chosen;
}

}  // namespace

// The engine's databases of one set: its patterns in groups of at most
// kGroupPatterns (the engine's compile time grows faster than the number
// of patterns it compiles together), each group read once per text.
class TLinearDatabase {
public:
  TLinearDatabase(std::vector<hs_database_t*> dbs, size_t patterns)
      : dbs_(std::move(dbs)), patterns_(patterns), serial_(g_nextSerial.fetch_add(1)) {}
  ~TLinearDatabase() {
    std::shared_lock<platform::SharedMutex> g(EngineLock());
    for (hs_database_t* db : dbs_) hs_free_database(db);
  }
  TLinearDatabase(const TLinearDatabase&) = delete;
  TLinearDatabase& operator=(const TLinearDatabase&) = delete;
  const std::vector<hs_database_t*>& Dbs() const { return dbs_; }
  uint64_t Serial() const { return serial_; }
  // The patterns of the set: every id a match reports is below it.
  size_t Patterns() const { return patterns_; }

private:
  std::vector<hs_database_t*> dbs_;
  size_t patterns_;
  uint64_t serial_;
};

namespace {

// ---- Classification -------------------------------------------------------

unsigned BaseFlags(int32_t flags) {
  unsigned f = HS_FLAG_SINGLEMATCH;
  if (flags & kFlagCaseless) f |= HS_FLAG_CASELESS;
  if (flags & kFlagMultiLine) f |= HS_FLAG_MULTILINE;
  if (flags & kFlagDotAll) f |= HS_FLAG_DOTALL;
  return f;
}

// A bounded repeat's upper count when pattern[at] opens one ("{n}", "{n,}",
// "{n,m}"), with at moved past it; else 0 and at unmoved ("{" is then a
// literal, as PCRE2 reads it).
uint64_t RepeatCount(const char* pattern, size_t& at) {
  if (pattern[at] != '{') return 0;
  size_t i = at + 1;
  uint64_t low = 0, high = 0;
  bool digits = false, comma = false, highDigits = false;
  for (; pattern[i] && pattern[i] != '}'; ++i) {
    const char c = pattern[i];
    if (c >= '0' && c <= '9') {
      uint64_t& v = comma ? high : low;
      v = std::min<uint64_t>(v * 10 + uint64_t(c - '0'), 1'000'000);
      (comma ? highDigits : digits) = true;
    } else if (c == ',' && !comma) {
      comma = true;
    } else {
      return 0;
    }
  }
  if (pattern[i] != '}' || !digits) return 0;
  at = i + 1;
  return std::max<uint64_t>(1, comma && highDigits ? high : low);
}

// The largest number of copies of one item the engine would unroll: the
// product of the bounded repeats around it (unbounded repeats cost one).
uint64_t UnrolledCopies(const char* pattern) {
  std::vector<uint64_t> open{1};  // the largest product inside each open group
  uint64_t last = 1;               // the weight of the item just read
  for (size_t i = 0; pattern[i];) {
    const char c = pattern[i];
    if (c == '\\') {
      i += pattern[i + 1] ? 2 : 1;
      last = 1;
    } else if (c == '[') {
      ++i;
      if (pattern[i] == '^') ++i;
      if (pattern[i] == ']') ++i;
      while (pattern[i] && pattern[i] != ']') i += (pattern[i] == '\\' && pattern[i + 1]) ? 2 : 1;
      if (pattern[i]) ++i;
      last = 1;
    } else if (c == '(') {
      open.push_back(1);
      ++i;
      continue;
    } else if (c == ')' && open.size() > 1) {
      last = open.back();
      open.pop_back();
      ++i;
    } else if (c == '{') {
      size_t at = i;
      const uint64_t n = RepeatCount(pattern, at);
      if (n) {
        // A repeat of the item before, already counted once.
        const uint64_t w = std::min<uint64_t>(last * n, 1'000'000'000);
        open.back() = std::max(open.back(), w);
        last = w;
        i = at;
        continue;
      }
      ++i;
      last = 1;
    } else {
      ++i;
      last = 1;
    }
    open.back() = std::max(open.back(), last);
  }
  uint64_t most = 1;
  for (uint64_t v : open) most = std::max(most, v);
  return most;
}

// Patterns whose compile in the engine costs far more than they save,
// measured over a rule set of some 1,400 patterns: those with an item
// unrolled more than kSlowUnrolled times (a class repeated {0,2048}: 21 s
// alone; a word of {1,40} repeated {100}: 0.25 s), and very long patterns
// (alternations of hundreds of names).
constexpr uint64_t kSlowUnrolled = 1000;
constexpr size_t kSlowLength = 4000;

bool SlowToCompile(const char* pattern) {
  return std::strlen(pattern) > kSlowLength || UnrolledCopies(pattern) > kSlowUnrolled;
}

// The kind of one pattern and the engine's flags for it.
TLinearKind Classify(const char* pattern, int32_t flags, unsigned& engineFlags) {
  if (SlowToCompile(pattern)) return kLinearAlone;
  const unsigned base = BaseFlags(flags);
  for (const unsigned extra : {0u, unsigned(HS_FLAG_PREFILTER)}) {
    unsigned f = base | extra | HS_FLAG_ALLOWEMPTY;
    hs_expr_info_t* info = nullptr;
    hs_compile_error_t* error = nullptr;
    if (hs_expression_info(pattern, f, &info, &error) == HS_SUCCESS && info) {
      if (info->min_width != 0) f &= ~unsigned(HS_FLAG_ALLOWEMPTY);
      std::free(info);
      engineFlags = f;
      return extra ? kLinearPrefilter : kLinearExact;
    }
    if (error) hs_free_compile_error(error);
  }
  return kLinearAlone;
}

// Compiles the patterns members (indexes, all of kinds exact or prefilter)
// into one database; a pattern the compile refuses goes to PCRE2 alone and
// the rest compile again. Null when none is left.
hs_database_t* CompileGroup(const std::vector<const char*>& patterns, const std::vector<size_t>& members,
                            std::vector<uint8_t>& kinds, const std::vector<unsigned>& engineFlags) {
  for (;;) {
    std::vector<const char*> expressions;
    std::vector<unsigned> flags;
    std::vector<unsigned> ids;
    for (const size_t i : members) {
      if (kinds[i] != kLinearExact && kinds[i] != kLinearPrefilter) continue;
      expressions.push_back(patterns[i]);
      flags.push_back(engineFlags[i]);
      ids.push_back(unsigned(i));
    }
    if (expressions.empty()) return nullptr;
    hs_database_t* db = nullptr;
    hs_compile_error_t* error = nullptr;
    const hs_error_t rc = hs_compile_multi(expressions.data(), flags.data(), ids.data(), unsigned(expressions.size()),
                                           HS_MODE_BLOCK, &EngineBuild().platform, &db, &error);
    if (rc == HS_SUCCESS) return db;
    const int failed = error ? error->expression : -1;
    if (error) hs_free_compile_error(error);
    if (failed < 0 || size_t(failed) >= ids.size()) {
      // Not one pattern's fault (a limit of the whole database): the
      // group's patterns run on PCRE2.
      for (const size_t i : members)
        if (kinds[i] == kLinearExact || kinds[i] == kLinearPrefilter) kinds[i] = kLinearAlone;
      return nullptr;
    }
    kinds[ids[size_t(failed)]] = kLinearAlone;
  }
}

// True once *stop is set (never for a null stop).
bool Stopped(const int32_t* stop) { return stop && __atomic_load_n(stop, __ATOMIC_ACQUIRE) != 0; }

void FreeDatabases(std::vector<hs_database_t*>& dbs) {
  std::shared_lock<platform::SharedMutex> g(EngineLock());
  for (hs_database_t* db : dbs) hs_free_database(db);
  dbs.clear();
}

// The databases of every pattern of kinds exact and prefilter, in groups.
// Each group compiles inside a shared hold of the engine's lock of its own,
// so a fork waits for one group, not the whole set; stop is read between
// groups, and a set stopped part way gives none (false).
bool CompileClassified(const std::vector<const char*>& patterns, std::vector<uint8_t>& kinds,
                       const std::vector<unsigned>& engineFlags, const int32_t* stop,
                       std::vector<hs_database_t*>& dbs) {
  std::vector<size_t> members;
  bool stopped = false;
  auto flush = [&] {
    if (members.empty() || stopped) return;
    if (Stopped(stop)) {
      stopped = true;
      return;
    }
    std::shared_lock<platform::SharedMutex> compiling(EngineLock());
    if (hs_database_t* db = CompileGroup(patterns, members, kinds, engineFlags)) dbs.push_back(db);
    members.clear();
  };
  for (size_t i = 0; i < patterns.size() && !stopped; ++i) {
    if (kinds[i] != kLinearExact && kinds[i] != kLinearPrefilter) continue;
    members.push_back(i);
    if (members.size() == kGroupPatterns) flush();
  }
  flush();
  if (stopped) FreeDatabases(dbs);
  return !stopped;
}

// ---- Digests --------------------------------------------------------------

class TDigest {
public:
  void Add(const void* data, size_t n) {
    if (n) sha_.Update(static_cast<const CryptoPP::byte*>(data), n);
  }
  // A length-prefixed field, so no two inputs run together alike.
  void AddField(const void* data, size_t n) {
    const uint64_t len = n;
    Add(&len, sizeof len);
    Add(data, n);
  }
  std::string Finish() {
    std::string out(kDigestBytes, '\0');
    sha_.Final(reinterpret_cast<CryptoPP::byte*>(out.data()));
    return out;
  }

private:
  CryptoPP::SHA256 sha_;
};

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The cache file's name: every input that decides the database.
std::string CacheName(const std::vector<const char*>& patterns, const std::vector<int32_t>& flags,
                      const std::vector<bool>& usable) {
  TDigest d;
  d.AddField(kLinearRuleVersion, sizeof kLinearRuleVersion);
  const char* version = hs_version();
  d.AddField(version, std::strlen(version));
  const TEngineBuild& build = EngineBuild();
  d.AddField(build.name.data(), build.name.size());
  d.AddField(&build.platform, sizeof build.platform);
  const uint64_t count = patterns.size();
  d.Add(&count, sizeof count);
  for (size_t i = 0; i < patterns.size(); ++i) {
    d.AddField(patterns[i], std::strlen(patterns[i]));
    const int32_t f = flags[i];
    d.Add(&f, sizeof f);
    const uint8_t u = usable[i] ? 1 : 0;
    d.Add(&u, 1);
  }
  return Hex(d.Finish()) + ".lndb";
}

// ---- The cache file -------------------------------------------------------
// magic[8] | u32 count | kinds[count] | u32 groups | per group: u64 n and
// the engine's serialised database[n] | SHA-256 of the file's name and
// everything before. The name is in the checksum so that a whole file of
// another set, renamed or linked under this set's name, is not taken for
// it.

std::string Folder(const std::string& dir) {
  std::string out = dir;
  for (char& c : out)
    if (c == '\\') c = '/';
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Makes the folder (and the folders above it) when missing, readable by
// this account only.
bool MakeFolder(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolder(path.substr(0, slash))) return false;
  return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

// A cache folder is used only when it is a folder of this account that
// others cannot write (or is missing, and then made private), and not a
// link: files in a folder others may write could be swapped between the
// check of one and its reading, and a link swapped in for the folder would
// send the writes wherever it points.
bool FolderUsable(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Writes the file whole under a unique temporary name, flushed, then
// renamed over: a reader sees the old file or the new one, and two
// processes writing the same key at once each rename a whole file.
void WriteCacheFile(const std::string& folder, const std::string& name, const std::string& bytes) {
  if (!MakeFolder(folder) || !FolderUsable(folder)) return;
  std::string temp = folder + "/." + name + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return;
  const bool ok = WriteAll(fd, bytes) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), (folder + "/" + name).c_str()) != 0) {
    ::unlink(temp.c_str());
    return;
  }
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

// The whole file, or empty when it is missing, not a regular file of this
// account that others cannot write, or too large.
std::string ReadCacheFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  std::string bytes;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0 &&
      uint64_t(st.st_size) <= kCacheMaxBytes) {
    bytes.resize(size_t(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += size_t(n);
    }
    bytes.resize(done == bytes.size() ? done : 0);
  }
  ::close(fd);
  return bytes;
}

// The checksum of a cache file's body under its name.
std::string Checksum(const std::string& name, const char* body, size_t length) {
  TDigest d;
  d.AddField(name.data(), name.size());
  d.Add(body, length);
  return d.Finish();
}

std::string Encode(const std::string& name, const std::vector<uint8_t>& kinds, const std::vector<hs_database_t*>& dbs) {
  std::string out(kCacheMagic, sizeof kCacheMagic);
  const uint32_t count = uint32_t(kinds.size());
  out.append(reinterpret_cast<const char*>(&count), sizeof count);
  out.append(reinterpret_cast<const char*>(kinds.data()), kinds.size());
  const uint32_t groups = uint32_t(dbs.size());
  out.append(reinterpret_cast<const char*>(&groups), sizeof groups);
  for (hs_database_t* db : dbs) {
    char* serialised = nullptr;
    size_t length = 0;
    if (hs_serialize_database(db, &serialised, &length) != HS_SUCCESS) return {};
    const uint64_t n = length;
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
    out.append(serialised, length);
    std::free(serialised);
  }
  out += Checksum(name, out.data(), out.size());
  return out;
}

void FreeAll(std::vector<hs_database_t*>& dbs) {
  for (hs_database_t* db : dbs) hs_free_database(db);
  dbs.clear();
}

// The kinds and databases a cache file holds, when every check passes: its
// checksum, its layout, kinds that agree with the patterns PCRE2 took, and
// databases the engine reads back for this build and platform.
bool Decode(const std::string& name, const std::string& bytes, const std::vector<bool>& usable,
            std::vector<uint8_t>& kinds, std::vector<hs_database_t*>& dbs) {
  dbs.clear();
  const size_t fixed = sizeof kCacheMagic + 2 * sizeof(uint32_t) + kDigestBytes;
  if (bytes.size() < fixed + usable.size()) return false;
  const size_t body = bytes.size() - kDigestBytes;
  if (Checksum(name, bytes.data(), body) != bytes.substr(body)) return false;
  if (std::memcmp(bytes.data(), kCacheMagic, sizeof kCacheMagic) != 0) return false;
  size_t at = sizeof kCacheMagic;
  uint32_t count = 0;
  std::memcpy(&count, bytes.data() + at, sizeof count);
  at += sizeof count;
  if (count != usable.size()) return false;
  std::vector<uint8_t> read(bytes.begin() + long(at), bytes.begin() + long(at + count));
  at += count;
  bool engine = false;
  for (size_t i = 0; i < read.size(); ++i) {
    if (read[i] > kLinearAlone || (read[i] == kLinearRefused) != !usable[i]) return false;
    engine = engine || read[i] == kLinearExact || read[i] == kLinearPrefilter;
  }
  uint32_t groups = 0;
  std::memcpy(&groups, bytes.data() + at, sizeof groups);
  at += sizeof groups;
  if (groups > kCacheMaxDatabases || (groups == 0) == engine) return false;
  for (uint32_t g = 0; g < groups; ++g) {
    uint64_t n = 0;
    if (body - at < sizeof n) break;
    std::memcpy(&n, bytes.data() + at, sizeof n);
    at += sizeof n;
    if (n == 0 || n > body - at) break;
    char* info = nullptr;
    if (hs_serialized_database_info(bytes.data() + at, size_t(n), &info) != HS_SUCCESS) break;
    std::free(info);
    hs_database_t* db = nullptr;
    if (hs_deserialize_database(bytes.data() + at, size_t(n), &db) != HS_SUCCESS) break;
    dbs.push_back(db);
    at += size_t(n);
  }
  if (dbs.size() != groups || at != body) {
    FreeAll(dbs);
    return false;
  }
  kinds = std::move(read);
  return true;
}

// ---- Scanning -------------------------------------------------------------

// The thread's scratch space, grown for each database it scans (kept in
// the static TLS block, as the PCRE2 state is).
struct TLinearThread {
  hs_scratch_t* scratch = nullptr;
  uint64_t grownFor = 0;  // the serial of the last database it was grown for
  ~TLinearThread() {
    if (scratch) hs_free_scratch(scratch);
  }
};
__attribute__((tls_model("initial-exec"))) thread_local TLinearThread t_linear;

struct TScanContext {
  uint8_t* hit;
  size_t count;
};

int OnLinearMatch(unsigned id, unsigned long long, unsigned long long, unsigned, void* context) {
  auto* c = static_cast<TScanContext*>(context);
  if (id < c->count) c->hit[id] = 1;
  return 0;
}

}  // namespace

TLinearBuilt LinearBuild(const std::vector<const char*>& patterns, const std::vector<int32_t>& flags,
                         const std::vector<bool>& usable, const std::string& cacheDir, const int32_t* stop) {
  TLinearBuilt built;
  if (!EngineBuild().scan) {
    // No build of the engine answers right here: PCRE2 alone.
    for (size_t i = 0; i < patterns.size(); ++i) built.kinds.push_back(usable[i] ? kLinearAlone : kLinearRefused);
    return built;
  }
  const std::string folder = cacheDir.empty() || !FolderUsable(Folder(cacheDir)) ? std::string() : Folder(cacheDir);
  const std::string name = folder.empty() ? std::string() : CacheName(patterns, flags, usable);
  if (!folder.empty()) {
    std::vector<hs_database_t*> dbs;
    if (Decode(name, ReadCacheFile(folder + "/" + name), usable, built.kinds, dbs)) {
      if (!dbs.empty()) built.database = std::make_shared<TLinearDatabase>(std::move(dbs), patterns.size());
      built.fromCache = true;
      return built;
    }
  }
  built.kinds.assign(patterns.size(), kLinearRefused);
  std::vector<unsigned> engineFlags(patterns.size(), 0);
  std::vector<hs_database_t*> dbs;
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (i % kGroupPatterns == 0 && Stopped(stop)) {
      built.stopped = true;
      return built;
    }
    if (!usable[i]) continue;
    // The engine's compiler runs inside shared holds of its lock.
    std::shared_lock<platform::SharedMutex> compiling(EngineLock());
    built.kinds[i] = Classify(patterns[i], flags[i], engineFlags[i]);
  }
  if (!CompileClassified(patterns, built.kinds, engineFlags, stop, dbs)) {
    built.stopped = true;
    return built;
  }
  const std::string bytes = folder.empty() ? std::string() : Encode(name, built.kinds, dbs);
  if (!dbs.empty()) built.database = std::make_shared<TLinearDatabase>(std::move(dbs), patterns.size());
  if (!bytes.empty()) WriteCacheFile(folder, name, bytes);
  return built;
}

TLinearBuilt LinearBuildOne(const char* pattern, int32_t flags) {
  return LinearBuild({pattern}, {flags}, {true}, std::string(), nullptr);
}

bool LinearScan(const TLinearDatabase& database, const char* text, size_t length, uint8_t* hit) {
  TLinearThread& t = t_linear;
  if (!t.scratch || t.grownFor != database.Serial()) {
    for (hs_database_t* db : database.Dbs())
      if (hs_alloc_scratch(db, &t.scratch) != HS_SUCCESS) return false;
    t.grownFor = database.Serial();
  }
  TScanContext context{hit, database.Patterns()};
  const TScanFunction scan = EngineBuild().scan;
  for (hs_database_t* db : database.Dbs()) {
    const hs_error_t rc = scan(db, text ? text : "", unsigned(length), 0, t.scratch, OnLinearMatch, &context);
    if (rc != HS_SUCCESS && rc != HS_SCAN_TERMINATED) return false;
  }
  return true;
}

}  // namespace regexlinear
