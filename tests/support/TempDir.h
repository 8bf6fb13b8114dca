/*
 * Construction creates a uniquely named folder and destruction deletes it, so the path handed out
 * is usable only while the object lives.
 */
#pragma once
// A temporary directory made for one test and removed with everything in it.
#include <filesystem>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <system_error>

namespace testsupport {

class TempDir {
public:
    explicit TempDir(const char* prefix = "vso_test")
    {
        std::string templ = (std::filesystem::temp_directory_path() / (std::string(prefix) + "_XXXXXX")).string();
        // mkdtemp overwrites the six X in place, so templ then holds the real name.
        if (!mkdtemp(templ.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = templ;
    }
    ~TempDir()
    {
        std::error_code ec;
        // Passing ec keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

} // namespace testsupport
