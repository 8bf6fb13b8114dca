#pragma once
// The host's playback and capture devices, each list framed by a default entry
// and a null entry. On Linux the devices are the ALSA PCM devices of
// /proc/asound/pcm (under the host root).
#include <QList>
#include <QString>

struct SoundDevInfo {
    int index = 0;  // -1 for the default entry; the device count for the null entry
    QString name;
    bool isNullDevice = false;
};

void GetSoundOutputDevices(QList<SoundDevInfo>* list);
void GetSoundInputDevices(QList<SoundDevInfo>* list);
void EnumSoundDevices(QList<SoundDevInfo>* list, bool capture);
