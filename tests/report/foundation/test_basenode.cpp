// The document level of CBaseNode: text, files, safe save with injected
// failures at each step, the child-value helpers and the receiver count.
#include "CBaseNode.h"
#include "CBaseNodeSignals.h"
#include "Logging.h"
#include "ModelNode.h"
#include "platform/lasterror/LastError.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMetaMethod>
#include <QStringEncoder>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/LogLines.h"
#include "support/LogToTempDir.h"
#include "support/PrivateMountNamespace.h"
#include "support/SmallDisk.h"

#include <functional>
#include <ostream>

#include <cerrno>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A small model with the two shapes these tests need: Name as a single value and Line as a
// repeated one. Each document test reads into it or writes from it, so its root tag Doc appears in
// the sample texts throughout.
class CDocNode : public vso::model::Node<CDocNode> {
    VSO_MODEL_CLASS(CDocNode)
    VSO_VALUE(QString, Name, m_qsName)
    VSO_VALUES(QString, Line)
};

} // namespace

// Name answers "doc" until something sets or loads it, which lets a test tell a refused document
// from one that was read. Line is written as CDATA, so it covers the path on which a CR cannot be
// written as a character reference.
VSO_MODEL_TABLE(CDocNode, "Doc", VSO_FIELD(Name).byDefault("doc"), VSO_REPEATED(Line).cdata())

namespace {


// Failing to open gives a marker rather than an empty array, so a missing file cannot pass for an
// empty one in a comparison.
QByteArray ReadAll(const QString& name)
{
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return file.readAll();
}

// True only when the file was opened and every byte was accepted. The QFile closes on return, so
// the content is flushed before a caller hands the name to the code under test.
bool WriteAll(const QString& name, const QByteArray& data)
{
    QFile file(name);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// Tells a rewrite in place, which keeps the inode, from a rename over the target, which brings
// another one. Answers 0 when the file cannot be examined.
ino_t Inode(const QString& name)
{
    struct stat st {};
    return ::stat(QFile::encodeName(name).constData(), &st) == 0 ? st.st_ino : 0;
}

// Hidden entries are listed too, so a temporary left under a dotted name would show. The order is
// by name, which lets callers compare the result with a literal list.
QStringList Entries(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

// Every test gets its own folder and a node that already holds a name and two lines. The node has
// been neither loaded nor saved, so its file name is still empty, and the tests of failed saves
// check that it stays so.
class BaseNodeFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_node.setName(QStringLiteral("new content"));
        m_node.setLine({QStringLiteral("l1"), QStringLiteral("l2")});
    }
    QString path(const QString& name) const { return m_dir.filePath(name); }

    QTemporaryDir m_dir;
    CDocNode m_node;
};

TEST_F(BaseNodeFiles, LoadFailuresAndSuccess)
{
    CDocNode node;
    // The cast names the overload that takes a QFile. The null pointer must come back as an error
    // code and message.
    EXPECT_EQ(VSO_ERR_PARSE_VM_CONFIG, node.loadFromFile(static_cast<QFile*>(nullptr), true));
    EXPECT_EQ(QStringLiteral("Error: loadFromFile - File pointer is NULL!"), node.getErrorMessage());

    const QString missing = path(QStringLiteral("missing.xml"));
    EXPECT_EQ(VSO_ERR_PARSE_VM_CONFIG, node.loadFromFile(missing));
    EXPECT_EQ(QStringLiteral("Error: cannot open XML file '%1'!").arg(missing), node.getErrorMessage());
    EXPECT_EQ(VSO_ERR_PARSE_VM_CONFIG, node.m_iLoadResult);

    const QString broken = path(QStringLiteral("broken.xml"));
    ASSERT_TRUE(WriteAll(broken, "<Doc>\n<Name>x</Doc>"));
    EXPECT_EQ(VSO_ERR_PARSE_VM_CONFIG, node.loadFromFile(broken));
    EXPECT_TRUE(node.getErrorMessage().startsWith(QStringLiteral("Error: "))) << qPrintable(node.getErrorMessage());
    EXPECT_EQ(2, node.m_iParseErrorLine);
    EXPECT_TRUE(node.getFileName().isEmpty()) << "only a successful load sets the file name";

    const QString good = path(QStringLiteral("good.xml"));
    ASSERT_TRUE(WriteAll(good, "<?xml version=\"1.0\"?>\r\n<Doc><Name>loaded</Name></Doc>"));
    QFile open(good);
    // Append keeps the text just written, which WriteOnly alone would cut to nothing. The handle
    // cannot be read from, so the load succeeds only by opening the file again in a reading mode.
    ASSERT_TRUE(open.open(QIODevice::WriteOnly | QIODevice::Append));  // an open file is closed and reopened
    EXPECT_EQ(0, node.loadFromFile(&open, true));
    EXPECT_FALSE(open.isOpen());
    EXPECT_EQ(QStringLiteral("loaded"), node.getName());
    EXPECT_EQ(good, node.getFileName());
    // The same node failed three times above, so this also shows that a successful load clears the
    // earlier result.
    EXPECT_EQ(0, node.m_iLoadResult);
}

// The encodings in which the same text is put on disk. Both UTF-16 orders are needed because they
// place the bytes 0D and 0A differently within a character.
enum class Bytes { Utf8, Utf16LE, Utf16BE };

// `text` as a file holds it; UTF-16 with its byte-order mark.
QByteArray Encode(const QString& text, Bytes form)
{
    if (form == Bytes::Utf8)
        return text.toUtf8();
    // The byte order comes from the case and not from the host. The encoder writes no byte-order
    // mark unless the flag asks for it.
    QStringEncoder encoder(form == Bytes::Utf16LE ? QStringConverter::Utf16LE : QStringConverter::Utf16BE,
                           QStringEncoder::Flag::WriteBom);
    return encoder(text);
}

const char* FormName(Bytes form)
{
    return form == Bytes::Utf8 ? "UTF-8" : form == Bytes::Utf16LE ? "UTF-16LE" : "UTF-16BE";
}

// A model file reaches the parser byte for byte: UTF-16 holds 0x0D bytes inside
// its characters, and the parser folds CR LF and a lone CR into LF itself.
TEST_F(BaseNodeFiles, ModelFilesAreReadAsBytes)
{
    // U+010D is 0D 01 in little-endian form and 01 0D in big-endian, while U+0D0A holds both bytes
    // in either order. A reader that dropped or folded line ends byte by byte would damage these
    // characters. The literal is split after \x8D because the following c would otherwise be taken
    // as another hex digit.
    const QString cr = QString::fromUtf8("a\xC4\x8D" "c") + QChar(0x0D0A) + QStringLiteral("d");  // 0D 01 and 0A 0D in UTF-16
    const struct {
        const char* what;
        QString text;
        QString name;
        QStringList lines;
    } cases[] = {
        {"CR LF line ends",
         QStringLiteral("<?xml version=\"1.0\" encoding=\"%ENCODING%\"?>\r\n<Doc>\r\n<Name>n\r\nm</Name>\r\n"
                        "<Line><![CDATA[l1\r\nl2]]></Line>\r\n</Doc>\r\n"),
         QStringLiteral("n\nm"), {QStringLiteral("l1\nl2")}},
        {"characters holding the bytes of CR and LF", QStringLiteral("<Doc><Name>%1</Name><Line><![CDATA[%1]]></Line></Doc>").arg(cr), cr,
         {cr}},
        {"a lone CR in text and in CDATA", QStringLiteral("<Doc>\r<Name>a\rb</Name>\r<Line><![CDATA[c\rd]]></Line>\r</Doc>"),
         QStringLiteral("a\nb"), {QStringLiteral("c\nd")}},
        {"a CR written as a reference", QStringLiteral("<Doc><Name>a&#13;b&#xD;&#10;c</Name></Doc>"),
         QStringLiteral("a\rb\r\nc"), {}},
    };
    // One file name serves all rounds, since WriteAll truncates what the round before left.
    const QString file = path(QStringLiteral("model.xml"));
    for (const auto& c : cases) {
        for (const Bytes form : {Bytes::Utf8, Bytes::Utf16LE, Bytes::Utf16BE}) {
            SCOPED_TRACE(::testing::Message() << c.what << " in " << FormName(form));
            // A declared encoding has to agree with the bytes, so the placeholder is filled in for
            // each form. Texts without the placeholder pass through unchanged. The copy is needed
            // because replace edits the string it is called on.
            const QByteArray bytes = Encode(
                QString(c.text).replace(QStringLiteral("%ENCODING%"), form == Bytes::Utf8 ? QStringLiteral("UTF-8") : QStringLiteral("UTF-16")),
                form);
            ASSERT_TRUE(WriteAll(file, bytes));
            CDocNode node;
            EXPECT_EQ(0, node.loadFromFile(file)) << node.getErrorMessage().toStdString();
            // Comparing UTF-16 code units keeps a CR apart from an LF, which is the difference
            // these cases are about.
            EXPECT_EQ(c.name.toStdU16String(), node.getName().toStdU16String());
            EXPECT_EQ(c.lines, node.getLine());
            EXPECT_EQ(bytes, ReadAll(file)) << "the file is left as it was";
        }
    }

    // What the program writes comes back: a CR in text is written as a reference,
    // one in CDATA raw, where it reads as the line end XML makes of it.
    m_node.setName(QStringLiteral("a\rb\r\nc") + cr);
    // The lone CR and the CR LF each come back as one LF, so x, y and z end up on three lines. The
    // two characters appended from cr must survive untouched, as they are not line ends.
    m_node.setLine({QStringLiteral("x\ry\r\nz") + cr});
    ASSERT_EQ(0, m_node.saveToFile(file));
    CDocNode back;
    ASSERT_EQ(0, back.loadFromFile(file)) << back.getErrorMessage().toStdString();
    EXPECT_EQ(m_node.getName().toStdU16String(), back.getName().toStdU16String());
    EXPECT_EQ(QStringList({QStringLiteral("x\ny\nz") + cr}), back.getLine());
}

// The line a refusal names counts LF, CR LF and a lone CR each as one line end,
// in the parser's messages and in the bounds' alike, in either encoding.
TEST_F(BaseNodeFiles, RefusalsNameTheLineWhateverTheLineEnds)
{
    const auto document = [](const QString& line101) {
        QString text = QStringLiteral("<Doc>\n");
        for (int i = 2; i <= 100; ++i)
            text += QStringLiteral("<Line>%1</Line>\n").arg(i);
        return text + line101 + QStringLiteral("\n</Doc>\n");
    };
    // The first case is refused by the parser and the second by the depth bound. Sixty-four nested
    // elements inside Doc make 65 levels, one more than the 64 allowed.
    const struct {
        const char* what;
        QString text;
    } cases[] = {
        {"a tag that does not match", document(QStringLiteral("<Name>x</Doc>"))},
        {"elements nested too deep", document(QStringLiteral("<e>").repeated(64) + QStringLiteral("</e>").repeated(64))},
    };
    const QString file = path(QStringLiteral("refused.xml"));
    for (const auto& c : cases) {
        ASSERT_TRUE(WriteAll(file, c.text.toUtf8()));
        // The UTF-8 file with plain LF is the reference for message, line and column. Its own
        // values are asserted first, because comparing the variants with a wrong reference would
        // prove nothing.
        CDocNode lf;
        ASSERT_EQ(VSO_ERR_PARSE_VM_CONFIG, lf.loadFromFile(file));
        ASSERT_EQ(101, lf.m_iParseErrorLine) << c.what;
        ASSERT_TRUE(lf.getErrorMessage().contains(QStringLiteral(", line: 101"))) << lf.getErrorMessage().toStdString();
        for (const char* end : {"\r\n", "\r", "\n"}) {
            // The cases are written with LF, so one replacement produces each variant. The last
            // round replaces LF by itself, which still covers LF in both UTF-16 forms.
            const QString text = QString(c.text).replace(QLatin1Char('\n'), QString::fromLatin1(end));
            for (const Bytes form : {Bytes::Utf8, Bytes::Utf16LE, Bytes::Utf16BE}) {
                // Percent encoding makes the line end readable in a failure trace: CR LF shows as
                // %0D%0A.
                SCOPED_TRACE(::testing::Message() << c.what << ", " << QByteArray(end).toPercentEncoding().constData()
                                                  << " in " << FormName(form));
                ASSERT_TRUE(WriteAll(file, Encode(text, form)));
                CDocNode node;
                EXPECT_EQ(VSO_ERR_PARSE_VM_CONFIG, node.loadFromFile(file));
                EXPECT_EQ(lf.getErrorMessage().toStdString(), node.getErrorMessage().toStdString());
                EXPECT_EQ(lf.m_iParseErrorLine, node.m_iParseErrorLine);
                EXPECT_EQ(lf.m_iParseErrorColumn, node.m_iParseErrorColumn);
            }
            // A string carries no file encoding, so this road needs only one check for each line
            // end.
            CDocNode fromText;
            EXPECT_EQ(VSO_ERR_PARSE_VM_CONFIG, fromText.fromString(text));
            EXPECT_EQ(lf.getErrorMessage().toStdString(), fromText.getErrorMessage().toStdString());
        }
    }
}

// Every road by which a model reads a text or a file keeps the bounds before
// the DOM: a deep nest the DOM would chew on for minutes, a file past the size
// bound, and entities that build what the text alone does not show.
TEST_F(BaseNodeFiles, EveryReadKeepsTheBounds)
{
    // Gives depth opening tags followed by as many closing tags, so the nest is well formed and
    // can only be refused for its depth.
    const auto nested = [](int depth) {
        return QByteArray("<e>").repeated(depth) + QByteArray("</e>").repeated(depth);
    };
    struct Document {
        const char* what;
        QByteArray text;
        const char* refusal;
    };
    // Each text breaks one bound and names the exact refusal expected. Some look small but expand:
    // 4000 references to an entity of 1000 elements would make 4 million nodes against a cap of
    // 100000. The apostrophe inside the comment must not count as an opening quote, or the levels
    // after it would be overlooked. The large comment holds 16777216 bytes by itself, so the tags
    // around it carry the document past the size bound.
    const Document documents[] = {
        {"a million levels", "<Doc>" + nested(1000000) + "</Doc>",
         "Error: elements nested deeper than 64 levels, line: 1."},
        {"levels behind a comment with an apostrophe in the document type",
         "<!DOCTYPE Doc [<!-- it's a comment -->]>\n<Doc>" + nested(100000) + "</Doc>",
         "Error: elements nested deeper than 64 levels, line: 2."},
        {"levels an entity builds", "<!DOCTYPE Doc [<!ENTITY deep \"" + nested(100) + "\">]>\n<Doc>&deep;</Doc>",
         "Error: elements nested deeper than 64 levels, line: 2."},
        {"larger than the size bound",
         "<Doc><Name>big</Name><!--" + QByteArray(16 * 1024 * 1024, 'x') + "--></Doc>",
         "Error: the document is larger than 16777216 bytes."},
        {"attribute defaults the DOM puts on every element",
         "<!DOCTYPE Doc [\n<!ATTLIST e a CDATA \"" + QByteArray(100, 'v') + "\">]>\n<Doc>" +
             QByteArray("<e/>").repeated(50000) + "</Doc>",
         "Error: the document type declares an attribute list, line: 2."},
        {"parameter entities copied into each other",
         "<!DOCTYPE Doc [<!ENTITY % a \"xxxxxxxx\">\n<!ENTITY % b \"%a;%a;\">]><Doc/>",
         "Error: the document type uses a parameter entity, line: 1."},
        {"more nodes than the cap, an entity building them",
         "<!DOCTYPE Doc [<!ENTITY e \"" + QByteArray("<a/>").repeated(1000) + "\">]>\n<Doc>\n" +
             QByteArray("&e;").repeated(4000) + "</Doc>",
         "Error: the document holds more than 100000 elements, attributes and other nodes, line: 3."},
    };
    // One way of reading a document. The function returns the load result and leaves the message
    // in the node it is given. It receives both the file and the same content as bytes, and uses
    // whichever its road needs.
    struct Road {
        const char* what;
        std::function<int(CDocNode*, const QString& file, const QByteArray& text)> read;
    };
    const Road roads[] = {
        {"fromString", [](CDocNode* n, const QString&, const QByteArray& t) { return n->fromString(QString::fromUtf8(t)); }},
        {"fromString with a tag",
         [](CDocNode* n, const QString&, const QByteArray& t) {
             return n->fromString(QString::fromUtf8(t), QStringLiteral("Doc"), nullptr, nullptr, nullptr);
         }},
        {"loadFromFile by name", [](CDocNode* n, const QString& f, const QByteArray&) { return n->loadFromFile(f); }},
        {"loadFromFile of a QFile",
         [](CDocNode* n, const QString& f, const QByteArray&) {
             QFile file(f);
             return n->loadFromFile(&file, true);
         }},
        {"construction from a QFile",
         [](CDocNode* n, const QString& f, const QByteArray&) {
             // A constructor returns no code, so the result is taken from m_iLoadResult and the
             // message is copied to the node that the loop examines.
             QFile file(f);
             CDocNode loaded(&file);
             n->m_qsErrorMessage = loaded.getErrorMessage();
             return loaded.m_iLoadResult;
         }},
    };
    const QString file = path(QStringLiteral("hostile.xml"));
    for (const Document& d : documents) {
        ASSERT_TRUE(WriteAll(file, d.text));
        for (const Road& r : roads) {
            SCOPED_TRACE(::testing::Message() << d.what << " through " << r.what);
            CDocNode node;
            // The time limit is part of the check: a refusal that came only after the DOM had been
            // built could carry the right message and still take far too long. Twenty seconds
            // leaves room for a slow machine.
            QElapsedTimer timer;
            timer.start();
            EXPECT_EQ(VSO_ERR_PARSE_VM_CONFIG, r.read(&node, file, d.text));
            EXPECT_LT(timer.elapsed(), 20000);
            EXPECT_EQ(QString::fromUtf8(d.refusal), node.getErrorMessage());
            EXPECT_EQ(QStringLiteral("doc"), node.getName()) << "nothing was read";
        }
        EXPECT_EQ(d.text, ReadAll(file)) << d.what << ": the file is left as it was";
    }
    // Within the bounds, the same roads read.
    ASSERT_TRUE(WriteAll(file, "<!DOCTYPE Doc [<!-- it's -->]><Doc><Name>n</Name>" + nested(62) + "</Doc>"));
    // Sixty-two nested elements inside Doc make 63 levels, within the 64 allowed. A document type
    // that holds only a comment is accepted as well, so the refusals above are not caused by the
    // document type as such.
    for (const Road& r : roads) {
        SCOPED_TRACE(r.what);
        CDocNode node;
        EXPECT_EQ(0, r.read(&node, file, "<!DOCTYPE Doc [<!-- it's -->]><Doc><Name>n</Name>" + nested(62) + "</Doc>"));
    }
}

// The old content is much longer than the new text, so a save that did not cut the file would
// leave a tail of x behind. The unchanged inode shows that the file itself was rewritten, not
// replaced.
TEST_F(BaseNodeFiles, PlainSaveRewritesInPlaceAndCutsToLength)
{
    const QString target = path(QStringLiteral("plain.xml"));
    ASSERT_TRUE(WriteAll(target, QByteArray(10000, 'x')));
    const ino_t before = Inode(target);
    EXPECT_EQ(0, m_node.saveToFile(target, true, true));
    EXPECT_EQ(m_node.toString(true).toUtf8(), ReadAll(target));
    EXPECT_EQ(before, Inode(target));
    EXPECT_EQ(target, m_node.getFileName());

    m_node.setName(QStringLiteral("again"));
    // Without arguments the save goes to the name stored by the previous save, and it writes the
    // header as before.
    EXPECT_EQ(0, m_node.saveToFile());  // the stored name
    EXPECT_EQ(m_node.toString(true).toUtf8(), ReadAll(target));
}

TEST_F(BaseNodeFiles, SafeSaveReplacesTheFileInOneRename)
{
    const QString target = path(QStringLiteral("safe.xml"));
    ASSERT_TRUE(WriteAll(target, QByteArray(10000, 'x')));
    // The old file still exists while its replacement is written, so the two cannot share an inode
    // number. A different number afterwards therefore proves the replacement.
    const ino_t before = Inode(target);
    EXPECT_TRUE(m_node.setSafeSave());
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));  // closed first
    EXPECT_EQ(0, m_node.saveToFile(&file, true, true));
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(m_node.toString(true).toUtf8(), ReadAll(target));
    EXPECT_NE(before, Inode(target));
    // The target is the only entry left, so the temporary was renamed rather than copied.
    EXPECT_EQ(QStringList({QStringLiteral("safe.xml")}), Entries(m_dir.path()));

    CDocNode back;
    ASSERT_EQ(0, back.loadFromFile(target));
    EXPECT_EQ(QStringList({QStringLiteral("l1"), QStringLiteral("l2")}), back.getLine());
}

TEST_F(BaseNodeFiles, SaveFailuresBeforeTheWrite)
{
    EXPECT_EQ(VSO_ERR_XML_WRITE_FILE, m_node.saveToFile(static_cast<QFile*>(nullptr), true, true));
    EXPECT_EQ(QStringLiteral("Error: saveToFile - File pointer is NULL!"), m_node.getErrorMessage());

    // The parent folder does not exist and the save does not create it. The failed name must not
    // be kept as the node's file name, or a later save without arguments would go there.
    const QString nowhere = path(QStringLiteral("no/such/dir.xml"));
    EXPECT_EQ(VSO_ERR_XML_WRITE_FILE, m_node.saveToFile(nowhere));
    EXPECT_EQ(QStringLiteral("Error: cannot open XML file '%1'!").arg(nowhere), m_node.getErrorMessage());
    EXPECT_TRUE(m_node.getFileName().isEmpty());
}

// The temporary name is the file name + ".tmp." + 38 characters: with a file
// name near the system's limit the target exists but its temporary cannot.
TEST_F(BaseNodeFiles, SafeSaveOpenFailureKeepsTheOldFile)
{
    // The temporary's name would have 230 + 5 + 38 = 273 characters, above the usual limit of 255
    // for one name, while the target's 230 fit.
    const QString target = path(QString(230, QLatin1Char('n')));
    ASSERT_TRUE(WriteAll(target, "old"));
    m_node.setSafeSave();
    EXPECT_EQ(VSO_ERR_XML_WRITE_FILE, m_node.saveToFile(target));
    // Only the start of the message is compared, up to the opening brace, because the rest of the
    // temporary's name is not known beforehand.
    EXPECT_TRUE(m_node.getErrorMessage().startsWith(QStringLiteral("Error: cannot open XML file '%1.tmp.{").arg(target)))
        << qPrintable(m_node.getErrorMessage());
    EXPECT_EQ(QByteArray("old"), ReadAll(target));
    EXPECT_EQ(1, Entries(m_dir.path()).size());
}

TEST_F(BaseNodeFiles, SafeSaveRenameFailureRemovesTheTemporary)
{
    // A file cannot be renamed over a folder, so writing the temporary succeeds and only the last
    // step fails. The file inside shows that the folder was not emptied or replaced on the way.
    const QString target = path(QStringLiteral("folder"));
    ASSERT_TRUE(QDir().mkpath(target));
    ASSERT_TRUE(WriteAll(target + QStringLiteral("/inside"), "kept"));
    m_node.setSafeSave();
    EXPECT_EQ(VSO_ERR_XML_WRITE_FILE, m_node.saveToFile(target));
    // The message gives the Win32 code that EISDIR maps to, not the errno value. The middle of the
    // temporary's name is unknown, so the start and the end of the message are checked separately.
    const QString prefix = QStringLiteral("Error %1: cannot rename file '%2.tmp.{")
                               .arg(platform::Win32ErrorFromErrno(EISDIR))
                               .arg(target);
    EXPECT_TRUE(m_node.getErrorMessage().startsWith(prefix)) << qPrintable(m_node.getErrorMessage());
    EXPECT_TRUE(m_node.getErrorMessage().endsWith(QStringLiteral("' to '%1'!").arg(target)));
    EXPECT_EQ(QStringList({QStringLiteral("folder")}), Entries(m_dir.path()));
    EXPECT_EQ(QByteArray("kept"), ReadAll(target + QStringLiteral("/inside")));
    EXPECT_TRUE(m_node.getFileName().isEmpty());
}

// Resize failures are real: a child process whose file-size limit is below the
// text's length, with the free-space answer chosen by the case.
struct ResizeCase {
    const char* name;
    // Chooses between a save through a temporary and a rewrite in place. The old file must survive
    // a failed resize in both.
    bool safe;
    qint64 freeSpace;  // -2: the host's own query
    VSO_RESULT expected;
};

// GoogleTest finds this overload through the argument's type and prints the case by name. Without
// it a failure would show the raw bytes of the struct.
void PrintTo(const ResizeCase& c, std::ostream* os)
{
    *os << c.name;
}

// FakeFree is handed over as a plain function pointer and can capture nothing, so its answer
// travels through this variable. It is set only in the forked child, so the parent's copy stays 0.
qint64 g_fakeFree = 0;
qint64 FakeFree(const QString&)
{
    return g_fakeFree;
}

// Derives from the file fixture and adds the parameter interface, so the cases reuse its folder
// and its prepared node.
class BaseNodeResize : public BaseNodeFiles, public ::testing::WithParamInterface<ResizeCase> {};

// The parent prepares the old file, a forked child saves under a file-size limit, and the parent
// then reads the exit status and inspects the folder. The child reports nothing except through
// that status.
TEST_P(BaseNodeResize, FailedResizeMapsToItsCodeAndKeepsTheOldFile)
{
    const ResizeCase& c = GetParam();
    const QString target = path(QStringLiteral("limited.xml"));
    ASSERT_TRUE(WriteAll(target, "old"));
    // The name alone makes the text longer than the child's limit of 1024 bytes, so the resize has
    // to fail. The assertion below guards that assumption.
    m_node.setName(QString(4096, QLatin1Char('z')));
    const qint64 n = m_node.toString(true).toUtf8().size();
    ASSERT_GT(n, 1024);

    // The limit is set in a child because it applies to a whole process, and an ordinary process
    // cannot raise a hard limit again. The replaced free-space query also disappears with the
    // child.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, growing a file past 1024 bytes fails with EFBIG instead of killing
        // the child, so the save can handle the error.
        struct rlimit limit {1024, 1024};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(100);
        if (c.freeSpace != -2) {
            g_fakeFree = c.freeSpace;
            vso::model::SetFreeSpaceQuery(&FakeFree);
        }
        if (c.safe)
            m_node.setSafeSave();
        const VSO_RESULT rc = m_node.saveToFile(target);
        // An exit status keeps only eight bits, too few for a VSO_RESULT, so the outcomes are
        // mapped to small numbers. _exit skips the destructors; a normal return would let the
        // child's copy of the temporary folder delete the directory that the parent still has to
        // inspect.
        _exit(rc == 0 ? 0 : rc == VSO_ERR_XML_WRITE_FILE ? 1 : rc == VSO_ERR_NOT_ENOUGH_DISK_SPACE_TO_XML_SAVE ? 2 : 3);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    // A child that could not set its limit exits with 100 and one with an unforeseen result exits
    // with 3, so neither can match 1 or 2.
    const int expected = c.expected == VSO_ERR_XML_WRITE_FILE ? 1 : 2;
    EXPECT_EQ(expected, WEXITSTATUS(status));
    EXPECT_EQ(QByteArray("old"), ReadAll(target));
    EXPECT_EQ(QStringList({QStringLiteral("limited.xml")}), Entries(m_dir.path()));
}

// A free-space answer of 100 bytes is less than the text needs, so the failure is put down to a
// full disk. A failed query (-1) or enough space leaves the general write error.
INSTANTIATE_TEST_SUITE_P(Cases, BaseNodeResize,
                         ::testing::Values(ResizeCase{"SafeTooLittleSpace", true, 100,
                                                      VSO_ERR_NOT_ENOUGH_DISK_SPACE_TO_XML_SAVE},
                                           ResizeCase{"SafeQueryFailed", true, -1, VSO_ERR_XML_WRITE_FILE},
                                           ResizeCase{"SafeEnoughSpace", true, -2, VSO_ERR_XML_WRITE_FILE},
                                           ResizeCase{"PlainTooLittleSpace", false, 100,
                                                      VSO_ERR_NOT_ENOUGH_DISK_SPACE_TO_XML_SAVE},
                                           ResizeCase{"PlainQueryFailed", false, -1, VSO_ERR_XML_WRITE_FILE}),
                         [](const ::testing::TestParamInfo<ResizeCase>& info) { return std::string(info.param.name); });

// No name is set, so the default appears in the output. The header argument controls both the XML
// declaration and the schemaVersion attribute; the indent of three spaces is the same either way.
TEST(BaseNodeText, HeaderAndIndent)
{
    CDocNode node;
    node.setLine({QStringLiteral("a")});
    EXPECT_EQ(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<Doc schemaVersion=\"1.0\">\n"
                             "   <Name>doc</Name>\n"
                             "   <Line><![CDATA[a]]></Line>\n"
                             "</Doc>\n"),
              node.toString(true));
    EXPECT_EQ(QStringLiteral("<Doc>\n   <Name>doc</Name>\n   <Line><![CDATA[a]]></Line>\n</Doc>\n"), node.toString(false));
}

// The base class has no fields to match, so it accepts whatever root element it meets and writes
// nothing but possible white space. A document without a root element is still a parse error.
TEST(BaseNodeText, BaseClassWritesNothingAndReadsEverything)
{
    CBaseNode node;
    EXPECT_EQ(QString(), node.toString(false).trimmed());
    EXPECT_EQ(0, node.fromString(QStringLiteral("<Anything/>")));
    EXPECT_EQ(VSO_ERR_PARSE_VM_CONFIG, node.fromString(QStringLiteral("<!-- no element -->")));
}

// One value written and read back by kind. As the cases show, kind 4 is text, 3 is CDATA and 1 is
// an attribute; kind 2 writes an empty element and reads back false.
struct ChildValueCase {
    const char* name;
    int kind;
    QString value;
    const char* xml;  // the child element written
    bool readBack;
};

void PrintTo(const ChildValueCase& c, std::ostream* os)
{
    *os << c.name;
}

class BaseNodeChildValue : public ::testing::TestWithParam<ChildValueCase> {};

// The value goes through a DOM tree, its serialised text and a second, freshly parsed tree.
// Reading from the tree it was written to would not show whether the escaping survives a parser.
TEST_P(BaseNodeChildValue, WritesAndReadsByKind)
{
    const ChildValueCase& c = GetParam();
    CBaseNode node;
    QDomDocument doc;
    QDomElement parent = doc.createElement(QStringLiteral("P"));
    doc.appendChild(parent);
    // The attribute name is passed for every kind but appears in the XML for kind 1 only. An
    // indent of -1 in toString leaves out line breaks, so the expected text is exact.
    node.writeChildValue(&doc, &parent, QStringLiteral("V"), c.value, c.kind, QStringLiteral("a"));
    EXPECT_EQ(QString::fromUtf8(c.xml), doc.toString(-1));

    QDomDocument parsed;
    ASSERT_TRUE(parsed.setContent(doc.toString(-1)));
    QDomElement root = parsed.documentElement();
    // The initial content shows that a read that fails empties the value instead of leaving the
    // old one.
    QString value = QStringLiteral("stale");
    EXPECT_EQ(c.readBack, node.readChildValue(&root, QStringLiteral("V"), &value, c.kind, QStringLiteral("a")));
    EXPECT_EQ(c.readBack ? c.value : QString(), value);
}

// A CDATA section cannot contain its own end mark, so "c]]>d" is split into two sections holding
// "c]]" and ">d". Reading joins them again.
INSTANTIATE_TEST_SUITE_P(
    Kinds, BaseNodeChildValue,
    ::testing::Values(ChildValueCase{"Text", 4, QStringLiteral("t<"), "<P><V>t&lt;</V></P>", true},
                      ChildValueCase{"CData", 3, QStringLiteral("c]]>d"),
                                     "<P><V><![CDATA[c]]]]><![CDATA[>d]]></V></P>", true},
                      ChildValueCase{"Attribute", 1, QStringLiteral("v\""), "<P><V a=\"v&quot;\"/></P>", true},
                      ChildValueCase{"OtherKind", 2, QStringLiteral("x"), "<P><V/></P>", false}),
    [](const ::testing::TestParamInfo<ChildValueCase>& info) { return std::string(info.param.name); });

// Text and CDATA are not interchangeable in both directions: asking for text also accepts CDATA,
// but asking for CDATA refuses plain text.
TEST(BaseNodeChildValueRead, MissingNodesReadFalse)
{
    CBaseNode node;
    QDomDocument doc;
    ASSERT_TRUE(doc.setContent(QStringLiteral("<P><V>text</V><W><![CDATA[c]]></W></P>")));
    QDomElement root = doc.documentElement();
    QString value;
    EXPECT_FALSE(node.readChildValue(&root, QStringLiteral("X"), &value, 4, QString()));
    EXPECT_FALSE(node.readChildValue(&root, QStringLiteral("V"), &value, 3, QString())) << "text is no CDATA";
    EXPECT_TRUE(node.readChildValue(&root, QStringLiteral("W"), &value, 4, QString())) << "CDATA counts as text";
    EXPECT_EQ(QStringLiteral("c"), value);
    EXPECT_FALSE(node.readChildValue(&root, QStringLiteral("V"), &value, 1, QStringLiteral("a")));
    // The value still held "c" from the successful read before, so the failed attribute read must
    // have cleared it.
    EXPECT_EQ(QString(), value);
}

TEST(BaseNodeSignals, ReceiverCountNeverGoesBelowZero)
{
    CBaseNodeSignals node;
    EXPECT_FALSE(node.hasReceivers());
    // Called directly, with no connection made before, this would take a plain counter to -1, and
    // the next real connection would then bring it only to 0.
    node.disconnectNotify(QMetaMethod());
    EXPECT_EQ(0, node.m_iReceiversCount);
    EXPECT_FALSE(node.hasReceivers());

    QObject receiver;
    // Any signal will do, and objectNameChanged is one that every QObject has. Connecting must
    // raise the count by itself and disconnecting must lower it.
    const auto connection = QObject::connect(&node, &QObject::objectNameChanged, &receiver, [] {});
    EXPECT_EQ(1, node.m_iReceiversCount);
    EXPECT_TRUE(node.hasReceivers());
    QObject::disconnect(connection);
    EXPECT_EQ(0, node.m_iReceiversCount);
}

// Saves on a disk that is full or write-protected, a small tmpfs of the test's own.
// Each answers the code of its reason and says the reason in its message and its
// log line; the old file stays byte for byte and no temporary is left.
enum class Disk { Full, ReadOnly, NoFreeInode };

// One save on a disk in a given state. An expected result of 0 means the new text must be there;
// otherwise the old file must be unchanged and the reason must be reported.
struct DiskStateCase {
    const char* name;
    bool safe;
    int oldBytes;      // the file there before the save; -1: none
    Disk disk;
    VSO_RESULT expected;
    const char* reason;  // in the message and the log line; null: none expected
};

void PrintTo(const DiskStateCase& c, std::ostream* os)
{
    *os << c.name;
}

class BaseNodeDiskState : public ::testing::TestWithParam<DiskStateCase> {};

TEST_P(BaseNodeDiskState, SaveAnswersTheReasonAndKeepsTheOldFile)
{
    RUN_IN_PRIVATE_MOUNT_NAMESPACE();
    const DiskStateCase& c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Inodes for the folder, the old file and a few to fill.
    testsupport::SmallDisk disk(QFile::encodeName(dir.path()).toStdString(), 64 * 1024, "0755",
                                c.disk == Disk::NoFreeInode ? 8 : 0);
    ASSERT_TRUE(disk.Mounted()) << disk.Why();

    CDocNode node;
    // The text is a little over 45056 bytes. It would fit on an empty 64 KiB disk, so a failure
    // comes from the state the case sets up and not from the size of the disk.
    node.setName(QString(44 * 1024, QLatin1Char('n')));
    const QByteArray text = node.toString(true).toUtf8();
    const QString target = dir.filePath(QStringLiteral("config.xml"));
    QByteArray old;
    // Numbered lines make the old content differ from place to place, so bytes kept at the wrong
    // position are noticed. The loop overshoots and the result is then cut to the exact size; for
    // -1 it does not run at all.
    for (int i = 0; old.size() < c.oldBytes; ++i)
        old += "<Doc><Name>" + QByteArray::number(i) + "</Name></Doc>\n";
    old.truncate(std::max(c.oldBytes, 0));
    if (c.oldBytes >= 0) {
        ASSERT_TRUE(WriteAll(target, old));
    }
    // The folder must hold the target if it was there before or the save succeeds, plus whatever
    // filling the disk adds. Anything further is a temporary that was left behind.
    QStringList expected;
    if (c.oldBytes >= 0 || c.expected == 0)
        expected.append(QStringLiteral("config.xml"));
    // The state is set only now because the old file had to be written while the disk still had
    // room and accepted writes.
    switch (c.disk) {
    case Disk::ReadOnly: ASSERT_TRUE(disk.RemountReadOnly()); break;
    case Disk::Full:
        ASSERT_TRUE(disk.Fill());
        expected.append(QStringLiteral("fill"));
        break;
    case Disk::NoFreeInode: {
        const int made = disk.FillInodes();
        ASSERT_GE(made, 0);
        for (int i = 0; i < made; ++i)
            expected.append(QStringLiteral("inode.%1").arg(i));
        // Entries returns names in sorted order, so the list built here has to be sorted as well.
        expected.sort();
        break;
    }
    }

    // Capturing starts just before the save and stops right after it, so a line from the
    // preparations cannot satisfy the check on the reason.
    testsupport::g_lines.clear();
    SetLogCallback(testsupport::CaptureLine);
    if (c.safe)
        node.setSafeSave();
    const VSO_RESULT rc = node.saveToFile(target);
    SetLogCallback(nullptr);

    EXPECT_EQ(c.expected, rc) << std::hex << rc << " " << qPrintable(node.getErrorMessage());
    if (c.expected == 0) {
        EXPECT_EQ(text, ReadAll(target)) << "exactly the new text";
    } else {
        // Where there was no old file nothing is read, because ReadAll would answer its marker for
        // a missing file. The listing below checks that none was created.
        const QByteArray now = c.oldBytes >= 0 ? ReadAll(target) : QByteArray();
        EXPECT_EQ(old.size(), now.size());
        // Compared inside EXPECT_TRUE, so a failure prints the message and not thousands of bytes.
        EXPECT_TRUE(old == now) << "the old file is not kept byte for byte";
        EXPECT_TRUE(node.getErrorMessage().contains(QString::fromLatin1(c.reason))) << qPrintable(node.getErrorMessage());
        bool logged = false;
        for (const std::string& line : testsupport::MessagesOf("vso_obj"))
            logged = logged || line.find(c.reason) != std::string::npos;
        EXPECT_TRUE(logged) << "no log line says '" << c.reason << "'";
    }
    EXPECT_EQ(expected, Entries(dir.path())) << "a temporary is left";
    // The disk is writable again before the destructors of the disk and the folder run.
    if (c.disk == Disk::ReadOnly) {
        EXPECT_TRUE(disk.RemountWritable());
    }
}

// The reason texts are the system's own for ENOSPC and EROFS. In the case of the larger old file,
// its 49152 bytes exceed the new text, so a plain rewrite fits in the room it already has, even on
// a full disk.
INSTANTIATE_TEST_SUITE_P(
    Cases, BaseNodeDiskState,
    ::testing::Values(
        DiskStateCase{"PlainFullOverASmallerFile", false, 6043, Disk::Full, VSO_ERR_NOT_ENOUGH_DISK_SPACE_TO_XML_SAVE,
                      "No space left on device"},
        // Room the old file already has is enough: the save needs no more.
        DiskStateCase{"PlainFullOverALargerFile", false, 48 * 1024, Disk::Full, 0, nullptr},
        DiskStateCase{"SafeFull", true, 6043, Disk::Full, VSO_ERR_NOT_ENOUGH_DISK_SPACE_TO_XML_SAVE,
                      "No space left on device"},
        DiskStateCase{"PlainReadOnly", false, 6043, Disk::ReadOnly, VSO_ERR_READONLY_FILESYSTEM,
                      "Read-only file system"},
        DiskStateCase{"SafeReadOnly", true, 6043, Disk::ReadOnly, VSO_ERR_READONLY_FILESYSTEM,
                      "Read-only file system"},
        // Pages to spare but no inode: the open that makes the file fails, as the write would.
        DiskStateCase{"SafeNoFreeInode", true, 6043, Disk::NoFreeInode, VSO_ERR_NOT_ENOUGH_DISK_SPACE_TO_XML_SAVE,
                      "No space left on device"},
        DiskStateCase{"PlainNewFileNoFreeInode", false, -1, Disk::NoFreeInode,
                      VSO_ERR_NOT_ENOUGH_DISK_SPACE_TO_XML_SAVE, "No space left on device"},
        // The file there needs no new inode.
        DiskStateCase{"PlainOverAFileNoFreeInode", false, 6043, Disk::NoFreeInode, 0, nullptr}),
    [](const ::testing::TestParamInfo<DiskStateCase>& info) { return std::string(info.param.name); });

} // namespace
