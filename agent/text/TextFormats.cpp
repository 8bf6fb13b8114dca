#include "agent/text/TextFormats.h"

#include "agent/core/Startup.h"
#include "agent/core/Trace.h"
#include "agent/core/Variant.h"
#include "agent/text/DateFormat.h"
#include "agent/text/MessageFormat.h"
#include "agent/text/NumberFormat.h"
#include "agent/text/SizeFormat.h"

#include <atomic>

namespace Processor {

namespace {

std::atomic<bool> g_installed{false};

const TextVariantFormats& textFormats() {
  static const TextVariantFormats* formats = new TextVariantFormats;
  return *formats;
}

void install() {
  lcidControl();
  setVariantFormats(&textFormats());
  setMessageFormatter(&formatMessageArray);
  g_installed.store(true);
}

} // namespace

String TextVariantFormats::formatLocale(const Variant& value) const {
  return NumberFormatWin::localeText(value);
}

String TextVariantFormats::formatDecimal(const Variant& value) const {
  String out;
  NumberFormatHEX(10).format(out, value, 0);
  return out;
}

bool TextVariantFormats::parseDecimal(const String& text, double& value, int32_t& stop) const {
  value = NumberFormatHEX(10).parse(text, &stop);
  return true;
}

bool TextVariantFormats::parseSize(const String& text, double& value, int32_t& stop) const {
  // Bytes when no unit follows: the size format then reads the plain locale
  // numbers the locale format writes ("1,234", "2.50").
  stop = -1;
  value = SizeFormatImpl().parse(text, &stop, 0);
  return stop >= 0;
}

String TextVariantFormats::formatDate(double milliseconds) const {
  String out;
  DateFormatPtr f = createDateTimeFormat(0);
  if (f) f->format(out, milliseconds);
  return out;
}

bool TextVariantFormats::parseDate(const String& text, double& milliseconds) const {
  for (int32_t style : {4, 0, 1, 2, 3}) {
    DateFormatPtr f = createDateTimeFormat(style);
    double value = 0;
    if (f && f->parse(text, value) == 0) {
      milliseconds = value;
      return true;
    }
  }
  return false;
}

void initTextFormats() {
  if (g_installed.load()) return;
  if (started()) addStartupStep("text formats", &install, &exitTextFormats);
  else install();
}

void exitTextFormats() {
  setMessageFormatter(nullptr);
  setVariantFormats(nullptr);
  g_installed.store(false);
}

} // namespace Processor
