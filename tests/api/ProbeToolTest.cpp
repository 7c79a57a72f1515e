// tolvane-probe, the test-support command: property lookups and the text
// search on an installation with and without the shipped constants file,
// template applies of each record kind, and bad use.
#include <sched.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ApiTestSupport.h"
#include "api/apivariables.h"
#include "core/AccountRecord.h"
#include "core/CommonRoutines.h"
#include "core/TemplateUnit.h"
#include "support/ToolSupport.h"

namespace {

using apitest::ApiTest;
using testsupport::RunBuiltTool;
namespace fs = std::filesystem;

class ProbeTool : public ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    ResetAPIVariablesForTest();
    InitInstallation();
  }
  void TearDown() override {
    ResetAPIVariablesForTest();
    ApiTest::TearDown();
  }
  void InstallShippedFile() {
    fs::create_directories(install_.Lx("api/c"));
    fs::copy_file(testsupport::BuildDir() + "/lib/api/c/apiconst.h", install_.Lx("api/c/apiconst.h"));
  }
  testsupport::ToolResult Probe(const std::vector<std::string>& args) {
    std::vector<std::string> all = {InstallArg()};
    all.insert(all.end(), args.begin(), args.end());
    return RunBuiltTool("tolvane-probe", all);
  }
};

TEST_F(ProbeTool, PropertyPrintsIdentifierKindAndIndex) {
  InstallShippedFile();
  // The same lookups in this process give the expected lines.
  const char* found[] = {"C_Backup", "ra_backup", "U_TYPE", "d_backup", "4097", "248", "0x1001"};
  for (const char* text : found) {
    SCOPED_TRACE(text);
    const TAPIResolution r = ResolveAPIVariable({text, std::nullopt}, TAPIValueType::None);
    ASSERT_FALSE(r.Failed());
    ASSERT_GE(r.index, 0);
    const testsupport::ToolResult t = Probe({"property", text});
    EXPECT_EQ(t.code, 0) << t.err;
    EXPECT_EQ(t.out, std::to_string(r.identifier) + " " + std::to_string(int(r.kind)) + " " +
                         std::to_string(r.index) + "\n");
    EXPECT_EQ(t.err, "");
  }
  const testsupport::ToolResult named = Probe({"property", "RA_Backup"});
  EXPECT_EQ(named.out.substr(0, 6), "248 2 ");
  const testsupport::ToolResult empty = Probe({"property", ""});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "0 2 -1\n") << "an empty text is identifier 0, read as text";

  const std::pair<const char*, const char*> misses[] = {
      {"No_Such_Name", "Property no_such_name not found\n"},
      {"99999", "Property 99999 not found\n"},
      {"U_Type ", "Property u_type  not found\n"},
  };
  for (const auto& [text, error] : misses) {
    const testsupport::ToolResult t = Probe({"property", text});
    EXPECT_EQ(t.code, 1) << text;
    EXPECT_EQ(t.out, "") << text;
    EXPECT_EQ(t.err, error);
  }
}

TEST_F(ProbeTool, WithoutAConstantsFileEveryNameFails) {
  const testsupport::ToolResult t = Probe({"property", "U_Type"});
  EXPECT_EQ(t.code, 1);
  EXPECT_EQ(t.err, "Property u_type not found\n");
  const testsupport::ToolResult l = Probe({"locate", "u_"});
  EXPECT_EQ(l.code, 0);
  EXPECT_EQ(l.out, "");
}

TEST_F(ProbeTool, LocatePrintsTheMatchingLinesAsTheyAre) {
  InstallShippedFile();
  const testsupport::ToolResult t = Probe({"locate", "ra_backup"});
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, "  RA_Backup = 248, // string\r\n");
  EXPECT_EQ(Probe({"locate", "U_B?ckup ="}).out, "  U_Backup = 6, // string\r\n");
  EXPECT_EQ(Probe({"locate", "no line holds this"}).out, "");
  install_.Put("api/c/apiconst.h", "First = 1; // SMTP\nsecond line\r\nthird smtp = 3; // x\n");
  EXPECT_EQ(Probe({"locate", "smtp"}).out, "First = 1; // SMTP\r\nthird smtp = 3; // x\r\n");
}

TEST_F(ProbeTool, BadUseAndAFailedInit) {
  const std::vector<std::vector<std::string>> badUse = {
      {},
      {InstallArg()},
      {InstallArg(), "unknown", "x"},
      {InstallArg(), "property"},
      {InstallArg(), "property", "a", "b"},
      {InstallArg(), "locate"},
      {InstallArg(), "template", "domain", "x", "in"},
  };
  for (const std::vector<std::string>& args : badUse) {
    const testsupport::ToolResult t = RunBuiltTool("tolvane-probe", args);
    EXPECT_EQ(t.code, 2) << testing::PrintToString(args);
    EXPECT_NE(t.err.find("usage: tolvane-probe"), std::string::npos);
  }
  testsupport::TempDir empty("tolvane-probe-empty");
  const testsupport::ToolResult t = RunBuiltTool("tolvane-probe", {empty.path(), "property", "U_Type"});
  EXPECT_EQ(t.code, 1);
  EXPECT_NE(t.err.find("answered -4"), std::string::npos) << t.err;
}

// A template.dat document with one template per row.
struct TemplateRow {
  std::string name;
  int32_t type;
  std::vector<uint8_t> record;
};

std::string TemplateFile(const std::vector<TemplateRow>& rows) {
  std::string xml = "<TEMPLATES>";
  for (const TemplateRow& r : rows) {
    std::string data;
    DeflateToBase64(r.record.data(), r.record.size(), data);
    xml += "<ITEM><NAME>" + r.name + "</NAME><TYPE>" + std::to_string(r.type) + "</TYPE><DATA>" + data +
           "</DATA><DEFAULT>0</DEFAULT></ITEM>";
  }
  return xml + "</TEMPLATES>";
}

TEST_F(ProbeTool, TemplateAppliesToEachRecordKind) {
  struct Case {
    const char* kind;
    int32_t templateType;
    size_t size;
    size_t markOffset;  // a byte the template sets
  };
  const Case cases[] = {
      {"domain", kTemplateDomain, kDomainSettingsSize, 100},
      {"account", kTemplateMailingList, kUserSettingsSize, 2000},
      {"remote", kTemplateRemoteAccount, kTemplateRemoteRecordSize, 500},
  };
  std::vector<TemplateRow> rows;
  for (const Case& c : cases) {
    std::vector<uint8_t> record(c.size, 0);
    record[c.markOffset] = 0x5A;
    if (c.templateType == kTemplateMailingList) record[0] = kAccountList;
    rows.push_back({"Basic", c.templateType, record});
  }
  install_.Put("config/template.dat", TemplateFile(rows));
  // A domain's own file wins for "name|domain".
  std::vector<uint8_t> own(kDomainSettingsSize, 0);
  own[100] = 0x6B;
  install_.Put("config/a.test/template.dat", TemplateFile({{"basic", kTemplateDomain, own}}));

  testsupport::TempDir io("tolvane-probe-io");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::string in(c.size, '\0');
    if (c.templateType == kTemplateMailingList) {
      in[0] = char(kAccountList);
      in.replace(261, 5, "alias");  // the aliases at 260 stay the record's own
      in[260] = 5;
    }
    io.Put("in", in);
    const testsupport::ToolResult t = Probe({"template", c.kind, "BASIC", io.Lx("in"), io.Lx("out")});
    ASSERT_EQ(t.code, 0) << t.err;
    const std::string out = testsupport::ReadWholeFile(io.Lx("out"));
    ASSERT_EQ(out.size(), c.size);
    EXPECT_EQ(uint8_t(out[c.markOffset]), 0x5A);
    if (c.templateType == kTemplateMailingList) {
      EXPECT_EQ(out.substr(260, 6), in.substr(260, 6));
    }
  }

  io.Put("in", std::string(kDomainSettingsSize, '\0'));
  ASSERT_EQ(Probe({"template", "domain", "basic|a.test", io.Lx("in"), io.Lx("out")}).code, 0);
  EXPECT_EQ(uint8_t(testsupport::ReadWholeFile(io.Lx("out"))[100]), 0x6B);
  // An unknown template leaves the record as it was.
  ASSERT_EQ(Probe({"template", "domain", "nothing", io.Lx("in"), io.Lx("out")}).code, 0);
  EXPECT_EQ(testsupport::ReadWholeFile(io.Lx("out")), std::string(kDomainSettingsSize, '\0'));

  // Records of the wrong size, unknown kinds and missing files are refused.
  io.Put("short", std::string(kDomainSettingsSize - 1, '\0'));
  io.Put("long", std::string(kDomainSettingsSize + 1, '\0'));
  const std::vector<std::vector<std::string>> refused = {
      {"template", "domain", "basic", io.Lx("short"), io.Lx("out2")},
      {"template", "domain", "basic", io.Lx("long"), io.Lx("out2")},
      {"template", "account", "basic", io.Lx("in"), io.Lx("out2")},
      {"template", "folder", "basic", io.Lx("in"), io.Lx("out2")},
      {"template", "domain", "basic", io.Lx("missing"), io.Lx("out2")},
  };
  for (const std::vector<std::string>& args : refused) {
    const testsupport::ToolResult t = Probe(args);
    EXPECT_EQ(t.code, 1) << testing::PrintToString(args);
    EXPECT_NE(t.err, "");
    EXPECT_FALSE(fs::exists(io.Lx("out2")));
  }
}

// Loading the settings applies their processor affinity only in a declared
// service host, within the processors the process was started with: "first
// processor only" (the default) is the first of those, and "all processors"
// never widens the process past them. TOLVANE_KEEP_AFFINITY leaves the
// processors alone. Any other program keeps the processors it was given.
TEST_F(ProbeTool, SettingsAffinityStaysWithinTheProcessorsGiven) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE && cpus.size() < 2; ++i)
    if (CPU_ISSET(i, &allowed)) cpus.push_back(i);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two processors";
  const std::string given = std::to_string(cpus[0]) + "," + std::to_string(cpus[1]);
  const auto affinity = [&] {
    std::string out;
    const int code = testsupport::RunProgram(
        {"/usr/bin/taskset", "-c", given, testsupport::BuildDir() + "/bin/tolvane-probe", InstallArg(), "affinity"}, out);
    EXPECT_EQ(code, 0) << out;
    return out;
  };
  testsupport::ScopedEnv apply("TOLVANE_KEEP_AFFINITY", nullptr);
  const platform::BoolField firstCpuOnly{1542};
  ASSERT_TRUE(ServerSettings().Get(firstCpuOnly)) << "the default is the first processor only";
  {
    // Not a service host: Init leaves the processors alone.
    testsupport::ScopedEnv notHost("TOLVANE_SERVICE_HOST", nullptr);
    EXPECT_EQ(affinity(), "2\n");
    testsupport::ScopedEnv zero("TOLVANE_SERVICE_HOST", "0");
    EXPECT_EQ(affinity(), "2\n");
  }
  testsupport::ScopedEnv host("TOLVANE_SERVICE_HOST", "1");
  EXPECT_EQ(affinity(), "1\n");

  ServerSettings().Set(firstCpuOnly, false);
  ASSERT_EQ(SaveConfig(), 0);
  EXPECT_EQ(affinity(), "2\n");

  ServerSettings().Set(firstCpuOnly, true);
  ASSERT_EQ(SaveConfig(), 0);
  EXPECT_EQ(affinity(), "1\n");
  testsupport::ScopedEnv keep("TOLVANE_KEEP_AFFINITY", "1");
  EXPECT_EQ(affinity(), "2\n");
}

}  // namespace
