#pragma once
// The host-only part of a virtual network: the host's and the DHCP server's
// addresses, the mask, the platform's virtual adapter, DHCP and NAT.
#include "CDHCPServer.h"
#include "CNATServer.h"
#include "ModelNode.h"

#include <QHostAddress>

class CVessoraAdapter : public vso::model::Node<CVessoraAdapter> {
    VSO_MODEL_CLASS(CVessoraAdapter)
    VSO_VALUE(bool, Enabled, m_bEnabled)
    VSO_VALUE(QString, Name, m_qsName)
    VSO_VALUE(quint32, VsoAdapterIndex, m_uVsoAdapterIndex)
};

class CHostOnlyNetwork : public vso::model::Node<CHostOnlyNetwork> {
    VSO_MODEL_CLASS(CHostOnlyNetwork)
    VSO_CHILD(CVessoraAdapter, VessoraAdapter)
    VSO_CHILD(CDHCPServer, DHCPServer)
    VSO_CHILD(CNATServer, NATServer)
    VSO_VALUE(QHostAddress, HostIPAddress, m_HostIPAddress)
    VSO_VALUE(QHostAddress, DhcpIPAddress, m_DhcpIPAddress)
    VSO_VALUE(QHostAddress, IPNetMask, m_IPNetMask)
};
