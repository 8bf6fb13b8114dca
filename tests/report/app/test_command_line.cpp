// Key and value lookups of the command-line word list.
#include <gtest/gtest.h>

#include "CCommandLine.h"
#include "CReporterCmd.h"

#include <vector>

namespace {

// argc comes from the vector's size and argv from its data, so a row's words reach CCommandLine in
// the shape main() would pass them, the program path at index 0.
CCommandLine FromWords(std::vector<const char*> words)
{
    return CCommandLine(static_cast<int>(words.size()), const_cast<char**>(words.data()));
}

TEST(CommandLine, SplitsTextAtRunsOfWhiteSpace)
{
    // Blanks stand before, between and after the two words, so splitting at single characters
    // would give empty items and fail the comparison.
    CCommandLine line(QStringLiteral("   first \t  second  \n"));
    EXPECT_EQ(line.items(), QStringList({"first", "second"}));
}

TEST(CommandLine, ValueLookupRules)
{
    struct Row {
        std::vector<const char*> words;
        const char* key;
        const char* value;
        bool has;
    };
    const Row rows[] = {
        {{"prog", "-t", "5"}, "-t", "5", true},
        {{"prog", "-t", "5", "-t", "6"}, "-t", "6", true},   // last occurrence wins
        {{"prog", "-t"}, "-t", "", true},                    // key is the last word
        {{"prog", "-t", "-5"}, "-t", "", true},              // a dash word is no value
        {{"prog", "-t", "--x"}, "-t", "", true},
        {{"-t", "5"}, "-t", "", false},                      // index 0 is the program path only
        {{"prog", "a", "b"}, "-t", "", false},
        {{"prog", "-T", "5"}, "-t", "", false},              // case-sensitive
    };
    // An empty value has two meanings, so every row checks both calls: {"prog", "-t"} gives ""
    // with hasKey true, {"prog", "a", "b"} gives "" with hasKey false.
    for (const Row& r : rows) {
        CCommandLine line = FromWords(r.words);
        EXPECT_EQ(line.getValue(r.key), QString(r.value)) << r.key;
        EXPECT_EQ(line.hasKey(r.key), r.has) << r.key;
    }
}

TEST(ReporterCmd, LongSpellingValueWinsOverShort)
{
    // One option is given under both its spellings with different values, 5 and 7, so the result
    // shows which spelling is preferred.
    std::vector<const char*> argv = {"vso_report", "send", "-t", "5", "--report-type", "7"};
    CReporterCmd cmd(static_cast<int>(argv.size()), const_cast<char**>(argv.data()));
    EXPECT_EQ(cmd.GetOptionValue(CReporterCmd::OPT_REPORT_TYPE), "7");
    EXPECT_TRUE(cmd.IsOptionPresent(CReporterCmd::OPT_REPORT_TYPE));
    EXPECT_FALSE(cmd.IsOptionPresent(CReporterCmd::OPT_PROXY));
}

TEST(ReporterCmd, ProxyFlagTakesNoValue)
{
    // If -x took the next word as its value, -u would be swallowed and "bob" would not be found as
    // the user name.
    std::vector<const char*> argv = {"vso_report", "send", "-t", "5", "-x", "-u", "bob"};
    CReporterCmd cmd(static_cast<int>(argv.size()), const_cast<char**>(argv.data()));
    EXPECT_TRUE(cmd.IsCorrect());
    EXPECT_TRUE(cmd.IsOptionPresent(CReporterCmd::OPT_PROXY));
    EXPECT_EQ(cmd.GetOptionValue(CReporterCmd::OPT_USER_NAME), "bob");
}

} // namespace
