#pragma once
// Local RPC client library to the backup engine's message server, over a Unix
// domain stream socket in the engine runtime directory. Every message on the
// socket is one whole packet, framed by its own length word (bytes 4-7,
// little-endian, the 8-byte header included); a length below 8 or above
// kTellportMaxPacket ends the connection, since the stream cannot be resynced.
//
// The client entry points keep the contract callers rely on: RPCClientConnect
// calls the event callback once, on its own thread, with a fresh connection
// id when connected; delivers each received packet through the data callback
// (a block of its own that the receiver gives back with RPCFree); and returns
// only when the connection has ended (0) or could not be made (non-zero).
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace platform {

constexpr uint32_t kTellportMaxPacket = 16u * 1024u * 1024u;

// Result codes (Win32 RPC numbers).
constexpr uint32_t RPC_S_OK = 0;
constexpr uint32_t RPC_S_INVALID_STRING_BINDING = 1700;
constexpr uint32_t RPC_S_PROTSEQ_NOT_SUPPORTED = 1703;
constexpr uint32_t RPC_S_INVALID_ENDPOINT_FORMAT = 1706;
constexpr uint32_t RPC_S_SERVER_UNAVAILABLE = 1722;
constexpr uint32_t RPC_S_CALL_FAILED = 1726;
constexpr uint32_t RPC_S_INVALID_BINDING = 1702;

// The engine runtime directory: $VSO_ENGINE_RUNTIME_DIR, else
// $XDG_RUNTIME_DIR/vessora-engine, else TempDir()/vessora-engine-<uid>.
std::string EngineRuntimeDir();
// Creates the runtime directory (mode 0700) when missing and checks that it
// belongs to this user and is closed to others; false with errno otherwise.
bool PrepareEngineRuntimeDir(std::string* dir);
// Empty when the runtime directory is this user's and closed to others, or not
// there yet; else one phrase naming it and its owner or mode (for the line that
// says why no server can be had or watched).
std::string EngineRuntimeDirProblem();
// The socket path of an endpoint name; empty when the name is not a plain
// file name (empty, "." or "..", a '/', a NUL or longer than 100 bytes;
// errno EINVAL) or the path is longer than a socket address holds
// (ENAMETOOLONG, EndpointPathProblem says so).
std::string EndpointSocketPath(const std::string& endpoint);
// Empty when the endpoint's path in the runtime directory fits a socket
// address (sun_path: 107 bytes and the NUL); else one phrase naming the
// folder and the limit.
std::string EndpointPathProblem(const std::string& endpoint);

// An RPC binding: the socket it connects to, and the socket while connected.
struct TellportBinding;
using RPC_BINDING_HANDLE = TellportBinding*;

// "protseq:[endpoint]"; protocol sequences "ncalrpc" and "ncacn_np" (whose
// endpoint is "\pipe\<name>").
uint32_t RpcStringBindingCompose(const std::string& protocolSequence, const std::string& endpoint,
                                 std::string* binding);
uint32_t RpcBindingFromStringBinding(const std::string& binding, RPC_BINDING_HANDLE* handle);
// Ends a connection running on the binding (its RPCClientConnect returns)
// and frees the handle; the handle is null afterwards.
uint32_t RpcBindingFree(RPC_BINDING_HANDLE* handle);
// Shuts a running connection down without freeing the binding.
void RpcBindingCancel(RPC_BINDING_HANDLE handle);
// The socket path of a binding (for traces and tests).
std::string RpcBindingPath(RPC_BINDING_HANDLE handle);

struct TellportCallbacks {
  void (*onEvent)(uint32_t connectionId);
  void (*onData)(uint32_t connectionId, uint32_t byteCount, uint8_t* bytes);
};

// The server process a client of this process talks to: kAnyServer (the
// default) takes any server of this same user; 0 takes none (a connect fails
// without trying, as while the engine is not started yet); a process id takes
// only that process or one it started (followed up its parents). A server
// refused for that is remembered: TellportRefusedServer() gives its process
// id (0 when none was refused), and its socket is not asked again until
// another socket has the name or another process is expected. Connects do
// not block: a server whose queue is full is unavailable for now.
constexpr pid_t kAnyServer = -1;
void TellportExpectServer(pid_t process);
pid_t TellportRefusedServer();

uint32_t RPCClientInit();
uint32_t RPCClientConnect(RPC_BINDING_HANDLE binding, const TellportCallbacks* callbacks);
uint32_t RPCClientSend(RPC_BINDING_HANDLE binding, uint32_t connectionId, uint32_t byteCount, const uint8_t* bytes);
void RPCFree(uint8_t* bytes);

// Blocks delivered and not yet given back (tests check that none are lost).
int64_t TellportBlocksOutstanding();

// --- server side (the engine, and the stand-in engine of the tests) ---

// A listening socket for the endpoint, mode 0600 in the prepared runtime
// directory; -1 with errno. A name is one server's: while a live server
// listens on it, another is refused (EADDRINUSE); a stale socket of the same
// name (no listener) is replaced, never another file (EEXIST).
int TellportListen(const std::string& endpoint);
// Whether a live server listens on the endpoint's socket.
bool TellportServerListening(const std::string& endpoint);
// Closes a listener of TellportListen and removes its socket, before the
// close, so that the name is never taken over while it still listens.
void TellportUnlisten(int listener, const std::string& endpoint);
// Writes one whole packet; false when the peer has gone.
bool TellportWritePacket(int fd, const uint8_t* bytes, size_t count);
enum class ReadResult { Packet, Closed, BadLength };
// Reads one framed packet into `packet`.
ReadResult TellportReadPacket(int fd, std::vector<uint8_t>& packet, uint32_t cap = kTellportMaxPacket);

} // namespace platform
