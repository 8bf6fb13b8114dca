#pragma once
// The calling contract of the shell library (libknshell32.so) that answers the
// browse helper's archive queries. The library allocates the record arrays and
// their texts; the caller frees them with FreeBrowseRecords. Both sides use the
// one C and C++ runtime of the process, so either may free what the other made.
#include "platform/com/OleAuto.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

namespace knshell32 {

using platform::com::BSTR;

// A reference-counted text: the BSTR, an optional 8-bit copy, the count.
struct SharedBstr {
    BSTR text = nullptr;
    char* narrow = nullptr;  // new[]; may be null
    int32_t refs = 0;
};

// One answer row: four texts (each may be null), two 32-bit and four 64-bit numbers.
struct BrowseRecord {
    SharedBstr* text[4];
    uint32_t number32[2];
    uint64_t number64[4];
};

inline SharedBstr* NewSharedBstr(std::u16string_view text)
{
    auto* s = new (std::nothrow) SharedBstr;
    if (!s)
        return nullptr;
    s->text = platform::com::SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
    if (!s->text) {
        delete s;
        return nullptr;
    }
    s->refs = 1;
    return s;
}

inline void AddRefSharedBstr(SharedBstr* s)
{
    if (s)
        __atomic_add_fetch(&s->refs, 1, __ATOMIC_ACQ_REL);
}

inline void ReleaseSharedBstr(SharedBstr* s)
{
    if (!s || __atomic_sub_fetch(&s->refs, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    platform::com::SysFreeString(s->text);
    delete[] s->narrow;
    delete s;
}

// An array block: 4 spare bytes, the 32-bit count right before the first record,
// then the records (which stay 8-byte aligned).
inline constexpr size_t kRecordArrayHeader = 8;

inline BrowseRecord* AllocateBrowseRecords(uint32_t count)
{
    size_t bytes = kRecordArrayHeader + size_t(count) * sizeof(BrowseRecord);
    auto* block = static_cast<uint8_t*>(::operator new[](bytes, std::nothrow));
    if (!block)
        return nullptr;
    std::memset(block, 0, bytes);
    std::memcpy(block + kRecordArrayHeader - 4, &count, 4);
    return reinterpret_cast<BrowseRecord*>(block + kRecordArrayHeader);
}

inline uint32_t BrowseRecordCount(const BrowseRecord* records)
{
    uint32_t count;
    std::memcpy(&count, reinterpret_cast<const uint8_t*>(records) - 4, 4);
    return count;
}

// Releases every record's texts (last record first, fourth text first) and the block.
inline void FreeBrowseRecords(BrowseRecord* records)
{
    if (!records)
        return;
    for (uint32_t i = BrowseRecordCount(records); i-- > 0;)
        for (int t = 4; t-- > 0;)
            ReleaseSharedBstr(records[i].text[t]);
    ::operator delete[](reinterpret_cast<uint8_t*>(records) - kRecordArrayHeader);
}

// The five exports, bound by name, all with C linkage. Texts are BSTRs (null is
// the empty text); names and paths in them take the form of NameText.h. Each
// count is set by the library to the number of records of the array it returns;
// null means no answer. On a null answer (or a zero byte) errno says why, 0 when
// the library does not say: ENOENT, ENOTDIR, ELOOP (a symbolic link on the way),
// EINVAL (a name that is not one, or a relative archive folder setting),
// ENOTSUP (a FIFO, a device or a socket: only files and folders are opened),
// EISDIR (a folder to copy), ESTALE (the file to copy changed while it was
// copied: it ended early, or its size or modification time is no longer what
// it was at its open; the target is left as it was), or what the copy itself
// failed with.
//
// Nothing that cannot be read is left out of an answer. An archive or slice row
// whose folder, or a folder below it, could not be read carries those folders in
// its fourth text, each as the errno in decimal, a space and the path below the
// row's item ("" for the item itself), ended by a NUL; its second 32-bit number
// counts them, and its totals hold only what was read. A path row of an entry
// that could not be looked at has the kind "unknown" and its errno the same way.
//
// A symbolic link is listed, never followed: a path row of one has the kind
// "link"; an archive or slice row of one has kRowIsLink in its fourth 64-bit
// number, its time and nothing else (nothing below a link is counted). Naming
// a link, at the end of a path or on the way, is refused with ELOOP.
extern "C" {
typedef void (*BeforeShutdownProc)();
typedef BrowseRecord* (*GetLqxArchivesProc)(uint32_t* count);
typedef BrowseRecord* (*GetLqxArchiveSlicesProc)(BSTR archiveUri, uint32_t* count);
typedef BrowseRecord* (*GetArchivePathInfoProc)(BSTR archiveUri, BSTR sliceID, BSTR path, uint32_t* count);
// Non-zero on success.
typedef uint8_t (*CreateTmpFileForOpenProc)(BSTR archiveUri, BSTR sliceID, BSTR file, BSTR tempFilePath);
// Optional: the caller's check, asked between the chunks of a copy and once
// more after its sync, right before the copy is given its name; non-zero stops
// the copy (errno ECANCELED, nothing left behind). Null: never stop.
typedef int (*CancelCheckProc)();
typedef void (*SetCancelCheckProc)(CancelCheckProc check);
}

// The fourth 64-bit number of an archive or slice row that is a symbolic link.
inline constexpr uint64_t kRowIsLink = 1;

inline constexpr const char* kBeforeShutdown = "BeforeShutdown";
inline constexpr const char* kGetLqxArchives = "GetLqxArchives";
inline constexpr const char* kGetLqxArchiveSlices = "GetLqxArchiveSlices";
inline constexpr const char* kGetArchivePathInfo = "GetArchivePathInfo";
inline constexpr const char* kCreateTmpFileForOpen = "CreateTmpFileForOpen";
inline constexpr const char* kSetCancelCheck = "SetCancelCheck";

} // namespace knshell32
