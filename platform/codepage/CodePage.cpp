/*
 * Both queries share one strict environment parser and differ only in variable name and fallback.
 */
#include "platform/codepage/CodePage.h"

#include <cstdlib>

namespace platform {

namespace {
uint32_t fromEnvironment(const char* name, uint32_t fallback) {
  const char* v = std::getenv(name);
  // strtoul itself would accept leading blanks or a sign, so a digit must come first.
  if (!v || *v < '0' || *v > '9') return fallback;
  char* end = nullptr;
  unsigned long cp = std::strtoul(v, &end, 10);
  return *end == '\0' && cp > 0 && cp < 65536 ? static_cast<uint32_t>(cp) : fallback;
}
} // namespace

uint32_t GetACP() { return fromEnvironment("KN_ANSI_CODEPAGE", 1252); }
uint32_t GetOEMCP() { return fromEnvironment("KN_OEM_CODEPAGE", 437); }

} // namespace platform
