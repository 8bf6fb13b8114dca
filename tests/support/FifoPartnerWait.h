#pragma once
// Whether this process, or one it started, has a thread waiting in an open for
// a FIFO's partner: the kernel's wait channel says so, where a delay alone
// cannot tell such an open from a run that is only slow.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace testsupport {

inline bool OursWaitsOnAFifo()
{
    const pid_t self = ::getpid();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        pid_t p = pid_t(std::stol(name));
        for (int up = 0; p != self && p > 1 && up < 64; ++up) {
            std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
            std::string line;
            std::getline(stat, line);
            const size_t end = line.rfind(')');
            if (end == std::string::npos)
                break;
            std::istringstream rest(line.substr(end + 1));
            char state;
            long parent = 0;
            if (!(rest >> state >> parent))
                break;
            p = pid_t(parent);
        }
        if (p != self)
            continue;
        std::error_code taskError;
        for (const auto& t : std::filesystem::directory_iterator(e.path() / "task", taskError)) {
            std::ifstream wchan(t.path() / "wchan");
            std::string where;
            if (wchan >> where && where == "wait_for_partner")
                return true;
        }
    }
    return false;
}

} // namespace testsupport
