#include "DataFile.h"

#include "platform/process/UniqueFd.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace DataFile {

namespace {

// The file opened without blocking (a FIFO with no writer would hold the run),
// its kind and size checked on the open handle.
platform::UniqueFd Open(const QString& path, qint64* size, QString* why)
{
    platform::UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0) {
        // A folder opens for reading; its kind is the better reason anyway.
        if (errno == EISDIR)
            *why = QStringLiteral("it is a folder");
        else
            *why = QString::fromLocal8Bit(std::strerror(errno));
        return {};
    }
    if (S_ISDIR(st.st_mode))
        *why = QStringLiteral("it is a folder");
    else if (S_ISFIFO(st.st_mode))
        *why = QStringLiteral("it is a FIFO");
    else if (S_ISSOCK(st.st_mode))
        *why = QStringLiteral("it is a socket");
    else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        *why = QStringLiteral("it is a device");
    else if (!S_ISREG(st.st_mode))
        *why = QStringLiteral("it is not a regular file");
    else if (st.st_size > kMaxBytes)
        *why = QStringLiteral("it holds %1 bytes, more than the %2 a data file may hold")
                   .arg(static_cast<qint64>(st.st_size))
                   .arg(kMaxBytes);
    else {
        *size = st.st_size;
        return fd;
    }
    return {};
}

} // namespace

QString Refusal(const QString& path)
{
    qint64 size = 0;
    QString why;
    Open(path, &size, &why);
    return why;
}

bool Read(const QString& path, QByteArray* bytes, QString* why)
{
    qint64 size = 0;
    platform::UniqueFd fd = Open(path, &size, why);
    if (!fd.Valid())
        return false;
    // Read in place: one buffer of the file's size, cut at the first NUL.
    bytes->resize(static_cast<qsizetype>(size));
    qsizetype got = 0;
    while (got < bytes->size()) {
        const ssize_t n = ::read(fd.Get(), bytes->data() + got, static_cast<size_t>(bytes->size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = QString::fromLocal8Bit(std::strerror(errno));
            bytes->clear();
            return false;
        }
        if (n == 0)
            break;  // shorter than it was: what it holds now
        got += static_cast<qsizetype>(n);
    }
    bytes->truncate(got);
    const qsizetype nul = bytes->indexOf('\0');
    if (nul >= 0)
        bytes->truncate(nul);
    return true;
}

QString RefusalLine(const QString& path, const QString& why)
{
    return QStringLiteral("Data file '%1' cannot be read: %2; the report is not sent.").arg(path, why);
}

} // namespace DataFile
