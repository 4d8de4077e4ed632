#pragma once
// The embedded backend: with no hosted backend configured, the application runs our own
// `tolvane-backend` on a free loopback port with a data folder under the app-data folder.
#include <QObject>
#include <QProcess>
#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/supabase/backend_types.h"

namespace tl {

/// How a service program this process started ended: what it wrote on standard error and, when
/// it did not end as asked, how it ended instead.
struct ServiceEnd {
    QString program;         // the program and its arguments
    QByteArray errorOutput;  // everything it wrote on standard error
    QString unclean;         // e.g. "exit code 1", "crashed"; empty when it ended as asked
};

class EmbeddedBackend : public QObject {
    Q_OBJECT
public:
    /// Called as each service program ends (the key query and the service itself); the tests set
    /// it, to fail on a sanitizer's report or an unclean end. Returns the one it replaces.
    using EndWatch = std::function<void(const ServiceEnd &)>;
    static EndWatch setEndWatch(EndWatch watch);

    explicit EmbeddedBackend(QString executable, QString dataDir, QObject *parent = nullptr);
    ~EmbeddedBackend() override;

    /// The service program: TL_BACKEND_EXECUTABLE when set, else "tolvane-backend" beside this
    /// program or in its build tree, else on the search path.
    static QString locateExecutable();

    /// Starts the service and waits until it answers; returns its URL and publishable key.
    /// Throws StateError with a readable reason when it cannot start.
    QCoro::Task<BackendConfig> start(int readyTimeoutMs = 15000);
    /// Whether a fresh data folder starts with the orchard's starter dictionary (the
    /// application's own backend does; test backends start empty).
    void setStarterDictionary(bool on) { _starterDictionary = on; }
    /// Whether a service that ends on its own once ready is started again on the same port, so
    /// that its clients, which keep its address, find it back (the application's own backend
    /// does; test backends stay down). A service that keeps ending, or whose restarts keep failing
    /// to start at all, is given up on.
    void setRestartWhenEnded(bool on) { _restartWhenEnded = on; }
    void stop();
    bool isRunning() const;
    /// The service's process id while it runs, else 0.
    qint64 processId() const;

private:
    void _launch(const QStringList &arguments);
    void _readOutput();
    void _ended(QString unclean);
    void _relaunch();

    QString _executable;
    QString _dataDir;
    std::unique_ptr<QProcess> _process;
    QString _lastError;  // the service's last line on standard error
    QByteArray _errorOutput;  // all of it, kept only while an end watch is set
    bool _ready = false;  // it reported itself ready: from then on it ends only when stopped
    bool _watched = false;  // an end of its own (or a relaunch that cannot start) starts it again
    QByteArray _output;  // standard output not yet read as whole lines
    bool _starterDictionary = false;
    bool _restartWhenEnded = false;
    quint16 _port = 0;  // where it listens once ready; a restart listens there again
    QString _url;
    QList<qint64> _restarts;  // when it was started again, to give up on one that keeps ending
    int _failedRelaunches = 0;  // relaunches in a row that did not get ready
    std::unique_ptr<QTimer> _relaunchTimer;
    QElapsedTimer _clock;
};

/// Where the backend client connects: the hosted service from the preferences
/// ("backend_url", "backend_publishable_key") when both are set, else none (embedded).
std::optional<BackendConfig> configuredHostedBackend();

}  // namespace tl
