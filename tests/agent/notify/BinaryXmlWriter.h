#pragma once
// What both versions of binary XML share, for tests that write logs as the
// engine does: numbers as 7-bit groups, low first; names defined at first use
// (number, length, bytes) and then referred to by number alone.
#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace notifytest {

class BinaryXmlWriter {
protected:
  // `firstId` is the number the first name gets: 0 in version 1, 1 in version 2.
  BinaryXmlWriter(std::string header, uint32_t firstId) : bytes_(std::move(header)), firstId_(firstId) {}

  void varint(uint32_t v) {
    do {
      const uint8_t b = v & 0x7F;
      v >>= 7;
      bytes_ += char(v ? b | 0x80 : b);
    } while (v);
  }
  void name(const std::string& n) {
    auto it = ids_.find(n);
    if (it != ids_.end()) return varint(it->second);
    const uint32_t id = uint32_t(ids_.size()) + firstId_;
    ids_[n] = id;
    varint(id);
    varint(uint32_t(n.size()));
    bytes_ += n;
  }

  std::string bytes_;

private:
  uint32_t firstId_;
  std::map<std::string, uint32_t> ids_;
};

} // namespace notifytest
