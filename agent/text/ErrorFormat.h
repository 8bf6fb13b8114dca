#pragma once
// Errors as text: a headline (message and code), one line per named field
// and a tag line per record, then the causes; as plain text or HTML.
#include "agent/core/Error.h"
#include "agent/text/MessageFormat.h"

#include <memory>

namespace Processor {

class ErrorFormat {
public:
  virtual ~ErrorFormat() = default;
  virtual int32_t text(String& out, const Common::Error& error) { (void)out; (void)error; return 0; }
  virtual int32_t html(String& out, const Common::Error& error) { (void)out; (void)error; return 0; }
};

class ErrorFormatImpl : public ErrorFormat {
public:
  int32_t text(String& out, const Common::Error& error) override;
  // Message and field texts are escaped for HTML.
  int32_t html(String& out, const Common::Error& error) override;
};

std::unique_ptr<ErrorFormatImpl> createErrorFormat();
String formatErrorText(const Common::Error& error);

String errorText(const Common::Error& error);
String errorHtml(const Common::Error& error);
String errorHeadline(const Common::Error& error);
String errorMessageText(const Common::Error& error);
String systemMessageText(uint32_t value);
String errorFieldText(const Common::Error& error, const char* name, bool quoted);
// &, < and > as character references (the texts go into element content).
String escapeHtml(const String& text);

class SubformatError : public SubformatBase {
public:
  int32_t format(const Variant& argument, String& out, const Segments& segments) override;
};

} // namespace Processor
