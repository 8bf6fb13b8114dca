#pragma once
// Sound device of a virtual machine, element Sound: host output and mixer device.
#include "CVmDevice.h"

class QFile;

// Reports kind 12 (sound output), or 13 (sound mixer) once that kind is set; a
// mixer writes a DeviceType child so that it reads back as a mixer.
class CVmSoundDevice : public vso::model::Node<CVmSoundDevice, CVmDevice> {
    Q_OBJECT
    VSO_MODEL_CLASS(CVmSoundDevice)
    VSO_SIGNAL_VALUE(QString, OutputDevice, m_qsOutputDevice)
    VSO_SIGNAL_VALUE(QString, MixerDevice, m_qsMixerDevice)
public:
    VSO_DEVICE_TYPE getDeviceType() const override;
    // Device equality, then both host device names.
    virtual bool operator==(const CVmSoundDevice& other) const;
    QDomElement toXmlElement(QDomDocument* doc) const override;
    int fromXmlElement(QDomElement* element, const QString& tag) override;
    QList<QObject*> asList() { return {this}; }

Q_SIGNALS:
    void signalOutputDeviceChanged(QString value, QString object_id = QString());
    void signalMixerDeviceChanged(QString value, QString object_id = QString());

private Q_SLOTS:
    void slotChangeOutputDevice(QString value) { setOutputDevice(value); }
    void slotChangeMixerDevice(QString value) { setMixerDevice(value); }
};
