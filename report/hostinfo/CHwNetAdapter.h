#pragma once
// One host network adapter, element NetworkAdapter. It keeps a Name and a Uuid
// of its own beside the device's: its accessors override the device's.
#include "CHwGenericDevice.h"
#include "ModelNode.h"

class CHwNetAdapter : public vso::model::Node<CHwNetAdapter, CHwGenericDevice> {
    VSO_MODEL_CLASS(CHwNetAdapter)
    VSO_VALUE(QString, Name, m_qsAdapterName)
    VSO_VALUE(QString, Uuid, m_qsAdapterUuid)
    VSO_VALUE(qint32, Index, m_iIndex)
    VSO_VALUE(qint32, Type, m_iType)
    VSO_VALUE(bool, Enabled, m_bEnabled)
    VSO_VALUE(QString, MacAddress, m_qsMacAddress)
    VSO_VALUES(QString, NetAddress)
    VSO_VALUE(bool, ConfigureWithDhcp, m_bConfigureWithDhcp)
    VSO_VALUE(QString, DefaultGateway, m_qsDefaultGateway)
    VSO_VALUES(QString, DnsIPAddress)
    VSO_VALUES(QString, SearchDomain)
    VSO_VALUE(quint16, VLANTag, m_uVLANTag)

public:
    // The collector's adapter: Type 0 and ConfigureWithDhcp false until the caller changes them.
    CHwNetAdapter(VSO_DEVICE_TYPE type, const QString& name, const QString& uuid, qint32 index,
                  const QString& macAddress, quint16 vlanTag, bool enabled);

    VSO_DEVICE_TYPE getDeviceType() const override { return VSO_DEV_NET_ADAPTER; }
    // An adapter that lists addresses is not configured with DHCP.
    int fromXmlElement(QDomElement* element, const QString& tag) override;
};
