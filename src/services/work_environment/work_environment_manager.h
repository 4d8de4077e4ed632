#pragma once
// The one owner of the private work environment: its root folder and persistent state, the
// deployment that installs or repairs it (under a lock shared by every running instance of the
// application, cancellable at any moment), the progress and log the deployment page shows, and
// the inventory of verified commands that the shells and the agent's prompt use.
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "services/work_environment/work_environment_manifest.h"
#include "services/work_environment/work_environment_sources.h"
#include "utils/errors.h"
#include "utils/json.h"

class QNetworkAccessManager;
class QProcess;

namespace tl {

class AbortSignal;

enum class WorkEnvironmentComponentState { pending, active, ready, failed, missing };
QString toString(WorkEnvironmentComponentState state);

struct WorkEnvironmentComponent {
    WorkEnvironmentComponentSpec spec;
    WorkEnvironmentComponentState state = WorkEnvironmentComponentState::missing;
    std::optional<QString> version;
    bool operator==(const WorkEnvironmentComponent &) const = default;
};

/// The signal that ends a cancelled deployment at its next check.
class DeploymentCancelled : public TlError {
public:
    DeploymentCancelled() : TlError(QStringLiteral("部署已取消")) {}
};

/// A child process that ran past its time limit (it was killed with its process group).
class CommandTimeoutError : public TlError {
public:
    using TlError::TlError;
};

class WorkEnvironmentManager : public QObject {
    Q_OBJECT
public:
    struct Options {
        /// The root; by default the application data folder's "tl_bin/work_environment".
        std::optional<QString> root;
        /// Where packages and pinned files come from; by default the stored setting.
        std::optional<WorkEnvironmentSourceSettings> sources;
        /// Base folders for the micromamba root prefix when the root's path is not ASCII.
        QStringList mambaRootCandidates;
    };

    explicit WorkEnvironmentManager(Options options, QObject *parent = nullptr);
    WorkEnvironmentManager() : WorkEnvironmentManager(Options{}) {}
    ~WorkEnvironmentManager() override;

    /// Points the shells at `manager` (the composition points the agent's prompt at it).
    static void installSeams(WorkEnvironmentManager &manager);

    // ---- what observers read ----
    std::optional<QString> root() const { return _root; }
    bool prompted() const { return _prompted; }
    bool enabled() const { return _enabled; }
    bool deploying() const { return _deploying; }
    QString status() const { return _status; }
    std::optional<QString> error() const { return _error; }
    std::optional<double> progress() const { return _progress; }
    std::optional<QDateTime> completedAt() const { return _completedAt; }
    const std::vector<std::pair<QString, QString>> &commands() const { return _commands; }
    std::optional<QString> versionOf(const QString &command) const;
    std::vector<WorkEnvironmentComponent> components() const;
    QStringList logLines() const { return _logBuffer; }

    // ---- operations ----
    /// The first call initialises; every call completes when that one run has ended.
    QCoro::Task<void> initialize();
    /// Runs a deployment; failures and cancellation end up in status, error and the log.
    QCoro::Task<void> deploy();
    void cancel();
    QCoro::Task<void> markPrompted();
    void acknowledgeCompletion(bool notify = true);
    QCoro::Task<void> openDirectory();

    // ---- what the shells and the agent use ----
    QCoro::Task<void> refreshInventory(bool force = false);
    std::optional<QString> attachmentText() const;
    QString shellPrelude() const;
    std::optional<QString> executableFor(const QString &command) const;
    EnvironmentMap environmentOverlay() const { return _overlay(false); }
    QString mambaRootPrefix() const;

Q_SIGNALS:
    void changed();
    /// Internal: the one initialisation, inventory refresh or termination ended.
    void initializeFinished();
    void inventoryFinished();
    void terminationFinished();

private:
    /// Path of a command inside the environment; throws StateError "工作环境缺少命令：name".
    QString _tool(const QString &name) const;

    struct RunResult {
        int exitCode = 0;
        QString out;
        QString err;
    };

    QString path(const char *relative) const;
    EnvironmentMap _overlay(bool installing) const;
    std::optional<QString> _findArchiveTool() const;
    WorkEnvironmentComponentState _componentState(const QString &key) const;

    QCoro::Task<void> _initialize();
    void _readState();
    void _saveState();
    void _step(const QString &label, double progress, const QStringList &active = {});
    void _checkCancelled() const;
    void _log(const QString &text);
    void _notifyThrottled();
    void _notify() { Q_EMIT changed(); }

    QCoro::Task<void> _acquireLock();
    void _releaseLock();

    QCoro::Task<RunResult> _run(QString executable, QStringList arguments, bool allowFailure = false, bool logOutput = true,
                                std::chrono::milliseconds timeout = std::chrono::seconds(180));
    QCoro::Task<void> _terminate(qint64 processGroup);

    QCoro::Task<void> _bootstrapMamba();
    QCoro::Task<void> _installTools();
    QCoro::Task<void> _installPythonPackages();
    QCoro::Task<void> _installNodePackages();
    QCoro::Task<void> _installLibreOffice();
    QCoro::Task<void> _validate();

    QCoro::Task<QString> _download(QString url, QString fileName, QString sha256);
    QCoro::Task<QString> _downloadPinned(PinnedArtifact artifact);
    QCoro::Task<std::vector<WorkEnvironmentSource>> _rankedSources(WorkEnvironmentSourceKind kind);
    /// Runs `executable` with the arguments made for one ranked source after another until
    /// one run succeeds.
    QCoro::Task<void> _withSources(WorkEnvironmentSourceKind kind, QString executable,
                                   const std::function<QStringList(const WorkEnvironmentSource &)> &argumentsFor,
                                   std::chrono::milliseconds timeout);

    QCoro::Task<void> _refreshInventory();

    Options _options;
    WorkEnvironmentSourceSettings _sources;
    std::optional<QString> _root;
    bool _prompted = false;
    bool _enabled = false;
    bool _deploying = false;
    std::atomic_bool _cancelRequested = false;  // also read by the LibreOffice unpack's worker
    QString _status = QStringLiteral("未部署");
    std::optional<QString> _error;
    std::optional<double> _progress;
    std::optional<QDateTime> _completedAt;
    std::vector<std::pair<QString, QString>> _commands;
    std::vector<std::pair<QString, QString>> _versions;
    QHash<QString, WorkEnvironmentComponentState> _componentStates;
    QSet<QString> _failedKeys;
    QStringList _logBuffer;
    std::unique_ptr<QNetworkAccessManager> _http;
    std::shared_ptr<AbortSignal> _httpClosed;
    QProcess *_currentProcess = nullptr;
    bool _terminating = false;
    QHash<int, std::vector<WorkEnvironmentSource>> _sourceCache;
    bool _notifyPending = false;
    bool _initStarted = false;
    bool _initDone = false;
    bool _inventoryRunning = false;
    std::optional<std::chrono::steady_clock::time_point> _inventoryCheckedAt;
    int _lockFd = -1;
};

}  // namespace tl
