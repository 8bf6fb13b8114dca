/*
 * Builds the warning text for a numeric value its field cannot hold.
 */
#include "HwFields.h"

namespace vso::hw {

QString FitWarning(const QString& classAndTag, const QString& text, const QString& stored)
{
    // One arg() call takes all three texts, so a "%3" inside the text that was read is not
    // replaced.
    return QStringLiteral("%1 value '%2' does not fit, read as %3").arg(classAndTag, text, stored);
}

} // namespace vso::hw
