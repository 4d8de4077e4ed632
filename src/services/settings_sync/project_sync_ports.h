#pragma once
// What the projects code needs of table sync and of the local mirror of backend rows. The
// generic table sync and the local database provide them; without a signed-in user there is
// none, and the projects code goes on without backend rows.
#include <QList>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "utils/json.h"

namespace tl {

class ProjectRowSync {
public:
    virtual ~ProjectRowSync() = default;
    /// Writes the row to the backend table (or queues it while the backend is unreachable).
    virtual QCoro::Task<void> pushUpsert(Json row, QString table) = 0;
    /// Soft-deletes the backend row (or queues the deletion).
    virtual QCoro::Task<void> pushDelete(QString id, QString table) = 0;
};

/// One mirrored backend row: its stored JSON and whether it is marked deleted.
struct MirroredRow {
    QString id;
    Json entity;
    bool deleted = false;
};

class ProjectMirror {
public:
    virtual ~ProjectMirror() = default;
    /// The mirrored row of the table with that id, deleted or not.
    virtual QCoro::Task<std::optional<MirroredRow>> getGenericRow(QString tableKey, QString id) = 0;
};

}  // namespace tl
