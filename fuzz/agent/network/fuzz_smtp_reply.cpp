// The SMTP reply reader fed in pieces must come to the same outcome (a
// reply end, its code and its length, or a line or line count past the bounds) as when
// it sees the whole text at once, and never read past the text; a reply as
// large as the bounds allow is read, and its EHLO offer parsed, in time
// linear in it.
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

  // The limits hold however the bytes arrive: the same outcome and code.
  Smtp::ReplyReader wholeReader;
  const Smtp::ReplyReader::State stateWhole = wholeReader.scan(whole);

  std::string text;
  Smtp::ReplyReader reader;
  Smtp::ReplyReader::State state = Smtp::ReplyReader::More;
  for (size_t at = 0; at < whole.size() && state == Smtp::ReplyReader::More; at += step) {
    text.append(whole, at, step);
    state = reader.scan(text);
  }
  if (state != stateWhole) std::abort();
  if (state == Smtp::ReplyReader::Complete &&
      (reader.code() != wholeReader.code() || reader.length() != wholeReader.length()))
    std::abort();
  if (state != Smtp::ReplyReader::Complete) return 0;
  // The plain scanner finds the same end in what the reader took whole.
  size_t scanned = 0;
  uint32_t code = 0;
  if (!Smtp::findReplyEnd(text, scanned, code) || code != reader.code() || scanned != reader.length() ||
      scanned > text.size())
    std::abort();
  // The offer is read from the reply's own lines: what came after its last
  // line (in the same piece) is none of it.
  text.resize(reader.length());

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
