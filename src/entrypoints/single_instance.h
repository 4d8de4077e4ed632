#pragma once
// One application per data folder. The first start holds a lock file in the app-data folder
// and listens on a local socket named after that folder; a later start with the same folder
// finds the lock taken, asks the first one to show and raise its window, and ends. Two users,
// or two data folders, each get their own lock and socket and run side by side.
#include <QLockFile>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

#include <qcoro/qcorotask.h>

class QLocalServer;

namespace tl {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Claim {
        ours,          // this process holds the folder and answers later starts
        heldByOther,   // a running application holds it
        unavailable,   // the lock file cannot be written (the start goes on and fails where it must)
    };

    explicit SingleInstance(QString appDataRoot, QObject *parent = nullptr);
    ~SingleInstance() override;

    /// Takes the folder for this process and starts answering on the socket.
    Claim claim();
    /// The process that holds the folder, 0 when unknown.
    qint64 holderPid() const;
    /// Asks the holder to show and raise its window; true once it has answered. The holder may
    /// still be starting (its socket not yet open), so connecting is retried until `limit`.
    QCoro::Task<bool> askHolderToShow(std::chrono::milliseconds limit = std::chrono::seconds(10));

    /// The socket of a folder's application: in the user's private runtime folder, named by a
    /// hash of the folder's path.
    static QString socketPath(const QString &appDataRoot);

Q_SIGNALS:
    /// A later start asked for the window.
    void showRequested();

private:
    void answer();

    QString _root;
    QLockFile _lock;
    std::unique_ptr<QLocalServer> _server;
};

}  // namespace tl
