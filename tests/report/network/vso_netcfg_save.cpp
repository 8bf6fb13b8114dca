// Reads the hub's network configuration from the folder in VESSORA_CONFIG_DIR,
// gives its first network the description DESCRIPTION and saves it back the
// way the product does; with --read it only reads it. Exit code 0 when saved
// (or read); otherwise 1 and one line on standard error.
// Usage: vso_netcfg_save DESCRIPTION | vso_netcfg_save --read
#include "CVessoraNetworkConfig.h"
#include "NetConfig.h"
#include "VessoraDirs.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: vso_netcfg_save DESCRIPTION | vso_netcfg_save --read\n", stderr);
        return 1;
    }
    VessoraDirs::Init(VAM_HUB);
    CVessoraNetworkConfig config;
    const int read = readNetworkConfig(&config);
    if (read != 0 || config.getVirtualNetworks()->m_lstVirtualNetwork.isEmpty()) {
        std::fprintf(stderr, "vso_netcfg_save: no network configuration to change (%d)\n", read);
        return 1;
    }
    if (std::strcmp(argv[1], "--read") == 0)
        return 0;
    config.getVirtualNetworks()->m_lstVirtualNetwork.first()->setDescription(QString::fromUtf8(argv[1]));
    const int written = VsoNet::WriteNetworkConfig(&config);
    if (written != 0) {
        std::fprintf(stderr, "vso_netcfg_save: the save failed (%d)\n", written);
        return 1;
    }
    return 0;
}
