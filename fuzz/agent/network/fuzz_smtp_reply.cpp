// The SMTP reply reader fed in pieces must find the same reply end and code
// as when it sees the whole text at once, and never read past the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace Smtp {
bool findReplyEnd(const std::string& text, size_t& scanned, uint32_t& code);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = data[0] % 16 + 1;
  const std::string whole(reinterpret_cast<const char*>(data + 1), size - 1);

  size_t scannedWhole = 0;
  uint32_t codeWhole = 0;
  const bool foundWhole = Smtp::findReplyEnd(whole, scannedWhole, codeWhole);
  if (scannedWhole > whole.size()) std::abort();

  std::string text;
  size_t scanned = 0;
  uint32_t code = 0;
  bool found = false;
  for (size_t at = 0; at < whole.size() && !found; at += step) {
    text.append(whole, at, step);
    found = Smtp::findReplyEnd(text, scanned, code);
    if (scanned > text.size()) std::abort();
  }
  if (found != foundWhole || (found && (code != codeWhole || scanned != scannedWhole))) std::abort();
  return 0;
}
