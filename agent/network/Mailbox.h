#pragma once
// Mailboxes as RFC 5322 writes them (with the UTF-8 of RFC 6532): an address
// alone, or a display name (words or a quoted string) with the address in
// angle brackets. The envelope takes the address, a header the whole mailbox.
#include <string>
#include <vector>

namespace Smtp {

struct Mailbox {
  // The addr-spec, as MAIL FROM and RCPT TO carry it (without the brackets).
  std::string address;
  // The mailbox for a header line: the display name as written, RFC
  // 2047-encoded when it is not ASCII, then "<address>".
  std::string header;
};

// False when `text` is not one mailbox; `why` then says what is wrong.
bool parseMailbox(const std::string& text, Mailbox& out, std::string* why = nullptr);

// The entries of a list separated by ";" outside quoted strings and angle
// brackets, each trimmed; blank entries are left out.
std::vector<std::string> splitMailboxList(const std::string& text);

bool isAscii(const std::string& text);

// Labels of letters, digits and hyphens (and UTF-8 with `utf8`, RFC 6531)
// between dots, none empty nor starting or ending with a hyphen, nor longer
// than 63 (an ASCII one); 255 at most, and the last label not all digits.
bool isDomainName(const std::string& name, bool utf8);

} // namespace Smtp
