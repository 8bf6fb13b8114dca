/*
 * Builds the exact diagnostic sentences that tests compare against, wraps XML fragments into
 * network documents, and reads or lints files on disk. The XML builders nest: a fragment goes
 * through NetworkXml, and one or more of its results go through RootXml to give a whole
 * configuration. The functions keep no state between calls.
 */
#pragma once
// Texts of the network model's reader and small helpers shared by its tests.
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace nettest {

inline QString MinOccurs(const char* cls, const char* tag)
{
    return QStringLiteral("Error in class '%1': tag '%2' does not satisfy 'minOccurs = 1' condition").arg(cls, tag);
}

inline QString Warning(const char* cls, const char* tag)
{
    return QStringLiteral("Warning in class '%1': tag '%2' is absent").arg(cls, tag);
}

inline QString WrongRoot(const char* cls, const char* tag)
{
    return QStringLiteral("Error in class '%1': wrong root element with tag name '%2'").arg(cls, tag);
}

inline QString OutOfRange(const char* cls, const char* tag, const char* value)
{
    // One arg call fills all the markers in a single pass, so a percent sign inside a value is not
    // taken for a later marker.
    return QStringLiteral("Error in class '%1': tag '%2' value '%3' is out of range").arg(cls, tag, value);
}

inline QByteArray ReadAll(const QString& path)
{
    // A file that cannot be opened gives an empty array, just like an empty file.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline QString DataFile(const char* name)
{
    return QStringLiteral(VSO_SOURCE_DIR "/tests/report/network/data/") + QLatin1String(name);
}

// An outside reader's verdict on a saved file: xmllint's exit code.
inline int XmlLint(const QString& path)
{
    QProcess lint;
    lint.start(QStringLiteral("xmllint"), {QStringLiteral("--noout"), path});
    // -1 covers an xmllint that fails to start, a run past 20 seconds and a crash, which keeps
    // them apart from the tool's own exit codes.
    if (!lint.waitForFinished(20000))
        return -1;
    return lint.exitStatus() == QProcess::NormalExit ? lint.exitCode() : -1;
}

// A network element with every required field, around `inner`.
inline QString NetworkXml(const QString& inner)
{
    return QStringLiteral("<VirtualNetwork><NetworkID>n</NetworkID><Description>d</Description><Enabled>1</Enabled>"
                          "<NetworkType>1</NetworkType><BoundCardMac/><VLANTag>1</VLANTag>%1</VirtualNetwork>")
        .arg(inner);
}

inline QString RootXml(const QString& networks)
{
    return QStringLiteral("<VessoraNetworkConfig><VirtualNetworks>%1</VirtualNetworks></VessoraNetworkConfig>")
        .arg(networks);
}

} // namespace nettest
