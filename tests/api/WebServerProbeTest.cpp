// The web server and FastCGI commands of tolvane-probe, run as separate
// processes on an installation: webconf (with the old file's conversion),
// webhost, script-kind, format-handler, log-format, fcgi-env and
// fcgi-teardown with real children (reaped before the probe exits; a
// process of the same program outside the pool survives).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ApiTestSupport.h"
#include "FastCGITestStarter.h"
#include "api/FastCGI.h"
#include "api/WebService.h"
#include "support/ToolSupport.h"

namespace {

namespace fs = std::filesystem;
using apitest::ApiTest;
using testsupport::RunBuiltTool;
using testsupport::ToolResult;

// Runs tolvane-probe against an installation prepared by the test. Some tests also load or build
// the same data in this process to get the expected output, so web server and FastCGI state in
// this process is reset before and after each test.
class WebServerProbe : public ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    InitInstallation();
    fs::create_directories(install_.Lx("config"));
    ResetWebServerConfig();
    ResetFastCGIOptions();
  }
  // The FastCGI environment is built again only after the options are reset, so options left by a
  // test are not in place when it is built. The base class goes last.
  void TearDown() override {
    ResetWebServerConfig();
    ResetFastCGIOptions();
    BuildFastCGIEnvironment();
    ApiTest::TearDown();
  }
  // The installation argument comes first, then the command and its options. The call returns
  // after the probe has ended, with its exit code and both output streams.
  ToolResult Probe(const std::vector<std::string>& args) {
    std::vector<std::string> all = {InstallArg()};
    all.insert(all.end(), args.begin(), args.end());
    return RunBuiltTool("tolvane-probe", all);
  }
};

TEST_F(WebServerProbe, WebconfAndWebhost) {
  // Two hosts, so webhost can answer 0 for main and 1 for the wildcard host, which also has an IP.
  const std::string dat =
      "<WEB>\n<OPTIONS><NOCHUNKEDENCODING>1</NOCHUNKEDENCODING></OPTIONS>\n"
      "<HOST><NAME>main</NAME></HOST>\n"
      "<HOST><NAME>*.example.com</NAME><IP>10.0.0.1</IP><USEGLOBAL>1</USEGLOBAL></HOST>\n</WEB>\n";
  install_.Put("config/webserver.dat", dat);
  ToolResult t = Probe({"webconf"});
  ASSERT_EQ(t.code, 0) << t.err;
  // The same file is loaded here and written out by the builder. The probe must therefore print
  // the loaded model, not a copy of the file's text.
  ASSERT_TRUE(LoadWebServerConfig());
  EXPECT_EQ(t.out, BuildWebServerConfigXML(GetWebSettings()));
  EXPECT_NE(t.out.find("<NOCHUNKEDENCODING>1</NOCHUNKEDENCODING>"), std::string::npos);
  // A named file.
  install_.Put("x.dat", "<WEB><HOST><NAME>named</NAME></HOST></WEB>");
  // config/webserver.dat is still in place and has no host called "named", so that name can only
  // come from the file given as argument.
  t = Probe({"webconf", install_.Lx("x.dat")});
  EXPECT_NE(t.out.find("<NAME>named</NAME>"), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    const char* out;
  } cases[] = {
      {{"www.example.com:81"}, "1\n"},
      {{"www.example.com", "--inexact"}, "0\n"},
      {{"nowhere", "--missing"}, "-1\n"},
      {{"nowhere"}, "0\n"},
      {{"nowhere", "--missing", "--ips", "10.0.0.1"}, "1\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"webhost"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    t = Probe(args);
    EXPECT_EQ(t.code, 0) << t.err;
    EXPECT_EQ(t.out, c.out) << testsupport::Joined(args);
  }
  EXPECT_EQ(Probe({"webhost", "x", "--bad"}).code, 2);
}

TEST_F(WebServerProbe, WebconfConvertsTheOldFile) {
  // Only .pl is mapped, so the conversion has to add .php itself and takes perl.exe, the last
  // handler, for it.
  install_.Put("config/webserver.cfg", "Description=Old\n\n[Filter]\n.pl=perl.exe\n\n");
  const ToolResult t = Probe({"webconf"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_NE(t.out.find("<DESC>Old</DESC>"), std::string::npos);
  // The line break and indentation are part of the search text, so the module must directly follow
  // the .php extension and belong to the same map.
  EXPECT_NE(t.out.find("<EXT>.php</EXT>\r\n            <MODULE>(cgi)perl.exe</MODULE>"), std::string::npos);
  EXPECT_TRUE(fs::exists(install_.Lx("config/webserver.cfg.old")));
  EXPECT_FALSE(fs::exists(install_.Lx("config/webserver.cfg")));
  // The file holds the converted model; the load that follows gives the
  // empty log format its default.
  std::string saved = testsupport::ReadWholeFile(install_.Lx("config/webserver.dat"));
  const size_t empty = saved.find("<LOGFORMAT/>");
  ASSERT_NE(empty, std::string::npos);
  // 12 is the length of "<LOGFORMAT/>". One replacement is enough because the converted file has a
  // single host.
  saved.replace(empty, 12, std::string("<LOGFORMAT>") + kWebDefaultLogFormat + "</LOGFORMAT>");
  EXPECT_EQ(saved, t.out);
  std::string out;
  EXPECT_EQ(testsupport::RunProgram({"/usr/bin/xmllint", "--noout", install_.Lx("config/webserver.dat")}, out), 0)
      << out;
}

TEST_F(WebServerProbe, HandlersAndLogFormats) {
  // script-kind removes the prefix and prints the kind: "(x)" is unknown, so the .exe ending
  // decides and gives 1. format-handler goes the other way and adds a prefix only where the name
  // alone would give another kind: php.dll needs none for kind 0, php.exe does. In log-format the
  // unknown word "nothing" is dropped.
  struct Case {
    std::vector<std::string> args;
    const char* out;
  } cases[] = {
      {{"script-kind", "(FastCGI)c:\\php\\php-cgi.exe"}, "2 c:\\php\\php-cgi.exe\n"},
      {{"script-kind", "php5isapi.dll"}, "0 php5isapi.dll\n"},
      {{"script-kind", "(x)run.exe"}, "1 run.exe\n"},
      {{"format-handler", "php.dll", "0"}, "php.dll\n"},
      {{"format-handler", "php.exe", "0"}, "(isapi)php.exe\n"},
      {{"format-handler", "x", "3"}, "(ssi)x\n"},
      {{"log-format", "date time c-ip nothing"}, "%2:s %3:s %0:s\n"},
  };
  for (const Case& c : cases) {
    const ToolResult t = Probe(c.args);
    EXPECT_EQ(t.code, 0) << t.err;
    EXPECT_EQ(t.out, c.out) << testsupport::Joined(c.args);
  }
  EXPECT_EQ(Probe({"format-handler", "x", "y"}).code, 2);
}

TEST_F(WebServerProbe, FcgiEnvWritesTheRawBlock) {
  using namespace std::string_literals;
  // The probe is expected to start with this process's environment, so a copy of it serves as
  // input for the expected block.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  bool none = false;
  ToolResult t = Probe({"fcgi-env"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, MakeFastCGIEnvironmentBlock(env, "PHP_FCGI_MAX_REQUESTS=20000", none));
  t = Probe({"fcgi-env", "--option", "A=1\r\nB=two"});
  // The last 11 bytes are "A=1" and "B=two", each with its NUL, plus the NUL that ends the block:
  // 4 + 6 + 1. The s suffix is needed because a plain literal would be cut at the first NUL.
  EXPECT_EQ(t.out.substr(t.out.size() - 11), "A=1\0B=two\0\0"s);
  EXPECT_EQ(t.out, MakeFastCGIEnvironmentBlock(env, "A=1\r\nB=two", none));
  // An empty option differs from a missing one: without --option the default entry is used, while
  // an empty value gives no block at all and still succeeds.
  t = Probe({"fcgi-env", "--option", ""});
  EXPECT_EQ(t.code, 0);
  EXPECT_EQ(t.out, "");
}

// Real time: the first child is busy for 300 ms from the teardown's first
// wait, so the teardown sleeps one 500 ms step (the probe reports the time
// slept, not the time taken); the children are reaped while the probe still
// runs.
TEST_F(WebServerProbe, FcgiTeardownReapsItsChildren) {
  install_.Put("fcgi-echo", fcgitest::kEchoResponder);
  fs::permissions(install_.Lx("fcgi-echo"), fs::perms(0755));

  // The decoy runs the same program file but is started by the test, not by the probe. A teardown
  // that picked processes by program name would end it too.
  platform::ChildProcess decoy;
  platform::ProcessOptions decoyOptions;
  decoyOptions.argv = {install_.Lx("fcgi-echo")};
  // A FastCGI responder expects its listening socket as descriptor 0, so the decoy gets one as
  // standard input. The port stays 0, which lets the system choose a free one.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  decoyOptions.stdIn = listener;
  ASSERT_TRUE(decoy.Start(decoyOptions));
  ::close(listener);

  const std::string outName = install_.Lx("probe.out");
  // Output goes to a file so that it can be read while the probe is still running; Probe() would
  // return only after its end.
  const int out = ::open(outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  platform::ProcessOptions options;
  options.argv = {testsupport::BuildDir() + "/bin/tolvane-probe", InstallArg(), "fcgi-teardown",
                  install_.Lx("fcgi-echo"), "3", "--busy-ms", "300", "--hold-ms", "400"};
  options.stdOut = out;
  platform::ChildProcess probe;
  ASSERT_TRUE(probe.Start(options));
  ::close(out);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string text;
  // The short polling step matters: the checks below must run within the 400 ms for which the
  // probe holds after the teardown. The 20 s deadline only bounds a probe that hangs.
  while (std::chrono::steady_clock::now() < deadline) {
    text = testsupport::ReadWholeFile(outName);
    if (text.find("stopped") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(text.find("stopped"), std::string::npos) << text;
  std::vector<int> pids;
  size_t at = 0;
  // Each "pid " is followed by a number; stoi stops at the first character after the digits, and
  // moving on by 4 keeps find from returning the same place again.
  while ((at = text.find("pid ", at)) != std::string::npos) {
    pids.push_back(std::stoi(text.substr(at + 4)));
    at += 4;
  }
  ASSERT_EQ(pids.size(), 3u) << text;
  // The probe still holds: a child it had not reaped would be its zombie.
  EXPECT_TRUE(probe.Running());
  for (int pid : pids) EXPECT_TRUE(fcgitest::ProcessGone(pid)) << pid;
  const int stopped = std::stoi(text.substr(text.find("stopped ") + 8));
  EXPECT_GE(stopped, 500);
  EXPECT_LT(stopped, 5000);  // a second step only if the release runs late; never the 60 s limit
  int code = -1;
  ASSERT_TRUE(probe.Wait(20000, code));
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(decoy.Running());
  // Signal 0 delivers nothing and only checks that the process exists.
  EXPECT_EQ(::kill(decoy.Pid(), 0), 0);

  // A pool of zero children is refused as a usage error.
  EXPECT_EQ(Probe({"fcgi-teardown", install_.Lx("fcgi-echo"), "0"}).code, 2);
  // Without --busy-ms no child delays the teardown, so the reported time must stay below one 500
  // ms step.
  const ToolResult quick = Probe({"fcgi-teardown", install_.Lx("fcgi-echo"), "2"});
  EXPECT_EQ(quick.code, 0) << quick.err;
  ASSERT_NE(quick.out.find("stopped "), std::string::npos) << quick.out;
  EXPECT_LT(std::stoi(quick.out.substr(quick.out.find("stopped ") + 8)), 500);
}

}  // namespace
