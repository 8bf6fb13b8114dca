/*
 * Provides Windows-style services on Linux: shutdown through systemctl, SID texts, case mapping
 * and code page conversion through ICU, number texts and dynamic libraries. A shutdown request
 * goes to an installed hook or else to runSystemctl, which leaves the reason of a failure in a
 * per-thread string. SID, mapping and conversion functions report refused input through the
 * platform's last error, while the library loader throws. The hook and the systemctl path are
 * shared between threads, the first as an atomic, the second under a mutex.
 */
#include "agent/core/SystemServices.h"

#include "agent/core/Error.h"
#include "agent/core/SharedLibrary.h"
#include "platform/codepage/CodePage.h"
#include "platform/lasterror/LastError.h"
#include "platform/lasterror/Win32Errors.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

extern char** environ;

namespace Windows {

namespace {
// Null selects runSystemctl, so storing null brings the default back.
std::atomic<ShutdownHook> g_shutdownHook{nullptr};
std::mutex g_systemctlLock;
std::string g_systemctl = "/usr/bin/systemctl";

// One string per thread, so requests made at once do not overwrite each other's reason; it has to
// be read on the thread that made the request.
thread_local std::string t_shutdownFailure;

// Blocks until the program has ended. Success writes no reason here, so this relies on
// systemShutdown having cleared the old one.
uint32_t runSystemctl(bool /*force*/, bool reboot) {
  // A copy of its own, because argv points into it and setSystemctlPath may change the shared
  // string meanwhile.
  std::string path = systemctlPath();
  const char* verb = reboot ? "reboot" : "poweroff";
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(verb), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, and it does not search PATH.
  // The program inherits this process's environment.
  int rc = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) {
    t_shutdownFailure = rc == ENOENT ? "it does not exist" : rc == EACCES ? "it is not executable" : std::strerror(rc);
    return platform::Win32ErrorFromErrno(rc);
  }
  int status = 0;
  // An interrupted waitpid says nothing about the child; without the retry a signal would be
  // reported as a failed shutdown and the child left unreaped.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) {
      t_shutdownFailure = std::string("its end cannot be waited for: ") + std::strerror(errno);
      return platform::Win32ErrorFromErrno(errno);
    }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  t_shutdownFailure = WIFEXITED(status) ? "it ended with exit code " + std::to_string(WEXITSTATUS(status))
                      : WIFSIGNALED(status) ? "it was ended by signal " + std::to_string(WTERMSIG(status))
                                            : std::string("it ended abnormally");
  return platform::ERROR_GEN_FAILURE;
}
} // namespace

void setShutdownHook(ShutdownHook hook) { g_shutdownHook.store(hook); }

void setSystemctlPath(const std::string& path) {
  std::lock_guard g(g_systemctlLock);
  g_systemctl = path;
}

std::string systemctlPath() {
  std::lock_guard g(g_systemctlLock);
  return g_systemctl;
}

std::string shutdownFailureReason() { return t_shutdownFailure; }

uint32_t systemShutdown(bool force, bool reboot) {
  // Cleared before either path runs, so that the reason of an earlier request is not taken for
  // this one's.
  t_shutdownFailure.clear();
  ShutdownHook hook = g_shutdownHook.load();
  return hook ? hook(force, reboot) : runSystemctl(force, reboot);
}

bool sidToString(Processor::String& out, const Sid* sid) {
  if (!sid || sid->revision != 1 || sid->subAuthorities.size() > 15) {
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    return false;
  }
  char buf[64];
  std::string text = "S-1-";
  const uint8_t* a = sid->authority;
  // The authority is a 48-bit number, highest byte first. With the top two bytes zero the rest
  // fits 32 bits and is written in decimal, so {0,0,0,0,0,5} gives "5"; otherwise all six bytes
  // are written as twelve hexadecimal digits.
  if (a[0] || a[1]) {
    std::snprintf(buf, sizeof buf, "0x%02x%02x%02x%02x%02x%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  } else {
    unsigned long v = static_cast<unsigned long>(a[2]) << 24 | static_cast<unsigned long>(a[3]) << 16 |
                      static_cast<unsigned long>(a[4]) << 8 | a[5];
    std::snprintf(buf, sizeof buf, "%lu", v);
  }
  text += buf;
  for (uint32_t s : sid->subAuthorities) {
    std::snprintf(buf, sizeof buf, "-%lu", static_cast<unsigned long>(s));
    text += buf;
  }
  out = Processor::String(text.c_str());
  return true;
}

namespace {
// A number in decimal, "0x" hexadecimal or leading-0 octal; advances p.
bool readSidNumber(const char16_t*& p, uint64_t& value, uint64_t limit) {
  // "0x20" gives 32, "040" gives 32 and "32" gives 32; a lone "0" stays decimal. Reading stops at
  // the first character that is no digit of the radix, and the caller judges what stands there.
  int radix = 10;
  if (p[0] == u'0' && (p[1] == u'x' || p[1] == u'X')) {
    radix = 16;
    p += 2;
  } else if (p[0] == u'0' && p[1] >= u'0' && p[1] <= u'9') {
    radix = 8;
  }
  value = 0;
  bool any = false;
  for (;; ++p) {
    int d = -1;
    char16_t c = *p;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (c >= u'a' && c <= u'f') d = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
    if (d < 0 || d >= radix) break;
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    // Checked after each digit, so value is within the limit before the next multiplication. The
    // largest limit used here has 48 bits, and 16 times that is far below 64 bits, so the product
    // cannot wrap.
    if (value > limit) return false;
    any = true;
  }
  // False for an empty number, such as "0x" without a digit or two dashes in a row.
  return any;
}
} // namespace

// "S-1-5-32-544" gives authority 5 and the subauthorities 32 and 544. The revision is not copied
// from the text, since 1 is the one value accepted and also the default of Sid.
std::unique_ptr<Sid> stringToSid(const char16_t* text) {
  auto fail = [] {
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    return std::unique_ptr<Sid>();
  };
  if (!text || (text[0] != u'S' && text[0] != u's') || text[1] != u'-') return fail();
  const char16_t* p = text + 2;
  uint64_t v = 0;
  if (!readSidNumber(p, v, 255) || v != 1 || *p != u'-') return fail();
  ++p;
  if (!readSidNumber(p, v, 0xFFFFFFFFFFFFull)) return fail();
  auto sid = std::make_unique<Sid>();
  // Stores the highest byte first, as sidToString reads it: for 5 the shifts 40 down to 8 give
  // zeros and the last one gives authority[5] = 5.
  for (int i = 0; i < 6; ++i) sid->authority[i] = static_cast<uint8_t>(v >> (8 * (5 - i)));
  while (*p == u'-' && sid->subAuthorities.size() < 8) {
    ++p;
    if (!readSidNumber(p, v, 0xFFFFFFFFull)) return fail();
    sid->subAuthorities.push_back(static_cast<uint32_t>(v));
  }
  // Text left after the last number, as in "S-1-5-21x", refuses the whole SID.
  if (*p) return fail();
  return sid;
}

// The flags are compared as a whole, so both bits together are refused. The root locale keeps the
// result independent of the user's language; a Turkish locale, for instance, would map "i"
// differently.
bool mapString(uint32_t flags, Processor::String& text) {
  if (flags == kMapUpperCase)
    text.toUpper(icu::Locale::getRoot());
  else if (flags == kMapLowerCase)
    text.toLower(icu::Locale::getRoot());
  else {
    platform::SetLastError(1004);  // ERROR_INVALID_FLAGS
    return false;
  }
  return !text.isBogus();
}

bool toUpper(Processor::String& text) { return mapString(kMapUpperCase, text); }

bool multiByteToWide(uint32_t codePage, Processor::String& out, const char* bytes, int count) {
  // Tested before the pointer, so null bytes with a count of 0 are an empty text and no error.
  if (count == 0) {
    out.remove();
    return true;
  }
  if (!bytes) {
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    return false;
  }
  if (codePage == 0) codePage = platform::GetACP();
  else if (codePage == 1) codePage = platform::GetOEMCP();
  // Page 1252 is opened as "windows-1252". The special pages 0 and 1 must be resolved before this,
  // as they have no converter name.
  std::string name = codePage == 65001 ? "UTF-8" : "windows-" + std::to_string(codePage);
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(name.c_str(), &status);
  if (U_FAILURE(status)) {
    // ICU functions return at once when entered with a failed status, so it has to be reset before
    // the second name is tried.
    status = U_ZERO_ERROR;
    converter = ucnv_open(("ibm-" + std::to_string(codePage)).c_str(), &status);
  }
  if (U_FAILURE(status) || !converter) {
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    return false;
  }
  // Closes the converter on each return below.
  std::unique_ptr<UConverter, void (*)(UConverter*)> owned(converter, ucnv_close);
  // Bytes that are no character of the page fail the conversion.
  ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  int32_t length = count < 0 ? static_cast<int32_t>(std::strlen(bytes)) : count;
  icu::UnicodeString converted(bytes, length, converter, status);
  // Also catches a failure to set the callback, because the constructor does not convert when the
  // status has already failed. The caller's text is replaced after this check, so it survives a
  // failed conversion.
  if (U_FAILURE(status) || converted.isBogus()) {
    platform::SetLastError(platform::ERROR_NO_UNICODE_TRANSLATION);
    return false;
  }
  out = converted;
  return true;
}

} // namespace Windows

namespace Processor {

bool onShutdownNow(bool force) { return Windows::shutdownSystem(force) == 0; }

std::string modulePathUtf8() {
  char buf[PATH_MAX];
  // readlink adds no NUL, hence the string is built from the returned length. A failure gives an
  // empty path.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

void modulePath(String& out) { out = String::fromUtf8(modulePathUtf8()); }

namespace {
// Walks the powers of ten down from highest, which must be the largest one T can hold. For
// uint32_t, 42 gives "42" and returns 2; with flag 1 it gives eight blanks and "42" and returns
// 10. The buffer needs up to 10 units for 32 bits and 20 for 64, plus one for the NUL of flag 4,
// which the result does not count.
template <class T>
int formatDigits(char16_t* out, T value, int flags, T highest) {
  int n = 0;
  bool leading = true;
  for (T power = highest; power > 0; power /= 10) {
    int digit = static_cast<int>((value / power) % 10);
    // The units digit is exempt, so that 0 is written as "0" and not as nothing.
    if (digit == 0 && leading && power != 1) {
      if (flags & 1) out[n++] = u' ';
      continue;
    }
    leading = false;
    out[n++] = static_cast<char16_t>(u'0' + digit);
  }
  if (flags & 4) out[n] = 0;
  return n;
}
} // namespace

int formatUInt32(char16_t* out, uint32_t value, int flags) { return formatDigits<uint32_t>(out, value, flags, 1000000000u); }

int formatUInt64(char16_t* out, uint64_t value, int flags) {
  return formatDigits<uint64_t>(out, value, flags, 10000000000000000000ull);
}

// Blanks around the number are ignored; a sign, an empty text or an overflow is refused, and out
// is then left as it was. The hexadecimal forms depend on the radix passed in: with 16 given, the
// x of "0x1F" is a bad digit.
bool parseInteger(uint64_t& out, const char16_t* text, int radix) {
  if (!text || radix < 2 || radix > 36) return false;
  const bool decimalGiven = radix == 10;
  size_t len = wideLength(text);
  while (len > 0 && text[len - 1] == u' ') --len;
  // The suffix has to be found before the first digit is read: in "1Fh" the F would otherwise be
  // refused as a decimal digit.
  if (decimalGiven && len > 0 && (text[len - 1] == u'h' || text[len - 1] == u'H')) radix = 16;
  size_t i = 0;
  while (i < len && text[i] == u' ') ++i;
  uint64_t value = 0;
  bool digits = false;
  bool sawX = false;
  for (; i < len; ++i) {
    char16_t c = text[i];
    // Trailing blanks are already cut off, so a blank here stands inside the text, as in "1 2",
    // which is refused.
    if (c == u' ') {
      for (; i < len; ++i)
        if (text[i] != u' ') return false;
      break;
    }
    if (decimalGiven && (c == u'h' || c == u'H') && digits) {
      for (++i; i < len; ++i)
        if (text[i] != u' ') return false;
      break;
    }
    // Only zeros may precede the x; value is still 0, so changing the radix now does not distort
    // digits already read.
    if (decimalGiven && (c == u'x' || c == u'X') && digits && value == 0 && !sawX) {
      sawX = true;
      radix = 16;
      continue;
    }
    int d = -1;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (c >= u'a' && c <= u'z') d = c - u'a' + 10;
    else if (c >= u'A' && c <= u'Z') d = c - u'A' + 10;
    if (d < 0 || d >= radix) return false;
    // Tests before multiplying, as the product could wrap. In decimal, 18446744073709551615
    // passes: the value 1844674407370955161 equals the bound for a last digit 5, while a last
    // digit 6 lowers the bound by one and is refused.
    if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(radix)) return false;
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    digits = true;
  }
  if (!digits) return false;
  out = value;
  return true;
}

} // namespace Processor

namespace Common {

namespace {
constexpr ErrorKind kLibraryKind{0x384a6390, 0xdfd2e5d9};
}

std::unique_ptr<SharedLibrary> SharedLibrary::load(const std::string& path) {
  // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL keeps
  // the library's symbols out of the lookup for libraries loaded later.
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    // Fetched right after dlopen, since a later dl call would replace or clear the message.
    const char* why = ::dlerror();
    Processor::String token = Processor::String::fromUtf8(path);
    Error e(kLibraryKind, Processor::kLibraryNotLoaded, u"Cannot load dynamic library.",
            {ErrorField::wtext("token", token.terminatedBuffer())});
    e.append(Error(kLibraryKind, makeErrorCode(0, 0xFFF0), why ? why : "dlopen failed"));
    throw e;
  }
  return std::unique_ptr<SharedLibrary>(new SharedLibrary(h, path));
}

// Pointers obtained from symbol() must not be used after this, as dlclose may unload the code
// behind them.
SharedLibrary::~SharedLibrary() {
  if (handle_) ::dlclose(handle_);
}

void* SharedLibrary::symbol(const char* name) const { return name ? ::dlsym(handle_, name) : nullptr; }

} // namespace Common
