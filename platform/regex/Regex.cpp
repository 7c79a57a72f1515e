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
//   regexec_bounded(handle, text, length) -> as regexec_ex, the match
//                            bounded by limits of its own in proportion to
//                            length (PCRE2's match, depth and heap limits):
//                            1 a match, 0 none, -1 the bound was used up
//                            before the answer was known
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
// thread for hours. regexec_bounded sizes the limits to the text, so a long
// ordinary text never reaches them, and tells a stopped match from "no
// match".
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
// The bounded match's limits: a base, and so much more per byte of the
// text (ordinary rules over ordinary mail stay far below; nested repeats
// over a long text reach them at once), the heap capped. The JIT counts its
// match limit afresh at each place a match may start at; the interpreter
// (where the JIT's stack is too small) counts it over the whole match.
constexpr uint64_t kBoundMatchBase = 5'000;
constexpr uint64_t kBoundMatchPerByte = 16;
constexpr uint64_t kBoundDepthBase = 10'000;
constexpr uint64_t kBoundDepthPerByte = 2;
// The heap grows with the text up to the plain match's cap: a match that
// keeps a place to go back to at every byte of a long text would otherwise
// hold many times the text (about 64 bytes a byte), on every thread at once.
constexpr uint64_t kBoundHeapBaseKiB = 16 * 1024;
constexpr uint64_t kBoundHeapMaxKiB = kHeapLimitKiB;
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

// A compiled pattern (JIT-compiled where the JIT takes it).
struct TCompiled {
  pcre2_code* code = nullptr;
  ~TCompiled() {
    std::shared_lock<platform::SharedMutex> g(Table().mu);
    pcre2_code_free(code);
  }
};

std::shared_ptr<const TCompiled> Find(int32_t handle) {
  if (handle <= 0) return nullptr;
  TTable& t = Table();
  std::shared_lock<platform::SharedMutex> g(t.mu);
  auto it = t.entries.find(handle);
  return it == t.entries.end() ? nullptr : it->second;
}

// The per-thread match state: one match-data block (one pair suffices: only
// whether there is a match is asked), match contexts with the fixed limits
// and with the limits of a bounded match (set for each text), and a JIT
// stack.
struct TThreadState {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_match_context* boundedContext = nullptr;
  pcre2_jit_stack* jitStack = nullptr;
  bool ready = false;

  bool Prepare() {
    if (ready) return true;
    data = pcre2_match_data_create(1, nullptr);
    context = pcre2_match_context_create(nullptr);
    boundedContext = pcre2_match_context_create(nullptr);
    if (!data || !context || !boundedContext) return false;
    jitStack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
    for (pcre2_match_context* c : {context, boundedContext}) {
      pcre2_set_match_limit(c, kMatchLimit);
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
    pcre2_match_context_free(boundedContext);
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

// The limits of a bounded match over length bytes.
void SetBounds(pcre2_match_context* context, PCRE2_SIZE length) {
  const uint64_t n = length;
  pcre2_set_match_limit(context, uint32_t(std::min<uint64_t>(UINT32_MAX, kBoundMatchBase + kBoundMatchPerByte * n)));
  pcre2_set_depth_limit(context, uint32_t(std::min<uint64_t>(UINT32_MAX, kBoundDepthBase + kBoundDepthPerByte * n)));
  pcre2_set_heap_limit(context, uint32_t(std::min<uint64_t>(kBoundHeapMaxKiB, kBoundHeapBaseKiB + n / 16)));
}

// As Execute under the bounds of the text's length: -1 when a limit stopped
// the match (the answer is unknown), as when it could not run for memory.
int32_t ExecuteBounded(int32_t handle, const char* text, PCRE2_SIZE length) {
  if (!text) return 0;
  const std::shared_ptr<const TCompiled> compiled = Find(handle);
  if (!compiled || !t_state.Prepare()) return 0;
  if (length == PCRE2_ZERO_TERMINATED) length = std::strlen(text);
  SetBounds(t_state.boundedContext, length);
  const int rc = Match(compiled->code, text, length, t_state.boundedContext);
  if (rc >= 0) return 1;
  switch (rc) {
    case PCRE2_ERROR_MATCHLIMIT:
    case PCRE2_ERROR_DEPTHLIMIT:
    case PCRE2_ERROR_HEAPLIMIT:
    case PCRE2_ERROR_JIT_STACKLIMIT:
    case PCRE2_ERROR_NOMEMORY: return -1;
    default: return 0;
  }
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

__attribute__((visibility("default"))) int32_t regexec_bounded(int32_t handle, const char* text, int32_t length) {
  try {
    return ExecuteBounded(handle, text, length < 0 ? PCRE2_ZERO_TERMINATED : PCRE2_SIZE(length));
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

// Sets of patterns: none are made yet, so callers match pattern by pattern.
__attribute__((visibility("default"))) int32_t regset_compile(const char* const* patterns, const int32_t* flags,
                                                              int32_t count, const char* cacheDir) {
  (void)patterns;
  (void)flags;
  (void)count;
  (void)cacheDir;
  return 0;
}

__attribute__((visibility("default"))) int32_t regset_scan(int32_t set, const char* text, int32_t length,
                                                           int8_t* results, int32_t count) {
  (void)set;
  (void)text;
  (void)length;
  (void)results;
  (void)count;
  return -1;
}

__attribute__((visibility("default"))) void regset_free(int32_t set) {
  (void)set;
}

}  // extern "C"
