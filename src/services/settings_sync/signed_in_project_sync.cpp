#include "services/settings_sync/signed_in_project_sync.h"

#include "services/settings_sync/detached_task.h"
#include "services/sync/application/data_sync_engine.h"
#include "services/sync/application/generic_sync_service.h"
#include "services/sync/application/global_sync_controller.h"
#include "services/sync/application/project_files_sync_service.h"

namespace tl {

namespace {

const QString kProjectsTable = QStringLiteral("projects");
const QString kMembersTable = QStringLiteral("project_members");
const QString kSyncTag = QStringLiteral("[projects]");

QCoro::Task<void> pushedUpsert(QPointer<GenericSyncService> generic, Json row, QString table) {
    if (!generic) co_return;
    auto push = generic->pushUpsert(std::move(row), table);
    co_await std::move(push);
}

QCoro::Task<void> pushedDelete(QPointer<GenericSyncService> generic, QString id, QString table) {
    if (!generic) co_return;
    auto push = generic->pushDelete(id, table);
    co_await std::move(push);
}

QCoro::Task<void> pulledShared(QPointer<GenericSyncService> generic) {
    if (!generic) co_return;
    auto pull = generic->pullSharedProjects();
    co_await std::move(pull);
}

/// The first pull of both tables in this sign-in (the readiness gate), then the shared rows.
QCoro::Task<void> firstPull(QPointer<GlobalSyncController> controller, QPointer<GenericSyncService> generic) {
    for (const QString &table : {kProjectsTable, kMembersTable}) {
        if (!controller) co_return;
        auto ready = controller->ensureTableReady(table);
        co_await std::move(ready);
    }
    auto shared = pulledShared(generic);
    co_await std::move(shared);
}

}  // namespace

GenericProjectRowSync::GenericProjectRowSync(GenericSyncService *generic) : _generic(generic) {}

QCoro::Task<void> GenericProjectRowSync::pushUpsert(Json row, QString table) { return pushedUpsert(_generic, std::move(row), table); }

QCoro::Task<void> GenericProjectRowSync::pushDelete(QString id, QString table) { return pushedDelete(_generic, id, table); }

SignedInProjectSync::SignedInProjectSync(SignedInProjectSyncInputs in, ProjectList *list, QObject *parent)
    : QObject(parent), _userId(in.userId), _generic(in.generic), _projectFiles(in.projectFiles), _controller(in.controller),
      _engine(in.engine), _rowSync(in.generic), _mirror(*in.db),
      _feed(std::make_unique<ProjectListFeed>(*in.db, in.userId, list)) {
    if (_controller) {
        startDetached(firstPull(_controller, _generic), kSyncTag);
        // Every pull of the memberships (a realtime change, a retry) brings the shared rows too.
        connect(_controller, &GlobalSyncController::tablePullFinished, this, [this](const QString &table, bool ok) {
            if (ok && table == kMembersTable) pullSharedProjects();
        });
    }
    if (_engine && _controller) {
        const auto own = [this](const QString &table) {
            return TableWatch{table, TableWatchEvent::all, std::make_pair(QStringLiteral("user_id"), _userId)};
        };
        QPointer<GlobalSyncController> controller = _controller;
        _engine->watch(watchKey, {own(kProjectsTable), own(kMembersTable)}, [controller](const QString &table) {
            if (!controller || controller->isDisposed()) return;
            // While the channels are down the watcher polls: both tables are asked again.
            if (table == kProjectsTable || table == kMembersTable) {
                controller->requestTablePull(table);
                return;
            }
            controller->requestTablePull(kProjectsTable);
            controller->requestTablePull(kMembersTable);
        });
    }
}

SignedInProjectSync::~SignedInProjectSync() {
    if (_engine) _engine->unwatch(watchKey);
}

ProjectFilesSyncService *SignedInProjectSync::projectFiles() const { return _projectFiles; }

void SignedInProjectSync::pullSharedProjects() { startDetached(pulledShared(_generic), kSyncTag); }

}  // namespace tl
