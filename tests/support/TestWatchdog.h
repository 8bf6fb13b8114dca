#pragma once
// A watchdog for one test case: when the case is still running at the limit, the
// test program names it on standard error and ends with exit code 1, so a case
// that hangs (an event loop that never runs its timer, a peer that never lets go)
// fails by itself within its own time instead of by CTest's time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace testsupport {

class TestWatchdog {
public:
    explicit TestWatchdog(std::chrono::seconds limit)
    {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "this test";
        m_thread = std::thread([this, limit, name = std::move(name)] {
            std::unique_lock<std::mutex> guard(m_lock);
            if (m_wake.wait_for(guard, limit, [this] { return m_done; }))
                return;
            std::fprintf(stderr, "%s is still running after %lld s: it hangs; the test program ends here.\n",
                         name.c_str(), static_cast<long long>(limit.count()));
            std::fflush(stderr);
            _exit(1);
        });
    }
    ~TestWatchdog()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_done = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    TestWatchdog(const TestWatchdog&) = delete;
    TestWatchdog& operator=(const TestWatchdog&) = delete;

private:
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_done = false;
    std::thread m_thread;
};

} // namespace testsupport
