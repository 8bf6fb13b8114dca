#pragma once
// A fixture for crowds of real clients asking LqxBrowseHelper for 100 000-row
// listings at once, frozen (SIGSTOP) together in the middle of their answers.
#include "BrowseServerFixture.h"
#include "platform/process/Process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace browsetest {

inline constexpr int kRows = 100000;

// Polls `done` for up to `seconds`; the bound only keeps a broken build from hanging.
inline bool Within(int seconds, const std::function<bool()>& done)
{
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(seconds))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The sockets a process holds: a server's listening one and its connections.
inline int Sockets(pid_t pid)
{
    int n = 0;
    std::error_code ec;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        struct stat st;
        n += ::stat(e.path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    }
    return n;
}

// The processor time a process has used, in clock ticks.
inline long CpuTicks(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            user = std::atol(field.c_str());
        if (i == 15)
            system = std::atol(field.c_str());
    }
    return user + system;
}

inline size_t Lines(const std::string& text)
{
    return size_t(std::count(text.begin(), text.end(), '\n'));
}

class BrowseCrowdsTest : public browsetest::BrowseServerFixture {
protected:
    BrowseCrowdsTest() : BrowseServerFixture("browse_crowds") {}

    void SetUp() override
    {
        BrowseServerFixture::SetUp();
        ASSERT_EQ(RunHelper("/RegServer"), 0);
        RegisterLibrary(FAKE_KNSHELL32);
        m_env.Set("FAKE_KNSHELL32_PATH_ROWS", std::to_string(kRows));  // about 25 MB on the wire
    }

    void TearDown() override
    {
        for (Client& c : m_clients)
            if (c.process.Pid() > 0 && !browsetest::ProcessGone(c.process.Pid())) {
                c.process.Kill(SIGCONT);
                c.process.Kill(SIGKILL);
            }
        BrowseServerFixture::TearDown();
    }

    struct Client {
        platform::ChildProcess process;
        std::string out, err;
        bool ended = false;
        int exitCode = -1;
    };

    // `count` clients listing the 100 000 rows, each writing to files of its own.
    void StartClients(size_t count)
    {
        m_clients = std::vector<Client>(count);
        for (size_t i = 0; i < count; ++i) {
            Client& c = m_clients[i];
            c.out = (m_dir.Path() / ("out-" + std::to_string(i))).string();
            c.err = (m_dir.Path() / ("err-" + std::to_string(i))).string();
            const std::string command = std::string("exec '") + LQX_BROWSE_CLIENT_BIN + "' path a s many >'" + c.out +
                                        "' 2>'" + c.err + "'";
            ASSERT_TRUE(c.process.Start("/bin/sh", {"sh", "-c", command}));
        }
    }

    size_t Ended()
    {
        size_t n = 0;
        for (Client& c : m_clients) {
            if (!c.ended)
                c.ended = c.process.Wait(0, &c.exitCode);
            n += c.ended;
        }
        return n;
    }

    // Every client stopped (SIGSTOP) or let go on (SIGCONT) at once.
    void SignalClients(int signal)
    {
        for (Client& c : m_clients)
            if (!c.ended)
                c.process.Kill(signal);
    }

    // The listings the server has begun to make (the fake library logs each call).
    size_t ListingsBegun()
    {
        const std::string log = ReadText((m_dir.Path() / "calls.log").string());
        size_t n = 0;
        for (size_t at = log.find("GetArchivePathInfo"); at != std::string::npos;
             at = log.find("GetArchivePathInfo", at + 1))
            ++n;
        return n;
    }

    // Once every client has reached `server` and asked, all are frozen (SIGSTOP)
    // with their answers on the way or still to be made; the server goes on
    // making answers for them, and once it begins the fourth, three of 25 MB
    // each are kept unread: beyond its bound of 64 MiB. It makes answers until
    // it has no room for more, then only waits (its processor time stands).
    void FreezeOnceTheServerKeepsAnswersBeyondItsBound(pid_t server)
    {
        ASSERT_TRUE(Within(120, [&] { return size_t(Sockets(server) - 1) + Ended() >= m_clients.size(); }))
            << Sockets(server) << " sockets, " << Ended() << " clients ended";
        // The second listing begins once the first is made, and the clients all
        // got their objects in the round between: by now they have asked.
        ASSERT_TRUE(Within(120, [&] { return ListingsBegun() >= 2; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        SignalClients(SIGSTOP);
        ASSERT_LT(Ended(), 2u) << "clients ended before they were frozen";
        ASSERT_TRUE(Within(120, [&] { return ListingsBegun() >= 4; })) << ListingsBegun() << " listings begun";
        long before = CpuTicks(server);
        ASSERT_TRUE(Within(120, [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const long now = CpuTicks(server);
            return std::exchange(before, now) == now;
        })) << "the server never stopped making answers";
    }

    std::vector<Client> m_clients;
};

} // namespace browsetest
