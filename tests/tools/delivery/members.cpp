// tolvane-delivery's commands of list member files: the member list a
// distribution would start from, the membership test, member flags and
// lines, the removal file and the database source text.
#include <cstdio>
#include <string>
#include <vector>

#include "core/AccountUnit.h"
#include "core/CommonRoutines.h"
#include "core/StructureUnit.h"
#include "delivery/DeliveryTool.h"
#include "delivery/lists/ListMembers.h"
#include "delivery/lists/ListRemoval.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"

namespace {

using deliverytool::Context;
using deliverytool::PrintBool;
using deliverytool::PrintLine;

// Accepts one to ten decimal digits and nothing else, so "", "-1", "+1" and " 1" are refused. The
// length cap keeps the largest value, 9999999999, within 64 bits when the text is converted
// afterwards.
bool IsNumber(const std::string& text) {
  if (text.empty() || text.size() > 10) return false;
  for (char ch : text)
    if (ch < '0' || ch > '9') return false;
  return true;
}

// A default-flags argument: 0-255.
bool TakeDefaultFlags(const std::string& text, uint8_t& out) {
  // The range is tested before the narrowing below, since a cast alone would turn 256 into 0. On
  // failure out keeps its old value.
  if (!IsNumber(text) || TextToInteger(text, true) > 255) return false;
  out = uint8_t(TextToInteger(text, true));
  return true;
}

// members LIST: the list's pending removals applied, a snapshot of its
// member file taken, then the member list loaded from its source.
int MembersCommand(const std::vector<std::string>& args) {
  // Works on the real list: pending removals change the list's stored members before anything is
  // loaded, and they stay applied even if a later step fails.
  TUserSettings account;
  if (!FindAccountByAddress(args[0], account.bytes, true)) {
    std::fprintf(stderr, "tolvane-delivery: no account %s\n", args[0].c_str());
    return probe::kFailed;
  }
  const platform::RecordView view(account.bytes.data(), account.bytes.size());
  TListMemberLoad load;
  load.source = TUserSettings::List::kMemberSource.Get(view);
  load.groupAccount = TUserSettings::kType.Get(view) == 7;
  load.domain = GetEmailDomain(args[0]);
  // With source 5 the member argument is the database source text, not a file path. There is no
  // member file to find the removal file by, so its path is built from the list's domain and
  // alias. The argument must be set first because the removal call takes it too.
  if (load.source == 5) {
    load.memberArgument = ListDatabaseSourceOf(account.bytes);
    ApplyListRemovals(GetListDeadAddressesPath(load.domain, TUserSettings::kAliases.Get(view)), true,
                      load.memberArgument);
  } else {
    // Removals go into the member file before it is copied; in the other order the snapshot would
    // still hold the removed addresses.
    const std::string file = ListMemberFileOf(account.bytes);
    ApplyListRemovals(file, false, "");
    // For any other source, or when the file does not exist, memberArgument is left as
    // TListMemberLoad initialises it and the loader works from the remaining fields.
    if (load.source == 0 && FileExistsByName(file, false)) {
      // The distribution reads a copy: the member file may change meanwhile.
      load.memberArgument = MakeUniqueFileName(ServerSettings().Get(kSettingsTempDir), ".tmp", false);
      if (load.memberArgument.empty() || !CopyFileByName(file, load.memberArgument, true, false)) {
        std::fprintf(stderr, "tolvane-delivery: cannot copy %s\n", file.c_str());
        return probe::kFailed;
      }
    }
  }
  std::string out;
  // The range is a member of the call's result, which keeps a returned temporary alive for the
  // whole loop. Reaching the members through an accessor function would lose that.
  for (const std::string& line : LoadListMembers(load).members) out += line + "\n";
  return probe::Written(out);
}

// The count is printed for a miss as well, so the output has two fields in both cases, such as "1
// 3" or "0 12".
int FindMemberCommand(const std::vector<std::string>& args) {
  std::vector<std::string> rest = args;
  const bool countAll = deliverytool::TakeFlag(rest, "--count");
  if (rest.size() != 2) return probe::BadUse("find-member wants FILE ADDRESS [--count]");
  int32_t count = 0;
  const bool found = FindMemberInFile(rest[0], rest[1], countAll, count);
  return PrintLine(std::string(found ? "1 " : "0 ") + std::to_string(count));
}

// Each form checks its argument count before it indexes, and one that fails any check falls
// through to the usage message. For example, "format 3 256" matches the name and the count but is
// refused for its default flags. TEXT is passed on unchecked, so odd flag texts can be tried.
int MemberFlagsCommand(const std::vector<std::string>& args) {
  const std::string& what = args[0];
  uint8_t defaultFlags = 0;
  if (what == "parse" && args.size() == 3 && TakeDefaultFlags(args[2], defaultFlags))
    return PrintLine(std::to_string(ParseListMemberFlags(args[1], defaultFlags)));
  if (what == "format" && args.size() == 3 && TakeDefaultFlags(args[2], defaultFlags) && IsNumber(args[1]))
    return PrintLine(FormatListMemberFlags(int32_t(TextToInteger(args[1])), defaultFlags));
  if (what == "test" && args.size() == 4 && TakeDefaultFlags(args[3], defaultFlags) && IsNumber(args[2]))
    return PrintBool(TestListMemberFlag(args[1], int32_t(TextToInteger(args[2])), defaultFlags));
  return probe::BadUse(
      "member-flags wants parse TEXT DEFAULT, format N DEFAULT or test TEXT BIT DEFAULT (DEFAULT 0-255)");
}

int MemberLineCommand(const std::vector<std::string>& args) {
  std::vector<std::string> rest = args;
  const bool extract = deliverytool::TakeFlag(rest, "--extract");
  if (rest.size() != 1) return probe::BadUse("member-line wants LINE [--extract]");
  // line is both input and output: it goes in as the whole member line and is printed afterwards
  // as the member field.
  std::string line = rest[0], flags;
  ParseListMemberLine(line, flags, extract);
  return probe::Written("member=" + line + "\nflags=" + flags + "\n");
}

int RemovalAddCommand(const std::vector<std::string>& args) {
  // Without an argument an empty address is passed, leaving AddListRemovalAddresses with only the
  // context to go by.
  return PrintBool(AddListRemovalAddresses(Context(), args.empty() ? std::string() : args[0]));
}

int RemovalApplyCommand(const std::vector<std::string>& args) {
  std::vector<std::string> rest = args;
  std::string source;
  bool ok = true;
  // The return value, not the text in source, selects database mode; ok separately reports a
  // malformed option.
  const bool database = deliverytool::TakeOption(rest, "--db", source, ok);
  if (!ok || rest.size() != 1) return probe::BadUse("removal-apply wants FILE [--db SOURCE]");
  ApplyListRemovals(rest[0], database, source);
  // The status only says that the arguments were accepted, as no result is taken from the removal
  // step.
  return probe::kOk;
}

int SplitDbCommand(const std::vector<std::string>& args) {
  std::string parameters, rest;
  SplitListDatabaseSource(args[0], parameters, rest);
  return probe::Written("params=" + parameters + "\nrest=" + rest + "\n");
}

// The two numbers are the least and most arguments, with options and their values counted:
// "removal-apply FILE --db SOURCE" makes three. Handlers such as split-db index args without a
// check of their own, so a lower minimum here needs a check there.
const ProbeCommand kMemberCommands[] = {
    {"members", 1, 1,
     "members LIST   the list's removals applied, then its member lines (one a line), nothing sent",
     MembersCommand},
    {"find-member", 2, 3, "find-member FILE ADDRESS [--count]   membership test: \"1 N\" or \"0 N\" (N lines read)",
     FindMemberCommand},
    {"member-flags", 3, 4,
     "member-flags parse TEXT DEFAULT | format N DEFAULT | test TEXT BIT DEFAULT   member flag routines",
     MemberFlagsCommand},
    {"member-line", 1, 2, "member-line LINE [--extract]   the member and flags fields (member=, flags=)",
     MemberLineCommand},
    {"removal-add", 0, 1, "removal-add [ADDRESS]   append to the removal file of the context's list file (1/0)",
     RemovalAddCommand},
    {"removal-apply", 1, 3, "removal-apply FILE [--db SOURCE]   apply the removal file of member file FILE",
     RemovalApplyCommand},
    {"split-db", 1, 1, "split-db SOURCE   the database parameters and query rest (params=, rest=)",
     SplitDbCommand},
};

}  // namespace
