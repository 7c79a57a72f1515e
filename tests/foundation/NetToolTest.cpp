// Drives the tolvane-net program (build/bin): DNS answers from dnsmasq
// compared with dig, the cache and the hosts file seen from dnsmasq's query
// log, the lookup routines, the address helpers, the XML commands against
// Python's xml.etree and struct, and its answers to bad use.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/DNSQueryUnit.h"
#include "platform/Process.h"
#include "support/Dnsmasq.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"
#include "support/TestDnsBudget.h"

namespace {

using dnstest::Dnsmasq;
using dnstest::Lines;

using testsupport::kPython;

using testsupport::ToolResult;

// Runs the tool with the arguments; nothing on standard input.
ToolResult RunNetTool(const std::vector<std::string>& args) { return testsupport::RunBuiltTool("tolvane-net", args); }

using testsupport::Joined;

using testsupport::ScopedEnv;

// ---- Against dnsmasq ---------------------------------------------------------------

class NetToolDnsTest : public ::testing::Test {
protected:
  // One server and one directory serve all tests of this fixture, held in static members because
  // gtest builds a new fixture object for each test. The question log therefore keeps growing from
  // test to test, so a test must count from a mark taken just before its own questions and not
  // from the log's start.
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir("tolvane-net");
    dnsmasq_ = new Dnsmasq(dir_->path());
  }
  static void TearDownTestSuite() {
    // The server goes before the directory, since it was built on that directory's path.
    delete dnsmasq_;
    delete dir_;
  }
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running at all, so a machine without a usable
    // dnsmasq reports skipped tests with the reason instead of failures.
    if (!dnsmasq_->ok()) GTEST_SKIP() << dnsmasq_->error();
  }
  // The tool asking dnsmasq.
  ToolResult Net(std::vector<std::string> args) {
    // The option goes in front, so a case lists just its own arguments. A case must not bring its
    // own --dns: the tool refuses an option given twice with exit 2, as the bad-use table at the
    // end shows.
    args.insert(args.begin(), {"--dns", dnsmasq_->address()});
    return RunNetTool(args);
  }
  // Sends a question no cache answers and waits for it in the log, which
  // shows that everything sent before it has been logged: every question
  // dnsmasq has received, the marking one included, and those after `since`
  // without it.
  std::vector<std::string> Marked(size_t since) {
    // The marking question is asked from the test process itself and not through the tool, so it
    // does not depend on the tool's options, its cache or a hosts file. The counter gives each
    // mark within a test a new name.
    TDnsQuery q;
    q.server = dnsmasq_->address();
    const std::string mark = "mark" + std::to_string(++marks_) + ".dns.test";
    q.QueryA(TestDnsBudget(), mark);
    return dnsmasq_->QueriesAfter(since, mark);
  }
  // The result counts the marking question too, so it can be passed on as `since`. With 4
  // questions logged, Mark sends a fifth and returns 5; if the tool then sends 2, Marked(5)
  // returns 3 lines and SentSince drops the last, which leaves the tool's 2.
  size_t Mark() { return Marked(0).size(); }
  std::vector<std::string> SentSince(size_t since) {
    std::vector<std::string> sent = Marked(since);
    // The marking question was sent last and so stands last in the list. The check for an empty
    // list is needed because pop_back on an empty vector is undefined.
    if (!sent.empty()) sent.pop_back();
    return sent;
  }
  // How many of the questions are for this type and name.
  static size_t Asked(const std::vector<std::string>& sent, const std::string& type, const std::string& name) {
    return size_t(std::count_if(sent.begin(), sent.end(), [&](const std::string& line) {
      // The "] " before the name and the blank after it bound the name on both sides, so a
      // question for x.host.dns.test or host.dns.test.example is not counted as one for
      // host.dns.test.
      return line.find("query[" + type + "] " + name + " ") != std::string::npos;
    }));
  }
  static testsupport::TempDir* dir_;
  static Dnsmasq* dnsmasq_;
  int marks_ = 0;
};

testsupport::TempDir* NetToolDnsTest::dir_ = nullptr;
Dnsmasq* NetToolDnsTest::dnsmasq_ = nullptr;

// dig's status and answer records as "TYPE TTL DATA", data written as the
// tool writes it (names without the final dot, TXT strings joined).
std::multiset<std::string> DigAsTool(uint16_t port, const std::string& type, const std::string& name,
                                     std::string& status) {
  // The options cut dig's output down to the answer records and the comment lines, one of which
  // carries the status. `status` is written only when such a line is found; the caller passes an
  // empty string, so a dig run without a reply cannot match the expected head.
  std::string output;
  testsupport::RunProgram({platform::FindProgram("dig"), "@127.0.0.1", "-p", std::to_string(port), "+tries=1",
                           "+time=2", "+noall", "+answer", "+comments", name, type},
                          output);
  // A multiset ignores the order of the records but still counts a record that appears twice.
  std::multiset<std::string> out;
  for (const std::string& line : Lines(output)) {
    const size_t s = line.find("status: ");
    // The value starts 8 characters on, after "status: ", and ends before the next comma. The
    // search for the comma starts at `s` because an earlier one ends the opcode: from "opcode:
    // QUERY, status: NOERROR, id: 7" this takes NOERROR.
    if (s != std::string::npos) status = line.substr(s + 8, line.find(',', s) - s - 8);
    // This test must follow the search for the status, because the status line itself begins with
    // a semicolon.
    if (line.empty() || line[0] == ';') continue;
    std::istringstream in(line);
    std::string owner, ttl, cls, rtype, data;
    in >> owner >> ttl >> cls >> rtype;
    std::getline(in, data);
    // getline starts right after the type and so keeps the blanks or tab in front of the data;
    // they are cut here so that the record is joined with single blanks.
    data = data.substr(data.find_first_not_of(" \t"));
    if (rtype == "TXT") {
      std::string joined;
      // Only what stands between quotes is kept, so the blank that dig puts between two strings of
      // one record is dropped: "ab" "cd" becomes abcd.
      bool quoted = false;
      for (char c : data) {
        if (c == '"') quoted = !quoted;
        else if (quoted) joined += c;
      }
      data = joined;
    } else if (!data.empty() && data.back() == '.') {
      // Names come from dig with a final dot, so "10 mx1.dns.test." becomes "10 mx1.dns.test".
      // Addresses do not end in a dot and pass unchanged.
      data.pop_back();
    }
    out.insert(rtype + " " + ttl + " " + data);
  }
  return out;
}

TEST_F(NetToolDnsTest, QueryPrintsAnswersAsDigSeesThem) {
  struct Case {
    const char* type;
    const char* name;
    const char* head;
    // Compared without regard to order; `head` is the first output line and `code` the exit
    // status, which is 1 when the reply holds no records.
    std::multiset<std::string> records;  // dnsmasq may order them per reply
    int code;
  } cases[] = {
      {"A", "host.dns.test", "rcode=0 an=1", {"A 300 192.0.2.11"}, 0},
      {"a", "host.dns.test", "rcode=0 an=1", {"A 300 192.0.2.11"}, 0},  // type names in any case
      {"1", "host.dns.test", "rcode=0 an=1", {"A 300 192.0.2.11"}, 0},
      {"AAAA", "host.dns.test", "rcode=0 an=1", {"AAAA 300 2001:db8::11"}, 0},
      {"MX", "mail.dns.test", "rcode=0 an=2", {"MX 300 10 mx1.dns.test", "MX 300 20 mx2.dns.test"}, 0},
      {"TXT", "txt.dns.test", "rcode=0 an=1", {"TXT 300 v=spf1 -all"}, 0},
      {"TXT", "two.dns.test", "rcode=0 an=2", {"TXT 300 first", "TXT 300 second"}, 0},
      {"PTR", "11.2.0.192.in-addr.arpa", "rcode=0 an=1", {"PTR 300 host.dns.test"}, 0},
      {"CNAME", "alias.dns.test", "rcode=0 an=1", {"CNAME 300 host.dns.test"}, 0},
      {"A", "alias.dns.test", "rcode=0 an=2", {"CNAME 300 host.dns.test", "A 300 192.0.2.11"}, 0},
      {"MX", "nope.dns.test", "rcode=3 an=0", {}, 1},  // no such name: an empty result
  };
  // dig is optional. The table is checked in any case, and the skip is reported only after the
  // loop, so a failure found there still makes the test fail.
  const bool haveDig = !platform::FindProgram("dig").empty();
  for (const Case& c : cases) {
    ToolResult r = Net({"query", c.type, c.name});
    EXPECT_EQ(r.code, c.code) << c.type << " " << c.name << ": " << r.err;
    std::vector<std::string> lines = Lines(r.out);
    // This has to stop the test, because lines[0] and lines.begin() + 1 below need at least one
    // line.
    ASSERT_FALSE(lines.empty()) << c.type << " " << c.name << ": " << r.err;
    EXPECT_EQ(lines[0], c.head) << c.type << " " << c.name;
    std::multiset<std::string> ours(lines.begin() + 1, lines.end());
    EXPECT_EQ(ours, c.records) << c.type << " " << c.name;
    // The CNAME comes first, as in the reply.
    if (std::string(c.name) == "alias.dns.test" && lines.size() == 3) {
      EXPECT_EQ(lines[1].substr(0, 6), "CNAME ");
    }
    if (!haveDig) continue;
    std::string status;
    // dig takes a type given by number as TYPE1, while the tool takes the bare 1. The cast is
    // there because isdigit is undefined for negative char values.
    const std::string digType = std::isdigit(static_cast<unsigned char>(c.type[0])) ? "TYPE" + std::string(c.type)
                                                                                      : c.type;
    std::multiset<std::string> dig = DigAsTool(dnsmasq_->port(), digType, c.name, status);
    EXPECT_EQ(ours, dig) << c.type << " " << c.name;
    // This checks the table itself against dig: NXDOMAIN without records gives "rcode=3 an=0". Any
    // status other than the two known ones is put in as text, so it cannot match and shows up in
    // the failure message.
    EXPECT_EQ(c.head, std::string(status == "NOERROR" ? "rcode=0" : status == "NXDOMAIN" ? "rcode=3" : status) +
                          " an=" + std::to_string(dig.size()))
        << c.name;
  }
  if (!haveDig) GTEST_SKIP() << "dig (bind9-dnsutils) is not installed: compared with the table only";
}

TEST_F(NetToolDnsTest, OtherTypesPrintTheirNumber) {
  // SRV is kept in the text array: its data reads as a name would.
  ToolResult r = Net({"query", "33", "_sip._udp.dns.test"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0], "rcode=0 an=1");
  // Only the type number and the TTL are fixed here; the text after them is left open.
  EXPECT_EQ(lines[1].substr(0, 7), "33 300 ") << lines[1];
}

TEST_F(NetToolDnsTest, CacheZeroAsksEveryTimeACacheAnswersTheRepeat) {
  struct Case {
    std::vector<std::string> cache;
    // The number of A questions that should reach dnsmasq during two runs inside one tool process.
    // The row with --cache 5 still expects 1 although the row before it asked for the same name,
    // since a cache does not outlive its process.
    size_t asked;
  } cases[] = {{{"--cache", "0"}, 2}, {{}, 1}, {{"--cache", "5"}, 1}};
  for (const Case& c : cases) {
    // Taken anew for each case, as the earlier cases ask for the same name and their questions are
    // in the log too.
    const size_t before = Mark();
    std::vector<std::string> args = {"--repeat", "2", "query", "A", "host.dns.test"};
    args.insert(args.end(), c.cache.begin(), c.cache.end());  // options after the command too
    ToolResult r = Net(args);
    EXPECT_EQ(r.code, 0) << Joined(args) << r.err;
    // Both runs must print the same text, TTL included: an answer from the cache shows 300 again.
    EXPECT_EQ(r.out, "rcode=0 an=1\nA 300 192.0.2.11\nrcode=0 an=1\nA 300 192.0.2.11\n") << Joined(args);
    EXPECT_EQ(Asked(SentSince(before), "A", "host.dns.test"), c.asked) << Joined(args);
  }
}

TEST_F(NetToolDnsTest, HostsFileAnswersWithoutAsking) {
  dir_->Put("hosts", "# test hosts\n192.0.2.99 hostsonly.dns.test\n::1 v6only.dns.test\n");
  // The tool is a separate process that takes the path from its environment, so the variable has
  // to be set before the first run and stay set until the end of the test.
  ScopedEnv hosts("TOLVANE_HOSTS", dir_->Lx("hosts"));
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int code;
    size_t asked;  // questions for hostsonly.dns.test that reach dnsmasq
  } cases[] = {
      {{"lookup", "hostsonly.dns.test"}, "192.0.2.99\n", 0, 0},
      {{"query", "A", "hostsonly.dns.test"}, "rcode=0 an=1\nA 60 192.0.2.99\n", 0, 0},
      {{"--repeat", "3", "lookup", "hostsonly.dns.test"}, "192.0.2.99\n192.0.2.99\n192.0.2.99\n", 0, 0},
      // Without a cache list there is no hosts table: dnsmasq is asked and
      // knows no such name.
      {{"--cache", "0", "lookup", "hostsonly.dns.test"}, "", 1, 1},
      // Only A questions are answered from the file.
      {{"query", "MX", "hostsonly.dns.test"}, "rcode=3 an=0\n", 1, 0},
  };
  for (const Case& c : cases) {
    const size_t before = Mark();
    ToolResult r = Net(c.args);
    EXPECT_EQ(r.code, c.code) << Joined(c.args) << r.err;
    EXPECT_EQ(r.out, c.out) << Joined(c.args);
    // Only A questions are counted. The 0 in the MX row therefore says that no A question was sent
    // in its place, not that nothing reached dnsmasq.
    EXPECT_EQ(Asked(SentSince(before), "A", "hostsonly.dns.test"), c.asked) << Joined(c.args);
  }
  // A lines of IPv6 addresses are skipped: asked, and unknown.
  const size_t before = Mark();
  // The name stands in the file with an IPv6 address only. Exit 1 together with one logged
  // question shows that the entry neither answers the lookup nor keeps it from being sent.
  EXPECT_EQ(Net({"lookup", "v6only.dns.test"}).code, 1);
  EXPECT_EQ(Asked(SentSince(before), "A", "v6only.dns.test"), 1u);
}

TEST_F(NetToolDnsTest, LookupRoutinesAnswer) {
  // The two files show both ways to write a zone line. "1:bl.test" gives reportonly=1 with
  // listed=0 and no reason; "bl.test,1" gives listed=1 with the reason "Listed for testing", a
  // text that stands in neither the file nor the arguments. Both exit 0, so a report-only hit
  // counts as a hit. The second file also holds a comment and an empty line, which must not be
  // taken for zones.
  dir_->Put("zones-report", "1:bl.test\n");
  dir_->Put("zones-block", "# lists\n\nbl.test,1\n");
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int code;
  } cases[] = {
      {{"lookup", "host.dns.test"}, "192.0.2.11\n", 0},
      {{"lookup", "alias.dns.test"}, "192.0.2.11\n", 0},  // through the CNAME
      {{"lookup", "nope.dns.test"}, "", 1},
      {{"ptr", "192.0.2.11"}, "true host.dns.test\n", 0},
      {{"ptr", "2001:db8::11"}, "true host6.dns.test\n", 0},
      {{"ptr", "10.1.2.3"}, "true 10.1.2.3\n", 0},  // private ranges are not asked
      {{"ptr", "127.0.0.1"}, "true 127.0.0.1\n", 0},
      {{"exists", "user@mail.dns.test"}, "true\n", 0},
      {{"exists", "user@nope.dns.test"}, "false\n", 1},
      {{"exists", "no-domain"}, "true\n", 0},  // nothing to ask
      {{"dnsbl", "127.0.0.2", "bl.test,1"}, "listed=1 reportonly=0 reason=Listed for testing\n", 0},
      {{"dnsbl", "127.0.0.2", "bl.test;Own reason"}, "listed=1 reportonly=0 reason=Own reason\n", 0},
      {{"dnsbl", "127.0.0.2", "bl.test"}, "listed=1 reportonly=0 reason=bl.test\n", 0},
      {{"dnsbl", "127.0.0.3", "bl.test"}, "listed=0 reportonly=0 reason=\n", 1},
      {{"dnsbl", "2001:db8::5", "bl.test"}, "listed=1 reportonly=0 reason=bl.test\n", 0},
      {{"dnsbl", "127.0.0.2", "@" + dir_->Lx("zones-report")}, "listed=0 reportonly=1 reason=\n", 0},
      {{"dnsbl", "127.0.0.2", "@" + dir_->Lx("zones-block")}, "listed=1 reportonly=0 reason=Listed for testing\n",
       0},
      {{"dnsbl", "127.0.0.3", "@" + dir_->Lx("zones-block")}, "listed=0 reportonly=0 reason=\n", 1},
  };
  for (const Case& c : cases) {
    ToolResult r = Net(c.args);
    EXPECT_EQ(r.code, c.code) << Joined(c.args) << r.err;
    EXPECT_EQ(r.out, c.out) << Joined(c.args);
  }
  // A list that cannot be read ends with exit 1 and a message but no result line, while an address
  // that is not listed also exits 1 but prints listed=0. A bare "@" without a path is bad use and
  // exits 2.
  ToolResult r = Net({"dnsbl", "127.0.0.2", "@" + dir_->Lx("absent")});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("cannot read the zone list"), std::string::npos) << r.err;
}

// A record beyond the number the query object keeps has no entry: "-".
TEST(NetTool, RecordsNotKeptPrintADash) {
  // The script builds its reply by hand. The question begins after the 12-byte header; the loop
  // steps over its labels to the zero byte, and end + 5 takes in that byte, the type and the
  // class. Each record names its owner by a pointer to offset 12, and a TXT record's data length
  // is one more than its text because of the length byte. For many.test the reply is 27 bytes of
  // header and question, 182 of TXT records and 16 for the A record: 225, well within a 512-byte
  // datagram.
  testsupport::TempDir dir;
  // Answers every question with 12 TXT records, then one A record.
  dir.Put("server.py",
          "import socket, struct\n"
          "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
          "s.bind(('127.0.0.1', 0))\n"
          "print(s.getsockname()[1], flush=True)\n"
          "while True:\n"
          "    q, peer = s.recvfrom(512)\n"
          "    end = 12\n"
          "    while q[end] != 0:\n"
          "        end += 1 + q[end]\n"
          "    rr = b''\n"
          "    for i in range(12):\n"
          "        t = b't%d' % i\n"
          "        rr += b'\\xc0\\x0c' + struct.pack('>HHIHB', 16, 1, 60, len(t) + 1, len(t)) + t\n"
          "    rr += b'\\xc0\\x0c' + struct.pack('>HHIH4B', 1, 1, 60, 4, 192, 0, 2, 1)\n"
          "    s.sendto(q[:2] + struct.pack('>5H', 0x8180, 1, 13, 0, 0) + q[12:end + 5] + rr, peer)\n");
  // The child's standard output goes into this file, from which the test learns the port: the
  // server binds port 0 and lets the system choose. Creating the file before the start means that
  // the first read finds an empty file and not a missing one.
  int out = ::open(dir.Lx("port").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  platform::ProcessOptions options;
  options.argv = {kPython, dir.Lx("server.py")};
  options.stdOut = out;
  platform::ChildProcess server;  // killed by its pid when the test ends
  // The result is kept instead of tested at once, because a failing ASSERT leaves the function and
  // the descriptor has to be closed first.
  const bool started = server.Start(options);
  ::close(out);
  ASSERT_TRUE(started) << server.Error();
  std::string port;
  // Waiting for the newline, not just for some text, keeps a half-written number from being taken
  // as the port. The script flushes its print because Python would otherwise buffer output that
  // goes to a file.
  dnstest::WaitFor([&] {
    port = testsupport::ReadWholeFile(dir.Lx("port"));
    return port.find('\n') != std::string::npos;
  });
  ASSERT_NE(port.find('\n'), std::string::npos) << "the test server did not start";
  // Drops the newline, so that the number can be joined to the address below.
  port.pop_back();

  ToolResult r = RunNetTool({"--dns", "127.0.0.1:" + port, "query", "TXT", "many.test"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::string expected = "rcode=0 an=13\n";
  // The bound is inclusive: the query object keeps kDnsTextTakeLimit + 1 texts. The expected
  // output has room for 11 texts and one dash out of the 12 TXT records, so it holds for a limit
  // of 10; with another limit, the count in the script and the number of dashes must change too.
  for (int i = 0; i <= kDnsTextTakeLimit; ++i) expected += "TXT 60 t" + std::to_string(i) + "\n";
  expected += "TXT 60 -\n";
  expected += "A 60 192.0.2.1\n";  // the first of its own array
  EXPECT_EQ(r.out, expected);
}

// ---- Without a DNS server -------------------------------------------------------------

TEST(NetTool, WithoutAnAnsweringServerQueriesFail) {
  // There is no exit status in the table because each row must end with 1. That includes the ptr
  // row, which prints "true" but no name after it.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"query", "A", "host.dns.test"}, ""},                                 // no server set
      {{"--dns", "127.0.0.1:1", "--timeout", "0", "query", "MX", "x.test"}, ""},  // nobody there
      {{"--dns", "0.0.0.0:53", "query", "A", "x.test"}, ""},               // never sent to
      // The routines' answers when nothing came back.
      {{"--dns", "127.0.0.1:1", "--timeout", "0", "ptr", "192.0.2.1"}, "true\n"},
      {{"--dns", "127.0.0.1:1", "--timeout", "0", "lookup", "x.test"}, ""},
  };
  for (const Case& c : cases) {
    ToolResult r = RunNetTool(c.args);
    EXPECT_EQ(r.code, 1) << Joined(c.args) << r.err;
    EXPECT_EQ(r.out, c.out) << Joined(c.args);
  }
  // The first row again, this time for its message: a query without --dns does not fall back on
  // the system's servers but says that none is set.
  ToolResult r = RunNetTool({"query", "A", "host.dns.test"});
  EXPECT_NE(r.err.find("no reply for host.dns.test (no DNS server set: give --dns)"), std::string::npos) << r.err;
}

// ---- Addresses -----------------------------------------------------------------------

TEST(NetTool, AddressCommands) {
  // The last argument of hostport is the port to use when the text names none: "relay" with 110
  // gives 110. Once a colon introduces a port, the default no longer counts, so "relay:smtp" with
  // 25 gives 0. The exit status is 1 only where neither an address nor a host was found, whatever
  // the port.
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int code;
  } cases[] = {
      {{"hostport", "mail.example.com:587", "25"}, "ip= host=mail.example.com port=587\n", 0},
      {{"hostport", "  relay  ", "110"}, "ip= host=relay port=110\n", 0},
      {{"hostport", "relay:25x", "0"}, "ip= host=relay port=25\n", 0},  // leading digits
      {{"hostport", "relay:smtp", "25"}, "ip= host=relay port=0\n", 0},  // not a number
      {{"hostport", "10.1.2.3", "25"}, "ip=10.1.2.3 host= port=25\n", 0},
      {{"hostport", "10.1.2.3:70000", "25"}, "ip=10.1.2.3 host= port=70000\n", 0},  // not range-checked
      {{"hostport", "[2001:db8::1]:587", "25"}, "ip=2001:db8::1 host= port=587\n", 0},
      {{"hostport", "[2001:db8::1]", "-1"}, "ip=2001:db8::1 host= port=-1\n", 0},
      // A bare IPv6 text gives neither; its second group reads as the port.
      {{"hostport", "2001:db8::1", "25"}, "ip= host= port=0\n", 1},
      {{"hostport", "2001:25::1", "25"}, "ip= host= port=25\n", 1},
      {{"matchip", "10.1.2.3", "10.1.2.3"}, "true\n", 0},
      {{"matchip", "10.1.2.3", "10.1.2.4"}, "false\n", 1},
      {{"matchip", "10.1.2.3", "10.1.*.*"}, "true\n", 0},
      {{"matchip", "10.1.2.3", "10.1.1-5.*"}, "true\n", 0},
      {{"matchip", "10.1.6.3", "10.1.1-5.*"}, "false\n", 1},
      {{"matchip", "10.1.2.3", "10.1.*"}, "false\n", 1},  // fewer than four parts
      {{"matchip", "10.0.0.9", "10.0.0.5/8"}, "true\n", 0},
      {{"matchip", "10.0.0.4", "10.0.0.5/8"}, "false\n", 1},  // the network is not masked
      {{"matchip", "2001:db8::1", "2001:db8::/32"}, "true\n", 0},
      {{"matchip", "10.0.0.1", "2001:db8::/32"}, "false\n", 1},
      {{"ip6prefix", "2001:db8::1", "2001:db8::", "32"}, "true\n", 0},
      {{"ip6prefix", "2001:db9::", "2001:db8::", "32"}, "false\n", 1},
      {{"ip6prefix", "2001:db8::4", "2001:db8::5", "126"}, "false\n", 1},
      {{"ip6prefix", "::1", "::1", "128"}, "true\n", 0},
      {{"ip6prefix", "::2", "::1", "200"}, "false\n", 1},
      {{"ip6prefix", "ffff::", "::", "0"}, "true\n", 0},
      {{"ip6prefix", "::", "::1", "-5"}, "false\n", 1},  // below the network
      {{"ip6reverse", ""}, "", 1},
  };
  // In the rows with a prefix length, the range starts at the network address as written. Masked
  // to 126 bits, 2001:db8::5 would cover ::4 to ::7 of that network, yet 2001:db8::4 is expected
  // to be false because it lies below the given address. Masking the network first would change
  // these results.
  for (const Case& c : cases) {
    ToolResult r = RunNetTool(c.args);
    EXPECT_EQ(r.code, c.code) << Joined(c.args) << r.err;
    EXPECT_EQ(r.out, c.out) << Joined(c.args);
    // A negative answer is not an error: exit 1 comes here without a message. The same holds for
    // ip6reverse with an empty text, while ip6reverse without an argument is bad use.
    EXPECT_EQ(r.err, "") << Joined(c.args);
  }
}

TEST(NetTool, IPv6ReverseAsPythonWritesIt) {
  const std::vector<std::string> addresses = {"::1", "2001:db8::11", "fe80::1:2:3:4", "::",
                                              "ffff:eeee:dddd:cccc:bbbb:aaaa:9999:8888"};
  // Python supplies the expected values. The script cuts ".ip6.arpa" off because the tool prints
  // only the reversed digits: 32 of them with 31 dots, 63 characters for any address.
  std::vector<std::string> argv = {kPython, "-c",
                                   "import ipaddress, sys\n"
                                   "for a in sys.argv[1:]:\n"
                                   "    print(ipaddress.ip_address(a).reverse_pointer[:-len('.ip6.arpa')])\n"};
  argv.insert(argv.end(), addresses.begin(), addresses.end());
  std::string expected;
  ASSERT_EQ(testsupport::RunProgram(argv, expected), 0) << expected;
  std::vector<std::string> lines = Lines(expected);
  // Must hold before the loop, which reads lines[i] for each address.
  ASSERT_EQ(lines.size(), addresses.size());
  for (size_t i = 0; i < addresses.size(); ++i) {
    ToolResult r = RunNetTool({"ip6reverse", addresses[i]});
    EXPECT_EQ(r.code, 0) << addresses[i];
    EXPECT_EQ(r.out, lines[i] + "\n") << addresses[i];
  }
}

TEST(NetTool, SystemServersAndLocalAddresses) {
  testsupport::TempDir dir;
  dir.Put("resolv.conf", "# written by the test\nnameserver 192.0.2.1\nsearch example\nnameserver 2001:db8::53\n");
  {
    // The block limits the setting to this one run. The output joins the servers with ";" in file
    // order and puts brackets around an IPv6 address, which keeps its colons apart from a port;
    // the comment and the search line add nothing.
    ScopedEnv conf("TOLVANE_RESOLV_CONF", dir.Lx("resolv.conf"));
    ToolResult r = RunNetTool({"sysdns"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "192.0.2.1;[2001:db8::53]\n");
  }
  {
    // An existing but empty file: no servers, so exit 1 and no output.
    ScopedEnv conf("TOLVANE_RESOLV_CONF", "/dev/null");
    ToolResult r = RunNetTool({"sysdns"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
  }
  // This machine's addresses: dotted IPv4 texts, each followed by ";",
  // never loopback; or nothing at all (exit 1).
  ToolResult r = RunNetTool({"localips"});
  // Both outcomes are accepted because the result depends on the network of the machine that runs
  // the test.
  if (r.code == 1) {
    EXPECT_EQ(r.out, "");
    return;
  }
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_GE(r.out.size(), 9u);
  EXPECT_EQ(r.out.substr(r.out.size() - 2), ";\n");
  // Without the last ";" and the newline, splitting at ";" yields just the addresses and no stray
  // line end after them.
  std::istringstream in(r.out.substr(0, r.out.size() - 2));
  for (std::string ip; std::getline(in, ip, ';');) {
    unsigned a, b, c, d;
    char tail;
    EXPECT_EQ(std::sscanf(ip.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail), 4) << ip;
    EXPECT_NE(a, 127u) << ip;
  }
}

// ---- XML -------------------------------------------------------------------------

TEST(NetTool, XmlTextCommands) {
  // Output is compared to the byte, and these commands add no newline of their own. Decoding goes
  // over the text once, so "&amp;lt;" ends as "&lt;". Numbers may be decimal or hexadecimal with
  // x, 0x or $: 65, x42, 0x43 and $44 give ABCD. Names such as QUOT and Gt match in any case, but
  // eacute and Eacute must stay apart, as they stand for different letters. What is not recognised
  // stays as it was.
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int code;
  } cases[] = {
      {{"xml-decode", "a &amp;lt; b"}, "a &lt; b", 0},  // a replacement is never decoded again
      {{"xml-decode", "&#65;&#x42;&#0x43;&#$44;"}, "ABCD", 0},
      {{"xml-decode", "&QUOT;&apos;&Gt;&nbsp;"}, "\"'> ", 0},
      {{"xml-decode", "&eacute;&Eacute;"}, "\xC3\xA9\xC3\x89", 0},
      {{"xml-decode", "&bogus; & &;"}, "&bogus; & &;", 0},
      {{"xml-decode", "line\nbreak"}, "line\nbreak", 0},  // bytes as they are
      {{"xml-decode", ""}, "", 1},
      {{"xml-escape", "1", "a<b>&\"'"}, "a&lt;b&gt;&amp;&quot;&apos;", 0},
      {{"xml-escape", "1", "&lt;"}, "&amp;lt;", 0},
      {{"xml-escape", "0", "caf\xE9 <"}, "caf\xC3\xA9 &lt;", 0},
      {{"xml-escape", "2", "caf\xE9 <"}, "caf\xC3\xA9 <", 0},
      {{"xml-escape", "3", "caf\xE9 <"}, "caf\xE9 <", 0},
      {{"xml-escape", "200", "<\xE9>"}, "<\xE9>", 0},  // other modes do neither
      {{"xml-escape", "1", ""}, "", 1},
  };
  // The escape rows fix what the mode number does: 0 turns the byte E9 into the UTF-8 pair C3 A9
  // and escapes markup, 2 does only the conversion, 3 and 200 leave the text alone, and the rows
  // with 1 show the escaping.
  for (const Case& c : cases) {
    ToolResult r = RunNetTool(c.args);
    EXPECT_EQ(r.code, c.code) << Joined(c.args) << r.err;
    EXPECT_EQ(r.out, c.out) << Joined(c.args);
  }
}

// One line per element in document order, as Python's xml.etree reads a
// file: depth, tag, sorted attributes, stripped text.
const char kTreeDump[] =
    "import sys, xml.etree.ElementTree as ET\n"
    "def dump(e, depth):\n"
    "    print(depth, e.tag, sorted(e.attrib.items()), repr((e.text or '').strip()))\n"
    "    for c in e:\n"
    "        dump(c, depth + 1)\n"
    "for f in sys.argv[1:]:\n"
    "    dump(ET.parse(f).getroot(), 0)\n"
    "    print('--')\n";

TEST(NetTool, XmlRewriteKeepsTheTree) {
  // Python dumps the original and the rewritten files, and the two dumps must be equal. The dump
  // sorts attributes and strips text, so attribute order and the new indentation do not count. It
  // does not print text that follows a child element, so a change there would go unnoticed.
  // Python's reader also drops comments and instructions, which is why their absence is checked on
  // the raw output in the loop.
  testsupport::TempDir dir;
  const std::vector<std::string> documents = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<?style sheet=\"x\"?>\n<!-- a comment -->\n"
      "<config version=\"2\"><server name=\"mail&amp;more\" port='25'>  <alias>mx1</alias>\n"
      "<alias>mx2</alias><empty/><flag on=\"1\" /></server>\n<text>a &lt; b &amp; c</text></config>\n",
      "<root><a><b><c><d>deep</d></c></b></a><e x=\"&quot;q&quot;\">caf\xC3\xA9</e></root>",
      "<one/>",
  };
  std::vector<std::string> argv = {kPython, "-c", kTreeDump};
  // Both lists start with the same command and grow together in the loop, so that file i of one
  // dump lines up with file i of the other.
  std::vector<std::string> rewritten = argv;
  for (size_t i = 0; i < documents.size(); ++i) {
    const std::string in = "in" + std::to_string(i) + ".xml", out = "out" + std::to_string(i) + ".xml";
    dir.Put(in, documents[i]);
    ToolResult r = RunNetTool({"xml-rewrite", dir.Lx(in)});
    EXPECT_EQ(r.code, 0) << documents[i] << r.err;
    EXPECT_EQ(r.out.find("<?"), std::string::npos) << r.out;  // no declaration, no instruction
    EXPECT_EQ(r.out.find("comment"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "\r\n") << r.out;
    dir.Put(out, r.out);
    argv.push_back(dir.Lx(in));
    rewritten.push_back(dir.Lx(out));
  }
  std::string expected, got;
  ASSERT_EQ(testsupport::RunProgram(argv, expected), 0) << expected;
  ASSERT_EQ(testsupport::RunProgram(rewritten, got), 0) << got;
  EXPECT_EQ(got, expected);
  // Equal dumps alone could both be wrong in the same way, so one line is fixed: depth 1, the
  // entity decoded, the single-quoted attribute read, and the blanks between the children stripped
  // to nothing.
  EXPECT_NE(expected.find("1 server [('name', 'mail&more'), ('port', '25')] ''"), std::string::npos) << expected;
  // Indented: each level three blanks further in.
  const std::string first = testsupport::ReadWholeFile(dir.Lx("out0.xml"));
  EXPECT_EQ(first.substr(0, 8), "<config ") << first;
  EXPECT_NE(first.find("\r\n   <server "), std::string::npos) << first;
  // Depth 2 gives six blanks. An element with text stays on one line, since a break inside it
  // would become part of the text.
  EXPECT_NE(first.find("\r\n      <alias>mx1</alias>\r\n"), std::string::npos) << first;

  // Nothing to write, or nothing to read.
  dir.Put("blank.xml", "just text, no element\n");
  // The first file can be read but has no element, the second does not exist. Both must exit 1
  // with no output; a message is required only for the missing one.
  for (const std::string& name : {dir.Lx("blank.xml"), dir.Lx("absent.xml")}) {
    ToolResult r = RunNetTool({"xml-rewrite", name});
    EXPECT_EQ(r.code, 1) << name;
    EXPECT_EQ(r.out, "") << name;
  }
  EXPECT_NE(RunNetTool({"xml-rewrite", dir.Lx("absent.xml")}).err.find("cannot read"), std::string::npos);
}

TEST(NetTool, XmlScanPrintsEveryElement) {
  testsupport::TempDir dir;
  // Traced for "v": "one" is printed, <vv> is passed over because the whole name must match, and
  // the v inside <w> is found with its entity left undecoded. <v/> gives an empty line, and the
  // one with an attribute gives its text with both line breaks plus the newline that ends each
  // result. The last v has no end tag and prints nothing.
  dir.Put("a.xml", "<r><v>one</v><vv>not this</vv><w><v>t&amp;wo</v></w><v/><v a=\"1\">\nthree\n</v><v>open</r>");
  struct Case {
    std::string tag;
    std::string out;
    int code;
  } cases[] = {
      {"v", "one\nt&amp;wo\n\n\nthree\n\n", 0},  // as written; the unclosed last one ends the walk
      {"vv", "not this\n", 0},
      {"w", "<v>t&amp;wo</v>\n", 0},
      {"x", "", 1},
  };
  for (const Case& c : cases) {
    ToolResult r = RunNetTool({"xml-scan", c.tag, dir.Lx("a.xml")});
    EXPECT_EQ(r.code, c.code) << c.tag << r.err;
    EXPECT_EQ(r.out, c.out) << c.tag;
  }
  ToolResult r = RunNetTool({"xml-scan", "v", dir.Lx("absent.xml")});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("cannot read"), std::string::npos) << r.err;
}

TEST(NetTool, SessionsXmlOfRecordsBuiltByPython) {
  testsupport::TempDir dir;
  // Two 122-byte records (id, status, duration, reserved, socket, service,
  // start as days since 1899-12-30, server, volume, peer address and text
  // as length-prefixed strings of 31 and 63 characters) and a remainder.
  std::string output;
  // The "<" in the format turns off padding, so the fields add up to 4+1+2+1+4+1+8+1+4+32+64 = 122
  // bytes. The first file has 2 x 122 + 3 = 247 bytes, and the 3 left over must be ignored; the
  // second is one byte short of a record.
  ASSERT_EQ(testsupport::RunProgram(
                {kPython, "-c",
                 "import struct, sys\n"
                 "f = struct.Struct('<IBHBIBdBI32p64p')\n"
                 "assert f.size == 122\n"
                 "recs = f.pack(4242, 1, 65535, 0, 17, 3, 45000.5, 2, 123456789, b'192.0.2.7', b'a<b & \"c\"')\n"
                 "recs += f.pack(7, 0, 0, 0, 0, 1, 25569.0, 0, 0, b'', b'')\n"
                 "open(sys.argv[1], 'wb').write(recs + b'xyz')\n"
                 "open(sys.argv[2], 'wb').write(recs[:121])\n",
                 dir.Lx("sessions"), dir.Lx("short")},
                output),
            0)
      << output;
  ToolResult r = RunNetTool({"sessions-xml", dir.Lx("sessions")});
  ASSERT_EQ(r.code, 0) << r.err;
  // Letting Python parse the output proves that it is well formed and that the markup characters
  // in the text field were escaped, as they come back unchanged in `val`.
  dir.Put("out.xml", r.out);
  ASSERT_EQ(testsupport::RunProgram({kPython, "-c",
                                     "import sys, xml.etree.ElementTree as ET\n"
                                     "root = ET.parse(sys.argv[1]).getroot()\n"
                                     "print(root.tag, len(root))\n"
                                     "for e in root:\n"
                                     "    print(e.tag, sorted(e.attrib.items()))\n",
                                     dir.Lx("out.xml")},
                                    output),
            0)
      << output << r.out;
  // The start is given in Unix seconds: 45000.5 - 25569 = 19431.5 days, times 86400, is
  // 1678881600, and day 25569 itself gives 0. The second record has no ip and no val, because an
  // empty string leaves its attribute out. The reserved and service fields do not appear. 65535
  // shows that the duration is read as unsigned.
  EXPECT_EQ(output,
            "sessions 2\n"
            "item [('duration', '65535'), ('handle', '17'), ('id', '4242'), ('ip', '192.0.2.7'), "
            "('server', '2'), ('start', '1678881600'), ('status', '1'), ('val', 'a<b & \"c\"'), "
            "('volume', '123456789')]\n"
            "item [('duration', '0'), ('handle', '0'), ('id', '7'), ('server', '0'), ('start', '0'), "
            "('status', '0'), ('volume', '0')]\n")
      << r.out;
  // Checked on the raw text, since the parser would accept a declaration without showing it.
  EXPECT_EQ(r.out.find("<?xml"), std::string::npos);

  // Less than one record: nothing; an unreadable file: a message.
  r = RunNetTool({"sessions-xml", dir.Lx("short")});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  r = RunNetTool({"sessions-xml", dir.Lx("absent")});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("cannot read"), std::string::npos) << r.err;
}

// ---- Options and bad use --------------------------------------------------------------

TEST(NetTool, OptionsStandAnywhereAndRepeatWaits) {
  // Options may come before, between or after the command's own arguments. After "--" nothing is
  // an option any more, so "--repeat" becomes text to decode; the command itself may also follow
  // the "--". A single "-" is an ordinary argument. The repeated decoding runs together as
  // "-&-&-&" because no newline is added between runs.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--repeat", "2", "matchip", "1.2.3.4", "1.2.3.*"}, "true\ntrue\n"},
      {{"matchip", "1.2.3.4", "1.2.3.*", "--repeat", "2"}, "true\ntrue\n"},
      {{"matchip", "--repeat", "2", "1.2.3.4", "1.2.3.*"}, "true\ntrue\n"},
      {{"xml-decode", "--", "--repeat"}, "--repeat"},  // "--" ends the options
      {{"--repeat", "3", "--", "xml-decode", "-&amp;"}, "-&-&-&"},
      {{"xml-decode", "-"}, "-"},
  };
  for (const Case& c : cases) {
    ToolResult r = RunNetTool(c.args);
    EXPECT_EQ(r.code, 0) << Joined(c.args) << r.err;
    EXPECT_EQ(r.out, c.out) << Joined(c.args);
  }
  // Three runs 0.15 s apart: two waits.
  const auto start = std::chrono::steady_clock::now();
  ToolResult r = RunNetTool({"--repeat", "3", "--interval", "0.15", "ip6reverse", "::1"});
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Lines(r.out).size(), 3u);
  // Two waits of 150 ms make 300. Starting the process is timed as well, which can only add to
  // this; the upper limit is wide so that a busy machine does not fail the test.
  EXPECT_GE(ms, 300);
  EXPECT_LT(ms, 5000);
  // The status of a repeat is the highest of its runs.
  EXPECT_EQ(RunNetTool({"--repeat", "2", "matchip", "1", "2"}).code, 1);

  r = RunNetTool({"--help"});
  EXPECT_EQ(r.code, 0);
  // Help that was asked for goes to standard output with exit 0; after bad use the same text goes
  // to standard error with exit 2.
  EXPECT_NE(r.out.find("usage: tolvane-net"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

TEST(NetTool, BadUseExitsTwoWithUsage) {
  // Exit 2 is kept for calls that are refused, as against 1 for a negative or failed result.
  // Option values are checked even when the command has no use for them, as the sysdns rows show.
  // Some limits lie close to accepted values elsewhere: port 70000 passes in hostport but
  // 99999999999 does not, and escape mode 200 passes but 256 does not. An interval may have
  // decimals, but no exponent, and "nan" is refused.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"--repeat", "2"},                     // options but no command
      {"query"},
      {"query", "A"},
      {"query", "A", "x", "y"},
      {"query", "SOAP", "x"},                // unknown type name
      {"query", "0", "x"},                   // type numbers are 1-65535
      {"query", "65536", "x"},
      {"query", "A", ""},
      {"lookup", ""},
      {"ptr", "host.dns.test"},              // not an IP
      {"ptr", "1.2.3"},
      {"dnsbl", "x", "bl.test"},
      {"dnsbl", "127.0.0.2", ""},
      {"dnsbl", "127.0.0.2", "@"},
      {"hostport", "x:1", "port"},
      {"hostport", "x:1", "99999999999"},
      {"ip6prefix", "::1", "::", "wide"},
      {"ip6reverse"},
      {"sysdns", "extra"},
      {"xml-escape", "256", "x"},
      {"xml-escape", "-1", "x"},
      {"xml-escape", "one", "x"},
      {"xml-scan", "", "/dev/null"},
      {"xml-rewrite"},
      {"--timeout", "x", "sysdns"},
      {"--timeout", "-1", "sysdns"},
      {"--timeout", "1.5", "sysdns"},          // whole seconds only
      {"--tries", "0", "sysdns"},
      {"--cache", "-1", "sysdns"},
      {"--repeat", "0", "sysdns"},
      {"--interval", "-0.5", "sysdns"},
      {"--interval", "nan", "sysdns"},
      {"--interval", "1e3", "sysdns"},
      {"--interval", "", "sysdns"},
      {"sysdns", "--dns"},                     // no value
      {"--dns", "a", "--dns", "b", "sysdns"},  // twice
      {"--frob", "sysdns"},
      {"-h", "sysdns"},
  };
  for (const auto& args : cases) {
    ToolResult r = RunNetTool(args);
    EXPECT_EQ(r.code, 2) << Joined(args);
    EXPECT_EQ(r.out, "") << Joined(args);
    // rfind with position 0 looks only at the start of the text, so this demands that the message
    // begin with the program's name.
    EXPECT_EQ(r.err.rfind("tolvane-net: ", 0), 0u) << Joined(args) << ": " << r.err;
    EXPECT_NE(r.err.find("usage: tolvane-net"), std::string::npos) << Joined(args) << ": " << r.err;
  }
}

}  // namespace
