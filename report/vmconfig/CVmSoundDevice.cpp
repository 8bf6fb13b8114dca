/*
 * Stores a sound device as XML and reads it back, including whether it is an output or a mixer.
 * The field table covers the ordinary children, while the kind travels in a separate DeviceType
 * child that toXmlElement adds and fromXmlElement reads after the base class has filled the
 * fields. Only a mixer writes that child, so an element without it reads as an output.
 */
#include "CVmSoundDevice.h"

namespace {
const QString kDeviceTypeTag = QStringLiteral("DeviceType");
}

VSO_MODEL_TABLE(CVmSoundDevice, "Sound",
                VSO_VM_ENABLED.required(), VSO_VM_CONNECTED.required(), VSO_VM_EMULATED_TYPE.required(),
                VSO_VM_SYSTEM_NAME.required(), VSO_VM_FRIENDLY_NAME.required(), VSO_VM_REMOTE.required(),
                VSO_FIELD_NAMED("Output", OutputDevice).required(),
                VSO_FIELD_NAMED("Mixer", MixerDevice).writeIfNotEmpty(), VSO_VM_DESCRIPTION)

VSO_DEVICE_TYPE CVmSoundDevice::getDeviceType() const
{
    return m_iDeviceType == VSO_DEV_SOUND_MIXER ? VSO_DEV_SOUND_MIXER : VSO_DEV_SOUND_OUTPUT;
}

bool CVmSoundDevice::operator==(const CVmSoundDevice& other) const
{
    return CVmDevice::operator==(other) && m_qsOutputDevice == other.m_qsOutputDevice &&
           m_qsMixerDevice == other.m_qsMixerDevice;
}

QDomElement CVmSoundDevice::toXmlElement(QDomDocument* doc) const
{
    QDomElement element = ModelNodeBase::toXmlElement(doc);
    if (element.isNull() || getDeviceType() != VSO_DEV_SOUND_MIXER)
        return element;
    QDomElement type = doc->createElement(kDeviceTypeTag);
    type.appendChild(doc->createTextNode(QString::number(static_cast<qint32>(VSO_DEV_SOUND_MIXER))));
    // Without a DeviceDescription child the reference node is null, and Qt then inserts the new
    // element first.
    element.insertBefore(type, element.lastChildElement(QStringLiteral("DeviceDescription")));
    return element;
}

int CVmSoundDevice::fromXmlElement(QDomElement* element, const QString& tag)
{
    const int result = ModelNodeBase::fromXmlElement(element, tag);
    bool mixer = false;
    if (element != nullptr) {
        const QDomElement type = element->firstChildElement(kDeviceTypeTag);
        mixer = !type.isNull() && vso::vm::U32::fromText(type.text()) == VSO_DEV_SOUND_MIXER;
    }
    // When an object that was a mixer is read again from an output's element, its old kind must be
    // reset.
    if (mixer)
        setDeviceType(VSO_DEV_SOUND_MIXER);
    else if (m_iDeviceType == VSO_DEV_SOUND_MIXER)
        setDeviceType(VSO_DEV_SOUND_OUTPUT);
    return result;
}
