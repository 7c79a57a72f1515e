// The web server configuration: the reader and writer of webserver.dat and
// their quirks, host lookup, script handlers and log formats, the load with
// its stamp, the save (temporary file and rename, mode 0600, a failed save
// logged and harmless), the old file's conversion order and both upgrade
// steps. Written files are checked with xmllint and Python's ElementTree;
// Python also writes variants of the file for the reader.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ApiTestSupport.h"
#include "api/FastCGI.h"
#include "api/WebService.h"
#include "core/CommandUnit.h"
#include "foundation/Numbers.h"
#include "foundation/XMLUnit.h"
#include "platform/Record.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using apitest::ApiTest;

// Runs a Python script with arguments; the exit code, output in out.
int Python(const std::string& script, const std::vector<std::string>& args, std::string& out) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::RunProgram(argv, out);
}

// While alive, every rename onto a file named webserver.dat fails (the
// log and other files are written as usual).
class FailDatRename {
public:
  FailDatRename() {
    real_ = platform::FileSyscallTable().rename;
    platform::FileSyscallTable().rename = [](const char* from, const char* to) {
      const std::string target = to;
      if (target.size() >= 13 && target.compare(target.size() - 13, 13, "webserver.dat") == 0) {
        errno = EIO;
        return -1;
      }
      return real_(from, to);
    };
  }
  ~FailDatRename() { platform::FileSyscallTable().rename = real_; }

private:
  static inline apitest::RenameFn real_ = nullptr;
};

class WebServerConfig : public ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    ResetWebServerConfig();
    ResetFastCGIOptions();
  }
  void TearDown() override {
    ResetWebServerConfig();
    ResetFastCGIOptions();
    ApiTest::TearDown();
  }
  // An installation with a configuration folder; the library on it.
  void Install() {
    InitInstallation();
    fs::create_directories(install_.Lx("config"));
  }
  std::string DatFile() const { return install_.Lx("config/webserver.dat"); }
  std::string CfgFile() const { return install_.Lx("config/webserver.cfg"); }

  static TWebSettings Parse(const std::string& text) {
    TWebSettings s;
    EXPECT_TRUE(ParseWebServerConfig(s, text));
    return s;
  }
  // Loading text from a file gives the model parsing the text gives, as
  // the load builds it (defaults, a first host, the log format).
  void ExpectLoadEqualsParse(const std::string& text) {
    ResetFastCGIOptions();
    TWebSettings expected;
    expected.ISAPIRestart = kWebDefaultISAPIRestart;
    ParseWebServerConfig(expected, text);
    if (expected.Hosts.empty()) {
      expected.Hosts.emplace_back();
      AddDefaultMimeTypes(expected.Hosts.back());
    }
    if (expected.LogFormat.empty()) expected.LogFormat = kWebDefaultLogFormat;
    const std::string expectedText = BuildWebServerConfigXML(expected);
    ResetFastCGIOptions();
    ResetWebServerConfig();
    const std::string file = loadDir_.Lx("webserver.dat");
    loadDir_.Put("webserver.dat", text);
    ASSERT_TRUE(LoadWebServerConfig(file));
    const TWebSettings loaded = GetWebSettings();
    EXPECT_EQ(BuildWebServerConfigXML(loaded), expectedText);
    EXPECT_EQ(loaded.ScriptIndex.size(), expected.ScriptIndex.size());
  }
  testsupport::TempDir loadDir_{"web-load"};

  // xmllint and ElementTree both accept the file.
  static void ExpectWellFormed(const std::string& path) {
    std::string out;
    EXPECT_EQ(testsupport::RunProgram({"/usr/bin/xmllint", "--noout", path}, out), 0) << out;
    EXPECT_EQ(Python("import sys, xml.etree.ElementTree as E; E.parse(sys.argv[1])", {path}, out), 0) << out;
  }
};

// A model with every field and list set, as a reference for the writer.
TWebSettings RichModel() {
  TWebSettings s;
  s.ISAPIRestart = 5;
  s.ISAPIRestart500 = 0;
  s.ISAPIRestart500Data = "a<b";
  s.HTTP10 = 1;
  s.Chunked = 1;
  s.LogFormat = "date time";
  s.CompressThreshold = 300;
  TWebHost h;
  h.UseGlobal = 0;
  h.Name = "*.example.com";
  h.Description = "R&D";
  h.IP = "10.0.0.1;10.0.0.2";
  h.Path = "c:\\www\\";
  h.Logging = 1;
  h.DeleteLogs = 7;
  h.MaxConnections = 0;
  h.ExpirationMode = 2;
  h.ExpirationMins = 30;
  h.ScriptMaps = {{".php", "c:\\php\\php-cgi.exe", "", kWebScriptFastCGI, ""},
                  {".dll", "isapi\\x.dll", "a", kWebScriptISAPI, "b"}};
  h.Defaults = {"index.html"};
  h.Directories = {{"/mail/", "c:\\mail\\"}};
  h.MimeTypes = {{".x", "text/x", 1}};
  h.Headers = {"X-Time: 12:30"};
  h.Redirects = {{"/old", "/new", 1}};
  h.SpecialPaths = {{"webmail\\admin\\", "mod", "index.html"}};
  h.Errors = {{"404", 1, "/404.html"}};
  h.Access = {{"/secret", "1.2.3.4", 1, "joe", "pw", 1, 0, 1, 2}};
  s.Hosts.push_back(h);
  return s;
}

// ---- Reader and writer ---------------------------------------------------------

TEST_F(WebServerConfig, MimeListsOptionsAndChunkedFlag) {
  // A host without MIME keeps the 13 defaults in order; one whose MIME
  // element has two items keeps exactly those.
  const TWebSettings s = Parse(
      "<WEB><OPTIONS><NOCHUNKEDENCODING>1</NOCHUNKEDENCODING></OPTIONS>"
      "<HOST><NAME>a</NAME></HOST>"
      "<HOST><NAME>b</NAME><MIME><ITEM><EXT>.A</EXT><MIME>x/y</MIME><COMPRESS>1</COMPRESS></ITEM>"
      "<ITEM><EXT>.b</EXT></ITEM></MIME></HOST></WEB>");
  ASSERT_EQ(s.Hosts.size(), 2u);
  ASSERT_EQ(s.Hosts[0].MimeTypes.size(), 13u);
  const char* order[] = {".html", ".shtml", ".htm", ".txt", ".gif", ".jpg", ".js",
                         ".css",  ".wml",   ".wmls", ".wbmp", ".xml", ".tpl"};
  for (size_t i = 0; i < 13; ++i) {
    EXPECT_EQ(s.Hosts[0].MimeTypes[i].Extension, order[i]);
    EXPECT_EQ(s.Hosts[0].MimeTypes[i].Compress, i == 6 ? 1 : 0);
  }
  EXPECT_EQ(s.Hosts[0].MimeTypes[6].Type, "application/x-javascript");
  ASSERT_EQ(s.Hosts[1].MimeTypes.size(), 2u);
  EXPECT_EQ(s.Hosts[1].MimeTypes[0].Extension, ".A");  // read as written
  EXPECT_EQ(s.Hosts[1].MimeTypes[0].Compress, 1);
  EXPECT_EQ(s.Hosts[1].MimeTypes[1].Type, "");
  // NOCHUNKEDENCODING 1: chunked off, written back as 1; OPTIONS without
  // the ISAPI and threshold elements gives their defaults.
  EXPECT_EQ(s.Chunked, 0);
  EXPECT_EQ(s.ISAPIRestart, 20000);
  EXPECT_EQ(s.CompressThreshold, 200);
  EXPECT_NE(BuildWebServerConfigXML(s).find("<NOCHUNKEDENCODING>1</NOCHUNKEDENCODING>"), std::string::npos);

  // Without OPTIONS: chunked off and threshold 0.
  const TWebSettings bare = Parse("<WEB><HOST/></WEB>");
  EXPECT_EQ(bare.Chunked, 0);
  EXPECT_EQ(bare.CompressThreshold, 0);
  EXPECT_EQ(bare.ISAPIRestart, 0);
  // An empty COMPRESSTHRESHOLD element is 0, not the default.
  EXPECT_EQ(Parse("<WEB><OPTIONS><COMPRESSTHRESHOLD/></OPTIONS></WEB>").CompressThreshold, 0);

  // No top-level WEB: false and nothing read; element names are exact.
  TWebSettings none;
  EXPECT_FALSE(ParseWebServerConfig(none, "<web><HOST/></web>"));
  EXPECT_FALSE(ParseWebServerConfig(none, "<X><WEB><HOST/></WEB></X>"));
  EXPECT_TRUE(none.Hosts.empty());
  EXPECT_TRUE(Parse("<WEB><host/><HOST><name>x</name></HOST></WEB>").Hosts.size() == 1);
}

TEST_F(WebServerConfig, FastCGIOptionsKeepTheirValueWhenMissing) {
  TFastCGIOptions f;
  f.InitServers = 3;
  f.BindIP = "127.0.0.2";
  f.Environment = "A=1";
  SetFastCGIOptions(f);
  Parse("<WEB><OPTIONS><FCGI_MAXROUNDS>7</FCGI_MAXROUNDS><FCGI_CHECKRUNNING>0</FCGI_CHECKRUNNING>"
        "<FCGI_BINDIP>" + std::string(70, '1') + "</FCGI_BINDIP></OPTIONS></WEB>");
  TFastCGIOptions now = GetFastCGIOptions();
  EXPECT_EQ(now.InitServers, 3);
  EXPECT_EQ(now.MaxRounds, 7);
  EXPECT_FALSE(now.CheckRunning);
  EXPECT_EQ(now.BindIP, std::string(63, '1'));
  EXPECT_EQ(now.Environment, "A=1");
  EXPECT_EQ(now.Restart500, 3);
  // Without OPTIONS nothing changes.
  Parse("<WEB/>");
  EXPECT_EQ(GetFastCGIOptions().MaxRounds, 7);
}

TEST_F(WebServerConfig, HostListsReadAsTheRulesSay) {
  ServerSettings().Set(platform::ByteField{22122}, uint8_t(0));
  const TWebSettings s = Parse(
      "<WEB><HOST><AUTHUSERS>1</AUTHUSERS><AUTHADMIN>true</AUTHADMIN>"
      "<EXTENSIONS><ITEM><EXT>.PHP</EXT><MODULE>(FastCGI)C:\\PHP\\php-cgi.exe</MODULE><TITLE>A,B,C</TITLE></ITEM>"
      "<X><EXT>.x</EXT><MODULE>a)b.exe</MODULE></X></EXTENSIONS>"
      "<SPECIAL><ITEM><TITLE>/web/admin/</TITLE><MODULE>m</MODULE><SCRIPT>s</SCRIPT></ITEM>"
      "<ITEM><TITLE>\\\\x</TITLE></ITEM></SPECIAL>"
      "<HEADERS><ITEM><HEADER>X-A</HEADER><VAL>1:2</VAL></ITEM></HEADERS>"
      "<DIRECTORIES><ITEM><ALIAS>mail\\box</ALIAS><PATH>c:\\m</PATH></ITEM></DIRECTORIES>"
      "<ACCESS><ITEM><URI>/u</URI><NAME>n</NAME><PASS>p</PASS><IP>1.1.1.1</IP><IPNOT>1</IPNOT>"
      "<AUTHUSERS>1</AUTHUSERS></ITEM><ITEM><MODE>0</MODE></ITEM></ACCESS>"
      "<USERS><ITEM><NAME>u2</NAME><PASS>p2</PASS></ITEM></USERS>"
      "<ERRORS><ITEM><ERROR>500</ERROR><TYPE>2</TYPE><VAL>v</VAL></ITEM></ERRORS>"
      "<REDIRECT><ITEM><WHAT>w</WHAT><TO>t</TO><REGEX>1</REGEX></ITEM></REDIRECT>"
      "<DEFAULTS><ITEM><DOC>a.html</DOC></ITEM><ITEM><DOC>b.html</DOC></ITEM></DEFAULTS>"
      "</HOST></WEB>");
  ASSERT_EQ(s.Hosts.size(), 1u);
  const TWebHost& h = s.Hosts[0];
  ASSERT_EQ(h.ScriptMaps.size(), 2u);
  EXPECT_EQ(h.ScriptMaps[0].Kind, kWebScriptFastCGI);
  EXPECT_EQ(h.ScriptMaps[0].Handler, "c:\\php\\php-cgi.exe");
  EXPECT_EQ(h.ScriptMaps[0].Extension, ".php");
  EXPECT_EQ(h.ScriptMaps[0].Title1, "a");
  EXPECT_EQ(h.ScriptMaps[0].Title2, "b");
  // ")" without a leading "(": the text stays, the kind comes from ".dll".
  EXPECT_EQ(h.ScriptMaps[1].Handler, "a)b.exe");
  EXPECT_EQ(h.ScriptMaps[1].Kind, kWebScriptCGI);
  // Every mapping read also lands in the index.
  ASSERT_EQ(s.ScriptIndex.size(), 2u);
  EXPECT_EQ(s.ScriptIndex[1].Handler, "a)b.exe");
  // Path mode 0: "/" read as "\", one leading separator removed.
  ASSERT_EQ(h.SpecialPaths.size(), 2u);
  EXPECT_EQ(h.SpecialPaths[0].Title, "web\\admin\\");
  EXPECT_EQ(h.SpecialPaths[1].Title, "\\x");
  EXPECT_EQ(h.Headers, std::vector<std::string>{"X-A: 1:2"});
  ASSERT_EQ(h.Directories.size(), 1u);
  EXPECT_EQ(h.Directories[0].Alias, "/mail/box/");
  EXPECT_EQ(h.Directories[0].Path, "c:\\m");
  // The host-level AUTH* flags give one item (mode 1), then ACCESS and
  // USERS items are appended; an empty MODE reads as 1.
  ASSERT_EQ(h.Access.size(), 4u);
  EXPECT_EQ(h.Access[0].Users, 1);
  EXPECT_EQ(h.Access[0].Admins, 1);
  EXPECT_EQ(h.Access[0].DomainAdmins, 0);
  EXPECT_EQ(h.Access[0].Mode, 1);
  EXPECT_EQ(h.Access[1].URI, "/u");
  EXPECT_EQ(h.Access[1].IPNot, 1);
  EXPECT_EQ(h.Access[1].Users, 1);
  EXPECT_EQ(h.Access[1].Mode, 1);
  EXPECT_EQ(h.Access[2].Mode, 0);
  EXPECT_EQ(h.Access[3].Name, "u2");
  EXPECT_EQ(h.Access[3].Password, "p2");
  EXPECT_EQ(h.Access[3].Mode, 1);
  EXPECT_EQ(h.Errors[0].Type, 2);
  EXPECT_EQ(h.Redirects[0].Regex, 1);
  EXPECT_EQ(h.Defaults, (std::vector<std::string>{"a.html", "b.html"}));

  // The AUTH* flags are not written back as host fields.
  const std::string text = BuildWebServerConfigXML(s);
  EXPECT_EQ(text.find("\r\n      <AUTH"), std::string::npos);
  EXPECT_NE(text.find("\r\n            <AUTHADMIN>1</AUTHADMIN>"), std::string::npos);

  // Another path mode keeps "/" (only the leading one goes).
  ServerSettings().Set(platform::ByteField{22122}, uint8_t(1));
  const TWebSettings kept = Parse("<WEB><HOST><SPECIAL><ITEM><TITLE>/web/admin/</TITLE></ITEM></SPECIAL></HOST></WEB>");
  EXPECT_EQ(kept.Hosts[0].SpecialPaths[0].Title, "web/admin/");
  ServerSettings().Set(platform::ByteField{22122}, uint8_t(0));
}

TEST_F(WebServerConfig, WriterGivesTheFixedTextAndReadsBack) {
  TWebSettings s;
  s.ISAPIRestart = 20000;
  s.Chunked = 1;
  s.LogFormat = "date";
  TWebHost h;
  h.Name = "a&b";
  h.ScriptMaps = {{".php", "php\\php.dll", "", kWebScriptISAPI, ""}};
  h.Headers = {"X-Time: 12:30:01"};
  h.SpecialPaths = {{"webdav\\", "[webdav]", "webdav\\index.html"}};
  s.Hosts.push_back(h);
  const std::string expected =
      "<WEB>\r\n"
      "   <OPTIONS>\r\n"
      "      <ISAPI_RESTART>20000</ISAPI_RESTART>\r\n"
      "      <ISAPI_RESTART500/>\r\n"
      "      <ISAPI_RESTART500DATA/>\r\n"
      "      <FCGI_INITSERVERS>8</FCGI_INITSERVERS>\r\n"
      "      <FCGI_MAXSERVERS>0</FCGI_MAXSERVERS>\r\n"
      "      <FCGI_MAXROUNDS>10000</FCGI_MAXROUNDS>\r\n"
      "      <FCGI_RESTART500>3</FCGI_RESTART500>\r\n"
      "      <FCGI_BINDIP>127.0.0.1</FCGI_BINDIP>\r\n"
      "      <FCGI_CHECKRUNNING>1</FCGI_CHECKRUNNING>\r\n"
      "      <FCGI_ENVIRONMENT>PHP_FCGI_MAX_REQUESTS=20000</FCGI_ENVIRONMENT>\r\n"
      "      <HTTP10>0</HTTP10>\r\n"
      "      <NOCHUNKEDENCODING>0</NOCHUNKEDENCODING>\r\n"
      "      <COMPRESSTHRESHOLD/>\r\n"
      "      <LOGFORMAT>date</LOGFORMAT>\r\n"
      "   </OPTIONS>\r\n"
      "   <HOST>\r\n"
      "      <USEGLOBAL>0</USEGLOBAL>\r\n"
      "      <DISABLED>0</DISABLED>\r\n"
      "      <NAME>a&amp;b</NAME>\r\n"
      "      <DESC/>\r\n"
      "      <IP/>\r\n"
      "      <PATH/>\r\n"
      "      <NOKEEPOPENHTTP>0</NOKEEPOPENHTTP>\r\n"
      "      <LOGGING>0</LOGGING>\r\n"
      "      <LOGGINGDEBUG>0</LOGGINGDEBUG>\r\n"
      "      <LOGGINGPATH/>\r\n"
      "      <DELETELOGS/>\r\n"
      "      <NOSCRIPTS>0</NOSCRIPTS>\r\n"
      "      <NOREAD>0</NOREAD>\r\n"
      "      <WRITE>0</WRITE>\r\n"
      "      <NOWEBDAV>0</NOWEBDAV>\r\n"
      "      <NOPOST>0</NOPOST>\r\n"
      "      <EXECUTABLES>0</EXECUTABLES>\r\n"
      "      <DIRLIST>0</DIRLIST>\r\n"
      "      <DEFAULTHOST/>\r\n"
      "      <MAXCONNECTIONS/>\r\n"
      "      <EXPIRATIONMODE>0</EXPIRATIONMODE>\r\n"
      "      <EXPIRATIONMINS/>\r\n"
      "      <EXTENSIONS>\r\n"
      "         <ITEM>\r\n"
      "            <EXT>.php</EXT>\r\n"
      "            <MODULE>php\\php.dll</MODULE>\r\n"
      "            <TITLE/>\r\n"
      "         </ITEM>\r\n"
      "      </EXTENSIONS>\r\n"
      "      <SPECIAL>\r\n"
      "         <ITEM>\r\n"
      "            <TITLE>/webdav/</TITLE>\r\n"
      "            <MODULE>[webdav]</MODULE>\r\n"
      "            <SCRIPT>webdav\\index.html</SCRIPT>\r\n"
      "         </ITEM>\r\n"
      "      </SPECIAL>\r\n"
      "      <HEADERS>\r\n"
      "         <ITEM>\r\n"
      "            <HEADER>X-Time</HEADER>\r\n"
      "            <VAL>12:30:01</VAL>\r\n"
      "         </ITEM>\r\n"
      "      </HEADERS>\r\n"
      "   </HOST>\r\n"
      "</WEB>\r\n";
  EXPECT_EQ(BuildWebServerConfigXML(s), expected);

  // A rich model survives a write and a read (the special path in the
  // separator form of path mode 0, the index rebuilt from the mappings).
  ServerSettings().Set(platform::ByteField{22122}, uint8_t(0));
  const TWebSettings rich = RichModel();
  const std::string text = BuildWebServerConfigXML(rich);
  TWebSettings back;
  ASSERT_TRUE(ParseWebServerConfig(back, text));
  EXPECT_EQ(BuildWebServerConfigXML(back), text);
  EXPECT_EQ(back.Hosts[0].SpecialPaths[0].Title, "webmail\\admin\\");
  EXPECT_EQ(back.ScriptIndex.size(), 2u);
  EXPECT_NE(text.find("<MODULE>(fastcgi)c:\\php\\php-cgi.exe</MODULE>"), std::string::npos);
  EXPECT_NE(text.find("<MODULE>isapi\\x.dll</MODULE>"), std::string::npos);
  EXPECT_NE(text.find("<TITLE>a,b</TITLE>"), std::string::npos);
  EXPECT_NE(text.find("<ISAPI_RESTART500DATA>a&lt;b</ISAPI_RESTART500DATA>"), std::string::npos);
}

// The writer lays its text out straight, without a tree: for values that
// need escaping or hold 8-bit text in every field, its text is the one the
// XML tree writer gives for the same elements (parsed back and written
// again, it stays byte for byte), each value stored as EscapeXMLText
// stores it and read back as it was.
TEST_F(WebServerConfig, WriterLaysOutWhatTheTreeWriterWouldForAnyValue) {
  const std::string odd = "a&b<c>d\"e'f \xE9\xFC g";
  TWebSettings s = RichModel();
  s.ISAPIRestart500Data = odd;
  s.LogFormat = odd;
  s.CompressThreshold = 0;
  TWebHost& h = s.Hosts[0];
  h.Name = h.Description = h.Path = h.LoggingPath = h.DefaultHost = odd;
  h.IP = "";
  h.UseGlobal = 1;
  h.MaxConnections = -5;
  h.Headers = {"X: " + odd, "NoColon", "A:b:c"};
  h.Defaults = {odd, ""};
  h.MimeTypes = {{odd, "", 0}, {"", odd, 1}};
  h.Directories = {{odd, odd}};
  h.Redirects = {{odd, "", 0}};
  h.Errors = {{"", 0, odd}};
  h.Access = {{odd, odd, 0, odd, odd, 0, 1, 0, 0}};
  h.SpecialPaths = {{"a\\b\\" + odd, odd, odd}};
  s.Hosts.push_back(TWebHost{});  // every value empty, every list missing
  const std::string text = BuildWebServerConfigXML(s);

  TXMLObject tree;
  tree.ParseXML(text, false);
  EXPECT_EQ(tree.WriteXML(true, false), text);
  const std::string stored = EscapeXMLText(odd, xtmEscapedAnsi, false);
  size_t count = 0;
  for (size_t at = text.find(">" + stored + "<"); at != std::string::npos; at = text.find(">" + stored + "<", at + 1))
    ++count;
  EXPECT_EQ(count, 21u);  // every text field given the value, each written once
  EXPECT_NE(text.find("<HEADER>NoColon</HEADER>\r\n            <VAL/>"), std::string::npos);
  EXPECT_NE(text.find("<MAXCONNECTIONS>-5</MAXCONNECTIONS>"), std::string::npos);

  TWebSettings back;
  ASSERT_TRUE(ParseWebServerConfig(back, text));
  EXPECT_EQ(back.Hosts[0].Name, odd);
  EXPECT_EQ(back.Hosts[0].Access[0].Password, odd);
}

// Python's ElementTree reads what the writer wrote, value by value; and
// writes variants (entities, reordered elements, LF or CR LF) that the
// reader takes the same way.
TEST_F(WebServerConfig, PythonReadsTheFileAndWritesVariants) {
  Install();
  {
    std::lock_guard lock(WebSettingsMutex());
    WebSettingsLocked() = RichModel();
  }
  ASSERT_TRUE(SaveWebServerConfig());
  ExpectWellFormed(DatFile());
  std::string out;
  ASSERT_EQ(Python("import sys, xml.etree.ElementTree as E\n"
                   "r = E.parse(sys.argv[1]).getroot()\n"
                   "h = r.find('HOST')\n"
                   "print(r.tag, r.find('OPTIONS/ISAPI_RESTART500DATA').text, h.find('DESC').text,\n"
                   "      h.find('ACCESS/ITEM/PASS').text, h.find('HEADERS/ITEM/VAL').text,\n"
                   "      [e.tag for e in h][-9:], h.find('MAXCONNECTIONS').text)\n",
                   {DatFile()}, out),
            0)
      << out;
  EXPECT_EQ(out,
            "WEB a<b R&D pw 12:30 ['EXTENSIONS', 'SPECIAL', 'DEFAULTS', 'MIME', 'DIRECTORIES', 'HEADERS', "
            "'REDIRECT', 'ERRORS', 'ACCESS'] None\n");

  // Variants written by Python: the same host read from each.
  const char* writer =
      "import sys, random, xml.etree.ElementTree as E\n"
      "r = E.parse(sys.argv[1]).getroot()\n"
      "h = r.find('HOST')\n"
      "kids = list(h)\n"
      "random.Random(int(sys.argv[3])).shuffle(kids)\n"
      "for k in list(h): h.remove(k)\n"
      "for k in kids: h.append(k)\n"
      "text = E.tostring(r, encoding='unicode')\n"
      "text = text.replace('R&amp;D', 'R&#38;D')\n"
      "if sys.argv[4] == 'crlf': text = text.replace('\\n', '\\r\\n')\n"
      "open(sys.argv[2], 'w', newline='').write(\"<?xml version='1.0'?>\\n\" + text)\n";
  const std::string reference = BuildWebServerConfigXML(RichModel());
  for (const char* ends : {"lf", "crlf"}) {
    for (int seed : {1, 2, 3}) {
      SCOPED_TRACE(std::string(ends) + " " + std::to_string(seed));
      const std::string variant = install_.Lx("variant.dat");
      ASSERT_EQ(Python(writer, {DatFile(), variant, std::to_string(seed), ends}, out), 0) << out;
      TWebSettings read;
      ASSERT_TRUE(ParseWebServerConfig(read, testsupport::ReadWholeFile(variant)));
      EXPECT_EQ(BuildWebServerConfigXML(read), reference);
    }
  }
}

// ---- Host lookup, handlers, log formats ---------------------------------------

TEST_F(WebServerConfig, FindWebHostTable) {
  TWebSettings s;
  auto add = [&](const char* name, const char* ip, bool useGlobal) {
    TWebHost h;
    h.Name = name;
    h.IP = ip;
    h.UseGlobal = useGlobal;
    s.Hosts.push_back(h);
  };
  add("main", "", false);
  add("*.example.com", "10.0.0.1;10.0.0.2", false);
  add("global.org", "10.0.0.3", true);
  add("Case.net", "", false);
  struct Case {
    const char* text;
    bool exact;
    bool missing;
    const char* ips;
    int32_t want;
  } cases[] = {
      {"www.example.com:8080", true, false, "", 1},  // port stripped
      {"", true, true, "", 0},                       // empty text
      {":80", true, true, "", 0},                    // empty once the port goes
      {"global.org", true, false, "", 2},            // exact: the host itself
      {"global.org", false, false, "", 0},           // use-global: the first
      {"case.net", true, true, "", -1},              // case-sensitive mask
      {"Case.net", true, true, "", 3},
      {"nowhere", true, false, "", 0},
      {"nowhere", true, true, "", -1},
      {"nowhere", true, true, "10.0.0.2", 1},        // IP fallback
      {"nowhere", false, true, "10.0.0.3", 0},       // with the use-global rule
      {"nowhere", true, true, "10.0.0.3", 2},
      {"nowhere", true, true, "10.9.9.9", -1},
      {"main", true, true, "10.0.0.1", 0},           // the name wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + c.ips);
    EXPECT_EQ(FindWebHost(s, c.text, c.exact, c.missing, c.ips), c.want);
  }
  EXPECT_EQ(FindWebHost(TWebSettings{}, "x", true, true, ""), -1);
}

TEST_F(WebServerConfig, ScriptKindsHandlersAndLogFormats) {
  struct KindCase {
    const char* in;
    uint8_t kind;
    const char* handler;
  } kinds[] = {
      {"", 0, ""},
      {"c:\\php\\php5isapi.DLL", 0, "c:\\php\\php5isapi.DLL"},
      {"c:\\perl\\perl.exe", 1, "c:\\perl\\perl.exe"},
      {"(FastCGI)c:\\php\\php-cgi.exe", 2, "c:\\php\\php-cgi.exe"},
      {"(cgi)x.dll", 1, "x.dll"},
      {"(ISAPI)x.exe", 0, "x.exe"},
      {"(ssi)", 3, ""},
      {"(other)x.dll", 0, "x.dll"},  // unknown prefix removed, ".dll" rule
      {"(other)x.exe", 1, "x.exe"},
      {"(cgi x.exe", 1, "(cgi x.exe"},  // no ")": no prefix
      {"a)b.dll", 0, "a)b.dll"},        // ")" without a leading "("
  };
  for (const KindCase& c : kinds) {
    SCOPED_TRACE(c.in);
    std::string h = c.in;
    EXPECT_EQ(GetScriptKind(h), c.kind);
    EXPECT_EQ(h, c.handler);
  }
  struct FormatCase {
    const char* handler;
    uint8_t kind;
    const char* want;
  } formats[] = {
      {"x.dll", 0, "x.dll"},         {"x.DLL", 0, "x.DLL"},         {"x.exe", 0, "(isapi)x.exe"},
      {"x.dll", 1, "(cgi)x.dll"},    {"x", 2, "(fastcgi)x"},        {"x", 3, "(ssi)x"},
      {"x", 4, "x"},                 {"", 0, "(isapi)"},
  };
  for (const FormatCase& c : formats) EXPECT_EQ(FormatScriptHandler(c.handler, c.kind), c.want) << c.handler;

  EXPECT_EQ(ParseLogFormat(kWebDefaultLogFormat), "%0:s %1:s %2:s %3:s %4:s %5:s %6:s %7:s %8:s %9:s %10:s");
  EXPECT_EQ(ParseLogFormat("  date   time c-ip "), "%2:s %3:s %0:s");
  EXPECT_EQ(ParseLogFormat("date nothing DATE bytes"), "%2:s %8:s");
  EXPECT_EQ(ParseLogFormat(""), "");
}

TEST_F(WebServerConfig, ListRoutines) {
  TWebHost h;
  AddDefaultMimeTypes(h);
  SetWebHostMimeType(h, ".HTML", "Text/X", 1);
  EXPECT_EQ(h.MimeTypes.size(), 13u);
  EXPECT_EQ(h.MimeTypes[0].Type, "text/x");
  EXPECT_EQ(h.MimeTypes[0].Compress, 1);
  SetWebHostMimeType(h, ".New", "a/b", 0);
  EXPECT_EQ(h.MimeTypes.back().Extension, ".new");
  EXPECT_EQ(FindWebHostMimeType(h, ".NEW"), 13);
  EXPECT_EQ(FindWebHostMimeType(h, ".none"), -1);

  TWebSettings s = RichModel();
  s.ScriptIndex.push_back({});
  AddWebHostScriptMap(s, 5, ".x", "x", "");  // no such host: nothing
  EXPECT_EQ(s.ScriptIndex.size(), 1u);
  ClearWebHost(s.Hosts[0], true);
  EXPECT_EQ(s.Hosts[0].Name, "*.example.com");
  EXPECT_TRUE(s.Hosts[0].MimeTypes.empty() && s.Hosts[0].Access.empty() && s.Hosts[0].ScriptMaps.empty());
  ClearWebSettings(s, true);
  EXPECT_TRUE(s.Hosts.empty() && s.ScriptIndex.empty() && s.ISAPIRestart500Data.empty());
  EXPECT_EQ(s.ISAPIRestart, 5);
  ClearWebSettings(s, false);
  EXPECT_EQ(s.ISAPIRestart, 0);
  EXPECT_EQ(s.LogFormat, "");
}

// Bad input: broken XML, huge numbers, cut files and garbage read without
// a crash and with the neutral values.
TEST_F(WebServerConfig, BadInputGetsNeutralValues) {
  const TWebSettings s = Parse(
      "<WEB><OPTIONS><ISAPI_RESTART>99999999999999</ISAPI_RESTART><COMPRESSTHRESHOLD>12x</COMPRESSTHRESHOLD>"
      "</OPTIONS><HOST><MAXCONNECTIONS>-5abc</MAXCONNECTIONS><EXPIRATIONMODE>300</EXPIRATIONMODE>"
      "<NAME>" + std::string(400, 'n') + "</NAME></HOST><HOST><NAME>cut");
  ASSERT_GE(s.Hosts.size(), 1u);
  EXPECT_EQ(s.CompressThreshold, 12);
  EXPECT_EQ(s.Hosts[0].MaxConnections, TextToInteger("-5abc"));
  EXPECT_EQ(s.Hosts[0].ExpirationMode, uint8_t(300));
  EXPECT_EQ(s.Hosts[0].Name.size(), 255u);
  const std::string full = BuildWebServerConfigXML(RichModel());
  for (size_t cut = 0; cut < full.size(); cut += 37) {
    TWebSettings any;
    ParseWebServerConfig(any, full.substr(0, cut));
  }
  for (unsigned seed = 1; seed < 30; ++seed) {
    TWebSettings any;
    ParseWebServerConfig(any, "<WEB>" + testsupport::RandomBytes(500, seed));
  }
}

// The reader parses each child of WEB on its own; on every text, cut, odd
// or deep, it reads what one tree of the whole text gives.
TEST_F(WebServerConfig, ChildByChildReadingEqualsTheWholeTree) {
  std::vector<std::string> texts = {
      "", "<WEB/>", "<X/><WEB><HOST/></WEB><WEB><HOST/><HOST/></WEB>", "</X><WEB><HOST/></WEB>",
      "<?xml version='1.0'?><!-- <WEB> --><WEB><!-- <HOST> --><HOST><NAME>a</NAME></HOST></WEB>",
      "<WEB><HOST><NAME>x</HOST><HOST><NAME>y</NAME></HOST></WEB><HOST/>",
      "<WEB><OPTIONS><OPTIONS><HTTP10>1</HTTP10></OPTIONS></OPTIONS><OPTIONS><HTTP10>1</HTTP10></OPTIONS></WEB>",
      "<WEB><HOST><NAME>a</NAME><HOST><NAME>b</NAME></HOST></HOST>text<HOST a='1'/></WEB>",
      "<WEB><HOST>" + std::string(5, 'x') + "<HOST" + std::string(300, 'N') + "/></HOST></WEB>",
  };
  std::string deep = "<WEB><HOST><NAME>deep</NAME>";
  for (int i = 0; i < 1100; ++i) deep += "<D>";
  texts.push_back(deep + "</WEB>");
  const std::string full = BuildWebServerConfigXML(RichModel()) + BuildWebServerConfigXML(RichModel());
  for (size_t cut = 0; cut < full.size(); cut += 53) texts.push_back(full.substr(0, cut));
  for (unsigned seed = 1; seed < 20; ++seed) {
    std::string t = full;
    const std::string junk = testsupport::RandomBytes(40, seed);
    t.insert(size_t(seed) * 97 % t.size(), junk);
    texts.push_back(t);
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    ResetFastCGIOptions();
    TWebSettings split, whole;
    const bool a = ParseWebServerConfig(split, text);
    const std::string splitText = BuildWebServerConfigXML(split);
    ResetFastCGIOptions();
    const bool b = ParseWebServerConfigWhole(whole, text);
    EXPECT_EQ(a, b);
    EXPECT_EQ(splitText, BuildWebServerConfigXML(whole));
    EXPECT_EQ(split.ScriptIndex.size(), whole.ScriptIndex.size());
    // Loading the text as a file, which is read block by block, gives the
    // same model.
    ExpectLoadEqualsParse(text);
  }
  // Files of many blocks, cut at every place a block can end.
  TWebSettings big = RichModel();
  while (big.Hosts.size() < 600) big.Hosts.push_back(big.Hosts[0]);
  const std::string bigText = BuildWebServerConfigXML(big);
  ASSERT_GT(bigText.size(), size_t(3) * 256 * 1024);
  ExpectLoadEqualsParse(bigText);
  ExpectLoadEqualsParse(bigText.substr(0, bigText.size() / 2));
  ExpectLoadEqualsParse(std::string(300000, ' ') + "<!-- x -->" + bigText.substr(0, 700000) + "<HOST" +
                        std::string(600000, 'N') + "/>");
}

TEST_F(WebServerConfig, LoadedListsHoldNoSpareRoom) {
  // A model of thousands of hosts is mostly its lists: each list read from
  // the file holds room for its items and no more, whichever way it is
  // filled (set item by item, appended, or the AUTH* item followed by
  // ACCESS and USERS items). The content is the one the rules give.
  TWebSettings model;
  TWebHost host = RichModel().Hosts[0];
  host.MimeTypes.clear();
  AddDefaultMimeTypes(host);
  host.MimeTypes.push_back({".y", "text/y", 0});
  host.Defaults = {"a", "b", "c"};
  host.Access.assign(10, host.Access[0]);
  host.Headers.assign(5, "X-A: 1");
  host.Redirects.assign(3, host.Redirects[0]);
  host.Errors.assign(6, host.Errors[0]);
  host.SpecialPaths.assign(7, host.SpecialPaths[0]);
  host.Directories.assign(9, host.Directories[0]);
  for (int i = 0; i < 5; ++i) host.ScriptMaps.push_back(host.ScriptMaps[0]);
  model.Hosts.assign(3, host);
  std::string text = BuildWebServerConfigXML(model);
  // The third host: the older AUTH* flags, two ACCESS and three USERS items.
  const size_t third = text.rfind("<HOST>");
  ASSERT_NE(third, std::string::npos);
  text.insert(third + 6, "<AUTHADMIN>1</AUTHADMIN><USERS><ITEM><NAME>u</NAME></ITEM><ITEM/><ITEM/></USERS>");
  const std::string file = loadDir_.Lx("webserver.dat");
  loadDir_.Put("webserver.dat", text);
  ASSERT_TRUE(LoadWebServerConfig(file));
  std::lock_guard lock(WebSettingsMutex());
  const TWebSettings& loaded = WebSettingsLocked();
  ASSERT_EQ(loaded.Hosts.size(), 3u);
  for (const TWebHost& h : loaded.Hosts) {
    EXPECT_EQ(h.MimeTypes.size(), 14u);
    EXPECT_EQ(h.ScriptMaps.size(), 7u);
    EXPECT_EQ(h.Defaults.size(), 3u);
    EXPECT_EQ(h.Headers.size(), 5u);
    EXPECT_EQ(h.Redirects.size(), 3u);
    EXPECT_EQ(h.Errors.size(), 6u);
    EXPECT_EQ(h.SpecialPaths.size(), 7u);
    EXPECT_EQ(h.Directories.size(), 9u);
    EXPECT_EQ(h.Access.size(), &h == &loaded.Hosts[2] ? 14u : 10u);
    EXPECT_EQ(h.MimeTypes.capacity(), h.MimeTypes.size());
    EXPECT_EQ(h.ScriptMaps.capacity(), h.ScriptMaps.size());
    EXPECT_EQ(h.Defaults.capacity(), h.Defaults.size());
    EXPECT_EQ(h.Headers.capacity(), h.Headers.size());
    EXPECT_EQ(h.Redirects.capacity(), h.Redirects.size());
    EXPECT_EQ(h.Errors.capacity(), h.Errors.size());
    EXPECT_EQ(h.SpecialPaths.capacity(), h.SpecialPaths.size());
    EXPECT_EQ(h.Directories.capacity(), h.Directories.size());
    EXPECT_EQ(h.Access.capacity(), h.Access.size());
  }
  // A host without MIME items, or with an empty MIME element, holds the
  // 13 defaults, again without spare room.
  loadDir_.Put("webserver.dat", "<WEB><HOST/><HOST><MIME/></HOST></WEB>");
  ResetWebServerConfig();
  ASSERT_TRUE(LoadWebServerConfig(file));
  for (const TWebHost& h : WebSettingsLocked().Hosts) {
    EXPECT_EQ(h.MimeTypes.size(), 13u);
    EXPECT_EQ(h.MimeTypes.capacity(), 13u);
    EXPECT_EQ(h.MimeTypes[12].Extension, ".tpl");
  }
}

// ---- Load, save, conversion, upgrade -------------------------------------------

TEST_F(WebServerConfig, LoadFollowsTheFileStamp) {
  Install();
  // Missing at start: unchanged, nothing loaded, and an upgrade writes
  // nothing.
  EXPECT_FALSE(LoadWebServerConfig());
  EXPECT_TRUE(GetWebSettings().Hosts.empty());
  EXPECT_FALSE(UpgradeWebServerConfig(1));
  EXPECT_FALSE(fs::exists(DatFile()));

  install_.Put("config/webserver.dat", "<WEB><OPTIONS/><HOST><NAME>one</NAME></HOST></WEB>");
  EXPECT_TRUE(LoadWebServerConfig());
  TWebSettings s = GetWebSettings();
  ASSERT_EQ(s.Hosts.size(), 1u);
  EXPECT_EQ(s.Hosts[0].Name, "one");
  EXPECT_EQ(s.ISAPIRestart, 20000);
  EXPECT_EQ(s.LogFormat, kWebDefaultLogFormat);
  EXPECT_EQ(GetCompiledWebLogFormat(), "%0:s %1:s %2:s %3:s %4:s %5:s %6:s %7:s %8:s %9:s %10:s");
  EXPECT_FALSE(LoadWebServerConfig());

  // Same size and second, other content: the nanoseconds or inode tell.
  const auto first = fs::last_write_time(DatFile());
  install_.Put("config/webserver.dat", "<WEB><OPTIONS/><HOST><NAME>two</NAME></HOST></WEB>");
  fs::last_write_time(DatFile(), first + std::chrono::microseconds(1));
  EXPECT_TRUE(LoadWebServerConfig());
  EXPECT_EQ(GetWebSettings().Hosts[0].Name, "two");
  // Replaced by rename with the old time and size: the inode tells.
  const auto time = fs::last_write_time(DatFile());
  install_.Put("config/new.dat", "<WEB><OPTIONS/><HOST><NAME>sss</NAME></HOST></WEB>");
  fs::last_write_time(install_.Lx("config/new.dat"), time);
  fs::rename(install_.Lx("config/new.dat"), DatFile());
  EXPECT_TRUE(LoadWebServerConfig());
  EXPECT_EQ(GetWebSettings().Hosts[0].Name, "sss");

  // Without WEB (or deleted after a load): one zeroed host with the MIME
  // defaults.
  install_.Put("config/webserver.dat", "garbage");
  EXPECT_TRUE(LoadWebServerConfig());
  s = GetWebSettings();
  ASSERT_EQ(s.Hosts.size(), 1u);
  EXPECT_EQ(s.Hosts[0].Name, "");
  EXPECT_EQ(s.Hosts[0].MimeTypes.size(), 13u);
  fs::remove(DatFile());
  EXPECT_TRUE(LoadWebServerConfig());
  EXPECT_EQ(GetWebSettings().Hosts.size(), 1u);

  // An explicit file name loads that file (no conversion).
  install_.Put("other.dat", "<WEB><HOST><NAME>o</NAME></HOST><HOST/></WEB>");
  EXPECT_TRUE(LoadWebServerConfig(install_.Sys("other.dat")));
  EXPECT_EQ(GetWebSettings().Hosts.size(), 2u);
}

TEST_F(WebServerConfig, SaveIsAtomicSecretAndLogsFailure) {
  Install();
  install_.Put("config/webserver.dat", "<WEB><HOST><NAME>keep</NAME></HOST></WEB>");
  fs::permissions(DatFile(), fs::perms(0644));
  ASSERT_TRUE(LoadWebServerConfig());
  {
    std::lock_guard lock(WebSettingsMutex());
    WebSettingsLocked().Hosts[0].Access.push_back({"", "", 0, "joe", "secret", 0, 0, 0, 1});
  }
  ASSERT_TRUE(SaveWebServerConfig());
  struct stat st {};
  ASSERT_EQ(stat(DatFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string saved = testsupport::ReadWholeFile(DatFile());
  EXPECT_NE(saved.find("<PASS>secret</PASS>"), std::string::npos);
  ExpectWellFormed(DatFile());

  // A failed rename: false, the old file whole, no temporary left, a line
  // in the error log.
  {
    std::lock_guard lock(WebSettingsMutex());
    WebSettingsLocked().Hosts[0].Name = "changed";
  }
  {
    FailDatRename failing;
    EXPECT_FALSE(SaveWebServerConfig());
  }
  EXPECT_EQ(testsupport::ReadWholeFile(DatFile()), saved);
  for (const auto& e : fs::directory_iterator(install_.Lx("config")))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  FlushServiceLogs();
  bool logged = false;
  if (fs::exists(install_.Lx("logs")))
    for (const auto& e : fs::recursive_directory_iterator(install_.Lx("logs")))
      if (e.is_regular_file() &&
          testsupport::ReadWholeFile(e.path().string()).find("SaveWebServerConfig") != std::string::npos)
        logged = true;
  EXPECT_TRUE(logged);
  // A save into a missing folder creates it.
  EXPECT_TRUE(SaveWebServerConfig(install_.Sys("new\\web.dat")));
  EXPECT_TRUE(fs::exists(install_.Lx("new/web.dat")));
}

// While alive, records the largest single write, and makes the write
// numbered failAt (1-based, 0 none) of more than 64 KiB fail.
class WatchLargeWrites {
public:
  explicit WatchLargeWrites(int failAt = 0) {
    largest_ = 0;
    large_ = 0;
    failAt_ = failAt;
    real_ = platform::FileSyscallTable().write;
    platform::FileSyscallTable().write = [](int fd, const void* data, size_t size) -> long {
      largest_ = std::max(largest_, size);
      if (size > 64 * 1024 && ++large_ == failAt_) {
        errno = ENOSPC;
        return -1;
      }
      return real_(fd, data, size);
    };
  }
  ~WatchLargeWrites() { platform::FileSyscallTable().write = real_; }
  static size_t Largest() { return largest_; }

private:
  static inline long (*real_)(int, const void*, size_t) = nullptr;
  static inline size_t largest_ = 0;
  static inline int large_ = 0;
  static inline int failAt_ = 0;
};

// A large configuration goes to the file in blocks as it is written, never
// as one text of the whole file; a write failing half-way leaves the old
// file whole and no temporary behind.
TEST_F(WebServerConfig, LargeSaveIsWrittenInBlocks) {
  Install();
  TWebSettings big = RichModel();
  const TWebHost host = big.Hosts[0];
  while (big.Hosts.size() < 1000) big.Hosts.push_back(host);
  const std::string expected = BuildWebServerConfigXML(big);
  ASSERT_GT(expected.size(), size_t(1) << 20);
  {
    std::lock_guard lock(WebSettingsMutex());
    WebSettingsLocked() = big;
  }
  {
    WatchLargeWrites watch;
    ASSERT_TRUE(SaveWebServerConfig());
    EXPECT_LE(WatchLargeWrites::Largest(), size_t(512) << 10);
  }
  EXPECT_EQ(testsupport::ReadWholeFile(DatFile()), expected);

  {
    std::lock_guard lock(WebSettingsMutex());
    WebSettingsLocked().Hosts[0].Name = "changed";
  }
  {
    WatchLargeWrites failing(2);
    EXPECT_FALSE(SaveWebServerConfig());
  }
  EXPECT_EQ(testsupport::ReadWholeFile(DatFile()), expected);
  for (const auto& e : fs::directory_iterator(install_.Lx("config")))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(WebServerConfig, OldFileIsConvertedOnceAndOnlyAfterTheSave) {
  Install();
  const std::string cfg =
      "HTTP10=1\n"
      "\n"
      "[Filter]\n"
      ".pl=c:\\perl\\perl.exe|Perl\n"
      "\n";
  install_.Put("config/webserver.cfg", cfg);
  // The save fails: webserver.cfg stays for the next time, no .dat.
  {
    FailDatRename failing;
    LoadWebServerConfig();
  }
  EXPECT_TRUE(fs::exists(CfgFile()));
  EXPECT_FALSE(fs::exists(DatFile()));
  EXPECT_FALSE(fs::exists(CfgFile() + ".old"));

  EXPECT_TRUE(LoadWebServerConfig());
  EXPECT_FALSE(fs::exists(CfgFile()));
  EXPECT_EQ(testsupport::ReadWholeFile(CfgFile() + ".old"), cfg);
  ASSERT_TRUE(fs::exists(DatFile()));
  ExpectWellFormed(DatFile());
  const TWebSettings s = GetWebSettings();
  EXPECT_EQ(s.HTTP10, 1);
  ASSERT_EQ(s.Hosts[0].ScriptMaps.size(), 2u);
  EXPECT_EQ(s.Hosts[0].ScriptMaps[1].Extension, ".php");
  EXPECT_EQ(s.Hosts[0].ScriptMaps[1].Handler, "c:\\perl\\perl.exe");
  // A new webserver.cfg next to webserver.dat is not converted again.
  install_.Put("config/webserver.cfg", "HTTP10=0\n\n");
  LoadWebServerConfig();
  EXPECT_TRUE(fs::exists(CfgFile()));
  EXPECT_EQ(GetWebSettings().HTTP10, 1);
}

TEST_F(WebServerConfig, UpgradeSteps) {
  Install();
  install_.Put("config/webserver.dat",
               "<WEB><HOST><NAME>first</NAME><EXTENSIONS><ITEM><EXT>.pl</EXT><MODULE>perl.exe</MODULE></ITEM>"
               "</EXTENSIONS></HOST><HOST><NAME>second</NAME></HOST></WEB>");
  // Another mode: loaded, nothing saved.
  const std::string before = testsupport::ReadWholeFile(DatFile());
  EXPECT_FALSE(UpgradeWebServerConfig(7));
  EXPECT_EQ(testsupport::ReadWholeFile(DatFile()), before);

  // PHP twice: added once, to the first host, not into the index.
  EXPECT_TRUE(UpgradeWebServerConfig(1));
  TWebSettings s = GetWebSettings();
  ASSERT_EQ(s.Hosts[0].ScriptMaps.size(), 2u);
  EXPECT_EQ(s.ScriptIndex.size(), 1u);
  EXPECT_TRUE(UpgradeWebServerConfig(1));
  s = GetWebSettings();
  ASSERT_EQ(s.Hosts[0].ScriptMaps.size(), 2u);
  EXPECT_EQ(s.Hosts[0].ScriptMaps[1].Extension, ".php");
  EXPECT_EQ(s.Hosts[0].ScriptMaps[1].Handler, "php\\php.dll");
  EXPECT_EQ(s.Hosts[0].ScriptMaps[1].Kind, kWebScriptISAPI);
  EXPECT_TRUE(s.Hosts[1].ScriptMaps.empty());
  EXPECT_NE(testsupport::ReadWholeFile(DatFile()).find("<EXT>.php</EXT>"), std::string::npos);

  // WebDAV: the mapping and the virtual folder, once.
  EXPECT_TRUE(UpgradeWebServerConfig(0));
  EXPECT_TRUE(UpgradeWebServerConfig(0));
  s = GetWebSettings();
  ASSERT_EQ(s.Hosts[0].ScriptMaps.size(), 3u);
  EXPECT_EQ(s.Hosts[0].ScriptMaps[2].Title1, "[webdav]");
  EXPECT_EQ(s.Hosts[0].ScriptMaps[2].Extension, "");
  ASSERT_EQ(s.Hosts[0].SpecialPaths.size(), 1u);
  EXPECT_EQ(s.Hosts[0].SpecialPaths[0].Module, "[webdav]");
  EXPECT_EQ(s.Hosts[0].SpecialPaths[0].Script, "webdav\\index.html");
  const std::string text = testsupport::ReadWholeFile(DatFile());
  EXPECT_NE(text.find("<TITLE>/webdav/</TITLE>"), std::string::npos);
  EXPECT_NE(text.find("<MODULE>php\\php.dll</MODULE>\r\n            <TITLE>[webdav]</TITLE>"), std::string::npos);
  ExpectWellFormed(DatFile());
}

// A file that is there but cannot be read leaves the model and the file
// alone: the upgrade does not write a default host over it.
TEST_F(WebServerConfig, UnreadableFileIsNotOverwritten) {
  Install();
  install_.Put("config/webserver.dat", "<WEB><HOST><NAME>kept</NAME></HOST></WEB>");
  static std::string target;
  target = DatFile();
  static apitest::OpenFn real = nullptr;
  real = platform::FileSyscallTable().open;
  platform::FileSyscallTable().open = [](const char* path, int flags, unsigned mode) {
    if (target == path && (flags & 3) == 0) {
      errno = EACCES;
      return -1;
    }
    return real(path, flags, mode);
  };
  EXPECT_FALSE(LoadWebServerConfig());
  EXPECT_FALSE(UpgradeWebServerConfig(1));
  platform::FileSyscallTable().open = real;
  EXPECT_EQ(testsupport::ReadWholeFile(DatFile()), "<WEB><HOST><NAME>kept</NAME></HOST></WEB>");
  EXPECT_TRUE(UpgradeWebServerConfig(1));
  EXPECT_EQ(GetWebSettings().Hosts[0].Name, "kept");
}

}  // namespace
