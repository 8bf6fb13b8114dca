/*
 * Maps a network adapter, its packet filter and the filter's allowed addresses to XML, and
 * compares and lists them as a tree. A read of the adapter ends by reconciling ConfigureWithDhcp
 * with the static addresses; copyUnwrittenFrom afterwards puts back the source's flag when a
 * device is copied through its text. Two comparisons exist side by side: operator== looks at the
 * identifying properties, while sameAs adds the remaining settings and descends into the filters.
 */
#include "CVmGenericNetworkAdapter.h"

VSO_MODEL_TABLE(AllowedIPv4Src, "AllowedIPv4Src",
                vso::vm::SignalList<AllowedIPv4Src>("Ip", &AllowedIPv4Src::m_lstIp, &AllowedIPv4Src::setIp))

VSO_MODEL_TABLE(CNetPktFilter, "PktFilter",
                VSO_FIELD(PreventPromisc).required().byDefault(true),
                VSO_FIELD(PreventMacSpoof).required().byDefault(true),
                VSO_FIELD(PreventIpSpoof).required().byDefault(false),
                VSO_FIXED_LIST(AllowedIPv4Src, 1))

QList<QObject*> CNetPktFilter::getSelfAndChildren()
{
    // Each object precedes what it holds, and null entries are left out: a filter with one
    // allowed-source list gives two entries.
    QList<QObject*> list{this};
    for (AllowedIPv4Src* allowed : m_lstAllowedIPv4Src) {
        if (allowed != nullptr)
            list.append(allowed);
    }
    return list;
}

bool CNetPktFilter::sameAs(const CNetPktFilter& other) const
{
    // The sizes are compared before the loop, which indexes both lists with the same counter.
    if (m_bPreventPromisc != other.m_bPreventPromisc || m_bPreventMacSpoof != other.m_bPreventMacSpoof ||
        m_bPreventIpSpoof != other.m_bPreventIpSpoof ||
        m_lstAllowedIPv4Src.size() != other.m_lstAllowedIPv4Src.size())
        return false;
    for (qsizetype i = 0; i < m_lstAllowedIPv4Src.size(); ++i) {
        const AllowedIPv4Src* mine = m_lstAllowedIPv4Src[i];
        const AllowedIPv4Src* theirs = other.m_lstAllowedIPv4Src[i];
        // Two null entries count as equal, one null does not. The first test must stay first: it
        // guarantees that theirs is not null when mine is dereferenced.
        if ((mine == nullptr) != (theirs == nullptr) || (mine != nullptr && !mine->sameAs(*theirs)))
            return false;
    }
    return true;
}

// Some element names differ from the property they fill: AdapterNumber holds BoundAdapterIndex,
// AdapterName holds BoundAdapterName and MAC holds MacAddress. Renaming one would stop existing
// configurations from being read into that property.
VSO_MODEL_TABLE(CVmGenericNetworkAdapter, "NetworkAdapter",
                VSO_VM_INDEX.required(), VSO_VM_ENABLED.required(), VSO_VM_CONNECTED.required(),
                VSO_VM_EMULATED_TYPE.required().byDefault(2u), VSO_VM_SYSTEM_NAME.required(),
                VSO_VM_FRIENDLY_NAME.required(), VSO_VM_REMOTE.required(),
                VSO_FIELD_NAMED("AdapterNumber", BoundAdapterIndex).required(),
                VSO_FIELD_NAMED("AdapterName", BoundAdapterName).required(), VSO_FIELD_NAMED("MAC", MacAddress),
                VSO_FIELD(Router), VSO_FIELD(DHCPUseHostMac), VSO_FIELD(ForceHostMacAddress),
                VSO_FIELD(VirtualNetworkID), VSO_FIELD(StaticAddress), VSO_FIXED_LIST(PktFilter, 1),
                VSO_FIELD(AutoApply),
                vso::vm::SignalList<Self>("NetAddress", &Self::m_lstNetAddresses, &Self::setNetAddresses),
                VSO_FIELD(ConfigureWithDhcp), VSO_FIELD(DefaultGateway),
                vso::vm::SignalList<Self>("DnsIPAddress", &Self::m_lstDnsIPAddresses, &Self::setDnsIPAddresses),
                vso::vm::SignalList<Self>("SearchDomain", &Self::m_lstSearchDomains, &Self::setSearchDomains),
                VSO_VM_DESCRIPTION)

bool CVmGenericNetworkAdapter::operator==(const CVmGenericNetworkAdapter& other) const
{
    // Address lists, gateway, virtual network and filter stay out, so adapters that differ in
    // these alone still compare equal here; sameAs tells them apart.
    return CVmClusteredDevice::operator==(other) && m_iBoundAdapterIndex == other.m_iBoundAdapterIndex &&
           m_qsBoundAdapterName == other.m_qsBoundAdapterName && m_qsMacAddress == other.m_qsMacAddress &&
           m_bRouter == other.m_bRouter && m_bDHCPUseHostMac == other.m_bDHCPUseHostMac;
}

int CVmGenericNetworkAdapter::fromXmlElement(QDomElement* element, const QString& tag)
{
    const int result = ModelNodeBase::fromXmlElement(element, tag);
    if (result != 0)
        return result;
    // With the flag on and one NetAddress read, isEmpty() is false and the flag goes off; with no
    // address it stays on. A flag read as off stays off even without addresses. A failed read has
    // returned above and skips this rule.
    if (m_bConfigureWithDhcp)
        setConfigureWithDhcp(m_lstNetAddresses.isEmpty());
    return 0;
}

QList<QObject*> CVmGenericNetworkAdapter::getSelfAndChildren()
{
    // An adapter with one filter that holds one allowed-source list gives three entries, in that
    // order.
    QList<QObject*> list{this};
    for (CNetPktFilter* filter : m_lstPktFilter) {
        if (filter != nullptr)
            list += filter->getSelfAndChildren();
    }
    return list;
}

void CVmGenericNetworkAdapter::copyUnwrittenFrom(const CVmDevice& other)
{
    // Must run after the text has been read, since the read would switch the flag off again for a
    // source that has both DHCP and static addresses. For a source of another class the cast gives
    // null and the base part alone is copied.
    CVmClusteredDevice::copyUnwrittenFrom(other);
    // The DHCP rule of the read must not change what the source holds.
    if (const auto* adapter = qobject_cast<const CVmGenericNetworkAdapter*>(&other))
        setConfigureWithDhcp(adapter->getConfigureWithDhcp());
}

bool CVmGenericNetworkAdapter::sameAs(const CVmGenericNetworkAdapter& other) const
{
    // The base template takes its type from the argument, so it applies this class's operator==
    // and adds Index and Description. The tests here cover what that leaves out; a new property
    // belongs in one of the two. List order matters: the same addresses in another order differ.
    if (!CVmDevice::sameAs(other) || m_bForceHostMacAddress != other.m_bForceHostMacAddress ||
        m_qsVirtualNetworkID != other.m_qsVirtualNetworkID || m_bStaticAddress != other.m_bStaticAddress ||
        m_bAutoApply != other.m_bAutoApply || m_lstNetAddresses != other.m_lstNetAddresses ||
        m_bConfigureWithDhcp != other.m_bConfigureWithDhcp || m_qsDefaultGateway != other.m_qsDefaultGateway ||
        m_lstDnsIPAddresses != other.m_lstDnsIPAddresses || m_lstSearchDomains != other.m_lstSearchDomains ||
        m_lstPktFilter.size() != other.m_lstPktFilter.size())
        return false;
    // Filters are compared by position, under the same null rule as the allowed-source lists.
    for (qsizetype i = 0; i < m_lstPktFilter.size(); ++i) {
        const CNetPktFilter* mine = m_lstPktFilter[i];
        const CNetPktFilter* theirs = other.m_lstPktFilter[i];
        if ((mine == nullptr) != (theirs == nullptr) || (mine != nullptr && !mine->sameAs(*theirs)))
            return false;
    }
    return true;
}
