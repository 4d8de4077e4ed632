#pragma once
// The language servers of one project root, chosen by file extension and started on the first
// use of a matching file, kept informed of opened, changed and saved documents; and the
// process-wide registry of one manager per project root with the hooks the agent's tools call.
#include <QMap>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "services/lsp/lsp_server_config.h"
#include "services/lsp/lsp_server_instance.h"

namespace tl {

class LspServerManager {
public:
    LspServerManager();
    ~LspServerManager();

    /// Never fails and starts nothing; rejected entries are logged and skipped.
    QCoro::Task<void> initialize(LspServerConfigs servers, QString rootPath);
    std::shared_ptr<LspServerInstance> getServerForFile(const QString &path) const;
    QCoro::Task<std::shared_ptr<LspServerInstance>> ensureServerStarted(QString path);
    QCoro::Task<void> openFile(QString path, QString text);
    QCoro::Task<void> changeFile(QString path, QString text);
    QCoro::Task<void> saveFile(QString path);
    bool isFileOpen(const QString &path) const;
    /// None when no server serves the file's extension; otherwise the server's result (which
    /// may be null).
    QCoro::Task<std::optional<Json>> sendRequest(QString path, QString method, Json params);
    std::vector<std::shared_ptr<LspServerInstance>> getAllServers() const;
    QCoro::Task<void> shutdown();
    const QString &rootPath() const { return _rootPath; }
    /// The version recorded for an open document; none when it is not open.
    std::optional<qint64> documentVersion(const QString &path) const;

    static QString extensionOf(const QString &path);
    static QString fileUri(const QString &path);

private:
    struct OpenDocument {
        QString server;
        qint64 version = 1;
    };
    std::vector<std::pair<QString, std::shared_ptr<LspServerInstance>>> _servers;
    QMap<QString, QStringList> _extensionMap;
    QMap<QString, OpenDocument> _openDocuments;
    QString _rootPath;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

enum class LspInitStatus { notStarted, pending, success, failed };

/// Starts the root's manager unless one is pending or ready; returns at once, never throws.
void initializeLspServerManager(LspServerConfigs servers, const QString &rootPath);
std::shared_ptr<LspServerManager> getLspServerManager(const QString &rootPath);
bool isLspConnected(const QString &rootPath);
QCoro::Task<void> waitForInitialization(QString rootPath);
LspInitStatus getInitializationStatus(const QString &rootPath);
/// Forgets the file's delivered diagnostics, then (not awaited) sends didChange and didSave.
void notifyLspFileEdited(const QString &rootPath, const QString &filePath, const QString &content);
QCoro::Task<void> shutdownLspServerManager();

}  // namespace tl
