// The XML toolkit: parsing a generated document of account records (100 KB
// and 10 MB), writing the parsed tree back, and entity decoding of 100 KB
// and 1 MB of text, whose time should grow linearly with the size.
//
// The attributes of one tag: a tag of 10 KB and of 1 MB of distinct
// attributes, and a tag whose one name is followed by a run of "=" (20 KB
// and 1 MB). Outside the smoke run, Python's ElementTree parses the same
// 1 MB tag for comparison (BM_PythonTagAttributes; Python measures its own
// parse, without its start-up).
//
// XML_BENCH_DOCUMENT=<file> writes the largest generated document to that
// file, so another parser can be timed on the same bytes.
//
// End to end (full runs only): `tolvane-net xml-rewrite` of three 10 MB
// documents, process start included and its indented output written to a
// file of the bench folder (overwritten each time), against Python's
// ElementTree.parse of the same file alone (timed inside Python): the
// account records above, elements of nine attributes each, and chains of
// elements nested 200 deep (whose indented output is some 340 MB). The
// tool should stay well under Python's parse (at most 0.75 of it).
#include <cstdlib>
#include <fstream>
#include <string>

#include "BenchMain.h"
#include "BenchProcess.h"
#include "foundation/XMLUnit.h"
#include "platform/Process.h"

namespace {

// About `bytes` of indented records, each with attributes, escaped text,
// UTF-8 text and an empty element.
std::string MakeDocument(int64_t bytes) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<accounts>\r\n";
  for (int64_t i = 0; int64_t(doc.size()) < bytes; ++i) {
    const std::string n = std::to_string(i);
    doc += "   <account id=\"" + n + "\" type=\"user\" enabled=\"1\">\r\n";
    doc += "      <name>user" + n + "</name>\r\n";
    doc += "      <address>user" + n + "@example.com</address>\r\n";
    doc += "      <quota>" + std::to_string(i * 7 % 10000) + "</quota>\r\n";
    doc += "      <comment>Caf\xC3\xA9 &amp; co &lt;" + n + "&gt;</comment>\r\n";
    doc += "      <flags/>\r\n";
    doc += "   </account>\r\n";
  }
  doc += "</accounts>\r\n";
  return doc;
}

// Text with a mix of the entity kinds every few characters.
std::string MakeEntityText(int64_t bytes) {
  const std::string piece = "Caf&eacute; &amp; bar &lt;b&gt; &#65;&#x42; &nbsp;plain text &unknown; ";
  std::string text;
  while (int64_t(text.size()) < bytes) text += piece;
  text.resize(size_t(bytes));
  return text;
}

void ParseSizes(benchmark::internal::Benchmark* b) { BenchSizes(b, {100 << 10, 10 << 20}); }
void DecodeSizes(benchmark::internal::Benchmark* b) { BenchSizes(b, {100 << 10, 1 << 20}); }

void BM_ParseXML(benchmark::State& state) {
  const std::string doc = MakeDocument(state.range(0));
  if (const char* file = std::getenv("XML_BENCH_DOCUMENT"); file && *file && state.range(0) == (10 << 20))
    std::ofstream(file, std::ios::binary) << doc;
  for (auto _ : state) {
    TXMLObject root;
    root.ParseXML(doc, false);
    benchmark::DoNotOptimize(root.Children.size());
  }
  state.SetBytesProcessed(state.iterations() * int64_t(doc.size()));
}
BENCHMARK(BM_ParseXML)->Apply(ParseSizes)->Unit(benchmark::kMillisecond);

void BM_WriteXML(benchmark::State& state) {
  TXMLObject root;
  root.ParseXML(MakeDocument(state.range(0)), false);
  int64_t bytes = 0;
  for (auto _ : state) {
    const std::string out = root.WriteXML(true, true);
    bytes += int64_t(out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_WriteXML)->Apply(ParseSizes)->Unit(benchmark::kMillisecond);

void BM_DecodeXMLEntities(benchmark::State& state) {
  const std::string text = MakeEntityText(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(DecodeXMLEntities(text, ""));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeXMLEntities)->Apply(DecodeSizes)->Unit(benchmark::kMicrosecond);

// One element whose tag holds about `bytes` of distinct attributes.
std::string MakeAttributeTag(int64_t bytes) {
  std::string tag = "<record";
  for (int64_t i = 0; int64_t(tag.size()) < bytes; ++i) {
    const std::string n = std::to_string(i);
    tag += " field" + n + "=\"value " + n + "\"";
  }
  tag += "/>";
  return tag;
}

void TagSizes(benchmark::internal::Benchmark* b) { BenchSizes(b, {10 << 10, 1 << 20}); }
void EqualsRunSizes(benchmark::internal::Benchmark* b) { BenchSizes(b, {20000, 1 << 20}); }

void ParseTagBench(benchmark::State& state, const std::string& tag) {
  for (auto _ : state) {
    TXMLObject root;
    root.ParseXML(tag, false);
    benchmark::DoNotOptimize(root.Children.front()->Attributes.size());
  }
  state.SetBytesProcessed(state.iterations() * int64_t(tag.size()));
}

void BM_ParseTagAttributes(benchmark::State& state) { ParseTagBench(state, MakeAttributeTag(state.range(0))); }
BENCHMARK(BM_ParseTagAttributes)->Apply(TagSizes)->Unit(benchmark::kMillisecond);

void BM_ParseTagEqualsRun(benchmark::State& state) {
  ParseTagBench(state, "<a b" + std::string(size_t(state.range(0)), '=') + "/>");
}
BENCHMARK(BM_ParseTagEqualsRun)->Apply(EqualsRunSizes)->Unit(benchmark::kMillisecond);

constexpr const char* kPythonTagAttributes = R"PY(
import sys, time, xml.etree.ElementTree as E
with open(sys.argv[1], 'rb') as f:
    data = f.read()
start = time.perf_counter()
count = len(E.fromstring(data).attrib)
print(time.perf_counter() - start)
)PY";

void BM_PythonTagAttributes(benchmark::State& state) {
  const std::string folder = MakeBenchTempFolder("tolvane-bench-xml-tag");
  const std::string file = folder + "/tag.xml";
  const std::string tag = MakeAttributeTag(state.range(0));
  std::ofstream(file, std::ios::binary) << tag;
  for (auto _ : state) {
    platform::ProcessOptions options;
    options.argv = {"/usr/bin/python3", "-c", kPythonTagAttributes, file};
    std::string output;
    int exitCode = -1;
    platform::RunAndCapture(options, 600000, output, exitCode);
    if (exitCode != 0) {
      state.SkipWithError("python3 failed");
      break;
    }
    state.SetIterationTime(std::strtod(output.c_str(), nullptr));
  }
  state.SetBytesProcessed(state.iterations() * int64_t(tag.size()));
}

// Python runs only in full runs, on the 1 MB tag.
const bool kPythonRegistered = [] {
  if (BenchSmoke()) return false;
  benchmark::RegisterBenchmark("BM_PythonTagAttributes", BM_PythonTagAttributes)
      ->Arg(1 << 20)
      ->UseManualTime()
      ->Iterations(5)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

// ---- End to end against Python --------------------------------------------------

// About `bytes` of one line per element with nine attributes.
std::string MakeAttributeDocument(int64_t bytes) {
  std::string doc = "<root>";
  for (int64_t i = 0; int64_t(doc.size()) < bytes; ++i)
    doc += "<e a=\"" + std::to_string(i) + "\" b=\"x\" c=\"y\" d=\"z\" e=\"w\" f=\"v\" g=\"u\" h=\"t\" i=\"s\"/>\n";
  return doc + "</root>";
}

// About `bytes` of chains of 200 nested elements, each with an attribute,
// the innermost holding a text.
std::string MakeDeepDocument(int64_t bytes) {
  std::string chain;
  for (int d = 0; d < 200; ++d) chain += "<n" + std::to_string(d) + " a=\"" + std::to_string(d) + "\">";
  chain += "t";
  for (int d = 199; d >= 0; --d) chain += "</n" + std::to_string(d) + ">";
  std::string doc = "<root>";
  while (int64_t(doc.size()) < bytes) doc += chain;
  return doc + "</root>";
}

// The document of each kind (0 records, 1 attributes, 2 deep), written
// once into the bench folder.
const std::string& EndToEndDocument(int64_t kind) {
  static const std::string folder = MakeBenchTempFolder("tolvane-bench-xml-rewrite");
  static std::string files[3];
  std::string& file = files[kind];
  if (file.empty()) {
    file = folder + "/doc" + std::to_string(kind) + ".xml";
    constexpr int64_t kBytes = 10 << 20;
    std::ofstream(file, std::ios::binary) << (kind == 0   ? MakeDocument(kBytes)
                                              : kind == 1 ? MakeAttributeDocument(kBytes)
                                                          : MakeDeepDocument(kBytes));
  }
  return file;
}

void BM_XmlRewriteTool(benchmark::State& state) {
  const std::string& file = EndToEndDocument(state.range(0));
  const std::string tool = benchprocess::BuiltProgram("tolvane-net");
  for (auto _ : state) {
    const double seconds = benchprocess::ProcessSeconds({tool, "xml-rewrite", file}, file + ".out");
    if (seconds < 0) {
      state.SkipWithError("tolvane-net xml-rewrite failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * (10 << 20));
}

constexpr const char* kPythonParse = R"PY(
import sys, time, xml.etree.ElementTree as E
start = time.perf_counter()
E.parse(sys.argv[1])
print(time.perf_counter() - start)
)PY";

void BM_PythonParse(benchmark::State& state) {
  const std::string& file = EndToEndDocument(state.range(0));
  for (auto _ : state) {
    platform::ProcessOptions options;
    options.argv = {"/usr/bin/python3", "-c", kPythonParse, file};
    std::string output;
    int exitCode = -1;
    platform::RunAndCapture(options, 600000, output, exitCode);
    if (exitCode != 0) {
      state.SkipWithError("python3 failed");
      break;
    }
    state.SetIterationTime(std::strtod(output.c_str(), nullptr));
  }
  state.SetBytesProcessed(state.iterations() * (10 << 20));
}

// Both in full runs only, interleaved per document kind.
const bool kEndToEndRegistered = [] {
  if (BenchSmoke()) return false;
  for (int64_t kind : {0, 1, 2}) {
    benchmark::RegisterBenchmark("BM_XmlRewriteTool", BM_XmlRewriteTool)
        ->Arg(kind)
        ->UseManualTime()
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_PythonParse", BM_PythonParse)
        ->Arg(kind)
        ->UseManualTime()
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
