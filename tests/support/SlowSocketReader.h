#pragma once
// A client of a large answer that reads it slowly but steadily, 64 KiB every
// 50 ms (about 1.3 MB/s), so it is never idle for long, on a thread of its own.
// It owns the socket and closes it when it goes.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testsupport {

class SlowSocketReader {
public:
    explicit SlowSocketReader(int socket) : fd(socket), thread([this] { Run(); }) {}
    ~SlowSocketReader()
    {
        stop = true;
        thread.join();
        ::close(fd);
    }
    SlowSocketReader(const SlowSocketReader&) = delete;
    SlowSocketReader& operator=(const SlowSocketReader&) = delete;

    const int fd;
    std::atomic<bool> ended{false};  // the peer closed the connection
    std::atomic<size_t> got{0};      // bytes read so far

private:
    void Run()
    {
        std::vector<char> buffer(65536);
        while (!stop) {
            ssize_t r = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (r == 0) {
                ended = true;
                return;
            }
            if (r > 0)
                got += size_t(r);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    std::atomic<bool> stop{false};
    std::thread thread;
};

} // namespace testsupport
