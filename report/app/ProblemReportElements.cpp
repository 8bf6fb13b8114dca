/*
 * Ties each report element class to its element name and lists the fields and child lists that
 * belong to it. The entries use the member names declared in the header, so a member renamed there
 * must be renamed here too.
 */
#include "ProblemReportElements.h"

// Of the VSO_FIELD entries, only the screenshot's Name has no default. Dump's default is given as
// a QByteArray to match its type; Codec<QByteArray>::toText() turns those bytes into
// "bm8gZGF0YQ==".
VSO_MODEL_TABLE(CRepContactInfo, "ContactInfo",
    VSO_FIELD(Name).byDefault("no data"),
    VSO_FIELD(EMail).byDefault("no data"))

VSO_MODEL_TABLE(CRepScreenShot, "ScreenShot",
    VSO_FIELD(Name),
    VSO_FIELD(Data).cdata().byDefault("no data"))

VSO_MODEL_TABLE(CRepScreenShots, "ScreenShots",
    VSO_OPEN_LIST(ScreenShot))

VSO_MODEL_TABLE(CRepUserDefinedData, "UserDefined",
    VSO_FIELD(ProblemDescription).cdata().byDefault("no data"),
    VSO_FIXED_LIST(ScreenShots, 1))

VSO_MODEL_TABLE(CRepHdd, "Hdd",
    VSO_FIELD(Index).byDefault("no data"),
    VSO_FIELD(DiskInfo).cdata().byDefault("no data"))

VSO_MODEL_TABLE(CRepAdvancedVmInfo, "AdvancedVmInfo",
    VSO_OPEN_LIST(Hdd))

VSO_MODEL_TABLE(CRepAutoStatVmList, "AutoStatVmList",
    VSO_REPEATED(AutoStatVmConfig).cdata())

VSO_MODEL_TABLE(CRepAutoStatisticInfo, "AutoStatisticInfo",
    VSO_FIELD(AutoStatDispConfig).cdata().byDefault("no data"),
    VSO_FIELD(AutoStatVmCatalogue).cdata().byDefault("no data"),
    VSO_FIXED_LIST(AutoStatVmList, 1))

VSO_MODEL_TABLE(CRepCrashDump, "CrashDump",
    VSO_FIELD(Path).byDefault("no data"),
    VSO_FIELD(CreationDateTime).byDefault("no data"),
    VSO_FIELD(ApplicationPid).byDefault("no data"),
    VSO_FIELD(Dump).byDefault(QByteArray("no data")))

VSO_MODEL_TABLE(CRepSystemLog, "SystemLog",
    VSO_FIELD(Name).byDefault("no data"),
    VSO_FIELD(Data).cdata().byDefault("no data"))

VSO_MODEL_TABLE(CRepSystemLogs, "SystemLogs",
    VSO_OPEN_LIST(SystemLog))
