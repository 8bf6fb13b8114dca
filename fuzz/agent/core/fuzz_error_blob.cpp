// libFuzzer target for the error blob reader. Any input must give a chain
// whose every record can be asked for its text and fields without reading
// outside the input; a crash, a leak or an out-of-bounds read is a finding.
#include "agent/core/Error.h"
#include "agent/core/String.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size, so that ASan sees any read past it.
  std::vector<uint8_t> bytes(data, data + size);
  Common::Error e = Common::Error::fromBlob(bytes.data(), bytes.size());
  size_t records = 0;
  for (Common::Error cur = e; !cur.empty(); cur = cur.cause()) {
    ++records;
    Processor::String text;
    cur.getText(text);
    std::string names = cur.first()->fieldNames();
    size_t start = 0;
    while (start <= names.size() && !names.empty()) {
      size_t comma = names.find(',', start);
      std::string name = names.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      (void)cur.first()->numberField(name.c_str());
      if (const char* n = cur.first()->narrowField(name.c_str())) (void)std::string(n);
      if (const char16_t* w = cur.first()->wideField(name.c_str())) (void)Processor::String(w);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    // Every record took at least 13 bytes of the input.
    if (records * 13 > size) std::abort();
  }
  // Copies share records; appending to a shared chain copies the first one.
  Common::Error copy = e;
  copy.append(Common::Error(Common::ErrorKind{1, 2}, 3));
  if (!e.empty() && e.chainLength() != records) std::abort();
  return 0;
}
