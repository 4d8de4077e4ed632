#pragma once
// Where a backend row of a synced table lands in the local database. Trees, care logs and
// photos have mirror tables of their own with typed columns; every other table goes into
// local_generic_rows under its table name. The sync code asks `sinkFor(table)` and never needs
// to know which.
#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <qcoro/qcorotask.h>

#include "utils/errors.h"
#include "services/sync/local_database.h"
#include "services/sync/local_database_rows.h"
#include "utils/json.h"

namespace tl {

/// A backend row that breaks the mirror's rules (a missing id, a bad time, a bad user_seq).
class SyncFormatError : public TlError {
public:
    using TlError::TlError;
};

/// An integer read the lenient way the backend's rows need: an integer as it is, another number
/// truncated toward zero, decimal text parsed. Anything else fails with
/// "expected int-ish, got <type>: <value>".
qint64 syncAsInt(const Json &value);

class SyncTableSink {
public:
    virtual ~SyncTableSink() = default;
    virtual QString table() const = 0;
    /// Writes one backend row into the mirror, replacing the whole mirror row (with `onlyIf`,
    /// only while the mirror row is still in that state). Fails, writing nothing, when a
    /// required field is missing or malformed.
    virtual QCoro::Task<void> upsertRemote(LocalDatabase &db, Json row, std::optional<LocalRowState> onlyIf = std::nullopt) const = 0;
    /// A pulled page converted to local rows, ready to be written with the table's pull cursor
    /// after the page (LocalDatabase::insertOrReplaceRows: the cursor lands with the last rows;
    /// pages queued on one chain are written only while the pages before them are).
    using PageWrite = std::function<QCoro::Task<void>(LocalDatabase &db, std::optional<SyncCursorsCompanion> cursor,
                                                      std::shared_ptr<LocalDatabase::PageChain> chain)>;
    /// A pulled page: the answer's text (a JSON array), parsed where the rows are converted, or
    /// rows parsed already.
    using PageRows = std::variant<QByteArray, std::vector<Json>>;
    /// Converts every row of a pulled page (on a worker); fails, writing nothing, on a bad row
    /// or an answer that is not a JSON array.
    virtual QCoro::Task<PageWrite> convertPage(PageRows rows) const = 0;
    /// convertPage, then its write.
    QCoro::Task<void> writePage(LocalDatabase &db, std::vector<Json> rows, std::optional<SyncCursorsCompanion> cursor = std::nullopt) const;
    /// The mirror row's entity JSON (whatever its user) and whether it is soft-deleted, read at once.
    virtual QCoro::Task<LocalRowState> readState(LocalDatabase &db, QString id) const = 0;
    /// Marks the mirror row deleted and queues `deletion` in the same write; answers its outbox
    /// id. Throws StateError for a table whose rows are not deleted on this device.
    virtual QCoro::Task<qint64> markDeleted(LocalDatabase &db, QString id, QDateTime deletedAt, PendingOpsCompanion deletion) const = 0;
};

/// The tree, care-log and photo sinks are shared instances; any other table gets a new bucket
/// sink holding its name.
std::shared_ptr<const SyncTableSink> sinkFor(const QString &table);

}  // namespace tl
