// The logger inside this process: rule parsing and matching, the line format,
// the kept last error, the header block and the assertion.
#include "LogText.h"
#include "Logging.h"

#include "platform/lasterror/LastError.h"

#include <gtest/gtest.h>

#include "support/TempDir.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Drives one process-wide logger from rule text to finished line and compares the result with
// literal tables. Cases that write entries mostly run in a fixture that clears the logger's rules,
// points both of its file slots at a temp dir and has a callback collect finished lines in a
// vector. A test sets rules, writes an entry, then checks the vector or reads the files back.
// Because the logger and the capture pointer are global state, these tests rely on the set-up and
// tear-down order and can't share a process concurrently. The parser, wildcard, escape and
// throttle tests need no fixture.
struct TempDir : testsupport::TempDir {
    TempDir() : testsupport::TempDir("vso_logging") {}
};

// Reads in binary so sizes and bytes compare exactly as written. A file that can't be opened gives
// an empty string instead of an error, so a missing log shows up as a failed comparison in the
// caller.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The log callback is a bare function pointer that receives only the line, so the vector it fills
// has to be reached through a global. The pointer is set only between SetUp and TearDown;
// CaptureLine dereferences it unchecked.
std::vector<std::string>* g_pCaptured = nullptr;
void CaptureLine(const char* line) { g_pCaptured->push_back(line); }

// Points both log files into a temp dir, turns the console off and captures every
// finished line; the logger's state is put back afterwards.
class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Logger* logger = Logger::Instance();
        // Copies the entire logger before anything below changes it, so that TearDown can undo
        // rules, levels and paths in one assignment. A setting changed above this line would leak
        // into later tests.
        m_saved = *logger;
        logger->m_vecRules.clear();
        // -1 means no global level is in force, which leaves the decision to the rules. Any other
        // value would override them and make the rule tests meaningless.
        logger->m_iGlobalLevel = -1;
        logger->m_iConsoleOutput = 0;
        // Slots 0 and 1 deliberately get the same folder, so both append to one vessora.log and
        // each line lands there twice. Tests that must tell the slots apart move one of them to
        // another folder.
        logger->SetLogDir(0, m_dir.Path().c_str());
        logger->SetLogDir(1, m_dir.Path().c_str());
        // The target has to be in place before the callback is registered, since a line arriving
        // in between would be pushed through a null pointer.
        g_pCaptured = &m_lines;
        SetLogCallback(&CaptureLine);
    }
    void TearDown() override
    {
        // Unhooks in the reverse order of SetUp: the callback goes first, and only then the vector
        // it writes to.
        SetLogCallback(nullptr);
        g_pCaptured = nullptr;
        *Logger::Instance() = m_saved;
    }

    // Replaces the whole rule list rather than adding to it, and goes through the real parser, so
    // rule tests also depend on the parsing behaviour pinned down in LogOptionsParse.
    void UseRules(const std::string& text) { Logger::Instance()->m_vecRules = ParseLogOptions(text); }

    TempDir m_dir;
    std::vector<std::string> m_lines;

private:
    // Holds the state from before SetUp; nothing but SetUp and TearDown should touch it.
    Logger m_saved;
};

// ---------------------------------------------------------------- option text

struct ParseCase {
    const char* name;
    std::string text;
    // Each rule reads kind, pattern, level text. Kinds are 1 file, 2 target, 3 prefix, 4 function,
    // 0 for an empty kind word and -1 for an unknown one. The level stays text here, so an invalid
    // name survives parsing.
    std::vector<LogRule> expected;
};

// The kind runs to the next ':', the pattern to the next '=' and the level to the next ';' or the
// end of the text. Blanks are skipped only in front of a kind word. In "t:a=B;t:c;f:d=E;" the
// second rule finds no '=' before its ';', so its pattern runs on to "c;f:d" and its level is "E".
// After "t:a=B;;" the next kind word is ";t", which is unknown and gives -1.
TEST(LogOptionsParse, SplitsRulesAsWritten)
{
    const ParseCase cases[] = {
        {"empty text", "", {}},
        {"one rule", "t:vso_obj=DBG_NONE;", {{2, "vso_obj", "DBG_NONE"}}},
        {"all eight kind words, leading blanks skipped",
         " \t\r\nfile:a=1;f:b=2;\ntarget:c=3;t:d=4;prefix:e=5;p:f=6;function:g=7;func:h=8;",
         {{1, "a", "1"}, {1, "b", "2"}, {2, "c", "3"}, {2, "d", "4"},
          {3, "e", "5"}, {3, "f", "6"}, {4, "g", "7"}, {4, "h", "8"}}},
        {"empty and unknown kind words are kept", ":x=y;Func:a=b;T:c=d;",
         {{0, "x", "y"}, {-1, "a", "b"}, {-1, "c", "d"}}},
        {"no trimming anywhere", " t : a = B ;", {{-1, " a ", " B "}}},
        {"line end before the end becomes part of the level", "t:a=DBG_NONE\n", {{2, "a", "DBG_NONE\n"}}},
        {"line end before ';' too", "t:a=DBG_NONE\r\n;t:b=DBG_INFO;", {{2, "a", "DBG_NONE\r\n"}, {2, "b", "DBG_INFO"}}},
        {"last rule without ';'", "t:a=B;f:c=D", {{2, "a", "B"}, {1, "c", "D"}}},
        {"double ';' glues to the next kind word", "t:a=B;;t:c=D", {{2, "a", "B"}, {-1, "c", "D"}}},
        {"pattern may hold ':'", "f:C:\\src\\x.cpp=DBG_NONE;", {{1, "C:\\src\\x.cpp", "DBG_NONE"}}},
        {"empty pattern and level", "p:=;", {{3, "", ""}}},
        {"no ':' yields nothing", "t vso_obj DBG_NONE", {}},
        {"no '=' yields nothing", "t:vso_obj DBG_NONE;", {}},
        {"':' as last character stops", "t:a=B;t:", {{2, "a", "B"}}},
        {"missing '=' later keeps the earlier rules", "t:a=B;t:c;f:d=E;", {{2, "a", "B"}, {2, "c;f:d", "E"}}},
        {"missing '=' at the end stops", "t:a=B;t:c", {{2, "a", "B"}}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<LogRule> got = ParseLogOptions(c.text);
        // Fatal on purpose: the loop below indexes both vectors by the same i and would read past
        // the end of the shorter one.
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].m_iKind, c.expected[i].m_iKind) << "rule " << i;
            EXPECT_EQ(got[i].m_sPattern, c.expected[i].m_sPattern) << "rule " << i;
            EXPECT_EQ(got[i].m_sLevel, c.expected[i].m_sLevel) << "rule " << i;
        }
    }
}

// The second argument is what comes back for an unknown name. 77 lies outside the real values -1
// to 4, so a fallback can't be mistaken for a match, in particular not for DBG_NONE, which is -1.
// Case and surrounding blanks count, so "DBG_INFO " falls back.
TEST(LogOptionsParse, LevelNamesAreExact)
{
    const struct {
        const char* name;
        int expected;
    } cases[] = {
        {"DBG_FATAL", 0}, {"DBG_WARNING", 1}, {"DBG_INFO", 2},    {"DBG_DEBUG", 3},  {"DBG_TRACE", 4},
        {"DBG_NONE", -1}, {"dbg_fatal", 77},  {"DBG_INFO ", 77},  {" DBG_INFO", 77}, {"DBG_NONE\n", 77},
        {"", 77},         {"2", 77},          {"DBG_FATALX", 77},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseLogLevel(c.name, 77), c.expected) << '"' << c.name << '"';
}

// '*' stands for any run including an empty one, '?' for exactly one character, and the pattern
// must cover the subject from end to end. "abcbd" against "a*bd" needs '*' to take "bc", because
// the first 'b' is not followed by 'd'; a matcher that settles for the first 'b' would fail here.
// A null matches only another null, not even "*".
TEST(LogWildcard, MatchesWholeSubject)
{
    const struct {
        const char* subject;
        const char* pattern;
        bool expected;
    } cases[] = {
        {"abc", "abc", true},
        {"abc", "ABC", false},
        {"abc", "ab", false},
        {"ab", "abc", false},
        {"abc", "a?c", true},
        {"ac", "a?c", false},
        {"", "?", false},
        {"", "", true},
        {"a", "", false},
        {"", "*", true},
        {"", "***", true},
        {"abc", "*", true},
        {"abc", "a*", true},
        {"abc", "*c", true},
        {"abc", "*b", false},
        {"abcbd", "a*bd", true},
        {"abcbc", "a*bd", false},
        {"mississippi", "m*iss*ppi", true},
        {"mississippi", "m*iss*ppx", false},
        {"aaa", "a*a*a*a", false},
        {"x.cpp", "*.cpp**", true},
        {"CBaseNode::saveToFile", "CBaseNode::*", true},
        {".\\CBaseNode.cpp", "CBaseNode.cpp", false},
        {".\\CBaseNode.cpp", "*CBaseNode*", true},
        {nullptr, nullptr, true},
        {nullptr, "*", false},
        {"a", nullptr, false},
    };
    // Nulls are replaced for the failure message because streaming a null char pointer is
    // undefined.
    for (const auto& c : cases)
        EXPECT_EQ(WildcardMatch(c.subject, c.pattern), c.expected)
            << (c.subject ? c.subject : "(null)") << " ~ " << (c.pattern ? c.pattern : "(null)");
}

// ---------------------------------------------------------------- filtering

struct Entry {
    // File and function may be null, as for an entry without a source position. A file rule then
    // can't match, not even with the pattern "*".
    const char* file;
    const char* function;
    const char* prefix;
    const char* category;
    // The last digit is the level proper and the tens digit a mark, where 1 stands for a Qt
    // message. So 12 is compared with a threshold as 2, and 11 as 1.
    int level;
};

// The starting point for the filter cases. The helpers below take it by value and change one field
// of the copy, so they can be nested and this constant stays as it is.
const Entry kBaseNodeFatal{".\\CBaseNode.cpp", "CBaseNode::saveToFile", "", "vso_obj", DBG_FATAL};
Entry WithLevel(Entry e, int level)
{
    e.level = level;
    return e;
}
Entry WithFile(Entry e, const char* file)
{
    e.file = file;
    return e;
}
Entry WithCategory(Entry e, const char* category)
{
    e.category = category;
    return e;
}

struct FilterCase {
    const char* name;
    const char* rules;
    Entry entry;
    bool written;
};

// The first rule of a known kind whose pattern matches decides, and an entry no rule matches is
// written. With "f:*CBaseNode*=DBG_WARNING;t:*=DBG_NONE;" an info entry (2) from CBaseNode stops
// at the file rule and is dropped because 2 > 1. Another file falls through to the catch-all,
// whose -1 is below even DBG_FATAL (0). A matching rule with an unknown level name also ends the
// search, but lets the entry through.
TEST_F(LoggingTest, RulesDecideWhatIsWritten)
{
    const FilterCase cases[] = {
        {"no rules: every level passes", "", WithLevel(kBaseNodeFatal, DBG_TRACE), true},
        {"no rules: even level 9", "", WithLevel(kBaseNodeFatal, 9), true},
        {"target NONE silences its category", "t:vso_obj=DBG_NONE;", kBaseNodeFatal, false},
        {"target NONE leaves others at 1024", "t:vso_obj=DBG_NONE;",
         WithLevel(WithCategory(kBaseNodeFatal, "cmn_utils"), DBG_TRACE), true},
        {"threshold is inclusive", "t:vso_obj=DBG_WARNING;", WithLevel(kBaseNodeFatal, DBG_WARNING), true},
        {"above the threshold is dropped", "t:vso_obj=DBG_WARNING;", WithLevel(kBaseNodeFatal, DBG_INFO), false},
        {"file rule first: its file up to W", "f:*CBaseNode*=DBG_WARNING;t:*=DBG_NONE;",
         WithLevel(kBaseNodeFatal, DBG_WARNING), true},
        {"file rule first: its file not above W", "f:*CBaseNode*=DBG_WARNING;t:*=DBG_NONE;",
         WithLevel(kBaseNodeFatal, DBG_INFO), false},
        {"file rule first: other files by the catch-all", "f:*CBaseNode*=DBG_WARNING;t:*=DBG_NONE;",
         WithFile(kBaseNodeFatal, ".\\CReporter.cpp"), false},
        {"catch-all first wins", "t:*=DBG_NONE;f:*CBaseNode*=DBG_WARNING;", kBaseNodeFatal, false},
        {"bare file name misses the leading .\\", "f:CBaseNode.cpp=DBG_NONE;", kBaseNodeFatal, true},
        {"file pattern with .\\ matches", "f:.\\CBaseNode.cpp=DBG_NONE;", kBaseNodeFatal, false},
        {"full Windows path pattern", "f:C:\\src\\report\\CBaseNode.cpp=DBG_NONE;",
         WithFile(kBaseNodeFatal, "C:\\src\\report\\CBaseNode.cpp"), false},
        {"full path pattern with wildcard", "f:/work/*/CBaseNode.cpp=DBG_NONE;",
         WithFile(kBaseNodeFatal, "/work/main/report/CBaseNode.cpp"), false},
        {"file rules are case-sensitive", "f:*cbasenode*=DBG_NONE;", kBaseNodeFatal, true},
        {"func matches Class::Method", "func:CBaseNode::*=DBG_NONE;", kBaseNodeFatal, false},
        {"func does not match the printed short name", "func:saveToFile=DBG_NONE;", kBaseNodeFatal, true},
        {"function long word", "function:*::saveToFile=DBG_NONE;", kBaseNodeFatal, false},
        {"prefix rule with empty pattern matches the empty prefix", "p:=DBG_NONE;", kBaseNodeFatal, false},
        {"trailing line end makes the level unknown", "t:vso_obj=DBG_NONE\n", kBaseNodeFatal, true},
        {"space before ';' makes the level unknown", "t:vso_obj=DBG_NONE ;", kBaseNodeFatal, true},
        {"unknown level still ends the search", "t:vso_obj=BOGUS;t:*=DBG_NONE;",
         WithLevel(kBaseNodeFatal, DBG_TRACE), true},
        {"space before ':' makes the kind unknown", "target :vso_obj=DBG_NONE;", kBaseNodeFatal, true},
        {"unknown kind is skipped, later rules apply", "x:vso_obj=DBG_NONE;t:vso_obj=DBG_NONE;", kBaseNodeFatal,
         false},
        {"empty kind never matches", ":*=DBG_NONE;", kBaseNodeFatal, true},
        {"text without ':' or '=' gives no rules", "t vso_obj DBG_NONE", kBaseNodeFatal, true},
        {"Qt level compares its level proper", "t:vso_obj=DBG_WARNING;", WithLevel(kBaseNodeFatal, 12), false},
        {"Qt level within threshold", "t:vso_obj=DBG_WARNING;", WithLevel(kBaseNodeFatal, 11), true},
        {"file rule never matches a missing file", "f:*=DBG_NONE;", WithFile(kBaseNodeFatal, nullptr), true},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.name);
        UseRules(c.rules);
        // Without this the count would include lines from earlier cases, and the check for exactly
        // one or zero lines would fail.
        m_lines.clear();
        WriteLogEntry(c.entry.file, 7, c.entry.function, c.entry.prefix, c.entry.category, c.entry.level, "probe");
        EXPECT_EQ(m_lines.size(), c.written ? 1u : 0u);
    }
}

// The global level wins in both directions: the warning is written although the catch-all rule
// would drop it, and the info entry is dropped by the level itself.
TEST_F(LoggingTest, GlobalLevelOverridesRulesUntilReset)
{
    UseRules("t:*=DBG_NONE;");
    Logger::Instance()->SetLogLevel(DBG_WARNING);
    WriteLogEntry(".\\a.cpp", 1, "A::B", "", "vso_obj", DBG_WARNING, "kept");
    WriteLogEntry(".\\a.cpp", 1, "A::B", "", "vso_obj", DBG_INFO, "dropped");
    // Going back to -1 brings the untouched rules into force again, so now even a fatal entry is
    // dropped.
    Logger::Instance()->SetLogLevel(-1);
    WriteLogEntry(".\\a.cpp", 1, "A::B", "", "vso_obj", DBG_FATAL, "dropped by rule");
    ASSERT_EQ(m_lines.size(), 1u);
    EXPECT_NE(m_lines[0].find("kept"), std::string::npos);
}

// ---------------------------------------------------------------- line format

std::string Ids(const char* category)
{
    // Builds the id part of a line: process id in decimal, thread id in hex. With both ids at 500,
    // the category "Std" gives "/Std:500:1f4/ ". The thread id is the caller's, so this must run
    // on the same thread that writes the entry.
    std::ostringstream tid;
    tid << std::hex << gettid();
    return std::string("/") + category + ":" + std::to_string(getpid()) + ":" + tid.str() + "/ ";
}

struct FormatCase {
    const char* name;
    const char* file;
    const char* function;
    const char* prefix;
    int level;
    std::string expected;  // everything after the time
};

// The expected texts show how each part is derived. The prefix sits between two blanks, so an
// empty one leaves the two spaces after the tag. The source part keeps what follows the last "::"
// of the function and the last '/' or '\' of the file, and appears only when both are given and
// the entry isn't a Qt message. Level 17 is Qt mark 1 with level 7, hence "QT: O(7)".
TEST_F(LoggingTest, LineFormat)
{
    const std::string ids = Ids("vso_obj");
    const FormatCase cases[] = {
        {"fatal, two spaces after the tag", ".\\report\\CBaseNode.cpp", "CBaseNode::saveToFile", "", 0,
         "F  " + ids + "{saveToFile @ CBaseNode.cpp:42} msg 5\n"},
        {"warning", ".\\a.cpp", "A::B", "", 1, "W  " + ids + "{B @ a.cpp:42} msg 5\n"},
        {"info", ".\\a.cpp", "A::B", "", 2, "I  " + ids + "{B @ a.cpp:42} msg 5\n"},
        {"debug", ".\\a.cpp", "A::B", "", 3, "D  " + ids + "{B @ a.cpp:42} msg 5\n"},
        {"trace", ".\\a.cpp", "A::B", "", 4, "T  " + ids + "{B @ a.cpp:42} msg 5\n"},
        {"other level", ".\\a.cpp", "A::B", "", 7, "O(7)  " + ids + "{B @ a.cpp:42} msg 5\n"},
        {"Qt message: mark, no source part", ".\\a.cpp", "A::B", "", 12, "QT: I  " + ids + "msg 5\n"},
        {"Qt message with other level", ".\\a.cpp", "A::B", "", 17, "QT: O(7)  " + ids + "msg 5\n"},
        {"mark 2 is not Qt", ".\\a.cpp", "A::B", "", 21, "W  " + ids + "{B @ a.cpp:42} msg 5\n"},
        {"slash path, plain function", "/home/u/src/x.cpp", "Free", "", 0, "F  " + ids + "{Free @ x.cpp:42} msg 5\n"},
        {"mixed separators", "c:\\windows\\temp\\/y.cpp", "N::C::M", "", 0, "F  " + ids + "{M @ y.cpp:42} msg 5\n"},
        {"no file: no source part", nullptr, "A::B", "", 0, "F  " + ids + "msg 5\n"},
        {"no function: no source part", ".\\a.cpp", nullptr, "", 0, "F  " + ids + "msg 5\n"},
        {"prefix sits between tag and ids", ".\\a.cpp", "A::B", "px", 0, "F px " + ids + "{B @ a.cpp:42} msg 5\n"},
    };
    // The time varies, so only its shape is checked. "hh:mm:ss.mmm" plus one blank is 13
    // characters, which is where the exact comparison below starts.
    const std::regex time(R"(^\d\d:\d\d:\d\d\.\d\d\d )");
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_lines.clear();
        WriteLogEntry(c.file, 42, c.function, c.prefix, "vso_obj", c.level, "msg %d", 5);
        ASSERT_EQ(m_lines.size(), 1u);
        const std::string& line = m_lines[0];
        // substr throws when the start lies beyond the end, so a shorter line has to stop the test
        // here.
        ASSERT_GE(line.size(), 13u);
        EXPECT_TRUE(std::regex_search(line, time)) << line;
        EXPECT_EQ(line.substr(13), c.expected);
    }
}

// This entry point takes no file, line or function, yet formats its arguments and goes through the
// same id and tag layout. Only the braces part is left out.
TEST_F(LoggingTest, NoSourceEntryHasNoSourcePart)
{
    WriteLogEntryNoSource("", "Std", DBG_INFO, "value %s", "x");
    ASSERT_EQ(m_lines.size(), 1u);
    EXPECT_EQ(m_lines[0].substr(13), "I  " + Ids("Std") + "value x\n");
}

// The limit applies to the whole line, whichever part is too long: 4095 bytes including the line
// end. The function case works because its name has no "::", so nothing of it is shortened before
// the cut.
TEST_F(LoggingTest, LongTextIsCutBeforeTheLineEnd)
{
    const std::string big(5000, 'x');
    const struct {
        const char* name;
        const char* function;
        const char* category;
        const char* message;
    } cases[] = {
        {"long message", "A::B", "cat", big.c_str()},
        {"long category", "A::B", big.c_str(), "m"},
        {"long function", big.c_str(), "cat", "m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_lines.clear();
        WriteLogEntry(".\\a.cpp", 1, c.function, "", c.category, DBG_FATAL, "%s", c.message);
        ASSERT_EQ(m_lines.size(), 1u);
        const std::string& line = m_lines[0];
        EXPECT_EQ(line.size(), 4095u);
        // Index 4094 is the last byte, so this also proves there is no earlier line end.
        EXPECT_EQ(line.find('\n'), 4094u);
        // The last 11 bytes are checked: four of the text, the six of " [cut]" and the line end.
        // Room for the mark is taken from the text, which ends after 4088 bytes.
        EXPECT_EQ(line.substr(4084), "xxxx [cut]\n") << "a cut line is marked";
    }
    // The file gets the same cut lines.
    const std::string file = ReadFile(m_dir.Path() / "vessora.log");
    // Three cases, written to two slots, at 4095 bytes each make 24570. This also shows that lines
    // are appended rather than overwriting one another.
    EXPECT_EQ(file.size(), 2 * 3 * 4095u);  // system and per-user log share the folder here
}

// Decoding replaces malformed bytes with U+FFFD, so a broken sequence doesn't survive the round
// trip. The second check rejects any replacement character outright, which means text that
// legitimately contains U+FFFD would be reported as malformed too.
bool IsWellFormedUtf8(const std::string& s)
{
    const QByteArray bytes(s.data(), static_cast<qsizetype>(s.size()));
    return QString::fromUtf8(bytes).toUtf8() == bytes && !QString::fromUtf8(bytes).contains(QChar::ReplacementCharacter);
}

// A cut line never ends inside a character, wherever the cut falls in it.
TEST_F(LoggingTest, LongTextIsCutAtACharacterBoundary)
{
    const struct {
        const char* name;
        std::string character;
    } cases[] = {
        {"two bytes", "\xC3\xA9"},
        {"three bytes", "\xE2\x82\xAC"},
        {"four bytes", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        // Each extra 'a' moves the characters by one byte against the fixed limit. With shifts
        // from 0 to size - 1, the cut falls at every possible offset inside a character.
        for (size_t shift = 0; shift < c.character.size(); ++shift) {
            SCOPED_TRACE(std::string(c.name) + ", shifted by " + std::to_string(shift));
            std::string text(shift, 'a');
            while (text.size() < 5000)
                text += c.character;
            m_lines.clear();
            WriteLogEntry(".\\a.cpp", 1, "A::B", "", "cat", DBG_FATAL, "%s", text.c_str());
            ASSERT_EQ(m_lines.size(), 1u);
            const std::string& line = m_lines[0];
            ASSERT_EQ(line.back(), '\n');
            EXPECT_LE(line.size(), 4095u);
            // At most size - 1 bytes may be given up to reach a boundary. For a four-byte
            // character the line is therefore 4092 to 4095 bytes long.
            EXPECT_GT(line.size(), 4095u - c.character.size()) << "no more than one character is lost";
            EXPECT_TRUE(IsWellFormedUtf8(line));
        }
    }
}

TEST(LogText, ControlCharactersAreEscaped)
{
    const struct {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text stays", "status=OK;id=7 \xC3\xA9\\", "status=OK;id=7 \xC3\xA9\\"},
        {"line ends and tab", "a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
        {"escape and bell", "\x1B[2J\x07", "\\x1b[2J\\x07"},
        {"NUL-free C0 and DEL", std::string("\x01\x1F\x7F"), "\\x01\\x1f\\x7f"},
        {"C1 control", "\xC2\x9B" "31m", "\\u009b31m"},
        {"no-break space is no control", "\xC2\xA0", "\xC2\xA0"},
        {"bytes outside UTF-8", "\xFF\xC3", "\\xff\\xc3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EscapeLogText(std::string_view(c.in)), c.out);
    }
    // The QString overload has to escape the same way; otherwise the text after the line end would
    // look like an entry of its own.
    EXPECT_EQ(EscapeLogText(QStringLiteral("id\n12:00:00.000 F forged")).toStdString(), "id\\n12:00:00.000 F forged");
}

// Whatever a caller passes on, each entry is one line of the logger's making: the
// writer escapes what the caller did not, and what it did stays as it was.
TEST_F(LoggingTest, EveryEntryIsOneLine)
{
    const struct {
        const char* name;
        const char* format;
        std::string argument;
        // What must stand after the source part. Line ends at the very end of the message are
        // dropped, while those inside it are escaped: "Host: h\r\n\r\n" ends as "Host: h".
        std::string message;
    } cases[] = {
        {"a head passed on raw", "head = \n%s", "POST /x HTTP/1.1\r\nHost: h\r\n\r\n",
         "head = \\nPOST /x HTTP/1.1\\r\\nHost: h"},
        {"a forged line and a terminal escape", "[%s] is unknown.", "x\x1B[2J\n12:00:00.000 F  forged",
         "[x\\x1b[2J\\n12:00:00.000 F  forged] is unknown."},
        {"the format's own line end goes", "Xml model error: %s!\n", "e", "Xml model error: e!"},
        {"text escaped already stays as it is", "%s", "a\\nb \\x1b", "a\\nb \\x1b"},
        {"escaped past the cut, still one line", "%s", std::string(3000, 'x') + std::string(2000, '\n') + "y",
         std::string(3000, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_lines.clear();
        // The formats are the table's literals.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        WriteLogEntry(".\\a.cpp", 1, "A::B", "", "cat", DBG_FATAL, c.format, c.argument.c_str());
#pragma GCC diagnostic pop
        ASSERT_EQ(m_lines.size(), 1u);
        const std::string& line = m_lines[0];
        // The first line end must also be the last character, so the entry can't spread over two
        // lines.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        EXPECT_EQ(line.find_first_of("\r\x1B"), std::string::npos) << line;
        // The message starts right after the source part, which ends in the first "} " of the
        // line. Nothing before it contains that pair, so braces in a message would do no harm.
        const size_t start = line.find("} ") + 2;
        // Only the last case reaches the limit: 2000 line ends grow to 4000 characters when
        // escaped, on top of 3000 'x'. Its tail then depends on where the cut falls, so only the
        // 3000 leading characters are compared.
        if (line.size() < 4095u)
            EXPECT_EQ(line.substr(start, line.size() - 1 - start), c.message);
        else
            EXPECT_EQ(line.substr(start, 3000), c.message) << "the text is kept up to the cut";
    }
}

// Both writes happen while stdout is captured, so the second one would show up if switching the
// console off had no effect. The callback receives both lines either way, and the first one serves
// as the expected output, line end included.
TEST_F(LoggingTest, ConsoleGetsTheWholeLineOnly)
{
    Logger::Instance()->SetConsoleOutput(1);
    testing::internal::CaptureStdout();
    WriteLogEntry(".\\a.cpp", 3, "A::B", "", "vso_report", DBG_FATAL, "to the console");
    Logger::Instance()->SetConsoleOutput(0);
    WriteLogEntry(".\\a.cpp", 4, "A::B", "", "vso_report", DBG_FATAL, "not to the console");
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(m_lines.size(), 2u);
    EXPECT_EQ(out, m_lines[0]);
}

TEST_F(LoggingTest, BothFilesGetEachLine)
{
    TempDir user;
    // Moves only slot 1 to its own folder, so that each file can be checked separately; in the
    // shared folder every line would appear twice.
    Logger::Instance()->SetLogDir(1, user.Path().c_str());
    WriteLogEntry(".\\a.cpp", 3, "A::B", "", "vso_report", DBG_FATAL, "one");
    WriteLogEntry(".\\a.cpp", 4, "A::B", "", "vso_report", DBG_FATAL, "two");
    ASSERT_EQ(m_lines.size(), 2u);
    const std::string expected = m_lines[0] + m_lines[1];
    EXPECT_EQ(ReadFile(m_dir.Path() / "vessora.log"), expected);
    EXPECT_EQ(ReadFile(user.Path() / "vessora.log"), expected);
    EXPECT_EQ(std::string(Logger::Instance()->GetLogFilePath(1)), (user.Path() / "vessora.log").string());
}

TEST_F(LoggingTest, OverlongLogPathMeansNoLog)
{
    // With the leading slash the folder name has 1021 characters, before the file name is added.
    // The slot must then report an empty path instead of a shortened one, which would name some
    // other place, and the entry must still reach the callback.
    const std::string longDir = "/" + std::string(1020, 'd');
    Logger::Instance()->SetLogDir(0, longDir.c_str());
    EXPECT_STREQ(Logger::Instance()->GetLogFilePath(0), "");
    WriteLogEntry(".\\a.cpp", 3, "A::B", "", "vso_report", DBG_FATAL, "still delivered");
    EXPECT_EQ(m_lines.size(), 1u);
}

// ---------------------------------------------------------------- last error

TEST_F(LoggingTest, LastErrorAndErrnoSurviveEveryCall)
{
    // A missing log folder makes the open inside fail with its own errno.
    Logger::Instance()->SetLogDir(0, (m_dir.Path() / "missing").c_str());
    UseRules("t:quiet=DBG_NONE;");
    LogThrottle throttle(5);
    // Covers the early way out of a filtered entry as well as the full write, since each route
    // through the logger has to put both values back. Code that logs between a failing call and
    // its error check relies on this.
    const struct {
        const char* name;
        std::function<void()> call;
    } cases[] = {
        {"written entry", [] { WriteLogEntry(".\\a.cpp", 1, "A::B", "", "loud", DBG_FATAL, "x"); }},
        {"filtered entry", [] { WriteLogEntry(".\\a.cpp", 1, "A::B", "", "quiet", DBG_FATAL, "x"); }},
        {"entry without source", [] { WriteLogEntryNoSource("", "loud", DBG_FATAL, "x"); }},
        {"finished line", [] { OutputLogLine("direct\n", nullptr); }},
        {"header", [] { WriteLogHeader(); }},
        {"throttle", [&throttle] { throttle.Allow(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both marker values are set again immediately before each call. EDOM is a maths error
        // that file access doesn't produce, so the failed open inside would be noticed by its
        // different errno.
        platform::SetLastError(0x1234);
        errno = EDOM;
        c.call();
        EXPECT_EQ(platform::GetLastError(), 0x1234u);
        EXPECT_EQ(errno, EDOM);
    }
}

// ---------------------------------------------------------------- header, throttle, assertion

TEST_F(LoggingTest, HeaderBlockGoesToBothFiles)
{
    TempDir user;
    Logger::Instance()->SetLogDir(1, user.Path().c_str());
    WriteLogHeader();
    std::string stars;
    for (int i = 0; i < 34; ++i)
        stars += "* ";
    // The star rows are made into a pattern by escaping every '*'. The line breaks inside the raw
    // strings are part of the expected text, so indenting those lines would break the match. Date
    // and time are matched by shape only, the rest literally.
    const std::string expected = "^" + std::regex_replace(stars, std::regex(R"(\*)"), R"(\*)") +
                                 "\n"
                                 R"(\* Vessora Virtualization System Log File
\*
\* Product information Vessora Hub/Station \(runtime switch\)
\* Build information 5\.0\.8516\.423475 Wed, 08 Jul 2009 03:00:07
\*
\* \d\d-\d\d-\d{4}
\* \d\d:\d\d:\d\d\.\d\d\d
\*
\* Operating System Windows
)" + std::regex_replace(stars, std::regex(R"(\*)"), R"(\*)") +
                                 "\n\n$";
    const std::regex header(expected);
    // regex_match has to cover the whole file, so a second header or a stray entry would fail
    // here.
    EXPECT_TRUE(std::regex_match(ReadFile(m_dir.Path() / "vessora.log"), header));
    EXPECT_TRUE(std::regex_match(ReadFile(user.Path() / "vessora.log"), header));
    // The header goes to the files without passing through the line callback.
    EXPECT_TRUE(m_lines.empty());
}

TEST(LogThrottleTest, PassesOncePerPeriod)
{
    // The first call passes without any waiting, and the next two fall well inside the hour, so
    // the outcome doesn't depend on how fast the test runs.
    LogThrottle hourly(3600);
    EXPECT_TRUE(hourly.Allow());
    EXPECT_FALSE(hourly.Allow());
    EXPECT_FALSE(hourly.Allow());

    // "Exceeds the period": with a negative period every call passes.
    LogThrottle always(-1);
    EXPECT_TRUE(always.Allow());
    EXPECT_TRUE(always.Allow());
}

// A death test can only match what the dying process prints to stderr, so the log line is sent
// there through the callback.
void LineToStderr(const char* line) { std::fputs(line, stderr); }

TEST(LogAssertDeathTest, LogsThenStopsThroughQt)
{
    // The statement runs in a child process, so its changes to the environment and the logger
    // don't reach the other tests and need no restoring. Qt's own message is forced to stderr
    // before it is raised. The pattern requires the log entry first and Qt's ASSERT after it, with
    // any other output allowed in between; that order shows the entry was delivered before the
    // process stopped.
    EXPECT_DEATH(
        {
            setenv("QT_FORCE_STDERR_LOGGING", "1", 1);
            Logger::Instance()->m_iConsoleOutput = 0;
            Logger::Instance()->SetLogDir(0, "");
            Logger::Instance()->SetLogDir(1, "/nonexistent-vso-dir");
            SetLogCallback(&LineToStderr);
            int count = 1;
            VSO_ASSERT(count == 2, "CTest::Check");
        },
        R"(F  /vso_report:[0-9]+:[0-9a-f]+/ \{Check @ test_logging\.cpp:[0-9]+\} )"
        R"(ASSERT\( count == 2 \) occured in [^ ]*test_logging\.cpp:[0-9]+ \[CTest::Check\])"
        R"((.|
)*ASSERT: ""count == 2" == NULL" in file [^ ]*test_logging\.cpp, line [0-9]+)");
}

} // namespace
