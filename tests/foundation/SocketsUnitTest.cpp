// Address patterns and masks, IPv6 text and ranges, host:port texts, the
// machine's own IPv4 addresses; compared with Python's ipaddress module
// where it applies.
#include "foundation/SocketsUnit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

using testsupport::kPython;

// Runs a Python script with one argument (an input file) and returns its
// standard output split into lines.
std::vector<std::string> RunPythonLines(const testsupport::TempDir& dir, const std::string& script,
                                        const std::string& input) {
  dir.Put("script.py", script);
  dir.Put("input.txt", input);
  std::string output;
  int code = testsupport::RunProgram({kPython, dir.Lx("script.py"), dir.Lx("input.txt")}, output);
  EXPECT_EQ(code, 0) << output;
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string V4Text(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

// ---- Patterns

TEST(IsIPAddressPatternTest, Table) {
  struct Case {
    const char* text;
    bool pattern;
  } cases[] = {
      {"1.2.3.4", true},       {"*.*.*.*", true},          {"10.0.0.0/8", true},
      {"172.16-31.*.*", true}, {"::1", true},              {"2001:db8::/32", true},
      {"1.2.3", false},        {"a.b.c.d", false},         {"", false},
      {"1.2.3.", false},       {".1.2.3", false},          {"mail.example.com", false},
      {"1.2.3.4 ", false},     {"[groups]", false},        {"10:80", false},
      {"123456", true},        {"*-----*", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsIPAddressPattern(c.text), c.pattern) << c.text;
}

TEST(MatchIPAddressTest, Table) {
  struct Case {
    const char* ip;
    const char* mask;
    bool match;
  } cases[] = {
      // exact text, case-sensitive
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.4", false},
      {"2001:DB8::1", "2001:db8::1", false},
      // per-octet wildcards and ranges
      {"10.1.2.3", "10.1.*.1-5", true},
      {"10.1.2.9", "10.1.*.1-5", false},
      {"10.1.2.3", "10.1.*", false},
      {"192.168.5.5", "192.168.*.*", true},
      {"172.20.0.1", "172.16-31.*.*", true},
      {"172.32.0.1", "172.16-31.*.*", false},
      {"10.1.2.3", "*.*.*.*", true},
      {"10.1.2", "10.1.*.*", true},  // a "*" part takes even a missing part
      // CIDR ranges start at the network as given
      {"10.1.2.3", "10.0.0.5/8", true},
      {"10.0.0.1", "10.0.0.5/8", false},
      {"11.0.0.4", "10.0.0.5/8", true},
      {"11.0.0.5", "10.0.0.5/8", false},
      {"10.0.0.7", "10.0.0.7/32", true},
      {"10.0.0.8", "10.0.0.7/32", false},
      {"1.2.3.4", "0.0.0.0/0", true},
      {"10.0.0.1", "10.0.0.0/0", false},  // the size overflows to 0
      {"2001:db8::5", "2001:db8::/32", true},
      {"2001:db9::", "2001:db8::/32", false},
      {"2001:db8::1", "2001:db8::1/128", true},
      {"2001:db8::2", "2001:db8::1/128", false},
      // families never cross
      {"10.0.0.1", "2001:db8::/32", false},
      {"10::1", "10.0.0.0/8", false},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchIPAddress(c.ip, c.mask), c.match) << c.ip << " ~ " << c.mask;
}

TEST(IPv4InCIDRTest, FieldsAreNotMaskedAndBadTextReadsAsZero) {
  EXPECT_EQ(IPv4TextToInt("1.2.3.4"), 0x01020304u);
  EXPECT_EQ(IPv4TextToInt("1.2.3.300"), 0x0102032Cu | 0x100u);
  EXPECT_EQ(IPv4TextToInt("1.x.3"), 0x01000300u);
  EXPECT_EQ(IPv4TextToInt(""), 0u);
  // A range that would wrap past 255.255.255.255 holds nothing.
  EXPECT_FALSE(IPv4InCIDR("255.255.255.255", "255.255.255.0/8", 8));
  EXPECT_TRUE(IPv4InCIDR("9.9.9.9", "9.9.9.9", 40));
  EXPECT_FALSE(IPv4InCIDR("9.9.9.9", "9.9.9.8", -2147483647 - 1));
}

// ---- IPv6

TEST(IPv6Test, TextAndRanges) {
  EXPECT_TRUE(IsIPv6Address("::1"));
  EXPECT_TRUE(IsIPv6Address("2001:db8::1"));
  EXPECT_FALSE(IsIPv6Address("relay:2525"));

  TIPv6Address loop{};
  loop[15] = 1;
  EXPECT_EQ(ParseIPv6Address(" ::1 "), loop);
  TIPv6Address one{};
  one[1] = 1;
  EXPECT_EQ(ParseIPv6Address("1::"), one);
  EXPECT_EQ(ParseIPv6Address("::"), TIPv6Address{});
  TIPv6Address garbage{0xba, 0x0e};  // "g" and "r" read as the digit 0
  EXPECT_EQ(ParseIPv6Address("garbage"), garbage);

  EXPECT_TRUE(IPv6InPrefix("ffff::", "::", 0));
  EXPECT_FALSE(IPv6InPrefix("::1", "::2", 0));
  EXPECT_TRUE(IPv6InPrefix("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff::", 1));
  EXPECT_TRUE(IPv6InPrefix("ffff::", "ffff::", -5));
}

// Python's ipaddress masks the network; ours starts the range at the given
// address. For masked networks the two agree, which covers both families.
TEST(IPRangesTest, AgreeWithPythonOnMaskedNetworks) {
  testsupport::TempDir dir;
  std::mt19937_64 rng(20240607);
  std::ostringstream input;
  struct Case {
    std::string ip, network;
    int bits;
  };
  std::vector<Case> cases;
  for (int i = 0; i < 400; ++i) {
    int bits = int(rng() % 33);
    uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
    uint32_t net = uint32_t(rng()) & mask;
    uint32_t ip = (i % 2) ? (net | (uint32_t(rng()) & ~mask)) : uint32_t(rng());
    if (i % 7 == 0) ip = net - 1;  // just below the range
    cases.push_back({V4Text(ip), V4Text(net), bits});
  }
  for (int i = 0; i < 400; ++i) {
    int bits = int(rng() % 129);
    unsigned __int128 mask = bits == 0 ? 0 : ~(unsigned __int128)0 << (128 - bits);
    unsigned __int128 net = (((unsigned __int128)rng() << 64) | rng()) & mask;
    unsigned __int128 ip = (i % 2) ? (net | ((((unsigned __int128)rng() << 64) | rng()) & ~mask))
                                   : (((unsigned __int128)rng() << 64) | rng());
    if (i % 5 == 0) ip &= ~(((((unsigned __int128)1) << 64) - 1) << 32);  // a run of zero groups
    if (i % 7 == 0) ip = net - 1;
    auto text = [](unsigned __int128 v) {
      std::string s;
      for (int g = 7; g >= 0; --g) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%x", unsigned(v >> (16 * g)) & 0xffff);
        s += buf;
        if (g) s += ":";
      }
      return s;
    };
    cases.push_back({text(ip), text(net), bits});
  }
  for (const Case& c : cases) input << c.ip << " " << c.network << " " << c.bits << "\n";

  // For each case: whether the address is in the network, then both texts
  // in Python's compressed form (so "::" forms reach our parser).
  const char* script = R"(
import ipaddress, sys
for line in open(sys.argv[1]):
    ip, net, bits = line.split()
    a = ipaddress.ip_address(ip)
    n = ipaddress.ip_network(net + "/" + bits)
    print(int(a in n), a.compressed, n.network_address.compressed, int(a), int(n.network_address))
)";
  std::vector<std::string> lines = RunPythonLines(dir, script, input.str());
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    std::istringstream fields(lines[i]);
    int expected = 0;
    std::string ipText, netText, ipValue, netValue;
    fields >> expected >> ipText >> netText >> ipValue >> netValue;
    const std::string mask = netText + "/" + std::to_string(cases[i].bits);
    EXPECT_EQ(MatchIPAddress(ipText, mask), expected == 1) << ipText << " in " << mask;
    if (IsIPv6Address(ipText)) {
      // The parser reads Python's compressed text as the same number.
      for (auto [t, v] : {std::pair{ipText, ipValue}, std::pair{netText, netValue}}) {
        TIPv6Address bytes = ParseIPv6Address(t);
        unsigned __int128 n = 0;
        for (uint8_t b : bytes) n = (n << 8) | b;
        unsigned __int128 want = 0;
        for (char c : v) want = want * 10 + unsigned(c - '0');
        EXPECT_TRUE(n == want) << t;
      }
    }
  }
}

// ---- Host names

TEST(IsHostNameTextTest, ALetterAtEitherEndAndNoIPv6) {
  struct Case {
    const char* text;
    bool host;
  } cases[] = {
      {"relay", true},     {"mx1.example.com", true}, {"123abc", true},  {"a1", true},
      {"10.1.2.3", false}, {"1relay2", false},        {"", false},       {"fe80::1", false},
      {"::a", false},      {"-relay-", false},        {"\xE9t\xE9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsHostNameText(c.text), c.host) << c.text;
}

TEST(ParseHostPortTest, Table) {
  struct Case {
    const char* text;
    const char* ip;
    const char* host;
    int32_t port;
  } cases[] = {
      {"[2001:db8::1]:587", "2001:db8::1", "", 587},
      {"relay:2525", "", "relay", 2525},
      {"10.1.2.3", "10.1.2.3", "", 25},
      {"10.1.2.3:x", "10.1.2.3", "", 0},
      {"10.1.2.3:", "10.1.2.3", "", 0},
      {"mail.example.com", "", "mail.example.com", 25},
      {"  relay : 2526 \r\n", "", "relay", 2526},
      {"relay:25x", "", "relay", 25},  // the leading digits count
      {"[::1]", "::1", "", 25},
      {"[ ::1 ]:110", "::1", "", 110},
      {"[::1]110", "::1", "", 25},     // no ":" after the "]"
      {"[relay]:25", "relay", "", 25},  // brackets always hold IP text
      {"x[10.0.0.1]:99", "10.0.0.1", "", 99},
      {"]x[:99", "", "", 99},          // "]" before "[": nothing between
      {"[::1", "", "", 0},              // no "]": IPv6 text, field 1 is empty
      // Bare IPv6 text gives no address; its second group is read as the port.
      {"2001:db8::1", "", "", 0},
      {"::1", "", "", 0},
      {"2001:587::1", "", "", 587},
      {"relay:2525:9", "", "", 2525},  // two ":" make IPv6 text too
      {"", "", "", 25},
      {":465", "", "", 465},
  };
  for (const Case& c : cases) {
    std::string ip = "stale", host = "stale";
    int32_t port = -7;
    EXPECT_TRUE(ParseHostPort(c.text, 25, ip, host, port)) << c.text;
    EXPECT_EQ(ip, c.ip) << c.text;
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

TEST(ParseHostPortTest, OverlongAndGarbageTexts) {
  std::string ip, host;
  int32_t port = 0;
  // Only the first 255 bytes are read: the port beyond them is not seen.
  ParseHostPort(std::string(300, 'a') + ":2525", 25, ip, host, port);
  EXPECT_EQ(host, std::string(255, 'a'));
  EXPECT_EQ(port, 25);
  ParseHostPort(std::string(248, ' ') + "relay:2525", 25, ip, host, port);
  EXPECT_EQ(host, "relay");
  EXPECT_EQ(port, 2);
  ParseHostPort("[" + std::string(1000, '1') + "]:1", 25, ip, host, port);
  EXPECT_EQ(ip, "[" + std::string(254, '1')) << "the \"]\" lies beyond the cut: no bracket pair";
  EXPECT_EQ(port, 25);

  std::mt19937 rng(113);
  const std::string alphabet = "[]: .1a\xFF\t";
  for (int i = 0; i < 2000; ++i) {
    std::string text(rng() % 600, ' ');
    for (char& ch : text) ch = alphabet[rng() % alphabet.size()];
    EXPECT_TRUE(ParseHostPort(text, 25, ip, host, port));
    EXPECT_LE(ip.size(), 255u);
    EXPECT_LE(host.size(), 255u);
    EXPECT_TRUE(ip.empty() || host.empty()) << text;
  }
}

// ---- This machine

// Python reads each interface's flags and first IPv4 address with ioctl
// (a different route than getifaddrs); every address it names must appear
// in our list, in the same order, and our list holds no loopback address.
TEST(GetLocalIPAddressesTest, MatchesTheInterfacesPythonSees) {
  testsupport::TempDir dir;
  const char* script = R"(
import fcntl, socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for index, name in socket.if_nameindex():
    req = struct.pack("256s", name.encode()[:15])
    flags = struct.unpack("H", fcntl.ioctl(s, 0x8913, req)[16:18])[0]
    if flags & 0x8:
        print("loopback", name)
        continue
    try:
        addr = socket.inet_ntoa(fcntl.ioctl(s, 0x8915, req)[20:24])
    except OSError:
        continue
    if addr != "0.0.0.0":
        print("address", addr)
)";
  std::vector<std::string> lines = RunPythonLines(dir, script, "");
  std::string ours = GetLocalIPAddresses();
  if (!ours.empty()) {
    EXPECT_EQ(ours.back(), ';');
  }
  std::vector<std::string> items;
  std::istringstream in(ours);
  for (std::string item; std::getline(in, item, ';');) {
    EXPECT_TRUE(IsIPAddressPattern(item) && !IsIPv6Address(item)) << item;
    EXPECT_NE(item.rfind("127.", 0), 0u) << item;
    items.push_back(item);
  }
  size_t at = 0;
  for (const std::string& line : lines) {
    if (line.rfind("address ", 0) != 0) continue;
    std::string addr = line.substr(8);
    while (at < items.size() && items[at] != addr) ++at;
    ASSERT_LT(at, items.size()) << addr << " missing or out of order in " << ours;
    ++at;
  }
}

}  // namespace
