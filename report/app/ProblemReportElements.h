/*
 * Declares the report's elements as model nodes, each class passing itself to the Node template.
 * Small elements hold values, and container elements hold lists of them: user-defined data has one
 * ScreenShots child, which in turn holds the ScreenShot entries. The tables in the .cpp file refer
 * to the same members, so both change together.
 */
#pragma once
// The structured parts of the problem report: contact data, user-defined data
// with screenshots, advanced VM data, automatic statistics, crash dumps, system logs.
#include "ModelNode.h"

#include <QByteArray>

namespace vso::model {
// Byte arrays travel as standard Base64 text without line breaks.
template <>
struct Codec<QByteArray> {
    // Base64 is plain ASCII, so the Latin-1 conversion loses nothing.
    static QString toText(const QByteArray& value) { return QString::fromLatin1(value.toBase64()); }
    // Decoding is lenient: characters outside the Base64 alphabet are skipped without an error, so
    // line breaks in the text do no harm.
    static QByteArray fromText(const QString& text) { return QByteArray::fromBase64(text.toLatin1()); }
};
} // namespace vso::model

class CRepContactInfo : public vso::model::Node<CRepContactInfo> {
    VSO_MODEL_CLASS(CRepContactInfo)
    VSO_VALUE(QString, Name, m_qsName)
    VSO_VALUE(QString, EMail, m_qsEMail)
};

class CRepScreenShot : public vso::model::Node<CRepScreenShot> {
    VSO_MODEL_CLASS(CRepScreenShot)
    VSO_VALUE(QString, Name, m_qsName)
    VSO_VALUE(QString, Data, m_qsData)
};

class CRepScreenShots : public vso::model::Node<CRepScreenShots> {
    VSO_MODEL_CLASS(CRepScreenShots)
    VSO_CHILDREN(CRepScreenShot, ScreenShot)
};

class CRepUserDefinedData : public vso::model::Node<CRepUserDefinedData> {
    VSO_MODEL_CLASS(CRepUserDefinedData)
    VSO_CHILD(CRepScreenShots, ScreenShots)
    VSO_VALUE(QString, ProblemDescription, m_qsProblemDescription)
};

// Index is kept as text, not as a number, as is ApplicationPid in the crash dump.
class CRepHdd : public vso::model::Node<CRepHdd> {
    VSO_MODEL_CLASS(CRepHdd)
    VSO_VALUE(QString, Index, m_qsIndex)
    VSO_VALUE(QString, DiskInfo, m_qsDiskInfo)
};

class CRepAdvancedVmInfo : public vso::model::Node<CRepAdvancedVmInfo> {
    VSO_MODEL_CLASS(CRepAdvancedVmInfo)
    VSO_CHILDREN(CRepHdd, Hdd)
};

// Holds repeated plain strings, one per configuration, where the other lists hold child nodes.
class CRepAutoStatVmList : public vso::model::Node<CRepAutoStatVmList> {
    VSO_MODEL_CLASS(CRepAutoStatVmList)
    VSO_VALUES(QString, AutoStatVmConfig)
};

class CRepAutoStatisticInfo : public vso::model::Node<CRepAutoStatisticInfo> {
    VSO_MODEL_CLASS(CRepAutoStatisticInfo)
    VSO_CHILD(CRepAutoStatVmList, AutoStatVmList)
    VSO_VALUE(QString, AutoStatDispConfig, m_qsAutoStatDispConfig)
    VSO_VALUE(QString, AutoStatVmCatalogue, m_qsAutoStatVmCatalogue)
};

// Dump is the one value held as bytes. The Codec specialisation must stay declared ahead of any
// use that would instantiate it.
class CRepCrashDump : public vso::model::Node<CRepCrashDump> {
    VSO_MODEL_CLASS(CRepCrashDump)
    VSO_VALUE(QString, Path, m_qsPath)
    VSO_VALUE(QString, CreationDateTime, m_qsCreationDateTime)
    VSO_VALUE(QString, ApplicationPid, m_qsApplicationPid)
    VSO_VALUE(QByteArray, Dump, m_baDump)
};

class CRepSystemLog : public vso::model::Node<CRepSystemLog> {
    VSO_MODEL_CLASS(CRepSystemLog)
    VSO_VALUE(QString, Name, m_qsName)
    VSO_VALUE(QString, Data, m_qsData)
};

class CRepSystemLogs : public vso::model::Node<CRepSystemLogs> {
    VSO_MODEL_CLASS(CRepSystemLogs)
    VSO_CHILDREN(CRepSystemLog, SystemLog)
};
