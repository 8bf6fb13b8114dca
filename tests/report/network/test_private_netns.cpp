// The platform's adapters as real tap links, in a private network namespace of
// this test process (with its own view of /sys). Needs root; skipped otherwise.
#include "NetConfigAdapters.h"
#include "VsoNet.h"
#include "report/network/NetTestSupport.h"

#include "platform/process/Process.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

using nettest::ReadAll;

// The build passes this folder in as a macro; the install and uninstall calls below both get it.
const QString kInstallerDir = QStringLiteral(VSO_NET_INST_DIR);

// Reads the link's flags as hex text, so "0x1003" gives 0x1003 and bit 0, the kernel's IFF_UP,
// says the link is up. Text that does not parse counts as down, because toUInt then returns 0. The
// answer is about this test's own links only because SetUp has mounted a new /sys.
bool LinkIsUp(const char* name)
{
    const QByteArray flags = ReadAll(QStringLiteral("/sys/class/net/%1/flags").arg(QLatin1String(name))).trimmed();
    return (flags.toUInt(nullptr, 16) & 0x1u) != 0;
}

// True only when the program ran and exited with 0. Callers keep the result instead of asserting
// it where a kernel may lack a link type, and leave out the checks that depend on it.
bool RunIp(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"/usr/sbin/ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::ProcessResult result;
    return platform::RunProcess(argv[0], argv, 10000, &result) && result.exitCode == 0;
}

// Turns each adapter into "name=index" with the index in hex, so one comparison checks names,
// indexes and order together. The cast to unsigned keeps a negative index from printing with a
// minus sign. Adapter 12 with index 0x1000000c becomes "Vessora Virtual NIC 12=1000000c".
QStringList Names(const QList<BindableAdapter>& list)
{
    QStringList out;
    for (const BindableAdapter& a : list)
        out.append(QStringLiteral("%1=%2").arg(a.name).arg(static_cast<uint32_t>(a.index), 0, 16));
    return out;
}

// Gives each test empty network and mount namespaces of its own. Nothing is undone afterwards: the
// next test's SetUp unshares again, so links left by one test are not seen by the next.
class PrivateNetns : public ::testing::Test {
protected:
    // A skip or a fatal failure here returns at once, and gtest then does not run the test body.
    // The steps depend on their order: unshare, cut mount propagation, mount sysfs.
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root";
        // A refusal is the host's (a container without them); any other
        // failure is one of this set-up and fails the test.
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
            if (errno == EPERM || errno == EINVAL)
                GTEST_SKIP() << "no private namespaces here: " << std::strerror(errno);
            FAIL() << "unshare(CLONE_NEWNET | CLONE_NEWNS) failed: " << std::strerror(errno);
        }
        // A new mount namespace still inherits shared propagation from the host. Without this
        // step, the mount on /sys below could spread back to the host's mount table.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            FAIL() << "private propagation of / failed: " << std::strerror(errno);
        // A sysfs mount shows the network links of the namespace it was mounted from, so this must
        // follow unshare. The inherited /sys would go on listing the host's links.
        if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
            if (errno == EPERM || errno == EACCES)
                GTEST_SKIP() << "cannot mount a private /sys here: " << std::strerror(errno);
            FAIL() << "mounting a private /sys failed: " << std::strerror(errno);
        }
        // Keeps a value inherited from the caller's environment out of tests that work on real
        // links and the real /sys path.
        unsetenv("VSO_HOST_ROOT");
    }
};

// Takes one adapter through its whole life, and each step builds on the state left by the one
// before. That is why the calls that change state are mostly ASSERTs.
TEST_F(PrivateNetns, AdapterInstallEnableRenameAndRemove)
{
    BindableAdapter adapter;
    ASSERT_EQ(0, VsoNet::installVsoAdapter(nullptr, kInstallerDir, 0x10000000, QString(), &adapter));
    // An index is 0x10000000 plus the adapter number, so this is adapter 0 and its link is
    // vsonic0.
    EXPECT_EQ(0x10000000, adapter.index);
    EXPECT_TRUE(adapter.isVirtual);
    EXPECT_EQ(QStringLiteral("Vessora Virtual NIC 0"), adapter.name);
    EXPECT_EQ(QStringLiteral("vsonic0"), adapter.description);
    EXPECT_EQ(QStringLiteral("{does-not-matter}"), adapter.id);
    EXPECT_FALSE(adapter.enabled);
    // if_nametoindex returns 0 for an unknown name, so a non-zero result shows that the kernel
    // really has the link.
    EXPECT_NE(0u, ::if_nametoindex("vsonic0"));

    // The report's list comes from the driver: the tap link, not the loopback.
    QList<BindableAdapter> list;
    ASSERT_EQ(0, VsoNet::makeBindableAdapterList(&list, true));
    EXPECT_EQ(QStringList{QStringLiteral("Vessora Virtual NIC 0=10000000")}, Names(list));
    // The id in a driver list is built from the link name, unlike the fixed id that the install
    // call returned above.
    EXPECT_EQ(QStringLiteral("\\DEVICE\\vsonic0"), list[0].id);

    EXPECT_EQ(0, VsoNet::enableVsoAdapter(0x10000000, true));
    EXPECT_TRUE(LinkIsUp("vsonic0"));
    // The plain number 0 and the full index 0x10000000 must reach the same adapter. Enabling a
    // link that is already up also succeeds and leaves it up.
    EXPECT_EQ(0, VsoNet::enableVsoAdapter(0, true));
    EXPECT_TRUE(LinkIsUp("vsonic0"));
    EXPECT_EQ(0, VsoNet::enableVsoAdapter(0, false));
    EXPECT_FALSE(LinkIsUp("vsonic0"));

    ASSERT_EQ(0, VsoNet::renameVsoAdapter(0, QStringLiteral("Vessora Virtual NIC 0 (lab)")));
    // The display name is kept in the link's ifalias, while the link itself stays vsonic0. sysfs
    // ends the value with a newline, hence the trim.
    EXPECT_EQ("Vessora Virtual NIC 0 (lab)", ReadAll(QStringLiteral("/sys/class/net/vsonic0/ifalias")).trimmed());
    ASSERT_EQ(0, VsoNet::makeVsoAdaptersList(&list));
    ASSERT_EQ(1, list.size());
    EXPECT_EQ(QStringLiteral("Vessora Virtual NIC 0 (lab)"), list[0].name);

    // A name without the platform's text: still our adapter 0, for the list, the
    // shared network and the address lookups.
    ASSERT_EQ(0, VsoNet::renameVsoAdapter(0, QStringLiteral("Lab NIC")));
    ASSERT_EQ(0, VsoNet::makeBindableAdapterList(&list, true));
    EXPECT_EQ(QStringList{QStringLiteral("Lab NIC=10000000")}, Names(list));
    {
        CVessoraNetworkConfig config;
        createDefaultNetworkConfig(&config, false);
        BindableAdapterPosition position;
        ASSERT_EQ(0, VsoNet::GetAdapterForNetwork(list, findNetworkById(&config, QStringLiteral("Shared")), &position));
        EXPECT_EQ(QStringLiteral("Lab NIC"), position->name);
        uint32_t address = 1, mask = 1;
        EXPECT_EQ(0, VsoNet::getVsoAdapterIpAddress(0, &address, &mask));
    }

    // A connection name too long for the name buffer cannot be read: "error".
    ASSERT_EQ(0, VsoNet::renameVsoAdapter(0, QString(200, QLatin1Char('n'))));
    ASSERT_EQ(0, VsoNet::makeVsoAdaptersList(&list));
    ASSERT_EQ(1, list.size());
    EXPECT_EQ(QStringLiteral("error"), list[0].name);
    // Only the name is lost; the index still identifies the adapter, which is why it can be
    // uninstalled by number below.
    EXPECT_EQ(0x10000000, list[0].index);

    ASSERT_EQ(0, VsoNet::uninstallVsoAdapter(kInstallerDir, 0));
    EXPECT_EQ(0u, ::if_nametoindex("vsonic0"));
    ASSERT_EQ(0, VsoNet::makeVsoAdaptersList(&list));
    EXPECT_TRUE(list.isEmpty());

    // Capturing starts after the removal, so the log holds only messages from the two failing
    // calls that follow.
    nettest::LogCapture log;
    EXPECT_EQ(VSO_NET_ADAPTER_NOT_EXIST, VsoNet::enableVsoAdapter(0, true));
    EXPECT_TRUE(log.Contains("[VsoNet] Error enabling adapter: Adapter 0 is not installed"));
    EXPECT_EQ(VSO_NET_RENAME_FAILED, VsoNet::renameVsoAdapter(0, QStringLiteral("x")));
    EXPECT_TRUE(log.Contains("Failed to change name of the adapter 0: error 0x80070490"));
}

TEST_F(PrivateNetns, AdapterNumbersAboveNineStayApart)
{
    BindableAdapter adapter;
    // Installed out of numeric order on purpose. The lists must come back as 1, 3, 12, whereas
    // sorting by text would put 12 before 3, and matching on a prefix could take vsonic12 for
    // vsonic1.
    for (int n : {12, 1, 3})
        ASSERT_EQ(0, VsoNet::installVsoAdapter(nullptr, kInstallerDir, n, QStringLiteral("--quiet"), &adapter)) << n;
    QList<BindableAdapter> list;
    ASSERT_EQ(0, VsoNet::makeVsoAdaptersList(&list));
    EXPECT_EQ((QStringList{QStringLiteral("Vessora Virtual NIC 1=10000001"), QStringLiteral("Vessora Virtual NIC 3=10000003"),
                           QStringLiteral("Vessora Virtual NIC 12=1000000c")}),
              Names(list));
    // No other bridgeable link exists in this namespace, so the bindable list must equal the list
    // of the platform's own adapters.
    ASSERT_EQ(0, VsoNet::makeBindableAdapterList(&list, true));
    EXPECT_EQ((QStringList{QStringLiteral("Vessora Virtual NIC 1=10000001"), QStringLiteral("Vessora Virtual NIC 3=10000003"),
                           QStringLiteral("Vessora Virtual NIC 12=1000000c")}),
              Names(list));
}

TEST_F(PrivateNetns, DriverListsOnlyBridgeableLinks)
{
    BindableAdapter adapter;
    ASSERT_EQ(0, VsoNet::installVsoAdapter(nullptr, kInstallerDir, 2, QString(), &adapter));
    // These three results are not asserted, since the kernel or the ip tool may not support a link
    // type.
    const bool haveBridge = RunIp({"link", "add", "br0", "type", "bridge"});
    const bool haveVeth = RunIp({"link", "add", "veth0", "type", "veth", "peer", "name", "veth1"});
    const bool haveTap = RunIp({"tuntap", "add", "dev", "tap0", "mode", "tap"});
    QList<BindableAdapter> list;
    ASSERT_EQ(0, VsoNet::makeBindableAdapterList(&list, true));
    // Only the bridge changes the expectation. The veth pair and the foreign tap must stay out of
    // the list whether or not they could be created, so their results are merely printed on
    // failure.
    QStringList expected;
    if (haveBridge)
        expected.append(QStringLiteral("br0=0"));
    expected.append(QStringLiteral("Vessora Virtual NIC 2=10000002"));
    EXPECT_EQ(expected, Names(list)) << haveVeth << haveTap;

    // A VLAN link on the bridge carries its tag (where this kernel has VLANs).
    if (haveBridge && RunIp({"link", "add", "link", "br0", "name", "br0.7", "type", "vlan", "id", "7"})) {
        ASSERT_EQ(0, VsoNet::makeBindableAdapterList(&list, true));
        // Looked up by name, so the check does not depend on where the VLAN link falls in the
        // list.
        const auto vlan = std::find_if(list.cbegin(), list.cend(),
                                       [](const BindableAdapter& a) { return a.name == QStringLiteral("br0.7"); });
        ASSERT_NE(list.cend(), vlan);
        EXPECT_EQ(7, vlan->vlan);
        EXPECT_FALSE(vlan->isVirtual);
        // The VLAN link is removed and the list rebuilt so that the default adapter check below
        // sees the same links as before.
        ASSERT_TRUE(RunIp({"link", "del", "br0.7"}));
        ASSERT_EQ(0, VsoNet::makeBindableAdapterList(&list, true));
    }

    // With a bridge, it is the default bridged adapter even without routes.
    if (haveBridge) {
        QList<BindableAdapter>::const_iterator position;
        // The list also holds virtual adapter 2, so this shows that the bridge is preferred to it.
        ASSERT_EQ(0, VsoNet::getDefaultBridgedAdapter(list, &position));
        EXPECT_EQ(QStringLiteral("br0"), position->name);
    }
}

TEST_F(PrivateNetns, StaticAddressAndLeaseRenewal)
{
    BindableAdapter adapter;
    ASSERT_EQ(0, VsoNet::installVsoAdapter(nullptr, kInstallerDir, 1, QString(), &adapter));
    // Starting from 1 shows that the call really wrote the 0 that stands for "no address".
    uint32_t address = 1, mask = 1;
    ASSERT_EQ(0, VsoNet::getVsoAdapterIpAddress(1, &address, &mask));
    EXPECT_EQ(0u, address);

    uint32_t first = 0, last = 0, defaultMask = 0;
    VsoNet::getDefaultVsoAdapterAddress(1, &first, &last, &defaultMask);
    // Set through the full index and read back through the plain number, so both forms must
    // resolve to vsonic1.
    ASSERT_EQ(0, VsoNet::setVsoAdapterIpAddress(0x10000001, first + 1, defaultMask));
    ASSERT_EQ(0, VsoNet::getVsoAdapterIpAddress(1, &address, &mask));
    EXPECT_EQ(first + 1, address);
    EXPECT_EQ(0xFFFFFF00u, mask);
    // The same address again changes nothing; another one replaces it.
    EXPECT_EQ(0, VsoNet::setVsoAdapterIpAddress(1, first + 1, defaultMask));
    ASSERT_EQ(0, VsoNet::setVsoAdapterIpAddress(1, 0x0A000001, 0xFF000000));
    ASSERT_EQ(0, VsoNet::getVsoAdapterIpAddress(1, &address, &mask));
    EXPECT_EQ(0x0A000001u, address);
    EXPECT_EQ(0xFF000000u, mask);

    nettest::LogCapture log;
    EXPECT_EQ(VSO_NET_SYSTEM_ERROR, VsoNet::setVsoAdapterIpAddress(1, 0x0A000001, 0xFF00FF00));
    // The same code as in the log line below, where it is written in hex: 0x57 is 5 * 16 + 7 = 87.
    EXPECT_EQ(87, VsoNet::getLastSysError());
    EXPECT_TRUE(log.Contains("[setVsoAdapterIpAddress] Failed to setup ip addres: error 0x00000057."));

    QTemporaryDir dir;
    const QString client = dir.path() + QStringLiteral("/dhclient");
    // The fake client appends its arguments to a file, one line per run, so both the arguments and
    // the order of the runs can be checked.
    nettest::WriteScript(client, "echo \"$@\" >> '" + dir.path().toUtf8() + "/calls'\n");
    nettest::ScopedEnv env("VSO_DHCP_CLIENT", client);
    EXPECT_EQ(0, VsoNet::renewVsoAdapterIpAddress(0x10000001));
    // The lease must be released (-r) before a new one is asked for (-1), and the index must have
    // been turned into the link name.
    EXPECT_EQ("-r vsonic1\n-1 vsonic1\n", ReadAll(dir.path() + QStringLiteral("/calls")));
    // Without a client the release and renew answers are not looked at.
    nettest::ScopedEnv none("VSO_DHCP_CLIENT", dir.path() + QStringLiteral("/absent"));
    EXPECT_EQ(0, VsoNet::renewVsoAdapterIpAddress(1));
}

} // namespace
