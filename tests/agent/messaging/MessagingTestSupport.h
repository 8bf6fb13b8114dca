/*
 * Builds packets byte by byte, hands them to the handlers of a connection that has no transport,
 * and keeps what comes back for comparison. A test makes Bytes with PacketBuilder or bare, passes
 * them to deliver, then reads sent() and splits it with words(). The recording classes guard their
 * lists with a mutex and signal each addition, so a test can wait for work done on another thread.
 * RuntimeDir changes the environment that Engine passes on at spawn, so it must be created first
 * for the child to see it.
 */
#pragma once
// Shared pieces of the engine messaging tests: packet builders, a connection
// that records what it sends, a recording messenger, a private runtime
// directory, and the stand-in engine as a child process.
#include "agent/core/CoreTestSupport.h"
#include "agent/messaging/Connection.h"
#include "agent/messaging/MessengerHandler.h"
#include "agent/messaging/Packet.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace kntest {

using Bytes = std::vector<uint8_t>;

// Lowest byte first on any host: 20001, which is 0x4E21, becomes 21 4E 00 00.
inline void put(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// Adds neither a terminator nor a length, so three characters give exactly 6 bytes.
inline Bytes utf16(const std::u16string& s) {
  Bytes b;
  for (char16_t c : s) {
    b.push_back(uint8_t(c));
    b.push_back(uint8_t(c >> 8));
  }
  return b;
}

// A fielded packet: header, fixed words, fields; lengths filled in.
struct PacketBuilder {
  Bytes bytes;
  // The four header words are kind, total length, field count and the offset of the first field.
  // With three fixed words that offset is 16 + 12 = 28. Length and count start at 0.
  PacketBuilder(uint32_t kind, const std::vector<uint32_t>& fixed) {
    put(bytes, kind);
    put(bytes, 0);
    put(bytes, 0);
    put(bytes, uint32_t(16 + 4 * fixed.size()));
    for (uint32_t w : fixed) put(bytes, w);
  }
  // The length written covers the 8 bytes of tag and length as well, so a 6-byte payload is stored
  // as 14. No padding follows, and the field count at offset 8 goes up by one.
  PacketBuilder& field(uint32_t tag, const Bytes& payload) {
    put(bytes, tag);
    put(bytes, uint32_t(payload.size() + 8));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    Processor::Network::writeWord(bytes.data() + 8, Processor::Network::readWord(bytes.data() + 8) + 1);
    return *this;
  }
  PacketBuilder& text(uint32_t tag, const std::u16string& s) { return field(tag, utf16(s)); }
  // Call it after the last field, because field() does not update the total length at offset 4.
  Bytes done() {
    Processor::Network::writeWord(bytes.data() + 4, uint32_t(bytes.size()));
    return bytes;
  }
};

// Adds no header: the caller supplies the length word too, as in {20002, 12, 1}, which is 12
// bytes.
inline Bytes bare(const std::vector<uint32_t>& words) {
  Bytes b;
  for (uint32_t w : words) put(b, w);
  return b;
}

// One to three bytes left over at the end are dropped.
inline std::vector<uint32_t> words(const Bytes& b) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i + 4 <= b.size(); i += 4) out.push_back(Processor::Network::readWord(b.data() + i));
  return out;
}

// A connection whose transport records every packet sent.
class RecordingConnection : public Processor::Network::ConnectionBase {
public:
  bool send(Processor::Network::CorvathPacket& packet) override {
    const uint8_t* b = packet.buffer();
    std::lock_guard<std::mutex> g(lock_);
    // Copies the bytes, so the record does not depend on the packet's lifetime. The packet is
    // recorded even when sendResult makes the send fail.
    sent_.emplace_back(b, b + packet.length);
    changed_.notify_all();
    return sendResult;
  }
  uint32_t connectionId() override { return 1; }
  bool isDatagram() override { return false; }
  bool isLocal() override { return true; }
  void setOption(uint32_t) override {}
  using ConnectionBase::setState;

  std::vector<Bytes> sent() {
    std::lock_guard<std::mutex> g(lock_);
    return sent_;
  }
  // Waits (bounded) until at least n packets were sent.
  bool waitSent(size_t n) {
    std::unique_lock<std::mutex> g(lock_);
    // Counts all packets since the connection was made, not just new ones, and returns false after
    // ten seconds.
    return changed_.wait_for(g, std::chrono::seconds(10), [&] { return sent_.size() >= n; });
  }
  // Hands a packet to the handlers as the serializer would.
  void deliver(const Bytes& bytes) {
    // The packet gets a pointer and no size, so the length word inside the bytes must be right.
    Processor::Network::CorvathPacket packet(bytes.data());
    dispatchPacket(packet);
  }
  bool sendResult = true;

private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Bytes> sent_;
};

// A messenger that records messages and withdrawals and answers with a set code.
class RecordingMessenger : public Processor::Network::ClientMessenger {
public:
  explicit RecordingMessenger(Processor::Network::Connection* c) : ClientMessenger(c) {}
  uint32_t onMessage(const Processor::Network::ServiceMessage& m) override {
    std::unique_lock<std::mutex> g(lock_);
    // The message is stored and signalled before any blocking, so waitMessages can see it while
    // this call is still held.
    messages.push_back(m);
    changed_.notify_all();
    // Waiting gives up the lock, so withdraw, unblock and the readers can run meanwhile. It has no
    // time limit: a test that sets hold must call unblock.
    if (hold) changed_.wait(g, [&] { return !hold; });
    return code;
  }
  void withdraw(uint32_t id) override {
    std::lock_guard<std::mutex> g(lock_);
    withdrawn.push_back(id);
    changed_.notify_all();
  }
  void detachConnection() override {}
  bool waitMessages(size_t n) {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::seconds(10), [&] { return messages.size() >= n; });
  }
  void unblock() {
    std::lock_guard<std::mutex> g(lock_);
    // hold stays false afterwards, so later messages pass straight through.
    hold = false;
    changed_.notify_all();
  }
  // Returns a copy and leaves the list as it is, so a second call gives the earlier messages
  // again.
  std::vector<Processor::Network::ServiceMessage> takeMessages() {
    std::lock_guard<std::mutex> g(lock_);
    return messages;
  }
  std::vector<uint32_t> takeWithdrawn() {
    std::lock_guard<std::mutex> g(lock_);
    return withdrawn;
  }
  uint32_t code = 0;
  bool hold = false;

private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Processor::Network::ServiceMessage> messages;
  std::vector<uint32_t> withdrawn;
};

// Points the engine runtime directory at a private temporary one.
class RuntimeDir {
public:
  RuntimeDir() : dir_("kn_engine") {
    const char* old = std::getenv("VSO_ENGINE_RUNTIME_DIR");
    // The old value is copied before setenv, which may invalidate the pointer from getenv.
    if (old) old_ = old, hadOld_ = true;
    setenv("VSO_ENGINE_RUNTIME_DIR", dir_.Path().c_str(), 1);
  }
  ~RuntimeDir() {
    // hadOld_ tells a variable that was set but empty from one that was not set. This body runs
    // before dir_ is destroyed, so the variable stops naming the folder first.
    if (hadOld_) setenv("VSO_ENGINE_RUNTIME_DIR", old_.c_str(), 1);
    else unsetenv("VSO_ENGINE_RUNTIME_DIR");
  }
  std::string path() const { return dir_.Path().string(); }
  std::string file(const std::string& name) const { return (dir_.Path() / name).string(); }

private:
  testsupport::TempDir dir_;
  std::string old_;
  bool hadOld_ = false;
};

inline void writeText(const std::string& path, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the text is flushed before the
  // function returns.
  std::ofstream(path, std::ios::binary) << text;
}

inline std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> out;
  // A file that doesn't exist gives an empty list, not an error.
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

#ifdef KN_STANDIN_ENGINE
// The stand-in engine as a child, run with a script.
class Engine {
public:
  Engine(const std::string& script, const std::string& record, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {KN_STANDIN_ENGINE, "--script=" + script, "--record=" + record};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must be complete before this loop; a
    // later insert could move them.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, KN_STANDIN_ENGINE, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Engine() {
    if (pid_ > 0) {
      // Waiting after the kill collects the child, so it does not remain as a zombie.
      kill(pid_, SIGKILL);
      wait();
    }
  }
  // The exit code, -1 when it did not end by itself.
  int wait() {
    // A failed start or an earlier wait gives -1 at once; otherwise the call blocks until the
    // child ends.
    if (pid_ <= 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    // Once collected, the process id may be reused by the system. Clearing it keeps the destructor
    // from killing another process.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
};
#endif

// "recv" lines of a record: (kind, hex).
inline std::vector<std::pair<uint32_t, std::string>> received(const std::string& record) {
  std::vector<std::pair<uint32_t, std::string>> out;
  for (const auto& l : readLines(record)) {
    // rfind with position 0 matches only at the start of the line.
    if (l.rfind("recv ", 0) != 0) continue;
    std::istringstream in(l.substr(5));
    // length is read just to step over it to the hex text.
    uint32_t kind = 0, length = 0;
    std::string hex;
    in >> kind >> length >> hex;
    out.emplace_back(kind, hex);
  }
  return out;
}

// Two lowercase digits for each byte, so 0x4E gives "4e".
inline std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += d[c >> 4], s += d[c & 15];
  return s;
}

} // namespace kntest
