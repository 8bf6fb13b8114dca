// The platform's drivers through fake devices: the hypervisor's main request,
// the PCI function list it answers, the VT-d hook status and the request path.
#include "CDspHostInfo.h"
#include "CVtdSetup.h"
#include "OsInfo.h"
#include "VmDrv.h"
#include "platform/devices/FakeDevice.h"
#include "report/hostinfo/HostInfoTestSupport.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

namespace {

using hostinfotest::LogCapture;
using platform::FakeDevice;

// The hypervisor as the collector meets it: init and log registration succeed,
// and each main request is answered by `answer` (result, bytes written).
struct FakeHypervisor {
    using MainAnswer = std::function<std::pair<int32_t, uint32_t>(const VM_MAIN_REQUEST&, uint8_t* data)>;

    explicit FakeHypervisor(MainAnswer answer) : device(std::make_shared<FakeDevice>())
    {
        // The handler keeps `this`, so the object must stay where it was constructed for as long
        // as the device is bound; requests are recorded in that object's mainRequests.
        device->SetHandler([this, answer](const FakeDevice::Request& request) {
            // Codes other than the main request succeed with no output bytes and are not recorded,
            // so mainRequests leaves the set-up calls out of its count.
            if (request.code != HOST_IOCTL_VM_MAIN_REQUEST)
                return FakeDevice::Answer::Success({});
            VM_MAIN_REQUEST main{};
            EXPECT_EQ(sizeof(main), request.input.size());
            // EXPECT_EQ does not stop the handler, so the copy is bounded as well; a short input
            // leaves the rest of the structure zero.
            std::memcpy(&main, request.input.data(), std::min(sizeof(main), request.input.size()));
            // Recorded before the result fields are overwritten below, so the tests see the
            // request exactly as the caller sent it.
            mainRequests.push_back(main);
            // The data does not travel through the device's answer: dataAddress points into this
            // same process and the answer writes straight into the caller's buffer. Only the
            // request structure itself goes back as bytes.
            auto* data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(main.dataAddress));
            const auto [result, returned] = answer(main, data);
            main.result = result;
            main.returnedSize = returned;
            std::vector<uint8_t> bytes(sizeof(main));
            std::memcpy(bytes.data(), &main, sizeof(main));
            return FakeDevice::Answer::Success(bytes);
        });
        platform::BindDevice("vso_hypervisor", device);
    }
    // Unbinding by name here lets the next case start with no hypervisor present.
    ~FakeHypervisor() { platform::UnbindDevice("vso_hypervisor"); }

    // Kept so that a test can also read the set-up requests, which mainRequests does not hold.
    std::shared_ptr<FakeDevice> device;
    std::vector<VM_MAIN_REQUEST> mainRequests;
};

// Without a driver the mode follows the bitness of the operating system; with one it follows the
// answer. The answer is not passed through unchanged: 6 becomes mode 2, while 3 and 1 stay as they
// are.
TEST(HypervisorAccess, HostOsModeFromTheAnswerOrTheKernel)
{
    struct Case {
        bool present;
        uint32_t answer;
        int mode;
    };
    const int fallback = OsInfo::GetOsBitness() == 64 ? 3 : 1;
    const Case cases[] = {{false, 0, fallback}, {true, 6, 2}, {true, 3, 3}, {true, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        LogCapture log;
        // Declared outside the `if` so that the binding lasts through the checks and ends with the
        // iteration.
        std::unique_ptr<FakeHypervisor> hyp;
        if (c.present) {
            hyp = std::make_unique<FakeHypervisor>([&c](const VM_MAIN_REQUEST& main, uint8_t* data) {
                EXPECT_EQ(4u, main.inSize);
                std::memcpy(data, &c.answer, 4);
                return std::make_pair(0, 4u);
            });
        }
        // Each of these two calls asks anew. That is why two main requests are counted below when
        // the driver is present, and two fallback lines in the log when it is not.
        EXPECT_EQ(c.mode, CDspHostInfo::GetHostOsMode());
        EXPECT_EQ(c.mode == 3, CDspHostInfo::IsHost64Bit());
        EXPECT_EQ(c.present ? 0u : 2u, log.Count("Hypervisor not found on the system - reverting back to OS API"));
        if (hyp) {
            ASSERT_EQ(2u, hyp->mainRequests.size());
            const VM_MAIN_REQUEST& main = hyp->mainRequests[0];
            EXPECT_EQ(2080u, main.type);
            EXPECT_EQ(4u, main.outSize);
            EXPECT_EQ(0u, main.returnedSize);
            // The request goes out with result -1 and returnedSize 0, so neither field already
            // holds what a successful answer puts there, which is 0 and 4 here.
            EXPECT_EQ(-1, main.result);
            // The order matters: initialisation first, then the log registration, and only then
            // the main request. The count is a lower bound because the second call adds requests
            // of its own.
            const auto requests = hyp->device->Requests();
            ASSERT_GE(requests.size(), 3u);
            EXPECT_EQ(HOST_IOCTL_INIT_HYPERVISOR, requests[0].code);
            EXPECT_EQ(std::vector<uint8_t>(16, 0), requests[0].input);
            EXPECT_EQ(HOST_IOCTL_SET_USERSPACE_LOG, requests[1].code);
            EXPECT_EQ(12u, requests[1].input.size());
            EXPECT_EQ(HOST_IOCTL_VM_MAIN_REQUEST, requests[2].code);
        }
    }
}

TEST(HypervisorAccess, RefusedRequestGivesTheNoAnswerMark)
{
    LogCapture log;
    // The device call itself succeeds and the refusal stands only in the request's result field,
    // so a caller that checked nothing but the call would take the zeroed data for an answer.
    FakeHypervisor hyp([](const VM_MAIN_REQUEST&, uint8_t* data) {
        std::memset(data, 0, 4);
        return std::make_pair(static_cast<int32_t>(0x80000009u), 0u);
    });
    EXPECT_EQ(CDspHostInfo::kNoAnswer, CDspHostInfo::GetHypValue(2080));
    EXPECT_TRUE(log.Contains("Ioctl failed on HypIoControl(2080) -> 0, 80000009"));
    // Request 2080 has no entry among the names, hence the placeholder in the line.
    EXPECT_TRUE(log.Contains("HOST_IOCTL_VM_MAIN_REQUEST <undefined> FAILURE"));
}

// Writes one 16-byte record: bus, device and function in bytes 0 to 2, the vendor at 4, the device
// id at 6, then cls and sub at 8 and 9. The rest stays zero. The caller must provide 16 writable
// bytes; memcpy puts no demand on their alignment.
void PutPciRecord(uint8_t* r, uint8_t bus, uint8_t dev, uint8_t fn, uint16_t vendor, uint16_t device, uint8_t cls,
                  uint8_t sub)
{
    std::memset(r, 0, 16);
    r[0] = bus;
    r[1] = dev;
    r[2] = fn;
    std::memcpy(r + 4, &vendor, 2);
    std::memcpy(r + 6, &device, 2);
    r[8] = cls;
    r[9] = sub;
}

// Seventy records of 16 bytes need 1120 bytes. Buffers of 512 and 1024 are refused and 1536 is the
// first that fits, so exactly three requests are expected.
TEST(PciDeviceList, BufferGrowsUntilTheAnswerFits)
{
    FakeHypervisor hyp([](const VM_MAIN_REQUEST& main, uint8_t* data) {
        EXPECT_EQ(2093u, main.type);
        // This check has to come before the writes, since the buffer holds only inSize bytes.
        if (main.inSize < 70 * 16)
            return std::make_pair(CDspHostInfo::kHypBufferTooSmall, 0u);
        // The first four records differ in cls and sub so that each exercises another type or
        // name; the checks below address them by index 0 to 3.
        PutPciRecord(data, 0, 2, 0, 0x8086, 0x2E12, 3, 0);
        PutPciRecord(data + 16, 3, 0, 1, 0x1234, 0x0001, 2, 0);
        PutPciRecord(data + 32, 0, 27, 0, 0x1234, 0x0002, 4, 0);
        PutPciRecord(data + 48, 0, 27, 1, 0x1234, 0x0003, 4, 1);
        // Filler up to the seventieth record. Slot and function repeat after 32 entries, but the
        // device id keeps growing, so no two identifiers are the same.
        for (int i = 4; i < 70; ++i)
            PutPciRecord(data + 16 * i, 5, static_cast<uint8_t>(i % 32), static_cast<uint8_t>(i % 8), 0x1234,
                         static_cast<uint16_t>(0x100 + i), 0xFF, 0);
        // The returned size counts bytes, not records.
        return std::make_pair(0, 70u * 16);
    });
    auto hook = std::make_shared<FakeDevice>();
    // The hook driver answers with the whole request, changed only in its status field.
    hook->SetHandler([](const FakeDevice::Request& request) {
        VTD_HOOK_STATUS_REQUEST r{};
        std::memcpy(&r, request.input.data(), sizeof(r));
        r.status = (r.bus == 3) ? 0 : 1;  // only 3:0:1 is hooked
        std::vector<uint8_t> bytes(sizeof(r));
        std::memcpy(bytes.data(), &r, sizeof(r));
        return FakeDevice::Answer::Success(bytes);
    });
    platform::BindDevice("vso_vtdhook", hook);

    CDspHostInfo info;
    info.CreateHwInfoModel();
    info.GetPciDevicesList();
    platform::UnbindDevice("vso_vtdhook");

    // An ASSERT, because the three lines below index the recorded requests.
    ASSERT_EQ(3u, hyp.mainRequests.size());
    EXPECT_EQ(512u, hyp.mainRequests[0].inSize);
    EXPECT_EQ(1024u, hyp.mainRequests[1].inSize);
    EXPECT_EQ(1536u, hyp.mainRequests[2].inSize);
    const QList<CHwGenericPciDevice*>& pci = *info.GetHostHwInfo()->m_plstGenericPciDevice;
    ASSERT_EQ(70, pci.size());
    EXPECT_EQ(QStringLiteral("0:2:0:8086.2e12"), pci[0]->getUuid());
    // The full name comes from the system's id database, so it is compared only where that file is
    // installed. The suffix with bus, device and function is checked on every system.
    if (QFile::exists(QStringLiteral("/usr/share/misc/pci.ids"))) {
        EXPECT_EQ(QStringLiteral("Intel Corporation 4 Series Chipset Integrated Graphics Controller "
                                 "(PCI bus 0, device 2, function 0)"),
                  pci[0]->getName());
    }
    EXPECT_TRUE(pci[0]->getName().endsWith(QStringLiteral(" (PCI bus 0, device 2, function 0)")));
    EXPECT_EQ(1, pci[0]->getType());
    EXPECT_FALSE(pci[0]->getSupported());
    EXPECT_EQ(0u, pci[0]->getDeviceState());
    // These ids are shown as numbers after a word chosen by class: cls 2 gives "Network device",
    // cls 4 with sub 1 "Multimedia device", and cls 4 with sub 0 "Unknown device".
    EXPECT_EQ(QStringLiteral("Network device 1234:0001 (PCI bus 3, device 0, function 1)"), pci[1]->getName());
    EXPECT_EQ(1u, pci[1]->getDeviceState());
    EXPECT_EQ(3, pci[2]->getType());
    EXPECT_TRUE(pci[2]->getName().startsWith(QStringLiteral("Unknown device 1234:0002")));
    EXPECT_EQ(2, pci[3]->getType());
    EXPECT_TRUE(pci[3]->getName().startsWith(QStringLiteral("Multimedia device 1234:0003")));
    // The last record has i = 69: 69 % 32 = 5, 69 % 8 = 5 and 0x100 + 69 = 0x145, on bus 5.
    EXPECT_EQ(QStringLiteral("5:5:5:1234.0145"), pci[69]->getUuid());
}

TEST(PciDeviceList, MisbehavingDriverCannotRunAwayOrOverRead)
{
    struct Case {
        const char* what;
        int32_t result;
        uint32_t returned;  // 0: everything asked for
        int entries;
        bool cutLogged;     // "none is listed" in the log
    };
    // The second case claims a million bytes for a 512-byte buffer; only the 512 / 16 = 32 records
    // that fit may be listed.
    const Case cases[] = {
        {"never satisfied", CDspHostInfo::kHypBufferTooSmall, 0, 0, true},
        {"claims more than the buffer", 0, 1000000, 32, false},
        {"refuses", static_cast<int32_t>(0x80000009u), 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHypervisor hyp([&c](const VM_MAIN_REQUEST& main, uint8_t* data) {
            // Fills exactly the buffer offered, whatever its size. The records are all identical,
            // so the 32 expected entries also show that duplicates are not merged.
            for (uint32_t i = 0; i < main.inSize / 16; ++i)
                PutPciRecord(data + 16 * i, 1, 0, 0, 0x1234, 0x0001, 2, 0);
            return std::make_pair(c.result, c.returned);
        });
        LogCapture log;
        CDspHostInfo info;
        info.CreateHwInfoModel();
        info.GetPciDevicesList();
        EXPECT_EQ(c.entries, info.GetHostHwInfo()->m_plstGenericPciDevice->size());
        // The limit of 4096 functions is 65536 bytes, which steps of 512 reach in 128 requests; a
        // driver that is never satisfied must not cause more.
        EXPECT_LE(hyp.mainRequests.size(), 128u);
        EXPECT_EQ(c.cutLogged ? 1u : 0u,
                  log.Count("The hypervisor asks for room for more than 4096 PCI functions: none is listed."));
    }
}

TEST(VtdHookStatus, DriverAnswersMapToResults)
{
    struct Case {
        bool answers;
        uint32_t status;
        int result;
        const char* line;
    };
    // Result 1 covers the plain "not hooked" status as well as an unknown status and an answer
    // without bytes; the last two leave no line in the log.
    const Case cases[] = {
        {true, 0, 2, "{511,37,9} - HOOK_STATUS_HOOKED"},
        {true, 1, 1, "{511,37,9} - HOOK_STATUS_NOT_HOOKED"},
        {true, 2, 0, "{511,37,9} - HOOK_STATUS_DRIVER_INSTALLED"},
        {true, 7, 1, nullptr},
        {false, 0, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        LogCapture log;
        auto hook = std::make_shared<FakeDevice>();
        std::vector<uint8_t> sent;
        hook->SetHandler([&](const FakeDevice::Request& request) {
            sent = request.input;
            // The call succeeds here but brings no bytes back, which is not the same as a failed
            // call.
            if (!c.answers)
                return FakeDevice::Answer::Success({});
            std::vector<uint8_t> bytes = request.input;
            // The status occupies the four bytes after the three address bytes.
            std::memcpy(bytes.data() + 3, &c.status, 4);
            return FakeDevice::Answer::Success(bytes);
        });
        platform::BindDevice("vso_vtdhook", hook);
        EXPECT_EQ(c.result, CVtdSetup::GetHookStatus(0x1FF, 0x25, 9));
        platform::UnbindDevice("vso_vtdhook");
        // The address is cut to the width of its PCI fields: 0x1FF to eight bits is 0xFF, 0x25 to
        // five bits is 5, and 9 to three bits is 1. The log line still shows the uncut 511, 37 and
        // 9. The status goes out as four 0xFF bytes, which is none of the known values.
        EXPECT_EQ((std::vector<uint8_t>{0xFF, 0x05, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}), sent);
        EXPECT_EQ(c.line ? 1u : 0u, log.Count("[CVtdSetup::GetHookStatus]"));
        if (c.line) {
            EXPECT_TRUE(log.Contains(c.line));
        }
    }
    EXPECT_EQ(1, CVtdSetup::GetHookStatus(0, 0, 0));  // no hook driver at all
}

TEST(VmDrvRequests, SizeLimitStateAndNames)
{
    LogCapture log;
    {
        // Nothing is bound under this name in this test, so the object exists but stays closed,
        // and a request on it returns all ones.
        VmDrv closed("\\\\.\\vso_hypervisor", false);
        EXPECT_FALSE(closed.IsOpened());
        uint32_t word = 0;
        EXPECT_EQ(static_cast<uint32_t>(-1), closed.Ioctl(HOST_IOCTL_VM_MAIN_REQUEST, &word, 4, 0));
        EXPECT_TRUE(log.Contains("VmDrv::Ioctl invalid state"));
    }
    auto device = std::make_shared<FakeDevice>();
    device->SetHandler([](const FakeDevice::Request& request) {
        // Fills whatever output size was asked for, so the buffer shows how far an answer was
        // written.
        return FakeDevice::Answer::Success(std::vector<uint8_t>(request.outSize, 0xAB));
    });
    platform::BindDevice("vso_test_drv", device);
    {
        VmDrv drv("\\\\.\\vso_test_drv", false);
        ASSERT_TRUE(drv.IsOpened());
        // Opening an already open object reports success and keeps the first device: nothing is
        // bound as "other", yet the next request still arrives.
        EXPECT_TRUE(drv.Open("\\\\.\\other", false));
        // One byte more than the largest request. The extra byte must stay zero after the
        // 4092-byte call and makes the next call one byte too long.
        std::vector<uint8_t> buffer(4093, 0);
        EXPECT_EQ(0u, drv.Ioctl(0x8F010500, buffer.data(), 4092, 0));
        EXPECT_EQ(0xAB, buffer[4091]);
        EXPECT_EQ(0, buffer[4092]);
        EXPECT_EQ(static_cast<uint32_t>(-1), drv.Ioctl(0x8F010500, buffer.data(), 4093, 0));
        EXPECT_TRUE(log.Contains("Ioctl buffer size exceeded supported maximum value (4093>4092)"));
        // Still one request: the oversized one was turned away before it reached the device.
        EXPECT_EQ(1u, device->Requests().size());

        // The answer of this request never reaches the caller's buffer.
        uint32_t word = 0x11223344;
        EXPECT_EQ(0u, drv.Ioctl(HOST_IOCTL_VM_ACTIVATE_MONITOR, &word, 4, 0));
        EXPECT_EQ(0x11223344u, word);
    }
    platform::UnbindDevice("vso_test_drv");
    EXPECT_STREQ("<undefined>", VmDrv::GetIoctlName(HOST_IOCTL_VTD_HOOK_STATUS));
    EXPECT_STREQ("IOCTL_VTD_ENUM_DEVICES", VmDrv::GetIoctlName(2093));
    EXPECT_STREQ("<undefined>", VmDrv::GetIoctlName(2080));
}

// Counts matches that do not overlap, because the search resumes behind each match. `what` must
// not be empty, or the search would never advance.
size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// The driver's text goes to the log outputs as it is, without the line callback.
TEST(VmDrvRequests, DriverLogTextIsRelayedOnceAndBounded)
{
    // Set once the registration request arrives. The test writes through it only while the VmDrv
    // object is alive.
    char* userLog = nullptr;
    auto device = std::make_shared<FakeDevice>();
    device->SetHandler([&userLog](const FakeDevice::Request& request) {
        if (request.code == HOST_IOCTL_SET_USERSPACE_LOG) {
            USERSPACE_LOG_REQUEST r{};
            std::memcpy(&r, request.input.data(), sizeof(r));
            EXPECT_EQ(65536u, r.size);
            userLog = reinterpret_cast<char*>(static_cast<uintptr_t>(r.address));
        } else if (request.code == 0x8F010500 && userLog) {
            std::strcpy(userLog, "driver says hello");
        } else if (request.code == 0x8F010504 && userLog) {
            // Fills the registered 65536 bytes completely, so a reader that looks for a terminator
            // would run past the end.
            std::memset(userLog, 'x', 65536);  // no terminator at all
        }
        return FakeDevice::Answer::Success({});
    });
    platform::BindDevice("vso_test_drv", device);
    // Both streams are captured, so the counts do not depend on which one the text is written to.
    // They are read after the inner scope, which brings in the output made on closing.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    {
        VmDrv drv("vso_test_drv", false);
        ASSERT_TRUE(drv.InitHypervisor(0, 0, 0, 0));
        ASSERT_NE(nullptr, userLog);
        EXPECT_EQ(0u, drv.Ioctl(0x8F010500, nullptr, 0, 0));
        EXPECT_EQ(0u, drv.Ioctl(0x8F010504, nullptr, 0, 0));
        // Written after the last request, so only the closing of the driver object can still relay
        // it.
        std::strcpy(userLog, "left at close");
    }
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    platform::UnbindDevice("vso_test_drv");
    // Once, although another request follows: text that has been relayed must not appear again.
    EXPECT_EQ(1u, Occurrences(out, "driver says hello"));
    EXPECT_EQ(1u, Occurrences(out, "left at close"));
    // Of the 65536 characters 65535 come out; the two counts together pin the length exactly.
    EXPECT_EQ(1u, Occurrences(out, std::string(65535, 'x')));
    EXPECT_EQ(0u, Occurrences(out, std::string(65536, 'x')));
}

} // namespace
