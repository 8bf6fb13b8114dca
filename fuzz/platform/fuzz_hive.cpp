// libFuzzer target for the registry store's hive text. A text the reader takes
// is written again and read back: the second reading gives the same tree and
// the same text, so nothing the reader accepts is lost or changed by a save.
#include "platform/registry/Hive.h"

#include <cstdlib>
#include <cstdio>

using platform::RegistryKey;
using namespace platform::registry_detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RegistryKey root;
  if (!ParseHive(std::string_view(reinterpret_cast<const char*>(data), size), &root)) return 0;
  const std::string saved = SerializeHive(root);
  RegistryKey again;
  std::string why;
  if (!ParseHive(saved, &again, &why)) {
    std::fprintf(stderr, "the hive's own text is refused: %s\n%s", why.c_str(), saved.c_str());
    std::abort();
  }
  if (!(again == root) || SerializeHive(again) != saved) {
    std::fprintf(stderr, "the hive read back differs:\n%s", saved.c_str());
    std::abort();
  }
  return 0;
}
