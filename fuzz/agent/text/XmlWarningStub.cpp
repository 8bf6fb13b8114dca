// The fuzz targets trace nothing.
#include "agent/text/XmlText.h"

namespace Processor {
void XmlTextWriter::warnReplaced(size_t) {}
} // namespace Processor
