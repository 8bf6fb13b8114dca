/*
 * Copies a file's mode, access ACL, group and owner into byte buffers, applies them to a path and
 * packs them into one block. The methods share fixed positions set by the constructor: 0 mode and
 * ACL, 1 group, 2 owner, 3 carried in blocks but not applied. An empty buffer leaves that part of
 * the target alone, so a part that could not be read changes nothing when written.
 */
#include "agent/fs/FileSecurity.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace Processor {

namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";

void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t getU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

std::vector<uint8_t> readAcl(const std::string& path) {
  // The size is asked first and the value read after it. If the ACL grows in between, the read
  // fails with ERANGE and both steps are tried again, three times at most.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ssize_t need = lgetxattr(path.c_str(), kAccessAcl, nullptr, 0);
    if (need <= 0) return {};
    std::vector<uint8_t> value(static_cast<size_t>(need));
    ssize_t got = lgetxattr(path.c_str(), kAccessAcl, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<size_t>(got));
      return value;
    }
    if (errno != ERANGE) return {};
  }
  return {};
}

} // namespace

file_security::file_security() {
  parts_[0].information = kDacl;
  parts_[1].information = kGroup;
  parts_[2].information = kOwner;
  parts_[3].information = kSacl;
}

bool file_security::read(const std::string& path) {
  for (auto& p : parts_) p.buffer.clear();
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return true;
  putU32(parts_[0].buffer, static_cast<uint32_t>(st.st_mode & 07777));
  if (!S_ISLNK(st.st_mode)) {
    auto acl = readAcl(path);
    // The ACL follows the four mode bytes directly, so write() takes a buffer longer than 4 as
    // having one.
    parts_[0].buffer.insert(parts_[0].buffer.end(), acl.begin(), acl.end());
  }
  putU32(parts_[1].buffer, static_cast<uint32_t>(st.st_gid));
  putU32(parts_[2].buffer, static_cast<uint32_t>(st.st_uid));
  return true;
}

bool file_security::write(const std::string& path, int* failedErrno) const {
  int first = 0;
  auto note = [&first]() {
    // EIO stands in for an errno of 0, which would otherwise read as success.
    if (first == 0) first = errno ? errno : EIO;
  };
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    note();
    if (failedErrno) *failedErrno = first;
    return false;
  }
  // Owner and group first: a change of owner clears set-id bits that the
  // mode below then puts back.
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  const Part& owner = parts_[2];
  const Part& group = parts_[1];
  bool ownerBad = !owner.buffer.empty() && owner.buffer.size() != 4;
  bool groupBad = !group.buffer.empty() && group.buffer.size() != 4;
  if (ownerBad || groupBad) {
    errno = EINVAL;
    note();
  }
  if (owner.buffer.size() == 4) uid = getU32(owner.buffer.data());
  if (group.buffer.size() == 4) gid = getU32(group.buffer.data());
  // An id of -1 tells lchown to leave that one alone. When both ids are already right the call is
  // skipped, and with it the privilege it may need.
  if ((uid != static_cast<uid_t>(-1) && uid != st.st_uid) || (gid != static_cast<gid_t>(-1) && gid != st.st_gid)) {
    if (lchown(path.c_str(), uid, gid) != 0) note();
  }
  const Part& dacl = parts_[0];
  if (!dacl.buffer.empty()) {
    if (dacl.buffer.size() < 4) {
      errno = EINVAL;
      note();
    } else if (!S_ISLNK(st.st_mode)) {
      // Reached only when the path is not a link: chmod would follow a link and change its target.
      mode_t mode = static_cast<mode_t>(getU32(dacl.buffer.data()) & 07777);
      if (chmod(path.c_str(), mode) != 0) note();
      // Without ACL bytes an ACL on the target is removed, or it would go on granting what the
      // saved security did not. A missing attribute or a file system without ACLs counts as done.
      if (dacl.buffer.size() > 4) {
        if (lsetxattr(path.c_str(), kAccessAcl, dacl.buffer.data() + 4, dacl.buffer.size() - 4, 0) != 0) note();
      } else if (lremovexattr(path.c_str(), kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP) {
        note();
      }
    }
  }
  if (failedErrno) *failedErrno = first;
  return first == 0;
}

std::vector<uint8_t> file_security::toBlock() const {
  std::vector<uint8_t> block;
  for (const auto& p : parts_) {
    putU32(block, static_cast<uint32_t>(p.buffer.size()));
    block.insert(block.end(), p.buffer.begin(), p.buffer.end());
  }
  return block;
}

bool file_security::fromBlock(const uint8_t* block, size_t size) {
  std::array<std::vector<uint8_t>, 4> read;
  size_t at = 0;
  for (auto& part : read) {
    // `at` stays within `size`, since each step is checked before it is taken, so the subtraction
    // cannot wrap. Bytes after the fourth part are ignored.
    if (!block || size - at < 4) return false;
    uint32_t length = getU32(block + at);
    at += 4;
    if (length > size - at) return false;
    part.assign(block + at, block + at + length);
    at += length;
  }
  for (size_t i = 0; i < parts_.size(); ++i) parts_[i].buffer = std::move(read[i]);
  return true;
}

} // namespace Processor
