// The writer's one warning, apart from it so that the fuzz targets build the
// XML files without the trace machinery.
#include "agent/text/XmlText.h"

#include "agent/core/Trace.h"
#include "agent/core/Variant.h"

namespace Processor {

void XmlTextWriter::warnReplaced(size_t replaced) {
  if (replaced == 0) return;
  Variant count(static_cast<uint64_t>(replaced));
  KN_TRACE(3, 0, 0, u"XML text: {0} characters that XML cannot hold were written as U+FFFD", &count, 1);
}

} // namespace Processor
