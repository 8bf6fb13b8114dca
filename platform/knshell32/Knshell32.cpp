// The shell library: answers archive queries from an archive folder on disk.
//
//   <archive folder>/<archive>/<slice>/<files of that backup...>
//
// The folder is $VSO_ARCHIVE_DIR, else $VSO_COMMON_DATA_DIR (default /var/lib)
// + "/kestrion/hushvault". Archive and slice names are single path components;
// paths inside a slice are walked one component at a time without following
// symbolic links, so no answer ever comes from outside the folder.
#include "platform/knshell32/BrowseRecord.h"
#include "platform/process/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#define KNSHELL32_EXPORT extern "C" __attribute__((visibility("default")))

using knshell32::BrowseRecord;
using platform::UniqueFd;
using platform::com::BSTR;

namespace {

std::string ArchiveFolder()
{
    const char* dir = std::getenv("VSO_ARCHIVE_DIR");
    if (dir && dir[0] == '/')
        return dir;
    const char* common = std::getenv("VSO_COMMON_DATA_DIR");
    std::string base = common && common[0] == '/' ? common : "/var/lib";
    return base + "/kestrion/hushvault";
}

std::string Text(BSTR b)
{
    return platform::com::BstrToUtf8(b);
}

bool ValidComponent(const std::string& c)
{
    return !c.empty() && c != "." && c != ".." && c.find('/') == std::string::npos &&
           c.find('\0') == std::string::npos;
}

// "a/b/c" or "/a/b" into components; "" and "/" are none. False for "." or "..".
bool SplitPath(const std::string& path, std::vector<std::string>* parts)
{
    size_t i = 0;
    while (i <= path.size()) {
        size_t end = path.find('/', i);
        if (end == std::string::npos)
            end = path.size();
        std::string c = path.substr(i, end - i);
        if (!c.empty()) {
            if (!ValidComponent(c))
                return false;
            parts->push_back(c);
        }
        i = end + 1;
    }
    return true;
}

// Opens `parts` below `dirFd`, never following a symbolic link.
UniqueFd OpenBelow(int dirFd, const std::vector<std::string>& parts, int lastFlags)
{
    UniqueFd current(::dup(dirFd));
    for (size_t i = 0; i < parts.size() && current.Valid(); ++i) {
        bool last = i + 1 == parts.size();
        int flags = O_CLOEXEC | O_NOFOLLOW | (last ? lastFlags : O_RDONLY | O_DIRECTORY);
        current = UniqueFd(::openat(current.Get(), parts[i].c_str(), flags));
    }
    return current;
}

UniqueFd OpenFolder()
{
    return UniqueFd(::open(ArchiveFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

struct Entry {
    std::string name;
    struct stat st;
};

// Entries of a directory (no "." or ".."), sorted by name; symbolic links are left out.
std::vector<Entry> List(int dirFd)
{
    std::vector<Entry> entries;
    int fd = ::dup(dirFd);
    if (fd < 0)
        return entries;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return entries;
    }
    ::rewinddir(d);
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        Entry entry{name, {}};
        if (::fstatat(dirFd, name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISDIR(entry.st.st_mode) && !S_ISREG(entry.st.st_mode))
            continue;
        entries.push_back(std::move(entry));
    }
    ::closedir(d);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

uint64_t MillisSinceEpoch(const struct stat& st)
{
    return uint64_t(st.st_mtim.tv_sec) * 1000 + uint64_t(st.st_mtim.tv_nsec / 1000000);
}

// Bytes and files below a directory (depth-limited).
void Measure(int dirFd, uint64_t* bytes, uint64_t* files, int depth = 0)
{
    if (depth > 64)
        return;
    for (const Entry& e : List(dirFd)) {
        if (S_ISREG(e.st.st_mode)) {
            *bytes += uint64_t(e.st.st_size);
            ++*files;
        } else {
            UniqueFd sub = OpenBelow(dirFd, {e.name}, O_RDONLY | O_DIRECTORY);
            if (sub.Valid())
                Measure(sub.Get(), bytes, files, depth + 1);
        }
    }
}

knshell32::SharedBstr* Shared(const std::string& utf8)
{
    std::u16string t = platform::com::Utf8ToUtf16(utf8);
    return knshell32::NewSharedBstr(t);
}

struct Row {
    std::string text[4];
    bool hasText[4] = {false, false, false, false};
    uint32_t n32[2] = {0, 0};
    uint64_t n64[4] = {0, 0, 0, 0};
};

BrowseRecord* MakeRecords(const std::vector<Row>& rows, uint32_t* count)
{
    BrowseRecord* records = knshell32::AllocateBrowseRecords(uint32_t(rows.size()));
    if (!records)
        return nullptr;
    for (size_t i = 0; i < rows.size(); ++i) {
        for (int t = 0; t < 4; ++t) {
            if (!rows[i].hasText[t])
                continue;
            records[i].text[t] = Shared(rows[i].text[t]);
            if (!records[i].text[t]) {
                knshell32::FreeBrowseRecords(records);
                return nullptr;
            }
        }
        std::copy(rows[i].n32, rows[i].n32 + 2, records[i].number32);
        std::copy(rows[i].n64, rows[i].n64 + 4, records[i].number64);
    }
    *count = uint32_t(rows.size());
    return records;
}

UniqueFd OpenSlice(BSTR archiveUri, BSTR sliceID)
{
    std::string archive = Text(archiveUri), slice = Text(sliceID);
    if (!ValidComponent(archive) || !ValidComponent(slice))
        return UniqueFd();
    UniqueFd folder = OpenFolder();
    if (!folder.Valid())
        return folder;
    return OpenBelow(folder.Get(), {archive, slice}, O_RDONLY | O_DIRECTORY);
}

bool WriteAll(int fd, const char* p, size_t n)
{
    while (n) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Copies `source` to `target` through a temporary file in the target's folder:
// the target is either the old file or the whole copy, even after a power failure.
bool CopyAtomically(int source, const std::string& target)
{
    size_t slash = target.rfind('/');
    if (target.empty() || target[0] != '/' || slash == std::string::npos || slash + 1 == target.size())
        return false;
    std::string dir = slash == 0 ? "/" : target.substr(0, slash);
    std::string name = target.substr(slash + 1);
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd.Valid())
        return false;
    std::string temp;
    UniqueFd out;
    for (int attempt = 0; attempt < 16 && !out.Valid(); ++attempt) {
        temp = "." + name + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(attempt);
        out = UniqueFd(::openat(dirFd.Get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!out.Valid() && errno != EEXIST)
            return false;
    }
    if (!out.Valid())
        return false;
    bool ok = true;
    char buffer[65536];
    for (;;) {
        ssize_t r = ::read(source, buffer, sizeof buffer);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            ok = false;
        if (r <= 0)
            break;
        if (!WriteAll(out.Get(), buffer, size_t(r))) {
            ok = false;
            break;
        }
    }
    ok = ok && ::fsync(out.Get()) == 0;
    out.Reset();
    if (ok)
        ok = ::renameat(dirFd.Get(), temp.c_str(), dirFd.Get(), name.c_str()) == 0;
    if (!ok) {
        ::unlinkat(dirFd.Get(), temp.c_str(), 0);
        return false;
    }
    ::fsync(dirFd.Get());
    return true;
}

} // namespace

KNSHELL32_EXPORT void BeforeShutdown() {}

KNSHELL32_EXPORT BrowseRecord* GetLqxArchives(uint32_t* count)
{
    *count = 0;
    UniqueFd folder = OpenFolder();
    if (!folder.Valid())
        return nullptr;
    std::vector<Row> rows;
    std::string base = ArchiveFolder();
    for (const Entry& e : List(folder.Get())) {
        if (!S_ISDIR(e.st.st_mode))
            continue;
        UniqueFd archive = OpenBelow(folder.Get(), {e.name}, O_RDONLY | O_DIRECTORY);
        if (!archive.Valid())
            continue;
        Row row;
        row.text[0] = e.name;
        row.text[1] = e.name;
        row.text[2] = base + "/" + e.name;
        row.hasText[0] = row.hasText[1] = row.hasText[2] = true;
        for (const Entry& s : List(archive.Get()))
            if (S_ISDIR(s.st.st_mode))
                ++row.n32[0];
        Measure(archive.Get(), &row.n64[0], &row.n64[2]);
        row.n64[1] = MillisSinceEpoch(e.st);
        rows.push_back(std::move(row));
    }
    return MakeRecords(rows, count);
}

KNSHELL32_EXPORT BrowseRecord* GetLqxArchiveSlices(BSTR archiveUri, uint32_t* count)
{
    *count = 0;
    std::string name = Text(archiveUri);
    UniqueFd folder = OpenFolder();
    if (!ValidComponent(name) || !folder.Valid())
        return nullptr;
    UniqueFd archive = OpenBelow(folder.Get(), {name}, O_RDONLY | O_DIRECTORY);
    if (!archive.Valid())
        return nullptr;
    std::vector<Row> rows;
    uint32_t index = 0;
    for (const Entry& s : List(archive.Get())) {
        if (!S_ISDIR(s.st.st_mode))
            continue;
        UniqueFd slice = OpenBelow(archive.Get(), {s.name}, O_RDONLY | O_DIRECTORY);
        if (!slice.Valid())
            continue;
        Row row;
        row.text[0] = s.name;
        row.text[1] = name;
        row.hasText[0] = row.hasText[1] = true;
        row.n32[0] = ++index;
        Measure(slice.Get(), &row.n64[0], &row.n64[2]);
        row.n64[1] = MillisSinceEpoch(s.st);
        rows.push_back(std::move(row));
    }
    return MakeRecords(rows, count);
}

KNSHELL32_EXPORT BrowseRecord* GetArchivePathInfo(BSTR archiveUri, BSTR sliceID, BSTR path, uint32_t* count)
{
    *count = 0;
    std::vector<std::string> parts;
    if (!SplitPath(Text(path), &parts))
        return nullptr;
    UniqueFd slice = OpenSlice(archiveUri, sliceID);
    if (!slice.Valid())
        return nullptr;
    std::string prefix;
    for (const auto& p : parts)
        prefix += "/" + p;
    auto rowOf = [&](const std::string& name, const std::string& inside, const struct stat& st) {
        Row row;
        bool dir = S_ISDIR(st.st_mode);
        row.text[0] = name;
        row.text[1] = inside;
        row.text[2] = dir ? "directory" : "file";
        row.hasText[0] = row.hasText[1] = row.hasText[2] = true;
        row.n32[0] = dir ? 1 : 0;
        row.n32[1] = uint32_t(st.st_mode & 07777);
        row.n64[0] = dir ? 0 : uint64_t(st.st_size);
        row.n64[1] = MillisSinceEpoch(st);
        return row;
    };
    std::vector<Row> rows;
    UniqueFd target = parts.empty() ? UniqueFd(::dup(slice.Get())) : OpenBelow(slice.Get(), parts, O_RDONLY);
    struct stat st;
    if (!target.Valid() || ::fstat(target.Get(), &st) != 0)
        return nullptr;
    if (S_ISDIR(st.st_mode)) {
        for (const Entry& e : List(target.Get()))
            rows.push_back(rowOf(e.name, prefix + "/" + e.name, e.st));
    } else if (S_ISREG(st.st_mode)) {
        rows.push_back(rowOf(parts.back(), prefix, st));
    } else {
        return nullptr;
    }
    return MakeRecords(rows, count);
}

KNSHELL32_EXPORT uint8_t CreateTmpFileForOpen(BSTR archiveUri, BSTR sliceID, BSTR file, BSTR tempFilePath)
{
    std::vector<std::string> parts;
    if (!SplitPath(Text(file), &parts) || parts.empty())
        return 0;
    UniqueFd slice = OpenSlice(archiveUri, sliceID);
    if (!slice.Valid())
        return 0;
    UniqueFd source = OpenBelow(slice.Get(), parts, O_RDONLY);
    struct stat st;
    if (!source.Valid() || ::fstat(source.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return CopyAtomically(source.Get(), Text(tempFilePath)) ? 1 : 0;
}
