// Cost of one log entry: dropped by a rule, and written to both files in a temp folder.
#include "Logging.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

class ScratchLogs {
public:
    ScratchLogs()
    {
        // mkdtemp replaces the XXXXXX inside the string itself; if it fails, m_dir stays empty.
        std::string templ = (fs::temp_directory_path() / "vso_bench_log_XXXXXX").string();
        if (mkdtemp(templ.data()))
            m_dir = templ;
        Logger* logger = Logger::Instance();
        // The whole logger is copied before any setting changes, as the destructor assigns this
        // copy back.
        m_saved = *logger;
        logger->m_iConsoleOutput = 0;
        logger->m_iGlobalLevel = -1;
        // Entries of "bench_quiet" get DBG_NONE and those of other names DBG_TRACE, which is what
        // separates the two benchmarks: their calls differ in that name alone.
        logger->m_vecRules = ParseLogOptions("t:bench_quiet=DBG_NONE;t:*=DBG_TRACE;");
        logger->SetLogDir(0, m_dir.c_str());
        logger->SetLogDir(1, m_dir.c_str());
    }
    ~ScratchLogs()
    {
        *Logger::Instance() = m_saved;
        // With an error_code remove_all reports failure without throwing, which a destructor must
        // not do.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

private:
    fs::path m_dir;
    Logger m_saved;
};

void BM_EntryFilteredOut(benchmark::State& state)
{
    ScratchLogs logs;
    for (auto _ : state)
        WriteLogEntry(".\\CBaseNode.cpp", 42, "CBaseNode::saveToFile", "", "bench_quiet", DBG_FATAL, "value %d", 7);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EntryFilteredOut);

void BM_EntryWritten(benchmark::State& state)
{
    // Built outside the loop, so setting up and removing the folder isn't timed.
    ScratchLogs logs;
    for (auto _ : state)
        WriteLogEntry(".\\CBaseNode.cpp", 42, "CBaseNode::saveToFile", "", "vso_obj", DBG_FATAL, "value %d", 7);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EntryWritten);

} // namespace

BENCHMARK_MAIN();
