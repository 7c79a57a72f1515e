// tolvane-delivery commands on user statistics: a delta counted into an
// account's userstat.dat, and the statistics report written to a file.
#include <cstdint>
#include <string>
#include <vector>

#include "core/AccountUnit.h"
#include "delivery/DeliveryTool.h"
#include "delivery/UserStatistics.h"
#include "foundation/Numbers.h"

namespace {

using deliverytool::PrintBool;
using deliverytool::TakeFlag;

// stat-add ADDRESS R S O RB SB OB: the delta (received, sent, sent out
// messages, then their bytes) for the account ADDRESS finds; 1 once
// counted, 0 when no account has the address.
int StatAddCommand(const std::vector<std::string>& args) {
  TUserStatRecord delta;
  int32_t* fields[] = {&delta.receivedMessages, &delta.sentMessages, &delta.sentOutMessages,
                       &delta.receivedBytes,    &delta.sentBytes,    &delta.sentOutBytes};
  for (size_t i = 0; i < 6; ++i) {
    const int64_t value = TextToInteger(args[i + 1], true);
    if (std::to_string(value) != args[i + 1] || value < INT32_MIN || value > INT32_MAX)
      return probe::BadUse("stat-add wants six 32-bit numbers after ADDRESS");
    *fields[i] = int32_t(value);
  }
  TUserSettings account;
  if (!FindAccountByAddress(args[0], account.bytes, true)) return PrintBool(false);
  AddUserStatistics(args[0], account, delta);
  return PrintBool(true);
}

// stat-report FROM TO FILTER OUT [--days]: the report's result; OUT holds
// the report.
int StatReportCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool days = TakeFlag(args, "--days");
  if (args.size() != 4) return probe::BadUse("stat-report wants FROM TO FILTER OUT [--days]");
  return PrintBool(BuildUserStatisticsReport(args[0], args[1], args[2], args[3], days));
}

const ProbeCommand kUserStatisticsCommands[] = {
    {"stat-add", 7, 7, "stat-add ADDRESS R S O RB SB OB   count a delta into the account's statistics (1)",
     StatAddCommand},
    {"stat-report", 4, 5, "stat-report FROM TO FILTER OUT [--days]   write the statistics report (1/0)",
     StatReportCommand},
};

}  // namespace
