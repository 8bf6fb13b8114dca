#pragma once
// The file interfaces (sequential input and output, size, random access with
// byte-range locks) and the file over a system descriptor, win32_file.
// Files keep an error sticky: reads, writes, flushes and locks do nothing
// while one is set; the seeks still move.
#include "agent/fs/FileObject.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Processor {

class i_file : public virtual file_object {
public:
  // Reads at most `length` bytes; a count of 0 with no error is the end.
  // Answers succeeded() afterwards.
  virtual bool read(void* buffer, size_t length, size_t& count) = 0;
};

class o_file : public virtual file_object {
public:
  // Answers succeeded() afterwards; a short count with no error is possible.
  virtual bool write(const void* buffer, size_t length, size_t& count) = 0;
  virtual bool flush() { return succeeded(); }

  // One write; a short count without an error becomes "Disk is full.".
  static bool write_all(o_file& file, const void* buffer, size_t length);
  bool write_all(const void* buffer, size_t length) { return write_all(*this, buffer, length); }
  bool write_all(const std::string& bytes) { return write_all(*this, bytes.data(), bytes.size()); }
};

class sized_file : public virtual file_object {
public:
  virtual void rewind() = 0;
  virtual uint64_t size() = 0;
};

class raccess_file : public virtual sized_file {
public:
  virtual uint64_t seek_set(uint64_t position) = 0;
  virtual uint64_t seek_cur(int64_t distance) = 0;
  virtual uint64_t seek_end(int64_t distance) = 0;
  virtual void unlock(uint64_t offset, uint64_t length);

  void rewind() override { seek_set(0); }
  // The size from the end, with the position left where it was.
  uint64_t size() override;
};

class si_file : public virtual i_file, public virtual sized_file {};

class ri_file : public virtual si_file, public virtual raccess_file {
public:
  virtual void lock_shared(uint64_t offset, uint64_t length, bool wait);
};

class ro_file : public virtual o_file, public virtual raccess_file {
public:
  virtual void set_end_of_file(uint64_t position) = 0;
  virtual void lock_exclusive(uint64_t offset, uint64_t length, bool wait);
};

class rio_file : public virtual ri_file, public virtual ro_file {};

// Reads exactly `length` bytes; a short read without an error becomes
// "End of file has been encountered.".
bool readFull(i_file& stream, void* buffer, size_t length);

// The outcome of one system write: bytes written and the Win32 error (0 on success).
struct system_write_result {
  size_t written = 0;
  uint32_t error = 0;
};

// A file over an owned descriptor (closed when the object goes).
class win32_file : public rio_file {
public:
  explicit win32_file(int descriptor) : fd_(descriptor) {}
  ~win32_file() override;

  bool read(void* buffer, size_t length, size_t& count) override;
  bool write(const void* buffer, size_t length, size_t& count) override;
  bool flush() override;
  uint64_t seek_set(uint64_t position) override;
  uint64_t seek_cur(int64_t distance) override;
  uint64_t seek_end(int64_t distance) override;
  void set_end_of_file(uint64_t position) override;
  void lock_shared(uint64_t offset, uint64_t length, bool wait) override;
  void lock_exclusive(uint64_t offset, uint64_t length, bool wait) override;
  void unlock(uint64_t offset, uint64_t length) override;
  void control(control_request* request) override;

  int descriptor() const { return fd_; }

protected:
  // The one system write every write goes through; tests replace it to
  // inject refusals.
  virtual system_write_result system_write(const void* buffer, size_t length);
  // Grows what the process may lock for unbuffered transfers; false when it cannot.
  virtual bool grow_working_set(size_t bytes);

private:
  void lock(uint64_t offset, uint64_t length, bool wait, bool exclusive);
  uint64_t seek(int64_t distance, int whence);
  int fd_;
};

// An unbuffered file: writes go in whole sectors (a shorter tail through the
// page cache), and chunks shrink when the
// system runs short of resources (the lowered limit stays with the file).
class win32_nocache_file : public win32_file {
public:
  win32_nocache_file(int descriptor, uint32_t sectorSize) : win32_file(descriptor), sector_(sectorSize) {}
  bool write(const void* buffer, size_t length, size_t& count) override;
  uint32_t sector_size() const { return sector_; }
  uint32_t chunk_limit() const { return limit_; }

private:
  void write_tail(const uint8_t* tail, size_t length, size_t& count);
  uint32_t sector_;
  uint32_t limit_ = 0xFFFFFFFFu;
};

// FSCTL_SET_COMPRESSION on a descriptor: the empty error, or why it failed.
Common::Error set_compression(int descriptor, bool compress);

} // namespace Processor
