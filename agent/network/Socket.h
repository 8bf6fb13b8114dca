#pragma once
// Blocking TCP client sockets over POSIX. There is no listening socket and no
// non-blocking mode; time-outs are imposed from outside by closing the socket.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

class Socket {
public:
  explicit Socket(int handle = -1) : handle_(handle) {}
  virtual ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  // Closes the handle; answers the close result or -1 when there was none.
  virtual int close();
  // Slot kept for the layout of socket classes; does nothing here.
  virtual void reserved() {}
  // The kind of socket (33 for TCP).
  virtual int32_t kind() const { return 0; }
  int handle() const { return handle_; }
  // A send that makes no progress for this long fails (0: no limit), so that
  // a peer that stops reading cannot hold the sender.
  void setSendLimit(uint32_t milliseconds) { sendLimitMs_ = milliseconds; }
  uint32_t sendLimit() const { return sendLimitMs_; }
  // Every receive and send after this point in time fails with ETIMEDOUT,
  // however the bytes trickle in (a time_point of zero: no deadline). One
  // deadline for a whole exchange, such as a TLS handshake of many reads.
  void setDeadline(std::chrono::steady_clock::time_point deadline) {
    deadlineNs_ = deadline.time_since_epoch().count();
  }
  void clearDeadline() { deadlineNs_ = 0; }
  bool hasDeadline() const { return deadlineNs_ != 0; }
  std::chrono::steady_clock::time_point deadline() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(deadlineNs_.load()));
  }
  // Why the last send or receive failed: an errno value (ETIMEDOUT for a
  // send that ran out of its limit; 0 for a peer that closed in order).
  int sendError() const { return sendError_; }
  int receiveError() const { return receiveError_; }

protected:
  // Atomic: another thread may close the socket to end a blocked receive.
  std::atomic<int> handle_;
  std::atomic<uint32_t> sendLimitMs_{0};
  std::atomic<std::chrono::steady_clock::rep> deadlineNs_{0};
  std::atomic<int> sendError_{0};
  std::atomic<int> receiveError_{0};
};

namespace Network {

// The byte stream every connection of the mail path offers (plain TCP, SSL).
// A zero length means the buffer is absent.
class StreamSocket {
public:
  virtual ~StreamSocket() = default;
  virtual bool setNoDelay(bool value) = 0;
  virtual void startDuplex() = 0;
  // True only when every byte of the given buffers was sent.
  virtual bool send(const void* buffer1, uint32_t length1, const void* buffer2 = nullptr, uint32_t length2 = 0,
                    const void* buffer3 = nullptr, uint32_t length3 = 0) = 0;
  // The count received; 0 when closed or failed. With `partial` it returns as
  // soon as any data came.
  virtual uint32_t receive(void* buffer1, uint32_t length1, void* buffer2, uint32_t length2, bool partial) = 0;
  virtual bool flag() = 0;
  virtual void shutdown() = 0;
  // Hands the connection over: the layer bytes and the native handle, which
  // this object then no longer closes.
  virtual void serialize(std::vector<uint8_t>& out, int& handle) = 0;
  // The object that owns the native handle; closing it wakes a blocked receive.
  virtual ::Socket& socket() = 0;
};

} // namespace Network

// A socket address of any family and its valid length (0 = no address).
struct SocketAddress {
  uint8_t bytes[28] = {};
  uint32_t length = 0;

  void resolve(const char* host, uint16_t port);
  // The same; when no address results, `why` gets the resolver's words.
  void resolve(const char* host, uint16_t port, std::string& why);
  void setPort(uint16_t port);
};

// Every address of `host`; false when none. Zero family, type and protocol
// pass no hints; port 0 passes no service.
bool resolveAll(std::vector<SocketAddress>& list, const char* host, int family, int socketType, int protocol,
                uint16_t port, std::string* why = nullptr);
// The socket layer's one-time start; true (POSIX sockets need none, and
// sends use MSG_NOSIGNAL, so a closed peer raises no signal).
bool initWinsock();
// A socket that child processes do not inherit; -1 on failure.
int createSocket(int family, int type, int protocol);
// The host's own name as the mail path gives it (EHLO, the default subject),
// found once before any connection: its host name and the canonical name of
// that (the hosts file, then DNS, as `hostname -f` finds it).
struct LocalHostName {
  // gethostname's; empty when the system has none.
  std::string hostName;
  // The canonical name; empty when the look-up found none or gave no answer.
  std::string canonical;
  // Why the look-up gave no answer (its time ran out, no name server could be
  // reached); empty when it answered, with a name or without one.
  std::string failure;
  // The name to show: the canonical one, else the host name.
  const std::string& name() const { return canonical.empty() ? hostName : canonical; }
};
// Looks the host's name up within `limitMs` (0: no limit of its own). The
// look-up is given up at the limit, its queries with it: nothing of it is left
// running.
LocalHostName lookUpLocalHostName(uint32_t limitMs);

class TCPSocket : public Socket, public Network::StreamSocket {
public:
  explicit TCPSocket(const SocketAddress& address);
  // The connect is bounded: after `connectTimeoutMs` (0: no bound) the
  // object has handle -1, as for a refused connection.
  TCPSocket(const SocketAddress& address, uint32_t connectTimeoutMs);
  ~TCPSocket() override;

  int close() override;
  // Why the connect failed (an errno value, ETIMEDOUT when the bound ran
  // out); 0 when it did not fail.
  int connectError() const { return connectError_; }
  int32_t kind() const override { return 33; }
  bool setNoDelay(bool value) override;
  void startDuplex() override {}
  bool send(const void* buffer1, uint32_t length1, const void* buffer2 = nullptr, uint32_t length2 = 0,
            const void* buffer3 = nullptr, uint32_t length3 = 0) override;
  uint32_t receive(void* buffer1, uint32_t length1, void* buffer2, uint32_t length2, bool partial) override;
  bool flag() override { return false; }
  void shutdown() override;
  void serialize(std::vector<uint8_t>& out, int& handle) override;
  ::Socket& socket() override { return *this; }

private:
  int connectError_ = 0;
};

// A system error's text as a failure line shows it: "connection refused".
std::string socketErrorText(int error);
