// The antispam stage: the scope decision per recipient in a domain of 100
// and 100,000 accounts, and the check of a message over a corpus of 1,000
// messages of 2 KB to 200 KB (plain text, HTML, attachments) on one thread
// and on eight, beside a python3 process parsing the same messages with
// the email package and decoding their text parts.
//
// Targets: the scope decision costs less than twice as much with 100,000
// accounts as with 100 (the account comes from the domain's lookup index,
// the domain record from one file or the cache); one thread checks at
// least twice the messages per second Python parses; eight threads (with
// SpamMaxThreads 8) at least three times one thread on eight cores.
//
// A smoke run (TOLVANE_BENCH_SMOKE=1) has 100 accounts and 10 messages and
// starts no Python.
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "BenchProcess.h"
#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/DomainUnit.h"
#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "core/StructureUnit.h"
#include "delivery/context/SMTPUnit.h"
#include "filtering/settings/AntispamScope.h"
#include "filtering/settings/AntispamSettings.h"
#include "platform/Process.h"
#include "support/MessageFileNames.h"

namespace {

namespace fs = std::filesystem;
using L = TSMTPConnectionLayout;

constexpr platform::BoolField kCachesOff{26966};
constexpr platform::ShortStringField kMailDir{512, 255};

std::string Sys(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

}  // namespace

// Scope per recipient: IsAntispamEnabledForRecipients for the current RCPT
// address (one account lookup with the domain rules, one domain record),
// with the account cache off (the lookup index and domain.cfg every time)
// and on; and the "any" form over ten recipients none of which wants
// antispam, so every one is decided. Scope mode 0 (the default): an
// account's switch must agree with its domain's, which is on; every odd
// account has antispam off.
namespace {

constexpr const char* kDomain = "bench.test";
constexpr int64_t kAnyRecipients = 10;

// One domain "bench.test" (antispam on) with n user accounts "user<i>",
// written as the server stores them. Made on first use, kept for the run;
// only one is loaded at a time.
class ScopeInstallation {
public:
  static ScopeInstallation* Use(int64_t n, bool cacheOn) {
    static std::map<int64_t, std::unique_ptr<ScopeInstallation>> made;
    std::unique_ptr<ScopeInstallation>& slot = made[n];
    if (!slot) slot.reset(new ScopeInstallation(n));
    if (slot->root_.empty()) return nullptr;
    slot->Load(cacheOn);
    return slot.get();
  }

  static std::string Address(int64_t i) { return "user" + std::to_string(i) + "@" + kDomain; }

private:
  explicit ScopeInstallation(int64_t n) {
    const std::string root = MakeBenchTempFolder("tolvane-bench-scope");
    if (root.empty()) return;
    fs::create_directories(root + "/config/" + kDomain);
    fs::create_directories(root + "/mail");
    TDomainSettings domain;
    TDomainSettings::kAntispam.Set(platform::RecordSpan(domain.bytes), true);
    ScrambleRecord(domain.bytes.data(), domain.bytes.size(), 0);
    std::ofstream(root + "/config/" + kDomain + "/domain.cfg", std::ios::binary)
        .write(reinterpret_cast<const char*>(domain.bytes.data()), std::streamsize(domain.bytes.size()));
    std::ofstream out(root + "/config/" + kDomain + "/users.cfg", std::ios::binary);
    for (int64_t i = 0; i < n; ++i) {
      const std::string s = std::to_string(i);
      TUserSettings u;
      TUserSettings::kAliases.Set(u.bytes, "user" + s + ";alt" + s);
      TUserSettings::User::kMailbox.Set(u.bytes, "box" + s);
      TUserSettings::User::kAntispamOff.Set(u.bytes, i % 2 == 1);
      ScrambleRecord(u.bytes.data(), u.bytes.size(), 0);
      out.write(reinterpret_cast<const char*>(u.bytes.data()), std::streamsize(u.bytes.size()));
    }
    if (out.flush()) root_ = root;
  }

  void Load(bool cacheOn) {
    ClearAccountStateForTest();
    SetConfigDir(Sys(root_ + "/config/"));
    TServerSettingsImage image = ServerSettings().Snapshot();
    kCachesOff.Set(platform::RecordSpan(image), !cacheOn);
    kMailDir.Set(platform::RecordSpan(image), Sys(root_ + "/mail/"));
    ServerSettings().Replace(image.data(), kServerSettingsSize);
    std::string item(kDomainListItemSize, '\0');
    item[0] = char(std::char_traits<char>::length(kDomain));
    item.replace(1, item[0], kDomain);
    SetDomainListImageForTest(item, true);
    SetConfigFromText(188, "0");
    if (cacheOn) InitAccountCache();
  }

  std::string root_;
};

// Arguments: accounts, account cache on (1) or off (0).
void ScopeArgs(benchmark::internal::Benchmark* b) {
  for (int64_t n : {int64_t(100), int64_t(100000)}) {
    b->Args({n, 0})->Args({n, 1});
    if (BenchSmoke()) break;
  }
  b->ArgNames({"accounts", "cache"});
}

// Probes spread over the whole domain, so the last records cost as much as
// the first.
int64_t Probe(int64_t n, int64_t i) { return (i * 7919) % n; }

void BM_AntispamScopeCurrentRecipient(benchmark::State& state) {
  const int64_t n = state.range(0);
  if (!ScopeInstallation::Use(n, state.range(1) != 0)) {
    state.SkipWithError("the installation was not made");
    return;
  }
  std::vector<std::string> probes;
  for (int64_t i = 0; i < 1000; ++i) probes.push_back(ScopeInstallation::Address(Probe(n, i)));
  TSMTPConnection c;
  // Every probe once outside the timing: the domain's lookup index and the
  // caches are built, and the answers are checked.
  for (int64_t i = 0; i < int64_t(probes.size()); ++i) {
    c.Set(L::kCurrentRcptAddress, probes[size_t(i)]);
    c.recipients = "<" + probes[size_t(i)] + ">;";
    if (IsAntispamEnabledForRecipients(c.bytes.data(), nullptr, false, true) != (Probe(n, i) % 2 == 0)) {
      state.SkipWithError("a recipient got the wrong answer");
      return;
    }
  }
  size_t next = 0;
  for (auto _ : state) {
    c.Set(L::kCurrentRcptAddress, probes[next]);
    benchmark::DoNotOptimize(IsAntispamEnabledForRecipients(c.bytes.data(), nullptr, false, true));
    if (++next == probes.size()) next = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AntispamScopeCurrentRecipient)->Apply(ScopeArgs);

void BM_AntispamScopeAnyRecipient(benchmark::State& state) {
  const int64_t n = state.range(0);
  if (!ScopeInstallation::Use(n, state.range(1) != 0)) {
    state.SkipWithError("the installation was not made");
    return;
  }
  // Lists of ten odd accounts (antispam off): no recipient wants it, so
  // the walk decides all ten.
  std::vector<std::string> lists;
  for (int64_t i = 0; i < 100; ++i) {
    std::string list;
    for (int64_t k = 0; k < kAnyRecipients; ++k)
      list += "<" + ScopeInstallation::Address(Probe(n, i * kAnyRecipients + k) | 1) + ">;";
    lists.push_back(list);
  }
  TSMTPConnection c;
  for (const std::string& list : lists) {
    c.recipients = list;
    if (IsAntispamEnabledForRecipients(c.bytes.data(), nullptr, true, false)) {
      state.SkipWithError("a recipient wanted antispam");
      return;
    }
  }
  size_t next = 0;
  for (auto _ : state) {
    c.recipients = lists[next];
    benchmark::DoNotOptimize(IsAntispamEnabledForRecipients(c.bytes.data(), nullptr, true, false));
    if (++next == lists.size()) next = 0;
  }
  state.SetItemsProcessed(state.iterations() * kAnyRecipients);
}
BENCHMARK(BM_AntispamScopeAnyRecipient)->Apply(ScopeArgs);

}  // namespace

// The check of a message: CheckMessageForSpam (through the hook table, as
// the incoming pipeline calls it) over a corpus of messages of 2 KB to
// 200 KB, sizes spread evenly on a log scale, five kinds in turn: plain
// ASCII text, quoted-printable Latin-1 text, plain and HTML alternatives,
// HTML only, and text with a base64 attachment. Settings: the defaults with
// the network tests off and no size bypass (IgnoreMessagesLarger 0), so
// every message is scored; SpamMaxThreads 8.
// One iteration is one pass over the corpus, shared by the threads; the
// messages per second count all threads in real time.
// BM_PythonEmailParse times python3 parsing every message of the corpus
// with the email package and decoding its text parts (its own work, timed
// inside the script, without the interpreter's start).
namespace {

constexpr int64_t kCorpusSize = 1000;
constexpr int64_t kSmokeCorpusSize = 10;
constexpr int kCorpusKinds = 5;

const char* const kWords[] = {
    "account", "meeting", "report", "quarter", "budget", "review", "project", "schedule", "invoice",
    "delivery", "customer", "server", "update", "release", "summary", "attached", "please", "thanks",
    "tomorrow", "office", "numbers", "figures", "planning", "question", "answer", "draft", "version",
    "contract", "shipment", "warehouse", "department", "monday", "friday", "agenda", "minutes", "travel"};
const char* const kLatinWords[] = {"caf\xe9", "r\xe9sum\xe9", "na\xefve", "gar\xe7on", "\xfc" "ber", "se\xf1or"};

// Text of about size bytes: words in lines of at most 72 characters, CR LF
// ended, a paragraph break now and then; Latin-1 words among them when asked.
std::string Prose(std::mt19937& rng, size_t size, bool latin) {
  std::string text, line;
  while (text.size() < size) {
    const bool accented = latin && rng() % 7 == 0;
    const std::string word = accented ? kLatinWords[rng() % std::size(kLatinWords)]
                                      : kWords[rng() % std::size(kWords)];
    if (line.size() + word.size() + 1 > 72) {
      text += line + (rng() % 9 == 0 ? "\r\n\r\n" : "\r\n");
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return text + line + "\r\n";
}

// Quoted-printable of CR LF lines (no line above 76 characters).
std::string QuotedPrintable(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out, line;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char ch = static_cast<unsigned char>(text[i]);
    if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += line + "\r\n";
      line.clear();
      ++i;
      continue;
    }
    std::string piece(1, char(ch));
    if (ch == '=' || ch >= 128 || ch < 32) piece = {'=', kHex[ch >> 4], kHex[ch & 15]};
    if (line.size() + piece.size() > 75) {
      out += line + "=\r\n";
      line.clear();
    }
    line += piece;
  }
  return out + line;
}

std::string Base64Lines(const std::string& data) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out, line;
  for (size_t i = 0; i < data.size(); i += 3) {
    const uint32_t b0 = uint8_t(data[i]);
    const uint32_t b1 = i + 1 < data.size() ? uint8_t(data[i + 1]) : 0;
    const uint32_t b2 = i + 2 < data.size() ? uint8_t(data[i + 2]) : 0;
    const uint32_t v = b0 << 16 | b1 << 8 | b2;
    line += kAlphabet[v >> 18 & 63];
    line += kAlphabet[v >> 12 & 63];
    line += i + 1 < data.size() ? kAlphabet[v >> 6 & 63] : '=';
    line += i + 2 < data.size() ? kAlphabet[v & 63] : '=';
    if (line.size() == 76) {
      out += line + "\r\n";
      line.clear();
    }
  }
  return line.empty() ? out : out + line + "\r\n";
}

// HTML of about size bytes: paragraphs of prose with links and images.
std::string Html(std::mt19937& rng, size_t size) {
  std::string html = "<html><head><title>Newsletter</title></head><body>\r\n";
  while (html.size() < size) {
    html += "<p>" + Prose(rng, 300, false) + "</p>\r\n";
    if (rng() % 3 == 0) html += "<p><a href=\"http://www.example.com/item" + std::to_string(rng() % 1000) +
                                "\">read more</a></p>\r\n";
    if (rng() % 5 == 0) html += "<img src=\"http://images.example.com/p" + std::to_string(rng() % 100) +
                                ".png\" alt=\"picture\">\r\n";
  }
  return html + "</body></html>\r\n";
}

// Message i of count, about size bytes.
std::string CorpusMessage(int64_t i, size_t size) {
  std::mt19937 rng(uint32_t(20261215 + i));
  const std::string n = std::to_string(i);
  std::string m =
      "Received: from relay.example.org (relay.example.org [192.0.2.7]) by mx.bench.test; "
      "Tue, 15 Dec 2026 10:00:00 +0000\r\n"
      "Received: from desk.example.org by relay.example.org; Tue, 15 Dec 2026 09:59:58 +0000\r\n"
      "From: Ann Sender <ann@example.org>\r\n"
      "To: Bob Reader <bob@bench.test>\r\n"
      "Subject: " + std::string(i % 3 ? "Quarterly report " + n : "=?iso-8859-1?Q?R=E9sum=E9_" + n + "?=") + "\r\n"
      "Date: Tue, 15 Dec 2026 09:59:57 +0000\r\n"
      "Message-ID: <bench" + n + "@example.org>\r\n"
      "MIME-Version: 1.0\r\n";
  const std::string boundary = "=_bench_" + n + "_boundary";
  const size_t body = size > m.size() + 100 ? size - m.size() - 100 : 200;
  switch (i % kCorpusKinds) {
    case 0:
      m += "Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n\r\n" +
           Prose(rng, body, false);
      break;
    case 1:
      m += "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
           QuotedPrintable(Prose(rng, body * 9 / 10, true));
      break;
    case 2: {
      m += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n\r\n";
      m += "--" + boundary + "\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n" + Prose(rng, body / 3, false);
      m += "--" + boundary + "\r\nContent-Type: text/html; charset=iso-8859-1\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n\r\n" + QuotedPrintable(Html(rng, body * 2 / 3)) + "\r\n";
      m += "--" + boundary + "--\r\n";
      break;
    }
    case 3:
      m += "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + Html(rng, body);
      break;
    default: {
      m += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
      const size_t text = std::max<size_t>(300, body / 4);
      m += "--" + boundary + "\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n" + Prose(rng, text, false);
      std::string data(body > text ? (body - text) * 3 / 4 : 64, '\0');
      for (char& c : data) c = char(rng());
      m += "--" + boundary + "\r\nContent-Type: image/png; name=\"chart" + n + ".png\"\r\n"
           "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"chart" + n +
           ".png\"\r\n\r\n" + Base64Lines(data);
      m += "--" + boundary + "--\r\n";
      break;
    }
  }
  return m;
}

struct TCorpus {
  std::string folder;
  std::string listFile;                // one Linux path a line, for Python
  std::vector<std::string> files;      // system form, for the context
  std::vector<int32_t> sizes;
  int64_t bytes = 0;
};

// The corpus of count messages, made once per count; the threads of a run
// ask for it together, so the first one makes it while the others wait.
const TCorpus& Corpus(int64_t count) {
  static std::mutex mutex;
  static std::map<int64_t, TCorpus> made;
  const std::lock_guard<std::mutex> lock(mutex);
  TCorpus& c = made[count];
  if (!c.folder.empty()) return c;
  c.folder = MakeBenchTempFolder("tolvane-bench-antispam");
  if (c.folder.empty()) return c;
  fs::create_directories(c.folder + "/messages");
  c.listFile = c.folder + "/messages.txt";
  std::ofstream list(c.listFile, std::ios::binary);
  for (int64_t i = 0; i < count; ++i) {
    const double step = count > 1 ? double(i) / double(count - 1) : 0;
    const size_t target = size_t(2048.0 * std::pow(100.0, step));
    const std::string message = CorpusMessage(i, target);
    const std::string path = c.folder + "/messages/" + std::to_string(i) + ".eml";
    std::ofstream(path, std::ios::binary) << message;
    list << path << "\n";
    c.files.push_back(Sys(path));
    c.sizes.push_back(int32_t(message.size()));
    c.bytes += int64_t(message.size());
  }
  return c;
}

int64_t CorpusCount() { return BenchSmoke() ? kSmokeCorpusSize : kCorpusSize; }

// The antispam settings of the check runs, applied once; the spam folder is
// an empty folder of this run (no bypass list, no rules).
void PrepareCheckSettings(const TCorpus& corpus) {
  static const bool done = [&] {
    fs::create_directories(corpus.folder + "/spam");
    SetSpamDir(Sys(corpus.folder + "/spam/"));
    // Network tests off: the sender probes and the classification daemon.
    const std::string lines[] = {"IgnoreMessagesLarger=0", "SpamMaxThreads=8", "SpamNoSenderDomain=0",
                                 "SpamHELOIP=0",           "SpamRemoteSMTP=0", "SpamHashActive=0",
                                 "CommTouch=0"};
    ApplySpamSettingLines(lines, std::size(lines));
    return true;
  }();
  (void)done;
}

// Sets the context up for message i of the corpus, the results of an
// earlier check cleared.
void LoadMessage(TSMTPConnection& c, const TCorpus& corpus, size_t i) {
  c.bytes.fill(0);
  c.Set(L::kMessageFile, TMessageFileTestNames::Path(corpus.files[i]));
  c.Set(L::kMessageSize, corpus.sizes[i]);
  c.Set(L::kSender, std::string("ann@example.org"));
  c.Set(L::kPeerAddress, std::string("192.0.2.7"));
  c.Set(L::kRelayHost, std::string("relay.example.org"));
  c.Set(L::kMessageId, "M" + std::to_string(i));
  c.Set(L::kRecipientCount, uint16_t(1));
  c.recipients = "<bob@bench.test>;";
}

// One check of message i; the work record freed as the pipeline frees it.
// The context's reason bits afterwards.
uint16_t CheckOne(TSMTPConnection& c, const TCorpus& corpus, size_t i) {
  LoadMessage(c, corpus, i);
  TContentFilterRecord* record = nullptr;
  NeighbourHooks().CheckMessageForSpam(c.bytes.data(), record);
  NeighbourHooks().ReleaseContentFilterRecord(record);
  return c.Get(L::kReasonBits);
}

void BM_CheckMessageForSpam(benchmark::State& state) {
  const TCorpus& corpus = Corpus(CorpusCount());
  if (corpus.files.empty()) {
    state.SkipWithError("the corpus was not made");
    return;
  }
  PrepareCheckSettings(corpus);
  if (state.thread_index() == 0) {
    // Every message once, untimed: the rule stage loads, the files are in
    // the page cache, and the check must have scored some (the HTML-only
    // messages at least), or this is not the real check.
    static bool scored = false;
    if (!scored) {
      TSMTPConnection c;
      int64_t hits = 0;
      for (size_t i = 0; i < corpus.files.size(); ++i) hits += CheckOne(c, corpus, i) != 0;
      scored = hits > 0;
    }
    if (!scored) state.SkipWithError("no message was scored: the check is not installed");
  }
  if (state.error_occurred()) return;
  // Each thread takes every threads-th message, so an iteration of all
  // threads together is one pass over the whole corpus.
  TSMTPConnection c;
  const size_t stride = size_t(state.threads());
  int64_t messages = 0, bytes = 0;
  for (auto _ : state) {
    for (size_t i = size_t(state.thread_index()); i < corpus.files.size(); i += stride) {
      benchmark::DoNotOptimize(CheckOne(c, corpus, i));
      ++messages;
      bytes += corpus.sizes[i];
    }
  }
  state.SetItemsProcessed(messages);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_CheckMessageForSpam)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

using benchprocess::PythonSeconds;

// Parses every message named in the list file and decodes its text parts
// (attachments named by a file name skipped), as the check reads them.
constexpr const char* kPythonParse = R"PY(
import sys, time, email
from email import policy
names = [line for line in open(sys.argv[1]).read().split('\n') if line]
start = time.perf_counter()
texts = 0
for name in names:
    with open(name, 'rb') as f:
        msg = email.message_from_binary_file(f, policy=policy.compat32)
    for part in msg.walk():
        if part.get_content_maintype() == 'text' and not part.get_filename():
            payload = part.get_payload(decode=True) or b''
            texts += len(payload.decode(part.get_content_charset() or 'ascii', 'replace'))
took = time.perf_counter() - start
if texts == 0:
    sys.exit(1)
print(took)
)PY";

void BM_PythonEmailParse(benchmark::State& state) {
  const TCorpus& corpus = Corpus(state.range(0));
  for (auto _ : state) {
    const double seconds = PythonSeconds(kPythonParse, {corpus.listFile});
    if (seconds < 0) {
      state.SkipWithError("python3 failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * corpus.bytes);
}
// Not in smoke runs: no Python there.
const bool kPythonEmailParseRegistered = [] {
  if (!BenchSmoke())
    benchmark::RegisterBenchmark("BM_PythonEmailParse", BM_PythonEmailParse)
        ->Arg(kCorpusSize)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
