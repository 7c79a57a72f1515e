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
//   regexec_bounded(handle, text, length) -> as regexec_ex, the match's
//                            whole work bounded in proportion to length
//                            (with PCRE2's depth and heap limits): 1 a
//                            match, 0 none, -1 the bound was used up
//                            before the answer was known
//   regexec_counted(runs, steps) -> the calling thread's counted runs and
//                            the steps they took (for tests)
//   regfree(handle)
//   regset_compile(patterns, flags, count, cacheDir, stop) -> a set handle,
//                            0 when the set cannot be made or *stop (read
//                            between groups of patterns; may be null) was
//                            set before it was
//   regset_scan(set, text, length, results, count) -> 0 with results[i] 1 a
//                            match, 0 none, -1 unknown (pattern i's bound
//                            used up); -1 when set is not a set of count
//                            patterns
//   regset_free(set)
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
// thread for hours. regexec_bounded bounds the match's work over every
// place it may start at together: a fixed number of steps at each place,
// then, only where that is not enough, the pattern's counted form under
// one budget a base plus so much a byte of the text. Ordinary rules over
// ordinary mail never need the second run; a stopped match is told from
// "no match".
//
// Linear matching: a set's patterns are compiled together into the linear
// engine (platform/regex/LinearMatch.h), and each text is read once for all
// of them; PCRE2 confirms the candidates of prefiltered patterns and runs
// alone the patterns the engine cannot take, each bounded as
// regexec_bounded. A bounded match over a long text reads it through the
// linear form of its one pattern (made on the first long text), so a
// pattern the engine takes is answered in time linear in the text however
// it would backtrack.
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
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Mutex.h"
#include "platform/regex/LinearMatch.h"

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
// The bounded match's limits. PCRE2 counts its match limit afresh at each
// place a match may start at (the JIT and the interpreter alike), so the
// first run takes a fixed number of steps at one place: its whole work is
// at most that number times the places, linear in the text. Real rules over
// real mail take a few hundred at most; a run that needs more (a pattern
// that backtracks over the rest of a long line from one place, or from
// every place) runs again in its counted form, where one budget in
// proportion to the text's length counts every step at every place.
constexpr uint32_t kStepsAtOnePlace = 10'000;
constexpr uint64_t kCountedStepsBase = 20'000;
constexpr uint64_t kCountedStepsPerByte = 300;
constexpr uint64_t kBoundDepthBase = 10'000;
constexpr uint64_t kBoundDepthPerByte = 2;
// The heap grows with the text up to the plain match's cap: a match that
// keeps a place to go back to at every byte of a long text would otherwise
// hold many times the text (about 64 bytes a byte), on every thread at once.
constexpr uint64_t kBoundHeapBaseKiB = 16 * 1024;
constexpr uint64_t kBoundHeapMaxKiB = kHeapLimitKiB;
constexpr PCRE2_SIZE kJitStackStart = 32 * 1024;
constexpr PCRE2_SIZE kJitStackMax = 1024 * 1024;

// A bounded match over a long text reads it through the pattern's linear
// form (compiled on first need, about 4 ms a rule) wherever PCRE2's work
// could grow faster than the text. Below kLinearFromBytes PCRE2 runs first,
// and the linear form is made and asked only when PCRE2's bound stops it.
// From it, a pattern whose linear form exists is answered by that form;
// otherwise PCRE2 first runs with a small limit of steps at each place a
// match may start (ordinary rules take a few, so their answer stands at
// PCRE2's speed and nothing is compiled), and only when that limit stops it
// (a pattern that scans the rest of the line from every place, or nested
// repeats: PCRE2's work grows as the square of the line) is the linear form
// made and asked. PCRE2's work before it is at most kProbeMatchLimit steps
// a byte.
constexpr PCRE2_SIZE kLinearFromBytes = 4096;
constexpr uint32_t kProbeMatchLimit = 200;

struct TCompiled;
struct TSet;

struct TTable {
  platform::SharedMutex mu{0, "the pattern table"};
  std::unordered_map<int32_t, std::shared_ptr<const TCompiled>> entries;
  int32_t next = 1;
  std::unordered_map<int32_t, std::shared_ptr<const TSet>> sets;
  int32_t nextSet = 1;
};

// Never destroyed: a thread still matching while the process exits finds it.
TTable& Table() {
  static TTable* table = new TTable;
  return *table;
}

// The linear form of one pattern, made on its first long text.
struct TLinearForm {
  std::shared_ptr<const regexlinear::TLinearDatabase> database;  // null: PCRE2 alone
  uint8_t kind = regexlinear::kLinearAlone;
};

// A compiled pattern (JIT-compiled where the JIT takes it), with the text
// and options its linear and counted forms are made from.
struct TCompiled {
  pcre2_code* code = nullptr;
  std::string pattern;
  int32_t flags = 0;
  uint32_t options = 0;
  // Published once by the first thread that made it; a thread that made
  // one at the same time drops its own.
  mutable std::atomic<const TLinearForm*> linear{nullptr};
  // The counted form: the same pattern with a callout before each item,
  // made on the first bounded run that needs it; published as linear is.
  mutable std::atomic<pcre2_code*> counted{nullptr};
  ~TCompiled() {
    delete linear.load();
    std::shared_lock<platform::SharedMutex> g(Table().mu);
    pcre2_code_free(code);
    pcre2_code_free(counted.load());
  }
};

// A set: each pattern's PCRE2 form (null where PCRE2 refused it), its kind,
// and the one database of the patterns the linear engine takes.
struct TSet {
  std::vector<std::shared_ptr<const TCompiled>> codes;
  std::vector<uint8_t> kinds;
  std::shared_ptr<const regexlinear::TLinearDatabase> database;
};

// The PCRE2 form of pattern under the flag bits, JIT-compiled where the JIT
// takes it; null when PCRE2 refuses the pattern.
std::shared_ptr<TCompiled> CompilePattern(const char* pattern, int32_t flags) {
  uint32_t options = 0;
  if (flags & kCaseless) options |= PCRE2_CASELESS;
  if (flags & kMultiLine) options |= PCRE2_MULTILINE;
  if (flags & kDotAll) options |= PCRE2_DOTALL;
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto compiled = std::make_shared<TCompiled>();
  compiled->pattern = pattern;
  compiled->flags = flags;
  compiled->options = options;
  {
    std::shared_lock<platform::SharedMutex> compiling(Table().mu);
    compiled->code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, options, &error, &offset, nullptr);
    if (compiled->code) pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE);
  }
  if (!compiled->code) return nullptr;
  return compiled;
}

std::shared_ptr<const TCompiled> Find(int32_t handle) {
  if (handle <= 0) return nullptr;
  TTable& t = Table();
  std::shared_lock<platform::SharedMutex> g(t.mu);
  auto it = t.entries.find(handle);
  return it == t.entries.end() ? nullptr : it->second;
}

// The steps a counted run may still take, and those it took.
struct TStepBudget {
  uint64_t left = 0;
  uint64_t used = 0;
};

// The callout of the counted form, before each item of the pattern at
// every place: one step of the run's budget; the whole match stops when the
// budget is spent.
int CountStep(pcre2_callout_block*, void* data) {
  auto* budget = static_cast<TStepBudget*>(data);
  if (budget->left == 0) return PCRE2_ERROR_CALLOUT;
  --budget->left;
  ++budget->used;
  return 0;
}

// The per-thread match state: one match-data block (one pair suffices: only
// whether there is a match is asked), match contexts with the fixed limits,
// with the limits of a bounded match and with those of a counted run (set
// for each text), a JIT stack, and the steps this thread's counted runs
// took (read by tests).
struct TThreadState {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_match_context* boundedContext = nullptr;
  pcre2_match_context* countedContext = nullptr;
  pcre2_jit_stack* jitStack = nullptr;
  uint64_t countedRuns = 0;
  uint64_t countedSteps = 0;
  bool ready = false;

  bool Prepare() {
    if (ready) return true;
    data = pcre2_match_data_create(1, nullptr);
    context = pcre2_match_context_create(nullptr);
    boundedContext = pcre2_match_context_create(nullptr);
    countedContext = pcre2_match_context_create(nullptr);
    if (!data || !context || !boundedContext || !countedContext) return false;
    jitStack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
    for (pcre2_match_context* c : {context, boundedContext, countedContext}) {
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
    pcre2_match_context_free(countedContext);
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

// The depth and heap limits of a bounded match over length bytes, and the
// match limit given.
void SetBounds(pcre2_match_context* context, PCRE2_SIZE length, uint32_t matchLimit) {
  const uint64_t n = length;
  pcre2_set_match_limit(context, matchLimit);
  pcre2_set_depth_limit(context, uint32_t(std::min<uint64_t>(UINT32_MAX, kBoundDepthBase + kBoundDepthPerByte * n)));
  pcre2_set_heap_limit(context, uint32_t(std::min<uint64_t>(kBoundHeapMaxKiB, kBoundHeapBaseKiB + n / 16)));
}

// A bounded match's answer from PCRE2's: 1 a match, 0 none, -1 when a limit
// or the step budget stopped it (the answer is unknown), as when it could
// not run for memory.
int32_t BoundedAnswer(int rc) {
  if (rc >= 0) return 1;
  switch (rc) {
    case PCRE2_ERROR_MATCHLIMIT:
    case PCRE2_ERROR_DEPTHLIMIT:
    case PCRE2_ERROR_HEAPLIMIT:
    case PCRE2_ERROR_JIT_STACKLIMIT:
    case PCRE2_ERROR_CALLOUT:
    case PCRE2_ERROR_NOMEMORY: return -1;
    default: return 0;
  }
}

// The pattern's counted form, made on the first call; null when PCRE2 could
// not make it (no memory).
const pcre2_code* CountedFormOf(const TCompiled& compiled) {
  if (pcre2_code* form = compiled.counted.load(std::memory_order_acquire)) return form;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* made = nullptr;
  {
    std::shared_lock<platform::SharedMutex> compiling(Table().mu);
    made = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(compiled.pattern.c_str()), PCRE2_ZERO_TERMINATED,
                         compiled.options | PCRE2_AUTO_CALLOUT, &error, &offset, nullptr);
    if (made) pcre2_jit_compile(made, PCRE2_JIT_COMPLETE);
  }
  if (!made) return nullptr;
  pcre2_code* expected = nullptr;
  if (compiled.counted.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
  std::shared_lock<platform::SharedMutex> freeing(Table().mu);
  pcre2_code_free(made);
  return expected;
}

// PCRE2's match of the pattern over length bytes, bounded in total in
// proportion to length: 1 a match, 0 none, -1 unknown (BoundedAnswer). The
// first run takes at most kStepsAtOnePlace steps at each place; only when
// that stops it does the counted form run under one budget of
// kCountedStepsBase + kCountedStepsPerByte a byte for every place together.
// The thread's state is prepared.
int32_t PcreBounded(const TCompiled& compiled, const char* text, PCRE2_SIZE length) {
  SetBounds(t_state.boundedContext, length, kStepsAtOnePlace);
  const int rc = Match(compiled.code, text, length, t_state.boundedContext);
  if (rc != PCRE2_ERROR_MATCHLIMIT) return BoundedAnswer(rc);
  const pcre2_code* counted = CountedFormOf(compiled);
  if (!counted) return -1;
  TStepBudget budget;
  budget.left = kCountedStepsBase + kCountedStepsPerByte * uint64_t(length);
  SetBounds(t_state.countedContext, length, UINT32_MAX);
  pcre2_set_callout(t_state.countedContext, CountStep, &budget);
  const int countedRc = Match(counted, text, length, t_state.countedContext);
  pcre2_set_callout(t_state.countedContext, nullptr, nullptr);
  ++t_state.countedRuns;
  t_state.countedSteps += budget.used;
  return BoundedAnswer(countedRc);
}

// PCRE2's match with the bounded limits but at most kProbeMatchLimit steps
// at each place a match may start: 1, 0, or -1 when a limit stopped it.
int32_t PcreProbe(const TCompiled& compiled, const char* text, PCRE2_SIZE length) {
  SetBounds(t_state.boundedContext, length, kProbeMatchLimit);
  const int rc = Match(compiled.code, text, length, t_state.boundedContext);
  if (rc >= 0) return 1;
  return rc == PCRE2_ERROR_NOMATCH ? 0 : -1;
}

// The pattern's linear form, made on the first call.
const TLinearForm& LinearFormOf(const TCompiled& compiled) {
  if (const TLinearForm* form = compiled.linear.load(std::memory_order_acquire)) return *form;
  auto made = std::make_unique<TLinearForm>();
  regexlinear::TLinearBuilt built = regexlinear::LinearBuildOne(compiled.pattern.c_str(), compiled.flags);
  made->database = std::move(built.database);
  made->kind = built.kinds.empty() || !made->database ? uint8_t(regexlinear::kLinearAlone) : built.kinds[0];
  const TLinearForm* expected = nullptr;
  if (compiled.linear.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel))
    return *made.release();
  return *expected;
}

// As Execute under the bounds of the text's length (PcreBounded's answers).
// A long text is read by the pattern's linear form first: its answer where
// it is exact, PCRE2's only on a candidate where it prefilters. A short one
// is read by PCRE2 first, and by the linear form only when PCRE2's bound
// stopped it.
int32_t ExecuteBounded(int32_t handle, const char* text, PCRE2_SIZE length) {
  if (!text) return 0;
  const std::shared_ptr<const TCompiled> compiled = Find(handle);
  if (!compiled) return 0;
  if (!t_state.Prepare()) return -1;
  if (length == PCRE2_ZERO_TERMINATED) length = std::strlen(text);
  if (length >= kLinearFromBytes) {
    if (!compiled->linear.load(std::memory_order_acquire)) {
      const int32_t probe = PcreProbe(*compiled, text, length);
      if (probe != -1) return probe;
    }
    const TLinearForm& form = LinearFormOf(*compiled);
    uint8_t hit = 0;
    if (form.database && regexlinear::LinearScan(*form.database, text, length, &hit)) {
      if (form.kind == regexlinear::kLinearExact || !hit) return hit;
    }
    return PcreBounded(*compiled, text, length);
  }
  // A short text is PCRE2's; when its bound is used up there, the linear
  // form answers as it does for the pattern in a set (exact, or no
  // candidate), so the answer never depends on whether a set was made.
  const int32_t rc = PcreBounded(*compiled, text, length);
  if (rc != -1 || length == 0) return rc;
  const TLinearForm& form = LinearFormOf(*compiled);
  uint8_t hit = 0;
  if (form.database && regexlinear::LinearScan(*form.database, text, length, &hit) &&
      (form.kind == regexlinear::kLinearExact || !hit))
    return hit;
  return -1;
}

// Every pattern of a set over the text, into results (count entries).
void ScanSet(const TSet& set, const char* text, PCRE2_SIZE length, int8_t* results) {
  const size_t count = set.codes.size();
  std::vector<uint8_t> hit(count, 0);
  // An empty text is left to PCRE2: it costs nothing there.
  bool linear = length > 0 && set.database && regexlinear::LinearScan(*set.database, text, length, hit.data());
  for (size_t i = 0; i < count; ++i) {
    const uint8_t kind = set.kinds[i];
    if (kind == regexlinear::kLinearRefused || !set.codes[i]) {
      results[i] = 0;
    } else if (linear && kind == regexlinear::kLinearExact) {
      results[i] = int8_t(hit[i]);
    } else if (linear && kind == regexlinear::kLinearPrefilter && !hit[i]) {
      results[i] = 0;
    } else {
      results[i] = int8_t(PcreBounded(*set.codes[i], text, length));
    }
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t recomp(const char* pattern, int32_t flags) {
  if (!pattern) return 0;
  try {
    std::shared_ptr<TCompiled> compiled = CompilePattern(pattern, flags);
    if (!compiled) return 0;
    TTable& t = Table();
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
    return -1;  // no memory for the match: its answer is unknown
  }
}

// The calling thread's counted runs and the steps they took, since the
// thread's first match (for tests and measurements). Either pointer may be
// null.
__attribute__((visibility("default"))) void regexec_counted(int64_t* runs, int64_t* steps) {
  if (runs) *runs = int64_t(t_state.countedRuns);
  if (steps) *steps = int64_t(t_state.countedSteps);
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

// A set of count patterns with their flag bits. Every pattern is compiled
// by PCRE2 (one it refuses never matches; the set is still made) and the
// linear engine takes those it can. 0 for bad arguments, no memory, or a
// compile stopped through stop (a flag another thread may set while the
// engine compiles; null: never).
__attribute__((visibility("default"))) int32_t regset_compile(const char* const* patterns, const int32_t* flags,
                                                              int32_t count, const char* cacheDir,
                                                              const int32_t* stop) {
  if (!patterns || !flags || count <= 0) return 0;
  try {
    auto set = std::make_shared<TSet>();
    const size_t n = size_t(count);
    std::vector<const char*> texts(n);
    std::vector<int32_t> bits(flags, flags + count);
    std::vector<bool> usable(n, false);
    set->codes.resize(n);
    for (size_t i = 0; i < n; ++i) {
      texts[i] = patterns[i] ? patterns[i] : "";
      if (!patterns[i]) continue;
      set->codes[i] = CompilePattern(patterns[i], bits[i]);
      usable[i] = set->codes[i] != nullptr;
    }
    regexlinear::TLinearBuilt built = regexlinear::LinearBuild(texts, bits, usable, cacheDir ? cacheDir : "", stop);
    if (built.stopped) return 0;
    set->kinds = std::move(built.kinds);
    set->database = std::move(built.database);
    TTable& t = Table();
    std::unique_lock<platform::SharedMutex> g(t.mu);
    for (;;) {
      const int32_t key = t.nextSet;
      t.nextSet = key == INT32_MAX ? 1 : key + 1;
      if (t.sets.try_emplace(key, set).second) return key;
    }
  } catch (...) {
    return 0;
  }
}

// Every pattern of set over length bytes of text: 0 with results[i] 1, 0 or
// -1 (pattern i's own bound used up, or its state could not be had); -1
// when set is not a set of count patterns (results untouched).
__attribute__((visibility("default"))) int32_t regset_scan(int32_t set, const char* text, int32_t length,
                                                           int8_t* results, int32_t count) {
  if (set <= 0 || !results || count <= 0) return -1;
  try {
    std::shared_ptr<const TSet> found;
    {
      TTable& t = Table();
      std::shared_lock<platform::SharedMutex> g(t.mu);
      auto it = t.sets.find(set);
      if (it != t.sets.end()) found = it->second;
    }
    if (!found || found->codes.size() != size_t(count)) return -1;
    if (!text) text = "";
    const PCRE2_SIZE n = length < 0 ? std::strlen(text) : PCRE2_SIZE(length);
    if (!t_state.Prepare()) {
      std::fill(results, results + count, int8_t(-1));
      return 0;
    }
    ScanSet(*found, text, n, results);
    return 0;
  } catch (...) {
    return -1;
  }
}

__attribute__((visibility("default"))) void regset_free(int32_t set) {
  if (set <= 0) return;
  try {
    std::shared_ptr<const TSet> gone;
    TTable& t = Table();
    std::unique_lock<platform::SharedMutex> g(t.mu);
    auto it = t.sets.find(set);
    if (it == t.sets.end()) return;
    gone = std::move(it->second);
    t.sets.erase(it);
    g.unlock();  // the set itself is released outside the lock
  } catch (...) {
  }
}

}  // extern "C"
