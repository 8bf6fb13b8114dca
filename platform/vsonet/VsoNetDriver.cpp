/*
 * Serves the adapter list request of the emulated network device. On the first request a handle
 * reads the host's links, keeps the bridgeable ones as entries and stores them under its mutex;
 * each request then packs the stored entries into the caller's buffer. Link names become
 * identifier text through an escape that can be undone, so an identifier handed out here leads
 * back to the kernel's link name. That name is also the key for the VLAN lookup, which reads the
 * kernel's table anew on each call.
 */
#include "platform/vsonet/VsoNetDriver.h"

#include "platform/drivemap/NameText.h"
#include "platform/hostroot/HostRoot.h"
#include "platform/lasterror/LastError.h"
#include "platform/netlinks/HostLinks.h"
#include "platform/os/TextFile.h"

#include <cstring>
#include <sys/stat.h>

namespace platform {

namespace {

// Writes the low byte first by shifting, so the layout does not depend on the host's byte order.
void PutText(std::vector<uint8_t>* out, const std::u16string& text)
{
    for (char16_t c : text) {
        out->push_back(static_cast<uint8_t>(c & 0xFF));
        out->push_back(static_cast<uint8_t>(c >> 8));
    }
    out->push_back(0);
    out->push_back(0);
}

constexpr char kEscape = ':';

// Lower-case digits are refused on purpose: the escape writes upper case only, so ":e9" cannot
// have come from it.
int HexDigit(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

} // namespace

std::string VsoNetIdTextOfLink(const std::string& linkName)
{
    if (ValidUtf8(linkName))
        return linkName;
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < linkName.size();) {
        uint32_t cp = 0;
        const size_t n = Utf8SequenceAt(linkName, i, &cp);
        // The characters refused here despite a valid sequence are single bytes, so escaping one
        // byte below consumes them whole.
        if (n != 0 && cp >= 0x20 && cp != 0x7F && cp != static_cast<uint32_t>(kEscape)) {
            out.append(linkName, i, n);
            i += n;
            continue;
        }
        // Unsigned, because a negative char would index outside the digit table. Byte 0xE9 gives
        // digits 14 and 9, written as ":E9".
        const auto byte = static_cast<unsigned char>(linkName[i++]);
        out += kEscape;
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    }
    return out;
}

std::string VsoNetLinkOfIdText(const std::string& text)
{
    if (text.find(kEscape) == std::string::npos)
        return text;
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != kEscape) {
            out += text[i];
            continue;
        }
        // Two characters must follow the ':'. The second is looked at only when the first was a
        // digit, so the index stays in range.
        const int high = i + 2 < text.size() ? HexDigit(text[i + 1]) : -1;
        const int low = high >= 0 ? HexDigit(text[i + 2]) : -1;
        if (low < 0)
            return text;  // not an escaped name: taken as it is
        // "E9" gives 14 << 4 | 9 = 233, the original byte.
        out += static_cast<char>(high << 4 | low);
        i += 2;
    }
    // Only a name that is not UTF-8 is escaped; anything else is taken as it is.
    return ValidUtf8(out) ? text : out;
}

std::vector<uint8_t> EncodeVsoNetEntries(const std::vector<VsoNetEntry>& entries, size_t maxBytes, bool* complete)
{
    constexpr size_t kEndMark = 2;
    std::vector<uint8_t> out;
    bool all = true;
    for (const VsoNetEntry& e : entries) {
        // Two bytes per UTF-16 unit, terminators included. Identifier "\DEVICE\eth0" (12 units)
        // with name "eth0" takes 26 + 10 + 6 = 42 bytes, so with the end mark it needs a limit of
        // at least 44.
        const size_t bytes = 2 * (e.id.size() + 1) + 2 * (e.name.size() + 1) + e.mac.size();
        if (out.size() + bytes + kEndMark > maxBytes) {
            all = false;
            break;
        }
        PutText(&out, e.id);
        PutText(&out, e.name);
        out.insert(out.end(), e.mac.begin(), e.mac.end());
    }
    // The end mark is written whatever the limit, so a caller with a limit below 2 must check that
    // first, as IoControl does.
    out.push_back(0);
    out.push_back(0);
    if (complete)
        *complete = all;
    return out;
}

bool ReadVsoNetEntries(std::vector<VsoNetEntry>* entries)
{
    entries->clear();
    std::vector<HostLink> links;
    if (!ReadHostLinks(&links))
        return false;
    for (const HostLink& link : links) {
        if (!IsBridgeableLink(link))
            continue;
        VsoNetEntry e;
        e.id = Utf16FromUtf8(std::string(kVsoNetIdPrefix) + VsoNetIdTextOfLink(link.name));
        e.name = Utf16FromUtf8(link.DisplayName());
        e.mac = link.mac;
        entries->push_back(std::move(e));
    }
    return true;
}

std::string VsoNetLinkOfId(const std::u16string& id)
{
    const std::u16string prefix = Utf16FromUtf8(kVsoNetIdPrefix);
    // A bare prefix with no name after it is refused as well. The comparison is case-sensitive.
    if (id.size() <= prefix.size() || id.compare(0, prefix.size(), prefix) != 0)
        return std::string();
    return VsoNetLinkOfIdText(Utf8FromUtf16(id.substr(prefix.size())));
}

int VsoNetLinkVlan(const std::string& linkName)
{
    // Rows "name | id | parent" after two heading lines.
    std::string table;
    if (linkName.empty() || !ReadTextFile(HostPath("/proc/net/vlan/config"), &table, kMaxFactFileSize))
        return -1;
    const auto trim = [](std::string text) {
        const size_t first = text.find_first_not_of(" \t");
        const size_t last = text.find_last_not_of(" \t\r");
        return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    };
    size_t start = 0;
    while (start < table.size()) {
        size_t end = table.find('\n', start);
        if (end == std::string::npos)
            end = table.size();
        const std::string line = table.substr(start, end - start);
        start = end + 1;
        const size_t bar = line.find('|');
        // Byte for byte: the identifier keeps every byte of the kernel's name.
        if (bar == std::string::npos || trim(line.substr(0, bar)) != linkName)
            continue;
        const size_t bar2 = line.find('|', bar + 1);
        // The text between the two bars; without a second bar, the rest of the line. "eth0.100 |
        // 100 | eth0" gives "100".
        const std::string digits = trim(line.substr(bar + 1, bar2 == std::string::npos ? std::string::npos : bar2 - bar - 1));
        // The heading lines and rows of other links were passed over above, so this is the link's
        // own row and a malformed number ends the search. Four digits at most keeps std::stoi from
        // throwing.
        if (digits.empty() || digits.size() > 4 || digits.find_first_not_of("0123456789") != std::string::npos)
            return -1;
        const int tag = std::stoi(digits);
        // Four digits still allow up to 9999; 4094 is the highest VLAN number in use.
        return tag <= 4094 ? tag : -1;
    }
    return -1;
}

bool VsoNetDriver::Open()
{
    struct stat st;
    if (::stat(HostPath("/sys/class/net").c_str(), &st) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    return true;
}

bool VsoNetDriver::IoControl(uint32_t code, const void* /*in*/, uint32_t /*inSize*/, void* out, uint32_t outSize,
                             uint32_t* returned)
{
    if (code != IOCTL_VSO_NET_GET_ETH_LIST) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return false;
    }
    // Held to the end, so two requests on one handle cannot both fill the list or read it half
    // filled.
    std::lock_guard<std::mutex> lock(m_mutex);
    // A flag and not a test for emptiness, since a host without bridgeable links has a valid empty
    // list. A failed read leaves it unset and the next request tries again.
    if (!m_bHaveEntries) {
        if (!ReadVsoNetEntries(&m_entries))
            return false;
        m_bHaveEntries = true;
    }
    const std::vector<VsoNetEntry>& entries = m_entries;
    // Must come before the encoding: the end mark alone takes two bytes and would overrun a
    // smaller buffer in the copy below.
    if (outSize < 2) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    bool complete = false;
    const std::vector<uint8_t> bytes = EncodeVsoNetEntries(entries, outSize, &complete);
    std::memcpy(out, bytes.data(), bytes.size());
    *returned = static_cast<uint32_t>(bytes.size());
    // The copy and the byte count are already done, so a caller told of more data can use the
    // entries that did fit.
    if (!complete) {
        SetLastError(ERROR_MORE_DATA);
        return false;
    }
    return true;
}

} // namespace platform
