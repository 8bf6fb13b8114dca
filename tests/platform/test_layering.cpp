// The platform layer stands under the programs: no file below platform/
// includes a header of the agent's or the report program's libraries, so that
// each program can take the layer without the other's code.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

TEST(Layering, NothingBelowPlatformIncludesTheProgramsHeaders)
{
    const std::regex upward(R"(^\s*#\s*include\s*[<"](agent|report|browsehelper)/)");
    std::vector<std::string> found;
    size_t files = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(VSO_SOURCE_DIR "/platform")) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".c"))
            continue;
        ++files;
        std::ifstream in(entry.path());
        std::string line;
        for (int number = 1; std::getline(in, line); ++number)
            if (std::regex_search(line, upward))
                found.push_back(entry.path().string() + ":" + std::to_string(number) + ": " + line);
    }
    EXPECT_GT(files, 20u) << "the platform sources were not found";
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

} // namespace
