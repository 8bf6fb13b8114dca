// The network configuration against QDom alone on the same input.
//  - Load and save in memory of a rich configuration (1000 virtual networks,
//    10000 port-forwarding rules) against a bare QDomDocument parse and save.
//  - Load of a network.xml of 100000 networks the way the program reads it
//    (readNetworkConfig: bounded read, depth pre-scan, parse, model) against a
//    bare QDomDocument parse of the same file read the same way; and the
//    pre-scan alone, to show its share of the load.
// Ratios print from the medians when repetitions are asked for.
#include "CVessoraNetworkConfig.h"
#include "Logging.h"
#include "NetConfig.h"
#include "VessoraDirs.h"
#include "XmlBounds.h"
#include "platform/os/TextFile.h"

#include <QDomDocument>
#include <QFile>
#include <QIODevice>
#include <QTemporaryDir>
#include <QTextStream>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

// Must divide kRules evenly: the builder gives each network kRules / kNetworks rules, here 10, and
// a remainder would be dropped without notice.
constexpr int kNetworks = 1000;
constexpr int kRules = 10000;
constexpr int kFileNetworks = 100000;

// Built by the static's initializer on the first call. Both in-memory benchmarks fetch it before
// their timed loop, so building the model is not measured and both work on the same text.
const QString& DocumentText()
{
    static const QString text = [] {
        CVessoraNetworkConfig config;
        CVirtualNetworks* networks = config.getVirtualNetworks();
        for (int n = 0; n < kNetworks; ++n) {
            auto* network = new CVirtualNetwork;
            network->setNetworkID(QStringLiteral("net %1").arg(n));
            network->setDescription(QStringLiteral("network number %1").arg(n));
            CHostOnlyNetwork* hostOnly = network->getHostOnlyNetwork();
            hostOnly->setHostIPAddress(QHostAddress(0x0A000002u + (static_cast<quint32>(n) << 8)));
            hostOnly->setVessoraAdapter(new CVessoraAdapter);
            hostOnly->getVessoraAdapter()->setVsoAdapterIndex(static_cast<quint32>(n));
            CTCPForwardsList* tcp = hostOnly->getNATServer()->getPortForwarding()->getTCP();
            for (int r = 0; r < kRules / kNetworks; ++r) {
                auto* rule = new CPortForwardEntry;
                rule->setRuleName(QStringLiteral("rule %1/%2").arg(n).arg(r));
                rule->setIncomingPort(static_cast<quint16>(1024 + r));
                rule->setRedirectIp(QHostAddress(0x0A000064u + (static_cast<quint32>(n) << 8)));
                rule->setRedirectPort(static_cast<quint16>(80 + r));
                tcp->m_lstForwardEntry.append(rule);
            }
            networks->m_lstVirtualNetwork.append(network);
        }
        return config.toString(true);
    }();
    return text;
}

// A configuration folder holding network.xml with kFileNetworks bridged networks
// written compactly (no indentation, no Uuid: each read makes one; unbound cards),
// the current file of mode VAM_HUB. In the program's own indented form 100000
// networks would pass the 16 MiB bound of the reader.
struct BigFile {
    BigFile()
    {
        // readNetworkConfig takes no path, so the file has to lie where the program's own folders
        // point. The variable is therefore set before Init, and the file path is asked for after
        // it.
        qputenv("VESSORA_CONFIG_DIR", QFile::encodeName(dir.path()));
        Logger::Instance()->SetConsoleOutput(0);
        VessoraDirs::Init(VAM_HUB);
        QByteArray text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<VessoraNetworkConfig schemaVersion=\"1.0\"><VirtualNetworks>";
        for (int n = 0; n < kFileNetworks; ++n) {
            // A network takes about 163 bytes, so 100000 of them come to roughly 15.5 MiB. That
            // leaves little room under the reader's bound: a longer element or a few thousand more
            // networks would pass it. The tag runs from 0 to 4094 and starts again, so network
            // 4095 has tag 0.
            text += "<VirtualNetwork><NetworkID>n" + QByteArray::number(n) +
                    "</NetworkID><Description/><Enabled>1</Enabled><NetworkType>0</NetworkType><BoundCardMac/>"
                    "<VLANTag>" + QByteArray::number(n % 4095) + "</VLANTag></VirtualNetwork>\n";
        }
        text += "</VirtualNetworks></VessoraNetworkConfig>\n";
        path = VessoraDirs::getNetworkConfigFilePath();
        QFile out(path);
        // A short write counts as a failure too. The process ends here, since timings of a missing
        // or partial file would mean nothing.
        if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            std::exit(1);
        }
        size = text.size();
        std::fprintf(stderr, "%s: %d networks, %.2f MiB\n", qPrintable(path), kFileNetworks,
                     static_cast<double>(size) / (1024.0 * 1024.0));
    }
    // Removes the folder and the file in its destructor. As a member of the static in Big(), it
    // lasts until the process ends.
    QTemporaryDir dir;
    QString path;
    qint64 size = 0;
};

// Makes the file on the first call, so a run whose filter leaves out the file benchmarks doesn't
// pay for it. Callers fetch it ahead of their timed loop.
const BigFile& Big()
{
    static const BigFile file;
    return file;
}

std::string ReadBytes(const QString& path)
{
    std::string data;
    platform::ReadTextFile(QFile::encodeName(path).toStdString(), &data, vso::xml::kMaxDocumentBytes);
    return data;
}

// The baseline for BM_NetworkConfigLoadAndSave. The document is local to the loop, so building and
// freeing its tree are both part of the time.
void BM_QDomParseAndSave(benchmark::State& state)
{
    const QString& text = DocumentText();
    for (auto _ : state) {
        QDomDocument doc;
        const bool ok = doc.setContent(text, false);
        QString out;
        QTextStream stream(&out, QIODevice::ReadWrite);
        doc.save(stream, 3);
        stream.flush();
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out.size());
    }
}
BENCHMARK(BM_QDomParseAndSave)->Unit(benchmark::kMillisecond);

void BM_NetworkConfigLoadAndSave(benchmark::State& state)
{
    const QString& text = DocumentText();
    for (auto _ : state) {
        CVessoraNetworkConfig config;
        const int rc = config.fromString(text);
        const QString out = config.toString(true);
        // A load that lost networks would look fast, so the result is checked against the count
        // that was built, and a mismatch marks the run as failed.
        if (rc != 0 || config.getVirtualNetworks()->m_lstVirtualNetwork.size() != kNetworks)
            state.SkipWithError("document did not read back");
        benchmark::DoNotOptimize(out.size());
    }
}
BENCHMARK(BM_NetworkConfigLoadAndSave)->Unit(benchmark::kMillisecond);

// The bare parse reads the file the same bounded way, so both sides pay the read.
void BM_QDomParseFile(benchmark::State& state)
{
    const BigFile& file = Big();
    for (auto _ : state) {
        const std::string data = ReadBytes(file.path);
        QDomDocument doc;
        // fromRawData borrows the bytes without copying them, so data has to outlive the parse; a
        // copy would add a cost to the baseline that isn't QDom's.
        const bool ok = doc.setContent(QByteArray::fromRawData(data.data(), static_cast<qsizetype>(data.size())), false);
        if (!ok)
            state.SkipWithError("file did not parse");
        // The root has a single child, VirtualNetworks, so this is 1 and not the number of
        // networks. It is there to keep the parsed tree in use.
        benchmark::DoNotOptimize(doc.documentElement().childNodes().size());
    }
}
BENCHMARK(BM_QDomParseFile)->Unit(benchmark::kMillisecond);

void BM_ReadNetworkConfigFile(benchmark::State& state)
{
    // Needed even though the loop never names the file: Big() sets up the folder in which
    // readNetworkConfig finds it.
    const BigFile& file = Big();
    for (auto _ : state) {
        CVessoraNetworkConfig config;
        const int rc = readNetworkConfig(&config);
        if (rc != 0 || config.getVirtualNetworks()->m_lstVirtualNetwork.size() != kFileNetworks)
            state.SkipWithError("file did not load");
    }
    state.counters["file_MiB"] = static_cast<double>(file.size) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ReadNetworkConfigFile)->Unit(benchmark::kMillisecond);

void BM_DepthPreScan(benchmark::State& state)
{
    // Read once, outside the loop, unlike in the other file benchmarks: the time covers decoding
    // and the bounds check, without the disk.
    const std::string data = ReadBytes(Big().path);
    const QByteArray bytes = QByteArray::fromRawData(data.data(), static_cast<qsizetype>(data.size()));
    for (auto _ : state) {
        QString text;
        QString error;
        // The bounds check runs only on text that was decoded. Either step reports through error,
        // and an empty error means the document was accepted.
        if (vso::xml::DecodeDocument(bytes, &text, &error))
            error = vso::xml::CheckBounds(text);
        if (!error.isEmpty())
            state.SkipWithError("refused");
        benchmark::DoNotOptimize(error.size());
    }
}
BENCHMARK(BM_DepthPreScan)->Unit(benchmark::kMillisecond);

// Keeps one time per benchmark: the median when repetitions run, else the run itself.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            // The run name carries no aggregate suffix, so a median is filed under the plain
            // function name that main looks up. Registering a benchmark with arguments or its own
            // repetitions would extend the name, and its ratio would no longer print.
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                m_medians[name] = run.GetAdjustedRealTime();
            else if (run.run_type == Run::RT_Iteration && run.iterations > 0 && run.repetitions <= 1)
                m_single[name] = run.GetAdjustedRealTime();
        }
        // The base class prints the usual table; without this call only the ratios would appear.
        ConsoleReporter::ReportRuns(runs);
    }
    // Prefers the median and falls back to the single run. 0.0 means that no time was kept, for
    // example because a filter left the benchmark out.
    double time(const std::string& name) const
    {
        const auto median = m_medians.find(name);
        if (median != m_medians.end())
            return median->second;
        const auto single = m_single.find(name);
        return single == m_single.end() ? 0.0 : single->second;
    }

private:
    std::map<std::string, double> m_medians;
    std::map<std::string, double> m_single;
};

// Prints the model's time over the baseline's: 300 ms against 200 ms gives 1.500, so above 1 the
// model is slower. Nothing is printed when either time is missing. Times come in each benchmark's
// own unit, so both sides must be registered with the same one.
void PrintRatio(const RatioReporter& reporter, const char* what, const char* model, const char* baseline)
{
    const double a = reporter.time(model);
    const double b = reporter.time(baseline);
    if (a > 0.0 && b > 0.0)
        std::printf("%s: %.3f\n", what, a / b);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    // Fills the reporter as the benchmarks finish, so the ratios can be worked out only after it
    // returns.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatio(reporter, "network configuration load+save / bare QDom parse+save (1000 networks, 10000 rules)",
               "BM_NetworkConfigLoadAndSave", "BM_QDomParseAndSave");
    PrintRatio(reporter, "network.xml load of 100000 networks / bare QDom parse of the file",
               "BM_ReadNetworkConfigFile", "BM_QDomParseFile");
    PrintRatio(reporter, "depth pre-scan / network.xml load (100000 networks)", "BM_DepthPreScan",
               "BM_ReadNetworkConfigFile");
    benchmark::Shutdown();
    return 0;
}
