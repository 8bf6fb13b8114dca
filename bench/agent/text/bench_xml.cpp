// Text XML load and save against pugixml (and libxml2) on the same
// documents, in one process, and binary XML load against text XML load of
// the same tree. Each side of a pair does the same work with the clock
// running: the input is copied into the parser's own buffer (our
// MemoryFile, pugixml's load_buffer), parsed into a tree and the tree is
// destroyed. Ratios are printed at the end from the medians of each pair's
// runs; run with --benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true for interleaved pairs.
//
// --memory measures instead the peak of heap bytes in use during one load
// of the large document, for each side, through the allocator below.
#include "agent/text/Xml.h"

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <map>
#include <string>
#include <vector>

using namespace Processor;

// Every allocation of the process (our code, ICU, pugixml, libxml2) goes
// through these, so one count covers both sides alike. A sanitizer build
// has allocators of its own and counts nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KN_BENCH_COUNTS_ALLOCATIONS 0
#else
#define KN_BENCH_COUNTS_ALLOCATIONS 1
#endif

#if KN_BENCH_COUNTS_ALLOCATIONS
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
bool counting = false;
size_t inUse = 0, peak = 0;
void counted(void* p) {
  if (counting && p) {
    inUse += malloc_usable_size(p);
    peak = std::max(peak, inUse);
  }
}
void uncounted(void* p) {
  if (counting && p) inUse -= std::min(inUse, malloc_usable_size(p));
}
} // namespace

extern "C" {
void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  counted(p);
  return p;
}
void* calloc(size_t n, size_t size) {
  void* p = __libc_calloc(n, size);
  counted(p);
  return p;
}
void* realloc(void* old, size_t n) {
  uncounted(old);
  void* p = __libc_realloc(old, n);
  counted(p ? p : (n ? old : nullptr));
  return p;
}
void free(void* p) {
  uncounted(p);
  __libc_free(p);
}
void* memalign(size_t align, size_t n) {
  void* p = __libc_memalign(align, n);
  counted(p);
  return p;
}
void* aligned_alloc(size_t align, size_t n) { return memalign(align, n); }
int posix_memalign(void** out, size_t align, size_t n) {
  *out = memalign(align, n);
  return *out ? 0 : 12;
}
}
#else
namespace {
bool counting = false;
size_t inUse = 0, peak = 0;
} // namespace
#endif

namespace {

std::string makeDocument(size_t bytes) {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<log>\r\n";
  s.reserve(bytes + 256);
  for (int i = 0; s.size() < bytes; ++i) {
    std::string n = std::to_string(i);
    s += "\t<entry id=\"";
    s += n;
    s += "\" level=\"info\" time=\"2026-12-15T09:00:00\">Task ";
    s += n;
    s += " finished &amp; saved <b>ok</b> in place</entry>\r\n";
  }
  s += "</log>\r\n";
  return s;
}

const std::string& large() {
  static const std::string doc = makeDocument(20u << 20);
  return doc;
}
const std::string& medium() {
  static const std::string doc = makeDocument(10u << 20);
  return doc;
}

std::string binaryOf(const std::string& text) {
  MemoryFile in(text);
  XmlDocument d;
  int32_t line, column;
  d.load(in, line, column);
  StringOutputFile out;
  d.save(out, kXmlBinary);
  return out.bytes();
}

const std::string& largeBinary() {
  static const std::string doc = binaryOf(large());
  return doc;
}

bool loadOurs(XmlDocument& d, const std::string& bytes) {
  MemoryFile in(bytes);
  int32_t line, column;
  return d.load(in, line, column);
}

bool loadPugi(pugi::xml_document& d, const std::string& bytes) {
  return d.load_buffer(bytes.data(), bytes.size());
}

void processed(benchmark::State& state, const std::string& bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// One-shot loads: a new document each time, destroyed with the clock on.
void BM_OneShotText_Ours(benchmark::State& state) {
  for (auto _ : state) {
    XmlDocument d;
    if (!loadOurs(d, large())) state.SkipWithError("load failed");
  }
  processed(state, large());
}
void BM_OneShotText_Pugixml(benchmark::State& state) {
  for (auto _ : state) {
    pugi::xml_document d;
    if (!loadPugi(d, large())) state.SkipWithError("load failed");
  }
  processed(state, large());
}
void BM_OneShotText_Libxml2(benchmark::State& state) {
  for (auto _ : state) {
    xmlDocPtr d = xmlReadMemory(large().data(), static_cast<int>(large().size()), "d.xml", nullptr, XML_PARSE_NONET);
    if (!d) state.SkipWithError("load failed");
    xmlFreeDoc(d);
  }
  processed(state, large());
}
void BM_OneShotBinary_Ours(benchmark::State& state) {
  for (auto _ : state) {
    XmlDocument d;
    if (!loadOurs(d, largeBinary())) state.SkipWithError("load failed");
  }
  processed(state, largeBinary());
}

// Repeated loads into one document, which each load replaces.
void BM_RepeatedText_Ours(benchmark::State& state) {
  XmlDocument d;
  for (auto _ : state)
    if (!loadOurs(d, medium())) state.SkipWithError("load failed");
  processed(state, medium());
}
void BM_RepeatedText_Pugixml(benchmark::State& state) {
  pugi::xml_document d;
  for (auto _ : state)
    if (!loadPugi(d, medium())) state.SkipWithError("load failed");
  processed(state, medium());
}

// Saving the loaded medium document as indented text.
void BM_SaveText_Ours(benchmark::State& state) {
  XmlDocument d;
  loadOurs(d, medium());
  for (auto _ : state) {
    StringOutputFile out;
    d.save(out, kXmlIndent);
    benchmark::DoNotOptimize(out.bytes().size());
  }
}
void BM_SaveText_Pugixml(benchmark::State& state) {
  pugi::xml_document d;
  loadPugi(d, medium());
  for (auto _ : state) {
    struct Sink : pugi::xml_writer {
      std::string s;
      void write(const void* data, size_t size) override { s.append(static_cast<const char*>(data), size); }
    } sink;
    d.save(sink);
    benchmark::DoNotOptimize(sink.s.size());
  }
}

BENCHMARK(BM_OneShotText_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneShotText_Pugixml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneShotText_Libxml2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneShotBinary_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatedText_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatedText_Pugixml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveText_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveText_Pugixml)->Unit(benchmark::kMillisecond);

// Keeps every run's time per benchmark and prints, at the end, each ratio
// from the two medians of the same pair.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        times_[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
        cpu_[r.run_name.function_name].push_back(r.GetAdjustedCPUTime());
      }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto median = [&](std::vector<double>& v) {
      std::sort(v.begin(), v.end());
      return v.empty() ? 0.0 : v[v.size() / 2];
    };
    auto ratio = [&](const char* what, const char* a, const char* b) {
      double x = median(times_[a]), y = median(times_[b]);
      double cx = median(cpu_[a]), cy = median(cpu_[b]);
      if (x > 0 && y > 0 && cy > 0)
        std::printf("%-40s %s / %s = %.2f wall, %.2f CPU (%zu and %zu runs)\n", what, a, b, x / y, cx / cy,
                    times_[a].size(), times_[b].size());
    };
    ratio("one-shot text load, against pugixml", "BM_OneShotText_Ours", "BM_OneShotText_Pugixml");
    ratio("one-shot text load, against libxml2", "BM_OneShotText_Ours", "BM_OneShotText_Libxml2");
    ratio("repeated text loads, against pugixml", "BM_RepeatedText_Ours", "BM_RepeatedText_Pugixml");
    ratio("binary load, against text load", "BM_OneShotBinary_Ours", "BM_OneShotText_Ours");
    ratio("indented text save, against pugixml", "BM_SaveText_Ours", "BM_SaveText_Pugixml");
  }

private:
  std::map<std::string, std::vector<double>> times_, cpu_;
};

size_t elements(const pugi::xml_node& n) {
  size_t count = n.type() == pugi::node_element ? 1 : 0;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) count += elements(c);
  return count;
}

// Peak heap bytes above what was in use before, for one load of the large
// document; the tree is destroyed before the count stops.
template <class Load>
size_t peakOf(Load load) {
  inUse = peak = 0;
  counting = true;
  load();
  counting = false;
  return peak;
}

int measureMemory() {
  if (!KN_BENCH_COUNTS_ALLOCATIONS) {
    std::fprintf(stderr, "bench_xml: --memory needs a build without sanitizers\n");
    return 2;
  }
  const std::string& text = large();
  const std::string& binary = largeBinary();
  size_t ours = peakOf([&] {
    XmlDocument d;
    loadOurs(d, text);
  });
  size_t pugi = peakOf([&] {
    pugi::xml_document d;
    loadPugi(d, text);
  });
  size_t oursBinary = peakOf([&] {
    XmlDocument d;
    loadOurs(d, binary);
  });
  pugi::xml_document d;
  loadPugi(d, text);
  const double mib = 1024.0 * 1024.0;
  std::printf("document: %.1f MiB of text XML, %zu elements; %.1f MiB as binary XML\n", text.size() / mib,
              elements(d.document_element()), binary.size() / mib);
  std::printf("peak heap during one load: ours %.1f MiB (binary %.1f MiB), pugixml %.1f MiB\n", ours / mib,
              oursBinary / mib, pugi / mib);
  std::printf("peak memory, ours / pugixml = %.2f\n", double(ours) / double(pugi));
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--memory") == 0) return measureMemory();
  // The documents are made before any clock runs.
  large();
  medium();
  largeBinary();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
