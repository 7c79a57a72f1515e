// MIME decoding: the text walk of a generated stored message (2 MB and
// 20 MB) and of a message of many tiny parts (1,000 and 10,000 blocks of
// two), decoding of 100,000 header values with encoded words, the plain
// text of hostile HTML (1 MB and 10 MB) and of runs of one hostile piece
// each (100 KB and 1 MB). Each should grow linearly with its input: ten
// times the input, ten times the time.
//
// Outside the smoke run, Python's email package is timed on the same bytes
// (BM_PythonEmailWalk parses the message and decodes its text parts;
// BM_PythonDecodeHeader runs str(make_header(decode_header(v))) on every
// value): the walk should take under a third of Python's time and header
// decoding a fifth or less. Python measures its own time, so starting the
// interpreter does not count.
//
// End to end, process start included (full runs only): the command-line
// walk "tolvane-mailfmt text FILE text/*" of a 20 MB message of mixed
// charsets (quoted-printable ISO-8859-1, 8-bit KOI8-R and Shift_JIS, Base64
// TIS-620 text, 300 KB Base64 attachments), its text written to a file,
// beside the whole python3 process of the same walk
// (BM_MailFmtToolText, BM_PythonEmailWalkProcess): the tool should take
// under a third of Python's time. Each round is one process start.
// MIME_BENCH_BASELINE_TOOL=<another build's tolvane-mailfmt> adds that
// program's walk of the same message to each round
// (BM_MailFmtToolTextBaseline), to compare two trees in one run.
//
// MIME_BENCH_MESSAGE=<file> writes the 20 MB message to that file,
// MIME_BENCH_MIXED=<file> the 20 MB mixed-charset one and
// MIME_BENCH_HEADERS=<file> the header values, one per line, so another
// decoder can be timed on the same bytes.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "BenchContent.h"
#include "BenchMain.h"
#include "BenchProcess.h"
#include "foundation/MimePartUnit.h"
#include "foundation/MimeUnit.h"
#include "platform/Process.h"

namespace {

std::string Base64Lines(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t lineLen = 0;
  for (size_t i = 0; i < in.size(); i += 3) {
    const uint32_t b0 = uint8_t(in[i]);
    const uint32_t b1 = i + 1 < in.size() ? uint8_t(in[i + 1]) : 0;
    const uint32_t b2 = i + 2 < in.size() ? uint8_t(in[i + 2]) : 0;
    const uint32_t v = (b0 << 16) | (b1 << 8) | b2;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
    if ((lineLen += 4) >= 76) {
      out += "\r\n";
      lineLen = 0;
    }
  }
  if (lineLen) out += "\r\n";
  return out;
}

// Quoted-printable with soft breaks; the text's own line ends stay CR LF.
std::string QuotedPrintableLines(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  size_t lineLen = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const unsigned char c = uint8_t(in[i]);
    if (c == '\r' && i + 1 < in.size() && in[i + 1] == '\n') {
      out += "\r\n";
      lineLen = 0;
      ++i;
      continue;
    }
    if (lineLen >= 72) {
      out += "=\r\n";
      lineLen = 0;
    }
    if (c >= 128 || c == '=' || c < 32) {
      out += '=';
      out += kHex[c >> 4];
      out += kHex[c & 15];
      lineLen += 3;
    } else {
      out += char(c);
      ++lineLen;
    }
  }
  return out + "\r\n";
}

// About `bytes` of prose lines with a few leading dots, in the given
// 8-bit accent ("\xE9" Latin-1, "\xC3\xA9" UTF-8, "\xD0\xD2\xC9" KOI8-R).
std::string Prose(size_t bytes, std::string_view accent, int seed) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) {
    if ((i + seed) % 9 == 0) text += ".";
    text += "Line " + std::to_string(i) + " caf";
    text += accent;
    text += " of the quarterly report, r";
    text += accent;
    text += "sum";
    text += accent;
    text += " and notes for the team.\r\n";
  }
  return text;
}

// Doubles a leading dot on each line, as the spool stores bodies.
std::string DotStuff(const std::string& body) {
  std::string out;
  out.reserve(body.size() + body.size() / 64);
  bool lineStart = true;
  for (char c : body) {
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  return out;
}

struct TMessage {
  std::string file;
  int64_t size = 0;
  int64_t parts = 0;
};

// A multipart/mixed message of about `bytes`, written in spool form to a
// file of the run's temporary folder.
const TMessage& Message(int64_t bytes) {
  static std::map<int64_t, TMessage> cache;
  auto it = cache.find(bytes);
  if (it != cache.end()) return it->second;
  static const std::string folder = MakeBenchTempFolder("tolvane-bench-mime");

  const std::string utf8 = Prose(6000, "\xC3\xA9", 0);
  const std::string latin1 = Prose(6000, "\xE9", 1);
  const std::string koi8 = Prose(6000, "\xD0\xD2\xC9", 2);
  const std::string html = "<html><body><p>" + Prose(6000, "&eacute;", 3) + "<br></p></body></html>\r\n";
  std::string binary(24000, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = char((i * 131 + 7) & 0xFF);

  struct TPart {
    std::string headers;
    std::string body;
  };
  const std::vector<TPart> block = {
      {"Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n",
       QuotedPrintableLines(utf8)},
      {"Content-Type: text/plain; charset=\"iso-8859-1\"\r\nContent-Transfer-Encoding: 8bit\r\n", latin1},
      {"Content-Type: text/plain; charset=koi8-r\r\nContent-Transfer-Encoding: base64\r\n", Base64Lines(koi8)},
      {"Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n", Base64Lines(html)},
      {"Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n",
       QuotedPrintableLines(latin1)},
      {"Content-Type: application/octet-stream; name=\"data.bin\"\r\n"
       "Content-Disposition: attachment; filename=\"data.bin\"\r\nContent-Transfer-Encoding: base64\r\n",
       Base64Lines(binary)},
  };

  const std::string boundary = "----=_Part_bench_0123456789";
  std::string body = "From: Sender <sender@example.com>\r\nTo: user@example.com\r\n"
                     "Subject: =?utf-8?B?UmFwcG9ydCBxdWFydGVybHk=?=\r\nMIME-Version: 1.0\r\n"
                     "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n"
                     "This is a multi-part message in MIME format.\r\n\r\n";
  TMessage m;
  for (size_t i = 0; int64_t(body.size()) < bytes; ++i) {
    const TPart& p = block[i % block.size()];
    body += "--" + boundary + "\r\n" + p.headers + "\r\n" + p.body;
    ++m.parts;
  }
  body += "--" + boundary + "--\r\n";
  const std::string spool = DotStuff(body) + ".\r\n";

  m.file = folder + "/m" + std::to_string(bytes) + ".eml";
  m.size = int64_t(spool.size());
  std::ofstream(m.file, std::ios::binary) << spool;
  if (const char* out = std::getenv("MIME_BENCH_MESSAGE"); out && *out && bytes == (20 << 20))
    std::ofstream(out, std::ios::binary) << spool;
  return cache.emplace(bytes, std::move(m)).first->second;
}

// A multipart/mixed message of about `bytes` in mixed charsets, in spool
// form in the run's temporary folder: texts of 30 KB (quoted-printable
// ISO-8859-1, 8-bit KOI8-R and Shift_JIS, Base64 TIS-620) in turn, and
// after every twenty of them a 300 KB Base64 attachment of random bytes.
const TMessage& MixedMessage(int64_t bytes) {
  static std::map<int64_t, TMessage> cache;
  auto it = cache.find(bytes);
  if (it != cache.end()) return it->second;
  static const std::string folder = MakeBenchTempFolder("tolvane-bench-mixed");

  std::mt19937 gen(20261215);
  const std::string attachment = Base64Lines(BenchRandomLike(300 * 1024, gen));
  struct TPart {
    std::string headers;
    std::string body;
  };
  const std::vector<TPart> block = {
      {"Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n",
       QuotedPrintableLines(Prose(30000, "\xE9", 1))},
      {"Content-Type: text/plain; charset=koi8-r\r\nContent-Transfer-Encoding: 8bit\r\n",
       Prose(30000, "\xD0\xD2\xC9", 2)},
      {"Content-Type: text/plain; charset=\"shift_jis\"\r\nContent-Transfer-Encoding: 8bit\r\n",
       Prose(30000, "\x93\xFA\x96\x7B\x8C\xEA", 4)},
      {"Content-Type: text/plain; charset=tis-620\r\nContent-Transfer-Encoding: base64\r\n",
       Base64Lines(Prose(30000, "\xC0\xD2\xC9\xD2\xE4\xB7\xC2", 5))},
      {"Content-Type: application/octet-stream; name=\"report.bin\"\r\n"
       "Content-Disposition: attachment; filename=\"report.bin\"\r\nContent-Transfer-Encoding: base64\r\n",
       attachment},
  };
  const std::string boundary = "----=_Part_mixed_0123456789";
  std::string body = "From: Sender <sender@example.com>\r\nTo: user@example.com\r\n"
                     "Subject: =?utf-8?B?UmFwcG9ydCBxdWFydGVybHk=?=\r\nMIME-Version: 1.0\r\n"
                     "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n"
                     "This is a multi-part message in MIME format.\r\n\r\n";
  TMessage m;
  for (size_t i = 0; int64_t(body.size()) < bytes; ++i) {
    // Five rounds of the four texts, then the attachment.
    const TPart& p = block[i % 21 == 20 ? 4 : i % 21 % 4];
    body += "--" + boundary + "\r\n" + p.headers + "\r\n" + p.body;
    ++m.parts;
  }
  body += "--" + boundary + "--\r\n";
  const std::string spool = DotStuff(body) + ".\r\n";

  m.file = folder + "/mixed" + std::to_string(bytes) + ".eml";
  m.size = int64_t(spool.size());
  std::ofstream(m.file, std::ios::binary) << spool;
  if (const char* out = std::getenv("MIME_BENCH_MIXED"); out && *out && bytes == (20 << 20))
    std::ofstream(out, std::ios::binary) << spool;
  return cache.emplace(bytes, std::move(m)).first->second;
}

// n header values mixing plain text with B and Q words in three charsets.
const std::vector<std::string>& HeaderValues(int64_t n) {
  static std::map<int64_t, std::vector<std::string>> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  const auto b = [](std::string_view text) {
    std::string s = Base64Lines(text);
    s.resize(s.size() - 2);  // one line: drop its CR LF
    return s;
  };
  static const std::vector<std::string> words = {
      "=?utf-8?B?" + b("Caf\xC3\xA9 r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC") + "?=",
      "=?iso-8859-1?Q?Caf=E9_=E0_la_cr=E8me?=",
      "=?koi8-r?B?" + b("\xF0\xD2\xC9\xD7\xC5\xD4 \xCD\xC9\xD2") + "?=",
      "=?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=",
      "=?ISO-8859-1?B?" + b("Fran\xE7ois M\xFCller") + "?=",
      "=?KOI8-R?Q?=F4=C5=D3=D4_=D3=CF=CF=C2=DD=C5=CE=C9=D1?=",
      "Re: quarterly report",
  };
  std::vector<std::string> values;
  values.reserve(size_t(n));
  for (int64_t i = 0; i < n; ++i) {
    std::string v;
    const int64_t count = 1 + i % 4;
    for (int64_t k = 0; k < count; ++k) {
      if (k) v += ' ';
      v += words[size_t((i * 5 + k * 3) % int64_t(words.size()))];
    }
    if (i % 3 == 0) v += " #" + std::to_string(i);
    values.push_back(std::move(v));
  }
  if (const char* out = std::getenv("MIME_BENCH_HEADERS"); out && *out && n == 100000) {
    std::ofstream f(out, std::ios::binary);
    for (const std::string& v : values) f << v << '\n';
  }
  return cache.emplace(n, std::move(values)).first->second;
}

// About `bytes` of HTML written to hurt: unclosed tags, long runs of "&#"
// and "<", entities, nbsp and br in every case.
const std::string& HostileHtml(int64_t bytes) {
  static std::map<int64_t, std::string> cache;
  auto it = cache.find(bytes);
  if (it != cache.end()) return it->second;
  const std::string runs = std::string(200, '<') + std::string(100, '&') + "#" + [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "&#";
    return s;
  }();
  const std::vector<std::string> pieces = {
      "<p>Caf&eacute; &amp; bar&nbsp;&nbsp;&NBSP; text<br>more<BR/>lines<bR >\r\n",
      "<div class=\"x\"><span>unclosed <b>bold <i>italic &#233;&#x20AC;&#\r\n",
      runs,
      "<a href=\"http://example.com/?a=1&b=2\">link</a   <td <tr <table\r\n",
      "plain text     with    many     blanks &nbsp; &lt;not a tag&gt; &bogus; &#99999999;\r\n",
      "<!-- a comment that never ends <script>if (a < b && c > d) {}</script>\r\n",
  };
  std::string html;
  html.reserve(size_t(bytes) + 1024);
  for (size_t i = 0; int64_t(html.size()) < bytes; ++i) html += pieces[(i * 7) % pieces.size()];
  html.resize(size_t(bytes));
  return cache.emplace(bytes, std::move(html)).first->second;
}

// A multipart/mixed message of `blocks` pairs of tiny parts (a base64
// KOI8-R text and an octet stream), written to the run's temporary folder:
// the walk's cost per part rather than per byte.
const std::string& ManyPartsMessage(int64_t blocks) {
  static std::map<int64_t, std::string> cache;
  auto it = cache.find(blocks);
  if (it != cache.end()) return it->second;
  static const std::string folder = MakeBenchTempFolder("tolvane-bench-parts");
  std::string m = "Content-Type: multipart/mixed; boundary=B\r\n\r\n";
  for (int64_t i = 0; i < blocks; ++i)
    m += "--B\r\nContent-Type: text/plain; charset=koi8-r\r\nContent-Transfer-Encoding: base64\r\n\r\n"
         "8NLJ18XULCDNydIh\r\n8NLJ18XULCDNydIh\r\n--B\r\nContent-Type: application/octet-stream\r\n\r\n"
         "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\r\n";
  m += "--B--\r\n";
  const std::string file = folder + "/parts" + std::to_string(blocks) + ".eml";
  std::ofstream(file, std::ios::binary) << m;
  return cache.emplace(blocks, file).first->second;
}

// The pieces whose runs each stress one scan of the HTML conversion.
const std::vector<std::string> kHostilePieces = {"<", "&#", "<br", "&nbsp", "  ", "<a", "&"};

// `bytes` (or a little more) of one piece repeated.
std::string PieceRun(const std::string& piece, int64_t bytes) {
  std::string html;
  html.reserve(size_t(bytes) + piece.size());
  while (int64_t(html.size()) < bytes) html += piece;
  return html;
}

void WalkSizes(benchmark::internal::Benchmark* b) {
  if (BenchSmoke())
    b->Arg(200 << 10);
  else
    b->Arg(2 << 20)->Arg(20 << 20);
}
void PartCounts(benchmark::internal::Benchmark* b) { BenchSizes(b, {1000, 10000}); }
void HeaderCounts(benchmark::internal::Benchmark* b) { b->Arg(BenchSmoke() ? 1000 : 100000); }
void HtmlSizes(benchmark::internal::Benchmark* b) {
  if (BenchSmoke())
    b->Arg(100 << 10);
  else
    b->Arg(1 << 20)->Arg(10 << 20);
}
// Each piece (its index) at 100 KB and 1 MB; the smaller size only in a smoke run.
void PieceSizes(benchmark::internal::Benchmark* b) {
  for (int64_t piece = 0; piece < int64_t(kHostilePieces.size()); ++piece)
    for (int64_t bytes : {100000, 1000000}) {
      b->Args({piece, bytes});
      if (BenchSmoke()) break;
    }
}

void BM_ExtractMessageText(benchmark::State& state) {
  const TMessage& m = Message(state.range(0));
  for (auto _ : state) {
    std::string text;
    int64_t cursor = 0;
    benchmark::DoNotOptimize(ExtractMessageText(m.file, text, 0, cursor, "text/*", nullptr, 0, false));
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations() * m.parts);
  state.SetBytesProcessed(state.iterations() * m.size);
}
BENCHMARK(BM_ExtractMessageText)->Apply(WalkSizes)->Unit(benchmark::kMillisecond);

void BM_ExtractManyParts(benchmark::State& state) {
  const std::string& file = ManyPartsMessage(state.range(0));
  for (auto _ : state) {
    std::string text;
    int64_t cursor = 0;
    TMIMEPartInfo info;
    benchmark::DoNotOptimize(ExtractMessageText(file, text, 0, cursor, "text/*", &info, 0, false));
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations() * 2 * state.range(0));
}
BENCHMARK(BM_ExtractManyParts)->Apply(PartCounts)->Unit(benchmark::kMillisecond);

void BM_DecodeHeaderWords(benchmark::State& state) {
  const std::vector<std::string>& values = HeaderValues(state.range(0));
  int64_t bytes = 0;
  for (const std::string& v : values) bytes += int64_t(v.size());
  for (auto _ : state)
    for (const std::string& v : values) benchmark::DoNotOptimize(DecodeHeaderWords(v, hdmUtf8, false));
  state.SetItemsProcessed(state.iterations() * int64_t(values.size()));
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_DecodeHeaderWords)->Apply(HeaderCounts)->Unit(benchmark::kMillisecond);

void BM_HtmlToPlainText(benchmark::State& state) {
  const std::string& html = HostileHtml(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(HtmlToPlainText(html, "utf-8"));
  state.SetBytesProcessed(state.iterations() * int64_t(html.size()));
}
BENCHMARK(BM_HtmlToPlainText)->Apply(HtmlSizes)->Unit(benchmark::kMillisecond);

void BM_HtmlToPlainTextPieceRun(benchmark::State& state) {
  const std::string& piece = kHostilePieces[size_t(state.range(0))];
  const std::string html = PieceRun(piece, state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(HtmlToPlainText(html, "windows-1252"));
  state.SetBytesProcessed(state.iterations() * int64_t(html.size()));
  state.SetLabel("run of \"" + piece + "\"");
}
BENCHMARK(BM_HtmlToPlainTextPieceRun)->Apply(PieceSizes)->Unit(benchmark::kMillisecond);

using benchprocess::PythonSeconds;

constexpr const char* kPythonWalk = R"PY(
import sys, time, email
from email import policy
start = time.perf_counter()
with open(sys.argv[1], 'rb') as f:
    msg = email.message_from_bytes(f.read(), policy=policy.compat32)
texts = []
for part in msg.walk():
    if part.get_content_maintype() == 'text':
        texts.append(part.get_payload(decode=True).decode(part.get_content_charset() or 'ascii', 'replace'))
print(time.perf_counter() - start)
)PY";

constexpr const char* kPythonHeaders = R"PY(
import sys, time
from email.header import decode_header, make_header
with open(sys.argv[1], encoding='latin-1') as f:
    values = f.read().split('\n')[:-1]
start = time.perf_counter()
for v in values:
    str(make_header(decode_header(v)))
print(time.perf_counter() - start)
)PY";

void BM_PythonEmailWalk(benchmark::State& state) {
  const TMessage& m = Message(state.range(0));
  for (auto _ : state) {
    const double seconds = PythonSeconds(kPythonWalk, {m.file});
    if (seconds < 0) {
      state.SkipWithError("python3 failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * m.size);
}

void BM_PythonDecodeHeader(benchmark::State& state) {
  const std::vector<std::string>& values = HeaderValues(state.range(0));
  static const std::string folder = MakeBenchTempFolder("tolvane-bench-headers");
  const std::string file = folder + "/values.txt";
  {
    std::ofstream f(file, std::ios::binary);
    for (const std::string& v : values) f << v << '\n';
  }
  for (auto _ : state) {
    const double seconds = PythonSeconds(kPythonHeaders, {file});
    if (seconds < 0) {
      state.SkipWithError("python3 failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(values.size()));
}

using benchprocess::BuiltProgram;
using benchprocess::ProcessSeconds;

// Rounds of one process each, timed from outside; the text goes to a file
// of the run's folder.
void TimeProcess(benchmark::State& state, const std::vector<std::string>& argv, int64_t bytes) {
  static const std::string folder = MakeBenchTempFolder("tolvane-bench-mimeout");
  for (auto _ : state) {
    const double seconds = ProcessSeconds(argv, folder + "/out.txt");
    if (seconds < 0) {
      state.SkipWithError((argv[0] + " failed").c_str());
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_MailFmtToolText(benchmark::State& state) {
  const TMessage& m = MixedMessage(state.range(0));
  TimeProcess(state, {BuiltProgram("tolvane-mailfmt"), "text", m.file, "text/*"}, m.size);
}

// The same walk by another build of the tool (MIME_BENCH_BASELINE_TOOL names
// its tolvane-mailfmt), so two trees are timed in one run on the same bytes.
void BM_MailFmtToolTextBaseline(benchmark::State& state) {
  const TMessage& m = MixedMessage(state.range(0));
  TimeProcess(state, {std::getenv("MIME_BENCH_BASELINE_TOOL"), "text", m.file, "text/*"}, m.size);
}

void BM_PythonEmailWalkProcess(benchmark::State& state) {
  const TMessage& m = MixedMessage(state.range(0));
  TimeProcess(state, {"/usr/bin/python3", "-c", kPythonWalk, m.file}, m.size);
}

// Python runs only in full runs, on the largest message.
const bool kPythonRegistered = [] {
  if (BenchSmoke()) return false;
  benchmark::RegisterBenchmark("BM_PythonEmailWalk", BM_PythonEmailWalk)
      ->Arg(20 << 20)
      ->UseManualTime()
      ->Iterations(2)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_PythonDecodeHeader", BM_PythonDecodeHeader)
      ->Arg(100000)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  // The processes alternate, so a change of the machine's load meets each.
  const char* baseline = std::getenv("MIME_BENCH_BASELINE_TOOL");
  for (int round = 0; round < 5; ++round) {
    benchmark::RegisterBenchmark("BM_MailFmtToolText", BM_MailFmtToolText)
        ->Arg(20 << 20)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    if (baseline && *baseline)
      benchmark::RegisterBenchmark("BM_MailFmtToolTextBaseline", BM_MailFmtToolTextBaseline)
          ->Arg(20 << 20)
          ->UseManualTime()
          ->Iterations(3)
          ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_PythonEmailWalkProcess", BM_PythonEmailWalkProcess)
        ->Arg(20 << 20)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
