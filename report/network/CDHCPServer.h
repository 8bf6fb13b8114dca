#pragma once
// The DHCP service of a host-only network: its scope and fixed reservations.
#include "ModelNode.h"

#include <QHostAddress>

// One reservation: an address bound to a MAC address, optionally a host name.
class CIPReservation : public vso::model::Node<CIPReservation> {
    VSO_MODEL_CLASS(CIPReservation)
    VSO_VALUE(QString, HostName, m_qsHostName)
    VSO_VALUE(QHostAddress, IPAddress, m_IPAddress)
    VSO_VALUE(QString, MacAddress, m_qsMacAddress)
};

// The reservations; users walk and append to m_lstIPReservation, which owns them.
class CIPReservations : public vso::model::Node<CIPReservations> {
    VSO_MODEL_CLASS(CIPReservations)
    VSO_CHILDREN(CIPReservation, IPReservation)
};

class CDHCPServer : public vso::model::Node<CDHCPServer> {
    VSO_MODEL_CLASS(CDHCPServer)
    VSO_CHILD(CIPReservations, IPReservations)
    VSO_VALUE(bool, Enabled, m_bEnabled)
    VSO_VALUE(QHostAddress, IPScopeStart, m_IPScopeStart)
    VSO_VALUE(QHostAddress, IPScopeEnd, m_IPScopeEnd)
};
