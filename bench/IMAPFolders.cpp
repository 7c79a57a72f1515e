// Shared IMAP folders with 100 lines in sharedimap.dat and 10 in the
// owner's acl.dat, and with 10,000 and 1,000: IsSharedMailbox and
// GetSharedMailboxRights answer from the parsed files kept while their
// stamps are unchanged, so the large files should cost less than three
// times the small ones. The entry and the user asked for are the last
// lines of their files, where a scan would cost the most.
#include <filesystem>
#include <fstream>
#include <string>

#include "BenchMain.h"
#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/DomainUnit.h"
#include "core/IMAPFolderUnit.h"
#include "core/StructureUnit.h"

namespace {

namespace fs = std::filesystem;

constexpr platform::ShortStringField kMailDir{512, 255};

std::string Sys(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

// An installation with the domain "bench.test", its user "owner" (mailbox
// bench.test\owner\), sharedFolders lines in sharedimap.dat (the owner's
// "Target" last) and aclLines lines in the owner's acl.dat ("last@..."
// last).
class Installation {
public:
  Installation(int64_t sharedFolders, int64_t aclLines) {
    root_ = MakeBenchTempFolder("tolvane-bench-imap");
    fs::create_directories(root_ + "/config/bench.test");
    fs::create_directories(root_ + "/mail/bench.test/owner");
    SetConfigDir(Sys(root_ + "/config/"));
    TServerSettingsImage image = ServerSettings().Snapshot();
    kMailDir.Set(platform::RecordSpan(image), Sys(root_ + "/mail/"));
    ServerSettings().Replace(image.data(), kServerSettingsSize);
    std::string item(kDomainListItemSize, '\0');
    item[0] = char(10);
    item.replace(1, 10, "bench.test");
    SetDomainListImageForTest(item, true);

    TUserSettings owner;
    TUserSettings::kAliases.Set(owner.bytes, "owner");
    TUserSettings::User::kMailboxPath.Set(owner.bytes, "bench.test\\owner\\");
    ScrambleRecord(owner.bytes.data(), owner.bytes.size(), 0);
    std::ofstream(root_ + "/config/bench.test/users.cfg", std::ios::binary)
        .write(reinterpret_cast<const char*>(owner.bytes.data()), std::streamsize(owner.bytes.size()));

    std::ofstream shared(root_ + "/config/sharedimap.dat", std::ios::binary);
    for (int64_t i = 1; i < sharedFolders; ++i)
      shared << "user" << i << "@bench.test\\Folder" << i << ";Shared" << i << "\r\n";
    shared << "owner@bench.test\\Projects;Target\r\n";
    std::ofstream acl(root_ + "/mail/bench.test/owner/acl.dat", std::ios::binary);
    for (int64_t i = 1; i < aclLines; ++i) acl << "member" << i << "@bench.test,target=lrs,other=l\r\n";
    acl << "last@bench.test,target=lrswipk\r\n";
  }
  ~Installation() {
    ClearSharedFolderCachesForTest();
    ClearAccountStateForTest();
    SetDomainListImageForTest("", false);
    SetConfigDir("");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

private:
  std::string root_;
};

void SizeArgs(benchmark::internal::Benchmark* b) { BenchSizes(b, {100, 10000}); }

void BM_IsSharedMailbox(benchmark::State& state) {
  Installation install(state.range(0), state.range(0) / 10);
  if (!IsSharedMailbox("target/sub")) state.SkipWithError("the entry was not found");
  for (auto _ : state) benchmark::DoNotOptimize(IsSharedMailbox("Target/Sub/Deeper"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsSharedMailbox)->Apply(SizeArgs);

void BM_GetSharedMailboxRights(benchmark::State& state) {
  Installation install(state.range(0), state.range(0) / 10);
  std::string rights;
  if (!GetSharedMailboxRights("Target", "last@bench.test", rights) || rights != "lrswipk")
    state.SkipWithError("the rights were not found");
  for (auto _ : state) benchmark::DoNotOptimize(GetSharedMailboxRights("Target/Sub", "last@bench.test", rights));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetSharedMailboxRights)->Apply(SizeArgs);

}  // namespace
