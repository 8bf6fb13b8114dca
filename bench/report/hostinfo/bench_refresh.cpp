// A full refresh of the host collector on this machine, against `lshw -xml`
// describing the same machine, in one run.
#include "CDspHostInfo.h"

#include "platform/process/Process.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <unistd.h>

namespace {

void BM_FullRefresh(benchmark::State& state)
{
    for (auto _ : state) {
        // A new collector on each pass, so nothing an earlier one stored in its members can
        // shorten the refresh.
        CDspHostInfo collector;
        collector.RefreshHostInfo();
        benchmark::DoNotOptimize(collector.GetHostHwInfo());
    }
}
BENCHMARK(BM_FullRefresh)->Unit(benchmark::kMillisecond);

void BM_Lshw(benchmark::State& state)
{
    if (access("/usr/bin/lshw", X_OK) != 0) {
        state.SkipWithError("lshw is not installed (Debian package lshw)");
        return;
    }
    // The time covers starting the process and collecting its output, not only the scan.
    for (auto _ : state) {
        platform::ProcessResult r;
        platform::RunProcess("/usr/bin/lshw", {"lshw", "-xml", "-quiet"}, 120000, &r);
        benchmark::DoNotOptimize(r.output.size());
    }
}
// A fixed three iterations replace the library's own search for a count.
BENCHMARK(BM_Lshw)->Unit(benchmark::kMillisecond)->Iterations(3);

// Takes a plain function pointer, so only lambdas without captures can be passed.
double Seconds(void (*fn)())
{
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // The ratio comes from one extra run of each, not from the benchmarks above, so
    // --benchmark_filter doesn't affect it. With 200 ms against 800 ms it prints 0.250; below 1
    // the refresh is the faster.
    if (access("/usr/bin/lshw", X_OK) == 0) {
        const double ours = Seconds([] {
            CDspHostInfo collector;
            collector.RefreshHostInfo();
        });
        const double lshw = Seconds([] {
            platform::ProcessResult r;
            platform::RunProcess("/usr/bin/lshw", {"lshw", "-xml", "-quiet"}, 120000, &r);
        });
        std::printf("full refresh / lshw -xml: %.3f (%.1f ms against %.1f ms)\n", ours / lshw, ours * 1e3,
                    lshw * 1e3);
    }
    return 0;
}
