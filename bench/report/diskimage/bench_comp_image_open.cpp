// The open of an expanding image of a disk just under 2 TiB with as many
// entries allocated as 32-bit sectors can place (all but the last few blocks'
// worth: the data area starts after the table), chosen at random and placed in
// random order over the data area, or ("ordered") entry by entry in the order of
// the data area: the open reads and looks at the whole table. Blocks of 63
// sectors (a table of 260 MiB, read window by window), of 2048 (8 MiB, kept in
// memory) and of 8 (2 GiB). The image is a sparse file written by its byte
// layout (the table only) in VSO_BENCH_DIR, or the system's temporary folder;
// the images go at the end. Each run also reads the table once from the page
// cache (1 MiB reads, as dd does): the counter "ratio" is the open's time over
// that read's.
//
//     bench_comp_image_open --benchmark_filter=Open/63
#include "DiskImageComp.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <set>
#include <vector>

namespace {

constexpr uint64_t kDiskSectors = 0xFFFFFFFFull;

struct ImageDeleter {
    void operator()(CCompImage* image) const { image->Release(); }
};

QString Folder()
{
    const char* dir = std::getenv("VSO_BENCH_DIR");
    return dir && *dir ? QString::fromLocal8Bit(dir) : QDir::tempPath();
}

uint64_t FirstBlock(uint32_t spb)
{
    const uint64_t metadata = (kDiskSectors / spb * 4 + 575) / 512 * 512;
    const uint64_t block = uint64_t(spb) * 512;
    return (metadata + block - 1) / block * block / 512;
}

// The blocks whose sectors a 32-bit entry can name.
uint64_t UsedEntries(uint32_t spb)
{
    return std::min<uint64_t>(kDiskSectors / spb, (0xFFFFFFFFull - FirstBlock(spb)) / spb);
}

// The header, the table and the file's length; the blocks are holes.
bool WriteImage(const QString& path, uint32_t spb, bool ordered)
{
    const uint64_t entries = kDiskSectors / spb;
    const uint64_t first = FirstBlock(spb);
    const uint64_t used = UsedEntries(spb);
    std::vector<uint32_t> table(entries);
    std::iota(table.begin(), table.end(), 0u);
    if (!ordered)
        std::shuffle(table.begin(), table.end(), std::mt19937(spb));
    for (uint32_t& value : table)
        value = value < used ? static_cast<uint32_t>(first + uint64_t(value) * spb) : 0;
    uint32_t header[16] = {};
    std::memcpy(header, "WithoutFreeSpace", 16);
    header[4] = 2;
    header[5] = 16;
    header[6] = static_cast<uint32_t>(entries * spb / (uint64_t(spb) * 16));
    header[7] = spb;
    header[8] = static_cast<uint32_t>(entries);
    header[9] = static_cast<uint32_t>(entries * spb);
    header[12] = static_cast<uint32_t>(first);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = ::pwrite(fd, header, sizeof(header), 0) == ssize_t(sizeof(header));
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(table.data());
    const uint64_t total = entries * 4;
    for (uint64_t at = 0; ok && at < total; at += 1u << 24) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(1u << 24, total - at));
        ok = ::pwrite(fd, bytes + at, piece, off_t(64 + at)) == ssize_t(piece);
    }
    ok = ok && ::ftruncate(fd, off_t((first + UsedEntries(spb) * spb) * 512)) == 0 && ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

// The images this run wrote or found, removed at the end.
std::set<QString>& Images()
{
    static std::set<QString> images;
    return images;
}

// Seconds of one read of the image's header and table through the page cache
// (a buffered descriptor), in 1 MiB reads into one buffer; -1 when it fails.
double TableReadSeconds(const QString& path, uint32_t spb)
{
    const uint64_t bytes = 64 + kDiskSectors / spb * 4;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    std::vector<uint8_t> buffer(1u << 20);
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    for (uint64_t at = 0; ok && at < bytes; at += buffer.size()) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(buffer.size(), bytes - at));
        ok = ::pread(fd, buffer.data(), piece, off_t(at)) == ssize_t(piece);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    return ok ? seconds : -1;
}

void Open(benchmark::State& state, uint32_t spb, uint32_t flags, bool ordered)
{
    const QString path = Folder() + QString("/vso-bench-open-%1%2.img").arg(spb).arg(ordered ? "-ordered" : "");
    Images().insert(path);
    if (!QFile::exists(path) && !WriteImage(path, spb, ordered)) {
        state.SkipWithError("can't write the image");
        return;
    }
    double opened = 0;
    for (auto _ : state) {
        std::unique_ptr<CCompImage, ImageDeleter> image(new CCompImage());
        const auto start = std::chrono::steady_clock::now();
        if (image->Open(path, flags, 0) != VSO_ERR_SUCCESS) {
            state.SkipWithError("Open");
            break;
        }
        opened += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        image->Close();
        state.ResumeTiming();
    }
    // After the timed loop; the first read brings the table into the page cache.
    const double read = TableReadSeconds(path, spb) > 0 ? TableReadSeconds(path, spb) : -1;
    state.counters["entries"] = double(kDiskSectors / spb);
    state.counters["used"] = double(UsedEntries(spb));
    if (read > 0 && state.iterations() > 0) {
        state.counters["table_read_ms"] = read * 1000;
        state.counters["ratio"] = opened / double(state.iterations()) / read;
    }
}

void Runs(benchmark::internal::Benchmark* b)
{
    b->Iterations(1)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
}

} // namespace

BENCHMARK_CAPTURE(Open, 63_read, 63u, DISK_OPEN_READ, false)->Apply(Runs);
BENCHMARK_CAPTURE(Open, 63_write, 63u, DISK_OPEN_READ | DISK_OPEN_WRITE, false)->Apply(Runs);
BENCHMARK_CAPTURE(Open, 63_read_ordered, 63u, DISK_OPEN_READ, true)->Apply(Runs);
BENCHMARK_CAPTURE(Open, 2048_read, 2048u, DISK_OPEN_READ, false)->Apply(Runs);
BENCHMARK_CAPTURE(Open, 2048_write, 2048u, DISK_OPEN_READ | DISK_OPEN_WRITE, false)->Apply(Runs);
BENCHMARK_CAPTURE(Open, 8_read, 8u, DISK_OPEN_READ, false)->Apply(Runs);
BENCHMARK_CAPTURE(Open, 8_read_ordered, 8u, DISK_OPEN_READ, true)->Apply(Runs);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const QString& image : Images())
        QFile::remove(image);
    return 0;
}
