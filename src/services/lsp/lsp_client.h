#pragma once
// JSON-RPC 2.0 with one language-server child over its standard streams, framed by
// "Content-Length" headers. Matches answers to requests, answers the server's own requests
// through registered handlers, hands notifications to their handlers, and fails every pending
// request (never leaving one hanging) once the child crashes or its output closes.
#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "utils/json.h"
#include "utils/line_splitter.h"
#include "utils/shell/process_environment.h"

class QProcess;

namespace tl {

class LspError : public std::runtime_error {
public:
    LspError(qint64 code, const QString &message);
    qint64 code() const { return _code; }
    const QString &message() const { return _message; }
    /// "LspError(" + code + "): " + message.
    QString text() const;

private:
    qint64 _code;
    QString _message;
};

/// The text form of a failure as log lines and results show it.
QString lspErrorText(const std::exception &error);
QString lspErrorText(const std::exception_ptr &error);

/// One request written and not yet answered.
class LspPendingRequest : public QObject {
    Q_OBJECT
public:
    bool isDone() const { return _done; }
    void complete(Json result);
    void fail(std::exception_ptr error);
    /// The result, or the failure rethrown.
    Json take();

signals:
    void settled();

private:
    bool _done = false;
    Json _result;
    std::exception_ptr _error;
};

class LspClient : public QObject {
    Q_OBJECT
public:
    using CrashCallback = std::function<void(const LspError &)>;
    using NotificationHandler = std::function<void(const Json &params)>;
    using RequestHandler = std::function<QCoro::Task<Json>(Json params)>;

    LspClient(QString name, CrashCallback onCrash);
    ~LspClient() override;

    const QString &serverName() const { return _name; }
    bool isInitialized() const { return _initialized; }
    bool hasProcess() const { return _process != nullptr; }
    bool startFailed() const { return _startFailed; }

    QCoro::Task<void> start(QString command, QStringList args, QString workingDirectory, EnvironmentMap env);
    QCoro::Task<Json> initialize(Json params);
    QCoro::Task<Json> sendRequest(QString method, Json params);
    QCoro::Task<void> sendNotification(QString method, Json params);
    void onNotification(const QString &method, NotificationHandler handler);
    void onRequest(const QString &method, RequestHandler handler);
    QCoro::Task<void> stop();

    /// Longest header block and longest body a server may send; past either the connection
    /// fails instead of buffering without limit.
    static constexpr qsizetype kMaxHeaderBytes = 64 * 1024;
    static constexpr qint64 kMaxBodyBytes = 64 * 1024 * 1024;
    /// Longest standard-error line kept while it is being read; the rest is dropped and counted.
    static constexpr qsizetype kStderrMaxLineBytes = 16 * 1024;

    /// The framing parser: removes every complete message (and every header block without a
    /// length) from the front of `buffer` and answers the decoded bodies, objects or not
    /// (undecodable bodies are answered as null). Throws LineTooLongError when a header block
    /// passes kMaxHeaderBytes or a length passes kMaxBodyBytes.
    static std::vector<Json> extractMessages(QByteArray &buffer);
    /// The framed bytes of one message.
    static QByteArray frame(const Json &message);

private:
    /// Where the header block ends and how long its terminator is; (-1, 0) when incomplete.
    static std::pair<qsizetype, int> _findHeaderEnd(const QByteArray &buffer);
    /// Output bytes as if the server had written them (the read path without a process).
    void _onStdoutData(const QByteArray &chunk);

    void _extractMessages();
    void _onMessage(const Json &message);
    void _failPending(const LspError &error);
    void _checkStartFailed() const;
    void _sendRaw(const Json &message);
    QCoro::Task<Json> _sendRequestRaw(QString method, Json params);
    void _sendNotificationRaw(const QString &method, const Json &params);
    QCoro::Task<void> _answerRequest(Json id, RequestHandler handler, Json params);
    void _onStderrData(QProcess *process);
    void _onFinished(QProcess *process, int exitCode, bool crashed);

    QString _name;
    CrashCallback _onCrash;
    std::unique_ptr<QProcess> _process;
    bool _initialized = false;
    bool _startFailed = false;
    std::exception_ptr _startError;
    bool _stopping = false;
    qint64 _nextId = 1;
    QMap<qint64, std::shared_ptr<LspPendingRequest>> _pending;
    QMap<QString, NotificationHandler> _notificationHandlers;
    QMap<QString, RequestHandler> _requestHandlers;
    std::vector<std::pair<QString, NotificationHandler>> _queuedNotificationHandlers;
    std::vector<std::pair<QString, RequestHandler>> _queuedRequestHandlers;
    QByteArray _readBuffer;
    bool _readFailed = false;  // the output broke the framing limits; the server is being stopped
    LineSplitter _stderrLines{kStderrMaxLineBytes, LineSplitter::Overflow::DropRest};
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace tl
