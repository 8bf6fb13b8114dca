#pragma once
// The host's disks, as the disk device interface lists them: every whole disk of
// /sys/block (under the host root) that has sectors. Optical and floppy drives
// are other kinds of device and are not listed. Each call reads the system anew.
#include <QList>
#include <QString>

#include <cstdint>

struct HostDisk {
    // The path the disk is opened by, which is also its device interface path ("/dev/sda").
    QString m_DevicePath;
    // The kernel's name ("sda").
    QString m_Name;
    // The drive's vendor and model where the system knows them, else the kernel's name.
    QString m_FriendlyName;
    uint64_t m_Sectors = 0;
    bool m_bRemovable = false;
};

// Sorted by device path.
QList<HostDisk> ListHostDisks();
