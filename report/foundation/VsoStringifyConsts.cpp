/*
 * Turns numeric result, event, handle and machine-state codes into their enumerator names for
 * logging. Each table is generated from an .inc list by redefining its macro, and each public
 * function searches its own table through Find. Find needs ascending values, which is checked at
 * compile time. A value that is not found is logged in hexadecimal and gives "Unknown", so callers
 * never receive null.
 */
#include "VsoStringifyConsts.h"

#include "Logging.h"

#include <algorithm>
#include <cinttypes>
#include <cstddef>

namespace {

struct CodeName {
    uint32_t m_uValue;
    const char* m_pszName;
};

// Built from the same list that defines the constants in VsoResult.h, so a code added there gets
// its name here; it must be inserted in ascending order.
constexpr CodeName kResultNames[] = {
#define VSO_CODE(value, name) {value##u, #name},
#include "VsoResultCodes.inc"
#undef VSO_CODE
};

constexpr CodeName kEventTypeNames[] = {
#define VSO_EVENT(value, name) {value##u, #name},
#include "VsoEventTypes.inc"
#undef VSO_EVENT
};

constexpr CodeName kHandleTypeNames[] = {
#define VSO_HANDLE(value, name) {value##u, #name},
#include "VsoHandleTypes.inc"
#undef VSO_HANDLE
};

constexpr CodeName kVmStateNames[] = {
#define VSO_VMSTATE(value, name) {value##u, #name},
#include "VsoVmStates.inc"
#undef VSO_VMSTATE
};

// Strict comparison also rejects duplicate values, of which Find could only ever return the first.
template <size_t N>
constexpr bool StrictlyAscending(const CodeName (&table)[N])
{
    for (size_t i = 1; i < N; ++i)
        if (table[i - 1].m_uValue >= table[i].m_uValue)
            return false;
    return true;
}

// The lookup is a binary search, so the tables must stay sorted.
static_assert(StrictlyAscending(kResultNames));
static_assert(StrictlyAscending(kEventTypeNames));
static_assert(StrictlyAscending(kHandleTypeNames));
static_assert(StrictlyAscending(kVmStateNames));

template <size_t N>
const char* Find(const CodeName (&table)[N], uint32_t value)
{
    const CodeName* it = std::lower_bound(std::begin(table), std::end(table), value,
                                          [](const CodeName& entry, uint32_t v) { return entry.m_uValue < v; });
    // lower_bound gives the first entry not below the value, which may be a larger one or the end,
    // so both are ruled out.
    return (it != std::end(table) && it->m_uValue == value) ? it->m_pszName : nullptr;
}

} // namespace

const char* VsoResultToString(VSO_RESULT code)
{
    // The table is ordered as unsigned, so error codes, negative as VSO_RESULT, must be compared
    // as large unsigned values.
    const uint32_t value = static_cast<uint32_t>(code);
    if (const char* name = Find(kResultNames, value))
        return name;
    VSO_LOG("Std", DBG_FATAL, "VsoResultToString", "Unknown VSO_RESULT code %08" PRIX32, value);
    return "Unknown";
}

const char* EventTypeToString(VSO_EVENT_TYPE type)
{
    if (const char* name = Find(kEventTypeNames, type))
        return name;
    VSO_LOG("Std", DBG_FATAL, "EventTypeToString", "Unknown VSO_EVENT_TYPE value %08" PRIX32, type);
    return "Unknown";
}

const char* HandleTypeToString(VSO_HANDLE_TYPE type)
{
    if (const char* name = Find(kHandleTypeNames, type))
        return name;
    VSO_LOG("Std", DBG_FATAL, "HandleTypeToString", "Unknown VSO_HANDLE_TYPE value %08" PRIX32, type);
    return "Unknown";
}

const char* VmStateToString(VIRTUAL_MACHINE_STATE state)
{
    if (const char* name = Find(kVmStateNames, state))
        return name;
    VSO_LOG("Std", DBG_FATAL, "VmStateToString", "Unknown VIRTUAL_MACHINE_STATE value %08" PRIX32, state);
    return "Unknown";
}
