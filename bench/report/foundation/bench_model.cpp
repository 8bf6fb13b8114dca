// Reading and writing a large model document against QDom alone on the same
// text: the baseline is a bare QDomDocument parse and save.
#include "ModelNode.h"

#include <QDomDocument>
#include <QIODevice>
#include <QTextStream>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

class CBenchItem : public vso::model::Node<CBenchItem> {
    VSO_MODEL_CLASS(CBenchItem)
    VSO_VALUE(QString, Name, m_qsName)
    VSO_VALUE(quint32, Id, m_uId)
    VSO_VALUE(bool, Enabled, m_bEnabled)
    VSO_VALUE(QString, Data, m_qsData)
};

class CBenchRoot : public vso::model::Node<CBenchRoot> {
    VSO_MODEL_CLASS(CBenchRoot)
    VSO_VALUE(QString, Title, m_qsTitle)
    VSO_CHILDREN(CBenchItem, Item)
};

} // namespace

VSO_MODEL_TABLE(CBenchItem, "Item",
                VSO_FIELD(Name).byDefault("no data"),
                VSO_FIELD(Id).required(),
                VSO_FIELD(Enabled),
                VSO_FIELD(Data).cdata())

VSO_MODEL_TABLE(CBenchRoot, "BenchRoot", VSO_FIELD(Title), VSO_OPEN_LIST(Item))

namespace {

constexpr int kItems = 20000;

const QString& DocumentText()
{
    // Built once, on the first call. Both benchmarks call this ahead of their loops, so building
    // the 20000 items isn't timed, and both read the very same text.
    static const QString text = [] {
        CBenchRoot root;
        root.setTitle(QStringLiteral("bench"));
        for (int i = 0; i < kItems; ++i) {
            auto* item = new CBenchItem;
            item->setName(QStringLiteral("item %1").arg(i));
            item->setId(static_cast<quint32>(i));
            item->setEnabled(i % 2 == 0);
            // The characters <, > and & are markup in XML, so each item makes the writer and the
            // parser deal with them; Data is the field marked cdata() in the table.
            item->setData(QStringLiteral("payload <%1> & more").arg(i));
            root.m_lstItem.append(item);
        }
        return root.toString(true);
    }();
    return text;
}

void BM_QDomParseAndSave(benchmark::State& state)
{
    const QString& text = DocumentText();
    for (auto _ : state) {
        QDomDocument doc;
        // The false turns namespace processing off.
        const bool ok = doc.setContent(text, false);
        QString out;
        QTextStream stream(&out, QIODevice::ReadWrite);
        doc.save(stream, 3);
        // Everything has to be in `out` before its size is read.
        stream.flush();
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out.size());
    }
}
BENCHMARK(BM_QDomParseAndSave)->Unit(benchmark::kMillisecond);

void BM_ModelLoadAndSave(benchmark::State& state)
{
    const QString& text = DocumentText();
    for (auto _ : state) {
        CBenchRoot root;
        const int rc = root.fromString(text);
        const QString out = root.toString(true);
        // Checked on each pass, so that a load which fails or drops items is reported as an error
        // and not as a good time.
        if (rc != 0 || root.m_lstItem.size() != kItems)
            state.SkipWithError("document did not read back");
        benchmark::DoNotOptimize(out.size());
    }
}
BENCHMARK(BM_ModelLoadAndSave)->Unit(benchmark::kMillisecond);

// Keeps each run's time per iteration so that main can print the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            // Aggregates are left out, and with repetitions the last one stays under the name. The
            // adjusted time is per iteration in the benchmark's unit; both use milliseconds, so
            // the unit cancels out in the ratio.
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double time(const std::string& name) const
    {
        const auto it = m_times.find(name);
        // 0.0 stands for a benchmark that didn't run; main then prints no ratio and never divides
        // by it.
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
    const double model = reporter.time("BM_ModelLoadAndSave");
    // These are times, so above 1 means slower than bare QDom: 150 ms against 100 ms prints 1.50.
    if (baseline > 0.0 && model > 0.0)
        std::printf("model load+save / bare QDom parse+save (%d items): %.2f\n", kItems, model / baseline);
    benchmark::Shutdown();
    return 0;
}
