/*
 * Holds the common state of a virtual machine's devices and converts their file names between
 * absolute and relative to the machine's home directory. The device type comes from the XML tag or
 * from the constructors, and together with the emulated type and the remote flag it decides
 * whether SystemName is a file path at all. Only then do the two conversions touch it. The derived
 * classes add interface type, stack index and passthrough, and chain copying and comparison to
 * their base.
 */
#include "CVmDevice.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaType>

#include <array>
#include <utility>

namespace {

// In the order the tag reading compares them.
const std::array<std::pair<const char*, VSO_DEVICE_TYPE>, 12> kDeviceTags = {{
    {"Fdd", VSO_DEV_FLOPPY_DISK},
    {"Hdd", VSO_DEV_HARD_DISK},
    {"CdRom", VSO_DEV_CDROM},
    {"Parallel", VSO_DEV_PARALLEL_PORT},
    {"Serial", VSO_DEV_SERIAL_PORT},
    {"USB", VSO_DEV_USB_DEVICE},
    {"Sound", VSO_DEV_SOUND_OUTPUT},
    {"NetworkAdapter", VSO_DEV_NET_ADAPTER},
    {"GenericPciDevice", VSO_DEV_GENERIC_PCI},
    {"GenericScsiDevice", VSO_DEV_GENERIC_SCSI},
    {"PciVideoAdapter", VSO_DEV_PCI_VIDEO_ADAPTER},
    {"GenericDevice", VSO_DEV_GENERIC},
}};

// An empty path counts as not absolute, so the callers need no separate test for it.
bool IsAbsolute(const QString& path)
{
    return !path.isEmpty() && QDir::isAbsolutePath(path);
}

// `path` is `dir` or lies below it, compared component by component.
bool IsWithin(const QString& dir, const QString& path)
{
    // Cleaning resolves "." and ".." in the text alone, without looking at the disk, so symbolic
    // links are not followed.
    const QString cleanDir = QDir::cleanPath(dir);
    const QString cleanPath = QDir::cleanPath(path);
    if (cleanPath == cleanDir)
        return true;
    // The closing slash keeps "/vms/ab" from counting as part of "/vms/a". The root directory
    // already ends in one and must not get a second.
    const QString prefix = cleanDir.endsWith(QLatin1Char('/')) ? cleanDir : cleanDir + QLatin1Char('/');
    return cleanPath.startsWith(prefix);
}

} // namespace

// Registers the device type with Qt's meta-type system, which queued signals need to carry it. A
// new device is generic, disabled and connected until a derived constructor or the configuration
// changes it.
CVmDevice::CVmDevice()
{
    static bool registered = false;
    if (!registered) {
        qRegisterMetaType<VSO_DEVICE_TYPE>("VSO_DEVICE_TYPE");
        registered = true;
    }
    setDeviceType(VSO_DEV_GENERIC);
    setEmulatedType(0);
    setIndex(0);
    setEnabled(0);
    setConnected(1);
    setRemote(false);
}

// The signal base is built fresh, so connections of the other device are not taken over. A new
// field has to be added here and in operator= alike.
CVmDevice::CVmDevice(const CVmDevice& other) : CBaseNodeSignals()
{
    setDeviceType(other.getDeviceType());
    setIndex(other.getIndex());
    setEnabled(other.getEnabled());
    setConnected(other.getConnected());
    setEmulatedType(other.getEmulatedType());
    setSystemName(other.getSystemName());
    setUserFriendlyName(other.getUserFriendlyName());
    setRemote(other.getRemote());
    setDescription(other.getDescription());
}

CVmDevice& CVmDevice::operator=(const CVmDevice& other)
{
    if (this == &other)
        return *this;
    // Assignment uses the setters, so receivers connected to this device learn of a changed type.
    // The type comes before the index, and the id in that signal therefore still has the old
    // index.
    setDeviceType(other.getDeviceType());
    setIndex(other.getIndex());
    setEnabled(other.getEnabled());
    setConnected(other.getConnected());
    setEmulatedType(other.getEmulatedType());
    setSystemName(other.getSystemName());
    setUserFriendlyName(other.getUserFriendlyName());
    setRemote(other.getRemote());
    setDescription(other.getDescription());
    return *this;
}

CVmDevice::~CVmDevice() = default;

// Index and description take no part: two devices that differ only in these compare as equal.
bool CVmDevice::operator==(const CVmDevice& other) const
{
    return getDeviceType() == other.getDeviceType() && m_uiEnabled == other.m_uiEnabled &&
           m_uiConnected == other.m_uiConnected && m_uiEmulatedType == other.m_uiEmulatedType &&
           m_qsSystemName == other.m_qsSystemName && m_qsUserFriendlyName == other.m_qsUserFriendlyName &&
           m_bRemote == other.m_bRemote;
}

VSO_DEVICE_TYPE CVmDevice::getDeviceType() const
{
    return m_iDeviceType;
}

void CVmDevice::setDeviceType(const VSO_DEVICE_TYPE& value)
{
    // The signal goes out before the assignment. Receivers get the new type as argument, while the
    // object id and getDeviceType still give the old one.
    if (hasReceivers() && value != m_iDeviceType)
        Q_EMIT signalDeviceTypeChanged(value, getObjectId());
    m_iDeviceType = value;
}

// Made of the numeric type and the index, so type value 5 with index 1 gives "5 1". The id changes
// whenever either of them does.
QString CVmDevice::getObjectId() const
{
    return QStringLiteral("%1 %2").arg(static_cast<qint32>(getDeviceType())).arg(m_uiIndex);
}

// Takes over type and index only; names, flags and description of this device stay as they are.
void CVmDevice::copyUnwrittenFrom(const CVmDevice& other)
{
    setDeviceType(other.m_iDeviceType);
    setIndex(other.getIndex());
}

// The comparison is exact and respects letter case, so "hdd" is not found. A null type allows a
// mere test, and an unknown tag leaves *type unchanged.
bool CVmDevice::deviceTypeOfTag(const QString& tag, VSO_DEVICE_TYPE* type)
{
    for (const auto& [name, value] : kDeviceTags) {
        if (tag == QLatin1String(name)) {
            if (type != nullptr)
                *type = value;
            return true;
        }
    }
    return false;
}

int CVmDevice::fromXmlElement(QDomElement* element, const QString&)
{
    VSO_DEVICE_TYPE type = VSO_DEV_GENERIC;
    if (element == nullptr || !deviceTypeOfTag(element->tagName(), &type))
        return VSO_ERR_PARSE_VM_CONFIG;
    // Written directly rather than through the setter, so reading a configuration sends no signal.
    // On the error return above, the device keeps its former type.
    m_iDeviceType = type;
    return 0;
}

bool CVmDevice::isImageHardDisk() const
{
    return getDeviceType() == VSO_DEV_HARD_DISK && (m_uiEmulatedType == 0 || m_uiEmulatedType == 3);
}

// A hard disk passes with emulated types 0 to 3, the other listed devices only with 1 or 2. A
// remote device never passes, since its name does not belong to this file system.
bool CVmDevice::hasFileSystemName() const
{
    switch (getDeviceType()) {
    case VSO_DEV_FLOPPY_DISK:
    case VSO_DEV_CDROM:
    case VSO_DEV_HARD_DISK:
    case VSO_DEV_SERIAL_PORT:
    case VSO_DEV_PARALLEL_PORT:
        break;
    default:
        return false;
    }
    if (!isImageHardDisk() && m_uiEmulatedType != 1 && m_uiEmulatedType != 2)
        return false;
    return !m_bRemote;
}

// Only a SystemName inside the home directory (component by component, letter
// case significant) becomes relative, and only the leading home part goes.
void CVmDevice::makeSystemNameRelative(const QString& homeDir)
{
    if (m_qsSystemName.isEmpty() || !hasFileSystemName())
        return;
    if (homeDir.isEmpty() || !QFileInfo(homeDir).isDir() || !IsAbsolute(m_qsSystemName))
        return;
    // The friendly name is overwritten below, except for image hard disks. Requiring an absolute
    // path here preserves a friendly name that is ordinary text.
    if (!isImageHardDisk() && !IsAbsolute(m_qsUserFriendlyName))
        return;
    const QString home = QDir::cleanPath(QFileInfo(homeDir).absoluteFilePath());
    // The directory of the file is tested, not the file itself, so a name equal to the home
    // directory is left alone.
    const QString dir = QFileInfo(m_qsSystemName).absolutePath();
    if (!IsWithin(home, dir))
        return;
    // With home "/vms/a", the name "/vms/a/disks/d.hdd" becomes "disks/d.hdd". The test above
    // rules out results that begin with "..".
    const QString relative = QDir(home).relativeFilePath(QDir::cleanPath(m_qsSystemName));
    setSystemName(relative);
    if (!isImageHardDisk())
        setUserFriendlyName(relative);
}

// A relative SystemName is joined to the home directory; one that would lead
// out of it (through "..") is left alone and the answer is empty.
QString CVmDevice::makeSystemNameAbsolute(const QString& homeDir)
{
    if (m_qsSystemName.isEmpty() || m_qsUserFriendlyName.isEmpty())
        return QString();
    // If any of these conditions fails, nothing is changed and the name is returned as it stands,
    // for instance when it is absolute already.
    if (hasFileSystemName() && !homeDir.isEmpty() && !IsAbsolute(m_qsSystemName) &&
        !IsAbsolute(m_qsUserFriendlyName)) {
        // With home "/vms/a", "disks/d.hdd" gives "/vms/a/disks/d.hdd", but "../b/d.hdd" gives
        // "/vms/b/d.hdd" and is turned down below.
        const QString joined = QDir::cleanPath(homeDir + QLatin1Char('/') + m_qsSystemName);
        if (!IsWithin(homeDir, joined))
            return QString();
        setSystemName(joined);
        if (!isImageHardDisk())
            setUserFriendlyName(joined);
    }
    return m_qsSystemName;
}

// ---------------------------------------------------------------------------

CVmClusteredDevice::CVmClusteredDevice()
{
    setDeviceType(VSO_DEV_CLUSTERED);
    setInterfaceType(0);
    setStackIndex(0);
    setPassthrough(0);
}

CVmClusteredDevice::CVmClusteredDevice(const CVmClusteredDevice& other) : CVmDevice(other)
{
    setInterfaceType(other.getInterfaceType());
    setStackIndex(other.getStackIndex());
    setPassthrough(other.getPassthrough());
}

CVmClusteredDevice& CVmClusteredDevice::operator=(const CVmClusteredDevice& other)
{
    if (this == &other)
        return *this;
    CVmDevice::operator=(other);
    setInterfaceType(other.getInterfaceType());
    setStackIndex(other.getStackIndex());
    setPassthrough(other.getPassthrough());
    return *this;
}

CVmClusteredDevice::~CVmClusteredDevice() = default;

bool CVmClusteredDevice::operator==(const CVmClusteredDevice& other) const
{
    return CVmDevice::operator==(other) && m_uiInterfaceType == other.m_uiInterfaceType &&
           m_uiStackIndex == other.m_uiStackIndex && m_uiPassthrough == other.m_uiPassthrough;
}

void CVmClusteredDevice::copyUnwrittenFrom(const CVmDevice& other)
{
    CVmDevice::copyUnwrittenFrom(other);
    // If the other device is not a clustered one, the cast gives null and the three values here
    // remain unchanged.
    if (const auto* clustered = qobject_cast<const CVmClusteredDevice*>(&other)) {
        setInterfaceType(clustered->getInterfaceType());
        setStackIndex(clustered->getStackIndex());
        setPassthrough(clustered->getPassthrough());
    }
}

CVmStorageDevice::CVmStorageDevice()
{
    setDeviceType(VSO_DEV_STORAGE);
}

CVmStorageDevice::~CVmStorageDevice() = default;

// Adds nothing to the clustered comparison; the same holds for the mass storage and port classes
// below.
bool CVmStorageDevice::operator==(const CVmStorageDevice& other) const
{
    return CVmClusteredDevice::operator==(other);
}

CVmMassStorageDevice::CVmMassStorageDevice()
{
    setDeviceType(VSO_DEV_MASS_STORAGE);
}

CVmMassStorageDevice::~CVmMassStorageDevice() = default;

bool CVmMassStorageDevice::operator==(const CVmMassStorageDevice& other) const
{
    return CVmStorageDevice::operator==(other);
}

CVmPort::CVmPort()
{
    setDeviceType(VSO_DEV_PORT);
}

CVmPort::~CVmPort() = default;

bool CVmPort::operator==(const CVmPort& other) const
{
    return CVmClusteredDevice::operator==(other);
}
