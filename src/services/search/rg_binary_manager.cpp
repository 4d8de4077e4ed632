/*
 * Finds a ripgrep executable and picks the search engine accordingly. resolve tries the shipped
 * copy if its asset has a digest, then the system's search path, and a candidate counts only after
 * verify got a version from it. ensureReady stores the outcome in _rgPath, which createEngine
 * reads; until a path is there, searches use the built-in engine.
 */
#include "utils/shell/process_group.h"
#include "services/search/rg_binary_manager.h"

#include "services/search/file_search_service.h"
#include "services/search/ripgrep_search_engine.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <qcoro/qcoroprocess.h>

#include <map>

namespace tl {

namespace {

// Expected digests of the executables shipped as assets, by asset path. An asset without an
// entry is never installed.
const std::map<QString, QString> &expectedDigests() {
    static const std::map<QString, QString> table;
    return table;
}

// The path serves both as key of the digest table and, behind ":/", as name of the embedded
// resource, so these must agree.
QString assetForHost() {
#if defined(Q_OS_WIN)
    return QStringLiteral("assets/rg/windows-x64/rg.exe");
#elif defined(Q_OS_MACOS)
#if defined(Q_PROCESSOR_ARM)
    return QStringLiteral("assets/rg/macos-arm64/rg");
#else
    return QStringLiteral("assets/rg/macos-x64/rg");
#endif
#else
    return QStringLiteral("assets/rg/linux-x64/rg");
#endif
}

QString executableName() {
#if defined(Q_OS_WIN)
    return QStringLiteral("rg.exe");
#else
    return QStringLiteral("rg");
#endif
}

bool sha256Matches(const QString &path, const QString &expected) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    // The computed digest is lower-case hex, so the expected one must be too. A missing or
    // unreadable file counts as no match.
    return RgBinaryManager::sha256Bytes(file.readAll()) == expected;
}

}  // namespace

QString RgBinaryManager::sha256Bytes(const QByteArray &bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The path is taken by value because the coroutine suspends and a reference could outlive its
// string.
QCoro::Task<std::optional<QString>> RgBinaryManager::verify(QString path) {
    QProcess process;
    process.start(path, {QStringLiteral("--version")});
    if (!co_await qCoro(process).waitForStarted()) co_return std::nullopt;
    co_await ProcessGroup::awaitFinished(process, std::chrono::seconds(10));
    // Still running after ten seconds: the process is killed and given two more to end before the
    // QProcess is destroyed.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        co_await ProcessGroup::awaitFinished(process, std::chrono::seconds(2));
        co_return std::nullopt;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) co_return std::nullopt;
    const QString out = QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
    if (!out.startsWith(QLatin1String("ripgrep "))) co_return std::nullopt;
    // Skips the eight characters of "ripgrep " and keeps the text up to the next space or line
    // break: "ripgrep 14.1.1 (rev x)" gives "14.1.1".
    co_return out.mid(8).section(u' ', 0, 0).section(u'\n', 0, 0);
}

QCoro::Task<std::optional<QString>> RgBinaryManager::resolve() {
    const QString asset = assetForHost();
    const auto digest = expectedDigests().find(asset);
    if (digest != expectedDigests().end()) {
        const QString support = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        if (!support.isEmpty()) {
            const QString folder = QDir(support).filePath(QStringLiteral("tl_bin/rg_14.1.1"));
            const QString exe = QDir(folder).filePath(executableName());
            // A copy installed earlier is reused only while its digest matches and it still runs;
            // otherwise it is written anew from the resource.
            if (sha256Matches(exe, digest->second)) {
                if (auto version = co_await verify(exe)) {
                    _rgVersion = *version;
                    co_return exe;
                }
            }
            bool written = false;
            if (QDir().mkpath(folder)) {
                QFile source(QStringLiteral(":/") + asset);
                if (source.open(QIODevice::ReadOnly)) {
                    const QByteArray bytes = source.readAll();
                    if (sha256Bytes(bytes) == digest->second) {
                        QFile target(exe);
                        // QFile buffers its writes, so the flush is needed to notice a failure
                        // such as a full disk before the file counts as written.
                        if (target.open(QIODevice::WriteOnly | QIODevice::Truncate) && target.write(bytes) == bytes.size() &&
                            target.flush()) {
                            // Closed before it is run, as Linux refuses to execute a file that is
                            // open for writing.
                            target.close();
                            target.setPermissions(target.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeUser);
                            written = true;
                        }
                    }
                }
            }
            if (written) {
                if (auto version = co_await verify(exe)) {
                    _rgVersion = *version;
                    co_return exe;
                }
            }
        }
    }
    // No shipped executable for this host: use the system's ripgrep package.
    const QString system = QStandardPaths::findExecutable(executableName());
    if (system.isEmpty()) co_return std::nullopt;
    if (auto version = co_await verify(system)) {
        _rgVersion = *version;
        co_return system;
    }
    co_return std::nullopt;
}

QCoro::Task<void> RgBinaryManager::ensureReady() {
    if (_started) co_return;
    // Set before the first suspension so that a second call does not start another search; that
    // call returns at once, without waiting for the first.
    _started = true;
    try {
        _rgPath = co_await resolve();
    } catch (...) {
        // A failure here is not passed on; without a path, createEngine falls back to the built-in
        // engine.
        _rgPath.reset();
    }
}

SearchEnginePtr RgBinaryManager::createEngine() const {
    if (_rgPath) return std::make_shared<RipgrepSearchEngine>(*_rgPath, std::chrono::seconds(20), 20971520);
    return std::make_shared<FileSearchService>();
}

}  // namespace tl
