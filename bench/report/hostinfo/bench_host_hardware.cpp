// The reporter's road on a large host (500 USB devices, 100 PCI functions, 50
// disks of 20 partitions): the copy through text and the serialisation, against
// a bare QDomDocument parse and save of the same text. Peak memory of each is
// measured in a child process (maximum resident set over a child that only
// inherits the prepared host).
#include "CHostHardwareInfo.h"

#include <QDomDocument>
#include <QIODevice>
#include <QTextStream>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr int kUsbDevices = 500;
constexpr int kPciFunctions = 100;
constexpr int kDisks = 50;
constexpr int kPartitionsPerDisk = 20;

CHwHddPartition* NewPartition(const QString& path, quint32 key, quint32 type, qint64 size)
{
    auto* partition = new CHwHddPartition;
    partition->setSystemName(QStringLiteral("%1:%2").arg(path).arg(key));
    partition->setSize(size);
    partition->setFreeSize(size / 3);
    partition->setIndex(key);
    partition->setType(type);
    return partition;
}

// Three primary partitions, then an extended chain: each logical drive and the
// next link one level deeper, as an MBR disk lists them.
CHwHardDisk* NewDisk(int n)
{
    const QString path = QStringLiteral("/dev/disk/by-path/pci-0000:00:17.0-ata-%1").arg(n);
    // Adding n gives each disk a size of its own.
    auto* disk = new CHwHardDisk(QStringLiteral("Disk %1").arg(n), Q_INT64_C(2000398934016) + n, 0, path, 0);
    for (quint32 key = 1; key <= 3; ++key)
        disk->m_lstPartition.append(NewPartition(path, key, 131, Q_INT64_C(107374182400)));
    // Points at the list that takes the next extended partition: the disk's own at first, then
    // that of the extended partition just made. The partitions are separate heap objects, so the
    // pointer stays good while the lists grow.
    QList<CHwHddPartition*>* chain = &disk->m_lstPartition;
    // Links are numbered from a high base and logical drives on from 4, so the keys within a disk
    // don't collide.
    quint32 link = 0x10000000u;
    quint32 logical = 4;
    // Three are made already. Eight rounds of an extended partition and a logical drive bring the
    // count to 19, and the ninth adds only the extended one, making 20. The innermost extended
    // partition is therefore empty, nine levels down.
    for (int made = 3; made < kPartitionsPerDisk;) {
        CHwHddPartition* extended = NewPartition(path, link++, 5, Q_INT64_C(1677721600000));
        chain->append(extended);
        ++made;
        // The extended partition may have been the last one due, so the count is tested again
        // before the logical drive is added.
        if (made < kPartitionsPerDisk) {
            extended->m_lstPartition.append(NewPartition(path, logical++, 7, Q_INT64_C(98784247808)));
            ++made;
        }
        chain = &extended->m_lstPartition;
    }
    return disk;
}

std::unique_ptr<CHostHardwareInfo> BuildLargeHost()
{
    auto host = std::make_unique<CHostHardwareInfo>();
    host->setSoundDefaultEnabled(1);
    host->getMemorySettings()->setHostRamSize(65536);
    host->getCpu()->setModel(QStringLiteral("Example CPU 32-Core @ 2.50GHz"));
    host->getOsVersion()->setStringPresentation(QStringLiteral("Debian GNU/Linux 12 (bookworm)"));
    for (int i = 0; i < kUsbDevices; ++i) {
        // The & and < in the name make the text need escaping. Device 17 gets the id
        // "2-1|046d|c31c|full|--|SN17": 17 / 8 is 2 and 17 % 8 is 1.
        auto* usb = new CHwGenericDevice(VSO_DEV_USB_DEVICE, QStringLiteral("USB device %1 & <hub>").arg(i),
                                         QStringLiteral("%1-%2|046d|c31c|full|--|SN%3").arg(i / 8).arg(i % 8).arg(i));
        usb->setDeviceState(static_cast<quint32>(i % 3));
        host->addUsbDevice(usb);
    }
    for (int i = 0; i < kPciFunctions; ++i) {
        auto* pci = new CHwGenericPciDevice;
        pci->setName(QStringLiteral("PCI function %1").arg(i));
        // The first part is two hexadecimal digits, padded with a zero: function 17 becomes
        // "02:1.1" and function 99 "0c:3.1".
        pci->setUuid(QStringLiteral("%1:%2.%3").arg(i / 8, 2, 16, QLatin1Char('0')).arg(i % 8).arg(i % 2));
        pci->setType(i % 6);
        host->addGenericPciDevice(pci);
    }
    for (int i = 0; i < kDisks; ++i)
        host->addHardDisk(NewDisk(i));
    // The index fills a single digit in the identifier and in the MAC address, so the count has to
    // stay at ten or below for both to keep their length.
    for (int i = 0; i < 4; ++i)
        host->addNetworkAdapter(new CHwNetAdapter(VSO_DEV_NET_ADAPTER, QStringLiteral("eth%1").arg(i),
                                                  QStringLiteral("{00000000-0000-4000-8000-00000000000%1}").arg(i), i,
                                                  QStringLiteral("00:1C:42:00:00:0%1").arg(i), 65535, true));
    return host;
}

const CHostHardwareInfo& LargeHost()
{
    // One host serves all the benchmarks and is handed out as const, so no run can change what the
    // next one measures.
    static const std::unique_ptr<CHostHardwareInfo> host = BuildLargeHost();
    return *host;
}

const QString& LargeHostText()
{
    static const QString text = LargeHost().toString(false);
    return text;
}

QString BareParseAndSave(const QString& text)
{
    QDomDocument doc;
    doc.setContent(text, false);
    QString out;
    QTextStream stream(&out, QIODevice::ReadWrite);
    doc.save(stream, 3);
    stream.flush();
    return out;
}

void BM_QDomParseAndSave(benchmark::State& state)
{
    const QString& text = LargeHostText();
    for (auto _ : state) {
        const QString out = BareParseAndSave(text);
        benchmark::DoNotOptimize(out.size());
    }
}
BENCHMARK(BM_QDomParseAndSave)->Unit(benchmark::kMillisecond);

void BM_QDomSave(benchmark::State& state)
{
    QDomDocument doc;
    // Parsed once outside the loop, so only the save is timed. That makes it the baseline for
    // serialising, which parses nothing either.
    doc.setContent(LargeHostText(), false);
    for (auto _ : state) {
        QString out;
        QTextStream stream(&out, QIODevice::ReadWrite);
        doc.save(stream, 3);
        stream.flush();
        benchmark::DoNotOptimize(out.size());
    }
}
BENCHMARK(BM_QDomSave)->Unit(benchmark::kMillisecond);

void BM_HostCopyThroughText(benchmark::State& state)
{
    const CHostHardwareInfo& host = LargeHost();
    for (auto _ : state) {
        // The constructor does the copying, and the copy is destroyed at the end of each pass, so
        // its destruction is timed too, like that of the QDomDocument in the baseline.
        CHostHardwareInfo copy(&host);
        // A copy that failed to load or lost devices would look fast; it is reported as an error
        // instead.
        if (copy.m_iLoadResult != 0 || copy.m_plstUsbDevice->size() != kUsbDevices)
            state.SkipWithError("the copy lost the host");
        benchmark::DoNotOptimize(copy.m_plstHardDisk->size());
    }
}
BENCHMARK(BM_HostCopyThroughText)->Unit(benchmark::kMillisecond);

void BM_HostSerialise(benchmark::State& state)
{
    const CHostHardwareInfo& host = LargeHost();
    for (auto _ : state) {
        const QString text = host.toString(false);
        benchmark::DoNotOptimize(text.size());
    }
}
BENCHMARK(BM_HostSerialise)->Unit(benchmark::kMillisecond);

// Keeps each run's time per iteration so that main can print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            // Only single runs are kept, not aggregates; with repetitions the last one wins.
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double time(const std::string& name) const
    {
        const auto it = m_times.find(name);
        return it == m_times.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> m_times;
};

// Maximum resident set of a child that runs `work` once, in KiB; -1 on failure.
long PeakKiB(const std::function<void()>& work)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    // _exit skips the exit handlers and the flushing of stdio, so output still buffered in the
    // parent isn't printed a second time by the child.
    if (pid == 0) {
        work();
        ::_exit(0);
    }
    int status = 0;
    struct rusage usage {};
    // wait4 gives the usage of this one child, while getrusage with RUSAGE_CHILDREN would give the
    // largest of all children so far. A child that was killed or returned non-zero has no valid
    // peak.
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    // Linux gives this value in KiB.
    return usage.ru_maxrss;
}

void PrintRatio(const char* what, double value, double baseline)
{
    if (value > 0.0 && baseline > 0.0)
        std::printf("%s: %.2f\n", what, value / baseline);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);

    // Memory first, before the runs leave freed heap resident for the children to reuse.
    const QString& text = LargeHostText();
    ::malloc_trim(0);
    // The child that does nothing shows how much is resident through the fork alone; main
    // subtracts it from the other two. Host and text were built by the LargeHostText call above,
    // so they count in all three.
    const long base = PeakKiB([] {});
    const long bare = PeakKiB([&text] { benchmark::DoNotOptimize(BareParseAndSave(text).size()); });
    const long road = PeakKiB([] {
        CHostHardwareInfo copy(&LargeHost());
        benchmark::DoNotOptimize(copy.toString(false).size());
    });

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("large host: %d USB devices, %d PCI functions, %d disks x %d partitions, %lld characters\n",
                kUsbDevices, kPciFunctions, kDisks, kPartitionsPerDisk, static_cast<long long>(text.size()));
    const double parseAndSave = reporter.time("BM_QDomParseAndSave");
    PrintRatio("copy through text / bare QDom parse+save", reporter.time("BM_HostCopyThroughText"), parseAndSave);
    PrintRatio("serialisation / bare QDom parse+save", reporter.time("BM_HostSerialise"), parseAndSave);
    PrintRatio("serialisation / bare QDom save", reporter.time("BM_HostSerialise"), reporter.time("BM_QDomSave"));
    // A failed measurement is -1, and one is enough to drop the whole line. With 90000, 150000 and
    // 120000 KiB the growths are 60000 and 30000, a ratio of 0.50.
    if (base > 0 && bare > 0 && road > 0) {
        std::printf("peak memory over the prepared host: bare QDom parse+save %ld KiB, copy+serialise %ld KiB",
                    bare - base, road - base);
        // Guards the division: if the bare parse didn't raise the peak there is no growth to
        // divide by.
        if (bare > base)
            std::printf(" (ratio %.2f)", static_cast<double>(road - base) / static_cast<double>(bare - base));
        std::printf("\n");
    }
    benchmark::Shutdown();
    return 0;
}
