#include "SoundDevices.h"

#include "platform/hostroot/HostRoot.h"
#include "platform/os/TextFile.h"

#include <QByteArray>
#include <string>

namespace {

// Lines "CC-DD: id : name : playback N : capture N" (the first field holds
// "CC-DD: id", as its colon has no blank before it); the direction fields are
// present only for the directions the device has.
QStringList PcmDeviceNames(bool capture)
{
    QStringList names;
    std::string text;
    if (!platform::ReadTextFile(platform::HostPath("/proc/asound/pcm"), &text, 1 << 20))
        return names;
    const QString wanted = capture ? QStringLiteral("capture") : QStringLiteral("playback");
    for (const QByteArray& raw : QByteArray(text.data(), static_cast<qsizetype>(text.size())).split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        const QStringList fields = line.split(QStringLiteral(" : "));
        if (fields.size() < 2)
            continue;
        bool has = false;
        for (int i = 2; i < fields.size(); ++i)
            has = has || fields[i].trimmed().startsWith(wanted);
        if (has)
            names.append(fields[1].trimmed());
    }
    return names;
}

} // namespace

void EnumSoundDevices(QList<SoundDevInfo>* list, bool capture)
{
    list->clear();
    int counter = 0;
    for (const QString& name : PcmDeviceNames(capture)) {
        SoundDevInfo info;
        info.index = counter++;
        info.name = name;
        list->append(info);
    }
    SoundDevInfo def;
    def.index = -1;
    def.name = QStringLiteral("Default");
    def.isNullDevice = list->isEmpty();
    list->prepend(def);
    SoundDevInfo null;
    null.index = counter;
    null.name = QStringLiteral("Null device");
    null.isNullDevice = true;
    list->append(null);
}

void GetSoundOutputDevices(QList<SoundDevInfo>* list) { EnumSoundDevices(list, false); }
void GetSoundInputDevices(QList<SoundDevInfo>* list) { EnumSoundDevices(list, true); }
