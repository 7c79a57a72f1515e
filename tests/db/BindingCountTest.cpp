// Two loaders of lib/db.so in one process, as the server library and the
// mailer library each bind it: the instance and its pooled connections are
// shared, so one loader's unbinding must leave the other's connections open
// until the last one leaves. The second loader here is the library opened
// again by its path, as the other library's own binding would.
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>

#include "core/StructureUnit.h"
#include "BackEndTestSupport.h"

namespace {

// Open descriptors of this process on the file (SQLite keeps one per
// connection on the database file itself).
int OpenDescriptorsOn(const std::string& file) {
  int n = 0;
  const std::filesystem::path target = std::filesystem::weakly_canonical(file);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::filesystem::path link = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && link == target) ++n;
  }
  return n;
}

// The other loader: the same instance opened again, with its own count.
struct OtherLoader {
  explicit OtherLoader(const std::string& path) : handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (!handle) return;
    add = reinterpret_cast<PFN_DBAddBinding>(dlsym(handle, "DBAddBinding"));
    release = reinterpret_cast<PFN_DBReleaseBinding>(dlsym(handle, "DBReleaseBinding"));
    domainCount = reinterpret_cast<PFN_DBGetDomainCount>(dlsym(handle, "DBGetDomainCount"));
  }
  ~OtherLoader() {
    if (handle) dlclose(handle);
  }
  void* handle;
  PFN_DBAddBinding add = nullptr;
  PFN_DBReleaseBinding release = nullptr;
  PFN_DBGetDomainCount domainCount = nullptr;
};

using BindingCount = dbtest::BackEndTest;

TEST_F(BindingCount, ConnectionsStayUntilTheLastLoaderLeaves) {
  OtherLoader other(DatabaseLibraryPath());
  ASSERT_NE(other.handle, nullptr) << dlerror();
  ASSERT_TRUE(other.add && other.release && other.domainCount);
  EXPECT_EQ(other.add(), 2) << "this process's binding counted once";
  // Loading again, as a reconnect does, is no new binding.
  ASSERT_TRUE(LoadDatabaseLibrary());
  ASSERT_TRUE(EnsureDatabaseLayer(true));
  ASSERT_EQ(1, CallDBLoadConfig(dir.Sys("").c_str()));
  ASSERT_EQ(1, CallDBSetConnection("main.db;;;;7"));
  ASSERT_EQ(other.release(), 1);
  ASSERT_EQ(other.add(), 2);

  ASSERT_EQ(1, CallDBAddDomain("a.test"));
  const std::string file = dir.Lx("main.db");
  ASSERT_GT(OpenDescriptorsOn(file), 0) << "a pooled connection";

  UnloadDatabaseLibrary();
  EXPECT_GT(OpenDescriptorsOn(file), 0) << "the other loader still uses the connections";
  EXPECT_EQ(other.domainCount(), 1);

  // Bound again and unbound: counted once each way.
  ASSERT_TRUE(LoadDatabaseLibrary());
  UnloadDatabaseLibrary();
  EXPECT_GT(OpenDescriptorsOn(file), 0);

  EXPECT_EQ(other.release(), 0);
  EXPECT_EQ(OpenDescriptorsOn(file), 0) << "the last loader left";
  EXPECT_EQ(other.release(), 0) << "an extra release closes and stays at 0";
}

TEST_F(BindingCount, TheOnlyLoaderClosesOnUnbinding) {
  ASSERT_EQ(1, CallDBAddDomain("a.test"));
  const std::string file = dir.Lx("main.db");
  ASSERT_GT(OpenDescriptorsOn(file), 0);
  UnloadDatabaseLibrary();
  EXPECT_EQ(OpenDescriptorsOn(file), 0);
}

}  // namespace
