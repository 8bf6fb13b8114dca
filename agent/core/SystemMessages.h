#pragma once
// The message text of a Win32 code, of an HRESULT (a Win32 code in facility 7
// included) or of an NTSTATUS value. Linux has no Windows message tables: a
// code that maps to an errno value gets strerror_r's text, the others come
// from a table of our own.
#include <cstdint>
#include <string>

namespace Processor {

// False when the value has no message.
bool systemMessage(uint32_t value, std::u16string& out);

} // namespace Processor
