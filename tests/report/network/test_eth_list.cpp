// The driver's adapter list: the answer's byte layout, the buffer doubling, the
// platform's adapter numbering, the conversion to adapter records and the
// library's error slot.
#include "VsoNetInternal.h"
#include "report/network/NetTestSupport.h"

#include "platform/devices/FakeDevice.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using platform::FakeDevice;
using Bytes = std::vector<uint8_t>;

// Appends UTF-16 text with the low byte first, then a two-byte zero. Passing false for `terminate`
// leaves the zero out, which is how the tables build answers that break off inside a text.
void PutText(Bytes* out, const std::u16string& text, bool terminate = true)
{
    for (char16_t c : text) {
        out->push_back(static_cast<uint8_t>(c & 0xFF));
        out->push_back(static_cast<uint8_t>(c >> 8));
    }
    if (terminate) {
        out->push_back(0);
        out->push_back(0);
    }
}

// One packed entry: identifier, name and six MAC bytes, with no padding and no length field, so
// the next entry can be found only by walking this one. Entry(u"a", u"eth0", 1) takes 4 + 10 + 6 =
// 20 bytes.
Bytes Entry(const std::u16string& id, const std::u16string& name, uint8_t macLast)
{
    Bytes out;
    PutText(&out, id);
    PutText(&out, name);
    const uint8_t mac[6] = {0x00, 0x1C, 0x42, 0x00, 0x00, macLast};
    out.insert(out.end(), mac, mac + 6);
    return out;
}

// Adds no end mark. A caller that wants the empty identifier that closes a list appends Bytes{0,
// 0} itself.
Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Binds the driver's name to a scripted device that answers with what the test pushed and records
// each request. The name is unbound after each test so that the script cannot answer for tests
// outside this fixture.
class EthList : public ::testing::Test {
protected:
    void SetUp() override { platform::BindDevice("vso_net", device); }
    void TearDown() override { platform::UnbindDevice("vso_net"); }

    std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
};

TEST_F(EthList, AnswerBytesAreWalkedAsPackedEntries)
{
    // id "A", name "eth", MAC, then the empty identifier; spelled out byte by byte.
    const Bytes answer = {'A', 0, 0, 0, 'e', 0, 't', 0, 'h', 0, 0, 0, 1, 2, 3, 4, 5, 6, 0, 0};
    device->Push(FakeDevice::Answer::Success(answer));
    QList<EthIface> list;
    ASSERT_TRUE(makeEthIfacesList(&list));
    ASSERT_EQ(1, list.size());
    EXPECT_EQ(QStringLiteral("A"), list[0].id);
    EXPECT_EQ(QStringLiteral("eth"), list[0].name);
    // Ordinary adapters are numbered from 0 in the order of the answer.
    EXPECT_EQ(0, list[0].index);
    EXPECT_EQ(-1, list[0].vlan);
    const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(0, std::memcmp(mac, list[0].mac, 6));
    const auto requests = device->Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(0x226004u, requests[0].code);
    EXPECT_TRUE(requests[0].input.empty());
    EXPECT_EQ(1024u, requests[0].outSize);
}

TEST_F(EthList, AnswersAndTheListTheyGive)
{
    struct Case {
        const char* what;
        Bytes answer;
        bool ok;
        std::vector<int32_t> indexes;  // of the list, in order
        // May be shorter than `indexes`, even empty: only the names given here are compared.
        std::vector<const char*> names;
    };
    // A platform adapter's number is 0x10000000 plus the number in its text, so NIC 12 becomes
    // 0x1000000C. Entries that are left out use up no ordinary number: eth0 behind one of them is
    // still 0. An answer may end with an empty identifier or directly after a MAC, but one that
    // breaks off inside a text or a MAC fails as a whole.
    const Case cases[] = {
        {"empty first identifier", Join({Bytes{0, 0}, Entry(u"x", u"eth0", 1)}), true, {}, {}},
        {"ends right after the last MAC", Join({Entry(u"a", u"eth0", 1), Entry(u"b", u"eth1", 2)}), true, {0, 1},
         {"eth0", "eth1"}},
        {"virtual adapter 3", Entry(u"v", u"Vessora Virtual NIC 3", 3), true, {0x10000003}, {"Vessora Virtual NIC 3"}},
        {"virtual adapters after the ordinary ones, whatever the answer's order",
         Join({Entry(u"v", u"Vessora Virtual NIC 3", 3), Entry(u"a", u"eth0", 1), Entry(u"b", u"eth1", 2)}), true,
         {0, 1, 0x10000003}, {"eth0", "eth1", "Vessora Virtual NIC 3"}},
        {"marker text without a digit is left out and uses no ordinary number",
         Join({Entry(u"v", u"Vessora Virtual NIC", 3), Entry(u"a", u"eth0", 1)}), true, {0}, {"eth0"}},
        {"platform name without the marker text is left out",
         Join({Entry(u"v", u"Vessora Bridge", 3), Entry(u"a", u"eth0", 1)}), true, {0}, {"eth0"}},
        {"the platform name is case-sensitive", Entry(u"v", u"vessora virtual nic 2", 3), true, {0},
         {"vessora virtual nic 2"}},
        {"digits are found past other characters", Entry(u"v", u"Vessora Virtual NIC #7", 3), true, {0x10000007}, {}},
        {"two-digit adapter numbers stay whole", Entry(u"v", u"Vessora Virtual NIC 12", 3), true, {0x1000000C}, {}},
        {"adapter numbers above 32 are left out", Entry(u"v", u"Vessora Virtual NIC 33", 3), true, {}, {}},
        // Our driver's identifiers name the kernel link, and that decides, not the name.
        {"a renamed platform adapter stays ours", Entry(u"\\DEVICE\\vsonic4", u"Lab NIC", 3), true, {0x10000004},
         {"Lab NIC"}},
        {"an ordinary link named like ours stays ordinary",
         Join({Entry(u"\\DEVICE\\eth0", u"Vessora Virtual NIC 2", 1), Entry(u"\\DEVICE\\vsonic1", u"vsonic1", 2)}),
         true, {0, 0x10000001}, {"Vessora Virtual NIC 2", "vsonic1"}},
        {"a platform link above 32 is left out", Join({Entry(u"\\DEVICE\\vsonic40", u"x", 3), Entry(u"a", u"eth0", 1)}),
         true, {0}, {"eth0"}},
        {"MAC cut short", [] {
             // The MAC comes last in an entry, so dropping one byte leaves 19 of 20 and only five
             // bytes of address.
             Bytes b = Entry(u"a", u"eth0", 1);
             b.resize(b.size() - 1);
             return b;
         }(),
         false, {}, {}},
        {"identifier without its zero at the end", [] {
             // Six bytes of text with no zero behind them: the walk must stop at the end of the
             // answer and not read on in search of one.
             Bytes b;
             PutText(&b, u"abc", false);
             return b;
         }(),
         false, {}, {}},
        {"name without its zero at the end", [] {
             // The identifier is complete in 8 bytes, and the name then runs into the end of the
             // answer at byte 14.
             Bytes b;
             PutText(&b, u"abc");
             PutText(&b, u"eth", false);
             return b;
         }(),
         false, {}, {}},
        {"a stray odd byte after the last entry", Join({Entry(u"a", u"eth0", 1), Bytes{7}}), true, {0}, {"eth0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        device->Push(FakeDevice::Answer::Success(c.answer));
        QList<EthIface> list;
        // Cleared so that the error checked below comes from this call and not from an earlier
        // row.
        platform::SetLastError(0);
        ASSERT_EQ(c.ok, makeEthIfacesList(&list));
        if (!c.ok) {
            EXPECT_EQ(platform::ERROR_INVALID_DATA, platform::GetLastError());
            continue;
        }
        // Asserted, not just expected, because the loops below index the list by these counts.
        ASSERT_EQ(c.indexes.size(), static_cast<size_t>(list.size()));
        for (size_t i = 0; i < c.indexes.size(); ++i)
            EXPECT_EQ(c.indexes[i], list[static_cast<qsizetype>(i)].index) << i;
        for (size_t i = 0; i < c.names.size(); ++i)
            EXPECT_EQ(QString::fromUtf8(c.names[i]), list[static_cast<qsizetype>(i)].name) << i;
    }
}

TEST_F(EthList, TooSmallBufferIsDoubledUntilTheAnswerFits)
{
    // Answers are used in the order they are pushed, one for each request: two refusals at 1024
    // and 2048 bytes, then success at 4096.
    device->Push(FakeDevice::Answer::Failure(platform::ERROR_INSUFFICIENT_BUFFER));
    device->Push(FakeDevice::Answer::Failure(platform::ERROR_INSUFFICIENT_BUFFER));
    device->Push(FakeDevice::Answer::Success(Entry(u"a", u"eth0", 1)));
    QList<EthIface> list;
    ASSERT_TRUE(makeEthIfacesList(&list));
    EXPECT_EQ(1, list.size());
    const auto requests = device->Requests();
    ASSERT_EQ(3u, requests.size());
    EXPECT_EQ(1024u, requests[0].outSize);
    EXPECT_EQ(2048u, requests[1].outSize);
    EXPECT_EQ(4096u, requests[2].outSize);
}

TEST_F(EthList, FailuresOfTheDriverFailTheList)
{
    // Another error: no retry.
    device->Push(FakeDevice::Answer::Failure(platform::ERROR_GEN_FAILURE));
    QList<EthIface> list;
    EXPECT_FALSE(makeEthIfacesList(&list));
    EXPECT_EQ(platform::ERROR_GEN_FAILURE, platform::GetLastError());
    EXPECT_EQ(1u, device->Requests().size());

    // A driver that always wants more: the doubling stops at the largest size.
    device->SetDefaultAnswer(FakeDevice::Answer::Failure(platform::ERROR_INSUFFICIENT_BUFFER));
    EXPECT_FALSE(makeEthIfacesList(&list));
    EXPECT_EQ(platform::ERROR_INSUFFICIENT_BUFFER, platform::GetLastError());
    // 1024 doubled fourteen times is 16777216, so fifteen sizes are tried before the call gives
    // up.
    EXPECT_EQ(kMaxEthListBytes, device->Requests().back().outSize);
    EXPECT_EQ(1u + 15u, device->Requests().size());  // the refused one, then 1 KiB .. 16 MiB
}

// A driver with more than the largest buffer holds gives the whole entries that
// fit: those are listed, with a line saying the rest is left out.
TEST_F(EthList, PastTheBoundTheAdaptersThatFitAreListed)
{
    const Bytes fitting = Join({Entry(u"\\DEVICE\\eth0", u"eth0", 1), Entry(u"\\DEVICE\\br7", u"br7", 2), Bytes{0, 0}});
    // This failure still delivers data, unlike ERROR_INSUFFICIENT_BUFFER. That is why the same
    // largest size gives a shortened list here and a failed call in the test above.
    device->SetDefaultAnswer(FakeDevice::Answer::Failure(platform::ERROR_MORE_DATA, fitting));
    nettest::LogCapture log;
    QList<BindableAdapter> list;
    ASSERT_EQ(0, VsoNet::makeBindableAdapterList(&list, true));
    ASSERT_EQ(2, list.size());
    EXPECT_EQ(QStringLiteral("eth0"), list[0].name);
    EXPECT_EQ(QStringLiteral("br7"), list[1].name);
    EXPECT_EQ(kMaxEthListBytes, device->Requests().back().outSize);
    EXPECT_TRUE(log.Contains("The adapter list is longer than 16777216 bytes: the first 2 adapters are listed, the "
                             "others left out."));
    // Below the bound an overflow answer only asks for more room.
    device->SetDefaultAnswer(FakeDevice::Answer::Failure(platform::ERROR_GEN_FAILURE));
    // Pushed answers come before the default one, so the general failure set above would show up
    // only if a third request were made.
    device->Push(FakeDevice::Answer::Failure(platform::ERROR_MORE_DATA, fitting));
    device->Push(FakeDevice::Answer::Success(Join({Entry(u"a", u"eth0", 1), Entry(u"b", u"eth1", 2),
                                                   Entry(u"c", u"eth2", 3), Bytes{0, 0}})));
    // The device keeps its requests from the whole test, so the new ones are counted from this
    // mark.
    const size_t before = device->Requests().size();
    QList<EthIface> ifaces;
    ASSERT_TRUE(makeEthIfacesList(&ifaces));
    // Three and not five: the two entries that came with the overflow answer are dropped when the
    // request is repeated with a larger buffer.
    EXPECT_EQ(3, ifaces.size());
    ASSERT_EQ(before + 2, device->Requests().size());
    EXPECT_EQ(2048u, device->Requests().back().outSize);
}

TEST_F(EthList, BindableRecordsCopyTheDriverEntries)
{
    // The platform's adapter comes first in the answer but second in the list, since ordinary
    // adapters are placed ahead of it.
    device->Push(FakeDevice::Answer::Success(
        Join({Entry(u"\\DEVICE\\vsonic1", u"Vessora Virtual NIC 1", 9), Entry(u"\\DEVICE\\eth0", u"eth0", 1)})));
    QList<BindableAdapter> list;
    list.append(BindableAdapter());  // emptied first
    ASSERT_EQ(0, VsoNet::makeBindableAdapterList(&list, true));
    ASSERT_EQ(2, list.size());
    // The driver gives a single name, which fills both the name and the description.
    EXPECT_EQ(QStringLiteral("eth0"), list[0].name);
    EXPECT_EQ(QStringLiteral("eth0"), list[0].description);
    EXPECT_EQ(QStringLiteral("\\DEVICE\\eth0"), list[0].id);
    EXPECT_EQ(0, list[0].index);
    EXPECT_FALSE(list[0].isVirtual);
    EXPECT_TRUE(list[0].enabled);
    EXPECT_EQ(-1, list[0].vlan);
    EXPECT_EQ(1, list[0].mac[5]);
    EXPECT_EQ(0x10000001, list[1].index);
    EXPECT_TRUE(list[1].isVirtual);
    EXPECT_EQ(QStringLiteral("Vessora Virtual NIC 1"), list[1].description);
    EXPECT_FALSE(VsoNet::isAltTypeAdapter(list[1]));
}

TEST_F(EthList, FailedListStoresTheSystemErrorAndLogsIt)
{
    nettest::LogCapture log;
    // With the scripted device gone, the request reaches the driver that reads the host tree, and
    // the removed sys folder makes it fail with error 2.
    platform::UnbindDevice("vso_net");
    nettest::FixtureHost host;  // the driver stand-in needs the host's link folder
    QDir(host.Path(QStringLiteral("sys"))).removeRecursively();
    QList<BindableAdapter> list;
    // A leftover record, which shows that the list is emptied even when the call fails.
    list.append(BindableAdapter());
    EXPECT_EQ(VSO_NET_ETHLIST_CREATE_ERROR, VsoNet::makeBindableAdapterList(&list, true));
    EXPECT_TRUE(list.isEmpty());
    EXPECT_EQ(2, VsoNet::getLastSysError());
    EXPECT_TRUE(log.Contains("[VsoNet]  makeEthIfacesList returned error: 2"));

    // The answer is queued before the device is bound again. Its error 5 must then replace the 2
    // still held in the error slot.
    device->Push(FakeDevice::Answer::Failure(platform::ERROR_ACCESS_DENIED));
    platform::BindDevice("vso_net", device);
    EXPECT_EQ(VSO_NET_ETHLIST_CREATE_ERROR, VsoNet::makeBindableAdapterList(&list, false));
    EXPECT_EQ(5, VsoNet::getLastSysError());
}

// The slot is set by hand, so no driver is needed. Codes with a counterpart in errno give the
// host's own text: 5 reads as EACCES and 2 as ENOENT.
TEST(SysErrorText, SystemTextOrTheFallbackSentence)
{
    VsoNet::setLastSysError(5);
    EXPECT_EQ(QString::fromLocal8Bit(strerror(EACCES)), VsoNet::getSysErrorText());
    VsoNet::setLastSysError(2);
    EXPECT_EQ(QString::fromLocal8Bit(strerror(ENOENT)), VsoNet::getSysErrorText());
    // None of these codes has a system text. The sentence prints the code in decimal, so 0x12345
    // appears as 74565, and a negative code keeps its sign.
    for (int code : {0x12345, -7, 31}) {
        SCOPED_TRACE(code);
        VsoNet::setLastSysError(code);
        EXPECT_EQ(QStringLiteral("Unable to obtain system message text. Original error: %1").arg(code),
                  VsoNet::getSysErrorText());
    }
}

} // namespace
