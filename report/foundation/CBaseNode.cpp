#include "CBaseNode.h"

#include "HostUtils.h"
#include "Logging.h"
#include "ModelNode.h"
#include "Uuid.h"
#include "XmlBounds.h"
#include "platform/lasterror/LastError.h"
#include "platform/process/UniqueFd.h"

#include <QByteArray>
#include <QDomProcessingInstruction>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <cerrno>
#include <cinttypes>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kCategory[] = "vso_obj";

vso::model::FreeSpaceQuery g_freeSpaceQuery = nullptr;

qint64 FreeSpace(const QString& path)
{
    return g_freeSpaceQuery != nullptr ? g_freeSpaceQuery(path) : HostUtils::GetFreeSpaceByName(path);
}

// Owns a POSIX descriptor.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }
    // Closes now; answers close's result (0 when nothing was open).
    int reset()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd >= 0 ? ::close(fd) : 0;
    }

private:
    int m_fd;
};

// The rename itself is durable only once the folder's entry is on disk.
void SyncFolderOf(const QString& fileName)
{
    const QByteArray folder = QFile::encodeName(QFileInfo(fileName).absolutePath());
    FileDescriptor fd(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0)
        ::fsync(fd.get());
}


// Disk full and write protection have codes of their own; everything else is the caller's generic code.
VSO_RESULT SaveFailureCode(int error, VSO_RESULT generic)
{
    if (error == ENOSPC || error == EDQUOT)
        return VSO_ERR_NOT_ENOUGH_DISK_SPACE_TO_XML_SAVE;
    if (error == EROFS)
        return VSO_ERR_READONLY_FILESYSTEM;
    return generic;
}

// The system's reason, appended to a failure text: always for a failed write (its
// text had none), for the other failures when the reason has a code of its own.
QString SaveFailureReason(int error, bool always)
{
    if (error == 0 || (!always && SaveFailureCode(error, 0) == 0))
        return QString();
    return QStringLiteral(" (%1)").arg(QString::fromLocal8Bit(std::strerror(error)));
}

// Takes the bytes [0, n) for real before anything is written: growing a file on
// Windows allocates its space, ftruncate only makes a hole that a full disk cannot
// fill. Existing bytes stay as they are. Where the file system cannot reserve, the
// part past the old end is written with zeros instead. On failure the file is cut
// back to its old size. Answers 0 or the errno.
int ReserveSpace(int fd, off_t oldSize, qint64 n)
{
    if (n <= 0)
        return 0;
    int error = 0;
    if (::fallocate(fd, 0, 0, static_cast<off_t>(n)) != 0) {
        error = errno;
        if ((error == EOPNOTSUPP || error == ENOSYS) && oldSize >= 0) {
            error = 0;
            static const char zeros[65536] = {};
            for (off_t at = oldSize; at < n && error == 0;) {
                const size_t chunk = static_cast<size_t>(std::min<qint64>(sizeof zeros, n - at));
                const ssize_t done = ::pwrite(fd, zeros, chunk, at);
                if (done < 0 && errno == EINTR)
                    continue;
                if (done <= 0)
                    error = done < 0 ? errno : ENOSPC;
                else
                    at += done;
            }
        }
    }
    if (error != 0 && oldSize >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_size != oldSize)
            (void)!::ftruncate(fd, oldSize);
    }
    return error;
}

// Answers 0 or the errno; a short write that the system does not explain is a full disk.
int WriteAllAt(int fd, const QByteArray& data)
{
    const char* p = data.constData();
    qint64 left = data.size();
    off_t at = 0;
    while (left > 0) {
        const ssize_t done = ::pwrite(fd, p, static_cast<size_t>(left), at);
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0)
            return errno;
        if (done == 0)
            return ENOSPC;
        p += done;
        at += done;
        left -= done;
    }
    return 0;
}

// The length of Uuid::toString's text: a braced 8-4-4-4-12.
constexpr size_t kUuidTextLength = 38;

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The mode and owner a safe save gives its temporary: the file's own, so that the
// rename neither loosens nor hands over the file; a new file's as any new file's.
struct SavedAttributes {
    bool exists = false;
    mode_t mode = 0666;
    uid_t uid = 0;
    gid_t gid = 0;
};

SavedAttributes AttributesOf(const QByteArray& path)
{
    SavedAttributes attributes;
    struct stat st {};
    if (::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode)) {
        attributes.exists = true;
        attributes.mode = st.st_mode & 07777;
        attributes.uid = st.st_uid;
        attributes.gid = st.st_gid;
    }
    return attributes;
}

// Makes the safe save's temporary, locked for as long as it has its name, with the
// file's mode from its first moment (the umask only tightens it). Between the
// create and the lock another save may take the file for a dead one's and remove
// it: the name is ours only when it still names the locked file. Answers the
// descriptor, or none with errno.
platform::UniqueFd CreateLockedTemporary(const QString& fileName, const SavedAttributes& attributes, QString* name)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        *name = QStringLiteral("%1.tmp.%2").arg(fileName, Uuid::createUuid().toString());
        const QByteArray path = QFile::encodeName(*name);
        platform::UniqueFd fd(::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                     attributes.mode & 0777));
        if (!fd.Valid()) {
            if (errno == EEXIST)
                continue;
            return fd;
        }
        // The name goes before the lock, so that no other save takes a living file for a dead one's.
        auto fail = [&]() {
            const int error = errno;
            ::unlink(path.constData());
            fd.Reset();
            errno = error;
            return std::move(fd);
        };
        int rc;
        while ((rc = ::flock(fd.Get(), LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (rc != 0)
            return fail();
        struct stat own {}, named {};
        if (::fstat(fd.Get(), &own) != 0 || ::lstat(path.constData(), &named) != 0 || !SameFile(own, named))
            continue;  // removed meanwhile: another name
        if (attributes.exists) {
            // The owner first: a change of owner clears the set-id bits the mode then puts back.
            if ((own.st_uid != attributes.uid || own.st_gid != attributes.gid) &&
                ::fchown(fd.Get(), attributes.uid, attributes.gid) != 0 && own.st_gid != attributes.gid)
                (void)!::fchown(fd.Get(), static_cast<uid_t>(-1), attributes.gid);
            if (::fchmod(fd.Get(), attributes.mode) != 0)
                return fail();
        }
        return fd;
    }
    errno = EEXIST;
    return platform::UniqueFd();
}

} // namespace

namespace vso::model {
FreeSpaceQuery SetFreeSpaceQuery(FreeSpaceQuery query)
{
    const FreeSpaceQuery previous = g_freeSpaceQuery;
    g_freeSpaceQuery = query;
    return previous;
}

void RemoveDeadSaveTemporaries(const QString& fileName)
{
    const QFileInfo info(fileName);
    const QByteArray prefix = QFile::encodeName(info.fileName() + QStringLiteral(".tmp."));
    const QByteArray folder = QFile::encodeName(info.absolutePath());
    const int dirFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return;  // a folder that cannot be listed keeps what it holds
    DIR* dir = ::fdopendir(dirFd);
    if (dir == nullptr) {
        ::close(dirFd);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const size_t length = std::strlen(entry->d_name);
        if (length != static_cast<size_t>(prefix.size()) + kUuidTextLength ||
            std::strncmp(entry->d_name, prefix.constData(), static_cast<size_t>(prefix.size())) != 0 ||
            entry->d_name[prefix.size()] != '{' || entry->d_name[length - 1] != '}')
            continue;
        struct stat named {}, held {};
        if (::fstatat(dirFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode))
            continue;
        // Open for writing: where flock is a byte-range lock (NFS) an exclusive one needs it.
        FileDescriptor left(::openat(dirFd, entry->d_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (left.get() < 0 || ::flock(left.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(left.get(), &held) != 0 ||
            ::fstatat(dirFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(held, named))
            continue;
        if (::unlinkat(dirFd, entry->d_name, 0) == 0)
            VSO_LOG(kCategory, DBG_FATAL, "vso::model::RemoveDeadSaveTemporaries",
                    "Removed '%s/%s', left by a save that did not end.", folder.constData(), entry->d_name);
    }
    ::closedir(dir);
}
} // namespace vso::model

CBaseNode::CBaseNode()
    : m_iLoadResult(0), m_iParseErrorLine(0), m_iParseErrorColumn(0), m_iParseResult(0), m_bSafeSave(false)
{
}

CBaseNode::~CBaseNode() = default;

QDomElement CBaseNode::toXmlElement(QDomDocument*) const
{
    return QDomElement();
}

int CBaseNode::fromXmlElement(QDomElement*, const QString&)
{
    return 0;
}

void CBaseNode::setDefaults() {}

void CBaseNode::initExtraLists() {}

void CBaseNode::initLists() {}

void CBaseNode::clearLists() {}

void CBaseNode::reset()
{
    clearLists();
    initLists();
    setDefaults();
}

QDomDocument CBaseNode::buildDocument(bool withHeader) const
{
    QDomDocument doc;
    if (withHeader)
        doc.appendChild(doc.createProcessingInstruction(QStringLiteral("xml"),
                                                        QStringLiteral("version=\"1.0\" encoding=\"UTF-8\"")));
    QDomElement root = toXmlElement(&doc);
    if (root.isNull())
        return doc;
    if (withHeader)
        root.setAttribute(QStringLiteral("schemaVersion"), QStringLiteral("1.0"));
    doc.appendChild(root);
    return doc;
}

bool CBaseNode::writeXmlText(vso::model::XmlText&) const
{
    return false;
}

QString CBaseNode::toString(bool withHeader) const
{
    {
        // Straight from the model's tables where every class allows it: the DOM's text without the DOM.
        QString text;
        if (m_textSizeHint > 0)
            text.reserve(m_textSizeHint + m_textSizeHint / 16 + 64);
        vso::model::XmlText out(text);
        if (withHeader) {
            out.raw(QLatin1StringView("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"));
            out.setRootAttribute(QStringLiteral("schemaVersion"), QStringLiteral("1.0"));
        }
        if (writeXmlText(out)) {
            m_textSizeHint = text.size();
            return text;
        }
    }
    const QDomDocument doc = buildDocument(withHeader);
    QString text;
    QTextStream stream(&text, QIODevice::ReadWrite);
    doc.save(stream, 3);
    stream.flush();
    return text;
}

int CBaseNode::parseDocument(const QString& text, const QString& tag, QIODevice* device, QString* errorMessage,
                             int* errorLine, int* errorColumn)
{
    return parseDocument(text, tag, device, errorMessage, errorLine, errorColumn, true);
}

int CBaseNode::parseDocument(const QString& text, const QString& tag, QIODevice* device, QString* errorMessage,
                             int* errorLine, int* errorColumn, bool bounded)
{
    m_qsErrorMessage.clear();
    m_qsParseErrorText.clear();
    m_iParseErrorLine = 0;
    m_iParseErrorColumn = 0;
    m_iLoadResult = VSO_ERR_PARSE_VM_CONFIG;
    m_iParseResult = VSO_ERR_PARSE_VM_CONFIG;

    m_textSizeHint = device != nullptr ? static_cast<qsizetype>(device->size()) : text.size();
    QDomDocument doc;
    QString message;
    int line = 0;
    int column = 0;
    // Every road into a model passes the bounds before the DOM sees the text.
    vso::xml::Content content = vso::xml::Content::NotWellFormed;
    if (device != nullptr)
        content = vso::xml::SetContent(&doc, device, &message, &line, &column);
    else if (bounded)
        content = vso::xml::SetContent(&doc, text, &message, &line, &column);
    else if (doc.setContent(text, false, &message, &line, &column))
        content = vso::xml::Content::WellFormed;
    if (content != vso::xml::Content::WellFormed) {
        // A bounds refusal is its own whole message; a parse error is placed.
        m_qsErrorMessage = content == vso::xml::Content::OutOfBounds
                               ? message
                               : QStringLiteral("Error: %1, line: %2, column: %3.\n")
                                     .arg(message, QString::number(line), QString::number(column));
        if (errorMessage != nullptr)
            *errorMessage = message;
        if (errorLine != nullptr)
            *errorLine = line;
        if (errorColumn != nullptr)
            *errorColumn = column;
        m_qsParseErrorText = message;
        m_iParseErrorLine = line;
        m_iParseErrorColumn = column;
        return VSO_ERR_PARSE_VM_CONFIG;
    }

    m_iLoadResult = 0;
    m_iParseResult = 0;
    for (QDomElement element = doc.firstChildElement(); !element.isNull(); element = element.nextSiblingElement()) {
        if (fromXmlElement(&element, tag) == 0)
            return 0;
    }
    m_iLoadResult = VSO_ERR_PARSE_VM_CONFIG;
    m_iParseResult = VSO_ERR_PARSE_VM_CONFIG;
    return VSO_ERR_PARSE_VM_CONFIG;
}

int CBaseNode::fromString(const QString& text, QString* errorMessage, int* errorLine, int* errorColumn)
{
    return parseDocument(text, QString(), nullptr, errorMessage, errorLine, errorColumn);
}

int CBaseNode::fromString(const QString& text, const QString& tag, QString* errorMessage, int* errorLine,
                          int* errorColumn)
{
    return parseDocument(text, tag, nullptr, errorMessage, errorLine, errorColumn);
}

int CBaseNode::copyThroughText(const CBaseNode& other)
{
    // The source writes itself under m_qsTagName when set, so it must be read back under it.
    return parseDocument(other.toString(false), other.m_qsTagName, nullptr, nullptr, nullptr, nullptr, false);
}

int CBaseNode::loadFromFile(const QString& fileName)
{
    QFile file(fileName);
    return loadFromFile(&file, true);
}

int CBaseNode::loadFromFile(QFile* file, bool)
{
    if (file == nullptr) {
        m_qsErrorMessage = QStringLiteral("Error: loadFromFile - File pointer is NULL!");
        VSO_LOG(kCategory, DBG_FATAL, "CBaseNode::loadFromFile", "%s", m_qsErrorMessage.toUtf8().constData());
        m_iLoadResult = VSO_ERR_PARSE_VM_CONFIG;
        return m_iLoadResult;
    }
    if (file->isOpen())
        file->close();
    // Bytes, not text mode: text mode drops every 0x0D byte, which breaks UTF-16
    // and loses a lone CR; the parser folds line ends itself.
    if (!file->open(QIODevice::ReadOnly)) {
        m_qsErrorMessage = QStringLiteral("Error: cannot open XML file '%1'!").arg(file->fileName());
        VSO_LOG(kCategory, DBG_FATAL, "CBaseNode::loadFromFile", "%s", m_qsErrorMessage.toUtf8().constData());
        m_iLoadResult = VSO_ERR_PARSE_VM_CONFIG;
        return m_iLoadResult;
    }
    if (parseDocument(QString(), QString(), file, nullptr, nullptr, nullptr) != 0) {
        file->close();
        return m_iLoadResult;
    }
    m_qsFileName = file->fileName();
    file->close();
    return 0;
}

int CBaseNode::saveToFile()
{
    QFile file(m_qsFileName);
    return saveToFile(&file, true, true);
}

int CBaseNode::saveToFile(const QString& fileName, bool, bool)
{
    QFile file(fileName);
    return saveToFile(&file, true, true);
}

int CBaseNode::saveToFile(QFile* file, bool, bool)
{
    if (file == nullptr) {
        m_qsErrorMessage = QStringLiteral("Error: saveToFile - File pointer is NULL!");
        VSO_LOG(kCategory, DBG_FATAL, "CBaseNode::saveToFile", "%s", m_qsErrorMessage.toUtf8().constData());
        return VSO_ERR_XML_WRITE_FILE;
    }
    if (file->isOpen())
        file->close();

    const bool safe = m_bSafeSave;
    QString targetName = file->fileName();
    int fd = -1;
    if (safe) {
        vso::model::RemoveDeadSaveTemporaries(file->fileName());
        fd = CreateLockedTemporary(file->fileName(), AttributesOf(QFile::encodeName(file->fileName())), &targetName)
                 .Release();
    } else {
        // Read-write without truncation, as the old file must stay whole until the new text has its room.
        fd = ::open(QFile::encodeName(targetName).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    }
    const QByteArray targetPath = QFile::encodeName(targetName);
    FileDescriptor target(fd);
    // The temporary's lock lives until the rename: this second descriptor keeps it
    // when the first one is closed to see its delayed write errors.
    FileDescriptor lock(safe && fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1);
    // A safe save never leaves its temporary file behind; the old file stays as it was.
    auto dropTemp = [&]() {
        if (safe && ::unlink(targetPath.constData()) != 0 && errno != ENOENT)
            VSO_LOG(kCategory, DBG_FATAL, "CBaseNode::saveToFile", "Can't remove tmp file '%s'",
                    targetName.toUtf8().constData());
    };

    if (target.get() < 0 || (safe && lock.get() < 0)) {
        const int error = errno;
        if (target.get() >= 0) {
            target.reset();
            dropTemp();
        }
        m_qsErrorMessage =
            QStringLiteral("Error: cannot open XML file '%1'!").arg(targetName) + SaveFailureReason(error, false);
        VSO_LOG(kCategory, DBG_FATAL, "CBaseNode::saveToFile", "%s", m_qsErrorMessage.toUtf8().constData());
        return SaveFailureCode(error, VSO_ERR_XML_WRITE_FILE);
    }

    const QByteArray data = toString(true).toUtf8();
    const qint64 n = data.size();

    struct stat st {};
    const off_t oldSize = ::fstat(target.get(), &st) == 0 ? st.st_size : -1;
    const int reserveError = ReserveSpace(target.get(), oldSize, n);
    if (reserveError != 0) {
        VSO_RESULT result = SaveFailureCode(reserveError, VSO_ERR_XML_WRITE_FILE);
        // A failed query (-1) reads as all ones, never as too little.
        if (result == VSO_ERR_XML_WRITE_FILE &&
            static_cast<quint64>(FreeSpace(targetName)) < static_cast<quint64>(n))
            result = VSO_ERR_NOT_ENOUGH_DISK_SPACE_TO_XML_SAVE;
        m_qsErrorMessage = QStringLiteral("Unable to write to file '%1'").arg(targetName) +
                           SaveFailureReason(reserveError, true);
        VSO_LOG(kCategory, DBG_FATAL, "CBaseNode::saveToFile", "%s", m_qsErrorMessage.toUtf8().constData());
        target.reset();
        dropTemp();
        return result;
    }

    int writeError = WriteAllAt(target.get(), data);
    // An old file longer than the new text loses its tail only after the text is written.
    if (writeError == 0 && oldSize > n && ::ftruncate(target.get(), n) != 0)
        writeError = errno;
    if (writeError == 0 && safe && ::fsync(target.get()) != 0)
        writeError = errno;
    if (writeError == 0 && target.reset() != 0)
        writeError = errno;
    if (writeError != 0) {
        m_qsErrorMessage = QStringLiteral("Unable to write to file '%1'").arg(targetName) +
                           SaveFailureReason(writeError, true);
        VSO_LOG(kCategory, DBG_FATAL, "CBaseNode::saveToFile", "%s", m_qsErrorMessage.toUtf8().constData());
        target.reset();
        dropTemp();
        return SaveFailureCode(writeError, VSO_ERR_XML_WRITE_FILE);
    }

    if (safe) {
        const QByteArray to = QFile::encodeName(file->fileName());
        if (::rename(targetPath.constData(), to.constData()) != 0) {
            const int error = errno;
            platform::SetLastErrorFromErrno(error);
            m_qsErrorMessage = QStringLiteral("Error %1: cannot rename file '%2' to '%3'!")
                                   .arg(platform::GetLastError())
                                   .arg(targetName, file->fileName()) +
                               SaveFailureReason(error, false);
            VSO_LOG(kCategory, DBG_FATAL, "CBaseNode::saveToFile", "%s", m_qsErrorMessage.toUtf8().constData());
            dropTemp();
            return SaveFailureCode(error, VSO_ERR_XML_WRITE_FILE);
        }
        SyncFolderOf(file->fileName());
    }

    m_qsFileName = file->fileName();
    return 0;
}

bool CBaseNode::setSafeSave()
{
    m_bSafeSave = true;
    return true;
}

QString CBaseNode::getErrorMessage() const
{
    return m_qsErrorMessage;
}

QStringList CBaseNode::getWarnings() const
{
    return m_lstWarnings;
}

QString CBaseNode::getFileName() const
{
    return m_qsFileName;
}

void CBaseNode::Trace() const
{
    if (!m_qsErrorMessage.isEmpty())
        VSO_LOG(kCategory, DBG_FATAL, "CBaseNode::Trace", "Xml model error: %s!\n",
                m_qsErrorMessage.toUtf8().constData());
    for (const QString& warning : m_lstWarnings)
        VSO_LOG(kCategory, DBG_FATAL, "CBaseNode::Trace", "Xml model warning: %s!\n", warning.toUtf8().constData());
}

void CBaseNode::writeChildValue(QDomDocument* doc, QDomElement* parent, const QString& tag, const QString& value,
                                int kind, const QString& attrName) const
{
    if (doc == nullptr || parent == nullptr)
        return;
    QDomElement child = doc->createElement(tag);
    switch (kind) {
    case 4:
        vso::model::AppendText(*doc, child, value, vso::model::Form::Text);
        break;
    case 3:
        vso::model::AppendText(*doc, child, value, vso::model::Form::CData);
        break;
    case 1:
        child.setAttribute(attrName, vso::model::ToXmlChars(value));
        break;
    default:
        break;
    }
    parent->appendChild(child);
}

bool CBaseNode::readChildValue(QDomElement* parent, const QString& tag, QString* value, int kind,
                               const QString& attrName) const
{
    if (value == nullptr)
        return false;
    *value = QString();
    if (parent == nullptr)
        return false;
    const QDomElement child = parent->firstChildElement(tag);
    if (child.isNull())
        return false;
    switch (kind) {
    case 4:
    case 3: {
        const vso::model::Form form = kind == 3 ? vso::model::Form::CData : vso::model::Form::Text;
        if (!vso::model::HasText(child, form))
            return false;
        *value = vso::model::ElementText(child, form);
        return true;
    }
    case 1:
        if (!child.hasAttribute(attrName))
            return false;
        *value = child.attribute(attrName);
        return true;
    default:
        return false;
    }
}
