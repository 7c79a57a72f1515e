// The regular-expression binding: one table of entry points, built whole
// and published through one atomic pointer, never changed afterwards.
#include "filtering/spamrules/RegEx.h"

#include <atomic>
#include <climits>
#include <mutex>
#include <vector>

#include "core/CommandUnit.h"
#include "core/MatchBounds.h"
#include "platform/Library.h"
#include "platform/Mutex.h"

namespace {

struct TRegexEntries {
  PFN_recomp recomp = nullptr;
  PFN_regexec regexec = nullptr;
  PFN_regexec_ex regexec_ex = nullptr;
  PFN_regfree regfree = nullptr;
  PFN_regexec_bounded regexec_bounded = nullptr;
  PFN_regset_compile regset_compile = nullptr;
  PFN_regset_scan regset_scan = nullptr;
  PFN_regset_free regset_free = nullptr;
};

struct TRegexBinding {
  platform::Mutex loadMu;
  std::once_flag firstUse;
  std::atomic<const TRegexEntries*> entries{nullptr};
};

// Never destroyed: calls made while the process exits still find it.
TRegexBinding& RegexBinding() {
  static TRegexBinding* binding = new TRegexBinding;
  return *binding;
}

bool IsAbsoluteInstallDir(const std::string& path) {
  return !path.empty() && (path[0] == '\\' || path[0] == '/');
}

// The bound table, binding the library on the first use.
const TRegexEntries* BoundRegexEntries() {
  TRegexBinding& b = RegexBinding();
  std::call_once(b.firstUse, [] { LoadRegexLibrary(""); });
  return b.entries.load(std::memory_order_acquire);
}

}  // namespace

bool LoadRegexLibrary(const std::string& name) {
  TRegexBinding& b = RegexBinding();
  if (b.entries.load(std::memory_order_acquire)) return true;
  std::lock_guard<platform::Mutex> g(b.loadMu);
  if (b.entries.load(std::memory_order_acquire)) return true;

  const std::string file = name.empty() ? "regex.dll" : name;
  std::vector<std::string> candidates;
  const bool bare = file.find_first_of("\\/") == std::string::npos;
  const std::string installDir = bare ? GetInstallDir() : std::string();
  // A relative installation folder would be taken against the current
  // folder, which is never searched.
  if (IsAbsoluteInstallDir(installDir)) {
    candidates.push_back(installDir + file);
    candidates.push_back(installDir + "lib\\" + file);
  }
  candidates.push_back(file);

  for (const std::string& candidate : candidates) {
    platform::LibraryHandle library = platform::OpenLibrary(candidate);
    if (!library) continue;
    auto* entries = new TRegexEntries;
    entries->recomp = reinterpret_cast<PFN_recomp>(platform::FindLibrarySymbol(library, "recomp"));
    entries->regexec = reinterpret_cast<PFN_regexec>(platform::FindLibrarySymbol(library, "regexec"));
    entries->regexec_ex = reinterpret_cast<PFN_regexec_ex>(platform::FindLibrarySymbol(library, "regexec_ex"));
    entries->regfree = reinterpret_cast<PFN_regfree>(platform::FindLibrarySymbol(library, "regfree"));
    entries->regexec_bounded =
        reinterpret_cast<PFN_regexec_bounded>(platform::FindLibrarySymbol(library, "regexec_bounded"));
    // Sets are optional: all three or none.
    entries->regset_compile =
        reinterpret_cast<PFN_regset_compile>(platform::FindLibrarySymbol(library, "regset_compile"));
    entries->regset_scan = reinterpret_cast<PFN_regset_scan>(platform::FindLibrarySymbol(library, "regset_scan"));
    entries->regset_free = reinterpret_cast<PFN_regset_free>(platform::FindLibrarySymbol(library, "regset_free"));
    if (!entries->regset_compile || !entries->regset_scan || !entries->regset_free) {
      entries->regset_compile = nullptr;
      entries->regset_scan = nullptr;
      entries->regset_free = nullptr;
    }
    // Every execution passes the text's length, so a library without
    // regexec_ex could only match up to a zero byte, and one without
    // regexec_bounded could not bound a message's match: it is passed over.
    if (!entries->recomp || !entries->regexec || !entries->regexec_ex || !entries->regexec_bounded ||
        !entries->regfree) {
      // Not the library (or an incomplete one): passed over.
      delete entries;
      platform::CloseLibrary(library);
      continue;
    }
    // Published once and kept (with the library) for the life of the
    // process: handles compiled through it stay valid.
    b.entries.store(entries, std::memory_order_release);
    return true;
  }
  return false;
}

bool RegexLibraryLoaded() {
  return BoundRegexEntries() != nullptr;
}

int32_t RegexCompile(const char* pattern, int32_t flags) {
  const TRegexEntries* e = BoundRegexEntries();
  if (!e || !pattern) return 0;
  return e->recomp(pattern, flags);
}

int32_t RegexExecute(int32_t handle, const char* text) {
  const TRegexEntries* e = BoundRegexEntries();
  if (!e || !text) return 0;
  return e->regexec(handle, text);
}

int32_t RegexExecute(int32_t handle, std::string_view text) {
  const TRegexEntries* e = BoundRegexEntries();
  if (!e || text.size() > size_t(INT32_MAX)) return 0;
  // An empty view may carry no pointer; the library wants one.
  return e->regexec_ex(handle, text.empty() ? "" : text.data(), int32_t(text.size()));
}

int32_t RegexExecuteBounded(int32_t handle, std::string_view text) {
  const TRegexEntries* e = BoundRegexEntries();
  if (!e) return 0;
  if (text.size() > size_t(INT32_MAX)) {
    CountMatchRefusal();
    return -1;
  }
  const int32_t rc = e->regexec_bounded(handle, text.empty() ? "" : text.data(), int32_t(text.size()));
  if (rc == -1) CountMatchRefusal();
  return rc;
}

void RegexFree(int32_t handle) {
  if (const TRegexEntries* e = BoundRegexEntries()) e->regfree(handle);
}

int32_t RegexSetCompile(const std::vector<std::string>& patterns, const std::vector<int32_t>& flags,
                        const std::string& cacheDir, const int32_t* stop) {
  const TRegexEntries* e = BoundRegexEntries();
  if (!e || !e->regset_compile || patterns.empty() || patterns.size() != flags.size() ||
      patterns.size() > size_t(INT32_MAX))
    return 0;
  std::vector<const char*> texts;
  texts.reserve(patterns.size());
  for (const std::string& p : patterns) texts.push_back(p.c_str());
  return e->regset_compile(texts.data(), flags.data(), int32_t(patterns.size()), cacheDir.c_str(), stop);
}

bool RegexSetScanBounded(int32_t set, size_t patternCount, std::string_view text, std::vector<int8_t>& results) {
  const TRegexEntries* e = BoundRegexEntries();
  if (!e || !e->regset_scan || set <= 0 || patternCount == 0 || patternCount > size_t(INT32_MAX)) return false;
  std::vector<int8_t> answers(patternCount, 0);
  if (text.size() > size_t(INT32_MAX)) {
    answers.assign(patternCount, -1);
  } else if (e->regset_scan(set, text.empty() ? "" : text.data(), int32_t(text.size()), answers.data(),
                            int32_t(patternCount)) != 0) {
    return false;
  }
  for (int8_t a : answers)
    if (a == -1) CountMatchRefusal();
  results = std::move(answers);
  return true;
}

void RegexSetFree(int32_t set) {
  if (const TRegexEntries* e = BoundRegexEntries())
    if (e->regset_free) e->regset_free(set);
}

bool RegexMatch(const std::string& pattern, const std::string& text, int32_t flags) {
  const int32_t handle = RegexCompile(pattern.c_str(), flags);
  if (handle == 0) return false;
  const int32_t result = RegexExecute(handle, std::string_view(text));
  RegexFree(handle);
  return result >= 1;
}
