#pragma once
// The stream layer under the backup and restore requests: a file or
// directory read as a backup stream (BackupStreamFormat.h), written back from
// one, copied, filtered and compared in chunks.
#include "agent/fs/BackupStreamFormat.h"
#include "agent/fs/DirectoryEntries.h"
#include "agent/fs/FileInterfaces.h"
#include "agent/fs/FileObject.h"

#include <memory>
#include <string>

namespace Processor {


// A consumer of data chunks supplied by the caller of a backup request.
class file_backup_stream : public virtual file_object {
public:
  struct raw_data {
    explicit raw_data(uint32_t capacity) : data(new uint8_t[capacity]), length(capacity), capacity(capacity) {}
    std::unique_ptr<uint8_t[]> data;
    uint32_t length;
    uint32_t offset = 0;
    uint32_t capacity;
  };
  // An owned chunk of `length` bytes, 4096 for -1.
  virtual raw_data* newChunk(int64_t length);
  // Takes ownership of the chunk; failure is the consumer's last error.
  virtual void consume(raw_data* chunk) = 0;

  static raw_data* chunkFrom(file_backup_stream& consumer, const void* bytes, uint32_t n);
};

// Progress of a backup run, supplied by the caller (may be absent).
class BackupProgress {
public:
  virtual ~BackupProgress() = default;
  virtual void progress(uint64_t done) = 0;
  virtual bool isCancelled() = 0;
  // Question 0: security data could not be written. 0 cancel, 1 retry as
  // before, 2 retry without security data, other: go on without this piece.
  virtual int ask(int question, const char16_t* path) = 0;
};

class ChunkNTBackupStreamCallback {
public:
  virtual ~ChunkNTBackupStreamCallback() = default;
  // false stops the copy.
  virtual bool chunk(uint64_t bytes) = 0;
};

class BackupContext : public ChunkNTBackupStreamCallback {
public:
  BackupContext(BackupProgress* progress, std::string path, bool backingUp)
      : progress(progress), path(std::move(path)), backingUp(backingUp) {}
  bool chunk(uint64_t n) override;
  bool halfStep(uint64_t n);
  int ask();
  // The run's error record (0x40019 backing up, 0x4001a restoring) with the
  // fields "Path" and "Hints"; the thread's last error is chained when set.
  Common::Error error(Common::ErrorKind tag, uint64_t hints) const;
  Common::Error errorWith(Common::ErrorKind tag, const Common::Error& inner, uint64_t hints) const;

  BackupProgress* progress;
  uint64_t done = 0;
  std::string path;
  bool backingUp;
};

// A read-only stream over the backup stream of an open descriptor.
class NTBackupStream : public i_file {
public:
  NTBackupStream(int fd, bool processSecurity, BackupContext& context);
  bool read(void* buffer, size_t n, size_t& count) override;
  uint64_t seek_cur(int64_t distance);
  uint64_t position() const { return position_; }

private:
  BackupStreamProducer producer_;
  BackupContext& context_;
  uint64_t position_ = 0;
};

// An owned descriptor with the path it was opened by; removes the object on
// close when marked delete-on-close.
class FileHandle : public virtual file_object {
public:
  FileHandle() = default;
  FileHandle(const std::string& path, int flags, mode_t mode = 0600) { open(path, flags, mode); }
  ~FileHandle() override { close(); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  bool open(const std::string& path, int flags, mode_t mode = 0600);
  bool isOpen() const { return fd_ >= 0; }
  void close();
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool deleteOnClose = false;

private:
  std::string path_;
  int fd_ = -1;
};

// Compares what it receives with a second stream.
class BackupStreamsComparator : public file_backup_stream {
public:
  explicit BackupStreamsComparator(i_file& other) : other_(other) {}
  void consume(raw_data* chunk) override;
  // True when everything received matched and the other stream has nothing more.
  bool equalToEnd();
  bool equal() const { return equal_; }

private:
  i_file& other_;
  bool equal_ = true;
  uint64_t chunks_ = 0;
};

Common::Error enableBackupPrivilege();
Common::Error enableRestorePrivilege();
bool isUncLongPath(const std::u16string& path);

// Filter of copyFilteredBackupStream: 4 leaves the main data (data and sparse
// blocks) out, 8 keeps only the main data.
constexpr uint32_t kBackupLeaveDataOut = 4;
constexpr uint32_t kBackupDataOnly = 8;

Common::Error copyFilteredBackupStream(file_backup_stream& consumer, NTBackupStream& source, uint32_t mode,
                                       BackupContext& context);
Common::Error readBackupStream(int fd, file_backup_stream& consumer, BackupContext& context, bool processSecurity);
Common::Error readFileStream(int fd, file_backup_stream& consumer, BackupContext& context);
Common::Error writeBackupStream(const std::string& path, int fd, i_file& input, BackupContext& context,
                                bool processSecurity);
Common::Error writeFileStream(int fd, i_file& input, BackupContext& context);
// Whether the backup stream of the object at `path` equals `input` to its end.
bool compareWithBackupStream(i_file& input, const std::string& path, bool processSecurity);

// The Win32 error of an errno, made the thread's last error; then a record of
// `code` with the tag, that error chained.
Common::Error posixFailure(Common::ErrorKind tag, int err, uint32_t defaultCode, const char* function);

} // namespace Processor
