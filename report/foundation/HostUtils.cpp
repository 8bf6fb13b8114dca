// Provisional: only what the model base needs; the full set follows.
#include "HostUtils.h"

#include "Logging.h"
#include "platform/lasterror/LastError.h"

#include <QFileInfo>
#include <sys/statvfs.h>

namespace HostUtils {

qint64 GetFreeSpaceByName(const QString& path)
{
    if (path.startsWith("//") || path.startsWith("\\\\"))
        return Q_INT64_C(34359738368);
    const QByteArray dir = QFileInfo(path).absolutePath().toUtf8();
    struct statvfs st;
    if (statvfs(dir.constData(), &st) != 0) {
        platform::SetLastErrorFromErrno();
        VSO_LOG("HostUtils", DBG_FATAL, "HostUtils::GetFreeSpaceByName", "Failed to GetDiskFreeSpaceEx %s %x",
                path.toUtf8().constData(), platform::GetLastError());
        return -1;
    }
    return static_cast<qint64>(st.f_bavail) * static_cast<qint64>(st.f_frsize);
}

int GetLastSystemError() { return static_cast<int>(platform::GetLastError()); }
void SetLastSystemError(int code) { platform::SetLastError(static_cast<uint32_t>(code)); }

} // namespace HostUtils
