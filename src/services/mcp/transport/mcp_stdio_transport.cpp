#include "services/mcp/transport/mcp_stdio_transport.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <qcoro/qcoroprocess.h>

#include <csignal>

#include "utils/log.h"
#include "utils/shell/process_environment.h"
#include "utils/shell/process_group.h"

namespace tl {

namespace {
/// Sends the group's watchman away once the group is gone: a kill at our death after that could
/// hit a stranger that got the group id.
void dismissMcpGroupWatchman(QProcess *server) {
    if (!server) return;
    if (auto *watchman = server->findChild<QProcess *>(QStringLiteral("mcpGroupWatchman"))) {
        watchman->setObjectName(QString());
        watchman->kill();
        watchman->deleteLater();
    }
}

/// Whether the shell could have found `command`: a path names a file, a bare name is looked up
/// on the child's PATH.
bool mcpCommandExists(const QString &command, const QProcess &process) {
    if (command.contains(u'/')) return QFileInfo(QDir(process.workingDirectory()).filePath(command)).exists();
    const QString path = process.processEnvironment().value(QStringLiteral("PATH"));
    return !QStandardPaths::findExecutable(command, path.split(u':', Qt::SkipEmptyParts)).isEmpty();
}
}  // namespace

McpCommandNotFoundError::McpCommandNotFoundError(const QString &command)
    : TlError(QStringLiteral("找不到启动命令「") + command + QStringLiteral("」，请确认它已安装并且在 PATH 中")) {}

McpStdioTransport::McpStdioTransport(QString command, QStringList args, McpStringMap env, LogFunction log, std::optional<QString> workingDirectory)
    : _command(std::move(command)),
      _args(std::move(args)),
      _env(std::move(env)),
      _workingDirectory(std::move(workingDirectory)),
      _log(log ? std::move(log) : LogFunction([](const QString &line) { logLine(line); })) {}

McpStdioTransport::~McpStdioTransport() {
    if (_process && _process->state() != QProcess::NotRunning) {
        _process->disconnect(this);
        ProcessGroup::killGroupNow(_process->processId());
        _process->kill();
        _process->waitForFinished(500);
    }
}

QString McpStdioTransport::spawnLogLine(const QString &command, const QStringList &args, const std::optional<QString> &cwd) {
    return QStringLiteral("[mcp/stdio] spawn: ") + command + QStringLiteral(" with ") + QString::number(args.size()) +
           (args.size() == 1 ? QStringLiteral(" argument") : QStringLiteral(" arguments")) + QStringLiteral(" (cwd: ") +
           (cwd ? *cwd : QStringLiteral("inherit")) + QLatin1Char(')');
}

QCoro::Task<void> McpStdioTransport::start() {
    if (_closed) throw StateError(QStringLiteral("McpStdioTransport already closed"));
    const EnvironmentMap base = buildProcessEnvironment();
    QMap<QString, QString> lookup;
    for (const auto &[name, value] : base.entries()) lookup.insert(name.toUpper(), value);
    for (const auto &[name, value] : base.entries()) lookup.insert(name, value);
    EnvironmentMap expanded;
    QStringList missing;
    for (const auto &[name, value] : _env) {
        const ExpandResult r = expandEnvVarsInString(value, lookup);
        missing += r.missing;
        expanded.merge(name, r.value);
    }
    if (!missing.isEmpty()) _log(QStringLiteral("[mcp/stdio] missing env vars referenced in config: ") + missing.join(QStringLiteral(", ")));
    _log(spawnLogLine(_command, _args, _workingDirectory));
    ProcessEnvironmentOptions options;
    options.parentEnvironment = base;
    options.overlay = EnvironmentMap();
    options.explicitEnvironment = expanded;
    const EnvironmentMap childEnv = buildProcessEnvironment(options);

    _process = std::make_unique<QProcess>();
    _process->setProcessEnvironment(childEnv.toProcessEnvironment());
    if (_workingDirectory) _process->setWorkingDirectory(*_workingDirectory);
    ProcessGroup::placeInOwnGroup(*_process);
    connect(_process.get(), &QProcess::readyReadStandardOutput, this, &McpStdioTransport::_onStdout);
    connect(_process.get(), &QProcess::readyReadStandardError, this, &McpStdioTransport::_onStderr);
    connect(_process.get(), &QProcess::finished, this, &McpStdioTransport::_onFinished);
    ProcessGroup::startThroughShell(*_process, _command, _args);
    auto starting = ProcessGroup::awaitStarted(*_process);
    const bool started = co_await starting;
    if (!started) {
        const QString error = _process->errorString();
        _process->disconnect(this);
        throw StateError(QStringLiteral("cannot start ") + _command + QStringLiteral(": ") + error);
    }
    _pgid = _process->processId();
#ifdef Q_OS_LINUX
    // Only the server itself dies with us (its death signal); what it starts in its group would
    // live on after a kill of the application. A watchman holds a pipe from us and ends the
    // whole group when the pipe closes, which the kernel does when we die however we die.
    auto *watchman = new QProcess(_process.get());
    watchman->setObjectName(QStringLiteral("mcpGroupWatchman"));
    watchman->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    watchman->start(QStringLiteral("/bin/sh"),
                    {QStringLiteral("-c"), QStringLiteral("read -r _ignored; kill -9 -%1 2>/dev/null").arg(_pgid)});
#endif
}



std::vector<Json> McpStdioTransport::messagesFromLine(const QString &line, bool *nonJson) {
    if (nonJson) *nonJson = false;
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty()) return {};
    const auto parse = [](const QString &text) -> std::optional<Json> {
        std::optional<Json> json = parseJson(text);
        if (json && json->is_null()) return std::nullopt;  // a null is no message
        return json;
    };
    std::optional<Json> decoded = parse(trimmed);
    if (!decoded) {
        const QString cut = mcpExtractJsonObject(trimmed);
        if (!cut.isEmpty()) decoded = parse(cut);
    }
    if (!decoded) {
        if (nonJson) *nonJson = true;
        return {};
    }
    std::vector<Json> out;
    if (decoded->is_object()) {
        out.push_back(std::move(*decoded));
    } else if (decoded->is_array()) {
        for (auto &e : *decoded)
            if (e.is_object()) out.push_back(std::move(e));
    }
    return out;
}

void McpStdioTransport::_onStdoutLine(const QString &line) {
    bool nonJson = false;
    auto messages = messagesFromLine(line, &nonJson);
    if (nonJson) {
        _log(QStringLiteral("[mcp/stdio/stdout-non-json] ") + line.trimmed().left(kStderrLogLineChars));
        return;
    }
    for (auto &m : messages) _incoming.add(std::move(m));
}

void McpStdioTransport::_onStdout() {
    if (!_process) return;
    const QByteArray chunk = _process->readAllStandardOutput();  // read even when failed: unread output piles up
    if (_stdoutFailed) return;
    try {
        for (const QString &line : _stdoutLines.feed(chunk)) _onStdoutLine(line);
    } catch (const McpDecodeError &) {
        _failStdout(std::current_exception());
    } catch (const LineTooLongError &e) {
        _failStdout(std::make_exception_ptr(McpDecodeError(QStringLiteral("the server's output has ") + e.message() +
                                                           QStringLiteral("; the server was stopped"))));
        // A server that never ends its line would keep the connection open while sending
        // nothing usable: stopping it ends `incoming`, so the connection counts as lost.
        ProcessGroup::killGroupNow(_pgid);
    }
}

void McpStdioTransport::_failStdout(std::exception_ptr error) {
    _stdoutFailed = true;  // the stream is no longer in step; everything outstanding fails
    _log(QStringLiteral("[mcp/stdio] ") + mcpErrorText(error));
    _incoming.addError(std::move(error));
}

void McpStdioTransport::_logStderrLine(const QString &line) {
    if (_stderrLogged >= kStderrLogBudgetBytes) {
        if (!_stderrBudgetNoted) {
            _stderrBudgetNoted = true;
            _log(QStringLiteral("[mcp/stdio/stderr] (further output not logged)"));
        }
        return;
    }
    const QString shown = line.size() > kStderrLogLineChars ? line.left(kStderrLogLineChars) + QStringLiteral("…") : line;
    _stderrLogged += shown.size();
    _log(QStringLiteral("[mcp/stdio/stderr] ") + shown);
}

void McpStdioTransport::_noteDroppedStderr() {
    if (const qint64 dropped = _stderrLines.droppedBytes())
        _log(QStringLiteral("[mcp/stdio/stderr] (") + QString::number(dropped) + QStringLiteral(" bytes of overlong lines dropped)"));
}

void McpStdioTransport::_onStderr() {
    if (!_process) return;
    const QByteArray chunk = _process->readAllStandardError();
    _stderrTail.append(chunk);
    if (_stderrTail.size() > kStderrTailBytes) _stderrTail = _stderrTail.right(kStderrTailBytes);
    try {
        for (const QString &line : _stderrLines.feed(chunk)) _logStderrLine(line);
    } catch (const McpDecodeError &) {
        // Undecodable diagnostics do not affect the connection (the rest of this chunk is lost).
    }
}

void McpStdioTransport::_onFinished() {
    // The group id stays ours while any member lives: end what the server left behind.
    ProcessGroup::killGroupNow(_pgid);
    dismissMcpGroupWatchman(_process.get());
    _onStdout();
    _onStderr();
    try {
        if (!_stdoutFailed)
            for (const QString &line : _stdoutLines.finish()) _onStdoutLine(line);
        for (const QString &line : _stderrLines.finish()) _logStderrLine(line);
    } catch (const McpDecodeError &) {
        if (!_stdoutFailed) _incoming.addError(std::current_exception());
    }
    _noteDroppedStderr();
    // The shell's "not found" (127) fails the waiting calls with what the user can act on,
    // rather than with a bare end of the connection.
    if (_process->exitStatus() == QProcess::NormalExit && _process->exitCode() == 127 && !mcpCommandExists(_command, *_process))
        _incoming.addError(std::make_exception_ptr(McpCommandNotFoundError(_command)));
    _incoming.close();
}

QCoro::Task<void> McpStdioTransport::send(Json message) {
    if (_closed) throw StateError(QStringLiteral("McpStdioTransport is closed"));
    if (!_process) throw StateError(QStringLiteral("McpStdioTransport.start() was not called"));
    if (_process->state() != QProcess::Running) throw StateError(QStringLiteral("stdio is not connected"));
    QByteArray line = QByteArray::fromStdString(message.dump());
    line.append('\n');
    if (_process->write(line) != line.size()) throw StateError(QStringLiteral("stdio is not connected"));
    co_return;
}

QCoro::Task<bool> McpStdioTransport::_exitedWithin(int ms) {
    if (!_process || _process->state() == QProcess::NotRunning) co_return true;
    auto waiting = ProcessGroup::awaitFinished(*_process, std::chrono::milliseconds(ms));
    co_return co_await std::move(waiting);
}

QCoro::Task<void> McpStdioTransport::close() {
    if (_closed) co_return;
    _closed = true;
    if (_process) {
        disconnect(_process.get(), &QProcess::readyReadStandardOutput, this, &McpStdioTransport::_onStdout);
        disconnect(_process.get(), &QProcess::readyReadStandardError, this, &McpStdioTransport::_onStderr);
        disconnect(_process.get(), &QProcess::finished, this, &McpStdioTransport::_onFinished);
        // A child that has already exited was reaped: its id may belong to someone else by
        // now, so no signal goes to it (its leftovers were ended when it exited).
        if (_process->state() != QProcess::NotRunning) {
            const qint64 pgid = _pgid;
            // Found while the server still runs: what left its group (setsid) is still its
            // descendant now, and no longer once the server has died.
            const auto descendants = ProcessGroup::descendantsOf(pgid);
            _process->closeWriteChannel();
            ProcessGroup::signalGroup(pgid, SIGINT);
            bool exited = co_await _exitedWithin(100);
            if (!exited) {
                ProcessGroup::signalGroup(pgid, SIGTERM);
                exited = co_await _exitedWithin(400);
            }
            if (!exited) {
                ProcessGroup::signalGroup(pgid, SIGKILL);
                if (_process->state() != QProcess::NotRunning) _process->kill();
                co_await _exitedWithin(500);
            }
            // Whatever the server left running, in its group or not, goes with it.
            ProcessGroup::killGroupNow(pgid);
            ProcessGroup::killProcesses(descendants);
            dismissMcpGroupWatchman(_process.get());
            _noteDroppedStderr();  // its exit is no longer watched
        }
    }
    _incoming.close();
}

}  // namespace tl
