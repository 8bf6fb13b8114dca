/*
 * Declares two model nodes: the settings node keeps the adapter limit as a plain value and the
 * global network as a one-child list whose setter ignores null.
 */
#pragma once
// The networking limits of the host and its global network settings.
#include "HwFields.h"
#include "ModelNode.h"

class CHwGlobalNetwork : public vso::model::Node<CHwGlobalNetwork> {
    VSO_MODEL_CLASS(CHwGlobalNetwork)
    VSO_VALUE(QString, HostName, m_qsHostName)
    VSO_VALUE(QString, DefaultGateway, m_qsDefaultGateway)
    VSO_VALUES(QString, DnsIPAddress)
    VSO_VALUES(QString, SearchDomain)
};

class CHwNetworkSettings : public vso::model::Node<CHwNetworkSettings> {
    VSO_MODEL_CLASS(CHwNetworkSettings)
    VSO_VALUE(quint32, MaxVmNetAdapters, m_uMaxVmNetAdapters)
    VSO_HW_CHILD(CHwGlobalNetwork, GlobalNetwork)
};
