/*
 * Gathers processor facts from the CPU, from sysconf and from text files below the host root.
 * ReadCpuInfo loads /proc/cpuinfo and hands the text to ParseCpuInfo, which walks it line by line
 * and fills the caller's CpuInfo. HostOnlineProcessorCount counts the kernel's CPU list and turns
 * to sysconf when that yields 0. The parsing helpers work on string views into the loaded text, so
 * that text has to outlive them. No state is kept between calls.
 */
#include "platform/cpu/Cpu.h"

#include "platform/hostroot/HostRoot.h"
#include "platform/lasterror/LastError.h"
#include "platform/os/TextFile.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>
#include <vector>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace platform {

namespace {

constexpr uint32_t kErrorInvalidParameter = 87;

// The result is a view into the caller's text, not a copy; blank input gives an empty view. Line
// feeds are not trimmed, so callers strip or split on them first.
std::string_view Trimmed(std::string_view s)
{
    const char* ws = " \t\r";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos)
        return {};
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// Runs of blanks count as one separator, so no empty words come out: "fpu  vme " gives "fpu" and
// "vme".
std::vector<std::string> Words(std::string_view s)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t b = s.find_first_not_of(" \t", i);
        if (b == std::string_view::npos)
            break;
        size_t e = s.find_first_of(" \t", b);
        if (e == std::string_view::npos)
            e = s.size();
        out.emplace_back(s.substr(b, e - b));
        i = e;
    }
    return out;
}

// "key\t\t: value" lines, one block per processor.
void ParseCpuInfo(std::string_view text, CpuInfo* out)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos)
            eol = text.size();
        std::string_view line = text.substr(pos, eol - pos);
        // Steps past the line end; on a last line without one this lands beyond the text and ends
        // the loop.
        pos = eol + 1;

        size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view key = Trimmed(line.substr(0, colon));
        std::string_view value = Trimmed(line.substr(colon + 1));
        if (key == "processor") {
            ++out->processorCount;
            continue;
        }
        // The count goes up at the "processor" line that opens a block, so it is 1 throughout the
        // first block and 2 from the second on.
        if (out->processorCount > 1)
            continue;  // only the first processor's details are kept
        if (key == "vendor_id") {
            out->vendorId = value;
        } else if (key == "model name") {
            out->modelName = value;
        } else if (key == "cpu MHz") {
            double mhz = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), mhz);
            (void)end;
            out->mhz = ec == std::errc() ? mhz : 0;
        } else if (key == "flags") {
            out->flags = Words(value);
        }
    }
}

} // namespace

CpuidRegs Cpuid(uint32_t leaf, uint32_t subleaf)
{
    CpuidRegs r;
#if defined(__x86_64__) || defined(__i386__)
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
#else
    (void)leaf;
    (void)subleaf;
#endif
    return r;
}

uint64_t ReadTimeStampCounter()
{
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return 0;
#endif
}

bool ReadCpuInfo(CpuInfo* out)
{
    if (!out) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    *out = CpuInfo();
    std::string text;
    // *out is already reset here, so a failed read leaves a default CpuInfo, not the caller's old
    // values.
    if (!ReadTextFile(HostPath("/proc/cpuinfo"), &text))
        return false;
    ParseCpuInfo(text, out);
    return true;
}

// A running system has at least the processor we run on and some page size; the
// fallbacks only cover a sysconf that cannot answer.
uint32_t OnlineProcessorCount()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<uint32_t>(n) : 1;
}

namespace {

// Far above any kernel's processor limit: a list past it is no processor list.
constexpr uint32_t kMaxCpuNumber = 1u << 20;

// The number of processors in a kernel CPU list ("0-3,8,10-11"), 0 when it does not parse.
// A processor listed twice, alone or in overlapping ranges, counts once.
uint32_t CountCpuList(std::string_view list)
{
    while (!list.empty() && (list.back() == '\n' || list.back() == '\r'))
        list.remove_suffix(1);
    list = Trimmed(list);
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view range = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        const size_t dash = range.find('-');
        uint32_t first = 0, last = 0;
        const std::string_view a = range.substr(0, dash);
        const std::string_view b = dash == std::string_view::npos ? a : range.substr(dash + 1);
        // An empty part has to be tested apart: from_chars stops on it at once, at its very end,
        // which would pass for a full read. Since first may not exceed last, testing last against
        // kMaxCpuNumber bounds both.
        if (std::from_chars(a.data(), a.data() + a.size(), first).ptr != a.data() + a.size() || a.empty() ||
            std::from_chars(b.data(), b.data() + b.size(), last).ptr != b.data() + b.size() || b.empty() ||
            last < first || last >= kMaxCpuNumber)
            return 0;
        ranges.emplace_back(first, last);
    }
    // Sorted by first processor, overlaps can be dropped in one pass: "0-3,2-5" counts 4, sets
    // next to 4, then adds only 4 and 5, giving 6.
    std::sort(ranges.begin(), ranges.end());
    uint64_t count = 0;
    uint64_t next = 0;  // the first processor not yet counted
    for (const auto& [first, last] : ranges) {
        const uint64_t from = std::max<uint64_t>(first, next);
        // A range that lies wholly below next adds nothing; without the test the unsigned
        // difference could wrap.
        if (last >= from)
            count += last - from + 1;
        next = std::max<uint64_t>(next, uint64_t(last) + 1);
    }
    return static_cast<uint32_t>(count);
}

} // namespace

uint32_t HostOnlineProcessorCount()
{
    std::string text;
    if (ReadTextFile(HostPath("/sys/devices/system/cpu/online"), &text, kMaxAttributeFileSize))
        if (const uint32_t n = CountCpuList(text))
            return n;
    return OnlineProcessorCount();
}

uint32_t PageSize()
{
    long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<uint32_t>(n) : 4096;
}

} // namespace platform
