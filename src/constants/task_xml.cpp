/*
 * Replaces XML's five reserved characters in a copy of the text: a<b & c becomes a&lt;b &amp; c.
 */
#include "constants/task_xml.h"

namespace tl::task_xml {

QString escapeXml(const QString &text) {
    QString out = text;
    out.replace(u'&', QStringLiteral("&amp;"));
    out.replace(u'<', QStringLiteral("&lt;"));
    out.replace(u'>', QStringLiteral("&gt;"));
    out.replace(u'"', QStringLiteral("&quot;"));
    out.replace(u'\'', QStringLiteral("&apos;"));
    return out;
}

}  // namespace tl::task_xml
