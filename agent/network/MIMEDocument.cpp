/*
 * Builds a MIME message as a tree of parts and writes it out piece by piece through sendText.
 * addPart grows the tree, which the document owns and its destructor deletes. writeHeader then
 * sends the message header, and each beginNextPart moves current_ to the next leaf in document
 * order and sends that part's delimiter and headers. The content follows through sendRaw,
 * sendBase64 or sendQuotedPrintable. Once beginNextPart returns kNoMoreParts, closeDelimiters
 * supplies the closing lines, which it builds from current_.
 */
#include "agent/network/MIMEDocument.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const char* transferText(int32_t kind) {
  switch (kind) {
  case Transfer7Bit: return "7bit";
  case Transfer8Bit: return "8bit";
  case TransferBinary: return "binary";
  case TransferBase64: return "base64";
  case TransferQuotedPrintable: return "quoted-printable";
  default: return "";
  }
}

// Walks the siblings in a loop and recurses only into children, so the recursion is as deep as the
// nesting, not as long as the list of parts. The next pointer is read before the part is deleted.
void deleteTree(MIMEPart* part) {
  while (part != nullptr) {
    MIMEPart* next = part->next;
    deleteTree(part->firstChild);
    delete part;
    part = next;
  }
}

int depthOf(const MIMEPart* part) {
  int depth = 1;
  for (const MIMEPart* p = part->parent; p != nullptr; p = p->parent) ++depth;
  return depth;
}

void appendCharset(std::string& text, const MIMEPart& part) {
  if ((part.type == "text" || part.type == "message") && !part.charset.empty())
    text += ";\r\n charset=\"" + part.charset + "\"";
}

} // namespace

// Writes four characters for each started group of three bytes and returns the end of the output,
// without a terminating zero. The caller must provide the room. A lone byte 0x4D gives v =
// 0x4D0000, whose top two sextets are 19 and 16, hence "TQ==".
char* mimeBase64Encode(char* output, const uint8_t* first, const uint8_t* end) {
  while (end - first >= 3) {
    uint32_t v = uint32_t(first[0]) << 16 | uint32_t(first[1]) << 8 | first[2];
    *output++ = kAlphabet[v >> 18];
    *output++ = kAlphabet[(v >> 12) & 63];
    *output++ = kAlphabet[(v >> 6) & 63];
    *output++ = kAlphabet[v & 63];
    first += 3;
  }
  if (end - first == 1) {
    uint32_t v = uint32_t(first[0]) << 16;
    *output++ = kAlphabet[v >> 18];
    *output++ = kAlphabet[(v >> 12) & 63];
    *output++ = '=';
    *output++ = '=';
  } else if (end - first == 2) {
    uint32_t v = uint32_t(first[0]) << 16 | uint32_t(first[1]) << 8;
    *output++ = kAlphabet[v >> 18];
    *output++ = kAlphabet[(v >> 12) & 63];
    *output++ = kAlphabet[(v >> 6) & 63];
    *output++ = '=';
  }
  return output;
}

std::string mimeBase64(const void* data, size_t length) {
  std::string out((length + 2) / 3 * 4, '\0');
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  char* end = mimeBase64Encode(out.data(), bytes, bytes + length);
  out.resize(size_t(end - out.data()));
  return out;
}

MIMEDocument::~MIMEDocument() { deleteTree(root_); }

// Runs from the innermost enclosing multipart outwards, since nested bodies must be closed before
// the ones around them. The text is empty before the first beginNextPart and for a message whose
// root is its only part.
std::string MIMEDocument::closeDelimiters() const {
  std::string text;
  for (const MIMEPart* p = current_ != nullptr ? current_->parent : nullptr; p != nullptr; p = p->parent)
    if (!p->boundary.empty()) text += "\r\n--" + p->boundary + "--\r\n";
  return text;
}

// The depth suffix keeps a nested multipart's boundary different from those enclosing it. Neither
// encoder here can emit "=_", so encoded content can't be mistaken for a delimiter.
std::string MIMEDocument::boundaryText(int depth) {
  return "----_=_Nextpart__000_000007DA.3B95D19_" + std::to_string(depth);
}

// The first part needs a null parent and becomes the root; each later one needs a parent of type
// "multipart" or "message", compared case-sensitively. The checks come before the allocation, so a
// refused call leaves the tree as it was. Children are appended at the end, which fixes the order
// they are sent in.
MIMEPart* MIMEDocument::addPart(MIMEPart* parent, const char* type, const char* subtype, int32_t transfer,
                                const char* charset, const char* name) {
  if (root_ != nullptr) {
    if (parent == nullptr) {
      fail(Mime::kNoParent);
      return nullptr;
    }
    if (parent->type != "multipart" && parent->type != "message") {
      fail(Mime::kParentNotContainer);
      return nullptr;
    }
  } else if (parent != nullptr) {
    fail(Mime::kRootExists);
    return nullptr;
  }
  MIMEPart* part = new MIMEPart;
  part->type = type != nullptr ? type : "";
  part->subtype = subtype != nullptr ? subtype : "";
  part->transfer = transfer;
  if (charset != nullptr) part->charset = charset;
  if (name != nullptr) part->name = name;
  if (parent == nullptr) {
    root_ = part;
    return part;
  }
  part->parent = parent;
  if (parent->lastChild != nullptr)
    parent->lastChild->next = part;
  else
    parent->firstChild = part;
  parent->lastChild = part;
  return part;
}

std::string MIMEDocument::headerText() const {
  std::string text = "Mime-Version: 1.0\r\n";
  if (root_ == nullptr) {
    text += "Content-Type: text/plain; charset=\"us-ascii\"\r\n";
  } else {
    text += "Content-Type: " + root_->type + "/" + root_->subtype;
    if (root_->type == "multipart") text += ";\r\n boundary=\"" + boundaryText(1) + "\"";
    appendCharset(text, *root_);
    text += "\r\nContent-Transfer-Encoding: ";
    text += transferText(root_->transfer);
    text += "\r\n";
  }
  return text;
}

int32_t MIMEDocument::writeHeader() {
  // headerText is const and only prints this boundary; it has to be stored as well, because the
  // delimiters are built from the field.
  if (root_ != nullptr && root_->type == "multipart") root_->boundary = boundaryText(1);
  if (sendText(headerText(), TrafficHeader) != 0) return fail(Mime::kSendFailed);
  state_ = 8;
  return 0;
}

int32_t MIMEDocument::beginNextPart() {
  MIMEPart* part;
  if (current_ == nullptr) {
    if (root_ == nullptr) return Mime::kNoMoreParts;
    if (root_->type == "multipart" &&
        sendText("This is a MIME multipart message. Your mail reader isn't MIME capable.\r\n"
                 "You might not be able to read parts or all of this message.\r\n",
                 TrafficCommand) != 0)
      return fail(Mime::kSendFailed);
    part = root_;
  } else {
    // Looks for the next sibling, climbing until an ancestor has one. The climb uses a local
    // pointer, so at the end of the tree current_ still names the last leaf, which closeDelimiters
    // depends on.
    part = current_;
    for (;;) {
      if (part->next != nullptr) {
        part = part->next;
        break;
      }
      part = part->parent;
      if (part == nullptr) return Mime::kNoMoreParts;
    }
  }
  while (part->type == "multipart") {
    // Set on the way down, so a parent has its boundary before any child writes a delimiter with
    // it. The root has depth 1, which gives the same text that headerText announced.
    if (part->boundary.empty()) part->boundary = boundaryText(depthOf(part));
    if (part->firstChild == nullptr) return Mime::kNoMoreParts;
    part = part->firstChild;
  }
  current_ = part;
  // A root that is itself the content has no delimiter, and its type and encoding already stand in
  // the message header.
  if (part->parent == nullptr) return 0;
  std::string text = "\r\n\r\n\r\n--" + part->parent->boundary + "\r\nContent-Type: " + part->type + "/" + part->subtype;
  if (!part->name.empty()) text += "; name=\"" + part->name + "\"";
  appendCharset(text, *part);
  text += "\r\nContent-Transfer-Encoding: ";
  text += transferText(part->transfer);
  text += "\r\n";
  // Inserted verbatim, so it must bring its own line ends; the CR LF after it is the empty line
  // that ends the part's headers.
  text += part->extraHeader;
  text += "\r\n";
  if (sendText(text, TrafficHeader) != 0) return fail(Mime::kSendFailed);
  return 0;
}

int32_t MIMEDocument::sendRaw(const char* data, uint32_t length) {
  return sendText(std::string(data, length), TrafficData);
}

int32_t MIMEDocument::sendBase64(const uint8_t* data, uint32_t length) {
  if (current_ == nullptr) return Mime::kNoMoreParts;
  // A length that is not a multiple of 3 produces "=" padding, which may only stand at the end of
  // the data. Such a chunk therefore marks the part as ended, and every later call for that part
  // is refused, even an empty one. Callers that send in pieces must keep all but the last a
  // multiple of 3.
  if (length % 3 != 0) {
    if (current_->base64Ended) return Mime::kBase64AfterPadding;
    current_->base64Ended = true;
  } else if (current_->base64Ended) {
    return Mime::kBase64AfterPadding;
  }
  char buffer[2048];
  size_t used = 0;
  uint32_t offset = 0;
  while (offset < length) {
    uint32_t line = length - offset < 54 ? length - offset : 54;
    char* end = mimeBase64Encode(buffer + used, data + offset, data + offset + line);
    used = size_t(end - buffer);
    buffer[used++] = '\r';
    buffer[used++] = '\n';
    offset += line;
    // A full line is 54 bytes, thus 72 characters plus CR LF, 74 in all. As 1974 + 74 = 2048,
    // flushing above 1974 guarantees room for another line; full lines go out 27 at a time, 1998
    // bytes.
    if (offset == length || used > 1974) {
      if (sendRaw(buffer, uint32_t(used)) != 0) return fail(Mime::kSendFailed);
      used = 0;
    }
  }
  return 0;
}

namespace {

// The quoted-printable writer: `flush` takes the buffer (and empties it)
// whenever it holds 2048 bytes or more, and once at the end.
template <class Flush>
bool encodeQuotedPrintable(const uint8_t* data, uint32_t length, Flush&& flush) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string buffer;
  buffer.reserve(2100);
  int columns = 0;
  for (uint32_t i = 0; i < length; ++i) {
    uint8_t c = data[i];
    if (c == '\r' || c == '\n') {
      // A hard line break of the data: CR LF goes out as it is, a bare LF
      // becomes CR LF.
      if (c == '\r' && i + 1 < length && data[i + 1] == '\n') continue;
      buffer += "\r\n";
      columns = 0;
    } else if ((c == ' ' || c == '\t') && i + 1 < length && data[i + 1] != '\r' && data[i + 1] != '\n') {
      buffer += char(c);
      columns += 1;
    } else if (c == '.' || c == '=' || c < '!' || c > '~') {
      // Also a blank or TAB that ends a line (or the chunk, which ends in a
      // line break): RFC 2045 has decoders drop white space at a line end.
      buffer += '=';
      buffer += kHex[c >> 4];
      buffer += kHex[c & 15];
      columns += 3;
    } else {
      buffer += char(c);
      columns += 1;
    }
    // At 72 columns one more escape can still follow, making 75, and the "=" of the soft break
    // makes 76, the longest line RFC 2045 permits.
    if (columns > 72) {
      buffer += "=\r\n";
      columns = 0;
    }
    if (buffer.size() >= 2048 && !flush(buffer)) return false;
  }
  buffer += "\r\n";
  return flush(buffer);
}

} // namespace

int32_t MIMEDocument::sendQuotedPrintable(const uint8_t* data, uint32_t length) {
  auto send = [this](std::string& buffer) {
    const bool ok = sendRaw(buffer.data(), uint32_t(buffer.size())) == 0;
    buffer.clear();
    return ok;
  };
  return encodeQuotedPrintable(data, length, send) ? 0 : fail(Mime::kSendFailed);
}

// Runs the same encoder with a flush that only counts, so the result equals what
// sendQuotedPrintable sends for the same chunk. Each call ends in a CR LF, so empty data counts 2,
// and sizes add up only if the data is later sent in the same chunks.
uint64_t MIMEDocument::quotedPrintableSize(const uint8_t* data, uint32_t length) {
  uint64_t size = 0;
  encodeQuotedPrintable(data, length, [&size](std::string& buffer) {
    size += buffer.size();
    buffer.clear();
    return true;
  });
  return size;
}
