// The one scan of a message into the content-filter work record: 20 body
// markers and the word list wanted, over a mixed message of quoted-printable
// text parts, base64 HTML parts and base64 attachments, at 2 MB and 20 MB.
//
// Targets: 20 MB takes under 12 times as long as 2 MB (the scan stays
// linear), and no longer than Python's email package parsing the same file
// and decoding every part (BM_PythonEmailDecode, full runs only; Python
// measures its own time, its start left out).
//
// The condition test belongs to the content filters; when none is installed
// a case-insensitive "contains" that allocates nothing stands in.
// A smoke run (TOLVANE_BENCH_SMOKE=1) scans 100 KB and starts no Python.
#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <string>

#include "BenchMain.h"
#include "BenchProcess.h"
#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "filtering/record/ContentFilterRecord.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"
#include "support/MessageFileNames.h"

namespace {

struct TBenchMessage {
  std::string file;
  int64_t size = 0;
};

std::string RecordBase64Lines(const std::string& data) {
  const std::string encoded = EncodeTransferEncoding(mteBase64, data);
  std::string out;
  for (size_t i = 0; i < encoded.size(); i += 76) out += encoded.substr(i, 76) + "\r\n";
  return out;
}

// A multipart/mixed message of about bytes bytes, written once per size.
const TBenchMessage& RecordScanMessage(int64_t bytes) {
  static std::map<int64_t, TBenchMessage> made;
  TBenchMessage& m = made[bytes];
  if (!m.file.empty()) return m;
  static const std::string folder = MakeBenchTempFolder("tolvane-bench-cfrecord");
  m.file = folder + "/m" + std::to_string(bytes) + ".eml";
  std::string text;
  for (int i = 0; text.size() < 6000; ++i)
    text += "Dear customer, your order number " + std::to_string(i) +
            " has been shipped; the invoice and the delivery notes are attached=\r\n to this m=C3=A9ssage.\r\n";
  std::string html;
  while (html.size() < 6000)
    html += "<p>Our <b>newsletter</b> for this week: offers, events &amp; news from the team.</p>\n";
  std::string binary;
  for (int i = 0; binary.size() < 8000; ++i) binary += char((i * 131) & 0xFF);
  const std::string htmlLines = RecordBase64Lines(html), binaryLines = RecordBase64Lines(binary);

  std::ofstream out(m.file, std::ios::binary);
  std::string head =
      "From: sender@example.com\r\nTo: someone@example.org\r\nSubject: Weekly news and your order\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"BOUNDARY\"\r\n\r\n";
  out << head;
  int64_t written = int64_t(head.size());
  for (int part = 0; written < bytes; ++part) {
    std::string p = "--BOUNDARY\r\n";
    switch (part % 3) {
      case 0:
        p += "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" + text;
        break;
      case 1:
        p += "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" + htmlLines;
        break;
      default:
        p += "Content-Type: application/octet-stream; name=\"data" + std::to_string(part) +
             ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + binaryLines;
        break;
    }
    out << p;
    written += int64_t(p.size());
  }
  out << "--BOUNDARY--\r\n";
  m.size = written + 14;
  return m;
}

// A case-insensitive search that allocates nothing.
bool ContainsFolded(uint8_t*, uint8_t, uint8_t, uint8_t, const std::string& value, const std::string& condition) {
  const auto fold = [](char a, char b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c | 0x20) : c; };
    return lower(a) == lower(b);
  };
  return std::search(value.begin(), value.end(), condition.begin(), condition.end(), fold) != value.end();
}

// The installed condition test, or the stand-in when it answers nothing.
void EnsureConditionTest() {
  std::array<uint8_t, kSMTPConnectionSize> scratch{};
  if (!NeighbourHooks().EvaluateHeaderCondition(scratch.data(), 6, 4, 0, "abc", "b"))
    NeighbourHooks().EvaluateHeaderCondition = ContainsFolded;
}

void BM_PrepareContentFilterRecord(benchmark::State& state) {
  const TBenchMessage& m = RecordScanMessage(state.range(0));
  EnsureConditionTest();
  std::array<uint8_t, kSMTPConnectionSize> context{};
  TSMTPConnectionLayout::kMessageFile.Set(platform::RecordSpan(context.data(), context.size()),
                                          TMessageFileTestNames::Path(m.file));
  for (auto _ : state) {
    TContentFilterRecord record;
    record.wordsWanted = true;
    // Texts the message never holds: every marker is tested on every line.
    for (int i = 0; i < 20; ++i) RegisterConditionMarker(record, 6, 4, "absent phrase " + std::to_string(i), 0);
    record.markersRegistered = true;
    PrepareContentFilterRecord(context.data(), record);
    benchmark::DoNotOptimize(record.markers.data());
    FreeContentFilterRecord(record);
  }
  state.SetBytesProcessed(state.iterations() * m.size);
}
BENCHMARK(BM_PrepareContentFilterRecord)
    ->Apply([](benchmark::internal::Benchmark* b) {
      if (BenchSmoke())
        b->Arg(100 << 10);
      else
        b->Arg(2 << 20)->Arg(20 << 20);
    })
    ->Unit(benchmark::kMillisecond);

constexpr const char* kPythonDecode = R"PY(
import sys, time, email
from email import policy
start = time.perf_counter()
with open(sys.argv[1], 'rb') as f:
    msg = email.message_from_bytes(f.read(), policy=policy.compat32)
size = 0
for part in msg.walk():
    if not part.is_multipart():
        size += len(part.get_payload(decode=True) or b'')
print(time.perf_counter() - start)
)PY";

void BM_PythonEmailDecode(benchmark::State& state) {
  const TBenchMessage& m = RecordScanMessage(state.range(0));
  for (auto _ : state) {
    const double seconds = benchprocess::PythonSeconds(kPythonDecode, {m.file});
    if (seconds < 0) {
      state.SkipWithError("python3 failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * m.size);
}

// Python runs only in full runs (scripts/bench.sh).
const bool kPythonRegistered = [] {
  if (BenchSmoke()) return false;
  benchmark::RegisterBenchmark("BM_PythonEmailDecode", BM_PythonEmailDecode)
      ->Arg(2 << 20)
      ->Arg(20 << 20)
      ->UseManualTime()
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
