// The server object on a real installation: its member table against the
// metadata, and the local action of every member (configuration, properties,
// schedules, domains, service triggers, the database back end, the tools).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/APIObjectTestSupport.h"
#include "core/AddressUnit.h"
#include "core/CalendarUnit.h"
#include "core/DatabaseBackEnd.h"
#include "foundation/Base64.h"
#include "foundation/FileUnit.h"
#include "foundation/MD5.h"
#include "platform/Process.h"
#include "foundation/DNSQueryUnit.h"
#include "platform/Udp.h"
#include "support/Dnsmasq.h"
#include "support/FakeService.h"

namespace fs = std::filesystem;
using namespace apiobjecttest;
using apitest::ServiceCall;
using platform::MemberKind;
using platform::ReplyKind;

namespace {

// ---- The member table -----------------------------------------------------------------

struct ServerMemberRow {
  // Slots run without a gap from 7 to 75, which gives the 69 members the test below expects. Slots
  // 0 to 6 belong to the base interfaces, three to IUnknown and four to IDispatch.
  int32_t slot;
  // Not in slot order: LastErr has id 217 at slot 19, while GetDomainList has 213 at slot 20. An
  // id cannot be worked out from a row's position, so a new row needs its own number.
  int32_t dispid;
  MemberKind kind;
  const char* name;
  size_t params;
  // The name that goes over the wire, which can differ from the member's own: CheckDNSServer is
  // sent as CheckDNS.
  const char* remote;  // nullptr: local only
  // Decides how the text of a remote reply becomes a result. The two Boolean kinds differ on a
  // reply of "256": the APIObjectRemote cases expect false for a BoolInt member such as
  // BackupConfig and true for a BoolBool member such as QuarantineAuthorize.
  ReplyKind reply;
};

// Short names that keep each table row on one line. Inside a TEST_F body an unqualified Bool is
// still the fixture's calling helper, because class scope is searched before the namespace.
constexpr ReplyKind None = ReplyKind::None, Int = ReplyKind::BoolInt, Bool = ReplyKind::BoolBool,
                    Text = ReplyKind::Text, Integer = ReplyKind::Integer, Local = ReplyKind::Local;

// The test below compares row i with metadata entry i, so the rows must stay in metadata order. A
// member added in the middle needs its row at the same place, or every later row is reported as
// wrong.
const ServerMemberRow kMembers[] = {
    {7, 201, M, "Done", 0, "Done", None},
    {8, 202, M, "Init", 1, "Init", Int},
    {9, 203, M, "UpdateConfiguration", 0, "UpdateConfiguration", None},
    {10, 204, M, "ReloadServices", 0, "ReloadServices", None},
    {11, 205, M, "BackupConfig", 1, "BackupConfig", Int},
    {12, 206, M, "RestoreConfig", 2, "RestoreConfig", Int},
    {13, 207, M, "SpamIndexNow", 1, "SpamIndexNow", Int},
    // Mended: bound, the count is the remote server's (was local only).
    {14, 208, M, "GetDomainCount", 0, "GetDomainCount", Integer},
    {15, 209, M, "Save", 0, "Save", Int},
    {16, 210, M, "DeleteDomain", 1, "DeleteDomain", Int},
    {17, 211, M, "RenameDomain", 2, "RenameDomain", Int},
    {18, 212, M, "SetProperty", 2, "SetProperty", Bool},
    {19, 217, MemberKind::Get, "LastErr", 0, "LastErr", Integer},
    {20, 213, M, "GetDomainList", 0, "GetDomainList", Text},
    {21, 214, M, "GetDomain", 1, "GetDomain", Text},
    {22, 215, M, "OpenDomain", 1, nullptr, Local},
    {23, 216, M, "NewDomain", 1, nullptr, Local},
    {24, 218, M, "GetProperty", 1, "GetProperty", Text},
    {25, 219, M, "GetDomainIndex", 1, "GetDomainIndex", Integer},
    {26, 220, M, "GetSchedule", 1, nullptr, Local},
    {27, 221, M, "SetSchedule", 2, nullptr, Local},
    {28, 222, M, "GetUserStatistics", 3, "GetUserStatistics", Text},
    {29, 223, M, "GetUserStatisticsDays", 3, "GetUserStatisticsDays", Text},
    {30, 224, M, "CreateTables", 2, "CreateTables", Int},
    {31, 225, M, "DropTables", 1, "DropTables", Int},
    {32, 231, M, "AntiVirusUpdate", 0, "AntiVirusUpdate", None},
    {33, 232, M, "AntiSpamUpdate", 0, "AntiSpamUpdate", None},
    {34, 233, M, "SpamCompactDB", 0, "SpamCompactDB", None},
    {35, 234, M, "ConnectNow", 0, "ConnectNow", None},
    {36, 235, M, "RemoteServerWatchdogNow", 0, "RemoteServerWatchdogNow", None},
    {37, 236, M, "TaskEventNow", 1, "TaskEventNow", None},
    {38, 237, M, "RemoteAccountNow", 1, "RemoteAccountNow", None},
    {39, 238, M, "FTPSyncNow", 1, "FTPSyncNow", None},
    {40, 239, M, "ETRNNow", 1, "ETRNNow", None},
    {41, 240, M, "CheckDBConnection", 1, "CheckDBConnection", Int},
    {42, 241, M, "CheckDNSServer", 1, "CheckDNS", Int},
    {43, 242, M, "Migration_MigrateMessages", 5, "Migration_MigrateMessages", Int},
    {44, 243, M, "Migration_MigrateMessagesAccounts", 4, "Migration_MigrateMessagesAccounts", Int},
    {45, 244, M, "Migration_Finish", 0, "Migration_Finish", Integer},
    {46, 245, M, "ProcessUpgradeTasks", 1, "ProcessUpgradeTasks", Int},
    {47, 246, M, "IDNToUTF8", 1, "IDNToUTF8", Text},
    {48, 247, M, "UTF8ToIDN", 1, "UTF8ToIDN", Text},
    {49, 248, M, "GetLocalIPs", 0, "GetLocalIPs", Text},
    {50, 249, MemberKind::Get, "TokenHandle", 0, nullptr, Local},
    {51, 249, MemberKind::Put, "TokenHandle", 1, nullptr, Local},
    {52, 250, M, "LocateString", 1, nullptr, Local},
    {53, 251, M, "QuarantineAuthorize", 1, "QuarantineAuthorize", Bool},
    {54, 252, M, "QuarantineDelete", 3, "QuarantineDelete", Bool},
    {55, 253, M, "QuarantineList", 4, "QuarantineList", Text},
    {56, 226, M, "SIPReferCall", 2, "SIPReferCall", Bool},
    {57, 227, M, "GLList", 4, "GLList", Text},
    {58, 228, M, "QuarantineAdd", 3, "QuarantineAdd", Bool},
    {59, 229, M, "QuarantineSet", 3, "QuarantineSet", Bool},
    {60, 230, M, "GLSet", 3, "GLSet", Bool},
    {61, 254, M, "GLAdd", 3, "GLAdd", Bool},
    {62, 255, M, "GLDelete", 3, "GLDelete", Bool},
    {63, 256, M, "GetFolderList", 2, "GetFolderList", Text},
    {64, 257, M, "DeleteFiles", 4, "DeleteFiles", Bool},
    {65, 258, M, "PostServiceMessage", 4, "PostServiceMessage", None},
    {66, 259, M, "MakePrimaryDomain", 1, "MakePrimaryDomain", Bool},
    {67, 260, M, "MigrateDatabase", 4, "MigrateDatabase", Bool},
    {68, 261, M, "ConvertStorage", 1, "ConvertStorage", Bool},
    {69, 262, M, "GetFileList", 2, "GetFileList", Text},
    {70, 263, M, "GetMessageContent", 4, "GetMessageContent", Text},
    {71, 264, M, "Base64FileEncode", 2, "Base64FileEncode", Bool},
    {72, 265, M, "SMSHTTP", 2, "SMSHTTP", Bool},
    {73, 266, M, "SyncMLPush", 4, "SyncMLPush", Text},
    {74, 267, M, "CryptData", 4, nullptr, Local},
    {75, 268, M, "GetProperties", 1, nullptr, Local},
};

TEST(APIObjectMembers, MetadataFollowsTheMemberTable) {
  const std::span<const platform::MemberInfo> members = kIAPIObjectInfo.members;
  // This has to stop the test rather than only report, because the loop indexes kMembers with a
  // position taken from the metadata. More metadata entries than rows would read past the end of
  // the table.
  ASSERT_EQ(members.size(), std::size(kMembers));
  // The fixed number catches a member that was dropped from the metadata and from the table
  // together, which the comparison of the two sizes alone would let through.
  ASSERT_EQ(members.size(), 69u);
  for (size_t i = 0; i < members.size(); ++i) {
    const platform::MemberInfo& m = members[i];
    const ServerMemberRow& row = kMembers[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(m.slot, row.slot);
    EXPECT_EQ(m.dispid, row.dispid);
    EXPECT_EQ(m.kind, row.kind);
    EXPECT_STREQ(m.name, row.name);
    EXPECT_EQ(m.ParamCount(), row.params);
    EXPECT_EQ(m.reply, row.reply);
    // A local member must have a null remote name. An empty string in the metadata would fail
    // here, so "no remote branch" has just one form.
    if (row.remote)
      EXPECT_STREQ(m.remoteName, row.remote);
    else
      EXPECT_EQ(m.remoteName, nullptr);
  }
  EXPECT_STREQ(kIAPIObjectInfo.name, "IAPIObject");
  EXPECT_STREQ(kIAPIObjectInfo.helpText, "Dispatch interface for APIObject Object");
  // Only SMSHTTP's second parameter is optional, defaulting to false.
  for (const platform::MemberInfo& m : members)
    for (size_t p = 0; p < m.ParamCount(); ++p)
      EXPECT_EQ(m.params[p].optional, std::string(m.name) == "SMSHTTP" && p == 1) << m.name;
}

TEST(APIObjectMembers, NamesBindInAnyCaseAndTheTokenHandleSharesOneId) {
  // This is a plain TEST without the fixture, so it installs the factories and creates its own
  // server object.
  InstallAutomationFactories();
  const RefPtr<IDispatch> api = RefPtr<IDispatch>::Adopt(static_cast<IDispatch*>(CreateAPIObject()));
  int32_t id = 0;
  EXPECT_EQ(api->GetIDOfName("getdomainlist", id), platform::S_OK);
  // The id must agree with the GetDomainList row of kMembers, although the name was asked for in
  // lower case.
  EXPECT_EQ(id, 213);
  EXPECT_EQ(api->GetIDOfName("TOKENHANDLE", id), platform::S_OK);
  // The getter and the setter of TokenHandle answer to one id, as slots 50 and 51 show. The kind
  // of the invocation, get or put, selects between them, so the lookup by name has a single
  // answer.
  EXPECT_EQ(id, 249);
  EXPECT_EQ(api->GetIDOfName("NoSuchMember", id), platform::DISP_E_UNKNOWNNAME);
  // The comparison is exact, including the space at the end of the description. Trimming that text
  // in the class data would fail this line.
  EXPECT_STREQ(kAPIObjectClassInfo.description, "API Object ");
  EXPECT_STREQ(kAPIObjectClassInfo.progId, "TolvaneServer.APIObject");
  EXPECT_STREQ(kAPIObjectClassInfo.threadingModel, "Free");
}

// ---- Configuration and life cycle ---------------------------------------------------------

TEST_F(APIObjectTest, InitAndTheLastResult) {
  // The members that act on the installation answer a Boolean, and the number behind it is read
  // separately through LastErr. The test takes Init through success, failure and success again to
  // show that each call replaces the number of the one before.
  EXPECT_TRUE(Bool("Init", {Str(Inst())}));
  EXPECT_EQ(LastErr(), 0);
  EXPECT_FALSE(Bool("Init", {Str(install_.Lx("nowhere"))}));
  // -4 is also what the Init export returns in the APIObjectRpcHost set-up for a folder whose
  // settings have not been saved yet.
  EXPECT_EQ(LastErr(), -4);
  EXPECT_TRUE(Bool("Init", {Str(Inst())}));
  // A positive result reads as 0.
  EXPECT_EQ(Call("GetDomainIndex", {Str("nothing.example")}).intValue(), -1);
  EXPECT_EQ(LastErr(), -1);
}

TEST_F(APIObjectTest, SaveAnswersTheWriteAndKeepsItsResult) {
  // SetText changes the settings in memory only; the Save that follows is what writes them to the
  // file.
  ASSERT_EQ(SetText(11, "saved by the object"), 0);
  EXPECT_TRUE(Bool("Save"));
  EXPECT_EQ(LastErr(), 0);
  // Mended: a write that fails answers false with -1 (it was always true).
  apitest::g_failRename = true;
  // With renames failing, Save must fail too, so the write depends on a rename going through. The
  // same settings save without trouble once the flag is cleared below.
  EXPECT_FALSE(Bool("Save"));
  EXPECT_EQ(LastErr(), -1);
  // The flag is a global and outlives this test. Left on, it would make the saves of later tests
  // in the same process fail.
  apitest::g_failRename = false;
  EXPECT_TRUE(Bool("Save"));
}

TEST_F(APIObjectTest, UpdateAndReloadTellTheServicesAndClearTheLastResult) {
  // Looking up an unknown domain is a cheap way to leave -1 in LastErr. Without it the 0 expected
  // after UpdateConfiguration could simply be the starting value. The same seed is planted again
  // before ReloadServices.
  Call("GetDomainIndex", {Str("none.example")});
  ASSERT_EQ(LastErr(), -1);
  Call("UpdateConfiguration");
  EXPECT_EQ(LastErr(), 0);
  EXPECT_FALSE(Calls().empty());
  Call("GetDomainIndex", {Str("none.example")});
  // Drops the messages that UpdateConfiguration caused, so that the last check can be met only by
  // what ReloadServices sends.
  ClearCalls();
  Call("ReloadServices");
  EXPECT_EQ(LastErr(), 0);
  EXPECT_FALSE(Calls().empty());
}

TEST_F(APIObjectTest, BackupAndRestoreThroughTheExports) {
  EXPECT_TRUE(Bool("BackupConfig", {Str(Inst("backup.zip"))}));
  EXPECT_TRUE(fs::exists(Inst("backup.zip")));
  // The second argument is arbitrary text and the restore still succeeds, so it has no influence
  // on the result here.
  EXPECT_TRUE(Bool("RestoreConfig", {Str(Inst("backup.zip")), Str("ignored")}));
  EXPECT_FALSE(Bool("RestoreConfig", {Str(Inst("missing.zip")), Str("")}));
  EXPECT_EQ(LastErr(), -1);
}

TEST_F(APIObjectTest, LocateStringFindsConstantLines) {
  // The search text is in lower case while the line found spells the name C_Setting4099. The whole
  // line comes back, with its indentation and its trailing comment, closed by CR LF.
  const std::string lines = Ansi(Call("LocateString", {Str("c_setting4099")}));
  EXPECT_EQ(lines, "  C_Setting4099 = 4099, // integer\r\n");
  EXPECT_EQ(Ansi(Call("LocateString", {Str("no such text anywhere")})), "");
}

// ---- Properties and schedules -----------------------------------------------------------------

TEST_F(APIObjectTest, PropertiesByNameAndNumber) {
  EXPECT_TRUE(Bool("SetProperty", {Str("C_Setting11"), Str("Grüße")}));
  EXPECT_EQ(Utf8(Call("GetProperty", {Str("c_setting11")})), "Grüße");
  // Setting 12 is written by a lower-case name and then read by an upper-case name and by its
  // plain number. All three must reach the same value.
  EXPECT_TRUE(Bool("SetProperty", {Str("c_setting12"), Variant::Int(7)}));
  EXPECT_EQ(Call("GetProperty", {Str("C_SETTING12")}).intValue(), 7);
  EXPECT_EQ(Call("GetProperty", {Variant::Int(12)}).intValue(), 7);
  EXPECT_EQ(LastErr(), 0);
  // An identifier the getter refuses: Empty, its result in LastErr.
  Variant missing;
  std::string text;
  // A name that cannot be resolved fails the invocation itself, with an error text, instead of
  // answering an empty value. Callers therefore have to check the status and not only the result.
  EXPECT_EQ(TryCall("GetProperty", {Str("no_such_name")}, &missing, &text), platform::E_UNEXPECTED);
  EXPECT_EQ(text, "Property no_such_name not found");
  EXPECT_EQ(TryCall("SetProperty", {Str("No_Such"), Variant::Int(1)}, nullptr, &text), platform::E_UNEXPECTED);
  // The message quotes the name in lower case although it was passed as No_Such: the name is
  // folded before it is looked up, and the folded form is what gets reported.
  EXPECT_EQ(text, "Property no_such not found");
}

TEST_F(APIObjectTest, GetPropertiesListsTheServerNamesThatMatch) {
  const std::string all = Utf8(Call("GetProperties", {Str("*")}));
  // Counts the lines that look like "c_name: value". Lines of another shape are let through; only
  // those starting with d_ or u_ are wrong here, d_ being the prefix the remote tests use for a
  // domain record (D_Backup).
  size_t lines = 0;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 2, "c_") == 0 && line.find(": ") != std::string::npos) ++lines;
    EXPECT_NE(line.compare(0, 2, "d_"), 0) << line;
    EXPECT_NE(line.compare(0, 2, "u_"), 0) << line;
  }
  EXPECT_GT(lines, 100u);
  EXPECT_NE(all.find("c_setting4099: "), std::string::npos);
  EXPECT_EQ(all.substr(all.size() - 2), "\r\n");
  ASSERT_TRUE(Bool("SetProperty", {Str("c_setting12"), Variant::Int(42)}));
  // Without a wildcard the pattern has to match a complete name, so the answer is this one line.
  // The value 42 was set just before to make the text predictable.
  EXPECT_EQ(Utf8(Call("GetProperties", {Str("c_setting12")})), "c_setting12: 42\r\n");
  // Case counts: the names are lower case.
  EXPECT_EQ(Utf8(Call("GetProperties", {Str("C_*")})), "");
}

TEST_F(APIObjectTest, SchedulesMoveThroughTheScheduleObject) {
  // The schedule object is created through its registered class. Without this call GetSchedule
  // fails, as ScheduleMembersFailWithoutTheClass shows.
  RegisterDomainAndScheduleClasses();
  Variant schedule = Call("GetSchedule", {Str("c_setting321")});
  ASSERT_EQ(schedule.type(), VarType::Object);
  std::array<uint8_t, 284> stored{};
  int32_t len = 284;
  ASSERT_EQ(GetConfigSetting(321, stored.data(), &len), 284);
  // The object's Data property is only an integer handle. Looking it up gives the very value the
  // object refers to, not a copy, which is why the Write further down changes what SetSchedule
  // stores without touching the object again.
  const std::shared_ptr<platform::ScheduleValue> value =
      platform::FindScheduleHandle(CallOn(schedule.objectValue(), "Data").intValue());
  ASSERT_TRUE(value);
  EXPECT_EQ(value->Read(), stored);

  // Written back under another identifier.
  platform::ScheduleValue::Bytes changed = stored;
  // The first and the last of the 284 bytes are changed, so a copy that starts late or ends early
  // would show up in the comparison.
  changed[0] ^= 1;
  changed[283] = 0x5A;
  value->Write(changed);
  // The schedule was read from setting 321 and is stored under 149. The bytes read back must
  // therefore have come through the object and cannot be the original setting.
  EXPECT_TRUE(Bool("SetSchedule", {Str("c_setting149"), schedule}));
  // The length is passed by pointer, so it is set to the buffer size again before the second read.
  len = 284;
  std::array<uint8_t, 284> back{};
  ASSERT_EQ(GetConfigSetting(149, back.data(), &len), 284);
  EXPECT_EQ(back, changed);
  // A value that is no schedule: Empty; a Schedule that is no object: false.
  EXPECT_TRUE(Call("GetSchedule", {Str("c_setting12")}).IsEmpty());
  EXPECT_FALSE(Bool("SetSchedule", {Str("c_setting149"), Variant::Int(5)}));
  // The argument is a real object this time, the server object itself, but it holds no schedule.
  // That gives a plain false, just like the number 5 above.
  EXPECT_FALSE(Bool("SetSchedule", {Str("c_setting149"), Variant::Object(api_.get())}));
  std::string text;
  // The schedule is valid here and only the name is bad. Unlike a bad schedule, a bad name is an
  // invocation error with a text.
  EXPECT_EQ(TryCall("SetSchedule", {Str("bad_name"), schedule}, nullptr, &text), platform::E_UNEXPECTED);
  EXPECT_EQ(text, "Property bad_name not found");
}

TEST_F(APIObjectTest, ScheduleMembersFailWithoutTheClass) {
  Variant result;
  EXPECT_EQ(TryCall("GetSchedule", {Str("c_setting321")}, &result), platform::REGDB_E_CLASSNOTREG);
  EXPECT_TRUE(result.IsEmpty());
  // No domain has been added, yet the answer is the missing class and not an unknown domain.
  // OpenDomain therefore needs the class registered whether or not the name exists.
  EXPECT_EQ(TryCall("OpenDomain", {Str("yes.example")}), platform::REGDB_E_CLASSNOTREG);
}

// ---- Domains --------------------------------------------------------------------------------------

class APIObjectDomains : public APIObjectTest {
protected:
  // Adds a domain through the library export, in the process state the server object works on as
  // well. The record is 1177 zero bytes, and the length passed must match that size. ASSERT_EQ
  // leaves only this helper on failure, so the calling test carries on.
  void Add(const std::string& name) {
    std::string rec(1177, '\0');
    ASSERT_EQ(AddDomain(name.c_str(), rec.data(), 1177), 0) << name;
  }
};

TEST_F(APIObjectDomains, ListCountIndexAndName) {
  // No domains: the one closing NUL character.
  EXPECT_EQ(Ansi(Call("GetDomainList")), std::string(1, '\0'));
  Add("a.com");
  Add("b.com");
  // Each name is followed by a semicolon and the whole text by one NUL character. The NUL is
  // appended as a character because a string literal passed to std::string would end before it.
  EXPECT_EQ(Ansi(Call("GetDomainList")), std::string("a.com;b.com;") + '\0');
  EXPECT_EQ(LastErr(), 0);
  EXPECT_EQ(Call("GetDomainCount").intValue(), 2);
  // Indexes count from 0 and the name is compared without regard to case, so B.COM finds the
  // second domain at 1.
  EXPECT_EQ(Call("GetDomainIndex", {Str("B.COM")}).intValue(), 1);
  EXPECT_EQ(Ansi(Call("GetDomain", {Variant::Int(1)})), "b.com");
  // An index past the end gives an empty text and leaves LastErr at 0, so a caller cannot tell the
  // end of the list by LastErr.
  EXPECT_EQ(Ansi(Call("GetDomain", {Variant::Int(7)})), "");
  EXPECT_EQ(LastErr(), 0);
}

TEST_F(APIObjectDomains, ListReadsAgainWhenTheListGrewMeanwhile) {
  Add("a.com");
  // Between the count and the read another writer adds long names, so the
  // buffer sized by the count is too small (-3 with the length needed).
  SetDomainListReadHookForTest([this] {
    // Runs between the count and the read. The list was "a.com;", 6 characters, and each new name
    // adds 44 characters and a semicolon, so it grows to 96 before the closing NUL.
    for (const char* n : {"a-rather-long-domain-name-number-one.example", "a-rather-long-domain-name-number-two.example"})
      Add(n);
  });
  const std::string list = Ansi(Call("GetDomainList"));
  // The hook captures this fixture. It has to be removed before the test ends, or a later read of
  // the list would call into an object that no longer exists.
  SetDomainListReadHookForTest(nullptr);
  EXPECT_EQ(list, std::string("a.com;a-rather-long-domain-name-number-one.example;"
                              "a-rather-long-domain-name-number-two.example;") +
                      '\0');
  EXPECT_EQ(LastErr(), 0);
}

TEST_F(APIObjectDomains, DeleteRenameAndPromote) {
  Add("a.com");
  Add("b.com");
  Add("c.com");
  EXPECT_TRUE(Bool("RenameDomain", {Str("c.com"), Str("d.com")}));
  EXPECT_FALSE(Bool("RenameDomain", {Str("zz.com"), Str("y.com")}));
  EXPECT_EQ(LastErr(), -1);
  // Deletes a.com by a name in different case. Deleting it again below gives -3, while renaming an
  // unknown domain gave -1, so the two members report a missing domain with different numbers.
  EXPECT_TRUE(Bool("DeleteDomain", {Str("A.com")}));
  EXPECT_EQ(Call("GetDomainCount").intValue(), 2);
  EXPECT_FALSE(Bool("DeleteDomain", {Str("a.com")}));
  EXPECT_EQ(LastErr(), -3);

  ClearCalls();
  // After the rename and the delete, b.com and d.com are left. Being primary means standing at
  // index 0, and the check on GetDomain(0) relies on that.
  EXPECT_TRUE(Bool("MakePrimaryDomain", {Str("d.com")}));
  EXPECT_EQ(Ansi(Call("GetDomain", {Variant::Int(0)})), "d.com");
  EXPECT_FALSE(Calls().empty());
  // Unknown: false, still saved and the services told; LastErr unchanged.
  Call("GetDomainIndex", {Str("none.example")});
  ClearCalls();
  const auto before = fs::last_write_time(Inst("config/settings.cfg"));
  EXPECT_FALSE(Bool("MakePrimaryDomain", {Str("unknown.example")}));
  EXPECT_FALSE(Calls().empty());
  // Greater or equal, because two writes close together may carry the same time stamp. The check
  // rules out an older file but does not prove by itself that a write took place.
  EXPECT_GE(fs::last_write_time(Inst("config/settings.cfg")), before);
  // The -1 comes from the GetDomainIndex call above, which was made so that a MakePrimaryDomain
  // that resets LastErr would be noticed.
  EXPECT_EQ(LastErr(), -1);
}

TEST_F(APIObjectDomains, OpenAndNewGoThroughTheDomainClass) {
  RegisterDomainAndScheduleClasses();
  Add("a.example");
  Add("yes.example");
  Variant opened = Call("OpenDomain", {Str("yes.example")});
  ASSERT_EQ(opened.type(), VarType::Object);
  EXPECT_EQ(LastErr(), 0);  // the index (1) reads as 0
  EXPECT_EQ(Ansi(CallOn(opened.objectValue(), "Name")), "yes.example");
  // Unbound: no token is handed on.
  EXPECT_EQ(CallOn(opened.objectValue(), "TokenHandle").intValue(), 0);
  // A domain that is not found gives an Empty result and not an object, and the failed index stays
  // in LastErr. Callers must test the type before they use the result.
  EXPECT_TRUE(Call("OpenDomain", {Str("no.example")}).IsEmpty());
  EXPECT_EQ(LastErr(), -1);
  // New always gives a new copy, saved only by its own Save.
  Variant made = Call("NewDomain", {Str("yes.new")});
  ASSERT_EQ(made.type(), VarType::Object);
  EXPECT_EQ(LastErr(), 0);
  EXPECT_EQ(Ansi(CallOn(made.objectValue(), "Name")), "yes.new");
  // A new domain exists only in its own object until it is saved. After Save it is appended behind
  // a.example (0) and yes.example (1), hence the index 2.
  EXPECT_EQ(Call("GetDomainIndex", {Str("yes.new")}).intValue(), -1);
  EXPECT_TRUE(CallOn(made.objectValue(), "Save").boolValue());
  EXPECT_EQ(Call("GetDomainIndex", {Str("yes.new")}).intValue(), 2);
}

// ---- Services ----------------------------------------------------------------------------------------

struct TriggerCase {
  const char* member;
  int32_t argument;  // -1: none
  // A kind letter, then four numbers in the order of PostServiceMessage's arguments: 3, 1234, -5,
  // 77 is recorded as {'M', 3, 1234, -5, 77}. The groupware case further down has 'R' for requests
  // whose answer counts.
  ServiceCall call;
};

// Most of the triggers share message 1280, so the service number and the fourth field tell them
// apart: ETRNNow and RemoteAccountNow both carry 1 there but go to services 0 and 1. A member's
// own argument always travels in the last field.
const TriggerCase kTriggers[] = {
    {"ConnectNow", -1, {'M', 2, 1290, 0, 0}},
    {"SpamCompactDB", -1, {'M', 0, 1440, 3, 0}},
    {"AntiSpamUpdate", -1, {'M', 2, 1280, 6, 0}},
    {"AntiVirusUpdate", -1, {'M', 2, 1280, 3, 0}},
    {"ETRNNow", 7, {'M', 0, 1280, 1, 7}},
    {"FTPSyncNow", 4, {'M', 2, 1280, 7, 4}},
    {"RemoteAccountNow", 5, {'M', 1, 1280, 1, 5}},
    {"RemoteServerWatchdogNow", -1, {'M', 2, 1280, 4, 0}},
    {"TaskEventNow", 9, {'M', 2, 1280, 5, 9}},
};

TEST_F(APIObjectTest, ServiceTriggersSendOneMessageEach) {
  // Leaves -1 in LastErr before any trigger runs. The check at the end of the test still expects
  // it, so neither the triggers nor the refused calls may touch the last result.
  Call("GetDomainIndex", {Str("none.example")});
  for (const TriggerCase& c : kTriggers) {
    SCOPED_TRACE(c.member);
    ClearCalls();
    if (c.argument < 0)
      Call(c.member);
    else
      Call(c.member, {Variant::Int(c.argument)});
    // The whole list is compared, so a second message would fail the case just as a wrong one
    // would.
    EXPECT_EQ(Calls(), std::vector<ServiceCall>{c.call});
  }
  ClearCalls();
  Call("PostServiceMessage", {Variant::Int(3), Variant::Int(1234), Variant::Int(-5), Variant::Int(77)});
  EXPECT_EQ(Calls(), (std::vector<ServiceCall>{{'M', 3, 1234, -5, 77}}));
  // Texts convert to the Integer parameters; other text does not.
  ClearCalls();
  Call("ETRNNow", {Str("12")});
  EXPECT_EQ(Calls(), (std::vector<ServiceCall>{{'M', 0, 1280, 1, 12}}));
  EXPECT_EQ(TryCall("ETRNNow", {Str("twelve")}), platform::DISP_E_TYPEMISMATCH);
  // A missing argument and one that cannot be converted are told apart by their error codes.
  EXPECT_EQ(TryCall("ETRNNow", {}), platform::DISP_E_PARAMNOTOPTIONAL);
  EXPECT_EQ(LastErr(), -1);
}

// The DNS check resolves a fixed name through the configured servers; its
// argument is not used locally.
TEST_F(APIObjectTest, CheckDNSServerAsksTheConfiguredServers) {
  testsupport::TempDir dir("tolvane-dnsmasq");
  dnstest::Dnsmasq dnsmasq(dir.path());
  ASSERT_TRUE(dnsmasq.ok()) << dnsmasq.error();
  SetDNSResolverConfig(dnsmasq.address(), 2, false, 1);
  // The address passed is not the one dnsmasq listens on. The check still succeeds and the fixed
  // host name turns up in the dnsmasq log, which proves that the configured server was asked.
  EXPECT_TRUE(Bool("CheckDNSServer", {Str("198.51.100.1")}));
  EXPECT_NE(dnsmasq.QueriesAfter(0, kDNSResolutionTestHost).size(), 0u);
  platform::UdpSocket idle;
  // A bound socket that nobody reads from: the query is accepted by the system but never answered,
  // so the check has to give up by itself.
  ASSERT_EQ(idle.Bind("127.0.0.1", 0), 0);
  SetDNSReplyWaitScaleForTest(100);
  SetDNSResolverConfig("127.0.0.1:" + std::to_string(idle.LocalPort()), 1, false, 1);
  EXPECT_FALSE(Bool("CheckDNSServer", {Str("")}));
  // The wait scale and the resolver settings live outside the fixture, so both are set again here.
  // Otherwise later lookups would still go to the idle socket's port.
  SetDNSReplyWaitScaleForTest(0);
  SetDNSResolverConfig("", 3, false, 1);
}

// ---- The database back end ---------------------------------------------------------------------

class APIObjectDatabase : public APIObjectTest {
protected:
  void TearDown() override {
    // The library is let go before the base fixture finishes, so that no test starts with a back
    // end left loaded by the one before it.
    UnloadDatabaseLibrary();
    APIObjectTest::TearDown();
  }
  void InstallFakeBackEnd() {
    fs::copy_file(testsupport::BuildDir() + "/fakes/db.so", Inst("db.so"), fs::copy_options::overwrite_existing);
    // The fake runs inside this process, so it sees the variable set here. It is overwritten each
    // time because every test has its own installation folder, and it must be set before the fake
    // is first called.
    setenv("TOLVANE_FAKEDB_LOG", Inst("db.log").c_str(), 1);
  }
  // Returns the back-end calls since the last time, one line each with tab-separated arguments.
  // DBDoneConnection and DBLoadConfig are left out so that the expected lists hold only the calls
  // that matter; a test that needs those must read db.log itself.
  std::vector<std::string> BackEndCalls() {
    std::vector<std::string> out;
    std::istringstream in(testsupport::ReadWholeFile(Inst("db.log")));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("DBDoneConnection", 0) != 0 && line.rfind("DBLoadConfig", 0) != 0) out.push_back(line);
    // Removing the log is what makes the next call return only newer lines. When nothing was
    // logged in between, the missing file reads as an empty list, and the "nothing touched" check
    // below depends on that.
    fs::remove(Inst("db.log"));
    return out;
  }
};

TEST_F(APIObjectDatabase, CreateAndDropTablesInOrderAndPutTheConnectionBack) {
  InstallFakeBackEnd();
  ASSERT_TRUE(LoadDatabaseLibrary());
  CallDBSetConnection("kept");
  // Throws away the lines written by the preparation, so the next list holds only what
  // CreateTables did. The same is done after each later CallDBSetConnection.
  BackEndCalls();

  EXPECT_TRUE(Bool("CreateTables", {Variant::Int(0), Str("dir.db")}));
  EXPECT_EQ(GetText(97), "dir.db");
  // For service 0 the new connection stays in force: no DBGetConnection before and no second
  // DBSetConnection after. That is why the test has to set "kept" again before the next case.
  EXPECT_EQ(BackEndCalls(), (std::vector<std::string>{"DBSetConnection\tdir.db", "DBCreateTables"}));

  CallDBSetConnection("kept");
  BackEndCalls();
  EXPECT_TRUE(Bool("CreateTables", {Variant::Int(0x101), Str("log.db")}));  // low 8 bits: 1
  EXPECT_EQ(GetText(107), "log.db");
  // For the log tables the current connection is read first, the new one is used for the creation
  // and the old one is put back last. In another order the back end would be left on log.db.
  EXPECT_EQ(BackEndCalls(), (std::vector<std::string>{"DBGetConnection\t256", "DBSetConnection\tlog.db",
                                                     "DBCreateLogTables", "DBSetConnection\tkept"}));

  // DropTables takes no connection; it uses the one that CreateTables stored, dir.db from setting
  // 97 here and log.db from setting 107 below.
  EXPECT_TRUE(Bool("DropTables", {Variant::Int(0)}));
  EXPECT_EQ(BackEndCalls(), (std::vector<std::string>{"DBGetConnection\t256", "DBSetConnection\tdir.db",
                                                     "DBDropTables", "DBSetConnection\tkept"}));
  EXPECT_TRUE(Bool("DropTables", {Variant::Int(1)}));
  EXPECT_EQ(BackEndCalls(), (std::vector<std::string>{"DBGetConnection\t256", "DBSetConnection\tlog.db",
                                                     "DBDropLogTables", "DBSetConnection\tkept"}));
  // The challenge database keeps its connection in the antispam settings.
  EXPECT_TRUE(Bool("CreateTables", {Variant::Int(3), Str("challenge.db")}));
  // The challenge calls are given their connection as an argument, so the current connection is
  // neither read nor switched.
  EXPECT_EQ(BackEndCalls(), (std::vector<std::string>{"DBChallengeCreateTables\tchallenge.db"}));
  EXPECT_EQ(NeighbourHooks().GetSpamChallengeConnection(), "challenge.db");
  EXPECT_TRUE(Bool("DropTables", {Variant::Int(3)}));
  EXPECT_EQ(BackEndCalls(), (std::vector<std::string>{"DBChallengeDropTables\tchallenge.db"}));

  // Other services: false, nothing touched.
  ClearCalls();
  EXPECT_FALSE(Bool("CreateTables", {Variant::Int(5), Str("x")}));
  EXPECT_FALSE(Bool("DropTables", {Variant::Int(4)}));
  EXPECT_EQ(BackEndCalls(), std::vector<std::string>{});
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(LastErr(), 0);
}

TEST_F(APIObjectDatabase, WithoutTheBackEndOnlyTheGroupwareTablesAreTried) {
  ClearCalls();
  EXPECT_FALSE(Bool("CreateTables", {Variant::Int(0), Str("dir.db")}));
  // The connection setting is left alone when no back end can be loaded, so a failed CreateTables
  // does not redirect the directory database.
  EXPECT_NE(GetText(97), "dir.db");
  EXPECT_FALSE(Bool("CheckDBConnection", {Str("x")}));
  EXPECT_FALSE(Bool("MigrateDatabase", {Str("a"), Str("b"), Str(""), Variant::Int(0)}));
  EXPECT_FALSE(Bool("ConvertStorage", {Variant::Bool(true)}));
  EXPECT_TRUE(Calls().empty());
  // The groupware service makes its own tables: the calendar connection is
  // saved and the service asked (here nothing answers, so false).
  EXPECT_FALSE(Bool("CreateTables", {Variant::Int(2), Str("calendar\\gw.db")}));
  // Both requests go to service 4 with message 1280 and differ only in the fourth field, 0 and
  // then 3841.
  EXPECT_EQ(Calls(), (std::vector<ServiceCall>{{'R', 4, 1280, 0, 0}, {'R', 4, 1280, 3841, 0}}));
  // Loads the settings afresh, so the comparison below sees the saved connection and not a value
  // that merely stayed in memory.
  LoadCalendarSettings();
  EXPECT_EQ(GetCalendarSettings().connectionString, "calendar\\gw.db");
}

TEST_F(APIObjectDatabase, CheckMigrateAndConvertCallTheBackEnd) {
  InstallFakeBackEnd();
  const std::string longText(300, 'x');
  // Nobody has called LoadDatabaseLibrary here, so the member loads the back end by itself. The
  // text of 300 characters reaches it cut to 255, as the first log check shows.
  EXPECT_TRUE(Bool("CheckDBConnection", {Str(longText)}));
  EXPECT_TRUE(Bool("MigrateDatabase", {Str("src"), Str("dst"), Str("log.txt"), Variant::Int(3)}));
  // ConvertStorage has no connection argument and takes it from setting 97, so that must be filled
  // first. The last log check wants DBSetConnection directly before DBConvertStorage.
  ASSERT_TRUE(Bool("SetProperty", {Str("c_setting97"), Str("dir.db")}));
  EXPECT_TRUE(Bool("ConvertStorage", {Variant::Bool(true)}));
  // Reads the raw log because BackEndCalls would filter out the DBLoadConfig line that is checked
  // here.
  const std::string log = testsupport::ReadWholeFile(Inst("db.log"));
  EXPECT_NE(log.find("DBCheckConnection\t" + std::string(255, 'x') + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("DBMigrateDatabase\tsrc\tdst\tlog.txt\t3\n"), std::string::npos) << log;
  EXPECT_NE(log.find("DBLoadConfig\t" + InstSys() + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("DBSetConnection\tdir.db\nDBConvertStorage\t1"), std::string::npos) << log;
}

// ---- Tools ------------------------------------------------------------------------------------------

struct HookRecord {
  // Guards the appends in Add. The test reads and clears the lines without it, which relies on the
  // member calls having returned and no hook still running.
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(std::string s) {
    std::lock_guard<std::mutex> g(mu);
    lines.push_back(std::move(s));
  }
};
// At namespace scope so that the hook lambdas can reach it without a capture. It keeps its lines
// between tests, so a test that uses it clears it first.
HookRecord g_hooks;

TEST_F(APIObjectTest, StatisticsAndMigrationReachTheirHooksWithEveryArgument) {
  g_hooks.lines.clear();
  NeighbourHooks().BuildUserStatisticsReport = [](const std::string& from, const std::string& to,
                                                  const std::string& filter, const std::string& file, bool perDay) {
    // Each report call adds two lines, its arguments and then the file name. Arguments are thus at
    // indexes 0 and 2 and file names at 1 and 3.
    g_hooks.Add(from + "|" + to + "|" + filter + "|" + (perDay ? "days" : "total"));
    g_hooks.Add(file);
    return SaveStringToFile(std::string("report \xE9 ") + (perDay ? "1" : "0"), file);
  };
  NeighbourHooks().RequestMessageMigration = [](bool single, const std::string& user, const std::string& pass,
                                                const std::string& domain, const std::string& bulk, bool accounts) {
    g_hooks.Add(std::string(single ? "1" : "0") + "|" + user + "|" + pass + "|" + domain + "|" + bulk + "|" +
                (accounts ? "accounts" : "messages"));
    // The user name alone decides the result, so one call can be made to succeed and the other to
    // fail.
    return user == "ok";
  };
  NeighbourHooks().FinishMigration = [] { return 1; };

  EXPECT_EQ(Ansi(Call("GetUserStatistics", {Str("2024-01-01"), Str("2024-01-31"), Str("*@a.com")})), "report \xE9 0");
  EXPECT_EQ(Ansi(Call("GetUserStatisticsDays", {Str("f"), Str("t"), Str("")})), "report \xE9 1");
  ASSERT_EQ(g_hooks.lines.size(), 4u);
  EXPECT_EQ(g_hooks.lines[0], "2024-01-01|2024-01-31|*@a.com|total");
  EXPECT_EQ(g_hooks.lines[2], "f|t||days");
  // The report file is read and deleted.
  std::string content;
  // The hook wrote this file and the member returned its content, so a failed read here means the
  // member deleted it afterwards.
  EXPECT_FALSE(TryLoadFileToString(g_hooks.lines[1], content));
  EXPECT_EQ(g_hooks.lines[1].substr(g_hooks.lines[1].size() - 4), ".tmp");

  EXPECT_TRUE(Bool("Migration_MigrateMessages", {Variant::Bool(true), Str("ok"), Str("pw"), Str("d.com"), Str("bulk")}));
  EXPECT_FALSE(Bool("Migration_MigrateMessagesAccounts", {Variant::Bool(false), Str("no"), Str("pw2"), Str("b2")}));
  EXPECT_EQ(g_hooks.lines[4], "1|ok|pw|d.com|bulk|messages");
  // The accounts form has no domain parameter, so the shared hook receives an empty one, seen as
  // the gap between pw2 and b2.
  EXPECT_EQ(g_hooks.lines[5], "0|no|pw2||b2|accounts");
  EXPECT_EQ(Call("Migration_Finish").intValue(), 1);
  // From here on the real routines answer again. Besides freeing later tests from the lambdas,
  // this is what the remaining checks need: Migration_Finish gives 2 now, where the hook gave 1.
  ResetNeighbourHooks();
  // Delivery's report again (no account read: the header and the closing
  // lines); everything migrated.
  const std::string report = Ansi(Call("GetUserStatistics", {Str(""), Str(""), Str("")}));
  EXPECT_EQ(report.substr(0, 18), "[Domain],[Alias],[");
  EXPECT_TRUE(report.ends_with("\r\n-,-,0,0,0,0,0,0,,,,0,0,,,\r\n*,*,0,0,0,0,0,0,,,,0,0,,,\r\n")) << report;
  EXPECT_EQ(Call("Migration_Finish").intValue(), 2);
  // No step is due after a version newer than every threshold.
  EXPECT_TRUE(Bool("ProcessUpgradeTasks", {Str("99.0")}));
  EXPECT_EQ(LastErr(), 0);
}

// The migration members and the counters settings on the delivery
// subsystem's own routines: accounts queued in migrate.dat, the POP3
// service told on the fake host, its counters block read by ids 375-381.
TEST_F(APIObjectTest, MigrationMembersAndCountersReachThePOP3Service) {
  // Builds the counters block: five little-endian 32-bit numbers, 20 to 24, at offsets 0, 4, 8, 12
  // and 16, and a double at offset 24. Only the low byte of each number is set, the others staying
  // zero.
  std::string counters(kMigrationCountersSize, '\0');
  for (int i = 0; i < 5; ++i) counters[size_t(4 * i)] = char(20 + i);
  platform::DoubleField{24}.Set(platform::RecordSpan(reinterpret_cast<uint8_t*>(counters.data()), counters.size()),
                                25569.0 + 1.5);  // 1970-01-02 12:00
  install_.Put("counters.bin", counters);
  testsupport::FakeService fake(Inst("run"), {"HalvorenPOP3"}, {"--migration", install_.Lx("counters.bin")});
  ASSERT_TRUE(fake.Started()) << fake.Error();

  EXPECT_TRUE(Bool("Migration_MigrateMessages",
                   {Variant::Bool(false), Str(""), Str(""), Str("d.test"), Str("ann:pw1\n\n  \nbob:pw2:bob@e.test\n")}));
  EXPECT_TRUE(Bool("Migration_MigrateMessagesAccounts", {Variant::Bool(true), Str("cy@c.test"), Str("pw3"), Str("")}));
  EXPECT_EQ(Call("Migration_Finish").intValue(), 1) << "cy waits for its account";
  EXPECT_EQ(fake.WaitForLines(3), (std::vector<std::string>{"HalvorenPOP3 post 1536 3 0", "HalvorenPOP3 post 1536 1 0",
                                                             "HalvorenPOP3 post 1536 1 0"}));
  const std::string list = testsupport::ReadWholeFile(Inst("config/migrate.dat"));
  // One fixed record of 256 bytes per account, so they start at 0, 256 and 512. Within a record
  // the user text begins at 1, the state is at 128 and the address text begins at 130.
  ASSERT_EQ(list.size(), 3 * size_t(256));
  EXPECT_EQ(list.substr(1, 3), "ann");
  EXPECT_EQ(list.substr(130, 10), "ann@d.test");
  EXPECT_EQ(list.substr(256 + 130, 10), "bob@e.test");
  EXPECT_EQ(list.substr(512 + 130, 9), "cy@c.test");
  EXPECT_EQ(std::string(1, list[512 + 128]), std::string(1, '\0')) << "state 0: the account is to be created";

  // Counters: zero while migration is off, the service's block once on.
  EXPECT_EQ(GetInt(375), 0);
  // Setting 365 switches migration on. Before this the counters read 0 even though the service
  // already holds its block.
  ASSERT_EQ(SetInt(365, 1, 1), 0);
  // Identifier 375 + n reads the nth number of the block, so 377 gives 22.
  for (int32_t id = 375; id <= 379; ++id) EXPECT_EQ(GetInt(id), 20 + id - 375) << id;
  // The block holds the date as 25569 + 1.5 days, where 25569 is 1970-01-01 counted from
  // 1899-12-30. The setting gives it as seconds since 1970: 1.5 * 86400 = 129600.
  EXPECT_EQ(GetInt(380), 129600);
  EXPECT_EQ(fake.WaitForLines(5).back(), "HalvorenPOP3 migration");
}

TEST_F(APIObjectTest, DomainNamesConvertToAndFromTheirASCIIForm) {
  // "bücher.example": the UTF-8 bytes come back one character per byte.
  const std::string utf8 = "b\xC3\xBC" "cher.example";
  EXPECT_EQ(Ansi(Call("IDNToUTF8", {Str("xn--bcher-kva.example")})), utf8);
  // The argument is the UTF-8 text widened one byte to one character, the same form IDNToUTF8
  // returns, so the two members can be chained.
  EXPECT_EQ(Ansi(Call("UTF8ToIDN", {Variant::String(platform::AnsiToWide(utf8))})), "xn--bcher-kva.example");
  EXPECT_EQ(Ansi(Call("UTF8ToIDN", {Str("plain.example")})), "plain.example");
  // idn2 agrees.
  platform::ProcessOptions options;
  // The literal is split because the c of "cher" is a hexadecimal digit and would otherwise be
  // read as part of the \xBC escape.
  options.argv = {"/usr/bin/idn2", "b\xC3\xBC" "cher.example"};
  std::string out;
  int code = -1;
  ASSERT_EQ(platform::RunAndCapture(options, 10000, out, code), platform::RunOutcome::Finished);
  EXPECT_EQ(out, "xn--bcher-kva.example\n");
  const std::string ips = Ansi(Call("GetLocalIPs"));
  ASSERT_FALSE(ips.empty());
  EXPECT_EQ(ips.back(), ';');
}

TEST_F(APIObjectTest, ServiceRequestsAndTheirReplies) {
  testsupport::FakeService fake(Inst("run"), {"HalvorenSMTP", "HalvorenIM", "HalvorenControl"},
                                {"--reply", "AuthorizeFolder=1", "--reply", "Delete=256", "--reply", "List=l\xC3\xA9",
                                 "--reply", "GLList=g\xC3\xA9", "--reply", "SyncMLPush=s\xC3\xA9", "--reply",
                                 "SMSHTTP=-1", "--reply", "GLSet=", "--reply", "SIPReferCall=x"});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  EXPECT_TRUE(Bool("QuarantineAuthorize", {Str("folder")}));
  EXPECT_FALSE(Bool("QuarantineDelete", {Str("o"), Str("s"), Str("f")}));  // 256: low 8 bits zero
  EXPECT_EQ(Utf8(Call("QuarantineList", {Str("o"), Str("fl"), Variant::Int(10), Variant::Int(-2)})), "l\xC3\xA9");
  EXPECT_EQ(Utf8(Call("GLList", {Str("e"), Str("fl"), Variant::Int(1), Variant::Int(2)})), "g\xC3\xA9");
  // No reply is configured for AddItem, the command this member sends, so the fake's default
  // answer is used, and it reads as true.
  EXPECT_TRUE(Bool("QuarantineAdd", {Str("r"), Str("e"), Str("s")}));
  EXPECT_TRUE(Bool("QuarantineSet", {Str("r"), Str("e"), Str("s")}));
  // An empty reply reads as false. So does the "x" given to SIPReferCall below: a local service
  // answer that is no number is no error, whereas such a reply from a remote server fails the
  // call.
  EXPECT_FALSE(Bool("GLSet", {Str("v"), Str("e"), Str("s")}));
  EXPECT_TRUE(Bool("GLAdd", {Str("v"), Str("e"), Str("s")}));
  EXPECT_TRUE(Bool("GLDelete", {Str("v"), Str("e"), Str("s")}));
  EXPECT_FALSE(Bool("SIPReferCall", {Str("o"), Str("n")}));
  EXPECT_TRUE(Bool("SMSHTTP", {Str("http-text")}));
  // A true Boolean argument is sent as -1, and the default used in the call above as 0, as the two
  // SMSHTTP lines of the expected log show.
  EXPECT_TRUE(Bool("SMSHTTP", {Str("h2"), Variant::Bool(true)}));
  // Not decoded from UTF-8: one character per byte.
  EXPECT_EQ(Ansi(Call("SyncMLPush", {Str("1"), Str("2"), Str("3"), Str("4")})), "s\xC3\xA9");
  const std::vector<std::string> lines = fake.WaitForLines(13);
  // The host logs the name and all seven parameter fields; those a service
  // does not take are empty.
  const std::vector<std::string> expected = {
      "HalvorenSMTP call 4107 AuthorizeFolder;folder;;;;;;",
      "HalvorenSMTP call 4107 Delete;o;s;f;;;;",
      "HalvorenSMTP call 4107 List;o;fl;10;-2;;;",
      "HalvorenSMTP call 4107 GLList;e;fl;1;2;;;",
      "HalvorenSMTP call 4107 AddItem;r;e;s;;;;",
      "HalvorenSMTP call 4107 SetItem;r;e;s;;;;",
      "HalvorenSMTP call 4107 GLSet;v;e;s;;;;",
      "HalvorenSMTP call 4107 GLAdd;v;e;s;;;;",
      "HalvorenSMTP call 4107 GLDelete;v;e;s;;;;",
      "HalvorenIM call 4111 SIPReferCall;o;n;;;;;",
      "HalvorenControl call 4112 SMSHTTP;http-text;0;;;;;",
      "HalvorenControl call 4112 SMSHTTP;h2;-1;;;;;",
      "HalvorenControl call 4112 SyncMLPush;1;2;3;4;;;",
  };
  // Three services write to the log, so the order between their lines is not relied on. Both lists
  // are sorted, and only the set of lines is compared.
  std::vector<std::string> sorted = lines, want = expected;
  std::sort(sorted.begin(), sorted.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sorted, want);
  EXPECT_EQ(LastErr(), 0);
}

TEST_F(APIObjectTest, ServiceRequestsWithoutAServiceAnswerFalseOrEmpty) {
  // With no service running the members still complete normally: Boolean ones answer false and
  // text ones an empty text.
  EXPECT_FALSE(Bool("QuarantineAuthorize", {Str("f")}));
  EXPECT_EQ(Ansi(Call("QuarantineList", {Str("o"), Str(""), Variant::Int(1), Variant::Int(0)})), "");
  EXPECT_FALSE(Bool("SMSHTTP", {Str("x")}));
  EXPECT_EQ(Ansi(Call("SyncMLPush", {Str(""), Str(""), Str(""), Str("")})), "");
}

TEST_F(APIObjectTest, FolderAndFileListsDeleteFilesAndMessages) {
  install_.Put("inst/tree/one.txt", "1");
  install_.Put("inst/tree/sub/two.txt", "2");
  install_.Put("inst/tree/sub/deeper/three.eml", "3");
  const std::string tree = InstSys("tree") + "\\";
  // Every entry is a full path closed by a backslash and CR LF. The file lists below close their
  // file names with a backslash as well, so a caller has to strip it before opening a file.
  EXPECT_EQ(Ansi(Call("GetFolderList", {Str(InstSys("tree")), Variant::Bool(true)})),
            tree + "sub\\\r\n" + tree + "sub\\deeper\\\r\n");
  EXPECT_EQ(Ansi(Call("GetFolderList", {Str(InstSys("tree")), Variant::Bool(false)})), tree + "sub\\\r\n");
  EXPECT_EQ(Ansi(Call("GetFileList", {Str(tree), Variant::Bool(true)})),
            tree + "one.txt\\\r\n" + tree + "sub\\deeper\\three.eml\\\r\n" + tree + "sub\\two.txt\\\r\n");
  EXPECT_EQ(Ansi(Call("GetFileList", {Str(tree), Variant::Bool(false)})), tree + "one.txt\\\r\n");
  // An empty folder name gives an empty list and is not taken as some root or current folder.
  EXPECT_EQ(Ansi(Call("GetFileList", {Str(""), Variant::Bool(true)})), "");
  EXPECT_EQ(Ansi(Call("GetFileList", {Str(InstSys("missing")), Variant::Bool(true)})), "");

  // A folder that does not exist counts as success, so true does not tell the caller that anything
  // was deleted.
  EXPECT_TRUE(Bool("DeleteFiles", {Str(InstSys("missing")), Str(".txt"), Variant::Bool(true), Variant::Int(0)}));
  EXPECT_TRUE(Bool("DeleteFiles", {Str(tree), Str(".txt"), Variant::Bool(true), Variant::Int(0)}));
  EXPECT_FALSE(fs::exists(Inst("tree/one.txt")));
  EXPECT_FALSE(fs::exists(Inst("tree/sub/two.txt")));
  EXPECT_TRUE(fs::exists(Inst("tree/sub/deeper/three.eml")));

  install_.Put("inst/msg.eml",
               "Subject: x\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nline \xC3\xA9 one\r\nline two\r\n");
  // The body has two lines, and the final argument 1 limits the answer to the first. The UTF-8
  // bytes of the message arrive as decoded text, which is why the check uses Utf8 here.
  EXPECT_EQ(Utf8(Call("GetMessageContent", {Str(InstSys("msg.eml")), Str(""), Variant::Int(0), Variant::Int(1)})),
            "line \xC3\xA9 one\r\n");
  EXPECT_EQ(Utf8(Call("GetMessageContent", {Str(InstSys("none.eml")), Str(""), Variant::Int(0), Variant::Int(0)})),
            "");

  // The length 6 is given because the data starts with a zero byte, which would otherwise end the
  // string at once. The six bytes make two groups of three: 00 01 FF gives "AAH/" and "xyz" gives
  // "eHl6".
  install_.Put("inst/bin.dat", std::string("\x00\x01\xFFxyz", 6));
  EXPECT_TRUE(Bool("Base64FileEncode", {Str(InstSys("bin.dat")), Str(InstSys("bin.b64"))}));
  EXPECT_EQ(testsupport::ReadWholeFile(Inst("bin.b64")), "AAH/eHl6\r\n");
  EXPECT_FALSE(Bool("Base64FileEncode", {Str(InstSys("nothing.dat")), Str(InstSys("x.b64"))}));
  EXPECT_EQ(LastErr(), 0);
}

// ---- The SyncML cipher ------------------------------------------------------------------------------

// openssl's DES (legacy provider) over the padded data, as Base64.
std::string OpensslCipher(const std::string& key, const std::string& padded) {
  testsupport::TempDir dir("tolvane-des");
  dir.Put("in", padded);
  std::string hex;
  const std::string md5 = MD5OfString(key, true);
  platform::ProcessOptions options;
  // The DES key is the first 8 bytes of the MD5 of the key text, passed as 16 hexadecimal digits.
  // The caller has padded the data, hence -nopad. OpenSSL 3 keeps single DES in its legacy
  // provider, and naming that one stops the default provider from loading by itself, so both are
  // named.
  options.argv = {"/usr/bin/openssl", "enc", "-des-ecb", "-nopad", "-K", md5.substr(0, 16), "-provider", "legacy",
                  "-provider", "default", "-in", dir.Lx("in"), "-out", dir.Lx("out")};
  std::string out;
  int code = -1;
  // "?" is not a Base64 character, so a failed openssl run cannot be mistaken for a real cipher
  // text or for the empty text that CryptData gives on bad input.
  if (platform::RunAndCapture(options, 10000, out, code) != platform::RunOutcome::Finished || code != 0) return "?";
  return Base64EncodeText(testsupport::ReadWholeFile(dir.Lx("out")));
}

TEST_F(APIObjectTest, CryptDataMatchesDesInECBMode) {
  struct Case {
    const char* key;
    std::string data;
  };
  // Lengths around the 8-byte block: empty, exactly one block, shorter than a block, and 17 bytes,
  // which spill into a third. One case pairs an empty key with a byte outside ASCII.
  const Case cases[] = {{"secret", ""}, {"secret", "12345678"}, {"k", "hello"}, {"", "x\xE9y"}, {"long key text", std::string(17, 'z')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    // Always 1 to 8 and never 0: "hello" gets three bytes of value 3, while "12345678" gets a
    // whole extra block of eight bytes of value 8. Decoding can therefore always take the count
    // from the last byte.
    const size_t pad = 8 - c.data.size() % 8;
    const std::string padded = c.data + std::string(pad, char(pad));
    const Variant encoded = Call("CryptData", {Str("SYNCML-DES"), Variant::String(platform::AnsiToWide(c.key)),
                                               Variant::String(platform::AnsiToWide(c.data)), Variant::Bool(true)});
    EXPECT_EQ(Ansi(encoded), OpensslCipher(c.key, padded));
    const Variant decoded = Call("CryptData", {Str("SYNCML-DES"), Variant::String(platform::AnsiToWide(c.key)),
                                               encoded, Variant::Bool(false)});
    EXPECT_EQ(Ansi(decoded), c.data);
  }
  // Empty data is one block of eight padding characters.
  EXPECT_EQ(Ansi(Call("CryptData", {Str("SYNCML-DES"), Str("k"), Str(""), Variant::Bool(true)})).size(), 12u);
  // Eight bytes and a full block of padding make 16 bytes, which Base64 turns into 24 characters.
  // The empty text above makes 8 bytes and so 12 characters.
  EXPECT_EQ(Ansi(Call("CryptData", {Str("SYNCML-DES"), Str("k"), Str("12345678"), Variant::Bool(true)})).size(), 24u);
  // Bad input: an empty text, never an error.
  EXPECT_EQ(Ansi(Call("CryptData", {Str("syncml-des"), Str("k"), Str("x"), Variant::Bool(true)})), "");
  EXPECT_EQ(Ansi(Call("CryptData", {Str("SYNCML-DES"), Str("k"), Str("not base64 !"), Variant::Bool(false)})), "");
  // "AAAA" is valid Base64 but decodes to 3 bytes, which is not a whole cipher block. The empty
  // text below has no block at all to take the padding from.
  EXPECT_EQ(Ansi(Call("CryptData", {Str("SYNCML-DES"), Str("k"), Str("AAAA"), Variant::Bool(false)})), "");
  EXPECT_EQ(Ansi(Call("CryptData", {Str("SYNCML-DES"), Str("k"), Str(""), Variant::Bool(false)})), "");
  EXPECT_EQ(LastErr(), 0);
}

}  // namespace
