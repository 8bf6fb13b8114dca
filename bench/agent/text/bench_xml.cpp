// Text XML load and save against pugixml and libxml2 on the same ~10 MB
// document, and binary XML load against text XML load of the same tree.
#include "agent/text/Xml.h"

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <pugixml.hpp>

#include <cstdio>
#include <map>
#include <string>

using namespace Processor;

namespace {

const std::string& textDocument() {
  static const std::string doc = [] {
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<log>\r\n";
    for (int i = 0; s.size() < 10u << 20; ++i)
      s += "\t<entry id=\"" + std::to_string(i) + "\" level=\"info\" time=\"2026-12-15T09:00:00\">Task " +
           std::to_string(i) + " finished &amp; saved <b>ok</b> in place</entry>\r\n";
    return s + "</log>\r\n";
  }();
  return doc;
}

const std::string& binaryDocument() {
  static const std::string doc = [] {
    MemoryFile in(textDocument());
    XmlDocument d;
    int32_t line, column;
    d.load(in, line, column);
    StringOutputFile out;
    d.save(out, kXmlBinary);
    return out.bytes();
  }();
  return doc;
}

void loadOurs(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    MemoryFile in(bytes);
    XmlDocument d;
    int32_t line, column;
    benchmark::DoNotOptimize(d.load(in, line, column));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * textDocument().size()));
}

void BM_TextLoad(benchmark::State& state) { loadOurs(state, textDocument()); }
void BM_BinaryLoad(benchmark::State& state) { loadOurs(state, binaryDocument()); }

void BM_PugiLoad(benchmark::State& state) {
  for (auto _ : state) {
    pugi::xml_document d;
    benchmark::DoNotOptimize(d.load_buffer(textDocument().data(), textDocument().size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * textDocument().size()));
}

void BM_Libxml2Load(benchmark::State& state) {
  for (auto _ : state) {
    xmlDocPtr d = xmlReadMemory(textDocument().data(), static_cast<int>(textDocument().size()), "d.xml", nullptr, XML_PARSE_NONET);
    benchmark::DoNotOptimize(d);
    xmlFreeDoc(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * textDocument().size()));
}

void BM_TextSave(benchmark::State& state) {
  MemoryFile in(textDocument());
  XmlDocument d;
  int32_t line, column;
  d.load(in, line, column);
  for (auto _ : state) {
    StringOutputFile out;
    d.save(out, kXmlIndent);
    benchmark::DoNotOptimize(out.bytes().size());
  }
}

void BM_PugiSave(benchmark::State& state) {
  pugi::xml_document d;
  d.load_buffer(textDocument().data(), textDocument().size());
  for (auto _ : state) {
    struct Sink : pugi::xml_writer {
      std::string s;
      void write(const void* data, size_t size) override { s.append(static_cast<const char*>(data), size); }
    } sink;
    d.save(sink);
    benchmark::DoNotOptimize(sink.s.size());
  }
}

void BM_Libxml2Save(benchmark::State& state) {
  xmlDocPtr d = xmlReadMemory(textDocument().data(), static_cast<int>(textDocument().size()), "d.xml", nullptr, XML_PARSE_NONET);
  for (auto _ : state) {
    xmlChar* bytes = nullptr;
    int size = 0;
    xmlDocDumpMemory(d, &bytes, &size);
    benchmark::DoNotOptimize(size);
    xmlFree(bytes);
  }
  xmlFreeDoc(d);
}

BENCHMARK(BM_TextLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BinaryLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PugiLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libxml2Load)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PugiSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libxml2Save)->Unit(benchmark::kMillisecond);

// Prints the ratios the issue names after the runs.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const char* a, const char* b) {
      if (times_.count(a) && times_.count(b) && times_[b] > 0)
        std::printf("%s / %s = %.2f\n", a, b, times_[a] / times_[b]);
    };
    ratio("BM_TextLoad", "BM_PugiLoad");
    ratio("BM_TextLoad", "BM_Libxml2Load");
    ratio("BM_TextSave", "BM_PugiSave");
    ratio("BM_TextSave", "BM_Libxml2Save");
    ratio("BM_TextLoad", "BM_BinaryLoad");  // how many times faster binary loads
  }
private:
  std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return 0;
}
