// The report's host description of a fixture host: what the tree holds is what
// the HostInfo text lists.
#include "CReporter.h"
#include "support/SysfsTree.h"

#include <QDomDocument>
#include <QProcess>

#include <gtest/gtest.h>

#include <sys/statvfs.h>

namespace {

// Builds a small host tree, lets CReporter::CollectHostInfo() describe it, and compares the parsed
// XML with what was put in. The tree has to be complete before that call, since the description is
// made there. Texts() returns one entry per matching element, in document order; a missing child
// gives an empty string, so the entries still line up with the elements.
QStringList Texts(const QDomDocument& doc, const QString& element, const QString& child)
{
    QStringList out;
    const QDomNodeList nodes = doc.elementsByTagName(element);
    for (int i = 0; i < nodes.size(); ++i)
        out.append(nodes.at(i).firstChildElement(child).text());
    return out;
}

TEST(ReportHostFixture, HostInfoListsWhatTheHostHolds)
{
    testsupport::SysfsTree t;
    testsupport::AddUsbHost(t);
    t.Mkdir("sys/class/parport/parport0");
    t.Write("dev/lp0", "");
    // One disk with two partitions, the first mounted; a loop device beside it.
    t.Write("sys/block/sda/size", "32768\n");
    t.Mkdir("sys/block/sda/device");
    t.Write("sys/block/sda/sda1/partition", "1\n");
    t.Write("sys/block/sda/sda2/partition", "2\n");
    t.Link("sys/dev/block/8:1", "../../block/sda/sda1");
    t.Link("sys/dev/block/8:2", "../../block/sda/sda2");
    // Unlike sda, loop0 gets no device folder, and only sda is expected in the HardDisk list.
    t.Write("sys/block/loop0/size", "32768\n");
    for (const char* disk : {"dev/sda", "dev/loop0"}) {
        const std::string path = t.Path(disk);
        // 32768 sectors of 512 bytes make 16 MiB, in step with the size files above.
        t.Write(disk, std::string(32768 * 512, '\0'));
        QProcess sfdisk;
        sfdisk.start("/usr/sbin/sfdisk", {"--quiet", QString::fromStdString(path)});
        ASSERT_TRUE(sfdisk.waitForStarted());
        sfdisk.write("label: dos\nstart=2048, size=4096, type=83\nstart=8192, size=4096, type=83\n");
        // sfdisk reads its script until the end of input, so without this it would keep waiting.
        sfdisk.closeWriteChannel();
        ASSERT_TRUE(sfdisk.waitForFinished() && sfdisk.exitCode() == 0);
    }
    const std::string mnt = t.Path("mnt");
    t.Mkdir("mnt");
    // 8:1 ties this mount to sda1 through the link under sys/dev/block. Nothing mounts 8:2, so the
    // second partition is expected to report -1 as its free size.
    t.Write("proc/self/mountinfo", "30 1 8:1 / " + mnt + " rw - ext4 /dev/sda1 rw\n");

    QDomDocument doc;
    ASSERT_TRUE(doc.setContent(CReporter::CollectHostInfo()));

    const QString usb1 = QString::fromStdString(t.Path("sys/bus/usb/devices/usb1"));
    const QString hub2 = QString::fromStdString(t.Path("sys/bus/usb/devices/1-2"));
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((QStringList{hub2 + "@3@|ffef|5678|high|--|Empty", usb1 + "@1@|046d|c31c|low|KM|Empty",
                           usb1 + "@4@|fffe|0001|unknown|PR|Empty"}),
              Texts(doc, "UsbDevice", "Uuid"));
    EXPECT_EQ(QStringList{"Parallel Port 1 (LPT1)"}, Texts(doc, "ParallelPort", "Name"));
    EXPECT_EQ(QStringList{QString::fromStdString(t.Path("dev/sda"))}, Texts(doc, "HardDisk", "Uuid"));

    const QString sda = QString::fromStdString(t.Path("dev/sda"));
    EXPECT_EQ((QStringList{sda + ":1", sda + ":2"}), Texts(doc, "Partition", "SystemName"));
    const QStringList free = Texts(doc, "Partition", "FreeSize");
    ASSERT_EQ(2, free.size());
    struct statvfs st;
    ASSERT_EQ(0, statvfs(mnt.c_str(), &st));
    // Others write to the same volume meanwhile: the same order of size is enough.
    EXPECT_NEAR(static_cast<double>(st.f_bavail) * st.f_frsize, free[0].toDouble(), 64.0 * 1048576);
    EXPECT_EQ("-1", free[1].toStdString());
    EXPECT_EQ("0", doc.elementsByTagName("MaxVmNetAdapters").at(0).toElement().text().toStdString());
}

} // namespace
