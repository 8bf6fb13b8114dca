#pragma once
// The command line of vso_report: the action word, the seven options,
// validation, usage and version output.
#include "CCommandLine.h"

#include <QString>
#include <memory>

// Long spelling first, short spelling second.
struct OptionPair {
    QString first;
    QString second;
};

class CReporterCmd {
public:
    static const OptionPair OPT_REPORT_TYPE;
    static const OptionPair OPT_SERVER_VERSION;
    static const OptionPair OPT_DATA_PATH;
    static const OptionPair OPT_USER_NAME;
    static const OptionPair OPT_EMAIL;
    static const OptionPair OPT_PROXY;
    static const OptionPair OPT_PRODUCT_NAME;

    CReporterCmd(int argc, char** argv);
    ~CReporterCmd();
    CReporterCmd(const CReporterCmd&) = delete;
    CReporterCmd& operator=(const CReporterCmd&) = delete;

    // True when the command line may be processed; logs the first reason otherwise.
    bool IsCorrect() const;
    // Prints for info, version and an empty action (false); true means "send".
    bool ProcessAction() const;

    void PrintUsage() const;
    void PrintVersion() const;

    bool IsOptionPresent(const OptionPair& option) const;
    QString GetOptionValue(const OptionPair& option) const;
    bool AreOptionsPresent(const OptionPair& a, const OptionPair& b) const;

    static bool IsActionKnown(const QString& action);
    static QString VersionText();

    const QString& GetAction() const { return m_qsAction; }

private:
    bool CheckReportType() const;
    bool CheckFilePath(const QString& path) const;
    QString FindUnknownOption() const;
    static bool IsKnownOption(const QString& item);
    bool CheckSimultaneousUsage() const { return true; }

    QString m_qsAction;
    std::unique_ptr<CCommandLine> m_pCmdLine;
};
