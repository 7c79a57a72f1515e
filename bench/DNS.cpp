// The DNS answer cache: a hit in a cache of 100 and of 10,000 entries
// (indexed by name and type, so both should cost about the same), against
// a query answered by dnsmasq on loopback (skipped when dnsmasq is not
// installed). A hit should cost at least 20 times less than the query.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "foundation/DNSQueryUnit.h"
#include "platform/Process.h"
#include "platform/Udp.h"

namespace {

// The questions of a run are the benchmark's own: a budget that never refuses.
TDnsBudget& BenchBudget() {
  thread_local TDnsBudget budget("a benchmark", INT32_MAX, int64_t(1'000'000'000'000));
  return budget;
}

// A reply with one MX answer, as a server would send it.
std::string MXReply(TDnsQuery& b, const std::string& name) {
  std::string data = std::string("\x00\x0A", 2) + TDnsQuery::EncodeName("mx." + name);
  return b.BuildHeader(1, 16, 1, 1, 1, 0, 0) + b.BuildQuestion(name, kDnsTypeMX, 1) +
         b.BuildResourceRecord(name, kDnsTypeMX, 1, 3600, data);
}

// Stores an MX reply for n names ("host<i>.bench.test") in the list; the
// names, in the order stored.
std::vector<std::string> FillCache(PDNSQueryCacheObject& list, int64_t n) {
  std::vector<std::string> names;
  TDNSQueryCache writer(&list, true);
  for (int64_t i = 0; i < n; ++i) {
    names.push_back("host" + std::to_string(i) + ".bench.test");
    writer.reply = MXReply(writer, names.back());
    writer.ParseReply();
    writer.LookupOrStore(names.back(), kDnsTypeMX, true);
  }
  return names;
}

void BM_CacheHit(benchmark::State& state) {
  const int64_t n = state.range(0);
  SetDNSCacheMaxEntries(int32_t(n));
  auto list = CreateDNSCacheList();
  const std::vector<std::string> names = FillCache(*list, n);
  TDNSQueryCache q(list.get(), true);
  size_t i = 0;
  for (auto _ : state) {
    // Probes spread over the whole list.
    if (!q.Query(BenchBudget(), names[(i * 7919) % names.size()], kDnsTypeMX)) state.SkipWithError("cache miss");
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  SetDNSCacheMaxEntries(128);
}
BENCHMARK(BM_CacheHit)->Apply([](benchmark::internal::Benchmark* b) { BenchSizes(b, {100, 10000}); });

// The same hits on 64 names of a list of any size: what a hit costs apart
// from where in memory its entry lies (BM_CacheHit spreads its probes, so at
// 10,000 entries each one also waits on the memory further out).
void BM_CacheHitFewNames(benchmark::State& state) {
  const int64_t n = state.range(0);
  SetDNSCacheMaxEntries(int32_t(n));
  auto list = CreateDNSCacheList();
  const std::vector<std::string> names = FillCache(*list, n);
  std::vector<std::string> probes;
  for (size_t k = 0; k < 64; ++k) probes.push_back(names[(k * 7919) % names.size()]);
  TDNSQueryCache q(list.get(), true);
  size_t i = 0;
  for (auto _ : state) {
    if (!q.Query(BenchBudget(), probes[i % probes.size()], kDnsTypeMX)) state.SkipWithError("cache miss");
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  SetDNSCacheMaxEntries(128);
}
BENCHMARK(BM_CacheHitFewNames)->Apply([](benchmark::internal::Benchmark* b) { BenchSizes(b, {100, 10000}); });

void BM_QueryAnsweredByDnsmasq(benchmark::State& state) {
  std::string program = platform::FindProgram("dnsmasq");
  if (program.empty()) program = platform::FindProgram("/usr/sbin/dnsmasq");
  if (program.empty()) {
    state.SkipWithError("dnsmasq is not installed");
    return;
  }
  uint16_t port;
  {
    platform::UdpSocket probe;
    probe.Bind("127.0.0.1", 0);
    port = probe.LocalPort();
  }
  platform::ProcessOptions options;
  options.argv = {program, "--no-daemon", "--no-resolv", "--no-hosts", "--local-ttl=300",
                  "--port=" + std::to_string(port), "--listen-address=127.0.0.1", "--bind-interfaces",
                  "--pid-file=", "--user=root", "--group=root", "--log-facility=/dev/null",
                  "--mx-host=mail.bench.test,mx.bench.test,10"};
  options.stdOut = platform::kStdNull;
  options.stdErr = platform::kStdNull;
  platform::ChildProcess child;
  if (!child.Start(options)) {
    state.SkipWithError("dnsmasq did not start");
    return;
  }
  TDnsQuery q;
  q.server = "127.0.0.1:" + std::to_string(port);
  q.timeout = 1;
  // Until it listens, each probe waits 50 ms.
  SetDNSReplyWaitScaleForTest(50);
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) up = q.QueryMX(BenchBudget(), "mail.bench.test");
  SetDNSReplyWaitScaleForTest(0);
  if (!up) {
    state.SkipWithError("dnsmasq does not answer");
    return;
  }
  for (auto _ : state)
    if (!q.QueryMX(BenchBudget(), "mail.bench.test")) state.SkipWithError("no answer");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueryAnsweredByDnsmasq);

}  // namespace
