// The agent's message format against ICU's MessageFormat on the catalogue's
// patterns (those ICU also accepts), each with numeric arguments. Two ways:
// a new format per text, as the agent formats, and one kept format.
#include "agent/core/MessageCatalogue.h"
#include "agent/core/SystemServices.h"
#include "agent/text/MessageFormat.h"

#include <benchmark/benchmark.h>
#include <unicode/msgfmt.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// The two vectors run in parallel: icu[i] was built from texts[i]. The ICU benchmark that keeps
// its formats relies on this, as it walks icu but counts its items by texts.size().
struct Patterns {
  std::vector<Processor::String> texts;
  std::vector<std::unique_ptr<icu::MessageFormat>> icu;
};

// Built on the first call and never deleted, so the returned reference holds until the process
// ends. Each benchmark calls this ahead of its timing loop, which keeps the catalogue load and the
// ICU parsing out of the measured time.
const Patterns& patterns() {
  static Patterns* p = [] {
    auto* out = new Patterns;
    std::string exe = Processor::modulePathUtf8();
    // The catalogue is found relative to the executable, not the working directory: /b/bench/x
    // gives /b/bench/../bin/kn_notify.msg.
    std::string path = exe.substr(0, exe.rfind('/')) + "/../bin/kn_notify.msg";
    Common::Error why;
    if (!Processor::loadMessageCatalogue(path, &why)) {
      std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), why.textUtf8().c_str());
      std::exit(1);
    }
    for (uint32_t i = 0; i < Processor::kCatalogueCount; ++i) {
      if (Processor::messageCatalogue().isNarrow(i)) continue;
      Processor::String text = Processor::catalogueText(i);
      // A text without a brace has no argument to fill in, so it would only measure copying.
      if (text.indexOf(u'{') < 0) continue;
      UErrorCode status = U_ZERO_ERROR;
      auto f = std::make_unique<icu::MessageFormat>(text, icu::Locale("en_US"), status);
      // A pattern ICU rejects is dropped before either vector grows, so both sides format the same
      // set and the indexes stay aligned.
      if (U_FAILURE(status)) continue;
      out->texts.push_back(text);
      out->icu.push_back(std::move(f));
    }
    std::printf("%zu catalogue patterns\n", out->texts.size());
    return out;
  }();
  return *p;
}

// Both the length of each args array and the count passed to the formatters; the initialisers
// below list four values, so a smaller number would not compile.
constexpr int kArguments = 4;

void BM_AgentNewPerText(benchmark::State& state) {
  const Patterns& p = patterns();
  Processor::Variant args[kArguments] = {int32_t{2}, int32_t{3}, int32_t{7}, int32_t{1}};
  for (auto _ : state) {
    for (const auto& text : p.texts) {
      auto f = Processor::createMessageFormat();
      Processor::String out;
      f->format(out, text, args, kArguments);
      benchmark::DoNotOptimize(out.length());
    }
  }
  // One iteration formats the whole set, so 100 iterations over 50 patterns count as 5000 items.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * p.texts.size()));
}

void BM_IcuNewPerText(benchmark::State& state) {
  const Patterns& p = patterns();
  icu::Formattable args[kArguments] = {int32_t{2}, int32_t{3}, int32_t{7}, int32_t{1}};
  icu::Locale locale("en_US");
  for (auto _ : state) {
    for (const auto& text : p.texts) {
      UErrorCode status = U_ZERO_ERROR;
      // Parsing the pattern is part of the timed work here; only the locale is made once, outside
      // the loop.
      icu::MessageFormat f(text, locale, status);
      // ICU's format appends to its output, so each text needs a fresh string.
      icu::UnicodeString out;
      icu::FieldPosition pos;
      f.format(args, kArguments, out, pos, status);
      benchmark::DoNotOptimize(out.length());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * p.texts.size()));
}

void BM_AgentKept(benchmark::State& state) {
  const Patterns& p = patterns();
  Processor::Variant args[kArguments] = {int32_t{2}, int32_t{3}, int32_t{7}, int32_t{1}};
  // One object serves all patterns and still receives the pattern text on each call, whereas the
  // ICU counterpart holds one already parsed format per pattern.
  auto f = Processor::createMessageFormat();
  for (auto _ : state) {
    for (const auto& text : p.texts) {
      Processor::String out;
      f->format(out, text, args, kArguments);
      benchmark::DoNotOptimize(out.length());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * p.texts.size()));
}

void BM_IcuKept(benchmark::State& state) {
  const Patterns& p = patterns();
  icu::Formattable args[kArguments] = {int32_t{2}, int32_t{3}, int32_t{7}, int32_t{1}};
  for (auto _ : state) {
    for (const auto& f : p.icu) {
      UErrorCode status = U_ZERO_ERROR;
      icu::UnicodeString out;
      icu::FieldPosition pos;
      f->format(args, kArguments, out, pos, status);
      benchmark::DoNotOptimize(out.length());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * p.texts.size()));
}

BENCHMARK(BM_AgentNewPerText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IcuNewPerText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AgentKept)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IcuKept)->Unit(benchmark::kMicrosecond);

// Prints agent time / ICU time after the runs (below 1: the agent is faster).
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Repetitions share a name, so the last one reported wins; aggregates carry a suffix in theirs
    // and don't overwrite it.
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const char* a, const char* b) {
      // A pair is skipped if a filter left out either side. Both times are in microseconds, so the
      // unit cancels: 150 against 100 prints 1.50.
      if (times_.count(a) && times_.count(b) && times_[b] > 0)
        std::printf("%s / %s = %.2f\n", a, b, times_[a] / times_[b]);
    };
    ratio("BM_AgentNewPerText", "BM_IcuNewPerText");
    ratio("BM_AgentKept", "BM_IcuKept");
  }

private:
  std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char** argv) {
  // Takes the benchmark library's own flags out of argv, and must come before the run for them to
  // have effect.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return 0;
}
