// The configuration file's lifecycle in a temporary configuration folder: a
// missing file per application mode, the file of the location used before, a
// damaged file moved aside, a taken backup name and a read-only folder. The
// mode is set once per process, so every scenario runs in a child process.
#include "Logging.h"
#include "NetConfig.h"
#include "VessoraDirs.h"
#include "report/network/NetModelTestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/LogLines.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace nettest;

// Gathers the failures of a scenario that runs where gtest's checks cannot report.
class Checks {
public:
    // A failed check only adds its text, and the scenario goes on, so one child can report several
    // failures at once. A scenario that must not continue has to return by itself.
    void that(bool ok, const std::string& what)
    {
        if (!ok)
            m_failures += what + "\n";
    }
    // The report holds only `what`, not the two values, so the text must be enough to find the
    // check. The two types may differ as long as == accepts them.
    template <class A, class B>
    void equal(const A& expected, const B& actual, const std::string& what)
    {
        that(expected == actual, what);
    }
    // A substring is enough, so callers pass the stable part of a message and leave out what
    // varies, such as a parser's own wording after "Error: ".
    void logged(const std::string& text)
    {
        for (const std::string& line : testsupport::MessagesOf("netconfig")) {
            if (line.find(text) != std::string::npos)
                return;
        }
        m_failures += "not logged: " + text + "\n";
    }
    const std::string& failures() const { return m_failures; }

private:
    // One line for each failed check. Empty means the scenario passed, and inMode turns that into
    // the child's exit code.
    std::string m_failures;
};

// Each test gets its own temporary folder: the parent prepares files in it, a child works on them
// through inMode, and the parent then examines what is left. The two processes share only the file
// system, so a value that a scenario assigns to a captured variable does not come back; findings
// travel through Checks.
class Lifecycle : public ::testing::Test {
protected:
    // The name is taken as Latin-1. Callers also pass backup names as UTF-8 bytes, which gives the
    // same result because those names are plain ASCII.
    QString path(const char* name) const { return m_dir.filePath(QLatin1String(name)); }

    // Runs the scenario in a child whose mode is `mode` and whose configuration folder is ours.
    void inMode(unsigned mode, const std::function<void(Checks&)>& scenario)
    {
        const QByteArray dir = QFile::encodeName(m_dir.path());
        // The macro runs the block in a child and waits for it, so the mode, the environment and
        // the log callback do not reach the parent or the next scenario. The callback is installed
        // before the scenario starts, or `logged` would find nothing. The failure texts go to
        // stderr for gtest to show, and the empty pattern accepts whatever is printed there, so
        // the exit code alone decides. _exit skips the exit handlers, hence the explicit flush.
        EXPECT_EXIT(
            {
                setenv("VESSORA_CONFIG_DIR", dir.constData(), 1);
                Logger::Instance()->SetConsoleOutput(0);
                Logger::Instance()->SetLogDir(0, dir.constData());
                Logger::Instance()->SetLogDir(1, dir.constData());
                VessoraDirs::Init(mode);
                SetLogCallback(testsupport::CaptureLine);
                Checks checks;
                scenario(checks);
                std::fputs(checks.failures().c_str(), stderr);
                std::fflush(stderr);
                _exit(checks.failures().empty() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }

    // The file is closed when the helper returns, so its bytes are on disk before a child starts.
    // A failed ASSERT leaves only this helper: the test is marked as failed, but its body goes on.
    void write(const char* name, const QByteArray& text)
    {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }

    // Gives bare names in name order, not paths. The pattern takes backups with and without a
    // number after the time.
    QStringList backups() const
    {
        return QDir(m_dir.path()).entryList({QStringLiteral("*.BACKUP.*")}, QDir::Files, QDir::Name);
    }

    // Deletes the folder with its contents when the fixture goes, which works only if the folder
    // is writable again by then.
    QTemporaryDir m_dir;
};

// Random identifiers are the one part of a default file that differs from run to run.
QString WithoutUuids(const QByteArray& text)
{
    // Takes exactly 36 lowercase hexadecimal digits and dashes in braces. An identifier written in
    // another form is not masked and so makes the comparison with the golden file fail.
    static const QRegularExpression uuid(QStringLiteral("<Uuid>\\{[0-9a-f-]{36}\\}</Uuid>"));
    return QString::fromUtf8(text).replace(uuid, QStringLiteral("<Uuid>{...}</Uuid>"));
}

// `file` is the name expected in the configuration folder for the mode, `golden` the test data
// file that holds the expected defaults.
struct ModeCase {
    unsigned mode;
    const char* file;
    const char* golden;
};

class MissingFile : public Lifecycle, public ::testing::WithParamInterface<ModeCase> {};

// The child creates the file and loads it again; the parent then compares it with the golden text.
// No backup may appear, as there was no earlier file to move aside.
TEST_P(MissingFile, IsCreatedWithTheModesDefaults)
{
    const ModeCase& c = GetParam();
    const QString file = path(c.file);
    inMode(c.mode, [&](Checks& check) {
        CVessoraNetworkConfig config;
        // Starts as the opposite of the expected answer, so the check proves that the call set it.
        bool created = false;
        check.equal(0, VsoNet::InitNetworkConfig(&config, &created), "init");
        check.that(created, "created");
        check.logged("Unable to restore network config by error VSO_ERR_FILE_NOT_FOUND 0x80000010");
        check.logged(("Network config file does not exist. Trying to create file ... [" + file + "]").toStdString());
        // One mode logs an extra step before it creates the file. The other modes are not checked
        // for its absence.
        if (c.mode == VAM_STATION_MAC)
            check.logged("No RI3 configuration exists or conversion failed. Creating new");
        // What was saved loads again, and nothing is created twice.
        CVessoraNetworkConfig again;
        // `created` still holds true from the first call, so the false expected below has to come
        // from this one.
        check.equal(0, VsoNet::InitNetworkConfig(&again, &created), "second init");
        check.that(!created, "second init creates nothing");
        check.that(networkConfigExists(), "exists");
    });
    // Identifiers are masked on both sides; the rest of the text must match exactly, layout
    // included.
    EXPECT_EQ(WithoutUuids(ReadAll(DataFile(c.golden))), WithoutUuids(ReadAll(file)));
    EXPECT_EQ(0, XmlLint(file));
    EXPECT_TRUE(backups().isEmpty());
}

// Both station modes use the same file name but differ in their defaults, so each has a golden
// file of its own.
INSTANTIATE_TEST_SUITE_P(Modes, MissingFile,
                         ::testing::Values(ModeCase{VAM_HUB, "network.xml", "default_hub.xml"},
                                           ModeCase{VAM_STATION_MAC, "network.station.xml", "default_mac.xml"},
                                           ModeCase{VAM_STATION_WIN_LIN, "network.station.xml",
                                                    "default_station.xml"}));

// Only the old name exists at the start. The settings must be loaded from it and appear under the
// new name byte for byte, while the old file stays. That counts as a takeover, not a creation, so
// `created` turns from true to false.
TEST_F(Lifecycle, StationTakesOverTheFileOfTheOldLocation)
{
    const QByteArray hub = ReadAll(DataFile("network_rich.xml"));
    write("network.xml", hub);
    inMode(VAM_STATION_MAC, [&](Checks& check) {
        CVessoraNetworkConfig config;
        bool created = true;
        check.equal(0, VsoNet::InitNetworkConfig(&config, &created), "init");
        check.that(!created, "not created");
        check.logged("Try to load config from previous location to provide compatibility.");
    });
    EXPECT_EQ(hub, ReadAll(path("network.station.xml")));
    EXPECT_EQ(hub, ReadAll(path("network.xml")));
}

// The text opens two elements and closes neither, so it cannot be parsed. The call still succeeds:
// the file gets a backup name, defaults are written in its place and `created` reports true.
TEST_F(Lifecycle, DamagedFileIsMovedAsideAndReplaced)
{
    const QByteArray broken = "<VessoraNetworkConfig><VirtualNetworks>";
    write("network.station.xml", broken);
    inMode(VAM_STATION_WIN_LIN, [&](Checks& check) {
        CVessoraNetworkConfig config;
        bool created = false;
        check.equal(0, VsoNet::InitNetworkConfig(&config, &created), "init");
        check.that(created, "created");
        // The expected text ends at "Error: " because the parser's own message follows there.
        check.logged("(0x80000036 : VSO_ERR_PARSE_VM_CONFIG  ): Failed to load network configuration file " +
                     path("network.station.xml").toStdString() + ". Error: ");
        check.logged("Network will start with default configuration.");
    });
    const QStringList names = backups();
    // ASSERT rather than EXPECT, since the lines below take the first name and need the list to
    // hold one.
    ASSERT_EQ(1, names.size());
    // The closing $ allows nothing after the seconds: with the name free, no number is added,
    // unlike in the next test.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^network\\.station\\.xml\\.BACKUP\\.\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-"
                                                  "\\d\\d$"))
                    .match(names.first())
                    .hasMatch())
        << names.first().toStdString();
    EXPECT_EQ(broken, ReadAll(path(names.first().toUtf8().constData())));
    EXPECT_EQ(WithoutUuids(ReadAll(DataFile("default_station.xml"))), WithoutUuids(ReadAll(path("network.station.xml"))));
}

// Occupies the backup names in advance, so that moving the damaged file must find another name
// instead of overwriting an earlier backup.
TEST_F(Lifecycle, TakenBackupNameGetsANewOne)
{
    const QByteArray broken = "<VessoraNetworkConfig>";
    write("network.station.xml", broken);
    // Every name the next seconds could give is taken already.
    const QDateTime now = QDateTime::currentDateTime();
    // Covers 30 seconds, offsets 0 to 29, because the child picks its name from the clock somewhat
    // later. A child that gets there 5 seconds after `now` meets the name written for s = 5.
    for (int s = 0; s < 30; ++s)
        write(QStringLiteral("network.station.xml.BACKUP.%1")
                  .arg(now.addSecs(s).toString(QStringLiteral("yyyy-MM-dd_hh-mm-ss")))
                  .toUtf8()
                  .constData(),
              "earlier backup");
    inMode(VAM_STATION_WIN_LIN, [&](Checks& check) {
        CVessoraNetworkConfig config;
        bool created = false;
        check.equal(0, VsoNet::InitNetworkConfig(&config, &created), "init");
    });
    const QStringList names = backups();
    // The 30 files written above and the one moved aside.
    ASSERT_EQ(31, names.size());
    int moved = 0;
    for (const QString& name : names) {
        const QByteArray content = ReadAll(path(name.toUtf8().constData()));
        // The prepared names end in a dash and two digits for the seconds, so a name that ends in
        // ".1" can only be the numbered one.
        if (name.endsWith(QStringLiteral(".1"))) {
            EXPECT_EQ(broken, content);
            ++moved;
        } else {
            EXPECT_EQ(QByteArray("earlier backup"), content) << name.toStdString();
        }
    }
    // Exactly one backup holds the damaged text; the branch above has shown that the others kept
    // theirs.
    EXPECT_EQ(1, moved);
}

// A folder nobody may change, root included (the immutable flag where permissions do not bind).
class ReadOnlyFolder {
public:
    // Mode 0555 is enough for an ordinary user. Root passes permission checks, so when the probe
    // still succeeds the immutable flag is tried. That may be refused too, for lack of the
    // capability or of support in the file system, so a user of this class must ask writable()
    // before relying on the lock.
    explicit ReadOnlyFolder(const QString& path) : m_path(QFile::encodeName(path))
    {
        ::chmod(m_path.constData(), 0555);
        if (writable()) {
            m_fd = ::open(m_path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            int flags = 0;
            // The present flags are read first and one bit is added, so that setting them does not
            // drop the others.
            if (m_fd >= 0 && ::ioctl(m_fd, FS_IOC_GETFLAGS, &flags) == 0) {
                flags |= FS_IMMUTABLE_FL;
                m_immutable = ::ioctl(m_fd, FS_IOC_SETFLAGS, &flags) == 0;
            }
        }
    }
    // The order matters: an immutable folder refuses a change of mode, so the flag is cleared
    // before chmod. Both must happen before the fixture deletes the folder, which holds because
    // objects local to a test go before the fixture does.
    ~ReadOnlyFolder()
    {
        if (m_immutable) {
            int flags = 0;
            if (::ioctl(m_fd, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                ::ioctl(m_fd, FS_IOC_SETFLAGS, &flags);
            }
        }
        // The descriptor can be open without the flag having been set, so it is closed on its own
        // condition.
        if (m_fd >= 0)
            ::close(m_fd);
        ::chmod(m_path.constData(), 0700);
    }
    // Creates a file instead of looking at the mode bits, because those do not bind root. The
    // probe is removed again and leaves the folder's listing as it was.
    bool writable() const
    {
        const QByteArray probe = m_path + "/.probe";
        const int fd = ::open(probe.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        ::close(fd);
        ::unlink(probe.constData());
        return true;
    }

private:
    QByteArray m_path;
    // Stays -1 unless the immutable flag had to be tried; then it is kept open for the destructor.
    int m_fd = -1;
    // True only after the flag was really set, so the destructor does not touch a flag it did not
    // add.
    bool m_immutable = false;
};

// Two scenarios under the same lock: first a damaged file that cannot be renamed, then no file at
// all. They must fail with different codes, as one stops at the rename and the other at the write.
TEST_F(Lifecycle, ReadOnlyFolderKeepsItsFiles)
{
    const QByteArray broken = "not xml";
    write("network.xml", broken);
    {
        ReadOnlyFolder readOnly(m_dir.path());
        // The skip returns from the test, and the guard's destructor still unlocks the folder on
        // the way out.
        if (readOnly.writable())
            GTEST_SKIP() << "this file system lets the folder be written";
        inMode(VAM_HUB, [&](Checks& check) {
            CVessoraNetworkConfig config;
            bool created = true;
            // The damaged file cannot be moved aside: nothing is written over it.
            check.equal(VSO_ERR_FAILURE, VsoNet::InitNetworkConfig(&config, &created), "damaged file");
            check.that(!created, "not created");
            check.logged("ERROR in NetworkConfig recovering: Can't rename");
        });
        EXPECT_EQ(broken, ReadAll(path("network.xml")));
        EXPECT_TRUE(backups().isEmpty());
    }
    // Possible only because the block above has ended and its guard has made the folder writable
    // again.
    QFile::remove(path("network.xml"));
    // No second skip is needed: the first guard has already shown that this folder can be locked.
    ReadOnlyFolder readOnly(m_dir.path());
    inMode(VAM_HUB, [&](Checks& check) {
        CVessoraNetworkConfig config;
        bool created = true;
        // A missing file that cannot be written: the write's own code.
        check.equal(VSO_ERR_XML_WRITE_FILE, VsoNet::InitNetworkConfig(&config, &created), "missing file");
        check.that(!created, "not created");
        check.logged("Can't write network configuration to file");
    });
    // Hidden files count too, so neither a temporary file nor a log may have been left behind; the
    // child's log folder is this one.
    EXPECT_TRUE(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

// Files that are there but cannot be read are the caller's error and stay as
// they are; files read and found unfit are moved aside, never lost.
struct TroubleCase {
    // Also becomes the test's suffix in gtest, so it has to be unique and made of letters and
    // digits.
    const char* name;
    // Puts the obstacle at the given path. It runs in the parent, before the child starts.
    std::function<void(const QString& file)> make;
    // The code expected when the file stays in place. It is not looked at when movedAside is set,
    // since the call then returns 0.
    int result;
    // Doubles as the expected `created`: a file moved aside is replaced by defaults.
    bool movedAside;
    std::string logged;
};

class TroubledFile : public Lifecycle, public ::testing::WithParamInterface<TroubleCase> {};

QByteArray Nested(int depth)
{
    QByteArray text = "<VessoraNetworkConfig><VirtualNetworks>";
    for (int i = 0; i < depth; ++i)
        text += "<a>";
    for (int i = 0; i < depth; ++i)
        text += "</a>";
    return text + "</VirtualNetworks></VessoraNetworkConfig>";
}

// A free function, because the case table's lambdas have no fixture to call. It also checks that
// the whole size was accepted.
void WriteFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(data.size(), file.write(data));
}

TEST_P(TroubledFile, IsRefusedAsItShould)
{
    const TroubleCase& c = GetParam();
    const QString file = path("network.xml");
    c.make(file);
    const QFileInfo before(file);
    // Only a regular file is read here: opening a FIFO that nobody writes to would block the
    // parent.
    const QByteArray content = before.isFile() ? ReadAll(file) : QByteArray();
    inMode(VAM_HUB, [&](Checks& check) {
        CVessoraNetworkConfig config;
        bool created = true;
        // After a move aside the defaults are in use, so the call reports success; otherwise the
        // case's own code comes through.
        check.equal(c.movedAside ? 0 : c.result, VsoNet::InitNetworkConfig(&config, &created), "init");
        check.equal(c.movedAside, created, "created");
        check.logged(c.logged);
        if (!c.movedAside)
            check.logged("cannot be read");
    });
    if (c.movedAside) {
        ASSERT_EQ(1, backups().size());
        if (!content.isEmpty()) {
            EXPECT_EQ(content, ReadAll(path(backups().first().toUtf8().constData())));
        }
        EXPECT_EQ(0, XmlLint(file));
    } else {
        EXPECT_TRUE(backups().isEmpty());
        // A new object is needed, as QFileInfo caches what it has read and `before` would keep its
        // old answers.
        const QFileInfo after(file);
        EXPECT_EQ(before.isFile(), after.isFile());
        EXPECT_EQ(before.isDir(), after.isDir());
        if (before.isFile() && ::geteuid() != 0) {
            EXPECT_EQ(content, ReadAll(file));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, TroubledFile,
    ::testing::Values(
        TroubleCase{"Directory", [](const QString& f) { QDir().mkpath(f); }, static_cast<int>(VSO_ERR_READ_XML_CONTENT),
                    false, "VSO_ERR_READ_XML_CONTENT"},
        TroubleCase{"Fifo", [](const QString& f) { ::mkfifo(QFile::encodeName(f).constData(), 0600); },
                    static_cast<int>(VSO_ERR_READ_XML_CONTENT), false, "VSO_ERR_READ_XML_CONTENT"},
        TroubleCase{"NestedTooDeep", [](const QString& f) { WriteFile(f, Nested(100000)); }, 0, true,
                    "Error: elements nested deeper than 64 levels, line: 1."},
        // The pre-scan reads the document type as the parser does: a quote in its comment hides nothing.
        TroubleCase{"NestedBehindTheDocumentType",
                    [](const QString& f) {
                        WriteFile(f, "<!DOCTYPE r [<!-- it's a comment -->]>\n" + Nested(100000));
                    },
                    0, true, "Error: elements nested deeper than 64 levels, line: 2."},
        TroubleCase{"TooLarge",
                    [](const QString& f) {
                        // The filler alone is 17825792 bytes, over the limit of 16777216. It sits
                        // in a comment, so nothing else about the document gives a reason to
                        // refuse it.
                        WriteFile(f, "<VessoraNetworkConfig><VirtualNetworks/><!--" +
                                         QByteArray(17 * 1024 * 1024, 'x') + "--></VessoraNetworkConfig>");
                    },
                    0, true, "Error: the document is larger than 16777216 bytes."},
        // Attribute defaults would cost the DOM gigabytes: refused before it, the file kept.
        TroubleCase{"AttributeList",
                    [](const QString& f) {
                        WriteFile(f, "<!DOCTYPE r [\n<!ATTLIST e a CDATA \"v\">]><VessoraNetworkConfig>" +
                                         QByteArray("<e/>").repeated(1000) + "</VessoraNetworkConfig>");
                    },
                    0, true, "Error: the document type declares an attribute list, line: 2."}),
    [](const ::testing::TestParamInfo<TroubleCase>& info) { return std::string(info.param.name); });

// Run as a user without the right to read it (root drops to nobody in the child).
TEST_F(Lifecycle, FileTheUserMayNotReadIsLeftAsItIs)
{
    const QString file = path("network.xml");
    const QByteArray rich = ReadAll(DataFile("network_rich.xml"));
    write("network.xml", rich);
    const QByteArray dir = QFile::encodeName(m_dir.path());
    const bool root = ::geteuid() == 0;
    if (root) {
        // The folder is the reader's own, so only the file's mode stands in the way.
        ASSERT_EQ(0, ::chown(dir.constData(), 65534, 65534));
        ASSERT_EQ(0, ::chown(QFile::encodeName(file).constData(), 65534, 65534));
    }
    // Mode 0 denies the owner as well, so owning the file does not help the reader.
    ASSERT_EQ(0, ::chmod(QFile::encodeName(file).constData(), 0));
    if (!root) {
        // Tries a real open, since a process with the right capability reads the file whatever its
        // mode. The case would then prove nothing and is skipped.
        const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            GTEST_SKIP() << "this user reads files of mode 000 (a capability overrides the mode)";
        }
    }
    inMode(VAM_HUB, [&](Checks& check) {
        // The group goes first: once the user is no longer root, the process may not change its
        // group. Only the child gives up its rights, so the parent can still restore the mode.
        if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            check.that(false, "cannot drop to nobody");
            return;
        }
        CVessoraNetworkConfig config;
        bool created = true;
        check.equal(static_cast<int>(VSO_ERR_ACCESS_DENIED), VsoNet::InitNetworkConfig(&config, &created), "init");
        check.that(!created, "nothing created");
        check.logged("(0x80000005 : VSO_ERR_ACCESS_DENIED  ): Failed to load network configuration file " +
                     file.toStdString() + ". Error: cannot read XML file");
        check.logged("cannot be read (VSO_ERR_ACCESS_DENIED 0x80000005); it is left as it is.");
        check.equal(static_cast<int>(VSO_ERR_ACCESS_DENIED), readNetworkConfig(&config), "read");
    });
    ::chmod(QFile::encodeName(file).constData(), 0600);
    // Readable again only after the chmod just above.
    EXPECT_EQ(rich, ReadAll(file));
    EXPECT_TRUE(backups().isEmpty());
    // The pattern would also show a renamed or temporary copy beside the file, yet passes over
    // logs written to the same folder.
    EXPECT_EQ(QStringList{QStringLiteral("network.xml")}, QDir(m_dir.path()).entryList({QStringLiteral("*.xml*")}, QDir::Files));
}

// One value out of range costs that value, not the user's networks.
TEST_F(Lifecycle, ValueOutOfRangeLeavesTheRestOfTheFile)
{
    QByteArray rich = ReadAll(DataFile("network_rich.xml"));
    const QByteArray tag = "<VLANTag>4095</VLANTag>";
    // Without this, a changed data file would make the replacement do nothing and the test would
    // check an intact file.
    ASSERT_TRUE(rich.contains(tag));
    // 65536 is one more than 16 bits can hold.
    rich.replace(tag, "<VLANTag>65536</VLANTag>");
    write("network.xml", rich);
    inMode(VAM_HUB, [&](Checks& check) {
        CVessoraNetworkConfig config;
        bool created = true;
        check.equal(0, VsoNet::InitNetworkConfig(&config, &created), "init");
        check.that(!created, "not created");
        const QList<CVirtualNetwork*>& networks = config.getVirtualNetworks()->m_lstVirtualNetwork;
        check.equal(2, networks.size(), "both networks");
        // A failed check does not end the scenario, so the size is tested again before indexing.
        if (networks.size() == 2) {
            check.equal(65535, static_cast<int>(networks[1]->getVLANTag()), "the refused tag's default");
            check.equal(QStringLiteral("Shared Networking & more <x>"), networks[0]->getDescription(), "the rest");
        }
        check.logged("Error in class 'CVirtualNetwork': tag 'VLANTag' value '65536' is out of range");
    });
    // Loading does not write the corrected value back: the file still says 65536.
    EXPECT_EQ(rich, ReadAll(path("network.xml")));
    EXPECT_TRUE(backups().isEmpty());
}

// The writer never leaves a file the reader would refuse.
TEST_F(Lifecycle, ConfigurationTooLargeToReadIsNotWritten)
{
    const QByteArray rich = ReadAll(DataFile("network_rich.xml"));
    write("network.xml", rich);
    inMode(VAM_HUB, [&](Checks& check) {
        CVessoraNetworkConfig config;
        check.equal(0, readNetworkConfig(&config), "read");
        // Nine times 1024 * 1024 is 9437184 characters, below the limit as a count. Each takes two
        // bytes in UTF-8, so 18874368 bytes result, and the refusal shows that bytes are counted.
        config.getVirtualNetworks()->m_lstVirtualNetwork.first()->setDescription(
            QString(17 * 1024 * 1024, QChar(0x00E9)).left(9 * 1024 * 1024));  // 18 MiB as UTF-8
        check.equal(static_cast<int>(VSO_ERR_XML_WRITE_FILE), VsoNet::WriteNetworkConfig(&config), "write");
        check.logged("Error: the document is larger than 16777216 bytes.");
    });
    // The refused write must leave the earlier file whole, not cut short or emptied.
    EXPECT_EQ(rich, ReadAll(path("network.xml")));
}

// Only the hub's file exists while the process runs in a station mode. Without a mode argument the
// lookups use the process's own file name and fail; with VAM_HUB the same call reads the other
// file.
TEST_F(Lifecycle, ReadOfAnotherModeAndOfAMissingFile)
{
    write("network.xml", ReadAll(DataFile("network_rich.xml")));
    inMode(VAM_STATION_WIN_LIN, [&](Checks& check) {
        CVessoraNetworkConfig config;
        check.equal(VSO_ERR_FILE_NOT_FOUND, readNetworkConfig(&config), "current file missing");
        check.logged("ReadNetworkConfig: failed to read networking configuration: file " +
                     path("network.station.xml").toStdString() + " doesn't exist");
        check.that(!networkConfigExists(), "does not exist");
        check.equal(0, readNetworkConfig(&config, VAM_HUB), "hub file");
        check.equal(2, config.getVirtualNetworks()->m_lstVirtualNetwork.size(), "networks read");
        // The old location is only a source for the editions that moved away from it.
        check.equal(VSO_ERR_FILE_NOT_FOUND, tryToRecoverNetworkConfig(&config), "no recovery in this mode");
    });
}

} // namespace
