#pragma once
// A watchdog for one step: when the step is still running at the limit, the
// process ends at once. Inside a child of RunBounded it ends with exit code 3
// (the bounded run then has no clean exit and no answer), so a limit that is
// lost fails the test at about twice the limit, whatever the setup before the
// step took. Given a text, it first says it on standard error: a test case
// that hangs then fails by itself, named, instead of by CTest's time-out.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace testsupport {

class StepWatchdog {
public:
    explicit StepWatchdog(std::chrono::milliseconds limit, std::string what = std::string(), int exitCode = 3)
        : thread_([this, limit, what = std::move(what), exitCode] {
              std::unique_lock<std::mutex> guard(lock_);
              if (wake_.wait_for(guard, limit, [this] { return done_; }))
                  return;
              if (!what.empty()) {
                  std::fprintf(stderr, "%s\n", what.c_str());
                  std::fflush(stderr);
              }
              _exit(exitCode);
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
