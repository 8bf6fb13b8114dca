#pragma once
// The number and date texts of Variants. The text subsystem installs the
// product's radix, locale, size and date formats; until then these defaults
// answer: decimal numbers (signed for the signed kinds), "0x" hexadecimal
// input, and dates as "YYYY-MM-DD HH:MM:SS" in UTC.
#include "agent/core/Singleton.h"
#include "agent/core/String.h"

#include <cstdint>

namespace Processor {

class Variant;

class VariantFormats {
public:
  virtual ~VariantFormats() = default;
  // TDouble, TLong, TULong.
  virtual String formatLocale(const Variant& value) const;
  // TLong64, TULong64.
  virtual String formatDecimal(const Variant& value) const;
  // Parses from the start of the text; `stop` is where reading ended.
  virtual bool parseDecimal(const String& text, double& value, int32_t& stop) const;
  virtual bool parseSize(const String& text, double& value, int32_t& stop) const;
  virtual String formatDate(double milliseconds) const;
  virtual bool parseDate(const String& text, double& milliseconds) const;
};

// Installs the formats (not owned; null restores the defaults).
void setVariantFormats(const VariantFormats* formats);

// The holder of the formats that Variant texts share (order 1 singleton).
class FormatersHolder : public SingletonBase<1> {
public:
  const VariantFormats& formats() const;
};

} // namespace Processor
