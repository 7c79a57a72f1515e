// tolvane-delivery's extract, attachment-names and strip-objects on a real
// installation: the objects of a walk line by line, list-only walks that
// write nothing, the rewrite's answer and forms, and bad use.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_extraction_test {

namespace fs = std::filesystem;
using testsupport::ReadWholeFile;
using testsupport::TempDir;
using testsupport::ToolResult;

// Runs the delivery tool on one small multipart message and checks its exit code, its printed rows
// and what it leaves on disk. The fixture writes the message afresh for each test, On points the
// tool at it, and Rows splits the tab-separated answer. The message mixes an unnamed text part, a
// base64 part, a plain named part and a text part carrying a uuencoded block whose name tries to
// climb a folder. The listing tests rely on that order of parts, since they pick rows by index.
const char kMessage[] =
    "From: a@remote.example\r\nTo: joe@local.test\r\nSubject: parts\r\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
    "--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
    "--b\r\nContent-Type: application/octet-stream; name=\"a.txt\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    "aGVsbG8=\r\n"
    "--b\r\nContent-Type: application/octet-stream; name=\"v.exe\"\r\n\r\nbad body\r\n"
    "--b\r\nContent-Type: text/plain\r\n\r\nbegin 644 ../up.bin\r\n#8V%T\r\nend\r\n"
    "--b--\r\n";

class DeliveryToolExtraction : public deliverytest::DeliveryToolTest {
protected:
  TempDir work{"tolvane-extract-tool"};
  void SetUp() override {
    DeliveryToolTest::SetUp();
    work.Put("m.eml", kMessage);
  }
  // The context option goes in front, so the subcommand and its own arguments stay together at the
  // end of the command line.
  ToolResult On(std::vector<std::string> args) {
    args.insert(args.begin(), {"--ctx", "file=" + work.Sys("m.eml")});
    return Run(args);
  }
  // One row per output line, one cell per tab-separated field; a last line without a line feed
  // still counts as a row.
  static std::vector<std::vector<std::string>> Rows(const std::string& out) {
    std::vector<std::vector<std::string>> rows;
    size_t at = 0;
    while (at < out.size()) {
      const size_t nl = out.find('\n', at);
      std::vector<std::string> cells;
      const std::string line = out.substr(at, nl - at);
      // The bound is inclusive so that an empty last field is kept: "a" and a tab give two cells,
      // "a" and "". The message's own row ends in such a field and would otherwise come out one
      // cell short.
      for (size_t s = 0, t; s <= line.size(); s = t + 1) {
        t = line.find('\t', s);
        if (t == std::string::npos) t = line.size();
        cells.push_back(line.substr(s, t - s));
      }
      rows.push_back(cells);
      at = nl == std::string::npos ? out.size() : nl + 1;
    }
    return rows;
  }
};

TEST_F(DeliveryToolExtraction, ExtractListsEveryObject) {
  const ToolResult r = On({"extract", work.Sys("out") + "\\", "1"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto rows = Rows(r.out);
  // The unnamed text part, a.txt, v.exe, the unnamed carrier part, the
  // uuencoded block and the message itself.
  ASSERT_EQ(rows.size(), 6u) << r.out;
  EXPECT_TRUE(rows[0][0].ends_with(".tmp"));
  EXPECT_EQ(rows[1][0], "a.txt");
  // Skips the name and the path, which the scan chooses. The size is that of the decoded body:
  // aGVsbG8= is 8 characters in the message but 5 bytes, "hello".
  EXPECT_EQ((std::vector<std::string>(rows[1].begin() + 2, rows[1].end())),
            (std::vector<std::string>{"5", "0", "1", testsupport::Hex("hello")}));
  EXPECT_EQ(rows[2][0], "v.exe");
  EXPECT_EQ(rows[4][0], "..up.bin");  // the begin line's name, judged and cleaned
  EXPECT_EQ(rows[4][3], "1");
  // Every part file lies directly in one scan folder inside the folder given,
  // named by the scan.
  const std::string scanFolder = rows[1][1].substr(0, rows[1][1].rfind('\\') + 1);
  EXPECT_TRUE(scanFolder.starts_with(work.Sys("out") + "\\")) << scanFolder;
  // Row 5 is left out: it is the message, which stays at its own path outside the scan folder.
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i][1].substr(0, scanFolder.size()), scanFolder);
    EXPECT_EQ(rows[i][1].find('\\', scanFolder.size()), std::string::npos);
    EXPECT_EQ(rows[i][1].find("a.txt"), std::string::npos);
    EXPECT_EQ(rows[i][1].find("v.exe"), std::string::npos);
  }
  // The size leaves out the literal's terminating zero byte, which sizeof counts.
  EXPECT_EQ(rows[5], (std::vector<std::string>{"m.eml", work.Sys("m.eml"), std::to_string(sizeof kMessage - 1),
                                               "1", "0", ""}));
  // The scan folder went when the walk was done.
  EXPECT_TRUE(fs::is_empty(work.Lx("out")));
  // Joined to the folder given, "../up.bin" would land here; joined to the scan folder it would
  // land in "out", which the check above finds empty.
  EXPECT_FALSE(fs::exists(work.Lx("up.bin")));
}

// A relative folder counts from the installation, never from the current
// folder.
TEST_F(DeliveryToolExtraction, RelativeFoldersLieInTheInstallation) {
  // The process id keeps test processes running at the same time from sharing a folder in the
  // installation.
  const std::string name = "rel-" + std::to_string(::getpid());
  const ToolResult r = On({"extract", name, "0"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto rows = Rows(r.out);
  // Mode 0 lists a.txt, v.exe and the uuencoded block; the unnamed parts and the message itself,
  // which mode 1 adds, are missing.
  ASSERT_EQ(rows.size(), 3u) << r.out;
  EXPECT_EQ(rows[0][2], "5");
  EXPECT_EQ(rows[0][5], testsupport::Hex("hello"));
  std::string lx = rows[0][1];
  // The tool prints backslashes, while the installation path it is compared with uses slashes.
  for (char& c : lx)
    if (c == '\\') c = '/';
  EXPECT_TRUE(lx.starts_with(InstallArg())) << lx;
  // Here the bare name resolves against the test's own current folder.
  EXPECT_FALSE(fs::exists(name));
}

TEST_F(DeliveryToolExtraction, ListOnlyAndModeTwoWriteNothing) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"extract", work.Sys("out") + "\\", "0", "--list-only"}, {"extract", work.Sys("out") + "\\", "2"}}) {
    SCOPED_TRACE(args[2]);
    const ToolResult r = On(args);
    ASSERT_EQ(r.code, 0) << r.err;
    for (const auto& row : Rows(r.out)) {
      ASSERT_EQ(row.size(), 6u);
      EXPECT_EQ(row[4], "0");
      // The message's row is excepted because its file exists and has a real size; a part that is
      // only listed shows -1.
      if (row[0] != "m.eml") {
        EXPECT_EQ(row[2], "-1");
      }
    }
    // Not even the target folder is created.
    EXPECT_FALSE(fs::exists(work.Lx("out")));
  }
  const ToolResult names = On({"attachment-names"});
  ASSERT_EQ(names.code, 0) << names.err;
  EXPECT_EQ(names.out, "a.txt, v.exe, ..up.bin\n");  // the uuencoded block by its begin line
  EXPECT_FALSE(fs::exists(work.Lx("up.bin")));
}

TEST_F(DeliveryToolExtraction, StripObjectsRewritesByTheRules) {
  struct TCase {
    std::vector<std::string> args;
    std::string answer;
    std::string present;  // a text the message holds afterwards
    std::string absent;   // a text it no longer holds
  };
  // Each object is name:state, with an optional virus name. State 2 asks for removal, but a single
  // state 1 beside it blocks the whole rewrite, so the first case answers 0. V.EXE matches v.exe
  // because case is ignored. In the last case "none" matches no part; --all alone makes the
  // rewrite take the named parts, and without a template they become empty multipart/alternative
  // parts.
  const std::vector<TCase> cases = {
      {{"v.exe:2", "a.txt:1"}, "0", "bad body", "antivirus"},
      // An infected part the message does not hold: never reported removed.
      {{"v.exe:2", "ghost.exe:2"}, "0", "bad body", "antivirus"},
      {{"v.exe:2:Test-Virus"}, "1", "The virus found was: Test-Virus", "bad body"},
      {{"--rename", "--template", "*.txt", "V.EXE:2"}, "1", "name=\"v.exe.txt\"\r\n\r\nbad body", "\"v.exe\""},
      {{"--rename", "--all", "none:2"}, "1", "multipart/alternative", "hello\r\n--b\r\nContent-Type: application"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // An earlier case may have rewritten the file, so each one starts from the original text.
    work.Put("m.eml", kMessage);
    std::vector<std::string> args = {"strip-objects"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolResult r = On(args);
    // A refused removal is still a successful run: the exit code is 0 and only the printed answer
    // tells 0 from 1.
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.answer + "\n");
    const std::string text = ReadWholeFile(work.Lx("m.eml"));
    EXPECT_NE(text.find(c.present), std::string::npos) << text;
    EXPECT_EQ(text.find(c.absent), std::string::npos) << text;
  }
}

TEST_F(DeliveryToolExtraction, BadUseIsRefused) {
  // In order: a mode out of range, a mode that is no number, an object without a state, an unknown
  // state, and an option missing its value.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"extract", "x", "3"}, {"extract", "x", "one"}, {"strip-objects", "noState"},
           {"strip-objects", "a:7"}, {"strip-objects", "a:2", "--template"}}) {
    SCOPED_TRACE(args[1]);
    const ToolResult r = On(args);
    EXPECT_EQ(r.code, 2) << r.out;
  }
  // One check after the loop covers every call, since nothing restores the message in between.
  EXPECT_EQ(ReadWholeFile(work.Lx("m.eml")), kMessage);
}

}  // namespace delivery_tool_extraction_test
