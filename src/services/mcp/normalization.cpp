/*
 * Reduces server and tool names to the allowed characters and joins them; the prefix and the full
 * tool name use the same normalisation, so a tool's name begins with its server's prefix.
 */
#include "services/mcp/normalization.h"

namespace tl {

const QString kHostedConnectorNamePrefix = QStringLiteral("tolvane.app ");

QString normalizeNameForMcp(const QString &name) {
    QString out = name;
    for (QChar &c : out) {
        const char16_t u = c.unicode();
        const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
        if (!keep) c = QLatin1Char('_');
    }
    // Tested on the original name, because in `out` the dot and the blank of the prefix are
    // already "_".
    if (name.startsWith(kHostedConnectorNamePrefix)) {
        QString collapsed;
        collapsed.reserve(out.size());
        for (const QChar c : out) {
            if (c == QLatin1Char('_') && collapsed.endsWith(QLatin1Char('_'))) continue;
            collapsed.append(c);
        }
        // After collapsing, at most one underscore is left at each end: "_a__b_" becomes "a_b".
        if (collapsed.startsWith(QLatin1Char('_'))) collapsed.remove(0, 1);
        if (collapsed.endsWith(QLatin1Char('_'))) collapsed.chop(1);
        out = collapsed;
    }
    return out;
}

QString getMcpPrefix(const QString &serverName) { return QStringLiteral("mcp__") + normalizeNameForMcp(serverName) + QStringLiteral("__"); }

QString buildMcpToolName(const QString &serverName, const QString &toolName) {
    return getMcpPrefix(serverName) + normalizeNameForMcp(toolName);
}

}  // namespace tl
