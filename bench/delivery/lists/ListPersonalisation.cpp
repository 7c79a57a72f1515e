// Personal copies of a list posting: one posting of n lines (8,000, 16,000
// and 32,000; the smallest alone in a smoke run), each line holding a
// member variable in double braces, distributed by a distribution thread
// to one remote member with personalisation on, from the start to the copy
// in the outgoing queue. The names are collected once and the member's copy
// is written in one pass, so twice the lines should cost about twice the
// time (the aim: less than 2.5 times).
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "BenchMain.h"
#include "core/AccountRecord.h"
#include "core/CommandUnit.h"
#include "core/DomainUnit.h"
#include "core/StructureUnit.h"
#include "delivery/lists/ListThread.h"
#include "support/MessageFileNames.h"

namespace {

namespace fs = std::filesystem;

constexpr platform::ByteField kBenchPersonalise{2468};

std::string PersonalSys(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

struct TPersonalBench {
  std::string folder;  // Linux form
};

const TPersonalBench& PersonalBench() {
  static const TPersonalBench bench = [] {
    TPersonalBench b;
    b.folder = MakeBenchTempFolder("tolvane-bench-personal");
    fs::create_directories(b.folder + "/temp");
    fs::create_directories(b.folder + "/out/retry");
    fs::create_directories(b.folder + "/config");
    SetConfigDir(PersonalSys(b.folder + "/config/"));
    SetQueueFolders(PersonalSys(b.folder + "/out/"), PersonalSys(b.folder + "/in/"),
                    PersonalSys(b.folder + "/out/retry/"));
    SetConfigFromText(22, PersonalSys(b.folder + "/temp/"));
    SetConfigFromText(23, PersonalSys(b.folder + "/mail/"));
    SetConfigFromText(41, "0");
    SetConfigFromText(421, "100");
    std::string item(kDomainListItemSize, '\0');
    item[0] = char(10);
    item.replace(1, 10, "entry.test");
    SetDomainListImageForTest(item, true);
    std::ofstream(b.folder + "/members.txt", std::ios::binary)
        << "Ann <ann@far.test>;;first=Ann&last=Smith+Jones\r\n";
    return b;
  }();
  return bench;
}

void BM_PersonalCopy(benchmark::State& state) {
  const int64_t lines = state.range(0);
  const TPersonalBench& bench = PersonalBench();
  std::string posting = "From: a@far.test\r\nTo: news@entry.test\r\nSubject: news\r\n\r\n";
  for (int64_t i = 0; i < lines; ++i)
    posting += "Dear {{first}}, this is line " + std::to_string(i) + " of the news for {{last}}.\r\n";
  const std::string source = bench.folder + "/posting.eml";
  std::ofstream(source, std::ios::binary) << posting;

  TListThreadStart start;
  TUserSettings::kType.Set(start.list.bytes, kAccountList);
  TUserSettings::kAliases.Set(start.list.bytes, "news");
  TUserSettings::List::kMemberFile.Set(start.list.bytes, PersonalSys(bench.folder + "/members.txt"));
  TUserSettings::List::kModerator.Set(start.list.bytes, "owner@entry.test");
  TUserSettings::List::kSenderReceivesOwn.Set(start.list.bytes, true);
  TUserSettings::List::kEnvelopeSender.Set(start.list.bytes, 2);
  kBenchPersonalise.Set(start.list.bytes, 1);
  start.memberArgument = PersonalSys(bench.folder + "/members.txt");
  start.poster = "<a@far.test>";
  start.domain = "entry.test";
  start.messageId = "BENCH002";
  const std::string copy = bench.folder + "/temp/posting.tmp";
  start.messageFile = testsupport::MessageFile(PersonalSys(copy));
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(bench.folder + "/out", ec))
      if (e.is_regular_file()) fs::remove(e.path(), ec);
    fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    {
      TGlobalLockGuard lock(0);
      StartListThread(start);
    }
    WaitForListThreads();
  }
  size_t queued = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(bench.folder + "/out", ec)) queued += e.is_regular_file() ? 1 : 0;
  if (queued != 1) state.SkipWithError("the personal copy did not reach the queue");
  state.SetBytesProcessed(state.iterations() * int64_t(posting.size()));
}
BENCHMARK(BM_PersonalCopy)->Apply([](benchmark::internal::Benchmark* b) {
  BenchSizes(b, {8000, 16000, 32000});
})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
