// Challenge-response as the sender lists: list-only processing of a message
// to 50 recipients in per-recipient mode (each recipient resolved to its
// account and its sender looked up in the challenge database of the real
// back end, lib/db.so), with 100, 1,000 and 100,000 sender entries in the
// database.
//
// Target: with 100,000 entries the message costs less than three times
// what it costs with 1,000 (each lookup is one indexed query).
//
// A smoke run (TOLVANE_BENCH_SMOKE=1) has 100 entries.
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/DomainUnit.h"
#include "core/SMTPConnectionLayout.h"
#include "core/StructureUnit.h"
#include "delivery/context/SMTPUnit.h"
#include "filtering/challenge/SpamChallengeResponse.h"
#include "filtering/settings/AntispamSettings.h"
#include "platform/Process.h"
#include "support/MessageFileNames.h"

namespace {

namespace fs = std::filesystem;
using L = TSMTPConnectionLayout;

constexpr const char* kDomain = "bench.test";
constexpr int64_t kRecipients = 50;
constexpr int64_t kProbes = 100;
constexpr platform::ShortStringField kMailDir{512, 255};

std::string Sys(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

std::string BackEndLibrary() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : (self.parent_path().parent_path() / "lib" / "db.so").string();
}

// Python's sqlite3 fills the challenge table in one transaction: entry k
// is sender "s<k>@far.example" for recipient "user<k % 50>@bench.test",
// authorised, refused or pending in turn.
constexpr const char* kFillScript =
    "import sqlite3,sys\n"
    "db=sqlite3.connect(sys.argv[1]);n=int(sys.argv[2])\n"
    "db.execute('DELETE FROM challenge')\n"
    "db.executemany('INSERT INTO challenge (sender,recipient,domain,state,folder,sender_ip,code,subject,created)"
    " VALUES (?,?,?,?,?,?,?,?,?)',"
    "(('s%d@far.example'%k,'user%d@bench.test'%(k%50),'bench.test','102'[k%3],'F%d'%k,'10.0.0.1','ABCD EFGH',"
    "'s',46000.0) for k in range(n)))\n"
    "db.commit()\n";

class ChallengeInstallation {
public:
  static ChallengeInstallation* Use(int64_t entries) {
    static std::map<int64_t, std::unique_ptr<ChallengeInstallation>> made;
    std::unique_ptr<ChallengeInstallation>& slot = made[entries];
    if (!slot) slot.reset(new ChallengeInstallation(entries));
    if (!slot->ready_) return nullptr;
    slot->Load();
    return slot.get();
  }

  // A context whose message comes from an existing sender.
  void Prepare(TSMTPConnection& c, int64_t probe) const {
    c.attributes.clear();
    c.Set(L::kMessageFile, TMessageFileTestNames::Path(Sys(root_ + "/msg" + std::to_string(probe) + ".eml")));
    c.Set(L::kSender, std::string("<>"));
    c.recipients = recipients_;
    c.Set(L::kRecipientCount, uint16_t(kRecipients));
  }

private:
  explicit ChallengeInstallation(int64_t entries) : entries_(entries) {
    root_ = MakeBenchTempFolder("tolvane-bench-challenge");
    if (root_.empty()) return;
    fs::create_directories(root_ + "/config/" + kDomain);
    fs::create_directories(root_ + "/mail");
    fs::create_directories(root_ + "/spam");
    std::error_code ec;
    fs::copy_file(BackEndLibrary(), root_ + "/db.so", fs::copy_options::overwrite_existing, ec);
    if (ec) return;
    TDomainSettings domain;
    ScrambleRecord(domain.bytes.data(), domain.bytes.size(), 0);
    std::ofstream(root_ + "/config/" + kDomain + "/domain.cfg", std::ios::binary)
        .write(reinterpret_cast<const char*>(domain.bytes.data()), std::streamsize(domain.bytes.size()));
    std::ofstream out(root_ + "/config/" + kDomain + "/users.cfg", std::ios::binary);
    for (int64_t i = 0; i < kRecipients; ++i) {
      TUserSettings u;
      TUserSettings::kAliases.Set(u.bytes, "user" + std::to_string(i));
      TUserSettings::User::kMailbox.Set(u.bytes, "box" + std::to_string(i));
      ScrambleRecord(u.bytes.data(), u.bytes.size(), 0);
      out.write(reinterpret_cast<const char*>(u.bytes.data()), std::streamsize(u.bytes.size()));
      recipients_ += "<user" + std::to_string(i) + "@" + kDomain + ">;";
    }
    if (!out.flush()) return;
    // Probe senders spread over the entries.
    for (int64_t p = 0; p < kProbes; ++p) {
      const int64_t k = (p * 7919) % entries;
      std::ofstream(root_ + "/msg" + std::to_string(p) + ".eml", std::ios::binary)
          << "From: <s" << k << "@far.example>\r\nSubject: bench\r\n\r\nbody\r\n";
    }
    Load();
    // One registration makes the table; Python fills it.
    if (!AddSenderChallengeEntry("first@far.example", "user0@bench.test", "2", "F", "", "", "")) return;
    platform::ProcessOptions options;
    options.argv = {"/usr/bin/python3", "-c", kFillScript, root_ + "/spam/antispam.db", std::to_string(entries)};
    std::string output;
    int exitCode = -1;
    platform::RunAndCapture(options, 600000, output, exitCode);
    ready_ = exitCode == 0;
  }

  void Load() {
    ClearAccountStateForTest();
    SetInstallDir(Sys(root_ + "/"));
    SetConfigDir(Sys(root_ + "/config/"));
    SetSpamDir(Sys(root_ + "/spam/"));
    TServerSettingsImage image = ServerSettings().Snapshot();
    kMailDir.Set(platform::RecordSpan(image), Sys(root_ + "/mail/"));
    ServerSettings().Replace(image.data(), kServerSettingsSize);
    std::string item(kDomainListItemSize, '\0');
    item[0] = char(std::char_traits<char>::length(kDomain));
    item.replace(1, size_t(item[0]), kDomain);
    SetDomainListImageForTest(item, true);
    SetConfigFromText(253, "1");
    InitAccountCache();
    EnsureDatabaseLayer(true);
  }

  int64_t entries_;
  bool ready_ = false;
  std::string root_;
  std::string recipients_;
};

void BM_ChallengeListsPerRecipient(benchmark::State& state) {
  ChallengeInstallation* install = ChallengeInstallation::Use(state.range(0));
  if (!install) {
    state.SkipWithError("the installation was not made");
    return;
  }
  TSMTPConnection c;
  // Every probe once outside the timing: each message gets one decision
  // from the lists (the sender's own recipient).
  for (int64_t p = 0; p < kProbes; ++p) {
    install->Prepare(c, p);
    ProcessChallengeResponse(c.bytes.data(), true, true, true);
    bool decided = false;
    for (const TSMTPAttribute& a : c.attributes) decided = decided || a.verdict != 0;
    const int64_t k = (p * 7919) % state.range(0);
    if (decided != (k % 3 != 2)) {
      state.SkipWithError("a sender got the wrong decision");
      return;
    }
  }
  int64_t next = 0;
  for (auto _ : state) {
    install->Prepare(c, next);
    benchmark::DoNotOptimize(ProcessChallengeResponse(c.bytes.data(), true, true, true));
    if (++next == kProbes) next = 0;
  }
  state.SetItemsProcessed(state.iterations() * kRecipients);
}
BENCHMARK(BM_ChallengeListsPerRecipient)
    ->Apply([](benchmark::internal::Benchmark* b) { BenchSizes(b, {100, 1000, 100000}); })
    ->ArgName("entries")
    ->Unit(benchmark::kMicrosecond);

}  // namespace
