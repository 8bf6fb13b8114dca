/*
 * Provides byte streams held in memory: one reads from an owned block, the other gathers what is
 * written. Both refuse to transfer data once the stream has failed. Seeks are funnelled through
 * one check, which rejects negative positions but allows ones past the end.
 */
#include "agent/text/Stream.h"

#include <algorithm>
#include <cstring>

namespace Processor {

// Copies the bytes, so the caller's string may go away afterwards. An empty string still gets a
// one-byte block.
MemoryFile::MemoryFile(const std::string& bytes)
  : data_(new uint8_t[bytes.size() ? bytes.size() : 1]), size_(static_cast<int64_t>(bytes.size())) {
  std::memcpy(data_.get(), bytes.data(), bytes.size());
}

bool MemoryFile::read(void* destination, size_t length, size_t& count) {
  count = 0;
  if (failed()) return false;
  // Reading at or past the end succeeds with a count of 0.
  if (length == 0 || position_ < 0 || position_ >= size_) return true;
  count = static_cast<size_t>(std::min<int64_t>(size_ - position_, static_cast<int64_t>(std::min<size_t>(length, INT64_MAX))));
  std::memcpy(destination, data_.get() + position_, count);
  position_ += static_cast<int64_t>(count);
  return true;
}

uint64_t MemoryFile::moveTo(int64_t position) {
  if (position < 0) {
    // The old position is kept when a seek is refused.
    setError(fsTag(0x9f5a0801, 1), kFsSeekError);
    return 0;
  }
  position_ = position;
  return static_cast<uint64_t>(position_);
}

uint64_t MemoryFile::seek_set(uint64_t position) {
  // A position too large for int64_t becomes -1, so it takes moveTo's error path.
  return moveTo(position > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(position));
}
uint64_t MemoryFile::seek_cur(int64_t distance) { return moveTo(position_ + distance); }
uint64_t MemoryFile::seek_end(int64_t distance) { return moveTo(size_ + distance); }

bool StringOutputFile::write(const void* source, size_t length, size_t& count) {
  count = 0;
  if (failed()) return false;
  bytes_.append(static_cast<const char*>(source), length);
  count = length;
  return true;
}

} // namespace Processor
