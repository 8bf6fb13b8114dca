#pragma once
// What the kernel knows of a connected TCP socket's outgoing bytes.
#include <cstdint>

struct SocketSendState {
    uint64_t acked = 0;   // bytes the peer has acknowledged since the connection began
    int64_t pending = 0;  // bytes written but not yet acknowledged (sent or not)
};

// False when `fd` is no TCP socket (or the kernel does not say).
bool ReadSocketSendState(int fd, SocketSendState* state);
