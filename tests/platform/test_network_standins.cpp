// The network driver and IP Helper stand-ins on fixture link trees: which links
// the driver reports and in what bytes, the route and interface tables, and the
// DHCP client runs.
#include "platform/devices/DeviceRegistry.h"
#include "platform/devices/FakeDevice.h"
#include "platform/iphlpapi/IpHelper.h"
#include "platform/lasterror/LastError.h"
#include "platform/netlinks/HostLinks.h"
#include "platform/vsonet/VsoNetDriver.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <iterator>
#include <set>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Sets an environment variable for as long as the object lives and puts the earlier state back in
// the destructor. Two objects may nest, since automatic objects and members are destroyed in
// reverse order of construction.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name)
    {
        // Copied into a string at once, because the setenv below may invalidate the pointer that
        // getenv returned.
        if (const char* old = std::getenv(name))
            m_old = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        // A variable that did not exist before is removed again, not left behind with an empty
        // value.
        if (m_old)
            setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

void Write(const fs::path& path, const std::string& text)
{
    // Makes the missing parents, so a test can name a deep path in a fresh tree; directories that
    // already exist are no error.
    fs::create_directories(path.parent_path());
    // The unnamed stream closes at the end of this statement, so the text is complete before a
    // later call reads or runs the file. An existing file is truncated in place and keeps its mode
    // bits.
    std::ofstream(path) << text;
}

// Gives the file byte for byte; one that cannot be opened reads as an empty string.
std::string Read(const fs::path& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Selects the sysfs marker that Link adds to a link's directory. None adds no marker, which is how
// the plain software links in these tests look.
enum class Kind { Hardware, None, Bridge, Bond, Vlan, Tap };

// Gives each test an empty host root and points VSO_HOST_ROOT at it, so the code under test reads
// the links and routes the test wrote instead of the machine's own.
class NetHost : public ::testing::Test {
protected:
    // Writes one link as a directory of small text files in the layout of /sys/class/net. The
    // default type 1 is the kernel's number for Ethernet; tests pass another one to make a link
    // that is not Ethernet.
    void Link(const std::string& name, int ifindex, const std::string& mac, Kind kind, const std::string& alias = "",
              int type = 1)
    {
        const fs::path base = dir.Path() / "sys/class/net" / name;
        Write(base / "type", std::to_string(type) + "\n");
        Write(base / "ifindex", std::to_string(ifindex) + "\n");
        Write(base / "address", mac + "\n");
        Write(base / "flags", "0x1003\n");
        Write(base / "ifalias", alias + "\n");
        // A VLAN link has no marker directory here: the DEVTYPE line in uevent is the one thing
        // that sets it apart from Kind::None.
        Write(base / "uevent", kind == Kind::Vlan ? "DEVTYPE=vlan\nINTERFACE=" + name + "\n" : "INTERFACE=" + name + "\n");
        // In a real sysfs "device" is a symbolic link to the hardware; an empty directory of that
        // name stands for it in the fixture.
        if (kind == Kind::Hardware)
            fs::create_directories(base / "device");
        if (kind == Kind::Bridge)
            fs::create_directories(base / "bridge");
        if (kind == Kind::Bond)
            fs::create_directories(base / "bonding");
        if (kind == Kind::Tap)
            Write(base / "tun_flags", "0x1002\n");
    }

    // The driver's entries as "name|id|mac" lines.
    std::vector<std::string> DriverNames()
    {
        std::vector<platform::VsoNetEntry> entries;
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot
        // be used in a function that returns a vector.
        EXPECT_TRUE(platform::ReadVsoNetEntries(&entries));
        std::vector<std::string> out;
        // Only the last MAC byte is printed, in decimal, so the fixtures give each link a
        // different one: 00:1c:42:00:00:06 ends its line with "|6".
        for (const auto& e : entries)
            out.push_back(platform::Utf8FromUtf16(e.name) + "|" + platform::Utf8FromUtf16(e.id) + "|" +
                          std::to_string(e.mac[5]));
        return out;
    }

    // Must stay declared before root, whose initializer calls dir.Path(). Destruction runs the
    // other way, so the variable is restored while dir still exists.
    testsupport::TempDir dir{"vso_nethost"};
    ScopedEnv root{"VSO_HOST_ROOT", dir.Path().string()};
};

// Fourteen links go in and seven come out. Hardware, bridge, bond and VLAN links of type 1 are
// reported, and so are the platform's own taps; other taps, links without a marker, loopback and
// InfiniBand are not.
TEST_F(NetHost, DriverReportsTheLinksAMachineCanBeBridgedTo)
{
    Link("eth0", 2, "00:1c:42:00:00:01", Kind::Hardware);
    Link("wlan0", 3, "00:1c:42:00:00:02", Kind::Hardware, "Office uplink");
    Link("br0", 4, "00:1c:42:00:00:03", Kind::Bridge);
    Link("bond0", 5, "00:1c:42:00:00:04", Kind::Bond);
    Link("eth0.7", 6, "00:1c:42:00:00:05", Kind::Vlan);
    // The alias becomes the reported name, while the identifier is still built from the kernel
    // name vsonic2.
    Link("vsonic2", 7, "00:1c:42:00:00:06", Kind::Tap, "Vessora Virtual NIC 2");
    Link("vsonic5", 8, "00:1c:42:00:00:07", Kind::Tap);
    Link("tap0", 9, "00:1c:42:00:00:08", Kind::Tap);
    // The leading zero means this is not one of the platform's numbered links, so it is treated
    // like the foreign tap0.
    Link("vsonic05", 10, "00:1c:42:00:00:09", Kind::Tap);
    Link("dummy0", 11, "00:1c:42:00:00:0a", Kind::None);
    Link("ifb0", 12, "00:1c:42:00:00:0b", Kind::None);
    Link("veth0", 13, "00:1c:42:00:00:0c", Kind::None);
    Link("lo", 1, "00:00:00:00:00:00", Kind::None, "", 772);
    Link("ib0", 14, "00:1c:42:00:00:0d", Kind::Hardware, "", 32);  // InfiniBand: not Ethernet
    // Order follows the kernel names, not the reported ones: wlan0 comes last although it is shown
    // as "Office uplink". A link with an empty alias is reported under its kernel name.
    const std::vector<std::string> expected = {
        "bond0|\\DEVICE\\bond0|4",   "br0|\\DEVICE\\br0|3",
        "eth0|\\DEVICE\\eth0|1",     "eth0.7|\\DEVICE\\eth0.7|5",
        "Vessora Virtual NIC 2|\\DEVICE\\vsonic2|6", "vsonic5|\\DEVICE\\vsonic5|7",
        "Office uplink|\\DEVICE\\wlan0|2",
    };
    EXPECT_EQ(expected, DriverNames());
}

// Pins the answer byte by byte: identifier and name as zero-terminated UTF-16 with the low byte
// first, then six MAC bytes, then a two-byte zero as end mark.
TEST_F(NetHost, DriverAnswerBytesAndBufferSize)
{
    Link("eth0", 2, "01:02:03:04:05:06", Kind::Hardware);
    platform::DeviceHandle h = platform::OpenDevice("\\\\.\\vso_net");
    ASSERT_NE(platform::INVALID_DEVICE_HANDLE, h);
    std::vector<uint8_t> expected;
    for (char c : std::string("\\DEVICE\\eth0")) {
        expected.push_back(static_cast<uint8_t>(c));
        expected.push_back(0);
    }
    // Starts with the identifier's terminator. For eth0 the sum is 24 + 2 bytes of identifier, 8 +
    // 2 of name, 6 of MAC and 2 of end mark, 44 in all.
    expected.insert(expected.end(), {0, 0, 'e', 0, 't', 0, 'h', 0, '0', 0, 0, 0, 1, 2, 3, 4, 5, 6, 0, 0});

    // One byte short: an overflow answer with no entry, only the end mark.
    std::vector<uint8_t> out(expected.size() - 1, 0xEE);
    // A value no answer here has, so the checks show that the count is written on failure too.
    uint32_t returned = 99;
    // With 43 bytes the 42-byte entry itself would fit, but not the end mark after it, so the
    // entry is dropped.
    EXPECT_FALSE(platform::DeviceIoControl(h, platform::IOCTL_VSO_NET_GET_ETH_LIST, nullptr, 0, out.data(),
                                           static_cast<uint32_t>(out.size()), &returned));
    EXPECT_EQ(platform::ERROR_MORE_DATA, platform::GetLastError());
    ASSERT_EQ(2u, returned);
    // Both bytes must be zero for the OR to be zero, which proves that the 0xEE filling was
    // overwritten.
    EXPECT_EQ(0, out[0] | out[1]);
    // Not even the end mark fits.
    returned = 99;
    // One byte gives a different error from the overflow case and a count of zero, so a caller can
    // tell "nothing written" from "list cut short".
    EXPECT_FALSE(platform::DeviceIoControl(h, platform::IOCTL_VSO_NET_GET_ETH_LIST, nullptr, 0, out.data(), 1, &returned));
    EXPECT_EQ(platform::ERROR_INSUFFICIENT_BUFFER, platform::GetLastError());
    EXPECT_EQ(0u, returned);

    out.assign(1024, 0xEE);
    ASSERT_TRUE(platform::DeviceIoControl(h, platform::IOCTL_VSO_NET_GET_ETH_LIST, nullptr, 0, out.data(),
                                          static_cast<uint32_t>(out.size()), &returned));
    // Fatal on a mismatch, because the resize below cuts the buffer to this count before the bytes
    // are compared.
    ASSERT_EQ(expected.size(), returned);
    out.resize(returned);
    EXPECT_EQ(expected, out);

    // A control code the device does not answer fails with its own error, even with a large enough
    // buffer.
    EXPECT_FALSE(platform::DeviceIoControl(h, 0x226008, nullptr, 0, out.data(), static_cast<uint32_t>(out.size()),
                                           &returned));
    EXPECT_EQ(platform::ERROR_INVALID_FUNCTION, platform::GetLastError());
    EXPECT_TRUE(platform::CloseDevice(h));
}

// A buffer too small for every link still carries the whole entries that fit, in
// order, and the end mark: a caller at its bound lists those.
TEST_F(NetHost, DriverOverflowAnswerCarriesTheWholeEntriesThatFit)
{
    Link("eth0", 2, "00:1c:42:00:00:01", Kind::Hardware);
    // The alias makes this entry longer than its neighbours: 56 bytes against 42 for eth0 and
    // eth2.
    Link("eth1", 3, "00:1c:42:00:00:02", Kind::Hardware, "second card");
    Link("eth2", 4, "00:1c:42:00:00:03", Kind::Hardware);
    std::vector<platform::VsoNetEntry> entries;
    ASSERT_TRUE(platform::ReadVsoNetEntries(&entries));
    ASSERT_EQ(3u, entries.size());
    const std::vector<uint8_t> all = platform::EncodeVsoNetEntries(entries);
    // Two entries and the end mark take 42 + 56 + 2 = 100 bytes, all three take 142. The loop
    // therefore tries buffers of 100 and 141 bytes, and both must give the same 100-byte answer.
    const std::vector<uint8_t> firstTwo = platform::EncodeVsoNetEntries({entries[0], entries[1]});
    platform::DeviceHandle h = platform::OpenDevice("\\\\.\\vso_net");
    ASSERT_NE(platform::INVALID_DEVICE_HANDLE, h);
    // Exactly two entries and the end mark, then one byte less than all three.
    for (const size_t size : {firstTwo.size(), all.size() - 1}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> out(size, 0xEE);
        uint32_t returned = 0;
        EXPECT_FALSE(platform::DeviceIoControl(h, platform::IOCTL_VSO_NET_GET_ETH_LIST, nullptr, 0, out.data(),
                                               static_cast<uint32_t>(out.size()), &returned));
        EXPECT_EQ(platform::ERROR_MORE_DATA, platform::GetLastError());
        ASSERT_EQ(firstTwo.size(), returned);
        out.resize(returned);
        EXPECT_EQ(firstTwo, out);
    }
    // A buffer of exactly the needed size counts as success, so the limit is inclusive.
    std::vector<uint8_t> out(all.size());
    uint32_t returned = 0;
    EXPECT_TRUE(platform::DeviceIoControl(h, platform::IOCTL_VSO_NET_GET_ETH_LIST, nullptr, 0, out.data(),
                                          static_cast<uint32_t>(out.size()), &returned));
    EXPECT_EQ(all, out);
    EXPECT_TRUE(platform::CloseDevice(h));
}

TEST_F(NetHost, DriverDeviceIsMissingWithoutLinksAndYieldsToABoundFake)
{
    Link("eth0", 2, "00:1c:42:00:00:01", Kind::Hardware);
    platform::DeviceHandle h = platform::OpenDevice("vso_net");
    EXPECT_NE(platform::INVALID_DEVICE_HANDLE, h);
    platform::CloseDevice(h);
    // The device was open a moment ago; with the tree gone the next open fails, so the links are
    // looked up at each open and not remembered.
    fs::remove_all(dir.Path() / "sys");
    EXPECT_EQ(platform::INVALID_DEVICE_HANDLE, platform::OpenDevice("\\\\.\\VSO_NET"));
    EXPECT_EQ(platform::ERROR_FILE_NOT_FOUND, platform::GetLastError());
    // A bound device takes the name over even though no link exists, and unbinding brings the
    // missing state back.
    platform::BindDevice("vso_net", std::make_shared<platform::FakeDevice>());
    h = platform::OpenDevice("vso_net");
    EXPECT_NE(platform::INVALID_DEVICE_HANDLE, h);
    platform::CloseDevice(h);
    platform::UnbindDevice("vso_net");
    EXPECT_EQ(platform::INVALID_DEVICE_HANDLE, platform::OpenDevice("vso_net"));
    // Other names have no stand-in.
    EXPECT_EQ(platform::INVALID_DEVICE_HANDLE, platform::OpenDevice("vso_hypervisor"));
}

// Feeds a kernel-style route table and two links through the three table calls. The header and the
// short line give no row, so five lines become three routes.
TEST_F(NetHost, RouteAndInterfaceTables)
{
    Link("eth0", 2, "00:1c:42:00:00:01", Kind::Hardware);
    Link("vsonic0", 6, "00:1c:42:00:00:06", Kind::Tap, "Vessora Virtual NIC 0");
    Write(dir.Path() / "proc/net/route",
          "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
          "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
          "vsonic0\t0081250A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
          "gone0\t00000000\t00000000\t0001\t0\t0\t5\t00000000\t0\t0\t0\n"
          "short line\n");
    std::vector<platform::MibIpForwardRow> routes;
    ASSERT_EQ(0u, platform::GetIpForwardTable(&routes));
    ASSERT_EQ(3u, routes.size());
    EXPECT_EQ(0u, routes[0].dwForwardDest);
    EXPECT_EQ(100u, routes[0].dwForwardMetric1);
    EXPECT_EQ(2u, routes[0].dwForwardIfIndex);
    // The kernel prints the address as one hexadecimal number in host order, so the bytes are read
    // as they lie in memory: on a little-endian machine 0081250A is stored as 0A 25 81 00, which
    // is 10.37.129.0.
    const uint8_t* dest = reinterpret_cast<const uint8_t*>(&routes[1].dwForwardDest);
    EXPECT_EQ((std::vector<int>{10, 37, 129, 0}), (std::vector<int>{dest[0], dest[1], dest[2], dest[3]}));
    EXPECT_EQ(6u, routes[1].dwForwardIfIndex);
    // gone0 has no directory in the tree; its route is kept, with interface index 0.
    EXPECT_EQ(0u, routes[2].dwForwardIfIndex);

    std::vector<platform::MibIfRow> rows;
    ASSERT_EQ(0u, platform::GetIfTable(&rows));
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ("eth0", rows[0].bDescr);
    EXPECT_EQ("Vessora Virtual NIC 0", rows[1].bDescr);
    EXPECT_EQ(6u, rows[1].dwIndex);

    std::vector<platform::IpAdapterIndexMap> map;
    ASSERT_EQ(0u, platform::GetInterfaceInfo(&map));
    ASSERT_EQ(2u, map.size());
    // The map carries the kernel name, whereas bDescr above holds the alias when there is one.
    EXPECT_EQ("vsonic0", map[1].Name);

    fs::remove(dir.Path() / "proc/net/route");
    EXPECT_NE(0u, platform::GetIpForwardTable(&routes));
    fs::remove_all(dir.Path() / "sys");
    EXPECT_EQ(platform::ERROR_FILE_NOT_FOUND, platform::GetIfTable(&rows));
}

TEST_F(NetHost, DhcpClientRunsReleaseAndRenew)
{
    const fs::path client = dir.Path() / "dhclient";
    const fs::path calls = dir.Path() / "calls";
    // Names a file that does not exist yet, so the first release below finds no client to run.
    ScopedEnv env("VSO_DHCP_CLIENT", client.string());
    const platform::IpAdapterIndexMap adapter{6, "vsonic0"};
    // No client installed: the DHCP service is missing.
    EXPECT_EQ(1060u, platform::IpReleaseAddress(adapter));

    // The script appends its arguments to a file, one line per run, which lets the test see both
    // the options and the order of the calls.
    Write(client, "#!/bin/sh\necho \"$@\" >> '" + calls.string() + "'\n");
    ::chmod(client.c_str(), 0700);
    EXPECT_EQ(0u, platform::IpReleaseAddress(adapter));
    EXPECT_EQ(0u, platform::IpRenewAddress(adapter));
    EXPECT_EQ("-r vsonic0\n-1 vsonic0\n", Read(calls));

    // Rewriting keeps the execute permission set above, so this client does start; its exit status
    // 1 is what turns into the general failure.
    Write(client, "#!/bin/sh\nexit 1\n");
    EXPECT_EQ(platform::ERROR_GEN_FAILURE, platform::IpRenewAddress(adapter));
}

TEST(PlatformLinkNames, NumbersOfThePlatformsLinks)
{
    struct Case {
        const char* name;
        int n;
    };
    // The number must follow the prefix directly, without leading zero or trailing text, and be in
    // range; everything else gives -1. So "vsonic12" is 12, but "vsonic01" and "vsonic99999" are
    // -1.
    const Case cases[] = {{"vsonic0", 0}, {"vsonic12", 12}, {"vsonic", -1}, {"vsonic01", -1},
                          {"vsonic1a", -1}, {"xvsonic1", -1}, {"vsonic99999", -1}};
    for (const Case& c : cases)
        EXPECT_EQ(c.n, platform::PlatformAdapterNumber(c.name)) << c.name;
    EXPECT_EQ("Vessora Virtual NIC 3", platform::PlatformLinkAlias(3));
    // The last character lies beyond U+FFFF, so it checks surrogate pairs: four UTF-8 bytes
    // against two UTF-16 units. The literal is split before "e" because a hexadecimal escape would
    // take that letter as another digit.
    EXPECT_EQ(u"Gr\u00fc\u00dfe \U0001F600", platform::Utf16FromUtf8("Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80"));
    EXPECT_EQ("Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80", platform::Utf8FromUtf16(u"Gr\u00fc\u00dfe \U0001F600"));
}

// The identifier text of a kernel name: a UTF-8 name as it is; in one that is not,
// every stray byte, control character and ':' escaped, so names that differ never
// share an identifier, and the text turns back into the very bytes.
TEST(PlatformLinkNames, IdentifiersKeepEveryByteApart)
{
    struct Case {
        std::string name;
        std::string text;
    };
    // A ':' is escaped only in a name that has to be escaped anyway: "x:\xff" becomes "x:3A:FF".
    // The bytes C0 AF are an overlong form and so count as stray bytes, not as a character.
    const Case cases[] = {
        {"eth0", "eth0"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"eth\xef\xbf\xbd", "eth\xef\xbf\xbd"},  // U+FFFD written out: UTF-8, kept
        {"eth\x80", "eth:80"},
        {"eth\x81", "eth:81"},
        {"e\xc3\xa9\xff", "e\xc3\xa9:FF"},
        {"a\x01" "b\xc0\xaf", "a:01b:C0:AF"},
        {"x:\xff", "x:3A:FF"},
        {"\xed\xa0\x80", ":ED:A0:80"},           // a surrogate is no UTF-8
    };
    std::set<std::string> texts;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.text, platform::VsoNetIdTextOfLink(c.name));
        // Decoding undoes only text the encoder could have made. "a:41" further down stays as it
        // is, because 41 is a plain 'A', which is never escaped.
        EXPECT_EQ(c.name, platform::VsoNetLinkOfIdText(c.text));
        EXPECT_EQ(c.name, platform::VsoNetLinkOfId(platform::Utf16FromUtf8("\\DEVICE\\" + c.text)));
        texts.insert(c.text);
    }
    EXPECT_EQ(std::size(cases), texts.size());
    // Texts no escape made are taken as they are.
    for (const char* text : {"a:b", "a:4", "a:41", "a:zz"})
        EXPECT_EQ(text, platform::VsoNetLinkOfIdText(text));
}

} // namespace
