// FastCGI process pool: the FastCGI options of webserver.dat with their
// defaults, the environment block handed to FastCGI children, and the
// bookkeeping of pools and their children with the teardown that stops them
// when the library is unloaded.
//
// No code of the library starts a child or adds a pool; the web service (and
// the tests) do, through AddFastCGIPool. A child's process handle is a
// TFastCGIProcess the starter supplies: on Linux the child's pid, ours until
// reaped; running means not yet exited, terminating is SIGKILL to that pid
// and reaping it. Nothing is ever stopped by name.
//
// Locks: the options have a lock of their own; the pool list is changed only
// under the pool lock (FastCGIPoolMutex), which the teardown holds for one
// walk and releases between retries.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/SocketsUnit.h"
#include "platform/Mutex.h"

// ---- Options ---------------------------------------------------------------------

constexpr size_t kFastCGIBindIPCapacity = 63;

struct TFastCGIOptions {
  int32_t InitServers = 8;
  int32_t MaxServers = 0;
  int32_t MaxRounds = 10000;
  int32_t Restart500 = 3;
  std::string BindIP = "127.0.0.1";  // at most 63 characters
  bool CheckRunning = true;
  // Extra environment: lines separated by CR LF.
  std::string Environment = "PHP_FCGI_MAX_REQUESTS=20000";
};

// A copy of the process-wide options.
TFastCGIOptions GetFastCGIOptions();
// Replaces the options (BindIP cut to 63 characters).
void SetFastCGIOptions(const TFastCGIOptions& options);
// Back to the defaults (tests).
void ResetFastCGIOptions();

// ---- Environment block -------------------------------------------------------------

// The block for environment strings env and the option text: empty with
// none = true when the option is empty (children inherit the environment);
// otherwise every string of env followed by a NUL, then the trimmed option
// with every CR LF (one appended) turned into a NUL, then one more NUL.
std::string MakeFastCGIEnvironmentBlock(const std::vector<std::string>& env, std::string_view option,
                                        bool& none);
// Builds the process's block from its current environment and the option
// held now (run at library load; tests may run it again).
void BuildFastCGIEnvironment();
// The process's block; false (block empty) when there is none.
bool GetFastCGIEnvironmentBlock(std::string& block);
// The entries of a block (the strings between its NULs, up to the first
// empty one): a child's envp.
std::vector<std::string> SplitFastCGIEnvironmentBlock(std::string_view block);

// ---- Children and pools ------------------------------------------------------------

// The process handle of one child, supplied by whoever started it.
class TFastCGIProcess {
public:
  virtual ~TFastCGIProcess() = default;
  // True while the child has not exited (a wait with no time-out).
  virtual bool Running() = 0;
  // Ends the child (SIGKILL to its pid) and reaps it.
  virtual void Terminate() = 0;
  // The child's pid (for logs).
  virtual int Pid() const = 0;
};

// One child of a pool. Stopping it zeroes it: no socket, no process.
struct TFastCGIServer {
  // Set by the web service while a request runs on this child.
  std::atomic<bool> Busy{false};
  // The socket connected to the child.
  std::unique_ptr<TCustomWinSocket> Socket;
  std::unique_ptr<TFastCGIProcess> Process;
  // The thread handle of the child's main thread; unused on Linux.
  uint64_t Thread = 0;
};

struct TFastCGIPool {
  std::string Name;
  std::vector<std::unique_ptr<TFastCGIServer>> Servers;
};

// True when the server has a process handle whose child has not exited.
bool IsFastCGIProcessRunning(TFastCGIServer& server);
// False for a busy server whose process still runs. Otherwise true; a server
// with a socket has it closed, its process terminated and reaped, and is
// zeroed; one without socket is left as it is.
bool StopFastCGIServer(TFastCGIServer& server);
// Stops the servers from the last to the first, freeing each; false (the
// rest kept) at the first one that cannot be stopped.
bool StopFastCGIPool(TFastCGIPool& pool);

// The pool lock and the pool list (use the list only under the lock).
platform::Mutex& FastCGIPoolMutex();
std::vector<std::unique_ptr<TFastCGIPool>>& FastCGIPoolsLocked();
// Appends a pool to the list under the pool lock.
void AddFastCGIPool(std::unique_ptr<TFastCGIPool> pool);
// Number of pools in the list (under the pool lock).
size_t CountFastCGIPools();

// One walk under the pool lock, pools from the last to the first; true when
// every pool was stopped and the list is empty.
bool StopAllFastCGIPoolsOnce();
// The unload's teardown: walks until every pool is stopped, waiting 500 ms
// (the process sleeper) between walks. After the stop limit the children
// still running are killed by their pid and reaped, every pool is freed and
// a line is logged. Returns the number of children killed that way.
int StopAllFastCGIPools();
// The teardown's limit in milliseconds (60000 at start; tests shorten it).
void SetFastCGIStopLimitMs(int64_t ms);
int64_t GetFastCGIStopLimitMs();

// Library load: builds the environment block. Unload: the teardown, then
// the block, the pool list and the environment option are released.
void LoadFastCGIUnit();
void UnloadFastCGIUnit();
