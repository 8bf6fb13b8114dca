// The problem report document and the proxy settings model: defaults, the
// writer's departures, the reader's warnings, ownership of single-child lists.
#include <gtest/gtest.h>

#include "CDispInternetExplorerSettings.h"
#include "CProblemReport.h"

#include <QFile>

namespace {

// Takes the problem report, its child elements and the proxy settings through setting fields,
// writing with toString(), reading with fromString() and copying, then checks getters, warnings or
// error text. Each test builds its own objects, so none depends on another having run.
// fromString() returns 0 on success, and an absent element may cause only a warning. ReadGolden()
// supplies the expected default text; if the file can't be opened, it records a failure and
// returns an empty string.
QString ReadGolden(const char* name)
{
    QFile f(QString(VSO_SOURCE_DIR "/tests/report/app/data/") + name);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name;
    return QString::fromUtf8(f.readAll());
}

// Compared as a whole text, so a changed default, element order or indentation fails here until
// the golden file matches again.
TEST(ProblemReport, DefaultReportMatchesGolden)
{
    CProblemReport report;
    EXPECT_EQ(report.toString(true), ReadGolden("default_problem_report.xml"));
}

TEST(ProblemReport, ProductNameIsReadButNeverWritten)
{
    CProblemReport report;
    report.setProductName("Product");
    EXPECT_FALSE(report.toString(false).contains("ProductName"));

    CProblemReport read;
    ASSERT_EQ(read.fromString("<VessoraProblemReport><ProductName>P1</ProductName></VessoraProblemReport>",
                              nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(read.getProductName(), "P1");

    // Copying drops the name too, so code that copies a report has to carry it over itself.
    CProblemReport copy(&read);
    EXPECT_TRUE(copy.getProductName().isEmpty());
}

TEST(ProblemReport, CDataTextsOnlyWhenNotEmpty)
{
    CProblemReport report;
    report.setHostInfo("line 1\nline 2 ]]> <tag/>");
    report.setAllProcesses(QString());
    const QString text = report.toString(false);
    // A CDATA section ends at the first ]]>, so the writer has to break the text there. The check
    // stops at that point, and the round trip below shows that the full text survives.
    EXPECT_TRUE(text.contains("<HostInfo><![CDATA[line 1\nline 2 ]]"));
    EXPECT_FALSE(text.contains("AllProcesses"));

    CProblemReport back;
    ASSERT_EQ(back.fromString(text, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(back.getHostInfo(), "line 1\nline 2 ]]> <tag/>");
}

TEST(ProblemReport, EmptyRootGivesAllWarningsListsFirst)
{
    CProblemReport report;
    ASSERT_EQ(report.fromString("<VessoraProblemReport/>", nullptr, nullptr, nullptr), 0);
    const QStringList w = report.getWarnings();
    // The lists fill indexes 0 to 5 and the plain fields, Type to GuestOs, the other 20. A new
    // element in the document changes this count. Fatal, because at(5) and at(6) need those
    // entries.
    ASSERT_EQ(w.size(), 26);
    EXPECT_EQ(w.first(), "Warning in class 'CProblemReport': tag 'ContactInfo' is absent");
    EXPECT_EQ(w.at(5), "Warning in class 'CProblemReport': tag 'SystemLogs' is absent");
    EXPECT_EQ(w.at(6), "Warning in class 'CProblemReport': tag 'Type' is absent");
    EXPECT_EQ(w.last(), "Warning in class 'CProblemReport': tag 'GuestOs' is absent");
    EXPECT_EQ(report.getContactInfo(), nullptr);
    EXPECT_EQ(report.getSystemLogs(), nullptr);
}

TEST(ProblemReport, ReaderTable)
{
    struct Row {
        const char* xml;
        int type;
        int contacts;
        int result;
        const char* error;
    };
    // Bad numbers aren't errors: abc reads as 0, and 4294967301 = 2^32 + 5 leaves 5. Two
    // ContactInfo elements are both kept. The wrong root's code has its high bit set, so it is
    // negative as an int, hence the cast.
    const Row rows[] = {
        {"<VessoraProblemReport><Type>12</Type></VessoraProblemReport>", 12, 0, 0, ""},
        {"<VessoraProblemReport><Type>abc</Type></VessoraProblemReport>", 0, 0, 0, ""},
        {"<VessoraProblemReport><Type>4294967301</Type></VessoraProblemReport>", 5, 0, 0, ""},  // low 32 bits
        {"<VessoraProblemReport><ContactInfo/><ContactInfo/></VessoraProblemReport>", 0, 2, 0, ""},
        {"<Other/>", 0, 0, static_cast<int>(0x80000036u),
         "Error in class 'CProblemReport': wrong root element with tag name 'Other'"},
    };
    for (const Row& r : rows) {
        CProblemReport report;
        EXPECT_EQ(report.fromString(r.xml, nullptr, nullptr, nullptr), r.result) << r.xml;
        if (r.result != 0) {
            EXPECT_EQ(report.getErrorMessage(), r.error);
            continue;
        }
        EXPECT_EQ(report.getType(), r.type) << r.xml;
        EXPECT_EQ(report.m_lstContactInfo.size(), r.contacts) << r.xml;
    }
}

TEST(ProblemReport, SingleChildSettersOwnTheirChild)
{
    CProblemReport report;
    report.setContactInfo(nullptr);
    EXPECT_FALSE(report.toString(false).contains("ContactInfo"));

    auto* contact = new CRepContactInfo;
    contact->setName("Ann");
    report.setContactInfo(contact);
    // A setter that deleted the old child before storing the new one would leave a dangling
    // pointer here. The test never deletes contact, because the report owns it.
    report.setContactInfo(contact);  // the held child survives being set again
    EXPECT_EQ(report.getContactInfo()->getName(), "Ann");
    EXPECT_EQ(report.toString(false).count("<ContactInfo>"), 1);
}

TEST(ProblemReportElements, CrashDumpBytesTravelAsBase64)
{
    CRepCrashDump dump;
    const QString text = dump.toString(false);
    EXPECT_TRUE(text.contains("<Dump>" + QString::fromLatin1(QByteArray("no data").toBase64()) + "</Dump>"));
    // The length is explicit because the data starts with a zero byte, where the constructor would
    // otherwise stop. Three raw bytes, a space and six letters make 10.
    dump.setDump(QByteArray("\x00\x01\xff binary", 10));
    CRepCrashDump back(&dump);
    EXPECT_EQ(back.getDump(), QByteArray("\x00\x01\xff binary", 10));
}

TEST(ProblemReportElements, FixedAndOpenLists)
{
    CRepUserDefinedData user;
    ASSERT_EQ(user.fromString("<UserDefined><ScreenShots><ScreenShot/></ScreenShots><ScreenShots/></UserDefined>",
                              nullptr, nullptr, nullptr),
              0);
    // The second ScreenShots is dropped and the first stays, as its one ScreenShot shows.
    // ContactInfo differs: ReaderTable expects both to be kept.
    ASSERT_EQ(user.m_lstScreenShots.size(), 1);
    EXPECT_EQ(user.getScreenShots()->m_lstScreenShot.size(), 1);

    CRepSystemLogs logs;
    ASSERT_EQ(logs.fromString("<SystemLogs><SystemLog/><SystemLog/><SystemLog/></SystemLogs>", nullptr, nullptr,
                              nullptr),
              0);
    EXPECT_EQ(logs.m_lstSystemLog.size(), 3);

    CRepAutoStatVmList list;
    list.setAutoStatVmConfig({"a", "", "c"});
    CRepAutoStatVmList copy(&list);
    EXPECT_EQ(copy.getAutoStatVmConfig(), QStringList({"a", "", "c"}));

    CRepAutoStatisticInfo info;
    ASSERT_EQ(info.fromString(info.toString(false), nullptr, nullptr, nullptr), 0);
    // An empty list writes no AutoStatVmConfig, so even a default document warns when read back.
    // The child's warning is found through the parent's getWarnings().
    EXPECT_TRUE(info.getWarnings().contains("Warning in class 'CRepAutoStatVmList': tag 'AutoStatVmConfig' is absent"));
}

TEST(ProxySettings, CredentialsWrittenOnlyWithSave)
{
    CDispUserSettings user;
    user.setHttpProxyUser("u");
    user.setHttpProxyPassword("secret");
    EXPECT_FALSE(user.toString(false).contains("secret"));
    // Children are indented by three spaces, so this counts them and skips the closing tag. 5 are
    // written without Save and 13 with it, so 8 depend on the flag.
    EXPECT_EQ(user.toString(false).count("\n   <"), 5);

    user.setSave(true);
    const QString saved = user.toString(false);
    EXPECT_EQ(saved.count("\n   <"), 13);
    EXPECT_TRUE(saved.contains("<Save>1</Save>\n</UserSettings>"));

    CDispUserSettings unsaved;
    unsaved.setHttpProxyPassword("secret");
    // Copying obeys the flag as well: with Save unset, the password doesn't reach the copy.
    CDispUserSettings copy(&unsaved);
    EXPECT_TRUE(copy.getHttpProxyPassword().isEmpty());
}

TEST(ProxySettings, ReaderRules)
{
    CDispUserSettings user;
    ASSERT_EQ(user.fromString("<UserSettings><Enabled>1</Enabled><HttpSslProxyName/><HttpSslProxyPort>1</HttpSslProxyPort>"
                              "<HttpProxyName>p</HttpProxyName><HttpProxyPort>8080</HttpProxyPort></UserSettings>",
                              nullptr, nullptr, nullptr),
              0);
    // 5 of the 13 elements are given, leaving 8 warnings. The empty HttpSslProxyName counts as
    // present.
    EXPECT_EQ(user.getWarnings().size(), 8);
    EXPECT_EQ(user.getHttpProxyPort(), 8080u);

    CDispInternetExplorerSettings settings;
    EXPECT_NE(settings.fromString("<SystemSettings><Enabled>0</Enabled><UseAutoSettings>0</UseAutoSettings>"
                                  "<UseAutoPacScript>0</UseAutoPacScript></SystemSettings>",
                                  nullptr, nullptr, nullptr),
              0);
    // A missing AutoPacScript fails the read, while a missing UserSettings only warns, and that
    // warning can still be read after the failure.
    EXPECT_EQ(settings.getErrorMessage(),
              "Error in class 'CDispInternetExplorerSettings': tag 'AutoPacScript' does not satisfy 'minOccurs = 1' condition");
    EXPECT_EQ(settings.getWarnings(),
              QStringList({"Warning in class 'CDispInternetExplorerSettings': tag 'UserSettings' is absent"}));
}

} // namespace
