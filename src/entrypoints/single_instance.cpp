#include "entrypoints/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>

#include <qcoro/qcorolocalsocket.h>
#include <qcoro/qcorotimer.h>

#include "utils/log.h"

namespace tl {
namespace {

// The one request a later start sends, and the holder's answer once the window is shown.
const QByteArray kShowRequest = QByteArrayLiteral("show");
const QByteArray kShownAnswer = QByteArrayLiteral("shown");

}  // namespace

SingleInstance::SingleInstance(QString appDataRoot, QObject *parent)
    : QObject(parent), _root(std::move(appDataRoot)), _lock(QDir(_root).filePath(QStringLiteral("tolvane.lock"))) {
    // Held for the application's whole life; a holder that died is still recognised by its
    // process id.
    _lock.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::socketPath(const QString &appDataRoot) {
    const QString canonical = QFileInfo(appDataRoot).canonicalFilePath();
    const QByteArray key = (canonical.isEmpty() ? QDir(appDataRoot).absolutePath() : canonical).toUtf8();
    const QString hash = QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(16));
    // The runtime folder belongs to the user alone, so no other user can reach the socket.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty()) folder = QDir::tempPath();
    return QDir(folder).filePath(QStringLiteral("tolvane-") + hash + QStringLiteral(".sock"));
}

SingleInstance::Claim SingleInstance::claim() {
    QDir().mkpath(_root);
    if (!_lock.tryLock(0)) {
        if (_lock.error() == QLockFile::LockFailedError) return Claim::heldByOther;
        logLine(QStringLiteral("[init] cannot write the lock file in ") + _root);
        return Claim::unavailable;
    }
    const QString path = socketPath(_root);
    QLocalServer::removeServer(path);  // left by a holder that died; the lock makes the name ours
    _server = std::make_unique<QLocalServer>();
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(_server.get(), &QLocalServer::newConnection, this, &SingleInstance::answer);
    if (!_server->listen(path))
        logLine(QStringLiteral("[init] cannot listen on ") + path + QStringLiteral(": ") + _server->errorString() +
                QStringLiteral("; a second start will not find this window"));
    return Claim::ours;
}

qint64 SingleInstance::holderPid() const {
    qint64 pid = 0;
    QString host, program;
    return _lock.getLockInfo(&pid, &host, &program) ? pid : 0;
}

void SingleInstance::answer() {
    while (QLocalSocket *peer = _server->nextPendingConnection()) {
        connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        QTimer::singleShot(5000, peer, [peer] { peer->abort(); });  // a peer that never asks
        connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
            if (!peer->canReadLine()) {
                if (peer->bytesAvailable() > 64) peer->abort();
                return;
            }
            const QByteArray request = peer->readLine().trimmed();
            if (request == kShowRequest) {
                logLine(QStringLiteral("[init] another start asked for the window"));
                Q_EMIT showRequested();
                peer->write(kShownAnswer + '\n');
            }
            peer->flush();
            peer->disconnectFromServer();
        });
    }
}

QCoro::Task<bool> SingleInstance::askHolderToShow(std::chrono::milliseconds limit) {
    const QString path = socketPath(_root);
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        QLocalSocket socket;
        socket.connectToServer(path);
        if (socket.state() != QLocalSocket::UnconnectedState && co_await qCoro(socket).waitForConnected(std::chrono::milliseconds(1000))) {
            socket.write(kShowRequest + '\n');
            while (!socket.canReadLine() && clock.elapsed() < limit.count()) {
                if (!co_await qCoro(socket).waitForReadyRead(std::chrono::milliseconds(limit.count() - clock.elapsed()))) break;
            }
            co_return socket.canReadLine() && socket.readLine().trimmed() == kShownAnswer;
        }
        // The holder may have taken the lock a moment ago and not be listening yet.
        if (clock.elapsed() >= limit.count()) co_return false;
        co_await QCoro::sleepFor(std::chrono::milliseconds(200));
    }
}

}  // namespace tl
