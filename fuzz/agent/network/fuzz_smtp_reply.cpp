// The SMTP reply reader fed in pieces must find the same reply end and code
// as when it sees the whole text at once, and never read past the text;
// within the session's bounds (a line, the count of lines) a reply as large
// as they allow is read, and its EHLO offer parsed, in time linear in it.
#include "agent/network/SmtpReply.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Pieces of 1 to 4096 bytes, as receives bring them.
  const size_t step = data[0] % 2 == 0 ? data[0] % 16 + 1 : size_t(data[0]) * 16 + 1;
  const std::string whole(reinterpret_cast<const char*>(data + 1), size - 1);

  size_t scannedWhole = 0;
  uint32_t codeWhole = 0;
  const bool foundWhole = Smtp::findReplyEnd(whole, scannedWhole, codeWhole);
  if (scannedWhole > whole.size()) std::abort();

  std::string text;
  size_t scanned = 0;
  uint32_t code = 0;
  bool found = false;
  bool bounded = false;
  size_t lines = 0;
  for (size_t at = 0; at < whole.size() && !found && !bounded; at += step) {
    text.append(whole, at, step);
    const size_t before = scanned;
    found = Smtp::findReplyEnd(text, scanned, code);
    if (scanned > text.size()) std::abort();
    for (size_t i = before; i < scanned; ++i)
      if (text[i] == '\n') ++lines;
    bounded = !found && (text.size() - scanned > Smtp::kMaxReplyLine || lines > Smtp::kMaxReplyLines);
  }
  if (!bounded && (found != foundWhole || (found && (code != codeWhole || scanned != scannedWhole)))) std::abort();
  if (!found) return 0;

  std::string mechanisms;
  const bool offered = Smtp::authOffer(text, mechanisms);
  if (!offered && !mechanisms.empty()) std::abort();
  // Each mechanism once; the first and the last found again by name.
  std::set<std::string> words;
  std::string first, last;
  size_t at = 0;
  while (at < mechanisms.size()) {
    size_t stop = mechanisms.find(' ', at);
    if (stop == std::string::npos) stop = mechanisms.size();
    last = mechanisms.substr(at, stop - at);
    if (last.empty() || !words.insert(last).second) std::abort();
    if (first.empty()) first = last;
    at = stop + 1;
  }
  // Looked up by a C string, as the session names its mechanisms: a word with a NUL is not one of them.
  const auto byName = [&](const std::string& word) {
    return word.find('\0') != std::string::npos || Smtp::offersMechanism(mechanisms, word.c_str());
  };
  if (!first.empty() && (!byName(first) || !byName(last))) std::abort();
  std::string parameters;
  if (Smtp::offersExtension(text, "SIZE", &parameters) && parameters.size() > text.size()) std::abort();
  Smtp::offersExtension(text, "8BITMIME");
  return 0;
}
