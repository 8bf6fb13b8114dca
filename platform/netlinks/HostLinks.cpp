/*
 * Turns the link folders of sysfs into HostLink records, and holds the rules for platform adapter
 * names, for bridging and for UTF-8 and UTF-16 text. ReadHostLinks reads each attribute as one
 * line and passes it to a number or MAC parser. The link type decides whether an entry is kept;
 * any other attribute that fails leaves its field at the default. IsBridgeableLink later judges a
 * record by those fields alone, without going back to sysfs. A failed type read is told apart
 * through the last error, so that must be looked at before anything else is read.
 */
#include "platform/netlinks/HostLinks.h"

#include "platform/com/OleAuto.h"
#include "platform/hostroot/HostRoot.h"
#include "platform/lasterror/LastError.h"
#include "platform/lasterror/Win32Errors.h"

#include "platform/os/TextFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <sys/stat.h>
#include <dirent.h>

namespace platform {

namespace {

constexpr uint32_t kTunTap = 0x0002;  // IFF_TAP in tun_flags

bool ReadLine(const std::string& path, std::string* out)
{
    // Bounded and non-blocking: a FIFO or a device at an attribute is skipped.
    std::string text;
    if (!ReadTextFile(path, &text, kMaxAttributeFileSize))
        return false;
    // Without a line end, find gives npos and substr takes the whole text. An empty file therefore
    // succeeds with an empty line, which ParseNumber then refuses.
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    *out = line;
    return true;
}

bool ParseNumber(const std::string& text, uint32_t* value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtoul reports overflow only through errno and does not clear it on success, so an old
    // value would look like a failure here.
    errno = 0;
    // Base 0 takes both forms sysfs uses: "1" for a type and "0x1003" for flags, which gives 4099.
    const unsigned long v = std::strtoul(text.c_str(), &end, 0);
    // unsigned long can be wider than 32 bits, so a value such as 4294967296 parses without error
    // and has to be refused before the cast.
    if (errno != 0 || end == text.c_str() || v > 0xFFFFFFFFul)
        return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

bool ReadNumber(const std::string& path, uint32_t* value)
{
    std::string text;
    return ReadLine(path, &text) && ParseNumber(text, value);
}

bool ParseMac(const std::string& text, std::array<uint8_t, 6>* mac)
{
    unsigned b[6];
    char tail = 0;
    // The extra %c catches text after the sixth pair: "52:54:00:12:34:56" converts 6 items, a
    // longer hardware address converts 7 and is refused. The caller's array is written only after
    // this check, so it keeps its zeros on failure.
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
        return false;
    for (int i = 0; i < 6; ++i)
        (*mac)[i] = static_cast<uint8_t>(b[i]);
    return true;
}

bool Exists(const std::string& path)
{
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link such as "device" counts even when its
    // target cannot be reached.
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

int PlatformAdapterNumber(const std::string& linkName)
{
    const std::string prefix = kPlatformLinkPrefix;
    if (linkName.compare(0, prefix.size(), prefix) != 0)
        return -1;
    const std::string digits = linkName.substr(prefix.size());
    // Refusing leading zeros gives each number exactly one name: "vsonic7" is 7, "vsonic007" is
    // -1. The limit of four digits keeps the result at 9999 or below, so the sum cannot overflow
    // an int.
    if (digits.empty() || digits.size() > 4 || (digits.size() > 1 && digits[0] == '0'))
        return -1;
    int n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

std::string PlatformLinkName(int n) { return kPlatformLinkPrefix + std::to_string(n); }

std::string PlatformLinkAlias(int n) { return "Vessora Virtual NIC " + std::to_string(n); }

bool ReadHostLinks(std::vector<HostLink>* links)
{
    links->clear();
    const std::string root = HostPath("/sys/class/net");
    DIR* dir = ::opendir(root.c_str());
    if (!dir) {
        SetLastErrorFromErrno();
        return false;
    }
    for (struct dirent* e = ::readdir(dir); e; e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string base = root + "/" + name + "/";
        HostLink link;
        link.name = name;
        std::string type;
        // The type comes first because it tells a link from other entries, such as the plain file
        // bonding_masters, which has nothing below it.
        if (ReadLine(base + "type", &type)) {
            if (!ParseNumber(type, &link.type))
                continue;  // no link's type
        } else if (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND) {
            continue;  // not a link folder (or it went away meanwhile)
        } else {
            link.type = kLinkTypeUnreadable;  // the reader has logged why
        }
        // Results are ignored from here on: a link may vanish or lack an attribute during the
        // scan, and it is then listed with the default, 0 for the index and flags.
        ReadNumber(base + "ifindex", &link.ifindex);
        ReadNumber(base + "flags", &link.flags);
        std::string text;
        if (ReadLine(base + "address", &text))
            ParseMac(text, &link.mac);
        ReadLine(base + "ifalias", &link.alias);
        link.hasDevice = Exists(base + "device");
        link.isBridge = Exists(base + "bridge");
        link.isBond = Exists(base + "bonding");
        uint32_t tunFlags = 0;
        // The file holds flags in hexadecimal: 0x1002 has the tap bit, 0x1001 is a tun link and
        // does not. Links of other drivers lack the file, so the read fails and isTap stays false.
        link.isTap = ReadNumber(base + "tun_flags", &tunFlags) && (tunFlags & kTunTap) != 0;
        std::string ueventText;
        // A failed read leaves the text empty, so the loop below finds no line and isVlan stays
        // false.
        ReadTextFile(base + "uevent", &ueventText, kMaxAttributeFileSize);
        std::istringstream uevent(ueventText);
        for (std::string line; std::getline(uevent, line);) {
            if (line == "DEVTYPE=vlan")
                link.isVlan = true;
        }
        links->push_back(std::move(link));
    }
    ::closedir(dir);
    // readdir promises no order. Names compare byte by byte, so "vsonic10" comes before "vsonic2".
    std::sort(links->begin(), links->end(), [](const HostLink& a, const HostLink& b) { return a.name < b.name; });
    return true;
}

// One rule for every text of the report: the strict decoder, one U+FFFD per byte
// that is not part of a well-formed sequence (as the report program's own).
std::u16string Utf16FromUtf8(const std::string& text) { return com::Utf8ToUtf16(text); }

std::string Utf8FromUtf16(const std::u16string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Each surrogate carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            // The extra step of i skips the second half, which is already used.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            // The lead byte takes the bits above the low six: U+00E9 becomes C3 A9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            // Four bytes hold 3 + 6 + 6 + 6 bits: U+1F600 becomes F0 9F 98 80.
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

bool IsBridgeableLink(const HostLink& link)
{
    constexpr uint32_t kArphrdEther = 1;
    // An unreadable type is let through, so the tests below decide on the other facts.
    if (link.type != kArphrdEther && link.type != kLinkTypeUnreadable)
        return false;
    // A tap is judged by its name alone and never reaches the hardware test: "vsonic0" passes,
    // "tap0" does not.
    if (link.isTap)
        return PlatformAdapterNumber(link.name) >= 0;
    return link.hasDevice || link.isBridge || link.isBond || link.isVlan;
}

} // namespace platform
