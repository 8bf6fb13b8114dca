/*
 * Adapts files, stream sockets and in-memory pipes to OpenSSL BIOs, and supplies the URI, text and
 * error helpers used around them. A BIO carries a bare pointer to the object behind it; the
 * callbacks fetch that pointer and turn the object's results into the counts and retry flags
 * OpenSSL expects. The pipe's BIO does no network traffic: OpenSSL writes to the channel's
 * outgoing ring and reads from its incoming one, while other code must move bytes between those
 * rings and the network. After a failed OpenSSL call, the thread's queued errors can be hung
 * behind the error that reports it.
 */
#include "agent/network/OpenSslGlue.h"

#include "agent/core/Trace.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace Network {
namespace {

constexpr uint32_t kSiteHigh = 0x4e45544c;  // this file's raise sites
constexpr Common::ErrorKind kKindUri{kSiteHigh, 1};
constexpr Common::ErrorKind kKindQueued{kSiteHigh, 2};

class UriImpl : public Uri {
public:
  explicit UriImpl(const std::u16string& text) : text_(text) {
    const size_t colon = text.find(u':');
    // A colon at index 1 follows a single letter, as in "C:\x", and is taken for a drive, not a
    // scheme. Such a text, like one without a colon, becomes the path of a "file" URI whole, so
    // "?" and "#" in it are not split off.
    if (colon == std::u16string::npos || colon == 1) {
      scheme_ = u"file";
      path_ = text;
      return;
    }
    scheme_ = text.substr(0, colon);
    if (text.compare(colon + 1, 2, u"//") != 0) {
      const std::string whole = narrow(text);
      throw Common::Error(kKindUri, kCertMissingArgument, whole.c_str());
    }
    const size_t hostStart = colon + 3;
    const size_t slash = text.find(u'/', hostStart);
    // Without a slash after the host everything left is host; path, query and fragment stay empty.
    if (slash == std::u16string::npos) {
      host_ = text.substr(hostStart);
      return;
    }
    host_ = text.substr(hostStart, slash - hostStart);
    const size_t rest = slash + 1;
    const size_t question = text.find(u'?', rest);
    size_t hash;
    if (question != std::u16string::npos) {
      path_ = text.substr(rest, question - rest);
      hash = text.find(u'#', question + 1);
      query_ = text.substr(question + 1, hash == std::u16string::npos ? std::u16string::npos : hash - question - 1);
    } else {
      hash = text.find(u'#', rest);
      path_ = text.substr(rest, hash == std::u16string::npos ? std::u16string::npos : hash - rest);
    }
    if (hash != std::u16string::npos) fragment_ = text.substr(hash + 1);
  }

  const std::u16string& getScheme() const override { return scheme_; }
  const std::u16string& getHost() const override { return host_; }
  const std::u16string& getPath() const override { return path_; }
  const std::u16string& getQuery() const override { return query_; }
  const std::u16string& getFragment() const override { return fragment_; }
  std::u16string toString() const override { return text_; }
  // The full text is cut as well as the field, so that toString() and a later clone() agree with
  // getFragment().
  void removeFragment() override {
    fragment_.clear();
    const size_t hash = text_.find(u'#');
    if (hash != std::u16string::npos) text_.resize(hash);
  }
  Uri* clone() const override { return new UriImpl(*this); }

private:
  UriImpl(const UriImpl&) = default;
  std::u16string scheme_, host_, path_, query_, fragment_, text_;
};

// Control codes both the socket and the buffer BIO answer.
long commonControl(BIO* bio, int command, long argument, void*) {
  switch (command) {
  case BIO_CTRL_GET_CLOSE:
    return BIO_get_shutdown(bio);
  case BIO_CTRL_SET_CLOSE:
    BIO_set_shutdown(bio, int(argument));
    return 1;
  case BIO_CTRL_RESET:
  // OpenSSL flushes its BIO during a handshake and takes a result of 0 or less as failure, so a
  // flush must answer 1 though there is nothing to flush here.
  case BIO_CTRL_FLUSH:
  case BIO_CTRL_DUP:
  case BIO_C_SET_FD:
  case BIO_C_GET_FD:
    return 1;
  default:
    return 0;
  }
}

// All or nothing: a failed send returns -1 with the retry flags clear, which OpenSSL reports as a
// fatal error and not as "try again".
int socketWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  auto* socket = static_cast<StreamSocket*>(BIO_get_data(bio));
  return socket->send(data, uint32_t(length), nullptr, 0, nullptr, 0) ? length : -1;
}

int socketRead(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  auto* socket = static_cast<StreamSocket*>(BIO_get_data(bio));
  // Whatever arrived: OpenSSL may ask for more than the peer has sent yet.
  return int(socket->receive(data, uint32_t(length), nullptr, 0, true));
}

int bufferWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  auto* channel = static_cast<SafeIoChannel*>(BIO_get_data(bio));
  uint32_t moved = channel->outgoing.put(reinterpret_cast<const uint8_t*>(data), uint32_t(length));
  // A full ring is not an error. The retry flag makes SSL_get_error answer SSL_ERROR_WANT_WRITE,
  // and the SSL call can be repeated once outgoing has been drained. A partly filled ring takes
  // what fits and returns that smaller count.
  if (moved == 0) {
    BIO_set_retry_write(bio);
    return -1;
  }
  return int(moved);
}

int bufferRead(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  auto* channel = static_cast<SafeIoChannel*>(BIO_get_data(bio));
  uint32_t moved = channel->incoming.take(reinterpret_cast<uint8_t*>(data), uint32_t(length));
  // An empty ring means "not yet", never end of stream: the flag leads to SSL_ERROR_WANT_READ, and
  // the caller repeats the call after filling incoming.
  if (moved == 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  return int(moved);
}

// One line per call: PEM reading relies on it.
int fileGets(BIO* bio, char* buffer, int size) {
  if (size <= 0) return 0;
  buffer[0] = '\0';
  auto* file = static_cast<ReadableFile*>(BIO_get_data(bio));
  // Reads a block and gives back what follows the first line feed. With "AB\nCD" in the file and a
  // large buffer, 5 bytes are read, 3 are kept and the position moves back by 2, so the next call
  // starts at "C". One byte of the buffer is reserved for the NUL.
  const uint32_t got = size > 1 ? file->read(buffer, uint32_t(size - 1)) : 0;
  // A block that begins with a NUL byte ends the reading just as the end of the file does.
  if (got == 0 || buffer[0] == '\0') {
    buffer[0] = '\0';
    return 0;
  }
  buffer[got] = '\0';
  const char* lineFeed = static_cast<const char*>(std::memchr(buffer, '\n', got));
  uint32_t kept = lineFeed != nullptr ? uint32_t(lineFeed - buffer) + 1 : got;
  if (kept < got) {
    buffer[kept] = '\0';
    file->seekCurrent(-int64_t(got - kept));
  }
  return int(kept);
}

BIO_METHOD* makeMethod(int kind, const char* name, bool file) {
  BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | kind, name);
  if (method == nullptr) return nullptr;
  if (file) {
    // Only gets is set: BIO_gets works on a file BIO, but BIO_read, BIO_write and BIO_ctrl are
    // unsupported.
    BIO_meth_set_gets(method, fileGets);
  } else if (std::strcmp(name, "stream_socket") == 0) {
    BIO_meth_set_write(method, socketWrite);
    BIO_meth_set_read(method, socketRead);
    BIO_meth_set_ctrl(method, commonControl);
  } else {
    BIO_meth_set_write(method, bufferWrite);
    BIO_meth_set_read(method, bufferRead);
    BIO_meth_set_ctrl(method, commonControl);
  }
  return method;
}

BIO* newBio(BIO_METHOD* method, void* object, bool clearClose) {
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, object);
  // The methods have no create callback, so the BIO must be marked initialised here; OpenSSL
  // refuses input and output on one that is not. With no destroy callback either, freeing the BIO
  // leaves the object alone, and the object must outlive it.
  BIO_set_init(bio, 1);
  if (clearClose) BIO_set_shutdown(bio, 0);
  return bio;
}

} // namespace

// A null text counts as empty and yields a "file" URI with an empty path. The caller owns the
// result.
Uri* createUri(const char16_t* text) { return new UriImpl(text != nullptr ? std::u16string(text) : std::u16string()); }

std::unique_ptr<Uri> parseUri(const std::u16string& text) { return std::make_unique<UriImpl>(text); }

void toHex(size_t length, const uint8_t* data, char* out) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < length; ++i) {
    *out++ = kDigits[data[i] >> 4];
    *out++ = kDigits[data[i] & 15];
  }
  *out = '\0';
}

std::string toHex(const ByteVector& bytes) {
  // One character more than the digits, for the NUL the other overload writes; it is dropped again
  // afterwards.
  std::string out(bytes.size() * 2 + 1, '\0');
  toHex(bytes.size(), bytes.data(), out.data());
  out.pop_back();
  return out;
}

std::u16string widen(const std::string& utf8) {
  std::u16string out;
  Processor::fromUtf8(out, reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size());
  return out;
}

std::string narrow(const std::u16string& text) {
  std::string out;
  Processor::toUtf8(out, text.c_str(), text.size());
  return out;
}

// A failed open is not reported here: the descriptor stays negative, and read() then returns 0 as
// for an empty file. Use isOpen() to tell them apart.
PosixReadableFile::PosixReadableFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

PosixReadableFile::~PosixReadableFile() {
  if (fd_ >= 0) ::close(fd_);
}

uint32_t PosixReadableFile::read(void* buffer, uint32_t length) {
  if (fd_ < 0) return 0;
  ssize_t got;
  // A signal can interrupt the read before any byte arrives; without the repeat that would look
  // like the end of the file.
  do got = ::read(fd_, buffer, length);
  while (got < 0 && errno == EINTR);
  return got > 0 ? uint32_t(got) : 0;
}

bool PosixReadableFile::seekCurrent(int64_t offset) { return fd_ >= 0 && ::lseek(fd_, offset, SEEK_CUR) >= 0; }

uint32_t SafeIoBuffer::put(const uint8_t* data, uint32_t length) {
  lock_.enter();
  uint32_t moved = std::min(length, kCapacity - fill_);
  for (uint32_t done = 0; done < moved;) {
    // The free space starts behind the filled part and may wrap, so the copy takes up to two runs.
    // With head_ 16000, fill_ 300 and 200 bytes to put, 84 go to offset 16300 and the other 116 to
    // offset 0. fill_ changes only after the loop, which is why `done` is part of the sum.
    const uint32_t at = (head_ + fill_ + done) % kCapacity;
    const uint32_t run = std::min(moved - done, kCapacity - at);
    std::memcpy(bytes_ + at, data + done, run);
    done += run;
  }
  fill_ += moved;
  lock_.leave();
  return moved;
}

uint32_t SafeIoBuffer::take(uint8_t* out, uint32_t length) {
  lock_.enter();
  uint32_t moved = std::min(length, fill_);
  for (uint32_t done = 0; done < moved;) {
    const uint32_t run = std::min(moved - done, kCapacity - head_);
    std::memcpy(out + done, bytes_ + head_, run);
    // The head moves with each run, so unlike in put() `done` does not enter the ring offset.
    head_ = (head_ + run) % kCapacity;
    done += run;
  }
  fill_ -= moved;
  if (fill_ == 0) head_ = 0;
  lock_.leave();
  return moved;
}

uint32_t SafeIoBuffer::fill() const {
  lock_.enter();
  uint32_t n = fill_;
  lock_.leave();
  return n;
}

BIO* newFileBio(ReadableFile& file) {
  // Made once and kept for the life of the process, since each new method uses up one of OpenSSL's
  // limited type numbers. If making it fails, the null is kept too and later calls return null.
  static BIO_METHOD* method = makeMethod(BIO_TYPE_SOURCE_SINK, "ri_file", true);
  return newBio(method, &file, false);
}

BIO* newSocketBio(StreamSocket& socket) {
  static BIO_METHOD* method = makeMethod(BIO_TYPE_SOURCE_SINK, "stream_socket", false);
  return newBio(method, &socket, true);
}

BIO* newBufferBio(SafeIoChannel& channel) {
  static BIO_METHOD* method = makeMethod(BIO_TYPE_SOURCE_SINK, "safe_io_buffer", false);
  return newBio(method, &channel, true);
}

Common::Error chainBehind(const Common::Error& head, const std::vector<Common::Error>& tail) {
  if (tail.empty()) return head;
  // Records are never changed in place: the chain is built again from its end.
  std::vector<Common::Error> records;
  for (const Common::ErrorRecord* r = head.first(); r != nullptr; r = r->next()) {
    Common::ErrorRecord* copy = r->clone();
    // When a record cannot be copied the original error is returned whole, without the tail.
    if (copy == nullptr) return head;
    records.push_back(Common::Error::adopt(copy));
  }
  records.insert(records.end(), tail.begin(), tail.end());
  Common::Error result = records.back();
  // Links from the back: for head records A, B and tail T, B is put before T first, then A before
  // that, giving A, B, T. An empty head is fine, as the tail is known to hold at least one error.
  for (size_t i = records.size() - 1; i-- > 0;) {
    Common::Error link = records[i];
    link.append(result);
    result = link;
  }
  return result;
}

Common::Error appendOpenSslErrors(const Common::Error& cause) {
  std::vector<Common::Error> queued;
  Processor::traceError(4, cause);
  const char* file = nullptr;
  const char* data = nullptr;
  int line = 0;
  int flags = 0;
  unsigned long code;
  // Takes the oldest error first until none is left, so a later SSL call is not blamed for these.
  // The queue belongs to the calling thread, so this must run on the thread whose OpenSSL call
  // failed.
  while ((code = ERR_get_error_all(&file, &line, nullptr, &data, &flags)) != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    char formatted[4096];
    // The extra data is text only when ERR_TXT_STRING is set. A longer line is cut to fit the
    // buffer and then loses its line feed.
    std::snprintf(formatted, sizeof formatted, "%lu:%s:%s:%d:%s\n", static_cast<unsigned long>(CRYPTO_THREAD_get_current_id()), text,
                  file != nullptr ? file : "", line, (flags & ERR_TXT_STRING) != 0 && data != nullptr ? data : "");
    queued.push_back(Common::Error(kKindQueued, kCertGeneric, formatted));
    Processor::traceNarrow(4, 3, uint16_t(kOpenSslQueue & 0xFFFF), formatted);
  }
  return chainBehind(cause, queued);
}

} // namespace Network
