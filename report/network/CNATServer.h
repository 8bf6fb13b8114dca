#pragma once
// The NAT service of a host-only network (shared networking) with its
// port-forwarding rules, kept apart for TCP and UDP.
#include "ModelNode.h"

#include <QHostAddress>

// One rule: an incoming port of the host forwarded to an address and port behind the NAT.
class CPortForwardEntry : public vso::model::Node<CPortForwardEntry> {
    VSO_MODEL_CLASS(CPortForwardEntry)
    VSO_VALUE(QString, RuleName, m_qsRuleName)
    VSO_VALUE(quint16, IncomingPort, m_uIncomingPort)
    VSO_VALUE(QHostAddress, RedirectIp, m_RedirectIp)
    VSO_VALUE(quint16, RedirectPort, m_uRedirectPort)
};

// The rules of one protocol; users walk and append to m_lstForwardEntry, which owns them.
class CTCPForwardsList : public vso::model::Node<CTCPForwardsList> {
    VSO_MODEL_CLASS(CTCPForwardsList)
    VSO_CHILDREN(CPortForwardEntry, ForwardEntry)
};

class CUDPForwardsList : public vso::model::Node<CUDPForwardsList> {
    VSO_MODEL_CLASS(CUDPForwardsList)
    VSO_CHILDREN(CPortForwardEntry, ForwardEntry)
};

class CPortForwarding : public vso::model::Node<CPortForwarding> {
    VSO_MODEL_CLASS(CPortForwarding)
    VSO_CHILD(CTCPForwardsList, TCP)
    VSO_CHILD(CUDPForwardsList, UDP)
};

class CNATServer : public vso::model::Node<CNATServer> {
    VSO_MODEL_CLASS(CNATServer)
    VSO_CHILD(CPortForwarding, PortForwarding)
    VSO_VALUE(bool, Enabled, m_bEnabled)
    VSO_VALUE(quint32, IdleConnectionTimeoutSecs, m_uIdleConnectionTimeoutSecs)
    VSO_VALUE(bool, UseIPFilter, m_bUseIPFilter)
};
