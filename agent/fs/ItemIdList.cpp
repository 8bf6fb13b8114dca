/*
 * Builds, checks, cuts and joins item identifier lists held as raw bytes. parse() and
 * fromPayload() see to it that the sizes chain up to the final zero, and the other methods rely on
 * that when they walk the list through offsets(). Cutting and joining give new lists that again
 * end in one terminator. ShellItem packs a type byte and a UTF-16LE name into an item's payload.
 */
#include "agent/fs/ItemIdList.h"

namespace Processor {

namespace {
uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
} // namespace

ItemIdList::ItemIdList() : bytes_{0, 0} {}

bool ItemIdList::parse(const uint8_t* bytes, size_t maximum, ItemIdList& out) {
  if (!bytes) return false;
  size_t at = 0;
  for (;;) {
    if (maximum - at < 2) return false;
    uint16_t cb = readU16(bytes + at);
    if (cb == 0) break;
    // The size counts its own two bytes. For 05 00 31 41 00 00 00 the first item takes 5 bytes,
    // the zero is found at offset 5, and 7 bytes are copied.
    if (cb < 3 || cb > maximum - at) return false;
    at += cb;
  }
  out.bytes_.assign(bytes, bytes + at + 2);
  return true;
}

ItemIdList ItemIdList::fromPayload(const uint8_t* payload, size_t length) {
  ItemIdList list;
  // The size field must hold length + 2, so the longest payload is 65533 bytes. An empty or longer
  // one gives the empty list, which is the caller's only sign of it.
  if (length == 0 || length > 0xFFFF - 2) return list;
  size_t cb = length + 2;
  list.bytes_.clear();
  list.bytes_.push_back(static_cast<uint8_t>(cb & 0xFF));
  list.bytes_.push_back(static_cast<uint8_t>(cb >> 8));
  list.bytes_.insert(list.bytes_.end(), payload, payload + length);
  list.bytes_.push_back(0);
  list.bytes_.push_back(0);
  return list;
}

std::vector<size_t> ItemIdList::offsets() const {
  std::vector<size_t> result;
  size_t at = 0;
  while (at + 2 <= bytes_.size()) {
    uint16_t cb = readU16(bytes_.data() + at);
    if (cb == 0) break;
    result.push_back(at);
    at += cb;
  }
  return result;
}

size_t ItemIdList::count() const { return offsets().size(); }

ItemIdList ItemIdList::prefix(size_t items) const {
  auto starts = offsets();
  if (items >= starts.size()) return *this;
  ItemIdList list;
  // starts[items] is where the first dropped item begins, so the copy ends just before it and
  // needs a new terminator.
  list.bytes_.assign(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(starts[items]));
  list.bytes_.push_back(0);
  list.bytes_.push_back(0);
  return list;
}

ItemIdList ItemIdList::parent() const {
  size_t n = count();
  return n == 0 ? *this : prefix(n - 1);
}

ItemIdList ItemIdList::last() const {
  auto starts = offsets();
  ItemIdList list;
  if (starts.empty()) return list;
  list.bytes_.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(starts.back()), bytes_.end());
  return list;
}

ItemIdList ItemIdList::append(const ItemIdList& tail) const {
  ItemIdList list;
  // This list's terminator is dropped, or readers would stop there and miss the tail; the tail
  // brings its own.
  list.bytes_.assign(bytes_.begin(), bytes_.end() - 2);
  list.bytes_.insert(list.bytes_.end(), tail.bytes_.begin(), tail.bytes_.end());
  return list;
}

std::string ItemIdList::payload(size_t index) const {
  auto starts = offsets();
  if (index >= starts.size()) return {};
  size_t at = starts[index];
  uint16_t cb = readU16(bytes_.data() + at);
  return std::string(reinterpret_cast<const char*>(bytes_.data() + at + 2), cb - 2u);
}

int itemIdListRelation(const ItemIdList& outer, const ItemIdList& inner) {
  size_t outerCount = outer.count();
  size_t innerCount = inner.count();
  // Items are compared byte for byte, so names differ by case. Outer [A] and inner [A, B] give 1,
  // while outer [A, B] and inner [A] give 2.
  if (outerCount < innerCount) return inner.prefix(outerCount) == outer ? 1 : 2;
  if (outerCount > innerCount) return 2;
  return outer == inner ? 0 : 2;
}

namespace ShellItem {

ItemIdList make(uint8_t type, const std::u16string& name) {
  std::string payload(1, static_cast<char>(type));
  for (char16_t c : name) {
    payload.push_back(static_cast<char>(c & 0xFF));
    payload.push_back(static_cast<char>(c >> 8));
  }
  return ItemIdList::fromPayload(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
}

bool read(const std::string& payload, uint8_t& type, std::u16string& name) {
  // One type byte and two bytes for each character make a valid payload odd in length.
  if (payload.empty() || (payload.size() - 1) % 2 != 0) return false;
  type = static_cast<uint8_t>(payload[0]);
  if (type != kVirtual && type != kFolder && type != kFile && type != kLink) return false;
  name.clear();
  for (size_t i = 1; i + 1 < payload.size(); i += 2)
    name.push_back(static_cast<char16_t>(static_cast<uint8_t>(payload[i]) | (static_cast<uint8_t>(payload[i + 1]) << 8)));
  return true;
}

} // namespace ShellItem

} // namespace Processor
