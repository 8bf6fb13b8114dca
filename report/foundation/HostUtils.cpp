/*
 * Answers questions about the host and performs small file operations on it. Failures come back as
 * a return value, and where a system call failed the cause is usually left in the platform layer's
 * last-error slot as well. Most functions stand alone, but a few build on each other: the file
 * size limit rests on the file system type, which rests on the mount's type name, and the process
 * table is assembled from one row per directory under /proc. The MAC address generator keeps its
 * seed between calls. Environment lookup and the expansion of percent references sit outside the
 * namespace.
 */
#include "HostUtils.h"

#include "Logging.h"
#include "platform/cpu/Cpu.h"
#include "platform/hostroot/HostRoot.h"
#include "platform/lasterror/LastError.h"
#include "platform/os/OsFacts.h"
#include "platform/os/TextFile.h"
#include "platform/volumes/Volumes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include <cerrno>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace HostUtils {

namespace {

constexpr uint32_t kErrorInvalidName = 123;

QByteArray Utf8(const QString& s) { return s.toUtf8(); }

// ---- access lists ----

const char* const kAclNames[] = {"system.posix_acl_access", "system.posix_acl_default"};

// One access list of the source file. When present stays false, WriteAcl removes the target's list
// instead of writing an empty one.
struct Acl {
    explicit Acl(const char* attrName) : name(attrName) {}
    const char* name;
    bool present = false;
    std::vector<char> value;
};

// ENODATA means the file has no such attribute, ENOTSUP that its file system does not support it.
// Both count as having no access list, so copying rights works on volumes without them.
bool NoAclSupport(int err) { return err == ENODATA || err == ENOTSUP; }

// Reads one ACL attribute; VSO_ERR_OUT_OF_MEMORY, VSO_ERR_FAILURE (errno set) or 0.
VSO_RESULT ReadAcl(const QByteArray& path, Acl* acl)
{
    // The size is asked first and the value read second, and the attribute may change in between.
    // Growth starts the loop again with the new size; shrinkage is handled by trimming the buffer
    // to the bytes really read.
    for (;;) {
        const ssize_t size = getxattr(path.constData(), acl->name, nullptr, 0);
        if (size < 0)
            return NoAclSupport(errno) ? 0 : VSO_ERR_FAILURE;
        try {
            acl->value.resize(static_cast<size_t>(size));
        } catch (const std::bad_alloc&) {
            VSO_LOG("HostUtils", DBG_FATAL, "HostUtils::CopyAccessRights", "Error allocating memory %u",
                    static_cast<unsigned>(size));
            return VSO_ERR_OUT_OF_MEMORY;
        }
        const ssize_t got = getxattr(path.constData(), acl->name, acl->value.data(), acl->value.size());
        if (got >= 0) {
            acl->value.resize(static_cast<size_t>(got));
            acl->present = true;
            return 0;
        }
        if (errno != ERANGE)  // ERANGE: it grew between the two calls
            return NoAclSupport(errno) ? 0 : VSO_ERR_FAILURE;
    }
}

bool WriteAcl(const QByteArray& path, const Acl& acl)
{
    if (acl.present)
        return setxattr(path.constData(), acl.name, acl.value.data(), acl.value.size(), 0) == 0;
    // The source has none: the target must not keep its own.
    return removexattr(path.constData(), acl.name) == 0 || NoAclSupport(errno);
}

// ---- process table ----

struct ProcessRow {
    uint32_t pid = 0;
    QString image;
    QString sessionName;
    long long session = 0;
    uint64_t memKb = 0;
};

// An unreadable file and an empty one both give an empty array. For the stat file that makes
// ReadProcessRow return false; for the status file it leaves the memory figure at 0.
QByteArray ReadWhole(const QString& path)
{
    std::string text;
    if (!platform::ReadTextFile(path.toStdString(), &text, platform::kMaxAttributeFileSize))
        return QByteArray();
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// Names come from other processes; keep each on its own line.
QString Printable(QString s)
{
    for (QChar& c : s)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char('?');
    return s;
}

bool ReadProcessRow(const QString& procDir, uint32_t pid, ProcessRow* row)
{
    const QString dir = procDir + "/" + QString::number(pid);
    const QByteArray stat = ReadWhole(dir + "/stat");
    // The name may itself contain spaces and parentheses, so the first "(" and the last ")"
    // delimit it. From "42 (a) b) S 1 42 42 0" the name is "a) b" and the fields after it are S,
    // 1, 42, 42, 0, which gives session 42 and no terminal.
    const qsizetype open = stat.indexOf('(');
    const qsizetype close = stat.lastIndexOf(')');
    if (open < 0 || close < open)
        return false;
    // After the name: state ppid pgrp session tty_nr ...
    const QList<QByteArray> fields = stat.mid(close + 1).simplified().split(' ');
    if (fields.size() < 5)
        return false;
    row->pid = pid;
    row->session = fields.at(3).toLongLong();
    // The terminal number is 0 for a process without a controlling terminal; its row then shows
    // the session id as the session name.
    const bool hasTerminal = fields.at(4).toLongLong() != 0;
    row->sessionName = hasTerminal ? QStringLiteral("Console") : QString::number(row->session);

    // The link gives the whole file name, while the kernel cuts the name in the stat file to 15
    // characters. The link cannot be read for kernel threads or, without the rights, for other
    // users' processes, so the stat name is the fallback.
    QString image = QFileInfo(QFile::symLinkTarget(dir + "/exe")).fileName();
    // The kernel adds this ten-character suffix once the running executable has been unlinked, as
    // happens when an update replaces it.
    if (image.endsWith(QLatin1String(" (deleted)")))
        image.chop(10);
    if (image.isEmpty())
        image = QString::fromUtf8(stat.mid(open + 1, close - open - 1));
    row->image = Printable(image);

    for (const QByteArray& line : ReadWhole(dir + "/status").split('\n')) {
        if (line.startsWith("VmRSS:")) {
            // "VmRSS:   1234 kB" becomes "1234 kB" and then 1234. Kernel threads have no such line
            // and keep 0.
            row->memKb = line.mid(6).simplified().split(' ').value(0).toULongLong();
            break;
        }
    }
    return true;
}

QString WithThousands(uint64_t value)
{
    QString digits = QString::number(value);
    // Works from the right so that earlier insertions do not shift later positions: 1234567
    // becomes 1234,567 and then 1,234,567. Stopping at 0 keeps 123 from becoming ",123".
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, QLatin1Char(','));
    return digits;
}

QString FormatRow(const QString& image, const QString& pid, const QString& sessionName, const QString& session,
                  const QString& mem)
{
    // Only the image name is cut to its column width. A longer value in another column pushes the
    // rest of the row to the right and keeps its digits.
    return image.leftJustified(25, ' ', true) + " " + pid.rightJustified(8) + " " + sessionName.leftJustified(16) +
           " " + session.rightJustified(11) + " " + mem.rightJustified(12) + "\n";
}

// ---- MAC addresses ----

uint64_t g_u64MacSeed = 0;

// A locally administered unicast prefix, used unless VSO_MAC_VENDOR_PREFIX names another.
const unsigned char kDefaultMacPrefix[3] = {0x02, 0x56, 0x53};

// The default is stored first, so both early returns leave a complete prefix in the output.
void MacVendorPrefix(unsigned char out[3])
{
    std::copy(kDefaultMacPrefix, kDefaultMacPrefix + 3, out);
    const QString text = GetEnvValue("VSO_MAC_VENDOR_PREFIX");
    if (text.isEmpty())
        return;
    static const QRegularExpression sixHex(QStringLiteral("^[0-9A-Fa-f]{6}$"));
    if (!sixHex.match(text).hasMatch()) {
        VSO_LOG("HostUtils", DBG_FATAL, "HostUtils::GenerateMacAddress",
                "Invalid MAC vendor prefix '%s', the default is used", Utf8(text).constData());
        return;
    }
    // The pattern has already ensured hex digits, so the conversion needs no check: "02ab10" gives
    // 0x02, 0xAB, 0x10.
    for (int i = 0; i < 3; ++i)
        out[i] = static_cast<unsigned char>(text.mid(2 * i, 2).toUInt(nullptr, 16));
}

} // namespace

bool IsDevicePath(const QString& path) { return path.startsWith(QLatin1String("\\\\.\\")); }

bool IsFloppyImageSize(const QString& path)
{
    const qint64 size = QFileInfo(path).size();
    // The lower bound is 2880 sectors of 512 bytes, a 1.44 MB floppy; the upper one allows 1024
    // bytes more. A missing file has size 0 and gives false.
    return size >= 1474560 && size <= 1475584;
}

int GetFSType(const QString& path)
{
    if (path.isEmpty()) {
        // No system call has failed here, so the code is set by hand to give the log line and the
        // caller a matching error.
        platform::SetLastError(kErrorInvalidName);
        VSO_LOG("HostUtils", DBG_FATAL, "HostUtils::GetFSType", "getFullPathName for %s failed %" PRIu32,
                Utf8(path).constData(), platform::GetLastError());
        return FS_OTHER;
    }
    // A path that does not exist yet lies on the volume of its nearest existing folder.
    QString volumePath = QFileInfo(path).absoluteFilePath();
    while (!QFileInfo::exists(volumePath) && volumePath != QLatin1String("/"))
        volumePath = QFileInfo(volumePath).path();

    const std::string name = platform::FileSystemTypeName(volumePath.toStdString());
    if (name.empty()) {
        VSO_LOG("HostUtils", DBG_FATAL, "HostUtils::GetFSType", "getVolumeInformation for %s failed %" PRIu32,
                Utf8(path).constData(), platform::GetLastError());
        return FS_OTHER;
    }
    return FsTypeOfMountType(name);
}

int FsTypeOfMountType(const std::string& type)
{
    // A FUSE mount names its real file system after a dot ("fuseblk.ntfs-3g")
    // when its driver says; a bare "fuseblk" could be anything.
    std::string name = type;
    // "fuseblk.ntfs-3g" is cut to "ntfs-3g" and matches below, while "fuse.sshfs" becomes "sshfs"
    // and ends as FS_OTHER.
    if (name.rfind("fuseblk.", 0) == 0 || name.rfind("fuse.", 0) == 0)
        name = name.substr(name.find('.') + 1);
    else if (name == "fuseblk" || name == "fuse")
        return FS_OTHER;
    if (name == "msdos")
        return FS_FAT;
    // The vfat driver also mounts FAT12 and FAT16 volumes, so this value does not prove the width
    // of the table. GetMaxFileSize treats both FAT values alike.
    if (name == "vfat")
        return FS_FAT32;
    if (name == "ntfs" || name == "ntfs3" || name == "ntfs-3g" || name == "lowntfs-3g")
        return FS_NTFS;
    return FS_OTHER;
}

// Gives 2 GiB (2^31 bytes) for both FAT types and -1 for everything else, including a path whose
// type could not be found. Callers must test for -1 before comparing sizes.
qint64 GetMaxFileSize(const QString& path)
{
    const int type = GetFSType(path);
    return (type == FS_FAT || type == FS_FAT32) ? Q_INT64_C(2147483648) : -1;
}

qint64 GetFreeSpaceByName(const QString& path)
{
    // Network-style paths are not queried; they get a fixed 32 GiB (32 * 2^30), which is not a
    // measurement.
    if (path.startsWith(QLatin1String("//")) || path.startsWith(QLatin1String("\\\\")))
        return Q_INT64_C(34359738368);
    uint64_t bytes = 0;
    // The folder holding the file is asked, so the file itself need not exist yet.
    if (!platform::FreeBytesForCaller(QFileInfo(path).absolutePath().toStdString(), &bytes)) {
        VSO_LOG("HostUtils", DBG_FATAL, "HostUtils::GetFreeSpaceByName", "Failed to GetDiskFreeSpaceEx %s %" PRIx32,
                Utf8(path).constData(), platform::GetLastError());
        return -1;
    }
    // Without the cap a count above INT64_MAX would turn negative and look like the -1 of a
    // failure.
    return static_cast<qint64>(std::min<uint64_t>(bytes, INT64_MAX));
}

// Returns 0 for an invalid handle, a failed query and an empty file alike. Only the failed query
// sets the last error.
quint64 GetOpenFileSize(FileHandle file)
{
    if (file == INVALID_FILE_HANDLE)
        return 0;
    struct stat st;
    if (fstat(file, &st) != 0) {
        platform::SetLastErrorFromErrno();
        return 0;
    }
    return static_cast<quint64>(st.st_size);
}

bool SetFileSize(FileHandle file, quint64 size)
{
    // Such a size would become a negative offset in the cast below.
    if (size > static_cast<quint64>(INT64_MAX)) {
        platform::SetLastErrorFromErrno(EINVAL);
        return false;
    }
    const off_t offset = static_cast<off_t>(size);
    // ftruncate does not move the file position, so the seek is what leaves it at the new end.
    // When ftruncate fails the position has already moved.
    if (lseek(file, offset, SEEK_SET) != offset || ftruncate(file, offset) != 0) {
        platform::SetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool FlushFile(QFile* file)
{
    if (!file || !file->isOpen())
        return false;
    // Data Qt could not hand to the system is lost, so that is a failure too.
    const bool flushed = file->flush();
    // The flush moves Qt's buffer to the kernel and fsync moves the kernel's data to the device,
    // so the order matters. fsync runs even after a failed flush, to store what did get through,
    // and only its own failure sets the last error.
    if (fsync(file->handle()) != 0) {
        platform::SetLastErrorFromErrno();
        return false;
    }
    return flushed;
}

VSO_RESULT CopyAccessRights(const QString& from, const QString& to)
{
    const QByteArray src = from.toUtf8();
    const QByteArray dst = to.toUtf8();

    struct stat st;
    Acl acls[2] = {Acl(kAclNames[0]), Acl(kAclNames[1])};
    // Everything is read from the source before the target is touched, so a read failure leaves
    // the target as it was.
    VSO_RESULT rc = stat(src.constData(), &st) == 0 ? 0 : VSO_ERR_FAILURE;
    for (Acl& acl : acls)
        if (rc == 0)
            rc = ReadAcl(src, &acl);
    // ReadAcl has already logged this case.
    if (rc == VSO_ERR_OUT_OF_MEMORY)
        return rc;
    if (rc != 0) {
        // errno is saved before logging, which may change it. The rc test in the loop above stops
        // at the first failure, so errno still belongs to that call.
        platform::SetLastErrorFromErrno();
        VSO_LOG("HostUtils", DBG_FATAL, "HostUtils::CopyAccessRights", "GetFileSecurity failed [%" PRIu32 "] for %s",
                platform::GetLastError(), src.constData());
        return VSO_ERR_FAILURE;
    }

    // chown clears set-id bits, so the mode goes after it; an access list sets the
    // group bits again, so it goes last.
    bool ok = chown(dst.constData(), st.st_uid, st.st_gid) == 0 && chmod(dst.constData(), st.st_mode & 07777) == 0;
    // After the first failure no further call is made, which keeps its errno for the log. Steps
    // already done are not undone, so a failure can leave the target with part of the new rights.
    for (const Acl& acl : acls)
        ok = ok && WriteAcl(dst, acl);
    if (!ok) {
        platform::SetLastErrorFromErrno();
        VSO_LOG("HostUtils", DBG_FATAL, "HostUtils::CopyAccessRights", "SetFileSecurity failed [%" PRIu32 "] for %s",
                platform::GetLastError(), dst.constData());
        return VSO_ERR_FAILURE;
    }
    return 0;
}

int GetLastSystemError() { return static_cast<int>(platform::GetLastError()); }

void SetLastSystemError(int code) { platform::SetLastError(static_cast<uint32_t>(code)); }

void SleepMs(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(std::max(milliseconds, 0))); }

QString GetAllProcesses()
{
    const QString procDir = QString::fromStdString(platform::HostPath("/proc"));
    const QStringList entries = QDir(procDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (entries.isEmpty())
        return QString();
    std::vector<uint32_t> pids;
    for (const QString& entry : entries) {
        bool isNumber = false;
        const uint32_t pid = entry.toUInt(&isNumber);
        // toUInt also accepts a leading sign or space, as in "+5"; the digit test leaves only
        // plain numbers.
        if (isNumber && entry.at(0).isDigit())
            pids.push_back(pid);
    }
    // The directory listing is ordered by name, which puts 10 before 9; this sort makes the order
    // numeric.
    std::sort(pids.begin(), pids.end());

    QString text = "\n";
    text += FormatRow("Image Name", "PID", "Session Name", "Session#", "Mem Usage");
    text += FormatRow(QString(25, '='), QString(8, '='), QString(16, '='), QString(11, '='), QString(12, '='));
    for (uint32_t pid : pids) {
        ProcessRow row;
        if (!ReadProcessRow(procDir, pid, &row))
            continue;  // ended while we looked
        text += FormatRow(row.image, QString::number(row.pid), row.sessionName, QString::number(row.session),
                          WithThousands(row.memKb) + " K");
    }
    return text;
}

// The kernel, the distribution and the machine's firmware identification.
QString GetMoreHostInfo()
{
    QString text;
    // Writes nothing for an empty value, so unavailable facts leave no bare label. simplified()
    // folds inner line breaks, which keeps each fact on one line.
    const auto line = [&text](const char* label, const QString& value) {
        const QString v = value.simplified();
        if (!v.isEmpty())
            text += QLatin1String(label) + QStringLiteral(": ") + v + QLatin1Char('\n');
    };
    platform::KernelVersion kernel;
    if (platform::GetKernelVersion(&kernel))
        line("Kernel", QString::fromStdString(kernel.sysname + " " + kernel.release + " " + kernel.version + " " +
                                              kernel.machine));
    platform::OsRelease os;
    if (platform::ReadOsRelease(&os))
        line("Operating system", QString::fromStdString(os.prettyName));
    const std::string dmi = platform::HostPath("/sys/class/dmi/id");
    // Joins the files that can be read and skips the others. The trailing space is removed later
    // by simplified() in line.
    const auto dmiText = [&dmi](std::initializer_list<const char*> names) {
        QString joined;
        for (const char* name : names) {
            std::string value;
            if (platform::ReadTextFile(dmi + "/" + name, &value))
                joined += QString::fromUtf8(value.c_str()).trimmed() + QLatin1Char(' ');
        }
        return joined;
    };
    line("System", dmiText({"sys_vendor", "product_name", "product_version"}));
    line("Board", dmiText({"board_vendor", "board_name", "board_version"}));
    line("BIOS", dmiText({"bios_vendor", "bios_version", "bios_date"}));
    return text;
}

// Every mounted partition's free bytes, keyed by the disk's path and the
// partition's number as the partition reader counts it (GPT entries from 0).
QMap<QString, qint64> GetPartitionsFreeSpace()
{
    QMap<QString, qint64> map;
    for (const platform::MountedPartition& part : platform::MountedPartitions()) {
        uint64_t bytes = 0;
        // A GPT number of 0 would wrap to 4294967295 in the subtraction below.
        if ((part.gpt && part.number == 0) || !platform::FreeBytesForCaller(part.mountPoint, &bytes))
            continue;
        // Partition 1 of /dev/sda gets the key "/dev/sda:0" on a GPT disk and "/dev/sda:1"
        // otherwise.
        const uint32_t number = part.gpt ? part.number - 1 : part.number;
        map.insert(QString::fromStdString(part.diskPath) + QLatin1Char(':') + QString::number(number),
                   static_cast<qint64>(std::min<uint64_t>(bytes, INT64_MAX)));
    }
    return map;
}

QList<QString> GetAllHostUsers()
{
    VSO_LOG("HostUtils", DBG_FATAL, "HostUtils::GetAllHostUsers", "For Windows get all host users is not implemented");
    return QList<QString>();
}

// The leaf goes in through eax and the sub-leaf is fixed at 0, so the incoming ecx is ignored. All
// four targets are overwritten; note the parameter order eax, ecx, edx, ebx.
void Cpuid(int* eax, int* ecx, int* edx, int* ebx)
{
    const platform::CpuidRegs r = platform::Cpuid(static_cast<uint32_t>(*eax), 0);
    *eax = static_cast<int>(r.eax);
    *ecx = static_cast<int>(r.ecx);
    *edx = static_cast<int>(r.edx);
    *ebx = static_cast<int>(r.ebx);
}

int GetCpuidEax(int leaf) { return static_cast<int>(platform::Cpuid(static_cast<uint32_t>(leaf), 0).eax); }
int GetCpuidEcx(int leaf) { return static_cast<int>(platform::Cpuid(static_cast<uint32_t>(leaf), 0).ecx); }
int GetCpuidEdx(int leaf) { return static_cast<int>(platform::Cpuid(static_cast<uint32_t>(leaf), 0).edx); }
int GetCpuidEbx(int leaf) { return static_cast<int>(platform::Cpuid(static_cast<uint32_t>(leaf), 0).ebx); }

// Leaf 1 holds the initial APIC id in the top 8 bits of EBX. The unsigned cast prevents sign
// extension: 0x80000000 gives 128, not -128. The id belongs to the processor running the thread at
// that moment.
int GetApicId() { return static_cast<int>(static_cast<uint32_t>(GetCpuidEbx(1)) >> 24); }

int GetCpuSpeedMHz()
{
    platform::CpuInfo info;
    // Written as a negated comparison so that a NaN is refused along with zero and negative
    // values.
    if (!platform::ReadCpuInfo(&info) || !(info.mhz > 0))
        return -1;
    return static_cast<int>(std::lround(info.mhz));
}

quint64 ReadTimeStampCounter() { return platform::ReadTimeStampCounter(); }

QString GenerateMacAddress()
{
    if (g_u64MacSeed == 0)
        g_u64MacSeed = ReadTimeStampCounter();
    // The step gives consecutive calls different srand seeds. Note that srand restarts the rand()
    // sequence of the whole process.
    ++g_u64MacSeed;
    std::srand(static_cast<unsigned>(g_u64MacSeed & 0xFFFFFFFFu));
    unsigned char generated[3];
    for (unsigned char& b : generated)
        b = static_cast<unsigned char>(std::rand() & 0xFF);
    // Keeps the generated half from being all zeros: 00 00 03 becomes 00 00 13.
    if (generated[0] == 0 && generated[1] == 0)
        generated[2] |= 0x10;

    unsigned char prefix[3];
    MacVendorPrefix(prefix);
    // Twelve upper-case digits without separators: the default prefix with 0A, 1B, 2C gives
    // 0256530A1B2C.
    return QString::asprintf("%02X%02X%02X%02X%02X%02X", prefix[0], prefix[1], prefix[2], generated[0], generated[1],
                             generated[2]);
}

} // namespace HostUtils

// An unset variable and one set to nothing both give an empty string, so callers cannot tell them
// apart.
QString GetEnvValue(const QString& name)
{
    if (name.isEmpty())
        return QString();
    const char* value = std::getenv(name.toUtf8().constData());
    return value ? QString::fromUtf8(value) : QString();
}

// Replaces %NAME% in place. Splitting at the percent signs puts the names in the odd sections 1,
// 3, 5, which is why n advances by two. In "%A%/x/%B%" A is found at position 0, the search goes
// on from 3, and B is found at 6. Inserted values are not expanded again.
void ExpandEnvironmentReferences(QString& text)
{
    if (text.section('%', 1, 1).isEmpty())
        return;

    struct Span {
        QString value;
        qsizetype pos;
        qsizetype length;
    };
    std::vector<Span> spans;
    // The greedy pattern may run to the last percent sign, so only the match's start is used; the
    // length comes from the name plus its two signs.
    static const QRegularExpression reference(QStringLiteral("%.*%"));
    qsizetype from = 0;
    for (int n = 1;; n += 2) {
        const QRegularExpressionMatch m = reference.match(text, from);
        if (!m.hasMatch())
            break;
        const qsizetype p = m.capturedStart();
        const QString name = text.section('%', n, n);
        const QString value = GetEnvValue(name);
        // A name without a value stays in the text as written, signs included.
        if (!value.isEmpty())
            spans.push_back({value, p, name.size() + 2});
        from = p + name.size() + 2;
    }
    // Replacing from the right keeps the recorded positions of the earlier spans valid.
    for (auto it = spans.rbegin(); it != spans.rend(); ++it)
        text.replace(it->pos, it->length, it->value);
}
