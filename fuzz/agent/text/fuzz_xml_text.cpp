/*
 * Passes the input bytes unchanged, NULs included, to the shared save-and-reload check.
 */
#include "XmlFuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkDocument(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
