#pragma once
// Base64 (RFC 4648, standard alphabet, padded) over UTF-16 text.
#include <cstddef>
#include <cstdint>

namespace Processor {

// Units needed for `length` bytes.
constexpr size_t base64EncodedLength(size_t length) { return (length + 2) / 3 * 4; }
// Writes the encoding; returns the end of the written units.
char16_t* base64Encode(const uint8_t* first, const uint8_t* last, char16_t* out);
// Decodes into a buffer of at least 3 bytes per 4 input units; returns the end
// of the written bytes, or null when the input is not valid. White space
// (TAB, LF, CR, space) is skipped anywhere.
uint8_t* base64Decode(uint8_t* out, const char16_t* first, const char16_t* last);

} // namespace Processor
