#pragma once
// A small tmpfs of its own over a folder, for the cases of a full and of a
// read-only disk. Mount it inside RUN_IN_PRIVATE_MOUNT_NAMESPACE(), so that a test
// that stops half-way leaves nothing mounted on the host; child processes the test
// starts share the namespace and see the same disk.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace testsupport {

class SmallDisk {
public:
    // `inodes`: how many files and folders it holds at most (0: tmpfs's default).
    SmallDisk(std::string dir, size_t bytes, const char* mode = "0755", size_t inodes = 0) : m_Dir(std::move(dir))
    {
        std::string options = "size=" + std::to_string(bytes) + ",mode=" + mode;
        if (inodes != 0)
            options += ",nr_inodes=" + std::to_string(inodes);
        if (::mount("tmpfs", m_Dir.c_str(), "tmpfs", 0, options.c_str()) == 0)
            m_Mounted = true;
        else
            m_Why = "mounting a tmpfs over " + m_Dir + " failed: " + std::strerror(errno);
    }
    ~SmallDisk()
    {
        if (m_Mounted)
            ::umount2(m_Dir.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool Mounted() const { return m_Mounted; }
    const std::string& Why() const { return m_Why; }
    const std::string& Dir() const { return m_Dir; }

    // Takes every free page with the file "fill", so that the next write that needs
    // a new page fails with ENOSPC (writes into a page a file already has still fit).
    bool Fill()
    {
        const std::string path = m_Dir + "/fill";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        static const char block[4096] = {};
        for (size_t chunk = sizeof block; chunk > 0; chunk /= 2)
            while (::write(fd, block, chunk) == static_cast<ssize_t>(chunk)) {
            }
        const bool full = errno == ENOSPC;
        ::close(fd);
        return full;
    }
    // Takes every free inode with empty files "inode.N", so that the next file made
    // fails with ENOSPC while its pages would still fit. Answers how many it made, -1
    // when the disk ran out of something else.
    int FillInodes()
    {
        for (int n = 0;; ++n) {
            const std::string path = m_Dir + "/inode." + std::to_string(n);
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0)
                return errno == ENOSPC ? n : -1;
            ::close(fd);
        }
    }
    // Gives the room of "fill" back.
    bool Free() { return ::unlink((m_Dir + "/fill").c_str()) == 0 || errno == ENOENT; }

    bool RemountReadOnly() { return Remount(MS_RDONLY); }
    bool RemountWritable() { return Remount(0); }

private:
    bool Remount(unsigned long flags)
    {
        return ::mount(nullptr, m_Dir.c_str(), nullptr, MS_REMOUNT | flags, nullptr) == 0;
    }

    std::string m_Dir;
    bool m_Mounted = false;
    std::string m_Why;
};

} // namespace testsupport
