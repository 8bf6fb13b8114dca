/*
 * Builds the disk list from the kernel's block directory in sysfs. ListHostDisks walks the
 * entries, drops those that are not whole, visible disks with sectors, and fills one record for
 * each that remains. ReadAttribute supplies the single values, and FriendlyName combines two of
 * them into a display name. No state is kept between calls.
 */
#include "HostDisks.h"

#include "platform/hostroot/HostRoot.h"
#include "platform/os/TextFile.h"

#include <QDir>
#include <QFile>

#include <algorithm>

namespace {

// Gives an empty string when the file cannot be read, so callers treat a missing attribute like an
// empty one. Trimming removes the newline that ends sysfs values; without it the comparisons with
// "1" would fail.
QString ReadAttribute(const QString& path)
{
    std::string text;
    if (!platform::ReadTextFile(path.toStdString(), &text, platform::kMaxAttributeFileSize))
        return QString();
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed();
}

bool IsOtherDeviceKind(const QString& name)
{
    // Optical (sr) and floppy (fd) drives belong to device interfaces of their own.
    return name.startsWith(QLatin1String("sr")) || name.startsWith(QLatin1String("fd"));
}

// The vendor is used only together with a model. A vendor of "0x1234" is dropped and leaves the
// model alone.
QString FriendlyName(const QString& sysDir, const QString& name)
{
    const QString model = ReadAttribute(sysDir + QLatin1String("/device/model"));
    if (model.isEmpty())
        return name;
    QString vendor = ReadAttribute(sysDir + QLatin1String("/device/vendor"));
    // Buses such as virtio give a numeric vendor id, which names nothing.
    if (vendor.startsWith(QLatin1String("0x")))
        vendor.clear();
    return vendor.isEmpty() ? model : vendor + QLatin1Char(' ') + model;
}

} // namespace

QList<HostDisk> ListHostDisks()
{
    const QString blockDir = QString::fromStdString(platform::HostPath("/sys/block"));
    const QStringList names = QDir(blockDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
    QList<HostDisk> disks;
    for (const QString& name : names) {
        const QString sysDir = blockDir + QLatin1Char('/') + name;
        if (IsOtherDeviceKind(name) || QFile::exists(sysDir + QLatin1String("/partition")))
            continue;
        if (ReadAttribute(sysDir + QLatin1String("/hidden")) == QLatin1String("1"))
            continue;
        bool ok = false;
        // sysfs counts in 512-byte units whatever the disk's own block size. A missing attribute
        // reads as empty text, which fails the conversion and skips the entry.
        const uint64_t sectors = ReadAttribute(sysDir + QLatin1String("/size")).toULongLong(&ok);
        // Unbound loop devices, empty RAM disks and drives without a medium.
        if (!ok || sectors == 0)
            continue;
        HostDisk disk;
        disk.m_Name = name;
        disk.m_DevicePath = QString::fromStdString(platform::HostPath("/dev/" + name.toStdString()));
        disk.m_FriendlyName = FriendlyName(sysDir, name);
        disk.m_Sectors = sectors;
        disk.m_bRemovable = ReadAttribute(sysDir + QLatin1String("/removable")) == QLatin1String("1");
        disks.append(disk);
    }
    // Plain string order, so "/dev/sdaa" comes before "/dev/sdb".
    std::sort(disks.begin(), disks.end(),
              [](const HostDisk& a, const HostDisk& b) { return a.m_DevicePath < b.m_DevicePath; });
    return disks;
}
