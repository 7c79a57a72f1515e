// The old web server configuration reader: blocks and sections, keys and
// values, every section and host entry, virtual hosts in Base64 (root call
// only, padding lost with the cut), special paths, the last line without
// LF, the ".php" rule of the conversion, and garbage input. Python writes
// webserver.cfg variants (LF and CR LF) for the conversion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/FastCGI.h"
#include "api/WebServiceOld.h"
#include "api/WebService.h"
#include "foundation/Base64.h"
#include "support/TestSupport.h"

namespace {

TWebSettings ParseRoot(const std::string& text) {
  TWebSettings s;
  ParseOldWebConfig(s, "", "", text, true);
  return s;
}

TEST(WebServerOldConfig, BlocksSectionsKeysAndValues) {
  const TWebSettings s = ParseRoot(
      "Description = Main = ignored\n"  // a block without header: host entries
      "[MIME]\n"                        // not after an empty line: an entry
      "\n"
      "; a comment line ends nothing\n"
      "Logging=1\n"
      "\n"
      "[MIME]\n"
      ".ABC = Text/ABC\n"
      "; .skip = x/y\n"
      ".html=text/x # comment\n"
      "\n"
      "[Default]\n"
      "Index.HTML\n"
      "\n"
      "[Unknown]\n"
      "NoRead=1\n"
      "NoScripts=yes\n"
      "\n"
      "[Redirect]\n"
      "/Old=/new=x\n"
      "\n"
      "MaxConnections=5");  // the last line has no LF: not read
  ASSERT_EQ(s.Hosts.size(), 1u);
  const TWebHost& h = s.Hosts[0];
  EXPECT_EQ(h.Description, "Main");  // between the first and second "="
  // ";" entries are skipped, and the block goes on (Logging is read).
  EXPECT_EQ(h.Logging, 1);
  EXPECT_EQ(h.MimeTypes.size(), 14u);
  EXPECT_EQ(h.MimeTypes.back().Extension, ".abc");
  EXPECT_EQ(h.MimeTypes.back().Type, "text/abc");
  EXPECT_EQ(h.MimeTypes[0].Type, "text/x");
  EXPECT_EQ(h.Defaults, std::vector<std::string>{"index.html"});  // keys lower-cased
  EXPECT_EQ(h.NoRead, 1);      // an unknown section sets host entries
  EXPECT_EQ(h.NoScripts, 0);   // a flag is "1" only
  ASSERT_EQ(h.Redirects.size(), 1u);
  EXPECT_EQ(h.Redirects[0].What, "/old");
  EXPECT_EQ(h.Redirects[0].To, "/new");  // cut at the second "="
  EXPECT_EQ(h.MaxConnections, 0);
  EXPECT_EQ(h.UseGlobal, 0);
  // CR LF lines read the same.
  const TWebSettings crlf = ParseRoot("Description=Main\r\nLogging=1\r\n\r\n[Default]\r\nA.htm\r\n\r\n");
  EXPECT_EQ(crlf.Hosts[0].Description, "Main");
  EXPECT_EQ(crlf.Hosts[0].Defaults, std::vector<std::string>{"a.htm"});
}

TEST(WebServerOldConfig, EverySection) {
  const TWebSettings s = ParseRoot(
      "[Alias]\n"
      "/Mail/Box=c:/mail\n"
      "empty=\n"
      "\n"
      "[IP-Restriction]\n"
      "10.0.0.*=2\n"
      "\n"
      "[Headers]\n"
      "X-Powered-By: Old = yes\n"
      "\n"
      "[Filter]\n"
      ".PHP=(FastCGI)C:\\PHP\\php-cgi.exe|PHP,Script\n"
      ".asp=asp.dll\n"
      "\n"
      "[Auth-Users]\n"
      "Joe=Secret\n"
      "\n"
      "[Errors]\n"
      "404=1;/err/404.html\n"
      "\n");
  const TWebHost& h = s.Hosts[0];
  ASSERT_EQ(h.Directories.size(), 1u);  // an empty value adds nothing
  EXPECT_EQ(h.Directories[0].Alias, "mail\\box\\");
  EXPECT_EQ(h.Directories[0].Path, "c:\\mail\\");
  ASSERT_EQ(h.Access.size(), 2u);
  EXPECT_EQ(h.Access[0].IP, "10.0.0.*");
  EXPECT_EQ(h.Access[0].Mode, 2);
  EXPECT_EQ(h.Access[1].Name, "joe");
  EXPECT_EQ(h.Access[1].Password, "Secret");
  EXPECT_EQ(h.Access[1].Mode, 0);
  EXPECT_EQ(h.Headers, std::vector<std::string>{"X-Powered-By: Old = yes"});
  ASSERT_EQ(h.ScriptMaps.size(), 2u);
  EXPECT_EQ(h.ScriptMaps[0].Kind, kWebScriptFastCGI);
  EXPECT_EQ(h.ScriptMaps[0].Handler, "c:\\php\\php-cgi.exe");
  EXPECT_EQ(h.ScriptMaps[0].Title1, "php");
  EXPECT_EQ(h.ScriptMaps[0].Title2, "script");
  EXPECT_EQ(h.ScriptMaps[1].Kind, kWebScriptISAPI);
  EXPECT_EQ(s.ScriptIndex.size(), 2u);
  ASSERT_EQ(h.Errors.size(), 1u);
  EXPECT_EQ(h.Errors[0].Error, "404");
  EXPECT_EQ(h.Errors[0].Type, 1);
  EXPECT_EQ(h.Errors[0].Value, "/err/404.html");
}

TEST(WebServerOldConfig, HostEntriesAndRootOnlyKeys) {
  const TWebSettings s = ParseRoot(
      "NoKeepOpenHTTP=1\nNoScripts=1\nNoRead=1\nNoPost=1\nWrite=1\nExecutables=1\nDirList=1\n"
      "DefaultHost=www.x\nMaxConnections=12\nLogging=1\nLoggingPath=c:\\logs\nIP=1.2.3.4;5.6.7.8\n"
      "ExpireMode=2\nExpireMins=60\nUseGlobal=1\nDescription=Root\nHTTP10=1\nRestart_ISAPI=77\n"
      "DefaultPath=c:\\www\n\n");
  const TWebHost& h = s.Hosts[0];
  EXPECT_EQ(h.NoKeepAlive + h.NoScripts + h.NoRead + h.NoPost + h.Write + h.Executables + h.DirList, 7);
  EXPECT_EQ(h.DefaultHost, "www.x");
  EXPECT_EQ(h.MaxConnections, 12);
  EXPECT_EQ(h.Logging, 1);
  EXPECT_EQ(h.LoggingPath, "c:\\logs");
  EXPECT_EQ(h.IP, "1.2.3.4;5.6.7.8");
  EXPECT_EQ(h.ExpirationMode, 2);
  EXPECT_EQ(h.ExpirationMins, 60);
  EXPECT_EQ(h.UseGlobal, 1);
  EXPECT_EQ(h.Description, "Root");
  EXPECT_EQ(h.Path, "c:\\www");
  EXPECT_EQ(s.HTTP10, 1);
  EXPECT_EQ(s.ISAPIRestart, 77);
}

TEST(WebServerOldConfig, VirtualHostsNestOneLevel) {
  // The nested text holds its own virtual host and the root-only keys: all
  // ignored there. Its Base64 ends in "=" padding, lost with the cut.
  std::string nested = "Description=Second\nHTTP10=1\nRestart_ISAPI=5\nDefaultPath=c:\\bad\n\n"
                       "[Virtual-Host]\nthird=c:\\third|" + Base64EncodeText("Description=Third\n\n") + "\n\n"
                       "[Default]\nsecond.html\n\n";
  while (Base64EncodeText(nested).back() != '=') nested += " ";
  const TWebSettings s = ParseRoot(
      "Description=Root\n\n"
      "[Virtual-Host]\n"
      "Second.COM=c:\\second|" + Base64EncodeText(nested) + "\n"
      "empty.com=c:\\empty|\n"
      "Second.COM/Admin/Tools=c:\\admin\n"
      "main.com/sub=c:\\sub|" + Base64EncodeText("Description=Never\n\n") + "\n"
      "\n");
  ASSERT_EQ(s.Hosts.size(), 4u);
  EXPECT_EQ(s.Hosts[0].Description, "Root");
  EXPECT_EQ(s.Hosts[0].Path, "");
  EXPECT_EQ(s.HTTP10, 0);
  EXPECT_EQ(s.ISAPIRestart, 0);
  const TWebHost& second = s.Hosts[1];
  EXPECT_EQ(second.Name, "second.com");  // keys are lower-cased
  EXPECT_EQ(second.Path, "c:\\second");
  EXPECT_EQ(second.Description, "Second");
  EXPECT_EQ(second.Defaults, std::vector<std::string>{"second.html"});
  EXPECT_EQ(second.UseGlobal, 0);
  // The name with "/": a special path of that host, no text read.
  ASSERT_EQ(second.SpecialPaths.size(), 1u);
  EXPECT_EQ(second.SpecialPaths[0].Title, "admin\\tools");
  EXPECT_EQ(second.SpecialPaths[0].Module, "c:\\admin");
  EXPECT_EQ(second.SpecialPaths[0].Script, "");
  // An empty text: use-global.
  EXPECT_EQ(s.Hosts[2].Name, "empty.com");
  EXPECT_EQ(s.Hosts[2].UseGlobal, 1);
  EXPECT_EQ(s.Hosts[2].MimeTypes.size(), 13u);
  // A special path of a host not yet known creates it, without reading.
  EXPECT_EQ(s.Hosts[3].Name, "main.com");
  EXPECT_EQ(s.Hosts[3].Description, "");
  EXPECT_TRUE(s.Hosts[3].MimeTypes.empty());
  ASSERT_EQ(s.Hosts[3].SpecialPaths.size(), 1u);
  EXPECT_EQ(s.Hosts[3].SpecialPaths[0].Title, "sub");

  // A nested call alone ignores [Virtual-Host].
  TWebSettings alone;
  ParseOldWebConfig(alone, "x", "p", "[Virtual-Host]\ny=c:\\y|\n\n", false);
  EXPECT_EQ(alone.Hosts.size(), 1u);
}

TEST(WebServerOldConfig, ConversionAddsPhpFromTheLastHandler) {
  testsupport::TempDir dir("tolvane-oldweb");
  struct Case {
    const char* text;
    size_t maps;
    const char* handler;
    uint8_t kind;
  } cases[] = {
      {"", 1, "php\\php.dll", kWebScriptISAPI},
      {"[Filter]\n.pl=perl.exe\n.cgi=(FastCGI)c:\\x\\fcgi.exe\n\n", 3, "c:\\x\\fcgi.exe", kWebScriptCGI},
      {"[Filter]\n.PHP=c:\\php\\php.exe\n\n", 1, "c:\\php\\php.exe", kWebScriptCGI},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    dir.Put("webserver.cfg", c.text);
    TWebSettings s;
    s.Hosts.resize(3);
    ConvertOldWebConfig(s, dir.Sys("webserver.cfg"));
    ASSERT_EQ(s.Hosts.size(), 1u);
    ASSERT_EQ(s.Hosts[0].ScriptMaps.size(), c.maps);
    const TWebScriptMap& last = s.Hosts[0].ScriptMaps.back();
    EXPECT_EQ(last.Extension, ".php");
    EXPECT_EQ(last.Handler, c.handler);
    EXPECT_EQ(last.Kind, c.kind);
  }
}

// Python writes the old file (LF and CR LF); the conversion reads the same
// model from both; garbage and cut texts read without a crash.
TEST(WebServerOldConfig, PythonVariantsAndGarbage) {
  testsupport::TempDir dir("tolvane-oldweb");
  const char* writer =
      "import sys, base64\n"
      "nested = 'Description=Nested\\n\\n[MIME]\\n.q=a/q\\n\\n'\n"
      "lines = ['Description=Root', 'HTTP10=1', '', '[Virtual-Host]',\n"
      "         'n.org=c:\\\\n|' + base64.b64encode(nested.encode()).decode(), '',\n"
      "         '[Filter]', '.x=x.exe|X', '']\n"
      "end = '\\r\\n' if sys.argv[2] == 'crlf' else '\\n'\n"
      "open(sys.argv[1], 'w', newline='').write(end.join(lines) + end)\n";
  std::string reference;
  for (const char* ends : {"lf", "crlf"}) {
    SCOPED_TRACE(ends);
    std::string out;
    ASSERT_EQ(testsupport::RunProgram({"/usr/bin/python3", "-c", writer, dir.Lx("webserver.cfg"), ends}, out), 0)
        << out;
    TWebSettings s;
    ConvertOldWebConfig(s, dir.Sys("webserver.cfg"));
    ASSERT_EQ(s.Hosts.size(), 2u);
    EXPECT_EQ(s.Hosts[1].Description, "Nested");
    EXPECT_EQ(s.Hosts[1].MimeTypes.back().Extension, ".q");
    EXPECT_EQ(s.HTTP10, 1);
    const std::string text = BuildWebServerConfigXML(s);
    if (reference.empty()) reference = text;
    EXPECT_EQ(text, reference);
  }
  const std::string full = testsupport::ReadWholeFile(dir.Lx("webserver.cfg"));
  for (size_t cut = 0; cut <= full.size(); cut += 7) ParseRoot(full.substr(0, cut));
  for (unsigned seed = 1; seed < 40; ++seed) {
    std::string junk = testsupport::RandomBytes(400, seed);
    ParseRoot(junk);
    ParseRoot("[Virtual-Host]\nx=y|" + junk + "\n\n");
  }
  // A missing file reads as empty: one host with the default map and ".php".
  TWebSettings missing;
  ConvertOldWebConfig(missing, dir.Sys("none.cfg"));
  ASSERT_EQ(missing.Hosts.size(), 1u);
  EXPECT_EQ(missing.Hosts[0].ScriptMaps.size(), 1u);
}

}  // namespace
