/*
 * Keeps the per-project states in memory as the leading copy and derives two others from them: the
 * path store, refreshed at once, and the user's JSON file, written later. Changes go through
 * publish, which swaps in a new map, signals, syncs the paths and schedules the write. Binding a
 * user selects the file, so pending changes must be written before the user id switches. The
 * active project id is handled separately and goes straight to the preferences.
 */
#include "services/settings_sync/local_project_states_controller.h"

#include <QFile>
#include <QTimer>

#include "utils/file_tools_sandbox.h"
#include "utils/atomic_file.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/preferences.h"
#include "utils/settings/project_path_store.h"
#include "utils/json_parse.h"

namespace tl {

LocalProjectStatesController::LocalProjectStatesController(ProjectPathStore *paths, QObject *parent)
    : QObject(parent), _paths(paths) {}

// The pending timer is cancelled together with this object, so its write has to happen here. An
// exception must not leave a destructor, hence the catch.
LocalProjectStatesController::~LocalProjectStatesController() {
    if (!_writeScheduled) return;
    try {
        writeNow();
    } catch (const std::exception &e) {  // no app-data root (tests)
        logLine(QStringLiteral("[projects] local state not written: ") + QString::fromUtf8(e.what()));
    }
}

std::optional<LocalProjectState> LocalProjectStatesController::state(const QString &projectId) const {
    return orderedMapValue(_states, projectId);
}

QString LocalProjectStatesController::filePath() const {
    return FileToolsSandbox::projectStatePath(_userId.value_or(QStringLiteral("anon")));
}

QCoro::Task<void> LocalProjectStatesController::setUserId(QString uid) {
    if (_userId == uid && _loaded) co_return;
    // Another user's projects are no starting point: the map starts empty (after the previous
    // user's last change reached that user's file) and holds only what this user's file has.
    if (_userId && *_userId != uid) {
        // Must run while `_userId` still names the previous user, because filePath() derives the
        // target from it.
        if (_writeScheduled) writeNow();
        if (!_states.isEmpty()) {
            _states = {};
            emit statesChanged();
        }
    }
    _userId = uid;
    loadFromDisk();
}

void LocalProjectStatesController::loadFromDisk() {
    QFile file(filePath());
    if (file.exists() && file.open(QIODevice::ReadOnly)) {
        const QByteArray text = file.readAll();
        if (!text.trimmed().isEmpty()) {
            try {
                const Json parsed = parseJsonOrThrow(text);
                if (!parsed.is_object()) throw std::runtime_error("not an object");
                // Built aside and moved in only once every entry has been read, so one bad entry
                // leaves the current map untouched instead of half replaced.
                OrderedMap<LocalProjectState> loaded;
                for (auto it = parsed.begin(); it != parsed.end(); ++it) {
                    if (!it->is_object()) throw std::runtime_error("entry is not an object");
                    loaded.append({fromStd(it.key()), LocalProjectState::fromJson(*it)});
                }
                _states = std::move(loaded);
                emit statesChanged();
            } catch (const std::exception &e) {
                logLine(QStringLiteral("[projects] local state not loaded: ") + QString::fromUtf8(e.what()));
            }
        }
    }
    // Set even when the file is missing or unreadable, so binding the same user again does not
    // read it a second time.
    _loaded = true;
    // Needed even when nothing was loaded: after a user change it clears the previous user's
    // folders from the path store.
    syncPathStore();
}

// The map is replaced before the signal, so listeners that read states() already see the new
// content.
void LocalProjectStatesController::publish(OrderedMap<LocalProjectState> next) {
    _states = std::move(next);
    emit statesChanged();
    syncPathStore();
    scheduleWrite();
}

// Edits a copy and overwrites a known id in place to keep its position; with ids a, b, c, updating
// b leaves the order as it is, while d goes to the end.
void LocalProjectStatesController::updateProject(const QString &projectId, const LocalProjectState &state) {
    OrderedMap<LocalProjectState> next = _states;
    bool replaced = false;
    for (auto &[id, s] : next)
        if (id == projectId) {
            s = state;
            replaced = true;
            break;
        }
    if (!replaced) next.append({projectId, state});
    publish(std::move(next));
}

void LocalProjectStatesController::removeProject(const QString &projectId) {
    OrderedMap<LocalProjectState> next = _states;
    next.removeIf([&](const auto &entry) { return entry.first == projectId; });
    publish(std::move(next));
}

// Hands over the complete set, so removed projects disappear from the store as well. A project
// without a root folder is passed with an empty path.
void LocalProjectStatesController::syncPathStore() const {
    if (!_paths) return;
    QHash<QString, ProjectPaths> paths;
    for (const auto &[id, s] : _states) paths.insert(id, ProjectPaths{s.rootPath.value_or(QString()), s.additionalWorkingDirectories});
    _paths->writeAll(paths);
}

void LocalProjectStatesController::scheduleWrite() {
    // Changes in one turn of the event loop become one write of the latest map.
    if (_writeScheduled) return;
    _writeScheduled = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before writing, so that a later change can schedule a new write even if this one
        // throws.
        _writeScheduled = false;
        writeNow();
    });
}

void LocalProjectStatesController::writeNow() {
    Json out = Json::object();
    for (const auto &[id, s] : _states) out[toStd(id)] = s.toJson();
    QString error;
    // The map in memory stays authoritative: the next change writes it again.
    if (!writeFileAtomic(filePath(), jsonBytes(out), &error))
        logLine(QStringLiteral("[projects] local state not written: ") + error);
}

ActiveProjectIdController::ActiveProjectIdController(Preferences &preferences, QObject *parent)
    : QObject(parent), _preferences(preferences), _value(storedValue(preferences)) {}

// An empty stored string counts as no choice, just like a missing one.
QString ActiveProjectIdController::storedValue(Preferences &preferences) {
    const auto stored = preferences.getString(kPreferenceKey);
    return stored && !stored->isEmpty() ? *stored : kDefaultSandboxId;
}

// Completes at once, since the constructor has already read the stored id.
QCoro::Task<void> ActiveProjectIdController::ensureLoaded() { co_return; }

// The signal is sent only on a real change, but the id is stored every time, so choosing the
// default explicitly also gets saved.
QCoro::Task<void> ActiveProjectIdController::set(QString projectId) {
    if (_value != projectId) {
        _value = projectId;
        emit valueChanged(projectId);
    }
    _preferences.setString(kPreferenceKey, projectId);
    co_return;
}

}  // namespace tl
