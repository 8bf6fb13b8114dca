// Hands one file to the program's XML road ("road": vso::xml::SetContent on
// the open file, as a model load does) or to QDom alone ("dom"), in a process of
// its own, so the caller can read back what that one parse cost.
// Prints "accepted N" (N: nodes of the DOM's tree) or "refused LINE MESSAGE",
// then "peak KB": the high-water mark of this program alone (the rusage of a
// forked child still holds its parent's pages from before the exec).
#include "XmlBounds.h"

#include <QDomDocument>
#include <QFile>

#include <cstdio>
#include <fstream>
#include <string>
#include <cstring>

namespace {

long long CountNodes(const QDomNode& node)
{
    long long count = 0;
    for (QDomNode child = node.firstChild(); !child.isNull(); child = child.nextSibling())
        count += 1 + child.attributes().count() + CountNodes(child);
    return count;
}

long PeakKb()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || (std::strcmp(argv[1], "road") != 0 && std::strcmp(argv[1], "dom") != 0)) {
        std::fprintf(stderr, "usage: xml_road_probe road|dom FILE\n");
        return 2;
    }
    QFile file(QString::fromLocal8Bit(argv[2]));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "xml_road_probe: cannot open %s\n", argv[2]);
        return 2;
    }
    QDomDocument doc;
    QString message;
    int line = 0;
    bool accepted = false;
    if (std::strcmp(argv[1], "road") == 0) {
        accepted = vso::xml::SetContent(&doc, &file, &message, &line) == vso::xml::Content::WellFormed;
    } else {
        accepted = doc.setContent(file.readAll(), false, &message, &line);
    }
    if (accepted)
        std::printf("accepted %lld\n", CountNodes(doc));
    else
        std::printf("refused %d %s\n", line, message.toUtf8().constData());
    std::printf("peak %ld\n", PeakKb());
    return 0;
}
