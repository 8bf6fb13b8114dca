#pragma once
// Runs an installed or built program as a person would from a shell: its own
// argument vector and environment, standard input from a text, standard output
// and standard error kept apart, bounded in time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tooltest {

struct Run {
    bool finished = false;
    int exitCode = -1;
    std::string out, err;
};

inline std::string ReadAll(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// `env`: settings added to (or replacing those of) this process's environment;
// a value of "\x01unset" removes the variable.
inline Run RunTool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                   const std::string& input = "", int limitMs = 120000)
{
    static int serial = 0;
    char dirTemplate[] = "/tmp/tool-run-XXXXXX";
    Run run;
    if (!::mkdtemp(dirTemplate)) {
        ADD_FAILURE() << "mkdtemp failed";
        return run;
    }
    const std::filesystem::path dir = dirTemplate;
    const std::filesystem::path in = dir / "in", out = dir / "out", err = dir / ("err" + std::to_string(serial++));
    std::ofstream(in, std::ios::binary) << input;

    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (!env.count(entry.substr(0, entry.find('='))))
            envText.push_back(entry);
    }
    for (const auto& [name, value] : env)
        if (value != "\x01unset")
            envText.push_back(name + "=" + value);
    std::vector<char*> envp, args;
    for (std::string& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText = argv;
    for (std::string& a : argText)
        args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argText[0].c_str(), &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << argText[0] << ": " << std::strerror(rc);
        std::filesystem::remove_all(dir);
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    int status = 0;
    while (true) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            run.finished = true;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (run.finished)
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = ReadAll(out);
    run.err = ReadAll(err);
    std::filesystem::remove_all(dir);
    return run;
}

// A server a test starts (a mail or report server of the test scripts): its
// standard input a pipe held open while it lives (the mail server serves until
// it closes), its standard output a file, where it prints its port first.
class Background {
public:
    Background(const std::vector<std::string>& argv, const std::filesystem::path& output)
        : m_output(output)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        m_input = fds[1];
        std::vector<std::string> argText = argv;
        std::vector<char*> args;
        for (std::string& a : argText)
            args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int rc = posix_spawn(&m_pid, argText[0].c_str(), &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[0]);
        if (rc != 0) {
            m_pid = -1;
            ADD_FAILURE() << "cannot start " << argText[0] << ": " << std::strerror(rc);
        }
    }
    ~Background()
    {
        if (m_input >= 0)
            ::close(m_input);
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // The port it printed on its first line; 0 when none came within the limit.
    int Port(int limitMs = 30000) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string text = ReadAll(m_output);
            if (text.find('\n') != std::string::npos)
                return std::atoi(text.c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }

private:
    std::filesystem::path m_output;
    pid_t m_pid = -1;
    int m_input = -1;
};

// The lines of a text.
inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream s(text);
    for (std::string line; std::getline(s, line);)
        lines.push_back(line);
    return lines;
}

} // namespace tooltest
