/*
 * Fills the state from two kernel queries, and only when both succeed, so a failure leaves it
 * untouched.
 */
#include "SocketSendState.h"

#include <cstddef>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

bool ReadSocketSendState(int fd, SocketSendState* state)
{
    struct tcp_info info {};
    socklen_t size = sizeof info;
    // The kernel reports how much it filled in; an older one may stop before tcpi_bytes_acked.
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0
        || size < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
        return false;
    int pending = 0;
    if (ioctl(fd, SIOCOUTQ, &pending) != 0)
        return false;
    state->acked = info.tcpi_bytes_acked;
    state->pending = pending;
    return true;
}
