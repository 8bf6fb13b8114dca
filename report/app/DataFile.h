#pragma once
// The data file of `send -d`: read only when it is a regular file of bounded
// size that this user may read. A FIFO, a device or a huge file would block
// or exhaust memory; a file that cannot be read stops the report, so that no
// report goes out without what was asked for while the run says success.
#include <QByteArray>
#include <QString>

namespace DataFile {

inline constexpr qint64 kMaxBytes = Q_INT64_C(256) * 1024 * 1024;

// Why `path`, which exists, cannot be read as the data file ("it is a
// folder", "Permission denied", ...); empty when it can.
QString Refusal(const QString& path);
// Its bytes up to the first NUL; false, with the reason, when it cannot be read.
bool Read(const QString& path, QByteArray* bytes, QString* why);
// The line that names the file and the reason.
QString RefusalLine(const QString& path, const QString& why);

} // namespace DataFile
