/*
 * Turns bytes into padded Base64 text and back. One template encodes and one decodes for both char
 * and char16_t; the public overloads only choose the unit type. Neither direction checks the room
 * in the output, so the caller must size the buffer first. Bad input makes decoding return null,
 * and by then some bytes may already have been written.
 */
#include "agent/core/Base64.h"

#include <type_traits>

namespace Processor {

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valueOf(char16_t c) {
  if (c >= u'A' && c <= u'Z') return c - u'A';
  if (c >= u'a' && c <= u'z') return c - u'a' + 26;
  if (c >= u'0' && c <= u'9') return c - u'0' + 52;
  if (c == u'+') return 62;
  if (c == u'/') return 63;
  return -1;
}

bool isSpace(char16_t c) { return c == u'\t' || c == u'\n' || c == u'\r' || c == u' '; }

template <class C>
C* encode(const uint8_t* first, const uint8_t* last, C* out) {
  while (last - first >= 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: 4D 61 6E gives 19, 22, 5, 46, which
    // is "TWFu".
    uint32_t v = static_cast<uint32_t>(first[0]) << 16 | static_cast<uint32_t>(first[1]) << 8 | first[2];
    *out++ = static_cast<C>(kAlphabet[v >> 18]);
    *out++ = static_cast<C>(kAlphabet[(v >> 12) & 63]);
    *out++ = static_cast<C>(kAlphabet[(v >> 6) & 63]);
    *out++ = static_cast<C>(kAlphabet[v & 63]);
    first += 3;
  }
  // A short tail is filled with zero bits and padded to four units: the single byte 4D gives 19
  // and 16, so "TQ==".
  if (last - first == 1) {
    uint32_t v = static_cast<uint32_t>(first[0]) << 16;
    *out++ = static_cast<C>(kAlphabet[v >> 18]);
    *out++ = static_cast<C>(kAlphabet[(v >> 12) & 63]);
    *out++ = C('=');
    *out++ = C('=');
  } else if (last - first == 2) {
    uint32_t v = static_cast<uint32_t>(first[0]) << 16 | static_cast<uint32_t>(first[1]) << 8;
    *out++ = static_cast<C>(kAlphabet[v >> 18]);
    *out++ = static_cast<C>(kAlphabet[(v >> 12) & 63]);
    *out++ = static_cast<C>(kAlphabet[(v >> 6) & 63]);
    *out++ = C('=');
  }
  return out;
}

template <class C>
uint8_t* decode(uint8_t* out, const C* p, const C* last) {
  uint32_t group = 0;
  int pending = 0;
  for (; p < last; ++p) {
    const char16_t c = static_cast<std::make_unsigned_t<C>>(*p);
    if (c > 127) return nullptr;
    if (isSpace(c)) continue;
    if (c == u'=') break;
    int v = valueOf(c);
    if (v < 0) return nullptr;
    group = group << 6 | static_cast<uint32_t>(v);
    if (++pending == 4) {
      *out++ = static_cast<uint8_t>(group >> 16);
      *out++ = static_cast<uint8_t>(group >> 8);
      *out++ = static_cast<uint8_t>(group);
      group = 0;
      pending = 0;
    }
  }
  // Without a "=" the text must end on a full group, so an unpadded "TQ" is refused.
  if (p == last) return pending == 0 ? out : nullptr;
  // The first "=" ends the data.
  if (pending == 2) {
    // Two digits carry 12 bits and need a second "=", which white space may precede. For "TQ=="
    // the group is 1232, and 1232 >> 4 is 77, the byte 4D.
    for (++p; p < last && isSpace(*p); ++p) {}
    if (p == last || *p != C('=')) return nullptr;
    *out++ = static_cast<uint8_t>(group >> 4);
  } else if (pending == 3) {
    *out++ = static_cast<uint8_t>(group >> 10);
    *out++ = static_cast<uint8_t>(group >> 2);
  } else {
    // A "=" after no digit or just one is refused: fewer than 8 bits cannot make a byte.
    return nullptr;
  }
  for (++p; p < last; ++p)
    if (!isSpace(static_cast<std::make_unsigned_t<C>>(*p))) return nullptr;
  return out;
}
} // namespace

char16_t* base64Encode(const uint8_t* first, const uint8_t* last, char16_t* out) { return encode(first, last, out); }
char* base64Encode(const uint8_t* first, const uint8_t* last, char* out) { return encode(first, last, out); }
uint8_t* base64Decode(uint8_t* out, const char16_t* first, const char16_t* last) { return decode(out, first, last); }
uint8_t* base64Decode(uint8_t* out, const char* first, const char* last) { return decode(out, first, last); }

} // namespace Processor
