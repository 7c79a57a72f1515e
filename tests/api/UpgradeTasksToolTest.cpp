// tolvane-upgrade on an installation of each older version, built here: the
// fake service hosts on the five sockets record the exact message sequence,
// a Python HTTP server records the IMAP rules conversion request, Python
// reads settings.cfg on its own to show that only the fields of the due
// steps changed, webserver.dat is compared byte for byte with the text the
// writer's rules give, and the moved folders with their copies (diff -r).
// Then --list, bad use, and the conversion request's checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/ApiTestSupport.h"
#include "api/EndlessReplyPeer.h"
#include "api/UpgradeTasks.h"
#include "api/UpgradeThresholds.h"
#include "core/AccountRecord.h"
#include "core/DomainUnit.h"
#include "core/StructureUnit.h"
#include "platform/DateTime.h"
#include "platform/Record.h"
#include "support/AccountTestSupport.h"
#include "support/FakeService.h"
#include "support/PythonPeer.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace {

namespace fs = std::filesystem;
using upgradetest::kThresholds;
using upgradetest::ThresholdPosition;

// ---- Peers -------------------------------------------------------------------------------------

// Records every request as "METHOD PATH HOST" (the Host header the client
// sent) and answers 200 with a body; it listens on 127.0.0.1 only.
const char* kRecorderScript = R"PY(
import http.server, os, sys
log, port_file = sys.argv[1], sys.argv[2]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(log, "a") as f:
            f.write("%s %s %s\n" % (self.command, self.path, self.headers.get("Host", "")))
        body = b"<html>rules converted</html>"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
)PY";

// Reads two settings.cfg files with its own copy of the scramble table:
// "diff START END" for each run of differing bytes, then the fields the
// steps touch in the second file.
const char* kSettingsReader = R"PY(
import struct, sys
TABLE = bytes([0x5A, 0xC3, 0x1E, 0x97, 0x64, 0xB2, 0x0D, 0xE8, 0x39, 0x7F, 0xA6, 0x21, 0xD4, 0x4B, 0x90, 0x6C])
def plain(path):
    data = open(path, "rb").read()
    return bytes(b ^ TABLE[i % 16] for i, b in enumerate(data))
old, new = plain(sys.argv[1]), plain(sys.argv[2])
print("size", len(old), len(new))
i, n = 0, min(len(old), len(new))
while i < n:
    if old[i] != new[i]:
        j = i
        while j < n and old[j] != new[j]:
            j += 1
        print("diff", i, j)
        i = j
    else:
        i += 1
print("host", new[1177:1177 + new[1176]].decode("latin-1"))
for offset in (7012, 7016, 28059, 22136):
    print("int%d" % offset, struct.unpack_from("<i", new, offset)[0])
print("byte1476", new[1476])
for offset in (31385, 31393):
    print("date%d" % offset, repr(struct.unpack_from("<d", new, offset)[0]))
)PY";

const char* const kPipes[] = {"HalvorenSMTP", "HalvorenPOP3", "HalvorenControl", "HalvorenIM", "HalvorenCalendar"};

// ---- The steps as written in the table of steps -----------------------------------------------

// The fake's line of each step message: SMTP or GroupWare (HalvorenCalendar).
const std::pair<const char*, const char*> kStepLines[] = {
    {"7.1.3", "HalvorenCalendar post 1280 3841 0"}, {"7.1.3", "HalvorenSMTP post 1280 2 0"},
    {"7.4.6", "HalvorenSMTP post 1280 3 1"},        {"7.4.6", "HalvorenSMTP post 1280 4 2"},
    {"7.4.7", "HalvorenSMTP post 1280 4 3"},        {"7.4.7", "HalvorenSMTP post 1280 4 4"},
    {"7.6.1", "HalvorenCalendar post 1280 3845 5"}, {"7.6.3", "HalvorenCalendar post 1280 3845 6"},
    {"7.7.2", "HalvorenCalendar post 1280 3845 8"}, {"8.2.10", "HalvorenSMTP post 1280 2 9"},
    {"8.2.13", "HalvorenSMTP post 1280 2 10"},      {"8.3.11", "HalvorenSMTP post 1280 4 11"},
    {"8.3.12", "HalvorenCalendar post 1280 3845 12"}, {"8.3.13", "HalvorenCalendar post 1280 3845 13"},
    {"8.3.14", "HalvorenCalendar post 1280 3845 14"}, {"8.3.15", "HalvorenSMTP post 1280 4 15"},
    {"8.3.17", "HalvorenSMTP post 1280 4 16"},      {"8.5.2", "HalvorenSMTP post 1280 4 18"},
    {"8.5.2-9", "HalvorenCalendar post 1280 3845 19"}, {"8.5.3-7", "HalvorenCalendar post 1280 3845 20"},
    {"8.5.3-11", "HalvorenSMTP post 1280 2 21"},    {"8.5.6-1", "HalvorenSMTP post 1280 2 22"},
    {"8.9.2", "HalvorenCalendar post 1280 3845 23"}, {"8.9.3-4", "HalvorenCalendar post 1280 3845 24"},
    {"8.9.3-6", "HalvorenCalendar post 1280 3845 25"}, {"8.9.3-8", "HalvorenCalendar post 1280 3845 26"},
    {"8.9.5-3", "HalvorenSMTP post 1280 4 27"},     {"8.9.7-6", "HalvorenCalendar post 1280 3845 28"},
    {"9.1.5-8", "HalvorenCalendar post 1280 3845 29"}, {"9.1.6-2", "HalvorenCalendar post 1280 3845 30"},
};

// ---- webserver.dat as the writer's rules give it --------------------------------------------------

// Indented by three blanks a level, CR LF after every element, an element
// without text written empty.
class XmlText {
public:
  void Open(const std::string& name) {
    Indent();
    text_ += "<" + name + ">\r\n";
    ++depth_;
  }
  void Close(const std::string& name) {
    --depth_;
    Indent();
    text_ += "</" + name + ">\r\n";
  }
  void Leaf(const std::string& name, const std::string& value) {
    Indent();
    text_ += value.empty() ? "<" + name + "/>\r\n" : "<" + name + ">" + value + "</" + name + ">\r\n";
  }
  const std::string& Text() const { return text_; }

private:
  void Indent() { text_.append(size_t(depth_) * 3, ' '); }
  std::string text_;
  int depth_ = 0;
};

struct ExpectedWeb {
  std::string isapiRestart, http10, noChunked, logFormat;
  std::string name, description, path, logging, deleteLogs;
  std::vector<std::array<std::string, 3>> extensions;  // EXT, MODULE, TITLE
  bool webdavFolder = false;
  std::vector<std::string> defaults;
};

std::string WebText(const ExpectedWeb& w) {
  XmlText x;
  x.Open("WEB");
  x.Open("OPTIONS");
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"ISAPI_RESTART", w.isapiRestart},
           {"ISAPI_RESTART500", ""},
           {"ISAPI_RESTART500DATA", ""},
           {"FCGI_INITSERVERS", "8"},
           {"FCGI_MAXSERVERS", "0"},
           {"FCGI_MAXROUNDS", "10000"},
           {"FCGI_RESTART500", "3"},
           {"FCGI_BINDIP", "127.0.0.1"},
           {"FCGI_CHECKRUNNING", "1"},
           {"FCGI_ENVIRONMENT", "PHP_FCGI_MAX_REQUESTS=20000"},
           {"HTTP10", w.http10},
           {"NOCHUNKEDENCODING", w.noChunked},
           {"COMPRESSTHRESHOLD", ""},
           {"LOGFORMAT", w.logFormat}})
    x.Leaf(name, value);
  x.Close("OPTIONS");
  x.Open("HOST");
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"USEGLOBAL", "0"},     {"DISABLED", "0"},    {"NAME", w.name},         {"DESC", w.description},
           {"IP", ""},             {"PATH", w.path},     {"NOKEEPOPENHTTP", "0"},  {"LOGGING", w.logging},
           {"LOGGINGDEBUG", "0"},  {"LOGGINGPATH", ""},  {"DELETELOGS", w.deleteLogs}, {"NOSCRIPTS", "0"},
           {"NOREAD", "0"},        {"WRITE", "0"},       {"NOWEBDAV", "0"},        {"NOPOST", "0"},
           {"EXECUTABLES", "0"},   {"DIRLIST", "0"},     {"DEFAULTHOST", ""},      {"MAXCONNECTIONS", ""},
           {"EXPIRATIONMODE", "0"}, {"EXPIRATIONMINS", ""}})
    x.Leaf(name, value);
  x.Open("EXTENSIONS");
  for (const auto& e : w.extensions) {
    x.Open("ITEM");
    x.Leaf("EXT", e[0]);
    x.Leaf("MODULE", e[1]);
    x.Leaf("TITLE", e[2]);
    x.Close("ITEM");
  }
  x.Close("EXTENSIONS");
  if (w.webdavFolder) {
    x.Open("SPECIAL");
    x.Open("ITEM");
    x.Leaf("TITLE", "/webdav/");
    x.Leaf("MODULE", "[webdav]");
    x.Leaf("SCRIPT", "webdav\\index.html");
    x.Close("ITEM");
    x.Close("SPECIAL");
  }
  x.Open("DEFAULTS");
  for (const std::string& d : w.defaults) {
    x.Open("ITEM");
    x.Leaf("DOC", d);
    x.Close("ITEM");
  }
  x.Close("DEFAULTS");
  x.Open("MIME");
  const std::pair<const char*, const char*> mime[] = {
      {".html", "text/html"},  {".shtml", "text/html"},      {".htm", "text/html"},
      {".txt", "text/plain"},  {".gif", "image/gif"},        {".jpg", "image/jpeg"},
      {".js", "application/x-javascript"}, {".css", "text/css"}, {".wml", "text/vnd.wap.wml"},
      {".wmls", "text/vnd.wap.wmlscript"}, {".wbmp", "image/vnd.wap.wbmp"}, {".xml", "text/xml"},
      {".tpl", "text/plain"}};
  for (const auto& [ext, type] : mime) {
    x.Open("ITEM");
    x.Leaf("EXT", ext);
    x.Leaf("MIME", type);
    x.Leaf("COMPRESS", std::string(ext) == ".js" ? "1" : "0");
    x.Close("ITEM");
  }
  x.Close("MIME");
  x.Close("HOST");
  x.Close("WEB");
  return x.Text();
}

// The fixtures' webserver.dat (LF line ends, an entity, elements left out).
const char* kFixtureWebDat =
    "<WEB>\n"
    " <OPTIONS>\n"
    "  <ISAPI_RESTART>100</ISAPI_RESTART>\n"
    "  <HTTP10>1</HTTP10>\n"
    "  <COMPRESSTHRESHOLD>0</COMPRESSTHRESHOLD>\n"
    "  <LOGFORMAT>date time c-ip</LOGFORMAT>\n"
    " </OPTIONS>\n"
    " <HOST>\n"
    "  <NAME>*</NAME>\n"
    "  <DESC>Main &amp; only</DESC>\n"
    "  <PATH>\\srv\\web\\</PATH>\n"
    "  <LOGGING>1</LOGGING>\n"
    "  <DELETELOGS>30</DELETELOGS>\n"
    "  <EXTENSIONS><ITEM><EXT>.pl</EXT><MODULE>(CGI)perl\\perl.exe</MODULE><TITLE></TITLE></ITEM></EXTENSIONS>\n"
    "  <DEFAULTS><ITEM><DOC>index.html</DOC></ITEM></DEFAULTS>\n"
    " </HOST>\n"
    "</WEB>\n";

// The old webserver.cfg of the "8.5.1" fixture (the root block, two
// sections, a comment).
const char* kFixtureWebCfg =
    "DefaultPath=\\srv\\old\\\n"
    "Restart_ISAPI=500\n"
    "Description=Old site # the only site\n"
    "\n"
    "[Default]\n"
    "default.htm\n"
    "\n"
    "[Filter]\n"
    ".pl=(cgi)perl\\perl.exe|\n"
    "\n";

ExpectedWeb FixtureWeb(bool webdav, bool php) {
  ExpectedWeb w{"100", "1", "0", "date time c-ip", "*", "Main &amp; only", "\\srv\\web\\", "1", "30", {}, webdav,
                {"index.html"}};
  w.extensions.push_back({".pl", "(cgi)perl\\perl.exe", ""});
  if (webdav) w.extensions.push_back({"", "php\\php.dll", "[webdav]"});
  if (php) w.extensions.push_back({".php", "php\\php.dll", ""});
  return w;
}

// The old file converted (".php" takes the handler of the last mapping),
// saved, read back (chunked encoding off, the default log format), then
// the WebDAV step; ".php" is there already.
ExpectedWeb ConvertedWeb() {
  const char* defaultLogFormat =
      "c-ip cs-username date time cs-method cs-uri-stem cs-version sc-status bytes cs(Referer) cs(User-Agent)";
  ExpectedWeb w{"500", "0", "1", defaultLogFormat, "", "Old site", "\\srv\\old\\", "0", "", {}, true, {"default.htm"}};
  w.extensions.push_back({".pl", "(cgi)perl\\perl.exe", ""});
  w.extensions.push_back({".php", "(cgi)perl\\perl.exe", ""});
  w.extensions.push_back({"", "php\\php.dll", "[webdav]"});
  return w;
}

// ---- The fixtures --------------------------------------------------------------------------------

enum class Web { Dat, Cfg };

struct Fixture {
  const char* version;
  const char* firstDue;  // "" : none
  Web web;
  uint8_t hostSwitch;    // byte 1474
  int32_t domains;
  int32_t accounts;      // in the first domain
  int32_t timeoutA;      // id 146
  double date2;          // offset 31393 (31385 is 0)
};

const Fixture kFixtures[] = {
    {"", "7.1.3", Web::Dat, 0, 19, 1999, 4, 0},  // id 39 emptied: the request goes to localhost
    {"7.0", "7.1.3", Web::Dat, 1, 20, 1999, 50000000, 0},  // 20 domains; 146 x 60 saturates
    {"8.3.15", "8.3.16", Web::Dat, 1, 19, 2000, 4, 0},       // 2000 accounts
    {"8.5.1", "8.5.2", Web::Cfg, 1, 19, 1999, 4, 0},
    {"8.5.2", "8.5.2-9", Web::Dat, 1, 1, 3, 4, 0},
    {"8.5.3-7", "8.5.3-11", Web::Dat, 1, 25, 0, 4, 45000.5},
    {"8.5.7-5", "8.5.7-6", Web::Dat, 1, 19, 2500, 4, 0},
    {"8.9.0", "8.9.0-1", Web::Dat, 1, 2, 10, 4, 0},
    {"9.1.6", "9.1.6-2", Web::Dat, 1, 19, 1999, 4, 45000.5},
    {"9.3", "", Web::Dat, 1, 30, 3000, 4, 0},
};

constexpr int32_t kTimeoutB = 2;   // id 147
constexpr int32_t kSizeLimit = 10;  // id 443

std::string RunPython(const char* script, const std::vector<std::string>& args) {
  testsupport::TempDir dir("tolvane-upgpy");
  dir.Put("script.py", script);
  std::vector<std::string> argv = {"/usr/bin/python3", dir.Lx("script.py")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  EXPECT_EQ(testsupport::RunProgram(argv, output), 0) << output;
  return output;
}

int RunDiff(const std::string& a, const std::string& b, std::string& output) {
  return testsupport::RunProgram({"/usr/bin/diff", "-r", a, b}, output);
}

class UpgradeToolTest : public apitest::ApiTest {
public:
  static void SetUpTestSuite() {
    recorderDir_ = std::make_unique<testsupport::TempDir>("tolvane-upgrec");
    recorder_ = std::make_unique<testsupport::PythonPeer>(kRecorderScript);
    recorderUp_ = recorder_->Start({RecorderLog()});
  }
  static void TearDownTestSuite() {
    recorder_.reset();
    recorderDir_.reset();
  }

protected:
  void SetUp() override {
    ApiTest::SetUp();
    ASSERT_TRUE(recorderUp_) << "the Python HTTP server did not start";
    unsetenv("TOLVANE_RUNDIR");
    fs::remove(RecorderLog());
  }

  static std::string RecorderLog() { return recorderDir_->Lx("requests.log"); }
  static std::string Requests() { return testsupport::ReadWholeFile(RecorderLog()); }
  static int RecorderPort() { return recorder_->Port(); }

  // An installation of the fixture's version in the test's folder, and
  // beside it (in pristine_) what the checks compare with.
  void Build(const Fixture& f) {
    const std::string dir = InstallArg();
    ASSERT_EQ(Init(dir.c_str()), -4);
    ASSERT_EQ(SaveConfig(), 0);

    // The domain list and the first domain's accounts, written as the
    // stores keep them.
    std::string list;
    for (int32_t d = 0; d < f.domains; ++d) {
      TDomainListItem item;
      TDomainListItem::kName.Set(item.bytes, "d" + std::to_string(d) + ".example");
      list.append(reinterpret_cast<const char*>(item.bytes.data()), item.bytes.size());
    }
    install_.Put("config/domains.cfg", list);
    std::string users;
    for (int32_t a = 0; a < f.accounts; ++a) {
      TUserSettings u = accounttest::User("u" + std::to_string(a));
      ScrambleRecord(u.bytes.data(), u.bytes.size(), 0);
      users.append(reinterpret_cast<const char*>(u.bytes.data()), u.bytes.size());
    }
    if (f.domains > 0) install_.Put("config/d0.example/users.cfg", users);

    ASSERT_EQ(Init(dir.c_str()), 0);
    ASSERT_EQ(DomainCount(), f.domains);
    ASSERT_EQ(SetText(39, "127.0.0.1;mail.example.org"), 0);
    ASSERT_GE(SetInt(30, uint32_t(RecorderPort()), 2), 0);
    ASSERT_EQ(SetInt(146, uint32_t(f.timeoutA)), 0);
    ASSERT_EQ(SetInt(147, uint32_t(kTimeoutB)), 0);
    ASSERT_EQ(SetInt(443, uint32_t(kSizeLimit)), 0);
    ASSERT_EQ(SetInt(72, 9, 1), 0);
    ASSERT_EQ(SetInt(302, 7), 0);
    ServerSettings().Set(platform::ByteField{1474}, f.hostSwitch);
    ServerSettings().Set(platform::DoubleField{31385}, 0.0);
    ServerSettings().Set(platform::DoubleField{31393}, f.date2);
    ASSERT_EQ(SaveConfig(), 0);
    // Loaded and saved once more: the load derives a field from the port
    // (the SyncML URL), so only now is the file what a load gives back.
    ASSERT_TRUE(LoadServerSettings(true, false, false));
    ASSERT_EQ(SaveConfig(), 0);
    fs::copy_file(SettingsFile(), pristine_.Lx("settings.cfg"));

    if (f.web == Web::Dat) install_.Put("config/webserver.dat", kFixtureWebDat);
    else install_.Put("config/webserver.cfg", kFixtureWebCfg);

    for (const char* tree : {"config/remotewatchdog", "config/certs", "mail/forward"}) {
      for (const testsupport::TempDir* root : {&install_, &pristine_}) {
        root->Put(std::string(tree) + "/state.dat", std::string("state of ") + tree);
        root->Put(std::string(tree) + "/sub/item.bin", testsupport::RandomBytes(3000, 7));
        fs::create_directories(root->Lx(std::string(tree) + "/empty"));
      }
    }
    fs::create_directories(install_.Lx("run"));
    ResetState();
  }

  testsupport::TempDir pristine_{"tolvane-upgpristine"};

private:
  static inline std::unique_ptr<testsupport::TempDir> recorderDir_;
  static inline std::unique_ptr<testsupport::PythonPeer> recorder_;
  static inline bool recorderUp_ = false;
};

class UpgradeFixtureTest : public UpgradeToolTest, public ::testing::WithParamInterface<Fixture> {};

TEST_P(UpgradeFixtureTest, ToolBringsTheInstallationUpToDate) {
  const Fixture& f = GetParam();
  ASSERT_NO_FATAL_FAILURE(Build(f));
  const auto due = [&](const char* threshold) {
    return *f.firstDue && ThresholdPosition(threshold) >= ThresholdPosition(f.firstDue);
  };

  std::vector<std::string> sockets(std::begin(kPipes), std::end(kPipes));
  testsupport::FakeService fake(install_.Lx("run"), sockets);
  ASSERT_TRUE(fake.Started()) << fake.Error();
  const double dayBefore = std::floor(platform::NowLocal());
  const testsupport::ToolResult r = testsupport::RunBuiltTool("tolvane-upgrade", {"-i", InstallArg(), f.version});
  const double dayAfter = std::floor(platform::NowLocal());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");

  // The messages: the upgrade start to all five, then each due step's. The
  // fake logs each socket's posts in the order sent; posts to different
  // sockets that wait at the same moment may be logged in either order (the
  // order across services is checked in this process, UpgradeTasksTest).
  std::vector<std::string> expected = {"HalvorenSMTP post 1280 257 0", "HalvorenPOP3 post 1280 257 0",
                                       "HalvorenIM post 1280 257 0", "HalvorenCalendar post 1280 257 0",
                                       "HalvorenControl post 1280 257 0"};
  for (const auto& [threshold, line] : kStepLines)
    if (due(threshold)) expected.push_back(line);
  const std::vector<std::string> logged = fake.WaitForLines(expected.size());
  EXPECT_EQ(logged.size(), expected.size());
  for (const char* pipe : kPipes) {
    const auto ofPipe = [&](const std::vector<std::string>& lines) {
      std::string s;
      for (const std::string& l : lines)
        if (l.rfind(std::string(pipe) + " ", 0) == 0) s += l + "\n";
      return s;
    };
    EXPECT_EQ(ofPipe(logged), ofPipe(expected)) << pipe;
  }

  // The conversion request, within the limits.
  std::string request;
  if (due("8.9.0-1") && f.domains < 20 && f.accounts < 2000) {
    const std::string host = due("8.3.16") && f.hostSwitch == 0 ? "localhost" : "127.0.0.1";
    request = "GET /admin/tools/convert_imap_rules.html " + host + "\n";
  }
  EXPECT_EQ(Requests(), request);

  // settings.cfg: only the fields of the due steps differ.
  struct Field {
    int offset, size;
    bool changes;
  };
  const bool cleared = due("8.3.16") && f.hostSwitch == 0;
  const Field fields[] = {{1176, 128, cleared},          {7012, 4, due("8.5.7-5")}, {7016, 4, due("8.5.7-5")},
                          {28059, 4, due("8.5.7-6")},    {1476, 1, due("8.6.9")},   {22136, 4, due("8.6.9")},
                          {31385, 8, due("9.3")},        {31393, 8, due("9.3") && f.date2 == 0}};
  std::map<std::string, std::string> values;
  std::istringstream reader(RunPython(kSettingsReader, {pristine_.Lx("settings.cfg"), SettingsFile()}));
  for (std::string line; std::getline(reader, line);) {
    const size_t blank = line.find(' ');
    const std::string key = line.substr(0, blank), value = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (key != "diff") {
      values[key] = value;
      continue;
    }
    const int start = std::stoi(value), end = std::stoi(value.substr(value.find(' ') + 1));
    for (int offset = start; offset < end; ++offset) {
      bool allowed = false;
      for (const Field& field : fields)
        allowed = allowed || (field.changes && offset >= field.offset && offset < field.offset + field.size);
      EXPECT_TRUE(allowed) << "byte " << offset << " changed";
    }
  }
  EXPECT_EQ(values["size"], "31632 31632");
  EXPECT_EQ(values["host"], cleared ? "" : "127.0.0.1;mail.example.org");
  const int64_t a = due("8.5.7-5") ? std::min<int64_t>(int64_t(f.timeoutA) * 60, INT32_MAX) : f.timeoutA;
  EXPECT_EQ(values["int7012"], std::to_string(a));
  EXPECT_EQ(values["int7016"], std::to_string(due("8.5.7-5") ? kTimeoutB * 1440 : kTimeoutB));
  EXPECT_EQ(values["int28059"], std::to_string(due("8.5.7-6") ? kSizeLimit * 1024 : kSizeLimit));
  EXPECT_EQ(values["byte1476"], due("8.6.9") ? "3" : "9");
  EXPECT_EQ(values["int22136"], due("8.6.9") ? "1" : "7");
  const auto isToday = [&](const std::string& text) {
    const double d = std::stod(text);
    return d == dayBefore || d == dayAfter;
  };
  EXPECT_EQ(isToday(values["date31385"]), due("9.3")) << values["date31385"];
  if (f.date2 != 0) EXPECT_EQ(values["date31393"], "45000.5");
  else EXPECT_EQ(isToday(values["date31393"]), due("9.3")) << values["date31393"];

  // webserver.dat.
  const std::string dat = testsupport::ReadWholeFile(install_.Lx("config/webserver.dat"));
  if (f.web == Web::Cfg) {
    EXPECT_EQ(dat, WebText(ConvertedWeb()));
    EXPECT_FALSE(fs::exists(install_.Lx("config/webserver.cfg")));
    EXPECT_EQ(testsupport::ReadWholeFile(install_.Lx("config/webserver.cfg.old")), kFixtureWebCfg);
  } else if (due("8.5.6-2")) {
    EXPECT_EQ(dat, WebText(FixtureWeb(due("8.5.2"), true)));
  } else {
    EXPECT_EQ(dat, kFixtureWebDat);
  }
  std::string output;
  EXPECT_EQ(testsupport::RunProgram({"/usr/bin/xmllint", "--noout", install_.Lx("config/webserver.dat")}, output), 0)
      << output;

  // The three folders: moved whole, or left as they were.
  const std::pair<const char*, const char*> moves[] = {{"config/remotewatchdog", "config/_remotewatchdog"},
                                                       {"config/certs", "config/_certs"},
                                                       {"mail/forward", "mail/_outgoing"}};
  for (const auto& [from, to] : moves) {
    const std::string now = install_.Lx(due("8.5.3") ? to : from);
    EXPECT_EQ(RunDiff(pristine_.Lx(from), now, output), 0) << from << ": " << output;
    EXPECT_FALSE(fs::exists(install_.Lx(due("8.5.3") ? from : to))) << from;
  }
}

INSTANTIATE_TEST_SUITE_P(OldVersions, UpgradeFixtureTest, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<Fixture>& info) {
                           std::string name = *info.param.version ? info.param.version : "empty";
                           for (char& c : name)
                             if (c == '.' || c == '-') c = '_';
                           return "v" + name;
                         });

// ---- --list, bad use, failures -----------------------------------------------------------------

TEST_F(UpgradeToolTest, ListPrintsTheDueThresholdsAndTouchesNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "7.1.3"}, {"8.5.2 beta", "8.5.2-9"}, {"8.5.3-7", "8.5.3-11"}, {"9.1.6", "9.1.6-2"}, {"9.3", ""}};
  for (const auto& [version, first] : cases) {
    std::string lines;
    if (*first)
      for (size_t i = ThresholdPosition(first); i < kThresholds.size(); ++i) lines += kThresholds[i] + "\n";
    const testsupport::ToolResult r =
        testsupport::RunBuiltTool("tolvane-upgrade", {"-i", install_.Lx("nowhere"), "--list", version});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, lines) << version;
  }
  EXPECT_FALSE(fs::exists(install_.Lx("nowhere")));
}

TEST_F(UpgradeToolTest, BadUseAndFailuresGiveTheirExitStatus) {
  const std::vector<std::vector<std::string>> badUse = {
      {}, {"-i"}, {"-i", "", "8.0"}, {"--bogus", "8.0"}, {"8.0", "9.0"}, {"-i", "a", "-i", "b", "8.0"}, {"--list"}};
  for (const auto& args : badUse) {
    const testsupport::ToolResult r = testsupport::RunBuiltTool("tolvane-upgrade", args);
    EXPECT_EQ(r.code, 2) << testsupport::Joined(args);
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
  }

  // Not an installation: Init fails.
  testsupport::ToolResult r = testsupport::RunBuiltTool("tolvane-upgrade", {"-i", install_.Lx("nowhere"), "8.0"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("is not an installation"), std::string::npos) << r.err;

  // A settings.cfg that can be read but not replaced (read-only): the first
  // step that saves ends the run.
  ASSERT_EQ(Init(InstallArg().c_str()), -4);
  ASSERT_EQ(SaveConfig(), 0);
  ResetState();
  fs::create_directories(install_.Lx("run"));
  fs::permissions(SettingsFile(), fs::perms::owner_read | fs::perms::group_read);
  const std::string before = testsupport::ReadWholeFile(SettingsFile());
  r = testsupport::RunBuiltTool("tolvane-upgrade", {"-i", InstallArg(), "8.5.7-4"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Upgrade step 8.5.7-5: the settings could not be saved"), std::string::npos) << r.err;
  EXPECT_EQ(testsupport::ReadWholeFile(SettingsFile()), before);
  fs::permissions(SettingsFile(), fs::perms::owner_read | fs::perms::owner_write);
}

// ---- The conversion request -----------------------------------------------------------------------

// Only a plain host name or IP literal is asked; anything that would make
// another URL of the text is skipped.
TEST(UpgradeConversionAuthorityTest, OnlyAPlainHostOrIPLiteralOnAValidPort) {
  const struct {
    const char* hosts;
    int32_t port;
    const char* authority;
  } cases[] = {
      {"", 32000, "localhost:32000"},
      {"mail.example.org;other.example.org", 80, "mail.example.org:80"},
      {"127.0.0.1", 65535, "127.0.0.1:65535"},
      {"::1", 8080, "[::1]:8080"},
      {"[2001:db8::7]", 8080, "[2001:db8::7]:8080"},
      {"2001:db8:0:0:0:0:0:7", 1, "[2001:db8:0:0:0:0:0:7]:1"},
      {"mail.example.org", 0, ""},
      {"mail.example.org", 65536, ""},
      {"mail.example.org", -1, ""},
      {"evil.example/x?", 80, ""},
      {"user@127.0.0.1", 80, ""},
      {"a?b", 80, ""},
      {"a#b", 80, ""},
      {"mail example", 80, ""},
      {" mail.example.org", 80, ""},
      {"mail\texample", 80, ""},
      {"mail\x7f", 80, ""},
      {"host:25", 80, ""},
      {"1:2:3", 80, ""},
      {"fe80::1%eth0", 80, ""},
      {"1::2::3", 80, ""},
      {"[mail.example.org]", 80, ""},
      {"m\xE4il.example", 80, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UpgradeConversionAuthority(c.hosts, c.port), c.authority) << c.hosts << " " << c.port;
}

TEST_F(UpgradeToolTest, TheConversionRequestGoesOnlyToAPlainHost) {
  InitInstallation();
  ASSERT_GE(SetInt(30, uint32_t(RecorderPort()), 2), 0);
  // The reply goes to a temporary file in $TMPDIR.
  testsupport::TempDir temp("tolvane-upgtmp");
  testsupport::ScopedEnv tmpdir("TMPDIR", temp.path());
  for (const char* host : {"127.0.0.1@evil.example", "evil.example/", "127.0.0.1", "127.0.0.1#x", "127.0.0.1?x"}) {
    SCOPED_TRACE(host);
    fs::remove(RecorderLog());
    ASSERT_EQ(SetText(39, host), 0);
    ASSERT_EQ(SaveConfig(), 0);
    EXPECT_TRUE(RunUpgradeTasks("8.9.0", InstallSys()));
    const std::string expected =
        std::string(host) == "127.0.0.1"
            ? std::string("GET /admin/tools/convert_imap_rules.html 127.0.0.1\n")
            : "";
    EXPECT_EQ(Requests(), expected);
  }
  // The reply was written to a temporary file, which is gone.
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

// tolvane-upgrade 8.9.0 against a peer on the administration port that
// floods its reply: the tool ends, having read no more than the bound
// (the peer is cut off well before its 64 MB), and nothing was written to
// the temporary folder, so nothing can stay there when the tool is killed.
TEST_F(UpgradeToolTest, TheToolEndsAgainstAFloodingPeerAndWritesNothing) {
  testsupport::TempDir temp("tolvane-upgtmp");
  testsupport::ScopedEnv tmpdir("TMPDIR", temp.path());
  testsupport::ScopedEnv deadline("TOLVANE_UPGRADE_REQUEST_DEADLINE_MS", "500");
  upgradetest::EndlessReplyPeer peer(upgradetest::EndlessReplyPeer::Kind::Flood, temp.path());
  ASSERT_NE(peer.Port(), 0);
  InitInstallation();
  ASSERT_EQ(SetText(39, "127.0.0.1"), 0);
  ASSERT_GE(SetInt(30, uint32_t(peer.Port()), 2), 0);
  ASSERT_EQ(SaveConfig(), 0);
  ResetState();
  fs::create_directories(install_.Lx("run"));
  const testsupport::ToolResult r = testsupport::RunBuiltTool("tolvane-upgrade", {"-i", InstallArg(), "8.9.0"});
  peer.Wait();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(peer.request.find("GET /admin/tools/convert_imap_rules.html HTTP/1.1"), std::string::npos);
  EXPECT_TRUE(peer.cutOff) << "the peer stopped first, after " << peer.sent << " bytes";
  EXPECT_LT(peer.sent, int64_t(32) << 20);
  EXPECT_FALSE(peer.fileSeen);
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

}  // namespace
