/*
 * Turns database rows into the neutral row form that the project decoding works on, and pushes the
 * results into the project list. Owned projects are decoded directly in the watch callback. Shared
 * projects need further lookups through the mirror, so they are resolved in a detached coroutine,
 * and a generation counter decides whether its answer may still be applied.
 */
#include "services/settings_sync/local_database_project_mirror.h"

#include <QPointer>

#include "services/settings_sync/detached_task.h"
#include "services/settings_sync/project_list.h"
#include "services/sync/local_database.h"

namespace tl {
namespace {

// A row whose JSON does not parse is kept with a default Json value, so its id and deleted flag
// still get through.
MirroredRow mirroredRow(const LocalGenericRow &row) {
    MirroredRow out;
    out.id = row.id;
    out.entity = parseJson(row.entityJson).value_or(Json());
    out.deleted = row.deletedAt.has_value();
    return out;
}

QList<MirroredRow> mirroredRows(const QList<LocalGenericRow> &rows) {
    QList<MirroredRow> out;
    for (const auto &r : rows) out << mirroredRow(r);
    return out;
}

}  // namespace

QCoro::Task<std::optional<MirroredRow>> LocalDatabaseProjectMirror::getGenericRow(QString tableKey, QString id) {
    const std::optional<LocalGenericRow> row = co_await _db.getGenericRow(id, tableKey);
    std::optional<MirroredRow> out;
    if (row) out = mirroredRow(*row);
    co_return out;
}

ProjectListFeed::ProjectListFeed(LocalDatabase &db, QString userId, ProjectList *list, QObject *parent)
    : QObject(parent), _db(db), _mirror(db), _list(list) {
    QPointer<ProjectListFeed> self(this);
    _owned = _db.watchGenericRows(QStringLiteral("projects"), userId, [self](const QList<LocalGenericRow> &rows) {
        if (self && self->_list) self->_list->setOwnedProjects(decodeOwnedProjects(mirroredRows(rows)));
    });
    _members = _db.watchGenericRows(QStringLiteral("project_members"), userId, [self, userId](const QList<LocalGenericRow> &rows) {
        if (!self) return;
        // Each push takes a new number. If push 5 finishes resolving after push 6 has arrived, 5
        // no longer equals the counter and its result is dropped.
        const quint64 generation = ++self->_sharedGeneration;
        // The lambda captures nothing on purpose: parameters are copied into the coroutine frame,
        // while captures would die with the closure at the end of the callback.
        auto apply = [](QPointer<ProjectListFeed> feed, QList<MirroredRow> memberships, quint64 gen, QString uid) -> QCoro::Task<void> {
            LocalDatabaseProjectMirror mirror = feed->_mirror;  // outlives the feed while it waits
            const QList<ResolvedProject> shared = co_await buildSharedProjects(memberships, mirror, uid);
            // Only the latest answer counts.
            if (feed && feed->_list && gen == feed->_sharedGeneration) feed->_list->setSharedProjects(shared);
        };
        startDetached(apply(self, mirroredRows(rows), generation, userId), QStringLiteral("[projects]"));
    });
}

// Defined here because the header only forward-declares LocalDatabaseWatch, and destroying the
// unique_ptr members needs the complete type.
ProjectListFeed::~ProjectListFeed() = default;

}  // namespace tl
