/*
 * Decides from the command line whether the program has a report to send. The first argument is
 * the action word, and the parsed line answers questions about options. IsCorrect should be called
 * first: it validates the action and, for "send", the options, stopping at the first fault.
 * ProcessAction then prints what "info" and "version" ask for and returns true for the rest,
 * relying on unknown words having been refused before. Option values are read again later by the
 * sender through GetOptionValue.
 */
#include "CReporterCmd.h"

#include "DataFile.h"
#include "LogText.h"
#include "Logging.h"

#include <QFile>
#include <cstdio>

const OptionPair CReporterCmd::OPT_REPORT_TYPE{"--report-type", "-t"};
const OptionPair CReporterCmd::OPT_SERVER_VERSION{"--server-version", "-s"};
const OptionPair CReporterCmd::OPT_DATA_PATH{"--data-path", "-d"};
const OptionPair CReporterCmd::OPT_USER_NAME{"--user-name", "-u"};
const OptionPair CReporterCmd::OPT_EMAIL{"--email", "-e"};
const OptionPair CReporterCmd::OPT_PROXY{"--proxy", "-x"};
const OptionPair CReporterCmd::OPT_PRODUCT_NAME{"--product-name", "-p"};

namespace {

// Gives the same text as CProblemReportUtils::kReportVersion. Neither is derived from the other,
// so a new version has to be entered in both.
const int kVersion[4] = {5, 0, 8516, 423475};

const char kUsage[] =
    "Usage: vso_report ACTION [OPTIONS]\n"
    "Supported actions are:\n"
    "  info\n"
    "  version\n"
    "  send -t,--report-type <report-type-number>\n"
    "    [-s,--server-version <server-version>]\n"
    "    [-p,--product-name <product-name>]\n"
    "    [-d,--data-path <data-file-path>]\n"
    "    [-u,--user-name <user-name>]\n"
    "    [-e,--email <e-mail>]\n"
    "    [-x,--proxy]\n";

// The list that FindUnknownOption goes by: an option defined above but not entered here is refused
// as unknown. The usage text is kept by hand as well.
const OptionPair* const kAllOptions[] = {
    &CReporterCmd::OPT_REPORT_TYPE, &CReporterCmd::OPT_SERVER_VERSION, &CReporterCmd::OPT_DATA_PATH,
    &CReporterCmd::OPT_USER_NAME,   &CReporterCmd::OPT_EMAIL,          &CReporterCmd::OPT_PROXY,
    &CReporterCmd::OPT_PRODUCT_NAME,
};

} // namespace

// With fewer than two arguments the action stays empty, which the methods below treat like "info".
CReporterCmd::CReporterCmd(int argc, char** argv)
    : m_qsAction(argc >= 2 ? QString::fromLatin1(argv[1]) : QString()),
      m_pCmdLine(std::make_unique<CCommandLine>(argc, argv))
{
}

CReporterCmd::~CReporterCmd() = default;

bool CReporterCmd::IsActionKnown(const QString& action)
{
    return action == QLatin1String("info") || action == QLatin1String("version") ||
           action == QLatin1String("send");
}

QString CReporterCmd::VersionText()
{
    return QString("%1.%2.%3.%4").arg(kVersion[0]).arg(kVersion[1]).arg(kVersion[2]).arg(kVersion[3]);
}

bool CReporterCmd::IsCorrect() const
{
    // These actions take no options, so whatever follows them on the line is not checked.
    if (m_qsAction.isEmpty() || m_qsAction == QLatin1String("info") || m_qsAction == QLatin1String("version"))
        return true;

    if (!IsActionKnown(m_qsAction)) {
        VSO_LOG("vso_report", DBG_FATAL, "CReporterCmd::IsCorrect", "Reporter command [%s] is unknown.",
                EscapeLogText(m_qsAction).constData());
        // Without it a user would have to know "info" to find the usage.
        PrintUsage();
        return false;
    }
    // The report type first, then unknown options: so `send -t -5` (a value that
    // begins with a dash is no value) names the missing report type.
    if (!CheckReportType())
        return false;
    const QString unknown = FindUnknownOption();
    if (!unknown.isEmpty()) {
        VSO_LOG("vso_report", DBG_FATAL, "CReporterCmd::IsCorrect",
                "Reporter command line argument [%s] is unknown.", EscapeLogText(unknown).constData());
        PrintUsage();
        return false;
    }
    if (!CheckSimultaneousUsage())
        return false;
    // Leaving the option out is fine, but giving it with an empty value is refused by
    // CheckFilePath.
    if (IsOptionPresent(OPT_DATA_PATH) && !CheckFilePath(GetOptionValue(OPT_DATA_PATH)))
        return false;
    return true;
}

bool CReporterCmd::CheckReportType() const
{
    // A missing option and an empty value end in the same message, so the user is told to supply
    // the type in both cases.
    const QString value = IsOptionPresent(OPT_REPORT_TYPE) ? GetOptionValue(OPT_REPORT_TYPE) : QString();
    if (value.isEmpty()) {
        VSO_LOG("vso_report", DBG_FATAL, "CReporterCmd::CheckReportType", "Reporter needs %s command line argument.",
                "--report-type");
        return false;
    }
    bool ok = false;
    // QString::toInt accepts surrounding white space and a sign, and fails outside 32 bits.
    value.toInt(&ok, 10);
    // "12x", "0x10" and "2147483648" fail; "-5" would convert, since the sign is allowed. The
    // number itself is dropped, and CReporter::FillReport converts the text again in the same way.
    if (!ok) {
        VSO_LOG("vso_report", DBG_FATAL, "CReporterCmd::CheckReportType", "Report type number [%s] is incorrect.",
                EscapeLogText(value).constData());
        return false;
    }
    return true;
}

// An early check that lets the run stop before any host data is collected. The file can still
// change afterwards, so CReporter::ReadDataFile has its own refusal path.
bool CReporterCmd::CheckFilePath(const QString& path) const
{
    // What the log echoes to standard output goes to standard error as well:
    // a run that refuses its data file is not to read as a success.
    if (path.isEmpty() || !QFile::exists(path)) {
        const QByteArray shown = EscapeLogText(path);
        VSO_LOG("vso_report", DBG_FATAL, "CReporterCmd::CheckFilePath", "Invalid file path: [%s]", shown.constData());
        std::fprintf(stderr, "Invalid file path: [%s]\n", shown.constData());
        return false;
    }
    // QFile::exists is also true for a directory, so existence alone is not enough; an empty
    // reason means the file can be used.
    const QString why = DataFile::Refusal(path);
    if (why.isEmpty())
        return true;
    const QByteArray line = EscapeLogText(DataFile::RefusalLine(path, why));
    VSO_LOG("vso_report", DBG_FATAL, "CReporterCmd::CheckFilePath", "%s", line.constData());
    std::fprintf(stderr, "%s\n", line.constData());
    return false;
}

bool CReporterCmd::IsKnownOption(const QString& item)
{
    for (const OptionPair* option : kAllOptions)
        if (item == option->first || item == option->second)
            return true;
    return false;
}

// Looks only at items with a leading dash, so a stray word passes, while a value such as "-bob" is
// reported as an option. An empty result can only mean that nothing was found, as a reported item
// holds at least the dash.
QString CReporterCmd::FindUnknownOption() const
{
    for (const QString& item : m_pCmdLine->items())
        if (item.startsWith(QLatin1Char('-')) && !IsKnownOption(item))
            return item;
    return QString();
}

// False means the work is done and nothing is to be sent. Any other word gives true, which is why
// IsCorrect has to refuse unknown actions first.
bool CReporterCmd::ProcessAction() const
{
    if (m_qsAction.isEmpty() || m_qsAction == QLatin1String("info")) {
        PrintUsage();
        return false;
    }
    if (m_qsAction == QLatin1String("version")) {
        PrintVersion();
        return false;
    }
    return true;
}

void CReporterCmd::PrintUsage() const
{
    std::printf("%s", kUsage);
    std::fflush(stdout);
}

void CReporterCmd::PrintVersion() const
{
    std::printf("Version: %s\n", VersionText().toUtf8().constData());
    std::fflush(stdout);
}

bool CReporterCmd::IsOptionPresent(const OptionPair& option) const
{
    return m_pCmdLine->hasKey(option.first) || m_pCmdLine->hasKey(option.second);
}

QString CReporterCmd::GetOptionValue(const OptionPair& option) const
{
    // The long spelling wins: "--report-type 3 -t 5" gives "3". The short one is asked when the
    // long one is absent or its value is empty.
    const QString value = m_pCmdLine->getValue(option.first);
    return value.isEmpty() ? m_pCmdLine->getValue(option.second) : value;
}

bool CReporterCmd::AreOptionsPresent(const OptionPair& a, const OptionPair& b) const
{
    // When the second pair lacks a spelling, the question changes: it asks whether both spellings
    // of the first option were given. Otherwise each option has to be present in either spelling.
    if (b.first.isEmpty() || b.second.isEmpty())
        return m_pCmdLine->hasKey(a.first) && m_pCmdLine->hasKey(a.second);
    return IsOptionPresent(a) && IsOptionPresent(b);
}
