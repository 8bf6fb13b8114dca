#pragma once
// The container section of the configuration: VLAN tags and IP addresses
// mapped to interfaces by name. Only loaded and saved.
#include "ModelNode.h"

class CVLANTagsList : public vso::model::Node<CVLANTagsList> {
    VSO_MODEL_CLASS(CVLANTagsList)
    VSO_VALUES(quint16, VLANTag)
};

class CIPAddressList : public vso::model::Node<CIPAddressList> {
    VSO_MODEL_CLASS(CIPAddressList)
    VSO_VALUES(QString, IPAddress)
};

class CVLANMapping : public vso::model::Node<CVLANMapping> {
    VSO_MODEL_CLASS(CVLANMapping)
    VSO_CHILD(CVLANTagsList, VLANTagsList)
    VSO_VALUE(QString, InterfaceName, m_qsInterfaceName)
};

class CIPAddressMapping : public vso::model::Node<CIPAddressMapping> {
    VSO_MODEL_CLASS(CIPAddressMapping)
    VSO_CHILD(CIPAddressList, IPAddressList)
    VSO_VALUE(QString, InterfaceName, m_qsInterfaceName)
};

// Users walk and append to m_lstVLANMapping, which owns them.
class CVLANList : public vso::model::Node<CVLANList> {
    VSO_MODEL_CLASS(CVLANList)
    VSO_CHILDREN(CVLANMapping, VLANMapping)
};

// Users walk and append to m_lstIPAddressMapping, which owns them.
class CIPAddressMappingList : public vso::model::Node<CIPAddressMappingList> {
    VSO_MODEL_CLASS(CIPAddressMappingList)
    VSO_CHILDREN(CIPAddressMapping, IPAddressMapping)
};

class CDXNetworkConfig : public vso::model::Node<CDXNetworkConfig> {
    VSO_MODEL_CLASS(CDXNetworkConfig)
    VSO_CHILD(CVLANList, VLANList)
    VSO_CHILD(CIPAddressMappingList, IPAddressMappingList)
};
