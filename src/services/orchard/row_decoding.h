#pragma once
// Lists read from synced rows: a row another device (or an older version) wrote that no longer
// decodes is skipped and logged, so that one bad row never hides the rest of the list.
#include <QList>
#include <QString>

#include <exception>

#include "utils/log.h"

namespace tl::orchard {

/// Each row decoded by `decode` (which throws for a row it cannot read); `what` names the rows
/// in the log ("tree", "plant group").
template <typename Entity, typename Row, typename Decode>
QList<Entity> decodeReadableRows(const QList<Row> &rows, Decode decode, const char *what) {
    QList<Entity> out;
    out.reserve(rows.size());
    for (const Row &row : rows) {
        try {
            out << decode(row);
        } catch (const std::exception &error) {
            logLine(QStringLiteral("[orchard] skipped an unreadable %1 row: %2").arg(QLatin1String(what), QString::fromUtf8(error.what())));
        }
    }
    return out;
}

}  // namespace tl::orchard
