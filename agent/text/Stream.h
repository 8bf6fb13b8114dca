#pragma once
// The byte streams the XML reader and writers work on, with the last error
// each stream records, and the in-memory streams.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Processor {

constexpr uint32_t kStreamShortRead = 0x40002;
constexpr uint32_t kStreamShortWrite = 0x40004;
constexpr uint32_t kStreamNotSupported = 0x4000E;

class file_object {
public:
  virtual ~file_object() = default;
  uint32_t lastError() const { return lastError_; }
  void setLastError(uint32_t code) { lastError_ = code; }
  void clearError() { lastError_ = 0; }
private:
  uint32_t lastError_ = 0;
};

class i_file : public virtual file_object {
public:
  // Reads at most `length` bytes; a count of 0 means the end of the input.
  virtual bool read(void* destination, size_t length, size_t& count) = 0;
};

class o_file : public virtual file_object {
public:
  virtual bool write(const void* source, size_t length, size_t& count) = 0;
  virtual bool flush() { return true; }
  // Writes everything or records a short write as the last error.
  bool write_all(const void* source, size_t length);
  bool write_all(const std::string& bytes) { return write_all(bytes.data(), bytes.size()); }
};

// Random-access input.
class ri_file : public i_file {
public:
  virtual int64_t size() const = 0;
  virtual void rewind() = 0;
  virtual void seekAbsolute(int64_t offset) = 0;
  virtual void seekRelative(int64_t offset) = 0;
  virtual void seekFromEnd(int64_t offset) = 0;
  // Shared-range locks are not offered by the in-memory files.
  virtual bool lockRange(int64_t, int64_t) { setLastError(kStreamNotSupported); return false; }
};

// Reads exactly `length` bytes; a short read records kStreamShortRead.
bool readFull(i_file& stream, void* destination, size_t length);

// Read-only file over an owned block of bytes.
class MemoryFile : public ri_file {
public:
  MemoryFile(std::unique_ptr<uint8_t[]> data, int64_t size) : data_(std::move(data)), size_(size) {}
  explicit MemoryFile(const std::string& bytes);
  bool read(void* destination, size_t length, size_t& count) override;
  int64_t size() const override { return size_; }
  void rewind() override { position_ = 0; }
  void seekAbsolute(int64_t offset) override { position_ = offset; }
  void seekRelative(int64_t offset) override { position_ += offset; }
  void seekFromEnd(int64_t offset) override { position_ = size_ + offset; }
  int64_t position() const { return position_; }
private:
  std::unique_ptr<uint8_t[]> data_;
  int64_t size_;
  int64_t position_ = 0;
};

// Collects written bytes in memory.
class StringOutputFile : public o_file {
public:
  bool write(const void* source, size_t length, size_t& count) override;
  bool flush() override { ++flushes_; return true; }
  const std::string& bytes() const { return bytes_; }
  int flushes() const { return flushes_; }
private:
  std::string bytes_;
  int flushes_ = 0;
};

} // namespace Processor
