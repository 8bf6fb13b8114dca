#include "agent/text/Stream.h"

#include <algorithm>
#include <cstring>

namespace Processor {

bool o_file::write_all(const void* source, size_t length) {
  const auto* p = static_cast<const uint8_t*>(source);
  while (length > 0) {
    size_t count = 0;
    if (!write(p, length, count) || count == 0) {
      setLastError(kStreamShortWrite);
      return false;
    }
    p += count;
    length -= count;
  }
  return true;
}

bool readFull(i_file& stream, void* destination, size_t length) {
  auto* p = static_cast<uint8_t*>(destination);
  while (length > 0) {
    size_t count = 0;
    if (!stream.read(p, length, count) || count == 0) {
      stream.setLastError(kStreamShortRead);
      return false;
    }
    p += count;
    length -= count;
  }
  return true;
}

MemoryFile::MemoryFile(const std::string& bytes)
  : data_(new uint8_t[bytes.size() ? bytes.size() : 1]), size_(static_cast<int64_t>(bytes.size())) {
  std::memcpy(data_.get(), bytes.data(), bytes.size());
}

bool MemoryFile::read(void* destination, size_t length, size_t& count) {
  count = 0;
  if (lastError() != 0 || length == 0 || position_ < 0 || position_ >= size_) return lastError() == 0;
  count = static_cast<size_t>(std::min<int64_t>(size_ - position_, static_cast<int64_t>(std::min<size_t>(length, INT64_MAX))));
  std::memcpy(destination, data_.get() + position_, count);
  position_ += static_cast<int64_t>(count);
  return true;
}

bool StringOutputFile::write(const void* source, size_t length, size_t& count) {
  bytes_.append(static_cast<const char*>(source), length);
  count = length;
  return true;
}

} // namespace Processor
