// Report assembly and serialisation against the size of the data file, as the
// program does it: the data file's bytes are written into the request body.
// Peak memory is measured in a child per size, as a multiple of the data size.
#include "CProblemReport.h"
#include "CProblemReportUtils.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

QByteArray MakeText(qint64 bytes)
{
    const QByteArray line = "statistic line with some text and numbers 1234567890\n";
    QByteArray text;
    text.reserve(bytes);
    while (text.size() < bytes)
        text += line;
    text.truncate(bytes);
    return text;
}

QString MakeProcesses(int count)
{
    QString text;
    for (int i = 0; i < count; ++i)
        text += QString("process_%1 %2 Console 1 12,345 K\n").arg(i).arg(1000 + i);
    return text;
}

QByteArray Assemble(QByteArray data, const QString& processes)
{
    CProblemReport report;
    report.setAllProcesses(processes);
    return CProblemReportUtils::makeReportBody(&report, std::move(data));
}

void BM_AssembleReport(benchmark::State& state)
{
    const QByteArray data = MakeText(state.range(0));
    const QString processes = MakeProcesses(5000);
    for (auto _ : state)
        benchmark::DoNotOptimize(Assemble(data, processes));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AssembleReport)->Arg(1 << 20)->Arg(16 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

long MaxRssKb()
{
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Peak resident memory of one assembly, divided by the data file's size.
void PrintPeakRatios()
{
    for (qint64 mb : {16, 64}) {
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            QByteArray data = MakeText(mb << 20);
            const long before = MaxRssKb() - (mb << 10);  // the data file's bytes count
            const QByteArray body = Assemble(std::move(data), MakeProcesses(5000));
            const long after = MaxRssKb();
            std::printf("data %lld MiB: body %lld MiB, peak growth %.1f MiB = %.2f x data size\n",
                        static_cast<long long>(mb), static_cast<long long>(body.size() >> 20),
                        (after - before) / 1024.0, (after - before) / 1024.0 / static_cast<double>(mb));
            std::fflush(stdout);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }
}

} // namespace

int main(int argc, char** argv)
{
    PrintPeakRatios();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
