// lib/regex.so: the regular-expression library the server loads at run time
// ("regex.dll"), over PCRE2 (8-bit code units, no UTF: UTF-8 text passes as
// bytes). Only the entry points below are visible.
//
//   recomp(pattern, flags) -> handle, 0 when the pattern is refused
//   regexec(handle, text) -> 1 when the pattern matches the zero-terminated
//                            text, else 0
//   regexec_ex(handle, text, length) -> the same over length bytes (which
//                            may hold zero bytes); a negative length means
//                            zero-terminated
//   regexec_count(handle, text, length, budget, used) -> as regexec_ex,
//                            counting the steps the match takes (every item
//                            of the pattern tried, at every place in the
//                            text a match starts at, and every character
//                            an item moved forward over) into *used: -1 when
//                            the count reached budget and the match
//                            stopped there, so a caller can share one
//                            budget of steps among many matches
//   regfree(handle)
//
// Flag bits: 1 caseless, 4 multi-line (^ and $ at line ends), 8 dot
// matches line ends. Bit 256, which every caller sets, changes nothing;
// other bits are ignored.
//
// Handles are positive int32 keys into a table; a key that is not in the
// table (never issued, or freed) compiles nothing, matches nothing and frees
// nothing. Keys are not reused until the counter wraps.
//
// Patterns are written by users, so every match runs under a match limit
// and a depth limit: a runaway pattern (nested repeats backtracking without
// end) stops at the limit and answers "no match" instead of taking the
// thread for hours.
//
// Thread safety: all entry points may be called from any thread. A compiled
// pattern is read-only and may run on several threads at once; each thread
// keeps its own match data and JIT stack. A pattern freed while another
// thread still runs it stays alive until that run ends.
//
// Forks: the table's lock is of the project's lock type, so this library's
// copy of the fork handler takes it before a fork and gives the child a new
// one. Compiling and freeing a pattern (where PCRE2's JIT takes the lock of
// its code allocator) run inside a shared hold of that lock, so a fork
// never leaves that allocator locked by a thread the child does not have.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "platform/Mutex.h"

namespace {

constexpr int32_t kCaseless = 1;
constexpr int32_t kMultiLine = 4;
constexpr int32_t kDotAll = 8;

// Backtracking steps and nesting depth one match may take. Real rules over
// a large message stay far below; nested repeats on a long run of one
// letter reach them at once.
constexpr uint32_t kMatchLimit = 5'000'000;
constexpr uint32_t kDepthLimit = 200'000;
constexpr PCRE2_SIZE kHeapLimitKiB = 64 * 1024;
constexpr PCRE2_SIZE kJitStackStart = 32 * 1024;
constexpr PCRE2_SIZE kJitStackMax = 1024 * 1024;

struct TCompiled;

struct TTable {
  platform::SharedMutex mu{0, "the pattern table"};
  std::unordered_map<int32_t, std::shared_ptr<const TCompiled>> entries;
  int32_t next = 1;
};

// Never destroyed: a thread still matching while the process exits finds it.
TTable& Table() {
  static TTable* table = new TTable;
  return *table;
}

// A compiled pattern, and its counting form: the same pattern compiled with
// a callout before every item, made on its first counted run (most patterns
// never have one).
struct TCompiled {
  pcre2_code* code = nullptr;
  std::string pattern;
  uint32_t options = 0;
  mutable std::once_flag countingMade;
  mutable pcre2_code* counting = nullptr;
  ~TCompiled() {
    std::shared_lock<platform::SharedMutex> g(Table().mu);
    pcre2_code_free(code);
    pcre2_code_free(counting);
  }
  // Null when the counting form does not compile.
  const pcre2_code* Counting() const {
    std::call_once(countingMade, [this] {
      int error = 0;
      PCRE2_SIZE offset = 0;
      std::shared_lock<platform::SharedMutex> g(Table().mu);
      counting = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                               options | PCRE2_AUTO_CALLOUT, &error, &offset, nullptr);
      if (counting) pcre2_jit_compile(counting, PCRE2_JIT_COMPLETE);
    });
    return counting;
  }
};

std::shared_ptr<const TCompiled> Find(int32_t handle) {
  if (handle <= 0) return nullptr;
  TTable& t = Table();
  std::shared_lock<platform::SharedMutex> g(t.mu);
  auto it = t.entries.find(handle);
  return it == t.entries.end() ? nullptr : it->second;
}

// The count of one counted match: every callout is one step, and every
// character the match moved forward over since the callout before it in the
// same attempt one more (a repeat that takes a run of text at once moves
// over it within one item: at every place of a long run that is work the
// items alone do not show). At the budget the match is abandoned.
struct TStepCount {
  int64_t budget = 0;
  int64_t used = 0;
  bool stopped = false;
  PCRE2_SIZE start = PCRE2_UNSET;  // where the attempt of the last callout started
  PCRE2_SIZE at = 0;               // where the last callout was
};

int CountStep(pcre2_callout_block* block, void* data) {
  auto* count = static_cast<TStepCount*>(data);
  int64_t cost = 1;
  if (block->start_match == count->start && block->current_position > count->at)
    cost += int64_t(block->current_position - count->at);
  count->start = block->start_match;
  count->at = block->current_position;
  if (cost > count->budget - count->used) {
    count->used = count->budget;
    count->stopped = true;
    return PCRE2_ERROR_CALLOUT;
  }
  count->used += cost;
  return 0;
}

// The per-thread match state: one match-data block (one pair suffices: only
// whether there is a match is asked), match contexts with the limits (the
// counting one also with the step counter) and a JIT stack.
struct TThreadState {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_match_context* countingContext = nullptr;
  pcre2_jit_stack* jitStack = nullptr;
  bool ready = false;

  bool Prepare() {
    if (ready) return true;
    data = pcre2_match_data_create(1, nullptr);
    context = pcre2_match_context_create(nullptr);
    countingContext = pcre2_match_context_create(nullptr);
    if (!data || !context || !countingContext) return false;
    jitStack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
    for (pcre2_match_context* c : {context, countingContext}) {
      // A counted match is bounded by its budget, not by a limit of its own
      // that the counting form, with its callouts, reaches sooner than the
      // plain form would (it would answer "no match" where the plain one
      // matches).
      pcre2_set_match_limit(c, c == context ? kMatchLimit : UINT32_MAX);
      pcre2_set_depth_limit(c, kDepthLimit);
      pcre2_set_heap_limit(c, kHeapLimitKiB);
      if (jitStack) pcre2_jit_stack_assign(c, nullptr, jitStack);
    }
    ready = true;
    return true;
  }
  ~TThreadState() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    pcre2_match_context_free(countingContext);
    pcre2_jit_stack_free(jitStack);
  }
};

// Initial-exec TLS: the state lives in the static TLS block the loader
// keeps for libraries opened at run time, not in dynamic TLS, which the
// leak checker of GCC 12 misreads at exit.
__attribute__((tls_model("initial-exec"))) thread_local TThreadState t_state;

// The one match of code over the text in the context given.
int Match(const pcre2_code* code, const char* text, PCRE2_SIZE length, pcre2_match_context* context) {
  const auto subject = reinterpret_cast<PCRE2_SPTR>(text);
  int rc = pcre2_match(code, subject, length, 0, 0, t_state.data, context);
  // The JIT's stack is bounded apart from the limits: a pattern that needs
  // more runs again in the interpreter, under the depth limit.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) rc = pcre2_match(code, subject, length, 0, PCRE2_NO_JIT, t_state.data, context);
  return rc;
}

// 1 on a match, else 0: 0 also means a match whose groups did not fit the
// one pair; every other negative answer (no match, a limit, an error) is
// "no match".
int32_t Execute(int32_t handle, const char* text, PCRE2_SIZE length) {
  if (!text) return 0;
  const std::shared_ptr<const TCompiled> compiled = Find(handle);
  if (!compiled || !t_state.Prepare()) return 0;
  return Match(compiled->code, text, length, t_state.context) >= 0 ? 1 : 0;
}

// As Execute on the counting form, its steps added to *used: -1 when the
// budget stopped the match. The per-thread state is set up before the
// form, so a failure of either runs nothing and counts nothing.
int32_t ExecuteCounted(int32_t handle, const char* text, PCRE2_SIZE length, int64_t budget, int64_t* used) {
  if (!text || !used) return 0;
  if (budget <= 0) return -1;
  const std::shared_ptr<const TCompiled> compiled = Find(handle);
  if (!compiled || !t_state.Prepare()) return 0;
  const pcre2_code* counting = compiled->Counting();
  if (!counting) {
    // Too large with its callouts: the plain form runs under a limit per
    // place a match may start at that the budget pays for at every place,
    // and is charged that whole bound. Stopped below the plain limit, the
    // budget is used up.
    const int64_t starts = int64_t(length) + 1;
    const int64_t limit = std::min<int64_t>(kMatchLimit, budget / starts);
    if (limit < 1) {
      *used += budget;
      return -1;
    }
    pcre2_set_match_limit(t_state.context, uint32_t(limit));
    const int rc = Match(compiled->code, text, length, t_state.context);
    pcre2_set_match_limit(t_state.context, kMatchLimit);
    if (rc == PCRE2_ERROR_MATCHLIMIT && limit < int64_t(kMatchLimit)) {
      *used += budget;
      return -1;
    }
    *used += limit * starts;
    return rc >= 0 ? 1 : 0;
  }
  TStepCount count;
  count.budget = budget;
  pcre2_set_callout(t_state.countingContext, CountStep, &count);
  const int rc = Match(counting, text, length, t_state.countingContext);
  pcre2_set_callout(t_state.countingContext, nullptr, nullptr);
  *used += count.used;
  if (count.stopped) return -1;
  return rc >= 0 ? 1 : 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t recomp(const char* pattern, int32_t flags) {
  if (!pattern) return 0;
  try {
    uint32_t options = 0;
    if (flags & kCaseless) options |= PCRE2_CASELESS;
    if (flags & kMultiLine) options |= PCRE2_MULTILINE;
    if (flags & kDotAll) options |= PCRE2_DOTALL;
    int error = 0;
    PCRE2_SIZE offset = 0;
    auto compiled = std::make_shared<TCompiled>();
    compiled->pattern = pattern;
    compiled->options = options;
    TTable& t = Table();
    {
      std::shared_lock<platform::SharedMutex> compiling(t.mu);
      compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, options, &error,
                                     &offset, nullptr);
      if (compiled->code) pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE);
    }
    if (!compiled->code) return 0;
    std::unique_lock<platform::SharedMutex> g(t.mu);
    // After the counter wraps, keys still in use are passed over.
    for (;;) {
      const int32_t key = t.next;
      t.next = key == INT32_MAX ? 1 : key + 1;
      if (t.entries.try_emplace(key, std::move(compiled)).second) return key;
    }
  } catch (...) {
    return 0;
  }
}

__attribute__((visibility("default"))) int32_t regexec(int32_t handle, const char* text) {
  try {
    return Execute(handle, text, PCRE2_ZERO_TERMINATED);
  } catch (...) {
    return 0;
  }
}

__attribute__((visibility("default"))) int32_t regexec_ex(int32_t handle, const char* text, int32_t length) {
  try {
    return Execute(handle, text, length < 0 ? PCRE2_ZERO_TERMINATED : PCRE2_SIZE(length));
  } catch (...) {
    return 0;
  }
}

__attribute__((visibility("default"))) int32_t regexec_count(int32_t handle, const char* text, int32_t length,
                                                             int64_t budget, int64_t* used) {
  try {
    return ExecuteCounted(handle, text, length < 0 ? PCRE2_ZERO_TERMINATED : PCRE2_SIZE(length), budget, used);
  } catch (...) {
    return 0;
  }
}

__attribute__((visibility("default"))) void regfree(int32_t handle) {
  if (handle <= 0) return;
  try {
    std::shared_ptr<const TCompiled> gone;
    TTable& t = Table();
    std::unique_lock<platform::SharedMutex> g(t.mu);
    auto it = t.entries.find(handle);
    if (it == t.entries.end()) return;
    gone = std::move(it->second);
    t.entries.erase(it);
    g.unlock();  // the pattern itself is released outside the lock
  } catch (...) {
  }
}

}  // extern "C"
