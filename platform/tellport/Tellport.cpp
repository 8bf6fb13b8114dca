/*
 * Carries length-prefixed packets over Unix stream sockets between processes of one user, behind
 * calls shaped like Windows RPC. A client turns a binding string into a handle, and
 * RPCClientConnect then occupies its calling thread: it connects, checks who the peer is and hands
 * over packets until the connection ends. Meanwhile other threads may send or cancel on the same
 * handle. A server gets its listening descriptor from TellportListen. The expected server and the
 * last refusal are process-wide, while connection state sits in the reference-counted binding,
 * whose sendLock is taken before lock wherever both are held.
 */
#include "platform/tellport/Tellport.h"

#include "platform/folders/Folders.h"
#include "platform/process/ProcessInfo.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

// Blocks handed out by RPCClientConnect and not yet returned through RPCFree.
std::atomic<int64_t> g_outstanding{0};
std::atomic<uint32_t> g_nextConnection{0};
// kAnyServer skips the ancestry check, 0 refuses every connect before a socket is made, and
// another value must satisfy ProcessStartedBy.
std::atomic<pid_t> g_expectedServer{kAnyServer};
std::atomic<pid_t> g_refusedServer{0};
std::mutex g_refusedLock;
struct stat g_refusedSocket {};  // the socket file of the server refused last

// Little-endian whatever the host's order: bytes 10 01 00 00 give 0x110, or 272.
uint32_t readWord(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A relative or empty value counts as unset and leaves `out` alone, which is how EngineRuntimeDir
// keeps "/tmp" as its default.
bool absoluteEnv(const char* name, std::string* out) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return false;
  *out = v;
  return true;
}

// Keeps the name a single entry inside the runtime folder. An embedded NUL is refused because it
// would cut the path short in system calls.
bool plainName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 100) return false;
  for (char c : name)
    if (c == '/' || c == '\0') return false;
  return true;
}

// A stream may deliver a packet in pieces, so this reads until `n` bytes are in. End of stream
// part way is a failure; `n` of 0 succeeds without reading.
bool readAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// Whether a socket listens on `path`: the kernel's list of Unix sockets says
// so without a connection (a probe would reach the live server's accept);
// without /proc a connect tells.
bool listening(const std::string& path) {
  if (FILE* list = std::fopen("/proc/net/unix", "re")) {
    char* line = nullptr;
    size_t size = 0;
    bool found = false;
    constexpr unsigned kAcceptsConnections = 0x10000;  // __SO_ACCEPTCON: a listener
    while (!found && ::getline(&line, &size, list) > 0) {
      unsigned flags = 0;
      int end = 0;
      // Skipped fields and %n don't add to sscanf's count, so 1 means the flags were read, and
      // `end` marks where the path starts.
      if (std::sscanf(line, "%*s %*s %*s %x %*s %*s %*s %n", &flags, &end) < 1 || end <= 0) continue;
      std::string name = line + end;
      while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
      // Both tests are needed: connections accepted from a listener carry its path too, but not
      // the listener flag.
      found = (flags & kAcceptsConnections) != 0 && name == path;
    }
    std::free(line);
    std::fclose(list);
    return found;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // EAGAIN means the backlog is full, so somebody is listening; a stale socket file refuses the
  // connection instead.
  const bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EAGAIN;
  ::close(fd);
  return live;
}

} // namespace

void TellportExpectServer(pid_t process) {
  // Another expectation asks every server again.
  std::lock_guard<std::mutex> g(g_refusedLock);
  g_refusedSocket = {};
  g_expectedServer = process;
}
pid_t TellportRefusedServer() { return g_refusedServer.load(); }

// One reference belongs to the handle and one to each running RPCClientConnect, so freeing the
// handle during a connection leaves deletion to the connecting thread.
struct TellportBinding {
  std::string path;
  std::mutex lock;       // fd, cancelled, connection id
  std::mutex sendLock;   // one packet at a time on the socket
  int fd = -1;
  bool cancelled = false;
  uint32_t connectionId = 0;
  std::atomic<int> references{1};

  void release() {
    if (references.fetch_sub(1) == 1) delete this;
  }
};

// The environment is read on each call, so changing it moves the folder for later calls. Only the
// temporary folder, shared between users, needs the user id: with nothing set, user 1000 gets
// /tmp/vessora-engine-1000.
std::string EngineRuntimeDir() {
  std::string dir;
  if (absoluteEnv("VSO_ENGINE_RUNTIME_DIR", &dir)) return dir;
  if (absoluteEnv("XDG_RUNTIME_DIR", &dir)) return dir + "/vessora-engine";
  std::string tmp = "/tmp";
  absoluteEnv("TMPDIR", &tmp);
  return tmp + "/vessora-engine-" + std::to_string(::geteuid());
}

namespace {
// Someone else's folder, or one others may write to, is not trusted.
constexpr unsigned kRuntimeDirClosedBits = 022;
} // namespace

bool PrepareEngineRuntimeDir(std::string* dirOut) {
  std::string dir = EngineRuntimeDir();
  // Makes the last level only; its parent must exist. A folder already there is accepted here but
  // must still pass the ownership check below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  if (!OwnFolderProblem(dir, kRuntimeDirClosedBits).empty()) {
    errno = EACCES;
    return false;
  }
  if (dirOut) *dirOut = dir;
  return true;
}

std::string EngineRuntimeDirProblem() {
  const std::string dir = EngineRuntimeDir();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return {};  // made when needed
  const std::string problem = OwnFolderProblem(dir, kRuntimeDirClosedBits);
  return problem.empty() ? problem : "the engine runtime folder is not used: " + problem;
}

namespace {
// The longest path a Unix socket address holds, its NUL aside.
constexpr size_t kMaxEndpointPath = sizeof(sockaddr_un{}.sun_path) - 1;
} // namespace

// The limit covers the whole path: where sun_path has 108 bytes, 107 are usable, so a 24-byte
// folder and the slash leave 82 for the name.
std::string EndpointSocketPath(const std::string& endpoint) {
  if (!plainName(endpoint)) {
    errno = EINVAL;
    return {};
  }
  std::string path = EngineRuntimeDir() + "/" + endpoint;
  if (path.size() > kMaxEndpointPath) {
    errno = ENAMETOOLONG;
    return {};
  }
  return path;
}

// Judges length only; an empty answer does not mean that EndpointSocketPath accepts the name.
std::string EndpointPathProblem(const std::string& endpoint) {
  const std::string dir = EngineRuntimeDir();
  const size_t length = dir.size() + 1 + endpoint.size();
  if (length <= kMaxEndpointPath) return {};
  return "the engine runtime folder " + dir + " is too long: the path of \"" + endpoint + "\" in it has " +
         std::to_string(length) + " bytes, and the system takes at most " + std::to_string(kMaxEndpointPath) +
         " for a socket's path";
}

uint32_t RpcStringBindingCompose(const std::string& protocolSequence, const std::string& endpoint,
                                 std::string* binding) {
  if (protocolSequence != "ncalrpc" && protocolSequence != "ncacn_np") return RPC_S_PROTSEQ_NOT_SUPPORTED;
  // Brackets delimit the endpoint in the string, so they may not occur inside it.
  if (endpoint.find_first_of("[]") != std::string::npos) return RPC_S_INVALID_ENDPOINT_FORMAT;
  *binding = protocolSequence + ":[" + endpoint + "]";
  return RPC_S_OK;
}

uint32_t RpcBindingFromStringBinding(const std::string& binding, RPC_BINDING_HANDLE* handle) {
  *handle = nullptr;
  size_t colon = binding.find(':');
  if (colon == std::string::npos || binding.size() < colon + 3 || binding[colon + 1] != '[' || binding.back() != ']')
    return RPC_S_INVALID_STRING_BINDING;
  std::string protocol = binding.substr(0, colon);
  // For "ncalrpc:[abc]" the colon is at 7 and the size is 13, so 3 characters are taken from
  // position 9: "abc".
  std::string endpoint = binding.substr(colon + 2, binding.size() - colon - 3);
  if (protocol == "ncacn_np") {
    static const std::string pipe = "\\pipe\\";
    if (endpoint.compare(0, pipe.size(), pipe) != 0) return RPC_S_INVALID_ENDPOINT_FORMAT;
    // With the prefix gone, "\pipe\abc" over ncacn_np and "abc" over ncalrpc name the same socket.
    endpoint.erase(0, pipe.size());
  } else if (protocol != "ncalrpc") {
    return RPC_S_PROTSEQ_NOT_SUPPORTED;
  }
  std::string path = EndpointSocketPath(endpoint);
  if (path.empty()) return RPC_S_INVALID_ENDPOINT_FORMAT;
  auto* b = new TellportBinding;
  b->path = path;
  *handle = b;
  return RPC_S_OK;
}

// Shuts the socket down but leaves closing to RPCClientConnect, whose blocked read then ends. The
// flag is never cleared, so a cancelled binding cannot connect again.
void RpcBindingCancel(RPC_BINDING_HANDLE handle) {
  if (!handle) return;
  std::lock_guard<std::mutex> g(handle->lock);
  handle->cancelled = true;
  if (handle->fd >= 0) ::shutdown(handle->fd, SHUT_RDWR);
}

uint32_t RpcBindingFree(RPC_BINDING_HANDLE* handle) {
  if (!handle || !*handle) return RPC_S_INVALID_BINDING;
  RpcBindingCancel(*handle);
  (*handle)->release();
  *handle = nullptr;
  return RPC_S_OK;
}

std::string RpcBindingPath(RPC_BINDING_HANDLE handle) { return handle ? handle->path : std::string(); }

uint32_t RPCClientInit() { return RPC_S_OK; }

// RPC_S_OK means a connection was made and has since ended, whether by the peer, a bad length or a
// cancel. Callbacks run on this thread, and `callbacks` must stay valid until the return.
uint32_t RPCClientConnect(RPC_BINDING_HANDLE binding, const TellportCallbacks* callbacks) {
  if (!binding || !callbacks) return RPC_S_INVALID_BINDING;
  binding->references.fetch_add(1);
  struct Hold {
    RPC_BINDING_HANDLE b;
    ~Hold() { b->release(); }
  } hold{binding};

  // No server is ours yet: nobody is even asked.
  const pid_t expected = g_expectedServer.load();
  if (expected == 0) return RPC_S_SERVER_UNAVAILABLE;
  // Nor is again the socket of a server refused already: another run's server
  // that takes no more connections would have its queue filled by our tries.
  struct stat named {};
  const bool hasNamed = ::stat(binding->path.c_str(), &named) == 0;
  if (expected != kAnyServer && hasNamed) {
    std::lock_guard<std::mutex> g(g_refusedLock);
    // An inode number can be reused once a socket file is replaced, so the change time is compared
    // as well; a new server at the same path is then asked afresh.
    if (g_refusedSocket.st_ino == named.st_ino && g_refusedSocket.st_dev == named.st_dev &&
        g_refusedSocket.st_ctim.tv_sec == named.st_ctim.tv_sec && g_refusedSocket.st_ctim.tv_nsec == named.st_ctim.tv_nsec)
      return RPC_S_SERVER_UNAVAILABLE;
  }
  // Not blocking: a server whose queue is full is unavailable for now, not
  // waited for without end.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return RPC_S_SERVER_UNAVAILABLE;
  {
    std::lock_guard<std::mutex> g(binding->lock);
    // Checked under the same lock that publishes fd: an earlier cancel is seen here, and a later
    // one finds the socket to shut down.
    if (binding->cancelled) {
      ::close(fd);
      return RPC_S_CALL_FAILED;
    }
    binding->fd = fd;
  }
  // Taking sendLock first lets a send in progress finish, so its descriptor number cannot be
  // closed and reused under it.
  auto closeSocket = [&] {
    std::lock_guard<std::mutex> s(binding->sendLock);
    std::lock_guard<std::mutex> g(binding->lock);
    ::close(binding->fd);
    binding->fd = -1;
    binding->connectionId = 0;
  };

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, binding->path.c_str(), binding->path.size() + 1);
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  if (r == 0) {
    // Back to blocking for the packet loop, since readAll would take EAGAIN for the end of the
    // connection.
    const int flags = ::fcntl(fd, F_GETFL);
    r = flags < 0 ? -1 : ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  // Only a server of this same user is an engine we talk to.
  ucred peer{};
  socklen_t len = sizeof peer;
  if (r != 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
    closeSocket();
    return RPC_S_SERVER_UNAVAILABLE;
  }
  // Another run's server of the same name is not ours to talk to.
  if (expected != kAnyServer && !ProcessStartedBy(peer.pid, expected)) {
    g_refusedServer = peer.pid;
    if (hasNamed) {
      std::lock_guard<std::mutex> g(g_refusedLock);
      g_refusedSocket = named;
    }
    closeSocket();
    return RPC_S_SERVER_UNAVAILABLE;
  }

  uint32_t id = g_nextConnection.fetch_add(1) + 1;
  {
    // Stored before onEvent runs, so the callback can already send with this id. Ids start at 1; 0
    // stands for no connection.
    std::lock_guard<std::mutex> g(binding->lock);
    binding->connectionId = id;
  }
  if (callbacks->onEvent) callbacks->onEvent(id);

  std::vector<uint8_t> packet;
  // A bad length ends the loop just as a close does, because the start of the next packet can no
  // longer be found.
  while (TellportReadPacket(fd, packet) == ReadResult::Packet) {
    // The receiver owns this copy, header included, and returns it through RPCFree; hence malloc,
    // to match the free there.
    auto* block = static_cast<uint8_t*>(std::malloc(packet.size()));
    if (!block) break;
    std::memcpy(block, packet.data(), packet.size());
    g_outstanding.fetch_add(1);
    if (callbacks->onData)
      callbacks->onData(id, uint32_t(packet.size()), block);
    else
      RPCFree(block);
  }
  closeSocket();
  return RPC_S_OK;
}

// The length in the header must equal byteCount, as the receiver splits the stream by it: 12 bytes
// need 0C 00 00 00 at offset 4. An id from an earlier connection fails rather than reaching the
// present one.
uint32_t RPCClientSend(RPC_BINDING_HANDLE binding, uint32_t connectionId, uint32_t byteCount, const uint8_t* bytes) {
  if (!binding || !bytes || byteCount < 8 || byteCount > kTellportMaxPacket || readWord(bytes + 4) != byteCount)
    return RPC_S_INVALID_BINDING;
  // Held for the whole write so packets don't mix. The inner lock is dropped before writing, so
  // RpcBindingCancel can still break off a blocked send.
  std::lock_guard<std::mutex> s(binding->sendLock);
  int fd;
  {
    std::lock_guard<std::mutex> g(binding->lock);
    if (binding->fd < 0 || binding->connectionId != connectionId || binding->cancelled) return RPC_S_CALL_FAILED;
    fd = binding->fd;
  }
  return TellportWritePacket(fd, bytes, byteCount) ? RPC_S_OK : RPC_S_CALL_FAILED;
}

void RPCFree(uint8_t* bytes) {
  if (!bytes) return;
  g_outstanding.fetch_sub(1);
  std::free(bytes);
}

int64_t TellportBlocksOutstanding() { return g_outstanding.load(); }

// The caller owns the returned descriptor and ends it with TellportUnlisten; -1 leaves the reason
// in errno.
int TellportListen(const std::string& endpoint) {
  std::string dir;
  if (!PrepareEngineRuntimeDir(&dir)) return -1;
  std::string path = EndpointSocketPath(endpoint);
  if (path.empty()) {
    errno = EINVAL;
    return -1;
  }
  // One server at a time looks at the name and binds it: two that both found
  // a stale socket cannot each replace the other's.
  const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return -1;
  int r;
  do r = ::flock(folder, LOCK_EX); while (r != 0 && errno == EINTR);
  // The error comes in by value because the closes may change errno. Closing the folder also
  // releases its flock.
  auto fail = [&](int e, int fd) {
    if (fd >= 0) ::close(fd);
    ::close(folder);
    errno = e;
    return -1;
  };
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // Something else under the name, such as an event's file, is left in place.
    if (!S_ISSOCK(st.st_mode)) return fail(EEXIST, -1);
    // A live server keeps its name; only a stale socket is replaced.
    if (listening(path)) return fail(EADDRINUSE, -1);
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno, -1);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(errno, fd);
  // A socket bound but not listening would stand as a stale one.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return fail(e, fd);
  }
  ::close(folder);
  return fd;
}

bool TellportServerListening(const std::string& endpoint) {
  std::string path = EndpointSocketPath(endpoint);
  return !path.empty() && listening(path);
}

// Unlinks before closing: in the other order a new server could take the stale name in between and
// lose its socket file here. The path is worked out anew, so the environment must be as it was at
// TellportListen.
void TellportUnlisten(int listener, const std::string& endpoint) {
  if (listener < 0) return;
  std::string path = EndpointSocketPath(endpoint);
  if (!path.empty()) ::unlink(path.c_str());
  ::close(listener);
}

// MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE. After false, part of the
// packet may already have gone out.
bool TellportWritePacket(int fd, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    ssize_t w = ::send(fd, bytes, count, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    bytes += w;
    count -= size_t(w);
  }
  return true;
}

// The length counts the 8 header bytes: 20 means 12 more to read, and 8 means an empty body. It is
// checked against `cap` before the buffer grows. Use `packet` only when the result is Packet,
// since a close midway leaves it partly filled.
ReadResult TellportReadPacket(int fd, std::vector<uint8_t>& packet, uint32_t cap) {
  uint8_t header[8];
  if (!readAll(fd, header, 8)) return ReadResult::Closed;
  uint32_t length = readWord(header + 4);
  if (length < 8 || length > cap) return ReadResult::BadLength;
  packet.resize(length);
  std::memcpy(packet.data(), header, 8);
  if (!readAll(fd, packet.data() + 8, length - 8)) return ReadResult::Closed;
  return ReadResult::Packet;
}

} // namespace platform
