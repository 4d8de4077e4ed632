/*
 * Runs a shell command and reads HTTP headers from the JSON object it prints. run() passes the
 * server's name and URL through the environment, waits for the start and then for the end within
 * the limit, and hands the output of a clean exit to parseOutput(). A failed start, a time-out, a
 * bad exit or unusable output comes back as error text with no headers, so callers look at the
 * result rather than catch an exception for these.
 */
#include "services/mcp/headers_helper.h"

#include <QProcess>

#include <memory>

#include "services/mcp/transport/mcp_transport_connection.h"
#include "utils/errors.h"
#include "utils/json.h"
#include "utils/shell/process_environment.h"
#include "utils/shell/process_group.h"
#include "utils/json_parse.h"

namespace tl {

HeadersHelperResult HeadersHelper::parseOutput(const QString &stdoutText) {
    HeadersHelperResult result;
    const QString trimmed = stdoutText.trimmed();
    if (trimmed.isEmpty()) {
        result.error = QStringLiteral("empty stdout");
        return result;
    }
    Json parsed;
    try {
        parsed = parseJsonOrThrow(trimmed);
    } catch (const std::exception &e) {
        result.error = QString::fromUtf8(e.what());
        return result;
    }
    if (!parsed.is_object()) {
        result.error = QStringLiteral("helper stdout is not a JSON object");
        return result;
    }
    // Members whose value is not a string are skipped without an error: {"X-A": "1", "X-B": 2}
    // gives X-A alone, and {} gives no headers and no error.
    for (const auto &[key, value] : parsed.items())
        if (value.is_string()) result.headers.emplace_back(fromStd(key), fromStd(value.get<std::string>()));
    return result;
}

QCoro::Task<HeadersHelperResult> HeadersHelper::run(QString command, QString serverName, QString serverUrl,
                                                    std::chrono::milliseconds limit) {
    HeadersHelperResult failed;
    ProcessEnvironmentOptions envOptions;
    envOptions.explicitEnvironment = EnvironmentMap{{QStringLiteral("TL_MCP_SERVER_NAME"), serverName},
                                                    {QStringLiteral("TL_MCP_SERVER_URL"), serverUrl},
                                                    {QStringLiteral("TOLVANE_MCP_SERVER_NAME"), serverName},
                                                    {QStringLiteral("TOLVANE_MCP_SERVER_URL"), serverUrl}};
    auto process = std::make_shared<QProcess>();
    process->setProcessEnvironment(buildProcessEnvironment(envOptions).toProcessEnvironment());
    // Must come before the start, so that the shell and what it launches share a group that can be
    // killed as one.
    ProcessGroup::placeInOwnGroup(*process);
#ifdef Q_OS_WIN
    // The /d switch keeps AutoRun commands from running, whose output would mix with the JSON.
    process->start(QStringLiteral("cmd.exe"), {QStringLiteral("/d"), QStringLiteral("/s"), QStringLiteral("/c"), command});
#else
    process->start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
#endif
    auto starting = ProcessGroup::awaitStarted(*process);
    const bool started = co_await starting;
    if (!started) {
        failed.error = QStringLiteral("cannot start headers helper: ") + process->errorString();
        co_return failed;
    }
    // Taken while the process is known to have started, since QProcess reports 0 once it has ended
    // and the group is killed after that point.
    const qint64 pgid = process->processId();
    auto waiting = ProcessGroup::awaitFinished(*process, limit);
    const bool finished = co_await waiting;
    if (!finished) {
        // Whatever the helper started goes with it; its later output is of no use.
        ProcessGroup::killGroupNow(pgid);
        process->kill();
        // The exception is built for its message only and is not thrown.
        failed.error = McpTimeoutError(QStringLiteral("headers helper timed out after %1 ms").arg(limit.count()), limit.count())
                           .message();
        co_return failed;
    }
    // A clean exit of the shell can leave background children behind, for example after "cmd &",
    // so the group is killed here too.
    ProcessGroup::killGroupNow(pgid);
    const QString out = QString::fromLocal8Bit(process->readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(process->readAllStandardError());
    // Checked before the exit code, which means nothing after a crash. Standard error goes into
    // the message on both failure paths and is ignored on success.
    if (process->exitStatus() != QProcess::NormalExit) {
        failed.error = QStringLiteral("helper exit %1: ").arg(process->exitCode()) + err;
        co_return failed;
    }
    if (process->exitCode() != 0) {
        failed.error = QStringLiteral("helper exit %1: ").arg(process->exitCode()) + err;
        co_return failed;
    }
    co_return parseOutput(out);
}

}  // namespace tl
