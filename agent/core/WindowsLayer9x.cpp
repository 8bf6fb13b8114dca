// The Windows 9x line of the layer. Each operation converts its texts to the
// ANSI code page and calls the ANSI function; the ANSI functions themselves
// are stood in by the NT operations behind a second conversion, so texts
// pass through the code page exactly as they would on that system.
#include "agent/core/WindowsLayer.h"

#include "platform/lasterror/LastError.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace Windows {

namespace {

using namespace platform;

// Builds the ICU name from the number in the environment variable, or from fallback when the
// variable is unset or empty. "1252" becomes "windows-1252"; 65001 is the Windows number of UTF-8
// and gets its own name.
std::string converterName(const char* variable, const char* fallback) {
  const char* page = std::getenv(variable);
  std::string number = page != nullptr && *page != '\0' ? page : fallback;
  if (number == "65001") return "UTF-8";
  return "windows-" + number;
}

// Tries up to three names in turn: "windows-N", then "ibm-N", then windows-1252 as a last resort,
// so a wrong number in the environment still yields a working page. Null comes back only if ICU
// can't open even that one; Converter::from and Converter::to then give empty texts.
UConverter* openPage(const char* variable, const char* fallback) {
  std::string name = converterName(variable, fallback);
  UErrorCode status = U_ZERO_ERROR;
  UConverter* c = ucnv_open(name.c_str(), &status);
  if (U_FAILURE(status) || c == nullptr) {
    // ICU functions return at once when the status passed in already holds a failure, so it is
    // cleared before each new try.
    status = U_ZERO_ERROR;
    // Keeps what follows the first '-': "windows-437" gives "437" and so "ibm-437".
    std::string ibm = "ibm-" + name.substr(name.find('-') + 1);
    c = ucnv_open(ibm.c_str(), &status);
    if (U_FAILURE(status)) c = nullptr;
  }
  if (c == nullptr) {
    status = U_ZERO_ERROR;
    c = ucnv_open("windows-1252", &status);
  }
  // The system's default character for what the page cannot hold.
  if (c != nullptr) {
    status = U_ZERO_ERROR;
    ucnv_setSubstChars(c, "?", 1, &status);
  }
  return c;
}

// The registry types whose data are UTF-16 text in the NT operations. Data of other types must
// stay byte for byte as they are.
bool isText(uint32_t type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

} // namespace

// Owns the two ICU converters, one for the ANSI page and one for the console page, and closes them
// with the layer. They are opened once, so a later change of the environment variables has no
// effect on this object. Either may be null.
struct Layer9x::Converter {
  UConverter* ansi = openPage("KN_ANSI_CODEPAGE", "1252");
  UConverter* console = openPage("KN_OEM_CODEPAGE", "437");
  ~Converter() {
    if (ansi) ucnv_close(ansi);
    if (console) ucnv_close(console);
  }
  // Takes an explicit length, so NULs inside the text are converted like other characters. A
  // failed conversion gives the same empty string as an empty text; callers can't tell the two
  // apart.
  static std::string from(UConverter* c, const char16_t* text, size_t units) {
    if (c == nullptr || units == 0) return {};
    // Four bytes per unit cover UTF-8, which needs at most three for one UTF-16 unit, and the
    // double-byte pages.
    std::string out(units * 4 + 4, '\0');
    UErrorCode status = U_ZERO_ERROR;
    // A converter keeps state between calls; the reset stops a half-finished character of an
    // earlier text from leaking into this one.
    ucnv_reset(c);
    int32_t n = ucnv_fromUChars(c, out.data(), static_cast<int32_t>(out.size()), text, static_cast<int32_t>(units),
                                &status);
    if (U_FAILURE(status)) return {};
    out.resize(static_cast<size_t>(n));
    return out;
  }
  // The way back, with the same rules as from(): an explicit length, NULs kept, and empty on
  // failure.
  static std::u16string to(UConverter* c, const char* bytes, size_t count) {
    if (c == nullptr || count == 0) return {};
    // Two units per byte leave ample room, since a multi-byte character takes fewer units than
    // bytes. The string is cut to the real length below.
    std::u16string out(count * 2 + 2, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    ucnv_reset(c);
    int32_t n = ucnv_toUChars(c, out.data(), static_cast<int32_t>(out.size()), bytes, static_cast<int32_t>(count),
                              &status);
    if (U_FAILURE(status)) return {};
    out.resize(static_cast<size_t>(n));
    return out;
  }
};

// Converter is only completed in this file, so both the new and the matching delete have to be
// here.
Layer9x::Layer9x() : converter_(new Converter) {}
Layer9x::~Layer9x() { delete converter_; }

// Stops at the first NUL and gives empty text for null. Lists with NULs inside, such as drive
// strings or REG_MULTI_SZ data, must therefore go to Converter::from with their length.
std::string Layer9x::toAnsi(const char16_t* text) const {
  return text == nullptr ? std::string() : Converter::from(converter_->ansi, text, std::char_traits<char16_t>::length(text));
}

std::u16string Layer9x::fromAnsi(const char* text, size_t bytes) const {
  return Converter::to(converter_->ansi, text, bytes);
}

namespace {

// An input text as the ANSI function sees it: through the code page and back.
class Through {
public:
  // Null stays null and an empty text stays empty, because the NT operations may treat the two
  // differently. On page 1252 a name such as "Ж.txt" comes out as "?.txt". The object owns the
  // converted text, so the pointer from get() is good only while it lives; a temporary in an
  // argument list lasts until the call has returned.
  Through(const Layer9x& layer, const char16_t* text) {
    if (text == nullptr) return;
    std::string ansi = layer.toAnsi(text);
    value_ = layer.fromAnsi(ansi.data(), ansi.size());
  }
  const char16_t* get() const { return value_ ? value_->c_str() : nullptr; }
  operator const char16_t*() const { return get(); }

private:
  std::optional<std::u16string> value_;
};

// ANSI bytes into the caller's wide buffer: counted up to and including the
// first NUL within `bytes`, converted with `units` as the limit.
uint32_t widenInto(const Layer9x& layer, const char* source, size_t bytes, char16_t* destination, uint32_t units) {
  if (destination == nullptr || units == 0) return 0;
  const void* nul = std::memchr(source, '\0', bytes);
  // The NUL is part of the count, so it is converted too and the caller's buffer ends with it when
  // there is room. Without a NUL, all the bytes are taken.
  size_t n = nul != nullptr ? static_cast<const char*>(nul) - source + 1 : bytes;
  std::u16string wide = layer.fromAnsi(source, n);
  // A text that doesn't fit is cut at `units` and then has no terminator. For "abc" and its NUL, 4
  // units give a return of 4, while 3 units give 3 and no NUL.
  size_t copied = std::min<size_t>(wide.size(), units);
  std::memcpy(destination, wide.data(), copied * sizeof(char16_t));
  return static_cast<uint32_t>(copied);
}

// What an ANSI function answers for a text it produced into `count` bytes:
// the length without the terminator when it fits, else the size needed.
uint32_t ansiOut(const std::string& ansi, char* buffer, uint32_t count) {
  // For the 5 bytes of "/tmp/", a count of 6 returns 5 and a count of 5 returns 6. With a buffer
  // given, a result below count therefore means that the text was written, and a result above it
  // means that nothing was. The callers below rely on this test.
  if (buffer == nullptr || count < ansi.size() + 1) return static_cast<uint32_t>(ansi.size() + 1);
  std::memcpy(buffer, ansi.c_str(), ansi.size() + 1);
  return static_cast<uint32_t>(ansi.size());
}

template <class Call>
std::u16string wideResult(Call call) {
  // The NT call gets a buffer of 32768 units, so the caller's count doesn't limit it; that limit
  // is applied later, to the ANSI bytes. Empty text comes back both when the call answers 0 and
  // when the result doesn't fit.
  std::u16string buffer(32768, u'\0');
  uint32_t n = call(buffer.data(), static_cast<uint32_t>(buffer.size()));
  if (n == 0 || n >= buffer.size()) return {};
  buffer.resize(n);
  return buffer;
}

void findToAnsiAndBack(const Layer9x& layer, FindData* data) {
  // The names as the ANSI record holds them (260 and 14 bytes).
  FindDataA ansi;
  std::string name = layer.toAnsi(data->fileName), alternate = layer.toAnsi(data->alternateFileName);
  // A name longer than its field is cut to the field size less one byte, so 259 bytes for the long
  // name and 13 for the short one.
  std::memcpy(ansi.fileName, name.data(), std::min(name.size(), sizeof ansi.fileName - 1));
  std::memcpy(ansi.alternateFileName, alternate.data(), std::min(alternate.size(), sizeof ansi.alternateFileName - 1));
  // The wide fields are cleared first: the text that comes back can be shorter than the NT name,
  // whose tail would otherwise remain behind the new terminator.
  std::memset(data->fileName, 0, sizeof data->fileName);
  std::memset(data->alternateFileName, 0, sizeof data->alternateFileName);
  widenInto(layer, ansi.fileName, sizeof ansi.fileName, data->fileName, MAX_PATH);
  widenInto(layer, ansi.alternateFileName, sizeof ansi.alternateFileName, data->alternateFileName, 14);
}

} // namespace

// --- files and directories ---

uint32_t Layer9x::GetCurrentDirectory(uint32_t count, char16_t* buffer) {
  std::u16string wide = wideResult([this](char16_t* b, uint32_t n) { return LayerNT::GetCurrentDirectory(n, b); });
  // The length is worked out against this local buffer of MAX_PATH bytes. The caller's count only
  // limits the widening.
  char ansi[MAX_PATH];
  uint32_t result = wide.empty() ? 0 : ansiOut(toAnsi(wide.c_str()), ansi, sizeof ansi);
  // The local array is not initialised and ansiOut fills it only when the text fits, so it may be
  // read only for a result below its size.
  if (result > 0 && result < sizeof ansi) widenInto(*this, ansi, sizeof ansi, buffer, count);
  return result;
}

BOOL Layer9x::SetCurrentDirectory(const char16_t* path) { return LayerNT::SetCurrentDirectory(Through(*this, path)); }

BOOL Layer9x::FindNextFile(HANDLE find, FindData* data) {
  // On failure the record is left as the NT operation left it, since there are no names in it to
  // convert.
  if (!LayerNT::FindNextFile(find, data)) return 0;
  findToAnsiAndBack(*this, data);
  return 1;
}

HANDLE Layer9x::FindFirstFile(const char16_t* pattern, FindData* data) {
  HANDLE h = LayerNT::FindFirstFile(Through(*this, pattern), data);
  // Failure is INVALID_HANDLE_VALUE here, not null, so a test for null would convert a record that
  // was never filled.
  if (h != INVALID_HANDLE_VALUE) findToAnsiAndBack(*this, data);
  return h;
}

HANDLE Layer9x::CreateFile(const char16_t* name, uint32_t access, uint32_t share, const void* security,
                           uint32_t creation, uint32_t flags, HANDLE templateFile) {
  return LayerNT::CreateFile(Through(*this, name), access, share, security, creation, flags, templateFile);
}

uint32_t Layer9x::GetTempPath(uint32_t count, char16_t* buffer) {
  std::u16string wide = wideResult([this](char16_t* b, uint32_t n) { return LayerNT::GetTempPath(n, b); });
  // The caller's count is taken as a number of bytes, as the ANSI function would take it. On a
  // double-byte page a path can therefore be too long although its units would fit.
  std::string ansiBuffer(count, '\0');
  uint32_t result = ansiOut(toAnsi(wide.c_str()), count ? ansiBuffer.data() : nullptr, count);
  // The result stays in ANSI bytes, as a length or as the size needed. Nothing is written to the
  // caller's buffer when it is 0 or doesn't fit.
  if (count != 0 && result != 0 && result < count) widenInto(*this, ansiBuffer.data(), count, buffer, count);
  return result;
}

// No count is passed, so the caller's buffer must hold MAX_PATH units. Path and prefix go through
// the code page before the call, and the name made from them goes through it afterwards.
uint32_t Layer9x::GetTempFileName(const char16_t* path, const char16_t* prefix, uint32_t unique, char16_t* buffer) {
  char16_t wide[MAX_PATH] = {};
  uint32_t result = LayerNT::GetTempFileName(Through(*this, path), Through(*this, prefix), unique, wide);
  if (result == 0 || buffer == nullptr) return result;
  char ansi[MAX_PATH] = {};
  ansiOut(toAnsi(wide), ansi, sizeof ansi);
  widenInto(*this, ansi, sizeof ansi, buffer, MAX_PATH);
  return result;
}

uint32_t Layer9x::GetLogicalDriveStrings(uint32_t count, char16_t* buffer) {
  char16_t wide[64] = {};
  uint32_t length = LayerNT::GetLogicalDriveStrings(64, wide);
  std::string ansi = Converter::from(converter_->ansi, wide, length);  // the whole NUL-separated list
  // The list needs one more byte than its length. Two roots of three characters, each with its
  // NUL, make 8 bytes: a count of 9 is enough and 8 is returned, while a smaller count or a null
  // buffer returns 9 and writes nothing.
  if (buffer == nullptr || count < ansi.size() + 1) return static_cast<uint32_t>(ansi.size() + 1);
  std::u16string back = fromAnsi(ansi.data(), ansi.size());
  size_t n = std::min<size_t>(back.size(), count - 1);
  std::memcpy(buffer, back.data(), n * sizeof(char16_t));
  // The second NUL in a row ends the list. The copy above leaves one unit free for it.
  buffer[n] = u'\0';
  return static_cast<uint32_t>(ansi.size());
}

uint32_t Layer9x::GetDriveType(const char16_t* root) { return LayerNT::GetDriveType(Through(*this, root)); }

uint32_t Layer9x::GetSystemDirectory(char16_t* buffer, uint32_t count) {
  // This operation takes the buffer before the count, unlike GetTempPath and GetCurrentDirectory,
  // so the lambda passes them on in that order.
  std::u16string wide = wideResult([this](char16_t* b, uint32_t n) { return LayerNT::GetSystemDirectory(b, n); });
  std::string ansiBuffer(count, '\0');
  uint32_t result = ansiOut(toAnsi(wide.c_str()), count ? ansiBuffer.data() : nullptr, count);
  // With a count of 0 this test can't hold, so the empty local buffer is never read.
  if (result < count) widenInto(*this, ansiBuffer.data(), count, buffer, count);
  return result;
}

uint32_t Layer9x::GetWindowsDirectory(char16_t* buffer, uint32_t count) {
  std::u16string wide = wideResult([this](char16_t* b, uint32_t n) { return LayerNT::GetWindowsDirectory(b, n); });
  std::string ansiBuffer(count, '\0');
  uint32_t result = ansiOut(toAnsi(wide.c_str()), count ? ansiBuffer.data() : nullptr, count);
  if (result < count) widenInto(*this, ansiBuffer.data(), count, buffer, count);
  return result;
}

uint32_t Layer9x::GetShortPathName(const char16_t* longPath, char16_t* buffer, uint32_t count) {
  Through path(*this, longPath);
  std::u16string wide = wideResult([&](char16_t* b, uint32_t n) { return LayerNT::GetShortPathName(path, b, n); });
  // Failure has to leave here: for an empty text and a count of 0, ansiOut would answer 1, which
  // looks like a size needed.
  if (wide.empty()) return 0;
  std::string ansiBuffer(count, '\0');
  uint32_t result = ansiOut(toAnsi(wide.c_str()), count ? ansiBuffer.data() : nullptr, count);
  if (result < count) widenInto(*this, ansiBuffer.data(), count, buffer, count);
  return result;
}

BOOL Layer9x::CreateDirectory(const char16_t* path, const void* security) {
  return LayerNT::CreateDirectory(Through(*this, path), security);
}
BOOL Layer9x::RemoveDirectory(const char16_t* path) { return LayerNT::RemoveDirectory(Through(*this, path)); }
uint32_t Layer9x::GetFileAttributes(const char16_t* name) { return LayerNT::GetFileAttributes(Through(*this, name)); }
BOOL Layer9x::SetFileAttributes(const char16_t* name, uint32_t attributes) {
  return LayerNT::SetFileAttributes(Through(*this, name), attributes);
}
BOOL Layer9x::DeleteFile(const char16_t* path) { return LayerNT::DeleteFile(Through(*this, path)); }
BOOL Layer9x::CopyFile(const char16_t* from, const char16_t* to, BOOL failIfExists) {
  return LayerNT::CopyFile(Through(*this, from), Through(*this, to), failIfExists);
}
BOOL Layer9x::MoveFile(const char16_t* from, const char16_t* to) {
  return LayerNT::MoveFile(Through(*this, from), Through(*this, to));
}
// The 9x system has no MoveFileEx; the move is still made, never reported
// without having happened.
BOOL Layer9x::MoveFileEx(const char16_t* from, const char16_t* to, uint32_t flags) {
  return LayerNT::MoveFileEx(Through(*this, from), Through(*this, to), flags);
}

uint32_t Layer9x::GetFullPathName(const char16_t* name, uint32_t count, char16_t* buffer, char16_t** filePart) {
  Through in(*this, name);
  // The NT call gets null for the file part, because its pointer would lead into the temporary
  // buffer of wideResult. The part is found again below in the caller's own buffer.
  std::u16string wide =
      wideResult([&](char16_t* b, uint32_t n) { return LayerNT::GetFullPathName(in, n, b, nullptr); });
  if (wide.empty()) return 0;
  std::string ansiBuffer(count, '\0');
  uint32_t result = ansiOut(toAnsi(wide.c_str()), count ? ansiBuffer.data() : nullptr, count);
  if (result < count && buffer != nullptr) {
    uint32_t n = widenInto(*this, ansiBuffer.data(), count, buffer, count);
    if (filePart != nullptr) {
      // widenInto counts the terminator when it copied one; it is taken off here so that the
      // comparison with the length of the path below holds.
      std::u16string back(buffer, n > 0 && buffer[n - 1] == u'\0' ? n - 1 : n);
      // The last '/' divides folder from file. "/tmp/a.txt" has 10 units and its slash at 4, so
      // the file part is buffer + 5. "/tmp/" has 5 units, nothing follows the slash, and the file
      // part is null.
      size_t slash = back.find_last_of(u'/');
      *filePart = slash != std::u16string::npos && slash + 1 < back.size() ? buffer + slash + 1 : nullptr;
    }
  }
  return result;
}

void Layer9x::OutputDebugString(const char16_t* text) { LayerNT::OutputDebugString(Through(*this, text)); }

// --- registry ---

uint32_t Layer9x::RegOpenKeyEx(HKEY key, const char16_t* subKey, uint32_t options, REGSAM sam, HKEY* result) {
  return LayerNT::RegOpenKeyEx(key, Through(*this, subKey), options, sam, result);
}

uint32_t Layer9x::RegCreateKeyEx(HKEY key, const char16_t* subKey, uint32_t reserved, const char16_t* className,
                                 uint32_t options, REGSAM sam, const void* security, HKEY* result,
                                 uint32_t* disposition) {
  return LayerNT::RegCreateKeyEx(key, Through(*this, subKey), reserved, Through(*this, className), options, sam,
                                 security, result, disposition);
}

uint32_t Layer9x::RegEnumKeyEx(HKEY key, uint32_t index, char16_t* name, uint32_t* nameCount, uint32_t* reserved,
                               char16_t* className, uint32_t* classCount, uint64_t* lastWriteTime) {
  if (name == nullptr || nameCount == nullptr) return ERROR_INVALID_PARAMETER;
  char16_t wideName[1024], wideClass[1024];
  uint32_t wn = 1024, wc = 1024;
  // The class is read only when both its buffer and its count are given; one without the other is
  // treated as not wanted.
  bool wantClass = className != nullptr && classCount != nullptr;
  uint32_t rc = LayerNT::RegEnumKeyEx(key, index, wideName, &wn, reserved, wantClass ? wideClass : nullptr,
                                      wantClass ? &wc : nullptr, lastWriteTime);
  if (rc != ERROR_SUCCESS) return rc;
  // The caller's counts are bytes: the ANSI buffers get half of them.
  std::string ansiName = Converter::from(converter_->ansi, wideName, wn);
  // With *nameCount at 16 the limit is 8 bytes: a name of 7 fits beside its terminator and 14 is
  // stored as the new count, without the terminator.
  if (ansiName.size() + 1 > *nameCount / 2) return ERROR_MORE_DATA;
  std::string ansiClass = wantClass ? Converter::from(converter_->ansi, wideClass, wc) : std::string();
  // Both sizes are checked before anything is copied, so on ERROR_MORE_DATA the caller's name,
  // class and counts are unchanged.
  if (wantClass && ansiClass.size() + 1 > *classCount / 2) return ERROR_MORE_DATA;
  uint32_t n = widenInto(*this, ansiName.c_str(), ansiName.size() + 1, name, *nameCount / 2);
  // Adds a terminator when the widened text didn't bring one along and a unit is still free.
  if (n > 0 && name[n - 1] != u'\0' && n < *nameCount / 2) name[n] = u'\0';
  *nameCount = static_cast<uint32_t>(2 * ansiName.size());
  if (wantClass) {
    uint32_t m = widenInto(*this, ansiClass.c_str(), ansiClass.size() + 1, className, *classCount / 2);
    if (m > 0 && className[m - 1] != u'\0' && m < *classCount / 2) className[m] = u'\0';
    *classCount = static_cast<uint32_t>(2 * ansiClass.size());
  }
  return ERROR_SUCCESS;
}

uint32_t Layer9x::RegEnumValue(HKEY key, uint32_t index, char16_t* name, uint32_t* nameCount, uint32_t* reserved,
                               uint32_t* type, uint8_t* data, uint32_t* dataSize) {
  // Unlike in RegEnumKeyEx, *nameCount is not halved: it is compared directly with the ANSI length
  // plus terminator, and the ANSI length is stored in it at the end.
  if (name == nullptr || nameCount == nullptr) return ERROR_INVALID_PARAMETER;
  char16_t wideName[16384];
  uint32_t wn = 16384, storedType = 0, wideSize = 0;
  // Asks first for the type and the size of the data, so that wideData can be made to measure for
  // the second call.
  uint32_t rc = LayerNT::RegEnumValue(key, index, wideName, &wn, reserved, &storedType, nullptr, &wideSize);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<uint8_t> wideData(wideSize);
  // The first call replaced the count with the length of the name; the second needs the full size
  // of the buffer again.
  wn = 16384;
  rc = LayerNT::RegEnumValue(key, index, wideName, &wn, reserved, &storedType, wideData.data(), &wideSize);
  if (rc != ERROR_SUCCESS) return rc;
  std::string ansiName = Converter::from(converter_->ansi, wideName, wn);
  if (ansiName.size() + 1 > *nameCount) return ERROR_MORE_DATA;
  // The ANSI function's data: text values as ANSI bytes.
  std::string ansiData;
  if (isText(storedType))
    ansiData = Converter::from(converter_->ansi, reinterpret_cast<const char16_t*>(wideData.data()), wideSize / 2);
  else
    ansiData.assign(reinterpret_cast<const char*>(wideData.data()), wideData.size());
  if (type != nullptr) *type = storedType;
  uint32_t room = dataSize != nullptr ? *dataSize : 0;
  if (data != nullptr && room < ansiData.size()) {
    *dataSize = static_cast<uint32_t>(ansiData.size());
    return ERROR_MORE_DATA;
  }
  // The name is written only after the data have passed the size check, so ERROR_MORE_DATA leaves
  // the name buffer and its count as they were.
  uint32_t n = widenInto(*this, ansiName.c_str(), ansiName.size() + 1, name, *nameCount);
  if (n > 0 && name[n - 1] != u'\0' && n < *nameCount) name[n] = u'\0';
  *nameCount = static_cast<uint32_t>(ansiName.size());
  if (dataSize == nullptr) return ERROR_SUCCESS;
  // Only REG_SZ goes back to wide text. The other types are copied further down as they stand in
  // ansiData, with *dataSize counting those bytes.
  if (storedType == REG_SZ) {
    if (data != nullptr) {
      if (room < 2 * ansiData.size()) return 1;
      // Widened text takes two bytes for each ANSI byte: "abc" with its NUL is 4 ANSI bytes and
      // needs room for 8.
      std::u16string back = fromAnsi(ansiData.data(), ansiData.size());
      std::memcpy(data, back.data(), back.size() * sizeof(char16_t));
    }
    *dataSize = static_cast<uint32_t>(2 * ansiData.size());
    return ERROR_SUCCESS;
  }
  if (data != nullptr && !ansiData.empty()) std::memcpy(data, ansiData.data(), ansiData.size());
  *dataSize = static_cast<uint32_t>(ansiData.size());
  return ERROR_SUCCESS;
}

uint32_t Layer9x::RegDeleteKey(HKEY key, const char16_t* subKey) {
  return LayerNT::RegDeleteKey(key, Through(*this, subKey));
}

uint32_t Layer9x::RegSetValueEx(HKEY key, const char16_t* valueName, uint32_t reserved, uint32_t type,
                                const uint8_t* data, uint32_t dataSize) {
  Through name(*this, valueName);
  // Only REG_SZ data are converted. Other types, and a null data pointer, reach the NT operation
  // unchanged; the value's name goes through the code page in either case.
  if (type != REG_SZ || data == nullptr) return LayerNT::RegSetValueEx(key, name, reserved, type, data, dataSize);
  // The text in ANSI in a buffer of the same byte count, zeros after it.
  std::string ansi(dataSize, '\0');
  std::u16string units(reinterpret_cast<const char16_t*>(data), dataSize / 2);
  // The text ends at its first NUL, and whatever the caller had after it is replaced by zeros.
  size_t end = units.find(u'\0');
  std::string text = Converter::from(converter_->ansi, units.data(), end == std::u16string::npos ? units.size() : end);
  // The buffer has dataSize bytes, not dataSize / 2, and all of it is widened. "ab" with its NUL
  // comes in as 6 bytes, becomes 'a', 'b' and four zeros, and is stored as 6 units, or 12 bytes.
  // Text longer than dataSize bytes is cut.
  std::memcpy(ansi.data(), text.data(), std::min(text.size(), ansi.size()));
  // The ANSI function keeps those bytes; the store keeps their text.
  std::u16string stored = fromAnsi(ansi.data(), ansi.size());
  return LayerNT::RegSetValueEx(key, name, reserved, type, reinterpret_cast<const uint8_t*>(stored.data()),
                                static_cast<uint32_t>(stored.size() * sizeof(char16_t)));
}

uint32_t Layer9x::RegQueryValueEx(HKEY key, const char16_t* valueName, uint32_t* reserved, uint32_t* type,
                                  uint8_t* data, uint32_t* dataSize) {
  Through name(*this, valueName);
  // Kept because *dataSize is overwritten below. *type is an input as well: if it names a text
  // type on entry, the caller's size is halved to get the ANSI limit. It must be read before the
  // stored type replaces it.
  uint32_t callerCount = dataSize != nullptr ? *dataSize : 0;
  // ANSI needs one byte per unit.
  uint32_t count = type != nullptr && isText(*type) ? callerCount / 2 : callerCount;

  // The ANSI function: the stored value, texts as ANSI bytes.
  uint32_t storedType = 0, wideSize = 0;
  uint32_t rc = LayerNT::RegQueryValueEx(key, name, reserved, &storedType, nullptr, &wideSize);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<uint8_t> wide(wideSize);
  rc = LayerNT::RegQueryValueEx(key, name, reserved, &storedType, wide.data(), &wideSize);
  if (rc != ERROR_SUCCESS) return rc;
  std::string ansi = isText(storedType)
                         ? Converter::from(converter_->ansi, reinterpret_cast<const char16_t*>(wide.data()), wideSize / 2)
                         : std::string(reinterpret_cast<const char*>(wide.data()), wideSize);
  if (type != nullptr) *type = storedType;
  uint32_t result = ERROR_SUCCESS;
  // Without a size pointer only a query for existence or type is valid; with a data buffer it is
  // an error, which returns before the widening below.
  if (dataSize == nullptr) {
    result = data == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
  } else {
    *dataSize = static_cast<uint32_t>(ansi.size());
    if (data != nullptr) {
      // For "abc" with its NUL, 4 ANSI bytes, a caller with a text type and 8 bytes has a count of
      // 4 and succeeds. With 6 bytes the count is 3 and the answer is ERROR_MORE_DATA.
      if (count < ansi.size()) result = ERROR_MORE_DATA;
      else if (!ansi.empty()) std::memcpy(data, ansi.data(), ansi.size());
    }
  }
  if (result == ERROR_INVALID_PARAMETER) return result;

  // Widening depends on the caller having passed type; without it, data and size stay in ANSI
  // bytes. The size is doubled also for a pure size query and for ERROR_MORE_DATA, so the 4 bytes
  // of the example above are reported as 8, which is what a second call needs.
  if (type != nullptr && isText(storedType) && dataSize != nullptr) {
    if (data != nullptr && result == ERROR_SUCCESS) {
      // The caller's buffer is both source and target, so the ANSI bytes are set aside before the
      // wide text overwrites them.
      std::string aside(reinterpret_cast<const char*>(data), ansi.size());
      std::u16string back = fromAnsi(aside.data(), aside.size());
      // If *type didn't name a text type on entry, count was not halved and the ANSI bytes may
      // have fitted where the wide text doesn't. This limit keeps the copy within the caller's
      // buffer.
      size_t units = std::min<size_t>(back.size(), callerCount / 2);
      std::memcpy(data, back.data(), units * sizeof(char16_t));
    }
    *dataSize *= 2;
  }
  return result;
}

uint32_t Layer9x::RegDeleteValue(HKEY key, const char16_t* valueName) {
  return LayerNT::RegDeleteValue(key, Through(*this, valueName));
}

// --- environment, libraries, processes ---

uint32_t Layer9x::ExpandEnvironmentStrings(const char16_t* source, char16_t* buffer, uint32_t count) {
  Through in(*this, source);
  // The first call gives the size with terminator, the second fills a buffer of just that size,
  // and the terminator is then dropped.
  uint32_t needed = LayerNT::ExpandEnvironmentStrings(in, nullptr, 0);
  std::u16string wide(needed, u'\0');
  LayerNT::ExpandEnvironmentStrings(in, wide.data(), needed);
  wide.resize(needed > 0 ? needed - 1 : 0);
  std::string ansi = toAnsi(wide.c_str());
  uint32_t result = static_cast<uint32_t>(ansi.size() + 1);  // bytes, terminator included
  // If the text doesn't fit, the buffer is left alone and the caller learns the size needed from
  // the result.
  if (buffer != nullptr && count > 0 && result <= count)
    widenInto(*this, ansi.c_str(), ansi.size() + 1, buffer, count);
  return result;
}

uint32_t Layer9x::GetEnvironmentVariable(const char16_t* name, char16_t* buffer, uint32_t count) {
  Through in(*this, name);
  uint32_t needed = LayerNT::GetEnvironmentVariable(in, nullptr, 0);
  // Answers 0 without touching the buffer, and leaves the last error as the NT operation set it.
  if (needed == 0) return 0;
  std::u16string wide(needed, u'\0');
  LayerNT::GetEnvironmentVariable(in, wide.data(), needed);
  wide.resize(needed - 1);
  std::string ansi = toAnsi(wide.c_str());
  // A null buffer counts as size 0 whatever count says, so ansiOut answers with the size needed.
  std::string ansiBuffer(buffer != nullptr ? count : 0, '\0');
  uint32_t result = ansiOut(ansi, buffer != nullptr ? ansiBuffer.data() : nullptr, buffer != nullptr ? count : 0);
  // Takes the text and its NUL and no more. For "abc" and a count of 4 the result is 3 and 4 bytes
  // are widened; with a count of 3 the result is 4 and nothing is written.
  if (buffer != nullptr && result < count) widenInto(*this, ansiBuffer.data(), std::min(count, result + 1), buffer, count);
  return result;
}

BOOL Layer9x::SetEnvironmentVariable(const char16_t* name, const char16_t* value) {
  // A null value must arrive as null: in Win32 it deletes the variable, while an empty text sets
  // it to nothing. Through keeps the two apart.
  return LayerNT::SetEnvironmentVariable(Through(*this, name), Through(*this, value));
}

HMODULE Layer9x::LoadLibrary(const char16_t* path) { return LayerNT::LoadLibraryEx(Through(*this, path), nullptr, 0); }

HMODULE Layer9x::LoadLibraryEx(const char16_t* path, void* file, uint32_t flags) {
  return LayerNT::LoadLibraryEx(Through(*this, path), file, flags);
}

BOOL Layer9x::CreateProcess(const char16_t* applicationName, const char16_t* commandLine,
                            const void* processAttributes, const void* threadAttributes, BOOL inheritHandles,
                            uint32_t creationFlags, const void* environment, const char16_t* currentDirectory,
                            const StartupInfo* startupInfo, ProcessInformation* information) {
  StartupInfo copy;
  // These strings own what copy.desktop and copy.title point to, so they are declared outside the
  // block and live until CreateProcess has returned. The caller's own record is not changed.
  std::u16string desktop, title;
  if (startupInfo != nullptr) {
    copy = *startupInfo;
    // Desktop and title as the ANSI record holds them (at most 260 bytes).
    auto cut = [this](const char16_t* text, std::u16string& keep) -> char16_t* {
      if (text == nullptr) return nullptr;
      std::string ansi = toAnsi(text).substr(0, MAX_PATH - 1);
      keep = fromAnsi(ansi.data(), ansi.size());
      return keep.data();
    };
    // A null desktop or title stays null and is not turned into an empty text.
    copy.desktop = cut(startupInfo->desktop, desktop);
    copy.title = cut(startupInfo->title, title);
  }
  // The environment block goes on as given, without passing through the code page.
  return LayerNT::CreateProcess(Through(*this, applicationName), Through(*this, commandLine), processAttributes,
                                threadAttributes, inheritHandles, creationFlags, environment,
                                Through(*this, currentDirectory), startupInfo != nullptr ? &copy : nullptr,
                                information);
}

void Layer9x::GetStartupInfo(StartupInfo* info) { LayerNT::GetStartupInfo(info); }

BOOL Layer9x::GetUserName(char16_t* buffer, uint32_t* count) {
  if (count == nullptr) return LayerNT::GetUserName(buffer, count);
  char16_t wide[512];
  uint32_t n = 512;
  if (!LayerNT::GetUserName(wide, &n)) return 0;
  std::string ansi = toAnsi(wide);
  // On failure the count tells the bytes needed, terminator included.
  if (buffer == nullptr || *count < ansi.size() + 1) {
    *count = static_cast<uint32_t>(ansi.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // On success the count includes the terminator as well: "ann" stores 4. GetComputerName stores 3
  // for the same text, so the two can't share this ending.
  widenInto(*this, ansi.c_str(), ansi.size() + 1, buffer, *count);
  *count = static_cast<uint32_t>(ansi.size() + 1);
  return 1;
}

BOOL Layer9x::GetComputerName(char16_t* buffer, uint32_t* count) {
  if (count == nullptr) return LayerNT::GetComputerName(buffer, count);
  char16_t wide[512];
  uint32_t n = 512;
  if (!LayerNT::GetComputerName(wide, &n)) return 0;
  std::string ansi = toAnsi(wide);
  // When the buffer is too small the count includes the terminator, but on success it doesn't, and
  // the error code differs from that of GetUserName.
  if (buffer == nullptr || *count < ansi.size() + 1) {
    *count = static_cast<uint32_t>(ansi.size() + 1);
    SetLastError(111);  // ERROR_BUFFER_OVERFLOW
    return 0;
  }
  widenInto(*this, ansi.c_str(), ansi.size() + 1, buffer, *count);
  *count = static_cast<uint32_t>(ansi.size());
  return 1;
}

BOOL Layer9x::SetComputerName(const char16_t* name) { return LayerNT::SetComputerName(Through(*this, name)); }

uint32_t Layer9x::GetModuleFileName(HMODULE module, char16_t* buffer, uint32_t count) {
  std::u16string wide = wideResult([&](char16_t* b, uint32_t n) { return LayerNT::GetModuleFileName(module, b, n); });
  if (wide.empty()) return 0;
  std::string ansi = toAnsi(wide.c_str());
  if (count == 0 || buffer == nullptr) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Cut to the buffer, as the ANSI function does.
  std::string ansiBuffer(count, '\0');
  // One byte is kept for the terminator, which is already there since the buffer starts as zeros.
  // With a count of 5, "/opt/kn" becomes "/opt" and 4 is returned. A result of count - 1 can thus
  // mean a cut path or one that just fitted.
  size_t n = std::min<size_t>(ansi.size(), count - 1);
  std::memcpy(ansiBuffer.data(), ansi.data(), n);
  widenInto(*this, ansiBuffer.data(), count, buffer, count);
  return static_cast<uint32_t>(n);
}

// --- locale ---

int32_t Layer9x::GetLocaleInfo(LCID locale, uint32_t type, char16_t* buffer, int32_t count) {
  // With this flag the buffer receives a binary number, which a trip through the code page would
  // damage.
  if (type & LOCALE_RETURN_NUMBER) return LayerNT::GetLocaleInfo(locale, type, buffer, count);
  int32_t needed = LayerNT::GetLocaleInfo(locale, type, nullptr, 0);
  if (needed == 0) return 0;
  std::u16string wide(static_cast<size_t>(needed), u'\0');
  LayerNT::GetLocaleInfo(locale, type, wide.data(), needed);
  std::string ansi = toAnsi(wide.c_str());
  int32_t result = static_cast<int32_t>(ansi.size() + 1);
  // A count of 0 asks for the size and needs no buffer. A negative count falls into the error
  // below, as result is at least 1.
  if (count == 0) return result;
  if (buffer == nullptr || count < result) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  widenInto(*this, ansi.c_str(), ansi.size() + 1, buffer, static_cast<uint32_t>(count));
  return result;
}

namespace {

// The ANSI result of a formatting call and the caller's wide buffer: with
// a count and a result above 0, exactly the returned bytes are widened and
// the units written are returned; otherwise the ANSI result.
int32_t formatAnswer(const Layer9x& layer, const std::u16string& wide, bool ok, char16_t* buffer, int32_t count) {
  if (!ok) return 0;
  std::string ansi = layer.toAnsi(wide.c_str());
  int32_t result = static_cast<int32_t>(ansi.size() + 1);
  if (count <= 0) return result;
  if (count < result) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // The terminator is converted along with the text, so it is part of the units returned.
  std::u16string back = layer.fromAnsi(ansi.c_str(), ansi.size() + 1);
  size_t units = std::min<size_t>(back.size(), static_cast<size_t>(count));
  std::memcpy(buffer, back.data(), units * sizeof(char16_t));
  // Units and bytes differ on double-byte pages. Two characters of two bytes each need a count of
  // 5 with the terminator, yet 3 is returned once they are written.
  return static_cast<int32_t>(units);
}

// Runs the call twice, first for the size with terminator and then for the text, so the call must
// bear repeating. The flag tells a failure from a result that is empty text.
template <class Call>
std::pair<std::u16string, bool> formatted(Call call) {
  int32_t needed = call(nullptr, 0);
  if (needed <= 0) return {{}, false};
  std::u16string out(static_cast<size_t>(needed), u'\0');
  if (call(out.data(), needed) <= 0) return {{}, false};
  out.resize(static_cast<size_t>(needed - 1));
  return {out, true};
}

} // namespace

int32_t Layer9x::GetTimeFormat(LCID locale, uint32_t flags, const SystemTime* time, const char16_t* format,
                               char16_t* buffer, int32_t count) {
  // A null format stays null, so the NT operation still sees that none was given. The converted
  // text is held in a local because the lambda runs twice.
  Through picture(*this, format);
  auto [wide, ok] = formatted(
      [&](char16_t* b, int32_t n) { return LayerNT::GetTimeFormat(locale, flags, time, picture, b, n); });
  return formatAnswer(*this, wide, ok, buffer, count);
}

int32_t Layer9x::GetDateFormat(LCID locale, uint32_t flags, const SystemTime* date, const char16_t* format,
                               char16_t* buffer, int32_t count) {
  Through picture(*this, format);
  auto [wide, ok] = formatted(
      [&](char16_t* b, int32_t n) { return LayerNT::GetDateFormat(locale, flags, date, picture, b, n); });
  return formatAnswer(*this, wide, ok, buffer, count);
}

int32_t Layer9x::GetNumberFormat(LCID locale, uint32_t flags, const char16_t* value, const NumberFormat* format,
                                 char16_t* buffer, int32_t count) {
  Through number(*this, value);
  // The record holds pointers to its separators, so a copy is made whose pointers lead to the
  // converted texts. Those strings stand outside the block because the lambda uses them after it.
  NumberFormat copy;
  std::u16string decimal, thousand;
  if (format != nullptr) {
    copy = *format;
    Through d(*this, format->decimalSep), t(*this, format->thousandSep);
    // A string can't be assigned from a null pointer, hence the test; the copied record then gets
    // null again for that separator.
    if (d.get() != nullptr) decimal = d.get();
    if (t.get() != nullptr) thousand = t.get();
    copy.decimalSep = format->decimalSep != nullptr ? decimal.data() : nullptr;
    copy.thousandSep = format->thousandSep != nullptr ? thousand.data() : nullptr;
  }
  auto [wide, ok] = formatted([&](char16_t* b, int32_t n) {
    return LayerNT::GetNumberFormat(locale, flags, number, format != nullptr ? &copy : nullptr, b, n);
  });
  return formatAnswer(*this, wide, ok, buffer, count);
}

// --- console and tray ---

BOOL Layer9x::WriteConsole(HANDLE output, const char16_t* text, uint32_t count, uint32_t* written, void* reserved) {
  // Through the console's code page, 2 bytes per unit at most.
  std::string bytes = text != nullptr ? Converter::from(converter_->console, text, count) : std::string();
  // A UTF-8 console page can need three bytes for one unit; what goes beyond twice the count is
  // dropped.
  if (bytes.size() > 2 * static_cast<size_t>(count)) bytes.resize(2 * static_cast<size_t>(count));
  // A null text or a failed conversion ends here as a failure, while a write of 0 units still goes
  // through to the NT operation.
  if (bytes.empty() && count > 0) return 0;
  std::u16string back = Converter::to(converter_->console, bytes.data(), bytes.size());
  uint32_t done = 0;
  BOOL ok = LayerNT::WriteConsole(output, back.data(), static_cast<uint32_t>(back.size()), &done, reserved);
  // Reports the caller's own count and not `done`, which counts units after the conversion and may
  // differ. A caller that compares it with what it passed sees the whole text as written.
  if (ok && written != nullptr) *written = count;
  return ok;
}

// Reads neither argument and always fails, with the last error telling that the call doesn't exist
// on this system.
BOOL Layer9x::Shell_NotifyIconA(uint32_t, NotifyIconData*) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

} // namespace Windows
