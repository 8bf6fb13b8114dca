#include "agent/network/Socket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <ares.h>

#include <mutex>
#include <vector>

Socket::~Socket() { Socket::close(); }

int Socket::close() {
  int handle = handle_.exchange(-1);
  return handle == -1 ? -1 : ::close(handle);
}

bool initWinsock() { return true; }

int createSocket(int family, int type, int protocol) {
  if (!initWinsock()) return -1;
  int handle = ::socket(family, type | SOCK_CLOEXEC, protocol);
  return handle < 0 ? -1 : handle;
}

bool resolveAll(std::vector<SocketAddress>& list, const char* host, int family, int socketType, int protocol,
                uint16_t port, std::string* why) {
  list.clear();
  // Hints always, with no flags: without them glibc applies AI_ADDRCONFIG,
  // which counts no loopback address, so that "::1" (or "127.0.0.1") is
  // refused on a host whose only address of that family is the loopback one.
  // Addresses the host cannot reach are sorted last by getaddrinfo itself
  // (RFC 6724), and the first one is connected to.
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socketType;
  hints.ai_protocol = protocol;
  hints.ai_flags = 0;
  addrinfo* hintsPtr = &hints;
  char service[8];
  const char* servicePtr = nullptr;
  if (port != 0) {
    std::snprintf(service, sizeof service, "%u", unsigned(port));
    servicePtr = service;
  }
  addrinfo* result = nullptr;
  if (host == nullptr) return false;
  const int rc = getaddrinfo(host, servicePtr, hintsPtr, &result);
  if (rc != 0) {
    if (why != nullptr) *why = rc == EAI_SYSTEM ? socketErrorText(errno) : gai_strerror(rc);
    return false;
  }
  for (addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(SocketAddress::bytes)) continue;
    SocketAddress address;
    std::memcpy(address.bytes, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    list.push_back(address);
  }
  freeaddrinfo(result);
  if (list.empty() && why != nullptr) *why = "no address of a usable family";
  return !list.empty();
}

std::string socketErrorText(int error) {
  std::string text = std::strerror(error);
  // strerror's capital, as the start of a sentence, does not fit in a line.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

void SocketAddress::resolve(const char* host, uint16_t port) {
  std::string why;
  resolve(host, port, why);
}

void SocketAddress::resolve(const char* host, uint16_t port, std::string& why) {
  length = 0;
  std::vector<SocketAddress> list;
  if (resolveAll(list, host, 0, 0, 0, port, &why)) *this = list.front();
}

void SocketAddress::setPort(uint16_t port) {
  if (length < sizeof(sockaddr_in)) return;
  sa_family_t family;
  std::memcpy(&family, bytes, sizeof family);
  if (family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(bytes)->sin_port = htons(port);
  } else if (family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    reinterpret_cast<sockaddr_in6*>(bytes)->sin6_port = htons(port);
  }
}

namespace {

struct CanonicalAnswer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::string canonical;
};

void onCanonicalName(void* arg, int status, int, ares_addrinfo* result) {
  auto* answer = static_cast<CanonicalAnswer*>(arg);
  answer->done = true;
  answer->status = status;
  if (status == ARES_SUCCESS && result != nullptr) {
    // The last alias's target, as a CNAME chain (or the hosts file's first
    // name) ends; else the name the answer is for.
    const char* name = result->name;
    for (const ares_addrinfo_cname* c = result->cnames; c != nullptr; c = c->next)
      if (c->name != nullptr) name = c->name;
    if (name != nullptr) answer->canonical = name;
  }
  if (result != nullptr) ares_freeaddrinfo(result);
}

// Serves the channel's sockets until the answer is in or the deadline passed.
void serveUntil(ares_channel channel, const CanonicalAnswer& answer,
                std::chrono::steady_clock::time_point deadline, bool bounded) {
  while (!answer.done) {
    int64_t leftMs = INT32_MAX;
    if (bounded) {
      leftMs = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (leftMs <= 0) return;
    }
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds.push_back({sockets[i], events, 0});
    }
    timeval most{time_t(leftMs / 1000), suseconds_t((leftMs % 1000) * 1000)};
    timeval wait{};
    const timeval* next = ares_timeout(channel, &most, &wait);
    const int waitMs = int(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
    const int ready = ::poll(fds.data(), fds.size(), waitMs);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // its own time-outs
      continue;
    }
    for (const pollfd& fd : fds) {
      if (fd.revents == 0) continue;
      const bool in = (fd.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool out = (fd.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
      ares_process_fd(channel, in ? fd.fd : ARES_SOCKET_BAD, out ? fd.fd : ARES_SOCKET_BAD);
      if (answer.done) return;
    }
  }
}

} // namespace

LocalHostName lookUpLocalHostName(uint32_t limitMs) {
  LocalHostName out;
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return out;
  out.hostName = name;
  // c-ares, not getaddrinfo: its queries end with the channel at the limit,
  // where a getaddrinfo on a thread of its own would go on asking (and
  // writing into what the caller has left) while the mail is sent.
  static std::once_flag once;
  static int libraryStatus = ARES_SUCCESS;
  std::call_once(once, [] { libraryStatus = ares_library_init(ARES_LIB_INIT_ALL); });
  if (libraryStatus != ARES_SUCCESS) {
    out.failure = std::string("the resolver cannot start: ") + ares_strerror(libraryStatus);
    return out;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  ares_channel channel = nullptr;
  ares_options options{};
  const int initStatus = ares_init_options(&channel, &options, 0);
  if (initStatus != ARES_SUCCESS) {
    out.failure = std::string("the resolver cannot start: ") + ares_strerror(initStatus);
    return out;
  }
  CanonicalAnswer answer;
  ares_addrinfo_hints hints{};
  hints.ai_flags = ARES_AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ares_getaddrinfo(channel, out.hostName.c_str(), nullptr, &hints, &onCanonicalName, &answer);
  serveUntil(channel, answer, deadline, limitMs != 0);
  const bool answered = answer.done;
  // Ends whatever is still asked (the callback then sees ARES_EDESTRUCTION).
  ares_destroy(channel);
  if (!answered) {
    out.failure = "no answer within " + std::to_string(limitMs) + " ms";
  } else if (answer.status == ARES_SUCCESS) {
    out.canonical = answer.canonical;
  } else if (answer.status != ARES_ENOTFOUND && answer.status != ARES_ENODATA && answer.status != ARES_ENONAME) {
    out.failure = ares_strerror(answer.status);
  }
  return out;
}

TCPSocket::TCPSocket(const SocketAddress& address) : TCPSocket(address, 0) {}

TCPSocket::TCPSocket(const SocketAddress& address, uint32_t connectTimeoutMs) {
  if (address.length == 0) return;
  sa_family_t family;
  std::memcpy(&family, address.bytes, sizeof family);
  handle_ = createSocket(family, SOCK_STREAM, 0);
  if (handle_ == -1) {
    connectError_ = errno;
    return;
  }
  const int handle = handle_;
  if (connectTimeoutMs == 0) {
    int rc;
    do {
      rc = ::connect(handle, reinterpret_cast<const sockaddr*>(address.bytes), address.length);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      connectError_ = errno;
      Socket::close();
    }
    return;
  }
  // Non-blocking only while connecting, so that a host that never answers
  // cannot hold the caller longer than asked; blocking again afterwards.
  const int flags = ::fcntl(handle, F_GETFL);
  if (flags < 0 || ::fcntl(handle, F_SETFL, flags | O_NONBLOCK) != 0) {
    connectError_ = errno;
    Socket::close();
    return;
  }
  int rc = ::connect(handle, reinterpret_cast<const sockaddr*>(address.bytes), address.length);
  if (rc != 0) connectError_ = errno;
  if (rc != 0 && (errno == EINPROGRESS || errno == EINTR)) {
    connectError_ = ETIMEDOUT;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(connectTimeoutMs);
    for (;;) {
      // Rounded up: a wait cut to whole milliseconds would end just before
      // the deadline, and the caller would take the time-out for a refusal.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{handle, POLLOUT, 0};
      const int ready = ::poll(&p, 1, int(left.count()));
      if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
      if (ready > 0) {
        int error = 0;
        socklen_t size = sizeof error;
        rc = ::getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0 ? 0 : -1;
        connectError_ = rc == 0 ? 0 : error != 0 ? error : errno;
      } else {
        connectError_ = errno;
      }
      break;
    }
  }
  if (rc == 0 && ::fcntl(handle, F_SETFL, flags) != 0) {
    rc = -1;
    connectError_ = errno;
  }
  if (rc != 0) Socket::close();
}

TCPSocket::~TCPSocket() {
  shutdown();
  Socket::close();
}

int TCPSocket::close() {
  // Both directions, so that a receive blocked on another thread returns.
  int handle = handle_;
  if (handle != -1) ::shutdown(handle, SHUT_RDWR);
  return Socket::close();
}

bool TCPSocket::setNoDelay(bool value) {
  if (handle_ == -1) return false;
  int flag = value ? 1 : 0;
  return setsockopt(handle_, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof flag) == 0;
}

namespace {
// How often a stalled send looks at what the peer has acknowledged.
constexpr int64_t kAcknowledgedLookMs = 200;
}  // namespace

bool TCPSocket::send(const void* buffer1, uint32_t length1, const void* buffer2, uint32_t length2,
                     const void* buffer3, uint32_t length3) {
  if (handle_ == -1) return false;
  iovec parts[3] = {{const_cast<void*>(buffer1), length1},
                    {const_cast<void*>(buffer2), length2},
                    {const_cast<void*>(buffer3), length3}};
  int count = length3 != 0 ? 3 : length2 != 0 ? 2 : 1;
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = size_t(count);
  // A send the socket takes only in part goes on with the rest. Each part
  // is offered without blocking, so that a peer that stops reading ends the
  // send once the limit passes without progress: nothing taken into the
  // socket, and nothing of what it holds acknowledged by the peer.
  uint64_t left = uint64_t(length1) + length2 + length3;
  iovec* first = parts;
  sendError_ = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  int unacknowledged = -1;
  while (left != 0) {
    const int handle = handle_;
    if (handle == -1) {
      sendError_ = EPIPE;
      return false;
    }
    const uint32_t limit = sendLimitMs_;
    const bool bounded = limit != 0 || hasDeadline();
    ssize_t sent = ::sendmsg(handle, &message, MSG_NOSIGNAL | (bounded ? MSG_DONTWAIT : 0));
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && bounded && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The earlier of the limit without progress and the deadline.
      auto until = limit != 0 ? lastProgress + std::chrono::milliseconds(limit) : std::chrono::steady_clock::time_point::max();
      if (hasDeadline()) until = std::min(until, deadline());
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // Another thread closing the socket wakes this wait too. The socket
      // signals room only when half its buffer is free, so the bytes the peer
      // acknowledges are looked at every few tenths of a second: an
      // acknowledgement that came just after the last send then moves the
      // deadline by that much, not by a whole limit.
      pollfd p{handle, POLLOUT, 0};
      if (wait.count() > 0 && ::poll(&p, 1, int(std::min<int64_t>(wait.count(), kAcknowledgedLookMs))) != 0) continue;
      int queued = 0;
      if (limit != 0 && ::ioctl(handle, SIOCOUTQ, &queued) == 0 && unacknowledged >= 0 && queued < unacknowledged) {
        unacknowledged = queued;
        lastProgress = std::chrono::steady_clock::now();
        continue;
      }
      if (wait.count() > 0) continue;
      sendError_ = ETIMEDOUT;
      return false;
    }
    if (sent <= 0) {
      sendError_ = sent < 0 ? errno : EPIPE;
      return false;
    }
    lastProgress = std::chrono::steady_clock::now();
    if (limit != 0 && ::ioctl(handle, SIOCOUTQ, &unacknowledged) != 0) unacknowledged = -1;
    left -= uint64_t(sent);
    size_t done = size_t(sent);
    while (done != 0 && message.msg_iovlen != 0) {
      if (done >= first->iov_len) {
        done -= first->iov_len;
        ++first;
        --message.msg_iovlen;
      } else {
        first->iov_base = static_cast<uint8_t*>(first->iov_base) + done;
        first->iov_len -= done;
        done = 0;
      }
    }
    message.msg_iov = first;
  }
  return true;
}

uint32_t TCPSocket::receive(void* buffer1, uint32_t length1, void* buffer2, uint32_t length2, bool partial) {
  receiveError_ = 0;
  if (handle_ == -1) return 0;
  uint32_t total = 0;
  const uint64_t wanted = uint64_t(length1) + (length2 != 0 ? length2 : 0);
  while (total < wanted) {
    iovec parts[2];
    int count = 0;
    if (total < length1) {
      parts[count++] = {static_cast<uint8_t*>(buffer1) + total, length1 - total};
      if (length2 != 0) parts[count++] = {buffer2, length2};
    } else {
      uint32_t done = total - length1;
      parts[count++] = {static_cast<uint8_t*>(buffer2) + done, length2 - done};
    }
    int handle = handle_;
    if (handle == -1) break;
    if (hasDeadline()) {
      // Waits only up to the deadline, however the bytes trickle in.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline() - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        receiveError_ = ETIMEDOUT;
        break;
      }
      pollfd p{handle, POLLIN, 0};
      const int ready = ::poll(&p, 1, int(std::min<int64_t>(left.count(), INT32_MAX)));
      if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    }
    // What comes in is acknowledged at once: a peer that writes twice
    // before it reads (a TLS server's handshake flights) would otherwise
    // wait for the delayed acknowledgement (40 ms) between its writes.
    // The kernel leaves this mode again by itself, so it is asked anew.
    const int quick = 1;
    ::setsockopt(handle, IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
    ssize_t got = ::readv(handle, parts, count);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      receiveError_ = got < 0 ? errno : 0;
      break;
    }
    total += uint32_t(got);
    if (partial) break;
  }
  return total;
}

void TCPSocket::shutdown() {
  int handle = handle_;
  if (handle != -1) ::shutdown(handle, SHUT_WR);
}

void TCPSocket::serialize(std::vector<uint8_t>& out, int& handle) {
  out.assign(1, 0);
  handle = handle_.exchange(-1);
}
