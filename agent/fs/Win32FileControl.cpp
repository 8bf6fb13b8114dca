/*
 * Answers control requests on an open file. The request's code picks a branch, which reads the
 * request as that code's own structure and works on fd_ with Linux calls for extents, holes, flags
 * and times. Results go back in the request's fields and failures into the file's error state,
 * except that "WIOC" reports through its own win32Error field. Codes without a branch go on to
 * file_object::control.
 */
#include "agent/fs/FileControl.h"

#include "agent/fs/FsCalls.h"
#include "agent/fs/FileInterfaces.h"

#include "platform/lasterror/LastError.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace Processor {

namespace {

constexpr uint32_t kSource = 0x9f5a0126;
constexpr uint32_t kErrorInvalidFunction = 1;

uint32_t errnoCode() { return platform::Win32ErrorFromErrno(errno); }

// A partition has no queue directory of its own in sysfs, so the second path looks in the parent,
// the whole disk. Only a power of two from 512 up is accepted (4096 & 4095 is 0; 1000 & 999 is
// not). Everything else ends in 512, so callers can divide by the result.
uint32_t bytesPerSector(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 512;
  const std::string base = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  for (const std::string& file : {base + "/queue/logical_block_size", base + "/../queue/logical_block_size"}) {
    std::ifstream in(file);
    uint32_t value = 0;
    if (in >> value && value >= 512 && (value & (value - 1)) == 0) return value;
  }
  return 512;
}

} // namespace

void win32_file::control(control_request* request) {
  if (failed() || !request) {
    if (!request) file_object::control(request);
    return;
  }
  const uint32_t code = request->code;
  if (code == controlCode("GSEC")) {
    auto* r = reinterpret_cast<file_sector_request*>(request);
    uint32_t bps = bytesPerSector(fd_);
    uint64_t position = seek_cur(0);
    if (failed()) return;
    // With 512-byte sectors, position 1024 passes and 1000 is refused.
    if (position % bps != 0) {
      setError(fsTag(kSource, 1), kFsEndOfFile);
      return;
    }
    // The fiemap header ends in an open array, so room for one extent is added behind it. The
    // vector's zero fill also clears the reserved fields and the extent that is looked at below.
    std::vector<uint8_t> buffer(sizeof(fiemap) + sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    map->fm_start = position;
    map->fm_length = 1;
    // Flushes delayed writes first, since data not yet allocated has no place on the disk.
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = 1;
    if (::ioctl(fd_, FS_IOC_FIEMAP, map) != 0) {
      setError(win32_call_failure_of(fsTag(kSource, 2), "FSCTL_GET_RETRIEVAL_POINTERS", kFsEndOfFile, errnoCode()));
      return;
    }
    const fiemap_extent& e = map->fm_extents[0];
    // A hole maps no extent, or one that does not cover the position. An extent flagged unknown
    // has no usable physical address.
    if (map->fm_mapped_extents < 1 || e.fe_logical > position || position >= e.fe_logical + e.fe_length ||
        (e.fe_flags & FIEMAP_EXTENT_UNKNOWN)) {
      setError(fsTag(kSource, 3), kFsEndOfFile);
      return;
    }
    // Example: an extent at logical 8192 and physical 1048576, with position 12288 and 512-byte
    // sectors, gives (1048576 + 4096) / 512 = 2056.
    r->sector = (e.fe_physical + (position - e.fe_logical)) / bps;
    r->found = 1;
    clearError();
    return;
  }
  if (code == controlCode("WIOC")) {
    auto* r = reinterpret_cast<file_ioctl_request*>(request);
    r->bytesReturned = 0;
    // The one file-system control with a meaning here: the compression state.
    if (r->control == kFsctlGetCompression) {
      if (!r->out || r->outSize < 2) {
        r->win32Error = 122;
        return;
      }
      int flags = 0;
      // When the flags cannot be read, the file counts as not compressed; this is no error.
      uint16_t state = (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_COMPR_FL)) ? 1 : 0;
      std::memcpy(r->out, &state, 2);
      r->bytesReturned = 2;
      r->win32Error = 0;
      return;
    }
    r->win32Error = kErrorInvalidFunction;
    return;
  }
  if (code == controlCode("SPHI")) {
    // No per-file priority hint entry point on this system.
    setError(fsTag(kSource, 4), kFsNotSupported);
    return;
  }
  if (code == controlCode("ALCM")) {
    auto* r = reinterpret_cast<file_range_request*>(request);
    r->ranges = nullptr;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      setError(fsTag(kSource, 5), kFsNotSupported);
      return;
    }
    uint64_t fileEnd = static_cast<uint64_t>(st.st_size);
    // An offset of 10 with length UINT64_MAX would wrap to 9, so the sum is capped before it is
    // cut to the file size. An offset at or behind the end gives a block with count 0.
    uint64_t end = r->length > UINT64_MAX - r->offset ? UINT64_MAX : r->offset + r->length;
    if (end > fileEnd) end = fileEnd;
    std::vector<allocated_ranges::range> found;
    uint64_t at = r->offset;
    while (at < end) {
      off_t data = ::lseek(fd_, static_cast<off_t>(at), SEEK_DATA);
      if (data < 0) {
        // ENXIO means that no data follows, which is the normal end of the walk.
        if (errno == ENXIO) break;
        setError(fsTag(kSource, 6), kFsNotSupported);
        return;
      }
      if (static_cast<uint64_t>(data) >= end) break;
      off_t hole = ::lseek(fd_, data, SEEK_HOLE);
      // If no hole can be found, the rest counts as data. Example: with data at 4096 to 8192 and a
      // request for 0 to 6000, the one range is {4096, 1904}.
      uint64_t stop = hole < 0 ? end : std::min<uint64_t>(static_cast<uint64_t>(hole), end);
      found.push_back({static_cast<uint64_t>(data), stop - static_cast<uint64_t>(data)});
      at = stop;
    }
    size_t bytes = offsetof(allocated_ranges, ranges) + sizeof(allocated_ranges::range) * (found.empty() ? 1 : found.size());
    // The block passes to the caller through r->ranges; coming from calloc, it has to be released
    // with free.
    auto* block = static_cast<allocated_ranges*>(std::calloc(1, bytes));
    if (!block) {
      setError(fsTag(kSource, 7), kFsNotSupported);
      return;
    }
    block->count = static_cast<uint32_t>(found.size());
    for (size_t i = 0; i < found.size(); ++i) block->ranges[i] = found[i];
    r->ranges = block;
    clearError();
    return;
  }
  if (code == controlCode("SFTM")) {
    auto* r = reinterpret_cast<file_times_request*>(request);
    // Zero leaves that time as it is. Negative values need a borrow, because tv_nsec must not be
    // negative: -1500 ms becomes -2 s plus 500000000 ns.
    auto spec = [](int64_t ms) {
      timespec t{};
      if (ms == 0) {
        t.tv_nsec = UTIME_OMIT;
      } else {
        t.tv_sec = static_cast<time_t>(ms / 1000);
        t.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
        if (t.tv_nsec < 0) {
          t.tv_nsec += 1000000000;
          --t.tv_sec;
        }
      }
      return t;
    };
    // Creation times cannot be set on this system's file systems.
    timespec times[2] = {spec(r->access), spec(r->write)};
    if (::futimens(fd_, times) != 0)
      setError(win32_call_failure_of(fsTag(kSource, 8), "SetFileTime", kFsWriteError, errnoCode()));
    return;
  }
  if (code == controlCode("CMPR")) {
    setError(set_compression(fd_, reinterpret_cast<file_compression_request*>(request)->compress != 0));
    return;
  }
  if (code == controlCode("SDAT")) {
    auto* r = reinterpret_cast<file_range_request*>(request);
    if (r->length == 0) return;
    // Punching a hole gives the blocks back; where that is refused, the range is zeroed in place.
    // An error is set only when both fail, with the errno of the second. KEEP_SIZE stops a range
    // behind the end from growing the file.
    if (fsCalls().fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(r->offset),
                    static_cast<off_t>(r->length)) != 0 &&
        fsCalls().fallocate(fd_, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(r->offset),
                    static_cast<off_t>(r->length)) != 0)
      setError(win32_call_failure_of(fsTag(kSource, 9), "FSCTL_SET_ZERO_DATA", kFsWriteError, errnoCode()));
    return;
  }
  file_object::control(request);
}

} // namespace Processor
