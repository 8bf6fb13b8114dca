/*
 * Answers three questions about volumes: how much room a path has, what file system holds it, and
 * which disk partitions are mounted. The type lookup resolves the path, picks the deepest mount
 * point above it from the mountinfo text, and falls back to the statfs magic when that gives
 * nothing. The partition list joins each mountinfo line with sysfs and the first sector of the
 * disk. Both walks split and unescape lines with the same helpers. Nothing is kept between calls;
 * the free-space and type queries report failure through the last error, while the partition list
 * just leaves out what it cannot establish.
 */
#include "platform/volumes/Volumes.h"

#include "platform/lasterror/LastError.h"
#include "platform/hostroot/HostRoot.h"
#include "platform/os/TextFile.h"
#include "platform/process/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <vector>

namespace platform {

namespace {

constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorNotSupported = 50;

// Runs of blanks yield no empty fields. The views point into the caller's text, so the mountinfo
// string must outlive them.
std::vector<std::string_view> Fields(std::string_view line)
{
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        size_t e = line.find(' ', i);
        if (e == std::string_view::npos)
            e = line.size();
        if (e > i)
            out.push_back(line.substr(i, e - i));
        i = e + 1;
    }
    return out;
}

// Mount points escape blanks, newlines and backslashes as \ooo.
std::string Unescaped(std::string_view s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Three characters must follow the backslash; a shorter or non-octal tail is copied as it
        // stands.
        if (s[i] == '\\' && i + 3 < s.size()) {
            auto isOct = [](char c) { return c >= '0' && c <= '7'; };
            if (isOct(s[i + 1]) && isOct(s[i + 2]) && isOct(s[i + 3])) {
                // "\040" gives 0*64 + 4*8 + 0 = 32, a blank. Skipping three lands on the last
                // digit, and the loop's own increment passes it.
                out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// A prefix counts only at a component boundary: "/mnt/a" holds "/mnt/a" and "/mnt/a/x", but not
// "/mnt/ab".
bool HoldsPath(const std::string& mountPoint, const std::string& path)
{
    // The root needs its own rule: in "/home" the character after the prefix "/" is 'h', which the
    // boundary test below would refuse.
    if (mountPoint == "/")
        return !path.empty() && path[0] == '/';
    if (path.compare(0, mountPoint.size(), mountPoint) != 0)
        return false;
    return path.size() == mountPoint.size() || path[mountPoint.size()] == '/';
}

struct Magic {
    uint32_t magic;
    const char* name;
};

// Used only when mountinfo cannot answer. Magics shared by several drivers
// (ext2/3/4, msdos/vfat) give the current driver's name.
const Magic kMagics[] = {
    {0xEF53, "ext4"},           {0x01021994, "tmpfs"},   {0x9FA0, "proc"},       {0x62656572, "sysfs"},
    {0x4D44, "vfat"},           {0x2011BAB0, "exfat"},   {0x5346544E, "ntfs"},   {0x9123683E, "btrfs"},
    {0x58465342, "xfs"},        {0x9660, "iso9660"},     {0x15013346, "udf"},    {0x6969, "nfs"},
    {0x65735546, "fuse"},       {0x794C7630, "overlay"}, {0x73717368, "squashfs"}, {0xF2F52010, "f2fs"},
    {0x858458F6, "ramfs"},      {0x1CD1, "devpts"},      {0x63677270, "cgroup2"}, {0xFF534D42, "cifs"},
    {0xFE534D42, "smb3"},       {0x2FC12FC1, "zfs"},     {0x3153464A, "jfs"},    {0x52654973, "reiserfs"},
};

std::string NameFromStatfs(const std::string& path)
{
    struct statfs st;
    int rc;
    do {
        rc = statfs(path.c_str(), &st);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        SetLastErrorFromErrno();
        return {};
    }
    // f_type can be a signed type. Cut to 32 bits, a value with the top bit set, such as
    // 0x9123683E, still equals its table entry.
    const uint32_t magic = static_cast<uint32_t>(st.f_type);
    for (const Magic& m : kMagics) {
        if (m.magic == magic)
            return m.name;
    }
    // statfs itself succeeded here, so the error for an unlisted magic has to be set by hand.
    SetLastError(kErrorNotSupported);
    return {};
}

} // namespace

bool FreeBytesForCaller(const std::string& path, uint64_t* out)
{
    if (!out) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    struct statvfs st;
    int rc;
    do {
        rc = statvfs(path.c_str(), &st);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    uint64_t bytes = 0;
    // f_bavail counts units of f_frsize bytes. A product beyond 64 bits is reported as the largest
    // value, not wrapped to a small one.
    if (__builtin_mul_overflow(static_cast<uint64_t>(st.f_bavail), static_cast<uint64_t>(st.f_frsize), &bytes))
        bytes = UINT64_MAX;
    *out = bytes;
    return true;
}

std::string FileSystemTypeFromMountInfo(const std::string& mountinfo, const std::string& resolvedPath)
{
    std::string bestType;
    size_t bestLength = 0;
    bool found = false;
    std::string_view text(mountinfo);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos)
            eol = text.size();
        std::vector<std::string_view> f = Fields(text.substr(pos, eol - pos));
        pos = eol + 1;
        // Guards the fixed indexes below: the mount point is field 4, and the search for the
        // separator starts at field 6.
        if (f.size() < 7)
            continue;
        // The optional fields end at a lone "-"; the fstype follows it.
        size_t sep = 6;
        while (sep < f.size() && f[sep] != "-")
            ++sep;
        // Skips a line without a separator as well as one where nothing follows it.
        if (sep + 1 >= f.size())
            continue;
        std::string mountPoint = Unescaped(f[4]);
        if (!HoldsPath(mountPoint, resolvedPath))
            continue;
        // For "/mnt/usb/a", "/" scores 1 and "/mnt/usb" scores 8 and wins. A second mount on
        // "/mnt/usb" scores 8 too and replaces the first, because equal lengths are accepted.
        if (!found || mountPoint.size() >= bestLength) {
            found = true;
            bestLength = mountPoint.size();
            bestType = f[sep + 1];
        }
    }
    return bestType;
}

namespace {

// Sector 0 holds the protective entry (type 0xEE) of a GUID partition table.
bool ReadIsGpt(const std::string& diskPath, bool* gpt)
{
    // Without blocking (a FIFO in a disk's place waits for a writer), and only a
    // block device or an image file is read.
    UniqueFd fd(::open(diskPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    // The type is checked on the open descriptor, so it describes the very file that is read next.
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISREG(st.st_mode)))
        return false;
    uint8_t sector[512];
    size_t have = 0;
    // One pread may deliver less than asked, so the loop goes on from where it stopped. End of
    // file fails too: an image shorter than 512 bytes has no full first sector.
    while (have < sizeof sector) {
        const ssize_t n = ::pread(fd.Get(), sector + have, sizeof sector - have, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        have += static_cast<size_t>(n);
    }
    // Without the boot signature there is no partition table to look at. That is still an answer,
    // not a failure, so the disk stays in the list with gpt false.
    if (sector[510] != 0x55 || sector[511] != 0xAA) {
        *gpt = false;
        return true;
    }
    *gpt = false;
    // Four 16-byte entries start at offset 446 with the type in their fifth byte, so offsets 450,
    // 466, 482 and 498 are tested.
    for (int i = 0; i < 4; ++i)
        *gpt = *gpt || sector[446 + 16 * i + 4] == 0xEE;
    return true;
}

// Sysfs values end in a newline, which would fail the callers' digit checks. An unreadable file
// and an empty one both come back as empty text.
std::string Attribute(const std::string& path)
{
    std::string text;
    if (!ReadTextFile(path, &text))
        return {};
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

} // namespace

std::vector<MountedPartition> MountedPartitions()
{
    std::vector<MountedPartition> out;
    std::string mountinfo;
    if (!ReadTextFile(HostPath("/proc/self/mountinfo"), &mountinfo))
        return out;
    std::vector<std::string> seen;
    std::string_view text(mountinfo);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos)
            eol = text.size();
        std::vector<std::string_view> f = Fields(text.substr(pos, eol - pos));
        pos = eol + 1;
        if (f.size() < 7)
            continue;
        // Field 2 is the device number as major:minor, the name of the device's link in
        // /sys/dev/block.
        const std::string devno(f[2]);
        // Only numbers ("8:1"): anything else could walk out of /sys/dev/block.
        if (devno.find_first_not_of("0123456789:") != std::string::npos ||
            std::find(seen.begin(), seen.end(), devno) != seen.end())
            continue;
        std::unique_ptr<char, decltype(&std::free)> node(realpath(HostPath("/sys/dev/block/" + devno).c_str(), nullptr),
                                                         &std::free);
        if (!node)
            continue;
        const std::string dir = node.get();
        const std::string number = Attribute(dir + "/partition");
        // A whole disk has no "partition" attribute and is dropped here. At most six digits keeps
        // std::stoul from throwing and the value within 32 bits.
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos || number.size() > 6)
            continue;
        // The resolved folder of a partition lies inside that of its disk: ".../block/sda/sda1"
        // has the parent ".../block/sda", which gives "/dev/sda".
        const std::string parent = dir.substr(0, dir.rfind('/'));
        MountedPartition part;
        part.diskPath = HostPath("/dev/" + parent.substr(parent.rfind('/') + 1));
        part.number = static_cast<uint32_t>(std::stoul(number));
        part.mountPoint = Unescaped(f[4]);
        if (!ReadIsGpt(part.diskPath, &part.gpt))
            continue;
        // Noted only once the entry is complete, so a device that failed a step above is tried
        // again at its next mount line.
        seen.push_back(devno);
        out.push_back(std::move(part));
    }
    return out;
}

std::string FileSystemTypeName(const std::string& path)
{
    // Links are resolved first: matching the unresolved text would find the volume that holds the
    // link, not the one it leads to. realpath allocates the buffer, hence the std::free deleter.
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) {
        SetLastErrorFromErrno();
        return {};
    }
    std::string mountinfo;
    if (ReadTextFile("/proc/self/mountinfo", &mountinfo)) {
        std::string type = FileSystemTypeFromMountInfo(mountinfo, resolved.get());
        if (!type.empty())
            return type;
    }
    return NameFromStatfs(resolved.get());
}

} // namespace platform
