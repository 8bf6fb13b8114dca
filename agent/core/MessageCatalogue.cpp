/*
 * Loads a table of texts from a file or an archive member and hands them out by index. Both
 * loaders read their whole input into memory and end in load(), which checks the header, the
 * offset table and the text block before it stores anything. The lookups rely on those checks and
 * test only the index themselves. One process-wide catalogue serves the free functions. Nothing
 * here locks, so a load must not run beside lookups.
 */
#include "agent/core/MessageCatalogue.h"

#include "agent/core/ResourceLibrary.h"
#include "agent/core/String.h"

#include <fstream>
#include <iterator>

namespace Processor {

namespace {

constexpr Common::ErrorKind kCatalogueKind{0x6b1e3f20, 0x00000001};

// Joins the bytes lowest first, so host byte order and alignment do not matter: D2 08 00 00 gives
// 0x08D2, which is 2258.
uint32_t u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

bool refuse(Common::Error* failure, const char* why) {
  if (failure) *failure = Common::Error(kCatalogueKind, kCatalogueBadFile, why);
  return false;
}

} // namespace

bool MessageCatalogue::load(std::vector<uint8_t> bytes, uint32_t expectedCount, Common::Error* failure) {
  // The old texts go first, so input refused below leaves the catalogue empty, not holding its
  // previous texts.
  clear();
  if (bytes.size() < 8) return refuse(failure, "The message catalogue is too short.");
  const uint32_t count = u32(bytes.data());
  const uint32_t size = u32(bytes.data() + 4);
  if (count != expectedCount) return refuse(failure, "The message catalogue has the wrong number of texts.");
  // Computed in 64 bits so that a huge count cannot wrap; 2258 texts give 8 + 9032 = 9040.
  const uint64_t tableEnd = 8 + 4ull * count;
  if (bytes.size() < tableEnd) return refuse(failure, "The message catalogue's offset table is cut short.");
  // The check above keeps this subtraction from going below zero, and refusing size 0 makes
  // block[size - 1] a valid read. Bytes after the block are accepted.
  if (size == 0 || bytes.size() - tableEnd < size) return refuse(failure, "The message catalogue's text block is cut short.");
  const uint8_t* block = bytes.data() + tableEnd;
  // The block ends with a NUL, so every single-byte text ends inside it;
  // UTF-16 texts are read no further than the block's end.
  if (block[size - 1] != 0) return refuse(failure, "The message catalogue's text block is not terminated.");
  std::vector<uint32_t> offsets(count);
  for (uint32_t i = 0; i < count; ++i) {
    offsets[i] = u32(bytes.data() + 8 + 4ull * i);
    if (offsets[i] >= size) return refuse(failure, "A message catalogue offset lies outside the text block.");
  }
  // Members are set only once every offset has passed, so a half-checked table is never visible to
  // the lookups.
  block_.assign(block, block + size);
  offsets_ = std::move(offsets);
  return true;
}

bool MessageCatalogue::loadFile(const std::string& path, uint32_t expectedCount, Common::Error* failure) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return refuse(failure, "The message catalogue cannot be opened.");
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return refuse(failure, "The message catalogue cannot be read.");
  return load(std::move(bytes), expectedCount, failure);
}

void MessageCatalogue::clear() {
  block_.clear();
  offsets_.clear();
}

String MessageCatalogue::text(uint32_t index) const {
  String out;
  if (index >= offsets_.size()) return out;
  const size_t start = offsets_[index];
  // Steps by whole units up to a zero unit. For 48 00 69 00 00 00 at offset 10, end goes 10, 12,
  // 14 and units is (14 - 10) / 2 = 2.
  size_t end = start;
  while (end + 1 < block_.size() && (block_[end] | block_[end + 1]) != 0) end += 2;
  // Sized once: texts are looked up per log event.
  const int32_t units = static_cast<int32_t>((end - start) / 2);
  if (units == 0) return out;
  char16_t* buffer = out.getBuffer(units);
  if (buffer == nullptr) return out;
  for (int32_t i = 0; i < units; ++i)
    buffer[i] = static_cast<char16_t>(block_[start + 2 * size_t(i)] | block_[start + 2 * size_t(i) + 1] << 8);
  out.releaseBuffer(units);
  return out;
}

std::string MessageCatalogue::narrow(uint32_t index) const {
  if (index >= offsets_.size()) return {};
  const char* start = reinterpret_cast<const char*>(block_.data() + offsets_[index]);
  return std::string(start);  // the block's last byte is NUL
}

bool MessageCatalogue::isNarrow(uint32_t index) const { return index < offsets_.size() && (offsets_[index] & 1); }

MessageCatalogue& messageCatalogue() {
  // Allocated once and never deleted, so the catalogue stays usable while static objects are
  // destroyed at exit.
  static MessageCatalogue* catalogue = new MessageCatalogue;
  return *catalogue;
}

String catalogueText(uint32_t index) { return messageCatalogue().text(index); }

bool loadMessageCatalogue(const std::string& path, Common::Error* failure) {
  return messageCatalogue().loadFile(path, kCatalogueCount, failure);
}

bool loadMessageCatalogueFromArchive(Common::Error* failure) {
  std::unique_ptr<SIFileWrapper> file = openModuleArchiveFile(kCatalogueArchiveName);
  if (!file) return refuse(failure, "The message catalogue cannot be opened.");
  std::string bytes;
  Common::Error why;
  // The cause goes into a separate error and is appended to the general one, so the caller gets
  // both.
  if (!readWholeArchiveFile(*file, bytes, kCatalogueSizeLimit, &why)) {
    if (failure) {
      *failure = Common::Error(kCatalogueKind, kCatalogueBadFile, "The message catalogue cannot be read.");
      failure->append(why);
    }
    return false;
  }
  file.reset();  // read once, then closed
  return messageCatalogue().load(std::vector<uint8_t>(bytes.begin(), bytes.end()), kCatalogueCount, failure);
}

} // namespace Processor
