#pragma once
// The small pieces the certificate code and the SSL client share: the URI
// parser, the hexadecimal writer, OpenSSL BIOs over our own files, stream
// sockets and thread-safe byte buffers, and OpenSSL's error queue as errors.
#include "agent/core/CriticalSection.h"
#include "agent/core/Error.h"
#include "agent/network/Certificate.h"
#include "agent/network/Socket.h"

#include <openssl/bio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Network {

// Throws error 0x30406 (with the whole text) when a scheme is not followed by "//".
Uri* createUri(const char16_t* text);
std::unique_ptr<Uri> parseUri(const std::u16string& text);

// Two upper-case digits per byte, high nibble first, then a NUL: `out` holds
// 2 * length + 1 bytes.
void toHex(size_t length, const uint8_t* data, char* out);
std::string toHex(const ByteVector& bytes);

// UTF-8 and the agent's UTF-16 text.
std::u16string widen(const std::string& utf8);
std::string narrow(const std::u16string& text);

// A file read by the "ri_file" BIO: a read and a seek relative to the position.
class ReadableFile {
public:
  virtual ~ReadableFile() = default;
  // The count read; 0 at the end or on failure.
  virtual uint32_t read(void* buffer, uint32_t length) = 0;
  virtual bool seekCurrent(int64_t offset) = 0;
};

// ReadableFile over a POSIX descriptor it owns.
class PosixReadableFile : public ReadableFile {
public:
  explicit PosixReadableFile(const std::string& path);
  ~PosixReadableFile() override;
  bool isOpen() const { return fd_ >= 0; }
  uint32_t read(void* buffer, uint32_t length) override;
  bool seekCurrent(int64_t offset) override;

private:
  int fd_;
};

// One direction of the SSL client's pipe: fixed capacity, its own lock.
class SafeIoBuffer {
public:
  static constexpr uint32_t kCapacity = 0x4000;
  SafeIoBuffer() = default;
  SafeIoBuffer(const SafeIoBuffer&) = delete;
  SafeIoBuffer& operator=(const SafeIoBuffer&) = delete;
  // The counts moved; 0 when full (put) or empty (take), never waiting.
  uint32_t put(const uint8_t* data, uint32_t length);
  uint32_t take(uint8_t* out, uint32_t length);
  uint32_t fill() const;

private:
  mutable Common::CriticalSection lock_;
  // A ring: a take moves no bytes.
  uint8_t bytes_[kCapacity] = {};
  uint32_t head_ = 0;
  uint32_t fill_ = 0;
};

struct SafeIoChannel {
  SafeIoBuffer incoming;  // network to OpenSSL
  SafeIoBuffer outgoing;  // OpenSSL to network
};

// BIOs that hold the object behind them and never release it; null when
// OpenSSL cannot make one.
BIO* newFileBio(ReadableFile& file);
BIO* newSocketBio(StreamSocket& socket);
BIO* newBufferBio(SafeIoChannel& channel);

// The cause with one record (code 0x30002) per queued OpenSSL error behind
// it, formatted "thread:text:file:line:data"; the queue is emptied.
Common::Error appendOpenSslErrors(const Common::Error& cause);
// `head` with the errors of `tail` behind its last record.
Common::Error chainBehind(const Common::Error& head, const std::vector<Common::Error>& tail);

} // namespace Network
