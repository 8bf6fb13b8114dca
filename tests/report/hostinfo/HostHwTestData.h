/*
 * Supplies the host hardware tests with fixture paths, the exact warning and error texts they
 * compare against, and a fully populated host object. DataPath, ReadBytes and ReadText chain into
 * one call that gives a fixture's text, while Warning, MinOccurs, WrongRoot and DoesNotFit rebuild
 * messages, so their wording must match the readers' letter for letter. BuildRichHost fills a
 * CHostHardwareInfo only through its setters and add calls, using Partition for the nested disk
 * layouts. Its values are picked to differ from defaults and to stress escaping, 64-bit sizes and
 * unsigned fields, so a change here also needs the matching change in the fixture file.
 */
#pragma once
// Fixture files of the host hardware tests and small helpers around them.
#include "CHostHardwareInfo.h"

#include <QFile>
#include <QString>

#include <memory>
#include <ostream>

// Readable failure messages for texts.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace hwtest {

inline QString DataPath(const char* name)
{
    // VSO_SOURCE_DIR has to be a string literal set by the build, because it is joined to the path
    // at compile time. The tests therefore find their data whatever the working directory is.
    return QStringLiteral(VSO_SOURCE_DIR "/tests/report/hostinfo/data/") + QLatin1String(name);
}

inline QByteArray ReadBytes(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty, just like an empty file, so a missing fixture
    // shows up later as a text mismatch and not as an error here.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

inline QString ReadText(const char* name)
{
    return QString::fromUtf8(ReadBytes(DataPath(name)));
}

inline QString Warning(const char* cls, const char* tag)
{
    // Both values go in through one arg() call, which replaces in a single pass; with chained
    // calls a "%2" inside the first value would be replaced too.
    return QStringLiteral("Warning in class '%1': tag '%2' is absent").arg(QLatin1String(cls), QLatin1String(tag));
}

inline QString MinOccurs(const char* cls, const char* tag)
{
    return QStringLiteral("Error in class '%1': tag '%2' does not satisfy 'minOccurs = 1' condition")
        .arg(QLatin1String(cls), QLatin1String(tag));
}

inline QString WrongRoot(const char* cls, const char* tag)
{
    return QStringLiteral("Error in class '%1': wrong root element with tag name '%2'")
        .arg(QLatin1String(cls), QLatin1String(tag));
}

inline QString DoesNotFit(const char* cls, const char* tag, const char* text, const char* stored)
{
    // The value comes from a document and may hold non-ASCII characters, so it is decoded as
    // UTF-8; class, tag and stored number are plain ASCII. For example "busy" in DeviceState is
    // stored as "0".
    return QStringLiteral("Warning in class '%1': tag '%2' value '%3' does not fit, read as %4")
        .arg(QLatin1String(cls), QLatin1String(tag), QString::fromUtf8(text), QLatin1String(stored));
}

// Returns a new partition that the caller must hand over to a partition list, as BuildRichHost
// does at once.
inline CHwHddPartition* Partition(const QString& systemName, qint64 size, qint64 freeSize, quint32 index,
                                  quint32 type, quint32 active = 0, const QString& name = QString())
{
    auto* partition = new CHwHddPartition;
    partition->setName(name);
    partition->setSystemName(systemName);
    partition->setSize(size);
    partition->setFreeSize(freeSize);
    partition->setIndex(index);
    partition->setType(type);
    partition->setActive(active);
    return partition;
}

// The host of data/host_rich.xml, built through the collector's operations.
inline std::unique_ptr<CHostHardwareInfo> BuildRichHost()
{
    auto host = std::make_unique<CHostHardwareInfo>();
    host->setSoundDefaultEnabled(1);
    host->setUsbSupported(1);
    host->setVtdSupported(true);
    host->setHostNotebookFlag(true);

    // The getters hand out the host's own child objects, so the values below are set in place and
    // nothing has to be put back.
    CHwMemorySettings* memory = host->getMemorySettings();
    memory->setReservedMemoryLimit(28672);
    memory->setReservedMemoryMax(30720);
    memory->setMinVmMemory(128);
    // The largest 32-bit unsigned value; it would come out as -1 if it passed through a signed
    // 32-bit field.
    memory->setMaxVmMemory(4294967295u);
    memory->setRecommendedMaxMemory(16384);
    memory->setHostRamSize(32768);

    CHwNetworkSettings* network = host->getNetworkSettings();
    network->setMaxVmNetAdapters(16);
    CHwGlobalNetwork* global = network->getGlobalNetwork();
    global->setHostName(QStringLiteral("build-host.example.org"));
    global->setDefaultGateway(QStringLiteral("192.168.1.1"));
    global->setDnsIPAddress({QStringLiteral("192.168.1.2"), QStringLiteral("fd00::53")});
    global->setSearchDomain({QStringLiteral("example.org")});

    host->addFloppyDisk(new CHwGenericDevice(VSO_DEV_FLOPPY_DISK, QStringLiteral("Floppy disk drive"),
                                             QStringLiteral("A:")));
    // Quotes, an ampersand and angle brackets in one name make the writer's escaping part of the
    // comparison; the next name does the same for non-ASCII letters.
    host->addCdROM(new CHwGenericDevice(VSO_DEV_CDROM, QStringLiteral("Optical drive & \"burner\" <SATA>"),
                                        QStringLiteral("/dev/sr0")));
    host->addCdROM(new CHwGenericDevice(VSO_DEV_CDROM, QString::fromUtf8("Größe Laufwerk"),
                                        QStringLiteral("/dev/sr1")));

    // The default is true, so only false shows that the flag is really carried through.
    host->getHardDisks()->setBootCamp(false);
    const QString ata1 = QStringLiteral("/dev/disk/by-path/pci-0000:00:17.0-ata-1");
    // The sizes add up: 536870912 for the first partition plus 1999862063104 for the extended one
    // is exactly the disk's 2000398934016. They exceed 32 bits, hence Q_INT64_C.
    auto* mbr = new CHwHardDisk(QStringLiteral("Example SSD 2TB"), Q_INT64_C(2000398934016), 0, ata1, 0);
    mbr->m_lstPartition.append(Partition(ata1 + QStringLiteral(":1"), 536870912, -1, 1, 131, 1));
    // The index and the number at the end of the system name are the same value, 0x10000000 being
    // 268435456; the link below continues with 0x10000001, which is 268435457.
    CHwHddPartition* extended =
        Partition(ata1 + QStringLiteral(":268435456"), Q_INT64_C(1999862063104), -1, 0x10000000u, 5);
    // Partitions nest here: the extended one holds ":2" and the link, and the link in turn holds
    // ":3", so reading and writing must recurse two levels below the disk's own list.
    extended->m_lstPartition.append(
        Partition(ata1 + QStringLiteral(":2"), Q_INT64_C(999999995904), Q_INT64_C(734003200000), 2, 131));
    CHwHddPartition* link =
        Partition(ata1 + QStringLiteral(":268435457"), Q_INT64_C(999862066688), -1, 0x10000001u, 5);
    link->m_lstPartition.append(
        Partition(ata1 + QStringLiteral(":3"), Q_INT64_C(999862065664), Q_INT64_C(4294967296), 3, 7));
    extended->m_lstPartition.append(link);
    mbr->m_lstPartition.append(extended);
    host->addHardDisk(mbr);

    const QString nvme = QStringLiteral("/dev/disk/by-path/pci-0000:01:00.0-nvme-1");
    auto* gpt = new CHwHardDisk(QStringLiteral("Example NVMe 8TB"), Q_INT64_C(8001563222016), 0, nvme, 0);
    // On this disk the index is the number in the system name with the top bit set, ":0" giving
    // 0x80000000, which only fits an unsigned 32-bit field.
    gpt->m_lstPartition.append(Partition(nvme + QStringLiteral(":0"), 104857088, 73400320, 0x80000000u, 239, 0,
                                         QStringLiteral("EFI system partition")));
    gpt->m_lstPartition.append(Partition(nvme + QStringLiteral(":1"), Q_INT64_C(8001458362368),
                                         Q_INT64_C(7000000000000), 0x80000001u, 255, 0, QStringLiteral("data")));
    host->addHardDisk(gpt);
    // A disk with no partitions at all. Its size is 4294967296 + 512, so a value cut to 32 bits
    // would read 512.
    host->addHardDisk(new CHwHardDisk(QStringLiteral("Blank disk"), Q_INT64_C(4294967808), 0,
                                      QStringLiteral("/dev/disk/by-path/pci-0000:00:17.0-ata-2"), 0));

    host->addSerialPort(
        new CHwGenericDevice(VSO_DEV_SERIAL_PORT, QStringLiteral("COM1"), QStringLiteral("/dev/ttyS0")));
    host->addSerialPort(
        new CHwGenericDevice(VSO_DEV_SERIAL_PORT, QStringLiteral("COM2"), QStringLiteral("/dev/ttyS1")));
    host->addParallelPort(
        new CHwGenericDevice(VSO_DEV_PARALLEL_PORT, QStringLiteral("LPT1"), QStringLiteral("/dev/parport0")));

    // The number after the id is the adapter's index, and the last two arguments are the VLAN tag
    // and the enabled flag.
    auto* eth = new CHwNetAdapter(VSO_DEV_NET_ADAPTER, QStringLiteral("eth0"),
                                  QStringLiteral("{4c1f3a52-7d0e-4b8a-9e21-0c5d6f7a8b90}"), 2,
                                  QStringLiteral("00:1C:42:AB:CD:EF"), 100, true);
    eth->setNetAddress({QStringLiteral("192.168.1.20/24"), QStringLiteral("fd00::20/64")});
    eth->setDefaultGateway(QStringLiteral("192.168.1.1"));
    eth->setDnsIPAddress({QStringLiteral("192.168.1.2")});
    eth->setSearchDomain({QStringLiteral("example.org"), QStringLiteral("lab.example.org")});
    host->addNetworkAdapter(eth);
    auto* vnic = new CHwNetAdapter(VSO_DEV_NET_ADAPTER, QStringLiteral("vnic0"),
                                   QStringLiteral("{0e9d8c7b-6a59-4483-b2a1-9f8e7d6c5b4a}"), 0x10000002,
                                   QStringLiteral("00:1C:42:00:00:01"), 65535, false);
    // The value constructor leaves the type at 0 and DHCP off, so both are set afterwards. This
    // adapter gets no address on purpose of the DHCP rule: the reader clears the flag when an
    // address is present.
    vnic->setType(2);
    vnic->setConfigureWithDhcp(true);
    host->addNetworkAdapter(vnic);

    // The post-increment numbers the devices "0", "1", "2" in list order; the counter starts again
    // for the mixers, whose ids are independent.
    int uuid = 0;
    for (const char* name : {"Default", "HDA Intel PCH: ALC892 Analog", "Null device"})
        host->addOutputDevice(
            new CHwGenericDevice(VSO_DEV_SOUND_OUTPUT, QString::fromLatin1(name), QString::number(uuid++)));
    uuid = 0;
    for (const char* name : {"Default", "Null device"})
        host->addMixerDevice(
            new CHwGenericDevice(VSO_DEV_SOUND_MIXER, QString::fromLatin1(name), QString::number(uuid++)));

    host->addUsbDevice(new CHwGenericDevice(VSO_DEV_USB_DEVICE, QStringLiteral("USB Keyboard"),
                                            QStringLiteral("1-1|046d|c31c|full|--|Empty")));
    auto* flash = new CHwGenericDevice(VSO_DEV_USB_DEVICE, QStringLiteral("Flash Drive"),
                                       QStringLiteral("2-3|0781|5583|super|--|4C530001"));
    // Of the plain device types only USB writes the VM's id, so this is the one place where it can
    // appear in the text.
    flash->setVmUuid(QStringLiteral("{a1b2c3d4-e5f6-4789-8abc-def012345678}"));
    flash->setDeviceState(2);
    host->addUsbDevice(flash);
    host->addPrinter(new CHwGenericDevice(VSO_DEV_PRINTER, QStringLiteral("Office laser"),
                                          QStringLiteral("ipp://printer.example.org/ipp/print")));

    CHwCpu* cpu = host->getCpu();
    cpu->setNumber(8);
    cpu->setModel(QStringLiteral("Example CPU 8-Core @ 3.00GHz"));
    cpu->setMode(1);
    cpu->setSpeed(3000);
    cpu->setVtxMode(2);

    CHwOsVersion* os = host->getOsVersion();
    os->setType(2);
    os->setMajor(6);
    os->setMinor(1);
    os->setStringPresentation(QStringLiteral("Debian GNU/Linux 12 (bookworm)"));
    os->setOsArchitecture(QStringLiteral("64"));

    auto* nic = new CHwGenericPciDevice;
    nic->setName(QStringLiteral("Ethernet controller"));
    nic->setUuid(QStringLiteral("00:1f.6"));
    nic->setType(2);
    host->addGenericPciDevice(nic);
    auto* vga = new CHwGenericPciDevice;
    vga->setName(QStringLiteral("VGA compatible controller"));
    vga->setUuid(QStringLiteral("01:00.0"));
    vga->setType(3);
    // PCI states are written as signed numbers, so this value appears as -1 in the text, unlike a
    // USB state, which is written unsigned.
    vga->setDeviceState(0xFFFFFFFFu);
    vga->setSupported(false);
    host->addGenericPciDevice(vga);

    host->addGenericScsiDevice(
        new CHwGenericDevice(VSO_DEV_GENERIC_SCSI, QStringLiteral("Tape drive"), QStringLiteral("/dev/sg2")));
    return host;
}

} // namespace hwtest
