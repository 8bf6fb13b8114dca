// The upload: request body bytes, report text sanitising, the answer rule, the
// endpoint choice and the whole road to a real receiver on loopback.
#include "test_http_support.h"

#include "CHttpClient.h"
#include "CProblemReportUtils.h"

#include <QHostInfo>
#include <QRegularExpression>
#include <QSslSocket>
#include <QXmlStreamReader>

using namespace uploadtest;

namespace {

// Checks CProblemReportUtils in stages: first the helpers that build the body, clean the text,
// read the server's answer and pick an endpoint, then postReport through a CHttpClient to a
// Receiver on loopback. Settings reach the tested code through environment variables, so a test
// sets them before the call that needs them, and the fixture starts each test with the endpoint
// and CA file variables removed. The delivery tests start the receiver first, because its port
// becomes part of the endpoint. They then wait for the id that postReport returned before looking
// at the answer or at the stored request.
class UploadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        ASSERT_TRUE(m_tmp.isValid());
        // Nothing from the machine's registry store.
        m_registry = std::make_unique<ScopedEnv>("VSO_REGISTRY_DIR", m_tmp.filePath("registry"));
        // Endpoints or a CA file set in the developer's shell would otherwise decide where these
        // tests send and which certificates they accept.
        unsetenv("VSO_REPORT_ENDPOINTS");
        unsetenv("VSO_REPORT_CA_FILE");
    }
    QString path(const QString& name) const { return m_tmp.filePath(name); }

    // Declared before m_registry, so it is destroyed after it: the folder outlives the variable
    // that points into it.
    QTemporaryDir m_tmp;
    std::unique_ptr<ScopedEnv> m_registry;
};

// Unit by unit: QString::fromUtf16 would take a leading U+FFFE for a byte-order mark.
QString fromUnits(const std::u16string& units)
{
    // The explicit length keeps embedded nulls, which the sanitising cases need.
    return QString(reinterpret_cast<const QChar*>(units.data()), static_cast<qsizetype>(units.size()));
}

// Takes one code point. Surrogates (0xD800 to 0xDFFF), U+FFFE and U+FFFF fall between the ranges
// and fail, as do the control characters below 0x20 other than tab, LF and CR.
bool isXmlChar(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD)
           || (c >= 0x10000 && c <= 0x10FFFF);
}

} // namespace

// Each field is written as name(length,txt)=value and the next one follows with no separator, so a
// reader depends on the length to find where a value ends.
TEST_F(UploadTest, BodyIsThreeLengthPrefixedFields)
{
    struct Case {
        QByteArray xml;
        QString product;
        QByteArray expected;
    };
    // An empty product is replaced by the 36-byte default name, while an empty XML stays as a
    // field of length 0. In the last case the XML has 9 characters but counts 12: seven ASCII
    // bytes, two for the accented letter and three for the euro sign.
    const Case cases[] = {
        {"<r/>", "abc",
         "problem_report_product(3,txt)=abcproblem_report_version(15,txt)=5.0.8516.423475"
         "problem_report_xml(4,txt)=<r/>"},
        {"<r/>", "",
         "problem_report_product(36,txt)=Vessora Hub/Station (runtime switch)"
         "problem_report_version(15,txt)=5.0.8516.423475problem_report_xml(4,txt)=<r/>"},
        {"", "abc", "problem_report_product(3,txt)=abcproblem_report_version(15,txt)=5.0.8516.423475problem_report_xml(0,txt)="},
        // Byte counts, not characters.
        {QString::fromUtf8("<r>\xc3\xa9\xe2\x82\xac</r>").toUtf8(), QString::fromUtf8("Bj\xc3\xb6rk \xe6\x97\xa5"),
         "problem_report_product(10,txt)=Bj\xc3\xb6rk \xe6\x97\xa5problem_report_version(15,txt)=5.0.8516.423475"
         "problem_report_xml(12,txt)=<r>\xc3\xa9\xe2\x82\xac</r>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        EXPECT_EQ(CProblemReportUtils::makeReportBody(c.xml, c.product), c.expected);
    }
}

TEST_F(UploadTest, SanitizeReplacesControlAndUnassignedCharacters)
{
    struct Case {
        std::u16string in;
        std::u16string out;
    };
    // The replacement works per UTF-16 unit, so the length never changes: a noncharacter outside
    // the BMP becomes two question marks. Tab is replaced although XML allows it; only CR and LF
    // survive among the control characters. The case with an embedded null passes its length 3,
    // since the literal alone would end after the "a".
    const Case cases[] = {
        {u"a\tb", u"a?b"},
        {std::u16string(u"a\0b", 3), u"a?b"},
        {u"line\r\nnext\n", u"line\r\nnext\n"},
        {u"\x0085\x007f\x001b", u"???"},                  // C1 control, DEL, ESC
        {u"\x0378", u"?"},                                // unassigned
        {u"\xfffe\xffff", u"??"},                         // noncharacters
        {u"\x200b\xe000\x00ad", u"\x200b\xe000\x00ad"},   // format and private use stay
        {u"\x0416\x4e2d\x05d0", u"\x0416\x4e2d\x05d0"},   // letters of any script stay
        {u"\xd83d\xde00", u"\xd83d\xde00"},               // a whole pair (U+1F600) stays
        {u"a\xd800z", u"a?z"},                            // lone high surrogate
        {u"a\xdc00z", u"a?z"},                            // lone low surrogate
        {u"\xde00\xd83d", u"??"},                         // halves in the wrong order
        {u"\xd8bf\xdffe", u"??"},                         // U+3FFFE, a noncharacter: both halves go
    };
    for (const Case& c : cases) {
        QString text = fromUnits(c.in);
        const QString expected = fromUnits(c.out);
        SCOPED_TRACE(text.toUtf8().toHex().toStdString());
        CProblemReportUtils::sanitizeReportText(text);
        EXPECT_EQ(text, expected);
    }
}

// Against the XML 1.0 character production: whatever comes out can be written.
TEST_F(UploadTest, SanitizedTextIsAlwaysValidXml)
{
    // Every BMP character; surrogates have their own cases above.
    QString all;
    // The counter is wider than 16 bits on purpose: a char16_t would wrap from 0xFFFF to 0 and the
    // loop would never end.
    for (char32_t u = 0; u <= 0xFFFF; ++u) {
        if (u < 0xD800 || u > 0xDFFF)
            all += QChar(static_cast<char16_t>(u));
    }
    QString sanitized = all;
    CProblemReportUtils::sanitizeReportText(sanitized);
    // Equal lengths are what allow the loop below to compare input and output index by index.
    ASSERT_EQ(sanitized.size(), all.size());
    for (qsizetype i = 0; i < sanitized.size(); ++i) {
        const char16_t before = all.at(i).unicode();
        const char16_t after = sanitized.at(i).unicode();
        ASSERT_TRUE(after == before || after == u'?') << std::hex << static_cast<unsigned>(before);
        ASSERT_TRUE(isXmlChar(after)) << std::hex << static_cast<unsigned>(before);
        const QChar::Category cat = QChar(before).category();
        // The exact rule, by Unicode category: control and unassigned characters go, except LF and
        // CR. U+0009 is a control character, so it must change; U+200B is a format character, so
        // it must stay.
        const bool mustGo =
            (cat == QChar::Other_Control || cat == QChar::Other_NotAssigned) && before != u'\n' && before != u'\r';
        ASSERT_EQ(after != before, mustGo && before != u'?') << std::hex << static_cast<unsigned>(before);
    }

    QString doc = QStringLiteral("<a>");
    for (QChar c : sanitized) {
        // These two would be read as markup inside the element and make the document malformed for
        // reasons unrelated to sanitising.
        if (c == QLatin1Char('<') || c == QLatin1Char('&'))
            continue;
        doc += c;
    }
    doc += QStringLiteral("</a>");
    QXmlStreamReader reader(doc);
    // atEnd() also becomes true on a parse error, so the loop stops there and hasError() tells the
    // two endings apart.
    while (!reader.atEnd())
        reader.readNext();
    EXPECT_FALSE(reader.hasError()) << reader.errorString().toStdString();
}

TEST_F(UploadTest, ServerAnswerRule)
{
    struct Case {
        QByteArray body;
        bool ok;
        const char* status;
        const char* id;
    };
    // The body is cut at the first null and split at semicolons, with empty parts dropped. The
    // first part must be exactly "status=OK", case included. The second gives the id: the text
    // after its first "=", or the whole part if it has none, whatever the key is called. So
    // "report=a=b" gives "a=b". With fewer than two parts the answer is refused and both outputs
    // are empty, which is why a null right after "status=OK" fails.
    const Case cases[] = {
        {"status=OK;id=12345", true, "status=OK", "12345"},
        {"status=OK", false, "", ""},
        {";;status=OK;;id=7;", true, "status=OK", "7"},
        {"status=ok;id=7", false, "status=ok", "7"},
        {"status=OK;report=a=b", true, "status=OK", "a=b"},
        {"status=OK;plain", true, "status=OK", "plain"},
        {"status=OK;id=3;extra=1", true, "status=OK", "3"},
        {QByteArray("status=OK;id=5\0;rest", 20), true, "status=OK", "5"},
        {QByteArray("status=OK\0;id=5", 15), false, "", ""},
        {"status=FAIL;id=1", false, "status=FAIL", "1"},
        {"", false, "", ""},
        {"status=OK;id=\xe9", true, "status=OK", "\xc3\xa9"},  // Latin-1 in, text out
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        // Filled beforehand to show that both outputs are overwritten even when the answer is
        // refused.
        QString status = "untouched", id = "untouched";
        EXPECT_EQ(CProblemReportUtils::parseServerAnswer(c.body, &status, &id), c.ok);
        EXPECT_EQ(status.toStdString(), c.status);
        EXPECT_EQ(id.toUtf8().toStdString(), c.id);
    }
}

TEST_F(UploadTest, EndpointChoice)
{
    // Whether localhost gives an IPv4 or an IPv6 address first depends on the machine, so the
    // expected URL is built from the lookup instead of being fixed.
    const QHostInfo localhost = QHostInfo::fromName("localhost");
    ASSERT_FALSE(localhost.addresses().isEmpty());
    const QString localAddress = localhost.addresses().first().toString();
    // An IPv6 address needs brackets in a URL, or its colons would run into the port.
    const QString localInUrl = localAddress.contains(':') ? "[" + localAddress + "]" : localAddress;

    struct Case {
        QString endpoints;
        bool ssl;
        QString url;  // empty: no usable endpoint
        QString peer;
        int lookupLines;
    };
    // The list is separated by commas and the first usable entry wins. Without a port it is 443
    // with SSL and 8080 without. The URL carries the resolved address while the peer keeps the
    // name as given, as the localhost case shows. Names under .invalid are reserved never to
    // resolve, so they give the lookup line; a malformed name such as "bad host!" is passed over
    // without one.
    const Case cases[] = {
        {"127.0.0.1", true, "https://127.0.0.1:443/corvath/crash_report", "127.0.0.1", 0},
        {"127.0.0.1", false, "http://127.0.0.1:8080/corvath/crash_report", "127.0.0.1", 0},
        {"[::1]:8443", true, "https://[::1]:8443/corvath/crash_report", "::1", 0},
        {"127.0.0.1:81", false, "http://127.0.0.1:81/corvath/crash_report", "127.0.0.1", 0},
        {"localhost:9000", true, "https://" + localInUrl + ":9000/corvath/crash_report", "localhost", 0},
        {"nohost.invalid,127.0.0.2", true, "https://127.0.0.2:443/corvath/crash_report", "127.0.0.2", 1},
        {"bad host!, ,127.0.0.3", false, "http://127.0.0.3:8080/corvath/crash_report", "127.0.0.3", 0},
        {"nohost.invalid", true, "", "", 1},
        {",, ,", true, "", "", 0},
        {"", true, "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoints.toStdString());
        ScopedEnv env("VSO_REPORT_ENDPOINTS", c.endpoints);
        LogCapture log;
        QString peer = "untouched";
        const QUrl url = CProblemReportUtils::getCrashReportServerUrl(c.ssl, &peer);
        EXPECT_EQ(log.count("Error: can't do lookup for remote host name: nohost.invalid, will use IP"), c.lookupLines)
            << log.all();
        // With no usable endpoint only the URL and the log are checked; the peer is left open.
        if (c.url.isEmpty()) {
            EXPECT_FALSE(url.isValid() && !url.host().isEmpty()) << url.toString().toStdString();
            EXPECT_GE(log.count("report server endpoint"), 1) << log.all();
            continue;
        }
        EXPECT_EQ(url.toString().toStdString(), c.url.toStdString());
        EXPECT_EQ(peer.toStdString(), c.peer.toStdString());
    }
}

TEST_F(UploadTest, NoUsableEndpointQueuesNothing)
{
    ScopedEnv env("VSO_REPORT_ENDPOINTS", "nohost.invalid");
    CHttpClient http;
    FinishedLog finished(&http);
    LogCapture log;
    EXPECT_EQ(CProblemReportUtils::postReport("<r/>", &http, "abc"), -1);
    // Gives any request that had been queued the chance to report itself, so that the empty list
    // below means something.
    QCoreApplication::processEvents();
    EXPECT_TRUE(finished.list().empty());
    EXPECT_EQ(log.count("The report cannot be sent"), 1) << log.all();
}

TEST_F(UploadTest, PostReportDeliversTheExactBody)
{
    Receiver receiver;
    ASSERT_TRUE(receiver.start(path("store"), {"--answer", "status=OK;id=4242"}));
    // The port is known only once the receiver has started.
    ScopedEnv env("VSO_REPORT_ENDPOINTS", "127.0.0.1:" + QString::number(receiver.port()));

    // Holds a tab, a null and a CR LF pair: the first two must arrive as question marks, the line
    // break unchanged.
    QString text = QString::fromUtf8("<ProblemReport>tab\there nul") + QChar(0) + QStringLiteral("\r\n</ProblemReport>");
    CProblemReportUtils::sanitizeReportText(text);
    const QByteArray xml = text.toUtf8();

    CHttpClient http;
    FinishedLog finished(&http);
    // The null product selects the default name, and false selects plain HTTP.
    const int id = CProblemReportUtils::postReport(xml, &http, QString(), false);
    ASSERT_NE(id, -1);
    ASSERT_TRUE(finished.waitFor(id));
    // Choosing the host is a request of its own in CHttpClient and finishes first; the id returned
    // by postReport is that of the post.
    ASSERT_EQ(finished.list().size(), 2u) << "setHost, then post";
    EXPECT_FALSE(finished.errorOf(id)) << http.errorString().toStdString();
    QString status, reportId;
    EXPECT_TRUE(CProblemReportUtils::parseServerAnswer(http.readAll(), &status, &reportId));
    EXPECT_EQ(reportId, "4242");

    const StoredRequest seen = receiver.request(0);
    ASSERT_TRUE(seen.present);
    EXPECT_EQ(seen.result, "ok");
    // 46 is the size after sanitising: 15 bytes for the opening tag, 13 for the text, 2 for the
    // line break and 16 for the closing tag.
    EXPECT_EQ(seen.body, "problem_report_product(36,txt)=Vessora Hub/Station (runtime switch)"
                         "problem_report_version(15,txt)=5.0.8516.423475"
                         "problem_report_xml(46,txt)=<ProblemReport>tab?here nul?\r\n</ProblemReport>");
    EXPECT_EQ(seen.product, "Vessora Hub/Station (runtime switch)");
    EXPECT_EQ(seen.version, "5.0.8516.423475");
    EXPECT_EQ(seen.xml, xml);
    EXPECT_EQ(seen.requestLine(), "POST /corvath/crash_report HTTP/1.1");
    EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + QByteArray::number(receiver.port()));
    EXPECT_EQ(seen.header("Connection"), "Keep-Alive");
    EXPECT_EQ(seen.header("Content-Length"), QByteArray::number(seen.body.size()));
    EXPECT_FALSE(seen.head.toLower().contains("content-type")) << seen.head.toStdString();
}

// The name is looked up and the connection goes to its address, while the
// certificate (which names only "localhost") is checked against the name.
TEST_F(UploadTest, HttpsToAResolvedNameVerifiesTheName)
{
    if (!QSslSocket::supportsSsl())
        GTEST_SKIP() << "no TLS backend";
    ASSERT_TRUE(makeSelfSigned(m_tmp.path(), "srv", "localhost", "DNS:localhost"));
    const QHostInfo localhost = QHostInfo::fromName("localhost");
    ASSERT_FALSE(localhost.addresses().isEmpty());
    const QHostAddress address = localhost.addresses().first();
    // The receiver must listen on the address family that the lookup puts first, because that is
    // the address the client connects to.
    const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;

    Receiver receiver;
    ASSERT_TRUE(receiver.start(path("store"), {"--cert", path("srv.crt"), "--key", path("srv.key"), "--bind",
                                               v6 ? "::1" : "127.0.0.1", "--answer", "status=OK;id=8"}));
    ScopedEnv env("VSO_REPORT_ENDPOINTS", "localhost:" + QString::number(receiver.port()));

    struct Case {
        const char* name;
        bool trustCa;
        bool delivered;
    };
    // The certificate is self-signed, so it serves as its own CA: without it as CA file the chain
    // cannot be verified, and with it the same server is accepted.
    const Case cases[] = {{"CA file not given", false, false}, {"CA file given", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one pass of the loop and stays empty in the first, where the fixture has left
        // the CA variable unset.
        std::unique_ptr<ScopedEnv> ca;
        if (c.trustCa)
            ca = std::make_unique<ScopedEnv>("VSO_REPORT_CA_FILE", path("srv.crt"));
        CHttpClient http;
        FinishedLog finished(&http);
        int sslErrorSignals = 0;
        QObject::connect(&http, &CHttpClient::sslErrors, [&sslErrorSignals](const QList<QSslError>&) { ++sslErrorSignals; });
        const int id = CProblemReportUtils::postReport("<r/>", &http, "abc");
        ASSERT_NE(id, -1);
        ASSERT_TRUE(finished.waitFor(id));
        EXPECT_EQ(!finished.errorOf(id), c.delivered) << http.errorString().toStdString();
        EXPECT_EQ(sslErrorSignals > 0, !c.delivered);
    }
    // Two sends but one stored request: the refused handshake ended before any HTTP data reached
    // the receiver.
    ASSERT_EQ(receiver.requests().size(), 1);
    const QString hostInUrl = v6 ? "[" + address.toString() + "]" : address.toString();
    // The Host header carries the address from the URL, not the name the certificate was checked
    // against.
    EXPECT_EQ(receiver.request(0).header("Host").toStdString(),
              (hostInUrl + ":" + QString::number(receiver.port())).toStdString());
}

TEST_F(UploadTest, ReportFileNames)
{
    struct Case {
        QString (*make)(const QString&);
        const char* pattern;
    };
    const Case cases[] = {
        {&CProblemReportUtils::makeReportFileName, "VsoProblemReport-\\d{4}\\.\\d\\d\\.\\d\\d-\\d\\d\\.\\d\\d\\.\\d\\d\\.\\d{3}\\.xml"},
        {&CProblemReportUtils::makeReportScreenFileName,
         "VsoProblemReportScreen-\\d{4}\\.\\d\\d\\.\\d\\d-\\d\\d\\.\\d\\d\\.\\d\\d\\.\\d{3}\\.png"},
        {&CProblemReportUtils::makeHostScreenFileName,
         "VsoProblemReportHostScreen-\\d{4}\\.\\d\\d\\.\\d\\d-\\d\\d\\.\\d\\d\\.\\d\\d\\.\\d{3}\\.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        const QString name = c.make(m_tmp.path());
        // The temporary path is escaped because a dot or plus in it would otherwise act as a
        // pattern.
        const QRegularExpression re("^" + QRegularExpression::escape(m_tmp.path() + "/Problem Reports/") + c.pattern + "$");
        EXPECT_TRUE(re.match(name).hasMatch()) << name.toStdString();
        EXPECT_TRUE(QFileInfo(m_tmp.path() + "/Problem Reports").isDir());
        // Only the "Problem Reports" folder is created on demand. If its parent is missing the
        // result is an empty name, and the parent is not created either.
        EXPECT_TRUE(c.make(m_tmp.filePath("missing")).isEmpty());
        EXPECT_FALSE(QFileInfo::exists(m_tmp.filePath("missing")));
    }
    // A file where the folder should be: the folder cannot be made.
    QTemporaryDir other;
    QFile blocker(other.filePath("Problem Reports"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_TRUE(CProblemReportUtils::makeReportFileName(other.path()).isEmpty());
}
