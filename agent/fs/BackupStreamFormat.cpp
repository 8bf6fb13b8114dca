/*
 * Turns an open file or directory into a backup stream and applies such a stream to another
 * descriptor. The producer plans the whole stream once, as a list of segments, on the first read
 * or seek; both calls then move one shared position through that list, and file contents are
 * fetched only when read reaches them. The consumer is a state machine that accepts the stream in
 * pieces of any size, writes file data as it arrives and gathers small payloads until their
 * sub-stream ends. Callers must call finish() after the last write(), because a cut stream and a
 * trailing hole are dealt with only there.
 */
#include "agent/fs/BackupStreamFormat.h"

#include "agent/fs/FsCalls.h"

#include "agent/fs/FileSecurity.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace Processor {

namespace {

constexpr char kUserPrefix[] = "user.";
constexpr size_t kUserPrefixLength = sizeof(kUserPrefix) - 1;
// Linux keeps attribute values below 64 KiB; security blocks are small too.
constexpr uint64_t kMaximumCollected = 1u << 20;

// Shifting out single bytes gives the same layout on any host: 0x1234 in 4 bytes becomes 34 12 00
// 00.
void putLe(uint8_t* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t getLe(const uint8_t* in, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

std::vector<uint8_t> utf16le(const std::u16string& text) {
  std::vector<uint8_t> out;
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

int listUserAttributes(int fd, std::vector<std::string>& names) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The first call only asks for the size. If the list grows before the second call, that one
    // fails with ERANGE and the pair is repeated, three times at most. A file system without
    // attributes counts as an empty list.
    ssize_t need = flistxattr(fd, nullptr, 0);
    if (need < 0) return (errno == ENOTSUP) ? 0 : errno;
    std::string all(static_cast<size_t>(need), '\0');
    ssize_t got = flistxattr(fd, all.data(), all.size());
    if (got < 0) {
      if (errno == ERANGE) continue;
      return errno;
    }
    all.resize(static_cast<size_t>(got));
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find('\0', at);
      if (end == std::string::npos) end = all.size();
      std::string name = all.substr(at, end - at);
      // A bare "user." is left out, since it would give an empty stream name that
      // attributeFromStreamName refuses.
      if (name.compare(0, kUserPrefixLength, kUserPrefix) == 0 && name.size() > kUserPrefixLength)
        names.push_back(name);
      at = end + 1;
    }
    // Sorting makes the stream's order independent of the order in which the file system lists the
    // names.
    std::sort(names.begin(), names.end());
    return 0;
  }
  return ERANGE;
}

int readAttribute(int fd, const std::string& name, std::vector<uint8_t>& value) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    ssize_t need = fgetxattr(fd, name.c_str(), nullptr, 0);
    if (need < 0) return errno;
    value.resize(static_cast<size_t>(need));
    ssize_t got = fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (got >= 0) {
      // The value may have shrunk between the two calls, so the length really read counts.
      value.resize(static_cast<size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
  return ERANGE;
}

} // namespace

// Fields are placed one by one at offsets 0, 4, 8 and 16, because the struct in memory may hold
// padding and host byte order.
void BackupStreamHeader::encode(uint8_t out[kStreamHeaderSize]) const {
  putLe(out, id, 4);
  putLe(out + 4, attributes, 4);
  putLe(out + 8, size, 8);
  putLe(out + 16, nameSize, 4);
}

BackupStreamHeader BackupStreamHeader::decode(const uint8_t in[kStreamHeaderSize]) {
  BackupStreamHeader h;
  h.id = static_cast<uint32_t>(getLe(in, 4));
  h.attributes = static_cast<uint32_t>(getLe(in + 4, 4));
  h.size = getLe(in + 8, 8);
  h.nameSize = static_cast<uint32_t>(getLe(in + 16, 4));
  return h;
}

std::u16string alternateStreamName(const std::string& attribute) {
  std::u16string name = u":";
  // Attribute names are bytes; each byte keeps its value in the UTF-16 name so
  // that the way back is exact.
  for (size_t i = kUserPrefixLength; i < attribute.size(); ++i)
    name.push_back(static_cast<char16_t>(static_cast<uint8_t>(attribute[i])));
  name += u":$DATA";
  return name;
}

bool attributeFromStreamName(const std::u16string& streamName, std::string& attribute) {
  const std::u16string suffix = u":$DATA";
  // The shortest accepted name has 8 units, such as ":a:$DATA": a colon, one character and the
  // 6-unit suffix.
  if (streamName.size() < 1 + 1 + suffix.size() || streamName[0] != u':') return false;
  if (streamName.compare(streamName.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  std::string name = kUserPrefix;
  for (size_t i = 1; i < streamName.size() - suffix.size(); ++i) {
    char16_t c = streamName[i];
    // Only units 1 to 0xFF can come from an attribute byte; a zero would also end the name early
    // once it is passed as a C string.
    if (c == 0 || c > 0xFF) return false;
    name.push_back(static_cast<char>(c));
  }
  attribute = name;
  return true;
}

BackupStreamProducer::BackupStreamProducer(int fd, std::string path, bool processSecurity)
    : fd_(fd), path_(std::move(path)), security_(processSecurity) {}

void BackupStreamProducer::addInline(bool header, std::vector<uint8_t> bytes) {
  Segment s;
  s.header = header;
  s.length = bytes.size();
  s.bytes = std::move(bytes);
  // Empty payloads must not become segments: read() takes a segment without inline bytes for a
  // file range, and a zero-length one would make pread return 0 and end in EIO.
  if (s.length) segments_.push_back(std::move(s));
}

void BackupStreamProducer::addHeader(const BackupStreamHeader& h, const std::u16string& name) {
  std::vector<uint8_t> bytes(kStreamHeaderSize);
  BackupStreamHeader copy = h;
  auto nameBytes = utf16le(name);
  // The name size is always computed here in bytes, so callers pass 0: ":a:$DATA" gives 16.
  copy.nameSize = static_cast<uint32_t>(nameBytes.size());
  copy.encode(bytes.data());
  bytes.insert(bytes.end(), nameBytes.begin(), nameBytes.end());
  addInline(true, std::move(bytes));
}

// Fixes the order and all sizes of the stream up front: security, then file data, then attributes.
// Headers carry the sizes, so growth of the file after fstat is not picked up.
int BackupStreamProducer::build() {
  struct stat st;
  if (fstat(fd_, &st) != 0) return errno;
  if (security_) {
    file_security security;
    security.read(path_);
    auto block = security.toBlock();
    addHeader({BackupStreamId::kSecurityData, 0, block.size(), 0}, u"");
    addInline(false, std::move(block));
  }
  if (S_ISREG(st.st_mode)) {
    uint64_t size = static_cast<uint64_t>(st.st_size);
    std::vector<std::pair<uint64_t, uint64_t>> extents;
    uint64_t covered = 0;
    off_t at = 0;
    bool seekable = true;
    while (static_cast<uint64_t>(at) < size) {
      // Walks the file as pairs of data start and next hole. The end of the file counts as a hole,
      // so the last extent ends there. These calls move the descriptor's own offset, which does
      // not disturb read(), as pread takes explicit positions.
      off_t data = lseek(fd_, at, SEEK_DATA);
      if (data < 0) {
        if (errno == ENXIO) break;  // only a hole is left
        seekable = false;
        break;
      }
      off_t hole = lseek(fd_, data, SEEK_HOLE);
      if (hole < 0) {
        seekable = false;
        break;
      }
      extents.emplace_back(static_cast<uint64_t>(data), static_cast<uint64_t>(hole - data));
      covered += static_cast<uint64_t>(hole - data);
      at = hole;
    }
    // Without hole support, or when the extents cover everything, the file goes out as one plain
    // range. An empty file also lands here, with a header and no segment. A 1 MiB file with data
    // only in its first 64 KiB takes the other branch: a 28-byte length record, then one block of
    // 20 + 8 + 65536 bytes.
    if (!seekable || covered >= size) {
      addHeader({BackupStreamId::kData, 0, size, 0}, u"");
      Segment s;
      s.header = false;
      s.fileOffset = 0;
      s.length = size;
      if (size) segments_.push_back(s);
    } else {
      std::vector<uint8_t> length(8);
      putLe(length.data(), size, 8);
      addHeader({BackupStreamId::kData, kStreamSparseAttribute, 8, 0}, u"");
      addInline(false, std::move(length));
      for (auto [offset, count] : extents) {
        // The size includes the 8 offset bytes, which are a separate inline segment ahead of the
        // file range.
        addHeader({BackupStreamId::kSparseBlock, kStreamSparseAttribute, 8 + count, 0}, u"");
        std::vector<uint8_t> where(8);
        putLe(where.data(), offset, 8);
        addInline(false, std::move(where));
        Segment s;
        s.header = false;
        s.fileOffset = offset;
        s.length = count;
        segments_.push_back(s);
      }
    }
  }
  std::vector<std::string> names;
  if (int e = listUserAttributes(fd_, names)) return e;
  for (const auto& name : names) {
    std::vector<uint8_t> value;
    int e = readAttribute(fd_, name, value);
    if (e == ENODATA) continue;  // removed meanwhile
    if (e) return e;
    addHeader({BackupStreamId::kAlternateData, 0, value.size(), 0}, alternateStreamName(name));
    addInline(false, std::move(value));
  }
  built_ = true;
  return 0;
}

// Fills the buffer across segment borders, so one call may return the end of one sub-stream and
// the next header. The position survives between calls, and a header may be split over two of
// them.
int BackupStreamProducer::read(uint8_t* buffer, size_t n, size_t& count) {
  count = 0;
  if (!built_) {
    if (int e = build()) return e;
  }
  while (count < n && current_ < segments_.size()) {
    Segment& s = segments_[current_];
    uint64_t left = s.length - offsetInSegment_;
    size_t take = static_cast<size_t>(std::min<uint64_t>(left, n - count));
    if (s.bytes.empty()) {
      ssize_t got = pread(fd_, buffer + count, take, static_cast<off_t>(s.fileOffset + offsetInSegment_));
      if (got < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      // The file shrank under us: its header already promised these bytes.
      if (got == 0) return EIO;
      // pread may deliver less than asked; only what arrived moves the position, and the loop
      // fetches the rest.
      take = static_cast<size_t>(got);
    } else {
      std::memcpy(buffer + count, s.bytes.data() + offsetInSegment_, take);
    }
    count += take;
    offsetInSegment_ += take;
    if (offsetInSegment_ == s.length) {
      ++current_;
      offsetInSegment_ = 0;
    }
  }
  return 0;
}

int BackupStreamProducer::seek(uint64_t n, uint64_t& passed) {
  passed = 0;
  if (!built_) {
    if (int e = build()) return e;
  }
  while (passed < n && current_ < segments_.size()) {
    Segment& s = segments_[current_];
    // At a header nothing is passed, so the caller must read it before seeking again. Within a
    // sparse block the loop crosses from the offset bytes into the range: right after the header,
    // 50 passes 8 and then 42.
    if (s.header) break;
    uint64_t take = std::min<uint64_t>(s.length - offsetInSegment_, n - passed);
    passed += take;
    offsetInSegment_ += take;
    if (offsetInSegment_ == s.length) {
      ++current_;
      offsetInSegment_ = 0;
    }
  }
  return 0;
}

BackupStreamConsumer::BackupStreamConsumer(int fd, std::string path, bool processSecurity)
    : fd_(fd), path_(std::move(path)), security_(processSecurity) {}

// Handles one piece of the current sub-stream's data; write() never hands over more than the
// sub-stream has left.
int BackupStreamConsumer::applyData(const uint8_t* bytes, size_t n) {
  switch (header_.id) {
  case BackupStreamId::kData:
    if (header_.attributes & kStreamSparseAttribute) {
      if (collected_.size() + n <= 8) collected_.insert(collected_.end(), bytes, bytes + n);
      return 0;
    }
    break;
  case BackupStreamId::kSparseBlock: {
    // The first eight bytes place the block in the file.
    while (n && dataHave_ < 8) {
      sparseOffsetBytes_[dataHave_++] = *bytes++;
      --n;
      if (dataHave_ == 8) {
        sparseBase_ = getLe(sparseOffsetBytes_, 8);
        // A block lies inside the length the sparse data stream declared.
        uint64_t length = header_.size - 8;
        // The base is compared first so that the subtraction cannot wrap, and no sum is formed
        // that could overflow. With a length of 65536 and a base of 61440, at most 4096 bytes fit.
        // A block ahead of the sparse length record is refused too.
        if (!sparseFile_ || sparseBase_ > sparseLength_ || length > sparseLength_ - sparseBase_) return EINVAL;
      }
    }
    if (!n) return 0;
    // dataHave_ also counts the 8 offset bytes. For a base of 4096 with 50 bytes already written
    // it is 58, so the next byte goes to 4146.
    uint64_t at = sparseBase_ + (dataHave_ - 8);
    while (n) {
      ssize_t put = fsCalls().pwrite(fd_, bytes, n, static_cast<off_t>(at));
      if (put < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      bytes += put;
      n -= static_cast<size_t>(put);
      at += static_cast<uint64_t>(put);
      dataHave_ += static_cast<uint64_t>(put);
    }
    return 0;
  }
  case BackupStreamId::kSecurityData:
  case BackupStreamId::kAlternateData:
    collected_.insert(collected_.end(), bytes, bytes + n);
    return 0;
  default:
    return 0;  // sub-streams without a Linux meaning are passed over
  }
  // write() moves dataHave_ on only after this returns, so here it is still the position of the
  // first new byte.
  uint64_t at = dataHave_;
  while (n) {
    ssize_t put = fsCalls().pwrite(fd_, bytes, n, static_cast<off_t>(at));
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes += put;
    n -= static_cast<size_t>(put);
    at += static_cast<uint64_t>(put);
  }
  return 0;
}

int BackupStreamConsumer::endOfSubStream() {
  std::vector<uint8_t> collected;
  // Swapping empties the member at once, so the next sub-stream starts clean on each return path.
  collected.swap(collected_);
  switch (header_.id) {
  case BackupStreamId::kData:
    // A sparse record empties the file first, so the gaps between blocks read as zeros instead of
    // old contents. A plain stream cuts the file to its declared size: 100 bytes restored over 300
    // leave 100.
    if (header_.attributes & kStreamSparseAttribute) {
      if (collected.size() == 8) {
        sparseFile_ = true;
        sparseLength_ = getLe(collected.data(), 8);
        if (fsCalls().ftruncate(fd_, 0) != 0) return errno;
      }
    } else if (fsCalls().ftruncate(fd_, static_cast<off_t>(header_.size)) != 0) {
      return errno;
    }
    return 0;
  case BackupStreamId::kAlternateData: {
    std::u16string name;
    // Joins little-endian byte pairs; an odd last byte is dropped.
    for (size_t i = 0; i + 1 < name_.size(); i += 2) name.push_back(static_cast<char16_t>(name_[i] | (name_[i + 1] << 8)));
    std::string attribute;
    // A stream whose name has no attribute form is skipped without an error, and the restore goes
    // on.
    if (!attributeFromStreamName(name, attribute)) return 0;
    if (fsetxattr(fd_, attribute.c_str(), collected.data(), collected.size(), 0) != 0) return errno;
    return 0;
  }
  case BackupStreamId::kSecurityData:
    // The block is not kept in this case, so switching security on later does not bring it back.
    if (!security_) return 0;
    // Kept as pending before the attempt, because retrySecurity() works from these two members
    // both here and when called from outside.
    failedBlock_ = collected;
    securityFailed_ = true;
    // A refusal does not stop the data behind it; write() reports it at its end.
    securityError_ = retrySecurity();
    return 0;
  default:
    return 0;
  }
}

int BackupStreamConsumer::retrySecurity() {
  if (!securityFailed_ && failedBlock_.empty()) return 0;
  file_security security;
  if (!security.fromBlock(failedBlock_.data(), failedBlock_.size())) {
    // A malformed block cannot succeed later, so it is dropped; a block that was only refused on
    // writing is kept for another try.
    failedBlock_.clear();
    securityFailed_ = false;
    return EINVAL;
  }
  int e = 0;
  if (!security.write(path_, &e)) {
    securityFailed_ = true;
    // Falls back to EPERM so that a failure without an errno is not returned as 0, which means
    // success.
    return e ? e : EPERM;
  }
  securityFailed_ = false;
  failedBlock_.clear();
  return 0;
}

int BackupStreamConsumer::write(const uint8_t* bytes, size_t n) {
  // Reset for each call, so a refusal is answered by the write() that completed the security block
  // and not by later ones.
  securityError_ = 0;
  while (n) {
    switch (state_) {
    case State::Header: {
      size_t take = std::min(n, kStreamHeaderSize - headerHave_);
      std::memcpy(headerBytes_ + headerHave_, bytes, take);
      headerHave_ += take;
      bytes += take;
      n -= take;
      // The break leaves only the switch. A header may arrive in parts, say 12 bytes now and 8 in
      // the next call, with headerHave_ keeping the count.
      if (headerHave_ < kStreamHeaderSize) break;
      headerHave_ = 0;
      header_ = BackupStreamHeader::decode(headerBytes_);
      name_.clear();
      collected_.clear();
      dataHave_ = 0;
      if (header_.nameSize > 0xFFFF) return EINVAL;
      bool collects = header_.id == BackupStreamId::kSecurityData || header_.id == BackupStreamId::kAlternateData;
      // The size comes from the stream and bounds what is held in memory, so it is checked before
      // any byte is gathered. File data is written straight through and needs no such limit.
      if (collects && header_.size > kMaximumCollected) return E2BIG;
      // A smaller block could not hold its offset, and the size - 8 in applyData would wrap.
      if (header_.id == BackupStreamId::kSparseBlock && header_.size < 8) return EINVAL;
      state_ = header_.nameSize ? State::Name : State::Data;
      // An empty sub-stream must end here, as the loop runs only while input remains. For an empty
      // file this header may be the last input, and the truncation to 0 would otherwise not
      // happen.
      if (state_ == State::Data && header_.size == 0) {
        state_ = State::Header;
        if (int e = endOfSubStream()) return e;
      }
      break;
    }
    case State::Name: {
      size_t take = std::min<size_t>(n, header_.nameSize - name_.size());
      name_.insert(name_.end(), bytes, bytes + take);
      bytes += take;
      n -= take;
      if (name_.size() == header_.nameSize) {
        state_ = State::Data;
        if (header_.size == 0) {
          state_ = State::Header;
          if (int e = endOfSubStream()) return e;
        }
      }
      break;
    }
    case State::Data: {
      uint64_t left = header_.size - dataHave_;
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, left));
      uint64_t before = dataHave_;
      if (int e = applyData(bytes, take)) return e;
      // For sparse blocks applyData has already advanced dataHave_, which it needs for placing
      // bytes; adding the piece again would count it twice.
      if (header_.id != BackupStreamId::kSparseBlock) dataHave_ = before + take;
      bytes += take;
      n -= take;
      if (dataHave_ == header_.size) {
        state_ = State::Header;
        if (int e = endOfSubStream()) return e;
      }
      break;
    }
    }
  }
  return securityError_;
}

int BackupStreamConsumer::finish() {
  // Only a position exactly between sub-streams is a complete end; a partial header, name or
  // payload gives EIO.
  if (state_ != State::Header || headerHave_ != 0) return EIO;  // the stream was cut short
  if (sparseFile_) {
    struct stat st;
    if (fstat(fd_, &st) != 0) return errno;
    // Blocks cover data only, so a hole at the end is still absent. With a length of 65536 and the
    // last block ending at 4096, this extends the file to 65536.
    if (static_cast<uint64_t>(st.st_size) < sparseLength_ && fsCalls().ftruncate(fd_, static_cast<off_t>(sparseLength_)) != 0)
      return errno;
  }
  return 0;
}

} // namespace Processor
