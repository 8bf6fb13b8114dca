#pragma once
// A container bridge carried by a virtual network: the bridge, its master and
// its enslaved interfaces. Only loaded and saved.
#include "ModelNode.h"

class CSlaveInterfaces : public vso::model::Node<CSlaveInterfaces> {
    VSO_MODEL_CLASS(CSlaveInterfaces)
    VSO_VALUES(QString, InterfaceName)
};

class CDXVirtualNetwork : public vso::model::Node<CDXVirtualNetwork> {
    VSO_MODEL_CLASS(CDXVirtualNetwork)
    VSO_CHILD(CSlaveInterfaces, SlaveInterfaces)
    VSO_VALUE(QString, BridgeName, m_qsBridgeName)
    VSO_VALUE(QString, MasterInterface, m_qsMasterInterface)
};
