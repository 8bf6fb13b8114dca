/*
 * Turns a Win32 code, an HRESULT or an NTSTATUS value into message text. systemMessage first
 * reduces the value to the form the lookups use, then asks the platform layer about codes below
 * 0x10000 and falls back on the constant table through ownMessage. The caller's string is written
 * when a text was found and keeps its content otherwise.
 */
#include "agent/core/SystemMessages.h"

#include "agent/core/String.h"
#include "platform/lasterror/SystemMessage.h"

namespace Processor {

namespace {

struct Message {
  uint32_t value;
  const char16_t* text;
};

// Codes the agent raises or meets that no errno value stands for. The texts
// are the system's wording.
constexpr Message kMessages[] = {
    {1, u"Incorrect function."},
    {6, u"The handle is invalid."},
    {11, u"An attempt was made to load a program with an incorrect format."},
    {13, u"The data is invalid."},
    {18, u"There are no more files."},
    {31, u"A device attached to the system is not functioning."},
    {38, u"Reached the end of the file."},
    {50, u"The request is not supported."},
    {87, u"The parameter is incorrect."},
    {122, u"The data area passed to a system call is too small."},
    {123, u"The filename, directory name, or volume label syntax is incorrect."},
    {126, u"The specified module could not be found."},
    {127, u"The specified procedure could not be found."},
    {182, u"The operating system cannot run this application program."},
    {183, u"Cannot create a file when that file already exists."},
    {193, u"The application is not a valid program."},
    {234, u"More data is available."},
    {259, u"No more data is available."},
    {267, u"The directory name is invalid."},
    {998, u"Invalid access to memory location."},
    {1114, u"A dynamic link library (DLL) initialization routine failed."},
    {1168, u"Element not found."},
    {1223, u"The operation was canceled by the user."},
    {1460, u"This operation returned because the timeout period expired."},
    {0x80004001, u"Not implemented"},
    {0x80004002, u"No such interface supported"},
    {0x80004003, u"Invalid pointer"},
    {0x80004004, u"Operation aborted"},
    {0x80004005, u"Unspecified error"},
    {0x8000FFFF, u"Catastrophic failure"},
    {0xC0000005, u"The instruction referenced memory that could not be accessed."},
    {0xC0000008, u"An invalid handle was specified."},
    {0xC000000D, u"An invalid parameter was passed to a service or function."},
    {0xC0000017, u"Not enough virtual memory or paging file quota is available to complete the specified operation."},
    {0xC0000022, u"A process has requested access to an object, but has not been granted those access rights."},
    {0xC0000034, u"Object Name not found."},
    {0xC0000035, u"Object Name already exists."},
    {0xC000003A, u"Object Path Component not found."},
    {0xC0000135, u"The program can't start because a required library is missing."},
    {0xC0000139, u"The procedure entry point could not be located."},
};

// Linear search, so the table needs no order; of two entries with the same value the first would
// win. The result points at a literal, which stays valid as long as the program runs, and is null
// when no entry matches.
const char16_t* ownMessage(uint32_t value) {
  for (const Message& m : kMessages)
    if (m.value == value) return m.text;
  return nullptr;
}

} // namespace

// For example 0x80070057 becomes 0x57, which is 87, and 0xD0000022 becomes 0xC0000022, a value the
// table lists.
bool systemMessage(uint32_t value, std::u16string& out) {
  // An HRESULT of facility Win32 has the Win32 code's message.
  uint32_t code = (value & 0xFFFF0000u) == 0x80070000u ? value & 0xFFFFu : value;
  // The agent marks NTSTATUS values with bit 28; the messages are the status's.
  if ((code & 0xF0000000u) == 0xD0000000u) code &= ~0x10000000u;
  // Zero is no error, and 0x80070000 reduces to it too, so neither gets a text.
  if (code == 0) return false;
  std::string text;
  // The limit keeps full HRESULT and NTSTATUS values out of the platform lookup. Where both
  // sources know a code, the platform's text wins.
  if (code < 0x10000 && platform::SystemMessageText(code, &text)) {
    String wide = String::fromUtf8(text);
    out.assign(wide.getBuffer(), static_cast<size_t>(wide.length()));
    return true;
  }
  // Reached for large values and for small codes the platform has no text for.
  if (const char16_t* own = ownMessage(code)) {
    out = own;
    return true;
  }
  return false;
}

} // namespace Processor
