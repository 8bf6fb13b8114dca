#pragma once
// A watchdog for one step inside a child of RunBounded: when the step is
// still running at the limit, the child ends at once with exit code 3 (the
// bounded run then has no clean exit and no answer), so a limit that is
// lost fails the test at about twice the limit, whatever the setup before
// the step took.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace testsupport {

class StepWatchdog {
public:
    explicit StepWatchdog(std::chrono::milliseconds limit)
        : thread_([this, limit] {
              std::unique_lock<std::mutex> guard(lock_);
              if (!wake_.wait_for(guard, limit, [this] { return done_; }))
                  _exit(3);
          })
    {
    }
    ~StepWatchdog()
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    StepWatchdog(const StepWatchdog&) = delete;
    StepWatchdog& operator=(const StepWatchdog&) = delete;

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

} // namespace testsupport
