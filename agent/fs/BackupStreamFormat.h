#pragma once
// The backup stream of a file or directory, in the layout of the Windows
// backup calls: a run of sub-streams, each a 20-byte header {stream id u32,
// attributes u32, data size u64, name size in bytes u32} (little-endian), the
// name (UTF-16LE) and the data. What this system puts into it on Linux:
//   security (3): the security block of file_security, when asked for;
//   data (1): the file's bytes; a file with holes instead gets a data header
//             marked sparse holding the file's length (u64) and one sparse
//             block (9) per data extent: its offset (u64), then its bytes;
//   alternate data (4): one per user.* extended attribute, named
//             ":<name>:$DATA", holding its value.
// Directories have security and alternate data only.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Processor {

namespace BackupStreamId {
constexpr uint32_t kData = 1;
constexpr uint32_t kEaData = 2;
constexpr uint32_t kSecurityData = 3;
constexpr uint32_t kAlternateData = 4;
constexpr uint32_t kLink = 5;
constexpr uint32_t kPropertyData = 6;
constexpr uint32_t kObjectId = 7;
constexpr uint32_t kReparseData = 8;
constexpr uint32_t kSparseBlock = 9;
} // namespace BackupStreamId

constexpr uint32_t kStreamSparseAttribute = 8;
constexpr size_t kStreamHeaderSize = 20;

struct BackupStreamHeader {
  uint32_t id = 0;
  uint32_t attributes = 0;
  uint64_t size = 0;
  uint32_t nameSize = 0;

  void encode(uint8_t out[kStreamHeaderSize]) const;
  static BackupStreamHeader decode(const uint8_t in[kStreamHeaderSize]);
};

// ":name:$DATA" for an attribute "user.name"; the reverse answers false for
// names that are not of that shape.
std::u16string alternateStreamName(const std::string& attribute);
bool attributeFromStreamName(const std::u16string& streamName, std::string& attribute);

// Produces the backup stream of an open file descriptor (not owned), the way
// the read half of the Windows backup calls does. Errors are errno values.
class BackupStreamProducer {
public:
  // `path` names the same object; the security block is read through it.
  BackupStreamProducer(int fd, std::string path, bool processSecurity);

  // Copies up to `n` bytes into `buffer`; `count` 0 with answer 0 is the end.
  int read(uint8_t* buffer, size_t n, size_t& count);
  // Passes over up to `n` bytes of the current sub-stream's data (never into
  // the next header); `passed` tells how many.
  int seek(uint64_t n, uint64_t& passed);

private:
  struct Segment {
    bool header;              // a header (and name) or data
    std::vector<uint8_t> bytes;  // inline bytes, or empty for a file range
    uint64_t fileOffset = 0;
    uint64_t length = 0;
  };
  int build();
  void addInline(bool header, std::vector<uint8_t> bytes);
  void addHeader(const BackupStreamHeader& h, const std::u16string& name);

  int fd_;
  std::string path_;
  bool security_;
  bool built_ = false;
  std::vector<Segment> segments_;
  size_t current_ = 0;
  uint64_t offsetInSegment_ = 0;
};

// Consumes a backup stream and puts it back onto an open file descriptor (not
// owned), the way the write half of the Windows backup calls does.
class BackupStreamConsumer {
public:
  BackupStreamConsumer(int fd, std::string path, bool processSecurity);

  // Takes `n` more bytes of the stream. Answers 0 or an errno. Security data
  // that cannot be applied does not stop the bytes behind it: write() takes
  // them all and answers the errno with securityFailed() set; retrySecurity()
  // applies the block again.
  int write(const uint8_t* bytes, size_t n);
  // Completes what the stream left open (the length of a sparse file, a
  // sub-stream cut short). Answers 0 or an errno.
  int finish();

  int retrySecurity();
  void setProcessSecurity(bool on) { security_ = on; }
  bool securityFailed() const { return securityFailed_; }

private:
  int endOfSubStream();
  int applyData(const uint8_t* bytes, size_t n);

  enum class State { Header, Name, Data };
  int fd_;
  std::string path_;
  bool security_;
  State state_ = State::Header;
  uint8_t headerBytes_[kStreamHeaderSize] = {};
  size_t headerHave_ = 0;
  BackupStreamHeader header_;
  std::vector<uint8_t> name_;
  uint64_t dataHave_ = 0;
  std::vector<uint8_t> collected_;   // security block, attribute value, sparse header
  uint8_t sparseOffsetBytes_[8] = {};
  uint64_t sparseBase_ = 0;
  bool sparseFile_ = false;
  uint64_t sparseLength_ = 0;
  bool securityFailed_ = false;
  int securityError_ = 0;
  std::vector<uint8_t> failedBlock_;
};

} // namespace Processor
