#include "CBaseNode.h"

#include "HostUtils.h"
#include "Logging.h"
#include "ModelNode.h"
#include "Uuid.h"
#include "XmlBounds.h"
#include "platform/lasterror/LastError.h"

#include <QByteArray>
#include <QDomProcessingInstruction>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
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

} // namespace

namespace vso::model {
FreeSpaceQuery SetFreeSpaceQuery(FreeSpaceQuery query)
{
    const FreeSpaceQuery previous = g_freeSpaceQuery;
    g_freeSpaceQuery = query;
    return previous;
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
    QFile tempFile(QStringLiteral("%1.tmp.%2").arg(file->fileName(), Uuid::createUuid().toString()));
    QFile& target = safe ? tempFile : *file;
    // A safe save never leaves its temporary file behind; the old file stays as it was.
    auto dropTemp = [&]() {
        if (safe && !QFile::remove(tempFile.fileName()))
            VSO_LOG(kCategory, DBG_FATAL, "CBaseNode::saveToFile", "Can't remove tmp file '%s'",
                    tempFile.fileName().toUtf8().constData());
    };

    if (!target.open(QIODevice::ReadWrite)) {
        m_qsErrorMessage = QStringLiteral("Error: cannot open XML file '%1'!").arg(target.fileName());
        VSO_LOG(kCategory, DBG_FATAL, "CBaseNode::saveToFile", "%s", m_qsErrorMessage.toUtf8().constData());
        if (safe && tempFile.exists())
            dropTemp();
        return VSO_ERR_XML_WRITE_FILE;
    }

    const QByteArray data = toString(true).toUtf8();
    const qint64 n = data.size();

    if (!target.resize(n) && target.size() != n) {
        VSO_RESULT result = VSO_ERR_XML_WRITE_FILE;
        // A failed query (-1) reads as all ones, never as too little.
        if (static_cast<quint64>(FreeSpace(target.fileName())) < static_cast<quint64>(n))
            result = VSO_ERR_NOT_ENOUGH_DISK_SPACE_TO_XML_SAVE;
        target.close();
        dropTemp();
        return result;
    }

    VSO_RESULT result = 0;
    if (!target.seek(0) || target.write(data) != n || !target.flush() ||
        (safe && ::fsync(target.handle()) != 0)) {
        VSO_LOG(kCategory, DBG_FATAL, "CBaseNode::saveToFile", "Unable to write to file '%s'",
                target.fileName().toUtf8().constData());
        result = VSO_ERR_XML_WRITE_FILE;
    }
    target.close();
    if (result != 0) {
        dropTemp();
        return result;
    }

    if (safe) {
        const QByteArray from = QFile::encodeName(tempFile.fileName());
        const QByteArray to = QFile::encodeName(file->fileName());
        if (::rename(from.constData(), to.constData()) != 0) {
            platform::SetLastErrorFromErrno();
            m_qsErrorMessage = QStringLiteral("Error %1: cannot rename file '%2' to '%3'!")
                                   .arg(platform::GetLastError())
                                   .arg(tempFile.fileName(), file->fileName());
            VSO_LOG(kCategory, DBG_FATAL, "CBaseNode::saveToFile", "%s", m_qsErrorMessage.toUtf8().constData());
            dropTemp();
            return VSO_ERR_XML_WRITE_FILE;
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
