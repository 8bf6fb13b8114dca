/*
 * Gives the report one empty section for each list that holds a single child, and the model table
 * that names its XML root and says how each value is written.
 */
#include "CProblemReport.h"

// Appends without looking at what the lists already hold, so a second call adds a second child to
// each; CrashDump, which can hold several, starts with none.
void CProblemReport::initExtraLists()
{
    m_lstContactInfo.append(new CRepContactInfo);
    m_lstUserDefined.append(new CRepUserDefinedData);
    m_lstAdvancedVmInfo.append(new CRepAdvancedVmInfo);
    m_lstAutoStatisticInfo.append(new CRepAutoStatisticInfo);
    m_lstSystemLogs.append(new CRepSystemLogs);
}

// HostStatistic has to stay CDATA: makeReportBody serialises a marker in its place, then splices
// the file's text in there with only "]]>" cut, so "<" and "&" go in unescaped.
VSO_MODEL_TABLE(CProblemReport, "VessoraProblemReport",
    VSO_FIELD_AS(vso::model::Low32, Type),
    VSO_FIELD(ServerVersion).byDefault("no data"),
    VSO_FIELD(ProductName).neverWritten(),
    VSO_FIELD(ProblemTypeDescr).byDefault("no data"),
    VSO_FIELD(ClientVersion).byDefault("no data"),
    VSO_FIELD(ComputerModel).byDefault("no data"),
    VSO_FIELD(Preamble).cdata().writeIfNotEmpty(),
    VSO_FIELD(HostStatistic).cdata().writeIfNotEmpty(),
    VSO_OPEN_LIST(ContactInfo),
    VSO_FIELD(HostInfo).cdata().writeIfNotEmpty(),
    VSO_FIELD(MoreHostInfo).cdata().writeIfNotEmpty(),
    VSO_FIELD(AllProcesses).cdata().writeIfNotEmpty(),
    VSO_FIELD(AppConfig).cdata().writeIfNotEmpty(),
    VSO_FIELD(NetConfig).cdata().writeIfNotEmpty(),
    VSO_FIELD(MonitorData).cdata().writeIfNotEmpty(),
    VSO_FIELD(GuestModeInfo).cdata().writeIfNotEmpty(),
    VSO_FIELD(PerformanceCounters).cdata().writeIfNotEmpty(),
    VSO_OPEN_LIST(UserDefined),
    VSO_FIELD(CurrentVm).cdata().writeIfNotEmpty(),
    VSO_OPEN_LIST(AdvancedVmInfo),
    VSO_FIELD(KeyboardMouseProfiles).cdata().writeIfNotEmpty(),
    VSO_OPEN_LIST(AutoStatisticInfo),
    VSO_OPEN_LIST(CrashDump),
    VSO_FIELD(Autoupdate).cdata().writeIfNotEmpty(),
    VSO_FIELD(GuestOs).cdata().writeIfNotEmpty(),
    VSO_OPEN_LIST(SystemLogs))
