// Mailbox folders given out by several processes of one installation in the
// file store. Two processes add, round after round at the same moment, an
// account of a.test and one of b.test whose folders nest: in every round
// one add is stored and the other answers -7. A process killed while it
// holds the folder claim leaves nothing stuck, and every kind of folder
// claim (add, save that moves a folder, domain rename) waits for it. A
// check sees the domains another process added or renamed since this one
// loaded its domain list, and a rename never moves a domain onto another
// account's folder.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "ApiTestSupport.h"
#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "core/MailboxFolders.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "support/AccountTestSupport.h"

namespace {

namespace fs = std::filesystem;
using apitest::ApiTest;
using apitest::kUserSize;
using U = TUserSettings::User;

constexpr int kClaimRounds = 60;

TUserSettings ClaimUserAt(const std::string& alias, const std::string& path) {
  TUserSettings u = accounttest::User(alias, "Pw-1");
  U::kMailboxPath.Set(u.bytes, path);
  return u;
}

int32_t ClaimAddAt(const char* domain, const std::string& alias, const std::string& path) {
  const TUserSettings u = ClaimUserAt(alias, path);
  return AddUser(domain, u.bytes.data(), kUserSize);
}

// The stored folder keys of every account of the domains named.
std::vector<std::string> ClaimStoredKeys(const std::vector<std::string>& domains) {
  std::vector<std::string> keys;
  for (const std::string& domain : domains) {
    TUserSettings r;
    const int32_t count = ReadAccountByIndex(domain, r.bytes, 0);
    for (int32_t i = 0; i < count; ++i) {
      EXPECT_EQ(ReadAccountByIndex(domain, r.bytes, i), count);
      keys.push_back(StoredMailboxFolderKey(r.bytes, domain));
    }
  }
  return keys;
}

bool ClaimKeysClash(const std::string& a, const std::string& b) {
  const auto within = [](const std::string& inner, const std::string& outer) {
    return inner == outer || inner.rfind(outer + "\\", 0) == 0;
  };
  return !a.empty() && !b.empty() && (within(a, b) || within(b, a));
}

// Waits (bounded) until the file exists; false when it never came.
bool ClaimAwait(const std::string& file, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
  return true;
}

class FolderClaim : public ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    ClearAccountStateForTest();
    InitInstallation();
    TDomainSettings d;
    ASSERT_EQ(AddDomain("a.test", d.bytes.data(), int32_t(kDomainSettingsSize)), 0);
    ASSERT_EQ(AddDomain("b.test", d.bytes.data(), int32_t(kDomainSettingsSize)), 0);
  }
  void TearDown() override {
    platform::SetFileLockTimeoutForTest(std::chrono::milliseconds(0));
    ClearAccountStateForTest();
    ApiTest::TearDown();
  }

  // Starts this test program as a process of the installation running the
  // disabled test named.
  std::unique_ptr<platform::ChildProcess> StartChild(const std::string& test, int host) {
    platform::ProcessOptions o;
    o.argv = {platform::HostProgramPath(), "--gtest_also_run_disabled_tests", "--gtest_filter=" + test};
    testsupport::ScopedEnv install("TOLVANE_CLAIM_INSTALL", InstallArg());
    testsupport::ScopedEnv me("TOLVANE_CLAIM_HOST", std::to_string(host));
    auto child = std::make_unique<platform::ChildProcess>();
    EXPECT_TRUE(child->Start(o)) << child->Error();
    return child;
  }
  static void Finish(platform::ChildProcess& child) {
    int code = -1;
    ASSERT_TRUE(child.Wait(120000, code));
    EXPECT_EQ(code, 0);
  }
};

// The environment of a child of these tests: the installation (its folder
// also holds the files the processes meet at) and the child's number.
bool ClaimChildEnvironment(std::string& install, int& me) {
  const char* folder = std::getenv("TOLVANE_CLAIM_INSTALL");
  const char* host = std::getenv("TOLVANE_CLAIM_HOST");
  if (!folder || !host) return false;
  install = folder;
  me = std::atoi(host);
  return true;
}

TEST_F(FolderClaim, TwoProcessesAddingNestedFoldersOfTwoDomainsAtOnce) {
  std::vector<std::unique_ptr<platform::ChildProcess>> hosts;
  for (int h = 0; h < 2; ++h) hosts.push_back(StartChild("FolderClaimChild.DISABLED_AddsRoundAfterRound", h));
  for (auto& host : hosts) Finish(*host);
  std::vector<std::vector<int32_t>> results(2, std::vector<int32_t>(kClaimRounds, -100));
  for (int h = 0; h < 2; ++h) {
    std::ifstream in(install_.Lx("results" + std::to_string(h)));
    int round = 0;
    int32_t code = 0;
    while (in >> round >> code)
      if (round >= 0 && round < kClaimRounds) results[size_t(h)][size_t(round)] = code;
  }
  int both = 0;
  for (int r = 0; r < kClaimRounds; ++r) {
    const int32_t outer = results[0][size_t(r)], inner = results[1][size_t(r)];
    if (outer >= 0 && inner >= 0) ++both;
    EXPECT_TRUE((outer >= 0 && inner == kApiNameInUse) || (inner >= 0 && outer == kApiNameInUse))
        << "round " << r << ": " << outer << " " << inner;
  }
  EXPECT_EQ(both, 0) << "rounds in which both nested folders were given out";
  ClearAccountStateForTest();
  const std::vector<std::string> keys = ClaimStoredKeys({"a.test", "b.test"});
  EXPECT_EQ(keys.size(), size_t(kClaimRounds));
  for (size_t i = 0; i < keys.size(); ++i)
    for (size_t j = i + 1; j < keys.size(); ++j)
      EXPECT_FALSE(ClaimKeysClash(keys[i], keys[j])) << keys[i] << " and " << keys[j];
}

// Runs only as a host of TwoProcessesAddingNestedFoldersOfTwoDomainsAtOnce:
// host 0 adds race\r<n>\ in a.test, host 1 race\r<n>\inner\ in b.test; both
// start each round together and note "<round> <answer>" lines. In every
// other round a host whose folder check found its folder free waits (at
// most a few milliseconds) before its write for the other host to have
// checked too: where the check and the write are not one step, both adds
// then pass.
TEST(FolderClaimChild, DISABLED_AddsRoundAfterRound) {
  std::string shared;
  int me = 0;
  if (!ClaimChildEnvironment(shared, me))
    GTEST_SKIP() << "runs as a host of FolderClaim.TwoProcessesAddingNestedFoldersOfTwoDomainsAtOnce";
  ASSERT_EQ(Init(shared.c_str()), 0);
  std::ofstream out(shared + "/results" + std::to_string(me));
  const auto mark = [&](const char* what, int h, int r) {
    return shared + "/" + what + std::to_string(h) + "-" + std::to_string(r);
  };
  int round = 0;
  SetBeforeAccountWriteHookForTest([&] {
    if (round % 2 != 0) return;
    std::ofstream(mark("checked", me, round)).put('x');
    ClaimAwait(mark("checked", 1 - me, round), std::chrono::milliseconds(3));
  });
  for (; round < kClaimRounds; ++round) {
    std::ofstream(mark("at", me, round)).put('x');
    ASSERT_TRUE(ClaimAwait(mark("at", 1 - me, round), std::chrono::seconds(60)))
        << "the other host never reached round " << round;
    const std::string folder = "race\\r" + std::to_string(round) + (me == 0 ? "\\" : "\\inner\\");
    const std::string alias = "h" + std::to_string(me) + "r" + std::to_string(round);
    out << round << " " << ClaimAddAt(me == 0 ? "a.test" : "b.test", alias, folder) << "\n";
  }
  SetBeforeAccountWriteHookForTest(nullptr);
}

// A process killed (SIGKILL) in the middle of an add, between its folder
// check and its write, holds the claim until it dies: meanwhile every kind
// of folder claim of another domain waits for it (here it gives up after
// a short time-out and changes nothing); afterwards each goes through at
// once, and the killed add left nothing behind.
TEST_F(FolderClaim, AHolderKilledInTheMiddleLeavesNothingStuck) {
  ASSERT_GE(ClaimAddAt("b.test", "mover", "b.test\\mover\\"), 0);
  auto child = StartChild("FolderClaimChild.DISABLED_HoldsTheClaimInAnAdd", 0);
  ASSERT_TRUE(ClaimAwait(install_.Lx("holding"), std::chrono::seconds(60))) << "the child never held the claim";
  const auto users = [&](const char* domain) {
    return testsupport::ReadWholeFile(install_.Lx(std::string("config/") + domain + "/users.cfg"));
  };
  const int32_t mover = GetUserIndex("b.test", "mover");
  ASSERT_GE(mover, 0);
  TUserSettings moved = ClaimUserAt("mover", "b.test\\moved\\");
  struct Site {
    const char* what;
    std::function<int32_t()> claim;
  };
  const Site sites[] = {
      {"an add", [] { return ClaimAddAt("b.test", "fresh", "fresh\\"); }},
      {"a save that moves the folder",
       [&] { return SaveUser("b.test", mover, moved.bytes.data(), kUserSize); }},
      {"a domain rename", [] { return RenameDomain("b.test", "c.test"); }},
  };
  platform::SetFileLockTimeoutForTest(std::chrono::milliseconds(150));
  const std::string before = users("b.test");
  for (const Site& site : sites) EXPECT_EQ(site.claim(), kApiFailed) << site.what << ", while the claim is held";
  EXPECT_EQ(users("b.test"), before);
  EXPECT_GE(FindDomainIndexByName("b.test"), 0) << "the rename changed nothing";
  EXPECT_TRUE(child->Running());
  child->Kill();
  platform::SetFileLockTimeoutForTest(std::chrono::milliseconds(1000));
  EXPECT_EQ(sites[0].claim(), 1) << sites[0].what;
  EXPECT_EQ(sites[1].claim(), 0) << sites[1].what;
  EXPECT_EQ(sites[2].claim(), 0) << sites[2].what;
  EXPECT_EQ(GetUserIndex("a.test", "held"), -1) << "the killed add wrote nothing";
  EXPECT_EQ(ClaimAddAt("a.test", "held", "held\\"), 0) << "and its folder is free";
}

// Runs only as the child of AHolderKilledInTheMiddleLeavesNothingStuck: adds
// an account to a.test and, between its folder check and its write, says
// so and waits to be killed.
TEST(FolderClaimChild, DISABLED_HoldsTheClaimInAnAdd) {
  std::string install;
  int me = 0;
  if (!ClaimChildEnvironment(install, me))
    GTEST_SKIP() << "runs as the child of FolderClaim.AHolderKilledInTheMiddleLeavesNothingStuck";
  ASSERT_EQ(Init(install.c_str()), 0);
  SetBeforeAccountWriteHookForTest([&] {
    std::ofstream(install + "/holding").put('x');
    // Killed long before this wait ends.
    ClaimAwait(install + "/never", std::chrono::seconds(60));
  });
  ClaimAddAt("a.test", "held", "held\\");
  ADD_FAILURE() << "the add went on: the child was not killed";
}

// Another process adds a domain with an account, adds a domain without
// accounts and renames b.test, while this one keeps the domain list it
// loaded before: its adds are still checked against the folders of those
// domains as the other process wrote them.
TEST_F(FolderClaim, ACheckSeesDomainsAnotherProcessAddedOrRenamed) {
  ASSERT_EQ(ClaimAddAt("b.test", "bob", "b.test\\bob\\"), 0);
  auto child = StartChild("FolderClaimChild.DISABLED_ChangesTheDomains", 0);
  Finish(*child);
  ASSERT_EQ(GetDomainCount(), 2) << "this process's list is the one it loaded";
  struct Case {
    const char* path;
    int32_t result;
    const char* why;
  };
  const Case cases[] = {
      {"shared\\", kApiNameInUse, "above an account of c.test, a domain added by the other process"},
      {"n.test\\bob\\", kApiNameInUse, "the folder bob of b.test was moved to by its rename"},
      {"e.test\\", kApiNameInUse, "the folder of e.test, a domain without accounts"},
      {"n.test\\other\\", 0, "a folder of its own in the renamed domain's folder"},
  };
  int n = 0;
  for (const Case& c : cases)
    EXPECT_EQ(ClaimAddAt("a.test", "x" + std::to_string(n++), c.path), c.result) << c.path << ": " << c.why;
  // Once seen, nothing changed: the next add reads no record of any domain.
  const TAccountStoreWork before = AccountStoreWorkForTest();
  EXPECT_EQ(ClaimAddAt("a.test", "y", "y\\"), 1);
  EXPECT_EQ(AccountStoreWorkForTest().recordsRead - before.recordsRead, 0) << "records read by an add";
}

// Runs only as the child of ACheckSeesDomainsAnotherProcessAddedOrRenamed.
TEST(FolderClaimChild, DISABLED_ChangesTheDomains) {
  std::string install;
  int me = 0;
  if (!ClaimChildEnvironment(install, me))
    GTEST_SKIP() << "runs as the child of FolderClaim.ACheckSeesDomainsAnotherProcessAddedOrRenamed";
  ASSERT_EQ(Init(install.c_str()), 0);
  TDomainSettings d;
  ASSERT_EQ(AddDomain("c.test", d.bytes.data(), int32_t(kDomainSettingsSize)), 0);
  ASSERT_EQ(AddDomain("e.test", d.bytes.data(), int32_t(kDomainSettingsSize)), 0);
  ASSERT_GE(ClaimAddAt("c.test", "deep", "shared\\deep\\"), 0);
  ASSERT_EQ(RenameDomain("b.test", "n.test"), 0);
}

// A rename moves the domain's folders into the new name's mail folder: it
// is refused (-7, nothing moved) while that folder is an account's, lies
// in one, or holds one.
TEST_F(FolderClaim, ARenameNeverMovesADomainOntoAnotherAccountsFolder) {
  ASSERT_EQ(ClaimAddAt("b.test", "bob", "b.test\\bob\\"), 0);
  struct Case {
    const char* path;  // of an account of a.test
    const char* target;
    int32_t result;
    const char* why;
  };
  const Case cases[] = {
      {"n1.test\\", "N1.TEST", kApiNameInUse, "the new folder is the account's"},
      {"n2.test\\deep\\", "n2.test", kApiNameInUse, "it holds the account's folder"},
      {"n3.test-not\\", "n3.test", 0, "a folder whose name only begins like it"},
  };
  int n = 0;
  for (const Case& c : cases) {
    ASSERT_GE(ClaimAddAt("a.test", "x" + std::to_string(n++), c.path), 0) << c.path;
    const std::string users = testsupport::ReadWholeFile(install_.Lx("config/b.test/users.cfg"));
    EXPECT_EQ(RenameDomain("b.test", c.target), c.result) << c.why;
    if (c.result < 0) {
      EXPECT_EQ(testsupport::ReadWholeFile(install_.Lx("config/b.test/users.cfg")), users) << c.why;
      EXPECT_GE(FindDomainIndexByName("b.test"), 0) << c.why;
    }
  }
  TUserSettings bob;
  ASSERT_EQ(LoadUser("n3.test", 0, bob.bytes.data(), kUserSize), kUserSize);
  EXPECT_EQ(U::kMailboxPath.Get(bob.bytes), "n3.test\\bob\\");
}

}  // namespace
