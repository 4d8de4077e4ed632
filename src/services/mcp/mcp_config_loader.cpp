/*
 * Loads, merges, edits and watches the JSON files that configure MCP servers for a user and a
 * project. loadAll() reads the user, project and local files plus the list of approved project
 * servers and merges them into one McpConfig. Edits of single entries go through _rewrite(), which
 * reads a file, changes its entries and replaces it with atomicWrite(). McpConfigWatch calls
 * loadAll() once at start and again after file changes have settled, and reports either the new
 * configuration or the failure by signal.
 */
#include "services/mcp/mcp_config_loader.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>

#include <algorithm>

#include "utils/file_tools_sandbox.h"
#include "utils/log.h"
#include "utils/json_parse.h"

namespace tl {

McpConfigLoader::McpConfigLoader(IdGetter userId, IdGetter projectId) : _userId(std::move(userId)), _projectId(std::move(projectId)) {}

// A missing getter, an empty id and a getter that throws all give "anon", so the caller gets a
// usable id in each case.
QString McpConfigLoader::currentUserId() const {
    try {
        const QString uid = _userId ? _userId() : QString();
        return uid.isEmpty() ? QStringLiteral("anon") : uid;
    } catch (...) {
        return QStringLiteral("anon");
    }
}

// Unlike the user id this has no fallback: an empty id is passed on, and an exception from the
// getter reaches the caller.
QString McpConfigLoader::currentProjectId() const { return _projectId ? _projectId() : QString(); }

namespace {
// Turns a project folder that cannot be determined into a StateError, so the path functions below
// do not need to return an optional.
QString mcpProjectFolder(const QString &uid, const QString &projectId) {
    const auto dir = FileToolsSandbox::projectDirPathSync(uid, projectId);
    if (!dir) throw StateError(QStringLiteral("MCP project configuration needs a user id and a project id"));
    return *dir;
}
}  // namespace

QString McpConfigLoader::projectConfigPath(const QString &uid, const QString &projectId) {
    return QDir(mcpProjectFolder(uid, projectId)).filePath(QStringLiteral("mcp.json"));
}
QString McpConfigLoader::localConfigPath(const QString &uid, const QString &projectId) {
    return QDir(mcpProjectFolder(uid, projectId)).filePath(QStringLiteral("mcp.local.json"));
}
QString McpConfigLoader::approvedPath(const QString &uid, const QString &projectId) {
    return QDir(mcpProjectFolder(uid, projectId)).filePath(QStringLiteral("mcp.approved.json"));
}

// Only user, project and local are backed by files here; enterprise and dynamic throw, which also
// makes the editing methods refuse them. The user path does not depend on the project id.
QString McpConfigLoader::scopePath(ConfigScope scope, const QString &uid, const QString &projectId) const {
    switch (scope) {
    case ConfigScope::user: return FileToolsSandbox::mcpConfigPath(uid);
    case ConfigScope::project: return projectConfigPath(uid, projectId);
    case ConfigScope::local: return localConfigPath(uid, projectId);
    default: break;
    }
    throw StateError(configScopeText(scope) + QStringLiteral(" scope has no writable config file"));
}

// Separates two kinds of failure. Text that is not JSON, or a root that is no object, throws; a
// single bad server entry is left out of the returned map while the rest is kept. When entries is
// given it receives the bad ones too, with their raw JSON and no config, which is what lets
// _rewrite() put them back.
McpServerMap McpConfigLoader::parseConfigJson(const QByteArray &text, ConfigScope scope, std::vector<McpScopeEntry> *entries, Json *root) {
    Json doc;
    try {
        doc = parseJsonOrThrow(text);
    } catch (const std::exception &e) {
        throw McpConfigFileError(QString::fromUtf8(e.what()));
    }
    if (!doc.is_object()) throw McpConfigFileError(QStringLiteral("mcp.json root must be an object"));
    McpServerMap servers;
    const auto it = doc.find("mcpServers");
    // A missing "mcpServers", or one that is not an object, gives an empty map and no error.
    if (it != doc.end() && it->is_object()) {
        for (auto e = it->begin(); e != it->end(); ++e) {
            const QString name = fromStd(e.key());
            if (!e.value().is_object()) {
                if (entries) entries->push_back({name, std::nullopt, e.value()});
                continue;
            }
            try {
                McpServerConfig config = McpServerConfig::fromJson(e.value(), scope);
                putServer(servers, name, config);
                if (entries) entries->push_back({name, config, e.value()});
            } catch (const McpConfigFormatError &error) {
                logLine(QStringLiteral("[mcp/config] skipping \"") + name + QStringLiteral("\": ") + error.message());
                if (entries) entries->push_back({name, std::nullopt, e.value()});
            }
        }
    }
    // Moved out last, because the iterators above point into doc.
    if (root) *root = std::move(doc);
    return servers;
}

// A file that does not exist is an empty scope; one that exists but cannot be opened or parsed
// throws, so the two are not confused.
McpServerMap McpConfigLoader::loadScope(ConfigScope scope, const QString &path) {
    QFile file(path);
    if (!file.exists()) return {};
    if (!file.open(QIODevice::ReadOnly)) throw McpConfigFileError(QStringLiteral("cannot read ") + path + QStringLiteral(": ") + file.errorString());
    return parseConfigJson(file.readAll(), scope);
}

// An approval file that is missing, unreadable or malformed counts as no approvals, so loadAll()
// then holds the project's servers back as pending instead of failing.
QSet<QString> McpConfigLoader::_loadApproved(const QString &path) {
    QSet<QString> names;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return names;
    const auto doc = parseJson(file.readAll());
    if (!doc || !doc->is_object()) return names;
    const auto it = doc->find("servers");
    if (it == doc->end() || !it->is_array()) return names;
    for (const auto &e : *it)
        if (e.is_string()) names.insert(fromStd(e.get<std::string>()));
    return names;
}

// Later scopes win: user, then approved project servers, then local. With user a and b, project b,
// c and d, local d, and only b approved, servers holds a, the project's b in the old place and the
// local d, while c is pending. Disabled servers are included with their flag set.
McpConfig McpConfigLoader::loadAll() const {
    const QString uid = currentUserId();
    const QString pid = currentProjectId();
    // The paths are resolved before a file is read, so a project folder that cannot be determined
    // fails the load as a whole, user servers included.
    const QString userPath = scopePath(ConfigScope::user, uid, pid);
    const QString projectPath = scopePath(ConfigScope::project, uid, pid);
    const QString localPath = scopePath(ConfigScope::local, uid, pid);
    const McpServerMap user = loadScope(ConfigScope::user, userPath);
    const McpServerMap project = loadScope(ConfigScope::project, projectPath);
    const McpServerMap local = loadScope(ConfigScope::local, localPath);
    const QSet<QString> approved = _loadApproved(approvedPath(uid, pid));

    McpConfig config;
    config.servers = user;
    for (const auto &[name, server] : project) {
        if (approved.contains(name)) putServer(config.servers, name, server);
        else if (!findServer(local, name)) putServer(config.pendingApproval, name, server);
    }
    for (const auto &[name, server] : local) putServer(config.servers, name, server);
    config.userConfigPath = userPath;
    config.scopePaths.insert(ConfigScope::user, userPath);
    config.scopePaths.insert(ConfigScope::project, projectPath);
    config.scopePaths.insert(ConfigScope::local, localPath);
    return config;
}

// Writes the whole document to a temporary file and then renames it over the target, so a reader
// finds either the old content or the new one, not a half-written file.
void McpConfigLoader::atomicWrite(const QString &path, const Json &document) {
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath())) throw McpConfigFileError(QStringLiteral("cannot create the folder of ") + path);
    // The temporary file is in the target's own folder, because rename() cannot move a file across
    // file systems. Process id and time keep the names of different writers apart.
    const QString tmp = path + QStringLiteral(".tmp.") + QString::number(QCoreApplication::applicationPid()) + QLatin1Char('.') +
                        QString::number(QDateTime::currentMSecsSinceEpoch());
    try {
        QFile file(tmp);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw McpConfigFileError(QStringLiteral("cannot write ") + tmp + QStringLiteral(": ") + file.errorString());
        const QByteArray bytes = QByteArray::fromStdString(document.dump(2));
        // write() may only fill a buffer; the flush brings errors such as a full disk to light
        // before the old file is replaced.
        if (file.write(bytes) != bytes.size() || !file.flush()) throw McpConfigFileError(QStringLiteral("cannot write ") + tmp + QStringLiteral(": ") + file.errorString());
        file.close();
        // rename(2) replaces the target in one step; QFile::rename refuses an existing target.
        if (std::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(path).constData()) != 0)
            throw McpConfigFileError(QStringLiteral("cannot replace ") + path);
    } catch (...) {
        // Any failure removes the temporary file and is passed on; the target has not been touched
        // at this point.
        QFile::remove(tmp);
        throw;
    }
}

// Shared path of the single-entry edits: read the entries, let change() edit them, write
// everything back. change() returns false to say there is nothing to write, and then the file is
// left alone and the report is empty.
McpWriteReport McpConfigLoader::_rewrite(ConfigScope scope, const std::function<bool(std::vector<McpScopeEntry> &)> &change) const {
    const QString path = scopePath(scope, currentUserId(), currentProjectId());
    std::vector<McpScopeEntry> entries;
    Json root = Json::object();
    QFile file(path);
    // A file that does not exist starts as an empty root and is created by the write. One that
    // cannot be parsed throws here, so it is not overwritten.
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) throw McpConfigFileError(QStringLiteral("cannot read ") + path + QStringLiteral(": ") + file.errorString());
        parseConfigJson(file.readAll(), scope, &entries, &root);
        file.close();
    }
    if (!change(entries)) return {};
    McpWriteReport report;
    Json servers = Json::object();
    for (const auto &entry : entries) {
        if (entry.config) {
            // Readable entries are written anew from their structs, so even untouched ones take
            // the form toJson() gives them.
            servers[toStd(entry.name)] = entry.config->toJson();
        } else {
            // An entry this version cannot read may be another version's or a hand edit in
            // progress: it goes back exactly as it was.
            servers[toStd(entry.name)] = entry.raw;
            report.keptUnreadable.push_back(entry.name);
            logLine(QStringLiteral("[mcp/config] kept unreadable entry \"") + entry.name + QStringLiteral("\" unchanged in ") + path);
        }
    }
    // Other top-level members stay where they were; "mcpServers" keeps its place or comes last.
    root["mcpServers"] = std::move(servers);
    atomicWrite(path, root);
    return report;
}

// Replaces the entry in place or appends it. Setting a config on an entry that could not be read
// makes it a readable one, so the new config is written instead of the raw JSON.
McpWriteReport McpConfigLoader::upsertServer(ConfigScope scope, const QString &name, const McpServerConfig &config) const {
    return _rewrite(scope, [&](std::vector<McpScopeEntry> &entries) {
        for (auto &entry : entries) {
            if (entry.name == name) {
                entry.config = config;
                return true;
            }
        }
        entries.push_back({name, config, Json()});
        return true;
    });
}

// Matches by name alone, so an unreadable entry can be removed as well. It returns true even when
// nothing matched, so the file is written in that case too.
McpWriteReport McpConfigLoader::removeServer(ConfigScope scope, const QString &name) const {
    return _rewrite(scope, [&](std::vector<McpScopeEntry> &entries) {
        entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const McpScopeEntry &e) { return e.name == name; }), entries.end());
        return true;
    });
}

// An unknown name or an unreadable entry changes nothing: no write takes place and the report
// comes back empty, without an error.
McpWriteReport McpConfigLoader::setServerEnabled(ConfigScope scope, const QString &name, bool enabled) const {
    return _rewrite(scope, [&](std::vector<McpScopeEntry> &entries) {
        for (auto &entry : entries) {
            if (entry.name == name && entry.config) {
                // The stored flag is the opposite of the parameter: enabled = false gives
                // copyWith(true) and writes "disabled": true.
                entry.config = entry.config->copyWith(!enabled);
                return true;
            }
        }
        return false;
    });
}

// Approval goes by name only and is kept in its own file, apart from the project configuration.
// Approving a name twice leaves the list as it was.
void McpConfigLoader::setProjectServerApproved(const QString &name) const {
    const QString path = approvedPath(currentUserId(), currentProjectId());
    QSet<QString> names = _loadApproved(path);
    names.insert(name);
    QStringList sorted(names.begin(), names.end());
    // A QSet has no fixed order, so sorting keeps the file the same for the same set of names.
    std::sort(sorted.begin(), sorted.end());
    Json doc = Json::object();
    doc["servers"] = sorted;
    atomicWrite(path, doc);
}

// Replaces the whole file with the given servers. Unlike _rewrite() it does not read the old one
// first, so other top-level members and unreadable entries are not carried over.
void McpConfigLoader::writeScopeConfig(ConfigScope scope, const McpServerMap &servers) const {
    const QString path = scopePath(scope, currentUserId(), currentProjectId());
    Json map = Json::object();
    for (const auto &[name, server] : servers) map[toStd(name)] = server.toJson();
    Json doc = Json::object();
    doc["mcpServers"] = std::move(map);
    atomicWrite(path, doc);
}

// The watch is returned idle, so that the caller can connect its signals before calling start(),
// which already emits the first result.
std::unique_ptr<McpConfigWatch> McpConfigLoader::watch() const { return std::make_unique<McpConfigWatch>(*this); }

// ---- watch ----

namespace {
// Condenses a file's state into size, modification time and metadata change time, such as
// "120/5000/5000", with "-" for a missing file. The last part also reveals a replacement that kept
// both size and modification time.
QString mcpWatchSignature(const QString &path) {
    const QFileInfo info(path);
    if (!info.exists()) return QStringLiteral("-");
    return QString::number(info.size()) + QLatin1Char('/') + QString::number(info.lastModified().toMSecsSinceEpoch()) + QLatin1Char('/') +
           QString::number(info.metadataChangeTime().toMSecsSinceEpoch());
}
}  // namespace

// Each change restarts the 300 ms timer, so a burst leads to a single load: events at 0, 100 and
// 250 ms cause one at about 550 ms.
McpConfigWatch::McpConfigWatch(const McpConfigLoader &loader) : _loader(loader) {
    _debounce.setSingleShot(true);
    _debounce.setInterval(300);
    connect(&_debounce, &QTimer::timeout, this, &McpConfigWatch::emitNow);
}

McpConfigWatch::~McpConfigWatch() { cancel(); }

// Runs for the first load and for each timer expiry. A failed load is reported and the watch goes
// on, so correcting the file brings a configChanged later.
void McpConfigWatch::emitNow() {
    if (_cancelled) return;
    try {
        const McpConfig config = _loader.loadAll();
        Q_EMIT configChanged(config);
    } catch (const std::exception &e) {
        Q_EMIT loadFailed(QString::fromUtf8(e.what()));
    }
}

void McpConfigWatch::start() {
    if (_cancelled) return;
    emitNow();
    // Tested again because a slot connected to the signals just emitted may have called cancel();
    // setting up the watcher after that would leave it running.
    if (_cancelled) return;
    // The watched paths are fixed here, whereas each load asks for the ids anew. After a change of
    // user or project, a new watch is needed.
    const QString uid = _loader.currentUserId();
    const QString pid = _loader.currentProjectId();
    // Groups the names by folder, as the project, local and approval files share one. The
    // signatures are keyed by full path, which onFolderEvent() rebuilds from folder and name to
    // look them up.
    auto addTarget = [&](const QString &path) {
        const QFileInfo info(path);
        _targets[info.absolutePath()].push_back(info.fileName());
        _signatures.insert(info.absoluteFilePath(), mcpWatchSignature(path));
    };
    addTarget(_loader.scopePath(ConfigScope::user, uid, pid));
    addTarget(McpConfigLoader::projectConfigPath(uid, pid));
    addTarget(McpConfigLoader::localConfigPath(uid, pid));
    addTarget(McpConfigLoader::approvedPath(uid, pid));
    _watcher = new QFileSystemWatcher(this);
    for (auto it = _targets.constBegin(); it != _targets.constEnd(); ++it) {
        if (!QFileInfo(it.key()).isDir()) continue;  // a folder made later is not watched
        // The folder reports files that appear, vanish or are replaced; the files themselves,
        // added below, report changes written in place.
        _watcher->addPath(it.key());
        for (const QString &name : it.value())
            if (QFileInfo::exists(QDir(it.key()).filePath(name))) _watcher->addPath(QDir(it.key()).filePath(name));
    }
    connect(_watcher, &QFileSystemWatcher::directoryChanged, this, &McpConfigWatch::onFolderEvent);
    connect(_watcher, &QFileSystemWatcher::fileChanged, this, &McpConfigWatch::onFileEvent);
}

void McpConfigWatch::onFolderEvent(const QString &folder) {
    // A folder event names no file: compare what the watched names look like now.
    bool changed = false;
    for (const QString &name : _targets.value(folder)) {
        const QString path = QDir(folder).filePath(name);
        const QString signature = mcpWatchSignature(path);
        // Other files in the folder also raise this event; without the comparison each of them
        // would cause a reload.
        if (_signatures.value(path) != signature) {
            _signatures.insert(path, signature);
            changed = true;
        }
        // A replaced file is a new file: watch it again for changes in place.
        if (QFileInfo::exists(path) && !_watcher->files().contains(path)) _watcher->addPath(path);
    }
    if (changed) _debounce.start();
}

// Storing the new signature here keeps a folder event for the same change from counting it a
// second time. The watch on the file is renewed because QFileSystemWatcher drops a path once its
// file is removed or replaced.
void McpConfigWatch::onFileEvent(const QString &path) {
    _signatures.insert(path, mcpWatchSignature(path));
    if (QFileInfo::exists(path) && !_watcher->files().contains(path)) _watcher->addPath(path);
    _debounce.start();
}

// Final: the flag is not reset, so a later start() does nothing. It can be called repeatedly, and
// the destructor relies on that. The flag also stops emitNow(), and disconnecting before the
// delete keeps further watcher events from arriving.
void McpConfigWatch::cancel() {
    _cancelled = true;
    _debounce.stop();
    if (_watcher) {
        _watcher->disconnect(this);
        delete _watcher;
        _watcher = nullptr;
    }
    _targets.clear();
}

}  // namespace tl
