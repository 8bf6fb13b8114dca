// Report assembly and serialisation against the size of the data file: the
// XML text, the sanitised copy, its UTF-8 bytes and the request body. Peak memory
// is measured in a child per size, as a multiple of the data size.
#include "CProblemReport.h"
#include "CProblemReportUtils.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

QString MakeText(qint64 bytes)
{
    QString line = QStringLiteral("statistic line with some text and numbers 1234567890\n");
    QString text;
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

QByteArray Assemble(const QString& data, const QString& processes)
{
    CProblemReport report;
    report.setHostStatistic(data);
    report.setAllProcesses(processes);
    QString xml = report.toString(false);
    CProblemReportUtils::sanitizeReportText(xml);
    const QByteArray bytes = xml.toUtf8();
    xml = QString();
    return CProblemReportUtils::makeReportBody(bytes, report.getProductName());
}

void BM_AssembleReport(benchmark::State& state)
{
    const QString data = MakeText(state.range(0));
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
            const QString data = MakeText(mb << 20);  // UTF-16: 2 bytes per character
            const long before = MaxRssKb();
            const QByteArray body = Assemble(data, MakeProcesses(5000));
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
