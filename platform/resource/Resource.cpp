// The resource library: opens the files of the ZIP archive appended to an
// executable and answers the product's settings from the settings table in it.
//
// The archive is found the way unzip finds a self-extracting one: from the end
// of central directory record at the end of the file; the bytes before the
// archive (the program itself) are skipped. Every member is read through
// minizip, which checks sizes and the CRC; the settings table is binary XML
// version 1 and is parsed here with every length, count and depth bounded.
#include "platform/resource/ResourceApi.h"

#include <minizip/unzip.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <strings.h>
#include <vector>

#define KNRESOURCE_EXPORT extern "C" __attribute__((visibility("default")))

using knresource::Handle;

namespace {

// The codes describe is given: kReadFailure when a member cannot be opened, is not open or fails
// with UNZ_ERRNO, kCorrupted for another read error, a short member or a failed close.
constexpr uint32_t kReadFailure = 0x40001;
constexpr uint32_t kCorrupted = 0x4000D;
constexpr uint32_t kErrorKindLow = 0x00000085;
constexpr uint32_t kErrorKindHigh = 0x6b1e3f20;
// Bounds the recursion of TableParser::element, so deeply nested input fails the parse instead of
// using up the stack. The root is depth 0, so 256 levels pass.
constexpr int kMaxDepth = 256;

// Null gives an empty string, which openMember takes as no archive.
std::string utf8FromUtf16(const char16_t* text) {
  std::string out;
  if (!text) return out;
  for (const char16_t* p = text; *p; ++p) {
    uint32_t c = *p;
    // Looking at p[1] stays inside the text, because at worst it is the closing zero. A pair is
    // joined into one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A half
    // without its partner becomes U+FFFD below.
    if (c >= 0xD800 && c < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Strict UTF-8; anything malformed becomes U+FFFD.
std::u16string utf16FromUtf8(const std::string& bytes) {
  std::u16string out;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size(), i = 0;
  while (i < n) {
    unsigned char b = p[i];
    uint32_t c = 0xFFFD;
    // Stays 1 unless a whole sequence proves good, so a bad one costs a single byte and reading
    // resumes at the next: E0 80 80 gives three U+FFFD.
    size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else {
      size_t need = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
      bool ok = need > 0 && i + need <= n;
      uint32_t v = need == 4 ? b & 0x07 : need == 3 ? b & 0x0F : b & 0x1F;
      for (size_t k = 1; ok && k < need; ++k) {
        if ((p[i + k] & 0xC0) != 0x80) ok = false;
        // Each continuation byte adds six bits: E2 82 AC starts with 2, goes to 0x82 and ends as
        // 0x20AC.
        v = v << 6 | (p[i + k] & 0x3F);
      }
      // Refuses values written longer than needed, encoded surrogates and values above U+10FFFF.
      // Two-byte forms need no such test, since C0 and C1 are not taken as lead bytes.
      if (ok && ((need == 3 && (v < 0x800 || (v >= 0xD800 && v < 0xE000))) || (need == 4 && (v < 0x10000 || v > 0x10FFFF))))
        ok = false;
      if (ok) {
        c = v;
        len = need;
      }
    }
    if (c >= 0x10000) {
      // Above U+FFFF the value is split into two halves of ten bits: 0x1F600 less 0x10000 is
      // 0xF600, which gives D83D and DE00.
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += len;
  }
  return out;
}

struct ZipCloser {
  void operator()(void* z) const { if (z) unzClose(z); }
};
using ZipPtr = std::unique_ptr<void, ZipCloser>;

// The member's archive positioned on it; null when the archive or the member is missing.
ZipPtr openMember(const char16_t* executable, const char* name, bool exact) {
  if (!executable || !name || !*name) return nullptr;
  std::string path = utf8FromUtf16(executable);
  if (path.empty()) return nullptr;
  ZipPtr zip(unzOpen64(path.c_str()));
  if (!zip) return nullptr;
  // minizip's own comparer: 1 exact, 2 without case.
  if (unzLocateFile(zip.get(), name, exact ? 1 : 2) != UNZ_OK) return nullptr;
  // The position found belongs to the archive handle, so the caller can ask for the member's size
  // or open it without naming it again.
  return zip;
}

// ---- the settings table: binary XML version 1 ------------------------------

class TableParser {
public:
  TableParser(const std::string& bytes) : p_(reinterpret_cast<const uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  bool parse(std::map<std::string, std::u16string>& out) {
    // Five bytes are compared, the sixth is stepped over unread. Six must be there even so.
    if (end_ - p_ < 6 || std::memcmp(p_, "BXML\x01", 5) != 0) return false;
    p_ += 6;
    out_ = &out;
    // On failure the map may already hold some settings, so the caller must throw it away. Bytes
    // after the root element are not looked at.
    return element(0, nullptr);
  }

private:
  // Reads seven bits per byte, lowest first, while the top bit says that more follow: 85 02 is 5 +
  // (2 << 7) = 261. A fifth byte that still asks for more fails the parse.
  bool varint(uint32_t& value) {
    value = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      if (p_ == end_) return false;
      uint8_t b = *p_++;
      value |= static_cast<uint32_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }

  bool bytes(std::string& out) {
    uint32_t n;
    // The length is compared with what is left before anything is copied, so a false one cannot
    // read past the end.
    if (!varint(n) || static_cast<size_t>(end_ - p_) < n) return false;
    out.assign(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    // Text ends at its first zero byte, but reading has already moved past the full length, so the
    // next field is still found.
    size_t nul = out.find('\0');
    if (nul != std::string::npos) out.resize(nul);
    return true;
  }

  // A name is spelled out where its number first appears and is only the number afterwards. The
  // first spelling stays for the whole table; an empty one fails the parse.
  bool name(std::string& out) {
    uint32_t id;
    if (!varint(id)) return false;
    auto it = names_.find(id);
    if (it != names_.end()) {
      out = it->second;
      return true;
    }
    if (!bytes(out) || out.empty()) return false;
    names_.emplace(id, out);
    return true;
  }

  // parentName: the enclosing element's name (null for the root).
  bool element(int depth, const std::string* parentName) {
    if (depth >= kMaxDepth) return false;
    std::string own;
    if (!name(own) || p_ == end_) return false;
    // The number of attributes is a single byte, so there are at most 255.
    unsigned count = *p_++;
    std::string settingName;
    bool named = false;
    for (unsigned i = 0; i < count; ++i) {
      std::string attr, value;
      if (!name(attr) || !bytes(value)) return false;
      // When the attribute is repeated, the last value counts.
      if (attr == "name") {
        settingName = value;
        named = true;
      }
    }
    uint32_t segments;
    // Text pieces and child elements alternate, beginning and ending with text, so there is one
    // piece more than there are children: 3 segments mean text, child, text, child, text. Even an
    // empty element has one piece, hence zero is an error.
    if (!varint(segments) || segments == 0) return false;
    std::string text, segment;
    if (!bytes(segment)) return false;
    text += segment;
    for (uint32_t i = 1; i < segments; ++i) {
      // A child gathers its text in its own call, so the parent's text holds only the pieces
      // around its children.
      if (!element(depth + 1, &own) || !bytes(segment)) return false;
      text += segment;
    }
    // Checked after the children were read, so a table with another root may have filled the map
    // before it fails.
    if (depth == 0 && own != "resource") return false;
    // Settings are the named "string" elements directly below the root; deeper ones and other
    // elements are parsed and dropped. A repeated name overwrites the earlier value.
    if (depth == 1 && parentName && own == "string" && named) (*out_)[settingName] = utf16FromUtf8(text);
    return true;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  std::map<uint32_t, std::string> names_;
  std::map<std::string, std::u16string>* out_ = nullptr;
};

// ---- handles ---------------------------------------------------------------

constexpr uint32_t kDataFileTag = 0x4b4e4446;  // "KNDF"
constexpr uint32_t kLoaderTag = 0x4b4e4c44;    // "KNLD"
constexpr uint32_t kFileTag = 0x4b4e4649;      // "KNFI"

// Carries nothing but its tag: the calls that open something ask for it as a sign that
// InitResourceDataFileApi was called.
struct DataFile {
  uint32_t tag = kDataFileTag;
};

// The strings handed out by StringResourceLoaderApi point into this map, which is not changed once
// the loader has been returned.
struct Loader {
  uint32_t tag = kLoaderTag;
  std::map<std::string, std::u16string> values;
};

// One member opened for reading, with an archive handle of its own, so several files can be read
// side by side. A File starts open, closes itself when a read meets the end, and opens again
// through RewindResourceFileApi.
struct File {
  uint32_t tag = kFileTag;
  ZipPtr zip;
  std::string archive;  // the executable, for the error texts
  std::string name;
  uint64_t size = 0;
  uint64_t got = 0;       // bytes read since the member was opened
  bool open = false;      // the member is open for reading
  bool finished = false;  // read to its end and its CRC checked
  std::vector<uint8_t> error;
};

template <typename T>
T* from(Handle h, uint32_t tag) {
  // The tag is read before the kind of the handle is known, so it must stay the first field of
  // each handle struct. A handle of another kind then gives null.
  T* object = reinterpret_cast<T*>(h);
  return object && object->tag == tag ? object : nullptr;
}

// Lowest byte first whatever the machine: 0x4000D becomes 0D 00 04 00.
void appendU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void appendText(std::vector<uint8_t>& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

// One record: the failure, the member's name and minizip's status. The text
// names the member and its archive, so that a user's line says which file.
void describe(File& file, uint32_t code, const std::string& what, int status) {
  const std::string text = "The archive member " + file.name + " of " + file.archive + " " + what;
  // Each failure replaces the one before, which ends the life of a blob handed out earlier. The
  // order written is the leading 1, the code, the two kind words, the text, then the fields file
  // and status, each as a name, a type letter and a value.
  file.error.clear();
  file.error.push_back(1);
  appendU32(file.error, code);
  appendU32(file.error, kErrorKindLow);
  appendU32(file.error, kErrorKindHigh);
  appendText(file.error, text);
  appendText(file.error, "file");
  file.error.push_back('A');
  appendText(file.error, file.name);
  appendText(file.error, "status");
  file.error.push_back('N');
  // Widened with its sign first, so a negative status keeps its value in eight bytes: -1 becomes
  // eight bytes of FF.
  uint64_t s = static_cast<uint64_t>(static_cast<int64_t>(status));
  for (int i = 0; i < 8; ++i) file.error.push_back(static_cast<uint8_t>(s >> (8 * i)));
  file.error.push_back(0);
  appendU32(file.error, 0);
}

bool openCurrent(File& file) {
  int rc = unzOpenCurrentFile(file.zip.get());
  if (rc != UNZ_OK) {
    describe(file, kReadFailure, "cannot be opened for reading.", rc);
    return false;
  }
  file.open = true;
  file.finished = false;
  file.got = 0;
  return true;
}

// The result of the close is dropped here; the CRC verdict counts in ReadResourceFileApi, which
// closes the member itself at its end.
void closeCurrent(File& file) {
  if (file.open) unzCloseCurrentFile(file.zip.get());
  file.open = false;
}

void openFile(Handle* out, const char16_t* executable, const char* name, Handle dataFile, bool exact) {
  if (!out) return;
  *out = 0;
  if (!from<DataFile>(dataFile, kDataFileTag)) return;
  ZipPtr zip = openMember(executable, name, exact);
  if (!zip) return;
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(zip.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return;
  auto* file = new (std::nothrow) File;
  if (!file) return;
  file->zip = std::move(zip);
  file->archive = utf8FromUtf16(executable);
  file->name = name;
  file->size = info.uncompressed_size;
  // The description written by openCurrent goes away with the File, so the caller learns of this
  // failure only by the zero handle.
  if (!openCurrent(*file)) {
    delete file;
    return;
  }
  *out = reinterpret_cast<Handle>(file);
}

} // namespace

KNRESOURCE_EXPORT Handle InitResourceDataFileApi() {
  return reinterpret_cast<Handle>(new (std::nothrow) DataFile);
}

KNRESOURCE_EXPORT void CloseResourceDataFileApi(Handle dataFile) {
  delete from<DataFile>(dataFile, kDataFileTag);
}

KNRESOURCE_EXPORT void CreateResourceLoaderApi(Handle* loader, const char16_t* executable, const char* table,
                                               Handle dataFile) {
  if (!loader) return;
  *loader = 0;
  // Here and at each step below, a failure leaves the zero set above, which ValidResourceLoaderApi
  // then reports as no loader.
  if (!from<DataFile>(dataFile, kDataFileTag)) return;
  ZipPtr zip = openMember(executable, table, true);
  if (!zip) return;
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(zip.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK ||
      info.uncompressed_size > knresource::kMaxTableSize || unzOpenCurrentFile(zip.get()) != UNZ_OK)
    return;
  // Made only after the declared size passed the limit of 16 MiB, so a false size cannot ask for
  // more memory, and the casts to unsigned and int below lose nothing.
  std::string bytes(static_cast<size_t>(info.uncompressed_size), '\0');
  int got = bytes.empty() ? 0 : unzReadCurrentFile(zip.get(), bytes.data(), static_cast<unsigned>(bytes.size()));
  char extra;
  // One more byte is asked for to prove that the data ends where the declared size says.
  bool whole = got == static_cast<int>(bytes.size()) && unzReadCurrentFile(zip.get(), &extra, 1) == 0;
  // The close comes first in the test, so it runs even for a table that was not whole; its result
  // carries the CRC check.
  if (unzCloseCurrentFile(zip.get()) != UNZ_OK || !whole) return;
  auto made = std::unique_ptr<Loader>(new (std::nothrow) Loader);
  if (!made || !TableParser(bytes).parse(made->values)) return;
  *loader = reinterpret_cast<Handle>(made.release());
}

KNRESOURCE_EXPORT int ValidResourceLoaderApi(Handle loader) {
  return from<Loader>(loader, kLoaderTag) ? 1 : 0;
}

// Null means that the setting is missing; one that is present but empty gives a pointer to an
// empty string.
KNRESOURCE_EXPORT const char16_t* StringResourceLoaderApi(Handle loader, const char* name) {
  Loader* l = from<Loader>(loader, kLoaderTag);
  if (!l || !name) return nullptr;
  auto it = l->values.find(name);
  return it == l->values.end() ? nullptr : it->second.c_str();
}

// The product's shared settings: this library keeps one table.
KNRESOURCE_EXPORT const char16_t* CommonStringResourceLoaderApi(Handle loader, const char* name) {
  return StringResourceLoaderApi(loader, name);
}

KNRESOURCE_EXPORT void FreeResourceLoaderApi(Handle loader) {
  delete from<Loader>(loader, kLoaderTag);
}

KNRESOURCE_EXPORT void OpenResourceFileExtApi(Handle* file, const char16_t* executable, const char* name,
                                              Handle dataFile) {
  openFile(file, executable, name, dataFile, false);
}

KNRESOURCE_EXPORT void OpenResourceFileZipApi(Handle* file, const char16_t* executable, const char* name,
                                              Handle dataFile) {
  openFile(file, executable, name, dataFile, true);
}

KNRESOURCE_EXPORT void CloseResourceFileApi(Handle handle) {
  File* file = from<File>(handle, kFileTag);
  if (!file) return;
  closeCurrent(*file);
  file->tag = 0;
  delete file;
}

// Opening again is how a member goes back to its start, since compressed data is read forward. It
// also makes a member readable again that was read to its end.
KNRESOURCE_EXPORT int RewindResourceFileApi(Handle handle) {
  File* file = from<File>(handle, kFileTag);
  if (!file) return 0;
  closeCurrent(*file);
  return openCurrent(*file) ? 1 : 0;
}

KNRESOURCE_EXPORT int SizeResourceFileApi(Handle handle, uint64_t* size) {
  File* file = from<File>(handle, kFileTag);
  if (!file || !size) return 0;
  *size = file->size;
  return 1;
}

KNRESOURCE_EXPORT int ReadResourceFileApi(Handle handle, void* destination, uint32_t length, uint32_t* count) {
  File* file = from<File>(handle, kFileTag);
  if (!file || !count) return 0;
  *count = 0;
  // Reading after the end succeeds with a count of 0, as does a length of 0, even when destination
  // is null.
  if (file->finished || length == 0) return 1;
  if (!file->open || !destination) {
    describe(*file, kReadFailure, "is not open for reading.", UNZ_PARAMERROR);
    return 0;
  }
  auto* out = static_cast<char*>(destination);
  uint32_t done = 0;
  while (done < length) {
    // May give less than was asked for, hence the loop. A member of 10 bytes read with a length of
    // 10 fills the buffer without meeting its end; its CRC is checked by the next call, which
    // returns a count of 0. Callers must read until then to know that the data is whole.
    int got = unzReadCurrentFile(file->zip.get(), out + done, length - done);
    if (got < 0) {
      *count = done;
      // The count set above still tells how many bytes arrived before the failure.
      describe(*file, got == UNZ_ERRNO ? kReadFailure : kCorrupted, "cannot be read.", got);
      return 0;
    }
    if (got == 0) {
      // The end. minizip checks the CRC when the member is closed, but only
      // once the declared size was read: a member whose data ends before it
      // is caught here.
      int rc = unzCloseCurrentFile(file->zip.get());
      file->open = false;
      if (file->got != file->size) {
        *count = done;
        describe(*file, kCorrupted,
                 "ends before its declared size (" + std::to_string(file->got) + " of " + std::to_string(file->size) +
                     " bytes).",
                 UNZ_BADZIPFILE);
        return 0;
      }
      if (rc != UNZ_OK) {
        *count = done;
        describe(*file, kCorrupted, rc == UNZ_CRCERROR ? "is damaged (its CRC is wrong)." : "is damaged.", rc);
        return 0;
      }
      // Set only after both the size and the CRC agreed.
      file->finished = true;
      break;
    }
    done += static_cast<uint32_t>(got);
    file->got += static_cast<uint64_t>(got);
  }
  *count = done;
  return 1;
}

// Gives the last failure described for the file; a later read or rewind that succeeds does not
// clear it.
KNRESOURCE_EXPORT int GetResourceFileErrorApi(Handle handle, const uint8_t** blob) {
  File* file = from<File>(handle, kFileTag);
  if (!file || !blob || file->error.empty()) return 0;
  *blob = file->error.data();
  return 1;
}
