#pragma once
// Lets go of an open that waits for a FIFO's writer: past the delay, once this
// process or one it started is seen waiting for a FIFO's partner, it opens the
// FIFO for writing, so a test of code that should never wait there fails
// (Stop() answers true) instead of hanging; a run that is only slow is let be.
#include "FifoPartnerWait.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace testsupport {

class FifoWatchdog {
public:
    FifoWatchdog(std::string path, std::chrono::milliseconds delay)
        : m_Path(std::move(path)), m_Thread([this, delay] { Watch(delay); })
    {
    }
    ~FifoWatchdog() { Stop(); }
    FifoWatchdog(const FifoWatchdog&) = delete;
    FifoWatchdog& operator=(const FifoWatchdog&) = delete;

    // Ends the watch; true when an open had to be let go.
    bool Stop()
    {
        m_Done = true;
        if (m_Thread.joinable())
            m_Thread.join();
        return m_Released;
    }

private:
    void Watch(std::chrono::milliseconds delay)
    {
        const auto deadline = std::chrono::steady_clock::now() + delay;
        while (!m_Done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (std::chrono::steady_clock::now() < deadline || !OursWaitsOnAFifo())
                continue;
            const int fd = ::open(m_Path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                m_Released = true;
                ::close(fd);
            }
        }
    }

    std::string m_Path;
    std::atomic<bool> m_Done{false};
    std::atomic<bool> m_Released{false};
    std::thread m_Thread;
};

} // namespace testsupport
