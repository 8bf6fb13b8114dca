#pragma once
// Helpers shared by the browse helper's tests: environment settings for one test,
// reading answers, and the file log the fake shell library keeps.
#include "support/ScopedEnv.h"
#include "platform/com/OleAuto.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace browsetest {

using namespace platform::com;

using testsupport::ScopedEnv;

// The folders a test's helpers use, all below `dir`: TMPDIR (made here), the
// registry store, the socket folder and the user's data; servers end soon when idle.
inline void UsePrivateFolders(ScopedEnv& env, const std::filesystem::path& dir)
{
    std::filesystem::create_directories(dir / "tmp");
    env.Set("TMPDIR", (dir / "tmp").string());
    env.Set("VSO_REGISTRY_DIR", (dir / "registry").string());
    env.Set("VSO_COM_RUNTIME_DIR", (dir / "run").string());
    env.Set("VSO_BROWSE_IDLE_MS", "200");
    env.Set("VSO_BROWSE_EXIT_PAUSE_MS", "0");
    env.Set("XDG_DATA_HOME", (dir / "data").string());
}

inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The rows of an answer, each a vector of its 10 cells.
inline std::vector<std::vector<const VARIANT*>> Rows(const VARIANT& answer)
{
    std::vector<std::vector<const VARIANT*>> rows;
    EXPECT_EQ(answer.vt, VT_ARRAY | VT_VARIANT);
    if (answer.vt != (VT_ARRAY | VT_VARIANT) || !answer.parray)
        return rows;
    EXPECT_EQ(answer.parray->rgsabound[0].lLbound, 0);
    for (uint32_t i = 0; i < answer.parray->rgsabound[0].cElements; ++i) {
        const VARIANT& row = static_cast<const VARIANT*>(answer.parray->pvData)[i];
        EXPECT_EQ(row.vt, VT_ARRAY | VT_VARIANT);
        std::vector<const VARIANT*> cells;
        if (row.vt == (VT_ARRAY | VT_VARIANT) && row.parray) {
            EXPECT_EQ(row.parray->rgsabound[0].cElements, 10u);
            for (uint32_t c = 0; c < row.parray->rgsabound[0].cElements; ++c)
                cells.push_back(&static_cast<const VARIANT*>(row.parray->pvData)[c]);
        }
        rows.push_back(cells);
    }
    return rows;
}

inline std::string TextCell(const VARIANT* cell)
{
    EXPECT_EQ(cell->vt, VT_BSTR);
    return cell->bstrVal ? BstrToUtf8(cell->bstrVal) : "<null>";
}

// The answer of the fake's GetLqxArchives, however it travelled.
inline void ExpectFakeArchives(const VARIANT& answer)
{
    auto rows = Rows(answer);
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(rows[0].size(), 10u);
    ASSERT_EQ(rows[1].size(), 10u);
    EXPECT_EQ(TextCell(rows[0][0]), "archive-1");
    EXPECT_EQ(TextCell(rows[0][1]), "First");
    EXPECT_EQ(TextCell(rows[0][2]), "<null>");
    EXPECT_EQ(TextCell(rows[0][3]), "\u00fc\u20ac\U0001D11E");
    EXPECT_EQ(rows[0][4]->vt, VT_UI4);
    EXPECT_EQ(rows[0][4]->ulVal, 7u);
    EXPECT_EQ(rows[0][5]->ulVal, 0xFFFFFFFFu);
    const uint64_t wide[4] = {1, uint64_t(1) << 40, UINT64_MAX, 0};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(rows[0][6 + i]->vt, VT_UI8);
        EXPECT_EQ(rows[0][6 + i]->ullVal, wide[i]) << i;
    }
    // The second record: null texts stay null BSTRs, numbers zero, the shared text copied.
    EXPECT_EQ(TextCell(rows[1][0]), "<null>");
    EXPECT_EQ(TextCell(rows[1][1]), "First");
    EXPECT_EQ(TextCell(rows[1][2]), "<null>");
    EXPECT_EQ(TextCell(rows[1][3]), "<null>");
    for (int i = 4; i < 10; ++i)
        EXPECT_EQ(rows[1][i]->ullVal, 0u) << i;
}

} // namespace browsetest
