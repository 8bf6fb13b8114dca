/*
 * Implements reading, writing, seeking and locking over a POSIX descriptor, with failures
 * expressed as Win32 codes. An error is recorded on the object, and reads, writes, flushes,
 * truncation and locks then refuse to run until it is cleared. Both write loops go through
 * system_write, which only reports an outcome, and decide themselves whether to retry with a
 * smaller chunk, stop short or record an error. The unbuffered variant adds whole-sector chunks, a
 * chunk limit remembered between calls, and a buffered path for the last partial sector.
 */
#include "agent/fs/FileInterfaces.h"

#include "agent/fs/FsCalls.h"

#include "platform/lasterror/LastError.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace Processor {

namespace {

constexpr uint32_t kSource = 0x9f5a0104;

constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorWriteProtect = 19;
constexpr uint32_t kErrorHandleDiskFull = 39;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorDiskFull = 112;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorNoSystemResources = 1450;
constexpr uint32_t kErrorWorkingSetQuota = 1453;
constexpr uint32_t kErrorLockViolation = 33;

// The refusals after which a write goes on with smaller chunks.
bool retriable(uint32_t error) {
  // Any other code ends a buffered write at once. Memory and quota shortages are left out because
  // win32_nocache_file::write treats them separately.
  return error == kErrorAccessDenied || error == kErrorWriteProtect || error == kErrorHandleDiskFull ||
         error == kErrorInvalidParameter || error == kErrorDiskFull;
}

// Must be called straight after the failing call, before anything else can change errno.
uint32_t lastErrno() { return platform::Win32ErrorFromErrno(errno); }

} // namespace

// ---- interface defaults ----------------------------------------------------

bool o_file::write_all(o_file& file, const void* buffer, size_t length) {
  size_t count = 0;
  file.write(buffer, length, count);
  // write() may stop short without an error, for example 1000 of 4096 bytes; here that becomes a
  // disk-full error, so success means that everything was written.
  if (file.succeeded() && count != length) file.setError(fsTag(kSource, 1), kFsDiskFull);
  return file.succeeded();
}

bool readFull(i_file& stream, void* buffer, size_t length) {
  // Streams such as pipes hand out less than asked before their end, so
  // only a count of 0 is the end.
  auto* p = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    size_t count = 0;
    stream.read(p, length, count);
    if (stream.failed()) return false;
    if (count == 0) {
      stream.setError(fsTag(kSource, 2), kFsEndOfFile);
      return false;
    }
    // The count is capped at what was asked for; a larger one would wrap the unsigned length and
    // run past the buffer.
    p += std::min(count, length);
    length -= std::min(count, length);
  }
  return true;
}

void raccess_file::unlock(uint64_t, uint64_t) {
  // An error recorded earlier is kept, since it is the first cause. The two lock defaults below do
  // the same.
  if (succeeded()) setError(fsTag(kSource, 3), kFsNotSupported);
}

// Finds the size by moving to the end and back, so it must not run while something else uses the
// same position.
uint64_t raccess_file::size() {
  uint64_t position = seek_cur(0);
  uint64_t end = seek_end(0);
  seek_set(position);
  return end;
}

void ri_file::lock_shared(uint64_t, uint64_t, bool) {
  if (succeeded()) setError(fsTag(kSource, 4), kFsNotSupported);
}

void ro_file::lock_exclusive(uint64_t, uint64_t, bool) {
  if (succeeded()) setError(fsTag(kSource, 5), kFsNotSupported);
}

// ---- win32_file --------------------------------------------------------------

win32_file::~win32_file() {
  if (fd_ >= 0) ::close(fd_);
}

bool win32_file::read(void* buffer, size_t length, size_t& count) {
  count = 0;
  if (failed()) return false;
  ssize_t n;
  do {
    // One kernel call, repeated only when a signal interrupted it. It may return less than asked;
    // success with a count of 0 means the end. The cap keeps the result representable in ssize_t.
    n = ::read(fd_, buffer, std::min<size_t>(length, SSIZE_MAX));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    setError(win32_call_failure_of(fsTag(kSource, 10), "ReadFile", kFsReadError, lastErrno()));
    return false;
  }
  count = static_cast<size_t>(n);
  return true;
}

// Makes a single write and records nothing on the object, so the callers can still choose to
// retry. Length 0 returns no error and 0 bytes without calling the kernel.
system_write_result win32_file::system_write(const void* buffer, size_t length) {
  system_write_result r;
  if (length == 0) return r;
  ssize_t n;
  do {
    n = fsCalls().write(fd_, buffer, std::min<size_t>(length, SSIZE_MAX));
  } while (n < 0 && errno == EINTR);
  if (n < 0)
    r.error = lastErrno();
  else
    r.written = static_cast<size_t>(n);
  return r;
}

// Raises the soft locked-memory limit by `bytes`, up to the hard limit: 64 KiB plus 64 KiB under a
// hard limit of 96 KiB gives 96 KiB. False means that nothing was raised, also when the limit is
// already infinite or at its maximum.
bool win32_file::grow_working_set(size_t bytes) {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_MEMLOCK, &limit) != 0) return false;
  if (limit.rlim_cur == RLIM_INFINITY) return false;
  rlim_t wanted = limit.rlim_cur + bytes;
  if (limit.rlim_max != RLIM_INFINITY) wanted = std::min(wanted, limit.rlim_max);
  if (wanted <= limit.rlim_cur) return false;
  limit.rlim_cur = wanted;
  return setrlimit(RLIMIT_MEMLOCK, &limit) == 0;
}

bool win32_file::write(const void* buffer, size_t length, size_t& count) {
  count = 0;
  if (failed()) return false;
  const auto* position = static_cast<const uint8_t*>(buffer);
  // The first try is the whole buffer. If 1000 bytes are refused for lack of space, 500 are tried;
  // if those fit, 500 remain and the next chunk is 250, so a nearly full disk is filled in ever
  // smaller steps.
  size_t chunk = length;
  size_t remaining = length;
  for (;;) {
    system_write_result r = system_write(position, chunk);
    if (r.error != 0 && !retriable(r.error)) {
      setError(win32_call_failure_of(fsTag(kSource, 11), "WriteFile", kFsWriteError, r.error));
      return false;
    }
    size_t written = std::min(r.written, chunk);
    bool stop = false;
    if (written == 0) {
      // A chunk of one byte cannot be halved, and an empty buffer arrives here with 0; both end
      // the loop.
      if (chunk < 2)
        stop = true;
      else
        chunk = (chunk + 1) / 2;
    } else {
      count += written;
      remaining -= written;
      // A partly written chunk ends the call without an error, and the caller sees the shortfall
      // in `count`.
      if (remaining == 0 || written != chunk) {
        stop = true;
      } else {
        position += written;
        // remaining is at least 1 here, so the rounded-up half never becomes 0.
        if (remaining <= chunk) chunk = (remaining + 1) / 2;
      }
    }
    if (stop) {
      // A refusal that smaller chunks did not overcome is reported as what it
      // was, not left for the caller to take for a full disk.
      if (r.error != 0 && remaining != 0)
        setError(win32_call_failure_of(fsTag(kSource, 12), "WriteFile", kFsWriteError, r.error));
      return succeeded();
    }
  }
}

bool win32_file::flush() {
  if (failed()) return false;
  if (fsCalls().fsync(fd_) != 0) {
    setError(win32_call_failure_of(fsTag(kSource, 13), "FlushFileBuffers", kFsWriteError, lastErrno()));
    return false;
  }
  return true;
}

// Returns the new absolute position. A failure also returns 0, which is a valid position, so
// callers must check failed().
uint64_t win32_file::seek(int64_t distance, int whence) {
  off_t at = ::lseek(fd_, static_cast<off_t>(distance), whence);
  if (at < 0) {
    setError(win32_call_failure_of(fsTag(kSource, 14), "SetFilePointer", kFsSeekError, lastErrno()));
    return 0;
  }
  return static_cast<uint64_t>(at);
}

uint64_t win32_file::seek_set(uint64_t position) {
  // off_t is signed, so a larger value would turn negative in the cast.
  if (position > static_cast<uint64_t>(INT64_MAX)) {
    setError(win32_call_failure_of(fsTag(kSource, 15), "SetFilePointer", kFsSeekError, 131));
    return 0;
  }
  return seek(static_cast<int64_t>(position), SEEK_SET);
}

uint64_t win32_file::seek_cur(int64_t distance) { return seek(distance, SEEK_CUR); }
uint64_t win32_file::seek_end(int64_t distance) { return seek(distance, SEEK_END); }

void win32_file::set_end_of_file(uint64_t position) {
  if (failed()) return;
  // Leaves the position at the new end and also rejects values that do not fit off_t before the
  // cast below.
  seek_set(position);
  if (failed()) return;
  int rc;
  do {
    rc = fsCalls().ftruncate(fd_, static_cast<off_t>(position));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) setError(win32_call_failure_of(fsTag(kSource, 16), "SetEndOfFile", kFsWriteError, lastErrno()));
}

void win32_file::lock(uint64_t offset, uint64_t length, bool wait, bool exclusive) {
  if (failed()) return;
  // Zero-filling matters beyond the fields set below: open file description locks require l_pid to
  // be 0. Such locks belong to the open file rather than the process, so two separate opens in one
  // process can block each other.
  struct flock fl {};
  fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(std::min<uint64_t>(offset, INT64_MAX));
  // A range reaching past the largest offset runs to the end (length 0 here).
  uint64_t room = static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(fl.l_start);
  // For fcntl a length of 0 means "to the end of the file", so a request for 0 bytes locks one
  // byte instead. With 10 bytes of room left, a length of 50 becomes 0.
  fl.l_len = length == 0 ? 1 : (length > room ? 0 : static_cast<off_t>(length));
  int rc;
  do {
    rc = ::fcntl(fd_, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // A range held by someone else gets its own code, so a caller that did not wait can tell it
    // from a real failure.
    uint32_t e = (errno == EAGAIN || errno == EACCES) ? kErrorLockViolation : lastErrno();
    setError(win32_call_failure_of(fsTag(kSource, exclusive ? 17 : 18), "LockFileEx", kFsLockFailed, e));
  }
}

void win32_file::lock_shared(uint64_t offset, uint64_t length, bool wait) { lock(offset, length, wait, false); }
void win32_file::lock_exclusive(uint64_t offset, uint64_t length, bool wait) { lock(offset, length, wait, true); }

void win32_file::unlock(uint64_t offset, uint64_t length) {
  if (failed()) return;
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(std::min<uint64_t>(offset, INT64_MAX));
  uint64_t room = static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(fl.l_start);
  // The same mapping as in lock(); if the two differed, part of a locked range would stay locked.
  fl.l_len = length == 0 ? 1 : (length > room ? 0 : static_cast<off_t>(length));
  if (::fcntl(fd_, F_OFD_SETLK, &fl) != 0)
    setError(win32_call_failure_of(fsTag(kSource, 19), "UnlockFileEx", kFsLockFailed, lastErrno()));
}

// ---- win32_nocache_file ----------------------------------------------------

bool win32_nocache_file::write(const void* buffer, size_t length, size_t& count) {
  count = 0;
  if (failed()) return false;
  // An unset sector size counts as 1, which keeps the remainder below from dividing by zero.
  const size_t sector = sector_ ? sector_ : 1;
  const auto* position = static_cast<const uint8_t*>(buffer);
  size_t remaining = length;
  // limit_ carries over what earlier calls learned, so a size the system refused for lack of
  // resources is not tried again.
  size_t chunk = std::min<size_t>(length, limit_);
  bool grown = false;
  for (;;) {
    // Unbuffered writes need whole sectors. With 512-byte sectors, 1300 bytes give a chunk of 1024
    // and leave a tail of 276; 100 bytes give a chunk of 0 and leave everything to write_tail.
    chunk -= chunk % sector;
    system_write_result r;
    if (chunk != 0) r = system_write(position, chunk);
    // The kernel says "out of memory" where Windows runs out of system resources.
    uint32_t error = r.error == kErrorNotEnoughMemory ? kErrorNoSystemResources : r.error;
    size_t written = std::min(r.written, chunk);
    if (error != 0 && !retriable(error)) {
      // The limit is raised at most once per call and the same chunk tried again; after that the
      // shortage is handled by shrinking.
      if (error == kErrorWorkingSetQuota && written == 0 && !grown) {
        if (grow_working_set(chunk)) {
          grown = true;
          continue;
        }
        error = kErrorNoSystemResources;
      }
      if ((error == kErrorNoSystemResources || error == kErrorWorkingSetQuota) && written == 0 && chunk > sector) {
        // Shrinks toward one sector: 65536 with 512-byte sectors gives 33024, rounded down to
        // 32768 at the top of the loop. One sector is the floor, where the error is finally
        // recorded.
        chunk = (chunk + sector) / 2;
        limit_ = static_cast<uint32_t>(std::min<size_t>(chunk, limit_));
        continue;
      }
      setError(win32_call_failure_of(fsTag(kSource, 20), "WriteFileNoCache", kFsWriteError, error));
      return false;
    }
    bool stop = false;
    if (written == 0) {
      if (chunk <= sector)
        stop = true;
      else
        chunk = (chunk + sector) / 2;
    } else {
      count += written;
      remaining -= written;
      if (remaining < sector || written != chunk) {
        stop = true;
      } else {
        position += written;
        // At least one sector remains here, so the midpoint never rounds down to 0: 2048 bytes
        // left give 1280, then 1024.
        if (!(chunk < remaining)) chunk = (sector + remaining) / 2;
      }
    }
    // The tail is written only if the last chunk went in whole and without error. After a short
    // write it is left out, because bytes before it are still unwritten.
    if (stop) {
      if (error != 0 && remaining >= sector)
        setError(win32_call_failure_of(fsTag(kSource, 21), "WriteFileNoCache", kFsWriteError, error));
      else if (error == 0 && remaining > 0 && remaining < sector && written == chunk)
        write_tail(static_cast<const uint8_t*>(buffer) + count, remaining, count);
      return succeeded();
    }
  }
}

// A tail shorter than a sector cannot go unbuffered: it goes through the
// page cache, the descriptor's unbuffered mode set aside for it.
void win32_nocache_file::write_tail(const uint8_t* tail, size_t length, size_t& count) {
  int fd = descriptor();
  int flags = ::fcntl(fd, F_GETFL);
  bool direct = flags >= 0 && (flags & O_DIRECT);
  // While O_DIRECT is set the kernel may refuse a length that is not a whole sector. The flag
  // belongs to the open file, so duplicates of the descriptor are affected until it is put back.
  if (direct && ::fcntl(fd, F_SETFL, flags & ~O_DIRECT) != 0) {
    setError(win32_call_failure_of(fsTag(kSource, 23), "WriteFile", kFsWriteError, lastErrno()));
    return;
  }
  while (length > 0) {
    system_write_result r = system_write(tail, length);
    // No progress without an error is treated as a full disk, otherwise the loop would spin
    // forever.
    if (r.error != 0 || r.written == 0) {
      uint32_t code = r.error == 0 || r.error == 112 || r.error == 39 ? kFsDiskFull : kFsWriteError;
      setError(win32_call_failure_of(fsTag(kSource, 24), "WriteFile", code, r.error ? r.error : 112));
      break;
    }
    size_t n = std::min(r.written, length);
    count += n;
    tail += n;
    length -= n;
  }
  // The loop breaks instead of returning on failure, so the unbuffered mode is put back in that
  // case as well. After a tail the position is no longer on a sector boundary, so it should be the
  // last write in a sequence.
  if (direct) (void)::fcntl(fd, F_SETFL, flags);
}

Common::Error set_compression(int, bool) {
  // No file system here compresses on request.
  return win32_call_failure_of(fsTag(kSource, 22), "FSCTL_SET_COMPRESSION", kFsNotSupported, 50);
}

} // namespace Processor
