#pragma once
// The host's network configuration file: its virtual networks (bridged or
// host-only) and the container section.
#include "CDXNetworkConfig.h"
#include "CDXVirtualNetwork.h"
#include "CHostOnlyNetwork.h"
#include "ModelNode.h"

class CVirtualNetwork : public vso::model::Node<CVirtualNetwork> {
    VSO_MODEL_CLASS(CVirtualNetwork)
    VSO_CHILD(CHostOnlyNetwork, HostOnlyNetwork)
    VSO_CHILD(CDXVirtualNetwork, DXVirtualNetwork)
    VSO_VALUE(QString, Uuid, m_qsUuid)
    VSO_VALUE(QString, NetworkID, m_qsNetworkID)
    VSO_VALUE(QString, Description, m_qsDescription)
    VSO_VALUE(bool, Enabled, m_bEnabled)
    // 0 bridged (BoundCardMac, VLANTag), 1 host-only (HostOnlyNetwork).
    VSO_VALUE(qint32, NetworkType, m_iNetworkType)
    VSO_VALUE(QString, BoundCardMac, m_qsBoundCardMac)
    // 65535 stands for no VLAN.
    VSO_VALUE(quint16, VLANTag, m_uVLANTag)
};

// Users walk and append to m_lstVirtualNetwork, which owns them.
class CVirtualNetworks : public vso::model::Node<CVirtualNetworks> {
    VSO_MODEL_CLASS(CVirtualNetworks)
    VSO_CHILDREN(CVirtualNetwork, VirtualNetwork)
};

class CVessoraNetworkConfig : public vso::model::Node<CVessoraNetworkConfig> {
    VSO_MODEL_CLASS(CVessoraNetworkConfig)
    VSO_CHILD(CVirtualNetworks, VirtualNetworks)
    VSO_CHILD(CDXNetworkConfig, DXNetworkConfig)
};
