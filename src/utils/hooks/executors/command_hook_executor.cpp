#include "utils/hooks/executors/command_hook_executor.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QTimer>

#include <deque>

#include "feature_flags.h"
#include "utils/hooks/executors/hook_latch.h"
#include "utils/hooks/executors/hook_output.h"
#include "utils/hooks/executors/hook_shell_services.h"
#include "utils/errors.h"
#include "utils/line_splitter.h"
#include "utils/log.h"

namespace tl {

namespace {

using namespace std::chrono_literals;

constexpr auto kCommandHookTimeout = std::chrono::seconds(600);
constexpr auto kFirstLineDetachDefault = std::chrono::milliseconds(15000);
constexpr auto kKillGrace = std::chrono::milliseconds(2000);

enum Race { kExited = 0, kTimedOut = 1, kDetached = 2, kAborted = 3 };

// The working state of one run, shared with the child's signal handlers.
struct RunState {
    QString label;
    QString command;
    HookInputPtr input;
    HookPromptCallback requestPrompt;
    HookChildProcessPtr child;
    HookLatchPtr race = makeHookLatch();
    QString out;
    QString err;
    bool outCapped = false;
    bool errCapped = false;
    // Lines of standard output, for the first-line detach marker and the prompt requests.
    LineSplitter stdoutLines{CommandHookExecutor::kMaxLineBytes, LineSplitter::Overflow::DropRest};
    bool firstLineSeen = false;
    QSet<QString> promptLines;
    std::deque<HookPromptRequest> promptQueue;
    bool prompting = false;
    PendingAsyncHookPtr pending;
    std::chrono::milliseconds detachTimeout{0};
};

void appendCapped(QString &target, const QString &chunk, bool &capped, const QString &label) {
    if (capped) return;
    const qsizetype room = CommandHookExecutor::kMaxStreamChars - target.size();
    if (chunk.size() <= room) {
        target += chunk;
        return;
    }
    target += chunk.left(std::max<qsizetype>(room, 0));
    capped = true;
    logLine(QStringLiteral("[hooks] output of ") + label + QStringLiteral(" exceeds the limit; the rest is discarded"));
}

PendingAsyncHookPtr makePending(const RunState &s, bool asyncRewake) {
    auto record = std::make_shared<PendingAsyncHook>();
    record->id = QStringLiteral("async_hook_") + QString::number(s.child->pid());
    record->sessionId = s.input->sessionId;
    record->hookEvent = s.input->event();
    record->command = s.command;
    record->asyncRewake = asyncRewake;
    return record;
}

QCoro::Task<void> pumpPrompts(std::shared_ptr<RunState> s) {
    s->prompting = true;
    while (!s->promptQueue.empty()) {
        HookPromptRequest request = std::move(s->promptQueue.front());
        s->promptQueue.pop_front();
        try {
            const auto key = co_await s->requestPrompt(request);
            if (!key) {
                s->child->closeStdin();  // no answer will come
                continue;
            }
            const QString line = encodeHookPromptResponse(request.prompt, *key) + QLatin1Char('\n');
            if (!s->child->write(line.toUtf8())) s->child->closeStdin();
        } catch (...) {
            s->child->closeStdin();
        }
    }
    s->prompting = false;
}

void onStdout(const std::shared_ptr<RunState> &s, const QString &chunk, bool asyncRewake) {
    if (s->pending) {
        appendCapped(s->pending->stdoutText, chunk, s->outCapped, s->label);
        return;
    }
    appendCapped(s->out, chunk, s->outCapped, s->label);
    if (!s->requestPrompt && s->firstLineSeen) return;
    const QList<QByteArray> lines = s->stdoutLines.feed(chunk.toUtf8());
    if (s->requestPrompt) {
        for (const QByteArray &bytes : lines) {
            const QString line = QString::fromUtf8(bytes);
            auto request = parseHookPromptLine(line);
            if (!request) continue;
            s->promptLines.insert(line.trimmed());
            request->source = s->label;
            s->promptQueue.push_back(std::move(*request));
        }
        if (!s->prompting && !s->promptQueue.empty()) pumpPrompts(s);
    }
    if (s->firstLineSeen || lines.isEmpty()) return;
    s->firstLineSeen = true;
    const QString first = QString::fromUtf8(lines.first()).trimmed();
    if (!first.startsWith(QLatin1Char('{'))) return;
    const auto obj = parseJson(first);
    if (!obj || !obj->is_object()) return;
    auto async = obj->find("async");
    if (async == obj->end() || !async->is_boolean() || !async->get<bool>()) return;
    s->detachTimeout = kFirstLineDetachDefault;
    if (auto t = obj->find("asyncTimeout"); t != obj->end() && t->is_number_integer() && t->get<qint64>() >= 1)
        s->detachTimeout = std::chrono::milliseconds(t->get<qint64>());
    s->pending = makePending(*s, asyncRewake);
    registerPendingAsyncHook(s->pending);
    s->race->fire(kDetached);
}

void onStderr(const std::shared_ptr<RunState> &s, const QString &chunk) {
    appendCapped(s->pending ? s->pending->stderrText : s->err, chunk, s->errCapped, s->label);
}

std::optional<QString> envFileKey(HookEvent event) {
    switch (event) {
    case HookEvent::sessionStart: return QStringLiteral("sessionstart");
    case HookEvent::setup: return QStringLiteral("setup");
    case HookEvent::cwdChanged: return QStringLiteral("cwdchanged");
    case HookEvent::fileChanged: return QStringLiteral("filechanged");
    default: return std::nullopt;
    }
}

QCoro::Task<void> waitDetachedChild(HookChildProcessPtr child, std::chrono::milliseconds timeout, PendingAsyncHookPtr record) {
    auto latch = makeHookLatch();
    if (child->hasExited()) latch->fire(kExited);
    QObject::connect(child.get(), &HookChildProcess::exited, child.get(), [latch](int) { latch->fire(kExited); });
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [latch] { latch->fire(kTimedOut); });
    timer.start(hookTimerLimit(timeout));
    const int which = co_await latch->wait();
    if (which == kExited) {
        completePendingAsyncHook(record->id, child->exitCode().value_or(-1));
    } else {
        child->terminateGroup(kKillGrace);
        completePendingAsyncHook(record->id, -1, true);
    }
}

}  // namespace

std::optional<QString> CommandHookExecutor::projectRoot(const QString &sessionId) const {
    const std::optional<QString> root = _projectRoot ? _projectRoot(sessionId) : std::nullopt;
    return root && !root->isEmpty() ? root : std::nullopt;
}

std::shared_ptr<CommandHookExecutor> CommandHookExecutor::shared() {
    static auto instance = std::make_shared<CommandHookExecutor>();
    return instance;
}

QString CommandHookExecutor::bashCommandLine(const QString &command) {
    const QString t = command.trimmed();
    if (t.startsWith(QStringLiteral("bash "))) return command;
    QString firstWord;
    if (t.startsWith(QLatin1Char('"')) || t.startsWith(QLatin1Char('\''))) {
        const qsizetype close = t.indexOf(t[0], 1);
        firstWord = close < 0 ? t.mid(1) : t.mid(1, close - 1);
    } else {
        qsizetype end = 0;
        while (end < t.size() && !t[end].isSpace()) ++end;
        firstWord = t.left(end);
    }
    if (firstWord.endsWith(QStringLiteral(".sh"))) return QStringLiteral("bash ") + command;
    return command;
}

QCoro::Task<void> CommandHookExecutor::_drainDetachedRegistered(HookChildProcessPtr child, std::chrono::milliseconds timeout,
                                                                PendingAsyncHookPtr record) {
    co_await waitDetachedChild(std::move(child), timeout, std::move(record));
}

QCoro::Task<void> CommandHookExecutor::_guardDetached(HookChildProcessPtr child, std::chrono::milliseconds timeout,
                                                      PendingAsyncHookPtr record) {
    co_await waitDetachedChild(std::move(child), timeout, std::move(record));
}

QCoro::Task<HookExecutionResult> CommandHookExecutor::run(HookConfigPtr config, HookInputPtr input, std::optional<int> index,
                                                          HookPromptCallback requestPrompt, AbortSignalPtr signal) {
    if (!config || config->kind() != HookConfig::Kind::command) {
        co_return HookExecutionResult::nonBlocking(
            QStringLiteral("command:?"), QStringLiteral("CommandHookExecutor received non-command config: ") +
                                             (config ? config->typeName() : QStringLiteral("null")));
    }
    const auto cfg = std::static_pointer_cast<const CommandHookConfig>(config);
    auto s = std::make_shared<RunState>();
    s->label = QStringLiteral("command:") + shortenHookText(cfg->command);
    s->command = cfg->command;
    s->input = input;
    s->requestPrompt = requestPrompt;
    if (cfg->pluginRoot && !QFileInfo(*cfg->pluginRoot).isDir()) {
        co_return HookExecutionResult::nonBlocking(s->label,
                                                   QStringLiteral("Plugin directory does not exist: ") + *cfg->pluginRoot);
    }
    // Read before the first wait: the executor belongs to its dispatcher, which may go while the hook runs.
    const std::optional<QString> root = projectRoot(input->sessionId);
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg->timeout.value_or(kCommandHookTimeout));
    const QByteArray inputLine = jsonBytes(inputToJson(*input)) + '\n';
    const auto &services = hookShellServices();
    const bool isPowerShell = cfg->shell == QStringLiteral("powershell");

    QString program;
    QStringList arguments;
    if (isPowerShell) {
        const auto pwsh = services.findPowerShell();
        if (!pwsh) {
            co_return HookExecutionResult::nonBlocking(
                s->label, QStringLiteral("Hook \"") + cfg->command +
                              QStringLiteral("\" has shell: 'powershell' but no PowerShell executable (pwsh or powershell) "
                                             "was found on PATH. Install PowerShell, or remove \"shell\": \"powershell\" "
                                             "to use bash."));
        }
        program = *pwsh;
        arguments = services.buildPowerShellArgs(cfg->command);
    } else {
        QString line = bashCommandLine(cfg->command);
        const QString prefix = qEnvironmentVariable("ZAZOVA_CODE_SHELL_PREFIX");
        if (!prefix.isEmpty()) line = services.formatShellPrefixCommand(prefix, line);
        QString bashError;
        try {
            program = co_await services.findBash();
        } catch (const TlError &e) {
            bashError = e.message();
        } catch (const std::exception &e) {
            bashError = QString::fromUtf8(e.what());
        }
        if (program.isEmpty()) co_return HookExecutionResult::nonBlocking(s->label, bashError);
        arguments = {QStringLiteral("-c"), line};
    }
    if (signal && signal->aborted()) co_return HookExecutionResult::withOutcome(s->label, HookOutcome::cancelled);

    auto toHookPath = [&](const QString &path) { return isPowerShell ? path : services.toBashPath(path); };
    std::optional<QString> envFile;
    if (!isPowerShell && index) {
        if (const auto key = envFileKey(input->event())) envFile = co_await services.hookEnvFilePath(*key, *index);
    }
    QMap<QString, QString> vars;
    vars.insert(QStringLiteral("ZAZOVA_PROJECT_DIR"), root ? toHookPath(*root) : QString());
    vars.insert(QStringLiteral("TL_PROJECT_DIR"), root.value_or(QString()));
    if (cfg->pluginRoot) vars.insert(QStringLiteral("ZAZOVA_PLUGIN_ROOT"), toHookPath(*cfg->pluginRoot));
    if (envFile) vars.insert(QStringLiteral("ZAZOVA_ENV_FILE"), toHookPath(*envFile));

    s->child = HookChildProcess::create();
    const bool asyncRewake = cfg->asyncRewake;
    // Handlers hold the state weakly: once the run and any detached guard are gone, late output is dropped.
    std::weak_ptr<RunState> weak = s;
    QObject::connect(s->child.get(), &HookChildProcess::stdoutText, s->child.get(), [weak, asyncRewake](const QString &c) {
        if (auto st = weak.lock()) onStdout(st, c, asyncRewake);
    });
    QObject::connect(s->child.get(), &HookChildProcess::stderrText, s->child.get(), [weak](const QString &c) {
        if (auto st = weak.lock()) onStderr(st, c);
    });
    const auto startError = co_await s->child->start(program, arguments, root.value_or(QDir::currentPath()),
                                                     services.buildProcessEnvironment(vars));
    if (startError) {
        co_return HookExecutionResult::nonBlocking(s->label, QStringLiteral("Command hook execution failed: ") + *startError);
    }
    if (const auto &after = services.afterChildExited) {
        QObject::connect(s->child.get(), &HookChildProcess::exited, s->child.get(), [after](int) { after(); });
    }

    if (cfg->async || cfg->asyncRewake) {
        // A child that exits without reading its input is no failure; its exit tells.
        s->child->write(inputLine);
        s->child->closeStdin();
        s->pending = makePending(*s, cfg->asyncRewake);
        s->pending->stdoutText = s->out;
        s->pending->stderrText = s->err;
        registerPendingAsyncHook(s->pending);
        // The guard keeps the state (and so the output routing) alive until the child ends.
        [](HookChildProcessPtr child, std::chrono::milliseconds t, PendingAsyncHookPtr record,
           std::shared_ptr<RunState> keep) -> QCoro::Task<void> {
            co_await _drainDetachedRegistered(child, t, record);
            (void)keep;
        }(s->child, timeout, s->pending, s);
        co_return HookExecutionResult::withOutcome(s->label, HookOutcome::asyncDetached);
    }

    s->child->write(inputLine);
    if (!requestPrompt) s->child->closeStdin();

    std::unique_ptr<QTimer> diag;
    QString lastPrinted;
    const QString diagHeader = QStringLiteral("[hook:") + hookEventWireName(input->event()) + QStringLiteral("] ") + cfg->command +
                               QStringLiteral("\n");
    if (isHookProgressDiagEnabled()) {
        diag = std::make_unique<QTimer>();
        QObject::connect(diag.get(), &QTimer::timeout, [s, &lastPrinted, diagHeader] {
            const QString text = s->out + s->err;
            if (text == lastPrinted) return;
            lastPrinted = text;
            logLine(diagHeader + text);
        });
        diag->start(1000);
    }

    auto race = s->race;
    if (s->child->hasExited()) race->fire(kExited);
    QObject::connect(s->child.get(), &HookChildProcess::exited, s->child.get(), [race](int) { race->fire(kExited); });
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [race] { race->fire(kTimedOut); });
    timer.start(hookTimerLimit(timeout));
    if (signal) signal->addAbortListener([race] { race->fire(kAborted); });

    const int how = co_await race->wait();
    timer.stop();
    if (diag) diag->stop();

    if (how == kDetached) {
        [](HookChildProcessPtr child, std::chrono::milliseconds t, PendingAsyncHookPtr record,
           std::shared_ptr<RunState> keep) -> QCoro::Task<void> {
            co_await _guardDetached(child, t, record);
            (void)keep;
        }(s->child, s->detachTimeout, s->pending, s);
        co_return HookExecutionResult::withOutcome(s->label, HookOutcome::asyncDetached);
    }
    if (how == kTimedOut) {
        s->child->terminateGroup(kKillGrace);
        co_return HookExecutionResult::nonBlocking(s->label, QStringLiteral("Command hook timed out: ") + cfg->command);
    }
    if (how == kAborted) {
        s->child->terminateGroup(0ms);
        co_return HookExecutionResult::withOutcome(s->label, HookOutcome::cancelled);
    }
    if (diag && s->out + s->err != lastPrinted) logLine(diagHeader + s->out + s->err);

    const QString out = stripHookPromptLines(s->out, s->promptLines).trimmed();
    const QString err = s->err.trimmed();
    const int code = s->child->exitCode().value_or(-1);

    if (const auto parsed = parseJson(out); parsed && parsed->is_object()) {
        if (auto a = parsed->find("async"); a != parsed->end() && a->is_boolean() && a->get<bool>())
            co_return HookExecutionResult::withOutcome(s->label, HookOutcome::success);
        try {
            co_return parseSyncHookJsonOutput(cfg->command, input->event(), s->label, *parsed);
        } catch (const TlError &e) {
            co_return HookExecutionResult::nonBlocking(s->label, QStringLiteral("Command hook execution failed: ") + e.message());
        } catch (const std::exception &e) {
            co_return HookExecutionResult::nonBlocking(s->label, QStringLiteral("Command hook execution failed: ") +
                                                                    QString::fromUtf8(e.what()));
        }
    }
    if (code == 2) {
        HookExecutionResult r = HookExecutionResult::withOutcome(s->label, HookOutcome::blocking);
        r.permissionBehavior = HookPermissionBehavior::deny;
        const QString text = QStringLiteral("[") + cfg->command + QStringLiteral("]: ") +
                             (err.isEmpty() ? QStringLiteral("No stderr output") : err);
        r.permissionDecisionReason = text;
        r.error = text;
        r.blockingCommand = cfg->command;
        co_return r;
    }
    if (code != 0) {
        co_return HookExecutionResult::nonBlocking(
            s->label, err.isEmpty() ? QStringLiteral("Command hook exited with code ") + QString::number(code) : err);
    }
    HookExecutionResult r = HookExecutionResult::withOutcome(s->label, HookOutcome::success);
    if (!out.isEmpty()) r.output = out;
    co_return r;
}

}  // namespace tl
