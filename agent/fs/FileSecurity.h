#pragma once
// The four parts of a file's security, read into one byte block and written
// back. On Linux the parts carry the POSIX facts of the same meaning:
//   DACL  (4): the permission bits (u32 LE) followed by the access ACL
//              (the system.posix_acl_access attribute) when the file has one;
//   group (2): the owning group id (u32 LE);
//   owner (1): the owning user id (u32 LE);
//   SACL  (8): always empty (Linux has no audit list on files).
// Security block: for each part in that order its length (u32 LE) and its
// bytes; its size is 16 plus the four lengths.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Processor {

class file_security {
public:
  struct Part {
    uint32_t information = 0;
    std::vector<uint8_t> buffer;  // empty = the part is empty
  };
  static constexpr uint32_t kDacl = 4, kGroup = 2, kOwner = 1, kSacl = 8;

  file_security();

  // Fills the parts from the object at `path` (not following a final
  // symbolic link). A part that cannot be read stays empty; answers true.
  bool read(const std::string& path);
  // Applies every non-empty part to `path`, in part order. Answers false when
  // a part could not be applied (the others are still tried); `failedErrno`
  // keeps the first errno met.
  bool write(const std::string& path, int* failedErrno = nullptr) const;

  std::vector<uint8_t> toBlock() const;
  // Replaces the parts by those of a block. A block whose lengths run past
  // `size` is refused whole: false, and the parts are left as they were.
  bool fromBlock(const uint8_t* block, size_t size);

  const Part& part(size_t index) const { return parts_[index]; }
  Part& part(size_t index) { return parts_[index]; }

private:
  std::array<Part, 4> parts_;
};

} // namespace Processor
