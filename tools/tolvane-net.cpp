// tolvane-net: the network, XML, TLS, HTTP, IDNA and RSA key routines of the
// system from the command line, for tests and administrators. Each command
// calls one routine (or one query object) and prints its answer; the
// options set up the resolver configuration first, as the settings loader
// does in the server. A few options belong to one command only (tls, get,
// rsa) and are refused with any other.
//
// The file is divided into: the usage text, argument reading (options may
// stand before or after the command), the commands (one function each,
// listed in one table with the number of arguments they take) and main,
// which runs the chosen command once or --repeat times.
//
// Exit status: 0 done (an answer, true, listed); 1 the result is empty,
// false or not listed, or the call failed; 2 bad use. With --repeat the
// highest status of the runs.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/SessionHistory.h"
#include "foundation/DNSQueryUnit.h"
#include "foundation/DNSUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/HTTPClientUnit.h"
#include "foundation/IPv6Unit.h"
#include "foundation/PunycodeUnit.h"
#include "foundation/RSAUnit.h"
#include "foundation/SSLUnit.h"
#include "foundation/SSLUseUnit.h"
#include "foundation/SocketsUnit.h"
#include "foundation/XMLUnit.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadUse = 2;

// Reasons and PTR names are cut to this many characters, as the server's
// own callers keep them.
constexpr int32_t kMaxNameText = 255;

const char kUsage[] =
    "usage: tolvane-net [OPTIONS] COMMAND ARGS... [OPTIONS]\n"
    "options (before or after the command; \"--\" ends them):\n"
    "  --dns LIST       DNS servers, \";\"-separated host[:port] items; without it\n"
    "                   no DNS server is set: lookup asks the operating system and\n"
    "                   the other DNS commands give the routines' no-answer result\n"
    "  --timeout S      whole seconds to wait for each reply, 0-3600 (default 3);\n"
    "                   for tls the wait of the connect and of each TLS read and\n"
    "                   write (0: the socket's default of 60)\n"
    "  --tries N        exchanges per server, 1-100 (default 1)\n"
    "  --cache N        answer cache entries, 0-1000000 (default 128; 0: no cache\n"
    "                   and no hosts file)\n"
    "  --repeat N       runs of the command in this process, 1-100000 (default 1)\n"
    "  --interval S     seconds between the runs, may be fractional, 0-86400\n"
    "                   (default 0)\n"
    "options of one command:\n"
    "  --method N       tls: the client method, 0-3 (default 2; every one is the\n"
    "                   version-flexible method); other numbers are passed on and\n"
    "                   give \"context=0\"\n"
    "  --ca FILE        tls, get: PEM file of trusted CAs, in place of the\n"
    "                   settings' and the system's; always verifies the peer\n"
    "  --cafolder DIR   tls, get: folder of trusted CAs (hashed names), as --ca\n"
    "  --cert PEM       tls: one PEM file with the client's key and certificate chain\n"
    "  --memory         get: print the bodies instead of the temporary file names\n"
    "  --header         get: the response header block precedes each body\n"
    "  --info           get: the URLs share one session record (kept connection,\n"
    "                   cookie, success flag); after each URL \"cookie=<cookie>\"\n"
    "                   and \"success=<0|1>\" go to standard error\n"
    "  --request TEXT   get: its first line the method, the rest the body sent\n"
    "  --extra LINE     get: a header line sent after \"Host:\" (CR LF added); may\n"
    "                   be given more than once\n"
    "  --proxy H:P      get: send each request to this host and port\n"
    "  --bare           rsa: a file without the PEM lines is read as the Base64 body\n"
    "commands:\n"
    "  query TYPE NAME        TYPE: A, AAAA, MX, TXT, PTR, CNAME, NS (any case) or a\n"
    "                         number 1-65535; NAME is asked as written. Prints\n"
    "                         \"rcode=<n> an=<n>\", then per answer record in reply\n"
    "                         order: type, TTL, data (A dotted, AAAA text, MX\n"
    "                         preference and exchange, else the text; \"-\" when the\n"
    "                         record was not kept). Exit 0 only with an answer.\n"
    "  lookup NAME            the first IPv4 address of NAME (0.0.0.0: the answer\n"
    "                         held none; exit 1)\n"
    "  ptr IP                 \"true NAME\", \"true\" when no name came (exit 1), or\n"
    "                         \"false\" when the server denied the name (exit 1)\n"
    "  exists ADDRESS         \"true\" or \"false\": whether the domain of the mail\n"
    "                         address exists\n"
    "  dnsbl IP ENTRY|@FILE   \"listed=<0|1> reportonly=<0|1> reason=<text>\" for one\n"
    "                         zone entry (zone[,1][;reason]) or every entry of FILE;\n"
    "                         exit 0 when a zone lists the IP (listed or reportonly)\n"
    "  hostport TEXT PORT     \"ip=<ip> host=<host> port=<port>\" of a host:port text,\n"
    "                         PORT the default; exit 1 when neither ip nor host\n"
    "  matchip IP MASK        \"true\" or \"false\": IP matches the access-list mask\n"
    "  ip6prefix IP NET BITS  \"true\" or \"false\": IP lies in NET/BITS\n"
    "  ip6reverse IP          the 32 nibbles of an IPv6 address, last first\n"
    "  sysdns                 the operating system's DNS servers, \";\"-separated\n"
    "  localips               this machine's IPv4 addresses, each followed by \";\"\n"
    "  xml-decode TEXT        TEXT with its entities decoded\n"
    "  xml-escape MODE TEXT   TEXT escaped in text mode MODE (0-255: 0 escaped and\n"
    "                         8-bit text to UTF-8, 1 escaped, 2 UTF-8 only, 3 raw)\n"
    "  xml-rewrite FILE       FILE parsed without instructions, written indented\n"
    "                         without declaration\n"
    "  xml-scan TAG FILE      the content of every TAG element as written in FILE,\n"
    "                         each followed by a newline; exit 1 when none\n"
    "  sessions-xml FILE      the 122-byte session records of FILE as XML\n"
    "  tls HOST:PORT          connects, starts TLS (SNI HOST; the chain and the\n"
    "                         name are checked as for get) and prints\n"
    "                         \"handshake=<0|1> verified=<0|1> code=<n>\" (n:\n"
    "                         OpenSSL's verify result, -1 without a handshake), or\n"
    "                         \"context=0\" when no client context could be made;\n"
    "                         exit 0 only after a good handshake\n"
    "  get URL...             each URL (\"-\": the next line of standard input)\n"
    "                         downloaded over HTTP or HTTPS (the server's chain and\n"
    "                         name are checked: against --ca or --cafolder, else\n"
    "                         the CA the settings name (registry CAFile, CAFolder;\n"
    "                         TOLVANE_CA_FILE, TOLVANE_CA_FOLDER), else the system's\n"
    "                         store; VerifyServer 0 or TOLVANE_TLS_VERIFY=0: none);\n"
    "                         prints the name of the temporary file (in $TMPDIR)\n"
    "                         holding the body, one a line, or with --memory the\n"
    "                         body itself; exit 1 when any result is empty\n"
    "  punycode encode|decode TEXT  one label, UTF-8 <-> Punycode (no \"xn--\")\n"
    "  idn encode|decode NAME       a domain name, UTF-8 <-> \"xn--\" labels; decode\n"
    "                         reads only lower-case \"xn--\" and names whose\n"
    "                         characters Windows-1252 holds; a label that does not\n"
    "                         decode becomes empty\n"
    "  rsa private|public FILE  a PKCS#1 private key (\"BEGIN RSA PRIVATE KEY\") or a\n"
    "                         public key (\"BEGIN PUBLIC KEY\"): \"bits <n>\", then each\n"
    "                         number the key holds as \"<name> <HEX>\" (modulus,\n"
    "                         publicExponent, privateExponent, prime1, prime2,\n"
    "                         exponent1, exponent2, coefficient)\n"
    "Commands that answer true or false exit 0 for true and 1 for false. The xml\n"
    "commands and get --memory write their bytes as they are, with no newline\n"
    "added; punycode and idn print one line; an empty result exits 1. Exit\n"
    "status: 0 done, 1 empty, false or failed, 2 bad use; with --repeat the\n"
    "highest status of the runs.\n";

int BadUse(const std::string& why) {
  std::fprintf(stderr, "tolvane-net: %s\n%s", why.c_str(), kUsage);
  return kExitBadUse;
}

int Failed(const std::string& why) {
  std::fprintf(stderr, "tolvane-net: %s\n", why.c_str());
  return kExitFailed;
}

// ---- Argument reading ----------------------------------------------------------

// A decimal integer within [low, high], the whole text.
bool ReadInteger(std::string_view text, int64_t low, int64_t high, int64_t& value) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end && value >= low && value <= high;
}

// A decimal number of seconds (fraction allowed) within [0, high].
bool ReadSeconds(std::string_view text, double high, double& value) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  return ec == std::errc() && ptr == end && std::isfinite(value) && value >= 0 && value <= high;
}

struct Options {
  std::string dns;
  int64_t timeout = 3;
  int64_t tries = 1;
  int64_t cache = 128;
  int64_t repeat = 1;
  double interval = 0;
  // tls
  int64_t method = 2;
  std::string caFile, caFolder, certKeyFile;
  // get
  bool memory = false, header = false, info = false;
  std::string request, proxy;
  std::vector<std::string> extraHeaders;
  // rsa
  bool bare = false;
};

enum class OptionKind : uint8_t {
  Integer,  // a whole number within [low, high]
  Seconds,  // --interval
  Text,     // any text
  List,     // any text, may be given more than once
  Flag,     // takes no value
};

// One option: its name, how its value is read and where it goes, and the
// commands it belongs to ("a or b"; null: every command).
struct OptionSpec {
  const char* name;
  OptionKind kind;
  int64_t low, high;
  int64_t Options::*integer;
  std::string Options::*text;
  std::vector<std::string> Options::*list;
  bool Options::*flag;
  const char* command;
};

constexpr OptionSpec kOptionSpecs[] = {
    {"--dns", OptionKind::Text, 0, 0, nullptr, &Options::dns, nullptr, nullptr, nullptr},
    {"--timeout", OptionKind::Integer, 0, 3600, &Options::timeout, nullptr, nullptr, nullptr, nullptr},
    {"--tries", OptionKind::Integer, 1, 100, &Options::tries, nullptr, nullptr, nullptr, nullptr},
    {"--cache", OptionKind::Integer, 0, 1000000, &Options::cache, nullptr, nullptr, nullptr, nullptr},
    {"--repeat", OptionKind::Integer, 1, 100000, &Options::repeat, nullptr, nullptr, nullptr, nullptr},
    {"--interval", OptionKind::Seconds, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
    // Any 32-bit number: the routine itself refuses those it has no method for.
    {"--method", OptionKind::Integer, INT32_MIN, INT32_MAX, &Options::method, nullptr, nullptr, nullptr, "tls"},
    {"--ca", OptionKind::Text, 0, 0, nullptr, &Options::caFile, nullptr, nullptr, "tls or get"},
    {"--cafolder", OptionKind::Text, 0, 0, nullptr, &Options::caFolder, nullptr, nullptr, "tls or get"},
    {"--cert", OptionKind::Text, 0, 0, nullptr, &Options::certKeyFile, nullptr, nullptr, "tls"},
    {"--memory", OptionKind::Flag, 0, 0, nullptr, nullptr, nullptr, &Options::memory, "get"},
    {"--header", OptionKind::Flag, 0, 0, nullptr, nullptr, nullptr, &Options::header, "get"},
    {"--info", OptionKind::Flag, 0, 0, nullptr, nullptr, nullptr, &Options::info, "get"},
    {"--request", OptionKind::Text, 0, 0, nullptr, &Options::request, nullptr, nullptr, "get"},
    {"--extra", OptionKind::List, 0, 0, nullptr, nullptr, &Options::extraHeaders, nullptr, "get"},
    {"--proxy", OptionKind::Text, 0, 0, nullptr, &Options::proxy, nullptr, nullptr, "get"},
    {"--bare", OptionKind::Flag, 0, 0, nullptr, nullptr, nullptr, &Options::bare, "rsa"},
};

// ReadArguments' answer when --help printed the usage.
constexpr int kUsageShown = -1;

// Splits argv into options and positional arguments; the names of the
// options given go to given. Returns kExitOk, kUsageShown, or the status to
// exit with (bad use reported).
int ReadArguments(int argc, char** argv, Options& options, std::vector<std::string>& args,
                  std::vector<const OptionSpec*>& given) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (optionsEnded || a.size() < 2 || a.substr(0, 2) != "--") {
      args.emplace_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    if (a == "--help") {
      std::fputs(kUsage, stdout);
      return std::fflush(stdout) == 0 ? kUsageShown : kExitFailed;
    }
    const OptionSpec* option = nullptr;
    for (const OptionSpec& s : kOptionSpecs)
      if (a == s.name) option = &s;
    if (option == nullptr) return BadUse("unknown option: " + std::string(a));
    if (option->kind != OptionKind::List && std::find(given.begin(), given.end(), option) != given.end())
      return BadUse(std::string(a) + " given twice");
    given.push_back(option);
    if (option->kind == OptionKind::Flag) {
      options.*(option->flag) = true;
      continue;
    }
    if (i + 1 >= argc) return BadUse(std::string(a) + " needs a value");
    const std::string_view value = argv[++i];
    switch (option->kind) {
      case OptionKind::Integer:
        if (!ReadInteger(value, option->low, option->high, options.*(option->integer)))
          return BadUse(std::string(a) + " needs a whole number from " + std::to_string(option->low) + " to " +
                        std::to_string(option->high) + ", not \"" + std::string(value) + "\"");
        break;
      case OptionKind::Seconds:
        if (!ReadSeconds(value, 86400, options.interval))
          return BadUse("--interval needs seconds from 0 to 86400, not \"" + std::string(value) + "\"");
        break;
      case OptionKind::Text:
        options.*(option->text) = std::string(value);
        break;
      case OptionKind::List:
        (options.*(option->list)).emplace_back(value);
        break;
      case OptionKind::Flag:
        break;
    }
  }
  return kExitOk;
}

// The options of this run, set by Main before the command runs.
const Options* gOptions = nullptr;

// ---- Output --------------------------------------------------------------------

void Print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void PrintLine(std::string_view text) {
  Print(text);
  Print("\n");
}
int TrueFalse(bool value) {
  PrintLine(value ? "true" : "false");
  return value ? kExitOk : kExitFailed;
}
// Raw bytes out; an empty result exits 1.
int Raw(const std::string& text) {
  Print(text);
  return text.empty() ? kExitFailed : kExitOk;
}

std::string Dotted(uint32_t networkOrder) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &networkOrder, text, sizeof text);
  return text;
}

bool IsIPText(const std::string& text) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, text.c_str(), bytes) == 1 || inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

// ---- DNS -----------------------------------------------------------------------

struct TypeName {
  const char* name;
  int32_t type;
};
constexpr TypeName kTypeNames[] = {
    {"A", kDnsTypeA},     {"AAAA", kDnsTypeAAAA}, {"MX", kDnsTypeMX}, {"TXT", kDnsTypeTXT},
    {"PTR", kDnsTypePTR}, {"CNAME", kDnsTypeCNAME}, {"NS", kDnsTypeNS},
};

// A type name (any case) or number 1-65535; 0 for anything else.
int32_t TypeOf(std::string_view text) {
  int64_t n;
  if (ReadInteger(text, 1, 65535, n)) return int32_t(n);
  std::string upper(text);
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  for (const TypeName& t : kTypeNames)
    if (upper == t.name) return t.type;
  return 0;
}

std::string TypeText(int32_t type) {
  for (const TypeName& t : kTypeNames)
    if (t.type == type) return t.name;
  return std::to_string(type);
}

// The data of answer record i as the query object keeps it: the entry its
// tag points to in the array of its type, or "-" for a record not kept.
std::string AnswerData(const TDnsQuery& q, size_t i) {
  const int32_t tag = i < q.answerTags.size() ? q.answerTags[i] : -1;
  if (tag < 0) return "-";
  switch (q.answerTypes[i]) {
    case kDnsTypeA:
      return Dotted(q.GetAddress(tag));
    case kDnsTypeAAAA:
      return IPv6AddressToText(q.GetIPv6Address(tag));
    case kDnsTypeMX:
      return (size_t(tag) < q.mxPreferences.size() ? std::to_string(q.mxPreferences[size_t(tag)]) : "0") + " " +
             q.GetMXExchange(tag);
    default:
      return q.GetHostname(tag);
  }
}

// The DNS work of one command: an administrator's question, bounded all
// the same (a zone list file asks up to two questions a line).
constexpr int32_t kCommandQueries = 1000;
constexpr int64_t kCommandMillis = 120'000;

int Query(const std::vector<std::string>& a) {
  const int32_t type = TypeOf(a[0]);
  if (type == 0) return BadUse("unknown query type: " + a[0]);
  if (a[1].empty()) return BadUse("query needs a name");
  // Bound to the process-wide configuration as the lookup routines are, so
  // the hosts file and the answer cache take part.
  TDNSQueryCache q(nullptr, false);
  q.config = GetDNSResolverConfig();
  TDnsBudget budget("the query command", 1, kCommandMillis);
  const bool ok = q.Query(budget, a[1], type);
  // Whether a reply was taken at all (a failed query may still carry one,
  // such as a refusal).
  TDnsQuery probe;
  probe.reply = q.reply;
  if (q.reply.empty() || !probe.ParseReply()) {
    const bool noServer = q.config == nullptr || q.config->ServerCount() == 0;
    return Failed("no reply for " + a[1] + (noServer ? " (no DNS server set: give --dns)" : ""));
  }
  PrintLine("rcode=" + std::to_string(q.replyCode) + " an=" + std::to_string(q.anCount));
  const size_t count = std::min<size_t>(size_t(std::max(q.anCount, 0)), q.answerTypes.size());
  for (size_t i = 0; i < count; ++i)
    PrintLine(TypeText(q.answerTypes[i]) + " " + std::to_string(q.answerTTLs[i]) + " " + AnswerData(q, i));
  return ok && q.anCount > 0 ? kExitOk : kExitFailed;
}

int Lookup(const std::vector<std::string>& a) {
  if (a[0].empty()) return BadUse("lookup needs a name");
  const TDnsResolverConfig* config = GetDNSResolverConfig();
  std::string address;
  if (config != nullptr && config->ServerCount() > 0) {
    TDnsBudget budget("the lookup command", 1, kCommandMillis);
    address = LookupHostAddress(budget, a[0]);
  } else {
    const uint32_t ip = ResolveHostIPv4(a[0], true);
    if (ip != 0) address = Dotted(ip);
  }
  if (address.empty()) return Failed(a[0] + " gives no address");
  PrintLine(address);
  return address == "0.0.0.0" ? kExitFailed : kExitOk;
}

int Ptr(const std::vector<std::string>& a) {
  if (!IsIPText(a[0])) return BadUse("ptr needs an IPv4 or IPv6 address, not \"" + a[0] + "\"");
  std::string name;
  TDnsBudget budget("the ptr command", 1, kCommandMillis);
  if (!ReverseLookupIP(budget, a[0], name, kMaxNameText)) return TrueFalse(false);
  PrintLine(name.empty() ? "true" : "true " + name);
  return name.empty() ? kExitFailed : kExitOk;
}

int Exists(const std::vector<std::string>& a) {
  TDnsBudget budget("the exists command", 1, kCommandMillis);
  return TrueFalse(DomainExistsInDNS(budget, a[0]));
}

int Dnsbl(const std::vector<std::string>& a) {
  if (!IsIPText(a[0])) return BadUse("dnsbl needs an IPv4 or IPv6 address, not \"" + a[0] + "\"");
  std::string file, entry;
  if (!a[1].empty() && a[1][0] == '@') {
    file = a[1].substr(1);
    std::string content;
    if (file.empty()) return BadUse("dnsbl needs a file name after \"@\"");
    if (!TryLoadFileToString(file, content)) return Failed("cannot read the zone list " + file);
  } else {
    entry = a[1];
    if (entry.empty()) return BadUse("dnsbl needs a zone entry or @FILE");
  }
  std::string reason;
  bool reportOnly = false;
  TDnsBudget budget("the dnsbl command", kCommandQueries, kCommandMillis);
  const bool listed = !CheckDNSBlacklists(budget, a[0], file, reason, kMaxNameText, entry, &reportOnly);
  PrintLine(std::string("listed=") + (listed ? "1" : "0") + " reportonly=" + (reportOnly ? "1" : "0") +
            " reason=" + reason);
  return listed || reportOnly ? kExitOk : kExitFailed;
}

// ---- Addresses -------------------------------------------------------------------

int HostPort(const std::vector<std::string>& a) {
  int64_t defaultPort;
  if (!ReadInteger(a[1], INT32_MIN, INT32_MAX, defaultPort))
    return BadUse("hostport needs a whole number as PORT, not \"" + a[1] + "\"");
  std::string ip, host;
  int32_t port = 0;
  ParseHostPort(a[0], int32_t(defaultPort), ip, host, port);
  PrintLine("ip=" + ip + " host=" + host + " port=" + std::to_string(port));
  return ip.empty() && host.empty() ? kExitFailed : kExitOk;
}

int MatchIP(const std::vector<std::string>& a) { return TrueFalse(MatchIPAddress(a[0], a[1])); }

int IPv6Prefix(const std::vector<std::string>& a) {
  int64_t bits;
  if (!ReadInteger(a[2], INT32_MIN, INT32_MAX, bits))
    return BadUse("ip6prefix needs a whole number as BITS, not \"" + a[2] + "\"");
  return TrueFalse(IPv6InPrefix(a[0], a[1], int32_t(bits)));
}

// A line of text, or exit 1 with nothing printed when it is empty.
int LineOrEmpty(const std::string& text) {
  if (text.empty()) return kExitFailed;
  PrintLine(text);
  return kExitOk;
}

int IPv6Reverse(const std::vector<std::string>& a) { return LineOrEmpty(IPv6ReverseName(a[0])); }
int SystemDNS(const std::vector<std::string>&) { return LineOrEmpty(GetSystemDNSServers()); }
int LocalIPs(const std::vector<std::string>&) { return LineOrEmpty(GetLocalIPAddresses()); }

// ---- XML -----------------------------------------------------------------------

int XmlDecode(const std::vector<std::string>& a) { return Raw(DecodeXMLEntities(a[0], "")); }

int XmlEscape(const std::vector<std::string>& a) {
  int64_t mode;
  if (!ReadInteger(a[0], 0, 255, mode)) return BadUse("xml-escape needs a text mode 0-255, not \"" + a[0] + "\"");
  return Raw(EscapeXMLText(a[1], TXMLTextMode(mode), false));
}

int XmlRewrite(const std::vector<std::string>& a) {
  std::string text;
  if (a[0].empty() || !TryLoadFileToString(a[0], text)) return Failed("cannot read " + a[0]);
  // The flat tree over the file's text: the text stays, no element is
  // allocated on its own, and the output is written as it is built.
  TXMLSpanTree tree;
  tree.Parse(text, false);
  bool any = false;
  tree.WriteXMLTo(true, false, [&](std::string_view piece) {
    any = any || !piece.empty();
    Print(piece);
  });
  return any ? kExitOk : kExitFailed;
}

int XmlScan(const std::vector<std::string>& a) {
  if (a[0].empty()) return BadUse("xml-scan needs a tag name");
  TXMLType scanner;
  if (a[1].empty() || !XMLScannerLoadFile(scanner, a[1])) return Failed("cannot read " + a[1]);
  XMLScannerSelectTag(scanner, a[0]);
  int found = 0;
  std::string value;
  // Every element found moves the position on, so the walk ends.
  while (XMLScannerNextTagValue(scanner, false, xtmRaw, value)) {
    Print(value);
    Print("\n");
    ++found;
  }
  return found > 0 ? kExitOk : kExitFailed;
}

int SessionsXml(const std::vector<std::string>& a) {
  std::string raw;
  if (a[0].empty() || !TryLoadFileToString(a[0], raw)) return Failed("cannot read " + a[0]);
  return Raw(SessionsToXML(raw));
}

// ---- TLS -----------------------------------------------------------------------

int Tls(const std::vector<std::string>& a) {
  const Options& o = *gOptions;
  std::string ip, host;
  int32_t port = 0;
  ParseHostPort(a[0], 0, ip, host, port);
  if ((ip.empty() && host.empty()) || port < 1 || port > 65535)
    return BadUse("tls needs HOST:PORT with a port from 1 to 65535, not \"" + a[0] + "\"");
  if (!LoadSSLLibraries())
    std::fputs("tolvane-net: TLS is off: OpenSSL or one of its entry points is missing\n", stderr);
  // The context every TLS client of the system gets: verified by the server
  // trust, which a CA named here replaces.
  if (!o.caFile.empty() || !o.caFolder.empty()) SetClientTrust({o.caFile, o.caFolder});
  void* context = nullptr;
  if (!CreateClientTLSContext(int32_t(o.method), context, o.certKeyFile)) {
    PrintLine("context=0");
    return kExitFailed;
  }
  const bool verify = SSLContextVerifiesPeer(context);
  // Declared before the socket, so the socket (and its TLS handle) goes first.
  struct ContextOwner {
    void* context;
    ~ContextOwner() { FreeSSLClientContext(context); }
  } owner{context};
  TCustomWinSocket socket;
  if (o.timeout > 0) socket.timeout = int32_t(o.timeout * 1000);
  const int32_t connected = socket.Connect(host, ip, port);
  if (connected != 0) return Failed("cannot connect to " + a[0] + " (error " + std::to_string(connected) + ")");
  const std::string& name = host.empty() ? ip : host;
  int32_t code = -1;
  const bool handshake = StartTLSWithHost(socket, context, name, port, 0, &code) == TTLSStart::kStarted;
  // A failed start closes the connection; its code says why it failed.
  bool verified = false;
  if (handshake) {
    bool accepted = false;
    verified = VerifyPeerCertificate(name, socket.TLSHandle(), verify ? 1 : 0, code, accepted);
  }
  PrintLine(std::string("handshake=") + (handshake ? "1" : "0") + " verified=" + (verified ? "1" : "0") +
            " code=" + std::to_string(code));
  return handshake ? kExitOk : kExitFailed;
}

// ---- HTTP ----------------------------------------------------------------------

// The next line of standard input without its line end; false at the end of
// the input.
bool ReadInputLine(std::string& line) {
  line.clear();
  bool any = false;
  for (int c; (c = std::getc(stdin)) != EOF;) {
    any = true;
    if (c == '\n') break;
    line += char(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return any;
}

bool HoldsControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; });
}

// Output of many results into a file or pipe is collected in large blocks
// (both streams, each in order), not written result by result; a terminal
// sees each result as it comes. False for a terminal.
bool BufferGetOutput() {
  static const bool buffered = [] {
    if (::isatty(STDOUT_FILENO) || ::isatty(STDERR_FILENO)) return false;
    constexpr size_t kBlock = 64 * 1024;
    std::setvbuf(stdout, nullptr, _IOFBF, kBlock);
    std::setvbuf(stderr, nullptr, _IOFBF, kBlock);
    return true;
  }();
  return buffered;
}

int Get(const std::vector<std::string>& a) {
  const Options& o = *gOptions;
  // Each header line must stay one line: an empty one would end the header
  // block early, a line break would start a header of its own.
  std::string extra;
  for (const std::string& line : o.extraHeaders) {
    if (line.empty() || HoldsControl(line))
      return BadUse("--extra needs one header line without control characters");
    extra += line + "\r\n";
  }
  std::vector<std::string> urls = a;
  for (std::string& url : urls) {
    if (url == "-" && (!ReadInputLine(url) || url.empty()))
      return BadUse("get: standard input holds no URL for \"-\"");
    if (url.empty()) return BadUse("get needs a URL, not an empty text");
  }
  // A CA named here is the one the server is verified with.
  if (!o.caFile.empty() || !o.caFolder.empty()) SetClientTrust({o.caFile, o.caFolder});
  std::unique_ptr<TDownloadURLInfo> info;
  if (o.info) info = std::make_unique<TDownloadURLInfo>();
  const bool buffered = BufferGetOutput();
  int status = kExitOk;
  for (size_t i = 0; i < urls.size(); ++i) {
    std::string result;
    DownloadURL(urls[i], o.header, o.request, extra, 0, o.proxy, info.get(), o.memory, result);
    if (o.memory)
      Print(result);
    else if (!result.empty())
      PrintLine(result);
    if (!buffered) std::fflush(stdout);
    if (info) std::fprintf(stderr, "cookie=%s\nsuccess=%d\n", info->cookie.c_str(), info->success != 0 ? 1 : 0);
    // The URL is not repeated: it may carry a password.
    if (result.empty()) {
      std::fprintf(stderr, "tolvane-net: URL %zu of %zu gave no result\n", i + 1, urls.size());
      status = kExitFailed;
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}

// ---- Punycode and IDNA -----------------------------------------------------------

// True when text is well-formed UTF-8 (every malformed byte would come back
// as U+FFFD).
bool IsUtf8(std::string_view text) { return platform::Utf16ToUtf8(platform::Utf8ToUtf16(text)) == text; }

// Reads "encode" or "decode"; false for anything else.
bool ReadDirection(const std::string& text, bool& encode) {
  encode = text == "encode";
  return encode || text == "decode";
}

int Punycode(const std::vector<std::string>& a) {
  bool encode;
  if (!ReadDirection(a[0], encode)) return BadUse("punycode needs encode or decode, not \"" + a[0] + "\"");
  if (!IsUtf8(a[1])) return BadUse("punycode needs UTF-8 text");
  if (encode) return LineOrEmpty(PunycodeEncodeText(platform::Utf8ToUtf16(a[1])));
  return LineOrEmpty(platform::Utf16ToUtf8(PunycodeDecodeText(a[1])));
}

int Idn(const std::vector<std::string>& a) {
  bool encode;
  if (!ReadDirection(a[0], encode)) return BadUse("idn needs encode or decode, not \"" + a[0] + "\"");
  if (!IsUtf8(a[1])) return BadUse("idn needs a UTF-8 name");
  const std::u16string wide = platform::Utf8ToUtf16(a[1]);
  if (encode) return LineOrEmpty(PunycodeEncodeDomain(wide));
  // The decoder reads 8-bit names: every character must have its byte.
  for (char16_t c : wide) {
    unsigned char byte;
    if (!platform::UnicodeToAnsiChar(c, byte))
      return BadUse("idn decode reads names in the characters of Windows-1252 only");
  }
  return LineOrEmpty(platform::Utf16ToUtf8(PunycodeDecodeDomain(platform::WideToAnsi(wide))));
}

// ---- RSA keys --------------------------------------------------------------------

int Rsa(const std::vector<std::string>& a) {
  const bool isPrivate = a[0] == "private";
  if (!isPrivate && a[0] != "public") return BadUse("rsa needs private or public, not \"" + a[0] + "\"");
  if (a[1].empty()) return BadUse("rsa needs a key file");
  TRSAKey key;
  const bool loaded = isPrivate ? LoadRSAPrivateKey(a[1], key, false, gOptions->bare)
                                : LoadRSAPublicKey(a[1], key, false, gOptions->bare);
  if (!loaded) return Failed("no RSA " + a[0] + " key read from " + a[1]);
  PrintLine("bits " + std::to_string(key.bits));
  for (const TRSAKeyNumber& number : kRSAKeyNumbers) {
    const TRSANumber& value = key.*(number.member);
    if (value) PrintLine(std::string(number.name) + " " + value->ToHex());
  }
  ClearRSAKey(key);
  return kExitOk;
}

// ---- Commands --------------------------------------------------------------------

struct Command {
  const char* name;
  size_t minArgs, maxArgs;
  const char* synopsis;
  int (*run)(const std::vector<std::string>& args);
};

constexpr size_t kAnyCount = SIZE_MAX;

constexpr Command kCommands[] = {
    {"query", 2, 2, "query TYPE NAME", Query},
    {"lookup", 1, 1, "lookup NAME", Lookup},
    {"ptr", 1, 1, "ptr IP", Ptr},
    {"exists", 1, 1, "exists ADDRESS", Exists},
    {"dnsbl", 2, 2, "dnsbl IP ENTRY|@FILE", Dnsbl},
    {"hostport", 2, 2, "hostport TEXT PORT", HostPort},
    {"matchip", 2, 2, "matchip IP MASK", MatchIP},
    {"ip6prefix", 3, 3, "ip6prefix IP NET BITS", IPv6Prefix},
    {"ip6reverse", 1, 1, "ip6reverse IP", IPv6Reverse},
    {"sysdns", 0, 0, "sysdns", SystemDNS},
    {"localips", 0, 0, "localips", LocalIPs},
    {"xml-decode", 1, 1, "xml-decode TEXT", XmlDecode},
    {"xml-escape", 2, 2, "xml-escape MODE TEXT", XmlEscape},
    {"xml-rewrite", 1, 1, "xml-rewrite FILE", XmlRewrite},
    {"xml-scan", 2, 2, "xml-scan TAG FILE", XmlScan},
    {"sessions-xml", 1, 1, "sessions-xml FILE", SessionsXml},
    {"tls", 1, 1, "tls HOST:PORT", Tls},
    {"get", 1, kAnyCount, "get URL...", Get},
    {"punycode", 2, 2, "punycode encode|decode TEXT", Punycode},
    {"idn", 2, 2, "idn encode|decode NAME", Idn},
    {"rsa", 2, 2, "rsa private|public FILE", Rsa},
};

int Main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "-h") {
    std::fputs(kUsage, stdout);
    return std::fflush(stdout) == 0 ? kExitOk : kExitFailed;
  }
  Options options;
  std::vector<std::string> args;
  std::vector<const OptionSpec*> given;
  const int read = ReadArguments(argc, argv, options, args, given);
  if (read == kUsageShown) return kExitOk;
  if (read != kExitOk) return read;
  if (args.empty()) return BadUse("no command given");
  const Command* command = nullptr;
  for (const Command& c : kCommands)
    if (args[0] == c.name) command = &c;
  if (command == nullptr) return BadUse("unknown command: " + args[0]);
  args.erase(args.begin());
  if (args.size() < command->minArgs || args.size() > command->maxArgs) {
    const std::string count = command->maxArgs == kAnyCount   ? "at least " + std::to_string(command->minArgs)
                              : command->minArgs == command->maxArgs ? std::to_string(command->minArgs)
                                                                     : std::to_string(command->minArgs) + " to " +
                                                                           std::to_string(command->maxArgs);
    return BadUse(std::string(command->name) + " takes " + count + " argument(s): " + command->synopsis);
  }
  auto belongs = [&](const char* commands) {
    const std::string_view list(commands), name(command->name);
    for (size_t pos = 0; pos <= list.size();) {
      const size_t end = std::min(list.find(" or ", pos), list.size());
      if (list.substr(pos, end - pos) == name) return true;
      pos = end + 4;
    }
    return false;
  };
  for (const OptionSpec* option : given)
    if (option->command != nullptr && !belongs(option->command))
      return BadUse(std::string(option->name) + " belongs to the " + option->command + " command");
  gOptions = &options;

  SetDNSCacheMaxEntries(int32_t(options.cache));
  SetDNSResolverConfig(options.dns, int(options.timeout), options.cache > 0, int(options.tries));

  int status = kExitOk;
  for (int64_t run = 0; run < options.repeat; ++run) {
    if (run > 0 && options.interval > 0) platform::Clock().Sleep(int64_t(std::llround(options.interval * 1e6)));
    const int code = command->run(args);
    if (code == kExitBadUse) return code;
    status = std::max(status, code);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return Failed("cannot write the output");
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    return Failed(std::string("unexpected error: ") + e.what());
  } catch (...) {
    return Failed("unexpected error");
  }
}
