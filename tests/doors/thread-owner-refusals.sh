#!/usr/bin/env bash
# The thread-owner door check on a small tree: a thread started or held
# outside the thread owner is named, in library code and in programs; the
# owner's own file, the members of std::thread, the calling thread's
# helpers, comments, tests and benchmarks pass. Each case is a file of its
# own, so one run of the check shows them all.
set -u
check=$1/scripts/doors/thread-owner.sh
. "$(dirname "$0")/judge.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/delivery/sub" "$tmp/tools" "$tmp/platform" "$tmp/tests/delivery" "$tmp/bench"
n=0
plant() { plant_alternating "$@"; }  # plant bad|good FOLDER LINE
# Bypasses.
plant bad delivery '  std::thread worker(Run);'
plant bad delivery/sub '  entry->thread = std::thread(RunListThread, body);'
plant bad delivery '  std::vector<std::thread> workers;'
plant bad tools '  std::jthread connection([] { Serve(); });'
plant bad platform '  if (pthread_create(&handle, nullptr, Run, arg) != 0) return false;'
plant bad delivery '  auto done = std::async(std::launch::async, Work);'
plant bad delivery 'using std::thread;'
# The owner, members of std::thread, the calling thread, comments.
plant good delivery '  g_workers.Start([body] { RunListThread(body); });'
plant good delivery '  const unsigned cores = std::thread::hardware_concurrency();'
plant good delivery '  std::map<std::thread::id, int> seen;'
plant good delivery '  std::this_thread::sleep_for(std::chrono::milliseconds(1));'
plant good delivery '// a std::thread would be joined here'
plant good delivery '  Run();  // not std::thread(Run)'
plant good tests/delivery '  std::thread peer([&] { Serve(); });'
plant good bench '  std::vector<std::thread> load;'
# The owner's own file.
printf '%s\n' '// the owner' '  if (pthread_create(&handle_, nullptr, RunOwnedThread, raw) != 0) {' \
  > "$tmp/platform/OwnedThread.cpp"
printf '%s\t%s\t%s\n' good platform/OwnedThread.cpp 'the owner' >> "$tmp/cases"
judge_cases "$check" "$tmp"
# With only the door's own use, the check passes.
find "$tmp" -name 'bad*' -delete
judge_clean "$check" "$tmp"
exit $fail
