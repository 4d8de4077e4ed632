#pragma once
// Reads, merges, watches and writes the MCP configuration files of the signed-in user and the
// active project. The user id and project id are asked afresh by every operation, so the
// loader follows sign-in and project changes without being rebuilt.
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

#include "services/mcp/mcp_config.h"
#include "utils/errors.h"

class QFileSystemWatcher;

namespace tl {

/// A configuration file that cannot be read at all (not JSON, root not an object).
class McpConfigFileError : public TlError {
public:
    using TlError::TlError;
};

/// One member of a file's "mcpServers": either read into a record, or kept as written because
/// it could not be read (the writers put such entries back unchanged).
struct McpScopeEntry {
    QString name;
    std::optional<McpServerConfig> config;
    Json raw;  // the entry as written, kept for unreadable entries
};

/// What a read-modify-write found and kept: the names of the entries it could not read and
/// wrote back as they were.
struct McpWriteReport {
    QStringList keptUnreadable;
};

class McpConfigWatch;

class McpConfigLoader {
public:
    using IdGetter = std::function<QString()>;
    McpConfigLoader(IdGetter userId, IdGetter projectId);

    /// The merged configuration: local over approved project over user.
    McpConfig loadAll() const;
    /// A watch of the four files; nothing happens until it is started.
    std::unique_ptr<McpConfigWatch> watch() const;

    McpWriteReport upsertServer(ConfigScope scope, const QString &name, const McpServerConfig &config) const;
    McpWriteReport removeServer(ConfigScope scope, const QString &name) const;
    McpWriteReport setServerEnabled(ConfigScope scope, const QString &name, bool enabled) const;
    void setProjectServerApproved(const QString &name) const;
    void writeScopeConfig(ConfigScope scope, const McpServerMap &servers) const;

    // Steps shared by the operations (public for the tests and the probe tool).
    /// The servers of one file in document order; throws McpConfigFileError when the file is
    /// not JSON or its root is not an object. Bad entries are skipped with a line on stderr.
    static McpServerMap loadScope(ConfigScope scope, const QString &path);
    /// Throws StateError "ConfigScope.X scope has no writable config file" for other scopes.
    QString scopePath(ConfigScope scope, const QString &uid, const QString &projectId) const;
    static McpServerMap parseConfigJson(const QByteArray &text, ConfigScope scope, std::vector<McpScopeEntry> *entries = nullptr,
                                        Json *root = nullptr);
    static void atomicWrite(const QString &path, const Json &document);
    static QString projectConfigPath(const QString &uid, const QString &projectId);
    static QString localConfigPath(const QString &uid, const QString &projectId);
    static QString approvedPath(const QString &uid, const QString &projectId);

    QString currentUserId() const;
    QString currentProjectId() const;

private:
    static QSet<QString> _loadApproved(const QString &path);

    McpWriteReport _rewrite(ConfigScope scope, const std::function<bool(std::vector<McpScopeEntry> &)> &change) const;

    IdGetter _userId;
    IdGetter _projectId;
};

/// The configuration as it changes: one emission when started, then one 300 ms after the last
/// of a burst of changes to any of the four files. A failed load arrives as `loadFailed` and
/// the watch goes on.
class McpConfigWatch : public QObject {
    Q_OBJECT
public:
    McpConfigWatch(const McpConfigLoader &loader);
    ~McpConfigWatch() override;

    /// Emits the current configuration, then watches the folders that exist now.
    void start();
    void cancel();

Q_SIGNALS:
    void configChanged(const tl::McpConfig &config);
    void loadFailed(const QString &error);

private:
    void emitNow();
    void onFolderEvent(const QString &path);
    void onFileEvent(const QString &path);

    McpConfigLoader _loader;
    QTimer _debounce;
    QFileSystemWatcher *_watcher = nullptr;
    QMap<QString, QStringList> _targets;      // folder -> watched file names
    QMap<QString, QString> _signatures;       // file path -> last seen signature
    bool _cancelled = false;
};

}  // namespace tl
