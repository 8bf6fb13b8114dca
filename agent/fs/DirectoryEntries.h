#pragma once
// Iterators walk a directory's entries (or sit on one found by name);
// identifiers name one entry of one directory and can be kept and cloned.
// Entry times are signed 64-bit milliseconds since 1970-01-01 UTC, 0 unknown.
#include "agent/fs/DirectoryInterfaces.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Processor {

// Its last error tells whether it stands on an entry: empty while on one,
// kFsEndOfFile after the last, any other code after a failure.
class i_dir::iterator : public virtual file_object {
public:
  virtual void next() = 0;
  virtual file_identifier* identifier() = 0;
  // Owned by the iterator, valid until the next move.
  virtual const char16_t* name() = 0;
  virtual const char16_t* short_name() { return nullptr; }
  virtual const char16_t* display_name() { return name(); }
  virtual const char16_t* reserved5() { return nullptr; }
  virtual uint64_t size() = 0;
  virtual uint64_t allocated_size() { return size(); }
  virtual uint32_t kind() = 0;
  virtual int64_t write_time() { return 0; }
  virtual int64_t reserved10() { return 0; }
  virtual int64_t creation_time() { return 0; }
  virtual int64_t access_time() { return 0; }
  // Win32 attribute bits, -1 unknown.
  virtual int32_t attributes() { return -1; }
  virtual int32_t reserved14() { return -1; }
  virtual bool is_hidden() { return false; }
  virtual int32_t reserved16() { return -1; }
  virtual int32_t reserved17() { return -1; }
  // The owner's binary security identifier, owned by the iterator, or null.
  virtual const void* owner() { return nullptr; }
  virtual uint32_t link_count() { return 1; }
  virtual const void* reserved20() { return nullptr; }
  virtual const void* reserved21() { return nullptr; }
  // 0 no children, 1 a folder without known subfolders, 2 a folder with some.
  virtual uint32_t children_hint() { return 1; }
  virtual uint64_t file_index() { return 0; }
  virtual const char16_t* link_target() { return nullptr; }
};

// Win32 attribute bits the iterators answer.
enum : uint32_t {
  kAttrReadOnly = 0x1,
  kAttrHidden = 0x2,
  kAttrSystem = 0x4,
  kAttrDirectory = 0x10,
  kAttrArchive = 0x20,
  kAttrNormal = 0x80,
  kAttrTemporary = 0x100,
  kAttrSparse = 0x200,
  kAttrReparsePoint = 0x400,
  kAttrCompressed = 0x800,
  kAttrEncrypted = 0x4000,
};

class file_identifier {
public:
  file_identifier() = default;
  file_identifier(const file_identifier&) = delete;
  file_identifier& operator=(const file_identifier&) = delete;
  virtual ~file_identifier() = default;
  // A new identifier of the same entry, null when out of memory.
  virtual file_identifier* clone() const = 0;
};

// The general identifier: a shared block holding a path and an optional blob.
class the_identifier : public file_identifier {
public:
  struct block;
  // A null path counts as empty; empty path and no blob share the static empty block.
  the_identifier(const char16_t* path, const void* blob, size_t blobLength);
  ~the_identifier() override;
  file_identifier* clone() const override;

  const char16_t* path() const;
  const uint8_t* blob() const;
  size_t blob_length() const;
  // True when this identifier stands on the static empty block.
  bool is_empty_block() const;
  // The count of the shared block (for tests).
  int32_t block_references() const;

private:
  explicit the_identifier(block* shared) : block_(shared) {}
  block* block_;
};

struct file_time {
  uint32_t low = 0;
  uint32_t high = 0;
};

// 0 for FILETIME 0 and for the FAT no-date value.
int64_t file_time_to_ms(file_time time);
int64_t file_time_to_ms(uint64_t fileTime);
uint64_t ms_to_file_time(int64_t ms);
// Seconds and nanoseconds since 1970 as milliseconds (0 stays 0).
int64_t unix_time_to_ms(int64_t seconds, int64_t nanoseconds);
// The local bias in milliseconds, positive west of Greenwich.
int64_t time_zone_bias_ms();
// Recomputes the FAT no-date value (after the zone changed; tests).
void reset_fat_no_date();

// The directory of an application object through the process-wide hook
// (null unless the embedding program installs one).
using object_dir_hook = i_dir* (*)(void* object);
void set_object_dir_hook(object_dir_hook hook);
i_dir* object_dir(void* object);

} // namespace Processor
