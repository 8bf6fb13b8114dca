// Sequential and random reads through the ordinary and non-cached file layers and
// through a flat image, each against plain pread on the same file with the same
// kind of descriptor (buffered or O_DIRECT) in the same run. Prints the ratios.
#include "AlignedBuffer.h"
#include "CommonFile.h"
#include "DiskImagePlain.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// The size is a whole number of both chunks (256 of 1 MiB, 65536 of 4 KiB), so offsets that wrap
// modulo kFileBytes land on 0 again and no read crosses the end of the file.
constexpr uint64_t kFileBytes = 256ull << 20;
constexpr uint32_t kSequentialChunk = 1u << 20;
constexpr uint32_t kRandomChunk = 4096;

QString BenchFile()
{
    // The static's initialiser runs on the first call alone; later calls just return the path.
    // main makes that first call before the runs, which keeps the writing of the file out of the
    // timings.
    static const QString path = [] {
        const QString name = QDir::tempPath() + "/vso-bench-file-layers.img";
        QFile::remove(name);
        const int fd = ::open(QFile::encodeName(name).constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::vector<uint8_t> chunk(kSequentialChunk);
        // A fixed seed gives the same bytes in every run. One random chunk is enough: it is
        // written 256 times over.
        std::mt19937 random(1);
        for (uint8_t& b : chunk)
            b = static_cast<uint8_t>(random());
        // A short or failed write aborts, since a file shorter than kFileBytes would make later
        // reads fail. The fsync after the loop leaves no dirty pages to be written back while the
        // reads are timed.
        for (uint64_t at = 0; at < kFileBytes; at += chunk.size())
            if (::pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(chunk.size()))
                std::abort();
        ::fsync(fd);
        ::close(fd);
        return name;
    }();
    return path;
}

std::vector<uint64_t> RandomOffsets()
{
    std::vector<uint64_t> offsets(4096);
    std::mt19937_64 random(7);
    // The remainder picks one of 65536 blocks and the product turns it back into a byte offset:
    // block 3 gives 12288, and the last, 65535, gives 268431360, exactly one chunk before the end.
    // Multiples of 4096 also meet the alignment that O_DIRECT asks for. An offset may occur twice,
    // and the fixed seed gives each random benchmark the same sequence.
    for (uint64_t& offset : offsets)
        offset = random() % (kFileBytes / kRandomChunk) * kRandomChunk;
    return offsets;
}

// A filesystem may refuse O_DIRECT; the file is then opened buffered, so the "direct" runs read
// through the page cache. The caller closes the descriptor.
int OpenPlain(bool direct)
{
    int fd = ::open(QFile::encodeName(BenchFile()).constData(), O_RDONLY | O_CLOEXEC | (direct ? O_DIRECT : 0));
    if (fd < 0 && direct)
        fd = ::open(QFile::encodeName(BenchFile()).constData(), O_RDONLY | O_CLOEXEC);
    return fd;
}

void PlainSequential(benchmark::State& state, bool direct)
{
    const int fd = OpenPlain(direct);
    // O_DIRECT can demand an aligned address as well as an aligned offset and length, which a
    // plain vector wouldn't guarantee.
    AlignedBuffer buffer(kSequentialChunk);
    uint64_t at = 0;
    for (auto _ : state) {
        if (::pread(fd, buffer.Data(), kSequentialChunk, static_cast<off_t>(at)) != kSequentialChunk)
            state.SkipWithError("pread");
        // After the chunk at 255 MiB the sum is 256 MiB, and the remainder takes it back to 0.
        at = (at + kSequentialChunk) % kFileBytes;
    }
    ::close(fd);
    // The library turns this into the "bytes_per_second" counter, which RatioReporter picks up;
    // without it the benchmark would have no ratio.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSequentialChunk);
}

void PlainRandom(benchmark::State& state, bool direct)
{
    const int fd = OpenPlain(direct);
    AlignedBuffer buffer(kRandomChunk);
    const std::vector<uint64_t> offsets = RandomOffsets();
    size_t i = 0;
    for (auto _ : state) {
        if (::pread(fd, buffer.Data(), kRandomChunk, static_cast<off_t>(offsets[i++ % offsets.size()])) != kRandomChunk)
            state.SkipWithError("pread");
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRandomChunk);
}

std::unique_ptr<ICommonFile, CommonFileReleaser> OpenLayer(uint32_t type)
{
    std::unique_ptr<ICommonFile, CommonFileReleaser> file(CreateFileAbstraction(type, 512));
    file->Open(BenchFile(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    return file;
}

void LayerSequential(benchmark::State& state, uint32_t type)
{
    auto file = OpenLayer(type);
    AlignedBuffer buffer(kSequentialChunk);
    uint64_t at = 0;
    for (auto _ : state) {
        // Read goes on from the file's own pointer, so `at` only mirrors where that pointer
        // stands. It is rewound on the first pass and after every 256 chunks; otherwise the next
        // read would start at the end of the file.
        if (at == 0)
            file->SetPointer(0, nullptr, FILE_BEGIN);
        if (!file->Read(buffer.Data(), kSequentialChunk, nullptr))
            state.SkipWithError("Read");
        at = (at + kSequentialChunk) % kFileBytes;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSequentialChunk);
}

void LayerRandom(benchmark::State& state, uint32_t type)
{
    auto file = OpenLayer(type);
    AlignedBuffer buffer(kRandomChunk);
    const std::vector<uint64_t> offsets = RandomOffsets();
    size_t i = 0;
    for (auto _ : state) {
        // PRead takes its offset with the call, as ::pread does, so no SetPointer is timed along
        // with it.
        if (!file->PRead(buffer.Data(), kRandomChunk, nullptr, offsets[i++ % offsets.size()]))
            state.SkipWithError("PRead");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRandomChunk);
}

void FlatSequential(benchmark::State& state)
{
    CPlainImage image;
    if (image.Open(BenchFile(), DISK_OPEN_READ, 0) != VSO_ERR_SUCCESS)
        state.SkipWithError("Open");
    AlignedBuffer buffer(kSequentialChunk);
    uint64_t sector = 0;
    for (auto _ : state) {
        if (image.Read(buffer.Data(), kSequentialChunk, sector) != VSO_ERR_SUCCESS)
            state.SkipWithError("Read");
        // The image counts in sectors of 512 bytes: each step is 2048 sectors, wrapping at 524288.
        sector = (sector + kSequentialChunk / 512) % (kFileBytes / 512);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSequentialChunk);
}

void FlatRandom(benchmark::State& state)
{
    CPlainImage image;
    if (image.Open(BenchFile(), DISK_OPEN_READ, 0) != VSO_ERR_SUCCESS)
        state.SkipWithError("Open");
    AlignedBuffer buffer(kRandomChunk);
    const std::vector<uint64_t> offsets = RandomOffsets();
    size_t i = 0;
    for (auto _ : state) {
        // Offsets are multiples of 4096, so the division leaves no remainder: byte 12288 is sector
        // 24.
        if (image.Read(buffer.Data(), kRandomChunk, offsets[i++ % offsets.size()] / 512) != VSO_ERR_SUCCESS)
            state.SkipWithError("Read");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRandomChunk);
}

// Keeps the bytes per second of every run for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // The library calls this as groups of runs finish. The rates are noted on the way and the base
    // class still prints the usual table.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // With repetitions the median counts; a single run stands for itself.
        for (const Run& run : runs) {
            const auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end())
                continue;
            // run_name lacks the "_median" suffix that benchmark_name() adds to an aggregate, so
            // both maps share the same keys.
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                m_Medians[name] = it->second;
            else if (run.run_type == Run::RT_Iteration)
                m_Rates[name] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatio(const char* what, const std::string& measured, const std::string& baseline) const
    {
        // These are rates, not times, so a ratio above 1 means faster than pread: 900 MB/s against
        // 1000 MB/s prints 0.900. A rate of 0 means that the benchmark didn't run, for instance
        // because of --benchmark_filter, and the line is left out.
        const double m = Rate(measured);
        const double b = Rate(baseline);
        if (m == 0 || b == 0)
            return;
        std::printf("ratio %-42s %.3f  (%s / %s)\n", what, m / b, measured.c_str(), baseline.c_str());
    }

private:
    double Rate(const std::string& name) const
    {
        // The median goes first, because with repetitions m_Rates holds only the last one, each
        // having overwritten the one before.
        const auto median = m_Medians.find(name);
        if (median != m_Medians.end())
            return median->second;
        const auto rate = m_Rates.find(name);
        return rate == m_Rates.end() ? 0 : rate->second;
    }
    std::map<std::string, double> m_Rates;
    std::map<std::string, double> m_Medians;
};

} // namespace

// UseRealTime bases the rates on wall-clock time, as a thread waiting for the disk uses hardly any
// CPU time. It also adds "/real_time" to the name, which the lookups in main rely on.
BENCHMARK_CAPTURE(PlainSequential, buffered, false)->UseRealTime();
BENCHMARK_CAPTURE(LayerSequential, ordinary, FILE_TYPE_ORDINARY)->UseRealTime();
BENCHMARK_CAPTURE(PlainRandom, buffered, false)->UseRealTime();
BENCHMARK_CAPTURE(LayerRandom, ordinary, FILE_TYPE_ORDINARY)->UseRealTime();
BENCHMARK_CAPTURE(PlainSequential, direct, true)->UseRealTime();
BENCHMARK_CAPTURE(LayerSequential, non_cached, FILE_TYPE_NON_CACHED)->UseRealTime();
BENCHMARK(FlatSequential)->UseRealTime();
BENCHMARK_CAPTURE(PlainRandom, direct, true)->UseRealTime();
BENCHMARK_CAPTURE(LayerRandom, non_cached, FILE_TYPE_NON_CACHED)->UseRealTime();
BENCHMARK(FlatRandom)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Comes after the argument check, so that a mistyped option leaves no file behind.
    BenchFile();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    // The names must match the registered ones to the letter (function, capture name,
    // "real_time"); a name that isn't found prints no line.
    reporter.PrintRatio("ordinary sequential vs pread", "LayerSequential/ordinary/real_time",
                        "PlainSequential/buffered/real_time");
    reporter.PrintRatio("ordinary random vs pread", "LayerRandom/ordinary/real_time", "PlainRandom/buffered/real_time");
    reporter.PrintRatio("non-cached sequential vs O_DIRECT pread", "LayerSequential/non_cached/real_time",
                        "PlainSequential/direct/real_time");
    reporter.PrintRatio("non-cached random vs O_DIRECT pread", "LayerRandom/non_cached/real_time",
                        "PlainRandom/direct/real_time");
    reporter.PrintRatio("flat image sequential vs O_DIRECT pread", "FlatSequential/real_time",
                        "PlainSequential/direct/real_time");
    reporter.PrintRatio("flat image random vs O_DIRECT pread", "FlatRandom/real_time", "PlainRandom/direct/real_time");
    benchmark::Shutdown();
    QFile::remove(BenchFile());
    return 0;
}
