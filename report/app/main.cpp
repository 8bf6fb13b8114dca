// vso_report ACTION [OPTIONS]: gathers a problem report about this host and
// uploads it to the report server. Exit code: 0 delivered or printed,
// 1 bad command line, otherwise a 32-bit result code (a shell sees its low 8 bits).
#include "CReporterCmd.h"
#include "Logging.h"
#include "VsoResult.h"

#include <QCoreApplication>

int main(int argc, char** argv)
{
    CReporterCmd cmd(argc, argv);
    if (!cmd.IsCorrect())
        return 1;
    if (!cmd.ProcessAction())
        return 0;

    int result = 0;
    {
        QCoreApplication app(argc, argv);
        VSO_LOG("vso_report", DBG_FATAL, "main", "Report sending is not available in this build.");
        result = VSO_ERR_FAILURE;
    }
    return result;
}
