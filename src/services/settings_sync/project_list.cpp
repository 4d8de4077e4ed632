/*
 * Merges cloud projects, per-device states and shared projects into one list, and resolves single
 * projects from the same inputs. The merging is done by free functions over `ProjectListInputs`;
 * `ProjectList` gathers those inputs, recomputes when one of them changes and then emits
 * `changed`. A recompute can also find cloud projects that have vanished, and it starts their
 * downgrade to device-only projects without waiting. `resolved` and `activeProject` do not use the
 * stored list but work from the current inputs on each call.
 */
#include "services/settings_sync/project_list.h"

#include "services/settings_sync/detached_task.h"
#include "services/settings_sync/local_project_states_controller.h"
#include "services/settings_sync/projects_controller.h"
#include "services/settings_sync/user_settings_scope.h"
#include "services/settings_sync/user_settings_selectors.h"
#include "utils/file_tools_sandbox.h"

namespace tl {
namespace {

// The mirrored projects count only when there are some. With `owned` unset or empty the settings
// list is used, so an empty mirror does not hide the projects listed in the settings.
QList<ProjectMeta> candidatesOf(const ProjectListInputs &in) {
    if (in.owned && !in.owned->isEmpty()) return *in.owned;
    return in.settings ? in.settings->projects : QList<ProjectMeta>();
}

bool hasId(const QList<ProjectMeta> &list, const QString &id) {
    return std::any_of(list.begin(), list.end(), [&](const ProjectMeta &m) { return m.id == id; });
}

// Built outside coroutine bodies: the compiler mishandles braced temporaries inside them.
ResolvedProject sharedProject(const Json &membership, const Json &projectRow, const QString &userId) {
    ResolvedProject p;
    p.meta = ProjectMeta::fromJson(projectRow);
    const bool write = membership.contains("role") && membership["role"].is_string() &&
                       membership["role"].get<std::string>() == "write";
    p.sharedRole = write ? QStringLiteral("write") : QStringLiteral("read");
    p.sharedOwnerId = jsonString(membership, "owner_id");
    // Without a user id there is no path to build, and the project is listed with no folder.
    if (!userId.isEmpty()) {
        try {
            p.local.rootPath = FileToolsSandbox::sharedProjectDirPathSync(userId, jsonString(membership, "owner_id"), p.meta.id);
        } catch (const std::exception &) {
            // the app-data folder is not ready yet: the project is listed without its folder
        }
    }
    return p;
}

}  // namespace

QList<ProjectMeta> decodeOwnedProjects(const QList<MirroredRow> &rows) {
    QList<ProjectMeta> out;
    for (const MirroredRow &row : rows) {
        if (row.deleted) continue;
        try {
            out << ProjectMeta::fromJson(row.entity);
        } catch (...) {
        }
    }
    return out;
}

// The coroutine holds `mirror` by reference across its suspensions, so the mirror must outlive the
// task.
QCoro::Task<QList<ResolvedProject>> buildSharedProjects(QList<MirroredRow> memberships, ProjectMirror &mirror, QString userId) {
    QList<ResolvedProject> out;
    for (const MirroredRow &m : memberships) {
        if (m.deleted || !m.entity.is_object()) continue;
        try {
            const QString projectId = jsonString(m.entity, "project_id");
            // A membership with a missing or null `accepted_at` is an invitation not yet accepted
            // and is not listed.
            if (projectId.isEmpty() || m.entity.value("accepted_at", Json()).is_null()) continue;
            const auto row = co_await mirror.getGenericRow(QStringLiteral("projects"), projectId);
            // The mirrored row of that id must be the owner's, not one of the user's own.
            if (!row || row->deleted || jsonString(row->entity, "user_id") != jsonString(m.entity, "owner_id")) continue;
            out << sharedProject(m.entity, row->entity, userId);
        } catch (...) {
        }
    }
    co_return out;
}

// The order in which sources are added decides who wins an id: first the cloud projects, then
// those only on this device, then the shared ones.
QList<ResolvedProject> computeAllProjects(const ProjectListInputs &in, QStringList *downgrade) {
    const QList<ProjectMeta> candidates = candidatesOf(in);
    QList<ResolvedProject> out;
    for (const ProjectMeta &meta : candidates)
        out << ResolvedProject{meta, orderedMapValue(in.localStates, meta.id).value_or(LocalProjectState()), std::nullopt};
    // Before the mirror has answered, a missing project proves nothing, so no downgrade is
    // reported. Afterwards, with `owned` holding a and device states with a `remoteId` for a and
    // b, b is reported unless the settings still list it.
    if (in.owned && downgrade && in.settings) {
        // A cloud project still in the settings list was just created or moved to the cloud
        // here and has no mirrored row yet: it is not one that was deleted elsewhere.
        for (const auto &[id, state] : in.localStates)
            if (state.remoteId && !hasId(candidates, id) && !hasId(in.settings->projects, id)) *downgrade << id;
    }
    // A state with its own `meta` describes a project kept only on this device, since no cloud
    // list holds its name.
    for (const auto &[id, state] : in.localStates)
        if (state.meta && !hasId(candidates, id)) out << ResolvedProject{*state.meta, state, std::nullopt};
    for (const ResolvedProject &s : in.shared) {
        const bool present = std::any_of(out.begin(), out.end(), [&](const ResolvedProject &p) { return p.meta.id == s.meta.id; });
        if (!present) out << s;
    }
    // The sort is stable, so only the sandbox moves: b, sandbox, a becomes sandbox, b, a.
    std::stable_sort(out.begin(), out.end(), [](const ResolvedProject &a, const ResolvedProject &b) {
        return a.meta.kind == ProjectKind::sandbox && b.meta.kind != ProjectKind::sandbox;
    });
    return out;
}

// Metadata comes from the first source that has it: the cloud projects, the device state, then the
// shared project. The folder is chosen separately, so a project known from one source can work in
// a folder given by another.
ResolvedProject resolveProject(const QString &projectId, const ProjectListInputs &in, const QString &sandboxPath) {
    const QList<ProjectMeta> candidates = candidatesOf(in);
    LocalProjectState local = orderedMapValue(in.localStates, projectId).value_or(LocalProjectState());
    std::optional<ResolvedProject> shared;
    for (const ResolvedProject &s : in.shared)
        if (s.meta.id == projectId) shared = s;
    std::optional<ProjectMeta> meta;
    for (const ProjectMeta &m : candidates)
        if (m.id == projectId) {
            meta = m;
            break;
        }
    if (!meta) meta = local.meta;
    if (!meta && shared) meta = shared->meta;
    // A shared project works in the folder its files sync to; a project without a folder here
    // works in the sandbox.
    if (!local.rootPath || local.rootPath->isEmpty())
        local.rootPath = shared && shared->local.rootPath ? *shared->local.rootPath : sandboxPath;
    // The device state is passed on even for an unknown id, so a folder recorded there is kept
    // under the sandbox's name.
    if (!meta)
        return ResolvedProject{ProjectMeta{kDefaultSandboxId, QStringLiteral("Sandbox"), ProjectKind::sandbox, std::nullopt},
                               local, std::nullopt};
    return ResolvedProject{*meta, local, shared ? shared->sharedRole : std::nullopt, shared ? shared->sharedOwnerId : std::nullopt};
}

ProjectList::ProjectList(UserSettingsScope *settings, LocalProjectStatesController *states,
                         ActiveProjectIdController *active, ProjectsController *projects,
                         std::function<std::optional<QString>()> currentUserId, QObject *parent)
    : QObject(parent), _settings(settings), _states(states), _active(active), _projects(projects),
      _userId(std::move(currentUserId)) {
    if (_settings) connect(_settings->selectors(), &UserSettingsSelectors::settingsChanged, this, &ProjectList::recompute);
    if (_states) connect(_states, &LocalProjectStatesController::statesChanged, this, &ProjectList::recompute);
    // The list does not depend on which project is active, so this change is passed on without a
    // recompute.
    if (_active) connect(_active, &ActiveProjectIdController::valueChanged, this, &ProjectList::changed);
    // Fills the list before any signal arrives. This first pass cannot start a downgrade, as
    // `_owned` is still unset.
    recompute();
}

ProjectListInputs ProjectList::inputs() const {
    return ProjectListInputs{_settings ? _settings->settings() : nullptr,
                             _states ? _states->states() : OrderedMap<LocalProjectState>(), _owned, _shared};
}

void ProjectList::setOwnedProjects(std::optional<QList<ProjectMeta>> owned) {
    _owned = std::move(owned);
    recompute();
}

void ProjectList::setSharedProjects(QList<ResolvedProject> shared) {
    _shared = std::move(shared);
    recompute();
}

void ProjectList::recompute() {
    QStringList downgrade;
    _all = computeAllProjects(inputs(), &downgrade);
    // Ends by itself: the downgrade clears `remoteId`, and an id without one is not reported by
    // the next recompute.
    if (_projects)
        for (const QString &id : downgrade) startDetached(_projects->downgradeToLocalOnly(id), QStringLiteral("[projects]"));
    emit changed();
}

QString ProjectList::sandboxPath() const {
    // Called first so that an app-data root that is not ready shows as an exception rather than as
    // a wrong path.
    const QString root = FileToolsSandbox::appDataRootPathSync();  // throws while not warmed
    if (root.isEmpty()) return QString();
    const auto uid = _userId ? _userId() : std::nullopt;
    return FileToolsSandbox::sandboxPath(uid.value_or(QString()));
}

ResolvedProject ProjectList::resolved(const QString &projectId) const {
    // The sandbox path is worked out before the project is looked up, so this can throw even for a
    // project with a folder of its own.
    return resolveProject(projectId, inputs(), sandboxPath());
}

ResolvedProject ProjectList::activeProject() const {
    return resolved(_active ? _active->value() : kDefaultSandboxId);
}

}  // namespace tl
