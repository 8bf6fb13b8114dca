// Loading and saving a large network configuration (1000 virtual networks,
// 10000 port-forwarding rules) against QDom alone on the same text: the
// baseline is a bare QDomDocument parse and save.
#include "CVessoraNetworkConfig.h"

#include <QDomDocument>
#include <QIODevice>
#include <QTextStream>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

constexpr int kNetworks = 1000;
constexpr int kRules = 10000;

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
        if (rc != 0 || config.getVirtualNetworks()->m_lstVirtualNetwork.size() != kNetworks)
            state.SkipWithError("document did not read back");
        benchmark::DoNotOptimize(out.size());
    }
}
BENCHMARK(BM_NetworkConfigLoadAndSave)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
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

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double baseline = reporter.time("BM_QDomParseAndSave");
    const double model = reporter.time("BM_NetworkConfigLoadAndSave");
    if (baseline > 0.0 && model > 0.0)
        std::printf("network configuration load+save / bare QDom parse+save (%d networks, %d rules): %.2f\n",
                    kNetworks, kRules, model / baseline);
    benchmark::Shutdown();
    return 0;
}
