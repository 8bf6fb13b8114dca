#include "CDXNetworkConfig.h"

#include "NetModelFields.h"

using vso::net::U16;

VSO_MODEL_TABLE(CVLANTagsList, "VLANTagsList", VSO_NET_REPEATED(U16, VLANTag))

VSO_MODEL_TABLE(CIPAddressList, "IPAddressList", VSO_REPEATED(IPAddress))

// A required list emptied through its setter is still written, as a default
// element, so that a saved file always loads again.
VSO_MODEL_TABLE(CVLANMapping, "VLANMapping",
                VSO_FIELD(InterfaceName).required(),
                VSO_OPEN_LIST(VLANTagsList).required().initialItems(1).defaultWhenEmpty())

VSO_MODEL_TABLE(CIPAddressMapping, "IPAddressMapping",
                VSO_FIELD(InterfaceName).required(),
                VSO_OPEN_LIST(IPAddressList).required().initialItems(1).defaultWhenEmpty())

VSO_MODEL_TABLE(CVLANList, "VLANList", VSO_OPEN_LIST(VLANMapping))

VSO_MODEL_TABLE(CIPAddressMappingList, "IPAddressMappingList", VSO_OPEN_LIST(IPAddressMapping))

VSO_MODEL_TABLE(CDXNetworkConfig, "DXNetworkConfig",
                VSO_OPEN_LIST(VLANList).required().initialItems(1).defaultWhenEmpty(),
                VSO_OPEN_LIST(IPAddressMappingList).required().initialItems(1).defaultWhenEmpty())
