#pragma once
// Puts the text subsystem's formats into the framework: the message format
// behind formatMessage and the traces, and the number, size and date formats
// of Variant texts. Runs as a start-up step of its own.
#include "agent/core/VariantFormats.h"

namespace Processor {

class TextVariantFormats : public VariantFormats {
public:
  String formatLocale(const Variant& value) const override;
  String formatDecimal(const Variant& value) const override;
  bool parseDecimal(const String& text, double& value, int32_t& stop) const override;
  bool parseSize(const String& text, double& value, int32_t& stop) const override;
  String formatDate(double milliseconds) const override;
  bool parseDate(const String& text, double& milliseconds) const override;
};

// Installs the formats and makes the settings-change control on this thread;
// safe to call again. After startup() it also registers the exit step.
void initTextFormats();
// Takes the formats out again (the framework's defaults answer).
void exitTextFormats();

} // namespace Processor
