// Code names: spot checks written out by hand, the log line for unknown values,
// and no name for a value between names.
#include "VsoStringifyConsts.h"

#include "Logging.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The name is the spelling of the macro argument in the list file, so value and name come from the
// same entry.
struct CodeName {
    uint32_t value;
    const char* name;
};

// VSO_CODE is defined just for this include and turns each entry into an initialiser. Pasting the
// suffix u makes the value unsigned, which works only while the lists hold bare number literals.
// The three lists below are built the same way.
const std::vector<CodeName> kResults = {
#define VSO_CODE(value, name) {value##u, #name},
#include "VsoResultCodes.inc"
#undef VSO_CODE
};
const std::vector<CodeName> kEvents = {
#define VSO_EVENT(value, name) {value##u, #name},
#include "VsoEventTypes.inc"
#undef VSO_EVENT
};
const std::vector<CodeName> kHandles = {
#define VSO_HANDLE(value, name) {value##u, #name},
#include "VsoHandleTypes.inc"
#undef VSO_HANDLE
};
const std::vector<CodeName> kVmStates = {
#define VSO_VMSTATE(value, name) {value##u, #name},
#include "VsoVmStates.inc"
#undef VSO_VMSTATE
};

// Adapts the one lookup that takes an enum to the uint32_t signature that Table::lookup needs; the
// other three fit as they are.
const char* ResultName(uint32_t v) { return VsoResultToString(static_cast<VSO_RESULT>(v)); }

struct Table {
    const char* function;
    const char* message;  // the unknown-value message without the value
    const std::vector<CodeName>* names;
    // Written by hand on purpose of comparison: an entry dropped from or added to a list shows up
    // as a different size.
    size_t count;
    const char* (*lookup)(uint32_t);
};

// SpotChecks and the log line test pick tables by index, so a new table belongs at the end.
const Table kTables[] = {
    {"VsoResultToString", "Unknown VSO_RESULT code ", &kResults, 1100, &ResultName},
    {"EventTypeToString", "Unknown VSO_EVENT_TYPE value ", &kEvents, 182, &EventTypeToString},
    {"HandleTypeToString", "Unknown VSO_HANDLE_TYPE value ", &kHandles, 62, &HandleTypeToString},
    {"VmStateToString", "Unknown VIRTUAL_MACHINE_STATE value ", &kVmStates, 17, &VmStateToString},
};

// The log callback is a plain function with no context argument, so it reaches the running test's
// m_lines through this pointer. It must be set whenever the callback is installed, because
// CaptureLine does not check it.
std::vector<std::string>* g_pCaptured = nullptr;
void CaptureLine(const char* line) { g_pCaptured->push_back(line); }

class StringifyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so it needs a writable string, and the real
        // path is known only after the call.
        std::string templ = (fs::temp_directory_path() / "vso_stringify_XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        m_dir = templ;
        Logger* logger = Logger::Instance();
        // The logger is one object shared by the whole process. Its settings are copied before the
        // first change so that TearDown can put them back.
        m_saved = *logger;
        logger->m_vecRules.clear();
        logger->m_iGlobalLevel = -1;
        logger->m_iConsoleOutput = 0;
        // Both log directories point into the temporary one, so files written there disappear with
        // it.
        logger->SetLogDir(0, m_dir.c_str());
        logger->SetLogDir(1, m_dir.c_str());
        g_pCaptured = &m_lines;
        SetLogCallback(&CaptureLine);
    }
    void TearDown() override
    {
        // The callback is removed before the pointer is cleared; in the other order a line logged
        // in between would go through a null pointer.
        SetLogCallback(nullptr);
        g_pCaptured = nullptr;
        *Logger::Instance() = m_saved;
        // With an error_code, a directory that cannot be removed does not throw out of TearDown.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    fs::path m_dir;
    std::vector<std::string> m_lines;

private:
    Logger m_saved;
};

TEST_F(StringifyTest, SpotChecks)
{
    const struct {
        const Table& table;
        uint32_t value;
        const char* expected;
    } cases[] = {
        {kTables[0], 0, "VSO_ERR_SUCCESS"},
        {kTables[0], 426, "VSO_ERR_NEED_KILL_PREV_SETTING"},
        {kTables[0], 13002, "VET_QUESTION_DO_YOU_WANT_TO_OVERWRITE_FILE"},
        {kTables[0], 0x80000001, "VSO_ERR_UNEXPECTED"},
        {kTables[0], 0x80000009, "VSO_ERR_FAILURE"},
        {kTables[0], 0x8000000A, "Unknown"},
        {kTables[0], 0x80000010, "VSO_ERR_FILE_NOT_FOUND"},
        {kTables[0], 0x80041104, "VSO_ERR_ADMIN_CONFIRMATION_IS_REQUIRED_FOR_VM_OPERATION"},
        {kTables[0], 0xFFFFFFFF, "Unknown"},
        {kTables[1], 0, "Unknown"},
        {kTables[1], 100000, "VET_VM_INF_UNINITIALIZED_EVENT_CODE"},
        {kTables[1], 100701, "Unknown"},
        {kTables[1], 200207, "VET_IO_TTY_SETTINGS_PROVIDED"},
        {kTables[2], 0, "VHT_ERROR"},
        {kTables[2], 0x10000027, "Unknown"},
        {kTables[2], 0x1000003F, "VHT_OPAQUE_TYPE_LIST"},
        {kTables[3], 0, "VMS_UNKNOWN"},
        {kTables[3], 0x30000010, "VMS_RESUMING"},
        {kTables[3], 0x30000011, "Unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.table.function) + " " + std::to_string(c.value));
        m_lines.clear();
        EXPECT_STREQ(c.table.lookup(c.value), c.expected);
        // A known value must log nothing and an unknown one exactly one line, so clearing m_lines
        // before each lookup matters.
        EXPECT_EQ(m_lines.size(), std::string(c.expected) == "Unknown" ? 1u : 0u);
    }
}

TEST_F(StringifyTest, UnknownValueLogsItsEightHexDigits)
{
    // The value 0x1 shows the padding to eight digits, and 8000000A the capital letters.
    const struct {
        const Table& table;
        uint32_t value;
        const char* digits;
    } cases[] = {
        {kTables[0], 0x8000000A, "8000000A"},
        {kTables[0], 0x1, "00000001"},
        {kTables[1], 0, "00000000"},
        {kTables[2], 0xFFFFFFFF, "FFFFFFFF"},
        {kTables[3], 0x30000011, "30000011"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table.function);
        m_lines.clear();
        c.table.lookup(c.value);
        ASSERT_EQ(m_lines.size(), 1u);
        // Parts that vary, such as the time and the source line number, are matched by pattern;
        // function, message and digits must match exactly. Function and message go in unescaped,
        // so they must stay free of characters special to a regex. regex_match covers the whole
        // line, including the final line feed.
        const std::regex line(std::string(R"(^\d\d:\d\d:\d\d\.\d{3} F  /Std:\d+:[0-9a-f]+/ \{)") + c.table.function +
                              R"( @ VsoStringifyConsts\.cpp:\d+\} )" + c.table.message + c.digits + "\n$");
        EXPECT_TRUE(std::regex_match(m_lines[0], line)) << m_lines[0];
    }
}

// A value that falls between two names, or outside the first and the last, has
// no name: the lookup must not hand back a neighbour's name (a search that stops
// at the nearest entry would). The lists only say where the gaps are.
TEST_F(StringifyTest, ValuesBetweenNamesAreUnknownAndLogged)
{
    for (const Table& t : kTables) {
        SCOPED_TRACE(t.function);
        // The steps below need the list in ascending order, since the unsigned differences would
        // wrap otherwise.
        const std::vector<CodeName>& names = *t.names;
        EXPECT_EQ(names.size(), t.count);
        std::vector<uint32_t> unlisted;
        // Without this guard, a list starting at 0 would wrap to 0xFFFFFFFF.
        if (names.front().value > 0)
            unlisted.push_back(names.front().value - 1);
        for (size_t i = 0; i + 1 < names.size(); ++i) {
            // Neighbours less than 2 apart have nothing between them. For 0x80000009 followed by
            // 0x80000010 the difference is 7, and the probes are 0x8000000A, 0x8000000F and the
            // middle, 0x8000000C.
            if (names[i + 1].value - names[i].value < 2)
                continue;
            unlisted.push_back(names[i].value + 1);
            unlisted.push_back(names[i + 1].value - 1);
            // Adding half the distance avoids the sum of both values, which would overflow 32 bits
            // for codes from 0x80000000 up.
            unlisted.push_back(names[i].value + (names[i + 1].value - names[i].value) / 2);
        }
        if (names.back().value < UINT32_MAX)
            unlisted.push_back(names.back().value + 1);
        for (uint32_t value : unlisted) {
            m_lines.clear();
            EXPECT_STREQ(t.lookup(value), "Unknown") << std::hex << value;
            EXPECT_EQ(m_lines.size(), 1u) << std::hex << value;
        }
    }
}

TEST_F(StringifyTest, ErrorCodesUseDecimalLookingDigits)
{
    // Codes with the top bit set never use the hexadecimal digits A to F.
    for (const CodeName& c : kResults) {
        // Smaller codes are exempt: 426, for instance, is 1AA in hexadecimal.
        if (!(c.value & 0x80000000u))
            continue;
        // Eight digits and the terminating NUL.
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08X", c.value);
        EXPECT_EQ(std::string(hex).find_first_of("ABCDEF"), std::string::npos) << c.name;
    }
}

} // namespace
