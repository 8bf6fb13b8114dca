#pragma once
// The body structure of one outgoing e-mail: a tree of parts, the MIME header
// block, part headers with their boundaries and the body encoders. Every text
// goes out through sendText, which the SMTP session implements.
#include <cstdint>
#include <string>

enum TransferKind : int32_t {
  Transfer7Bit = 0,
  Transfer8Bit = 1,
  TransferBinary = 2,
  TransferBase64 = 3,
  TransferQuotedPrintable = 4,
};

// Traffic kinds of sendText.
enum TrafficKind : int32_t { TrafficData = 0, TrafficHeader = 1, TrafficCommand = 2 };

namespace Mime {
constexpr int32_t kSendFailed = 7;
constexpr int32_t kParentNotContainer = 19;
constexpr int32_t kRootExists = 21;
constexpr int32_t kNoParent = 22;
constexpr int32_t kNoMoreParts = 24;
constexpr int32_t kBase64AfterPadding = 26;
} // namespace Mime

struct MIMEPart {
  std::string type;
  std::string subtype;
  int32_t transfer = Transfer7Bit;
  std::string charset;
  std::string name;
  std::string extraHeader;
  std::string boundary;
  bool base64Ended = false;
  MIMEPart* parent = nullptr;
  MIMEPart* next = nullptr;
  MIMEPart* firstChild = nullptr;
  MIMEPart* lastChild = nullptr;
};

// Base64 (RFC 4648 alphabet, padded, no line breaks) of [first, end) into
// `output`; answers the end of the output. Writes no terminating zero.
char* mimeBase64Encode(char* output, const uint8_t* first, const uint8_t* end);
std::string mimeBase64(const void* data, size_t length);

class MIMEDocument {
public:
  MIMEDocument() = default;
  virtual ~MIMEDocument();
  MIMEDocument(const MIMEDocument&) = delete;
  MIMEDocument& operator=(const MIMEDocument&) = delete;

  // Null on a bad structure; the code is then the last result.
  MIMEPart* addPart(MIMEPart* parent, const char* type, const char* subtype, int32_t transfer,
                    const char* charset, const char* name);
  virtual int32_t writeHeader();
  // The MIME header block writeHeader sends.
  std::string headerText() const;
  virtual int32_t sendText(const std::string& text, int32_t trafficKind) = 0;

  int32_t resultCode() const { return result_; }
  int32_t state() const { return state_; }
  MIMEPart* root() const { return root_; }
  MIMEPart* currentPart() const { return current_; }

  // Makes the next leaf part current and writes its part header.
  int32_t beginNextPart();
  int32_t sendBase64(const uint8_t* data, uint32_t length);
  int32_t sendQuotedPrintable(const uint8_t* data, uint32_t length);
  int32_t sendRaw(const char* data, uint32_t length);
  // The bytes sendQuotedPrintable would send for one chunk.
  static uint64_t quotedPrintableSize(const uint8_t* data, uint32_t length);

  static std::string boundaryText(int depth);
  // The close-delimiter lines of every multipart part around the current
  // one, innermost first; empty when the body is not multipart.
  std::string closeDelimiters() const;

protected:
  int32_t fail(int32_t code) {
    result_ = code;
    return code;
  }
  int32_t result_ = 0;
  int32_t state_ = 0;

private:
  MIMEPart* root_ = nullptr;
  MIMEPart* current_ = nullptr;
};
