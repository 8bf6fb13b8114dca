#pragma once
// Which host adapter carries a virtual network or a VM's network adapter: the
// caller's adapter list (VsoNet::makeBindableAdapterList) against the network
// configuration and the VM's adapter settings.
#include "CVmGenericNetworkAdapter.h"
#include "NetConfig.h"
#include "VsoNet.h"

using BindableAdapterPosition = QList<BindableAdapter>::const_iterator;

// The network a VM adapter uses: by its VirtualNetworkID when set, else by its
// emulation type (0 host-only, 1 shared; none for any other type).
CVirtualNetwork* findNetworkForVmAdapter(const CVessoraNetworkConfig* config, const CVmGenericNetworkAdapter* adapter);
// The first adapter of the list whose device Index is `index`.
CVmGenericNetworkAdapter* findVmAdapterByIndex(const QList<CVmGenericNetworkAdapter*>& adapters, int index);

namespace VsoNet {

// `*position` starts at the list's end and is set to the chosen record on success.
VSO_RESULT GetAdapterForNetwork(const QList<BindableAdapter>& list, const CVirtualNetwork* network,
                                BindableAdapterPosition* position);
VSO_RESULT GetAdapterForVM(const QList<BindableAdapter>& list, const CVessoraNetworkConfig* config,
                           const CVmGenericNetworkAdapter* adapter, BindableAdapterPosition* position);

} // namespace VsoNet
