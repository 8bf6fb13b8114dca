/*
 * Moves file contents and backup streams between descriptors, i_file inputs and chunk consumers,
 * piece by piece. The reading functions fill chunks that the consumer allocates and then owns; the
 * writing ones take bytes from an input and put them to a descriptor. A BackupContext goes along
 * with each run, counts the bytes, notices a cancel and gives its path to the error records. An
 * empty Common::Error means success. An errno is first made the thread's last error, because
 * BackupContext::error picks it up from there.
 */
#include "agent/fs/BackupStreams.h"

#include "agent/fs/FsCalls.h"

#include "platform/lasterror/LastError.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>
#include <vector>

namespace Processor {

namespace {

constexpr uint32_t kTagHigh = 0x46534231;  // this file's raising sites
// Every raising site has its own number, 1 to 24 here; a new site needs an unused one to stay
// distinguishable.
Common::ErrorKind tag(uint32_t site) { return {kTagHigh, site}; }

constexpr uint32_t kBlock = 4096;

std::u16string wide(const std::string& utf8) {
  std::u16string out;
  fromUtf8(out, reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size());
  return out;
}

// Reads until `n` bytes or the end; false when the stream failed.
bool readSome(i_file& in, uint8_t* buffer, uint32_t n, uint32_t& got) {
  got = 0;
  while (got < n) {
    size_t count = 0;
    in.read(buffer + got, n - got, count);
    if (in.failed()) return false;
    if (count == 0) break;
    got += static_cast<uint32_t>(count);
  }
  return true;
}

// The chunk comes from the consumer's newChunk and returns to it through consume, which takes
// ownership, so nothing is freed here. An error the consumer recorded wins over the plain code for
// a missing chunk.
Common::Error handTo(file_backup_stream& consumer, const uint8_t* bytes, uint32_t n) {
  file_backup_stream::raw_data* chunk = file_backup_stream::chunkFrom(consumer, bytes, n);
  if (!chunk) {
    if (consumer.failed()) return consumer.resetError();
    return Common::Error(tag(1), 0x40006);
  }
  consumer.consume(chunk);
  if (consumer.failed()) return consumer.resetError();
  return {};
}

} // namespace

Common::Error posixFailure(Common::ErrorKind site, int err, uint32_t defaultCode, const char* function) {
  platform::SetLastErrorFromErrno(err);
  uint32_t win = platform::Win32ErrorFromErrno(err);
  Common::Error e(site, win32_error_code(win, defaultCode), static_cast<const char16_t*>(nullptr),
                  {Common::ErrorField::text("function", function)});
  if (win) e.appendWin32(static_cast<int32_t>(win));
  return e;
}

file_backup_stream::raw_data* file_backup_stream::newChunk(int64_t length) {
  // A length of 0 still gets a capacity of 1, and raw_data starts with length equal to capacity.
  // Whoever fills the chunk must therefore set length afterwards, as chunkFrom does even for n =
  // 0.
  uint32_t capacity = length < 0 ? kBlock : static_cast<uint32_t>(length);
  return new (std::nothrow) raw_data(capacity ? capacity : 1);
}

file_backup_stream::raw_data* file_backup_stream::chunkFrom(file_backup_stream& consumer, const void* bytes, uint32_t n) {
  raw_data* chunk = consumer.newChunk(n);
  if (!chunk) return nullptr;
  if (n) std::memcpy(chunk->data.get() + chunk->offset, bytes, n);
  chunk->length = n;
  return chunk;
}

// Cancellation is tested before the count moves, so a refused step is not added to done. Without a
// progress object nothing is counted or cancelled.
bool BackupContext::chunk(uint64_t n) {
  if (!progress) return true;
  if (progress->isCancelled()) return false;
  done += n;
  progress->progress(done);
  return true;
}

// Used before a block is written: one half is reported at once, the other only added, to show up
// in the next report. From done = 0, n = 5 reports 2 and leaves done at 5; a following n = 4
// reports 7.
bool BackupContext::halfStep(uint64_t n) {
  if (!progress) return true;
  if (progress->isCancelled()) return false;
  done += n / 2;
  progress->progress(done);
  done += n - n / 2;
  return true;
}

int BackupContext::ask() {
  if (!progress) return 0;
  std::u16string p = wide(path);
  return progress->ask(0, p.c_str());
}

Common::Error BackupContext::error(Common::ErrorKind site, uint64_t hints) const {
  // Read before anything else, since converting the path or building the record could change the
  // thread's last error.
  uint32_t last = platform::GetLastError();
  std::u16string p = wide(path);
  Common::Error e(site, backingUp ? kFsBackupFailed : kFsRestoreFailed, static_cast<const char16_t*>(nullptr),
                  {Common::ErrorField::wtext("Path", p.c_str()),
                   Common::ErrorField::num("Hints", static_cast<int64_t>(hints))});
  if (last) e.appendWin32(static_cast<int32_t>(last));
  return e;
}

Common::Error BackupContext::errorWith(Common::ErrorKind site, const Common::Error& inner, uint64_t hints) const {
  std::u16string p = wide(path);
  Common::Error e(site, backingUp ? kFsBackupFailed : kFsRestoreFailed, static_cast<const char16_t*>(nullptr),
                  {Common::ErrorField::wtext("Path", p.c_str()),
                   Common::ErrorField::num("Hints", static_cast<int64_t>(hints))});
  e.append(inner);
  return e;
}

NTBackupStream::NTBackupStream(int fd, bool processSecurity, BackupContext& context)
    : producer_(fd, context.path, processSecurity), context_(context) {}

bool NTBackupStream::read(void* buffer, size_t n, size_t& count) {
  count = 0;
  int e = producer_.read(static_cast<uint8_t*>(buffer), n, count);
  position_ += count;
  if (e) {
    platform::SetLastErrorFromErrno(e);
    setError(context_.error(tag(2), 1));
  }
  return succeeded();
}

// Moves forward only: a zero or negative distance leaves the position alone and raises no error. A
// skip of 100 that passes just 60 bytes still advances the position by 60, but fails the stream.
uint64_t NTBackupStream::seek_cur(int64_t distance) {
  uint64_t passed = 0;
  int e = distance > 0 ? producer_.seek(static_cast<uint64_t>(distance), passed) : 0;
  position_ += passed;
  if (e) {
    platform::SetLastErrorFromErrno(e);
    setError(context_.error(tag(3), 1));
  } else if (passed < static_cast<uint64_t>(distance < 0 ? 0 : distance)) {
    platform::SetLastError(0);
    setError(tag(4), kFsSeekError);
  }
  return position_;
}

bool FileHandle::open(const std::string& path, int flags, mode_t mode) {
  // The former object goes first, and is removed if it was marked for that, while path_ still
  // names it.
  close();
  path_ = path;
  fd_ = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd_ < 0) {
    int err = errno;
    setError(posixFailure(tag(5), err, (flags & O_CREAT) ? kFsCreateError : kFsOpenError, "CreateFileW"));
  } else {
    clearError();
  }
  return isOpen();
}

void FileHandle::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (deleteOnClose && !path_.empty()) {
    // unlink refuses a directory; rmdir then removes it, provided it is empty.
    if (fsCalls().unlink(path_.c_str()) != 0) ::rmdir(path_.c_str());
  }
  // Cleared so that a second close, such as the destructor's, does not remove something new at the
  // same path.
  deleteOnClose = false;
}

// Reads as many bytes from the other stream as the chunk holds. A mismatch is not a failure: the
// sender goes on, and later chunks are freed without touching the other stream. Only a read error
// there makes this consumer fail.
void BackupStreamsComparator::consume(raw_data* chunk) {
  std::unique_ptr<raw_data> owned(chunk);
  ++chunks_;
  if (!equal_ || !chunk) return;
  std::vector<uint8_t> other(chunk->length);
  uint32_t got = 0;
  if (!readSome(other_, other.data(), chunk->length, got)) {
    setError(other_.resetError());
    equal_ = false;
    return;
  }
  if (got != chunk->length || std::memcmp(other.data(), chunk->data.get() + chunk->offset, got) != 0) equal_ = false;
}

// Asks for one byte beyond those compared: after 8 matching bytes of a 10-byte stream the ninth
// arrives, and the answer is false. That byte is used up, so call this after the last chunk.
bool BackupStreamsComparator::equalToEnd() {
  if (!equal_) return false;
  uint8_t extra;
  uint32_t got = 0;
  if (!readSome(other_, &extra, 1, got)) return false;
  return got == 0;
}

namespace {
bool backupPrivilege = false;
bool restorePrivilege = false;
} // namespace

// Linux reads and writes what the caller's own rights allow; there is no
// privilege to switch on, so the first call succeeds and is remembered.
Common::Error enableBackupPrivilege() {
  backupPrivilege = true;
  return {};
}
Common::Error enableRestorePrivilege() {
  restorePrivilege = true;
  return {};
}

bool isUncLongPath(const std::u16string& path) { return path.compare(0, 8, u"\\\\?\\UNC\\") == 0; }

// Goes entry by entry: header, name, then h.size bytes. A dropped entry must still be passed over
// to its end, or the next header would be read from the middle of its data.
Common::Error copyFilteredBackupStream(file_backup_stream& consumer, NTBackupStream& source, uint32_t mode,
                                       BackupContext& context) {
  std::vector<uint8_t> buffer(kBlock);
  for (;;) {
    uint8_t header[kStreamHeaderSize];
    uint32_t got = 0;
    if (!readSome(source, header, sizeof header, got)) return source.resetError();
    // Nothing at all where a header is due is the regular end; a partial header is an error.
    if (got == 0) return {};
    if (got < sizeof header) return Common::Error(tag(6), 0x40001);
    BackupStreamHeader h = BackupStreamHeader::decode(header);
    std::vector<uint8_t> name(h.nameSize);
    if (!readSome(source, name.data(), h.nameSize, got)) return source.resetError();
    if (got < h.nameSize) return Common::Error(tag(7), 0x40001);

    bool main = h.id == BackupStreamId::kData || h.id == BackupStreamId::kSparseBlock;
    // Mode 0 keeps every entry, 8 only the data and sparse blocks, 4 all but those. With both bits
    // set the two rules exclude each other and nothing is kept.
    bool keep = (mode & kBackupDataOnly) ? main : true;
    if (mode & kBackupLeaveDataOut) keep = keep && !main;

    if (!keep) {
      uint64_t left = h.size;
      if (h.id == BackupStreamId::kSparseBlock && left >= 8) {
        // The block's offset is read, the block's bytes are passed over.
        uint8_t offset[8];
        if (!readSome(source, offset, 8, got)) return source.resetError();
        if (got < 8) return Common::Error(tag(8), 0x40001);
        left -= 8;
      }
      if (left) {
        uint64_t before = source.position();
        source.seek_cur(static_cast<int64_t>(left));
        if (source.failed()) return source.resetError();
        // seek_cur reports a short skip itself. A size beyond the int64_t range becomes a negative
        // distance, which it ignores without an error; only the unchanged position shows that.
        if (source.position() - before < left) return Common::Error(tag(9), 0x40005);
      }
      continue;
    }

    std::vector<uint8_t> head(header, header + sizeof header);
    head.insert(head.end(), name.begin(), name.end());
    if (auto e = handTo(consumer, head.data(), static_cast<uint32_t>(head.size())); !e.empty()) return e;
    if (!context.chunk(head.size())) return Common::Error(tag(10), kFsCanceled);
    for (uint64_t left = h.size; left;) {
      // An entry of 10000 bytes goes out in pieces of 4096, 4096 and 1808.
      uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(left, kBlock));
      if (!readSome(source, buffer.data(), want, got)) return source.resetError();
      if (got < want) return Common::Error(tag(11), 0x40001);
      if (auto e = handTo(consumer, buffer.data(), got); !e.empty()) return e;
      if (!context.chunk(got)) return Common::Error(tag(12), kFsCanceled);
      left -= got;
    }
  }
}

// Reads straight into the consumer's chunk, which saves a copy. The unique_ptr frees the chunk if
// the read fails or meets the end; release() hands it over only once its length is set.
Common::Error readBackupStream(int fd, file_backup_stream& consumer, BackupContext& context, bool processSecurity) {
  NTBackupStream source(fd, processSecurity, context);
  for (;;) {
    std::unique_ptr<file_backup_stream::raw_data> chunk(consumer.newChunk(-1));
    if (!chunk) return consumer.failed() ? consumer.resetError() : Common::Error(tag(13), 0x40006);
    size_t count = 0;
    source.read(chunk->data.get() + chunk->offset, chunk->capacity - chunk->offset, count);
    if (source.failed()) return source.resetError();
    if (count == 0) return {};
    chunk->length = static_cast<uint32_t>(count);
    consumer.consume(chunk.release());
    if (consumer.failed()) return consumer.resetError();
    if (!context.chunk(count)) return Common::Error(tag(14), kFsCanceled);
  }
}

// Delivers the descriptor's plain bytes from its current offset, without stream headers. A cancel
// is noticed only after the piece has been delivered.
Common::Error readFileStream(int fd, file_backup_stream& consumer, BackupContext& context) {
  std::vector<uint8_t> buffer(kBlock);
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      platform::SetLastErrorFromErrno(errno);
      return context.error(tag(15), 1);
    }
    if (got == 0) return {};
    if (auto e = handTo(consumer, buffer.data(), static_cast<uint32_t>(got)); !e.empty()) return e;
    if (!context.chunk(static_cast<uint64_t>(got))) return Common::Error(tag(16), kFsCanceled);
  }
}

Common::Error writeBackupStream(const std::string& path, int fd, i_file& input, BackupContext& context,
                                bool processSecurity) {
  BackupStreamConsumer writer(fd, path, processSecurity);
  std::vector<uint8_t> buffer(kBlock);
  for (;;) {
    size_t count = 0;
    input.read(buffer.data(), kBlock, count);
    if (input.failed()) return context.errorWith(tag(17), input.resetError(), 1);
    if (count == 0) break;
    if (!context.halfStep(count)) return Common::Error(tag(18), kFsCanceled);
    int e = writer.write(buffer.data(), count);
    // Security data that may not be written: the caller decides.
    while (e && writer.securityFailed() && (e == EPERM || e == EACCES)) {
      // Only EPERM or EACCES on the security part is put to the caller; other errors are reported
      // below. Answer 1 tries again and the loop tests the new result, so the question can come up
      // repeatedly. Without a progress object ask() gives 0 and the run ends as cancelled.
      int answer = context.ask();
      if (answer == 0) return Common::Error(tag(19), kFsCanceled);
      if (answer == 1) {
        e = writer.retrySecurity();
        continue;
      }
      if (answer == 2) writer.setProcessSecurity(false);
      // The rest of this block is still to be written.
      e = 0;
    }
    if (e) {
      platform::SetLastErrorFromErrno(e);
      return context.error(tag(20), 1);
    }
  }
  // Reached only when the input has ended; a cancel or an error above returns without finish().
  if (int e = writer.finish()) {
    platform::SetLastErrorFromErrno(e);
    return context.error(tag(21), 1);
  }
  return {};
}

Common::Error writeFileStream(int fd, i_file& input, BackupContext& context) {
  std::vector<uint8_t> buffer(kBlock);
  for (;;) {
    size_t count = 0;
    input.read(buffer.data(), kBlock, count);
    if (input.failed()) return context.errorWith(tag(22), input.resetError(), 1);
    if (count == 0) return {};
    if (!context.halfStep(count)) return Common::Error(tag(23), kFsCanceled);
    // write may accept only part of the block: if 1000 of 4096 bytes are taken, the next call
    // offers the remaining 3096. An interrupted call is repeated with the offset unchanged.
    for (size_t at = 0; at < count;) {
      ssize_t put = fsCalls().write(fd, buffer.data() + at, count - at);
      if (put < 0) {
        if (errno == EINTR) continue;
        platform::SetLastErrorFromErrno(errno);
        return context.error(tag(24), 1);
      }
      at += static_cast<size_t>(put);
    }
  }
}

// Every failure counts as a difference, a path that cannot be opened included; O_NOFOLLOW makes a
// symbolic link at the path such a case. The context has no progress object, so the comparison
// cannot be cancelled.
bool compareWithBackupStream(i_file& input, const std::string& path, bool processSecurity) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  BackupContext context(nullptr, path, true);
  BackupStreamsComparator comparator(input);
  Common::Error e = readBackupStream(fd, comparator, context, processSecurity);
  ::close(fd);
  return e.empty() && comparator.equalToEnd();
}

} // namespace Processor
