// tolvane-delivery's account migration commands: the login-time migration
// of one login, and the end of a migration session as a client session
// reports it. The password comes from the remote-account options
// (--password-stdin), never from the command line.
#include <string>
#include <vector>

#include "core/NeighbourHooks.h"
#include "core/RemoteAccountUnit.h"
#include "delivery/DeliveryTool.h"
#include "delivery/collection/AccountMigration.h"
#include "delivery/collection/CollectedDelivery.h"
#include "foundation/Numbers.h"

namespace {

using deliverytool::PrintLine;
using deliverytool::TakeFlag;
using deliverytool::TakeOption;

// migrate-login NAME IP PROTOCOL (pop3, imap, 0 or 1)
int MigrateLoginCommand(const std::vector<std::string>& args) {
  bool imap = false;
  if (args[2] == "imap" || args[2] == "1") imap = true;
  else if (args[2] != "pop3" && args[2] != "0") return probe::BadUse("migrate-login: PROTOCOL is pop3 or imap");
  const TRASettings& ra = deliverytool::RemoteAccount();
  const std::string password = ra.kText1054.Get(ra.bytes);
  bool on = false, pending = false;
  TMigrateRecord rec;
  std::vector<uint8_t> account(kUserSettingsSize);
  const bool result = MigrateAccountOnLogin(on, rec, pending, account.data(), args[0], password, args[1], imap);
  return PrintLine("result=" + std::to_string(int(result)) + " on=" + std::to_string(int(on)) +
                   " pending=" + std::to_string(int(pending)));
}

// migrate-complete MODE USER [--failed] [--left] [--aliases L] [--domain D]
//                  [--download DIR] [--count N]
// --left: the pass left messages on the server.
int MigrateCompleteCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  bool ok = true;
  std::string aliases, domain, download, count = "0";
  const bool failed = TakeFlag(args, "--failed");
  const bool left = TakeFlag(args, "--left");
  TakeOption(args, "--aliases", aliases, ok);
  TakeOption(args, "--domain", domain, ok);
  TakeOption(args, "--download", download, ok);
  TakeOption(args, "--count", count, ok);
  if (!ok || args.size() != 2)
    return probe::BadUse(
        "migrate-complete wants MODE USER [--failed] [--left] [--aliases L] [--domain D] [--download DIR] "
        "[--count N]");
  const int64_t mode = TextToInteger(args[0], true);
  if (mode < 2 || mode > 4) return probe::BadUse("migrate-complete: MODE is 2, 3 or 4");
  TRASettings ra = deliverytool::RemoteAccount();
  ra.kText796.Set(ra.bytes, args[1]);
  TPOP3ClientConnection rec;
  rec.SetRemoteAccount(ra);
  rec.Set(TPOP3ClientConnection::kAliases, aliases);
  rec.Set(TPOP3ClientConnection::kDomain, domain);
  rec.Set(TPOP3ClientConnection::kLocalFolder, download);
  rec.Set(TPOP3ClientConnection::kHandledCount, int32_t(TextToInteger(count, true)));
  CompleteAccountMigration(rec, uint8_t(mode), failed, !left);
  // What migrate.dat holds for the session's credentials now.
  TMigrateRecord stored;
  stored.Set(TMigrateRecord::kAccount, args[1]);
  stored.Set(TMigrateRecord::kPassword, ra.kText1054.Get(ra.bytes));
  if (!AccessMigrationRecord(kMigrationFind, stored)) return PrintLine("state=none");
  return PrintLine("state=" + std::to_string(stored.Get(TMigrateRecord::kState)) +
                   " local=" + stored.Get(TMigrateRecord::kLocalAddress));
}

const ProbeCommand kMigrationCommands[] = {
    {"migrate-login", 3, 3, "migrate-login NAME IP PROTOCOL   the login-time migration of a failed login", MigrateLoginCommand},
    {"migrate-complete", 2, 13,
     "migrate-complete MODE USER [--failed] [--left] [--aliases L] [--domain D] [--download DIR] [--count N]   the "
     "end of a migration session",
     MigrateCompleteCommand},
};

}  // namespace
