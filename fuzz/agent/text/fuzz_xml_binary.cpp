#include "XmlFuzzCheck.h"

// The first byte picks the version, the rest follows the header.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string input = "BXML";
  input.push_back(static_cast<char>(1 + (data[0] & 1)));
  input.push_back(1);
  input.append(reinterpret_cast<const char*>(data + 1), size - 1);
  checkDocument(input);
  return 0;
}
