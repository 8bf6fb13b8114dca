#pragma once
// Network adapter of a virtual machine (element NetworkAdapter) with its packet
// filter (PktFilter) and the filter's allowed IPv4 sources (AllowedIPv4Src).
// The network configuration service finds the host adapter a VM adapter uses
// from EmulatedType, Index, BoundAdapterIndex, BoundAdapterName and VirtualNetworkID.
#include "CVmDevice.h"

class QFile;

// Allowed IPv4 source addresses, one Ip element each. Not a device: its change
// signal carries an empty object id.
class AllowedIPv4Src : public vso::model::Node<AllowedIPv4Src, CBaseNodeSignals> {
    Q_OBJECT
    VSO_MODEL_CLASS(AllowedIPv4Src)
    VSO_SIGNAL_LIST(Ip, m_lstIp)
public:
    QString getObjectId() const { return QString(); }
    QList<QObject*> getSelfAndChildren() { return {this}; }
    QList<QObject*> asList() { return {this}; }
    void copyUnwrittenFrom(const AllowedIPv4Src&) {}
    bool sameAs(const AllowedIPv4Src& other) const { return m_lstIp == other.m_lstIp; }

Q_SIGNALS:
    void signalIpChanged(QList<QString> value, QString object_id = QString());

private Q_SLOTS:
    void slotChangeIp(QList<QString> value) { setIp(value); }
};

// Packet filter of an adapter: three switches and one allowed-source list.
class CNetPktFilter : public vso::model::Node<CNetPktFilter, CBaseNodeSignals> {
    Q_OBJECT
    VSO_MODEL_CLASS(CNetPktFilter)
    VSO_SIGNAL_VALUE(bool, PreventPromisc, m_bPreventPromisc)
    VSO_SIGNAL_VALUE(bool, PreventMacSpoof, m_bPreventMacSpoof)
    VSO_SIGNAL_VALUE(bool, PreventIpSpoof, m_bPreventIpSpoof)
    // getAllowedIPv4Src: the first list or null; setAllowedIPv4Src deletes the
    // lists held and takes ownership of its argument (none for null).
    VSO_CHILD(AllowedIPv4Src, AllowedIPv4Src)
public:
    QString getObjectId() const { return QString(); }
    // The filter, then its allowed-source lists.
    QList<QObject*> getSelfAndChildren();
    void copyUnwrittenFrom(const CNetPktFilter&) {}
    bool sameAs(const CNetPktFilter& other) const;

Q_SIGNALS:
    void signalPreventPromiscChanged(bool value, QString object_id = QString());
    void signalPreventMacSpoofChanged(bool value, QString object_id = QString());
    void signalPreventIpSpoofChanged(bool value, QString object_id = QString());

private Q_SLOTS:
    void slotChangePreventPromisc(bool value) { setPreventPromisc(value); }
    void slotChangePreventMacSpoof(bool value) { setPreventMacSpoof(value); }
    void slotChangePreventIpSpoof(bool value) { setPreventIpSpoof(value); }
};

class CVmGenericNetworkAdapter : public vso::model::Node<CVmGenericNetworkAdapter, CVmClusteredDevice> {
    Q_OBJECT
    VSO_MODEL_CLASS(CVmGenericNetworkAdapter)
    // getPktFilter: the first filter or null; setPktFilter deletes the filters
    // held and takes ownership of its argument (none for null).
    VSO_CHILD(CNetPktFilter, PktFilter)
    VSO_SIGNAL_VALUE(int, BoundAdapterIndex, m_iBoundAdapterIndex)
    VSO_SIGNAL_VALUE(QString, BoundAdapterName, m_qsBoundAdapterName)
    VSO_SIGNAL_VALUE(QString, MacAddress, m_qsMacAddress)
    VSO_SIGNAL_VALUE(bool, Router, m_bRouter)
    VSO_SIGNAL_VALUE(bool, DHCPUseHostMac, m_bDHCPUseHostMac)
    VSO_SIGNAL_VALUE(bool, ForceHostMacAddress, m_bForceHostMacAddress)
    VSO_SIGNAL_VALUE(QString, VirtualNetworkID, m_qsVirtualNetworkID)
    VSO_SIGNAL_VALUE(bool, StaticAddress, m_bStaticAddress)
    VSO_SIGNAL_VALUE(bool, AutoApply, m_bAutoApply)
    VSO_SIGNAL_LIST(NetAddresses, m_lstNetAddresses)
    VSO_SIGNAL_VALUE(bool, ConfigureWithDhcp, m_bConfigureWithDhcp)
    VSO_SIGNAL_VALUE(QString, DefaultGateway, m_qsDefaultGateway)
    VSO_SIGNAL_LIST(DnsIPAddresses, m_lstDnsIPAddresses)
    VSO_SIGNAL_LIST(SearchDomains, m_lstSearchDomains)
public:
    VSO_DEVICE_TYPE getDeviceType() const override { return VSO_DEV_NET_ADAPTER; }
    // Clustered-device equality, then the bound adapter's index and name, MAC, Router, DHCPUseHostMac.
    virtual bool operator==(const CVmGenericNetworkAdapter& other) const;
    // A read ends with the DHCP rule: static addresses switch ConfigureWithDhcp off.
    int fromXmlElement(QDomElement* element, const QString& tag) override;
    // The adapter, then each filter with the nodes below it.
    QList<QObject*> getSelfAndChildren();
    void copyUnwrittenFrom(const CVmDevice& other) override;
    // Every property and the filter.
    bool sameAs(const CVmGenericNetworkAdapter& other) const;

Q_SIGNALS:
    void signalBoundAdapterIndexChanged(int value, QString object_id = QString());
    void signalBoundAdapterNameChanged(QString value, QString object_id = QString());
    void signalMacAddressChanged(QString value, QString object_id = QString());
    void signalRouterChanged(bool value, QString object_id = QString());
    void signalDHCPUseHostMacChanged(bool value, QString object_id = QString());
    void signalForceHostMacAddressChanged(bool value, QString object_id = QString());
    void signalVirtualNetworkIDChanged(QString value, QString object_id = QString());
    void signalStaticAddressChanged(bool value, QString object_id = QString());
    void signalAutoApplyChanged(bool value, QString object_id = QString());
    void signalNetAddressesChanged(QList<QString> value, QString object_id = QString());
    void signalConfigureWithDhcpChanged(bool value, QString object_id = QString());
    void signalDefaultGatewayChanged(QString value, QString object_id = QString());
    void signalDnsIPAddressesChanged(QList<QString> value, QString object_id = QString());
    void signalSearchDomainsChanged(QList<QString> value, QString object_id = QString());

private Q_SLOTS:
    void slotChangeBoundAdapterIndex(int value) { setBoundAdapterIndex(value); }
    void slotChangeBoundAdapterName(QString value) { setBoundAdapterName(value); }
    void slotChangeMacAddress(QString value) { setMacAddress(value); }
    void slotChangeRouter(bool value) { setRouter(value); }
    void slotChangeDHCPUseHostMac(bool value) { setDHCPUseHostMac(value); }
    void slotChangeForceHostMacAddress(bool value) { setForceHostMacAddress(value); }
    void slotChangeVirtualNetworkID(QString value) { setVirtualNetworkID(value); }
    void slotChangeStaticAddress(bool value) { setStaticAddress(value); }
    void slotChangeAutoApply(bool value) { setAutoApply(value); }
    void slotChangeNetAddresses(QList<QString> value) { setNetAddresses(value); }
    void slotChangeConfigureWithDhcp(bool value) { setConfigureWithDhcp(value); }
    void slotChangeDefaultGateway(QString value) { setDefaultGateway(value); }
    void slotChangeDnsIPAddresses(QList<QString> value) { setDnsIPAddresses(value); }
    void slotChangeSearchDomains(QList<QString> value) { setSearchDomains(value); }
};
