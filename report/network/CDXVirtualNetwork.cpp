/*
 * Ties a container bridge to its DXVirtualNetwork element; both names are required, the slave list
 * is not.
 */
#include "CDXVirtualNetwork.h"

VSO_MODEL_TABLE(CSlaveInterfaces, "SlaveInterfaces", VSO_REPEATED(InterfaceName))

VSO_MODEL_TABLE(CDXVirtualNetwork, "DXVirtualNetwork",
                VSO_FIELD(BridgeName).required(),
                VSO_FIELD(MasterInterface).required(),
                VSO_OPEN_LIST(SlaveInterfaces))
