// The agent core's hot paths against their usual peers; prints the ratios
// (ours / peer) after the table.
//   reference counting: RefPtr against std::shared_ptr and boost::intrusive_ptr
//   a trace call below the threshold against an empty call
//   Variant copy and conversion against std::variant
//   markup removal of a 20 MB message (bold runs, tab-indented lines)
// The Variant texts run through the formats the agent installs at start (its
// catalogue, then its text formats, in the en_US locale).
#include "agent/core/MessageCatalogue.h"
#include "agent/core/Messenger.h"
#include "agent/core/RefObject.h"
#include "agent/core/String.h"
#include "agent/core/Trace.h"
#include "agent/core/Variant.h"
#include "agent/text/TextFormats.h"

#include <benchmark/benchmark.h>
#include <boost/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <variant>

namespace {

// ---- reference counting ----------------------------------------------------

class Counted : public Processor::RefObject {
public:
  int value = 1;
};

struct BoostCounted : boost::intrusive_ref_counter<BoostCounted, boost::thread_safe_counter> {
  int value = 1;
};

void BM_RefPtrCopy(benchmark::State& state) {
  Processor::RefPtr<Counted> p = Processor::makeRef<Counted>();
  for (auto _ : state) {
    Processor::RefPtr<Counted> copy = p;
    benchmark::DoNotOptimize(copy.get());
  }
}
BENCHMARK(BM_RefPtrCopy);

void BM_SharedPtrCopy(benchmark::State& state) {
  auto p = std::make_shared<int>(1);
  for (auto _ : state) {
    std::shared_ptr<int> copy = p;
    benchmark::DoNotOptimize(copy.get());
  }
}
BENCHMARK(BM_SharedPtrCopy);

void BM_IntrusivePtrCopy(benchmark::State& state) {
  boost::intrusive_ptr<BoostCounted> p(new BoostCounted);
  for (auto _ : state) {
    boost::intrusive_ptr<BoostCounted> copy = p;
    benchmark::DoNotOptimize(copy.get());
  }
}
BENCHMARK(BM_IntrusivePtrCopy);

// ---- tracing below the threshold -------------------------------------------

[[gnu::noinline]] void emptyCall(int32_t level, uint16_t facility, uint16_t number, const char16_t* text) {
  benchmark::DoNotOptimize(level);
  benchmark::DoNotOptimize(facility);
  benchmark::DoNotOptimize(number);
  benchmark::DoNotOptimize(text);
}

void BM_TraceBelowThreshold(benchmark::State& state) {
  Processor::setTraceThreshold(2);
  Processor::Variant args[1];
  for (auto _ : state) {
    Processor::trace(1, 1, 103, u"Opened {0}", args, 1);
  }
}
BENCHMARK(BM_TraceBelowThreshold);

void BM_EmptyCall(benchmark::State& state) {
  for (auto _ : state) emptyCall(1, 1, 103, u"Opened {0}");
}
BENCHMARK(BM_EmptyCall);

// ---- Variant -----------------------------------------------------------------

using StdValue = std::variant<std::monostate, double, int32_t, uint32_t, int64_t, uint64_t, std::u16string, bool>;

void BM_VariantCopyNumber(benchmark::State& state) {
  Processor::Variant v(int64_t(-123456789));
  for (auto _ : state) {
    Processor::Variant copy(v);
    benchmark::DoNotOptimize(&copy);
  }
}
BENCHMARK(BM_VariantCopyNumber);

void BM_StdVariantCopyNumber(benchmark::State& state) {
  StdValue v = int64_t(-123456789);
  for (auto _ : state) {
    StdValue copy(v);
    benchmark::DoNotOptimize(&copy);
  }
}
BENCHMARK(BM_StdVariantCopyNumber);

void BM_VariantCopyText(benchmark::State& state) {
  Processor::Variant v(Processor::String(u"C:\\Backups\\task.xml"));
  for (auto _ : state) {
    Processor::Variant copy(v);
    benchmark::DoNotOptimize(&copy);
  }
}
BENCHMARK(BM_VariantCopyText);

void BM_StdVariantCopyText(benchmark::State& state) {
  StdValue v = std::u16string(u"C:\\Backups\\task.xml");
  for (auto _ : state) {
    StdValue copy(v);
    benchmark::DoNotOptimize(&copy);
  }
}
BENCHMARK(BM_StdVariantCopyText);

void BM_VariantLongToText(benchmark::State& state) {
  Processor::Variant v(int32_t(-4711));
  for (auto _ : state) {
    benchmark::DoNotOptimize(v);
    Processor::String s = v.toString();
    benchmark::DoNotOptimize(&s);
  }
}
BENCHMARK(BM_VariantLongToText);

void BM_StdVariantLongToText(benchmark::State& state) {
  StdValue v = int32_t(-4711);
  for (auto _ : state) {
    benchmark::DoNotOptimize(v);
    std::u16string out = std::visit(
        [](const auto& x) -> std::u16string {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
            char buf[32];
            auto r = std::to_chars(buf, buf + sizeof buf, x);
            return std::u16string(buf, r.ptr);
          } else {
            return {};
          }
        },
        v);
    benchmark::DoNotOptimize(&out);
  }
}
BENCHMARK(BM_StdVariantLongToText);

// What any String result costs before a digit is written: made, its buffer
// opened and closed for the same six units, destroyed (ICU calls each time).
void BM_StringResultAlone(benchmark::State& state) {
  for (auto _ : state) {
    Processor::String s;
    char16_t* p = s.getBuffer(6);
    for (int i = 0; i < 6; ++i) p[i] = u"-4,711"[i];
    s.releaseBuffer(6);
    benchmark::DoNotOptimize(&s);
  }
}
BENCHMARK(BM_StringResultAlone);

void BM_VariantTextToLong(benchmark::State& state) {
  Processor::Variant v(Processor::String(u"-4711"));
  for (auto _ : state) {
    benchmark::DoNotOptimize(v);
    benchmark::DoNotOptimize(v.toLong());
  }
}
BENCHMARK(BM_VariantTextToLong);

void BM_StdVariantTextToLong(benchmark::State& state) {
  StdValue v = std::u16string(u"-4711");
  for (auto _ : state) {
    benchmark::DoNotOptimize(v);
    const auto& s = std::get<std::u16string>(v);
    char buf[32];
    size_t n = 0;
    for (char16_t c : s) buf[n++] = static_cast<char>(c);
    int32_t out = 0;
    std::from_chars(buf, buf + n, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_StdVariantTextToLong);

// ---- markup removal -----------------------------------------------------------

// A 20 MB message of one repeated unit, stripped as the task log's rows are.
void stripTwentyMegabytes(benchmark::State& state, const char16_t* unit) {
  const Processor::String one(unit);
  Processor::String message;
  while (message.length() < (20 << 20)) message.append(one);
  for (auto _ : state) {
    Processor::String text(message);
    Processor::stripMessageMarkup(text);
    benchmark::DoNotOptimize(text.length());
  }
}
void BM_StripMarkupBoldRuns(benchmark::State& state) { stripTwentyMegabytes(state, u"<b>x</b>"); }
BENCHMARK(BM_StripMarkupBoldRuns)->Unit(benchmark::kMillisecond);
void BM_StripMarkupTabLines(benchmark::State& state) { stripTwentyMegabytes(state, u"\tline of the log\n"); }
BENCHMARK(BM_StripMarkupTabLines)->Unit(benchmark::kMillisecond);

// Collects the time per iteration of each benchmark for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions the median of each benchmark is paired; without, its only run.
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "median") times[r.run_name.function_name] = r.GetAdjustedCPUTime();
      } else if (!times.count(r.run_name.function_name) || r.repetitions <= 1) {
        times[r.run_name.function_name] = r.GetAdjustedCPUTime();
      }
    }
  }
  std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // libstdc++ counts shared_ptr references without atomics until a second
  // thread has existed; the agent is multi-threaded, so both sides pay them.
  std::thread([] {}).join();
  setenv("LANG", "en_US.UTF-8", 1);
  Common::Error why;
  if (!Processor::loadMessageCatalogue(KN_CATALOGUE_FILE, &why)) {
    std::fprintf(stderr, "bench_core: cannot load the catalogue %s\n", KN_CATALOGUE_FILE);
    return 1;
  }
  Processor::initTextFormats();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* what, const char* ours, const char* peer) {
    auto a = reporter.times.find(ours), b = reporter.times.find(peer);
    if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) return;
    std::printf("%-44s %6.2f\n", what, a->second / b->second);
  };
  std::printf("\nratios (ours / peer)\n");
  ratio("RefPtr copy / boost::intrusive_ptr copy", "BM_RefPtrCopy", "BM_IntrusivePtrCopy");
  ratio("RefPtr copy / std::shared_ptr copy", "BM_RefPtrCopy", "BM_SharedPtrCopy");
  ratio("trace below threshold / empty call", "BM_TraceBelowThreshold", "BM_EmptyCall");
  ratio("Variant copy (number) / std::variant", "BM_VariantCopyNumber", "BM_StdVariantCopyNumber");
  ratio("Variant copy (text) / std::variant", "BM_VariantCopyText", "BM_StdVariantCopyText");
  ratio("Variant TLong to text / std::variant", "BM_VariantLongToText", "BM_StdVariantLongToText");
  ratio("String result alone / std::variant to text", "BM_StringResultAlone", "BM_StdVariantLongToText");
  ratio("Variant text to TLong / std::variant", "BM_VariantTextToLong", "BM_StdVariantTextToLong");
  benchmark::Shutdown();
  return 0;
}
