#include "platform/vsonet/VsoNetDriver.h"

#include "platform/hostroot/HostRoot.h"
#include "platform/lasterror/LastError.h"
#include "platform/netlinks/HostLinks.h"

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

std::vector<uint8_t> EncodeVsoNetEntries(const std::vector<VsoNetEntry>& entries)
{
    std::vector<uint8_t> out;
    for (const VsoNetEntry& e : entries) {
        PutText(&out, e.id);
        PutText(&out, e.name);
        out.insert(out.end(), e.mac.begin(), e.mac.end());
    }
    out.push_back(0);
    out.push_back(0);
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
    std::vector<VsoNetEntry> entries;
    if (!ReadVsoNetEntries(&entries))
        return false;
    const std::vector<uint8_t> bytes = EncodeVsoNetEntries(entries);
    if (bytes.size() > outSize) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    std::memcpy(out, bytes.data(), bytes.size());
    *returned = static_cast<uint32_t>(bytes.size());
    return true;
}

} // namespace platform
