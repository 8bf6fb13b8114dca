#pragma once
// Base64 (RFC 4648, standard alphabet, padded) over UTF-16 or 8-bit text.
#include <cstddef>
#include <cstdint>

namespace Processor {

// Units needed for `length` bytes.
constexpr size_t base64EncodedLength(size_t length) { return (length + 2) / 3 * 4; }
// Writes the encoding; returns the end of the written units.
char16_t* base64Encode(const uint8_t* first, const uint8_t* last, char16_t* out);
char* base64Encode(const uint8_t* first, const uint8_t* last, char* out);
// Decodes into a buffer of at least 3 bytes per 4 input units; returns the end
// of the written bytes, or null when the input is not valid. White space
// (TAB, LF, CR, space) is skipped anywhere.
uint8_t* base64Decode(uint8_t* out, const char16_t* first, const char16_t* last);
// The same over 8-bit text, such as UTF-8: any byte above 127 is invalid.
uint8_t* base64Decode(uint8_t* out, const char* first, const char* last);

} // namespace Processor
