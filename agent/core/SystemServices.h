#pragma once
// Operating-system services the agent needs outside its Windows layer:
// shutdown, SID texts, the executable's path and small number texts.
#include "agent/core/String.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Windows {

// Carries out a shutdown or reboot request; 0 on success, else a Win32 code.
// The default runs "systemctl poweroff" (or "reboot") by absolute path,
// never through a shell and never forced; tests replace it.
using ShutdownHook = uint32_t (*)(bool force, bool reboot);
void setShutdownHook(ShutdownHook hook);
// Path of the systemctl program used by the default hook.
void setSystemctlPath(const std::string& path);
std::string systemctlPath();
// Why the default hook's last request on this thread failed ("it does not
// exist", "it ended with exit code 1", ...); empty after a success or when
// a hook of the caller's own answered.
std::string shutdownFailureReason();

// 0 on success, else the system error. A refused request is reported as it
// is; force is used only when the caller asks for it.
uint32_t systemShutdown(bool force, bool reboot);
inline uint32_t shutdownSystem(bool force) { return systemShutdown(force, false); }

// A security identifier.
struct Sid {
  uint8_t revision = 1;
  uint8_t authority[6] = {};
  std::vector<uint32_t> subAuthorities;  // at most 15
};

// "S-1-..." text; false (ERROR_INVALID_PARAMETER as last error) for a null or invalid SID.
bool sidToString(Processor::String& out, const Sid* sid);
// Null (ERROR_INVALID_PARAMETER) when the text is not a SID of revision 1.
std::unique_ptr<Sid> stringToSid(const char16_t* text);

// Maps a wide text in place with the language-neutral mapping the flags name
// (0x100 lower case, 0x200 upper case); false (ERROR_INVALID_FLAGS) for others.
inline constexpr uint32_t kMapLowerCase = 0x100;
inline constexpr uint32_t kMapUpperCase = 0x200;
bool mapString(uint32_t flags, Processor::String& text);
// Upper case of a wide text in place (language-neutral mapping).
bool toUpper(Processor::String& text);

// Bytes of a code page (0 the ANSI page, 1 the OEM page, 65001 UTF-8) as
// wide text; a negative count reads up to a NUL, 0 gives an empty text.
// False when the page is unknown or the conversion fails.
bool multiByteToWide(uint32_t codePage, Processor::String& out, const char* bytes, int count);

} // namespace Windows

namespace Processor {

// Shuts the computer down without reboot; true on success.
bool onShutdownNow(bool force);

// The executable's full path.
void modulePath(String& out);
std::string modulePathUtf8();

// Decimal digits; flags 1: leading zeros as blanks, 4: add a NUL unit.
// Returns the units written (without the NUL).
int formatUInt32(char16_t* out, uint32_t value, int flags);
int formatUInt64(char16_t* out, uint64_t value, int flags);
// Reads a number; radix 10 also reads "0x1F" and "1Fh" as hexadecimal.
bool parseInteger(uint64_t& out, const char16_t* text, int radix);

} // namespace Processor
