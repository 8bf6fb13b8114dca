#pragma once
// The message format of the notification texts: "{n}" placeholders and the
// choice sub-format "{n, choice, 0#A|0<B}", which compares a text argument by
// its length. Quotes and other sub-formats are not used by these texts.
#include "agent/core/String.h"

#include <vector>

namespace Kestrion {

Processor::String formatNotifyText(const Processor::String& pattern, const std::vector<Processor::String>& arguments);

} // namespace Kestrion
