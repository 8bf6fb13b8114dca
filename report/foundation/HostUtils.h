#pragma once
// Small host functions: file systems and files, the process list, CPU
// identification, a MAC address generator, the last system error.
#include "VsoResult.h"

#include <QList>
#include <QMap>
#include <QString>

class QFile;

namespace HostUtils {

// An open file is a POSIX file descriptor here; -1 is the invalid handle.
typedef int FileHandle;
inline constexpr FileHandle INVALID_FILE_HANDLE = -1;

enum FsType { FS_OTHER = 0, FS_FAT = 1, FS_FAT32 = 2, FS_NTFS = 3 };

bool IsDevicePath(const QString& path);
bool IsFloppyImageSize(const QString& path);
int GetFSType(const QString& path);
qint64 GetMaxFileSize(const QString& path);
qint64 GetFreeSpaceByName(const QString& path);
quint64 GetOpenFileSize(FileHandle file);
bool SetFileSize(FileHandle file, quint64 size);
bool FlushFile(QFile* file);
VSO_RESULT CopyAccessRights(const QString& from, const QString& to);

int GetLastSystemError();
void SetLastSystemError(int code);
void SleepMs(int milliseconds);

QString GetAllProcesses();
QString GetMoreHostInfo();
QMap<QString, qint64> GetPartitionsFreeSpace();
QList<QString> GetAllHostUsers();

void Cpuid(int* eax, int* ecx, int* edx, int* ebx);
int GetCpuidEax(int leaf);
int GetCpuidEcx(int leaf);
int GetCpuidEdx(int leaf);
int GetCpuidEbx(int leaf);
int GetApicId();
int GetCpuSpeedMHz();
quint64 ReadTimeStampCounter();

QString GenerateMacAddress();

} // namespace HostUtils

QString GetEnvValue(const QString& name);
void ExpandEnvironmentReferences(QString& text);
