// vso_report ACTION [OPTIONS]: gathers a problem report about this host and
// uploads it to the report server. Exit code: 0 delivered or printed,
// 1 bad command line, otherwise a 32-bit result code (a shell sees its low 8 bits).
#include "CReporter.h"
#include "CReporterCmd.h"
#include "OpenSslAtExit.h"

#include <QCoreApplication>

int main(int argc, char** argv)
{
    SkipOpenSslExitCleanup();

    CReporterCmd cmd(argc, argv);
    if (!cmd.IsCorrect())
        return 1;
    if (!cmd.ProcessAction())
        return 0;

    int result = 0;
    {
        QCoreApplication app(argc, argv);
        CReporter reporter(&cmd, nullptr);
        result = QCoreApplication::exec();
    }
    return result;
}
