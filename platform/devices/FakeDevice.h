#pragma once
// A scripted device for tests: records every request and answers from a queue.
//
//   auto dev = std::make_shared<platform::FakeDevice>();
//   dev->Push(platform::FakeDevice::Answer::Failure(234, {0x01, 0x02}));  // partial answer
//   dev->Push(platform::FakeDevice::Answer::Success({0x01, 0x02, 0x03}));
//   platform::BindDevice("vso_hypervisor", dev);
//
// When the queue is empty the handler (if set) answers, else the default answer
// (failure with ERROR_INVALID_FUNCTION, as a driver that does not know the code).
#include "platform/devices/DeviceRegistry.h"
#include "platform/lasterror/LastError.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace platform {

class FakeDevice : public IDevice {
public:
    struct Request {
        uint32_t code = 0;
        std::vector<uint8_t> input;  // the bytes the caller sent
        uint32_t outSize = 0;        // room the caller gave for the answer
        void* out = nullptr;         // the caller's output buffer, valid during the call only
    };

    struct Answer {
        bool ok = false;
        uint32_t lastError = 0;       // set when !ok
        std::vector<uint8_t> output;  // copied to the caller's buffer, cut to its size
        uint32_t returned = 0;        // reported as bytes returned, as scripted

        static Answer Success(std::vector<uint8_t> bytes)
        {
            Answer a;
            a.ok = true;
            a.returned = static_cast<uint32_t>(bytes.size());
            a.output = std::move(bytes);
            return a;
        }
        static Answer Failure(uint32_t error, std::vector<uint8_t> bytes = {})
        {
            Answer a;
            a.lastError = error;
            a.returned = static_cast<uint32_t>(bytes.size());
            a.output = std::move(bytes);
            return a;
        }
    };

    // Answers computed from the request, for drivers that write through addresses
    // carried in the request (the handler may write to `Request::out` itself too).
    using Handler = std::function<Answer(const Request&)>;

    void Push(Answer answer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers.push_back(std::move(answer));
    }
    void SetHandler(Handler handler)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_handler = std::move(handler);
    }
    void SetDefaultAnswer(Answer answer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_default = std::move(answer);
    }
    std::vector<Request> Requests() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    size_t PendingAnswers() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_answers.size();
    }

    bool IoControl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                   uint32_t* returned) override
    {
        Request request;
        request.code = code;
        if (inSize != 0) {
            const auto* p = static_cast<const uint8_t*>(in);
            request.input.assign(p, p + inSize);
        }
        request.outSize = outSize;
        request.out = out;

        Answer answer;
        Handler handler;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(request);
            m_requests.back().out = nullptr;  // the buffer does not outlive the call
            if (!m_answers.empty()) {
                answer = std::move(m_answers.front());
                m_answers.pop_front();
            } else if (m_handler) {
                handler = m_handler;
            } else {
                answer = m_default;
            }
        }
        if (handler)
            answer = handler(request);

        size_t n = std::min<size_t>(answer.output.size(), outSize);
        if (n != 0)
            std::memcpy(out, answer.output.data(), n);
        if (returned)
            *returned = answer.returned;
        if (!answer.ok)
            SetLastError(answer.lastError);
        return answer.ok;
    }

private:
    mutable std::mutex m_mutex;
    std::deque<Answer> m_answers;
    std::vector<Request> m_requests;
    Handler m_handler;
    Answer m_default = Answer::Failure(1);  // ERROR_INVALID_FUNCTION
};

} // namespace platform
