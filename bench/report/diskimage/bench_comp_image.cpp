// The expanding image against plain O_DIRECT pwrite/pread on a raw file of the
// same file system, in one run: sequential writes and reads of 1 GiB in 1 MiB
// requests, random 4 KiB reads and writes over an allocated image, and the
// compaction of an image with half of its blocks zero against one sequential
// read of that image. Prints the ratios (image rate / raw rate; compaction time /
// read time, paired run by run).
//
// The image's non-cached file layer bypasses the page cache, so the raw file is
// opened with O_DIRECT too. Blocks are 1 MiB. An outer disk layer keeps the
// block tables it has resolved; the "mapped" random runs do the same, the
// "resolved" ones ask FillTable for every request.
#include "AlignedBuffer.h"
#include "DiskImageComp.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kDiskBytes = 1ull << 30;
// Request size and block size are the same here, so one request covers exactly one block and `at /
// kRequest` can serve as the index into the block map.
constexpr uint32_t kRequest = 1u << 20;
constexpr uint32_t kSmall = 4096;
constexpr uint32_t kSpb = kRequest / 512;  // 1 MiB blocks
constexpr uint32_t kBlocks = static_cast<uint32_t>(kDiskBytes / kRequest);
// The count is also part of the benchmark names that main() looks up ("iterations:4096"), so the
// two have to change together.
constexpr int kRandomRequests = 4096;
constexpr uint32_t k63Request = 63 * 512; // the usual 63-sector block

QString PathOf(const char* name) { return QDir::tempPath() + "/vso-bench-comp-" + name; }

// One shared 1 MiB buffer, filled on first use from a fixed seed so that runs write the same
// bytes. Its content is not all zero, which keeps payload blocks distinct from the zero blocks of
// the half-zero image. The aligned buffer is needed for O_DIRECT.
const AlignedBuffer& Payload()
{
    static const AlignedBuffer buffer = [] {
        AlignedBuffer b(kRequest);
        std::mt19937 random(1);
        for (uint32_t i = 0; i < kRequest; ++i)
            b.Data()[i] = static_cast<uint8_t>(random());
        return b;
    }();
    return buffer;
}

// Some file systems refuse O_DIRECT. The file is then opened without it, and the raw figures
// include the page cache.
int OpenRaw(const QString& path, bool truncate)
{
    const QByteArray name = QFile::encodeName(path);
    const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    int fd = ::open(name.constData(), flags | O_DIRECT, 0600);
    if (fd < 0)
        fd = ::open(name.constData(), flags, 0600);
    return fd;
}

// Gives 4 KiB-aligned offsets below 1 GiB, chosen among 262144 slots; an offset may occur twice.
// The same seed gives the same sequence, so the raw and the image runs touch the same places in
// the same order.
std::vector<uint64_t> RandomOffsets(uint32_t seed)
{
    std::vector<uint64_t> offsets(kRandomRequests);
    std::mt19937_64 random(seed);
    for (uint64_t& offset : offsets)
        offset = random() % (kDiskBytes / kSmall) * kSmall;
    return offsets;
}

// Lets unique_ptr give the image up through Release() instead of delete.
struct ImageDeleter {
    void operator()(CCompImage* image) const { image->Release(); }
};
typedef std::unique_ptr<CCompImage, ImageDeleter> ImagePtr;

// File sector of the block that holds the virtual byte, resolved through FillTable.
uint64_t Resolve(CCompImage* image, uint64_t byte, uint32_t spb = kSpb)
{
    // The offset starts at 0 and is still 0 if FillTable finds no block; ImageSequentialAllocate
    // relies on this to recognise a block not yet allocated.
    BLOCKS_TABLE element = {0, 0xFFFF, 0};
    std::list<BLOCKS_TABLE*> tables{&element};
    // Rounds down to the block's start. Byte 5 MiB + 4096 with 2048-sector blocks is block 5, so
    // sector 10240 is asked for; the remaining 4096 bytes are for the caller to add.
    const uint64_t block = byte / (spb * 512ull);
    image->FillTable(block * spb, 0, &tables, 1, spb, spb, 1, 0, true);
    return element.m_Offset;
}

// Resolves the whole disk in one FillTable call: the list holds a single table of 1024 consecutive
// elements, where Resolve() passes a table of one. The result is indexed by virtual block number
// and holds file sectors.
std::vector<uint64_t> Map(CCompImage* image)
{
    std::vector<BLOCKS_TABLE> elements(kBlocks, BLOCKS_TABLE{0, 0xFFFF, 0});
    std::list<BLOCKS_TABLE*> tables{elements.data()};
    image->FillTable(0, 0, &tables, kBlocks, kSpb, kSpb, 1, 0, true);
    std::vector<uint64_t> map(kBlocks);
    for (uint32_t i = 0; i < kBlocks; ++i)
        map[i] = elements[i].m_Offset;
    return map;
}

// An image whose every block is allocated (every other one zero when `halfZero`).
void BuildImage(const QString& path, bool halfZero)
{
    QFile::remove(path);
    QFile::remove(path + ".tmp");
    // Failures in here abort the program, as there is no benchmark state to report them to and
    // later runs could not use a partly built image.
    ImagePtr image(new CCompImage());
    DiskParameters params;
    params.m_Heads = 16;
    params.m_Sectors = kDiskBytes / 512;
    params.m_BlockSize = kSpb;
    if (image->Create(path, &params, nullptr, 0) != VSO_ERR_SUCCESS)
        std::abort();
    image->SetCachingPolicy(2);
    AlignedBuffer zeros(kRequest);
    for (uint32_t block = 0; block < kBlocks; ++block) {
        uint64_t at = 0;
        // With `halfZero` the odd blocks are zero, 512 of the 1024. They are still written through
        // CreateBlock, so they take up space until the image is compacted.
        const void* data = halfZero && block % 2 ? zeros.Data() : Payload().Data();
        if (image->CreateBlock(uint64_t(block) * kSpb, &at, data, kRequest) != VSO_ERR_SUCCESS)
            std::abort();
    }
    image->Close();
    // Flushed and out of the page cache: whoever reads it next reads the disk.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    // The order matters: POSIX_FADV_DONTNEED drops only clean pages, so dirty ones have to be
    // written out first.
    if (fd >= 0) {
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// Built once, on the first call, and then shared by the overwrite, read and random runs. main()
// makes that first call, so the building does not fall into a measured run.
const QString& AllocatedImage()
{
    static const QString path = [] {
        const QString p = PathOf("allocated.img");
        BuildImage(p, false);
        return p;
    }();
    return path;
}

// The raw counterpart of AllocatedImage(). Its blocks are really written, not just reserved by
// setting a length, so later writes do not have to allocate space and reads do not hit holes.
const QString& AllocatedRaw()
{
    static const QString path = [] {
        const QString p = PathOf("allocated.raw");
        const int fd = OpenRaw(p, true);
        for (uint64_t at = 0; at < kDiskBytes; at += kRequest)
            if (::pwrite(fd, Payload().Data(), kRequest, static_cast<off_t>(at)) != kRequest)
                std::abort();
        ::fsync(fd);
        ::close(fd);
        return p;
    }();
    return path;
}

// ---- sequential ----

void RawSequentialWrite(benchmark::State& state, bool fresh, uint32_t request = kRequest)
{
    const QString path = fresh ? PathOf("fresh.raw") : AllocatedRaw();
    // Rounded down to whole requests. With 63-sector requests of 32256 bytes, 33288 fit into 1 GiB
    // and the last 4096 bytes are left out; the image side uses the same formula, so both write
    // the same amount.
    const uint64_t total = kDiskBytes / request * request;
    for (auto _ : state) {
        // A new file, as the image side creates one: the old one goes with the clock stopped.
        if (fresh) {
            state.PauseTiming();
            QFile::remove(path);
            state.ResumeTiming();
        }
        // Not truncated: in the allocated case the existing blocks must stay, and in the fresh
        // case the file has just been removed and is created here. Opening, fsync and close are
        // part of the measured time.
        const int fd = OpenRaw(path, false);
        for (uint64_t at = 0; at < total; at += request)
            if (::pwrite(fd, Payload().Data(), request, static_cast<off_t>(at)) != request)
                state.SkipWithError("pwrite");
        ::fsync(fd);
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

// Into a new image: every request allocates a block of `spb` sectors.
void ImageSequentialAllocate(benchmark::State& state, uint32_t policy, uint32_t spb = kSpb)
{
    const QString path = PathOf("fresh.img");
    // One request is one block, so each CreateBlock call below gets a full block of data.
    const uint32_t request = spb * 512;
    const uint64_t total = kDiskBytes / request * request;
    for (auto _ : state) {
        state.PauseTiming();
        QFile::remove(path);
        state.ResumeTiming();
        // From here on the clock runs, so creating the image and closing it are measured together
        // with the writes.
        ImagePtr image(new CCompImage());
        DiskParameters params;
        params.m_Heads = 16;
        // The disk is sized to the rounded total, which leaves no partial block at the end when
        // `spb` is 63.
        params.m_Sectors = total / 512;
        params.m_BlockSize = spb;
        if (image->Create(path, &params, nullptr, 0) != VSO_ERR_SUCCESS)
            state.SkipWithError("Create");
        image->SetCachingPolicy(policy);
        for (uint64_t at = 0; at < total; at += request) {
            uint64_t created = 0;
            // Each block is looked up before it is created. A sector other than 0 would mean that
            // the block already exists, and is reported as an error.
            if (Resolve(image.get(), at, spb) != 0 ||
                image->CreateBlock(at / 512, &created, Payload().Data(), request) != VSO_ERR_SUCCESS)
                state.SkipWithError("CreateBlock");
        }
        image->Close();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

// Rewrites the blocks of the shared image in place with the payload, so the image stays fully
// allocated for the runs that follow.
void ImageSequentialOverwrite(benchmark::State& state, bool resolveEach)
{
    ImagePtr image(new CCompImage());
    if (image->Open(AllocatedImage(), DISK_OPEN_READ | DISK_OPEN_WRITE, 0) != VSO_ERR_SUCCESS)
        state.SkipWithError("Open");
    // Made before the loop, so the mapped runs are not charged for the lookup. The resolved runs
    // build it too but then ask for each block again.
    const std::vector<uint64_t> map = Map(image.get());
    for (auto _ : state) {
        for (uint64_t at = 0; at < kDiskBytes; at += kRequest) {
            const uint64_t sector = resolveEach ? Resolve(image.get(), at) : map[at / kRequest];
            if (image->WriteDirect(Payload().Data(), kRequest, sector) != VSO_ERR_SUCCESS)
                state.SkipWithError("WriteDirect");
        }
        // The counterpart of the fsync in RawSequentialWrite, and likewise inside the measured
        // time.
        image->FlushCache();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDiskBytes));
}

// Opening lies outside the measured loop, as it does in ImageSequentialRead, so the two compare
// transfers alone.
void RawSequentialRead(benchmark::State& state)
{
    const int fd = OpenRaw(AllocatedRaw(), false);
    AlignedBuffer buffer(kRequest);
    for (auto _ : state)
        for (uint64_t at = 0; at < kDiskBytes; at += kRequest)
            if (::pread(fd, buffer.Data(), kRequest, static_cast<off_t>(at)) != kRequest)
                state.SkipWithError("pread");
    ::close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDiskBytes));
}

// The read-only twin of ImageSequentialOverwrite. Because a request is a whole block, the sector
// found for the block is used as it is, with no offset inside it.
void ImageSequentialRead(benchmark::State& state, bool resolveEach)
{
    ImagePtr image(new CCompImage());
    if (image->Open(AllocatedImage(), DISK_OPEN_READ, 0) != VSO_ERR_SUCCESS)
        state.SkipWithError("Open");
    const std::vector<uint64_t> map = Map(image.get());
    AlignedBuffer buffer(kRequest);
    for (auto _ : state) {
        for (uint64_t at = 0; at < kDiskBytes; at += kRequest) {
            const uint64_t sector = resolveEach ? Resolve(image.get(), at) : map[at / kRequest];
            if (image->ReadDirect(buffer.Data(), kRequest, sector) != VSO_ERR_SUCCESS)
                state.SkipWithError("ReadDirect");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDiskBytes));
}

// ---- random 4 KiB ----

void RawRandom(benchmark::State& state, bool write)
{
    const int fd = OpenRaw(AllocatedRaw(), false);
    AlignedBuffer buffer(kSmall);
    std::memcpy(buffer.Data(), Payload().Data(), kSmall);
    // Seed 7 is used in ImageRandom as well, which makes the two runs request the same offsets.
    const std::vector<uint64_t> offsets = RandomOffsets(7);
    size_t i = 0;
    for (auto _ : state) {
        // The index wraps around, so more iterations than offsets would start the list again. With
        // the registered count each entry is used once per run.
        const off_t at = static_cast<off_t>(offsets[i++ % offsets.size()]);
        const ssize_t done = write ? ::pwrite(fd, buffer.Data(), kSmall, at) : ::pread(fd, buffer.Data(), kSmall, at);
        if (done != kSmall)
            state.SkipWithError("transfer");
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSmall);
}

// Takes `write` and `resolveEach` independently, which gives the four image variants registered
// below. The image is opened for writing only when the run writes.
void ImageRandom(benchmark::State& state, bool write, bool resolveEach)
{
    ImagePtr image(new CCompImage());
    if (image->Open(AllocatedImage(), DISK_OPEN_READ | (write ? DISK_OPEN_WRITE : 0), 0) != VSO_ERR_SUCCESS)
        state.SkipWithError("Open");
    const std::vector<uint64_t> map = Map(image.get());
    AlignedBuffer buffer(kSmall);
    std::memcpy(buffer.Data(), Payload().Data(), kSmall);
    const std::vector<uint64_t> offsets = RandomOffsets(7);
    size_t i = 0;
    for (auto _ : state) {
        const uint64_t at = offsets[i++ % offsets.size()];
        const uint64_t block = resolveEach ? Resolve(image.get(), at) : map[at / kRequest];
        // The map gives the start of the 1 MiB block, and the position inside it is added in
        // sectors: for 5 MiB + 12 KiB that is map[5] + 24. Offsets are multiples of 4 KiB, so a
        // request does not cross into the next block.
        const uint64_t sector = block + (at % kRequest) / 512;
        const VSO_RESULT result =
            write ? image->WriteDirect(buffer.Data(), kSmall, sector) : image->ReadDirect(buffer.Data(), kSmall, sector);
        if (result != VSO_ERR_SUCCESS)
            state.SkipWithError("transfer");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSmall);
}

// ---- compaction against one read of the image ----

// One run is a pair on one image just built, flushed and out of the page cache:
// first one O_DIRECT read of the whole file, then its compaction (the read
// leaves nothing in the cache, so both start cold). The run's time is the
// compaction's; the counters hold the read's time and the pair's ratio.
// The copying procedure, for comparison, on an image it would otherwise move in place.
class CopyingImage : public CCompImage {
protected:
    bool PrefersCopying() override { return true; }
};

void CompactAgainstRead(benchmark::State& state, bool copying)
{
    const QString path = PathOf("halfzero.img");
    AlignedBuffer buffer(kRequest);
    std::vector<double> ratios;
    double readSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Compaction changes the image, so each run needs a newly built one.
        BuildImage(path, true);
        state.ResumeTiming();
        const auto readStart = std::chrono::steady_clock::now();
        const int fd = OpenRaw(path, false);
        // The length comes from the file itself, since an image file need not be as long as its
        // virtual disk.
        const off_t size = ::lseek(fd, 0, SEEK_END);
        // The last read may be short when the file does not end on a 1 MiB boundary, so only 0 or
        // an error counts as a failure.
        for (off_t at = 0; at < size; at += kRequest)
            if (::pread(fd, buffer.Data(), kRequest, at) <= 0)
                state.SkipWithError("pread");
        ::close(fd);
        const auto readEnd = std::chrono::steady_clock::now();
        ImagePtr image(copying ? new CopyingImage() : new CCompImage());
        if (image->Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0) != VSO_ERR_SUCCESS)
            state.SkipWithError("Open");
        // Started after Open() and stopped before Close(), so the time is that of Compact() alone.
        const auto compactStart = std::chrono::steady_clock::now();
        if (image->Compact(nullptr, 0) != VSO_ERR_SUCCESS)
            state.SkipWithError("Compact");
        const auto compactEnd = std::chrono::steady_clock::now();
        image->Close();
        readSeconds = std::chrono::duration<double>(readEnd - readStart).count();
        const double compactSeconds = std::chrono::duration<double>(compactEnd - compactStart).count();
        // The benchmark is registered with UseManualTime, so this value is the one reported, and
        // the read before it does not count.
        state.SetIterationTime(compactSeconds);
        ratios.push_back(compactSeconds / readSeconds);
    }
    state.counters["read_ms"] = readSeconds * 1000;
    // RatioReporter finds this counter by its name and collects one value per repetition.
    state.counters["ratio"] = ratios.empty() ? 0 : ratios.back();
}

// Keeps the rate and the time of every run for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Called by the library with the results as they become available. Single runs and their
    // median share the same run_name, so both go into one entry; other aggregates such as mean and
    // stddev are skipped. The runs are then passed on for the usual console table.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            const std::string name = run.run_name.str();
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!median && run.run_type != Run::RT_Iteration)
                continue;
            const auto rate = run.counters.find("bytes_per_second");
            if (run.run_type == Run::RT_Iteration) {
                // Only single runs are collected here and below. Adding the median as a further
                // sample would distort the spread.
                m_Times[name].push_back(run.GetAdjustedRealTime());
                const auto ratio = run.counters.find("ratio");
                if (ratio != run.counters.end())
                    m_Ratios[name].push_back(double(ratio->second));
            }
            Entry& entry = m_Entries[name];
            // A median replaces what is stored, while a single run does so only as long as no
            // median has been seen. Without aggregates the entry therefore holds the last single
            // run.
            if (median || !entry.m_bMedian) {
                entry.m_Rate = rate == run.counters.end() ? 0 : double(rate->second);
                entry.m_Time = run.GetAdjustedRealTime();
                entry.m_bMedian = median;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Prints measured rate / baseline rate, so 900 MiB/s against 1000 MiB/s gives 0.900 and a
    // value above 1 means the image was faster. If either name has no rate, for instance because a
    // filter left it out, nothing is printed.
    void PrintRate(const char* what, const std::string& measured, const std::string& baseline) const
    {
        const double m = Get(measured).m_Rate;
        const double b = Get(baseline).m_Rate;
        if (m > 0 && b > 0)
            std::printf("ratio %-52s %.3f  (%s / %s)\n", what, m / b, measured.c_str(), baseline.c_str());
    }
    // The ratios of pairs measured together in one run: their median and range.
    void PrintPairs(const char* what, const std::string& name) const
    {
        const auto it = m_Ratios.find(name);
        if (it == m_Ratios.end() || it->second.empty())
            return;
        // Sorted in a copy, as the method is const and the member keeps the order of the runs.
        std::vector<double> ratios = it->second;
        std::sort(ratios.begin(), ratios.end());
        const size_t n = ratios.size();
        // For an odd count the middle value, with five pairs the one at index 2; for an even count
        // the mean of the two middle ones, with four those at 1 and 2.
        const double median = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
        std::printf("ratio %-52s %.3f  (median of %zu pairs in %s)\n", what, median, n, name.c_str());
        std::printf("      %-52s %.3f .. %.3f\n", "spread", ratios.front(), ratios.back());
    }

private:
    struct Entry {
        double m_Rate = 0;
        double m_Time = 0;
        bool m_bMedian = false;
    };
    // Looks up without inserting; an unknown name gives an entry with rate 0, which PrintRate
    // takes as "not measured".
    Entry Get(const std::string& name) const
    {
        const auto it = m_Entries.find(name);
        return it == m_Entries.end() ? Entry() : it->second;
    }
    std::map<std::string, Entry> m_Entries;
    std::map<std::string, std::vector<double>> m_Times;
    // Filled only by benchmarks that set a "ratio" counter, here the two compaction runs.
    std::map<std::string, std::vector<double>> m_Ratios;
};

} // namespace

// One pass over the whole disk per run, three runs; the median counts.
void WholeDisk(benchmark::internal::Benchmark* b)
{
    // Real time is used because CPU time would leave out the waiting for the disk. These settings
    // also become part of the benchmark's name, and main() repeats them in `whole`.
    b->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
}
// One iteration is one 4 KiB request here, so a run goes once through the list of offsets.
void Requests(benchmark::internal::Benchmark* b) { b->Iterations(kRandomRequests)->Repetitions(3)->UseRealTime(); }

BENCHMARK_CAPTURE(RawSequentialWrite, fresh, true)->Apply(WholeDisk);
// The number after the name is the caching policy passed to SetCachingPolicy: 1 in the flushed
// runs, 2 in the unflushed one.
BENCHMARK_CAPTURE(ImageSequentialAllocate, flushed, 1u)->Apply(WholeDisk);
BENCHMARK_CAPTURE(ImageSequentialAllocate, unflushed, 2u)->Apply(WholeDisk);
// Its own baseline for the 63-sector image, so that smaller requests are compared with requests of
// the same size.
BENCHMARK_CAPTURE(RawSequentialWrite, fresh63, true, k63Request)->Apply(WholeDisk);
BENCHMARK_CAPTURE(ImageSequentialAllocate, flushed63, 1u, 63u)->Apply(WholeDisk);
// The runs from here to the random ones work on the two shared 1 GiB files instead of creating
// their own.
BENCHMARK_CAPTURE(RawSequentialWrite, allocated, false)->Apply(WholeDisk);
BENCHMARK_CAPTURE(ImageSequentialOverwrite, mapped, false)->Apply(WholeDisk);
BENCHMARK_CAPTURE(ImageSequentialOverwrite, resolved, true)->Apply(WholeDisk);
BENCHMARK(RawSequentialRead)->Apply(WholeDisk);
BENCHMARK_CAPTURE(ImageSequentialRead, mapped, false)->Apply(WholeDisk);
BENCHMARK_CAPTURE(ImageSequentialRead, resolved, true)->Apply(WholeDisk);
BENCHMARK_CAPTURE(RawRandom, read, false)->Apply(Requests);
BENCHMARK_CAPTURE(ImageRandom, read_mapped, false, false)->Apply(Requests);
BENCHMARK_CAPTURE(ImageRandom, read_resolved, false, true)->Apply(Requests);
BENCHMARK_CAPTURE(RawRandom, write, true)->Apply(Requests);
BENCHMARK_CAPTURE(ImageRandom, write_mapped, true, false)->Apply(Requests);
BENCHMARK_CAPTURE(ImageRandom, write_resolved, true, true)->Apply(Requests);
// The compaction ratio varies most from run to run: five pairs.
BENCHMARK_CAPTURE(CompactAgainstRead, in_place, false)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(CompactAgainstRead, copying, true)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Checked before the files are built, so a mistyped option ends the program without writing 2
    // GiB first.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Both files are made up front; otherwise the first benchmark to ask for one would build it
    // during its own run.
    AllocatedImage();
    AllocatedRaw();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    // These suffixes must match the names the library builds from Iterations, Repetitions and
    // UseRealTime. After a change to WholeDisk or Requests that is not repeated here, the lookups
    // find nothing and the ratio lines are silently missing.
    const std::string whole = "/iterations:1/repeats:3/real_time";
    const std::string random = "/iterations:4096/repeats:3/real_time";
    reporter.PrintRate("sequential write, new image (flushed per block)", "ImageSequentialAllocate/flushed" + whole,
                       "RawSequentialWrite/fresh" + whole);
    reporter.PrintRate("sequential write, new image, 63-sector blocks (flushed)",
                       "ImageSequentialAllocate/flushed63" + whole, "RawSequentialWrite/fresh63" + whole);
    reporter.PrintRate("sequential write, new image (caching policy 2)", "ImageSequentialAllocate/unflushed" + whole,
                       "RawSequentialWrite/fresh" + whole);
    reporter.PrintRate("sequential write, allocated image (mapped)", "ImageSequentialOverwrite/mapped" + whole,
                       "RawSequentialWrite/allocated" + whole);
    reporter.PrintRate("sequential write, allocated image (FillTable each)", "ImageSequentialOverwrite/resolved" + whole,
                       "RawSequentialWrite/allocated" + whole);
    reporter.PrintRate("sequential read (mapped)", "ImageSequentialRead/mapped" + whole, "RawSequentialRead" + whole);
    reporter.PrintRate("sequential read (FillTable each)", "ImageSequentialRead/resolved" + whole,
                       "RawSequentialRead" + whole);
    reporter.PrintRate("random 4 KiB read (mapped)", "ImageRandom/read_mapped" + random, "RawRandom/read" + random);
    reporter.PrintRate("random 4 KiB read (FillTable each)", "ImageRandom/read_resolved" + random,
                       "RawRandom/read" + random);
    reporter.PrintRate("random 4 KiB write (mapped)", "ImageRandom/write_mapped" + random, "RawRandom/write" + random);
    reporter.PrintRate("random 4 KiB write (FillTable each)", "ImageRandom/write_resolved" + random,
                       "RawRandom/write" + random);
    // The compaction names end in "manual_time" and "repeats:5", following their own registration
    // rather than WholeDisk.
    reporter.PrintPairs("compaction of a half-zero image vs one read of it",
                        "CompactAgainstRead/in_place/iterations:1/repeats:5/manual_time");
    reporter.PrintPairs("the same through a copy", "CompactAgainstRead/copying/iterations:1/repeats:5/manual_time");
    benchmark::Shutdown();
    // Removing a file that a filtered run did not create simply fails and is ignored. An abort
    // earlier on does not reach this point and leaves the files in the temporary directory.
    for (const char* name : {"allocated.img", "allocated.raw", "fresh.img", "fresh.raw", "halfzero.img"})
        QFile::remove(PathOf(name));
    return 0;
}
