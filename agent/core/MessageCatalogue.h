#pragma once
// The message catalogue: every text the agent shows or writes, by index.
// File layout (little-endian): count (u32, must be kCatalogueCount), size of
// the text block (u32), count offsets (u32, from the block's start), then the
// block: UTF-16LE texts ended by a NUL unit, then single-byte texts ended by
// a NUL byte. Every count, offset and text end is checked before use.
#include "agent/core/Error.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Processor {

class String;

constexpr uint32_t kCatalogueCount = 2258;
constexpr uint32_t kCatalogueFacility = 1;
constexpr uint32_t kCatalogueBadFile = 0x100A0;

// Catalogue indices the framework uses.
enum CatalogueIndex : uint32_t {
  kTextMakerName = 214,
  kTextCreateDirectoryFailed = 682,
  kTextCannotOpenFolder = 786,
  kTextEnumNameWithoutValue = 816,
  kTextEnumValueWithoutName = 817,
  kTextConversionFailed = 865,
  kTextKindCheckFailed = 867,
  kTextProductName = 1580,
  kTextStorageDirDefault = 1581,
};

class MessageCatalogue {
public:
  // Checks and takes over the file's bytes; false with the reason otherwise.
  bool load(std::vector<uint8_t> bytes, uint32_t expectedCount = kCatalogueCount,
            Common::Error* failure = nullptr);
  bool loadFile(const std::string& path, uint32_t expectedCount = kCatalogueCount,
                Common::Error* failure = nullptr);
  bool loaded() const { return !offsets_.empty(); }
  uint32_t count() const { return static_cast<uint32_t>(offsets_.size()); }
  // The UTF-16 text at the index; empty when out of range or not loaded.
  String text(uint32_t index) const;
  // The single-byte text at the index (for texts kept in the narrow area).
  std::string narrow(uint32_t index) const;
  bool isNarrow(uint32_t index) const;
  void clear();

private:
  std::vector<uint8_t> block_;
  std::vector<uint32_t> offsets_;
  std::vector<uint8_t> narrow_;  // 1 when the text lies in the single-byte area
};

// The process's catalogue (loaded by the start-up sequence).
MessageCatalogue& messageCatalogue();
String catalogueText(uint32_t index);
// Loads the process catalogue from a file of the agent's archive.
bool loadMessageCatalogue(const std::string& path, Common::Error* failure = nullptr);
// Loads it from the archive appended to this executable, through the resource
// library (whose load error is thrown).
inline constexpr const char* kCatalogueArchiveName = "kn_notify.msg";
inline constexpr uint64_t kCatalogueSizeLimit = 16u << 20;
bool loadMessageCatalogueFromArchive(Common::Error* failure = nullptr);

} // namespace Processor
