/*
 * Ties the signed-in user's projects to the sync services. Construction starts a first pull and,
 * given an engine, registers realtime watches that ask the controller for further pulls. A
 * finished pull of the memberships leads to two more steps: the shared project rows are pulled,
 * and the files of ended memberships are removed before the file pull. The work runs in detached
 * tasks that hold QPointers, because the services or this object may go while a task waits. Two
 * flags in the object fold overlapping requests for file pulls into one running task.
 */
#include "services/settings_sync/signed_in_project_sync.h"

#include "services/settings_sync/detached_task.h"
#include "services/sync/application/data_sync_engine.h"
#include "services/sync/application/generic_sync_service.h"
#include "services/sync/application/global_sync_controller.h"
#include "services/sync/application/project_files_sync_service.h"
#include "services/sync/application/sync_domain.h"

namespace tl {

namespace {

const QString kProjectsTable = QStringLiteral("projects");
const QString kMembersTable = QStringLiteral("project_members");
const QString kSyncTag = QStringLiteral("[projects]");

// A service that is already gone makes this end quietly, with no push and no exception.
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
    // The controller is tested again on each turn, since it may have been destroyed while the
    // previous table was awaited.
    for (const QString &table : {kProjectsTable, kMembersTable}) {
        if (!controller) co_return;
        auto ready = controller->ensureTableReady(table);
        co_await std::move(ready);
    }
    // Comes after the loop because the memberships name the projects whose shared rows are wanted.
    auto shared = pulledShared(generic);
    co_await std::move(shared);
}

}  // namespace

GenericProjectRowSync::GenericProjectRowSync(GenericSyncService *generic) : _generic(generic) {}

QCoro::Task<void> GenericProjectRowSync::pushUpsert(Json row, QString table) { return pushedUpsert(_generic, std::move(row), table); }

QCoro::Task<void> GenericProjectRowSync::pushDelete(QString id, QString table) { return pushedDelete(_generic, id, table); }

// The database must not be null, as it is dereferenced for both the mirror and the feed. The
// service pointers may be null: without a controller nothing is pulled or watched here, and
// without an engine no watches are registered.
SignedInProjectSync::SignedInProjectSync(SignedInProjectSyncInputs in, ProjectList *list, QObject *parent)
    : QObject(parent), _userId(in.userId), _generic(in.generic), _projectFiles(in.projectFiles), _controller(in.controller),
      _engine(in.engine), _rowSync(in.generic), _mirror(*in.db),
      _feed(std::make_unique<ProjectListFeed>(*in.db, in.userId, list)) {
    if (_controller) {
        startDetached(firstPull(_controller, _generic), kSyncTag);
        // Every pull of the memberships (a realtime change, a retry) brings the shared rows too.
        connect(_controller, &GlobalSyncController::tablePullFinished, this, [this](const QString &table, bool ok) {
            // Failed pulls and pulls of other tables trigger nothing here, so the file clean-up
            // runs only after the memberships were pulled successfully.
            if (ok && table == kMembersTable) {
                pullSharedProjects();
                followMemberships();
            }
        });
    }
    if (_engine && _controller) {
        const auto own = [this](const QString &table) {
            return TableWatch{table, TableWatchEvent::all, std::make_pair(QStringLiteral("user_id"), _userId)};
        };
        // The callback holds its own guarded pointer to the controller and does not capture this
        // object.
        QPointer<GlobalSyncController> controller = _controller;
        _engine->watch(watchKey, {own(kProjectsTable), own(kMembersTable)}, [controller](const QString &table) {
            if (!controller || controller->isDisposed()) return;
            // While the channels are down the watcher polls: both tables are asked again.
            if (table == kProjectsTable || table == kMembersTable) {
                controller->requestTablePull(table);
                return;
            }
            // Reached with a name that is neither of the two tables; what changed is then unknown,
            // so both are pulled.
            controller->requestTablePull(kProjectsTable);
            controller->requestTablePull(kMembersTable);
        });
        // The backend announces only the file rows the user may read: the user's own (written
        // on another device or by a member) and those of projects shared with the user.
        QPointer<SignedInProjectSync> self(this);
        _engine->watch(filesWatchKey, {TableWatch{QStringLiteral("project_files"), TableWatchEvent::all, std::nullopt}},
                       [self](const QString &) {
                           if (self) self->followProjectFiles(QStringLiteral("realtime"));
                       });
    }
}

namespace {
// Both flag pointers lead into members of self. After each wait self must be tested before a flag
// is touched, or the task would write into a destroyed object.
QCoro::Task<void> pullFilesUntilQuiet(QPointer<SignedInProjectSync> self, QPointer<GlobalSyncController> controller,
                                      QString reason, bool *running, bool *again) {
    // Requests that arrive during a round share one repeat: if two come while the first pull runs,
    // both set the flag to true, and a single further round serves them. The flag is cleared
    // before the round's pull starts, so a request made during that pull still counts. Repeats
    // carry the reason of the request that started the task.
    do {
        *again = false;
        if (!controller || controller->isDisposed()) break;
        // A pull already under way may have read before the change: it is waited for and
        // followed by one of this request's own.
        if (controller->state().statusOf(SyncDomain::projectFiles).inFlight) {
            auto current = controller->requestDomainPull(SyncDomain::projectFiles, reason, SyncPriority::normal);
            co_await std::move(current);
            if (!self || !controller) co_return;
        }
        auto pull = controller->requestDomainPull(SyncDomain::projectFiles, reason, SyncPriority::normal);
        co_await std::move(pull);
        if (!self) co_return;
    } while (*again);
    *running = false;
}

// The removal is awaited before the pull is requested, so the two do not work on the files at the
// same time from here. Self is tested afterwards because it may have gone during the wait.
QCoro::Task<void> removeEndedThenPull(QPointer<SignedInProjectSync> self, QPointer<ProjectFilesSyncService> files) {
    if (files) {
        auto prune = files->removeEndedSharedFiles();
        co_await std::move(prune);
    }
    if (self) self->followProjectFiles(QStringLiteral("memberships"));
}
}  // namespace

void SignedInProjectSync::followProjectFiles(const QString &reason) {
    if (!_controller || _controller->isDisposed()) return;
    if (_filesPullRunning) {
        _filesPullAgain = true;
        return;
    }
    // Must be set before the task starts: a QCoro task runs at once up to its first suspension,
    // and one that ends without suspending has already cleared the flag. Setting it afterwards
    // would leave it true with no task running, and later requests would only be noted.
    _filesPullRunning = true;
    startDetached(pullFilesUntilQuiet(QPointer<SignedInProjectSync>(this), _controller, reason, &_filesPullRunning, &_filesPullAgain),
                  kSyncTag);
}

void SignedInProjectSync::followMemberships() {
    startDetached(removeEndedThenPull(QPointer<SignedInProjectSync>(this), _projectFiles), kSyncTag);
}

// The engine may already be gone, in which case there is nothing to unregister.
SignedInProjectSync::~SignedInProjectSync() {
    if (_engine) {
        _engine->unwatch(watchKey);
        _engine->unwatch(filesWatchKey);
    }
}

ProjectFilesSyncService *SignedInProjectSync::projectFiles() const { return _projectFiles; }

void SignedInProjectSync::pullSharedProjects() { startDetached(pulledShared(_generic), kSyncTag); }

}  // namespace tl
