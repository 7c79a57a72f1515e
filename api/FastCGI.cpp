// FastCGI process pool. Divided into:
//  1. the options and their lock;
//  2. the environment block;
//  3. stopping servers and pools, the teardown with its bounded retries;
//  4. load and unload of the unit.
#include "api/FastCGI.h"

#include <exception>
#include <utility>

#include "core/CommandUnit.h"
#include "foundation/StringUnit.h"
#include "platform/Clock.h"
#include "platform/Mutex.h"

// Holds process-wide FastCGI settings, turns them into the environment text for children, and
// tears down the pools other code has added. Options, environment block and pool list are
// function-local statics, each with its own lock, so a reader of one doesn't wait for the others.
// Loading copies the option text into the block once; later option changes reach it only through
// another build. Unloading stops the pools first, then clears the block and the environment
// option. A static object at the end drives both steps.
extern char** environ;

// ===========================================================================
// 1. Options

namespace {

platform::Mutex& OptionsMutex() {
  static platform::Mutex mu;
  return mu;
}

TFastCGIOptions& Options() {
  static TFastCGIOptions options;
  return options;
}

}  // namespace

TFastCGIOptions GetFastCGIOptions() {
  std::lock_guard lock(OptionsMutex());
  // The returned copy is made before the guard releases the lock, so callers never hold a
  // reference into the shared options.
  return Options();
}

void SetFastCGIOptions(const TFastCGIOptions& options) {
  std::lock_guard lock(OptionsMutex());
  Options() = options;
  // Only the stored copy is cut; the caller's struct keeps its full text. A 64-character BindIP
  // loses its last character.
  if (Options().BindIP.size() > kFastCGIBindIPCapacity) Options().BindIP.resize(kFastCGIBindIPCapacity);
}

void ResetFastCGIOptions() {
  std::lock_guard lock(OptionsMutex());
  Options() = TFastCGIOptions{};
}

// ===========================================================================
// 2. Environment block

namespace {

struct TEnvironmentBlock {
  platform::Mutex mu;
  bool none = true;
  std::string block;
};

TEnvironmentBlock& Block() {
  static TEnvironmentBlock block;
  return block;
}

}  // namespace

std::string MakeFastCGIEnvironmentBlock(const std::vector<std::string>& env, std::string_view option,
                                        bool& none) {
  none = option.empty();
  if (none) return {};
  std::string block;
  for (const std::string& entry : env) {
    block += entry;
    block += '\0';
  }
  // The appended CR LF gives the last line its terminator too: "A=1\r\nB=2" ends up as A=1, NUL,
  // B=2, NUL, and the NUL added below closes the block.
  std::string extra = Trim(option) + "\r\n";
  // The explicit length 1 matters: built from the bare literal, the view would be empty and the
  // lines would run together.
  SubstituteInPlace(extra, "\r\n", std::string_view("\0", 1), true, true);
  block += extra;
  block += '\0';
  return block;
}

void BuildFastCGIEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  // Works on a copy, so the options lock is already released when the block's lock is taken below.
  const std::string option = GetFastCGIOptions().Environment;
  bool none = true;
  std::string block = MakeFastCGIEnvironmentBlock(env, option, none);
  TEnvironmentBlock& b = Block();
  std::lock_guard lock(b.mu);
  // Flag and text change under one lock, so a reader never pairs the new flag with the old text.
  b.none = none;
  b.block = std::move(block);
}

bool GetFastCGIEnvironmentBlock(std::string& block) {
  TEnvironmentBlock& b = Block();
  std::lock_guard lock(b.mu);
  block = b.block;
  return !b.none;
}

std::vector<std::string> SplitFastCGIEnvironmentBlock(std::string_view block) {
  std::vector<std::string> entries;
  size_t start = 0;
  while (start < block.size()) {
    const size_t end = block.find('\0', start);
    // A last entry without a closing NUL is still accepted and runs to the end of the block.
    const size_t stop = end == std::string_view::npos ? block.size() : end;
    if (stop == start) break;  // the empty string ends the block
    entries.emplace_back(block.substr(start, stop - start));
    start = stop + 1;
  }
  return entries;
}

// ===========================================================================
// 3. Servers, pools and the teardown

bool IsFastCGIProcessRunning(TFastCGIServer& server) {
  return server.Process && server.Process->Running();
}

namespace {

// Closes the socket, ends and reaps the process, zeroes the record.
void ZeroServer(TFastCGIServer& server) {
  if (server.Socket) {
    server.Socket->Close();
    server.Socket.reset();
  }
  if (server.Process) {
    // Must come before the reset, which drops the only handle through which the child can be ended
    // and reaped.
    server.Process->Terminate();
    server.Process.reset();
  }
  server.Thread = 0;
  server.Busy.store(false);
}

}  // namespace

bool StopFastCGIServer(TFastCGIServer& server) {
  // A busy flag left behind by a child that has already exited doesn't block the stop.
  if (server.Busy.load() && IsFastCGIProcessRunning(server)) return false;
  if (server.Socket) ZeroServer(server);
  return true;
}

bool StopFastCGIPool(TFastCGIPool& pool) {
  while (!pool.Servers.empty()) {
    std::unique_ptr<TFastCGIServer>& last = pool.Servers.back();
    if (last && !StopFastCGIServer(*last)) return false;
    // Each stopped server leaves the list at once, so after a refusal the next attempt resumes at
    // the server that refused. Null entries are simply dropped.
    pool.Servers.pop_back();
  }
  return true;
}

namespace {

struct TPoolList {
  platform::Mutex mu;
  std::vector<std::unique_ptr<TFastCGIPool>> pools;
};

TPoolList& Pools() {
  static TPoolList list;
  return list;
}

std::atomic<int64_t> g_stopLimitMs{60000};
constexpr int64_t kStopRetryMs = 500;

}  // namespace

platform::Mutex& FastCGIPoolMutex() { return Pools().mu; }

std::vector<std::unique_ptr<TFastCGIPool>>& FastCGIPoolsLocked() { return Pools().pools; }

void AddFastCGIPool(std::unique_ptr<TFastCGIPool> pool) {
  if (!pool) return;
  std::lock_guard lock(Pools().mu);
  Pools().pools.push_back(std::move(pool));
}

size_t CountFastCGIPools() {
  std::lock_guard lock(Pools().mu);
  return Pools().pools.size();
}

bool StopAllFastCGIPoolsOnce() {
  std::lock_guard lock(Pools().mu);
  auto& pools = Pools().pools;
  try {
    while (!pools.empty()) {
      std::unique_ptr<TFastCGIPool>& last = pools.back();
      if (last) {
        // A refusing pool stays last in the list with its remaining servers, and pools before it
        // aren't touched in this walk.
        if (!StopFastCGIPool(*last)) return false;
        last->Name.clear();
      }
      pools.pop_back();
    }
  } catch (const std::exception&) {
    return false;  // an error ends the walk; the next retry goes on
  }
  return true;
}

int StopAllFastCGIPools() {
  // The first walk needs no clock: at process exit (static destruction) the
  // list is empty and the clock may already be gone.
  if (StopAllFastCGIPoolsOnce()) return 0;
  const int64_t limit = g_stopLimitMs.load();
  const int64_t deadline = platform::MonotonicMs() + limit;
  // With the default 60000 ms limit and 500 ms sleeps this makes at most about 120 retries. A
  // limit of 0 skips the loop and goes straight to the forced stop.
  while (platform::MonotonicMs() < deadline) {
    platform::SleepMs(kStopRetryMs);
    if (StopAllFastCGIPoolsOnce()) return 0;
  }
  // A busy flag that is never cleared must not hang the unload: the
  // children still running are killed by their pid and reaped.
  int killed = 0;
  std::string pids;
  {
    std::lock_guard lock(Pools().mu);
    auto& pools = Pools().pools;
    while (!pools.empty()) {
      if (TFastCGIPool* pool = pools.back().get()) {
        while (!pool->Servers.empty()) {
          if (TFastCGIServer* server = pool->Servers.back().get()) {
            // Only children still running are counted and logged; the pid has to be read here
            // because zeroing the server discards the process handle.
            if (IsFastCGIProcessRunning(*server)) {
              ++killed;
              if (!pids.empty()) pids += ' ';
              pids += std::to_string(server->Process->Pid());
            }
            ZeroServer(*server);
          }
          pool->Servers.pop_back();
        }
      }
      pools.pop_back();
    }
  }
  // Written after the pool lock is released, so logging doesn't hold up other users of the list.
  WriteServiceLog(CurrentThreadId(), lkError, "SYSTEM",
                  "FastCGI teardown: gave up waiting after " + std::to_string(limit) + " ms; killed " +
                      std::to_string(killed) + " busy child(ren)" + (pids.empty() ? "" : ": " + pids));
  return killed;
}

// Negative limits become 0. A teardown already waiting keeps the limit it read at its start.
void SetFastCGIStopLimitMs(int64_t ms) { g_stopLimitMs.store(ms < 0 ? 0 : ms); }

int64_t GetFastCGIStopLimitMs() { return g_stopLimitMs.load(); }

// ===========================================================================
// 4. Load and unload

void LoadFastCGIUnit() {
  // Creates the pool list before the lifetime object's constructor finishes. Statics are destroyed
  // in reverse order of completion, so the list still exists when that object's destructor walks
  // it.
  Pools();
  BuildFastCGIEnvironment();
}

void UnloadFastCGIUnit() {
  // A repeated unload finds the list empty, unless pools were added since, and returns from its
  // first walk without waiting.
  StopAllFastCGIPools();
  {
    TEnvironmentBlock& b = Block();
    std::lock_guard lock(b.mu);
    b.none = true;
    b.block.clear();
  }
  {
    std::lock_guard lock(OptionsMutex());
    Options().Environment.clear();
  }
}

namespace {

// The library's load and unload (or process start and exit).
struct TFastCGIUnitLifetime {
  TFastCGIUnitLifetime() {
    // An exception leaving a static object's constructor or destructor would end the process, so
    // both swallow it.
    try {
      LoadFastCGIUnit();
    } catch (...) {
    }
  }
  ~TFastCGIUnitLifetime() {
    try {
      UnloadFastCGIUnit();
    } catch (...) {
    }
  }
};

TFastCGIUnitLifetime gFastCGIUnitLifetime;

}  // namespace
