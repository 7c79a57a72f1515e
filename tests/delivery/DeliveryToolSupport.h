// The fixture of the tests that drive tolvane-delivery from outside: an
// installation made through the exports with the domain local.test, and a
// runner of the tool on it.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "DeliveryTestSupport.h"
#include "api/ApiTestSupport.h"
#include "core/AccountRecord.h"
#include "core/DomainUnit.h"
#include "support/AccountTestSupport.h"
#include "support/ToolSupport.h"

namespace deliverytest {

class DeliveryToolTest : public apitest::ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    InitInstallation();
    TDomainSettings d;
    ASSERT_EQ(AddDomain("local.test", d.bytes.data(), int32_t(kDomainSettingsSize)), 0);
  }
  // Adds the user joe@local.test (password "Secret7"), its record first
  // changed by change when given.
  void AddJoe(const std::function<void(TUserSettings&)>& change = nullptr) {
    TUserSettings joe = accounttest::User("joe", "Secret7");
    if (change) change(joe);
    ASSERT_GE(AddUser("local.test", joe.bytes.data(), int32_t(kUserSettingsSize)), 0);
  }
  // The log lines of the installation telling that matches of a message
  // stopped at their own bound (one per message).
  std::vector<std::string> MatchBoundUsedUpLines() const {
    std::vector<std::string> lines;
    for (const auto& e : std::filesystem::recursive_directory_iterator(InstallArg())) {
      if (!e.is_regular_file() || e.path().extension() != ".log") continue;
      std::istringstream text(testsupport::ReadWholeFile(e.path().string()));
      for (std::string line; std::getline(text, line);)
        if (line.find("Matching stopped at its own bound") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }
  // tolvane-delivery on the installation with these arguments.
  testsupport::ToolResult Run(const std::vector<std::string>& args) {
    std::vector<std::string> all = {InstallArg()};
    all.insert(all.end(), args.begin(), args.end());
    return testsupport::RunBuiltTool("tolvane-delivery", all);
  }
};

// The text without its trailing line ends.
inline std::string WithoutLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace deliverytest
