// The named-device registry, exercised through the scripted fake device.
#include <gtest/gtest.h>

#include "platform/devices/DeviceRegistry.h"
#include "platform/devices/FakeDevice.h"
#include "platform/lasterror/LastError.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::FakeDevice;

// These are Win32 error numbers written as literals, so the assertions below pin the numeric
// values that callers compare against.
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorMoreData = 234;

// Binds one fake device under "vso_testdev" before each test and records every handle that Open
// hands out. TearDown closes those handles and then drops both names. A test that calls
// platform::OpenDevice directly must close that handle itself.
class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override { platform::BindDevice("vso_testdev", m_dev); }
    void TearDown() override
    {
        for (platform::DeviceHandle h : m_handles)
            platform::CloseDevice(h);
        platform::UnbindDevice("vso_testdev");
        // Most tests do not bind this name. Unbinding it here anyway means a test that stops early
        // at an ASSERT leaves no binding behind for the next one.
        platform::UnbindDevice("vso_otherdev");
    }

    platform::DeviceHandle Open(const std::string& path)
    {
        platform::DeviceHandle h = platform::OpenDevice(path);
        // Failed opens are not recorded, so TearDown closes real handles only and the size of
        // m_handles counts successful opens.
        if (h != platform::INVALID_DEVICE_HANDLE)
            m_handles.push_back(h);
        return h;
    }

    std::shared_ptr<FakeDevice> m_dev = std::make_shared<FakeDevice>();
    std::vector<platform::DeviceHandle> m_handles;
};

TEST_F(DeviceTest, NamesMatchCaseInsensitivelyWithOrWithoutThePrefix)
{
    const struct {
        const char* path;
        bool opens;
    } cases[] = {
        {"\\\\.\\vso_testdev", true},
        {"vso_testdev", true},
        {"\\\\.\\VSO_TESTDEV", true},
        {"Vso_TestDev", true},
        {"\\\\.\\vso_testdev2", false},
        {"vso_testde", false},
        {"//./vso_testdev", false},
        {"\\\\.\\\\vso_testdev", false},
        {"\\\\.\\", false},
        {"", false},
        {"\\\\.\\vso_hypervisor", false},  // nothing is bound by default
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Cleared for each row, so a code of 2 after a failed open was set by that open and not
        // left over from an earlier row.
        platform::SetLastError(0);
        platform::DeviceHandle h = Open(c.path);
        if (c.opens) {
            EXPECT_NE(h, platform::INVALID_DEVICE_HANDLE);
            // Zero is ruled out as well as INVALID_DEVICE_HANDLE, since BadHandlesAreRefused
            // expects 0 to be refused as a handle.
            EXPECT_NE(h, 0);
        } else {
            EXPECT_EQ(h, platform::INVALID_DEVICE_HANDLE);
            EXPECT_EQ(platform::GetLastError(), kErrorFileNotFound);
        }
    }
    // Each open is its own handle.
    ASSERT_GE(m_handles.size(), 2u);
    // The first two table rows open the same device, once with the prefix and once without, so
    // equal values here would mean a shared handle. The size check above keeps the indexing in
    // range.
    EXPECT_NE(m_handles[0], m_handles[1]);
}

TEST_F(DeviceTest, RequestReachesTheDeviceByteForByteAndTheAnswerComesBack)
{
    platform::DeviceHandle h = Open("\\\\.\\vso_testdev");
    ASSERT_NE(h, platform::INVALID_DEVICE_HANDLE);
    // The answer is queued before the request that consumes it. The zero byte in the middle shows
    // that data is moved by count and not cut at a terminator.
    m_dev->Push(FakeDevice::Answer::Success({0xde, 0xad, 0x00, 0xbe, 0xef}));

    const uint8_t in[7] = {0xff, 0x05, 0x01, 0x00, 0xff, 0xff, 0xff};
    uint8_t out[8];
    // The fill pattern exposes writes past the answer: five bytes are replaced and the last three
    // must still read 0xcc.
    std::memset(out, 0xcc, sizeof out);
    // Starts at neither 0 nor 5, so the 5 checked below must have been written by the call.
    uint32_t returned = 99;
    ASSERT_TRUE(platform::DeviceIoControl(h, 0x8F010028, in, sizeof in, out, sizeof out, &returned));
    EXPECT_EQ(returned, 5u);
    const uint8_t expectedOut[8] = {0xde, 0xad, 0x00, 0xbe, 0xef, 0xcc, 0xcc, 0xcc};
    EXPECT_EQ(0, std::memcmp(out, expectedOut, sizeof out));

    std::vector<FakeDevice::Request> requests = m_dev->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].code, 0x8F010028u);
    EXPECT_EQ(requests[0].input, std::vector<uint8_t>(in, in + sizeof in));
    // The device is told the capacity of the caller's buffer, 8, and not the 5 bytes it answers
    // with.
    EXPECT_EQ(requests[0].outSize, 8u);
}

TEST_F(DeviceTest, FailuresCarryTheDevicesLastErrorAndPartialOutput)
{
    platform::DeviceHandle h = Open("vso_testdev");
    ASSERT_NE(h, platform::INVALID_DEVICE_HANDLE);
    // A caller's "buffer too small" loop: the first answer does not fit, the second does.
    m_dev->Push(FakeDevice::Answer::Failure(kErrorMoreData, {1, 2, 3, 4}));
    // Queued answers are used up in the order they were pushed, one per request, so both can be
    // scripted before the first call.
    m_dev->Push(FakeDevice::Answer::Success({1, 2, 3, 4, 5, 6}));

    std::vector<uint8_t> buf(4);
    uint32_t returned = 0;
    // A failing answer still delivers its data: the call returns false with error 234, yet four
    // bytes are copied and counted.
    EXPECT_FALSE(platform::DeviceIoControl(h, 0x22, nullptr, 0, buf.data(), 4, &returned));
    EXPECT_EQ(platform::GetLastError(), kErrorMoreData);
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(buf, (std::vector<uint8_t>{1, 2, 3, 4}));
    // Growing the vector keeps 1 to 4 and appends zeros. The second answer writes six bytes, so
    // the two trailing zeros in the expected value are the untouched tail.
    buf.resize(8);
    ASSERT_TRUE(platform::DeviceIoControl(h, 0x22, nullptr, 0, buf.data(), 8, &returned));
    EXPECT_EQ(returned, 6u);
    EXPECT_EQ(buf, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 0, 0}));
    std::vector<FakeDevice::Request> requests = m_dev->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].outSize, 4u);
    EXPECT_EQ(requests[1].outSize, 8u);
    EXPECT_TRUE(requests[1].input.empty());

    // An unscripted request fails as an unknown code does.
    EXPECT_FALSE(platform::DeviceIoControl(h, 0x22, nullptr, 0, nullptr, 0, &returned));
    // Both scripted answers are spent by now, so the fake has nothing queued and no handler. Error
    // 1 is the Win32 code for an invalid function.
    EXPECT_EQ(platform::GetLastError(), 1u);
}

TEST_F(DeviceTest, AnswerLongerThanTheBufferIsCut)
{
    platform::DeviceHandle h = Open("vso_testdev");
    m_dev->Push(FakeDevice::Answer::Success({9, 8, 7, 6}));
    uint8_t out[2] = {0, 0};
    uint32_t returned = 0;
    // Four bytes are offered to a buffer of two. The call still counts as a success, and the first
    // two bytes arrive.
    EXPECT_TRUE(platform::DeviceIoControl(h, 1, nullptr, 0, out, sizeof out, &returned));
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(out[1], 8);
}

TEST_F(DeviceTest, HandlerWritesThroughAnAddressCarriedInTheRequest)
{
    // Drivers that take a data address inside the request record write their answer there.
    uint32_t answer = 0xBAADC0DE;
    // A handler computes the answer from the request, where Push can only queue a fixed one. Here
    // its real result goes through the pointer, and the answer it returns is empty.
    m_dev->SetHandler([](const FakeDevice::Request& r) {
        uint64_t address = 0;
        // The address is copied out because the byte vector promises no alignment for a 64-bit
        // read. The handler relies on the record holding at least eight bytes.
        std::memcpy(&address, r.input.data(), sizeof address);
        uint32_t value = 3;
        std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), &value, sizeof value);
        return FakeDevice::Answer::Success({});
    });
    platform::DeviceHandle h = Open("vso_testdev");
    // The fake runs inside the test process, so the address of a local variable is valid in the
    // handler. Going through uintptr_t keeps the round trip correct for any pointer width up to 64
    // bits.
    uint64_t address = reinterpret_cast<uintptr_t>(&answer);
    uint8_t record[8];
    std::memcpy(record, &address, sizeof address);
    uint32_t returned = 0;
    EXPECT_TRUE(platform::DeviceIoControl(h, 0x8F010004, record, sizeof record, record, sizeof record, &returned));
    EXPECT_EQ(answer, 3u);
}

TEST_F(DeviceTest, OpenHandleKeepsItsDeviceAcrossUnbindAndRebind)
{
    platform::DeviceHandle before = Open("vso_testdev");
    ASSERT_NE(before, platform::INVALID_DEVICE_HANDLE);
    // The name is unbound in upper case here and bound again below with the prefix, so both calls
    // must match names by the same rules as opening does.
    platform::UnbindDevice("VSO_TESTDEV");
    EXPECT_EQ(Open("vso_testdev"), platform::INVALID_DEVICE_HANDLE);
    EXPECT_EQ(platform::GetLastError(), kErrorFileNotFound);

    auto replacement = std::make_shared<FakeDevice>();
    platform::BindDevice("\\\\.\\Vso_TestDev", replacement);
    platform::DeviceHandle after = Open("vso_testdev");
    ASSERT_NE(after, platform::INVALID_DEVICE_HANDLE);

    // Each device gets one answer, and the two requests use different codes. A request routed to
    // the wrong device would show up as a wrong count or code in the lists checked below.
    m_dev->Push(FakeDevice::Answer::Success({}));
    replacement->Push(FakeDevice::Answer::Success({}));
    uint32_t returned = 0;
    EXPECT_TRUE(platform::DeviceIoControl(before, 0x10, nullptr, 0, nullptr, 0, &returned));
    EXPECT_TRUE(platform::DeviceIoControl(after, 0x20, nullptr, 0, nullptr, 0, &returned));
    ASSERT_EQ(m_dev->Requests().size(), 1u);
    EXPECT_EQ(m_dev->Requests()[0].code, 0x10u);
    ASSERT_EQ(replacement->Requests().size(), 1u);
    EXPECT_EQ(replacement->Requests()[0].code, 0x20u);

    // Binding a null device unbinds the name.
    platform::BindDevice("vso_testdev", nullptr);
    EXPECT_EQ(Open("vso_testdev"), platform::INVALID_DEVICE_HANDLE);
}

TEST_F(DeviceTest, DeviceOutlivesItsBindingWhileAHandleIsOpen)
{
    // A weak pointer watches the device without keeping it alive, so expired() tells whether the
    // registry or a handle still owns it.
    std::weak_ptr<FakeDevice> weak;
    platform::DeviceHandle h;
    {
        auto dev = std::make_shared<FakeDevice>();
        weak = dev;
        platform::BindDevice("vso_otherdev", dev);
        // Opened directly and not through Open, because the test closes this handle itself and
        // TearDown must not close it again.
        h = platform::OpenDevice("vso_otherdev");
        platform::UnbindDevice("vso_otherdev");
    }
    // The local pointer is gone and the name is unbound, so the open handle is the remaining
    // owner. Closing it must release the device at once.
    EXPECT_FALSE(weak.expired());
    EXPECT_TRUE(platform::CloseDevice(h));
    EXPECT_TRUE(weak.expired());
}

TEST_F(DeviceTest, BadHandlesAreRefused)
{
    platform::DeviceHandle h = platform::OpenDevice("vso_testdev");
    ASSERT_TRUE(platform::CloseDevice(h));
    uint8_t buf[4] = {};
    // Four kinds of bad handle: one that was valid until it was closed, the failure marker, zero,
    // and a number this test never received from OpenDevice.
    for (platform::DeviceHandle bad : {h, platform::INVALID_DEVICE_HANDLE, platform::DeviceHandle(0),
                                       platform::DeviceHandle(123457)}) {
        SCOPED_TRACE(bad);
        // A refused request must reset the count to 0. Starting at 77 makes that write visible.
        uint32_t returned = 77;
        platform::SetLastError(0);
        EXPECT_FALSE(platform::DeviceIoControl(bad, 1, buf, sizeof buf, buf, sizeof buf, &returned));
        EXPECT_EQ(platform::GetLastError(), kErrorInvalidHandle);
        EXPECT_EQ(returned, 0u);
        platform::SetLastError(0);
        EXPECT_FALSE(platform::CloseDevice(bad));
        EXPECT_EQ(platform::GetLastError(), kErrorInvalidHandle);
    }
    EXPECT_TRUE(m_dev->Requests().empty());
}

TEST_F(DeviceTest, NullBufferWithASizeNeverReachesTheDevice)
{
    platform::DeviceHandle h = Open("vso_testdev");
    uint8_t buf[4] = {};
    uint32_t returned = 0;
    // A null pointer is accepted elsewhere when its size is 0. With a size of 4 it is refused,
    // first as input and then as output, before the device sees a request.
    EXPECT_FALSE(platform::DeviceIoControl(h, 1, nullptr, 4, buf, sizeof buf, &returned));
    EXPECT_EQ(platform::GetLastError(), kErrorInvalidParameter);
    EXPECT_FALSE(platform::DeviceIoControl(h, 1, buf, sizeof buf, nullptr, 4, &returned));
    EXPECT_EQ(platform::GetLastError(), kErrorInvalidParameter);
    EXPECT_TRUE(m_dev->Requests().empty());
}

TEST_F(DeviceTest, ConcurrentOpensRequestsAndRebinds)
{
    // A handler answers any number of requests, so the workers need no queued answers and cannot
    // run out of them.
    m_dev->SetHandler([](const FakeDevice::Request&) { return FakeDevice::Answer::Success({}); });
    std::atomic<bool> stop{false};
    // Keeps binding and unbinding the second name while the workers open it, so lookups run
    // against a changing registry.
    std::thread rebinder([&] {
        auto other = std::make_shared<FakeDevice>();
        other->SetHandler([](const FakeDevice::Request&) { return FakeDevice::Answer::Success({}); });
        while (!stop) {
            platform::BindDevice("vso_otherdev", other);
            platform::UnbindDevice("vso_otherdev");
        }
    });
    std::atomic<int> succeeded{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 6; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // Odd workers 1, 3 and 5 open the name that stays bound. Even workers 0, 2 and 4
                // open the one that comes and goes, so a failed open is normal for them.
                platform::DeviceHandle h = platform::OpenDevice(t % 2 ? "vso_testdev" : "vso_otherdev");
                if (h == platform::INVALID_DEVICE_HANDLE)
                    continue;
                uint32_t returned = 0;
                uint8_t b = static_cast<uint8_t>(i);
                if (platform::DeviceIoControl(h, 5, &b, 1, &b, 1, &returned))
                    ++succeeded;
                // Each worker closes its own handle. The fixture's Open would push into m_handles
                // from several threads without a lock.
                EXPECT_TRUE(platform::CloseDevice(h));
            }
        });
    }
    for (std::thread& w : workers)
        w.join();
    // Set only after the workers have joined, so rebinding goes on for as long as any worker is
    // running.
    stop = true;
    rebinder.join();
    // Three odd workers make 500 requests each, and none may be lost, so this device sees exactly
    // 1500. Requests through the other name land on the other fake, which is why the success count
    // has only a lower bound.
    EXPECT_EQ(m_dev->Requests().size(), 3u * 500u);
    EXPECT_GE(succeeded.load(), 3 * 500);
}

} // namespace
