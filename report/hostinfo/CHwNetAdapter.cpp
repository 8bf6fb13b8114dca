/*
 * Maps a network adapter to the element NetworkAdapter and settles its DHCP flag against the
 * addresses read. The index goes under the lower-case name "index".
 */
#include "CHwNetAdapter.h"

#include "HwFields.h"
#include "Uuid.h"

namespace {
QString NewUuidText()
{
    return Uuid::createUuid().toString();
}
} // namespace

VSO_MODEL_TABLE(CHwNetAdapter, "NetworkAdapter",
                VSO_FIELD(Name).required(),
                VSO_FIELD(Uuid).required().byDefaultFrom(NewUuidText),
                vso::hw::Fields<Self>::value("index", &Self::getIndex, &Self::setIndex).required().byDefault(-1),
                VSO_HW_NUMBER_AS(vso::hw::FitEnum32, Type).required().byDefault(1),
                VSO_FIELD(Enabled).required(),
                VSO_FIELD(MacAddress),
                VSO_REPEATED(NetAddress),
                VSO_FIELD(ConfigureWithDhcp),
                VSO_FIELD(DefaultGateway),
                VSO_REPEATED(DnsIPAddress),
                VSO_REPEATED(SearchDomain),
                VSO_HW_NUMBER(VLANTag).byDefault(65535))

CHwNetAdapter::CHwNetAdapter(VSO_DEVICE_TYPE type, const QString& name, const QString& uuid, qint32 index,
                             const QString& macAddress, quint16 vlanTag, bool enabled)
    : CHwNetAdapter()
{
    // Kept in the device's field only: getDeviceType() is overridden and does not consult it.
    m_iDeviceType = type;
    // The device's own Name and Uuid are set as well, since the overriding setters below reach
    // only the adapter's.
    CHwGenericDevice::setName(name);
    CHwGenericDevice::setUuid(uuid);
    setName(name);
    setUuid(uuid);
    setIndex(index);
    setMacAddress(macAddress);
    setType(0);
    setEnabled(enabled);
    setConfigureWithDhcp(false);
    setVLANTag(vlanTag);
}

int CHwNetAdapter::fromXmlElement(QDomElement* element, const QString& tag)
{
    const int result = ModelNodeBase::fromXmlElement(element, tag);
    // Listed addresses outweigh the flag: true with one NetAddress becomes false, true with none
    // stays true. A false flag is not turned on.
    if (result == 0 && getConfigureWithDhcp())
        setConfigureWithDhcp(m_lstNetAddress.isEmpty());
    return result;
}
