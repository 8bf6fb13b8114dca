/*
 * Identifiers share one counted block: the constructor builds it, clone() adds a reference and the
 * last destructor frees it. Empty identifiers, and those whose allocation failed, stand on one
 * static block. The rest converts between 100-nanosecond file times and milliseconds since 1970,
 * with 0 for unknown, and calls a process-wide hook for object directories.
 */
#include "agent/fs/DirectoryEntries.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace Processor {

// One allocation: the header, the path with its NUL, then the blob bytes.
struct the_identifier::block {
  std::atomic<int32_t> count;
  const uint8_t* blob;
  size_t blobLength;
  char16_t* path() { return reinterpret_cast<char16_t*>(this + 1); }
};

namespace {

// nul must directly follow the header, since path() reads the characters right behind the block.
struct EmptyBlock {
  the_identifier::block header{};
  char16_t nul = 0;
};

// Count 1 at start; never freed.
EmptyBlock g_emptyBlock{{{1}, nullptr, 0}, 0};

EmptyBlock& emptyBlock() { return g_emptyBlock; }

constexpr int64_t kEpochDifferenceMs = 11644473600000LL;
constexpr uint64_t kFat1980Utc = 119600064000000000ULL;

std::atomic<bool> g_fatReady{false};
std::atomic<uint64_t> g_fatNoDate{0};
std::atomic<object_dir_hook> g_objectDirHook{nullptr};

uint64_t fatNoDate() {
  if (!g_fatReady.load(std::memory_order_acquire)) {
    // Milliseconds times 10000 are 100 ns units: at UTC+1 the bias is -3600000, so the value lies
    // 36000000000 below kFat1980Utc. The flag is set after the value, so a thread that sees it set
    // also sees the value.
    g_fatNoDate.store(static_cast<uint64_t>(static_cast<int64_t>(kFat1980Utc) + time_zone_bias_ms() * 10000));
    g_fatReady.store(true, std::memory_order_release);
  }
  return g_fatNoDate.load();
}

} // namespace

the_identifier::the_identifier(const char16_t* path, const void* blob, size_t blobLength) {
  size_t chars = 0;
  if (path)
    while (path[chars]) ++chars;
  if (chars == 0 && blobLength == 0) {
    block_ = &emptyBlock().header;
    block_->count.fetch_add(1);
    return;
  }
  // "ab" with a 4-byte blob takes the header plus 6 + 4 bytes; the blob starts right after the
  // NUL.
  size_t bytes = sizeof(block) + 2 * (chars + 1) + blobLength;
  void* raw = std::malloc(bytes);
  if (!raw) {
    block_ = &emptyBlock().header;
    block_->count.fetch_add(1);
    return;
  }
  block_ = new (raw) block;
  block_->count.store(1);
  if (chars) std::memcpy(block_->path(), path, 2 * chars);
  block_->path()[chars] = 0;
  block_->blobLength = blobLength;
  if (blobLength) {
    auto* b = reinterpret_cast<uint8_t*>(block_->path() + chars + 1);
    std::memcpy(b, blob, blobLength);
    block_->blob = b;
  } else {
    block_->blob = nullptr;
  }
}

the_identifier::~the_identifier() {
  // fetch_sub answers the count before the decrement, so 1 means this was the last holder.
  if (block_->count.fetch_sub(1) == 1 && block_ != &emptyBlock().header) {
    block_->~block();
    std::free(block_);
  }
}

file_identifier* the_identifier::clone() const {
  block_->count.fetch_add(1);
  auto* copy = new (std::nothrow) the_identifier(block_);
  // This cannot bring the count to 0, as this identifier still holds its own reference.
  if (!copy) block_->count.fetch_sub(1);
  return copy;
}

const char16_t* the_identifier::path() const { return block_->path(); }
const uint8_t* the_identifier::blob() const { return block_->blob; }
size_t the_identifier::blob_length() const { return block_->blobLength; }
bool the_identifier::is_empty_block() const { return block_ == &emptyBlock().header; }
int32_t the_identifier::block_references() const { return block_->count.load(); }

int64_t file_time_to_ms(uint64_t fileTime) {
  if (fileTime == 0 || fileTime == fatNoDate()) return 0;
  // Digits below a millisecond are dropped: 116444736000010000 / 10000 - 11644473600000 = 1. Times
  // before 1970 come out negative.
  return static_cast<int64_t>(fileTime / 10000) - kEpochDifferenceMs;
}

int64_t file_time_to_ms(file_time time) {
  return file_time_to_ms(static_cast<uint64_t>(time.high) << 32 | time.low);
}

uint64_t ms_to_file_time(int64_t ms) {
  if (ms == 0) return 0;
  return static_cast<uint64_t>((ms + kEpochDifferenceMs) * 10000);
}

int64_t unix_time_to_ms(int64_t seconds, int64_t nanoseconds) {
  if (seconds == 0 && nanoseconds == 0) return 0;
  // The nanoseconds count forward even before 1970: -1 s and 500000000 ns give -1000 + 500 = -500.
  return seconds * 1000 + nanoseconds / 1000000;
}

int64_t time_zone_bias_ms() {
  // The zone's offset now (standard or daylight), negated to Windows' sign.
  time_t now = time(nullptr);
  struct tm local {};
  if (!localtime_r(&now, &local)) return 0;
  return -static_cast<int64_t>(local.tm_gmtoff) * 1000;
}

void reset_fat_no_date() { g_fatReady.store(false); }

void set_object_dir_hook(object_dir_hook hook) { g_objectDirHook.store(hook); }

i_dir* object_dir(void* object) {
  // Loaded once, so the null test and the call use the same hook.
  object_dir_hook hook = g_objectDirHook.load();
  return hook ? hook(object) : nullptr;
}

} // namespace Processor
