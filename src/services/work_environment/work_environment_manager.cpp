/*
 * Runs the life of the work environment: it loads the stored state, deploys or repairs the
 * environment under a lock, checks which commands work and hands the result to shells and prompts.
 * Callers go through initialize(), which fixes the root folder and reads state.json and
 * inventory.json; deploy() then takes the installer steps in order, each starting its programs
 * through _run(). A finished deployment or initialisation goes through refreshInventory(), which
 * fills the command and version lists that the query methods answer from. The methods are
 * coroutines on one event loop, so other calls can come in at each co_await; the flags _deploying,
 * _inventoryRunning and _terminating keep such calls from overlapping. Cancelling sets
 * _cancelRequested, which _checkCancelled() turns into an exception at the next check.
 */
#include "services/work_environment/work_environment_manager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QProcess>
#include <QStringDecoder>
#include <QUrl>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include "utils/abort_signal.h"
#include "utils/atomic_file.h"
#include "utils/errors.h"
#include "utils/file_tools_sandbox.h"
#include "utils/log.h"
#include "utils/open_url.h"
#include "utils/shell/process_group.h"

namespace tl {
namespace {

using namespace std::chrono;

// Number of lines kept; _log drops the oldest beyond it.
constexpr int logLimit = 150;
const QString repairMessage = QStringLiteral("工作环境部分命令不可用，请在工作台的「工作环境部署」中补齐/修复。");

QString failureText(const std::exception_ptr &failure) { return exceptionText(failure, QStringLiteral("未知错误")); }

bool isExecutableFile(const QString &path) {
    const QFileInfo info(path);
    // Directories usually carry the execute bit as well, hence the test for a file.
    return info.isFile() && info.isExecutable();
}

// LibreOffice is usable when its launcher and the program it starts are both in place.
bool sofficeUsable(const QString &soffice) {
    return QFileInfo(soffice).isFile() && QFileInfo::exists(QFileInfo(soffice).absolutePath() + QStringLiteral("/soffice.bin"));
}

struct Captured {
    int exitCode = 0;
    QString out;
    QString err;
};

// A short child process of the inventory: none when it cannot start, does not end within
// `limit` (its process group is then killed) or crashes.
QCoro::Task<std::optional<Captured>> runCaptured(QString program, QStringList arguments, QString workingDirectory,
                                                 EnvironmentMap environment, milliseconds limit) {
    // The parameters are taken by value because they are needed after suspensions, when the
    // arguments of the caller may be gone.
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setWorkingDirectory(workingDirectory);
    process.setProcessEnvironment(environment.toProcessEnvironment());
    // A tool that asks a question reads end of file instead of waiting for an answer until the
    // limit.
    process.setStandardInputFile(QProcess::nullDevice());
    ProcessGroup::placeInOwnGroup(process);
    process.start();
    if (!co_await ProcessGroup::awaitStarted(process)) co_return std::nullopt;
    const qint64 group = process.processId();
    if (!co_await ProcessGroup::awaitFinished(process, limit)) {
        co_await ProcessGroup::terminate(group, milliseconds(500));
        // Waits for the killed process to be reported as finished, since destroying a QProcess
        // that still runs would block the event loop.
        co_await ProcessGroup::awaitFinished(process, seconds(5));
        co_return std::nullopt;
    }
    if (process.exitStatus() != QProcess::NormalExit) co_return std::nullopt;
    Captured c;
    // A non-zero code is no failure here; the caller gets it with the output and decides.
    c.exitCode = process.exitCode();
    c.out = QString::fromUtf8(process.readAllStandardOutput());
    c.err = QString::fromUtf8(process.readAllStandardError());
    co_return c;
}

// One command of the inventory. With `run` false the program is only looked up and not started.
struct ProbeRow {
    const char *name;
    QStringList arguments;
    bool run = true;
};

// The order of the rows becomes the order of the commands in the inventory and in the attachment
// text.
const std::vector<ProbeRow> &probeTable() {
    const QStringList version = {QStringLiteral("--version")};
    static const std::vector<ProbeRow> rows = {
        {"python", version}, {"pip", version},   {"node", version},     {"npm", version},       {"npx", version},
        {"uv", version},     {"git", version},   {"curl", version},     {"jq", version},        {"rg", version},
        {"pandoc", version}, {"pdftoppm", {"-v"}}, {"pdftotext", {"-v"}}, {"qpdf", version},   {"7z", {}},
        {"7zz", {}},         {"soffice", {}, false}, {"pwsh", version},  {"micromamba", version},
    };
    return rows;
}

Json stringMap(const std::vector<std::pair<QString, QString>> &entries) {
    Json out = Json::object();
    for (const auto &[name, value] : entries) out[toStd(name)] = toStd(value);
    return out;
}

}  // namespace

QString toString(WorkEnvironmentComponentState state) {
    // Indexed by the numeric value of the state, so the names have to stay in the order of the
    // enum.
    static const char *names[] = {"pending", "active", "ready", "failed", "missing"};
    return QStringLiteral("WorkEnvironmentComponentState.") + QLatin1String(names[int(state)]);
}

WorkEnvironmentManager::WorkEnvironmentManager(Options options, QObject *parent)
    : QObject(parent), _options(std::move(options)) {
    _sources = _options.sources ? *_options.sources : WorkEnvironmentSourceSettings::load();
}

// Covers a manager destroyed while it holds the lock; without a lock the call does nothing.
WorkEnvironmentManager::~WorkEnvironmentManager() { _releaseLock(); }

void WorkEnvironmentManager::installSeams(WorkEnvironmentManager &manager) {
    // The installed functions can outlive the manager. Each one tests this pointer first and gives
    // an empty answer once the manager is gone.
    QPointer<WorkEnvironmentManager> m(&manager);
    WorkEnvironmentSeam seam;
    seam.overlay = [m] { return m ? m->environmentOverlay() : EnvironmentMap{}; };
    seam.shellPrelude = [m] { return m ? m->shellPrelude() : QString(); };
    seam.executableFor = [m](const QString &command) { return m ? m->executableFor(command) : std::nullopt; };
    seam.refreshInventory = [m] {
        // Not awaited: the task runs on by itself after the handle is dropped. Unforced, so
        // frequent calls start at most one round of probes per minute.
        if (m) [[maybe_unused]] auto running = m->refreshInventory(false);
    };
    installWorkEnvironmentSeam(std::move(seam));
}

QString WorkEnvironmentManager::path(const char *relative) const {
    return workEnvironmentPath(_root.value_or(QString()), QLatin1String(relative));
}

QString WorkEnvironmentManager::mambaRootPrefix() const {
    return workEnvironmentMambaRoot(_root.value_or(QString()), _options.mambaRootCandidates);
}

EnvironmentMap WorkEnvironmentManager::_overlay(bool installing) const {
    // While installing, the variables are needed although _enabled is still false on a first
    // deployment; _run passes true for that reason. For everyone else a disabled environment adds
    // nothing.
    if (!_root || (!_enabled && !installing)) return {};
    const QString currentPath = applicationEnvironment().value(QStringLiteral("PATH")).value_or(QString());
    return workEnvironmentVariables(*_root, mambaRootPrefix(), currentPath);
}

// Takes the first candidate that is an executable file and throws when there is none. PATH is not
// searched here, so a deployment does not pick up a system program unnoticed.
QString WorkEnvironmentManager::_tool(const QString &name) const {
    if (_root)
        for (const QString &candidate : workEnvironmentToolCandidates(*_root, name))
            if (isExecutableFile(candidate)) return candidate;
    throw StateError(QStringLiteral("工作环境缺少命令：") + name);
}

// Wraps the exception of _tool into an optional, as either of the two names is enough.
std::optional<QString> WorkEnvironmentManager::_findArchiveTool() const {
    for (const QString &name : {QStringLiteral("7z"), QStringLiteral("7zz")}) {
        try {
            return _tool(name);
        } catch (const StateError &) {
        }
    }
    return std::nullopt;
}

std::optional<QString> WorkEnvironmentManager::versionOf(const QString &command) const {
    for (const auto &[name, version] : _versions)
        if (name == command) return version;
    return std::nullopt;
}

std::vector<WorkEnvironmentComponent> WorkEnvironmentManager::components() const {
    std::vector<WorkEnvironmentComponent> out;
    for (const auto &spec : workEnvironmentCatalogue()) {
        WorkEnvironmentComponent c{spec, _componentState(spec.key), std::nullopt};
        // A component may stand for several commands; the first one with a non-empty version
        // supplies the text shown.
        for (const QString &name : workEnvironmentKeysFor(spec.key)) {
            const auto version = versionOf(name);
            if (version && !version->isEmpty()) {
                c.version = version;
                break;
            }
        }
        out.push_back(c);
    }
    return out;
}

WorkEnvironmentComponentState WorkEnvironmentManager::_componentState(const QString &key) const {
    // During a deployment the states set by _step count, and a component not reached yet is
    // pending. Otherwise the state is worked out from the last failure and the known commands.
    if (_deploying) return _componentStates.value(key, WorkEnvironmentComponentState::pending);
    for (const QString &name : workEnvironmentKeysFor(key)) {
        // Asked before the commands, so a component whose step failed stays failed even though an
        // older copy of the command is still listed. For node, npm and npx the first name that is
        // failed or known decides.
        if (_failedKeys.contains(name)) return WorkEnvironmentComponentState::failed;
        for (const auto &entry : _commands)
            if (entry.first == name) return WorkEnvironmentComponentState::ready;
    }
    return WorkEnvironmentComponentState::missing;
}

// ---- initialisation and state ----

QCoro::Task<void> WorkEnvironmentManager::initialize() {
    // The first caller does the work. Callers arriving meanwhile wait for the signal below, later
    // ones return at once.
    if (!_initStarted) {
        _initStarted = true;
        co_await _initialize();
        // Set before the signal, so a caller resumed by it, or one arriving from a slot, already
        // sees the finished state.
        _initDone = true;
        Q_EMIT initializeFinished();
        co_return;
    }
    if (!_initDone) co_await qCoro(this, &WorkEnvironmentManager::initializeFinished);
}

QCoro::Task<void> WorkEnvironmentManager::_initialize() {
    try {
        if (!_root && _options.root) _root = _options.root;
        if (!_root) {
            // The warmed path is used when there is one; otherwise it is determined now,
            // synchronously.
            const QString appData = FileToolsSandbox::isWarmed() ? FileToolsSandbox::appDataRootPathSync()
                                                                  : FileToolsSandbox::warmAppDataRootSync();
            _root = workEnvironmentPath(appData, QStringLiteral("tl_bin/work_environment"));
        }
        _readState();
        if (_enabled) {
            _status = QStringLiteral("已部署");
            // The stored inventory lets commands be answered immediately, without waiting for the
            // probes. No such file is no error: the lists then stay empty until the refresh is
            // done.
            if (const auto bytes = readFileBytes(path(WorkEnvironmentLayout::inventory))) {
                const std::optional<Json> inventory = parseJson(*bytes);
                if (!inventory || !inventory->is_object()) throw StateError(QStringLiteral("inventory.json 不是 JSON 对象"));
                // The trailing slash matters: without it "/a/env2/bin/git" would count as lying
                // inside "/a/env".
                const QString inside = *_root + u'/';
                if (const auto it = inventory->find("commands"); it != inventory->end() && it->is_object())
                    for (const auto &[name, value] : it->items()) {
                        if (!value.is_string()) continue;
                        // Resolves ".." before the prefix is compared, so a stored path like
                        // <root>/../bin/git does not pass as inside.
                        const QString file = QDir::cleanPath(fromStd(value.get<std::string>()));
                        if (file.startsWith(inside) && QFileInfo(file).isFile()) _commands.emplace_back(fromStd(name), file);
                    }
                if (const auto it = inventory->find("versions"); it != inventory->end() && it->is_object())
                    for (const auto &[name, value] : it->items())
                        if (value.is_string()) _versions.emplace_back(fromStd(name), fromStd(value.get<std::string>()));
            }
            // Runs on in the background. Forced, because the stored inventory may be old;
            // initialize() does not wait for the probes to end.
            [[maybe_unused]] auto refresh = refreshInventory(true);
        }
    } catch (const std::exception &) {
        // The failure becomes text in _error and goes no further, so initialize() still finishes
        // and the callers waiting for its signal are released.
        _error = QStringLiteral("读取工作环境失败：") + failureText(std::current_exception());
        _status = QStringLiteral("读取失败");
    }
    _notify();
    co_return;
}

void WorkEnvironmentManager::_readState() {
    const auto bytes = readFileBytes(path(WorkEnvironmentLayout::state));
    // No state file means nothing was ever saved; the members keep their initial values.
    if (!bytes) return;
    const std::optional<Json> state = parseJson(*bytes);
    if (!state || !state->is_object()) throw StateError(QStringLiteral("state.json 不是 JSON 对象"));
    // Accepts only a JSON true: a missing key, 1 or "true" all read as false.
    auto isTrue = [&](const char *key) { return state->contains(key) && (*state)[key].is_boolean() && (*state)[key].get<bool>(); };
    _prompted = isTrue("prompted");
    _enabled = isTrue("enabled");
    if (const auto it = state->find("error"); it != state->end()) {
        if (it->is_string()) _error = fromStd(it->get<std::string>());
        else if (it->is_null()) _error.reset();
        else throw StateError(QStringLiteral("state.json 的 error 不是文本"));
    }
}

void WorkEnvironmentManager::_saveState() {
    Json state = Json::object();
    state["prompted"] = _prompted;
    state["enabled"] = _enabled;
    state["revision"] = 1;
    state["error"] = _error ? Json(toStd(*_error)) : Json(nullptr);
    QString failure;
    // Written atomically, so a crash leaves either the old or the new file. Failure throws, and
    // callers that must go on catch it.
    if (!writeJsonFileAtomic(path(WorkEnvironmentLayout::state), state, &failure)) throw StateError(failure);
}

QCoro::Task<void> WorkEnvironmentManager::markPrompted() {
    co_await initialize();
    // Writes the file only on the first call.
    if (_prompted || !_root) co_return;
    _prompted = true;
    _saveState();
}

void WorkEnvironmentManager::acknowledgeCompletion(bool notify) {
    if (!_completedAt) return;
    _completedAt.reset();
    if (notify) _notify();
}

QCoro::Task<void> WorkEnvironmentManager::openDirectory() {
    co_await initialize();
    if (!_root) co_return;
    // Before a deployment the folder may not exist yet, and the system could not open it.
    QDir().mkpath(*_root);
    openUrlInSystemBrowser(QUrl::fromLocalFile(*_root).toString());
}

// ---- log and notifications ----

void WorkEnvironmentManager::_log(const QString &text) {
    bool appended = false;
    // Program output arrives in pieces of several lines. Trailing white space goes, a carriage
    // return included, blank lines are dropped and the rest is cut at 2000 characters.
    for (QString line : text.split(u'\n')) {
        while (!line.isEmpty() && line.back().isSpace()) line.chop(1);
        if (line.trimmed().isEmpty()) continue;
        _logBuffer << line.left(2000);
        appended = true;
    }
    if (!appended) return;
    while (_logBuffer.size() > logLimit) _logBuffer.removeFirst();
    _notifyThrottled();
}

void WorkEnvironmentManager::_notifyThrottled() {
    // The first call starts a timer and those within the next 120 ms join it: forty lines logged
    // in 50 ms lead to one notification.
    if (_notifyPending) return;
    _notifyPending = true;
    // `this` as context object drops the timer when the manager is destroyed.
    QTimer::singleShot(120, this, [this] {
        _notifyPending = false;
        _notify();
    });
}

void WorkEnvironmentManager::_checkCancelled() const {
    // Has to be called again after suspensions, as cancel() can run during any of them.
    if (_cancelRequested) throw DeploymentCancelled();
}

void WorkEnvironmentManager::_step(const QString &label, double progress, const QStringList &active) {
    // Comes before the states change, so a cancellation leaves the interrupted components active
    // and deploy() can reset them to pending.
    _checkCancelled();
    for (auto it = _componentStates.begin(); it != _componentStates.end(); ++it)
        if (it.value() == WorkEnvironmentComponentState::active) it.value() = WorkEnvironmentComponentState::ready;
    for (const QString &key : active) _componentStates.insert(key, WorkEnvironmentComponentState::active);
    _status = label;
    _progress = progress;
    _log(label);
}

// ---- the lock shared by every instance ----

QCoro::Task<void> WorkEnvironmentManager::_acquireLock() {
    const QByteArray file = QFile::encodeName(path(WorkEnvironmentLayout::lock));
    // The kernel drops the lock when the last descriptor is closed, so a crashed instance leaves
    // no stale lock. O_CLOEXEC keeps child programs from inheriting the descriptor and holding the
    // lock beyond the life of this process.
    _lockFd = ::open(file.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (_lockFd < 0) throw StateError(QStringLiteral("无法打开 install.lock：") + fileErrorText(errno));
    for (;;) {
        _checkCancelled();
        // Non-blocking, because a waiting flock() would freeze the event loop, and with it the
        // cancel button. The loop tries again every 500 ms instead.
        if (::flock(_lockFd, LOCK_EX | LOCK_NB) == 0) co_return;
        // A lock held elsewhere and an interrupting signal are reasons to try again; other errors
        // will not pass by waiting.
        if (errno != EWOULDBLOCK && errno != EINTR) throw StateError(QStringLiteral("无法锁定 install.lock：") + fileErrorText(errno));
        _status = QStringLiteral("等待其他实例完成部署");
        _notify();
        co_await QCoro::sleepFor(milliseconds(500));
    }
}

void WorkEnvironmentManager::_releaseLock() {
    if (_lockFd < 0) return;
    ::flock(_lockFd, LOCK_UN);
    ::close(_lockFd);
    // Marks the lock as gone, which lets deploy() and the destructor both call this method.
    _lockFd = -1;
}

// ---- deployment ----

QCoro::Task<void> WorkEnvironmentManager::deploy() {
    co_await initialize();
    // Tested after the wait for initialize(), with no suspension before the flag is set, so of two
    // calls that waited together only one goes on.
    if (!_root || _deploying) co_return;
    _deploying = true;
    _cancelRequested = false;
    _prompted = true;
    _error.reset();
    _completedAt.reset();
    _componentStates.clear();
    _failedKeys.clear();
    _logBuffer.clear();
    _sourceCache.clear();
    // Network access and abort signal are made new for each deployment, since a signal aborted by
    // an earlier cancel() would stop every request at once.
    _http = std::make_unique<QNetworkAccessManager>();
    _httpClosed = std::make_shared<AbortSignal>();
    // Kept to be restored on failure: a repair that fails does not switch off an environment that
    // was enabled before.
    const bool previousEnabled = _enabled;

    std::exception_ptr failure;
    try {
        _step(QStringLiteral("准备工作环境"), 0);
        _notify();  // the page shows the running deployment at once
        QDir().mkpath(*_root);
        co_await _acquireLock();
        _checkCancelled();
        // Stores the cleared error under the lock, as other instances share the file. `enabled`
        // still has its former value here.
        _saveState();
        QDir().mkpath(path(WorkEnvironmentLayout::scripts));

        _step(QStringLiteral("下载私有环境安装器"), 0.03);
        // The order of the steps is fixed: micromamba installs the tools, and the Python and Node
        // steps run programs from those. Each step skips what it finds in place, so deploying
        // again continues where a failed run stopped.
        co_await _bootstrapMamba();
        _step(QStringLiteral("安装 Python、Node 和常用命令"), 0.12, workEnvironmentToolKeys());
        co_await _installTools();
        _step(QStringLiteral("准备 Python 文档与数据依赖"), 0.45, {"python", "pip", "uv"});
        co_await _installPythonPackages();
        _step(QStringLiteral("准备 Node 文档与图像依赖"), 0.62, {"node", "npm", "npx"});
        co_await _installNodePackages();
        _step(QStringLiteral("准备 LibreOffice 文档转换"), 0.78, {"soffice"});
        co_await _installLibreOffice();
        _step(QStringLiteral("验证并记录环境"), 0.96);
        co_await _validate();

        _checkCancelled();
        // Has to precede the refresh, which returns at once while the environment is disabled.
        _enabled = true;
        co_await refreshInventory(true);
        _checkCancelled();
        // refreshInventory() swallows exceptions and reports through _error. That member was
        // cleared at the start, so a text in it now comes from this run and fails the deployment.
        if (_error) throw StateError(*_error);

        _status = QStringLiteral("已部署");
        _progress = 1.0;
        _completedAt = QDateTime::currentDateTimeUtc();
        _componentStates.clear();
        _failedKeys.clear();
        _saveState();
        _log(QStringLiteral("工作环境部署完成"));
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        // Starts from the flag because a cancellation may surface as another exception, for
        // instance from an aborted request or a killed program.
        bool cancelled = _cancelRequested;
        try {
            std::rethrow_exception(failure);
        } catch (const DeploymentCancelled &) {
            cancelled = true;
        } catch (...) {
        }
        for (auto it = _componentStates.begin(); it != _componentStates.end(); ++it) {
            if (it.value() != WorkEnvironmentComponentState::active) continue;
            it.value() = cancelled ? WorkEnvironmentComponentState::pending : WorkEnvironmentComponentState::failed;
            // Outlives _componentStates as a source of states: once _deploying is false,
            // _componentState() reads the failures from here.
            if (!cancelled) _failedKeys.insert(it.key());
        }
        _enabled = previousEnabled;
        _error = cancelled ? QStringLiteral("部署已取消，可从设置继续补齐。") : failureText(failure);
        _status = cancelled ? QStringLiteral("已取消") : QStringLiteral("部署失败");
        _log(*_error);
        // Saving can fail for the same reason as the deployment, such as a full disk. That is only
        // logged, so the clean-up below still runs.
        try {
            _saveState();
        } catch (const std::exception &) {
            _log(QStringLiteral("记录部署状态失败：") + failureText(std::current_exception()));
        }
    }

    // Success and failure both pass through here. The lock is released before _deploying is
    // cleared, and the final notification comes last, so the page reads the settled states.
    _currentProcess = nullptr;
    if (_httpClosed) _httpClosed->abort();
    _http.reset();
    _httpClosed.reset();
    _releaseLock();
    _deploying = false;
    _notify();
}

void WorkEnvironmentManager::cancel() {
    if (!_deploying) return;
    // Set before anything is stopped, so code resumed by the abort or by the end of a program
    // already finds the flag. The worker unpacking LibreOffice polls it too.
    _cancelRequested = true;
    if (_httpClosed) _httpClosed->abort();
    // A program still starting is not registered yet; _run calls cancel() again once it is.
    if (_currentProcess && _currentProcess->processId() > 0) {
        [[maybe_unused]] auto stopping = _terminate(_currentProcess->processId());
    }
    _status = QStringLiteral("正在取消");
    _notify();
}

QCoro::Task<void> WorkEnvironmentManager::_terminate(qint64 processGroup) {
    // A cancellation and a timeout can ask for the same program to be stopped. The second caller
    // waits for the first instead of sending the signals twice.
    if (_terminating) {
        co_await qCoro(this, &WorkEnvironmentManager::terminationFinished);
        co_return;
    }
    _terminating = true;
    // SIGTERM to the whole group, SIGKILL to whatever is left after the grace period.
    co_await ProcessGroup::terminate(processGroup, seconds(2));
    _terminating = false;
    Q_EMIT terminationFinished();
}

// Starts one program in its own process group with the environment overlaid, collects its output
// and returns the result. allowFailure covers the exit code only: a program that cannot start, a
// timeout and a cancellation throw in any case.
QCoro::Task<WorkEnvironmentManager::RunResult> WorkEnvironmentManager::_run(QString executable, QStringList arguments,
                                                                             bool allowFailure, bool logOutput,
                                                                             milliseconds timeout) {
    _checkCancelled();
    const QString fileName = QFileInfo(executable).fileName();
    EnvironmentMap environment = applicationEnvironment();
    const EnvironmentMap overlay = _overlay(true);
    for (const auto &[name, value] : overlay.entries()) environment.merge(name, value);

    auto process = std::make_unique<QProcess>();
    process->setProgram(executable);
    process->setArguments(arguments);
    process->setWorkingDirectory(*_root);
    process->setProcessEnvironment(environment.toProcessEnvironment());
    process->setStandardInputFile(QProcess::nullDevice());
    ProcessGroup::placeInOwnGroup(*process);

    RunResult result;
    // The decoders keep their state between calls: a character of three bytes split over two reads
    // is put together, while decoding each chunk alone would damage it. Each stream needs its own.
    QStringDecoder outDecoder(QStringDecoder::Utf8);
    QStringDecoder errDecoder(QStringDecoder::Utf8);
    // Refers to locals of this coroutine, so it has to be disconnected before they go.
    auto drain = [&] {
        const QString out = outDecoder.decode(process->readAllStandardOutput());
        const QString err = errDecoder.decode(process->readAllStandardError());
        result.out += out;
        result.err += err;
        if (logOutput) {
            if (!out.isEmpty()) _log(out);
            if (!err.isEmpty()) _log(err);
        }
    };
    connect(process.get(), &QProcess::readyReadStandardOutput, process.get(), drain);
    connect(process.get(), &QProcess::readyReadStandardError, process.get(), drain);

    process->start();
    if (!co_await ProcessGroup::awaitStarted(*process))
        throw StateError(fileName + QStringLiteral(" 无法启动：") + process->errorString());
    const qint64 group = process->processId();
    _currentProcess = process.get();
    // A cancel() during the start found no program to stop, so it is repeated now that the process
    // is registered.
    if (_cancelRequested) cancel();

    const bool ended = co_await ProcessGroup::awaitFinished(*process, timeout);
    if (!ended) co_await _terminate(group);
    // Returns quickly after a normal end; after a kill it gives the process up to five seconds to
    // be reported as finished.
    co_await ProcessGroup::awaitFinished(*process, seconds(5));
    while (_terminating) co_await qCoro(this, &WorkEnvironmentManager::terminationFinished);
    // Fetches output that was not announced by a signal before the end.
    drain();
    disconnect(process.get(), nullptr, process.get(), nullptr);
    if (_currentProcess == process.get()) _currentProcess = nullptr;
    // Thrown as a type of its own, which _withSources does not answer with another source.
    if (!ended) throw CommandTimeoutError(QStringLiteral("命令超时：") + fileName);
    _checkCancelled();

    // A crashed program has no meaningful exit code, and -1 makes it count as failed.
    result.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    if (!allowFailure && result.exitCode != 0) {
        // The cause usually stands at the end of the output, so the last 1200 characters are kept:
        // from stderr, or from stdout when stderr is blank.
        const QString detail = (result.err.trimmed().isEmpty() ? result.out : result.err).right(1200);
        throw StateError(fileName + QStringLiteral(" 退出码 ") + QString::number(result.exitCode) + QStringLiteral("：") + detail);
    }
    co_return result;
}

// ---- inventory, attachment, prelude ----

QCoro::Task<void> WorkEnvironmentManager::refreshInventory(bool force) {
    if (!_root || !_enabled) co_return;
    // A refresh already running serves this caller too, a forced one included.
    if (_inventoryRunning) {
        co_await qCoro(this, &WorkEnvironmentManager::inventoryFinished);
        co_return;
    }
    const auto now = steady_clock::now();
    // The minute counts from the start of the last round: 30 seconds after it an unforced call
    // returns at once, a forced one probes again.
    if (!force && _inventoryCheckedAt && now - *_inventoryCheckedAt < seconds(60)) co_return;
    _inventoryRunning = true;
    QPointer<WorkEnvironmentManager> self(this);
    try {
        co_await _refreshInventory();
    } catch (...) {
    }
    // The manager may have been destroyed during the probes, and no member may be touched then.
    if (!self) co_return;
    // Cleared before the signal, so a caller woken by it can start a new round.
    _inventoryRunning = false;
    Q_EMIT inventoryFinished();
}

// Probes each command of the table, lists the Python and npm packages, and only then replaces the
// lists in memory and writes inventory.json. Failures after the probes end in _error, not in an
// exception.
QCoro::Task<void> WorkEnvironmentManager::_refreshInventory() {
    // The probes take seconds; a manager that goes meanwhile (a finished initialisation starts
    // this in the background) ends the refresh at the next probe.
    QPointer<WorkEnvironmentManager> self(this);
    _inventoryCheckedAt = steady_clock::now();
    const QString root = *_root;
    const EnvironmentMap environment = [&] {
        EnvironmentMap env = applicationEnvironment();
        const EnvironmentMap overlay = environmentOverlay();
        for (const auto &[name, value] : overlay.entries()) env.merge(name, value);
        return env;
    }();
    std::vector<std::pair<QString, QString>> commands;
    std::vector<std::pair<QString, QString>> versions;
    for (const ProbeRow &row : probeTable()) {
        const QString name = QLatin1String(row.name);
        std::optional<QString> found;
        // The first folder holding the name decides. When that program fails its probe, the
        // command is left out and later folders are not tried.
        for (const QString &folder : workEnvironmentBinPaths(root)) {
            if (isExecutableFile(folder + u'/' + name)) {
                found = folder + u'/' + name;
                break;
            }
        }
        if (!found) continue;
        if (!row.run) {
            if (!sofficeUsable(*found)) continue;
            commands.emplace_back(name, *found);
            // A fixed text, since the program is not started to ask for it; a change of the pinned
            // bundle has to be repeated here.
            versions.emplace_back(name, QStringLiteral("LibreOffice 26.2.6"));
            continue;
        }
        const auto ran = co_await runCaptured(*found, row.arguments, root, environment, seconds(12));
        // Follows every suspension in this method, before the next use of a member.
        if (!self) co_return;
        if (!ran || ran->exitCode != 0) continue;
        commands.emplace_back(name, *found);
        const QString text = (ran->out + u'\n' + ran->err).trimmed();
        versions.emplace_back(name, text.section(u'\n', 0, 0).trimmed().left(160));
    }

    try {
        auto has = [&](const char *name) {
            return std::any_of(commands.begin(), commands.end(), [&](const auto &e) { return e.first == QLatin1String(name); });
        };
        Json python = nullptr;
        if (has("python")) {
            // The interpreter of the virtual environment, whatever folder the command was found
            // in, because the packages are installed there.
            const QString interpreter = path(WorkEnvironmentLayout::python);
            const QStringList list = {"-m", "pip", "list", "--format=json"};
            const auto listed = co_await runCaptured(interpreter, list, root, environment, seconds(20));
            if (!self) co_return;
            if (!listed) throw StateError(QStringLiteral("pip list 超时"));
            // A non-zero exit code leaves the entry null, whereas a timeout or unreadable output
            // throws.
            if (listed->exitCode == 0) {
                const auto packages = parseJson(listed->out.toUtf8());
                if (!packages) throw StateError(QStringLiteral("pip list 的输出不是 JSON"));
                python = Json{{"packages", *packages}};
            }
        }
        Json npm = nullptr;
        if (has("npm")) {
            QString npmPath;
            for (const auto &[name, file] : commands)
                if (name == QStringLiteral("npm")) npmPath = file;
            const QStringList list = {"list", "--prefix", path(WorkEnvironmentLayout::npm), "--depth=0", "--json"};
            const auto listed = co_await runCaptured(npmPath, list, root, environment, seconds(20));
            if (!self) co_return;
            if (!listed) throw StateError(QStringLiteral("npm list 超时"));
            // The exit code is not looked at: npm list reports problems in the tree with a
            // non-zero code and still prints usable JSON.
            const auto parsed = parseJson(listed->out.toUtf8());
            if (!parsed) throw StateError(QStringLiteral("npm list 的输出不是 JSON"));
            npm = *parsed;
        }
        // Replaced together and only after both package lists were read, so a failure above leaves
        // the previous commands in use.
        _commands = commands;
        _versions = versions;

        Json inventory = Json::object();
        inventory["checkedAt"] = toStd(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
        inventory["root"] = toStd(root);
        inventory["commands"] = stringMap(_commands);
        inventory["versions"] = stringMap(_versions);
        inventory["python"] = python;
        inventory["npm"] = npm;
        QString failure;
        if (!writeJsonFileAtomic(path(WorkEnvironmentLayout::inventory), inventory, &failure)) throw StateError(failure);

        // Without python or node the environment counts as broken. The text set here is also what
        // makes a running deploy() fail. When both are there, an earlier _error is left as it is.
        if (!has("python") || !has("node")) {
            _error = repairMessage;
            _status = QStringLiteral("需要修复");
        }
    } catch (const std::exception &) {
        _error = QStringLiteral("刷新环境信息失败：") + failureText(std::current_exception());
    }
    _notify();
}

std::optional<QString> WorkEnvironmentManager::attachmentText() const {
    // Nothing is described while the environment is disabled, even if its folder exists.
    if (!_enabled || !_root) return std::nullopt;
    const QString root = *_root;
    QStringList lines = {
        QStringLiteral("# Local work environment"),
        QStringLiteral("- The user enabled an app-managed, local, extensible work environment. Normal tool permissions still apply."),
        QStringLiteral("- Root: ") + root,
        QStringLiteral("- Scripts directory: ") + path(WorkEnvironmentLayout::scripts),
        QStringLiteral("- Python virtual environment: ") + path(WorkEnvironmentLayout::venv) + QStringLiteral("; interpreter: ") +
            path(WorkEnvironmentLayout::python),
        QStringLiteral("- npm prefix: ") + path(WorkEnvironmentLayout::npm) + QStringLiteral("; NODE_PATH: ") +
            path(WorkEnvironmentLayout::npmModules),
        QStringLiteral("- Verified commands:"),
    };
    // Lists the commands that passed their probe, or those from the stored inventory as long as no
    // refresh has finished.
    for (const auto &[name, file] : _commands) {
        QString line = QStringLiteral("  - ") + name + QStringLiteral(": ") + file;
        if (const auto version = versionOf(name)) line += QStringLiteral(" (") + *version + u')';
        lines << line;
    }
    lines << QStringLiteral("- Inventory and installed Python/npm package lists: ") + path(WorkEnvironmentLayout::inventory) +
                 QStringLiteral(" (refreshed periodically, not a guarantee that every package still imports).")
          << QStringLiteral("- Shell commands and local stdio servers receive this environment; explicit project environments and "
                            "server configuration take precedence. Existing servers must be restarted to receive changes.")
          << QStringLiteral("- Extend Python with the listed interpreter: python -m pip install <package>, or uv pip install --python "
                            "<interpreter-path> <package>. Do not replace the system Python.")
          << QStringLiteral("- Extend Node with npm install --prefix <npm-prefix> <package>; CommonJS can use NODE_PATH. ESM requires a "
                            "project-local install or an explicit module path.")
          << QStringLiteral("- Additional native tools can be installed with micromamba --no-rc --root-prefix ") + mambaRootPrefix() +
                 QStringLiteral(" install --prefix <root>/tools --override-channels -c conda-forge <package>. This may change "
                                "dependencies; inspect the proposed transaction.")
          << QStringLiteral("- Re-running deployment only fills missing baseline packages; it does not reset this environment. Prefer "
                            "scripts over complex cross-shell quoting. Write text files explicitly as UTF-8.");
    // Comes last and only when there is an error, so the reader of the text knows that the list
    // above may be incomplete.
    if (_error) lines << QStringLiteral("- Last deployment/inventory issue: ") + *_error;
    return lines.join(u'\n');
}

QString WorkEnvironmentManager::shellPrelude() const {
    if (!_enabled || !_root) return {};
    return workEnvironmentShellPrelude(*_root, environmentOverlay());
}

std::optional<QString> WorkEnvironmentManager::executableFor(const QString &command) const {
    if (!_enabled) return std::nullopt;
    // Answers from the verified list alone, without looking at the disk; a command that failed its
    // last probe gives none.
    for (const auto &[name, file] : _commands)
        if (name == command) return file;
    return std::nullopt;
}

}  // namespace tl
