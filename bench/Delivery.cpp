// Message delivery: the delivery-loop guard of a long run, address-list
// files, and header edits of large messages.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "BenchProcess.h"
#include "core/StructureUnit.h"
#include "delivery/AddressListFiles.h"
#include "delivery/MailboxStorage.h"
#include "delivery/MessageHeaderEdits.h"
#include "delivery/SMTPUnit.h"

// The delivery-loop guard of a run that has already delivered n addresses
// (one more address checked and added each iteration, the list rebuilt
// outside the timing now and then so it stays near n).
namespace {

void ListSizes(benchmark::internal::Benchmark* b) { BenchSizes(b, {100, 10000}); }

std::string Address(int64_t i) { return "user" + std::to_string(i) + "@example" + std::to_string(i % 50) + ".com"; }

void BM_CheckDeliveryLoop(benchmark::State& state) {
  const int64_t n = state.range(0);
  auto fill = [&](TDeliveryLoopGuard& guard) {
    for (int64_t i = 0; i < n; ++i) CheckDeliveryLoop(Address(i), &guard);
  };
  TDeliveryLoopGuard guard;
  fill(guard);
  // Probes: every other one already listed (a loop), the rest new.
  std::vector<std::string> probes;
  for (int64_t i = 0; i < 1000; ++i) probes.push_back(i % 2 ? Address(i * 7 % n) : Address(n + i));
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(CheckDeliveryLoop(probes[next], &guard));
    if (++next == probes.size()) {
      next = 0;
      state.PauseTiming();
      guard = TDeliveryLoopGuard();
      fill(guard);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckDeliveryLoop)->Apply(ListSizes);

}  // namespace

// Address-list matching: MatchAddressListFile on lists of 100 and 10,000
// domain items, with the sender's domain on the first line and with no item
// matching. The file is read line by line and the walk stops at the first
// match, so a first-line match costs about the same at either size, and
// no match grows with the list, not faster.
namespace {

// A list of n domain items written once per size; its name in the system
// form. The first item is "domain0.example.com".
const std::string& ListOf(int64_t n) {
  static std::map<int64_t, std::string> lists;
  std::string& name = lists[n];
  if (name.empty()) {
    const std::string folder = MakeBenchTempFolder("tolvane-bench-lists");
    const std::string path = folder + "/list" + std::to_string(n) + ".dat";
    std::ofstream out(path, std::ios::binary);
    out << "# bypass list\r\n";
    for (int64_t i = 0; i < n; ++i) out << "domain" << i << ".example.com\r\n";
    name = path;
    for (char& c : name)
      if (c == '/') c = '\\';
  }
  return name;
}

std::unique_ptr<TSMTPConnection> ContextFrom(const std::string& sender) {
  auto c = std::make_unique<TSMTPConnection>();
  c->Set(TSMTPConnectionLayout::kSender, sender);
  c->recipients = "<bob@remote.test>;<carl@far.test>;";
  c->Set(TSMTPConnectionLayout::kCurrentRcptAddress, "carl@far.test");
  return c;
}

void SizeArgs(benchmark::internal::Benchmark* b) { BenchSizes(b, {100, 10000}); }

void BM_MatchAddressListFirstLine(benchmark::State& state) {
  const std::string& list = ListOf(state.range(0));
  const auto c = ContextFrom("<ann@domain0.example.com>");
  for (auto _ : state) {
    const bool answer = MatchAddressListFile(*c, list, "", "");
    if (answer) state.SkipWithError("the first item did not match");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_MatchAddressListFirstLine)->Apply(SizeArgs);

void BM_MatchAddressListNone(benchmark::State& state) {
  const std::string& list = ListOf(state.range(0));
  const auto c = ContextFrom("<ann@nowhere.test>");
  for (auto _ : state) {
    const bool answer = MatchAddressListFile(*c, list, "", "");
    if (!answer) state.SkipWithError("an item matched");
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MatchAddressListNone)->Apply(SizeArgs);

}  // namespace

// Header edits of message files: SetMessageHeader replacing one field of a
// message of 1 MB and 50 MB (a changed copy written to the temporary
// folder), beside "cp" copying the same file (BM_CpCopy, one process start
// per round, timed from outside). The edit should cost at most three times
// the copy. The copy of each round is deleted outside the timing.
namespace {

namespace fs = std::filesystem;

std::string SystemForm(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

// A message of about size bytes: a header of ordinary fields, then text
// lines of 76 characters. One per size, made once; the temporary folder
// (setting 22) is set beside it.
const std::string& Message(int64_t size) {
  static std::map<int64_t, std::string> made;
  auto it = made.find(size);
  if (it != made.end()) return it->second;
  const std::string folder = MakeBenchTempFolder("tolvane-bench-headers");
  fs::create_directories(folder + "/temp");
  SetConfigFromText(22, SystemForm(folder) + "\\temp\\");
  const std::string file = folder + "/message.eml";
  std::ofstream out(file, std::ios::binary);
  out << "Return-Path: <a@example.test>\r\nFrom: Ann <ann@example.test>\r\nTo: bob@example.test\r\n"
         "Subject: a message of some size\r\nX-Priority: 3\r\nMessage-Id: <1@example.test>\r\n\r\n";
  const std::string line(76, 'x');
  for (int64_t written = 0; written < size; written += 78) out << line << "\r\n";
  return made.emplace(size, file).first->second;
}

void BM_SetMessageHeader(benchmark::State& state) {
  const std::string message = SystemForm(Message(state.range(0)));
  for (auto _ : state) {
    std::string path = message;
    if (!SetMessageHeader(path, "X-Priority: ", "1", false, false)) {
      state.SkipWithError("the copy was not written");
      break;
    }
    state.PauseTiming();
    std::error_code ec;
    for (char& c : path)
      if (c == '\\') c = '/';
    fs::remove(path, ec);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SetMessageHeader)->Apply([](benchmark::internal::Benchmark* b) {
  BenchSizes(b, {1 << 20, 50 << 20});
})->Unit(benchmark::kMillisecond);

void BM_CpCopy(benchmark::State& state) {
  const std::string message = Message(state.range(0));
  const std::string copy = message + ".copy";
  for (auto _ : state) {
    const double seconds = benchprocess::ProcessSeconds({"/bin/cp", message, copy}, "/dev/null");
    if (seconds < 0) {
      state.SkipWithError("cp failed");
      break;
    }
    state.SetIterationTime(seconds);
    std::error_code ec;
    fs::remove(copy, ec);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CpCopy)->Apply([](benchmark::internal::Benchmark* b) {
  BenchSizes(b, {1 << 20, 50 << 20});
})->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Mailbox conversion: ConvertMailboxMessages of a mailbox of 1,000 and
// 10,000 messages of 2 KB, alternately to the IMAP layout and back to the
// POP3 layout (each round converts every message once). The mailbox is
// built once, outside the timing. 10,000 messages should cost less than 12
// times 1,000.
namespace {

// A mailbox folder below a mail root of its own holding count POP3-layout
// messages, with the folder size records a mailbox in use has; its
// mailbox path (absolute, system form). One per count.
const std::string& ConversionMailbox(int64_t count) {
  static std::map<int64_t, std::string> made;
  auto it = made.find(count);
  if (it != made.end()) return it->second;
  const std::string root = MakeBenchTempFolder("tolvane-bench-convert");
  SetConfigFromText(23, SystemForm(root) + "\\");
  const std::string box = root + "/box" + std::to_string(count);
  fs::create_directories(box);
  std::string text = "From: ann@example.test\r\nSubject: message\r\n\r\n";
  while (text.size() < 2048) text += "..a line that began with a dot, stuffed as received\r\n";
  for (int64_t i = 0; i < count; ++i) {
    char name[48];
    std::snprintf(name, sizeof name, "/M%08lld-0000000A.tmp", static_cast<long long>(i));
    std::ofstream(box + name, std::ios::binary) << text;
  }
  const std::string totals =
      std::to_string(count * int64_t(text.size())) + "\r\n" + std::to_string(count) + "\r\n";
  std::ofstream(box + "/size.dat", std::ios::binary) << totals;
  std::ofstream(root + "/size.dat", std::ios::binary) << totals;
  return made.emplace(count, SystemForm(box)).first->second;
}

// The layout each mailbox is in now: the rounds of every run go on from
// where the last one left it.
std::map<int64_t, bool>& ConversionMailboxIsPOP3() {
  static std::map<int64_t, bool> layout;
  return layout;
}

void BM_ConvertMailboxMessages(benchmark::State& state) {
  const std::string box = ConversionMailbox(state.range(0));
  auto [layout, added] = ConversionMailboxIsPOP3().emplace(state.range(0), true);
  for (auto _ : state) {
    if (!ConvertMailboxMessages(box, !layout->second, false, false)) {
      state.SkipWithError("no message was found");
      break;
    }
    layout->second = !layout->second;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ConvertMailboxMessages)->Apply([](benchmark::internal::Benchmark* b) {
  BenchSizes(b, {1000, 10000});
})->Unit(benchmark::kMillisecond);

}  // namespace
