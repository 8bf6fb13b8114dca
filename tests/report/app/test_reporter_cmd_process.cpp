// The command line, run as the real program: argument vectors against the
// exit code and what the program prints.
#include <gtest/gtest.h>

#include "platform/process/Process.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <regex>
#include <string>
#include <vector>

namespace {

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

struct RunOutcome {
    int exitCode = -1;
    std::string out;
};

class ReporterCmdProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vso_cmd_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        // Keep the program's logs inside the test's folder.
        setenv("VSO_SYSTEM_LOG_DIR", m_dir.c_str(), 1);
        setenv("XDG_DATA_HOME", (m_dir + "/data").c_str(), 1);
        unsetenv("VSO_LOGGING_OPTS");
        // No report server: a send that passes validation fails at once.
        setenv("VSO_REPORT_ENDPOINTS", ",", 1);
        setenv("VSO_REGISTRY_DIR", (m_dir + "/registry").c_str(), 1);
        // An empty host: the command line is under test here, not how fast this
        // machine's own facts and disks are read.
        const std::string host = m_dir + "/host";
        ASSERT_EQ(mkdir(host.c_str(), 0700), 0) << host;
        setenv("VSO_HOST_ROOT", host.c_str(), 1);
    }
    void TearDown() override
    {
        platform::ProcessResult r;
        platform::RunProcess("/bin/rm", {"rm", "-rf", m_dir}, 10000, &r);
    }

    RunOutcome RunReport(std::vector<std::string> args)
    {
        args.insert(args.begin(), "vso_report");
        platform::ProcessResult r;
        EXPECT_TRUE(platform::RunProcess(VSO_REPORT_BIN, args, 60000, &r));
        EXPECT_TRUE(r.finished);
        return {r.exitCode, r.output};
    }

    std::string m_dir;
};

struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* expected;  // exact stdout when `exact`, else a text the output must contain
    bool exact;
    bool usageFollows = false;  // the usage text ends the output, after `expected`
};

const std::vector<Case>& Cases()
{
    static const std::vector<Case> cases = {
        {"NoAction", {}, 0, kUsage, true},
        {"Info", {"info"}, 0, kUsage, true},
        {"InfoIgnoresOptions", {"info", "--bogus"}, 0, kUsage, true},
        {"Version", {"version"}, 0, "Version: 5.0.8516.423475\n", true},
        {"VersionIgnoresOptions", {"version", "-t", "x"}, 0, "Version: 5.0.8516.423475\n", true},
        {"UpperCaseActionUnknown", {"INFO"}, 1, "Reporter command [INFO] is unknown.\n", false, true},
        {"MixedCaseActionUnknown", {"Send"}, 1, "Reporter command [Send] is unknown.\n", false, true},
        {"HelpIsAnUnknownAction", {"--help"}, 1, "Reporter command [--help] is unknown.\n", false, true},
        {"ShortHelpIsAnUnknownAction", {"-h"}, 1, "Reporter command [-h] is unknown.\n", false, true},
        {"SendNeedsType", {"send"}, 1, "Reporter needs --report-type command line argument.\n", false},
        // A value that begins with a dash is no value: the report type is missing, and
        // that is checked before unknown options (-5 is one).
        {"DashValueIsNoValue", {"send", "-t", "-5"}, 1, "Reporter needs --report-type command line argument.\n",
         false},
        {"MissingTypeBeforeUnknownOption", {"send", "--bogus"}, 1,
         "Reporter needs --report-type command line argument.\n", false},
        {"BadTypeBeforeUnknownOption", {"send", "--type", "5", "-t", "x"}, 1, "Report type number [x] is incorrect.\n",
         false},
        {"TypeNotANumber", {"send", "-t", "1x"}, 1, "Report type number [1x] is incorrect.\n", false},
        {"TypeOutOfRange", {"send", "-t", "12345678901"}, 1, "Report type number [12345678901] is incorrect.\n", false},
        {"LongSpellingWins", {"send", "-t", "x", "--report-type", "7", "--bogus"}, 1,
         "Reporter command line argument [--bogus] is unknown.\n", false, true},
        {"UnknownOptionAsValue", {"send", "-t", "5", "-u", "-bob"}, 1,
         "Reporter command line argument [-bob] is unknown.\n", false, true},
        {"EqualsFormUnknown", {"send", "-t", "5", "--report-type=5"}, 1,
         "Reporter command line argument [--report-type=5] is unknown.\n", false, true},
        {"DataPathWithoutValue", {"send", "-t", "5", "-d"}, 1, "Invalid file path: []\n", false},
        {"DataPathMissing", {"send", "-t", "5", "-d", "/nonexistent/file"}, 1,
         "Invalid file path: [/nonexistent/file]\n", false},
    };
    return cases;
}

class CommandLineTable : public ReporterCmdProcess, public ::testing::WithParamInterface<Case> {};

TEST_P(CommandLineTable, ExitCodeAndOutput)
{
    const Case& c = GetParam();
    RunOutcome run = RunReport(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode);
    if (c.exact)
        EXPECT_EQ(run.out, c.expected);
    else
        EXPECT_NE(run.out.find(c.expected), std::string::npos) << run.out;
    const size_t usage = run.out.find(kUsage);
    if (c.usageFollows) {
        // The reason first, then the usage, which ends the output.
        ASSERT_NE(usage, std::string::npos) << run.out;
        EXPECT_LT(run.out.find(c.expected), usage) << run.out;
        EXPECT_EQ(usage + std::string(kUsage).size(), run.out.size()) << run.out;
    } else if (c.exitCode != 0) {
        EXPECT_EQ(usage, std::string::npos) << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineTable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Accepted command lines get past validation: nothing about the command line is logged.
TEST_F(ReporterCmdProcess, ValidSendLinesPassValidation)
{
    const std::vector<std::vector<std::string>> lines = {
        {"send", "-t", "5"},
        {"send", "--report-type", " 7 "},
        {"send", "-t", "+5", "stray", "words"},
        {"send", "-t", "5", "-x", "-u", "name"},
        {"send", "-t", "5", "-d", VSO_SOURCE_DIR "/CMakeLists.txt", "-e", "a@b.c", "-s", "1.0", "-p", "P"},
    };
    for (const auto& args : lines) {
        RunOutcome run = RunReport(args);
        for (const char* rejected : {"Reporter command", "Reporter needs", "Report type number", "Invalid file path"})
            EXPECT_EQ(run.out.find(rejected), std::string::npos) << run.out;
        // Past validation the reporter ran and, with no server configured, failed.
        EXPECT_EQ(run.exitCode, 9) << run.out;
    }
}

std::string ReadAll(const std::string& path)
{
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

// Command-line text with a terminal escape and a line feed in it, as the action, the
// report type and the data path: in the console and in both logs it is escaped, so no
// escape reaches the terminal and no line is forged.
TEST_F(ReporterCmdProcess, CommandLineTextCannotForgeLinesOrEscapes)
{
    const std::string hostile = "x\x1b[2J\n12:00:00.000 F  /vso_report:1:1/ forged";
    const std::string shown = "x\\x1b[2J\\n12:00:00.000 F  /vso_report:1:1/ forged";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {"action", {hostile}, "Reporter command [" + shown + "] is unknown."},
        {"report type", {"send", "-t", hostile}, "Report type number [" + shown + "] is incorrect."},
        {"unknown option", {"send", "-t", "5", "-" + hostile},
         "Reporter command line argument [-" + shown + "] is unknown."},
        {"data path", {"send", "-t", "5", "-d", "/nonexistent/" + hostile},
         "Invalid file path: [/nonexistent/" + shown + "]"},
    };
    const std::regex stamp(R"(^\d\d:\d\d:\d\d\.\d\d\d [FWIDT]  /)");
    const std::string systemLog = m_dir + "/vessora.log";
    const std::string userLog = m_dir + "/data/Vessora/vessora.log";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(systemLog.c_str());
        std::remove(userLog.c_str());
        const RunOutcome run = RunReport(c.args);
        EXPECT_EQ(run.exitCode, 1) << run.out;
        // The usage after an unknown action or option is the program's own text, not a log line.
        std::string console = run.out;
        if (const size_t usage = console.find(kUsage); usage != std::string::npos)
            console.erase(usage, std::string(kUsage).size());
        for (const auto& [where, text] : {std::pair<std::string, std::string>{"console", console},
                                          {"system log", ReadAll(systemLog)},
                                          {"user log", ReadAll(userLog)}}) {
            SCOPED_TRACE(where);
            EXPECT_NE(text.find(c.line + "\n"), std::string::npos) << text;
            EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
            size_t lines = 0;
            for (size_t start = 0; start < text.size(); ++lines) {
                const size_t end = text.find('\n', start);
                const std::string line = text.substr(start, end - start);
                EXPECT_TRUE(std::regex_search(line, stamp)) << "a line not of the logger's making: " << line;
                start = end == std::string::npos ? text.size() : end + 1;
            }
            EXPECT_GE(lines, 1u);
        }
    }
}

} // namespace
