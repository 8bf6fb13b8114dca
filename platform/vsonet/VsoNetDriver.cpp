#include "platform/vsonet/VsoNetDriver.h"

#include "platform/hostroot/HostRoot.h"
#include "platform/lasterror/LastError.h"
#include "platform/netlinks/HostLinks.h"
#include "platform/os/TextFile.h"

#include <cstring>
#include <sys/stat.h>

namespace platform {

namespace {

void PutText(std::vector<uint8_t>* out, const std::u16string& text)
{
    for (char16_t c : text) {
        out->push_back(static_cast<uint8_t>(c & 0xFF));
        out->push_back(static_cast<uint8_t>(c >> 8));
    }
    out->push_back(0);
    out->push_back(0);
}

} // namespace

std::vector<uint8_t> EncodeVsoNetEntries(const std::vector<VsoNetEntry>& entries, size_t maxBytes, bool* complete)
{
    constexpr size_t kEndMark = 2;
    std::vector<uint8_t> out;
    bool all = true;
    for (const VsoNetEntry& e : entries) {
        const size_t bytes = 2 * (e.id.size() + 1) + 2 * (e.name.size() + 1) + e.mac.size();
        if (out.size() + bytes + kEndMark > maxBytes) {
            all = false;
            break;
        }
        PutText(&out, e.id);
        PutText(&out, e.name);
        out.insert(out.end(), e.mac.begin(), e.mac.end());
    }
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
        e.id = Utf16FromUtf8(std::string(kVsoNetIdPrefix) + link.name);
        e.name = Utf16FromUtf8(link.DisplayName());
        e.mac = link.mac;
        entries->push_back(std::move(e));
    }
    return true;
}

std::string VsoNetLinkOfId(const std::u16string& id)
{
    const std::u16string prefix = Utf16FromUtf8(kVsoNetIdPrefix);
    if (id.size() <= prefix.size() || id.compare(0, prefix.size(), prefix) != 0)
        return std::string();
    return Utf8FromUtf16(id.substr(prefix.size()));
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
    const std::string wanted = Utf8FromUtf16(Utf16FromUtf8(linkName));
    size_t start = 0;
    while (start < table.size()) {
        size_t end = table.find('\n', start);
        if (end == std::string::npos)
            end = table.size();
        const std::string line = table.substr(start, end - start);
        start = end + 1;
        const size_t bar = line.find('|');
        // The name came back from the adapter list's UTF-16 identifier, where a
        // byte that is not UTF-8 became U+FFFD: compare in that form.
        if (bar == std::string::npos || Utf8FromUtf16(Utf16FromUtf8(trim(line.substr(0, bar)))) != wanted)
            continue;
        const size_t bar2 = line.find('|', bar + 1);
        const std::string digits = trim(line.substr(bar + 1, bar2 == std::string::npos ? std::string::npos : bar2 - bar - 1));
        if (digits.empty() || digits.size() > 4 || digits.find_first_not_of("0123456789") != std::string::npos)
            return -1;
        const int tag = std::stoi(digits);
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
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_bHaveEntries) {
        if (!ReadVsoNetEntries(&m_entries))
            return false;
        m_bHaveEntries = true;
    }
    const std::vector<VsoNetEntry>& entries = m_entries;
    if (outSize < 2) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    bool complete = false;
    const std::vector<uint8_t> bytes = EncodeVsoNetEntries(entries, outSize, &complete);
    std::memcpy(out, bytes.data(), bytes.size());
    *returned = static_cast<uint32_t>(bytes.size());
    if (!complete) {
        SetLastError(ERROR_MORE_DATA);
        return false;
    }
    return true;
}

} // namespace platform
