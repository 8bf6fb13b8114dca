// A scripted shell library for the browse helper's tests. Built twice: complete,
// and (FAKE_PARTIAL) with only GetLqxArchives and BeforeShutdown.
// Every call appends its name to the file named by $FAKE_KNSHELL32_LOG.
//
//   GetLqxArchives          two records: one with every kind of value, one all null/zero;
//                           with $FAKE_KNSHELL32_ARCHIVES ("a,b,..."), one record per name
//   GetLqxArchiveSlices(u)  u "empty": no records; "none": null; "liar": a count beyond
//                           the array; $FAKE_KNSHELL32_STUCK: answers after 30 s; otherwise one record
//                           holding u; every answer waits $FAKE_KNSHELL32_BUSY_MS first (a long call)
//   GetArchivePathInfo      one record holding the three texts; path "missing": null; path "many":
//                           $FAKE_KNSHELL32_PATH_ROWS file records, as the real library makes them
//   CreateTmpFileForOpen    writes "uri|slice|file" to the temporary path and answers 2;
//                           file "fail": answers 0; file "errno-N": answers 0 with errno N
#include "platform/knshell32/BrowseRecord.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

using knshell32::BrowseRecord;
using knshell32::SharedBstr;
using platform::com::BSTR;

namespace {

void Log(const char* call)
{
    const char* path = std::getenv("FAKE_KNSHELL32_LOG");
    if (!path)
        return;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    std::string line = std::string(call) + "\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

knshell32::SharedBstr* Shared(std::u16string_view t)
{
    return knshell32::NewSharedBstr(t);
}

[[maybe_unused]] knshell32::SharedBstr* SharedOf(BSTR b)
{
    return Shared(std::u16string_view(b ? b : u"", platform::com::SysStringLen(b)));
}

[[maybe_unused]] std::string Utf8(BSTR b)
{
    return platform::com::BstrToUtf8(b);
}

} // namespace

FAKE_EXPORT void BeforeShutdown()
{
    Log("BeforeShutdown");
}

FAKE_EXPORT BrowseRecord* GetLqxArchives(uint32_t* count)
{
    Log("GetLqxArchives");
    if (const char* names = std::getenv("FAKE_KNSHELL32_ARCHIVES")) {
        std::vector<std::u16string> list;
        std::string all = names;
        for (size_t i = 0; i <= all.size();) {
            size_t end = std::min(all.find(',', i), all.size());
            list.push_back(platform::com::Utf8ToUtf16(all.substr(i, end - i)));
            i = end + 1;
        }
        BrowseRecord* r = knshell32::AllocateBrowseRecords(uint32_t(list.size()));
        for (size_t i = 0; i < list.size(); ++i)
            r[i].text[0] = Shared(list[i]);
        *count = uint32_t(list.size());
        return r;
    }
    BrowseRecord* r = knshell32::AllocateBrowseRecords(2);
    r[0].text[0] = Shared(u"archive-1");
    r[0].text[1] = Shared(u"First");
    r[0].text[3] = Shared(u"\u00fc\u20ac\U0001D11E");
    // A text shared by two fields, as the library may do.
    r[0].text[2] = nullptr;
    r[1].text[1] = r[0].text[1];
    knshell32::AddRefSharedBstr(r[1].text[1]);
    r[0].number32[0] = 7;
    r[0].number32[1] = 0xFFFFFFFFu;
    r[0].number64[0] = 1;
    r[0].number64[1] = uint64_t(1) << 40;
    r[0].number64[2] = UINT64_MAX;
    r[0].number64[3] = 0;
    *count = 2;
    return r;
}

#ifndef FAKE_PARTIAL

FAKE_EXPORT BrowseRecord* GetLqxArchiveSlices(BSTR archiveUri, uint32_t* count)
{
    Log("GetLqxArchiveSlices");
    if (const char* busy = std::getenv("FAKE_KNSHELL32_BUSY_MS"))
        ::usleep(useconds_t(std::atoi(busy)) * 1000);
    std::string uri = Utf8(archiveUri);
    if (uri == "none")
        return nullptr;
    if (const char* stuck = std::getenv("FAKE_KNSHELL32_STUCK"); stuck && uri == stuck)
        ::sleep(30);
    if (uri == "empty") {
        *count = 0;
        return knshell32::AllocateBrowseRecords(0);
    }
    BrowseRecord* r = knshell32::AllocateBrowseRecords(1);
    r[0].text[0] = SharedOf(archiveUri);
    *count = uri == "liar" ? 5 : 1;
    return r;
}

FAKE_EXPORT BrowseRecord* GetArchivePathInfo(BSTR archiveUri, BSTR sliceID, BSTR path, uint32_t* count)
{
    Log("GetArchivePathInfo");
    if (Utf8(path) == "missing")
        return nullptr;
    if (const char* many = std::getenv("FAKE_KNSHELL32_PATH_ROWS"); many && Utf8(path) == "many") {
        const uint32_t rows = uint32_t(std::atoi(many));
        BrowseRecord* r = knshell32::AllocateBrowseRecords(rows);
        SharedBstr* kind = knshell32::NewSharedBstr(u"file");
        for (uint32_t i = 0; i < rows; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "file-%06u-of-a-listing-of-many.txt", i);
            std::u16string text(name, name + std::strlen(name));
            r[i].text[0] = knshell32::NewSharedBstr(text);
            r[i].text[1] = knshell32::NewSharedBstr(u"many/" + text);
            knshell32::AddRefSharedBstr(kind);
            r[i].text[2] = kind;
            r[i].number64[0] = i;
        }
        knshell32::ReleaseSharedBstr(kind);
        *count = rows;
        return r;
    }
    BrowseRecord* r = knshell32::AllocateBrowseRecords(1);
    r[0].text[0] = SharedOf(archiveUri);
    r[0].text[1] = SharedOf(sliceID);
    r[0].text[2] = SharedOf(path);
    r[0].number32[0] = 1;
    *count = 1;
    return r;
}

FAKE_EXPORT uint8_t CreateTmpFileForOpen(BSTR archiveUri, BSTR sliceID, BSTR file, BSTR tempFilePath)
{
    Log("CreateTmpFileForOpen");
    if (Utf8(file) == "fail")
        return 0;
    if (Utf8(file).rfind("errno-", 0) == 0) {
        errno = std::atoi(Utf8(file).c_str() + 6);
        return 0;
    }
    FILE* out = std::fopen(Utf8(tempFilePath).c_str(), "wb");
    if (!out)
        return 0;
    std::string text = Utf8(archiveUri) + "|" + Utf8(sliceID) + "|" + Utf8(file);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
    return 2;
}

#endif
