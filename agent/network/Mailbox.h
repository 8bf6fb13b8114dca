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
  // The mailbox for a header line, unfolded: the display name as written,
  // RFC 2047-encoded when it is not ASCII (words of at most 72 characters,
  // blank-separated), then "<address>". foldHeader makes its lines.
  std::string header;
};

// False when `text` is not one mailbox; `why` then says what is wrong.
bool parseMailbox(const std::string& text, Mailbox& out, std::string* why = nullptr);

// The entries of a list separated by ";" outside quoted strings and angle
// brackets, each trimmed; blank entries are left out.
std::vector<std::string> splitMailboxList(const std::string& text);

bool isAscii(const std::string& text);

// RFC 5322 2.1.1: a header line holds at most 998 octets and should hold
// at most 78 characters, its CR LF not counted.
constexpr size_t kMaxHeaderLine = 998;
constexpr size_t kFoldedHeaderLine = 78;

// `field` ("Name: value", without its CR LF) folded at white space into
// lines of at most kFoldedHeaderLine characters where a break allows it;
// in a `structured` field (addresses) never inside angle brackets. Line
// breaks already in it (CR LF and a blank) stay. False when a line is
// still longer than kMaxHeaderLine.
bool foldHeader(const std::string& field, std::string& out, bool structured = true);

// Labels of letters, digits and hyphens (and UTF-8 with `utf8`, RFC 6531)
// between dots, none empty nor starting or ending with a hyphen, nor longer
// than 63 (an ASCII one); 255 at most, and the last label not all digits.
bool isDomainName(const std::string& name, bool utf8);

} // namespace Smtp
