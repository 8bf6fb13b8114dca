#pragma once
// Item identifier lists: the shell namespace's variable-length binary paths.
// A list is a run of items, each starting with its own total size as an
// unsigned 16-bit little-endian value, ended by a 16-bit zero. The empty list
// (just the terminator, size 2) names the desktop.
//
// Items of this system's namespace hold, after the size, one type byte and the
// item's name as UTF-16LE without a NUL (see ShellItem below).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Processor {

class ItemIdList {
public:
  ItemIdList();  // the empty list
  // Reads a list from memory that the caller vouches for up to `maximum`
  // bytes; false (and `out` unchanged) when an item size is below 3 or an
  // item or the terminator runs past `maximum`.
  static bool parse(const uint8_t* bytes, size_t maximum, ItemIdList& out);
  // A list of one item with the given payload (everything after the size).
  static ItemIdList fromPayload(const uint8_t* payload, size_t length);

  const uint8_t* data() const { return bytes_.data(); }
  // Bytes including the terminator.
  size_t size() const { return bytes_.size(); }
  size_t count() const;
  bool empty() const { return bytes_.size() == 2; }

  // The list without its last item (the parent folder); empty stays empty.
  ItemIdList parent() const;
  // The last item with a terminator; empty for the empty list.
  ItemIdList last() const;
  // The first `items` items with a terminator.
  ItemIdList prefix(size_t items) const;
  // This list followed by `tail`.
  ItemIdList append(const ItemIdList& tail) const;
  // Payload of item `index` (without its size field).
  std::string payload(size_t index) const;

  bool operator==(const ItemIdList& other) const { return bytes_ == other.bytes_; }
  bool operator!=(const ItemIdList& other) const { return bytes_ != other.bytes_; }

private:
  // Offsets of the items' starts.
  std::vector<size_t> offsets() const;
  std::vector<uint8_t> bytes_;
};

// How the folder of `inner` stands to the folder of `outer`: 0 the same,
// 1 `inner` lies inside `outer`, 2 unrelated (the shell directory's relation
// walk).
int itemIdListRelation(const ItemIdList& outer, const ItemIdList& inner);

// The items of this system's namespace.
namespace ShellItem {
constexpr uint8_t kVirtual = 0x1F;  // a virtual folder named by its class text ("::{...}")
constexpr uint8_t kFolder = 0x31;   // a file-system folder
constexpr uint8_t kFile = 0x32;     // a file-system file
constexpr uint8_t kLink = 0x33;     // a symbolic link (the shell's shortcut)

ItemIdList make(uint8_t type, const std::u16string& name);
// Type and name of a one-item payload; false for a payload this namespace
// does not know.
bool read(const std::string& payload, uint8_t& type, std::u16string& name);
} // namespace ShellItem

} // namespace Processor
