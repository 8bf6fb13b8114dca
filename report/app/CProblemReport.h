#pragma once
// The problem report: the one document vso_report builds and uploads.
// Its CDATA texts are written only when not empty; ProductName travels in the
// request body, never in the XML.
#include "ProblemReportElements.h"

class CProblemReport : public vso::model::Node<CProblemReport, vso::model::QObjectNode> {
    VSO_MODEL_CLASS(CProblemReport)
    VSO_CHILD(CRepContactInfo, ContactInfo)
    VSO_CHILD(CRepUserDefinedData, UserDefined)
    VSO_CHILD(CRepAdvancedVmInfo, AdvancedVmInfo)
    VSO_CHILD(CRepAutoStatisticInfo, AutoStatisticInfo)
    VSO_CHILDREN(CRepCrashDump, CrashDump)
    VSO_CHILD(CRepSystemLogs, SystemLogs)
    VSO_VALUE(qint32, Type, m_iType)
    VSO_VALUE(QString, ServerVersion, m_qsServerVersion)
    VSO_VALUE(QString, ProductName, m_qsProductName)
    VSO_VALUE(QString, ProblemTypeDescr, m_qsProblemTypeDescr)
    VSO_VALUE(QString, ClientVersion, m_qsClientVersion)
    VSO_VALUE(QString, ComputerModel, m_qsComputerModel)
    VSO_VALUE(QString, Preamble, m_qsPreamble)
    VSO_VALUE(QString, HostStatistic, m_qsHostStatistic)
    VSO_VALUE(QString, HostInfo, m_qsHostInfo)
    VSO_VALUE(QString, MoreHostInfo, m_qsMoreHostInfo)
    VSO_VALUE(QString, AllProcesses, m_qsAllProcesses)
    VSO_VALUE(QString, AppConfig, m_qsAppConfig)
    VSO_VALUE(QString, NetConfig, m_qsNetConfig)
    VSO_VALUE(QString, MonitorData, m_qsMonitorData)
    VSO_VALUE(QString, GuestModeInfo, m_qsGuestModeInfo)
    VSO_VALUE(QString, PerformanceCounters, m_qsPerformanceCounters)
    VSO_VALUE(QString, CurrentVm, m_qsCurrentVm)
    VSO_VALUE(QString, KeyboardMouseProfiles, m_qsKeyboardMouseProfiles)
    VSO_VALUE(QString, Autoupdate, m_qsAutoupdate)
    VSO_VALUE(QString, GuestOs, m_qsGuestOs)
public:
    // One default child in each single-child list but CrashDump.
    void initExtraLists() override;
};
