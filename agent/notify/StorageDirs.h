#pragma once
// The product's storage directories as the agent reads them, opened through
// the file layer: "Logs" and "Scripts" as the union of the all-users and the
// per-user trees, the settings file's folder per user. A file in them is
// trusted only when it is a regular file of ours (or root's) that nobody
// else can write: the all-users tree is shared.
#include "agent/fs/DirectoryEntries.h"
#include "agent/fs/DirectoryInterfaces.h"
#include "agent/fs/FileInterfaces.h"

#include <memory>
#include <string>

namespace Kestrion {

// The maker's folder name and the storage directory name of the settings.
Processor::String storageMakerName();
Processor::String storageName();

// The storage directory `sub` as one union directory; null when none opens.
std::unique_ptr<Processor::i_dir> openStorageUnion(const char16_t* sub,
                                                   const Processor::security_source* attributes = nullptr);
// The per-user storage directory alone; null when it cannot be opened.
std::unique_ptr<Processor::i_dir> openUserStorage();
// A folder by its path on this system; null when it cannot be opened.
std::unique_ptr<Processor::i_dir> openFolder(const std::string& posixPath);

// What readTrustedFile learnt of the file it opened.
struct TrustedFileInfo {
  uint64_t size = 0;
  std::string path;  // the opened file's path on this system, when known
};

// The largest file readTrustedFile reads whole.
extern const uint64_t kMaxTrustedFileBytes;

// The bytes of a directory entry when it is trusted; false with the reason
// otherwise ("too large" past kMaxTrustedFileBytes). Links are passed over.
// A `headBytes` other than 0 reads only the file's first bytes, whatever
// its size.
bool readTrustedFile(Processor::i_dir& dir, Processor::i_dir::iterator* entry, std::string& bytes,
                     std::string* why = nullptr, TrustedFileInfo* info = nullptr, size_t headBytes = 0);
bool readTrustedFile(Processor::i_dir& dir, const char16_t* name, std::string& bytes, std::string* why = nullptr);
// The same checks, the file left open for the caller to read in pieces; the
// cap then holds for what the caller reads, as the file may still grow.
std::unique_ptr<Processor::ri_file> openTrustedFile(Processor::i_dir& dir, Processor::i_dir::iterator* entry,
                                                    std::string* why = nullptr, TrustedFileInfo* info = nullptr);

// The reason readTrustedFile gives for a file that others may write.
extern const char* const kUntrustedWriters;

} // namespace Kestrion
