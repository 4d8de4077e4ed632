#pragma once
// An MCP server as a child process speaking one JSON message a line on its standard input
// and output. The child runs in a process group of its own so that closing reaches whatever
// it started; its standard error goes to the log, capped, and is never taken for messages.
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include "services/mcp/mcp_config.h"
#include "services/mcp/transport/mcp_transport_connection.h"

namespace tl {

/// The server's command names no program that can be found: what the user has to mend.
class McpCommandNotFoundError : public TlError {
public:
    explicit McpCommandNotFoundError(const QString &command);
};

class McpStdioTransport : public QObject, public McpTransportConnection {
    Q_OBJECT
public:
    using LogFunction = std::function<void(const QString &line)>;
    /// Standard error kept for error messages (the most recent bytes).
    static constexpr qsizetype kStderrTailBytes = 64 * 1024;
    /// Standard error written to the log before the rest is only kept in the tail.
    static constexpr qsizetype kStderrLogBudgetBytes = 1024 * 1024;
    /// Longest standard-error line written to the log; longer ones are cut.
    static constexpr qsizetype kStderrLogLineChars = 2000;
    /// Longest standard-error line kept while it is being read; the rest is dropped and counted.
    static constexpr qsizetype kStderrMaxLineBytes = 16 * 1024;

    McpStdioTransport(QString command, QStringList args, McpStringMap env, LogFunction log = {},
                      std::optional<QString> workingDirectory = std::nullopt);
    ~McpStdioTransport() override;

    /// Starts the child; fails when it cannot be started at all.
    QCoro::Task<void> start();
    McpIncoming &incoming() override { return _incoming; }
    QCoro::Task<void> send(Json message) override;
    QCoro::Task<void> close() override;

    /// The child's process id (also its process group), 0 before start.
    qint64 processId() const { return _process ? _process->processId() : 0; }
    /// The last standard-error output of the child, at most kStderrTailBytes.
    QByteArray stderrTail() const { return _stderrTail; }

    /// What the spawn log line says: the command and how many arguments, never their values
    /// (arguments often carry tokens and keys).
    static QString spawnLogLine(const QString &command, const QStringList &args, const std::optional<QString> &cwd);
    /// One line of standard output: the message objects it carries (empty for noise).
    static std::vector<Json> messagesFromLine(const QString &line, bool *nonJson = nullptr);

private:
    void _onStdout();
    void _onStderr();
    void _onFinished();
    void _onStdoutLine(const QString &line);
    void _failStdout(std::exception_ptr error);
    void _logStderrLine(const QString &line);
    void _noteDroppedStderr();
    QCoro::Task<bool> _exitedWithin(int ms);

    QString _command;
    QStringList _args;
    McpStringMap _env;
    std::optional<QString> _workingDirectory;
    LogFunction _log;
    McpIncoming _incoming;
    std::unique_ptr<QProcess> _process;
    qint64 _pgid = 0;  // the child's id, leader of its own process group
    McpLineSplitter _stdoutLines;  // an overlong line fails the connection
    McpLineSplitter _stderrLines{kStderrMaxLineBytes, LineSplitter::Overflow::DropRest};
    QByteArray _stderrTail;
    qsizetype _stderrLogged = 0;
    bool _stderrBudgetNoted = false;
    bool _stdoutFailed = false;
    bool _closed = false;
};

}  // namespace tl
