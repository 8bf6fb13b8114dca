#pragma once
// A file layer for tests that records every write, cut, flush and rename under
// one folder and rebuilds the files as a power failure could leave them: at a
// cut point, each file holds what it held at its last flush before the point,
// plus any subset of the writes and cuts made to it after that flush; the
// folder holds the names of its last flush plus any subset of the later renames.
#include "FileSyscalls.h"
#include "platform/lasterror/LastError.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <mutex>
#include <string>
#include <vector>

namespace ditest {

class PowerLossSyscalls : public CFileSyscalls {
public:
    enum Kind { kWrite, kTruncate, kSync, kRename, kFolderSync, kMark };
    struct Event {
        explicit Event(Kind kind) : m_Kind(kind) {}
        Kind m_Kind;
        int m_File = -1;      // file id (write, cut, flush)
        uint64_t m_Offset = 0; // write offset or cut size; mark value
        std::vector<uint8_t> m_Data;
        std::string m_From, m_To; // rename: names inside the folder
    };

    // Watches the files of `folder` (their present contents are the starting point).
    explicit PowerLossSyscalls(const QString& folder) : m_Folder(QDir(folder).absolutePath().toStdString())
    {
        for (const QString& name : QDir(folder).entryList(QDir::Files)) {
            QFile file(QDir(folder).filePath(name));
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QByteArray bytes = file.readAll();
            const int id = static_cast<int>(m_Base.size());
            m_Base.emplace_back(bytes.begin(), bytes.end());
            m_BaseNames[name.toStdString()] = id;
        }
        m_Names = m_BaseNames;
    }

    const std::vector<Event>& Events() const { return m_Events; }
    // A point in the record that a crash state can be cut at (the number of events so far).
    size_t Now() const { return m_Events.size(); }
    void Mark(uint64_t value)
    {
        Event event(kMark);
        event.m_Offset = value;
        m_Events.push_back(std::move(event));
    }
    // Fails the flushes that `fail` picks (with EIO), once each, as Linux reports a writeback error.
    std::function<bool(size_t syncIndex)> m_FailSync;

    int Open(const char* path, int flags, mode_t mode) override
    {
        const std::string name = NameOf(path);
        const bool existed = !name.empty() && m_Names.count(name) != 0;
        const int fd = CFileSyscalls::Open(path, flags, mode);
        if (fd < 0)
            return fd;
        if (IsFolder(path)) {
            m_FolderFds.insert(fd);
            return fd;
        }
        if (name.empty())
            return fd;
        int id;
        if (!existed) {
            id = static_cast<int>(m_Base.size());
            m_Base.emplace_back();
            m_Names[name] = id;
            // A new name is a rename from nowhere as far as the folder goes.
            Event event(kRename);
            event.m_To = name;
            event.m_File = id;
            m_Events.push_back(std::move(event));
        } else {
            id = m_Names[name];
        }
        m_Fds[fd] = id;
        if (flags & O_TRUNC)
            Record(kTruncate, id, 0, nullptr, 0);
        return fd;
    }
    int Close(int fd) override
    {
        m_Fds.erase(fd);
        m_FolderFds.erase(fd);
        return CFileSyscalls::Close(fd);
    }
    ssize_t PWrite(int fd, const void* buf, size_t bytes, off_t offset) override
    {
        const ssize_t n = CFileSyscalls::PWrite(fd, buf, bytes, offset);
        if (n > 0 && m_Fds.count(fd))
            Record(kWrite, m_Fds[fd], uint64_t(offset), buf, size_t(n));
        return n;
    }
    ssize_t PWriteV(int fd, const struct iovec* iov, int count, off_t offset) override
    {
        const ssize_t n = CFileSyscalls::PWriteV(fd, iov, count, offset);
        if (n > 0 && m_Fds.count(fd)) {
            std::vector<uint8_t> joined;
            for (int i = 0; i < count && joined.size() < size_t(n); ++i) {
                const uint8_t* base = static_cast<const uint8_t*>(iov[i].iov_base);
                const size_t take = std::min(iov[i].iov_len, size_t(n) - joined.size());
                joined.insert(joined.end(), base, base + take);
            }
            Record(kWrite, m_Fds[fd], uint64_t(offset), joined.data(), joined.size());
        }
        return n;
    }
    // The kernel's copies land in the file like writes of the source's bytes.
    ssize_t CopyFileRange(int from, off_t fromOffset, int to, off_t toOffset, size_t bytes) override
    {
        const ssize_t n = CFileSyscalls::CopyFileRange(from, fromOffset, to, toOffset, bytes);
        if (n > 0)
            RecordCopy(from, fromOffset, to, toOffset, size_t(n));
        return n;
    }
    int Ioctl(int fd, unsigned long request, void* argument) override
    {
        const int result = CFileSyscalls::Ioctl(fd, request, argument);
        if (result == 0 && request == FICLONERANGE) {
            const auto* range = static_cast<const struct file_clone_range*>(argument);
            RecordCopy(static_cast<int>(range->src_fd), off_t(range->src_offset), fd, off_t(range->dest_offset),
                       size_t(range->src_length));
        }
        return result;
    }
    int FTruncate(int fd, off_t size) override
    {
        const int result = CFileSyscalls::FTruncate(fd, size);
        if (result == 0 && m_Fds.count(fd))
            Record(kTruncate, m_Fds[fd], uint64_t(size), nullptr, 0);
        return result;
    }
    int FSync(int fd) override
    {
        const size_t index = m_SyncCalls++;
        if (m_FailSync && m_FailSync(index)) {
            errno = EIO;
            platform::SetLastErrorFromErrno(EIO);
            return -1;
        }
        const int result = CFileSyscalls::FSync(fd);
        if (result != 0)
            return result;
        if (m_Fds.count(fd))
            Record(kSync, m_Fds[fd], 0, nullptr, 0);
        else if (m_FolderFds.count(fd))
            m_Events.push_back(Event(kFolderSync));
        return result;
    }
    int Rename(const char* from, const char* to) override
    {
        const int result = CFileSyscalls::Rename(from, to);
        const std::string a = NameOf(from), b = NameOf(to);
        if (result == 0 && !a.empty() && !b.empty() && m_Names.count(a)) {
            Event event(kRename);
            event.m_From = a;
            event.m_To = b;
            event.m_File = m_Names[a];
            m_Events.push_back(std::move(event));
            m_Names[b] = m_Names[a];
            m_Names.erase(a);
        }
        return result;
    }

    // The contents under `name` after a power failure at `cut` (every event
    // before it issued), the unflushed writes kept or lost as `random` draws.
    // False when the name does not exist in that state.
    bool StateAt(size_t cut, const std::string& name, std::mt19937* random, std::vector<uint8_t>* out) const
    {
        // The folder: its names at the last folder flush, then a subset of later renames.
        size_t lastFolderSync = 0;
        for (size_t i = 0; i < cut; ++i)
            if (m_Events[i].m_Kind == kFolderSync)
                lastFolderSync = i + 1;
        std::map<std::string, int> names = m_BaseNames;
        for (size_t i = 0; i < cut; ++i) {
            const Event& event = m_Events[i];
            if (event.m_Kind != kRename)
                continue;
            if (i >= lastFolderSync && (*random)() % 2 == 0)
                continue;
            if (!event.m_From.empty()) {
                auto it = names.find(event.m_From);
                if (it == names.end() || it->second != event.m_File)
                    continue;
                names.erase(it);
            }
            names[event.m_To] = event.m_File;
        }
        const auto it = names.find(name);
        if (it == names.end())
            return false;
        const int id = it->second;
        size_t lastSync = 0;
        for (size_t i = 0; i < cut; ++i)
            if (m_Events[i].m_File == id && m_Events[i].m_Kind == kSync)
                lastSync = i + 1;
        std::vector<uint8_t> bytes = m_Base[size_t(id)];
        for (size_t i = 0; i < cut; ++i) {
            const Event& event = m_Events[i];
            if (event.m_File != id || (event.m_Kind != kWrite && event.m_Kind != kTruncate))
                continue;
            if (i >= lastSync && (*random)() % 2 == 0)
                continue;
            if (event.m_Kind == kTruncate) {
                bytes.resize(event.m_Offset, 0);
            } else {
                if (bytes.size() < event.m_Offset + event.m_Data.size())
                    bytes.resize(event.m_Offset + event.m_Data.size(), 0);
                std::memcpy(bytes.data() + event.m_Offset, event.m_Data.data(), event.m_Data.size());
            }
        }
        *out = std::move(bytes);
        return true;
    }

private:
    std::string NameOf(const char* path) const
    {
        const std::string full = QFileInfoPath(path);
        const size_t slash = full.rfind('/');
        if (slash == std::string::npos || full.substr(0, slash) != m_Folder)
            return {};
        return full.substr(slash + 1);
    }
    static std::string QFileInfoPath(const char* path)
    {
        return QDir::cleanPath(QDir::current().absoluteFilePath(QFile::decodeName(path))).toStdString();
    }
    bool IsFolder(const char* path) const
    {
        struct stat info;
        return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
    }
    void RecordCopy(int from, off_t fromOffset, int to, off_t toOffset, size_t bytes)
    {
        if (!m_Fds.count(to))
            return;
        std::vector<uint8_t> data(bytes);
        if (CFileSyscalls::PRead(from, data.data(), bytes, fromOffset) == ssize_t(bytes))
            Record(kWrite, m_Fds[to], uint64_t(toOffset), data.data(), bytes);
    }
    // The copying compaction reads and writes on two threads.
    void Record(Kind kind, int id, uint64_t offset, const void* data, size_t bytes)
    {
        std::lock_guard<std::mutex> lock(m_RecordMutex);
        Event event(kind);
        event.m_File = id;
        event.m_Offset = offset;
        if (data)
            event.m_Data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + bytes);
        m_Events.push_back(std::move(event));
    }

    std::mutex m_RecordMutex;
    std::string m_Folder;
    std::vector<std::vector<uint8_t>> m_Base;
    std::map<std::string, int> m_BaseNames;
    std::map<std::string, int> m_Names;
    std::map<int, int> m_Fds;
    std::set<int> m_FolderFds;
    std::vector<Event> m_Events;
    size_t m_SyncCalls = 0;
};

} // namespace ditest
