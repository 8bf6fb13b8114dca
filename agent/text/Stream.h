#pragma once
// The in-memory streams the XML reader and writers work on. The stream
// interfaces themselves are the file system's (agent/fs).
#include "agent/fs/FileInterfaces.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Processor {

constexpr uint32_t kStreamShortRead = kFsEndOfFile;
constexpr uint32_t kStreamShortWrite = kFsDiskFull;
constexpr uint32_t kStreamNotSupported = kFsNotSupported;

// Read-only file over an owned block of bytes.
class MemoryFile : public ri_file {
public:
  MemoryFile(std::unique_ptr<uint8_t[]> data, int64_t size) : data_(std::move(data)), size_(size) {}
  explicit MemoryFile(const std::string& bytes);
  bool read(void* destination, size_t length, size_t& count) override;
  uint64_t seek_set(uint64_t position) override;
  uint64_t seek_cur(int64_t distance) override;
  uint64_t seek_end(int64_t distance) override;
  uint64_t size() override { return static_cast<uint64_t>(size_); }
  int64_t position() const { return position_; }
private:
  uint64_t moveTo(int64_t position);
  std::unique_ptr<uint8_t[]> data_;
  int64_t size_;
  int64_t position_ = 0;
};

// Collects written bytes in memory.
class StringOutputFile : public o_file {
public:
  bool write(const void* source, size_t length, size_t& count) override;
  bool flush() override { ++flushes_; return succeeded(); }
  const std::string& bytes() const { return bytes_; }
  int flushes() const { return flushes_; }
private:
  std::string bytes_;
  int flushes_ = 0;
};

} // namespace Processor
